"""icrw: Python binding for the icrw card reader/writer library.

A thin ctypes layer over the library's C API (include/icrw/icrw.h): one
method per operation, bytes in and bytes out, and an IcrwError carrying the
library's message and error number for every failure.

The library is found, in this order, at the path in the environment
variable ICRW_LIBRARY, next to this module, in the build tree of the
repository (build/native, or build/win32 on Windows), or by the system's
library search. On Windows
it is icrw.dll with the stdcall convention (ctypes.WinDLL); elsewhere
libicrw.so (ctypes.CDLL).

The library holds one reader connection and one set of buffers per
process: every Reader object works on that one connection, and calls must
not overlap between threads.

    import icrw
    with icrw.Reader(device="/dev/ttyUSB0") as reader:
        print(reader.open_card().hex())
        reader.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
        print(reader.read_block(4).hex())
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = ["IcrwError", "Reader", "load_library", "get_time"]

_WINDOWS = sys.platform == "win32"
_LIBRARY_NAMES = ["icrw.dll"] if _WINDOWS else ["libicrw.so", "libicrw.so.0"]
_HERE = os.path.dirname(os.path.abspath(__file__))
# The repository's build trees: the native preset, or the cross-built DLL.
_BUILD_DIRS = [os.path.join(_HERE, os.pardir, "build", "win32" if _WINDOWS else "native")]

# Buffer sizes the C API asks its callers for.
_MESSAGE_SIZE = 64          # getwyicerror writes at most 21 bytes
_TIME_TEXT_SIZE = 16
_SERIAL_TEXT_SIZE = 11
_READER_INFO_SIZE = 7
_BLOCK_TEXT_SIZE = 33
_ANSWER_TEXT_SIZE = 505     # pass-through answers, hex
_FILE_TEXT_SIZE = 481       # 240 bytes of a file read, hex
_VALUE_TEXT_SIZE = 9

_KEY_SIZE = 6
_BLOCK_SIZE = 16
_CARD_DATA_SIZE = 7

# Error numbers of a refused argument (parameter 1 to 5).
_PARAM_ERRORS = range(10003, 10008)


class IcrwError(Exception):
    """A library call failed.

    function: the C function that failed; result: its result (1 for a card,
    reader or argument failure, -1 for a failure of the serial link);
    error_number and message: what getwyicerror gave for the failure, the
    message decoded from GBK.
    """

    def __init__(self, function, result, error_number, message):
        super().__init__("%s: %s (error %d)" % (function, message, error_number))
        self.function = function
        self.result = result
        self.error_number = error_number
        self.message = message

    @property
    def link_failure(self):
        """True when the serial link failed (the call returned -1)."""
        return self.result < 0

    @property
    def refused_argument(self):
        """True when the library refused an argument."""
        return self.error_number in _PARAM_ERRORS


def _candidates(path):
    if path:
        yield path
    env = os.environ.get("ICRW_LIBRARY")
    if env:
        yield env
    for directory in [_HERE] + _BUILD_DIRS:
        for name in _LIBRARY_NAMES:
            yield os.path.join(directory, name)
    found = ctypes.util.find_library("icrw")
    if found:
        yield found


# Argument and result types of the functions used here; every function
# returns a 32-bit signed integer.
_c = ctypes
_PROTOTYPES = {
    "getwyicerror": [_c.c_char_p],
    "enterdebug": [_c.c_char_p, _c.c_int32],
    "get_time": [_c.c_char_p],
    "open_reader": [_c.c_int32, _c.c_char_p],
    "close_reader": [],
    "changebaudrate": [_c.c_int32],
    "getreaderinfo": [_c.c_char_p],
    "beep_command": [_c.c_int32, _c.c_int32],
    "opencard_h": [_c.c_char_p],
    "opencard_x_h": [_c.c_int32, _c.c_char_p],
    "open_more_card_h": [_c.c_char_p],
    "closecard": [],
    "loadkey_h": [_c.c_int32, _c.c_int32, _c.c_char_p],
    "readblock_h": [_c.c_int32, _c.c_int32, _c.c_char_p],
    "writeblock_h": [_c.c_int32, _c.c_int32, _c.c_char_p],
    "writekey_h": [_c.c_int32, _c.c_int32, _c.c_char_p],
    "selectadf": [],
    "selectadf_x": [_c.c_char_p],
    "readfile_h": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.c_int32, _c.c_char_p],
    "readfile_x_h": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.c_int32, _c.c_char_p],
    "writefile_h": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.c_int32, _c.c_char_p],
    "writefile_x_h": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.c_int32, _c.c_char_p],
    "progetbalance": [_c.c_char_p, _c.POINTER(_c.c_int32)],
    "decrement": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.c_char_p],
    "increment": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.c_char_p],
    "prodecrement_h": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_char_p],
    "decrement_purse": [_c.c_int32, _c.c_int32, _c.c_int32, _c.POINTER(_c.c_int32)],
    "decrement_purse_file": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "check_purse": [_c.c_int32, _c.c_int32, _c.c_int32, _c.POINTER(_c.c_int32)],
    "check_purse_file": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "restore_purse": [_c.c_int32, _c.c_int32, _c.c_int32],
    "restore_purse_file": [_c.c_char_p, _c.c_char_p, _c.c_int32],
    "pro_command_h": [_c.c_char_p, _c.c_char_p],
    "sam_command_h": [_c.c_char_p, _c.c_char_p],
    "sam_reset_h": [_c.c_char_p],
    "close_pro": [],
}
_POSIX_PROTOTYPES = {"icrw_map_port": [_c.c_int32, _c.c_char_p]}

_library = None


def load_library(path=None):
    """Loads the library once (from path when given) and returns it."""
    global _library
    if _library is not None:
        return _library
    loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL
    tried = []
    for candidate in _candidates(path):
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate)
            continue
        try:
            library = loader(candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
            continue
        prototypes = dict(_PROTOTYPES)
        if not _WINDOWS:
            prototypes.update(_POSIX_PROTOTYPES)
        for name, argtypes in prototypes.items():
            function = getattr(library, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int32
        _library = library
        return library
    raise OSError("icrw library not found; set ICRW_LIBRARY. Tried: " + ", ".join(tried))


def _text(value, what, digits=None):
    """An identifier or key given as hex text or bytes, as the C API's text."""
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).hex()
    value = str(value)
    if digits is not None and len(value) != digits:
        raise ValueError("%s must be %d hex digits, got %r" % (what, digits, value))
    try:
        bytes.fromhex(value)
    except ValueError:
        raise ValueError("%s must be hex digits, got %r" % (what, value)) from None
    return value.upper().encode("ascii")


