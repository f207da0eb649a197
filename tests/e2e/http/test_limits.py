"""Connection and request rate limits end to end: `limit_conn_zone` and
`limit_conn` (requests in progress per key, refusals with their status and
message, dry run, several limits where a later one refuses, internal
redirects counted once, the 255-byte key bound, reloads that keep or change
a zone's key), `limit_req_zone` and `limit_req` (the leaky bucket with
bursts counted, nodelay, delay thresholds with a lower bound on the delay,
dry run, a later limit that refuses, empty keys), the two status variables,
and the configuration errors of every directive.

A request is held in progress by serving a large file under a small
`limit_rate` and not reading it. Every behaviour that depends on the zones
being shared runs with one and with two worker processes.
"""

import re
import socket
import time

import pytest

import zelva_harness as zh

BIG = 4 * 1024 * 1024


def prepare(prefix):
    prefix.write("html/small.txt", "small\n")
    prefix.write("html/big.bin", b"x" * BIG)
    prefix.write("html/inner/small.txt", "inner\n")


class Held:
    """A request to a slow location, held open until closed: its status
    line and headers have arrived, so the pre-access phase ran."""

    def __init__(self, port, path, headers=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n{headers}\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            assert chunk, f"connection closed before a header: {data!r}"
            data += chunk
        self.head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        self.status = int(self.head.split(" ", 2)[1])

    def header(self, name):
        for line in self.head.split("\r\n")[1:]:
            n, _, v = line.partition(":")
            if n.strip().lower() == name.lower():
                return v.strip()
        return None

    def close(self):
        self.sock.close()


def get(port, path, headers=None):
    return zh.http_request(port, path=path, headers=headers)


def start(zelva, port, server, http, workers=1):
    zelva.prefix.write_conf(zh.http_conf(port, server=server, http=http, workers=workers))
    return zelva.start(ports=port)


def log_lines(prefix, needle):
    return [e for e in zh.parse_log(prefix.error_log()) if needle in e.text]


# ---------------------------------------------------------------------------
# limit_conn

CONN_HTTP = """
limit_conn_zone $binary_remote_addr zone=addr:64k;
limit_conn_zone $arg_k zone=bykey:64k;
limit_conn_zone "all" zone=all:64k;
"""

CONN_SERVER = """
add_header X-LC "$limit_conn_status" always;
location /slow/ { limit_conn addr 1; limit_rate 4k; alias html/; }
location /fast/ { limit_conn addr 1; alias html/; }
location /nolimit/ { alias html/; }
location /all/ { limit_conn all 1; limit_rate 4k; alias html/; }
location /two/ {
    limit_conn addr 1;
    limit_conn all 1;
    limit_conn_dry_run on;
    limit_rate 4k;
    alias html/;
}
location /dry/ { limit_conn addr 1; limit_conn_dry_run on; alias html/; }
location /status/ { limit_conn addr 1; limit_conn_status 429; limit_conn_log_level warn;
                    alias html/; }
location /key/ { limit_conn bykey 1; limit_rate 4k; alias html/; }
location /redir/ { limit_conn addr 1; error_page 404 = /inner/small.txt; alias html/; }
location /inner/ { limit_conn all 1; }
"""


@pytest.fixture(params=[1, 2], ids=["workers1", "workers2"])
def conn_server(request, zelva, prefix, port):
    prepare(prefix)
    start(zelva, port, CONN_SERVER, CONN_HTTP, workers=request.param)
    return port


def test_conn_second_request_refused_until_first_ends(conn_server, prefix):
    port = conn_server
    held = Held(port, "/slow/big.bin")
    try:
        assert held.status == 200
        assert held.header("X-LC") == "PASSED"
        # Several tries, so that with two workers both of them answer.
        for _ in range(4):
            r = get(port, "/fast/small.txt")
            assert r.status == 503
            assert r.header("X-LC") == "REJECTED"
        assert get(port, "/nolimit/small.txt").status == 200
        lines = log_lines(prefix, 'limiting connections by zone "addr"')
        assert lines and all(e.level == "error" for e in lines)
    finally:
        held.close()
    # The count is given back when the held request ends.
    zh.wait_until(lambda: get(port, "/fast/small.txt").status == 200,
                  what="a request after the held one ended")
    assert get(port, "/fast/small.txt").header("X-LC") == "PASSED"


def test_conn_status_and_log_level(conn_server, prefix):
    port = conn_server
    held = Held(port, "/slow/big.bin")
    try:
        r = get(port, "/status/small.txt")
        assert r.status == 429
        lines = log_lines(prefix, 'limiting connections by zone "addr"')
        assert lines and lines[-1].level == "warn"
    finally:
        held.close()


def test_conn_dry_run(conn_server, prefix):
    port = conn_server
    held = Held(port, "/slow/big.bin")
    try:
        r = get(port, "/dry/small.txt")
        assert r.status == 200
        assert r.body == b"small\n"
        assert r.header("X-LC") == "REJECTED_DRY_RUN"
        assert log_lines(prefix, 'limiting connections, dry run, by zone "addr"')
    finally:
        held.close()


def test_conn_later_limit_refusing_releases_earlier_count(conn_server):
    port = conn_server
    holder = Held(port, "/all/big.bin")           # fills zone "all"
    try:
        # Counted in "addr", refused (dry run) by "all": the "addr" count
        # must be back at once although this request goes on.
        second = Held(port, "/two/big.bin")
        try:
            assert second.status == 200
            assert second.header("X-LC") == "REJECTED_DRY_RUN"
            r = get(port, "/fast/small.txt")
            assert r.status == 200, "the count of the first limit leaked"
        finally:
            second.close()
    finally:
        holder.close()


def test_conn_internal_redirect_not_counted_again(conn_server):
    port = conn_server
    holder = Held(port, "/all/big.bin")           # fills zone "all"
    try:
        # /redir/ counts the request in "addr"; the redirect into /inner/
        # (limit on the full zone "all") must not check it again.
        r = get(port, "/redir/missing")
        assert r.status == 200
        assert r.body == b"inner\n"
        assert r.header("X-LC") == "PASSED"
    finally:
        holder.close()


@pytest.mark.parametrize("length, counted", [(255, True), (256, False)])
def test_conn_key_length_bound(conn_server, prefix, length, counted):
    port = conn_server
    k = "k" * length
    held = Held(port, f"/key/big.bin?k={k}")
    try:
        r = get(port, f"/key/small.txt?k={k}")
        if counted:
            assert r.status == 503
        else:
            assert r.status == 200
            assert log_lines(prefix, 'the value of the "$arg_k" key is more than 255 bytes')
    finally:
        held.close()


def test_conn_empty_key_skips_limit(conn_server):
    port = conn_server
    held = Held(port, "/key/big.bin")
    try:
        r = get(port, "/key/small.txt")
        assert r.status == 200
        assert r.header("X-LC") is None          # not found: never checked
    finally:
        held.close()


def test_conn_many_keys_counted_apart(conn_server):
    port = conn_server
    keys = [f"key{i}" for i in range(8)]
    held = [Held(port, f"/key/big.bin?k={k}") for k in keys]
    try:
        assert all(h.status == 200 for h in held)
        for k in keys:
            assert get(port, f"/key/small.txt?k={k}").status == 503
        assert get(port, "/key/small.txt?k=other").status == 200
        # Ending some requests frees their nodes; the others stay counted.
        for h in held[::2]:
            h.close()
        for k in keys[::2]:
            zh.wait_until(lambda: get(port, f"/key/small.txt?k={k}").status == 200,
                          what=f"key {k} released")
        for k in keys[1::2]:
            assert get(port, f"/key/small.txt?k={k}").status == 503
    finally:
        for h in held:
            h.close()


@pytest.mark.parametrize("workers", [1, 2])
def test_conn_reload_keeps_counts_or_refuses_new_key(zelva, prefix, port, workers):
    prepare(prefix)
    server = "add_header X-Pid $pid always;\n" \
             "location /slow/ { limit_conn addr 1; limit_rate 4k; alias html/; }\n" \
             "location /fast/ { limit_conn addr 1; alias html/; }"
    proc = start(zelva, port, server, CONN_HTTP, workers=workers)
    held = Held(port, "/slow/big.bin")
    try:
        # Same key: the live count goes on in the new workers.
        zh.wait_for_workers(proc, workers)
        old = set(proc.workers())
        assert proc.reload().returncode == 0
        # The old workers stay while the held request runs in one of them.
        zh.wait_until(lambda: len(set(proc.workers()) - old) == workers, what="new workers")
        # Answers from every new worker: each has read the configuration
        # (workers read the file themselves, so it must not change before
        # this) and sees the count the old worker holds.
        new = set(proc.workers()) - old
        seen = []
        answered = set()

        def new_workers_answer():
            r = get(port, "/fast/small.txt")
            seen.append(r.status)
            answered.add(int(r.header("X-Pid")))
            return new <= answered

        zh.wait_until(new_workers_answer, what="every new worker answering")
        assert set(seen) == {503}, seen

        # Another key text for the zone: the reload fails, the old
        # configuration keeps serving.
        prefix.write_conf(zh.http_conf(port, server=server,
                                       http=CONN_HTTP.replace("$binary_remote_addr",
                                                              "$remote_addr"),
                                       workers=workers))
        assert proc.reload().returncode == 0
        zh.wait_until(lambda: log_lines(
            prefix, 'limit_conn_zone "addr" uses the "$remote_addr" key while previously it '
                    'used the "$binary_remote_addr" key'), what="the key message")
        assert get(port, "/fast/small.txt").status == 503
    finally:
        held.close()
    zh.wait_until(lambda: get(port, "/fast/small.txt").status == 200,
                  what="a request after the held one ended")


def pid_of(response):
    return int(response.header("X-Pid"))


def pinned_connections(port, path, per_worker=2, workers=2):
    """Keep-alive connections, `per_worker` of them answered by each of the
    `workers` workers, as {pid: [connection, ...]}. The workers share one
    listening socket, so which one accepts is up to the kernel: connections
    are opened in batches, several at once, until every worker holds enough
    of them; a kept-alive connection then stays with its worker. Spare
    connections are closed at once: idle ones held open would use up the
    worker's connections, and it would close idle kept-alive ones (the
    pinned among them) to make room."""
    pinned = {}

    def enough():
        batch = [zh.HttpConnection(port) for _ in range(8)]
        for c in batch:
            c.send(zh.build_request(path=path))
        for c in batch:
            conns = pinned.setdefault(pid_of(c.read_response()), [])
            if len(conns) < per_worker:
                conns.append(c)
            else:
                c.close()
        return len(pinned) == workers and all(len(c) == per_worker
                                              for c in pinned.values())

    zh.wait_until(enough, what=f"{per_worker} connections to each of {workers} workers",
                  interval=0)
    return pinned


def close_pinned(pinned):
    for conns in pinned.values():
        for c in conns:
            c.close()


def test_conn_zone_shared_by_the_workers(zelva, prefix, port):
    """Counts that one worker put into the zone refuse requests in the
    other, and both workers add keys to a tree the other filled: a request
    held in each worker with a key of its own, each refused at the other
    worker while it is held."""
    prepare(prefix)
    start(zelva, port, CONN_SERVER + "add_header X-Pid $pid always;", CONN_HTTP, workers=2)
    pinned = pinned_connections(port, "/nolimit/small.txt")
    a, b = pinned
    try:
        for holder, other in ((a, b), (b, a)):
            key = f"held-by-{holder}"
            held = pinned[holder][0]
            held.send(zh.build_request(path=f"/key/big.bin?k={key}"))
            while b"\r\n\r\n" not in held.buf:
                assert held._fill(), "connection closed before a header"
            head = held.buf.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            assert head.split(" ", 2)[1] == "200"
            assert f"\r\nX-Pid: {holder}\r\n" in head + "\r\n"
            r = pinned[other][1].request(path=f"/key/small.txt?k={key}")
            assert pid_of(r) == other
            assert r.status == 503 and r.header("X-LC") == "REJECTED", \
                f"key {key} held in worker {holder} was not refused by worker {other}"
    finally:
        close_pinned(pinned)


# ---------------------------------------------------------------------------
# limit_req

REQ_HTTP = """
limit_req_zone $binary_remote_addr zone=one:64k rate=1r/s;
limit_req_zone $binary_remote_addr zone=slow:64k rate=1r/m;
limit_req_zone $binary_remote_addr zone=half:64k rate=30r/m;
limit_req_zone $binary_remote_addr zone=two:64k rate=1r/s;
limit_req_zone $binary_remote_addr zone=a:64k rate=1r/m;
limit_req_zone "fixed" zone=b:64k rate=1r/m;
limit_req_zone $arg_k zone=bykey:64k rate=1r/m;
limit_req_zone $arg_k zone=tiny:32k rate=1r/m;
"""

REQ_SERVER = """
add_header X-LR "$limit_req_status" always;
location /one/ { limit_req zone=one; alias html/; }
location /burst/ { limit_req zone=slow burst=5 nodelay; alias html/; }
location /half/ { limit_req zone=half; limit_req_status 429; limit_req_log_level notice;
                  alias html/; }
location /delay/ { limit_req zone=two burst=3 delay=1; alias html/; }
location /dry/ { limit_req zone=slow burst=1; limit_req_dry_run on; alias html/; }
location /pair/ { limit_req zone=a burst=10 nodelay; limit_req zone=b; alias html/; }
location /onlya/ { limit_req zone=a burst=1 nodelay; alias html/; }
location /key/ { limit_req zone=bykey; alias html/; }
location /tiny/ { limit_req zone=tiny; alias html/; }
"""


@pytest.fixture(params=[1, 2], ids=["workers1", "workers2"])
def req_server(request, zelva, prefix, port):
    prepare(prefix)
    start(zelva, port, REQ_SERVER, REQ_HTTP, workers=request.param)
    return port


def test_req_one_per_second(req_server, prefix):
    port = req_server
    first = get(port, "/one/small.txt")
    assert first.status == 200 and first.header("X-LR") == "PASSED"
    second = get(port, "/one/small.txt")
    assert second.status == 503 and second.header("X-LR") == "REJECTED"
    lines = log_lines(prefix, 'by zone "one"')
    assert lines and lines[-1].level == "error"
    # The excess depends on the milliseconds between the two requests (and
    # with two workers on which clock read came first): 0.xxx or 1.000.
    assert re.search(r"limiting requests, excess: (0\.\d{3}|1\.000) by zone", lines[-1].text)
    time.sleep(1.1)                                # the bucket drained
    assert get(port, "/one/small.txt").status == 200


def test_req_burst_counted_with_nodelay(req_server):
    port = req_server
    answers = [get(port, "/burst/small.txt") for _ in range(7)]
    assert [r.status for r in answers] == [200] * 6 + [503]
    assert [r.header("X-LR") for r in answers] == ["PASSED"] * 6 + ["REJECTED"]


def test_req_per_minute_rate_status_and_level(req_server, prefix):
    port = req_server
    assert get(port, "/half/small.txt").status == 200
    r = get(port, "/half/small.txt")              # well within two seconds
    assert r.status == 429
    lines = log_lines(prefix, 'by zone "half"')
    assert lines and lines[-1].level == "notice"


def test_req_delay_threshold(req_server, prefix):
    port = req_server
    first = get(port, "/delay/small.txt")
    second = get(port, "/delay/small.txt")
    assert first.header("X-LR") == "PASSED" and second.header("X-LR") == "PASSED"
    t0 = time.monotonic()
    third = get(port, "/delay/small.txt")
    elapsed = time.monotonic() - t0
    assert third.status == 200 and third.body == b"small\n"
    assert third.header("X-LR") == "DELAYED"
    # excess near 2 requests, 1 allowed without delay, 1 r/s: about 1 s.
    # A slow rate leaves the client half a second between requests before
    # the excess drains below the delay threshold.
    assert elapsed >= 0.3
    lines = log_lines(prefix, 'by zone "two"')
    assert lines and "delaying request, excess: 1." in lines[-1].text
    assert lines[-1].level == "warn"               # one level below "error"


def test_req_client_gone_while_delayed(req_server, prefix):
    port = req_server
    get(port, "/delay/small.txt")
    get(port, "/delay/small.txt")
    with socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT) as s:
        s.sendall(b"GET /delay/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        zh.wait_until(lambda: log_lines(prefix, 'delaying request, excess: 1.'),
                      what="the delay")
    # The worker noticed or finishes the delay into a closed socket; it
    # goes on serving either way.
    time.sleep(1.0)
    assert get(port, "/small.txt").status == 200


