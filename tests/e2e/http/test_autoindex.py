"""Directory listings end to end: the HTML page byte for byte (order of
directories and files, the "../" link, link escaping and HTML escaping,
names cut at 50 characters, padding, dates in UTC and in local time, exact
and rounded sizes), the XML, JSON and JSONP documents, callback checks,
hidden names, empty directories, HEAD, the index files that take
precedence, missing directories and the directives' inheritance.

One module-scoped server serves most tests; the local-time test starts its
own with a fixed time zone.
"""

import json
import os
import time

import pytest

import zelva_harness as zh

MTIME = 1700000000          # Tue, 14 Nov 2023 22:13:20 GMT
DATE = "14-Nov-2023 22:13"
HTTP_DATE = "Tue, 14 Nov 2023 22:13:20 GMT"
ISO_DATE = "2023-11-14T22:13:20Z"

LONG = "L" * 60
FIFTY = "D" * 50
FIFTY_FILE = "F" * 50


def server_conf(prefix):
    lst = prefix.path("html/list")
    return f"""
location /list/ {{ autoindex on; }}
location /empty/ {{ autoindex on; }}
location /sizes/ {{ autoindex on; autoindex_exact_size off; }}
location /withindex/ {{ autoindex on; }}
location /off/ {{ }}
location /inherit/ {{
    autoindex on;
    autoindex_format json;
    location /inherit/off/ {{ autoindex off; }}
    location /inherit/in/ {{ }}
}}
location /j/ {{ alias {lst}/; autoindex on; autoindex_format json; }}
location /jp/ {{ alias {lst}/; autoindex on; autoindex_format jsonp; }}
location /x/ {{ alias {lst}/; autoindex on; autoindex_format xml; }}
location /je/ {{ alias {prefix.path("html/empty")}/; autoindex on; autoindex_format json; }}
location /xe/ {{ alias {prefix.path("html/empty")}/; autoindex on; autoindex_format xml; }}
"""


def make_tree(prefix):
    files = {
        "html/list/a.txt": b"aaa",
        "html/list/C.txt": b"C" * 12,
        "html/list/.hidden": b"h",
        "html/list/a&b.txt": b"amp",
        f"html/list/{LONG}": b"long",
        f"html/list/{FIFTY_FILE}": b"fifty",
        "html/list/b/inner.txt": b"in",
        f"html/list/{FIFTY}/x": b"x",
        "html/list/.hiddendir/x": b"x",
        "html/list/x&y/z.txt": b"z",
        "html/withindex/index.html": b"the index\n",
        "html/withindex/other.txt": b"o",
        "html/inherit/f.txt": b"f",
        "html/inherit/off/f.txt": b"f",
        "html/inherit/in/g.txt": b"gg",
        "html/off/f.txt": b"f",
    }
    for name, data in files.items():
        prefix.write(name, data)
    os.makedirs(prefix.path("html/empty"), exist_ok=True)
    for name, size in (("s9999", 9999), ("s10000", 10000), ("s1048575", 1048575),
                       ("s1048576", 1048576), ("s5G", 5 * 1024 ** 3 + 1)):
        p = prefix.path("html/sizes/" + name)
        p.parent.mkdir(parents=True, exist_ok=True)
        with open(p, "wb") as f:
            f.truncate(size)
    os.makedirs(prefix.path("html/sizes/dir"), exist_ok=True)
    # Times last: creating entries changes the directories' times.
    for root, dirs, names in os.walk(prefix.path("html")):
        for n in dirs + names:
            os.utime(os.path.join(root, n), (MTIME, MTIME))


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("autoindex") / "prefix")
    make_tree(prefix)
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=server_conf(prefix)), ports=port)
    yield z, port
    z.cleanup()


def get(port, path, method="GET"):
    return zh.http_request(port, method, path)


def row(href, shown, pad, date, size):
    return f'<a href="{href}">{shown}</a>{" " * pad} {date} {size}\r\n'


def file_row(name, size, date=DATE):
    return row(name, name, 50 - len(name), date, "%19d" % size)


def dir_row(name, date=DATE):
    return row(name + "/", name + "/", 50 - len(name) - 1, date, " " * 18 + "-")


def page(uri, rows):
    return ("<html>\r\n<head><title>Index of " + uri + "</title></head>\r\n<body>\r\n"
            "<h1>Index of " + uri + "</h1><hr><pre><a href=\"../\">../</a>\r\n"
            + "".join(rows) + "</pre><hr></body>\r\n</html>\r\n")


