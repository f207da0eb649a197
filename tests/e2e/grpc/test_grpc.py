"""gRPC through grpc_pass, end to end with python3-grpcio.

The back end is a grpcio server started here with a generic handler on raw
byte messages (no generated code): unary, server-streaming and
client-streaming methods, one that fails with a status and message, one
that waits until the call is cancelled. The client is a grpcio channel to
zelva over clear-text HTTP/2 and over TLS (ALPN h2 at the front, grpcs://
towards the back). What grpcio cannot show -- the stream ids on a kept
upstream connection, a back end that resets the stream -- is shown with a
small raw HTTP/2 back end written with the h2 library.
"""

import hashlib
import socket
import subprocess
import threading
from concurrent import futures

import grpc
import h2.config
import h2.connection as h2_connection
import h2.events
import h2.exceptions
import pytest

import zelva_harness as zh

SERVICE = "/zelva.test.Echo/"
BIG = 1 << 20  # a message larger than any HTTP/2 window in the path

CHANNEL_OPTIONS = [("grpc.enable_http_proxy", 0), ("grpc.max_receive_message_length", 8 << 20),
                   ("grpc.max_send_message_length", 8 << 20)]


# ---------------------------------------------------------------------------
# The grpcio back end


def unary(request, context):
    md = dict(context.invocation_metadata())
    context.send_initial_metadata((("x-echo", md.get("x-req", "none")),))
    context.set_trailing_metadata((("x-trail", "done"),))
    return request[::-1]


def server_stream(request, context):
    count, size = (int(x) for x in request.decode().split())
    for i in range(count):
        yield bytes([i]) * size


def client_stream(request_iterator, context):
    h = hashlib.sha256()
    n = 0
    for msg in request_iterator:
        h.update(msg)
        n += len(msg)
    return f"{n} {h.hexdigest()}".encode()


def fail(request, context):
    context.abort(grpc.StatusCode.NOT_FOUND, "no such thing here")


def wait_cancel(request, context):
    done = threading.Event()
    context.add_callback(done.set)
    done.wait(30)
    return b""


HANDLERS = {
    "Unary": grpc.unary_unary_rpc_method_handler(unary),
    "ServerStream": grpc.unary_stream_rpc_method_handler(server_stream),
    "ClientStream": grpc.stream_unary_rpc_method_handler(client_stream),
    "Fail": grpc.unary_unary_rpc_method_handler(fail),
    "Wait": grpc.unary_unary_rpc_method_handler(wait_cancel),
}


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method.startswith(SERVICE):
            return HANDLERS.get(details.method[len(SERVICE):])
        return None


def grpc_backend(credentials=None):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8),
                         options=[("grpc.max_receive_message_length", 8 << 20),
                                  ("grpc.max_send_message_length", 8 << 20)])
    server.add_generic_rpc_handlers((Generic(),))
    if credentials is None:
        port = server.add_insecure_port("127.0.0.1:0")
    else:
        port = server.add_secure_port("127.0.0.1:0", credentials)
    server.start()
    return server, port


def make_cert(prefix, name):
    crt = prefix.conf_dir / f"{name}.crt"
    key = prefix.conf_dir / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True)
    return crt.read_bytes(), key.read_bytes()


def start_zelva(zelva, port, location, server="", http="", tls_port=None):
    listen = ""
    if tls_port:
        listen = (f"listen 127.0.0.1:{tls_port} ssl;\nssl_certificate site.crt;\n"
                  "ssl_certificate_key site.key;\n")
    conf = zh.http_conf(port, server=listen + "http2 on;\nclient_max_body_size 0;\n" + server
                        + "location / {\n" + location + "\n}\n", http=http)
    return zelva.start(conf, ports=[port] + ([tls_port] if tls_port else []))


def method(channel, kind, name):
    return getattr(channel, kind)(SERVICE + name, request_serializer=None,
                                  response_deserializer=None)


@pytest.fixture
def backend():
    server, port = grpc_backend()
    yield port
    server.stop(None)


