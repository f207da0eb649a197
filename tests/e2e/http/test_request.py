"""Request reading end to end, over raw sockets: the answer and the info-level
log line of every malformed request, the log context that names client,
server and request, large header buffers, client_header_timeout, and the
choice of virtual server and location.

Which server or location took a request is made visible without any
content module: the info and error lines carry ", server: <name>", and
client_max_body_size set per server or location turns a request with a
body into a 413 before any content handler runs. The texts of the log
lines are compared whole (after the connection number), so a changed
message, action or context fails.

One server instance (single process) serves the tests of a module; every
test uses connections of its own and finds its log line by its own request.
"""

import re
import socket
import time

import pytest

import zelva_harness as zh

CLIENT = "127.0.0.1"


def conf(ports, master=False, extra_servers="", events=""):
    main, slow = ports
    return f"""
daemon off;
master_process {'on' if master else 'off'};
worker_processes 1;
error_log logs/error.log info;
pid logs/zelva.pid;

events {{
    worker_connections 64;
    {events}
}}

http {{
    large_client_header_buffers 2 2k;
    max_headers 8;

    server {{
        listen 127.0.0.1:{main};
        server_name default.test;

        location / {{ }}
        location /small/ {{ client_max_body_size 10; }}
        location = /exact {{ client_max_body_size 1; }}
        location /exact {{ }}
        location /internal/ {{ internal; }}
        location /outer/ {{
            client_max_body_size 100;
            location /outer/inner/ {{ client_max_body_size 3; }}
        }}
        location ~ \\.gif$ {{ client_max_body_size 1; }}
        location /images/ {{ }}
        location ^~ /noregex/ {{ }}
    }}

    server {{
        listen 127.0.0.1:{main};
        server_name ~^re(\\d+)\\.test$;
        client_max_body_size 4;
    }}

    server {{
        listen 127.0.0.1:{main};
        server_name www.example.com *.wild.test;
        client_max_body_size 1;
    }}

    server {{
        listen 127.0.0.1:{main};
        server_name "";
        client_max_body_size 2;
    }}

    server {{
        listen 127.0.0.1:{slow};
        server_name slow.test;
        client_header_timeout 1s;
        large_client_header_buffers 1 2k;
    }}
{extra_servers}
}}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("request") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    ports = zh.free_ports(2)
    z.start(conf(ports), ports=ports)
    yield z, ports
    z.cleanup()


def entries(prefix):
    """(level, text) of every error-log line, the connection number dropped."""
    return [(e.level, re.sub(r"^\*\d+ ", "", e.text)) for e in zh.parse_log(prefix.error_log())]


def wait_line(prefix, pred, what):
    def check():
        found = [t for lvl, t in entries(prefix) if pred(lvl, t)]
        return found or None
    return zh.wait_until(check, zh.START_TIMEOUT, what)


def wait_exact(prefix, text, level="info"):
    wait_line(prefix, lambda lvl, t: lvl == level and t == text, repr(text))


def exchange(port, data):
    """Sends a request and returns the first response, or None when the
    server closes without answering."""
    with zh.HttpConnection(port) as c:
        c.send(data)
        try:
            return c.read_response()
        except AssertionError:
            return None


def ctx(server="default.test", request=None, host=None, action=None):
    """The context a log line of this connection ends with."""
    s = f" while {action}" if action else ""
    s += f", client: {CLIENT}, server: {server}"
    if request is not None:
        s += f', request: "{request}"'
    if host is not None:
        s += f', host: "{host}"'
    return s


RL = "reading client request line"
HDR = "reading client request headers"

# (request bytes, status, message, context) -- each request carries a token
# so that its log line is its own.
CLIENT_ERRORS = [
    pytest.param(b"get /m1 HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                 "client sent invalid method", ctx(request="get /m1 HTTP/1.1", action=RL),
                 id="invalid-method"),
    pytest.param(b"GET /v1 HTTP/2.0\r\nHost: a\r\n\r\n", 505,
                 "client sent invalid version", ctx(request="GET /v1 HTTP/2.0", action=RL),
                 id="invalid-version"),
    pytest.param(b"GET /../x1 HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                 "client sent invalid request", ctx(request="GET /../x1 HTTP/1.1", action=RL),
                 id="path-above-root"),
    pytest.param(b"GET /w1/a::$DATA HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                 "client sent unsafe win32 URI",
                 ctx(request="GET /w1/a::$DATA HTTP/1.1", action=RL), id="unsafe-win32"),
    pytest.param(b"GET /w2/a%3A$b HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                 "client sent unsafe win32 URI",
                 ctx(request="GET /w2/a%3A$b HTTP/1.1", action=RL), id="unsafe-win32-escaped"),
    pytest.param(b"GET http://exa..mple/h1 HTTP/1.1\r\nHost: a\r\n\r\n", 400,
                 "client sent invalid host in request line",
                 ctx(request="GET http://exa..mple/h1 HTTP/1.1", action=RL),
                 id="invalid-host-in-uri"),
    pytest.param(b"GET /h2 HTTP/1.1\r\n\r\n", 400,
                 'client sent HTTP/1.1 request without "Host" header',
                 ctx(server="", request="GET /h2 HTTP/1.1", action=HDR), id="no-host"),
    pytest.param(b"GET /h3 HTTP/1.1\r\nHost: exa..mple\r\n\r\n", 400,
                 "client sent invalid host header",
                 ctx(request="GET /h3 HTTP/1.1", host="exa..mple", action=HDR),
                 id="invalid-host"),
    pytest.param(b"GET /h4 HTTP/1.1\r\nHost: [::1\r\n\r\n", 400,
                 "client sent invalid host header",
                 ctx(request="GET /h4 HTTP/1.1", host="[::1", action=HDR),
                 id="unclosed-ipv6-literal"),
    pytest.param(b"GET /h5 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                 'client sent duplicate host header: "Host: b", previous value: "Host: a"',
                 ctx(request="GET /h5 HTTP/1.1", host="a", action=HDR), id="duplicate-host"),
    pytest.param(b"GET /u1 HTTP/1.1\r\nHost: a\r\nIf-Match: \"x\"\r\nIf-Match: \"y\"\r\n\r\n", 400,
                 'client sent duplicate header line: "If-Match: "y"", '
                 'previous value: "If-Match: "x""',
                 ctx(request="GET /u1 HTTP/1.1", host="a", action=HDR), id="duplicate-unique"),
    pytest.param(b"POST /t1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n", 400,
                 'client sent "Content-Length" and "Transfer-Encoding" headers at the same time',
                 ctx(request="POST /t1 HTTP/1.1", host="a", action=HDR), id="length-and-chunked"),
    pytest.param(b"POST /t2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
                 'client sent unknown "Transfer-Encoding": "gzip"',
                 ctx(request="POST /t2 HTTP/1.1", host="a", action=HDR), id="unknown-te"),
    pytest.param(b"POST /t3 HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
                 'client sent HTTP/1.0 request with "Transfer-Encoding" header',
                 ctx(request="POST /t3 HTTP/1.0", host="a", action=HDR), id="te-on-http10"),
    pytest.param(b"POST /t4 HTTP/1.1\r\nHost: a\r\nContent-Length: 12x\r\n\r\n", 400,
                 'client sent invalid "Content-Length" header',
                 ctx(request="POST /t4 HTTP/1.1", host="a", action=HDR), id="invalid-length"),
    pytest.param(b"POST /t5 HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
                 400, 'client sent invalid "Content-Length" header',
                 ctx(request="POST /t5 HTTP/1.1", host="a", action=HDR), id="length-overflow"),
    pytest.param(b"GET /i1 HTTP/1.1\r\nHost: a\r\nBad Header: 1\r\n\r\n", 400,
                 'client sent invalid header line: "Bad\\x20..."',
                 ctx(request="GET /i1 HTTP/1.1", host="a", action=HDR), id="invalid-header-byte"),
    pytest.param(b"CONNECT /c1 HTTP/1.1\r\nHost: a\r\n\r\n", 405,
                 "client sent CONNECT method",
                 ctx(request="CONNECT /c1 HTTP/1.1", host="a", action=HDR), id="connect"),
    pytest.param(b"TRACE /c2 HTTP/1.1\r\nHost: a\r\n\r\n", 405,
                 "client sent TRACE method",
                 ctx(request="TRACE /c2 HTTP/1.1", host="a", action=HDR), id="trace"),
    pytest.param(b"GET /n1 HTTP/1.1\r\nHost: a\r\n"
                 + b"".join(b"X-H%d: %d\r\n" % (i, i) for i in range(8)) + b"\r\n", 400,
                 "client sent too many header lines",
                 ctx(request="GET /n1 HTTP/1.1", host="a", action=HDR), id="too-many-headers"),
]


@pytest.mark.parametrize("data,status,message,context", CLIENT_ERRORS)
def test_client_error(srv, data, status, message, context):
    z, (main, _) = srv
    resp = exchange(main, data)
    assert resp is not None, "no response"
    assert resp.status == status
    wait_exact(z.prefix, message + context)


def test_invalid_header_name_is_skipped(srv):
    # With ignore_invalid_headers on (the default) a name with "_" is
    # logged and the line dropped; the request goes on.
    z, (main, _) = srv
    resp = exchange(main, b"GET /skip HTTP/1.1\r\nHost: a\r\nX_Under: 1\r\n"
                    b"Connection: close\r\n\r\n")
    assert resp is not None and resp.status == 404
    wait_exact(z.prefix, 'client sent invalid header line: "X_Under: 1"'
               + ctx(request="GET /skip HTTP/1.1", host="a", action=HDR))


def test_too_many_headers_page(srv):
    z, (main, _) = srv
    data = (b"GET /n2 HTTP/1.1\r\nHost: a\r\n"
            + b"".join(b"X-H%d: %d\r\n" % (i, i) for i in range(20)) + b"\r\n")
    resp = exchange(main, data)
    assert resp is not None and resp.status == 400
    assert b"Request Header Or Cookie Too Large" in resp.body


def test_duplicate_host_stops_header_processing(srv):
    # After the duplicate Host answered 400, neither the invalid line nor the
    # conflicting body headers that follow may be looked at: one response,
    # one log line.
    z, (main, _) = srv
    data = (b"GET /dup2 HTTP/1.1\r\nHost: a\r\nHost: b\r\nBad Header: 1\r\n"
            b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n")
    with zh.HttpConnection(main) as c:
        c.send(data)
        raw = c.read_all()
    assert raw.startswith(b"HTTP/1.1 400 ")
    assert raw.count(b"HTTP/1.1 ") == 1
    wait_exact(z.prefix, 'client sent duplicate host header: "Host: b", previous value: '
               '"Host: a"' + ctx(request="GET /dup2 HTTP/1.1", host="a", action=HDR))
    others = [t for _, t in entries(z.prefix) if '"GET /dup2 ' in t]
    assert len(others) == 1, others


def test_too_long_uri(srv):
    # The 1k client buffer, then one 2k large buffer: a longer request line is
    # 414, and the log quotes what was read of it (the line is cut at the
    # log's 2048 bytes).
    z, (main, _) = srv
    uri = "/long/" + "a" * 3000
    resp = exchange(main, f"GET {uri} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    assert resp is not None and resp.status == 414
    start = f"client sent too long URI while {RL}, client: {CLIENT}, server: default.test, "
    start += 'request: "GET /long/aaaa'
    wait_line(z.prefix, lambda lvl, t: lvl == "info" and t.startswith(start), "too long URI")


@pytest.mark.parametrize("name", ["X-Long", "Cookie"])
def test_too_long_header_line(srv, name):
    # A header line longer than a large buffer: 494, answered as a 400 page;
    # the log quotes the line from its name, at most 1748 bytes.
    z, (main, _) = srv
    token = f"/hl-{name}"
    data = f"GET {token} HTTP/1.1\r\nHost: a\r\n{name}: {'b' * 3000}\r\n\r\n".encode()
    resp = exchange(main, data)
    assert resp is not None and resp.status == 400
    assert b"Request Header Or Cookie Too Large" in resp.body
    quoted = (f"{name}: " + "b" * 3000)[:1748]
    wait_exact(z.prefix, f'client sent too long header line: "{quoted}..."'
               + ctx(request=f"GET {token} HTTP/1.1", host="a", action=HDR))


def test_too_large_request(srv):
    # One large buffer only (the second port's server): a request line that
    # ends exactly at its end leaves no buffer for the first header line.
    z, (_, slow) = srv
    line = "GET /tl" + "a" * (2048 - len("GET /tl HTTP/1.1\r\n")) + " HTTP/1.1\r\n"
    assert len(line) == 2048
    resp = exchange(slow, (line + "Host: a\r\n\r\n").encode())
    assert resp is not None and resp.status == 400
    start = (f"client sent too large request while {HDR}, client: {CLIENT}, server: slow.test, "
             'request: "GET /tlaaaa')
    wait_line(z.prefix, lambda lvl, t: lvl == "info" and t.startswith(start), "too large request")


def test_request_line_moved_into_large_buffer(srv):
    # A request line longer than the client buffer continues in a large
    # buffer with all parser positions intact: the whole line is quoted.
    z, (main, _) = srv
    uri = "/moved/" + "m" * 1500 + "?q=1"
    data = f"GET {uri} HTTP/1.1\r\nHost: www.example.com\r\nBad Header: 1\r\n\r\n".encode()
    resp = exchange(main, data)
    assert resp is not None and resp.status == 400
    wait_exact(z.prefix, 'client sent invalid header line: "Bad\\x20..."'
               + ctx(server="www.example.com", request=f"GET {uri} HTTP/1.1",
                     host="www.example.com", action=HDR))


def test_request_line_ending_at_buffer_end(srv):
    # The request line fills the 1k client buffer exactly; the headers start
    # in a new large buffer.
    z, (main, _) = srv
    fill = 1024 - len("GET /edge HTTP/1.1\r\n")
    uri = "/edge" + "e" * fill
    line = f"GET {uri} HTTP/1.1\r\n"
    assert len(line) == 1024
    data = (line + "Host: a\r\nBad Header: 1\r\n\r\n").encode()
    resp = exchange(main, data)
    assert resp is not None and resp.status == 400
    wait_exact(z.prefix, 'client sent invalid header line: "Bad\\x20..."'
               + ctx(request=f"GET {uri} HTTP/1.1", host="a", action=HDR))


def test_header_line_moved_into_large_buffer(srv):
    # A header line crossing the end of the client buffer is copied into a
    # large buffer; the lines before it (Host) stay valid where they are.
    z, (main, _) = srv
    data = (b"GET /hm HTTP/1.1\r\nHost: www.example.com\r\nX-Pad: " + b"p" * 1500
            + b"\r\nBad Header: 1\r\n\r\n")
    resp = exchange(main, data)
    assert resp is not None and resp.status == 400
    wait_exact(z.prefix, 'client sent invalid header line: "Bad\\x20..."'
               + ctx(server="www.example.com", request="GET /hm HTTP/1.1",
                     host="www.example.com", action=HDR))


def test_peer_closes_before_sending(srv):
    z, (main, _) = srv
    with socket.create_connection(("127.0.0.1", main)) as s:
        s.shutdown(socket.SHUT_WR)
        assert s.recv(100) == b""
    wait_exact(z.prefix, "client closed connection"
               + f" while waiting for request, client: {CLIENT}, server: 127.0.0.1:{main}")


def test_peer_closes_inside_the_header(srv):
    # 400 without a response: the connection is gone.
    z, (main, _) = srv
    with zh.HttpConnection(main) as c:
        c.send(b"GET /pc HTTP/1.1\r\nHost: a\r\n")
        c.shutdown_write()
        assert c.read_all() == b""
    wait_exact(z.prefix, "client prematurely closed connection"
               + ctx(request="GET /pc HTTP/1.1", host="a", action=HDR))


def test_timeout_before_the_request(srv):
    z, (_, slow) = srv
    with zh.HttpConnection(slow) as c:
        assert c.read_all() == b""      # closed without a response
    wait_line(z.prefix, lambda lvl, t: lvl == "info" and t.startswith("client timed out (10060: ")
              and t.endswith(f") while waiting for request, client: {CLIENT}, "
                             f"server: 127.0.0.1:{slow}"), "timeout while waiting")


def test_timeout_inside_the_header(srv):
    z, (_, slow) = srv
    with zh.HttpConnection(slow) as c:
        c.send(b"GET /to HTTP/1.1\r\nHost: a\r\n")
        assert c.read_all() == b""      # 408: no response is attempted
    wait_line(z.prefix, lambda lvl, t: lvl == "info" and t.startswith("client timed out (10060: ")
              and t.endswith(") while " + HDR + f", client: {CLIENT}, server: slow.test, "
                             'request: "GET /to HTTP/1.1", host: "a"'), "timeout in header")


# ---------------------------------------------------------------------------
# Virtual servers and locations


def too_large(prefix, n, server, request, host):
    """The error line of a body refused by client_max_body_size."""
    s = f"client intended to send too large body: {n} bytes, client: {CLIENT}, server: {server}"
    s += f', request: "{request}"'
    if host is not None:
        s += f', host: "{host}"'
    wait_exact(prefix, s, level="error")


def post(port, uri, n, host="default.test", version="HTTP/1.1"):
    head = f"POST {uri} {version}\r\n"
    if host is not None:
        head += f"Host: {host}\r\n"
    head += f"Content-Length: {n}\r\nConnection: close\r\n\r\n"
    resp = exchange(port, head.encode() + b"x" * n)
    assert resp is not None
    return resp.status


@pytest.mark.parametrize("host,server", [
    ("www.example.com", "www.example.com"),
    ("WWW.Example.COM.", "www.example.com"),
    ("www.example.com:8080", "www.example.com"),
    ("a.b.wild.test", "www.example.com"),
])
def test_server_by_host(srv, host, server):
    z, (main, _) = srv
    uri = f"/vs/{host}"
    assert post(main, uri, 5, host=host) == 413
    too_large(z.prefix, 5, server, f"POST {uri} HTTP/1.1", host)


def test_server_by_regex_name(srv):
    z, (main, _) = srv
    assert post(main, "/re", 5, host="re42.test") == 413
    too_large(z.prefix, 5, "~^re(\\d+)\\.test$", "POST /re HTTP/1.1", "re42.test")
    assert post(main, "/re", 5, host="re.test") != 413


def test_unknown_host_goes_to_the_default_server(srv):
    z, (main, _) = srv
    uri = "/small/unknown-host"
    assert post(main, uri, 11, host="nobody.test") == 413
    too_large(z.prefix, 11, "default.test", f"POST {uri} HTTP/1.1", "nobody.test")
    # the default server lets 5 bytes through where www.example.com does not
    assert post(main, "/small/five", 5, host="nobody.test") != 413


def test_absolute_uri_host_wins_over_host_header(srv):
    z, (main, _) = srv
    uri = "http://www.example.com/abs"
    assert post(main, uri, 5, host="default.test") == 413
    too_large(z.prefix, 5, "www.example.com", f"POST {uri} HTTP/1.1", "default.test")


def test_no_host_selects_the_empty_name(srv):
    z, (main, _) = srv
    assert post(main, "/nohost", 3, host=None, version="HTTP/1.0") == 413
    too_large(z.prefix, 3, "", "POST /nohost HTTP/1.0", None)


@pytest.mark.parametrize("uri,n,refused", [
    ("/small/x", 11, True),
    ("/SMALL/x", 11, True),          # prefixes match without case
    ("/small/x", 10, False),
    ("/smallx", 11, False),
    ("/exact", 2, True),             # the exact location
    ("/exactly", 2, False),          # the prefix one of the same name
    ("/exact/", 2, False),
    ("/outer/x", 50, False),
    ("/outer/x", 101, True),
    ("/outer/inner/x", 4, True),     # the nested location
    ("/outer/inner", 4, False),
    ("/images/a.gif", 2, True),      # a regex wins over a prefix ...
    ("/images/A.GIF", 2, True),      # ... and matches without case
    ("/images/a.png", 2, False),
    ("/noregex/a.gif", 2, False),    # ... unless the prefix has "^~"
])
def test_location_choice(srv, uri, n, refused):
    z, (main, _) = srv
    status = post(main, uri, n)
    if refused:
        assert status == 413
        too_large(z.prefix, n, "default.test", f"POST {uri} HTTP/1.1", "default.test")
    else:
        assert status != 413


def test_internal_location_refuses_direct_requests(srv):
    # 404 from the find-config phase: no content handler ever runs, so
    # nothing about the request is logged (a content handler would log).
    z, (main, _) = srv
    resp = exchange(main, b"GET /internal/secret HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert resp is not None and resp.status == 404
    resp = exchange(main, b"GET /public/page HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert resp is not None
    wait_line(z.prefix, lambda lvl, t: '"GET /public/page HTTP/1.1"' in t, "public page line")
    assert not [t for _, t in entries(z.prefix) if "/internal/secret" in t]


# ---------------------------------------------------------------------------
# Other process models and listens


def test_client_error_under_master_and_worker(zelva, prefix):
    ports = zh.free_ports(2)
    server = zelva.start(conf(ports, master=True), ports=ports)
    zh.wait_for_workers(server, 1)
    # The master binds the ports while it loads and closes them before the
    # worker binds its own: a connection queued on the master's socket in
    # that window is reset. Only the worker answers, so ask until it does.
    resp = zh.wait_until(lambda: exchange(ports[0], b"get /mw HTTP/1.1\r\nHost: a\r\n\r\n"),
                         what="an answer from the worker")
    assert resp.status == 400
    wait_exact(prefix, "client sent invalid method" + ctx(request="get /mw HTTP/1.1", action=RL))


def test_requests_under_the_completion_port(zelva, prefix):
    # The completion port's accept reads the first bytes itself: request
    # reading must take them from the connection buffer.
    ports = zh.free_ports(2)
    zelva.start(conf(ports, events="use iocp;"), ports=ports)
    resp = exchange(ports[0], b"get /cp HTTP/1.1\r\nHost: a\r\n\r\n")
    assert resp is not None and resp.status == 400
    wait_exact(prefix, "client sent invalid method" + ctx(request="get /cp HTTP/1.1", action=RL))
    uri = "/cp/" + "c" * 1500
    resp = exchange(ports[0], f"GET {uri} HTTP/1.1\r\nHost: www.example.com\r\n"
                    "Bad Header: 1\r\n\r\n".encode())
    assert resp is not None and resp.status == 400
    wait_exact(prefix, 'client sent invalid header line: "Bad\\x20..."'
               + ctx(server="www.example.com", request=f"GET {uri} HTTP/1.1",
                     host="www.example.com", action=HDR))
    assert post(ports[0], "/small/cp", 11) == 413


def test_plain_http_on_ssl_listen(zelva, prefix):
    ports = zh.free_ports(3)
    zh.self_signed_cert(prefix)
    extra = f"""
    server {{
        listen 127.0.0.1:{ports[2]} ssl;
        server_name tls.test;
        ssl_certificate site.crt;
        ssl_certificate_key site.key;
    }}
"""
    check = zelva.test_config(conf(ports[:2], extra_servers=extra))
    assert check.returncode == 0, check.err
    zelva.start(None, ports=ports)
    resp = exchange(ports[2], b"GET /plain HTTP/1.1\r\nHost: tls.test\r\n\r\n")
    assert resp is not None and resp.status == 400
    wait_exact(prefix, "client sent plain HTTP request to HTTPS port"
               + ctx(server="tls.test", request="GET /plain HTTP/1.1", host="tls.test",
                     action=HDR))
