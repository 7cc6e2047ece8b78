#!/usr/bin/env python3
"""End-to-end scrape benchmark of the mirebeck binary against nginx.

Generates deterministic workloads (see WORKLOADS: the built-in collectors
with a few text-file lines, 10k and 100k lines in a few large families or in
many mid-sized ones, and many small files), starts the release build on
loopback with each and measures, in one run: start-up time to the first
successful scrape, sequential keep-alive scrape latency (p50/p99, plain and
gzip), CPU seconds per 1,000 scrapes, requests per second with wrk at 1, 8
and 64 connections (plain and gzip), RSS after warm-up and the peak (VmHWM)
after the wrk runs. The same figures are taken from nginx serving one
captured scrape of the workload as a static file (plain, and gzip_static),
and every figure is also given as a ratio to that.

Then the TLS rows: the exporter with a web configuration turning on TLS, and
nginx serving the same bytes over TLS with the same certificate and key (made
with openssl for the run): requests per second with keep-alive connections
(1, 8 and 64) and with a new TLS connection per scrape (8 at a time), plain
and gzip, as ratios to nginx and to the exporter's own plain-HTTP rate.

Any failed or non-200 scrape fails the run (exit status 1). Everything the
script starts is stopped before it returns. Standard library only; needs
wrk, nginx, openssl and the scrape client built by bench/e2e/run.sh.
"""

import argparse
import datetime
import glob
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

WORKLOADS = {
    # name: (files, lines per file, sequential scrapes per format, shape)
    # "few": every file holds the same five families, so the lines gather
    # into five large families; "many": every file holds families of its
    # own, FAMILIES_PER_FILE of them; "tiny": files of 1 to 10 lines, most
    # of them in families every file shares, some in a family of their own.
    "small": (2, 12, 2000, "few"),
    "10k": (10, 1000, 500, "few"),
    "100k": (50, 2000, 200, "few"),
    # 10,000 lines in 80 families of 125 lines
    "10k-80fam": (10, 1000, 500, "many"),
    # 100,000 lines in 400 families of 250 lines
    "100k-400fam": (50, 2000, 200, "many"),
    # 2,000 files of 1 to 10 lines (11,000 lines in about 500 families)
    "2000files": (2000, 10, 500, "tiny"),
}
FAMILIES_PER_FILE = 8

# Sysctls read on every Linux host; with the other collectors and the two
# small text files they make the small workload about 200 series.
SMALL_SYSCTLS = [
    "kernel.pid_max", "kernel.threads-max", "kernel.randomize_va_space", "kernel.printk",
    "fs.file-max", "fs.nr_open", "fs.inotify.max_user_watches", "fs.inotify.max_user_instances",
    "vm.swappiness", "vm.dirty_ratio", "vm.dirty_background_ratio", "vm.overcommit_memory",
    "vm.max_map_count", "vm.min_free_kbytes", "net.core.somaxconn", "net.core.rmem_max",
    "net.core.wmem_max", "net.ipv4.tcp_rmem:min,default,max", "net.ipv4.tcp_wmem:min,default,max",
    "net.ipv4.ip_local_port_range:low,high", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_time",
    "net.ipv4.tcp_max_syn_backlog", "net.ipv4.ip_forward",
]
SMALL_SYSCTL_INFO = ["kernel.ostype", "kernel.osrelease"]

WRK_CONNECTIONS = [1, 8, 64]
FORMATS = ["plain", "gzip"]
# Connections of the new-connection-per-scrape TLS runs.
TLS_NEW_CONNECTIONS = 8


class RunFailure(Exception):
    pass


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- workloads

METHODS = ["GET", "POST", "PUT", "DELETE"]
FAMILIES = [
    ("app_requests_total", "counter"),
    ("app_request_bytes", "gauge"),
    ("app_latency_seconds", "gauge"),
    ("job_last_success_timestamp_seconds", "gauge"),
    ("queue_depth", "gauge"),
]


