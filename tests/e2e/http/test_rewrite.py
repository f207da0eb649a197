"""The rewrite directives end to end: `rewrite` with its flags (internal
rewrites that search the locations again, redirects with and without the
request's arguments, captures escaped where they land in arguments or a
redirect), `return` with statuses, texts and URLs, `break`, `if` on a
variable, comparisons, regexes with captures and file tests, `set` with the
uninitialized-variable warning, `rewrite_log`, server-level directives that
run once, and the configuration errors of each directive.

One module-scoped server serves most tests; the error-log tests start
their own so that their lines are theirs.
"""

import re

import pytest

import zelva_harness as zh

SERVER = r"""
rewrite ^/srv/(.*)$ /target/$1 last;
set $lvl "server";
if ($lvl = server) { set $sif "yes"; }

location /target/ { }
location /r/ { rewrite ^/r/(.*)$ /target/$1 last; }
location /chain/ {
    rewrite ^/chain/(.*)$ /r/$1;
    rewrite ^/r/never$ /target/never.txt;
}
location /brk/ {
    rewrite ^/brk/(.*)$ /target/$1 break;
    return 418;
}
location /br2/ { break; return 418; }

location /redir/ { rewrite ^/redir/(.*)$ http://example.com/$1 redirect; }
location /perm/ { rewrite ^/perm/(.*)$ https://example.com/$1 permanent; }
location /https/ { rewrite ^/https/(.*)$ https://example.com/$1; }
location /plus/ { rewrite ^/plus/(.*)$ http://example.com/$1?z=2 redirect; }
location /drop/ { rewrite ^/drop/(.*)$ http://example.com/$1? redirect; }
location /tmp302/ { rewrite ^/tmp302/(.*)$ /elsewhere/$1 redirect; }
location /esc/ { rewrite ^/esc/(.*)$ http://example.com/$1 redirect; }

location /qa/ { rewrite ^/qa/(.*)$ /out?v=$1 last; }
location /qplus/ { rewrite ^/qplus/(.*)$ /out?v=$1; }
location /qdrop/ { rewrite ^/qdrop/(.*)$ /out? last; }
location /qkeep/ { rewrite ^/qkeep/(.*)$ /out last; }
location = /out { rewrite ^ http://example.com/out redirect; }

location /empty/ { rewrite ^/empty/(.*)$ $1 last; }

location = /ret404 { return 404; }
location = /ret403text { return 403 "forbidden text\n"; }
location = /ret200 { set $who "world"; return 200 "hello $who\n"; }
location = /retpage { return 204; }
location = /returl { return https://example.com/landing; }
location = /ret301 { return 301 /moved; }

location /if/ {
    set $empty "";
    set $zero "0";
    set $zz "00";
    set $x "abc";
    if ($empty) { return 200 "empty is true\n"; }
    if ($zero) { return 200 "zero is true\n"; }
    if ($zz) { set $r1 "zz"; }
    if ($x = abc) { set $r2 "eq"; }
    if ($x = ab) { set $r2 "short"; }
    if ($x != abd) { set $r3 "ne"; }
    if ($x != abc) { set $r3 "same"; }
    if ( $x ~ ^a(b)(c)$ ) { set $r4 "re$2$1"; }
    if ($x ~* ^ABC$) { set $r5 "ci"; }
    if ($x ~ ^ABC$) { set $r5 "cs"; }
    if ($x !~ ^z) { set $r6 "nm"; }
    return 200 "$r1|$r2|$r3|$r4|$r5|$r6\n";
}

location /caps/ {
    set $s "one-two";
    if ($s ~ ^(\w+)-(\w+)$) { }
    if ($s ~ ^nomatch(.*)$) { }
    return 200 "[$1$2]\n";
}

location /named/ {
    set $s "k=val";
    if ($s ~ ^k=(?<kv>.*)$) { return 200 "kv=$kv\n"; }
    return 500;
}

location /file/ {
    set $f "html/target/a.txt";
    set $d "html/target";
    set $n "html/none";
    if (-f $f) { set $a "f"; }
    if (-f $d) { set $a "${a}F"; }
    if (!-f $d) { set $a "${a}!f"; }
    if (-d $d) { set $a "${a}d"; }
    if (!-d $f) { set $a "${a}!d"; }
    if (-e $d) { set $a "${a}e"; }
    if (-e $n) { set $a "${a}E"; }
    if (!-e $n) { set $a "${a}!e"; }
    if (-f html/target/a.txt) { set $a "${a}L"; }
    return 200 "$a\n";
}

location = /levels { return 200 "$lvl $sif\n"; }

location /inner/ {
    set $go "1";
    if ($go) { root alt; }
}
"""

