"""The mail proxy end to end: real clients (poplib, imaplib, smtplib,
openssl s_client) through zelva to real back ends (Dovecot for POP3 and
IMAP, aiosmtpd for SMTP), with the authentication service of mail_peers
deciding every login.

Each test states the exact texts it expects: greetings, capability lists,
refusals, the authentication request's header lines in order, and the bytes
of a session after login, compared with the same exchange made directly
with the back end.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import imaplib
import poplib
import re
import smtplib
import socket
import ssl
import subprocess

import pytest

import zelva_harness as zh

from . import mail_peers as mp

USERS = {"alice": "secret", "bob": "hunter2"}
MESSAGE = (b"From: carol@example.org\r\nTo: alice@example.org\r\nSubject: hello\r\n\r\n"
           b"first line\r\nsecond line\r\n")


@pytest.fixture(scope="module")
def dovecot(tmp_path_factory):
    d = mp.Dovecot(tmp_path_factory.mktemp("dovecot"), USERS)
    d.deliver("alice", "1.msg", MESSAGE)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def smtp_backend(tmp_path_factory):
    b = mp.SmtpBackend(tmp_path_factory.mktemp("aiosmtpd"), USERS, xclient=True)
    yield b
    b.stop()


def policy(dovecot, smtp_backend, extra: str = "") -> str:
    """The usual service: the password checked against USERS (or, for the
    digest methods, the digest), the back end by protocol. `extra` is code
    run first that may return an answer of its own."""
    return f'''
import hashlib, hmac
USERS = {USERS!r}
PORTS = {{"pop3": {dovecot.pop3_port}, "imap": {dovecot.imap_port},
         "smtp": {smtp_backend.port}}}

def ok(h, user=None):
    user = user or h["Auth-User"]
    return [("Auth-Status", "OK"), ("Auth-Server", "127.0.0.1"),
            ("Auth-Port", str(PORTS[h["Auth-Protocol"]])), ("Auth-Pass", USERS[user])]

def answer(h, n):
{"".join("    " + line + chr(10) for line in extra.strip(chr(10)).splitlines())}
    user, method = h.get("Auth-User"), h["Auth-Method"]
    if user not in USERS and method != "none":
        return [("Auth-Status", "Invalid login or password"), ("Auth-Wait", "1")]
    if method == "apop":
        salt = h["Auth-Salt"].strip()
        good = hashlib.md5((salt + USERS[user]).encode()).hexdigest()
    elif method == "cram-md5":
        salt = h["Auth-Salt"].strip()
        good = hmac.new(USERS[user].encode(), salt.encode(), "md5").hexdigest()
    elif method in ("xoauth2", "oauthbearer"):
        good = "token-of-" + user
    elif method == "external":
        good = h.get("Auth-Pass", "")
    elif method == "none":
        return [("Auth-Status", "OK"), ("Auth-Server", "127.0.0.1"),
                ("Auth-Port", str(PORTS["smtp"]))]
    else:
        good = USERS[user]
    if h.get("Auth-Pass", "") != good:
        return [("Auth-Status", "Invalid login or password")]
    return ok(h)
'''


@pytest.fixture
def auth(tmp_path, dovecot, smtp_backend):
    services = []

    def start(extra: str = ""):
        s = mp.AuthService(tmp_path / f"auth{len(services)}", policy(dovecot, smtp_backend, extra))
        services.append(s)
        return s

    yield start
    for s in services:
        s.stop()


class Proxy:
    """zelva with one server per protocol on free ports."""

    def __init__(self, zelva, prefix, auth_port, mail="", pop3="", imap="", smtp="",
                 servers="", ports=None):
        self.pop3, self.imap, self.smtp = ports or zh.free_ports(3)
        self.prefix = prefix
        conf = mp.mail_conf(
            f"    server {{\n        listen 127.0.0.1:{self.pop3};\n        protocol pop3;\n"
            f"{pop3}\n    }}\n"
            f"    server {{\n        listen 127.0.0.1:{self.imap};\n        protocol imap;\n"
            f"{imap}\n    }}\n"
            f"    server {{\n        listen 127.0.0.1:{self.smtp};\n        protocol smtp;\n"
            f"{smtp}\n    }}\n{servers}",
            mail=f"    auth_http 127.0.0.1:{auth_port}/auth;\n    server_name mx.test;\n{mail}")
        self.server = zelva.start(conf, ports=[self.pop3, self.imap, self.smtp])

    def log(self) -> str:
        return self.prefix.error_log()


def make_cert(prefix, name="mail", cn="mx.test"):
    crt = prefix.conf_dir / f"{name}.crt"
    key = prefix.conf_dir / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                    "-subj", f"/CN={cn}", "-keyout", str(key), "-out", str(crt)],
                   check=True, capture_output=True)
    return f"ssl_certificate {crt};\nssl_certificate_key {key};\n"


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Line:
    """A raw client connection that reads whole reply lines."""

    def __init__(self, port: int, sock: socket.socket | None = None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
        self.buf = b""

    def send(self, data: bytes):
        self.sock.sendall(data)

    def line(self) -> bytes:
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def until(self, end: bytes) -> bytes:
        """Everything up to and including the line `end` (CR LF included)."""
        out = b""
        while True:
            line = self.line()
            out += line
            if line == end or line.startswith(end):
                return out

    def closed(self) -> bool:
        """Whether the peer closes after what was read (waits for it)."""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, TimeoutError):
                return False
            if not chunk:
                return True
            self.buf += chunk

    def close(self):
        self.sock.close()


def pop3_login(c: Line, user: bytes = b"alice", password: bytes = b"secret") -> bytes:
    """USER and PASS in one write; the answer to PASS (USER's is always +OK)."""
    c.send(b"USER " + user + b"\r\nPASS " + password + b"\r\n")
    assert c.line() == b"+OK\r\n"
    return c.line()


# ---------------------------------------------------------------------------
# Greetings and capabilities


def test_pop3_greeting_and_capabilities(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port)
    c = Line(proxy.pop3)
    assert c.line() == b"+OK POP3 ready\r\n"
    c.send(b"CAPA\r\n")
    assert c.until(b".\r\n") == (b"+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\n"
                                 b"RESP-CODES\r\nSASL PLAIN LOGIN\r\n.\r\n")
    c.send(b"AUTH\r\n")
    assert c.until(b".\r\n") == b"+OK methods supported:\r\nPLAIN\r\nLOGIN\r\n.\r\n"
    c.send(b"QUIT\r\n")
    assert c.line() == b"+OK\r\n"
    assert c.closed()


def test_imap_greeting_and_capabilities(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port)
    c = Line(proxy.imap)
    assert c.line() == b"* OK IMAP4 ready\r\n"
    c.send(b"a1 CAPABILITY\r\n")
    assert c.line() == b"* CAPABILITY IMAP4 IMAP4rev1 UIDPLUS AUTH=PLAIN\r\n"
    assert c.line() == b"a1 OK completed\r\n"
    c.send(b"a2 LOGOUT\r\n")
    assert c.line() == b"* BYE\r\n"
    assert c.line() == b"a2 OK completed\r\n"
    assert c.closed()


def test_smtp_greeting_and_ehlo(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port, smtp="smtp_capabilities SIZE PIPELINING;")
    c = Line(proxy.smtp)
    assert c.line() == b"220 mx.test ESMTP ready\r\n"
    c.send(b"EHLO client.test\r\n")
    assert c.until(b"250 ") == (b"250-mx.test\r\n250-SIZE\r\n250-PIPELINING\r\n"
                                b"250 AUTH PLAIN LOGIN\r\n")
    c.send(b"HELO client.test\r\n")
    assert c.line() == b"250 mx.test\r\n"
    c.send(b"MAIL FROM:<a@b>\r\n")
    assert c.line() == b"530 5.7.1 Authentication required\r\n"
    c.send(b"QUIT\r\n")
    assert c.line() == b"221 2.0.0 Bye\r\n"
    assert c.closed()
    assert 'client was rejected: "MAIL FROM:<a@b>__"' in proxy.log()


# ---------------------------------------------------------------------------
# Logins and the relayed sessions


def direct_and_proxied(port_direct, port_proxied, login: list[bytes], session: list[bytes],
                       ends: list[bytes]) -> tuple[bytes, bytes]:
    """The bytes of `session` (after `login`) against the back end itself
    and through the proxy; each command's reply ends with its `ends` line."""
    out = []
    for port in (port_direct, port_proxied):
        c = Line(port)
        c.line()
        for cmd in login:
            c.send(cmd)
            c.line()
        got = b""
        for cmd, end in zip(session, ends):
            c.send(cmd)
            got += c.until(end)
        out.append(got)
        c.close()
    return out[0], out[1]


def test_pop3_session_relayed_byte_exact(zelva, prefix, auth, dovecot):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port)

    p = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
    p.user("alice")
    assert p.pass_("secret") == b"+OK Logged in."
    assert p.list()[1] == [b"1 %d" % len(MESSAGE)]
    assert b"\r\n".join(p.retr(1)[1]) + b"\r\n" == MESSAGE
    p.quit()

    assert service.requests()[0] == [
        ("Host", "127.0.0.1"), ("Auth-Method", "plain"), ("Auth-User", "alice"),
        ("Auth-Pass", "secret"), ("Auth-Protocol", "pop3"), ("Auth-Login-Attempt", "1"),
        ("Client-IP", "127.0.0.1")]

    direct, proxied = direct_and_proxied(
        dovecot.pop3_port, proxy.pop3, [b"USER alice\r\n", b"PASS secret\r\n"],
        [b"LIST\r\n", b"UIDL\r\n", b"RETR 1\r\n", b"TOP 1 0\r\n"],
        [b".\r\n", b".\r\n", b".\r\n", b".\r\n"])
    assert proxied == direct
    assert b"second line" in proxied
    assert "client logged in" in proxy.log()


