"""Access rules, Basic authentication and authorizing subrequests end to
end: `allow`/`deny` in order with inheritance between levels and
IPv4-mapped clients, `satisfy any`, `auth_basic` against a user file
(comments, missing colon, last line without LF, prefixes of names, a
missing file, `auth_basic off`), and `auth_request` with its statuses,
challenges and `auth_request_set`.

Clients come from 127.0.0.1 only, so the addresses that the rules see are
passed in X-Real-IP from the trusted loopback address.
"""

import base64
import hashlib

import pytest

import zelva_harness as zh

SERVER = r"""
set_real_ip_from 127.0.0.1;
real_ip_header X-Real-IP;

location /rules/ {
    deny 192.168.1.1;
    allow 192.168.1.0/24;
    allow 2001:db8::/32;
    deny all;
    
}
location /only6/ {
    allow ::ffff:10.0.0.0/104;
    deny ::/0;
    
}

location /auth/ {
    auth_basic "Zone $uri";
    auth_basic_user_file users;
    add_header X-User $remote_user;
}
location /auth/off/ {
    auth_basic off;
    
}
location /auth/missing/ {
    auth_basic "m";
    auth_basic_user_file nonexistent;
    
}
location /any/ {
    satisfy any;
    allow 10.1.1.1;
    deny all;
    auth_basic "any";
    auth_basic_user_file users;
    
}

location /ar/ {
    auth_request /check;
    auth_request_set $got "$uri:$http_x_verdict";
    error_page 401 403 = @err;
    add_header X-Got "who=$got";
}
location @err {
    return 418 "refused who=$got\n";
}
location /ar500/ {
    auth_request /check;
    
}
location = /check {
    internal;
    if ($http_x_verdict = "204") { return 204; }
    if ($http_x_verdict = "401") { return 401; }
    if ($http_x_verdict = "302") { return 302 /elsewhere; }
    return 403;
}
"""



def sha(pw: str) -> str:
    return "{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()).decode()


USERS = (
    "# a comment line alice:{PLAIN}wrong\n"
    "\rcr:{PLAIN}x\n"
    "nocolon{PLAIN}x\n"
    "alice:{PLAIN}secret:comment after the field\n"
    "bob:" + sha("hunter2") + "\n"
    "longname:{PLAIN}long\n"
    "\n"
    "last:{PLAIN}eof"          # no LF at the end
)


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("access") / "prefix")
    prefix.write("conf/users", USERS)
    for path in FILES:
        prefix.write("html" + path, "file\n")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER), ports=port)
    yield z, port, prefix
    z.cleanup()


FILES = ["/rules/x", "/rules/log", "/only6/x", "/auth/x", "/auth/y", "/auth/z",
         "/auth/off/x", "/auth/missing/x", "/any/index.html", "/ar/x", "/ar500/x"]


def get(port, path, ip=None, headers=None):
    h = dict(headers or {})
    if ip:
        h["X-Real-IP"] = ip
    return zh.http_request(port, "GET", path, headers=h)


def basic(user, pw):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{pw}".encode()).decode()}


@pytest.mark.parametrize("ip,status", [
    ("192.168.1.1", 403),
    ("192.168.1.2", 200),
    ("10.0.0.1", 403),
    ("2001:db8::1", 200),
    ("2001:db9::1", 403),
    # mapped client with IPv4 rules present: judged by the IPv4 rules only
    ("::ffff:192.168.1.2", 200),
    ("::ffff:192.168.1.1", 403),
])
def test_rules_in_order(srv, ip, status):
    _, port, _ = srv
    assert get(port, "/rules/x", ip).status == status


def test_mapped_client_with_only_ipv6_rules(srv):
    _, port, _ = srv
    assert get(port, "/only6/x", "::ffff:10.1.2.3").status == 200
    assert get(port, "/only6/x", "::ffff:11.1.2.3").status == 403
    # a plain IPv4 client: no IPv4 rules, so the module has no opinion
    assert get(port, "/only6/x", "11.1.2.3").status == 200


def test_denial_is_logged(srv):
    _, port, prefix = srv
    assert get(port, "/rules/log", "10.0.0.77").status == 403
    assert zh.wait_until(lambda: "access forbidden by rule" in prefix.error_log(),
                         zh.START_TIMEOUT)


def test_level_with_a_rule_ignores_the_upper_levels(zelva, port):
    conf = zh.http_conf(port, server="""
        set_real_ip_from 127.0.0.1;
        deny 10.0.0.0/8;
        location /none/ { }
        location /own/ { allow 10.9.9.9; }
    """)
    for path in ("/none/index.html", "/own/index.html"):
        zelva.prefix.write("html" + path, "file\n")
    zelva.start(conf, ports=port)
    assert get(port, "/none/", "10.1.1.1").status == 403
    assert get(port, "/none/", "11.1.1.1").status == 200
    assert get(port, "/own/", "10.1.1.1").status == 200
    assert get(port, "/own/", "10.9.9.9").status == 200


@pytest.mark.parametrize("arg,message", [
    ("10.0.0.300", 'invalid parameter "10.0.0.300"'),
    ("nonsense", 'invalid parameter "nonsense"'),
])
def test_bad_rule_stops_the_load(zelva, port, arg, message):
    res = zelva.test_config(zh.http_conf(port, server=f"allow {arg};"))
    assert res.returncode != 0
    assert message in res.err


def test_low_bits_warning(zelva, port):
    res = zelva.test_config(zh.http_conf(port, server="allow 10.1.2.3/8;"))
    assert res.returncode == 0, res
    assert "low address bits of 10.1.2.3/8 are meaningless" in res.err


