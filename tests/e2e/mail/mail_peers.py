"""mail_peers -- the peers of the mail proxy tests: an authentication
service written with http.server, Dovecot as the POP3 and IMAP back end and
aiosmtpd as the SMTP back end, each on loopback ports of its own with a
private configuration, started as a child of the test and stopped by pid.

What is subtle:

* Dovecot runs in the foreground (-F) with every path inside the test's
  directory; it needs an existing unprivileged user for its login processes
  (nobody) and runs its internal processes as root, as the tests do.
* The authentication service records every request's header lines in order
  and answers with what the test put in ``answers`` (a function of the
  request's headers), so that each test states exactly what it expects.
* Waiting is on states (a port accepting, a log line, a message stored),
  never on time.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import zelva_harness as zh  # noqa: E402

WAIT = 20.0


def wait_until(predicate, what: str, timeout: float = WAIT):
    """Waits for a state; fails naming it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def wait_for_port(port: int, proc: subprocess.Popen | None = None, what: str = "peer"):
    def accepts():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    wait_until(accepts, f"{what} on port {port}")


# ---------------------------------------------------------------------------
# The authentication service


AUTH_SERVER = r'''
import http.server, json, sys

port_file, log, policy = sys.argv[1], sys.argv[2], sys.argv[3]
scope = {}
exec(open(policy).read(), scope)
answer = scope["answer"]
count = [0]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        count[0] += 1
        headers = list(self.headers.items())
        with open(log, "a") as f:
            f.write(json.dumps({"line": self.requestline, "headers": headers}) + "\n")
        reply = answer(dict(headers), count[0])
        self.send_response(200)
        for k, v in reply:
            self.send_header(k, v)
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
'''


class AuthService:
    """The authentication service: Python's http.server in a process of its
    own (the test tree has a package named "http"), its answers given by
    `policy`, the source of ``def answer(headers, n)`` returning the answer's
    (name, value) pairs for the n-th request. Every request is recorded in
    order: ``requests()`` gives each one's header pairs as sent."""

    def __init__(self, root: pathlib.Path, policy: str):
        root.mkdir(parents=True, exist_ok=True)
        self.log_path = root / "auth-requests.jsonl"
        port_file = root / "auth.port"
        (root / "auth_policy.py").write_text(policy)
        (root / "auth_server.py").write_text(AUTH_SERVER)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(root / "auth_server.py"), str(port_file),
             str(self.log_path), str(root / "auth_policy.py")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: port_file.exists() or self.proc.poll() is not None, "auth service")
        if self.proc.poll() is not None:
            raise AssertionError(f"auth service failed: {self.proc.stderr.read()!r}")
        self.port = int(port_file.read_text())

    def requests(self) -> list[list[tuple[str, str]]]:
        import json

        if not self.log_path.exists():
            return []
        return [[tuple(h) for h in json.loads(line)["headers"]]
                for line in self.log_path.read_text().splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)


# ---------------------------------------------------------------------------
# Dovecot


