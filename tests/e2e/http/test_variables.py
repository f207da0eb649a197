"""The core HTTP variables end to end: what a real request makes of the
request headers and their prefixes, cookies and arguments, the request
line and URI, addresses and ports, paths, counters, times and the request
identifier.

A value is made visible without any content module: every location of the
server answers a missing file with an error page that redirects to an
absolute URL, and the URL is a value with variables, evaluated per request.
The Location header then carries "name=value" fields separated by "|",
one per variable, which the tests take apart. A variable that is not found
reads as empty there (absence itself is covered by the unit tests).

One server instance (single process) serves the tests of this module;
every test uses connections of its own.
"""

import os
import re
import socket

import pytest

import zelva_harness as zh


def page(*names):
    fields = "|".join(f"{n}=${{{n}}}" for n in names)
    return f'error_page 404 "http://example.com/?{fields}";'


LOCATIONS = {
    "/h/": ("http_host", "http_user_agent", "http_referer", "http_via", "http_x_forwarded_for",
            "http_cookie", "cookie_b", "cookie_none", "http_x_custom_header", "content_type",
            "content_length"),
    "/r/": ("uri", "document_uri", "args", "query_string", "is_args", "arg_a", "arg_B",
            "arg_", "request_uri", "request", "request_method", "server_protocol", "host",
            "server_name", "scheme", "https", "status"),
    "/c/": ("remote_addr", "remote_port", "server_addr", "server_port", "connection",
            "connection_requests", "pipe", "request_completion", "limit_rate"),
    "/p/": ("document_root", "realpath_root", "request_filename", "zelva_version", "hostname",
            "pid"),
    "/t/": ("msec", "time_iso8601", "time_local", "request_time", "connection_time",
            "request_id", "request_id"),
    "/u/": ("remote_user",),
    "/vr/": ("document_root", "realpath_root", "request_filename"),
}

# Directives a location has besides its error page.
EXTRA = {
    "/vr/": "root html/$arg_d;",
}


def server_text():
    lines = ["server_name main.test alias.test;"]
    for loc, names in LOCATIONS.items():
        lines.append(f"location {loc} {{ {EXTRA.get(loc, '')} {page(*names)} }}")
    return "\n".join(lines)


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("variables") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    # http_conf gives the server "server_name localhost" first; ours are
    # added after it.
    z.start(zh.http_conf(port, server=server_text(), master=False), ports=port)
    yield z, port, prefix
    z.cleanup()


def fields(resp):
    """The name=value fields of a response's Location, in order."""
    assert resp.status == 302, resp
    location = resp.header("Location")
    assert location.startswith("http://example.com/?"), location
    out = []
    for item in location[len("http://example.com/?"):].split("|"):
        name, _, value = item.partition("=")
        out.append((name, value))
    return out


def values(resp):
    return dict(fields(resp))


def get(port, path, headers=(), host="localhost"):
    return values(zh.http_request(port, "GET", path, list(headers), host=host))


def test_request_headers_and_their_chains(srv):
    _, port, _ = srv
    v = get(port, "/h/missing", [
        ("User-Agent", "probe/1.0"),
        ("X-Forwarded-For", "192.0.2.1"),
        ("X-Forwarded-For", "192.0.2.2"),
        ("Cookie", "a=1"),
        ("Cookie", "b=2; c=3"),
        ("x-CUSTOM-header", "first"),
        ("X-Custom-Header", "second"),
        ("Content-Type", "text/plain"),
    ])
    assert v == {
        "http_host": "localhost",
        "http_user_agent": "probe/1.0",
        "http_referer": "",
        "http_via": "",
        "http_x_forwarded_for": "192.0.2.1, 192.0.2.2",
        "http_cookie": "a=1; b=2; c=3",
        "cookie_b": "2",
        "cookie_none": "",
        "http_x_custom_header": "first, second",
        "content_type": "text/plain",
        "content_length": "",
    }


def test_content_length_of_a_request_with_a_body(srv):
    _, port, _ = srv
    resp = zh.http_request(port, "POST", "/h/missing", body=b"0123456789")
    assert values(resp)["content_length"] == "10"


def test_request_line_and_uri(srv):
    _, port, _ = srv
    v = get(port, "/r/a%41/../missing?a=1&b=2&a=3", host="Alias.Test")
    assert v == {
        "uri": "/r/missing",
        "document_uri": "/r/missing",
        "args": "a=1&b=2&a=3",
        "query_string": "a=1&b=2&a=3",
        "is_args": "?",
        "arg_a": "1",
        "arg_B": "2",
        "arg_": "",
        "request_uri": "/r/a%41/../missing?a=1&b=2&a=3",
        "request": "GET /r/a%41/../missing?a=1&b=2&a=3 HTTP/1.1",
        "request_method": "GET",
        "server_protocol": "HTTP/1.1",
        "host": "alias.test",
        "server_name": "localhost",
        "scheme": "http",
        "https": "",
        "status": "404",
    }


@pytest.mark.parametrize("target, args, is_args", [
    ("/r/missing", "", ""),
    ("/r/missing?", "", ""),
    ("/r/missing?x", "x", "?"),
])
def test_is_args_follows_args(srv, target, args, is_args):
    _, port, _ = srv
    v = get(port, target)
    assert (v["args"], v["is_args"]) == (args, is_args)


def test_host_falls_back_to_the_server_name(srv):
    _, port, _ = srv
    # HTTP/1.0 without a Host line.
    resp = zh.http_request(port, "GET", "/r/missing", version="HTTP/1.0", host=None)
    v = values(resp)
    assert (v["host"], v["server_protocol"]) == ("localhost", "HTTP/1.0")


