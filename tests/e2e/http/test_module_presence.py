"""Modules whose directives a configuration never writes stay out of the
request's way; one directive anywhere brings them in. Each module below is
configured only in one hard-to-see place (an included file, an `if`, a
`limit_except`, a nested location) and must act there, and a reload that
adds or drops a module's only directive changes the answers of the new
workers.
"""

import pytest

import zelva_harness as zh

SERVER = r"""
include extra.conf;

location /if/ {
    if ($arg_mark) {
        add_header X-Marked $arg_mark;
    }
}

location /le/ {
    limit_except GET {
        deny all;
    }
}

location /outer/ {
    location /outer/inner/ {
        sub_filter "old" "new";
    }
}
"""

EXTRA = r"""
location /inc/ {
    autoindex on;
}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("presence") / "prefix")
    prefix.write("conf/extra.conf", EXTRA)
    for path in ["/inc/listed.txt", "/if/x", "/le/x", "/outer/x.html"]:
        prefix.write("html" + path, "old text\n")
    prefix.write("html/outer/inner/x.html", "old text\n")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER), ports=port)
    yield z, port
    z.cleanup()


@pytest.mark.parametrize("method,path,status,header,body", [
    # autoindex only in an included file
    ("GET", "/inc/", 200, None, "listed.txt"),
    # add_header only inside an if
    ("GET", "/if/x?mark=7", 200, ("X-Marked", "7"), "old text\n"),
    ("GET", "/if/x", 200, ("X-Marked", None), "old text\n"),
    # deny only inside limit_except
    ("POST", "/le/x", 403, None, None),
    ("GET", "/le/x", 200, None, "old text\n"),
    # sub_filter only in a nested location
    ("GET", "/outer/inner/x.html", 200, None, "new text\n"),
    ("GET", "/outer/x.html", 200, None, "old text\n"),
])
def test_one_directive_anywhere_brings_the_module_in(srv, method, path, status, header, body):
    _, port = srv
    r = zh.http_request(port, method, path)
    assert r.status == status
    if header:
        assert r.header(header[0]) == header[1]
    if body is not None:
        assert body in r.text


# The rewrite module's only directive in one hard-to-see place per server;
# requests elsewhere are served as if the module were absent.
REWRITE_PLACES = {
    "include": ("include rw.conf;",
                'location /rw/ {\n    return 200 "from include";\n}\n'),
    "server if": ('if ($arg_srv) {\n    return 204;\n}', None),
    "location if": ('location /rw/ {\n    if ($arg_go) {\n        return 403;\n    }\n}', None),
    "nested location": ('location /outer/ {\n    location /outer/rw/ {\n'
                        '        rewrite ^/outer/rw/(.*)$ /target/$1 last;\n    }\n}', None),
}


@pytest.mark.parametrize("place,path,status,body", [
    ("include", "/rw/x", 200, "from include"),
    ("include", "/target/x", 200, "target\n"),
    ("server if", "/target/x?srv=1", 204, None),
    ("server if", "/target/x", 200, "target\n"),
    ("location if", "/rw/x?go=1", 403, None),
    ("location if", "/rw/x", 200, "rw\n"),
    ("nested location", "/outer/rw/x", 200, "target\n"),
    ("nested location", "/outer/x", 200, "outer\n"),
])
def test_one_rewrite_directive_anywhere_brings_it_in(zelva_bin, tmp_path, place, path, status, body):
    server, included = REWRITE_PLACES[place]
    prefix = zh.Prefix(tmp_path / "prefix")
    if included:
        prefix.write("conf/rw.conf", included)
    for name, text in [("target/x", "target\n"), ("rw/x", "rw\n"), ("outer/x", "outer\n")]:
        prefix.write("html/" + name, text)
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    try:
        z.start(zh.http_conf(port, server=server), ports=port)
        r = zh.http_request(port, "GET", path)
        assert r.status == status
        if body is not None:
            assert r.text == body
    finally:
        z.cleanup()


def reload_and_settle(server):
    """Reloads and waits until the workers of the old configuration have
    exited: until then one of them may still accept a new connection."""
    old = set(server.workers())
    assert server.reload().returncode == 0
    zh.wait_until(lambda: not old & set(server.workers()), what="old workers gone")


def test_reload_adds_and_drops_a_module(zelva_bin, tmp_path):
    prefix = zh.Prefix(tmp_path / "prefix")
    prefix.write("html/x", "x\n")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    plain = zh.http_conf(port)
    headed = zh.http_conf(port, server="add_header X-Added on;\nexpires 1h;\n"
                                       'location = /r {\n    return 200 "rewritten";\n}')
    try:
        server = z.start(plain, ports=port)
        assert zh.http_request(port, "GET", "/x").header("X-Added") is None
        assert zh.http_request(port, "GET", "/r").status == 404

        prefix.write_conf(headed)
        reload_and_settle(server)
        assert zh.http_request(port, "GET", "/x").header("X-Added") == "on"
        r = zh.http_request(port, "GET", "/x")
        assert r.header("Cache-Control") == "max-age=3600"
        assert zh.http_request(port, "GET", "/r").text == "rewritten"

        prefix.write_conf(plain)
        reload_and_settle(server)
        assert zh.http_request(port, "GET", "/x").header("X-Added") is None
        assert zh.http_request(port, "GET", "/x").header("Cache-Control") is None
        assert zh.http_request(port, "GET", "/r").status == 404
    finally:
        z.cleanup()
