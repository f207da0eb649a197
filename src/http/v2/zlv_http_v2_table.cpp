// zlv_http_v2_table.cpp -- the HPACK decoder's tables: the static table,
// the dynamic table of one connection, size updates, and integer decoding.
//
// The dynamic table is a ring of entry records (slot n mod `allocated`
// holds the n-th entry ever added) whose names and values live in one
// 4096-byte ring of bytes; a string may wrap from its end to its start.
// The table never holds more than 4096 units, and every entry costs 32
// units more than its bytes, so the byte ring never overflows. Nothing is
// allocated until the client first asks to index a field.
//
// Subtle: an indexed lookup copies the strings out of the ring into the
// header block's pool (joining a wrapped string), because later additions
// overwrite the ring while the request still uses the decoded header.
#include "core/zlv_core.h"
#include "http/v2/zlv_http_v2.h"

namespace {

// The order of the rows is fixed by HPACK: wire index n is row n - 1, so ":method: GET" is index
// 2. Rows must not be moved, added or dropped. The strings are shared by all connections, because
// lookups hand out pointers to them without copying, so nothing may write through those pointers.
zlv_http_v2_header_t zlv_http_v2_static_table[] = {
    {zlv_string(":authority"), zlv_string("")},
    {zlv_string(":method"), zlv_string("GET")},
    {zlv_string(":method"), zlv_string("POST")},
    {zlv_string(":path"), zlv_string("/")},
    {zlv_string(":path"), zlv_string("/index.html")},
    {zlv_string(":scheme"), zlv_string("http")},
    {zlv_string(":scheme"), zlv_string("https")},
    {zlv_string(":status"), zlv_string("200")},
    {zlv_string(":status"), zlv_string("204")},
    {zlv_string(":status"), zlv_string("206")},
    {zlv_string(":status"), zlv_string("304")},
    {zlv_string(":status"), zlv_string("400")},
    {zlv_string(":status"), zlv_string("404")},
    {zlv_string(":status"), zlv_string("500")},
    {zlv_string("accept-charset"), zlv_string("")},
    {zlv_string("accept-encoding"), zlv_string("gzip, deflate")},
    {zlv_string("accept-language"), zlv_string("")},
    {zlv_string("accept-ranges"), zlv_string("")},
    {zlv_string("accept"), zlv_string("")},
    {zlv_string("access-control-allow-origin"), zlv_string("")},
    {zlv_string("age"), zlv_string("")},
    {zlv_string("allow"), zlv_string("")},
    {zlv_string("authorization"), zlv_string("")},
    {zlv_string("cache-control"), zlv_string("")},
    {zlv_string("content-disposition"), zlv_string("")},
    {zlv_string("content-encoding"), zlv_string("")},
    {zlv_string("content-language"), zlv_string("")},
    {zlv_string("content-length"), zlv_string("")},
    {zlv_string("content-location"), zlv_string("")},
    {zlv_string("content-range"), zlv_string("")},
    {zlv_string("content-type"), zlv_string("")},
    {zlv_string("cookie"), zlv_string("")},
    {zlv_string("date"), zlv_string("")},
    {zlv_string("etag"), zlv_string("")},
    {zlv_string("expect"), zlv_string("")},
    {zlv_string("expires"), zlv_string("")},
    {zlv_string("from"), zlv_string("")},
    {zlv_string("host"), zlv_string("")},
    {zlv_string("if-match"), zlv_string("")},
    {zlv_string("if-modified-since"), zlv_string("")},
    {zlv_string("if-none-match"), zlv_string("")},
    {zlv_string("if-range"), zlv_string("")},
    {zlv_string("if-unmodified-since"), zlv_string("")},
    {zlv_string("last-modified"), zlv_string("")},
    {zlv_string("link"), zlv_string("")},
    {zlv_string("location"), zlv_string("")},
    {zlv_string("max-forwards"), zlv_string("")},
    {zlv_string("proxy-authenticate"), zlv_string("")},
    {zlv_string("proxy-authorization"), zlv_string("")},
    {zlv_string("range"), zlv_string("")},
    {zlv_string("referer"), zlv_string("")},
    {zlv_string("refresh"), zlv_string("")},
    {zlv_string("retry-after"), zlv_string("")},
    {zlv_string("server"), zlv_string("")},
    {zlv_string("set-cookie"), zlv_string("")},
    {zlv_string("strict-transport-security"), zlv_string("")},
    {zlv_string("transfer-encoding"), zlv_string("")},
    {zlv_string("user-agent"), zlv_string("")},
    {zlv_string("vary"), zlv_string("")},
    {zlv_string("via"), zlv_string("")},
    {zlv_string("www-authenticate"), zlv_string("")},
};

constexpr zlv_uint_t ZLV_HTTP_V2_STATIC_TABLE_ENTRIES =
    sizeof(zlv_http_v2_static_table) / sizeof(zlv_http_v2_header_t);

// The count is part of the wire format as well: the first dynamic entry has index 62, so one row
// too many or too few would shift every dynamic index.
static_assert(sizeof(zlv_http_v2_static_table) / sizeof(zlv_http_v2_header_t) == 61,
              "the static table has 61 entries");

// Step by which the ring of entry pointers grows. An entry costs at least 32 of at most 4096
// units, so no more than 128 can be live, and the ring grows at most once, from 64 to 128.
constexpr zlv_uint_t ZLV_HTTP_V2_TABLE_ENTRY_ADD = 64;

// The field's cost in table units.
inline size_t
zlv_http_v2_table_entry_size(const zlv_http_v2_header_t *h)
{
    // HPACK fixes the extra 32 units per entry. Both ends must count alike, or their tables would
    // evict at different moments and the same index would mean different fields. "etag" with a
    // 5-byte value costs 4 + 5 + 32 = 41.
    return h->name.len + h->value.len + 32;
}

// Drops the oldest live entry and gives its cost back. The caller must know that an entry is live,
// that is, deleted is below added. The record itself stays in its slot, where
// zlv_http_v2_add_header later picks it up through `reused`; its lengths must still be intact
// here, since the refund is computed from them.
void
zlv_http_v2_table_evict_one(zlv_http_v2_hpack_t *hpack)
{
    zlv_http_v2_header_t *entry = hpack->entries[hpack->deleted++ % hpack->allocated];

    hpack->free += zlv_http_v2_table_entry_size(entry);
}

// Copies a string that may wrap around the end of the ring into a new
// zero-terminated buffer.
u_char *
zlv_http_v2_table_copy(zlv_http_v2_hpack_t *hpack, zlv_pool_t *pool, zlv_str_t *s)
{
    u_char *p = (u_char *) zlv_pnalloc(pool, s->len + 1);
    if (p == nullptr) {
        return nullptr;
    }

    u_char *end = hpack->storage + ZLV_HTTP_V2_TABLE_SIZE;
    // Bytes between the start of the string and the end of the ring. A 10-byte string that starts
    // 4 bytes before the end is joined from those 4 bytes and the first 6 of the ring.
    size_t rest = (size_t) (end - s->data);

    if (rest >= s->len) {
        zlv_memcpy(p, s->data, s->len);

    } else {
        zlv_memcpy(p, s->data, rest);
        zlv_memcpy(p + rest, hpack->storage, s->len - rest);
    }

    p[s->len] = '\0';

    return p;
}

// Writes a string at `pos`, wrapping to the ring's start.
u_char *
zlv_http_v2_table_store(zlv_http_v2_hpack_t *hpack, zlv_str_t *dst, zlv_str_t *src)
{
    u_char *end = hpack->storage + ZLV_HTTP_V2_TABLE_SIZE;
    size_t rest = (size_t) (end - hpack->pos);

    dst->len = src->len;
    dst->data = hpack->pos;

    // The comparison is strict on purpose: a string that ends exactly at the end of the ring takes
    // the second path, where the second copy has length zero and the returned position is the
    // start of the ring. So `pos` never rests on the end, and the next entry always starts at a
    // valid byte.
    if (rest > src->len) {
        zlv_memcpy(hpack->pos, src->data, src->len);
        return hpack->pos + src->len;
    }

    zlv_memcpy(hpack->pos, src->data, rest);
    zlv_memcpy(hpack->storage, src->data + rest, src->len - rest);

    return hpack->storage + (src->len - rest);
}

} // namespace

