"""Stream access rules, the real client address from a PROXY header,
connection limits, and the geo, map and split_clients variables, end to
end: each behaviour is observed through what `return` sends, the access
log's $status and the error log's lines.
"""

import os
import socket

import pytest

import zelva_harness as zh
from stream.test_stream_proxy import backends, exchange, log_lines, start, wait_line  # noqa: F401


def v1(src: str, sport: int = 5555) -> bytes:
    family = "TCP6" if ":" in src else "TCP4"
    dst = "::1" if family == "TCP6" else "198.51.100.1"
    return f"PROXY {family} {src} {dst} {sport} 80\r\n".encode()


def error_lines(prefix) -> list[str]:
    try:
        return prefix.read("logs/error.log").decode().splitlines()
    except FileNotFoundError:
        return []


def wait_error(prefix, text: str) -> str:
    return zh.wait_until(lambda: next((ln for ln in error_lines(prefix) if text in ln), None),
                         what=f"an error log line with {text!r}")


def test_realip_from_a_trusted_proxy_header(zelva, prefix):
    trusted, untrusted = zh.free_ports(2)
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{trusted} proxy_protocol;
        set_real_ip_from 127.0.0.0/8;
        return "$remote_addr:$remote_port $realip_remote_addr:$realip_remote_port";
    }}
    server {{
        listen 127.0.0.1:{untrusted} proxy_protocol;
        set_real_ip_from 10.0.0.0/8;
        return "$remote_addr:$remote_port $realip_remote_addr:$realip_remote_port";
    }}
""")
    for port, seen in [(trusted, "1.2.3.4:5555"), (untrusted, None)]:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            own = "127.0.0.1:%d" % s.getsockname()[1]
            s.sendall(v1("1.2.3.4"))
            got = b"".join(iter(lambda: s.recv(4096), b""))
        # The balancer's own address and port stay in the realip variables.
        assert got == f"{seen or own} {own}".encode()


@pytest.mark.parametrize("client,reply", [
    ("10.1.2.3", b"in 10.1.2.3"),
    ("::ffff:10.1.2.3", b"in ::ffff:10.1.2.3"),   # judged by the IPv4 rule
    ("192.0.2.1", b""),
    ("2001:db8::1", b""),                          # denied by the IPv6 half of "all"
])
def test_allow_then_deny_all(zelva, prefix, client, reply):
    p = zh.free_port()
    start(zelva, f"""
    server {{
        listen 127.0.0.1:{p} proxy_protocol;
        set_real_ip_from 127.0.0.1;
        allow 10.0.0.0/8;
        deny all;
        return "in $remote_addr";
    }}
""")
    assert exchange(p, v1(client)) == reply
    if reply:
        assert wait_line(prefix, "200 ")
        assert "access forbidden by rule" not in prefix.error_log()
    else:
        assert wait_line(prefix, "403 0 ")
        assert "[error]" in wait_error(prefix, "access forbidden by rule")


def test_deny_of_the_client_itself_is_403(zelva, prefix):
    p = zh.free_port()
    start(zelva, f'server {{ listen 127.0.0.1:{p}; deny 127.0.0.1; return "x"; }}')
    assert exchange(p) == b""
    assert wait_line(prefix, "403 ")
    wait_error(prefix, "access forbidden by rule")


def test_limit_conn_refuses_with_503_and_dry_run_goes_on(zelva, prefix, backends):
    hold = backends("idle")
    held, refused, dry = zh.free_ports(3)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{held}; limit_conn addr 1; proxy_pass 127.0.0.1:{hold.port}; }}
    server {{ listen 127.0.0.1:{refused}; limit_conn addr 1; return "through"; }}
    server {{
        listen 127.0.0.1:{dry};
        limit_conn addr 1;
        limit_conn_dry_run on;
        return "through $limit_conn_status";
    }}
""", extra="    limit_conn_zone $binary_remote_addr zone=addr:1m;")

    # Alone, a session passes.
    assert exchange(refused) == b"through"

    with socket.create_connection(("127.0.0.1", held), timeout=20) as s:
        zh.wait_until(lambda: len(hold.conns) == 1, what="the held session at the back end")

        assert exchange(refused) == b""
        assert wait_line(prefix, "503 0 ")
        assert "[error]" in wait_error(prefix, 'limiting connections by zone "addr"')

        assert exchange(dry) == b"through REJECTED_DRY_RUN"
        wait_error(prefix, 'limiting connections, dry run, by zone "addr"')
        s.close()

    # The held session's count is given back when its session ends.
    zh.wait_until(lambda: exchange(refused) == b"through" or None, what="the count given back")


