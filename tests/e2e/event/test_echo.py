"""The event loop end to end, through the test-only echo module library
(testmod/zlv_test_echo.so beside the binary, loaded with load_module):
accepting, reading and writing under each notification method (a thousand
clients at once, end of stream, large transfers, resets), idle and write
timers with and without timer_resolution, the descriptor limit of select,
connection records and descriptors running out, debug_connection, outgoing
connections, and master/worker runs with a graceful stop and a reload.

The echo library's directives (main level):
  echo_listen ADDR:PORT [timeout=TIME] [chain];   every byte sent comes back;
      an idle connection, or one whose peer stops reading, is closed after
      `timeout`; `chain` writes through send_chain instead of send
  echo_connect ADDR:PORT;   one zlv_event_connect_peer at process start; the
      outcome is logged at notice as "echo connect: <outcome> <peer>"

What is subtle:
* Clients are driven by one selector loop in the test, so a thousand of them
  are open at once without a thread each; every wait is bounded by a
  deadline, and outcomes are counts (echoed, failed, pending), never times.
* Under select and WSAPoll a non-blocking connect to a closed loopback port
  is "in progress" first (the refusal arrives through the events); only a
  connect that fails at once (a multicast address: "network unreachable")
  is declined by zlv_event_connect_peer itself. The completion-port method
  connects on a blocking socket, so there a refusal is declined at once.
"""

from __future__ import annotations

import errno
import os
import pathlib
import random
import re
import select
import selectors
import socket
import struct
import time

import pytest

import zelva_harness as zh

METHODS = ["select", "poll", "iocp"]

# Bounds of the waits, not expectations of speed.
SWARM_DEADLINE = 120.0
LOG_WAIT = 30.0

# At a graceful exit under the completion port, the accept operations still
# posted hold sockets of their own (connection number 0), and the exit
# report names each of them.
POSTED_ACCEPT_LEFT = re.compile(r"\[alert\] \*0 open socket #\d+ left in connection \d+")


@pytest.fixture(scope="session")
def echo_lib(zelva_bin) -> pathlib.Path:
    lib = pathlib.Path(zelva_bin).resolve().parent / "testmod" / "zlv_test_echo.so"
    if not lib.is_file():
        pytest.fail(f"no echo module library at {lib}: build the tree with tests enabled")
    return lib


def echo_conf(lib, port: int | None, method: str, *, master: bool = False, workers: int = 1,
              connections: int = 64, timeout: str | None = None, chain: bool = False,
              connect: list[str] = (), main: str = "", events: str = "",
              listen: str = "") -> str:
    listen_more = [line for line in listen.split(";") if line.strip()]
    listen = ""
    if port is not None:
        args = f"127.0.0.1:{port}"
        if timeout:
            args += f" timeout={timeout}"
        if chain:
            args += " chain"
        listen = f"echo_listen {args};\n"
    return (
        "daemon off;\n"
        f"master_process {'on' if master else 'off'};\n"
        f"worker_processes {workers};\n"
        "error_log logs/error.log info;\n"
        "pid logs/zelva.pid;\n"
        f"load_module {lib};\n"
        f"{main}"
        "events {\n"
        f"    worker_connections {connections};\n"
        f"    use {method};\n"
        f"{events}"
        "}\n"
        f"{listen}"
        + "".join(f"echo_listen {line};\n" for line in listen_more)
        + "".join(f"echo_connect {peer};\n" for peer in connect)
    )


def levels(prefix: zh.Prefix, *wanted: str) -> list[zh.LogEntry]:
    return [e for e in zh.parse_log(prefix.error_log()) if e.level in wanted]


def serious(prefix: zh.Prefix) -> list[str]:
    """Error-log lines that no healthy run writes."""
    return [f"[{e.level}] {e.text}" for e in levels(prefix, "alert", "crit", "emerg")]


# ---------------------------------------------------------------------------
# Many clients in one selector loop


