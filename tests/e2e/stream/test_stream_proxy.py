"""The stream proxy end to end, against the tests' own Python back ends on
loopback ports: byte-exact relay both ways (digests over a few MB), half
close, the inactivity and connect timeouts with their statuses in the
access log, PROXY protocol read from the client (v1, v2) and sent to the
back end (the exact v1 line), round robin with weights, backup and a dead
peer, `return` with a variable and `set`.

Every session's end is observed through its access-log line, which the
tests wait for; nothing sleeps.
"""

import hashlib
import os
import socket
import struct
import threading

import pytest

import zelva_harness as zh

LOG_FORMAT = ("'$status $bytes_sent $bytes_received $session_time "
              "\"$upstream_addr\" [$proxy_protocol_addr]'")


def start(zelva, servers: str, extra: str = ""):
    """Starts zelva with the servers and one more `return` server whose
    port is the one waited for, so that the harness's port probe touches
    none of the servers under test."""
    ready = zh.free_port()
    servers += f'\n    server {{ listen 127.0.0.1:{ready}; access_log off; return ""; }}\n'
    return zelva.start(conf(servers, extra), ports=ready)


def conf(servers: str, extra: str = "") -> str:
    return f"""
daemon off;
master_process off;
worker_processes 1;
error_log logs/error.log info;
pid logs/zelva.pid;

events {{
    worker_connections 128;
}}

stream {{
    log_format basic {LOG_FORMAT};
    access_log logs/stream.log basic;
{extra}
{servers}
}}
"""


class Backend:
    """A TCP back end on a loopback port, one thread per connection.
    `mode` is "echo", "sha" (reads to EOF, answers the digest), "source"
    (sends `payload` then closes), "name" (sends its name and closes),
    "first_line" (records the first line, then echoes), "idle" or "hold"
    (sends its name and keeps the connection until the client closes, so
    that the session stays counted at its peer)."""

    def __init__(self, mode: str, payload: bytes = b"", name: bytes = b""):
        self.mode, self.payload, self.name = mode, payload, name
        self.lines: list[bytes] = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns: list[socket.socket] = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c: socket.socket):
        try:
            if self.mode == "echo":
                while (d := c.recv(65536)):
                    c.sendall(d)
                c.shutdown(socket.SHUT_WR)
            elif self.mode == "sha":
                # An 8-byte length, then that many bytes; answers their
                # digest. At end of stream first, it digests what came.
                h = hashlib.sha256()
                want, head = None, b""
                while (d := c.recv(65536)):
                    if want is None:
                        head += d
                        if len(head) < 8:
                            continue
                        want, d = struct.unpack("!Q", head[:8])[0], head[8:]
                    h.update(d)
                    want -= len(d)
                    if want <= 0:
                        break
                c.sendall(h.hexdigest().encode())
                c.shutdown(socket.SHUT_WR)
            elif self.mode == "source":
                c.sendall(self.payload)
                c.shutdown(socket.SHUT_WR)
                while c.recv(65536):
                    pass
            elif self.mode in ("name", "hold"):
                c.sendall(self.name)
                if self.mode == "name":
                    c.shutdown(socket.SHUT_WR)
                while c.recv(65536):
                    pass
            elif self.mode == "first_line":
                f = c.makefile("rb")
                self.lines.append(f.readline())
                rest = f.read1(65536) if hasattr(f, "read1") else b""
                if rest:
                    c.sendall(rest)
                c.sendall(b"ok")
                c.shutdown(socket.SHUT_WR)
            elif self.mode == "idle":
                while c.recv(65536):
                    pass
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


@pytest.fixture
def backends():
    made: list[Backend] = []

    def make(*args, **kw) -> Backend:
        b = Backend(*args, **kw)
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


