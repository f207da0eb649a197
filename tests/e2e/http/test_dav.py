"""WebDAV end to end: PUT (new file 201 with Location, again 204, a
collection 409, Content-Range 501, the Date header as modification time,
missing directories with and without create_full_put_path, a large body
through the temporary file, curl -T), DELETE (files, trees, the trailing
slash and Depth rules, min_delete_depth), MKCOL, COPY and MOVE of files and
trees with the Destination, Depth and Overwrite rules, and that no
Destination can name a file outside the location's root or alias, nor the
source itself or a path inside it.

Every test runs under poll and under the completion port: the PUT body is
read into a temporary file that is moved into place, and under the
completion port a posted read fills its buffer after the call returned.

What is subtle: methods that the location does not enable (and PROPFIND,
which is never handled) go on to the static handler, which answers 405.
DAV_LOG_LEVEL=debug in the environment runs the shared server with debug
logging, which walks every debug line of the module too.
"""

import email.utils
import os
import shutil
import subprocess

import pytest

import zelva_harness as zh

ALL = "dav_methods put delete mkcol copy move;"


@pytest.fixture(scope="module", params=["poll", "iocp"])
def srv(request, zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("dav") / "prefix")
    prefix.write("html/keep.txt", "keep")
    prefix.write("aliased/a.txt", "in alias")
    prefix.write("outside/secret.txt", "secret")
    port = zh.free_port()
    aliased = prefix.path("aliased")
    server = f"""
client_body_buffer_size 4k;
client_max_body_size 0;
location / {{ {ALL} }}
location /limited/ {{ dav_methods put; client_max_body_size 10; }}
location /full/ {{ {ALL} create_full_put_path on; dav_access group:rw all:r; }}
location /deep/ {{ dav_methods delete; min_delete_depth 2; }}
location /ro/ {{ }}
location /al/ {{ alias {aliased}/; {ALL} }}
"""
    z = zh.Zelva(zelva_bin, prefix)
    z.start(zh.http_conf(port, server=server, events=f"use {request.param};",
                         error_log_level=os.environ.get("DAV_LOG_LEVEL", "info")), ports=port)
    yield port, prefix
    z.cleanup()


def req(port, method, path, headers=None, body=b""):
    return zh.http_request(port, method, path, headers=headers or {}, body=body)


def html(prefix, rel=""):
    return prefix.html_dir / rel


def put(port, path, body=b"data", headers=None):
    h = {"Content-Length": str(len(body))}
    h.update(headers or {})
    return req(port, "PUT", path, h, body)


# --- PUT --------------------------------------------------------------------


def test_put_new_then_again(srv):
    port, prefix = srv
    r = put(port, "/p1.txt", b"first")
    assert r.status == 201, r
    assert r.header("Location").endswith("/p1.txt")
    assert r.header("Content-Length") == "0" and r.body == b""
    assert html(prefix, "p1.txt").read_bytes() == b"first"

    r = put(port, "/p1.txt", b"second body")
    assert r.status == 204, r
    assert r.header("Location") is None
    assert html(prefix, "p1.txt").read_bytes() == b"second body"

    # What is stored is what GET serves.
    r = req(port, "GET", "/p1.txt")
    assert r.status == 200 and r.body == b"second body"


def test_put_escaped_location_and_empty_body(srv):
    port, prefix = srv
    r = put(port, "/with%20space.txt", b"")
    assert r.status == 201, r
    assert r.header("Location").endswith("/with%20space.txt")
    assert html(prefix, "with space.txt").read_bytes() == b""


def test_put_large_body_through_temp_file(srv):
    port, prefix = srv
    data = os.urandom(300 * 1024)
    r = put(port, "/big.bin", data)
    assert r.status == 201, r
    assert html(prefix, "big.bin").read_bytes() == data
    # The temporary file was moved, nothing is left behind.
    assert temp_files(prefix) == []


