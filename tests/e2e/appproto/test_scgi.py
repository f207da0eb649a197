"""SCGI behind `scgi_pass`, from a server of the tests' own that records
the exact netstring it received.

What is shown:
* the netstring: CONTENT_LENGTH first, the parameters, the header lines as
  HTTP_ variables, the closing comma; its length counts exactly that;
* an `if_not_empty` parameter left out is not counted;
* a value holding a zero byte (from a decoded URI) is refused with 400;
* the answer, with or without a status line, and one cut before its
  Content-Length, which is an upstream error.
"""

import pytest

import zelva_harness as zh
from . import app_peers as ap


def answer_ok(headers, body):
    return b"Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"got %d" % len(body)


@pytest.fixture
def scgi():
    made = []

    def make(answer=answer_ok):
        s = ap.Scgi(answer)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def start(zelva, port, srv, extra=""):
    server = f"location / {{ scgi_pass 127.0.0.1:{srv.port}; {extra} }}"
    zelva.start(zh.http_conf(port, server=server), ports=port)


def test_smallest_netstring(zelva, port, scgi):
    srv = scgi()
    start(zelva, port, srv, "scgi_pass_request_headers off;")
    r = zh.http_request(port, path="/")
    assert r.body == b"got 0"
    assert srv.received[0][0] == b"17:CONTENT_LENGTH\x000\x00,"


def test_parameters_and_headers(zelva, port, scgi):
    srv = scgi()
    start(zelva, port, srv, "scgi_param SCGI 1; scgi_param URI $uri; "
          "scgi_param EMPTY $arg_none if_not_empty;")
    r = zh.http_request(port, "POST", "/p", headers=[("Cookie", "a=1"), ("Cookie", "b=2"),
                                                     ("Connection", "close")], body=b"hello")
    assert r.body == b"got 5"
    raw, headers, body = srv.received[0]
    size, _, rest = raw.partition(b":")
    assert int(size) == len(rest) - 1 and rest.endswith(b",")
    fields = rest[:-1].split(b"\0")[:-1]
    assert fields[:6] == [b"CONTENT_LENGTH", b"5", b"SCGI", b"1", b"URI", b"/p"]
    assert headers[b"HTTP_COOKIE"] == b"a=1; b=2"
    assert headers[b"HTTP_HOST"] == b"localhost"
    assert b"EMPTY" not in headers
    assert body == b"hello"


def test_zero_byte_is_refused(zelva, port, scgi):
    srv = scgi()
    start(zelva, port, srv, "scgi_param URI $uri;")
    r = zh.http_request(port, path="/a%00b")
    assert r.status == 400
    assert srv.received == []


@pytest.mark.parametrize("answer,status,reason", [
    (b"HTTP/1.1 201 Made\r\nX-A: 1\r\n\r\nbody", 201, "Made"),
    (b"Status: 404 Not Here\r\n\r\nbody", 404, "Not Here"),
    (b"X-A: 1\r\n\r\nbody", 200, "OK"),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nbody", 200, "OK"),
])
def test_answers(zelva, port, scgi, answer, status, reason):
    srv = scgi(lambda h, b: answer)
    start(zelva, port, srv)
    r = zh.http_request(port, path="/")
    assert (r.status, r.reason, r.body) == (status, reason, b"body")
    assert r.header("X-A") in ("1", None)


def test_cut_before_content_length(zelva, port, scgi):
    srv = scgi(lambda h, b: b"Content-Length: 50\r\n\r\nshort")
    start(zelva, port, srv)
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("GET", "/"))
        raw = c.read_all()
    assert raw.startswith(b"HTTP/1.1 200")
    assert raw.partition(b"\r\n\r\n")[2] == b"short"
    zh.wait_until(lambda: "upstream prematurely closed connection" in zelva.prefix.error_log(),
                  what="premature close line")
