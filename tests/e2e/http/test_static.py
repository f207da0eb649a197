"""Static files end to end, over raw sockets and curl: the response header
as the header writer builds it (status line, Server, Date, Content-Type from
`types`, Content-Length, Last-Modified, ETag, Connection), conditional
requests (304 and 412), the 301 for a directory named without its slash,
index and random_index, missing files and their log lines, gzip_static,
HEAD, a large file byte for byte, keep-alive and pipelining across several
files, output_buffers, the open-file cache noticing changed files, and that
no header value can carry a CR or LF into the response.

One module-scoped server serves most tests; tests that need another
configuration start their own.
"""

import email.utils
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import time

import pytest

import zelva_harness as zh

DATE_RE = r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"

TYPES = """
types {
    text/html   html;
    text/plain  txt;
    image/gif   gif;
    application/javascript js;
}
default_type application/octet-stream;
"""

SERVER = """
location /nolog/ { log_not_found off; }
location /gz/ { gzip_static on; }
location /gzvary/ { gzip_static on; gzip_vary on; }
location /gzalways/ { gzip_static always; }
location /exact/ { if_modified_since exact; }
location /before/ { if_modified_since before; }
location /imsoff/ { if_modified_since off; }
location /idx/ { index a.html b.html; }
location /idxabs/ { index a.html /fallback.html; }
location /idxoff/ { index off; }
location /rnd/ { random_index on; }
location /small/ { output_buffers 1 1k; }
location /noabs/ { absolute_redirect off; }
location /bad/ { error_page 404 "http://example.com/a\\r\\nX-Injected: yes"; }
location /ep412/ { error_page 412 /a.txt; }
location /hdr/ { add_header X-Name $uri; }
location /hdralways/ { add_header X-Name $uri always; }
location ~ ^/short/([^/]*)$ { add_header X-Name $1 always; }
"""

BIG_SIZE = 6 * 1024 * 1024 + 12345


def etag_of(path):
    st = os.stat(path)
    return '"%x-%x"' % (int(st.st_mtime), st.st_size)


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("static") / "prefix")
    prefix.write("html/index.html", "<p>home</p>\n")
    prefix.write("html/a.txt", "alpha text\n")
    prefix.write("html/page.html", "<b>page</b>")
    prefix.write("html/noext", "no extension")
    prefix.write("html/empty.txt", "")
    prefix.write("html/dir/index.html", "dir index")
    prefix.write("html/my dir/index.html", "spaced")
    prefix.write("html/noindex/other.txt", "x")
    prefix.write("html/gz/a.txt", "plain gz text\n")
    prefix.write("html/gz/a.txt.gz", gzip.compress(b"compressed gz text\n", mtime=0))
    prefix.write("html/gz/b.txt", "no sibling\n")
    prefix.write("html/gz/d.txt", "sibling is a dir\n")
    (prefix.html_dir / "gz/d.txt.gz").mkdir()
    for loc in ("gzvary", "gzalways"):
        prefix.write(f"html/{loc}/a.txt", "plain gz text\n")
        prefix.write(f"html/{loc}/a.txt.gz", gzip.compress(b"compressed gz text\n", mtime=0))
        prefix.write(f"html/{loc}/b.txt", "no sibling\n")
    for loc in ("exact", "before", "imsoff"):
        prefix.write(f"html/{loc}/f.txt", "conditional\n")
    prefix.write("html/ep412/f.txt", "guarded")
    for name in ("a\rb", "a\nb"):
        (prefix.html_dir / "crlf" / name).mkdir(parents=True)
    prefix.write("html/hdr/x\r", "cr")
    for name in ("\n", "\rx", "xy\r", "ab\rcdefghi", "abcdefghij\n"):
        prefix.write("html/hdr/" + name, "crlf")
    prefix.write("html/idx/b.html", "bee")
    prefix.write("html/idx/only-a/a.html", "ay")
    prefix.write("html/idxabs/x.txt", "x")
    prefix.write("html/fallback.html", "fallback page")
    prefix.write("html/idxoff/index.html", "never")
    prefix.write("html/rnd/one.txt", "1")
    prefix.write("html/rnd/two.txt", "2")
    prefix.write("html/rnd/.hidden", "h")
    (prefix.html_dir / "rnd/sub").mkdir()
    (prefix.html_dir / "rnd/onlydirs/d1").mkdir(parents=True)
    prefix.write("html/rnd/onlydirs/.dot", "d")
    big = os.urandom(BIG_SIZE)
    prefix.write("html/big.bin", big)
    prefix.write("html/small/big.bin", big)
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=TYPES + "keepalive_timeout 60s;"),
            ports=port)
    yield z, port, big
    z.cleanup()


