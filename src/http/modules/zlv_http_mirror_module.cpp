// zlv_http_mirror_module.cpp -- `mirror`: in the pre-content phase, sends
// background copies of the main request to other URIs (usually proxied
// elsewhere) and ignores what they answer.
//
// Each mirror is a background subrequest with the main request's method
// and arguments; it asks for the header only, and its output never becomes
// part of the client's response. With `mirror_request_body` on (the
// default) the client body is read first, once, so that the mirrors and
// the main request's own handler all see it.
//
// Subtle: reading the body suspends the phase engine. The completion
// handler starts the mirrors, stores their result in the request's
// context, marks the body as preserved (its temporary file must outlive
// the main request's upstream, since the mirrors still read it) and runs
// the phases again; the handler then finds the context and answers the
// stored result instead of starting the mirrors twice.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_mirror_module;

namespace {

struct zlv_http_mirror_loc_conf_t {
    zlv_array_t *mirror; // of zlv_str_t; unset marker, or none for "off"
    zlv_flag_t request_body;
};

struct zlv_http_mirror_ctx_t {
    zlv_int_t status;
};

#define ZLV_HTTP_MIRROR_UNSET ((zlv_array_t *) ZLV_CONF_UNSET_PTR)

char *zlv_http_mirror(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_mirror_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_mirror_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_mirror_init(zlv_conf_t *cf);

zlv_command_t zlv_http_mirror_commands[] = {

    {zlv_string("mirror"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1, zlv_http_mirror,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("mirror_request_body"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_mirror_loc_conf_t, request_body), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_mirror_module_ctx = {
    nullptr,                         // preconfiguration
    zlv_http_mirror_init,            // postconfiguration
    nullptr,                         // create main configuration
    nullptr,                         // init main configuration
    nullptr,                         // create server configuration
    nullptr,                         // merge server configuration
    zlv_http_mirror_create_loc_conf, // create location configuration
    zlv_http_mirror_merge_loc_conf,  // merge location configuration
};

// Starts one background subrequest per mirror URI: ZLV_DECLINED, so the
// phases go on, or 500 when one cannot be created.
zlv_int_t
zlv_http_mirror_start(zlv_http_request_t *r, zlv_http_mirror_loc_conf_t *mlcf)
{
    auto *name = (zlv_str_t *) mlcf->mirror->elts;

    for (zlv_uint_t i = 0; i < mlcf->mirror->nelts; i++) {
        zlv_http_request_t *sr;

        if (zlv_http_subrequest(r, &name[i], &r->args, &sr, nullptr, ZLV_HTTP_SUBREQUEST_BACKGROUND)
            != ZLV_OK)
        {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        sr->header_only = 1;
        sr->method = r->method;
        sr->method_name = r->method_name;
    }

    return ZLV_DECLINED;
}

void
zlv_http_mirror_body_handler(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_mirror_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_mirror_module);
    auto *mlcf =
        (zlv_http_mirror_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_mirror_module);

    assert(ctx != nullptr);

    ctx->status = zlv_http_mirror_start(r, mlcf);

    r->preserve_body = 1;

    r->write_event_handler = zlv_http_core_run_phases;
    zlv_http_core_run_phases(r);
}

zlv_int_t
zlv_http_mirror_handler(zlv_http_request_t *r)
{
    if (r != r->main) {
        return ZLV_DECLINED;
    }

    auto *mlcf =
        (zlv_http_mirror_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_mirror_module);

    if (mlcf->mirror == nullptr) {
        return ZLV_DECLINED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "mirror handler");

    if (!mlcf->request_body) {
        return zlv_http_mirror_start(r, mlcf);
    }

    auto *ctx = (zlv_http_mirror_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_mirror_module);

    if (ctx) {
        return ctx->status;
    }

    ctx = (zlv_http_mirror_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_mirror_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    ctx->status = ZLV_DONE;

    zlv_http_set_ctx(r, ctx, zlv_http_mirror_module);

    zlv_int_t rc = zlv_http_read_client_request_body(r, zlv_http_mirror_body_handler);
    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    zlv_http_finalize_request(r, ZLV_DONE);
    return ZLV_DONE;
}

// mirror uri | off: URIs accumulate in order; "off" only alone at a level.
char *
zlv_http_mirror(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *mlcf = (zlv_http_mirror_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (value[1].len == 3 && zlv_strcmp(value[1].data, "off") == 0) {
        if (mlcf->mirror != ZLV_HTTP_MIRROR_UNSET) {
            return (char *) "is duplicate";
        }

        mlcf->mirror = nullptr;
        return ZLV_CONF_OK;
    }

    if (mlcf->mirror == nullptr) {
        return (char *) "is duplicate";
    }

    if (mlcf->mirror == ZLV_HTTP_MIRROR_UNSET) {
        mlcf->mirror = zlv_array_create(cf->pool, 4, sizeof(zlv_str_t));
        if (mlcf->mirror == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *s = (zlv_str_t *) zlv_array_push(mlcf->mirror);
    if (s == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *s = value[1];

    return ZLV_CONF_OK;
}

void *
zlv_http_mirror_create_loc_conf(zlv_conf_t *cf)
{
    auto *mlcf =
        (zlv_http_mirror_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_mirror_loc_conf_t));
    if (mlcf == nullptr) {
        return nullptr;
    }

    mlcf->mirror = ZLV_HTTP_MIRROR_UNSET;
    mlcf->request_body = ZLV_CONF_UNSET;

    return mlcf;
}

char *
zlv_http_mirror_merge_loc_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_mirror_loc_conf_t *) parent;
    auto *conf = (zlv_http_mirror_loc_conf_t *) child;

    zlv_conf_merge_ptr_value(conf->mirror, prev->mirror, nullptr);
    zlv_conf_merge_value(conf->request_body, prev->request_body, 1);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_mirror_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_mirror_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_PRECONTENT_PHASE, zlv_http_mirror_handler);
}

} // namespace

zlv_module_t zlv_http_mirror_module = {
    ZLV_MODULE_V1,
    &zlv_http_mirror_module_ctx,
    zlv_http_mirror_commands,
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
