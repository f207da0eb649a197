"""HTTP/2 end to end: clear-text prior knowledge and TLS with ALPN "h2".

Clients are curl (--http2, --http2-prior-knowledge), nghttp and h2load
(nghttp2-client), Python's h2 library for well-behaved streams, and a small
raw frame writer here for what no library sends: malformed control frames,
floods, windows held at zero. Header blocks of the raw client are made with
the hpack library, so the server's HPACK decoder meets a real encoder's
dynamic table, and responses are decoded with it.

Each protocol error is checked by the GOAWAY or RST_STREAM code the server
sends and by its log line. Nothing waits on time: the raw client reads frames
until the one it expects (or the connection's end), with a bound only against
hangs.
"""

import shutil
import socket
import ssl
import struct
import subprocess

import pytest

import zelva_harness as zh

# python3-h2 is installed by tools/dev.sh: a missing library is a failure, not a skip.
import hpack  # noqa: E402
import h2.config  # noqa: E402
import h2.connection as h2_connection  # noqa: E402
import h2.events  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, \
    WINDOW_UPDATE, CONTINUATION = range(10)

END_STREAM = 0x1
ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
FRAME_SIZE_ERROR, REFUSED_STREAM, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 6, 7, 9, 11

BIG = bytes(range(256)) * 400  # 102400 bytes

METHODS = ["select", "poll", "iocp"]


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def settings(*params, flags=0, sid=0):
    return frame(SETTINGS, flags, sid, b"".join(struct.pack(">HI", k, v) for k, v in params))


def window_update(sid, inc):
    return frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", inc))


class Raw:
    """A raw HTTP/2 client connection: frames out as bytes, frames in parsed."""

    def __init__(self, port, preface=True, tls=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
        if tls:
            ctx = ssl._create_unverified_context()
            ctx.set_alpn_protocols(["h2"])
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        self.buf = b""
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.closed = False
        if preface:
            self.send(PREFACE + settings())

    def send(self, data):
        self.sock.sendall(data)

    def headers(self, sid, fields, end_stream=True, flags=0):
        block = self.enc.encode(fields)
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0) | flags, sid, block))

    def get(self, sid, path, extra=(), end_stream=True, method="GET"):
        self.headers(sid, [(":method", method), (":scheme", "http"), (":path", path),
                           (":authority", "localhost")] + list(extra), end_stream)

    def read_frame(self):
        """The next frame (type, flags, sid, payload), or None at the end."""
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7fffffff,
                         self.buf[9:9 + length])
                    self.buf = self.buf[9 + length:]
                    return f
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                self.closed = True
                return None
            self.buf += data

    def until(self, pred):
        """Frames read until one matches `pred` (returned last); fails at the end."""
        seen = []
        while True:
            f = self.read_frame()
            assert f is not None, f"connection ended after {len(seen)} frames"
            seen.append(f)
            if pred(f):
                return seen

    def goaway(self):
        """(last sid, code) of the GOAWAY the server sends."""
        f = self.until(lambda f: f[0] == GOAWAY)[-1]
        return struct.unpack(">II", f[3][:8])

    def response(self, sid):
        """Status, header list, body and the frames of one stream's response."""
        headers, body, frames, block = [], b"", [], b""
        while True:
            f = self.read_frame()
            assert f is not None, "connection ended before the response did"
            if f[2] != sid:
                if f[0] == GOAWAY:
                    raise AssertionError(f"GOAWAY {struct.unpack('>II', f[3][:8])}")
                continue
            frames.append(f)
            if f[0] in (HEADERS, CONTINUATION):
                block += f[3]
                if f[1] & END_HEADERS:
                    headers += self.dec.decode(block)
                    block = b""
            elif f[0] == DATA:
                body += f[3]
            elif f[0] == RST_STREAM:
                return None, headers, body, frames
            if f[1] & END_STREAM and not block:
                break
        status = dict(headers).get(":status")
        return int(status) if status else None, headers, body, frames

    def close(self):
        self.sock.close()


def h2_conf(port, server="", http="", events="", main=""):
    return zh.http_conf(port, server="http2 on;\n" + server, http=http, events=events, main=main)