FILES = {
    "html/target/a.txt": "target a\n",
    "html/target/never.txt": "never\n",
    "alt/inner/x.txt": "from the if block's root\n",
    "html/inner/x.txt": "from the location's root\n",
}


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("rewrite") / "prefix")
    for name, text in FILES.items():
        prefix.write(name, text)
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER), ports=port)
    yield z, port
    z.cleanup()


def get(port, path):
    return zh.http_request(port, "GET", path)


def log_texts(prefix):
    return [re.sub(r"^\*\d+ ", "", e.text) for e in zh.parse_log(prefix.error_log())]


def log_entries(prefix, fragment):
    return [e for e in zh.parse_log(prefix.error_log()) if fragment in e.text]


def wait_log(prefix, fragment):
    return zh.wait_until(lambda: log_entries(prefix, fragment), zh.START_TIMEOUT,
                         repr(fragment))


# --- rewrite: internal ---

@pytest.mark.parametrize("path, body", [
    ("/r/a.txt", b"target a\n"),          # last: the locations are searched again
    ("/srv/a.txt", b"target a\n"),        # server level, before the location search
    ("/chain/a.txt", b"target a\n"),      # no flag: the next rule sees the new URI
    ("/brk/a.txt", b"target a\n"),        # break: the rest of the program is skipped
])
def test_internal_rewrites_serve_the_new_uri(srv, path, body):
    _, port = srv
    resp = get(port, path)
    assert (resp.status, resp.body) == (200, body)


def test_break_alone_stops_the_program(srv):
    _, port = srv
    # /br2/ has no file, but the return after break never runs.
    assert get(port, "/br2/x").status == 404


def test_a_rewrite_to_an_empty_uri_is_a_500(srv):
    z, port = srv
    assert get(port, "/empty/").status == 500
    wait_log(z.prefix, "the rewritten URI has a zero length")


# --- rewrite: redirects and arguments ---

@pytest.mark.parametrize("path, status, location", [
    ("/redir/a", 302, "http://example.com/a"),
    ("/redir/a?q=1&r=2", 302, "http://example.com/a?q=1&r=2"),
    ("/perm/p?q=1", 301, "https://example.com/p?q=1"),
    ("/https/h", 302, "https://example.com/h"),
    ("/plus/a?q=1", 302, "http://example.com/a?z=2&q=1"),
    ("/plus/a", 302, "http://example.com/a?z=2"),
    ("/drop/a?q=1", 302, "http://example.com/a"),
    ("/tmp302/x", 302, "http://localhost:{port}/elsewhere/x"),
    # A capture of an escaped URI is escaped again in the redirect.
    ("/esc/a%20b", 302, "http://example.com/a%20b"),
])
def test_redirects(srv, path, status, location):
    _, port = srv
    resp = get(port, path)
    assert resp.status == status
    assert resp.header("Location") == location.format(port=port)
    assert len(resp.header_all("Location")) == 1


