#!/usr/bin/env python3
"""The workbench page in headless Chromium against `icrw ui --sim`.

Starts the workbench with its own simulator and a key file, checks that
requests without the token, with a foreign Origin or Host, and a replayed
confirmation are refused, then drives the page as a person would: the
serial number, the key file's sectors, a block read, written and read back,
a purse debited and read back after a lost answer, APDUs to the card (in
one card session, SELECT kept) and the SAM, the card removed and presented
in the simulator, a swap to a malformed image refused, the live trace.
In the browser itself, a page of another origin and a rebound host name
are refused. Neither key appears in the server's log, the trace or the
page, and a key sent in requests leaves no copy in a core of the server. Saves a screenshot of the main view. Prints one line per check and
ends with "workbench: N passed, M failed".

    workbench_test.py ICRW SCREENSHOT.png
"""
import glob
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

KEY = "FFFFFFFFFFFF"
WRONG_KEY = "A0A1A2A3A4A5"
REBOUND_HOST = "rebound.test"   # the browser resolves it to 127.0.0.1
WAIT = 20          # seconds; only a hang reaches it
PASSED = []
FAILED = []


def record(name, ok, detail=""):
    (PASSED if ok else FAILED).append(name)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)


def start_workbench(icrw, sim_options=(), ui_options=(), cwd=None, tmpdir=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ICRW_KEY", "ICRW_KEYS")}
    if tmpdir:
        env["TMPDIR"] = tmpdir
    proc = subprocess.Popen([os.path.abspath(icrw), "ui", "--no-browser", *ui_options, "--sim", *sim_options],
                            cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, text=True)
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(WAIT)
    if not line or not line[0].startswith("http://127.0.0.1:"):
        proc.kill()
        raise SystemExit("icrw ui printed no address: " + proc.stderr.read())
    # The server's log goes on; keep it (the pipe must never fill).
    proc.log = []
    threading.Thread(target=lambda: proc.log.extend(proc.stderr), daemon=True).start()
    return proc, line[0].strip()


def request(address, method, path, body=None, headers=None):
    """One request; returns (status, parsed JSON or text)."""
    url = urllib.parse.urlsplit(address)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=WAIT)
    data = None if body is None else json.dumps(body)
    all_headers = {"Content-Type": "application/json"}
    all_headers.update(headers or {})
    conn.request(method, path, body=data, headers=all_headers)
    response = conn.getresponse()
    text = response.read().decode("utf-8", "replace")
    conn.close()
    try:
        return response.status, json.loads(text)
    except ValueError:
        return response.status, text


def check_security(address):
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["token"][0]
    port = urllib.parse.urlsplit(address).port
    auth = {"X-Icrw-Token": token}
    cases = [
        ("a request without the token is refused", "GET", "/api/state", None, {}, 403),
        ("a wrong token is refused", "GET", "/api/state", None, {"X-Icrw-Token": "0" * 32}, 403),
        ("the page itself needs the token", "GET", "/", None, {}, 403),
        ("a foreign Origin is refused", "POST", "/api/card", {},
         dict(auth, Origin="http://evil.example"), 403),
        ("a foreign Host (DNS rebinding) is refused", "GET", "/api/state", None,
         dict(auth, Host="evil.example:%d" % port), 403),
        ("the token in a header is accepted", "GET", "/api/state", None, auth, 200),
        ("the server's own Origin is accepted", "POST", "/api/card", {},
         dict(auth, Origin="http://127.0.0.1:%d" % port), 200),
        ("a confirmation that was never handed out does nothing", "POST", "/api/confirm",
         {"confirm": "0" * 32}, auth, 400),
    ]
    for name, method, path, body, headers, want in cases:
        status, _ = request(address, method, path, body, headers)
        record(name, status == want, "HTTP %d, wanted %d" % (status, want))

    # A confirmation moves the value once; its replay is refused.
    target = {"target": {"sector": 4}, "key": {"mode": "A", "hex": KEY}}
    _, prepared = request(address, "POST", "/api/purse/prepare",
                          dict(target, operation="debit", amount=1), auth)
    _, first = request(address, "POST", "/api/confirm", {"confirm": prepared["confirm"]}, auth)
    status, _ = request(address, "POST", "/api/confirm", {"confirm": prepared["confirm"]}, auth)
    record("a confirmation is used once", first.get("value") == 999 and status == 400,
           "first %s, replay HTTP %d" % (first, status))
    _, restored = request(address, "POST", "/api/purse/prepare", dict(target, operation="restore"), auth)
    request(address, "POST", "/api/confirm", {"confirm": restored["confirm"]}, auth)

    # A debit whose answer is lost: the purse is read back afterwards.
    request(address, "POST", "/api/sim", {"action": "fault", "options": LOST_FILE_DEBIT}, auth)
    _, prepared = request(address, "POST", "/api/purse/prepare",
                          {"operation": "debit", "amount": 10, "target": {"app": "0001", "file": "02"},
                           "key": {"mode": "A", "hex": KEY}}, auth)
    _, lost = request(address, "POST", "/api/confirm", {"confirm": prepared["confirm"]}, auth)
    failure = lost.get("failure", {})
    record("a debit on a failed link is reported with the library's message and number",
           failure.get("link") is True and failure.get("call") == "decrement_purse_file"
           and failure.get("error", 0) != 0 and bool(failure.get("message")), str(lost))
    # The ignored request never reached the card.
    record("and the purse is read back after it",
           failure.get("read_back") == {"before": 500, "value": 500, "took_effect": False},
           str(failure.get("read_back")))
    request(address, "POST", "/api/sim", {"action": "fault", "options": ""}, auth)
    return auth


