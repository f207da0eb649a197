"""Configurations that would nest without end: a file that includes itself
(directly, through another file, a wildcard or a link), a long chain of
includes and deeply nested blocks are refused with one emerg message naming
the file and line, both by -t and by a reload, which keeps the running
configuration. Nesting within the bounds still loads.
"""

import os

import pytest

import zelva_harness as zh

EVENTS = "events {\n}\n"


def failed_text(conf, message):
    return (f"zelva: [emerg] {message}\n"
            f"zelva: configuration file {conf} test failed\n").encode()


def nested_locations(n):
    """An http block with n locations nested in one another (the location
    at depth d opens on line 4 + d)."""
    return (EVENTS + "http {\nserver {\n" + "location / {\n" * n + "}\n" * n + "}\n}\n")


def include_chain(prefix, n):
    """zelva.conf includes c1.conf, which includes c2.conf ... up to cn.conf."""
    for i in range(1, n):
        prefix.write_conf(f"include c{i + 1}.conf;\n", f"c{i}.conf")
    prefix.write_conf("# end\n", f"c{n}.conf")
    prefix.write_conf(EVENTS + "include c1.conf;\n")


def self_include(prefix):
    prefix.write_conf(EVENTS + "include zelva.conf;\n")
    return '"{c}/zelva.conf" is included recursively in {c}/zelva.conf:3'


def pair_include(prefix):
    prefix.write_conf("include b.conf;\n", "a.conf")
    prefix.write_conf("include a.conf;\n", "b.conf")
    prefix.write_conf(EVENTS + "include a.conf;\n")
    return '"{c}/a.conf" is included recursively in {c}/b.conf:1'


def wildcard_include(prefix):
    prefix.write_conf(EVENTS + "include *.conf;\n")
    return '"{c}/zelva.conf" is included recursively in {c}/zelva.conf:3'


def link_include(prefix):
    # Another name for the same file is the same file.
    os.symlink(prefix.conf_dir / "zelva.conf", prefix.conf_dir / "alias.conf")
    prefix.write_conf(EVENTS + "include alias.conf;\n")
    return '"{c}/alias.conf" is included recursively in {c}/zelva.conf:3'


def include_in_a_block(prefix):
    prefix.write_conf("server {\ninclude server.conf;\n}\n", "server.conf")
    prefix.write_conf(EVENTS + "http {\ninclude server.conf;\n}\n")
    return '"{c}/server.conf" is included recursively in {c}/server.conf:2'


def long_chain(prefix):
    include_chain(prefix, 40)
    return 'too deeply nested includes (more than 32 files) at "{c}/c32.conf" in {c}/c31.conf:1'


def deep_blocks(prefix):
    prefix.write_conf(nested_locations(20000))
    # http and server are two levels: the 63rd location is one too many.
    return "too deeply nested blocks (more than 64 levels) in {c}/zelva.conf:67"


CASES = [self_include, pair_include, wildcard_include, link_include, include_in_a_block,
         long_chain, deep_blocks]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_endless_nesting_is_refused(zelva, prefix, case):
    message = case(prefix).format(c=prefix.conf_dir)
    r = zelva.run_in_prefix("-t")
    assert (r.returncode, r.stderr) == (1, failed_text(prefix.conf_file, message)), r


@pytest.mark.parametrize("setup", [
    lambda prefix: prefix.write_conf(nested_locations(62)),
    lambda prefix: include_chain(prefix, 31),
    # The same file twice, one after the other, is no cycle.
    lambda prefix: (prefix.write_conf("# part\n", "part.conf"),
                    prefix.write_conf(EVENTS + "include part.conf;\ninclude part.conf;\n")),
], ids=["62 nested locations", "31 chained includes", "one file twice"])
def test_nesting_within_the_bounds_loads(zelva, prefix, setup):
    setup(prefix)
    r = zelva.run_in_prefix("-t")
    assert r.returncode == 0, r


@pytest.mark.parametrize("case", [self_include, pair_include, deep_blocks],
                         ids=["self include", "pair include", "deep blocks"])
def test_reload_with_endless_nesting_keeps_the_old_configuration(zelva, prefix, port, case):
    good = zh.http_conf(port, server='location / { return 200 "old\\n"; }')
    server = zelva.start(good, ports=port)
    # A worker reads the configuration file itself: once it answers, it is
    # done with the file.
    assert zh.http_request(port, "GET", "/").body == b"old\n"
    old = zh.wait_for_workers(server, 1)

    # The signaller reads a good copy; the master rereads the broken file.
    prefix.write_conf(good, "good.conf")
    message = case(prefix).format(c=prefix.conf_dir)
    assert zelva.run_in_prefix("-c", str(prefix.conf_dir / "good.conf"),
                               "-s", "reload").returncode == 0
    zh.wait_for_log(prefix, lambda e: any(x.level == "emerg" and x.pid == server.pid
                                          and x.text.startswith(message) for x in e),
                    what="the reload's emerg line")

    assert server.running
    resp = zh.http_request(port, "GET", "/")
    assert (resp.status, resp.body) == (200, b"old\n")
    assert zh.wait_for_workers(server, 1) == old

    # The fixture's stop signal reads the configuration file too.
    prefix.write_conf(good)
