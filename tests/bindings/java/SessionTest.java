// The Java binding through its jar, against icrw-sim: compiled and run from
// a fresh folder with the jar and JNA on the class path.
//
//   java -cp icrw.jar:jna.jar:. SessionTest SIM IMPORT_DEF WORK
// SIM is icrw-sim (each check starts its own), IMPORT_DEF the 32-bit DLL's
// import table (names with their argument bytes), WORK a folder for card
// images. Prints "ok   NAME" or "FAIL NAME: why" per check and exits 1 when
// any check failed.
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.win32.StdCallLibrary;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import org.icrw.IcrwException;
import org.icrw.IcrwLibrary;
import org.icrw.Reader;

public class SessionTest {
    static int failed;
    static final HexFormat HEX = HexFormat.of();
    static final byte[] KEY = HEX.parseHex("ffffffffffff");
    static Path work;
    static String simulator;
    static int images;

    interface Body {
        void run() throws Exception;
    }

    static void check(String name, boolean condition, String why) {
        if (!condition)
            failed++;
        System.out.println(condition ? "ok   " + name : "FAIL " + name + ": " + why);
    }

    static void equal(String name, Object want, Object got) {
        check(name, java.util.Objects.equals(want, got), "wanted " + want + ", got " + got);
    }

    static void run(String name, Body body) {
        try {
            body.run();
        } catch (Exception | AssertionError error) {
            check(name, false, error.toString());
        }
    }

    /** A fresh simulator with the default card; its pseudo-terminal is device(). */
    static final class Sim implements AutoCloseable {
        final Process process;
        final String device;

