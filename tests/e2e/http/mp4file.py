"""A minimal MP4 writer and a strict atom walker for the mp4 tests.

`build()` writes a file with one video-like track (sizes in a table, sync
samples, several samples per chunk) and one audio-like track (a uniform
sample size, a sample-to-chunk table with two runs), chunks interleaved in
one mdat, moov first or last, 32- or 64-bit chunk offsets. Every sample's
bytes begin with its track and number, so a walker can tell which samples
an answer carries. `walk()` parses an answer, checks that every container's
size is the sum of its children, and returns per track the tables and the
samples found through stsc, stco/co64 and stsz.
"""

import struct

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf"}


def atom(name: bytes, *parts: bytes) -> bytes:
    body = b"".join(parts)
    return struct.pack(">I4s", 8 + len(body), name) + body


def full(name: bytes, version: int, flags: int, *parts: bytes) -> bytes:
    return atom(name, struct.pack(">I", (version << 24) | flags), *parts)


class Track:
    def __init__(self, tid, handler, timescale, count, duration, sizes, runs, sync=None):
        self.tid = tid
        self.handler = handler
        self.timescale = timescale
        self.count = count
        self.duration = duration          # of every sample
        self.sizes = sizes                # list, or an int (uniform)
        self.runs = runs                  # [(first chunk, samples per chunk)]
        self.sync = sync                  # 1-based numbers or None

    def size(self, i):
        return self.sizes if isinstance(self.sizes, int) else self.sizes[i]

    def chunks(self):
        """[[sample numbers]] per chunk."""
        out, i, c = [], 0, 1
        while i < self.count:
            spc = [s for f, s in self.runs if f <= c][-1]
            out.append(list(range(i, min(i + spc, self.count))))
            i += spc
            c += 1
        return out


def sample_bytes(tid, i, size):
    head = struct.pack(">HH", tid, i)
    return (head + bytes((tid * 31 + i + k) & 0xFF for k in range(size)))[:size]


def default_tracks():
    video = Track(1, b"vide", 1000, 100, 100, [10 + i % 7 for i in range(100)],
                  [(1, 5)], sync=list(range(1, 101, 10)))
    audio = Track(2, b"soun", 8000, 100, 800, 8, [(1, 10), (4, 7)])
    return [video, audio]


