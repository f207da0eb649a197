// zlv_limit_conn.h -- the shared connection-count zones behind the
// `limit_conn` directives of HTTP, mail and stream: a red-black tree in a
// slab pool, keyed by the CRC-32 of a key text, whose nodes hold the key
// and a 16-bit count while at least one holder has counted them.
//
// A protocol's zone context begins with zlv_limit_conn_shctx_t, so that
// the cleanup that gives a count back finds the tree from the zone alone.
// The key (a variable, a login ...) is the protocol's matter; every count
// taken is given back by a cleanup on the holder's pool.
#pragma once

#include "core/zlv_core.h"

struct zlv_limit_conn_shctx_t {
    zlv_rbtree_t     *rbtree;
    zlv_slab_pool_t  *shpool;
};

// One `limit_conn` of a level: the zone and the allowed count.
struct zlv_limit_conn_limit_t {
    zlv_shm_zone_t  *shm_zone;
    zlv_uint_t       conn;
};

// The `limit_conn <zone> <number>` directive for the zones of `tag`:
// appends to *limits (made with room for 1). ZLV_CONF_OK, "is duplicate"
// for a zone named twice, or ZLV_CONF_ERROR after "invalid number of
// connections \"%V\"" or "connection limit must be less 65536".
char *zlv_limit_conn_conf_limit(zlv_conf_t *cf, zlv_array_t **limits, void *tag);

// Counts `key` once in the zone unless it already holds `limit` counts:
// ZLV_OK (counted; *node is its node), ZLV_BUSY (at the limit) or
// ZLV_ERROR (the zone is full). `debug` is the caller's debug mask.
zlv_int_t zlv_limit_conn_take(zlv_shm_zone_t *shm_zone, const zlv_str_t *key,
                              zlv_uint_t limit, zlv_rbtree_node_t **node, zlv_log_t *log,
                              zlv_uint_t debug);

// Arranges for the count to be given back when `pool` goes. ZLV_OK, or
// ZLV_ERROR after giving it back at once.
zlv_int_t zlv_limit_conn_add_cleanup(zlv_pool_t *pool, zlv_shm_zone_t *shm_zone,
                                     zlv_rbtree_node_t *node);

// Gives back now the counts whose cleanups lead the pool's list (those the
// holder took last), and unlinks them.
void zlv_limit_conn_cleanup_all(zlv_pool_t *pool);

// The zone's init: takes over the tree of the previous cycle's zone (whose
// key must be the same text) or of the master, or makes it. `key` and
// `okey` are the new and the old zone's key texts.
zlv_int_t zlv_limit_conn_init_shared(zlv_shm_zone_t *shm_zone, void *data,
                                     const zlv_str_t *key, const zlv_str_t *okey);
