// zlv_geo_base.h -- the protocol-independent half of the geo blocks: the
// block language (networks in radix trees or IPv4 ranges in 64K buckets),
// the lookups, and the compiled range base ("GEORNG" file) written next to
// a large range include.
//
// The HTTP and stream geo modules keep only variable registration and the
// choice of the client address; everything here works on plain variable
// values, so both share one block parser and one file format.
//
// What is subtle:
// - While a block is read the bucket table holds zlv_array_t pointers of
//   the temporary pool; zlv_geo_finish turns them into null-terminated range
//   arrays of the configuration pool (unless a compiled base supplied them).
// - The compiled base is relocated in place: offsets in the file become
//   pointers into the block that was read, after checking that every one
//   stays inside that block.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_radix_tree.h"

// One stretch of a 64K bucket; a null value ends a bucket's array.
struct zlv_geo_range_t {
    zlv_variable_value_t *value;
    uint16_t start;
    uint16_t end;
};

static_assert(sizeof(zlv_geo_range_t) == 16, "range entries are 16 bytes on disk too");

struct zlv_geo_high_ranges_t {
    zlv_geo_range_t **low; // 65536 buckets by the high 16 bits
    zlv_variable_value_t *default_value;
};

// A distinct value text of a block.
struct zlv_geo_value_node_t {
    zlv_str_node_t sn; // keyed by the CRC-32 of the text
    zlv_variable_value_t *value;
    size_t offset; // of its record in a compiled base
};

// Everything a geo block needs while it is read.
struct zlv_geo_conf_ctx_t {
    zlv_str_t *net; // the current network or range text
    zlv_geo_high_ranges_t high;
    zlv_radix_tree_t *tree;
    zlv_radix_tree_t *tree6;
    zlv_rbtree_t rbtree;
    zlv_rbtree_node_t sentinel;
    zlv_array_t *proxies; // zlv_cidr_t, none until a "proxy" line
    zlv_pool_t *pool;     // the configuration pool
    zlv_pool_t *temp_pool;
    size_t data_size; // of a compiled base so far
    zlv_str_t include_name;
    zlv_uint_t includes;
    zlv_uint_t entries;
    unsigned ranges : 1;
    unsigned outside_entries : 1;
    unsigned allow_binary_include : 1;
    unsigned binary_include : 1;
    unsigned proxy_recursive : 1;
    unsigned no_proxies : 1; // "proxy" lines are networks or ranges
};

// What a finished block looks addresses up in: the radix trees of the
// network mode, or the range buckets of the ranges mode.
struct zlv_geo_tables_t {
    zlv_radix_tree_t *tree;
    zlv_radix_tree_t *tree6;
    zlv_geo_high_ranges_t high;
    unsigned ranges : 1;
};

// The 16-byte header of a compiled range base.
struct zlv_geo_header_t {
    u_char signature[6]; // "GEORNG"
    u_char version;      // 0
    u_char ptr_size;     // 8
    uint32_t endianness; // 0x12345678
    uint32_t crc32;      // of bytes 16 to the end
};

static_assert(sizeof(zlv_geo_header_t) == 16);

// The header, the zero record and the bucket table.
constexpr size_t ZLV_GEO_BASE_FIXED_SIZE = 16 + 16 + 65536 * 8;
// More ranges than this from one include (and nothing else) compile a base.
constexpr zlv_uint_t ZLV_GEO_BASE_MIN_ENTRIES = 100000;

// Fills the build state; `pool` keeps the results, `temp_pool` the rest.
void zlv_geo_conf_ctx_init(zlv_geo_conf_ctx_t *ctx, zlv_pool_t *pool, zlv_pool_t *temp_pool);
// One line of a geo block (cf->args); ZLV_CONF_OK or ZLV_CONF_ERROR.
char *zlv_geo_entry(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx);
// After the block: closes the range arrays (writing a compiled base where
// due) or settles the radix trees; a missing default becomes `empty`.
char *zlv_geo_finish(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_variable_value_t *empty);

// A geo variable's context: its tables, the trusted proxies (HTTP only)
// and the index of the source variable, -1 for the client address.
struct zlv_geo_ctx_t {
    zlv_geo_tables_t tables;
    zlv_array_t *proxies;
    zlv_int_t index;
    unsigned proxy_recursive : 1;
};

typedef zlv_int_t (*zlv_geo_index_pt)(zlv_conf_t *cf, zlv_str_t *name);

// The `geo` directive up to the variable's registration: the one or two
// "$name" words (the source's index through `index`), the block read with
// a scratch pool reset after every line and a temporary pool, and its
// tables; without `proxies` the "proxy" words are not special. On
// ZLV_CONF_OK, *ctx is the variable's context and *name the variable to
// define.
char *zlv_geo_conf(zlv_conf_t *cf, zlv_str_t *name, zlv_geo_index_pt index,
                   zlv_variable_value_t *empty, bool proxies, zlv_geo_ctx_t **ctx);

// Pieces of the above, for tests and the stream module.
zlv_int_t zlv_geo_add_range(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, uint32_t start, uint32_t end,
                            zlv_variable_value_t *value);
zlv_int_t zlv_geo_delete_range(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, uint32_t start,
                               uint32_t end);
zlv_variable_value_t *zlv_geo_value(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *text);
void zlv_geo_create_binary_base(zlv_geo_conf_ctx_t *ctx, zlv_log_t *log);
// ZLV_OK (the base is used), ZLV_DECLINED (read the text instead) or
// ZLV_ERROR (the load stops).
zlv_int_t zlv_geo_include_binary_base(zlv_conf_t *cf, zlv_geo_conf_ctx_t *ctx, zlv_str_t *name);

// --- run time ---

// The value of the range holding `addr`, else the default.
zlv_variable_value_t *zlv_geo_range_find(const zlv_geo_high_ranges_t *high, uint32_t addr);
// Longest-prefix match for a socket address (none: unknown address).
zlv_variable_value_t *zlv_geo_cidr_find(zlv_radix_tree_t *tree, zlv_radix_tree_t *tree6,
                                        const w32_sockaddr *sa);
// The value for an address (none: unknown) in either mode.
zlv_variable_value_t *zlv_geo_find(const zlv_geo_tables_t *tables, const w32_sockaddr *sa);
// The address as a 32-bit number for ranges: IPv4 or IPv4-mapped IPv6,
// else 0xffffffff.
uint32_t zlv_geo_addr32(const w32_sockaddr *sa);
