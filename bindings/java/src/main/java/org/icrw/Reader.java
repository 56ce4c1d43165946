// The reader on one serial port, over the icrw library through JNA.
//
// Each Reader has a session of the library of its own (icrw_session_new):
// every call puts the calling thread on that session, makes the call and
// reads its outcome, then puts the thread back on the default session, all
// under the Reader's lock. So several Readers may be open at once, used from
// one thread or several, and calls on different Readers run at the same
// time. A wait for a card holds the lock until it ends; cancelWait() ends it
// from any thread, and close() cancels whatever wait holds the lock.
//
// Finding the library, first match wins: the path given to open(), else the
// environment variable ICRW_LIBRARY (either one must load); then the
// library installed on the system (libicrw.so.0 by its soname); then JNA's
// search for "icrw", which takes the copy the jar carries under JNA's
// resource path (linux-x86-64/libicrw.so, win32-x86/icrw.dll,
// win32-x86-64/icrw.dll).
package org.icrw;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.ptr.IntByReference;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;

public final class Reader implements AutoCloseable {
    private static final Charset GBK = Charset.forName("GBK");
    private static final int OS_TEXT_SIZE = 256;
    private static final int DEVICE_TEXT_SIZE = 512;
    private static final HexFormat HEX = HexFormat.of().withUpperCase();
    private static IcrwLibrary library;
    private static String libraryName;

    private static final long CLOSE_CANCEL_MS = 10;

    private final IcrwLibrary lib;
    private final int port;
    private final ReentrantLock lock = new ReentrantLock();
    private volatile int session;
    private volatile boolean open;

    /** A failing call: the lambda makes it on the Reader's session. */
    private interface Call {
        int run(IcrwLibrary lib);
    }

    /** The hint of a refused key, worked out on the Reader's session after the failure was read. */
    private interface Hint {
        String get();
    }

    /** The library, loaded once for the process. */
    public static synchronized IcrwLibrary library(String path) {
        if (library != null)
            return library;
        Map<String, Object> options = Platform.isWindows() ? Collections.emptyMap()
            : Map.of(Library.OPTION_STRING_ENCODING, StandardCharsets.UTF_8.name());
        Class<? extends IcrwLibrary> type = IcrwLibrary.interfaceFor(Platform.isWindows(), Platform.is64Bit());
        String named = path != null ? path : System.getenv("ICRW_LIBRARY");
        List<String> candidates = new ArrayList<>();
        if (named != null && !named.isEmpty()) {
            candidates.add(named);
        } else {
            if (!Platform.isWindows())
                candidates.add("libicrw.so.0");
            candidates.add("icrw");
        }
        List<String> tried = new ArrayList<>();
        for (String candidate : candidates) {
            try {
                library = Native.load(candidate, type, options);
                libraryName = candidate;
                return library;
            } catch (UnsatisfiedLinkError error) {
                if (candidate.equals(named))
                    throw new UnsatisfiedLinkError("cannot load the icrw library " + named + ": " + error.getMessage());
                tried.add(candidate + " (" + error.getMessage() + ")");
            }
        }
        throw new UnsatisfiedLinkError("icrw library not found; set ICRW_LIBRARY to its path. Tried: " + String.join(", ", tried));
    }

    /** The name or path the library was loaded from. */
    public static synchronized String libraryName() { return libraryName; }

    /** Opens the reader on COM port (1..256) through device ("/dev/ttyUSB0", "tcp://HOST:PORT"; null for the default). */
    public static Reader open(int port, String device) throws IcrwException {
        return new Reader(library(null), port, device);
    }

