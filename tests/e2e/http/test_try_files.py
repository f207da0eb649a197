"""try_files and mirror end to end. try_files: an existing file served
unchanged, a directory test that rewrites the URI, the fallback URI with
the request's arguments or its own, "=code", a named location, an alias
location where names are tested under the alias and the URI keeps the
location's prefix, a server-level list that locations do not inherit, and
the configuration errors. mirror: background copies with the method,
arguments and body, several mirrors in order, a failing mirror that leaves
the response alone, `mirror_request_body off`, and "off" in a location
turning inherited mirrors off.

The URI a request ends with is read from an access log of "$uri".
"""

import pytest

import zelva_harness as zh

FILES = {
    "html/tf/file.txt": "tf file\n",
    "html/tf/sub/index.html": "sub index\n",
    "html/nf/x.txt": "nf x\n",
    "html/aliased/a.txt": "aliased a\n",
    "html/aliased/d/index.html": "aliased d\n",
    "html/m/a.txt": "mirrored a\n",
    "html/mfail/a.txt": "mfail a\n",
    "html/inside/here.txt": "inside here\n",
}


HTTP = r"""
log_format u "$uri|$args";
log_format m "$request_method $uri $args [$request_body]";
"""


def server_conf(prefix):
    return f"""
access_log logs/uri.log u;

location /tf/ {{ try_files $uri $uri/ /fallback; }}
location = /fallback {{ return 200 "fallback $uri $args\\n"; }}
location /nf/ {{ try_files $uri =404; }}
location /nf403/ {{ try_files /nothing =403; }}
location /named/ {{ try_files $uri @back; }}
location @back {{ return 200 "named $uri $args\\n"; }}
location /q/ {{ try_files $uri /fallback?from=q&v=$arg_v; }}
location /al/ {{ alias {prefix.path("html/aliased")}/; try_files $uri $uri/ =404; }}
location /lit/ {{ try_files /tf/file.txt /fallback; }}

location /m/ {{ mirror /mt; mirror /mt2; }}
location /mfail/ {{ mirror /nowhere/at/all; mirror /mt; }}
location /mnb/ {{ mirror /mt; mirror_request_body off; }}
location = /mt {{ internal; log_subrequest on; access_log logs/mirror.log m; return 204; }}
location = /mt2 {{ internal; log_subrequest on; access_log logs/mirror2.log m; return 204; }}
location /nowhere/ {{ internal; log_subrequest on; access_log logs/mirror.log m; }}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("tryfiles") / "prefix")
    for name, text in FILES.items():
        prefix.write(name, text)
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, http=HTTP, server=server_conf(prefix)), ports=port)
    yield z, port
    z.cleanup()


def uri_log(prefix):
    p = prefix.path("logs/uri.log")
    return p.read_text().splitlines() if p.exists() else []


def last_uri(z, count_before):
    zh.wait_until(lambda: len(uri_log(z.prefix)) > count_before, what="an access log line")
    return uri_log(z.prefix)[-1]


def get(srv, path, **kw):
    z, port = srv
    before = len(uri_log(z.prefix))
    r = zh.http_request(port, "GET", path, **kw)
    return r, last_uri(z, before)


def test_existing_file_served_unchanged(srv):
    r, uri = get(srv, "/tf/file.txt?a=1")
    assert (r.status, r.text) == (200, "tf file\n")
    assert uri == "/tf/file.txt|a=1"


def test_directory_test_rewrites_without_slash(srv):
    r, uri = get(srv, "/tf/sub")
    # The URI became the directory's name; the static handler redirects.
    assert r.status == 301
    assert r.header("Location").endswith("/tf/sub/")
    assert uri == "/tf/sub|-"


def test_directory_with_slash_goes_to_index(srv):
    r, _ = get(srv, "/tf/sub/")
    assert (r.status, r.text) == (200, "sub index\n")


def test_fallback_keeps_request_arguments(srv):
    r, _ = get(srv, "/tf/missing?a=1&b=2")
    assert (r.status, r.text) == (200, "fallback /fallback a=1&b=2\n")


def test_fallback_with_own_arguments(srv):
    r, _ = get(srv, "/q/missing?v=7&w=8")
    assert (r.status, r.text) == (200, "fallback /fallback from=q&v=7\n")


@pytest.mark.parametrize("path, status, body", [
    ("/nf/missing", 404, None),
    ("/nf/x.txt", 200, "nf x\n"),
    ("/nf403/x", 403, None),
])
def test_status_code(srv, path, status, body):
    r, _ = get(srv, path)
    assert r.status == status
    if body is not None:
        assert r.text == body


def test_named_location(srv):
    r, _ = get(srv, "/named/missing?k=v")
    assert (r.status, r.text) == (200, "named /named/missing k=v\n")


def test_literal_name(srv):
    r, uri = get(srv, "/lit/whatever")
    assert (r.status, r.text) == (200, "tf file\n")
    assert uri == "/tf/file.txt|-"


@pytest.mark.parametrize("path, status, body, logged", [
    ("/al/a.txt", 200, "aliased a\n", "/al/a.txt|-"),
    ("/al/missing", 404, None, "/al/missing|-"),
    ("/al/d/", 200, "aliased d\n", "/al/d/index.html|-"),
])
def test_alias(srv, path, status, body, logged):
    r, uri = get(srv, path)
    assert r.status == status
    if body is not None:
        assert r.text == body
    assert uri == logged


def test_server_level_not_inherited(zelva, prefix, port):
    prefix.write("html/inside/here.txt", "inside here\n")
    prefix.write("html/top.txt", "top\n")
    zelva.start(zh.http_conf(port, server="""
