"""Application servers for the FastCGI, uwsgi, SCGI and memcached tests.

Real peers from Debian (php-fpm, uwsgi with its python3 plugin, memcached)
are started with a private configuration on a loopback port and stopped by
their pid. Two small servers of the tests' own run in threads of the test
process: a raw FastCGI responder whose answers are scripted byte for byte
(so records can be split at odd places, padded, or cut short), and an SCGI
server that records the exact netstring it received.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import zelva_harness as zh

IO_TIMEOUT = 10.0

PHP_FPM = shutil.which("php-fpm8.2") or "/usr/sbin/php-fpm8.2"
UWSGI = shutil.which("uwsgi") or "/usr/bin/uwsgi"
MEMCACHED = shutil.which("memcached") or "/usr/bin/memcached"


class Peer:
    """A peer process started by a test, stopped by its pid."""

    def __init__(self, args: list[str], port: int, log: pathlib.Path, cwd=None):
        self.port = port
        self.log = log
        self._out = open(log, "ab")
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT, cwd=cwd,
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"{args[0]} exited: {self.log_text()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1.0):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{args[0]} did not listen: {self.log_text()}") from None
                time.sleep(0.05)

    def log_text(self) -> str:
        self._out.flush()
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self._out.close()


def start_php_fpm(root: pathlib.Path, port: int, extra: str = "") -> Peer:
    """php-fpm with one static pool on 127.0.0.1:port, in the foreground,
    its logs and pid under root."""
    root.mkdir(parents=True, exist_ok=True)
    conf = root / "php-fpm.conf"
    conf.write_text(
        "[global]\n"
        f"pid = {root}/php-fpm.pid\n"
        f"error_log = {root}/php-fpm.log\n"
        "daemonize = no\n"
        "[app]\n"
        "user = root\n"
        "group = root\n"
        f"listen = 127.0.0.1:{port}\n"
        "pm = static\n"
        "pm.max_children = 2\n"
        "catch_workers_output = yes\n"
        "php_admin_flag[log_errors] = on\n"
        "php_admin_value[output_buffering] = 0\n"
        + extra)
    return Peer([PHP_FPM, "-R", "-n", "-y", str(conf), "-F"], port, root / "php-fpm.out")


def start_uwsgi(root: pathlib.Path, port: int, app: str, tls=None) -> Peer:
    """uwsgi speaking its own protocol on 127.0.0.1:port, running the WSGI
    application `app` (Python source) with the python3 plugin; with `tls`
    (certificate and key files) over TLS."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "app.py").write_text(app)
    sock = (["--ssl-socket", f"127.0.0.1:{port},{tls[0]},{tls[1]}"] if tls
            else ["--socket", f"127.0.0.1:{port}"])
    return Peer([UWSGI, "--plugin", "python3", *sock,
                 "--wsgi-file", str(root / "app.py"), "--master", "--processes", "1",
                 "--uid", "root", "--gid", "root", "--die-on-term", "--need-app",
                 "--pidfile", str(root / "uwsgi.pid")],
                port, root / "uwsgi.out", cwd=root)


def start_memcached(root: pathlib.Path, port: int) -> Peer:
    root.mkdir(parents=True, exist_ok=True)
    args = [MEMCACHED, "-l", "127.0.0.1", "-p", str(port), "-U", "0"]
    if os.geteuid() == 0:
        args += ["-u", "root"]
    return Peer(args, port, root / "memcached.out")


def memcached_set(port: int, key: bytes, value: bytes, flags: int = 0) -> None:
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"set %s %d 0 %d\r\n%s\r\n" % (key, flags, len(value), value))
        got = b""
        while not got.endswith(b"\r\n"):
            chunk = s.recv(100)
            if not chunk:
                break
            got += chunk
        assert got == b"STORED\r\n", got


# ---------------------------------------------------------------------------
# Servers of the tests' own

