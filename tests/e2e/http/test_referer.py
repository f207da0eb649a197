"""Referer checking end to end: `valid_referers` with exact, wildcard and
URI-prefixed hosts, regexes, "none", "blocked" and "server_names", the
value of `$invalid_referer`, and the configuration errors.
"""

import pytest

import zelva_harness as zh

SHOW = 'return 200 "[$invalid_referer]\\n";'

SERVER = rf"""
server_name ~^re\d+\.example$;
location /plain/ {{ {SHOW} }}
location /ref/ {{
    valid_referers none blocked server_names example.com *.wild.org www.tail.*
                   site.net/allowed/ ~\.regex\.io(:\d+)?/ok;
    {SHOW}
}}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("referer") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER), ports=port)
    yield z, port
    z.cleanup()


def verdict(port, path, referer):
    headers = {} if referer is None else {"Referer": referer}
    r = zh.http_request(port, "GET", path, headers=headers)
    assert r.status == 200, r
    return r.body.decode().strip()


LONG = "a" * 257


@pytest.mark.parametrize("referer,value", [
    (None, "[]"),
    ("short", "[]"),                         # blocked: not a URL
    ("ftp://example.com/", "[]"),            # blocked
    ("http://example.com/x", "[]"),
    ("HTTPS://EXAMPLE.COM/x", "[]"),
    ("http://example.com:8080", "[]"),
    ("http://evil.com/", "[1]"),
    ("http://a.b.wild.org/", "[]"),
    ("http://wild.org.evil/", "[1]"),
    ("http://www.tail.anything/", "[]"),
    ("http://site.net/allowed/page", "[]"),
    ("http://site.net/Allowed/page", "[1]"),  # prefixes compare exactly
    ("http://site.net/other", "[1]"),
    ("http://site.net:81", "[1]"),           # empty path fails the prefix
    ("http://localhost/", "[]"),             # server_names
    ("http://re42.example/", "[]"),          # server name regex on the host
    ("http://x.regex.io:99/ok", "[]"),       # referer regex sees host, port and path
    ("http://x.regex.io/no", "[1]"),
    ("http://" + LONG + "/", "[1]"),
])
def test_valid_referers(srv, referer, value):
    _, port = srv
    assert verdict(port, "/ref/", referer) == value


def test_without_valid_referers_everything_is_valid(srv):
    _, port = srv
    assert verdict(port, "/plain/", "http://evil.com/") == "[]"
    assert verdict(port, "/plain/", None) == "[]"


def test_host_of_256_bytes_is_looked_up(zelva, port):
    host = "b" * 252 + ".com"
    zelva.start(zh.http_conf(port, server=f"valid_referers {host};\n"
                                               "referer_hash_bucket_size 512;\n" + SHOW), ports=port)
    assert verdict(port, "/", f"http://{host}/") == "[]"
    assert verdict(port, "/", f"http://x{host}/") == "[1]"


def test_without_referer_not_none(zelva, port):
    zelva.start(zh.http_conf(port, server="valid_referers example.com;\n" + SHOW), ports=port)
    assert verdict(port, "/", None) == "[1]"
    assert verdict(port, "/", "tiny") == "[1]"


@pytest.mark.parametrize("args,message", [
    ("none ~foo", 'the "none" or "blocked" referers are specified'),
    ("~", 'empty regex in "~"'),
    ("a.com a.com", 'conflicting parameter "a.com"'),
    ("*.a.*", 'invalid hostname or wildcard "*.a.*"'),
])
def test_configuration_errors(zelva, port, args, message):
    res = zelva.test_config(zh.http_conf(port, server=f"location / {{ valid_referers {args}; }}"))
    assert res.returncode != 0
    assert message in res.err
