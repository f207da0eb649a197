"""Responses, finalization and connections end to end, over raw sockets:
the built-in error pages byte for byte, server_tokens, msie_padding and
msie_refresh, HEAD and HTTP/0.9, keep-alive with pipelining,
keepalive_timeout and keepalive_requests, discarded request bodies on a
kept-alive connection, lingering close, send_timeout and send_min_rate, a
client that goes away while the response is written, post_action, the two
parts of a keep-alive wait under a graceful quit, a filter replacing a
response, and error_page rules (a URI, a named location, a redirect,
"=code", recursion and its limits).

The statuses come from missing files, from request lines and headers the
server refuses and from bodies over client_max_body_size; where a test needs
a successful target it serves a small file from html/. Which rule answered
is made visible through the Location of a redirect rule. A server with its
error log at debug level shows whether a connection was closed lingering:
"http lingering close handler" lines.
"""

import os
import re
import socket
import time

import pytest

import zelva_harness as zh

FULL_TAIL = b"<hr><center>" + zh.VERSION.encode() + b"</center>\r\n</body>\r\n</html>\r\n"
SHORT_TAIL = b"<hr><center>" + zh.NAME.encode() + b"</center>\r\n</body>\r\n</html>\r\n"
PADDING = b"<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n" * 6

REASONS = {
    301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
    308: "Permanent Redirect", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 413: "Request Entity Too Large", 414: "URI Too Long",
    500: "Internal Server Error", 501: "Not Implemented",
    505: "HTTP Version Not Supported",
}

DATE = rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"


def page(code):
    title = f"{code} {REASONS[code]}".encode()
    return (b"<html>\r\n<head><title>" + title + b"</title></head>\r\n<body>\r\n<center><h1>"
            + title + b"</h1></center>\r\n")


def page_400(reason):
    return (b"<html>\r\n<head><title>400 " + reason + b"</title></head>\r\n<body>\r\n"
            b"<center><h1>400 Bad Request</h1></center>\r\n<center>" + reason
            + b"</center>\r\n")


def expected_response(status, body, connection, server=zh.VERSION.encode(), extra=b""):
    """The whole response as a regex: every byte fixed but the date; `extra`
    lines (from the header list) follow the generated ones."""
    head = (f"HTTP/1.1 {status} {REASONS[status]}\r\n".encode()
            + b"Server: " + server + b"\r\n")
    rest = (b"Content-Type: text/html\r\n"
            + f"Content-Length: {len(body)}\r\n".encode()
            + b"Connection: " + connection + b"\r\n" + extra + b"\r\n")
    return re.compile(re.escape(head) + DATE + re.escape(rest + body) + rb"\Z", re.S)


MAIN_SERVER = """
client_max_body_size 1k;
keepalive_timeout 60s;
lingering_timeout 30s;

location /a/ { error_page 404 http://example.com/from-a; }
location /b/ { error_page 404 http://example.com/from-b; }
location /c/ { error_page 404 =307 http://example.com/from-c; }
location /d/ { error_page 404 =301 http://example.com/from-d; }

location /to-uri/ { error_page 404 /target/x; }
location /target/ { error_page 404 http://example.com/from-target; }

location /to-named/ { error_page 404 @fallback; }
location @fallback { error_page 404 =303 http://example.com/from-named; }

location /no-named/ { error_page 404 @nowhere; }

location /loop/ { error_page 404 /loop/again; }

location /plain/ {
    recursive_error_pages off;
    error_page 404 /target/y;
}

location /files/ { }
location /ok-as/ { error_page 404 =200 /files/ok.txt; }
location /own-status/ { error_page 404 = /files/ok.txt; }
location /keep-code/ { error_page 404 /files/ok.txt; }

location /padded/ { msie_padding on; }
location /unpadded/ { msie_padding off; }
location /refresh/ { msie_refresh on; error_page 404 http://example.com/r?a=b%20c~<x>; }
"""

