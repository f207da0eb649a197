"""The http block through -t: configurations with several servers,
addresses, names and nested locations load; every check of the block, of
listen, server_name and location and of the core directives stops the
load with its own text and position; warnings leave it going.

Console texts are compared byte for byte (LF line ends). Messages the
parser reports carry " in <file>:<line>"; those of the block's final
checks (duplicate locations, server-name tables) carry no position of
their own, and checks made while merging point at the end of the http
block. -t opens the listening sockets, so every listen uses a free
loopback port.
"""

import pytest

import zelva_harness as zh


def ok_text(conf, *warnings: str) -> bytes:
    text = "".join(f"zelva: [warn] {w}\n" for w in warnings)
    return (text + f"zelva: the configuration file {conf} syntax is ok\n"
            f"zelva: configuration file {conf} test is successful\n").encode()


def failed_text(conf, *emerg: str, syntax_ok: bool = False) -> bytes:
    text = f"zelva: the configuration file {conf} syntax is ok\n" if syntax_ok else ""
    text += "".join(f"zelva: [emerg] {m}\n" for m in emerg)
    return (text + f"zelva: configuration file {conf} test failed\n").encode()


def line_of(text: str, needle: str, nth: int = 1) -> int:
    """The 1-based line of the nth line that holds `needle`."""
    seen = 0
    for number, line in enumerate(text.splitlines(), 1):
        if needle in line:
            seen += 1
            if seen == nth:
                return number
    raise AssertionError(f"{needle!r} not in the configuration")


def one_server(port: int, body: str, http: str = "") -> str:
    """events, and an http block with one server on 127.0.0.1:<port>."""
    return ("events {\n}\n"
            "http {\n"
            f"{http}"
            "    server {\n"
            f"        listen 127.0.0.1:{port};\n"
            f"{body}"
            "    }\n"
            "}\n")


@pytest.fixture
def ports():
    """Three distinct free loopback ports."""
    found = []
    while len(found) < 3:
        p = zh.free_port()
        if p not in found:
            found.append(p)
    return found


def check_fails(zelva, prefix, text: str, message: str, needle: str | None = None,
                nth: int = 1, syntax_ok: bool = False):
    """The load fails with `message`, followed by " in <conf>:<line of
    needle>" when a needle is given."""
    r = zelva.test_config(text)
    conf = prefix.conf_file
    if needle is not None:
        message += f" in {conf}:{line_of(text, needle, nth)}"
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", failed_text(conf, message, syntax_ok=syntax_ok)), r


# --------------------------------------------------------------------------
# Configurations that load


def test_servers_addresses_names_and_locations_load(zelva, prefix, ports):
    p1, p2, p3 = ports
    text = f"""
events {{
}}
http {{
    server_names_hash_bucket_size 40;
    server {{
        listen {p1};
        listen 127.0.0.1:{p2} default_server;
        server_name example.com *.example.com www.example.* ~^(?<sub>.+)\\.example\\.net$;
        root html/$sub;
        location / {{ }}
        location = /exact {{ }}
        location /exact {{ }}
        location ^~ /static/ {{ }}
        location ~ \\.(gif|jpg)$ {{ }}
        location ~* \\.PNG$ {{ }}
        location /a/ {{
            location /a/b/ {{
                location /a/b/c/ {{ }}
                location ~ \\.x$ {{ }}
            }}
        }}
        location @fallback {{ }}
    }}
    server {{
        listen 127.0.0.1:{p1};
        listen 127.0.0.1:{p2};
        server_name .other.org $hostname;
        location /up/ {{
            limit_except GET POST {{ }}
        }}
    }}
    server {{
        listen 127.0.0.2:{p1} bind;
        listen 127.0.0.2:{p3} so_keepalive=on;
        server_name two;
    }}
}}
"""
    r = zelva.test_config(text)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", ok_text(prefix.conf_file)), r


