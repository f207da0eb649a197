"""Stream TLS end to end: termination on `listen ... ssl` with the
certificate chosen by the server name the client sent, ALPN, session
resumption through the shared cache across two workers, client
certificates, the handshake timeout and the configuration errors; and
ClientHello pre-reading without terminating TLS: the variables from
hellos built byte by byte (split over records and reads, malformed ones),
and routing by server name to one of two openssl s_server back ends.

Certificates are made with the openssl command in the test's prefix.
Sessions end with an access-log line, which the tests wait for; there a
variable not found shows as "-".
"""

import os
import socket
import ssl
import struct
import subprocess

import pytest

import zelva_harness as zh



def conf(servers: str, workers: int = 1, log_format: str = "'$status'") -> str:
    return f"""
daemon off;
master_process {"on" if workers > 1 else "off"};
worker_processes {workers};
error_log logs/error.log info;
pid logs/zelva.pid;

events {{
    worker_connections 128;
}}

stream {{
    log_format basic {log_format};
    access_log logs/stream.log basic;
{servers}
}}
"""


def start(zelva, servers: str, **kw):
    """Starts zelva with one more plain `return` server for the harness's
    port probe, so that no probe touches a server under test."""
    ready = zh.free_port()
    servers += f'\n    server {{ listen 127.0.0.1:{ready}; access_log off; return ""; }}\n'
    return zelva.start(conf(servers, **kw), ports=ready)


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


@pytest.fixture
def pki(prefix):
    """A CA, server certificates for a.test and b.test signed by it, and a
    client certificate signed by it, all in conf/certs."""
    d = prefix.conf_dir / "certs"
    d.mkdir()
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout", str(d / "ca.key"),
        "-out", str(d / "ca.crt"))
    for name in ("a.test", "b.test", "client"):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", f"/CN={name}", "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.csr"))
        run("openssl", "x509", "-req", "-in", str(d / f"{name}.csr"), "-CA", str(d / "ca.crt"),
            "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "2",
            "-out", str(d / f"{name}.crt"))
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", "/CN=stranger", "-keyout", str(d / "stranger.key"),
        "-out", str(d / "stranger.crt"))
    return d


def client_ctx(pki, cert=None, alpn=None, max_version=None):
    ctx = ssl.create_default_context(cafile=str(pki / "ca.crt"))
    ctx.check_hostname = False
    if cert:
        ctx.load_cert_chain(str(pki / f"{cert}.crt"), str(pki / f"{cert}.key"))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if max_version:
        ctx.maximum_version = max_version
    return ctx


def tls_talk(port, ctx, sni="a.test", session=None):
    """One TLS session: the peer certificate's common name, the text the
    server sent until it closed, the selected ALPN protocol and the TLS
    session."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname=sni, session=session) as s:
            cert = s.getpeercert()
            cn = dict(x[0] for x in cert["subject"])["commonName"]
            data = b""
            while True:
                try:
                    chunk = s.recv(4096)
                except ssl.SSLError:
                    break
                if not chunk:
                    break
                data += chunk
            return cn, data.decode(), s.selected_alpn_protocol(), s.session


def log_lines(prefix, n):
    def ready():
        try:
            lines = prefix.read("logs/stream.log").decode().splitlines()
        except FileNotFoundError:
            return None
        return lines if len(lines) >= n else None
    return zh.wait_until(ready, what=f"{n} access-log lines")


def tls_server(port, body, more=""):
    return f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate certs/$ssl_server_name.crt;
        ssl_certificate_key certs/$ssl_server_name.key;
        {more}
        return "{body}";
    }}
"""


# --- termination ---

@pytest.mark.parametrize("sni", ["a.test", "b.test"])
def test_server_name_chooses_certificate(zelva, prefix, pki, sni):
    port = zh.free_port()
    start(zelva, tls_server(port, "$ssl_protocol $ssl_server_name $ssl_session_reused"))

    cn, text, _, _ = tls_talk(port, client_ctx(pki, max_version=ssl.TLSVersion.TLSv1_2), sni)

    assert cn == sni
    assert text == f"TLSv1.2 {sni} ."
    assert log_lines(prefix, 1) == ["200"]


@pytest.mark.parametrize("sni", ["x..y", "a.test/..", "nosuch.test"])
def test_unusable_names_fail_the_handshake(zelva, prefix, pki, sni):
    port = zh.free_port()
    start(zelva, tls_server(port, "ok"))

    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                        "-servername", sni], input=b"", capture_output=True, timeout=30)

    assert b"CN = a.test" not in r.stdout and b"CN=a.test" not in r.stdout
    assert log_lines(prefix, 1) == ["500"]
    if sni == "nosuch.test":
        assert "nosuch.test.crt" in prefix.error_log()
    else:
        assert f'unsafe value "{sni}" in certificate name' in prefix.error_log()


