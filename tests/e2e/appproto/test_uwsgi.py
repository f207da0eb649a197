"""uwsgi with its python3 plugin behind `uwsgi_pass`: a WSGI application
echoing its environ and body.

What is shown:
* configured parameters and the request's header lines reach the
  application's environ; the body arrives whole (Content-Length and
  chunked, the latter read whole first even without request buffering);
* the application's status and header lines come back;
* the packet's modifiers are those configured;
* an answer cut before its Content-Length is an upstream error.
"""

import json

import pytest

import zelva_harness as zh
from . import app_peers as ap

APP = r'''
import json, sys

def application(environ, start_response):
    path = environ.get("PATH_INFO", "")
    body = environ["wsgi.input"].read()
    if path == "/status":
        start_response("202 Taken", [("X-App", "uwsgi"), ("Content-Type", "text/plain")])
        return [b"taken"]
    if path == "/short":
        start_response("200 OK", [("Content-Length", "100")])
        return [b"only a part"]
    env = {k: v for k, v in environ.items() if isinstance(v, str)}
    env["body_len"] = str(len(body))
    env["body_head"] = body[:16].decode("latin-1")
    out = json.dumps(env).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [out]
'''

PARAMS = """
uwsgi_param REQUEST_METHOD $request_method;
uwsgi_param REQUEST_URI $request_uri;
uwsgi_param PATH_INFO $uri;
uwsgi_param QUERY_STRING $query_string;
uwsgi_param CONTENT_TYPE $content_type;
uwsgi_param CONTENT_LENGTH $content_length;
uwsgi_param SERVER_PROTOCOL $server_protocol;
uwsgi_param SERVER_NAME $server_name;
uwsgi_param SERVER_PORT $server_port;
uwsgi_param REMOTE_ADDR $remote_addr;
uwsgi_param NOT_SENT $arg_none if_not_empty;
"""


@pytest.fixture
def app(prefix):
    port = zh.free_port()
    peer = ap.start_uwsgi(prefix.path("uwsgi"), port, APP)
    yield peer
    peer.stop()


def start(zelva, port, app, extra=""):
    server = f"location / {{ uwsgi_pass 127.0.0.1:{app.port};\n{PARAMS}\n{extra} }}"
    zelva.start(zh.http_conf(port, server=server), ports=port)


def test_environ(zelva, port, app):
    start(zelva, port, app)
    r = zh.http_request(port, path="/echo?a=1",
                        headers=[("X-Foo-Bar", "baz"), ("Cookie", "k=1"), ("Cookie", "l=2")])
    assert r.status == 200, r.raw
    env = json.loads(r.body)
    assert env["REQUEST_METHOD"] == "GET"
    assert env["REQUEST_URI"] == "/echo?a=1"
    assert env["PATH_INFO"] == "/echo"
    assert env["QUERY_STRING"] == "a=1"
    assert env["SERVER_PORT"] == str(port)
    assert env["HTTP_X_FOO_BAR"] == "baz"
    assert env["HTTP_COOKIE"] == "k=1; l=2"
    assert "NOT_SENT" not in env


@pytest.mark.parametrize("buffering", ["on", "off"])
@pytest.mark.parametrize("chunked", [False, True])
def test_body(zelva, port, app, buffering, chunked):
    start(zelva, port, app, f"uwsgi_request_buffering {buffering};")
    body = bytes(range(256)) * 100
    if chunked:
        data = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        req = zh.build_request("POST", "/echo", [("Transfer-Encoding", "chunked"),
                                                ("Connection", "close")], data)
    else:
        req = zh.build_request("POST", "/echo", [("Connection", "close")], body)
    with zh.HttpConnection(port) as c:
        c.send(req)
        r = c.read_response("POST")
    env = json.loads(r.body)
    assert env["body_len"] == str(len(body))
    assert env["CONTENT_LENGTH"] == str(len(body))
    assert env["body_head"] == body[:16].decode("latin-1")


def test_status_and_headers(zelva, port, app):
    start(zelva, port, app)
    r = zh.http_request(port, path="/status")
    assert (r.status, r.reason, r.header("X-App"), r.body) == (202, "Taken", "uwsgi", b"taken")


@pytest.mark.parametrize("buffering", ["on", "off"])
def test_cut_before_content_length(zelva, port, app, buffering):
    start(zelva, port, app, f"uwsgi_buffering {buffering};")
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("GET", "/short"))
        raw = c.read_all()
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert body == b"only a part"
    zh.wait_until(lambda: "upstream prematurely closed connection" in zelva.prefix.error_log(),
                  what="premature close line")


def test_packet_bytes(zelva, port):
    """The packet header from a server of the tests' own: modifiers and the
    little-endian size; a 300-byte key is written with the length 2C 01."""
    got = []

    def handle(conn, server):
        head = ap.recv_exact(conn, 4)
        size = head[1] | head[2] << 8
        got.append(head + ap.recv_exact(conn, size))
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfine")

    srv = ap.ThreadServer(handle)
    try:
        key = "K" * 300
        server = (f"location / {{ uwsgi_pass uwsgi://127.0.0.1:{srv.port}; "
                  f"uwsgi_pass_request_headers off; uwsgi_modifier1 5; uwsgi_modifier2 9; "
                  f"uwsgi_param {key} v; uwsgi_string XYZ; }}")
        zelva.start(zh.http_conf(port, server=server), ports=port)
        r = zh.http_request(port, path="/")
        assert r.body == b"fine"
        pkt = got[0]
        size = 2 + 300 + 2 + 1 + 3
        assert pkt[:4] == bytes([5, size & 0xff, size >> 8, 9])
        assert pkt[4:6] == b"\x2c\x01" and pkt[6:306] == key.encode()
        assert pkt[306:] == b"\x01\x00vXYZ"
    finally:
        srv.close()


def test_modifier_bounds(zelva, port):
    r = zelva.test_config(zh.http_conf(port, server="uwsgi_modifier1 256;"))
    assert r.returncode != 0 and "value must be between 0 and 255" in r.err