def test_limit_conn_key_of_256_bytes_is_skipped(zelva, prefix):
    p255, p256 = zh.free_ports(2)
    k255, k256 = "k" * 255, "k" * 256
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p255}; set $k {k255}; limit_conn big 1;
              return "$limit_conn_status"; }}
    server {{ listen 127.0.0.1:{p256}; set $k {k256}; limit_conn big 1;
              return "[$limit_conn_status]"; }}
""", extra="    limit_conn_zone $k zone=big:1m;")
    assert exchange(p255) == b"PASSED"
    assert exchange(p256) == b"[]"
    wait_error(prefix, 'the value of the "$k" key is more than 255 bytes')


def test_geo_by_client_source_variable_and_ranges(zelva, prefix):
    net, rng, junk = zh.free_ports(3)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{net} proxy_protocol; set_real_ip_from 127.0.0.1;
              return "$g/$gsrc"; }}
    server {{ listen 127.0.0.1:{rng} proxy_protocol; return "$r"; }}
    server {{ listen 127.0.0.1:{junk}; set $addr "no address"; return "$gj/$rj"; }}
""", extra="""
    geo $g { default none; 10.0.0.0/8 ten; 10.1.0.0/16 ten-one; 2001:db8::/32 doc6; }
    geo $proxy_protocol_addr $gsrc { default none; 192.0.2.0/24 doc; }
    geo $proxy_protocol_addr $r { ranges; default dflt; 10.0.0.0-10.0.0.255 low; 10.0.1.0-10.255.255.255 high; }
    geo $addr $gj { default none; 128.0.0.0/1 all-ones; }
    geo $addr $rj { ranges; default dflt; 10.0.0.0-10.0.0.255 low; }
""")
    assert exchange(net, v1("10.1.2.3")) == b"ten-one/none"
    assert exchange(net, v1("10.9.9.9")) == b"ten/none"
    assert exchange(net, v1("2001:db8::1")) == b"doc6/none"
    assert exchange(net, v1("::ffff:10.9.9.9")) == b"ten/none"
    assert exchange(rng, v1("192.0.2.1")) == b"dflt"
    assert exchange(rng, v1("10.0.0.7")) == b"low"
    assert exchange(rng, v1("10.200.0.1")) == b"high"
    # Text that is no address: the value for 255.255.255.255, or the default.
    assert exchange(junk) == b"all-ones/dflt"


def test_geo_without_trusted_proxies(zelva):
    r = zelva.test_config("""
daemon off;
error_log logs/error.log;
events { worker_connections 16; }
stream { geo $g { proxy_recursive; } server { listen 127.0.0.1:1; return $g; } }
""")
    assert r.returncode != 0
    assert "invalid number of the geo parameters" in r.err, r.err


def test_map_hostnames_wildcards_regexes_and_default(zelva, prefix):
    ports = zh.free_ports(6)
    names = ["www.example.com", "a.b.example.com.", "api.test", "Other.Org", "nothing.here",
             "exact.example.com"]
    servers = "".join(
        f'    server {{ listen 127.0.0.1:{p}; set $name "{n}"; return "$m"; }}\n'
        for p, n in zip(ports, names))
    start(zelva, servers, extra="""
    map $name $m {
        hostnames;
        default fallback;
        exact.example.com exact;
        *.example.com below-example;
        ~^(\\w+)\\.test$ "re-$1";
        ~*^other\\.org$ caseless;
    }
""")
    got = [exchange(p) for p in ports]
    assert got == [b"below-example", b"below-example", b"re-api", b"caseless", b"fallback",
                   b"exact"]


