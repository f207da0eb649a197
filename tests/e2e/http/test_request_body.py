"""Request bodies end to end under each event method, through the test-only
body module library (testmod/zlv_test_body.so beside the binary, loaded with
load_module): Content-Length and chunked bodies in memory and in temporary
files, kept and cleaned files, "100 Continue", client_max_body_size on
chunked bodies, chunk extensions and trailers, invalid chunking, pipelined
requests behind a body, a client that closes or stalls inside the body,
client_body_min_rate, unbuffered reading, a second read after an unbuffered
one, and discarded bodies with keep-alive and lingering_time.

The library's directive (location level):
  body_read [unbuffered | reread | discard];
and its answer, one "name: value" line each: length and hash (FNV-1a 64)
of the body seen, bufs (links of request_body->bufs at the end), in_file
(one buffer that refers to the file), file (the temporary file's name or
"-"), decoded (content_length_n afterwards), pieces (hand-overs to the
unbuffered consumer) and mode.

What is subtle:
* Under the completion port a read is posted with its buffer and filled
  after the call returned, so a read buffer released or moved during the
  wait is written after its end of life: every test runs under each method
  and the sanitizers, and a report fails the module's server at its stop.
* Where a test must make the server wait for the rest of a body, it sends
  the head first and the rest once the module has logged that it waits for
  more of the body, and each further piece once the server has read what
  was sent (zh.wait_read); so the rest surely comes in a later read. Pauses
  are left only where time is the behaviour (rates, timeouts, lingering),
  and nothing is asserted about time except lower bounds there.
* Each request carries its own query string, which the log context repeats,
  so a test finds its own log line.
"""

import itertools
import os
import pathlib
import random
import re
import socket
import time

import pytest

import zelva_harness as zh

METHODS = ["select", "poll", "iocp"]

BUFFER = 8192            # client_body_buffer_size
# A body up to a quarter more than the buffer is read into one buffer of its
# size (whatever came with the header counts off it); beyond, it goes
# through the file.
IN_MEMORY = 9000
IN_FILE = 12000
LIMIT = 100              # client_max_body_size of /limit

_ids = itertools.count(1)


def rid() -> str:
    return f"id={os.getpid()}-{next(_ids)}"


def fnv(data: bytes) -> str:
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return f"{h:016X}"


def body_of(size: int, seed: int = 1) -> bytes:
    return random.Random(seed).randbytes(size)


def chunked(data: bytes, sizes, ext: str = "", trailer: bytes = b"") -> bytes:
    """`data` in chunks of the given sizes (cycled), then the last chunk."""
    out, pos = [], 0
    sizes = itertools.cycle(sizes)
    while pos < len(data):
        n = next(sizes)
        part = data[pos:pos + n]
        out.append(f"{len(part):x}{ext}\r\n".encode() + part + b"\r\n")
        pos += n
    out.append(b"0\r\n" + trailer + b"\r\n")
    return b"".join(out)


def head(path: str, headers=(), version: str = "HTTP/1.1", length: int | None = None,
         te: bool = False, close: bool = True) -> bytes:
    lines = [f"POST {path} {version}", "Host: localhost"]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if te:
        lines.append("Transfer-Encoding: chunked")
    if close and version == "HTTP/1.1":
        lines.append("Connection: close")
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def summary(resp) -> dict:
    assert resp.status == 200, resp
    return dict(line.split(": ", 1) for line in resp.text.splitlines())


def expect_body(resp, data: bytes) -> dict:
    s = summary(resp)
    assert s["length"] == str(len(data)), s
    assert s["hash"] == fnv(data), s
    return s


