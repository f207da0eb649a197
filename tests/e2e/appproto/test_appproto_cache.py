"""The response cache behind `fastcgi_cache`, `uwsgi_cache` and
`scgi_cache`, with application servers of the tests' own that count what
they are asked.

What is shown:
* a second request for a stored response is a HIT served without asking
  the application, byte for byte (FastCGI answers with records split at
  odd places, padding and STDERR, which are parsed again from the file);
* a FastCGI answer cut before END_REQUEST or before its Content-Length is
  never stored: the next request asks the application again;
* a cacheable request is sent without the client's conditional and range
  header lines;
* a cache without a key, or with a key without variables, is refused at
  start, as are an unknown zone and a cache beside a store.
"""

import pytest

import zelva_harness as zh
from . import app_peers as ap
from .test_fastcgi_raw import cut_short, simple, split_answer

CACHE = "{p}_cache_path cache levels=1:2 keys_zone=app:1m;"


def location(proto, port, extra=""):
    return f"""
location / {{
    {proto}_pass 127.0.0.1:{port};
    {proto}_cache app;
    {proto}_cache_key $request_method$uri$is_args$args;
    {proto}_cache_valid 200 10m;
    add_header X-Cache $upstream_cache_status;
    {extra}
}}
"""


def start(zelva, port, proto, app_port, extra=""):
    zelva.start(zh.http_conf(port, server=location(proto, app_port, extra),
                             http=CACHE.format(p=proto)), ports=port)


# uwsgi and SCGI servers of the tests' own, answering with a counter

def uwsgi_server(counter):
    def handle(conn, server):
        head = ap.recv_exact(conn, 4)
        ap.recv_exact(conn, head[1] | head[2] << 8)
        with server.lock:
            server.received.append(head)
            n = len(server.received)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(counter(n)), counter(n)))

    return ap.ThreadServer(handle)


def scgi_server(counter):
    calls = []

    def answer(headers, body):
        calls.append(1)
        return b"Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + counter(len(calls))

    return ap.Scgi(answer)


def fastcgi_server(counter):
    calls = []

    def answer(req):
        calls.append(1)
        return simple(counter(len(calls)))

    return ap.RawFcgi(answer)


SERVERS = {"fastcgi": fastcgi_server, "uwsgi": uwsgi_server, "scgi": scgi_server}


@pytest.mark.parametrize("proto", ["fastcgi", "uwsgi", "scgi"])
def test_hit(zelva, port, proto):
    srv = SERVERS[proto](lambda n: b"answer %d" % n)
    try:
        start(zelva, port, proto, srv.port)
        r1 = zh.http_request(port, path="/page?a=1")
        r2 = zh.http_request(port, path="/page?a=1")
        r3 = zh.http_request(port, path="/other")
        assert (r1.status, r1.header("X-Cache"), r1.body) == (200, "MISS", b"answer 1")
        assert (r2.status, r2.header("X-Cache"), r2.body) == (200, "HIT", b"answer 1")
        assert r2.header("Content-Type") == "text/plain"
        assert (r3.header("X-Cache"), r3.body) == ("MISS", b"answer 2")
        assert len(srv.received) == 2
    finally:
        srv.close()


R = ap.fcgi_record
HEAD = b"Content-Type: text/plain\r\nX-Long-Header-Name: some value here\r\n\r\n"


def pieces(records, step):
    """The records as TCP pieces of `step` bytes."""
    data = b"".join(records)
    out = []
    for i in range(0, len(data), step):
        out += [data[i:i + step], 0.002]
    return out


ANSWERS = {
    "split": split_answer,
    "stderr_first": lambda req: [R(ap.FCGI_STDERR, b"note\n", 3), R(ap.FCGI_STDOUT, HEAD + b"x"),
                                 R(ap.FCGI_STDOUT, b""), ap.fcgi_end()],
    "header_in_pieces": lambda req: pieces([R(ap.FCGI_STDOUT, HEAD + b"x"),
                                            R(ap.FCGI_STDOUT, b""), ap.fcgi_end()], 3),
    # the header buffer is started again inside these records
    "large_stderr": lambda req: [R(ap.FCGI_STDERR, b"e" * 30001), 0.01,
                                 R(ap.FCGI_STDERR, b"f" * 20000, 7), 0.01,
                                 R(ap.FCGI_STDOUT, HEAD + b"x"), R(ap.FCGI_STDOUT, b""),
                                 ap.fcgi_end()],
}