def test_req_dry_run(req_server, prefix):
    port = req_server
    answers = [get(port, "/dry/small.txt") for _ in range(3)]
    assert [r.status for r in answers] == [200, 200, 200]
    assert [r.header("X-LR") for r in answers] == ["PASSED", "DELAYED_DRY_RUN",
                                                   "REJECTED_DRY_RUN"]
    assert log_lines(prefix, 'delaying request, dry run, excess: 1.')
    assert log_lines(prefix, 'limiting requests, dry run, excess: 2.')


def test_req_later_limit_refusing_leaves_earlier_zone_alone(req_server):
    port = req_server
    assert get(port, "/pair/small.txt").status == 200      # a: 0, b: 0
    for _ in range(3):
        assert get(port, "/pair/small.txt").status == 503  # refused by b
    # Had the refused requests been accounted in "a", its bucket would be
    # over a burst of 1 now.
    r = get(port, "/onlya/small.txt")
    assert r.status == 200 and r.header("X-LR") == "PASSED"


def test_req_empty_key_skips_limit(req_server):
    port = req_server
    for _ in range(3):
        r = get(port, "/key/small.txt")
        assert r.status == 200
        assert r.header("X-LR") is None
    assert get(port, "/key/small.txt?k=x").status == 200
    assert get(port, "/key/small.txt?k=x").status == 503
    assert get(port, "/key/small.txt?k=y").status == 200


