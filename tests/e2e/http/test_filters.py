"""The chunked, range and headers filters end to end on static files and
on responses of unknown length (the addition filter makes those).

Chunked: HTTP/1.1 responses without a length are chunked and stay
keep-alive, HTTP/1.0 ones (and `chunked_transfer_encoding off`) end with the
connection; HEAD, 304 and error pages with a length are never chunked;
trailers (`add_trailer`) switch a response with a length to chunked.

Ranges: single ranges and their Content-Range, suffix and open ranges, 416
with "bytes */<length>", multipart/byteranges with an exact Content-Length,
overlaps and `max_ranges` giving the whole response, If-Range by ETag and
by date, malformed headers.

Headers: `add_header` on safe statuses and with "always", levels hiding
each other, the ETag / Last-Modified / Cache-Control setters, and every
form of `expires`.
"""

import calendar
import email.utils
import os
import re
import time

import pytest

import zelva_harness as zh

TEN = b"0123456789"

TYPES = """
types {
    text/html   html;
    text/plain  txt;
}
default_type application/octet-stream;
"""

SERVER = """
add_header X-Server s;
location /r1/ { max_ranges 1; }
location /r0/ { max_ranges 0; }
location /add/ { add_before_body /parts/before.html; add_after_body /parts/after.html; }
location /addoff/ { add_after_body /parts/after.html; chunked_transfer_encoding off; }
location /h/ {
    add_header X-A 1;
    add_header X-B 2 always;
    add_header Cache-Control one;
    add_header Cache-Control two;
    add_header Link "</x>; rel=next";
    add_header X-Empty "";
}
location /noetag/ { add_header ETag ""; }
location /lm/ { add_header Last-Modified "Mon, 01 Jan 2001 00:00:00 GMT"; }
location /tr/ { add_trailer X-T tv; add_trailer X-None ""; add_trailer X-Always av always; }
location /tronly/ { add_trailer X-T tv; }
location /e1h/ { expires 1h; }
location /eneg/ { expires -1; }
location /emod/ { expires modified +1d; }
location /edaily/ { expires @15h30m; }
location /ezero/ { expires 0; }
location /eepoch/ { expires epoch; }
location /emax/ { expires max; }
location /eoff/ { expires off; }
location /eplus/ { expires +90s; add_header Age 100; }
"""

HTTP = TYPES + "keepalive_timeout 60s;"


def http_time(t):
    return email.utils.formatdate(t, usegmt=True)


def parse_http_time(s):
    return calendar.timegm(email.utils.parsedate(s))


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("filters") / "prefix")
    for d in ("", "r1/", "r0/", "h/", "noetag/", "lm/", "tr/", "tronly/", "e1h/", "eneg/",
              "emod/", "edaily/", "ezero/", "eepoch/", "emax/", "eoff/", "eplus/"):
        prefix.write(f"html/{d}ten.txt", TEN)
    prefix.write("html/empty.txt", "")
    prefix.write("html/add/page.html", "<main>")
    prefix.write("html/addoff/page.html", "<main>")
    prefix.write("html/parts/before.html", "<before>")
    prefix.write("html/parts/after.html", "<after>")
    # A Last-Modified two days ago for `expires modified +1d`.
    two_days_ago = int(time.time()) - 2 * 86400
    os.utime(prefix.html_dir / "emod/ten.txt", (two_days_ago, two_days_ago))
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=HTTP), ports=port)
    yield z, port
    z.cleanup()


def get(port, path, headers=(), method="GET", version="HTTP/1.1"):
    return zh.http_request(port, method, path, list(headers), version=version)


def etag_of(path):
    st = os.stat(path)
    return '"%x-%x"' % (int(st.st_mtime), st.st_size)


# --- chunked transfer encoding ---