@pytest.mark.parametrize("size", [9000, 3 * 1024 * 1024])
def test_put_with_curl(srv, tmp_path, size):
    # curl asks "Expect: 100-continue" for the large one.
    port, prefix = srv
    src = tmp_path / "upload.bin"
    src.write_bytes(os.urandom(size))
    out = subprocess.run(["curl", "-s", "-v", "-o", "/dev/null", "-w", "%{http_code}",
                          "-T", str(src), f"http://127.0.0.1:{port}/curl-{size}.bin"],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == "201", out
    assert html(prefix, f"curl-{size}.bin").read_bytes() == src.read_bytes()


def test_put_chunked(srv):
    port, prefix = srv
    r = req(port, "PUT", "/chunked.txt", [("Transfer-Encoding", "chunked")],
            b"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n")
    assert r.status == 201, r
    assert html(prefix, "chunked.txt").read_bytes() == b"abcdefg"


def temp_files(prefix):
    temp = prefix.path("temp")
    return [p for p in temp.rglob("*") if p.is_file()]


def test_put_too_large_and_aborted_leave_nothing(srv):
    port, prefix = srv
    r = put(port, "/limited/big.txt", b"x" * 20)
    assert r.status == 413, r
    assert not html(prefix, "limited/big.txt").exists()

    with zh.HttpConnection(port) as c:
        c.send(b"PUT /aborted.txt HTTP/1.1\r\nHost: localhost\r\n"
               b"Content-Length: 100000\r\n\r\n" + b"x" * 50000)
        assert zh.wait_until(lambda: temp_files(prefix) != [])
    assert zh.wait_until(lambda: temp_files(prefix) == [])
    assert not html(prefix, "aborted.txt").exists()


@pytest.mark.parametrize("path,headers,status,message", [
    ("/dir/", {}, 409, "cannot PUT to a collection"),
    ("/r.txt", {"Content-Range": "bytes 0-3/4"}, 501, "PUT with range is unsupported"),
    ("/missing/dir/f.txt", {}, 500, "MoveFile()"),
])
def test_put_refused(srv, path, headers, status, message):
    port, prefix = srv
    r = put(port, path, b"abcd", headers)
    assert r.status == status, r
    assert zh.wait_until(lambda: message in prefix.error_log())
    assert not html(prefix, "missing").exists()


def test_put_onto_directory(srv):
    port, prefix = srv
    html(prefix, "adir").mkdir(exist_ok=True)
    r = put(port, "/adir", b"x")
    assert r.status == 409, r
    assert html(prefix, "adir").is_dir()


def test_put_date_sets_mtime(srv):
    port, prefix = srv
    when = 1000000000
    r = put(port, "/dated.txt", b"old", {"Date": email.utils.formatdate(when, usegmt=True)})
    assert r.status == 201, r
    assert int(html(prefix, "dated.txt").stat().st_mtime) == when
    # An unparsable date leaves the time alone.
    r = put(port, "/dated.txt", b"new", {"Date": "not a date"})
    assert r.status == 204
    assert int(html(prefix, "dated.txt").stat().st_mtime) != when


def test_put_create_full_path(srv):
    port, prefix = srv
    r = put(port, "/full/a/b/c.txt", b"deep")
    assert r.status == 201, r
    assert html(prefix, "full/a/b/c.txt").read_bytes() == b"deep"


def test_methods_not_enabled_are_declined(srv):
    port, prefix = srv
    r = put(port, "/ro/x.txt", b"x")
    assert r.status == 405, r
    assert not html(prefix, "ro/x.txt").exists()
    # Never handled at all, even where every method is enabled.
    r = req(port, "PROPFIND", "/keep.txt")
    assert r.status == 405, r


# --- DELETE and MKCOL -------------------------------------------------------


def test_delete_file_and_tree(srv):
    port, prefix = srv
    prefix.write("html/del/f.txt", "f")
    prefix.write("html/del/sub/g.txt", "g")
    prefix.write("html/del/sub/deeper/h.txt", "h")

    r = req(port, "DELETE", "/del/f.txt")
    assert r.status == 204, r
    assert not html(prefix, "del/f.txt").exists()

    r = req(port, "DELETE", "/del/f.txt")
    assert r.status == 404, r

    r = req(port, "DELETE", "/del/nodir/f.txt")
    assert r.status in (404, 409), r

    r = req(port, "DELETE", "/del")
    assert r.status == 409, r

    r = req(port, "DELETE", "/del/", {"Depth": "1"})
    assert r.status == 400, r
    assert html(prefix, "del/sub/g.txt").exists()

    r = req(port, "DELETE", "/del/")
    assert r.status == 204, r
    assert not html(prefix, "del").exists()


@pytest.mark.parametrize("depth,status", [("0", 204), ("infinity", 204), ("1", 400),
                                          ("Infinity", 400), ("2", 400)])
def test_delete_file_depth(srv, depth, status):
    port, prefix = srv
    name = f"depth-{depth}.txt"
    prefix.write(f"html/{name}", "x")
    r = req(port, "DELETE", f"/{name}", {"Depth": depth})
    assert r.status == status, r
    assert html(prefix, name).exists() == (status != 204)


def test_delete_with_body(srv):
    port, prefix = srv
    r = req(port, "DELETE", "/keep.txt", {}, b"body")
    assert r.status == 415, r
    assert html(prefix, "keep.txt").exists()


def test_min_delete_depth(srv):
    port, prefix = srv
    prefix.write("html/deep/a/b", "b")
    r = req(port, "DELETE", "/deep/")
    assert r.status == 409, r
    assert zh.wait_until(lambda: "insufficient URI depth:2 to DELETE" in prefix.error_log())
    r = req(port, "DELETE", "/deep/a/b")
    assert r.status == 204, r
    assert not html(prefix, "deep/a/b").exists()


def test_mkcol(srv):
    port, prefix = srv
    r = req(port, "MKCOL", "/newcol/")
    assert r.status == 201, r
    assert r.header("Location").endswith("/newcol/")
    assert html(prefix, "newcol").is_dir()

    for path, status in [("/newcol/", 405), ("/missing/newcol/", 409), ("/nocol", 409)]:
        r = req(port, "MKCOL", path)
        assert r.status == status, (path, r)

    r = req(port, "MKCOL", "/withbody/", {}, b"x")
    assert r.status == 415, r
    assert not html(prefix, "withbody").exists()


# --- COPY and MOVE ----------------------------------------------------------


def test_copy_and_move_file(srv):
    port, prefix = srv
    prefix.write("html/cf/src.txt", "source")
    os.utime(html(prefix, "cf/src.txt"), (1200000000, 1200000000))

    r = req(port, "COPY", "/cf/src.txt", {"Destination": "/cf/copy.txt"})
    assert r.status == 204, r
    assert html(prefix, "cf/copy.txt").read_bytes() == b"source"
    assert int(html(prefix, "cf/copy.txt").stat().st_mtime) == 1200000000

    r = req(port, "COPY", "/cf/src.txt", {"Destination": "/cf/copy.txt", "Overwrite": "F"})
    assert r.status == 412, r

    r = req(port, "COPY", "/cf/src.txt", {"Destination": "/cf/copy.txt", "Overwrite": "x"})
    assert r.status == 400, r

    # A destination whose directory is missing is not found.
    r = req(port, "MOVE", "/cf/copy.txt", {"Destination": "/cf/missing/m.txt"})
    assert r.status == 404, r
    assert html(prefix, "cf/copy.txt").exists()

    r = req(port, "MOVE", "/cf/copy.txt", {"Destination": f"http://localhost:{port}/cf/m.txt"})
    assert r.status == 204, r
    assert not html(prefix, "cf/copy.txt").exists()
    assert html(prefix, "cf/m.txt").read_bytes() == b"source"


def test_copy_and_move_tree(srv):
    port, prefix = srv
    prefix.write("html/d/a.txt", "a")
    prefix.write("html/d/sub/b.txt", "b")
    html(prefix, "d/empty").mkdir()
    os.utime(html(prefix, "d/sub"), (1100000000, 1100000000))

    r = req(port, "COPY", "/d/", {"Destination": "/c/", "Depth": "1"})
    assert r.status == 400, r

    r = req(port, "COPY", "/d/", {"Destination": "/c/"})
    assert r.status == 201, r
    assert html(prefix, "c/a.txt").read_bytes() == b"a"
    assert html(prefix, "c/sub/b.txt").read_bytes() == b"b"
    assert html(prefix, "c/empty").is_dir()
    assert int(html(prefix, "c/sub").stat().st_mtime) == 1100000000

    # Overwriting a collection replaces it as a whole.
    prefix.write("html/c/extra.txt", "extra")
    r = req(port, "COPY", "/d/", {"Destination": "/c/", "Depth": "0"})
    assert r.status == 201, r
    assert not html(prefix, "c/extra.txt").exists()

    r = req(port, "MOVE", "/c/", {"Destination": "/e/"})
    assert r.status == 201, r
    assert not html(prefix, "c").exists()
    assert html(prefix, "e/sub/b.txt").read_bytes() == b"b"

    r = req(port, "MOVE", "/e/", {"Destination": "/e2/", "Depth": "0"})
    assert r.status == 400, r

    r = req(port, "COPY", "/d", {"Destination": "/f"})
    assert r.status == 400, r

    # A collection onto a file name that is a directory.
    r = req(port, "COPY", "/keep.txt", {"Destination": "/e"})
    assert r.status == 409, r


@pytest.mark.parametrize("headers,status,message", [
    ({}, 400, 'client sent no "Destination" header'),
    ({"Destination": "http://elsewhere.example/x.txt"}, 400, "is handled by different repository"),
    ({"Destination": "http://localhost.evil.example/x.txt"}, 400, "different repository"),
    ({"Destination": "http://localhost@evil.example/x.txt"}, 400, "different repository"),
    ({"Destination": "https://localhost/x.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "ftp://localhost/x.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "http://localhost"}, 400, 'invalid "Destination" header'),
    ({"Destination": "http://localhost:80@evil/x.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "x.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "/../outside/stolen.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "/a/../../outside/stolen.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "/%2e%2e/outside/stolen.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "/%2E%2E%2Foutside/stolen.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "/x%00.txt"}, 400, 'invalid "Destination" header'),
    ({"Destination": "/coll/"}, 409, "should be either collections or non-collections"),
    ({"Destination": "/keep.txt"}, 403, "names the source"),
    ({"Destination": "/./keep.txt"}, 403, "names the source"),
    ({"Destination": "//keep.txt"}, 403, "names the source"),
    ({"Destination": "/x.txt", "Depth": "1"}, 400, '"Depth" header must be 0 or infinity'),
    ({"Destination": "/x.txt", "Depth": "zero"}, 400, 'client sent invalid "Depth" header'),
    ({"Destination": "/x.txt", "Overwrite": "yes"}, 400, 'client sent invalid "Overwrite"'),
])
def test_copy_destination_refused(srv, headers, status, message):
    port, prefix = srv
    r = req(port, "COPY", "/keep.txt", headers)
    assert r.status == status, r
    assert zh.wait_until(lambda: message in prefix.error_log())
    assert html(prefix, "keep.txt").read_bytes() == b"keep"
    assert not prefix.path("outside/stolen.txt").exists()
    assert not html(prefix, "x.txt").exists()


def test_absolute_destination_needs_host(srv):
    port, prefix = srv
    r = zh.http_request(port, "COPY", "/keep.txt", {"Destination": "http://localhost/x.txt"},
                        version="HTTP/1.0", host=None)
    assert r.status == 400, r
    assert zh.wait_until(lambda: 'client sent no "Host" header' in prefix.error_log())
    # A path needs none.
    r = zh.http_request(port, "COPY", "/keep.txt", {"Destination": "/nohost.txt"},
                        version="HTTP/1.0", host=None)
    assert r.status == 204, r
    assert html(prefix, "nohost.txt").read_bytes() == b"keep"


def test_move_destination_refused_keeps_source(srv):
    port, prefix = srv
    prefix.write("html/tree/in/f.txt", "f")
    for dest, status in [("/tree/", 403), ("/tree/in/", 409), ("/", 409),
                         ("/../outside/", 400)]:
        for method in ("COPY", "MOVE"):
            src = "/tree/in/" if dest == "/" else "/tree/"
            r = req(port, method, src, {"Destination": dest})
            assert r.status == status, (method, dest, r)
            assert html(prefix, "tree/in/f.txt").read_bytes() == b"f"
    assert not prefix.path("outside/in").exists()


def test_alias_destination_within_prefix(srv):
    port, prefix = srv
    r = req(port, "COPY", "/al/a.txt", {"Destination": "/al/b.txt"})
    assert r.status == 204, r
    assert prefix.path("aliased/b.txt").read_bytes() == b"in alias"
    r = req(port, "COPY", "/al/a.txt", {"Destination": "/elsewhere.txt"})
    assert r.status == 400, r
    assert zh.wait_until(lambda: "must be within location prefix" in prefix.error_log())
    assert not html(prefix, "elsewhere.txt").exists()
    r = put(port, "/al/new.txt", b"n")
    assert r.status == 201, r
    assert prefix.path("aliased/new.txt").read_bytes() == b"n"


def test_absolute_destination_with_port(srv):
    port, prefix = srv
    prefix.write("html/abs.txt", "abs")
    r = req(port, "COPY", "/abs.txt", {"Destination": f"http://LOCALHOST:{port}/abs2.txt"})
    assert r.status == 204, r
    assert html(prefix, "abs2.txt").read_bytes() == b"abs"


def test_no_sanitizer_reports(srv):
    port, prefix = srv
    assert prefix.sanitizer_reports() == []


@pytest.mark.parametrize("directive,message", [
    ("dav_access user:rwx;", 'invalid value "user:rwx"'),
    ("dav_access group:r all:w;", 'invalid value "all:w"'),
    ("dav_access group:r; dav_access all:r;", "is duplicate"),
    ("dav_methods put get;", 'invalid value "get"'),
    ("min_delete_depth deep;", "invalid number"),
    ("create_full_put_path yes;", "it must be \"on\" or \"off\""),
])
def test_config_errors(zelva, port, directive, message):
    r = zelva.test_config(zh.http_conf(port, server=f"location / {{ {directive} }}"))
    assert r.returncode != 0, r
    assert message in r.err, r


def test_config_defaults_and_inheritance(zelva, port, prefix):
    # Set on the http level, inherited; "off" in a location turns it off.
    conf = zh.http_conf(port, http="dav_methods put delete;",
                        server="location /off/ { dav_methods off; }")
    zelva.start(conf, ports=port)
    r = put(port, "/inherited.txt", b"i")
    assert r.status == 201, r
    r = put(port, "/off/x.txt", b"x")
    assert r.status == 405, r
    r = req(port, "MKCOL", "/newdir/")
    assert r.status == 405, r
