"""The access log end to end: the default "combined" log, named formats with
built-in values, fixed text and variables under the three escaping modes,
access_log off and per-location logs, "if=" conditions, buffers flushed at
exit, by timer and on reopen, gzip-compressed buffers, file names with
variables (and the refusal of names that climb out with ".."), configuration
errors, and syslog targets of access_log and error_log with a Python UDP
socket as the collector.
"""

import gzip
import re
import socket
import time

import pytest

import zelva_harness as zh

COMBINED_RE = (r'127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
               r'"GET /index\.html HTTP/1\.1" 200 6 "-" "agent/1\.0"')


def lines_of(prefix, rel):
    """The lines of a log file (split at LF), [] while it is missing."""
    path = prefix.path(rel)
    if not path.exists():
        return []
    data = path.read_bytes()
    assert data == b"" or (data.endswith(b"\n") and b"\r" not in data), data
    return [line for line in data.decode("latin-1").split("\n") if line]


def wait_lines(prefix, rel, n, timeout=zh.START_TIMEOUT):
    return zh.wait_until(lambda: (lambda ls: ls if len(ls) >= n else None)(lines_of(prefix, rel)),
                         timeout, f"{n} lines in {rel}")


def start(zelva, port, server="", http=""):
    zelva.prefix.write("html/index.html", "hello\n")
    return zelva.start(zh.http_conf(port, server=server, http=http), ports=port)


class Collector:
    """A UDP socket on the loopback that receives syslog datagrams."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(zh.IO_TIMEOUT)
        self.port = self.sock.getsockname()[1]

    def receive(self, predicate=lambda d: True) -> bytes:
        """The next datagram that satisfies the predicate."""
        while True:
            data = self.sock.recv(65536)
            if predicate(data):
                return data

    def close(self):
        self.sock.close()


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


# --- formats -----------------------------------------------------------


def test_default_log_is_combined_with_crlf(zelva, prefix, port):
    start(zelva, port)
    resp = zh.http_request(port, path="/index.html", headers={"User-Agent": "agent/1.0"})
    assert resp.status == 200
    lines = wait_lines(prefix, "logs/access.log", 1)
    assert re.fullmatch(COMBINED_RE, lines[0]), lines[0]


def test_builtin_values_and_fixed_text(zelva, prefix, port):
    http = """
log_format t '12345678|$status|123456789|$request_length|$pipe|${status}x';
log_format v '$remote_addr:$status';
access_log logs/t.log t;
access_log logs/v.log v;
"""
    start(zelva, port, http=http)
    assert zh.http_request(port, path="/index.html").status == 200
    assert zh.http_request(port, path="/missing").status == 404
    req = zh.build_request(path="/index.html", headers={"Connection": "close"})
    lines = wait_lines(prefix, "logs/t.log", 2)
    assert lines[0] == f"12345678|200|123456789|{len(req)}|.|200x"
    assert lines[1].startswith("12345678|404|123456789|")
    assert lines[1].endswith("|.|404x")
    assert wait_lines(prefix, "logs/v.log", 2) == ["127.0.0.1:200", "127.0.0.1:404"]


def test_pipelined_request_and_sizes(zelva, prefix, port):
    http = """
log_format t '$pipe $bytes_sent $body_bytes_sent $request_time $msec';
access_log logs/t.log t;
"""
    start(zelva, port, http=http)
    with zh.HttpConnection(port) as c:
        c.send(zh.build_request(path="/index.html") * 2)
        first = c.read_response()
        second = c.read_response()
    lines = wait_lines(prefix, "logs/t.log", 2)
    sizes = [len(first.raw), len(second.raw)]
    f0, f1 = lines[0].split(" "), lines[1].split(" ")
    assert f0[0] == "." and f1[0] == "p"
    # The connection's count starts again with each request.
    assert int(f0[1]) == sizes[0] and int(f1[1]) == sizes[1]
    assert f0[2] == "6"
    assert re.fullmatch(r"\d+\.\d{3}", f0[3]) and re.fullmatch(r"\d{10,}\.\d{3}", f0[4])
    assert abs(float(f0[4]) - time.time()) < 300


@pytest.mark.parametrize("escape, missing, quoted", [
    ("", "-", r"a\x22b\x5C\x09"),
    ("escape=default", "-", r"a\x22b\x5C\x09"),
    ("escape=json", "", r'a\"b\\\t'),
    ("escape=none", "", 'a"b\\\t'),
])
def test_escaping_modes(zelva, prefix, port, escape, missing, quoted):
    http = f"""