@pytest.fixture(params=["h2c", "tls"])
def channel(request, zelva, prefix, port):
    """A grpcio channel to zelva, which passes to a grpcio back end: clear
    text all the way, or TLS at both ends."""
    if request.param == "h2c":
        server, bport = grpc_backend()
        start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{bport};")
        ch = grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS)
    else:
        crt, key = make_cert(prefix, "back")
        server, bport = grpc_backend(grpc.ssl_server_credentials([(key, crt)]))
        site_crt, _ = make_cert(prefix, "site")
        tls = zh.free_port()
        start_zelva(zelva, port, f"grpc_pass grpcs://127.0.0.1:{bport};", tls_port=tls)
        ch = grpc.secure_channel(f"localhost:{tls}", grpc.ssl_channel_credentials(site_crt),
                                 options=CHANNEL_OPTIONS)
    yield ch
    ch.close()
    server.stop(None)


# ---------------------------------------------------------------------------
# Calls through zelva


def test_unary_with_metadata_both_ways(channel, prefix):
    call = method(channel, "unary_unary", "Unary")
    reply, info = call.with_call(b"hello grpc", metadata=(("x-req", "from-client"),), timeout=20)
    assert reply == b"cprg olleh"
    assert dict(info.initial_metadata())["x-echo"] == "from-client"
    assert dict(info.trailing_metadata())["x-trail"] == "done"
    assert info.code() == grpc.StatusCode.OK


def test_server_streaming_large_messages(channel):
    call = method(channel, "unary_stream", "ServerStream")
    replies = list(call(b"5 300000", timeout=30))
    assert [len(m) for m in replies] == [300000] * 5
    assert [m[0] for m in replies] == [0, 1, 2, 3, 4]


def test_client_streaming_crosses_both_windows(channel):
    # Megabyte messages overrun the 65535-byte initial windows of the
    # client's connection to zelva and of zelva's stream to the back end.
    msgs = [bytes([i]) * BIG for i in range(4)]
    call = method(channel, "stream_unary", "ClientStream")
    reply = call(iter(msgs), timeout=60)
    expect = hashlib.sha256(b"".join(msgs)).hexdigest()
    assert reply.decode() == f"{4 * BIG} {expect}"


def test_status_and_message_trailers(channel):
    call = method(channel, "unary_unary", "Fail")
    with pytest.raises(grpc.RpcError) as err:
        call(b"x", timeout=20)
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert err.value.details() == "no such thing here"


def test_deadline_exceeded(channel):
    call = method(channel, "unary_unary", "Wait")
    with pytest.raises(grpc.RpcError) as err:
        call(b"x", timeout=0.5)
    assert err.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED


def test_many_calls_on_one_channel(channel):
    call = method(channel, "unary_unary", "Unary")
    for i in range(20):
        assert call(b"%d" % i, timeout=20) == (b"%d" % i)[::-1]


# ---------------------------------------------------------------------------
# A raw HTTP/2 back end


