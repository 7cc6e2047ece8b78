"""Shared pieces of the load scripts: start the built exporter on a free
loopback port, read its RSS and descriptor count, and a small HTTP/1.1
response reader over a non-blocking socket."""

import os
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Exporter:
    """The exporter binary on 127.0.0.1 with a temporary configuration."""

    def __init__(self, binary, extra_args=()):
        self.dir = tempfile.TemporaryDirectory(prefix="mirebeck-load-")
        self.port = free_port()
        cfg = os.path.join(self.dir.name, "mirebeck.yaml")
        with open(cfg, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {self.port}\nlog:\n"
                    f"  log_path: {self.dir.name}/log/mirebeck.log\n")
        self.out = open(os.path.join(self.dir.name, "stdout"), "wb")
        self.err = open(os.path.join(self.dir.name, "stderr"), "wb")
        self.proc = subprocess.Popen([binary, "-c", cfg, *extra_args], stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        return
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("exporter did not come up: " + self.stderr())

    def stderr(self):
        with open(os.path.join(self.dir.name, "stderr"), errors="replace") as f:
            return f.read()

    def log(self):
        try:
            with open(os.path.join(self.dir.name, "log/mirebeck.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def fds_settled(self, start, seconds=10.0):
        """The descriptor count once it is back to start, or the last count
        seen when it is not within the given time."""
        end = time.monotonic() + seconds
        n = self.fds()
        while n > start and time.monotonic() < end:
            time.sleep(0.05)
            n = self.fds()
        return n

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                return self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                return self.proc.wait()
        return self.proc.returncode


class ResponseReader:
    """Parses HTTP/1.1 responses (Content-Length or chunked) out of a byte
    stream fed piece by piece."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data

    def next(self):
        """(status, body) of the next whole response, or None."""
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        status = int(head[0].split(" ", 2)[1])
        fields = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip()
        start = end + 4
        if fields.get("transfer-encoding", "").lower() == "chunked":
            pos, body = start, bytearray()
            while True:
                eol = self.buf.find(b"\r\n", pos)
                if eol < 0:
                    return None
                size = int(bytes(self.buf[pos:eol]).split(b";")[0], 16)
                if size == 0:
                    tail = self.buf.find(b"\r\n\r\n", eol)
                    if tail < 0:
                        return None
                    del self.buf[:tail + 4]
                    return status, bytes(body)
                if len(self.buf) < eol + 2 + size + 2:
                    return None
                body += self.buf[eol + 2:eol + 2 + size]
                pos = eol + 2 + size + 2
        length = int(fields.get("content-length", "0"))
        if len(self.buf) < start + length:
            return None
        body = bytes(self.buf[start:start + length])
        del self.buf[:start + length]
        return status, body