@pytest.fixture
def stuck_port():
    """A loopback port whose accept queue is full and never drained: a
    connect to it stays in progress."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(0)
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(ls.getsockname())
        fillers.append(f)
    yield ls.getsockname()[1]
    for f in fillers:
        f.close()
    ls.close()


def dead_port() -> int:
    """A loopback port nothing listens on."""
    return zh.free_port()


def exchange(port: int, data: bytes = b"", shut: bool = False, timeout: float = 20) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        try:
            while (d := s.recv(65536)):
                out += d
        except ConnectionResetError:
            pass
        return out


def log_lines(prefix, n: int) -> list[str]:
    """The first n access-log lines of the tests' own sessions: the
    harness's port probes connect and close without a byte either way,
    so their lines are left out."""
    def ready():
        try:
            lines = prefix.read("logs/stream.log").decode().splitlines()
        except FileNotFoundError:
            return None
        lines = [ln for ln in lines if ln.split()[1:3] != ["0", "0"]]
        return lines if len(lines) >= n else None

    return zh.wait_until(ready, what=f"{n} access log lines")


def wait_line(prefix, start: str) -> str:
    """The first access-log line that begins with `start`, waited for."""
    def found():
        try:
            lines = prefix.read("logs/stream.log").decode().splitlines()
        except FileNotFoundError:
            return None
        return next((ln for ln in lines if ln.startswith(start)), None)

    return zh.wait_until(found, what=f"an access log line {start!r}")


def test_relay_is_byte_exact_both_ways(zelva, prefix, backends):
    up = backends("sha")
    down_payload = os.urandom(3 * 1024 * 1024 + 17)
    src = backends("source", payload=down_payload)
    p1, p2 = zh.free_ports(2)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p1}; proxy_pass 127.0.0.1:{up.port}; }}
    server {{ listen 127.0.0.1:{p2}; proxy_pass 127.0.0.1:{src.port}; }}
""")

    upload = os.urandom(4 * 1024 * 1024 + 5)
    framed = struct.pack("!Q", len(upload)) + upload
    assert exchange(p1, framed, shut=False).decode() == hashlib.sha256(upload).hexdigest()

    got = exchange(p2)
    assert hashlib.sha256(got).digest() == hashlib.sha256(down_payload).digest()

    lines = log_lines(prefix, 2)
    status, sent, received = lines[0].split()[:3]
    assert (status, sent, received) == ("200", "64", str(len(framed)))
    assert f'"127.0.0.1:{up.port}"' in lines[0]
    assert lines[1].split()[:3] == ["200", str(len(down_payload)), "0"]


def test_half_close_passes_end_of_stream_on(zelva, prefix, backends):
    up = backends("sha")
    p1, p2 = zh.free_ports(2)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p1}; proxy_pass 127.0.0.1:{up.port}; proxy_half_close on; }}
    server {{ listen 127.0.0.1:{p2}; proxy_pass 127.0.0.1:{up.port}; }}
