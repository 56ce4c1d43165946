#!/usr/bin/env python3
"""Writes the committed seed inputs of the fuzz targets into fuzz/corpus/.

The seeds are the worked examples of the protocol and the codec, encoded the
way each target reads its input (see the comment at the top of each target):
valid answers, noise before the start byte, E0 answers, BCC mismatches,
status-only and short answers, the codec's and conversions' examples. Run it
again after changing an input encoding: python3 fuzz/make_seeds.py
"""
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def frame(hex_text):
    """The bytes of a response text, its BCC and the end byte."""
    body = bytes.fromhex(hex_text)
    bcc = 0
    for b in body:
        bcc ^= b
    return body + bytes([bcc, 0x03])


def record(answer):
    """One answer record of the fuzz port: a count byte and the bytes."""
    return bytes([len(answer)]) + answer


READ_BLOCK = frame("601101" + "".join(f"{0x40 + i:02X}" for i in range(16)))
STATUS_ONLY = frame("600101")          # 60 01 01 60 03
RESEND = frame("6001E0")               # 60 01 E0 81 03
DAMAGED = bytes.fromhex("6001016103")  # BCC off by one
SHORT_WRITE = b"\xff"

# receive_fuzz: flags, then selector, argument bytes, answer records.
OPEN_READER, CLOSE_READER, OPENCARD_H, CLOSECARD = 0, 1, 6, 11
READBLOCK, READBLOCK_H, READFILE_H = 14, 15, 24
PROGETBALANCE, DECREMENT, CHECK_PURSE = 31, 32, 38
PRO_COMMAND_H, SAM_RESET_H = 43, 47

receive = {
    "readblock_h": bytes([0, READBLOCK_H, 0, 4]) + record(READ_BLOCK),
    "readblock": bytes([0, READBLOCK, 1, 8]) + record(READ_BLOCK),
    "close_status_only": bytes([0, CLOSE_READER]) + record(STATUS_ONLY),
    "valid_two_data_bytes": bytes([0, CLOSECARD]) + record(frame("600201AA")),
    "noise_before_start": bytes([0, CLOSECARD]) + record(b"\x11\x22\x33" + STATUS_ONLY),
    "four_resends": bytes([0, CLOSECARD]) + record(RESEND) * 4 + record(STATUS_ONLY),
    "five_resends": bytes([0, CLOSECARD]) + record(RESEND) * 5,
    "four_repeats": bytes([0, CLOSECARD]) + record(DAMAGED) * 4 + record(STATUS_ONLY),
    "repeat_then_resend": bytes([0, CLOSECARD]) + record(DAMAGED) + record(RESEND) + record(STATUS_ONLY),
    "wrong_end_byte": bytes([0, CLOSECARD]) + record(STATUS_ONLY[:-1] + b"\x04"),
    "silent_reader": bytes([0, CLOSECARD, 0]),
    "short_write": bytes([0, CLOSECARD]) + SHORT_WRITE,
    "no_start_byte": bytes([0, CLOSECARD]) + record(bytes(255)),
    "serial_number": bytes([0, OPENCARD_H]) + record(frame("600601" + "A1B2C3D4E5")),
    "six_data_bytes": bytes([0, OPENCARD_H]) + record(frame("600701" + "A1B2C3D4E5F6")),
    "check_purse_1000": bytes([0, CHECK_PURSE, 0, 1, 0]) + record(frame("600501E8030000")),
    "check_purse_failed": bytes([0, CHECK_PURSE, 0, 1, 0]) + record(frame("600580E8030000")),
    "check_purse_short": bytes([0, CHECK_PURSE, 0, 1, 0]) + record(frame("6001A0")),
    "balance_failed": bytes([0, PROGETBALANCE]) + record(frame("600580E8030000")),
    "decrement_status_only": bytes([0, DECREMENT]) + struct.pack("<i", 1000) + record(STATUS_ONLY),
    "readfile_three_blocks": bytes([0, READFILE_H, 0x00, 20, 30]) + record(frame("603101" + "00" * 48)),
    "pro_command_h": bytes([0, PRO_COMMAND_H, 2]) + record(frame("6003019000")),
    "sam_reset_h": bytes([0, SAM_RESET_H]) + record(frame("600501" + "3B020000")),
    "open_reader": bytes([0, OPEN_READER, 0, 0]) + record(STATUS_ONLY),
    "open_reader_silent": bytes([1, OPEN_READER, 0, 0, 0, 0, 0, 0]),
    "traced_session": bytes([2, READBLOCK_H, 0, 4]) + record(READ_BLOCK) + bytes([CLOSE_READER]) + record(STATUS_ONLY),
}