def proxy_v2(authority):
    """A PROXY protocol v2 header from 127.0.0.1 with an authority TLV."""
    body = socket.inet_aton("127.0.0.1") * 2 + struct.pack("!HH", 1000, 2000)
    body += b"\x02" + struct.pack("!H", len(authority)) + authority
    return b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack("!H", len(body)) + body


@pytest.mark.parametrize("authority", [b"a.test", b"a.test\x00x", b"../certs/a.test",
                                       b"sub/a.test"])
def test_certificate_names_refuse_unsafe_client_values(zelva, prefix, pki, authority):
    """A value the client sends in its PROXY header may carry any byte: one
    with a "/", ".." or NUL never becomes part of a file name."""
    port = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{port} ssl proxy_protocol;
        ssl_certificate certs/$proxy_protocol_tlv_authority.crt;
        ssl_certificate_key certs/$proxy_protocol_tlv_authority.key;
        return "$ssl_server_name";
    }}
""")
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        raw.sendall(proxy_v2(authority))
        if authority == b"a.test":
            with client_ctx(pki).wrap_socket(raw, server_hostname="b.test") as s:
                cn = dict(x[0] for x in s.getpeercert()["subject"])["commonName"]
                assert s.recv(100) == b"b.test"
            assert cn == "a.test"
            assert log_lines(prefix, 1) == ["200"]
            return
        with pytest.raises((ssl.SSLError, ConnectionError)):
            client_ctx(pki).wrap_socket(raw, server_hostname="b.test")
    assert log_lines(prefix, 1) == ["500"]
    assert "unsafe value" in prefix.error_log()


def test_alpn_configured_order_wins(zelva, prefix, pki):
    port = zh.free_port()
    start(zelva, tls_server(port, "$ssl_alpn_protocol", "ssl_alpn h2 http/1.1;"))

    _, text, chosen, _ = tls_talk(port, client_ctx(pki, alpn=["http/1.1", "h2"]))
    assert (chosen, text) == ("h2", "h2")

    with pytest.raises(ssl.SSLError):
        tls_talk(port, client_ctx(pki, alpn=["spdy/1"]))
    assert log_lines(prefix, 2) == ["200", "500"]


@pytest.mark.parametrize("tickets", ["off", "on"])
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_sessions_resume_across_two_workers(zelva, prefix, pki, tickets, version):
    port = zh.free_port()
    proc = start(zelva, tls_server(port, "$pid $ssl_session_reused",
                                   f"ssl_session_cache shared:S:1m; ssl_session_tickets {tickets};"),
                 workers=2)
    ctx = client_ctx(pki, max_version=version)

    # A session made by one worker, resumed by the other.
    for _ in range(200):
        _, text, _, session = tls_talk(port, ctx)
        maker, reused = text.split()
        assert reused == "."
        for _ in range(50):
            _, text, _, _ = tls_talk(port, ctx, session=session)
            pid, reused = text.split()
            assert reused == "r", text
            if pid != maker:
                assert len(proc.workers()) == 2
                return
    raise AssertionError("no session was resumed by the other worker")


def test_terminated_session_is_relayed(zelva, prefix, pki):
    """Plain bytes to the back end, TLS to the client, both ways."""
    back = socket.socket()
    back.bind(("127.0.0.1", 0))
    back.listen(1)
    port = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate certs/a.test.crt;
        ssl_certificate_key certs/a.test.key;
        proxy_pass 127.0.0.1:{back.getsockname()[1]};
    }}
""")
    payload = os.urandom(200000)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with client_ctx(pki).wrap_socket(raw, server_hostname="a.test") as s:
            s.sendall(b"ping")
            c, _ = back.accept()
            with c:
                c.settimeout(20)
                assert c.recv(4) == b"ping"
                c.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    got += s.recv(65536)
    back.close()
    assert got == payload


