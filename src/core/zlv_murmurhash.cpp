// zlv_murmurhash.cpp -- MurmurHash2, 32-bit, multiplier 0x5bd1e995, shift 24.
//
// The seed is 0, so the hash starts as the length (seed ^ len); only the low
// 32 bits of the length take part, as in the published algorithm. Blocks are
// assembled from bytes, which makes unaligned data safe and the result
// independent of the host's byte order.
#include "core/zlv_core.h"

uint32_t
zlv_murmur_hash2(const u_char *data, size_t len)
{
    const uint32_t m = 0x5bd1e995;
    uint32_t h = 0 ^ (uint32_t) len;

    while (len >= 4) {
        uint32_t k = (uint32_t) data[0] | (uint32_t) data[1] << 8 | (uint32_t) data[2] << 16
                     | (uint32_t) data[3] << 24;

        k *= m;
        k ^= k >> 24;
        k *= m;

        h *= m;
        h ^= k;

        data += 4;
        len -= 4;
    }

    switch (len) {
    case 3:
        h ^= (uint32_t) data[2] << 16;
        [[fallthrough]];
    case 2:
        h ^= (uint32_t) data[1] << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }

    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;

    return h;
}
