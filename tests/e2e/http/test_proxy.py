"""The reverse proxy end to end: zelva between real clients and back ends.

Back ends are the tests' own small servers (proxy_backends.py: a request
echo, bodies by length, by chunks and until close, a close before the end,
resets, 1xx answers, a 101 switch) and python3's http.server from Debian.

What is shown:
* the request line and headers that arrive upstream for proxy_pass with and
  without a URI part and with variables, the default header set and
  proxy_set_header, HTTP/1.1 towards the back end;
* a value with a line break from a decoded variable is refused (400), never
  sent as two header lines;
* request bodies (Content-Length and chunked, buffered and streamed) and
  responses (by length, chunked, until close; buffered, unbuffered, through
  small buffers and a temporary file) arrive byte for byte;
* a back end that closes early or inside a chunk: 502 logged as
  "upstream prematurely closed connection", the client's connection closed
  without a terminating chunk;
* weighted round robin, max_fails/fail_timeout, backup servers, next
  upstream on errors and statuses with the $upstream_* variables of every
  attempt in one access-log line; an application's 500 does not disable a
  server;
* X-Accel-Redirect, proxy_intercept_errors, hidden and passed headers,
  proxy_redirect and cookie rewriting, an upgraded connection, interim 1xx
  answers, timeouts, a client that goes away.

Every test waits on states (responses, log lines, recorded requests) and
not on time; sanitizer reports of the server fail the test through the
fixture.
"""

import hashlib
import json
import os
import socket
import subprocess
import sys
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
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def access_lines(prefix, name="logs/up.log"):
    path = prefix.path(name)
    if not path.exists():
        return []
    return [l for l in path.read_text().replace("\r\n", "\n").split("\n") if l]


UPLOG = ("log_format up '$request_uri|$status|$upstream_addr|$upstream_status|"
         "$upstream_connect_time|$upstream_header_time|$upstream_response_time|"
         "$upstream_bytes_received|$upstream_response_length';\n"
         "access_log logs/up.log up;\n")


METHODS = ["select", "poll", "iocp"]


def start(zelva, port, server, http="", method=None):
    events = f"use {method};" if method else ""
    zelva.start(zh.http_conf(port, server=server, http=UPLOG + http, events=events, error_log_level=os.environ.get("PXLOG", "info")), ports=port)


def log_line_for(prefix, uri):
    return wait_for(lambda: next((l for l in access_lines(prefix) if l.startswith(uri + "|")),
                                 None), what=f"access log line of {uri}")


def echo(resp):
    assert resp.status == 200, resp.raw[:300]
    return json.loads(resp.body)


# ---------------------------------------------------------------------------
# What arrives upstream


def test_request_line_and_default_headers(zelva, prefix, port, backends):
    b = backends.start(pb.echo_handler)
    start(zelva, port, f"""
        location / {{ proxy_pass http://127.0.0.1:{b.port}; }}
        location /a/ {{ proxy_pass http://127.0.0.1:{b.port}/b/; }}
        location /v/ {{ proxy_pass http://127.0.0.1:{b.port}/w$uri?x=$arg_x; }}
        location /h/ {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_set_header Host example.test;
            proxy_set_header X-Real $remote_addr;
            proxy_set_header Accept-Encoding "";
            proxy_set_header X-Empty $arg_none;
        }}
        location /11/ {{
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """)

    # Without a URI part: the client's request-target byte for byte.
    doc = echo(zh.http_request(port, path="/x%41y/../z?q=1&r=%20",
                               headers=[("TE", "trailers"), ("Expect", "foo"),
                                        ("X-Client", "one"), ("Keep-Alive", "5"),
                                        ("Upgrade", "h2c")]))
    assert doc["target"] == "/x%41y/../z?q=1&r=%20"
    assert doc["version"] == "HTTP/1.0"
    names = [n for n, _ in doc["headers"]]
    assert names[:2] == ["Host", "Connection"]
    hdr = dict(doc["headers"])
    assert hdr["Host"] == f"127.0.0.1:{b.port}"
    assert hdr["Connection"] == "close"
    assert hdr["X-Client"] == "one"
    for hidden in ("TE", "Expect", "Keep-Alive", "Upgrade"):
        assert hidden not in hdr
    # The client's own Connection line is replaced, not repeated.
    assert names.count("Connection") == 1

    # With a URI part: the location's name is replaced by it.
    doc = echo(zh.http_request(port, path="/a/x?y=1"))
    assert doc["target"] == "/b/x?y=1"

    # With variables: the evaluated URI part alone.
    doc = echo(zh.http_request(port, path="/v/p?x=7"))
    assert doc["target"] == "/w/v/p?x=7"

    # Overrides, an empty value suppressing the client's line, a value that
    # evaluates to empty sending nothing.
    doc = echo(zh.http_request(port, path="/h/",
                               headers=[("Accept-Encoding", "gzip"), ("Host", "client")]))
    hdr = dict(doc["headers"])
    assert hdr["Host"] == "example.test"
    assert hdr["X-Real"] == "127.0.0.1"
    assert "Accept-Encoding" not in hdr
    assert "X-Empty" not in hdr
    assert [n for n, _ in doc["headers"]][:2] == ["Host", "X-Real"]

    doc = echo(zh.http_request(port, path="/11/"))
    assert doc["version"] == "HTTP/1.1"
    assert "Connection" not in dict(doc["headers"])


