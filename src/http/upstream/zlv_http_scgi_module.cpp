// zlv_http_scgi_module.cpp -- `scgi_pass` and its sisters: a location
// passes its requests to an application server over SCGI and relays its
// answer, an HTTP response with or without a status line.
//
// The request is one netstring, "<length>:" then zero-terminated names and
// values (CONTENT_LENGTH first, then the `scgi_param` lines, then the
// request's header lines as HTTP_ variables) and ",", and the body after
// it. The answer is read as the uwsgi client reads it.
//
// Subtle:
// - The zero byte ends names and values, so a value holding one (a
//   variable may carry decoded bytes, as $uri does) would let the client
//   add variables of its choosing: such a request is refused with 400.
// - A chunked request body is always read whole first, so that
//   CONTENT_LENGTH can be given.
#include "http/upstream/zlv_http_upstream.h"
#include "http/zlv_http_file_cache.h"

extern zlv_module_t zlv_http_scgi_module;

namespace {

struct zlv_http_scgi_loc_conf_t {
    zlv_http_upstream_cgi_conf_t cgi;
};

zlv_int_t zlv_http_scgi_create_request(zlv_http_request_t *r);

void *zlv_http_scgi_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_scgi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_scgi_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_scgi_commands[] = {

    ZLV_HTTP_UPSTREAM_COMMANDS("scgi", zlv_http_upstream_cgi_conf_t,
                               zlv_http_upstream_cgi_next_upstream_masks),

    ZLV_HTTP_UPSTREAM_CACHE_COMMANDS("scgi", zlv_http_upstream_cgi_conf_t, cache_key,
                                     zlv_http_upstream_cgi_main_conf_t, zlv_http_scgi_module,
                                     zlv_http_upstream_cgi_next_upstream_masks),

    {zlv_string("scgi_pass"), ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF | ZLV_CONF_TAKE1,
     zlv_http_scgi_pass, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("scgi_param"), ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE23,
     zlv_http_upstream_param_set_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_upstream_cgi_conf_t, params_source), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_scgi_module_ctx = {
    nullptr,                                // preconfiguration
    nullptr,                                // postconfiguration
    zlv_http_upstream_cgi_create_main_conf, // create main configuration
    nullptr,                                // init main configuration
    nullptr,                                // create server configuration
    nullptr,                                // merge server configuration
    zlv_http_scgi_create_loc_conf,          // create location configuration
    zlv_http_scgi_merge_loc_conf,           // merge location configuration
};

zlv_path_init_t zlv_http_scgi_temp_path = {zlv_string("temp/scgi_temp"), {1, 2, 0}};

zlv_int_t zlv_http_scgi_handler(zlv_http_request_t *r);

const zlv_http_upstream_cgi_names_t zlv_http_scgi_names = {
    &zlv_http_scgi_temp_path, zlv_http_upstream_cgi_hide_headers,
    "scgi_hide_headers_hash", "scgi_params_hash",
    zlv_http_scgi_handler,    "scgi_cache_key",
};

} // namespace

zlv_module_t zlv_http_scgi_module = {
    ZLV_MODULE_V1,
    &zlv_http_scgi_module_ctx,
    zlv_http_scgi_commands,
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

const zlv_http_upstream_cgi_t zlv_http_scgi_cgi = {
    &zlv_http_scgi_module,
    zlv_string("scgi://"),
    0,
    zlv_http_scgi_create_request,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    false,
};

zlv_int_t
zlv_http_scgi_handler(zlv_http_request_t *r)
{
    return zlv_http_upstream_cgi_handler(r, &zlv_http_scgi_cgi);
}

// A name or value goes into the netstring only without a zero byte.
bool
zlv_http_scgi_safe(zlv_keyval_t *kv)
{
    return zlv_strlchr(kv->key.data, kv->key.data + kv->key.len, '\0') == nullptr
           && zlv_strlchr(kv->value.data, kv->value.data + kv->value.len, '\0') == nullptr;
}

zlv_int_t
zlv_http_scgi_create_request(zlv_http_request_t *r)
{
    auto *sccf = (zlv_http_scgi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_scgi_module);

    zlv_array_t *pairs;

    if (zlv_http_upstream_eval_params(r, zlv_http_upstream_cgi_params(r, &sccf->cgi),
                                      sccf->cgi.upstream.pass_request_headers, &pairs)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    zlv_off_t body = (r->headers_in.content_length_n > 0 && !r->discard_body && !r->discarding_body)
                         ? r->headers_in.content_length_n
                         : 0;

    u_char length[ZLV_INT64_LEN];
    size_t length_len = zlv_sprintf(length, "%O", body) - length;

    auto *kv = (zlv_keyval_t *) pairs->elts;
    size_t len = sizeof("CONTENT_LENGTH") + length_len + 1;

    for (zlv_uint_t i = 0; i < pairs->nelts; i++) {
        if (!zlv_http_scgi_safe(&kv[i])) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "scgi param \"%V\" holds a zero byte",
                          &kv[i].key);
            return ZLV_HTTP_BAD_REQUEST;
        }

        len += kv[i].key.len + 1 + kv[i].value.len + 1;
    }

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len + ZLV_INT64_LEN + 2);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    b->last = zlv_sprintf(b->last, "%uz:CONTENT_LENGTH%Z%*s%Z", len, length_len, length);

    for (zlv_uint_t i = 0; i < pairs->nelts; i++) {
        b->last = zlv_cpymem(b->last, kv[i].key.data, kv[i].key.len);
        *b->last++ = '\0';
        b->last = zlv_cpymem(b->last, kv[i].value.data, kv[i].value.len);
        *b->last++ = '\0';

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "scgi param: \"%V: %V\"",
                      &kv[i].key, &kv[i].value);
    }

    *b->last++ = ',';

    return zlv_http_upstream_cgi_request_chain(r, b);
}

void *
zlv_http_scgi_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_scgi_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_scgi_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_http_upstream_conf_init(&conf->cgi.upstream, "scgi");

    return conf;
}

char *
zlv_http_scgi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_scgi_loc_conf_t *) parent;
    auto *conf = (zlv_http_scgi_loc_conf_t *) child;


    return zlv_http_upstream_cgi_merge(cf, &conf->cgi, &prev->cgi, &zlv_http_scgi_names);
}

char *
zlv_http_scgi_pass(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    return zlv_http_upstream_cgi_pass(cf, &((zlv_http_scgi_loc_conf_t *) conf)->cgi, nullptr,
                                      nullptr, zlv_http_scgi_handler);
}

} // namespace
