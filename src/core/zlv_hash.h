// zlv_hash.h -- static hash tables built once from a set of names, with
// head-wildcard (*.b.c, .b.c) and tail-wildcard (a.b.*) tables beside the
// exact one.
//
// A bucket is a packed run of elements (value, 16-bit length, lower-case
// name, padded to the machine word) ended by a null value, and buckets are
// laid out one after another in cache-line-aligned blocks: the builder picks
// the smallest bucket count for which every bucket fits the configured
// bucket size, so a lookup usually reads one cache line. Keys are
// key = key * 31 + byte over unsigned bytes, wrapping in the machine word.
//
// Wildcard names become nested tables, one level per label: head wildcards
// from the last label backwards, tail wildcards from the first forwards.
// Values in wildcard tables carry two tag bits, so they must be at least
// 4-byte aligned (see zlv_hash.cpp for the meaning of the tags).
#pragma once

#include "core/zlv_core.h"

struct zlv_hash_elt_t {
    void *value; // null ends the bucket
    uint16_t len;
    u_char name[1]; // len bytes in lower case
};

static_assert(offsetof(zlv_hash_elt_t, len) == sizeof(void *), "hash element layout");
static_assert(offsetof(zlv_hash_elt_t, name) == sizeof(void *) + 2, "hash element layout");

struct zlv_hash_t {
    zlv_hash_elt_t **buckets; // null for an empty bucket
    zlv_uint_t size;
};

struct zlv_hash_wildcard_t {
    zlv_hash_t hash;
    void *value; // for a name that ends exactly at this level
};

struct zlv_hash_key_t {
    zlv_str_t key;
    zlv_uint_t key_hash;
    void *value;
};

typedef zlv_uint_t (*zlv_hash_key_pt)(u_char *data, size_t len);

struct zlv_hash_combined_t {
    zlv_hash_t hash;
    zlv_hash_wildcard_t *wc_head;
    zlv_hash_wildcard_t *wc_tail;
};

struct zlv_hash_init_t {
    zlv_hash_t *hash; // null: the builder allocates a zlv_hash_wildcard_t
    zlv_hash_key_pt key;
    zlv_uint_t max_size;    // largest bucket count
    zlv_uint_t bucket_size; // bytes per bucket
    char *name;             // the table's name in messages
    zlv_pool_t *pool;
    zlv_pool_t *temp_pool;
};

#define ZLV_HASH_SMALL 1
#define ZLV_HASH_LARGE 2

#define ZLV_HASH_LARGE_ASIZE 16384
#define ZLV_HASH_LARGE_HSIZE 10007

#define ZLV_HASH_WILDCARD_KEY 1
#define ZLV_HASH_READONLY_KEY 2

struct zlv_hash_keys_arrays_t {
    zlv_uint_t hsize;

    zlv_pool_t *pool;
    zlv_pool_t *temp_pool;

    zlv_array_t keys;
    zlv_array_t *keys_hash;

    zlv_array_t dns_wc_head;
    zlv_array_t *dns_wc_head_hash;

    zlv_array_t dns_wc_tail;
    zlv_array_t *dns_wc_tail_hash;
};

// Bytes one key takes inside a bucket.
#define ZLV_HASH_ELT_SIZE(name) (sizeof(void *) + zlv_align((name)->key.len + 2, sizeof(void *)))

// One step of the key function, for callers that hash while they scan.
#define zlv_hash(key, c) ((zlv_uint_t) (key) *31 + (c))

zlv_uint_t zlv_hash_key(u_char *data, size_t len);
zlv_uint_t zlv_hash_key_lc(u_char *data, size_t len);
zlv_uint_t zlv_hash_strlow(u_char *dst, u_char *src, size_t n);

// `name` must be in lower case and `key` computed over it.
void *zlv_hash_find(zlv_hash_t *hash, zlv_uint_t key, u_char *name, size_t len);
void *zlv_hash_find_wc_head(zlv_hash_wildcard_t *hwc, u_char *name, size_t len);
void *zlv_hash_find_wc_tail(zlv_hash_wildcard_t *hwc, u_char *name, size_t len);
// The exact table, then the head-wildcard and the tail-wildcard tables.
void *zlv_hash_find_combined(zlv_hash_combined_t *hash, zlv_uint_t key, u_char *name, size_t len);

// ZLV_OK or ZLV_ERROR (logged, or an allocation failure).
zlv_int_t zlv_hash_init(zlv_hash_init_t *hinit, zlv_hash_key_t *names, zlv_uint_t nelts);
// `names` are the keys of dns_wc_head or dns_wc_tail sorted in zlv_dns_strcmp
// order.
zlv_int_t zlv_hash_wildcard_init(zlv_hash_init_t *hinit, zlv_hash_key_t *names, zlv_uint_t nelts);

zlv_int_t zlv_hash_keys_array_init(zlv_hash_keys_arrays_t *ha, zlv_uint_t type);
// ZLV_OK, ZLV_BUSY (already present), ZLV_DECLINED (not a valid wildcard
// form) or ZLV_ERROR.
zlv_int_t zlv_hash_add_key(zlv_hash_keys_arrays_t *ha, zlv_str_t *key, void *value,
                           zlv_uint_t flags);
