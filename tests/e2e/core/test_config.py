"""Configuration tests end to end: -t, -tq, -T, -g, -e, the parser's and the
core directives' messages with their file and line, includes, module
libraries, inherited sockets and the signaller's reading of the pid file.

Every console text is compared byte for byte (LF line ends). A failing
load prints each emerg message as "zelva: [emerg] <message>" and then
"zelva: configuration file <file> test failed"; the error log file gets the
same messages as full log lines.
"""

import os
import pathlib
import re

import pytest

EVENTS = "events {\n}\n"



def log_line(level: str, message: str) -> str:
    """A full error-log line as a pattern: time, level, pid#tid, message."""
    return (r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[" + re.escape(level) + r"\] \d+#\d+: "
            + re.escape(message))


def ok_text(conf: pathlib.Path) -> bytes:
    return (f"zelva: the configuration file {conf} syntax is ok\n"
            f"zelva: configuration file {conf} test is successful\n").encode()


def failed_text(conf: pathlib.Path, *emerg: str, syntax_ok: bool = False) -> bytes:
    """The console text of a failed test: the emerg echoes, then the verdict."""
    text = f"zelva: the configuration file {conf} syntax is ok\n" if syntax_ok else ""
    text += "".join(f"zelva: [emerg] {m}\n" for m in emerg)
    return (text + f"zelva: configuration file {conf} test failed\n").encode()


def log_has(text: str, level: str, message: str) -> bool:
    pattern = log_line(level, message)
    return any(re.fullmatch(pattern, line) for line in text.split("\n"))


# --------------------------------------------------------------------------
# -t, -tq and the verdicts


def test_valid_configuration(zelva, prefix):
    r = zelva.test_config(EVENTS)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", ok_text(prefix.conf_file)), r


@pytest.mark.parametrize("flags", [["-tq"], ["-t", "-q"], ["-q", "-t"]])
def test_quiet_success_prints_nothing(zelva, prefix, flags):
    prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix(*flags)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b""), r


def test_quiet_failure_still_reports(zelva, prefix):
    prefix.write_conf("bogus;\n" + EVENTS)
    r = zelva.run_in_prefix("-tq")
    conf = prefix.conf_file
    assert (r.returncode, r.stderr) == (
        1, failed_text(conf, f'unknown directive "bogus" in {conf}:1')), r


def test_parse_failure_has_no_syntax_ok(zelva, prefix):
    r = zelva.test_config("daemon on;\nbogus;\n" + EVENTS)
    conf = prefix.conf_file
    assert (r.returncode, r.stdout) == (1, b""), r
    assert r.stderr == failed_text(conf, f'unknown directive "bogus" in {conf}:2'), r


def test_init_conf_failure_comes_after_syntax_ok(zelva, prefix):
    r = zelva.test_config("daemon on;\n")
    conf = prefix.conf_file
    assert r.returncode == 1, r
    assert r.stderr == failed_text(conf, 'no "events" section in configuration',
                                   syntax_ok=True), r


def test_missing_configuration_file(zelva, prefix):
    conf = prefix.conf_dir / "absent.conf"
    r = zelva.run_in_prefix("-t", "-c", "conf/absent.conf")
    assert r.returncode == 1, r
    assert r.stderr == failed_text(
        conf, f'CreateFile() "{conf}" failed (2: No such file or directory)'), r


def test_failure_is_logged_in_the_error_log(zelva, prefix):
    r = zelva.test_config("\n\nbogus on;\n" + EVENTS)
    assert r.returncode == 1, r
    assert log_has(prefix.error_log(), "emerg",
                   f'unknown directive "bogus" in {prefix.conf_file}:3'), prefix.error_log()
    # Every line of the log ends in LF alone.
    text = prefix.read("logs/error.log")
    assert text.endswith(b"\n") and b"\r" not in text


def test_prefix_without_trailing_slash(zelva, prefix):
    prefix.write_conf(EVENTS)
    a = zelva.run("-t", "-p", str(prefix.root))
    assert (a.returncode, a.stderr) == (0, ok_text(prefix.conf_file)), a


def test_default_prefix_is_the_current_directory(zelva, prefix):
    prefix.write_conf(EVENTS)
    r = zelva.run("-t", cwd=prefix.root)
    assert (r.returncode, r.stderr) == (0, ok_text(prefix.conf_file)), r