def get(port, path, method="GET", headers=(), version="HTTP/1.1", host="localhost"):
    return zh.http_request(port, method, path, list(headers), version=version, host=host)


def log_texts(prefix):
    return [re.sub(r"^\*\d+ ", "", e.text) for e in zh.parse_log(prefix.error_log())]


def wait_log(prefix, fragment):
    def found():
        return [t for t in log_texts(prefix) if fragment in t]
    return zh.wait_until(found, zh.START_TIMEOUT, repr(fragment))


# --- one file, its header line by line ---

def test_file_has_the_headers_of_a_static_response(srv):
    z, port, _ = srv
    path = z.prefix.html_dir / "a.txt"
    st = os.stat(path)

    resp = get(port, "/a.txt")
    assert resp.status == 200
    assert resp.body == b"alpha text\n"

    lines = resp.raw.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    assert lines[1] == "Server: " + zh.VERSION
    assert re.fullmatch("Date: " + DATE_RE, lines[2])
    # The writer's own lines come in this order, the header list after them.
    assert lines[3:7] == ["Content-Type: text/plain",
                          f"Content-Length: {st.st_size}",
                          f"Last-Modified: {http_date(st.st_mtime)}",
                          "Connection: close"]
    assert resp.header("ETag") == etag_of(path)
    assert len(resp.header_all("Content-Length")) == 1


@pytest.mark.parametrize("path,ctype", [
    ("/page.html", "text/html"),
    ("/a.txt", "text/plain"),
    ("/noext", "application/octet-stream"),
    ("/index.html", "text/html"),
])
def test_content_type_comes_from_types(srv, path, ctype):
    _, port, _ = srv
    assert get(port, path).header("Content-Type") == ctype


def test_empty_file(srv):
    z, port, _ = srv
    resp = get(port, "/empty.txt")
    assert resp.status == 200
    assert resp.header("Content-Length") == "0"
    assert resp.body == b""
    assert resp.header("ETag") == etag_of(z.prefix.html_dir / "empty.txt")


def test_each_file_keeps_its_own_validators_on_one_connection(srv):
    # Files of the same size and time and of different ones, alternating:
    # each answer carries the tag and date of its own file.
    z, port, _ = srv
    html = z.prefix.html_dir
    z.prefix.write("html/same1.txt", "same")
    z.prefix.write("html/same2.txt", "same")
    z.prefix.write("html/other.txt", "a longer one")
    os.utime(html / "same1.txt", (1000000000, 1000000000))
    os.utime(html / "same2.txt", (1000000000, 1000000000))
    os.utime(html / "other.txt", (1700000000, 1700000000))
    names = ["same1.txt", "other.txt", "same2.txt", "a.txt", "same1.txt", "other.txt"]
    with zh.HttpConnection(port) as c:
        for name in names:
            resp = c.request("GET", "/" + name)
            assert resp.status == 200
            assert resp.header("ETag") == etag_of(html / name), name
            assert resp.header("Last-Modified") == http_date((html / name).stat().st_mtime)


