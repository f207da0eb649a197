"""The stream hash, least_conn and random balancers end to end, over
Python back ends that answer their own name: a hash key keeps reaching
its peer (and rehashes past a dead one), an empty key falls back to round
robin, a consistent ring moves only the keys of a removed server,
least_conn and random "two" keep held sessions balanced, and random
follows the weights.

The hash key is the PROXY header's source address, so that one loopback
client stands for many.
"""

import socket
from collections import Counter
from contextlib import ExitStack

import zelva_harness as zh
from stream.test_stream_proxy import Backend, backends, dead_port, exchange, start  # noqa: F401


def v1(src: str) -> bytes:
    return f"PROXY TCP4 {src} 198.51.100.1 5555 80\r\n".encode()


KEYS = [f"10.{i // 200}.{i % 200}.1" for i in range(60)]


def by_key(port: int) -> dict[str, bytes]:
    return {k: exchange(port, v1(k)) for k in KEYS}


def servers(*ports: int, extra: str = "") -> str:
    return "".join(f"        server 127.0.0.1:{p}{extra};\n" for p in ports)


def test_hash_sticks_rehashes_past_a_dead_peer_and_empty_key_is_round_robin(
        zelva, prefix, backends):
    a, b, c = (backends("name", name=n) for n in (b"a", b"b", b"c"))
    dead = dead_port()
    plain, withdead, empty = zh.free_ports(3)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{plain} proxy_protocol; proxy_pass h; }}
    server {{ listen 127.0.0.1:{withdead} proxy_protocol; proxy_pass hd; }}
    server {{ listen 127.0.0.1:{empty}; set $k ""; proxy_pass he; }}
""", extra=f"""
    upstream h {{
        hash $proxy_protocol_addr;
{servers(a.port, b.port, c.port)}    }}
    upstream hd {{
        hash $proxy_protocol_addr;
{servers(a.port, dead, c.port, extra=" max_fails=1 fail_timeout=60s")}    }}
    upstream he {{
        hash $k;
{servers(a.port, b.port, c.port)}    }}
""")
    first = by_key(plain)
    assert set(first.values()) == {b"a", b"b", b"c"}
    assert by_key(plain) == first

    # Every key gets an answer, the dead peer's keys from a live peer.
    got = by_key(withdead)
    assert set(got.values()) <= {b"a", b"c"} and len(set(got.values())) == 2
    assert by_key(withdead) == got

    assert b"".join(exchange(empty) for _ in range(6)) == b"abcabc"


def test_consistent_hash_moves_only_the_removed_servers_keys(zelva, prefix, backends):
    a, b, c = (backends("name", name=n) for n in (b"a", b"b", b"c"))
    three, two = zh.free_ports(2)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{three} proxy_protocol; proxy_pass c3; }}
    server {{ listen 127.0.0.1:{two} proxy_protocol; proxy_pass c2; }}
""", extra=f"""
    upstream c3 {{
        hash $proxy_protocol_addr consistent;
{servers(a.port, b.port, c.port)}    }}
    upstream c2 {{
        hash $proxy_protocol_addr consistent;
{servers(a.port, b.port)}    }}
""")
    before, after = by_key(three), by_key(two)
    assert set(before.values()) == {b"a", b"b", b"c"}
    assert by_key(three) == before
    for k in KEYS:
        if before[k] != b"c":
            assert after[k] == before[k], k
        else:
            assert after[k] in (b"a", b"b"), k


def hold(stack: ExitStack, port: int) -> bytes:
    """Opens a session and keeps it open; the peer's name."""
    s = stack.enter_context(socket.create_connection(("127.0.0.1", port), timeout=20))
    return s.recv(1)


def test_least_conn_and_random_two_balance_held_sessions(zelva, prefix, backends):
    a, b = Backend("hold", name=b"a"), Backend("hold", name=b"b")
    lc, r2 = zh.free_ports(2)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{lc}; proxy_pass lc; }}
    server {{ listen 127.0.0.1:{r2}; proxy_pass r2; }}
""", extra=f"""
    upstream lc {{
        least_conn;
{servers(a.port, b.port)}    }}
    upstream r2 {{
        random two least_conn;
{servers(a.port, b.port)}    }}
""")
    for port in (lc, r2):
        with ExitStack() as stack:
            seen = [hold(stack, port) for _ in range(6)]
            counts = Counter(seen)
            assert counts == {b"a": 3, b"b": 3}, seen
            # Every second session went to the peer with fewer sessions.
            for i in range(0, 6, 2):
                assert seen[i] != seen[i + 1], seen
    a.close()
    b.close()


def test_random_follows_the_weights(zelva, prefix, backends):
    a, b = backends("name", name=b"a"), backends("name", name=b"b")
    p = zh.free_port()
    start(zelva, f"server {{ listen 127.0.0.1:{p}; proxy_pass r; }}", extra=f"""
    upstream r {{
        random;
        server 127.0.0.1:{a.port};
        server 127.0.0.1:{b.port} weight=4;
    }}
""")
    counts = Counter(exchange(p) for _ in range(120))
    assert set(counts) == {b"a", b"b"}
    assert counts[b"b"] > 2 * counts[b"a"], counts


def test_balancer_configuration_errors(zelva):
    for block, message in [
        ("hash $remote_addr; server 127.0.0.1:1 backup;",
         'balancing method does not support parameter "backup"'),
        ("hash $remote_addr other; server 127.0.0.1:1;", 'invalid parameter "other"'),
        ("random one; server 127.0.0.1:1;", 'invalid parameter "one"'),
        ("random two most_conn; server 127.0.0.1:1;", 'invalid parameter "most_conn"'),
    ]:
        r = zelva.test_config(f"""
daemon off;
error_log logs/error.log;
events {{ worker_connections 16; }}
stream {{ upstream u {{ {block} }} server {{ listen 127.0.0.1:1; proxy_pass u; }} }}
""")
        assert r.returncode != 0
        assert message in r.err, (block, r.err)


def test_redefined_balancer_is_a_warning(zelva):
    r = zelva.test_config("""
daemon off;
error_log logs/error.log;
events { worker_connections 16; }
stream {
    upstream u { least_conn; random; server 127.0.0.1:1; }
    server { listen 127.0.0.1:1; proxy_pass u; }
}
""")
    assert r.returncode == 0, r.err
    assert "load balancing method redefined" in r.err, r.err
