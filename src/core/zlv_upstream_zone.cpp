// zlv_upstream_zone.cpp -- copying upstream peer lists into a shared zone
// and finding the copies again in every worker.
//
// Peers are copied with fixed-size slots for the socket address and its
// text, so that nothing in the copy depends on how the configuration's
// pool laid them out. A failed copy leaves the zone half filled; the load
// then fails and the zone goes with it.
#include "core/zlv_upstream_zone.h"
#include "core/zlv_slab.h"

zlv_shm_zone_t *
zlv_upstream_zone_add(zlv_conf_t *cf, zlv_str_t *value, zlv_uint_t nargs, void *tag,
                      zlv_shm_zone_init_pt init, zlv_array_t *upstreams)
{
    zlv_str_t name = value[1];

    if (name.len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid zone name \"%V\"", &value[1]);
        return nullptr;
    }

    size_t size = 0;

    if (nargs == 3) {
        ssize_t n = zlv_parse_size(&value[2]);

        if (n == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid zone size \"%V\"", &value[2]);
            return nullptr;
        }

        if (n < (ssize_t) (8 * zlv_pagesize)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "zone \"%V\" is too small", &value[1]);
            return nullptr;
        }

        size = (size_t) n;
    }

    zlv_shm_zone_t *zone = zlv_shared_memory_add(cf, &name, size, tag);
    if (zone == nullptr) {
        return nullptr;
    }

    zone->init = init;
    zone->data = upstreams;
    zone->noreuse = 1;

    return zone;
}

// Frees what one peer's copy had got when a later part found no room.
static void
zlv_upstream_zone_free_peer(zlv_slab_pool_t *shpool, zlv_upstream_rr_peer_t *peer)
{
    if (peer->server.data) {
        zlv_slab_free(shpool, peer->server.data);
    }

    if (peer->name.data) {
        zlv_slab_free(shpool, peer->name.data);
    }

    if (peer->sockaddr) {
        zlv_slab_free(shpool, peer->sockaddr);
    }

    zlv_slab_free(shpool, peer);
}

static zlv_upstream_rr_peer_t *
zlv_upstream_zone_copy_peer(zlv_slab_pool_t *shpool, zlv_upstream_rr_peer_t *src)
{
    auto *dst = (zlv_upstream_rr_peer_t *) zlv_slab_calloc(shpool, sizeof(zlv_upstream_rr_peer_t));
    if (dst == nullptr) {
        return nullptr;
    }

    zlv_memcpy(dst, src, sizeof(zlv_upstream_rr_peer_t));

    dst->sockaddr = nullptr;
    dst->name.data = nullptr;
    dst->server.data = nullptr;
    dst->ssl_session = nullptr;
    dst->ssl_session_len = 0;
    dst->lock = 0;
    dst->next = nullptr;

    assert(src->socklen <= (zlv_socklen_t) ZLV_SOCKADDRLEN);
    assert(src->name.len <= ZLV_SOCKADDR_STRLEN);

    dst->sockaddr = (w32_sockaddr *) zlv_slab_calloc(shpool, ZLV_SOCKADDRLEN);
    dst->name.data = (u_char *) zlv_slab_calloc(shpool, ZLV_SOCKADDR_STRLEN);

    if (dst->sockaddr == nullptr || dst->name.data == nullptr) {
        zlv_upstream_zone_free_peer(shpool, dst);
        return nullptr;
    }

    zlv_memcpy(dst->sockaddr, src->sockaddr, src->socklen);
    zlv_memcpy(dst->name.data, src->name.data, src->name.len);

    if (src->server.len) {
        dst->server.data = (u_char *) zlv_slab_alloc(shpool, src->server.len);
        if (dst->server.data == nullptr) {
            zlv_upstream_zone_free_peer(shpool, dst);
            return nullptr;
        }

        zlv_memcpy(dst->server.data, src->server.data, src->server.len);
    }

    return dst;
}