def test_imap_session_relayed_byte_exact(zelva, prefix, auth, dovecot):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port)

    m = imaplib.IMAP4("127.0.0.1", proxy.imap, timeout=zh.IO_TIMEOUT)
    typ, data = m.login("alice", "secret")
    assert typ == "OK"
    assert m.select()[1] == [b"1"]
    assert m.fetch("1", "(RFC822)")[1][0][1] == MESSAGE
    m.logout()

    direct, proxied = direct_and_proxied(
        dovecot.imap_port, proxy.imap, [b"a LOGIN alice secret\r\n"],
        [b"b SELECT INBOX\r\n", b"c FETCH 1 (FLAGS BODY.PEEK[])\r\n", b"d LIST \"\" *\r\n"],
        [b"b OK", b"c OK", b"d OK"])
    # Dovecot's SELECT line carries a timing figure; the rest is exact.
    strip = lambda b: re.sub(rb"\(\d\.\d+ \+ \d\.\d+( \+ \d\.\d+)? secs\)", b"", b)  # noqa: E731
    assert strip(proxied) == strip(direct)
    assert MESSAGE in proxied


def test_imap_login_with_literals_keeps_the_tag(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port)
    c = Line(proxy.imap)
    c.line()
    c.send(b"t7 LOGIN {5}\r\n")
    assert c.line() == b"+ OK\r\n"
    c.send(b"alice {6}\r\n")
    assert c.line() == b"+ OK\r\n"
    c.send(b"secret\r\n")
    assert c.line().startswith(b"t7 OK ")
    c.send(b"t8 LOGOUT\r\n")
    assert c.until(b"t8 OK").startswith(b"* BYE")


