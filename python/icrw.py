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
import re
import sys
import threading
import warnings
from typing import Any, Iterator, Literal, NamedTuple, Optional, Sequence, Union

__all__ = [
    "CloseWarning",
    "Directory",
    "HexLike",
    "IcrwError",
    "LayoutError",
    "MAD_KEY_A",
    "NDEF_AID",
    "NDEF_KEY_A",
    "NdefRecord",
    "OsFailure",
    "Reader",
    "diagnosis_available",
    "explain",
    "get_time",
    "library_path",
    "load_library",
    "access_decode",
    "access_encode",
    "layout_reason",
    "layout_trailer",
    "mad_decode",
    "mad_encode",
    "ndef_message",
    "ndef_records",
    "ndef_sectors",
    "ndef_tlv_decode",
    "ndef_tlv_encode",
    "record_text",
    "record_uri",
    "text_record",
    "uri_record",
    "value_decode",
    "value_encode",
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

# BEGIN generated by scripts/gen-explanations.py from tools/common/explanations.tsv
# The trailer conditions (C1 C2 C3 of block 3, as a number) under which
# key B is readable: the card then takes key B as no key at all.
_KEY_B_READABLE = frozenset({0, 1, 2})
# (error number, message) -> the English the module puts beside the message.
_EXPLANATIONS: dict[tuple[int, str], str] = {
    (0, "读写器打开成功。"): "the reader is open",
    (0, "读写器关闭成功。"): "the reader is closed",
    (0, "选择应用目录成功。"): "the application directory is selected",
    (0, "打开卡片成功。"): "the card is open",
    (0, "关闭卡片成功。"): "the card is closed",
    (0, "写文件成功。"): "the file is written",
    (0, "写卡片密码成功。"): "the trailer (keys and access bits) is written",
    (0, "读文件成功。"): "the file is read",
    (0, "下载密码成功。"): "the key is loaded into the reader",
    (0, "读数据块成功。"): "the block is read",
    (0, "写数据块成功。"): "the block is written",
    (0, "取卡片余额成功。"): "the balance is read",
    (0, "减值成功。"): "done (debit)",
    (0, "加值成功。"): "the value is credited",
    (0, "操作成功。"): "done",
    (0, "成功。"): "done",
    (10001, "命令执行正确。"): "done",
    (10003, "参数1错误。"): "argument 1 refused",
    (10004, "参数2错误。"): "argument 2 refused",
    (10005, "参数3错误。"): "argument 3 refused",
    (10006, "参数4错误。"): "argument 4 refused",
    (10007, "参数5错误。"): "argument 5 refused",
    (22, "读写器已经打开。"): "the reader is already open",
    (23, "读写器时钟设置失败。"): "the reader refused the clock setting",
    (10019, "端口%d打开错误。"): "the port cannot be opened",
    (10020, "端口%d关闭错误。"): "the port cannot be closed",
    (10021, "读端口%d数据超时。"): "no answer from the reader in time",
    (10022, "写端口%d数据超时。"): "the request could not be sent in time",
    (10026, "会话无效。"): "the session of this thread was freed: choose another one",
    (1, "天线周围没有卡片。"): "no card in the field",
    (1, "命令错误。"): "the reader refused the APDU",
    (1, "取卡片余额失败。"): "the balance could not be read",
    (1, "减值失败。"): "the debit failed",
    (1, "加值失败。"): "the credit failed",
    (1, "失败。"): "failed",
    (4, "选择应用目录错误。"): "no such application directory",
    (5, "打开卡片失败。"): "the card could not be opened",
    (6, "关闭卡片失败。"): "the card could not be closed",
    (7, "写文件失败。"): "the card refused the file write",
    (8, "写卡片密码失败。"): "the card refused the trailer write",
    (9, "读文件失败。"): "the card refused the file read",
    (10, "下载密码错误。"): "the reader refused the key",
    (12, "读数据块失败。"): "the card refused the block read",
    (13, "写数据块失败。"): "the card refused the block write",
    (15, "读卡失败。"): "the card could not be read",
    (16, "操作失败。"): "the card or the SAM did not answer",
    (17, "天线周围有多张卡片。"): "more than one card in the field",
    (18, "非MAD格式卡。"): "the card has no application directory",
    (18, "错误的GBP。"): "wrong general purpose byte",
    (18, "未找到指定文件。"): "file not found",
    (18, "MAD无效。"): "the application directory is damaged",
    (19, "MAC错误。"): "message authentication (MAC) failed",
    (20, "GPB无效。"): "the general purpose byte says there is no directory",
    (21, "卡片认证失败。"): "the card refused the key",
    (24, "命令执行错误。"): "the command failed",
    (25, "数据长度错误。"): "wrong data length",
    (30, "钱包金额不足。"): "not enough value in the purse",
    (31, "钱包格式错误。"): "the purse block is not a value block",
    (33, "钱包操作失败。"): "the purse operation failed",
}
# END generated

# The error number of a refused authentication, in every message group.
_AUTH_FAILED = 21
_KEY_B_READABLE_HINT = "key B is readable here, so the card does not accept it as a key"
# The three access bytes within a trailer, and the bit of each access byte
# that carries block 3's C1, C2 and C3 (the coding of src/protocol/access.h).
_ACCESS = slice(6, 9)
_BLOCKS_PER_SECTOR = 4


def explain(error_number: int, message: str) -> Optional[str]:
    """The short English explanation of a message that getwyicerror gave.

    The key is the error number and the message together (error 1 has six
    messages); a port message matches with any number in place of its %d.
    None for a pair the library does not give.
    """
    found = _EXPLANATIONS.get((error_number, message))
    if found is not None and "%d" not in message:
        return found
    for (number, text), english in _EXPLANATIONS.items():
        if number == error_number and "%d" in text:
            head, tail = text.split("%d")
            if re.fullmatch(re.escape(head) + "[0-9]+" + re.escape(tail), message):
                return english
    return None


def _key_b_readable(trailer: bytes) -> Optional[bool]:
    """Whether a trailer's access bits make key B readable; None when they are inconsistent."""
    b6, b7, b8 = trailer[_ACCESS]
    c1, c2, c3 = b7 >> 4, b8 & 0x0F, b8 >> 4
    if (c1 ^ (b6 & 0x0F), c2 ^ (b6 >> 4), c3 ^ (b7 & 0x0F)) != (0x0F, 0x0F, 0x0F):
        return None
    condition = (c1 >> 3 & 1) << 2 | (c2 >> 3 & 1) << 1 | (c3 >> 3 & 1)
    return condition in _KEY_B_READABLE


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
        explanation: the short English beside that message (see explain()),
            or None.
        reader_status: the status byte (0..255) of the reader's answer, or
            None when no answer was received (a refused argument, a link
            failure) or the library lacks the diagnosis extensions.
        os_error: the operating system's error of a port failure, or None.
        hint: what to do about a refused key: which sector refused which
            key, and whether key B is readable there; or None.
    """

    function: str
    result: int
    error_number: int
    message: str
    reader_status: Optional[int]
    os_error: Optional[OsFailure]
    explanation: Optional[str]
    hint: Optional[str]

    def __init__(self, function: str, result: int, error_number: int, message: str,
                 reader_status: Optional[int] = None,
                 os_error: Optional[OsFailure] = None) -> None:
        self.function = function
        self.result = result
        self.error_number = error_number
        self.message = message
        self.reader_status = reader_status
        self.os_error = os_error
        self.explanation = explain(error_number, message)
        self.hint = None
        super().__init__(str(self))

    def __str__(self) -> str:
        """"FUNCTION: MESSAGE (error N: EXPLANATION; ...)", then the hint."""
        number = "error %d" % self.error_number
        details = [number + ": " + self.explanation if self.explanation else number]
        if self.reader_status is not None:
            details.append("the reader answered status %02X" % self.reader_status)
        if self.os_error is not None:
            details.append(self.os_error.describe())
        text = "%s: %s (%s)" % (self.function, self.message, "; ".join(details))
        return text + "; " + self.hint if self.hint else text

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
# have had it longer than the DLL), the diagnosis queries, the card layout
# codecs.
_OPTIONAL_PROTOTYPES: dict[str, list[Any]] = {
    "icrw_map_port": [_c.c_int32, _c.c_char_p],
    "icrw_last_reader_status": [],
    "icrw_last_os_error": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_session_new": [],
    "icrw_session_use": [_c.c_int32],
    "icrw_session_free": [_c.c_int32],
    # The card layout codecs.
    "icrw_layout_reason": [_c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_mad_decode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32), _c.POINTER(_c.c_int32)],
    "icrw_mad_encode": [_c.c_char_p, _c.c_int32, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_layout_trailer": [_c.c_int32, _c.c_char_p, _c.c_char_p, _c.c_int32],
    "icrw_ndef_sectors": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_tlv_decode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_tlv_encode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_record_count": [_c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_record_decode": [_c.c_char_p, _c.c_int32, _c.c_int32, _c.POINTER(_c.c_int32), _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32), _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32), _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_record_append": [_c.c_char_p, _c.c_int32, _c.c_int32, _c.c_int32, _c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_uri_encode": [_c.c_char_p, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_uri_decode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_ndef_text_encode": [_c.c_char_p, _c.c_char_p, _c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32)],
    "icrw_ndef_text_decode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_value_encode": [_c.c_int32, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_value_decode": [_c.c_char_p, _c.c_int32, _c.POINTER(_c.c_int32), _c.POINTER(_c.c_int32)],
    "icrw_access_encode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32],
    "icrw_access_decode": [_c.c_char_p, _c.c_int32, _c.c_char_p, _c.c_int32],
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


# ---- card layouts: the directory, NDEF, value blocks, access bits ----------
#
# Module functions over the library's codecs (icrw_mad_*, icrw_ndef_*,
# icrw_value_*, icrw_access_*): bytes in, bytes or tuples out, and a
# LayoutError naming the library's reason for anything malformed.

_LAYOUT_OK = 0
_LAYOUT_TOO_SMALL = 2
_LAYOUT_MAD_PROBLEMS = (3, 4, 5, 6)  # absent, version, check byte, info byte
_MAD_SECTORS = _SECTORS - 1
_MAD_AIDS = 2 * _MAD_SECTORS
_SECTOR_DATA = (_BLOCKS_PER_SECTOR - 1) * _BLOCK_SIZE
_NDEF_AREA = _MAD_SECTORS * _SECTOR_DATA
_REASON_TEXT_SIZE = 128
# Keys A that the directory sector and NDEF sectors use, public by design.
MAD_KEY_A = bytes.fromhex("A0A1A2A3A4A5")
NDEF_KEY_A = bytes.fromhex("D3F7D3F7D3F7")
NDEF_AID = 0xE103
TNF_EMPTY, TNF_WELL_KNOWN, TNF_MEDIA, TNF_ABSOLUTE_URI, TNF_EXTERNAL, TNF_UNKNOWN = range(6)


class LayoutError(ValueError):
    """A card layout codec refused its input: reason is the library's number."""

    def __init__(self, function: str, reason: int) -> None:
        self.function, self.reason = function, reason
        self.text = layout_reason(reason)
        super().__init__("%s: %s (reason %d)" % (function, self.text, reason))


def layout_reason(reason: int) -> str:
    """The library's English text of a layout codec's reason number."""
    out = ctypes.create_string_buffer(_REASON_TEXT_SIZE)
    load_library().icrw_layout_reason(reason, out, _REASON_TEXT_SIZE)
    return out.value.decode("ascii")


def _layout(name: str, *args: Any, allowed: tuple[int, ...] = ()) -> int:
    result = getattr(load_library(), name)(*args)
    if result != _LAYOUT_OK and result not in allowed:
        raise LayoutError(name, result)
    return int(result)


def _data(value: Union[bytes, bytearray, memoryview], what: str, size: Optional[int] = None) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError("%s must be bytes, not %s" % (what, type(value).__name__))
    data = bytes(value)
    if size is not None and len(data) != size:
        raise ValueError("%s must be %d bytes, got %d" % (what, size, len(data)))
    return data


class Directory(NamedTuple):
    """The application directory of sector 0.

    aids: the identifier of each of sectors 1..15 in the directory's
    notation (cluster first: NDEF is 0xE103, stored 03 E1); info: the info
    byte; crc: the check byte computed; problem: None, or the library's text
    of what is wrong with the directory (its fields are still read).
    """
    aids: tuple[int, ...]
    info: int
    crc: int
    problem: Optional[str]

    def stored(self) -> bytes:
        """The 30 identifier bytes in stored order, as the card keeps them."""
        return b"".join(aid.to_bytes(2, "little") for aid in self.aids)


def mad_decode(sector0: bytes) -> Directory:
    """Decodes sector 0's 64 bytes (blocks 0..3 as read)."""
    data = _data(sector0, "sector0", _BLOCKS_PER_SECTOR * _BLOCK_SIZE)
    aids = ctypes.create_string_buffer(_MAD_AIDS)
    info, crc = ctypes.c_int32(), ctypes.c_int32()
    r = _layout("icrw_mad_decode", data, len(data), aids, _MAD_AIDS, ctypes.byref(info), ctypes.byref(crc),
                allowed=_LAYOUT_MAD_PROBLEMS)
    ids = tuple(int.from_bytes(aids.raw[i:i + 2], "little") for i in range(0, _MAD_AIDS, 2))
    return Directory(ids, info.value, crc.value, layout_reason(r) if r else None)


def mad_encode(aids: Sequence[int], info: int = 0) -> bytes:
    """Blocks 1 and 2 of sector 0 (32 bytes) for 15 identifiers (cluster first) and the info byte."""
    if len(aids) != _MAD_SECTORS:
        raise ValueError("aids must name %d sectors, got %d" % (_MAD_SECTORS, len(aids)))
    stored = b"".join(_in_range(aid, "aid", 0, 0xFFFF).to_bytes(2, "little") for aid in aids)
    out = ctypes.create_string_buffer(2 * _BLOCK_SIZE)
    _layout("icrw_mad_encode", stored, _MAD_AIDS, info, out, 2 * _BLOCK_SIZE)
    return out.raw


def layout_trailer(sector_kind: str, key_b: bytes) -> bytes:
    """The trailer of the directory sector ("mad") or of an NDEF sector ("ndef") with key_b as key B."""
    kinds = {"mad": 0, "ndef": 1}
    if sector_kind not in kinds:
        raise ValueError("sector_kind must be 'mad' or 'ndef'")
    out = ctypes.create_string_buffer(_BLOCK_SIZE)
    _layout("icrw_layout_trailer", kinds[sector_kind], _data(key_b, "key_b", _KEY_SIZE), out, _BLOCK_SIZE)
    return out.raw


def ndef_sectors(directory: Directory) -> list[int]:
    """The sectors the directory gives to NDEF, in ascending order."""
    out = ctypes.create_string_buffer(_MAD_SECTORS)
    count = ctypes.c_int32()
    _layout("icrw_ndef_sectors", directory.stored(), _MAD_AIDS, out, _MAD_SECTORS, ctypes.byref(count))
    return list(out.raw[:count.value])


def ndef_tlv_decode(area: bytes) -> bytes:
    """The NDEF message of the first message TLV of an area (the NDEF sectors' data blocks)."""
    data = _data(area, "area")
    out = ctypes.create_string_buffer(max(len(data), 1))
    length = ctypes.c_int32()
    _layout("icrw_ndef_tlv_decode", data, len(data), out, len(out), ctypes.byref(length))
    return out.raw[:length.value]


def ndef_tlv_encode(message: bytes, area_size: int = _NDEF_AREA) -> bytes:
    """The TLVs of a message, padded to whole sectors (48 bytes each), for at most area_size bytes."""
    data = _data(message, "message")
    size = _in_range(area_size, "area_size", 0, _NDEF_AREA)
    out = ctypes.create_string_buffer(max(size, 1))
    length = ctypes.c_int32()
    _layout("icrw_ndef_tlv_encode", data, len(data), out, size, ctypes.byref(length))
    return out.raw[:length.value]


class NdefRecord(NamedTuple):
    tnf: int
    type: bytes
    id: bytes
    payload: bytes


def ndef_records(message: bytes) -> list[NdefRecord]:
    """The records of an NDEF message (a chunked record comes as one)."""
    data = _data(message, "message")
    count = ctypes.c_int32()
    _layout("icrw_ndef_record_count", data, len(data), ctypes.byref(count))
    records = []
    for index in range(count.value):
        tnf, tl, il, pl = (ctypes.c_int32() for _ in range(4))
        kind, ident, payload = (ctypes.create_string_buffer(n) for n in (255, 255, max(len(data), 1)))
        _layout("icrw_ndef_record_decode", data, len(data), index, ctypes.byref(tnf), kind, 255, ctypes.byref(tl),
                ident, 255, ctypes.byref(il), payload, len(payload), ctypes.byref(pl))
        records.append(NdefRecord(tnf.value, kind.raw[:tl.value], ident.raw[:il.value], payload.raw[:pl.value]))
    return records


def ndef_message(records: Sequence[NdefRecord]) -> bytes:
    """The NDEF message of records, flags and short forms set as each needs."""
    size = sum(len(r.type) + len(r.id) + len(r.payload) + 7 for r in records)
    out = ctypes.create_string_buffer(max(size, 1))
    length = ctypes.c_int32(0)
    for r in records:
        _layout("icrw_ndef_record_append", out, size, length.value, r.tnf, bytes(r.type), len(r.type), bytes(r.id),
                len(r.id), bytes(r.payload), len(r.payload), ctypes.byref(length))
    return out.raw[:length.value]


def uri_record(uri: str) -> NdefRecord:
    """A well-known URI record, its prefix abbreviated."""
    text = uri.encode("utf-8")
    out = ctypes.create_string_buffer(len(text) + 1)
    length = ctypes.c_int32()
    _layout("icrw_ndef_uri_encode", text, out, len(out), ctypes.byref(length))
    return NdefRecord(TNF_WELL_KNOWN, b"U", b"", out.raw[:length.value])


def text_record(text: str, language: str = "en") -> NdefRecord:
    """A well-known Text record in UTF-8."""
    body, lang = text.encode("utf-8"), language.encode("ascii")
    out = ctypes.create_string_buffer(len(body) + len(lang) + 1)
    length = ctypes.c_int32()
    _layout("icrw_ndef_text_encode", lang, body, out, len(out), ctypes.byref(length))
    return NdefRecord(TNF_WELL_KNOWN, b"T", b"", out.raw[:length.value])


def record_uri(record: NdefRecord) -> str:
    """The URI of a URI record's payload, prefix expanded."""
    data = _data(record.payload, "payload")
    out = ctypes.create_string_buffer(len(data) + 64)
    _layout("icrw_ndef_uri_decode", data, len(data), out, len(out))
    return out.value.decode("utf-8")


def record_text(record: NdefRecord) -> tuple[str, str]:
    """The language and text of a Text record's payload (UTF-8 or UTF-16)."""
    data = _data(record.payload, "payload")
    lang, text = ctypes.create_string_buffer(64), ctypes.create_string_buffer(2 * len(data) + 1)
    _layout("icrw_ndef_text_decode", data, len(data), lang, 64, text, len(text))
    return lang.value.decode("utf-8"), text.value.decode("utf-8")


def value_encode(value: int, address: int = 0) -> bytes:
    """A value block (16 bytes) of a signed 32-bit value and an address byte."""
    _in_range(value, "value", -(1 << 31), (1 << 31) - 1)
    out = ctypes.create_string_buffer(_BLOCK_SIZE)
    _layout("icrw_value_encode", value, address, out, _BLOCK_SIZE)
    return out.raw


def value_decode(block: bytes) -> tuple[int, int]:
    """The value and address of a value block, every copy checked."""
    value, address = ctypes.c_int32(), ctypes.c_int32()
    _layout("icrw_value_decode", _data(block, "block", _BLOCK_SIZE), _BLOCK_SIZE, ctypes.byref(value),
            ctypes.byref(address))
    return value.value, address.value


def access_encode(conditions: Sequence[int]) -> bytes:
    """The three access bytes for the conditions (0..7) of blocks 0, 1, 2 and the trailer."""
    if len(conditions) != _BLOCKS_PER_SECTOR:
        raise ValueError("conditions must be %d numbers" % _BLOCKS_PER_SECTOR)
    out = ctypes.create_string_buffer(3)
    _layout("icrw_access_encode", bytes(_in_range(c, "condition", 0, 255) for c in conditions),
            _BLOCKS_PER_SECTOR, out, 3)
    return out.raw


def access_decode(access: bytes) -> tuple[int, ...]:
    """The conditions of blocks 0..3 of three access bytes."""
    out = ctypes.create_string_buffer(_BLOCKS_PER_SECTOR)
    _layout("icrw_access_decode", _data(access, "access", 3), 3, out, _BLOCKS_PER_SECTOR)
    return tuple(out.raw)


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
            # A malformed URL leaves what is wrong in it as the OS error.
            why = ""
            if hasattr(self._lib, "icrw_last_os_error"):
                text = _c.create_string_buffer(_OS_TEXT_SIZE)
                if self._lib.icrw_last_os_error(text, _OS_TEXT_SIZE, None, 0) != 0:
                    why = ": " + text.value.decode("utf-8", "replace")
            raise ValueError("cannot map port %r to %r%s (the port must be 1..256, and a URL "
                             "rfc2217://HOST:PORT or tcp://HOST:PORT)" % (self.port, device, why))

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

    @contextlib.contextmanager
    def _sector_key(self, sector: int, key_b: bool) -> Iterator[None]:
        """Puts the hint on a refused authentication of the body's sector."""
        try:
            yield
        except IcrwError as error:
            if error.error_number == _AUTH_FAILED and error.hint is None:
                error.hint = self._auth_hint(sector, key_b)
            raise

    def _auth_hint(self, sector: int, key_b: bool) -> str:
        """Which key the sector refused and why. For key B the sector's
        trailer is read with the key A in the reader's slot: where its
        access bits make key B readable, key B is no key to the card."""
        hint = "sector %d refused key %s (key number %d in the reader)" % (sector, "B" if key_b else "A", sector)
        readable = self._trailer_says_key_b_readable(sector) if key_b else False
        if readable:
            return hint + ": " + _KEY_B_READABLE_HINT + "; use key A for this sector"
        if readable is None:
            return (hint + ": the key loaded is wrong, or " + _KEY_B_READABLE_HINT +
                    "; load the sector's key A to tell which")
        return hint + ": the key loaded for it is not the card's, or none was loaded; load_key() the right one"

    def _trailer_says_key_b_readable(self, sector: int) -> Optional[bool]:
        out = ctypes.create_string_buffer(_BLOCK_TEXT_SIZE)
        trailer = sector * _BLOCKS_PER_SECTOR + _BLOCKS_PER_SECTOR - 1
        with self._lock:
            if not self._open:
                return None
            with self._on_session():
                if self._lib.readblock_h(0, trailer, out) != 0:
                    return None
        return _key_b_readable(bytes.fromhex(out.value.decode("ascii")))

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
        with self._sector_key(_block(block) // _BLOCKS_PER_SECTOR, key_b):
            return self._hex_out("readblock_h", _BLOCK_TEXT_SIZE, _key_mode(key_b), block)

    def write_block(self, block: int, data: HexLike, key_b: bool = False) -> None:
        """Writes 16 bytes (or 32 hex digits) to a block that is not a sector trailer."""
        with self._sector_key(_block(block) // _BLOCKS_PER_SECTOR, key_b):
            self._call("writeblock_h", _key_mode(key_b), block, _hex(data, "data", _BLOCK_SIZE))

    def write_trailer(self, sector: int, trailer: HexLike, key_b: bool = False) -> None:
        """Rewrites the trailer of sector 0..15: key A, access bits, key B (16 bytes)."""
        with self._sector_key(_sector(sector), key_b):
            self._call("writekey_h", _key_mode(key_b), sector, _hex(trailer, "trailer", _BLOCK_SIZE))

    # ---- card layouts ------------------------------------------------------

    def read_directory(self, key: HexLike = MAD_KEY_A, key_b: bool = False) -> Directory:
        """Reads sector 0 with key (the directory's public key A unless given) and decodes it."""
        self.load_key(0, key, key_b)
        return mad_decode(b"".join(self.read_block(b, key_b) for b in range(_BLOCKS_PER_SECTOR)))

    def _ndef_blocks(self, directory: Directory) -> list[int]:
        sectors = ndef_sectors(directory)
        if not sectors:
            raise LayoutError("ndef_sectors", 9)
        return [s * _BLOCKS_PER_SECTOR + b for s in sectors for b in range(_BLOCKS_PER_SECTOR - 1)]

    def read_ndef(self, key: HexLike = NDEF_KEY_A, mad_key: HexLike = MAD_KEY_A, key_b: bool = False) -> bytes:
        """The NDEF message of the card: the directory read, then the NDEF sectors with key."""
        blocks = self._ndef_blocks(self.read_directory(mad_key))
        for sector in sorted({b // _BLOCKS_PER_SECTOR for b in blocks}):
            self.load_key(sector, key, key_b)
        return ndef_tlv_decode(b"".join(self.read_block(b, key_b) for b in blocks))

    def write_ndef(self, message: bytes, key: HexLike = NDEF_KEY_A, mad_key: HexLike = MAD_KEY_A,
                   key_b: bool = False) -> int:
        """Writes an NDEF message into the NDEF sectors; returns the number of blocks written."""
        blocks = self._ndef_blocks(self.read_directory(mad_key))
        area = ndef_tlv_encode(message, len(blocks) * _BLOCK_SIZE)
        used = blocks[:len(area) // _BLOCK_SIZE]
        for sector in sorted({b // _BLOCKS_PER_SECTOR for b in used}):
            self.load_key(sector, key, key_b)
        for i, block in enumerate(used):
            self.write_block(block, area[i * _BLOCK_SIZE:(i + 1) * _BLOCK_SIZE], key_b)
        return len(used)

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
        with self._sector_key(_sector(sector), key_b):
            return self._value("check_purse", _key_mode(key_b), sector, option)

    def check_purse_file(self, app_id: HexLike, file_id: HexLike, option: int = 0) -> int:
        """The value of a purse file."""
        return self._value("check_purse_file", *self._file_ids(app_id, file_id), option)

    def debit_purse(self, sector: int, amount: int, key_b: bool = False) -> int:
        """Debits amount from the purse in sector; returns the value the reader answers with.

        After a failure whose outcome_unknown is true, read the value back
        with check_purse before repeating: the debit may have been made.
        """
        with self._sector_key(_sector(sector), key_b):
            return self._value("decrement_purse", _key_mode(key_b), sector, _amount(amount))

    def debit_purse_file(self, app_id: HexLike, file_id: HexLike, amount: int) -> int:
        """Debits a purse file; returns the value the reader answers with (see debit_purse)."""
        return self._value("decrement_purse_file", *self._file_ids(app_id, file_id), _amount(amount))

    def restore_purse(self, sector: int, option: int = 0, key_b: bool = False) -> None:
        """Restores the purse in sector from its backup."""
        with self._sector_key(_sector(sector), key_b):
            self._call("restore_purse", _key_mode(key_b), sector, option)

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