def test_http10_gets_an_http11_status_line_and_0_9_no_header(srv):
    _, port, _ = srv
    resp = get(port, "/a.txt", version="HTTP/1.0", host=None)
    assert resp.raw.startswith(b"HTTP/1.1 200 OK\r\n")
    assert resp.header("Connection") == "close"

    raw = zh.raw_exchange(port, b"GET /a.txt\r\n")
    assert raw == b"alpha text\n"


def test_head_sends_the_header_only(srv):
    _, port, _ = srv
    with zh.HttpConnection(port) as c:
        head = c.request("HEAD", "/a.txt")
        assert head.status == 200
        assert head.header("Content-Length") == "11"
        assert head.body == b""
        # Nothing but the header was sent: the next response follows at once.
        nxt = c.request("GET", "/page.html")
        assert nxt.status == 200 and nxt.body == b"<b>page</b>"


@pytest.mark.parametrize("method", ["PUT", "DELETE"])
def test_other_methods_on_a_file_are_not_allowed(srv, method):
    _, port, _ = srv
    assert get(port, "/a.txt", method=method).status == 405


def test_post_to_a_file_is_not_allowed(srv):
    _, port, _ = srv
    resp = zh.http_request(port, "POST", "/a.txt", body=b"x=1")
    assert resp.status == 405


# --- conditional requests ---

def test_if_modified_since_and_if_none_match(srv):
    z, port, _ = srv
    path = z.prefix.html_dir / "a.txt"
    lm = http_date(os.stat(path).st_mtime)
    tag = etag_of(path)

    cases = [
        ([("If-Modified-Since", lm)], 304),
        ([("If-None-Match", tag)], 304),
        ([("If-None-Match", "W/" + tag)], 304),
        ([("If-None-Match", f'"nope", {tag}')], 304),
        ([("If-None-Match", f'"nope" ,\t{tag}\t')], 304),
        ([("If-None-Match", "*")], 304),
        ([("If-None-Match", '"nope"')], 200),
        ([("If-None-Match", tag[:-1])], 200),
        ([("If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT")], 200),
        ([("If-Modified-Since", "garbage")], 200),
        # Both present: If-None-Match decides.
        ([("If-Modified-Since", lm), ("If-None-Match", '"nope"')], 200),
        ([("If-Modified-Since", lm), ("If-None-Match", tag)], 304),
    ]
    for headers, status in cases:
        resp = get(port, "/a.txt", headers=headers)
        assert resp.status == status, headers
        if status == 304:
            assert resp.raw.startswith(b"HTTP/1.1 304 Not Modified\r\n")
            assert resp.header("Content-Length") is None
            assert resp.header("Content-Type") is None
            assert resp.header("ETag") == tag
            assert resp.header("Last-Modified") == lm
            assert resp.body == b""
        else:
            assert resp.body == b"alpha text\n"


def test_if_match_and_if_unmodified_since(srv):
    z, port, _ = srv
    path = z.prefix.html_dir / "a.txt"
    mtime = os.stat(path).st_mtime
    tag = etag_of(path)

    cases = [
        ([("If-Match", tag)], 200),
        ([("If-Match", "*")], 200),
        ([("If-Match", f'"x", {tag}')], 200),
        # A weak item never matches strongly.
        ([("If-Match", "W/" + tag)], 412),
        ([("If-Match", '"x"')], 412),
        ([("If-Unmodified-Since", http_date(mtime))], 200),
        ([("If-Unmodified-Since", http_date(mtime + 10))], 200),
        ([("If-Unmodified-Since", http_date(mtime - 10))], 412),
        ([("If-Unmodified-Since", "garbage")], 412),
    ]
    for headers, status in cases:
        resp = get(port, "/a.txt", headers=headers)
        assert resp.status == status, headers
        if status == 412:
            assert resp.raw.startswith(b"HTTP/1.1 412 Precondition Failed\r\n")