def test_smtp_submission_seen_at_back_end_with_xclient(zelva, prefix, auth, smtp_backend):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port)

    s = smtplib.SMTP("127.0.0.1", proxy.smtp, timeout=zh.IO_TIMEOUT)
    s.ehlo("client.test")
    assert s.login("alice", "secret") == (235, b"2.0.0 OK")
    s.sendmail("carol@example.org", ["alice@example.org"], MESSAGE)
    s.quit()

    stored = mp.wait_until(lambda: [m for m in smtp_backend.messages()
                                    if m["to"] == ["alice@example.org"]], "the message")
    assert stored[-1]["from"] == "carol@example.org"
    assert stored[-1]["data"].encode("latin-1").replace(b"\r\n", b"\n") \
        == MESSAGE.replace(b"\r\n", b"\n")
    assert "ADDR=127.0.0.1 LOGIN=alice NAME=[UNAVAILABLE]" in smtp_backend.xclient_lines()
    assert ("Auth-Protocol", "smtp") in service.requests()[0]


def test_smtp_without_authentication(zelva, prefix, auth, smtp_backend):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port, smtp="smtp_auth none;\nxclient off;")
    c = Line(proxy.smtp)
    c.line()
    c.send(b"HELO client.test\r\n")
    assert c.line() == b"250 mx.test\r\n"
    c.send(b"MAIL FROM:<dave@example.org>\r\n")
    assert c.line() == b"250 2.0.0 OK\r\n"
    c.send(b"MAIL FROM:<dave@example.org>\r\n")
    assert c.line() == b"503 5.5.1 Bad sequence of commands\r\n"
    c.send(b"RCPT TO:<bob@example.org>\r\n")
    # The back end's own answer to the replayed RCPT.
    assert c.line() == b"250 OK\r\n"
    c.send(b"DATA\r\n")
    assert c.line().startswith(b"354")
    c.send(b"Subject: x\r\n\r\nbody\r\n.\r\n")
    assert c.line() == b"250 2.0.0 stored\r\n"
    c.send(b"QUIT\r\n")
    c.line()
    req = dict(service.requests()[0])
    assert req["Auth-Method"] == "none"
    assert req["Auth-SMTP-Helo"] == "client.test"
    assert req["Auth-SMTP-From"] == "MAIL FROM:<dave@example.org>"
    assert req["Auth-SMTP-To"] == "RCPT TO:<bob@example.org>"
    assert any(m["to"] == ["bob@example.org"] for m in smtp_backend.messages())


# ---------------------------------------------------------------------------
# Every SASL mechanism


def b64(text: bytes) -> bytes:
    return base64.b64encode(text)


ALL_POP3 = "pop3_auth plain apop cram-md5 external xoauth2 oauthbearer;"
ALL_IMAP = "imap_auth plain login cram-md5 external xoauth2 oauthbearer;"
ALL_SMTP = "smtp_auth plain login cram-md5 external xoauth2 oauthbearer;"


def sasl_steps(mech: str, challenge_of):
    """The client's lines for `mech` as alice; `challenge_of` decodes a
    server challenge line."""
    if mech == "PLAIN":
        return [b64(b"\0alice\0secret")]
    if mech == "LOGIN":
        return [b64(b"alice"), b64(b"secret")]
    if mech == "CRAM-MD5":
        return [lambda ch: b64(b"alice " + hmac.new(b"secret", challenge_of(ch),
                                                      "md5").hexdigest().encode())]
    if mech == "EXTERNAL":
        return [b64(b"alice")]
    if mech == "XOAUTH2":
        return [b64(b"user=alice\x01auth=Bearer token-of-alice\x01\x01")]
    if mech == "OAUTHBEARER":
        return [b64(b"n,a=alice,\x01auth=Bearer token-of-alice\x01\x01")]
    raise AssertionError(mech)


MECHS = ["PLAIN", "LOGIN", "CRAM-MD5", "EXTERNAL", "XOAUTH2", "OAUTHBEARER"]
METHOD = {"PLAIN": "plain", "LOGIN": "plain", "CRAM-MD5": "cram-md5", "EXTERNAL": "external",
          "XOAUTH2": "xoauth2", "OAUTHBEARER": "oauthbearer"}


def run_sasl(c: Line, prompt: bytes, mech: str, command: bytes, done_prefix: bytes) -> bytes:
    c.send(command)
    for step in sasl_steps(mech, lambda ch: base64.b64decode(ch[len(prompt):].strip())):
        ch = c.line()
        assert ch.startswith(prompt), ch
        c.send((step(ch) if callable(step) else step) + b"\r\n")
    reply = c.line()
    assert reply.startswith(done_prefix), reply
    return reply


