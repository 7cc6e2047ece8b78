#!/usr/bin/env python3
"""Many small text files against the built exporter, on loopback only.

Measures the exporter's resident size (RSS) with an empty text-file folder,
then with FILES one-line files (about 30 bytes each) after the scrape that
read them, and the peak (VmHWM). With --wait-refresh it then deletes the
files, waits out the collector's refresh interval (5 minutes: the binary has
no other way to refresh sooner) and measures again after the scrape that
refreshed. Checks: the cached files cost at most 40 MiB above the empty
folder, and after the deletion the exporter is back within 16 MiB of it.

  tests/load/textfile_files.py --binary build/release/src/mirebeck [--files 10000] [--wait-refresh]

bench/textfile_memory_bench measures the same in-process in seconds,
refreshing directly. Not part of the test suite: run it by hand on a
Release build.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import time

from exporter import Exporter, ResponseReader

REFRESH_INTERVAL = 300  # seconds
MIB = 1024


def scrape(exp):
    """Status and body size of one scrape of /metrics."""
    with socket.create_connection(("127.0.0.1", exp.port), timeout=120) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reader = ResponseReader()
        while True:
            r = reader.next()
            if r is not None:
                return r[0], len(r[1])
            data = s.recv(1 << 20)
            if not data:
                return 0, 0
            reader.feed(data)


def status_kib(exp, field):
    with open(f"/proc/{exp.proc.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def settled_rss(exp):
    """RSS a moment after the last answer, once the serving threads are idle."""
    time.sleep(0.5)
    return exp.rss_kib()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--wait-refresh", action="store_true",
                    help="delete the files and measure after the next refresh (waits 5 minutes)")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="mirebeck-textfiles-")
    failures = []
    try:
        # The empty folder: the first scrape reads it, the second is the steady state.
        exp = Exporter(args.binary, [f"--collector.textfile.directory={folder}"])
        for _ in range(2):
            if scrape(exp)[0] != 200:
                failures.append("scrape with an empty folder failed")
        empty = settled_rss(exp)
        exp.stop()

        for i in range(args.files):
            with open(os.path.join(folder, f"f{i:05}.prom"), "w") as f:
                f.write(f'textfile_sample{{n="{i:05}"}} {i}\n')

        # A new exporter, so that its first scrape reads the files.
        exp = Exporter(args.binary, [f"--collector.textfile.directory={folder}"])
        started = time.monotonic()
        status, body = scrape(exp)
        first_scrape = time.monotonic() - started
        if status != 200:
            failures.append(f"scrape with {args.files} files: status {status}")
        with_files = settled_rss(exp)
        for _ in range(3):
            scrape(exp)
        with_files_later = settled_rss(exp)
        peak = status_kib(exp, "VmHWM")

        print(f"RSS with an empty folder: {empty / MIB:.1f} MiB")
        print(f"{args.files} one-line files: first scrape {first_scrape:.2f} s, body {body} bytes; "
              f"RSS {with_files / MIB:.1f} MiB ({(with_files - empty) / MIB:+.1f}), "
              f"{with_files_later / MIB:.1f} MiB after 3 more scrapes, peak {peak / MIB:.1f} MiB")
        if with_files - empty > 40 * MIB:
            failures.append("the cached files cost more than 40 MiB")

        if args.wait_refresh:
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
            deadline = started + first_scrape + REFRESH_INTERVAL + 2
            while time.monotonic() < deadline:
                time.sleep(min(30, max(0, deadline - time.monotonic())))
                scrape(exp)  # the last one finds the cache due and refreshes
            deleted = settled_rss(exp)
            print(f"after deleting the files and the next refresh: RSS {deleted / MIB:.1f} MiB "
                  f"({(deleted - empty) / MIB:+.1f} from the empty folder)")
            if deleted - empty > 16 * MIB:
                failures.append("more than 16 MiB above the empty folder after the deletion")
        if exp.stop() != 0:
            failures.append("exit status after SIGTERM")
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAIL")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
