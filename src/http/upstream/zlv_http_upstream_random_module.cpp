// zlv_http_upstream_random_module.cpp -- the `random` balancer: peers
// picked at random in proportion to their weights, or with "two", two
// picks of which the less loaded (conns per weight) is taken.
//
// The weight ranges (one entry per peer: the total weight before it) are
// built at configuration end; a pick is a binary search over them. The
// choices read only the peer lists, the per-request data and the peer
// connection, so the stream proxy can call them with its own set-up.
//
// Subtle: every probe counts, skipped or not; after 20 the round-robin
// choice takes over, so one usable peer left, or none, cannot make "two"
// loop waiting for a second distinct pick.
#include "http/upstream/zlv_http_upstream_round_robin.h"

namespace {

constexpr zlv_uint_t ZLV_RANDOM_MAX_TRIES = 20;

struct zlv_http_upstream_random_range_t {
    zlv_http_upstream_rr_peer_t *peer;
    zlv_uint_t range;
};

struct zlv_http_upstream_random_srv_conf_t {
    zlv_uint_t two;
    zlv_http_upstream_random_range_t *ranges;
};

struct zlv_http_upstream_random_peer_data_t {
    // First: the round-robin operations work on this record directly.
    zlv_http_upstream_rr_peer_data_t rrp;
    zlv_http_upstream_random_srv_conf_t *conf;
    u_char tries;
};

void *zlv_http_upstream_random_create_conf(zlv_conf_t *cf);
char *zlv_http_upstream_random(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_random_commands[] = {

    {zlv_string("random"), ZLV_HTTP_UPS_CONF | ZLV_CONF_NOARGS | ZLV_CONF_TAKE12,
     zlv_http_upstream_random, ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_upstream_random_module_ctx = {
    nullptr,                              // preconfiguration
    nullptr,                              // postconfiguration
    nullptr,                              // create main configuration
    nullptr,                              // init main configuration
    zlv_http_upstream_random_create_conf, // create server configuration
    nullptr,                              // merge server configuration
    nullptr,                              // create location configuration
    nullptr,                              // merge location configuration
};

} // namespace

zlv_module_t zlv_http_upstream_random_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_random_module_ctx,
    zlv_http_upstream_random_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};

namespace {

zlv_uint_t
zlv_random_pick(zlv_http_upstream_random_srv_conf_t *rcf, zlv_http_upstream_rr_peers_t *peers)
{
    zlv_uint_t x = (zlv_uint_t)zlv_random() % peers->total_weight;

    zlv_uint_t lo = 0, hi = peers->number;

    while (hi - lo > 1) {
        zlv_uint_t mid = (lo + hi) / 2;
        if (x < rcf->ranges[mid].range) {
            hi = mid;
        } else {
            lo = mid;
        }
    }

    return lo;
}

bool
zlv_random_usable(zlv_http_upstream_rr_peer_data_t *rrp, zlv_http_upstream_rr_peer_t *peer,
                  zlv_uint_t i, time_t now)
{
    zlv_uint_t n = i / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << i % (8 * sizeof(uintptr_t));

    return !(rrp->tried[n] & m) && !peer->down &&
           !(peer->max_fails && peer->fails >= peer->max_fails &&
             now - peer->checked <= peer->fail_timeout) &&
           !(peer->max_conns && peer->conns >= peer->max_conns);
}

zlv_int_t
zlv_random_take(zlv_peer_connection_t *pc, zlv_http_upstream_rr_peer_data_t *rrp,
                zlv_http_upstream_rr_peer_t *peer, zlv_uint_t i, time_t now)
{
    rrp->current = peer;

    if (now - peer->checked > peer->fail_timeout) {
        peer->checked = now;
    }

    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;

    peer->conns++;

    zlv_uint_t n = i / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << i % (8 * sizeof(uintptr_t));
    rrp->tried[n] |= m;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_get_random_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rp = (zlv_http_upstream_random_peer_data_t *)data;
    zlv_http_upstream_rr_peers_t *peers = rp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get random peer, try: %ui", pc->tries);

    if (rp->tries > ZLV_RANDOM_MAX_TRIES || peers->single) {
        return zlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();

    for (;;) {
        zlv_uint_t i = zlv_random_pick(rp->conf, peers);
        zlv_http_upstream_rr_peer_t *peer = rp->conf->ranges[i].peer;

        if (zlv_random_usable(&rp->rrp, peer, i, now)) {
            return zlv_random_take(pc, &rp->rrp, peer, i, now);
        }

        if (++rp->tries > ZLV_RANDOM_MAX_TRIES) {
            return zlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
        }
    }
}

zlv_int_t
zlv_http_upstream_get_random2_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rp = (zlv_http_upstream_random_peer_data_t *)data;
    zlv_http_upstream_rr_peers_t *peers = rp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get random2 peer, try: %ui", pc->tries);

    if (rp->tries > ZLV_RANDOM_MAX_TRIES || peers->single) {
        return zlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();

    zlv_http_upstream_rr_peer_t *prev = nullptr;
    zlv_uint_t prev_i = 0;

    for (;;) {
        zlv_uint_t i = zlv_random_pick(rp->conf, peers);
        zlv_http_upstream_rr_peer_t *peer = rp->conf->ranges[i].peer;

        if (peer != prev && zlv_random_usable(&rp->rrp, peer, i, now)) {
            if (prev == nullptr) {
                prev = peer;
                prev_i = i;

            } else {
                if (prev->conns * peer->weight < peer->conns * prev->weight) {
                    peer = prev;
                    i = prev_i;
                }

                rp->tries++;
                return zlv_random_take(pc, &rp->rrp, peer, i, now);
            }
        }

        if (++rp->tries > ZLV_RANDOM_MAX_TRIES) {
            return zlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
        }
    }
}

zlv_int_t
zlv_http_upstream_init_random_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "init random peer");

    auto *rcf = (zlv_http_upstream_random_srv_conf_t *)zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_random_module);

    auto *rp = (zlv_http_upstream_random_peer_data_t *)zlv_palloc(
        r->pool, sizeof(zlv_http_upstream_random_peer_data_t));
    if (rp == nullptr) {
        return ZLV_ERROR;
    }

    r->upstream->peer.data = &rp->rrp;

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    r->upstream->peer.get =
        rcf->two ? zlv_http_upstream_get_random2_peer : zlv_http_upstream_get_random_peer;

    rp->conf = rcf;
    rp->tries = 0;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_random(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, cf->log, 0, "init random");

    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_random_peer;

    auto *rcf = (zlv_http_upstream_random_srv_conf_t *)zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_random_module);

