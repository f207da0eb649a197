"""The process model end to end: the master and its workers, the signals of
-s (stop, quit, reopen, reload), respawning, the table of 60, the single
process, the console's Ctrl-C, and shared zones at one address everywhere.

The instance is seen from outside only: the pid file, the processes under
the master in /proc (command line, environment, session, descriptors,
mappings) and the error log, whose lines carry the pid of the process that
wrote them. No test depends on how fast anything happens; waits are bounds.
"""

import os
import re
import select
import signal

import pytest

import zelva_harness as zh


def conf(workers: int = 1, master: bool = True, daemon: bool = False, main: str = "") -> str:
    return (f"daemon {'on' if daemon else 'off'};\n"
            f"master_process {'on' if master else 'off'};\n"
            f"worker_processes {workers};\n"
            "error_log logs/error.log info;\n"
            "pid logs/zelva.pid;\n"
            f"{main}"
            "events {\n"
            "    worker_connections 64;\n"
            "}\n")


def texts(entries, pid=None):
    return [e.text for e in entries if pid is None or e.pid == pid]


def has(entries, text, pid=None, level=None):
    return any(e.text == text and (pid is None or e.pid == pid)
               and (level is None or e.level == level) for e in entries)


def start(zelva, prefix, workers=1, **kw):
    server = zelva.start(conf(workers, **kw))
    pids = zh.wait_for_workers(server, workers)
    # A worker counts once it has acknowledged: the master then logs nothing
    # more for it, and the worker has created its own events.
    zh.wait_for_log(prefix, lambda e: all(
        has(e, f"start worker process {p}", server.pid) for p in pids), what="worker starts")
    wait_acknowledged(server, pids)
    return server, pids


def master_holds(server, name):
    fd_dir = f"/proc/{server.pid}/fd"
    targets = []
    for fd in os.listdir(fd_dir):
        try:
            targets.append(os.readlink(f"{fd_dir}/{fd}"))
        except OSError:
            pass
    return any(t.endswith("/" + name) for t in targets)


def holds(pid, path):
    """True when the process has a descriptor open on the file."""
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(f"{fd_dir}/{fd}") == path:
                return True
        except OSError:
            pass
    return False


def event_set(prefix, name):
    """True while the named event is signalled (a byte in its FIFO)."""
    fd = os.open(prefix.runtime_dir / f"event.{name}", os.O_RDWR | os.O_NONBLOCK)
    try:
        return bool(select.select([fd], [], [], 0)[0])
    finally:
        os.close(fd)


def wait_acknowledged(server, pids):
    # The master opens a worker's events, the reopen event last, once the
    # worker has acknowledged its start; the start is complete from then on.
    zh.wait_until(lambda: all(master_holds(server, f"event.zlv_worker_reopen_{p}")
                              for p in pids), what="workers acknowledged")


# --------------------------------------------------------------------------
# The master and its workers


def test_master_runs_its_workers(zelva, prefix):
    server, workers = start(zelva, prefix, workers=3)

    assert prefix.read("logs/zelva.pid") == f"{server.pid}\n".encode()

    entries = zh.parse_log(prefix.error_log())
    master = texts(entries, server.pid)
    assert master.count("start worker processes") == 1, master
    assert sorted(int(t.rsplit(" ", 1)[1]) for t in master
                  if t.startswith("start worker process ")) == workers

    for pid in workers:
        # The same program with the same command line, told apart by the
        # inherited instance tag, in a session of its own without a console
        # (its stderr is its error log by now, as in the master).
        assert zh.proc_cmdline(pid) == zh.proc_cmdline(server.pid)
        assert os.readlink(f"/proc/{pid}/exe") == os.readlink(f"/proc/{server.pid}/exe")
        assert zh.proc_environ(pid)["zlv_unique"] == str(server.pid)
        assert zh.proc_session(pid) == pid
        for fd in (0, 1):
            assert zh.proc_fd_target(pid, fd) == "/dev/null"


