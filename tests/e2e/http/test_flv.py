"""FLV pseudo-streaming end to end: a "start" offset inside the file answers
the 13-byte FLV header followed by the file from that byte on, with the
matching Content-Length; every unusable "start" (absent, 0, not a number, at
or past the end) serves the file whole without the extra header; HEAD sends
only the header; other methods get 405; a directory without its slash and a
URI with a trailing slash are left to the next content handler; missing
files are 404 with the usual log line; byte ranges apply to the answer.

One module-scoped server serves every test.
"""

import os
import re

import pytest

import zelva_harness as zh

FLV_HEADER = b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"
SIZE = 5000

SERVER = """
location /v/ { flv; }
location /quiet/ { flv; log_not_found off; }
"""

TYPES = """
types { video/x-flv flv; }
default_type application/octet-stream;
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("flv") / "prefix")
    data = os.urandom(SIZE)
    prefix.write("html/v/clip.flv", data)
    prefix.write("html/v/empty.flv", b"")
    prefix.write("html/v/sub/index.html", "sub index")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=TYPES), ports=port)
    yield z, port, data
    z.cleanup()


def get(port, path, method="GET", headers=()):
    return zh.http_request(port, method, path, list(headers))


def log_texts(prefix):
    return [re.sub(r"^\*\d+ ", "", e.text) for e in zh.parse_log(prefix.error_log())]


def test_start_inside_the_file_prepends_the_flv_header(srv):
    z, port, data = srv
    r = get(port, "/v/clip.flv?start=1000")
    assert r.status == 200
    assert r.header("Content-Type") == "video/x-flv"
    assert r.header("Content-Length") == str(13 + SIZE - 1000)
    assert len(r.body) == 4013
    assert r.body == FLV_HEADER + data[1000:]
    assert r.header("Last-Modified") is not None
    assert r.header("ETag") is not None


def test_start_at_the_last_byte(srv):
    z, port, data = srv
    r = get(port, f"/v/clip.flv?a=1&start={SIZE - 1}&b=2")
    assert r.status == 200
    assert r.body == FLV_HEADER + data[-1:]


@pytest.mark.parametrize("query", [
    "",
    "?other=5",
    "?start=0",
    "?start=abc",
    "?start=",
    "?start=-5",
    f"?start={SIZE}",
    f"?start={SIZE + 1}",
    "?start=99999999999999999999999",
    "?xstart=1000",
])
def test_unusable_start_serves_the_whole_file(srv, query):
    z, port, data = srv
    r = get(port, "/v/clip.flv" + query)
    assert r.status == 200
    assert r.header("Content-Length") == str(SIZE)
    assert r.body == data


def test_empty_file_is_served_empty(srv):
    z, port, _ = srv
    for query in ("", "?start=1"):
        r = get(port, "/v/empty.flv" + query)
        assert r.status == 200
        assert r.header("Content-Length") == "0"
        assert r.body == b""


def test_head_sends_the_length_without_a_body(srv):
    z, port, _ = srv
    r = get(port, "/v/clip.flv?start=1000", method="HEAD")
    assert r.status == 200
    assert r.header("Content-Length") == "4013"
    assert r.body == b""


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_other_methods_are_not_allowed(srv, method):
    z, port, _ = srv
    r = get(port, "/v/clip.flv?start=1000", method=method)
    assert r.status == 405


def test_directory_without_slash_is_left_to_the_static_handler(srv):
    z, port, _ = srv
    r = get(port, "/v/sub")
    assert r.status == 301
    assert r.header("Location").endswith("/v/sub/")


def test_trailing_slash_is_left_to_the_index_handler(srv):
    z, port, _ = srv
    r = get(port, "/v/sub/")
    assert r.status == 200
    assert r.body == b"sub index"


def test_missing_file_is_404_and_logged_unless_log_not_found_is_off(srv):
    z, port, _ = srv
    assert get(port, "/v/none.flv?start=10").status == 404
    assert get(port, "/quiet/none.flv?start=10").status == 404

    def found():
        return [t for t in log_texts(z.prefix) if "/v/none.flv" in t]
    lines = zh.wait_until(found, zh.START_TIMEOUT, "the open failure line")
    assert any(re.search(r'\w+\(\) ".*/html/v/none\.flv" failed \(2: ', t) for t in lines)
    assert not any("quiet/none.flv" in t for t in log_texts(z.prefix))


def test_ranges_apply_to_the_answer_with_the_header(srv):
    z, port, data = srv
    r = get(port, "/v/clip.flv?start=1000", headers=[("Range", "bytes=0-19")])
    assert r.status == 206
    assert r.header("Content-Range") == "bytes 0-19/4013"
    assert r.body == (FLV_HEADER + data[1000:])[:20]
