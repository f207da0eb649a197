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


def cached(backend, *directives, valid="1m"):
    """The location most tests use: every request through cache "one" to
    `backend`, answers kept for `valid`, and the test's own directives."""
    lines = "".join(f"            {d}\n" for d in directives)
    return (f"        location / {{\n"
            f"            proxy_pass http://127.0.0.1:{backend.port};\n"
            f"            proxy_cache one;\n"
            f"            proxy_cache_valid {valid};\n"
            f"{lines}"
            f"        }}\n")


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


def cache_file(prefix, key):
    """The cache file of `key`: <last digit>/<two before it>/<md5 of the key>."""
    name = hashlib.md5(key.encode()).hexdigest()
    return prefix.path(f"cache/{name[-1]}/{name[-3:-1]}/{name}")


# ---------------------------------------------------------------------------
# Lookup, store and serve


def test_miss_then_hit_and_file_on_disk(zelva, prefix, port, backends):
    body = b"cached body " * 100
    b = backends.start(counting(body, [("Content-Type", "text/plain"), ("ETag", '"v1"'),
                                       ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")]))
    start(zelva, port, cached(b, valid="200 10m"))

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
    data = cache_file(prefix, key.decode()).read_bytes()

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
    start(zelva, port, cached(b, valid="200 301 5m"))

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
        data = cache_file(prefix, f"http://127.0.0.1:{b.port}{uri}").read_bytes()
        valid_sec, = struct.unpack_from("<q", data, 8)
        date, = struct.unpack_from("<q", data, 40)
        return valid_sec - date

    assert abs(header_of("/ok") - 300) <= 1
    assert abs(header_of("/maxage") - 100) <= 1


def test_bypass_and_no_cache(zelva, prefix, port, backends):
    b = backends.start(counting(b"v"))
    start(zelva, port, cached(b, "proxy_cache_bypass $arg_nocache;",
                              "proxy_no_cache $arg_nostore;"))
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
    start(zelva, port, cached(b))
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
    start(zelva, port, cached(b))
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


def wait_expired(prefix, key):
    """Waits until the stored entry of `key` is past its validity."""
    path = cache_file(prefix, key)
    valid_sec, = struct.unpack_from("<q", path.read_bytes(), 8)
    zh.wait_until(lambda: time.time() >= valid_sec + 1 or None, timeout=15,
                  what="entry expiry")


def test_min_uses(zelva, prefix, port, backends):
    b = backends.start(counting(b"m"))
    start(zelva, port, cached(b, "proxy_cache_min_uses 3;"))
    got = [get_logged(prefix, port, "/m")[1] for _ in range(5)]
    assert got == ["MISS", "MISS", "MISS", "HIT", "HIT"]
    assert len(b.requests) == 3


def test_revalidation_then_hit(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        if req.header("If-None-Match") == '"v1"':
            pb.send_response(sock, 304, [("ETag", '"v1"'), ("Connection", "close")], mode="none")
        else:
            pb.send_response(sock, 200, [("ETag", '"v1"'), ("Connection", "close"),
                                         ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")],
                             b"original")
        return False

    b = backends.start(handler)
    start(zelva, port, cached(b, "proxy_cache_revalidate on;", valid="200 1s"))
    assert get_logged(prefix, port, "/r")[1] == "MISS"
    wait_expired(prefix, f"http://127.0.0.1:{b.port}/r")
    r, s = get_logged(prefix, port, "/r")
    assert (r.status, r.body, s) == (200, b"original", "REVALIDATED")
    assert b.requests[1].header("If-None-Match") == '"v1"'
    assert b.requests[1].header("If-Modified-Since") == "Mon, 01 Jan 2024 00:00:00 GMT"
    # The revalidated entry is fresh again for its stored status.
    r, s = get_logged(prefix, port, "/r")
    assert (r.body, s) == (b"original", "HIT")
    assert len(b.requests) == 2


def test_expired_then_stale_on_errors(zelva, prefix, port, backends):
    state = {"fail": False}

    def handler(req, sock, backend):
        if state["fail"]:
            pb.send_response(sock, 500, [("Connection", "close")], b"broken")
        else:
            pb.send_response(sock, 200, [("Connection", "close")], b"good")
        return False

    b = backends.start(handler)
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 200 1s;
            proxy_cache_use_stale error timeout http_500;
        }}
        location /nostale/ {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 200 1s;
        }}
    """)
    assert get_logged(prefix, port, "/s")[1] == "MISS"
    assert get_logged(prefix, port, "/nostale/s")[1] == "MISS"
    wait_expired(prefix, f"http://127.0.0.1:{b.port}/s")
    wait_expired(prefix, f"http://127.0.0.1:{b.port}/nostale/s")

    state["fail"] = True
    r, s = get_logged(prefix, port, "/s")
    assert (r.status, r.body, s) == (200, b"good", "STALE")
    r, s = get_logged(prefix, port, "/nostale/s")
    assert (r.status, s) == (500, "EXPIRED")

    # With the back end gone altogether.
    b.close()
    r, s = get_logged(prefix, port, "/s")
    assert (r.status, r.body, s) == (200, b"good", "STALE")

    state["fail"] = False


def test_background_update(zelva, prefix, port, backends):
    release = threading.Event()
    version = {"n": 1}

    def handler(req, sock, backend):
        n = version["n"]
        if n > 1:
            release.wait(10)
        pb.send_response(sock, 200, [("Connection", "close")], f"v{n}".encode())
        return False

    b = backends.start(handler)
    start(zelva, port, cached(b, "proxy_cache_use_stale updating;",
                              "proxy_cache_background_update on;", valid="200 1s"))
    assert get_logged(prefix, port, "/b")[1] == "MISS"
    wait_expired(prefix, f"http://127.0.0.1:{b.port}/b")

    version["n"] = 2
    # The stale body comes at once while the refresh is held upstream (the
    # request is logged only when its background refresh ends).
    assert get(port, "/b").body == b"v1"
    zh.wait_until(lambda: len(b.requests) == 2 or None, what="the refresh")
    r, s = get_logged(prefix, port, "/b")
    assert (r.body, s) == (b"v1", "UPDATING")
    release.set()

    zh.wait_until(lambda: "STALE" in statuses(prefix, "/b") or None, what="the stale line")
    r, s = get_logged(prefix, port, "/b")
    assert (r.body, s) == (b"v2", "HIT")
    assert len(b.requests) == 2
    assert statuses(prefix, "/b") == ["MISS", "UPDATING", "STALE", "HIT"]


def test_lock_one_upstream_request(zelva, prefix, port, backends):
    release = threading.Event()

    def handler(req, sock, backend):
        release.wait(10)
        pb.send_response(sock, 200, [("Connection", "close")], b"locked body")
        return False

    b = backends.start(handler)
    start(zelva, port, cached(b, "proxy_cache_lock on;"))
    results = []

    def client():
        results.append(get(port, "/l"))

    threads = [threading.Thread(target=client) for _ in range(6)]
    for t in threads:
        t.start()
    zh.wait_until(lambda: len(b.requests) == 1 or None, what="the first fetch")
    release.set()
    for t in threads:
        t.join(15)
    assert [r.body for r in results] == [b"locked body"] * 6
    assert len(b.requests) == 1
    got = zh.wait_until(lambda: len(statuses(prefix, "/l")) == 6 and statuses(prefix, "/l"))
    assert sorted(got) == ["HIT"] * 5 + ["MISS"]


def test_lock_timeout_fetches_without_storing(zelva, prefix, port, backends):
    release = threading.Event()

    def handler(req, sock, backend):
        n = len(backend.requests)
        if n == 1:
            release.wait(10)
        pb.send_response(sock, 200, [("Connection", "close")], f"answer {n}".encode())
        return False

    b = backends.start(handler)
    start(zelva, port, cached(b, "proxy_cache_lock on;", "proxy_cache_lock_timeout 300ms;"))
    first = []
    t = threading.Thread(target=lambda: first.append(get(port, "/lt")))
    t.start()
    zh.wait_until(lambda: len(b.requests) == 1 or None, what="the first fetch")
    r = get(port, "/lt")
    assert r.body == b"answer 2"
    zh.wait_for_log(prefix, lambda es: any("cache lock timeout" in e.text for e in es))
    release.set()
    t.join(15)
    assert first[0].body == b"answer 1"
    # The first answer is the stored one.
    assert get(port, "/lt").body == b"answer 1"
    assert len(b.requests) == 2


# ---------------------------------------------------------------------------
# Configuration


@pytest.mark.parametrize("path_line, message", [
    ("proxy_cache_path cache levels=3 keys_zone=z:1m;", 'invalid "levels" "levels=3"'),
    ("proxy_cache_path cache levels=1:2:2:1 keys_zone=z:1m;",
     'invalid "levels" "levels=1:2:2:1"'),
    ("proxy_cache_path cache keys_zone=z:4k;", 'keys zone "keys_zone=z:4k" is too small'),
    ("proxy_cache_path cache keys_zone=z;", 'invalid keys zone size "keys_zone=z"'),
    ("proxy_cache_path cache levels=1;", '"proxy_cache_path" must have "keys_zone" parameter'),
    ("proxy_cache_path cache keys_zone=z:1m inactive=x;", 'invalid inactive value "inactive=x"'),
    ("proxy_cache_path cache keys_zone=z:1m max_size=x;", 'invalid max_size value "max_size=x"'),
    ("proxy_cache_path cache keys_zone=z:1m bogus=1;", 'invalid parameter "bogus=1"'),
    ("proxy_cache_path cache keys_zone=z:1m; proxy_cache_path other keys_zone=z:1m;",
     'duplicate zone "z"'),
])
def test_cache_path_errors(zelva, port, path_line, message):
    res = zelva.test_config(zh.http_conf(port, http=path_line))
    assert res.returncode != 0
    assert message in res.err, res.err


def test_constant_key_refused_and_valid_errors(zelva, port):
    res = zelva.test_config(zh.http_conf(port, http="proxy_cache_path c keys_zone=z:1m;", server="""
        location / { proxy_pass http://127.0.0.1:1; proxy_cache z; proxy_cache_key same; }
    """))
    assert res.returncode != 0
    assert "every request would share one cache entry" in res.err, res.err

    for valid, message in [("proxy_cache_valid 200 xx;", 'invalid time value "xx"'),
                           ("proxy_cache_valid 99 1m;", 'invalid status "99"')]:
        res = zelva.test_config(zh.http_conf(port, http="proxy_cache_path c keys_zone=z:1m;",
                                             server=f"location / {{ {valid} }}"))
        assert res.returncode != 0
        assert message in res.err, res.err


# ---------------------------------------------------------------------------
# Restart, loader and manager


def cache_files(prefix):
    root = prefix.path("cache")
    return sorted(p.name for p in root.rglob("*") if p.is_file()) if root.exists() else []


def test_restart_serves_hits_and_loader_keeps_body_start(zelva, prefix, port, backends):
    b = backends.start(counting(b"stored before the stop"))
    server = cached(b, valid="1h")
    cache = "proxy_cache_path cache levels=1:2 keys_zone=one:1m loader_files=1 loader_sleep=1ms;"
    srv = zelva.start(zh.http_conf(port, server=server, http=LOG + cache), ports=port)
    for uri in ("/r1", "/r2"):
        assert get_logged(prefix, port, uri)[1] == "MISS"
    srv.stop()

    # What the loader leaves alone and what it deletes.
    stray = prefix.write("cache/0/00/" + "0" * 32 + ".0000000001", "partial")
    junk = prefix.write("cache/0/00/junk", "x" * 400)
    short = prefix.write("cache/0/00/" + "1" * 32, "too short")

    zelva.start(zh.http_conf(port, server=server, http=LOG + cache), ports=port)
    # Before the loader ran the zone is cold and the file is found on disk.
    r, s = get_logged(prefix, port, "/r1")
    assert (r.body, s) == (b"stored before the stop", "HIT")

    # The loader walks the directory about a minute after the start.
    zh.wait_for_log(prefix, lambda es: any(e.text.startswith("http file cache: ") for e in es),
                    timeout=90, what="the cache loader's summary")
    r, s = get_logged(prefix, port, "/r2")
    assert (r.body, s) == (b"stored before the stop", "HIT")
    assert len(b.requests) == 2
    assert stray.exists() and not junk.exists() and not short.exists()
    assert f'cache file "{short}" is too small' in prefix.error_log()
    assert prefix.error_log().count("too small") == 1
    assert len(cache_files(prefix)) == 3


def test_manager_inactive(zelva, prefix, port, backends):
    b = backends.start(counting(b"i" * 100))
    start(zelva, port, cached(b, valid="1h"),
          cache="proxy_cache_path cache levels=1:2 keys_zone=one:1m inactive=1s;")
    for uri in ("/i1", "/i2", "/i3"):
        get_logged(prefix, port, uri)
    assert len(cache_files(prefix)) == 3
    zh.wait_until(lambda: cache_files(prefix) == [] or None, timeout=30,
                  what="inactive entries removed")
    assert get_logged(prefix, port, "/i1")[1] == "MISS"


def test_manager_max_size_removes_least_recently_used(zelva, prefix, port, backends):
    body = b"s" * 10000
    b = backends.start(counting(body))
    start(zelva, port, cached(b, valid="1h"),
          cache="proxy_cache_path cache levels=1:2 keys_zone=one:1m max_size=40k;")
    keys = {}
    for i in range(1, 7):
        uri = f"/e{i}"
        get_logged(prefix, port, uri)
        keys[uri] = hashlib.md5(f"http://127.0.0.1:{b.port}{uri}".encode()).hexdigest()
    # Each entry takes three 4k blocks: at most three fit below 40k.
    zh.wait_until(lambda: len(cache_files(prefix)) <= 3 or None, timeout=30,
                  what="the cache trimmed")
    left = set(cache_files(prefix))
    assert keys["/e6"] in left and keys["/e5"] in left
    assert keys["/e1"] not in left and keys["/e2"] not in left
    assert get_logged(prefix, port, "/e6")[1] == "HIT"


def test_manager_min_free(zelva, prefix, port, backends):
    b = backends.start(counting(b"f" * 100))
    start(zelva, port, cached(b, valid="1h"),
          cache="proxy_cache_path cache levels=1:2 keys_zone=one:1m min_free=1000000g;")
    for uri in ("/f1", "/f2"):
        get_logged(prefix, port, uri)
    # No volume has that much free: the manager removes every entry.
    zh.wait_until(lambda: cache_files(prefix) == [] or None, timeout=30,
                  what="entries removed for free space")


# ---------------------------------------------------------------------------
# Ranges and slices


def range_backend(data):
    """Serves `data` with single byte ranges (206) and records the ranges."""
    def handler(req, sock, backend):
        rng = req.header("Range")
        hs = [("Connection", "close"), ("ETag", '"big"'), ("Accept-Ranges", "bytes")]
        if rng and rng.startswith("bytes="):
            first, _, last = rng[6:].partition("-")
            first = int(first)
            last = min(int(last), len(data) - 1) if last else len(data) - 1
            hs.append(("Content-Range", f"bytes {first}-{last}/{len(data)}"))
            pb.send_response(sock, 206, hs, data[first:last + 1], reason="Partial Content")
        else:
            pb.send_response(sock, 200, hs, data)
        return False
    return handler


def test_slices_of_a_large_file(zelva, prefix, port, backends):
    data = os.urandom(10 * 1024 * 1024)
    b = backends.start(range_backend(data))
    start(zelva, port, f"""
        location / {{
            slice 1m;
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_key $uri$is_args$args$slice_range;
            proxy_set_header Range $slice_range;
            proxy_cache_valid 200 206 1h;
        }}
    """, cache="proxy_cache_path cache levels=1:2 keys_zone=one:1m;")

    r = get(port, "/big")
    assert r.status == 200
    assert hashlib.sha256(r.body).hexdigest() == hashlib.sha256(data).hexdigest()
    ranges = sorted(q.header("Range") for q in b.requests)
    want = sorted(f"bytes={i * 1048576}-{(i + 1) * 1048576 - 1}" for i in range(10))
    assert ranges == want

    # Ranges of the client come from the stored slices, byte for byte.
    for first, last in [(3000000, 5000000), (0, 0), (10485759, 10485759), (1048570, 1048590)]:
        r = get(port, "/big", {"Range": f"bytes={first}-{last}"})
        assert r.status == 206
        assert r.header("Content-Range") == f"bytes {first}-{last}/{len(data)}"
        assert r.body == data[first:last + 1]
    r = get(port, "/big", {"Range": "bytes=-100"})
    assert (r.status, r.body) == (206, data[-100:])
    assert len(b.requests) == 10
    assert len(cache_files(prefix)) == 10


def test_range_request_to_a_cached_entry(zelva, prefix, port, backends):
    data = os.urandom(300000)
    b = backends.start(range_backend(data))
    start(zelva, port, cached(b, valid="1h"))
    # The cache asks for the whole entity and cuts the range itself.
    r, s = get_logged(prefix, port, "/e", {"Range": "bytes=100-199"})
    assert (r.status, r.body, s) == (206, data[100:200], "MISS")
    assert b.requests[0].header("Range") is None
    r, s = get_logged(prefix, port, "/e", {"Range": "bytes=250000-"})
    assert (r.status, r.body, s) == (206, data[250000:], "HIT")
    assert len(b.requests) == 1


def test_cached_error_statuses(zelva, prefix, port, backends):
    def handler(req, sock, backend):
        if req.target.startswith("/gone"):
            pb.send_response(sock, 404, [("Connection", "close")], b"upstream 404")
        else:
            pb.reset_connection(sock)
        return False

    b = backends.start(handler)
    prefix.write("html/err.html", "our error page\n")
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_valid 404 502 1m;
            proxy_intercept_errors on;
            error_page 404 /err.html;
        }}
        location = /err.html {{ }}
    """)
    # An intercepted status is kept and answered without the back end.
    for want in ("MISS", "HIT"):
        r, s = get_logged(prefix, port, "/gone")
        assert (r.status, r.body, s) == (404, b"our error page\n", want)
    # So is a 502 from a failed exchange.
    for want in ("MISS", "HIT"):
        r, s = get_logged(prefix, port, "/reset")
        assert (r.status, s) == (502, want)
    assert [q.target for q in b.requests] == ["/gone", "/reset"]


def test_temporary_file_next_to_the_cache_file(zelva, prefix, port, backends):
    release = threading.Event()

    def handler(req, sock, backend):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n"
                     + b"a" * 100000)
        release.wait(10)
        sock.sendall(b"b" * 100000)
        return False

    b = backends.start(handler)
    start(zelva, port, cached(b),
          cache="proxy_cache_path cache levels=1:2 keys_zone=one:1m use_temp_path=off;")
    path = cache_file(prefix, f"http://127.0.0.1:{b.port}/n")
    got = []
    t = threading.Thread(target=lambda: got.append(get(port, "/n")))
    t.start()
    partial = zh.wait_until(lambda: [p for p in path.parent.glob(path.name + ".*")] or None,
                            what="the temporary file beside the cache file")
    assert len(partial[0].name) == len(path.name) + 11 and partial[0].name[-10:].isdigit()
    assert not path.exists()
    release.set()
    t.join(15)
    assert got[0].body == b"a" * 100000 + b"b" * 100000
    zh.wait_until(lambda: path.exists() or None, what="the cache file")
    assert list(path.parent.glob(path.name + ".*")) == []
    assert get_logged(prefix, port, "/n")[1] == "HIT"


def test_head_is_fetched_as_get_and_shares_the_entry(zelva, prefix, port, backends):
    b = backends.start(counting(b"head and get"))
    start(zelva, port, cached(b))
    r = zh.http_request(port, "HEAD", "/h")
    assert (r.status, r.body) == (200, b"")
    zh.wait_until(lambda: statuses(prefix, "/h") or None)
    assert b.requests[0].method == "GET"
    r, s = get_logged(prefix, port, "/h")
    assert (r.body, s) == (b"head and get", "HIT")
    assert len(b.requests) == 1


def test_reload_keeps_entries_and_refuses_other_levels(zelva, prefix, port, backends):
    b = backends.start(counting(b"kept"))
    server = cached(b)
    srv = zelva.start(zh.http_conf(port, server=server, http=LOG + "proxy_cache_path cache "
                                   "levels=1:2 keys_zone=one:1m;"), ports=port)
    assert get_logged(prefix, port, "/k")[1] == "MISS"

    prefix.write_conf(zh.http_conf(port, server=server, http=LOG + "proxy_cache_path cache "
                                   "levels=2 keys_zone=one:1m;"))
    srv.reload()
    zh.wait_for_log(prefix, lambda es: any('cache "one" had previously different levels'
                                           in e.text for e in es))
    assert get_logged(prefix, port, "/k")[1] == "HIT"
    assert len(b.requests) == 1


@pytest.mark.parametrize("damage, message", [
    (lambda d, hs: b"\x07" + d[1:], "version mismatch"),
    (lambda d, hs: d[:48] + b"\x00\x00\x00\x00" + d[52:], "has md5 collision"),
    (lambda d, hs: d[:hs] + b"garbage without a status line\r\n\r\n" + d[hs + 33:],
     "contains invalid header"),
    (lambda d, hs: d[:200], "is too small"),
    (lambda d, hs: d[:56] + b"\xff\xff" + d[58:], "has too long header"),
])
def test_damaged_cache_file_is_fetched_again(zelva, prefix, port, backends, damage, message):
    b = backends.start(counting(b"fresh body"))
    start(zelva, port, cached(b))
    assert get_logged(prefix, port, "/d")[1] == "MISS"
    path = cache_file(prefix, f"http://127.0.0.1:{b.port}/d")
    data = path.read_bytes()
    header_start, = struct.unpack_from("<H", data, 54)
    path.write_bytes(damage(data, header_start))

    r, s = get_logged(prefix, port, "/d")
    assert (r.status, r.body, s) == (200, b"fresh body", "MISS")
    assert message in prefix.error_log()
    assert len(b.requests) == 2
    r, s = get_logged(prefix, port, "/d")
    assert (r.body, s) == (b"fresh body", "HIT")


def test_stale_periods_of_the_response(zelva, prefix, port, backends):
    state = {"n": 0, "fail": False}

    def handler(req, sock, backend):
        if state["fail"] and req.target == "/sie":
            pb.reset_connection(sock)
            return False
        state["n"] += 1
        pb.send_response(sock, 200, [("Connection", "close"),
                                     ("Cache-Control", "max-age=1, stale-while-revalidate=60, "
                                                       "stale-if-error=60")],
                         f"n{state['n']}".encode())
        return False

    b = backends.start(handler)
    # Neither use_stale nor updating is configured: the periods come from
    # the response itself.
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache one;
            proxy_cache_background_update on;
        }}
    """)
    assert get_logged(prefix, port, "/sie")[1] == "MISS"
    assert get_logged(prefix, port, "/swr")[1] == "MISS"
    data = cache_file(prefix, f"http://127.0.0.1:{b.port}/sie").read_bytes()
    assert struct.unpack_from("<qq", data, 16) == (60, 60)
    wait_expired(prefix, f"http://127.0.0.1:{b.port}/sie")
    wait_expired(prefix, f"http://127.0.0.1:{b.port}/swr")

    state["fail"] = True
    r, s = get_logged(prefix, port, "/sie")
    assert (r.status, r.body, s) == (200, b"n1", "STALE")

    # Within stale-while-revalidate: the stale answer, then one refresh.
    assert get(port, "/swr").body == b"n2"
    zh.wait_until(lambda: "STALE" in statuses(prefix, "/swr") or None, what="the stale line")
    r, s = get_logged(prefix, port, "/swr")
    assert (r.body, s) == (b"n3", "HIT")


def test_cache_named_by_a_variable(zelva, prefix, port, backends):
    b = backends.start(counting(b"by name"))
    start(zelva, port, f"""
        location / {{
            proxy_pass http://127.0.0.1:{b.port};
            proxy_cache $arg_zone;
            proxy_cache_valid 1m;
        }}
    """, cache="proxy_cache_path cache keys_zone=one:1m; proxy_cache_path other keys_zone=two:1m;")
    assert get_logged(prefix, port, "/z?zone=one")[1] == "MISS"
    assert get_logged(prefix, port, "/z?zone=one")[1] == "HIT"
    assert get_logged(prefix, port, "/z?zone=two")[1] == "MISS"
    assert get_logged(prefix, port, "/z?zone=off")[1] == "-"
    assert get_logged(prefix, port, "/z")[1] == "-"
    r, _ = get_logged(prefix, port, "/z?zone=none")
    assert r.status == 500
    assert 'cache "none" not found' in prefix.error_log()
    assert len(b.requests) == 4
