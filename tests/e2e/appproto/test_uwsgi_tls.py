"""uwsgi over TLS: `uwsgi_pass suwsgi://...` and the `uwsgi_ssl_*` settings.

What is shown:
* Debian's uwsgi on a TLS socket runs the WSGI application behind
  `suwsgi://` with the certificate verified against the trusted one; a
  wrong trusted certificate or name is a 502 with the verification line;
* the server name is sent only with `uwsgi_ssl_server_name on`, and it is
  `uwsgi_ssl_name` when given (seen by a TLS server of the tests' own);
* an address from variables speaks TLS only when it begins with
  "suwsgi://"; an "if" block keeps the TLS of the address it takes;
* a client certificate from `uwsgi_ssl_certificate`/`_key` reaches a back
  end that requires one;
* the directives load, and the TLS checks refuse bad settings.
"""

import json
import ssl

import pytest

import zelva_harness as zh
from . import app_peers as ap

APP = r'''
import json

def application(environ, start_response):
    body = environ["wsgi.input"].read()
    out = json.dumps({"path": environ.get("PATH_INFO", ""), "body_len": len(body),
                      "method": environ.get("REQUEST_METHOD", "")}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [out]
'''

PARAMS = ("uwsgi_param REQUEST_METHOD $request_method; uwsgi_param PATH_INFO $uri; "
          "uwsgi_param CONTENT_LENGTH $content_length;")


pytestmark = pytest.mark.usefixtures("graceful_quit")

make_cert = zh.named_cert


def test_real_uwsgi_over_tls_verified(zelva, prefix, port):
    up_crt, up_key = make_cert(prefix, "up", "backend.test")
    make_cert(prefix, "other", "backend.test")
    peer_port = zh.free_port()
    peer = ap.start_uwsgi(prefix.path("uwsgi"), peer_port, APP, tls=(up_crt, up_key))
    try:
        addr = f"suwsgi://127.0.0.1:{peer_port}"
        zelva.start(zh.http_conf(port, server=f"""
            uwsgi_ssl_verify on;
            uwsgi_ssl_name backend.test;
            location / {{ uwsgi_pass {addr}; {PARAMS} uwsgi_ssl_trusted_certificate up.crt; }}
            location /wrongca/ {{ uwsgi_pass {addr}; {PARAMS}
                                 uwsgi_ssl_trusted_certificate other.crt; }}
            location /wrongname/ {{ uwsgi_pass {addr}; {PARAMS}
                                   uwsgi_ssl_trusted_certificate up.crt;
                                   uwsgi_ssl_name other.test; }}
            location /plain/ {{ uwsgi_pass uwsgi://127.0.0.1:{peer_port}; {PARAMS}
                               uwsgi_read_timeout 3s; }}
        """), ports=port)

        # The failures come first: the locations share the peer, and so its
        # saved session, which would resume the verified one.
        assert zh.http_request(port, path="/wrongca/x").status == 502
        zh.wait_until(lambda: "upstream SSL certificate verify error" in prefix.error_log(),
                      what="verify error line")

        assert zh.http_request(port, path="/wrongname/x").status == 502
        zh.wait_until(lambda: 'upstream SSL certificate does not match "other.test"'
                      in prefix.error_log(), what="name mismatch line")

        body = bytes(range(256)) * 300
        r = zh.http_request(port, method="POST", path="/app", body=body)
        assert r.status == 200, r.raw
        assert json.loads(r.body) == {"path": "/app", "body_len": len(body), "method": "POST"}

        # clear text to a TLS socket gets no answer worth relaying
        assert zh.http_request(port, path="/plain/x").status in (502, 504)
    finally:
        peer.stop()


class TlsUwsgi:
    """A uwsgi server of the tests' own behind TLS: it records the server
    name and the client certificate's CN of each connection and answers
    with them."""

    def __init__(self, crt, key, client_ca=None):
        self.names = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(crt), str(key))
        if client_ca:
            self.ctx.verify_mode = ssl.CERT_REQUIRED
            self.ctx.load_verify_locations(str(client_ca))
        self.ctx.sni_callback = lambda sock, name, ctx: self.names.append(name) and None
        self.server = ap.ThreadServer(self.handle)
        self.port = self.server.port

    def handle(self, conn, server):
        tls = self.ctx.wrap_socket(conn, server_side=True)
        head = ap.recv_exact(tls, 4)
        ap.recv_exact(tls, head[1] | head[2] << 8)
        cert = tls.getpeercert()
        cn = dict(x[0] for x in cert["subject"])["commonName"] if cert else "-"
        body = f"tls cn={cn}".encode()
        tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        tls.close()

    def close(self):
        self.server.close()


def plain_server():
    def handle(conn, server):
        head = ap.recv_exact(conn, 4)
        ap.recv_exact(conn, head[1] | head[2] << 8)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nplain")
    return ap.ThreadServer(handle)


