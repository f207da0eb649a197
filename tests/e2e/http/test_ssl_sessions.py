"""TLS session resumption end to end, with openssl s_client saving a session
(-sess_out) and offering it again (-sess_in).

Covers the cache shared by the workers (a session made by one worker is
resumed by another), the library's per-worker cache beside it, "none" and
"off", session tickets with automatic keys in the shared zone and with key
files of 48 and 80 bytes (the first key encrypts, the others still
decrypt, an unknown key means a full handshake), "ssl_session_tickets off",
the session timeout, and the configuration errors of these directives.
"""

import base64
import hashlib
import hmac
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

import zelva_harness as zh

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl command")


@pytest.fixture(autouse=True)
def graceful_stop(zelva):
    """A graceful quit lets the workers' TLS library state go in order."""
    yield
    for server in zelva.servers:
        if server.running:
            server.stop("quit")


@pytest.fixture
def cert(prefix):
    crt = prefix.conf_dir / "site.crt"
    key = prefix.conf_dir / "site.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-days", "2", "-subj", "/CN=localhost",
                    "-nodes", "-keyout", str(key), "-out", str(crt)],
                   check=True, capture_output=True)
    return crt


def conf(port, tls_port, server="", workers=1, error_log_level="info"):
    return zh.http_conf(port, workers=workers, error_log_level=error_log_level, server=(
        f"listen 127.0.0.1:{tls_port} ssl;\n"
        "ssl_certificate site.crt;\n"
        "ssl_certificate_key site.key;\n"
        "location / { return 200 \"pid=$pid reused=$ssl_session_reused\\n\"; }\n"
        + server))


def start(zelva, server="", workers=1, **kw):
    port, tls_port = zh.free_ports(2)
    proc = zelva.start(conf(port, tls_port, server, workers, **kw), ports=[port, tls_port])
    return proc, tls_port


class Hello:
    def __init__(self, out: str):
        self.out = out
        m = re.search(r"^(New|Reused), (TLSv[\d.]+)", out, re.M)
        assert m, out
        self.reused = m.group(1) == "Reused"
        self.protocol = m.group(2)
        m = re.search(r"pid=(\d+) reused=(\S)", out)
        assert m, out
        self.pid = int(m.group(1))
        self.server_reused = m.group(2) == "r"
        assert self.server_reused == self.reused, out


def hello(tls_port, sess, proto="-tls1_2", save=True, offer=True, extra=()):
    """One connection and one request; the session is saved to / offered
    from the file `sess`."""
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{tls_port}", proto,
           "-servername", "localhost", "-ign_eof", *extra]
    if offer and os.path.exists(sess):
        cmd += ["-sess_in", str(sess)]
    if save:
        cmd += ["-sess_out", str(sess)]
    r = subprocess.run(cmd, input=b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                       capture_output=True, timeout=30)
    return Hello(r.stdout.decode(errors="replace"))


def wait_workers_answer(tls_port, prefix, n=2):
    """Until `n` workers have answered a handshake: all of them listen."""
    seen = set()

    def all_answered():
        seen.add(hello(tls_port, prefix.path("probe.pem"), save=False).pid)
        return len(seen) == n

    zh.wait_until(all_answered, what=f"{n} workers answering", interval=0)


def sessions_of_each_worker(tls_port, prefix, proto, n=2, tries=100):
    """Full handshakes until each of `n` workers made a session: the maker's
    pid and the file of its session, for each."""
    made = {}
    for i in range(tries):
        sess = prefix.path(f"sess{i}.pem")
        h = hello(tls_port, sess, proto)
        assert not h.reused, h.out
        made.setdefault(h.pid, sess)
        if len(made) == n:
            return made
    raise AssertionError(f"only workers {sorted(made)} made sessions in {tries} handshakes")


def resumed_by_another_worker(tls_port, sess, proto, maker, tries=100):
    """Offers `sess` until a worker other than `maker` resumed it; every
    offer must resume."""
    for _ in range(tries):
        h = hello(tls_port, sess, proto, save=False)
        assert h.reused, h.out
        if h.pid != maker:
            return
    raise AssertionError(f"only the maker {maker} took the session in {tries} handshakes")


