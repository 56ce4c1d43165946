"""Helpers of the station agent's tests: icrw-sim with its control line,
`icrw serve` with a configuration made for it, HTTP requests to it, a
mosquitto broker and a persistent mosquitto_sub.

Every process is started here and ended here, by its own id.
"""
import getpass
import http.client
import json
import os
import secrets
import signal
import socket
import sqlite3
import subprocess
import threading
import time

WAIT = 20  # seconds; only a hang reaches it
KEY_FILE = ("# sector  key A         key B\n0 FFFFFFFFFFFF FFFFFFFFFFFF\n1 FFFFFFFFFFFF FFFFFFFFFFFF\n"
            "2 FFFFFFFFFFFF FFFFFFFFFFFF\n4 FFFFFFFFFFFF FFFFFFFFFFFF\n")


class Results:
    def __init__(self, name):
        self.name, self.passed, self.failed = name, [], []

    def check(self, what, ok, detail=""):
        (self.passed if ok else self.failed).append(what)
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)), flush=True)
        return ok

    def summary(self):
        print(f"{self.name}: {len(self.passed)} passed, {len(self.failed)} failed", flush=True)
        return 0 if not self.failed else 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Sim:
    """icrw-sim on a pty with a card image in `work`; control() sends a line."""

    def __init__(self, sim_bin, work, *options):
        self.proc = subprocess.Popen([sim_bin, "--card", os.path.join(work, "card.img"), *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.device = self.proc.stdout.readline().strip()
        self.lines = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line)
                self.lock.notify_all()

    def control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def status(self):
        with self.lock:
            before = len(self.lines)
        self.control("status")
        with self.lock:
            self.lock.wait_for(lambda: len(self.lines) > before, WAIT)
            return json.loads(self.lines[before])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Agent:
    """`icrw serve` with a configuration in `work`, one reader "till"."""

    def __init__(self, icrw, work, device, origins=(), mqtt=None, port=0):
        self.icrw, self.work, self.proc = icrw, work, None
        self.token = secrets.token_hex(24)
        self.config = {
            "station": "s1", "listen": {"address": "127.0.0.1", "port": port}, "origins": list(origins),
            "applications": [{"name": "pos", "token": self.token}],
            "readers": [{"name": "till", "device": device, "keys": "till.keys"}], "journal": "journal.db"}
        if mqtt:
            self.config["mqtt"] = mqtt
        write_private(os.path.join(work, "till.keys"), KEY_FILE)
        self.write_config()
        self.log = []

    def write_config(self):
        write_private(os.path.join(self.work, "agent.json"), json.dumps(self.config))

    def start(self):
        self.proc = subprocess.Popen([self.icrw, "serve", "--config", os.path.join(self.work, "agent.json")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("http://"):
            raise RuntimeError("icrw serve printed no address: " + self.proc.stderr.read())
        self.port = int(line.rsplit(":", 1)[1].strip("/"))
        self.log_thread = threading.Thread(target=lambda p=self.proc: self.log.extend(p.stderr), daemon=True)
        self.log_thread.start()
        self.wait_up()
        return self

    def wait_up(self):
        """Until the reader is up with a card in its field, as an application waits for the tap."""
        deadline = time.time() + WAIT
        while time.time() < deadline:
            status, body = self.call("GET", "/v1/readers")
            if status == 200 and body["readers"][0]["up"] and body["readers"][0]["card"]:
                return
            time.sleep(0.1)
        raise RuntimeError("the reader never came up: " + "".join(self.log))

    def call(self, method, path, body=None, headers=None, token=True, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        h = {"Content-Type": "application/json"}
        if token:
            h["Authorization"] = "Bearer " + self.token
        if host:
            h["Host"] = host
        h.update(headers or {})
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=h)
        r = conn.getresponse()
        text = r.read().decode()
        conn.close()
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = text
        self.last_headers = dict(r.getheaders())
        return r.status, parsed

    def debit(self, key, amount, sector=4):
        return self.call("POST", f"/v1/readers/till/purses/{sector}/debit", {"amount": amount},
                         {"Idempotency-Key": key})

    def balance(self, sector=4):
        status, body = self.call("GET", f"/v1/readers/till/purses/{sector}")
        if status != 200:
            raise RuntimeError(f"purse check failed: {status} {body}")
        return body["balance"]

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log_thread.join(5)

    def stop(self):
        """SIGTERM; True when the agent ended on it within 10 s with status 0."""
        if not self.proc or self.proc.poll() is not None:
            return False
        self.proc.send_signal(signal.SIGTERM)
        try:
            ended = self.proc.wait(10) == 0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            ended = False
        self.log_thread.join(5)
        return ended

    def journal(self):
        db = sqlite3.connect(os.path.join(self.work, "journal.db"))
        db.row_factory = sqlite3.Row
        rows = [dict(r) for r in db.execute("SELECT * FROM operations ORDER BY id")]
        db.close()
        return rows


class Broker:
    """mosquitto on a free port, with persistence in `work`."""

    def __init__(self, work, users=None, tls=False):
        """users: {name: password}; then only they may connect. tls: the
        listener speaks TLS with a certificate for 127.0.0.1 from a CA made
        here (self.ca_file)."""
        self.work, self.port, self.proc = work, free_port(), None
        self.ca_file = None
        self.conf = os.path.join(work, "mosquitto.conf")
        access = "allow_anonymous true\n"
        if users:
            passwords = os.path.join(work, "mosquitto.passwd")
            write_private(passwords, "")
            for name, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwords, name, password], check=True)
            access = f"allow_anonymous false\npassword_file {passwords}\n"
        if tls:
            access += self._make_certificates()
        with open(self.conf, "w") as f:
            # As root, mosquitto would become the user "mosquitto", who may
            # read neither the password file nor this private folder.
            f.write(f"user {getpass.getuser()}\nlistener {self.port} 127.0.0.1\n{access}persistence true\n"
                    f"persistence_location {work}/\nautosave_interval 1\n")

    def _make_certificates(self):
        w = self.work
        ext = os.path.join(w, "san.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=icrw test CA", "-keyout", f"{w}/ca.key", "-out", f"{w}/ca.pem"], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                        f"{w}/server.key", "-out", f"{w}/server.csr"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", f"{w}/server.csr", "-CA", f"{w}/ca.pem", "-CAkey",
                        f"{w}/ca.key", "-CAcreateserial", "-days", "1", "-extfile", ext, "-out",
                        f"{w}/server.pem"], **quiet)
        self.ca_file = f"{w}/ca.pem"
        return f"cafile {w}/ca.pem\ncertfile {w}/server.pem\nkeyfile {w}/server.key\n"

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + WAIT
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Subscriber:
    """mosquitto_sub -c -i ID -q 1: a persistent session that sees every QoS 1 message."""

    def __init__(self, broker, client_id, topic="icrw/#", user=None):
        self.messages, self.lock = [], threading.Condition()
        login = ["-u", user[0], "-P", user[1]] if user else []
        if broker.ca_file:
            login += ["--cafile", broker.ca_file]
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-c", "-i",
                                      client_id, "-q", "1", "-v", "-t", topic, *login], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((topic, payload))
                self.lock.notify_all()

    def wait_for(self, predicate, timeout=WAIT):
        with self.lock:
            return self.lock.wait_for(lambda: predicate(self.messages), timeout)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
