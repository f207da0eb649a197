"""Variables defined by blocks and by the client's browser, end to end:
`geo` (networks, ranges, trusted proxies with X-Forwarded-For, the compiled
range base of a large include), `map` (exact keys, regexes with captures,
host-name wildcards, values with variables, volatile), `split_clients`
(groups predicted from MurmurHash2 of the source) and the browser
classification (`modern_browser`, `ancient_browser`, `msie`).

Values are read through `return 200 "$var"`. One module-scoped server
serves the lookups; the configuration errors and the range base use
`zelva -t` in their own prefixes.
"""

import os
import time

import pytest

import zelva_harness as zh

HTTP = r"""
geo $arg_ip $g {
    default dflt;
    10.0.0.0/8 a;
    10.1.0.0/16 b;
    2001:db8::/32 six;
    192.168.0.0/16 gone;
    delete 192.168.0.0/16;
}
geo $arg_ip $gr {
    ranges;
    default none;
    10.0.0.0-10.0.255.255 a;
    10.0.1.0-10.0.1.255 b;
    10.0.255.0-10.1.0.255 span;
}
geo $gc {
    default other;
    proxy 127.0.0.1;
    127.0.0.0/8 loop;
    192.0.2.0/24 fwd;
}
geo $gcr {
    proxy_recursive;
    proxy 127.0.0.1;
    proxy 192.0.2.0/24;
    default other;
    127.0.0.0/8 loop;
    192.0.2.0/24 fwd;
    198.51.100.0/24 deep;
}
geo $arg_ip $gn { 1.2.3.4 x; }

map $arg_k $m {
    default def;
    exact E;
    \default literal;
    \~tilde T;
    ~^re(\d+)$ "re$1";
    ~*^CI ci;
    ~^exact never;
    ~^(?<word>w\w+)$ "named-$word";
    withvar "v=$arg_z";
}
map $arg_h $mh {
    hostnames;
    example.com ex;
    *.example.org wild;
    www.example.* tail;
}
map $arg_x $mnodef { a 1; }
map $arg_k $mv { volatile; default "$v"; }
map $arg_k $mc { default "$v"; }

split_clients "$arg_s" $sc { 50% A; * B; }
split_clients "$arg_s" $sc2 { 0.5% tiny; 10% small; }
split_clients "$arg_s" $sc3 { 100% all; }
split_clients "$arg_s" $sc4 { * $literal; }
"""

