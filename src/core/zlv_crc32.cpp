// zlv_crc32.cpp -- the CRC-32 tables and the start-up step that aligns the
// short table to a cache line.
//
// All tables are computed by the compiler from the polynomial (constant
// initialisation, so they sit in static data with no start-up cost and no
// hand-typed table to get wrong); a few published entries are checked at
// compile time. The short table holds the CRC of each nibble value, which is
// also every 16th entry of the byte table; the seven slice tables let the
// long form take eight bytes per step. The static copy is declared with a
// 64-byte alignment already; the run-time check still copies it when the
// machine's cache line is longer than that.
#include "core/zlv_core.h"

namespace {

constexpr uint32_t crc32_poly = 0xedb88320;

// The CRC of the value i over its low `bits` bits (8 for the byte table,
// 4 for the nibble table).
constexpr uint32_t
crc32_entry(uint32_t i, unsigned bits)
{
    uint32_t c = i;
    for (unsigned k = 0; k < bits; k++) {
        c = (c & 1) ? (c >> 1) ^ crc32_poly : c >> 1;
    }
    return c;
}

// The CRC of byte i followed by `zeros` zero bytes: each zero byte shifts
// the remainder one byte on through the byte table.
constexpr uint32_t
crc32_slice_entry(uint32_t i, unsigned zeros)
{
    uint32_t c = crc32_entry(i, 8);
    for (unsigned k = 0; k < zeros; k++) {
        c = (c >> 8) ^ crc32_entry(c & 0xff, 8);
    }
    return c;
}

// The eight-byte step reads words in memory order as little-endian values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

static_assert(crc32_entry(1, 8) == 0x77073096);
static_assert(crc32_entry(128, 8) == 0xedb88320);
static_assert(crc32_entry(255, 8) == 0x2d02ef8d);
static_assert(crc32_entry(1, 4) == 0x1db71064);
static_assert(crc32_entry(15, 4) == 0xbdbdf21c);

} // namespace

#define ZLV_CRC32_4(f, i, b) f(i, b), f(i + 1, b), f(i + 2, b), f(i + 3, b)
#define ZLV_CRC32_16(f, i, b) \
    ZLV_CRC32_4(f, i, b), ZLV_CRC32_4(f, i + 4, b), ZLV_CRC32_4(f, i + 8, b), \
        ZLV_CRC32_4(f, i + 12, b)
#define ZLV_CRC32_64(f, i, b) \
    ZLV_CRC32_16(f, i, b), ZLV_CRC32_16(f, i + 16, b), ZLV_CRC32_16(f, i + 32, b), \
        ZLV_CRC32_16(f, i + 48, b)
#define ZLV_CRC32_256(f, b) \
    ZLV_CRC32_64(f, 0, b), ZLV_CRC32_64(f, 64, b), ZLV_CRC32_64(f, 128, b), \
        ZLV_CRC32_64(f, 192, b)

constinit const uint32_t zlv_crc32_table256[256] = {ZLV_CRC32_256(crc32_entry, 8)};

constinit const uint32_t zlv_crc32_table_slice[7][256] = {
    {ZLV_CRC32_256(crc32_slice_entry, 1)}, {ZLV_CRC32_256(crc32_slice_entry, 2)},
    {ZLV_CRC32_256(crc32_slice_entry, 3)}, {ZLV_CRC32_256(crc32_slice_entry, 4)},
    {ZLV_CRC32_256(crc32_slice_entry, 5)}, {ZLV_CRC32_256(crc32_slice_entry, 6)},
    {ZLV_CRC32_256(crc32_slice_entry, 7)},
};

alignas(64) constinit static const uint32_t zlv_crc32_table16[16] = {
    ZLV_CRC32_16(crc32_entry, 0, 4)};

static_assert(sizeof(zlv_crc32_table16) == 64);

#undef ZLV_CRC32_256
#undef ZLV_CRC32_64
#undef ZLV_CRC32_16
#undef ZLV_CRC32_4

const uint32_t *zlv_crc32_table_short = zlv_crc32_table16;

// The heap block behind a moved short table, kept for the process's life.
static void *zlv_crc32_block;

zlv_int_t
zlv_crc32_table_init(void)
{
    size_t line = zlv_cacheline_size ? zlv_cacheline_size : 1;

    if (((uintptr_t) zlv_crc32_table_short & ~((uintptr_t) line - 1))
        == (uintptr_t) zlv_crc32_table_short)
    {
        return ZLV_OK;
    }

    // Room for the table plus the slack to reach the next line boundary.
    void *p = malloc(sizeof(zlv_crc32_table16) + line);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // Start-up runs this once; a repeated call replaces an earlier block
    // before any other thread can read the table.
    free(zlv_crc32_block);
    zlv_crc32_block = p;

    u_char *aligned = zlv_align_ptr(p, line);
    zlv_memcpy(aligned, zlv_crc32_table16, sizeof(zlv_crc32_table16));
    zlv_crc32_table_short = (const uint32_t *) aligned;

    return ZLV_OK;
}