MAIN_HTTP = """
recursive_error_pages on;
large_client_header_buffers 2 1k;
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("response") / "prefix")
    prefix.write("html/files/ok.txt", "fine\n")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=MAIN_SERVER, http=MAIN_HTTP, master=False), ports=port)
    yield z, port
    z.cleanup()


def one(port, data, method="GET"):
    with zh.HttpConnection(port) as c:
        c.send(data)
        return c.read_response(method)


def req(path, method="GET", headers=(), body=b"", version="HTTP/1.1", close=True):
    items = list(headers)
    if close and version == "HTTP/1.1":
        items.append(("Connection", "close"))
    return zh.build_request(method, path, items, body, version)


def log_entries(prefix):
    return [(e.level, re.sub(r"^\*\d+ ", "", e.text)) for e in zh.parse_log(prefix.error_log())]


def wait_log(prefix, fragment, level=None):
    def found():
        return [t for lvl, t in log_entries(prefix)
                if fragment in t and (level is None or lvl == level)]
    return zh.wait_until(found, zh.START_TIMEOUT, repr(fragment))


# --- the built-in pages, byte for byte ---

BUILTIN = [
    pytest.param(b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, page(404),
                 b"keep-alive", id="404-keepalive"),
    pytest.param(req("/missing"), 404, page(404), b"close", id="404"),
    pytest.param(b"GET /nohost HTTP/1.1\r\n\r\n", 400, page(400), b"close", id="400"),
    pytest.param(req("/t", method="TRACE"), 405, page(405), b"close", id="405"),
    pytest.param(req("/big", method="POST", body=b"x" * 2048), 413, page(413), b"close",
                 id="413"),
    pytest.param(req("/" + "u" * 3000), 414, page(414), b"close", id="414"),
    pytest.param(req("/h", headers=[("X-Big", "v" * 3000)]), 400,
                 page_400(b"Request Header Or Cookie Too Large"), b"close", id="494"),
    pytest.param(req("/no-named/x"), 500, page(500), b"close", id="500"),
    pytest.param(req("/te", headers=[("Transfer-Encoding", "gzip")]), 501, page(501),
                 b"close", id="501"),
    pytest.param(b"GET /v HTTP/2.0\r\nHost: localhost\r\n\r\n", 505, page(505), b"close",
                 id="505"),
]


@pytest.mark.parametrize("data,status,body,connection", BUILTIN)
def test_builtin_page_is_exact(srv, data, status, body, connection):
    _, port = srv
    with zh.HttpConnection(port) as c:
        c.send(data)
        resp = c.read_response()
        assert expected_response(status, body + FULL_TAIL, connection).match(resp.raw), resp.raw
        if connection == b"close":
            assert c.is_closed_by_peer()


def test_server_tokens_off(zelva, port):
    zelva.start(zh.http_conf(port, http="server_tokens off;", master=False), ports=port)
    resp = one(port, req("/missing"))
    assert expected_response(404, page(404) + SHORT_TAIL, b"close",
                             server=zh.NAME.encode()).match(resp.raw), resp.raw
    assert resp.header("Content-Length") == "150"


def test_msie_padding(srv):
    _, port = srv
    msie = [("User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)")]
    chrome = [("User-Agent", "Mozilla/5.0 AppleWebKit/537.36 Chrome/120.0 Safari/537.36")]

    resp = one(port, req("/padded/x", headers=msie))
    assert resp.header("Content-Length") == "559"
    assert resp.body == page(404) + FULL_TAIL + PADDING

    resp = one(port, req("/padded/x", headers=chrome))
    assert resp.body == page(404) + FULL_TAIL + PADDING

    resp = one(port, req("/unpadded/x", headers=msie))
    assert resp.body == page(404) + FULL_TAIL

    # Redirect pages are never padded.
    resp = one(port, req("/a/x", headers=msie))
    assert resp.status == 302
    assert resp.body == page(302) + FULL_TAIL


def test_msie_refresh(srv):
    _, port = srv
    msie = [("User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)")]

    resp = one(port, req("/refresh/x", headers=msie))
    assert resp.status == 200
    assert resp.header("Location") is None
    assert resp.body == (b'<html><head><meta http-equiv="Refresh" content="0; URL='
                         b'http://example.com/r?a=b%20c%7E%3Cx%3E'
                         b'"></head><body></body></html>\r\n')
    assert resp.header("Content-Length") == str(len(resp.body))

    # Other clients get the redirect.
    resp = one(port, req("/refresh/x"))
    assert resp.status == 302
    assert resp.header("Location") == "http://example.com/r?a=b%20c~<x>"


# --- HEAD and HTTP/0.9 ---

def test_head_gets_no_body(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        # The GET right behind the HEAD shows that no body bytes came between.
        c.send(req("/missing", method="HEAD", close=False) + req("/a/x"))
        head = c.read_response("HEAD")
        assert head.status == 404
        assert head.header("Content-Length") == "157"
        assert head.raw.endswith(b"\r\n\r\n")
        nxt = c.read_response()
        assert nxt.status == 302
        assert nxt.header("Location") == "http://example.com/from-a"
        assert c.is_closed_by_peer()


def test_http09_gets_only_the_body(srv):
    _, port = srv
    data = zh.raw_exchange(port, b"GET /missing\r\n")
    assert data == page(404) + FULL_TAIL


# --- keep-alive, pipelining ---

def test_pipelined_requests_answer_in_order(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        c.send(req("/a/1", close=False) + req("/b/2", close=False) + req("/missing", close=False)
               + req("/c/3"))
        got = [c.read_response() for _ in range(4)]
        assert [r.status for r in got] == [302, 302, 404, 307]
        assert [r.header("Location") for r in got] == [
            "http://example.com/from-a", "http://example.com/from-b", None,
            "http://example.com/from-c"]
        assert [r.header("Connection") for r in got] == ["keep-alive"] * 3 + ["close"]
        assert c.is_closed_by_peer()


def test_keepalive_across_writes_and_client_close(srv):
    z, port = srv
    with zh.HttpConnection(port) as c:
        for path in ("/a/1", "/b/2", "/missing"):
            c.send(req(path, close=False))
            assert c.read_response().header("Connection") == "keep-alive"
    wait_log(z.prefix, "client 127.0.0.1 closed keepalive connection", "info")


def test_keepalive_timeout_zero_closes(zelva, port):
    zelva.start(zh.http_conf(port, server="keepalive_timeout 0;", master=False), ports=port)
    with zh.HttpConnection(port) as c:
        c.send(req("/missing", close=False) + req("/missing", close=False))
        resp = c.read_response()
        assert resp.header("Connection") == "close"
        # The second request is never answered.
        assert c.read_all() == b""


def test_keepalive_requests(zelva, port):
    zelva.start(zh.http_conf(port, server="keepalive_requests 2;", master=False), ports=port)
    with zh.HttpConnection(port) as c:
        c.send(req("/missing", close=False))
        assert c.read_response().header("Connection") == "keep-alive"
        c.send(req("/missing", close=False))
        assert c.read_response().header("Connection") == "close"
        assert c.is_closed_by_peer()


def test_keepalive_timeout_header(zelva, port):
    zelva.start(zh.http_conf(port, server="keepalive_timeout 30s 25s;", master=False),
                ports=port)
    resp = one(port, req("/missing", close=False))
    assert resp.header("Connection") == "keep-alive"
    assert resp.header("Keep-Alive") == "timeout=25"


# --- request bodies nobody reads ---

def test_discarded_body_keeps_the_connection(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        # The body arrives with the header.
        c.send(req("/missing", method="POST", body=b"GET /evil HTTP/1.1\r\n\r\n", close=False))
        assert c.read_response().status == 404
        # Only part of the body: the answer comes first, the rest is dropped
        # in the background, and the connection serves the next request.
        c.send(req("/missing", method="POST", headers=[("Content-Length", "600")], close=False)
               + b"y" * 100)
        assert c.read_response().status == 404
        c.send(b"y" * 500 + req("/a/x"))
        resp = c.read_response()
        assert resp.status == 302
        assert resp.header("Location") == "http://example.com/from-a"


def test_discarded_chunked_body_with_pipelined_request(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        body = b"5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n"
        c.send(req("/missing", method="POST", headers=[("Transfer-Encoding", "chunked")],
                   close=False) + body + req("/b/x"))
        assert c.read_response().status == 404
        resp = c.read_response()
        assert resp.status == 302
        assert resp.header("Location") == "http://example.com/from-b"


def test_invalid_chunked_body_closes(srv):
    z, port = srv
    with zh.HttpConnection(port) as c:
        c.send(req("/missing", method="POST", headers=[("Transfer-Encoding", "chunked")],
                   close=False) + b"zz\r\n")
        resp = c.read_response()
        assert resp.status == 404
        assert resp.header("Connection") == "close"
        assert c.is_closed_by_peer()
    wait_log(z.prefix, "client sent invalid chunked body", "error")


# --- lingering close ---

LINGER_SERVER = """
lingering_timeout 20s;
lingering_time 30s;
"""


def reset_after_more_data(c):
    """Sends a little more after the server's end of the response; True when
    the server answers with a reset (it closed the socket), False when it
    read and dropped the data."""
    try:
        for _ in range(5):
            c.sock.sendall(b"more data " * 10)
            time.sleep(0.1)
        c.sock.settimeout(1.0)
        c.sock.recv(10)
    except (ConnectionResetError, BrokenPipeError):
        return True
    except TimeoutError:
        return False
    return False


def test_lingering_close_after_an_unread_body(zelva, port):
    zelva.start(zh.http_conf(port, server=LINGER_SERVER, master=False, error_log_level="debug"),
                ports=port)
    with zh.HttpConnection(port) as c:
        c.send(req("/missing", method="POST", body=b"b" * 100))
        resp = c.read_response()
        assert resp.status == 404
        assert resp.header("Connection") == "close"
        assert c.read_all() == b""  # the sending side is shut down
        assert not reset_after_more_data(c)
    wait_log(zelva.prefix, "http lingering close handler")
    wait_log(zelva.prefix, "lingering read: 100")


def test_no_lingering_close_when_off(zelva, port):
    zelva.start(zh.http_conf(port, server=LINGER_SERVER + "lingering_close off;", master=False,
                             error_log_level="debug"), ports=port)
    with zh.HttpConnection(port) as c:
        c.send(req("/missing", method="POST", body=b"b" * 100))
        assert c.read_response().status == 404
        assert c.read_all() == b""
        assert reset_after_more_data(c)
    assert "http lingering close handler" not in zelva.prefix.error_log()


def test_lingering_close_with_pipelined_bytes(zelva, port):
    zelva.start(zh.http_conf(port, server=LINGER_SERVER, master=False, error_log_level="debug"),
                ports=port)
    with zh.HttpConnection(port) as c:
        # A request that closes, with more bytes behind it.
        c.send(req("/missing") + b"GET /next HTTP/1.1\r\n")
        assert c.read_response().status == 404
        assert c.read_all() == b""
        assert not reset_after_more_data(c)
    wait_log(zelva.prefix, "http lingering close handler")


# --- error_page ---

def redirect(port, path, method="GET", headers=()):
    resp = one(port, req(path, method=method, headers=headers), method)
    return resp.status, resp.header("Location"), resp


@pytest.mark.parametrize("path,status,location", [
    ("/a/x", 302, "http://example.com/from-a"),
    ("/c/x", 307, "http://example.com/from-c"),
    ("/d/x", 301, "http://example.com/from-d"),
    ("/to-uri/x", 302, "http://example.com/from-target"),
    ("/to-named/x", 303, "http://example.com/from-named"),
])
def test_error_page_rules(srv, path, status, location):
    _, port = srv
    got, loc, resp = redirect(port, path)
    assert (got, loc) == (status, location)
    assert expected_response(status, page(status) + FULL_TAIL, b"close",
                             extra=b"Location: " + location.encode() + b"\r\n").match(resp.raw)


def test_error_page_without_recursion_answers_builtin(srv):
    _, port = srv
    # /target/y fails too; its own rule is not applied.
    status, loc, resp = redirect(port, "/plain/x")
    assert status == 404 and loc is None
    assert resp.body == page(404) + FULL_TAIL


def test_error_page_cycle_ends_with_500(srv):
    z, port = srv
    status, _, resp = redirect(port, "/loop/x")
    assert status == 500
    assert resp.body == page(500) + FULL_TAIL
    wait_log(z.prefix, 'rewrite or internal redirection cycle while internally redirecting to '
                       '"/loop/again"', "error")


def test_error_page_missing_named_location(srv):
    z, port = srv
    assert redirect(port, "/no-named/x")[0] == 500
    wait_log(z.prefix, 'could not find named location "@nowhere"', "error")


def test_error_page_status_overwrite_with_a_target(srv):
    _, port = srv

    # "=200": the target answers with 200.
    resp = one(port, req("/ok-as/x"))
    assert (resp.status, resp.body) == (200, b"fine\n")

    # "=": the target's own status.
    resp = one(port, req("/own-status/x"))
    assert (resp.status, resp.body) == (200, b"fine\n")

    # No "=": the original code with the target's body.
    resp = one(port, req("/keep-code/x"))
    assert (resp.status, resp.body) == (404, b"fine\n")


def test_error_page_turns_post_into_get_but_keeps_head(srv):
    _, port = srv

    resp = one(port, req("/ok-as/x", method="POST", body=b"data"))
    assert (resp.status, resp.body) == (200, b"fine\n")

    resp = one(port, req("/ok-as/x", method="HEAD"), "HEAD")
    assert resp.status == 200
    assert resp.header("Content-Length") == "5"
    assert resp.body == b""


# --- a client that stops reading while the response is written ---

BIG = 32 * 1024 * 1024


def big_file_server(zelva, port, server=""):
    zelva.prefix.write("html/big.bin", b"z" * BIG)
    zelva.start(zh.http_conf(port, server=server, master=False), ports=port)


def test_client_gone_while_writing_is_499(zelva, port):
    big_file_server(zelva, port)
    with zh.HttpConnection(port) as c:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send(req("/big.bin", close=False))
        assert c.sock.recv(100).startswith(b"HTTP/1.1 200 OK")
        # The server is stuck on a full socket; the client says it is done.
        c.shutdown_write()
        lines = wait_log(zelva.prefix, "client prematurely closed connection", "info")
        assert lines[0].endswith(', client: 127.0.0.1, server: localhost, '
                                 'request: "GET /big.bin HTTP/1.1", host: "localhost"'), lines


def test_send_timeout_resets_with_reset_timedout_connection(zelva, port):
    big_file_server(zelva, port, server="send_timeout 1s;\nreset_timedout_connection on;")
    with zh.HttpConnection(port) as c:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send(req("/big.bin", close=False))
        assert c.sock.recv(100).startswith(b"HTTP/1.1 200 OK")
        lines = wait_log(zelva.prefix, "client timed out", "info")
        assert lines[0].startswith("client timed out (10060: ")
        # The timed-out connection is reset, not drained.
        with pytest.raises(ConnectionResetError):
            while c.sock.recv(65536):
                pass


# --- post_action ---

def test_post_action_runs_once_and_sends_nothing(zelva, port):
    zelva.prefix.write("html/files/ok.txt", "fine\n")
    zelva.start(zh.http_conf(port, server="location /pa/ { post_action /files/ok.txt; }",
                             master=False, error_log_level="debug"), ports=port)
    with zh.HttpConnection(port) as c:
        c.send(req("/pa/x", close=False) + req("/a/x"))
        first = c.read_response()
        assert first.status == 404
        assert first.body == page(404) + FULL_TAIL
        # Nothing of the post action reaches the client: the next response
        # follows at once.
        second = c.read_response()
        assert second.status == 404
        assert c.is_closed_by_peer()
    wait_log(zelva.prefix, 'http close request')
    text = zelva.prefix.error_log()
    assert text.count('post action: "/files/ok.txt"') == 1


def read_slowly(c, seconds):
    """Keeps reading small pieces with pauses shorter than send_timeout;
    returns the bytes read, or None when the server closed or reset."""
    got = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = c.sock.recv(16384)
        except ConnectionResetError:
            return None
        if not data:
            return None
        got += len(data)
        time.sleep(0.01)
    return got


@pytest.mark.parametrize("min_rate,timed_out", [("0", False), ("1000m", True)])
def test_send_min_rate(zelva, port, min_rate, timed_out):
    # A small send buffer, so that the server writes again every few
    # pieces the client reads.
    zelva.prefix.write("html/big.bin", b"z" * BIG)
    conf = zh.http_conf(port, server=f"send_timeout 1s;\nsend_min_rate {min_rate};",
                        master=False)
    conf = conf.replace(f"listen 127.0.0.1:{port};", f"listen 127.0.0.1:{port} sndbuf=64k;")
    zelva.start(conf, ports=port)
    with zh.HttpConnection(port) as c:
        c.send(req("/big.bin", close=False))
        # Data keeps flowing, but far below the minimum rate when one is set.
        got = read_slowly(c, 3.0)
        if timed_out:
            wait_log(zelva.prefix, "client timed out", "info")
        else:
            assert got is not None
            assert "client timed out" not in zelva.prefix.error_log()


# --- a graceful quit and the two parts of a keep-alive wait ---

def keepalive_connection_under_quit(zelva, port, server):
    """A kept-alive connection to a worker, then a graceful quit; returns
    the connection (the caller closes it) and the server."""
    srv = zelva.start(zh.http_conf(port, server=server, master=True), ports=port)
    (worker,) = zh.wait_for_workers(srv, 1)

    def ask():
        # Until the worker answers what the master's socket queued.
        try:
            c = zh.HttpConnection(port)
            c.send(req("/missing", close=False))
            c.read_response()
            return c
        except (AssertionError, OSError):
            return None

    c = zh.wait_until(ask, what="a kept-alive connection to the worker")
    zelva.signal("quit")

    # The worker has begun its graceful steps once it has closed its copy of
    # the listening socket, which the master holds (its only socket).
    def sockets(pid):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            return set()    # gone: it holds nothing
        found = set()
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:"):
                found.add(target)
        return found

    listening = sockets(srv.pid)
    zh.wait_until(lambda: not sockets(worker) & listening,
                  what="the worker's listening socket closed")
    return c, srv


def test_quit_closes_an_idle_keepalive_connection(zelva, port):
    c, _ = keepalive_connection_under_quit(zelva, port, "lingering_close off;")
    with c:
        # Closed together with the listening socket.
        c.sock.settimeout(0.5)
        assert c.is_closed_by_peer()


def test_quit_waits_for_the_lingering_part_of_keepalive(zelva, port):
    c, srv = keepalive_connection_under_quit(
        zelva, port, "keepalive_timeout 60s;\nlingering_timeout 3s;")
    with c:
        # Not idle yet: the quit leaves the connection alone for now...
        c.sock.settimeout(0.5)
        assert not c.is_closed_by_peer()
        # ...until its lingering part is over; then the worker ends.
        c.sock.settimeout(zh.IO_TIMEOUT)
        assert c.is_closed_by_peer()
    assert srv.wait() is not None


def test_request_after_quit_is_the_last(zelva, port):
    c, _ = keepalive_connection_under_quit(
        zelva, port, "keepalive_timeout 60s;\nlingering_timeout 3s;")
    with c:
        c.send(req("/missing", close=False))
        resp = c.read_response()
        assert resp.status == 404
        assert resp.header("Connection") == "close"
        assert c.is_closed_by_peer()


# --- a filter replacing a response ---

def test_precondition_failed_replaces_the_prepared_headers(srv):
    _, port = srv
    resp = one(port, req("/files/ok.txt",
                         headers=[("If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT")]))
    assert resp.status == 412
    assert resp.header("Content-Type") == "text/html"
    assert resp.header("ETag") is None
    assert resp.header("Last-Modified") is None
    assert resp.body == (b"<html>\r\n<head><title>412 Precondition Failed</title></head>\r\n"
                         b"<body>\r\n<center><h1>412 Precondition Failed</h1></center>\r\n"
                         + FULL_TAIL)
    assert resp.header("Content-Length") == str(len(resp.body))
