"""The command line: version, usage and build texts byte for byte, every
option error, and the spellings that must mean the same.

What the start-up sequence does with a valid command line is tested where it
is built; here a valid command line is checked only for being accepted, and
two spellings of the same options for giving the same result, whatever that
result is.
"""

import re

import pytest

from zelva_harness import VERSION_LINE

USAGE = b"".join(line + b"\n" for line in [
    b"Usage: zelva [-?hvVtTq] [-s signal] [-p prefix]",
    b"             [-e filename] [-c filename] [-g directives]",
    b"",
    b"Options:",
    b"  -?,-h         : this help",
    b"  -v            : show version and exit",
    b"  -V            : show version and configure options then exit",
    b"  -t            : test configuration and exit",
    b"  -T            : test configuration, dump it and exit",
    b"  -q            : suppress non-error messages during configuration testing",
    b"  -s signal     : send signal to a master process: stop, quit, reopen, reload",
    b"  -p prefix     : set prefix path (default: NONE)",
    b"  -e filename   : set error log file (default: logs/error.log)",
    b"  -c filename   : set configuration file (default: conf/zelva.conf)",
    b"  -g directives : set global directives out of configuration file",
    b"",
])

OPTION_ERROR_TEXTS = (b"invalid option", b"requires")


def test_version_line(zelva):
    r = zelva.run("-v")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", VERSION_LINE), r


@pytest.mark.parametrize("args", [["-h"], ["-?"], ["-h", "-?"], ["-vh"]])
def test_usage(zelva, args):
    r = zelva.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", VERSION_LINE + USAGE), r


def check_build_info(lines):
    assert lines[0] == VERSION_LINE.decode().rstrip("\n")
    assert lines[1].startswith("built by ") and lines[1].endswith(" ")
    assert len(lines[1].strip()) > len("built by")
    assert re.fullmatch(r"built with OpenSSL \S.*?( \(running with OpenSSL \S.*\))?", lines[2]), lines[2]
    built = re.match(r"built with (.*?)(?: \(running with (.*)\))?$", lines[2])
    assert built.group(2) != built.group(1), "running version shown although it is the same"
    assert lines[3] == "TLS SNI support enabled"
    assert lines[4].startswith("configure arguments: ")


def test_build_info(zelva):
    r = zelva.run("-V")
    assert r.returncode == 0 and r.stdout == b"", r
    assert r.stderr.endswith(b"\n") and b"\r" not in r.stderr, r
    lines = r.err_lines
    assert len(lines) == 5, r
    check_build_info(lines)


def test_usage_comes_before_build_info(zelva):
    r = zelva.run("-Vh")
    assert r.returncode == 0, r
    assert r.stderr.startswith(VERSION_LINE + USAGE), r
    check_build_info([VERSION_LINE.decode().rstrip("\n")]
                     + r.stderr[len(VERSION_LINE + USAGE):].decode().split("\n")[:-1])


# (arguments, the message after "zelva: ")
OPTION_ERRORS = [
    (["-x"], 'invalid option: "x"'),
    (["-tx"], 'invalid option: "x"'),
    (["-vx"], 'invalid option: "x"'),        # parsed in full before the version is shown
    (["-v", "-x", "-y"], 'invalid option: "x"'),  # only the first fault
    (["-t-"], 'invalid option: "-"'),
    (["--version"], 'invalid option: "-"'),
    (["stop"], 'invalid option: "stop"'),
    (["-v", "file.conf"], 'invalid option: "file.conf"'),
    ([""], 'invalid option: ""'),
    (["-s", "restart"], 'invalid option: "-s restart"'),
    (["-srestart"], 'invalid option: "-s restart"'),
    (["-s", "STOP"], 'invalid option: "-s STOP"'),
    (["-s", ""], 'invalid option: "-s "'),
    (["-s"], 'option "-s" requires parameter'),
    (["-p"], 'option "-p" requires directory name'),
    (["-e"], 'option "-e" requires file name'),
    (["-c"], 'option "-c" requires file name'),
    (["-g"], 'option "-g" requires parameter'),
    (["-tc"], 'option "-c" requires file name'),
    (["-c", "a.conf", "-c"], 'option "-c" requires file name'),
    (["-v", "-p"], 'option "-p" requires directory name'),
]


@pytest.mark.parametrize("args,message", OPTION_ERRORS, ids=[" ".join(a) or "empty" for a, _ in OPTION_ERRORS])
def test_option_error(zelva, args, message):
    r = zelva.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"zelva: " + message.encode() + b"\n"), r


# Pairs of command lines that must behave the same: same exit code, same
# output. All of them test a configuration so that nothing starts serving.
EQUIVALENT = [
    (["-t", "-c", "conf/other.conf"], ["-t", "-cconf/other.conf"]),
    (["-tc", "conf/other.conf"], ["-t", "-c", "conf/other.conf"]),
    (["-tq"], ["-t", "-q"]),
    (["-qt"], ["-t", "-q"]),
    (["-t", "-"], ["-t"]),
    (["-", "-t", "-"], ["-t"]),
    (["-t", "-g", "worker_processes 1;"], ["-t", "-gworker_processes 1;"]),
    (["-t", "-e", "logs/other.log"], ["-t", "-elogs/other.log"]),
    (["-tT"], ["-T"]),
]


@pytest.mark.parametrize("first,second", EQUIVALENT,
                         ids=[" ".join(a) + " == " + " ".join(b) for a, b in EQUIVALENT])
def test_equivalent_spellings(zelva, first, second):
    a = zelva.run_in_prefix(*first)
    b = zelva.run_in_prefix(*second)
    assert not any(t in a.stderr for t in OPTION_ERROR_TEXTS), a
    assert (a.returncode, a.stdout, a.stderr) == (b.returncode, b.stdout, b.stderr), (a, b)


def test_prefix_spellings(zelva, prefix):
    a = zelva.run("-t", "-p", prefix.arg)
    b = zelva.run("-t", "-p" + prefix.arg)
    assert not any(t in a.stderr for t in OPTION_ERROR_TEXTS), a
    assert (a.returncode, a.stdout, a.stderr) == (b.returncode, b.stdout, b.stderr), (a, b)


def test_version_then_test(zelva):
    # -v with -t shows the version and then goes on as -t alone would.
    plain = zelva.run_in_prefix("-t")
    both = zelva.run_in_prefix("-v", "-t")
    assert both.returncode == plain.returncode, (both, plain)
    assert both.stdout == plain.stdout
    assert both.stderr == VERSION_LINE + plain.stderr, (both, plain)


@pytest.mark.parametrize("name", ["stop", "quit", "reopen", "reload"])
def test_signal_names_accepted(zelva, name):
    # Nothing runs in this prefix; whatever -s reports, it is not an option error.
    a = zelva.run_in_prefix("-s", name)
    b = zelva.run_in_prefix("-s" + name)
    assert not any(t in a.stderr for t in OPTION_ERROR_TEXTS), a
    assert (a.returncode, a.stdout, a.stderr) == (b.returncode, b.stdout, b.stderr), (a, b)


def test_option_value_may_look_like_an_option(zelva):
    # The value of -g is the next argument even when it starts with "-".
    a = zelva.run_in_prefix("-t", "-g", "-x")
    assert b'invalid option: "x"' not in a.stderr, a
