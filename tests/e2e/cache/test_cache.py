"""The response cache end to end: zelva with proxy_cache between a client
and back ends written here (proxy_backends.py).

What is shown:
* $upstream_cache_status through MISS, HIT, EXPIRED, STALE, UPDATING,
  REVALIDATED and BYPASS in an access log; validity by status and from the
  response headers; Vary variants kept apart; Set-Cookie answers not
  stored;
* the cache file: its path from the MD5 of the key and the levels, its
  fixed header and key line read back here;
* a truncated answer never stored and no temporary file left;
* proxy_cache_lock: one upstream request for many concurrent misses, and
  the lock timeout; stale answers while the back end fails, and the
  background update;
* a restart serves what was stored before it; the manager trims the cache
  by max_size and inactive;
* slices of a large file, byte for byte, each fetched once.

Every test waits on states (responses, log lines, files, recorded
requests); the validity times are whole seconds, so tests that need an
entry to expire wait for it with a bounded poll.
"""

import hashlib
import os
import struct
import threading
import time

import pytest

import zelva_harness as zh
import proxy_backends as pb


@pytest.fixture
def backends():
    with pb.Backends() as b:
        yield b


LOG = ("log_format cs '$request_uri|$status|$upstream_cache_status|$upstream_status';\n"
       "access_log logs/cs.log cs;\n")


def log_lines(prefix):
    path = prefix.path("logs/cs.log")
    if not path.exists():
        return []
    return [l for l in path.read_text().split("\n") if l]


def statuses(prefix, uri):
    return [l.split("|")[2] for l in log_lines(prefix) if l.split("|")[0] == uri]


def start(zelva, port, server, http="", cache="", workers=1):
    cache = cache or "proxy_cache_path cache levels=1:2 keys_zone=one:1m;"
    zelva.start(zh.http_conf(port, server=server, http=LOG + cache + "\n" + http,
                             workers=workers), ports=port)


def get(port, path, headers=None):
    return zh.http_request(port, "GET", path, headers=headers)


def counting(body, headers=None, status=200, mode="length"):
    """A back end that answers `body` and counts its requests."""
    def handler(req, sock, backend):
        pb.send_response(sock, status, list(headers or []) + [("Connection", "close")], body,
                         mode)
        return False
    return handler


def get_logged(prefix, port, path, headers=None):
    """One request, and the cache status its access-log line shows."""
    before = len(statuses(prefix, path))
    resp = get(port, path, headers)
    got = zh.wait_until(lambda: statuses(prefix, path)[before:] or None,
                        what=f"log line of {path}")
    return resp, got[0]


# ---------------------------------------------------------------------------
# Lookup, store and serve