try_files /nothing =403;
location /inside/ { }
"""), ports=port)
    assert zh.http_request(port, "GET", "/inside/here.txt").text == "inside here\n"
    assert zh.http_request(port, "GET", "/inside/missing").status == 404
    # Without a location the server level's own list applies.
    assert zh.http_request(port, "GET", "/top.txt").status == 403


@pytest.mark.parametrize("server, message", [
    ("location /a { try_files $uri =abc; }", 'invalid code "abc"'),
    ("location /a { try_files $uri =1000; }", 'invalid code "1000"'),
    ("location /a { try_files $uri =; }", 'invalid code ""'),
    ("location /a { try_files $uri =404; try_files $uri =403; }", "is duplicate"),
    ("location /a { try_files $uri; }", 'invalid number of arguments in "try_files"'),
    ("location /a { mirror /x; mirror off; }", "is duplicate"),
    ("location /a { mirror off; mirror /x; }", "is duplicate"),
    ("location /a { mirror off; mirror off; }", "is duplicate"),
])
def test_config_errors(zelva, port, server, message):
    res = zelva.test_config(zh.http_conf(port, server=server))
    assert res.returncode != 0
    assert message in res.err


# --- mirror ---

def log_lines(prefix, name):
    p = prefix.path("logs/" + name)
    return p.read_text().splitlines() if p.exists() else []


def wait_lines(prefix, name, n):
    zh.wait_until(lambda: len(log_lines(prefix, name)) >= n, what=f"{n} lines in {name}")
    return log_lines(prefix, name)


def test_mirror_get_with_arguments(srv):
    z, port = srv
    before = len(log_lines(z.prefix, "mirror.log"))
    before2 = len(log_lines(z.prefix, "mirror2.log"))
    r = zh.http_request(port, "GET", "/m/a.txt?x=1")
    assert (r.status, r.text) == (200, "mirrored a\n")
    assert wait_lines(z.prefix, "mirror.log", before + 1)[before] == "GET /mt x=1 [-]"
    assert wait_lines(z.prefix, "mirror2.log", before2 + 1)[before2] == "GET /mt2 x=1 [-]"


def test_mirror_post_body_read_once(srv):
    z, port = srv
    before = len(log_lines(z.prefix, "mirror.log"))
    with zh.HttpConnection(port) as c:
        r = c.request("POST", "/m/a.txt?p=2", body=b"hello body")
        # The connection stays in step: the body was consumed exactly once.
        again = c.request("GET", "/m/a.txt")
    assert r.status == 405
    assert (again.status, again.text) == (200, "mirrored a\n")
    lines = wait_lines(z.prefix, "mirror.log", before + 2)
    assert "POST /mt p=2 [hello body]" in lines[before:]


def test_mirror_post_body_arriving_later(srv):
    z, port = srv
    before = len(log_lines(z.prefix, "mirror.log"))
    with zh.HttpConnection(port) as c:
        c.send(b"POST /m/a.txt?late=1 HTTP/1.1\r\nHost: localhost\r\n"
               b"Content-Length: 10\r\n\r\n")
        # The body comes in a later read: it is read from events.
        c.wait_read()
        c.send(b"later body")
        r = c.read_response()
        again = c.request("GET", "/m/a.txt")
    assert r.status == 405
    assert (again.status, again.text) == (200, "mirrored a\n")
    lines = wait_lines(z.prefix, "mirror.log", before + 2)
    assert "POST /mt late=1 [later body]" in lines[before:]


def test_failing_mirror_leaves_response(srv):
    z, port = srv
    before = len(log_lines(z.prefix, "mirror.log"))
    r = zh.http_request(port, "GET", "/mfail/a.txt")
    assert (r.status, r.text) == (200, "mfail a\n")
    lines = wait_lines(z.prefix, "mirror.log", before + 2)
    # The first mirror found nothing; the second still ran.
    assert sorted(lines[before:]) == ["GET /mt - [-]", "GET /nowhere/at/all - [-]"]


def test_mirror_without_body(srv):
    z, port = srv
    before = len(log_lines(z.prefix, "mirror.log"))
    r = zh.http_request(port, "GET", "/mnb/x?y=3")
    assert r.status == 404
    assert wait_lines(z.prefix, "mirror.log", before + 1)[before] == "GET /mt y=3 [-]"


def test_mirror_off_in_location(zelva, prefix, port):
    prefix.write("html/on/a.txt", "on\n")
    prefix.write("html/moff/a.txt", "off\n")
    zelva.start(zh.http_conf(port, http='log_format m "$uri $args";', server="""
mirror /mt;
location /on/ { }
location /moff/ { mirror off; }
location = /mt { internal; log_subrequest on; access_log logs/mirror.log m; return 204; }
"""), ports=port)
    assert zh.http_request(port, "GET", "/moff/a.txt?n=1").text == "off\n"
    assert zh.http_request(port, "GET", "/on/a.txt?n=2").text == "on\n"
    lines = wait_lines(prefix, "mirror.log", 1)
    # The "off" request came first and left no line.
    assert lines[0] == "/mt n=2"
    with zh.HttpConnection(port) as c:
        assert c.request("GET", "/on/a.txt?n=3").text == "on\n"
    assert wait_lines(prefix, "mirror.log", 2)[1] == "/mt n=3"
