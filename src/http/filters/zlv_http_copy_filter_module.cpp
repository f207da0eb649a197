// zlv_http_copy_filter_module.cpp -- runs the output-chain engine on the
// response body, so that what the filters below get is what they can use.
//
// This platform's socket layer sends memory only, so file ranges are read
// into buffers here; filters that change data in place (or keep it) ask for
// memory or writable buffers through the request's need flags. The engine
// owns at most `output_buffers` buffers; when all are still with the
// filters below, it answers ZLV_AGAIN and keeps the rest of the input, and
// the request's copy bit in `buffered` says so to finalization.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_copy_filter_module;

namespace {

struct zlv_http_copy_filter_conf_t {
    zlv_bufs_t bufs;
};

void *zlv_http_copy_filter_create_conf(zlv_conf_t *cf);
char *zlv_http_copy_filter_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_copy_filter_init(zlv_conf_t *cf);

zlv_command_t zlv_http_copy_filter_commands[] = {

    {zlv_string("output_buffers"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE2,
     zlv_conf_set_bufs_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_copy_filter_conf_t, bufs),
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_copy_filter_module_ctx = {
    nullptr,                          // preconfiguration
    zlv_http_copy_filter_init,        // postconfiguration
    nullptr,                          // create main configuration
    nullptr,                          // init main configuration
    nullptr,                          // create server configuration
    nullptr,                          // merge server configuration
    zlv_http_copy_filter_create_conf, // create location configuration
    zlv_http_copy_filter_merge_conf,  // merge location configuration
};

zlv_http_output_body_filter_pt zlv_http_next_body_filter;

// The engine's output step: the next body filter, with the request.
zlv_int_t
zlv_http_copy_filter_output(void *data, zlv_chain_t *in)
{
    return zlv_http_next_body_filter((zlv_http_request_t *) data, in);
}

zlv_int_t
zlv_http_copy_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_connection_t *c = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http copy filter: \"%V?%V\"", &r->uri, &r->args);

    auto *ctx = (zlv_output_chain_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_copy_filter_module);

    if (ctx == nullptr) {
        // Zeroed here, where its size is known, rather than by the pool.
        ctx = (zlv_output_chain_ctx_t *) zlv_palloc(r->pool, sizeof(zlv_output_chain_ctx_t));
        if (ctx == nullptr) {
            return ZLV_ERROR;
        }
        zlv_memzero(ctx, sizeof(zlv_output_chain_ctx_t));

        zlv_http_set_ctx(r, ctx, zlv_http_copy_filter_module);

        auto *conf = (zlv_http_copy_filter_conf_t *) zlv_http_get_module_loc_conf(
            r, zlv_http_copy_filter_module);
        auto *clcf =
            (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

        ctx->sendfile = c->sendfile;
        ctx->need_in_memory = r->main_filter_need_in_memory || r->filter_need_in_memory;
        ctx->need_in_temp = r->filter_need_temporary;

        ctx->alignment = clcf->directio_alignment;

        ctx->pool = r->pool;
        ctx->bufs = conf->bufs;
        ctx->tag = (zlv_buf_tag_t) &zlv_http_copy_filter_module;

        ctx->output_filter = zlv_http_copy_filter_output;
        ctx->filter_ctx = r;
    }

    if (!r->request_output) {
        for (zlv_chain_t *cl = in; cl; cl = cl->next) {
            if (zlv_buf_size(cl->buf) > 0) {
                r->request_output = 1;
                break;
            }
        }
    }

    zlv_int_t rc = zlv_output_chain(ctx, in);

    if (ctx->in == nullptr) {
        r->buffered &= ~ZLV_HTTP_COPY_BUFFERED;
    } else {
        r->buffered |= ZLV_HTTP_COPY_BUFFERED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http copy filter: %i \"%V?%V\"", rc, &r->uri,
                  &r->args);

    return rc;
}

void *
zlv_http_copy_filter_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_copy_filter_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_http_copy_filter_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // A count of 0 is the unset marker of a buffers slot.
    conf->bufs.num = 0;
    conf->bufs.size = 0;

    return conf;
}

char *
zlv_http_copy_filter_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_copy_filter_conf_t *) parent;
    auto *conf = (zlv_http_copy_filter_conf_t *) child;

    zlv_conf_merge_bufs_value(conf->bufs, prev->bufs, 2, 32768);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_copy_filter_init(zlv_conf_t *cf)
{
    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_copy_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_copy_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_copy_filter_module_ctx,
    zlv_http_copy_filter_commands,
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