SERVER = r"""
location = /geo { return 200 "$g|$gr|$gn\n"; }
location = /client { return 200 "$gc|$gcr\n"; }
location = /map { return 200 "$m\n"; }
location = /mh { return 200 "$mh\n"; }
location = /mnodef { return 200 "[$mnodef]\n"; }
location = /mv {
    set $v "first";
    set $one $mv;
    set $two $mc;
    set $v "second";
    return 200 "$one $mv $two $mc\n";
}
location = /split { return 200 "$sc|$sc2|$sc3|$sc4\n"; }

location /br/ {
    modern_browser msie 6.0;
    modern_browser gecko 7.0;
    modern_browser_value "mod";
    ancient_browser Links netscape4;
    return 200 "m=$modern_browser a=$ancient_browser ie=$msie\n";
}
location /br0/ { return 200 "m=$modern_browser a=$ancient_browser\n"; }
location /bru/ {
    modern_browser unlisted;
    ancient_browser Lynx;
    ancient_browser_value "old";
    return 200 "m=$modern_browser a=$ancient_browser\n";
}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("geo_map") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, http=HTTP, server=SERVER), ports=port)
    yield z, port
    z.cleanup()


def get(port, path, headers=None):
    r = zh.http_request(port, "GET", path, headers=headers)
    assert r.status == 200, r
    return r.text.rstrip("\n")


# ---------------------------------------------------------------------------
# geo


@pytest.mark.parametrize("ip, expect", [
    ("10.1.2.3", "b|none|"),
    ("10.2.0.1", "a|none|"),
    ("11.0.0.1", "dflt|none|"),
    ("10.0.1.7", "a|b|"),
    ("10.0.2.1", "a|a|"),
    ("10.0.255.9", "a|span|"),
    ("10.1.0.200", "b|span|"),
    ("10.1.1.0", "b|none|"),
    ("192.168.1.1", "dflt|none|"),       # deleted network
    ("2001:db8::1", "six|none|"),        # IPv6 in ranges mode: the default
    ("::ffff:10.1.0.5", "b|span|"),      # IPv4-mapped IPv6
    ("1.2.3.4", "dflt|none|x"),
    ("not-an-address", "dflt|none|"),    # unknown: looked up as 255.255.255.255
])
def test_geo_networks_and_ranges(srv, ip, expect):
    _, port = srv
    assert get(port, f"/geo?ip={ip}") == expect


def test_geo_without_source_variable(srv):
    _, port = srv
    assert get(port, "/geo") == "dflt|none|"


@pytest.mark.parametrize("xff, expect", [
    (None, "loop|loop"),
    ("192.0.2.7", "fwd|fwd"),
    ("198.51.100.1, 192.0.2.7", "fwd|deep"),
    ("203.0.113.1", "other|other"),
])
def test_geo_client_address_through_trusted_proxies(srv, xff, expect):
    _, port = srv
    headers = {"X-Forwarded-For": xff} if xff else None
    assert get(port, "/client", headers) == expect


# ---------------------------------------------------------------------------
# map


@pytest.mark.parametrize("key, expect", [
    ("exact", "E"),
    ("EXACT", "E"),                 # exact keys ignore case
    ("default", "literal"),         # a backslash makes "default" a key
    ("~tilde", "T"),
    ("re42", "re42"),               # captures in the value
    ("RE42", "def"),                # regexes keep the case
    ("cIxyz", "ci"),
    ("wonder", "named-wonder"),
    ("withvar", "v=zz"),
    ("nothing", "def"),
])
def test_map_keys_and_regexes(srv, key, expect):
    _, port = srv
    assert get(port, f"/map?k={key}&z=zz") == expect


@pytest.mark.parametrize("host, expect", [
    ("example.com", "ex"),
    ("example.com.", "ex"),          # one trailing dot is ignored
    ("a.b.example.org", "wild"),
    ("www.example.net", "tail"),
    ("example.net", ""),
])
def test_map_hostnames(srv, host, expect):
    _, port = srv
    assert get(port, f"/mh?h={host}") == expect


def test_map_without_default_is_empty(srv):
    _, port = srv
    assert get(port, "/mnodef?x=b") == "[]"
    assert get(port, "/mnodef?x=a") == "[1]"


def test_map_volatile_is_evaluated_each_time(srv):
    _, port = srv
    assert get(port, "/mv?k=q") == "first second first first"


# ---------------------------------------------------------------------------
# split_clients


def expected_split(source: str) -> str:
    h = zh.murmur2(source.encode())
    half = 5000 * 4294967295 // 10000
    sc = "A" if h < half else "B"
    b1 = 50 * 4294967295 // 10000
    b2 = b1 + 1000 * 4294967295 // 10000
    sc2 = "tiny" if h < b1 else "small" if h < b2 else ""
    sc3 = "all" if h < 4294967295 else ""
    return f"{sc}|{sc2}|{sc3}|$literal"


def test_split_clients_follows_the_hash(srv):
    _, port = srv
    seen = set()
    for i in range(40):
        source = f"client{i}"
        got = get(port, f"/split?s={source}")
        assert got == expected_split(source), source
        seen.add(got.split("|")[0])
    assert seen == {"A", "B"}


# ---------------------------------------------------------------------------
# browsers


@pytest.mark.parametrize("path, ua, expect", [
    ("/br/", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "m=mod a= ie=1"),
    ("/br/", "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0)", "m= a=1 ie=1"),
    ("/br/", "Mozilla/4.0 (compatible; MSIE 6.0; Windows) Opera 7.5", "m= a=1 ie="),
    ("/br/", "Mozilla/5.0 (X11; rv:7.0.1) Gecko/20100101", "m=mod a= ie="),
    ("/br/", "Mozilla/5.0 (X11; rv:6.9.9) Gecko/20100101", "m= a=1 ie="),
    ("/br/", "Mozilla/5.0 (X11; rv:8.0) Gecko/20100101", "m=mod a= ie="),
    ("/br/", "Links (2.1; Linux)", "m= a=1 ie="),
    ("/br/", None, "m= a=1 ie="),
    ("/br0/", "Mozilla/5.0 (X11; rv:99.0) Gecko", "m= a=1"),
    ("/bru/", "Mozilla/5.0 (X11; rv:99.0) Gecko", "m=1 a="),
    ("/bru/", "Lynx/2.8.9", "m= a=old"),
    ("/bru/", None, "m=1 a="),
])
def test_browser_classification(srv, path, ua, expect):
    _, port = srv
    headers = {"User-Agent": ua} if ua else None
    assert get(port, path, headers) == expect


def test_netscape4_is_ancient(srv):
    _, port = srv
    assert get(port, "/br/", {"User-Agent": "Mozilla/4.7 [en] (X11; U)"}) == "m= a=1 ie="


# ---------------------------------------------------------------------------
# configuration errors


@pytest.mark.parametrize("http, message", [
    ("geo $g { 10.0.0.0/8 a; ranges; }",
     'the "ranges" directive must be the first directive inside "geo" block'),
    ("geo $g { a b c; }", "invalid number of the geo parameters"),
    ("geo $g { 10.0.0.999/8 a; }", 'invalid network "10.0.0.999/8"'),
    ("geo g { default a; }", 'invalid variable name "g"'),
    ("geo $g { ranges; 10.0.0.0-10.0.0.10 a; 10.0.0.5-10.0.0.20 b; }",
     'range "10.0.0.5-10.0.0.20" overlaps "10.0.0.0-10.0.0.10"'),
    ("geo $g { ranges; 10.0.0.9-10.0.0.1 a; }", 'invalid range "10.0.0.9-10.0.0.1"'),
    ("map $a $m { k 1; k 2; }", 'conflicting parameter "k"'),
    ("map $a $m { default 1; default 2; }", "duplicate default map parameter"),
    ("map $a $m { a b c; }", "invalid number of the map parameters"),
    ("map $a $m { bogus; }", "invalid number of the map parameters"),
    ("map $a m { a b; }", 'invalid variable name "m"'),
    ("map $a $m { hostnames; *.a.*.b x; }", 'invalid hostname or wildcard "*.a.*.b"'),
    ("map $a $m { a b; }\nmap_hash_bucket_size 128;", "is duplicate"),
    ("split_clients $a $s { 0% x; }", 'invalid percent value "0%"'),
    ("split_clients $a $s { 50 x; }", 'invalid percent value "50"'),
    ("split_clients $a $s { abc% x; }", 'invalid percent value "abc%"'),
    ("split_clients $a $s { 0.125% x; }", 'invalid percent value "0.125%"'),
    ("split_clients $a $s { 60% x; 50% y; }", "percent total is greater than 100%"),
    ("split_clients $a $s { * x; 1% y; }", "percent total is greater than 100%"),
    ("modern_browser foo 1.0;", 'unknown browser name "foo"'),
    ("modern_browser msie 1.x;", 'invalid browser version "1.x"'),
])
def test_configuration_errors(zelva, port, http, message):
    r = zelva.test_config(zh.http_conf(port, http=http))
    assert r.returncode == 1, r
    assert message in r.err, r


def test_geo_warnings_do_not_stop_the_load(zelva, port):
    http = ("geo $g { 10.0.0.0/8 a; 10.0.0.0/8 b; 10.1.1.1/16 c; delete 9.0.0.0/8; }\n"
            "geo $h { ranges; default x; default y; 1.1.1.1-1.1.1.2 a; 1.1.1.1-1.1.1.2 b;"
            " delete 2.2.2.2-2.2.2.3; }")
    r = zelva.test_config(zh.http_conf(port, http=http))
    assert r.returncode == 0, r
    for text in ['duplicate network "10.0.0.0/8", value: "b", old value: "a"',
                 "low address bits of 10.1.1.1/16 are meaningless",
                 'no network "9.0.0.0/8" to delete',
                 'duplicate default geo range value: "y", old value: "x"',
                 'duplicate range "1.1.1.1-1.1.1.2", value: "b", old value: "a"',
                 'no address range "2.2.2.2-2.2.2.3" to delete']:
        assert text in r.err, (text, r)


# ---------------------------------------------------------------------------
# the compiled range base


def addr(a):
    return f"{a >> 24}.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}"


def test_compiled_range_base(zelva, prefix, port):
    lines = []
    for i in range(100001):
        a = 0x0A000000 + i * 4
        lines.append(f"{addr(a)}-{addr(a + 3)} v{i % 3};\n")
    text = prefix.write("conf/big.txt", "".join(lines))
    binary = prefix.path("conf/big.txt.bin")

    def check(conf):
        """`zelva -t`; its messages, from stderr and the new part of the
        error log."""
        log = prefix.path("logs/error.log")
        before = log.stat().st_size if log.exists() else 0
        res = zelva.test_config(conf)
        assert res.returncode == 0, res
        new = log.read_bytes()[before:].decode() if log.exists() else ""
        return res.err + new

    http = "geo $arg_ip $big { ranges; default dflt; include big.txt; }"
    server = 'location = /big { return 200 "$big\\n"; }'
    conf = zh.http_conf(port, http=http, server=server)

    r = check(conf)
    assert f'creating binary geo range base "{binary}"' in r, r
    assert binary.is_file()

    # Not older than the text in whole seconds.
    st = os.stat(text)
    os.utime(binary, (st.st_atime, st.st_mtime + 2))

    r = check(conf)
    assert f'using binary geo range base "{binary}"' in r, r
    assert "creating binary" not in r

    zelva.start(conf, ports=port)
    assert get(port, "/big?ip=10.0.0.5") == "v1"
    assert get(port, "/big?ip=10.0.0.8") == "v2"
    assert get(port, f"/big?ip={addr(0x0A000000 + 100001 * 4)}") == "dflt"

    # A flipped byte after the header: refused, the text is read again.
    data = bytearray(binary.read_bytes())
    data[20] ^= 1
    binary.write_bytes(bytes(data))
    os.utime(binary, (st.st_atime, st.st_mtime + 2))
    r = check(conf)
    assert f'CRC32 mismatch in binary geo range base "{binary}"' in r, r
    assert "creating binary" in r

    # Touching the text makes the base stale.
    now = time.time()
    os.utime(binary, (now - 100, now - 100))
    os.utime(text, (now, now))
    r = check(conf)
    assert f'stale binary geo range base "{binary}"' in r, r
    assert "creating binary" in r


# ---------------------------------------------------------------------------
# inheritance and includes


def test_http_level_browsers_and_included_entries(zelva, prefix, port):
    prefix.write("conf/map.inc", "inc1 from-include;\n~^inc(\\d)$ re$1;\n")
    prefix.write("conf/geo.inc", "10.0.0.0/8 ten;\n")
    http = ("modern_browser gecko 7.0;\n"
            "map $arg_k $mi { include map.inc; default d; }\n"
            "geo $arg_ip $gi { include geo.inc; default d; }\n")
    server = ('location = /b { return 200 "$modern_browser|$ancient_browser\\n"; }\n'
              'location = /i { return 200 "$mi|$gi\\n"; }')
    zelva.start(zh.http_conf(port, http=http, server=server), ports=port)

    new = {"User-Agent": "Mozilla/5.0 (X11; rv:9.1) Gecko"}
    old = {"User-Agent": "Mozilla/5.0 (X11; rv:6.1) Gecko"}
    opera = {"User-Agent": "Opera/9.80 (X11; rv:9.1) Gecko"}
    assert get(port, "/b", new) == "1|"
    assert get(port, "/b", old) == "|1"
    assert get(port, "/b", opera) == "|1"
    assert get(port, "/i?k=inc1&ip=10.9.9.9") == "from-include|ten"
    assert get(port, "/i?k=inc7&ip=11.0.0.1") == "re7|d"


def test_sizes_before_the_first_map_and_empty_blocks_are_accepted(zelva, port):
    http = ("map_hash_max_size 4096;\nmap_hash_bucket_size 100;\n"
            "map $arg_a $m { a 1; b 2; }\n"
            "split_clients $arg_a $s { }\n"
            "geo $g { }\n")
    server = 'location = /e { return 200 "[$s][$g][$m]\\n"; }'
    zelva.start(zh.http_conf(port, http=http, server=server), ports=port)
    assert get(port, "/e?a=b") == "[][][2]"
