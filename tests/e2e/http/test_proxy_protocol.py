"""PROXY protocol headers in front of HTTP requests, end to end: version 1
and version 2 headers (with TLVs, both address families, headers without
addresses) read before the request on a `listen ... proxy_protocol`
address, the header arriving alone before the request, keep-alive after it,
every malformed header refused with its error line and a closed
connection, a listen without the parameter treating the line as a request,
an `ssl` listen that consumes the header before looking at the first
byte of TLS, and the PROXY protocol variables that show what it said.

What a header said is made visible by the debug lines of the error log,
which name the addresses and ports; each test uses addresses of its own so
that it finds its own lines in the one server's log.
"""

import re
import struct

import pytest

import zelva_harness as zh

CLIENT = "127.0.0.1"
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def conf(pp, plain, extra=""):
    return f"""
daemon off;
master_process off;
worker_processes 1;
error_log logs/error.log debug;
pid logs/zelva.pid;

events {{
    worker_connections 64;
}}

http {{
    server {{
        listen 127.0.0.1:{pp} proxy_protocol;
        server_name pp.test;
        root html;
    }}

    server {{
        listen 127.0.0.1:{plain};
        server_name plain.test;
        root html;
    }}
{extra}
}}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("proxy_protocol") / "prefix")
    prefix.write("html/index.html", "hello\n")
    z = zh.Zelva(zelva_bin, prefix)
    ports = zh.free_ports(2)
    z.start(conf(*ports), ports=ports)
    yield z, ports
    z.cleanup()


def entries(prefix):
    """(level, text) of every error-log line, the connection number dropped."""
    return [(e.level, re.sub(r"^\*\d+ ", "", e.text)) for e in zh.parse_log(prefix.error_log())]


def wait_exact(prefix, text, level):
    zh.wait_until(lambda: (level, text) in entries(prefix), zh.START_TIMEOUT, repr(text))


def v2(ver_cmd, fam_trans, body):
    return V2_SIG + bytes([ver_cmd, fam_trans]) + struct.pack("!H", len(body)) + body


def tlv(t, value):
    return bytes([t]) + struct.pack("!H", len(value)) + value


def inet(src, dst, sport, dport):
    return bytes(map(int, src.split("."))) + bytes(map(int, dst.split("."))) + \
        struct.pack("!HH", sport, dport)


def get(path="/index.html", version="HTTP/1.0"):
    return zh.build_request("GET", path, version=version, host="pp.test")


def exchange(port, data):
    """The first response to `data`, or None when the server closes first."""
    with zh.HttpConnection(port) as c:
        c.send(data)
        try:
            return c.read_response()
        except AssertionError:
            return None


INET6_SRC = bytes.fromhex("20010db8000000000000000000000011")
INET6_DST = bytes.fromhex("20010db8000000000000000000000022")

GOOD = [
    pytest.param(b"PROXY TCP4 192.0.2.11 192.0.2.12 40001 443\r\n",
                 "PROXY protocol src: 192.0.2.11 40001, dst: 192.0.2.12 443", id="v1-tcp4"),
    pytest.param(b"PROXY TCP6 2001:db8::1 2001:db8::2 40002 8443\r\n",
                 "PROXY protocol src: 2001:db8::1 40002, dst: 2001:db8::2 8443", id="v1-tcp6"),
    pytest.param(v2(0x21, 0x11, inet("192.0.2.13", "192.0.2.14", 40003, 80)
                    + tlv(0x01, b"h2") + tlv(0x20, b"\x01\x00\x00\x00\x00" + tlv(0x22, b"cn"))),
                 "PROXY protocol v2 src: 192.0.2.13 40003, dst: 192.0.2.14 80", id="v2-inet-tlvs"),
    pytest.param(v2(0x21, 0x21, INET6_SRC + INET6_DST + struct.pack("!HH", 40004, 81)),
                 "PROXY protocol v2 src: 2001:db8::11 40004, dst: 2001:db8::22 81",
                 id="v2-inet6"),
    # Headers without addresses are skipped; the request is served all the same.
    pytest.param(b"PROXY UNKNOWN 192.0.2.15 192.0.2.16 40005 82\r\n", None, id="v1-unknown"),
    pytest.param(v2(0x20, 0x00, b""), None, id="v2-local"),
    pytest.param(v2(0x21, 0x12, inet("192.0.2.17", "192.0.2.18", 40006, 83)), None,
                 id="v2-datagram"),
]


@pytest.mark.parametrize("header,line", GOOD)
def test_header_then_request(srv, header, line):
    z, (pp, _) = srv
    resp = exchange(pp, header + get())
    assert resp is not None and resp.status == 200 and resp.body == b"hello\n"
    if line:
        wait_exact(z.prefix, line, "debug")


def test_header_alone_then_keepalive_requests(srv):
    z, (pp, _) = srv
    with zh.HttpConnection(pp) as c:
        c.send(b"PROXY TCP4 192.0.2.21 192.0.2.22 40021 443\r\n")
        # The header was read and consumed before any request byte came.
        wait_exact(z.prefix, "PROXY protocol src: 192.0.2.21 40021, dst: 192.0.2.22 443", "debug")
        first = c.request("GET", "/index.html", host="pp.test")
        assert first.status == 200 and first.body == b"hello\n"
        # The next request on the connection is not taken for a header.
        second = c.request("GET", "/index.html", host="pp.test")
        assert second.status == 200 and second.body == b"hello\n"


BROKEN = [
    pytest.param(b"PROXY TCP4 192.0.2.31 192.0.2.32 65536 443\r\n",
                 'broken header: "PROXY TCP4 192.0.2.31 192.0.2.32 65536 443"', id="port-range"),
    pytest.param(b"PROXY TCP4 192.0.2.33 192.0.2.34 40033443\r\n",
                 'broken header: "PROXY TCP4 192.0.2.33 192.0.2.34 40033443"', id="no-space"),
    pytest.param(b"PROXY TCP4 192.0.2.35 192.0.2.36 40035 443\rX",
                 'broken header: "PROXY TCP4 192.0.2.35 192.0.2.36 40035 443"', id="no-lf"),
    pytest.param(b"PROXY TCP4 192.0.2.z 192.0.2.38 40037 443\r\n",
                 'broken header: "PROXY TCP4 192.0.2.z 192.0.2.38 40037 443"', id="address"),
    pytest.param(b"GET /no-header HTTP/1.0\r\n\r\n", 'broken header: "GET /no-header HTTP/1.0"',
                 id="plain-request"),
    pytest.param(v2(0x11, 0x11, inet("192.0.2.39", "192.0.2.40", 1, 2)),
                 "unknown PROXY protocol version: 1", id="v2-version"),
    pytest.param(v2(0x21, 0x11, inet("192.0.2.41", "192.0.2.42", 1, 2))[:-1],
                 "header is too large", id="v2-length"),
]


@pytest.mark.parametrize("header,text", BROKEN)
def test_broken_header_closes(srv, header, text):
    z, (pp, _) = srv
    data = header if header.startswith(V2_SIG) else header + get()
    with zh.HttpConnection(pp) as c:
        c.send(data)
        assert c.read_all() == b""
    wait_exact(z.prefix, f"{text} while reading PROXY protocol, client: {CLIENT}, "
                         f"server: 127.0.0.1:{pp}", "error")


def test_listen_without_proxy_protocol_reads_a_request(srv):
    z, (_, plain) = srv
    resp = exchange(plain, b"PROXY TCP4 192.0.2.51 192.0.2.52 40051 443\r\n" + get())
    assert resp is not None and resp.status == 400
    assert "PROXY protocol src: 192.0.2.51" not in z.prefix.error_log()


def test_ssl_listen_consumes_header(zelva, port):
    """On an `ssl` address the header is peeked at, then exactly its bytes
    are read, and the first byte after it decides between TLS and plain
    HTTP (answered with the page for plain HTTP on an HTTPS port)."""
    plain = zh.free_port()
    zh.self_signed_cert(zelva.prefix)
    extra = f"""
    server {{
        listen 127.0.0.1:{port} ssl proxy_protocol;
        server_name ssl.test;
        root html;
        ssl_certificate site.crt;
        ssl_certificate_key site.key;
    }}
