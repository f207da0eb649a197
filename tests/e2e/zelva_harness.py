"""zelva_harness -- the fixture library of the end-to-end tests.

Everything a test needs to drive the real binary, with the standard library
only:

* ``find_binary()``: the program under test (``ZELVA_BIN``, else
  ``build/sanitize/zelva``, else ``build/release/zelva``).
* ``Prefix``: a private prefix directory (``conf/``, ``logs/``, ``temp/``,
  ``html/``) with its own directory for named kernel objects
  (``ZLV_RUNTIME_DIR``), so parallel runs never see each other's events and
  mappings, and its own directory for sanitizer reports.
* ``Zelva``: runs the program in a prefix (``run``), or starts it as a server
  (``start``) and stops it again (``ServerProcess.stop``).
* ``http_conf()``: a small configuration for a server on one loopback port.
* ``free_port()``, ``wait_for_port()``: loopback ports.
* ``HttpConnection``, ``http_request()``, ``raw_exchange()``,
  ``parse_response()``: raw-socket HTTP, byte-exact on both sides;
  ``wait_read()``: until the server has read what was sent on a connection.
* ``self_signed_cert()``: a certificate and key for TLS listens.
* ``murmur2()``: the hash split_clients cuts into shares, to predict it.

What is subtle:

* Sanitizer reports never go to the program's stderr (tests compare stderr
  byte for byte, and a server's stderr is often /dev/null): ASan, UBSan and
  TSan write into ``<prefix>/sanitizer/`` and every ``run`` and every server
  stop turns a report found there into a test failure naming the report.
* The server is a child of the test with its standard streams in files of
  the prefix. Workers run in sessions of their own, so stopping kills every
  descendant that is left, not only the master.
* A server that does not end on ``-s stop`` within the timeout is killed and
  the fixture reports it as a fault: stopping is part of what is tested.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import signal
import socket
import struct
import subprocess
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_BINARIES = ("build/sanitize/zelva", "build/release/zelva")

# The program's name and version as it states them: the one place the tests
# spell them.
NAME = "palomeria"
VERSION_NUMBER = "1.31.3"
VERSION = f"{NAME}/{VERSION_NUMBER}"
VERSION_LINE = b"zelva version: " + VERSION.encode() + b"\n"

# Bounds for waiting, not expectations about speed.
RUN_TIMEOUT = 60.0
START_TIMEOUT = 30.0
STOP_TIMEOUT = 20.0
IO_TIMEOUT = 20.0


def find_binary() -> pathlib.Path | None:
    """The binary under test, or None when none is built."""
    env = os.environ.get("ZELVA_BIN")
    if env:
        path = pathlib.Path(env)
        if not path.is_absolute():
            path = (REPO_ROOT / path).resolve()
        return path if path.is_file() else None
    for rel in DEFAULT_BINARIES:
        path = REPO_ROOT / rel
        if path.is_file() and os.access(path, os.X_OK):
            return path
    return None


# ---------------------------------------------------------------------------
# Running the program


@dataclasses.dataclass
class Result:
    """One finished run: the exit code and both streams as bytes."""

    args: list[str]
    returncode: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")

    @property
    def err_lines(self) -> list[str]:
        """stderr split at its line ends (LF); a last line without one is kept
        as is."""
        lines = self.err.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return lines

    def __str__(self) -> str:
        return (f"zelva {' '.join(self.args)} -> exit {self.returncode}\n"
                f"stdout: {self.stdout!r}\nstderr: {self.stderr!r}")


class Prefix:
    """A temporary prefix directory laid out like an installation."""

    def __init__(self, root: os.PathLike | str):
        self.root = pathlib.Path(root).resolve()
        self.conf_dir = self.root / "conf"
        self.logs_dir = self.root / "logs"
        self.temp_dir = self.root / "temp"
        self.html_dir = self.root / "html"
        # Named events, mutexes and mappings of the instances started here.
        self.runtime_dir = self.root / "run"
        self.sanitizer_dir = self.root / "sanitizer"
        for d in (self.conf_dir, self.logs_dir, self.temp_dir, self.html_dir,
                  self.sanitizer_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)

    @property
    def arg(self) -> str:
        """The prefix as given to -p (with its trailing slash)."""
        return str(self.root) + "/"

    @property
    def conf_file(self) -> pathlib.Path:
        return self.conf_dir / "zelva.conf"

    def path(self, rel: str) -> pathlib.Path:
        return self.root / rel

    def write(self, rel: str, content: str | bytes) -> pathlib.Path:
        """Writes a file below the prefix (creating directories); bytes are
        written as given, text as UTF-8 without newline translation."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        path.write_bytes(data)
        return path

    def write_conf(self, text: str, name: str = "zelva.conf") -> pathlib.Path:
        return self.write(f"conf/{name}", text)

    def read(self, rel: str) -> bytes:
        return (self.root / rel).read_bytes()

    def error_log(self, rel: str = "logs/error.log") -> str:
        """The error log's text, '' while it does not exist."""
        path = self.root / rel
        return path.read_bytes().decode("utf-8", "replace") if path.exists() else ""

    def error_log_lines(self, rel: str = "logs/error.log") -> list[str]:
        return [line for line in self.error_log(rel).split("\n") if line]

    def pid(self, rel: str = "logs/zelva.pid") -> int | None:
        path = self.root / rel
        try:
            return int(path.read_bytes().strip())
        except (OSError, ValueError):
            return None

    def env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        """The environment of a run in this prefix."""
        env = dict(os.environ)
        env["ZLV_RUNTIME_DIR"] = str(self.runtime_dir)
        san = str(self.sanitizer_dir / "report")
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            opts = [o for o in env.get(var, "").split(":") if o and not o.startswith("log_path=")]
            opts.append("log_path=" + san)
            # Overlapped reads fill their buffers after the call returns: a
            # stack buffer handed to one must show up as a fault.
            if var == "ASAN_OPTIONS" and not any(o.startswith("detect_stack_use_after_return=")
                                                 for o in opts):
                opts.append("detect_stack_use_after_return=1")
            env[var] = ":".join(opts)
        if extra:
            env.update(extra)
        return env

    def sanitizer_reports(self) -> list[pathlib.Path]:
        return sorted(self.sanitizer_dir.glob("report*"))


