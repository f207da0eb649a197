// hpack_fuzz.cpp -- feeds arbitrary bytes to the HPACK decoder as a header
// block: prefixed integers, indexed lookups in the static and dynamic
// tables, literals (Huffman or raw) added to the dynamic table, and table
// size updates, on one connection whose table carries over inside the
// input.
//
// Beyond not crashing, decoded strings must fit the buffers the header-block
// reader gives them (length * 8 / 5 + 1 for Huffman), and the table's
// accounting must stay within its size. A broken contract aborts.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"
#include "zlv_fuzz.h"

#include <cstdlib>
#include <vector>

namespace {

bool
read_string(zlv_http_v2_connection_t *h2c, u_char **pos, u_char *end, zlv_str_t *out)
{
    // The header-block reader waits for a byte here; a block that ends
    // before its string is wrong.
    if (*pos >= end) {
        return false;
    }

    bool huff = (**pos & 0x80) != 0;
    zlv_int_t len = zlv_http_v2_parse_int(h2c, pos, end, zlv_http_v2_prefix(7));

    if (len < 0 || (size_t) len > h2c->state.length || end - *pos < len) {
        return false;
    }

    h2c->state.length -= len;

    size_t room = huff ? len * 8 / 5 + 1 : len + 1;
    auto *buf = (u_char *) zlv_pnalloc(h2c->state.pool, room);
    FUZZ_CHECK(buf != nullptr);

    u_char *dst = buf;

    if (huff) {
        u_char state = 0;
        // In two pieces, as a block split over frames arrives.
        size_t half = len / 2;
        if (zlv_http_huff_decode(&state, *pos, half, &dst, 0, &fuzz_log) != ZLV_OK
            || zlv_http_huff_decode(&state, *pos + half, len - half, &dst, 1, &fuzz_log) != ZLV_OK)
        {
            return false;
        }
        FUZZ_CHECK(state == 0);

    } else {
        dst = zlv_cpymem(dst, *pos, len);
    }

    FUZZ_CHECK((size_t) (dst - buf) < room);

    *pos += len;
    out->data = buf;
    out->len = dst - buf;

    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_log.log_level = ZLV_LOG_EMERG;

    zlv_pool_t *pool = zlv_create_pool(4096, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    zlv_connection_t conn{};
    conn.log = &fuzz_log;
    conn.pool = pool;

    zlv_http_v2_connection_t h2c{};
    h2c.connection = &conn;
    h2c.state.pool = pool;

    std::vector<u_char> in(data, data + size);
    u_char *pos = in.data();
    u_char *end = pos + size;

    h2c.state.length = size;

    while (pos < end) {
        u_char ch = *pos;
        zlv_uint_t prefix;
        bool index = false, size_update = false, indexed = false;

        if (ch & 0x80) {
            indexed = true;
            prefix = zlv_http_v2_prefix(7);
        } else if (ch & 0x40) {
            index = true;
            prefix = zlv_http_v2_prefix(6);
        } else if (ch & 0x20) {
            size_update = true;
            prefix = zlv_http_v2_prefix(5);
        } else {
            prefix = zlv_http_v2_prefix(4);
        }

        zlv_int_t value = zlv_http_v2_parse_int(&h2c, &pos, end, prefix);
        if (value < 0) {
            break;
        }

        if (size_update) {
            if (zlv_http_v2_table_size(&h2c, value) != ZLV_OK) {
                break;
            }
            continue;
        }

        zlv_http_v2_header_t header;

        if (indexed) {
            if (zlv_http_v2_get_indexed_header(&h2c, value, 0) != ZLV_OK) {
                break;
            }
            header = h2c.state.header;

        } else {
            if (value == 0) {
                if (!read_string(&h2c, &pos, end, &header.name)) {
                    break;
                }
            } else {
                if (zlv_http_v2_get_indexed_header(&h2c, value, 1) != ZLV_OK) {
                    break;
                }
                header.name = h2c.state.header.name;
            }

            if (!read_string(&h2c, &pos, end, &header.value)) {
                break;
            }
        }

        if (index) {
            FUZZ_CHECK(zlv_http_v2_add_header(&h2c, &header) == ZLV_OK);
        }

        if (h2c.hpack.entries) {
            FUZZ_CHECK(h2c.hpack.free <= h2c.hpack.size);
            FUZZ_CHECK(h2c.hpack.size <= ZLV_HTTP_V2_TABLE_SIZE);
            FUZZ_CHECK(h2c.hpack.added - h2c.hpack.deleted <= h2c.hpack.allocated);
        }
    }

    zlv_destroy_pool(pool);

    return 0;
}
