"""Reloads and graceful quits while clients are served, under each event
method.

Clients keep keep-alive connections and fresh connections busy across ten
reloads while others reset their connections (SO_LINGER 0) at every stage
of a request; every request of the first two kinds must get a whole 200
response (a test that counts failures, not speed). The master holds the
listening sockets and every worker shares them, so what a quitting worker
leaves queued is taken by the workers that remain.

Clients that reset are gone at once for the server too: its descriptors
return to what it had before, no "worker_connections are not enough"
appears, and a reload after them ends the old workers. A slow download
started before `-s quit` finishes before the workers exit.
"""

import os
import socket
import struct
import threading

import pytest

import zelva_harness as zh

METHODS = ["select", "poll", "iocp"]

BODY = b"x" * 2000
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def start(zelva, prefix, port, method, workers=2):
    prefix.write("html/index.html", BODY)
    server = zelva.start(zh.http_conf(port, workers=workers, events=f"use {method};",
                                      error_log_level="notice"), ports=port)
    zh.wait_for_workers(server, workers)
    return server


def reset(sock):
    """Closes with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# Each resets its connection at another stage: before sending anything, in
# the middle of the request line, after a whole request without reading,
# after part of the response, and idle on keep-alive after one response.
def reset_at_once(port):
    reset(socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT))


def reset_in_request(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    s.sendall(REQUEST[:20])
    reset(s)


def reset_after_request(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    s.sendall(REQUEST)
    reset(s)


def reset_in_response(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    s.sendall(REQUEST)
    s.recv(100)
    reset(s)


def reset_when_idle(port):
    c = zh.HttpConnection(port)
    resp = c.request("GET", "/")
    assert resp.status == 200 and resp.body == BODY, resp
    reset(c.sock)


RESETS = [reset_at_once, reset_in_request, reset_after_request, reset_in_response,
          reset_when_idle]


def socket_inodes(pid):
    inodes = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.append(target[len("socket:["):-1])
    return inodes


def connections(pid):
    """The process's sockets that carry a TCP connection in any state but
    listening (a reset socket is in none of the kernel's tables)."""
    inodes = set(socket_inodes(pid))
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                n += fields[9] in inodes and fields[3] != "0A"
    return n


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)


@pytest.mark.parametrize("method", METHODS)
def test_reset_clients_leave_nothing_behind(zelva, prefix, port, method):
    server = start(zelva, prefix, port, method, workers=1)
    (worker,) = server.workers()
    assert zh.http_request(port).body == BODY
    # Idle: the listening socket (and under the completion port the sockets
    # made for the posted accepts) and no connection.
    zh.wait_until(lambda: connections(worker) == 0, what="an idle worker")
    idle = len(socket_inodes(worker))

    errors = []

    def clients(kind):
        try:
            # Many more than the 64 worker_connections of the configuration.
            for _ in range(100):
                kind(port)
        except Exception as exc:
            errors.append(repr(exc))

    run_threads([lambda k=k: clients(k) for k in RESETS])
    assert errors == []

    # Every connection closed and its socket with it.
    zh.wait_until(lambda: len(socket_inodes(worker)) <= idle, what=f"{idle} sockets left")
    assert "worker_connections are not enough" not in prefix.error_log()
    assert zh.http_request(port).body == BODY

    assert server.reload().returncode == 0
    zh.wait_for_workers(server, 1, exclude=[worker])
    assert not zh.alive(worker)


@pytest.mark.parametrize("method", METHODS)
def test_ten_reloads_under_load_lose_nothing(zelva, prefix, port, method):
    server = start(zelva, prefix, port, method)

    stop = threading.Event()
    counts = {"ok": 0, "failed": 0, "reset": 0}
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
                        resp = conn.request("GET", "/")
                    except (AssertionError, ConnectionError):
                        # An idle keep-alive connection may be closed by a
                        # quitting worker as the request leaves; clients
                        # retry such a request once on a new connection.
                        if not reused:
                            raise
                        conn.close()
                        conn = zh.HttpConnection(port)
                        resp = conn.request("GET", "/")
                    if (resp.header("Connection") or "").lower() == "close":
                        conn.close()
                        conn = None
                else:
                    resp = zh.http_request(port, "GET", "/")
                ok = resp.status == 200 and resp.body == BODY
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

    def resetting(n: int):
        while not stop.is_set():
            try:
                RESETS[n % len(RESETS)](port)
            except OSError:
                pass  # what the server does with a reset client is its own
            n += 1
            with lock:
                counts["reset"] += 1

    targets = [lambda k=i % 2 == 0: client(k) for i in range(8)]
    targets += [lambda n=n: resetting(n) for n in range(2)]
    threads = [threading.Thread(target=t) for t in targets]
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
    assert counts["ok"] > 0 and counts["reset"] > 0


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
