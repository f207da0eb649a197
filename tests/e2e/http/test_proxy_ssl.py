"""The proxy towards TLS back ends: the tests' own back end behind Python's
ssl module with a certificate made by the openssl command, zelva verifying
it (proxy_ssl_verify, proxy_ssl_trusted_certificate, proxy_ssl_name) and
sending the name in SNI (proxy_ssl_server_name), with TLS on the client
side too; bodies both ways byte for byte; a certificate for another name
or a back end that is not TLS at all gives 502 with its log line.
"""

import hashlib
import json
import os
import socket
import ssl

import pytest

import zelva_harness as zh
import proxy_backends as pb


@pytest.fixture
def backends():
    with pb.Backends() as b:
        yield b


pytestmark = pytest.mark.usefixtures("graceful_quit")

make_cert = zh.named_cert


def server_ctx(crt, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(crt), str(key))
    return ctx


def tls_request(port, path, body=b"", method="GET"):
    ctx = ssl._create_unverified_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.sendall(zh.build_request(method, path, [("Connection", "close")], body))
    data = bytearray()
    while True:
        try:
            chunk = s.recv(1 << 20)
        except ssl.SSLEOFError:
            break
        if not chunk:
            break
        data += chunk
    s.close()
    resp, _ = zh.parse_response(bytes(data), method, closed=True)
    return resp


def test_tls_both_sides_with_verification_and_sni(zelva, prefix, backends):
    up_crt, up_key = make_cert(prefix, "up", "backend.test")
    make_cert(prefix, "site", "localhost")
    big = os.urandom(3 * 1024 * 1024 + 5)

    def handler(req, sock, backend):
        if req.target == "/big":
            pb.send_response(sock, 200, [("Connection", "close")], big, mode="chunked")
            return False
        return pb.echo_handler(req, sock, backend)

    b = backends.start(handler, server_ctx(up_crt, up_key))
    port, tport = zh.free_ports(2)
    zelva.start(zh.http_conf(port, http="client_max_body_size 10m;\n", server=f"""
        listen 127.0.0.1:{tport} ssl;
        ssl_certificate site.crt;
        ssl_certificate_key site.key;
        location / {{
            proxy_pass https://127.0.0.1:{b.port};
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate up.crt;
            proxy_ssl_name backend.test;
            proxy_ssl_server_name on;
        }}
        location /wrong/ {{
            proxy_pass https://127.0.0.1:{b.port}/;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate up.crt;
            proxy_ssl_name other.test;
        }}
        location /noverify/ {{
            proxy_pass https://127.0.0.1:{b.port}/;
        }}
    """), ports=[port, tport])

    body = os.urandom(1024 * 1024 + 1)
    resp = tls_request(tport, "/up", body, "POST")
    doc = json.loads(resp.body)
    assert doc["body_sha256"] == hashlib.sha256(body).hexdigest()
    assert dict(doc["headers"])["Host"] == f"127.0.0.1:{b.port}"
    assert "backend.test" in b.server_names

    resp = tls_request(tport, "/big")
    assert resp.status == 200 and hashlib.sha256(resp.body).digest() == hashlib.sha256(big).digest()

    # Without proxy_ssl_server_name no name is sent; without verification
    # any certificate will do.
    n = len(b.server_names)
    assert zh.http_request(port, path="/noverify/x").status == 200
    assert b.server_names[n:] == [None]

    assert zh.http_request(port, path="/wrong/x").status == 502
    assert 'upstream SSL certificate does not match "other.test"' in prefix.error_log()


def test_plain_back_end_behind_https_target(zelva, prefix, backends):
    b = backends.start(pb.echo_handler)
    port = zh.free_port()
    zelva.start(zh.http_conf(port, server=f"""
        location / {{ proxy_pass https://127.0.0.1:{b.port}; }}
    """), ports=port)
    assert zh.http_request(port, path="/").status == 502
    assert "SSL handshaking to upstream" in prefix.error_log()


@pytest.mark.parametrize("variables", [False, True])
def test_client_certificate_towards_the_back_end(zelva, prefix, backends, variables):
    up_crt, up_key = make_cert(prefix, "up", "backend.test")
    cl_crt, cl_key = make_cert(prefix, "client", "zelva-client")

    ctx = server_ctx(up_crt, up_key)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(str(cl_crt))

    def handler(req, sock, backend):
        cn = dict(x[0] for x in sock.getpeercert()["subject"])["commonName"]
        pb.send_response(sock, 200, [("Connection", "close")], cn.encode())
        return False

    b = backends.start(handler, ctx)
    port = zh.free_port()
    name = "$arg_c" if variables else "client"
    zelva.start(zh.http_conf(port, server=f"""
        location / {{
            proxy_pass https://127.0.0.1:{b.port};
            proxy_ssl_certificate {name}.crt;
            proxy_ssl_certificate_key {name}.key;
        }}
        location /none/ {{ proxy_pass https://127.0.0.1:{b.port}; }}
    """), ports=port)
    # Without a certificate the back end refuses the handshake. (This comes
    # first: the peer's saved session, which both locations share, would
    # resume the authenticated one.)
    assert zh.http_request(port, path="/none/x").status == 502
    resp = zh.http_request(port, path="/x?c=client")
    assert resp.status == 200 and resp.body == b"zelva-client"
