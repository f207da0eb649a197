"""Server-side includes end to end, over static files.

One page uses every command and is compared byte for byte: echo with its
encodings (which stay in force for later echoes) and defaults, set,
if/elif/else with plain strings, regular expressions, numbered and named
captures, include virtual and file, waited and not (a waited include's own
`set` is seen by the page, a not waited one's is not yet), include with
set, config timefmt and errmsg, and a block shown as the stub of a failed
include, twice. Then: errors silenced with ssi_silent_errors, "<!--"
split over tiny body buffers, ".." in an include refused as an unsafe URI
(plain and escaped), the parameter-count limit, and the headers of a
processed page.
"""

import time

import pytest

import zelva_harness as zh

TYPES = "types { text/html html; text/plain txt; }"

SERVER = r"""
location /ssi/ { ssi on; }
location /inc/ { ssi on; }
location /silent/ { ssi on; ssi_silent_errors on; }
location /split/ { ssi on; output_buffers 1 3; sendfile off; }
location /lm/ { ssi on; ssi_last_modified on; }
location /short/ { ssi on; ssi_value_length 8; }
"""

PAGE = (
    'A<!--#set var="who" value="world" -->|<!--#echo var="who" -->|\n'
    'C<!--#echo var="nosuch" -->|<!--#echo var="nosuch" default="dflt" -->|'
    '<!--#echo var="nosuch" default="" -->|\n'
    'D<!--#set var="html" value="<a&b> c" --><!--#echo var="html" -->|'
    '<!--#echo var="html" encoding="url" -->|<!--#echo var="html" -->|'
    '<!--#echo var="html" encoding="none" -->|<!--#echo var="html" -->|'
    '<!--#echo var="html" encoding="entity" -->|\n'
    'E<!--#if expr="$uri = /^\\/ssi\\/(p[a-z]+)\\.(html)\\$/" -->M:<!--#echo var="1" -->,'
    '<!--#echo var="2" --><!--#elif expr="1" -->no<!--#else -->no<!--#endif -->|\n'
    'F<!--#if expr="$who = nobody" -->X<!--#elif expr="$who != world" -->Y'
    '<!--#else -->Z<!--#endif -->|'
    '<!--#if expr="$who" -->nonempty<!--#endif -->|'
    '<!--#if expr="$nosuch" -->X<!--#else -->empty<!--#endif -->|'
    '<!--#if expr="${who}x = worldx" -->braces<!--#endif -->|\n'
    'G<!--#if expr="$uri = /(?<base>[a-z]+)\\.html/" --><!--#echo var="base" --><!--#endif -->|'
    '<!--#echo var="1" -->|\n'
    'H<!--#include virtual="/inc/part.html" -->|'
    '<!--#include virtual="/inc/echo.html?a=1" wait="yes" -->|'
    '<!--#include virtual="/inc/val.txt" set="got" --><!--#echo var="got" -->|'
    '<!--#include file="part.html" -->|\n'
    'W<!--#include virtual="/inc/setter.html" --><!--#echo var="fromsub" -->|'
    '<!--#include virtual="/inc/setter2.html" wait="YES" --><!--#echo var="fromsub2" -->|\n'
    'I<!--#config timefmt="%s" --><!--#echo var="date_gmt" -->|'
    '<!--#config timefmt="[%Y]" --><!--#echo var="date_local" -->|\n'
    'J<!--#bogus -->|<!--#config errmsg="[ERR]" --><!--#bogus -->|<!--#echo -->|\n'
    'K<!--#block name="one" -->stub <!--#echo var="who" --><!--#endblock -->'
    '<!--#include virtual="/ssi/missing.html" stub="one" -->|'
    '<!--#include virtual="/ssi/missing2.html" stub="one" -->|'
    '<!--#include virtual="/inc/part.html" stub="one" -->|\n'
)


