// zlv_radix_tree.h -- binary radix tree of IPv4 and IPv6 prefixes with
// longest-prefix lookup.
//
// One node per prefix bit, cut 32 bytes at a time from pool pages; removed
// nodes go to a free list and are never returned to the pool. Creation may
// preallocate the top levels so that they sit together in one page.
#pragma once

#include "core/zlv_core.h"

// The value of a node that holds no prefix.
#define ZLV_RADIX_NO_VALUE ((uintptr_t) -1)

struct zlv_radix_node_t {
    zlv_radix_node_t *right; // child for a 1 bit
    zlv_radix_node_t *left;  // child for a 0 bit
    zlv_radix_node_t *parent;
    uintptr_t value; // ZLV_RADIX_NO_VALUE: none
};

static_assert(sizeof(zlv_radix_node_t) == 32, "radix nodes are cut 32 bytes at a time");

struct zlv_radix_tree_t {
    zlv_radix_node_t *root;
    zlv_pool_t *pool;
    zlv_radix_node_t *free; // removed nodes, linked through right
    char *start;            // next unused byte of the current page
    size_t size;            // bytes left in that page
};

// preallocate: 0 none, -1 as many levels as fill one page, n > 0 n levels.
zlv_radix_tree_t *zlv_radix_tree_create(zlv_pool_t *pool, zlv_int_t preallocate);

// Keys and masks in host order, most significant bit first.
zlv_int_t zlv_radix32tree_insert(zlv_radix_tree_t *tree, uint32_t key, uint32_t mask,
                                 uintptr_t value);
zlv_int_t zlv_radix32tree_delete(zlv_radix_tree_t *tree, uint32_t key, uint32_t mask);
uintptr_t zlv_radix32tree_find(zlv_radix_tree_t *tree, uint32_t key);

// 16-byte keys and masks, byte 0 first and bit 0x80 of each byte first.
zlv_int_t zlv_radix128tree_insert(zlv_radix_tree_t *tree, u_char *key, u_char *mask,
                                  uintptr_t value);
zlv_int_t zlv_radix128tree_delete(zlv_radix_tree_t *tree, u_char *key, u_char *mask);
uintptr_t zlv_radix128tree_find(zlv_radix_tree_t *tree, u_char *key);