@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
def test_shared_cache_resumes_across_workers(zelva, prefix, cert, proto):
    # Tickets off: TLS 1.2 resumes by session id, TLS 1.3 with the
    # no-ticket option stores its sessions in the shared cache too.
    proc, tls_port = start(zelva, workers=2, server=(
        "ssl_session_cache shared:SSL:1m;\n"
        "ssl_session_tickets off;\n"))
    wait_workers_answer(tls_port, prefix)

    # Each worker adds sessions to the tree the other one fills, and each
    # session resumes from the zone at the other worker too.
    made = sessions_of_each_worker(tls_port, prefix, proto)
    for pid, sess in made.items():
        assert hello(tls_port, sess, proto, save=False).protocol == \
            {"-tls1_2": "TLSv1.2", "-tls1_3": "TLSv1.3"}[proto]
        resumed_by_another_worker(tls_port, sess, proto, pid)
    assert len(proc.workers()) == 2


@pytest.mark.parametrize("cache,resumes", [
    ("shared:SSL:1m", True),
    ("builtin", True),
    ("builtin:100 shared:SSL:1m", True),
    ("none", False),
    ("off", False),
])
def test_session_id_cache_modes(zelva, prefix, cert, cache, resumes):
    _, tls_port = start(zelva, server=f"ssl_session_cache {cache};\nssl_session_tickets off;\n")
    sess = prefix.path("sess.pem")

    assert not hello(tls_port, sess).reused
    again = hello(tls_port, sess, save=False)
    assert again.reused is resumes, again.out


def test_session_timeout(zelva, prefix, cert):
    _, tls_port = start(zelva, server=(
        "ssl_session_cache shared:SSL:1m;\n"
        "ssl_session_tickets off;\n"
        "ssl_session_timeout 2s;\n"))
    sess = prefix.path("sess.pem")

    assert not hello(tls_port, sess).reused
    assert hello(tls_port, sess, save=False).reused
    time.sleep(3.5)
    assert not hello(tls_port, sess, save=False).reused


@pytest.mark.parametrize("tickets", ["on", "off"])
def test_shared_cache_and_automatic_keys_survive_reload(zelva, prefix, cert, tickets):
    port, tls_port = zh.free_ports(2)
    text = conf(port, tls_port, f"ssl_session_cache shared:SSL:1m;\nssl_session_tickets {tickets};\n")
    proc = zelva.start(text, ports=[port, tls_port])
    sess = prefix.path("sess.pem")

    assert not hello(tls_port, sess).reused
    reload_and_wait(proc, prefix)
    # New workers, same zone: the session id or the ticket still works.
    assert hello(tls_port, sess, save=False).reused


@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
def test_tickets_with_automatic_keys_in_zone(zelva, prefix, cert, proto):
    proc, tls_port = start(zelva, workers=2, error_log_level="debug",
                           server="ssl_session_cache shared:SSL:1m;\n")
    wait_workers_answer(tls_port, prefix)

    # A ticket made by one worker is decrypted by any worker, because the
    # keys live in the zone.
    for pid, sess in sessions_of_each_worker(tls_port, prefix, proto).items():
        resumed_by_another_worker(tls_port, sess, proto, pid)
    assert len(proc.workers()) == 2


@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
def test_tickets_without_shared_zone(zelva, prefix, cert, proto):
    # The library's own keys, per worker: one worker resumes its own tickets.
    _, tls_port = start(zelva, server="ssl_session_cache none;\n")
    sess = prefix.path("sess.pem")

    assert not hello(tls_port, sess, proto).reused
    assert hello(tls_port, sess, proto, save=False).reused


@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
def test_tickets_off_without_cache_never_resume(zelva, prefix, cert, proto):
    _, tls_port = start(zelva, server="ssl_session_cache none;\nssl_session_tickets off;\n")
    sess = prefix.path("sess.pem")

    assert not hello(tls_port, sess, proto).reused
    assert not hello(tls_port, sess, proto, save=False).reused