@pytest.mark.parametrize("mech", MECHS)
def test_sasl_mechanisms(zelva, prefix, auth, mech):
    service = auth('''
if h["Auth-Method"] == "external":
    return ok(h)
''')
    proxy = Proxy(zelva, prefix, service.port, pop3=ALL_POP3, imap=ALL_IMAP, smtp=ALL_SMTP)

    c = Line(proxy.pop3)
    greeting = c.line()
    run_sasl(c, b"+ ", mech, b"AUTH " + mech.encode() + b"\r\n", b"+OK")
    c.send(b"STAT\r\n")
    assert c.line() == b"+OK 1 %d\r\n" % len(MESSAGE)
    c.close()

    c = Line(proxy.imap)
    c.line()
    run_sasl(c, b"+ ", mech, b"x1 AUTHENTICATE " + mech.encode() + b"\r\n", b"x1 OK")
    c.close()

    c = Line(proxy.smtp)
    c.line()
    c.send(b"EHLO client.test\r\n")
    assert c.until(b"250 ").endswith(
        b"250 AUTH PLAIN LOGIN CRAM-MD5 EXTERNAL XOAUTH2 OAUTHBEARER\r\n")
    assert run_sasl(c, b"334 ", mech, b"AUTH " + mech.encode() + b"\r\n", b"235") \
        == b"235 2.0.0 OK\r\n"
    c.close()

    requests = service.requests()
    assert len(requests) == 3
    for req, proto in zip(requests, ("pop3", "imap", "smtp")):
        h = dict(req)
        assert h["Auth-Method"] == METHOD[mech]
        assert h["Auth-User"] == "alice"
        assert h["Auth-Protocol"] == proto
        if mech == "CRAM-MD5":
            assert re.fullmatch(r"<\d+\.\d+@mx\.test>", h["Auth-Salt"])
        else:
            assert "Auth-Salt" not in h
        if mech in ("XOAUTH2", "OAUTHBEARER"):
            # Bearer tokens are sent even where a salt was made.
            assert h["Auth-Pass"] == "token-of-alice"
    # The APOP/CRAM-MD5 salt is in the POP3 greeting.
    assert re.fullmatch(rb"\+OK POP3 ready <\d+\.\d+@mx\.test>\r\n", greeting)


def test_apop(zelva, prefix, auth):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port, pop3="pop3_auth apop;")
    p = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
    salt = re.search(rb"<[^>]+>", p.getwelcome()).group().decode()
    assert p.apop("alice", "secret") == b"+OK Logged in."
    p.quit()
    h = dict(service.requests()[0])
    assert h["Auth-Method"] == "apop"
    assert h["Auth-Salt"] == salt
    assert h["Auth-Pass"] == hashlib.md5((salt + "secret").encode()).hexdigest()
    # Another session gets another salt.
    p = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
    assert re.search(rb"<[^>]+>", p.getwelcome()).group().decode() != salt
    p.quit()


# ---------------------------------------------------------------------------
# Refusals, waits and replaced logins


def test_login_refused_with_the_service_text(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port)

    c = Line(proxy.pop3)
    c.line()
    assert pop3_login(c, b"mallory", b"x") == b"-ERR Invalid login or password\r\n"
    # With a delay (Auth-Wait) the session stays; without one it ends.
    c.send(b"NOOP\r\n")
    assert c.line() == b"+OK\r\n"
    c.close()

    c = Line(proxy.imap)
    c.line()
    c.send(b"q1 LOGIN alice wrong\r\n")
    assert c.line() == b"q1 NO Invalid login or password\r\n"
    assert c.closed()

    c = Line(proxy.smtp)
    c.line()
    c.send(b"EHLO x\r\n")
    c.until(b"250 ")
    c.send(b"AUTH PLAIN " + b64(b"\0alice\0wrong") + b"\r\n")
    assert c.line() == b"535 5.7.0 Invalid login or password\r\n"
    assert c.closed()
    assert 'client login failed: "Invalid login or password"' in proxy.log()


def test_wait_then_replaced_login(zelva, prefix, auth):
    service = auth('''
if n == 1:
    return [("Auth-Status", "WAIT")]
if h["Auth-User"] == "ally":
    return [("Auth-Status", "OK"), ("Auth-Server", "127.0.0.1"),
            ("Auth-Port", str(PORTS[h["Auth-Protocol"]])), ("Auth-User", "alice"),
            ("Auth-Pass", "secret")]
''')
    proxy = Proxy(zelva, prefix, service.port)
    p = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
    p.user("ally")
    assert p.pass_("anything") == b"+OK Logged in."
    assert p.stat()[0] == 1
    p.quit()
    requests = service.requests()
    assert [dict(r)["Auth-User"] for r in requests] == ["ally", "ally"]
    assert 'login: "alice"' in proxy.log()


@pytest.mark.parametrize("answer, message", [
    ('return [("Auth-Status", "OK"), ("Auth-Server", "127.0.0.1")]',
     "did not send server or port"),
    # The answer's header must fit its buffer.
    ('return [("X-Padding", "x" * 1100), ("Auth-Status", "OK")]',
     "sent too long response header"),
], ids=["no-port", "header-too-long"])
def test_bad_service_answer_is_an_internal_error(zelva, prefix, auth, answer, message):
    proxy = Proxy(zelva, prefix, auth(answer).port)
    c = Line(proxy.imap)
    c.line()
    c.send(b"a LOGIN alice secret\r\n")
    assert c.line() == b"* BAD internal server error\r\n"
    assert c.closed()
    assert message in proxy.log()