def list_rows(date=DATE):
    # Directories first, then byte order: "C" < "L" < "a".
    return [
        row(FIFTY + "/", FIFTY, 0, date, " " * 18 + "-"),
        dir_row("b", date),
        row("x%26y/", "x&amp;y/", 50 - 4, date, " " * 18 + "-"),
        file_row("C.txt", 12, date),
        row(FIFTY_FILE, FIFTY_FILE, 0, date, "%19d" % 5),
        row(LONG, LONG[:47] + "..&gt;", 0, date, "%19d" % 4),
        row("a%26b.txt", "a&amp;b.txt", 50 - 7, date, "%19d" % 3),
        file_row("a.txt", 3, date),
    ]


def test_html_page_exact(srv):
    _, port = srv
    r = get(port, "/list/")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html"
    assert r.text == page("/list/", list_rows())


def test_html_title_escaped_and_subdirectory(srv):
    _, port = srv
    r = get(port, "/list/x&y/")
    assert r.status == 200
    assert r.text == page("/list/x&amp;y/", [file_row("z.txt", 1)])


def test_empty_directory_html(srv):
    _, port = srv
    r = get(port, "/empty/")
    assert r.status == 200
    assert r.text == page("/empty/", [])


def test_rounded_sizes(srv):
    _, port = srv
    r = get(port, "/sizes/")
    assert r.status == 200

    def srow(name, size):
        return row(name, name, 50 - len(name), DATE, size)

    assert r.text == page("/sizes/", [
        row("dir/", "dir/", 46, DATE, "      -"),
        srow("s10000", "    10K"),
        srow("s1048575", "  1024K"),
        srow("s1048576", "     1M"),
        srow("s5G", "     5G"),
        srow("s9999", "   9999"),
    ])


def test_json(srv):
    _, port = srv
    r = get(port, "/j/")
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    doc = json.loads(r.body)
    assert [e["name"] for e in doc] == [FIFTY, "b", "x&y", "C.txt", FIFTY_FILE, LONG, "a&b.txt", "a.txt"]
    assert doc[1] == {"name": "b", "type": "directory", "mtime": HTTP_DATE}
    assert doc[7] == {"name": "a.txt", "type": "file", "mtime": HTTP_DATE, "size": 3}
    assert r.text.startswith('[\r\n{ "name":"' + FIFTY + '", "type":"directory", "mtime":"'
                             + HTTP_DATE + '" },\r\n{ "name":"b"')
    assert r.text.endswith('{ "name":"a.txt", "type":"file", "mtime":"' + HTTP_DATE
                           + '", "size":3 }\r\n]')


@pytest.mark.parametrize("path, body", [
    ("/je/", "[\r\n]"),
    ("/xe/", '<?xml version="1.0"?>\r\n<list>\r\n</list>\r\n'),
])
def test_empty_directory_documents(srv, path, body):
    _, port = srv
    r = get(port, path)
    assert r.status == 200
    assert r.text == body


def test_xml(srv):
    _, port = srv
    r = get(port, "/x/")
    assert r.status == 200
    assert r.header("Content-Type") == "text/xml; charset=utf-8"
    lines = r.text.split("\r\n")
    assert lines[:2] == ['<?xml version="1.0"?>', "<list>"]
    assert lines[2] == f'<directory mtime="{ISO_DATE}">{FIFTY}</directory>'
    assert lines[4] == f'<directory mtime="{ISO_DATE}">x&amp;y</directory>'
    assert lines[6] == f'<file mtime="{ISO_DATE}" size="5">{FIFTY_FILE}</file>'
    assert lines[8] == f'<file mtime="{ISO_DATE}" size="3">a&amp;b.txt</file>'
    assert lines[9] == f'<file mtime="{ISO_DATE}" size="3">a.txt</file>'
    assert lines[10:] == ["</list>", ""]


def test_jsonp_wraps_json(srv):
    _, port = srv
    plain = get(port, "/j/").text
    r = get(port, "/jp/?callback=cb.x_1")
    assert r.status == 200
    assert r.header("Content-Type") == "text/javascript"
    assert r.text == "/* callback */\r\ncb.x_1(" + plain + ");"


@pytest.mark.parametrize("query", ["", "?callback=", "?other=1"])
def test_jsonp_without_callback_is_json(srv, query):
    _, port = srv
    r = get(port, "/jp/" + query)
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert r.text == get(port, "/j/").text