def test_split_clients_shares_and_the_empty_rest(zelva, prefix):
    p = zh.free_port()
    start(zelva, f"""
    server {{ listen 127.0.0.1:{p} proxy_protocol; return "[$s]"; }}
""", extra="""
    split_clients "$proxy_protocol_addr" $s { 50% first; 30% second; }
""")
    b1 = 5000 * 4294967295 // 10000
    b2 = b1 + 3000 * 4294967295 // 10000
    seen = set()
    for i in range(40):
        addr = f"10.0.{i}.1"
        h = zh.murmur2(addr.encode())
        want = b"[first]" if h < b1 else b"[second]" if h < b2 else b"[]"
        assert exchange(p, v1(addr)) == want, addr
        seen.add(want)
    # Shares below 100% leave the rest of the hashes with the empty value.
    assert seen == {b"[first]", b"[second]", b"[]"}


def addr(a: int) -> str:
    return f"{a >> 24}.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}"


def test_compiled_range_base_is_shared_with_http(zelva, prefix):
    lines = [f"{addr(0x0A000000 + i * 4)}-{addr(0x0A000000 + i * 4 + 3)} v{i % 3};\n"
             for i in range(100001)]
    text = prefix.write("conf/big.txt", "".join(lines))
    binary = prefix.path("conf/big.txt.bin")
    p = zh.free_port()
    geo = "{ ranges; default dflt; include big.txt; }"
    head = "daemon off;\nerror_log logs/error.log;\nevents { worker_connections 16; }\n"
    http_only = head + f"http {{ geo $arg_ip $big {geo} }}\n"
    stream_only = head + f"stream {{ geo $proxy_protocol_addr $big {geo}\n" \
        f"    server {{ listen 127.0.0.1:{p} proxy_protocol; return \"$big\"; }} }}\n"

    def check(conf: str) -> str:
        log = prefix.path("logs/error.log")
        before = log.stat().st_size if log.exists() else 0
        res = zelva.test_config(conf)
        assert res.returncode == 0, res
        return res.err + (log.read_bytes()[before:].decode() if log.exists() else "")

    def settle():
        st = os.stat(text)
        os.utime(binary, (st.st_atime, st.st_mtime + 2))

    # Written by one protocol's block, read by the other's.
    for writer, reader in [(http_only, stream_only), (stream_only, http_only)]:
        if binary.exists():
            binary.unlink()
        assert f'creating binary geo range base "{binary}"' in check(writer)
        settle()
        r = check(reader)
        assert f'using binary geo range base "{binary}"' in r, r
        assert "creating binary" not in r

    zelva.start(stream_only, ports=p)
    assert exchange(p, v1("10.0.0.5")) == b"v1"
    assert exchange(p, v1("10.0.0.8")) == b"v2"
    assert exchange(p, v1(addr(0x0A000000 + 100001 * 4))) == b"dflt"


def test_a_refusing_limit_gives_back_the_counts_taken_before_it(zelva, prefix, backends):
    hold = backends("idle")
    holder, both, after = zh.free_ports(3)
    start(zelva, f"""
    server {{ listen 127.0.0.1:{holder}; limit_conn b 1; proxy_pass 127.0.0.1:{hold.port}; }}
    server {{
        listen 127.0.0.1:{both};
        limit_conn a 1;
        limit_conn b 1;
        limit_conn_dry_run on;
        proxy_pass 127.0.0.1:{hold.port};
    }}
    server {{ listen 127.0.0.1:{after}; limit_conn a 1; return "$limit_conn_status"; }}
""", extra="""
    limit_conn_zone $binary_remote_addr zone=a:1m;
    limit_conn_zone $binary_remote_addr zone=b:1m;
""")
    with socket.create_connection(("127.0.0.1", holder), timeout=20) as s1:
        zh.wait_until(lambda: len(hold.conns) == 1, what="the first held session")
        with socket.create_connection(("127.0.0.1", both), timeout=20) as s2:
            # Refused by b in dry run: the session goes on, and the count it
            # took in a is already given back.
            zh.wait_until(lambda: len(hold.conns) == 2, what="the second held session")
            wait_error(prefix, 'limiting connections, dry run, by zone "b"')
            assert exchange(after) == b"PASSED"
            s2.close()
        s1.close()