def test_unknown_length_is_chunked_on_http11_and_kept_alive(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        resp = c.request("GET", "/add/page.html")
        assert resp.status == 200
        assert resp.header("Transfer-Encoding") == "chunked"
        assert resp.header("Content-Length") is None
        assert resp.header("Connection") == "keep-alive"
        assert resp.body == b"<before><main><after>"
        # The body ends with the last chunk and no trailers.
        assert resp.raw.endswith(b"\r\n0\r\n\r\n")
        # Every chunk is well formed (the harness de-chunks strictly) and
        # the connection carries the next request.
        assert c.request("GET", "/ten.txt").body == TEN


def test_chunk_framing_is_exact(srv):
    _, port = srv
    resp = get(port, "/add/page.html")
    body = resp.raw.split(b"\r\n\r\n", 1)[1]
    # Every chunk-size line is lower-case hex without extensions, and no
    # chunk is empty except the last.
    pos = 0
    sizes = []
    while True:
        eol = body.index(b"\r\n", pos)
        line = body[pos:eol]
        assert re.fullmatch(rb"[0-9a-f]+", line), line
        n = int(line, 16)
        sizes.append(n)
        pos = eol + 2 + n
        if n == 0:
            break
        assert body[pos:pos + 2] == b"\r\n"
        pos += 2
    assert body[pos:] == b"\r\n"
    assert sizes[-1] == 0 and all(sizes[:-1])
    assert sum(sizes) == len(b"<before><main><after>")


@pytest.mark.parametrize("path,version", [
    ("/add/page.html", "HTTP/1.0"),
    ("/addoff/page.html", "HTTP/1.1"),
])
def test_unknown_length_without_chunking_closes(srv, path, version):
    _, port = srv
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("GET", path, [("Connection", "keep-alive")], version=version))
        data = c.read_all()
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding" not in head
    assert b"Content-Length" not in head
    assert b"Connection: close" in head
    assert body.endswith(b"<main><after>")


def test_head_and_known_lengths_are_not_chunked(srv):
    _, port = srv
    resp = get(port, "/add/page.html", method="HEAD")
    assert resp.status == 200
    assert resp.header("Transfer-Encoding") is None
    resp = get(port, "/ten.txt")
    assert resp.header("Transfer-Encoding") is None
    assert resp.header("Content-Length") == "10"
    # An error page has its length.
    resp = get(port, "/add/missing.html")
    assert resp.status == 404
    assert resp.header("Transfer-Encoding") is None


def test_not_modified_is_not_chunked(srv):
    z, port = srv
    etag = etag_of(z.prefix.html_dir / "tr/ten.txt")
    resp = get(port, "/tr/ten.txt", [("If-None-Match", etag)])
    assert resp.status == 304
    assert resp.header("Transfer-Encoding") is None
    assert resp.raw.endswith(b"\r\n\r\n")
    assert resp.body == b""


# --- trailers ---

