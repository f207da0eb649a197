"""Shared fixtures of the end-to-end tests (the helpers are in zelva_harness).

Fixtures:
  zelva_bin  the binary under test (ZELVA_BIN, else build/sanitize/zelva,
             else build/release/zelva); a missing binary fails every test
             that needs it rather than skipping it.
  prefix     a fresh Prefix (conf/, logs/, temp/, html/, private runtime
             directory) in the test's temporary directory.
  zelva      a Zelva bound to that prefix; at the end of the test every
             server it started is stopped and sanitizer reports fail the test.
  port       a free loopback port.

Each area directory (core/, http/, mail/, stream/ ...) holds an __init__.py,
so test files of the same name in two areas do not collide.
"""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import zelva_harness as zh  # noqa: E402


def pytest_report_header(config):
    binary = zh.find_binary()
    return f"zelva binary: {binary if binary else 'NOT FOUND (set ZELVA_BIN)'}"


@pytest.fixture(scope="session")
def zelva_bin() -> pathlib.Path:
    binary = zh.find_binary()
    if binary is None:
        pytest.fail("no zelva binary: build one (tools/dev.sh build sanitize) or set ZELVA_BIN")
    return binary


@pytest.fixture
def prefix(tmp_path) -> zh.Prefix:
    return zh.Prefix(tmp_path / "prefix")


@pytest.fixture
def zelva(zelva_bin, prefix):
    z = zh.Zelva(zelva_bin, prefix)
    yield z
    z.cleanup()


@pytest.fixture
def port() -> int:
    return zh.free_port()


@pytest.fixture
def graceful_quit(zelva):
    """Stops the servers with a graceful quit, which lets the workers free
    their TLS library state in order (for the leak checks)."""
    yield
    for server in zelva.servers:
        if server.running:
            server.stop("quit")
