#!/usr/bin/env python3
"""The workbench page in headless Chromium against `icrw ui --sim`.

Starts the workbench with its own simulator, checks that requests without
the token, with a foreign Origin or Host, and a replayed confirmation are
refused, then drives the page as a person would: the serial number, a
block read, written and read back, a purse debited, an APDU, the card
removed and presented in the simulator, the live trace. Saves a screenshot
of the main view. Prints one line per check and ends with
"workbench: N passed, M failed".

    workbench_test.py ICRW SCREENSHOT.png
"""
import http.client
import json
import os
import shutil
import signal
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
from selenium.webdriver.support.ui import WebDriverWait

KEY = "FFFFFFFFFFFF"
WAIT = 20          # seconds; only a hang reaches it
PASSED = []
FAILED = []


def record(name, ok, detail=""):
    (PASSED if ok else FAILED).append(name)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)


def start_workbench(icrw, sim_options=(), ui_options=()):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ICRW_KEY", "ICRW_KEYS")}
    proc = subprocess.Popen([icrw, "ui", "--no-browser", *ui_options, "--sim", *sim_options],
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, text=True)
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(WAIT)
    if not line or not line[0].startswith("http://127.0.0.1:"):
        proc.kill()
        raise SystemExit("icrw ui printed no address: " + proc.stderr.read())
    # The server's log goes on; drain it so the pipe never fills.
    threading.Thread(target=proc.stderr.read, daemon=True).start()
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
        ("a confirmation that was never handed out does nothing", "POST", "/api/purse/confirm",
         {"confirm": "0" * 32}, auth, 400),
    ]
    for name, method, path, body, headers, want in cases:
        status, _ = request(address, method, path, body, headers)
        record(name, status == want, "HTTP %d, wanted %d" % (status, want))

    # A confirmation moves the value once; its replay is refused.
    target = {"target": {"sector": 4}, "key": {"mode": "A", "hex": KEY}}
    _, prepared = request(address, "POST", "/api/purse/prepare",
                          dict(target, operation="debit", amount=1), auth)
    _, first = request(address, "POST", "/api/purse/confirm", {"confirm": prepared["confirm"]}, auth)
    status, _ = request(address, "POST", "/api/purse/confirm", {"confirm": prepared["confirm"]}, auth)
    record("a confirmation is used once", first.get("value") == 999 and status == 400,
           "first %s, replay HTTP %d" % (first, status))
    _, restored = request(address, "POST", "/api/purse/prepare", dict(target, operation="restore"), auth)
    request(address, "POST", "/api/purse/confirm", {"confirm": restored["confirm"]}, auth)

    # A debit whose answer is lost: the purse is read back afterwards.
    # The file purse's debit: the card's opening and the 16 key loads are
    # answered, the debit itself is not.
    request(address, "POST", "/api/sim", {"action": "fault", "options": "--fault-after 17 --ignore 1"}, auth)
    _, prepared = request(address, "POST", "/api/purse/prepare",
                          {"operation": "debit", "amount": 10, "target": {"app": "0001", "file": "02"},
                           "key": {"mode": "A", "hex": KEY}}, auth)
    _, lost = request(address, "POST", "/api/purse/confirm", {"confirm": prepared["confirm"]}, auth)
    failure = lost.get("failure", {})
    record("a debit on a failed link is reported with the library's message and number",
           failure.get("link") is True and failure.get("call") == "decrement_purse_file"
           and failure.get("error", 0) != 0 and bool(failure.get("message")), str(lost))
    record("and the purse is read back after it",
           failure.get("read_back", {}).get("value") in (500, 490), str(failure.get("read_back")))
    request(address, "POST", "/api/sim", {"action": "fault", "options": ""}, auth)
    return auth


def stop_workbench(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(WAIT)
        return proc.returncode == 0
    except subprocess.TimeoutExpired:
        proc.kill()
        return False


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
                 "--window-size=1440,1900"):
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


