"""Line ends: what the system writes for people and programs on this
machine ends its lines with LF alone (the pid file, the error and access
logs, console messages, the -T dump), so that `kill $(cat logs/zelva.pid)`
and service managers read the pid; protocol lines (the HTTP status and
header lines) keep their CR LF.
"""

import subprocess

import pytest

import zelva_harness as zh


def lf_only(data: bytes) -> bool:
    return data.endswith(b"\n") and b"\r" not in data


def test_pid_file_and_logs(zelva, prefix, port):
    conf = zh.http_conf(port, http="access_log logs/access.log;")
    prefix.write("html/index.html", "hello\n")
    server = zelva.start(conf, ports=port)
    r = zh.raw_exchange(port, b"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    # The protocol keeps its line ends.
    assert r.startswith(b"HTTP/1.1 404 Not Found\r\nServer: "), r
    zh.wait_until(lambda: prefix.path("logs/access.log").stat().st_size > 0, what="access log")

    assert prefix.read("logs/zelva.pid") == f"{server.pid}\n".encode()
    # A shell reads it as a service manager would.
    out = subprocess.run(["sh", "-c", "kill -0 $(cat logs/zelva.pid) && echo alive"],
                         cwd=prefix.root, capture_output=True, text=True, timeout=10)
    assert out.stdout == "alive\n", out

    for log in ("logs/error.log", "logs/access.log"):
        assert lf_only(prefix.read(log)), (log, prefix.read(log)[-300:])


@pytest.mark.parametrize("args", [["-v"], ["-V"], ["-h"], ["-t"], ["-T"], ["-x"]])
def test_console_messages(zelva, prefix, args):
    prefix.write_conf("events {}\n")
    r = zelva.run_in_prefix(*args)
    assert r.stdout == b"" or lf_only(r.stdout), r
    assert lf_only(r.stderr), r
    if args == ["-T"]:
        assert r.stdout == f"# configuration file {prefix.conf_file}:\nevents {{}}\n\n".encode()


def test_emerg_on_the_console_and_in_the_log(zelva, prefix):
    prefix.write_conf("bogus;\nevents {}\n")
    r = zelva.run_in_prefix("-t")
    assert r.returncode == 1, r
    assert r.stderr.endswith(b" test failed\n") and b"\r" not in r.stderr, r
    assert lf_only(prefix.read("logs/error.log"))