# A file purse's debit: the card's opening when it is prepared and again
# when it is confirmed, the 16 key loads and the read of the value before
# are answered, the debit itself is not.
LOST_FILE_DEBIT = "--fault-after 19 --ignore 1"


def check_card_bound(address, auth):
    """A confirmation is carried out on the card it was prepared on only."""
    key = {"mode": "A", "hex": KEY}
    operations = [
        ("debit", "/api/purse/prepare", {"operation": "debit", "amount": 5, "target": {"sector": 4}, "key": key},
         "debit 5 from the purse of sector 4 of card 1A2B3C4D5E"),
        ("write", "/api/block/prepare", {"block": 9, "data": "11" * 16, "key": key},
         "write " + "11" * 16 + " to block 9 of card 1A2B3C4D5E"),
    ]
    def card_state():
        _, purse = request(address, "POST", "/api/purse/check", {"target": {"sector": 4}, "key": key}, auth)
        _, block = request(address, "POST", "/api/block/read", {"block": 9, "key": key}, auth)
        return purse.get("value"), block.get("data")

    before = card_state()
    for name, path, body, summary in operations:
        _, prepared = request(address, "POST", path, body, auth)
        record("a prepared %s names its card" % name,
               prepared.get("summary") == summary and prepared.get("serial") == "1A2B3C4D5E", str(prepared))
        _, swapped = request(address, "POST", "/api/sim", {"action": "swap-blank"}, auth)
        status, refused = request(address, "POST", "/api/confirm", {"confirm": prepared.get("confirm", "")}, auth)
        message = refused.get("message", "") if isinstance(refused, dict) else ""
        record("and is refused on another card", status == 400 and "not 1A2B3C4D5E" in message
               and str(swapped.get("serial")) in message, "HTTP %d %s" % (status, refused))
        _, back = request(address, "POST", "/api/sim", {"action": "swap", "image": "card.img"}, auth)
        record("the workbench's own card comes back by its name", back.get("serial") == "1A2B3C4D5E", str(back))
    after = card_state()
    record("and nothing was done on either card", after == before and before[0] is not None,
           "%s, before %s" % (after, before))


def check_key_hints(address, auth):
    """A refused key's failure answer carries its hint and the English beside
    the library's message; key B readable under the transport configuration
    FF 07 80 is said to be no key, a wrong key A to be wrong."""
    _, readable = request(address, "POST", "/api/block/read", {"block": 9, "key": {"mode": "B", "hex": KEY}}, auth)
    failure = readable.get("failure", {})
    record("a refused key B that is readable says so in the answer's hint",
           failure.get("error") == 21 and failure.get("explanation") == "the card refused the key"
           and "key B is readable here, so the card does not accept it as a key" in failure.get("hint", "")
           and "wrong" not in failure.get("hint", ""), str(readable))
    _, wrong = request(address, "POST", "/api/purse/check",
                       {"target": {"sector": 4}, "key": {"mode": "A", "hex": WRONG_KEY}}, auth)
    hint = wrong.get("failure", {}).get("hint", "")
    record("a wrong key A is called wrong", "sector 4 refused key A" in hint and "that key is wrong" in hint
           and WRONG_KEY not in hint, str(wrong))


def check_directory_beside_grid(address, auth):
    """Reading the whole card gives its directory, each sector's identifier
    stored and in the directory's notation, and says why there is no NDEF
    message: the simulator's default card gives sectors 1 and 2 to
    application 0001 and none to NDEF."""
    _, card = request(address, "POST", "/api/card/read", {"key": {"mode": "A", "hex": KEY}}, auth)
    directory = card.get("directory") or {}
    sectors = directory.get("sectors") or [{}]
    record("the card read gives the directory beside the grid",
           directory.get("problem") is None and sectors[0].get("stored") == "0001" and sectors[0].get("aid") == "0100"
           and sectors[2].get("name") == "free", str(directory)[:300])
    record("and says why no NDEF message is decoded",
           (card.get("ndef") or {}).get("problem") == "the directory gives no sector to NDEF", str(card.get("ndef")))