def _check_sanitizer(prefix: Prefix) -> None:
    """Fails when a sanitizer wrote a report for a run in this prefix; the
    reports are moved aside so one fault is reported once."""
    reports = prefix.sanitizer_reports()
    if not reports:
        return
    texts = []
    for path in reports:
        texts.append(f"--- {path.name}\n{path.read_text('utf-8', 'replace')}")
        path.rename(path.with_name("seen-" + path.name))
    raise AssertionError("sanitizer report:\n" + "\n".join(texts))


class Zelva:
    """The program under test, bound to one prefix."""

    def __init__(self, binary: os.PathLike | str, prefix: Prefix):
        self.binary = pathlib.Path(binary)
        self.prefix = prefix
        self.servers: list[ServerProcess] = []

    def run(self, *args: str, timeout: float = RUN_TIMEOUT, env: dict[str, str] | None = None,
            cwd: os.PathLike | str | None = None, stdin: bytes | None = None,
            check_sanitizer: bool = True) -> Result:
        """Runs zelva with exactly these arguments (no -p is added) in the
        prefix directory and returns its result; a run that does not end
        within the timeout is killed and fails the test, and so does a
        sanitizer report (unless `check_sanitizer` is False)."""
        argv = [str(self.binary), *args]
        try:
            proc = subprocess.run(argv, input=stdin if stdin is not None else b"",
                                  capture_output=True, timeout=timeout,
                                  cwd=str(cwd or self.prefix.root), env=self.prefix.env(env))
        except subprocess.TimeoutExpired as exc:
            if check_sanitizer:
                _check_sanitizer(self.prefix)
            raise AssertionError(f"zelva {' '.join(args)} did not end within {timeout}s; "
                                 f"stderr so far: {exc.stderr!r}") from None
        if check_sanitizer:
            _check_sanitizer(self.prefix)
        return Result(list(args), proc.returncode, proc.stdout, proc.stderr)

    def run_in_prefix(self, *args: str, **kw) -> Result:
        """Runs zelva with ``-p <prefix>/`` before the given arguments."""
        return self.run("-p", self.prefix.arg, *args, **kw)

    def test_config(self, conf: str | None = None, *args: str, **kw) -> Result:
        """``zelva -p <prefix>/ -t`` on conf/zelva.conf (written first when
        text is given)."""
        if conf is not None:
            self.prefix.write_conf(conf)
        return self.run_in_prefix("-t", *args, **kw)

    def check_sanitizer(self) -> None:
        """Fails when a sanitizer reported anything in this prefix so far."""
        _check_sanitizer(self.prefix)

    def signal(self, name: str, **kw) -> Result:
        """``zelva -p <prefix>/ -s <name>``: signals the instance whose pid
        file is in this prefix."""
        return self.run_in_prefix("-s", name, **kw)

    def start(self, conf: str | None = None, *args: str, ports: int | list[int] = (),
              timeout: float = START_TIMEOUT, env: dict[str, str] | None = None) -> ServerProcess:
        """Starts zelva as a server on the prefix's conf/zelva.conf (written
        first when text is given) and waits until every port in `ports`
        accepts on 127.0.0.1. Use a configuration with ``daemon off`` (see
        http_conf) so that the process keeps its console and stays the
        test's child. Fails the test when the server exits while starting."""
        if conf is not None:
            self.prefix.write_conf(conf)
        server = ServerProcess(self, list(args), env)
        self.servers.append(server)
        for port in [ports] if isinstance(ports, int) else ports:
            server.wait_for_port(port, timeout=timeout)
        return server

    def cleanup(self) -> None:
        """Stops every server still running and checks for sanitizer
        reports; fails when a server had to be killed."""
        problems = []
        for server in self.servers:
            try:
                if server.running:
                    server.stop()
            finally:
                if server.running:
                    server.proc.kill()
                    server.killed = True
            if server.killed:
                problems.append(f"server pid {server.pid} did not stop and was killed\n"
                                f"{server.describe()}")
        self.servers.clear()
        _check_sanitizer(self.prefix)
        if problems:
            raise AssertionError("\n".join(problems))


