"""HTTPS end to end: certificates made with the openssl command in the
test's prefix, clients from Python's ssl module, curl and openssl s_client.

Covers the handshake and requests over TLS under every event method (under
the completion port the TLS layer's reads are posted into a buffer that must
outlive the wait), keep-alive and pipelining over one TLS connection, large
responses through the record buffer (also pipelined to a slow reader), the
closing alert, plain HTTP sent to the TLS port (497), protocol selection,
server-name selection of the certificate, ALPN, and the configuration
errors of the TLS directives.
"""

import shutil
import socket
import ssl
import subprocess

import pytest

import zelva_harness as zh

METHODS = ["select", "poll", "iocp"]

BIG = bytes(range(256)) * 4096 * 3  # 3 MB, many records


def make_cert(prefix, name, cn, key_type="rsa:2048", password=None):
    """A self-signed certificate conf/<name>.crt with its key conf/<name>.key."""
    crt = prefix.conf_dir / f"{name}.crt"
    key = prefix.conf_dir / f"{name}.key"
    cmd = ["openssl", "req", "-x509", "-newkey", key_type, "-days", "2",
           "-subj", f"/CN={cn}", "-addext", f"subjectAltName=DNS:{cn}",
           "-keyout", str(key), "-out", str(crt)]
    cmd += ["-passout", f"pass:{password}"] if password else ["-nodes"]
    subprocess.run(cmd, check=True, capture_output=True)
    return crt, key


def tls_conf(port, server="", http="", events="", cert="site", listen=""):
    return zh.http_conf(port, events=events, http=http, server=(
        f"listen 127.0.0.1:{port + 1} ssl{listen};\n"
        f"ssl_certificate {cert}.crt;\n"
        f"ssl_certificate_key {cert}.key;\n"
        + server))


@pytest.fixture(autouse=True)
def graceful_stop(zelva):
    """Servers end with a graceful quit: on a fast stop the worker process
    does not wait for its event-loop thread, whose TLS library state would
    then show up as leaks."""
    yield
    for server in zelva.servers:
        if server.running:
            server.stop("quit")


@pytest.fixture
def ports():
    # Two neighbouring free ports: plain and TLS.
    for _ in range(50):
        p = zh.free_port()
        try:
            s = socket.socket()
            s.bind(("127.0.0.1", p + 1))
            s.close()
            return p
        except OSError:
            continue
    pytest.fail("no two neighbouring free ports")


def client_ctx(cafile=None, **kw):
    ctx = ssl.create_default_context(cafile=str(cafile)) if cafile else ssl._create_unverified_context()
    for k, v in kw.items():
        setattr(ctx, k, v)
    return ctx


def tls_socket(port, ctx=None, server_hostname="localhost"):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return (ctx or client_ctx()).wrap_socket(raw, server_hostname=server_hostname)


def exchange(sock, data, until_close=True, read_size=65536, close_notify=False):
    sock.sendall(data)
    chunks = []
    while True:
        try:
            chunk = sock.recv(read_size)
        except ssl.SSLEOFError:
            if close_notify:
                raise
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def get(path, close=True, host="localhost"):
    conn = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{conn}\r\n".encode()


@pytest.mark.parametrize("method", METHODS)
def test_https_requests_under_each_method(zelva, prefix, ports, method):
    crt, _ = make_cert(prefix, "site", "localhost")
    prefix.write("html/index.html", "hello over tls\n")
    prefix.write("html/big.bin", BIG)
    zelva.start(tls_conf(ports, events=f"use {method};",
                         server="location /v { return 200 \"$scheme $https\\n\"; }"),
                ports=[ports, ports + 1])

    ctx = client_ctx(cafile=crt)

    # Verified by the client against the certificate we made.
    with tls_socket(ports + 1, ctx) as s:
        resp, _ = zh.parse_response(exchange(s, get("/index.html")), closed=True)
    assert resp.status == 200 and resp.body == b"hello over tls\n"

    with tls_socket(ports + 1, ctx) as s:
        resp, _ = zh.parse_response(exchange(s, get("/v")), closed=True)
    assert resp.body == b"https on\n"

    # A large file crosses many records and many partial writes.
    with tls_socket(ports + 1, ctx) as s:
        resp, _ = zh.parse_response(exchange(s, get("/big.bin")), closed=True)
    assert resp.status == 200 and resp.body == BIG

    # Keep-alive and pipelining: three requests in one write, answers in order.
    with tls_socket(ports + 1, ctx) as s:
        data = get("/v", close=False) + get("/index.html", close=False) + get("/v")
        out = exchange(s, data)
    rest = out
    bodies = []
    for _ in range(3):
        resp, rest = zh.parse_response(rest)
        bodies.append(resp.body)
    assert bodies == [b"https on\n", b"hello over tls\n", b"https on\n"]

    # The plain listener is untouched.
    r = zh.http_request(ports, path="/v")
    assert r.status == 200 and r.body == b"http \n"