def test_platform_ignored_listen_parameters_keep_loading(zelva, prefix, port):
    text = one_server(port, "", http="").replace(
        f"listen 127.0.0.1:{port};",
        f"listen 127.0.0.1:{port} deferred reuseport multipath accept_filter=x;")
    r = zelva.test_config(text)
    conf = prefix.conf_file
    n = line_of(text, "deferred")
    expected = "".join(f"zelva: [emerg] {m} in {conf}:{n}\n" for m in (
        "the deferred accept is not supported on this platform, ignored",
        "reuseport is not supported on this platform, ignored",
        "multipath is not supported on this platform, ignored",
        'accept filters "accept_filter=x" are not supported on this platform, ignored'))
    assert (r.returncode, r.stderr) == (0, expected.encode() + ok_text(conf)), r


# --------------------------------------------------------------------------
# Warnings: the load goes on


def test_warnings(zelva, prefix, ports):
    p1, p2, _ = ports
    text = f"""events {{
}}
http {{
    types {{
        text/html html;
        text/plain html;
    }}
    send_lowat 100;
    server {{
        listen 127.0.0.1:{p1} backlog=100;
        listen 127.0.0.1:{p2} http2;
        server_name a/b shared.test;
    }}
    server {{
        listen 127.0.0.1:{p1} proxy_protocol;
        server_name shared.test;
    }}
}}
"""
    r = zelva.test_config(text)
    conf = prefix.conf_file
    p1text = f"127.0.0.1:{p1}"
    assert (r.returncode, r.stdout) == (0, b""), r
    assert r.stderr == ok_text(
        conf,
        'duplicate extension "html", content type: "text/plain", '
        f'previous content type: "text/html" in {conf}:{line_of(text, "text/plain")}',
        f'"send_lowat" is not supported, ignored in {conf}:{line_of(text, "send_lowat")}',
        'the "listen ... http2" directive is deprecated, use the "http2" directive '
        f'instead in {conf}:{line_of(text, "http2")}',
        f'server name "a/b" has suspicious symbols in {conf}:{line_of(text, "a/b")}',
        f"protocol options redefined for {p1text} in {conf}:{line_of(text, 'proxy_protocol')}",
        f'conflicting server name "shared.test" on {p1text}, ignored'), r


def test_protocol_listen_then_plain_listen_redefines_protocols(zelva, prefix, ports):
    p1 = ports[0]
    text = f"""events {{
}}
http {{
    server {{
        listen 127.0.0.1:{p1} proxy_protocol;
        server_name a;
    }}
    server {{
        listen 127.0.0.1:{p1};
        server_name b;
    }}
}}
"""
    r = zelva.test_config(text)
    conf = prefix.conf_file
    n = line_of(text, "listen", 2)
    # Two servers without names would share the empty name: named here.
    assert (r.returncode, r.stderr) == (0, ok_text(
        conf, f"protocol options redefined for 127.0.0.1:{p1} in {conf}:{n}")), r


# --------------------------------------------------------------------------
# The http block, servers and listens


def test_second_http_block_is_duplicate(zelva, prefix, port):
    text = one_server(port, "") + "http {\n}\n"
    check_fails(zelva, prefix, text, '"http" directive is duplicate', "http {", nth=2)


@pytest.mark.parametrize("second, message", [
    ("default_server", "a duplicate default server for {addr}"),
    ("backlog=10", "duplicate listen options for {addr}"),
])
def test_two_servers_on_one_address(zelva, prefix, port, second, message):
    addr = f"127.0.0.1:{port}"
    first = "default_server" if second == "default_server" else "backlog=20"
    text = f"""events {{
}}
http {{
    server {{
        listen {addr} {first};
    }}
    server {{
        listen {addr} {second};
    }}
}}
"""
    check_fails(zelva, prefix, text, message.format(addr=addr), f"{addr} {second}",
                nth=2 if first == second else 1)


def test_duplicate_listen_in_one_server(zelva, prefix, port):
    addr = f"127.0.0.1:{port}"
    text = one_server(port, f"        listen {addr};\n")
    check_fails(zelva, prefix, text, f"a duplicate listen {addr}", f"listen {addr}", nth=2)