def conf(lib, port, method) -> str:
    return f"""
daemon off;
master_process off;
worker_processes 1;
error_log logs/error.log info;
pid logs/zelva.pid;
load_module {lib};

events {{
    worker_connections 64;
    use {method};
}}

http {{
    client_header_buffer_size 1k;
    large_client_header_buffers 4 8k;
    client_body_buffer_size {BUFFER};
    lingering_time 2s;
    lingering_timeout 1s;

    server {{
        listen 127.0.0.1:{port};
        server_name localhost;

        location / {{ body_read; }}
        location /single {{ body_read; client_body_in_single_buffer on; }}
        location /keep {{ body_read; client_body_in_file_only on; }}
        location /clean {{ body_read; client_body_in_file_only clean; }}
        location /limit {{ body_read; client_max_body_size {LIMIT}; }}
        location /unlimited {{ body_read; client_max_body_size 0; }}
        location /unbuffered {{ body_read unbuffered; }}
        location /reread {{ body_read reread; }}
        location /discard {{ body_read discard; client_max_body_size 0; }}
        location /slow {{ body_read; client_body_timeout 1s; }}
        location /rate {{ body_read; client_body_timeout 2s; client_body_min_rate 1000; }}
        location /static/ {{ }}
    }}
}}
"""


class Server:
    def __init__(self, z, port, method):
        self.z, self.port, self.method = z, port, method
        self.prefix = z.prefix

    def conn(self) -> zh.HttpConnection:
        return zh.HttpConnection(self.port)

    def exchange(self, *parts: bytes, pace: float = 0.0) -> zh.HttpResponse:
        """Sends the parts, each once the server has read the ones before;
        when the first holds the whole head and more body follows, the
        second only once the module waits for the body. With `pace`, each
        part after the first goes that many seconds later still. Reads one
        response."""
        ident = re.search(rb"id=[0-9]+-[0-9]+", parts[0]).group().decode()
        with self.conn() as c:
            for i, p in enumerate(parts):
                if i == 1 and b"\r\n\r\n" in parts[0] and p:
                    self.wait_waiting(ident)
                elif i:
                    c.wait_read()
                if i and pace:
                    time.sleep(pace)
                c.send(p)
            return c.read_response("POST")

    def wait_waiting(self, ident: str) -> None:
        """Waits until the module has logged that it waits for more of the
        body of the request with this ident."""
        self.wait_line(lambda lvl, t: lvl == "info" and f"?{ident} HTTP/" in t
                       and t.startswith("body_read waits for more of the body"),
                       f"the module waiting for the body of {ident}")

    def log(self) -> list[tuple[str, str]]:
        return [(e.level, re.sub(r"^\*\d+ ", "", e.text))
                for e in zh.parse_log(self.prefix.error_log())]

    def wait_line(self, pred, what: str) -> str:
        def check():
            found = [t for lvl, t in self.log() if pred(lvl, t)]
            return found[0] if found else None
        return zh.wait_until(check, zh.START_TIMEOUT, what)

    def lines_with(self, ident: str) -> list[tuple[str, str]]:
        return [(lvl, t) for lvl, t in self.log() if ident in t]


@pytest.fixture(scope="module", params=METHODS)
def srv(request, zelva_bin, tmp_path_factory):
    lib = pathlib.Path(zelva_bin).resolve().parent / "testmod" / "zlv_test_body.so"
    if not lib.is_file():
        pytest.fail(f"no body module library at {lib}: build the tree with tests enabled")
    method = request.param
    prefix = zh.Prefix(tmp_path_factory.mktemp(f"body-{method}") / "prefix")
    prefix.write("html/static/s.txt", "static\n")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(conf(lib, port, method), ports=port)
    yield Server(z, port, method)
    z.cleanup()


# --- bodies in memory and in files ---

@pytest.mark.parametrize("size, in_file", [
    (0, False), (1, False), (900, False), (5000, False), (IN_MEMORY, False),
    (IN_FILE, True), (20000, True), (300000, True),
])
@pytest.mark.parametrize("path", ["/", "/single"])
def test_content_length_body(srv, size, in_file, path):
    data = body_of(size, size)
    s = expect_body(srv.exchange(head(f"{path}?{rid()}", length=size) + data), data)
    assert s["in_file"] == str(int(in_file)), s
    assert s["decoded"] == str(size)
    if in_file:
        assert s["bufs"] == "1"
        name = pathlib.Path(s["file"])
        assert srv.prefix.path("temp/client_body_temp") in name.parents
        # A body file that is not to be kept has no name on disk.
        assert not name.exists()
    else:
        assert s["file"] == "-"


