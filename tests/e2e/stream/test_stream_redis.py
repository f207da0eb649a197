"""A real client and server through the stream proxy: Debian's
redis-server on a loopback port with a private configuration (no
snapshots, no append-only file), and redis-cli talking to it through
zelva: commands, a large value, a pipelined batch and a subscription,
each answer checked, and the session's access-log line.
"""

import subprocess

import pytest

import zelva_harness as zh

from .test_stream_proxy import start, wait_line


@pytest.fixture
def redis(tmp_path):
    port = zh.free_port()
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", str(tmp_path), "--protected-mode", "no"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        zh.wait_for_port(port)
        yield port
    finally:
        server.terminate()
        server.wait(timeout=20)


def cli(port: int, *args: str, stdin: bytes | None = None) -> bytes:
    done = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *args],
                          input=stdin, capture_output=True, timeout=30, check=True)
    return done.stdout


def test_redis_cli_through_the_proxy(zelva, prefix, redis, tmp_path):
    p = zh.free_port()
    start(zelva, f"server {{ listen 127.0.0.1:{p}; proxy_pass 127.0.0.1:{redis}; }}")

    assert cli(p, "PING") == b"PONG\n"
    assert cli(p, "SET", "greeting", "through zelva") == b"OK\n"
    assert cli(p, "GET", "greeting") == b"through zelva\n"
    wait_line(prefix, "200 ")

    # A value far larger than the proxy's buffer, both ways.
    big = "v" * (3 << 20)
    assert cli(p, "-x", "SET", "big", stdin=big.encode()) == b"OK\n"
    assert cli(p, "STRLEN", "big") == f"{len(big)}\n".encode()
    assert cli(redis, "GET", "big") == big.encode() + b"\n"
    assert cli(p, "GET", "big") == big.encode() + b"\n"

    # A pipelined batch in one session: every answer in order.
    batch = "".join(f"INCR counter\n" for _ in range(500)).encode()
    answers = cli(p, stdin=batch).split()
    assert answers == [str(i).encode() for i in range(1, 501)]
    assert cli(redis, "GET", "counter") == b"500\n"


def test_redis_publish_reaches_a_subscriber_through_the_proxy(zelva, prefix, redis):
    p = zh.free_port()
    start(zelva, f"server {{ listen 127.0.0.1:{p}; proxy_pass 127.0.0.1:{redis}; }}")

    sub = subprocess.Popen(["redis-cli", "-h", "127.0.0.1", "-p", str(p), "SUBSCRIBE", "news"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # The subscription's confirmation comes first: three lines.
        head = b"".join(sub.stdout.readline() for _ in range(3))
        assert head == b"subscribe\nnews\n1\n"
        assert cli(redis, "PUBLISH", "news", "hello") == b"1\n"
        msg = b"".join(sub.stdout.readline() for _ in range(3))
        assert msg == b"message\nnews\nhello\n"
    finally:
        sub.terminate()
        sub.wait(timeout=20)
    wait_line(prefix, "200 ")
