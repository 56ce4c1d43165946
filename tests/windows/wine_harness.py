#!/usr/bin/env python3
"""Serves a reader on pseudo-terminals to icrw_dll_test.exe running under Wine.

Each COM port of the test is a symlink $WINEPREFIX/dosdevices/comN to the
slave side of a pty, so the program's "\\\\.\\COMn" goes through Wine's real
serial driver to this harness, which reads the request frames byte by byte
with the protocol's rules and answers them:

    clock set (35)     status 01
    read block (32)    block 4: status 01 and 16 data bytes; block 5: silence
    reader info (3E)   status 01 and 6 bytes of information (the library's
                       check of the line after an exchange that failed)
    anything else      status 01

It records on each port every frame, the line settings (speed, 8N1) in
force when it came, and every time the pty was opened or closed by the
other side, and checks that record against what the program did: the clock
frame byte for byte at 115200 8N1, a close request before the port closed,
and an unload that released the port without any request.

    wine_harness.py --wine wine --bin-dir DIR exchanges
    wine_harness.py --wine wine --bin-dir DIR --sim icrw-sim scenarios
    wine_harness.py --wine wine --bin-dir DIR [--cycles N] reload
    wine_harness.py --wine wine --bin-dir DIR --sim icrw-sim sessions

The second form runs the integration scenarios of tests/scenarios that
icrw_scenarios.exe lists ("list"): each scenario in a folder of its own,
each simulator run of it in a program of its own against a fresh icrw-sim
started with the run's options, its pty linked as COM7, then the counts in
the files the simulator wrote. While a program runs, this harness is the
scenario's host (tests/scenarios/scenarios.h): it answers each request line
"@@host REQUEST" that the program writes with one line on its standard
input. As the superuser, it starts the simulators as nobody, who owns the
scenario's folder, so that a read-only folder binds them. The network
scenarios run once per network line, with ser2net on 127.0.0.1 in front of
the simulator (RFC 2217 from 115200 bit/s, raw TCP at the simulator's
speed); the program maps its port to the URL it asks for. With --win-sim,
the scenarios listed as "sim-tcp" run again against the Windows simulator
(icrw-sim.exe --listen 127.0.0.1:0, under the same Wine), the program's
port mapped to the URL it prints: those of WIN_SIM_SCENARIOS, which show
the line and the card; the file rules (links, read-only folders, a full
disk, one simulator per image) belong to the POSIX program.

The sessions form runs the session cases of tests/scenarios/sessions.c
that icrw_sessions.exe lists, each against two fresh simulators linked as
COM7 and COM8 (this harness answers its "@@host control R LINE" and
"@@host requests R"), then the two ends of the library with busy threads:
icrw_sessions.exe exit-busy, whose process exit (DLL_PROCESS_DETACH with
lpReserved set, the busy threads already ended, perhaps holding a lock)
must take well under the unload's 2.5 s wait for a lock, and
icrw_unload_busy.exe, whose FreeLibrary must wait for the call under way.

Prints "ok"/"not ok" lines, the program's own among them, and then
"wine-exchanges: N passed, M failed" (or wine-scenarios: ...); exits
non-zero on any failure.
"""
import argparse
import contextlib
import os
import pwd
import queue
import re
import resource
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

START, END = 0x60, 0x03
CLOCK = "20240102030405"
# Holds XON (0x11), as does the LEN byte of its answer, and XOFF (0x13) and
# the end byte (0x03) as data: all must pass the line untouched.
BLOCK4 = bytes.fromhex("0011223344131103778899AABBCCDDEE")
READER_INFO = bytes.fromhex("494352570100")


def bcc(data):
    x = 0
    for b in data:
        x ^= b
    return x


def frame(body):
    return bytes(body) + bytes([bcc(body), END])


def answer(status, data=b""):
    return frame(bytes([START, len(data) + 1, status]) + data)