// The index is the wire index, 1 to 61, and is not checked: zero or a dynamic index would read
// outside the table. The result points into the shared table.
zlv_str_t *
zlv_http_v2_get_static_name(zlv_uint_t index)
{
    return &zlv_http_v2_static_table[index - 1].name;
}

zlv_str_t *
zlv_http_v2_get_static_value(zlv_uint_t index)
{
    return &zlv_http_v2_static_table[index - 1].value;
}

// Resolves a wire index into h2c->state.header. A static index sets name and value together,
// whatever name_only says; a dynamic one with name_only sets only the name and leaves the old
// value in place. Index 0, an index past the oldest live entry and a failed allocation all give
// ZLV_ERROR.
zlv_int_t
zlv_http_v2_get_indexed_header(zlv_http_v2_connection_t *h2c, zlv_uint_t index,
                               zlv_uint_t name_only)
{
    zlv_log_t *log = h2c->connection->log;

    if (index == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid hpack table index 0");
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 get indexed %s: %ui",
                  name_only ? "name" : "header", index);

    if (index <= ZLV_HTTP_V2_STATIC_TABLE_ENTRIES) {
        h2c->state.header = zlv_http_v2_static_table[index - 1];
        return ZLV_OK;
    }

    zlv_http_v2_hpack_t *hpack = &h2c->hpack;
    zlv_uint_t i = index - ZLV_HTTP_V2_STATIC_TABLE_ENTRIES - 1;

    // `i` counts back from the newest entry, so index 62 gives 0. This test also covers a table
    // that was never allocated: added equals deleted, each index is refused, and the modulo by
    // `allocated` below is not reached.
    if (i >= hpack->added - hpack->deleted) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent out of bound hpack table index: %ui", i);
        return ZLV_ERROR;
    }

    // With 70 entries added and 64 slots, index 62 reads slot (70 - 0 - 1) % 64 = 5 and index 63
    // reads slot 4, the entry added before it.
    zlv_http_v2_header_t *entry = hpack->entries[(hpack->added - i - 1) % hpack->allocated];

    u_char *p = zlv_http_v2_table_copy(hpack, h2c->state.pool, &entry->name);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    h2c->state.header.name.len = entry->name.len;
    h2c->state.header.name.data = p;

    if (name_only) {
        return ZLV_OK;
    }

    p = zlv_http_v2_table_copy(hpack, h2c->state.pool, &entry->value);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    h2c->state.header.value.len = entry->value.len;
    h2c->state.header.value.data = p;

    return ZLV_OK;
}

