"""TLS toward the upstream from the stream proxy: a plain client's bytes
reach a TLS back end (Python's ssl module on a loopback port, recording
the server name each client presented) and come back; the certificate is
verified against a test CA and checked against the name; the server name
is sent only when asked for; sessions are reused; and a server that turns
TLS on runs with a context made from its settings wherever they stand in
the file.
"""

import socket
import ssl
import subprocess
import threading

import pytest

import zelva_harness as zh

from .test_stream_proxy import exchange, start, wait_line


def run(*cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Test CA",
        "-days", "2", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=backend.test",
        "-keyout", "srv.key", "-out", "srv.csr", cwd=d)
    (d / "ext.cnf").write_text("subjectAltName=DNS:backend.test\n")
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "srv.pem", cwd=d)
    # A client certificate of the same CA, for back ends that ask for one.
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client.test",
        "-keyout", "cli.key", "-out", "cli.csr", cwd=d)
    run("openssl", "x509", "-req", "-in", "cli.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-out", "cli.pem", cwd=d)
    return d


class TlsBackend:
    """Answers each TLS connection with `hello <n>` and the bytes it got,
    and records the server name (or None) and whether the session was
    reused; with `proxy_line` it first reads a PROXY header line in clear;
    with `client_ca` it asks for a client certificate of that CA and records
    its common name."""

    def __init__(self, pki, proxy_line=False, client_ca=None):
        self.proxy_line = proxy_line
        self.lines: list = []
        self.clients: list = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki / "srv.pem", pki / "srv.key")
        if client_ca:
            self.ctx.verify_mode = ssl.CERT_REQUIRED
            self.ctx.load_verify_locations(client_ca)
        # TLS 1.2 keeps session resumption visible on the server side.
        self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.names: list = []
        self.reused: list = []
        self.ctx.sni_callback = lambda sock, name, ctx: self.names.append(name)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            if self.proxy_line:
                # A PROXY header in clear comes before the ClientHello.
                line = b""
                while not line.endswith(b"\r\n"):
                    line += c.recv(1)
                self.lines.append(line)
            with self.ctx.wrap_socket(c, server_side=True) as t:
                self.reused.append(t.session_reused)
                peer = t.getpeercert()
                if peer:
                    self.clients.append(dict(x[0] for x in peer["subject"])["commonName"])
                self.count += 1
                data = t.recv(1024)
                t.sendall(b"hello %d " % self.count + data)
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.sock.close()


@pytest.fixture
def tls_backend(pki):
    b = TlsBackend(pki)
    yield b
    b.close()


def test_plain_client_reaches_a_tls_back_end(zelva, prefix, tls_backend):
    p = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        proxy_ssl on;
        proxy_pass 127.0.0.1:{tls_backend.port};
    }}
""")
    assert exchange(p, b"ping", shut=False) == b"hello 1 ping"
    wait_line(prefix, "200 ")
    # No server name unless asked for.
    assert tls_backend.names == [None]


@pytest.mark.parametrize("name,ok", [("backend.test", True), ("other.test", False)])
def test_certificate_verified_against_the_name(zelva, prefix, pki, tls_backend, name, ok):
    p = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        proxy_ssl on;
        proxy_ssl_verify on;
        proxy_ssl_trusted_certificate {pki / "ca.pem"};
        proxy_ssl_name {name};
        proxy_ssl_server_name on;
        proxy_pass 127.0.0.1:{tls_backend.port};
    }}
""")
    got = exchange(p, b"x", shut=False)
    if ok:
        assert got == b"hello 1 x"
        wait_line(prefix, "200 ")
    else:
        assert got == b""
        wait_line(prefix, "502 ")
        zh.wait_for_log(prefix, lambda es: any(
            f'upstream SSL certificate does not match "{name}"' in e.text for e in es))
    assert tls_backend.names[0] == name


def test_untrusted_certificate_is_a_failed_connection(zelva, prefix, tls_backend, tmp_path):
    other = tmp_path / "other.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=Other CA", "-days", "1", "-keyout", str(tmp_path / "o.key"), "-out",
                    str(other)], check=True, capture_output=True)
    p = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        proxy_ssl on;
        proxy_ssl_verify on;
        proxy_ssl_trusted_certificate {other};
        proxy_ssl_name backend.test;
        proxy_pass 127.0.0.1:{tls_backend.port};
    }}
""")
    assert exchange(p, b"x", shut=False) == b""
    wait_line(prefix, "502 ")
    zh.wait_for_log(prefix, lambda es: any(
        "upstream SSL certificate verify error" in e.text for e in es))


def test_sessions_are_reused(zelva, prefix, tls_backend):
    p = zh.free_port()
    start(zelva, f"""
    upstream tls {{ server 127.0.0.1:{tls_backend.port}; }}
    server {{
        listen 127.0.0.1:{p};
        proxy_ssl on;
        proxy_pass tls;
    }}
