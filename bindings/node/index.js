// icrw for Node: the card reader library through koffi, with a Reader per
// reader connection and a promise per call.
//
// Each Reader has a session of the library of its own (icrw_session_new)
// and a worker thread of its own (worker_threads) that makes the Reader's
// calls with koffi's synchronous calls: the library's calls block for as
// long as the reader takes, and the thread keeps them off the event loop.
// The library keeps the session and the outcome of the last call per
// thread, so the call and the reading of its outcome happen on the one
// thread that holds the session; koffi's async calls would run them on
// whatever pool thread is free. Calls on one Reader run in the order they
// were made; calls on different Readers run at the same time.
//
//     const { Reader } = require('icrw');
//     const reader = await Reader.open({ device: '/dev/ttyUSB0' });
//     try {
//         const serial = await reader.openCard();
//         await reader.loadKey(1, 'FFFFFFFFFFFF');
//         console.log((await reader.readBlock(4)).toString('hex'));
//     } finally {
//         await reader.close();
//     }
//
// A failure rejects with an IcrwError: the library's error number and
// message (decoded from GBK), its English, the reader's status byte, the
// operating system's error of a port failure and, for a refused key, a hint.
'use strict';

const path = require('path');
const { Worker } = require('worker_threads');
const native = require('./lib/native.g');
const library = require('./lib/library');

const F = native.FACTS;
const ARGUMENT_ERRORS = [F.ICRW_E_ARGUMENT1, F.ICRW_E_ARGUMENT2, F.ICRW_E_ARGUMENT3, F.ICRW_E_ARGUMENT4,
    F.ICRW_E_ARGUMENT5];
const KEY_A = 0;
const KEY_B = 1;

class IcrwError extends Error {
    constructor(fn, result, failure, hint = null) {
        super('');
        this.name = 'IcrwError';
        this.function = fn;
        this.result = result;
        this.errorNumber = failure.number;
        this.readerMessage = failure.message;
        this.english = failure.english;
        this.readerStatus = failure.readerStatus;
        this.osError = failure.osError;
        this.hint = hint;
        this.message = this.describe();
    }

    // "FUNCTION: MESSAGE (error N: ENGLISH; ...)", then the hint.
    describe() {
        const number = `error ${this.errorNumber}`;
        const details = [this.english ? `${number}: ${this.english}` : number];
        if (this.readerStatus !== null) {
            details.push(`the reader answered status ${this.readerStatus.toString(16).toUpperCase().padStart(2, '0')}`);
        }
        if (this.osError) details.push(`${this.osError.device}: ${this.osError.text}`);
        const text = `${this.function}: ${this.readerMessage} (${details.join('; ')})`;
        return this.hint ? `${text}; ${this.hint}` : text;
    }

    // The serial link failed (the call returned -1).
    get linkFailure() { return this.result < 0; }

    // The library refused an argument before sending anything.
    get refusedArgument() { return ARGUMENT_ERRORS.includes(this.errorNumber); }

    // The request may have been carried out all the same: no validated
    // answer came back. Read a value back before repeating a debit.
    get outcomeUnknown() { return !this.refusedArgument && this.readerStatus === null; }
}

const HEX = /^[0-9a-fA-F]*$/;

// Bytes given as a Buffer, a Uint8Array or hex text ("FF FF ..."), as the
// C API's hex text; sizes: the byte counts allowed (any when omitted).
function hexText(value, what, ...sizes) {
    let text;
    if (typeof value === 'string') {
        text = value.replace(/\s+/g, '');
        if (!HEX.test(text) || text.length % 2) throw new TypeError(`${what}: not hex text: ${JSON.stringify(value)}`);
    } else if (value instanceof Uint8Array) {
        text = Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
    } else {
        throw new TypeError(`${what}: bytes (Buffer, Uint8Array) or hex text expected`);
    }
    if (sizes.length && !sizes.includes(text.length / 2)) {
        throw new RangeError(`${what}: ${sizes.join(' or ')} bytes expected, got ${text.length / 2}`);
    }
    return text.toUpperCase();
}

const fromHex = (text) => Buffer.from(text, 'hex');
const textOut = (size) => ({ out: 'text', size });
const INT_OUT = { out: 'int' };
const keyMode = (keyB) => (keyB ? KEY_B : KEY_A);
const sectorOf = (block) => Math.floor(block / F.ICRW_BLOCKS_PER_SECTOR);

class Reader {
    // Opens the reader: options.port (the COM number, 1 by default),
    // options.device (a serial device, "tcp://HOST:PORT" or
    // "rfc2217://HOST:PORT" for that number, this Reader's alone),
    // options.library (the library's path; else ICRW_LIBRARY, then the
    // search of lib/library.js).
    static async open(options = {}) {
        const reader = new Reader(options);
        try {
            await reader._start();
        } catch (error) {
            await reader._stop();
            throw error;
        }
        return reader;
    }