    private Reader(IcrwLibrary lib, int port, String device) throws IcrwException {
        this.lib = lib;
        this.port = port;
        session = lib.icrw_session_new();
        if (session <= 0)
            throw new IllegalStateException("the library has no session left for another Reader: close a Reader first");
        lock.lock();
        try {
            lib.icrw_session_use(session);
            try {
                map(device == null ? "" : device);
                byte[] clock = new byte[IcrwLibrary.ICRW_SIZE_GET_TIME_OUT];
                lib.get_time(clock);
                int result = lib.open_reader(port, text(clock));
                if (result != 0)
                    throw failure("open_reader", result, null);
            } finally {
                if (device != null)
                    map("");
                lib.icrw_session_use(0);
            }
            open = true;
        } catch (RuntimeException | IcrwException error) {
            lib.icrw_session_free(session);
            throw error;
        } finally {
            lock.unlock();
        }
    }

    private void map(String device) {
        if (lib.icrw_map_port(port, device) != 0)
            throw new IllegalArgumentException("cannot map port " + port + " to \"" + device + "\"");
    }

    private static String text(byte[] buffer) {
        int end = 0;
        while (end < buffer.length && buffer[end] != 0)
            end++;
        return new String(buffer, 0, end, StandardCharsets.ISO_8859_1);
    }

    private static String nulTerminated(byte[] buffer, Charset charset) {
        int end = 0;
        while (end < buffer.length && buffer[end] != 0)
            end++;
        return new String(buffer, 0, end, charset);
    }

    // The outcome of the call just made, on this thread and session.
    private IcrwException failure(String function, int result, Hint hint) {
        int status = lib.icrw_last_reader_status();
        byte[] osText = new byte[OS_TEXT_SIZE];
        byte[] device = new byte[DEVICE_TEXT_SIZE];
        int code = lib.icrw_last_os_error(osText, OS_TEXT_SIZE, device, DEVICE_TEXT_SIZE);
        byte[] english = new byte[IcrwLibrary.ICRW_EXPLANATION_SIZE];
        boolean explained = lib.icrw_last_explanation(english, english.length) >= 0;
        byte[] message = new byte[IcrwLibrary.ICRW_SIZE_GETWYICERROR_MESSAGE];
        int number = lib.getwyicerror(message);
        String why = hint != null && number == IcrwLibrary.ICRW_E_AUTHENTICATION ? hint.get() : null;
        return new IcrwException(function, result, number, nulTerminated(message, GBK),
            explained ? text(english) : null, status >= 0 && status <= 255 ? status : null,
            code != 0 ? new IcrwException.OsError(code, nulTerminated(osText, StandardCharsets.UTF_8),
                nulTerminated(device, StandardCharsets.UTF_8)) : null,
            why);
    }

    // Makes the call on this Reader's session; a result other than 0 or
    // the one accepted is a failure. Returns the result.
    private int call(String function, Hint hint, int accepted, Call body) throws IcrwException {
        lock.lock();
        try {
            if (!open)
                throw new IllegalStateException("this Reader is closed");
            lib.icrw_session_use(session);
            try {
                int result = body.run(lib);
                if (result != 0 && result != accepted)
                    throw failure(function, result, hint);
                return result;
            } finally {
                lib.icrw_session_use(0);
            }
        } finally {
            lock.unlock();
        }
    }

    private void call(String function, Hint hint, Call body) throws IcrwException {
        call(function, hint, 0, body);
    }

    private void call(String function, Call body) throws IcrwException {
        call(function, null, body);
    }

    private static String hex(byte[] bytes, String what, int size) {
        if (size >= 0 && bytes.length != size)
            throw new IllegalArgumentException(what + ": " + size + " bytes expected, got " + bytes.length);
        return HEX.formatHex(bytes);
    }

    private static byte[] fromHex(byte[] text) {
        return HEX.parseHex(text(text));
    }