def start(zelva, prefix, port, **kw):
    (prefix.html_dir / "index.html").write_bytes(b"hello\n")
    (prefix.html_dir / "big.bin").write_bytes(BIG)
    return zelva.start(h2_conf(port, **kw), ports=port)


def curl(*args):
    return subprocess.run(["curl", "-s", "-k", *args], capture_output=True, timeout=60)


@pytest.fixture(autouse=True)
def graceful_stop(zelva):
    yield
    for server in zelva.servers:
        if server.running:
            server.stop("quit")


# ---------------------------------------------------------------------------
# The connection's first frames, PING, control-frame errors


def test_first_frames(zelva, prefix, port):
    start(zelva, prefix, port, server="http2_max_concurrent_streams 10;\nhttp2_body_preread_size 1000;")
    c = Raw(port)
    f = c.read_frame()
    assert f[:3] == (SETTINGS, 0, 0)
    assert f[3] == struct.pack(">HIHIHI", 3, 10, 4, 1000, 5, 16777215)
    f = c.read_frame()
    assert f == (WINDOW_UPDATE, 0, 0, struct.pack(">I", 2147418112))
    f = c.read_frame()
    assert f[:3] == (SETTINGS, ACK, 0) and f[3] == b""


def test_first_frames_defaults_and_preface_byte_by_byte(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port, preface=False)
    for b in PREFACE:
        c.send(bytes([b]))
    f = c.read_frame()
    assert f[3] == struct.pack(">HIHIHI", 3, 128, 4, 65536, 5, 16777215)
    c.send(settings())
    c.get(1, "/index.html")
    assert c.response(1)[2] == b"hello\n"


