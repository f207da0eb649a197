// zlv_limit_conn.cpp -- the shared connection-count zones (see
// zlv_limit_conn.h).
//
// What is subtle:
// - The node's own bytes start at the tree node's colour byte, so a node
//   costs only the tree links, a length, a count and the key.
// - Nodes are ordered by the key bytes on equal CRCs.
// - Every process of the instance is a separately started program at its
//   own randomised address, so the tree in the zone keeps no insert
//   handler: each insert names this process's own.
#include "core/zlv_core.h"
#include "core/zlv_limit_conn.h"
#include "core/zlv_zone_conf.h"

#include <string_view>

namespace {

// Overlays the tree node from its colour byte on.
struct zlv_limit_conn_node_t {
    // Shares its byte with the tree node's own colour, which the tree code maintains, so code
    // working through this overlay must leave it alone.
    u_char color;
    u_char len;
    // Stays at 1 or more while the node is in the tree. The directive caps limits at 65535, the
    // largest value 16 bits hold, so the count cannot wrap.
    u_short conn;
    u_char data[1];
};

struct zlv_limit_conn_cleanup_t {
    zlv_shm_zone_t *shm_zone;
    zlv_rbtree_node_t *node;
};

// Bytes to allocate before the key is added. The fields ahead of data take 4 bytes, so a 10-byte
// key needs 14 bytes from the colour byte on.
constexpr size_t ZLV_LIMIT_CONN_NODE_SIZE =
    offsetof(zlv_rbtree_node_t, color) + offsetof(zlv_limit_conn_node_t, data);

static_assert(offsetof(zlv_limit_conn_node_t, conn) == 2);

inline zlv_limit_conn_node_t *
zlv_limit_conn_node(zlv_rbtree_node_t *node)
{
    return (zlv_limit_conn_node_t *) &node->color;
}

void
zlv_limit_conn_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                   zlv_rbtree_node_t *sentinel)
{
    // Among equal keys, whether the new node sorts first.
    auto left = [](zlv_rbtree_node_t *node, zlv_rbtree_node_t *temp) {
        // The new key is compared first and the resident one second, the same order as in the
        // lookup. If the two orders differed, keys with equal CRCs could be missed and get a
        // second node.
        auto *lcn = zlv_limit_conn_node(node);
        auto *lcnt = zlv_limit_conn_node(temp);
        return zlv_memn2cmp(lcn->data, lcnt->data, lcn->len, lcnt->len) < 0;
    };

    zlv_rbtree_insert_keyed(temp, node, sentinel, left);
}

zlv_rbtree_node_t *
zlv_limit_conn_lookup(zlv_rbtree_t *rbtree, const zlv_str_t *key, uint32_t hash)
{
    return zlv_rbtree_lookup_keyed(rbtree, hash, [&](zlv_rbtree_node_t *node) {
        auto *lcn = zlv_limit_conn_node(node);
        return zlv_memn2cmp(key->data, lcn->data, key->len, (size_t) lcn->len);
    });
}

// Gives one count back. It runs as a pool cleanup handler, or is called directly by the functions
// below, and takes the zone's mutex itself, so no caller may already hold it.
void
zlv_limit_conn_cleanup(void *data)
{
    auto *lccln = (zlv_limit_conn_cleanup_t *) data;
    auto *ctx = (zlv_limit_conn_shctx_t *) lccln->shm_zone->data;
    zlv_rbtree_node_t *node = lccln->node;
    auto *lc = zlv_limit_conn_node(node);

    zlv_shmtx_lock(&ctx->shpool->mutex);

    // Logged before the decrement, while the node still exists: the last holder's line shows 1,
    // not 0.
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, lccln->shm_zone->shm.log, 0, "limit conn cleanup: %08Xi %d",
                  (zlv_uint_t) node->key, (int) lc->conn);

    assert(lc->conn > 0);
    lc->conn--;

    // The last count takes the node with it. A holder's node pointer therefore stays valid just as
    // long as its own count is outstanding. The node must leave the tree before its memory is
    // freed, and the locked free is used because the mutex is already held.
    if (lc->conn == 0) {
        zlv_rbtree_delete(ctx->rbtree, node);
        zlv_slab_free_locked(ctx->shpool, node);
    }

    zlv_shmtx_unlock(&ctx->shpool->mutex);
}

} // namespace