class Client:
    __slots__ = ("sock", "out", "sent", "expect", "got", "state", "error")

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.out = b""
        self.sent = 0
        self.expect = b""
        self.got = bytearray()
        self.state = "connecting"     # connecting, idle, busy, done, failed
        self.error = ""


class Swarm:
    """Clients of one echo port, moved together through rounds: connect all,
    then any number of exchanges (each client sends its bytes and waits for
    exactly those bytes back), then close."""

    def __init__(self, port: int):
        self.port = port
        self.clients: list[Client] = []
        self.sel = selectors.DefaultSelector()

    def __enter__(self) -> Swarm:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        for c in self.clients:
            try:
                self.sel.unregister(c.sock)
            except (KeyError, ValueError):
                pass
            c.sock.close()
        self.clients.clear()
        self.sel.close()

    def _fail(self, c: Client, why: str) -> None:
        c.state, c.error = "failed", why
        try:
            self.sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass

    def connect(self, n: int, deadline: float = SWARM_DEADLINE) -> list[Client]:
        """Opens n connections at once; returns the new clients (connected
        ones are "idle", others "failed")."""
        new = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            c = Client(s)
            rc = s.connect_ex(("127.0.0.1", self.port))
            new.append(c)
            self.clients.append(c)
            if rc in (0, errno.EINPROGRESS):
                self.sel.register(s, selectors.EVENT_WRITE, c)
            else:
                c.state, c.error = "failed", errno.errorcode.get(rc, str(rc))
        self.wait(lambda: all(c.state != "connecting" for c in new), deadline)
        for c in new:
            if c.state == "connecting":
                self._fail(c, "connect pending at deadline")
        return new

    def exchange(self, payload, clients: list[Client] | None = None,
                 deadline: float = SWARM_DEADLINE, until=None) -> None:
        """Every idle client of `clients` (all by default) sends
        payload(index) and waits for it back; at the end each is "idle"
        again (echoed byte for byte), "failed" or, when `until` (a
        predicate over the swarm) ended the round first, still "busy"."""
        group = [c for c in (clients if clients is not None else self.clients)
                 if c.state == "idle"]
        for i, c in enumerate(group):
            c.out, c.sent = payload(i), 0
            c.expect, c.got = c.out, bytearray()
            c.state = "busy"
            self.sel.modify(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        done = until or (lambda: all(c.state != "busy" for c in group))
        self.wait(done, deadline)

    def count(self, state: str, clients: list[Client] | None = None) -> int:
        return sum(1 for c in (clients if clients is not None else self.clients)
                   if c.state == state)

    def failures(self) -> list[str]:
        return [c.error for c in self.clients if c.state == "failed"]

    def wait(self, done, deadline: float = SWARM_DEADLINE) -> None:
        """Drives every open client until `done()` or the deadline."""
        end = time.monotonic() + deadline
        while not done() and time.monotonic() < end:
            if not self.sel.get_map():
                break
            for key, mask in self.sel.select(timeout=0.5):
                self._step(key.data, mask)

    def _step(self, c: Client, mask: int) -> None:
        if c.state == "connecting":
            err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self._fail(c, f"connect: {errno.errorcode.get(err, err)}")
                return
            c.state = "idle"
            self.sel.modify(c.sock, selectors.EVENT_READ, c)
            return
        if mask & selectors.EVENT_WRITE and c.sent < len(c.out):
            try:
                c.sent += c.sock.send(c.out[c.sent:c.sent + 65536])
            except BlockingIOError:
                pass
            except OSError as e:
                self._fail(c, f"send: {e}")
                return
            if c.sent == len(c.out):
                self.sel.modify(c.sock, selectors.EVENT_READ, c)
        if mask & selectors.EVENT_READ:
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                return
            except OSError as e:
                self._fail(c, f"recv: {e}")
                return
            if not data:
                self._fail(c, "closed by the server")
                return
            if c.state != "busy":
                self._fail(c, f"unexpected bytes {data[:20]!r}")
                return
            c.got += data
            if len(c.got) > len(c.expect) or c.expect[:len(c.got)] != c.got:
                self._fail(c, "echo differs from what was sent")
                return
            if len(c.got) == len(c.expect) and c.sent == len(c.out):
                c.state = "idle"


def payloads(seed: int, low: int, high: int):
    """A reproducible payload of low..high random bytes for each index."""
    cache: dict[int, bytes] = {}

    def make(i: int) -> bytes:
        if i not in cache:
            rnd = random.Random(seed * 100003 + i)
            cache[i] = rnd.randbytes(rnd.randint(low, high))
        return cache[i]
    return make


def socket_count(pid: int) -> int:
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def wait_sockets(pid: int, at_most: int) -> None:
    """Waits until the server holds no more than `at_most` sockets (it has
    seen the end of the connections that clients closed)."""
    zh.wait_until(lambda: socket_count(pid) <= at_most, LOG_WAIT,
                  f"at most {at_most} sockets in the server")


def wait_log(prefix, text: str, count: int = 1, timeout: float = LOG_WAIT) -> str:
    def check():
        log = prefix.error_log()
        return log if log.count(text) >= count else None
    return zh.wait_until(check, timeout, f"{count} x {text!r} in the error log")


# ---------------------------------------------------------------------------
# A thousand clients under every method


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("variant", ["send", "chain+multi_accept"])
def test_thousand_concurrent_clients(zelva, prefix, port, echo_lib, method, variant):
    """1000 connections open at once, two rounds each (the second with
    payloads larger than the server's 4 KB buffer), all echoed byte for
    byte while every connection stays open."""
    n = 1000
    zh.raise_nofile_limit(4 * n)
    chain = variant != "send"
    conf = echo_conf(echo_lib, port, method, connections=n + 64, chain=chain,
                     events="    multi_accept on;\n" if chain else "")
    server = zelva.start(conf, ports=port)

    with Swarm(port) as swarm:
        swarm.connect(n)
        assert swarm.count("idle") == n, swarm.failures()[:5]

        swarm.exchange(payloads(1, 1, 3000))
        assert swarm.count("idle") == n, swarm.failures()[:5]

        # Every client's connection is still open on the server.
        assert socket_count(server.pid) >= n

        swarm.exchange(payloads(2, 4097, 40000))
        assert (swarm.count("idle"), swarm.failures()[:5]) == (n, [])

    assert f'using the "{method}" event method' in prefix.error_log()
    assert serious(prefix) == []
    assert server.running


# ---------------------------------------------------------------------------
# Timers


@pytest.mark.parametrize("method", METHODS)
def test_idle_connections_close_on_their_timers(zelva, prefix, port, echo_lib, method):
    server = zelva.start(echo_conf(echo_lib, port, method, timeout="300ms"), ports=port)

    # One that never sends, one that sent once: both are closed by the
    # server, not by the client's (much longer) socket timeout.
    silent = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    talked = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
    with silent, talked:
        talked.sendall(b"hello")
        got = b""
        while len(got) < 5:
            chunk = talked.recv(100)
            assert chunk, "closed before the echo"
            got += chunk
        assert got == b"hello"
        assert silent.recv(100) == b""
        assert talked.recv(100) == b""

    wait_log(prefix, "echo: client timed out", 2)
    assert serious(prefix) == []
    assert server.running


@pytest.mark.parametrize("method", METHODS)
def test_peer_that_stops_reading_is_closed_by_the_write_timer(zelva, prefix, port, echo_lib,
                                                              method):
    zelva.start(echo_conf(echo_lib, port, method, timeout="500ms"), ports=port)

    s = socket.create_connection(("127.0.0.1", port))
    with s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        block = b"z" * 65536
        closed = False
        end = time.monotonic() + zh.IO_TIMEOUT * 2
        # Send without ever reading until the server gives up on us.
        while time.monotonic() < end:
            try:
                s.send(block)
                continue
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            p = select.poll()
            p.register(s, select.POLLOUT | select.POLLRDHUP)
            events = p.poll(500)
            if events and events[0][1] & (select.POLLERR | select.POLLHUP | select.POLLRDHUP):
                closed = True
                break
        assert closed, "the server kept a connection whose peer does not read"

    wait_log(prefix, "echo: client stopped reading")
    assert serious(prefix) == []


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("master", [False, True], ids=["single", "workers"])
def test_timer_resolution(zelva, prefix, port, echo_lib, method, master):
    """select and WSAPoll refuse the resolution; the completion port keeps
    it, and its timers still expire and its worker still stops while no
    I/O completes."""
    warning = ('the "timer_resolution" directive is not supported with the '
               'configured event method, ignored')
    # One port to serve on, one whose connections the timers close.
    idle_port = zh.free_port()
    conf = echo_conf(echo_lib, port, method, master=master, main="timer_resolution 100ms;\n",
                     listen=f"127.0.0.1:{idle_port} timeout=300ms")
    server = zelva.start(conf, ports=[port, idle_port])
    workers = zh.wait_for_workers(server, 1) if master else [server.pid]

    with Swarm(port) as swarm:
        swarm.connect(20)
        swarm.exchange(payloads(3, 1, 10000))
        assert (swarm.count("idle"), swarm.failures()) == (20, [])

    with Swarm(idle_port) as swarm:
        swarm.connect(5)
        # Nothing happens on the sockets now: only the timers close them.
        swarm.wait(lambda: swarm.count("idle") == 0, SWARM_DEADLINE)
        assert swarm.failures() == ["closed by the server"] * 5

    if method == "iocp":
        assert warning not in prefix.error_log()
    else:
        log = wait_log(prefix, warning)
        assert [(e.level, e.pid) for e in zh.parse_log(log) if e.text == warning] == \
            [("warn", pid) for pid in workers]

    assert server.stop("quit" if master else "stop") == 0
    if master:
        # The worker left its loop and ended by itself.
        ends = [e.pid for e in zh.parse_log(prefix.error_log()) if e.text == "exit"]
        assert workers[0] in ends
    problems = [p for p in serious(prefix)
                if not (method == "iocp" and master and POSTED_ACCEPT_LEFT.fullmatch(p))]
    assert problems == []


# ---------------------------------------------------------------------------
# End of stream, large transfers and resets


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("chain", [False, True], ids=["send", "chain"])
def test_half_close_and_large_transfers(zelva, prefix, port, echo_lib, method, chain):
    """The client sends everything and shuts its side; the server sends
    all of it back and then closes, for sizes around its 4 KB buffer and
    far above the sockets' buffers."""
    zelva.start(echo_conf(echo_lib, port, method, chain=chain, timeout="20s"), ports=port)

    for size in (0, 1, 4095, 4096, 4097, 65537, 1 << 20, 6 << 20):
        data = random.Random(size).randbytes(size)
        s = socket.create_connection(("127.0.0.1", port), timeout=zh.IO_TIMEOUT)
        with s:
            s.setblocking(False)
            sent, got, eof, shut = 0, bytearray(), False, False
            if size == 0:
                s.shutdown(socket.SHUT_WR)
                shut = True
            end = time.monotonic() + SWARM_DEADLINE
            while not eof and time.monotonic() < end:
                r, w, _ = select.select([s], [] if shut else [s], [], 0.5)
                if w:
                    try:
                        sent += s.send(data[sent:sent + 65536])
                    except BlockingIOError:
                        pass
                    if sent == len(data):
                        s.shutdown(socket.SHUT_WR)
                        shut = True
                if r:
                    chunk = s.recv(1 << 16)
                    eof = not chunk
                    got += chunk
            assert eof, f"{size}: the server did not close after the echo"
            assert len(got) == size and bytes(got) == data, size

    assert serious(prefix) == []


@pytest.mark.parametrize("method", METHODS)
def test_clients_that_reset(zelva, prefix, port, echo_lib, method):
    """Clients that reset with data in flight cost the server nothing but
    error lines; it goes on serving."""
    server = zelva.start(echo_conf(echo_lib, port, method, timeout="5s"), ports=port)

    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"r" * 20000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    with Swarm(port) as swarm:
        swarm.connect(10)
        swarm.exchange(payloads(7, 1, 5000))
        assert (swarm.count("idle"), swarm.failures()) == (10, [])

    assert serious(prefix) == []
    assert server.running


# ---------------------------------------------------------------------------
# Methods and their limits


def test_epoll_is_refused(zelva, prefix, port, echo_lib):
    conf = echo_conf(echo_lib, port, "epoll")
    prefix.write_conf(conf)
    line = conf.split("\n").index("    use epoll;") + 1
    message = f'invalid event type "epoll" in {prefix.conf_file}:{line}'

    r = zelva.run_in_prefix()
    expected = f"zelva: [emerg] {message}\n".encode()
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", expected), r
    assert [e.level for e in zh.parse_log(prefix.error_log()) if e.text == message] == ["emerg"]


def test_select_refuses_a_1025th_socket_and_poll_serves_it(zelva, prefix, echo_lib):
    n = 1100
    assert zh.raise_nofile_limit(3 * n) >= 2 * n + 100, \
        "the hard limit of open descriptors is too low for this test"

    results = {}
    for method in ("select", "poll"):
        port = zh.free_port()
        conf = echo_conf(echo_lib, port, method, connections=n + 64,
                         main="worker_rlimit_nofile 8192;\n")
        server = zelva.start(conf, ports=port)
        with Swarm(port) as swarm:
            swarm.connect(n)
            swarm.exchange(payloads(4, 1, 100))
            results[method] = (swarm.count("idle"), len(swarm.failures()))
        server.stop()

    log = prefix.error_log()
    text = "maximum number of descriptors supported by select() is 1024"
    assert [e.level for e in zh.parse_log(log) if e.text == text][:1] == ["error"]

    # select: the listening socket holds one of the 1024 read slots.
    served, failed = results["select"]
    assert served <= 1023 and served + failed == n and failed >= n - 1023, results
    assert results["poll"] == (n, 0), results


# Under the completion port an accept whose replacement cannot be posted (no
# free record, no descriptor) is posted again after accept_mutex_delay.
@pytest.mark.parametrize("method", ["select", "poll", "iocp"])
def test_connection_records_run_out_and_come_back(zelva, prefix, port, echo_lib, method):
    records = 16
    server = zelva.start(echo_conf(echo_lib, port, method, connections=records), ports=port)
    # The listening socket, and under the completion port the sockets of
    # its posted accepts (ten by default).
    own = 1 + (10 if method == "iocp" else 0)
    wait_sockets(server.pid, own)

    with Swarm(port) as swarm:
        swarm.connect(2 * records)
        calm = settled(swarm)
        swarm.exchange(payloads(8, 1, 100), deadline=LOG_WAIT,
                       until=lambda: swarm.count("busy") == 0 or calm())
        # The listening socket holds one record (under the completion port
        # the posted accepts hold more); the rest are closed at once.
        assert 0 < swarm.count("idle") < records
    wait_log(prefix, f"{records} worker_connections are not enough")
    wait_sockets(server.pid, own)

    # With every record back, clients are served again.
    with Swarm(port) as swarm:
        swarm.connect(records // 2)
        swarm.exchange(payloads(9, 1, 100), deadline=LOG_WAIT)
        assert (swarm.count("idle"), swarm.failures()) == (records // 2, [])

    assert {e.level for e in zh.parse_log(prefix.error_log())
            if e.text == f"{records} worker_connections are not enough"} == {"alert"}


@pytest.mark.parametrize("method", ["select", "poll"])
def test_accept_pauses_without_descriptors_and_recovers(zelva, prefix, port, echo_lib, method):
    limit = 64
    conf = echo_conf(echo_lib, port, method, connections=512)
    with zh.child_nofile_limit(limit):
        server = zelva.start(conf)
    server.wait_for_port(port)

    n = limit + 40
    with Swarm(port) as swarm:
        # Every client connects (the kernel completes the handshake) and
        # sends; the server can hold fewer than `limit` of them at once.
        swarm.connect(n)
        assert swarm.count("idle") == n, swarm.failures()[:5]
        wait_log(prefix, "accept() failed")

        swarm.exchange(payloads(5, 1, 64),
                       until=settled(swarm))
        first = [c for c in swarm.clients if c.state == "idle"]
        waiting = [c for c in swarm.clients if c.state == "busy"]
        assert first and waiting and len(first) < limit, (len(first), len(waiting))

        # Closing the served ones gives their descriptors to the waiting.
        for c in first:
            swarm.sel.unregister(c.sock)
            c.sock.close()
            c.state = "done"
        swarm.wait(lambda: all(c.state != "busy" for c in waiting), SWARM_DEADLINE)
        assert (swarm.count("idle", waiting), swarm.failures()) == (len(waiting), [])

    entries = [e for e in zh.parse_log(prefix.error_log()) if e.text.startswith("accept() failed")]
    assert entries and {e.level for e in entries} == {"crit"}, entries
    assert server.running


def settled(swarm: Swarm, period: float = 2.0):
    """A predicate that turns true once the number of echoed clients has
    not changed for `period` seconds of waiting: how the test tells that the
    server holds all it can. A bound on waiting, not an expectation of
    speed: the assertions hold wherever the round stops."""
    state = {"idle": -1, "since": time.monotonic()}

    def check() -> bool:
        idle = swarm.count("idle")
        now = time.monotonic()
        if idle != state["idle"]:
            state["idle"], state["since"] = idle, now
        return idle >= 1 and now - state["since"] >= period
    return check


# ---------------------------------------------------------------------------
# Outgoing connections


@pytest.mark.parametrize("method", METHODS)
def test_connect_peer(zelva, prefix, port, echo_lib, method):
    closed = zh.free_port()
    peers = [f"127.0.0.1:{port}", f"127.0.0.1:{closed}", "224.0.0.1:9"]
    conf = echo_conf(echo_lib, port, method, connect=peers)
    server = zelva.start(conf, ports=port)

    def outcome(peer: str) -> list[str]:
        return [e.text[len("echo connect: "):-len(peer) - 1]
                for e in zh.parse_log(prefix.error_log())
                if e.text.startswith("echo connect: ") and e.text.endswith(" " + peer)]

    # The open port: connected, and the probe comes back through our echo.
    zh.wait_until(lambda: "echo ok" in outcome(peers[0]), LOG_WAIT, "the probe echoed")
    first = outcome(peers[0])
    assert first[0] in ("ok", "in progress") and first[-1] == "echo ok", first

    # A connect that fails at once is declined, under every method.
    zh.wait_until(lambda: outcome(peers[2]), LOG_WAIT, "the multicast connect")
    assert outcome(peers[2]) == ["declined"]

    # The closed port: declined at once on the blocking socket of the
    # completion port; in progress and then failed under the level methods.
    want = ["declined"] if method == "iocp" else ["in progress", "failed"]
    zh.wait_until(lambda: len(outcome(peers[1])) == len(want), LOG_WAIT, "the refused connect")
    assert outcome(peers[1]) == want

    errors = [e.text for e in levels(prefix, "error")]
    assert f"connect() to {peers[1]} failed (10061: Connection refused)" in errors
    assert any(t.startswith(f"connect() to {peers[2]} failed (10051:") for t in errors), errors
    assert serious(prefix) == []
    assert server.running


# ---------------------------------------------------------------------------
# Master and workers


@pytest.mark.parametrize("method", METHODS)
def test_master_and_workers(zelva, prefix, port, echo_lib, method):
    """Two workers serve the same port; each makes its own outgoing probe;
    a graceful stop closes the idle connections and ends every process."""
    n = 200
    conf = echo_conf(echo_lib, port, method, master=True, workers=2, connections=n + 64,
                     connect=[f"127.0.0.1:{port}"])
    server = zelva.start(conf, ports=port)
    workers = zh.wait_for_workers(server, 2)

    with Swarm(port) as swarm:
        swarm.connect(n)
        swarm.exchange(payloads(6, 1, 20000))
        assert (swarm.count("idle"), swarm.failures()) == (n, [])

        wait_log(prefix, f"echo connect: echo ok 127.0.0.1:{port}", 2)
        probes = [e.pid for e in zh.parse_log(prefix.error_log())
                  if e.text == f"echo connect: echo ok 127.0.0.1:{port}"]
        assert sorted(probes) == workers

        assert server.stop("quit") == 0
        # The idle clients were closed by their workers on the way out.
        swarm.wait(lambda: swarm.count("idle") == 0, SWARM_DEADLINE)
        assert swarm.count("idle") == 0
        assert set(swarm.failures()) == {"closed by the server"}

    for pid in workers:
        assert not zh.alive(pid)
    problems = [p for p in serious(prefix)
                if not (method == "iocp" and POSTED_ACCEPT_LEFT.fullmatch(p))]
    assert problems == []


@pytest.mark.parametrize("method", METHODS)
def test_reload_hands_the_port_to_new_workers(zelva, prefix, port, echo_lib, method):
    """After a reload the old workers close their idle connections and end;
    the new ones serve the same port under the same method."""
    conf = echo_conf(echo_lib, port, method, master=True, workers=2)
    server = zelva.start(conf, ports=port)
    old = zh.wait_for_workers(server, 2)

    with Swarm(port) as before:
        before.connect(20)
        before.exchange(payloads(10, 1, 5000))
        assert (before.count("idle"), before.failures()) == (20, [])

        assert server.reload().returncode == 0
        new = zh.wait_for_workers(server, 2, exclude=old)
        zh.wait_until(lambda: not any(zh.alive(p) for p in old), LOG_WAIT, "old workers gone")

        before.wait(lambda: before.count("idle") == 0)
        assert before.failures() == ["closed by the server"] * 20

    with Swarm(port) as after:
        after.connect(20)
        after.exchange(payloads(11, 1, 5000))
        assert (after.count("idle"), after.failures()) == (20, [])

    methods = [e.pid for e in zh.parse_log(prefix.error_log())
               if e.text == f'using the "{method}" event method']
    assert all(zh.alive(p) for p in new)
    # The master announces the method at the start and at the reload.
    assert methods == [server.pid, server.pid]
    problems = [p for p in serious(prefix)
                if not (method == "iocp" and POSTED_ACCEPT_LEFT.fullmatch(p))]
    assert problems == []


@pytest.mark.parametrize("method", ["select", "poll"])
@pytest.mark.parametrize("cidr, debugged", [("127.0.0.1", True), ("127.0.0.0/8", True),
                                             ("10.0.0.0/8", False), ("::1", False)])
def test_debug_connection(zelva, prefix, port, echo_lib, method, cidr, debugged):
    """A client that debug_connection names gets every debug line of its
    connection although the log's level is info."""
    conf = echo_conf(echo_lib, port, method, events=f"    debug_connection {cidr};\n")
    zelva.start(conf, ports=port)

    with Swarm(port) as swarm:
        swarm.connect(3)
        swarm.exchange(payloads(12, 1, 100))
        assert swarm.count("idle") == 3
        swarm.close()
        wait_sockets(zelva.servers[0].pid, 1)

    lines = [e for e in zh.parse_log(prefix.error_log())
             if e.text == "echo: new connection from 127.0.0.1"]
    # The swarm's three and the harness's probe of the port.
    if debugged:
        assert len(lines) >= 3 and {e.level for e in lines} == {"debug"}, lines
    else:
        assert lines == []