@pytest.mark.parametrize("method", METHODS)
def test_keepalive_between_requests_over_tls(zelva, prefix, ports, method):
    make_cert(prefix, "site", "localhost")
    prefix.write("html/index.html", "x" * 50000)
    zelva.start(tls_conf(ports, events=f"use {method};"), ports=[ports, ports + 1])

    with tls_socket(ports + 1) as s:
        for i in range(5):
            s.sendall(get("/index.html", close=(i == 4)))
            buf = b""
            while True:
                try:
                    resp, _ = zh.parse_response(buf)
                    break
                except zh.Incomplete:
                    chunk = s.recv(65536)
                    assert chunk, "connection closed early"
                    buf += chunk
            assert resp.status == 200 and len(resp.body) == 50000


@pytest.mark.parametrize("method", METHODS)
def test_pipelined_large_responses_to_a_slow_reader(zelva, prefix, ports, method):
    # Records of one send are gathered and sent together; a small send
    # buffer and a reader with a small window make those sends stop halfway
    # (under the completion port: a posted send still running), and what is
    # left must go out before the next response, whole and in order, and
    # before the closing alert.
    make_cert(prefix, "site", "localhost")
    one = bytes(range(251)) * 1200
    two = bytes(reversed(range(241))) * 1500
    prefix.write("html/one.bin", one)
    prefix.write("html/two.bin", two)
    prefix.write("html/small.txt", "small\n")
    zelva.start(tls_conf(ports, events=f"use {method};", listen=" sndbuf=4k"),
                ports=[ports, ports + 1])

    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", ports + 1))
    with client_ctx().wrap_socket(raw, server_hostname="localhost") as s:
        rest = exchange(s, get("/one.bin", close=False) + get("/small.txt", close=False)
                        + get("/two.bin", close=False) + get("/small.txt"), read_size=1000,
                        close_notify=True)
    bodies = []
    for _ in range(4):
        resp, rest = zh.parse_response(rest)
        assert resp.status == 200
        bodies.append(resp.body)
    assert bodies == [one, b"small\n", two, b"small\n"]
    assert rest == b""


