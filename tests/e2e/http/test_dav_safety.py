"""WebDAV where a mistake costs data: links, a full disk, and destinations
in locations that do not allow the method.

Links: a DELETE of a link removes the link and never what it points to; a
MOVE moves the link itself; a COPY never reads through one (a link cannot
be copied safely: its target may mean something else at the new place),
and a link as a destination is replaced, never written through. Each case
points the link at a directory or file outside the root and checks that
the outside is exactly as it was.

A full disk: a small tmpfs is mounted below the root for the destination
(we run as root; a mount that fails fails the test). A copy that does not
fit, of a file or a tree, through COPY, MOVE across volumes or PUT (whose
body waits on the other volume), leaves nothing behind, and an existing
destination is still there, unchanged.

Destinations: the location of the Destination must allow the method
through its own dav_methods and must not deny the client by its access
rules; a Destination that names a port names this server's.
"""

import hashlib
import os
import pathlib
import re
import subprocess

import pytest

import zelva_harness as zh

ALL = "dav_methods put delete mkcol copy move;"


def req(port, method, path, headers=None, body=b""):
    return zh.http_request(port, method, path, headers=headers or {}, body=body)


def snapshot(top: pathlib.Path) -> dict:
    """Every entry below `top` with what it holds: a file's bytes (size and
    digest when large), a link's target, or "dir"."""
    out = {}
    for p in sorted(top.rglob("*")):
        rel = str(p.relative_to(top))
        if p.is_symlink():
            out[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            out[rel] = "dir"
        else:
            data = p.read_bytes()
            out[rel] = data if len(data) <= 64 else (len(data), hashlib.sha256(data).hexdigest())
    return out


# --- links ------------------------------------------------------------------


@pytest.fixture(scope="module")
def linksrv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("davlinks") / "prefix")
    port = zh.free_port()
    z = zh.Zelva(zelva_bin, prefix)
    z.start(zh.http_conf(port, server=f"location / {{ {ALL} }}"), ports=port)
    yield port, prefix
    z.cleanup()


@pytest.fixture
def outside(linksrv, request):
    """A directory outside the root with a file and a subdirectory, unique
    to the test, and a checker that it is unchanged."""
    port, prefix = linksrv
    rel = "outside/" + re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
    top = prefix.path(rel)
    prefix.write(f"{rel}/target.txt", "outside file")
    prefix.write(f"{rel}/sub/deep.txt", "outside deep")
    before = snapshot(top)
    yield top
    assert snapshot(top) == before, "what the link points to was touched"
    assert prefix.sanitizer_reports() == []


def html(prefix, rel):
    return prefix.html_dir / rel


def link(prefix, rel, target):
    p = html(prefix, rel)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.symlink_to(target)
    return p


@pytest.mark.parametrize("uri,name,to_dir", [
    ("/ldir/", "ldir", True),
    ("/lfile", "lfile", False),
])
def test_delete_of_a_link_removes_the_link(linksrv, outside, uri, name, to_dir):
    port, prefix = linksrv
    target = outside if to_dir else outside / "target.txt"
    link(prefix, name, target)
    r = req(port, "DELETE", uri)
    assert r.status == 204, r
    assert not os.path.lexists(html(prefix, name))


def test_delete_of_a_tree_with_links_keeps_their_targets(linksrv, outside):
    port, prefix = linksrv
    prefix.write("html/tree/own.txt", "own")
    link(prefix, "tree/d", outside)
    link(prefix, "tree/sub/f", outside / "target.txt")
    r = req(port, "DELETE", "/tree/")
    assert r.status == 204, r
    assert not os.path.lexists(html(prefix, "tree"))


def leftovers(prefix, name):
    """Entries beside `name` that start with it (numbered copies)."""
    return sorted(p.name for p in html(prefix, "").iterdir()
                  if p.name.startswith(name + "."))