def test_server_name_and_variable_address(zelva, prefix, port):
    crt, key = make_cert(prefix, "up", "backend.test")
    tls = TlsUwsgi(crt, key)
    plain = plain_server()
    try:
        zelva.start(zh.http_conf(port, server=f"""
            location /sni/ {{ uwsgi_pass suwsgi://127.0.0.1:{tls.port};
                             uwsgi_ssl_server_name on; uwsgi_ssl_name backend.test; }}
            location /nosni/ {{ uwsgi_pass suwsgi://127.0.0.1:{tls.port}; }}
            location /var/ {{ uwsgi_pass $arg_to; uwsgi_ssl_server_name on;
                             uwsgi_ssl_name var.test; }}
            location /if/ {{ uwsgi_pass suwsgi://127.0.0.1:{tls.port};
                            uwsgi_ssl_server_name on; uwsgi_ssl_name if.test;
                            if ($arg_in) {{ set $in 1; }} }}
        """), ports=port)

        r = zh.http_request(port, path="/sni/x")
        assert (r.status, r.body) == (200, b"tls cn=-")
        assert tls.names == ["backend.test"]

        assert zh.http_request(port, path="/nosni/x").body == b"tls cn=-"
        assert tls.names[1:] == [None]

        r = zh.http_request(port, path=f"/var/x?to=suwsgi://127.0.0.1:{tls.port}")
        assert (r.status, r.body) == (200, b"tls cn=-")
        assert tls.names[2:] == ["var.test"]

        for to in (f"uwsgi://127.0.0.1:{plain.port}", f"127.0.0.1:{plain.port}"):
            r = zh.http_request(port, path=f"/var/x?to={to}")
            assert (r.status, r.body) == (200, b"plain")
        assert plain.connections == 2 and len(tls.names) == 3

        # an "if" block takes the enclosing address with its TLS
        r = zh.http_request(port, path="/if/x?in=1")
        assert (r.status, r.body) == (200, b"tls cn=-")
        assert tls.names[3:] == ["if.test"]
    finally:
        tls.close()
        plain.close()


@pytest.mark.parametrize("variables", [False, True])
def test_client_certificate(zelva, prefix, port, variables):
    crt, key = make_cert(prefix, "up", "backend.test")
    cl_crt, _ = make_cert(prefix, "client", "zelva-client")
    tls = TlsUwsgi(crt, key, client_ca=cl_crt)
    name = "$arg_c" if variables else "client"
    try:
        zelva.start(zh.http_conf(port, server=f"""
            location / {{ uwsgi_pass suwsgi://127.0.0.1:{tls.port};
                         uwsgi_ssl_certificate {name}.crt;
                         uwsgi_ssl_certificate_key {name}.key; }}
            location /none/ {{ uwsgi_pass suwsgi://127.0.0.1:{tls.port};
                              uwsgi_ssl_session_reuse off; }}
        """), ports=port)
        assert zh.http_request(port, path="/none/x").status == 502
        r = zh.http_request(port, path="/x?c=client")
        assert (r.status, r.body) == (200, b"tls cn=zelva-client")
    finally:
        tls.close()


def test_directives_load(zelva, prefix, port):
    make_cert(prefix, "up", "backend.test")
    (prefix.conf_dir / "pw").write_text("secret\n")
    r = zelva.test_config(zh.http_conf(port, server="""
        uwsgi_ssl_session_reuse off;
        uwsgi_ssl_protocols TLSv1.2 TLSv1.3;
        uwsgi_ssl_ciphers HIGH;
        uwsgi_ssl_name $host;
        uwsgi_ssl_server_name on;
        uwsgi_ssl_verify on;
        uwsgi_ssl_verify_depth 3;
        uwsgi_ssl_trusted_certificate up.crt;
        uwsgi_ssl_certificate up.crt;
        uwsgi_ssl_certificate_key up.key;
        uwsgi_ssl_password_file pw;
        uwsgi_ssl_conf_command Options -SessionTicket;
        location / { uwsgi_pass suwsgi://127.0.0.1:9; }
        location /v/ { uwsgi_pass $arg_to; }
    """))
    assert r.returncode == 0, r.err


@pytest.mark.parametrize("server, message", [
    ("uwsgi_ssl_certificate up.crt; location / { uwsgi_pass suwsgi://127.0.0.1:9; }",
     'no "uwsgi_ssl_certificate_key" is defined for certificate "up.crt"'),
    ("location / { uwsgi_pass $arg_to; uwsgi_ssl_verify on; }",
     "no uwsgi_ssl_trusted_certificate for uwsgi_ssl_verify"),
    ("uwsgi_ssl_password_file pw; uwsgi_ssl_password_file pw;", "is duplicate"),
    ("uwsgi_ssl_protocols TLSv9;", 'invalid value "TLSv9"'),
])
def test_bad_settings_refused(zelva, prefix, port, server, message):
    make_cert(prefix, "up", "backend.test")
    (prefix.conf_dir / "pw").write_text("secret\n")
    r = zelva.test_config(zh.http_conf(port, server=server))
    assert r.returncode != 0 and message in r.err, r.err


def test_verify_without_tls_needs_nothing(zelva, port):
    # the check belongs to a level that speaks TLS
    r = zelva.test_config(zh.http_conf(port, server="""
        location / { uwsgi_pass uwsgi://127.0.0.1:9; uwsgi_ssl_verify on; }
    """))
    assert r.returncode == 0, r.err
