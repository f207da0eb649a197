// zlv_http_addition_filter_module.cpp -- adds the responses of subrequests
// before and after the body of selected responses (`add_before_body`,
// `add_after_body`).
//
// The header step selects a main request's 200 response of a type in
// `addition_types` and makes it fit for a changed body: no length, no
// ranges, a weak ETag. The body step starts the before-body subrequest with
// the first body data and, when the last buffer passes, turns it into a
// mere end-of-chain mark, starts the after-body subrequest and sends the
// real end afterwards. The postpone filter below puts the subrequests'
// output in place.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_addition_filter_module;

namespace {

struct zlv_http_addition_conf_t {
    zlv_str_t before_body;
    zlv_str_t after_body;

    zlv_hash_t types;
    zlv_array_t *types_keys;
};

struct zlv_http_addition_ctx_t {
    zlv_uint_t before_body_sent;
};

void *zlv_http_addition_create_conf(zlv_conf_t *cf);
char *zlv_http_addition_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_addition_filter_init(zlv_conf_t *cf);

// The default of `addition_types`, ended by an empty name; a list that the
// directive gives always holds it too.
zlv_str_t zlv_http_addition_default_types[] = {zlv_string("text/html"), zlv_null_string};

zlv_command_t zlv_http_addition_commands[] = {

    {zlv_string("add_before_body"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_str_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_addition_conf_t, before_body), nullptr},

    {zlv_string("add_after_body"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_str_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_addition_conf_t, after_body), nullptr},

    {zlv_string("addition_types"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_http_types_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_addition_conf_t, types_keys),
     &zlv_http_addition_default_types[0]},

    zlv_null_command};

zlv_http_module_t zlv_http_addition_filter_module_ctx = {
    nullptr,                       // preconfiguration
    zlv_http_addition_filter_init, // postconfiguration
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    nullptr,                       // create server configuration
    nullptr,                       // merge server configuration
    zlv_http_addition_create_conf, // create location configuration
    zlv_http_addition_merge_conf,  // merge location configuration
};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

zlv_int_t
zlv_http_addition_header_filter(zlv_http_request_t *r)
{
    if (r->headers_out.status != ZLV_HTTP_OK || r != r->main) {
        return zlv_http_next_header_filter(r);
    }

    auto *conf = (zlv_http_addition_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_addition_filter_module);

    if (conf->before_body.len == 0 && conf->after_body.len == 0) {
        return zlv_http_next_header_filter(r);
    }

    if (zlv_http_test_content_type(r, &conf->types) == nullptr) {
        return zlv_http_next_header_filter(r);
    }

    auto *ctx = (zlv_http_addition_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_addition_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, ctx, zlv_http_addition_filter_module);

    // The body grows: no length, no ranges, and no strong validator.
    r->headers_out.content_length_n = -1;
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = nullptr;
    }

    r->allow_ranges = 0;
    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = nullptr;
    }

    zlv_http_weak_etag(r);

    r->preserve_body = 1;

    return zlv_http_next_header_filter(r);
}

zlv_int_t
zlv_http_addition_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    if (in == nullptr || r->header_only) {
        return zlv_http_next_body_filter(r, in);
    }

    auto *ctx =
        (zlv_http_addition_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_addition_filter_module);

    if (ctx == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    auto *conf = (zlv_http_addition_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_addition_filter_module);

    zlv_http_request_t *sr;

    if (!ctx->before_body_sent) {
        ctx->before_body_sent = 1;

        if (conf->before_body.len) {
            if (zlv_http_subrequest(r, &conf->before_body, nullptr, &sr, nullptr, 0) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }
    }

    if (conf->after_body.len == 0) {
        zlv_http_set_ctx(r, nullptr, zlv_http_addition_filter_module);
        return zlv_http_next_body_filter(r, in);
    }

    // The real end comes after the after-body subrequest's output.
    zlv_uint_t last = 0;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            last = 1;
        }
    }

    zlv_int_t rc = zlv_http_next_body_filter(r, in);

    if (rc == ZLV_ERROR || !last) {
        return rc;
    }

    if (zlv_http_subrequest(r, &conf->after_body, nullptr, &sr, nullptr, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, nullptr, zlv_http_addition_filter_module);

    return zlv_http_send_special(r, ZLV_HTTP_LAST);
}

void *
zlv_http_addition_create_conf(zlv_conf_t *cf)
{
    // Empty URIs, no types keys (unset), an empty hash.
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_addition_conf_t));
}

char *
zlv_http_addition_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_addition_conf_t *) parent;
    auto *conf = (zlv_http_addition_conf_t *) child;

    zlv_conf_merge_str_value(conf->before_body, prev->before_body, "");
    zlv_conf_merge_str_value(conf->after_body, prev->after_body, "");

    return zlv_http_merge_types(cf, &conf->types_keys, &conf->types, &prev->types_keys,
                                &prev->types, zlv_http_addition_default_types);
}

zlv_int_t
zlv_http_addition_filter_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_addition_filter_module)) {
        return ZLV_OK;
    }

    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_addition_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_addition_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_addition_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_addition_filter_module_ctx,
    zlv_http_addition_commands,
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
