"""Stream upstream blocks whose peers live in a shared zone, with two
workers: a peer that failed in one worker is skipped by the other, so over
sessions served by both workers the dead peer is tried once in all (once
per worker without a zone).
"""

import pytest

import zelva_harness as zh

from .test_stream_proxy import Backend, dead_port, exchange


def log(prefix) -> list[list[str]]:
    path = prefix.path("logs/zone.log")
    return [l.split("|") for l in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("zone,tries", [(True, 1), (False, 2)], ids=["zone", "no-zone"])
def test_failure_is_seen_by_every_worker(zelva, prefix, zone, tries):
    live = Backend("name", name=b"live")
    dead = dead_port()
    port, ready = zh.free_ports(2)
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
        server 127.0.0.1:{dead} max_fails=1 fail_timeout=300s;
        server 127.0.0.1:{live.port};
    }}
    server {{ listen 127.0.0.1:{port}; proxy_pass pool; access_log logs/zone.log zone; }}
    server {{ listen 127.0.0.1:{ready}; return ""; }}
}}
""", ports=ready)
    try:
        for i in range(200):
            assert exchange(port) == b"live"
            zh.wait_until(lambda: len(log(prefix)) > i, what=f"log line of session {i}")
            if len({l[0] for l in log(prefix)}) == 2:
                break
        else:
            raise AssertionError("every session went to one worker")
        for _ in range(10):
            assert exchange(port) == b"live"
        zh.wait_until(lambda: len(log(prefix)) >= i + 11, what="every log line")
        assert sum(f"127.0.0.1:{dead}" in l[1] for l in log(prefix)) == tries
    finally:
        live.close()