def test_etag_condition_takes_precedence_over_its_date_twin(srv):
    # RFC 9110, 13.2.2: If-Match makes If-Unmodified-Since irrelevant, and
    # If-None-Match makes If-Modified-Since irrelevant.
    z, port, _ = srv
    path = z.prefix.html_dir / "a.txt"
    mtime = os.stat(path).st_mtime
    tag = etag_of(path)
    old, now = http_date(mtime - 3600), http_date(mtime)

    cases = [
        ([("If-None-Match", tag), ("If-Modified-Since", old)], 304),
        ([("If-None-Match", '"nope"'), ("If-Modified-Since", now)], 200),
        ([("If-Match", tag), ("If-Unmodified-Since", old)], 200),
        ([("If-Match", '"nope"'), ("If-Unmodified-Since", now)], 412),
        # Each pair in either order.
        ([("If-Modified-Since", old), ("If-None-Match", tag)], 304),
        ([("If-Unmodified-Since", old), ("If-Match", tag)], 200),
        # All four: If-Match passes, then If-None-Match decides.
        ([("If-Match", tag), ("If-Unmodified-Since", old), ("If-None-Match", tag),
          ("If-Modified-Since", old)], 304),
    ]
    for headers, status in cases:
        assert get(port, "/a.txt", headers=headers).status == status, headers


def test_precondition_answers_keep_the_connection(srv):
    # Each answer is followed by another request on the same connection.
    z, port, _ = srv
    path = z.prefix.html_dir / "a.txt"
    tag = etag_of(path)
    old = http_date(os.stat(path).st_mtime - 3600)

    cases = [
        ("/a.txt", [("If-Match", '"nope"')], 412),
        ("/a.txt", [("If-Unmodified-Since", old)], 412),
        # The 412 answered by an error_page target.
        ("/ep412/f.txt", [("If-Match", '"nope"')], 412),
        ("/a.txt", [("If-None-Match", tag)], 304),
        ("/a.txt", [("Range", "bytes=500-")], 416),
    ]
    with zh.HttpConnection(port) as c:
        for path, headers, status in cases:
            resp = c.request("GET", path, headers=headers)
            assert resp.status == status, (path, headers)
            assert resp.header("Connection") == "keep-alive", (path, headers)
            assert c.request("GET", "/a.txt").body == b"alpha text\n", (path, headers)


def test_if_modified_since_modes(srv):
    z, port, _ = srv
    mtime = os.stat(z.prefix.html_dir / "exact/f.txt").st_mtime
    later = http_date(mtime + 1)
    same = http_date(mtime)

    assert get(port, "/exact/f.txt", headers=[("If-Modified-Since", later)]).status == 200
    assert get(port, "/exact/f.txt", headers=[("If-Modified-Since", same)]).status == 304
    assert get(port, "/before/f.txt", headers=[("If-Modified-Since", later)]).status == 304
    assert get(port, "/before/f.txt",
               headers=[("If-Modified-Since", http_date(mtime - 1))]).status == 200
    assert get(port, "/imsoff/f.txt", headers=[("If-Modified-Since", same)]).status == 200


def test_conditionals_with_curl(srv):
    z, port, _ = srv
    url = f"http://127.0.0.1:{port}/a.txt"
    tag = etag_of(z.prefix.html_dir / "a.txt")
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "-H", f"If-None-Match: {tag}", url],
                         capture_output=True, timeout=zh.IO_TIMEOUT, check=True)
    assert out.stdout == b"304"
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-z",
                          str(z.prefix.html_dir / "a.txt"), url],
                         capture_output=True, timeout=zh.IO_TIMEOUT, check=True)
    assert out.stdout == b"304"


# --- directories and indexes ---

@pytest.mark.parametrize("path,location", [
    ("/dir", "/dir/"),
    ("/dir?a=1", "/dir/?a=1"),
    ("/my%20dir", "/my%20dir/"),
])
def test_directory_without_slash_is_redirected(srv, path, location):
    _, port, _ = srv
    resp = get(port, path)
    assert resp.status == 301
    assert resp.header("Location") == f"http://localhost:{port}{location}"


