"""Tests of the Python binding against the simulated reader, icrw-sim.

Each test starts icrw-sim on a pseudo-terminal with a fresh card image in
a temporary folder and opens the reader through the binding, as a user's
program would. ICRW_LIBRARY names the shared library, ICRW_SIM the
simulator and ICRW_BUILD_DIR the build tree (for cmake --install); all
default to the repository's build/native.
"""

import errno
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.dirname(HERE)
REPOSITORY = os.path.dirname(PACKAGE_DIR)
sys.path.insert(0, PACKAGE_DIR)

import icrw  # noqa: E402

BUILD_DIR = os.environ.get("ICRW_BUILD_DIR", os.path.join(REPOSITORY, "build", "native"))
SIM = os.environ.get("ICRW_SIM", os.path.join(BUILD_DIR, "icrw-sim"))
KEY = "FFFFFFFFFFFF"
READER_INFO = bytes.fromhex("494352570100")
# A port number whose default device (/dev/ttyS199) no machine has.
UNMAPPED_PORT = 200


class Simulator:
    """icrw-sim on a pseudo-terminal; it ends when its standard input closes."""

    def __init__(self, *options: str) -> None:
        self.folder = tempfile.TemporaryDirectory()
        card = os.path.join(self.folder.name, "card.img")
        self.process = subprocess.Popen([SIM, "--card", card, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.device = self.process.stdout.readline().strip()
        if not self.device:
            self.stop()
            raise RuntimeError("icrw-sim printed no device path")

    def control(self, line: str) -> str:
        """A field control line ("present", "remove", "swap IMAGE"); returns
        the status line that follows it, once the line is carried out."""
        self.process.stdin.write(line + "\nstatus\n")
        self.process.stdin.flush()
        return self.process.stdout.readline()

    def stop(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.folder.cleanup()


def start_simulator(test: unittest.TestCase, *options: str) -> Simulator:
    sim = Simulator(*options)
    test.addCleanup(sim.stop)
    return sim


def child_environment(**changes: str) -> dict:
    """The environment of a child Python: no PYTHONPATH unless given."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(changes)
    return env


class SimulatorTest(unittest.TestCase):
    """One simulator for the class; each test opens its own Reader."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.sim = Simulator()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.sim.stop()

    def open_reader(self, **options) -> icrw.Reader:
        reader = icrw.Reader(device=self.sim.device, **options)
        self.addCleanup(reader.close)
        return reader


class ReaderTest(SimulatorTest):
    def test_card_blocks_files_purses_and_apdus(self):
        reader = self.open_reader()
        self.assertEqual(reader.reader_info(), READER_INFO)
        self.assertEqual(len(reader.open_card()), 5)

        reader.load_key(3, KEY)
        data = bytes(range(16))
        reader.write_block(12, data)
        self.assertEqual(reader.read_block(12), data)

        for sector in range(16):
            reader.load_key(sector, KEY)
        reader.write_file("0001", "01", 5, b"\x00\xca\xfe")
        self.assertEqual(reader.read_file("0001", "01", 4, 5), b"\x00\x00\xca\xfe\x00")

        before = reader.check_purse(4)
        self.assertEqual(reader.debit_purse(4, 300), before - 300)
        self.assertEqual(reader.check_purse(4), before - 300)

        # A zero byte inside an APDU goes through: the binding sends hex text.
        self.assertEqual(reader.pro_command(bytes.fromhex("00A40000021001")), b"\x90\x00")
        self.assertTrue(reader.sam_reset())

    def test_bytes_and_hex_text_are_the_same_argument(self):
        reader = self.open_reader()
        reader.open_card()
        # A key reaches the reader as given in every form: the right key
        # opens sector 5, the wrong one does not, whatever its form.
        for key, opens in [(bytes.fromhex(KEY), True), (KEY.lower(), True), ("ff ff ff ff ff ff", True),
                           (bytearray(6), False), ("000000000000", False)]:
            with self.subTest(key=key):
                reader.load_key(5, key)
                if opens:
                    reader.read_block(20)
                else:
                    self.assertRaises(icrw.IcrwError, reader.read_block, 20)

        reader.load_key(3, KEY)
        reader.write_block(12, "00112233445566778899aabbccddeeff")
        self.assertEqual(reader.read_block(12), bytes.fromhex("00112233445566778899AABBCCDDEEFF"))

        for sector in range(16):
            reader.load_key(sector, bytes.fromhex(KEY))
        reader.write_file(b"\x00\x01", memoryview(b"\x01"), 10, "BEEF")
        self.assertEqual(reader.read_file("0001", "01", 10, 2), b"\xbe\xef")
        self.assertEqual(reader.read_file(b"\x00\x01", b"\x01", 10, 2), b"\xbe\xef")
        self.assertEqual(reader.check_purse_file(b"\x00\x01", b"\x02"), reader.check_purse_file("0001", "02"))
        self.assertEqual(reader.pro_command("00 A4 00 00 02 10 01"), b"\x90\x00")

    def test_a_value_change_returns_the_new_value_as_an_int(self):
        reader = self.open_reader()
        reader.open_card()
        for sector in range(16):
            reader.load_key(sector, KEY)
        before = reader.check_purse_file("0001", "02")
        after_credit = reader.increment("0001", "02", 5)
        self.assertIsInstance(after_credit, int)
        self.assertEqual(after_credit, before + 5)
        self.assertEqual(reader.decrement("0001", "02", 3), before + 2)
        self.assertEqual(reader.check_purse_file("0001", "02"), before + 2)

    def test_a_malformed_key_is_refused_without_quoting_it(self):
        reader = self.open_reader()
        with self.assertRaises(ValueError) as caught:
            reader.load_key(1, "A1B2C3D4E5Z6")
        self.assertNotIn("A1B2", str(caught.exception))
        self.assertIn("character 11", str(caught.exception))

    def test_malformed_arguments_are_refused_before_anything_is_sent(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        reader = self.open_reader()
        reader.open_card()
        trace = os.path.join(folder.name, "session.trace")
        reader.trace(trace)
        cases = [
            (lambda: reader.load_key(1, "FFFFFFFFFF"), ValueError),        # 5 bytes
            (lambda: reader.load_key(1, "FFFFFFFFFFFG"), ValueError),      # not hex
            (lambda: reader.load_key(1, 0xFFFFFFFFFFFF), TypeError),       # a number
            (lambda: reader.write_block(12, bytes(15)), ValueError),
            (lambda: reader.read_file("001", "01", 0, 1), ValueError),     # odd digits
            (lambda: reader.read_file("0001", "000102", 0, 1), ValueError),
            (lambda: reader.pro_decrement("0001", 1, "00" * 6), ValueError),
            # Out of the card's range, or a negative amount, as the tool refuses them.
            (lambda: reader.read_block(64), ValueError),
            (lambda: reader.read_block(-1), ValueError),
            (lambda: reader.write_block(64, bytes(16)), ValueError),
            (lambda: reader.write_trailer(16, bytes(16)), ValueError),
            (lambda: reader.load_key(49, KEY), ValueError),
            (lambda: reader.check_purse(16), ValueError),
            (lambda: reader.restore_purse(-1), ValueError),
            (lambda: reader.debit_purse(4, -5), ValueError),
            (lambda: reader.debit_purse_file("0001", "02", -1), ValueError),
            (lambda: reader.increment("0001", "02", -1), ValueError),
            (lambda: reader.decrement("0001", "02", -1), ValueError),
            (lambda: reader.pro_decrement("0001", -1, "00" * 7), ValueError),
            (lambda: reader.read_block("4"), TypeError),
        ]
        for call, error in cases:
            with self.subTest(error=error.__name__):
                self.assertRaises(error, call)
        reader.reader_info()            # the trace records what is sent
        reader.trace_off()
        with open(trace, "rb") as file:
            self.assertEqual(file.read().count(b"\r\ns:"), 1)


class ErrorDetailsTest(SimulatorTest):
    def test_a_refusal_of_the_reader_carries_its_status_byte(self):
        self.assertTrue(icrw.diagnosis_available())
        reader = self.open_reader()
        reader.open_card()
        reader.load_key(5, "A0A1A2A3A4A5")
        with self.assertRaises(icrw.IcrwError) as caught:
            reader.read_block(20)
        error = caught.exception
        self.assertEqual((error.function, error.result, error.error_number), ("readblock_h", 1, 21))
        self.assertEqual(error.message, "卡片认证失败。")
        self.assertEqual(error.reader_status, 0x81)
        self.assertIsNone(error.os_error)
        self.assertFalse(error.link_failure or error.outcome_unknown)
        self.assertIn("the reader answered status 81", str(error))

    def test_a_message_carries_its_english_explanation(self):
        reader = self.open_reader()
        reader.open_card()
        reader.load_key(5, "A0A1A2A3A4A5")
        with self.assertRaises(icrw.IcrwError) as caught:
            reader.read_block(20)
        error = caught.exception
        self.assertEqual(error.explanation, "the card refused the key")
        self.assertIn("readblock_h: 卡片认证失败。 (error 21: the card refused the key; "
                      "the reader answered status 81); sector 5 refused key A", str(error))
        # The explanation belongs to the number and the message together.
        for number, message, english in [
                (1, "天线周围没有卡片。", "no card in the field"),
                (1, "命令错误。", "the reader refused the APDU"),
                (10019, "端口3打开错误。", "the port cannot be opened"),
                (10019, "端口%d打开错误。", None),
                (10019, "端口打开错误。", None),
                (21, "天线周围没有卡片。", None)]:
            with self.subTest(message=message):
                self.assertEqual(icrw.explain(number, message), english)

    def test_a_refused_argument_has_no_status_byte(self):
        reader = self.open_reader()
        reader.open_card()
        with self.assertRaises(icrw.IcrwError) as caught:
            reader.beep(11)             # the library's own refusal: 0 to 10 beeps
        error = caught.exception
        self.assertTrue(error.refused_argument)
        self.assertIsNone(error.reader_status)
        self.assertFalse(error.outcome_unknown)


class KeyBHintTest(unittest.TestCase):
    """The card refuses key B where the access bits make it readable: the
    hint says so rather than call the key wrong."""

    def refused(self, call) -> icrw.IcrwError:
        with self.assertRaises(icrw.IcrwError) as caught:
            call()
        self.assertEqual(caught.exception.error_number, 21)
        return caught.exception

    def test_the_hint_tells_a_readable_key_b_from_a_wrong_one(self):
        sim = start_simulator(self)
        with icrw.Reader(device=sim.device) as reader:
            reader.open_card()
            # Key B alone loaded: whether it is readable cannot be told.
            reader.load_key(1, KEY, key_b=True)
            error = self.refused(lambda: reader.read_block(4, key_b=True))
            self.assertIn("the key loaded is wrong, or key B is readable here", error.hint)
            # The transport configuration FF 07 80 makes key B readable.
            reader.load_key(1, KEY)
            for call in [lambda: reader.read_block(4, key_b=True),
                         lambda: reader.write_block(5, bytes(16), key_b=True)]:
                error = self.refused(call)
                self.assertEqual(error.hint, "sector 1 refused key B (key number 1 in the reader): key B is "
                                 "readable here, so the card does not accept it as a key; use key A for this sector")
                self.assertTrue(str(error).endswith(error.hint))
            reader.load_key(4, KEY)
            reader.load_key(4, KEY, key_b=True)
            self.assertIn("key B is readable here", self.refused(lambda: reader.check_purse(4, key_b=True)).hint)
            # Trailer condition 011 keeps key B secret: there it is a key.
            reader.load_key(5, KEY)
            reader.write_trailer(5, KEY + "7F078869" + "B0B1B2B3B4B5")
            reader.load_key(5, "A0A1A2A3A4A5", key_b=True)
            error = self.refused(lambda: reader.read_block(20, key_b=True))
            self.assertNotIn("readable", error.hint)
            self.assertIn("sector 5 refused key B", error.hint)
            reader.load_key(5, "B0B1B2B3B4B5", key_b=True)
            self.assertEqual(len(reader.read_block(20, key_b=True)), 16)


class PortFailureTest(unittest.TestCase):
    def test_a_missing_device_names_the_device_and_the_system_error(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "ttyUSB9")
            with self.assertRaises(icrw.IcrwError) as caught:
                icrw.Reader(port=9, device=missing)
        error = caught.exception
        self.assertTrue(error.link_failure)
        self.assertEqual((error.error_number, error.message), (10019, "端口9打开错误。"))
        self.assertIsNone(error.reader_status)
        self.assertEqual(error.os_error.code, errno.ENOENT)
        self.assertEqual(error.os_error.device, missing)
        self.assertTrue(error.os_error.opening)
        self.assertIn("cannot open %s: %s" % (missing, error.os_error.text), str(error))

    def test_a_port_that_fails_after_the_open_is_not_worded_as_an_open(self):
        sim = Simulator()
        reader = icrw.Reader(device=sim.device)
        sim.stop()  # the simulator's end closes the pseudo-terminal under the open port
        with self.assertRaises(icrw.IcrwError) as caught:
            reader.reader_info()
        error = caught.exception
        self.assertTrue(error.link_failure)
        self.assertFalse(error.os_error.opening)
        self.assertIn("the port failed: %s: %s" % (sim.device, error.os_error.text), str(error))
        self.assertNotIn("cannot open", str(error))
        with self.assertRaises(icrw.IcrwError):  # closing asks the reader too
            reader.close()
        self.assertFalse(reader.is_open)

    def test_a_device_server_url_is_mapped_and_a_malformed_one_refused(self):
        with self.assertRaises(ValueError):
            icrw.Reader(port=9, device="rfc2217://localhost")
        with socket.socket() as s:  # a port nothing listens on once this closes
            s.bind(("127.0.0.1", 0))
            url = "tcp://127.0.0.1:%d" % s.getsockname()[1]
        with self.assertRaises(icrw.IcrwError) as caught:
            icrw.Reader(port=9, device=url)
        error = caught.exception
        self.assertTrue(error.link_failure)
        self.assertEqual(error.os_error.code, errno.ECONNREFUSED)
        self.assertEqual(error.os_error.device, url)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv to run as a user without access")
    def test_a_device_the_user_may_not_open_is_a_permission_failure(self):
        # The simulator's pseudo-terminal belongs to root; nobody may not open it.
        sim = start_simulator(self)
        script = ("import sys, icrw\ntry:\n    icrw.Reader(device=sys.argv[1])\n"
                  "except icrw.IcrwError as error:\n"
                  "    print(error.os_error.code, error.link_failure, error.os_error.device)\n    print(error)\n")
        # The module and the library copied to a folder every user may
        # enter: the checkout may sit in a folder only its owner can enter.
        shared = tempfile.mkdtemp(prefix="icrw-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        library = os.path.join(shared, os.path.basename(os.environ["ICRW_LIBRARY"]))
        shutil.copy2(os.path.join(PACKAGE_DIR, "icrw.py"), shared)
        shutil.copy2(os.environ["ICRW_LIBRARY"], library)
        for name in os.listdir(shared):
            os.chmod(os.path.join(shared, name), 0o755)
        done = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c", script,
             sim.device],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60, cwd="/",
            env=child_environment(PYTHONPATH=shared, ICRW_LIBRARY=library))
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:1], ["%d True %s" % (errno.EACCES, sim.device)], done.stdout)
        self.assertIn("cannot open %s: " % sim.device, lines[1])
        self.assertIn("add yourself to the dialout group", lines[1])

    def test_a_port_held_by_another_program_is_busy(self):
        sim = start_simulator(self)
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, icrw\nr = icrw.Reader(device=sys.argv[1])\n"
             "print('open', flush=True)\nsys.stdin.read()\nr.close()", sim.device],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=child_environment(PYTHONPATH=PACKAGE_DIR))
        self.assertEqual(holder.stdout.readline().strip(), "open")
        try:
            with self.assertRaises(icrw.IcrwError) as caught:
                icrw.Reader(device=sim.device)
        finally:
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=30), 0)
            holder.stdout.close()
        error = caught.exception
        self.assertTrue(error.link_failure)
        self.assertIn(error.os_error.code, (errno.EBUSY, errno.EAGAIN, errno.EWOULDBLOCK))
        self.assertEqual(error.os_error.device, sim.device)
        self.assertIn("another program holds the port", str(error))
        # Released by its holder, the same port opens.
        with icrw.Reader(device=sim.device) as reader:
            self.assertEqual(reader.reader_info(), READER_INFO)