@pytest.mark.parametrize("src,dest,what", [
    ("/cl-dir/", "/cl-dir-copy/", "dir"),
    ("/cl-file", "/cl-file-copy", "file"),
    ("/cl-tree/", "/cl-tree-copy/", "tree"),
])
def test_copy_never_reads_through_a_link(linksrv, outside, src, dest, what):
    port, prefix = linksrv
    if what == "dir":
        link(prefix, "cl-dir", outside)
    elif what == "file":
        link(prefix, "cl-file", outside / "target.txt")
    else:
        prefix.write("html/cl-tree/own.txt", "own")
        link(prefix, "cl-tree/sub/d", outside)
    r = req(port, "COPY", src, {"Destination": dest})
    assert r.status == 403, r
    assert zh.wait_until(lambda: "is a link" in prefix.error_log())
    name = dest.strip("/")
    assert not os.path.lexists(html(prefix, name))
    assert leftovers(prefix, name) == []


@pytest.mark.parametrize("src,dest,status,to_dir", [
    ("/ml-dir/", "/ml-dir-moved/", 201, True),
    ("/ml-file", "/ml-file-moved", 204, False),
])
def test_move_of_a_link_moves_the_link(linksrv, outside, src, dest, status, to_dir):
    port, prefix = linksrv
    target = outside if to_dir else outside / "target.txt"
    link(prefix, src.strip("/"), target)
    r = req(port, "MOVE", src, {"Destination": dest})
    assert r.status == status, r
    assert not os.path.lexists(html(prefix, src.strip("/")))
    moved = html(prefix, dest.strip("/"))
    assert moved.is_symlink() and pathlib.Path(os.readlink(moved)) == target


@pytest.mark.parametrize("method,is_dir", [
    ("COPY", False), ("MOVE", False), ("COPY", True), ("MOVE", True),
])
@pytest.mark.parametrize("points_to", ["existing", "missing"])
def test_link_as_destination_is_replaced(linksrv, outside, method, is_dir, points_to):
    port, prefix = linksrv
    name = f"dl-{method}-{'dir' if is_dir else 'file'}-{points_to}".lower()
    if is_dir:
        prefix.write(f"html/src-{name}/in.txt", "copied")
        src, dest = f"/src-{name}/", f"/{name}/"
        target = outside if points_to == "existing" else outside / "nodir"
    else:
        prefix.write(f"html/src-{name}", "copied")
        src, dest = f"/src-{name}", f"/{name}"
        target = outside / ("target.txt" if points_to == "existing" else "nofile")
    link(prefix, name, target)

    r = req(port, method, src, {"Destination": dest})
    assert r.status == (201 if is_dir else 204), r
    d = html(prefix, name)
    assert not d.is_symlink()
    assert ((d / "in.txt") if is_dir else d).read_bytes() == b"copied"
    assert os.path.lexists(target) == (points_to == "existing")
    assert leftovers(prefix, name) == []
    assert html(prefix, f"src-{name}").exists() == (method == "COPY")


def test_link_as_destination_without_overwrite(linksrv, outside):
    port, prefix = linksrv
    prefix.write("html/src-nov", "copied")
    for name, target in [("nov-existing", outside / "target.txt"),
                         ("nov-missing", outside / "nofile")]:
        link(prefix, name, target)
        r = req(port, "COPY", "/src-nov", {"Destination": f"/{name}", "Overwrite": "F"})
        assert r.status == 412, r
        assert html(prefix, name).is_symlink()
        assert leftovers(prefix, name) == []
    assert not os.path.lexists(outside / "nofile")


# --- a full disk ------------------------------------------------------------

SMALL = 256 * 1024
BIG = 1024 * 1024


@pytest.fixture(scope="module")
def disksrv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("davdisk") / "prefix")
    port = zh.free_port()
    z = zh.Zelva(zelva_bin, prefix)
    server = f"""
client_max_body_size 0;
location / {{ {ALL} }}
"""
    z.start(zh.http_conf(port, server=server), ports=port)
    yield port, prefix
    z.cleanup()


