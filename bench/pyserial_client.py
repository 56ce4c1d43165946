#!/usr/bin/env python3
"""Read-block exchanges by pyserial's rfc2217:// through ser2net, for
reference beside libicrw (scripts/bench.sh).

    pyserial_client.py URL COUNT purge|nopurge

Opens the card and loads key A of sector 1, then times COUNT reads of
block 4: the request written, the answer read up to its end byte, with
reset_input_buffer() (a PURGE-DATA and the wait for its answer) before
each request in "purge" mode. Prints the line of bench/pty_bench.h.
"""
import sys
import time

import serial

START, END = 0x60, 0x03


def frame(body):
    bcc = 0
    for b in body:
        bcc ^= b
    return bytes(body) + bytes([bcc, END])


def exchange(port, body, purge):
    if purge:
        port.reset_input_buffer()
    port.write(frame(body))
    answer = b""
    while len(answer) < 2 or len(answer) < answer[1] + 4:
        chunk = port.read(1 if len(answer) < 2 else answer[1] + 4 - len(answer))
        if not chunk:
            raise TimeoutError("no answer")
        if answer or chunk[0] == START:
            answer += chunk
    return answer


def main():
    url, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    purge = mode == "purge"
    # ser2net on a pty never answers SET-CONTROL.
    port = serial.serial_for_url(url + "?ign_set_control", baudrate=115200, timeout=2)
    exchange(port, [START, 0x03, 0x31, 0x00, 0x11], purge)
    exchange(port, [START, 0x09, 0x34, 0x00, 0x01] + [0xFF] * 6, purge)
    read_block = [START, 0x03, 0x32, 0x00, 0x04]
    for _ in range(5):
        exchange(port, read_block, purge)
    start = time.monotonic()
    cpu = time.process_time()
    for _ in range(count):
        if len(exchange(port, read_block, purge)) != 21:
            raise ValueError("wrong answer")
    seconds = time.monotonic() - start
    cpu_seconds = time.process_time() - cpu
    port.close()
    print(f"pyserial-{mode} n={count} us_per_exchange={seconds * 1e6 / count:.2f} "
          f"exchanges_per_s={count / seconds:.0f} cpu_us_per_exchange={cpu_seconds * 1e6 / count:.2f}")


if __name__ == "__main__":
    main()