def _descendants(pid: int) -> list[int]:
    """Every live descendant of a process, from /proc (children first are
    listed after their parent)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for k in kids:
                if k not in found:
                    found.append(k)
                    todo.append(k)
    return found


class ServerProcess:
    """A zelva started by Zelva.start; stdout and stderr go to files of the
    prefix (server-<n>.stdout, server-<n>.stderr)."""

    _counter = 0

    def __init__(self, owner: Zelva, args: list[str], env: dict[str, str] | None):
        ServerProcess._counter += 1
        n = ServerProcess._counter
        self.owner = owner
        self.prefix = owner.prefix
        self.args = ["-p", self.prefix.arg, *args]
        self.stdout_path = self.prefix.root / f"server-{n}.stdout"
        self.stderr_path = self.prefix.root / f"server-{n}.stderr"
        self.killed = False
        self._known: set[int] = set()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(owner.binary), *self.args], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, cwd=str(self.prefix.root),
                                         env=self.prefix.env(env),
                                         preexec_fn=child_nofile_limit.preexec())
        self.pid = self.proc.pid

    @property
    def running(self) -> bool:
        return self.proc.poll() is None

    @property
    def returncode(self) -> int | None:
        return self.proc.poll()

    def stdout(self) -> bytes:
        return self.stdout_path.read_bytes()

    def stderr(self) -> bytes:
        return self.stderr_path.read_bytes()

    def describe(self) -> str:
        return (f"zelva {' '.join(self.args)} (pid {self.pid}, exit {self.returncode})\n"
                f"stderr: {self.stderr()!r}\nerror.log:\n{self.prefix.error_log()}")

    def workers(self) -> list[int]:
        """Pids of the processes the server started (its workers)."""
        kids = _descendants(self.pid)
        self._known.update(kids)
        return kids

    def wait_for_port(self, port: int, host: str = "127.0.0.1",
                      timeout: float = START_TIMEOUT) -> None:
        """Waits until the port accepts; fails when the server exits first
        or the timeout passes."""
        deadline = time.monotonic() + timeout
        while True:
            self.workers()
            if not self.running:
                raise AssertionError(f"server exited while starting\n{self.describe()}")
            try:
                with socket.create_connection((host, port), timeout=1.0):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"port {port} did not accept within {timeout}s\n"
                                     f"{self.describe()}")
            time.sleep(0.05)

    def wait(self, timeout: float = STOP_TIMEOUT) -> int | None:
        """Waits for the master to exit; its exit code, or None on timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def signal(self, name: str) -> Result:
        """``-s <name>`` through a signaller process (stop, quit, reopen,
        reload)."""
        return self.owner.signal(name)

    def reload(self) -> Result:
        return self.signal("reload")

    def reopen(self) -> Result:
        return self.signal("reopen")

    def stop(self, how: str = "stop", timeout: float = STOP_TIMEOUT) -> int | None:
        """Ends the server: `how` is "stop" or "quit" (through -s), or
        "console" (SIGINT, the console's Ctrl-C). A master still alive after
        the timeout gets SIGTERM, then SIGKILL, and `killed` is set. Workers
        left behind are killed too. Returns the master's exit code."""
        if self.running:
            self.workers()
            if how == "console":
                self.proc.send_signal(signal.SIGINT)
            else:
                # Reports are collected once the server is down.
                self.owner.signal(how, check_sanitizer=False)
            code = self.wait(timeout)
            if code is None:
                self.killed = True
                self.proc.send_signal(signal.SIGTERM)
                code = self.wait(timeout / 2)
            if code is None:
                self.proc.kill()
                code = self.wait(timeout)
        self._reap_workers(timeout)
        return self.proc.poll()

    def _reap_workers(self, timeout: float) -> None:
        # Workers live in sessions of their own and outlive a killed master.
        deadline = time.monotonic() + timeout
        for pid in sorted(self._known):
            while _alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if _alive(pid):
                self.killed = True
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    continue
                # SIGKILL is delivered asynchronously; be sure it is gone.
                end = time.monotonic() + STOP_TIMEOUT
                while _alive(pid) and time.monotonic() < end:
                    time.sleep(0.01)