@pytest.mark.parametrize("method", METHODS)
def test_records_arriving_in_pieces(zelva, prefix, ports, method):
    # The socket reads straight into the library's read-ahead buffer while
    # that has room for a whole record, and through the channel's own
    # buffer once part of a record fills it: a large record sent in small
    # slices takes both ways, and a second request on the same connection
    # follows.
    make_cert(prefix, "site", "localhost")
    zelva.start(tls_conf(ports, events=f"use {method};",
                         http="large_client_header_buffers 4 16k;",
                         server='location /echo { return 200 "$http_x_big"; }'),
                ports=[ports, ports + 1])

    big = "".join(chr(ord("a") + i % 26) for i in range(12000))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_ctx().wrap_bio(incoming, outgoing, server_hostname="localhost")

    with socket.create_connection(("127.0.0.1", ports + 1), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def pump(step=65536):
            # One segment per slice (no delay): the server's reads see
            # the record grow a slice or a few at a time.
            data = outgoing.read()
            for i in range(0, len(data), step):
                s.sendall(data[i:i + step])

        def read_response():
            buf = b""
            while True:
                try:
                    buf += tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
                try:
                    return zh.parse_response(buf)[0]
                except zh.Incomplete:
                    chunk = s.recv(65536)
                    assert chunk, "connection closed early"
                    incoming.write(chunk)

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pump()
                chunk = s.recv(65536)
                assert chunk, "closed in the handshake"
                incoming.write(chunk)
        pump()

        for close in (False, True):
            tls.write(f"GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Big: {big}\r\n".encode()
                      + (b"Connection: close\r\n" if close else b"") + b"\r\n")
            pump(step=700)
            resp = read_response()
            assert resp.status == 200 and resp.body == big.encode()


def test_close_notify_is_sent(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    prefix.write("html/index.html", "bye\n")
    zelva.start(tls_conf(ports), ports=[ports, ports + 1])

    with tls_socket(ports + 1) as s:
        s.sendall(get("/index.html"))
        data = b""
        while True:
            # A clean closing alert ends the stream with b"", not an EOF error.
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.endswith(b"bye\n")


def test_plain_http_to_tls_port(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    zelva.start(tls_conf(ports), ports=[ports, ports + 1])

    out = zh.raw_exchange(ports + 1, get("/"))
    resp, _ = zh.parse_response(out, closed=True)
    assert resp.status == 400
    assert b"The plain HTTP request was sent to HTTPS port" in resp.body
    assert "client sent plain HTTP request to HTTPS port" in prefix.error_log()


def test_garbage_handshake_is_logged_and_closed(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    zelva.start(tls_conf(ports), ports=[ports, ports + 1])

    # A TLS record header with a nonsense handshake.
    with socket.create_connection(("127.0.0.1", ports + 1), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00")
        while s.recv(4096):
            pass

    # Closing in the middle of a handshake.
    with socket.create_connection(("127.0.0.1", ports + 1), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01")

    zh.wait_until(lambda: "SSL_do_handshake() failed" in prefix.error_log(),
                  what="handshake failure logged")
    zh.wait_until(lambda: "peer closed connection in SSL handshake" in prefix.error_log(),
                  what="early close logged")
    # The server still answers.
    with tls_socket(ports + 1) as s:
        resp, _ = zh.parse_response(exchange(s, get("/")), closed=True)
    assert resp.status in (200, 403, 404)


@pytest.mark.parametrize("protocols,client_version,ok", [
    ("TLSv1.2", ssl.TLSVersion.TLSv1_2, True),
    ("TLSv1.2", ssl.TLSVersion.TLSv1_3, False),
    ("TLSv1.3", ssl.TLSVersion.TLSv1_3, True),
    ("TLSv1.3", ssl.TLSVersion.TLSv1_2, False),
])
def test_ssl_protocols(zelva, prefix, ports, protocols, client_version, ok):
    make_cert(prefix, "site", "localhost")
    zelva.start(tls_conf(ports, server=f"ssl_protocols {protocols};\n"
                         "location /p { return 200 ok; }"), ports=[ports, ports + 1])

    ctx = client_ctx(minimum_version=client_version, maximum_version=client_version)
    if ok:
        with tls_socket(ports + 1, ctx) as s:
            assert s.version() == {"TLSv1.2": "TLSv1.2", "TLSv1.3": "TLSv1.3"}[protocols]
            resp, _ = zh.parse_response(exchange(s, get("/p")), closed=True)
        assert resp.body == b"ok"
    else:
        with pytest.raises((ssl.SSLError, ConnectionResetError)):
            with tls_socket(ports + 1, ctx):
                pass


def test_server_name_picks_certificate(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    other_crt, _ = make_cert(prefix, "other", "other.test", key_type="ec:" + str(
        _ec_params(prefix)))
    conf = tls_conf(ports, server="location / { return 200 \"default\"; }", http=(
        "server {\n"
        f"    listen 127.0.0.1:{ports + 1} ssl;\n"
        "    server_name other.test;\n"
        "    ssl_certificate other.crt;\n"
        "    ssl_certificate_key other.key;\n"
        "    location / { return 200 \"other $ssl_server_name\"; }\n"
        "}\n"))
    zelva.start(conf, ports=[ports, ports + 1])

    ctx = client_ctx(cafile=other_crt)
    with tls_socket(ports + 1, ctx, server_hostname="other.test") as s:
        resp, _ = zh.parse_response(exchange(s, get("/", host="other.test")), closed=True)
    assert resp.body.startswith(b"other")

    with tls_socket(ports + 1, server_hostname="localhost") as s:
        resp, _ = zh.parse_response(exchange(s, get("/")), closed=True)
    assert resp.body == b"default"


def _ec_params(prefix):
    path = prefix.conf_dir / "ec.param"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-out", str(path)],
                   check=True, capture_output=True)
    return path


def test_alpn(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    zelva.start(tls_conf(ports), ports=[ports, ports + 1])

    ctx = client_ctx()
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    with tls_socket(ports + 1, ctx) as s:
        assert s.selected_alpn_protocol() == "http/1.1"

    ctx = client_ctx()
    ctx.set_alpn_protocols(["h2"])
    with pytest.raises(ssl.SSLError):
        with tls_socket(ports + 1, ctx):
            pass


def test_encrypted_key_with_password_file(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost", password="third")
    prefix.write("conf/pass", "first\r\n\r\nsecond\nthird")
    zelva.start(tls_conf(ports, server="ssl_password_file pass;\nlocation /p { return 200 ok; }"),
                ports=[ports, ports + 1])
    with tls_socket(ports + 1) as s:
        resp, _ = zh.parse_response(exchange(s, get("/p")), closed=True)
    assert resp.body == b"ok"


@pytest.mark.parametrize("extra,message", [
    ("ssl_certificate site.crt;\nssl_certificate site.crt;\nssl_certificate_key site.key;\n",
     'no "ssl_certificate_key" is defined for certificate'),
    ("ssl_certificate missing.crt;\nssl_certificate_key site.key;\n",
     'cannot load certificate'),
    ("ssl_certificate site.crt;\nssl_certificate_key site.crt;\n",
     'cannot load certificate key'),
    ("ssl_certificate site.crt;\nssl_certificate_key site.key;\nssl_ciphers NOPE-CIPHER;\n",
     'SSL_CTX_set_cipher_list("NOPE-CIPHER") failed'),
    ("ssl_certificate site.crt;\nssl_certificate_key site.key;\nssl_session_cache builtin:;\n",
     'invalid session cache "builtin:"'),
    ("ssl_certificate site.crt;\nssl_certificate_key site.key;\nssl_password_file pass;\n"
     "ssl_password_file pass;\n", 'is duplicate'),
    ("ssl_certificate site.crt;\nssl_certificate_key site.key;\nssl_verify_client on;\n",
     'no ssl_client_certificate for ssl_verify_client'),
    ("ssl_certificate site.crt;\nssl_certificate_key site.key;\nssl_ecdh_curve nocurve;\n",
     'SSL_CTX_set1_curves_list("nocurve") failed'),
])
def test_configuration_errors(zelva, prefix, port, extra, message):
    make_cert(prefix, "site", "localhost")
    prefix.write("conf/pass", "x\n")
    r = zelva.test_config(zh.http_conf(port, server=extra))
    assert r.returncode != 0
    assert message in r.stderr.decode(), r.stderr.decode()


def test_password_file_long_line(zelva, prefix, port):
    make_cert(prefix, "site", "localhost")
    prefix.write("conf/pass", "a" * 5000)
    r = zelva.test_config(zh.http_conf(port, server=(
        "ssl_password_file pass;\nssl_certificate site.crt;\nssl_certificate_key site.key;\n")))
    assert r.returncode != 0
    assert 'too long line in "' in r.stderr.decode()


@pytest.mark.skipif(shutil.which("curl") is None, reason="no curl")
def test_curl_and_s_client(zelva, prefix, ports):
    crt, _ = make_cert(prefix, "site", "localhost")
    prefix.write("html/index.html", "curl tls\n")
    zelva.start(tls_conf(ports, server="ssl_session_cache builtin:100;"),
                ports=[ports, ports + 1])

    out = subprocess.run(["curl", "-sS", "--cacert", str(crt), "--resolve",
                          f"localhost:{ports + 1}:127.0.0.1",
                          f"https://localhost:{ports + 1}/index.html",
                          f"https://localhost:{ports + 1}/index.html"],
                         capture_output=True, timeout=20)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"curl tls\ncurl tls\n"

    # TLS 1.2 session resumption through the built-in cache.
    sess = prefix.root / "sess.pem"
    for flag, expect in (("-sess_out", b"New,"), ("-sess_in", b"Reused,")):
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{ports + 1}",
                              "-tls1_2", "-no_ticket", flag, str(sess)],
                             input=b"", capture_output=True, timeout=20)
        assert expect in out.stdout, out.stdout


def make_ca_and_client(prefix):
    """A CA (conf/ca.crt) and a client certificate it signed (client.crt/.key)."""
    conf = prefix.conf_dir
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Test CA", "-keyout", str(conf / "ca.key"), "-out", str(conf / "ca.crt"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client one/O=Zelva",
        "-keyout", str(conf / "client.key"), "-out", str(conf / "client.csr"))
    run("openssl", "x509", "-req", "-in", str(conf / "client.csr"), "-CA", str(conf / "ca.crt"),
        "-CAkey", str(conf / "ca.key"), "-set_serial", "0x1A2B", "-days", "2",
        "-out", str(conf / "client.crt"))
    return conf / "client.crt", conf / "client.key"


@pytest.mark.parametrize("mode", ["on", "optional"])
def test_client_certificates(zelva, prefix, ports, mode):
    make_cert(prefix, "site", "localhost")
    crt, key = make_ca_and_client(prefix)
    zelva.start(tls_conf(ports, server=(
        f"ssl_verify_client {mode};\nssl_client_certificate ca.crt;\n"
        "location / { return 200 \"$ssl_client_verify|$ssl_client_s_dn|$ssl_client_serial"
        "|$ssl_protocol|$ssl_session_reused\"; }")), ports=[ports, ports + 1])

    ctx = client_ctx()
    ctx.load_cert_chain(str(crt), str(key))
    with tls_socket(ports + 1, ctx) as s:
        resp, _ = zh.parse_response(exchange(s, get("/")), closed=True)
    assert resp.status == 200
    verify, dn, serial, proto, reused = resp.body.decode().split("|")
    assert verify == "SUCCESS"
    assert dn == "O=Zelva,CN=client one"
    assert serial == "1A2B"
    assert proto.startswith("TLSv1.")
    assert reused == "."

    with tls_socket(ports + 1) as s:
        resp, _ = zh.parse_response(exchange(s, get("/")), closed=True)
    if mode == "on":
        assert resp.status == 400
        assert b"No required SSL certificate was sent" in resp.body
        assert "client sent no required SSL certificate" in prefix.error_log()
    else:
        assert resp.status == 200 and resp.body.startswith(b"NONE|")


def test_client_certificate_from_unknown_ca(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    make_ca_and_client(prefix)
    other_crt, other_key = make_cert(prefix, "stranger", "stranger")
    zelva.start(tls_conf(ports, server=(
        "ssl_verify_client optional;\nssl_client_certificate ca.crt;\n"
        "location / { return 200 ok; }")), ports=[ports, ports + 1])

    ctx = client_ctx()
    ctx.load_cert_chain(str(other_crt), str(other_key))
    with tls_socket(ports + 1, ctx) as s:
        resp, _ = zh.parse_response(exchange(s, get("/")), closed=True)
    assert resp.status == 400
    assert b"The SSL certificate error" in resp.body
    assert "client SSL certificate verify error: (" in prefix.error_log()


def test_ssl_listen_needs_a_certificate(zelva, prefix, ports):
    make_cert(prefix, "site", "localhost")
    r = zelva.test_config(zh.http_conf(ports, server=f"listen 127.0.0.1:{ports + 1} ssl;"))
    assert r.returncode != 0
    assert 'no "ssl_certificate" is defined for the "listen ... ssl" directive in ' in \
        r.stderr.decode(), r.stderr.decode()

    # A default server that refuses handshakes is enough to load; clients
    # are turned away with an alert.
    zelva.start(zh.http_conf(ports, server=(
        f"listen 127.0.0.1:{ports + 1} ssl;\nssl_reject_handshake on;")),
        ports=[ports, ports + 1])
    with pytest.raises(ssl.SSLError):
        with tls_socket(ports + 1):
            pass
    zh.wait_until(lambda: "handshake rejected" in prefix.error_log(), what="rejection logged")


CERT = "ssl_certificate site.crt; ssl_certificate_key site.key;"

# Servers on one "ssl" address (one per line, the first on line 2) and the
# line of the server the load fails on, or None when it loads.
SSL_ADDRESS_SERVERS = [
    (["listen {a} ssl;"], 2),
    (["listen {a} ssl; " + CERT, "listen {a} ssl; server_name b;"], None),
    (["listen {a} ssl; ssl_reject_handshake on;", "listen {a} ssl; server_name b; " + CERT], None),
    (["listen {a} ssl; ssl_reject_handshake on;", "listen {a} ssl; server_name b; " + CERT,
      "listen {a} ssl; server_name c;"], 4),
    (["listen {a} ssl; ssl_reject_handshake on;",
      "listen {a} ssl; server_name b; ssl_reject_handshake on;"], None),
    (["listen {a} ssl;", "listen {a} ssl default_server; server_name b; "
      "ssl_reject_handshake on;", "listen {a} ssl; server_name c; " + CERT], 2),
]


@pytest.mark.parametrize("servers,line", SSL_ADDRESS_SERVERS,
                         ids=["no certificate", "default with certificate",
                              "rejecting default, other with certificate",
                              "rejecting default, third without certificate",
                              "both rejecting", "explicit rejecting default, first without"])
def test_every_server_of_an_ssl_address_can_answer(zelva, prefix, port, servers, line):
    """A failing check is an ordinary failed load: no "syntax is ok" before
    the emerg line, and the verdict after it."""
    make_cert(prefix, "site", "localhost")
    conf = prefix.write_conf("http {\n" + "".join(
        f"server {{ {s.format(a=f'127.0.0.1:{port}')} }}\n" for s in servers) + "}\nevents {\n}\n")
    r = zelva.run_in_prefix("-t")
    if line is None:
        assert r.returncode == 0, r
        return
    assert (r.returncode, r.stderr) == (1, (
        f'zelva: [emerg] no "ssl_certificate" is defined for the "listen ... ssl" directive '
        f"in {conf}:{line}\n"
        f"zelva: configuration file {conf} test failed\n").encode()), r