def test_trailers_switch_a_known_length_to_chunked(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        resp = c.request("GET", "/tr/ten.txt")
        assert resp.status == 200
        assert resp.header("Content-Length") is None
        assert resp.header("Transfer-Encoding") == "chunked"
        assert resp.body == TEN
        # Empty values are left out; the order is the configuration's.
        assert resp.trailers == [("X-T", "tv"), ("X-Always", "av")]
        assert resp.raw.endswith(b"\r\n0\r\nX-T: tv\r\nX-Always: av\r\n\r\n")
        assert c.request("GET", "/ten.txt").body == TEN


def test_trailers_on_http10_keep_the_length(srv):
    _, port = srv
    resp = get(port, "/tr/ten.txt", version="HTTP/1.0")
    assert resp.header("Content-Length") == "10"
    assert resp.header("Transfer-Encoding") is None
    assert resp.body == TEN


def test_always_trailer_on_an_error_page(srv):
    _, port = srv
    resp = get(port, "/tr/missing.txt")
    assert resp.status == 404
    assert resp.header("Transfer-Encoding") == "chunked"
    assert resp.trailers == [("X-Always", "av")]
    # Without an "always" entry an error page is left alone.
    resp = get(port, "/tronly/missing.txt")
    assert resp.status == 404
    assert resp.header("Transfer-Encoding") is None
    assert resp.header("Content-Length") is not None


def test_trailers_on_head_are_not_sent(srv):
    _, port = srv
    resp = get(port, "/tr/ten.txt", method="HEAD")
    assert resp.status == 200
    assert resp.raw.endswith(b"\r\n\r\n")
    assert resp.header("Transfer-Encoding") is None


# --- ranges ---

SINGLE = [
    ("bytes=0-0", "bytes 0-0/10", b"0"),
    ("bytes=-3", "bytes 7-9/10", b"789"),
    ("bytes=-20", "bytes 0-9/10", TEN),
    ("bytes=5-100", "bytes 5-9/10", b"56789"),
    ("bytes=5-", "bytes 5-9/10", b"56789"),
    ("bytes= 2 - 4 ", "bytes 2-4/10", b"234"),
    ("BYTES=1-1", "bytes 1-1/10", b"1"),
    # An empty range is skipped when another one is left.
    ("bytes=4-2,6-6", "bytes 6-6/10", b"6"),
]


@pytest.mark.parametrize("value,content_range,body", SINGLE)
def test_single_range(srv, value, content_range, body):
    _, port = srv
    resp = get(port, "/ten.txt", [("Range", value)])
    assert resp.status == 206
    assert resp.reason == "Partial Content"
    assert resp.header("Content-Range") == content_range
    assert resp.header("Content-Length") == str(len(body))
    assert resp.header("Accept-Ranges") is None
    assert resp.body == body


UNSATISFIABLE = [
    "bytes=20-30",
    "bytes=10-",
    "bytes=abc",
    "bytes=5-x",
    "bytes=1-2;",
    "bytes=0-1,",
    "bytes=-",
    "bytes= ,",
    "bytes=99999999999999999999-",
    "bytes=0-99999999999999999999",
    "bytes=3-1",
    # A trailing comma, or a suffix of nothing.
    "bytes=0-0,",
    "bytes=-0",
]


@pytest.mark.parametrize("value", UNSATISFIABLE)
def test_unsatisfiable_or_invalid_range_is_416(srv, value):
    _, port = srv
    with zh.HttpConnection(port) as c:
        resp = c.request("GET", "/ten.txt", headers=[("Range", value)])
        assert resp.status == 416, value
        assert resp.reason == "Range Not Satisfiable"
        assert resp.header("Content-Range") == "bytes */10"
        assert resp.header("Content-Type") == "text/html"
        assert b"<title>416 Range Not Satisfiable</title>" in resp.body
        assert resp.header("Content-Length") == str(len(resp.body))
        # The connection goes on.
        assert c.request("GET", "/ten.txt").body == TEN


IGNORED = [
    # Overlapping ranges add up to more than the length.
    ("/ten.txt", "bytes=0-5,3-8"),
    # A range that starts at 0 and is empty.
    ("/empty.txt", "bytes=0-0"),
    # Not a byte range at all.
    ("/ten.txt", "bytes="),
    ("/ten.txt", "items=0-1"),
    # More ranges than allowed.
    ("/r1/ten.txt", "bytes=0-1,3-4"),
]


@pytest.mark.parametrize("path,value", IGNORED)
def test_ignored_range_gives_the_whole_response(srv, path, value):
    _, port = srv
    resp = get(port, path, [("Range", value)])
    assert resp.status == 200, value
    assert resp.body == (b"" if path == "/empty.txt" else TEN)
    assert resp.header("Accept-Ranges") == "bytes"
    assert resp.header("Content-Range") is None


def test_whole_response_announces_ranges_unless_max_ranges_is_0(srv):
    _, port = srv
    assert get(port, "/ten.txt").header("Accept-Ranges") == "bytes"
    resp = get(port, "/r0/ten.txt", [("Range", "bytes=0-1")])
    assert resp.status == 200
    assert resp.body == TEN
    assert resp.header("Accept-Ranges") is None
    # Bodies the addition filter changes are never cut.
    resp = get(port, "/add/page.html", [("Range", "bytes=0-1")])
    assert resp.status == 200
    assert resp.header("Accept-Ranges") is None
    # Neither are error pages.
    resp = get(port, "/missing.txt", [("Range", "bytes=0-1")])
    assert resp.status == 404
    assert resp.header("Accept-Ranges") is None


def parse_multipart(resp):
    m = re.fullmatch(r"multipart/byteranges; boundary=(\d{11})", resp.header("Content-Type"))
    assert m, resp.header("Content-Type")
    boundary = m.group(1).encode()
    body = resp.body
    assert body.startswith(b"\r\n--" + boundary + b"\r\n")
    assert body.endswith(b"\r\n--" + boundary + b"--\r\n")
    parts = body[:-len(b"\r\n--" + boundary + b"--\r\n")].split(b"\r\n--" + boundary + b"\r\n")
    assert parts[0] == b""
    out = []
    for part in parts[1:]:
        head, _, data = part.partition(b"\r\n\r\n")
        out.append((head.decode().split("\r\n"), data))
    return out


def test_multipart_ranges(srv):
    _, port = srv
    resp = get(port, "/ten.txt", [("Range", "bytes=0-1,3-4,-2")])
    assert resp.status == 206
    assert resp.header("Content-Range") is None
    assert resp.header("Content-Length") == str(len(resp.body))
    parts = parse_multipart(resp)
    # The part type keeps the charset of the whole response's type.
    assert parts == [
        (["Content-Type: text/plain", "Content-Range: bytes 0-1/10"], b"01"),
        (["Content-Type: text/plain", "Content-Range: bytes 3-4/10"], b"34"),
        (["Content-Type: text/plain", "Content-Range: bytes 8-9/10"], b"89"),
    ]


def test_multipart_boundaries_differ_and_keep_alive_works(srv):
    _, port = srv
    with zh.HttpConnection(port) as c:
        first = c.request("GET", "/ten.txt", headers=[("Range", "bytes=0-1,3-4")])
        second = c.request("GET", "/ten.txt", headers=[("Range", "bytes=0-1,3-4")])
    assert first.status == second.status == 206
    assert first.header("Content-Type") != second.header("Content-Type")
    assert [d for _, d in parse_multipart(second)] == [b"01", b"34"]


def test_if_range(srv):
    z, port = srv
    path = z.prefix.html_dir / "ten.txt"
    etag = etag_of(path)
    lm = http_time(int(os.stat(path).st_mtime))
    cases = [
        (etag, 206),
        ("W/" + etag, 200),
        ('"other"', 200),
        (lm, 206),
        (http_time(int(os.stat(path).st_mtime) - 1), 200),
        ("garbage", 200),
    ]
    for value, status in cases:
        resp = get(port, "/ten.txt", [("Range", "bytes=2-3"), ("If-Range", value)])
        assert resp.status == status, value
        assert resp.body == (b"23" if status == 206 else TEN), value
    # Without an ETag the entity-tag form never matches.
    resp = get(port, "/noetag/ten.txt", [("Range", "bytes=2-3"), ("If-Range", etag)])
    assert resp.status == 200
    assert resp.header("ETag") is None


def test_range_on_a_large_file(zelva, port):
    data = os.urandom(300 * 1024 + 7)
    zelva.prefix.write("html/big.bin", data)
    zelva.start(zh.http_conf(port, server="location / { output_buffers 2 4k; }"), ports=port)
    resp = get(port, "/big.bin", [("Range", "bytes=100000-250000")])
    assert resp.status == 206
    assert resp.body == data[100000:250001]
    resp = get(port, "/big.bin", [("Range", "bytes=10-20,200000-200100,-5")])
    assert resp.status == 206
    assert resp.header("Content-Length") == str(len(resp.body))
    assert [d for _, d in parse_multipart(resp)] == [data[10:21], data[200000:200101],
                                                      data[-5:]]


# --- add_header ---

def test_add_header_on_safe_statuses_and_always(srv):
    _, port = srv
    resp = get(port, "/h/ten.txt")
    assert resp.status == 200
    assert resp.header("X-A") == "1"
    assert resp.header("X-B") == "2"
    assert resp.header_all("Cache-Control") == ["one", "two"]
    assert resp.header("Link") == "</x>; rel=next"
    assert resp.header("X-Empty") is None
    # The location's list hides the server's.
    assert resp.header("X-Server") is None

    resp = get(port, "/h/missing.txt")
    assert resp.status == 404
    assert resp.header("X-A") is None
    assert resp.header("X-B") == "2"
    assert resp.header("Cache-Control") is None

    # Ranges and 304 are safe statuses too.
    resp = get(port, "/h/ten.txt", [("Range", "bytes=0-0")])
    assert resp.status == 206
    assert resp.header("X-A") == "1"


def test_server_level_headers_are_inherited(srv):
    _, port = srv
    assert get(port, "/ten.txt").header("X-Server") == "s"
    assert get(port, "/missing.txt").header("X-Server") is None
    # A location with only add_trailer keeps the server's add_header list.
    assert get(port, "/tr/ten.txt").header("X-Server") == "s"


def test_add_header_replaces_etag_and_last_modified(srv):
    z, port = srv
    resp = get(port, "/noetag/ten.txt")
    assert resp.header("ETag") is None
    assert resp.header("Last-Modified") is not None

    lm = "Mon, 01 Jan 2001 00:00:00 GMT"
    resp = get(port, "/lm/ten.txt")
    assert resp.header_all("Last-Modified") == [lm]
    # If-Range, which is decided after the headers are added, compares
    # with the new time.
    resp = get(port, "/lm/ten.txt", [("Range", "bytes=0-0"), ("If-Range", lm)])
    assert resp.status == 206
    real = http_time(int(os.stat(z.prefix.html_dir / "lm/ten.txt").st_mtime))
    resp = get(port, "/lm/ten.txt", [("Range", "bytes=0-0"), ("If-Range", real)])
    assert resp.status == 200


# --- expires ---

def check_expiry(resp, expires_at, max_age, slack=5):
    got = parse_http_time(resp.header("Expires"))
    assert abs(got - expires_at) <= slack, (resp.header("Expires"), expires_at)
    cc = resp.header_all("Cache-Control")
    assert len(cc) == 1
    if max_age is None:
        assert cc == ["no-cache"]
    else:
        m = re.fullmatch(r"max-age=(\d+)", cc[0])
        assert m, cc
        assert abs(int(m.group(1)) - max_age) <= slack


def test_expires_in_an_hour(srv):
    _, port = srv
    now = time.time()
    resp = get(port, "/e1h/ten.txt")
    check_expiry(resp, now + 3600, 3600)
    assert resp.header("Cache-Control") == "max-age=3600"
    # Never on an error page.
    resp = get(port, "/e1h/missing.txt")
    assert resp.status == 404
    assert resp.header("Expires") is None
    assert resp.header("Cache-Control") is None


def test_expires_negative_and_zero(srv):
    _, port = srv
    now = time.time()
    resp = get(port, "/eneg/ten.txt")
    check_expiry(resp, now - 1, None)
    resp = get(port, "/ezero/ten.txt")
    assert resp.header("Expires") == resp.header("Date")
    assert resp.header("Cache-Control") == "max-age=0"


def test_expires_modified(srv):
    z, port = srv
    mtime = int(os.stat(z.prefix.html_dir / "emod/ten.txt").st_mtime)
    resp = get(port, "/emod/ten.txt")
    assert resp.header("Expires") == http_time(mtime + 86400)
    assert resp.header("Cache-Control") == "no-cache"


def test_expires_daily(srv):
    _, port = srv
    now = time.time()
    t = time.localtime(now)
    target = time.mktime((t.tm_year, t.tm_mon, t.tm_mday, 15, 30, 0, 0, 0, -1))
    if target <= now:
        target = time.mktime((t.tm_year, t.tm_mon, t.tm_mday + 1, 15, 30, 0, 0, 0, -1))
    resp = get(port, "/edaily/ten.txt")
    check_expiry(resp, target, target - now)


@pytest.mark.parametrize("loc,expires,cc", [
    ("eepoch", "Thu, 01 Jan 1970 00:00:01 GMT", "no-cache"),
    ("emax", "Thu, 31 Dec 2037 23:55:55 GMT", "max-age=315360000"),
])
def test_expires_fixed_dates(srv, loc, expires, cc):
    _, port = srv
    resp = get(port, f"/{loc}/ten.txt")
    assert resp.header("Expires") == expires
    assert resp.header_all("Cache-Control") == [cc]


def test_expires_off_and_age_removed(srv):
    _, port = srv
    resp = get(port, "/eoff/ten.txt")
    assert resp.header("Expires") is None
    assert resp.header("Cache-Control") is None
    # The expiry removes an Age line; add_header then sets it again, since
    # the headers come after the expiry.
    now = time.time()
    resp = get(port, "/eplus/ten.txt")
    check_expiry(resp, now + 90, 90)
    assert resp.header_all("Age") == ["100"]


# --- configuration errors ---

BAD = [
    ("expires 1h; expires 2h;", '"expires" directive is duplicate'),
    ("expires modifed 1h;", '"expires" directive invalid value'),
    ("expires @25h;", '"expires" directive daily time value must be less than 24 hours'),
    ("expires modified @1h;",
     '"expires" directive daily time cannot be used with "modified" parameter'),
    ("expires 1x;", '"expires" directive invalid value'),
    ("expires modified epoch;", '"expires" directive invalid value'),
    ("add_header X-A 1 sometimes;", 'invalid parameter "sometimes"'),
    ("add_trailer X-A 1 sometimes;", 'invalid parameter "sometimes"'),
]


@pytest.mark.parametrize("directive,message", BAD)
def test_configuration_errors(zelva, port, directive, message):
    res = zelva.test_config(zh.http_conf(port, server=directive))
    assert res.returncode != 0
    assert message in res.err, res.err


@pytest.mark.parametrize("directive", [
    "expires @24h;",
    "expires modified -1d;",
    "expires epoch;",
    "expires max;",
    "expires off;",
    "expires +0;",
    "add_header X-A 1 always;",
    'add_header X-A "";',
    "add_trailer X-A 1 always;",
    "location / { if_modified_since exact; expires 1d; }",
])
def test_accepted_configurations(zelva, port, directive):
    res = zelva.test_config(zh.http_conf(port, server=directive))
    assert res.returncode == 0, res.err