@pytest.mark.parametrize("callback, message", [
    ("a(b)", 'client sent invalid callback name: "a(b)"'),
    ("a%20b", 'client sent invalid callback name: "a%20b"'),
    ("x" * 129, 'client sent too long callback name: "' + "x" * 129 + '"'),
])
def test_jsonp_bad_callback(srv, callback, message):
    z, port = srv
    r = get(port, "/jp/?callback=" + callback)
    assert r.status == 400
    zh.wait_until(lambda: message in z.prefix.error_log(), what=message)


def test_jsonp_longest_callback_accepted(srv):
    _, port = srv
    r = get(port, "/jp/?callback=" + "y" * 128)
    assert r.status == 200
    assert r.text.startswith("/* callback */\r\n" + "y" * 128 + "([")


def test_head_sends_header_only(srv):
    _, port = srv
    r = get(port, "/list/", "HEAD")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html"
    assert r.body == b""


def test_index_file_wins(srv):
    _, port = srv
    assert get(port, "/withindex/").text == "the index\n"


@pytest.mark.parametrize("path, status", [
    ("/off/", 403),              # no listing without autoindex
    ("/list/missing/", 404),
    ("/list/a.txt/", 404),       # a file is not a directory
    ("/inherit/off/", 403),
])
def test_not_listed(srv, path, status):
    _, port = srv
    assert get(port, path).status == status


def test_settings_inherited(srv):
    _, port = srv
    r = get(port, "/inherit/in/")
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert json.loads(r.body) == [
        {"name": "g.txt", "type": "file", "mtime": HTTP_DATE, "size": 2}]


def test_post_not_listed(srv):
    _, port = srv
    r = zh.http_request(port, "POST", "/list/", body=b"a=1")
    assert r.status != 200


def test_localtime(zelva, prefix, port):
    make_tree(prefix)
    conf = zh.http_conf(port, server="""
location /list/ { autoindex on; autoindex_localtime on; }
location /utc/ { alias %s/; autoindex on; }
location /x/ { alias %s/; autoindex on; autoindex_format xml; autoindex_localtime on; }
""" % (prefix.path("html/list"), prefix.path("html/list")))
    # Three hours east of UTC, without summer time.
    zelva.start(conf, ports=port, env={"TZ": "ZZZ-3"})
    local = time.strftime("%d-%b-%Y %H:%M", time.gmtime(MTIME + 3 * 3600))
    assert get(port, "/list/").text == page("/list/", list_rows(local))
    assert get(port, "/utc/").text == page("/utc/", list_rows(DATE))
    # XML stays in UTC.
    assert f'mtime="{ISO_DATE}"' in get(port, "/x/").text


def test_utf8_names_counted_in_characters(zelva, prefix, port):
    long_name = "\u00e9" * 30 + "\u20ac" * 30          # 60 characters, 150 bytes
    short_name = "\u00e9" * 10                          # 10 characters, 20 bytes
    for d in ("u8", "bytes"):
        prefix.write(f"html/{d}/{long_name}", b"1")
        prefix.write(f"html/{d}/{short_name}", b"22")
        for n in (long_name, short_name, ""):
            os.utime(prefix.path(f"html/{d}/{n}"), (MTIME, MTIME))
    zelva.start(zh.http_conf(port, server="""
location /u8/ { autoindex on; charset utf-8; }
location /bytes/ { autoindex on; }
"""), ports=port)

    def href(name):
        return "".join("%%%02X" % b for b in name.encode())

    r = get(port, "/u8/")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    # The short name is a prefix of the long one, so it sorts first.
    assert r.text == page("/u8/", [
        row(href(short_name), short_name, 40, DATE, "%19d" % 2),
        row(href(long_name), long_name[:47] + "..&gt;", 0, DATE, "%19d" % 1),
    ])

    # Without the UTF-8 charset names are counted in bytes.
    raw = get(port, "/bytes/").body
    assert (href(long_name).encode() + b'">' + long_name.encode()[:47] + b"..&gt;</a> ") in raw
    assert (b'">' + short_name.encode() + b"</a>" + b" " * 30 + b" ") in raw


@pytest.mark.parametrize("server, message", [
    ("location /a { autoindex_format yaml; }", 'invalid value "yaml"'),
    ("location /a { autoindex maybe; }", 'invalid value "maybe"'),
])
def test_bad_directives(zelva, port, server, message):
    res = zelva.test_config(zh.http_conf(port, server=server))
    assert res.returncode != 0
    assert message in res.err