def text_file(rng, file_index, lines):
    """One .prom file: a few families, 2 to 4 labels per line."""
    out = []
    per_family = max(1, lines // len(FAMILIES))
    written = 0
    for fam_index, (name, kind) in enumerate(FAMILIES):
        if written >= lines:
            break
        out.append(f"# HELP {name} Generated for the benchmark.")
        out.append(f"# TYPE {name} {kind}")
        n = per_family if fam_index < len(FAMILIES) - 1 else lines - written
        out += [sample_line(rng, name, kind, file_index, written + i) for i in range(n)]
        written += n
    return "\n".join(out) + "\n"


def sample_line(rng, name, kind, file_index, k):
    """One sample line with 2 to 4 labels, as text_file writes them."""
    labels = [f'method="{METHODS[k % 4]}"', f'code="{200 + k % 7}"']
    if k % 3 >= 1:
        labels.append(f'handler="/api/v{1 + k % 2}/item{k}"')
    if k % 3 == 2:
        labels.append(f'instance="worker-{file_index:02d}-{k % 16}"')
    value = str(rng.randrange(0, 10**9)) if kind == "counter" else repr(round(rng.random() * 1000, 3))
    return f"{name}{{{','.join(labels)}}} {value}"


def many_families_file(rng, file_index, lines):
    """One .prom file of FAMILIES_PER_FILE families named after the file."""
    out = []
    per_family = lines // FAMILIES_PER_FILE
    for fam in range(FAMILIES_PER_FILE):
        base, kind = FAMILIES[fam % len(FAMILIES)]
        name = f"{base}_f{file_index:02d}_{fam}"
        out.append(f"# HELP {name} Generated for the benchmark.")
        out.append(f"# TYPE {name} {kind}")
        n = per_family if fam < FAMILIES_PER_FILE - 1 else lines - per_family * (FAMILIES_PER_FILE - 1)
        out += [sample_line(rng, name, kind, file_index, k) for k in range(n)]
    return "\n".join(out) + "\n"


TINY_SHARED = [
    ("job_last_success_timestamp_seconds", "gauge", "When the job last succeeded."),
    ("job_duration_seconds", "gauge", "How long the job's last run took."),
    ("job_items_processed_total", "counter", "Items the job processed."),
]


def tiny_file(rng, file_index, max_lines):
    """A file a cron job might write: 1 to max_lines lines, in the families
    every job shares and, for one file in four, a family of its own."""
    job = f"job-{file_index:04d}"
    n = rng.randint(1, max_lines)
    out = []
    own = file_index % 4 == 0
    shared = n - 1 if own else n
    for i in range(shared):
        name, kind, help_text = TINY_SHARED[min(i, len(TINY_SHARED) - 1)]
        if i < len(TINY_SHARED):
            out.append(f"# HELP {name} {help_text}")
            out.append(f"# TYPE {name} {kind}")
        label = f',step="s{i}"' if i >= len(TINY_SHARED) - 1 else ""
        out.append(f'{name}{{job="{job}"{label}}} {rng.randrange(0, 10**9)}')
    if own:
        name = f"app_{file_index:04d}_info"
        out.append(f"# HELP {name} Generated for the benchmark.")
        out.append(f"# TYPE {name} gauge")
        out.append(f'{name}{{version="1.{file_index % 7}.{file_index % 13}"}} 1')
    return "\n".join(out) + "\n"


def make_workload(root, name):
    files, lines, _, shape = WORKLOADS[name]
    rng = random.Random(f"mirebeck-{name}")
    directory = os.path.join(root, name)
    os.makedirs(directory)
    write = {"few": text_file, "many": many_families_file, "tiny": tiny_file}[shape]
    for f in range(files):
        with open(os.path.join(directory, f"file_{f:02d}.prom"), "w") as out:
            out.write(write(rng, f, lines))
    return directory


# ---------------------------------------------------------------- processes

def task_cpu_ns(pid):
    """CPU time of every thread of a process, in nanoseconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Target:
    """A server under test: one or more processes on a loopback port."""

    def __init__(self, name, port):
        self.name = name
        self.port = port
        self.proc = None

    def pids(self):
        pids = [self.proc.pid]
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def cpu_ns(self):
        return sum(task_cpu_ns(p) for p in self.pids())

    def rss_mib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids()) / 1024

    def hwm_mib(self):
        return sum(status_kib(p, "VmHWM") for p in self.pids()) / 1024

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(self.stop_signal)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Exporter(Target):
    stop_signal = signal.SIGTERM

    def __init__(self, binary, workdir, textdir, small, web_config=None):
        super().__init__("mirebeck", free_port())
        self.binary = binary
        self.workdir = workdir
        cfg = os.path.join(workdir, "mirebeck.yaml")
        with open(cfg, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {self.port}\n"
                    f"log:\n  log_path: {os.path.join(workdir, 'service.log')}\n  level: info\n")
        self.argv = [binary, "-c", cfg, f"--collector.textfile.directory={textdir}"]
        if small:
            self.argv += [f"--collector.sysctl.include={s}" for s in SMALL_SYSCTLS]
            self.argv += [f"--collector.sysctl.include-info={s}" for s in SMALL_SYSCTL_INFO]
        if web_config:
            self.argv.append(f"--web.config.file={web_config}")

    def start(self):
        out = open(os.path.join(self.workdir, "collector.log"), "ab")
        self.proc = subprocess.Popen(self.argv, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        out.close()


class Nginx(Target):
    stop_signal = signal.SIGQUIT

    def __init__(self, workdir, body, gzbody, tls=None):
        """tls: (certificate, key) to serve HTTPS with, or None."""
        super().__init__("nginx", free_port())
        self.workdir = workdir
        root = os.path.join(workdir, "root")
        os.makedirs(root, exist_ok=True)
        os.makedirs(os.path.join(workdir, "temp"), exist_ok=True)
        shutil.copyfile(body, os.path.join(root, "metrics"))
        shutil.copyfile(gzbody, os.path.join(root, "metrics.gz"))
        for p in (workdir, root, os.path.join(root, "metrics"), os.path.join(root, "metrics.gz")):
            os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)
        self.conf = os.path.join(workdir, "nginx.conf")
        temp = os.path.join(workdir, "temp")
        listen = f"127.0.0.1:{self.port}"
        if tls:
            listen += f" ssl;\n    ssl_certificate {tls[0]};\n    ssl_certificate_key {tls[1]};\n" \
                      "    ssl_protocols TLSv1.2 TLSv1.3"
        with open(self.conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
worker_processes auto;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen {listen};
    root {root};
    location = /metrics {{
      default_type "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
      gzip_static on;
    }}
  }}
}}
""")
        self.argv = ["nginx", "-p", workdir, "-c", self.conf]

    def start(self):
        out = open(os.path.join(self.workdir, "nginx.out"), "ab")
        self.proc = subprocess.Popen(self.argv, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        out.close()


def make_certificate(workdir):
    """A self-signed P-256 certificate for 127.0.0.1 and its key."""
    cert, key = os.path.join(workdir, "server.crt"), os.path.join(workdir, "server.key")
    res = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-days", "30", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                          "-keyout", key, "-out", cert], capture_output=True, text=True)
    if res.returncode != 0:
        raise RunFailure(f"openssl could not make the certificate: {res.stderr}")
    os.chmod(key, 0o644)  # nginx workers run as an unprivileged user
    return cert, key


# ---------------------------------------------------------------- measures

def first_scrape_ms(target, t0, timeout=20.0, tls=False):
    """Milliseconds from t0 until a GET of /metrics first answers 200."""
    context = None
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    deadline = t0 + timeout
    request = f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{target.port}\r\nConnection: close\r\n\r\n".encode()
    while time.monotonic() < deadline:
        if target.proc.poll() is not None:
            raise RunFailure(f"{target.name} exited with status {target.proc.returncode} during start-up")
        try:
            with socket.create_connection(("127.0.0.1", target.port), timeout=timeout) as raw:
                s = context.wrap_socket(raw) if context else raw
                s.sendall(request)
                chunks = []
                while True:
                    b = s.recv(1 << 16)
                    if not b:
                        break
                    chunks.append(b)
            answer = b"".join(chunks)
            status = answer.split(b"\r\n", 1)[0]
            if re.match(rb"HTTP/1\.[01] 200 ", status) and b"# HELP " in answer[:8192]:
                return (time.monotonic() - t0) * 1000
            raise RunFailure(f"{target.name}: first scrape answered {status!r}")
        except (ConnectionRefusedError, ConnectionResetError, ssl.SSLError):
            time.sleep(0.001)
    raise RunFailure(f"{target.name}: no successful scrape within {timeout}s")


def run_client(client, target, fmt, count, save=None, warmup=10):
    argv = [client, "--port", str(target.port), "--count", str(count), "--warmup", str(warmup)]
    if fmt == "gzip":
        argv.append("--gzip")
    if save:
        argv += ["--save", save]
    res = subprocess.run(argv, capture_output=True, text=True, timeout=900)
    try:
        out = json.loads(res.stdout)
    except json.JSONDecodeError:
        raise RunFailure(f"scrape client: {res.stdout!r} {res.stderr!r}")
    if out["failures"] or res.returncode != 0:
        raise RunFailure(f"{target.name} {fmt}: {out['failures']} failed scrapes: {out['first_failure']}")
    return out


WRK_RPS = re.compile(r"Requests/sec:\s+([\d.]+)")
WRK_TOTAL = re.compile(r"(\d+) requests in ([\d.]+)(\w+)")
WRK_NON2XX = re.compile(r"Non-2xx or 3xx responses:\s+(\d+)")
WRK_SOCKET = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
WRK_PCT = re.compile(r"^\s+(50|99)(?:\.000)?%\s+([\d.]+)(us|ms|s)\s*$", re.M)


def run_wrk(target, fmt, connections, seconds, scheme="http", new_connections=False):
    """new_connections: each request on a connection of its own (wrk opens a
    new one whenever an answer says Connection: close)."""
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "60s", "--latency"]
    if fmt == "gzip":
        argv += ["-H", "Accept-Encoding: gzip"]
    if new_connections:
        argv += ["-H", "Connection: close"]
    argv.append(f"{scheme}://127.0.0.1:{target.port}/metrics")
    res = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 120)
    out = res.stdout
    rps = WRK_RPS.search(out)
    total = WRK_TOTAL.search(out)
    if res.returncode != 0 or not rps or not total:
        raise RunFailure(f"wrk failed against {target.name}: {out} {res.stderr}")
    bad = WRK_NON2XX.search(out)
    sock = WRK_SOCKET.search(out)
    errors = (int(bad.group(1)) if bad else 0) + (sum(int(x) for x in sock.groups()) if sock else 0)
    if errors:
        raise RunFailure(f"{target.name} {fmt} c{connections}: {errors} failed requests under wrk:\n{out}")
    if int(total.group(1)) == 0:
        raise RunFailure(f"{target.name} {fmt} c{connections}: no request completed under wrk:\n{out}")
    pct = {}
    for p, v, unit in WRK_PCT.findall(out):
        pct[p] = float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return {"rps": float(rps.group(1)), "requests": int(total.group(1)),
            "p50_ms": pct.get("50"), "p99_ms": pct.get("99")}


