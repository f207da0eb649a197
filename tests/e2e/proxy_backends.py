"""Back ends of the proxy tests: small HTTP/1.x servers on loopback ports,
each in threads of the test process, answering with exactly the bytes a test
asks for (a request echo, fixed bodies by length, by chunks or until close,
a close before the end, a reset, 1xx interim answers, a 101 switch), and
recording every request they received, byte for byte.

    with Backends() as b:
        echo = b.start(echo_handler)
        ... proxy_pass http://127.0.0.1:{echo.port} ...
        echo.requests[0].target

A handler gets the parsed request and the socket and writes the answer
itself; returning False closes the connection, True keeps it for the next
request. A back end whose port is wanted refused is made with
`refused_port()`: a port that was free a moment ago and nothing listens on.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import socket
import struct
import threading

IO_TIMEOUT = 10.0


@dataclasses.dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes
    head: bytes          # request line and header lines as received
    chunked: bool        # the body came with chunked framing

    def header(self, name: str) -> str | None:
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_all(self, name: str) -> list[str]:
        return [v for n, v in self.headers if n.lower() == name.lower()]


class _Reader:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = b""

    def fill(self) -> bool:
        try:
            chunk = self.sock.recv(262144)
        except (ConnectionResetError, TimeoutError, OSError):
            chunk = b""
        if not chunk:
            return False
        self.buf += chunk
        return True

    def until(self, sep: bytes) -> bytes | None:
        while True:
            i = self.buf.find(sep)
            if i >= 0:
                out, self.buf = self.buf[:i + len(sep)], self.buf[i + len(sep):]
                return out
            if not self.fill():
                return None

    def exactly(self, n: int) -> bytes | None:
        while len(self.buf) < n:
            if not self.fill():
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def _read_request(r: _Reader) -> Request | None:
    head = r.until(b"\r\n\r\n")
    if head is None:
        return None
    lines = head[:-4].decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    req = Request(method, target, version, headers, b"", head, False)
    te = (req.header("Transfer-Encoding") or "").lower()
    if te == "chunked":
        req.chunked = True
        body = bytearray()
        while True:
            size_line = r.until(b"\r\n")
            if size_line is None:
                return None
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    trailer = r.until(b"\r\n")
                    if trailer is None or trailer == b"\r\n":
                        break
                break
            data = r.exactly(size + 2)
            if data is None:
                return None
            body += data[:-2]
        req.body = bytes(body)
    elif req.header("Content-Length") is not None:
        data = r.exactly(int(req.header("Content-Length")))
        if data is None:
            return None
        req.body = data
    return req


class Backend:
    """One listening back end; `handler(req, sock, backend)` answers. With
    an ssl context every connection is TLS; the names clients sent in SNI
    are kept in `server_names`."""

    def __init__(self, handler, ssl_context=None):
        self.handler = handler
        self.ssl_context = ssl_context
        self.server_names: list[str | None] = []
        if ssl_context is not None:
            def sni(sslobj, name, ctx):
                self.server_names.append(name)
            ssl_context.sni_callback = sni
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.requests: list[Request] = []
        self.connections = 0
        self.closed_connections = 0
        self.lock = threading.Lock()
        self.release = threading.Event()      # slow handlers wait for it
        self.threads: list[threading.Thread] = []
        self.stopping = False
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self.threads.append(t)

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, sock: socket.socket):
        sock.settimeout(IO_TIMEOUT)
        if self.ssl_context is not None:
            try:
                sock = self.ssl_context.wrap_socket(sock, server_side=True)
            except OSError:
                sock.close()
                with self.lock:
                    self.closed_connections += 1
                return
        r = _Reader(sock)
        try:
            while True:
                req = _read_request(r)
                if req is None:
                    break
                with self.lock:
                    self.requests.append(req)
                keep = self.handler(req, sock, self)
                if not keep:
                    break
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass
            with self.lock:
                self.closed_connections += 1

    def close(self):
        self.stopping = True
        self.release.set()
        self.listener.close()


class Backends:
    """Every back end a test started, closed at the end."""

    def __init__(self):
        self.all: list[Backend] = []

    def start(self, handler, ssl_context=None) -> Backend:
        b = Backend(handler, ssl_context)
        self.all.append(b)
        return b

    def close(self):
        for b in self.all:
            b.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def refused_port() -> int:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------------------
# Answers


def send_response(sock, status: int = 200, headers: list[tuple[str, str]] | None = None,
                  body: bytes = b"", mode: str = "length", reason: str = "OK",
                  chunk_size: int = 65536) -> None:
    """mode: "length" (Content-Length), "chunked", "close" (no length: the
    body ends with the connection), "none" (headers as given, body as is)."""
    hs = list(headers or [])
    if mode == "length":
        hs.append(("Content-Length", str(len(body))))
    elif mode == "chunked":
        hs.append(("Transfer-Encoding", "chunked"))
    head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in hs) + "\r\n"
    sock.sendall(head.encode("latin-1"))
    if mode == "chunked":
        for i in range(0, len(body), chunk_size):
            piece = body[i:i + chunk_size]
            sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        sock.sendall(b"0\r\n\r\n")
    else:
        if body:
            sock.sendall(body)


def echo_handler(req: Request, sock, backend) -> bool:
    """Answers with the request as JSON: method, target, version, headers
    (in order), the body's length and SHA-256, and whether it was chunked."""
    doc = {
        "method": req.method,
        "target": req.target,
        "version": req.version,
        "headers": req.headers,
        "body_len": len(req.body),
        "body_sha256": hashlib.sha256(req.body).hexdigest(),
        "chunked": req.chunked,
        "port": backend.port,
    }
    send_response(sock, 200, [("Content-Type", "application/json"), ("Connection", "close")],
                  json.dumps(doc).encode())
    return False


def body_handler(body: bytes, mode: str = "length", status: int = 200,
                 headers: list[tuple[str, str]] | None = None):
    def handler(req, sock, backend):
        send_response(sock, status, (headers or []) + [("Connection", "close")], body, mode)
        return False
    return handler


def reset_connection(sock) -> None:
    """Closes with an RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()
