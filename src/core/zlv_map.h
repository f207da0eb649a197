// zlv_map.h -- the protocol-free half of the `map` blocks of HTTP and
// stream: the hash sizes, the block language ("hostnames", "volatile",
// "include", "default", "~" and "~*" regexes, escaped and plain keys), the
// value records shared by every line with the same text, and the exact and
// wildcard hashes built at the block's end.
//
// What is protocol-bound stays with the caller through zlv_map_ops_t:
// compiling a value with variables and compiling a regex, both with the
// enclosing level's parser state (its pool and context), not the block's
// temporary pool.
//
// Subtle: the first `map` block settles the hash sizes, so a size
// directive after it is refused as a duplicate.
#pragma once

#include "core/zlv_core.h"

// The main configuration of a map module; both sizes start unset.
struct zlv_map_conf_t {
    zlv_uint_t hash_max_size;
    zlv_uint_t hash_bucket_size;
};

struct zlv_map_ops_t {
    // `text` (already in cf->pool) into *value: a finished text, or not
    // valid with the compiled complex value behind `data`. ZLV_OK or
    // ZLV_ERROR after the message.
    zlv_int_t (*value)(zlv_conf_t *cf, zlv_str_t *text, zlv_variable_value_t *value);
    // Compiles rc (the pattern in cf->pool, options and error buffer set)
    // and appends it with its value to `regexes`. ZLV_OK or ZLV_ERROR.
    zlv_int_t (*regex)(zlv_conf_t *cf, zlv_regex_compile_t *rc, zlv_variable_value_t *value,
                       zlv_array_t *regexes);
    size_t regex_size; // of one element of `regexes`
};

// What a block gives.
struct zlv_map_block_t {
    zlv_hash_combined_t hash;
    zlv_array_t regexes;                 // of the ops' elements, in line order
    zlv_variable_value_t *default_value; // none without a "default" line
    unsigned hostnames : 1;
    unsigned no_cacheable : 1;
};

void *zlv_map_create_conf(zlv_conf_t *cf);

// Reads the block of a `map` directive and builds its hashes ("map_hash").
// ZLV_CONF_OK or ZLV_CONF_ERROR after the message.
char *zlv_map_block(zlv_conf_t *cf, zlv_map_conf_t *mcf, const zlv_map_ops_t *ops,
                    zlv_map_block_t *block);

// The value of an exact or wildcard key for `match` (compared in lower
// case, copied into `pool`), or none.
void *zlv_map_find_key(zlv_hash_combined_t *hash, zlv_str_t *match, zlv_pool_t *pool);