def _alive(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


# ---------------------------------------------------------------------------
# Configurations


def http_conf(port: int, server: str = "", http: str = "", main: str = "",
              events: str = "", workers: int = 1, master: bool = True,
              error_log_level: str = "info") -> str:
    """A configuration with one HTTP server on 127.0.0.1:<port> serving
    html/ of the prefix. `server`, `http`, `main` and `events` are extra
    directives for those blocks (text, inserted as given)."""
    def block(text: str, indent: str) -> str:
        return "".join(f"{indent}{line}\n" for line in text.strip("\n").splitlines()) if text else ""

    return (
        "daemon off;\n"
        f"master_process {'on' if master else 'off'};\n"
        f"worker_processes {workers};\n"
        f"error_log logs/error.log {error_log_level};\n"
        "pid logs/zelva.pid;\n"
        f"{block(main, '')}"
        "\n"
        "events {\n"
        "    worker_connections 64;\n"
        f"{block(events, '    ')}"
        "}\n"
        "\n"
        "http {\n"
        f"{block(http, '    ')}"
        "    server {\n"
        f"        listen 127.0.0.1:{port};\n"
        "        server_name localhost;\n"
        "        root html;\n"
        f"{block(server, '        ')}"
        "    }\n"
        "}\n"
    )


# ---------------------------------------------------------------------------
# Ports


def free_port(host: str = "127.0.0.1") -> int:
    """A loopback port that nothing listens on right now."""
    return free_ports(1, host)[0]


def self_signed_cert(prefix: Prefix, name: str = "site") -> None:
    """conf/<name>.crt and conf/<name>.key: a self-signed P-256 certificate
    for "localhost", made with the openssl command."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-days", "2", "-subj", "/CN=localhost", "-nodes",
                    "-keyout", str(prefix.conf_dir / f"{name}.key"),
                    "-out", str(prefix.conf_dir / f"{name}.crt")],
                   check=True, capture_output=True)


def named_cert(prefix: Prefix, name: str, cn: str) -> tuple[pathlib.Path, pathlib.Path]:
    """conf/<name>.crt and conf/<name>.key: a self-signed RSA certificate
    for the DNS name `cn` (subject and subjectAltName), its own trust
    anchor; the two paths."""
    crt = prefix.conf_dir / f"{name}.crt"
    key = prefix.conf_dir / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                    "-subj", f"/CN={cn}", "-addext", f"subjectAltName=DNS:{cn}",
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True)
    return crt, key


def free_ports(n: int, host: str = "127.0.0.1") -> list[int]:
    """n distinct free ports (the probing sockets are held until all are
    found, so the ports differ)."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((host, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for_port(port: int, host: str = "127.0.0.1", timeout: float = START_TIMEOUT) -> None:
    """Waits until something accepts on the port (see also
    ServerProcess.wait_for_port, which also notices the server exiting)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=1.0):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"port {port} did not accept within {timeout}s") from None
            time.sleep(0.05)


# ---------------------------------------------------------------------------
# HTTP over raw sockets


@dataclasses.dataclass
class HttpResponse:
    version: str                       # "HTTP/1.1"
    status: int
    reason: str
    headers: list[tuple[str, str]]     # in order, names as sent
    body: bytes                        # de-chunked
    raw: bytes                         # the response exactly as received
    trailers: list[tuple[str, str]] = dataclasses.field(default_factory=list)

    def header(self, name: str) -> str | None:
        """The first value of a header (name compared without case)."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_all(self, name: str) -> list[str]:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")