def test_req_full_zone_frees_least_recently_used(req_server, prefix):
    port = req_server
    # Keys of 1000 bytes: a zone of eight pages holds a few dozen of them,
    # so new keys push out the oldest idle nodes by force.
    keys = [f"{i:04d}" + "k" * 996 for i in range(80)]
    for k in keys:
        assert get(port, f"/tiny/small.txt?k={k}").status == 200
    assert not log_lines(prefix, "could not allocate node")
    assert get(port, f"/tiny/small.txt?k={keys[-1]}").status == 503   # still known
    assert get(port, f"/tiny/small.txt?k={keys[0]}").status == 200    # was freed


def test_req_reload_key_change_refused(zelva, prefix, port):
    prepare(prefix)
    proc = start(zelva, port, REQ_SERVER, REQ_HTTP)
    prefix.write_conf(zh.http_conf(port, server=REQ_SERVER,
                                   http=REQ_HTTP.replace('"fixed"', '"other"')))
    assert proc.reload().returncode == 0
    zh.wait_until(lambda: log_lines(
        prefix, 'limit_req "b" uses the "other" key while previously it used the "fixed" key'),
        what="the key message")
    assert get(port, "/one/small.txt").status == 200


# ---------------------------------------------------------------------------
# Configuration errors

CONF_ERRORS = [
    ("", "location / { limit_conn addr 65536; }", "connection limit must be less 65536"),
    ("", "location / { limit_conn addr 0; }", 'invalid number of connections "0"'),
    ("", "location / { limit_conn addr x; }", 'invalid number of connections "x"'),
    ("", "limit_conn_status 399;", "value must be between 400 and 599"),
    ("", "limit_conn_status 600;", "value must be between 400 and 599"),
    ("", "limit_conn_log_level debug;", "invalid value"),
    ("", "location / { limit_conn addr 1; limit_conn addr 2; }", "is duplicate"),
    ("", "location / { limit_conn nozone 1; }", 'zero size shared memory zone "nozone"'),
    ("limit_conn_zone $remote_addr zone=z;", "", 'invalid zone size "zone=z"'),
    ("limit_conn_zone $remote_addr zone=z:lots;", "", 'invalid zone size "zone=z:lots"'),
    ("limit_conn_zone $remote_addr zone=z:1k;", "", 'zone "zone=z:1k" is too small'),
    ("limit_conn_zone $remote_addr size=1m;", "", 'invalid parameter "size=1m"'),
    ("limit_conn_zone $remote_addr zone=:1m;", "", 'must have "zone" parameter'),
    ("limit_conn_zone $remote_addr zone=addr:64k;", "",
     'limit_conn_zone "addr" is already bound to key "$binary_remote_addr"'),
    ("limit_req_zone $remote_addr zone=r:64k rate=0r/s;", "", 'invalid rate "rate=0r/s"'),
    ("limit_req_zone $remote_addr zone=r:64k rate=xr/m;", "", 'invalid rate "rate=xr/m"'),
    ("limit_req_zone $remote_addr zone=r:64k foo;", "", 'invalid parameter "foo"'),
    ("limit_req_zone $remote_addr rate=1r/s;", "", '"limit_req_zone" must have "zone" parameter'),
    ("limit_req_zone $remote_addr zone=r rate=1r/s;", "", 'invalid zone size "zone=r"'),
    ("limit_req_zone $remote_addr zone=r:1k;", "", 'zone "zone=r:1k" is too small'),
    ("limit_req_zone $remote_addr zone=r:64k; limit_req_zone $uri zone=r:64k;", "",
     'limit_req_zone "r" is already bound to key "$remote_addr"'),
    ("limit_req_zone $remote_addr zone=r:64k;", "location / { limit_req zone=r burst=0; }",
     'invalid burst value "burst=0"'),
    ("limit_req_zone $remote_addr zone=r:64k;", "location / { limit_req zone=r delay=x; }",
     'invalid delay value "delay=x"'),
    ("limit_req_zone $remote_addr zone=r:64k;", "location / { limit_req zone=r later; }",
     'invalid parameter "later"'),
    ("", "location / { limit_req burst=1; }", '"limit_req" must have "zone" parameter'),
    ("limit_req_zone $remote_addr zone=r:64k;",
     "location / { limit_req zone=r; limit_req zone=r burst=2; }", "is duplicate"),
    ("", "location / { limit_req zone=none; }", 'zero size shared memory zone "none"'),
    ("", "limit_req_status 600;", "value must be between 400 and 599"),
    ("limit_req_zone $remote_addr zone=addr:64k;", "", "already declared for a different use"),
]