// Adds a field as the newest entry: make room by evicting, take an entry record, write the strings
// into the byte ring, then publish the record in the pointer ring. The strings are copied here,
// and evicted bytes may be overwritten by that copy, so `header` must not point into the ring; the
// copies made by zlv_http_v2_get_indexed_header meet this.
zlv_int_t
zlv_http_v2_add_header(zlv_http_v2_connection_t *h2c, zlv_http_v2_header_t *header)
{
    zlv_log_t *log = h2c->connection->log;
    zlv_http_v2_hpack_t *hpack = &h2c->hpack;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 table add: \"%V: %V\"", &header->name,
                  &header->value);

    // The first add sets up the table. Both blocks come from the connection's pool because entries
    // must outlive the header block that added them and serve all later requests on the
    // connection.
    if (hpack->entries == nullptr) {
        hpack->allocated = ZLV_HTTP_V2_TABLE_ENTRY_ADD;
        hpack->size = ZLV_HTTP_V2_TABLE_SIZE;
        hpack->free = ZLV_HTTP_V2_TABLE_SIZE;

        hpack->entries = (zlv_http_v2_header_t **) zlv_palloc(
            h2c->connection->pool, sizeof(zlv_http_v2_header_t *) * hpack->allocated);
        if (hpack->entries == nullptr) {
            return ZLV_ERROR;
        }

        hpack->storage = (u_char *) zlv_palloc(h2c->connection->pool, ZLV_HTTP_V2_TABLE_SIZE);
        if (hpack->storage == nullptr) {
            return ZLV_ERROR;
        }

        hpack->pos = hpack->storage;
    }

    size_t avail = zlv_http_v2_table_entry_size(header);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 table account: %uz free:%uz", avail,
                  hpack->free);

    if (avail > hpack->free) {
        // A field larger than the whole table is no error in HPACK: it empties the table and is
        // not stored. Moving `deleted` up to `added` evicts everything in one step, and the
        // records between `reused` and `deleted` remain available for reuse.
        if (avail > hpack->size) {
            hpack->deleted = hpack->added;
            hpack->free = hpack->size;
            return ZLV_OK;
        }

        // This ends, because the cost is at most `size` here and an emptied table has all of
        // `size` free.
        while (avail > hpack->free) {
            zlv_http_v2_table_evict_one(hpack);
        }
    }

    hpack->free -= avail;

    zlv_http_v2_header_t *entry;

    // Evicted records lie between `reused` and `deleted` and are taken oldest first; a new record
    // is allocated only when none is left. Connection pool memory lasts as long as the connection,
    // so without this each added field would cost memory until the connection closes.
    if (hpack->reused == hpack->deleted) {
        entry = (zlv_http_v2_header_t *) zlv_palloc(h2c->connection->pool,
                                                    sizeof(zlv_http_v2_header_t));
        if (entry == nullptr) {
            return ZLV_ERROR;
        }

    } else {
        entry = hpack->entries[hpack->reused++ % hpack->allocated];
    }

    hpack->pos = zlv_http_v2_table_store(hpack, &entry->name, &header->name);
    hpack->pos = zlv_http_v2_table_store(hpack, &entry->value, &header->value);

    // The ring is full of live entries only when the record above was freshly allocated: a reused
    // record means that some slot still belongs to an evicted entry. Hence no evicted record is
    // lost when the counters restart.
    if (hpack->added - hpack->deleted == hpack->allocated) {
        auto **entries = (zlv_http_v2_header_t **) zlv_palloc(
            h2c->connection->pool,
            sizeof(zlv_http_v2_header_t *) * (hpack->allocated + ZLV_HTTP_V2_TABLE_ENTRY_ADD));
        if (entries == nullptr) {
            return ZLV_ERROR;
        }

        // Oldest first: slot k of the new ring holds live entry k.
        zlv_uint_t first = hpack->deleted % hpack->allocated;

        zlv_memcpy(entries, &hpack->entries[first],
                   (hpack->allocated - first) * sizeof(zlv_http_v2_header_t *));
        zlv_memcpy(&entries[hpack->allocated - first], hpack->entries,
                   first * sizeof(zlv_http_v2_header_t *));

        zlv_pfree(h2c->connection->pool, hpack->entries);

        hpack->entries = entries;

        // The counters restart to match the new layout. With 64 live entries, slots 0 to 63 hold
        // them oldest first, `added` becomes 64 and the new entry goes to slot 64 of 128. Keeping
        // the old counters would map entries to wrong slots, since the modulus has changed.
        hpack->added = hpack->allocated;
        hpack->deleted = 0;
        hpack->reused = 0;
        hpack->allocated += ZLV_HTTP_V2_TABLE_ENTRY_ADD;
    }

    hpack->entries[hpack->added++ % hpack->allocated] = entry;

    return ZLV_OK;
}

