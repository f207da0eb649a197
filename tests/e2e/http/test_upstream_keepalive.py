"""Idle connections to back ends kept for reuse (the upstream keepalive
cache), counted at the back end.

What is shown:
* N sequential requests go over as many connections as keepalive_requests
  allows, each connection serving at most that many;
* an idle connection is closed by the proxy after keepalive_timeout and the
  next request opens a new one;
* HTTP/1.0 back ends and answers with "Connection: close" are never kept;
* a back end that closes its idle connections causes no client error: the
  close is seen while idle, or the request is retried on a new connection;
* with more idle connections than slots, the oldest is closed.
"""

import itertools
import os
import threading
import time
import weakref

import pytest

import zelva_harness as zh
import proxy_backends as pb


@pytest.fixture
def backends():
    with pb.Backends() as b:
        yield b


def wait_for(pred, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


UPLOG = ("log_format up '$request_uri|$status|$upstream_addr|$upstream_status';\n"
         "access_log logs/up.log up;\n")


METHODS = ["select", "poll", "iocp"]


def start(zelva, port, server, http="", method=None):
    events = f"use {method};" if method else ""
    zelva.start(zh.http_conf(port, server=server, http=UPLOG + http, events=events,
                             error_log_level=os.environ.get("PXLOG", "info")), ports=port)


def keepalive_handler(version="HTTP/1.1", close_after=False, extra=(), framing="length"):
    """Answers with a body naming the connection it came over; HTTP/1.1
    keeps the connection unless `close_after` (close once answered, as a
    server with a short idle timeout would), HTTP/1.0 always closes.
    `framing`: "length" sends header and body at once, "split" sends the
    body after the header, "chunked" sends the body as two chunks after
    the header."""
    ids = weakref.WeakKeyDictionary()
    numbers = itertools.count()
    lock = threading.Lock()

    def handler(req, sock, backend):
        with lock:
            if sock not in ids:
                ids[sock] = next(numbers)
            cid = ids[sock]
        body = f"conn={cid}".encode()
        size = "Transfer-Encoding: chunked" if framing == "chunked" else \
            f"Content-Length: {len(body)}"
        head = (f"{version} 200 OK\r\n{size}\r\n"
                + "".join(f"{n}: {v}\r\n" for n, v in extra) + "\r\n").encode()
        if framing == "length":
            sock.sendall(head + body)
        elif framing == "split":
            sock.sendall(head)
            time.sleep(0.05)
            sock.sendall(body)
        else:
            sock.sendall(head + b"5\r\n" + body[:5] + b"\r\n")
            time.sleep(0.05)
            sock.sendall(b"%x\r\n" % (len(body) - 5) + body[5:] + b"\r\n0\r\n\r\n")
        return version == "HTTP/1.1" and not close_after

    return handler


UPSTREAM = """
    upstream pool {{
        server 127.0.0.1:{port};
        keepalive {slots};
        {extra}
    }}
"""

LOCATION = """
    location / {
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_pass http://pool;
    }
"""


def run(zelva, port, b, slots=4, extra="", method=None):
    start(zelva, port, LOCATION,
          http=UPSTREAM.format(port=b.port, slots=slots, extra=extra), method=method)


def get(port, path="/"):
    resp = zh.http_request(port, path=path)
    assert resp.status == 200, resp.raw[:300]
    return resp.body.decode()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("requests,per_conn,conns", [
    (9, 3, 3),       # keepalive_requests closes each after the third
    (10, 1000, 1),   # the default: all over one connection
    (5, 1, 5),       # one request each: nothing is reused
])
def test_requests_over_connections(zelva, prefix, port, backends, requests, per_conn, conns,
                                   method):
    b = backends.start(keepalive_handler())
    run(zelva, port, b, extra=f"keepalive_requests {per_conn};", method=method)
    bodies = [get(port, f"/{i}") for i in range(requests)]
    assert b.connections == conns
    assert len(b.requests) == requests
    for c in set(bodies):
        assert bodies.count(c) <= per_conn
    # Connections that reached the limit were closed by the proxy.
    full = requests // per_conn if per_conn < requests else 0
    wait_for(lambda: b.closed_connections >= full, what="closed connections")


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("framing", ["length", "split", "chunked"])
def test_response_ends_while_the_back_end_keeps_its_connection(zelva, prefix, port, backends,
                                                               method, framing):
    # The back end never closes: each answer must end by its own framing,
    # and the connection serves the next request.
    b = backends.start(keepalive_handler(framing=framing))
    run(zelva, port, b, method=method)
    for i in range(3):
        assert get(port, f"/{i}") == "conn=0"
    assert b.connections == 1
    assert b.closed_connections == 0


@pytest.mark.parametrize("method", METHODS)
def test_idle_timeout_closes_the_connection(zelva, prefix, port, backends, method):
    b = backends.start(keepalive_handler())
    run(zelva, port, b, extra="keepalive_timeout 100ms;", method=method)
    assert get(port, "/1") == "conn=0"
    # The proxy closes the idle connection; the back end sees the close.
    wait_for(lambda: b.closed_connections == 1, what="idle connection closed")
    assert get(port, "/2") == "conn=1"
    assert b.connections == 2


@pytest.mark.parametrize("handler", [
    keepalive_handler(version="HTTP/1.0"),
    keepalive_handler(extra=[("Connection", "close")]),
], ids=["http10", "connection-close"])
def test_closing_back_ends_are_not_kept(zelva, prefix, port, backends, handler):
    b = backends.start(handler)
    run(zelva, port, b)
    for i in range(4):
        get(port, f"/{i}")
    assert b.connections == 4


@pytest.mark.parametrize("method", METHODS)
def test_back_end_closing_idle_connections_is_no_client_error(zelva, prefix, port, backends,
                                                              method):
    b = backends.start(keepalive_handler(close_after=True))
    run(zelva, port, b, method=method)
    for i in range(30):
        assert get(port, f"/{i}").startswith("conn=")
    assert len(b.requests) >= 30
    text = prefix.path("logs/up.log").read_text()
    assert "|502|" not in text


def test_oldest_idle_connection_makes_room(zelva, prefix, port, backends):
    # Three slow requests at once open three connections; with two slots the
    # first one released is closed when the third is saved.
    gate = threading.Event()
    inner = keepalive_handler()

    def slow(req, sock, backend):
        if req.target.startswith("/slow"):
            gate.wait(10)
        return inner(req, sock, backend)

    b = backends.start(slow)
    run(zelva, port, b, slots=2)
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append(get(port, f"/slow{i}")))
               for i in range(3)]
    for t in threads:
        t.start()
    wait_for(lambda: b.connections == 3 and len(b.requests) == 3, what="three requests")
    gate.set()
    for t in threads:
        t.join()
    assert len(results) == 3
    wait_for(lambda: b.closed_connections == 1, what="one connection closed")
    # The two kept ones serve the next requests.
    assert {get(port, "/a"), get(port, "/b")} <= set(results)
    assert b.connections == 3


@pytest.mark.parametrize("balancer", ["", "hash $arg_k;", "hash $arg_k consistent;",
                                      "ip_hash;", "least_conn;", "random;", "random two;"])
def test_cache_wraps_every_balancer(zelva, prefix, port, backends, balancer):
    # The balancer line must come before keepalive; each one still chooses
    # the peer, the cache only hands out a connection to the peer chosen.
    a = backends.start(keepalive_handler())
    b = backends.start(keepalive_handler())
    start(zelva, port, LOCATION, http=f"""
        upstream pool {{
            {balancer}
            server 127.0.0.1:{a.port};
            server 127.0.0.1:{b.port};
            keepalive 4;
        }}
    """)
    for i in range(12):
        get(port, f"/?k=key{i % 3}")
    assert len(a.requests) + len(b.requests) == 12
    # Sequential requests: at most one connection per server.
    assert a.connections <= 1 and b.connections <= 1
