#!/usr/bin/python3
"""PC/SC checks of the reader through pcscd, with pyscard as the client.

Run by scripts/test-pcsc.sh inside its private mount namespace, where a
pcscd of its own serves the reader(s) configured on icrw-sim. Each
subcommand runs a group of checks and prints "ok   NAME" or "FAIL NAME:
why" for each; the stage counts those lines. Expected card contents come
from the simulator's card image (its text form: "block NN" and 32 hex
digits), which the simulator saves before it answers a change.

    pcsc_checks.py field READER IMAGE
    pcsc_checks.py vendor READER IMAGE CONTROL_FIFO STATUS_OUT SIM_LOG
    pcsc_checks.py sam READER
    pcsc_checks.py empty READER
    pcsc_checks.py keys READER KEY
    pcsc_checks.py slot READER KEY
    pcsc_checks.py parallel READER IMAGE READER IMAGE
    pcsc_checks.py exclusive READER
    pcsc_checks.py flicker READER CONTROL_FIFO
    pcsc_checks.py silent READER CONTROL_FIFO
    pcsc_checks.py recover READER SECONDS
    pcsc_checks.py events READER CONTROL_FIFO
    pcsc_checks.py killed READER SIMULATOR_PID
    pcsc_checks.py ndef READER URI
"""
import json
import sys
import threading
import time

import smartcard.scard as S

FIELD_ATR = bytes.fromhex("3B8F8001804F0CA000000306030001000000006A")
SAM_ATR = bytes.fromhex("3B0449435257")
DEFAULT_KEY = bytes.fromhex("FFFFFFFFFFFF")
TRANSPORT_ACCESS = bytes.fromhex("FF078069")
PROTOCOLS = S.SCARD_PROTOCOL_T0 | S.SCARD_PROTOCOL_T1

results = {"ok": 0, "fail": 0}


def report(name, ok, why=""):
    results["ok" if ok else "fail"] += 1
    print(("ok   %s" % name) if ok else ("FAIL %s: %s" % (name, why)), flush=True)


def expect(name, got, want):
    report(name, got == want, "got %s, wanted %s" % (fmt(got), fmt(want)))