class Incomplete(Exception):
    """The bytes so far do not hold a whole response."""


def _parse_chunked(data: bytes, pos: int) -> tuple[bytes, list[tuple[str, str]], int]:
    body = bytearray()
    while True:
        eol = data.find(b"\r\n", pos)
        if eol < 0:
            raise Incomplete
        size_text = data[pos:eol].split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise ValueError(f"bad chunk size {size_text!r}") from None
        pos = eol + 2
        if size == 0:
            break
        if len(data) < pos + size + 2:
            raise Incomplete
        body += data[pos:pos + size]
        if data[pos + size:pos + size + 2] != b"\r\n":
            raise ValueError("chunk not followed by CR LF")
        pos += size + 2
    trailers = []
    while True:
        eol = data.find(b"\r\n", pos)
        if eol < 0:
            raise Incomplete
        line = data[pos:eol]
        pos = eol + 2
        if not line:
            return bytes(body), trailers, pos
        name, _, value = line.decode("latin-1").partition(":")
        trailers.append((name.strip(), value.strip()))


def parse_response(data: bytes, method: str = "GET", closed: bool = False) -> tuple[HttpResponse, bytes]:
    """Parses one response from the front of `data`; returns it and the
    bytes after it. Raises Incomplete when more bytes are needed; `closed`
    says the peer closed, which ends a body without length."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        raise Incomplete
    head = data[:head_end].decode("latin-1").split("\r\n")
    version, _, rest = head[0].partition(" ")
    code, _, reason = rest.partition(" ")
    if not version.startswith("HTTP/") or not code.isdigit():
        raise ValueError(f"bad status line {head[0]!r}")
    status = int(code)
    headers = []
    for line in head[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError(f"bad header line {line!r}")
        headers.append((name, value.strip()))
    pos = head_end + 4
    resp = HttpResponse(version, status, reason, headers, b"", b"")

    te = (resp.header("Transfer-Encoding") or "").lower()
    length = resp.header("Content-Length")
    if method.upper() == "HEAD" or 100 <= status < 200 or status in (204, 304):
        end = pos
    elif "chunked" in te:
        resp.body, resp.trailers, end = _parse_chunked(data, pos)
    elif length is not None:
        n = int(length)
        if len(data) < pos + n:
            raise Incomplete
        resp.body, end = data[pos:pos + n], pos + n
    else:
        if not closed:
            raise Incomplete
        resp.body, end = data[pos:], len(data)
    resp.raw = data[:end]
    return resp, data[end:]


def build_request(method: str = "GET", path: str = "/", headers: dict[str, str] | list | None = None,
                  body: bytes = b"", version: str = "HTTP/1.1", host: str | None = "localhost") -> bytes:
    """A request as bytes. Host comes first unless `host` is None or the
    headers give one; Content-Length is added for a body unless given."""
    items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    names = {n.lower() for n, _ in items}
    if host is not None and "host" not in names and version != "HTTP/0.9":
        items.insert(0, ("Host", host))
    if body and "content-length" not in names and "transfer-encoding" not in names:
        items.append(("Content-Length", str(len(body))))
    if version == "HTTP/0.9":
        return f"{method} {path}\r\n".encode()
    lines = [f"{method} {path} {version}"] + [f"{n}: {v}" for n, v in items]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class HttpConnection:
    """One client connection for keep-alive, pipelining and raw bytes.

        with HttpConnection(port) as c:
            c.send(build_request(path="/a") + build_request(path="/b"))
            first = c.read_response()
            second = c.read_response()
    """

    def __init__(self, port: int, host: str = "127.0.0.1", timeout: float = IO_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.closed = False

    def __enter__(self) -> HttpConnection:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def shutdown_write(self) -> None:
        self.sock.shutdown(socket.SHUT_WR)

    def wait_read(self) -> None:
        """Waits until the server has read everything sent so far."""
        wait_read(self.sock)

    def _fill(self) -> bool:
        """Reads once more; False when the peer has closed (or reset)."""
        if self.closed:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def read_response(self, method: str = "GET") -> HttpResponse:
        """The next whole response; fails when the peer closes first."""
        while True:
            try:
                resp, self.buf = parse_response(self.buf, method, self.closed)
                return resp
            except Incomplete:
                if not self._fill():
                    try:
                        resp, self.buf = parse_response(self.buf, method, True)
                        return resp
                    except Incomplete:
                        raise AssertionError(f"connection closed inside a response: "
                                             f"{self.buf!r}") from None

    def request(self, method: str = "GET", path: str = "/", **kw) -> HttpResponse:
        self.send(build_request(method, path, **kw))
        return self.read_response(method)

    def read_all(self) -> bytes:
        """Everything until the peer closes."""
        while self._fill():
            pass
        data, self.buf = self.buf, b""
        return data

    def is_closed_by_peer(self) -> bool:
        """True when the peer has closed and sent nothing more; False when it
        sends more or keeps the connection open for the socket's timeout."""
        if self.buf:
            return False
        try:
            return not self._fill()
        except TimeoutError:
            return False

    def close(self) -> None:
        self.sock.close()


