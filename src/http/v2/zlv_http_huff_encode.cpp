// zlv_http_huff_encode.cpp -- HPACK Huffman coding of response strings.
//
// Codes are gathered most significant bit first in a 64-bit accumulator
// that is written out eight bytes at a time. The coder gives up as soon as
// the coded form cannot be shorter than the plain one: the caller then
// writes the string raw, so the output never needs more than `len` bytes.
//
// Subtle: lower-casing while coding uses a second table in which 'A'..'Z'
// carry the codes of 'a'..'z'; header names are sent in lower case.
#include "core/zlv_core.h"
#include "http/v2/zlv_http_huff_code.h"
#include "http/v2/zlv_http_v2.h"

namespace {

struct zlv_http_huff_encode_table_t {
    zlv_http_huff_code_t codes[256];
};

constexpr zlv_http_huff_encode_table_t
zlv_http_huff_build_encode_table(bool lower)
{
    zlv_http_huff_encode_table_t t = {};

    for (int i = 0; i < 256; i++) {
        int from = (lower && i >= 'A' && i <= 'Z') ? i + ('a' - 'A') : i;
        t.codes[i] = zlv_http_huff_codes[from];
    }

    return t;
}

constexpr zlv_http_huff_encode_table_t zlv_http_huff_encode_table =
    zlv_http_huff_build_encode_table(false);
constexpr zlv_http_huff_encode_table_t zlv_http_huff_encode_table_lc =
    zlv_http_huff_build_encode_table(true);

inline u_char *
zlv_http_huff_write(u_char *p, uint64_t bits, size_t bytes)
{
    while (bytes) {
        bytes--;
        *p++ = (u_char) (bits >> (bytes * 8));
    }

    return p;
}

} // namespace

size_t
zlv_http_huff_encode(u_char *src, size_t len, u_char *dst, zlv_uint_t lower)
{
    if (len == 0) {
        return 0;
    }

    const zlv_http_huff_code_t *table =
        lower ? zlv_http_huff_encode_table_lc.codes : zlv_http_huff_encode_table.codes;

    uint64_t buf = 0;
    size_t pending = 0;
    size_t hlen = 0;

    for (size_t i = 0; i < len; i++) {
        uint64_t code = table[src[i]].code;
        size_t clen = table[src[i]].len;

        if (pending + clen <= 64) {
            buf = (clen == 64 ? 0 : buf << clen) | code;
            pending += clen;
            continue;
        }

        size_t rest = pending + clen - 64;

        buf = (buf << (clen - rest)) | (code >> rest);

        if (hlen + 8 >= len) {
            return 0;
        }

        dst = zlv_http_huff_write(dst, buf, 8);
        hlen += 8;

        buf = code & ((1ULL << rest) - 1);
        pending = rest;
    }

    if (pending == 0) {
        return hlen;
    }

    size_t bytes = (pending + 7) / 8;
    size_t pad = bytes * 8 - pending;

    if (hlen + bytes >= len) {
        return 0;
    }

    // The pad is the start of EOS: all ones.
    buf = (pad ? buf << pad : buf) | ((1ULL << pad) - 1);

    zlv_http_huff_write(dst, buf, bytes);

    return hlen + bytes;
}
