// zlv_http_limit_req_module.cpp -- `limit_req_zone`, `limit_req` and
// friends: the rate of requests per key, kept as a leaky bucket in shared
// zones that every worker process sees.
//
// A zone holds a red-black tree of nodes keyed by the CRC-32 of the key
// text (ordered by the key bytes on equal CRCs) and an LRU queue of the same
// nodes, most recently used first. A node's excess is the bucket's content
// in thousandths of a request; it drains at the zone's rate from the time of
// the last accounted request. A request over the burst is refused, one over
// the delay threshold is held back until the bucket drained that far.
//
// What is subtle:
// - Several limits of one location are looked up in order, each under its
//   own zone's mutex, and only the last one is accounted at once; the
//   earlier nodes are held (their count protects them from expiry) and
//   accounted after the last lookup passed, or released when one refused.
//   So a refused request leaves no trace in the zones before the refusing
//   one.
// - The node held by the current request lives in the zone's per-process
//   context; a handler run is never interrupted, so one slot is enough.
// - Expiry runs when a new key arrives: up to two idle, drained nodes go,
//   and under memory pressure the oldest unheld node is freed by force.
// - Every process of the instance is a separately started program at its
//   own randomised address, so the tree in the zone keeps no insert
//   handler: each insert names this process's own.
// - The drain is computed with saturation, so a huge idle time or rate
//   cannot overflow into a full bucket.
#include "core/zlv_core.h"
#include "core/zlv_zone_conf.h"
#include "event/zlv_event_posted.h"
#include "http/zlv_http.h"

#include <string_view>

extern zlv_module_t zlv_http_limit_req_module;

