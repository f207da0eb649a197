"""The events block end to end: its directives, defaults and checks as the
real program reports them under -t, and the event method a running
instance announces in its error log.

Console texts are compared byte for byte (LF line ends); an emerg
message is echoed as "zelva: [emerg] <message>" before the verdict.
"""

import re
import time

import pytest


def ok_text(conf, *warn):
    text = "".join(f"zelva: [warn] {m}\n" for m in warn)
    return (text + f"zelva: the configuration file {conf} syntax is ok\n"
            f"zelva: configuration file {conf} test is successful\n").encode()


def failed_text(conf, message, syntax_ok=False):
    text = f"zelva: the configuration file {conf} syntax is ok\n" if syntax_ok else ""
    return (text + f"zelva: [emerg] {message}\n"
            f"zelva: configuration file {conf} test failed\n").encode()


@pytest.mark.parametrize("conf", [
    "events {\n}\n",
    "events {\n    worker_connections 1;\n}\n",
    "events {\n    use select;\n    multi_accept on;\n    accept_mutex on;\n"
    "    accept_mutex_delay 1s;\n}\n",
    "events {\n    use poll;\n}\n",
    "events {\n    use iocp;\n    post_acceptex 4;\n}\n",
    "events {\n    debug_connection 127.0.0.1;\n    debug_connection ::1;\n"
    "    debug_connection 10.0.0.0/8;\n}\n",
])
def test_accepted_blocks(zelva, prefix, conf):
    r = zelva.test_config(conf)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", ok_text(prefix.conf_file)), r


@pytest.mark.parametrize("conf, line, message", [
    ("events {\n    use epoll;\n}\n", 2, 'invalid event type "epoll"'),
    ("events {\n    worker_connections lots;\n}\n", 2, 'invalid number "lots"'),
    ("events {\n}\nevents {\n}\n", 3, '"events" directive is duplicate'),
    ("events {\n    use select;\n    use poll;\n}\n", 3, '"use" directive is duplicate'),
    ("events {\n    worker_connections 8;\n    worker_connections 8;\n}\n", 3,
     '"worker_connections" directive is duplicate'),
    ("events {\n    multi_accept 1;\n}\n", 2,
     'invalid value "1" in "multi_accept" directive, it must be "on" or "off"'),
    ("worker_connections 8;\nevents {\n}\n", 1,
     '"worker_connections" directive is not allowed here'),
    ("events {\n    events {\n    }\n}\n", 2, '"events" directive is not allowed here'),
    ("events {\n    debug_connection 10.0.0.0/33;\n}\n", 2,
     'host not found in debug_connection "10.0.0.0/33"'),
])
def test_refused_blocks(zelva, prefix, conf, line, message):
    r = zelva.test_config(conf)
    expected = failed_text(prefix.conf_file, f"{message} in {prefix.conf_file}:{line}")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", expected), r


def test_no_events_section(zelva, prefix):
    r = zelva.test_config("worker_processes 1;\n")
    expected = failed_text(prefix.conf_file, 'no "events" section in configuration',
                           syntax_ok=True)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", expected), r


def test_meaningless_low_bits_warn_and_load(zelva, prefix):
    r = zelva.test_config("events {\n    debug_connection 192.168.1.7/24;\n}\n")
    warn = f"low address bits of 192.168.1.7/24 are meaningless in {prefix.conf_file}:2"
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", ok_text(prefix.conf_file, warn)), r


def _wait_for_log(prefix, pattern, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if prefix.path("logs/error.log").exists():
            text = prefix.error_log()
            if re.search(pattern, text):
                return text
        time.sleep(0.05)
    return prefix.error_log() if prefix.path("logs/error.log").exists() else ""


@pytest.mark.parametrize("method", ["select", "poll"])
def test_running_instance_names_its_method(zelva, prefix, method):
    conf = ("daemon off;\nmaster_process on;\nworker_processes 1;\n"
            "error_log logs/error.log info;\npid logs/zelva.pid;\n"
            f"events {{\n    use {method};\n}}\n")
    server = zelva.start(conf)
    text = _wait_for_log(prefix, r"\[notice\] \d+#\d+: using the \"" + method + r"\" event method")
    assert f'using the "{method}" event method' in text, text
    assert server.stop("quit") == 0