def test_redirect_location_follows_the_redirect_settings(srv):
    _, port, _ = srv
    resp = get(port, "/dir", host="example.org")
    assert resp.header("Location") == f"http://example.org:{port}/dir/"
    (srv[0].prefix.html_dir / "noabs/sub").mkdir(parents=True, exist_ok=True)
    resp = get(port, "/noabs/sub")
    assert resp.status == 301
    assert resp.header("Location") == "/noabs/sub/"


def test_post_to_a_directory_is_redirected_too(srv):
    _, port, _ = srv
    resp = zh.http_request(port, "POST", "/dir", body=b"x")
    assert resp.status == 301


def test_index_files(srv):
    _, port, _ = srv
    cases = [
        ("/", 200, b"<p>home</p>\n"),
        ("/dir/", 200, b"dir index"),
        ("/my%20dir/", 200, b"spaced"),
        ("/idx/", 200, b"bee"),                 # a.html missing, b.html there
        ("/idx/only-a/", 200, b"ay"),
        ("/idxabs/", 200, b"fallback page"),    # redirected without a test
        ("/noindex/", 403, None),               # nobody answers: the core's 403
        ("/idxoff/", 403, None),
        ("/idx/missing-dir/", 404, None),
    ]
    for path, status, body in cases:
        resp = get(port, path)
        assert resp.status == status, path
        if body is not None:
            assert resp.body == body, path


def test_index_keeps_the_arguments(srv):
    z, port, _ = srv
    resp = get(port, "/dir/?q=1")
    assert resp.status == 200 and resp.body == b"dir index"


def test_missing_directory_of_an_index_is_logged(srv):
    z, port, _ = srv
    # The platform reports a missing directory on the way as "path not found".
    assert get(port, "/idx/gone/").status == 404
    wait_log(z.prefix, f'"{z.prefix.html_dir}/idx/gone/a.html" is not found '
                       '(3: No such file or directory)')


def test_random_index(srv):
    _, port, _ = srv
    seen = set()
    for _ in range(40):
        resp = get(port, "/rnd/")
        assert resp.status == 200
        seen.add(resp.body)
        if seen == {b"1", b"2"}:
            break
    # Only the two files; never the hidden one or the subdirectory.
    assert seen == {b"1", b"2"}

    # Only subdirectories and dot files: declined, so the core answers.
    assert get(port, "/rnd/onlydirs/").status == 403
    assert get(port, "/rnd/none/").status == 404


# --- missing files ---

def test_missing_file_is_404_and_logged(srv):
    z, port, _ = srv
    resp = get(port, "/no-such-file.txt")
    assert resp.status == 404
    wait_log(z.prefix, f'CreateFile() "{z.prefix.html_dir}/no-such-file.txt" failed '
                       '(2: No such file or directory)')

    assert get(port, "/nolog/quiet.txt").status == 404
    # Something logged after it shows that the quiet one would be there by now.
    assert get(port, "/no-such-either").status == 404
    wait_log(z.prefix, "no-such-either")
    assert not [t for t in log_texts(z.prefix) if "quiet.txt" in t]


def test_missing_directory_on_the_way(srv):
    z, port, _ = srv
    assert get(port, "/no/such/dir/file.txt").status == 404
    assert get(port, "/a.txt/below").status == 404


# --- gzip_static ---

