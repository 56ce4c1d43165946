// The Node package, installed from its .tgz, against icrw-sim: run with
// node --test from the folder it was installed into. ICRW_SIM is the
// simulator; ICRW_EXPORTS the functions the library exports; ICRW_IMPORT_DEF
// the 32-bit DLL's import table (names with their argument bytes).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const icrw = require('icrw');
const { Reader, IcrwError, FACTS } = icrw;

const KEY = 'FFFFFFFFFFFF';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'icrw-node-'));
let sims = 0;

// A fresh simulator with the default card: { device, control, stop };
// control(LINE) sends it a control line ("present", "remove").
function startSim(...options) {
    const image = path.join(work, `card${++sims}.img`);
    const sim = spawn(process.env.ICRW_SIM, ['--card', image, ...options], { stdio: ['pipe', 'pipe', 'inherit'] });
    return new Promise((resolve, reject) => {
        sim.once('error', reject);
        sim.stdout.once('data', (data) => resolve({
            device: data.toString().split('\n')[0],
            control: (line) => sim.stdin.write(line + '\n'),
            stop: () => new Promise((done) => { sim.once('exit', done); sim.stdin.end(); }),
        }));
    });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function withSim(body) {
    const sim = await startSim();
    try {
        await body(sim.device);
    } finally {
        await sim.stop();
    }
}

async function rejection(promise) {
    try {
        await promise;
    } catch (error) {
        return error;
    }
    assert.fail('the call did not reject');
}

test('every declaration binds to an export of the library, and the package found its own copy', () => {
    const exported = new Set(process.env.ICRW_EXPORTS.split(/\s+/).filter(Boolean));
    const loaded = icrw.loadLibrary();
    const declared = Object.keys(icrw.FUNCTIONS);
    assert.deepStrictEqual(loaded.missing, declared.filter((name) => !exported.has(name)));
    assert.deepStrictEqual(loaded.missing, []);
    const [first] = icrw.candidates();
    const bundled = path.join(path.dirname(require.resolve('icrw')), 'native', 'linux-x64', 'libicrw.so.0');
    assert.strictEqual(loaded.path, fs.existsSync('/usr/lib/x86_64-linux-gnu/libicrw.so.0') ? first[0] : bundled);
});

// What declare() asks koffi for on each platform, with a library that
// records the declarations.
function declarations(platform, arch) {
    const calls = [];
    const recorder = { func: (...args) => { calls.push(args); return () => 0; } };
    icrw.declare(recorder, platform, arch);
    return calls;
}

// Bytes of each argument type on the stack of 32-bit Windows.
const IA32_BYTES = { 'int32_t': 4, 'uint32_t': 4, 'const char *': 4, 'uint8_t *': 4, 'const uint8_t *': 4,
    'int32_t *': 4, 'uint32_t *': 4 };

test('the 32-bit DLL is called stdcall with the argument bytes of its import table; others with the default', () => {
    const def = fs.readFileSync(process.env.ICRW_IMPORT_DEF, 'utf8');
    const imported = new Set(def.split('\n').map((line) => line.trim().split(/\s+/)[0]).filter((name) => /^\w+@\d+$/.test(name)));
    const stdcall = declarations('win32', 'ia32');
    assert.ok(stdcall.every((call) => call.length === 4 && call[0] === '__stdcall'));
    const decorated = stdcall.map(([, name, , types]) => `${name}@${types.reduce((sum, t) => sum + IA32_BYTES[t], 0)}`);
    assert.deepStrictEqual(new Set(decorated), imported);
    for (const [platform, arch] of [['win32', 'x64'], ['linux', 'x64']]) {
        assert.ok(declarations(platform, arch).every((call) => call.length === 3), `${platform}-${arch}`);
    }
});

test('a whole session: reader, card, key, block, file, purse, CPU card, SAM', () => withSim(async (device) => {
    const reader = await Reader.open({ device });
    try {
        assert.strictEqual((await reader.readerInfo()).toString('hex'), '494352570100');
        assert.strictEqual((await reader.openCard()).toString('hex'), '1a2b3c4d5e');
        for (let sector = 0; sector <= 4; sector++) await reader.loadKey(sector, KEY);
        const data = Buffer.from([...Array(16).keys()].map((i) => 0xa0 + i));
        await reader.writeBlock(12, data);
        assert.deepStrictEqual(await reader.readBlock(12), data);
        await reader.writeFile('0001', '01', 14, Buffer.from('Hello'));
        assert.strictEqual((await reader.readFile('0001', '01', 14, 5)).toString(), 'Hello');
        assert.strictEqual(await reader.checkPurse(4), 1000);
        assert.strictEqual(await reader.debitPurse(4, 10), 990);
        await reader.restorePurse(4);
        assert.strictEqual(await reader.checkPurse(4), 1000);
        assert.strictEqual(await reader.proBalance('1001'), 10000);
        assert.strictEqual((await reader.proCommand(Buffer.from('00A40000021001', 'hex'))).toString('hex'), '9000');
        assert.strictEqual((await reader.samReset()).toString('hex'), '3b0449435257');
        await reader.closeCard();
    } finally {
        await reader.close();
    }
    assert.strictEqual(reader.isOpen, false);
    await assert.rejects(reader.openCard(), /closed/);
    // The port was released: it opens again.
    const again = await Reader.open({ device });
    assert.strictEqual((await again.openCard()).toString('hex'), '1a2b3c4d5e');
    await again.close();
}));

test('two Readers at once, each on its own simulator, calls interleaved', async () => {
    const [first, second] = await Promise.all([startSim(), startSim()]);
    const readers = await Promise.all([Reader.open({ device: first.device }), Reader.open({ device: second.device })]);
    try {
        await Promise.all(readers.map(async (reader, i) => {
            await reader.openCard();
            await reader.loadKey(3, KEY);
            for (let round = 0; round < 5; round++) {
                const data = Buffer.alloc(16, 16 * (i + 1) + round);
                await reader.writeBlock(12, data);
                assert.deepStrictEqual(await reader.readBlock(12), data);
            }
        }));
        // Each card kept its own Reader's last write.
        assert.deepStrictEqual(await readers[0].readBlock(12), Buffer.alloc(16, 0x14));
        assert.deepStrictEqual(await readers[1].readBlock(12), Buffer.alloc(16, 0x24));
    } finally {
        await Promise.all(readers.map((reader) => reader.close()));
        await Promise.all([first.stop(), second.stop()]);
    }
});

test('a failure rejects with its number, GBK message, English, reader status and hint', () => withSim(async (device) => {
    const reader = await Reader.open({ device });
    try {
        await reader.openCard();
        await reader.loadKey(4, KEY);
        const cases = [
            { name: 'no key for the sector', call: () => reader.readBlock(20), number: FACTS.ICRW_E_AUTHENTICATION,
                message: '卡片认证失败。', english: 'the card refused the key', status: FACTS.ICRW_READER_AUTH_FAILED,
                hint: /^sector 5 refused key A \(key number 5 in the reader\)/ },
            { name: 'debit beyond the purse', call: () => reader.debitPurse(4, 5000), number: FACTS.ICRW_E_PURSE_SHORT,
                message: '钱包金额不足。', english: 'not enough value in the purse', status: FACTS.ICRW_READER_PURSE_SHORT, hint: null },
            { name: 'block number refused', call: () => reader.readBlock(FACTS.ICRW_BLOCKS), number: FACTS.ICRW_E_ARGUMENT2,
                message: '参数2错误。', english: 'argument 2 refused', status: null, hint: null },
        ];
        for (const c of cases) {
            const error = await rejection(c.call());
            assert.ok(error instanceof IcrwError && error instanceof Error, c.name);
            assert.strictEqual(error.errorNumber, c.number, c.name);
            assert.strictEqual(error.readerMessage, c.message, c.name);
            assert.strictEqual(error.english, c.english, c.name);
            assert.strictEqual(error.readerStatus, c.status, c.name);
            assert.strictEqual(error.result, 1, c.name);
            assert.strictEqual(error.refusedArgument, c.status === null, c.name);
            if (c.hint) assert.match(error.hint, c.hint, c.name); else assert.strictEqual(error.hint, null, c.name);
            assert.ok(error.message.includes(c.message) && error.message.includes(c.english), error.message);
        }
        // Key B of the default card's sectors is readable (the transport
        // access bits): the card takes it as no key, and the hint says so
        // when the sector's key A can read the trailer.
        await reader.loadKey(4, KEY, { keyB: true });
        await reader.loadKey(6, KEY, { keyB: true });
        const keyBHints = [
            [() => reader.readBlock(16, { keyB: true }), /^sector 4 refused key B .*: key B is readable here, so the card does not accept it as a key; use key A for this sector$/],
            [() => reader.readBlock(24, { keyB: true }), /^sector 6 refused key B .*: the key loaded is wrong, or key B is readable here.*; load the sector's key A to tell which$/],
        ];
        for (const [call, hint] of keyBHints) {
            const error = await rejection(call());
            assert.strictEqual(error.errorNumber, FACTS.ICRW_E_AUTHENTICATION);
            assert.match(error.hint, hint);
        }
        await assert.rejects(reader.loadKey(4, 'FFFF'), RangeError);
        // The Reader goes on after its failures.
        assert.strictEqual(await reader.checkPurse(4), 1000);
    } finally {
        await reader.close();
    }
}));

test('a missing device is a link failure with the OS error; a named library must load', async () => {
    const error = await rejection(Reader.open({ port: 2, device: path.join(work, 'no-such-tty') }));
    assert.ok(error instanceof IcrwError);
    assert.strictEqual(error.linkFailure, true);
    assert.strictEqual(error.errorNumber, FACTS.ICRW_E_PORT_OPEN);
    assert.strictEqual(error.readerMessage, '端口2打开错误。');
    assert.strictEqual(error.osError.code, os.constants.errno.ENOENT);
    assert.strictEqual(error.osError.device, path.join(work, 'no-such-tty'));
    await assert.rejects(Reader.open({ library: path.join(work, 'libnothing.so') }), /does not exist/);
});

test('taps come once per presentation through the async iterator, and a cancel ends it', async () => {
    const sim = await startSim('--no-card');
    const reader = await Reader.open({ device: sim.device });
    try {
        await reader.loadKey(3, KEY);
        const seen = [];
        const loop = (async () => {
            for await (const serial of reader.taps()) {
                // The card is open in the body.
                seen.push([serial.toString('hex'), (await reader.readBlock(12)).length]);
                sim.control('remove');
                if (seen.length === 1) setTimeout(() => sim.control('present'), 300);
                else setTimeout(() => reader.cancelWait(), 300);
            }
        })();
        sim.control('present');
        const ended = await Promise.race([loop.then(() => 'ended'), pause(20000).then(() => 'hung')]);
        assert.strictEqual(ended, 'ended');
        assert.deepStrictEqual(seen, [['1a2b3c4d5e', 16], ['1a2b3c4d5e', 16]]);
    } finally {
        await reader.close();
        await sim.stop();
    }
});

test('a wait ends at its time-out, at a cancel, and at close', async () => {
    const sim = await startSim('--no-card');
    const reader = await Reader.open({ device: sim.device });
    try {
        const started = Date.now();
        const timedOut = await rejection(reader.waitCard({ timeout: 150 }));
        assert.ok(Date.now() - started >= 150, 'the time-out came early');
        assert.strictEqual(timedOut.errorNumber, FACTS.ICRW_E_WAIT_TIMEOUT);
        assert.strictEqual(timedOut.result, FACTS.ICRW_WAIT_TIMEOUT);
        assert.strictEqual(reader.cancelWait(), false, 'no wait under way');
        const waiting = rejection(reader.waitCard());
        await pause(200);
        assert.strictEqual(reader.cancelWait(), true);
        const cancelled = await waiting;
        assert.strictEqual(cancelled.errorNumber, FACTS.ICRW_E_WAIT_CANCELLED);
        assert.strictEqual(cancelled.english.length > 0, true);
        // The Reader goes on after a cancelled wait.
        sim.control('present');
        assert.strictEqual((await reader.waitCard({ timeout: 5000 })).toString('hex'), '1a2b3c4d5e');
        sim.control('remove');
        assert.strictEqual(await reader.waitRemoval({ timeout: 5000 }), null);
        // close() ends a wait without end.
        const endless = reader.waitCard().catch((error) => error);
        await pause(100);
        await reader.close();
        assert.strictEqual((await endless).errorNumber, FACTS.ICRW_E_WAIT_CANCELLED);
    } finally {
        await reader.close();
        await sim.stop();
    }
});

test.after(() => fs.rmSync(work, { recursive: true, force: true }));