class PtyReader:
    """One COM port: a pty whose master side this object serves."""

    def __init__(self, prefix, number):
        self.number = number
        self.master, slave = os.openpty()
        self.slave_path = os.ttyname(slave)
        # A new pty starts as a terminal (echo, canonical input, XON/XOFF);
        # a COM port on Windows starts binary, without flow control. The
        # library keeps every line setting the port reports except speed and
        # 8N1, so the pty must start like a port: with IXON on, the line
        # would swallow the 0x11 in the LEN byte of a block answer.
        tty.setraw(slave)
        # Only Wine may hold the slave: its open and close show as the
        # master's hang-up state.
        os.close(slave)
        self.link = os.path.join(prefix, "dosdevices", f"com{number}")
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.symlink(self.slave_path, self.link)
        self.events = []  # ("open"|"close", time) and ("frame", time, bytes, line settings)
        self.pending = bytearray()
        self.is_open = False

    def line_settings(self):
        attrs = termios.tcgetattr(self.master)
        cflag, speed = attrs[2], attrs[5]
        return {
            "speed": speed,
            "cs8": (cflag & termios.CSIZE) == termios.CS8,
            "parity": bool(cflag & termios.PARENB),
            "two_stop": bool(cflag & termios.CSTOPB),
        }

    def poll_state(self, revents):
        now_open = not (revents & select.POLLHUP)
        if now_open != self.is_open:
            self.is_open = now_open
            self.events.append(("open" if now_open else "close", time.monotonic()))

    def take_input(self):
        try:
            data = os.read(self.master, 512)
        except OSError:
            return
        self.pending += data
        while True:
            while self.pending and self.pending[0] != START:
                del self.pending[0]
            if len(self.pending) < 2 or len(self.pending) < self.pending[1] + 4:
                return
            n = self.pending[1] + 4
            request = bytes(self.pending[:n])
            del self.pending[:n]
            self.events.append(("frame", time.monotonic(), request, self.line_settings()))
            reply = self.reply_to(request)
            if reply:
                os.write(self.master, reply)

    @staticmethod
    def reply_to(request):
        if bcc(request[:-2]) != request[-2] or request[-1] != END:
            return answer(0xE0)
        command = request[2]
        if command == 0x32:
            block = request[4]
            if block == 4:
                return answer(0x01, BLOCK4)
            if block == 5:
                return b""
        if command == 0x3E:
            return answer(0x01, READER_INFO)
        return answer(0x01)

    def close(self):
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.close(self.master)


def serve(readers, stop):
    poller = select.poll()
    by_fd = {}
    for r in readers:
        poller.register(r.master, select.POLLIN)
        by_fd[r.master] = r
    while not stop.is_set():
        seen = set()
        for fd, revents in poller.poll(10):
            r = by_fd[fd]
            seen.add(fd)
            r.poll_state(revents)
            if revents & select.POLLIN and not revents & select.POLLHUP:
                r.take_input()
            elif revents & select.POLLHUP:
                # Hung up: nothing to read until the slave opens again.
                time.sleep(0.005)
        for fd, r in by_fd.items():
            if fd not in seen:
                r.poll_state(0)


@contextlib.contextmanager
def serving(readers):
    """The readers served on a thread while the body runs, and a moment
    after it, for the last frames to arrive."""
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(readers, stop), daemon=True)
    server.start()
    try:
        yield
    finally:
        time.sleep(0.1)
        stop.set()
        server.join()


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, name, why=""):
        if ok:
            self.passed += 1
            print(f"ok - {name}", flush=True)
        else:
            self.failed += 1
            print(f"not ok - {name}: {why}", flush=True)


def kinds(events):
    return [e[0] if e[0] != "frame" else e[2].hex().upper() for e in events]