    constructor(options) {
        this.port = options.port === undefined ? 1 : options.port;
        this.device = options.device === undefined ? null : String(options.device);
        this.libraryPath = null;
        this._session = 0;
        this._open = false;
        this._pending = new Map();
        this._next = 1;
        this._worker = new Worker(path.join(__dirname, 'lib', 'worker.js'), {
            workerData: { library: options.library || null },
        });
        this._loaded = new Promise((resolve, reject) => this._pending.set(0, { resolve, reject }));
        this._worker.on('message', (reply) => this._settle(reply));
        this._worker.on('error', (error) => this._failAll(error));
        this._worker.on('exit', () => this._failAll(new Error('the Reader\'s worker thread ended')));
    }

    get isOpen() { return this._open; }

    _settle(reply) {
        const waiting = this._pending.get(reply.id);
        if (!waiting) return;
        this._pending.delete(reply.id);
        if (this._pending.size === 0) this._worker.unref();
        if (reply.loadError) waiting.reject(new Error(reply.loadError));
        else if (reply.thrown) waiting.reject(new Error(reply.thrown));
        else waiting.resolve(reply);
    }

    _failAll(error) {
        for (const waiting of this._pending.values()) waiting.reject(error);
        this._pending.clear();
    }

    // One call on the worker: { result, outputs, failure }.
    _send(name, args) {
        const id = this._next++;
        return new Promise((resolve, reject) => {
            this._pending.set(id, { resolve, reject });
            this._worker.ref();
            this._worker.postMessage({ id, name, args });
        });
    }

    // A call whose non-zero result is a failure: its outputs, or an IcrwError.
    // A call whose results other than those accepted are failures:
    // { result, outputs }, or an IcrwError.
    async _invoke(name, args, hint = null, accepted = [0]) {
        if (!this._open) throw new Error('this Reader is closed');
        const reply = await this._send(name, args);
        if (!accepted.includes(reply.result)) {
            throw new IcrwError(name, reply.result, reply.failure, hint ? await hint(reply.failure) : null);
        }
        return reply;
    }

    async _call(name, args = [], hint = null) {
        const reply = await this._send(name, args);
        if (reply.result !== 0) throw new IcrwError(name, reply.result, reply.failure, hint && hint(reply.failure));
        return reply.outputs;
    }

    async _callOpen(name, args = [], hint = null) {
        return (await this._invoke(name, args, hint)).outputs;
    }

    async _start() {
        const loaded = await this._loaded;
        this.libraryPath = loaded.path;
        const session = await this._send('icrw_session_new', []);
        if (session.result <= 0) throw new Error('the library has no session left for another Reader: close a Reader first');
        this._session = session.result;
        // The worker thread stays on this session for its whole life.
        await this._send('icrw_session_use', [this._session]);
        await this._map(this.device || '');
        try {
            const clock = await this._call('get_time', [textOut(F.ICRW_SIZE_GET_TIME_OUT)]);
            await this._call('open_reader', [this.port, clock[0]]);
        } finally {
            if (this.device) await this._map('');
        }
        this._open = true;
    }

    async _map(device) {
        const reply = await this._send('icrw_map_port', [this.port, device]);
        if (reply.result !== 0) {
            throw new RangeError(`cannot map port ${this.port} to ${JSON.stringify(device)} (the port must be 1..${F.ICRW_PORT_MAX}, and a URL rfc2217://HOST:PORT or tcp://HOST:PORT)`);
        }
    }

    async _stop() {
        if (this._session) await this._send('icrw_session_free', [this._session]).catch(() => {});
        this._session = 0;
        await this._worker.terminate();
    }

    // Closes the reader and ends the Reader's thread; rejects with an
    // IcrwError when the reader's close fails (the port is released and the
    // Reader closed all the same). Closing a closed Reader does nothing.
    async close() {
        if (!this._open) return;
        this._open = false;
        await this._endWait();
        try {
            await this._call('close_reader');
        } finally {
            await this._stop();
        }
    }

    // The English of an error number, as the library gives it.
    async explainNumber(errorNumber) {
        const reply = await this._send('icrw_error_explanation', [errorNumber, textOut(F.ICRW_EXPLANATION_SIZE), F.ICRW_EXPLANATION_SIZE]);
        return reply.result < 0 ? null : reply.outputs[1];
    }

    // ---- waiting for a card ----
    // A wait holds the Reader's thread until it ends; cancelWait() and
    // close() end it from the main thread through icrw_wait_cancel, which
    // any thread may call.