def check_malformed(address, auth):
    """Malformed fields are refused with a message of the workbench's own."""
    cases = [
        ("a block number given as text", "POST", "/api/block/read", {"block": "4"}, 400),
        ("an operation given as a number", "POST", "/api/purse/prepare", {"operation": 5}, 400),
        ("a key given as a number", "POST", "/api/card/read", {"key": {"mode": "A", "hex": 123}}, 400),
        ("a key mode that is no mode", "POST", "/api/card/read", {"key": {"mode": "C", "hex": ""}}, 400),
        ("an APDU's destination given as a list", "POST", "/api/apdu", {"to": ["sam"], "apdus": ["00"]}, 400),
        ("APDUs given as one text", "POST", "/api/apdu", {"apdus": "00A40000021001"}, 400),
        ("an empty list of APDUs", "POST", "/api/apdu", {"apdus": []}, 400),
        ("an APDU of the list that is not hex", "POST", "/api/apdu", {"apdus": ["00A4", "zz"]}, 400),
        ("a confirmation given as an object", "POST", "/api/confirm", {"confirm": {}}, 400),
        ("an image given as a path", "POST", "/api/sim", {"action": "swap", "image": "cards/card.img"}, 400),
        ("an image outside the workbench's folder", "POST", "/api/sim", {"action": "swap", "image": "../x.img"}, 400),
        ("an image the folder does not hold", "POST", "/api/sim", {"action": "present", "image": "none.img"}, 400),
        ("a trace position that is no number", "GET", "/api/trace?after=x", None, 400),
        ("a body that is not JSON", "POST", "/api/card", "[1, 2", 400),
        ("a body over 64 KiB", "POST", "/api/card", {"pad": "0" * 70000}, 413),
    ]
    for name, method, path, body, want in cases:
        if isinstance(body, str):
            url = urllib.parse.urlsplit(address)
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=WAIT)
            conn.request(method, path, body=body, headers=dict(auth, **{"Content-Type": "application/json"}))
            response = conn.getresponse()
            status, raw = response.status, response.read()
            conn.close()
            try:
                answer = json.loads(raw)
            except ValueError:
                answer = raw.decode("utf-8", "replace")
        else:
            status, answer = request(address, method, path, body, auth)
        message = answer.get("message", "") if isinstance(answer, dict) else ""
        record("%s is refused: HTTP %d" % (name, want),
               status == want and (want != 400 or bool(message)) and "exception" not in str(answer),
               "HTTP %d %s" % (status, answer))


def check_bodiless_post(address, auth):
    """A POST without a body (no Content-Length) gets a message, not a bare 400."""
    url = urllib.parse.urlsplit(address)
    s = socket.create_connection((url.hostname, url.port), timeout=WAIT)
    s.sendall(("POST /api/card HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Icrw-Token: %s\r\nConnection: close\r\n\r\n"
               % (url.port, auth["X-Icrw-Token"])).encode())
    answer = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    s.close()
    head, _, body = answer.decode("utf-8", "replace").partition("\r\n\r\n")
    try:
        message = json.loads(body).get("message", "")
    except ValueError:
        message = ""
    record("a POST without a body is answered with a message",
           head.startswith("HTTP/1.1 400") and "needs a body" in message, answer[:300])
    status, _ = request(address, "POST", "/api/card", None, auth)   # Content-Length: 0
    record("and one with an empty body of length 0 is taken as {}", status == 200, "HTTP %d" % status)


def check_apdu_sessions(address, auth):
    """The card stays open from one APDU request to the next, until it is
    closed or another card command opens it; a script runs in order."""
    def apdus(*lines, **options):
        _, answer = request(address, "POST", "/api/apdu", dict(options, apdus=list(lines)), auth)
        return answer

    def sws(answer):
        return [e["sw"] for e in answer.get("exchanges", [])]

    request(address, "POST", "/api/card", {}, auth)   # no session from before
    script = apdus(SELECT_PURSE, GET_BALANCE)
    record("a script of two APDUs runs in order on one card session",
           sws(script) == ["9000", "9000"] and script["exchanges"][1]["response"] == "000027109000"
           and script.get("session") == "1A2B3C4D5E", str(script))
    request(address, "POST", "/api/card", {}, auth)
    first, second = apdus(SELECT_PURSE), apdus(GET_BALANCE)
    record("SELECT in one request stays selected for the next",
           sws(first) == ["9000"] and sws(second) == ["9000"], "%s / %s" % (first, second))
    request(address, "POST", "/api/purse/check", {"target": {"sector": 4}, "key": {"mode": "A", "hex": KEY}}, auth)
    _, state = request(address, "GET", "/api/state", None, auth)
    after = apdus(GET_BALANCE)
    record("another card command ends the session", state.get("apdu_session") is None
           and sws(after) == ["6985"], "state %s, then %s" % (state.get("apdu_session"), after))
    apdus(SELECT_PURSE)
    _, closed = request(address, "POST", "/api/apdu/close", {}, auth)
    after = apdus(GET_BALANCE)
    record("closing the session ends it", closed.get("closed") == "1A2B3C4D5E" and sws(after) == ["6985"],
           "%s, then %s" % (closed, after))
    request(address, "POST", "/api/card", {}, auth)
    stopped = apdus(GET_BALANCE, SELECT_PURSE, GET_BALANCE, stop_on_failure=True)
    record("a script asked to stop at the first failure stops there",
           stopped.get("ok") is True and sws(stopped) == ["6985"] and stopped.get("stopped") == 0
           and stopped.get("skipped") == 2, str(stopped))
    through = apdus(GET_BALANCE, SELECT_PURSE, GET_BALANCE)
    record("and without it runs on", sws(through) == ["6985", "9000", "9000"], str(through))
    sam = apdus("00A40000023F00", "0084000004", to="sam")
    record("the SAM takes the same scripts", sws(sam) == ["9000", "9000"] and "session" not in sam, str(sam))