class RawBackend:
    """Accepts HTTP/2 connections and answers each request as a gRPC server
    would (one message, then grpc-status 0 in the trailers), resets the
    stream for the path .../Reset, sends 8 kB of trailers for
    .../BigTrailer, and for .../Hold opens its windows only once the
    initial 65535 bytes are in (recording the DATA frame sizes). Records (connection number, stream id) of every
    request, and its header fields in `fields`."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.fields = []
        self.data_frames = []
        self.opened = False
        self.lock = threading.Lock()
        self.conns = 0
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            n = self.conns
            self.conns += 1
            threading.Thread(target=self.serve, args=(s, n), daemon=True).start()

    def serve(self, s, n):
        # zelva may close a connection at any point (an error, a kept
        # connection dropped at the end of a test): that ends the loop
        try:
            self.loop(s, n)
        except (OSError, h2.exceptions.H2Error):
            pass

    def loop(self, s, n):
        conn = h2_connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        s.sendall(conn.data_to_send())
        paths = {}
        with s:
            while True:
                try:
                    data = s.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        headers = {k.decode() if isinstance(k, bytes) else k:
                                   v.decode() if isinstance(v, bytes) else v for k, v in ev.headers}
                        paths[ev.stream_id] = headers[":path"]
                        with self.lock:
                            self.requests.append((n, ev.stream_id))
                            self.fields.append([(k.decode() if isinstance(k, bytes) else k,
                                                 v.decode() if isinstance(v, bytes) else v)
                                                for k, v in ev.headers])
                        if headers[":path"].endswith("/Reset"):
                            conn.reset_stream(ev.stream_id, error_code=2)
                    elif isinstance(ev, h2.events.DataReceived):
                        if not paths[ev.stream_id].endswith("/Hold"):
                            conn.acknowledge_received_data(ev.flow_controlled_length,
                                                           ev.stream_id)
                        else:
                            # windows stay closed until the initial 65535
                            # bytes are in, then open for the rest
                            self.data_frames.append(len(ev.data))
                            held = sum(self.data_frames)
                            if held >= 65535 and not self.opened:
                                self.opened = True
                                conn.increment_flow_control_window(1 << 20)
                                conn.increment_flow_control_window(1 << 20, ev.stream_id)
                            elif self.opened:
                                conn.acknowledge_received_data(ev.flow_controlled_length,
                                                               ev.stream_id)
                    if isinstance(ev, h2.events.StreamEnded) and \
                            not paths[ev.stream_id].endswith("/Reset"):
                        sid = ev.stream_id
                        conn.send_headers(sid, [(":status", "200"),
                                                ("content-type", "application/grpc")])
                        msg = b"raw"
                        conn.send_data(sid, b"\0" + len(msg).to_bytes(4, "big") + msg)
                        trailers = [("grpc-status", "0")]
                        if paths[sid].endswith("/BigTrailer"):
                            trailers += [(f"x-t{i}", "v" * 200) for i in range(40)]
                        conn.send_headers(sid, trailers, end_stream=True)
                s.sendall(conn.data_to_send())

    def close(self):
        self.sock.close()


@pytest.fixture
def raw_backend():
    b = RawBackend()
    yield b
    b.close()


def test_keepalive_reuses_upstream_connection(zelva, port, raw_backend):
    start_zelva(zelva, port, "grpc_pass grpc://back;",
                http=f"upstream back {{\n    server 127.0.0.1:{raw_backend.port};\n"
                     "    keepalive 4;\n}")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        call = method(ch, "unary_unary", "Unary")
        for _ in range(3):
            assert call(b"x", timeout=20) == b"raw"
    assert raw_backend.requests == [(0, 1), (0, 3), (0, 5)]


def test_upstream_resets_stream(zelva, prefix, port, raw_backend):
    start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{raw_backend.port};")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        with pytest.raises(grpc.RpcError) as err:
            method(ch, "unary_unary", "Reset")(b"x", timeout=20)
    assert err.value.code() == grpc.StatusCode.UNAVAILABLE
    assert "upstream rejected request with error 2" in prefix.error_log()


def test_upstream_down(zelva, prefix, port):
    dead = zh.free_port()
    start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{dead};")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        with pytest.raises(grpc.RpcError) as err:
            method(ch, "unary_unary", "Unary")(b"x", timeout=20)
    # the 502 of a refused connect is UNAVAILABLE to a gRPC client
    assert err.value.code() == grpc.StatusCode.UNAVAILABLE
    lines = [ln for ln in prefix.error_log_lines() if "connect() failed" in ln]
    assert lines, prefix.error_log()
    assert "while connecting to upstream" in lines[0]
    assert f'upstream: "grpc://127.0.0.1:{dead}' in lines[0]


def test_endless_trailers_are_an_upstream_error(zelva, prefix, port, raw_backend):
    # 8 kB of trailers against the default one-page grpc_buffer_size
    start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{raw_backend.port};")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        with pytest.raises(grpc.RpcError) as err:
            method(ch, "unary_unary", "BigTrailer")(b"x", timeout=20)
        assert err.value.code() != grpc.StatusCode.OK
        # the connection to zelva is still good
        assert method(ch, "unary_unary", "Unary")(b"x", timeout=20) == b"raw"
    assert "upstream sent too large trailer block" in prefix.error_log()


def test_configured_header_replaces_the_clients(zelva, port, raw_backend):
    # the client's own line of a header the configuration sets is left
    # out; the others go on as they are
    start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{raw_backend.port};\n"
                             "grpc_set_header X-Set configured;")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        call = method(ch, "unary_unary", "Unary")
        assert call(b"x", timeout=20, metadata=[("x-set", "client"), ("x-kept", "kept")]) \
            == b"raw"
    fields = raw_backend.fields[0]
    assert [v for k, v in fields if k == "x-set"] == ["configured"]
    assert [v for k, v in fields if k == "x-kept"] == ["kept"]


def test_request_value_with_line_break_is_refused(zelva, prefix, port, raw_backend):
    # $uri is decoded: %0A becomes a line feed, which HTTP/2 forbids in a
    # field value
    start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{raw_backend.port};\n"
                             "grpc_set_header X-Uri $uri;")
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "--http2-prior-knowledge", "--noproxy", "*",
                          f"http://127.0.0.1:{port}/a%0Ab"],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == "400"
    assert 'value of header "X-Uri" to grpc holds a line break or a zero byte' \
        in prefix.error_log()
    assert raw_backend.requests == []


# ---------------------------------------------------------------------------
# Configuration


@pytest.mark.parametrize("location, message", [
    ("grpc_pass 127.0.0.1:1; grpc_pass 127.0.0.1:2;", '"grpc_pass" directive is duplicate'),
    ("grpc_pass grpcs://127.0.0.1:1; grpc_ssl_verify on;",
     "no grpc_ssl_trusted_certificate for grpc_ssl_verify"),
    ("grpc_pass grpcs://127.0.0.1:1; grpc_ssl_certificate back.crt;",
     'no "grpc_ssl_certificate_key" is defined for certificate "back.crt"'),
    ("grpc_pass 127.0.0.1:1; grpc_next_upstream updating;",
     'invalid value "updating" in'),
])
def test_configuration_errors(zelva, port, location, message):
    r = zelva.test_config(zh.http_conf(port, server="location / {\n" + location + "\n}\n"))
    assert r.returncode == 1
    assert message in r.err, r


def test_directives_load(zelva, prefix, port):
    make_cert(prefix, "back")
    r = zelva.test_config(zh.http_conf(port, server="""