@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
@pytest.mark.parametrize("size", [48, 80])
def test_ticket_key_files(zelva, prefix, cert, proto, size):
    """A ticket of the first key is resumed; after a reload that puts a new
    key first, the old key still decrypts (and the ticket is renewed); a
    configuration without that key makes a full handshake."""
    prefix.write("conf/old.key", os.urandom(size))
    prefix.write("conf/new.key", os.urandom(size))
    prefix.write("conf/other.key", os.urandom(size))
    port, tls_port = zh.free_ports(2)
    sess = prefix.path("sess.pem")

    def config(*keys):
        return conf(port, tls_port, "ssl_session_cache none;\n"
                    + "".join(f"ssl_session_ticket_key {k}.key;\n" for k in keys),
                    error_log_level="debug")

    old_name = prefix.read("conf/old.key")[:16].hex()
    new_name = prefix.read("conf/new.key")[:16].hex()

    proc = zelva.start(config("old"), ports=[port, tls_port])
    assert not hello(tls_port, sess, proto).reused
    assert hello(tls_port, sess, proto).reused
    assert f'ssl ticket decrypt, key: "{old_name}" (default)' in prefix.error_log()

    # Reloaded with a new first key: the old one still decrypts, and the
    # session gets a ticket of the new key.
    prefix.write_conf(config("new", "old"))
    reload_and_wait(proc, prefix)
    assert hello(tls_port, sess, proto).reused
    log = prefix.error_log()
    assert re.search(f'ssl ticket decrypt, key: "{old_name}"\r?$', log, re.M), log
    assert f'ssl ticket encrypt, key: "{new_name}" (reused session)' in log

    if proto == "-tls1_3":
        # The client keeps the renewed ticket (a TLS 1.2 client keeps the
        # one it offered), which resumes with only the new key left.
        prefix.write_conf(config("new"))
        reload_and_wait(proc, prefix)
        assert hello(tls_port, sess, proto, save=False).reused

    # A key name that is not configured: a full handshake.
    prefix.write_conf(config("other"))
    reload_and_wait(proc, prefix)
    assert not hello(tls_port, sess, proto, save=False).reused
    assert "not found" in prefix.error_log()

    # Key bytes never reach the log, only the names.
    log = prefix.error_log()
    for k in ("old", "new", "other"):
        secret = prefix.read(f"conf/{k}.key")[16:]
        assert secret[:12].hex() not in log and secret[-12:].hex() not in log


def _der_items(der):
    """The (tag, whole TLV bytes, value) items of a DER SEQUENCE's body."""
    items, pos = [], 0
    while pos < len(der):
        start, tag, n = pos, der[pos], der[pos + 1]
        pos += 2
        if n & 0x80:
            size = n & 0x7f
            n = int.from_bytes(der[pos:pos + size], "big")
            pos += size
        items.append((tag, der[start:pos + n], der[pos:pos + n]))
        pos += n
    return items


def _der(tag, value):
    n = len(value)
    size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + size + value


def _pem_session(path):
    lines = path.read_text().splitlines()
    der = base64.b64decode("".join(line for line in lines if not line.startswith("-----")))
    assert der[0] == 0x30
    return _der_items(_der_items(der)[0][2])


def forge_zero_key_ticket(real, forged, inner):
    """Writes to `forged` the session of `real` with its ticket replaced by
    one made as a server with an all-zero key (name, HMAC and AES keys)
    would make it: name, IV, AES-256-CBC of the inner text, HMAC-SHA256.
    The inner text is random bytes, or the session itself as the server
    stores it (its session id context "HTTP", no ticket)."""
    items = _pem_session(real)
    assert any(tag == 0xAA for tag, _, _ in items), "the server issued no ticket"
    if inner == "session":
        plain = _der(0x30, b"".join(_der(0xA4, _der(0x04, b"HTTP")) if tag == 0xA4 else whole
                                    for tag, whole, _ in items if tag != 0xAA))
    else:
        plain = os.urandom(200)
    iv = os.urandom(16)
    cipher = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", "00" * 32,
                             "-iv", iv.hex()], input=plain, capture_output=True,
                            check=True).stdout
    name = bytes(16)
    mac = hmac.new(bytes(32), name + iv + cipher, hashlib.sha256).digest()
    ticket = _der(0xAA, _der(0x04, name + iv + cipher + mac))
    der = _der(0x30, b"".join(ticket if tag == 0xAA else whole for tag, whole, _ in items))
    text = base64.encodebytes(der).decode().replace("\n", "")
    forged.write_text("-----BEGIN SSL SESSION PARAMETERS-----\n"
                      + "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64))
                      + "-----END SSL SESSION PARAMETERS-----\n")