def run_program(args, bin_dir, timeout, host=None):
    """Runs a Windows program under Wine and returns its exit status and
    output; its counts are taken from its last line. Each "@@host" line it
    writes is a request, which host answers on the program's standard
    input. Ends it by pid when it overruns."""
    proc = subprocess.Popen(args, cwd=bin_dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    lines = queue.Queue()

    def read_lines():
        for line in proc.stdout:
            lines.put(line.rstrip("\r\n"))
        lines.put(None)

    threading.Thread(target=read_lines, daemon=True).start()
    out = []
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            proc.kill()
            out.append(f"not ok - program_finishes: still running after {timeout} s")
            break
        if line is None:
            break
        if not line.startswith("@@host "):
            out.append(line)
            continue
        answer = host.answer(line[len("@@host "):]) if host else "error: no host here"
        try:
            proc.stdin.write(answer + "\n")
            proc.stdin.flush()
        except OSError:
            pass
    proc.wait()
    proc.stdin.close()
    return proc.returncode, "\n".join(out) + "\n"


def counts_of(output):
    for line in reversed(output.splitlines()):
        if line.startswith("dll-test: "):
            parts = line.split()
            return int(parts[1]), int(parts[3])
    return 0, 1


def exchanges(opts, results):
    prefix = os.environ["WINEPREFIX"]
    port, unload_port, missing_port = 5, 6, 9
    missing_link = os.path.join(prefix, "dosdevices", f"com{missing_port}")
    if os.path.lexists(missing_link):
        os.remove(missing_link)
    readers = [PtyReader(prefix, port), PtyReader(prefix, unload_port)]
    with serving(readers):
        rc, out = run_program([opts.wine, "icrw_dll_test.exe", "icrw.dll", "exchanges", str(port),
                               str(unload_port), str(missing_port)], opts.bin_dir, opts.timeout)
    sys.stdout.write(out)
    passed, failed = counts_of(out)
    results.passed += passed
    results.failed += failed
    results.check(rc == 0, "dll_test_exit_status", f"exit status {rc}")

    main, unload = readers
    clock_frame = frame(bytes([START, 0x08, 0x35]) + bytes.fromhex(CLOCK)).hex().upper()
    read4 = frame(bytes([START, 0x03, 0x32, 0x00, 0x04])).hex().upper()
    read5 = frame(bytes([START, 0x03, 0x32, 0x00, 0x05])).hex().upper()
    close = "6001365703"
    # After the silent block 5 the library checks the line (reader
    # information, answered in order) before its next request.
    line_check = "60013E5F03"

    got = kinds(main.events)
    expected = ["open", clock_frame, read4, read4, read5, line_check, close, "close"]
    results.check(got == expected, f"com{port}_sees_clock_reads_timeout_close",
                  f"saw {got}, expected {expected}")
    frames = [e for e in main.events if e[0] == "frame"]
    if frames:
        settings = frames[0][3]
        results.check(settings == {"speed": termios.B115200, "cs8": True, "parity": False,
                                   "two_stop": False},
                      f"com{port}_line_115200_8n1", f"line settings {settings}")
    timeouts = [i for i, e in enumerate(main.events) if e[0] == "frame" and e[2].hex().upper() == read5]
    if timeouts and timeouts[0] + 1 < len(main.events):
        gap = main.events[timeouts[0] + 1][1] - main.events[timeouts[0]][1]
        results.check(1.9 <= gap < 4.0, f"com{port}_next_request_after_2s_silence",
                      f"{gap:.3f} s between the unanswered request and the next")

    got = kinds(unload.events)
    # Unloading closes the port without a request; the program then opens
    # it once more itself, which shows as a second open and close.
    expected = ["open", clock_frame, "close", "open", "close"]
    results.check(got == expected, f"com{unload_port}_unload_releases_without_request",
                  f"saw {got}, expected {expected}")
    for r in readers:
        r.close()


def reload(opts, results):
    """Loads and unloads the DLL opts.cycles times with the port opened and
    left open in each round: every round's clock frame reaches the reader
    and every unload releases the port."""
    prefix = os.environ["WINEPREFIX"]
    port = 8
    reader = PtyReader(prefix, port)
    try:
        with serving([reader]):
            rc, out = run_program([opts.wine, "icrw_dll_test.exe", "icrw.dll", "reload", str(port),
                                   str(opts.cycles)], opts.bin_dir, opts.timeout)
    finally:
        reader.close()
    sys.stdout.write(out)
    passed, failed = counts_of(out)
    results.passed += passed
    results.failed += failed
    results.check(rc == 0, "reload_exit_status", f"exit status {rc}")
    clock_frame = frame(bytes([START, 0x08, 0x35]) + bytes.fromhex(CLOCK))
    frames = [e[2] for e in reader.events if e[0] == "frame"]
    results.check(len(frames) == opts.cycles and all(f == clock_frame for f in frames),
                  "reload_one_clock_frame_per_cycle", f"{len(frames)} frames for {opts.cycles} cycles")
    results.check(not reader.is_open, "reload_port_released_at_the_end", "the port is still open")


def unprivileged_user():
    """The user and group the simulators run as when this harness is the
    superuser (who writes through read-only folders); None otherwise."""
    if os.geteuid() != 0:
        return None
    try:
        nobody = pwd.getpwnam("nobody")
        return nobody.pw_uid, nobody.pw_gid
    except KeyError:
        return 65534, 65534


def shared_copy(program):
    """A copy of program in a folder of its own that every user may enter:
    the checkout may sit in a folder only its owner can enter, and a
    simulator started as another user must still find its program."""
    folder = tempfile.mkdtemp(prefix="icrw-sim-bin-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return copy


def read_line(fd, timeout):
    """The next line the simulator writes on fd, "" when none comes in
    time or it ends."""
    line = b""
    deadline = time.monotonic() + timeout
    while True:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        byte = os.read(fd, 1) if ready else b""
        if not byte or byte == b"\n":
            return line.decode(errors="replace")
        line += byte


class DelayingProxy:
    """A pty between the library and the simulator ("+proxy"): requests go
    through at once, answers in order; after hold() the answer to the next
    request is held for 2.3 s, past the read's deadline, with every later
    byte behind it (the native tests' delaying_proxy.h does the same)."""

    DELAY = 2.3

    def __init__(self, sim_pty):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # raw, as a serial device is
        self.device = os.ttyname(self.slave)
        self.sim = os.open(sim_pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.sim)
        os.set_blocking(self.master, False)
        self.requests = 0
        self.hold_request = -1
        self.frame_left = 0
        self.held = []  # (due, byte), in order
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def hold(self):
        with self.lock:
            self.hold_request = self.requests + 1

    def count_requests(self, data):
        """Request frames by their start and LEN bytes."""
        for b in data:
            if self.frame_left == 0 and b == 0x60:
                self.frame_left = -1
                self.requests += 1
            elif self.frame_left == -1:
                self.frame_left = b + 2
            elif self.frame_left > 0:
                self.frame_left -= 1

    def run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master, self.sim], [], [], 0.005)
            with self.lock:
                if self.master in ready:
                    with contextlib.suppress(OSError):
                        data = os.read(self.master, 512)
                        self.count_requests(data)
                        os.write(self.sim, data)
                if self.sim in ready:
                    with contextlib.suppress(OSError):
                        now = time.monotonic()
                        delay = self.DELAY if self.requests == self.hold_request else 0
                        for b in os.read(self.sim, 512):
                            due = max(now + delay, self.held[-1][0] if self.held else 0)
                            self.held.append((due, b))
                now = time.monotonic()
                due = bytes(b for t, b in self.held if t <= now)
                if due:
                    with contextlib.suppress(OSError):
                        sent = os.write(self.master, due)
                        del self.held[:sent]

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for fd in (self.master, self.slave, self.sim):
            os.close(fd)


