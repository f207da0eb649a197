"""The empty GIF and the status page end to end: the 43-byte image with
its type, length and fixed Last-Modified, HEAD and refused methods; the
plain-text status page line by line with its counters moving as requests
and idle keep-alive connections come and go, `stub_status` with a word,
the $connections_* variables, and the contexts each directive accepts.

One module-scoped server serves most tests.
"""

import re

import pytest

import zelva_harness as zh

GIF = bytes.fromhex(
    "474946383961" "01000100" "800100" "000000ffffff"
    "21f90401000001" "00" "2c00000000010001" "0000" "02024c0100" "3b")

SERVER = r"""
location = /pixel.gif { empty_gif; }
location = /status { stub_status; }
location = /status1 { stub_status on; }
location = /vars {
    return 200 "$connections_active $connections_reading $connections_writing $connections_waiting\n";
}
"""

STATUS_RE = re.compile(
    rb"\AActive connections: (\d+) \n"
    rb"server accepts handled requests\n"
    rb" (\d+) (\d+) (\d+) \n"
    rb"Reading: (\d+) Writing: (\d+) Waiting: (\d+) \n\Z")


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("status") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER), ports=port)
    yield z, port
    z.cleanup()


def status(port, path="/status"):
    r = zh.http_request(port, "GET", path)
    assert r.status == 200
    m = STATUS_RE.match(r.body)
    assert m, r.body
    names = ("active", "accepts", "handled", "requests", "reading", "writing", "waiting")
    return r, dict(zip(names, map(int, m.groups())))


def test_gif_bytes_and_headers(srv):
    _, port = srv
    r = zh.http_request(port, "GET", "/pixel.gif")
    assert r.status == 200
    assert r.body == GIF and len(GIF) == 43
    assert r.header("Content-Type") == "image/gif"
    assert r.header("Content-Length") == "43"
    assert r.header("Last-Modified") == "Mon, 28 Sep 1970 06:00:00 GMT"


def test_gif_head_keeps_length(srv):
    _, port = srv
    r = zh.http_request(port, "HEAD", "/pixel.gif")
    assert r.status == 200
    assert r.body == b""
    assert r.header("Content-Length") == "43"


@pytest.mark.parametrize("path", ["/pixel.gif", "/status"])
@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_other_methods_refused(srv, path, method):
    _, port = srv
    r = zh.http_request(port, method, path, body=b"x=1")
    assert r.status == 405


def test_gif_keepalive_with_body_discarded(srv):
    _, port = srv
    # A GET with a body: the body is discarded and the connection stays usable.
    with zh.HttpConnection(port) as c:
        a = c.request("GET", "/pixel.gif", headers={"Content-Length": "5"}, body=b"hello")
        b = c.request("GET", "/pixel.gif")
    assert a.status == b.status == 200
    assert a.body == b.body == GIF


def test_status_page_format(srv):
    _, port = srv
    r, v = status(port)
    assert r.header("Content-Type") == "text/plain"
    assert r.header("Content-Length") == str(len(r.body))
    assert r.body.count(b"\r") == 0
    assert v["active"] >= 1
    assert v["writing"] >= 1
    assert v["accepts"] >= v["handled"] >= 1
    assert v["requests"] >= 1


def test_status_counters_move(srv):
    _, port = srv
    _, first = status(port)
    for _ in range(3):
        assert zh.http_request(port, "GET", "/pixel.gif").status == 200
    _, second = status(port)
    # Three requests between, and this one.
    assert second["requests"] >= first["requests"] + 4
    assert second["accepts"] >= first["accepts"] + 4
    assert second["handled"] >= first["handled"] + 4


def test_status_counts_idle_keepalive(srv):
    _, port = srv
    with zh.HttpConnection(port) as idle:
        assert idle.request("GET", "/pixel.gif").status == 200
        # The idle connection shows as waiting and as active.
        zh.wait_until(lambda: status(port)[1]["waiting"] >= 1, what="a waiting connection")
        _, v = status(port)
        assert v["active"] >= 2


def test_status_with_word_is_the_same(srv):
    _, port = srv
    r, v = status(port, "/status1")
    assert r.header("Content-Type") == "text/plain"
    assert v["active"] >= 1


def test_status_head(srv):
    _, port = srv
    r = zh.http_request(port, "HEAD", "/status")
    assert r.status == 200
    assert r.body == b""
    assert r.header("Content-Type") == "text/plain"


def test_connection_variables(srv):
    _, port = srv
    r = zh.http_request(port, "GET", "/vars")
    assert r.status == 200
    active, reading, writing, waiting = map(int, r.text.split())
    assert active >= 1
    assert writing >= 1
    assert reading >= 0 and waiting >= 0


def test_connection_variables_follow_connections(srv):
    _, port = srv
    with zh.HttpConnection(port) as idle:
        assert idle.request("GET", "/pixel.gif").status == 200

        def waiting():
            return int(zh.http_request(port, "GET", "/vars").text.split()[3])

        zh.wait_until(lambda: waiting() >= 1, what="$connections_waiting >= 1")


@pytest.mark.parametrize("server, ok, message", [
    ("stub_status;", True, None),
    ("location /a { stub_status; }", True, None),
    ("location /a { stub_status a b; }", False, 'invalid number of arguments in "stub_status"'),
    ("location /a { empty_gif; }", True, None),
    ("empty_gif;", False, '"empty_gif" directive is not allowed here'),
    ("location /a { empty_gif on; }", False, 'invalid number of arguments in "empty_gif"'),
])
def test_directive_contexts(zelva, port, server, ok, message):
    res = zelva.test_config(zh.http_conf(port, server=server))
    assert (res.returncode == 0) == ok, res.err
    if message:
        assert message in res.err