location / {
    grpc_pass grpcs://127.0.0.1:1;
    grpc_set_header X-A $remote_addr;
    grpc_bind 127.0.0.1;
    grpc_socket_keepalive on;
    grpc_connect_timeout 5s;
    grpc_send_timeout 5s;
    grpc_read_timeout 5s;
    grpc_intercept_errors on;
    grpc_buffer_size 8k;
    grpc_next_upstream error timeout invalid_header non_idempotent http_500 http_502;
    grpc_next_upstream_tries 2;
    grpc_next_upstream_timeout 10s;
    grpc_pass_header Server;
    grpc_hide_header X-B;
    grpc_ignore_headers X-Accel-Redirect;
    grpc_ssl_session_reuse off;
    grpc_ssl_protocols TLSv1.2 TLSv1.3;
    grpc_ssl_ciphers HIGH;
    grpc_ssl_name backend;
    grpc_ssl_server_name on;
    grpc_ssl_verify on;
    grpc_ssl_verify_depth 2;
    grpc_ssl_trusted_certificate back.crt;
    grpc_ssl_certificate back.crt;
    grpc_ssl_certificate_key back.key;
    grpc_ssl_conf_command Options -SessionTicket;
}
location /v {
    grpc_pass $arg_to;
}
"""))
    assert r.returncode == 0, r


def test_request_body_waits_for_the_back_end_window(zelva, port, raw_backend):
    start_zelva(zelva, port, f"grpc_pass grpc://127.0.0.1:{raw_backend.port};")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        assert method(ch, "unary_unary", "Hold")(b"h" * 200000, timeout=30) == b"raw"
    frames = raw_backend.data_frames
    # 200005 bytes of gRPC message, no frame over 16384, and exactly the
    # initial window before the back end opened it (a frame beyond it
    # would have been a flow-control error at the h2 back end)
    assert sum(frames) == 200005
    assert max(frames) <= 16384
    sums = [sum(frames[:i + 1]) for i in range(len(frames))]
    assert 65535 in sums, frames


def test_address_from_a_variable(zelva, port, backend):
    # the scheme and address known per request
    start_zelva(zelva, port, f"set $to grpc://127.0.0.1:{backend};\ngrpc_pass $to;")
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS) as ch:
        assert method(ch, "unary_unary", "Unary")(b"abc", timeout=20) == b"cba"
