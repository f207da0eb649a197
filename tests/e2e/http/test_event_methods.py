"""HTTP under each event method: the request paths that keep buffers across
waits (keep-alive, pipelining, large header buffers, discarded bodies sent in
pieces, lingering close, clients that reset in the middle of a response), run
concurrently from many clients; a 100 MB file byte for byte through small
output buffers; and limit_rate pacing a response.

Under the completion port a read is posted with its buffer and filled after
the call has returned, so a buffer released or reused during the wait is
written after its end of life: these tests run under the sanitizers and fail
on any report they leave.
"""

import hashlib
import random
import socket
import struct
import threading
import time

import pytest

import zelva_harness as zh

METHODS = ["select", "poll", "iocp"]

SMALL = b"small file body\n"

SERVER = """
client_header_buffer_size 1k;
large_client_header_buffers 4 8k;
client_max_body_size 1k;
keepalive_requests 7;
lingering_time 5s;
lingering_timeout 1s;
location /small/ { output_buffers 2 16k; }
"""


def start(zelva, port, method, server=SERVER, http=""):
    return zelva.start(zh.http_conf(port, server=server, http=http,
                                    events=f"use {method};",
                                    workers=2, error_log_level="warn"),
                       ports=port)


def req(path, headers="", method="GET"):
    return f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n{headers}\r\n".encode()


def expect(resp, status, body=None):
    assert resp.status == status, resp
    if body is not None:
        assert resp.body == body


# --- the client behaviours that the load mixes ---

def keepalive(port, big):
    with zh.HttpConnection(port) as c:
        for _ in range(3):
            expect(c.request("GET", "/s.txt"), 200, SMALL)
            expect(c.request("GET", "/big.bin"), 200, big)


def pipelined(port, big):
    with zh.HttpConnection(port) as c:
        c.send(req("/s.txt") + req("/big.bin") + req("/missing") + req("/s.txt"))
        expect(c.read_response(), 200, SMALL)
        expect(c.read_response(), 200, big)
        expect(c.read_response(), 404)
        expect(c.read_response(), 200, SMALL)


def large_header(port, big):
    # Longer than the 1k header buffer: the request moves to a large buffer,
    # and the next request on the connection starts in the small one again.
    with zh.HttpConnection(port) as c:
        expect(c.request("GET", "/s.txt", headers={"X-Long": "v" * 3000}), 200, SMALL)
        expect(c.request("GET", "/s.txt"), 200, SMALL)


def body_in_pieces(port, big):
    # The body of a refused POST is discarded while it trickles in.
    body = b"b" * 900
    with zh.HttpConnection(port) as c:
        c.send(f"POST /s.txt HTTP/1.1\r\nHost: localhost\r\n"
               f"Content-Length: {len(body)}\r\n\r\n".encode())
        for i in range(0, len(body), 300):
            c.wait_read()
            c.send(body[i:i + 300])
        expect(c.read_response(), 405)
        expect(c.request("GET", "/s.txt"), 200, SMALL)


def chunked_in_pieces(port, big):
    with zh.HttpConnection(port) as c:
        c.send(b"POST /s.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
        for piece in (b"5\r\nhel", b"lo\r\n", b"3\r\nabc\r\n", b"0\r\n\r\n"):
            c.wait_read()
            c.send(piece)
        expect(c.read_response(), 405)
        expect(c.request("GET", "/s.txt"), 200, SMALL)


def lingering(port, big):
    # Too large a body: the answer comes first and the rest of the body is
    # drained before the close.
    with zh.HttpConnection(port) as c:
        c.send(b"POST /s.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n\r\n")
        expect(c.read_response(), 413)
        for _ in range(4):
            try:
                c.send(b"x" * 16384)
            except (BrokenPipeError, ConnectionResetError):
                break
            time.sleep(0.01)


def reset_mid_response(port, big):
    s = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    s.sendall(req("/big.bin"))
    s.recv(4096)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def half_request(port, big):
    s = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    s.sendall(b"GET /s.txt HT")
    time.sleep(0.01)
    s.close()


BEHAVIOURS = [keepalive, pipelined, large_header, body_in_pieces, chunked_in_pieces,
              lingering, reset_mid_response, half_request]


@pytest.mark.parametrize("method", METHODS)
def test_mixed_clients_lose_nothing(zelva, port, method):
    big = random.Random(1).randbytes(300 * 1024)
    zelva.prefix.write("html/s.txt", SMALL)
    zelva.prefix.write("html/big.bin", big)
    start(zelva, port, method)

    failures = []
    plan = random.Random(7)
    work = [[plan.choice(BEHAVIOURS) for _ in range(12)] for _ in range(24)]

    def client(steps):
        for step in steps:
            try:
                step(port, big)
            except Exception as e:  # noqa: BLE001 -- reported below, with the step
                failures.append(f"{step.__name__}: {e!r}")

    threads = [threading.Thread(target=client, args=(steps,)) for steps in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert failures == []
    # Every behaviour once more, one by one: the workers are still sound.
    for step in BEHAVIOURS:
        step(port, big)
    alerts = [e.text for e in zh.parse_log(zelva.prefix.error_log())
              if e.level in ("alert", "emerg") and "WSAIoctl" not in e.text]
    assert alerts == []


# --- one large file, byte for byte ---

HUNDRED_MB = 100 * 1024 * 1024


@pytest.fixture(scope="module")
def hundred_mb(tmp_path_factory):
    # Every mebibyte starts with its own number, so that a block sent twice or
    # out of order changes the digest.
    base = random.Random(3).randbytes(1024 * 1024)
    path = tmp_path_factory.mktemp("large") / "100m.bin"
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for i in range(HUNDRED_MB // len(base)):
            block = struct.pack(">Q", i) + base[8:]
            f.write(block)
            digest.update(block)
    return path, digest.hexdigest()


@pytest.mark.parametrize("method", METHODS)
def test_hundred_megabytes_through_small_output_buffers(zelva, port, method, hundred_mb):
    path, digest = hundred_mb
    (zelva.prefix.html_dir / "small").mkdir()
    (zelva.prefix.html_dir / "small/100m.bin").symlink_to(path)
    start(zelva, port, method)

    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(req("/small/100m.bin", "Connection: close\r\n"))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, "closed inside the header"
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n")
        assert f"\r\nContent-Length: {HUNDRED_MB}\r\n".encode() in head + b"\r\n"
        got = hashlib.sha256(rest)
        n = len(rest)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got.update(chunk)
            n += len(chunk)
    assert n == HUNDRED_MB
    assert got.hexdigest() == digest


# --- limit_rate ---

def timed_download(port, path):
    """The body and the seconds from the request to its last byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        t0 = time.monotonic()
        s.sendall(req(path, "Connection: close\r\n"))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        elapsed = time.monotonic() - t0
    return data.partition(b"\r\n\r\n")[2], elapsed


@pytest.mark.parametrize("method", METHODS)
def test_limit_rate_paces_the_response(zelva, port, method):
    body = random.Random(5).randbytes(400 * 1024)
    zelva.prefix.write("html/paced/f.bin", body)
    zelva.prefix.write("html/free/f.bin", body)
    start(zelva, port, method, server="""
location /paced/ { limit_rate 100k; limit_rate_after 100k; }
location /free/ { }
""")
    got, elapsed = timed_download(port, "/paced/f.bin")
    assert got == body
    # 300 KiB past the free part at 100 KiB/s with the first second's
    # allowance cannot arrive in much under two seconds, however fast the
    # machine; only the lower bound is checked.
    assert elapsed >= 1.5
    got, _ = timed_download(port, "/free/f.bin")
    assert got == body