def test_ping_acknowledged(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    c.send(frame(PING, ACK, 0, b"ignored!") + frame(PING, 0, 0, b"12345678"))
    pings = [f for f in c.until(lambda f: f[0] == PING) if f[0] == PING]
    assert pings == [(PING, ACK, 0, b"12345678")]


@pytest.mark.parametrize("data,code,message", [
    (settings(flags=ACK) + b"", None, None),
    (frame(SETTINGS, ACK, 0, b"\0" * 6), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with the ACK flag and nonzero length"),
    (frame(SETTINGS, 0, 0, b"\0" * 5), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with incorrect length 5"),
    (settings(sid=1), PROTOCOL_ERROR, "client sent SETTINGS frame with incorrect identifier"),
    (settings((4, 2147483648)), FLOW_CONTROL_ERROR,
     "client sent SETTINGS frame with incorrect INITIAL_WINDOW_SIZE value 2147483648"),
    (settings((5, 16383)), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect MAX_FRAME_SIZE value 16383"),
    (settings((5, 16777216)), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect MAX_FRAME_SIZE value 16777216"),
    (settings((2, 2)), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect ENABLE_PUSH value 2"),
    (frame(PING, 0, 0, b"1234567"), FRAME_SIZE_ERROR,
     "client sent PING frame with incorrect length 7"),
    (frame(PING, 0, 1, b"12345678"), PROTOCOL_ERROR,
     "client sent PING frame with incorrect identifier"),
    (window_update(0, 0), PROTOCOL_ERROR,
     "client sent WINDOW_UPDATE frame with incorrect window increment 0"),
    (frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"), FRAME_SIZE_ERROR,
     "client sent WINDOW_UPDATE frame with incorrect length 3"),
    (window_update(0, 2147483647), FLOW_CONTROL_ERROR,
     "client violated connection flow control: received WINDOW_UPDATE frame"),
    (frame(PRIORITY, 0, 1, b"\0" * 4), FRAME_SIZE_ERROR,
     "client sent PRIORITY frame with incorrect length 4"),
    (frame(PRIORITY, 0, 1, struct.pack(">IB", 1, 16)), PROTOCOL_ERROR,
     "client sent PRIORITY frame for stream 1 with incorrect dependency"),
    (frame(RST_STREAM, 0, 0, b"\0" * 4), PROTOCOL_ERROR,
     "client sent RST_STREAM frame with incorrect identifier"),
    (frame(RST_STREAM, 0, 1, b"\0" * 3), FRAME_SIZE_ERROR,
     "client sent RST_STREAM frame with incorrect length 3"),
    (frame(GOAWAY, 0, 0, b"\0" * 4), FRAME_SIZE_ERROR,
     "client sent GOAWAY frame with incorrect length 4"),
    (frame(PUSH_PROMISE, END_HEADERS, 1, b"\0\0\0\2\x82"), PROTOCOL_ERROR,
     "client sent PUSH_PROMISE frame"),
    (frame(CONTINUATION, END_HEADERS, 1, b"\x82"), PROTOCOL_ERROR,
     "client sent unexpected CONTINUATION frame"),
    (frame(DATA, 0, 0, b"x"), PROTOCOL_ERROR, "client sent DATA frame with incorrect identifier"),
    (frame(DATA, PADDED, 1, b"\x02x"), PROTOCOL_ERROR,
     "client sent padded DATA frame with incorrect length: 2, padding: 2"),
    (frame(HEADERS, END_HEADERS | END_STREAM, 2, b"\x82\x86\x84"), PROTOCOL_ERROR,
     "client sent HEADERS frame with incorrect identifier 2, the last was 0"),
    (frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xbf"), COMPRESSION_ERROR,
     "client sent out of bound hpack table index"),
    (frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\x3f\xe2\x1f"), COMPRESSION_ERROR,
     "client sent invalid table size update: 4097"),
])
def test_control_frame_errors(zelva, prefix, port, data, code, message):
    server = start(zelva, prefix, port)
    c = Raw(port)
    # A frame type the server does not know is skipped whole first.
    c.send(frame(10, 0xff, 0, b"unknown frame") + data + frame(PING, 0, 0, b"after!!!"))
    if code is None:
        assert c.until(lambda f: f[0] == PING and f[1] == ACK)[-1][3] == b"after!!!"
        return
    assert c.goaway()[1] == code
    assert message in prefix.error_log()
    assert c.read_frame() is None


def test_invalid_preface_after_alpn(zelva, prefix, port):
    tls = tls_server(zelva, prefix, port)
    c = Raw(tls, preface=False, tls=True)
    assert c.sock.selected_alpn_protocol() == "h2"
    c.send(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")
    assert c.goaway() == (0, PROTOCOL_ERROR)
    assert "invalid connection preface" in prefix.error_log()


def tls_server(zelva, prefix, port, server="", listen="", **kw):
    """A server with http2 on a plain and a TLS port; the TLS port."""
    crt = prefix.conf_dir / "site.crt"
    key = prefix.conf_dir / "site.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(crt)],
                   check=True, capture_output=True)
    tls = zh.free_port()
    start(zelva, prefix, port, server=(
        f"listen 127.0.0.1:{tls} ssl{listen};\nssl_certificate site.crt;\nssl_certificate_key site.key;\n"
        + server), **kw)
    zh.wait_for_port(tls)
    return tls


def test_window_update_for_missing_stream_is_ignored(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/index.html")
    assert c.response(1)[0] == 200
    # Stream 1 is closed, 99 never existed.
    c.send(window_update(1, 100) + window_update(99, 100) + frame(PING, 0, 0, b"pingping"))
    frames = c.until(lambda f: f[0] == PING)
    assert all(f[0] != GOAWAY for f in frames)
    c.get(3, "/index.html")
    assert c.response(3)[0] == 200


def test_initial_window_overflowing_a_stream_is_a_connection_error(zelva, prefix, port):
    server = start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/big.bin")
    # The stream's window is used up: 65535 bytes arrive, the rest waits.
    got = 0
    while got < 65535:
        f = c.read_frame()
        if f[0] == DATA and f[2] == 1:
            got += len(f[3])
    # Now at the largest window, then one more by SETTINGS.
    c.send(window_update(1, 2147483647) + settings((4, 65536)))
    assert c.goaway() == (1, FLOW_CONTROL_ERROR)
    assert "INITIAL_WINDOW_SIZE change 1 not allowed" in prefix.error_log()


def test_smaller_initial_window_makes_stream_window_negative(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/big.bin")
    got = 0
    while got < 65535:
        f = c.read_frame()
        if f[0] == DATA and f[2] == 1:
            got += len(f[3])
    c.send(settings((4, 65535 - 1000)) + window_update(0, 1 << 20))
    # -1000 + 500: still nothing; + 1500 more: 1000 bytes.
    c.send(window_update(1, 500) + frame(PING, 0, 0, b"barrier1"))
    frames = c.until(lambda f: f[0] == PING and f[3] == b"barrier1")
    assert not [f for f in frames if f[0] == DATA]
    c.send(window_update(1, 1500))
    f = c.until(lambda f: f[0] == DATA)[-1]
    assert len(f[3]) == 1000


# ---------------------------------------------------------------------------
# Requests: HPACK, pseudo-headers, headers


def test_hpack_dynamic_table_both_ways(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    extra = [("x-custom", "a" * 50)]
    for sid in (1, 3, 5):
        # The encoder indexes the fields of the first request and refers to
        # its table for the others.
        c.get(sid, "/index.html", extra)
        status, headers, body, _ = c.response(sid)
        assert (status, body) == (200, b"hello\n")
        assert ("server", zh.VERSION) in headers
    # The server's own blocks index :status and server into our table.
    assert len(c.dec.header_table.dynamic_entries) >= 2


def test_table_size_update_after_header_table_size(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/index.html")
    first = [f for f in c.until(lambda f: f[0] == HEADERS and f[2] == 1) if f[0] == HEADERS][-1]
    assert first[3][0] != 0x20
    c.send(settings((1, 0)))
    c.get(3, "/index.html")
    second = [f for f in c.until(lambda f: f[0] == HEADERS and f[2] == 3) if f[0] == HEADERS][-1]
    assert second[3][0] == 0x20
    c.get(5, "/index.html")
    third = [f for f in c.until(lambda f: f[0] == HEADERS and f[2] == 5) if f[0] == HEADERS][-1]
    assert third[3][0] != 0x20


def test_status_encodings(zelva, prefix, port):
    start(zelva, prefix, port, server="location /c { return 201; }")
    c = Raw(port)
    c.get(1, "/index.html")
    f = c.until(lambda f: f[0] == HEADERS)[-1]
    assert f[3][0] == 0x88
    c.get(3, "/c")
    f = c.until(lambda f: f[0] == HEADERS and f[2] == 3)[-1]
    assert f[3][:5] == b"\x48\x03201"


@pytest.mark.parametrize("extra,status", [
    ([("host", "other.example")], 200),
    ([("te", "trailers")], 200),
    ([("te", "gzip")], 400),
    ([("connection", "keep-alive")], 400),
    ([("keep-alive", "300")], 400),
    ([("proxy-connection", "close")], 400),
    ([("transfer-encoding", "chunked")], 400),
    ([("upgrade", "websocket")], 400),
    ([("x-a", "1"), (":foo", "bar")], 400),
    ([("x-a", "1"), (":path", "/index.html")], 400),
    ([("X-Upper", "1")], 400),
    ([("cookie", "a=1"), ("cookie", "b=2")], 200),
])
def test_request_fields(zelva, prefix, port, extra, status):
    start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/index.html", extra)
    assert c.response(1)[0] == status
    # The connection goes on.
    c.get(3, "/index.html")
    assert c.response(3)[0] == 200


@pytest.mark.parametrize("fields,message", [
    ([(":method", "GET"), (":scheme", "http"), (":authority", "localhost")],
     "client sent no :path header"),
    ([(":method", "get"), (":scheme", "http"), (":path", "/")], "client sent invalid method: \"get\""),
    ([(":method", "GET"), (":scheme", "1http"), (":path", "/")],
     "client sent invalid :scheme header: \"1http\""),
    ([(":method", "GET"), (":scheme", "http"), (":path", "/"), (":path", "/")],
     "client sent duplicate :path header"),
    ([(":method", "GET"), (":scheme", "http"), (":path", "/"), (":x", "1")],
     "client sent unknown pseudo-header \":x\""),
])
def test_bad_pseudo_headers(zelva, prefix, port, fields, message):
    server = start(zelva, prefix, port)
    c = Raw(port)
    c.headers(1, fields)
    assert c.response(1)[0] == 400
    assert message in prefix.error_log()


def test_authority_with_disabled_server_is_421(zelva, prefix, port):
    conf = zh.http_conf(port, server="http2 on;").replace(
        "http {\n", "http {\n    server {\n        listen 127.0.0.1:%d;\n"
        "        server_name off.example;\n        http2 off;\n    }\n" % port, 1)
    # The default server (the first) must speak HTTP/2: swap the order.
    conf = conf.replace("server_name off.example;", "server_name off.example;\n        #", 1)
    head, rest = conf.split("    server {\n", 1)
    off, main = rest.split("    }\n", 1)
    conf = head + main.replace("}\n", "}\n    server {\n" + off + "    }\n", 1)
    prefix.write("html/index.html", b"hello\n")
    zelva.start(conf, ports=port)
    c = Raw(port)
    c.headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "/"),
                  (":authority", "off.example")])
    assert c.response(1)[0] == 421
    assert "negotiated protocol is disabled" in prefix.error_log()
    c.headers(3, [(":method", "GET"), (":scheme", "http"), (":path", "/index.html"),
                  (":authority", "localhost")])
    assert c.response(3)[0] == 200


def test_head_204_304_end_on_headers(zelva, prefix, port):
    start(zelva, prefix, port, server="location /nc { return 204; }")
    c = Raw(port)
    c.get(1, "/index.html", method="HEAD")
    st, headers, body, frames = c.response(1)
    assert st == 200 and [f[0] for f in frames] == [HEADERS] and frames[0][1] & END_STREAM
    c.get(3, "/nc")
    st, _, _, frames = c.response(3)
    assert st == 204 and [f[0] for f in frames] == [HEADERS]
    etag = dict(headers)["etag"]
    c.get(5, "/index.html", [("if-none-match", etag)])
    st, _, _, frames = c.response(5)
    assert st == 304 and [f[0] for f in frames] == [HEADERS]


def test_continuation_both_ways(zelva, prefix, port):
    start(zelva, prefix, port, server="".join(
        'add_header X-Big-%d "%s";\n' % (i, "v" * 1000) for i in range(20)),
          http="large_client_header_buffers 4 32k;")
    c = Raw(port)
    block = c.enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/index.html"),
                          (":authority", "localhost"), ("x-long", "q" * 30000)])
    # The block in three frames, cut inside a string and inside an integer.
    cuts = [block[:5], block[5:20000], block[20000:]]
    c.send(frame(HEADERS, END_STREAM, 1, cuts[0]) + frame(CONTINUATION, 0, 1, cuts[1])
           + frame(CONTINUATION, END_HEADERS, 1, cuts[2]))
    st, headers, body, frames = c.response(1)
    assert st == 200 and body == b"hello\n"
    kinds = [f[0] for f in frames]
    assert kinds[:2] == [HEADERS, CONTINUATION]
    assert frames[0][1] & END_HEADERS == 0 and frames[1][1] & END_HEADERS
    assert all(dict(headers)["x-big-%d" % i] == "v" * 1000 for i in range(20))


def test_continuation_with_other_frame_between(zelva, prefix, port):
    server = start(zelva, prefix, port)
    c = Raw(port)
    block = c.enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/")])
    c.send(frame(HEADERS, END_STREAM, 1, block) + frame(PING, 0, 0, b"12345678"))
    assert c.goaway() == (1, PROTOCOL_ERROR)
    assert "client sent inappropriate frame while CONTINUATION was expected" in prefix.error_log()


# ---------------------------------------------------------------------------
# Streams, windows, output


def test_many_concurrent_streams_interleaved(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    # Small stream windows, granted again as the data is read, as a
    # browser does: the streams' frames take turns.
    c.send(settings((4, 16384)))
    sids = list(range(1, 2 * 60, 2))
    for sid in sids:
        c.get(sid, "/big.bin")
    bodies = {sid: b"" for sid in sids}
    order = []
    done = set()
    while len(done) < len(sids):
        f = c.read_frame()
        assert f is not None
        if f[0] == DATA:
            bodies[f[2]] += f[3]
            order.append(f[2])
            if f[1] & END_STREAM:
                done.add(f[2])
            elif f[3]:
                c.send(window_update(f[2], len(f[3])) + window_update(0, len(f[3])))
        elif f[0] == HEADERS:
            assert dict(c.dec.decode(f[3]))[":status"] == "200"
    assert all(b == BIG for b in bodies.values())
    switches = sum(1 for a, b in zip(order, order[1:]) if a != b)
    assert switches > len(sids)


def test_flow_control_resumed_by_window_update(zelva, prefix, port):
    start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/big.bin")
    sizes = []
    while sum(sizes) < 65535:
        f = c.read_frame()
        if f[0] == DATA:
            sizes.append(len(f[3]))
    assert max(sizes) == 8192 and sizes[7] == 8191 and sum(sizes) == 65535
    c.send(frame(PING, 0, 0, b"barrier2"))
    assert not [f for f in c.until(lambda f: f[0] == PING) if f[0] == DATA]
    c.send(window_update(1, 1 << 20) + window_update(0, 1 << 20))
    rest = b""
    while True:
        f = c.read_frame()
        if f[0] == DATA:
            rest += f[3]
            if f[1] & END_STREAM:
                break
    assert len(rest) == len(BIG) - 65535


def test_curl_prior_knowledge_and_tls(zelva, prefix, port):
    tls = tls_server(zelva, prefix, port, server=(
        "gzip on;\ngzip_types text/plain application/octet-stream;\ngzip_min_length 10;\n"
        "error_page 404 /index.html;\n"
        "location /s/ { deny all; }\n"
        "access_log logs/h2.log h2;"), http="log_format h2 '$request $http2';")
    for url, args in ((f"http://127.0.0.1:{port}", ["--http2-prior-knowledge"]),
                      (f"https://127.0.0.1:{tls}", ["--http2"])):
        r = curl(*args, "-w", "%{http_version}", url + "/big.bin")
        assert r.stdout == BIG + b"2"
        r = curl(*args, "-H", "Range: bytes=10-19", url + "/big.bin")
        assert r.stdout == BIG[10:20]
        r = curl(*args, "--compressed", "-D", "-", "-o", "/dev/null", url + "/big.bin")
        assert b"content-encoding: gzip" in r.stdout.lower()
        r = curl(*args, "-w", "%{http_code}", url + "/missing")
        assert r.stdout == b"hello\n404"
        r = curl(*args, "-w", "%{http_code}", "-o", "/dev/null", url + "/s/")
        assert r.stdout == b"403"
    r = curl("--http1.1", "-o", "/dev/null", f"http://127.0.0.1:{port}/index.html")
    def lines():
        return prefix.error_log("logs/h2.log").splitlines()

    zh.wait_until(lambda: "GET /index.html HTTP/1.1 " in lines())
    assert "GET /big.bin HTTP/2.0 h2c" in lines()
    assert "GET /big.bin HTTP/2.0 h2" in lines()


def test_trailers(zelva, prefix, port):
    start(zelva, prefix, port, server="add_trailer X-Trailer done;")
    c = Raw(port)
    c.get(1, "/big.bin")
    c.send(window_update(1, 1 << 20) + window_update(0, 1 << 20))
    st, headers, body, frames = c.response(1)
    assert body == BIG
    assert frames[-1][0] == HEADERS and frames[-1][1] & END_STREAM
    assert all(not (f[1] & END_STREAM) for f in frames[:-1])
    assert ("x-trailer", "done") in headers


def test_nghttp_and_h2load(zelva, prefix, port):
    start(zelva, prefix, port)
    r = subprocess.run(["nghttp", "-n", "-s", "-m", "20", f"http://127.0.0.1:{port}/big.bin"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    r = subprocess.run(["h2load", "-n", "500", "-c", "2", "-m", "50",
                        f"http://127.0.0.1:{port}/index.html"], capture_output=True, timeout=120)
    assert b"500 succeeded" in r.stdout, r.stdout


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("method", METHODS)
def test_event_methods(zelva, prefix, port, method, tls):
    if tls:
        # A small send buffer stops the TLS layer's gathered sends halfway
        # (under the completion port: posted sends still running when the
        # next frames come); streams must still arrive whole.
        tls_port = tls_server(zelva, prefix, port, listen=" sndbuf=4k", events=f"use {method};")
        curl_args, url = ["--http2"], f"https://127.0.0.1:{tls_port}/big.bin"
    else:
        start(zelva, prefix, port, events=f"use {method};")
        curl_args, url = ["--http2-prior-knowledge"], f"http://127.0.0.1:{port}/big.bin"
    for _ in range(3):
        r = curl(*curl_args, url)
        assert r.stdout == BIG
    r = subprocess.run(["h2load", "-n", "300", "-c", "3", "-m", "20", url],
                       capture_output=True, timeout=120)
    assert b"300 succeeded" in r.stdout, r.stdout


# ---------------------------------------------------------------------------
# Request bodies


def body_conf():
    return ("location /up/ { dav_methods PUT; client_max_body_size 100k;\n"
            "    client_body_temp_path temp; }\n")


def test_request_body_put(zelva, prefix, port):
    (prefix.html_dir / "up").mkdir()
    start(zelva, prefix, port, server=body_conf())
    payload = bytes(range(256)) * 300
    src = prefix.conf_dir / "payload"
    src.write_bytes(payload)
    r = curl("--http2-prior-knowledge", "-T", str(src), "-w", "%{http_code}",
             f"http://127.0.0.1:{port}/up/a.bin")
    assert r.stdout.endswith(b"201")
    assert (prefix.html_dir / "up" / "a.bin").read_bytes() == payload


@pytest.mark.parametrize("declared,chunks,status", [
    (None, [b"x" * 40000] * 3, 413),
    (5, [b"0123456789"], 400),
    (20, [b"0123456789"], 400),
    (None, [b"a" * 1000, b"b" * 1000], 201),
])
def test_request_body_lengths(zelva, prefix, port, declared, chunks, status):
    (prefix.html_dir / "up").mkdir()
    server = start(zelva, prefix, port, server=body_conf())
    c = Raw(port)
    c.send(window_update(0, 1 << 20))
    extra = [("content-length", str(declared))] if declared is not None else []
    c.get(1, "/up/b.bin", extra, end_stream=False, method="PUT")
    for i, chunk in enumerate(chunks):
        c.send(frame(DATA, END_STREAM if i == len(chunks) - 1 else 0, 1, chunk))
    assert c.response(1)[0] == status
    if status == 413:
        assert "client intended to send too large chunked body" in prefix.error_log()
    if status == 201:
        assert (prefix.html_dir / "up" / "b.bin").read_bytes() == b"".join(chunks)


def test_content_length_on_closed_stream(zelva, prefix, port):
    (prefix.html_dir / "up").mkdir()
    server = start(zelva, prefix, port, server=body_conf())
    c = Raw(port)
    c.get(1, "/up/c.bin", [("content-length", "5")], method="PUT")
    assert c.response(1)[0] == 400
    assert "client prematurely closed stream" in prefix.error_log()


# ---------------------------------------------------------------------------
# Limits and floods


def test_concurrent_streams_over_limit_refused(zelva, prefix, port):
    server = start(zelva, prefix, port, server="http2_max_concurrent_streams 1;")
    c = Raw(port)
    c.until(lambda f: f[0] == SETTINGS and f[1] == ACK)
    c.get(1, "/big.bin")
    c.get(3, "/index.html", [("x-indexed", "yes")])
    f = c.until(lambda f: f[0] == RST_STREAM and f[2] == 3)[-1]
    assert struct.unpack(">I", f[3])[0] == REFUSED_STREAM
    assert "concurrent streams exceeded 1" in prefix.error_log()


def test_too_many_refused_streams(zelva, prefix, port):
    server = start(zelva, prefix, port, server="http2_max_concurrent_streams 1;")
    c = Raw(port)
    c.get(1, "/big.bin")
    block = c.enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/")])
    c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, sid, block)
                    for sid in range(3, 3 + 2 * 102, 2)))
    last, code = c.goaway()
    assert code == NO_ERROR
    assert "client sent too many refused streams" in prefix.error_log()


def test_rapid_reset_leaves_worker_alive(zelva, prefix, port):
    server = start(zelva, prefix, port)
    c = Raw(port)
    block = c.enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/big.bin"),
                          (":authority", "localhost")])
    burst = b""
    for sid in range(1, 2 * 3000, 2):
        burst += frame(HEADERS, END_HEADERS | END_STREAM, sid, block)
        burst += frame(RST_STREAM, 0, sid, struct.pack(">I", 8))
    try:
        c.send(burst + frame(PING, 0, 0, b"survived"))
    except OSError:
        pass
    while True:
        f = c.read_frame()
        if f is None or f[0] == GOAWAY or (f[0] == PING and f[3] == b"survived"):
            break
    # The worker still serves, on a new connection and with its memory.
    r = curl("--http2-prior-knowledge", f"http://127.0.0.1:{port}/index.html")
    assert r.stdout == b"hello\n"
    assert "exited on signal" not in prefix.error_log()


@pytest.mark.parametrize("unit,code,message", [
    (frame(PING, 0, 0, b"12345678"), NO_ERROR, "http2 flood detected"),
    (settings(), NO_ERROR, "http2 flood detected"),
    (frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 16)), ENHANCE_YOUR_CALM,
     "client sent too many PRIORITY frames"),
])
def test_control_floods_end_the_connection(zelva, prefix, port, unit, code, message):
    start(zelva, prefix, port)
    c = Raw(port)
    c.until(lambda f: f[0] == SETTINGS and f[1] == ACK)
    # Batches, each answered before the next goes, as a client that reads
    # would: the server's output never piles up, and only the ratio of
    # useless to useful bytes (or the PRIORITY budget) ends it.
    f = None
    for _ in range(1000):
        c.send(unit * 1000)
        if unit[3] == PRIORITY:
            break
        acks = 0
        while acks < 1000:
            f = c.read_frame()
            if f is None or f[0] == GOAWAY:
                break
            acks += f[1] & ACK
        if f is None or f[0] == GOAWAY:
            break
    if f is not None and f[0] == GOAWAY and unit[3] != PRIORITY:
        assert struct.unpack(">II", f[3][:8])[1] == code
    else:
        assert c.goaway()[1] == code
    assert message in prefix.error_log()


# ---------------------------------------------------------------------------
# Graceful shutdown


@pytest.mark.parametrize("how", ["quit", "reload"])
def test_graceful_quit_and_reload_send_goaway(zelva, prefix, port, how):
    server = start(zelva, prefix, port)
    c = Raw(port)
    c.get(1, "/big.bin")
    got = 0
    while got < 65535:
        f = c.read_frame()
        if f[0] == DATA:
            got += len(f[3])
    if how == "quit":
        server.signal("quit")
    else:
        server.reload()
    assert c.goaway() == (1, NO_ERROR)
    # The open stream still finishes.
    c.send(window_update(1, 1 << 20) + window_update(0, 1 << 20))
    while True:
        f = c.read_frame()
        assert f is not None
        if f[0] == DATA:
            got += len(f[3])
            if f[1] & END_STREAM:
                break
    assert got == len(BIG)


# ---------------------------------------------------------------------------
# Configuration


@pytest.mark.parametrize("directive,message", [
    ("http2_streams_index_size 48;", "must be a power of two"),
    ("http2_chunk_size 0;", "the http2 chunk size cannot be zero"),
    ("http2_pool_size 120;", "the pool size must be a multiple of 16"),
    ("http2_pool_size 96;", "the pool size must be no less than 112"),
    ("http2_body_preread_size 2048m;", "the maximum body preread buffer size is 2147483647"),
])
def test_config_errors(zelva, prefix, port, directive, message):
    r = zelva.test_config(h2_conf(port, server=directive))
    assert r.returncode != 0
    assert message in r.stderr.decode()


def test_config_recv_buffer_and_obsolete(zelva, prefix, port):
    r = zelva.test_config(h2_conf(port, http="http2_recv_buffer_size 16;"))
    assert r.returncode != 0 and "value is too small" in r.stderr.decode()
    r = zelva.test_config(h2_conf(
        port, http="http2_recv_buffer_size 17;\nhttp2_max_requests 1000;\nhttp2_push_preload on;",
        server="http2_chunk_size 32m;\nhttp2_streams_index_size 64;"))
    err = r.stderr.decode()
    assert r.returncode == 0, err
    assert ('the "http2_max_requests" directive is obsolete, use the "keepalive_requests" '
            'directive instead') in err
    assert 'the "http2_push_preload" directive is obsolete, ignored' in err
