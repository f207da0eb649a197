// zlv_http_uwsgi_module.cpp -- `uwsgi_pass` and its sisters: a location
// passes its requests to an application server over the uwsgi protocol and
// relays its answer, an HTTP response with or without a status line.
// "suwsgi://" speaks it over TLS, through the shared upstream TLS client.
//
// The request is one packet: modifier1, the size of the variables block
// (two bytes, little-endian), modifier2, then the variables (each key and
// value behind a two-byte little-endian length) and `uwsgi_string`; the
// body follows unchanged. The answer's header is read by the CGI-style
// reader the SCGI client shares; the body by the framework's copying
// filters, up to the Content-Length or until the server closes.
//
// Subtle:
// - A chunked request body is always read whole first: the packet carries
//   no length of the body, so the server could not find its end.
// - A close before the announced Content-Length is the framework's
//   "upstream prematurely closed connection", an upstream error.
#include "http/upstream/zlv_http_upstream.h"
#include "http/zlv_http_file_cache.h"

extern zlv_module_t zlv_http_uwsgi_module;

namespace {

struct zlv_http_uwsgi_loc_conf_t {
    zlv_http_upstream_cgi_conf_t cgi;

    zlv_str_t uwsgi_string;

    zlv_uint_t modifier1;
    zlv_uint_t modifier2;

    zlv_http_upstream_ssl_conf_t ssl_conf;
};

static_assert(offsetof(zlv_http_uwsgi_loc_conf_t, cgi) == 0, "the shared part comes first");

zlv_int_t zlv_http_uwsgi_create_request(zlv_http_request_t *r);

void *zlv_http_uwsgi_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_uwsgi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_uwsgi_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_conf_num_bounds_t zlv_http_uwsgi_modifier_bounds = {zlv_conf_check_num_bounds, 0, 255};

#define zlv_ulcf(f) offsetof(zlv_http_uwsgi_loc_conf_t, f)

zlv_command_t zlv_http_uwsgi_commands[] = {

    ZLV_HTTP_UPSTREAM_COMMANDS("uwsgi", zlv_http_upstream_cgi_conf_t,
                               zlv_http_upstream_cgi_next_upstream_masks),

    ZLV_HTTP_UPSTREAM_CACHE_COMMANDS("uwsgi", zlv_http_upstream_cgi_conf_t, cache_key,
                                     zlv_http_upstream_cgi_main_conf_t, zlv_http_uwsgi_module,
                                     zlv_http_upstream_cgi_next_upstream_masks),

    {zlv_string("uwsgi_pass"), ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF | ZLV_CONF_TAKE1,
     zlv_http_uwsgi_pass, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("uwsgi_modifier1"), ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_ulcf(modifier1), &zlv_http_uwsgi_modifier_bounds},

    {zlv_string("uwsgi_modifier2"), ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_ulcf(modifier2), &zlv_http_uwsgi_modifier_bounds},

    {zlv_string("uwsgi_string"), ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_ulcf(uwsgi_string), nullptr},

    {zlv_string("uwsgi_param"), ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE23,
     zlv_http_upstream_param_set_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_upstream_cgi_conf_t, params_source), nullptr},

    ZLV_HTTP_UPSTREAM_SSL_COMMANDS_AT("uwsgi", zlv_http_uwsgi_loc_conf_t, cgi.upstream, ssl_conf),

    zlv_null_command};

zlv_http_module_t zlv_http_uwsgi_module_ctx = {
    nullptr,                                // preconfiguration
    nullptr,                                // postconfiguration
    zlv_http_upstream_cgi_create_main_conf, // create main configuration
    nullptr,                                // init main configuration
    nullptr,                                // create server configuration
    nullptr,                                // merge server configuration
    zlv_http_uwsgi_create_loc_conf,         // create location configuration
    zlv_http_uwsgi_merge_loc_conf,          // merge location configuration
};

zlv_path_init_t zlv_http_uwsgi_temp_path = {zlv_string("temp/uwsgi_temp"), {1, 2, 0}};

zlv_int_t zlv_http_uwsgi_handler(zlv_http_request_t *r);

const zlv_http_upstream_cgi_names_t zlv_http_uwsgi_names = {
    &zlv_http_uwsgi_temp_path, zlv_http_upstream_cgi_hide_headers + 1,
    "uwsgi_hide_headers_hash", "uwsgi_params_hash",
    zlv_http_uwsgi_handler,    "uwsgi_cache_key",
};

} // namespace

