"""icrw: Python binding for the icrw card reader/writer library.

A thin ctypes layer over the library's C API (``icrw/icrw.h`` and the
diagnosis extensions of ``icrw/icrw_ext.h``): one method per operation,
bytes out, bytes or hex text in, and an :class:`IcrwError` for every failure
carrying the library's message and error number, the reader's status byte
and the operating system's error of a port failure.

Finding the library, first match wins:

1. the ``library=`` argument of :func:`load_library` or :class:`Reader`,
   then the environment variable ``ICRW_LIBRARY`` (either one, when given,
   must load: there is no silent fallback past a path the caller named);
2. ``libicrw.so`` (``icrw.dll`` on Windows) beside this module, then the
   wheel's own copy, ``icrw.libs/libicrw.so.0`` beside the module;
3. the library of the prefix this module was installed into by
   ``cmake --install`` (the file ``icrw-library-dir.txt`` beside the module
   names its folder);
4. the repository's build tree, when the module runs from ``python/`` of a
   checkout (``build/native``, or ``build/win32`` on Windows);
5. the system's loader search (``libicrw.so.0`` by its soname, as Debian's
   python3-icrw finds libicrw0's library; ``ctypes.util.find_library``).

On Windows the library is ``icrw.dll`` with the stdcall convention
(``ctypes.WinDLL``); elsewhere ``libicrw.so`` (``ctypes.CDLL``).

Each :class:`Reader` has a session of the library of its own (one reader
connection each), so several may be open at once, used from one thread or
several, and calls on different Readers run at the same time. Each Reader
maps its own ``device=`` in its own session, so a mapping never reaches
another Reader, even one opening at the same moment. A failure's details
are read on the calling thread right after its call. (A library without
sessions holds one connection: one Reader at a time, and a second one is
refused rather than let two objects share a port.)

    import icrw
    with icrw.Reader(device="/dev/ttyUSB0") as reader:
        print(reader.open_card().hex())
        reader.load_key(1, "FFFFFFFFFFFF")            # or bytes.fromhex(...)
        print(reader.read_block(4).hex())

Value operations over a failing link: when a debit or credit raises an
:class:`IcrwError` whose ``outcome_unknown`` is true (a link failure, or
answers garbled until the library gave up, which returns 1 like a refusal),
the card may or may not have taken the change: the request may have reached
the card and only the answer been lost. Never repeat the operation blindly:
read the value back (:meth:`Reader.check_purse`, :meth:`Reader.pro_balance`;
after a link failure from a new Reader, with the card opened again), compare
it with the value before, and only then decide whether to repeat.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import locale
import os
import sys
import threading
import warnings
from typing import Any, Iterator, Literal, NamedTuple, Optional, Union

__all__ = [
    "CloseWarning",
    "HexLike",
    "IcrwError",
    "OsFailure",
    "Reader",
    "diagnosis_available",
    "get_time",
    "library_path",
    "load_library",
]
__version__ = "0.1.0"

#: Keys, identifiers, block data and APDUs: bytes, or the same bytes as hex
#: text ("FFFFFFFFFFFF", "ff ff ff ff ff ff").
HexLike = Union[bytes, bytearray, memoryview, str]

_WINDOWS = sys.platform == "win32"
_LIBRARY_NAMES = ["icrw.dll"] if _WINDOWS else ["libicrw.so", "libicrw.so.0"]
_HERE = os.path.dirname(os.path.abspath(__file__))
# The wheel's copy of the library, in a folder beside the module.
_WHEEL_LIBRARY = os.path.join(_HERE, "icrw.libs", "libicrw.so.0")
# Written beside the module by cmake --install: the library's folder,
# relative to the module's folder.
_INSTALLED_DIR_FILE = "icrw-library-dir.txt"
_REPOSITORY = os.path.dirname(_HERE)
_BUILD_DIR = os.path.join(_REPOSITORY, "build", "win32" if _WINDOWS else "native")

# Buffer sizes the C API asks its callers for.
_MESSAGE_SIZE = 64          # getwyicerror writes at most 21 bytes
_OS_TEXT_SIZE = 256
_DEVICE_TEXT_SIZE = 512
_TIME_TEXT_SIZE = 16
_SERIAL_TEXT_SIZE = 11
_READER_INFO_SIZE = 7
_BLOCK_TEXT_SIZE = 33
_ANSWER_TEXT_SIZE = 505     # pass-through answers, hex
_FILE_TEXT_SIZE = 481       # 240 bytes of a file read, hex
_VALUE_TEXT_SIZE = 9

# Sizes of the arguments, in bytes.
_KEY_SIZE = 6
_BLOCK_SIZE = 16
_CARD_DATA_SIZE = 7
_APP_ID_SIZE = 2
_FILE_ID_SIZES = (1, 2)     # 2 or 4 hex digits; the 4-digit form uses the _x functions

# Error numbers of a refused argument (parameter 1 to 5), and of
# open_reader finding a connection already open.
_PARAM_ERRORS = range(10003, 10008)
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF \t\n")
# The card's layout and the amounts the tool accepts.
_SECTORS = 16
_BLOCKS = 64
_KEY_SLOTS = 49             # load_key's sectors 0..48
_MAX_AMOUNT = 2**31 - 1
_ALREADY_OPEN = 22

# Hints for the operating system's errors a user can act on.
_OS_HINTS = {
    errno.EACCES: "add yourself to the dialout group, or check the device's permissions",
    errno.EPERM: "add yourself to the dialout group, or check the device's permissions",
    errno.EBUSY: "another program holds the port",
    errno.EAGAIN: "another program holds the port",
    errno.ENOENT: "no such device: is the reader plugged in, is the name right?",
}
if _WINDOWS:
    # ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (a COM port in use), ERROR_SHARING_VIOLATION
    _OS_HINTS = {2: "no such COM port", 5: "another program holds the port",
                 32: "another program holds the port"}


class OsFailure(NamedTuple):
    """The operating system's error of a port failure."""

    code: int
    """errno on POSIX (ENOENT, EACCES, EBUSY...), GetLastError() on Windows."""
    text: str
    """The system's description of the code."""
    device: str
    """The device that failed ("/dev/ttyUSB0", "\\\\.\\COM3")."""

    @property
    def hint(self) -> Optional[str]:
        """What a user can do about it, for the errors that have a known remedy."""
        return _OS_HINTS.get(self.code)

    def describe(self) -> str:
        """One line: "cannot open DEVICE: TEXT (HINT)"."""
        line = "cannot open %s: %s" % (self.device, self.text)
        if self.hint:
            line += " (%s)" % self.hint
        return line


