"""The stream access log on the shared engine: a buffered target holds
its lines until the worker ends, gzip writes gzip members, syslog: sends
each line as a datagram, if= drops the sessions whose condition is empty
or "0", and names with variables are written through open_log_file_cache.

Each session's end is seen through an unbuffered line in logs/stream.log,
written by the same handler as the target under test; nothing sleeps.
"""

import gzip
import socket

import zelva_harness as zh

from .test_stream_proxy import conf, exchange, log_lines, start


def test_buffered_lines_wait_for_the_worker_to_end(zelva, prefix):
    # Buffers are flushed when a worker ends: a master and its worker.
    p, ready = zh.free_ports(2)
    text = conf(f"""
    server {{ listen 127.0.0.1:{ready}; access_log off; return ""; }}
    server {{
        listen 127.0.0.1:{p};
        access_log logs/stream.log basic;
        access_log logs/buffered.log basic buffer=64k;
        access_log logs/zipped.log basic gzip=6;
        return "data";
    }}
""").replace("master_process off;\n", "")
    server = zelva.start(text, ports=ready)
    for _ in range(3):
        assert exchange(p, shut=False) == b"data"
    log_lines(prefix, 3)

    assert prefix.read("logs/buffered.log") == b""
    assert prefix.read("logs/zipped.log") == b""

    assert server.stop("quit") == 0

    buffered = prefix.read("logs/buffered.log").decode().splitlines()
    assert len(buffered) == 3 and all(ln.startswith("200 4 0 ") for ln in buffered)
    # One gzip member per flush, each a complete stream.
    zipped = gzip.decompress(prefix.read("logs/zipped.log")).decode().splitlines()
    assert zipped == buffered


def test_syslog_target_and_condition(zelva, prefix):
    collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    collector.bind(("127.0.0.1", 0))
    collector.settimeout(20)
    try:
        port = collector.getsockname()[1]
        p1, p2 = zh.free_ports(2)
        start(zelva, f"""
    server {{
        listen 127.0.0.1:{p1};
        set $keep "1";
        access_log logs/stream.log basic;
        access_log syslog:server=127.0.0.1:{port},tag=strm basic if=$keep;
        return "a";
    }}
    server {{
        listen 127.0.0.1:{p2};
        set $keep "0";
        access_log logs/stream.log basic;
        access_log syslog:server=127.0.0.1:{port},tag=strm basic if=$keep;
        return "bb";
    }}
""")
        # The session whose condition is "0" ends first: had it sent a
        # datagram, that would be the first one to arrive.
        assert exchange(p2, shut=False) == b"bb"
        log_lines(prefix, 1)
        assert exchange(p1, shut=False) == b"a"
        log_lines(prefix, 2)
        msg = collector.recv(4096).decode()
        assert " strm: 200 1 0 " in msg, msg
        assert msg.startswith("<")
    finally:
        collector.close()


def test_names_with_variables_through_the_file_cache(zelva, prefix):
    p1, p2 = zh.free_ports(2)
    start(zelva, f"""
    open_log_file_cache max=8 inactive=1m valid=1m min_uses=1;
    server {{
        listen 127.0.0.1:{p1};
        set $name "one";
        access_log logs/stream.log basic;
        access_log logs/by_$name.log basic;
        return "1";
    }}
    server {{
        listen 127.0.0.1:{p2};
        set $name "two";
        access_log logs/stream.log basic;
        access_log logs/by_$name.log basic;
        open_log_file_cache off;
        return "22";
    }}
""")
    for _ in range(2):
        assert exchange(p1, shut=False) == b"1"
        assert exchange(p2, shut=False) == b"22"
    log_lines(prefix, 4)
    one = prefix.read("logs/by_one.log").decode().splitlines()
    two = prefix.read("logs/by_two.log").decode().splitlines()
    assert len(one) == 2 and all(ln.startswith("200 1 0 ") for ln in one)
    assert len(two) == 2 and all(ln.startswith("200 2 0 ") for ln in two)


def test_log_configuration_errors(zelva):
    cases = [
        ("access_log logs/a.log basic flush=1s;", 'no buffer is defined for access_log'),
        ("access_log logs/$remote_addr.log basic buffer=4k;",
         "buffered logs cannot have variables in name"),
        ("access_log syslog:server=127.0.0.1:1 basic buffer=4k;",
         "logs to syslog cannot be buffered"),
        ("access_log logs/a.log basic gzip=10;", 'invalid compression level "10"'),
        ("access_log logs/a.log;", "log format is not specified"),
        ("open_log_file_cache max=0;", '"open_log_file_cache" must have "max" parameter'),
    ]
    for directive, message in cases:
        r = zelva.test_config(f"""
daemon off;
error_log logs/error.log;
events {{ worker_connections 16; }}
stream {{
    log_format basic '$status';
    server {{ listen 127.0.0.1:1; {directive} return x; }}
}}
""")
        assert r.returncode != 0, directive
        assert message in r.err, (directive, r.err)