class Dovecot:
    """Dovecot with IMAP and POP3 on two free loopback ports, its users in
    a passwd-file written here (``users``: name -> password)."""

    def __init__(self, root: pathlib.Path, users: dict[str, str]):
        self.root = root
        self.imap_port, self.pop3_port, self.pop3_haproxy_port = zh.free_ports(3)
        root.mkdir(parents=True, exist_ok=True)
        for d in ("run", "state"):
            (root / d).mkdir(exist_ok=True)
        # Mail is read and written by an unprivileged user (Dovecot refuses
        # uid 0), outside the test's private directory, which it cannot enter.
        import pwd
        import tempfile

        self.nobody = pwd.getpwnam("nobody")
        self.mail = pathlib.Path(tempfile.mkdtemp(prefix="zelva-mail-"))
        os.chmod(self.mail, 0o711)
        (root / "passwd").write_text(
            "".join(f"{u}:{{PLAIN}}{p}::::::\n" for u, p in users.items()))
        self.conf = root / "dovecot.conf"
        self.conf.write_text(f"""
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
instance_name = zelva-test-{self.imap_port}
protocols = imap pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = root
default_internal_group = root
default_login_user = nobody
mail_location = maildir:{self.mail}/%u
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = static
  args = uid={self.nobody.pw_uid} gid={self.nobody.pw_gid} home={self.mail}/%u
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.imap_port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.pop3_port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
  inet_listener pop3-haproxy {{
    address = 127.0.0.1
    port = {self.pop3_haproxy_port}
    haproxy = yes
  }}
}}
haproxy_trusted_networks = 127.0.0.0/8
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
service pop3-login {{
  chroot =
}}
""")
        for user in users:
            self.mailbox(user)
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", str(self.conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(self.imap_port, self.proc, "dovecot imap")
        wait_for_port(self.pop3_port, self.proc, "dovecot pop3")
        wait_for_port(self.pop3_haproxy_port, self.proc, "dovecot pop3 behind PROXY")

    def mailbox(self, user: str) -> pathlib.Path:
        """The user's maildir, made for the unprivileged mail user."""
        box = self.mail / user
        for d in ("", "new", "cur", "tmp"):
            (box / d).mkdir(exist_ok=True)
            os.chown(box / d, self.nobody.pw_uid, self.nobody.pw_gid)
        return box

    def deliver(self, user: str, name: str, message: bytes):
        """Puts a message into the user's maildir inbox."""
        box = self.mailbox(user)
        (box / "new" / name).write_bytes(message)
        os.chown(box / "new" / name, self.nobody.pw_uid, self.nobody.pw_gid)

    def log(self) -> str:
        path = self.root / "dovecot.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.mail, ignore_errors=True)


# ---------------------------------------------------------------------------
# aiosmtpd


SMTP_SERVER = r'''
import asyncio, json, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

port, out, xclient = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
users = json.loads(sys.argv[4])

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out, "ab") as f:
            f.write(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                "data": envelope.content.decode("latin-1"),
                                "peer": session.peer[0],
                                "xclient": getattr(session, "xclient", None)}).encode() + b"\n")
        return "250 2.0.0 stored"

class Server(SMTP):
    async def smtp_EHLO(self, hostname):
        await super().smtp_EHLO(hostname)

    async def smtp_XCLIENT(self, arg):
        if not xclient:
            await self.push("502 5.5.2 Unknown command")
            return
        self.session.xclient = arg
        with open(out + ".xclient", "a") as f:
            f.write(arg + "\n")
        await self.push("220 2.0.0 xclient ok")

def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and users.get(auth_data.login.decode()) == auth_data.password.decode():
        return AuthResult(success=True)
    return AuthResult(success=False, handled=False)

class XController(Controller):
    def factory(self):
        return Server(self.handler, authenticator=authenticator, auth_require_tls=False,
                      **self.SMTP_kwargs)

c = XController(Handler(), hostname="127.0.0.1", port=port)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


class SmtpBackend:
    """aiosmtpd on a free port; what it stored is in ``messages()``."""

    def __init__(self, root: pathlib.Path, users: dict[str, str], xclient: bool = True):
        import json

        root.mkdir(parents=True, exist_ok=True)
        self.port = zh.free_port()
        self.out = root / "smtp-messages.jsonl"
        script = root / "smtp_backend.py"
        script.write_text(SMTP_SERVER)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(script), str(self.port), str(self.out),
             "1" if xclient else "0", json.dumps(users)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_port(self.port, self.proc, "aiosmtpd")

    def messages(self) -> list[dict]:
        import json

        if not self.out.exists():
            return []
        return [json.loads(line) for line in self.out.read_text().splitlines()]

    def xclient_lines(self) -> list[str]:
        path = pathlib.Path(str(self.out) + ".xclient")
        return path.read_text().splitlines() if path.exists() else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------
# The proxy's configuration


def mail_conf(servers: str, mail: str = "", main: str = "") -> str:
    """A configuration with a mail block; `servers` are server blocks."""
    return (
        "daemon off;\n"
        "master_process on;\n"
        "worker_processes 1;\n"
        "error_log logs/error.log debug;\n"
        "pid logs/zelva.pid;\n"
        f"{main}\n"
        "events {\n    worker_connections 64;\n}\n\n"
        "mail {\n"
        f"{mail}\n"
        f"{servers}\n"
        "}\n"
    )


def have(binary: str) -> bool:
    return shutil.which(binary) is not None