def test_stop_ends_every_process(zelva, prefix):
    server, workers = start(zelva, prefix, workers=2)

    assert server.stop("stop") == 0
    assert not server.killed, server.describe()
    for pid in [server.pid, *workers]:
        assert not zh.alive(pid)
    assert not prefix.path("logs/zelva.pid").exists()

    entries = zh.parse_log(prefix.error_log())
    assert has(entries, "exiting", server.pid, "notice")
    assert texts(entries, server.pid)[-1] == "exit"
    for pid in workers:
        assert has(entries, f"worker process {pid} exited with code 0", server.pid)
    # The events and the mutex of the instance went with their holders.
    assert [p.name for p in prefix.runtime_dir.iterdir()
            if p.name.startswith(("event.", "mutex."))] == []


@pytest.mark.parametrize("daemon", [False, True])
def test_sigterm_stops_the_whole_instance(zelva, prefix, daemon):
    server, workers = start(zelva, prefix, workers=2, daemon=daemon)

    # What kill and service managers send: the instance ends as on -s stop,
    # the master last, and within the stop's kill deadline.
    os.kill(server.pid, signal.SIGTERM)
    assert server.wait() == 0
    for pid in workers:
        assert not zh.alive(pid)
    assert not prefix.path("logs/zelva.pid").exists()

    entries = zh.parse_log(prefix.error_log())
    assert has(entries, "system shuts down, exiting", server.pid, "notice")
    assert texts(entries, server.pid)[-1] == "exit"
    for pid in workers:
        assert texts(entries, pid)[-1] == "exit"
        assert has(entries, f"worker process {pid} exited with code 0", server.pid)


def test_workers_end_when_their_master_is_killed(zelva, prefix):
    server, workers = start(zelva, prefix, workers=2)

    os.kill(server.pid, signal.SIGKILL)
    assert server.wait() == -signal.SIGKILL

    # Nobody will tell them: each notices on its own and quits.
    for pid in workers:
        zh.wait_until(lambda: not zh.alive(pid), timeout=zh.STOP_TIMEOUT,
                      what=f"worker {pid} gone")
    entries = zh.parse_log(prefix.error_log())
    for pid in workers:
        mine = texts(entries, pid)
        assert f"master process {server.pid} exited, gracefully shutting down" in mine, mine
        assert mine[-1] == "exit", mine


def test_second_instance_on_a_served_address_fails(zelva_bin, zelva, prefix, port, tmp_path):
    prefix.write("html/index.html", "first")
    server = zelva.start(zh.http_conf(port, workers=2), ports=port)
    workers = zh.wait_for_workers(server, 2)

    # Another prefix, the same address: nobody may join the first instance.
    other = zh.Zelva(zelva_bin, zh.Prefix(tmp_path / "second"))
    try:
        second = other.start(zh.http_conf(port, workers=2))
        assert second.wait(zh.START_TIMEOUT) == 1
    finally:
        other.cleanup()
    bind_failed = (f"bind() to 127.0.0.1:{port} failed (10048: Address already in use)")
    entries = [(e.level, e.text) for e in zh.parse_log(other.prefix.error_log())]
    assert entries.count(("emerg", bind_failed)) == 5, entries
    assert entries.count(("notice", "try again to bind() after 500ms")) == 5, entries
    assert entries[-1] == ("emerg", "still could not bind()"), entries
    assert second.stderr().decode().splitlines()[-1] == "zelva: [emerg] still could not bind()"
    assert other.prefix.pid() is None

    # The first one goes on as before, alone.
    assert zh.http_request(port).body == b"first"
    assert prefix.pid() == server.pid
    assert zh.wait_for_workers(server, 2) == workers


