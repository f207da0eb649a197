"""MP4 pseudo-streaming end to end, over files written by the test.

The files come from tests/e2e/http/mp4file.py: a video-like track (a
table of sizes, sync samples, 5 samples a chunk, 100 samples of 100 ms) and
an audio-like track (uniform sample size, runs of 10 and 7 samples a chunk,
100 samples of 100 ms), moov first or last, stco or co64. Answers are
parsed by the strict walker, which rebuilds every sample through stsc,
stco and stsz: the sample numbers found must be exactly the stretch asked
for, so a chunk offset not moved by the skipped samples shows at once.
Hostile files get 500 and their log line, or the whole file, never a crash.
"""

import struct

import pytest

import zelva_harness as zh

from . import mp4file

SERVER = r"""
location /m/ { mp4; }
location /key/ { mp4; mp4_start_key_frame on; alias html/m/; }
location /small/ { mp4; mp4_buffer_size 1k; mp4_max_buffer_size 1400; alias html/m/; }
location /grow/ { mp4; mp4_buffer_size 1k; alias html/m/; }
"""

HOSTILE = {}


def _hostile():
    good = mp4file.build()
    moov = good.index(b"moov") - 4
    # moov's size says more than the file holds.
    HOSTILE["truncated.mp4"] = good[:moov] + struct.pack(">I", len(good)) + good[moov + 4:]
    # A 64-bit size of 15.
    HOSTILE["small64.mp4"] = good[:moov] + struct.pack(">I4sQ", 1, b"moov", 15) + good[moov + 8:]
    # An stts entry count far beyond the atom.
    i = good.index(b"stts")
    HOSTILE["count.mp4"] = good[:i + 8] + struct.pack(">I", 0xFFFFFFFF) + good[i + 12:]
    # A stsc run of 0 samples a chunk.
    i = good.index(b"stsc")
    HOSTILE["zerospc.mp4"] = good[:i + 16] + struct.pack(">I", 0) + good[i + 20:]
    # Sync sample 0 (they count from 1).
    HOSTILE["sync0.mp4"] = mp4file.build(stss_override=[0, 11, 21, 31])
    # A cut file: the mdat ends early.
    HOSTILE["short.mp4"] = good[:-100]


_hostile()


@pytest.fixture(scope="module")
def srv(zelva_bin, tmp_path_factory):
    prefix = zh.Prefix(tmp_path_factory.mktemp("mp4") / "prefix")
    files = {
        "first.mp4": mp4file.build(moov_first=True),
        "last.mp4": mp4file.build(moov_first=False),
        "co64.mp4": mp4file.build(moov_first=False, co64=True),
    }
    files.update(HOSTILE)
    for name, data in files.items():
        prefix.write(f"html/m/{name}", data)
    # 32-bit chunk offsets that the rebuild would move past 4 GiB: mdat
    # first and sparse, its last chunk just below 4 GiB.
    _write_offset_overflow(prefix.path("html/m/overflow.mp4"))
    z = zh.Zelva(zelva_bin, prefix)
    port = zh.free_port()
    z.start(zh.http_conf(port, server=SERVER, http="types { video/mp4 mp4; }"), ports=port)
    yield z, port, prefix, files
    z.cleanup()


def _write_offset_overflow(path):
    t = mp4file.Track(1, b"vide", 1000, 2, 100, [8, 8], [(1, 1)])
    ftyp = mp4file.atom(b"ftyp", b"isom", struct.pack(">I", 512))
    last = 0xFFFFFFF0
    data_start = len(ftyp) + 16
    end = last + 8
    moov = mp4file.atom(b"moov", mp4file.full(
        b"mvhd", 0, 0, struct.pack(">IIII", 0, 0, 1000, 200),
        struct.pack(">IH", 0x10000, 0x100), bytes(70), struct.pack(">I", 2)),
        mp4file._trak(t, [data_start, last], co64=False))
    with open(path, "wb") as f:
        f.write(ftyp)
        f.write(struct.pack(">I4sQ", 1, b"mdat", end - len(ftyp)))
        f.write(mp4file.sample_bytes(1, 0, 8))
        f.seek(last)
        f.write(mp4file.sample_bytes(1, 1, 8))
        f.write(moov)


def get(port, path):
    return zh.http_request(port, "GET", path)