# ---------------------------------------------------------------------------
# TLS: STARTTLS, starttls only, implicit TLS


def s_client(port: int, starttls: str, script: bytes) -> bytes:
    proc = subprocess.run(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{port}",
                           "-starttls", starttls, "-ign_eof"],
                          input=script, capture_output=True, timeout=zh.IO_TIMEOUT * 2)
    return proc.stdout


def test_starttls_only(zelva, prefix, auth):
    tls = make_cert(prefix) + "starttls only;"
    proxy = Proxy(zelva, prefix, auth().port, mail=tls)

    c = Line(proxy.pop3)
    c.line()
    c.send(b"CAPA\r\n")
    assert c.until(b".\r\n") == (b"+OK Capability list follows\r\nTOP\r\nUIDL\r\nRESP-CODES\r\n"
                                 b"STLS\r\n.\r\n")
    for cmd in (b"USER alice\r\n", b"APOP alice x\r\n", b"AUTH PLAIN\r\n"):
        c.send(cmd)
        assert c.line() == b"-ERR invalid command\r\n"
    c.close()

    c = Line(proxy.imap)
    c.line()
    c.send(b"a CAPABILITY\r\n")
    assert c.line() == b"* CAPABILITY IMAP4 IMAP4rev1 UIDPLUS STARTTLS LOGINDISABLED\r\n"
    c.line()
    c.send(b"b LOGIN alice secret\r\nc AUTHENTICATE PLAIN\r\n")
    assert c.line() == b"b BAD invalid command\r\n"
    assert c.line() == b"c BAD invalid command\r\n"
    c.close()

    c = Line(proxy.smtp)
    c.line()
    c.send(b"EHLO x\r\n")
    assert c.until(b"250 ") == b"250-mx.test\r\n250 STARTTLS\r\n"
    for cmd in (b"AUTH PLAIN\r\n", b"MAIL FROM:<a@b>\r\n", b"RCPT TO:<c@d>\r\n"):
        c.send(cmd)
        assert c.line() == b"500 5.5.1 Invalid command\r\n"
    c.close()

    # After STLS the plain capabilities come back, and logins work.
    out = s_client(proxy.pop3, "pop3", b"CAPA\r\nUSER alice\r\nPASS secret\r\nSTAT\r\nQUIT\r\n")
    assert (b"+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\n"
            b"SASL PLAIN LOGIN\r\n.\r\n") in out
    assert b"+OK 1 %d\r\n" % len(MESSAGE) in out

    out = s_client(proxy.imap, "imap", b"a LOGIN alice secret\r\nb SELECT INBOX\r\nc LOGOUT\r\n")
    assert b"b OK [READ-WRITE]" in out

    out = s_client(proxy.smtp, "smtp",
                   b"EHLO x\r\nAUTH PLAIN " + b64(b"\0alice\0secret") + b"\r\nQUIT\r\n")
    assert b"250 AUTH PLAIN LOGIN\r\n" in out
    assert b"235 2.0.0 OK\r\n" in out


def test_implicit_tls(zelva, prefix, auth):
    tls = make_cert(prefix)
    *three, port = zh.free_ports(4)
    service = auth()
    proxy = Proxy(zelva, prefix, service.port, mail=tls, ports=three, servers=(
        f"    server {{\n        listen 127.0.0.1:{port} ssl;\n        protocol pop3;\n    }}\n"))
    p = poplib.POP3_SSL("127.0.0.1", port, context=client_tls(), timeout=zh.IO_TIMEOUT)
    assert p.getwelcome() == b"+OK POP3 ready"
    p.user("alice")
    assert p.pass_("secret") == b"+OK Logged in."
    assert p.stat()[0] == 1
    p.quit()
    h = dict(service.requests()[0])
    assert h["Auth-SSL"] == "on"
    assert h["Auth-SSL-Protocol"].startswith("TLSv1")
    assert h["Auth-SSL-Cipher"]


# ---------------------------------------------------------------------------
# Errors, limits, PROXY protocol


def test_too_many_invalid_commands_close_the_session(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port)
    c = Line(proxy.pop3)
    c.line()
    for _ in range(5):
        c.send(b"STAT\r\n")
        assert c.line() == b"-ERR invalid command\r\n"
    assert c.closed()
    assert "client sent too many invalid commands" in proxy.log()


def test_too_long_command_logs_no_credentials(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port)
    c = Line(proxy.pop3)
    c.line()
    c.send(b"PASS " + b"s3cr3t" * 40)
    assert c.line() == b"-ERR invalid command\r\n"
    assert c.closed()
    log = proxy.log()
    assert 'client sent too long command "PASS" of 128 bytes' in log
    assert "s3cr3t" not in log


def test_limit_conn(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port,
                  mail="limit_conn_zone $remote_user zone=users:1m;\nlimit_conn users 1;")
    first = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
    first.user("alice")
    first.pass_("secret")

    c = Line(proxy.pop3)
    c.line()
    assert pop3_login(c) == b"-ERR [SYS/TEMP] Too many connections\r\n"
    c.close()

    c = Line(proxy.imap)
    c.line()
    c.send(b"z1 LOGIN alice secret\r\n")
    assert c.line() == b"z1 NO [UNAVAILABLE] Too many connections\r\n"
    c.close()

    c = Line(proxy.smtp)
    c.line()
    c.send(b"AUTH PLAIN " + b64(b"\0alice\0secret") + b"\r\n")
    assert c.line() == b"454 4.7.0 Too many connections\r\n"
    assert c.closed()
    assert 'limiting connections by zone "users"' in proxy.log()

    # Another user is not limited; the first session still works.
    p = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
    p.user("bob")
    assert p.pass_("hunter2") == b"+OK Logged in."
    p.quit()
    assert first.stat()[0] == 1
    first.quit()