namespace {

// Overlays the tree node from its colour byte on.
struct zlv_http_limit_req_node_t {
    u_char color;
    u_char dummy;
    u_short len;
    zlv_queue_t queue;
    zlv_msec_t last;
    zlv_uint_t excess;
    zlv_uint_t count;
    u_char data[1];
};

struct zlv_http_limit_req_shctx_t {
    zlv_rbtree_t rbtree;
    zlv_rbtree_node_t sentinel;
    zlv_queue_t queue;
};

struct zlv_http_limit_req_ctx_t {
    zlv_http_limit_req_shctx_t *sh;
    zlv_slab_pool_t *shpool;
    zlv_int_t rate; // thousandths of a request per second
    zlv_http_complex_value_t key;
    zlv_http_limit_req_node_t *node; // held by the current request
};

struct zlv_http_limit_req_limit_t {
    zlv_shm_zone_t *shm_zone;
    zlv_uint_t burst; // thousandths of a request
    zlv_uint_t delay;
};

struct zlv_http_limit_req_conf_t {
    zlv_array_t *limits;
    zlv_uint_t limit_log_level;
    zlv_uint_t delay_log_level;
    zlv_uint_t status_code;
    zlv_flag_t dry_run;
};

// Main-request states.
constexpr unsigned ZLV_HTTP_LIMIT_REQ_PASSED = 1;
constexpr unsigned ZLV_HTTP_LIMIT_REQ_DELAYED = 2;
constexpr unsigned ZLV_HTTP_LIMIT_REQ_REJECTED = 3;
constexpr unsigned ZLV_HTTP_LIMIT_REQ_DELAYED_DRY_RUN = 4;
constexpr unsigned ZLV_HTTP_LIMIT_REQ_REJECTED_DRY_RUN = 5;

constexpr size_t ZLV_HTTP_LIMIT_REQ_NODE_SIZE =
    offsetof(zlv_rbtree_node_t, color) + offsetof(zlv_http_limit_req_node_t, data);

// "nodelay": a threshold no bucket reaches.
constexpr zlv_uint_t ZLV_HTTP_LIMIT_REQ_NODELAY = ZLV_MAX_INT_T_VALUE / 1000;

zlv_int_t zlv_http_limit_req_handler(zlv_http_request_t *r);
void zlv_http_limit_req_delay(zlv_http_request_t *r);
zlv_int_t zlv_http_limit_req_lookup(zlv_http_limit_req_limit_t *limit, zlv_uint_t hash,
                                    zlv_str_t *key, zlv_uint_t *ep, zlv_uint_t account);
zlv_msec_t zlv_http_limit_req_account(zlv_http_limit_req_limit_t *limits, zlv_uint_t n,
                                      zlv_uint_t *ep, zlv_http_limit_req_limit_t **limit);
void zlv_http_limit_req_unlock(zlv_http_limit_req_limit_t *limits, zlv_uint_t n);
void zlv_http_limit_req_expire(zlv_http_limit_req_ctx_t *ctx, zlv_uint_t n);
zlv_int_t zlv_http_limit_req_init_zone(zlv_shm_zone_t *shm_zone, void *data);
void zlv_http_limit_req_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                            zlv_rbtree_node_t *sentinel);
zlv_int_t zlv_http_limit_req_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                             uintptr_t data);
void *zlv_http_limit_req_create_conf(zlv_conf_t *cf);
char *zlv_http_limit_req_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_limit_req_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_limit_req(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_limit_req_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_limit_req_init(zlv_conf_t *cf);

zlv_conf_enum_t zlv_http_limit_req_log_levels[] = {{zlv_string("info"), ZLV_LOG_INFO},
                                                   {zlv_string("notice"), ZLV_LOG_NOTICE},
                                                   {zlv_string("warn"), ZLV_LOG_WARN},
                                                   {zlv_string("error"), ZLV_LOG_ERR},
                                                   {zlv_null_string, 0}};

zlv_conf_num_bounds_t zlv_http_limit_req_status_bounds = {zlv_conf_check_num_bounds, 400, 599};

zlv_command_t zlv_http_limit_req_commands[] = {

    {zlv_string("limit_req_zone"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_2MORE, zlv_http_limit_req_zone, 0,
     0, nullptr},

    {zlv_string("limit_req"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE123,
     zlv_http_limit_req, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("limit_req_log_level"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_enum_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_limit_req_conf_t, limit_log_level), &zlv_http_limit_req_log_levels},

    {zlv_string("limit_req_status"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_limit_req_conf_t, status_code), &zlv_http_limit_req_status_bounds},

    {zlv_string("limit_req_dry_run"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_limit_req_conf_t, dry_run),
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_limit_req_module_ctx = {
    zlv_http_limit_req_add_variables, // preconfiguration
    zlv_http_limit_req_init,          // postconfiguration
    nullptr,                          // create main configuration
    nullptr,                          // init main configuration
    nullptr,                          // create server configuration
    nullptr,                          // merge server configuration
    zlv_http_limit_req_create_conf,   // create location configuration
    zlv_http_limit_req_merge_conf,    // merge location configuration
};

zlv_http_variable_t zlv_http_limit_req_vars[] = {{zlv_string("limit_req_status"), nullptr,
                                                  zlv_http_limit_req_status_variable, 0,
                                                  ZLV_HTTP_VAR_NOCACHEABLE, 0},
                                                 zlv_http_null_variable};

zlv_str_t zlv_http_limit_req_status[] = {
    zlv_string("PASSED"),          zlv_string("DELAYED"),          zlv_string("REJECTED"),
    zlv_string("DELAYED_DRY_RUN"), zlv_string("REJECTED_DRY_RUN"),
};

inline zlv_http_limit_req_node_t *
zlv_http_limit_req_node(zlv_rbtree_node_t *node)
{
    return (zlv_http_limit_req_node_t *) &node->color;
}

inline zlv_rbtree_node_t *
zlv_http_limit_req_tree_node(zlv_http_limit_req_node_t *lr)
{
    return (zlv_rbtree_node_t *) ((u_char *) lr - offsetof(zlv_rbtree_node_t, color));
}

// Milliseconds since `last`: a clock that went back more than a minute
// counts as 1, a smaller step back as 0. A node that was looked up but
// never accounted has no time yet (0) and counts as drained long ago; the
// millisecond clock counts from boot, so "now - 0" alone would leave a
// fresh key's bucket partly full on a machine that booted recently.
inline zlv_msec_int_t
zlv_http_limit_req_elapsed(zlv_msec_t now, zlv_msec_t last)
{
    if (last == 0) {
        return ZLV_MAX_INT_T_VALUE;
    }

    auto ms = (zlv_msec_int_t) (now - last);

    if (ms < -60000) {
        return 1;
    }

    return ms < 0 ? 0 : ms;
}

// What is left of `excess` after `ms` of draining at `rate`, plus `add`;
// never below 0. Saturates instead of overflowing on long idle times.
inline zlv_uint_t
zlv_http_limit_req_drain(zlv_uint_t excess, zlv_int_t rate, zlv_msec_int_t ms, zlv_int_t add)
{
    zlv_int_t drained;

    if (ms > 0 && rate > 0 && ms > ZLV_MAX_INT_T_VALUE / rate) {
        drained = ZLV_MAX_INT_T_VALUE;
    } else {
        drained = rate * ms / 1000;
    }

    auto left = (zlv_int_t) excess + add;

    if (left <= drained) {
        return 0;
    }

    return (zlv_uint_t) (left - drained);
}

// --- run time ---

zlv_int_t
zlv_http_limit_req_handler(zlv_http_request_t *r)
{
    if (r->main->limit_req_status) {
        return ZLV_DECLINED;
    }

    auto *lrcf =
        (zlv_http_limit_req_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_limit_req_module);

    if (lrcf->limits == nullptr) {
        return ZLV_DECLINED;
    }

    auto *limits = (zlv_http_limit_req_limit_t *) lrcf->limits->elts;
    zlv_http_limit_req_limit_t *limit = nullptr;
    zlv_uint_t excess = 0;
    zlv_int_t rc = ZLV_DECLINED;
    zlv_uint_t n;

    for (n = 0; n < lrcf->limits->nelts; n++) {
        limit = &limits[n];

        auto *ctx = (zlv_http_limit_req_ctx_t *) limit->shm_zone->data;

        zlv_str_t key;

        if (zlv_http_complex_value(r, &ctx->key, &key) != ZLV_OK) {
            zlv_http_limit_req_unlock(limits, n);
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (key.len == 0) {
            continue;
        }

        if (key.len > 65535) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "the value of the \"%V\" key is more than 65535 bytes: \"%V\"",
                          &ctx->key.value, &key);
            continue;
        }

        zlv_uint_t hash = zlv_crc32_short(key.data, key.len);

        zlv_shmtx_lock(&ctx->shpool->mutex);

        rc = zlv_http_limit_req_lookup(limit, hash, &key, &excess, n == lrcf->limits->nelts - 1);

        zlv_shmtx_unlock(&ctx->shpool->mutex);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "limit_req[%ui]: %i %ui.%03ui", n,
                      rc, excess / 1000, excess % 1000);

        if (rc != ZLV_AGAIN) {
            break;
        }
    }

    if (rc == ZLV_DECLINED) {
        return ZLV_DECLINED;
    }

    if (rc == ZLV_BUSY || rc == ZLV_ERROR) {
        if (rc == ZLV_BUSY) {
            zlv_log_error(lrcf->limit_log_level, r->connection->log, 0,
                          "limiting requests%s, excess: %ui.%03ui by zone \"%V\"",
                          lrcf->dry_run ? ", dry run" : "", excess / 1000, excess % 1000,
                          &limit->shm_zone->shm.name);
        }

        zlv_http_limit_req_unlock(limits, n);

        if (lrcf->dry_run) {
            r->main->limit_req_status = ZLV_HTTP_LIMIT_REQ_REJECTED_DRY_RUN;
            return ZLV_DECLINED;
        }

        r->main->limit_req_status = ZLV_HTTP_LIMIT_REQ_REJECTED;

        return (zlv_int_t) lrcf->status_code;
    }

    // ZLV_OK from the last limit, or ZLV_AGAIN when the last ones were
    // skipped: the final node is still held and accounted below.
    if (rc == ZLV_AGAIN) {
        excess = 0;
    }

    zlv_msec_t delay = zlv_http_limit_req_account(limits, n, &excess, &limit);

    if (delay == 0) {
        r->main->limit_req_status = ZLV_HTTP_LIMIT_REQ_PASSED;
        return ZLV_DECLINED;
    }

    zlv_log_error(lrcf->delay_log_level, r->connection->log, 0,
                  "delaying request%s, excess: %ui.%03ui, by zone \"%V\"",
                  lrcf->dry_run ? ", dry run" : "", excess / 1000, excess % 1000,
                  &limit->shm_zone->shm.name);

    if (lrcf->dry_run) {
        r->main->limit_req_status = ZLV_HTTP_LIMIT_REQ_DELAYED_DRY_RUN;
        return ZLV_DECLINED;
    }

    r->main->limit_req_status = ZLV_HTTP_LIMIT_REQ_DELAYED;

    if (r->connection->read->ready) {
        zlv_post_event(r->connection->read, &zlv_posted_events);

    } else if (zlv_handle_read_event(r->connection->read, 0) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Reading is only watched for the client going away meanwhile.
    r->read_event_handler = zlv_http_test_reading;
    r->write_event_handler = zlv_http_limit_req_delay;

    r->connection->write->delayed = 1;
    zlv_event_add_timer(r->connection->write, delay);

    return ZLV_AGAIN;
}

void
zlv_http_limit_req_delay(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "limit_req delay");

    zlv_event_t *wev = r->connection->write;

    // Woken before the timer: keep waiting.
    if (wev->delayed) {
        if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    if (zlv_handle_read_event(r->connection->read, 0) != ZLV_OK) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    r->read_event_handler = zlv_http_block_reading;
    r->write_event_handler = zlv_http_core_run_phases;

    zlv_http_core_run_phases(r);
}

void
zlv_http_limit_req_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                       zlv_rbtree_node_t *sentinel)
{
    // Among equal keys, whether the new node sorts first.
    auto left = [](zlv_rbtree_node_t *node, zlv_rbtree_node_t *temp) {
        auto *lrn = zlv_http_limit_req_node(node);
        auto *lrnt = zlv_http_limit_req_node(temp);
        return zlv_memn2cmp(lrn->data, lrnt->data, lrn->len, lrnt->len) < 0;
    };

    zlv_rbtree_insert_keyed(temp, node, sentinel, left);
}

// The zone's mutex is held by the caller.
zlv_int_t
zlv_http_limit_req_lookup(zlv_http_limit_req_limit_t *limit, zlv_uint_t hash, zlv_str_t *key,
                          zlv_uint_t *ep, zlv_uint_t account)
{
    auto *ctx = (zlv_http_limit_req_ctx_t *) limit->shm_zone->data;

    zlv_rbtree_node_t *node =
        zlv_rbtree_lookup_keyed(&ctx->sh->rbtree, hash, [&](zlv_rbtree_node_t *n) {
            auto *lr = zlv_http_limit_req_node(n);
            return zlv_memn2cmp(key->data, lr->data, key->len, (size_t) lr->len);
        });

    if (node) {
        auto *lr = zlv_http_limit_req_node(node);

        zlv_queue_remove(&lr->queue);
        zlv_queue_insert_head(&ctx->sh->queue, &lr->queue);

        zlv_msec_t now = zlv_current_msec;
        zlv_msec_int_t ms = zlv_http_limit_req_elapsed(now, lr->last);
        zlv_uint_t excess = zlv_http_limit_req_drain(lr->excess, ctx->rate, ms, 1000);

        *ep = excess;

        if (excess > limit->burst) {
            return ZLV_BUSY;
        }

        if (account) {
            lr->excess = excess;

            if (ms) {
                lr->last = now;
            }

            return ZLV_OK;
        }

        lr->count++;
        ctx->node = lr;

        return ZLV_AGAIN;
    }

    *ep = 0;

    size_t size = ZLV_HTTP_LIMIT_REQ_NODE_SIZE + key->len;

    zlv_http_limit_req_expire(ctx, 1);

    node = (zlv_rbtree_node_t *) zlv_slab_alloc_locked(ctx->shpool, size);

    if (node == nullptr) {
        zlv_http_limit_req_expire(ctx, 0);

        node = (zlv_rbtree_node_t *) zlv_slab_alloc_locked(ctx->shpool, size);
        if (node == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, 0, "could not allocate node%s",
                          ctx->shpool->log_ctx);
            return ZLV_ERROR;
        }
    }

    node->key = hash;

    auto *lr = zlv_http_limit_req_node(node);

    lr->len = (u_short) key->len;
    lr->excess = 0;

    zlv_memcpy(lr->data, key->data, key->len);

    zlv_rbtree_insert_with(&ctx->sh->rbtree, node, zlv_http_limit_req_rbtree_insert_value);

    zlv_queue_insert_head(&ctx->sh->queue, &lr->queue);

    if (account) {
        lr->last = zlv_current_msec;
        lr->count = 0;
        return ZLV_OK;
    }

    lr->last = 0;
    lr->count = 1;

    ctx->node = lr;

    return ZLV_AGAIN;
}

// Accounts the nodes that limits 0 to n-1 hold, last first; the longest
// delay wins, and *ep and *limit say whose it was.
zlv_msec_t
zlv_http_limit_req_account(zlv_http_limit_req_limit_t *limits, zlv_uint_t n, zlv_uint_t *ep,
                           zlv_http_limit_req_limit_t **limit)
{
    zlv_uint_t excess = *ep;
    zlv_msec_t max_delay;

    if (excess <= (*limit)->delay) {
        max_delay = 0;

    } else {
        auto *ctx = (zlv_http_limit_req_ctx_t *) (*limit)->shm_zone->data;
        max_delay = (zlv_msec_t) ((excess - (*limit)->delay) * 1000 / (zlv_uint_t) ctx->rate);
    }

    while (n--) {
        auto *ctx = (zlv_http_limit_req_ctx_t *) limits[n].shm_zone->data;
        zlv_http_limit_req_node_t *lr = ctx->node;

        if (lr == nullptr) {
            continue;
        }

        zlv_shmtx_lock(&ctx->shpool->mutex);

        zlv_msec_t now = zlv_current_msec;
        zlv_msec_int_t ms = zlv_http_limit_req_elapsed(now, lr->last);

        excess = zlv_http_limit_req_drain(lr->excess, ctx->rate, ms, 1000);

        if (ms) {
            lr->last = now;
        }

        lr->excess = excess;
        lr->count--;

        zlv_shmtx_unlock(&ctx->shpool->mutex);

        ctx->node = nullptr;

        if (excess <= limits[n].delay) {
            continue;
        }

        auto delay = (zlv_msec_t) ((excess - limits[n].delay) * 1000 / (zlv_uint_t) ctx->rate);

        if (delay > max_delay) {
            max_delay = delay;
            *ep = excess;
            *limit = &limits[n];
        }
    }

    return max_delay;
}

// Gives back, unaccounted, the nodes that limits 0 to n-1 hold.
void
zlv_http_limit_req_unlock(zlv_http_limit_req_limit_t *limits, zlv_uint_t n)
{
    while (n--) {
        auto *ctx = (zlv_http_limit_req_ctx_t *) limits[n].shm_zone->data;

        if (ctx->node == nullptr) {
            continue;
        }

        zlv_shmtx_lock(&ctx->shpool->mutex);

        ctx->node->count--;

        zlv_shmtx_unlock(&ctx->shpool->mutex);

        ctx->node = nullptr;
    }
}

// The zone's mutex is held by the caller. With n = 1 only idle, drained
// nodes go; with n = 0 the oldest unheld node goes first, whatever it holds.
void
zlv_http_limit_req_expire(zlv_http_limit_req_ctx_t *ctx, zlv_uint_t n)
{
    zlv_msec_t now = zlv_current_msec;

    while (n < 3) {
        if (zlv_queue_empty(&ctx->sh->queue)) {
            return;
        }

        zlv_queue_t *q = zlv_queue_last(&ctx->sh->queue);
        auto *lr = zlv_queue_data(q, zlv_http_limit_req_node_t, queue);

        if (lr->count) {
            // The oldest node is in use, so every newer one is too recent.
            return;
        }

        if (n++ != 0) {
            auto ms = (zlv_msec_int_t) (now - lr->last);
            ms = zlv_abs(ms);

            if (ms < 60000) {
                return;
            }

            if (zlv_http_limit_req_drain(lr->excess, ctx->rate, ms, 0) > 0) {
                return;
            }
        }

        zlv_queue_remove(q);

        zlv_rbtree_node_t *node = zlv_http_limit_req_tree_node(lr);

        zlv_rbtree_delete(&ctx->sh->rbtree, node);

        zlv_slab_free_locked(ctx->shpool, node);
    }
}

zlv_int_t
zlv_http_limit_req_init_zone(zlv_shm_zone_t *shm_zone, void *data)
{
    auto *octx = (zlv_http_limit_req_ctx_t *) data;
    auto *ctx = (zlv_http_limit_req_ctx_t *) shm_zone->data;

    if (octx) {
        if (ctx->key.value.len != octx->key.value.len
            || zlv_strncmp(ctx->key.value.data, octx->key.value.data, ctx->key.value.len) != 0)
        {
            zlv_log_error(ZLV_LOG_EMERG, shm_zone->shm.log, 0,
                          "limit_req \"%V\" uses the \"%V\" key while previously it used the "
                          "\"%V\" key",
                          &shm_zone->shm.name, &ctx->key.value, &octx->key.value);
            return ZLV_ERROR;
        }

        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return ZLV_OK;
    }

    ctx->shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        ctx->sh = (zlv_http_limit_req_shctx_t *) ctx->shpool->data;
        return ZLV_OK;
    }

    ctx->sh = (zlv_http_limit_req_shctx_t *) zlv_slab_alloc(ctx->shpool,
                                                            sizeof(zlv_http_limit_req_shctx_t));
    if (ctx->sh == nullptr) {
        return ZLV_ERROR;
    }

    ctx->shpool->data = ctx->sh;

    zlv_rbtree_init_shared(&ctx->sh->rbtree, &ctx->sh->sentinel);

    zlv_queue_init(&ctx->sh->queue);

    constexpr std::string_view fmt = " in limit_req zone \"\"";
    size_t len = fmt.size() + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = (u_char *) zlv_slab_alloc(ctx->shpool, len + 1);
    if (ctx->shpool->log_ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_sprintf(ctx->shpool->log_ctx, " in limit_req zone \"%V\"%Z", &shm_zone->shm.name);

    // A full zone is normal here: expiry makes room, and a real failure is
    // reported by the lookup itself.
    ctx->shpool->log_nomem = 0;

    return ZLV_OK;
}

zlv_int_t
zlv_http_limit_req_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    unsigned state = r->main->limit_req_status;

    if (state == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t &s = zlv_http_limit_req_status[state - 1];

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = (unsigned) s.len;
    v->data = s.data;

    return ZLV_OK;
}

// --- configuration ---

void *
zlv_http_limit_req_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_limit_req_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_limit_req_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // limits: none until a limit_req of this level
    conf->limit_log_level = ZLV_CONF_UNSET_UINT;
    conf->status_code = ZLV_CONF_UNSET_UINT;
    conf->dry_run = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_limit_req_merge_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_limit_req_conf_t *) parent;
    auto *conf = (zlv_http_limit_req_conf_t *) child;

    if (conf->limits == nullptr) {
        conf->limits = prev->limits;
    }

    zlv_conf_merge_uint_value(conf->limit_log_level, prev->limit_log_level, ZLV_LOG_ERR);

    conf->delay_log_level =
        conf->limit_log_level == ZLV_LOG_INFO ? ZLV_LOG_INFO : conf->limit_log_level + 1;

    zlv_conf_merge_uint_value(conf->status_code, prev->status_code, ZLV_HTTP_SERVICE_UNAVAILABLE);
    zlv_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    return ZLV_CONF_OK;
}