def test_addresses_ports_and_counters_on_one_connection(srv):
    _, port, _ = srv
    with zh.HttpConnection(port) as c:
        first = values(c.request("GET", "/c/missing"))
        second = values(c.request("GET", "/c/missing"))
        local_port = c.sock.getsockname()[1]

    assert first["remote_addr"] == "127.0.0.1"
    assert first["remote_port"] == str(local_port)
    assert (first["server_addr"], first["server_port"]) == ("127.0.0.1", str(port))
    assert re.fullmatch(r"[0-9]+", first["connection"])
    assert second["connection"] == first["connection"]
    assert (first["connection_requests"], second["connection_requests"]) == ("1", "2")
    assert (first["pipe"], second["pipe"]) == (".", ".")
    assert first["request_completion"] == ""
    assert first["limit_rate"] == "0"


def test_pipelined_request_is_marked(srv):
    _, port, _ = srv
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("GET", "/c/missing") + zh.build_request("GET", "/c/missing"))
        first = values(c.read_response())
        second = values(c.read_response())
    assert (first["pipe"], second["pipe"]) == (".", "p")
    assert (first["connection"] == second["connection"])


def test_paths_and_process(srv):
    z, port, prefix = srv
    v = get(port, "/p/dir/missing.txt")
    root = str(prefix.path("html"))
    assert v["document_root"] == root
    assert v["realpath_root"] == root
    assert v["request_filename"] == root + "/p/dir/missing.txt"
    assert v["zelva_version"] == zh.VERSION_NUMBER
    assert v["hostname"] == socket.gethostname().lower() or v["hostname"] == socket.gethostname()
    assert int(v["pid"]) == prefix.pid()


def test_paths_of_a_root_with_variables(srv):
    _, port, prefix = srv
    v = get(port, "/vr/missing?d=sub")
    root = str(prefix.path("html")) + "/sub"
    assert v == {"document_root": root, "realpath_root": root,
                 "request_filename": root + "/vr/missing"}


def test_times_and_request_id(srv):
    _, port, _ = srv
    resp = zh.http_request(port, "GET", "/t/missing")
    f = fields(resp)
    v = dict(f)
    for name in ("msec", "request_time", "connection_time"):
        assert re.fullmatch(r"[0-9]+\.[0-9]{3}", v[name]), (name, v[name])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", v["time_iso8601"])
    assert re.fullmatch(r"\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}", v["time_local"])

    # One identifier per request, the same wherever the request uses it.
    ids = [value for name, value in f if name == "request_id"]
    assert len(ids) == 2 and ids[0] == ids[1]
    assert re.fullmatch(r"[0-9a-f]{32}", ids[0])

    other = values(zh.http_request(port, "GET", "/t/missing"))
    assert other["request_id"] != ids[0]


@pytest.mark.parametrize("authorization, user", [
    ("Basic dXNlcjpwYXNz", "user"),      # user:pass
    ("Basic bm9jb2xvbg==", ""),          # no colon
    ("Bearer dXNlcjpwYXNz", ""),
    (None, ""),
])
def test_remote_user(srv, authorization, user):
    _, port, _ = srv
    headers = [("Authorization", authorization)] if authorization else []
    assert get(port, "/u/missing", headers)["remote_user"] == user


def test_named_capture_cannot_take_over_a_built_in(zelva, prefix, port):
    r = zelva.test_config(zh.http_conf(port, server="location ~ ^/(?<uri>.*)$ { }"))
    assert r.returncode != 0
    assert 'the duplicate "uri" variable' in r.err, r


def test_capture_may_set_args(zelva, port):
    # A settable built-in accepts a named capture, which then sets it.
    server = ('location ~ ^/cap/(?<args>.*)$ { '
              + page("args", "arg_q") + ' }')
    zelva.start(zh.http_conf(port, server=server, master=False), ports=port)
    v = get(port, "/cap/q=7?ignored=1")
    assert v == {"args": "q=7", "arg_q": "7"}


# --- the settable variables, through `set` and `return` ---

SETTABLE = r"""
location = /rate { set $limit_rate 2k; return 200 "[$limit_rate]"; }
location = /badrate { set $limit_rate 1k; set $limit_rate fast; return 200 "[$limit_rate]"; }
location = /args { set $args "x=9&y=8"; return 200 "[$args|$arg_x|$is_args|$query_string]"; }
location = /status { return 200 "[$status]"; }
location = /body { return 200 "[$request_body]"; }
"""


@pytest.fixture
def settable(zelva, port):
    zelva.start(zh.http_conf(port, server=SETTABLE, master=False), ports=port)
    return port


@pytest.mark.parametrize("path, body", [
    ("/rate", "[2048]"),
    ("/args?old=1", "[x=9&y=8|9|?|x=9&y=8]"),
    # `return` has set the response status when its text is evaluated.
    ("/status", "[200]"),
    # Nobody read the body: not found, empty in the text.
    ("/body", "[]"),
])
def test_settable_and_late_variables(settable, path, body):
    resp = zh.http_request(settable, "GET", path)
    assert (resp.status, resp.body.decode()) == (200, body)


def test_invalid_limit_rate_keeps_the_previous_one(settable, prefix):
    resp = zh.http_request(settable, "GET", "/badrate")
    assert (resp.status, resp.body.decode()) == (200, "[1024]")
    zh.wait_until(lambda: 'invalid $limit_rate "fast"' in prefix.error_log(),
                  what="the invalid $limit_rate line")
