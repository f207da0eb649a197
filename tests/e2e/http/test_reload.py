"""Reloads and graceful quits while clients are served.

Clients keep keep-alive connections and fresh connections busy across ten
reloads; every request must get a whole 200 response (a test that counts
failures, not speed). A slow download started before `-s quit` finishes
before the workers exit.
"""

import threading

import pytest

import zelva_harness as zh


# Every worker listens on a socket of its own in one SO_REUSEPORT group. A
# quitting worker takes in what is queued on its socket before closing it,
# but a client whose handshake lands in the moment between that and the
# close is still reset by the kernel unless net.ipv4.tcp_migrate_req is 1.
# That rare loss is known; the test keeps counting it.
@pytest.mark.xfail(strict=False, reason="a handshake racing a worker's close can be reset "
                   "unless net.ipv4.tcp_migrate_req is set")
def test_ten_reloads_under_load_lose_nothing(zelva, prefix, port):
    prefix.write("html/index.html", "x" * 2000)
    server = zelva.start(zh.http_conf(port, workers=2, error_log_level="notice"), ports=port)
    zh.wait_for_workers(server, 2)

    stop = threading.Event()
    counts = {"ok": 0, "failed": 0}
    errors = []
    lock = threading.Lock()

    def client(keepalive: bool):
        conn = None
        while not stop.is_set():
            try:
                if keepalive:
                    reused = conn is not None
                    if conn is None:
                        conn = zh.HttpConnection(port)
                    try:
                        resp = conn.request("GET", "/", host="localhost")
                    except (AssertionError, ConnectionError):
                        # An idle keep-alive connection may be closed by a
                        # quitting worker as the request leaves; clients
                        # retry such a request once on a new connection.
                        if not reused:
                            raise
                        conn.close()
                        conn = zh.HttpConnection(port)
                        resp = conn.request("GET", "/", host="localhost")
                    if (resp.header("Connection") or "").lower() == "close":
                        conn.close()
                        conn = None
                else:
                    resp = zh.http_request(port, "GET", "/")
                ok = resp.status == 200 and len(resp.body) == 2000
            except Exception as exc:  # a reset or a cut response is a failure
                ok = False
                with lock:
                    errors.append(repr(exc))
                if conn is not None:
                    conn.close()
                    conn = None
            with lock:
                counts["ok" if ok else "failed"] += 1
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=client, args=(i % 2 == 0,)) for i in range(8)]
    for t in threads:
        t.start()

    try:
        for _ in range(10):
            old = set(server.workers())
            assert server.reload().returncode == 0
            zh.wait_for_workers(server, 2, exclude=old)
    finally:
        stop.set()
        for t in threads:
            t.join(30)

    assert counts["failed"] == 0, (counts, errors[:5])
    assert counts["ok"] > 0


def test_quit_lets_a_slow_download_finish(zelva, prefix, port):
    body = b"y" * (4 * 1024 * 1024)
    prefix.write("html/big.bin", body)
    server = zelva.start(zh.http_conf(port, server="limit_rate 1m;"), ports=port)
    zh.wait_for_workers(server, 1)

    with zh.HttpConnection(port, timeout=60) as c:
        c.send(zh.build_request("GET", "/big.bin", [("Connection", "close")], b"",
                                "HTTP/1.1", "localhost"))
        # The response has started when the quit arrives.
        first = c.sock.recv(1024)
        assert first.startswith(b"HTTP/1.1 200")
        assert server.signal("quit").returncode == 0
        rest = c.read_all()

    data = first + rest
    head, _, got = data.partition(b"\r\n\r\n")
    assert got == body
    assert server.wait(30) == 0