char *
zlv_http_limit_req_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *ctx =
        (zlv_http_limit_req_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_limit_req_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ctx->key;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_zone_conf_t zone = {};
    zlv_int_t rate = 1;
    zlv_int_t scale = 1;

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        std::string_view arg((const char *) value[i].data, value[i].len);

        zlv_int_t rc = zlv_zone_conf_parse(cf, &value[i], &zone);

        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        if (rc == ZLV_OK) {
            continue;
        }

        if (arg.starts_with("rate=")) {
            std::string_view num = arg.substr(5);

            if (num.ends_with("r/s")) {
                num.remove_suffix(3);
                scale = 1;

            } else if (num.ends_with("r/m")) {
                num.remove_suffix(3);
                scale = 60;
            }

            rate = zlv_atoi((const u_char *) num.data(), num.size());

            if (rate <= 0) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid rate \"%V\"", &value[i]);
                return ZLV_CONF_ERROR;
            }

            // Keeps rate × 1000 representable.
            if (rate > ZLV_MAX_INT_T_VALUE / 1000) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid rate \"%V\"", &value[i]);
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
        return ZLV_CONF_ERROR;
    }

    // At least 1 r/m, so at least 16: the rate never is 0.
    ctx->rate = rate * 1000 / scale;

    if (zlv_zone_conf_bind(cf, cmd, &zone, &zlv_http_limit_req_module, zlv_http_limit_req_init_zone,
                           ctx, offsetof(zlv_http_limit_req_ctx_t, key.value))
        == nullptr)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_limit_req(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lrcf = (zlv_http_limit_req_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_shm_zone_t *shm_zone = nullptr;
    zlv_int_t burst = 0;
    zlv_int_t delay = 0;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        std::string_view arg((const char *) value[i].data, value[i].len);

        if (arg.starts_with("zone=")) {
            zlv_str_t s;
            s.len = value[i].len - 5;
            s.data = value[i].data + 5;

            shm_zone = zlv_shared_memory_add(cf, &s, 0, &zlv_http_limit_req_module);
            if (shm_zone == nullptr) {
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        if (arg.starts_with("burst=")) {
            burst = zlv_atoi(value[i].data + 6, value[i].len - 6);

            if (burst <= 0 || burst > (zlv_int_t) ZLV_HTTP_LIMIT_REQ_NODELAY) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid burst value \"%V\"", &value[i]);
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        if (arg.starts_with("delay=")) {
            delay = zlv_atoi(value[i].data + 6, value[i].len - 6);

            if (delay <= 0 || delay > (zlv_int_t) ZLV_HTTP_LIMIT_REQ_NODELAY) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid delay value \"%V\"", &value[i]);
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        if (arg == "nodelay") {
            delay = (zlv_int_t) ZLV_HTTP_LIMIT_REQ_NODELAY;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
        return ZLV_CONF_ERROR;
    }

    if (shm_zone == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%V\" must have \"zone\" parameter", &cmd->name);
        return ZLV_CONF_ERROR;
    }

    if (lrcf->limits == nullptr) {
        lrcf->limits = zlv_array_create(cf->pool, 1, sizeof(zlv_http_limit_req_limit_t));
        if (lrcf->limits == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *limits = (zlv_http_limit_req_limit_t *) lrcf->limits->elts;

    for (zlv_uint_t i = 0; i < lrcf->limits->nelts; i++) {
        if (shm_zone == limits[i].shm_zone) {
            return (char *) "is duplicate";
        }
    }

    auto *limit = (zlv_http_limit_req_limit_t *) zlv_array_push(lrcf->limits);
    if (limit == nullptr) {
        return ZLV_CONF_ERROR;
    }

    limit->shm_zone = shm_zone;
    limit->burst = (zlv_uint_t) burst * 1000;
    limit->delay = (zlv_uint_t) delay * 1000;

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_limit_req_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_limit_req_vars);
}

zlv_int_t
zlv_http_limit_req_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_limit_req_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_PREACCESS_PHASE, zlv_http_limit_req_handler);
}

} // namespace

zlv_module_t zlv_http_limit_req_module = {ZLV_MODULE_V1,
                                          &zlv_http_limit_req_module_ctx, // module context
                                          zlv_http_limit_req_commands,    // module directives
                                          ZLV_HTTP_MODULE,                // module type
                                          nullptr,                        // init master
                                          nullptr,                        // init module
                                          nullptr,                        // init process
                                          nullptr,                        // init thread
                                          nullptr,                        // exit thread
                                          nullptr,                        // exit process
                                          nullptr,                        // exit master
                                          ZLV_MODULE_V1_PADDING};
