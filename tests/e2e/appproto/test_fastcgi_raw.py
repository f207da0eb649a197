"""FastCGI against a responder of the tests' own that checks the exact
bytes of the request and answers with records scripted byte for byte.

What is shown:
* the request's records: the fixed block, parameter lengths of 1 and 4
  bytes, the empty PARAMS and STDIN records, STDIN pieces of 32768 bytes;
* answers whose records are split at odd places (a header line cut between
  two STDOUT records, records cut between TCP segments), padded, with
  STDERR between them, and STDERR far larger than the header buffer;
* an answer that ends before END_REQUEST or before its Content-Length is
  an upstream error: the client's connection closes without a complete
  body, whether the relay is buffered or not;
* more body than Content-Length is cut; interim 1xx blocks are dropped;
  101 and a caught STDERR text are invalid headers;
* with `fastcgi_keep_conn on` a connection is reused only when END_REQUEST
  ends exactly at the end of what was read.
"""

import struct

import pytest

import zelva_harness as zh
from . import app_peers as ap

R = ap.fcgi_record


def stdout(data: bytes, padding=None) -> bytes:
    return R(ap.FCGI_STDOUT, data, padding)


def simple(body=b"hello", headers=b"Content-Type: text/plain\r\n"):
    return [stdout(headers + b"\r\n" + body), stdout(b""), ap.fcgi_end()]


@pytest.fixture
def servers():
    made = []

    def make(answer, keep=False):
        s = ap.RawFcgi(answer, keep)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def start(zelva, port, fcgi, extra="", http=""):
    server = f"""
location / {{
    fastcgi_pass 127.0.0.1:{fcgi.port};
    {extra}
}}
"""
    zelva.start(zh.http_conf(port, server=server, http=http), ports=port)


def test_smallest_request(zelva, port, servers):
    fcgi = servers(lambda req: simple())
    start(zelva, port, fcgi, "fastcgi_pass_request_headers off;")
    assert zh.http_request(port, path="/x").body == b"hello"
    raw = fcgi.received[0].raw
    assert raw == bytes.fromhex("0101000100080000" "0001000000000000" "0104000100000000"
                                "0104000100000000" "0105000100000000")


def test_one_parameter(zelva, port, servers):
    fcgi = servers(lambda req: simple())
    start(zelva, port, fcgi, "fastcgi_pass_request_headers off; fastcgi_param A b;")
    zh.http_request(port, path="/x")
    assert fcgi.received[0].raw == bytes.fromhex(
        "0101000100080000" "0001000000000000" "0104000100040400" "01014162" "00000000"
        "0104000100000000" "0105000100000000")


@pytest.mark.parametrize("size,lead", [(127, b"\x01\x7f"), (128, b"\x01\x80\x00\x00\x80")])
def test_length_forms(zelva, port, servers, size, lead):
    fcgi = servers(lambda req: simple())
    start(zelva, port, fcgi, f"fastcgi_pass_request_headers off; fastcgi_param V {'v' * size};")
    zh.http_request(port, path="/x")
    rec = [c for t, _, c, _ in fcgi.received[0].records if t == ap.FCGI_PARAMS][0]
    assert rec == lead + b"V" + b"v" * size


def test_keep_conn_flag_and_headers(zelva, port, servers):
    fcgi = servers(lambda req: simple())
    start(zelva, port, fcgi, "fastcgi_keep_conn on; fastcgi_param HTTP_HOST \"\";")
    zh.http_request(port, path="/x", headers=[("X-Foo-Bar", "1"), ("Accept", "a"),
                                              ("Accept", "b")])
    req = fcgi.received[0]
    assert req.begin == b"\x00\x01\x01\x00\x00\x00\x00\x00"
    names = [k for k, _ in req.params]
    assert b"HTTP_HOST" not in names
    assert req.param("HTTP_X_FOO_BAR") == "1"
    assert req.param("HTTP_ACCEPT") == "a, b"


