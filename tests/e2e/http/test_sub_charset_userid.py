"""The sub, charset and userid filters end to end.

Sub: case-insensitive replacement, once and every occurrence, matches split
across body buffers (tiny `output_buffers` make the file arrive in pieces),
held-back bytes released at the end, search strings from variables, empty
replacements, types, and what happens to Content-Length, Last-Modified and
ETag.

Charset: the charset named in Content-Type, single-byte to single-byte in
place (length kept), single-byte to UTF-8 and back (length dropped),
characters without a mapping as "&#N;", UTF-8 characters split across
buffers, "off" in an inner location, redirects without a charset, and
configuration errors of `charset_map`.

Userid: the cookie of a first request and its layout, the cookie sent back,
the mark, malformed cookies, `userid log`, expiry, attributes, P3P, v1 and
$uid_reset.
"""

import base64
import gzip
import calendar
import email.utils
import re
import struct
import time

import pytest

import zelva_harness as zh

TYPES = """
types {
    text/html   html;
    text/plain  txt;
    application/json json;
}
default_type application/octet-stream;
"""

MAPS = """
charset_map koi8-r windows-1251 {
    C1 E1;
    E1 C1;
}
charset_map windows-1251 utf-8 {
    C0 D090;
    E0 D0B0;
    88 E282AC;
}
"""

SERVER = r"""
location /sub/ { sub_filter foo BAR; sub_filter_once off; }
location /once/ { sub_filter aa 1; sub_filter BB 2; }
location /split/ {
    sub_filter abcdef X;
    sub_filter cdxy Y;
    sub_filter_once off;
    output_buffers 1 4;
    sendfile off;
}
location /plain/ { sub_filter foo BAR; }
location /plaintypes/ { sub_filter foo BAR; sub_filter_types text/plain; }
location /alltypes/ { sub_filter foo BAR; sub_filter_types *; }
location /addtypes/ { add_after_body /addpart.txt; addition_types text/plain; }
location /cstypes/ { charset koi8-r; charset_types application/json; }
location /var/ { sub_filter $arg_q R; sub_filter_once off; }
location /empty/ { sub_filter remove ""; sub_filter_once off; }
location /lm/ { sub_filter foo BAR; sub_filter_last_modified on; }

location /cs8/ { charset windows-1251; source_charset koi8-r; }
location /csutf/ { charset utf-8; source_charset windows-1251; }
location /csfrom/ { charset windows-1251; source_charset utf-8; }
location /csfromsplit/ {
    charset windows-1251;
    source_charset utf-8;
    output_buffers 1 3;
    sendfile off;
}
location /csname/ { charset koi8-r; }
location /csnest/ {
    charset koi8-r;
    location /csnest/off/ { charset off; }
}
location /csredir/ { charset koi8-r; return 301 /elsewhere; }
location /csgz/ { gzip_static on; charset utf-8; source_charset windows-1251; }
location /csgzname/ { gzip_static on; charset koi8-r; }
location /csadd/ {
    charset windows-1251;
    source_charset utf-8;
    add_after_body /csadd/part.html;
}

location /uid/ { userid on; return 200 "got=$uid_got set=$uid_set\n"; }
location /uidmark/ { userid on; userid_mark X; return 200 "got=$uid_got set=$uid_set\n"; }
location /uidlog/ { userid log; return 200 "got=$uid_got set=$uid_set\n"; }
location /uidattr/ {
    userid on;
    userid_expires max;
    userid_flags samesite=lax secure httponly;
    userid_domain example.com;
    userid_path /app;
    userid_p3p 'CP="NOI"';
    userid_name sid;
    return 200 "ok\n";
}
location /uid1d/ { userid on; userid_expires 1d; return 200 "ok\n"; }
location /uidv1/ { userid v1; userid_service 7; return 200 "set=$uid_set\n"; }
location /uidsvc/ { userid on; userid_service 16909060; return 200 "ok\n"; }
location /uidreset/ { userid on; set $uid_reset log; return 200 "got=$uid_got set=$uid_set\n"; }
"""


