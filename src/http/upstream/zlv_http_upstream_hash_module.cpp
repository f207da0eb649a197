// zlv_http_upstream_hash_module.cpp -- the `hash` balancer of HTTP
// upstream blocks: the directive, the per-request key and the ring built
// at configuration end. The choices are the core's (core/zlv_upstream_hash.h),
// which the stream twin uses as well.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "core/zlv_upstream_hash.h"

// The core choices (hash here, least_conn and random beside it) read the
// HTTP peer lists through the peer connection's data as the core's
// records, so the two layouts must agree.
static_assert(sizeof(zlv_http_upstream_rr_peer_data_t) == sizeof(zlv_upstream_rr_peer_data_t));
static_assert(sizeof(zlv_http_upstream_rr_peers_t) == sizeof(zlv_upstream_rr_peers_t));
static_assert(sizeof(zlv_http_upstream_rr_peer_t) == sizeof(zlv_upstream_rr_peer_t));
// Equal sizes alone would miss two members that traded places, so the links that lead through the
// peer lists are also checked by position.
static_assert(offsetof(zlv_http_upstream_rr_peer_t, next)
              == offsetof(zlv_upstream_rr_peer_t, next));
static_assert(offsetof(zlv_http_upstream_rr_peers_t, peer)
              == offsetof(zlv_upstream_rr_peers_t, peer));

namespace {

struct zlv_http_upstream_hash_srv_conf_t {
    zlv_http_complex_value_t key;
    // Null for the plain method, since the record starts zeroed; only zlv_http_upstream_init_chash
    // fills it. The per-request set-up reads it as the switch between the two choices.
    zlv_upstream_chash_points_t *points;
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

// Runs for each request through us->peer.init and serves both methods. It layers the hash choice
// over the round-robin set-up: that set-up first, then the replaced `get`, then the evaluated key.
zlv_int_t
zlv_http_upstream_init_hash_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    auto *hcf = (zlv_http_upstream_hash_srv_conf_t *) zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_hash_module);

    // The memory is not zeroed, so both the round-robin set-up and zlv_upstream_hash_init_peer
    // must succeed in turn before the record is used.
    auto *hp = (zlv_upstream_hash_peer_data_t *) zlv_palloc(r->pool,
                                                            sizeof(zlv_upstream_hash_peer_data_t));
    if (hp == nullptr) {
        return ZLV_ERROR;
    }

    // Must precede the round-robin set-up, which is to work on the record embedded in hp.
    r->upstream->peer.data = &hp->rrp;

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Assigned after the round-robin set-up so that the hash choice is the one left in place.
    r->upstream->peer.get = hcf->points ? zlv_upstream_get_chash_peer : zlv_upstream_get_hash_peer;

    zlv_str_t key;

    // The key is evaluated anew for each request, so one built from variables can differ from
    // request to request.
    if (zlv_http_complex_value(r, &hcf->key, &key) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "upstream hash key:\"%V\"", &key);

    // The round-robin choice goes in as a pointer because the core code also serves the stream
    // twin and cannot name the HTTP function.
    zlv_upstream_hash_init_peer(hp, &key, hcf->points, zlv_http_upstream_get_round_robin_peer);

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

// Differs from the plain set-up only in building the ring; requests then go through the same peer
// init.
zlv_int_t
zlv_http_upstream_init_chash(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_hash_peer;

    auto *hcf = (zlv_http_upstream_hash_srv_conf_t *) zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_hash_module);

    // The ring is built from the peer list that the round-robin set-up left in us->peer.data, so
    // it cannot move above that call. The cast relies on the layout checks at the top.
    hcf->points = zlv_upstream_chash_build(cf->pool, (zlv_upstream_rr_peers_t *) us->peer.data);

    // A missing ring has to stop the configuration: with points null, requests would quietly get
    // the plain hash choice.
    return hcf->points ? ZLV_OK : ZLV_ERROR;
}

void *
zlv_http_upstream_hash_create_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_upstream_hash_srv_conf_t));
}

char *
zlv_http_upstream_hash(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *hcf = (zlv_http_upstream_hash_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    // value[0] is the directive's own name. For `hash $uri consistent` nelts is 3, value[1] is the
    // key `$uri` and value[2] is `consistent`.
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    // Only a warning: the later directive replaces the earlier one. `keepalive` also sets
    // init_upstream, wrapping what it finds there, so it belongs after the balancer directive.
    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    // Assigned, not or-ed, so earlier flags are dropped. ZLV_HTTP_UPSTREAM_BACKUP is absent here,
    // unlike in least_conn.
    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT | ZLV_HTTP_UPSTREAM_MAX_CONNS
                  | ZLV_HTTP_UPSTREAM_MAX_FAILS | ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT
                  | ZLV_HTTP_UPSTREAM_DOWN;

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
