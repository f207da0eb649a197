// zlv_http_upstream_hash_module.cpp -- the `hash` balancer: a configured
// key, hashed either modulo the weights or onto a consistent-hash ring, so
// that one key keeps reaching one server.
//
// The choices look only at the round-robin lists, the per-request data and
// the peer connection: the key is evaluated once at set-up, so a stream
// proxy can call the same choice with its own set-up.
//
// Subtle:
// - Every rejected candidate (tried, down, failed, at max_conns) counts as
//   one probe; after 20 the plain round-robin choice takes over, so a list
//   whose peers are all unusable ends with its BUSY instead of looping.
// - The ring holds weight x 160 points per server, built from the server's
//   text (host, a zero byte, port), so adding one server moves only the
//   keys that land on its points: about 1/N of them.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "core/zlv_crc32.h"

#include <algorithm>
#include <cassert>

namespace {

constexpr zlv_uint_t ZLV_HASH_MAX_TRIES = 20;

struct zlv_http_upstream_chash_point_t {
    uint32_t hash;
    zlv_str_t *server;
};

struct zlv_http_upstream_chash_points_t {
    zlv_uint_t number;
    zlv_http_upstream_chash_point_t *point;
};

struct zlv_http_upstream_hash_srv_conf_t {
    zlv_http_complex_value_t key;
    zlv_http_upstream_chash_points_t *points;
};

struct zlv_http_upstream_hash_peer_data_t {
    // First: the round-robin operations work on this record directly.
    zlv_http_upstream_rr_peer_data_t rrp;
    zlv_http_upstream_hash_srv_conf_t *conf;
    zlv_str_t key;
    zlv_uint_t tries;
    zlv_uint_t rehash;
    uint32_t hash;
    zlv_event_get_peer_pt get_rr_peer;
};

void *zlv_http_upstream_hash_create_conf(zlv_conf_t *cf);
char *zlv_http_upstream_hash(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_hash_commands[] = {

    {zlv_string("hash"), ZLV_HTTP_UPS_CONF | ZLV_CONF_TAKE12, zlv_http_upstream_hash,
     ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_upstream_hash_module_ctx = {
    nullptr,                            // preconfiguration
    nullptr,                            // postconfiguration
    nullptr,                            // create main configuration
    nullptr,                            // init main configuration
    zlv_http_upstream_hash_create_conf, // create server configuration
    nullptr,                            // merge server configuration
    nullptr,                            // create location configuration
    nullptr,                            // merge location configuration
};

} // namespace

zlv_module_t zlv_http_upstream_hash_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_hash_module_ctx,
    zlv_http_upstream_hash_commands,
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

bool
zlv_hash_tried(zlv_http_upstream_rr_peer_data_t *rrp, zlv_uint_t p)
{
    zlv_uint_t n = p / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << p % (8 * sizeof(uintptr_t));
    return (rrp->tried[n] & m) != 0;
}

void
zlv_hash_set_tried(zlv_http_upstream_rr_peer_data_t *rrp, zlv_uint_t p)
{
    zlv_uint_t n = p / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << p % (8 * sizeof(uintptr_t));
    rrp->tried[n] |= m;
}

// Down, failed within fail_timeout, or at max_conns.
bool
zlv_hash_unusable(zlv_http_upstream_rr_peer_t *peer, time_t now)
{
    return peer->down ||
           (peer->max_fails && peer->fails >= peer->max_fails &&
            now - peer->checked <= peer->fail_timeout) ||
           (peer->max_conns && peer->conns >= peer->max_conns);
}

void
zlv_hash_take(zlv_peer_connection_t *pc, zlv_http_upstream_rr_peer_data_t *rrp,
              zlv_http_upstream_rr_peer_t *peer, time_t now)
{
    rrp->current = peer;
    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;

    peer->conns++;

    if (now - peer->checked > peer->fail_timeout) {
        peer->checked = now;
    }
}

zlv_int_t
zlv_http_upstream_get_hash_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *hp = (zlv_http_upstream_hash_peer_data_t *)data;
    zlv_http_upstream_rr_peers_t *peers = hp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get hash peer, try: %ui", pc->tries);

    if (hp->tries > ZLV_HASH_MAX_TRIES || peers->single || hp->key.len == 0) {
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();
    zlv_http_upstream_rr_peer_t *peer;
    zlv_uint_t p;

    for (;;) {
        // Hash the key, or "<rehash count><key>" after a rejection.
        uint32_t crc;
        zlv_crc32_init(crc);

        if (hp->rehash > 0) {
            u_char buf[ZLV_INT_T_LEN];
            size_t size = zlv_sprintf(buf, "%ui", hp->rehash) - buf;
            zlv_crc32_update(&crc, buf, size);
        }

        zlv_crc32_update(&crc, hp->key.data, hp->key.len);
        zlv_crc32_final(crc);

        hp->hash += (crc >> 16) & 0x7fff;
        hp->rehash++;

        zlv_uint_t w = hp->hash % peers->total_weight;
        peer = peers->peer;
        p = 0;

        while (w >= (zlv_uint_t)peer->weight) {
            w -= peer->weight;
            peer = peer->next;
            p++;
        }

        if (!zlv_hash_tried(&hp->rrp, p)) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get hash peer, value:%uD, peer:%ui",
                          hp->hash, p);

            if (!zlv_hash_unusable(peer, now)) {
                break;
            }
        }

        if (++hp->tries > ZLV_HASH_MAX_TRIES) {
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    zlv_hash_take(pc, &hp->rrp, peer, now);
    zlv_hash_set_tried(&hp->rrp, p);

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_get_chash_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *hp = (zlv_http_upstream_hash_peer_data_t *)data;
    zlv_http_upstream_rr_peers_t *peers = hp->rrp.peers;
    zlv_http_upstream_chash_points_t *points = hp->conf->points;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get consistent hash peer, try: %ui", pc->tries);

    if (hp->tries > ZLV_HASH_MAX_TRIES || peers->single || hp->key.len == 0 ||
        points->number == 0) {
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();
    zlv_http_upstream_rr_peer_t *best;
    zlv_uint_t best_i = 0;

    for (;;) {
        zlv_str_t *server = points->point[hp->hash % points->number].server;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "consistent hash peer:%uD, server:\"%V\"",
                      hp->hash, server);

        best = nullptr;
        zlv_int_t total = 0;
        zlv_uint_t i = 0;

        for (zlv_http_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next, i++) {
            if (peer->server.len != server->len ||
                zlv_strncmp(peer->server.data, server->data, server->len) != 0) {
                continue;
            }

            if (zlv_hash_tried(&hp->rrp, i) || zlv_hash_unusable(peer, now)) {
                continue;
            }

            peer->current_weight += peer->effective_weight;
            total += peer->effective_weight;

            if (peer->effective_weight < peer->weight) {
                peer->effective_weight++;
            }

            if (best == nullptr || peer->current_weight > best->current_weight) {
                best = peer;
                best_i = i;
            }
        }

        if (best) {
            best->current_weight -= total;
            break;
        }

        hp->hash++;

        if (++hp->tries > ZLV_HASH_MAX_TRIES) {
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    zlv_hash_take(pc, &hp->rrp, best, now);
    zlv_hash_set_tried(&hp->rrp, best_i);

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_hash_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    auto *hcf = (zlv_http_upstream_hash_srv_conf_t *)zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_hash_module);

    auto *hp = (zlv_http_upstream_hash_peer_data_t *)zlv_palloc(
        r->pool, sizeof(zlv_http_upstream_hash_peer_data_t));
    if (hp == nullptr) {
        return ZLV_ERROR;
    }

    r->upstream->peer.data = &hp->rrp;

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    hp->get_rr_peer = zlv_http_upstream_get_round_robin_peer;
    r->upstream->peer.get = zlv_http_upstream_get_hash_peer;

    if (zlv_http_complex_value(r, &hcf->key, &hp->key) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "upstream hash key:\"%V\"", &hp->key);

    hp->conf = hcf;
    hp->tries = 0;
    hp->rehash = 0;
    hp->hash = 0;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_chash_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    if (zlv_http_upstream_init_hash_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    auto *hp = (zlv_http_upstream_hash_peer_data_t *)r->upstream->peer.data;
    r->upstream->peer.get = zlv_http_upstream_get_chash_peer;

    uint32_t h = zlv_crc32_short(hp->key.data, hp->key.len);

    zlv_http_upstream_chash_points_t *points = hp->conf->points;
    zlv_uint_t lo = 0, hi = points->number;

    while (lo < hi) {
        zlv_uint_t mid = (lo + hi) / 2;
        if (points->point[mid].hash < h) {
            lo = mid + 1;
        } else if (points->point[mid].hash > h) {
            hi = mid;
        } else {
            lo = mid;
            break;
        }
    }

    hp->hash = (uint32_t)lo;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_hash(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_hash_peer;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_chash(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_chash_peer;

    auto *hcf = (zlv_http_upstream_hash_srv_conf_t *)zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_hash_module);

    auto *peers = (zlv_http_upstream_rr_peers_t *)us->peer.data;

    zlv_uint_t n = peers->total_weight * 160;

    auto *points = (zlv_http_upstream_chash_points_t *)zlv_palloc(
        cf->pool, sizeof(zlv_http_upstream_chash_points_t));
    if (points == nullptr) {
        return ZLV_ERROR;
    }

    points->point = (zlv_http_upstream_chash_point_t *)zlv_palloc(
        cf->pool, sizeof(zlv_http_upstream_chash_point_t) * (n ? n : 1));
    if (points->point == nullptr) {
        return ZLV_ERROR;
    }

    points->number = 0;

    for (zlv_http_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next) {
        zlv_str_t *server = &peer->server;
        u_char *host, *port;
        size_t host_len, port_len;

        if (server->len >= 5 && zlv_strncasecmp(server->data, (u_char *)"unix:", 5) == 0) {
            host = server->data + 5;
            host_len = server->len - 5;
            port = nullptr;
            port_len = 0;

        } else {
            host = server->data;
            host_len = server->len;
            port = nullptr;
            port_len = 0;

            for (size_t j = 0; j < server->len; j++) {
                u_char c = server->data[server->len - j - 1];

                if (c == ':') {
                    host_len = server->len - j - 1;
                    port = server->data + server->len - j;
                    port_len = j;
                    break;
                }

                if (c < '0' || c > '9') {
                    break;
                }
            }
        }

        uint32_t base;
        zlv_crc32_init(base);
        zlv_crc32_update(&base, host, host_len);
        zlv_crc32_update(&base, (u_char *)"", 1);
        zlv_crc32_update(&base, port, port_len);

        union {
            uint32_t value;
            u_char byte[4];
        } prev_hash;

        prev_hash.value = 0;

        zlv_uint_t npoints = peer->weight * 160;

        for (zlv_uint_t j = 0; j < npoints; j++) {
            uint32_t hash = base;

            // Little-endian bytes of the previous point's hash.
            u_char le[4] = {
                (u_char)(prev_hash.value & 0xff), (u_char)((prev_hash.value >> 8) & 0xff),
                (u_char)((prev_hash.value >> 16) & 0xff), (u_char)((prev_hash.value >> 24) & 0xff)};
            zlv_crc32_update(&hash, le, 4);
            zlv_crc32_final(hash);

            points->point[points->number].hash = hash;
            points->point[points->number].server = server;
            points->number++;

            prev_hash.value = hash;
        }
    }

    assert(points->number <= n);

    std::sort(points->point, points->point + points->number,
              [](const zlv_http_upstream_chash_point_t &a,
                 const zlv_http_upstream_chash_point_t &b) { return a.hash < b.hash; });

    // Only the first of each run of equal hashes (the sort is not stable,
    // the order of equal hashes' servers is not kept: the first of the
    // configuration wins).
    zlv_uint_t j = 0;
    for (zlv_uint_t i = 0; i < points->number; i++) {
        if (j > 0 && points->point[j - 1].hash == points->point[i].hash) {
            continue;
        }
        points->point[j++] = points->point[i];
    }

    points->number = j;
    hcf->points = points;

    return ZLV_OK;
}

void *
zlv_http_upstream_hash_create_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_upstream_hash_srv_conf_t));
}

char *
zlv_http_upstream_hash(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *hcf = (zlv_http_upstream_hash_srv_conf_t *)conf;
    auto *value = (zlv_str_t *)cf->args->elts;

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *uscf = (zlv_http_upstream_srv_conf_t *)zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT |
                  ZLV_HTTP_UPSTREAM_MAX_CONNS | ZLV_HTTP_UPSTREAM_MAX_FAILS |
                  ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT | ZLV_HTTP_UPSTREAM_DOWN;

    if (cf->args->nelts == 2) {
        uscf->peer.init_upstream = zlv_http_upstream_init_hash;

    } else if (zlv_strcmp(value[2].data, "consistent") == 0) {
        uscf->peer.init_upstream = zlv_http_upstream_init_chash;

    } else {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace
