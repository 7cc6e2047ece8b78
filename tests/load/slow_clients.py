#!/usr/bin/env python3
"""Slow and idle clients against the built exporter, on loopback only.

Measures the normal latency of /metrics, then opens SLOW connections of
which half send nothing and half send half a request line, and holds them
while a normal client keeps scraping. Checks: every scrape succeeds, and the
median and 99th percentile stay within 10x their values without slow
clients; every slow connection is closed by the exporter at its header time
limit (10 s); the exporter's descriptors come back to their start count.

  tests/load/slow_clients.py --binary build/release/src/mirebeck [--slow 2000]

Not part of the test suite: run it by hand on a Release build.
"""

import argparse
import resource
import selectors
import socket
import statistics
import sys
import time

from exporter import Exporter, ResponseReader


def scrape(sock, reader):
    t0 = time.monotonic()
    sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    while True:
        r = reader.next()
        if r is not None:
            return r[0], time.monotonic() - t0
        data = sock.recv(1 << 20)
        if not data:
            return 0, time.monotonic() - t0
        reader.feed(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--slow", type=int, default=2000)
    ap.add_argument("--header-timeout", type=float, default=10.0)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    exp = Exporter(args.binary)
    fds_start = exp.fds()
    normal = socket.create_connection(("127.0.0.1", exp.port))
    normal.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = ResponseReader()
    for _ in range(20):
        scrape(normal, reader)
    base = [scrape(normal, reader)[1] for _ in range(300)]
    base_median = statistics.median(base)

    sel = selectors.DefaultSelector()
    opened = {}
    t_open = time.monotonic()
    for i in range(args.slow):
        s = socket.create_connection(("127.0.0.1", exp.port))
        if i % 2:
            s.sendall(b"GET /metr")
        s.setblocking(False)
        opened[s] = time.monotonic()
        sel.register(s, selectors.EVENT_READ)
    t_opened = time.monotonic() - t_open
    fds_peak = exp.fds()

    closed_after = []
    lat = []
    when = []
    failed = 0
    end = time.monotonic() + args.header_timeout + 5
    while time.monotonic() < end and (len(closed_after) < args.slow):
        at = time.monotonic() - t_open
        status, took = scrape(normal, reader)
        lat.append(took)
        when.append(at)
        if status != 200:
            failed += 1
        for key, _ in sel.select(timeout=0.01):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed_after.append(time.monotonic() - opened[s])
                sel.unregister(s)
                s.close()
        fds_peak = max(fds_peak, exp.fds())
    normal.close()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    fds_end = exp.fds_settled(fds_start)
    status = exp.stop()

    worst = max(lat)
    p99 = sorted(lat)[int(len(lat) * 0.99)]
    base_p99 = sorted(base)[int(len(base) * 0.99)]
    print(f"normal scrape latency: median {base_median * 1e3:.2f} ms, p99 "
          f"{base_p99 * 1e3:.2f} ms (300 scrapes, no slow clients)")
    print(f"{args.slow} slow connections opened in {t_opened:.2f} s "
          f"({args.slow // 2} silent, {args.slow - args.slow // 2} with half a request line)")
    held_median = statistics.median(lat)
    print(f"scrapes while held: {len(lat)}, failed {failed}, median {held_median * 1e3:.2f} ms "
          f"({held_median / base_median:.1f}x), p99 {p99 * 1e3:.2f} ms ({p99 / base_p99:.1f}x), "
          f"max {worst * 1e3:.2f} ms")
    slowest = sorted(zip(lat, when), reverse=True)[:3]
    print("slowest scrapes: " + ", ".join(f"{l * 1e3:.1f} ms at {w:.2f} s" for l, w in slowest))
    if closed_after:
        print(f"slow connections closed by the exporter: {len(closed_after)} of {args.slow}, "
              f"after {min(closed_after):.2f} s to {max(closed_after):.2f} s")
    print(f"exporter descriptors: {fds_start} at start, {fds_peak} peak, {fds_end} after")
    print(f"exit status after SIGTERM: {status}")
    # Latency is compared percentile to percentile: on a shared machine a
    # single scrape can wait for the scheduler with or without slow clients.
    ok = (failed == 0 and held_median <= 10 * base_median and p99 <= 10 * base_p99
          and len(closed_after) == args.slow
          and min(closed_after) >= args.header_timeout - 0.5 and fds_end <= fds_start and status == 0)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