def test_header_value_with_line_break_is_refused(zelva, prefix, port, backends):
    b = backends.start(pb.echo_handler)
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_set_header X-Uri $uri;
        }}
        location /t/ {{ proxy_pass http://127.0.0.1:{b.port}/t$uri; }}
        location ~ ^/m/(.*)$ {{
            proxy_method $1;
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """)
    resp = zh.http_request(port, path="/a%0d%0aX-Injected:%20yes")
    assert resp.status == 400
    resp = zh.http_request(port, path="/t/a%0d%0aX-Injected:%20yes")
    assert resp.status == 400
    # A method from a decoded capture.
    resp = zh.http_request(port, path="/m/GET%20/x%20HTTP/1.0%0d%0aX:%20y")
    assert resp.status == 400
    assert echo(zh.http_request(port, path="/m/PUT"))["method"] == "PUT"
    # A plain one still goes through.
    assert echo(zh.http_request(port, path="/plain"))["target"] == "/plain"
    assert all("X-Injected" not in r.head.decode("latin-1") for r in b.requests)
    assert len(b.requests) == 2


def test_python_http_server_upstream(zelva, prefix, port):
    prefix.write("www/file.bin", os.urandom(300000))
    up = zh.free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(up), "--bind",
                             "127.0.0.1"], cwd=prefix.path("www"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        zh.wait_for_port(up)
        start(zelva, port, f"location / {{ proxy_pass http://127.0.0.1:{up}; }}")
        resp = zh.http_request(port, path="/file.bin")
        assert resp.status == 200
        assert resp.body == prefix.read("www/file.bin")
        assert resp.header("Server").startswith("palomeria")
        resp = zh.http_request(port, path="/missing")
        assert resp.status == 404
    finally:
        proc.terminate()
        proc.wait()


# ---------------------------------------------------------------------------
# Bodies

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("buffering", ["on", "off"])
def test_request_bodies_arrive_byte_exact(zelva, prefix, port, backends, buffering, method):
    b = backends.start(pb.echo_handler)
    start(zelva, port, f"""
        client_max_body_size 20m;
        location / {{
            proxy_request_buffering {buffering};
            proxy_http_version 1.1;
            proxy_pass http://127.0.0.1:{b.port};
        }}
        location /10/ {{
            proxy_request_buffering {buffering};
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """, method=method)
    body = os.urandom(3 * 1024 * 1024 + 17)

    doc = echo(zh.http_request(port, "POST", "/len", body=body))
    assert doc["body_len"] == len(body) and doc["body_sha256"] == pb.digest(body)
    assert not doc["chunked"]

    chunked = b"".join(b"%x\r\n" % len(body[i:i + 70000]) + body[i:i + 70000] + b"\r\n"
                       for i in range(0, len(body), 70000)) + b"0\r\n\r\n"
    resp = zh.http_request(port, "POST", "/chunked",
                           headers=[("Transfer-Encoding", "chunked")], body=chunked)
    doc = echo(resp)
    assert doc["body_len"] == len(body) and doc["body_sha256"] == pb.digest(body)
    # Streamed to an HTTP/1.1 upstream the body keeps chunked framing; read
    # whole first it goes with a length.
    assert doc["chunked"] == (buffering == "off")
    hdr = dict(doc["headers"])
    if buffering == "off":
        assert hdr["Transfer-Encoding"] == "chunked"
    else:
        assert hdr["Content-Length"] == str(len(body))

    # HTTP/1.0 upstream: a chunked client body is read whole and sent with
    # its length.
    resp = zh.http_request(port, "POST", "/10/",
                           headers=[("Transfer-Encoding", "chunked")], body=chunked)
    doc = echo(resp)
    assert doc["body_sha256"] == pb.digest(body) and not doc["chunked"]
    assert dict(doc["headers"])["Content-Length"] == str(len(body))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", ["length", "chunked", "close"])
@pytest.mark.parametrize("buffering", ["on", "off"])
def test_responses_relayed_byte_exact(zelva, prefix, port, backends, mode, buffering, method):
    body = os.urandom(4 * 1024 * 1024 + 3)
    b = backends.start(pb.body_handler(body, mode))
    start(zelva, port, f"""
        location / {{
            proxy_buffering {buffering};
            proxy_buffers 4 8k;
            proxy_buffer_size 8k;
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """, method=method)
    for version in ("HTTP/1.1", "HTTP/1.0"):
        resp = zh.http_request(port, path="/big", version=version)
        assert resp.status == 200
        assert len(resp.body) == len(body) and pb.digest(resp.body) == pb.digest(body)
        if version == "HTTP/1.0" or mode == "length":
            assert resp.header("Transfer-Encoding") is None
    line = log_line_for(prefix, "/big").split("|")
    assert line[1] == "200" and line[3] == "200"
    # The response length counts what came from the upstream, framing too.
    if mode != "chunked":
        assert int(line[8]) == len(body)
    else:
        assert int(line[8]) > len(body)


def test_response_spills_to_a_temporary_file(zelva, prefix, port, backends):
    body = os.urandom(24 * 1024 * 1024)
    b = backends.start(pb.body_handler(body))
    start(zelva, port, f"""
        location / {{
            proxy_buffers 3 4k;
            proxy_buffer_size 4k;
            proxy_pass http://127.0.0.1:{b.port};
        }}
        location /nofile/ {{
            proxy_buffers 3 4k;
            proxy_buffer_size 4k;
            proxy_max_temp_file_size 0;
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """)
    for n, path in enumerate(("/spill", "/nofile/x")):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(zh.build_request(path=path, headers=[("Connection", "close")]))
        if n == 0:
            # The client reads nothing until the back end has sent all: the
            # response went to the file.
            wait_for(lambda: b.closed_connections >= 1, timeout=60, what="back end done")
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        s.close()
        resp, _ = zh.parse_response(bytes(data), closed=True)
        assert pb.digest(resp.body) == pb.digest(body)
    log = prefix.error_log()
    assert log.count("an upstream response is buffered to a temporary file") == 1


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("buffering", ["on", "off"])
@pytest.mark.parametrize("mode", ["length", "chunked"])
def test_premature_close_is_an_error(zelva, prefix, port, backends, buffering, mode, method):
    def handler(req, sock, backend):
        if mode == "length":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000)
        else:
            sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"1000\r\n" + b"y" * 4096 + b"\r\n2000\r\n" + b"z" * 100)
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_buffering {buffering};
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """, method=method)
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request(path="/early"))
        data = c.read_all()
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    # Never complete-looking: no terminating chunk, not the whole length.
    assert not rest.endswith(b"0\r\n\r\n")
    if b"Content-Length" in head:
        assert len(rest) < 100000
    wait_for(lambda: "upstream prematurely closed connection" in prefix.error_log(),
             what="the premature-close line")
    line = log_line_for(prefix, "/early").split("|")
    assert line[1] in ("200", "502")


# ---------------------------------------------------------------------------
# Balancing and the next upstream


def test_weighted_round_robin(zelva, prefix, port, backends):
    a = backends.start(pb.echo_handler)
    b = backends.start(pb.echo_handler)
    c = backends.start(pb.echo_handler)
    start(zelva, port, "location / { proxy_pass http://pool; }", http=f"""
        upstream pool {{
            server 127.0.0.1:{a.port} weight=5;
            server 127.0.0.1:{b.port};
            server 127.0.0.1:{c.port};
        }}
    """)
    order = [echo(zh.http_request(port, path=f"/{i}"))["port"] for i in range(14)]
    names = {a.port: "a", b.port: "b", c.port: "c"}
    assert "".join(names[p] for p in order) == "aabacaa" * 2


def test_failed_server_is_skipped_then_probed(zelva, prefix, port, backends):
    good = backends.start(pb.echo_handler)
    dead = pb.refused_port()
    start(zelva, port, "location / { proxy_pass http://pool; }", http=f"""
        upstream pool {{
            server 127.0.0.1:{dead} max_fails=1 fail_timeout=30s;
            server 127.0.0.1:{good.port};
        }}
    """)
    for i in range(6):
        assert echo(zh.http_request(port, path=f"/r{i}"))["port"] == good.port
    first = log_line_for(prefix, "/r0").split("|")
    assert first[2] == f"127.0.0.1:{dead}, 127.0.0.1:{good.port}"
    assert first[3] == "502, 200"
    # The refused attempt has no header time.
    assert first[5].startswith("-, ")
    for i in range(1, 6):
        assert log_line_for(prefix, f"/r{i}").split("|")[2] == f"127.0.0.1:{good.port}"
    log = prefix.error_log()
    assert "(10061: Connection refused) while connecting to upstream" in log
    assert "upstream server temporarily disabled" in log
    assert f'upstream: "http://127.0.0.1:{dead}/r0"' in log


def test_backup_and_no_live_upstreams(zelva, prefix, port, backends):
    backup = backends.start(pb.echo_handler)
    d1, d2 = pb.refused_port(), pb.refused_port()
    start(zelva, port, """
        location / { proxy_pass http://pool; }
        location /none/ { proxy_pass http://nolive; }
    """, http=f"""
        upstream pool {{
            server 127.0.0.1:{d1};
            server 127.0.0.1:{backup.port} backup;
        }}
        upstream nolive {{
            server 127.0.0.1:{d1} max_fails=1 fail_timeout=60s;
            server 127.0.0.1:{d2} max_fails=1 fail_timeout=60s;
        }}
    """)
    assert echo(zh.http_request(port, path="/b"))["port"] == backup.port
    # Both failed: 502; then nothing is usable: "no live upstreams".
    assert zh.http_request(port, path="/none/1").status == 502
    resp = zh.http_request(port, path="/none/2")
    assert resp.status == 502
    assert b"502 Bad Gateway" in resp.body
    wait_for(lambda: "no live upstreams" in prefix.error_log(), what="no live upstreams")
    assert log_line_for(prefix, "/none/2").split("|")[2] == "nolive"


def test_next_upstream_on_status_and_timeout(zelva, prefix, port, backends):
    def answer(status):
        return pb.body_handler(b"from %d" % status, status=status)

    bad = backends.start(answer(502))
    fine = backends.start(answer(200))

    def hang(req, sock, backend):
        backend.release.wait(20)
        return False

    slow = backends.start(hang)
    start(zelva, port, """
        location / {
            proxy_next_upstream error timeout http_502;
            proxy_pass http://pool;
        }
        location /t/ {
            proxy_read_timeout 300ms;
            proxy_pass http://slow;
        }
    """, http=f"""
        upstream pool {{
            server 127.0.0.1:{bad.port};
            server 127.0.0.1:{fine.port};
        }}
        upstream slow {{ server 127.0.0.1:{slow.port}; }}
    """)
    resp = zh.http_request(port, path="/s")
    assert resp.status == 200 and resp.body == b"from 200"
    line = log_line_for(prefix, "/s").split("|")
    assert line[2] == f"127.0.0.1:{bad.port}, 127.0.0.1:{fine.port}"
    assert line[3] == "502, 200"

    resp = zh.http_request(port, path="/t/x")
    assert resp.status == 504
    assert b"504 Gateway Timeout" in resp.body
    assert "upstream timed out" in prefix.error_log()
    assert log_line_for(prefix, "/t/x").split("|")[3] == "504"


def test_application_error_does_not_disable_a_server(zelva, prefix, port, backends):
    err = backends.start(pb.body_handler(b"oops", status=500))
    ok = backends.start(pb.body_handler(b"fine"))
    start(zelva, port, "location / { proxy_pass http://pool; }", http=f"""
        upstream pool {{
            server 127.0.0.1:{err.port} max_fails=1 fail_timeout=60s;
            server 127.0.0.1:{ok.port} max_fails=1 fail_timeout=60s;
        }}
    """)
    statuses = [zh.http_request(port, path=f"/{i}").status for i in range(6)]
    # 500 is not in proxy_next_upstream: passed on, and the server stays in.
    assert statuses == [500, 200] * 3
    assert "temporarily disabled" not in prefix.error_log()


def test_post_is_not_retried_unless_asked(zelva, prefix, port, backends):
    def reset(req, sock, backend):
        pb.reset_connection(sock)
        return False

    r1 = backends.start(reset)
    r2 = backends.start(pb.echo_handler)
    start(zelva, port, """
        location / { proxy_pass http://pool; }
        location /retry/ {
            proxy_next_upstream error timeout non_idempotent;
            proxy_pass http://pool;
        }
    """, http=f"""
        upstream pool {{
            server 127.0.0.1:{r1.port} max_fails=0;
            server 127.0.0.1:{r2.port} max_fails=0;
        }}
    """)
    assert zh.http_request(port, "POST", "/p", body=b"data").status == 502
    assert zh.http_request(port, "GET", "/g").status == 200   # second peer
    # Round robin starts at the resetting one again; now the POST is retried.
    resp = zh.http_request(port, "POST", "/retry/p", body=b"data")
    assert echo(resp)["body_len"] == 4


# ---------------------------------------------------------------------------
# Header handling


def test_x_accel_redirect(zelva, prefix, port, backends):
    prefix.write("html/inner/file.txt", "internal file\n")

    def handler(req, sock, backend):
        if req.target.startswith("/named"):
            target = "@named"
        else:
            target = "/inner/file.txt"
        pb.send_response(sock, 200, [("X-Accel-Redirect", target), ("Set-Cookie", "a=b"),
                                     ("Content-Type", "text/x-mine"), ("X-Other", "dropped"),
                                     ("Connection", "close")], b"ignored body")
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{ proxy_pass http://127.0.0.1:{b.port}; }}
        location /inner/ {{ internal; }}
        location @named {{ return 200 "named location\\n"; }}
    """)
    resp = zh.http_request(port, path="/file")
    assert resp.status == 200 and resp.body == b"internal file\n"
    assert resp.header("Set-Cookie") == "a=b"
    assert resp.header("X-Other") is None
    assert resp.header("X-Accel-Redirect") is None
    resp = zh.http_request(port, path="/named")
    assert resp.body == b"named location\n"
    assert resp.header("Set-Cookie") == "a=b"
    # An internal location is not reachable directly.
    assert zh.http_request(port, path="/inner/file.txt").status == 404


def test_intercept_errors_and_header_lists(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        status = int(req.target.split("/")[-1])
        pb.send_response(sock, status, [("X-Secret", "s"), ("X-Pad", "pad"),
                                        ("X-Kept", "k"), ("Server", "backend/1"),
                                        ("WWW-Authenticate", "Basic realm=x"),
                                        ("Connection", "close")],
                         b"upstream page %d" % status, reason="X")
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_intercept_errors on;
            error_page 404 401 /err.html;
            proxy_hide_header X-Secret;
            proxy_hide_header X-Secret;
            proxy_pass_header Server;
            proxy_pass http://127.0.0.1:{b.port};
        }}
        location = /err.html {{ return 200 "our error page\\n"; }}
    """)
    resp = zh.http_request(port, path="/x/404")
    assert resp.status == 404 and resp.body == b"our error page\n"
    resp = zh.http_request(port, path="/x/401")
    assert resp.body == b"our error page\n"
    assert resp.header("WWW-Authenticate") == "Basic realm=x"
    resp = zh.http_request(port, path="/x/500")
    assert resp.status == 500 and resp.body == b"upstream page 500"
    resp = zh.http_request(port, path="/x/200")
    assert resp.header("X-Secret") is None
    assert resp.header("X-Pad") is None
    assert resp.header("X-Kept") == "k"
    assert resp.header_all("Server") == ["backend/1"]


def test_proxy_redirect_and_cookies(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        base = f"http://127.0.0.1:{backend.port}"
        pb.send_response(sock, 302, [
            ("Location", base + "/app/next?a=1"),
            ("Refresh", "5; url=" + base + "/app/r"),
            ("Set-Cookie", "sid=1; Domain=.backend.test; Path=/app/x; Secure"),
            ("Set-Cookie", "other=2; SameSite=None"),
            ("Set-Cookie", "plainnovalue; Path=/app"),
            ("Set-Cookie", "keep=3;path=/zzz"),
            ("Connection", "close")], b"", reason="Found")
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location /front/ {{
            proxy_pass http://127.0.0.1:{b.port}/app/;
            proxy_cookie_domain .backend.test front.test;
            proxy_cookie_path /app/ /front/;
            proxy_cookie_flags ~^oth samesite=lax httponly;
            proxy_cookie_flags sid nosecure;
        }}
        location /re/ {{
            proxy_pass http://127.0.0.1:{b.port}/app/;
            proxy_redirect ~^http://[^/]+/app/(.*)$ /moved/$1;
        }}
        location /off/ {{
            proxy_pass http://127.0.0.1:{b.port}/app/;
            proxy_redirect off;
        }}
    """)
    resp = zh.http_request(port, path="/front/x")
    assert resp.status == 302
    assert resp.header("Location") == f"http://localhost:{port}/front/next?a=1"
    assert resp.header("Refresh") == "5; url=/front/r"
    cookies = resp.header_all("Set-Cookie")
    assert cookies[0] == "sid=1; Domain=.front.test; Path=/front/x"
    assert cookies[1] == "other=2; SameSite=Lax; HttpOnly"
    assert cookies[2] == "plainnovalue; Path=/app"
    assert cookies[3] == "keep=3;path=/zzz"

    resp = zh.http_request(port, path="/re/x")
    assert resp.header("Location") == f"http://localhost:{port}/moved/next?a=1"

    resp = zh.http_request(port, path="/off/x")
    assert resp.header("Location") == f"http://127.0.0.1:{b.port}/app/next?a=1"


def test_invalid_response_headers(zelva, prefix, port, backends):
    answers = {
        "/both": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        "/te": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "/junk": b"garbage\r\n\r\n",
        "/big": b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 10000 + b"\r\n\r\n",
    }

    def handler(req, sock, backend):
        sock.sendall(answers[req.target])
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{ proxy_buffer_size 4k; proxy_pass http://127.0.0.1:{b.port}; }}
    """)
    for path in answers:
        assert zh.http_request(port, path=path).status == 502, path
    log = prefix.error_log()
    assert "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time" in log
    assert "upstream sent unknown \"Transfer-Encoding\"" in log
    assert "upstream sent no valid HTTP/1.0 header" in log
    assert "upstream sent too big header" in log


# ---------------------------------------------------------------------------
# Interim answers, upgrades, clients that leave


def test_interim_answers_are_dropped(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody")
        return False

    b = backends.start(handler)
    start(zelva, port, f"location / {{ proxy_pass http://127.0.0.1:{b.port}; }}")
    resp = zh.http_request(port, path="/")
    assert resp.status == 200 and resp.body == b"body"
    assert resp.header("Link") is None


@pytest.mark.parametrize("method", METHODS)
def test_upgraded_connection_relays_both_ways(zelva, prefix, port, backends, method):
    def handler(req, sock, backend):
        if req.header("Upgrade") != "echo":
            pb.send_response(sock, 400, [("Connection", "close")], b"no upgrade")
            return False
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n"
                     b"Connection: upgrade\r\n\r\nhello from upstream\n")
        while True:
            data = sock.recv(65536)
            if not data or data == b"quit\n":
                return False
            sock.sendall(data.upper())

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection upgrade;
            proxy_pass http://127.0.0.1:{b.port};
        }}
        location /plain/ {{ proxy_pass http://127.0.0.1:{b.port}; }}
    """, method=method)
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request(path="/ws", headers=[("Upgrade", "echo"),
                                                     ("Connection", "upgrade")]) + b"early\n")
        while not (b"hello from upstream\n" in c.buf and b"EARLY\n" in c.buf):
            assert c._fill(), f"closed: {c.buf!r}"
        assert c.buf.startswith(b"HTTP/1.1 101 ")
        for i in range(20):
            c.buf = b""
            msg = os.urandom(3000).hex().encode() + b"\n"
            c.send(msg)
            while len(c.buf) < len(msg):
                assert c._fill(), "closed inside the echo"
            assert c.buf == msg.upper()
        c.buf = b""
        c.send(b"quit\n")
        rest = c.read_all()
        assert rest == b"", (len(rest), len(msg), rest[:20], msg[:20])
    # Without the Upgrade line sent upstream a 101 is not accepted.
    def bad(req, sock, backend):
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n")
        return False
    b2 = backends.start(bad)
    prefix.write_conf(zh.http_conf(port, server=f"location / {{ proxy_pass http://127.0.0.1:{b2.port}; }}",
                                   http=UPLOG, events=f"use {method};"))
    zelva.servers[-1].reload()
    wait_for(lambda: zh.http_request(port, path="/u", headers=[("Upgrade", "echo")]).status == 502,
             what="502 for an unexpected 101")
    assert "upstream sent unexpected status \"101 Switching Protocols\"" in prefix.error_log()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ignore", ["off", "on"])
def test_client_going_away_ends_the_upstream_request(zelva, prefix, port, backends, ignore,
                                                     method):
    sent = []

    def handler(req, sock, backend):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
        try:
            while not backend.release.is_set():
                sock.sendall(b"x" * 65536)
                sent.append(1)
                if len(sent) > 1600:
                    break
        except OSError:
            pass
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_ignore_client_abort {ignore};
            proxy_buffering off;
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """, method=method)
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request(path="/long"))
        wait_for(lambda: c._fill() and len(c.buf) > 200000, what="some body")
    # The back end's connection is closed by zelva once the client is gone.
    wait_for(lambda: b.closed_connections == 1, timeout=30, what="upstream closed")
    line = log_line_for(prefix, "/long").split("|")
    assert line[1] in ("200", "499")
    assert len(sent) < 1600


# ---------------------------------------------------------------------------
# Targets with variables, groups of attempts, a large response


def test_pass_with_variables(zelva, prefix, port, backends):
    b = backends.start(pb.echo_handler)
    start(zelva, port, f"""
        location /blk/ {{ proxy_pass http://$arg_u/x; }}
        location /lit/ {{ proxy_pass http://127.0.0.1:$arg_p; }}
        location /name/ {{ proxy_pass http://unknown.invalid$uri; }}
    """, http=f"upstream named {{ server 127.0.0.1:{b.port}; }}\n")
    # A variable naming a declared block uses it without resolving.
    doc = echo(zh.http_request(port, path="/blk/?u=named"))
    assert doc["target"] == "/x"
    # An address with a variable port; the client's target goes as it came.
    doc = echo(zh.http_request(port, path=f"/lit/a%20b?p={b.port}"))
    assert doc["target"] == f"/lit/a%20b?p={b.port}"
    assert dict(doc["headers"])["Host"] == f"127.0.0.1:{b.port}"
    # A host name with no resolver in the location.
    assert zh.http_request(port, path="/name/z").status == 502
    assert "no resolver defined to resolve unknown.invalid" in prefix.error_log()


def test_attempts_of_two_groups_in_one_log_line(zelva, prefix, port, backends):
    first = backends.start(pb.body_handler(b"missing", status=404))
    second = backends.start(pb.body_handler(b"from the second"))
    start(zelva, port, f"""
        location / {{
            proxy_intercept_errors on;
            error_page 404 = @second;
            proxy_pass http://127.0.0.1:{first.port};
        }}
        location @second {{ proxy_pass http://127.0.0.1:{second.port}; }}
    """)
    resp = zh.http_request(port, path="/g")
    assert resp.status == 200 and resp.body == b"from the second"
    line = log_line_for(prefix, "/g").split("|")
    assert line[2] == f"127.0.0.1:{first.port} : 127.0.0.1:{second.port}"
    assert line[3] == "404 : 200"


def test_hundred_megabytes_digest(zelva, prefix, port, backends):
    piece = os.urandom(1 << 20)
    count = 100

    def handler(req, sock, backend):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % (len(piece) * count))
        for _ in range(count):
            sock.sendall(piece)
        return False

    b = backends.start(handler)
    start(zelva, port, f"location / {{ proxy_pass http://127.0.0.1:{b.port}; }}")
    want = hashlib.sha256()
    for _ in range(count):
        want.update(piece)
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(zh.build_request(path="/hundred", headers=[("Connection", "close")]))
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(65536)
    head, _, first = head.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"Content-Length: 104857600" in head
    got = hashlib.sha256(first)
    n = len(first)
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got.update(chunk)
        n += len(chunk)
    s.close()
    assert n == len(piece) * count and got.hexdigest() == want.hexdigest()


def test_store_keeps_complete_responses(zelva, prefix, port, backends):
    body = os.urandom(300000)

    def handler(req, sock, backend):
        if req.target.endswith("/short"):
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + body)
            return False
        status = 404 if req.target.endswith("/missing") else 200
        pb.send_response(sock, status, [("Connection", "close"),
                                        ("Last-Modified", "Mon, 28 Sep 1970 06:00:00 GMT")], body)
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location /s/ {{
            root html;
            proxy_store on;
            proxy_store_access user:rw group:rw all:r;
            proxy_pass http://127.0.0.1:{b.port};
        }}
        location /named/ {{
            proxy_store $document_root/elsewhere$uri;
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """)
    for path in ("/s/a/b/file", "/s/missing", "/s/short", "/named/x"):
        # The short one is cut: read what comes until the close.
        zh.raw_exchange(port, zh.build_request(path=path, headers=[("Connection", "close")]))
        log_line_for(prefix, path)
    stored = prefix.path("html/s/a/b/file")
    assert stored.read_bytes() == body
    assert int(stored.stat().st_mtime) == 23349600
    assert prefix.path("html/elsewhere/named/x").read_bytes() == body
    # Not 200, or shorter than announced: nothing stored, nothing left over.
    assert not prefix.path("html/s/missing").exists()
    assert not prefix.path("html/s/short").exists()
    assert list(prefix.path("temp/proxy_temp").rglob("*")) == [] or \
        all(p.is_dir() for p in prefix.path("temp/proxy_temp").rglob("*"))


def test_upstream_header_and_cookie_variables(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        pb.send_response(sock, 200, [("X-Secret", "s3"), ("Set-Cookie", "a=1; Path=/"),
                                     ("Set-Cookie", "sid=abc; HttpOnly"), ("Age", "7"),
                                     ("Connection", "close")], b"ok")
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_hide_header X-Secret;
            add_header X-Got "$upstream_http_x_secret|$upstream_cookie_sid|$upstream_cookie_none|$upstream_cache_status";
            proxy_pass http://127.0.0.1:{b.port};
        }}
        location /head/ {{ proxy_pass http://127.0.0.1:{b.port}; }}
    """)
    resp = zh.http_request(port, path="/v")
    got = resp.header("X-Got").split("|")
    assert got == ["s3", "abc", "", ""]
    # Bytes received are counted as they come: header and body.
    line = log_line_for(prefix, "/v").split("|")
    assert int(line[7]) > len(b"ok")
    assert resp.header("X-Secret") is None
    # HEAD: the answer's header only, and the back end was asked with HEAD.
    resp = zh.http_request(port, "HEAD", "/head/x")
    assert resp.status == 200 and resp.body == b""
    assert b.requests[-1].method == "HEAD"


def test_next_upstream_tries_and_auto_redirect(zelva, prefix, port, backends):
    dead = [pb.refused_port() for _ in range(4)]
    ok = backends.start(pb.echo_handler)
    servers = "".join(f"server 127.0.0.1:{d} max_fails=0;\n" for d in dead)
    start(zelva, port, f"""
        location /t/ {{
            proxy_next_upstream_tries 2;
            proxy_pass http://pool;
        }}
        location /dir/ {{ proxy_pass http://127.0.0.1:{ok.port}/; }}
    """, http=f"upstream pool {{ {servers} server 127.0.0.1:{ok.port}; }}\n")
    assert zh.http_request(port, path="/t/a").status == 502
    assert log_line_for(prefix, "/t/a").split("|")[3] == "502, 502"
    # A location name ending in "/" answers its bare name with a redirect.
    resp = zh.http_request(port, path="/dir")
    assert resp.status == 301 and resp.header("Location").endswith("/dir/")


def test_idle_upgraded_connection_times_out(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n")
        backend.release.wait(20)
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_http_version 1.1;
            proxy_read_timeout 300ms;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection upgrade;
            proxy_pass http://127.0.0.1:{b.port};
        }}
    """)
    with zh.HttpConnection(port, timeout=20) as c:
        c.send(zh.build_request(path="/idle", headers=[("Upgrade", "x"), ("Connection", "upgrade")]))
        data = c.read_all()
    assert data.startswith(b"HTTP/1.1 101 ")
    wait_for(lambda: "upstream timed out" in prefix.error_log(), what="the time-out line")
    assert log_line_for(prefix, "/idle").split("|")[1] == "101"