log_format t {escape} '[$http_x_missing] [$http_user_agent]';
access_log logs/t.log t;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html", headers={"User-Agent": 'a"b\\\t'})
    assert wait_lines(prefix, "logs/t.log", 1) == [f"[{missing}] [{quoted}]"]


def test_high_bytes_are_escaped_by_default(zelva, prefix, port):
    http = """
log_format t '$http_x_data';
access_log logs/t.log t;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html", headers={"X-Data": "caf\xe9\x7f"})
    assert wait_lines(prefix, "logs/t.log", 1) == [r"caf\xE9\x7F"]


# --- where lines go ------------------------------------------------------


def test_off_at_server_and_a_location_of_its_own(zelva, prefix, port):
    http = "log_format t '$status $uri';"
    server = """
access_log off;
location /logged/ { access_log logs/loc.log t; }
"""
    prefix.write("html/logged/a.html", "a")
    start(zelva, port, server=server, http=http)
    assert zh.http_request(port, path="/index.html").status == 200
    assert zh.http_request(port, path="/logged/a.html").status == 200
    assert wait_lines(prefix, "logs/loc.log", 1) == ["200 /logged/a.html"]
    assert lines_of(prefix, "logs/access.log") == []


def test_several_logs_and_literal_conditions(zelva, prefix, port):
    http = """
log_format t '$status';
access_log logs/one.log t;
access_log logs/two.log t if=1;
access_log logs/never.log t if=0;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html")
    assert wait_lines(prefix, "logs/one.log", 1) == ["200"]
    assert wait_lines(prefix, "logs/two.log", 1) == ["200"]
    assert lines_of(prefix, "logs/never.log") == []


def test_condition_from_a_variable(zelva, prefix, port):
    http = """
log_format t '$args';
access_log logs/t.log t if=$arg_log;
"""
    start(zelva, port, http=http)
    for args in ("log=0", "log=", "other=1", "log=yes", "log=00"):
        zh.http_request(port, path="/index.html?" + args)
    zh.http_request(port, path="/index.html?log=1&end=1")
    lines = wait_lines(prefix, "logs/t.log", 3)
    assert lines == ["log=yes", "log=00", "log=1&end=1"]


def test_file_names_with_variables(zelva, prefix, port):
    http = """
log_format t '$uri';
open_log_file_cache max=10 inactive=20s valid=1m min_uses=1;
access_log logs/../logs/./by_$arg_f.log t;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html?f=one")
    zh.http_request(port, path="/missing?f=two")
    zh.http_request(port, path="/index.html?f=one")
    assert wait_lines(prefix, "logs/by_one.log", 2) == ["/index.html", "/index.html"]
    assert wait_lines(prefix, "logs/by_two.log", 1) == ["/missing"]

    # The configured name may climb; request data cannot lead it further.
    zh.http_request(port, path="/index.html?f=/../../escaped")
    zh.wait_for_log(prefix, lambda es: any("unsafe log file name" in e.text for e in es))
    assert not prefix.path("escaped.log").exists()
    assert not prefix.path("logs/by_/../../escaped.log").exists()


def test_missing_root_drops_lines_of_variable_names(zelva, prefix, port):
    http = "log_format t '$uri';"
    server = """
location /noroot/ { root nowhere; access_log logs/v_$arg_f.log t; }
"""
    start(zelva, port, server=server, http=http)
    zh.http_request(port, path="/noroot/x?f=a")
    zh.http_request(port, path="/index.html")
    wait_lines(prefix, "logs/access.log", 1)
    assert not prefix.path("logs/v_a.log").exists()


# --- buffers ---------------------------------------------------------------


def test_buffer_is_written_at_exit(zelva, prefix, port):
    http = """
log_format t '$status $uri';
access_log logs/b.log t buffer=32k;
"""
    server = start(zelva, port, http=http)
    for i in range(3):
        zh.http_request(port, path=f"/index.html?{i}")
    time.sleep(0.5)
    assert lines_of(prefix, "logs/b.log") == []
    server.stop("quit")
    assert lines_of(prefix, "logs/b.log") == ["200 /index.html"] * 3


def test_buffer_flush_timer(zelva, prefix, port):
    http = """
