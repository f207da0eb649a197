// zlv_stream_upstream_random_module.cpp -- `random` in stream upstream
// blocks: the directive, the weight ranges and the per-session set-up; the
// choices are the core's (core/zlv_upstream_random.h), shared with the
// HTTP twin.
//
// Subtle: a block whose lists live in a shared zone builds its ranges in
// each worker at the first session (the zone's lists replace the block's
// own after configuration end); other blocks build them once at
// configuration end.
#include "core/zlv_upstream_random.h"
#include "stream/zlv_stream.h"

// Sends sessions to randomly chosen peers by means of weight ranges computed from the block's peer
// lists. The directive registers the init function and reads the options; at the end of
// configuration the lists are built and, without a shared zone, the ranges too. Each session first
// makes sure that the ranges exist, then sets up round-robin state inside its own structure and
// picks one of two getters. The ranges pointer is shared by all sessions of the block in a worker
// and must match the peer lists in use.
struct zlv_stream_upstream_random_srv_conf_t {
    zlv_uint_t two;
    zlv_upstream_random_range_t *ranges; // none until built
};

static void *zlv_stream_upstream_random_create_conf(zlv_conf_t *cf);
static char *zlv_stream_upstream_random(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Takes zero, one or two arguments, which zlv_upstream_random_conf interprets.
static zlv_command_t zlv_stream_upstream_random_commands[] = {
    {zlv_string("random"), ZLV_STREAM_UPS_CONF | ZLV_CONF_NOARGS | ZLV_CONF_TAKE12,
     zlv_stream_upstream_random, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_upstream_random_module_ctx = {
    nullptr, nullptr, nullptr, nullptr, zlv_stream_upstream_random_create_conf, nullptr};

zlv_module_t zlv_stream_upstream_random_module = {ZLV_MODULE_V1,
                                                  &zlv_stream_upstream_random_module_ctx,
                                                  zlv_stream_upstream_random_commands,
                                                  ZLV_STREAM_MODULE,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  ZLV_MODULE_V1_PADDING};

static zlv_int_t
zlv_stream_upstream_init_random_peer(zlv_stream_session_t *s, zlv_stream_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "init random peer");

    auto *rcf = (zlv_stream_upstream_random_srv_conf_t *)
                    us->srv_conf[zlv_stream_upstream_random_module.ctx_index];
    zlv_peer_connection_t *pc = &s->upstream->peer;

    // Passing the address of the pointer lets the ranges be stored in the block's configuration,
    // where later sessions find them. This must run before rcf->ranges is copied into the
    // session's data below; a null result ends the session's set-up.
    if (zlv_upstream_random_worker_ranges(&rcf->ranges, (zlv_upstream_rr_peers_t *) us->peer.data)
        == nullptr)
    {
        return ZLV_ERROR;
    }

    auto *rp = (zlv_upstream_random_peer_data_t *) zlv_palloc(
        s->connection->pool, sizeof(zlv_upstream_random_peer_data_t));
    if (rp == nullptr) {
        return ZLV_ERROR;
    }

    // Points the round-robin set-up at the rrp member, so it has to be done before that call.
    pc->data = &rp->rrp;

    if (zlv_stream_upstream_init_round_robin_peer(s, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Chosen after the round-robin set-up so that it is not overwritten. A nonzero `two` selects
    // the getter for the two-peer choice.
    pc->get = rcf->two ? zlv_upstream_get_random2_peer : zlv_upstream_get_random_peer;

    // The structure came from zlv_palloc, which does not zero memory, so each field outside rrp is
    // filled by hand. A field added to it needs a value here as well.
    rp->ranges = rcf->ranges;
    rp->get_rr_peer = zlv_stream_upstream_get_round_robin_peer;
    rp->tries = 0;

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_init_random(zlv_conf_t *cf, zlv_stream_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, cf->log, 0, "init random");

    if (zlv_stream_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Set before the shared-zone test, because blocks with and without a zone use the same session
    // function.
    us->peer.init = zlv_stream_upstream_init_random_peer;

    // Ranges made now would refer to lists that the zone later replaces, so the pointer stays null
    // and the session function has them built.
    if (us->shm_zone) {
        return ZLV_OK;
    }

    auto *rcf = (zlv_stream_upstream_random_srv_conf_t *)
                    us->srv_conf[zlv_stream_upstream_random_module.ctx_index];

    // Needs peer.data from the round-robin call above. Memory comes from the configuration pool,
    // so the ranges live as long as the configuration.
    rcf->ranges = zlv_upstream_random_ranges(cf->pool, (zlv_upstream_rr_peers_t *) us->peer.data);

    return rcf->ranges ? ZLV_OK : ZLV_ERROR;
}

static void *
zlv_stream_upstream_random_create_conf(zlv_conf_t *cf)
{
    // Zeroing gives the defaults: the single random choice and no ranges yet.
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_upstream_random_srv_conf_t));
}

static char *
zlv_stream_upstream_random(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *rcf = (zlv_stream_upstream_random_srv_conf_t *) conf;

    // Backup servers are not among the accepted parameters, so a later `server` line with `backup`
    // fails.
    zlv_stream_upstream_set_balancer(
        cf, zlv_stream_upstream_init_random,
        ZLV_STREAM_UPSTREAM_CREATE | ZLV_STREAM_UPSTREAM_WEIGHT | ZLV_STREAM_UPSTREAM_MAX_CONNS
            | ZLV_STREAM_UPSTREAM_MAX_FAILS | ZLV_STREAM_UPSTREAM_FAIL_TIMEOUT
            | ZLV_STREAM_UPSTREAM_DOWN);

    // The options are parsed after the method is registered; the parser's result is the
    // directive's result, so a bad option still stops the configuration.
    return zlv_upstream_random_conf(cf, &rcf->two);
}
