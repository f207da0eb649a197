"""FastCGI with php-fpm: a private pool on a loopback port (one per test)
behind `fastcgi_pass`.

What is shown:
* a script sees the parameters the configuration passes and the request's
  header lines as HTTP_ parameters;
* a body with Content-Length and a chunked body reach php://input whole;
* status and header lines set by the script come back, the Status header
  itself does not;
* output flushed in many pieces arrives whole and in order;
* text the script writes to stderr is logged as "FastCGI sent in stderr";
* with `fastcgi_keep_conn on` and an upstream keepalive cache, requests
  share one connection to php-fpm;
* `fastcgi_cache` serves a stored answer again without running the script.
"""

import os

import pytest

import zelva_harness as zh
from . import app_peers as ap

PARAMS = """
fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
fastcgi_param SCRIPT_NAME $fastcgi_script_name;
fastcgi_param PATH_INFO $fastcgi_path_info;
fastcgi_param REQUEST_METHOD $request_method;
fastcgi_param QUERY_STRING $query_string;
fastcgi_param CONTENT_TYPE $content_type;
fastcgi_param CONTENT_LENGTH $content_length;
fastcgi_param REQUEST_URI $request_uri;
fastcgi_param SERVER_PROTOCOL $server_protocol;
fastcgi_param GATEWAY_INTERFACE CGI/1.1;
fastcgi_param REMOTE_ADDR $remote_addr;
fastcgi_param SERVER_PORT $server_port;
fastcgi_param SERVER_NAME $server_name;
fastcgi_param EMPTY_ONE $arg_none if_not_empty;
"""

SCRIPTS = {
    "env.php": "<?php header('Content-Type: text/plain');\n"
               "foreach ($_SERVER as $k => $v) { if (is_string($v)) echo \"$k=$v\\n\"; }\n",
    "body.php": "<?php header('Content-Type: text/plain');\n"
                "$b = file_get_contents('php://input');\n"
                "echo strlen($b), ':', md5($b);\n",
    "status.php": "<?php http_response_code(201); header('X-App: yes');\n"
                  "header('Set-Cookie: a=1'); echo 'made';\n",
    "gone.php": "<?php header('Status: 410 Gone Away'); echo 'gone';\n",
    "pieces.php": "<?php header('Content-Type: text/plain');\n"
                  "for ($i = 0; $i < 200; $i++) { echo str_pad($i, 6, '-'), \"\\n\"; flush(); }\n",
    "stderr.php": "<?php error_log('oops from php'); echo 'ok';\n",
    "pid.php": "<?php echo getmypid();\n",
}


@pytest.fixture
def fpm(prefix):
    port = zh.free_port()
    peer = ap.start_php_fpm(prefix.path("fpm"), port)
    yield peer
    peer.stop()


def start(zelva, port, fpm, extra="", http=""):
    for name, text in SCRIPTS.items():
        zelva.prefix.write(f"html/{name}", text)
    server = f"""
location ~ \\.php(/|$) {{
    fastcgi_split_path_info ^(.+\\.php)(/.*)$;
    fastcgi_pass 127.0.0.1:{fpm.port};
{PARAMS}
{extra}
}}
"""
    zelva.start(zh.http_conf(port, server=server, http=http), ports=port)


def env_of(resp):
    return dict(line.split("=", 1) for line in resp.text.splitlines() if "=" in line)


def test_server_parameters(zelva, port, fpm):
    start(zelva, port, fpm)
    r = zh.http_request(port, path="/env.php/extra/path?x=1&y=2",
                        headers=[("X-Foo-Bar", "baz"), ("Accept", "a/b"), ("Accept", "c/d"),
                                 ("Cookie", "k=1"), ("Cookie", "l=2")])
    assert r.status == 200, r.raw
    env = env_of(r)
    root = str(zelva.prefix.path("html"))
    assert env["SCRIPT_FILENAME"] == root + "/env.php"
    assert env["SCRIPT_NAME"] == "/env.php"
    assert env["PATH_INFO"] == "/extra/path"
    assert env["QUERY_STRING"] == "x=1&y=2"
    assert env["REQUEST_METHOD"] == "GET"
    assert env["REQUEST_URI"] == "/env.php/extra/path?x=1&y=2"
    assert env["GATEWAY_INTERFACE"] == "CGI/1.1"
    assert env["SERVER_PORT"] == str(port)
    assert env["HTTP_X_FOO_BAR"] == "baz"
    assert env["HTTP_ACCEPT"] == "a/b, c/d"
    assert env["HTTP_COOKIE"] == "k=1; l=2"
    assert env["HTTP_HOST"] == "localhost"
    assert "EMPTY_ONE" not in env