def test_conf_file_relative_to_prefix_and_includes_to_its_directory(zelva, prefix):
    prefix.write("etc/main.conf", "include part.conf;\n")
    prefix.write("etc/part.conf", EVENTS)
    r = zelva.run_in_prefix("-t", "-c", "etc/main.conf")
    assert (r.returncode, r.stderr) == (0, ok_text(prefix.path("etc/main.conf"))), r


# --------------------------------------------------------------------------
# The parser's messages, each with its file and line


# (text after a first comment line, message, line reported)
PARSER_ERRORS = [
    ("bogus;", 'unknown directive "bogus"', 2),
    ("daemon on;\ndaemon off;", '"daemon" directive is duplicate', 3),
    ("worker_connections 10;", '"worker_connections" directive is not allowed here', 2),
    ("daemon on off;", 'invalid number of arguments in "daemon" directive', 2),
    ("pid a b;", 'invalid number of arguments in "pid" directive', 2),
    ("worker_cpu_affinity;", 'invalid number of arguments in "worker_cpu_affinity" directive', 2),
    ("daemon maybe;", 'invalid value "maybe" in "daemon" directive, it must be "on" or "off"', 2),
    ("daemon on {", 'directive "daemon" is not terminated by ";"', 2),
    ("events;", 'directive "events" has no opening "{"', 2),
    ("}", 'unexpected "}"', 2),
    (";", 'unexpected ";"', 2),
    ('daemon "on"x;', 'unexpected "x"', 2),
    ("daemon on", 'unexpected end of file, expecting ";" or "}"', 3),
    ("events {", 'unexpected end of file, expecting "}"', 3),
    ("debug_points maybe;", 'invalid value "maybe"', 2),
    ("worker_processes 0x2;", '"worker_processes" directive invalid value', 2),
    ("worker_processes 1;\nworker_processes 2;", '"worker_processes" directive is duplicate', 3),
    ("worker_priority 5;\nworker_priority 6;", '"worker_priority" directive is duplicate', 3),
    ("worker_priority x;", '"worker_priority" directive invalid number', 2),
    ("worker_priority -;", '"worker_priority" directive invalid number', 2),
    ("worker_priority 2147483648;", '"worker_priority" directive invalid number', 2),
    ("worker_rlimit_nofile many;", '"worker_rlimit_nofile" directive invalid number', 2),
    ("pid a.pid;\npid b.pid;", '"pid" directive is duplicate', 3),
    ("env;", 'invalid number of arguments in "env" directive', 2),
    ("load_module;", 'invalid number of arguments in "load_module" directive', 2),
]


@pytest.mark.parametrize("text,message,line", PARSER_ERRORS, ids=[t for t, _, _ in PARSER_ERRORS])
def test_parser_error(zelva, prefix, text, message, line):
    conf = prefix.conf_file
    r = zelva.test_config("# test\n" + text + "\n")
    assert r.returncode == 1, r
    assert r.stderr == failed_text(conf, f"{message} in {conf}:{line}"), r


def test_error_in_included_file_names_that_file(zelva, prefix):
    prefix.write("conf/part.conf", "# part\n\nbogus;\n")
    r = zelva.test_config("include part.conf;\n" + EVENTS)
    part = prefix.conf_dir / "part.conf"
    assert r.stderr == failed_text(prefix.conf_file, f'unknown directive "bogus" in {part}:3'), r


def test_include_of_a_missing_file(zelva, prefix):
    r = zelva.test_config(EVENTS + "include missing.conf;\n")
    missing = prefix.conf_dir / "missing.conf"
    conf = prefix.conf_file
    assert r.stderr == failed_text(
        conf, f'CreateFile() "{missing}" failed (2: No such file or directory) in {conf}:3'), r


def test_include_wildcard_in_order_and_empty_match(zelva, prefix):
    for name in ("b", "a", "c"):
        prefix.write(f"conf/conf.d/{name}.conf", f"# {name}\n")
    conf = prefix.write_conf("include conf.d/*.conf;\ninclude none.d/*.conf;\n" + EVENTS)
    r = zelva.run_in_prefix("-T")
    assert r.returncode == 0, r
    names = re.findall(r"^# configuration file (.*):$", r.out, re.M)
    assert names == [str(conf)] + [str(prefix.conf_dir / f"conf.d/{n}.conf") for n in "abc"], r


# --------------------------------------------------------------------------
# -T