def test_master_deletes_only_its_own_pid_file(zelva, prefix):
    server, workers = start(zelva, prefix, workers=1)

    # Another instance has taken the name meanwhile: its file stays.
    other = f"{os.getpid()}\n".encode()
    prefix.write("logs/zelva.pid", other)
    os.kill(server.pid, signal.SIGTERM)
    assert server.wait() == 0
    assert has(zh.parse_log(prefix.error_log()), "exit", server.pid)
    assert prefix.read("logs/zelva.pid") == other


def test_stop_kills_a_worker_that_does_not_finish(zelva, prefix):
    server, (stuck, other) = start(zelva, prefix, workers=2)

    # A stopped worker cannot answer; the kill deadline ends it.
    os.kill(stuck, signal.SIGSTOP)
    assert server.stop("stop") == 0
    assert not server.killed, server.describe()
    assert not zh.alive(stuck)

    entries = zh.parse_log(prefix.error_log())
    assert "exit" not in texts(entries, stuck)
    assert texts(entries, other)[-1] == "exit"
    assert not has(entries, f"worker process {stuck} exited with code 0")
    assert texts(entries, server.pid)[-1] == "exit"
    assert not prefix.path("logs/zelva.pid").exists()


def test_quit_lets_workers_finish_first(zelva, prefix):
    server, workers = start(zelva, prefix, workers=2)

    assert server.stop("quit") == 0
    assert not server.killed, server.describe()
    assert not prefix.path("logs/zelva.pid").exists()

    entries = zh.parse_log(prefix.error_log())
    master_exit = max(i for i, e in enumerate(entries) if e.pid == server.pid and e.text == "exit")
    assert has(entries, "shutting down", server.pid)
    for pid in workers:
        mine = texts(entries, pid)
        assert "gracefully shutting down" in mine, mine
        assert mine[-1] == "exit", mine
        worker_exit = max(i for i, e in enumerate(entries) if e.pid == pid and e.text == "exit")
        reaped = next(i for i, e in enumerate(entries)
                      if e.text == f"worker process {pid} exited with code 0")
        assert worker_exit < reaped < master_exit


def test_reload_replaces_all_workers(zelva, prefix):
    server, old = start(zelva, prefix, workers=2)

    assert server.reload().returncode == 0
    new = zh.wait_for_workers(server, 2, exclude=old)
    wait_acknowledged(server, new)

    entries = zh.wait_for_log(prefix, lambda e: all(
        has(e, f"worker process {p} exited with code 0", server.pid) for p in old),
        what="old workers reaped")
    assert has(entries, "reconfiguring", server.pid)
    for pid in old:
        assert "gracefully shutting down" in texts(entries, pid)
    for pid in new:
        assert has(entries, f"start worker process {pid}", server.pid)
        assert "gracefully shutting down" not in texts(entries, pid)

    # The new workers are the instance now: they obey the next signal.
    assert server.stop() == 0 and not server.killed


def test_broken_reload_keeps_the_old_workers(zelva, prefix):
    server, old = start(zelva, prefix, workers=2)

    # The signaller reads the good copy; the master rereads the broken file.
    good = prefix.write_conf(conf(2), "good.conf")
    prefix.write_conf(conf(2) + "no_such_directive on;\n")
    assert zelva.run_in_prefix("-c", str(good), "-s", "reload").returncode == 0
    entries = zh.wait_for_log(
        prefix, lambda e: any(x.level == "emerg" and x.pid == server.pid
                              and x.text.startswith('unknown directive "no_such_directive"')
                              for x in e), what="reload error")

    assert texts(entries, server.pid).count("start worker processes") == 1
    prefix.write_conf(conf(2))
    # A second signal is handled after the failed reload, so by now the
    # reload would have shown its workers had it started any.
    assert server.reopen().returncode == 0
    zh.wait_for_log(prefix, lambda e: all("reopening logs" in texts(e, p) for p in old),
                    what="workers reopening")
    assert zh.wait_for_workers(server, 2) == old
    for pid in old:
        assert "gracefully shutting down" not in texts(zh.parse_log(prefix.error_log()), pid)