class ScenarioHost:
    """One scenario's folder and the simulator of its current run; answers
    the scenario's requests (see tests/scenarios/scenarios.h)."""

    def __init__(self, sim, as_nobody=True):
        """sim: the program, or a command (the Windows simulator under
        Wine, which runs as the prefix's owner)."""
        self.sim = sim if isinstance(sim, list) else [sim]
        self.folder = tempfile.mkdtemp(prefix="icrw-wine-scenario-") + "/"
        self.user = unprivileged_user() if as_nobody else None
        self.read_only = []
        self.proc = None
        self.server = None
        self.floods = []
        self.proxy = None

    def path_of(self, word):
        """"@NAME" as a path in the folder (its folders made), else word."""
        if not word.startswith("@"):
            return word
        path = self.folder + word[1:]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def shown(self, text):
        return text.replace(self.folder, "@")

    def hand_over(self):
        """Everything in the folder to the user the simulators run as."""
        if not self.user:
            return
        os.lchown(self.folder, *self.user)
        for top, dirs, files in os.walk(self.folder):
            for entry in dirs + files:
                os.lchown(os.path.join(top, entry), *self.user)

    def launch(self, options):
        """A simulator with options ("+fsize=N" for the host); the process
        and its pty path, "" when it did not start serving."""
        fsize = None
        args = []
        for word in options.split():
            if word.startswith("+fsize="):
                fsize = int(word[len("+fsize="):])
            elif word != "+proxy":
                args.append(self.path_of(word))
        self.hand_over()

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

        ids = {"user": self.user[0], "group": self.user[1], "extra_groups": []} if self.user else {}
        proc = subprocess.Popen(self.sim + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, bufsize=0,
                                preexec_fn=limit if fsize is not None else None, **ids)
        return proc, read_line(proc.stdout.fileno(), 10)

    @staticmethod
    def finish(proc):
        """Closes the simulator's input, waits for its end (killing it by
        pid if it overruns) and returns its standard error."""
        proc.stdin.close()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        errors = proc.stderr.read().decode(errors="replace")
        proc.stdout.close()
        proc.stderr.close()
        return errors

    def start(self, options):
        self.proc, path = self.launch(options)
        return path

    def stop(self):
        """Ends the run's simulator; its standard error is kept for @stderr."""
        errors = self.finish(self.proc)
        with open(self.path_of("@stderr"), "a", encoding="utf-8") as kept:
            kept.write(errors)
        status, self.proc = self.proc.returncode, None
        return status, errors

    def second(self, options):
        proc, path = self.launch(options)
        errors = self.shown(self.finish(proc)).replace("\n", " ")
        return "served" if path else f"exit {proc.returncode} {errors}"

    def answer(self, request):
        try:
            return self.answer_or_raise(request)
        except (OSError, ValueError) as e:
            return f"error: {e}"

    def answer_or_raise(self, request):
        verb, _, rest = request.partition(" ")
        words = rest.split()
        if verb == "control" and self.proc:
            line = " ".join(self.path_of(w) for w in words)
            self.proc.stdin.write(f"{line}\nstatus\n".encode())
            return self.shown(read_line(self.proc.stdout.fileno(), 5))
        if verb == "second":
            return self.second(rest)
        if request == "hold answer" and self.proxy:
            self.proxy.hold()
            return "ok"
        if verb == "server" and self.server:
            if rest == "url":
                return self.server.url()
            if rest == "refused":
                return self.server.refused_url()
            if rest == "stop":
                self.server.stop()
                return "ok"
            if rest == "start":
                return "ok" if self.server.start() else "error: ser2net did not start"
            if rest.startswith("flood "):
                self.floods.append(FloodServer(bytes.fromhex(rest[6:])))
                return self.floods[-1].address()
        if verb == "link" and len(words) == 2:
            os.symlink(self.path_of(words[1]), self.path_of(words[0]))
            return "ok"
        if verb == "write" and len(words) == 2:
            with open(self.path_of(words[0]), "wb") as f:
                f.write(bytes.fromhex(words[1]))
            return "ok"
        if verb == "readonly" and len(words) == 1:
            path = self.path_of(words[0])
            self.read_only.append(path)
            os.chmod(path, 0o500)
            return "ok"
        if verb == "read" and len(words) == 1:
            path = self.path_of(words[0])
            return open(path, "rb").read().hex().upper() if os.path.exists(path) else ""
        if verb == "mode" and len(words) == 1:
            return mode_of(self.path_of(words[0]))
        return f"error: unknown request '{request}'"

    def close(self):
        for flood in self.floods:
            flood.stop()
        for path in self.read_only:
            os.chmod(path, 0o700)
        shutil.rmtree(self.folder, ignore_errors=True)