zlv_module_t zlv_http_uwsgi_module = {
    ZLV_MODULE_V1,
    &zlv_http_uwsgi_module_ctx,
    zlv_http_uwsgi_commands,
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

const zlv_http_upstream_cgi_t zlv_http_uwsgi_cgi = {
    &zlv_http_uwsgi_module,
    zlv_string("uwsgi://"),
    0,
    zlv_http_uwsgi_create_request,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    false,
    zlv_string("suwsgi://"),
};

zlv_int_t
zlv_http_uwsgi_handler(zlv_http_request_t *r)
{
    return zlv_http_upstream_cgi_handler(r, &zlv_http_uwsgi_cgi);
}

u_char *
zlv_http_uwsgi_put(u_char *p, zlv_str_t *s)
{
    *p++ = (u_char) (s->len & 0xff);
    *p++ = (u_char) ((s->len >> 8) & 0xff);
    return zlv_cpymem(p, s->data, s->len);
}

zlv_int_t
zlv_http_uwsgi_create_request(zlv_http_request_t *r)
{
    auto *uwcf =
        (zlv_http_uwsgi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_uwsgi_module);

    zlv_array_t *pairs;

    if (zlv_http_upstream_eval_params(r, zlv_http_upstream_cgi_params(r, &uwcf->cgi),
                                      uwcf->cgi.upstream.pass_request_headers, &pairs)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    auto *kv = (zlv_keyval_t *) pairs->elts;
    size_t len = uwcf->uwsgi_string.len;

    for (zlv_uint_t i = 0; i < pairs->nelts; i++) {
        len += 2 + kv[i].key.len + 2 + kv[i].value.len;
    }

    if (len > 65535) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "uwsgi request is too big: %uz", len);
        return ZLV_ERROR;
    }

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len + 4);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = b->last;

    *p++ = (u_char) uwcf->modifier1;
    *p++ = (u_char) (len & 0xff);
    *p++ = (u_char) ((len >> 8) & 0xff);
    *p++ = (u_char) uwcf->modifier2;

    for (zlv_uint_t i = 0; i < pairs->nelts; i++) {
        p = zlv_http_uwsgi_put(p, &kv[i].key);
        p = zlv_http_uwsgi_put(p, &kv[i].value);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "uwsgi param: \"%V: %V\"",
                      &kv[i].key, &kv[i].value);
    }

    p = zlv_cpymem(p, uwcf->uwsgi_string.data, uwcf->uwsgi_string.len);

    b->last = p;

    return zlv_http_upstream_cgi_request_chain(r, b);
}

void *
zlv_http_uwsgi_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_uwsgi_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_uwsgi_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_http_upstream_conf_init(&conf->cgi.upstream, "uwsgi");

    conf->modifier1 = ZLV_CONF_UNSET_UINT;
    conf->modifier2 = ZLV_CONF_UNSET_UINT;

    conf->cgi.ssl = ZLV_CONF_UNSET_UINT;
    zlv_http_upstream_ssl_conf_unset(&conf->cgi.upstream, &conf->ssl_conf);

    return conf;
}

char *
zlv_http_uwsgi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_uwsgi_loc_conf_t *) parent;
    auto *conf = (zlv_http_uwsgi_loc_conf_t *) child;

    zlv_conf_merge_uint_value(conf->modifier1, prev->modifier1, 0);
    zlv_conf_merge_uint_value(conf->modifier2, prev->modifier2, 0);
    zlv_conf_merge_str_value(conf->uwsgi_string, prev->uwsgi_string, "");

    if (zlv_http_upstream_cgi_merge(cf, &conf->cgi, &prev->cgi, &zlv_http_uwsgi_names)
        != ZLV_CONF_OK) {
        return ZLV_CONF_ERROR;
    }

    // after the address is settled: a level that uses TLS gets its context
    if (zlv_http_upstream_merge_ssl(cf, &conf->cgi.upstream, &conf->ssl_conf, &prev->cgi.upstream,
                                    &prev->ssl_conf, conf->cgi.ssl == 1, nullptr)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_uwsgi_pass(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    return zlv_http_upstream_cgi_pass(cf, &((zlv_http_uwsgi_loc_conf_t *) conf)->cgi, "uwsgi://",
                                      "suwsgi://", zlv_http_uwsgi_handler);
}

} // namespace