    // Which key the sector refused and why. For key B the sector's trailer
    // is read with the key A in the reader's slot: where its access bits
    // make key B readable (icrw_key_b_readable), key B is no key to the card.
    private Hint authHint(int sector, boolean keyB) {
        return () -> {
            String which = "sector " + sector + " refused key " + (keyB ? "B" : "A") + " (key number " + sector + " in the reader)";
            int readable = keyB ? keyBReadable(sector) : 0;
            if (readable == 1)
                return which + ": " + IcrwLibrary.ICRW_KEY_B_READABLE_HINT + "; use key A for this sector";
            if (readable != 0)
                return which + ": the key loaded is wrong, or " + IcrwLibrary.ICRW_KEY_B_READABLE_HINT
                    + "; load the sector's key A to tell which";
            return which + ": the key loaded for it is not the card's, or none was loaded; loadKey() the right one";
        };
    }

    // 1 when the sector's trailer makes key B readable, 0 when not, -1 when
    // key A cannot read the trailer. On the Reader's session, under its lock.
    private int keyBReadable(int sector) {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_READBLOCK_H_OUT];
        int trailer = (sector + 1) * IcrwLibrary.ICRW_BLOCKS_PER_SECTOR - 1;
        if (lib.readblock_h(0, trailer, out) != 0)
            return -1;
        return lib.icrw_key_b_readable(fromHex(out));
    }

    private static int mode(boolean keyB) { return keyB ? 1 : 0; }

    /** True until close(). */
    public boolean isOpen() { return open; }

    /**
     * Closes the reader; the port is released and the Reader closed even
     * when the reader's close fails. A wait under way on another thread is
     * cancelled first.
     */
    @Override
    public void close() throws IcrwException {
        boolean interrupted = false;
        for (;;) {
            try {
                if (lock.tryLock(CLOSE_CANCEL_MS, TimeUnit.MILLISECONDS))
                    break;
            } catch (InterruptedException error) {
                interrupted = true;
            }
            cancelWait();
        }
        try {
            if (!open)
                return;
            try {
                call("close_reader", l -> l.close_reader());
            } finally {
                open = false;
                lib.icrw_session_free(session);
                session = 0;
            }
        } finally {
            lock.unlock();
            if (interrupted)
                Thread.currentThread().interrupt();
        }
    }

    // ---- waiting for a card ----

    /**
     * Waits for a card in the field; returns its serial number, the card
     * opened as openCard() leaves it. timeoutMs: -1 waits without end.
     * Throws an IcrwException numbered ICRW_E_WAIT_TIMEOUT at the time-out
     * and ICRW_E_WAIT_CANCELLED when cancelWait() or close() ended it.
     */
    public byte[] waitCard(int timeoutMs) throws IcrwException {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_ICRW_WAIT_CARD_SERIAL];
        call("icrw_wait_card", null, 0, l -> l.icrw_wait_card(timeoutMs, out));
        return fromHex(out);
    }

    /**
     * Waits for the card opened last to leave the field: returns null once
     * the field is empty, or the serial number of a different card that
     * came in its place (that card is then open). Failures as waitCard().
     */
    public byte[] waitRemoval(int timeoutMs) throws IcrwException {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_ICRW_WAIT_REMOVAL_SERIAL];
        int result = call("icrw_wait_removal", null, IcrwLibrary.ICRW_WAIT_OTHER_CARD,
            l -> l.icrw_wait_removal(timeoutMs, out));
        return result == IcrwLibrary.ICRW_WAIT_OTHER_CARD ? fromHex(out) : null;
    }

    /**
     * Ends the wait under way on this Reader, from any thread, within one
     * poll; true when a wait was under way. A cancel with no wait under way
     * is remembered by nothing.
     */
    public boolean cancelWait() {
        int current = session;
        return current > 0 && lib.icrw_wait_cancel(current) == 0;
    }

    public byte[] readerInfo() throws IcrwException {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_GETREADERINFO_OUT];
        call("getreaderinfo", l -> l.getreaderinfo(out));
        return java.util.Arrays.copyOf(out, out.length - 1);
    }

    public byte[] openCard() throws IcrwException {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_OPENCARD_H_OUT];
        call("opencard_h", l -> l.opencard_h(out));
        return fromHex(out);
    }

    public void closeCard() throws IcrwException { call("closecard", l -> l.closecard()); }

    public void loadKey(int sector, byte[] key, boolean keyB) throws IcrwException {
        String text = hex(key, "key", IcrwLibrary.ICRW_KEY_SIZE);
        call("loadkey_h", l -> l.loadkey_h(mode(keyB), sector, text));
    }

    public byte[] readBlock(int block, boolean keyB) throws IcrwException {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_READBLOCK_H_OUT];
        call("readblock_h", authHint(block / IcrwLibrary.ICRW_BLOCKS_PER_SECTOR, keyB), l -> l.readblock_h(mode(keyB), block, out));
        return fromHex(out);
    }

    public void writeBlock(int block, byte[] data, boolean keyB) throws IcrwException {
        String text = hex(data, "data", IcrwLibrary.ICRW_BLOCK_SIZE);
        call("writeblock_h", authHint(block / IcrwLibrary.ICRW_BLOCKS_PER_SECTOR, keyB), l -> l.writeblock_h(mode(keyB), block, text));
    }

    // A file identifier of 1 byte (the plain functions) or 2 (the _x ones).
    private static String fileId(byte[] fileId) {
        if (fileId.length != 1 && fileId.length != 2)
            throw new IllegalArgumentException("fileId: 1 or 2 bytes expected, got " + fileId.length);
        return HEX.formatHex(fileId);
    }

    /** count bytes at offset of a file of an application. */
    public byte[] readFile(byte[] appId, byte[] fileId, int offset, int count) throws IcrwException {
        String app = hex(appId, "appId", 2);
        String file = fileId(fileId);
        if (count < 0)
            throw new IllegalArgumentException("count: " + count);
        byte[] out = new byte[2 * count + 1];
        if (file.length() == 2)
            call("readfile_h", l -> l.readfile_h(app, file, offset, count, out));
        else
            call("readfile_x_h", l -> l.readfile_x_h(app, file, offset, count, out));
        return fromHex(out);
    }

    /** Writes data at offset of a file of an application. */
    public void writeFile(byte[] appId, byte[] fileId, int offset, byte[] data) throws IcrwException {
        String app = hex(appId, "appId", 2);
        String file = fileId(fileId);
        String text = hex(data, "data", -1);
        if (file.length() == 2)
            call("writefile_h", l -> l.writefile_h(app, file, offset, text.length(), text));
        else
            call("writefile_x_h", l -> l.writefile_x_h(app, file, offset, text.length(), text));
    }

    public int checkPurse(int sector, boolean keyB) throws IcrwException {
        IntByReference value = new IntByReference();
        call("check_purse", authHint(sector, keyB), l -> l.check_purse(mode(keyB), sector, 0, value));
        return value.getValue();
    }

    public int debitPurse(int sector, int amount, boolean keyB) throws IcrwException {
        IntByReference value = new IntByReference();
        call("decrement_purse", authHint(sector, keyB), l -> l.decrement_purse(mode(keyB), sector, amount, value));
        return value.getValue();
    }

    public void restorePurse(int sector, boolean keyB) throws IcrwException {
        call("restore_purse", authHint(sector, keyB), l -> l.restore_purse(mode(keyB), sector, 0));
    }

    public int proBalance(byte[] appId) throws IcrwException {
        String text = hex(appId, "appId", 2);
        IntByReference value = new IntByReference();
        call("progetbalance", l -> l.progetbalance(text, value));
        return value.getValue();
    }

    /** Sends an APDU to the CPU card; returns its response and status word. */
    public byte[] proCommand(byte[] apdu) throws IcrwException {
        String text = hex(apdu, "apdu", -1);
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_PRO_COMMAND_H_OUT];
        call("pro_command_h", l -> l.pro_command_h(text, out));
        return fromHex(out);
    }

    public byte[] samReset() throws IcrwException {
        byte[] out = new byte[IcrwLibrary.ICRW_SIZE_SAM_RESET_H_OUT];
        call("sam_reset_h", l -> l.sam_reset_h(out));
        return fromHex(out);
    }
}
