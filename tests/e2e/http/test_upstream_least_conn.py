"""The `least_conn` balancer end to end, counted at echo back ends.

What is shown:
* while one server is busy with a slow response, every other request goes
  to the idle one; once it is done both share again;
* with every primary server down the backup servers answer.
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


def test_idle_server_is_preferred_while_another_is_busy(zelva, prefix, port, backends):
    a = backends.start(slow_echo)
    b = backends.start(slow_echo)
    start(zelva, port, f"""
        upstream h {{ least_conn; server 127.0.0.1:{a.port}; server 127.0.0.1:{b.port}; }}
    """)
    got = []
    t = threading.Thread(target=lambda: got.append(port_of(port, "/slow")))
    t.start()
    wait_for(lambda: len(a.requests) + len(b.requests) == 1, what="the slow request")
    busy, idle = (a, b) if a.requests else (b, a)
    for i in range(6):
        assert port_of(port, f"/{i}") == idle.port
    busy.release.set()
    t.join()
    assert got == [busy.port]
    # Both idle again: the weighted tie-break alternates.
    assert {port_of(port, "/x"), port_of(port, "/y")} == {a.port, b.port}


def test_backup_when_all_primaries_are_down(zelva, prefix, port, backends):
    a = backends.start(pb.echo_handler)
    b = backends.start(pb.echo_handler)
    c = backends.start(pb.echo_handler)
    start(zelva, port, f"""
        upstream h {{ least_conn; server 127.0.0.1:{a.port} down;
            server 127.0.0.1:{b.port} down; server 127.0.0.1:{c.port} backup; }}
    """)
    assert [port_of(port, f"/{i}") for i in range(3)] == [c.port] * 3
