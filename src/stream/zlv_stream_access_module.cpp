// zlv_stream_access_module.cpp -- `allow` and `deny` for stream sessions:
// the address rules of the core (core/zlv_access_rules.h) checked in the
// access phase against the client's address, which realip may have
// replaced in the post-accept phase.
//
// A denial is always logged and ends the session with 403; an allowing
// rule skips the rest of the access phase.
#include "core/zlv_access_rules.h"
#include "stream/zlv_stream.h"

// Gathers address rules for each configuration level and turns their verdict on a client into the
// return codes that drive the phase engine. Both directives go through one setter, which leaves
// parsing to the core rule code; the merge hook then combines a server's rules with those of the
// enclosing level. The init hook registers the handler in the access phase, where
// zlv_stream_core_generic_phase reads its result. The handler keeps no state of its own and only
// looks at the merged rules and the connection.
struct zlv_stream_access_srv_conf_t {
    zlv_access_rules_t rules;
};

static char *zlv_stream_access_rule(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_access_create_srv_conf(zlv_conf_t *cf);
static char *zlv_stream_access_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static zlv_int_t zlv_stream_access_init(zlv_conf_t *cf);

static zlv_command_t zlv_stream_access_commands[] = {
    {zlv_string("allow"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_stream_access_rule, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    {zlv_string("deny"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_stream_access_rule, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_access_module_ctx = {nullptr,
                                                           zlv_stream_access_init,
                                                           nullptr,
                                                           nullptr,
                                                           zlv_stream_access_create_srv_conf,
                                                           zlv_stream_access_merge_srv_conf};

zlv_module_t zlv_stream_access_module = {ZLV_MODULE_V1,
                                         &zlv_stream_access_module_ctx,
                                         zlv_stream_access_commands,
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
zlv_stream_access_handler(zlv_stream_session_t *s)
{
    auto *ascf = (zlv_stream_access_srv_conf_t *) zlv_stream_get_module_srv_conf(
        s, zlv_stream_access_module);

    zlv_connection_t *c = s->connection;

    switch (zlv_access_rules_check(&ascf->rules, c->sockaddr, c->log, ZLV_LOG_DEBUG_STREAM)) {

    // ZLV_OK makes the generic checker jump to the slot in `next` instead of the slot that
    // follows.
    case ZLV_ACCESS_ALLOW:
        return ZLV_OK;

    // The status is none of the codes the checker treats specially, so it is passed to
    // zlv_stream_finalize_session and the log phase still runs for the refused client.
    case ZLV_ACCESS_DENY:
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "access forbidden by rule");
        return ZLV_STREAM_FORBIDDEN;

    // Neither verdict was given, so the session moves on to the next slot and is not refused here.
    default:
        return ZLV_DECLINED;
    }
}

static char *
zlv_stream_access_rule(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ascf = (zlv_stream_access_srv_conf_t *) conf;

    // The command is not passed on, so the core can tell `allow` from `deny` only by what `cf`
    // carries.
    return zlv_access_rules_add(cf, &ascf->rules);
}

static void *
zlv_stream_access_create_srv_conf(zlv_conf_t *cf)
{
    // Zeroed memory is the empty rule set that both the setter and the merge start from, so no
    // unset marker is needed.
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_access_srv_conf_t));
}

static char *
zlv_stream_access_merge_srv_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_stream_access_srv_conf_t *) parent;
    auto *conf = (zlv_stream_access_srv_conf_t *) child;

    zlv_access_rules_merge(&prev->rules, &conf->rules);

    return ZLV_CONF_OK;
}

static zlv_int_t
zlv_stream_access_init(zlv_conf_t *cf)
{
    return zlv_stream_add_phase_handler(cf, ZLV_STREAM_ACCESS_PHASE, zlv_stream_access_handler);
}
