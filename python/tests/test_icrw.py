"""Tests of the Python binding against the simulated reader, icrw-sim.

Each test class starts icrw-sim on a pseudo-terminal with a fresh card
image in a temporary folder and opens the reader through the binding, as
a user's program would. ICRW_LIBRARY names the shared library and
ICRW_SIM the simulator; both default to the repository's build/native.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import icrw  # noqa: E402

BUILD_DIR = os.path.join(HERE, os.pardir, os.pardir, "build", "native")
SIM = os.environ.get("ICRW_SIM", os.path.join(BUILD_DIR, "icrw-sim"))
DEFAULT_KEY = bytes.fromhex("FFFFFFFFFFFF")


class Simulator:
    """icrw-sim on a pseudo-terminal; it ends when its standard input closes."""

    def __init__(self, *options):
        self.folder = tempfile.TemporaryDirectory()
        card = os.path.join(self.folder.name, "card.img")
        self.process = subprocess.Popen([SIM, "--card", card, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.device = self.process.stdout.readline().strip()
        if not self.device:
            self.stop()
            raise RuntimeError("icrw-sim printed no device path")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.folder.cleanup()


class ReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.reader = icrw.Reader(device=self.sim.device)
        self.addCleanup(self.reader.close)

    def test_card_blocks_files_purses_and_apdus(self):
        self.assertEqual(len(self.reader.reader_info()), 6)
        serial = self.reader.open_card()
        self.assertEqual(len(serial), 5)

        self.reader.load_key(3, DEFAULT_KEY)
        data = bytes(range(16))
        self.reader.write_block(12, data)
        self.assertEqual(self.reader.read_block(12), data)

        for sector in range(16):
            self.reader.load_key(sector, DEFAULT_KEY)
        self.reader.write_file("0001", "01", 5, b"\x00\xca\xfe")
        self.assertEqual(self.reader.read_file("0001", "01", 4, 5), b"\x00\x00\xca\xfe\x00")

        self.assertEqual(self.reader.check_purse(4), 1000)
        self.assertEqual(self.reader.debit_purse(4, 300), 700)
        self.assertEqual(self.reader.check_purse(4), 700)

        # A zero byte inside an APDU goes through: the binding sends hex text.
        self.assertEqual(self.reader.pro_command(bytes.fromhex("00A40000021001")), b"\x90\x00")
        self.assertTrue(self.reader.sam_reset())

    def test_failure_carries_the_message_and_error_number(self):
        self.reader.open_card()
        self.reader.load_key(5, bytes.fromhex("A0A1A2A3A4A5"))
        with self.assertRaises(icrw.IcrwError) as caught:
            self.reader.read_block(20)
        error = caught.exception
        self.assertEqual(error.function, "readblock_h")
        self.assertEqual(error.result, 1)
        self.assertEqual(error.error_number, 21)
        self.assertEqual(error.message, "卡片认证失败。")
        self.assertFalse(error.link_failure)


class LinkFailureTest(unittest.TestCase):
    def test_a_missing_device_is_a_link_failure(self):
        with self.assertRaises(icrw.IcrwError) as caught:
            icrw.Reader(port=9, device="/nonexistent/tty")
        self.assertTrue(caught.exception.link_failure)
        self.assertEqual(caught.exception.error_number, 10019)
        self.assertEqual(caught.exception.message, "端口9打开错误。")


def main():
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    sys.stderr.flush()
    print("icrw-stage: %d passed, %d failed" % (result.testsRun - failed, failed))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