def _bytes(value, what, size=None):
    value = bytes(value)
    if size is not None and len(value) != size:
        raise ValueError("%s must be %d bytes, got %d" % (what, size, len(value)))
    return value


def _key_mode(key_b):
    return 1 if key_b else 0


def get_time():
    """The current local time as the library's time text (14 digits)."""
    lib = load_library()
    out = ctypes.create_string_buffer(_TIME_TEXT_SIZE)
    lib.get_time(out)
    return out.value.decode("ascii")


class Reader:
    """The reader on one serial port.

    port: the COM number (1..256). device: on POSIX, a serial device to use
    for that number (/dev/ttyUSB0, a pseudo-terminal). baud: the line speed
    to try first (the library finds the one the reader answers at).
    trace: a file that receives every frame. The reader is opened at once;
    use it as a context manager, or call close().
    """

    def __init__(self, port=1, device=None, baud=None, trace=None, library=None):
        self._lib = load_library(library)
        self._open = False
        self._tracing = False
        if device is not None:
            if _WINDOWS:
                raise ValueError("device names are for POSIX; on Windows give the COM number")
            if self._lib.icrw_map_port(port, os.fsencode(device)) != 0:
                raise ValueError("cannot map port %d to %r" % (port, device))
        if trace is not None:
            self.trace(trace)
        if baud is not None:
            # With no port open this only sets the speed that open_reader
            # tries first; its link failure is expected.
            self._lib.changebaudrate(baud)
        try:
            self._call("open_reader", port, get_time().encode("ascii"))
        except IcrwError as error:
            # A reader that answered with a failure status stays open.
            if not error.link_failure:
                self._lib.close_reader()
            self.trace_off()
            raise
        self._open = True

    # ---- plumbing ---------------------------------------------------

    def _call(self, name, *args):
        result = getattr(self._lib, name)(*args)
        if result != 0:
            number, message = self.last_error()
            raise IcrwError(name, result, number, message)
        return result

    def last_error(self):
        """(error number, message) of the library's last outcome."""
        out = ctypes.create_string_buffer(_MESSAGE_SIZE)
        number = self._lib.getwyicerror(out)
        return number, out.value.decode("gbk", errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        else:
            self._close_quietly()
        return False

    def _close_quietly(self):
        if self._open:
            self._open = False
            self._lib.close_reader()
        self.trace_off()

    def close(self):
        """Closes the reader (the port is released whatever it answers)."""
        if not self._open:
            return
        self._open = False
        try:
            self._call("close_reader")
        finally:
            self.trace_off()

    # ---- trace and reader -------------------------------------------

    def trace(self, path):
        """Logs every frame sent and every byte read to the file at path."""
        self._call("enterdebug", os.fsencode(path), 1)
        self._tracing = True

    def trace_off(self):
        if self._tracing:
            self._tracing = False
            self._lib.enterdebug(b"", 0)

    def change_baud_rate(self, speed):
        """Changes the line speed of reader and port (9600, 19200, 38400, 115200)."""
        self._call("changebaudrate", speed)

    def reader_info(self):
        """Six bytes of reader information."""
        out = ctypes.create_string_buffer(_READER_INFO_SIZE)
        self._call("getreaderinfo", out)
        return out.raw[:_READER_INFO_SIZE - 1]

    def beep(self, count=1, duration=500):
        """Sounds the buzzer count (0..10) times; waits count * duration / 5 ms."""
        self._call("beep_command", count, duration)

    # ---- cards --------------------------------------------------------

    def _serial(self, name, *args):
        out = ctypes.create_string_buffer(_SERIAL_TEXT_SIZE)
        self._call(name, *args, out)
        return bytes.fromhex(out.value.decode("ascii"))

    def open_card(self):
        """Opens the card in the field; returns its serial number (5 bytes)."""
        return self._serial("opencard_h")

    def open_more_card(self):
        return self._serial("open_more_card_h")

    def open_card_x(self, selector):
        return self._serial("opencard_x_h", selector)

    def close_card(self):
        self._call("closecard")

    def load_key(self, sector, key, key_b=False):
        """Loads a 6-byte key into the reader's slot for sector (0..48)."""
        self._call("loadkey_h", _key_mode(key_b), sector, _text(_bytes(key, "key", _KEY_SIZE), "key"))

    def read_block(self, block, key_b=False):
        """Reads block 0..63: 16 bytes."""
        out = ctypes.create_string_buffer(_BLOCK_TEXT_SIZE)
        self._call("readblock_h", _key_mode(key_b), block, out)
        return bytes.fromhex(out.value.decode("ascii"))

    def write_block(self, block, data, key_b=False):
        """Writes 16 bytes to a block that is not a sector trailer."""
        self._call("writeblock_h", _key_mode(key_b), block,
                   _text(_bytes(data, "data", _BLOCK_SIZE), "data"))

    def write_trailer(self, sector, trailer, key_b=False):
        """Rewrites the trailer of sector 0..15: key A, access bits, key B."""
        self._call("writekey_h", _key_mode(key_b), sector,
                   _text(_bytes(trailer, "trailer", _BLOCK_SIZE), "trailer"))

    # ---- application directory and files -------------------------------

    def select_directory(self):
        self._call("selectadf")

    def select_application(self, app_id):
        self._call("selectadf_x", _text(app_id, "app_id", 4))

    def read_file(self, app_id, file_id, offset, count):
        """count bytes at offset of a file; file_id of 2 or 4 hex digits."""
        file_text = _text(file_id, "file_id")
        name = "readfile_h" if len(file_text) == 2 else "readfile_x_h"
        out = ctypes.create_string_buffer(_FILE_TEXT_SIZE)
        self._call(name, _text(app_id, "app_id", 4), file_text, offset, count, out)
        return bytes.fromhex(out.value.decode("ascii"))

    def write_file(self, app_id, file_id, offset, data):
        file_text = _text(file_id, "file_id")
        name = "writefile_h" if len(file_text) == 2 else "writefile_x_h"
        data_text = _text(bytes(data), "data")
        self._call(name, _text(app_id, "app_id", 4), file_text, offset, len(data_text), data_text)

    # ---- purses and values --------------------------------------------

    def _value(self, name, *args):
        value = ctypes.c_int32(0)
        self._call(name, *args, ctypes.byref(value))
        return value.value

    def check_purse(self, sector, option=0, key_b=False):
        """The value of the purse in sector."""
        return self._value("check_purse", _key_mode(key_b), sector, option)

    def check_purse_file(self, app_id, file_id, option=0):
        return self._value("check_purse_file", _text(app_id, "app_id", 4),
                           _text(file_id, "file_id", 2), option)

    def debit_purse(self, sector, amount, key_b=False):
        """Debits amount; returns the value the reader answers with."""
        return self._value("decrement_purse", _key_mode(key_b), sector, amount)

    def debit_purse_file(self, app_id, file_id, amount):
        return self._value("decrement_purse_file", _text(app_id, "app_id", 4),
                           _text(file_id, "file_id", 2), amount)

    def restore_purse(self, sector, option=0, key_b=False):
        self._call("restore_purse", _key_mode(key_b), sector, option)

    def restore_purse_file(self, app_id, file_id, option=0):
        self._call("restore_purse_file", _text(app_id, "app_id", 4), _text(file_id, "file_id", 2),
                   option)

    def _value_change(self, name, app_id, file_id, amount):
        out = ctypes.create_string_buffer(_VALUE_TEXT_SIZE)
        self._call(name, _text(app_id, "app_id", 4), _text(file_id, "file_id", 2), amount, out)
        return bytes.fromhex(out.value.decode("ascii"))

    def decrement(self, app_id, file_id, amount):
        """Debits a value file; returns the reader's 4 result bytes."""
        return self._value_change("decrement", app_id, file_id, amount)

    def increment(self, app_id, file_id, amount):
        return self._value_change("increment", app_id, file_id, amount)

    def pro_balance(self, app_id):
        """The CPU card's balance for an application."""
        return self._value("progetbalance", _text(app_id, "app_id", 4))

    def pro_decrement(self, app_id, amount, card_data):
        """CPU card debit with 7 bytes of card data; returns 4 result bytes."""
        out = ctypes.create_string_buffer(_VALUE_TEXT_SIZE)
        self._call("prodecrement_h", _text(app_id, "app_id", 4), amount,
                   _text(_bytes(card_data, "card_data", _CARD_DATA_SIZE), "card_data"), out)
        return bytes.fromhex(out.value.decode("ascii"))

    # ---- CPU card and SAM ----------------------------------------------

    def _apdu(self, name, apdu):
        out = ctypes.create_string_buffer(_ANSWER_TEXT_SIZE)
        self._call(name, _text(bytes(apdu), "apdu"), out)
        return bytes.fromhex(out.value.decode("ascii"))

    def pro_command(self, apdu):
        """Sends an APDU (bytes, zero bytes allowed) to the CPU card."""
        return self._apdu("pro_command_h", apdu)

    def sam_command(self, apdu):
        return self._apdu("sam_command_h", apdu)

    def sam_reset(self):
        """Resets the SAM; returns its answer to reset."""
        out = ctypes.create_string_buffer(_ANSWER_TEXT_SIZE)
        self._call("sam_reset_h", out)
        return bytes.fromhex(out.value.decode("ascii"))

    def close_pro(self):
        self._call("close_pro")
