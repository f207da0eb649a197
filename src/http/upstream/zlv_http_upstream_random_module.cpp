// zlv_http_upstream_random_module.cpp -- the `random` balancer of HTTP
// upstream blocks: the directive, the weight ranges built at configuration
// end and the per-request set-up; the choices are the core's
// (core/zlv_upstream_random.h), shared with the stream twin.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "core/zlv_upstream_random.h"

namespace {

struct zlv_http_upstream_random_srv_conf_t {
    // Non-zero makes zlv_http_upstream_init_random_peer install zlv_upstream_get_random2_peer.
    // zlv_upstream_random_conf gets the address of this field while the directive is parsed.
    zlv_uint_t two;
    // Null until the ranges are built: at configuration end for a block without a shared zone,
    // later through zlv_upstream_random_worker_ranges for a block that has one.
    zlv_upstream_random_range_t *ranges;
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

zlv_int_t
zlv_http_upstream_init_random_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "init random peer");

    auto *rcf = (zlv_http_upstream_random_srv_conf_t *) zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_random_module);

    // Runs before anything is allocated for the request, because a block with a shared zone left
    // configuration with null ranges. The address is passed so that the result can stay in the
    // block's configuration for later requests.
    if (zlv_upstream_random_worker_ranges(&rcf->ranges, (zlv_upstream_rr_peers_t *) us->peer.data)
        == nullptr)
    {
        return ZLV_ERROR;
    }

    auto *rp = (zlv_upstream_random_peer_data_t *) zlv_palloc(
        r->pool, sizeof(zlv_upstream_random_peer_data_t));
    if (rp == nullptr) {
        return ZLV_ERROR;
    }

    // Must be set before the round robin set-up below, so that it works on the rrp part embedded
    // in this larger structure, which the random get functions receive as their data.
    r->upstream->peer.data = &rp->rrp;

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Comes after the round robin set-up, which installs its own get function; assigned earlier,
    // the random choice would be overwritten.
    r->upstream->peer.get = rcf->two ? zlv_upstream_get_random2_peer : zlv_upstream_get_random_peer;

    rp->ranges = rcf->ranges;
    rp->get_rr_peer = zlv_http_upstream_get_round_robin_peer;
    rp->tries = 0;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_random(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, cf->log, 0, "init random");

    // Round robin goes first because it builds the peer lists that us->peer.data is read as below.
    // Its per-request init is then replaced by the random one.
    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_random_peer;

    auto *rcf = (zlv_http_upstream_random_srv_conf_t *) zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_random_module);

    // A zone's lists replace the block's own once configuration ends; their
    // ranges are built in each worker.
    if (us->shm_zone) {
        return ZLV_OK;
    }

    rcf->ranges = zlv_upstream_random_ranges(cf->pool, (zlv_upstream_rr_peers_t *) us->peer.data);

    return rcf->ranges ? ZLV_OK : ZLV_ERROR;
}

void *
zlv_http_upstream_random_create_conf(zlv_conf_t *cf)
{
    // Zeroed memory is the wanted default: `two` is off and the null ranges read as not built yet.
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_upstream_random_srv_conf_t));
}

char *
zlv_http_upstream_random(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rcf = (zlv_http_upstream_random_srv_conf_t *) conf;

    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    // A second balancing directive in the same block gives a warning and no error; the later one
    // wins, since init_upstream is overwritten.
    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->peer.init_upstream = zlv_http_upstream_init_random;

    // Assigned, not or-ed: server parameters that an earlier balancing directive allowed are
    // dropped unless they are listed here.
    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT | ZLV_HTTP_UPSTREAM_MAX_CONNS
                  | ZLV_HTTP_UPSTREAM_MAX_FAILS | ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT
                  | ZLV_HTTP_UPSTREAM_DOWN;

    return zlv_upstream_random_conf(cf, &rcf->two);
}

} // namespace