def raw_exchange(port: int, data: bytes, host: str = "127.0.0.1",
                 timeout: float = IO_TIMEOUT) -> bytes:
    """Sends bytes and returns everything received until the peer closes."""
    with HttpConnection(port, host, timeout) as c:
        c.send(data)
        return c.read_all()


def http_request(port: int, method: str = "GET", path: str = "/",
                 headers: dict[str, str] | list | None = None, body: bytes = b"",
                 version: str = "HTTP/1.1", host: str | None = "localhost",
                 timeout: float = IO_TIMEOUT) -> HttpResponse:
    """One request on a new connection with "Connection: close"."""
    items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    if version == "HTTP/1.1" and not any(n.lower() == "connection" for n, _ in items):
        items.append(("Connection", "close"))
    with HttpConnection(port, timeout=timeout) as c:
        c.send(build_request(method, path, items, body, version, host))
        return c.read_response(method)


# ---------------------------------------------------------------------------
# Processes and error-log lines
#
# The process model is seen from outside through /proc (children, command
# lines, environments, sessions, descriptors, mappings) and through the
# error log, whose lines read "<date> <time> [<level>] <pid>#<tid>: <text>".


@dataclasses.dataclass
class LogEntry:
    level: str
    pid: int
    tid: int
    text: str


def parse_log(text: str) -> list[LogEntry]:
    """The error-log lines of `text` (lines in another format are skipped)."""
    entries = []
    for line in text.split("\n"):
        parts = line.split(" ", 3)
        if len(parts) < 4 or not parts[2].startswith("["):
            continue
        ids, sep, msg = parts[3].partition(": ")
        pid, _, tid = ids.partition("#")
        if not sep or not pid.isdigit() or not tid.isdigit():
            continue
        entries.append(LogEntry(parts[2].strip("[]"), int(pid), int(tid), msg))
    return entries


