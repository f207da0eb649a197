"""memcached behind `memcached_pass`: keys set by the test are served,
a missing key is a 404 with its log line, the gzip flag gives
Content-Encoding, keys are sent escaped; a server of the tests' own shows
the answers the client refuses.
"""

import pytest

import zelva_harness as zh
from . import app_peers as ap


@pytest.fixture
def mc(prefix):
    port = zh.free_port()
    peer = ap.start_memcached(prefix.path("mc"), port)
    yield peer
    peer.stop()


def start(zelva, port, mc_port, extra=""):
    server = f"""
location / {{
    set $memcached_key "$uri";
    memcached_pass 127.0.0.1:{mc_port};
    {extra}
}}
"""
    zelva.start(zh.http_conf(port, server=server), ports=port)


def test_hit_miss_and_head(zelva, port, mc):
    ap.memcached_set(mc.port, b"/page.html", b"<p>cached</p>")
    ap.memcached_set(mc.port, b"/empty", b"")
    start(zelva, port, mc.port)
    r = zh.http_request(port, path="/page.html")
    assert (r.status, r.body) == (200, b"<p>cached</p>")
    assert r.header("Content-Type") == "text/html"
    assert r.header("Content-Length") == "13"
    r = zh.http_request(port, path="/empty")
    assert (r.status, r.body) == (200, b"")
    r = zh.http_request(port, "HEAD", "/page.html")
    assert r.status == 200 and r.body == b""
    r = zh.http_request(port, path="/missing")
    assert r.status == 404
    zh.wait_until(lambda: 'key: "/missing" was not found by memcached' in
                  zelva.prefix.error_log(), what="not found line")


@pytest.mark.parametrize("flags,gzip", [(3, True), (1, False), (0, False)])
def test_gzip_flag(zelva, port, mc, flags, gzip):
    ap.memcached_set(mc.port, b"/z", b"\x1f\x8bdata", flags)
    start(zelva, port, mc.port, "memcached_gzip_flag 2;")
    r = zh.http_request(port, path="/z")
    assert r.status == 200 and r.body == b"\x1f\x8bdata"
    assert r.header("Content-Encoding") == ("gzip" if gzip else None)


def test_post_is_not_allowed(zelva, port, mc):
    start(zelva, port, mc.port)
    assert zh.http_request(port, "POST", "/x", body=b"a").status == 405


def test_key_not_set(zelva, port, mc):
    server = f"location / {{ set $memcached_key $arg_k; memcached_pass 127.0.0.1:{mc.port}; }}"
    zelva.start(zh.http_conf(port, server=server), ports=port)
    assert zh.http_request(port, path="/x").status == 500
    assert 'the "$memcached_key" variable is not set' in zelva.prefix.error_log()


def test_key_with_blank_is_escaped(zelva, port):
    seen = []

    def handle(conn, server):
        line = b""
        while not line.endswith(b"\r\n"):
            line += conn.recv(1)
        seen.append(line)
        conn.sendall(b"END\r\n")

    srv = ap.ThreadServer(handle)
    try:
        start(zelva, port, srv.port)
        assert zh.http_request(port, path="/a%20b%0d%0aflush_all").status == 404
        assert seen == [b"get /a%20b%0D%0Aflush_all\r\n"]
    finally:
        srv.close()


@pytest.mark.parametrize("answer,status,body", [
    (b"VALUE /k 0 4\r\ndata\r\nEND\r\n", 200, b"data"),
    (b"VALUE /k2 0 4\r\ndata\r\nEND\r\n", 502, None),          # another key
    (b"VALUE /k 0\r\n", 502, None),                            # no length
    (b"VALUE /k 0 x\r\n", 502, None),                          # bad length
    (b"HELLO\r\n", 502, None),
    (b"END\n", 502, None),                                     # LF alone
    (b"VALUE /k 0 4\r\ndataXXXXXXX", 200, b"data"),           # bad trailer: data kept
])
def test_answers(zelva, port, answer, status, body):
    def handle(conn, server):
        line = b""
        while not line.endswith(b"\r\n"):
            line += conn.recv(1)
        conn.sendall(answer)

    srv = ap.ThreadServer(handle)
    try:
        start(zelva, port, srv.port)
        with zh.HttpConnection(port) as c:
            c.send(zh.build_request("GET", "/k", [("Connection", "close")]))
            raw = c.read_all()
        r, _ = zh.parse_response(raw, closed=True)
        assert r.status == status
        if body is not None:
            assert r.body == body
    finally:
        srv.close()
