#!/usr/bin/env python3
"""Load and soak run against the built exporter, on loopback only.

Sends REQUESTS requests over CONNECTIONS keep-alive connections, mostly
scrapes of /metrics mixed with /healthz and the landing page, one request
in flight per connection. Checks: no failed request, the exporter's RSS flat
after the warm-up (growth under 2 MiB), and its open descriptors back to the
start count once the connections are closed. Bounded by --max-seconds.

  tests/load/soak.py --binary build/release/src/mirebeck [--requests 1000000]

Not part of the test suite: run it by hand on a Release build.
"""

import argparse
import selectors
import socket
import sys
import time

from exporter import Exporter, ResponseReader

PATHS = [b"/metrics"] * 8 + [b"/healthz", b"/"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--requests", type=int, default=1_000_000)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--warmup", type=float, default=0.1, help="share of the requests counted as warm-up")
    ap.add_argument("--max-seconds", type=float, default=1800)
    args = ap.parse_args()

    exp = Exporter(args.binary)
    fds_start = exp.fds()
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(args.connections):
        s = socket.create_connection(("127.0.0.1", exp.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        c = {"sock": s, "reader": ResponseReader(), "path": None, "n": i}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ, c)

    sent = done = failed = 0
    bytes_in = 0
    started = time.monotonic()
    deadline = started + args.max_seconds
    warm_at = int(args.requests * args.warmup)
    rss_warm = rss_max = rss_end = None
    samples = []
    next_sample = 0

    def send(c):
        nonlocal sent
        path = PATHS[(c["n"] + sent) % len(PATHS)]
        c["path"] = path
        c["sock"].sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        sent += 1

    for c in conns:
        send(c)
    while done < args.requests and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=10):
            c = key.data
            data = c["sock"].recv(1 << 20)
            if not data:
                failed += 1
                sel.unregister(c["sock"])
                continue
            bytes_in += len(data)
            c["reader"].feed(data)
            r = c["reader"].next()
            if r is None:
                continue
            status, body = r
            done += 1
            if status != 200 or (c["path"] == b"/metrics" and b"node_" not in body):
                failed += 1
            if done == warm_at:
                rss_warm = exp.rss_kib()
            if done >= next_sample:
                rss = exp.rss_kib()
                samples.append((done, rss, exp.fds()))
                if rss_warm is not None:
                    rss_max = max(rss_max or rss, rss)
                next_sample += max(1, args.requests // 200)
            if sent < args.requests:
                send(c)
    elapsed = time.monotonic() - started
    rss_end = exp.rss_kib()
    for c in conns:
        c["sock"].close()
    # The exporter closes its side once it reads the end of each connection.
    fds_end = exp.fds_settled(fds_start)
    status = exp.stop()

    growth_kib = (rss_end - rss_warm) if rss_warm is not None else None
    peak_growth_kib = (rss_max - rss_warm) if rss_warm is not None and rss_max is not None else None
    print(f"requests: {done} of {args.requests} in {elapsed:.1f} s ({done / elapsed:.0f}/s), "
          f"{bytes_in / 1e9:.2f} GB read, failed: {failed}")
    print(f"RSS: {samples[0][1]} KiB at start, {rss_warm} KiB after warm-up ({warm_at} requests), "
          f"{rss_max} KiB peak after, {rss_end} KiB at end: growth {growth_kib} KiB (peak {peak_growth_kib} KiB)")
    print(f"descriptors: {fds_start} at start, {max(s[2] for s in samples)} peak, {fds_end} after closing")
    print(f"exit status after SIGTERM: {status}")
    ok = (done == args.requests and failed == 0 and growth_kib is not None and growth_kib < 2048
          and peak_growth_kib < 2048 and fds_end <= fds_start and status == 0)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