@pytest.mark.parametrize("proto", ["-tls1_2", "-tls1_3"])
@pytest.mark.parametrize("inner", ["random", "session"])
def test_ticket_forged_with_zero_keys_gets_a_full_handshake(zelva, prefix, cert, proto, inner):
    """Automatic keys keep a slot for the zone's next key that is never
    filled in a worker; a ticket whose key name is all zeros must not be
    decrypted with that slot's all-zero keys."""
    _, tls_port = start(zelva, error_log_level="debug", server="ssl_session_cache shared:SSL:1m;\n")
    real, forged = prefix.path("real.pem"), prefix.path("forged.pem")
    assert not hello(tls_port, real, proto).reused
    assert hello(tls_port, real, proto, save=False).reused

    forge_zero_key_ticket(real, forged, inner)
    again = hello(tls_port, forged, proto, save=False)
    assert not again.reused, again.out

    zero = "00" * 16
    log = prefix.error_log()
    assert f'ssl ticket decrypt, key: "{zero}" not found' in log, log
    assert not re.search(f'ssl ticket decrypt, key: "{zero}"\r?$', log, re.M), log


def reload_and_wait(proc, prefix):
    before = set(proc.workers())
    r = proc.reload()
    assert r.returncode == 0, r
    zh.wait_until(lambda: set(proc.workers()) and not (set(proc.workers()) & before),
                  timeout=15)


@pytest.mark.parametrize("directive,message", [
    ("ssl_session_cache shared:SSL:16k;", 'session cache "shared:SSL:16k" is too small'),
    ("ssl_session_cache shared::1m;", 'invalid session cache "shared::1m"'),
    ("ssl_session_cache shared:SSL;", 'invalid session cache "shared:SSL"'),
    ("ssl_session_cache shared:SSL:;", 'invalid session cache "shared:SSL:"'),
    ("ssl_session_cache shared:SSL:lots;", 'invalid session cache "shared:SSL:lots"'),
    ("ssl_session_cache builtin:;", 'invalid session cache "builtin:"'),
    ("ssl_session_cache builtin:many;", 'invalid session cache "builtin:many"'),
    ("ssl_session_cache sometimes;", 'invalid session cache "sometimes"'),
    ("ssl_session_ticket_key short.key;", 'short.key" must be 48 or 80 bytes'),
    ("ssl_session_ticket_key long.key;", 'long.key" must be 48 or 80 bytes'),
    ("ssl_session_ticket_key missing.key;", 'CreateFile() "'),
])
def test_configuration_errors(zelva, prefix, cert, directive, message):
    prefix.write("conf/short.key", os.urandom(47))
    prefix.write("conf/long.key", os.urandom(81))
    port, tls_port = zh.free_ports(2)
    r = zelva.test_config(conf(port, tls_port, directive + "\n"))
    assert r.returncode != 0
    assert message in r.err, r.err


def test_good_configurations_pass(zelva, prefix, cert):
    prefix.write("conf/a.key", os.urandom(48))
    prefix.write("conf/b.key", os.urandom(80))
    port, tls_port = zh.free_ports(2)
    r = zelva.test_config(conf(port, tls_port, (
        "ssl_session_cache builtin:1000 shared:SSL:10m;\n"
        "ssl_session_ticket_key a.key;\n"
        "ssl_session_ticket_key b.key;\n"
        "ssl_session_timeout 10m;\n")))
    assert r.returncode == 0, r.err
