#!/usr/bin/env python3
"""`icrw serve` against icrw-sim: the API and its refusals, the journal
under lost answers, under kill -9 and with the card changed by another
station, the MQTT messages through mosquitto.

    serve_test.py ICRW ICRW_SIM [api] [elsewhere] [faults] [kill] [mqtt]

Prints one line per check and ends with "serve: N passed, M failed".
"""
import hashlib
import http.client
import json
import os
import random
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import WAIT, Agent, Broker, Results, Sim, Subscriber, write_private  # noqa: E402

R = Results("serve")
ORIGIN = "http://pos.example:8080"
APPLIED = ("done", "applied")
SERIAL = "1A2B3C4D5E"  # the simulator's default card


def raw_exchange(port, data, pause=None, read=True):
    """Sends raw bytes (a pause between the two halves when given); the status line."""
    s = socket.create_connection(("127.0.0.1", port), WAIT)
    s.settimeout(WAIT)
    try:
        if pause:
            s.sendall(data[:10])
            time.sleep(pause)
            try:
                s.sendall(data[10:])
            except OSError:
                pass
        else:
            s.sendall(data)
        answer = s.recv(4096).decode(errors="replace") if read else ""
    except OSError:
        answer = ""
    finally:
        s.close()
    return answer.split("\r\n", 1)[0]


def check_refusals(agent):
    status, _ = agent.call("GET", "/v1/readers", token=False)
    R.check("a request without a token is refused", status == 401, status)
    status, _ = agent.call("GET", "/v1/readers", headers={"Authorization": "Bearer " + "0" * 48}, token=False)
    R.check("a wrong token is refused", status == 401, status)
    status, _ = agent.call("GET", "/v1/readers", host="rebound.test:%d" % agent.port)
    R.check("a request naming another Host is refused", status == 421, status)
    status, _ = agent.call("GET", "/v1/readers", headers={"Origin": "http://evil.example"})
    R.check("a page of another origin is refused", status == 403, status)
    status, _ = agent.call("OPTIONS", "/v1/readers/till/purses/4/debit", token=False,
                           headers={"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"})
    R.check("another origin's preflight is refused", status == 403, status)
    status, _ = agent.call("OPTIONS", "/v1/readers/till/purses/4/debit", token=False,
                           headers={"Origin": ORIGIN, "Access-Control-Request-Method": "POST"})
    R.check("the allowed origin's preflight passes", status == 204 and
            agent.last_headers.get("Access-Control-Allow-Origin") == ORIGIN, (status, agent.last_headers))
    big = b"POST /v1/readers/till/apdu HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" % (
        agent.port, 1 << 20)
    R.check("an oversized body is refused", raw_exchange(agent.port, big).startswith("HTTP/1.1 413"))
    slow = b"GET /v1/readers HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % agent.port
    R.check("headers that come too slowly are refused", raw_exchange(agent.port, slow, pause=4).startswith(
        "HTTP/1.1 408"))
    status, body = agent.call("PUT", "/v1/readers/till/blocks/7", {"data": "00" * 16})
    R.check("a trailer write is refused", status == 400, (status, body))
    status, body = agent.call("GET", "/v1/readers/till/blocks/7")
    R.check("a trailer reads with both keys masked", status == 200 and
            body["data"] == "*" * 12 + "FF078069" + "*" * 12, (status, body))
    status, body = agent.call("PUT", "/v1/readers/till/blocks/5", {"data": 5})
    R.check("a body field of the wrong type is the caller's mistake", status == 400, (status, body))
    status, _ = agent.call("GET", "/v1/readers/door/blocks/4")
    R.check("an unknown reader is 404", status == 404, status)
    status, body = agent.call("GET", "/v1/readers/till/blocks/12")
    R.check("a sector without a key in the key file is refused", status == 400 and "key" in body["message"],
            (status, body))