def test_dump_writes_every_file_once_as_read(zelva, prefix):
    part = b"worker_priority 0;\n# no final newline, a tab\t and bytes \xc3\xa9"
    prefix.write("conf/part.conf", part)
    main = ("include part.conf;\r\ninclude part.conf;\n" + EVENTS).encode()
    conf = prefix.write_conf(main)
    r = zelva.run_in_prefix("-T")
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r
    expected = (f"# configuration file {conf}:\n".encode() + main + b"\n"
                + f"# configuration file {prefix.conf_dir / 'part.conf'}:\n".encode()
                + part + b"\n")
    assert r.stdout == expected


def test_dump_quiet(zelva, prefix):
    conf = prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix("-Tq")
    assert (r.returncode, r.stderr) == (0, b""), r
    assert r.stdout == f"# configuration file {conf}:\n{EVENTS}\n".encode()


def test_dump_not_written_when_the_test_fails(zelva, prefix):
    prefix.write_conf("bogus;\n")
    r = zelva.run_in_prefix("-T")
    assert (r.returncode, r.stdout) == (1, b""), r


# --------------------------------------------------------------------------
# -g


def test_global_directives_come_before_the_file(zelva, prefix):
    conf = prefix.write_conf("worker_processes 1;\n" + EVENTS)
    r = zelva.run_in_prefix("-t", "-g", "worker_processes 2;")
    assert r.stderr == failed_text(
        conf, f'"worker_processes" directive is duplicate in {conf}:1'), r


@pytest.mark.parametrize("text,message", [
    ("bogus;", 'unknown directive "bogus" in command line'),
    ("daemon on; daemon on;", '"daemon" directive is duplicate in command line'),
    ("events { }", "block directives are not supported in -g option in command line"),
    ("daemon on", 'unexpected end of parameter, expecting ";" in command line'),
])
def test_global_directive_errors(zelva, prefix, text, message):
    conf = prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix("-t", "-g", text)
    assert r.stderr == failed_text(conf, message), r


def test_global_directives_accepted(zelva, prefix):
    conf = prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix("-t", "-g", "daemon off; master_process off;")
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r


# --------------------------------------------------------------------------
# -e and the error log


def test_error_log_to_console_writes_full_lines_once(zelva, prefix):
    conf = prefix.write_conf("bogus;\n" + EVENTS)
    r = zelva.run_in_prefix("-t", "-e", "stderr")
    assert r.returncode == 1, r
    lines = r.err_lines
    # The start-up notices of a test come before; the emerg line is a full
    # log line, with no short echo of it.
    assert re.fullmatch(log_line("emerg", f'unknown directive "bogus" in {conf}:1'),
                        lines[-2]), r
    assert lines[-1] == f"zelva: configuration file {conf} test failed"
    assert not any(line.startswith("zelva: [") for line in lines), r
    assert not prefix.path("logs/error.log").exists()


def test_error_log_absolute_path_used_as_given(zelva, prefix, tmp_path):
    target = tmp_path / "elsewhere.log"
    prefix.write_conf("bogus;\n" + EVENTS)
    r = zelva.run_in_prefix("-t", "-e", str(target))
    assert r.returncode == 1, r
    assert log_has(target.read_bytes().decode(), "emerg",
                   f'unknown directive "bogus" in {prefix.conf_file}:1')
    assert not prefix.path("logs/error.log").exists()


def test_error_log_relative_to_prefix(zelva, prefix):
    prefix.write_conf("bogus;\n" + EVENTS)
    r = zelva.run_in_prefix("-t", "-e", "logs/other.log")
    assert r.returncode == 1, r
    assert "unknown directive" in prefix.error_log("logs/other.log")
    assert not prefix.path("logs/error.log").exists()


def test_unopenable_error_log_falls_back_to_console(zelva, prefix):
    prefix.write_conf(EVENTS)
    missing = prefix.root / "nodir" / "error.log"
    r = zelva.run_in_prefix("-t", "-e", "nodir/error.log")
    assert r.err_lines[0] == (f'zelva: [alert] could not open error log file: CreateFile() '
                              f'"{missing}" failed (3: No such file or directory)'), r