def test_gzip_static_serves_the_sibling_to_a_gzip_client(srv):
    z, port, _ = srv
    gz = z.prefix.html_dir / "gz/a.txt.gz"

    resp = get(port, "/gz/a.txt", headers=[("Accept-Encoding", "gzip, deflate")])
    assert resp.status == 200
    assert resp.header("Content-Encoding") == "gzip"
    assert resp.header("Content-Type") == "text/plain"
    assert resp.header("Content-Length") == str(os.path.getsize(gz))
    assert resp.header("ETag") == etag_of(gz)
    assert gzip.decompress(resp.body) == b"compressed gz text\n"
    assert resp.header("Vary") is None

    plain = get(port, "/gz/a.txt")
    assert plain.body == b"plain gz text\n"
    assert plain.header("Content-Encoding") is None
    assert plain.header("Vary") is None

    # No sibling, or a directory in its place: the plain file.
    for path in ("/gz/b.txt", "/gz/d.txt"):
        resp = get(port, path, headers=[("Accept-Encoding", "gzip")])
        assert resp.status == 200 and resp.header("Content-Encoding") is None, path


def test_gzip_static_with_vary(srv):
    _, port, _ = srv
    resp = get(port, "/gzvary/a.txt", headers=[("Accept-Encoding", "gzip")])
    assert resp.header("Content-Encoding") == "gzip"
    assert resp.header_all("Vary") == ["Accept-Encoding"]

    resp = get(port, "/gzvary/a.txt")
    assert resp.body == b"plain gz text\n"
    assert resp.header_all("Vary") == ["Accept-Encoding"]

    resp = get(port, "/gzvary/b.txt")
    assert resp.header("Vary") is None


def test_gzip_static_always(srv):
    _, port, _ = srv
    resp = get(port, "/gzalways/a.txt")
    assert resp.header("Content-Encoding") == "gzip"
    assert gzip.decompress(resp.body) == b"compressed gz text\n"
    assert resp.header("Vary") is None


def test_gzip_static_with_curl(srv):
    _, port, _ = srv
    out = subprocess.run(["curl", "-s", "--compressed", "-D", "-",
                          f"http://127.0.0.1:{port}/gz/a.txt"],
                         capture_output=True, timeout=zh.IO_TIMEOUT, check=True)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    assert b"\r\nContent-Encoding: gzip" in head
    assert body == b"compressed gz text\n"


# --- large files, keep-alive ---

def test_large_file_arrives_byte_exact(srv):
    _, port, big = srv
    resp = get(port, "/big.bin")
    assert resp.status == 200
    assert resp.header("Content-Length") == str(BIG_SIZE)
    assert hashlib.sha256(resp.body).digest() == hashlib.sha256(big).digest()

    # Through one small output buffer: many passes of the copy filter.
    resp = get(port, "/small/big.bin")
    assert resp.body == big


def test_large_file_with_curl(srv, tmp_path):
    _, port, big = srv
    out = tmp_path / "big.bin"
    subprocess.run(["curl", "-s", "-o", str(out), f"http://127.0.0.1:{port}/big.bin"],
                   timeout=60, check=True)
    assert out.read_bytes() == big


def test_keepalive_and_pipelining_across_files(srv):
    z, port, big = srv
    files = [("/a.txt", b"alpha text\n"), ("/page.html", b"<b>page</b>"),
             ("/big.bin", big), ("/", b"<p>home</p>\n"), ("/empty.txt", b""),
             ("/missing.txt", None), ("/a.txt", b"alpha text\n")]
    with zh.HttpConnection(port) as c:
        for path, body in files:
            resp = c.request("GET", path)
            assert resp.header("Connection") == "keep-alive", path
            if body is None:
                assert resp.status == 404
            else:
                assert resp.status == 200 and resp.body == body, path

        # Pipelined: all requests at once, the answers in order.
        c.send(b"".join(zh.build_request("GET", p) for p, _ in files))
        for path, body in files:
            resp = c.read_response()
            if body is not None:
                assert resp.body == body, path
        assert c.request("GET", "/a.txt").body == b"alpha text\n"


def test_keepalive_header_timeout(zelva, port):
    zelva.prefix.write("html/k.txt", "k")
    zelva.start(zh.http_conf(port, http="keepalive_timeout 30s 17s;"), ports=port)
    with zh.HttpConnection(port) as c:
        resp = c.request("GET", "/k.txt")
        assert resp.header("Connection") == "keep-alive"
        assert resp.header("Keep-Alive") == "timeout=17"