def test_client_certificates(zelva, prefix, pki):
    on, optional = zh.free_ports(2)
    body = "$ssl_client_verify $ssl_client_s_dn"
    start(zelva, tls_server(on, body, "ssl_verify_client on; ssl_client_certificate certs/ca.crt;")
          + tls_server(optional, body, "ssl_verify_client optional_no_ca;"))

    assert tls_talk(on, client_ctx(pki, "client"))[1] == "SUCCESS CN=client"

    # No certificate where one is required: the session fails with 500.
    _, text, _, _ = tls_talk(on, client_ctx(pki))
    assert text == ""

    # optional_no_ca lets a self-signed certificate through and says so.
    _, text, _, _ = tls_talk(optional, client_ctx(pki, "stranger"))
    assert text.startswith("FAILED:") and text.endswith("CN=stranger")

    assert log_lines(prefix, 3) == ["200", "500", "200"]
    assert "client sent no required SSL certificate" in prefix.error_log()


def test_handshake_timeout(zelva, prefix, pki):
    port = zh.free_port()
    start(zelva, tls_server(port, "ok", "ssl_handshake_timeout 1s;"))

    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        assert s.recv(1) == b""
    assert log_lines(prefix, 1) == ["500"]


@pytest.mark.parametrize("more,message", [
    ("", 'no "ssl_certificate" is defined for the "listen ... ssl" directive in '),
    ("ssl_certificate certs/a.test.crt;",
     'no "ssl_certificate_key" is defined for the "listen ... ssl" directive in '),
    ("ssl_certificate certs/a.test.crt; ssl_certificate certs/b.test.crt;"
     " ssl_certificate_key certs/a.test.key;",
     'no "ssl_certificate_key" is defined for certificate "certs/b.test.crt" and the '
     '"listen ... ssl" directive in '),
    ("ssl_certificate certs/a.test.crt; ssl_certificate_key certs/a.test.key;"
     " ssl_verify_client on;", "no ssl_client_certificate for ssl_verify_client"),
    ("ssl_alpn " + "x" * 256 + ";", "protocol too long"),
    ("ssl_session_cache shared:S:1k;", 'session cache "shared:S:1k" is too small'),
    ("ssl_session_cache shared:S;", 'invalid session cache "shared:S"'),
])
def test_configuration_errors(zelva, prefix, pki, more, message):
    port = zh.free_port()
    r = zelva.test_config(conf(f"server {{\n listen 127.0.0.1:{port} ssl;\n {more}\n"
                               f" return x; }}\n"))
    assert r.returncode != 0
    assert message in r.err, r.err
    if "directive in" in message:
        assert "zelva.conf:" in r.err.split(message)[1]


@pytest.mark.parametrize("server", [
    # No context without listen ... ssl, whatever the settings.
    "listen 127.0.0.1:{port}; ssl_verify_client on;",
    # optional_no_ca needs no CA file.
    "listen 127.0.0.1:{port} ssl; ssl_certificate certs/a.test.crt;"
    " ssl_certificate_key certs/a.test.key; ssl_verify_client optional_no_ca;",
])
def test_configurations_that_load(zelva, prefix, pki, server):
    port = zh.free_port()
    r = zelva.test_config(conf("server { " + server.format(port=port) + " return x; }\n"))
    assert r.returncode == 0, r.err


# --- ClientHello pre-reading ---

def ext(kind, body):
    return struct.pack("!HH", kind, len(body)) + body


def sni_ext(name, name_type=0):
    entry = struct.pack("!BH", name_type, len(name)) + name
    return ext(0, struct.pack("!H", len(entry)) + entry)


def alpn_ext(*protos):
    body = b"".join(bytes([len(p)]) + p for p in protos)
    return ext(16, struct.pack("!H", len(body)) + body)


def hello(exts=None, version=b"\x03\x03", block_less=0):
    """A ClientHello handshake message; `exts` None means no extensions
    block at all; `block_less` understates the block's length."""
    body = version + b"\x11" * 32 + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    if exts is not None:
        block = b"".join(exts)
        body += struct.pack("!H", len(block) - block_less) + block
    return b"\x01" + struct.pack("!I", len(body))[1:] + body


def records(msg, sizes=None):
    """The message in handshake records, cut at `sizes`."""
    parts, pos = [], 0
    for n in (sizes or []) + [len(msg)]:
        parts.append(msg[pos:pos + n])
        pos += n
    return b"".join(b"\x16\x03\x01" + struct.pack("!H", len(p)) + p for p in parts if p)


FULL = hello([sni_ext(b"a.test"), alpn_ext(b"h2", b"http/1.1")])

