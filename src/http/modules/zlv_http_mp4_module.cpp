// zlv_http_mp4_module.cpp -- `mp4`: MP4 pseudo-streaming (`mp4_buffer_size`,
// `mp4_max_buffer_size`, `mp4_start_key_frame`). A request with "start"
// and/or "end" (seconds) gets a new, complete MP4 file for that stretch:
// the file's ftyp, a moov whose sample tables describe only the stretch,
// and a new mdat header followed by the matching byte range of the stored
// media data, read straight from the file. Without such arguments the file
// goes out whole, like a static file.
//
// The atoms are read into one buffer; the moov is read whole and the
// pieces of the answer (headers, tables) point into it, rewritten in place.
// Every size, count and offset read from the file is checked against the
// bytes that hold it before it is used: a hostile file gets 500 and a log
// line, never a read outside the buffer.
//
// Subtle: samples are numbered from 0 here, sync samples and chunks from 1
// as in the file. Chunk offsets are moved twice: first by the bytes of the
// samples cut from the start and end chunks (counted at the uniform size
// when stsz has no table), then all by the same adjustment, so that they
// point into the new mdat; an stco offset that leaves 32 bits is refused.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_mp4_module.h"

#include <algorithm>
#include <limits>

// Cuts a stretch out of an MP4 file: the request handler turns the time arguments into
// milliseconds, a parser walks the file's atoms, and a second pass rewrites them and links the
// answer. One record per request carries the read buffer, the file offset and the output pieces;
// one record per track gathers what its atoms leave behind. Parsing is driven by tables of names
// and readers that nest as the containers do, and it ends before processing begins. A track is
// then cropped in a fixed order, from times to samples, samples to chunks and chunks to bytes,
// because the later steps use numbers found by the earlier ones. Chunk offsets get their final
// move last, once the size of the new headers is known.
extern zlv_module_t zlv_http_mp4_module;

namespace {

// Room added behind a moov that comes before the mdat, and the read size used after such a moov.
// What follows it is walked by its headers, so small reads are enough.
constexpr size_t ZLV_HTTP_MP4_MOOV_BUFFER_EXCESS = 4096;
// Largest ftyp payload accepted, not counting its 8-byte header; the payload is copied into memory
// of its own.
constexpr size_t ZLV_HTTP_MP4_FTYP_MAX = 1024;

// The pieces of a track, in the order they go out.
enum {
    // The output chain is built by walking these numbers upwards, so their order is the order of
    // the bytes sent. The shared table reader stores a table under its header's number plus one,
    // so a header and its data must stay neighbours.
    ZLV_HTTP_MP4_TRAK_ATOM = 0,
    ZLV_HTTP_MP4_TKHD_ATOM,
    ZLV_HTTP_MP4_EDTS_ATOM,
    ZLV_HTTP_MP4_ELST_ATOM,
    ZLV_HTTP_MP4_MDIA_ATOM,
    ZLV_HTTP_MP4_MDHD_ATOM,
    ZLV_HTTP_MP4_HDLR_ATOM,
    ZLV_HTTP_MP4_MINF_ATOM,
    ZLV_HTTP_MP4_VMHD_ATOM,
    ZLV_HTTP_MP4_SMHD_ATOM,
    ZLV_HTTP_MP4_DINF_ATOM,
    ZLV_HTTP_MP4_STBL_ATOM,
    ZLV_HTTP_MP4_STSD_ATOM,
    ZLV_HTTP_MP4_STTS_ATOM,
    ZLV_HTTP_MP4_STTS_DATA,
    ZLV_HTTP_MP4_STSS_ATOM,
    ZLV_HTTP_MP4_STSS_DATA,
    ZLV_HTTP_MP4_CTTS_ATOM,
    ZLV_HTTP_MP4_CTTS_DATA,
    ZLV_HTTP_MP4_STSC_ATOM,
    // The start and end slots hold one made-up entry each, for a first or last chunk that is kept
    // in part. They stay empty when the cut falls on a chunk border or when the table's own entry
    // can be changed in place.
    ZLV_HTTP_MP4_STSC_START,
    ZLV_HTTP_MP4_STSC_DATA,
    ZLV_HTTP_MP4_STSC_END,
    ZLV_HTTP_MP4_STSZ_ATOM,
    ZLV_HTTP_MP4_STSZ_DATA,
    ZLV_HTTP_MP4_STCO_ATOM,
    ZLV_HTTP_MP4_STCO_DATA,
    ZLV_HTTP_MP4_CO64_ATOM,
    ZLV_HTTP_MP4_CO64_DATA,
    ZLV_HTTP_MP4_LAST_ATOM = ZLV_HTTP_MP4_CO64_DATA
};

// Settings of one location. The fields hold unset markers until the merge gives them an inherited
// or a default value.
struct zlv_http_mp4_conf_t {
    size_t buffer_size;
    size_t max_buffer_size;
    zlv_flag_t start_key_frame;
};

// One track, allocated zeroed, so an empty buffer pointer in the output slots means "atom not met
// yet". Readers fill the slots, counts and kept sizes; the crop steps then narrow the buffers and
// compute the sample, chunk and byte ranges.
struct zlv_http_mp4_trak_t {
    uint32_t timescale;
    // The counts begin as the numbers stated in the file and are reduced along with the tables, so
    // that they can be written back into the rebuilt headers.
    uint32_t time_to_sample_entries;
    uint32_t sample_to_chunk_entries;
    uint32_t sync_samples_entries;
    uint32_t composition_offset_entries;
    uint32_t sample_sizes_entries;
    uint32_t chunks;
    uint32_t uniform_sample_size;

    // Half-open ranges counted from 0: the start is kept, the end is the first one left out.
    // Samples 150 to 400 are 250 samples. The end values are set when a length was requested.
    zlv_uint_t start_sample;
    zlv_uint_t end_sample;
    zlv_uint_t start_chunk;
    zlv_uint_t end_chunk;
    // For a cut inside a chunk: how many samples of the first chunk are skipped, and how many
    // samples of the last chunk are kept. The two sizes below are the same samples in bytes.
    zlv_uint_t start_chunk_samples;
    zlv_uint_t end_chunk_samples;
    uint64_t start_chunk_samples_size;
    uint64_t end_chunk_samples_size;

    // The duration and the prefix are in the track's own timescale, the movie duration in that of
    // mvhd. The prefix is the time between the key frame the answer begins at and the requested
    // start.
    uint64_t duration;
    uint64_t prefix;
    uint64_t movie_duration;

    // The bytes of the stored file that this track needs, from the first kept sample to behind the
    // last; the answer's mdat covers the union of these ranges over the kept tracks.
    zlv_off_t start_offset;
    zlv_off_t end_offset;

    // Running size of the track in the answer. It grows from the innermost container outwards, so
    // at the moment a container's header is written it equals that container's size.
    size_t size;
    size_t tkhd_size;
    size_t mdhd_size;
    size_t hdlr_size;
    size_t vmhd_size;
    size_t smhd_size;
    size_t dinf_size;

    // Chain links and buffers live in the track record and are indexed by piece number. The links
    // point at these buffers, so the record must not move once pieces are set.
    zlv_chain_t out[ZLV_HTTP_MP4_LAST_ATOM + 1];
    zlv_buf_t bufs[ZLV_HTTP_MP4_LAST_ATOM + 1];

    // Backing memory for atoms and entries that have no counterpart in the file: an edit list of 8
    // + 36 bytes and two chunk entries of 12 bytes. Buffers point here, so it must last until the
    // answer is sent.
    u_char edts_atom[44];
    u_char stsc_start_chunk_entry[12];
    u_char stsc_end_chunk_entry[12];
};

// The state of one rebuild, allocated from the request's pool. It owns the links, buffers and
// small headers that the output chain refers to, so it has to live as long as the request is
// sending.
struct zlv_http_mp4_file_t {
    zlv_file_t file;

    u_char *buffer;
    u_char *buffer_limit; // end of the allocated memory
    // Reads go to buffer_start, which moves behind the moov once track pieces point into it. The
    // bytes between buffer_pos and buffer_end are unread, and buffer_pos corresponds to the file
    // position in offset while any are left.
    u_char *buffer_start;
    u_char *buffer_pos;
    u_char *buffer_end;
    size_t buffer_size;
    size_t max_buffer_size;
    zlv_flag_t start_key_frame;

    // The file position of the next unread byte and the file's size. A reader that needs nothing
    // more sets offset to end, which stops the top-level walk.
    zlv_off_t offset;
    zlv_off_t end;
    zlv_off_t content_length;
    // Both in milliseconds. A length of 0 means that no end was asked for, so the stretch runs to
    // the end of the file.
    zlv_uint_t start;
    zlv_uint_t length;
    uint32_t timescale;
    zlv_http_request_t *request;
    zlv_array_t trak;

    // Sizes as they will be sent, headers included. Together with the mdat header they give the
    // place where the media bytes begin in the answer.
    size_t ftyp_size;
    size_t moov_size;

    zlv_chain_t *out;
    zlv_chain_t ftyp_atom;
    zlv_chain_t moov_atom;
    zlv_chain_t mvhd_atom;
    zlv_chain_t mdat_atom;
    zlv_chain_t mdat_data;

    zlv_buf_t ftyp_atom_buf;
    zlv_buf_t moov_atom_buf;
    zlv_buf_t mvhd_atom_buf;
    zlv_buf_t mdat_atom_buf;
    zlv_buf_t mdat_data_buf;

    u_char moov_atom_header[8];
    // Sixteen bytes, so that a media range too large for a 32-bit size can carry its size in 64
    // bits.
    u_char mdat_atom_header[16];