def check_events(agent, sim):
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=WAIT)
    conn.request("GET", "/v1/events", headers={"Authorization": "Bearer " + agent.token})
    r = conn.getresponse()
    seen = []

    def read():
        buf = ""
        while len(seen) < 2:
            chunk = r.fp.readline().decode()
            if not chunk:
                return
            buf += chunk
            if chunk == "\n" and "data:" in buf:
                data = [line[6:] for line in buf.splitlines() if line.startswith("data: ")]
                seen.append(json.loads(data[0]))
                buf = ""

    t = threading.Thread(target=read, daemon=True)
    t.start()
    time.sleep(0.3)
    sim.control("remove")
    time.sleep(0.8)
    sim.control("present")
    t.join(WAIT)
    conn.close()
    R.check("a tap in the field shows as card left and card arrived events",
            [e.get("present") for e in seen] == [False, True] and all(e["reader"] == "till" for e in seen), seen)


def section_api(icrw, sim_bin, work):
    sim = Sim(sim_bin, work)
    agent = Agent(icrw, work, sim.device, origins=[ORIGIN]).start()
    try:
        status, body = agent.call("GET", "/v1/readers")
        R.check("the readers are listed with their card", status == 200 and body["readers"][0]["up"] and
                len(body["readers"][0]["card"]) == 10, body)
        status, body = agent.call("PUT", "/v1/readers/till/blocks/5", {"data": "11223344556677889900AABBCCDDEEFF"})
        status2, body2 = agent.call("GET", "/v1/readers/till/blocks/5")
        R.check("a block written reads back", status == 200 and body2.get("data") == "11223344556677889900AABBCCDDEEFF",
                (status, body, status2, body2))
        before = agent.balance()
        first = agent.debit("api-1", 7)
        again = agent.debit("api-1", 7)
        replay_header = agent.last_headers.get("Idempotent-Replayed")
        after = agent.balance()
        R.check("a debit sent twice with one key is applied once", first[0] == 200 and again[0] == 200 and
                first[1]["operation"]["state"] == "done" and after == before - 7 and
                again[1]["operation"]["id"] == first[1]["operation"]["id"], (first, again, before, after))
        R.check("the replay says it is one", replay_header == "true", replay_header)
        status, body = agent.debit("api-1", 8)
        R.check("a key reused for another amount is refused", status == 422 and agent.balance() == after, body)
        status, body = agent.debit("api-2", 10 ** 6)
        R.check("a debit over the balance is refused and journaled as such",
                status == 200 and body["operation"]["state"] == "refused" and agent.balance() == after, body)
        file_path = "/v1/readers/till/files/0001/02"
        start = agent.call("GET", file_path)[1]["balance"]
        credit = agent.call("POST", file_path + "/credit", {"amount": 40}, {"Idempotency-Key": "api-3"})
        credit_again = agent.call("POST", file_path + "/credit", {"amount": 40}, {"Idempotency-Key": "api-3"})
        debit = agent.call("POST", file_path + "/debit", {"amount": 15}, {"Idempotency-Key": "api-4"})
        end = agent.call("GET", file_path)[1]["balance"]
        R.check("a purse file is credited once per key and debited", credit[0] == 200 and
                credit[1]["operation"]["state"] == "done" and credit_again[1]["operation"]["id"] ==
                credit[1]["operation"]["id"] and debit[1]["operation"]["state"] == "done" and end == start + 25,
                (start, credit, credit_again, debit, end))
        cpu_path = "/v1/readers/till/cpu-purses/1001"
        cpu_start = agent.call("GET", cpu_path)[1].get("balance")
        cpu = agent.call("POST", cpu_path + "/debit", {"amount": 30, "data": "0102030405060A"},
                         {"Idempotency-Key": "api-6"})
        cpu_again = agent.call("POST", cpu_path + "/debit", {"amount": 30, "data": "0102030405060A"},
                               {"Idempotency-Key": "api-6"})
        cpu_end = agent.call("GET", cpu_path)[1].get("balance")
        R.check("a CPU card's purse is debited once per key", cpu[0] == 200 and
                cpu[1]["operation"]["state"] == "done" and cpu[1]["operation"]["kind"] == "cpu-debit" and
                cpu_again[1]["operation"]["id"] == cpu[1]["operation"]["id"] and
                cpu_start is not None and cpu_end == cpu_start - 30, (cpu_start, cpu, cpu_again, cpu_end))
        status, body = agent.call("POST", cpu_path + "/debit", {"amount": 1, "data": "0102"},
                                  {"Idempotency-Key": "api-7"})
        R.check("a CPU card's debit without its 7 bytes of card data is refused", status == 400, body)
        status, body = agent.call("POST", "/v1/readers/till/purses/4/credit", {"amount": 1},
                                  {"Idempotency-Key": "api-5"})
        R.check("a sector's purse, which has no credit command, is refused a credit", status == 400, body)
        status, body = agent.call("POST", "/v1/readers/till/sam", {"apdus": ["0084000008"]})
        R.check("a SAM script answers", status == 200 and body["ok"] and len(body["answers"]) == 1, body)
        check_refusals(agent)
        check_events(agent, sim)
        # Revoking: the token taken out of the file is refused at once.
        agent.config["applications"] = [{"name": "other", "token": "x" * 40}]
        time.sleep(0.01)
        agent.write_config()
        status, _ = agent.call("GET", "/v1/readers")
        R.check("a token removed from the configuration is refused", status == 401, status)
        R.check("the agent ends on SIGTERM", agent.stop())
        log = "".join(agent.log)
        R.check("no key in the agent's log", "FFFFFFFFFFFF" not in log.upper() and agent.token not in log)
    finally:
        agent.stop()
        sim.stop()