def expect_samples(track, tid, first, last):
    assert track["samples"] == [(tid, i) for i in range(first, last)]
    assert track["stts_count"] == last - first


CUTS = [
    # path, video samples, audio samples, movie duration (ms)
    ("/m/first.mp4?start=2.35&end=5", (23, 49), (23, 49), 2650),
    ("/m/last.mp4?start=2.35&end=5", (23, 49), (23, 49), 2650),
    ("/m/co64.mp4?start=2.35&end=5", (23, 49), (23, 49), 2650),
    ("/m/first.mp4?start=2.35", (23, 100), (23, 100), 7650),
    ("/m/first.mp4?end=3", (0, 30), (0, 30), 3000),
    ("/m/first.mp4?start=4&end=2", (40, 100), (40, 100), 6000),
    ("/m/last.mp4?start=0", (0, 100), (0, 100), 10000),
    ("/m/first.mp4?start=0.0509&end=9.95", (0, 99), (0, 99), 9900),
    ("/grow/first.mp4?start=1", (10, 100), (10, 100), 9000),
]


@pytest.mark.parametrize("path,video,audio,duration", CUTS, ids=[c[0] for c in CUTS])
def test_cut_answers_parse_with_the_stretch(srv, path, video, audio, duration):
    _, port, _, _ = srv
    r = get(port, path)
    assert r.status == 200, r.body[:200]
    assert int(r.header("Content-Length")) == len(r.body)
    movie = mp4file.walk(r.body)
    assert movie["mvhd"] == (1000, duration)
    v, a = movie["traks"]
    expect_samples(v, 1, *video)
    expect_samples(a, 2, *audio)
    assert v["stts_duration"] == (video[1] - video[0]) * 100
    assert a["stts_duration"] == (audio[1] - audio[0]) * 800
    # The sync samples are renumbered from the new start.
    assert [s for (s,) in v["stss"]] == [n - video[0] for n in range(1, 101, 10)
                                         if video[0] < n <= video[1]]
    assert v["elst"] is None


def test_start_at_the_previous_key_frame(srv):
    _, port, _, _ = srv
    movie = mp4file.walk(get(port, "/key/first.mp4?start=2.35&end=5").body)
    v, a = movie["traks"]
    # Sample 23 is not a sync sample: the video starts at sample 20 and an
    # edit list hides the 300 ms before the asked-for start.
    expect_samples(v, 1, 20, 49)
    expect_samples(a, 2, 23, 49)
    assert v["elst"][2:] == (2650, 300)
    assert v["duration"] == 2950
    assert a["elst"] is None


@pytest.mark.parametrize("path", [
    "/m/first.mp4", "/m/first.mp4?start=0", "/m/first.mp4?start=1..2",
    "/m/first.mp4?start=1x", "/m/first.mp4?start=", "/m/first.mp4?end=0",
])
def test_whole_file(srv, path):
    _, port, _, files = srv
    r = get(port, path)
    assert r.status == 200
    assert r.body == files["first.mp4"]


HOSTILE_CASES = [
    ("/m/truncated.mp4?start=1", "mp4 atom too large"),
    ("/m/small64.mp4?start=1", "mp4 atom is too small:15"),
    ("/m/count.mp4?start=1", "mp4 stts atom too small"),
    ("/m/zerospc.mp4?start=0&end=1", "zero number of samples in"),
    ("/key/sync0.mp4?start=2.35", "zero sync sample number in mp4 stss atom"),
    ("/m/short.mp4?start=1", "mp4 atom too large"),
    ("/m/first.mp4?start=12.3456789", "mp4 start time exceeds file duration"),
    ("/m/overflow.mp4?start=0", "too large chunk offset in"),
    ("/small/first.mp4?start=1", "you may want to increase mp4_max_buffer_size"),
]


@pytest.mark.parametrize("path,message", HOSTILE_CASES, ids=[c[0] for c in HOSTILE_CASES])
def test_hostile_files_get_500(srv, path, message):
    _, port, prefix, _ = srv
    r = get(port, path)
    assert r.status == 500
    assert message in prefix.error_log()


def test_missing_file_and_method(srv):
    _, port, _, _ = srv
    assert get(port, "/m/none.mp4?start=1").status == 404
    assert zh.http_request(port, "POST", "/m/first.mp4").status == 405
