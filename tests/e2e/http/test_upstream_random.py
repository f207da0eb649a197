"""The `random` balancer end to end, counted at echo back ends.

What is shown:
* weights 3 and 1 send about three quarters of the requests to the first
  (with "two" and idle servers a tie goes to the second pick: a quarter);
* "two least_conn" with one server busy on a slow response sends every
  other request to the idle one;
* with one usable server left, "two" still answers (it falls back after a
  bounded number of probes), and with none it ends in a 502.
"""

import json
import os
import threading
import time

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


def start(zelva, port, http):
    zelva.start(zh.http_conf(port, server="location / { proxy_pass http://h; }", http=http,
                             error_log_level=os.environ.get("PXLOG", "info")), ports=port)


def port_of(port, path):
    resp = zh.http_request(port, path=path)
    assert resp.status == 200, resp.raw[:300]
    return json.loads(resp.body)["port"]


def slow_echo(req, sock, backend):
    if req.target.startswith("/slow"):
        backend.release.wait(10)
    return pb.echo_handler(req, sock, backend)


@pytest.mark.parametrize("method", ["random", "random two", "random two least_conn"])
def test_weights_are_honoured(zelva, prefix, port, backends, method):
    a = backends.start(pb.echo_handler)
    b = backends.start(pb.echo_handler)
    start(zelva, port, f"""
        upstream h {{ {method}; server 127.0.0.1:{a.port} weight=3;
                      server 127.0.0.1:{b.port}; }}
    """)
    n = 400
    hits = sum(port_of(port, f"/{i}") == a.port for i in range(n))
    if method == "random":
        assert 0.65 * n < hits < 0.85 * n, hits
    else:
        # Two distinct picks of two servers, both idle: the tie goes to the
        # second pick, which is the lighter server whenever the first was
        # the heavier one (three times in four).
        assert 0.15 * n < hits < 0.35 * n, hits


def test_two_least_conn_prefers_the_idle_server(zelva, prefix, port, backends):
    a = backends.start(slow_echo)
    b = backends.start(slow_echo)
    start(zelva, port, f"""
        upstream h {{ random two least_conn; server 127.0.0.1:{a.port};
                      server 127.0.0.1:{b.port}; }}
    """)
    t = threading.Thread(target=lambda: port_of(port, "/slow"))
    t.start()
    wait_for(lambda: len(a.requests) + len(b.requests) == 1, what="the slow request")
    busy, idle = (a, b) if a.requests else (b, a)
    for i in range(10):
        assert port_of(port, f"/{i}") == idle.port
    busy.release.set()
    t.join()


@pytest.mark.parametrize("downs,status", [((True, False, False), 200),
                                          ((True, True, True), 502)])
def test_two_with_few_usable_servers(zelva, prefix, port, backends, downs, status):
    bs = [backends.start(pb.echo_handler) for _ in downs]
    lines = "".join(f"server 127.0.0.1:{b.port}{' down' if d else ''};\n"
                    for b, d in zip(bs, downs))
    start(zelva, port, f"upstream h {{ random two; {lines} }}")
    for i in range(5):
        assert zh.http_request(port, path=f"/{i}").status == status
    for b, d in zip(bs, downs):
        if d:
            assert not b.requests