zlv_int_t
zlv_limit_conn_take(zlv_shm_zone_t *shm_zone, const zlv_str_t *key, zlv_uint_t limit,
                    zlv_rbtree_node_t **nodep, zlv_log_t *log, zlv_uint_t debug)
{
    auto *ctx = (zlv_limit_conn_shctx_t *) shm_zone->data;

    // The length is stored in a single byte, and zlv_limit_conn_check filters out empty and longer
    // keys before calling.
    assert(key->len > 0 && key->len <= 255);

    uint32_t hash = zlv_crc32_short(key->data, key->len);

    // One lock spans the lookup and the insert or increment. Otherwise two processes could both
    // add a node for the same key, or both pass the limit test on the same count.
    zlv_shmtx_lock(&ctx->shpool->mutex);

    zlv_rbtree_node_t *node = zlv_limit_conn_lookup(ctx->rbtree, key, hash);

    // A first holder is counted without consulting the limit, which the directive keeps at 1 or
    // more.
    if (node == nullptr) {
        node = (zlv_rbtree_node_t *) zlv_slab_alloc_locked(ctx->shpool,
                                                           ZLV_LIMIT_CONN_NODE_SIZE + key->len);
        if (node == nullptr) {
            zlv_shmtx_unlock(&ctx->shpool->mutex);
            return ZLV_ERROR;
        }

        auto *lc = zlv_limit_conn_node(node);

        // Hash, length and key bytes must be in place before the insert, since its comparison
        // reads them when CRCs are equal.
        node->key = hash;
        lc->len = (u_char) key->len;
        lc->conn = 1;
        zlv_memcpy(lc->data, key->data, key->len);

        zlv_rbtree_insert_with(ctx->rbtree, node, zlv_limit_conn_rbtree_insert_value);

    } else {
        auto *lc = zlv_limit_conn_node(node);

        // With a limit of 2, the first call creates the node at 1, the second raises it to 2, and
        // the third finds 2 >= 2 and is refused with the count unchanged.
        if ((zlv_uint_t) lc->conn >= limit) {
            zlv_shmtx_unlock(&ctx->shpool->mutex);
            return ZLV_BUSY;
        }

        lc->conn++;
    }

    zlv_log_debug(debug, log, 0, "limit conn: %08Xi %d", (zlv_uint_t) node->key,
                  (int) zlv_limit_conn_node(node)->conn);

    zlv_shmtx_unlock(&ctx->shpool->mutex);

    *nodep = node;

    return ZLV_OK;
}

zlv_int_t
zlv_limit_conn_add_cleanup(zlv_pool_t *pool, zlv_shm_zone_t *shm_zone, zlv_rbtree_node_t *node)
{
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, sizeof(zlv_limit_conn_cleanup_t));

    if (cln == nullptr) {
        // Nothing else would give this count back.
        zlv_limit_conn_cleanup_t one = {shm_zone, node};
        // The handler uses the record only during this call, so one on the stack will do.
        zlv_limit_conn_cleanup(&one);
        return ZLV_ERROR;
    }

    // This handler address is also how zlv_limit_conn_cleanup_all recognises its own entries.
    cln->handler = zlv_limit_conn_cleanup;

    auto *lccln = (zlv_limit_conn_cleanup_t *) cln->data;
    lccln->shm_zone = shm_zone;
    lccln->node = node;

    return ZLV_OK;
}

void
zlv_limit_conn_cleanup_all(zlv_pool_t *pool)
{
    zlv_pool_cleanup_t *cln = pool->cleanup;

    // Stops at the first entry with another handler. With entries limit, limit, other, limit, the
    // first two are given back and the last waits for the pool to go.
    while (cln && cln->handler == zlv_limit_conn_cleanup) {
        zlv_limit_conn_cleanup(cln->data);
        cln = cln->next;
    }

    // Without this unlinking the pool would run the same handlers again later and give each count
    // back twice.
    pool->cleanup = cln;
}

zlv_int_t
zlv_limit_conn_init_shared(zlv_shm_zone_t *shm_zone, void *data, const zlv_str_t *key,
                           const zlv_str_t *okey)
{
    auto *octx = (zlv_limit_conn_shctx_t *) data;
    auto *ctx = (zlv_limit_conn_shctx_t *) shm_zone->data;

    if (octx) {
        if (key->len != okey->len || zlv_strncmp(key->data, okey->data, key->len) != 0) {
            zlv_log_error(ZLV_LOG_EMERG, shm_zone->shm.log, 0,
                          "limit_conn_zone \"%V\" uses the \"%V\" key while previously it used "
                          "the \"%V\" key",
                          &shm_zone->shm.name, key, okey);
            return ZLV_ERROR;
        }

        // Old and new contexts now share one tree, so counts taken through the old zone are given
        // back to the same nodes.
        ctx->rbtree = octx->rbtree;
        ctx->shpool = octx->shpool;

        return ZLV_OK;
    }

    ctx->shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        // The pointer is used exactly as stored by the process that made the tree, which requires
        // the zone to be mapped at the same address here.
        ctx->rbtree = (zlv_rbtree_t *) ctx->shpool->data;
        return ZLV_OK;
    }

    ctx->rbtree = (zlv_rbtree_t *) zlv_slab_alloc(ctx->shpool, sizeof(zlv_rbtree_t));
    if (ctx->rbtree == nullptr) {
        return ZLV_ERROR;
    }

    ctx->shpool->data = ctx->rbtree;

    // The sentinel lives in the zone because the links of shared nodes point to it from every
    // process. It is a full tree node, unlike the shortened key nodes.
    auto *sentinel = (zlv_rbtree_node_t *) zlv_slab_alloc(ctx->shpool, sizeof(zlv_rbtree_node_t));
    if (sentinel == nullptr) {
        return ZLV_ERROR;
    }

    zlv_rbtree_init_shared(ctx->rbtree, sentinel);

    constexpr std::string_view fmt = " in limit_conn_zone \"\"";
    // The fixed text is 22 characters, so a 4-letter zone name gives 26, plus one byte for the
    // terminator that %Z writes.
    size_t len = fmt.size() + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = (u_char *) zlv_slab_alloc(ctx->shpool, len + 1);
    if (ctx->shpool->log_ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_sprintf(ctx->shpool->log_ctx, " in limit_conn_zone \"%V\"%Z", &shm_zone->shm.name);

    return ZLV_OK;
}