def wait_until(predicate, timeout: float = START_TIMEOUT, what: str = "condition",
               interval: float = 0.05):
    """Calls `predicate` until it returns something true and returns that;
    fails the test when the timeout passes first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(interval)


def _tcp_queues(local, remote) -> tuple[int, int] | None:
    """The send and receive queues (bytes not yet acknowledged, bytes not yet
    read by the program) of the IPv4 TCP socket with this local and remote
    address, asked of the kernel by its exact address (netlink sock_diag);
    None when there is no such socket."""
    def addr(a):
        return socket.inet_aton(a[0]) + bytes(12)
    sockid = (struct.pack(">HH", local[1], remote[1]) + addr(local) + addr(remote)
              + struct.pack("=III", 0, 0xffffffff, 0xffffffff))
    req = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xffffffff) + sockid
    # SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST
    msg = struct.pack("=IHHII", 16 + len(req), 20, 1, 0, 0) + req
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4) as nl:
        nl.send(msg)
        data = nl.recv(8192)
    if struct.unpack_from("=H", data, 4)[0] != 20:
        return None
    # After the message header: family, state, timer, retrans, the 48-byte
    # socket id, expires; then the receive and send queues.
    rqueue, wqueue = struct.unpack_from("=II", data, 16 + 4 + 48 + 4)
    return wqueue, rqueue


def wait_read(sock: socket.socket, timeout: float = IO_TIMEOUT) -> None:
    """Waits until everything sent on the loopback TCP connection `sock` has
    been acknowledged and read by the server (its end gone counts as read):
    what a test needs before the next piece of a request that must come in
    a later read, instead of a pause that only makes that likely."""
    try:
        ours, theirs = sock.getsockname(), sock.getpeername()
    except OSError:
        return    # reset: the server end is gone

    def all_read() -> bool:
        mine = _tcp_queues(ours, theirs)
        server = _tcp_queues(theirs, ours)
        return (mine is None or mine[0] == 0) and (server is None or server[1] == 0)

    wait_until(all_read, timeout, "the server reading what was sent", interval=0.001)


def alive(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    return _alive(pid)


def proc_cmdline(pid: int) -> list[str]:
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def proc_environ(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/environ", "rb") as f:
        items = [e.decode("utf-8", "replace") for e in f.read().split(b"\0") if e]
    return dict(e.split("=", 1) for e in items if "=" in e)


def proc_session(pid: int) -> int:
    """The session id of a process (field 6 of /proc/<pid>/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[3])