zlv_upstream_rr_peers_t *
zlv_upstream_zone_copy_peers(zlv_slab_pool_t *shpool, zlv_upstream_rr_peers_t *src, zlv_str_t *name)
{
    auto *peers =
        (zlv_upstream_rr_peers_t *) zlv_slab_alloc(shpool, sizeof(zlv_upstream_rr_peers_t));
    if (peers == nullptr) {
        return nullptr;
    }

    zlv_memcpy(peers, src, sizeof(zlv_upstream_rr_peers_t));

    peers->shpool = shpool;
    peers->rwlock = 0;
    peers->zone_next = nullptr;
    peers->name = name;
    peers->peer = nullptr;
    peers->next = nullptr;

    zlv_upstream_rr_peer_t **peerp = &peers->peer;

    for (zlv_upstream_rr_peer_t *peer = src->peer; peer; peer = peer->next) {
        zlv_upstream_rr_peer_t *copy = zlv_upstream_zone_copy_peer(shpool, peer);
        if (copy == nullptr) {
            return nullptr;
        }

        *peerp = copy;
        peerp = &copy->next;
    }

    if (src->next) {
        peers->next = zlv_upstream_zone_copy_peers(shpool, src->next, name);
        if (peers->next == nullptr) {
            return nullptr;
        }
    }

    return peers;
}

// One pass of a zone's init over the blocks that use it.
struct zlv_upstream_zone_walk_t {
    zlv_shm_zone_t *zone;
    zlv_slab_pool_t *shpool;
    zlv_upstream_rr_peers_t **tail; // where the next copy is chained
    zlv_upstream_rr_peers_t *next;  // the next chained list (attaching)
};

// One block that uses the zone: `*data` is the block's primary list and
// becomes its copy in the zone.
static zlv_int_t
zlv_upstream_zone_block(zlv_upstream_zone_walk_t *walk, void **data)
{
    auto *src = (zlv_upstream_rr_peers_t *) *data;

    if (walk->zone->shm.exists) {
        // Attaching to the zone the master laid out from the same
        // configuration: the chain holds one list per block, in order.
        if (walk->next == nullptr) {
            zlv_log_error(ZLV_LOG_EMERG, walk->zone->shm.log, 0,
                          "upstream zone \"%V\" holds fewer blocks than configured",
                          &walk->zone->shm.name);
            return ZLV_ERROR;
        }

        *data = walk->next;
        walk->next = walk->next->zone_next;

        return ZLV_OK;
    }

    zlv_slab_pool_t *shpool = walk->shpool;

    auto *name = (zlv_str_t *) zlv_slab_alloc(shpool, sizeof(zlv_str_t));
    if (name == nullptr) {
        return ZLV_ERROR;
    }

    name->len = src->name->len;
    name->data = (u_char *) zlv_slab_alloc(shpool, name->len ? name->len : 1);
    if (name->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(name->data, src->name->data, name->len);

    zlv_upstream_rr_peers_t *peers = zlv_upstream_zone_copy_peers(shpool, src, name);
    if (peers == nullptr) {
        return ZLV_ERROR;
    }

    *walk->tail = peers;
    walk->tail = &peers->zone_next;
    *data = peers;

    return ZLV_OK;
}

zlv_int_t
zlv_upstream_zone_init(zlv_shm_zone_t *zone, const zlv_upstream_zone_layout_t *layout)
{
    auto *shpool = (zlv_slab_pool_t *) zone->shm.addr;

    zlv_upstream_zone_walk_t walk;
    walk.zone = zone;
    walk.shpool = shpool;
    walk.tail = (zlv_upstream_rr_peers_t **) &shpool->data;
    walk.next = (zlv_upstream_rr_peers_t *) shpool->data;

    if (!zone->shm.exists) {
        size_t len = sizeof(" in upstream zone \"\"") + zone->shm.name.len;

        shpool->log_ctx = (u_char *) zlv_slab_alloc(shpool, len);
        if (shpool->log_ctx == nullptr) {
            return ZLV_ERROR;
        }

        zlv_sprintf(shpool->log_ctx, " in upstream zone \"%V\"%Z", &zone->shm.name);

        shpool->data = nullptr;
        walk.next = nullptr;
    }

    auto *upstreams = (zlv_array_t *) zone->data;
    auto **blocks = (u_char **) upstreams->elts;

    for (zlv_uint_t i = 0; i < upstreams->nelts; i++) {
        if (*(zlv_shm_zone_t **) (blocks[i] + layout->shm_zone) != zone) {
            continue;
        }

        if (zlv_upstream_zone_block(&walk, (void **) (blocks[i] + layout->data)) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}
