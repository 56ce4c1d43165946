// The thread of one Reader: it loads the library, and makes every call of
// that Reader with koffi's synchronous calls, so that the calling thread's
// session (icrw_session_use) and the outcome of each call (getwyicerror, the
// reader status, the OS error) are read on the thread that made the call.
// koffi's own async calls run each call on whichever thread of its pool is
// free, where neither the session nor the outcome would be this Reader's.
//
// A request { id, name, args } names a function of lib/native.g.js; an
// argument { out: 'text' | 'bytes' | 'int' | 'uint', size } is a buffer the
// call writes, sent back in `outputs` (text up to its NUL, bytes as a
// Uint8Array, an integer as a number). A result other than 0 comes back
// with `failure`: the error number and GBK message of getwyicerror, its
// English (icrw_last_explanation), the reader status byte and the
// operating system's error.
'use strict';

const { parentPort, workerData } = require('worker_threads');
const library = require('./library');
const native = require('./native.g');

const OS_TEXT_SIZE = 256;
const DEVICE_TEXT_SIZE = 512;
const gbk = new TextDecoder('gbk');

let loaded;
try {
    loaded = library.load(workerData.library);
    parentPort.postMessage({ id: 0, result: 0, path: loaded.path, missing: loaded.missing });
} catch (error) {
    parentPort.postMessage({ id: 0, loadError: error.message });
}
const fns = loaded ? loaded.functions : {};

function nulTerminated(buffer) {
    const end = buffer.indexOf(0);
    return buffer.subarray(0, end < 0 ? buffer.length : end);
}

function outputBuffer(arg) {
    if (arg.out === 'int') return new Int32Array(1);
    if (arg.out === 'uint') return new Uint32Array(1);
    return Buffer.alloc(arg.size);
}

function outputValue(arg, buffer) {
    if (arg.out === 'int' || arg.out === 'uint') return buffer[0];
    if (arg.out === 'text') return nulTerminated(buffer).toString('latin1');
    return new Uint8Array(buffer);
}

// The outcome of the call just made, read on this thread.
function failure() {
    const out = { number: 0, message: '', english: null, readerStatus: null, osError: null };
    if (fns.icrw_last_reader_status) {
        const status = fns.icrw_last_reader_status();
        out.readerStatus = status >= 0 && status <= 255 ? status : null;
    }
    if (fns.icrw_last_os_error) {
        const text = Buffer.alloc(OS_TEXT_SIZE);
        const device = Buffer.alloc(DEVICE_TEXT_SIZE);
        const code = fns.icrw_last_os_error(text, OS_TEXT_SIZE, device, DEVICE_TEXT_SIZE);
        if (code !== 0) {
            out.osError = { code, text: nulTerminated(text).toString('utf8'), device: nulTerminated(device).toString('utf8') };
        }
    }
    if (fns.icrw_last_explanation) {
        const english = Buffer.alloc(native.FACTS.ICRW_EXPLANATION_SIZE);
        if (fns.icrw_last_explanation(english, english.length) >= 0) out.english = nulTerminated(english).toString('latin1');
    }
    const message = Buffer.alloc(native.FACTS.ICRW_SIZE_GETWYICERROR_MESSAGE);
    out.number = fns.getwyicerror(message);
    out.message = gbk.decode(nulTerminated(message));
    return out;
}

function call({ name, args }) {
    const fn = fns[name];
    if (!fn) throw new Error(`the icrw library ${loaded.path} has no function ${name}`);
    const buffers = args.map((arg) => (arg && typeof arg === 'object' && arg.out ? outputBuffer(arg) : arg));
    const result = fn(...buffers);
    const outputs = args.map((arg, i) => (arg && typeof arg === 'object' && arg.out ? outputValue(arg, buffers[i]) : undefined));
    return result === 0 ? { result, outputs } : { result, outputs, failure: failure() };
}

parentPort.on('message', (request) => {
    try {
        parentPort.postMessage({ id: request.id, ...call(request) });
    } catch (error) {
        parentPort.postMessage({ id: request.id, thrown: error.message });
    }
});