def test_reopen_reopens_moved_logs(zelva, prefix):
    server, workers = start(zelva, prefix, workers=2)

    os.rename(prefix.path("logs/error.log"), prefix.path("logs/error.log.1"))
    assert server.reopen().returncode == 0

    zh.wait_until(lambda: prefix.path("logs/error.log").exists(), what="new error log")
    moved = zh.wait_for_log(prefix, lambda e: all("reopening logs" in texts(e, p)
                                                  for p in [server.pid, *workers]),
                            rel="logs/error.log.1", what="reopening logs")
    assert has(moved, "reopening logs", server.pid, "notice")

    # Each worker's event loop reopens at the end of the pass that sees the
    # request; stopping before that would end the pass with the stop.
    moved = str(prefix.path("logs/error.log.1"))
    zh.wait_until(lambda: not any(holds(pid, moved) for pid in [server.pid, *workers]),
                  what="the moved log let go")
    assert server.stop() == 0 and not server.killed
    new = zh.parse_log(prefix.error_log())
    assert has(new, "exit", server.pid)
    for pid in workers:
        assert has(new, "exit", pid), texts(new)


def test_killed_worker_is_replaced(zelva, prefix):
    server, (victim,) = start(zelva, prefix, workers=1)

    os.kill(victim, signal.SIGKILL)
    (replacement,) = zh.wait_for_workers(server, 1, exclude=[victim])
    wait_acknowledged(server, [replacement])

    entries = zh.wait_for_log(prefix, lambda e: has(e, f"start worker process {replacement}"),
                              what="replacement")
    # 128 + 9, in hexadecimal.
    assert has(entries, f"worker process {victim} exited with code 89", server.pid, "notice")


def test_worker_that_keeps_dying_is_respawned_with_backoff(zelva, prefix):
    server, (pid,) = start(zelva, prefix, workers=1)

    # Three early deaths in a row: the second and third are answered late.
    for _ in range(3):
        os.kill(pid, signal.SIGKILL)
        (pid,) = zh.wait_for_workers(server, 1, exclude=[pid])
        wait_acknowledged(server, [pid])

    entries = zh.parse_log(prefix.error_log())
    backoff = [e for e in entries if e.pid == server.pid and e.level == "alert"
               and "times in a row within 5000 ms of its start, respawning in" in e.text]
    assert [re.search(r"died (\d+) times", e.text).group(1) for e in backoff] == ["2", "3"]
    assert backoff[0].text.endswith("respawning in 1000 ms")
    assert backoff[1].text.endswith("respawning in 2000 ms")

    # A quit while no worker is left, only a pending respawn, ends the master
    # at once: there is nothing to wait for.
    os.kill(pid, signal.SIGKILL)
    zh.wait_for_log(prefix, lambda e: sum(1 for x in e if "died 4 times" in x.text) == 1,
                    what="fourth early death")
    assert server.stop("quit") == 0 and not server.killed
    assert zh._live_workers(server) == []


def test_no_more_than_60_workers(zelva, prefix):
    server = zelva.start(conf(61))
    entries = zh.wait_for_log(
        prefix, lambda e: has(e, "no more than 60 processes can be spawned", server.pid, "alert"),
        timeout=300, what="the 61st start refused")
    workers = zh.wait_for_workers(server, 60)
    assert texts(entries, server.pid).count("start worker processes") == 1
    wait_acknowledged(server, workers)
    assert server.stop(timeout=120) == 0 and not server.killed


def test_stale_acknowledgement_does_not_pass_for_a_new_worker(zelva, prefix):
    server, old = start(zelva, prefix, workers=1)

    # Set the acknowledgement event from outside, as a worker that was given
    # up on might have done; the next start must not take it for its own.
    fifo = prefix.runtime_dir / f"event.zlv_master_{server.pid}"
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    os.write(fd, b"\x01")
    os.close(fd)

    assert server.reload().returncode == 0
    new = zh.wait_for_workers(server, 1, exclude=old)
    wait_acknowledged(server, new)
    entries = zh.wait_for_log(prefix, lambda e: has(e, f"worker process {old[0]} exited with code 0"),
                              what="old worker reaped")
    assert not [e for e in entries if e.text.startswith("OpenEvent(")], texts(entries)


