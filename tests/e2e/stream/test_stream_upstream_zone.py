"""Stream upstream blocks whose peers live in a shared zone, with two
workers: a peer that failed in one worker is skipped by the other, so over
sessions served by both workers the dead peer is tried once in all (once
per worker without a zone). Shown for every balancer: round robin, plain
and consistent hash, least_conn, random and random "two". A hash key
reaches one peer whichever worker serves it, and a session held on one
peer sends least_conn's and random "two"'s sessions in every worker to the
other.

The dead peer carries nearly all the weight, so that each balancer offers
it to nearly every session until it is known to have failed; the hash keys
(the PROXY header's source) are the ones whose first probe reaches it.
"""

import socket
import zlib

import pytest

import zelva_harness as zh

from .test_stream_proxy import Backend, dead_port, exchange

DEAD_WEIGHT = 1000


def log(prefix) -> list[list[str]]:
    path = prefix.path("logs/zone.log")
    return [l.split("|") for l in path.read_text().splitlines()] if path.exists() else []


def keys():
    """Source addresses whose plain hash reaches the first (dead) peer."""
    for i in range(100000):
        k = f"10.{i // 250}.{i % 250}.1"
        if ((zlib.crc32(k.encode()) >> 16) & 0x7fff) % (DEAD_WEIGHT + 1) < DEAD_WEIGHT:
            yield k


def start_two_workers(zelva, prefix, upstream: str, port: int, zone: bool = True):
    """Two workers; the block `pool` with the upstream lines, in a zone or
    not, behind a PROXY protocol listen on `port` that logs the worker's pid
    and the peers tried. Returns once both workers serve sessions: the
    second may start well after the first already answers."""
    ready = zh.free_port()
    zelva.start(f"""
daemon off;
worker_processes 2;
error_log logs/error.log info;
pid logs/zelva.pid;
events {{ worker_connections 64; }}
stream {{
    log_format zone '$pid|$upstream_addr';
    upstream pool {{
        {"zone pool 64k;" if zone else ""}
{upstream}
    }}
    server {{
        listen 127.0.0.1:{port} proxy_protocol;
        proxy_pass pool;
        access_log logs/zone.log zone;
    }}
    log_format ready '$pid';
    server {{ listen 127.0.0.1:{ready}; return ""; access_log logs/ready.log ready; }}
}}
""", ports=ready)

    def both_serve():
        exchange(ready)
        path = prefix.path("logs/ready.log")
        return path.exists() and len(set(path.read_text().split())) == 2

    zh.wait_until(both_serve, what="sessions served by both workers", interval=0.01)


# (name, balancer, weight of the dead peer, with a zone). Random "two"
# takes the second of two distinct draws when both are idle, so no weight
# makes it offer the dead peer to nearly every session; it is shown with a
# zone only, where over many sessions the one try in all is all but sure.
CASES = [(f"{name}-{'zone' if zone else 'no-zone'}", method, weight, zone)
         for name, method, weight in [
             ("round-robin", "", DEAD_WEIGHT),
             ("hash", "hash $proxy_protocol_addr;", DEAD_WEIGHT),
             ("consistent-hash", "hash $proxy_protocol_addr consistent;", DEAD_WEIGHT),
             ("least_conn", "least_conn;", DEAD_WEIGHT),
             ("random", "random;", DEAD_WEIGHT),
             ("random-two", "random two least_conn;", 1)]
         for zone in (True, False) if zone or weight == DEAD_WEIGHT]


@pytest.mark.parametrize("method,weight,zone", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failure_is_seen_by_every_worker(zelva, prefix, method, weight, zone):
    live = Backend("name", name=b"live")
    dead = dead_port()
    port = zh.free_port()
    start_two_workers(zelva, prefix, f"""        {method}
        server 127.0.0.1:{dead} weight={weight} max_fails=1 fail_timeout=300s;
        server 127.0.0.1:{live.port};""", port, zone)
    source = keys()

    def session(i):
        header = f"PROXY TCP4 {next(source)} 198.51.100.1 5555 80\r\n".encode()
        assert exchange(port, header) == b"live"
        zh.wait_until(lambda: len(log(prefix)) > i, what=f"log line of session {i}")

    try:
        for i in range(400):
            session(i)
            if len({l[0] for l in log(prefix)}) == 2:
                break
        else:
            raise AssertionError("every session went to one worker")
        for j in range(i + 1, i + 31):
            session(j)
        got = log(prefix)
        assert len(got) == i + 31
        # Without a zone each worker finds out for itself.
        tries = 1 if zone else 2
        assert sum(f"127.0.0.1:{dead}" in l[1] for l in got) == tries, got
    finally:
        live.close()


@pytest.mark.parametrize("method", ["hash $proxy_protocol_addr;",
                                    "hash $proxy_protocol_addr consistent;"],
                         ids=["hash", "consistent-hash"])
def test_hash_sticks_in_both_workers(zelva, prefix, method):
    peers = [Backend("name", name=n) for n in (b"a", b"b", b"c")]
    port = zh.free_port()
    start_two_workers(zelva, prefix, f"        {method}\n" + "".join(
        f"        server 127.0.0.1:{b.port};\n" for b in peers).rstrip("\n"), port)
    sources = [f"10.0.{i}.1" for i in range(20)]
    try:
        got: dict[str, set[bytes]] = {k: set() for k in sources}
        # Four rounds of the keys at least, until both workers served some.
        for i in range(400):
            k = sources[i % len(sources)]
            got[k].add(exchange(port, f"PROXY TCP4 {k} 198.51.100.1 5555 80\r\n".encode()))
            zh.wait_until(lambda: len(log(prefix)) > i, what=f"log line of session {i}")
            if i >= 4 * len(sources) and len({l[0] for l in log(prefix)}) == 2:
                break
        else:
            raise AssertionError("every session went to one worker")
        # Whichever worker served it, a key reached the one peer.
        assert all(len(v) == 1 for v in got.values()), got
        assert set().union(*got.values()) == {b"a", b"b", b"c"}
    finally:
        for b in peers:
            b.close()


@pytest.mark.parametrize("method", ["least_conn;", "random two least_conn;"],
                         ids=["least_conn", "random-two"])
def test_sessions_are_counted_across_workers(zelva, prefix, method):
    """A session held on one peer makes every worker prefer the other."""
    a, b = Backend("hold", name=b"a"), Backend("hold", name=b"b")
    port = zh.free_port()
    start_two_workers(zelva, prefix, f"        {method}\n"
                      f"        server 127.0.0.1:{a.port};\n"
                      f"        server 127.0.0.1:{b.port};", port)

    def open_session() -> tuple[socket.socket, bytes]:
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.sendall(b"PROXY TCP4 10.0.0.1 198.51.100.1 5555 80\r\n")
        return s, s.recv(1)

    try:
        held, busy = open_session()
        with held:
            idle = b"b" if busy == b"a" else b"a"
            for i in range(400):
                # Each session ends (and is logged) before the next starts.
                s, name = open_session()
                s.close()
                assert name == idle, i
                zh.wait_until(lambda: len(log(prefix)) > i, what=f"log line of session {i}")
                if len({l[0] for l in log(prefix)}) == 2 and i >= 10:
                    break
            else:
                raise AssertionError("every session went to one worker")
    finally:
        a.close()
        b.close()