    auto *peers = (zlv_http_upstream_rr_peers_t *)us->peer.data;

    rcf->ranges = (zlv_http_upstream_random_range_t *)zlv_palloc(
        cf->pool, sizeof(zlv_http_upstream_random_range_t) * peers->number);
    if (rcf->ranges == nullptr) {
        return ZLV_ERROR;
    }

    zlv_uint_t total = 0, i = 0;
    for (zlv_http_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next, i++) {
        rcf->ranges[i].peer = peer;
        rcf->ranges[i].range = total;
        total += peer->weight;
    }

    return ZLV_OK;
}

void *
zlv_http_upstream_random_create_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_upstream_random_srv_conf_t));
}

char *
zlv_http_upstream_random(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rcf = (zlv_http_upstream_random_srv_conf_t *)conf;
    auto *value = (zlv_str_t *)cf->args->elts;

    auto *uscf = (zlv_http_upstream_srv_conf_t *)zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->peer.init_upstream = zlv_http_upstream_init_random;

    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT |
                  ZLV_HTTP_UPSTREAM_MAX_CONNS | ZLV_HTTP_UPSTREAM_MAX_FAILS |
                  ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT | ZLV_HTTP_UPSTREAM_DOWN;

    if (cf->args->nelts == 1) {
        return ZLV_CONF_OK;
    }

    if (zlv_strcmp(value[1].data, "two") != 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    rcf->two = 1;

    if (cf->args->nelts == 2) {
        return ZLV_CONF_OK;
    }

    if (zlv_strcmp(value[2].data, "least_conn") != 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace
