"""The modes of what the server creates: files and directories of PUT,
MKCOL, COPY and MOVE take `dav_access` (a directory also gets the search bit
wherever it gets the read bit), and what asks for nothing gets the defaults:
0644 for the logs and the pid file, 0700 for a temporary-file directory and
0600 for a request body kept in a temporary file. The process umask applies
to all of it, as to any file a program creates.

What is subtle: the server inherits the umask of the test process, so each
server here starts under a umask set for it (0002, which keeps the group's
write bit visible, and 0077 for the defaults) and the expected modes are
computed from it.
"""

import contextlib
import os
import pathlib
import stat

import pytest

import zelva_harness as zh

DAV = "dav_methods put mkcol copy move; create_full_put_path on;"

# dav_access of each location, and the mode it asks for.
ACCESS = {
    "d0": ("", 0o600),                          # the directive's default
    "d1": ("user:rw", 0o600),
    "d2": ("user:rw group:r", 0o640),
    "d3": ("group:rw all:r", 0o664),
    "d4": ("user:rw all:rw", 0o606),
}


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def dir_mode(access: int) -> int:
    return access | (access & 0o444) >> 2


@pytest.fixture(scope="module")
def dav(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("modes") / "prefix")
    port = zh.free_port()
    server = "".join(
        f"location /{loc}/ {{ {DAV} {f'dav_access {a};' if a else ''} }}\n"
        for loc, (a, _) in ACCESS.items())
    z = zh.Zelva(zelva_bin, prefix)
    with umask(0o002):
        z.start(zh.http_conf(port, server=server), ports=port)
    yield port, prefix
    z.cleanup()


def req(port, method, path, headers=None, body=b""):
    h = dict(headers or {})
    if method == "PUT":
        h["Content-Length"] = str(len(body))
    return zh.http_request(port, method, path, headers=h, body=body)


@pytest.mark.parametrize("loc", list(ACCESS))
def test_dav_creates_with_dav_access(dav, loc):
    port, prefix = dav
    want_file = ACCESS[loc][1] & ~0o002
    want_dir = dir_mode(ACCESS[loc][1]) & ~0o002
    root = prefix.html_dir / loc

    assert req(port, "PUT", f"/{loc}/new/sub/f.txt", body=b"put").status == 201
    assert req(port, "MKCOL", f"/{loc}/col/").status == 201
    assert req(port, "COPY", f"/{loc}/new/sub/f.txt",
               {"Destination": f"/{loc}/copied.txt"}).status in (201, 204)
    assert req(port, "COPY", f"/{loc}/new/", {"Destination": f"/{loc}/tree/"}).status == 201
    assert req(port, "PUT", f"/{loc}/m.txt", body=b"m").status == 201
    assert req(port, "MOVE", f"/{loc}/m.txt",
               {"Destination": f"/{loc}/col/m.txt"}).status in (201, 204)

    expect = {
        "new": want_dir, "new/sub": want_dir, "new/sub/f.txt": want_file,
        "col": want_dir, "col/m.txt": want_file,
        "copied.txt": want_file,
        "tree": want_dir, "tree/sub": want_dir, "tree/sub/f.txt": want_file,
    }
    got = {rel: mode(root / rel) for rel in expect}
    assert {k: oct(v) for k, v in got.items()} == {k: oct(v) for k, v in expect.items()}
    assert (root / "tree/sub/f.txt").read_bytes() == b"put"


def test_default_modes(zelva_bin, tmp_path, port):
    prefix = zh.Prefix(tmp_path / "prefix")
    lib = pathlib.Path(zelva_bin).resolve().parent / "testmod" / "zlv_test_body.so"
    conf = zh.http_conf(port, main=f"load_module {lib};",
                        http="access_log logs/access.log;",
                        server="location /keep { body_read; client_body_in_file_only on; }")
    z = zh.Zelva(zelva_bin, prefix)
    try:
        with umask(0o022):
            z.start(conf, ports=port)
        r = zh.http_request(port, "POST", "/keep", headers={"Content-Length": "4"}, body=b"body")
        assert r.status == 200, r
        kept = dict(line.split(": ", 1) for line in r.text.splitlines())["file"]
        zh.wait_until(lambda: prefix.path("logs/access.log").stat().st_size > 0,
                      what="access log line")
        got = {
            "logs/error.log": mode(prefix.path("logs/error.log")),
            "logs/access.log": mode(prefix.path("logs/access.log")),
            "logs/zelva.pid": mode(prefix.path("logs/zelva.pid")),
            "client_body_temp": mode(prefix.path("temp/client_body_temp")),
            "kept body": mode(kept),
        }
    finally:
        z.cleanup()
    assert {k: oct(v) for k, v in got.items()} == {
        "logs/error.log": "0o644", "logs/access.log": "0o644", "logs/zelva.pid": "0o644",
        "client_body_temp": "0o700", "kept body": "0o600",
    }


def test_umask_applies_to_logs(zelva_bin, tmp_path, port):
    prefix = zh.Prefix(tmp_path / "prefix")
    z = zh.Zelva(zelva_bin, prefix)
    try:
        with umask(0o077):
            z.start(zh.http_conf(port), ports=port)
        # The listening sockets open before the pid file is written.
        pid = prefix.path("logs/zelva.pid")
        zh.wait_until(pid.exists, what="the pid file")
        got = [mode(prefix.path(p)) for p in ("logs/error.log", "logs/zelva.pid")]
    finally:
        z.cleanup()
    assert got == [0o600, 0o600]