""")
    assert exchange(p, b"a", shut=False) == b"hello 1 a"
    assert exchange(p, b"b", shut=False) == b"hello 2 b"
    assert tls_backend.reused == [False, True]


def test_proxy_header_in_clear_before_the_handshake(zelva, prefix, pki):
    b = TlsBackend(pki, proxy_line=True)
    try:
        p = zh.free_port()
        start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        proxy_protocol on;
        proxy_ssl on;
        proxy_pass 127.0.0.1:{b.port};
    }}
""")
        with socket.create_connection(("127.0.0.1", p), timeout=20) as s:
            cport = s.getsockname()[1]
            s.sendall(b"x")
            got = b""
            while (d := s.recv(1024)):
                got += d
        assert got == b"hello 1 x"
        assert b.lines == [f"PROXY TCP4 127.0.0.1 127.0.0.1 {cport} {p}\r\n".encode()]
        wait_line(prefix, "200 ")
    finally:
        b.close()


@pytest.mark.parametrize("cert", ["constant", "variable", "empty variable", "none"])
def test_client_certificate_toward_the_back_end(zelva, prefix, pki, cert):
    """A back end that asks for a client certificate gets the configured one,
    loaded at start or per connection from variables; an empty name loads
    nothing, and without a certificate the handshake fails (502)."""
    b = TlsBackend(pki, client_ca=pki / "ca.pem")
    files = {
        "constant": f"proxy_ssl_certificate {pki}/cli.pem; "
                    f"proxy_ssl_certificate_key {pki}/cli.key;",
        "variable": f'set $c "cli"; proxy_ssl_certificate {pki}/$c.pem; '
                    f"proxy_ssl_certificate_key {pki}/$c.key;",
        "empty variable": 'set $c ""; proxy_ssl_certificate $c; proxy_ssl_certificate_key $c;',
        "none": "",
    }[cert]
    try:
        p = zh.free_port()
        start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        proxy_ssl on;
        {files}
        proxy_pass 127.0.0.1:{b.port};
    }}
""")
        got = exchange(p, b"c", shut=False)
        if cert in ("constant", "variable"):
            assert got == b"hello 1 c"
            assert b.clients == ["client.test"]
            wait_line(prefix, "200 ")
        else:
            assert got == b""
            wait_line(prefix, "502 ")
    finally:
        b.close()


# Where the settings stand does not matter: each TLS server verifies the
# back end against the CA, so it runs with a context made from them. The
# flag says whether the first server is a TLS one too.
LAYOUTS = {
    "stream settings after the servers": (True, """
    server {{ listen 127.0.0.1:{p1}; proxy_ssl on; proxy_pass 127.0.0.1:{b}; }}
    server {{ listen 127.0.0.1:{p2}; proxy_ssl on; proxy_pass 127.0.0.1:{b}; }}
    {verify}
"""),
    "a plain server shares the record first": (False, """
    server {{ listen 127.0.0.1:{p1}; proxy_pass 127.0.0.1:1; }}
    server {{ listen 127.0.0.1:{p2}; proxy_ssl on; proxy_pass 127.0.0.1:{b}; }}
    {verify}
"""),
    "own settings after proxy_ssl on": (False, """
    server {{ listen 127.0.0.1:{p2}; proxy_ssl on; proxy_pass 127.0.0.1:{b}; {verify} }}
"""),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_context_made_whatever_the_order_of_settings(zelva, prefix, pki, tls_backend, layout):
    p1, p2 = zh.free_ports(2)
    verify = (f"proxy_ssl_verify on; proxy_ssl_trusted_certificate {pki / 'ca.pem'}; "
              "proxy_ssl_name backend.test;")
    first_tls, text = LAYOUTS[layout]
    start(zelva, text.format(p1=p1, p2=p2, b=tls_backend.port, verify=verify))
    if first_tls:
        assert exchange(p1, b"1", shut=False) == b"hello 1 1"
    assert exchange(p2, b"2", shut=False) == b"hello %d 2" % (1 + first_tls)
    wait_line(prefix, "200 ")


def test_verify_without_trusted_certificate_is_refused(zelva):
    r = zelva.test_config("""
daemon off;
error_log logs/error.log;
events { worker_connections 16; }
stream {
    server { listen 127.0.0.1:1; proxy_ssl on; proxy_ssl_verify on; proxy_pass 127.0.0.1:2; }
}
""")
    assert r.returncode != 0
    assert "no proxy_ssl_trusted_certificate for proxy_ssl_verify" in r.err, r.err