@pytest.mark.parametrize("buffering", ["on", "off"])
def test_body_pieces(zelva, port, servers, buffering):
    fcgi = servers(lambda req: simple(b"%d" % len(req.stdin)))
    start(zelva, port, fcgi, f"fastcgi_request_buffering {buffering};"
          "client_body_buffer_size 128k;")
    body = bytes(range(256)) * 273 + b"abcdefghijklmnop"[:70000 - 256 * 273]
    body = (body * 2)[:70000]
    r = zh.http_request(port, "POST", "/x", body=body)
    assert r.body == b"70000"
    req = fcgi.received[0]
    assert req.stdin == body
    # each body buffer is cut into pieces of 32768 bytes and a rest
    assert all(s <= 32768 for s in req.stdin_sizes)
    assert req.stdin_sizes.count(32768) >= 1
    assert all(p == (8 - len(c) % 8) % 8 for t, _, c, p in req.records)


def test_chunked_body_streamed(zelva, port, servers):
    fcgi = servers(lambda req: simple(b"%d" % len(req.stdin)))
    start(zelva, port, fcgi, "fastcgi_request_buffering off;")
    body = bytes(range(256)) * 300
    data = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 5000]), body[i:i + 5000])
                    for i in range(0, len(body), 5000)) + b"0\r\n\r\n"
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("POST", "/x", [("Transfer-Encoding", "chunked"),
                                               ("Connection", "close")], data))
        r = c.read_response("POST")
    assert r.body == b"%d" % len(body)
    req = fcgi.received[0]
    assert req.stdin == body
    assert all(p == (8 - len(c) % 8) % 8 for t, _, c, p in req.records)


def split_answer(req):
    head = b"Status: 200 OK\r\nX-Long-Header-Name: some value here\r\nContent-Type: text/plain\r\n\r\n"
    cut = head.index(b"some va") + 4
    records = [R(ap.FCGI_STDERR, b"note one\n", 3),
               stdout(head[:cut], 5),
               R(ap.FCGI_STDERR, b"note two", 0),
               stdout(head[cut:] + b"body-one-", 7),
               stdout(b"body-two", 1),
               stdout(b"") + ap.fcgi_end(padding=4)]
    # odd TCP pieces: 3 bytes, then 5, then 11, ... (STDERR records whole,
    # so that each is logged in one line)
    pieces, step = [], 3
    for rec in records:
        if rec[1] == ap.FCGI_STDERR:
            pieces += [rec, 0.002]
            continue
        pos = 0
        while pos < len(rec):
            pieces += [rec[pos:pos + step], 0.002]
            pos += step
            step = 5 if step == 3 else 11
    return pieces


@pytest.mark.parametrize("buffering", ["on", "off"])
def test_records_split_at_odd_places(zelva, port, servers, buffering):
    fcgi = servers(split_answer)
    start(zelva, port, fcgi, f"fastcgi_buffering {buffering};")
    r = zh.http_request(port, path="/x")
    assert r.status == 200
    assert r.header("X-Long-Header-Name") == "some value here"
    assert r.body == b"body-one-body-two"
    log = zelva.prefix.error_log()
    assert 'FastCGI sent in stderr: "note one"' in log
    assert 'FastCGI sent in stderr: "note two"' in log


def test_large_stderr_before_stdout(zelva, port, servers):
    big = b"x" * 60000
    fcgi = servers(lambda req: [R(ap.FCGI_STDERR, big), R(ap.FCGI_STDERR, big)] + simple())
    start(zelva, port, fcgi, "fastcgi_buffer_size 4k;")
    r = zh.http_request(port, path="/x")
    assert (r.status, r.body) == (200, b"hello")


def cut_short(req, kind):
    if kind == "no_end_request":
        return [stdout(b"Content-Type: text/plain\r\n\r\nfirst part"), None]
    if kind == "short_length":
        return [stdout(b"Content-Length: 100\r\n\r\nonly this"), None]
    if kind == "end_before_length":
        return [stdout(b"Content-Length: 100\r\n\r\nonly this"), stdout(b""), ap.fcgi_end()]
    raise ValueError(kind)


@pytest.mark.parametrize("buffering", ["on", "off"])
@pytest.mark.parametrize("kind", ["no_end_request", "short_length", "end_before_length"])
def test_truncated_response_is_an_error(zelva, port, servers, kind, buffering):
    fcgi = servers(lambda req: cut_short(req, kind))
    start(zelva, port, fcgi, f"fastcgi_buffering {buffering};")
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request("GET", "/x"))
        raw = c.read_all()
    # the header went out, the body never looks complete
    assert raw.startswith(b"HTTP/1.1 200")
    head, _, body = raw.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():
        assert not body.endswith(b"0\r\n\r\n")
    else:
        assert len(body) < 100
    if kind == "end_before_length":
        zh.wait_until(lambda: "upstream prematurely closed FastCGI stdout" in
                      zelva.prefix.error_log(), what="premature line")


