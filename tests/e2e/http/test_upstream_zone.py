"""Upstream blocks whose peers live in a shared zone, with two workers.

What is shown:
* a server that failed through one worker is skipped by the other: over
  requests served by both workers the dead server is tried once in all,
  with round robin, hash, consistent hash, least_conn, ip_hash, random and
  random "two" (without a zone each worker tries it once);
* least_conn and max_conns count the connections of every worker: while
  one worker holds a slow request on a server, requests in any worker go
  to the idle one;
* a reload starts from fresh counters: the failed server is tried again by
  the new workers, while the old zone served the old ones;
* two blocks in one zone each keep their own peers;
* a TLS session saved by one worker is resumed by the other;
* the directive's errors at load time.
"""

import json
import os
import ssl
import threading

import pytest

import zelva_harness as zh
import proxy_backends as pb


@pytest.fixture
def backends():
    with pb.Backends() as b:
        yield b


def wait_for(pred, what):
    return zh.wait_until(pred, timeout=10.0, what=what, interval=0.02)


LOG = ("log_format z '$pid|$request_uri|$status|$upstream_addr';\n"
       "access_log logs/z.log z;\n")


def start(zelva, port, upstreams, location="proxy_pass http://pool;"):
    zelva.start(zh.http_conf(port, server=f"location / {{ {location} }}", http=LOG + upstreams,
                             workers=2, error_log_level=os.environ.get("PXLOG", "info")),
                ports=port)


def lines(prefix):
    path = prefix.path("logs/z.log")
    if not path.exists():
        return []
    return [l.split("|") for l in path.read_text().split("\n") if l]


def answer(conn, path):
    conn.send(zh.build_request(path=path, headers={"Connection": "close"}))
    resp = conn.read_response()
    assert resp.status == 200, resp.raw[:300]
    return json.loads(resp.body)["port"]


def request(port, path):
    with zh.HttpConnection(port) as c:
        return answer(c, path)


def until_both_workers(prefix, port, start_at=0, most=200):
    """Requests with a fresh connection each until the access log shows
    two workers; the log lines of these requests. The workers share one
    listening socket and which one accepts is up to the kernel: one-by-one
    connections can all land in the worker that was woken first, so they
    are opened in batches, several at once, and then used one at a time, so
    that each request still starts after the one before it was logged."""
    i = start_at
    while i < start_at + most:
        batch = [zh.HttpConnection(port) for _ in range(4)]
        try:
            for c in batch:
                answer(c, f"/?k={i}")
                c.close()
                wait_for(lambda: len(lines(prefix)) > i, what=f"log line of request {i}")
                i += 1
                seen = lines(prefix)[start_at:]
                if len({l[0] for l in seen}) == 2:
                    return seen
        finally:
            for c in batch:
                c.close()
    raise AssertionError("every request went to one worker")


BALANCERS = [
    ("round-robin", "", True),
    ("round-robin-no-zone", "", False),
    ("hash", "hash $arg_k;", True),
    ("consistent-hash", "hash $arg_k consistent;", True),
    ("least_conn", "least_conn;", True),
    ("ip_hash", "ip_hash;", True),
    ("random", "random;", True),
    ("random-no-zone", "random;", False),
    ("random-two", "random two least_conn;", True),
]
# Where the dead server stands among the three: 127.0.0.1 is hashed to the
# third server.
DEAD_AT = {"ip_hash;": 2}
# With nearly all the weight the dead server is drawn for nearly every
# request, so that each worker offers it its first one. Random "two" takes
# the second of two distinct idle draws, whatever the weights.
DEAD_WEIGHT = {"random;": 1000}


@pytest.mark.parametrize("method,zone", [b[1:] for b in BALANCERS], ids=[b[0] for b in BALANCERS])
def test_failure_is_seen_by_every_worker(zelva, prefix, port, backends, method, zone):
    a = backends.start(pb.echo_handler)
    b = backends.start(pb.echo_handler)
    dead = pb.refused_port()
    servers = [f"server 127.0.0.1:{a.port};", f"server 127.0.0.1:{b.port};"]
    servers.insert(DEAD_AT.get(method, 0),
                   f"server 127.0.0.1:{dead} weight={DEAD_WEIGHT.get(method, 1)} "
                   "max_fails=1 fail_timeout=300s;")
    start(zelva, port, f"""
        upstream pool {{
            {method}
            {"zone pool 64k;" if zone else ""}
            {" ".join(servers)}
        }}
    """)
    # Round robin and least_conn give the first request to the dead server;
    # a hash gives it the first key that maps there, ip_hash every request,
    # random nearly every request and random "two" about a third of them.
    seen = until_both_workers(prefix, port)
    for i in range(len(seen), len(seen) + 30):
        request(port, f"/?k={i}")
    wait_for(lambda: len(lines(prefix)) >= len(seen) + 30, what="every log line")
    log = lines(prefix)
    assert all(l[2] == "200" for l in log)
    tried = [l for l in log if f"127.0.0.1:{dead}" in l[3]]
    if zone:
        # The peers chosen and failed are the zone's: the other worker skips
        # the failed one.
        assert len(tried) == 1, tried
    else:
        # Each worker finds out for itself.
        assert len(tried) == len({l[0] for l in log}) == 2, tried