char *
zlv_limit_conn_conf_limit(zlv_conf_t *cf, zlv_array_t **limits, void *tag)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_shm_zone_t *shm_zone = zlv_shared_memory_add(cf, &value[1], 0, tag);
    if (shm_zone == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (*limits == nullptr) {
        *limits = zlv_array_create(cf->pool, 1, sizeof(zlv_limit_conn_limit_t));
        if (*limits == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *limit = (zlv_limit_conn_limit_t *) (*limits)->elts;

    // Runs before the push, which may move the elements, and before the number is parsed, so a
    // repeated zone is reported as a duplicate even if its number is bad.
    for (zlv_uint_t i = 0; i < (*limits)->nelts; i++) {
        if (shm_zone == limit[i].shm_zone) {
            return (char *) "is duplicate";
        }
    }

    zlv_int_t n = zlv_atoi(value[2].data, value[2].len);

    if (n <= 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid number of connections \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    if (n > 65535) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "connection limit must be less 65536");
        return ZLV_CONF_ERROR;
    }

    limit = (zlv_limit_conn_limit_t *) zlv_array_push(*limits);
    if (limit == nullptr) {
        return ZLV_CONF_ERROR;
    }

    limit->conn = (zlv_uint_t) n;
    limit->shm_zone = shm_zone;

    return ZLV_CONF_OK;
}

zlv_conf_enum_t zlv_limit_conn_log_levels[] = {{zlv_string("info"), ZLV_LOG_INFO},
                                               {zlv_string("notice"), ZLV_LOG_NOTICE},
                                               {zlv_string("warn"), ZLV_LOG_WARN},
                                               {zlv_string("error"), ZLV_LOG_ERR},
                                               {zlv_null_string, 0}};

void
zlv_limit_conn_conf_init(zlv_limit_conn_conf_t *conf)
{
    conf->limits = nullptr;
    conf->log_level = ZLV_CONF_UNSET_UINT;
    conf->dry_run = ZLV_CONF_UNSET;
}

void
zlv_limit_conn_conf_merge(zlv_limit_conn_conf_t *prev, zlv_limit_conn_conf_t *conf)
{
    // Limits are inherited as a whole, never combined: a level with a single limit of its own
    // drops all those of the enclosing level.
    if (conf->limits == nullptr) {
        conf->limits = prev->limits;
    }

    zlv_conf_merge_uint_value(conf->log_level, prev->log_level, ZLV_LOG_ERR);
    zlv_conf_merge_value(conf->dry_run, prev->dry_run, 0);
}

char *
zlv_limit_conn_conf_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *tag, zlv_shm_zone_init_pt init,
                         void *ctx, size_t key_offset)
{
    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_zone_conf_t zone = {};

    // The first two arguments, the directive's name and the key, are skipped. The remaining words
    // accumulate in one zone record, which is bound after the loop.
    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        zlv_int_t rc = zlv_zone_conf_parse(cf, &value[i], &zone);

        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        if (rc == ZLV_DECLINED) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_zone_conf_bind(cf, cmd, &zone, tag, init, ctx, key_offset) == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_limit_conn_check(zlv_pool_t *pool, zlv_limit_conn_conf_t *conf, zlv_limit_conn_limit_t *limit,
                     const zlv_str_t *name, const zlv_str_t *key, zlv_log_t *log, zlv_uint_t debug)
{
    if (key->len == 0) {
        return ZLV_DECLINED;
    }

    if (key->len > 255) {
        zlv_log_error(ZLV_LOG_ERR, log, 0,
                      "the value of the \"%V\" key is more than 255 bytes: \"%V\"", name, key);
        return ZLV_DECLINED;
    }

    zlv_rbtree_node_t *node;
    zlv_int_t rc = zlv_limit_conn_take(limit->shm_zone, key, limit->conn, &node, log, debug);

    // A full zone is refused below just like a reached limit, but without this message. Dry run
    // changes only the wording here; the result is still ZLV_BUSY, so letting the holder through
    // is up to the caller.
    if (rc == ZLV_BUSY) {
        zlv_log_error(conf->log_level, log, 0, "limiting connections%s by zone \"%V\"",
                      conf->dry_run ? ", dry run," : "", &limit->shm_zone->shm.name);
    }

    if (rc != ZLV_OK) {
        // If a holder was counted in zone A and is then refused in zone B, its count in A is
        // returned here, so a refused holder does not use up places elsewhere.
        zlv_limit_conn_cleanup_all(pool);
        return ZLV_BUSY;
    }

    return zlv_limit_conn_add_cleanup(pool, limit->shm_zone, node);
}