def wait_idle(target, timeout=120.0):
    """Waits until the server has finished what earlier clients left running.

    A client that disconnects does not cancel the scrapes it asked for; they
    would otherwise eat into the next measurement.
    """
    deadline = time.monotonic() + timeout
    last = target.cpu_ns()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = target.cpu_ns()
        if now - last < 0.02 * 0.2 * 1e9:  # under 2% of a core
            return
        last = now
    raise RunFailure(f"{target.name} still busy {timeout}s after the load stopped")


def measure(target, client, fmt_counts, wrk_seconds, startups, capture_dir=None):
    """Every figure for one server; the target is started and stopped here."""
    r = {"load": {}}
    times = []
    for i in range(startups):
        r["load"]["startup"] = loadavg()
        t0 = time.monotonic()
        target.start()
        try:
            times.append(first_scrape_ms(target, t0))
        finally:
            if i < startups - 1:
                target.stop()
    r["startup_ms"] = sorted(times)[len(times) // 2]
    r["startup_all_ms"] = [round(t, 2) for t in times]
    try:
        for fmt in FORMATS:
            r["load"][f"latency_{fmt}"] = loadavg()
            save = os.path.join(capture_dir, f"body.{fmt}") if capture_dir else None
            cpu0 = target.cpu_ns()
            lat = run_client(client, target, fmt, fmt_counts, save=save)
            cpu1 = target.cpu_ns()
            # The warm-up scrapes count too: the client sends them on the same run.
            lat["cpu_s_per_1000"] = (cpu1 - cpu0) / 1e9 / (lat["count"] + 10) * 1000
            r[f"latency_{fmt}"] = lat
        r["rss_warm_mib"] = target.rss_mib()
        r["load"]["rss_warm"] = loadavg()
        for fmt in FORMATS:
            for c in WRK_CONNECTIONS:
                key = f"wrk_{fmt}_c{c}"
                wait_idle(target)
                r["load"][key] = loadavg()
                cpu0 = target.cpu_ns()
                w = run_wrk(target, fmt, c, wrk_seconds)
                cpu1 = target.cpu_ns()
                w["cpu_s_per_1000"] = (cpu1 - cpu0) / 1e9 / w["requests"] * 1000
                r[key] = w
                log(f"  {target.name} {key}: {w['rps']:.0f}/s (load {r['load'][key]:.2f})")
        r["peak_mib"] = target.hwm_mib()
        r["rss_after_wrk_mib"] = target.rss_mib()
    finally:
        target.stop()
    return r


def tls_rows():
    """(key, format, connections, new connection per scrape) of the TLS runs."""
    rows = [(f"tls_{fmt}_c{c}", fmt, c, False) for fmt in FORMATS for c in WRK_CONNECTIONS]
    rows += [(f"tls_new_{fmt}_c{TLS_NEW_CONNECTIONS}", fmt, TLS_NEW_CONNECTIONS, True) for fmt in FORMATS]
    return rows


def measure_tls(target, wrk_seconds):
    """Requests per second over TLS; the target is started and stopped here."""
    r = {"load": {}}
    t0 = time.monotonic()
    target.start()
    try:
        r["startup_ms"] = first_scrape_ms(target, t0, tls=True)
        for key, fmt, c, new in tls_rows():
            wait_idle(target)
            r["load"][key] = loadavg()
            cpu0 = target.cpu_ns()
            w = run_wrk(target, fmt, c, wrk_seconds, scheme="https", new_connections=new)
            cpu1 = target.cpu_ns()
            w["cpu_s_per_1000"] = (cpu1 - cpu0) / 1e9 / w["requests"] * 1000
            r[key] = w
            log(f"  {target.name} {key}: {w['rps']:.0f}/s (load {r['load'][key]:.2f})")
        r["peak_mib"] = target.hwm_mib()
    finally:
        target.stop()
    return r


# ---------------------------------------------------------------- targets

def get(d, *keys):
    for k in keys:
        if d is None:
            return None
        d = d.get(k)
    return d


def targets(name, ex, ng):
    """(description, met) for every target of the issue on this workload; met
    is None when the run has no nginx figures to compare with."""
    out = []
    if name == "small":
        rps = ex["wrk_plain_c8"]["rps"]
        out.append(("plain c8 >= 10,000/s", rps >= 10000))
        nrps = get(ng, "wrk_plain_c8", "rps")
        out.append(("plain c8 >= half the static file's rate", None if nrps is None else rps >= 0.5 * nrps))
        out.append(("p99 plain < 1 ms", ex["latency_plain"]["p99_ms"] < 1.0))
        out.append(("CPU <= 0.15 s per 1,000 scrapes", ex["latency_plain"]["cpu_s_per_1000"] <= 0.15))
        out.append(("start-up <= 100 ms", ex["startup_ms"] <= 100))
    elif name == "10k":
        out.append(("p50 plain <= 2 ms", ex["latency_plain"]["p50_ms"] <= 2))
        out.append(("p50 gzip <= 4 ms", ex["latency_gzip"]["p50_ms"] <= 4))
        out.append(("plain c8 >= 300/s", ex["wrk_plain_c8"]["rps"] >= 300))
    elif name == "100k":
        out.append(("p50 plain <= 25 ms", ex["latency_plain"]["p50_ms"] <= 25))
        out.append(("p50 gzip <= 60 ms", ex["latency_gzip"]["p50_ms"] <= 60))
        out.append(("RSS after warm-up <= 60 MiB", ex["rss_warm_mib"] <= 60))
        out.append(("peak RSS (64 connections) <= 400 MiB", ex["peak_mib"] <= 400))
    elif name in ("10k-80fam", "100k-400fam"):
        plain, gzip = (1, 1) if name == "10k-80fam" else (10, 5)
        out.append((f"p50 plain <= {plain} ms", ex["latency_plain"]["p50_ms"] <= plain))
        out.append((f"p50 gzip <= {gzip} ms", ex["latency_gzip"]["p50_ms"] <= gzip))
        rps = ex["wrk_plain_c8"]["rps"]
        nrps = get(ng, "wrk_plain_c8", "rps")
        out.append(("plain c8 >= half the static file's rate", None if nrps is None else rps >= 0.5 * nrps))
    return out


def tls_targets(name, ex, tx, tn):
    """The TLS targets of the issue: (description, met or None)."""
    out = []
    if name == "small":
        out.append(("TLS keep-alive plain c8 >= 0.7 of the plain-HTTP rate",
                    tx["tls_plain_c8"]["rps"] >= 0.7 * ex["wrk_plain_c8"]["rps"]))
    for fmt in FORMATS:
        key = f"tls_new_{fmt}_c{TLS_NEW_CONNECTIONS}"
        nrps = get(tn, key, "rps")
        out.append((f"TLS new connection per scrape, {fmt}, >= half nginx's rate",
                    None if nrps is None else tx[key]["rps"] >= 0.5 * nrps))
    return out


# ---------------------------------------------------------------- report

def ratio(a, b):
    if not a or not b:
        return "-"
    r = a / b
    return f"{r:.2f}" if r < 100 else f"{r:.0f}"


def fnum(v, digits=2):
    if v is None:
        return "-"
    if v >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def table(name, ex, ng):
    rows = [("start-up to first scrape (ms)", ex["startup_ms"], get(ng, "startup_ms"), ex["load"]["startup"])]
    for fmt in FORMATS:
        le = ex[f"latency_{fmt}"]
        lk = f"latency_{fmt}"
        load = ex["load"][lk]
        rows.append((f"latency p50 {fmt} (ms)", le["p50_ms"], get(ng, lk, "p50_ms"), load))
        rows.append((f"latency p99 {fmt} (ms)", le["p99_ms"], get(ng, lk, "p99_ms"), load))
        rows.append((f"CPU s per 1,000 scrapes, {fmt}", le["cpu_s_per_1000"], get(ng, lk, "cpu_s_per_1000"), load))
    for fmt in FORMATS:
        for c in WRK_CONNECTIONS:
            key = f"wrk_{fmt}_c{c}"
            rows.append((f"scrapes/s {fmt}, {c} conn.", ex[key]["rps"], get(ng, key, "rps"), ex["load"][key]))
    rows.append(("RSS after warm-up (MiB)", ex["rss_warm_mib"], get(ng, "rss_warm_mib"), ex["load"]["rss_warm"]))
    rows.append(("peak RSS after wrk (MiB)", ex["peak_mib"], get(ng, "peak_mib"), ex["load"]["wrk_gzip_c64"]))
    lines = [f"#### {name}: {ex['body_bytes']:,} bytes plain, {ex['gzip_bytes']:,} gzip",
             "",
             "| figure | mirebeck | nginx static | ratio | load |",
             "| --- | ---: | ---: | ---: | ---: |"]
    for label, a, b, load in rows:
        lines.append(f"| {label} | {fnum(a)} | {fnum(b)} | {ratio(a, b)} | {load:.2f} |")
    lines.append("")
    for desc, met in targets(name, ex, ng):
        lines.append(f"- {desc}: {'n/a' if met is None else 'met' if met else 'MISSED'}")
    return "\n".join(lines)


def tls_table(name, ex, tx, tn):
    lines = [f"#### {name} over TLS (ratio to nginx over TLS, and to mirebeck's own plain HTTP)",
             "",
             "| figure | mirebeck TLS | nginx TLS | ratio | mirebeck HTTP | TLS/HTTP | CPU s/1,000 | load |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for key, fmt, c, new in tls_rows():
        label = f"scrapes/s {fmt}, {'new connection each' if new else 'keep-alive'}, {c} conn."
        a = tx[key]["rps"]
        b = get(tn, key, "rps")
        http = get(ex, f"wrk_{fmt}_c{c}", "rps") if not new else None
        lines.append(f"| {label} | {fnum(a)} | {fnum(b)} | {ratio(a, b)} | {fnum(http)} | {ratio(a, http)} | "
                     f"{fnum(tx[key]['cpu_s_per_1000'], 3)} | {tx['load'][key]:.2f} |")
    lines.append(f"| peak RSS (MiB) | {fnum(tx['peak_mib'])} | {fnum(get(tn, 'peak_mib'))} | "
                 f"{ratio(tx['peak_mib'], get(tn, 'peak_mib'))} | {fnum(ex['peak_mib'])} | "
                 f"{ratio(tx['peak_mib'], ex['peak_mib'])} | - | - |")
    lines.append("")
    for desc, met in tls_targets(name, ex, tx, tn):
        lines.append(f"- {desc}: {'n/a' if met is None else 'met' if met else 'MISSED'}")
    return "\n".join(lines)


def machine_line():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 1024 / 1024
    return f"{os.cpu_count()} vCPU {cpu}, {mem:.0f} GiB, Linux {platform.release()}"


# ---------------------------------------------------------------- main

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(top, "build/release/src/mirebeck"))
    ap.add_argument("--client", default=os.path.join(top, "build/release/bench/e2e_scrape_client"))
    ap.add_argument("--workloads", default="small,10k,100k")
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--startups", type=int, default=3, help="start-ups measured per server (median reported)")
    ap.add_argument("--json", help="write every figure to this file")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--no-nginx", action="store_true",
                    help="measure the exporter only (no ratios; for quick comparisons while working)")
    ap.add_argument("--no-tls", action="store_true", help="leave out the TLS rows")
    args = ap.parse_args()

    for tool in ("wrk", "nginx", "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: run scripts/bootstrap.sh")
    for path in (args.binary, args.client):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} not found: build it first (bench/e2e/run.sh does)")

    work = tempfile.mkdtemp(prefix="mirebeck-e2e-")
    os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
    started = []

    def on_signal(signo, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    results = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "machine": machine_line(), "workloads": {}}
    failed = None
    t_start = time.monotonic()
    try:
        for name in args.workloads.split(","):
            if name not in WORKLOADS:
                sys.exit(f"unknown workload {name}")
            files, lines, count, _ = WORKLOADS[name]
            wdir = os.path.join(work, name)
            os.makedirs(wdir)
            textdir = make_workload(os.path.join(wdir, "text"), name)
            log(f"{name}: {files} files x {lines} lines, load {loadavg():.2f}")

            ex = Exporter(args.binary, wdir, textdir, small=(name == "small"))
            started.append(ex)
            er = measure(ex, args.client, count, args.wrk_seconds, args.startups, capture_dir=wdir)
            er["body_bytes"] = er["latency_plain"]["body_bytes"]
            er["gzip_bytes"] = er["latency_gzip"]["body_bytes"]
            log(f"  mirebeck: start-up {er['startup_ms']:.1f} ms, p50 {er['latency_plain']['p50_ms']:.3f} ms plain, "
                f"{er['latency_gzip']['p50_ms']:.3f} ms gzip, RSS {er['rss_warm_mib']:.1f} MiB, "
                f"peak {er['peak_mib']:.1f} MiB")

            nr = None
            if not args.no_nginx:
                ng = Nginx(os.path.join(wdir, "nginx"), os.path.join(wdir, "body.plain"),
                           os.path.join(wdir, "body.gzip"))
                started.append(ng)
                nr = measure(ng, args.client, count, args.wrk_seconds, args.startups)
            tr = tn = None
            if not args.no_tls:
                tdir = os.path.join(wdir, "tls")
                os.makedirs(tdir)
                cert, key = make_certificate(tdir)
                web_config = os.path.join(tdir, "web-config.yml")
                with open(web_config, "w") as f:
                    f.write(f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n")
                tx = Exporter(args.binary, tdir, textdir, small=(name == "small"), web_config=web_config)
                started.append(tx)
                tr = measure_tls(tx, args.wrk_seconds)
                if not args.no_nginx:
                    tng = Nginx(os.path.join(tdir, "nginx"), os.path.join(wdir, "body.plain"),
                                os.path.join(wdir, "body.gzip"), tls=(cert, key))
                    started.append(tng)
                    tn = measure_tls(tng, args.wrk_seconds)
            results["workloads"][name] = {"files": files, "lines_per_file": lines, "mirebeck": er, "nginx": nr,
                                          "mirebeck_tls": tr, "nginx_tls": tn}
    except RunFailure as e:
        failed = str(e)
    except KeyboardInterrupt:
        failed = "interrupted"
    finally:
        for t in started:
            t.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log(f"work directory kept: {work}")

    results["duration_s"] = round(time.monotonic() - t_start, 1)
    results["failure"] = failed
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(f"Run of {results['date']} on {results['machine']}; {results['duration_s']} s\n")
    for name, w in results["workloads"].items():
        print(table(name, w["mirebeck"], w["nginx"]))
        print()
        if w.get("mirebeck_tls"):
            print(tls_table(name, w["mirebeck"], w["mirebeck_tls"], w["nginx_tls"]))
            print()
    if failed:
        print(f"RUN FAILED: {failed}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
