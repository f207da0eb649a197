"""The fixture library itself: the HTTP response parser every later test
reads responses with, the raw-socket client against a scripted peer, the
sanitizer check, and the server start/stop helpers against a stand-in
program (so that they are known to work before zelva serves anything).
"""

import os
import socket
import sys
import textwrap
import threading

import pytest

import zelva_harness as zh

# (raw bytes, method, closed, expected status, body, bytes left over)
RESPONSES = [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcNEXT", "GET", False, 200, b"abc", b"NEXT"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3;ext=1\r\nabc\r\n1\r\nd\r\n0\r\nX-Trailer: t\r\n\r\nNEXT", "GET", False, 200, b"abcd", b"NEXT"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nNEXT", "HEAD", False, 200, b"", b"NEXT"),
    (b"HTTP/1.1 204 No Content\r\n\r\nNEXT", "GET", False, 204, b"", b"NEXT"),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nNEXT", "GET", False, 304, b"", b"NEXT"),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "POST", False, 100, b"", b"HTTP/1.1 200 OK\r\n"),
    (b"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil close", "GET", True, 200, b"until close", b""),
]


@pytest.mark.parametrize("raw,method,closed,status,body,rest", RESPONSES)
def test_parse_response(raw, method, closed, status, body, rest):
    resp, left = zh.parse_response(raw, method, closed)
    assert (resp.status, resp.body, left) == (status, body, rest)
    assert resp.raw + left == raw


@pytest.mark.parametrize("raw", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
    b"HTTP/1.1 200 OK\r\n\r\nbody without length, peer still open",
])
def test_parse_response_incomplete(raw):
    with pytest.raises(zh.Incomplete):
        zh.parse_response(raw)


def test_trailers_and_headers_keep_order():
    raw = (b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nTransfer-Encoding: chunked\r\n"
           b"\r\n0\r\nX-T: 1\r\n\r\n")
    resp, _ = zh.parse_response(raw)
    assert resp.header_all("Set-Cookie") == ["a=1", "b=2"]
    assert resp.trailers == [("X-T", "1")]


def test_build_request():
    assert zh.build_request("POST", "/p", {"X-A": "1"}, b"xy") == (
        b"POST /p HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nxy")
    assert zh.build_request(path="/x", version="HTTP/0.9") == b"GET /x\r\n"
    assert zh.build_request(host=None, headers=[("Host", "a"), ("Host", "b")]) == (
        b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")


@pytest.fixture
def scripted_peer():
    """A loopback peer answering each request head with a fixed response and
    closing after "Connection: close"; returns (port, list of requests)."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    seen = []

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                buf = b""
                while True:
                    data = conn.recv(4096)
                    if not data:
                        break
                    buf += data
                    while b"\r\n\r\n" in buf:
                        head, buf = buf.split(b"\r\n\r\n", 1)
                        seen.append(head)
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                        if b"Connection: close" in head:
                            buf = None
                            break
                    if buf is None:
                        break

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield srv.getsockname()[1], seen
    srv.close()


def test_client_round_trip(scripted_peer):
    port, seen = scripted_peer
    zh.wait_for_port(port)
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request(path="/a") + zh.build_request(path="/b"))
        assert [c.read_response().body, c.read_response().body] == [b"ok", b"ok"]
    resp = zh.http_request(port, path="/c")
    assert (resp.status, resp.body) == (200, b"ok")
    raw = zh.raw_exchange(port, b"GET /d HTTP/1.1\r\nConnection: close\r\n\r\n")
    assert raw == b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    assert [h.split(b" ")[1] for h in seen if h != b""] == [b"/a", b"/b", b"/c", b"/d"]


def test_free_ports_distinct():
    ports = zh.free_ports(5)
    assert len(set(ports)) == 5


def test_sanitizer_report_fails_once(prefix):
    z = zh.Zelva("/bin/true", prefix)
    (prefix.sanitizer_dir / "report.123").write_text("ERROR: AddressSanitizer: heap-use-after-free")
    with pytest.raises(AssertionError, match="heap-use-after-free"):
        z.check_sanitizer()
    z.check_sanitizer()


def test_run_environment(prefix):
    r = zh.Zelva("/usr/bin/env", prefix).run()
    env = dict(line.split("=", 1) for line in r.out.splitlines() if "=" in line)
    assert env["ZLV_RUNTIME_DIR"] == str(prefix.runtime_dir)
    assert "log_path=" + str(prefix.sanitizer_dir / "report") in env["ASAN_OPTIONS"]
    assert os.stat(prefix.runtime_dir).st_mode & 0o777 == 0o700


# A stand-in server: listens on FAKE_PORT, starts one "worker" in a session
# of its own, and stops when a signaller run (-s stop) leaves a note in the
# prefix -- unless FAKE_STUBBORN is set, when it ignores stop and SIGTERM.
FAKE_SERVER = textwrap.dedent("""\
    #!{python}
    import os, signal, socket, subprocess, sys, time
    args = sys.argv[1:]
    prefix = args[args.index("-p") + 1]
    note = os.path.join(prefix, "stop-requested")
    if "-s" in args:
        open(note, "w").close()
        sys.exit(0)
    if os.environ.get("FAKE_STUBBORN"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    worker = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                              start_new_session=True)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(os.environ["FAKE_PORT"])))
    s.listen()
    while True:
        if os.path.exists(note) and not os.environ.get("FAKE_STUBBORN"):
            worker.kill()
            worker.wait()
            sys.exit(0)
        time.sleep(0.05)
""")


@pytest.fixture
def fake_binary(tmp_path):
    path = tmp_path / "fake-zelva"
    path.write_text(FAKE_SERVER.format(python=sys.executable))
    path.chmod(0o755)
    return path


def test_server_start_and_stop(fake_binary, prefix, port):
    z = zh.Zelva(fake_binary, prefix)
    server = z.start(zh.http_conf(port), ports=port, env={"FAKE_PORT": str(port)})
    assert server.running and len(server.workers()) == 1
    assert "listen 127.0.0.1:%d;" % port in prefix.conf_file.read_text()
    assert server.stop() == 0 and not server.killed
    z.cleanup()


def test_server_that_ignores_stop_is_killed(fake_binary, prefix, port):
    z = zh.Zelva(fake_binary, prefix)
    server = z.start(None, ports=port, env={"FAKE_PORT": str(port), "FAKE_STUBBORN": "1"})
    workers = server.workers()
    server.stop(timeout=1)
    assert server.killed and not server.running
    assert not any(zh._alive(pid) for pid in workers)
    with pytest.raises(AssertionError, match="did not stop"):
        z.cleanup()


def test_server_exiting_at_start_fails_the_wait(prefix, port):
    z = zh.Zelva("/bin/false", prefix)
    with pytest.raises(AssertionError, match="exited while starting"):
        z.start(None, ports=port)
    z.cleanup()