@pytest.mark.parametrize("user,pw,status", [
    ("alice", "secret", 200),
    ("alice", "wrong", 401),
    ("bob", "hunter2", 200),
    ("bob", "hunter3", 401),
    ("last", "eof", 200),
    ("nocolon", "x", 401),
    ("cr", "x", 401),
    ("long", "long", 401),          # a prefix of a stored name
    ("longnamex", "long", 401),     # longer than the stored name
    ("#", "x", 401),
])
def test_basic_users(srv, user, pw, status):
    _, port, _ = srv
    r = get(port, "/auth/x", headers=basic(user, pw))
    assert r.status == status
    if status == 200:
        assert r.header("X-User") == user
    else:
        assert r.header("WWW-Authenticate") == 'Basic realm="Zone /auth/x"'


def test_basic_without_credentials_is_challenged(srv):
    _, port, prefix = srv
    r = get(port, "/auth/y")
    assert r.status == 401
    assert r.header("WWW-Authenticate") == 'Basic realm="Zone /auth/y"'
    assert zh.wait_until(lambda: "no user/password was provided for basic authentication"
                         in prefix.error_log(), zh.START_TIMEOUT)


def test_basic_mismatch_logs_without_secrets(srv):
    _, port, prefix = srv
    assert get(port, "/auth/z", headers=basic("alice", "badpass")).status == 401
    assert zh.wait_until(lambda: 'user "alice": password mismatch' in prefix.error_log(),
                         zh.START_TIMEOUT)
    assert get(port, "/auth/z", headers=basic("nobody", "x")).status == 401
    assert zh.wait_until(lambda: 'user "nobody" was not found in' in prefix.error_log(),
                         zh.START_TIMEOUT)
    log = prefix.error_log()
    assert "secret" not in log and "badpass" not in log


def test_basic_off_and_missing_file(srv):
    _, port, _ = srv
    assert get(port, "/auth/off/x").status == 200
    assert get(port, "/auth/missing/x", headers=basic("alice", "secret")).status == 403


def test_satisfy_any(srv):
    _, port, _ = srv
    assert get(port, "/any/", "10.1.1.1").status == 200
    assert get(port, "/any/", "10.1.1.2", basic("alice", "secret")).status == 200
    r = get(port, "/any/", "10.1.1.2")
    assert r.status == 401
    assert r.header("WWW-Authenticate") == 'Basic realm="any"'


def test_auth_request_allows_on_2xx_and_sets_variables(srv):
    _, port, _ = srv
    r = get(port, "/ar/x", headers={"X-Verdict": "204"})
    assert r.status == 200
    # evaluated in the subrequest: its URI, the main request's headers
    assert r.header("X-Got") == "who=/check:204"


def test_auth_request_403_and_variables_in_error_page(srv):
    _, port, _ = srv
    r = get(port, "/ar/x", headers={"X-Verdict": "403"})
    assert r.status == 418
    assert r.body == b"refused who=/check:403\n"


def test_auth_request_401(srv):
    _, port, _ = srv
    r = get(port, "/ar500/x", headers={"X-Verdict": "401"})
    assert r.status == 401
    # the subrequest sent no challenge, so none is copied
    assert r.header_all("WWW-Authenticate") == []
    r = get(port, "/ar/x", headers={"X-Verdict": "401"})
    assert r.status == 418 and r.body == b"refused who=/check:401\n"


def test_auth_request_unexpected_status(srv):
    _, port, prefix = srv
    assert get(port, "/ar500/x", headers={"X-Verdict": "302"}).status == 500
    assert zh.wait_until(lambda: "auth request unexpected status: 302" in prefix.error_log(),
                         zh.START_TIMEOUT)


def test_auth_request_set_needs_a_dollar(zelva, port):
    res = zelva.test_config(zh.http_conf(port, server="auth_request_set foo $uri;"))
    assert res.returncode != 0
    assert 'invalid variable name "foo"' in res.err


@pytest.mark.parametrize("pad", [2030, 2040, 2047, 2048, 4090])
def test_stored_field_across_reads(zelva, port, pad):
    # comment lines push the matching line across the 2048-byte pieces the
    # file is read in
    filler = ("#" + "x" * 98 + "\n") * (pad // 100) + "#" * (pad % 100 or 1) + "\n"
    zelva.prefix.write("conf/users", filler + "edge:{PLAIN}crossing-the-boundary\nz:{PLAIN}z\n")
    zelva.prefix.write("html/index.html", "file\n")
    zelva.start(zh.http_conf(port, server='auth_basic "b"; auth_basic_user_file users;'),
                ports=port)
    assert get(port, "/", headers=basic("edge", "crossing-the-boundary")).status == 200
    assert get(port, "/", headers=basic("edge", "crossing-the")).status == 401
    assert get(port, "/", headers=basic("z", "z")).status == 200


def test_stored_field_longer_than_the_buffer(zelva, port):
    # only the first 2048 bytes of a stored value take part
    zelva.prefix.write("conf/users", "u:{PLAIN}" + "p" * 3000 + "\n")
    zelva.prefix.write("html/index.html", "file\n")
    zelva.start(zh.http_conf(port, server='auth_basic "b"; auth_basic_user_file users;'),
                ports=port)
    assert get(port, "/", headers=basic("u", "p" * (2048 - 7))).status == 200
    assert get(port, "/", headers=basic("u", "p" * 3000)).status == 401