GZ = gzip.compress(b"\xc0" * 10)


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("textfilters") / "prefix")
    prefix.write("html/sub/page.html", "xx FOO yy foo zz Foo")
    prefix.write("html/once/page.html", "aa bb aa bb")
    prefix.write("html/split/page.html", "1abcdef2ABCDEF3cdxy4abcd")
    prefix.write("html/plain/page.txt", "foo")
    prefix.write("html/plaintypes/page.txt", "foo")
    prefix.write("html/alltypes/page.bin", "foo")
    prefix.write("html/plaintypes/page.html", "foo")
    prefix.write("html/addtypes/page.html", "html ")
    prefix.write("html/addtypes/page.txt", "text ")
    prefix.write("html/addpart.txt", "after")
    prefix.write("html/cstypes/page.html", "x")
    prefix.write("html/cstypes/page.json", "{}")
    prefix.write("html/cstypes/page.txt", "x")
    prefix.write("html/var/page.html", "a xyz b XYZ c")
    prefix.write("html/empty/page.html", "keep remove keep REMOVE")
    prefix.write("html/lm/page.html", "foo")
    prefix.write("html/cs8/page.txt", b"a\xc1b\xe1c")
    prefix.write("html/csutf/page.txt", b"x\xc0\xe0\x88\xffy")
    prefix.write("html/csfrom/page.txt", "А€é😀z".encode())
    prefix.write("html/csfromsplit/page.txt", "ААА€€".encode())
    prefix.write("html/csname/page.html", "hi")
    prefix.write("html/csnest/page.html", "hi")
    prefix.write("html/csnest/off/page.html", "hi")
    for d in ("csgz", "csgzname"):
        prefix.write(f"html/{d}/page.txt", b"\xc0")
        prefix.write(f"html/{d}/page.txt.gz", GZ)
    prefix.write("html/csadd/page.html", "А".encode())
    prefix.write("html/csadd/part.html", "€é".encode())
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=TYPES + MAPS), ports=port)
    yield z, port
    z.cleanup()


def get(port, path, headers=()):
    return zh.http_request(port, "GET", path, list(headers))


# --- sub filter ---

@pytest.mark.parametrize("path,body", [
    ("/sub/page.html", b"xx BAR yy BAR zz BAR"),
    ("/once/page.html", b"1 2 aa bb"),
    # Matches split across 4-byte buffers; the held "abcd" is released at the end.
    ("/split/page.html", b"1X2X3Y4abcd"),
    ("/plain/page.txt", b"foo"),
    ("/plaintypes/page.txt", b"BAR"),
    ("/alltypes/page.bin", b"BAR"),
    ("/var/page.html?q=xyz", b"a R b R c"),
    ("/var/page.html", b"a xyz b XYZ c"),
    ("/empty/page.html", b"keep  keep "),
])
def test_sub_bodies(srv, path, body):
    _, port = srv
    r = get(port, path)
    assert r.status == 200
    assert r.body == body


# A MIME-type list given to a filter keeps the directive's default type
# (text/html) beside the types it names.
TYPE_LISTS = [
    ("/plaintypes/page.html", "text/html", b"BAR"),
    ("/plaintypes/page.txt", "text/plain", b"BAR"),
    ("/addtypes/page.html", "text/html", b"html after"),
    ("/addtypes/page.txt", "text/plain", b"text after"),
    ("/cstypes/page.html", "text/html; charset=koi8-r", b"x"),
    ("/cstypes/page.json", "application/json; charset=koi8-r", b"{}"),
    ("/cstypes/page.txt", "text/plain", b"x"),
]


@pytest.mark.parametrize("path,ctype,body", TYPE_LISTS, ids=[t[0] for t in TYPE_LISTS])
def test_types_lists_keep_the_default_type(srv, path, ctype, body):
    resp = get(srv[1], path)
    assert (resp.status, resp.header("Content-Type"), resp.body) == (200, ctype, body)


def test_sub_drops_length_and_validators(srv):
    _, port = srv
    r = get(port, "/sub/page.html")
    assert r.header("Content-Length") is None
    assert r.header("Transfer-Encoding") == "chunked"
    assert r.header("Last-Modified") is None
    assert r.header("ETag") is None


def test_sub_unchanged_type_keeps_length(srv):
    _, port = srv
    r = get(port, "/plain/page.txt")
    assert r.header("Content-Length") == "3"
    assert r.header("ETag") is not None