@pytest.mark.parametrize("path, location", [
    # The replacement's own arguments, with the capture escaped there.
    ("/qa/a%26b", "http://example.com/out?v=a%26b"),
    ("/qa/plain", "http://example.com/out?v=plain"),
    # Kept arguments join the replacement's with "&".
    ("/qplus/x?q=1", "http://example.com/out?v=x&q=1"),
    # A trailing "?" drops them; without it they are kept.
    ("/qdrop/x?q=1", "http://example.com/out"),
    ("/qkeep/x?q=1", "http://example.com/out?q=1"),
])
def test_internal_rewrites_set_the_arguments(srv, path, location):
    _, port = srv
    resp = get(port, path)
    assert (resp.status, resp.header("Location")) == (302, location)


# --- return ---

def test_return_error_status_without_text_gives_the_error_page(srv):
    _, port = srv
    resp = get(port, "/ret404")
    assert resp.status == 404
    assert b"<title>404 Not Found</title>" in resp.body


@pytest.mark.parametrize("path, status, body", [
    ("/ret403text", 403, b"forbidden text\n"),
    ("/ret200", 200, b"hello world\n"),
    ("/retpage", 204, b""),
])
def test_return_with_text_sends_the_text(srv, path, status, body):
    _, port = srv
    resp = get(port, path)
    assert (resp.status, resp.body) == (status, body)


@pytest.mark.parametrize("path, status, location", [
    ("/returl", 302, "https://example.com/landing"),
    ("/ret301", 301, "http://localhost:{port}/moved"),
])
def test_return_redirects(srv, path, status, location):
    _, port = srv
    resp = get(port, path)
    assert (resp.status, resp.header("Location")) == (status, location.format(port=port))


# --- if, comparisons, regexes, file tests ---

def test_conditions(srv):
    _, port = srv
    resp = get(port, "/if/")
    # "" and "0" are false, "00" true; = and != compare length and bytes;
    # ~ captures, ~* ignores case, ~ does not, !~ negates.
    assert (resp.status, resp.body) == (200, b"zz|eq|ne|recb|ci|nm\n")


def test_a_failed_match_clears_the_captures(srv):
    _, port = srv
    assert get(port, "/caps/").body == b"[]\n"


def test_named_captures_become_variables(srv):
    _, port = srv
    assert get(port, "/named/").body == b"kv=val\n"


def test_file_tests(srv):
    _, port = srv
    assert get(port, "/file/").body == b"f!fd!de!eL\n"


def test_a_true_if_in_a_location_switches_to_the_block(srv):
    _, port = srv
    resp = get(port, "/inner/x.txt")
    assert (resp.status, resp.body) == (200, b"from the if block's root\n")


def test_server_level_set_and_if_run_before_the_location(srv):
    _, port = srv
    assert get(port, "/levels").body == b"server yes\n"


def test_core_variables_in_conditions_and_rules(zelva, prefix, port):
    prefix.write("html/t/a.txt", "a\n")
    server = r"""
location /v/ {
    if ($uri ~ ^/v/(.+)$) { set $tail $1; }
    if ($arg_go = 1) { rewrite ^ /t/$tail? last; }
    return 200 "$tail|$args\n";
}
location /t/ { }
location /sch/ { rewrite ^/sch/(.*)$ $scheme://example.com/$1; }
location /schp/ { rewrite ^/schp/(.*)$ $scheme://example.com/$1 permanent; }
location = /back { return 301 $scheme://$host/moved$request_uri; }
"""
    zelva.start(zh.http_conf(port, server=server), ports=port)

    assert get(port, "/v/a.txt?x=1").body == b"a.txt|x=1\n"
    resp = get(port, "/v/a.txt?go=1")
    assert (resp.status, resp.body) == (200, b"a\n")

    # A replacement that begins with $scheme is a redirect.
    for path, status in (("/sch/x?q=1", 302), ("/schp/x?q=1", 301)):
        resp = get(port, path)
        assert (resp.status, resp.header("Location")) == (status, "http://example.com/x?q=1")

    resp = get(port, "/back?a=b")
    assert (resp.status, resp.header("Location")) == (301, "http://localhost/moved/back?a=b")


# --- logging, warnings, phases ---