def test_proxy_protocol_with_realip(zelva, prefix, auth):
    service = auth()
    *three, trusted, untrusted = zh.free_ports(5)
    proxy = Proxy(zelva, prefix, service.port, ports=three, servers=(
        f"    server {{\n        listen 127.0.0.1:{trusted} proxy_protocol;\n"
        f"        protocol pop3;\n        set_real_ip_from 127.0.0.0/8;\n    }}\n"
        f"    server {{\n        listen 127.0.0.1:{untrusted} proxy_protocol;\n"
        f"        protocol pop3;\n        set_real_ip_from 10.0.0.0/8;\n    }}\n"))
    for port in (trusted, untrusted):
        c = Line(port)
        c.send(b"PROXY TCP4 192.0.2.7 127.0.0.1 40123 110\r\n")
        assert c.line() == b"+OK POP3 ready\r\n"
        assert pop3_login(c) == b"+OK Logged in.\r\n"
        c.close()
    first, second = (dict(r) for r in service.requests())
    assert first["Client-IP"] == "192.0.2.7"
    assert second["Client-IP"] == "127.0.0.1"
    for h in (first, second):
        assert h["Proxy-Protocol-Addr"] == "192.0.2.7"
        assert h["Proxy-Protocol-Port"] == "40123"
        assert h["Proxy-Protocol-Server-Addr"] == "127.0.0.1"
        assert h["Proxy-Protocol-Server-Port"] == "110"
    assert "client 192.0.2.7:40123 connected" not in proxy.log()


# ---------------------------------------------------------------------------
# Bounds on what the client and the service may send


def test_auth_wait_answers_are_bounded(zelva, prefix, auth):
    service = auth('''
return [("Auth-Status", "WAIT")]
''')
    proxy = Proxy(zelva, prefix, service.port)
    c = Line(proxy.pop3)
    c.line()
    assert pop3_login(c) == b"-ERR internal server error\r\n"
    assert c.closed()
    assert len(service.requests()) == 11
    assert "sent too many WAIT answers" in proxy.log()


@pytest.mark.parametrize("lines", [
    [b"a LOGIN alice {0}\r\n"],
    [b"a LOGIN alice {99999999}\r\n"],
    [b"a LOGIN {7}\r\n", b"al\r\nice {6}\r\n", b"secret\r\n"],
], ids=["zero-literal", "huge-literal", "line-end-in-login"])
def test_imap_bad_literals_and_logins(zelva, prefix, auth, lines):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port)
    c = Line(proxy.imap)
    c.line()
    for i, line in enumerate(lines):
        c.send(line)
        if i < len(lines) - 1:
            assert c.line() == b"+ OK\r\n"
    assert c.line() == b"a BAD invalid command\r\n"
    c.send(b"b NOOP\r\n")
    assert c.line() == b"b OK completed\r\n"
    assert service.requests() == []


def test_plain_login_with_a_line_end_is_refused(zelva, prefix, auth):
    service = auth()
    proxy = Proxy(zelva, prefix, service.port)
    c = Line(proxy.smtp)
    c.line()
    c.send(b"AUTH PLAIN " + b64(b"\0ali\r\nce\0secret") + b"\r\n")
    assert c.line() == b"500 5.5.1 Invalid command\r\n"
    assert service.requests() == []
    assert "client sent invalid login in AUTH PLAIN command" in proxy.log()


def test_sasl_error_challenge(zelva, prefix, auth):
    service = auth('''
if h["Auth-Method"] == "xoauth2":
    return [("Auth-Status", "Invalid token"), ("Auth-Error-SASL", "eyJzdGF0dXMiOiI0MDEifQ=="),
            ("Auth-Wait", "0")]
''')
    proxy = Proxy(zelva, prefix, service.port, smtp=ALL_SMTP, imap=ALL_IMAP)
    token = b64(b"user=alice\x01auth=Bearer old\x01\x01")

    c = Line(proxy.smtp)
    c.line()
    c.send(b"AUTH XOAUTH2 " + token + b"\r\n")
    assert c.line() == b"334 eyJzdGF0dXMiOiI0MDEifQ==\r\n"
    c.send(b"\r\n")
    assert c.line() == b"535 5.7.0 Invalid token\r\n"
    assert c.closed()

    c = Line(proxy.imap)
    c.line()
    c.send(b"x AUTHENTICATE XOAUTH2 " + token + b"\r\n")
    assert c.line() == b"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"
    c.send(b"\r\n")
    assert c.line() == b"x NO Invalid token\r\n"
    assert c.closed()


def test_smtp_greeting_delay_refuses_early_talkers(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port, smtp="smtp_greeting_delay 30s;")
    c = Line(proxy.smtp)
    c.send(b"EHLO eager\r\n")
    assert c.line() == b"503 5.5.0 Improper use of SMTP command pipelining\r\n"
    assert c.closed()
    assert 'client was rejected before greeting: "EHLO eager__"' in proxy.log()


# ---------------------------------------------------------------------------
# Configuration errors