def test_sub_last_modified_keeps_date_and_weakens_etag(srv):
    _, port = srv
    r = get(port, "/lm/page.html")
    assert r.body == b"BAR"
    assert r.header("Last-Modified") is not None
    assert r.header("ETag").startswith('W/"')


def test_sub_keepalive_after_filtered_response(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        for _ in range(2):
            c.send(zh.build_request("GET", "/split/page.html", [], b"", "HTTP/1.1", "localhost"))
            r = c.read_response()
            assert r.body == b"1X2X3Y4abcd"


# --- charset filter ---

def test_charset_single_byte_in_place(srv):
    _, port = srv
    r = get(port, "/cs8/page.txt")
    assert r.header("Content-Type") == "text/plain; charset=windows-1251"
    assert r.body == b"a\xe1b\xc1c"
    assert r.header("Content-Length") == "5"


def test_charset_to_utf8(srv):
    _, port = srv
    r = get(port, "/csutf/page.txt")
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    # 0xFF has no mapping: its entry is a one-byte "?".
    assert r.body == b"x" + "Аа€".encode() + b"?y"
    assert r.header("Content-Length") is None


def test_charset_from_utf8(srv):
    _, port = srv
    r = get(port, "/csfrom/page.txt")
    assert r.header("Content-Type") == "text/plain; charset=windows-1251"
    assert r.body == b"\xc0\x88&#233;&#128512;z"


def test_charset_from_utf8_split_characters(srv):
    _, port = srv
    r = get(port, "/csfromsplit/page.txt")
    assert r.body == b"\xc0\xc0\xc0\x88\x88"


@pytest.mark.parametrize("path,ctype", [
    ("/csname/page.html", "text/html; charset=koi8-r"),
    ("/csnest/page.html", "text/html; charset=koi8-r"),
    ("/csnest/off/page.html", "text/html"),
    ("/sub/page.html", "text/html"),
])
def test_charset_names(srv, path, ctype):
    _, port = srv
    assert get(port, path).header("Content-Type") == ctype


@pytest.mark.parametrize("path,ctype", [
    ("/csgz/page.txt", "text/plain"),
    ("/csgzname/page.txt", "text/plain; charset=koi8-r"),
])
def test_charset_never_recodes_compressed_bodies(srv, path, ctype):
    _, port = srv
    r = get(port, path, [("Accept-Encoding", "gzip")])
    assert r.header("Content-Encoding") == "gzip"
    assert r.header("Content-Type") == ctype
    assert r.body == GZ


def test_charset_recodes_subrequests_into_the_main_charset(srv):
    _, port = srv
    r = get(port, "/csadd/page.html")
    assert r.header("Content-Type") == "text/html; charset=windows-1251"
    assert r.body == b"\xc0\x88&#233;"


def test_charset_not_on_redirects(srv):
    _, port = srv
    r = get(port, "/csredir/")
    assert r.status == 301
    assert r.header("Content-Type") == "text/html"


@pytest.mark.parametrize("http,message", [
    ("charset_map a a { }", '"charset_map" between the same charsets "a" and "a"'),
    ("charset_map a b { }\ncharset_map b a { }", 'duplicate "charset_map" between "b" and "a"'),
    ("charset_map a b { 1 2 3; }", "invalid parameters number"),
    ("charset_map a b { 100 41; }", 'invalid value "100"'),
    ("charset_map a utf-8 { 80 E2; }", 'invalid value "E2"'),
    ("charset_map a utf-8 { 80 F09F9880; }", 'invalid value "F09F9880"'),
    ("charset_map a utf-8 { 80 ZZ; }", 'invalid value "ZZ"'),
    ("server { listen 127.0.0.1:1; charset a; source_charset b; }",
     'no "charset_map" between the charsets "b" and "a"'),
    ("charset a; charset b;", "is duplicate"),
    # UTF-8 is only ever the destination of a map, in any spelling.
    ("charset_map utf-8 windows-1251 { D0 C0; }",
     '"charset_map" from "utf-8" is not supported, '
     'write it as "charset_map windows-1251 utf-8"'),
    ("charset_map UTF-8 koi8-r { }",
     '"charset_map" from "UTF-8" is not supported, write it as "charset_map koi8-r UTF-8"'),
])
def test_charset_configuration_errors(zelva, port, http, message):
    r = zelva.test_config(zh.http_conf(port, http=http))
    assert r.returncode == 1, r
    assert message in r.err, r


# --- userid filter ---

COOKIE_RE = re.compile(r"^uid=([A-Za-z0-9+/]{22})==; path=/$")


def words_hex(raw):
    # The words as the variables print them: 32-bit values of the host.
    return "".join("%08X" % w for w in struct.unpack("<4I", raw))


def test_userid_first_request_and_cookie_sent_back(srv):
    _, port = srv
    r = get(port, "/uid/")
    cookie = r.header("Set-Cookie")
    m = COOKIE_RE.match(cookie or "")
    assert m, cookie
    raw = base64.b64decode(m.group(1) + "==")
    assert len(raw) == 16
    # Without userid_service, word 0 is the local IPv4 address.
    assert raw[:4] == bytes([127, 0, 0, 1])
    assert r.body == b"got= set=uid=" + words_hex(raw).encode() + b"\n"

    value = cookie.split(";")[0].split("=", 1)[1]
    r2 = get(port, "/uid/", [("Cookie", "a=b; uid=" + value)])
    assert r2.header("Set-Cookie") is None
    assert r2.body == b"got=uid=" + words_hex(raw).encode() + b" set=\n"


def test_userid_sequence_grows(srv):
    _, port = srv
    seqs = []
    for _ in range(2):
        c = get(port, "/uid/").header("Set-Cookie")
        raw = base64.b64decode(COOKIE_RE.match(c).group(1) + "==")
        seqs.append(struct.unpack(">I", raw[12:])[0])
    assert seqs[1] - seqs[0] == 0x100
    assert seqs[0] & 0xff == 0x02


def test_userid_mark(srv):
    _, port = srv
    c = get(port, "/uid/").header("Set-Cookie")
    b64 = COOKIE_RE.match(c).group(1)
    r = get(port, "/uidmark/", [("Cookie", "uid=" + b64 + "==")])
    assert r.header("Set-Cookie") == "uid=" + b64 + "X=; path=/"
    r = get(port, "/uidmark/", [("Cookie", "uid=" + b64 + "X=")])
    assert r.header("Set-Cookie") is None
    # A new identifier carries the mark in place of the first padding byte.
    r = get(port, "/uidmark/")
    assert re.match(r"^uid=[A-Za-z0-9+/]{22}X=; path=/$", r.header("Set-Cookie"))


@pytest.mark.parametrize("cookie,message", [
    ("uid=" + "A" * 21, 'client sent too short userid cookie "uid=' + "A" * 21 + '"'),
    ("uid=" + "*" * 22, 'client sent invalid userid cookie "uid=' + "*" * 22 + '"'),
])
def test_userid_malformed_cookie(srv, cookie, message):
    z, port = srv
    r = get(port, "/uid/", [("Cookie", cookie)])
    assert COOKIE_RE.match(r.header("Set-Cookie"))
    assert r.body.startswith(b"got= set=uid=")
    zh.wait_until(lambda: message in z.prefix.error_log())
    assert any(e.level == "error" and message in e.text
               for e in zh.parse_log(z.prefix.error_log()))


def test_userid_log_mode(srv):
    _, port = srv
    c = get(port, "/uid/").header("Set-Cookie")
    value = c.split(";")[0].split("=", 1)[1]
    r = get(port, "/uidlog/", [("Cookie", "uid=" + value)])
    assert r.header("Set-Cookie") is None
    assert r.body.startswith(b"got=uid=")
    assert r.body.endswith(b" set=\n")
    r = get(port, "/uidlog/")
    assert r.header("Set-Cookie") is None
    assert r.body == b"got= set=\n"


def test_userid_attributes(srv):
    _, port = srv
    r = get(port, "/uidattr/")
    c = r.header("Set-Cookie")
    assert re.match(r"^sid=[A-Za-z0-9+/]{22}==; expires=Thu, 31-Dec-37 23:55:55 GMT; "
                    r"domain=example.com; path=/app; secure; httponly; samesite=lax$", c), c
    assert r.header("P3P") == 'CP="NOI"'


def test_userid_expires_one_day(srv):
    _, port = srv
    before = time.time()
    c = get(port, "/uid1d/").header("Set-Cookie")
    m = re.search(r"; expires=(\w{3}, \d\d-\w{3}-\d\d \d\d:\d\d:\d\d GMT); path=/$", c)
    assert m, c
    when = calendar.timegm(time.strptime(m.group(1), "%a, %d-%b-%y %H:%M:%S GMT"))
    assert before + 86400 - 5 <= when <= time.time() + 86400 + 5


def test_userid_v1_layout(srv):
    _, port = srv
    r = get(port, "/uidv1/")
    b64 = re.match(r"^uid=([A-Za-z0-9+/]{22})==; path=/$", r.header("Set-Cookie")).group(1)
    raw = base64.b64decode(b64 + "==")
    w = struct.unpack("<4I", raw)
    assert w[0] == 7
    assert abs(w[1] - time.time()) < 60
    assert w[3] & 0xff == 1
    assert r.body == b"set=uid=" + words_hex(raw).encode() + b"\n"


def test_userid_service_v2(srv):
    _, port = srv
    c = get(port, "/uidsvc/").header("Set-Cookie")
    raw = base64.b64decode(COOKIE_RE.match(c).group(1) + "==")
    assert raw[:4] == bytes([1, 2, 3, 4])
    assert abs(struct.unpack(">I", raw[4:8])[0] - time.time()) < 60


def test_userid_reset(srv):
    z, port = srv
    c = get(port, "/uid/").header("Set-Cookie")
    value = c.split(";")[0].split("=", 1)[1]
    raw = base64.b64decode(value)
    r = get(port, "/uidreset/", [("Cookie", "uid=" + value)])
    c2 = r.header("Set-Cookie")
    assert COOKIE_RE.match(c2)
    assert c2 != c
    message = 'userid cookie "uid=%s" was reset' % words_hex(raw)
    zh.wait_until(lambda: message in z.prefix.error_log())
    assert any(e.level == "notice" and message in e.text
               for e in zh.parse_log(z.prefix.error_log()))


@pytest.mark.parametrize("directive,message", [
    ("userid_mark ab;", 'value must be "off" or a single letter, digit or "="'),
    ("userid_mark X; userid_mark Y;", "is duplicate"),
    ("userid_expires max; userid_expires off;", "is duplicate"),
    ("userid_expires soon;", "invalid value"),
    ("userid maybe;", 'invalid value "maybe"'),
    ("userid_flags secure bogus;", 'invalid value "bogus"'),
])
def test_userid_configuration_errors(zelva, port, directive, message):
    r = zelva.test_config(zh.http_conf(port, server="location / { %s }" % directive))
    assert r.returncode == 1, r
    assert message in r.err, r


@pytest.mark.parametrize("directives,message", [
    ('sub_filter "" x;', "empty search pattern"),
    ("".join("sub_filter s%d x;" % i for i in range(256)),
     "number of search patterns exceeds 255"),
])
def test_sub_configuration_errors(zelva, port, directives, message):
    r = zelva.test_config(zh.http_conf(port, server="location / { %s }" % directives))
    assert r.returncode == 1, r
    assert message in r.err, r


def test_sub_255_patterns_load(zelva, port):
    directives = "".join("sub_filter s%d x;" % i for i in range(255))
    r = zelva.test_config(zh.http_conf(port, server="location / { %s }" % directives))
    assert r.returncode == 0, r


def test_userid_ipv6_local_address(zelva, port):
    import socket
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::1", 0))
        port6 = s.getsockname()[1]
    conf = zh.http_conf(port, server=f"listen [::1]:{port6};\n"
                                     "location /u/ { userid on; return 200 ok; }")
    zelva.start(conf, ports=port)
    zh.wait_for_port(port6, host="::1")
    with zh.HttpConnection(port6, host="::1") as c:
        c.send(zh.build_request("GET", "/u/", [("Connection", "close")]))
        r = c.read_response()
    raw = base64.b64decode(COOKIE_RE.match(r.header("Set-Cookie")).group(1) + "==")
    # The last four bytes of ::1.
    assert raw[:4] == bytes([0, 0, 0, 1])