log_format t '$status';
access_log logs/b.log t buffer=32k flush=1s;
"""
    start(zelva, port, http=http)
    began = time.monotonic()
    zh.http_request(port, path="/index.html")
    assert wait_lines(prefix, "logs/b.log", 1) == ["200"]
    # A lower bound only: the line waits for the timer.
    assert time.monotonic() - began >= 0.7


def test_buffer_written_before_reopen(zelva, prefix, port):
    http = """
log_format t '$status';
access_log logs/b.log t buffer=32k;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html")
    prefix.path("logs/b.log").rename(prefix.path("logs/b.log.1"))
    assert zelva.signal("reopen").returncode == 0
    assert wait_lines(prefix, "logs/b.log.1", 1) == ["200"]
    zh.http_request(port, path="/missing")
    zh.wait_until(lambda: prefix.path("logs/b.log").exists(), what="reopened file")


def test_lines_larger_than_the_buffer_go_directly(zelva, prefix, port):
    http = """
log_format t '$args';
access_log logs/b.log t buffer=1k;
"""
    start(zelva, port, http=http)
    big = "a" * 2000
    zh.http_request(port, path="/index.html?small")
    zh.http_request(port, path="/index.html?" + big)
    # The small line is written first, when the big one does not fit.
    assert wait_lines(prefix, "logs/b.log", 2) == ["small", big]


def test_gzip_buffer(zelva, prefix, port):
    http = """
log_format t '$status $uri';
access_log logs/g.log.gz t gzip;
"""
    server = start(zelva, port, http=http)
    for _ in range(4):
        zh.http_request(port, path="/index.html")
    server.stop("quit")
    data = prefix.read("logs/g.log.gz")
    assert data[:2] == b"\x1f\x8b"
    assert gzip.decompress(data) == b"200 /index.html\n" * 4


def test_gzip_with_level_and_flush(zelva, prefix, port):
    http = """
log_format t '$status';
access_log logs/g.log.gz t buffer=4k gzip=9 flush=1s;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html")
    zh.wait_until(lambda: prefix.path("logs/g.log.gz").stat().st_size > 0, what="gzip member")
    assert gzip.decompress(prefix.read("logs/g.log.gz")) == b"200\n"


def test_shared_buffer_with_equal_parameters(zelva, prefix, port):
    http = "log_format t '$uri';"
    server = """
location /a/ { access_log logs/s.log t buffer=8k; }
location /b/ { access_log logs/s.log t buffer=8k; }
"""
    prefix.write("html/a/x", "x")
    prefix.write("html/b/x", "x")
    srv = start(zelva, port, server=server, http=http)
    zh.http_request(port, path="/a/x")
    zh.http_request(port, path="/b/x")
    zh.http_request(port, path="/a/x")
    srv.stop("quit")
    # One buffer: the lines keep their order.
    assert lines_of(prefix, "logs/s.log") == ["/a/x", "/b/x", "/a/x"]


# --- configuration errors ---------------------------------------------------


@pytest.mark.parametrize("http, message", [
    ("log_format t '${status';", 'the closing bracket in "status" variable is missing'),
    ("log_format t 'a $';", 'invalid parameter "$"'),
    ("log_format t 'a ${';", 'invalid parameter "${"'),
    ("log_format t 'a $-b';", 'invalid parameter "$-b"'),
    ("log_format t escape=xml '$status';", 'unknown log format escaping "xml"'),
    ("log_format combined '$status';", 'duplicate "log_format" name "combined"'),
    ("log_format t '$status'; log_format t '$status';", 'duplicate "log_format" name "t"'),
    ("access_log logs/a.log nosuch;", 'unknown log format "nosuch"'),
    ("access_log logs/a.log combined gzip=10;", 'invalid compression level "10"'),
    ("access_log logs/a.log combined buffer=0;", 'invalid buffer size "0"'),
    ("access_log logs/a.log combined buffer=1x;", 'invalid buffer size "1x"'),
    ("access_log logs/a.log combined flush=0;", 'invalid flush time "0"'),
    ("access_log logs/a.log combined flush=5s;",
     'no buffer is defined for access_log "logs/a.log"'),
    ("access_log logs/a.log combined nonsense;", 'invalid parameter "nonsense"'),
    ("access_log off logs/a.log;", 'invalid parameter "logs/a.log"'),
    ("access_log logs/$arg_x.log combined buffer=4k;",
     "buffered logs cannot have variables in name"),
    ("access_log syslog:server=127.0.0.1 combined buffer=4k;",
     "logs to syslog cannot be buffered"),
    ("access_log logs/a.log combined buffer=4k; access_log logs/a.log combined buffer=8k;",
     'access_log "logs/a.log" already defined with conflicting parameters'),
    ("access_log logs/a.log combined buffer=4k; access_log logs/a.log combined buffer=4k gzip;",
     'access_log "logs/a.log" already defined with conflicting parameters'),
    ("access_log syslog:facility=user;", "no syslog server specified"),
    ("access_log syslog:server=127.0.0.1,tag=a-b;",
     'syslog "tag" only allows alphanumeric characters and underscore'),
    ("open_log_file_cache inactive=10s;", '"open_log_file_cache" must have "max" parameter'),
    ("open_log_file_cache max=10 size=1;", 'invalid "open_log_file_cache" parameter "size=1"'),
    ("open_log_file_cache max=x;", 'invalid "open_log_file_cache" parameter "max=x"'),
    ("open_log_file_cache off; open_log_file_cache off;", '"open_log_file_cache" directive is duplicate'),
])
def test_configuration_errors(zelva, port, http, message):
    result = zelva.test_config(zh.http_conf(port, http=http))
    assert result.returncode == 1, result
    assert message in result.err, result


def test_accepted_configuration(zelva, port):
    http = """