def test_signal_without_a_running_master(zelva, prefix):
    prefix.write_conf(conf(1))
    # A pid that is not a master: our own.
    prefix.write("logs/zelva.pid", f"{os.getpid()}\r\n")
    r = zelva.signal("reload")
    assert r.returncode == 1, r
    name = f"Global\\zlv_reload_{os.getpid()}"
    assert f'OpenEvent("{name}") failed (2: No such file or directory)' in r.err, r


# --------------------------------------------------------------------------
# The single process and the console


def test_single_process(zelva, prefix):
    server = zelva.start(conf(master=False))
    zh.wait_until(lambda: prefix.pid() == server.pid, what="pid file")
    zh.wait_until(lambda: (prefix.runtime_dir / f"event.Global%5Czlv_stop_{server.pid}").exists(),
                  what="control events")

    # quit, reopen and reload are accepted and change nothing: their events
    # stay set, because nothing waits for them.
    for sig in ("quit", "reopen", "reload"):
        assert zelva.signal(sig).returncode == 0
        assert event_set(prefix, f"Global%5Czlv_{sig}_{server.pid}")
    assert server.running
    assert zh._live_workers(server) == []

    assert server.stop() == 0 and not server.killed
    assert not prefix.path("logs/zelva.pid").exists()
    done = texts(zh.parse_log(prefix.error_log()))
    for text in ("reconfiguring", "shutting down", "reopening logs"):
        assert text not in done


@pytest.mark.parametrize("master", [True, False])
def test_ctrl_c_stops_the_instance(zelva, prefix, master):
    if master:
        server, workers = start(zelva, prefix, workers=2)
    else:
        server, workers = zelva.start(conf(master=False)), []
        zh.wait_until(lambda: (prefix.runtime_dir
                               / f"event.Global%5Czlv_stop_{server.pid}").exists(),
                      what="control events")

    assert server.stop("console") == 0
    assert not server.killed, server.describe()
    entries = zh.parse_log(prefix.error_log())
    assert has(entries, "Ctrl-C pressed, exiting", server.pid, "notice")
    for pid in workers:
        assert not zh.alive(pid)
    assert not prefix.path("logs/zelva.pid").exists()


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
    return {signal.Signals(n) for n in range(1, 65) if mask & (1 << (n - 1))
            and n in signal.valid_signals()}


def test_daemon_leaves_the_console(zelva, prefix):
    server, workers = start(zelva, prefix, workers=1, daemon=True)

    assert zh.proc_fd_target(server.pid, 0) == "/dev/null"
    assert zh.proc_fd_target(server.pid, 1) == "/dev/null"
    # Without a console there is no Ctrl-C: the signal is ignored, so it is
    # gone as it is sent, and the instance goes on until it is stopped.
    assert signal.SIGINT in ignored_signals(server.pid)
    os.kill(server.pid, signal.SIGINT)
    assert server.running
    assert server.stop() == 0 and not server.killed
    assert not has(zh.parse_log(prefix.error_log()), "Ctrl-C pressed, exiting")


# --------------------------------------------------------------------------
# Shared memory


def test_shared_zone_at_the_same_address_everywhere(zelva, prefix):
    server, workers = start(zelva, prefix, workers=3)
    name = f"zelva_shared_zone_{server.pid}"

    def zone(pid):
        return [m[:4] for m in zh.proc_shared_mappings(pid) if m[4].endswith(name)]

    # The counters zone of the instance: each worker maps it once, all at
    # the same place, and the master has that very object mapped there too.
    (where,) = zone(workers[0])
    for pid in workers[1:]:
        assert zone(pid) == [where], pid
    assert where in [m[:4] for m in zh.proc_shared_mappings(server.pid)]