@pytest.mark.parametrize("size, split", [
    (300, 40),          # the rest fits behind the header: read into the header buffer
    (5000, 100),        # a read buffer of the body's size
    (50000, 1000),      # through the file, the read buffer reused
    (300000, 70000),
])
def test_content_length_body_sent_later(srv, size, split):
    data = body_of(size, 7)
    h = head(f"/?{rid()}", length=size)
    s = expect_body(srv.exchange(h + data[:split], data[split:]), data)
    assert s["in_file"] == str(int(size >= IN_FILE))


def test_body_in_many_pieces(srv):
    data = body_of(30000, 3)
    parts = [head(f"/?{rid()}", length=len(data))]
    parts += [data[i:i + 3000] for i in range(0, len(data), 3000)]
    expect_body(srv.exchange(*parts), data)


@pytest.mark.parametrize("size, sizes, in_file", [
    (0, [1], False),
    (1, [1], False),
    (5000, [1000], False),
    (5000, [7, 300, 1], False),
    (BUFFER, [BUFFER], False),
    (50000, [4096], True),
    (200000, [65536, 3], True),
])
def test_chunked_body(srv, size, sizes, in_file):
    data = body_of(size, 11)
    req = head(f"/?{rid()}", te=True) + chunked(data, sizes)
    for parts in ([req], [req[:len(req) // 2], req[len(req) // 2:]]):
        s = expect_body(srv.exchange(*parts), data)
        assert s["decoded"] == str(size), s
        assert s["in_file"] == str(int(in_file)), s


def test_chunked_body_with_extensions_and_trailers(srv):
    data = body_of(3000, 5)
    req = head(f"/?{rid()}", te=True) + chunked(data, [500], ext=";name=value",
                                                 trailer=b"X-Trailer: t\r\nX-Other: o\r\n")
    s = expect_body(srv.exchange(req), data)
    assert s["decoded"] == "3000"


def test_tiny_chunks_end_up_in_few_buffers(srv):
    # Each one-byte chunk behind another of the same read is moved next to
    # it, so the body does not become hundreds of buffers.
    data = b"".join(bytes([65 + i % 26]) for i in range(400))
    req = head(f"/?{rid()}", te=True) + chunked(data, [1])
    s = expect_body(srv.exchange(req), data)
    assert int(s["bufs"]) <= 4, s
    # The same with the body arriving after the header.
    s = expect_body(srv.exchange(req[:120], req[120:]), data)
    assert int(s["bufs"]) <= 4, s


# --- files kept or cleaned ---

@pytest.mark.parametrize("size", [0, 10, 50000])
def test_body_in_file_only_is_kept(srv, size):
    data = body_of(size, 13)
    s = expect_body(srv.exchange(head(f"/keep?{rid()}", length=size) + data), data)
    name = pathlib.Path(s["file"])
    assert srv.prefix.path("temp/client_body_temp") in name.parents
    assert name.read_bytes() == data
    assert s["in_file"] == str(int(size > 0))


def test_body_in_file_only_clean_removes_the_file(srv):
    data = body_of(4000, 17)
    s = expect_body(srv.exchange(head(f"/clean?{rid()}", length=len(data)) + data), data)
    assert s["in_file"] == "1"
    name = pathlib.Path(s["file"])
    zh.wait_until(lambda: not name.exists(), what=f"{name} removed")


def test_notice_names_a_kept_file(srv):
    ident = rid()
    s = expect_body(srv.exchange(head(f"/keep?{ident}", length=5) + b"hello"), b"hello")
    srv.wait_line(lambda lvl, t: lvl == "notice" and ident in t
                  and t.startswith("a client request body is buffered to a temporary file "
                                   + s["file"]), "temporary file notice")


# --- 100-continue ---

def test_expect_100_continue_before_the_body(srv):
    data = body_of(2000, 19)
    with srv.conn() as c:
        c.send(head(f"/?{rid()}", ["Expect: 100-continue"], length=len(data)))
        while len(c.buf) < 25:
            assert c._fill(), c.buf
        assert c.buf.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), c.buf
        c.buf = c.buf[25:]
        c.send(data)
        expect_body(c.read_response("POST"), data)
        assert b"100 Continue" not in c.buf


@pytest.mark.parametrize("version, expect, sent", [
    ("HTTP/1.1", "100-Continue", True),
    ("HTTP/1.1", "100-continue-later", False),
    ("HTTP/1.1", "something", False),
    ("HTTP/1.0", "100-continue", False),
])
def test_expect_values(srv, version, expect, sent):
    data = b"x" * 10
    req = head(f"/?{rid()}", [f"Expect: {expect}"], version=version, length=10) + data
    with srv.conn() as c:
        c.send(req)
        raw = c.read_all()
    assert raw.count(b"100 Continue") == int(sent), raw
    final = raw[25:] if sent else raw
    resp, _ = zh.parse_response(final, "POST", closed=True)
    expect_body(resp, data)


def test_no_100_continue_for_a_body_too_large(srv):
    with srv.conn() as c:
        c.send(head(f"/limit?{rid()}", ["Expect: 100-continue"], length=LIMIT + 1))
        resp = c.read_response("POST")
    assert resp.status == 413
    assert b"100 Continue" not in resp.raw


# --- client_max_body_size and chunk framing ---

def test_chunked_body_at_the_limit(srv):
    data = body_of(LIMIT, 23)
    expect_body(srv.exchange(head(f"/limit?{rid()}", te=True) + chunked(data, [LIMIT])), data)
    expect_body(srv.exchange(head(f"/limit?{rid()}", te=True) + chunked(data, [30])), data)


@pytest.mark.parametrize("first, second, message", [
    (LIMIT + 1, None, f"0+{LIMIT + 1} bytes"),
    (LIMIT, 1, f"{LIMIT}+1 bytes"),
    (60, 41, "60+41 bytes"),
])
def test_chunked_body_over_the_limit(srv, first, second, message):
    # Refused when the chunk that goes over starts, before its data is
    # read: the client never sends the rest.
    ident = rid()
    body = f"{first:x}\r\n".encode() + b"a" * (first if second else 1)
    if second:
        body += f"\r\n{second:x}\r\n".encode() + b"b"
    with srv.conn() as c:
        c.send(head(f"/limit?{ident}", te=True, close=False) + body)
        resp = c.read_response("POST")
    assert resp.status == 413, resp
    srv.wait_line(lambda lvl, t: lvl == "error" and ident in t and t.startswith(
        f"client intended to send too large chunked body: {message} while reading "
        "request body"), message)


def test_content_length_over_the_limit_is_refused_before_reading(srv):
    ident = rid()
    resp = srv.exchange(head(f"/limit?{ident}", length=LIMIT + 1) + b"z" * (LIMIT + 1))
    assert resp.status == 413
    srv.wait_line(lambda lvl, t: lvl == "error" and ident in t and t.startswith(
        f"client intended to send too large body: {LIMIT + 1} bytes"), "too large body")


def test_no_limit_with_zero(srv):
    data = body_of(3 * 1024 * 1024, 29)
    expect_body(srv.exchange(head(f"/unlimited?{rid()}", te=True) + chunked(data, [100000])),
                data)


@pytest.mark.parametrize("body, message", [
    (b"1;" + b"e" * 150 + b"\r\nx\r\n0\r\n\r\n", "client sent too many chunk extensions"),
    (b"1\r\nx\r\n0\r\nX-T: " + b"t" * 150,
     "client sent too many chunk extensions or trailer headers"),
])
def test_chunk_extensions_and_trailers_over_the_limit(srv, body, message):
    ident = rid()
    with srv.conn() as c:
        c.send(head(f"/limit?{ident}", te=True, close=False) + body)
        resp = c.read_response("POST")
    assert resp.status == 413, resp
    srv.wait_line(lambda lvl, t: lvl == "error" and ident in t
                  and t.startswith(message + " while"), message)


@pytest.mark.parametrize("body", [
    b"zz\r\n",
    b"5\r\nhelloX\r\n0\r\n\r\n",
    b"5\r\nhello\r\n0\r\nbad\r\x00\r\n",
    b"fffffffffffffffffff\r\n",
])
@pytest.mark.parametrize("path", ["/", "/unbuffered", "/discard"])
def test_invalid_chunked_body(srv, body, path):
    ident = rid()
    with srv.conn() as c:
        c.send(head(f"{path}?{ident}", te=True, close=False) + body)
        raw = c.read_all()
    resp, _ = zh.parse_response(raw, "POST", closed=True)
    assert resp.status == 400, raw
    srv.wait_line(lambda lvl, t: lvl == "error" and ident in t
                  and t.startswith("client sent invalid chunked body"), "invalid chunked")


# --- pipelining behind a body ---

@pytest.mark.parametrize("te", [False, True])
@pytest.mark.parametrize("next_header", [0, 3000])
@pytest.mark.parametrize("later", [False, True])
def test_pipelined_request_after_a_body(srv, te, next_header, later):
    data = body_of(1500, 31)
    first = head(f"/?{rid()}", te=te, length=None if te else len(data), close=False)
    ident = re.search(r"id=[0-9]+-[0-9]+", first.decode()).group()
    body = chunked(data, [200]) if te else data
    second = (f"GET /static/s.txt HTTP/1.1\r\nHost: localhost\r\n"
              f"X-Long: {'v' * next_header}\r\n\r\n").encode()
    third = b"GET /static/s.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    with srv.conn() as c:
        if later:
            # The body and what follows it arrive in one read of the body.
            c.send(first)
            srv.wait_waiting(ident)
            c.send(body + second + third)
        else:
            c.send(first + body + second + third)
        expect_body(c.read_response("POST"), data)
        for _ in range(2):
            r = c.read_response()
            assert r.status == 200 and r.body == b"static\n", r
        assert c.is_closed_by_peer()


def test_keepalive_after_bodies(srv):
    with srv.conn() as c:
        for i, size in enumerate([10, 20000, 0, 5000, 300000]):
            data = body_of(size, i)
            te = i % 2 == 1
            c.send(head(f"/?{rid()}", te=te, length=None if te else size, close=False)
                   + (chunked(data, [3000]) if te else data))
            expect_body(c.read_response("POST"), data)


# --- the client misbehaving inside the body ---

@pytest.mark.parametrize("te", [False, True])
def test_client_closes_inside_the_body(srv, te):
    ident = rid()
    with srv.conn() as c:
        c.send(head(f"/?{ident}", te=te, length=None if te else 1000, close=False))
        srv.wait_waiting(ident)
        c.send(b"100\r\nabc" if te else b"abc")
        c.wait_read()
        c.shutdown_write()
        assert c.read_all() == b""
    srv.wait_line(lambda lvl, t: lvl == "info" and ident in t and t.startswith(
        "client prematurely closed connection while reading request body"), "premature close")


def test_body_timeout_closes_without_answer(srv):
    ident = rid()
    with srv.conn() as c:
        c.send(head(f"/slow?{ident}", length=1000, close=False) + b"abc")
        start = time.monotonic()
        assert c.read_all() == b""
        assert time.monotonic() - start >= 0.9
    srv.wait_line(lambda lvl, t: lvl == "info" and ident in t
                  and t.startswith("client timed out (10060: ")
                  and "while reading request body" in t, "body timeout")


def test_min_rate_times_out_a_trickling_client(srv):
    # Bytes keep coming, but slower than client_body_min_rate: the timer
    # is not moved by them and fires.
    ident = rid()
    with srv.conn() as c:
        c.send(head(f"/rate?{ident}", length=1000, close=False))
        start = time.monotonic()
        closed = False
        for _ in range(200):
            try:
                c.send(b"x")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            time.sleep(0.1)
            c.sock.settimeout(0.001)
            try:
                if c.sock.recv(100) == b"":
                    closed = True
                    break
            except (BlockingIOError, TimeoutError, socket.timeout):
                pass
            except ConnectionResetError:
                closed = True
                break
            finally:
                c.sock.settimeout(zh.IO_TIMEOUT)
        assert closed
        assert time.monotonic() - start >= 1.8
    srv.wait_line(lambda lvl, t: lvl == "info" and ident in t
                  and t.startswith("client timed out (10060: "), "min rate timeout")


def test_fast_client_is_not_timed_out_by_the_rate(srv):
    data = body_of(40000, 37)
    parts = [head(f"/rate?{rid()}", length=len(data))]
    parts += [data[i:i + 4000] for i in range(0, len(data), 4000)]
    expect_body(srv.exchange(*parts, pace=0.25), data)


# --- unbuffered reading ---

@pytest.mark.parametrize("size, split, te", [
    (0, 0, False),
    (100, 100, False),
    (5000, 300, False),
    (100000, 1000, False),
    (1000000, 50000, False),
    (100000, 1000, True),
])
def test_unbuffered_body(srv, size, split, te):
    data = body_of(size, 41)
    h = head(f"/unbuffered?{rid()}", te=te, length=None if te else size)
    payload = chunked(data, [7000]) if te else data
    s = expect_body(srv.exchange(h + payload[:split], payload[split:]), data)
    assert s["mode"] == "unbuffered"
    assert s["in_file"] == "0" and s["file"] == "-"
    if size > split:
        assert int(s["pieces"]) >= 2, s


def test_second_read_after_unbuffered_gets_nothing_and_closes(srv):
    data = body_of(10000, 43)
    with srv.conn() as c:
        c.send(head(f"/reread?{rid()}", length=len(data), close=False) + data[:100])
        resp = c.read_response("POST")
        s = summary(resp)
        # The first hand-over was all there was; the second read got no body.
        assert s["length"] == "100" and s["pieces"] == "1" and s["bufs"] == "0", s
        assert resp.header("Connection") == "close"
        c.send(data[100:])
        assert c.read_all() == b""


# --- discarded bodies ---

def test_discarded_body_keeps_the_connection(srv):
    with srv.conn() as c:
        for size, te in [(10, False), (50000, False), (50000, True), (0, True)]:
            data = body_of(size, 47)
            payload = chunked(data, [999]) if te else data
            c.send(head(f"/discard?{rid()}", te=te, length=None if te else size, close=False)
                   + payload[:5])
            s = summary(c.read_response("POST"))
            assert s["mode"] == "discard" and s["length"] == "0"
            c.send(payload[5:])
        r = c.request("GET", "/static/s.txt")
        assert r.status == 200 and r.body == b"static\n"


def test_discard_ends_when_lingering_time_passes(srv):
    with srv.conn() as c:
        c.send(head(f"/discard?{rid()}", length=10_000_000, close=False) + b"abc")
        summary(c.read_response("POST"))
        start = time.monotonic()
        closed = False
        for _ in range(100):
            try:
                c.send(b"y" * 100)
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            time.sleep(0.2)
            c.sock.settimeout(0.001)
            try:
                if c.sock.recv(100) == b"":
                    closed = True
                    break
            except (BlockingIOError, TimeoutError, socket.timeout):
                pass
            except ConnectionResetError:
                closed = True
                break
            finally:
                c.sock.settimeout(zh.IO_TIMEOUT)
        assert closed
        assert time.monotonic() - start >= 1.5


def test_no_alerts_or_errors_beyond_the_expected(srv):
    # Runs last in the module: nothing the tests did may have left an alert
    # (busy buffers, a second posted read, a duplicate last buffer ...).
    bad = [(lvl, t) for lvl, t in srv.log() if lvl in ("alert", "crit", "emerg")]
    assert not bad, bad