@pytest.mark.parametrize("params, message", [
    ("backlog=0", 'invalid backlog "backlog=0"'),
    ("backlog=x", 'invalid backlog "backlog=x"'),
    ("rcvbuf=1q", 'invalid rcvbuf "rcvbuf=1q"'),
    ("sndbuf=", 'invalid sndbuf "sndbuf="'),
    ("ipv6only=maybe", 'invalid ipv6only flags "maybe"'),
    ("so_keepalive=30m::10",
     'the "so_keepalive" parameter accepts only "on" or "off" on this platform'),
    ("quic", 'the "quic" parameter requires zlv_http_v3_module'),
    ("bogus", 'invalid parameter "bogus"'),
])
def test_listen_parameters(zelva, prefix, port, params, message):
    text = one_server(port, "").replace(f"127.0.0.1:{port};", f"127.0.0.1:{port} {params};")
    check_fails(zelva, prefix, text, message, "listen")


@pytest.mark.parametrize("address, message", [
    ("127.0.0.1:0", 'invalid port in "127.0.0.1:0" of the "listen" directive'),
    ("unix:/tmp/x.sock", 'the unix domain sockets are not supported on this platform in '
                         '"unix:/tmp/x.sock" of the "listen" directive'),
])
def test_listen_addresses(zelva, prefix, port, address, message):
    text = one_server(port, "").replace(f"127.0.0.1:{port}", address)
    check_fails(zelva, prefix, text, message, "listen")


@pytest.mark.parametrize("name, message", [
    ("*foo", 'server name "*foo" is invalid'),
    ("*.", 'server name "*." is invalid'),
    (".", 'server name "." is invalid'),
    ("~", 'empty regex in server name "~"'),
])
def test_server_name_checks(zelva, prefix, port, name, message):
    text = one_server(port, f"        server_name {name};\n")
    check_fails(zelva, prefix, text, message, "server_name")


def test_invalid_wildcard_is_found_when_names_are_hashed(zelva, prefix, port):
    addr = f"127.0.0.1:{port}"
    text = f"""events {{
}}
http {{
    server {{
        listen {addr};
        server_name www.*.com;
    }}
    server {{
        listen {addr};
    }}
}}
"""
    check_fails(zelva, prefix, text, f'invalid server name or wildcard "www.*.com" on {addr}')


# --------------------------------------------------------------------------
# Locations


@pytest.mark.parametrize("body, message, needle", [
    ("location /a { }\nlocation /a { }\n", 'duplicate location "/a" in {conf}:{line}', None),
    ("location ^~ /a { }\nlocation /A { }\n", 'duplicate location "/A" in {conf}:{line}', None),
    ("location = /a { }\nlocation = /a { }\n", 'duplicate location "/a" in {conf}:{line}', None),
    ("location /a { location /b { } }\n", 'location "/b" is outside location "/a"',
     "location /b"),
    ("location /abc { location /ab { } }\n", 'location "/ab" is outside location "/abc"',
     "location /ab "),
    ("location = /a { location /a/b { } }\n",
     'location "/a/b" cannot be inside the exact location "/a"', "location /a/b"),
    ("location @n { location /x { } }\n",
     'location "/x" cannot be inside the named location "@n"', "location /x"),
    ("location /a { location @x { } }\n",
     'named location "@x" can be on the server level only', "location @x"),
    ("location == /a { }\n", 'invalid location modifier "=="', "location =="),
    ('location ~ "(" { }\n', 'pcre2_compile() failed: missing closing parenthesis in "("',
     "location ~"),
])
def test_location_checks(zelva, prefix, port, body, message, needle):
    body = "".join(f"        {line}\n" for line in body.splitlines())
    text = one_server(port, body)
    conf = prefix.conf_file
    if needle is None:
        # The second of the two, named by its own position.
        message = message.format(conf=conf, line=line_of(text, "location", 2))
    check_fails(zelva, prefix, text, message, needle)


