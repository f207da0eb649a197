"""File names as the file system has them: byte strings that need not be
UTF-8 and may hold control characters. A URI whose decoded bytes are no
UTF-8 names a file like any other (404 when there is none, the file when
there is one); a segment longer than a file name can be answers 414; none
of these is a fault of the server, so nothing is logged above "error". The
directory listings show every such name: the HTML page links it by its
escaped bytes (and the link serves the file), XML and JSON carry it as
well-formed UTF-8, with U+FFFD for what they cannot carry.

What is subtle: the names are made with Python's byte-string file calls,
so the test does not depend on the file system's idea of an encoding.
"""

import html.parser
import json
import os
import xml.etree.ElementTree as ET

import pytest

import zelva_harness as zh

LONG = "a" * 256                  # longer than any file name can be
DEEP = ("d" * 200 + "/") * 25     # longer than any path can be

# URI, status, whether the miss is logged (try_files moves on silently)
MISSING = [
    ("/nothere%FF", 404, True),
    ("/%C3%28", 404, True),
    ("/%ED%A0%80", 404, True),
    ("/dir%FF/x.txt", 404, True),
    ("/%FF/", 404, True),
    (f"/{LONG}", 414, True),
    (f"/{LONG}/", 414, True),
    (f"/{LONG}/x.txt", 414, True),
    (f"/{DEEP}x", 414, True),
    (f"/gz/{LONG}", 414, True),
    (f"/auto/{LONG}/", 414, True),
    (f"/mp4/{LONG}", 414, True),
    (f"/flv/{LONG}", 414, True),
    (f"/tf/{LONG}", 404, False),
    ("/tf/x%FF", 404, False),
]

# The names on disk (each file holds its own name), what XML shows and
# what JSON shows for each.
NAMES = [
    (b"bad\xffname", "bad\ufffdname", "bad\ufffdname"),
    (b"\xc3\x28", "\ufffd(", "\ufffd("),
    (b"caf\xe9", "caf\ufffd", "caf\ufffd"),
    (b"ok\xc3\xa9", "ok\u00e9", "ok\u00e9"),
    (b"\xed\xa0\x80x", "\ufffd\ufffd\ufffdx", "\ufffd\ufffd\ufffdx"),
    (b"ctl\x01\x1fname", "ctl\ufffd\ufffdname", "ctl\x01\x1fname"),
    (b"tab\tname", "tab\tname", "tab\tname"),
    (b"nl\nname", "nl\nname", "nl\nname"),
    (b"cr\rname", "cr\rname", "cr\rname"),
    (b"esc\x1b[31m", "esc\ufffd[31m", "esc\x1b[31m"),
    (b"ffff\xef\xbf\xbf", "ffff\ufffd", "ffff\uffff"),
    (b"del\x7f", "del\x7f", "del\x7f"),
    (b"markup&<>\"'", "markup&<>\"'", "markup&<>\"'"),
]


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("names") / "prefix")
    names = os.path.join(bytes(prefix.html_dir), b"names")
    os.mkdir(names)
    for raw, _, _ in NAMES:
        with open(os.path.join(names, raw), "wb") as f:
            f.write(raw)
    os.mkdir(os.path.join(names, b"sub\xfe"))
    for d in ("auto", "gz", "tf", "mp4", "flv"):
        prefix.write(f"html/{d}/.keep", "")
    port = zh.free_port()
    server = """
location /gz/ { gzip_static on; }
location /auto/ { autoindex on; }
location /tf/ { try_files $uri =404; }
location /mp4/ { mp4; }
location /flv/ { flv; }
location /names/ { autoindex on; }
location /x/ { autoindex on; autoindex_format xml; alias html/names/; }
location /j/ { autoindex on; autoindex_format json; alias html/names/; }
"""
    z = zh.Zelva(zelva_bin, prefix)
    z.start(zh.http_conf(port, server=server), ports=port)
    yield port, prefix
    z.cleanup()


def get(port, path):
    return zh.http_request(port, "GET", path)


@pytest.mark.parametrize("uri,status,logged", MISSING, ids=[u[:40] for u, _, _ in MISSING])
def test_missing_names_are_not_server_faults(srv, uri, status, logged):
    port, prefix = srv
    before = len(prefix.error_log())
    r = get(port, uri)
    assert r.status == status, r
    # The line of a missing file is written before the answer goes out.
    # It is at "error", as for any missing file, and nothing is above it.
    entries = zh.parse_log(prefix.error_log()[before:])
    serious = [(e.level, e.text[:200]) for e in entries
               if e.level in ("error", "crit", "alert", "emerg")]
    assert [level for level, _ in serious] == (["error"] if logged else []), serious


def test_a_name_that_is_not_utf8_is_served(srv):
    port, _ = srv
    r = get(port, "/names/bad%FFname")
    assert r.status == 200, r
    assert r.body == b"bad\xffname"


def test_html_listing_links_every_name(srv):
    port, _ = srv
    r = get(port, "/names/")
    assert r.status == 200, r

    class Links(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.hrefs = []

        def handle_starttag(self, tag, attrs):
            if tag == "a":
                self.hrefs.append(dict(attrs)["href"])

    p = Links()
    p.feed(r.body.decode("latin-1"))
    p.close()
    hrefs = [h for h in p.hrefs if h != "../"]
    assert len(hrefs) == len(NAMES) + 1
    assert "sub%FE/" in hrefs
    # Every link leads to its file.
    served = set()
    for h in hrefs:
        if h.endswith("/"):
            continue
        rr = get(port, "/names/" + h)
        assert rr.status == 200, (h, rr)
        served.add(rr.body)
    assert served == {raw for raw, _, _ in NAMES}


def test_xml_listing_is_well_formed(srv):
    port, _ = srv
    r = get(port, "/x/")
    assert r.status == 200, r
    assert r.header("Content-Type") == "text/xml; charset=utf-8"
    root = ET.fromstring(r.body)          # raises on a document that is not well-formed
    files = sorted(e.text for e in root if e.tag == "file")
    dirs = [e.text for e in root if e.tag == "directory"]
    assert files == sorted(x for _, x, _ in NAMES)
    assert dirs == ["sub\ufffd"]


def test_json_listing_is_valid(srv):
    port, _ = srv
    r = get(port, "/j/")
    assert r.status == 200, r
    listing = json.loads(r.body.decode("utf-8"))     # strict: the body must be UTF-8
    got = sorted(e["name"] for e in listing if e["type"] == "file")
    assert got == sorted(j for _, _, j in NAMES)
    assert [e["name"] for e in listing if e["type"] == "directory"] == ["sub\ufffd"]