""")

    # With half close the back end sees the end of the client's data and
    # its answer still comes back.
    data = struct.pack("!Q", 1 << 40) + b"x" * 100000
    assert exchange(p1, data, shut=True).decode() == hashlib.sha256(data[8:]).hexdigest()
    wait_line(prefix, "200 64 100008 ")

    # Without it the session ends once the client's data was passed on.
    assert exchange(p2, data, shut=True) == b""
    wait_line(prefix, "200 0 100008 ")
    zh.wait_for_log(prefix, lambda es: any("client disconnected" in e.text for e in es))


@pytest.mark.parametrize("case", ["idle", "connect"])
def test_timeouts_and_their_statuses(zelva, prefix, backends, stuck_port, case):
    idle = backends("idle")
    p = zh.free_port()
    if case == "idle":
        server = f"proxy_pass 127.0.0.1:{idle.port}; proxy_timeout 500ms;"
    else:
        server = f"proxy_pass 127.0.0.1:{stuck_port}; proxy_connect_timeout 300ms;"
    start(zelva, f"server {{ listen 127.0.0.1:{p}; {server} }}")

    # The session ends on its own; unread client data may turn the close
    # into a reset.
    assert exchange(p, b"hello") == b""

    if case == "idle":
        wait_line(prefix, "200 0 5 ")
        zh.wait_for_log(prefix, lambda es: any("connection timed out" in e.text for e in es))
    else:
        line = wait_line(prefix, "502 0 ")
        assert f'"127.0.0.1:{stuck_port}"' in line
        zh.wait_for_log(prefix, lambda es: any("upstream timed out" in e.text for e in es))


def test_no_live_upstream_is_502(zelva, prefix):
    p = zh.free_port()
    dead = dead_port()
    start(zelva, f"server {{ listen 127.0.0.1:{p}; proxy_pass 127.0.0.1:{dead}; }}")
    assert exchange(p, b"abc", shut=True) == b""
    line = wait_line(prefix, "502 0 ")
    assert f'"127.0.0.1:{dead}"' in line


V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v2_header(src: str, dst: str, sport: int, dport: int) -> bytes:
    body = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!HH", sport, dport)
    return V2_SIG + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body


@pytest.mark.parametrize("version", [1, 2])
def test_proxy_protocol_from_client(zelva, prefix, backends, version):
    p = zh.free_port()
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p} proxy_protocol; return "from $proxy_protocol_addr:$proxy_protocol_port"; }}
""")
    if version == 1:
        header = b"PROXY TCP4 192.0.2.7 198.51.100.1 4321 80\r\n"
    else:
        header = v2_header("192.0.2.7", "198.51.100.1", 4321, 80)
    assert exchange(p, header, shut=False) == b"from 192.0.2.7:4321"
    assert "[192.0.2.7]" in log_lines(prefix, 1)[0]


def test_broken_proxy_protocol_header_is_400(zelva, prefix):
    p = zh.free_port()
    start(zelva, f'server {{ listen 127.0.0.1:{p} proxy_protocol; return "x"; }}')
    assert exchange(p, b"PROXY TCP4 nonsense\r\n") == b""
    wait_line(prefix, "400 0 ")


def test_proxy_protocol_to_upstream_is_the_exact_v1_line(zelva, prefix, backends):
    up = backends("first_line")
    p = zh.free_port()
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p}; proxy_pass 127.0.0.1:{up.port}; proxy_protocol on; }}
""")
    with socket.create_connection(("127.0.0.1", p), timeout=20) as s:
        cport = s.getsockname()[1]
        s.sendall(b"payload")
        out = b""
        while (d := s.recv(65536)):
            out += d
    assert f"PROXY TCP4 127.0.0.1 127.0.0.1 {cport} {p}\r\n".encode() in up.lines
    assert out.endswith(b"ok")
    assert log_lines(prefix, 1)[0].startswith("200 ")


def test_round_robin_weights_backup_and_dead_peer(zelva, prefix, backends):
    a = backends("name", name=b"a")
    b = backends("name", name=b"b")
    c = backends("name", name=b"c")
    bk = backends("name", name=b"k")
    dead = dead_port()
    p1, p2, p3 = zh.free_ports(3)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p1}; proxy_pass weighted; }}
    server {{ listen 127.0.0.1:{p2}; proxy_pass withdead; }}
    server {{ listen 127.0.0.1:{p3}; proxy_pass withbackup; }}
""", extra=f"""
    upstream weighted {{
        server 127.0.0.1:{a.port} weight=5;
        server 127.0.0.1:{b.port};
        server 127.0.0.1:{c.port};
    }}
    upstream withdead {{
        server 127.0.0.1:{dead} max_fails=1 fail_timeout=60s;
        server 127.0.0.1:{a.port};
    }}
    upstream withbackup {{
        server 127.0.0.1:{dead};
        server 127.0.0.1:{bk.port} backup;
    }}
""")

    seq = b"".join(exchange(p1) for _ in range(14))
    assert seq == b"aabacaa" * 2

    # The dead peer fails once, the session moves on to the live one; with
    # max_fails=1 the next sessions go straight to the live one.
    assert [exchange(p2) for _ in range(3)] == [b"a", b"a", b"a"]
    lines = log_lines(prefix, 17)
    assert f'"127.0.0.1:{dead}, 127.0.0.1:{a.port}"' in lines[14]
    assert f'"127.0.0.1:{a.port}"' in lines[15] and str(dead) not in lines[15]

    # Every primary peer failed: the backup serves.
    assert exchange(p3) == b"k"