    // These detect duplicates and tell which of moov and mdat came first, which decides how much
    // must be read and kept. trak_ready says that the track array has been initialized and may be
    // looked at.
    unsigned ftyp_seen : 1;
    unsigned moov_seen : 1;
    unsigned mdat_seen : 1;
    unsigned mvhd_seen : 1;
    unsigned trak_ready : 1;
};

// Declared ahead because the reader type below takes an entry, while the entry itself holds a
// reader.
struct zlv_http_mp4_atom_handler_t;

// A reader starts with the buffer position and file offset at the atom's data and gets the data
// size without the header. On ZLV_OK it must have moved the offset past the atom, or the walk
// would take its data for the next header. Any other result stops the walk and is passed up.
typedef zlv_int_t (*zlv_http_mp4_atom_reader_pt)(zlv_http_mp4_file_t *mp4,
                                                 const zlv_http_mp4_atom_handler_t *atom,
                                                 uint64_t atom_data_size);

// An atom a container may hold and its reader. The shared readers (kept,
// table and container atoms) take what differs from the rest of the entry.
struct zlv_http_mp4_atom_handler_t {
    // A null name ends a table of entries.
    const char *name;
    zlv_http_mp4_atom_reader_pt handler;
    zlv_uint_t n;                                // the piece in trak->out
    const char *dup;                             // named when duplicated
    size_t zlv_http_mp4_trak_t::*size;           // kept: its size
    size_t entry_size;                           // table: one entry's
    uint32_t zlv_http_mp4_trak_t::*entries;      // table: its count
    const char *debug;                           // table: the count's debug line
    const zlv_http_mp4_atom_handler_t *children; // container
};

// --- big-endian numbers ---

inline uint32_t
zlv_mp4_get_32(const u_char *p)
{
    // The casts come before the shifts: a byte promotes to int, and shifting one of 0x80 or more
    // by 24 would reach the sign bit. The bytes 00 00 01 02 give 258.
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

inline uint64_t
zlv_mp4_get_64(const u_char *p)
{
    return ((uint64_t) zlv_mp4_get_32(p) << 32) | zlv_mp4_get_32(p + 4);
}

inline void
zlv_mp4_set_32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;
}

inline void
zlv_mp4_set_64(u_char *p, uint64_t v)
{
    zlv_mp4_set_32(p, (uint32_t) (v >> 32));
    zlv_mp4_set_32(p + 4, (uint32_t) v);
}

// Writes a plain 8-byte header. The cast cuts a size above 32 bits, so the caller has to keep it
// in range or write the 64-bit form itself.
inline void
zlv_mp4_set_atom(u_char *p, size_t size, const char *name)
{
    zlv_mp4_set_32(p, (uint32_t) size);
    zlv_memcpy(p + 4, name, 4);
}

// ms in a timescale, saturated rather than wrapped.
inline uint64_t
zlv_mp4_scale(zlv_uint_t ms, uint32_t timescale)
{
    // The product is formed in 128 bits, so a large time and a large timescale cannot wrap before
    // the division. The result is rounded down: 90500 ms at 90000 units per second is 8145000
    // units, and 1 ms at 600 is 0.
    unsigned __int128 v = (unsigned __int128) ms * timescale / 1000;
    return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                    : (uint64_t) v;
}

// Used for debug lines. A timescale of zero, which the file may state, gives 0.0 instead of a
// division by zero.
inline double
zlv_mp4_seconds(uint64_t t, uint32_t timescale)
{
    return timescale ? (double) t / timescale : 0.0;
}

// What remains of a movie, track or media duration after the requested
// start, cut to the requested length. The caller has checked that the
// start lies inside.
uint64_t
zlv_mp4_kept_duration(const zlv_http_mp4_file_t *mp4, uint64_t duration, uint64_t start_time,
                      uint32_t timescale)
{
    assert(duration >= start_time);
    duration -= start_time;

    // With 60000 units in total and a start at 20000, 40000 remain. A length of 15000 cuts that to
    // 15000, while one of 50000 changes nothing, since a stretch cannot outlast its source.
    if (mp4->length) {
        uint64_t length_time = zlv_mp4_scale(mp4->length, timescale);
        if (duration > length_time) {
            duration = length_time;
        }
    }

    return duration;
}

// mvhd and mdhd keep their timescale and duration at the same places:
// 32-bit fields in version 0, a 64-bit duration in version 1.
void
zlv_mp4_get_times(const u_char *data, uint32_t *timescale, uint64_t *duration)
{
    if (data[0] == 0) {
        *timescale = zlv_mp4_get_32(data + 12);
        *duration = zlv_mp4_get_32(data + 16);
    } else {
        *timescale = zlv_mp4_get_32(data + 20);
        *duration = zlv_mp4_get_64(data + 24);
    }
}

// A version 0 field holds at most 2^32 - 1 units.
void
zlv_mp4_set_duration(u_char *data, size_t off32, size_t off64, uint64_t duration)
{
    if (data[0] == 0) {
        zlv_mp4_set_32(data + off32, duration > 0xffffffff ? 0xffffffff : (uint32_t) duration);
    } else {
        zlv_mp4_set_64(data + off64, duration);
    }
}

const char *
zlv_mp4_name(zlv_http_mp4_file_t *mp4)
{
    return (const char *) mp4->file.name.data;
}

#define zlv_mp4_error(mp4, ...) zlv_log_error(ZLV_LOG_ERR, (mp4)->file.log, 0, __VA_ARGS__)

#define zlv_mp4_debug(mp4, ...) zlv_log_debug(ZLV_LOG_DEBUG_HTTP, (mp4)->file.log, 0, __VA_ARGS__)

// --- reading ---

// Makes `size` bytes from the current offset available at buffer_pos.
zlv_int_t
zlv_http_mp4_read(zlv_http_mp4_file_t *mp4, size_t size)
{
    // Bytes that are already loaded are used as they are, so a small atom header costs no read of
    // its own. After a skip beyond the buffer nothing is left here, and the code below loads from
    // the new offset.
    if (mp4->buffer_pos && (size_t) (mp4->buffer_end - mp4->buffer_pos) >= size) {
        return ZLV_OK;
    }

    // Near the end of the file the read shrinks to what is left. The smaller size is kept for
    // later reads, which start further on and have no more to read either.
    if (mp4->offset + (zlv_off_t) mp4->buffer_size > mp4->end) {
        mp4->buffer_size = (size_t) (mp4->end - mp4->offset);
    }

    if (mp4->buffer_size < size) {
        zlv_mp4_error(mp4, "\"%s\" mp4 file truncated", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // New memory is taken when there is none or when the room behind buffer_start is too small.
    // The old block is not freed here, because track pieces may point into it.
    if (mp4->buffer == nullptr
        || (size_t) (mp4->buffer_limit - mp4->buffer_start) < mp4->buffer_size) {
        mp4->buffer =
            (u_char *) zlv_palloc(mp4->request->pool, mp4->buffer_size ? mp4->buffer_size : 1);
        if (mp4->buffer == nullptr) {
            return ZLV_ERROR;
        }

        mp4->buffer_start = mp4->buffer;
        mp4->buffer_limit = mp4->buffer + mp4->buffer_size;
    }

    // Loads from the current offset, not from where the last read stopped, so bytes still unread
    // in the buffer are read again along with the new ones. Pointers taken from buffer_pos before
    // this call no longer match the file position.
    ssize_t n = zlv_read_file(&mp4->file, mp4->buffer_start, mp4->buffer_size, mp4->offset);

    if (n == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // The size was already limited to the known file size, so a short read means that the file
    // changed or was cut since it was opened.
    if ((size_t) n != mp4->buffer_size) {
        zlv_log_error(ZLV_LOG_CRIT, mp4->file.log, 0,
                      zlv_read_file_n " read only %z of %z from \"%s\"", n, mp4->buffer_size,
                      zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    mp4->buffer_pos = mp4->buffer_start;
    mp4->buffer_end = mp4->buffer_start + mp4->buffer_size;

    return ZLV_OK;
}

// Moves past n bytes of the current atom; the buffer position never leaves
// what the buffer holds (the next read refills it at the offset).
void
zlv_http_mp4_next(zlv_http_mp4_file_t *mp4, uint64_t n)
{
    if (mp4->buffer_pos == nullptr || n > (uint64_t) (mp4->buffer_end - mp4->buffer_pos)) {
        mp4->buffer_pos = mp4->buffer_end;
    } else {
        mp4->buffer_pos += n;
    }

    // The offset moves by the full amount even when the buffer ends earlier, which is how an mdat
    // of any size is skipped without reading it.
    mp4->offset += (zlv_off_t) n;
}

// The 8 bytes before the data of the atom being read: where its (rebuilt)
// header goes. With a 64-bit size these are the size's bytes, which the
// rebuild overwrites with a 32-bit header.
inline u_char *
zlv_http_mp4_header(zlv_http_mp4_file_t *mp4)
{
    return mp4->buffer_pos - 8;
}

// Walks the atoms in the next atom_data_size bytes and hands those named in the table to their
// readers; the others are skipped whole. It serves the file itself and each container. Sizes are
// checked against the enclosing range before a reader runs, so a child cannot claim bytes beyond
// its parent.
zlv_int_t
zlv_http_mp4_read_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *atom,
                       uint64_t atom_data_size)
{
    zlv_off_t end = mp4->offset + (zlv_off_t) atom_data_size;

    // Readers move the offset. The moov and mdat readers also jump to the end of the file when
    // nothing further is needed, which ends this loop at the top level.
    while (mp4->offset < end) {
        // A header that does not fit the container is refused before it is
        // read: a read past a container inside moov would refill the
        // buffer that holds moov.
        if (end - mp4->offset < 4) {
            zlv_mp4_error(mp4, "\"%s\" mp4 atom is too small:%uL", zlv_mp4_name(mp4),
                          (uint64_t) (end - mp4->offset));
            return ZLV_ERROR;
        }

        if (zlv_http_mp4_read(mp4, 4) != ZLV_OK) {
            return ZLV_ERROR;
        }

        uint64_t atom_size = zlv_mp4_get_32(mp4->buffer_pos);
        size_t atom_header_size = 8;

        // A size of 0 ends the list. The offset stays on this atom: container readers then seek to
        // their own end, while at the top level parsing stops with what was found so far.
        if (atom_size == 0) {
            zlv_mp4_debug(mp4, "mp4 atom end");
            return ZLV_OK;
        }

        // A size of 1 announces a 64-bit size behind the name; other values below 8 could not even
        // cover the header.
        if (atom_size < 8) {
            if (atom_size != 1) {
                zlv_mp4_error(mp4, "\"%s\" mp4 atom is too small:%uL", zlv_mp4_name(mp4),
                              atom_size);
                return ZLV_ERROR;
            }

            if (end - mp4->offset < 16) {
                zlv_mp4_error(mp4, "\"%s\" mp4 atom is too small:%uL", zlv_mp4_name(mp4),
                              atom_size);
                return ZLV_ERROR;
            }

            if (zlv_http_mp4_read(mp4, 16) != ZLV_OK) {
                return ZLV_ERROR;
            }

            atom_size = zlv_mp4_get_64(mp4->buffer_pos + 8);
            atom_header_size = 16;

            // The 64-bit size includes its 16-byte header. A smaller value would make the
            // subtraction that yields the data size wrap around.
            if (atom_size < 16) {
                zlv_mp4_error(mp4, "\"%s\" mp4 atom is too small:%uL", zlv_mp4_name(mp4),
                              atom_size);
                return ZLV_ERROR;
            }
        }

        if (end - mp4->offset < 8) {
            zlv_mp4_error(mp4, "\"%s\" mp4 atom is too small:%uL", zlv_mp4_name(mp4), atom_size);
            return ZLV_ERROR;
        }

        if (zlv_http_mp4_read(mp4, 8) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // Taken after the last read, since a refill resets the buffer position.
        u_char *atom_name = mp4->buffer_pos + 4;

        zlv_mp4_debug(mp4, "mp4 atom: %*s @%O:%uL", (size_t) 4, atom_name, mp4->offset, atom_size);

        // The first test keeps the sum in the second from overflowing a signed offset when the
        // 64-bit size is huge.
        if (atom_size > (uint64_t) (std::numeric_limits<zlv_off_t>::max() - mp4->offset)
            || mp4->offset + (zlv_off_t) atom_size > end)
        {
            zlv_mp4_error(mp4, "\"%s\" mp4 atom too large:%uL", zlv_mp4_name(mp4), atom_size);
            return ZLV_ERROR;
        }

        bool found = false;

        for (const zlv_http_mp4_atom_handler_t *a = atom; a->name; a++) {
            if (zlv_memcmp(atom_name, a->name, 4) != 0) {
                continue;
            }

            // The whole header is in the buffer (8 or 16 bytes were read).
            mp4->buffer_pos += atom_header_size;
            mp4->offset += (zlv_off_t) atom_header_size;

            // The entry is passed along, so a shared reader can learn its piece number and fields
            // from it. Results other than ZLV_OK leave the walk at once, including ZLV_DECLINED,
            // which drops a track or the whole rebuild further up.
            zlv_int_t rc = a->handler(mp4, a, atom_size - atom_header_size);
            if (rc != ZLV_OK) {
                return rc;
            }

            found = true;
            break;
        }

        if (!found) {
            zlv_http_mp4_next(mp4, atom_size);
        }
    }

    return ZLV_OK;
}

// Ends a container's reading at its end, whatever its children did (a size
// 0 ends their list early). The container lies in the buffer.
void
zlv_http_mp4_seek_in_buffer(zlv_http_mp4_file_t *mp4, u_char *data, zlv_off_t offset,
                            uint64_t atom_data_size)
{
    mp4->buffer_pos = data + atom_data_size;
    mp4->offset = offset + (zlv_off_t) atom_data_size;
}

// Readers below trak get no track argument: the track being read is the last one pushed. A null
// result means that no track has been pushed yet.
zlv_http_mp4_trak_t *
zlv_http_mp4_last_trak(zlv_http_mp4_file_t *mp4)
{
    if (!mp4->trak_ready || mp4->trak.nelts == 0) {
        return nullptr;
    }

    return ((zlv_http_mp4_trak_t **) mp4->trak.elts)[mp4->trak.nelts - 1];
}

// A piece of a track: `len` bytes at `pos` in the buffer.
void
zlv_http_mp4_piece(zlv_http_mp4_trak_t *trak, zlv_uint_t n, u_char *pos, size_t len)
{
    zlv_buf_t *b = &trak->bufs[n];
    zlv_memzero(b, sizeof(zlv_buf_t));
    b->temporary = 1;
    b->pos = pos;
    b->last = pos + len;
    b->start = pos;
    b->end = pos + len;
    trak->out[n].buf = b;
}

zlv_int_t zlv_http_mp4_read_ftyp_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_moov_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_mdat_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_mvhd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_trak_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_cmov_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_tkhd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_mdhd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_stsd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_stsc_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_stsz_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);

// The kept, table and container atoms' readers are shared, defined below.
zlv_int_t zlv_http_mp4_read_kept_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_table_atom(zlv_http_mp4_file_t *mp4,
                                       const zlv_http_mp4_atom_handler_t *,
                                       uint64_t atom_data_size);
zlv_int_t zlv_http_mp4_read_container(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                                      uint64_t atom_data_size);

using zlv_http_mp4_trak_size_t = size_t zlv_http_mp4_trak_t::*;
using zlv_http_mp4_trak_count_t = uint32_t zlv_http_mp4_trak_t::*;

// An atom kept whole as piece `n`, its size in `size`.
constexpr zlv_http_mp4_atom_handler_t
zlv_http_mp4_kept(const char *name, zlv_uint_t n, const char *dup, zlv_http_mp4_trak_size_t size)
{
    return {name, zlv_http_mp4_read_kept_atom, n, dup, size, 0, nullptr, nullptr, nullptr};
}

// A table atom: header piece `n`, table piece n + 1 of `entry_size`-byte
// entries, their count in `entries`.
constexpr zlv_http_mp4_atom_handler_t
zlv_http_mp4_table(const char *name, zlv_uint_t n, const char *dup, size_t entry_size,
                   zlv_http_mp4_trak_count_t entries, const char *debug,
                   zlv_http_mp4_atom_reader_pt reader = zlv_http_mp4_read_table_atom)
{
    return {name, reader, n, dup, nullptr, entry_size, entries, debug, nullptr};
}

// A container whose 8-byte header is piece `n`.
constexpr zlv_http_mp4_atom_handler_t
zlv_http_mp4_container(const char *name, zlv_uint_t n, const zlv_http_mp4_atom_handler_t *children)
{
    return {name, zlv_http_mp4_read_container, n, name, nullptr, 0, nullptr, nullptr, children};
}

// Atoms of the sample table that are missing here are skipped and do not appear in the answer. The
// two chunk offset atoms share one count and one duplicate name, since a track may hold either but
// not both.
const zlv_http_mp4_atom_handler_t zlv_http_mp4_stbl_atoms[] = {
    {"stsd", zlv_http_mp4_read_stsd_atom},
    zlv_http_mp4_table("stts", ZLV_HTTP_MP4_STTS_ATOM, "stts", 8,
                       &zlv_http_mp4_trak_t::time_to_sample_entries,
                       "mp4 time-to-sample entries:%uD"),
    zlv_http_mp4_table("stss", ZLV_HTTP_MP4_STSS_ATOM, "stss", 4,
                       &zlv_http_mp4_trak_t::sync_samples_entries, "sync sample entries:%uD"),
    zlv_http_mp4_table("ctts", ZLV_HTTP_MP4_CTTS_ATOM, "ctts", 8,
                       &zlv_http_mp4_trak_t::composition_offset_entries,
                       "composition offset entries:%uD"),
    zlv_http_mp4_table("stsc", ZLV_HTTP_MP4_STSC_ATOM, "stsc", 12,
                       &zlv_http_mp4_trak_t::sample_to_chunk_entries, "sample-to-chunk entries:%uD",
                       zlv_http_mp4_read_stsc_atom),
    {"stsz", zlv_http_mp4_read_stsz_atom},
    zlv_http_mp4_table("stco", ZLV_HTTP_MP4_STCO_ATOM, "stco/co64", 4, &zlv_http_mp4_trak_t::chunks,
                       "chunks:%uD"),
    zlv_http_mp4_table("co64", ZLV_HTTP_MP4_CO64_ATOM, "stco/co64", 8, &zlv_http_mp4_trak_t::chunks,
                       "chunks:%uD"),
    {nullptr, nullptr}};

const zlv_http_mp4_atom_handler_t zlv_http_mp4_minf_atoms[] = {
    zlv_http_mp4_kept("vmhd", ZLV_HTTP_MP4_VMHD_ATOM, "vmhd/smhd", &zlv_http_mp4_trak_t::vmhd_size),
    zlv_http_mp4_kept("smhd", ZLV_HTTP_MP4_SMHD_ATOM, "vmhd/smhd", &zlv_http_mp4_trak_t::smhd_size),
    zlv_http_mp4_kept("dinf", ZLV_HTTP_MP4_DINF_ATOM, "dinf", &zlv_http_mp4_trak_t::dinf_size),
    zlv_http_mp4_container("stbl", ZLV_HTTP_MP4_STBL_ATOM, zlv_http_mp4_stbl_atoms),
    {nullptr, nullptr}};

const zlv_http_mp4_atom_handler_t zlv_http_mp4_mdia_atoms[] = {
    {"mdhd", zlv_http_mp4_read_mdhd_atom},
    zlv_http_mp4_kept("hdlr", ZLV_HTTP_MP4_HDLR_ATOM, "hdlr", &zlv_http_mp4_trak_t::hdlr_size),
    zlv_http_mp4_container("minf", ZLV_HTTP_MP4_MINF_ATOM, zlv_http_mp4_minf_atoms),
    {nullptr, nullptr}};

// Any edit list of the source is not listed, so it is left out. When the answer starts at an
// earlier key frame, a new one is built for the track.
const zlv_http_mp4_atom_handler_t zlv_http_mp4_trak_atoms[] = {
    {"tkhd", zlv_http_mp4_read_tkhd_atom},
    zlv_http_mp4_container("mdia", ZLV_HTTP_MP4_MDIA_ATOM, zlv_http_mp4_mdia_atoms),
    {nullptr, nullptr}};

const zlv_http_mp4_atom_handler_t zlv_http_mp4_moov_atoms[] = {
    {"mvhd", zlv_http_mp4_read_mvhd_atom},
    {"trak", zlv_http_mp4_read_trak_atom},
    {"cmov", zlv_http_mp4_read_cmov_atom},
    {nullptr, nullptr}};

const zlv_http_mp4_atom_handler_t zlv_http_mp4_atoms[] = {{"ftyp", zlv_http_mp4_read_ftyp_atom},
                                                          {"moov", zlv_http_mp4_read_moov_atom},
                                                          {"mdat", zlv_http_mp4_read_mdat_atom},
                                                          {nullptr, nullptr}};

zlv_int_t
zlv_http_mp4_read_ftyp_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_mp4_debug(mp4, "mp4 ftyp atom");

    if (mp4->ftyp_seen) {
        zlv_mp4_error(mp4, "duplicate mp4 ftyp atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // No refill is made here: the payload has to be in the buffer already, as a read of the atom's
    // header normally brings it in.
    if (atom_data_size > ZLV_HTTP_MP4_FTYP_MAX
        || atom_data_size > (uint64_t) (mp4->buffer_end - mp4->buffer_pos))
    {
        zlv_mp4_error(mp4, "\"%s\" mp4 ftyp atom is too large:%uL", zlv_mp4_name(mp4),
                      atom_data_size);
        return ZLV_ERROR;
    }

    size_t atom_size = 8 + (size_t) atom_data_size;

    // Copied out of the read buffer because later reads may overwrite that buffer, while this atom
    // is sent at the very end of the work.
    auto *ftyp = (u_char *) zlv_pnalloc(mp4->request->pool, atom_size);
    if (ftyp == nullptr) {
        return ZLV_ERROR;
    }

    zlv_mp4_set_atom(ftyp, atom_size, "ftyp");
    zlv_memcpy(ftyp + 8, mp4->buffer_pos, (size_t) atom_data_size);

    zlv_buf_t *b = &mp4->ftyp_atom_buf;
    b->temporary = 1;
    b->pos = ftyp;
    b->last = ftyp + atom_size;
    b->start = ftyp;
    b->end = ftyp + atom_size;

    mp4->ftyp_atom.buf = b;
    mp4->ftyp_size = atom_size;
    // Starts the answer's length. The moov and mdat parts are added in the processing step, after
    // the walk is over.
    mp4->content_length = (zlv_off_t) atom_size;
    mp4->ftyp_seen = 1;

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_moov_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_mp4_debug(mp4, "mp4 moov atom");

    if (mp4->moov_seen) {
        zlv_mp4_error(mp4, "duplicate mp4 moov atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // A file with its moov first needs no rebuild for the whole file.
    if (!mp4->mdat_seen && mp4->start == 0 && mp4->length == 0) {
        // Passed up unchanged to the build function, whose caller then sends the stored file as it
        // is.
        return ZLV_DECLINED;
    }

    // A moov that fits the current buffer size is read into the existing memory. A larger one
    // needs a buffer of its own, up to the configured maximum. Freeing the old block is possible
    // because no track piece points into it yet and ftyp was copied.
    if (atom_data_size > mp4->buffer_size) {
        if (atom_data_size > mp4->max_buffer_size) {
            zlv_mp4_error(mp4,
                          "\"%s\" mp4 moov atom is too large:%uL, you may want to increase "
                          "mp4_max_buffer_size",
                          zlv_mp4_name(mp4), atom_data_size);
            return ZLV_ERROR;
        }

        if (mp4->buffer) {
            zlv_pfree(mp4->request->pool, mp4->buffer);
        }

        mp4->buffer = nullptr;
        mp4->buffer_pos = nullptr;
        mp4->buffer_end = nullptr;
        mp4->buffer_limit = nullptr;

        // When the mdat is still to come, some extra bytes are read too, so its header is often in
        // memory already. After an mdat nothing behind the moov is read, so the exact size is
        // enough.
        mp4->buffer_size =
            (size_t) atom_data_size + (mp4->mdat_seen ? 0 : ZLV_HTTP_MP4_MOOV_BUFFER_EXCESS);
    }

    // From here on the whole moov is in memory. The nested readers depend on that: they keep
    // pointers into these bytes, and a refill in the middle would overwrite them.
    if (zlv_http_mp4_read(mp4, (size_t) atom_data_size) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_array_init(&mp4->trak, mp4->request->pool, 2, sizeof(zlv_http_mp4_trak_t *)) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    mp4->trak_ready = 1;
    mp4->moov_seen = 1;

    // Remembered so that the position can be put exactly behind the moov, wherever the nested walk
    // stopped.
    u_char *data = mp4->buffer_pos;
    zlv_off_t offset = mp4->offset;

    zlv_int_t rc = zlv_http_mp4_read_atom(mp4, zlv_http_mp4_moov_atoms, atom_data_size);

    zlv_mp4_debug(mp4, "mp4 moov atom done");

    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_http_mp4_seek_in_buffer(mp4, data, offset, atom_data_size);

    if (mp4->mdat_seen) {
        // Nothing after moov is needed.
        mp4->offset = mp4->end;
        mp4->buffer_pos = mp4->buffer_end;
        return ZLV_OK;
    }

    // The pieces point into the moov bytes: later reads go behind them, or
    // into a new buffer when too little room is left.
    mp4->buffer_start = mp4->buffer_pos;
    // The room from buffer_start to the end of the block decides whether later small reads can
    // share it. If not, the pointers are cleared without freeing, which makes the next read take
    // new memory while the pieces keep the old block.
    mp4->buffer_size = ZLV_HTTP_MP4_MOOV_BUFFER_EXCESS;

    if ((size_t) (mp4->buffer_limit - mp4->buffer_start) < mp4->buffer_size) {
        mp4->buffer = nullptr;
        mp4->buffer_pos = nullptr;
        mp4->buffer_end = nullptr;
        mp4->buffer_limit = nullptr;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_mdat_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_mp4_debug(mp4, "mp4 mdat atom");

    if (mp4->mdat_seen) {
        zlv_mp4_error(mp4, "duplicate mp4 mdat atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // Records where the media data lies without reading it. The range covers the whole atom for
    // now; processing narrows it to the requested stretch, and uses its end as the end of a
    // stretch without a length.
    zlv_buf_t *data = &mp4->mdat_data_buf;
    data->file = &mp4->file;
    data->in_file = 1;
    // The end mark of the response belongs to the main request; in a subrequest this buffer merely
    // closes its own chain.
    data->last_buf = (mp4->request == mp4->request->main) ? 1 : 0;
    data->last_in_chain = 1;
    data->file_pos = mp4->offset;
    data->file_last = mp4->offset + (zlv_off_t) atom_data_size;

    mp4->mdat_data.buf = data;
    mp4->mdat_seen = 1;

    if (mp4->trak_ready && mp4->trak.nelts) {
        // The tracks were read: nothing after mdat is needed.
        mp4->offset = mp4->end;
        mp4->buffer_pos = mp4->buffer_end;
        return ZLV_OK;
    }

    // The moov is still ahead, so the media data is stepped over and the walk goes on.
    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_cmov_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_mp4_error(mp4, "\"%s\" mp4 compressed moov atom (cmov) is not supported",
                  zlv_mp4_name(mp4));
    return ZLV_ERROR;
}

zlv_int_t
zlv_http_mp4_read_mvhd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    if (mp4->mvhd_seen) {
        zlv_mp4_error(mp4, "duplicate mp4 mvhd atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *data = mp4->buffer_pos;

    if (atom_data_size < 100 || (data[0] == 1 && atom_data_size < 112)) {
        zlv_mp4_error(mp4, "\"%s\" mp4 mvhd atom too small", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    uint32_t timescale;
    uint64_t duration;
    zlv_mp4_get_times(data, &timescale, &duration);

    // Track headers state their duration in this unit, so the tkhd reader converts the start time
    // with it. The media tables use the timescale of mdhd instead.
    mp4->timescale = timescale;

    zlv_mp4_debug(mp4, "mvhd timescale:%uD, duration:%uL, time:%.3fs", timescale, duration,
                  zlv_mp4_seconds(duration, timescale));

    uint64_t start_time = zlv_mp4_scale(mp4->start, timescale);

    // A start beyond the movie fails the request here, before any track is looked at. A track that
    // is merely shorter than the movie is dropped on its own later.
    if (duration < start_time) {
        zlv_mp4_error(mp4, "\"%s\" mp4 start time exceeds file duration", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    duration = zlv_mp4_kept_duration(mp4, duration, start_time, timescale);

    zlv_mp4_debug(mp4, "mvhd new duration:%uL, time:%.3fs", duration,
                  zlv_mp4_seconds(duration, timescale));

    zlv_mp4_set_duration(data, 16, 24, duration);

    u_char *header = zlv_http_mp4_header(mp4);
    size_t atom_size = 8 + (size_t) atom_data_size;
    zlv_mp4_set_atom(header, atom_size, "mvhd");

    zlv_buf_t *b = &mp4->mvhd_atom_buf;
    b->temporary = 1;
    b->pos = header;
    b->last = header + atom_size;
    b->start = b->pos;
    b->end = b->last;

    mp4->mvhd_atom.buf = b;
    // Collects the size of the moov's contents: this atom now, the tracks as they are processed,
    // and the moov's own 8 bytes at the end.
    mp4->moov_size += atom_size;
    mp4->mvhd_seen = 1;

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_trak_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    // Tracks are records of their own: the pieces point into them, so the
    // array (which may move as it grows) holds only pointers.
    auto **slot = (zlv_http_mp4_trak_t **) zlv_array_push(&mp4->trak);
    // The slot stays unset until the track record exists; a failed allocation in between aborts
    // the whole build, so it is not looked at.
    if (slot == nullptr) {
        return ZLV_ERROR;
    }

    auto *trak =
        (zlv_http_mp4_trak_t *) zlv_pcalloc(mp4->request->pool, sizeof(zlv_http_mp4_trak_t));
    if (trak == nullptr) {
        return ZLV_ERROR;
    }

    *slot = trak;

    zlv_http_mp4_piece(trak, ZLV_HTTP_MP4_TRAK_ATOM, zlv_http_mp4_header(mp4), 8);

    // The nested readers may stop early, by a zero size or by declining the track. The saved
    // position lets the walk continue with the next atom after this one in either case.
    u_char *data = mp4->buffer_pos;
    zlv_off_t offset = mp4->offset;

    zlv_int_t rc = zlv_http_mp4_read_atom(mp4, zlv_http_mp4_trak_atoms, atom_data_size);

    zlv_mp4_debug(mp4, "mp4 trak atom: %i", rc);

    // Taking the track off the array means that processing does not see it and the next one reuses
    // its slot. If no track is left at the end, processing reports an error.
    if (rc == ZLV_DECLINED) {
        // A track that ends before the start is left out.
        mp4->trak.nelts--;
        rc = ZLV_OK;
    }

    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_http_mp4_seek_in_buffer(mp4, data, offset, atom_data_size);

    return ZLV_OK;
}

// For tkhd, mdhd, hdlr, vmhd, smhd, dinf and stsd: the whole atom as one
// piece, its header rewritten.
size_t
zlv_http_mp4_whole_piece(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak, zlv_uint_t n,
                         const char *name, uint64_t atom_data_size)
{
    // The size written covers 8 bytes of header plus the data, even when the source used a 16-byte
    // header. The piece then begins at the second half of that header.
    u_char *header = zlv_http_mp4_header(mp4);
    size_t atom_size = 8 + (size_t) atom_data_size;

    zlv_mp4_set_atom(header, atom_size, name);
    zlv_http_mp4_piece(trak, n, header, atom_size);

    return atom_size;
}

zlv_int_t
zlv_http_mp4_read_tkhd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    if (trak->out[ZLV_HTTP_MP4_TKHD_ATOM].buf) {
        zlv_mp4_error(mp4, "duplicate mp4 tkhd atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *data = mp4->buffer_pos;

    if (atom_data_size < 84 || (data[0] == 1 && atom_data_size < 96)) {
        zlv_mp4_error(mp4, "\"%s\" mp4 tkhd atom too small", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    uint64_t duration = data[0] == 0 ? zlv_mp4_get_32(data + 20) : zlv_mp4_get_64(data + 28);

    zlv_mp4_debug(mp4, "tkhd duration:%uL, time:%.3fs", duration,
                  zlv_mp4_seconds(duration, mp4->timescale));

    uint64_t start_time = zlv_mp4_scale(mp4->start, mp4->timescale);

    // A track ending exactly at the start is dropped too, so a kept track has at least one unit of
    // duration left. Declining travels up to the trak reader, which removes the track.
    if (duration <= start_time) {
        zlv_mp4_debug(mp4, "tkhd duration is less than start time");
        return ZLV_DECLINED;
    }

    duration = zlv_mp4_kept_duration(mp4, duration, start_time, mp4->timescale);

    zlv_mp4_debug(mp4, "tkhd new duration:%uL, time:%.3fs", duration,
                  zlv_mp4_seconds(duration, mp4->timescale));

    zlv_mp4_set_duration(data, 20, 28, duration);

    // The edit list needs the shortened duration in movie units, so it is kept for the processing
    // step.
    trak->movie_duration = duration;
    trak->tkhd_size =
        zlv_http_mp4_whole_piece(mp4, trak, ZLV_HTTP_MP4_TKHD_ATOM, "tkhd", atom_data_size);

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

// mdia, minf and stbl: their 8-byte header is a piece; the children follow.
zlv_int_t
zlv_http_mp4_read_container(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *atom,
                            uint64_t atom_data_size)
{
    zlv_uint_t n = atom->n;
    const char *name = atom->name;

    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    zlv_mp4_debug(mp4, "process %s atom", name);

    if (trak->out[n].buf) {
        zlv_mp4_error(mp4, "duplicate mp4 %s atom in \"%s\"", name, zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // The header is written with a size of 8 for now. The real size depends on how far the tables
    // inside shrink and is filled in when the track is processed.
    zlv_http_mp4_piece(trak, n, zlv_http_mp4_header(mp4), 8);
    zlv_mp4_set_atom(zlv_http_mp4_header(mp4), 8, name);

    u_char *data = mp4->buffer_pos;
    zlv_off_t offset = mp4->offset;

    // A child may decline the track, so the result goes up as it is; mdia passes a declined mdhd
    // on to the trak reader this way.
    zlv_int_t rc = zlv_http_mp4_read_atom(mp4, atom->children, atom_data_size);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_http_mp4_seek_in_buffer(mp4, data, offset, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_mdhd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    if (trak->out[ZLV_HTTP_MP4_MDHD_ATOM].buf) {
        zlv_mp4_error(mp4, "duplicate mp4 mdhd atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *data = mp4->buffer_pos;

    if (atom_data_size < 24 || (data[0] == 1 && atom_data_size < 36)) {
        zlv_mp4_error(mp4, "\"%s\" mp4 mdhd atom too small", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    uint32_t timescale;
    uint64_t duration;
    zlv_mp4_get_times(data, &timescale, &duration);

    zlv_mp4_debug(mp4, "mdhd timescale:%uD, duration:%uL, time:%.3fs", timescale, duration,
                  zlv_mp4_seconds(duration, timescale));

    uint64_t start_time = zlv_mp4_scale(mp4->start, timescale);

    // The same rule as for tkhd, but measured in the track's own timescale. Rounding can differ
    // between the two, so either one may be the test that drops the track.
    if (duration <= start_time) {
        zlv_mp4_debug(mp4, "mdhd duration is less than start time");
        return ZLV_DECLINED;
    }

    duration = zlv_mp4_kept_duration(mp4, duration, start_time, timescale);

    zlv_mp4_debug(mp4, "mdhd new duration:%uL, time:%.3fs", duration,
                  zlv_mp4_seconds(duration, timescale));

    // Cropping the time table converts the requested times with this timescale. The duration is
    // not final: a key-frame prefix is added to it later and the atom is patched again.
    trak->timescale = timescale;
    trak->duration = duration;
    trak->mdhd_size =
        zlv_http_mp4_whole_piece(mp4, trak, ZLV_HTTP_MP4_MDHD_ATOM, "mdhd", atom_data_size);

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_kept_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *atom,
                            uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    zlv_uint_t n = atom->n;

    bool seen = trak->out[n].buf != nullptr;
    // A track describes either video or sound, so the two media header atoms count as duplicates
    // of each other.
    if (n == ZLV_HTTP_MP4_VMHD_ATOM || n == ZLV_HTTP_MP4_SMHD_ATOM) {
        seen = trak->out[ZLV_HTTP_MP4_VMHD_ATOM].buf || trak->out[ZLV_HTTP_MP4_SMHD_ATOM].buf;
    }

    if (seen) {
        zlv_mp4_error(mp4, "duplicate mp4 %s atom in \"%s\"", atom->dup, zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // The entry names the track field that takes the size; the processing step adds it when it
    // computes the enclosing container.
    trak->*atom->size = zlv_http_mp4_whole_piece(mp4, trak, n, atom->name, atom_data_size);

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_stsd_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    if (trak->out[ZLV_HTTP_MP4_STSD_ATOM].buf) {
        zlv_mp4_error(mp4, "duplicate mp4 stsd atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *data = mp4->buffer_pos;

    // Sixteen bytes cover the version, the entry count and the size and type of the first entry,
    // which the debug line below reads.
    if (atom_data_size < 16) {
        zlv_mp4_error(mp4, "\"%s\" mp4 stsd atom too small", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    zlv_mp4_debug(mp4, "stsd entries:%uD, media:%*s", zlv_mp4_get_32(data + 4), (size_t) 4,
                  data + 12);

    // This atom is sent unchanged, so its size can be added at once. The cropped tables add theirs
    // after cropping.
    trak->size +=
        zlv_http_mp4_whole_piece(mp4, trak, ZLV_HTTP_MP4_STSD_ATOM, "stsd", atom_data_size);

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

// stts, stss, ctts, stsc, stco and co64: a 16-byte header piece (size,
// type, version and flags, entry count) and a table piece, the table
// checked against the atom's size.
zlv_int_t
zlv_http_mp4_read_table_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *atom,
                             uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    zlv_uint_t n = atom->n;
    const char *name = atom->name;
    size_t entry_size = atom->entry_size;

    bool seen = trak->out[n].buf != nullptr;
    // Chunk offsets are stored in one of two widths. Both readers write the same count, so a
    // second atom of either kind is refused.
    if (n == ZLV_HTTP_MP4_STCO_ATOM || n == ZLV_HTTP_MP4_CO64_ATOM) {
        seen = trak->out[ZLV_HTTP_MP4_STCO_ATOM].buf || trak->out[ZLV_HTTP_MP4_CO64_ATOM].buf;
    }

    if (seen) {
        zlv_mp4_error(mp4, "duplicate mp4 %s atom in \"%s\"", atom->dup, zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *data = mp4->buffer_pos;

    if (atom_data_size < 8) {
        zlv_mp4_error(mp4, "\"%s\" mp4 %s atom too small", zlv_mp4_name(mp4), name);
        return ZLV_ERROR;
    }

    uint32_t count = zlv_mp4_get_32(data + 4);

    zlv_mp4_debug(mp4, atom->debug, count);

    // The product is formed in 64 bits. A count of 0x40000000 with 4-byte entries would come out
    // as 0 in 32 bits and pass the test with no table behind it.
    if ((uint64_t) count * entry_size > atom_data_size - 8) {
        zlv_mp4_error(mp4, "\"%s\" mp4 %s atom too small", zlv_mp4_name(mp4), name);
        return ZLV_ERROR;
    }

    u_char *header = zlv_http_mp4_header(mp4);
    // The size covers just the header for now; the crop steps write the final one. Data in the
    // atom behind the stated entries is not part of any piece and is left out.
    zlv_mp4_set_atom(header, 16, name);

    zlv_http_mp4_piece(trak, n, header, 16);
    zlv_http_mp4_piece(trak, n + 1, data + 8, (size_t) count * entry_size);

    trak->*atom->entries = count;

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_stsc_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *atom,
                            uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);

    if (trak->out[ZLV_HTTP_MP4_STSC_ATOM].buf) {
        zlv_mp4_error(mp4, "duplicate mp4 stsc atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // The table piece sits between the two extra entries' slots.
    zlv_int_t rc = zlv_http_mp4_read_table_atom(mp4, atom, atom_data_size);
    if (rc != ZLV_OK) {
        return rc;
    }

    // The shared reader stored the table under the next number, which here is the slot for the
    // extra first entry. It is moved to its own slot, and the first slot is emptied, because the
    // crop step takes a buffer there as a sign that an extra entry exists.
    trak->bufs[ZLV_HTTP_MP4_STSC_DATA] = trak->bufs[ZLV_HTTP_MP4_STSC_START];
    trak->out[ZLV_HTTP_MP4_STSC_DATA].buf = &trak->bufs[ZLV_HTTP_MP4_STSC_DATA];
    trak->out[ZLV_HTTP_MP4_STSC_START].buf = nullptr;
    zlv_memzero(&trak->bufs[ZLV_HTTP_MP4_STSC_START], sizeof(zlv_buf_t));

    return ZLV_OK;
}

zlv_int_t
zlv_http_mp4_read_stsz_atom(zlv_http_mp4_file_t *mp4, const zlv_http_mp4_atom_handler_t *,
                            uint64_t atom_data_size)
{
    zlv_http_mp4_trak_t *trak = zlv_http_mp4_last_trak(mp4);
    assert(trak != nullptr);

    if (trak->out[ZLV_HTTP_MP4_STSZ_ATOM].buf) {
        zlv_mp4_error(mp4, "duplicate mp4 stsz atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *data = mp4->buffer_pos;

    if (atom_data_size < 12) {
        zlv_mp4_error(mp4, "\"%s\" mp4 stsz atom too small", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // A nonzero size applies to each sample and there is no table; zero means that a table of
    // 4-byte sizes follows. The entry count is the number of samples in both cases.
    uint32_t size = zlv_mp4_get_32(data + 4);
    uint32_t entries = zlv_mp4_get_32(data + 8);

    zlv_mp4_debug(mp4, "sample uniform size:%uD, entries:%uD", size, entries);

    trak->sample_sizes_entries = entries;
    trak->uniform_sample_size = size;

    u_char *header = zlv_http_mp4_header(mp4);
    // Twenty bytes: the 8-byte atom header, then version and flags, the uniform size and the entry
    // count at 4 bytes each. The count is therefore at offset 16 when it is rewritten.
    zlv_http_mp4_piece(trak, ZLV_HTTP_MP4_STSZ_ATOM, header, 20);

    if (size == 0) {
        if ((uint64_t) entries * 4 > atom_data_size - 12) {
            zlv_mp4_error(mp4, "\"%s\" mp4 stsz atom too small", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        zlv_mp4_set_atom(header, 20, "stsz");
        zlv_http_mp4_piece(trak, ZLV_HTTP_MP4_STSZ_DATA, data + 12, (size_t) entries * 4);

    } else {
        // No table: the 20-byte header is the whole atom.
        zlv_mp4_set_atom(header, 20, "stsz");
        // Added while reading, since cropping a track of uniform samples changes the count but not
        // the size of this atom.
        trak->size += 20;
    }

    zlv_http_mp4_next(mp4, atom_data_size);

    return ZLV_OK;
}

// --- cropping ---

// The key-frame prefix of a start sample: how many samples before it the
// answer must begin to start at a sync sample. A sync sample numbered 0
// (they count from 1) is refused.
zlv_int_t
zlv_http_mp4_seek_key_frame(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak, uint64_t target,
                            uint64_t *prefix)
{
    *prefix = 0;

    // Without this table each sample is a sync sample, so the answer can begin at the requested
    // one.
    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_STSS_DATA].buf;
    if (data == nullptr) {
        return ZLV_OK;
    }

    // The numbers are taken to ascend, so the last one not above the target is the nearest key
    // frame. With entries 1, 91 and 181 and a target of 151 the prefix is 60. If the first entry
    // already lies beyond the target, the prefix stays 0.
    for (u_char *p = data->pos; p + 4 <= data->last; p += 4) {
        uint32_t sync = zlv_mp4_get_32(p);

        if (sync == 0) {
            zlv_mp4_error(mp4, "zero sync sample number in mp4 stss atom in \"%s\"",
                          zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        if (sync > target) {
            break;
        }

        *prefix = target - sync;
    }

    zlv_mp4_debug(mp4, "mp4 key frame prefix:%uL", *prefix);

    return ZLV_OK;
}

// Turns a time into a sample number by walking runs of samples with equal duration, and cuts the
// table there. The start pass must come first: it cuts the front, sets the first sample and the
// prefix, and the end pass measures from the entry it leaves.
zlv_int_t
zlv_http_mp4_crop_stts_data(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak, bool start)
{
    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_STTS_DATA].buf;
    uint64_t start_time;

    if (start) {
        start_time = zlv_mp4_scale(mp4->start, trak->timescale);
        zlv_mp4_debug(mp4, "mp4 stts crop start_time:%uL", start_time);

    } else if (mp4->length) {
        // The table now begins at the key frame, so the end lies further along by the prefix.
        // Without this the answer would lose as much at its end as was added at its front.
        start_time = zlv_mp4_scale(mp4->length, trak->timescale) + trak->prefix;
        zlv_mp4_debug(mp4, "mp4 stts crop end_time:%uL", start_time);

    } else {
        return ZLV_OK;
    }

    uint32_t entries = trak->time_to_sample_entries;
    u_char *first = data->pos;
    u_char *entry = data->pos;
    u_char *end = data->last;
    uint64_t start_sample = 0;
    uint32_t count = 0, duration = 0;
    uint64_t rest = 0;

    // Each round takes off one run that ends before the wanted time. With runs of 100 samples of
    // 40 units and 200 of 20, time 5000 passes the first run (4000 units) and lands 1000 units
    // into the second, 50 samples in: sample 150.
    while (entry + 8 <= end) {
        count = zlv_mp4_get_32(entry);
        duration = zlv_mp4_get_32(entry + 4);

        zlv_mp4_debug(mp4, "time:%uL, count:%uD, duration:%uD", start_time, count, duration);

        // A run with a zero count or duration covers no time, so this is false for it and the
        // division below cannot be by zero.
        if (start_time < (uint64_t) count * duration) {
            rest = start_time / duration;
            goto found;
        }

        start_sample += count;
        start_time -= (uint64_t) count * duration;
        entries--;
        entry += 8;
    }

    // A start beyond the last sample leaves nothing to send and is an error. An end beyond it
    // merely keeps the rest of the table, and the end sample becomes the first one behind it.
    if (start) {
        zlv_mp4_error(mp4, "start time is out mp4 stts samples in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    trak->end_sample = trak->start_sample + start_sample;

    zlv_mp4_debug(mp4, "end_sample:%ui", trak->end_sample);

    return ZLV_OK;

found:

    if (start) {
        uint64_t prefix = 0;

        if (mp4->start_key_frame) {
            // The sample found is numbered from 0, while the sync table counts from 1, hence the
            // added one.
            if (zlv_http_mp4_seek_key_frame(mp4, trak, start_sample + rest + 1, &prefix) != ZLV_OK)
            {
                return ZLV_ERROR;
            }
        }

        if (prefix > start_sample + rest) {
            zlv_mp4_error(mp4, "mp4 key frame is out of stts samples in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        // Moves the start back to the key frame. In the example above, sample 150 with a prefix of
        // 60 becomes sample 90.
        start_sample += rest - prefix;

        // Walks back while the key frame lies before the current run. In the example, the 50
        // samples of 20 units add 1000 to the prefix, 10 samples remain to go back, and the run of
        // 100 samples is entered from its end.
        while (rest < prefix) {
            // The key frame lies in an earlier entry; the walk never goes
            // before the table.
            if (entry == first) {
                zlv_mp4_error(mp4, "mp4 key frame is out of stts samples in \"%s\"",
                              zlv_mp4_name(mp4));
                return ZLV_ERROR;
            }

            trak->prefix += rest * duration;
            prefix -= rest;
            entry -= 8;
            entries++;

            count = zlv_mp4_get_32(entry);
            duration = zlv_mp4_get_32(entry + 4);
            rest = count;
        }

        // The remaining steps fall inside the current run: 10 samples of 40 units bring the
        // example to 1400. The media duration grows by the whole prefix, since these samples are
        // sent as well.
        trak->prefix += prefix * duration;
        trak->duration += trak->prefix;
        rest -= prefix;

        // The run keeps the samples from the cut onwards. In the example 90 of the 100 are dropped
        // and the count becomes 10, which with the untouched run of 200 gives the 210 samples from
        // number 90 on.
        zlv_mp4_set_32(entry, (uint32_t) (count - rest));
        data->pos = entry;
        trak->time_to_sample_entries = entries;
        trak->start_sample = (zlv_uint_t) start_sample;

        zlv_mp4_debug(mp4, "start_sample:%ui, new count:%uD", trak->start_sample,
                      (uint32_t) (count - rest));

    } else {
        // At the end cut the run keeps the samples before the cut, and the table stops behind it.
        // The variable entries counts this run and those after it, so one less than that is
        // removed from the total.
        zlv_mp4_set_32(entry, (uint32_t) rest);
        data->last = entry + 8;
        trak->time_to_sample_entries -= entries - 1;
        trak->end_sample = (zlv_uint_t) (trak->start_sample + start_sample + rest);

        zlv_mp4_debug(mp4, "end_sample:%ui, new count:%uD", trak->end_sample, (uint32_t) rest);
    }

    return ZLV_OK;
}

// Drops sync samples outside the stretch. Both passes compare in the numbering of the source file,
// since the entries are renumbered after the two passes are done.
void
zlv_http_mp4_crop_stss_data(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak, bool start)
{
    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_STSS_DATA].buf;
    if (data == nullptr) {
        return;
    }

    uint64_t target;

    if (start) {
        target = (uint64_t) trak->start_sample + 1;
        zlv_mp4_debug(mp4, "mp4 stss crop start_sample:%uL", target);
    } else if (mp4->length) {
        // The end sample is the first one left out. Adding one puts it in the table's numbering,
        // so an entry equal to the target is already outside.
        target = (uint64_t) trak->end_sample + 1;
        zlv_mp4_debug(mp4, "mp4 stss crop end_sample:%uL", target);
    } else {
        return;
    }

    uint32_t entries = trak->sync_samples_entries;
    u_char *entry = data->pos;

    for (; entry + 4 <= data->last; entry += 4) {
        uint32_t sample = zlv_mp4_get_32(entry);

        zlv_mp4_debug(mp4, "sync:%uD", sample);

        if (sample >= target) {
            break;
        }

        entries--;
    }

    // No entry reached the target. At the start this leaves an empty table; at the end it keeps
    // the whole remaining one.
    if (entry + 4 > data->last) {
        zlv_mp4_debug(mp4, "sample is out of mp4 stss atom");
        entry = data->last;
    }

    // After the loop, entries counts those from the found one to the last. That is what the start
    // pass keeps and what the end pass removes.
    if (start) {
        data->pos = entry;
        trak->sync_samples_entries = entries;
    } else {
        data->last = entry;
        trak->sync_samples_entries -= entries;
    }
}

// Crops the runs of composition offsets by sample number. Samples are counted from 1 within the
// remaining table, so a target of n falls in a run when n is not above its count.
void
zlv_http_mp4_crop_ctts_data(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak, bool start)
{
    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_CTTS_DATA].buf;
    if (data == nullptr) {
        return;
    }

    uint64_t target;

    if (start) {
        target = (uint64_t) trak->start_sample + 1;
        zlv_mp4_debug(mp4, "mp4 ctts crop start_sample:%uL", target);
    } else if (mp4->length) {
        // The start pass has already removed the samples before the stretch, so the end is counted
        // from the first kept sample, not from the start of the file.
        target = (uint64_t) trak->end_sample - trak->start_sample + 1;
        zlv_mp4_debug(mp4, "mp4 ctts crop end_sample:%uL", target);
    } else {
        return;
    }

    uint32_t entries = trak->composition_offset_entries;

    for (u_char *entry = data->pos; entry + 8 <= data->last; entry += 8) {
        uint32_t count = zlv_mp4_get_32(entry);

        zlv_mp4_debug(mp4, "sample:%uL, count:%uD, offset:%uD", target, count,
                      zlv_mp4_get_32(entry + 4));

        // Splits the run: of 100 samples with a target of 31, 30 lie before the cut. The start
        // pass leaves a count of 70, the end pass one of 30.
        if (target <= count) {
            uint64_t rest = target - 1;

            if (start) {
                zlv_mp4_set_32(entry, (uint32_t) (count - rest));
                data->pos = entry;
                trak->composition_offset_entries = entries;
            } else {
                zlv_mp4_set_32(entry, (uint32_t) rest);
                data->last = entry + 8;
                trak->composition_offset_entries -= entries - 1;
            }

            return;
        }

        target -= count;
        entries--;
    }

    // The table ends before the first kept sample. Nothing is left, and the caller then drops the
    // atom altogether. In the end pass a table that is too short is kept as it is.
    if (start) {
        data->pos = data->last;
        trak->composition_offset_entries = 0;
    }
}

// Builds a chunk entry in the track record and wraps it in a buffer. The chunk number given here
// must already be in the numbering of the answer, since the later renumbering covers just the
// table piece.
void
zlv_http_mp4_stsc_extra(u_char *e, zlv_buf_t *b, uint32_t chunk, uint32_t samples, uint32_t id)
{
    zlv_mp4_set_32(e, chunk);
    zlv_mp4_set_32(e + 4, samples);
    zlv_mp4_set_32(e + 8, id);

    zlv_memzero(b, sizeof(zlv_buf_t));
    b->temporary = 1;
    b->pos = e;
    b->last = e + 12;
    b->start = e;
    b->end = e + 12;
}

// Finds the chunk that holds the boundary sample and cuts the table there. An entry covers the
// chunks from its number up to the next entry's, each with the same number of samples. When the
// cut falls inside a chunk, that chunk needs its own sample count: it is changed in place if its
// entry covers no other chunk, otherwise an extra entry is made.
zlv_int_t
zlv_http_mp4_crop_stsc_data(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak, bool start)
{
    uint64_t target;
    uint32_t entries = trak->sample_to_chunk_entries;
    uint32_t prev_samples = 0;

    if (start) {
        target = trak->start_sample;
        zlv_mp4_debug(mp4, "mp4 stsc crop start_sample:%uL", target);

    } else if (mp4->length) {
        // Counted from the first kept sample, because the start pass has already cut the table.
        target = (uint64_t) trak->end_sample - trak->start_sample;

        zlv_buf_t *first = trak->out[ZLV_HTTP_MP4_STSC_START].buf;
        uint32_t samples = 0;

        if (first) {
            samples = zlv_mp4_get_32(first->pos + 4);
            // The total includes the extra first entry, while the walk below covers the table
            // alone, so it is taken out of the running count.
            entries--;

            // The stretch may end inside the very chunk it starts in. The extra entry is then
            // reduced to the requested samples and nothing is left for the table.
            if (samples > target) {
                samples = (uint32_t) target;
                zlv_mp4_set_32(first->pos + 4, samples);
            }

            target -= samples;

            // The extra first entry is the entry before the table: a stretch
            // that ends with it ends with its samples.
            prev_samples = samples;
        }

        zlv_mp4_debug(mp4, "mp4 stsc crop end_sample:%uL, ext_samples:%uD", target, samples);

    } else {
        return ZLV_OK;
    }

    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_STSC_DATA].buf;
    u_char *entry = data->pos;
    u_char *end = data->last;

    if (entry + 12 > end) {
        zlv_mp4_error(mp4, "zero number of entries in stsc atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    uint32_t chunk = zlv_mp4_get_32(entry);
    uint32_t samples = zlv_mp4_get_32(entry + 4);
    uint32_t id = zlv_mp4_get_32(entry + 8);
    uint32_t next_chunk;
    uint64_t n;

    entry += 12;

    while (entry + 12 <= end) {
        next_chunk = zlv_mp4_get_32(entry);

        zlv_mp4_debug(mp4, "sample:%uL, chunk:%uD, chunks:%uD, samples:%uD, id:%uD", target, chunk,
                      next_chunk - chunk, samples, id);

        // Entries (1, 10 samples) and (5, 8 samples) give the first one four chunks and 40
        // samples. A next chunk number that does not ascend counts as an empty run instead of
        // wrapping the subtraction.
        n = next_chunk > chunk ? (uint64_t) (next_chunk - chunk) * samples : 0;

        if (target < n) {
            goto found;
        }

        target -= n;

        prev_samples = samples;
        chunk = next_chunk;
        samples = zlv_mp4_get_32(entry + 4);
        id = zlv_mp4_get_32(entry + 8);
        entries--;
        entry += 12;
    }

    // The last entry runs to the last chunk of the track. Chunks count from 1 here, so the first
    // number behind it is the chunk count plus one.
    next_chunk = trak->chunks + 1;

    zlv_mp4_debug(mp4, "sample:%uL, chunk:%uD, chunks:%uD, samples:%uD", target, chunk,
                  next_chunk - chunk, samples);

    n = next_chunk > chunk ? (uint64_t) (next_chunk - chunk) * samples : 0;

    // Equality passes on purpose: for the end it means that the last sample is kept. A start right
    // behind the last sample gets through here and is refused when the chunk offsets are cropped.
    if (target > n) {
        zlv_mp4_error(mp4, "%s time is out mp4 stsc chunks in \"%s\"", start ? "start" : "end",
                      zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

found:

    entry -= 12;

    if (samples == 0) {
        zlv_mp4_error(mp4, "zero number of samples in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    if (chunk == 0) {
        zlv_mp4_error(mp4, "zero chunk number in mp4 stsc atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // Gives the chunk counted from 0 and the samples before the cut inside it. With the entries
    // above and ten chunks, sample 45 is 5 samples into the second entry's first chunk: target
    // chunk 4, 5 samples skipped.
    uint64_t target_chunk = (uint64_t) chunk - 1 + target / samples;
    uint32_t chunk_samples = (uint32_t) (target % samples);

    if (target_chunk >= 0xffffffff) {
        zlv_mp4_error(mp4, "%s time is out mp4 stsc chunks in \"%s\"", start ? "start" : "end",
                      zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    if (start) {
        data->pos = entry;
        trak->sample_to_chunk_entries = entries;
        trak->start_chunk = (zlv_uint_t) target_chunk;
        trak->start_chunk_samples = chunk_samples;

        // The entry now begins at the first kept chunk, still in the file's numbering, which
        // counts from 1.
        zlv_mp4_set_32(entry, (uint32_t) (trak->start_chunk + 1));

        samples -= chunk_samples;

        zlv_mp4_debug(mp4, "start_chunk:%ui, start_chunk_samples:%ui", trak->start_chunk,
                      trak->start_chunk_samples);

    } else {
        // If samples remain, the entry found is still needed. If none do, the stretch ended with
        // the entry before it, so this one is dropped and the last chunk is a full one of that
        // earlier entry.
        if (target) {
            data->last = entry + 12;
            trak->sample_to_chunk_entries -= entries - 1;
            trak->end_chunk_samples = samples;
        } else {
            data->last = entry;
            trak->sample_to_chunk_entries -= entries;
            trak->end_chunk_samples = prev_samples;
        }

        // A cut inside a chunk keeps the chunk, so the exclusive end moves one further and just
        // the samples before the cut count. On a chunk border the full count set above stands.
        if (chunk_samples) {
            trak->end_chunk = (zlv_uint_t) target_chunk + 1;
            trak->end_chunk_samples = chunk_samples;
        } else {
            trak->end_chunk = (zlv_uint_t) target_chunk;
        }

        // Sets up the test below for the end pass: with this value it asks whether the cut chunk
        // is the first one of its entry. For the start pass it asks whether the cut chunk is the
        // last one.
        samples = chunk_samples;
        next_chunk = chunk + 1;

        zlv_mp4_debug(mp4, "end_chunk:%ui, end_chunk_samples:%ui", trak->end_chunk,
                      trak->end_chunk_samples);
    }

    // The cut chunk is the single chunk left for this entry, so its sample count can be changed
    // directly without touching others.
    if (chunk_samples && (uint64_t) next_chunk - target_chunk == 2) {
        zlv_mp4_set_32(entry + 4, samples);

    } else if (chunk_samples && start) {
        // The first chunk gets an entry of its own. In the example it holds the 3 samples left of
        // 8, and the table's entry moves on to chunk 6, which the renumbering by 4 turns into
        // chunk 2.
        zlv_http_mp4_stsc_extra(trak->stsc_start_chunk_entry, &trak->bufs[ZLV_HTTP_MP4_STSC_START],
                                1, samples, id);
        trak->out[ZLV_HTTP_MP4_STSC_START].buf = &trak->bufs[ZLV_HTTP_MP4_STSC_START];

        zlv_mp4_set_32(entry, (uint32_t) (trak->start_chunk + 2));
        trak->sample_to_chunk_entries++;

    } else if (chunk_samples) {
        // The last chunk gets its own entry, numbered within the answer. For 20 samples in the
        // example, 3 come from the extra first entry, 16 from two full chunks and 1 from here, in
        // chunk 8 - 4 = 4.
        zlv_http_mp4_stsc_extra(trak->stsc_end_chunk_entry, &trak->bufs[ZLV_HTTP_MP4_STSC_END],
                                (uint32_t) (trak->end_chunk - trak->start_chunk), samples, id);
        trak->out[ZLV_HTTP_MP4_STSC_END].buf = &trak->bufs[ZLV_HTTP_MP4_STSC_END];

        trak->sample_to_chunk_entries++;
    }

    return ZLV_OK;
}

// Sums the sizes of n samples of the stsz table from `p`.
uint64_t
zlv_http_mp4_sizes(const u_char *p, zlv_uint_t n)
{
    uint64_t size = 0;
    for (zlv_uint_t i = 0; i < n; i++, p += 4) {
        size += zlv_mp4_get_32(p);
    }
    return size;
}

// Crops the sample sizes to the kept samples and sums the bytes of the samples skipped in the
// first chunk and kept in the last. It needs the sample range from the time table and the chunk
// cuts from the chunk table, so it runs after both.
zlv_int_t
zlv_http_mp4_crop_stsz(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak)
{
    zlv_buf_t *atom = trak->out[ZLV_HTTP_MP4_STSZ_ATOM].buf;
    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_STSZ_DATA].buf;

    if (atom == nullptr) {
        return ZLV_OK;
    }

    uint64_t entries;

    if (data == nullptr) {
        // A uniform size: the skipped samples still move the chunk offsets,
        // and the count says how many samples are left.
        trak->start_chunk_samples_size =
            (uint64_t) trak->start_chunk_samples * trak->uniform_sample_size;
        trak->end_chunk_samples_size =
            (uint64_t) trak->end_chunk_samples * trak->uniform_sample_size;

        // Samples cannot take more bytes than the file has. The limit also keeps the later
        // additions to chunk offsets small.
        if (trak->start_chunk_samples_size > (uint64_t) mp4->end) {
            zlv_mp4_error(mp4, "too large mp4 start samples size in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        if (trak->end_chunk_samples_size > (uint64_t) mp4->end) {
            zlv_mp4_error(mp4, "too large mp4 end samples size in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        if (trak->start_sample > trak->sample_sizes_entries) {
            zlv_mp4_error(mp4, "start time is out mp4 stsz samples in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        entries = trak->sample_sizes_entries - trak->start_sample;

        // An end sample beyond the stated count does not raise the count; it can only lower it.
        if (mp4->length && trak->end_sample - trak->start_sample < entries) {
            entries = trak->end_sample - trak->start_sample;
        }

        zlv_mp4_set_32(atom->pos + 16, (uint32_t) entries);

        return ZLV_OK;
    }

    if (trak->start_sample > trak->sample_sizes_entries) {
        zlv_mp4_error(mp4, "start time is out mp4 stsz samples in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    entries = trak->sample_sizes_entries - trak->start_sample;
    data->pos += trak->start_sample * 4;

    // The skipped samples lie directly before the first kept one in the size table. This keeps the
    // sum below from starting before the table when the two source tables disagree.
    if (trak->start_chunk_samples > trak->start_sample) {
        zlv_mp4_error(mp4, "too many mp4 start chunk samples in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    uint64_t size =
        zlv_http_mp4_sizes(data->pos - trak->start_chunk_samples * 4, trak->start_chunk_samples);

    zlv_mp4_debug(mp4, "chunk samples sizes:%uL", size);

    if (size > (uint64_t) mp4->end) {
        zlv_mp4_error(mp4, "too large mp4 start samples size in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    trak->start_chunk_samples_size = size;

    if (mp4->length) {
        if (trak->end_sample < trak->start_sample
            || trak->end_sample - trak->start_sample > entries) {
            zlv_mp4_error(mp4, "end time is out mp4 stsz samples in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        // Must come after the start cut: the end is placed by counting from the new first entry.
        entries = trak->end_sample - trak->start_sample;
        data->last = data->pos + entries * 4;

        if (trak->end_chunk_samples > entries) {
            zlv_mp4_error(mp4, "too many mp4 end chunk samples in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        // Adds up the sizes of the last kept entries, those that lie in the last chunk.
        size =
            zlv_http_mp4_sizes(data->last - trak->end_chunk_samples * 4, trak->end_chunk_samples);

        zlv_mp4_debug(mp4, "mp4 stsz end_chunk_samples_size:%uL", size);

        if (size > (uint64_t) mp4->end) {
            zlv_mp4_error(mp4, "too large mp4 end samples size in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        trak->end_chunk_samples_size = size;
    }

    size_t atom_size = 20 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    zlv_mp4_set_32(atom->pos, (uint32_t) atom_size);
    zlv_mp4_set_32(atom->pos + 16, (uint32_t) entries);

    return ZLV_OK;
}

// Cuts the chunk offset table to the kept chunks and derives the byte range the track needs from
// the stored file. The first offset is moved past the skipped samples; the final shift into the
// new file happens later, when the sizes of all headers are known.
zlv_int_t
zlv_http_mp4_crop_chunks(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak)
{
    bool co64 = trak->out[ZLV_HTTP_MP4_CO64_DATA].buf != nullptr;
    zlv_uint_t atom_n = co64 ? ZLV_HTTP_MP4_CO64_ATOM : ZLV_HTTP_MP4_STCO_ATOM;
    zlv_buf_t *atom = trak->out[atom_n].buf;
    zlv_buf_t *data = trak->out[atom_n + 1].buf;
    size_t entry_size = co64 ? 8 : 4;
    const char *name = co64 ? "co64" : "stco";
    // No offset may point beyond the file, and one from the 32-bit table must still fit its field
    // after the skipped bytes are added.
    uint64_t limit =
        co64 ? (uint64_t) mp4->end : std::min((uint64_t) mp4->end, (uint64_t) 0xffffffff);

    if (data == nullptr) {
        zlv_mp4_error(mp4, "no mp4 stco atoms were found in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    zlv_mp4_debug(mp4, "mp4 %s atom update", name);

    // Checked before the table is read at this position, so an empty table or a start behind the
    // last chunk is refused here.
    if (trak->start_chunk >= trak->chunks) {
        zlv_mp4_error(mp4, "start time is out mp4 %s chunks in \"%s\"", name, zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    u_char *table = data->pos;
    data->pos = table + trak->start_chunk * entry_size;

    uint64_t offset = co64 ? zlv_mp4_get_64(data->pos) : zlv_mp4_get_32(data->pos);

    // Compares against the room left instead of adding first, so a huge 64-bit offset cannot wrap
    // around.
    if (offset > limit || trak->start_chunk_samples_size > limit - offset) {
        zlv_mp4_error(mp4, "too large chunk offset in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    offset += trak->start_chunk_samples_size;

    if (co64) {
        zlv_mp4_set_64(data->pos, offset);
    } else {
        zlv_mp4_set_32(data->pos, (uint32_t) offset);
    }

    trak->start_offset = (zlv_off_t) offset;

    zlv_mp4_debug(mp4, "start chunk offset:%O", trak->start_offset);

    uint64_t entries;

    if (mp4->length) {
        // The end is exclusive, so it may equal the number of chunks, which means that the last
        // chunk is included.
        if (trak->end_chunk > trak->chunks || trak->end_chunk < trak->start_chunk) {
            zlv_log_error(co64 ? ZLV_LOG_ALERT : ZLV_LOG_ERR, mp4->file.log, 0,
                          "end time is out mp4 %s chunks in \"%s\"", name, zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        entries = trak->end_chunk - trak->start_chunk;
        data->last = data->pos + entries * entry_size;

        // No chunk is kept. These values leave the minimum and maximum over the tracks unchanged,
        // so the track does not widen the range that is sent.
        if (entries == 0) {
            trak->start_offset = mp4->end;
            trak->end_offset = 0;

        } else {
            // With a single kept chunk this is the entry moved just above, already past the
            // skipped samples. The size added counts just the samples after that point, so the end
            // is right in this case too.
            u_char *last = data->last - entry_size;
            offset = co64 ? zlv_mp4_get_64(last) : zlv_mp4_get_32(last);

            if (offset > limit || trak->end_chunk_samples_size > limit - offset) {
                zlv_mp4_error(mp4, "too large chunk offset in \"%s\"", zlv_mp4_name(mp4));
                return ZLV_ERROR;
            }

            trak->end_offset = (zlv_off_t) (offset + trak->end_chunk_samples_size);

            zlv_mp4_debug(mp4, "end chunk offset:%O", trak->end_offset);
        }

    } else {
        entries = trak->chunks - trak->start_chunk;
        // Without a requested end the stretch runs to the end of the media data. The reader set
        // this limit, and it is narrowed after the last track is processed.
        trak->end_offset = mp4->mdat_data.buf->file_last;
    }

    size_t atom_size = 16 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    zlv_mp4_set_32(atom->pos, (uint32_t) atom_size);
    zlv_mp4_set_32(atom->pos + 12, (uint32_t) entries);

    return ZLV_OK;
}

// Moves every kept chunk offset of the track by the same amount; a 32-bit
// offset that would leave its field is refused.
zlv_int_t
zlv_http_mp4_adjust_chunks(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak,
                           zlv_off_t adjustment)
{
    // Both widths share one loop. The width is told from which table exists, and a track that
    // reached this point has one of them.
    bool co64 = trak->out[ZLV_HTTP_MP4_CO64_DATA].buf != nullptr;
    zlv_buf_t *data = trak->out[co64 ? ZLV_HTTP_MP4_CO64_DATA : ZLV_HTTP_MP4_STCO_DATA].buf;
    size_t entry_size = co64 ? 8 : 4;

    zlv_mp4_debug(mp4, co64 ? "mp4 co64 atom adjustment" : "mp4 stco atom adjustment");

    for (u_char *p = data->pos; p + entry_size <= data->last; p += entry_size) {
        int64_t offset = co64 ? (int64_t) zlv_mp4_get_64(p) : (int64_t) zlv_mp4_get_32(p);

        // A 64-bit value with its top bit set turns negative as a signed offset and cannot be a
        // file position.
        if (co64 && offset < 0) {
            zlv_mp4_error(mp4, "too large chunk offset in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        offset += adjustment;

        if (offset < 0 || (!co64 && offset > (int64_t) 0xffffffff)) {
            zlv_mp4_error(mp4, "too large chunk offset in \"%s\"", zlv_mp4_name(mp4));
            return ZLV_ERROR;
        }

        if (co64) {
            zlv_mp4_set_64(p, (uint64_t) offset);
        } else {
            zlv_mp4_set_32(p, (uint32_t) offset);
        }
    }

    return ZLV_OK;
}

// Writes an 8-byte container header when the piece exists.
void
zlv_http_mp4_write_header(zlv_http_mp4_trak_t *trak, zlv_uint_t n, size_t size)
{
    if (trak->out[n].buf) {
        zlv_mp4_set_32(trak->out[n].buf->pos, (uint32_t) size);
    }
}

// Crops the tables of one track and writes the final sizes and counts into their headers. The
// order matters: the time table yields the sample range, the chunk table uses it to find the
// chunks, the sizes turn partial chunks into bytes, and the chunk offsets need those bytes.
// Container sizes follow once the contents are fixed.
zlv_int_t
zlv_http_mp4_process_trak(zlv_http_mp4_file_t *mp4, zlv_http_mp4_trak_t *trak)
{
    // stts
    zlv_buf_t *hdr = trak->out[ZLV_HTTP_MP4_STTS_ATOM].buf;
    zlv_buf_t *data = trak->out[ZLV_HTTP_MP4_STTS_DATA].buf;

    if (data == nullptr) {
        zlv_mp4_error(mp4, "no mp4 stts atoms were found in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // The start pass goes first, since the end pass counts from the first kept sample and includes
    // the prefix.
    if (zlv_http_mp4_crop_stts_data(mp4, trak, true) != ZLV_OK
        || zlv_http_mp4_crop_stts_data(mp4, trak, false) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    zlv_mp4_debug(mp4, "time-to-sample entries:%uD", trak->time_to_sample_entries);

    size_t atom_size = 16 + (size_t) (data->last - data->pos);
    trak->size += atom_size;
    zlv_mp4_set_32(hdr->pos, (uint32_t) atom_size);
    zlv_mp4_set_32(hdr->pos + 12, trak->time_to_sample_entries);

    // stss
    hdr = trak->out[ZLV_HTTP_MP4_STSS_ATOM].buf;
    data = trak->out[ZLV_HTTP_MP4_STSS_DATA].buf;

    if (data) {
        zlv_http_mp4_crop_stss_data(mp4, trak, true);
        zlv_http_mp4_crop_stss_data(mp4, trak, false);

        zlv_mp4_debug(mp4, "sync sample entries:%uD", trak->sync_samples_entries);

        // The kept entries are renumbered for the answer, in which the first kept sample is number
        // 1: with a start sample of 90, entry 91 becomes 1 and 181 becomes 91.
        if (trak->sync_samples_entries) {
            for (u_char *p = data->pos; p + 4 <= data->last; p += 4) {
                zlv_mp4_set_32(p, (uint32_t) (zlv_mp4_get_32(p) - trak->start_sample));
            }
        } else {
            // The empty table is taken out of the chain, but the header stays and states zero
            // entries. Leaving the atom out would mean that each sample is a sync sample.
            trak->out[ZLV_HTTP_MP4_STSS_DATA].buf = nullptr;
            data->pos = data->last;
        }

        atom_size = 16 + (size_t) (data->last - data->pos);
        trak->size += atom_size;
        zlv_mp4_set_32(hdr->pos, (uint32_t) atom_size);
        zlv_mp4_set_32(hdr->pos + 12, trak->sync_samples_entries);
    }

    // ctts
    hdr = trak->out[ZLV_HTTP_MP4_CTTS_ATOM].buf;
    data = trak->out[ZLV_HTTP_MP4_CTTS_DATA].buf;

    if (data) {
        zlv_http_mp4_crop_ctts_data(mp4, trak, true);
        zlv_http_mp4_crop_ctts_data(mp4, trak, false);

        zlv_mp4_debug(mp4, "composition offset entries:%uD", trak->composition_offset_entries);

        if (trak->composition_offset_entries) {
            atom_size = 16 + (size_t) (data->last - data->pos);
            trak->size += atom_size;
            zlv_mp4_set_32(hdr->pos, (uint32_t) atom_size);
            zlv_mp4_set_32(hdr->pos + 12, trak->composition_offset_entries);
        } else {
            // Unlike the sync table, this atom can go completely when nothing is left, so its size
            // is not added either.
            trak->out[ZLV_HTTP_MP4_CTTS_ATOM].buf = nullptr;
            trak->out[ZLV_HTTP_MP4_CTTS_DATA].buf = nullptr;
        }
    }

    // stsc
    hdr = trak->out[ZLV_HTTP_MP4_STSC_ATOM].buf;
    data = trak->out[ZLV_HTTP_MP4_STSC_DATA].buf;

    if (data == nullptr) {
        zlv_mp4_error(mp4, "no mp4 stsc atoms were found in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    if (trak->sample_to_chunk_entries == 0) {
        zlv_mp4_error(mp4, "zero number of entries in stsc atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // Start before end again: the end pass reads the extra first entry the start pass may have
    // made.
    if (zlv_http_mp4_crop_stsc_data(mp4, trak, true) != ZLV_OK
        || zlv_http_mp4_crop_stsc_data(mp4, trak, false) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    zlv_mp4_debug(mp4, "sample-to-chunk entries:%uD", trak->sample_to_chunk_entries);

    // Turns chunk numbers of the file into those of the answer. The extra entries lie outside this
    // buffer and already carry their new numbers.
    for (u_char *p = data->pos; p + 12 <= data->last; p += 12) {
        zlv_mp4_set_32(p, (uint32_t) (zlv_mp4_get_32(p) - trak->start_chunk));
    }

    // Computed from the count and not from the buffer, because up to two extra entries are
    // separate pieces and would be missed.
    atom_size = 16 + 12 * (size_t) trak->sample_to_chunk_entries;
    trak->size += atom_size;
    zlv_mp4_set_32(hdr->pos, (uint32_t) atom_size);
    zlv_mp4_set_32(hdr->pos + 12, trak->sample_to_chunk_entries);

    // stsz, then the chunk offsets
    if (zlv_http_mp4_crop_stsz(mp4, trak) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_http_mp4_crop_chunks(mp4, trak) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The containers, inside out.
    trak->size += 8;
    // At this point the running size holds the tables, the sample description and these 8 header
    // bytes, which is exactly this container.
    zlv_http_mp4_write_header(trak, ZLV_HTTP_MP4_STBL_ATOM, trak->size);

    // Each kept size is zero when its atom was not met, so the sum needs no tests for missing
    // atoms.
    trak->size += trak->vmhd_size + trak->smhd_size + trak->dinf_size + 8;
    zlv_http_mp4_write_header(trak, ZLV_HTTP_MP4_MINF_ATOM, trak->size);

    // The reader stored the duration before the key-frame prefix was known. It is written again
    // here with the prefix included, at offsets counted from behind the 8-byte header.
    if (zlv_buf_t *mdhd = trak->out[ZLV_HTTP_MP4_MDHD_ATOM].buf) {
        u_char *p = mdhd->pos + 8;
        if (p[0] == 0) {
            zlv_mp4_set_32(p + 16,
                           trak->duration > 0xffffffff ? 0xffffffff : (uint32_t) trak->duration);
        } else {
            zlv_mp4_set_64(p + 24, trak->duration);
        }
    }

    trak->size += trak->mdhd_size;
    trak->size += trak->hdlr_size + 8;
    zlv_http_mp4_write_header(trak, ZLV_HTTP_MP4_MDIA_ATOM, trak->size);

    trak->size += trak->tkhd_size;

    // The answer holds samples before the requested start, kept so that decoding can begin at a
    // key frame. The edit list tells the player to begin after them.
    if (trak->prefix) {
        zlv_mp4_debug(mp4, "mp4 edts atom update prefix:%uL", trak->prefix);

        u_char *e = trak->edts_atom;
        zlv_memzero(e, sizeof(trak->edts_atom));
        zlv_mp4_set_atom(e, 44, "edts");
        zlv_mp4_set_atom(e + 8, 36, "elst");
        // Version 1 of the list, whose duration and media time take 8 bytes each. The entry count,
        // both times and a rate of 1.0 follow, filling 36 bytes in all.
        e[16] = 1;
        zlv_mp4_set_32(e + 20, 1);
        zlv_mp4_set_64(e + 24, trak->movie_duration);
        // The place where playback begins, in the track's timescale: 1400 units at 1000 per second
        // skip the first 1.4 seconds. The duration above is in movie units.
        zlv_mp4_set_64(e + 32, trak->prefix);
        e[40] = 0;
        e[41] = 1;

        // The 44 bytes go out as two neighbouring pieces, a container header of 8 bytes and the
        // list of 36.
        zlv_http_mp4_piece(trak, ZLV_HTTP_MP4_EDTS_ATOM, e, 8);
        zlv_http_mp4_piece(trak, ZLV_HTTP_MP4_ELST_ATOM, e + 8, 36);

        trak->size += 44;
    }

    trak->size += 8;
    zlv_http_mp4_write_header(trak, ZLV_HTTP_MP4_TRAK_ATOM, trak->size);

    // The outermost size of the track, header included, is what it adds to the moov.
    mp4->moov_size += trak->size;

    return ZLV_OK;
}

// Turns the parsed pieces into the answer: it processes the tracks, links the chain, writes the
// moov and mdat headers and shifts the chunk offsets. It runs after the whole walk because it
// needs both the tracks and the mdat, which may come in either order.
zlv_int_t
zlv_http_mp4_process(zlv_http_mp4_file_t *mp4)
{
    if (!mp4->trak_ready || mp4->trak.nelts == 0) {
        zlv_mp4_error(mp4, "no mp4 trak atoms were found in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    if (!mp4->mdat_seen) {
        zlv_mp4_error(mp4, "no mp4 mdat atom was found in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // Points at the link to be filled next, so optional parts can be left out without special
    // cases.
    zlv_chain_t **prev = &mp4->out;

    if (mp4->ftyp_atom.buf) {
        *prev = &mp4->ftyp_atom;
        prev = &mp4->ftyp_atom.next;
    }

    zlv_buf_t *b = &mp4->moov_atom_buf;
    b->temporary = 1;
    // The header's address is linked now, and its contents are written below when the moov's size
    // is known.
    b->pos = mp4->moov_atom_header;
    b->last = mp4->moov_atom_header + 8;
    mp4->moov_atom.buf = b;

    *prev = &mp4->moov_atom;
    prev = &mp4->moov_atom.next;

    if (mp4->mvhd_atom.buf) {
        *prev = &mp4->mvhd_atom;
        prev = &mp4->mvhd_atom.next;
    }

    // Neutral starting values, so that the first track with kept chunks sets both ends of the
    // range.
    zlv_off_t start_offset = mp4->end;
    zlv_off_t end_offset = 0;

    auto **trak = (zlv_http_mp4_trak_t **) mp4->trak.elts;

    for (zlv_uint_t i = 0; i < mp4->trak.nelts; i++) {
        if (zlv_http_mp4_process_trak(mp4, trak[i]) != ZLV_OK) {
            return ZLV_ERROR;
        }

        start_offset = std::min(start_offset, trak[i]->start_offset);
        end_offset = std::max(end_offset, trak[i]->end_offset);

        // Linked after the track is processed, because processing may add pieces, such as the edit
        // list and extra chunk entries, or remove them.
        for (zlv_uint_t j = 0; j <= ZLV_HTTP_MP4_LAST_ATOM; j++) {
            if (trak[i]->out[j].buf) {
                *prev = &trak[i]->out[j];
                prev = &trak[i]->out[j].next;
            }
        }
    }

    mp4->moov_size += 8;

    if (mp4->moov_size > 0xffffffff) {
        zlv_mp4_error(mp4, "\"%s\" mp4 moov atom is too large:%uL", zlv_mp4_name(mp4),
                      (uint64_t) mp4->moov_size);
        return ZLV_ERROR;
    }

    // Must follow the loop over the tracks, which adds their sizes.
    zlv_mp4_set_atom(mp4->moov_atom_header, mp4->moov_size, "moov");
    mp4->content_length += (zlv_off_t) mp4->moov_size;

    zlv_buf_t *data = mp4->mdat_data.buf;

    // The media range begins behind the mdat, so it does not belong to the data that was recorded.
    if (start_offset > data->file_last) {
        zlv_mp4_error(mp4, "start time is out mp4 mdat atom in \"%s\"", zlv_mp4_name(mp4));
        return ZLV_ERROR;
    }

    // Happens when the tracks keep no bytes; the range becomes empty instead of negative, and the
    // code below marks the buffer accordingly.
    if (end_offset < start_offset) {
        end_offset = start_offset;
    }

    // One continuous range serves the tracks together, from the smallest start to the largest end.
    // Bytes of other samples that lie between are sent as well, though no table refers to them.
    data->file_pos = start_offset;
    data->file_last = end_offset;
    data->in_file = end_offset > start_offset ? 1 : 0;
    if (!data->in_file && !data->last_buf) {
        data->sync = 1;
    }

    zlv_mp4_debug(mp4, "mdat new offset @%O:%O", start_offset, end_offset);

    uint64_t data_size = (uint64_t) (end_offset - start_offset);
    size_t mdat_header_size;

    // The 32-bit size includes the 8-byte header, so the data must stay below 2^32 - 8. Otherwise
    // the size field holds 1 and the real size follows in 64 bits, with a header of 16 bytes.
    if (data_size < 0xfffffff8) {
        mdat_header_size = 8;
        zlv_mp4_set_atom(mp4->mdat_atom_header, (size_t) (data_size + 8), "mdat");
    } else {
        mdat_header_size = 16;
        zlv_mp4_set_atom(mp4->mdat_atom_header, 1, "mdat");
        zlv_mp4_set_64(mp4->mdat_atom_header + 8, data_size + 16);
    }

    b = &mp4->mdat_atom_buf;
    b->temporary = 1;
    b->pos = mp4->mdat_atom_header;
    b->last = mp4->mdat_atom_header + mdat_header_size;
    mp4->mdat_atom.buf = b;

    *prev = &mp4->mdat_atom;
    mp4->mdat_atom.next = &mp4->mdat_data;
    mp4->mdat_data.next = nullptr;

    mp4->content_length += (zlv_off_t) (mdat_header_size + data_size);

    // The distance from a byte's place in the stored file to its place in the answer. With 32
    // bytes of ftyp, 5000 of moov, an 8-byte mdat header and a start at 1000000 it is 5040 -
    // 1000000 = -994960, so the first kept byte moves to 5040.
    zlv_off_t adjustment =
        (zlv_off_t) (mp4->ftyp_size + mp4->moov_size + mdat_header_size) - start_offset;

    zlv_mp4_debug(mp4, "mp4 adjustment:%O", adjustment);

    // Comes last because the adjustment depends on the moov's size. Rewriting offsets in place
    // changes no size, so the figures above stay valid.
    for (zlv_uint_t i = 0; i < mp4->trak.nelts; i++) {
        if (zlv_http_mp4_adjust_chunks(mp4, trak[i], adjustment) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

} // namespace

// Reads a decimal number of seconds as milliseconds, or gives -1 for text that is not one. "12.5"
// gives 12500, ".5" gives 500 and "5." gives 5000, while an empty text, a lone dot, a sign or a
// second dot is refused.
zlv_int_t
zlv_http_mp4_parse_time(const u_char *p, size_t len)
{
    if (len == 0) {
        return -1;
    }

    constexpr zlv_int_t max = std::numeric_limits<int32_t>::max();
    zlv_int_t value = 0;
    zlv_uint_t fraction = 0;
    bool dot = false, digits = false;

    for (size_t i = 0; i < len; i++) {
        u_char ch = p[i];

        if (ch == '.') {
            if (dot) {
                return -1;
            }
            dot = true;
            continue;
        }

        if (ch < '0' || ch > '9') {
            return -1;
        }

        digits = true;

        if (dot) {
            // Digits beyond milliseconds are checked but dropped, not rounded: "1.2349" gives
            // 1234.
            if (fraction == 3) {
                continue;
            }
            fraction++;
        } else if (value > (max / 1000 - (ch - '0')) / 10) {
            return -1;
        }

        value = value * 10 + (ch - '0');
    }

    if (!digits) {
        return -1;
    }

    // Pads the fraction to three digits, so "12.5" goes from 125 to 12500 and "12" from 12 to
    // 12000.
    for (; fraction < 3; fraction++) {
        value *= 10;
    }

    return value;
}

// Parses the file and builds the answer for the given times. ZLV_OK sets the chain and its length,
// ZLV_DECLINED asks the caller to send the stored file whole, and ZLV_ERROR stands for any other
// failure. On the last two the output arguments are left untouched.
zlv_int_t
zlv_http_mp4_build(zlv_http_request_t *r, zlv_file_t *file, zlv_off_t size,
                   const zlv_http_mp4_params_t *params, zlv_chain_t **out, zlv_off_t *length)
{
    auto *mp4 = (zlv_http_mp4_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_mp4_file_t));
    if (mp4 == nullptr) {
        return ZLV_ERROR;
    }

    // The record is copied, so the reads and the media buffer use the copy inside this state.
    mp4->file = *file;
    mp4->end = size;
    mp4->start = params->start;
    mp4->length = params->length;
    mp4->request = r;
    mp4->buffer_size = params->buffer_size;
    mp4->max_buffer_size = params->max_buffer_size;
    mp4->start_key_frame = params->start_key_frame;

    zlv_mp4_debug(mp4, "mp4 start:%ui, length:%ui", mp4->start, mp4->length);

    zlv_int_t rc = zlv_http_mp4_read_atom(mp4, zlv_http_mp4_atoms, (uint64_t) size);

    if (rc == ZLV_OK) {
        rc = zlv_http_mp4_process(mp4);
    }

    // The buffer can be given back early here, since on failure no chain is handed out that points
    // into it. The rest goes with the request's pool.
    if (rc != ZLV_OK) {
        if (mp4->buffer) {
            zlv_pfree(r->pool, mp4->buffer);
        }
        return rc == ZLV_DECLINED ? ZLV_DECLINED : ZLV_ERROR;
    }

    // The chain links the mdat data to the request's own file record.
    mp4->mdat_data.buf->file = &mp4->file;

    *out = mp4->out;
    *length = mp4->content_length;

    return ZLV_OK;
}

namespace {

// --- the handler and the configuration ---

char *zlv_http_mp4(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_mp4_create_conf(zlv_conf_t *cf);
char *zlv_http_mp4_merge_conf(zlv_conf_t *cf, void *parent, void *child);

// The first directive installs the handler and takes no argument. The others store values through
// the generic setters and may also stand at the outer levels, from which locations inherit.
zlv_command_t zlv_http_mp4_commands[] = {

    {zlv_string("mp4"), ZLV_HTTP_LOC_CONF | ZLV_CONF_NOARGS, zlv_http_mp4, 0, 0, nullptr},

    {zlv_string("mp4_buffer_size"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_mp4_conf_t, buffer_size),
     nullptr},

    {zlv_string("mp4_max_buffer_size"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_mp4_conf_t, max_buffer_size), nullptr},

    {zlv_string("mp4_start_key_frame"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_mp4_conf_t, start_key_frame), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_mp4_module_ctx = {
    nullptr,                  // preconfiguration
    nullptr,                  // postconfiguration
    nullptr,                  // create main configuration
    nullptr,                  // init main configuration
    nullptr,                  // create server configuration
    nullptr,                  // merge server configuration
    zlv_http_mp4_create_conf, // create location configuration
    zlv_http_mp4_merge_conf,  // merge location configuration
};

// Opens the file, reads the times and answers with either a rebuilt chain or the whole file. The
// rebuild takes place before any header is sent, so a broken file can still be answered with an
// error status.
zlv_int_t
zlv_http_mp4_handler(zlv_http_request_t *r)
{
    zlv_str_t path;
    zlv_open_file_info_t of;

    zlv_int_t rc = zlv_http_open_uri_file(r, "mp4", &path, &of);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_t *log = r->connection->log;

    r->allow_ranges = 1;

    // A start of -1 means that no rebuild was asked for, and a length of 0 that there is no end. A
    // start that cannot be parsed also gives -1 and is treated as absent.
    zlv_int_t start = -1;
    zlv_int_t length = 0;

    if (r->args.len) {
        zlv_str_t value;

        if (zlv_http_arg(r, (u_char *) "start", 5, &value) == ZLV_OK) {
            start = zlv_http_mp4_parse_time(value.data, value.len);
        }

        if (zlv_http_arg(r, (u_char *) "end", 3, &value) == ZLV_OK) {
            zlv_int_t end = zlv_http_mp4_parse_time(value.data, value.len);

            // An end without a start implies a start of 0. An end of 0 or one that cannot be
            // parsed is ignored.
            if (end > 0) {
                if (start < 0) {
                    start = 0;
                }

                // An end at or before the start leaves the length at 0: "start=10&end=5" sends
                // everything from second 10 on.
                if (end > start) {
                    length = end - start;
                }
            }
        }
    }

    // Taken from the pool because the output buffers refer to it and may be sent after this
    // function has returned.
    zlv_file_t *file = (zlv_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_file_t));
    if (file == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    file->fd = of.fd;
    file->name = path;
    file->log = log;
    file->directio = of.is_directio;

    zlv_chain_t *out = nullptr;
    zlv_off_t content_length = of.size;
    bool directio_back = false;

    if (start >= 0) {
        // The range filter serves at most one range of a rebuilt answer.
        r->single_range = 1;

        if (of.is_directio) {
            // The atoms are read through the system cache.
            if (zlv_open_file_directio_off(of.fd, r->pool) == ZLV_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_directio_off_n " \"%s\" failed",
                              path.data);
            }
            directio_back = true;
        }

        auto *conf = (zlv_http_mp4_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_mp4_module);

        zlv_http_mp4_params_t params;
        params.start = (zlv_uint_t) start;
        params.length = (zlv_uint_t) length;
        params.buffer_size = conf->buffer_size;
        params.max_buffer_size = conf->max_buffer_size;
        params.start_key_frame = conf->start_key_frame;

        rc = zlv_http_mp4_build(r, file, of.size, &params, &out, &content_length);

        if (rc == ZLV_ERROR) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The file is already laid out with its moov first and no cut was requested, so the branch
        // for whole files below sends it unchanged.
        if (rc == ZLV_DECLINED) {
            out = nullptr;
            content_length = of.size;
        }
    }

    log->action = "sending mp4 to client";

    // The media data itself goes out with direct I/O again; the switch above served the reading of
    // the atoms.
    if (directio_back) {
        if (zlv_open_file_directio_on(of.fd, r->pool) == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_directio_on_n " \"%s\" failed",
                          path.data);
        }
    }

    r->headers_out.status = ZLV_HTTP_OK;
    // The length is that of the rebuilt answer or of the stored file, and must be set before the
    // header is sent.
    r->headers_out.content_length_n = content_length;
    r->headers_out.last_modified_time = of.mtime;

    if (zlv_http_set_etag(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (zlv_http_set_content_type(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_chain_t whole;

    if (out == nullptr) {
        zlv_buf_t *b = zlv_calloc_buf(r->pool);
        if (b == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        b->file_pos = 0;
        b->file_last = of.size;
        // An empty file gives a buffer without file data. In the main request it still carries the
        // end mark, while in a subrequest it has neither and is flagged as sync instead.
        b->in_file = b->file_last ? 1 : 0;
        b->last_buf = (r == r->main) ? 1 : 0;
        b->last_in_chain = 1;
        b->sync = (b->last_buf || b->in_file) ? 0 : 1;
        b->file = file;

        whole.buf = b;
        whole.next = nullptr;
        out = &whole;
    }

    rc = zlv_http_send_header(r);

    // Stops after the header on an error, on a special status or when no body is wanted, as for a
    // HEAD request.
    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    return zlv_http_output_filter(r, out);
}

char *
zlv_http_mp4(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    // Makes this handler the one that produces the content of the location; it does not run for
    // locations without the directive.
    clcf->handler = zlv_http_mp4_handler;

    return ZLV_CONF_OK;
}

void *
zlv_http_mp4_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_mp4_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_http_mp4_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // The memory is not zeroed by this allocation, so each field is set here. The markers let the
    // merge tell "not configured" from a real value such as 0 or off.
    conf->buffer_size = ZLV_CONF_UNSET_SIZE;
    conf->max_buffer_size = ZLV_CONF_UNSET_SIZE;
    conf->start_key_frame = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_mp4_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_mp4_conf_t *) parent;
    auto *conf = (zlv_http_mp4_conf_t *) child;

    // An unset value is taken from the enclosing level, then from the default: buffers of 512 KB,
    // a moov of up to 10 MB, and starts that are not moved back to a key frame.
    zlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 512 * 1024);
    zlv_conf_merge_size_value(conf->max_buffer_size, prev->max_buffer_size, 10 * 1024 * 1024);
    zlv_conf_merge_value(conf->start_key_frame, prev->start_key_frame, 0);

    return ZLV_CONF_OK;
}

} // namespace

// Ties the configuration hooks and the directives to the server. The process and thread hooks are
// empty, since the state of a rebuild belongs to its request.
zlv_module_t zlv_http_mp4_module = {
    ZLV_MODULE_V1,
    &zlv_http_mp4_module_ctx,
    zlv_http_mp4_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};