def settle(agent, rows_before=None):
    """Restarted agent: wait until no unknown row is left for the card in the field."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        rows = agent.journal()
        if not any(r["state"] in ("unknown", "pending") for r in rows):
            break
        time.sleep(0.2)
    agent.wait_up()
    return agent.journal()


def check_ledger(what, rows, start, final):
    applied = sum(r["amount"] for r in rows if r["state"] in APPLIED)
    R.check(what + ": the journal's applied debits match the card's balance", start - applied == final,
            (start, applied, final, [(r["id"], r["state"]) for r in rows if r["state"] not in APPLIED]))
    R.check(what + ": nothing left unresolved or uncertain",
            all(r["state"] in ("done", "applied", "refused", "not_applied") for r in rows),
            [(r["id"], r["state"], r["message"]) for r in rows if r["state"] not in ("done", "applied", "refused",
                                                                                     "not_applied")])


def section_faults(icrw, sim_bin, work):
    """Lost answers mid-debit: each fault position in turn, then the card seen again."""
    sim = Sim(sim_bin, work)
    agent = Agent(icrw, work, sim.device).start()
    try:
        start = agent.balance()
        file_path = "/v1/readers/till/files/0001/02"
        file_start = agent.call("GET", file_path)[1]["balance"]
        outcomes = []
        for i, fault in enumerate(["bad-bcc 1", "ignore 1"] * 5):
            sim.control(f"fault fault-after {i % 5} {fault}")
            status, body = agent.debit(f"fault-{i}", 3)
            outcomes.append(body["operation"]["state"] if status == 200 else f"{status}")
            # A credit loads key A of every sector the key file gives first:
            # its frame comes later.
            sim.control(f"fault fault-after {4 + i % 5} {fault}")
            status, body = agent.call("POST", file_path + "/credit", {"amount": 5}, {"Idempotency-Key": f"credit-{i}"})
            outcomes.append(body["operation"]["state"] if status == 200 else f"{status}")
            sim.control("fault")
        # The card seen again resolves the unknown ones.
        sim.control("remove")
        time.sleep(0.6)
        sim.control("present")
        rows = settle(agent)
        R.check("lost answers give unknown outcomes, resolved later", "unknown" in outcomes and
                any(r["message"].startswith("resolved") for r in rows), outcomes)
        check_ledger("lost answers, debits", [r for r in rows if r["kind"] == "debit"], start, agent.balance())
        credits = [r for r in rows if r["kind"] == "credit"]
        R.check("lost answers, credits: some were unknown and resolved",
                any(r["state"] == "applied" or r["message"].startswith("resolved") for r in credits),
                [(r["state"], r["message"]) for r in credits])
        check_ledger("lost answers, credits", [dict(r, amount=-r["amount"]) for r in credits], file_start,
                     agent.call("GET", file_path)[1]["balance"])
    finally:
        agent.stop()
        sim.stop()


def section_kill(icrw, sim_bin, work, count=200):
    """kill -9 of the agent at random points of `count` debits, each retried with its key."""
    sim = Sim(sim_bin, work)
    agent = Agent(icrw, work, sim.device).start()
    rng = random.Random(int(os.environ.get("ICRW_SERVE_SEED", "0")) or None)
    start = agent.balance()
    kills = 0
    try:
        stop_killer = threading.Event()
        alive = threading.Lock()

        def killer():
            nonlocal kills
            while not stop_killer.wait(rng.uniform(0.02, 0.3)):
                with alive:
                    if stop_killer.is_set():
                        return
                    agent.kill()
                    kills += 1
                    agent.start()

        t = threading.Thread(target=killer, daemon=True)
        t.start()
        answered = 0
        for i in range(count):
            for _ in range(100):
                try:
                    status, body = agent.debit(f"kill-{i}", 2)
                    if status == 200 and body["operation"]["state"] != "pending":
                        answered += 1
                        break
                except (OSError, RuntimeError, ValueError, http.client.HTTPException):
                    pass
                time.sleep(0.05)
        stop_killer.set()
        t.join(WAIT)
        with alive:
            agent.kill()
            agent.start()
        rows = settle(agent)
        keys = {r["idempotency_key"] for r in rows}
        settled = sum(1 for r in rows if r["state"] in ("applied", "not_applied"))
        print(f"     {settled} debits were settled after a kill or a lost answer", flush=True)
        R.check(f"kill -9 ({kills} times): every debit is in the journal once",
                all(f"kill-{i}" in keys for i in range(count)) and len(rows) == count and answered == count,
                (len(rows), answered))
        check_ledger("kill -9", rows, start, agent.balance())
    finally:
        agent.stop()
        sim.stop()


def section_mqtt(icrw, sim_bin, work):
    """The broker speaks TLS and takes only its users: the agent checks the
    broker's certificate against its CA file and logs in with the password
    of its file."""
    station_password, fleet_password = secrets.token_hex(12), secrets.token_hex(12)
    broker = Broker(work, {"s1": station_password, "fleet": fleet_password}, tls=True).start()
    sub = Subscriber(broker, "fleet-test", user=("fleet", fleet_password))
    sim = Sim(sim_bin, work)
    write_private(os.path.join(work, "mqtt.password"), station_password + "\n")
    salt = secrets.token_hex(8)
    write_private(os.path.join(work, "fleet.salt"), salt + "\n")
    mqtt = {"host": "127.0.0.1", "port": broker.port, "keepalive": 5, "username": "s1",
            "password_file": "mqtt.password", "ca_file": broker.ca_file, "serial_salt_file": "fleet.salt"}
    agent = Agent(icrw, work, sim.device, mqtt=mqtt).start()
    try:
        R.check("the station's status is online", sub.wait_for(lambda m: ("icrw/s1/status", "online") in m))
        sim.control("remove")
        time.sleep(0.6)
        sim.control("present")
        R.check("taps arrive", sub.wait_for(lambda m: any(t.endswith("/taps") and '"present":true' in p for t, p in m)))
        hashed = hashlib.sha256((salt + SERIAL).encode()).hexdigest()
        taps = [json.loads(p) for t, p in sub.messages if t.endswith("/taps")]
        R.check("a tap carries the serial hashed with the fleet's salt, never the serial",
                taps and all(tap["serial"] == hashed for tap in taps) and
                not any(SERIAL in p for t, p in sub.messages), taps)
        agent.wait_up()
        agent.debit("mqtt-1", 5)
        R.check("a debit's outcome arrives", sub.wait_for(lambda m: any(
            t == "icrw/s1/operations" and json.loads(p)["state"] == "done" for t, p in m)))
        # The broker away for 10 s: taps made meanwhile arrive after.
        broker.stop()
        for _ in range(3):
            sim.control("remove")
            time.sleep(0.6)
            sim.control("present")
            time.sleep(0.6)
        agent.wait_up()
        status, body = agent.debit("mqtt-2", 5)
        time.sleep(max(0, 10 - 3 * 1.2))
        broker.start()
        R.check("QoS 1 messages made while the broker was away arrive",
                sub.wait_for(lambda m: sum(1 for t, p in m if t.endswith("/taps") and '"present":true' in p) >= 4 and
                             any(t.endswith("/operations") and json.loads(p)["id"] == body["operation"]["id"]
                                 for t, p in m), 30), sub.messages[-6:])
        # Killed: the broker sends the last will.
        sim.control("fault ignore 1000")
        agent.debit("mqtt-3", 5)  # no answer: unknown
        sim.control("fault")
        agent.kill()
        R.check("the last will says offline after kill -9",
                sub.wait_for(lambda m: m[-1] == ("icrw/s1/status", "offline") if m else False, 30))
        agent.start()
        rows = settle(agent)
        ids = {r["id"] for r in rows}
        R.check("after kill -9, every outcome of the journal reaches the subscriber", sub.wait_for(
            lambda m: ids <= {json.loads(p)["id"] for t, p in m if t.endswith("/operations")}), (ids, sub.messages[-4:]))
    finally:
        agent.stop()
        sim.stop()
        sub.stop()
        broker.stop()


def section_elsewhere(icrw, sim_bin, work):
    """An unknown debit whose card another station changes before this one
    sees it again is marked uncertain, not guessed."""
    sim = Sim(sim_bin, work)
    agent = Agent(icrw, work, sim.device).start()
    try:
        # The debit's own request gets no answer: its outcome is unknown.
        # Its frames: open, load key, check, then the debit.
        sim.control("fault fault-after 3 ignore 1000")
        status, body = agent.debit("elsewhere-1", 10)
        sim.control("fault")
        R.check("a debit without an answer is unknown", status == 200 and body["operation"]["state"] == "unknown",
                body)
        op_id = body["operation"]["id"]
        agent.stop()
        # Another station (the command-line tool) debits the same card.
        done = subprocess.run([icrw, "--device", sim.device, "purse", "debit", "7", "4", "--keys",
                               os.path.join(work, "till.keys")], capture_output=True, text=True, timeout=WAIT)
        agent.start()
        rows = settle(agent)
        row = next(r for r in rows if r["id"] == op_id)
        R.check("changed elsewhere in between, the debit is marked uncertain", done.returncode == 0 and
                row["state"] == "uncertain", (done.stdout, done.stderr, row))
    finally:
        agent.stop()
        sim.stop()


SECTIONS = {"api": section_api, "elsewhere": section_elsewhere, "faults": section_faults, "kill": section_kill, "mqtt": section_mqtt}


def main():
    icrw, sim_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for name in sys.argv[3:] or list(SECTIONS):
        work = tempfile.mkdtemp(prefix="icrw-serve-")
        try:
            print(f"== {name}", flush=True)
            SECTIONS[name](icrw, sim_bin, work)
        except Exception as e:  # a section that breaks is one failure, the others still run
            R.check(f"{name} ran to its end", False, repr(e))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return R.summary()


if __name__ == "__main__":
    sys.exit(main())