class DeviceMappingTest(unittest.TestCase):
    def test_each_reader_opens_its_own_device(self):
        first, second = start_simulator(self), start_simulator(self)
        marks = {first.device: b"\xaa" * 16, second.device: b"\xbb" * 16}
        # The same port number for both: only the Reader's device decides.
        for device, mark in marks.items():
            with icrw.Reader(port=UNMAPPED_PORT, device=device) as reader:
                reader.open_card()
                reader.load_key(3, KEY)
                reader.write_block(12, mark)
        for device, mark in marks.items():
            with icrw.Reader(port=UNMAPPED_PORT, device=device) as reader:
                reader.open_card()
                reader.load_key(3, KEY)
                self.assertEqual(reader.read_block(12), mark)
        # No mapping survives its Reader: the port's default opens again.
        with self.assertRaises(icrw.IcrwError) as caught:
            icrw.Reader(port=UNMAPPED_PORT)
        self.assertEqual(caught.exception.error_number, 10019)
        self.assertEqual(caught.exception.os_error.device, "/dev/ttyS%d" % (UNMAPPED_PORT - 1))

    def test_several_readers_are_open_at_once_each_on_its_own_device(self):
        first, second = start_simulator(self), start_simulator(self)
        with icrw.Reader(device=first.device) as entry, icrw.Reader(device=second.device) as exit_:
            for reader, mark in ((entry, b"\xaa" * 16), (exit_, b"\xbb" * 16)):
                reader.open_card()
                reader.load_key(3, KEY)
                reader.write_block(12, mark)
            for _ in range(5):
                self.assertEqual(entry.read_block(12), b"\xaa" * 16)
                self.assertEqual(exit_.read_block(12), b"\xbb" * 16)
            # One device, one Reader: a second open of it is refused.
            with self.assertRaises(icrw.IcrwError) as caught:
                icrw.Reader(port=UNMAPPED_PORT, device=first.device)
            self.assertEqual(caught.exception.error_number, 10019)
            self.assertEqual(entry.reader_info(), READER_INFO)
        # A closed Reader cannot act on the next Reader's connection.
        with icrw.Reader(device=first.device) as other:
            self.assertRaises(RuntimeError, entry.reader_info)
            self.assertEqual(other.reader_info(), READER_INFO)

    def test_readers_opened_at_once_from_two_threads_open_their_own_devices(self):
        sims = [start_simulator(self), start_simulator(self)]
        marks = [b"\x11" * 16, b"\x22" * 16]
        for sim, mark in zip(sims, marks):
            with icrw.Reader(device=sim.device) as reader:
                reader.open_card()
                reader.load_key(3, KEY)
                reader.write_block(12, mark)
        wrong = []
        start = threading.Barrier(2)

        def work(i):
            start.wait()
            for _ in range(10):
                # The same port number for both threads.
                with icrw.Reader(port=UNMAPPED_PORT, device=sims[i].device) as reader:
                    reader.open_card()
                    reader.load_key(3, KEY)
                    if reader.read_block(12) != marks[i]:
                        wrong.append(i)

        threads = [threading.Thread(target=work, args=(i,)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


class CloseFailureTest(unittest.TestCase):
    def test_a_failed_close_after_a_debit_keeps_the_result(self):
        # Four requests served (clock set, open card, load key, debit);
        # the fifth, the close, gets no answer.
        sim = start_simulator(self, "--fault-after", "4", "--ignore", "1")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with icrw.Reader(device=sim.device) as reader:
                reader.open_card()
                reader.load_key(4, KEY)
                value = reader.debit_purse(4, 300)
        self.assertEqual(value, 700)
        self.assertEqual([w.category for w in caught], [icrw.CloseWarning])
        self.assertIs(caught[0].message.error, reader.close_error)
        self.assertTrue(reader.close_error.link_failure)
        self.assertFalse(reader.is_open)
        # The debit stands, and the port was released.
        with icrw.Reader(device=sim.device) as reader:
            reader.open_card()
            reader.load_key(4, KEY)
            self.assertEqual(reader.check_purse(4), 700)

    def test_a_failed_close_after_a_failing_body_keeps_the_body_error(self):
        sim = start_simulator(self, "--fault-after", "2", "--ignore", "1")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with self.assertRaises(KeyError) as raised:
                with icrw.Reader(device=sim.device) as reader:
                    reader.open_card()
                    raise KeyError("body")
        self.assertEqual(caught, [])
        self.assertTrue(reader.close_error.link_failure)
        if hasattr(raised.exception, "add_note"):
            self.assertIn("closing the reader failed", raised.exception.__notes__[0])


def debit_and_confirm(device: str, sector: int, amount: int) -> bool:
    """The recovery of python/README.md: debit, and after an unknown outcome read back."""
    with icrw.Reader(device=device) as reader:
        reader.open_card()
        reader.load_key(sector, KEY)
        before = reader.check_purse(sector)
        try:
            reader.debit_purse(sector, amount)
            return True
        except icrw.IcrwError as error:
            if not error.outcome_unknown:
                raise
    with icrw.Reader(device=device) as again:
        again.open_card()
        again.load_key(sector, KEY)
        return again.check_purse(sector) == before - amount


class ValueRecoveryTest(unittest.TestCase):
    def test_reading_back_tells_whether_a_failed_debit_was_made(self):
        # Requests 1 to 4: clock set, open card, load key, check; the fifth
        # is the debit. A lost request is not carried out; a debit whose
        # answers are garbled until the library gives up was.
        for fault, made in [(("--ignore", "1"), False), (("--bad-bcc", "5"), True)]:
            with self.subTest(fault=fault[0]):
                sim = start_simulator(self, "--fault-after", "4", *fault)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", icrw.CloseWarning)
                    self.assertEqual(debit_and_confirm(sim.device, 4, 300), made)


OTHER_SERIAL = bytes.fromhex("0A0B0C0D0E")


def other_card_image(folder: str) -> str:
    """The default card with serial number 0A0B0C0D0E (block 0: the serial,
    its XOR, maker bytes; every trailer with the transport keys)."""
    path = os.path.join(folder, "other.img")
    with open(path, "w", encoding="ascii") as f:
        f.write("block 00 0A0B0C0D0E0E696372772D73696D2121\n")
        for b in range(1, 64):
            f.write("block %02d %s\n" % (b, "FFFFFFFFFFFFFF078069FFFFFFFFFFFF" if b % 4 == 3 else "00" * 16))
        f.write("pro-balance 10000\n")
    return path


class Background:
    """A call on a thread of its own: its result, or the exception it raised."""

    def __init__(self, call) -> None:
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self.thread.start()

    def _run(self, call) -> None:
        try:
            self.result = call()
        except BaseException as e:  # noqa: B902 - handed to the test
            self.error = e

    def done(self) -> bool:
        return not self.thread.is_alive()

    def cancel_until_done(self, reader: "icrw.Reader") -> None:
        """Cancels until the call has ended (a cancel between two waits is
        remembered by nothing); only a hang reaches the bound."""
        until = time.monotonic() + 10
        while self.thread.is_alive() and time.monotonic() < until:
            reader.cancel_wait()
            self.thread.join(0.01)


class WaitTest(unittest.TestCase):
    def setUp(self) -> None:
        self.sim = start_simulator(self)
        self.reader = icrw.Reader(device=self.sim.device)
        self.addCleanup(self.reader.close)
        self.serial = self.reader.open_card()

    def test_every_tap_is_seen_once_and_a_swap_as_leave_and_arrive(self):
        self.sim.control("remove")
        taps = []
        loop = Background(lambda: [taps.append(serial) for serial in self.reader.taps()])
        time.sleep(0.1)
        for _ in range(3):
            # Taps of 150 ms, 300 ms apart.
            self.sim.control("present")
            time.sleep(0.15)
            self.sim.control("remove")
            time.sleep(0.3)
        self.sim.control("present")
        time.sleep(0.2)
        self.sim.control("swap " + other_card_image(self.sim.folder.name))
        time.sleep(0.2)
        self.sim.control("remove")
        time.sleep(0.2)
        loop.cancel_until_done(self.reader)
        self.assertTrue(loop.done())
        self.assertIsNone(loop.error)
        self.assertEqual(taps, [self.serial] * 4 + [OTHER_SERIAL])

    def test_time_outs_and_removal(self):
        self.assertEqual(self.reader.wait_card(0), self.serial)
        start = time.monotonic()
        with self.assertRaises(icrw.WaitTimeout) as caught:
            self.reader.wait_removal(0.2)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual(caught.exception.error_number, 10027)
        # The card that stayed is still open.
        self.reader.load_key(1, KEY)
        self.reader.read_block(4)
        self.sim.control("remove")
        self.assertIsNone(self.reader.wait_removal(5))
        with self.assertRaises(icrw.WaitTimeout):
            self.reader.wait_card(0.1)
        with self.assertRaises(ValueError):
            self.reader.wait_card(-1)

    def test_a_cancel_from_another_thread_ends_the_wait(self):
        self.sim.control("remove")
        self.assertFalse(self.reader.cancel_wait())
        wait = Background(self.reader.wait_card)
        time.sleep(0.3)
        self.assertFalse(wait.done())
        wait.cancel_until_done(self.reader)
        self.assertIsInstance(wait.error, icrw.WaitCancelled)
        self.assertEqual(wait.error.error_number, 10028)
        # Remembered by nothing: the next wait waits.
        with self.assertRaises(icrw.WaitTimeout):
            self.reader.wait_card(0.1)

    def test_poll_interval_within_the_library_bounds(self):
        self.assertAlmostEqual(self.reader.poll_interval, 0.05)
        self.reader.poll_interval = 0.2
        self.assertAlmostEqual(self.reader.poll_interval, 0.2)
        for outside in (0.005, 1.5):
            with self.assertRaises(ValueError):
                self.reader.poll_interval = outside

    def test_ctrl_c_reaches_a_waiting_caller_and_the_reader_goes_on(self):
        self.reader.close()  # the child opens the device
        self.sim.control("remove")
        script = (
            "import sys, icrw\n"
            "reader = icrw.Reader(device=sys.argv[1])\n"
            "print('waiting', flush=True)\n"
            "try:\n"
            "    reader.wait_card()\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', reader.reader_info().hex(), flush=True)\n"
            "reader.close()\n")
        child = subprocess.Popen([sys.executable, "-c", script, self.sim.device], stdout=subprocess.PIPE,
                                 text=True, env=child_environment(PYTHONPATH=PACKAGE_DIR))
        self.addCleanup(child.wait)
        self.assertEqual(child.stdout.readline().strip(), "waiting")
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        child.stdout.close()
        self.assertEqual(line, ["interrupted", READER_INFO.hex()])
        self.assertEqual(child.wait(timeout=10), 0)

    def test_the_wait_results_are_the_headers(self):
        with open(os.path.join(REPOSITORY, "include", "icrw", "icrw_ext.h"), encoding="utf-8") as f:
            header = f.read()
        defined = dict(re.findall(r"#define ICRW_WAIT_(\w+) (\d+)", header))
        self.assertEqual({k: int(v) for k, v in defined.items()},
                         {"TIMEOUT": icrw._WAIT_TIMEOUT, "CANCELLED": icrw._WAIT_CANCELLED,
                          "OTHER_CARD": icrw._WAIT_OTHER_CARD})


class TypeHintTest(unittest.TestCase):
    def test_the_module_passes_mypy_strict(self):
        # Debian's mypy, which ./run test installs; its absence is a failure,
        # not a skip, so the hints cannot rot unseen.
        mypy = shutil.which("mypy")
        self.assertIsNotNone(mypy, "mypy is not installed (Debian: mypy)")
        module = os.path.join(PACKAGE_DIR, "icrw.py")
        result = subprocess.run([mypy, "--strict", "--no-incremental", "--cache-dir", os.devnull, module],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


    def test_the_shipped_stub_is_what_the_module_gives(self):
        script = os.path.join(REPOSITORY, "scripts", "gen-python-stub.py")
        result = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # And mypy's stubtest finds the stub true to the module it imports:
        # every name, argument and default.
        stubtest = shutil.which("stubtest")
        self.assertIsNotNone(stubtest, "stubtest is not installed (Debian: mypy)")
        result = subprocess.run([stubtest, "icrw"], capture_output=True, text=True, cwd=PACKAGE_DIR,
                                env=child_environment(PYTHONPATH=PACKAGE_DIR, MYPYPATH=PACKAGE_DIR))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


# A user's program: it types cleanly against the module's hints, but for
# the line marked, which assigns the bytes of open_card to a str.
USER_PROGRAM = """import icrw

def serial_of(device: str) -> bytes:
    with icrw.Reader(device=device) as reader:
        return reader.open_card()

def purse(reader: icrw.Reader) -> int:
    return reader.check_purse(4)

version: str = icrw.__version__
wrong: str = serial_of("/dev/ttyUSB0")  # line 11
"""


class PackageTest(unittest.TestCase):
    """The module installed as a user installs it, imported from elsewhere."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.elsewhere = os.path.join(self.folder, "elsewhere")
        os.mkdir(self.elsewhere)
        self.sim = start_simulator(self)

    def run_checked(self, command, **options) -> str:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=600, **options)
        self.assertEqual(done.returncode, 0, done.stdout)
        return done.stdout

    def use_installed(self, python: str, env: dict) -> list:
        """Imports icrw in python from another folder, opens the simulator;
        returns the module's path, the library's path and the reader information."""
        script = ("import icrw\nwith icrw.Reader(device=%r) as r:\n    info = r.reader_info().hex()\n"
                  "print(icrw.__file__)\nprint(icrw.library_path())\nprint(info)\n" % self.sim.device)
        return self.run_checked([python, "-c", script], cwd=self.elsewhere, env=env).splitlines()[-3:]

    def test_pip_install_into_a_fresh_virtual_environment(self):
        # Offline: setuptools and wheel come from the Python that makes the
        # venv (Debian's python3-setuptools and python3-wheel), seen through
        # its site packages; the wheel carries the library that
        # ICRW_WHEEL_LIBRARY names, so nothing is compiled.
        builder = next((python for python in (sys.executable, "/usr/bin/python3")
                        if os.path.exists(python) and subprocess.run(
                            [python, "-c", "import setuptools, wheel"], capture_output=True).returncode == 0),
                       None)
        if builder is None:
            self.skipTest("no Python here has setuptools and wheel")
        venv = os.path.join(self.folder, "venv")
        self.run_checked([builder, "-m", "venv", "--system-site-packages", venv])
        python = os.path.join(venv, "Scripts" if os.name == "nt" else "bin", "python")
        self.run_checked([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--no-build-isolation",
                          "--disable-pip-version-check", PACKAGE_DIR],
                         env=child_environment(ICRW_WHEEL_LIBRARY=os.environ["ICRW_LIBRARY"]))
        module, library, info = self.use_installed(python, child_environment())
        self.assertTrue(module.startswith(os.path.realpath(venv)) or module.startswith(venv), module)
        self.assertEqual(library, os.path.abspath(os.environ["ICRW_LIBRARY"]))
        self.assertEqual(bytes.fromhex(info), READER_INFO)
        self.check_hints_of_installed(python)

    def check_hints_of_installed(self, python: str) -> None:
        """A user's mypy, run from another folder, reads the installed
        module's hints: it finds the one wrong line and nothing else."""
        mypy = shutil.which("mypy")
        self.assertIsNotNone(mypy, "mypy is not installed (Debian: mypy)")
        program = os.path.join(self.elsewhere, "user.py")
        with open(program, "w", encoding="utf-8") as file:
            file.write(USER_PROGRAM)
        done = subprocess.run([mypy, "--strict", "--no-incremental", "--cache-dir", os.devnull,
                               "--python-executable", python, program],
                              capture_output=True, text=True, cwd=self.elsewhere, env=child_environment())
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        errors = [line for line in done.stdout.splitlines() if ": error: " in line]
        self.assertEqual(len(errors), 1, done.stdout)
        self.assertRegex(errors[0], r'user\.py:11: error: Incompatible types in assignment \(expression has type '
                                    r'"bytes", variable has type "str"\)')

    def test_cmake_install_puts_the_module_beside_a_path_to_its_library(self):
        prefix = os.path.join(self.folder, "prefix")
        self.run_checked(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
        with open(os.path.join(BUILD_DIR, "install_manifest.txt"), encoding="utf-8") as file:
            modules = [line.strip() for line in file if line.strip().endswith("/icrw.py")]
        self.assertEqual(len(modules), 1, modules)
        env = child_environment(PYTHONPATH=os.path.dirname(modules[0]))
        env.pop("ICRW_LIBRARY", None)
        module, library, info = self.use_installed(sys.executable, env)
        self.assertEqual(module, modules[0])
        # The type stub, where mypy reads it in a site directory.
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(module), "icrw-stubs", "__init__.pyi")))
        self.assertTrue(os.path.realpath(library).startswith(os.path.realpath(prefix) + os.sep), library)
        self.assertEqual(bytes.fromhex(info), READER_INFO)


# What the independent implementation is asked: the npm registry's "ndef"
# 0.2.0, run with the machine's node. It reads JSON cases on its standard
# input and prints, per case, its own encoding of the records, its decoding
# of the bytes we made, and its URI and Text payloads.
NDEF_ORACLE_SCRIPT = r"""
const ndef = require('ndef');
let input = '';
process.stdin.on('data', d => input += d);
process.stdin.on('end', () => {
    const cases = JSON.parse(input);
    const out = cases.map(c => {
        const records = c.records.map(r => ndef.record(r.tnf, r.type, r.id, r.payload));
        const decoded = ndef.decodeMessage(c.ours).map(r => ({
            tnf: r.tnf, type: Buffer.from(r.type).toString('hex'), id: r.id, payload: r.payload}));
        return {
            encoded: ndef.encodeMessage(records),
            decoded: decoded,
            uri: ndef.uri.encodePayload(c.uri),
            text: ndef.text.encodePayload(c.text, c.lang),
        };
    });
    process.stdout.write(JSON.stringify(out));
});
"""


class LayoutCodecTest(unittest.TestCase):
    """The module's functions over the card layout codecs (no reader)."""

    def test_directory_round_trip_and_a_damaged_one_is_shown_with_its_problem(self):
        blocks = icrw.mad_encode([icrw.NDEF_AID] * 15, info=1)
        # The directory of a card whose sectors are all NDEF, as published.
        self.assertEqual(blocks.hex().upper(), "1401" + "03E1" * 15)
        sector0 = bytes(16) + blocks + bytes(9) + b"\xc1" + bytes(6)
        directory = icrw.mad_decode(sector0)
        self.assertIsNone(directory.problem)
        self.assertEqual(icrw.ndef_sectors(directory), list(range(1, 16)))
        damaged = bytearray(sector0)
        damaged[20] ^= 1
        self.assertIn("check byte", icrw.mad_decode(bytes(damaged)).problem)
        self.assertRaises(ValueError, icrw.mad_decode, bytes(63))

    def test_ndef_message_through_tlvs_and_back(self):
        message = icrw.ndef_message([icrw.uri_record("https://example.com/a"), icrw.text_record("你好", "zh")])
        area = icrw.ndef_tlv_encode(message)
        self.assertEqual(len(area) % 48, 0)
        records = icrw.ndef_records(icrw.ndef_tlv_decode(area))
        self.assertEqual(icrw.record_uri(records[0]), "https://example.com/a")
        self.assertEqual(icrw.record_text(records[1]), ("zh", "你好"))
        with self.assertRaises(icrw.LayoutError) as caught:
            icrw.ndef_tlv_decode(bytes.fromhex("0310D1"))
        self.assertEqual(caught.exception.reason, 7)
        self.assertRaises(icrw.LayoutError, icrw.ndef_tlv_encode, bytes(717))

    def test_value_blocks_and_access_bits(self):
        self.assertEqual(icrw.value_encode(1, 0).hex().upper(), "01000000FEFFFFFF0100000000FF00FF")
        self.assertEqual(icrw.value_decode(icrw.value_encode(-7, 9)), (-7, 9))
        self.assertEqual(icrw.access_decode(bytes.fromhex("FF0780")), (0, 0, 0, 1))
        self.assertEqual(icrw.access_encode([2, 2, 2, 1]).hex().upper(), "8F0787")
        self.assertRaises(icrw.LayoutError, icrw.access_decode, bytes.fromhex("FF0781"))
        self.assertRaises(icrw.LayoutError, icrw.value_decode, bytes(16))

    def test_records_agree_with_an_independent_implementation(self):
        """Compared with npm's ndef 0.2.0: its encoding of the same records
        byte for byte, its decoding of our bytes field by field, and its URI
        and Text payloads. That implementation takes the short form below
        255 bytes where ours takes it up to 255 (both valid), and carries an
        id length over to a following record without one, so the random
        messages avoid a 255-byte payload and give ids to all records or to
        none."""
        node, npm = shutil.which("node"), shutil.which("npm")
        if not node or not npm:
            self.skipTest("node and npm are not installed")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        installed = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--prefix", folder.name,
                                    "ndef@0.2.0"], capture_output=True, text=True, timeout=300)
        if installed.returncode != 0:
            self.skipTest("npm could not install ndef 0.2.0: " + installed.stderr[-200:])
        import random
        rng = random.Random(35)
        prefixes = ["", "http://www.", "https://", "tel:", "mailto:", "urn:epc:id:", "urn:nfc:", "ftp://ftp."]
        cases, ours = [], []
        for n in range(60):
            with_ids = n % 2 == 1
            records = []
            for _ in range(rng.randint(1, 4)):
                size = rng.choice([0, 1, 254, 256, 600, rng.randint(0, 400)])
                size = 254 if size == 255 else size
                tnf = rng.choice([icrw.TNF_WELL_KNOWN, icrw.TNF_MEDIA, icrw.TNF_ABSOLUTE_URI, icrw.TNF_EXTERNAL])
                kind = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz/:.") for _ in range(rng.randint(1, 20)))
                ident = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))) if with_ids else b""
                records.append(icrw.NdefRecord(tnf, kind.encode(), ident, bytes(rng.randrange(256) for _ in range(size))))
            message = icrw.ndef_message(records)
            ours.append((records, message))
            uri = rng.choice(prefixes) + "example.org/" + str(n)
            cases.append({"records": [{"tnf": r.tnf, "type": r.type.decode(), "id": list(r.id),
                                       "payload": list(r.payload)} for r in records],
                          "ours": list(message), "uri": uri, "text": "text %d" % n, "lang": "en"})
        env = dict(os.environ, NODE_PATH=os.path.join(folder.name, "node_modules"))
        run = subprocess.run([node, "-e", NDEF_ORACLE_SCRIPT], input=json.dumps(cases), capture_output=True,
                             text=True, env=env, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        for case, (records, message), theirs in zip(cases, ours, json.loads(run.stdout)):
            with self.subTest(uri=case["uri"]):
                self.assertEqual(bytes(theirs["encoded"]), message)
                self.assertEqual([(r["tnf"], bytes.fromhex(r["type"]), bytes(r["id"]), bytes(r["payload"]))
                                  for r in theirs["decoded"]], [tuple(r) for r in records])
                self.assertEqual(bytes(theirs["uri"]), icrw.uri_record(case["uri"]).payload)
                self.assertEqual(bytes(theirs["text"]), icrw.text_record(case["text"], "en").payload)


class LayoutReaderTest(SimulatorTest):
    """The Reader's directory and NDEF methods on the simulated card."""

    def test_an_ndef_message_written_is_read_back(self):
        reader = self.open_reader()
        reader.open_card()
        # The card as delivered (transport keys): a directory with NDEF in
        # sectors 3 and 4 written by hand first.
        aids = [0] * 15
        aids[2] = aids[3] = icrw.NDEF_AID
        reader.load_key(0, KEY)
        blocks = icrw.mad_encode(aids)
        reader.write_block(1, blocks[:16])
        reader.write_block(2, blocks[16:])
        directory = reader.read_directory(KEY)
        self.assertEqual(icrw.ndef_sectors(directory), [3, 4])
        message = icrw.ndef_message([icrw.uri_record("https://example.com/" + "x" * 60)])
        self.assertEqual(reader.write_ndef(message, KEY, KEY), 6)
        self.assertEqual(reader.read_ndef(KEY, KEY), message)
        reader.select_application("03E1")  # the stored order
        with self.assertRaises(icrw.LayoutError):
            reader.write_ndef(bytes(100), KEY, KEY)  # two sectors hold 96 bytes


class FormatReaderTest(SimulatorTest):
    """Reader.format on the simulated card, whole and cut short."""

    def test_a_formatted_card_takes_an_ndef_message_with_the_public_keys(self):
        reader = self.open_reader()
        reader.open_card()
        self.assertEqual(reader.format("112233445566", "665544332211", ndef=2), [0, 1, 2])
        self.assertEqual(icrw.ndef_sectors(reader.read_directory()), [1, 2])
        self.assertEqual(reader.read_ndef(), b"")
        message = icrw.ndef_message([icrw.text_record("formatted")])
        reader.write_ndef(message)
        self.assertEqual(reader.read_ndef(), message)
        # The transport key opens sector 0 no more: refused before anything is written.
        self.assertRaises(icrw.IcrwError, reader.format, "112233445566", "665544332211", ndef=2)
        self.assertEqual(reader.read_ndef(), message)

    def test_a_refused_trailer_leaves_a_report_of_each_sectors_keys(self):
        sim = start_simulator(self)
        reader = icrw.Reader(device=sim.device)
        self.addCleanup(reader.close)
        reader.open_card()
        # Sector 3's trailer may be written with key B alone from now on.
        reader.load_key(3, KEY)
        reader.write_trailer(3, KEY + "7F078869" + "A0B0C0D0E0F0")
        with self.assertRaises(icrw.FormatError) as caught:
            reader.format("112233445566", "665544332211", ndef=3)
        error = caught.exception
        self.assertEqual((error.new_keys, error.unsure, error.old_keys), ([0, 1, 2], None, [3]))
        self.assertIsInstance(error.__cause__, icrw.IcrwError)
        reader.load_key(2, icrw.NDEF_KEY_A)
        reader.read_block(11)                  # sector 2 has its new key A
        reader.load_key(3, KEY)
        reader.read_block(15)                  # sector 3 its old one


def picked(suite: unittest.TestSuite, pattern: str) -> unittest.TestSuite:
    """The tests of suite whose id the regular expression pattern finds
    (ICRW_CHECKS, as for the shell stages)."""
    tests = []
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            tests.append(picked(test, pattern))
        elif re.search(pattern, test.id()):
            tests.append(test)
    return unittest.TestSuite(tests)


def main() -> int:
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    if os.environ.get("ICRW_CHECKS"):
        suite = picked(suite, os.environ["ICRW_CHECKS"])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # A test fails once, however many of its subtests fail.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    sys.stderr.flush()
    print("icrw-stage: %d passed, %d failed" % (result.testsRun - failed, failed))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
