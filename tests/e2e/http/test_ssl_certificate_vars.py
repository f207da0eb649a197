"""Certificates and keys named with variables: each handshake evaluates the
names (here from the server name the client sent) and loads that pair into
the connection; a name that names no file, or whose variable part would
step out of the configured place, ends that handshake only.
"""

import subprocess

import pytest

import zelva_harness as zh


@pytest.fixture(autouse=True)
def graceful_stop(zelva):
    """A graceful quit, so that the worker's TLS library state is freed by
    its own thread (see test_https)."""
    yield
    for server in zelva.servers:
        if server.running:
            server.stop("quit")


def self_signed(prefix, name, rel="conf"):
    d = prefix.root / rel
    d.mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
                    "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.crt")],
                   check=True, capture_output=True, timeout=30)


def handshake(sport, servername):
    """The peer certificate's subject line, or None when the handshake gave
    no certificate."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{sport}",
                          "-servername", servername], input=b"", capture_output=True,
                         timeout=30).stdout.decode(errors="replace")
    for line in out.splitlines():
        if line.startswith("subject="):
            return line
    return None


def conf(port, sport, names):
    return zh.http_conf(port, server=(
        f"listen 127.0.0.1:{sport} ssl;\n"
        f"ssl_certificate {names}.crt;\n"
        f"ssl_certificate_key {names}.key;\n"
        "location /n { return 200 \"$ssl_server_name\\n\"; }\n"))


def test_certificate_chosen_by_server_name(zelva, prefix):
    for name in ("a.example", "b.example"):
        self_signed(prefix, name, "conf/certs")

    port, sport = zh.free_port(), zh.free_port()
    zelva.start(conf(port, sport, "certs/$ssl_server_name"), ports=[port, sport])

    for name in ("a.example", "b.example", "a.example"):
        assert handshake(sport, name) == f"subject=CN = {name}"

    # conf/outside.crt exists, but only the variable could lead there.
    self_signed(prefix, "outside")
    for name in ("c.example", "../outside"):
        assert handshake(sport, name) is None
    text = prefix.error_log()
    assert "cannot load certificate \"" in text and "c.example.crt" in text
    assert "unsafe certificate name \"certs/../outside.crt\"" in text

    # The worker is unharmed.
    assert handshake(sport, "b.example") == "subject=CN = b.example"
    assert zh.http_request(port, path="/").status in (200, 403, 404)


def test_configured_parent_steps_stay_allowed(zelva, prefix):
    self_signed(prefix, "a.example", "keys")

    port, sport = zh.free_port(), zh.free_port()
    zelva.start(conf(port, sport, "../keys/$ssl_server_name"), ports=[port, sport])

    assert handshake(sport, "a.example") == "subject=CN = a.example"
    assert handshake(sport, "../../keys/a.example") is None
    assert "unsafe certificate name" in prefix.error_log()


def test_whole_names_from_a_map(zelva, prefix):
    """A variable may give the whole name, absolute, or a "data:" value."""
    self_signed(prefix, "a.example", "keys")
    self_signed(prefix, "b.example", "keys")
    keys = prefix.root / "keys"
    b_crt = (keys / "b.example.crt").read_text()
    b_key = (keys / "b.example.key").read_text()
    # PEM text in a quoted map value, its line ends written as \n.
    q = lambda text: text.replace("\n", "\\n")

    port, sport = zh.free_port(), zh.free_port()
    zelva.start(zh.http_conf(port, http=(
        "map $ssl_server_name $cert {\n"
        f"    a.example {keys}/a.example.crt;\n"
        f"    b.example \"data:{q(b_crt)}\";\n"
        "}\n"
        "map $ssl_server_name $key {\n"
        f"    a.example {keys}/a.example.key;\n"
        f"    b.example \"data:{q(b_key)}\";\n"
        "}\n"), server=(
        f"listen 127.0.0.1:{sport} ssl;\n"
        "ssl_certificate $cert;\n"
        "ssl_certificate_key $key;\n")), ports=[port, sport])

    assert handshake(sport, "a.example") == "subject=CN = a.example"
    assert handshake(sport, "b.example") == "subject=CN = b.example"
