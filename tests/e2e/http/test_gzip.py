"""The gzip and gunzip filters end to end.

Gzip: qualifying responses (status 200/403/404, a listed type, long
enough, a client that takes gzip) come compressed with "Content-Encoding:
gzip", without Content-Length and Accept-Ranges and with a weak ETag;
everything else passes untouched. The bodies are decompressed with
Python's gzip module and with curl --compressed; small output buffers,
postponed compression and bodies of unknown length take the other paths
of the body filter. $gzip_ratio is checked against the exact sizes.

Gunzip: precompressed files that `gzip_static always` serves with
"Content-Encoding: gzip" are decompressed for clients without gzip
support (also when the file holds two gzip members), passed on untouched
to clients with it, and a cut or corrupt file ends the response with an
error in the log.
"""

import gzip
import os
import random
import subprocess
import zlib

import pytest

import zelva_harness as zh

TYPES = """
types {
    text/html   html;
    text/plain  txt;
    text/css    css;
}
default_type application/octet-stream;
"""

HTTP = TYPES + """
log_format ratio '$uri $gzip_ratio';
"""

SERVER = """
gzip on;
gzip_types text/plain;
gzip_vary on;
access_log logs/access.log ratio;
location /off/ { gzip off; }
location /min/ { gzip_min_length 1000; }
location /all/ { gzip_types *; }
location /small/ { gzip_buffers 2 512; gzip_comp_level 9; }
location /postpone/ { postpone_gzipping 1k; gzip_buffers 4 1k; }
location /win/ { gzip_window 512; gzip_hash 512; gzip_comp_level 5; }
location /v11/ { gzip_http_version 1.1; }
location /agent/ { gzip_disable "BadAgent"; }
location /proxied/ { gzip_proxied off; }
location /proxied_any/ { gzip_proxied any; }
location = /r404 { default_type text/plain; return 404 "not found, not found, not found, not found"; }
location = /r500 { default_type text/plain; return 500 "broken, broken, broken, broken, broken"; }
location = /r200 { default_type text/plain; return 200 "$uri $uri $uri $uri $uri $uri $uri"; }
location /add/ { add_before_body /parts/before.txt; add_after_body /parts/after.txt; }
location /if/ { gzip off; if ($arg_z) { gzip on; } }
location /gunz/ { gzip_static always; gunzip on; gzip off; }
location /gunzsmall/ { gzip_static always; gunzip on; gunzip_buffers 2 256; gzip off; }
location /nogunz/ { gzip_static always; gzip off; }
location /both/ { gzip_static always; gunzip on; }
"""

GZ = [("Accept-Encoding", "gzip, deflate")]

rnd = random.Random(7)
WORDS = [("w%d" % i).encode() for i in range(300)]
TEXT = b" ".join(rnd.choice(WORDS) for _ in range(40000))  # ~200 KB, compressible
NOISE = bytes(rnd.getrandbits(8) for _ in range(30000))    # does not compress
SHORT = b"0123456789" * 10                                 # 100 bytes


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("gzip") / "prefix")
    for d in ("", "off/", "min/", "all/", "small/", "postpone/", "win/", "v11/", "agent/",
              "proxied/", "proxied_any/", "add/", "if/"):
        prefix.write(f"html/{d}text.txt", TEXT)
        prefix.write(f"html/{d}short.txt", SHORT)
        prefix.write(f"html/{d}tiny.txt", b"0123456789")
        prefix.write(f"html/{d}page.html", b"<p>" + SHORT + b"</p>")
        prefix.write(f"html/{d}style.css", SHORT)
        prefix.write(f"html/{d}noise.txt", NOISE)
    prefix.write("html/parts/before.txt", b"BEFORE " * 20)
    prefix.write("html/parts/after.txt", b" AFTER" * 20)
    whole = gzip.compress(TEXT, mtime=0)
    for d in ("gunz/", "gunzsmall/", "nogunz/", "both/"):
        prefix.write(f"html/{d}a.txt", b"plain sibling")
        prefix.write(f"html/{d}a.txt.gz", whole)
        prefix.write(f"html/{d}two.txt", b"plain sibling")
        prefix.write(f"html/{d}two.txt.gz", gzip.compress(b"first member|" * 500)
                     + gzip.compress(b"second member|" * 700))
        prefix.write(f"html/{d}cut.txt", b"plain sibling")
        prefix.write(f"html/{d}cut.txt.gz", whole[:len(whole) // 2])
        prefix.write(f"html/{d}bad.txt", b"plain sibling")
        prefix.write(f"html/{d}bad.txt.gz", whole[:100] + b"\xff" * 200 + whole[300:])
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=HTTP), ports=port)
    yield z, port
    z.cleanup()


