#!/usr/bin/env python3
"""Requests built to make the exporter hold memory, against the built
exporter on loopback only.

Each case starts a fresh exporter, reads its resident size (VmRSS), resets
its peak (VmHWM), sends one request as fast as the socket takes it, and
samples the resident size until the exporter has answered or closed the
connection; then waits for it to settle. Cases: POST /healthz with a
chunked body followed by 8 MB or 50 MB of trailer fields, and with one
chunk-size line carrying 50 MB of chunk extensions. Checks: every request
is refused (400) without reading the rest, the peak stays within
--max-growth MiB of the resident size before the request, and the exporter
keeps serving /healthz afterwards.

  tests/load/hostile_requests.py --binary build/release/src/mirebeck [--case trailers-8MB]

Not part of the test suite: run it by hand on a Release build.
"""

import argparse
import os
import socket
import sys
import threading
import time

from exporter import Exporter, ResponseReader

MiB = 1 << 20
HEAD = (b"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        b"Connection: close\r\n\r\n")


def trailers(total):
    """A body of one chunk, then `total` bytes of small trailer fields (each
    field costs a parser far more than its six bytes)."""
    field = b"t: v\r\n"
    return HEAD + b"3\r\nabc\r\n0\r\n", field, total, b"\r\n"


def extensions(total):
    """One chunk-size line carrying `total` bytes of chunk extensions."""
    return HEAD + b"3", b";e=" + b"v" * 1000, total, b"\r\nabc\r\n0\r\n\r\n"


CASES = {
    "trailers-8MB": lambda: trailers(8 * MiB),
    "trailers-50MB": lambda: trailers(50 * MiB),
    "extensions-50MB": lambda: extensions(50 * MiB),
}


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sender(threading.Thread):
    """Sends one request and reads the answer; notes how many bytes the
    socket took before the exporter closed it."""

    def __init__(self, port, start, repeat, total, end):
        super().__init__(daemon=True)
        self.port, self.start_bytes, self.repeat, self.total, self.end = port, start, repeat, total, end
        self.sent = 0
        self.status = None
        self.error = ""

    def run(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        try:
            s.sendall(self.start_bytes)
            self.sent = len(self.start_bytes)
            piece = self.repeat * max(1, (64 << 10) // len(self.repeat))
            body = 0
            while body < self.total:
                s.sendall(piece)
                body += len(piece)
                self.sent += len(piece)
            s.sendall(self.end)
            self.sent += len(self.end)
        except OSError as e:
            self.error = e.strerror or str(e)
        # What the exporter answered before it closed, if anything reached us.
        reader = ResponseReader()
        s.settimeout(30)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                reader.feed(data)
                r = reader.next()
                if r is not None:
                    self.status = r[0]
                    break
        except OSError:
            pass
        s.close()


def healthy(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return s.recv(64).startswith(b"HTTP/1.1 200")


def run_case(binary, name, max_growth_kib):
    exp = Exporter(binary)
    pid = exp.proc.pid
    time.sleep(0.5)
    base = exp.rss_kib()
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
    except OSError:
        pass
    cpu0 = cpu_seconds(pid)
    start, repeat, total, end = CASES[name]()
    sender = Sender(exp.port, start, repeat, total, end)
    t0 = time.monotonic()
    sender.start()
    peak = base
    while sender.is_alive():
        peak = max(peak, exp.rss_kib())
        time.sleep(0.002)
    took = time.monotonic() - t0
    peak = max(peak, vm(pid, "VmHWM"))
    time.sleep(2)
    settled = exp.rss_kib()
    cpu = cpu_seconds(pid) - cpu0
    alive = healthy(exp.port)
    status = exp.stop()
    answer = sender.status if sender.status is not None else "none"
    how = f"closed by the exporter ({sender.error})" if sender.error else "sent whole"
    print(f"{name}: answer {answer}; client wrote {sender.sent / MiB:.2f} MiB, {how}, in {took:.2f} s; "
          f"RSS {base / 1024:.1f} MiB before, {peak / 1024:.1f} MiB peak (+{(peak - base) / 1024:.1f}), "
          f"{settled / 1024:.1f} MiB settled (+{(settled - base) / 1024:.1f}); exporter CPU {cpu:.2f} s; "
          f"/healthz afterwards {'200' if alive else 'FAILED'}; exit status {status}")
    return sender.status == 400 and peak - base <= max_growth_kib and alive and status == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="run only these cases")
    ap.add_argument("--max-growth", type=float, default=4.0, help="MiB the peak may rise above the start")
    args = ap.parse_args()
    ok = True
    for name in args.case or list(CASES):
        ok = run_case(args.binary, name, args.max_growth * 1024) and ok
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