log_format j escape=json '{"s":"$status"}' '"u":"$uri"';
access_log logs/a.log combined buffer=4k;
access_log logs/a.log combined buffer=4k;
access_log logs/b.log j gzip=5 flush=2s;
access_log syslog:server=127.0.0.1:5514,facility=daemon,tag=web_1,nohostname j;
open_log_file_cache max=100 inactive=1m min_uses=2 valid=30s;
"""
    server = "location /x/ { access_log off; open_log_file_cache off; }"
    result = zelva.test_config(zh.http_conf(port, http=http, server=server))
    assert result.returncode == 0, result


# --- syslog ---------------------------------------------------------------------


def test_access_log_to_syslog(zelva, prefix, port, collector):
    http = f"""
log_format t '$status $uri';
access_log syslog:server=127.0.0.1:{collector.port},tag=acc t;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html")
    data = collector.receive()
    # local7 (23) x 8 + info (6), the cached syslog time, host, tag.
    m = re.fullmatch(rb"<190>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (\S+) acc: 200 /index\.html",
                     data)
    assert m, data
    assert m.group(1) == socket.gethostname().lower().encode()


def test_access_log_syslog_options(zelva, prefix, port, collector):
    http = f"""
log_format t '$status';
access_log syslog:server=127.0.0.1:{collector.port},facility=daemon,severity=notice,tag=web_1,nohostname t;
"""
    start(zelva, port, http=http)
    zh.http_request(port, path="/index.html")
    data = collector.receive()
    assert re.fullmatch(rb"<29>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d web_1: 200", data), data


def test_error_log_to_syslog(zelva, prefix, port, collector):
    main = f"error_log syslog:server=127.0.0.1:{collector.port},tag=err error;"
    conf = zh.http_conf(port, main=main)
    prefix.write("html/index.html", "hello\n")
    zelva.start(conf, ports=port)
    assert zh.http_request(port, path="/missing-file").status == 404
    data = collector.receive(lambda d: b"missing-file" in d)
    assert data.startswith(b"<187>"), data
    assert re.match(rb"<187>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ err: "
                    rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[error\] ", data), data
    assert not data.endswith(b"\r\n") and b"\n" not in data


def test_unreachable_collector_does_not_disturb_requests(zelva, prefix, port):
    dead = zh.free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    http = f"""
log_format t '$status';
access_log syslog:server=127.0.0.1:{dead} t;
access_log logs/t.log t;
"""
    start(zelva, port, http=http)
    for _ in range(5):
        assert zh.http_request(port, path="/index.html").status == 200
    assert len(wait_lines(prefix, "logs/t.log", 5)) == 5
    entries = zh.wait_for_log(prefix, lambda es: any("logging to syslog" in e.text for e in es))
    failures = [e for e in entries if "logging to syslog" in e.text]
    assert all(f"server: 127.0.0.1:{dead}" in e.text for e in failures)
    # At most one report of each kind per second.
    assert len(failures) <= 5