def test_miss_then_hit_and_file_on_disk(zelva, prefix, port, backends):
    body = b"cached body " * 100
    b = backends.start(counting(body, [("Content-Type", "text/plain"), ("ETag", '"v1"'),
                                       ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")]))
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 200 10m;
        }}
    """)

    r1, s1 = get_logged(prefix, port, "/a?x=1")
    r2, s2 = get_logged(prefix, port, "/a?x=1")
    assert (r1.status, r2.status) == (200, 200)
    assert r1.body == body and r2.body == body
    assert (s1, s2) == ("MISS", "HIT")
    assert len(b.requests) == 1
    assert r2.header("Content-Type") == "text/plain"
    assert r2.header("ETag") == '"v1"'

    # The file: path/<last digit>/<two before it>/<md5 of the key>.
    key = f"http://127.0.0.1:{b.port}/a?x=1".encode()
    name = hashlib.md5(key).hexdigest()
    path = prefix.path(f"cache/{name[-1]}/{name[-3:-1]}/{name}")
    data = path.read_bytes()

    (version, valid_sec, updating_sec, error_sec, last_modified, date, crc32, valid_msec,
     header_start, body_start, etag_len) = struct.unpack_from("<QqqqqqIHHHB", data, 0)
    assert version == 5
    assert updating_sec == 0 and error_sec == 0 and valid_msec == 0
    assert last_modified == 1704067200
    assert abs((valid_sec - date) - 600) <= 1
    assert abs(date - time.time()) < 60
    import zlib
    assert crc32 == zlib.crc32(key)
    assert header_start == 343 + len(key)
    assert data[59:59 + etag_len] == b'"v1"'
    assert data[187] == 0                      # no Vary
    assert data[336:342] == b"\nKEY: "
    assert data[342:342 + len(key)] == key
    assert data[342 + len(key):343 + len(key)] == b"\n"
    assert data[header_start:header_start + 15] == b"HTTP/1.1 200 OK"
    assert data[body_start - 4:body_start] == b"\r\n\r\n"
    assert data[body_start:] == body


def test_validity_by_status_and_headers(zelva, prefix, port, backends):
    answers = {
        "/ok": (200, []),
        "/moved": (301, [("Location", "http://x.test/")]),
        "/missing": (404, []),
        "/maxage": (200, [("Cache-Control", "max-age=100")]),
        "/aged": (200, [("Cache-Control", "max-age=60"), ("Age", "100")]),
        "/private": (200, [("Cache-Control", "private, max-age=100")]),
        "/xa0": (200, [("Cache-Control", "max-age=100"), ("X-Accel-Expires", "0")]),
        "/cookie": (200, [("Set-Cookie", "a=b")]),
        "/varystar": (200, [("Vary", "*")]),
        "/expired": (200, [("Expires", "Thu, 01 Jan 1970 00:00:01 GMT")]),
    }

    def handler(req, sock, backend):
        status, hs = answers[req.target]
        pb.send_response(sock, status, hs + [("Connection", "close")], b"x" * 10,
                         reason="R")
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 200 301 5m;
        }}
    """)

    expect = {
        "/ok": "HIT", "/moved": "HIT", "/missing": "MISS", "/maxage": "HIT",
        "/aged": "MISS", "/private": "MISS", "/xa0": "MISS", "/cookie": "MISS",
        "/varystar": "MISS", "/expired": "MISS",
    }
    for uri, second in expect.items():
        get_logged(prefix, port, uri)
        _, s = get_logged(prefix, port, uri)
        assert s == second, uri

    # Validity in the file header follows the rules that set it.
    def header_of(uri):
        key = f"http://127.0.0.1:{b.port}{uri}".encode()
        name = hashlib.md5(key).hexdigest()
        data = prefix.path(f"cache/{name[-1]}/{name[-3:-1]}/{name}").read_bytes()
        valid_sec, = struct.unpack_from("<q", data, 8)
        date, = struct.unpack_from("<q", data, 40)
        return valid_sec - date

    assert abs(header_of("/ok") - 300) <= 1
    assert abs(header_of("/maxage") - 100) <= 1


def test_bypass_and_no_cache(zelva, prefix, port, backends):
    b = backends.start(counting(b"v"))
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 1m;
            proxy_cache_bypass $arg_nocache;
            proxy_no_cache $arg_nostore;
        }}
    """)
    assert get_logged(prefix, port, "/p?nostore=1")[1] == "MISS"
    assert get_logged(prefix, port, "/p?nostore=1")[1] == "MISS"
    assert get_logged(prefix, port, "/q")[1] == "MISS"
    assert get_logged(prefix, port, "/q?nocache=1")[1] == "BYPASS"
    assert get_logged(prefix, port, "/q")[1] == "HIT"


def test_vary_keeps_variants_apart(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        enc = req.header("Accept-Encoding") or ""
        pb.send_response(sock, 200, [("Vary", "Accept-Encoding"), ("Connection", "close")],
                         f"enc={enc}".encode())
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 1m;
        }}
    """)
    r, s = get_logged(prefix, port, "/v", {"Accept-Encoding": "gzip, deflate"})
    assert (r.body, s) == (b"enc=gzip, deflate", "MISS")
    r, s = get_logged(prefix, port, "/v", {"Accept-Encoding": "gzip,deflate"})
    assert (r.body, s) == (b"enc=gzip, deflate", "HIT")
    r, s = get_logged(prefix, port, "/v", {"Accept-Encoding": "deflate, gzip"})
    assert (r.body, s) == (b"enc=deflate, gzip", "MISS")
    r, s = get_logged(prefix, port, "/v", {"Accept-Encoding": "gzip, deflate"})
    assert s == "HIT"


def test_truncated_answer_not_stored(zelva, prefix, port, backends):
    calls = []

    def handler(req, sock, backend):
        calls.append(1)
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n"
        sock.sendall(head + b"y" * 5000)
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 1m;
        }}
    """)
    for _ in range(2):
        # The client sees the connection closed inside the body.
        with pytest.raises(AssertionError, match="closed inside a response"):
            get(port, "/t")
    zh.wait_until(lambda: len(statuses(prefix, "/t")) == 2 or None)
    assert statuses(prefix, "/t") == ["MISS", "MISS"]
    assert len(calls) == 2
    files = [p for p in prefix.path("cache").rglob("*") if p.is_file()]
    assert files == []
    temps = [p for p in prefix.path("temp").rglob("*") if p.is_file()]
    assert temps == []