    async _wait(name, timeout) {
        if (this._waiting) throw new Error('a wait is already under way on this Reader');
        const size = name === 'icrw_wait_card' ? F.ICRW_SIZE_ICRW_WAIT_CARD_SERIAL : F.ICRW_SIZE_ICRW_WAIT_REMOVAL_SERIAL;
        const waiting = this._invoke(name, [timeout === undefined ? -1 : timeout, textOut(size)], null,
            [0, F.ICRW_WAIT_OTHER_CARD]);
        this._waiting = waiting.catch(() => {});
        try {
            return await waiting;
        } finally {
            this._waiting = null;
        }
    }

    // Waits for a card in the field; resolves to its serial number, the card
    // opened as openCard() leaves it. timeout: milliseconds (-1, the
    // default, waits without end). Rejects with an IcrwError numbered
    // ICRW_E_WAIT_TIMEOUT at the time-out and ICRW_E_WAIT_CANCELLED when
    // cancelWait() or close() ended it.
    async waitCard({ timeout } = {}) {
        return fromHex((await this._wait('icrw_wait_card', timeout)).outputs[1]);
    }

    // Waits for the card opened last to leave the field: resolves to null
    // once the field is empty, or to the serial number of a different card
    // that came in its place (that card is then open).
    async waitRemoval({ timeout } = {}) {
        const reply = await this._wait('icrw_wait_removal', timeout);
        return reply.result === F.ICRW_WAIT_OTHER_CARD ? fromHex(reply.outputs[1]) : null;
    }

    // Each card presented to the reader, once per presentation, as an async
    // iterator of serial numbers: the card is open while the loop body
    // runs, and the next one comes after it has left (a card swapped for
    // another gives the other next). Ends when cancelWait() or close() is
    // called; a failure of the reader or the line rejects.
    //     for await (const serial of reader.taps()) console.log(serial.toString('hex'));
    async *taps() {
        try {
            for (;;) {
                let serial = await this.waitCard();
                while (serial) {
                    yield serial;
                    serial = await this.waitRemoval();
                }
            }
        } catch (error) {
            if (error instanceof IcrwError && error.errorNumber === F.ICRW_E_WAIT_CANCELLED) return;
            if (!this._open && error.message === 'this Reader is closed') return;
            throw error;
        }
    }

    // Ends the wait under way on this Reader (within one poll); true when a
    // wait was under way. A cancel with no wait under way is remembered by
    // nothing.
    cancelWait() {
        if (!this._session) return false;
        return this._mainThreadLibrary().icrw_wait_cancel(this._session) === 0;
    }

    _mainThreadLibrary() {
        if (!this._cancelFunctions) this._cancelFunctions = library.load(this.libraryPath).functions;
        return this._cancelFunctions;
    }

    // Cancels until the wait under way, if any, has ended: a cancel that
    // comes before the wait has begun is remembered by nothing.
    async _endWait() {
        const waiting = this._waiting;
        if (!waiting) return;
        let ended = false;
        waiting.then(() => { ended = true; });
        while (!ended) {
            this.cancelWait();
            await new Promise((resolve) => setTimeout(resolve, 10));
        }
    }

    // The hint of a refused authentication in sector: which key the card
    // refused and why. For key B the sector's trailer is read with the key A
    // in the reader's slot: where its access bits make key B readable
    // (icrw_key_b_readable), key B is no key to the card.
    _authHint(sector, keyB) {
        return async (failure) => {
            if (failure.number !== F.ICRW_E_AUTHENTICATION) return null;
            const which = `sector ${sector} refused key ${keyB ? 'B' : 'A'} (key number ${sector} in the reader)`;
            const readable = keyB ? await this._keyBReadable(sector) : 0;
            if (readable === 1) return `${which}: ${F.ICRW_KEY_B_READABLE_HINT}; use key A for this sector`;
            if (readable !== 0) {
                return `${which}: the key loaded is wrong, or ${F.ICRW_KEY_B_READABLE_HINT}; load the sector's key A to tell which`;
            }
            return `${which}: the key loaded for it is not the card's, or none was loaded; loadKey() the right one`;
        };
    }

    // 1 when the sector's trailer makes key B readable, 0 when not, -1
    // when the trailer cannot be read with key A.
    async _keyBReadable(sector) {
        const trailer = (sector + 1) * F.ICRW_BLOCKS_PER_SECTOR - 1;
        const read = await this._send('readblock_h', [0, trailer, textOut(F.ICRW_SIZE_READBLOCK_H_OUT)]);
        if (read.result !== 0) return -1;
        const answer = await this._send('icrw_key_b_readable', [fromHex(read.outputs[2])]);
        return answer.result;
    }

