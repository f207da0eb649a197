"""Secure links end to end: the MD5 form with and without an expiry (good,
expired, malformed and wrong digests, `secure_link_expires`), the secret
form with upper- and lower-case digests and bad shapes, inheritance
between levels and the mixing error.
"""

import base64
import hashlib
import time

import pytest

import zelva_harness as zh

SERVER = r"""
location /md5/ {
    secure_link $arg_md5,$arg_e;
    secure_link_md5 "$arg_e$uri key";
    return 200 "[$secure_link][$secure_link_expires]\n";
}
location /nox/ {
    secure_link $arg_md5;
    secure_link_md5 "$uri key";
    return 200 "[$secure_link]\n";
}
location /p/ {
    secure_link_secret word;
    return 200 "[$secure_link]\n";
}
"""


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("secure_link") / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER), ports=port)
    yield z, port
    z.cleanup()


def b64md5(text: str, pad=False) -> str:
    d = base64.urlsafe_b64encode(hashlib.md5(text.encode()).digest()).decode()
    return d if pad else d.rstrip("=")


def show(port, path):
    r = zh.http_request(port, "GET", path)
    assert r.status == 200, r
    return r.body.decode().strip()


def test_md5_form(srv):
    _, port = srv
    future = str(int(time.time()) + 3600)
    past = str(int(time.time()) - 3600)
    good = b64md5(future + "/md5/f key")
    assert show(port, f"/md5/f?md5={good}&e={future}") == f"[1][{future}]"
    assert show(port, f"/md5/f?md5={b64md5(future + '/md5/f key', True)}&e={future}") \
        == f"[1][{future}]"
    old = b64md5(past + "/md5/f key")
    assert show(port, f"/md5/f?md5={old}&e={past}") == f"[0][{past}]"
    assert show(port, f"/md5/f?md5={good}&e={int(future) + 1}") == f"[][{int(future) + 1}]"
    assert show(port, f"/md5/f?md5={good}&e=0") == "[][]"
    assert show(port, f"/md5/f?md5={good}&e=abc") == "[][]"


def test_md5_without_expiry(srv):
    _, port = srv
    good = b64md5("/nox/a key")
    assert show(port, f"/nox/a?md5={good}") == "[1]"
    assert show(port, f"/nox/a?md5={good}A") == "[]"            # 23 bytes: bad length
    assert show(port, f"/nox/a?md5={good}AAA") == "[]"          # 25 bytes: not decoded
    assert show(port, f"/nox/b?md5={good}") == "[]"
    assert show(port, "/nox/a?md5=!!!!") == "[]"
    assert show(port, "/nox/a") == "[]"


def secret_path(link: str, word: str, upper=False) -> str:
    h = hashlib.md5((link + word).encode()).hexdigest()
    return h.upper() if upper else h


@pytest.mark.parametrize("upper", [False, True])
def test_secret_form(srv, upper):
    _, port = srv
    h = secret_path("file.txt?x=1", "word", upper)
    assert show(port, f"/p/{h}/file.txt?x=1") == "[file.txt?x=1]"


@pytest.mark.parametrize("path", [
    "/p/" + "0" * 32 + "/file.txt",
    "/p/" + secret_path("file.txt", "word")[:31] + "/file.txt",
    "/p/" + secret_path("file.txt", "word") + "0/file.txt",
    "/p/" + secret_path("", "word") + "/",
    "/p/zz" + secret_path("file.txt", "word")[2:] + "/file.txt",
    "/p/",
])
def test_secret_form_refused(srv, path):
    _, port = srv
    assert show(port, path) == "[]"


def test_inheritance(zelva, port):
    conf = zh.http_conf(port, server="""
        secure_link_secret outer;
        location /s/ { return 200 "[$secure_link]\\n"; }
        location /m/ {
            secure_link $arg_md5;
            secure_link_md5 "$uri";
            return 200 "[$secure_link]\\n";
        }
    """)
    zelva.start(conf, ports=port)
    # a location with neither form takes the enclosing level's secret
    assert show(port, f"/s/{secret_path('x', 'outer')}/x") == "[x]"
    # a location with the MD5 form does not use the secret
    assert show(port, f"/m/{secret_path('x', 'outer')}/x") == "[]"
    path = f"/m/{secret_path('x', 'outer')}/x"
    assert show(port, f"{path}?md5={b64md5(path)}") == "[1]"


def test_mixing_forms_is_an_error(zelva, port):
    res = zelva.test_config(zh.http_conf(port, server="""
        location / { secure_link_secret w; secure_link $arg_a; }
    """))
    assert res.returncode != 0
    assert '"secure_link_secret" cannot be mixed with "secure_link" and "secure_link_md5"' \
        in res.err
