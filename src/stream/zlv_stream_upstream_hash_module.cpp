// zlv_stream_upstream_hash_module.cpp -- `hash` in stream upstream blocks:
// the directive, the per-session key and the ring built at configuration
// end. The plain and consistent choices are the core's
// (core/zlv_upstream_hash.h), shared with the HTTP twin.
#include "core/zlv_upstream_hash.h"
#include "stream/zlv_stream.h"

// Picks a peer from a hash of a configured key, on top of the round-robin peer lists. The `hash`
// directive compiles the key and registers one of two init functions, which run at the end of
// configuration and build the lists, plus a ring of points for the consistent form. Each session
// then evaluates the key and receives the matching getter. Whether points is null is the sole
// record of which form was chosen, so it must be set before sessions start.
struct zlv_stream_upstream_hash_srv_conf_t {
    zlv_stream_complex_value_t key;
    zlv_upstream_chash_points_t *points; // none for the plain hash
};

static void *zlv_stream_upstream_hash_create_conf(zlv_conf_t *cf);
static char *zlv_stream_upstream_hash(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_upstream_hash_commands[] = {
    {zlv_string("hash"), ZLV_STREAM_UPS_CONF | ZLV_CONF_TAKE12, zlv_stream_upstream_hash,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_upstream_hash_module_ctx = {
    nullptr, nullptr, nullptr, nullptr, zlv_stream_upstream_hash_create_conf, nullptr};

zlv_module_t zlv_stream_upstream_hash_module = {ZLV_MODULE_V1,
                                                &zlv_stream_upstream_hash_module_ctx,
                                                zlv_stream_upstream_hash_commands,
                                                ZLV_STREAM_MODULE,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                ZLV_MODULE_V1_PADDING};

// Runs for each session, for both forms of the directive. The key is evaluated once here and
// handed to the core.
static zlv_int_t
zlv_stream_upstream_init_hash_peer(zlv_stream_session_t *s, zlv_stream_upstream_srv_conf_t *us)
{
    auto *hcf = (zlv_stream_upstream_hash_srv_conf_t *)
                    us->srv_conf[zlv_stream_upstream_hash_module.ctx_index];
    zlv_peer_connection_t *pc = &s->upstream->peer;

    // The structure contains the round-robin state as its rrp member and lives in the connection's
    // pool, so no release is needed here.
    auto *hp = (zlv_upstream_hash_peer_data_t *) zlv_palloc(s->connection->pool,
                                                            sizeof(zlv_upstream_hash_peer_data_t));
    if (hp == nullptr) {
        return ZLV_ERROR;
    }

    // Must precede the round-robin set-up, which takes pc->data as the place for its state.
    pc->data = &hp->rrp;

    if (zlv_stream_upstream_init_round_robin_peer(s, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Set after the round-robin call, so the hash getter stands whatever that call stored.
    pc->get = hcf->points ? zlv_upstream_get_chash_peer : zlv_upstream_get_hash_peer;

    zlv_str_t key;

    if (zlv_stream_complex_value(s, &hcf->key, &key) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "upstream hash key:\"%V\"", &key);

    // The round-robin getter goes along so that the core can use it in place of the hash choice.
    // For the plain form the points argument is null.
    zlv_upstream_hash_init_peer(hp, &key, hcf->points, zlv_stream_upstream_get_round_robin_peer);

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_init_hash(zlv_conf_t *cf, zlv_stream_upstream_srv_conf_t *us)
{
    // Builds the peer lists and sets the round-robin peer.init, which the line below then
    // replaces; the order cannot be swapped.
    if (zlv_stream_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_stream_upstream_init_hash_peer;

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_init_chash(zlv_conf_t *cf, zlv_stream_upstream_srv_conf_t *us)
{
    // The ring is computed from the peer lists, so the plain set-up has to fill peer.data first.
    // It also installs the session function, which both forms share.
    if (zlv_stream_upstream_init_hash(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    auto *hcf = (zlv_stream_upstream_hash_srv_conf_t *)
                    us->srv_conf[zlv_stream_upstream_hash_module.ctx_index];

    hcf->points = zlv_upstream_chash_build(cf->pool, (zlv_upstream_rr_peers_t *) us->peer.data);

    // A null ring has to fail the configuration; otherwise the sessions would quietly take the
    // plain hash.
    return hcf->points ? ZLV_OK : ZLV_ERROR;
}

static void *
zlv_stream_upstream_hash_create_conf(zlv_conf_t *cf)
{
    // Zeroed, so points is null until a ring is built.
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_upstream_hash_srv_conf_t));
}

static char *
zlv_stream_upstream_hash(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *hcf = (zlv_stream_upstream_hash_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_stream_compile_complex_value_t));

    // The key is compiled into the block's own configuration, so a syntax error shows up while the
    // configuration is read and sessions just evaluate it.
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_stream_upstream_init_pt init = zlv_stream_upstream_init_hash;

    // The count includes the directive name, so 3 means a second argument was given, and
    // "consistent" is the one word accepted.
    if (cf->args->nelts == 3) {
        if (zlv_strcmp(value[2].data, "consistent") != 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
            return ZLV_CONF_ERROR;
        }

        init = zlv_stream_upstream_init_chash;
    }

    // The backup flag is left out, so a `server ... backup` line after `hash` is refused as
    // unsupported by the method.
    zlv_stream_upstream_set_balancer(
        cf, init,
        ZLV_STREAM_UPSTREAM_CREATE | ZLV_STREAM_UPSTREAM_WEIGHT | ZLV_STREAM_UPSTREAM_MAX_CONNS
            | ZLV_STREAM_UPSTREAM_MAX_FAILS | ZLV_STREAM_UPSTREAM_FAIL_TIMEOUT
            | ZLV_STREAM_UPSTREAM_DOWN);

    return ZLV_CONF_OK;
}