def get(port, path, headers=(), method="GET", version="HTTP/1.1"):
    return zh.http_request(port, method, path, list(headers), version=version)


def ratio(zin, zout):
    """$gzip_ratio as the server writes it: two decimals rounded half up."""
    whole, frac = zin // zout, (zin * 100 // zout) % 100
    if (zin * 1000 // zout) % 10 >= 5:
        frac += 1
        if frac >= 100:
            whole, frac = whole + 1, 0
    return "%d.%02d" % (whole, frac)


def logged_values(z, uri):
    """The values logged so far for requests of `uri`, oldest first."""
    values = []
    for line in z.prefix.read("logs/access.log").decode().splitlines():
        u, _, value = line.partition(" ")
        if u == uri:
            values.append(value)
    return values


def ratio_logged(z, uri, before):
    """The $gzip_ratio logged for the request of `uri` made after `before`
    lines of it were logged: the fixture is shared, so an earlier request of
    the same URI may already be in the log."""
    zh.wait_until(lambda: len(logged_values(z, uri)) > before,
                  what=f"access log line of {uri}")
    return logged_values(z, uri)[before]


# --- gzip: what is compressed ---

@pytest.mark.parametrize("path, body", [
    ("/text.txt", TEXT),
    ("/short.txt", SHORT),
    ("/page.html", b"<p>" + SHORT + b"</p>"),      # text/html is always in the list
    ("/all/style.css", SHORT),                       # "*"
    ("/small/text.txt", TEXT),                       # two 512-byte buffers, level 9
    ("/small/noise.txt", NOISE),                     # output larger than the buffers
    ("/postpone/text.txt", TEXT),
    ("/postpone/short.txt", SHORT),                  # all of it held back, then compressed
    ("/win/text.txt", TEXT),
    ("/add/page.html", b"BEFORE " * 20 + b"<p>" + SHORT + b"</p>" + b" AFTER" * 20),
    ("/r200", b" ".join([b"/r200"] * 7)),
    ("/if/text.txt?z=1", TEXT),
], ids=lambda v: v if isinstance(v, str) else "")
def test_qualifying_responses_are_compressed(srv, path, body):
    _, port = srv
    resp = get(port, path, headers=GZ)
    assert resp.status == 200, path
    assert resp.header("Content-Encoding") == "gzip", path
    assert resp.header("Content-Length") is None
    assert resp.header("Transfer-Encoding") == "chunked"
    assert resp.header("Accept-Ranges") is None
    assert resp.header_all("Vary") == ["Accept-Encoding"]
    assert gzip.decompress(resp.body) == body
    # One gzip member, nothing after it.
    d = zlib.decompressobj(zlib.MAX_WBITS | 16)
    assert d.decompress(resp.body) == body and d.eof and d.unused_data == b""


def test_weak_etag_and_ranges_ignored(srv):
    z, port = srv
    st = os.stat(z.prefix.html_dir / "text.txt")
    strong = '"%x-%x"' % (int(st.st_mtime), st.st_size)
    assert get(port, "/text.txt").header("ETag") == strong

    resp = get(port, "/text.txt", headers=GZ + [("Range", "bytes=0-9")])
    assert resp.status == 200
    assert resp.header("Content-Range") is None
    assert resp.header("ETag") == "W/" + strong
    assert gzip.decompress(resp.body) == TEXT


@pytest.mark.parametrize("path, headers, status, vary", [
    ("/text.txt", [], 200, True),                                   # client without gzip
    ("/text.txt", [("Accept-Encoding", "gzip;q=0")], 200, True),
    ("/text.txt", [("Accept-Encoding", "deflate, br")], 200, True),
    ("/off/text.txt", GZ, 200, False),
    ("/tiny.txt", GZ, 200, False),                                  # below gzip_min_length 20
    ("/min/short.txt", GZ, 200, False),
    ("/style.css", GZ, 200, False),                                 # type not listed
    ("/r500", GZ, 500, False),
    ("/if/text.txt", GZ, 200, False),
    ("/agent/text.txt", GZ + [("User-Agent", "a BadAgent/1")], 200, True),
    ("/proxied/text.txt", GZ + [("Via", "1.1 cache")], 200, True),
])
def test_responses_passed_untouched(srv, path, headers, status, vary):
    z, port = srv
    resp = get(port, path, headers=headers)
    assert resp.status == status, path
    assert resp.header("Content-Encoding") is None, path
    assert resp.header("Vary") == ("Accept-Encoding" if vary else None), path
    if status == 200:
        local = path.split("?")[0]
        assert resp.body == (z.prefix.html_dir / local.lstrip("/")).read_bytes()
        assert resp.header("Content-Length") == str(len(resp.body))


def test_http_version_and_proxied_conditions(srv):
    _, port = srv
    # gzip_http_version 1.1 refuses an HTTP/1.0 client; the default 1.1 too.
    assert get(port, "/v11/text.txt", GZ, version="HTTP/1.0").header("Content-Encoding") is None
    assert get(port, "/v11/text.txt", GZ).header("Content-Encoding") == "gzip"
    # gzip_proxied any compresses for a proxy too.
    resp = get(port, "/proxied_any/text.txt", GZ + [("Via", "1.1 cache")])
    assert resp.header("Content-Encoding") == "gzip"
    assert gzip.decompress(resp.body) == TEXT


def test_error_status_404_is_compressed(srv):
    _, port = srv
    resp = get(port, "/r404", headers=GZ)
    assert resp.status == 404
    assert resp.header("Content-Encoding") == "gzip"
    assert gzip.decompress(resp.body) == b"not found, not found, not found, not found"


def test_head_and_keepalive(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        for _ in range(3):
            resp = c.request("GET", "/small/text.txt", headers=GZ)
            assert gzip.decompress(resp.body) == TEXT
        resp = c.request("HEAD", "/text.txt", headers=GZ)
        assert resp.status == 200 and resp.body == b""
        resp = c.request("GET", "/postpone/short.txt", headers=GZ)
        assert gzip.decompress(resp.body) == SHORT


def test_gzip_ratio_variable(srv):
    z, port = srv
    for path, body in (("/text.txt", TEXT), ("/small/noise.txt", NOISE),
                       ("/short.txt", SHORT)):
        before = len(logged_values(z, path))
        resp = get(port, path, headers=GZ)
        assert ratio_logged(z, path, before) == ratio(len(body), len(resp.body)), path
    # Not compressed: the variable is not found and logs "-".
    before = len(logged_values(z, "/off/text.txt"))
    get(port, "/off/text.txt", headers=GZ)
    assert ratio_logged(z, "/off/text.txt", before) == "-"


def test_ratio_rounding():
    assert ratio(2125, 1000) == "2.13"
    assert ratio(1999, 1000) == "2.00"
    assert ratio(1995, 1000) == "2.00"
    assert ratio(1994, 1000) == "1.99"


def test_curl_compressed(srv):
    _, port = srv
    out = subprocess.run(["curl", "-s", "--compressed", "-D", "-",
                          f"http://127.0.0.1:{port}/small/text.txt"],
                         capture_output=True, timeout=zh.IO_TIMEOUT, check=True)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    assert b"\r\nContent-Encoding: gzip" in head
    assert body == TEXT


# --- gunzip ---

@pytest.mark.parametrize("location", ["/gunz/", "/gunzsmall/", "/both/"])
def test_gunzip_for_a_client_without_gzip(srv, location):
    z, port = srv
    resp = get(port, location + "a.txt")
    assert resp.status == 200
    assert resp.header("Content-Encoding") is None
    assert resp.header("Content-Length") is None
    assert resp.header("Accept-Ranges") is None
    assert resp.header("Vary") == "Accept-Encoding"
    assert resp.header("ETag").startswith('W/"')
    assert resp.body == TEXT

    resp = get(port, location + "two.txt")
    assert resp.body == b"first member|" * 500 + b"second member|" * 700


def test_gunzip_leaves_gzip_clients_alone(srv):
    z, port = srv
    gz = (z.prefix.html_dir / "gunz/a.txt.gz").read_bytes()
    resp = get(port, "/gunz/a.txt", headers=GZ)
    assert resp.header("Content-Encoding") == "gzip"
    assert resp.header("Content-Length") == str(len(gz))
    assert resp.header("Vary") == "Accept-Encoding"
    assert resp.body == gz

    # Without gunzip the client gets what the file holds.
    resp = get(port, "/nogunz/a.txt")
    assert resp.header("Content-Encoding") == "gzip"
    assert resp.body == gz


def test_gunzip_head(srv):
    _, port = srv
    resp = get(port, "/gunz/a.txt", method="HEAD")
    assert resp.status == 200
    assert resp.header("Content-Encoding") is None
    assert resp.body == b""


@pytest.mark.parametrize("location", ["/gunz/", "/gunzsmall/"])
@pytest.mark.parametrize("name, message", [
    ("cut", "inflate() returned -5 on response end"),
    ("bad", "inflate() failed: 0, -3"),
])
def test_gunzip_of_a_broken_body_fails(srv, location, name, message):
    z, port = srv
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("GET", f"{location}{name}.txt"))
        data = c.read_all()
    # The connection closes without a complete response: nothing at all
    # when the error comes before any output left, else a chunked body
    # without its last chunk.
    if location == "/gunzsmall/":
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ")
        assert b"Transfer-Encoding: chunked" in head
        assert body and not body.endswith(b"0\r\n\r\n")
    else:
        assert data == b""
    uri = f"{location}{name}.txt"
    zh.wait_until(lambda: any(message in line and uri in line
                              for line in z.prefix.error_log_lines()), what=message)


# --- configuration ---

@pytest.mark.parametrize("directive, message", [
    ("gzip_window 256;", '"gzip_window" directive must be 512, 1k, 2k, 4k, 8k, 16k, or 32k'),
    ("gzip_window 3k;", '"gzip_window" directive must be 512, 1k, 2k, 4k, 8k, 16k, or 32k'),
    ("gzip_hash 256k;",
     '"gzip_hash" directive must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k'),
    ("gzip_comp_level 10;", "value must be between 1 and 9"),
    ("gzip_comp_level 0;", "value must be between 1 and 9"),
    ("gzip_buffers 4;", 'invalid number of arguments in "gzip_buffers" directive'),
    ("gunzip maybe;", 'invalid value "maybe" in "gunzip" directive'),
])
def test_directive_errors(zelva, port, directive, message):
    r = zelva.test_config(zh.http_conf(port, server=directive))
    assert r.returncode != 0
    assert message in r.err, r.err


def test_all_directives_load(zelva, port):
    conf = zh.http_conf(port, http="gzip on; gzip_buffers 16 8k; gunzip on;", server="""
gzip_types text/plain text/css;
gzip_comp_level 6;
gzip_window 8k;
gzip_hash 128k;
postpone_gzipping 512;
gzip_no_buffer on;
gzip_min_length 1k;
gzip_vary on;
gzip_http_version 1.0;
gzip_proxied expired no-cache;
gzip_disable msie6;
gunzip_buffers 4 16k;
location / { if ($arg_a) { gzip off; } }
""")
    r = zelva.test_config(conf)
    assert r.returncode == 0, r.err