def test_return_with_a_variable_and_set(zelva, prefix):
    p1, p2 = zh.free_ports(2)
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p1};
        set $x "one";
        set $y "$x-two";
        return "$y $remote_addr";
    }}
    server {{ listen 127.0.0.1:{p2}; return ""; }}
""")
    assert exchange(p1, shut=False) == b"one-two 127.0.0.1"
    assert exchange(p2, shut=False) == b""
    assert log_lines(prefix, 1)[0].startswith("200 17 0 ")


@pytest.mark.parametrize("directive,message", [
    ("server { listen 127.0.0.1:1; }", "no handler for server in"),
    ("server { listen 127.0.0.1:1 udp; return x; }", 'the invalid "udp" parameter'),
    ("server { listen 127.0.0.1:1; listen 127.0.0.1:1; return x; }",
     'duplicate "127.0.0.1:1" address and port pair'),
    ("server { listen 127.0.0.1:1; return x; return y; }", "is duplicate"),
    ("upstream u { } server { listen 127.0.0.1:1; proxy_pass u; }",
     "no servers are inside upstream"),
    ("upstream u { server 127.0.0.1; } server { listen 127.0.0.1:1; proxy_pass u; }",
     'no port in upstream "127.0.0.1"'),
    ("upstream u { server 127.0.0.1:1 weight=0; } server { listen 127.0.0.1:1; proxy_pass u; }",
     'invalid parameter "weight=0"'),
    ("server { listen 127.0.0.1:1; return $nosuch; }", 'unknown "nosuch" variable'),
    ("server { listen 127.0.0.1:1; set x 1; return x; }", 'invalid variable name "x"'),
])
def test_configuration_errors(zelva, directive, message):
    r = zelva.test_config(f"""
daemon off;
error_log logs/error.log;
events {{ worker_connections 16; }}
stream {{ {directive} }}
""")
    assert r.returncode != 0
    assert message in r.err, r.err


@pytest.mark.parametrize("tlv,ok", [
    (b"safe", True),
    (b"/../../escaped", False),
    (b"x/../../../escaped", False),
    (b"a\x00b", False),
])
def test_access_log_name_from_client_data(zelva, prefix, tlv, ok):
    """A log file name built from a PROXY header TLV: a plain value names a
    file in logs/; one that climbs with "/.." or holds a NUL is refused and
    the line is not written anywhere."""
    p = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p} proxy_protocol;
        access_log logs/by_$proxy_protocol_tlv_0xE0.log basic;
        return "x";
    }}
""")
    body = (socket.inet_aton("192.0.2.1") + socket.inet_aton("192.0.2.2")
            + struct.pack("!HH", 1, 2) + bytes([0xE0]) + struct.pack("!H", len(tlv)) + tlv)
    header = V2_SIG + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body
    assert exchange(p, header, shut=False) == b"x"
    if ok:
        zh.wait_until(lambda: prefix.path("logs/by_safe.log").exists(), what="by_safe.log")
        return
    zh.wait_for_log(prefix, lambda es: any("unsafe log file name" in e.text for e in es))
    assert not (prefix.path("logs").parent.parent / "escaped").exists()
    assert not any(f.name.startswith("by_") for f in prefix.path("logs").iterdir())


def test_real_tls_client_and_server_through_the_proxy(zelva, prefix, tmp_path):
    """openssl s_client talks TLS to openssl s_server through the proxy,
    which sees only opaque bytes."""
    import subprocess

    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=stream.test", "-days", "1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    up = zh.free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{up}", "-cert",
                               str(cert), "-key", str(key), "-www", "-quiet"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        zh.wait_for_port(up)
        p = zh.free_port()
        start(zelva, f"server {{ listen 127.0.0.1:{p}; proxy_pass 127.0.0.1:{up}; }}")
        client = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{p}",
                                 "-servername", "stream.test", "-quiet", "-ign_eof"],
                                input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True,
                                timeout=30)
        assert b"HTTP/1.0 200 ok" in client.stdout
        assert b"s_server" in client.stdout
        wait_line(prefix, "200 ")
    finally:
        server.kill()
        server.wait()


