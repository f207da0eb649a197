"""The hash balancers end to end: `hash` with and without "consistent" and
`ip_hash`, counted at echo back ends that name their port.

What is shown:
* one key always reaches one server; the keys spread over all servers;
  with one server down its keys move to others, the rest stay put;
* a consistent ring of four servers against the same three plus one: only
  the keys now on the new server moved, about a quarter of them;
* an empty key is plain round robin;
* ip_hash sends every client of one /24 to the same server;
* peers that are all down or all at max_conns end in "no live upstreams"
  (a 502), not a loop.
"""

import json
import os
import socket
import threading
import time

import pytest

import zelva_harness as zh
import proxy_backends as pb


@pytest.fixture
def backends():
    with pb.Backends() as b:
        yield b


def start(zelva, port, server, http=""):
    zelva.start(zh.http_conf(port, server=server, http=http,
                             error_log_level=os.environ.get("PXLOG", "info")), ports=port)


def served_by(port, path, source=None):
    """The back-end port that answered, the request sent from `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: localhost\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return json.loads(body)["port"]


def servers(ports, extra=""):
    return "".join(f"server 127.0.0.1:{p}{extra};\n" for p in ports)


def test_hash_keeps_a_key_on_one_server(zelva, prefix, port, backends):
    bs = [backends.start(pb.echo_handler) for _ in range(3)]
    ports = [b.port for b in bs]
    start(zelva, port, """
        location /h/ { proxy_pass http://h; }
        location /d/ { proxy_pass http://d; }
    """, http=f"""
        upstream h {{ hash $arg_k; {servers(ports)} }}
        upstream d {{ hash $arg_k;
            server 127.0.0.1:{ports[0]};
            server 127.0.0.1:{ports[1]};
            server 127.0.0.1:{ports[2]} down;
        }}
    """)
    keys = [f"k{i}" for i in range(60)]
    first = {k: served_by(port, f"/h/?k={k}") for k in keys}
    for k in keys:
        assert served_by(port, f"/h/x?k={k}") == first[k]
    assert set(first.values()) == set(ports)

    # The same keys with the third server down: the keys of the others
    # stay, the third's go elsewhere by rehashing, always the same way.
    down = {k: served_by(port, f"/d/?k={k}") for k in keys}
    assert ports[2] not in down.values()
    for k in keys:
        if first[k] != ports[2]:
            assert down[k] == first[k]
        assert served_by(port, f"/d/y?k={k}") == down[k]


def test_consistent_hash_moves_a_quarter_of_the_keys(zelva, prefix, port, backends):
    bs = [backends.start(pb.echo_handler) for _ in range(4)]
    ports = [b.port for b in bs]
    start(zelva, port, """
        location / { proxy_pass http://three; }
        location /four/ { rewrite ^/four(/.*)$ $1 break; proxy_pass http://four; }
    """, http=f"""
        upstream three {{ hash $uri consistent; {servers(ports[:3])} }}
        upstream four {{ hash $uri consistent; {servers(ports)} }}
    """)
    keys = [f"/key{i}" for i in range(400)]
    before = {k: served_by(port, k) for k in keys}
    after = {k: served_by(port, "/four" + k) for k in keys}
    moved = [k for k in keys if before[k] != after[k]]
    # Every key that moved went to the new server; about 1/4 moved.
    assert all(after[k] == ports[3] for k in moved)
    assert 0.12 * len(keys) < len(moved) < 0.40 * len(keys), len(moved)
    assert set(before.values()) == set(ports[:3])


def test_empty_key_is_round_robin(zelva, prefix, port, backends):
    bs = [backends.start(pb.echo_handler) for _ in range(3)]
    ports = [b.port for b in bs]
    start(zelva, port, "location / { proxy_pass http://h; }",
          http=f"upstream h {{ hash $arg_k; {servers(ports)} }}")
    order = [served_by(port, f"/{i}") for i in range(6)]
    assert order == ports * 2


def test_ip_hash_by_network(zelva, prefix, port, backends):
    bs = [backends.start(pb.echo_handler) for _ in range(3)]
    ports = [b.port for b in bs]
    start(zelva, port, "location / { proxy_pass http://h; }",
          http=f"upstream h {{ ip_hash; {servers(ports)} }}")
    nets = {}
    for net in range(1, 13):
        got = {served_by(port, "/", source=f"127.0.{net}.{host}") for host in (1, 77, 200)}
        assert len(got) == 1, (net, got)
        nets[net] = got.pop()
    assert len(set(nets.values())) >= 2


@pytest.mark.parametrize("method", ["hash $request_uri", "hash $request_uri consistent",
                                    "ip_hash"])
def test_all_down_ends_in_no_live_upstreams(zelva, prefix, port, backends, method):
    bs = [backends.start(pb.echo_handler) for _ in range(3)]
    start(zelva, port, "location / { proxy_pass http://h; }",
          http=f"upstream h {{ {method}; {servers([b.port for b in bs], ' down')} }}")
    for i in range(3):
        resp = zh.http_request(port, path=f"/{i}")
        assert resp.status == 502
    assert "no live upstreams" in prefix.path("logs/error.log").read_text()
    assert all(len(b.requests) == 0 for b in bs)


def slow_echo(req, sock, backend):
    if "slow" in req.target:
        backend.release.wait(10)
    return pb.echo_handler(req, sock, backend)


@pytest.mark.parametrize("method", ["hash $arg_k", "hash $arg_k consistent", "ip_hash"])
def test_all_at_max_conns_ends_in_no_live_upstreams(zelva, prefix, port, backends, method):

    bs = [backends.start(slow_echo) for _ in range(2)]
    start(zelva, port, "location / { proxy_pass http://h; }",
          http=f"upstream h {{ {method}; {servers([b.port for b in bs], ' max_conns=1')} }}")
    threads = [threading.Thread(target=lambda k=k: zh.http_request(port, path=f"/slow?k={k}"))
               for k in ("a", "b")]
    for t in threads:
        t.start()
        # One at a time, so the second sees the first one's connection.
        deadline = time.monotonic() + 10
        while sum(len(b.requests) for b in bs) < threads.index(t) + 1:
            assert time.monotonic() < deadline
            time.sleep(0.02)
    assert all(len(b.requests) == 1 for b in bs)
    # Both servers full: the search ends and the client gets a 502.
    assert zh.http_request(port, path="/?k=c").status == 502
    for b in bs:
        b.release.set()
    for t in threads:
        t.join()
    assert "no live upstreams" in prefix.path("logs/error.log").read_text()