@pytest.mark.parametrize("servers, mail, message", [
    ("server { listen 127.0.0.1:{p}; }", "auth_http 127.0.0.1:1;",
     "unknown mail protocol for server in "),
    ("server { listen 127.0.0.1:{p}; protocol pop3; }", "",
     'no "auth_http" is defined for server in '),
    ("server { protocol pop3; }", "auth_http 127.0.0.1:1;",
     'no "listen" is defined for server in '),
    ("server { listen 127.0.0.1:{p}; listen 127.0.0.1:{p}; protocol pop3; }",
     "auth_http 127.0.0.1:1;", 'duplicate "127.0.0.1:{p}" address and port pair'),
    ("server { listen 127.0.0.1:{p} backlog=0; protocol pop3; }", "auth_http 127.0.0.1:1;",
     'invalid backlog "backlog=0"'),
    ("server { listen 127.0.0.1:{p} ipv6only=maybe; protocol pop3; }",
     "auth_http 127.0.0.1:1;", 'invalid ipv6only flags "maybe"'),
    ("server { listen 127.0.0.1:{p} fast; protocol pop3; }", "auth_http 127.0.0.1:1;",
     'the invalid "fast" parameter'),
    ("server { listen 127.0.0.1:{p}; protocol pop4; }", "auth_http 127.0.0.1:1;",
     'unknown protocol "pop4"'),
    ("server { listen 127.0.0.1:{p}; protocol pop3; starttls on; }", "auth_http 127.0.0.1:1;",
     'no "ssl_certificate" is defined for the "starttls" directive in '),
    ("server { listen 127.0.0.1:{p} ssl; protocol pop3; }", "auth_http 127.0.0.1:1;",
     'no "ssl_certificate" is defined for the "listen ... ssl" directive in '),
    ("server { listen 127.0.0.1:{p}; protocol pop3; }",
     "auth_http 127.0.0.1:1;\n    limit_conn_zone $host zone=z:1m;", 'invalid parameter "$host"'),
])
def test_configuration_errors(zelva, prefix, servers, mail, message):
    p = str(zh.free_port())
    r = zelva.test_config(mp.mail_conf("    " + servers.replace("{p}", p), mail="    " + mail))
    assert r.returncode != 0
    assert message.replace("{p}", p) in r.err


def test_protocol_from_the_listen_port_and_wildcard_sharing(zelva, prefix):
    conf = mp.mail_conf(
        "    server { listen 127.0.0.1:110; }\n"
        "    server { listen 127.0.0.1:143; listen 143; }\n",
        mail="    auth_http 127.0.0.1:1;")
    r = zelva.test_config(conf)
    assert r.returncode == 0, r.err


# ---------------------------------------------------------------------------
# More of TLS, the back end's errors and the limits


def test_alpn_offers_only_the_servers_protocol(zelva, prefix, auth):
    tls = make_cert(prefix)
    *three, port = zh.free_ports(4)
    Proxy(zelva, prefix, auth().port, mail=tls, ports=three, servers=(
        f"    server {{\n        listen 127.0.0.1:{port} ssl;\n        protocol pop3;\n    }}\n"))

    ctx = client_tls()
    ctx.set_alpn_protocols(["imap", "pop3"])
    with socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw) as tls_sock:
            assert tls_sock.selected_alpn_protocol() == "pop3"

    ctx = client_tls()
    ctx.set_alpn_protocols(["imap"])
    with socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT) as raw:
        with pytest.raises(ssl.SSLError):
            ctx.wrap_socket(raw)


@pytest.mark.parametrize("mode, greeting", [
    ("optional_no_ca", b"+OK POP3 ready\r\n"),
    ("optional", b"-ERR SSL certificate error\r\n"),
])
def test_client_certificate_from_an_unknown_issuer(zelva, prefix, auth, mode, greeting):
    tls = make_cert(prefix)
    ca = make_cert(prefix, "ca", "some ca")
    cert, key = prefix.conf_dir / "client.crt", prefix.conf_dir / "client.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                    "-subj", "/CN=stranger", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    ca_file = re.search(r"ssl_certificate (\S+);", ca).group(1)
    *three, port = zh.free_ports(4)
    Proxy(zelva, prefix, auth().port, mail=tls, ports=three, servers=(
        f"    server {{\n        listen 127.0.0.1:{port} ssl;\n        protocol pop3;\n"
        f"        ssl_verify_client {mode};\n        ssl_client_certificate {ca_file};\n    }}\n"))
    ctx = client_tls()
    ctx.load_cert_chain(str(cert), str(key))
    with socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw) as tls_sock:
            c = Line(0, sock=tls_sock)
            assert c.line() == greeting


@pytest.mark.parametrize("pass_error, reply", [
    ("on", b"-ERR [AUTH] Authentication failed.\r\n"),
    ("off", b"-ERR internal server error\r\n"),
])
def test_back_end_refusal(zelva, prefix, auth, pass_error, reply):
    service = auth('''
return [("Auth-Status", "OK"), ("Auth-Server", "127.0.0.1"),
        ("Auth-Port", str(PORTS[h["Auth-Protocol"]])), ("Auth-Pass", "not-the-password")]
''')
    proxy = Proxy(zelva, prefix, service.port, mail=f"proxy_pass_error_message {pass_error};")
    c = Line(proxy.pop3)
    c.line()
    assert pop3_login(c) == reply
    assert c.closed()
    assert "upstream sent invalid response" in proxy.log()


