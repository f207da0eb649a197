"""The slice filter end to end, as far as it shows without an upstream: the
$slice_range value a request gets for its Range header (captured with `set`
in the rewrite phase, before a status exists, and shown through `return`
and `add_header`), the value being empty where slicing is off, the size
inherited from the http block, and the errors of the `slice` directive.

The stitching of slice responses needs an upstream; the unit tests drive it.
"""

import pytest

import zelva_harness as zh

HTTP = "slice 1m;"

SERVER = """
location /r {
    set $sr $slice_range;
    add_header X-Slice-Range $sr;
    return 200 "[$sr]";
}
location /off {
    slice 0;
    set $sr $slice_range;
    return 200 "[$sr]";
}
location /small {
    slice 100;
    set $sr $slice_range;
    return 200 "[$sr]";
}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("slice") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http=HTTP), ports=port)
    yield z, port
    z.cleanup()


@pytest.mark.parametrize("headers, want", [
    ([], "bytes=0-1048575"),
    ([("Range", "bytes=1500000-")], "bytes=1048576-2097151"),
    ([("Range", "bytes=2097152-2097200")], "bytes=2097152-3145727"),
    ([("Range", "BYTES=1500000-")], "bytes=1048576-2097151"),
    ([("Range", "bytes=1500000-1500010,0-1")], "bytes=0-1048575"),
    ([("Range", "bytes=-100")], "bytes=0-1048575"),
    ([("Range", "bytes=1500000-"), ("If-Range", '"x"')], "bytes=0-1048575"),
    ([("Range", "bytes=99999999999999999999-")], "bytes=0-1048575"),
])
def test_slice_range_names_the_slice_of_the_first_byte(srv, headers, want):
    z, port = srv
    r = zh.http_request(port, "GET", "/r", headers)
    assert r.status == 200
    assert r.text == f"[{want}]"
    assert r.header("X-Slice-Range") == want


def test_slice_range_follows_the_location_size(srv):
    z, port = srv
    r = zh.http_request(port, "GET", "/small", [("Range", "bytes=250-")])
    assert r.text == "[bytes=200-299]"
    r = zh.http_request(port, "GET", "/off", [("Range", "bytes=250-")])
    assert r.text == "[]"


@pytest.mark.parametrize("directive, message", [
    ("slice abc;", '"slice" directive invalid value'),
    ("slice 1m 2m;", 'invalid number of arguments in "slice" directive'),
    ("slice;", 'invalid number of arguments in "slice" directive'),
])
def test_slice_directive_errors(zelva, prefix, port, directive, message):
    conf = zh.http_conf(port, server=f"location /l/ {{ {directive} }}")
    r = zelva.test_config(conf)
    assert r.returncode != 0
    assert message in r.err, r


def test_slice_is_not_allowed_in_if(zelva, prefix, port):
    conf = zh.http_conf(port, server='location /l/ { if ($uri) { slice 1m; } }')
    r = zelva.test_config(conf)
    assert r.returncode != 0
    assert '"slice" directive is not allowed here' in r.err, r
