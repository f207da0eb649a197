// zlv_http_v2_encode.cpp -- the HPACK primitives of response output: string
// literals (Huffman-coded when that is shorter) and prefixed integers.
//
// The encoder keeps no dynamic table: responses use static indexes,
// literals without indexing and Huffman coding only, so nothing here has
// state.
#include "core/zlv_core.h"
#include "http/v2/zlv_http_v2.h"

u_char *
zlv_http_v2_string_encode(u_char *dst, u_char *src, size_t len, u_char *tmp, zlv_uint_t lower)
{
    size_t hlen = zlv_http_huff_encode(src, len, tmp, lower);

    if (hlen > 0) {
        *dst = 0x80;
        dst = zlv_http_v2_write_int(dst, zlv_http_v2_prefix(7), hlen);
        return zlv_cpymem(dst, tmp, hlen);
    }

    *dst = 0x00;
    dst = zlv_http_v2_write_int(dst, zlv_http_v2_prefix(7), len);

    if (lower) {
        zlv_strlow(dst, src, len);
        return dst + len;
    }

    return zlv_cpymem(dst, src, len);
}

u_char *
zlv_http_v2_write_int(u_char *pos, zlv_uint_t prefix, zlv_uint_t value)
{
    if (value < prefix) {
        *pos++ |= (u_char) value;
        return pos;
    }

    *pos++ |= (u_char) prefix;
    value -= prefix;

    while (value >= 128) {
        *pos++ = (u_char) (value % 128 + 128);
        value /= 128;
    }

    *pos++ = (u_char) value;

    return pos;
}