def recv_exact(conn: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class ThreadServer:
    """Accepts on a loopback port and runs handler(conn, server) in a thread
    per connection; `connections` counts what was accepted."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.received: list = []
        self.lock = threading.Lock()
        self._stop = False
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(IO_TIMEOUT)
        try:
            self.handler(conn, self)
        except (OSError, EOFError):
            pass
        finally:
            conn.close()

    def close(self):
        self._stop = True
        self.sock.close()


# FastCGI

FCGI_BEGIN, FCGI_END, FCGI_PARAMS, FCGI_STDIN, FCGI_STDOUT, FCGI_STDERR = 1, 3, 4, 5, 6, 7


def fcgi_record(rtype: int, content: bytes, padding: int | None = None, req_id: int = 1,
                version: int = 1) -> bytes:
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", version, rtype, req_id, len(content), padding, 0) + content \
        + b"\0" * padding


def fcgi_end(app_status: int = 0, padding: int = 0) -> bytes:
    return fcgi_record(FCGI_END, struct.pack(">IB3x", app_status, 0), padding)


def fcgi_pairs(data: bytes) -> list[tuple[bytes, bytes]]:
    pairs, pos = [], 0
    while pos < len(data):
        lens = []
        for _ in range(2):
            if data[pos] & 0x80:
                lens.append(struct.unpack(">I", data[pos:pos + 4])[0] & 0x7fffffff)
                pos += 4
            else:
                lens.append(data[pos])
                pos += 1
        k = data[pos:pos + lens[0]]
        pos += lens[0]
        v = data[pos:pos + lens[1]]
        pos += lens[1]
        pairs.append((k, v))
    return pairs


class FcgiRequest:
    def __init__(self):
        self.raw = b""            # every byte received, in order
        self.records: list[tuple[int, int, bytes, int]] = []   # type, id, content, padding
        self.begin = b""
        self.params: list[tuple[bytes, bytes]] = []
        self.stdin = b""
        self.stdin_sizes: list[int] = []

    def param(self, name: str) -> str | None:
        for k, v in self.params:
            if k == name.encode():
                return v.decode("latin-1")
        return None


def fcgi_read_request(conn: socket.socket) -> FcgiRequest:
    """Reads records up to the empty STDIN record."""
    req = FcgiRequest()
    params = b""
    while True:
        head = recv_exact(conn, 8)
        version, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", head)
        content = recv_exact(conn, clen)
        pad = recv_exact(conn, plen)
        req.raw += head + content + pad
        req.records.append((rtype, rid, content, plen))
        if rtype == FCGI_BEGIN:
            req.begin = content
        elif rtype == FCGI_PARAMS:
            params += content
        elif rtype == FCGI_STDIN:
            if clen == 0:
                break
            req.stdin += content
            req.stdin_sizes.append(clen)
    req.params = fcgi_pairs(params)
    return req


class RawFcgi(ThreadServer):
    """A FastCGI responder answering each request with answer(req): a list
    of byte strings sent one by one with a pause-free flush between them
    (so the client reads them in separate pieces as far as TCP lets it);
    None in the list closes the connection there. With keep, the connection
    serves further requests."""

    def __init__(self, answer, keep: bool = False):
        self.answer = answer
        self.keep = keep
        super().__init__(self._handle)

    def _handle(self, conn, _):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            req = fcgi_read_request(conn)
            with self.lock:
                self.received.append(req)
            for piece in self.answer(req):
                if piece is None:
                    return
                if isinstance(piece, float):
                    time.sleep(piece)
                    continue
                conn.sendall(piece)
            if not self.keep:
                return


# SCGI

class Scgi(ThreadServer):
    """An SCGI server: reads the netstring and the body (CONTENT_LENGTH
    bytes), records both, and answers with answer(headers, body)."""

    def __init__(self, answer):
        self.answer = answer
        super().__init__(self._handle)

    def _handle(self, conn, _):
        raw = b""
        while b":" not in raw:
            chunk = conn.recv(1)
            if not chunk:
                return
            raw += chunk
        size = int(raw[:-1])
        net = recv_exact(conn, size + 1)
        raw += net
        fields = net[:-1].split(b"\0")
        headers = dict(zip(fields[0::2], fields[1::2]))
        body = recv_exact(conn, int(headers.get(b"CONTENT_LENGTH", b"0") or 0))
        with self.lock:
            self.received.append((raw, headers, body))
        conn.sendall(self.answer(headers, body))