    // ---- reader ----

    async readerInfo() {
        const [out] = await this._callOpen('getreaderinfo', [{ out: 'bytes', size: F.ICRW_SIZE_GETREADERINFO_OUT }]);
        return Buffer.from(out.subarray(0, F.ICRW_SIZE_GETREADERINFO_OUT - 1));
    }

    async beep(count = 1, duration = F.ICRW_BEEP_DURATION_MIN) { await this._callOpen('beep_command', [count, duration]); }

    // ---- cards ----

    // Opens the card in the field; resolves to its serial number.
    async openCard() {
        return fromHex((await this._callOpen('opencard_h', [textOut(F.ICRW_SIZE_OPENCARD_H_OUT)]))[0]);
    }

    async closeCard() { await this._callOpen('closecard'); }

    // Loads a 6-byte key into the reader's slot for sector (0..48).
    async loadKey(sector, key, { keyB = false } = {}) {
        await this._callOpen('loadkey_h', [keyMode(keyB), sector, hexText(key, 'key', F.ICRW_KEY_SIZE)]);
    }

    async readBlock(block, { keyB = false } = {}) {
        const out = await this._callOpen('readblock_h', [keyMode(keyB), block, textOut(F.ICRW_SIZE_READBLOCK_H_OUT)],
            this._authHint(sectorOf(block), keyB));
        return fromHex(out[2]);
    }

    async writeBlock(block, data, { keyB = false } = {}) {
        await this._callOpen('writeblock_h', [keyMode(keyB), block, hexText(data, 'data', F.ICRW_BLOCK_SIZE)],
            this._authHint(sectorOf(block), keyB));
    }

    async writeTrailer(sector, trailer, { keyB = false } = {}) {
        await this._callOpen('writekey_h', [keyMode(keyB), sector, hexText(trailer, 'trailer', F.ICRW_BLOCK_SIZE)],
            this._authHint(sector, keyB));
    }

    // ---- application directory and files ----

    async selectDirectory() { await this._callOpen('selectadf'); }

    async readFile(appId, fileId, offset, count) {
        const file = hexText(fileId, 'fileId', 1, 2);
        const name = file.length === 2 ? 'readfile_h' : 'readfile_x_h';
        const out = await this._callOpen(name, [hexText(appId, 'appId', 2), file, offset, count, textOut(2 * count + 1)]);
        return fromHex(out[4]);
    }

    async writeFile(appId, fileId, offset, data) {
        const file = hexText(fileId, 'fileId', 1, 2);
        const name = file.length === 2 ? 'writefile_h' : 'writefile_x_h';
        const text = hexText(data, 'data');
        await this._callOpen(name, [hexText(appId, 'appId', 2), file, offset, text.length, text]);
    }

    // ---- purses ----
    // A debit that rejects with outcomeUnknown may have been made: read
    // the value back before repeating it.

    async checkPurse(sector, { option = 0, keyB = false } = {}) {
        return (await this._callOpen('check_purse', [keyMode(keyB), sector, option, INT_OUT], this._authHint(sector, keyB)))[3];
    }

    async debitPurse(sector, amount, { keyB = false } = {}) {
        return (await this._callOpen('decrement_purse', [keyMode(keyB), sector, amount, INT_OUT], this._authHint(sector, keyB)))[3];
    }

    async restorePurse(sector, { option = 0, keyB = false } = {}) {
        await this._callOpen('restore_purse', [keyMode(keyB), sector, option], this._authHint(sector, keyB));
    }

    // ---- CPU card and SAM ----

    async proBalance(appId) {
        return (await this._callOpen('progetbalance', [hexText(appId, 'appId', 2), INT_OUT]))[1];
    }

    // Sends an APDU to the CPU card; resolves to its response and status word.
    async proCommand(apdu) {
        return fromHex((await this._callOpen('pro_command_h', [hexText(apdu, 'apdu'), textOut(F.ICRW_SIZE_PRO_COMMAND_H_OUT)]))[1]);
    }

    async samCommand(apdu) {
        return fromHex((await this._callOpen('sam_command_h', [hexText(apdu, 'apdu'), textOut(F.ICRW_SIZE_SAM_COMMAND_H_OUT)]))[1]);
    }

    async samReset() {
        return fromHex((await this._callOpen('sam_reset_h', [textOut(F.ICRW_SIZE_SAM_RESET_H_OUT)]))[0]);
    }

    async closePro() { await this._callOpen('close_pro'); }
}

module.exports = { Reader, IcrwError, FACTS: F, FUNCTIONS: native.FUNCTIONS, convention: native.convention,
    declare: native.declare, candidates: library.candidates, loadLibrary: library.load };