def check_sim_refusals(address, auth, folder):
    """A control line the simulator refuses is a failure with its reason."""
    with open(os.path.join(folder, "bad.img"), "w") as f:
        f.write("block 00 zz\n")
    _, swapped = request(address, "POST", "/api/sim", {"action": "swap", "image": "bad.img"}, auth)
    _, status = request(address, "POST", "/api/sim", {"action": "status"}, auth)
    card = json.loads(status.get("status", "{}")).get("card", "")
    record("a swap to a malformed image fails with the simulator's reason, and the card stays",
           swapped.get("ok") is False and "bad.img: line 1" in swapped.get("message", "")
           and folder not in swapped.get("message", "") and card.endswith("/card.img"),
           "%s; card %s" % (swapped, card))
    _, fault = request(address, "POST", "/api/sim", {"action": "fault", "options": "--bogus 1"}, auth)
    record("so does a fault option the simulator does not know",
           fault.get("ok") is False and "--bogus" in fault.get("message", ""), str(fault))


def check_sim_words(icrw):
    """Options of icrw ui after --sim went to the simulator: said so."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([icrw, "ui", "--sim", "--no-browser"], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=WAIT, env=env)
    record("icrw ui --sim --no-browser explains that the words after --sim go to the simulator",
           run.returncode == 2 and "every word after --sim goes to the simulator" in run.stderr
           and "put it before --sim" in run.stderr and not run.stdout, "exit %d: %s" % (run.returncode, run.stderr))


SELECT_PURSE = "00A40000021001"
GET_BALANCE = "805C000204"


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def raw_get(url, path, extra=""):
    """A GET on a socket of its own; returns the socket and the status line's start."""
    s = socket.create_connection((url.hostname, url.port), timeout=WAIT)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (path, url.port, extra)).encode())
    return s, s.recv(64).decode("ascii", "replace")


def status_of(answer):
    return int(answer.split(" ")[1]) if answer.startswith("HTTP/1.1 ") else 0


def check_slow_clients(address, auth, proc):
    """Clients that trickle their headers or send a huge request line
    neither stall the token's requests nor swell the server."""
    url = urllib.parse.urlsplit(address)
    host = "Host: 127.0.0.1:%d\r\n" % url.port
    # One more than the threads cpp-httplib would give the connections.
    tricklers = []
    for _ in range(max(8, (os.cpu_count() or 1) - 1) + 1):
        s = socket.create_connection((url.hostname, url.port), timeout=WAIT)
        s.sendall(("GET /api/state HTTP/1.1\r\n" + host + "X-Slow: ").encode())
        tricklers.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(0.5):
            for s in tricklers:
                try:
                    s.send(b"x")
                except OSError:
                    pass

    def long_line():
        try:
            s = socket.create_connection((url.hostname, url.port), timeout=WAIT)
            s.sendall(b"GET /")
            chunk = b"A" * (1 << 20)
            for _ in range(64):
                s.sendall(chunk)
            s.sendall((" HTTP/1.1\r\n" + host + "\r\n").encode())
            s.close()
        except OSError:
            pass   # the server closed it, as it should

    before = resident_kib(proc.pid)
    threads = [threading.Thread(target=trickle, daemon=True), threading.Thread(target=long_line, daemon=True)]
    for t in threads:
        t.start()
    time.sleep(1)
    start = time.monotonic()
    status, _ = request(address, "GET", "/api/state", None, auth)
    elapsed = time.monotonic() - start
    record("with %d trickling clients and a 64 MB request line the token's request is answered"
           % len(tricklers), status == 200 and elapsed < 3, "HTTP %d after %.1f s" % (status, elapsed))
    threads[1].join(WAIT)
    grown = resident_kib(proc.pid) - before
    record("and the server grows by a few MB at most", grown < 8 * 1024, "%d KiB" % grown)
    tricklers[0].settimeout(WAIT)
    try:
        answer = tricklers[0].recv(200).decode("ascii", "replace")
    except OSError as e:
        answer = str(e)
    record("a client whose headers come too slowly gets 408", answer.startswith("HTTP/1.1 408"), answer)
    stop.set()
    for s in tricklers:
        s.close()

    # Bodies that come slowly, from clients with the token, hold places in
    # the gate and no worker: more of them than workers stall nobody.
    token = "X-Icrw-Token: %s\r\n" % auth["X-Icrw-Token"]
    slow_bodies = []
    for _ in range(12):
        s = socket.create_connection((url.hostname, url.port), timeout=WAIT)
        s.sendall(("POST /api/card HTTP/1.1\r\n" + host + token +
                   "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{").encode())
        slow_bodies.append(s)
    time.sleep(0.5)
    start = time.monotonic()
    status, _ = request(address, "GET", "/api/state", None, auth)
    elapsed = time.monotonic() - start
    record("with 12 slow bodies sent with the token, another request is answered",
           status == 200 and elapsed < 3, "HTTP %d after %.1f s" % (status, elapsed))
    slow_bodies[0].settimeout(WAIT)
    try:
        answer = slow_bodies[0].recv(200).decode("ascii", "replace")
    except OSError as e:
        answer = str(e)
    record("and a body that comes too slowly gets 408", answer.startswith("HTTP/1.1 408"), answer)
    for s in slow_bodies:
        s.close()

    # Event streams are bounded; once closed their places are free again.
    streams = [raw_get(url, "/api/trace/stream", token) for _ in range(5)]
    codes = [status_of(answer) for _, answer in streams]
    record("a fifth event stream is refused", codes == [200] * 4 + [429], str(codes))
    for s, _ in streams:
        s.close()
    deadline = time.monotonic() + WAIT
    status = 0
    while time.monotonic() < deadline and status != 200:
        time.sleep(0.5)
        s, answer = raw_get(url, "/api/trace/stream", token)
        s.close()
        status = status_of(answer)
    # The probe's own stream must end too before the page opens its own.
    time.sleep(2.5)
    record("and closed streams free their places", status == 200, "HTTP %d" % status)


