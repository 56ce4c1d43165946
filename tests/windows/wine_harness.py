#!/usr/bin/env python3
"""Serves a reader on pseudo-terminals to icrw_dll_test.exe running under Wine.

Each COM port of the test is a symlink $WINEPREFIX/dosdevices/comN to the
slave side of a pty, so the program's "\\\\.\\COMn" goes through Wine's real
serial driver to this harness, which reads the request frames byte by byte
with the protocol's rules and answers them:

    clock set (35)     status 01
    read block (32)    block 4: status 01 and 16 data bytes; block 5: silence
    anything else      status 01

It records on each port every frame, the line settings (speed, 8N1) in
force when it came, and every time the pty was opened or closed by the
other side, and checks that record against what the program did: the clock
frame byte for byte at 115200 8N1, a close request before the port closed,
and an unload that released the port without any request.

    wine_harness.py --wine wine --bin-dir DIR exchanges
    wine_harness.py --wine wine --bin-dir DIR --sim icrw-sim scenarios
    wine_harness.py --wine wine --bin-dir DIR [--cycles N] reload

The second form runs the integration scenarios of tests/scenarios that
icrw_scenarios.exe lists ("list"): each simulator run of a scenario in a
program of its own against a fresh icrw-sim started with the scenario's
options, its pty linked as COM7, then the counts in the files the
simulator wrote.

Prints "ok"/"not ok" lines, the program's own among them, and then
"wine-exchanges: N passed, M failed" (or wine-scenarios: ...); exits
non-zero on any failure.
"""
import argparse
import os
import select
import shutil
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


def run_program(args, bin_dir, timeout):
    """Runs a Windows program under Wine; its counts are taken from its
    last line. Ends it by pid when it overruns."""
    proc = subprocess.Popen(args, cwd=bin_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace")
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        out += f"\nnot ok - program_finishes: still running after {timeout} s\n"
    return proc.returncode, out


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
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(readers, stop), daemon=True)
    server.start()
    try:
        rc, out = run_program([opts.wine, "icrw_dll_test.exe", "icrw.dll", "exchanges", str(port),
                               str(unload_port), str(missing_port)], opts.bin_dir, opts.timeout)
    finally:
        time.sleep(0.1)
        stop.set()
        server.join()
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

    got = kinds(main.events)
    expected = ["open", clock_frame, read4, read4, read5, close, "close"]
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
    stop = threading.Event()
    server = threading.Thread(target=serve, args=([reader], stop), daemon=True)
    server.start()
    try:
        rc, out = run_program([opts.wine, "icrw_dll_test.exe", "icrw.dll", "reload", str(port), str(opts.cycles)],
                              opts.bin_dir, opts.timeout)
    finally:
        time.sleep(0.1)
        stop.set()
        server.join()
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


def start_simulator(sim, options):
    """Starts icrw-sim on a pty; returns the process and its slave path.
    The simulator runs until its standard input ends."""
    proc = subprocess.Popen([sim] + options, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    path = proc.stdout.readline().strip() if ready else ""
    return proc, path


def stop_simulator(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.stderr.read()


def scenarios(opts, results):
    prefix = os.environ["WINEPREFIX"]
    port = 7
    link = os.path.join(prefix, "dosdevices", f"com{port}")
    rc, listing = run_program([opts.wine, "icrw_scenarios.exe", "list"], opts.bin_dir, 60)
    table = [line.split("\t") for line in listing.splitlines() if line.count("\t") == 3]
    results.check(rc == 0 and bool(table), "list_scenarios", listing[-300:])
    for name, options, file_checks, runs in table:
        # Files made for one scenario, shared by its simulator runs.
        work = tempfile.mkdtemp(prefix="icrw-wine-scenario-")
        try:
            files = {"@image": os.path.join(work, "card.txt"), "@log": os.path.join(work, "frames.log")}
            args = [files.get(a, a) for a in options.split()]
            for run in range(int(runs)):
                run_scenario(opts, results, name, run, args, link, port)
            check_files(results, name, files, file_checks)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def check_files(results, name, files, file_checks):
    """Counts in the files the simulator wrote: "FILE:TEXT=N;..."."""
    for item in filter(None, file_checks.split(";")):
        place, rest = item.split(":", 1)
        text, count = rest.rsplit("=", 1)
        path = files[place]
        content = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""
        found = content.count(text)
        results.check(found == int(count), f"{name}/{place[1:]}_{text.strip().replace(' ', '_')}",
                      f"{found} times, expected {count}:\n{content}")


def run_scenario(opts, results, name, run, options, link, port):
    """One simulator run of a scenario: a fresh simulator, its pty as
    COM<port>, one program."""
    proc, path = start_simulator(opts.sim, options)
    if not path.startswith("/dev/"):
        results.check(False, f"{name}:simulator_starts", f"first line {path!r}, stderr {stop_simulator(proc)!r}")
        return
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(path, link)
    try:
        rc, out = run_program([opts.wine, "icrw_scenarios.exe", "run", name, str(port), str(run)],
                              opts.bin_dir, opts.timeout)
    finally:
        os.remove(link)
        errors = stop_simulator(proc)
    print(f"-- scenario {name} run {run} (icrw-sim {' '.join(options)})".rstrip(), flush=True)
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
    results.check(rc == 0 and proc.returncode == 0, f"{name}/run{run}:exit_status",
                  f"program {rc}, simulator {proc.returncode} {errors.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--sim", help="the icrw-sim program, for scenarios")
    parser.add_argument("--cycles", type=int, default=10000, help="load/unload rounds, for reload")
    parser.add_argument("mode", choices=["exchanges", "scenarios", "reload"])
    opts = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        print("wine_harness.py: WINEPREFIX must name an initialised prefix", file=sys.stderr)
        return 2
    results = Results()
    if opts.mode == "exchanges":
        exchanges(opts, results)
    elif opts.mode == "reload":
        reload(opts, results)
    else:
        scenarios(opts, results)
    print(f"wine-{opts.mode}: {results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
