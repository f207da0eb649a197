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
    zlv_rbtree_t *rbtree;
    zlv_slab_pool_t *shpool;
};

// One `limit_conn` of a level: the zone and the allowed count.
struct zlv_limit_conn_limit_t {
    zlv_shm_zone_t *shm_zone;
    zlv_uint_t conn;
};

// The `limit_conn <zone> <number>` directive for the zones of `tag`:
// appends to *limits (made with room for 1). ZLV_CONF_OK, "is duplicate"
// for a zone named twice, or ZLV_CONF_ERROR after "invalid number of
// connections \"%V\"" or "connection limit must be less 65536".
char *zlv_limit_conn_conf_limit(zlv_conf_t *cf, zlv_array_t **limits, void *tag);

// Counts `key` once in the zone unless it already holds `limit` counts:
// ZLV_OK (counted; *node is its node), ZLV_BUSY (at the limit) or
// ZLV_ERROR (the zone is full). `debug` is the caller's debug mask.
zlv_int_t zlv_limit_conn_take(zlv_shm_zone_t *shm_zone, const zlv_str_t *key, zlv_uint_t limit,
                              zlv_rbtree_node_t **node, zlv_log_t *log, zlv_uint_t debug);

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
zlv_int_t zlv_limit_conn_init_shared(zlv_shm_zone_t *shm_zone, void *data, const zlv_str_t *key,
                                     const zlv_str_t *okey);

// The settings of one level of the HTTP, mail and stream modules.
struct zlv_limit_conn_conf_t {
    zlv_array_t *limits; // zlv_limit_conn_limit_t, none until a limit_conn here
    zlv_uint_t log_level;
    zlv_flag_t dry_run;
};

// The values of `limit_conn_log_level`.
extern zlv_conf_enum_t zlv_limit_conn_log_levels[];

void zlv_limit_conn_conf_init(zlv_limit_conn_conf_t *conf);
// A level without limits takes the enclosing one's; log level error,
// dry run off.
void zlv_limit_conn_conf_merge(zlv_limit_conn_conf_t *prev, zlv_limit_conn_conf_t *conf);

// The "zone=name:size" words from the third argument of the zone
// directive on; binds `ctx` (whose key text is at `key_offset`) with `init`
// to the zone of `tag`. ZLV_CONF_OK or ZLV_CONF_ERROR after the message
// ("invalid parameter \"%V\"" for any other word).
char *zlv_limit_conn_conf_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *tag,
                               zlv_shm_zone_init_pt init, void *ctx, size_t key_offset);

// One limit for a holder whose evaluated key is `key` (`name`: the key's
// text, for the message): ZLV_DECLINED when the key is skipped (empty, or
// longer than 255 bytes with "the value of the \"%V\" key is more than 255
// bytes: \"%V\""); ZLV_OK when counted with its cleanup on `pool`;
// ZLV_BUSY when refused (at the limit, "limiting connections%s by zone
// \"%V\"" at the conf's log level, or the zone is full), the holder's
// counts given back; ZLV_ERROR when the cleanup could not be added.
zlv_int_t zlv_limit_conn_check(zlv_pool_t *pool, zlv_limit_conn_conf_t *conf,
                               zlv_limit_conn_limit_t *limit, const zlv_str_t *name,
                               const zlv_str_t *key, zlv_log_t *log, zlv_uint_t debug);