def test_rewrite_log_and_uninitialized_variables(zelva, prefix, port):
    prefix.write("html/x.txt", "x\n")
    server = r"""
location /log/ {
    rewrite_log on;
    rewrite ^/nomatch$ /x.txt;
    rewrite ^/log/(.*)$ /$1 last;
}
location /warn/ { return 200 "[$later]\n"; }
location /quiet/ { uninitialized_variable_warn off; return 200 "[$later]\n"; }
location /setter/ { set $later "set"; return 200 "[$later]\n"; }
"""
    zelva.start(zh.http_conf(port, server=server), ports=port)

    assert get(port, "/log/x.txt").body == b"x\n"
    for text in ('"^/nomatch$" does not match "/log/x.txt"',
                 '"^/log/(.*)$" matches "/log/x.txt"',
                 'rewritten data: "/x.txt", args: ""'):
        assert wait_log(prefix, text)[0].level == "notice"

    assert get(port, "/quiet/").body == b"[]\n"
    assert get(port, "/setter/").body == b"[set]\n"
    assert not log_entries(prefix, "using uninitialized")

    assert get(port, "/warn/").body == b"[]\n"
    entries = wait_log(prefix, 'using uninitialized "later" variable')
    assert [e.level for e in entries] == ["warn"]


def test_server_level_rules_run_once(zelva, prefix, port):
    prefix.write("html/ax.txt", "once\n")
    prefix.write("html/aax.txt", "twice\n")
    # No location matches, so the rewrite phase meets the server's records.
    zelva.start(zh.http_conf(port, server="rewrite ^/(.*)$ /a$1;"), ports=port)
    resp = get(port, "/x.txt")
    assert (resp.status, resp.body) == (200, b"once\n")


def test_an_endless_rewrite_loop_ends_with_500(zelva, prefix, port):
    server = "location /loop/ { rewrite ^/loop/(.*)$ /loop/$1 last; }"
    zelva.start(zh.http_conf(port, server=server), ports=port)
    assert get(port, "/loop/x").status == 500
    wait_log(prefix, "rewrite or internal redirection cycle")


# --- configuration errors ---

@pytest.mark.parametrize("directive, message", [
    ('rewrite ^/a "";', "empty replacement"),
    ("rewrite ^/a /b sideways;", 'invalid parameter "sideways"'),
    ("rewrite ^/(a /b;", "missing closing parenthesis"),
    ("rewrite ^/a /b$;", "invalid variable name"),
    ("rewrite ^/a /b${x;", 'the closing bracket in "x" variable is missing'),
    ("return 1000;", 'invalid return code "1000"'),
    ("return abc;", 'invalid return code "abc"'),
    ("return https://a/ text;", 'invalid return code "https://a/"'),
    ("set x 1;", 'invalid variable name "x"'),
    ("set $ 1;", 'invalid variable name "$"'),
    ("if ($a =) { }", 'invalid condition "$a"'),
    ("if ($a = b c) { }", 'invalid condition "$a"'),
    ("if ($a ~~ b) { }", 'unexpected "~~" in condition'),
    ("if (-f) { }", 'invalid condition "-f"'),
    ("if (-q x) { }", 'invalid condition "-q"'),
    ("if $a { }", 'invalid condition "$a"'),
    ("if ($a { }", 'invalid condition "($a"'),
    ("if () { }", 'invalid condition "()"'),
    ("if ($a) { if ($b) { } }", '"if" directive is not allowed here'),
])
def test_configuration_errors(zelva, port, directive, message):
    conf = zh.http_conf(port, server="set $a 1; set $b 1;\nlocation / { %s }" % directive)
    r = zelva.test_config(conf)
    assert r.returncode == 1, r
    assert message in r.err, r


def test_rewrite_log_is_allowed_at_http_level(zelva, port):
    conf = zh.http_conf(port, http="rewrite_log on; uninitialized_variable_warn off;")
    r = zelva.test_config(conf)
    assert r.returncode == 0, r