        Sim(String... options) throws Exception {
            Path image = work.resolve("card" + (++images) + ".img");
            java.util.List<String> command = new java.util.ArrayList<>(List.of(simulator, "--card", image.toString()));
            command.addAll(List.of(options));
            process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
            device = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8)).readLine();
        }

        /** Sends the simulator a control line ("present", "remove"). */
        void control(String line) throws Exception {
            process.getOutputStream().write((line + "\n").getBytes(StandardCharsets.UTF_8));
            process.getOutputStream().flush();
        }

        @Override
        public void close() throws Exception {
            process.getOutputStream().close();
            process.waitFor();
        }
    }

    static IcrwException failure(String name, Body body) {
        try {
            body.run();
        } catch (IcrwException error) {
            return error;
        } catch (Exception error) {
            check(name, false, error.toString());
            return null;
        }
        check(name, false, "no IcrwException");
        return null;
    }

    static int ia32Bytes(Class<?> type) {
        if (type == int.class || type == String.class || type == byte[].class || type == IntByReference.class)
            return 4;
        throw new IllegalArgumentException("no 32-bit size for " + type);
    }

    // Every method is one export of the 32-bit DLL with its argument bytes,
    // and the DLL is called through the StdCallLibrary interface.
    static void stdcall(Path importDef) throws Exception {
        Set<String> imported = new TreeSet<>();
        for (String line : Files.readAllLines(importDef)) {
            String name = line.trim().split("\\s+")[0];
            if (name.matches("\\w+@\\d+"))
                imported.add(name);
        }
        Set<String> declared = new TreeSet<>();
        for (Method method : IcrwLibrary.class.getDeclaredMethods()) {
            if (java.lang.reflect.Modifier.isStatic(method.getModifiers()))
                continue;
            declared.add(method.getName() + "@" + Arrays.stream(method.getParameterTypes()).mapToInt(SessionTest::ia32Bytes).sum());
        }
        equal("the interface's methods are the 32-bit import table", imported, declared);
        check("32-bit Windows loads through StdCallLibrary",
            StdCallLibrary.class.isAssignableFrom(IcrwLibrary.interfaceFor(true, false)), "");
        check("64-bit Windows and Linux load through Library",
            IcrwLibrary.interfaceFor(true, true) == IcrwLibrary.class && IcrwLibrary.interfaceFor(false, true) == IcrwLibrary.class, "");
    }

    static void session() throws Exception {
        try (Sim sim = new Sim()) {
            try (Reader reader = Reader.open(1, sim.device)) {
                equal("reader information", "494352570100", HEX.formatHex(reader.readerInfo()));
                equal("serial number", "1a2b3c4d5e", HEX.formatHex(reader.openCard()));
                for (int sector = 0; sector <= 4; sector++)
                    reader.loadKey(sector, KEY, false);
                byte[] data = new byte[16];
                for (int i = 0; i < 16; i++)
                    data[i] = (byte) (0xA0 + i);
                reader.writeBlock(12, data, false);
                equal("block 12 reads back what was written", HEX.formatHex(data), HEX.formatHex(reader.readBlock(12, false)));
                reader.writeFile(HEX.parseHex("0001"), HEX.parseHex("01"), 14, "Hello".getBytes(StandardCharsets.US_ASCII));
                equal("file bytes across a block border", "Hello",
                    new String(reader.readFile(HEX.parseHex("0001"), HEX.parseHex("01"), 14, 5), StandardCharsets.US_ASCII));
                equal("purse of sector 4", 1000, reader.checkPurse(4, false));
                equal("debit answers the new value", 990, reader.debitPurse(4, 10, false));
                reader.restorePurse(4, false);
                equal("restore undoes the debit", 1000, reader.checkPurse(4, false));
                equal("CPU card balance", 10000, reader.proBalance(HEX.parseHex("1001")));
                equal("APDU with zero bytes gets 90 00", "9000", HEX.formatHex(reader.proCommand(HEX.parseHex("00a40000021001"))));
                equal("SAM answer to reset", "3b0449435257", HEX.formatHex(reader.samReset()));
                reader.closeCard();
                reader.close();
                equal("closed", false, reader.isOpen());
                try {
                    reader.openCard();
                    check("a closed Reader refuses calls", false, "no exception");
                } catch (IllegalStateException expected) {
                    check("a closed Reader refuses calls", true, "");
                }
            }
            try (Reader again = Reader.open(1, sim.device)) {
                equal("reopened after close", "1a2b3c4d5e", HEX.formatHex(again.openCard()));
            }
        }
        check("the library is the system's or the jar's copy",
            Set.of("libicrw.so.0", "icrw").contains(Reader.libraryName()), Reader.libraryName());
    }

    // Two Readers on two simulators, used from two threads at once.
    static void twoReaders() throws Exception {
        try (Sim first = new Sim(); Sim second = new Sim();
             Reader a = Reader.open(1, first.device); Reader b = Reader.open(1, second.device)) {
            Reader[] readers = { a, b };
            Thread[] threads = new Thread[2];
            Exception[] errors = new Exception[2];
            for (int i = 0; i < 2; i++) {
                final int n = i;
                threads[i] = new Thread(() -> {
                    try {
                        readers[n].openCard();
                        readers[n].loadKey(3, KEY, false);
                        for (int round = 0; round < 5; round++) {
                            byte[] data = new byte[16];
                            Arrays.fill(data, (byte) (16 * (n + 1) + round));
                            readers[n].writeBlock(12, data, false);
                            if (!Arrays.equals(data, readers[n].readBlock(12, false)))
                                throw new IllegalStateException("reader " + n + " read another block");
                        }
                    } catch (Exception error) {
                        errors[n] = error;
                    }
                });
                threads[i].start();
            }
            for (Thread thread : threads)
                thread.join();
            equal("two Readers at once: no failure", "[null, null]", Arrays.toString(errors));
            equal("first card kept its Reader's write", "14", HEX.formatHex(a.readBlock(12, false)).substring(0, 2));
            equal("second card kept its Reader's write", "24", HEX.formatHex(b.readBlock(12, false)).substring(0, 2));
        }
    }

    static void refusals() throws Exception {
        try (Sim sim = new Sim(); Reader reader = Reader.open(1, sim.device)) {
            reader.openCard();
            reader.loadKey(4, KEY, false);
            Object[][] cases = {
                { "no key for the sector", (Body) () -> reader.readBlock(20, false), IcrwLibrary.ICRW_E_AUTHENTICATION,
                  "卡片认证失败。", "the card refused the key", IcrwLibrary.ICRW_READER_AUTH_FAILED, "sector 5 refused key A" },
                { "debit beyond the purse", (Body) () -> reader.debitPurse(4, 5000, false), IcrwLibrary.ICRW_E_PURSE_SHORT,
                  "钱包金额不足。", "not enough value in the purse", IcrwLibrary.ICRW_READER_PURSE_SHORT, null },
                { "block number refused", (Body) () -> reader.readBlock(IcrwLibrary.ICRW_BLOCKS, false), IcrwLibrary.ICRW_E_ARGUMENT2,
                  "参数2错误。", "argument 2 refused", null, null },
            };
            for (Object[] c : cases) {
                String name = (String) c[0];
                IcrwException error = failure(name, (Body) c[1]);
                if (error == null)
                    continue;
                equal(name + ": error number", c[2], error.errorNumber());
                equal(name + ": GBK message decoded", c[3], error.readerMessage());
                equal(name + ": English", c[4], error.english());
                equal(name + ": reader status", c[5], error.readerStatus());
                equal(name + ": refused argument", c[5] == null, error.isRefusedArgument());
                check(name + ": hint", c[6] == null ? error.hint() == null : error.hint() != null && error.hint().startsWith((String) c[6]),
                    String.valueOf(error.hint()));
                check(name + ": message carries both", error.getMessage().contains((String) c[3]) && error.getMessage().contains((String) c[4]),
                    error.getMessage());
            }
            // Key B of the default card's sectors is readable (the transport
            // access bits): the card takes it as no key, and the hint says so
            // when the sector's key A can read the trailer.
            reader.loadKey(4, KEY, true);
            reader.loadKey(6, KEY, true);
            Object[][] keyB = {
                { 16, "sector 4 refused key B (key number 4 in the reader): key B is readable here, so the card does not accept it as a key; use key A for this sector" },
                { 24, "sector 6 refused key B (key number 6 in the reader): the key loaded is wrong, or key B is readable here, so the card does not accept it as a key; load the sector's key A to tell which" },
            };
            for (Object[] c : keyB) {
                IcrwException error = failure("key B of block " + c[0], () -> reader.readBlock((Integer) c[0], true));
                if (error != null)
                    equal("key B of block " + c[0] + ": hint", c[1], error.hint());
            }
            try {
                reader.loadKey(4, new byte[5], false);
                check("short key refused before the call", false, "no exception");
            } catch (IllegalArgumentException expected) {
                check("short key refused before the call", true, "");
            }
            equal("the Reader goes on after its failures", 1000, reader.checkPurse(4, false));
        }
        String missing = work.resolve("no-such-tty").toString();
        IcrwException error = failure("missing device", () -> Reader.open(2, missing).close());
        if (error != null) {
            equal("missing device: link failure", true, error.isLinkFailure());
            equal("missing device: error number", IcrwLibrary.ICRW_E_PORT_OPEN, error.errorNumber());
            equal("missing device: port message", "端口2打开错误。", error.readerMessage());
            equal("missing device: OS error's device", missing, error.osError() == null ? null : error.osError().device);
        }
    }

    // A wait ends at a card, at its time-out, at a cancel from another
    // thread, and at close() from another thread.
    static void waits() throws Exception {
        try (Sim sim = new Sim("--no-card"); Reader reader = Reader.open(1, sim.device)) {
            long started = System.nanoTime();
            IcrwException timedOut = failure("time-out", () -> reader.waitCard(150));
            if (timedOut != null) {
                equal("time-out: error number", IcrwLibrary.ICRW_E_WAIT_TIMEOUT, timedOut.errorNumber());
                equal("time-out: result", IcrwLibrary.ICRW_WAIT_TIMEOUT, timedOut.result());
                check("time-out: not before its time", System.nanoTime() - started >= 150_000_000L, "");
            }
            equal("no wait under way: nothing to cancel", false, reader.cancelWait());
            Thread canceller = new Thread(() -> {
                try {
                    Thread.sleep(200);
                    reader.cancelWait();
                } catch (InterruptedException ignored) {
                    Thread.currentThread().interrupt();
                }
            });
            canceller.start();
            IcrwException cancelled = failure("cancel", () -> reader.waitCard(-1));
            canceller.join();
            if (cancelled != null)
                equal("cancel: error number", IcrwLibrary.ICRW_E_WAIT_CANCELLED, cancelled.errorNumber());
            sim.control("present");
            equal("a presented card is waited for", "1a2b3c4d5e", HEX.formatHex(reader.waitCard(5000)));
            sim.control("remove");
            equal("its removal is waited for", null, reader.waitRemoval(5000));
            IcrwException[] endless = new IcrwException[1];
            Thread waiter = new Thread(() -> endless[0] = failure("close ends a wait", () -> reader.waitCard(-1)));
            waiter.start();
            Thread.sleep(200);
            reader.close();
            waiter.join(20000);
            check("close ends a wait without end", !waiter.isAlive() && endless[0] != null
                && endless[0].errorNumber() == IcrwLibrary.ICRW_E_WAIT_CANCELLED, String.valueOf(endless[0]));
        }
    }

    public static void main(String[] args) throws Exception {
        simulator = args[0];
        work = Path.of(args[2]);
        run("stdcall table", () -> stdcall(Path.of(args[1])));
        run("session", SessionTest::session);
        run("two Readers", SessionTest::twoReaders);
        run("refusals", SessionTest::refusals);
        run("waits", SessionTest::waits);
        System.out.println(failed == 0 ? "java: all checks passed" : "java: " + failed + " checks failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