def test_nested_locations_inherit_and_regex_may_nest_anywhere(zelva, prefix, port):
    body = ("        location /a/ {\n"
            "            client_max_body_size 1k;\n"
            "            location ~ ^/elsewhere { }\n"
            "            location /a/b/ { }\n"
            "        }\n")
    r = zelva.test_config(one_server(port, body))
    assert (r.returncode, r.stderr) == (0, ok_text(prefix.conf_file)), r


# --------------------------------------------------------------------------
# The core directives


@pytest.mark.parametrize("directive, message", [
    ("connection_pool_size 100;", "the pool size must be no less than 112"),
    ("connection_pool_size 120;", "the pool size must be a multiple of 16"),
    ("request_pool_size 64;", "the pool size must be no less than 112"),
    ("request_pool_size 4100;", "the pool size must be a multiple of 16"),
    ("location /l/ { connection_pool_size 512; }",
     '"connection_pool_size" directive is not allowed here'),
    ("location /l/ { listen 80; }", '"listen" directive is not allowed here'),
    ("location /l/ { server_name x; }", '"server_name" directive is not allowed here'),
])
def test_server_level_checks(zelva, prefix, port, directive, message):
    text = one_server(port, f"        {directive}\n")
    check_fails(zelva, prefix, text, message, directive)


@pytest.mark.parametrize("directive, message", [
    ("aio on;", '"aio on" is unsupported on this platform'),
    ("aio threads;", '"aio threads" is unsupported on this platform'),
    ("aio threads=pool;", '"aio threads" is unsupported on this platform'),
    ("aio sometimes;", '"aio" directive invalid value'),
    ("error_page 499 /x;", 'invalid value "499"'),
    ("error_page 299 /x;", 'value "299" must be between 300 and 599'),
    ("error_page 600 /x;", 'value "600" must be between 300 and 599'),
    ("error_page 40x /x;", 'invalid value "40x"'),
    ("error_page =404 /x;", 'invalid value "=404"'),
    ("error_page 404 =4x /x;", 'invalid value "=4x"'),
    ("keepalive_timeout abc;", '"keepalive_timeout" directive invalid value'),
    ("keepalive_timeout 10s x;", '"keepalive_timeout" directive invalid value'),
    ("keepalive_timeout 1 2 3;", 'invalid number of arguments in "keepalive_timeout" directive'),
    ("directio sometimes;", '"directio" directive invalid value'),
    ("open_file_cache max=0;", 'invalid "open_file_cache" parameter "max=0"'),
    ("open_file_cache inactive=20s;", '"open_file_cache" must have the "max" parameter'),
    ("open_file_cache max=10 when=5;", 'invalid "open_file_cache" parameter "when=5"'),
    ("root /x/$document_root;", 'the $document_root variable cannot be used in the "root" '
                                'directive'),
    ("root /x/${realpath_root}/y;", 'the $realpath_root variable cannot be used in the "root" '
                                    'directive'),
    ("limit_rate 10q;", '"limit_rate" directive invalid value'),
    ("client_max_body_size big;", '"client_max_body_size" directive invalid value'),
    ("satisfy some;", 'invalid value "some"'),
    ("gzip_disable (;", 'pcre2_compile() failed: missing closing parenthesis in "("'),
])
def test_core_directive_checks(zelva, prefix, port, directive, message):
    text = one_server(port, f"        location /l/ {{\n            {directive}\n        }}\n")
    check_fails(zelva, prefix, text, message, directive)