class IcrwError(Exception):
    """A library call failed.

    Attributes:
        function: the C function that failed.
        result: its result, 1 for a card, reader or argument failure, -1 for
            a failure of the serial link.
        error_number, message: what getwyicerror gave for the failure, the
            message decoded from GBK.
        reader_status: the status byte (0..255) of the reader's answer, or
            None when no answer was received (a refused argument, a link
            failure) or the library lacks the diagnosis extensions.
        os_error: the operating system's error of a port failure, or None.
    """

    function: str
    result: int
    error_number: int
    message: str
    reader_status: Optional[int]
    os_error: Optional[OsFailure]

    def __init__(self, function: str, result: int, error_number: int, message: str,
                 reader_status: Optional[int] = None,
                 os_error: Optional[OsFailure] = None) -> None:
        self.function = function
        self.result = result
        self.error_number = error_number
        self.message = message
        self.reader_status = reader_status
        self.os_error = os_error
        details = ["error %d" % error_number]
        if reader_status is not None:
            details.append("the reader answered status %02X" % reader_status)
        if os_error is not None:
            details.append(os_error.describe())
        super().__init__("%s: %s (%s)" % (function, message, "; ".join(details)))

    @property
    def link_failure(self) -> bool:
        """True when the serial link failed (the call returned -1)."""
        return self.result < 0

    @property
    def refused_argument(self) -> bool:
        """True when the library refused an argument before sending anything."""
        return self.error_number in _PARAM_ERRORS

    @property
    def outcome_unknown(self) -> bool:
        """True when the request may have been carried out all the same.

        That is every failure without a validated answer of the reader: a
        link failure, and also answers garbled until the library gave up
        (those return 1, like a refusal). A refused argument sent nothing,
        and a reader that answered with a failure status did not carry the
        request out. Without the diagnosis extensions the reader's answer
        cannot be told apart, so every failure but a refused argument counts.
        After a value operation whose outcome is unknown, read the value back.
        """
        if self.refused_argument:
            return False
        return self.reader_status is None