def test_server_tokens_off(zelva, port):
    zelva.prefix.write("html/k.txt", "k")
    zelva.start(zh.http_conf(port, http="server_tokens off;"), ports=port)
    resp = get(port, "/k.txt")
    assert resp.header("Server") == zh.NAME


# --- the open-file cache ---

def test_open_file_cache_serves_and_notices_changes(zelva, port):
    p = zelva.prefix
    p.write("html/c.txt", "first")
    http = ("open_file_cache max=16 inactive=60s;\n"
            "open_file_cache_valid 1s;\n"
            "open_file_cache_min_uses 1;\n"
            "open_file_cache_errors on;\n")
    zelva.start(zh.http_conf(port, http=http), ports=port)

    with zh.HttpConnection(port) as c:
        for _ in range(5):
            resp = c.request("GET", "/c.txt")
            assert resp.status == 200 and resp.body == b"first"

    # Changed in place (same file, another size and time).
    with open(p.html_dir / "c.txt", "w") as f:
        f.write("second, longer")
    os.utime(p.html_dir / "c.txt", (time.time() + 5, time.time() + 5))

    def changed():
        resp = get(port, "/c.txt")
        # Whatever is served must be consistent: length and body agree.
        assert int(resp.header("Content-Length")) == len(resp.body)
        return resp if resp.body == b"second, longer" else None

    resp = zh.wait_until(changed, 20, "the changed file")
    assert resp.header("ETag") == etag_of(p.html_dir / "c.txt")

    # Replaced by another file under the same name.
    p.write("html/new.txt", "third")
    os.replace(p.html_dir / "new.txt", p.html_dir / "c.txt")
    zh.wait_until(lambda: get(port, "/c.txt").body == b"third", 20, "the replaced file")

    # A cached failure, then the file appears.
    assert get(port, "/later.txt").status == 404
    assert get(port, "/later.txt").status == 404
    p.write("html/later.txt", "here now")
    zh.wait_until(lambda: get(port, "/later.txt").status == 200, 20, "the new file")

    # Deleted.
    os.unlink(p.html_dir / "c.txt")
    zh.wait_until(lambda: get(port, "/c.txt").status == 404, 20, "the deleted file")

    # Directories go through the cache too.
    (p.html_dir / "d").mkdir()
    p.write("html/d/index.html", "d index")
    for _ in range(3):
        assert get(port, "/d").status == 301
        assert get(port, "/d/").body == b"d index"


def test_open_file_cache_with_many_files_and_a_small_max(zelva, port):
    p = zelva.prefix
    for i in range(20):
        p.write(f"html/f{i}.txt", f"file {i}")
    zelva.start(zh.http_conf(port, http="open_file_cache max=3 inactive=1s;"), ports=port)
    with zh.HttpConnection(port) as c:
        for _ in range(3):
            for i in range(20):
                assert c.request("GET", f"/f{i}.txt").body == f"file {i}".encode()


# --- the header writer refuses CR and LF in values ---

def test_no_crlf_reaches_the_response_header(srv):
    z, port, _ = srv
    resp = get(port, "/bad/missing")
    assert resp.status == 500
    assert b"X-Injected" not in resp.raw
    wait_log(z.prefix, 'response header "Location" contains CR or LF')

    # The connection and the server are fine afterwards.
    assert get(port, "/a.txt").body == b"alpha text\n"


