#!/usr/bin/env python3
"""The station agent's API from pages in headless Chromium.

Starts icrw-sim and `icrw serve` with one page origin on its allow-list,
then, from that page: lists the readers, gets a tap event (the simulator's
field control) on an event stream read through fetch (which carries the
token, as EventSource cannot), reads a block, and debits a purse twice
with one idempotency key, applied once. Requests from that page without
the token, to a rebound host name, and with an oversized body are
refused; a page of another origin gets nothing. Prints one line per check
and ends with "agent: N passed, M failed".

    agent_test.py ICRW ICRW_SIM
"""
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
from agent import WAIT, Agent, Results, Sim  # noqa: E402

R = Results("agent")
REBOUND_HOST = "rebound.test"

# The page's calls, run in it by execute_async_script: each ends by
# calling back with what it saw.
PAGE = """<!DOCTYPE html><title>pos</title><script>
async function call(agent, token, method, path, body, headers) {
  const h = Object.assign({'Content-Type': 'application/json'}, headers || {});
  if (token) h['Authorization'] = 'Bearer ' + token;
  try {
    const r = await fetch(agent + path, {method, headers: h, body: body === undefined ? undefined : JSON.stringify(body)});
    return {status: r.status, body: await r.json(), replayed: r.headers.get('Idempotent-Replayed')};
  } catch (e) { return {error: String(e)}; }
}
window.events = [];
async function follow(agent, token) {
  const r = await fetch(agent + '/v1/events', {headers: {'Authorization': 'Bearer ' + token}});
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  for (;;) {
    const {value, done} = await reader.read();
    if (done) return;
    text += decoder.decode(value, {stream: true});
    let end;
    while ((end = text.indexOf('\\n\\n')) >= 0) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      const data = block.split('\\n').filter(l => l.startsWith('data: ')).map(l => l.slice(6));
      if (data.length) window.events.push(JSON.parse(data[0]));
    }
  }
}
</script>"""


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def page_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browser(profile):
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--host-resolver-rules=MAP %s 127.0.0.1" % REBOUND_HOST):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(WAIT)
    return driver


def js_call(driver, agent_base, token, method, path, body=None, headers=None):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "call(arguments[0], arguments[1], arguments[2], arguments[3], arguments[4] === null ? undefined : arguments[4],"
        " arguments[5]).then(done);", agent_base, token, method, path, body, headers or {})


def logged(agent, fragment, since):
    deadline = time.time() + 5
    while time.time() < deadline:
        if any(fragment in line for line in agent.log[since:]):
            return True
        time.sleep(0.1)
    return False


def run(driver, agent, sim, allowed, foreign):
    base = "http://127.0.0.1:%d" % agent.port
    driver.get(allowed)
    r = js_call(driver, base, agent.token, "GET", "/v1/readers")
    R.check("the page lists the readers", r.get("status") == 200 and r["body"]["readers"][0]["name"] == "till", r)

    driver.execute_script("follow(arguments[0], arguments[1]);", base, agent.token)
    time.sleep(0.5)
    sim.control("remove")
    time.sleep(0.8)
    sim.control("present")
    deadline = time.time() + WAIT
    events = []
    while time.time() < deadline:
        events = driver.execute_script("return window.events;")
        if any(e.get("present") is True for e in events):
            break
        time.sleep(0.2)
    R.check("the page gets the tap from the field", any(e.get("present") is True for e in events) and
            any(e.get("present") is False for e in events), events)

    r = js_call(driver, base, agent.token, "GET", "/v1/readers/till/blocks/4")
    R.check("the page reads a block", r.get("status") == 200 and len(r["body"]["data"]) == 32, r)

    before = js_call(driver, base, agent.token, "GET", "/v1/readers/till/purses/4")["body"]["balance"]
    first = js_call(driver, base, agent.token, "POST", "/v1/readers/till/purses/4/debit", {"amount": 25},
                    {"Idempotency-Key": "page-debit-1"})
    again = js_call(driver, base, agent.token, "POST", "/v1/readers/till/purses/4/debit", {"amount": 25},
                    {"Idempotency-Key": "page-debit-1"})
    after = js_call(driver, base, agent.token, "GET", "/v1/readers/till/purses/4")["body"]["balance"]
    R.check("the page's debit sent twice with one key is applied once",
            first.get("status") == 200 and first["body"]["operation"]["state"] == "done" and
            again.get("replayed") == "true" and after == before - 25, (before, first, again, after))

    seen = len(agent.log)
    r = js_call(driver, base, None, "GET", "/v1/readers")
    R.check("from the page, a request without the token is refused", r.get("status") == 401, r)
    r = js_call(driver, "http://%s:%d" % (REBOUND_HOST, agent.port), agent.token, "GET", "/v1/readers")
    R.check("from the page, a rebound host name is refused",
            "error" in r and logged(agent, "/v1/readers 421", seen), r)
    r = js_call(driver, base, agent.token, "POST", "/v1/readers/till/apdu", {"apdus": ["00" * 40000]})
    R.check("from the page, an oversized body is refused", "error" in r or r.get("status") == 413, r)

    seen = len(agent.log)
    driver.get(foreign)
    r = js_call(driver, base, agent.token, "POST", "/v1/readers/till/purses/4/debit", {"amount": 1},
                {"Idempotency-Key": "foreign-1"})
    balance = js_call(driver, base, agent.token, "GET", "/v1/readers/till/purses/4")
    R.check("a page of another origin is refused", "error" in r and "error" in balance and
            logged(agent, "403", seen), (r, balance))
    R.check("and its debit never ran", all(op["idempotency_key"] != "foreign-1" for op in agent.journal()))


def main():
    icrw, sim_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="icrw-agent-")
    allowed, foreign = page_server(), page_server()
    allowed_origin = "http://127.0.0.1:%d" % allowed.server_address[1]
    sim = Sim(sim_bin, work)
    agent = Agent(icrw, work, sim.device, origins=[allowed_origin]).start()
    driver = None
    try:
        driver = browser(os.path.join(work, "profile"))
        run(driver, agent, sim, allowed_origin + "/", "http://127.0.0.1:%d/" % foreign.server_address[1])
    except Exception as e:
        R.check("the browser test ran to its end", False, repr(e))
    finally:
        if driver:
            driver.quit()
        agent.stop()
        sim.stop()
        allowed.shutdown()
        foreign.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return R.summary()


if __name__ == "__main__":
    sys.exit(main())
