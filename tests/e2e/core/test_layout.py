"""Address-space layout end to end: the program is a position-independent
executable, so every run of it, each worker included, sits at its own
randomised address, while the shared zones stay at one address in all of
them.

The image's place in a process is the lowest mapping of the program file in
/proc/<pid>/maps. A worker is looked at only once it has answered a request
(it has then long been through its exec).
"""

import os

import zelva_harness as zh

ET_DYN = 3


def image_base(pid, binary):
    """The lowest address at which `binary` is mapped in process `pid`."""
    st = os.stat(binary)
    starts = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(None, 5)
            if len(fields) == 6 and int(fields[4]) == st.st_ino \
                    and os.path.realpath(fields[5].strip()) == os.path.realpath(binary):
                starts.append(int(fields[0].split("-")[0], 16))
    assert starts, f"{binary} is not mapped in {pid}"
    return min(starts)


def answering_workers(port, n):
    """The pids of `n` distinct workers, each of which answered a request
    (a worker still starting has no listening socket yet)."""
    seen = set()

    def all_answered():
        r = zh.http_request(port, path="/")
        assert r.status == 200, r
        seen.add(int(r.body))
        return len(seen) == n

    zh.wait_until(all_answered, what=f"{n} workers answering", interval=0)
    return sorted(seen)


def test_program_is_position_independent(zelva_bin):
    with open(zelva_bin, "rb") as f:
        header = f.read(18)
    assert header[:4] == b"\x7fELF"
    assert int.from_bytes(header[16:18], "little") == ET_DYN


def test_every_worker_has_its_own_layout(zelva, prefix, port, zelva_bin):
    workers = 3
    server = zelva.start(zh.http_conf(port, workers=workers,
                                      server='location / { return 200 "$pid"; }'),
                         ports=port)
    pids = answering_workers(port, workers)
    assert sorted(zh.wait_for_workers(server, workers)) == pids

    bases = {pid: image_base(pid, zelva_bin) for pid in [server.pid, *pids]}
    assert len(set(bases.values())) == len(bases), {p: hex(b) for p, b in bases.items()}

    # The counters zone all the same sits at one address in every process.
    name = f"zelva_shared_zone_{server.pid}"
    zones = {pid: [m[:2] for m in zh.proc_shared_mappings(pid) if m[4].endswith(name)]
             for pid in pids}
    assert len({tuple(z) for z in zones.values()}) == 1 and zones[pids[0]], zones
