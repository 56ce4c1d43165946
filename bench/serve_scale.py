#!/usr/bin/env python3
"""Many station agents on one mosquitto: every tap delivered, and what it costs.

    serve_scale.py ICRW ICRW_SIM [AGENTS] [TAPS]

Starts one broker, one persistent QoS 1 subscriber and AGENTS (default 32)
agents, each with its own paced icrw-sim, then taps a card TAPS (default
100) times on every simulator at once (the card removed and presented
through the field control). Prints the taps delivered, the latency from
the card's arrival in the field to the subscriber (median, 95th
percentile, worst), and the CPU seconds of the broker and of the agents
over the run. Not part of ./run test.
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
from agent import Agent, Broker, Sim, Subscriber  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    icrw, sim_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    taps = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    root = tempfile.mkdtemp(prefix="icrw-scale-")
    broker = Broker(root).start()
    arrived = {}  # station -> receipt times of its "present" taps
    sub = Subscriber(broker, "scale-fleet", topic="icrw/+/readers/+/taps")
    sims, agents = [], []
    try:
        for i in range(count):
            work = os.path.join(root, f"s{i}")
            os.mkdir(work, 0o700)
            sim = Sim(sim_bin, work)
            agent = Agent(icrw, work, sim.device, mqtt={"host": "127.0.0.1", "port": broker.port})
            agent.config["station"] = f"s{i}"
            agent.write_config()
            sims.append(sim)
            agents.append(agent.start())
        time.sleep(1)
        with sub.lock:
            sub.messages.clear()
        cpu_before = [cpu_seconds(broker.proc.pid)] + [cpu_seconds(a.proc.pid) for a in agents]
        sent = [[] for _ in range(count)]

        def tap(i):
            for _ in range(taps):
                sims[i].control("remove")
                time.sleep(0.25)
                sent[i].append(time.monotonic())
                sims[i].control("present")
                time.sleep(0.35)

        # The subscriber's lines carry no time: stamp them as they come.
        stamps = []

        def stamp():
            seen = 0
            while True:
                with sub.lock:
                    sub.lock.wait_for(lambda: len(sub.messages) > seen, 1)
                    new = sub.messages[seen:]
                    seen = len(sub.messages)
                now = time.monotonic()
                stamps.extend((now, t, p) for t, p in new)
                if done.is_set() and not new:
                    return

        done = threading.Event()
        stamper = threading.Thread(target=stamp, daemon=True)
        stamper.start()
        tappers = [threading.Thread(target=tap, args=(i,)) for i in range(count)]
        start = time.monotonic()
        for t in tappers:
            t.start()
        for t in tappers:
            t.join()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if sum(1 for _, _, p in stamps if '"present":true' in p) >= count * taps:
                break
            time.sleep(0.2)
        done.set()
        stamper.join(5)
        elapsed = time.monotonic() - start
        cpu_after = [cpu_seconds(broker.proc.pid)] + [cpu_seconds(a.proc.pid) for a in agents]
        for now, topic, payload in stamps:
            tap_ = json.loads(payload)
            if tap_["present"]:
                arrived.setdefault(tap_["station"], []).append(now)
        latencies = []
        delivered = 0
        for i in range(count):
            got = arrived.get(f"s{i}", [])
            delivered += min(len(got), taps)
            latencies += [g - s for s, g in zip(sent[i], got)]
        latencies.sort()
        print(f"agents {count}, taps each {taps}, run {elapsed:.1f} s")
        print(f"taps delivered: {delivered} of {count * taps}")
        if latencies:
            p95 = latencies[int(0.95 * (len(latencies) - 1))]
            print(f"field to subscriber: median {statistics.median(latencies) * 1000:.0f} ms, "
                  f"95th percentile {p95 * 1000:.0f} ms, worst {latencies[-1] * 1000:.0f} ms")
        broker_cpu = cpu_after[0] - cpu_before[0]
        agents_cpu = [a - b for a, b in zip(cpu_after[1:], cpu_before[1:])]
        print(f"CPU: broker {broker_cpu:.2f} s; agents {sum(agents_cpu):.2f} s in all, "
              f"{max(agents_cpu):.2f} s the busiest, over {elapsed:.1f} s")
        return 0 if delivered == count * taps else 1
    finally:
        for a in agents:
            a.stop()
        for s in sims:
            s.stop()
        sub.stop()
        broker.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