@pytest.mark.parametrize("bind,seen", [
    ("proxy_bind 127.0.0.2;", "127.0.0.2"),
    ('set $src "127.0.0.3"; proxy_bind $src;', "127.0.0.3"),
    # A value that is no address is logged and the connection goes unbound.
    ('set $src "nowhere:x:y"; proxy_bind $src;', "127.0.0.1"),
    ("proxy_bind off;", "127.0.0.1"),
])
def test_proxy_bind_sets_the_source_address(zelva, prefix, bind, seen):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)
    ls.settimeout(20)
    try:
        p = zh.free_port()
        start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        {bind}
        proxy_pass 127.0.0.1:{ls.getsockname()[1]};
    }}
""")
        client = socket.create_connection(("127.0.0.1", p), timeout=20)
        conn, addr = ls.accept()
        conn.sendall(b"hi")
        assert client.recv(2) == b"hi"
        client.close()
        conn.close()
        assert addr[0] == seen
        wait_line(prefix, "200 ")
        if "nowhere" in bind:
            zh.wait_for_log(prefix, lambda es: any(
                'invalid local address "nowhere:x:y"' in e.text for e in es))
    finally:
        ls.close()


class TinyDns:
    """A UDP name server on a loopback port: "backend.test" has the A
    record 127.0.0.1, every other name does not exist."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.names: list[str] = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(512)
            except OSError:
                return
            labels, i = [], 12
            while q[i]:
                labels.append(q[i + 1:i + 1 + q[i]].decode())
                i += 1 + q[i]
            question = q[12:i + 5]
            qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
            name = ".".join(labels)
            self.names.append(name)
            if name == "backend.test" and qtype == 1:
                head = q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0)
                answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
                self.sock.sendto(head + question + answer, peer)
            else:
                rcode = 0 if name == "backend.test" else 3
                head = q[:2] + struct.pack("!HHHHH", 0x8180 | rcode, 1, 0, 0, 0)
                self.sock.sendto(head + question, peer)

    def close(self):
        self.sock.close()


def test_computed_name_is_resolved_per_session(zelva, prefix, backends):
    dns = TinyDns()
    try:
        b = backends("name", name=b"resolved")
        p1, p2, p3 = zh.free_ports(3)
        start(zelva, f"""
    resolver 127.0.0.1:{dns.port} ipv6=off;
    server {{
        listen 127.0.0.1:{p1};
        set $target "backend.test:{b.port}";
        proxy_pass $target;
    }}
    server {{
        listen 127.0.0.1:{p2};
        set $target "missing.test:{b.port}";
        proxy_pass $target;
    }}
""")
        assert exchange(p1, shut=False) == b"resolved"
        line = wait_line(prefix, "200 ")
        assert f'"127.0.0.1:{b.port}"' in line
        assert "backend.test" in dns.names

        assert exchange(p2, shut=False) == b""
        wait_line(prefix, "500 ")
        zh.wait_for_log(prefix, lambda es: any(
            "missing.test could not be resolved (3: Host not found)" in e.text for e in es))
    finally:
        dns.close()


@pytest.mark.parametrize("target,message", [
    ("backend.test:1", "no resolver defined to resolve backend.test"),
    ("backend.test", 'no port in upstream "backend.test"'),
])
def test_computed_address_that_cannot_be_used_is_500(zelva, prefix, target, message):
    p = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p};
        set $target "{target}";
        proxy_pass $target;
    }}
""")
    assert exchange(p, shut=False) == b""
    wait_line(prefix, "500 ")
    zh.wait_for_log(prefix, lambda es: any(message in e.text for e in es))