@pytest.mark.parametrize("answer", list(ANSWERS))
def test_fastcgi_hit_is_parsed_again(zelva, port, answer):
    """A stored FastCGI header is parsed again from the file: whatever the
    records looked like, a HIT gives the same response (and STDERR is not
    logged again)."""
    fcgi = ap.RawFcgi(ANSWERS[answer])
    try:
        start(zelva, port, "fastcgi", fcgi.port, "fastcgi_buffer_size 4k;")
        first = zh.http_request(port, path="/x")
        again = zh.http_request(port, path="/x")
        assert (first.header("X-Cache"), again.header("X-Cache")) == ("MISS", "HIT")
        for r in (first, again):
            assert r.status == 200
            assert r.header("X-Long-Header-Name") == "some value here"
            assert r.body == first.body and r.body
        assert len(fcgi.received) == 1
        assert "contains invalid header" not in zelva.prefix.error_log()
        if answer == "split":
            assert zelva.prefix.error_log().count('FastCGI sent in stderr: "note one"') == 1
    finally:
        fcgi.close()


@pytest.mark.parametrize("kind", ["no_end_request", "short_length", "end_before_length"])
def test_fastcgi_truncated_is_not_cached(zelva, port, kind):
    fcgi = ap.RawFcgi(lambda req: cut_short(req, kind))
    try:
        start(zelva, port, "fastcgi", fcgi.port)
        for _ in range(2):
            with zh.HttpConnection(port) as c:
                c.send(zh.build_request("GET", "/cut"))
                raw = c.read_all()
            head = raw.partition(b"\r\n\r\n")[0]
            assert head.startswith(b"HTTP/1.1 200")
            assert b"X-Cache: MISS" in head
        assert len(fcgi.received) == 2
        # nothing left behind in the cache directory but its levels
        files = [p for p in zelva.prefix.path("cache").rglob("*") if p.is_file()]
        assert files == []
    finally:
        fcgi.close()


def test_cacheable_request_drops_conditions(zelva, port):
    fcgi = ap.RawFcgi(lambda req: simple())
    try:
        start(zelva, port, "fastcgi", fcgi.port)
        zh.http_request(port, path="/c", headers=[("Range", "bytes=0-1"),
                                                  ("If-None-Match", '"x"'),
                                                  ("If-Modified-Since",
                                                   "Mon, 01 Jan 2024 00:00:00 GMT"),
                                                  ("If-Range", '"x"'), ("X-Kept", "1")])
        req = fcgi.received[0]
        names = [k for k, _ in req.params]
        for gone in (b"HTTP_RANGE", b"HTTP_IF_RANGE", b"HTTP_IF_NONE_MATCH",
                     b"HTTP_IF_MODIFIED_SINCE"):
            assert gone not in names
        assert req.param("HTTP_X_KEPT") == "1"
    finally:
        fcgi.close()


LOC = "location / {{ {p}_pass 127.0.0.1:9000; {extra} }}"


@pytest.mark.parametrize("proto", ["fastcgi", "uwsgi", "scgi"])
@pytest.mark.parametrize("extra,message", [
    ("{p}_cache app;", 'no "{p}_cache_key" is defined, every request would share one cache '
                       'entry'),
    ("{p}_cache app; {p}_cache_key fixed;",
     '"{p}_cache_key" "fixed" holds no variables'),
    ("{p}_cache other; {p}_cache_key $uri;", '"{p}_cache" zone "other" is unknown'),
    ("{p}_store on; {p}_cache app;",
     '"{p}_cache" directive is incompatible with "{p}_store"'),
    ("{p}_cache app; {p}_store on;",
     '"{p}_store" directive is incompatible with "{p}_cache"'),
    ("{p}_cache app; {p}_cache_key $uri; {p}_cache_key $uri;",
     '"{p}_cache_key" directive is duplicate'),
])
def test_refused(zelva, port, proto, extra, message):
    conf = zh.http_conf(port, server=LOC.format(p=proto, extra=extra.format(p=proto)),
                        http=CACHE.format(p=proto))
    r = zelva.test_config(conf)
    assert r.returncode != 0
    assert message.format(p=proto) in r.err


def test_key_at_server_level(zelva, port):
    conf = zh.http_conf(port, server="fastcgi_cache_key $uri;\n"
                        + LOC.format(p="fastcgi", extra="fastcgi_cache app;"),
                        http=CACHE.format(p="fastcgi"))
    r = zelva.test_config(conf)
    assert r.returncode == 0, r.err