def test_configured_error_log_files_are_created(zelva, prefix):
    conf = prefix.write_conf("error_log logs/a.log warn;\nerror_log logs/b.log;\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r
    assert prefix.path("logs/a.log").exists() and prefix.path("logs/b.log").exists()


def test_error_log_in_a_missing_directory_fails(zelva, prefix):
    conf = prefix.write_conf("error_log nodir/a.log;\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    path = prefix.root / "nodir" / "a.log"
    assert r.stderr == failed_text(
        conf, f'CreateFile() "{path}" failed (3: No such file or directory)',
        syntax_ok=True), r


ERROR_LOG_OK = [
    "error_log logs/e.log;",
    "error_log logs/e.log info;",
    "error_log logs/e.log debug;",
    "error_log logs/e.log debug_http debug_core;",
    "error_log logs/e.log warn rate=100m/s;",
    "error_log logs/e.log error rate=0;",
    "error_log stderr notice;",
    "error_log memory:1m debug;",
    "error_log memory:64k;\nerror_log logs/e.log debug;",
    "error_log logs/e.log crit;\nerror_log logs/e.log warn;",
]


@pytest.mark.parametrize("text", ERROR_LOG_OK)
def test_error_log_accepted(zelva, prefix, text):
    conf = prefix.write_conf(text + "\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r


ERROR_LOG_BAD = [
    ("error_log logs/e.log warn error;", 'duplicate log level "error"'),
    ("error_log logs/e.log debug_http warn;", 'duplicate log level "warn"'),
    ("error_log logs/e.log warn debug_http;", 'invalid log level "debug_http"'),
    ("error_log logs/e.log debug debug_http;", 'invalid log level "debug_http"'),
    ("error_log logs/e.log loud;", 'invalid log level "loud"'),
    ("error_log logs/e.log warn loud;", 'invalid parameter "loud"'),
    ("error_log logs/e.log rate=x;", 'invalid rate "rate=x"'),
    ("error_log logs/e.log rate=-1;", 'invalid rate "rate=-1"'),
    ("error_log logs/e.log rate=;", 'invalid rate "rate="'),
    ("error_log memory:1g;", 'invalid buffer size "1g"'),
    ("error_log memory:100;", 'invalid buffer size "100"'),
    ("error_log memory:;", 'invalid buffer size ""'),
]


@pytest.mark.parametrize("text,message", ERROR_LOG_BAD, ids=[t for t, _ in ERROR_LOG_BAD])
def test_error_log_refused(zelva, prefix, text, message):
    conf = prefix.write_conf(text + "\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert r.stderr == failed_text(conf, f"{message} in {conf}:1"), r


# --------------------------------------------------------------------------
# Size and time values of the core directives


VALUES_OK = [
    'timer_resolution "1h 30m";',
    "timer_resolution 100ms;",
    "worker_shutdown_timeout 10s;",
    "worker_shutdown_timeout 0;",
    "worker_rlimit_core 1g;",
    "worker_rlimit_core 500m;",
    "worker_rlimit_nofile 1024;",
    "worker_processes auto;",
    "worker_priority -5;",
    "worker_priority +5;",
    "worker_priority 0;\nworker_priority 5;",
    "debug_points abort;",
    "master_process OFF;\ndaemon On;",
    "lock_file logs/lock;",
    "working_directory /tmp;",
    "env TZ;\nenv PATH=/bin;",
    "pid off;",
]


@pytest.mark.parametrize("text", VALUES_OK)
def test_core_value_accepted(zelva, prefix, text):
    conf = prefix.write_conf(text + "\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r


VALUES_BAD = [
    ("timer_resolution 1m1h;", '"timer_resolution" directive invalid value'),
    ("timer_resolution 10x;", '"timer_resolution" directive invalid value'),
    ("worker_shutdown_timeout -1s;", '"worker_shutdown_timeout" directive invalid value'),
    ("worker_rlimit_core 1t;", '"worker_rlimit_core" directive invalid value'),
    ("timer_resolution 1s;\ntimer_resolution 2s;", '"timer_resolution" directive is duplicate'),
]


@pytest.mark.parametrize("text,message", VALUES_BAD, ids=[t for t, _ in VALUES_BAD])
def test_core_value_refused(zelva, prefix, text, message):
    conf = prefix.write_conf(text + "\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    line = 1 + text.count("\n")
    assert r.stderr == failed_text(conf, f"{message} in {conf}:{line}"), r


def test_unsupported_option_warns_and_goes_on(zelva, prefix):
    conf = prefix.write_conf("worker_cpu_affinity auto 0101;\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert r.returncode == 0, r
    assert r.stderr == (f'zelva: [warn] "worker_cpu_affinity" is not supported on this '
                        f"platform, ignored in {conf}:1\n").encode() + ok_text(conf), r


@pytest.mark.skipif(os.geteuid() == 0, reason="as root the user directive takes effect")
def test_user_ignored_when_not_root(zelva, prefix):
    conf = prefix.write_conf("user nobody nogroup;\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert r.returncode == 0, r
    assert r.stderr == (f'zelva: [warn] "user" is not supported, ignored in {conf}:1\n'
                        ).encode() + ok_text(conf), r


@pytest.mark.skipif(os.geteuid() != 0, reason="the user directive takes effect only as root")
class TestUserAsRoot:
    def test_known_account(self, zelva, prefix):
        conf = prefix.write_conf("user nobody;\n" + EVENTS)
        r = zelva.run_in_prefix("-t")
        assert (r.returncode, r.stderr) == (0, ok_text(conf)), r

    def test_known_account_and_group(self, zelva, prefix):
        conf = prefix.write_conf("user nobody root;\n" + EVENTS)
        r = zelva.run_in_prefix("-t")
        assert (r.returncode, r.stderr) == (0, ok_text(conf)), r

    def test_unknown_account(self, zelva, prefix):
        conf = prefix.write_conf("user no_such_account_zlv;\n" + EVENTS)
        r = zelva.run_in_prefix("-t")
        assert r.returncode == 1, r
        assert r.err_lines[0].startswith(
            'zelva: [emerg] getpwnam("no_such_account_zlv") failed'), r
        assert r.err_lines[0].endswith(f" in {conf}:1"), r

    def test_unknown_group(self, zelva, prefix):
        conf = prefix.write_conf("user nobody no_such_group_zlv;\n" + EVENTS)
        r = zelva.run_in_prefix("-t")
        assert r.returncode == 1, r
        assert r.err_lines[0].startswith(
            'zelva: [emerg] getgrnam("no_such_group_zlv") failed'), r

    def test_duplicate(self, zelva, prefix):
        conf = prefix.write_conf("user nobody;\nuser nobody;\n" + EVENTS)
        r = zelva.run_in_prefix("-t")
        assert r.stderr == failed_text(conf, f'"user" directive is duplicate in {conf}:2'), r


# --------------------------------------------------------------------------
# The pid file under -t


def test_test_never_writes_the_pid(zelva, prefix):
    prefix.write("logs/zelva.pid", b"4242\r\n")
    conf = prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix("-t")
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r
    assert prefix.read("logs/zelva.pid") == b"4242\r\n"


def test_unwritable_pid_path_fails_the_test(zelva, prefix):
    pid = prefix.root / "nodir" / "x.pid"
    conf = prefix.write_conf("pid nodir/x.pid;\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert r.stderr == failed_text(
        conf, f'CreateFile() "{pid}" failed (3: No such file or directory)', syntax_ok=True), r


# --------------------------------------------------------------------------
# -s: the signaller reads the pid file


def test_signal_without_pid_file_configured(zelva, prefix):
    prefix.write_conf("pid off;\n" + EVENTS)
    r = zelva.signal("stop")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b"zelva: [error] no PID file configured\n"), r
    log = prefix.error_log()
    assert log_has(log, "notice", "signal process started"), log
    assert log_has(log, "error", "no PID file configured"), log


@pytest.mark.parametrize("content,shown", [
    (b"12a\r\n", "12a"),
    (b"12a", "12a"),
    (b"", ""),
    (b"\r\n\r\n", ""),
    (b" 12\r\n", " 12"),
    (b"99999999999\r\n", "99999999999"),
])
def test_signal_with_invalid_pid(zelva, prefix, content, shown):
    prefix.write_conf(EVENTS)
    pid = prefix.write("logs/zelva.pid", content)
    r = zelva.signal("stop")
    assert (r.returncode, r.stderr) == (
        1, f'zelva: [error] invalid PID number "{shown}" in "{pid}"\n'.encode()), r


def test_signal_reads_at_most_22_bytes(zelva, prefix):
    prefix.write_conf(EVENTS)
    pid = prefix.write("logs/zelva.pid", b"1" * 21 + b"23")
    r = zelva.signal("quit")
    assert (r.returncode, r.stderr) == (
        1, f'zelva: [error] invalid PID number "{"1" * 21}2" in "{pid}"\n'.encode()), r


def test_signal_without_pid_file(zelva, prefix):
    prefix.write_conf(EVENTS)
    pid = prefix.logs_dir / "zelva.pid"
    r = zelva.signal("reload")
    assert (r.returncode, r.stderr) == (
        1, f'zelva: [error] CreateFile() "{pid}" failed (2: No such file or directory)\n'
        .encode()), r


def test_signal_to_a_pid_that_runs_no_master(zelva, prefix):
    prefix.write_conf("pid run/other.pid;\n" + EVENTS)
    prefix.write("run/other.pid", b"1234\r\n")
    r = zelva.signal("reopen")
    assert r.returncode == 1, r
    assert r.err_lines[0].startswith(
        'zelva: [error] OpenEvent("Global\\zlv_reopen_1234") failed ('), r


def test_signal_parses_the_whole_configuration(zelva, prefix):
    conf = prefix.write_conf("pid off;\nbogus;\n" + EVENTS)
    r = zelva.signal("stop")
    assert (r.returncode, r.stderr) == (
        1, f'zelva: [emerg] unknown directive "bogus" in {conf}:2\n'.encode()), r


# --------------------------------------------------------------------------
# Sockets inherited through ZELVA


def test_inherited_sockets_with_a_bad_number(zelva, prefix):
    conf = prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix("-t", env={"ZELVA": "x"})
    assert (r.returncode, r.stderr) == (
        0, b'zelva: [emerg] invalid socket number "x" in ZELVA environment variable, '
           b'ignoring\n' + ok_text(conf)), r
    assert log_has(prefix.error_log(), "notice", 'using inherited sockets from "x"')


def test_inherited_sockets_rest_ignored(zelva, prefix):
    prefix.write_conf(EVENTS)
    r = zelva.run_in_prefix("-t", env={"ZELVA": "x;7;"})
    lines = r.err_lines
    assert lines[0] == ('zelva: [emerg] invalid socket number "x;7;" in ZELVA environment '
                        'variable, ignoring the rest of the variable'), r
    assert lines[1] == ('zelva: [emerg] invalid socket number "x;7;" in ZELVA environment '
                        'variable, ignoring'), r


# --------------------------------------------------------------------------
# load_module with the module registry's test libraries


def module_library(zelva_bin: pathlib.Path, name: str) -> pathlib.Path:
    path = zelva_bin.parent / "testmod" / f"zlv_testmod_{name}.so"
    if not path.exists():
        pytest.fail(f"no test module library at {path}: build the tree with tests enabled")
    return path


def library_env(prefix) -> dict[str, str]:
    """The program exports its symbols for module libraries, and a library
    defines zlv_modules and zlv_module_names as the program does; the
    sanitizer takes the two same-named globals for a one-definition fault."""
    return {"ASAN_OPTIONS": prefix.env()["ASAN_OPTIONS"] + ":detect_odr_violation=0"}


def test_load_module(zelva, prefix, zelva_bin):
    lib = module_library(zelva_bin, "ok")
    conf = prefix.write_conf(f"load_module {lib};\n" + EVENTS)
    r = zelva.run_in_prefix("-t", env=library_env(prefix))
    assert (r.returncode, r.stderr) == (0, ok_text(conf)), r


def test_load_module_of_another_version(zelva, prefix, zelva_bin):
    lib = module_library(zelva_bin, "badver")
    conf = prefix.write_conf(f"# libraries\nload_module {lib};\n" + EVENTS)
    r = zelva.run_in_prefix("-t", env=library_env(prefix))
    assert r.stderr == failed_text(
        conf, f'module "{lib}" version 1031002 instead of 1031003 in {conf}:2'), r


def test_load_module_twice(zelva, prefix, zelva_bin):
    lib = module_library(zelva_bin, "ok")
    conf = prefix.write_conf(f"load_module {lib};\nload_module {lib};\n" + EVENTS)
    r = zelva.run_in_prefix("-t", env=library_env(prefix))
    assert r.stderr == failed_text(
        conf, f'module "zlv_testmod_core_module" is already loaded in {conf}:2'), r


def test_load_module_missing_library(zelva, prefix):
    conf = prefix.write_conf("load_module modules/none.so;\n" + EVENTS)
    r = zelva.run_in_prefix("-t")
    assert r.returncode == 1, r
    assert r.err_lines[0].startswith(
        f'zelva: [emerg] LoadLibrary() "{prefix.root}/modules/none.so" failed ('), r
    assert r.err_lines[0].endswith(f" in {conf}:1"), r