@pytest.mark.parametrize("http, server, message", CONF_ERRORS)
def test_configuration_errors(zelva, prefix, port, http, server, message):
    conf = zh.http_conf(port, server=server,
                        http="limit_conn_zone $binary_remote_addr zone=addr:64k;\n" + http)
    res = zelva.test_config(conf)
    assert res.returncode != 0, res
    assert message in res.err, res


def test_configuration_accepted(zelva, prefix, port):
    http = """
limit_conn_zone $binary_remote_addr zone=addr:64k;
limit_req_zone $binary_remote_addr zone=r:64k rate=5r/m;
limit_req_zone $uri zone=s:64k;
limit_conn addr 10;
limit_req zone=r burst=5 delay=2;
limit_conn_log_level info;
limit_req_log_level info;
limit_conn_dry_run off;
limit_req_dry_run on;
limit_conn_status 429;
limit_req_status 429;
"""
    res = zelva.test_config(zh.http_conf(port, http=http,
                                         server="location / { limit_req zone=s nodelay; }"))
    assert res.returncode == 0, res


def test_req_zone_shared_by_the_workers(zelva, prefix, port):
    """A bucket that one worker filled refuses requests in the other, and
    both workers add keys to a tree the other filled: a new key made in each
    worker, each refused at the other."""
    prepare(prefix)
    start(zelva, port, REQ_SERVER + "add_header X-Pid $pid always;", REQ_HTTP, workers=2)
    pinned = pinned_connections(port, "/key/small.txt", per_worker=1)  # no key: no limit
    a, b = pinned
    try:
        for maker, other in ((a, b), (b, a)):
            key = f"made-by-{maker}"
            first = pinned[maker][0].request(path=f"/key/small.txt?k={key}")
            assert pid_of(first) == maker
            assert first.status == 200 and first.header("X-LR") == "PASSED"
            r = pinned[other][0].request(path=f"/key/small.txt?k={key}")
            assert pid_of(r) == other
            assert r.status == 503 and r.header("X-LR") == "REJECTED", \
                f"key {key} made in worker {maker} was not refused by worker {other}"
    finally:
        close_pinned(pinned)
