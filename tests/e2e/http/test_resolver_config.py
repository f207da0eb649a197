"""The resolver and resolver_timeout directives of the http block through
-t: name servers with their parameters load at every level, and each bad
word stops the load with its own text and position."""

import pytest

import zelva_harness as zh


def test_resolvers_load_at_every_level(zelva, port):
    conf = zh.http_conf(port, http="resolver 127.0.0.1 [::1]:5353 valid=30s ipv6=off;\n"
                                   "resolver_timeout 5s;",
                        server="resolver 127.0.0.2 ipv4=on;\n"
                               "location /x { resolver 127.0.0.3:53; resolver_timeout 1s; }")
    result = zelva.test_config(conf)
    assert result.returncode == 0, result
    assert "test is successful" in result.err


@pytest.mark.parametrize("words, message", [
    ("127.0.0.1 valid=never", "invalid parameter: valid=never"),
    ("127.0.0.1 ipv6=no", "invalid parameter: ipv6=no"),
    ("127.0.0.1 ipv4=off ipv6=off", '"ipv4" and "ipv6" cannot both be "off"'),
    ("valid=10s", "no name servers defined"),
    ("127.0.0.1:65536", 'invalid port in resolver "127.0.0.1:65536"'),
])
def test_bad_words_stop_the_load(zelva, port, words, message):
    conf = zh.http_conf(port, http=f"resolver {words};")
    result = zelva.test_config(conf)
    assert result.returncode == 1, result
    line = next(n for n, text in enumerate(conf.splitlines(), 1) if "resolver " in text)
    assert f"zelva: [emerg] {message} in {zelva.prefix.conf_file}:{line}" in result.err_lines


def test_a_second_resolver_is_duplicate(zelva, port):
    conf = zh.http_conf(port, server="resolver 127.0.0.1;\nresolver 127.0.0.2;")
    result = zelva.test_config(conf)
    assert result.returncode == 1, result
    assert any('"resolver" directive is duplicate' in l for l in result.err_lines), result