def proc_fd_target(pid: int, fd: int) -> str:
    return os.readlink(f"/proc/{pid}/fd/{fd}")


def proc_shared_mappings(pid: int) -> list[tuple[int, int, str, int, str]]:
    """(start, end, device, inode, path) of every shared file-backed mapping
    of a process; the device and inode tell the object even where the path
    reads as deleted."""
    maps = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(None, 5)
            if len(fields) >= 5 and fields[1].endswith("s") and fields[4] != "0":
                start, end = (int(x, 16) for x in fields[0].split("-"))
                path = fields[5].strip() if len(fields) == 6 else ""
                maps.append((start, end, fields[3], int(fields[4]), path))
    return maps


def _live_workers(server: "ServerProcess") -> list[int]:
    return sorted(p for p in server.workers() if _alive(p))


def wait_for_workers(server: "ServerProcess", n: int, exclude=(),
                     timeout: float = START_TIMEOUT) -> list[int]:
    """Waits until the server has exactly `n` live workers, none of them in
    `exclude`, and returns their pids (sorted)."""
    old = set(exclude)

    def check():
        if not server.running:
            raise AssertionError(f"server exited\n{server.describe()}")
        pids = _live_workers(server)
        return pids if len(pids) == n and not old & set(pids) else None

    return wait_until(check, timeout, f"{n} workers")


def wait_for_log(prefix: Prefix, predicate, timeout: float = START_TIMEOUT,
                 rel: str = "logs/error.log", what: str = "log line") -> list[LogEntry]:
    """Waits until `predicate(entries)` is true for the parsed error log and
    returns the entries."""
    def check():
        entries = parse_log(prefix.error_log(rel))
        return entries if predicate(entries) else None

    return wait_until(check, timeout, what)


# ---------------------------------------------------------------------------
# Resource limits of a started server


class child_nofile_limit:
    """Context manager: servers started inside it (Zelva.start) get a soft
    limit of `soft` open descriptors (capped at the hard limit).

        with zh.child_nofile_limit(64):
            server = zelva.start(conf)
        server.wait_for_port(port)

    Only the started server runs under the limit: it is set between fork
    and exec, so the test process, which holds the descriptors of a whole
    run's earlier tests, keeps its own. Returns the limit applied."""

    current: int | None = None

    def __init__(self, soft: int):
        self.soft = soft
        self.saved: int | None = None

    def __enter__(self) -> int:
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        soft = self.soft if hard == resource.RLIM_INFINITY else min(self.soft, hard)
        self.saved, child_nofile_limit.current = child_nofile_limit.current, soft
        return soft

    def __exit__(self, *exc) -> None:
        child_nofile_limit.current = self.saved

    @staticmethod
    def preexec():
        """The preexec_fn of a server started inside the manager, else None."""
        soft = child_nofile_limit.current
        if soft is None:
            return None

        def apply() -> None:
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        return apply


def raise_nofile_limit(want: int) -> int:
    """Raises this process's soft limit of open descriptors towards `want`
    (never above the hard limit, never lowering it); returns the soft limit
    now in force."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        soft = target
    return soft


# ---------------------------------------------------------------------------
# Hashes


def murmur2(data: bytes) -> int:
    """MurmurHash2 (seed: the length) as split_clients computes it."""
    m, mask = 0x5BD1E995, 0xFFFFFFFF
    h = len(data) & mask
    i = 0
    while len(data) - i >= 4:
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & mask
        k ^= k >> 24
        k = (k * m) & mask
        h = ((h * m) & mask) ^ k
        i += 4
    rest = data[i:]
    if len(rest) == 3:
        h ^= rest[2] << 16
    if len(rest) >= 2:
        h ^= rest[1] << 8
    if rest:
        h ^= rest[0]
        h = (h * m) & mask
    h ^= h >> 13
    h = (h * m) & mask
    h ^= h >> 15
    return h