@pytest.mark.parametrize("first, second, message", [
    ("root /a;", "alias /b;", '"alias" directive is duplicate, "root" directive was specified '
                              'earlier'),
    ("alias /a;", "root /b;", '"root" directive is duplicate, "alias" directive was specified '
                              'earlier'),
    ("root /a;", "root /b;", '"root" directive is duplicate'),
    ("alias /a;", "alias /b;", '"alias" directive is duplicate'),
    ("keepalive_timeout 5;", "keepalive_timeout 6;", '"keepalive_timeout" directive is duplicate'),
    ("internal;", "internal;", '"internal" directive is duplicate'),
    ("aio off;", "aio off;", '"aio" directive is duplicate'),
    ("limit_except GET { }", "limit_except POST { }", '"limit_except" directive is duplicate'),
    ("open_file_cache off;", "open_file_cache off;", '"open_file_cache" directive is duplicate'),
])
def test_directives_given_twice(zelva, prefix, port, first, second, message):
    body = f"        location /l/ {{\n            {first}\n            {second}\n        }}\n"
    text = one_server(port, body)
    check_fails(zelva, prefix, text, message, second, nth=2 if first == second else 1)


def test_alias_in_named_location(zelva, prefix, port):
    text = one_server(port, "        location @n {\n            alias /x/;\n        }\n")
    check_fails(zelva, prefix, text,
                'the "alias" directive cannot be used inside the named location', "alias")


@pytest.mark.parametrize("methods", ["FOO", "GET FETCH"])
def test_limit_except_methods(zelva, prefix, port, methods):
    bad = methods.split()[-1]
    text = one_server(port, f"        location /l/ {{\n            limit_except {methods} {{ }}\n"
                            "        }\n")
    check_fails(zelva, prefix, text, f'invalid method "{bad}"', "limit_except")


def test_core_directives_that_load(zelva, prefix, port):
    body = """        keepalive_timeout 75s 60s;
        keepalive_disable msie6 safari;
        aio off;
        directio off;
        error_page 404 = /404.html;
        error_page 494 495 496 497 /400.html?from=tls;
        error_page 500 502 =200 /x;
        error_page 301 $scheme;
        location /l/ {
            limit_except get head delete { }
            open_file_cache max=10 inactive=30s;
            open_file_cache_valid 30s;
            limit_rate 10k;
            limit_rate_after 1m;
            gzip_disable msie6 "MSIE [4-6]\\.";
            gzip_proxied expired no-cache auth;
            alias /data/$1;
            internal;
        }
        location ~ ^/files/(?<name>.+)$ {
            root /data/$name;
            limit_rate $name;
        }
        types {
            text/html html htm;
            image/png png;
        }
        default_type application/octet-stream;
        client_body_temp_path temp/body 1 2;
        lingering_close always;
        server_tokens build;
        if_modified_since before;
"""
    r = zelva.test_config(one_server(port, body))
    assert (r.returncode, r.stderr) == (0, ok_text(prefix.conf_file)), r
    assert prefix.path("temp/body").is_dir()


def test_large_header_buffers_below_the_pool_size(zelva, prefix, port):
    text = one_server(port, "        large_client_header_buffers 4 256;\n",
                      http="    connection_pool_size 512;\n")
    # Checked while merging: the position is the end of the http block.
    check_fails(zelva, prefix, text,
                'the "large_client_header_buffers" size must be equal to or greater than '
                f'"connection_pool_size" in {prefix.conf_file}:{len(text.splitlines())}')


def test_unknown_variable_stops_the_load(zelva, prefix, port):
    text = one_server(port, "        root /data/$nosuchvariable;\n")
    check_fails(zelva, prefix, text, 'unknown "nosuchvariable" variable')


@pytest.mark.parametrize("value, message", [
    ("/data/$", "invalid variable name"),
    ("/data/${name", 'the closing bracket in "name" variable is missing'),
    ("/data/${}", "invalid variable name"),
])
def test_bad_variable_syntax(zelva, prefix, port, value, message):
    text = one_server(port, f"        root {value};\n")
    check_fails(zelva, prefix, text, message, "root")


def test_types_include_takes_one_file(zelva, prefix, port):
    text = one_server(port, "        types {\n            include a b;\n        }\n")
    check_fails(zelva, prefix, text, 'invalid number of arguments in "include" directive',
                "include")
