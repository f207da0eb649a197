"""The real client address end to end: `set_real_ip_from` networks and
names, `real_ip_header` X-Real-IP, X-Forwarded-For (with and without
recursion), a custom header and the PROXY protocol, the server-level
replacement that a server rewrite already sees, location-level settings,
kept-alive connections, and `realip_remote_addr`/`realip_remote_port`.
"""

import pytest

import zelva_harness as zh

# Location-level settings act in the pre-access phase, after `return` would
# have answered, so these locations serve a file and show the addresses in
# a response header.
SHOW = 'add_header X-Show "$remote_addr $realip_remote_addr|$remote_port|";'

T = "set_real_ip_from 127.0.0.0/8;"

# Every location has its own settings: a server-level setting would act in
# the post-read phase already, and the address is replaced only once.
SERVER = rf"""
location /xff/ {{ {T} real_ip_header X-Forwarded-For; {SHOW} }}
location /rec/ {{ {T} real_ip_header X-Forwarded-For; real_ip_recursive on; {SHOW} }}
location /xreal/ {{ {T} {SHOW} }}
location /custom/ {{ {T} real_ip_header My-Client-Addr; {SHOW} }}
location /untrusted/ {{ set_real_ip_from 10.0.0.0/8; real_ip_header X-Forwarded-For; {SHOW} }}
location /deny/ {{ {T} deny 1.2.3.4; add_header X-Addr $remote_addr; }}
location /pp/ {{ {T} real_ip_header proxy_protocol; {SHOW} }}
location /port/ {{ {T} return 200 "$realip_remote_port\n"; }}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("realip") / "prefix")
    for loc in ("xff", "rec", "xreal", "custom", "untrusted", "deny", "pp", "port"):
        prefix.write(f"html/{loc}/index.html", "file\n")
    z = zh.Zelva(zelva_bin, prefix)
    port, pp = zh.free_ports(2)
    conf = zh.http_conf(port, server=SERVER + f"listen 127.0.0.1:{pp} proxy_protocol;\n")
    z.start(conf, ports=[port, pp])
    yield z, port, pp
    z.cleanup()


def body(port, path, headers=None):
    r = zh.http_request(port, "GET", path, headers=headers or {})
    assert r.status == 200, r
    return r.header("X-Show") or r.body.decode()


@pytest.mark.parametrize("path,xff,addr", [
    ("/xff/", "1.2.3.4, 127.0.0.2", "127.0.0.2"),
    ("/rec/", "1.2.3.4, 127.0.0.2", "1.2.3.4"),
    ("/rec/", "5.6.7.8, 1.2.3.4, 127.0.0.2", "1.2.3.4"),
    ("/xff/", "1.2.3.4:8080", "1.2.3.4"),
    ("/xff/", "garbage", "127.0.0.1"),
    ("/xff/", "2001:db8::5", "2001:db8::5"),
])
def test_forwarded_for(srv, path, xff, addr):
    _, port, _ = srv
    assert body(port, path, {"X-Forwarded-For": xff}).startswith(f"{addr} 127.0.0.1|")


def test_several_forwarded_lines_with_recursion(srv):
    _, port, _ = srv
    hdrs = [("X-Forwarded-For", "9.9.9.9"), ("X-Forwarded-For", "127.0.0.5")]
    r = zh.http_request(port, "GET", "/rec/", headers=hdrs)
    assert r.header("X-Show").startswith("9.9.9.9 ")


def test_server_level_acts_before_server_rewrite(zelva, port):
    conf = zh.http_conf(port, server="""
        set_real_ip_from 127.0.0.1;
        real_ip_header X-Forwarded-For;
        set $early $remote_addr;
        location / { real_ip_recursive on; return 200 "$early $remote_addr\\n"; }
    """)
    zelva.start(conf, ports=port)
    # the server's settings acted already (without recursion); the
    # location's recursion then finds the address replaced
    assert body(port, "/", {"X-Forwarded-For": "4.3.2.1, 5.5.5.5"}) == "5.5.5.5 5.5.5.5\n"


def test_other_headers(srv):
    _, port, _ = srv
    assert body(port, "/xreal/", {"X-Real-IP": "8.8.8.8"}).startswith("8.8.8.8 ")
    assert body(port, "/custom/", {"mY-cLIENT-aDDR": "8.8.4.4"}).startswith("8.8.4.4 ")
    # without the header: unchanged
    assert body(port, "/custom/").startswith("127.0.0.1 127.0.0.1|")


def test_untrusted_client_keeps_its_address(srv):
    _, port, _ = srv
    assert body(port, "/untrusted/", {"X-Forwarded-For": "1.2.3.4"}).startswith("127.0.0.1 ")


def test_location_setting_acts_before_access_rules(srv):
    _, port, _ = srv
    r = zh.http_request(port, "GET", "/deny/", headers={"X-Real-IP": "1.2.3.4"})
    assert r.status == 403
    r = zh.http_request(port, "GET", "/deny/", headers={"X-Real-IP": "1.2.3.5"})
    assert r.status == 200 and r.header("X-Addr") == "1.2.3.5"


def test_remote_port(srv):
    _, port, _ = srv
    p = int(body(port, "/port/", {"X-Real-IP": "8.8.8.8"}).strip())
    assert 0 < p < 65536


def test_keepalive_requests_each_see_their_own(srv):
    _, port, _ = srv
    with zh.HttpConnection(port) as c:
        for addr in ("1.1.1.1", "2.2.2.2"):
            r = c.request("GET", "/xff/", headers=[("Host", "localhost"),
                                                   ("X-Forwarded-For", addr)])
            assert r.header("X-Show").startswith(f"{addr} 127.0.0.1|")
        r = c.request("GET", "/xff/", headers=[("Host", "localhost")])
        assert r.header("X-Show").startswith("127.0.0.1 127.0.0.1|")


def test_proxy_protocol_source(srv):
    _, port, pp = srv
    req = (b"PROXY TCP4 203.0.113.7 127.0.0.1 4567 80\r\n"
           b"GET /pp/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    out = zh.raw_exchange(pp, req)
    assert b"X-Show: 203.0.113.7 127.0.0.1|" in out
    # no PROXY protocol header on this port: no change
    assert body(port, "/pp/").startswith("127.0.0.1 127.0.0.1|")


def test_configuration_errors(zelva, port):
    res = zelva.test_config(zh.http_conf(port, server="real_ip_header X-Real-IP;\n"
                                                      "real_ip_header X-Real-IP;"))
    assert res.returncode != 0 and "is duplicate" in res.err
    res = zelva.test_config(zh.http_conf(port, server="set_real_ip_from 10.1.2.3/8;"))
    assert res.returncode == 0 and "low address bits of 10.1.2.3/8 are meaningless" in res.err
    res = zelva.test_config(zh.http_conf(port, server="set_real_ip_from localhost;"))
    assert res.returncode == 0, res
    res = zelva.test_config(zh.http_conf(port, server="set_real_ip_from no-such-host.invalid;"))
    assert res.returncode != 0 and 'in set_real_ip_from "no-such-host.invalid"' in res.err