def test_too_many_commands(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port, pop3="max_commands 3;")
    c = Line(proxy.pop3)
    c.line()
    c.send(b"NOOP\r\n" * 4)
    assert [c.line() for _ in range(4)] == [b"+OK\r\n"] * 3 + [b"-ERR invalid command\r\n"]
    assert c.closed()
    assert "client sent too many commands" in proxy.log()


def test_limit_conn_by_service_header(zelva, prefix, auth):
    service = auth('''
if h["Auth-User"] in USERS:
    return ok(h) + [("X-Quota", "gold")]
''')
    proxy = Proxy(zelva, prefix, service.port,
                  mail="limit_conn_zone $auth_http_x_quota zone=quota:1m;\nlimit_conn quota 1;")
    first = Line(proxy.pop3)
    first.line()
    assert pop3_login(first) == b"+OK Logged in.\r\n"

    c = Line(proxy.pop3)
    c.line()
    assert pop3_login(c, b"bob", b"hunter2") == b"-ERR [SYS/TEMP] Too many connections\r\n"
    first.send(b"QUIT\r\n")
    assert first.line().startswith(b"+OK")
    assert first.closed()

    # The count went back with the first session.
    c = Line(proxy.pop3)
    c.line()
    assert pop3_login(c, b"bob", b"hunter2") == b"+OK Logged in.\r\n"


def test_proxy_protocol_towards_the_back_end(zelva, prefix, auth, dovecot):
    service = auth(f'''
return ok(h)[:2] + [("Auth-Port", "{dovecot.pop3_haproxy_port}"), ("Auth-Pass", "secret")]
''')
    *three, port = zh.free_ports(4)
    Proxy(zelva, prefix, service.port, ports=three, servers=(
        f"    server {{\n        listen 127.0.0.1:{port} proxy_protocol;\n"
        f"        protocol pop3;\n        set_real_ip_from 127.0.0.1;\n"
        f"        proxy_protocol on;\n    }}\n"))
    c = Line(port)
    c.send(b"PROXY TCP4 198.51.100.9 127.0.0.1 40000 110\r\n")
    c.line()
    assert pop3_login(c) == b"+OK Logged in.\r\n"
    c.send(b"QUIT\r\n")
    c.line()
    # Dovecot took the client's address from the header zelva sent.
    mp.wait_until(lambda: "user=<alice>, method=PLAIN, rip=198.51.100.9" in dovecot.log(),
                  "the back end's login line")


def test_addresses_of_one_port_and_capability_lists(zelva, prefix, auth):
    port, other = zh.free_ports(2)
    conf = mp.mail_conf(
        f"    server {{\n        listen 127.0.0.1:{port};\n        protocol smtp;\n"
        f"        server_name a.test;\n    }}\n"
        f"    server {{\n        listen {port};\n        protocol smtp;\n"
        f"        server_name b.test;\n    }}\n"
        f"    server {{\n        listen 127.0.0.1:{other};\n        protocol pop3;\n"
        f"        pop3_capabilities TOP USER;\n        pop3_capabilities UIDL;\n"
        f"        server_name \"\";\n    }}\n",
        mail=f"    auth_http 127.0.0.1:{auth().port};\n    smtp_auth none;")
    zelva.start(conf, ports=[port, other])

    # One wildcard socket serves both; the local address picks the server.
    assert Line(port).line() == b"220 a.test ESMTP ready\r\n"
    c = Line(0, sock=socket.create_connection(("127.0.0.2", port), timeout=zh.IO_TIMEOUT))
    assert c.line() == b"220 b.test ESMTP ready\r\n"
    c.send(b"EHLO x\r\n")
    assert c.line() == b"250 b.test\r\n"

    c = Line(other)
    c.line()
    c.send(b"CAPA\r\n")
    assert c.until(b".\r\n") == (b"+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\n"
                                 b"SASL PLAIN LOGIN\r\n.\r\n")


def test_required_client_certificate_missing(zelva, prefix, auth):
    tls = make_cert(prefix)
    ca = re.search(r"ssl_certificate (\S+);", make_cert(prefix, "ca", "some ca")).group(1)
    *three, port = zh.free_ports(4)
    Proxy(zelva, prefix, auth().port, mail=tls, ports=three, servers=(
        f"    server {{\n        listen 127.0.0.1:{port} ssl;\n        protocol imap;\n"
        f"        ssl_verify_client on;\n        ssl_client_certificate {ca};\n    }}\n"))
    with socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT) as raw:
        with client_tls().wrap_socket(raw) as tls_sock:
            c = Line(0, sock=tls_sock)
            assert c.line() == b"* BYE No required SSL certificate\r\n"
    assert "client sent no required SSL certificate" in prefix.error_log()


def test_limit_conn_dry_run(zelva, prefix, auth):
    proxy = Proxy(zelva, prefix, auth().port, mail=(
        "limit_conn_zone $remote_addr zone=addrs:1m;\nlimit_conn addrs 1;\n"
        "limit_conn_dry_run on;\nlimit_conn_log_level warn;"))
    sessions = []
    for _ in range(2):
        p = poplib.POP3("127.0.0.1", proxy.pop3, timeout=zh.IO_TIMEOUT)
        p.user("alice")
        assert p.pass_("secret") == b"+OK Logged in."
        sessions.append(p)
    for p in sessions:
        p.quit()
    assert '[warn]' in proxy.log() and 'limiting connections, dry run, by zone "addrs"' in proxy.log()