# codec_fuzz: a selector byte, then what the property reads.
DECODE, ENCODE, DIGITS, INT_TEXTS, ROUND_TRIPS, XOR_BYTES, XOR_TEXTS, TIMES = range(8)
codec = {
    "decode_mixed_case": bytes([DECODE]) + b"0a1B",
    "decode_command_prefix": bytes([DECODE]) + b"6004b0",
    "decode_non_hex": bytes([DECODE]) + b"GZg0zz 1",
    "decode_odd": bytes([DECODE]) + b"abc",
    "decode_limit": bytes([DECODE]) + b"0F" * 512,
    "encode": bytes([ENCODE]) + struct.pack(">H", 0x100 + 2) + b"\xab\x0f",
    "encode_refused": bytes([ENCODE]) + struct.pack(">H", 0x100 + 513),
    "digits": bytes([DIGITS]) + b"".join(struct.pack("<i", c) for c in b"aAfFG ") + struct.pack("<i", 0xFF),
    "integer_text": bytes([INT_TEXTS]) + b"1A2B3C4D",
    "integer_text_short": bytes([INT_TEXTS]) + b"1A2B",
    "integer_text_long": bytes([INT_TEXTS]) + b"1A2B3C4D5E",
    "round_trips": bytes([ROUND_TRIPS]) + struct.pack("<I", 0x1A2B3C4D) + struct.pack("<i", 5),
    "xor_bytes": bytes([XOR_BYTES]) + struct.pack(">H", 0x80 + 2) + b"\x0f\x0f\xff\x00",
    "xor_texts": bytes([XOR_TEXTS]) + struct.pack(">H", 4) + b"0F0Fff00",
    "time_epoch": bytes([TIMES]) + struct.pack("<i", 0) + b"20231301000000",
    "time_negative": bytes([TIMES]) + struct.pack("<i", -1) + b"19691231235959",
}

# exports_fuzz: flags, then selector and argument bytes (palette indexes:
# integer 0 is index 0, 4 is index 5; a text selector s % 4 == 1 takes a hex
# text of a palette length), with answer records in between.
GETWYICERROR, READBLOCK_H_X, CLOSE_READER_X, OPEN_READER_X = 0, 35, 19, 18
exports = {
    "readblock_h_then_query": bytes([0, READBLOCK_H_X, 0, 5, 1]) + record(READ_BLOCK) + bytes([GETWYICERROR, 1]),
    "open_read_close": bytes([1, OPEN_READER_X, 1, 1, 9, 1, 0]) + record(STATUS_ONLY)
    + bytes([READBLOCK_H_X, 0, 5, 1]) + record(READ_BLOCK) + bytes([CLOSE_READER_X]) + record(STATUS_ONLY),
    "hostile_block": bytes([0, READBLOCK_H_X, 0x3A, 0x3A, 0]),
}