def expected_page(seconds: str, year: str) -> str:
    return (
        "A|world|\n"
        "C(none)|dflt||\n"
        "D&lt;a&amp;b&gt; c|%3Ca&b%3E%20c|%3Ca&b%3E%20c|<a&b> c|<a&b> c|&lt;a&amp;b&gt; c|\n"
        "EM:page,html|\n"
        "FZ|nonempty|empty|braces|\n"
        "Gpage|page|\n"
        "HPART|[world a=1]|VALUE|FILEPART|\n"
        "W(none)|S2|\n"
        f"I{seconds}|[{year}]|\n"
        "J[an error occurred while processing the directive]|[ERR]|[ERR]|\n"
        "Kstub world|stub world|PART|\n"
    )


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("ssi") / "prefix")
    prefix.write("html/ssi/page.html", PAGE)
    prefix.write("html/ssi/part.html", "FILEPART")
    prefix.write("html/inc/part.html", "PART")
    prefix.write("html/inc/echo.html", '[<!--#echo var="who" --> <!--#echo var="args" -->]')
    prefix.write("html/inc/val.txt", "VALUE")
    prefix.write("html/inc/setter.html", '<!--#set var="fromsub" value="S" -->')
    prefix.write("html/inc/setter2.html", '<!--#set var="fromsub2" value="S2" -->')
    prefix.write("html/secret.html", "SECRET")
    prefix.write("html/silent/page.html",
                 'a<!--#bogus -->b<!--#echo -->c<!--#if expr="x" --><!--#else x="1" -->d'
                 '<!--#endif -->e<!--#echo var="q" default="" -->f')
    prefix.write("html/loud/page.html", "x")
    prefix.write("html/split/page.html",
                 'ab<!--#echo var="uri" -->|<!-x|<!--#set var="v" value="V" -->'
                 '<!--#echo var="v" --><<!--#echo var="v" -->|<!-<!--#echo var="v" -->')
    prefix.write("html/ssi/unsafe.html",
                 '1<!--#include file="../secret.html" -->2'
                 '<!--#include virtual="/inc/%2e%2e/secret.html" -->3'
                 '<!--#include virtual="/inc/part.html" file="x" -->4'
                 '<!--#include virtual="/inc/part.html" wait="maybe" -->5'
                 '<!--#include file="part.html" wait="yes" -->6')
    prefix.write("html/ssi/params.html",
                 "<!--#echo " + "default=\"d\" " * 15 + "var=\"x\" -->|"
                 "<!--#echo var=\"uri\" " + "a=\"b\" " * 17 + "-->|")
    prefix.write("html/ssi/long.html",
                 '<!--#' + 'e' * 32 + ' -->|<!--#' + 'e' * 33 + ' -->|'
                 '<!--#echo var="uri' + 'x' * 40 + '" -->|'
                 '<!--#echo var="uri" a\\b="c" -->|')
    prefix.write("html/short/page.html",
                 '<!--#echo var="12345678" -->|<!--#echo var="123456789" -->|'
                 '<!--#set var="k" value="a\\"b" --><!--#echo var="k" -->|')
    prefix.write("html/lm/page.html", "x")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=TYPES), ports=port)
    yield z, port, prefix
    z.cleanup()


def get(port, path):
    return zh.http_request(port, "GET", path)


def test_page_with_every_command(srv):
    _, port, _ = srv
    before = int(time.time())
    r = get(port, "/ssi/page.html")
    after = int(time.time())
    assert r.status == 200
    body = r.body.decode()
    line = [ln for ln in body.splitlines() if ln.startswith("I")][0]
    seconds = line[1:line.index("|")]
    assert before <= int(seconds) <= after
    year = line[line.index("[") + 1:line.index("]")]
    assert year in {time.strftime("%Y", time.localtime(t)) for t in (before, after)}
    assert body == expected_page(seconds, year)


def test_processed_page_headers(srv):
    _, port, _ = srv
    r = get(port, "/ssi/page.html")
    assert r.header("Content-Length") is None
    assert r.header("Last-Modified") is None and r.header("ETag") is None
    assert r.header("Content-Type") == "text/html"
    lm = get(port, "/lm/page.html")
    assert lm.header("Last-Modified") is not None
    assert lm.header("ETag").startswith('W/"')


def test_silent_errors(srv):
    _, port, _ = srv
    assert get(port, "/silent/page.html").body == b"abcdef"


def test_commands_split_over_tiny_buffers(srv):
    # 3-byte body buffers: every command and every partial "<!--" crosses
    # buffer ends, including one whose held-back "<!-" is followed at once
    # by a real command.
    _, port, _ = srv
    r = get(port, "/split/page.html")
    assert r.body == b"ab/split/page.html|<!-x|V<V|<!-V"


def test_unsafe_and_invalid_includes(srv):
    _, port, prefix = srv
    r = get(port, "/ssi/unsafe.html")
    err = "[an error occurred while processing the directive]"
    assert r.body.decode() == f"1{err}2{err}3{err}4{err}5{err}6"
    log = prefix.error_log()
    assert 'unsafe URI "/ssi/../secret.html" was detected' in log
    assert 'inclusion may be either virtual="/inc/part.html" or file="x"' in log
    assert 'invalid value "maybe" in the "wait" parameter' in log
    assert '"wait" cannot be used with file="part.html"' in log
    assert b"SECRET" not in r.body


def test_parameter_limits(srv):
    _, port, prefix = srv
    r = get(port, "/ssi/params.html")
    err = "[an error occurred while processing the directive]"
    # 17 parameters are refused while they are read, whatever they are.
    assert r.body.decode() == f"{err}|{err}|"
    log = prefix.error_log()
    assert 'duplicate "default" parameter in "echo" SSI command' in log
    assert 'too many SSI command parameters: "echo"' in log


def test_name_and_value_limits(srv):
    _, port, prefix = srv
    err = "[an error occurred while processing the directive]"
    r = get(port, "/ssi/long.html")
    # A 32-byte command name is read (and unknown); 33 bytes is too long.
    assert r.body.decode() == f"{err}|{err}|(none)|{err}|"
    log = prefix.error_log()
    assert 'invalid SSI command: "' + "e" * 32 + '"' in log
    assert 'the "' + "e" * 32 + 'e..." SSI command is too long' in log
    assert 'invalid parameter name: "a\\b" in "echo" SSI command' in log
    r = get(port, "/short/page.html")
    # ssi_value_length 8: 8 bytes are read, the 9th is too many. A quoted
    # quote keeps its backslash in the value; evaluation drops it.
    assert r.body.decode() == f"(none)|{err}|a&quot;b|"
    assert 'too long "123456789..." value of "var" parameter in "echo" SSI command' \
        in prefix.error_log()