class CloseWarning(UserWarning):
    """Closing the reader failed after the body of a ``with`` block succeeded.

    The body's operations were carried out and its result stands; only the
    close of the connection failed (the port is released all the same).
    ``error`` is the close's :class:`IcrwError`.
    """

    def __init__(self, error: IcrwError) -> None:
        super().__init__("the operations went through; closing the reader failed: %s" % error)
        self.error = error


def _candidates(path: Optional[str]) -> Iterator[tuple[str, bool]]:
    """(candidate, must_load) pairs in search order."""
    if path:
        yield path, True
        return
    env = os.environ.get("ICRW_LIBRARY")
    if env:
        yield env, True
        return
    for name in _LIBRARY_NAMES:
        yield os.path.join(_HERE, name), False
    if not _WINDOWS:
        yield _WHEEL_LIBRARY, False
    installed = _installed_library_dir()
    if installed:
        for name in _LIBRARY_NAMES:
            yield os.path.join(installed, name), False
    # Only from a checkout: python/ beside the top CMakeLists.txt.
    if os.path.exists(os.path.join(_REPOSITORY, "include", "icrw", "icrw.h")):
        for name in _LIBRARY_NAMES:
            yield os.path.join(_BUILD_DIR, name), False
    for name in _LIBRARY_NAMES[-1:]:
        yield name, False
    found = ctypes.util.find_library("icrw")
    if found:
        yield found, False


def _installed_library_dir() -> Optional[str]:
    try:
        with open(os.path.join(_HERE, _INSTALLED_DIR_FILE), encoding="utf-8") as file:
            relative = file.read().strip()
    except OSError:
        return None
    return os.path.normpath(os.path.join(_HERE, relative)) if relative else None