PREREAD_CASES = [
    ("whole", [records(FULL)], "TLSv1.2|a.test|h2,http/1.1"),
    ("two records", [records(FULL, [7])], "TLSv1.2|a.test|h2,http/1.1"),
    ("three reads", [records(FULL)[:3], records(FULL)[3:20], records(FULL)[20:]],
     "TLSv1.2|a.test|h2,http/1.1"),
    ("no extensions", [records(hello())], "TLSv1.2||"),
    ("tls 1.3", [records(hello([ext(43, b"\x02\x03\x04"), sni_ext(b"b.test")]))],
     "TLSv1.3|b.test|"),
    ("sslv2", [b"\x80\x2e\x01\x00\x02" + b"\x00" * 40], "SSLv2||"),
    ("sslv2 hello of tls1", [b"\x80\x2e\x01\x03\x01" + b"\x00" * 40], "TLSv1||"),
    ("plain text", [b"GET / HTTP/1.0\r\n\r\n"], "-|-|-"),
    ("sni type 1", [records(hello([sni_ext(b"a.test", 1)]))], "-|-|-"),
    ("empty alpn name", [records(hello([alpn_ext(b"h2", b"")]))], "-|-|-"),
    ("extension past its block",
     [records(hello([sni_ext(b"a.test")], block_less=1))], "-|-|-"),
    ("list past its extension",
     [records(hello([ext(0, b"\x00\x0a\x00\x00\x06a.test")]))], "-|-|-"),
]


@pytest.mark.parametrize("name,chunks,expected", PREREAD_CASES, ids=[c[0] for c in PREREAD_CASES])
def test_preread_variables(zelva, prefix, name, chunks, expected):
    port = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{port};
        ssl_preread on;
        preread_timeout 5s;
        return "";
    }}
""", log_format="'$ssl_preread_protocol|$ssl_preread_server_name|$ssl_preread_alpn_protocols'")

    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        for chunk in chunks:
            s.sendall(chunk)
            zh.wait_read(s)  # each piece in a read of its own
        assert log_lines(prefix, 1) == [expected]


@pytest.mark.parametrize("end", ["close", "timeout"])
def test_cut_short_hello_shows_nothing(zelva, prefix, end):
    """The first of two records, holding the server name, and then no more:
    the session ends with the variables not found, nothing half-read."""
    port = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{port};
        ssl_preread on;
        preread_timeout 1s;
        return "";
    }}
""", log_format="'$status $ssl_preread_protocol|$ssl_preread_server_name|$ssl_preread_alpn_protocols'")

    sni_end = 47 + len(sni_ext(b"a.test"))
    first = records(FULL, [sni_end])[:5 + sni_end]
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(first)
        zh.wait_read(s)
        if end == "close":
            s.shutdown(socket.SHUT_WR)
        assert log_lines(prefix, 1) == ["200 -|-|-"]


def test_preread_leaves_bytes_for_the_upstream(zelva, prefix):
    """The hello reaches the back end unchanged."""
    got = []
    back = socket.socket()
    back.bind(("127.0.0.1", 0))
    back.listen(1)
    port = zh.free_port()
    data = records(FULL, [9])
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{port};
        ssl_preread on;
        proxy_pass 127.0.0.1:{back.getsockname()[1]};
    }}
""")
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(data)
        c, _ = back.accept()
        with c:
            c.settimeout(20)
            while len(b"".join(got)) < len(data):
                chunk = c.recv(65536)
                if not chunk:
                    break
                got.append(chunk)
    back.close()
    assert b"".join(got) == data


@pytest.fixture
def s_servers(pki):
    """Two openssl s_server back ends, for a.test and b.test."""
    procs, ports = [], {}
    for name in ("a.test", "b.test"):
        port = zh.free_port()
        procs.append(subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert",
             str(pki / f"{name}.crt"), "-key", str(pki / f"{name}.key"), "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ports[name] = port
    for port in ports.values():
        zh.wait_for_port(port)
    yield ports
    for p in procs:
        p.kill()
        p.wait()


@pytest.mark.parametrize("sni", ["a.test", "b.test"])
def test_server_name_routes_without_terminating(zelva, prefix, pki, s_servers, sni):
    port = zh.free_port()
    start(zelva, f"""
    upstream back_a {{ server 127.0.0.1:{s_servers["a.test"]}; }}
    upstream back_b {{ server 127.0.0.1:{s_servers["b.test"]}; }}

    map $ssl_preread_server_name $back {{
        a.test  back_a;
        b.test  back_b;
        default back_a;
    }}

    server {{
        listen 127.0.0.1:{port};
        ssl_preread on;
        proxy_pass $back;
    }}
""")
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with client_ctx(pki).wrap_socket(raw, server_hostname=sni) as s:
            cn = dict(x[0] for x in s.getpeercert()["subject"])["commonName"]
    assert cn == sni
