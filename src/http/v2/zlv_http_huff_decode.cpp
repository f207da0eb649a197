// zlv_http_huff_decode.cpp -- decoding of HPACK Huffman strings, four bits
// per table lookup.
//
// The table is built at compile time from the code table: state 0 is the
// root of the code tree and every other state another internal node (the
// 257 symbols make 256 internal nodes). The entry of (state, nibble) is the
// walk from that node along the nibble's bits: the symbol it ends (at most
// one, since no code is shorter than 5 bits), the node where it stops, and
// whether the bits since the last symbol are all ones, so that the string
// may end there. A walk that meets EOS or leaves the tree points back at
// its own state, which no valid walk can (every walk of four bits moves).
//
// Subtle: padding of any run of one-bits shorter than EOS is accepted, not
// only the at most 7 bits that the RFC asks for; a longer run reaches EOS
// and fails.
#include "core/zlv_core.h"
#include "http/v2/zlv_http_huff_code.h"
#include "http/v2/zlv_http_v2.h"

namespace {

struct zlv_http_huff_decode_code_t {
    u_char next;
    u_char emit;
    u_char sym;
    u_char ending;
};

struct zlv_http_huff_decode_table_t {
    zlv_http_huff_decode_code_t codes[256][16];
    u_char ones[256]; // the state's path is all ones
};

constexpr zlv_http_huff_decode_table_t
zlv_http_huff_build_decode_table()
{
    // child[node][bit]: >= 0 another internal node, -1 - sym a leaf,
    // kNone nothing.
    constexpr int kNone = -1000;
    int child[256][2] = {};
    bool ones[256] = {};
    int nodes = 1;

    for (auto &c : child) {
        c[0] = kNone;
        c[1] = kNone;
    }

    ones[0] = true;

    for (int sym = 0; sym < 257; sym++) {
        uint32_t code = zlv_http_huff_codes[sym].code;
        int len = (int) zlv_http_huff_codes[sym].len;
        int node = 0;

        for (int i = len - 1; i > 0; i--) {
            int bit = (code >> i) & 1;

            if (child[node][bit] == kNone) {
                child[node][bit] = nodes;
                ones[nodes] = ones[node] && bit;
                nodes++;
            }

            node = child[node][bit];
        }

        child[node][code & 1] = -1 - sym;
    }

    zlv_http_huff_decode_table_t t = {};

    for (int state = 0; state < 256; state++) {
        t.ones[state] = ones[state] ? 1 : 0;
    }

    for (int state = 0; state < 256; state++) {
        for (int nibble = 0; nibble < 16; nibble++) {
            zlv_http_huff_decode_code_t e = {};
            int node = state;
            bool bad = false;

            for (int i = 3; i >= 0; i--) {
                int next = child[node][(nibble >> i) & 1];

                if (next == kNone || next == -1 - 256) {
                    bad = true;
                    break;
                }

                if (next < 0) {
                    e.emit = 1;
                    e.sym = (u_char) (-1 - next);
                    node = 0;

                } else {
                    node = next;
                }
            }

            if (bad) {
                e = {};
                e.next = (u_char) state;

            } else {
                e.next = (u_char) node;
                e.ending = ones[node] ? 1 : 0;
            }

            t.codes[state][nibble] = e;
        }
    }

    return t;
}

constexpr zlv_http_huff_decode_table_t zlv_http_huff_decode_table =
    zlv_http_huff_build_decode_table();

// '0' is 00000 and 'a' 00011: four zero bits from the root end no symbol,
// and the bits 0001 1xxx end 'a' in the second nibble.
static_assert(
    zlv_http_huff_decode_table.codes[0][0].next != 0 && !zlv_http_huff_decode_table.codes[0][0].emit
        && zlv_http_huff_decode_table.codes[zlv_http_huff_decode_table.codes[0][1].next][8].sym
               == 'a',
    "the decoder table follows the code tree");

inline bool
zlv_http_huff_decode_bits(u_char *state, u_char *ending, u_char bits, u_char **dst)
{
    const zlv_http_huff_decode_code_t &code = zlv_http_huff_decode_table.codes[*state][bits];

    if (code.next == *state) {
        return false;
    }

    if (code.emit) {
        *(*dst)++ = code.sym;
    }

    *ending = code.ending;
    *state = code.next;

    return true;
}

} // namespace

zlv_int_t
zlv_http_huff_decode(u_char *state, u_char *src, size_t len, u_char **dst, zlv_uint_t last,
                     zlv_log_t *log)
{
    // A string may end where the bits since its last symbol are all ones,
    // also when this call brings no bytes.
    u_char ending = zlv_http_huff_decode_table.ones[*state];
    u_char *end = src + len;

    while (src != end) {
        u_char ch = *src++;

        if (!zlv_http_huff_decode_bits(state, &ending, ch >> 4, dst)) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0,
                          "http huffman decoding error at state %d: bad code 0x%Xd", (int) *state,
                          (int) (ch >> 4));
            return ZLV_ERROR;
        }

        if (!zlv_http_huff_decode_bits(state, &ending, ch & 0xf, dst)) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0,
                          "http huffman decoding error at state %d: bad code 0x%Xd", (int) *state,
                          (int) (ch & 0xf));
            return ZLV_ERROR;
        }
    }

    if (last) {
        if (!ending) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0,
                          "http huffman decoding error: incomplete code 0x%Xd",
                          len ? (int) src[-1] : 0);
            return ZLV_ERROR;
        }

        *state = 0;
    }

    return ZLV_OK;
}