# Argument types of the functions used here; every function returns a
# 32-bit signed integer.
_c = ctypes
_PROTOTYPES: dict[str, list[Any]] = {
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
# Extensions an older library may lack: icrw_map_port (POSIX libraries
# have had it longer than the DLL), the diagnosis queries.
_OPTIONAL_PROTOTYPES: dict[str, list[Any]] = {
    "icrw_map_port": [_c.c_int32, _c.c_char_p],
    "icrw_last_reader_status": [],
    "icrw_last_os_error": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_session_new": [],
    "icrw_session_use": [_c.c_int32],
    "icrw_session_free": [_c.c_int32],
}
_DIAGNOSIS = ("icrw_last_reader_status", "icrw_last_os_error")

_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None
# One lock for the library's one context: a call and the reading of its
# outcome happen together.
_lock = threading.RLock()
# With a library that has no sessions: the Reader that holds its one
# connection, if any.
_owner: Optional["Reader"] = None


def _declare(library: ctypes.CDLL) -> None:
    for name, argtypes in _PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
    for name, argtypes in _OPTIONAL_PROTOTYPES.items():
        function = getattr(library, name, None)
        if function is not None:
            function.argtypes = argtypes
            function.restype = ctypes.c_int32


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library once and returns it.

    path: the library to load; without it, ICRW_LIBRARY and then the search
    described in the module's documentation. Once loaded, the library stays
    for the process: a later call with another path raises ValueError.
    Raises OSError when no candidate loads.
    """
    global _library, _library_path
    with _lock:
        if _library is not None:
            if path and os.path.abspath(path) != _library_path:
                raise ValueError("the icrw library is already loaded from %s" % _library_path)
            return _library
        loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
        tried = []
        for candidate, must_load in _candidates(path):
            if os.sep in candidate and not os.path.exists(candidate):
                if must_load:
                    raise OSError("icrw library %s does not exist" % candidate)
                tried.append(candidate)
                continue
            try:
                library: ctypes.CDLL = loader(candidate)
                _declare(library)
            except (OSError, AttributeError) as error:
                if must_load:
                    raise OSError("cannot load the icrw library %s: %s" % (candidate, error)) from None
                tried.append("%s (%s)" % (candidate, error))
                continue
            _library = library
            _library_path = os.path.abspath(candidate) if os.sep in candidate else candidate
            return library
        raise OSError("icrw library not found; set ICRW_LIBRARY to its path. Tried: " + ", ".join(tried))


def library_path() -> str:
    """The path (or name, for the loader's search) of the library in use; loads it."""
    load_library()
    assert _library_path is not None
    return _library_path


def diagnosis_available(library: Optional[ctypes.CDLL] = None) -> bool:
    """True when the library reports the reader status byte and the OS error.

    An older library lacks these extensions: IcrwError.reader_status and
    IcrwError.os_error are then always None.
    """
    lib = library or load_library()
    return all(hasattr(lib, name) for name in _DIAGNOSIS)


def _encoding() -> str:
    return "mbcs" if _WINDOWS else (locale.getpreferredencoding(False) or "utf-8")


def _failure(lib: ctypes.CDLL, function: str, result: int) -> IcrwError:
    """The IcrwError of the last call; the caller holds the lock."""
    reader_status: Optional[int] = None
    os_error: Optional[OsFailure] = None
    if diagnosis_available(lib):
        status = lib.icrw_last_reader_status()
        reader_status = status if 0 <= status <= 255 else None
        text = ctypes.create_string_buffer(_OS_TEXT_SIZE)
        device = ctypes.create_string_buffer(_DEVICE_TEXT_SIZE)
        code = lib.icrw_last_os_error(text, _OS_TEXT_SIZE, device, _DEVICE_TEXT_SIZE)
        if code != 0:
            os_error = OsFailure(code, text.value.decode(_encoding(), errors="replace"),
                                 os.fsdecode(device.value))
    message = ctypes.create_string_buffer(_MESSAGE_SIZE)
    number = lib.getwyicerror(message)
    return IcrwError(function, result, number, message.value.decode("gbk", errors="replace"),
                     reader_status, os_error)


def _hex(value: HexLike, what: str, size: Optional[int] = None,
         sizes: Optional[tuple[int, ...]] = None) -> bytes:
    """A key, identifier or data given as bytes or hex text, as the C API's hex text.

    size (or sizes): the byte counts allowed. Raises TypeError for another
    type and ValueError for text that is not hex or a wrong length.
    """
    if isinstance(value, str):
        try:
            data = bytes.fromhex(value)
        except ValueError:
            # By position only: the text may be a key.
            bad = next((i for i, c in enumerate(value) if c not in _HEX_DIGITS), len(value))
            raise ValueError("%s must be bytes or hex digits in pairs (character %d is not)"
                             % (what, bad + 1)) from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError("%s must be bytes or hex text, not %s" % (what, type(value).__name__))
    allowed = (size,) if size is not None else sizes
    if allowed is not None and len(data) not in allowed:
        counts = " or ".join("%d bytes (%d hex digits)" % (n, 2 * n) for n in allowed)
        raise ValueError("%s must be %s, got %d bytes" % (what, counts, len(data)))
    return data.hex().upper().encode("ascii")


def _key_mode(key_b: bool) -> int:
    return 1 if key_b else 0


def _in_range(value: int, what: str, first: int, last: int) -> int:
    """value, or ValueError before anything is sent, as the command-line tool refuses it."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not first <= value <= last:
        raise ValueError("%s must be a number from %d to %d, got %d" % (what, first, last, value))
    return value


def _block(block: int) -> int:
    return _in_range(block, "block", 0, _BLOCKS - 1)


def _sector(sector: int) -> int:
    return _in_range(sector, "sector", 0, _SECTORS - 1)


def _amount(amount: int) -> int:
    return _in_range(amount, "amount", 0, _MAX_AMOUNT)


def _le_int(data: bytes) -> int:
    """A four-byte value of an answer, least significant byte first, as a signed int."""
    return int.from_bytes(data, "little", signed=True)


def get_time() -> str:
    """The current local time as the library's time text (14 digits)."""
    lib = load_library()
    out = ctypes.create_string_buffer(_TIME_TEXT_SIZE)
    with _lock:
        lib.get_time(out)
    return out.value.decode("ascii")


class Reader:
    """The reader on one serial port.

    port: the COM number (1..256). device: a serial device to open for that
    number instead of the platform's default (/dev/ttyS<port-1>; on Windows
    \\\\.\\COM<port>), such as /dev/ttyUSB0 or a pseudo-terminal, or a serial
    device server's "rfc2217://HOST:PORT" or "tcp://HOST:PORT"
    (docs/network.md); the mapping is this Reader's alone. baud: the line speed to try first (the library
    finds the one the reader answers at). trace: a file that receives every
    frame while this Reader is open. library: the path of the library (see
    load_library).

    The reader is opened at once; use the Reader as a context manager, or
    call close(). Each Reader has a session of the library of its own, so
    several may be open at once, used from one thread or several; calls on
    different Readers run at the same time. (With a library that has no
    sessions, only one Reader may be open in a process at a time, and
    opening a second raises RuntimeError.)
    """

    port: int
    device: Optional[str]
    close_error: Optional[IcrwError]
    """The failure of the close done by the ``with`` statement, if any."""

    def __init__(self, port: int = 1, device: Optional[Union[str, os.PathLike[str]]] = None,
                 baud: Optional[int] = None, trace: Optional[Union[str, os.PathLike[str]]] = None,
                 library: Optional[str] = None) -> None:
        global _owner
        self._lib = load_library(library)
        self._open = False
        self._tracing = False
        self.port = port
        self.device = os.fspath(device) if device is not None else None
        self.close_error = None
        self._session = 0
        sessions = hasattr(self._lib, "icrw_session_new")
        # With sessions, this Reader's own calls take turns; without, the
        # library's one connection is every Reader's.
        self._lock = threading.RLock() if sessions else _lock
        with self._lock:
            if not sessions and _owner is not None:
                raise RuntimeError(
                    "another Reader is open in this process (port %d%s): this library holds "
                    "one connection, close that Reader first"
                    % (_owner.port, ", " + _owner.device if _owner.device else ""))
            if self.device is not None and not hasattr(self._lib, "icrw_map_port"):
                raise ValueError("this icrw library cannot map a port to a device; "
                                 "give the COM number (port=) instead")
            if sessions:
                self._session = self._lib.icrw_session_new()
                if self._session <= 0:
                    raise RuntimeError("the library has no session left for another Reader: "
                                       "close a Reader first")
            try:
                if trace is not None:
                    self._enter_debug(trace)
                try:
                    self._open_reader(baud)
                except BaseException:
                    self.trace_off()
                    raise
            except BaseException:
                self._free_session()
                raise
            self._open = True
            if not sessions:
                _owner = self

    @contextlib.contextmanager
    def _on_session(self) -> Iterator[None]:
        """The calling thread on this Reader's session for the body (its
        call and the reading of its outcome), then back on the default
        session. Not nested: each body makes its own library calls."""
        if not self._session:
            yield
            return
        self._lib.icrw_session_use(self._session)
        try:
            yield
        finally:
            self._lib.icrw_session_use(0)

    def _free_session(self) -> None:
        if self._session:
            self._lib.icrw_session_free(self._session)
            self._session = 0

    def _map_port(self, device: str) -> None:
        if self._lib.icrw_map_port(self.port, os.fsencode(device)) != 0:
            raise ValueError("cannot map port %r to %r (the port must be 1..256, and a URL "
                             "rfc2217://HOST:PORT or tcp://HOST:PORT)" % (self.port, device))

    def _open_reader(self, baud: Optional[int]) -> None:
        with self._on_session():
            self._open_on_session(baud)

    def _open_on_session(self, baud: Optional[int]) -> None:
        # On a session the mapping is the session's own: no other Reader
        # sees it, even one opening at the same moment on another thread.
        mapped = self.device is not None
        if mapped:
            self._map_port(self.device)  # type: ignore[arg-type]
        elif hasattr(self._lib, "icrw_map_port") and 1 <= self.port <= 256:
            # Whatever an earlier mapping left, this Reader opens the default.
            self._map_port("")
        try:
            if baud is not None:
                # With no port open this only sets the speed that
                # open_reader tries first; its link failure is expected.
                self._lib.changebaudrate(baud)
            result = self._lib.open_reader(self.port, get_time().encode("ascii"))
            if result != 0:
                error = _failure(self._lib, "open_reader", result)
                # A reader that answered with a failure status leaves the
                # port open: release it. A refused argument opened nothing,
                # and a connection found already open belongs to someone
                # else: both are left alone.
                already_open = error.error_number == _ALREADY_OPEN and error.reader_status is None
                if not (error.link_failure or error.refused_argument or already_open):
                    self._lib.close_reader()
                raise error
        finally:
            if mapped:
                # The device is opened; the process's table goes back to
                # the default so the next Reader starts from it.
                self._map_port("")

    # ---- plumbing ---------------------------------------------------

    def _call(self, name: str, *args: Any) -> int:
        with self._lock:
            if not self._open:
                raise RuntimeError("this Reader is closed")
            with self._on_session():
                result: int = getattr(self._lib, name)(*args)
                if result != 0:
                    raise _failure(self._lib, name, result)
        return result

    def last_error(self) -> tuple[int, str]:
        """(error number, message) of the library's last outcome on the
        calling thread."""
        out = ctypes.create_string_buffer(_MESSAGE_SIZE)
        with self._lock, self._on_session():
            number = self._lib.getwyicerror(out)
        return number, out.value.decode("gbk", errors="replace")

    @property
    def is_open(self) -> bool:
        """True until close()."""
        return self._open

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: Any) -> Literal[False]:
        """Closes the reader; never hides what the body did.

        When the body succeeded and the close fails, the body's result
        stands: the failure becomes a CloseWarning and close_error, not an
        exception. When the body raised, its exception goes on and a close
        failure is only recorded (close_error, and a note on the exception).
        """
        try:
            self.close()
        except IcrwError as error:
            self.close_error = error
            if exc is None:
                warnings.warn(CloseWarning(error), stacklevel=2)
            elif hasattr(exc, "add_note"):
                exc.add_note("closing the reader failed too: %s" % error)
        return False

    def close(self) -> None:
        """Closes the reader; raises IcrwError when the reader's close fails.

        The port is released whatever the reader answers, and the Reader is
        closed after this call in every case. Closing a closed Reader does
        nothing.
        """
        global _owner
        with self._lock:
            if not self._open:
                return
            try:
                self._call("close_reader")
            finally:
                self._open = False
                if _owner is self:
                    _owner = None
                self.trace_off()
                self._free_session()

    # ---- trace and reader -------------------------------------------

    def _enter_debug(self, path: Union[str, os.PathLike[str]]) -> None:
        with self._lock, self._on_session():
            result = self._lib.enterdebug(os.fsencode(path), 1)
            if result != 0:
                raise _failure(self._lib, "enterdebug", result)
            self._tracing = True

    def trace(self, path: Union[str, os.PathLike[str]]) -> None:
        """Logs every frame sent and every byte read to the file at path (keys masked)."""
        if not self._open:
            raise RuntimeError("this Reader is closed")
        self._enter_debug(path)

    def trace_off(self) -> None:
        """Stops the trace that this Reader started, if any."""
        with self._lock, self._on_session():
            if self._tracing:
                self._tracing = False
                self._lib.enterdebug(b"", 0)

    def change_baud_rate(self, speed: int) -> None:
        """Changes the line speed of reader and port (9600, 19200, 38400, 115200)."""
        self._call("changebaudrate", speed)

    def reader_info(self) -> bytes:
        """Six bytes of reader information."""
        out = ctypes.create_string_buffer(_READER_INFO_SIZE)
        self._call("getreaderinfo", out)
        return out.raw[:_READER_INFO_SIZE - 1]

    def beep(self, count: int = 1, duration: int = 500) -> None:
        """Sounds the buzzer count (0..10) times; waits count * duration / 5 ms."""
        self._call("beep_command", count, duration)

    # ---- cards --------------------------------------------------------

    def _hex_out(self, name: str, size: int, *args: Any) -> bytes:
        out = ctypes.create_string_buffer(size)
        self._call(name, *args, out)
        return bytes.fromhex(out.value.decode("ascii"))

    def open_card(self) -> bytes:
        """Opens the card in the field; returns its serial number (5 bytes)."""
        return self._hex_out("opencard_h", _SERIAL_TEXT_SIZE)

    def open_more_card(self) -> bytes:
        """Opens a card among several in the field; returns its serial number."""
        return self._hex_out("open_more_card_h", _SERIAL_TEXT_SIZE)

    def open_card_x(self, selector: int) -> bytes:
        """Opens the card with a selector byte (0..255); returns its serial number."""
        return self._hex_out("opencard_x_h", _SERIAL_TEXT_SIZE, selector)

    def close_card(self) -> None:
        """Halts the card."""
        self._call("closecard")

    def load_key(self, sector: int, key: HexLike, key_b: bool = False) -> None:
        """Loads a 6-byte key (bytes or 12 hex digits) into the slot for sector (0..48)."""
        _in_range(sector, "sector", 0, _KEY_SLOTS - 1)
        self._call("loadkey_h", _key_mode(key_b), sector, _hex(key, "key", _KEY_SIZE))

    def read_block(self, block: int, key_b: bool = False) -> bytes:
        """Reads block 0..63: 16 bytes."""
        return self._hex_out("readblock_h", _BLOCK_TEXT_SIZE, _key_mode(key_b), _block(block))

    def write_block(self, block: int, data: HexLike, key_b: bool = False) -> None:
        """Writes 16 bytes (or 32 hex digits) to a block that is not a sector trailer."""
        self._call("writeblock_h", _key_mode(key_b), _block(block), _hex(data, "data", _BLOCK_SIZE))

    def write_trailer(self, sector: int, trailer: HexLike, key_b: bool = False) -> None:
        """Rewrites the trailer of sector 0..15: key A, access bits, key B (16 bytes)."""
        self._call("writekey_h", _key_mode(key_b), _sector(sector), _hex(trailer, "trailer", _BLOCK_SIZE))

    # ---- application directory and files -------------------------------

    def select_directory(self) -> None:
        """Selects the application directory."""
        self._call("selectadf")

    def select_application(self, app_id: HexLike) -> None:
        """Selects an application: app_id of 2 bytes or 4 hex digits."""
        self._call("selectadf_x", _hex(app_id, "app_id", _APP_ID_SIZE))

    def read_file(self, app_id: HexLike, file_id: HexLike, offset: int, count: int) -> bytes:
        """count bytes at offset of a file; file_id of 1 or 2 bytes (2 or 4 hex digits)."""
        file_text = _hex(file_id, "file_id", sizes=_FILE_ID_SIZES)
        name = "readfile_h" if len(file_text) == 2 else "readfile_x_h"
        return self._hex_out(name, _FILE_TEXT_SIZE, _hex(app_id, "app_id", _APP_ID_SIZE),
                             file_text, offset, count)

    def write_file(self, app_id: HexLike, file_id: HexLike, offset: int, data: HexLike) -> None:
        """Writes data (bytes or hex text) at offset of a file."""
        file_text = _hex(file_id, "file_id", sizes=_FILE_ID_SIZES)
        name = "writefile_h" if len(file_text) == 2 else "writefile_x_h"
        data_text = _hex(data, "data")
        self._call(name, _hex(app_id, "app_id", _APP_ID_SIZE), file_text, offset, len(data_text),
                   data_text)

    # ---- purses and values --------------------------------------------
    #
    # A debit or credit that raises IcrwError with outcome_unknown may have
    # been carried out: read the value back before deciding to repeat it
    # (see the module's documentation).

    def _value(self, name: str, *args: Any) -> int:
        value = ctypes.c_int32(0)
        self._call(name, *args, ctypes.byref(value))
        return value.value

    def _file_ids(self, app_id: HexLike, file_id: HexLike) -> tuple[bytes, bytes]:
        return _hex(app_id, "app_id", _APP_ID_SIZE), _hex(file_id, "file_id", 1)

    def check_purse(self, sector: int, option: int = 0, key_b: bool = False) -> int:
        """The value of the purse in sector."""
        return self._value("check_purse", _key_mode(key_b), _sector(sector), option)

    def check_purse_file(self, app_id: HexLike, file_id: HexLike, option: int = 0) -> int:
        """The value of a purse file."""
        return self._value("check_purse_file", *self._file_ids(app_id, file_id), option)

    def debit_purse(self, sector: int, amount: int, key_b: bool = False) -> int:
        """Debits amount from the purse in sector; returns the value the reader answers with.

        After a failure whose outcome_unknown is true, read the value back
        with check_purse before repeating: the debit may have been made.
        """
        return self._value("decrement_purse", _key_mode(key_b), _sector(sector), _amount(amount))

    def debit_purse_file(self, app_id: HexLike, file_id: HexLike, amount: int) -> int:
        """Debits a purse file; returns the value the reader answers with (see debit_purse)."""
        return self._value("decrement_purse_file", *self._file_ids(app_id, file_id), _amount(amount))

    def restore_purse(self, sector: int, option: int = 0, key_b: bool = False) -> None:
        """Restores the purse in sector from its backup."""
        self._call("restore_purse", _key_mode(key_b), _sector(sector), option)

    def restore_purse_file(self, app_id: HexLike, file_id: HexLike, option: int = 0) -> None:
        """Restores a purse file from its backup."""
        self._call("restore_purse_file", *self._file_ids(app_id, file_id), option)

    def _value_change(self, name: str, app_id: HexLike, file_id: HexLike, amount: int) -> int:
        ids = self._file_ids(app_id, file_id)
        return _le_int(self._hex_out(name, _VALUE_TEXT_SIZE, *ids, _amount(amount)))

    def decrement(self, app_id: HexLike, file_id: HexLike, amount: int) -> int:
        """Debits a value file; returns the value the reader answers with (see debit_purse)."""
        return self._value_change("decrement", app_id, file_id, amount)

    def increment(self, app_id: HexLike, file_id: HexLike, amount: int) -> int:
        """Credits a value file; returns the value the reader answers with (see debit_purse)."""
        return self._value_change("increment", app_id, file_id, amount)

    def pro_balance(self, app_id: HexLike) -> int:
        """The CPU card's balance for an application."""
        return self._value("progetbalance", _hex(app_id, "app_id", _APP_ID_SIZE))

    def pro_decrement(self, app_id: HexLike, amount: int, card_data: HexLike) -> bytes:
        """CPU card debit with 7 bytes of card data; returns 4 result bytes (see debit_purse)."""
        return self._hex_out("prodecrement_h", _VALUE_TEXT_SIZE, _hex(app_id, "app_id", _APP_ID_SIZE),
                             _amount(amount), _hex(card_data, "card_data", _CARD_DATA_SIZE))

    # ---- CPU card and SAM ----------------------------------------------

    def pro_command(self, apdu: HexLike) -> bytes:
        """Sends an APDU (bytes or hex text; zero bytes allowed) to the CPU card."""
        return self._hex_out("pro_command_h", _ANSWER_TEXT_SIZE, _hex(apdu, "apdu"))

    def sam_command(self, apdu: HexLike) -> bytes:
        """Sends an APDU (bytes or hex text) to the SAM; returns its response."""
        return self._hex_out("sam_command_h", _ANSWER_TEXT_SIZE, _hex(apdu, "apdu"))

    def sam_reset(self) -> bytes:
        """Resets the SAM; returns its answer to reset."""
        return self._hex_out("sam_reset_h", _ANSWER_TEXT_SIZE)

    def close_pro(self) -> None:
        """Closes the CPU card."""
        self._call("close_pro")