# (php-fpm reads a body only with CONTENT_LENGTH: a chunked body streamed
# without one is shown with the raw responder)
@pytest.mark.parametrize("chunked,buffering", [(False, "on"), (False, "off"), (True, "on")])
def test_request_body(zelva, port, fpm, chunked, buffering):
    start(zelva, port, fpm, extra=f"fastcgi_request_buffering {buffering};")
    body = os.urandom(70000)
    if chunked:
        data = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7000]), body[i:i + 7000])
                        for i in range(0, len(body), 7000)) + b"0\r\n\r\n"
        req = zh.build_request("POST", "/body.php", [("Transfer-Encoding", "chunked"),
                                                    ("Connection", "close")], data)
    else:
        req = zh.build_request("POST", "/body.php", [("Connection", "close")], body)
    with zh.HttpConnection(port) as c:
        c.send(req)
        r = c.read_response("POST")
    import hashlib
    assert r.status == 200, r.raw
    assert r.text == f"{len(body)}:{hashlib.md5(body).hexdigest()}"


def test_status_and_headers(zelva, port, fpm):
    start(zelva, port, fpm)
    r = zh.http_request(port, path="/status.php")
    assert r.status == 201
    assert r.header("X-App") == "yes"
    assert r.header("Set-Cookie") == "a=1"
    assert r.body == b"made"
    r = zh.http_request(port, path="/gone.php")
    assert (r.status, r.reason) == (410, "Gone Away")
    assert r.header("Status") is None
    assert r.body == b"gone"


@pytest.mark.parametrize("buffering", ["on", "off"])
def test_output_in_many_pieces(zelva, port, fpm, buffering):
    start(zelva, port, fpm, extra=f"fastcgi_buffering {buffering};")
    r = zh.http_request(port, path="/pieces.php")
    assert r.status == 200
    assert r.text == "".join(str(i).ljust(6, "-") + "\n" for i in range(200))


def test_stderr_is_logged(zelva, port, fpm):
    start(zelva, port, fpm)
    r = zh.http_request(port, path="/stderr.php")
    assert r.status == 200 and r.body == b"ok"
    zh.wait_until(lambda: 'FastCGI sent in stderr: "PHP message: oops from php"' in
                  zelva.prefix.error_log(), what="stderr line")


def test_keep_conn_reuses_connections(zelva, port, fpm):
    for name, text in SCRIPTS.items():
        zelva.prefix.write(f"html/{name}", text)
    http = f"upstream fpm {{ server 127.0.0.1:{fpm.port}; keepalive 4; }}"
    server = f"""
location ~ \\.php$ {{
    fastcgi_pass fpm;
    fastcgi_keep_conn on;
{PARAMS}
}}
"""
    zelva.start(zh.http_conf(port, server=server, http=http), ports=port)
    pids = set()
    for _ in range(6):
        r = zh.http_request(port, path="/pid.php")
        assert r.status == 200
        pids.add(r.text)
    # one connection, so one php-fpm child served all
    assert len(pids) == 1
    established = [l for l in open("/proc/net/tcp").read().splitlines()[1:]
                   if l.split()[2].endswith(":%04X" % fpm.port) and l.split()[3] == "01"]
    assert len(established) == 1, established


def test_cache_hit(zelva, port, fpm):
    """A php-fpm answer stored by fastcgi_cache is served again without
    running the script: the same microsecond stamp, a HIT."""
    zelva.prefix.write("html/stamp.php", "<?php header('Content-Type: text/plain');\n"
                                         "error_log('stamp ran'); echo microtime(true);\n")
    start(zelva, port, fpm, http="fastcgi_cache_path cache levels=1:2 keys_zone=php:1m;",
          extra="fastcgi_cache php; fastcgi_cache_key $request_method$request_uri;"
                "fastcgi_cache_valid 200 1m; add_header X-Cache $upstream_cache_status;")
    first = zh.http_request(port, path="/stamp.php")
    again = zh.http_request(port, path="/stamp.php")
    other = zh.http_request(port, path="/stamp.php?b=1")
    assert (first.status, first.header("X-Cache")) == (200, "MISS")
    assert (again.status, again.header("X-Cache"), again.body) == (200, "HIT", first.body)
    assert again.header("Content-Type") == first.header("Content-Type")
    assert other.header("X-Cache") == "MISS" and other.body != first.body
    zh.wait_until(lambda: zelva.prefix.error_log().count("stamp ran") == 2, what="two runs")