def drive_page(driver, address, screenshot):
    driver.get(address)
    record("the printed address leads to the page without the token in it",
           "token=" not in driver.current_url, driver.current_url)
    wait_for(driver, "the serial number is shown", lambda d: text(d, "serial") == "1A2B3C4D5E")
    wait_for(driver, "the connection shows the speed found and the reader information",
             lambda d: text(d, "conn-speed") == "115200 bps" and "ICRW" in text(d, "conn-info"))

    # The key file knows sectors 0 and 4 only, and no key has been loaded yet.
    driver.find_element(By.ID, "key-file").click()
    driver.find_element(By.ID, "read-card").click()
    wait_for(driver, "the key file's keys read their sectors, and only those",
             lambda d: "00010003" in text(d, "block-4") and "E8030000" in text(d, "block-17")
             and "refused" in text(d, "block-5"))
    driver.find_element(By.ID, "key-file").click()

    driver.find_element(By.ID, "key-hex").send_keys(KEY)
    driver.find_element(By.ID, "read-card").click()
    wait_for(driver, "the grid shows the card's blocks", lambda d: text(d, "block-4").find("00010003") >= 0)
    wait_for(driver, "trailers are shown with both keys masked",
             lambda d: "************ FF078069 ************" in text(d, "block-7"))
    wait_for(driver, "access conditions are decoded in words",
             lambda d: "read: A or B; write: A or B" in text(d, "block-5")
             and "key A is never readable" in text(d, "block-7"))

    driver.find_element(By.ID, "block-12").click()
    data = driver.find_element(By.ID, "block-data")
    data.clear()
    data.send_keys("00112233445566778899aabbccddeeff")
    driver.find_element(By.ID, "block-write").click()
    wait_for(driver, "a block is written", lambda d: "block 12 written" in text(d, "block-result"))
    data.clear()
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "the block reads back",
             lambda d: d.find_element(By.ID, "block-data").get_attribute("value") ==
             "00112233445566778899AABBCCDDEEFF" and "block 12 read" in text(d, "block-result"))

    key_box = driver.find_element(By.ID, "key-hex")
    key_box.clear()
    key_box.send_keys("A0A1A2A3A4A5")
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "a wrong key shows the library's message, error number and reader status",
             lambda d: "readblock_h: 卡片认证失败。 (error 21, reader status 81)" in text(d, "block-error"))
    key_box.clear()
    key_box.send_keys(KEY)

    driver.find_element(By.ID, "purse-check").click()
    wait_for(driver, "the purse's value is shown", lambda d: text(d, "purse-value") == "1000")
    amount = driver.find_element(By.ID, "purse-amount")
    amount.clear()
    amount.send_keys("300")
    driver.find_element(By.ID, "purse-debit").click()
    wait_for(driver, "a debit asks for confirmation first",
             lambda d: "Debit 300 from the purse of sector 4?" in text(d, "confirm-text")
             and text(d, "purse-value") == "1000")
    driver.find_element(By.ID, "confirm-yes").click()
    wait_for(driver, "the debited purse shows its new value", lambda d: text(d, "purse-value") == "700")

    hex_box = driver.find_element(By.ID, "apdu-hex")
    hex_box.send_keys("00A40000021001")
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "an APDU is answered and its status word explained",
             lambda d: "9000: success" in text(d, "apdu-history"))
    hex_box.clear()
    hex_box.send_keys("00A40000020000")
    driver.find_element(By.ID, "apdu-send").click()
    wait_for(driver, "an error status word is explained",
             lambda d: "6A82: file or application not found" in text(d, "apdu-history"))

    wait_for(driver, "the trace shows the frames as decoded",
             lambda d: "read-block" in text(d, "trace") and "key-bytes=redacted" in text(d, "trace"))
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(screenshot)
    record("a screenshot of the main view is saved", os.path.getsize(screenshot) > 10000, screenshot)

    source = driver.page_source
    record("the key is nowhere in the page", KEY not in source.upper().replace(" ", ""))

    driver.find_element(By.ID, "sim-remove").click()
    wait_for(driver, "a card removed in the simulator is reported",
             lambda d: text(d, "serial") == "no card in the field"
             and "opencard_h: 天线周围没有卡片。 (error 1, reader status 00)" in text(d, "card-error"))
    driver.find_element(By.ID, "block-read").click()
    wait_for(driver, "a read without a card shows the library's message and numbers",
             lambda d: "readblock_h" in text(d, "block-error") or "opencard_h" in text(d, "block-error"))
    error = text(driver, "block-error")
    record("the error names its number and the reader status",
           "(error " in error and "reader status" in error, error)
    driver.find_element(By.ID, "sim-present").click()
    wait_for(driver, "the card presented again is found", lambda d: text(d, "serial") == "1A2B3C4D5E")
    driver.find_element(By.ID, "sim-swap-blank").click()
    wait_for(driver, "a swapped card shows its own serial number",
             lambda d: len(text(d, "serial")) == 10 and text(d, "serial") != "1A2B3C4D5E")


def main():
    icrw, screenshot = sys.argv[1], sys.argv[2]
    check_slow_reader(icrw)
    profile = tempfile.mkdtemp(prefix="icrw-chromium-")
    key_file = os.path.join(profile, "keys.txt")
    with open(key_file, "w") as f:
        f.write("# sector  key A  key B\n0 %s -\n4 %s -\n" % (KEY, KEY))
    proc, address = start_workbench(icrw, ui_options=("--keys", key_file))
    driver = None
    try:
        check_security(address)
        driver = browser(profile)
        drive_page(driver, address, screenshot)
    finally:
        if driver is not None:
            driver.quit()
        record("the workbench ends on SIGTERM", stop_workbench(proc))
        shutil.rmtree(profile, ignore_errors=True)
    print("workbench: %d passed, %d failed" % (len(PASSED), len(FAILED)))
    return 0 if not FAILED else 1


if __name__ == "__main__":
    sys.exit(main())
