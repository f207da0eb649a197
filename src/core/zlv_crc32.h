// zlv_crc32.h -- the standard reflected CRC-32 (polynomial 0xEDB88320,
// initial value all ones, final inversion) in the three forms callers inline.
//
// The short form steps a nibble at a time through a 16-entry table of 64
// bytes, so hashing a short key (a tree key of a name) touches one cache
// line; the long form takes eight bytes per step through eight 1 KB tables
// (the byte table and seven derived from it), so a path name costs a few
// dozen steps rather than one per byte; the incremental trio steps a byte at
// a time through the byte table. All forms give the same value for the same
// bytes.
// zlv_crc32_table_init() must run once at start, before other threads exist,
// because it may move the short table to a cache-line aligned heap block.
#pragma once

#include "core/zlv_core.h"

extern const uint32_t zlv_crc32_table256[256];
extern const uint32_t *zlv_crc32_table_short;
// Row k - 1 holds the CRC of byte i followed by k zero bytes.
extern const uint32_t zlv_crc32_table_slice[7][256];

zlv_int_t zlv_crc32_table_init(void);

static inline uint32_t
zlv_crc32_short(const u_char *p, size_t len)
{
    const uint32_t *t = zlv_crc32_table_short;
    uint32_t crc = 0xffffffff;

    while (len--) {
        u_char c = *p++;
        crc = t[(crc ^ (c & 0xf)) & 0xf] ^ (crc >> 4);
        crc = t[(crc ^ (c >> 4)) & 0xf] ^ (crc >> 4);
    }

    return crc ^ 0xffffffff;
}

static inline uint32_t
zlv_crc32_long(const u_char *p, size_t len)
{
    const uint32_t (*t)[256] = zlv_crc32_table_slice;
    uint32_t crc = 0xffffffff;

    // Little-endian words: the first byte of each word is its low byte, which
    // is the order the reflected CRC consumes them in.
    while (len >= 8) {
        uint32_t lo, hi;
        zlv_memcpy(&lo, p, 4);
        zlv_memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = t[6][lo & 0xff] ^ t[5][(lo >> 8) & 0xff] ^ t[4][(lo >> 16) & 0xff]
              ^ t[3][lo >> 24] ^ t[2][hi & 0xff] ^ t[1][(hi >> 8) & 0xff]
              ^ t[0][(hi >> 16) & 0xff] ^ zlv_crc32_table256[hi >> 24];
        p += 8;
        len -= 8;
    }

    while (len--) {
        crc = zlv_crc32_table256[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }

    return crc ^ 0xffffffff;
}

#define zlv_crc32_init(crc) (crc) = 0xffffffff

static inline void
zlv_crc32_update(uint32_t *crc, const u_char *p, size_t len)
{
    uint32_t c = *crc;

    while (len--) {
        c = zlv_crc32_table256[(c ^ *p++) & 0xff] ^ (c >> 8);
    }

    *crc = c;
}

#define zlv_crc32_final(crc) (crc) ^= 0xffffffff