# trace_redaction_fuzz: 12 key bytes, access bits and GPB, mode and sector,
# then operations (an operation byte and the bytes it takes).
GENUINE, SET_LEN, SET_END, SET_BCC, CHANGE, INSERT, STRAY, NOISE, STATUS, CUT, NEXT = range(11)
TRAILER = bytes(range(0x10, 0x1C)) + bytes.fromhex("FF078069") + bytes([0x01])
trace_redaction = {
    "genuine": TRAILER + bytes([GENUINE]),
    "len_05": TRAILER + bytes([SET_LEN, 0x05]),
    "stray_start_byte": TRAILER + bytes([STRAY, 0, GENUINE]),
    "noise_240_then_cut": TRAILER + bytes([NOISE]) + struct.pack(">HHB", 240, 7, 0) + bytes([CUT, 16, GENUINE]),
    "bad_bcc_then_repeat": TRAILER + bytes([SET_BCC, 0x00, NEXT, GENUINE]),
    "resends": TRAILER + bytes([STATUS, 0xE0, NEXT, STATUS, 0xE0, NEXT, GENUINE]),
    "start_byte_before_key_b": TRAILER + bytes([CHANGE, 12, 0x60, NEXT, GENUINE]),
}
# Sequences (first byte's top bit set): 12 key bytes and 4 more of the
# trailer, then calls, each a choice byte (and a block byte for data
# reads), and for every request written a fault byte (and what it takes).
ON_TIME, HELD, LOST, CUT, NOISE_FIRST = 0, 3, 4, 5, 6
TRAILER_READ, BLOCK_READ, READER_INFO, LOAD_KEY = 0, 2, 4, 5
SEQUENCE = bytes([0x90]) + bytes(range(0x11, 0x1C)) + bytes.fromhex("FF078069")
trace_redaction.update({
    "seq_held_trailer_then_block": SEQUENCE + bytes([TRAILER_READ, HELD, BLOCK_READ, 1, ON_TIME, ON_TIME]),
    "seq_lost_trailer_request_then_info": SEQUENCE + bytes([TRAILER_READ, LOST, READER_INFO, ON_TIME, ON_TIME]),
    "seq_cut_trailer_then_load_key": SEQUENCE + bytes([TRAILER_READ, CUT, 10, LOAD_KEY, ON_TIME, ON_TIME]),
    "seq_held_confirmation": SEQUENCE + bytes([TRAILER_READ, HELD, BLOCK_READ, 1, HELD, BLOCK_READ, 2, ON_TIME,
                                               ON_TIME]),
    "seq_noise_then_trailer": SEQUENCE + bytes([BLOCK_READ, 0, NOISE_FIRST, 40] + [0x55] * 40 +
                                               [TRAILER_READ, ON_TIME, ON_TIME]),
})

# layouts_fuzz: selector (0 directory, 1 TLVs, 2 records, 3 URI, 4 text,
# 5 value block, 6 access bits), then the bytes decoded.
ALL_NDEF_SECTOR0 = bytes(16) + bytes.fromhex("1401" + "03E1" * 15) + bytes(9) + b"\xc1" + bytes(6)
URI_RECORD = bytes.fromhex("D1010855016E66632E636F6D")
CHUNKED = bytes.fromhex("B20A03746578742F706C61696E616263 36000264 65 56000166".replace(" ", ""))
layouts = {
    "directory_all_ndef": b"\x00" + ALL_NDEF_SECTOR0,
    "tlv_empty": b"\x01" + bytes.fromhex("0300FE") + bytes(45),
    "tlv_uri": b"\x01" + bytes.fromhex("0000FD01AA030C") + URI_RECORD + b"\xfe",
    "tlv_long": b"\x01" + bytes.fromhex("03FF0100") + bytes(256),
    "records_uri": b"\x02" + URI_RECORD,
    "records_chunked": b"\x02" + CHUNKED,
    "uri": b"\x03" + bytes.fromhex("04") + b"example.com/a",
    "text_utf8": b"\x04" + bytes.fromhex("02656E") + b"Hello, world!",
    "text_utf16": b"\x04" + bytes.fromhex("82656EFEFF4E2D6587D83DDE00"),
    "value": b"\x05" + bytes.fromhex("01000000FEFFFFFF0100000000FF00FF"),
    "access": b"\x06" + bytes.fromhex("FF0780"),
}


def write(target, seeds):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


write("receive_fuzz", receive)
write("codec_fuzz", codec)
write("exports_fuzz", exports)
write("trace_redaction_fuzz", trace_redaction)
write("layouts_fuzz", layouts)