def slow_echo(req, sock, backend):
    if req.target.startswith("/slow"):
        backend.release.wait(10)
    return pb.echo_handler(req, sock, backend)


@pytest.mark.parametrize("method,param", [("least_conn;", ""), ("", "max_conns=1")],
                         ids=["least_conn", "max_conns"])
def test_connections_are_counted_across_workers(zelva, prefix, port, backends, method, param):
    a = backends.start(slow_echo)
    b = backends.start(slow_echo)
    start(zelva, port, f"""
        upstream pool {{
            {method}
            zone pool 64k;
            server 127.0.0.1:{a.port} {param};
            server 127.0.0.1:{b.port} {param};
        }}
    """)
    got = []
    t = threading.Thread(target=lambda: got.append(request(port, "/slow")))
    t.start()
    wait_for(lambda: len(a.requests) + len(b.requests) == 1, what="the slow request")
    busy, idle = (a, b) if a.requests else (b, a)
    # Requests until both workers served some while the slow one is held.
    seen = until_both_workers(prefix, port)
    assert {l[3] for l in seen} == {f"127.0.0.1:{idle.port}"}
    busy.release.set()
    t.join()
    assert got == [busy.port]


def test_reload_starts_with_fresh_counters(zelva, prefix, port, backends):
    a = backends.start(pb.echo_handler)
    dead = pb.refused_port()
    upstreams = f"""
        upstream pool {{
            zone pool 64k;
            server 127.0.0.1:{dead} max_fails=1 fail_timeout=300s;
            server 127.0.0.1:{a.port};
        }}
    """
    start(zelva, port, upstreams)
    server = zelva.servers[-1]
    before = until_both_workers(prefix, port)
    assert sum(f"127.0.0.1:{dead}" in l[3] for l in before) == 1
    old = {l[0] for l in before}

    assert server.reload().returncode == 0
    # New workers answer once the old ones are gone.
    wait_for(lambda: not (set(map(str, server.workers())) & old), what="the old workers' exit")
    after = until_both_workers(prefix, port, start_at=len(before))
    assert not ({l[0] for l in after} & old)
    assert all(l[2] == "200" for l in after)
    assert sum(f"127.0.0.1:{dead}" in l[3] for l in after) == 1
    assert "upstream zone" not in prefix.error_log()


def test_two_blocks_in_one_zone(zelva, prefix, port, backends):
    a = backends.start(pb.echo_handler)
    b = backends.start(pb.echo_handler)
    c = backends.start(pb.echo_handler)
    zelva.start(zh.http_conf(port, server="""
        location /one { proxy_pass http://one; }
        location /two { proxy_pass http://two; }
    """, http=f"""
        upstream one {{ zone shared 64k; server 127.0.0.1:{a.port}; }}
        upstream two {{ zone shared; server 127.0.0.1:{b.port} weight=2;
                        server 127.0.0.1:{c.port}; }}
    """, workers=2), ports=port)
    assert {request(port, f"/one{i}") for i in range(6)} == {a.port}
    assert sorted(request(port, f"/two{i}") for i in range(30)).count(b.port) == 20


@pytest.mark.parametrize("directive,message", [
    ('zone "";', 'invalid zone name ""'),
    ("zone z 12q;", 'invalid zone size "12q"'),
    ("zone z 4k;", 'zone "z" is too small'),
    ("zone z;", 'zero size shared memory zone "z"'),
])
def test_directive_errors(zelva, prefix, port, directive, message):
    res = zelva.test_config(zh.http_conf(port, http=f"""
        upstream pool {{ {directive} server 127.0.0.1:1; }}
    """))
    assert res.returncode != 0
    assert message in res.err


@pytest.mark.parametrize("zone,full", [(True, 1), (False, 2)], ids=["zone", "no-zone"])
def test_tls_session_is_shared_by_the_workers(zelva, prefix, port, backends, zone, full):
    zh.self_signed_cert(prefix, "up")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # TLS 1.2: the session exists once the handshake is done.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(str(prefix.conf_dir / "up.crt"), str(prefix.conf_dir / "up.key"))
    resumed = []

    def handler(req, sock, backend):
        resumed.append(sock.session_reused)
        pb.send_response(sock, 200, [("Connection", "close")], json.dumps(
            {"port": backend.port}).encode())
        return False

    b = backends.start(handler, ctx)
    start(zelva, port, f"""
        upstream pool {{
            {"zone pool 64k;" if zone else ""}
            server 127.0.0.1:{b.port};
        }}
    """, location="proxy_pass https://pool;")
    seen = until_both_workers(prefix, port)
    assert len(resumed) == len(seen)
    assert resumed.count(False) == full, resumed
    stop = zelva.servers[-1].stop("quit")
    assert stop == 0