def _trak(t, offsets, co64, stss_override=None):
    tkhd = full(b"tkhd", 0, 3, struct.pack(">IIIII", 0, 0, t.tid, 0,
                                           t.count * t.duration * 1000 // t.timescale),
                bytes(8), struct.pack(">HHHH", 0, 0, 0, 0), bytes(36), bytes(8))
    mdhd = full(b"mdhd", 0, 0, struct.pack(">IIII", 0, 0, t.timescale, t.count * t.duration),
                struct.pack(">HH", 0, 0))
    hdlr = full(b"hdlr", 0, 0, bytes(4), t.handler, bytes(12), b"x\0")
    mhd = (full(b"vmhd", 0, 1, bytes(8)) if t.handler == b"vide"
           else full(b"smhd", 0, 0, bytes(4)))
    dinf = atom(b"dinf", full(b"dref", 0, 0, struct.pack(">I", 1), full(b"url ", 0, 1)))
    fmt = b"avc1" if t.handler == b"vide" else b"mp4a"
    stsd = full(b"stsd", 0, 0, struct.pack(">I", 1), atom(fmt, bytes(6), struct.pack(">H", 1)))
    stts = full(b"stts", 0, 0, struct.pack(">III", 1, t.count, t.duration))
    stsc = full(b"stsc", 0, 0, struct.pack(">I", len(t.runs)),
                b"".join(struct.pack(">III", f, s, 1) for f, s in t.runs))
    if isinstance(t.sizes, int):
        stsz = full(b"stsz", 0, 0, struct.pack(">II", t.sizes, t.count))
    else:
        stsz = full(b"stsz", 0, 0, struct.pack(">II", 0, t.count),
                    b"".join(struct.pack(">I", s) for s in t.sizes))
    if co64:
        stco = full(b"co64", 0, 0, struct.pack(">I", len(offsets)),
                    b"".join(struct.pack(">Q", o) for o in offsets))
    else:
        stco = full(b"stco", 0, 0, struct.pack(">I", len(offsets)),
                    b"".join(struct.pack(">I", o) for o in offsets))
    tables = [stsd, stts]
    sync = stss_override if stss_override is not None else t.sync
    if sync is not None:
        tables.append(full(b"stss", 0, 0, struct.pack(">I", len(sync)),
                           b"".join(struct.pack(">I", s) for s in sync)))
    tables += [stsc, stsz, stco]
    stbl = atom(b"stbl", *tables)
    return atom(b"trak", tkhd, atom(b"mdia", mdhd, hdlr, atom(b"minf", mhd, dinf, stbl)))


def build(tracks=None, moov_first=True, co64=False, stss_override=None):
    tracks = tracks or default_tracks()
    ftyp = atom(b"ftyp", b"isom", struct.pack(">I", 512), b"isomiso2")
    chunk_lists = [t.chunks() for t in tracks]
    order = []
    for k in range(max(len(c) for c in chunk_lists)):
        for ti, cl in enumerate(chunk_lists):
            if k < len(cl):
                order.append((ti, k))
    payload = {}
    data = b""
    for ti, k in order:
        payload[(ti, k)] = len(data)
        t = tracks[ti]
        data += b"".join(sample_bytes(t.tid, i, t.size(i)) for i in chunk_lists[ti][k])

    def moov(base):
        traks = []
        for ti, t in enumerate(tracks):
            offs = [base + payload[(ti, k)] for k in range(len(chunk_lists[ti]))]
            traks.append(_trak(t, offs, co64, stss_override if ti == 0 else None))
        mvhd = full(b"mvhd", 0, 0, struct.pack(">IIII", 0, 0, 1000,
                                               max(t.count * t.duration * 1000 // t.timescale
                                                   for t in tracks)),
                    struct.pack(">IH", 0x10000, 0x100), bytes(10), bytes(36), bytes(24),
                    struct.pack(">I", len(tracks) + 1))
        return atom(b"moov", mvhd, *traks)

    mdat_header = struct.pack(">I4s", 8 + len(data), b"mdat")
    if moov_first:
        size = len(moov(0))
        return ftyp + moov(len(ftyp) + size + 8) + mdat_header + data
    return ftyp + mdat_header + data + moov(len(ftyp) + 8)


def children(buf, start, end):
    out = []
    pos = start
    while pos < end:
        size, name = struct.unpack(">I4s", buf[pos:pos + 8])
        hdr = 8
        if size == 1:
            size = struct.unpack(">Q", buf[pos + 8:pos + 16])[0]
            hdr = 16
        assert size >= hdr and pos + size <= end, (name, size, pos, end)
        out.append((name, pos + hdr, pos + size))
        pos += size
    assert pos == end
    return out


def walk(buf):
    """The answer's movie: {'mvhd': (timescale, duration), 'traks': [...]}."""
    top = children(buf, 0, len(buf))
    names = [n for n, _, _ in top]
    assert names in ([b"ftyp", b"moov", b"mdat"], [b"moov", b"mdat"]), names
    moov = [a for a in top if a[0] == b"moov"][0]
    res = {"traks": []}

    def tree(s, e):
        d = {}
        for n, cs, ce in children(buf, s, e):
            d.setdefault(n, []).append((cs, ce))
            if n in CONTAINERS:
                d[n + b"/"] = tree(cs, ce) if n != b"dinf" else {}
        return d

    for n, s, e in children(buf, moov[1], moov[2]):
        if n == b"mvhd":
            res["mvhd"] = struct.unpack(">II", buf[s + 12:s + 20])
        elif n == b"trak":
            res["traks"].append(_track(buf, s, e))
    return res


def _find(buf, s, e, path):
    for n, cs, ce in children(buf, s, e):
        if n == path[0]:
            return (cs, ce) if len(path) == 1 else _find(buf, cs, ce, path[1:])
    return None


def _table(buf, box, fmt):
    if box is None:
        return None
    s, e = box
    count = struct.unpack(">I", buf[s + 4:s + 8])[0]
    step = struct.calcsize(fmt)
    assert 8 + count * step == e - s, (fmt, count, e - s)
    return [struct.unpack(fmt, buf[s + 8 + i * step:s + 8 + (i + 1) * step]) for i in range(count)]


def _track(buf, s, e):
    st = [b"mdia", b"minf", b"stbl"]
    t = {}
    md = _find(buf, s, e, [b"mdia", b"mdhd"])
    t["timescale"], t["duration"] = struct.unpack(">II", buf[md[0] + 12:md[0] + 20])
    t["stts"] = _table(buf, _find(buf, s, e, st + [b"stts"]), ">II")
    t["stss"] = _table(buf, _find(buf, s, e, st + [b"stss"]), ">I")
    t["ctts"] = _find(buf, s, e, st + [b"ctts"])
    t["stsc"] = _table(buf, _find(buf, s, e, st + [b"stsc"]), ">III")
    box = _find(buf, s, e, st + [b"stsz"])
    uniform, count = struct.unpack(">II", buf[box[0] + 4:box[0] + 12])
    if uniform:
        assert box[1] - box[0] == 12
        sizes = [uniform] * count
    else:
        assert box[1] - box[0] == 12 + 4 * count
        sizes = [struct.unpack(">I", buf[box[0] + 12 + 4 * i:box[0] + 16 + 4 * i])[0]
                 for i in range(count)]
    t["sizes"] = sizes
    co = _table(buf, _find(buf, s, e, st + [b"stco"]), ">I")
    if co is None:
        co = _table(buf, _find(buf, s, e, st + [b"co64"]), ">Q")
    offsets = [o for (o,) in co]
    elst = _find(buf, s, e, [b"edts", b"elst"])
    t["elst"] = struct.unpack(">IIQQ", buf[elst[0]:elst[0] + 24]) if elst else None
    # The samples, chunk by chunk.
    stsc = t["stsc"]
    samples = []
    k = 0
    for c, off in enumerate(offsets, 1):
        spc = [sp for f, sp, _ in stsc if f <= c][-1]
        for _ in range(spc):
            size = sizes[k]
            assert off + size <= len(buf)
            samples.append(struct.unpack(">HH", buf[off:off + 4]))
            off += size
            k += 1
    assert k == len(sizes), (k, len(sizes))
    t["samples"] = samples
    t["stts_count"] = sum(c for c, _ in t["stts"])
    t["stts_duration"] = sum(c * d for c, d in t["stts"])
    return t