class FloodServer:
    """A hostile device server on a free port of 127.0.0.1: it sends every
    connection one unit of bytes over and over until the client leaves."""

    def __init__(self, unit):
        self.chunk = unit * max(1, 4096 // max(1, len(unit)))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def address(self):
        return "127.0.0.1:%d" % self.listener.getsockname()[1]

    def serve(self):
        # One connection at a time; every wait is short, so stop is quick.
        while not self.stopping.is_set():
            if not select.select([self.listener], [], [], 0.05)[0]:
                continue
            conn, _ = self.listener.accept()
            with conn:
                while not self.stopping.is_set():
                    if not select.select([], [conn], [], 0.05)[1]:
                        continue
                    try:
                        conn.send(self.chunk)
                    except OSError:
                        break

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.listener.close()


def mode_of(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "missing"
    if stat.S_ISLNK(st.st_mode):
        return "link"
    return f"{'folder' if stat.S_ISDIR(st.st_mode) else 'file'} {st.st_mode & 0o777:o}"


def free_local_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, seen without connecting
    (a connection would make ser2net open the pty)."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table) if len(f) > 3)


class DeviceServer:
    """ser2net in front of a simulator's pty, in the foreground, with its
    configuration, pid file and output in the scenario's folder."""

    def __init__(self, kind, pty, speed, folder):
        self.kind, self.pty, self.speed, self.folder = kind, pty, speed, folder
        self.port = free_local_port()
        self.proc = None

    def url(self):
        return f"{self.kind}://127.0.0.1:{self.port}"

    def refused_url(self):
        return f"{self.kind}://127.0.0.1:{free_local_port()}"

    def start(self):
        program = shutil.which("ser2net") or "/usr/sbin/ser2net"
        config = os.path.join(self.folder, "ser2net.yaml")
        accepter = "telnet(rfc2217),tcp" if self.kind == "rfc2217" else "tcp"
        with open(config, "w", encoding="ascii") as f:
            f.write(f"connection: &icrw\n  accepter: {accepter},127.0.0.1,{self.port}\n"
                    f"  connector: serialdev,{self.pty},{self.speed}n81,local\n"
                    "  options:\n    kickolduser: true\n")
        log = open(os.path.join(self.folder, "ser2net.log"), "ab")
        try:
            self.proc = subprocess.Popen([program, "-n", "-u", "-c", config, "-P",
                                          os.path.join(self.folder, "ser2net.pid")],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        except OSError:
            return False
        finally:
            log.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            if listening(self.port):
                return True
            time.sleep(0.01)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()
        self.proc = None


def baud_of(options):
    words = options.split()
    return int(words[words.index("--baud") + 1]) if "--baud" in words[:-1] else 115200


# The sim-tcp scenarios that also run against icrw-sim.exe.
WIN_SIM_SCENARIOS = ("blocks", "files", "purses", "apdus", "empty_field", "card_image", "noise", "four_resends",
                     "five_bad_bcc", "clock_failure", "readable_key_b", "cards_come_and_go", "tap_ends_early",
                     "faults_on_the_fly", "noisy_trailer_trace")


def part_for_run(options, run):
    """The part of "A | B | C" that serves run; the last one serves the
    runs after it."""
    parts = options.split("|")
    return parts[min(run, len(parts) - 1)].strip()


def scenarios(opts, results):
    prefix = os.environ["WINEPREFIX"]
    port = 7
    link = os.path.join(prefix, "dosdevices", f"com{port}")
    rc, listing = run_program([opts.wine, "icrw_scenarios.exe", "list"], opts.bin_dir, 60)
    table = [line.split("\t") for line in listing.splitlines() if line.count("\t") in (3, 4)]
    results.check(rc == 0 and bool(table), "list_scenarios", listing[-300:])
    sim = shared_copy(opts.sim) if unprivileged_user() else opts.sim
    try:
        for name, options, file_checks, runs, *kind in table:
            if not name.startswith(opts.only):
                continue
            if kind == ["sim-tcp"]:
                if opts.win_sim and name in WIN_SIM_SCENARIOS:
                    host = ScenarioHost([opts.wine, opts.win_sim], as_nobody=False)
                    try:
                        for run in range(int(runs)):
                            run_scenario(opts, results, host, name, run, part_for_run(options, run), link, port,
                                         "sim-tcp")
                        check_files(results, f"sim-tcp/{name}", host, file_checks)
                    finally:
                        host.close()
                continue
            for line in ("rfc2217", "tcp") if kind else (None,):
                host = ScenarioHost(sim)
                try:
                    for run in range(int(runs)):
                        run_scenario(opts, results, host, name, run, part_for_run(options, run), link, port, line)
                    check_files(results, name, host, file_checks)
                finally:
                    host.close()
    finally:
        if sim != opts.sim:
            shutil.rmtree(os.path.dirname(sim), ignore_errors=True)


def check_files(results, name, host, file_checks):
    """Counts in the files the simulator wrote: "FILE:TEXT=N;..."."""
    for item in filter(None, file_checks.split(";")):
        place, rest = item.split(":", 1)
        text, count = rest.rsplit("=", 1)
        path = host.path_of(place)
        content = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""
        found = content.count(text)
        results.check(found == int(count), f"{name}/{place[1:]}_{text.strip().replace(' ', '_')}",
                      f"{found} times, expected {count}:\n{content}")


def run_scenario(opts, results, host, name, run, options, link, port, line=None):
    """One simulator run of a scenario: a fresh simulator, its pty as
    COM<port> (or, for a network line, ser2net in front of it), one
    program."""
    run_name = f"{line}/{name}" if line else name
    if line == "sim-tcp":
        return run_scenario_on_tcp(opts, results, host, name, run, options, port)
    path = host.start(options)
    if not path.startswith("/dev/"):
        status, errors = host.stop()
        results.check(False, f"{run_name}/run{run}:simulator_starts",
                      f"first line {path!r}, exit status {status}, stderr {errors.strip()!r}")
        return
    if line:
        host.server = DeviceServer(line, path, 115200 if line == "rfc2217" else baud_of(options), host.folder)
        if not host.server.start():
            host.server.stop()
            host.server = None
            host.stop()
            results.check(False, f"{run_name}/run{run}:ser2net_starts", "ser2net did not listen")
            return
    if "+proxy" in options.split():
        host.proxy = DelayingProxy(path)
        path = host.proxy.device
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(path, link)
    try:
        rc, out = run_program([opts.wine, "icrw_scenarios.exe", "run", name, str(port), str(run)],
                              opts.bin_dir, opts.timeout, host)
    finally:
        os.remove(link)
        if host.server:
            host.server.stop()
            host.server = None
        if host.proxy:
            host.proxy.stop()
            host.proxy = None
        status, errors = host.stop()
    name = run_name
    print(f"-- scenario {name} run {run} (icrw-sim {options})".rstrip(), flush=True)
    relay_checks(results, name, out)
    results.check(rc == 0 and status == 0, f"{name}/run{run}:exit_status",
                  f"program {rc}, simulator {status} {errors.strip()}")


def run_scenario_on_tcp(opts, results, host, name, run, options, port):
    """One run against the Windows simulator on its TCP line: the program
    maps COM<port> to the URL the simulator prints."""
    run_name = f"sim-tcp/{name}"
    url = host.start(f"{options} --listen 127.0.0.1:0".strip()).strip()
    if not url.startswith("tcp://127.0.0.1:"):
        status, errors = host.stop()
        results.check(False, f"{run_name}/run{run}:simulator_starts",
                      f"first line {url!r}, exit status {status}, stderr {errors.strip()!r}")
        return
    try:
        rc, out = run_program([opts.wine, "icrw_scenarios.exe", "run", name, str(port), str(run), url],
                              opts.bin_dir, opts.timeout, host)
    finally:
        status, errors = host.stop()
    print(f"-- scenario {run_name} run {run} (icrw-sim.exe {options})".rstrip(), flush=True)
    relay_checks(results, run_name, out)
    results.check(rc == 0 and status == 0, f"{run_name}/run{run}:exit_status",
                  f"program {rc}, simulator {status} {errors.strip()}")


class SessionsHost:
    """Two simulators with the default card, linked as COM7 and COM8, and
    the answers to a session case's requests (tests/scenarios/sessions.h)."""

    PORTS = (7, 8)

    def __init__(self, sim):
        prefix = os.environ["WINEPREFIX"]
        self.hosts = [ScenarioHost(sim), ScenarioHost(sim)]
        self.links = [os.path.join(prefix, "dosdevices", f"com{p}") for p in self.PORTS]
        self.paths = [h.start("") for h in self.hosts]
        for link, path in zip(self.links, self.paths):
            if os.path.lexists(link):
                os.remove(link)
            if path.startswith("/dev/"):
                os.symlink(path, link)

    def ready(self):
        return all(p.startswith("/dev/") for p in self.paths)

    def status(self, reader, line=None):
        sim = self.hosts[reader].proc
        sim.stdin.write((f"{line}\n" if line else "") .encode() + b"status\n")
        return read_line(sim.stdout.fileno(), 5)

    def answer(self, request):
        words = request.split()
        if len(words) >= 3 and words[0] == "control":
            return self.status(int(words[1]), " ".join(words[2:]))
        if len(words) == 2 and words[0] == "requests":
            m = re.search(r'"requests":(\d+)', self.status(int(words[1])))
            return m.group(1) if m else "-1"
        if len(words) == 2 and words[0] == "other-card":
            return self.other_card(int(words[1]))
        return f"error: unknown request '{request}'"

    def other_card(self, reader):
        """The default card with serial number 0A0B0C0D0E, in the reader's
        folder (block 0: the serial, its XOR, maker bytes; transport keys)."""
        path = os.path.join(self.hosts[reader].folder, "other.img")
        with open(path, "w", encoding="ascii") as f:
            f.write("block 00 0A0B0C0D0E0E696372772D73696D2121\n")
            for b in range(1, 64):
                data = "FFFFFFFFFFFFFF078069FFFFFFFFFFFF" if b % 4 == 3 else "00" * 16
                f.write(f"block {b:02d} {data}\n")
            f.write("pro-balance 10000\n")
        self.hosts[reader].hand_over()
        return path

    def close(self):
        statuses = []
        for link, host in zip(self.links, self.hosts):
            if os.path.lexists(link):
                os.remove(link)
            statuses.append(host.stop()[0] if host.proc else 0)
            host.close()
        return statuses


def relay_checks(results, name, out):
    """A program's check lines, named under name, and their counts."""
    for line in out.splitlines():
        for mark in ("ok - ", "not ok - "):
            if line.startswith(mark):
                line = f"{mark}{name}/{line[len(mark):]}"
                break
        if not line.startswith("dll-test: "):
            print(line)
    passed, failed = counts_of(out)
    results.passed += passed
    results.failed += failed


def count_program(results, name, rc, out):
    relay_checks(results, name, out)
    results.check(rc == 0, f"{name}:exit_status", f"program {rc}")


def timed_exit(opts, args):
    """Runs a program until it prints "exiting"; the seconds from that line
    to the program's end, its exit status and output."""
    proc = subprocess.Popen(args, cwd=opts.bin_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace")
    out, asked = [], None
    for line in proc.stdout:
        out.append(line.rstrip("\r\n"))
        if line.startswith("exiting"):
            asked = time.monotonic()
            break
    try:
        rc = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    took = time.monotonic() - asked if asked is not None else None
    out += proc.stdout.read().splitlines()
    proc.stdout.close()
    return took, rc, "\n".join(out)


def sessions(opts, results):
    exe = "icrw_sessions.exe"
    rc, listing = run_program([opts.wine, exe, "list"], opts.bin_dir, 60)
    names = [n for n in listing.splitlines() if re.fullmatch(r"[a-z_0-9]+", n)]
    results.check(rc == 0 and bool(names), "list_session_cases", listing[-300:])
    sim = shared_copy(opts.sim) if unprivileged_user() else opts.sim
    ports = [str(p) for p in SessionsHost.PORTS]
    silent_after_open = "fault fault-after 1 ignore 1000000"
    try:
        for name in names:
            host = SessionsHost(sim)
            try:
                results.check(host.ready(), f"{name}:simulators_start", f"{host.paths}")
                if host.ready():
                    rc, out = run_program([opts.wine, exe, "run", name] + ports, opts.bin_dir, opts.timeout, host)
                    print(f"-- session case {name}", flush=True)
                    count_program(results, name, rc, out)
            finally:
                statuses = host.close()
            results.check(statuses == [0, 0], f"{name}:simulators_exit", f"{statuses}")
        host = SessionsHost(sim)
        try:
            for reader in (0, 1):
                host.status(reader, silent_after_open)
            took, rc, out = timed_exit(opts, [opts.wine, exe, "exit-busy"] + ports)
            results.check(rc == 0 and took is not None, "exit_busy:exits_cleanly", f"status {rc}: {out[-300:]}")
            # A lock held by a thread that the exit ended is never waited
            # for: the exit takes far less than the unload's 2.5 s wait.
            results.check(took is not None and took < 2.0, "exit_busy:never_waits_for_an_ended_thread",
                          f"took {took} s")
        finally:
            host.close()
        host = SessionsHost(sim)
        try:
            host.status(0, "remove")
            took, rc, out = timed_exit(opts, [opts.wine, exe, "exit-waiting"] + ports)
            results.check(rc == 0 and took is not None, "exit_waiting:exits_cleanly", f"status {rc}: {out[-300:]}")
            # The unload wakes the wait between its polls: far less than
            # the unload's 2.5 s bound for a call under way.
            results.check(took is not None and took < 2.5, "exit_waiting:ends_the_wait_within_the_bound",
                          f"took {took} s")
        finally:
            host.close()
        host = SessionsHost(sim)
        try:
            host.status(0, silent_after_open)
            rc, out = run_program([opts.wine, "icrw_unload_busy.exe", ports[0]], opts.bin_dir, 60)
            count_program(results, "freelibrary_busy", rc, out)
        finally:
            host.close()
    finally:
        if sim != opts.sim:
            shutil.rmtree(os.path.dirname(sim), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--sim", help="the icrw-sim program, for scenarios")
    parser.add_argument("--win-sim", help="icrw-sim.exe, for the scenarios on the simulator's TCP line")
    parser.add_argument("--cycles", type=int, default=10000, help="load/unload rounds, for reload")
    parser.add_argument("--only", default="", help="scenarios: only those whose name starts so")
    parser.add_argument("mode", choices=["exchanges", "scenarios", "reload", "sessions"])
    opts = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        print("wine_harness.py: WINEPREFIX must name an initialised prefix", file=sys.stderr)
        return 2
    results = Results()
    if opts.mode == "exchanges":
        exchanges(opts, results)
    elif opts.mode == "reload":
        reload(opts, results)
    elif opts.mode == "sessions":
        sessions(opts, results)
    else:
        scenarios(opts, results)
    print(f"wine-{opts.mode}: {results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