def test_body_longer_than_content_length(zelva, port, servers):
    fcgi = servers(lambda req: [stdout(b"Content-Length: 4\r\n\r\nabcdefgh"), stdout(b""),
                                ap.fcgi_end()])
    start(zelva, port, fcgi)
    r = zh.http_request(port, path="/x")
    assert r.body == b"abcd"
    assert zelva.prefix.error_log().count(
        'upstream sent more data than specified in "Content-Length" header') == 1


@pytest.mark.parametrize("answer,status,body", [
    ([stdout(b"Status: 103 Early\r\nLink: </a>\r\n\r\n"),
      stdout(b"Status: 200\r\nX-B: 2\r\n\r\nfinal"), stdout(b""), ap.fcgi_end()], 200, b"final"),
    ([stdout(b"Status: 404\r\n\r\nnope"), stdout(b""), ap.fcgi_end()], 404, b"nope"),
    ([stdout(b"Location: /else\r\n\r\n"), stdout(b""), ap.fcgi_end()], 302, None),
    ([stdout(b"Status: 101 Switching\r\n\r\n"), stdout(b""), ap.fcgi_end()], 502, None),
    ([stdout(b"Status: abc\r\n\r\n"), stdout(b""), ap.fcgi_end()], 502, None),
    ([stdout(b"Bad Header Line\r\n\r\n"), stdout(b""), ap.fcgi_end()], 502, None),
    ([R(ap.FCGI_STDOUT, b"x", req_id=2)], 502, None),
    ([R(ap.FCGI_STDOUT, b"x", version=2)], 502, None),
    ([ap.fcgi_end()], 502, None),
    ([stdout(b"")], 502, None),
])
def test_header_blocks(zelva, port, servers, answer, status, body):
    fcgi = servers(lambda req: answer)
    start(zelva, port, fcgi)
    r = zh.http_request(port, path="/x")
    assert r.status == status
    if body is not None:
        assert r.body == body
    if status == 200:
        assert r.header("Link") is None and r.header("X-B") == "2"


def test_catch_stderr(zelva, port, servers):
    fcgi = servers(lambda req: [R(ap.FCGI_STDERR, b"PHP Fatal error: boom\n")] + simple())
    start(zelva, port, fcgi, 'fastcgi_catch_stderr "fatal error";')
    assert zh.http_request(port, path="/x").status == 502


@pytest.mark.parametrize("trailing,reused", [(False, True), (True, False)])
def test_keep_conn_reuse(zelva, port, servers, trailing, reused):
    def answer(req):
        out = [stdout(b"Content-Type: text/plain\r\n\r\nok") + stdout(b"") + ap.fcgi_end()
               + (stdout(b"junk") if trailing else b"")]
        return out

    fcgi = servers(answer, keep=True)
    http = f"upstream app {{ server 127.0.0.1:{fcgi.port}; keepalive 2; }}"
    server = "location / { fastcgi_pass app; fastcgi_keep_conn on; }"
    zelva.start(zh.http_conf(port, server=server, http=http), ports=port)
    for _ in range(3):
        assert zh.http_request(port, path="/x").body == b"ok"
    assert fcgi.connections == (1 if reused else 3)


@pytest.mark.parametrize("uri,script,info", [
    ("/dir/", "/dir/index.cgi", ""),
    ("/dir/a.cgi", "/dir/a.cgi", ""),
    ("/dir/a.cgi/more/path", "/dir/a.cgi", "/more/path"),
])
def test_script_name(zelva, port, servers, uri, script, info):
    fcgi = servers(lambda req: simple())
    start(zelva, port, fcgi, "fastcgi_index index.cgi; fastcgi_pass_request_headers off;"
          "fastcgi_split_path_info ^(.+\\.cgi)(/.*)$;"
          "fastcgi_param SCRIPT_NAME $fastcgi_script_name; fastcgi_param PATH_INFO $fastcgi_path_info;")
    zh.http_request(port, path=uri)
    req = fcgi.received[0]
    assert req.param("SCRIPT_NAME") == script
    assert req.param("PATH_INFO") == info