def stop_workbench(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(WAIT)
        return proc.returncode == 0
    except subprocess.TimeoutExpired:
        proc.kill()
        return False


def check_stop_signals(icrw):
    """Each signal that ends the workbench removes its private folder."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        tmpdir = tempfile.mkdtemp(prefix="icrw-ui-signal-")
        try:
            proc, _ = start_workbench(icrw, tmpdir=tmpdir)
            made = glob.glob(os.path.join(tmpdir, "icrw-ui-*"))
            proc.send_signal(sig)
            try:
                proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            left = glob.glob(os.path.join(tmpdir, "icrw-ui-*"))
            record("the workbench ends on %s and removes its private folder" % sig.name,
                   proc.returncode == 0 and len(made) == 1 and not left,
                   "exit %s, folders before %s, after %s" % (proc.returncode, made, left))
        finally:
            shutil.rmtree(tmpdir, ignore_errors=True)


def check_slow_reader(icrw):
    """The words after --sim reach the simulator; the speed found is shown."""
    proc, address = start_workbench(icrw, ("--baud", "9600"))
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["token"][0]
    _, state = request(address, "GET", "/api/state", None, {"X-Icrw-Token": token})
    record("a reader at 9600 bps is found at that speed", state.get("speed") == 9600, str(state))
    record("and the workbench ends on SIGTERM", stop_workbench(proc))


def browser(profile):
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1440,1900", "--host-resolver-rules=MAP %s 127.0.0.1" % REBOUND_HOST):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def wait_for(driver, name, condition):
    try:
        WebDriverWait(driver, WAIT).until(lambda d: condition(d))
        record(name, True)
        return True
    except TimeoutException:
        record(name, False, "not seen within %d s" % WAIT)
        return False


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


class ForeignPage(http.server.BaseHTTPRequestHandler):
    """A page of another origin that tries to take the card out of the field."""
    target = ""

    def do_GET(self):
        script = ("fetch(%s, {method: 'POST', mode: 'no-cors', credentials: 'include', "
                  "headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({action: 'remove'})})"
                  ".then(() => { document.title = 'sent'; }, () => { document.title = 'failed'; });"
                  % json.dumps(self.target + "/api/sim"))
        body = ("<!DOCTYPE html><title>foreign</title><script>%s</script>" % script).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def check_browser_refusals(driver, address, auth, proc):
    """The refusals as a browser meets them: no cookie yet, a rebound host
    name, and a page of another origin holding the cookie."""
    url = urllib.parse.urlsplit(address)
    base = "http://127.0.0.1:%d" % url.port
    driver.get(base + "/")
    record("in the browser, the page without the token is refused",
           "no valid token" in driver.find_element(By.TAG_NAME, "body").text, driver.page_source[:200])
    driver.get("http://%s:%d/?%s" % (REBOUND_HOST, url.port, url.query))
    record("in the browser, a host name rebound to 127.0.0.1 is refused",
           "only to its own address" in driver.find_element(By.TAG_NAME, "body").text, driver.page_source[:200])

    # Once the page has set its cookie, a page on another port of
    # 127.0.0.1 (the same site, so the cookie goes along) tries a POST.
    driver.get(address)
    WebDriverWait(driver, WAIT).until(lambda d: text(d, "serial") == "1A2B3C4D5E")
    ForeignPage.target = base
    foreign = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignPage)
    threading.Thread(target=foreign.serve_forever, daemon=True).start()
    seen = len(proc.log)
    try:
        driver.get("http://127.0.0.1:%d/" % foreign.server_address[1])
        WebDriverWait(driver, WAIT).until(lambda d: d.title in ("sent", "failed"))
    finally:
        foreign.shutdown()
        foreign.server_close()
    _, status = request(address, "POST", "/api/sim", {"action": "status"}, auth)
    present = json.loads(status.get("status", "{}")).get("present")
    record("in the browser, another origin's request is refused and changes nothing",
           present is True and any("POST /api/sim 403" in l for l in proc.log[seen:]),
           "present=%s, log %s" % (present, proc.log[seen:]))


def drive_page(driver, address, screenshot, auth):
    driver.get(address)
    record("the printed address leads to the page without the token in it",
           "token=" not in driver.current_url, driver.current_url)
    wait_for(driver, "the serial number is shown", lambda d: text(d, "serial") == "1A2B3C4D5E")
    wait_for(driver, "the connection shows the speed found and the reader information",
             lambda d: text(d, "conn-speed") == "115200 bps" and "ICRW" in text(d, "conn-info"))

    # The key file knows sectors 0 and 4 only. The reader's slots hold the
    # right key for every sector already (the debits above loaded it), but
    # "from the key file" must not use a key the file does not give.
    driver.find_element(By.ID, "key-file").click()
    driver.find_element(By.ID, "read-card").click()
    wait_for(driver, "the key file's keys read their sectors, and only those",
             lambda d: text(d, "key-file-choice") == "from the key file keys.txt"
             and "E8030000" in text(d, "block-17") and "not read" in text(d, "block-4")
             and "has no key A for sector 1" in text(d, "block-5")
             and "manufacturer block" in text(d, "block-0"))
    driver.find_element(By.ID, "key-file").click()

    driver.find_element(By.ID, "key-hex").send_keys(KEY)
    driver.find_element(By.ID, "read-card").click()
    wait_for(driver, "the grid shows the card's blocks", lambda d: text(d, "block-4").find("00010003") >= 0)
    wait_for(driver, "the block and sector inputs are bounded by the card's layout",
             lambda d: d.find_element(By.ID, "block-number").get_attribute("max") == "63"
             and d.find_element(By.ID, "purse-sector").get_attribute("max") == "15"
             and d.find_element(By.ID, "block-data").get_attribute("maxlength") == "32")
    wait_for(driver, "trailers are shown with both keys masked",
             lambda d: "************ FF078069 ************" in text(d, "block-7"))
    wait_for(driver, "access conditions are decoded in words",
             lambda d: "0 0 0: read A or B, write A or B" in text(d, "block-5")
             and "0 0 1: key A read never, write A" in text(d, "block-7"))

    driver.find_element(By.ID, "block-12").click()
    data = driver.find_element(By.ID, "block-data")
    data.clear()
    data.send_keys("00112233445566778899aabbccddeeff")
    driver.find_element(By.ID, "block-write").click()
    wait_for(driver, "a write asks for confirmation on its card first",
             lambda d: text(d, "block-confirm-text") ==
             "Write 00112233445566778899AABBCCDDEEFF to block 12 of card 1A2B3C4D5E?")
    driver.find_element(By.ID, "block-confirm-yes").click()
    wait_for(driver, "a block is written", lambda d: "block 12 written" in text(d, "block-result"))
    data.clear()
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "the block reads back",
             lambda d: d.find_element(By.ID, "block-data").get_attribute("value") ==
             "00112233445566778899AABBCCDDEEFF" and "block 12 read" in text(d, "block-result"))

    key_box = driver.find_element(By.ID, "key-hex")
    key_box.clear()
    key_box.send_keys(WRONG_KEY)
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "a wrong key shows the library's message, error number, English and reader status",
             lambda d: "readblock_h: 卡片认证失败。 (error 21: the card refused the key, reader status 81)"
             in text(d, "block-error") and "sector 3 refused key A" in text(d, "block-error"))
    message = driver.find_element(By.CSS_SELECTOR, "#block-error span.zh")
    font = message.value_of_css_property("font-family")
    record("the Chinese message is marked as Chinese and asks for a CJK font",
           message.text == "卡片认证失败。" and message.get_attribute("lang") == "zh-CN"
           and "Noto Sans CJK SC" in font, "%r %r" % (message.text, font))
    Select(driver.find_element(By.ID, "key-mode")).select_by_value("B")
    key_box.clear()
    key_box.send_keys(KEY)
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "a refused key B that is readable is shown as such",
             lambda d: "key B is readable here, so the card does not accept it as a key" in text(d, "block-error"))
    Select(driver.find_element(By.ID, "key-mode")).select_by_value("A")
    key_box.clear()
    key_box.send_keys(KEY)

    driver.find_element(By.ID, "purse-check").click()
    wait_for(driver, "the purse's value is shown", lambda d: text(d, "purse-value") == "1000")
    amount = driver.find_element(By.ID, "purse-amount")
    amount.clear()
    amount.send_keys("300")
    driver.find_element(By.ID, "purse-debit").click()
    wait_for(driver, "a debit asks for confirmation first",
             lambda d: "Debit 300 from the purse of sector 4 of card 1A2B3C4D5E?" in text(d, "purse-confirm-text")
             and text(d, "purse-value") == "1000")
    driver.find_element(By.ID, "purse-confirm-yes").click()
    wait_for(driver, "the debited purse shows its new value", lambda d: text(d, "purse-value") == "700")

    # A debit whose answer is lost: the page shows the value read back.
    driver.find_element(By.ID, "sim-fault").send_keys(LOST_FILE_DEBIT)
    driver.find_element(By.ID, "sim-fault-set").click()
    WebDriverWait(driver, WAIT).until(lambda d: "faults: " + LOST_FILE_DEBIT in text(d, "sim-result"))
    driver.find_element(By.ID, "purse-by-file").click()
    amount.clear()
    amount.send_keys("10")
    driver.find_element(By.ID, "purse-debit").click()
    WebDriverWait(driver, WAIT).until(lambda d: "purse file 0001/02" in text(d, "purse-confirm-text"))
    driver.find_element(By.ID, "purse-confirm-yes").click()
    wait_for(driver, "after a lost answer the page shows the value read back",
             lambda d: text(d, "purse-value") == "500"
             and "read back 500: the operation did not take effect" in text(d, "purse-result")
             and "decrement_purse_file:" in text(d, "purse-error")
             and "reader status none" in text(d, "purse-error")
             and "the serial link failed" in text(d, "purse-error"))
    driver.find_element(By.ID, "sim-fault").clear()
    driver.find_element(By.ID, "sim-fault-set").click()
    WebDriverWait(driver, WAIT).until(lambda d: "no faults" in text(d, "sim-result"))

    # As a new user does it: SELECT, Send, then GET BALANCE, Send.
    hex_box = driver.find_element(By.ID, "apdu-hex")
    hex_box.send_keys(SELECT_PURSE)
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "an APDU is answered and its status word explained",
             lambda d: first_history(d) == "card → %s ← 9000: success" % SELECT_PURSE)
    hex_box.clear()
    hex_box.send_keys(GET_BALANCE)
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "the application selected by one Send is still selected for the next: 9000 twice",
             lambda d: first_history(d) == "card → %s ← 00002710 9000: success" % GET_BALANCE
             and "Card session open on card 1A2B3C4D5E" in text(d, "apdu-session"))
    driver.find_element(By.ID, "purse-check").click()
    wait_for(driver, "another card command ends the card session on the page",
             lambda d: text(d, "apdu-session").startswith("No card session"))
    hex_box.clear()
    hex_box.send_keys("%s\n# a comment\n%s  \n\n%s" % (GET_BALANCE, SELECT_PURSE.replace("0000", "00 00"), GET_BALANCE))
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "a script stops at its first failure when asked",
             lambda d: first_history(d) == "stopped at APDU 1: 2 not sent"
             and "6985: conditions of use" in text(d, "apdu-history"))
    driver.find_element(By.ID, "apdu-stop").click()
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "and runs whole, one line an APDU, when not",
             lambda d: [" ".join(i.text.split()) for i in d.find_elements(By.CSS_SELECTOR, "#apdu-history li")][:2]
             == ["card → %s ← 00002710 9000: success" % GET_BALANCE, "card → %s ← 9000: success" % SELECT_PURSE])
    driver.find_element(By.ID, "apdu-stop").click()
    driver.find_element(By.ID, "apdu-close").click()
    wait_for(driver, "the card session is closed from the page",
             lambda d: first_history(d) == "card session on card 1A2B3C4D5E closed"
             and text(d, "apdu-session").startswith("No card session"))
    hex_box.clear()
    hex_box.clear()
    hex_box.send_keys("00A40000020000")
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "an error status word is explained",
             lambda d: "6A82: file or application not found" in text(d, "apdu-history"))
    Select(driver.find_element(By.ID, "apdu-to")).select_by_value("sam")
    driver.find_element(By.ID, "sam-reset").click()
    wait_for(driver, "the SAM is reset and its ATR shown", lambda d: "ATR 3B" in text(d, "apdu-history"))
    hex_box.clear()
    hex_box.send_keys("0084000008")
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "the SAM answers its challenge, explained",
             lambda d: first_history(d).startswith("SAM → 0084000008")
             and first_history(d).endswith("9000: success") and len(first_history(d)) > 45)
    hex_box.clear()
    hex_box.send_keys("00B0000000")
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "a SAM error status word is explained",
             lambda d: first_history(d).endswith("6D00: instruction (INS) not supported"))

    wait_for(driver, "the trace shows the frames as decoded",
             lambda d: "read-block" in text(d, "trace") and "key-bytes=redacted" in text(d, "trace"))
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(screenshot)
    record("a screenshot of the main view is saved", os.path.getsize(screenshot) > 10000, screenshot)

    source = driver.page_source.upper().replace(" ", "")
    record("the keys are nowhere in the page", KEY not in source and WRONG_KEY not in source)

    record("the page has an icon of its own",
           driver.execute_script("const l = document.querySelector('link[rel=icon]'); return l && l.href;")
           .endswith("/favicon.svg")
           and driver.execute_script("return fetch('/favicon.svg').then(r => r.status + ' ' + "
                                     "r.headers.get('Content-Type'))") == "200 image/svg+xml")

    driver.find_element(By.ID, "sim-image").send_keys("bad.img")
    driver.find_element(By.ID, "sim-swap").click()
    wait_for(driver, "a swap to a malformed image shows the simulator's reason, and the card stays",
             lambda d: "the simulator refused" in text(d, "sim-error") and "bad.img: line 1" in text(d, "sim-error")
             and text(d, "serial") == "1A2B3C4D5E")
    wait_for(driver, "the grid shows the card before it leaves", lambda d: "00010003" in text(d, "block-4"))
    driver.find_element(By.ID, "sim-remove").click()
    wait_for(driver, "a card removed in the simulator is reported",
             lambda d: text(d, "serial") == "no card in the field"
             and text(d, "sim-result").startswith("no card in the field")
             and "opencard_h: 天线周围没有卡片。 (error 1: no card in the field, reader status 00)"
             in text(d, "card-error"))
    wait_for(driver, "and its blocks leave the grid",
             lambda d: "card 1A2B3C4D5E left the field" in text(d, "grid-note")
             and "not read" in text(d, "block-4") and "00010003" not in text(d, "grid")
             and text(d, "purse-value") == "–")
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "a read without a card shows the library's message and numbers",
             lambda d: "readblock_h" in text(d, "block-error") or "opencard_h" in text(d, "block-error"))
    error = text(driver, "block-error")
    record("the error names its number and the reader status",
           "(error " in error and "reader status" in error, error)
    driver.find_element(By.ID, "sim-present").click()
    wait_for(driver, "the card presented again is found", lambda d: text(d, "serial") == "1A2B3C4D5E")
    # The field changed from outside the page: the page learns it from the
    # workbench's card events, without a click.
    request(address, "POST", "/api/sim", {"action": "remove"}, auth)
    wait_for(driver, "a card leaving is shown without a click", lambda d: text(d, "card-badge") == "no card")
    request(address, "POST", "/api/sim", {"action": "present"}, auth)
    wait_for(driver, "a card arriving is shown without a click",
             lambda d: text(d, "card-badge") == "card 1A2B3C4D5E")
    driver.find_element(By.ID, "sim-swap-blank").click()
    wait_for(driver, "a swapped card shows its own serial number",
             lambda d: len(text(d, "serial")) == 10 and text(d, "serial") != "1A2B3C4D5E")


def first_history(driver):
    items = driver.find_elements(By.CSS_SELECTOR, "#apdu-history li")
    return " ".join(items[0].text.split()) if items else ""


def check_no_keys_kept(address, auth, proc):
    """Neither key is in the server's log or in any line of the trace."""
    log = "".join(proc.log).upper()
    record("the server's log names no key",
           bool(log) and KEY not in log and WRONG_KEY not in log, "".join(proc.log)[-400:])
    # The trace writes frames as spaced bytes: compare without the spaces.
    texts, after = [], 0
    while True:
        _, page = request(address, "GET", "/api/trace?after=%d" % after, None, auth)
        lines = page.get("lines", [])
        if not lines:
            break
        texts += [l["text"].upper().replace(" ", "") for l in lines]
        after = lines[-1]["number"]
    record("the trace carries no key",
           any("LOAD-KEY" in t for t in texts) and not any(KEY in t or WRONG_KEY in t for t in texts),
           "%d lines" % len(texts))


CORE_KEY = "5AC3963CA569"   # free of 00 and FF: found only where it was put


def core_memory(path):
    """The process memory a core holds: its LOAD segments (not its notes,
    whose saved registers hold whatever a thread handled last)."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if kind == 1:   # PT_LOAD
            yield data[offset:offset + size]


def check_core_keeps_no_typed_key(address, auth, proc, folder):
    """A key typed into requests is in no freed HTTP body or JSON string:
    a core of the server after the requests holds no copy of its text."""
    for key in (CORE_KEY, CORE_KEY.lower()):
        request(address, "POST", "/api/block/read", {"block": 9, "key": {"mode": "A", "hex": key}}, auth)
        request(address, "POST", "/api/purse/check", {"target": {"sector": 4}, "key": {"mode": "B", "hex": key}}, auth)
        request(address, "POST", "/api/card/read", {"key": {"mode": "A", "hex": key}}, auth)
    request(address, "GET", "/api/state", None, auth)
    # A core takes about the process's mapped size: never fill the disk.
    with open("/proc/%d/status" % proc.pid) as f:
        mapped_kib = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
    if shutil.disk_usage(folder).free < mapped_kib * 1024 + (1 << 30):
        record("a core of the workbench holds no typed key", False, "no room for a core of %d KiB" % mapped_kib)
        return
    core = os.path.join(folder, "workbench.core")
    done = subprocess.run(["gcore", "-o", core, str(proc.pid)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    cores = glob.glob(core + "*")
    if done.returncode != 0 or not cores:
        record("a core of the workbench holds no typed key", False, "gcore: " + done.stderr[-300:])
        return
    found = sum(segment.count(form.encode()) for segment in core_memory(cores[0])
                for form in (CORE_KEY, CORE_KEY.lower()))
    for c in cores:
        os.remove(c)
    record("a core of the workbench holds no typed key", found == 0, "%d copies of its text" % found)


def main():
    icrw, screenshot = sys.argv[1], sys.argv[2]
    check_slow_reader(icrw)
    check_stop_signals(icrw)
    profile = tempfile.mkdtemp(prefix="icrw-chromium-")
    key_file = os.path.join(profile, "keys.txt")
    # Owner-only from the start: the workbench refuses a key file others may read.
    with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("# sector  key A  key B\n0 %s -\n4 %s -\n" % (KEY, KEY))
    # Named relative to the workbench's folder, as the page shows it.
    check_sim_words(icrw)
    proc, address = start_workbench(icrw, ui_options=("--keys", "keys.txt"), cwd=profile, tmpdir=profile)
    # The workbench's own folder, where its cards are.
    folders = glob.glob(os.path.join(profile, "icrw-ui-*"))
    driver = None
    try:
        auth = check_security(address)
        check_card_bound(address, auth)
        check_key_hints(address, auth)
        check_malformed(address, auth)
        check_directory_beside_grid(address, auth)
        check_bodiless_post(address, auth)
        check_apdu_sessions(address, auth)
        record("the workbench's folder is found", len(folders) == 1, str(folders))
        check_sim_refusals(address, auth, folders[0] if folders else profile)
        check_slow_clients(address, auth, proc)
        check_core_keeps_no_typed_key(address, auth, proc, profile)
        driver = browser(profile)
        check_browser_refusals(driver, address, auth, proc)
        drive_page(driver, address, screenshot, auth)
        check_no_keys_kept(address, auth, proc)
    finally:
        if driver is not None:
            driver.quit()
        record("the workbench ends on SIGTERM", stop_workbench(proc))
        shutil.rmtree(profile, ignore_errors=True)
    print("workbench: %d passed, %d failed" % (len(PASSED), len(FAILED)))
    return 0 if not FAILED else 1


if __name__ == "__main__":
    sys.exit(main())