def fmt(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex(" ").upper() or "(nothing)"
    return repr(value)


def image_block(image, block):
    for line in open(image, encoding="ascii"):
        words = line.split()
        if len(words) == 3 and words[0] == "block" and int(words[1], 10) == block:
            return bytes.fromhex(words[2])
    raise ValueError("block %d is not in %s" % (block, image))


class Card:
    """A connection to one slot, and its APDUs as bytes in and out."""

    def __init__(self, reader, share=S.SCARD_SHARE_SHARED):
        hr, self.context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
        if hr != S.SCARD_S_SUCCESS:
            raise RuntimeError("no pcscd: " + S.SCardGetErrorMessage(hr))
        hr, self.handle, self.protocol = S.SCardConnect(self.context, reader, share, PROTOCOLS)
        self.connected = hr
        if hr != S.SCARD_S_SUCCESS:
            S.SCardReleaseContext(self.context)

    def __enter__(self):
        if self.connected != S.SCARD_S_SUCCESS:
            raise RuntimeError("connect: " + S.SCardGetErrorMessage(self.connected))
        return self

    def __exit__(self, *exc):
        S.SCardDisconnect(self.handle, S.SCARD_UNPOWER_CARD)
        S.SCardReleaseContext(self.context)

    def atr(self):
        hr, _, _, _, atr = S.SCardStatus(self.handle)
        return bytes(atr) if hr == S.SCARD_S_SUCCESS else None

    def send(self, apdu):
        """(hr, data, status word) of one APDU given as hex text or bytes."""
        if isinstance(apdu, str):
            apdu = bytes.fromhex(apdu)
        hr, response = S.SCardTransmit(self.handle, self.protocol, list(apdu))
        if hr != S.SCARD_S_SUCCESS:
            return hr, b"", None
        response = bytes(response)
        return hr, response[:-2], response[-2:].hex().upper()

    def sw(self, apdu):
        return self.send(apdu)[2]


def load_key(card, slot, key):
    return card.sw(bytes([0xFF, 0x82, 0x00, slot, 0x06]) + key)


def authenticate(card, block, slot, key_type=0x60):
    return card.sw(bytes([0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, key_type, slot]))


def read_binary(card, block):
    _, data, sw = card.send(bytes([0xFF, 0xB0, 0x00, block, 0x10]))
    return data, sw


def update_binary(card, block, data):
    return card.sw(bytes([0xFF, 0xD6, 0x00, block, 0x10]) + data)


def field(reader, image):
    with Card(reader) as card:
        expect("the field's ATR is the 1K storage card's", card.atr(), FIELD_ATR)
        _, serial, sw = card.send("FFCA000000")
        expect("GET DATA gives the simulator's serial number", (serial, sw), (image_block(image, 0)[:5], "9000"))
        _, historical, sw = card.send("FFCA010000")
        expect("GET DATA gives the ATR's historical bytes", (historical, sw), (FIELD_ATR[4:19], "9000"))
        _, serial_no_le, sw = card.send("FFCA0000")
        expect("GET DATA without Le gives it all the same", (serial_no_le, sw), (serial, "9000"))
        expect("READ BINARY before any authentication: 69 82", read_binary(card, 4)[1], "6982")
        expect("LOAD KEYS", load_key(card, 0, DEFAULT_KEY), "9000")
        expect("GENERAL AUTHENTICATE with key A", authenticate(card, 4, 0), "9000")
        expect("READ BINARY of block 4 is the image's", read_binary(card, 4), (image_block(image, 4), "9000"))
        new = bytes(range(0x30, 0x40))
        expect("UPDATE BINARY of block 4", update_binary(card, 4, new), "9000")
        expect("reads back", read_binary(card, 4), (new, "9000"))
        expect("and stands in the card image", image_block(image, 4), new)
        expect("a block of another sector: 69 82", read_binary(card, 8)[1], "6982")

        expect("LOAD KEYS of a wrong key", load_key(card, 1, bytes.fromhex("A0A1A2A3A4A5")), "9000")
        expect("a wrong key fails at GENERAL AUTHENTICATE: 63 00", authenticate(card, 4, 1), "6300")
        expect("after which the sector is not authenticated", read_binary(card, 4)[1], "6982")
        expect("nor written", update_binary(card, 4, bytes(16)), "6982")
        expect("the older AUTHENTICATE with the right key", card.sw("FF88000460" "00"), "9000")
        expect("the block stayed unchanged", (read_binary(card, 4), image_block(image, 4)), ((new, "9000"), new))

        trailer = image_block(image, 7)
        expect("authenticate sector 1", authenticate(card, 7, 0), "9000")
        bad = DEFAULT_KEY + bytes.fromhex("FF078169") + DEFAULT_KEY
        expect("a trailer write with inconsistent access bits: 69 86", update_binary(card, 7, bad), "6986")
        expect("the trailer stayed unchanged", image_block(image, 7), trailer)

        for name, apdu, want in [
            ("a command shorter than its header: 67 00", "FFCA00", "6700"),
            ("an Lc that does not fit: 67 00", "FFD6000405" + "00" * 16, "6700"),
            ("UPDATE BINARY of 15 bytes: 67 00", "FFD600040F" + "00" * 15, "6700"),
            ("a block beyond the card: 6B 00", "FFB0004010", "6B00"),
            ("P1 of a block above 255: 6B 00", "FFB0010410", "6B00"),
            # PC/SC's own words for the key commands.
            ("LOAD KEYS of 5 bytes: 69 89", "FF82000005" + "FF" * 5, "6989"),
            ("LOAD KEYS into a slot beyond the driver's: 69 88", "FF82001006" + "FF" * 6, "6988"),
            ("LOAD KEYS into non-volatile memory: 69 87", "FF82200006" + "FF" * 6, "6987"),
            ("LOAD KEYS of another key structure: 6B 00", "FF82800006" + "FF" * 6, "6B00"),
            ("GENERAL AUTHENTICATE with an unknown key type: 69 86", "FF860000050100046200", "6986"),
            ("GENERAL AUTHENTICATE from a slot beyond the driver's: 69 88", "FF860000050100046010", "6988"),
            ("GENERAL AUTHENTICATE from an empty key slot: 69 84", "FF8600000501000460" "05", "6984"),
            ("the older AUTHENTICATE from an empty key slot: 69 84", "FF8800046005", "6984"),
            ("an instruction the driver does not have: 6A 81", "FF00000000", "6A81"),
        ]:
            expect(name, card.sw(apdu), want)
        _, data, sw = card.send("FFB0000420")
        expect("Le beyond the block: the block and 62 82", (data, sw), (new, "6282"))

        expect("SELECT of the purse application", card.sw("00A4000002" "1001"), "9000")
        _, balance, sw = card.send("805C000204")
        expect("then a command that needs it", (len(balance), sw), (4, "9000"))


def image_value(image, block):
    """The value of a value block of the card image (least significant first)."""
    return int.from_bytes(image_block(image, block)[:4], "little", signed=True)


def image_pro_balance(image):
    for line in open(image, encoding="ascii"):
        words = line.split()
        if len(words) == 2 and words[0] == "pro-balance":
            return int(words[1])
    raise ValueError("no pro-balance in %s" % image)


def sim_requests(control, status_out):
    """The simulator's count of requests, from its status line."""
    with open(control, "w") as fifo:
        fifo.write("status\n")
    time.sleep(0.3)
    lines = [l for l in open(status_out, encoding="utf-8") if l.startswith("{")]
    return json.loads(lines[-1])["requests"]


def value(n):
    return n.to_bytes(4, "big", signed=True)


APP = bytes.fromhex("0001")
FILE_ID = bytes.fromhex("01")
PURSE_FILE = bytes.fromhex("02")
PRO_APP = bytes.fromhex("1001")
PRO_DATA = bytes.fromhex("11223344556677")
PURSE_SECTOR = 4


def vendor(reader, image, control, status_out, sim_log):
    """The reader's own commands, class FF F0..F8, on a card as the
    simulator delivers it: the directory's file 01 in blocks 5, 6 and 8,
    file 02 a purse of 500 in block 9, a purse of 1000 in sector 4 (block
    17) and a CPU card purse of 10000 in application 1001."""
    with Card(reader) as card:
        _, info, sw = card.send("FFF0000000")
        expect("reader information: the reader's six bytes", (info, sw), (b"ICRW\x01\x00", "9000"))
        expect("the buzzer, twice", card.sw("FFF1020002" "01F4"), "9000")
        expect("select the application directory", card.sw("FFF20000"), "9000")
        expect("select application 0001", card.sw("FFF2000002" "0001"), "9000")
        expect("an application the card does not have: 6A 82", card.sw("FFF2000002" "0099"), "6A82")

        # The directory's commands use the key A the reader holds for each
        # sector: GENERAL AUTHENTICATE of each of the file's sectors loads it.
        load_key(card, 0, DEFAULT_KEY)
        expect("authenticate the sectors of the directory's files",
               [authenticate(card, block, 0) for block in (4, 8)], ["9000", "9000"])
        whole = image_block(image, 5) + image_block(image, 6) + image_block(image, 8)
        head = bytes([0xFF, 0xF3, 0x01, 0x00, 0x05]) + APP + FILE_ID
        _, data, sw = card.send(head + bytes.fromhex("0000") + bytes([48]))
        expect("read file 01 whole: its three blocks", (data, sw), (whole, "9000"))
        _, data, sw = card.send(head + bytes.fromhex("0011") + bytes([3]))
        expect("read 3 bytes at offset 17", (data, sw), (whole[17:20], "9000"))
        new = bytes.fromhex("A1B2C3D4E5")
        write = bytes([0xFF, 0xF4, 0x01, 0x00, 5 + len(new)]) + APP + FILE_ID + bytes.fromhex("0003") + new
        expect("write 5 bytes at offset 3 of file 01", card.sw(write), "9000")
        expect("and they stand in the card image", image_block(image, 5)[3:8], new)
        _, data, sw = card.send(head + bytes.fromhex("0003") + bytes([5]))
        expect("and read back", (data, sw), (new, "9000"))

        def purse(ins, p1, p2, body, le=True):
            _, data, sw = card.send(bytes([0xFF, ins, p1, p2, len(body)]) + body + (b"\x04" if le else b""))
            return data, sw

        by_file = APP + PURSE_FILE
        expect("check the file purse", purse(0xF5, 1, 0, by_file + b"\x00"), (value(500), "9000"))
        expect("debit it by 7: the value after", purse(0xF6, 1, 0, by_file + value(7)), (value(493), "9000"))
        expect("which the card holds", image_value(image, 9), 493)
        expect("credit it by 3", purse(0xF7, 1, 0, by_file + value(3)), (value(496), "9000"))
        expect("which the card holds too", image_value(image, 9), 496)
        expect("a debit beyond the value: 94 01", purse(0xF6, 1, 0, by_file + value(100000))[1], "9401")
        expect("and the card is unchanged", image_value(image, 9), 496)

        expect("a purse by sector, not authenticated: 69 82",
               purse(0xF5, 0, PURSE_SECTOR, b"\x00")[1], "6982")
        load_key(card, 0, DEFAULT_KEY)
        expect("authenticate the purse's sector", authenticate(card, PURSE_SECTOR * 4, 0), "9000")
        expect("check it", purse(0xF5, 0, PURSE_SECTOR, b"\x00"), (value(1000), "9000"))
        expect("debit 100", purse(0xF6, 0, PURSE_SECTOR, value(100)), (value(900), "9000"))
        expect("the card holds 900", image_value(image, PURSE_SECTOR * 4 + 1), 900)
        backup = image_value(image, PURSE_SECTOR * 4 + 2)
        expect("restore it from its backup", purse(0xF8, 0, PURSE_SECTOR, b"\x00", le=False)[1], "9000")
        expect("the card holds the backup's value", image_value(image, PURSE_SECTOR * 4 + 1), backup)

        balance = image_pro_balance(image)
        expect("the CPU card's balance", purse(0xF5, 2, 0, PRO_APP), (value(balance), "9000"))
        expect("a CPU card debit of 250", purse(0xF6, 2, 0, PRO_APP + value(250) + PRO_DATA),
               (value(balance - 250), "9000"))
        expect("which the card holds", image_pro_balance(image), balance - 250)

        before = sim_requests(control, status_out)
        long_read = head + bytes.fromhex("0000") + bytes([241])
        for name, apdu, want in [
            ("reader information with P1 01: 6A 86", "FFF0010000", "6A86"),
            ("reader information with data: 67 00", "FFF0000001" "00", "6700"),
            ("the buzzer without its duration: 67 00", "FFF10200", "6700"),
            ("the buzzer eleven times: 6A 80", "FFF10B0002" "01F4", "6A80"),
            ("select with one byte: 67 00", "FFF2000001" "00", "6700"),
            ("read file with a 3-byte file identifier: 6A 86", "FFF30300070001010203" "0000" "10", "6A86"),
            ("read file without Le: 67 00", "FFF3010005" "000101" "0000", "6700"),
            ("read file with Le 00: 67 00", "FFF3010005" "000101" "0000" "00", "6700"),
            ("read file short of its offset: 67 00", "FFF3010004" "000101" "00" "10", "6700"),
            ("read beyond one answer: 6A 80", long_read.hex(), "6A80"),
            ("write file without data: 67 00", "FFF4010005" "000101" "0000", "6700"),
            ("a purse form the reader does not have: 6A 86", "FFF5030001" "00", "6A86"),
            ("a sector beyond the card: 6A 86", "FFF5001001" "00", "6A86"),
            ("a debit of three bytes: 67 00", "FFF6010006" "000102" "000007", "6700"),
            ("a credit by sector: 6A 86", "FFF7000404" "00000001", "6A86"),
            ("a CPU card debit below zero: 6A 80", "FFF602000D" "1001" "FFFFFFFF" + PRO_DATA.hex(), "6A80"),
            ("a restore of the CPU card: 6A 86", "FFF8020003" "1001" "00", "6A86"),
            ("an instruction past the reader's: 6A 81", "FFF9000000", "6A81"),
        ]:
            expect(name, card.sw(apdu), want)
        expect("none of them reached the reader", sim_requests(control, status_out), before)
        expect("the buzzer's frame reached the simulator", "beep" in open(sim_log, encoding="utf-8").read(), True)

        # Every answer from here on arrives damaged: the debit is carried
        # out, and its answer lost.
        start = image_value(image, 9)
        with open(control, "w") as fifo:
            fifo.write("fault bad-bcc 50\n")
        time.sleep(0.3)
        _, _, sw = card.send(bytes([0xFF, 0xF6, 0x01, 0x00, 0x07]) + by_file + value(6))
        with open(control, "w") as fifo:
            fifo.write("fault\n")
        expect("a debit whose answer is lost: 6F 01, not 90 00 nor a failure", sw, "6F01")
        expect("the simulator carried it out", image_value(image, 9), start - 6)
    # The application reads the value again, as 6F 01 asks it to.
    deadline = time.monotonic() + 10
    got = None
    while time.monotonic() < deadline and got is None:
        card = Card(reader)
        if card.connected == S.SCARD_S_SUCCESS:
            with card:
                # A new power-up: the reader's keys were wiped with the last.
                load_key(card, 0, DEFAULT_KEY)
                for block in (4, 8):
                    authenticate(card, block, 0)
                _, data, sw = card.send(bytes([0xFF, 0xF5, 0x01, 0x00, 0x04]) + by_file + b"\x00\x04")
                got = (data, sw) if sw != "6300" else None
        time.sleep(0.3)
    expect("a check then shows the value after the debit", got, (value(start - 6), "9000"))


def sam(reader):
    with Card(reader) as card:
        expect("the SAM's ATR", card.atr(), SAM_ATR)
        expect("a SAM command: SELECT of the master file", card.sw("00A4000002" "3F00"), "9000")
        _, challenge, sw = card.send("0084000008")
        expect("GET CHALLENGE of the SAM", (len(challenge), sw), (8, "9000"))


def reader_state(reader):
    _, context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
    hr, states = S.SCardGetStatusChange(context, 0, [(reader, S.SCARD_STATE_UNAWARE)])
    S.SCardReleaseContext(context)
    return states[0][1] if hr == S.SCARD_S_SUCCESS else 0


def empty(reader):
    state = reader_state(reader)
    report("the slot of a reader without a SAM is empty", state & S.SCARD_STATE_EMPTY != 0, "state %#x" % state)
    card = Card(reader)
    report("and cannot be connected", card.connected == S.SCARD_E_NO_SMARTCARD,
           S.SCardGetErrorMessage(card.connected))


def keys(reader, key_text):
    key = bytes.fromhex(key_text)
    with Card(reader) as card:
        load_key(card, 0, DEFAULT_KEY)
        expect("authenticate sector 2 with the delivery key", authenticate(card, 8, 0), "9000")
        trailer = key + TRANSPORT_ACCESS + DEFAULT_KEY
        expect("write a new key A into its trailer", update_binary(card, 11, trailer), "9000")
        expect("LOAD KEYS of the new key", load_key(card, 2, key), "9000")
        expect("GENERAL AUTHENTICATE with it", authenticate(card, 8, 2), "9000")
        expect("READ BINARY with it", read_binary(card, 8)[1], "9000")


def slot(reader, key_text):
    """Sector 2's key (set by `keys`) authenticated: the reader holds it."""
    with Card(reader) as card:
        load_key(card, 1, bytes.fromhex(key_text))
        expect("sector 2 read with its key through the reader's slot",
               (authenticate(card, 8, 1), read_binary(card, 8)[1]), ("9000", "9000"))


def parallel(reader_a, image_a, reader_b, image_b):
    rounds = 15
    spans = {}

    def work(reader, image):
        with Card(reader) as card:
            load_key(card, 0, DEFAULT_KEY)
            authenticate(card, 4, 0)
            start = time.monotonic()
            for _ in range(rounds):
                if read_binary(card, 4) != (image_block(image, 4), "9000"):
                    spans[reader] = None
                    return
            serial = card.send("FFCA000000")[1]
            spans[reader] = (start, time.monotonic(), serial)

    threads = [threading.Thread(target=work, args=pair) for pair in ((reader_a, image_a), (reader_b, image_b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    a, b = spans.get(reader_a), spans.get(reader_b)
    report("two readers read their own cards", a is not None and b is not None, repr(spans))
    if a and b:
        expect("each its own serial number", (a[2], b[2]), (image_block(image_a, 0)[:5], image_block(image_b, 0)[:5]))
        report("at the same time", max(a[0], b[0]) < min(a[1], b[1]), repr(spans))


def exclusive(reader):
    held = {}

    def holder():
        with Card(reader, S.SCARD_SHARE_EXCLUSIVE) as card:
            held["start"] = time.monotonic()
            time.sleep(1.0)
            held["sw"] = card.sw("FFCA000000")
            held["end"] = time.monotonic()

    thread = threading.Thread(target=holder)
    thread.start()
    while "start" not in held and thread.is_alive():
        time.sleep(0.01)
    refused = Card(reader)
    report("a second client is refused while the first holds the card exclusively",
           refused.connected == S.SCARD_E_SHARING_VIOLATION, S.SCardGetErrorMessage(refused.connected))
    if refused.connected == S.SCARD_S_SUCCESS:
        refused.__exit__()
    # It waits for the card to be free, as PC/SC applications do.
    _, context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
    state = S.SCARD_STATE_UNAWARE
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        hr, states = S.SCardGetStatusChange(context, 2000, [(reader, state)])
        if hr == S.SCARD_S_SUCCESS:
            state = states[0][1] & ~S.SCARD_STATE_CHANGED
            if not state & S.SCARD_STATE_EXCLUSIVE:
                break
    S.SCardReleaseContext(context)
    with Card(reader) as card:
        got = time.monotonic()
        expect("then gets it", card.sw("FFCA000000"), "9000")
    thread.join()
    expect("the first client's command went through", held.get("sw"), "9000")
    report("after the first client let it go", got >= held.get("end", got + 1), repr((held, got)))


def shared(reader):
    """The key slots and the authenticated sector are the reader's, seen by
    every client; a transaction keeps another client's commands out."""
    with Card(reader) as a, Card(reader) as b:
        expect("client A loads a key into slot 7", load_key(a, 7, DEFAULT_KEY), "9000")
        expect("client B authenticates sector 1 with A's slot", authenticate(b, 4, 7), "9000")
        expect("client A reads in the sector B authenticated", read_binary(a, 5)[1], "9000")
        expect("B authenticating sector 2 ends sector 1 for A as well", (authenticate(b, 8, 7), read_binary(a, 5)[1]),
               ("9000", "6982"))
        expect("A begins a transaction", S.SCardBeginTransaction(a.handle), S.SCARD_S_SUCCESS)
        expect("and authenticates sector 1", authenticate(a, 4, 7), "9000")
        done = {}

        def intruder():
            done["sw"] = b.sw(bytes([0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 8, 0x60, 7]))
            done["at"] = time.monotonic()

        thread = threading.Thread(target=intruder)
        thread.start()
        time.sleep(0.5)
        expect("inside A's transaction A's sector stays authenticated", read_binary(a, 5)[1], "9000")
        ended = time.monotonic()
        expect("A ends its transaction", S.SCardEndTransaction(a.handle, S.SCARD_LEAVE_CARD), S.SCARD_S_SUCCESS)
        thread.join(30)
        report("B's command waited for the end of A's transaction", done.get("sw") == "9000" and done["at"] >= ended,
               repr((done, ended)))


def event_state(context, reader, known, timeout_ms):
    """The reader's state once it differs from known, or after the wait."""
    hr, states = S.SCardGetStatusChange(context, timeout_ms, [(reader, known)])
    return states[0][1] & ~S.SCARD_STATE_CHANGED if hr == S.SCARD_S_SUCCESS else known


def flicker(reader, control):
    """The card leaves the field for 50 ms while a client reads from it:
    the driver learns it inside a command, and pcscd must still see the
    card go and come back (its event count moves on by both)."""
    _, context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
    state = event_state(context, reader, S.SCARD_STATE_UNAWARE, 0)
    events_before = state >> 16
    with Card(reader) as card:
        load_key(card, 0, DEFAULT_KEY)
        expect("a block read before the card leaves", (authenticate(card, 4, 0), read_binary(card, 4)[1]),
               ("9000", "9000"))

        def flick():
            with open(control, "w") as fifo:
                fifo.write("remove\n")
                fifo.flush()
                time.sleep(0.05)
                fifo.write("present\n")

        thread = threading.Thread(target=flick)
        deadline = time.monotonic() + 5
        thread.start()
        learnt = False
        while not learnt and time.monotonic() < deadline:
            hr, _, sw = card.send(bytes([0xFF, 0xB0, 0x00, 4, 0x10]))
            learnt = hr != S.SCARD_S_SUCCESS or sw != "9000"
        thread.join()
        report("a read while the card is out of the field fails", learnt, "every read went through")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (
            state & S.SCARD_STATE_PRESENT and (state >> 16) - events_before >= 2):
        state = event_state(context, reader, state, 1000)
    S.SCardReleaseContext(context)
    report("pcscd sees the card leave and come back", state & S.SCARD_STATE_PRESENT != 0 and
           (state >> 16) - events_before >= 2, "state %#x, events before %d" % (state, events_before))
    card = Card(reader)
    report("a client connects to it again", card.connected == S.SCARD_S_SUCCESS,
           S.SCardGetErrorMessage(card.connected))
    if card.connected == S.SCARD_S_SUCCESS:
        with card:
            expect("and reads its serial number", card.sw("FFCA000000"), "9000")


def silent(reader, control):
    with Card(reader) as card:
        expect("a command before the reader falls silent", card.sw("00A4000002" "3F00"), "9000")
        # The simulator's control input: it stops answering from here on.
        with open(control, "w") as fifo:
            fifo.write("fault ignore 1000\n")
        time.sleep(0.3)
        start = time.monotonic()
        hr, _, _ = card.send("00A4000002" "3F00")
        took = time.monotonic() - start
        report("a reader that stops answering gives an error", hr != S.SCARD_S_SUCCESS, "the command went through")
        report("within the library's deadlines", took < 10, "took %.1f s" % took)
    _, context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
    hr, names = S.SCardListReaders(context, [])
    S.SCardReleaseContext(context)
    report("pcscd still answers", hr == S.SCARD_S_SUCCESS and reader in names, S.SCardGetErrorMessage(hr))


def recover(reader, seconds):
    deadline = time.monotonic() + float(seconds)
    last = "no attempt"
    while time.monotonic() < deadline:
        card = Card(reader)
        if card.connected == S.SCARD_S_SUCCESS:
            with card:
                sw = card.sw("00A4000002" "3F00")
                if sw == "9000":
                    report("the reader works again after the simulator's restart", True)
                    return
                last = "SELECT answered %s" % sw
        else:
            last = S.SCardGetErrorMessage(card.connected)
        time.sleep(0.3)
    report("the reader works again after the simulator's restart", False, last)

# The public keys A of a formatted card's directory sector and NDEF sectors.
MAD_KEY_A = bytes.fromhex("A0A1A2A3A4A5")
NDEF_KEY_A = bytes.fromhex("D3F7D3F7D3F7")


def mad_crc(data):
    """CRC-8, polynomial 1D, preset C7: the directory's check byte."""
    crc = 0xC7
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def ndef(reader, uri):
    """A card formatted by icrw format, with a URI written by icrw ndef
    write, read through PC/SC alone: the directory with its public key,
    then the NDEF sectors with theirs, decoded here."""
    with Card(reader) as card:
        expect("LOAD KEYS of the directory's public key", load_key(card, 0, MAD_KEY_A), "9000")
        expect("authenticate sector 0 with it", authenticate(card, 1, 0), "9000")
        (one, sw1), (two, sw2) = read_binary(card, 1), read_binary(card, 2)
        directory = one + two
        expect("READ BINARY of the directory", (sw1, sw2, len(directory)), ("9000", "9000", 32))
        expect("its check byte matches", directory[0], mad_crc(directory[1:]))
        sectors = [s for s in range(1, 16) if directory[2 * s:2 * s + 2] == b"\x03\xe1"]
        report("the directory gives sectors to NDEF (03 E1 stored)", bool(sectors), fmt(directory))
        expect("LOAD KEYS of the NDEF public key", load_key(card, 1, NDEF_KEY_A), "9000")
        area = b""
        for sector in sectors:
            expect("authenticate NDEF sector %d with it" % sector, authenticate(card, 4 * sector, 1), "9000")
            for block in range(4 * sector, 4 * sector + 3):
                data, sw = read_binary(card, block)
                area += data if sw == "9000" else b""
        start = area.index(0x03)
        length = area[start + 1]
        record = area[start + 2:start + 2 + length]
        prefix = {0x04: "https://", 0x03: "http://", 0x00: ""}
        expect("the NDEF message is one URI record", record[:4], bytes([0xD1, 0x01, length - 4, 0x55]))
        expect("of the URI written", prefix.get(record[4], "?") + record[5:].decode("utf-8", "replace"), uri)


def wait_state(context, reader, state, flag, seconds):
    """Seconds until SCardGetStatusChange reports `flag`, or None."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        hr, states = S.SCardGetStatusChange(context, 100, [(reader, state)])
        if hr == S.SCARD_S_SUCCESS:
            state = states[0][1] & ~S.SCARD_STATE_CHANGED
            if state & flag:
                return time.monotonic() - start, state
    return None, state


def events(reader, control):
    """A card taken out of the field and put back, as SCardGetStatusChange
    sees them: each within 1.5 s."""
    _, context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
    took, state = wait_state(context, reader, S.SCARD_STATE_UNAWARE, S.SCARD_STATE_PRESENT, 5)
    report("the card is in the field", took is not None, "state %#x" % state)
    for line, flag, name in (("remove", S.SCARD_STATE_EMPTY, "removal"),
                             ("present", S.SCARD_STATE_PRESENT, "insertion")):
        with open(control, "w") as fifo:
            fifo.write(line + "\n")
        took, state = wait_state(context, reader, state, flag, 5)
        report("the %s is seen within 1.5 s" % name, took is not None and took <= 1.5,
               "after %s s, state %#x" % (took, state))
    S.SCardReleaseContext(context)


def killed(reader, pid):
    """The simulator killed while APDUs flow: a command fails, nothing hangs."""
    import os
    import signal
    with Card(reader) as card:
        expect("a command before the kill", card.sw("FFCA000000"), "9000")
        failed = None
        start = time.monotonic()
        killer = threading.Timer(0.3, os.kill, (int(pid), signal.SIGKILL))
        killer.start()
        while time.monotonic() - start < 15:
            hr, _, sw = card.send("00A4000002" "3F00")
            if hr != S.SCARD_S_SUCCESS or sw != "9000":
                failed = time.monotonic() - start
                break
        killer.join()
        report("a command fails once the simulator is gone", failed is not None, "every command went through")
    _, context = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
    hr, names = S.SCardListReaders(context, [])
    S.SCardReleaseContext(context)
    report("pcscd still answers", hr == S.SCARD_S_SUCCESS, S.SCardGetErrorMessage(hr))


COMMANDS = {"field": field, "vendor": vendor, "sam": sam, "empty": empty, "keys": keys, "slot": slot,
            "parallel": parallel, "exclusive": exclusive, "shared": shared, "flicker": flicker, "silent": silent,
            "recover": recover, "events": events, "killed": killed, "ndef": ndef}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    try:
        COMMANDS[sys.argv[1]](*sys.argv[2:])
    except Exception as error:  # a check that cannot run is a failed check
        report(sys.argv[1], False, "%s: %s" % (type(error).__name__, error))
    sys.exit(1 if results["fail"] else 0)