# A name with CR or LF: the redirect escapes it; a header that takes it
# (add_header, also on the error page with "always") makes a 500 without
# that header, and the error log says which header.
CRLF_CASES = [
    ("/crlf/a%0Db", 301, "/crlf/a%0Db/", None),
    ("/crlf/a%0Ab", 301, "/crlf/a%0Ab/", None),
    ("/hdr/x%0D", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdralways/missing%0A", 500, None, 'response header "X-Name" contains CR or LF'),
    # The header writer looks at values eight bytes at a time: the byte at
    # several places of a word, at a word's end and in the tail after words.
    ("/hdralways/%0Dxxxxxxxxxxxxxxxxxxxx", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdralways/ab%0Dcdefgh", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdralways/abcd%0A", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdralways/abcdefghijklmnopqrstu%0A", 500, None,
     'response header "X-Name" contains CR or LF'),
    # Texts of 4 to 8 bytes are read as two overlapping halves, 16 bytes as
    # two words: the byte in either half, in both, and at either end.
    ("/hdr/%0A", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdr/%0Dx", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdr/xy%0D", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdr/ab%0Dcdefghi", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/hdr/abcdefghij%0A", 500, None, 'response header "X-Name" contains CR or LF'),
    # Texts of 1 to 3 bytes: the byte first, in the middle, last.
    ("/short/%0D", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/short/a%0Ab", 500, None, 'response header "X-Name" contains CR or LF'),
    ("/short/ab%0D", 500, None, 'response header "X-Name" contains CR or LF'),
]


@pytest.mark.parametrize("path,status,location,logged", CRLF_CASES,
                         ids=[c[0] for c in CRLF_CASES])
def test_names_with_crlf_get_an_answer(srv, path, status, location, logged):
    z, port, _ = srv
    resp = get(port, path)
    assert resp.status == status
    assert resp.header("X-Name") is None
    lines = resp.raw[:resp.raw.index(b"\r\n\r\n")].split(b"\r\n")
    assert not [line for line in lines if b"\r" in line or b"\n" in line], lines
    if location:
        assert resp.header("Location") == f"http://localhost:{port}{location}"
    if logged:
        wait_log(z.prefix, logged)
    assert get(port, "/a.txt").body == b"alpha text\n"


@pytest.mark.parametrize("value", ["a", "ab", "abc", "abcd", "abcdefgh", "abcdefghi"])
def test_header_values_without_crlf_go_out(srv, value):
    _, port, _ = srv
    resp = get(port, "/short/" + value)
    assert resp.status == 404
    assert resp.header("X-Name") == value


def test_default_configuration_is_valid(zelva):
    root = zh.REPO_ROOT
    shutil.copy(root / "conf/zelva.conf", zelva.prefix.conf_file)
    res = zelva.test_config()
    assert res.returncode == 0, res


# --- the write filter's rate limit, the addition filter ---

def test_rate_limited_response_arrives_whole(zelva, port):
    body = os.urandom(300 * 1024)
    zelva.prefix.write("html/slow.bin", body)
    zelva.start(zh.http_conf(port, http="limit_rate 256k; limit_rate_after 64k;"), ports=port)
    with zh.HttpConnection(port) as c:
        assert c.request("GET", "/slow.bin").body == body
        # The rate state is per request: the next one starts afresh.
        assert c.request("GET", "/slow.bin").body == body


def test_addition_wraps_html_responses(zelva, port):
    p = zelva.prefix
    p.write("html/add/page.html", "<main>")
    p.write("html/add/page.txt", "plain")
    p.write("html/parts/before.html", "<before>")
    p.write("html/parts/after.html", "<after>")
    server = ("location /add/ { add_before_body /parts/before.html; "
              "add_after_body /parts/after.html; }")
    zelva.start(zh.http_conf(port, server=server, http=TYPES), ports=port)

    resp = get(port, "/add/page.html")
    assert resp.status == 200
    assert resp.body == b"<before><main><after>"
    assert resp.header("Content-Length") is None
    assert resp.header("Accept-Ranges") is None
    assert resp.header("ETag").startswith('W/"')

    # Another type, or another status: untouched.
    resp = get(port, "/add/page.txt")
    assert resp.body == b"plain"
    assert resp.header("Content-Length") == "5"
    assert get(port, "/add/missing.html").status == 404