@pytest.fixture
def small(disksrv):
    """A fresh tmpfs of SMALL bytes at html/small for one test."""
    port, prefix = disksrv
    mnt = html(prefix, "small")
    mnt.mkdir(exist_ok=True)
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SMALL}", "tmpfs", str(mnt)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.fail(f"cannot mount a small file system for the test: {out.stderr}")
    try:
        yield mnt
    finally:
        if subprocess.run(["umount", str(mnt)]).returncode != 0:
            subprocess.run(["umount", "-l", str(mnt)])
    assert prefix.sanitizer_reports() == []


def big_tree(prefix, name):
    # Many files, so that the disk fills in the middle of the walk.
    for i in range(8):
        prefix.write(f"html/{name}/f{i}.bin", os.urandom(BIG // 4))
    prefix.write(f"html/{name}/sub/g.bin", os.urandom(BIG // 4))


@pytest.mark.parametrize("method,kind", [
    ("COPY", "file"), ("MOVE", "file"), ("PUT", "file"),
    ("COPY", "tree"), ("MOVE", "tree"),
])
@pytest.mark.parametrize("existing", [False, True])
def test_full_disk_leaves_nothing_and_keeps_the_old(disksrv, small, method, kind, existing):
    port, prefix = disksrv
    name = f"{method}-{kind}".lower()
    if existing:
        if kind == "file":
            (small / name).write_bytes(b"old contents")
        else:
            (small / name / "sub").mkdir(parents=True)
            (small / name / "old.txt").write_bytes(b"old")
            (small / name / "sub" / "deep.txt").write_bytes(b"old deep")
    keep = snapshot(small)

    if kind == "file":
        data = os.urandom(BIG)
        if method == "PUT":
            r = req(port, "PUT", f"/small/{name}", {"Content-Length": str(len(data))}, data)
        else:
            prefix.write(f"html/{name}.src", data)
            r = req(port, method, f"/{name}.src", {"Destination": f"/small/{name}"})
        source = html(prefix, f"{name}.src")
    else:
        big_tree(prefix, f"{name}.src")
        source = html(prefix, f"{name}.src")
        r = req(port, method, f"/{name}.src/", {"Destination": f"/small/{name}/"})

    assert r.status == 500, r
    # Nothing half-written, no numbered copy, the old destination intact.
    assert snapshot(small) == keep
    if method != "PUT":
        assert source.exists()
        if kind == "file":
            assert source.read_bytes() == data
        else:
            assert len(list(source.rglob("*.bin"))) == 9
    if not existing:
        r = req(port, "GET", f"/small/{name}")
        assert r.status == 404, r
    # What PUT received waits on the other volume and is gone as well.
    assert [p for p in prefix.temp_dir.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("method,kind", [
    ("COPY", "file"), ("MOVE", "file"), ("PUT", "file"),
    ("COPY", "tree"), ("MOVE", "tree"),
])
def test_across_volumes_when_it_fits(disksrv, small, method, kind):
    port, prefix = disksrv
    name = f"fits-{method}-{kind}".lower()
    # An older destination is replaced as a whole.
    if kind == "file":
        (small / name).write_bytes(b"old contents")
    else:
        (small / name).mkdir()
        (small / name / "old.txt").write_bytes(b"old")

    if kind == "file":
        if method == "PUT":
            r = req(port, "PUT", f"/small/{name}", {"Content-Length": "3"}, b"new")
        else:
            prefix.write(f"html/{name}.src", "new")
            r = req(port, method, f"/{name}.src", {"Destination": f"/small/{name}"})
        assert r.status == 204, r
        assert snapshot(small) == {name: b"new"}
    else:
        prefix.write(f"html/{name}.src/a.txt", "a")
        prefix.write(f"html/{name}.src/sub/b.txt", "b")
        r = req(port, method, f"/{name}.src/", {"Destination": f"/small/{name}/"})
        assert r.status == 201, r
        assert snapshot(small) == {name: "dir", f"{name}/a.txt": b"a",
                                   f"{name}/sub": "dir", f"{name}/sub/b.txt": b"b"}
    assert html(prefix, f"{name}.src").exists() == (method == "COPY")


# --- destinations in other locations ----------------------------------------


@pytest.fixture(scope="module")
def locsrv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("davloc") / "prefix")
    port = zh.free_port()
    server = f"""
location / {{ {ALL} }}
location /ro/ {{ }}
location /copyonly/ {{ dav_methods copy; }}
location /denied/ {{ {ALL} deny all; }}
location /allowed/ {{ {ALL} allow 127.0.0.1; deny all; }}
location /hidden/ {{ {ALL} internal; }}
location = /exact.txt {{ }}
location ~ ^/rx/ {{ }}
location /nested/ {{ {ALL} location /nested/ro/ {{ dav_methods off; }} }}
"""
    for d in ("ro", "copyonly", "denied", "allowed", "hidden", "rx", "nested/ro"):
        (prefix.html_dir / d).mkdir(parents=True)
    z = zh.Zelva(zelva_bin, prefix)
    z.start(zh.http_conf(port, server=server), ports=port)
    yield port, prefix
    z.cleanup()


@pytest.mark.parametrize("method,dest,status", [
    ("COPY", "/ro/x.txt", 403),
    ("MOVE", "/ro/x.txt", 403),
    ("COPY", "/ro/existing.txt", 403),
    ("COPY", "/copyonly/x.txt", 204),
    ("MOVE", "/copyonly/x.txt", 403),
    ("COPY", "/denied/x.txt", 403),
    ("MOVE", "/denied/x.txt", 403),
    ("COPY", "/allowed/x.txt", 204),
    ("COPY", "/hidden/x.txt", 403),
    ("COPY", "/exact.txt", 403),
    ("COPY", "/rx/x.txt", 403),
    ("COPY", "/nested/x.txt", 204),
    ("COPY", "/nested/ro/x.txt", 403),
    ("COPY", "http://localhost:{other}/x.txt", 403),
    ("COPY", "http://localhost:{port}/port.txt", 204),
    ("COPY", "http://localhost/noport.txt", 204),
])
def test_destination_location_must_allow_the_method(locsrv, method, dest, status):
    port, prefix = locsrv
    src = f"/src-{method}-{hashlib.sha1(dest.encode()).hexdigest()[:8]}.txt"
    prefix.write(f"html{src}", "source")
    prefix.write("html/ro/existing.txt", "existing")
    other = port + 1 if port < 65535 else port - 1
    dest = dest.format(port=port, other=other)
    path = "/" + dest.split("/", 3)[3] if dest.startswith("http") else dest
    before = snapshot(prefix.html_dir)

    r = req(port, method, src, {"Destination": dest})
    assert r.status == status, r
    if status == 403:
        assert snapshot(prefix.html_dir) == before
        assert html(prefix, src.lstrip("/")).read_bytes() == b"source"
        assert zh.wait_until(lambda: dest in prefix.error_log())
    else:
        assert html(prefix, path.lstrip("/")).read_bytes() == b"source"
    assert html(prefix, "ro/existing.txt").read_bytes() == b"existing"


def test_tree_into_a_location_without_the_method(locsrv):
    port, prefix = locsrv
    prefix.write("html/srctree/a.txt", "a")
    for method in ("COPY", "MOVE"):
        r = req(port, method, "/srctree/", {"Destination": "/ro/tree/"})
        assert r.status == 403, r
        assert not html(prefix, "ro/tree").exists()
        assert html(prefix, "srctree/a.txt").read_bytes() == b"a"
    assert prefix.sanitizer_reports() == []