"""
    zelva.prefix.write("html/index.html", "hello\n")
    pp = zh.free_port()
    text = conf(pp, plain, extra)
    checked = zelva.test_config(text)
    assert checked.returncode == 0, checked.err
    zelva.start(text, ports=[pp, plain, port])

    resp = exchange(port, b"PROXY TCP4 192.0.2.61 192.0.2.62 40061 443\r\n" + get())
    assert resp is not None and resp.status == 400
    assert "The plain HTTP request was sent to HTTPS port" in resp.text
    wait_exact(zelva.prefix, "PROXY protocol src: 192.0.2.61 40061, dst: 192.0.2.62 443", "debug")

    # The header alone: it is consumed, and the request that follows is
    # looked at afresh.
    with zh.HttpConnection(port) as c:
        c.send(v2(0x21, 0x11, inet("192.0.2.63", "192.0.2.64", 40063, 443)))
        wait_exact(zelva.prefix, "PROXY protocol v2 src: 192.0.2.63 40063, dst: 192.0.2.64 443",
                   "debug")
        c.send(get())
        resp = c.read_response()
        assert resp.status == 400 and "HTTPS port" in resp.text

    with zh.HttpConnection(port) as c:
        c.send(b"PROXY TCP4 192.0.2.65 192.0.2.66 65536 443\r\n\x16\x03\x01")
        assert c.read_all() == b""
    wait_exact(zelva.prefix, 'broken header: "PROXY TCP4 192.0.2.65 192.0.2.66 65536 443" while '
                             f"reading PROXY protocol, client: {CLIENT}, server: 127.0.0.1:{port}",
               "error")


def test_variables_show_the_header(zelva, port):
    """What the header said reaches the PROXY protocol variables (shown here
    through a response header), TLVs of a version 2 header included; without
    a header they are empty."""
    plain = zh.free_port()
    zelva.prefix.write("html/index.html", "hello\n")
    text = conf(port, plain).replace(
        "server_name pp.test;",
        "server_name pp.test;\n        add_header X-PP \"$proxy_protocol_addr "
        "$proxy_protocol_port $proxy_protocol_server_addr $proxy_protocol_server_port "
        "[$proxy_protocol_tlv_alpn] [$proxy_protocol_tlv_ssl_verify] "
        "[$proxy_protocol_tlv_ssl_cn] [$proxy_protocol_tlv_0xe0]\";", 1)
    checked = zelva.test_config(text)
    assert checked.returncode == 0, checked.err
    zelva.start(text, ports=[port, plain])

    ssl = tlv(0x20, b"\x01\x00\x00\x00\x05" + tlv(0x22, b"client.test"))
    cases = [
        (v2(0x21, 0x11, inet("192.0.2.71", "192.0.2.72", 40071, 443)
            + tlv(0x01, b"h2") + ssl + tlv(0xe0, b"custom")),
         "192.0.2.71 40071 192.0.2.72 443 [h2] [5] [client.test] [custom]"),
        (b"PROXY TCP4 192.0.2.73 192.0.2.74 40073 8443\r\n",
         "192.0.2.73 40073 192.0.2.74 8443 [] [] [] []"),
        # No addresses: the four are empty (the leading blanks are trimmed).
        (b"PROXY UNKNOWN\r\n", "[] [] [] []"),
    ]
    for header, value in cases:
        resp = exchange(port, header + get())
        assert resp is not None and resp.status == 200, header
        assert resp.header("X-PP") == value, header