// Applies a size update sent by the client within the header block. A limit above
// ZLV_HTTP_V2_TABLE_SIZE is refused, because the byte ring has exactly that many bytes.
zlv_int_t
zlv_http_v2_table_size(zlv_http_v2_connection_t *h2c, size_t size)
{
    zlv_log_t *log = h2c->connection->log;
    zlv_http_v2_hpack_t *hpack = &h2c->hpack;

    if (size > ZLV_HTTP_V2_TABLE_SIZE) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid table size update: %uz", size);
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 new hpack table size: %uz was:%uz", size,
                  hpack->size);

    // Positive when the table shrinks, negative when it grows, hence the signed type; a growing
    // table evicts nothing and gains free units. Shrinking from 4096 to 1024 needs 3072 units:
    // with 996 free and entries of 100 units each, 21 are evicted, 3096 become free and 24 remain
    // after the subtraction.
    ssize_t needed = (ssize_t) hpack->size - (ssize_t) size;

    while (needed > (ssize_t) hpack->free) {
        zlv_http_v2_table_evict_one(hpack);
    }

    hpack->size = size;
    hpack->free -= needed;

    return ZLV_OK;
}

// Reads an HPACK integer whose first octet keeps its low bits in the mask `prefix`. At least one
// octet must be available at *pos, as it is read without a test. On success *pos moves past the
// integer and its octets are taken off state.length, the rest of the header block in this frame;
// on any other result both stay as they were, so the caller can parse again from the same octet.
zlv_int_t
zlv_http_v2_parse_int(zlv_http_v2_connection_t *h2c, u_char **pos, u_char *end, zlv_uint_t prefix)
{
    u_char *start = *pos;
    u_char *p = start;

    zlv_int_t value = *p++ & prefix;

    // A prefix that is not all ones is the whole value, one octet long. All ones means that
    // continuation octets follow.
    if ((zlv_uint_t) value != prefix) {
        if (h2c->state.length == 0) {
            return ZLV_ERROR;
        }

        h2c->state.length--;

        *pos = p;
        return value;
    }

    // Limits the integer to ZLV_HTTP_V2_INT_OCTETS octets, which also bounds the shift below
    // however many continuation octets the client sends.
    if (end - start > ZLV_HTTP_V2_INT_OCTETS) {
        end = start + ZLV_HTTP_V2_INT_OCTETS;
    }

    for (zlv_uint_t shift = 0; p != end; shift += 7) {
        zlv_uint_t octet = *p++;

        // Seven bits per octet, lowest group first, added to the full prefix. With prefix 127 the
        // octets 7f 80 01 give 127 + 0 + (1 << 7) = 255; the clear top bit of 01 ends the integer.
        value += (octet & 0x7f) << shift;

        if (octet < 128) {
            if ((size_t) (p - start) > h2c->state.length) {
                return ZLV_ERROR;
            }

            h2c->state.length -= p - start;

            *pos = p;
            return value;
        }
    }

    // No final octet was seen. If the frame has no octet left beyond those read, the integer can't
    // be completed and this is an error. Otherwise ZLV_DECLINED means that the octet limit was
    // reached, and ZLV_AGAIN that more input is needed.
    if ((size_t) (end - start) >= h2c->state.length) {
        return ZLV_ERROR;
    }

    if (end == start + ZLV_HTTP_V2_INT_OCTETS) {
        return ZLV_DECLINED;
    }

    return ZLV_AGAIN;
}
