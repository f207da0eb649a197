// zlv_http_gzip_static_module.cpp -- serves a file's precompressed sibling
// (its name with ".gz" appended) with "Content-Encoding: gzip", ahead of
// the static handler.
//
// With "on" only a client that accepts gzip gets the sibling, and a response
// of such a location is marked as varying by Accept-Encoding once a sibling
// exists (the header writer adds Vary when `gzip_vary` is on). With "always"
// the client is not asked and nothing is marked. Whenever the sibling cannot
// be used the handler declines and the static handler sends the plain file.
//
// Subtle: the Content-Type comes from the URI's extension, not from ".gz";
// a missing sibling is never logged.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_static_module.h"

extern zlv_module_t zlv_http_gzip_static_module;

namespace {

constexpr zlv_uint_t ZLV_HTTP_GZIP_STATIC_OFF = 0;
constexpr zlv_uint_t ZLV_HTTP_GZIP_STATIC_ON = 1;
constexpr zlv_uint_t ZLV_HTTP_GZIP_STATIC_ALWAYS = 2;

struct zlv_http_gzip_static_conf_t {
    zlv_uint_t enable;
};

void *zlv_http_gzip_static_create_conf(zlv_conf_t *cf);
char *zlv_http_gzip_static_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_gzip_static_init(zlv_conf_t *cf);

zlv_conf_enum_t zlv_http_gzip_static[] = {{zlv_string("off"), ZLV_HTTP_GZIP_STATIC_OFF},
                                          {zlv_string("on"), ZLV_HTTP_GZIP_STATIC_ON},
                                          {zlv_string("always"), ZLV_HTTP_GZIP_STATIC_ALWAYS},
                                          {zlv_null_string, 0}};

zlv_command_t zlv_http_gzip_static_commands[] = {

    {zlv_string("gzip_static"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_enum_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_gzip_static_conf_t, enable), &zlv_http_gzip_static},

    zlv_null_command};

zlv_http_module_t zlv_http_gzip_static_module_ctx = {
    nullptr,                          // preconfiguration
    zlv_http_gzip_static_init,        // postconfiguration
    nullptr,                          // create main configuration
    nullptr,                          // init main configuration
    nullptr,                          // create server configuration
    nullptr,                          // merge server configuration
    zlv_http_gzip_static_create_conf, // create location configuration
    zlv_http_gzip_static_merge_conf,  // merge location configuration
};

zlv_int_t
zlv_http_gzip_static_handler(zlv_http_request_t *r)
{
    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD))) {
        return ZLV_DECLINED;
    }

    if (r->uri.len == 0 || r->uri.data[r->uri.len - 1] == '/') {
        return ZLV_DECLINED;
    }

    auto *gzcf = (zlv_http_gzip_static_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_gzip_static_module);

    if (gzcf->enable == ZLV_HTTP_GZIP_STATIC_OFF) {
        return ZLV_DECLINED;
    }

    zlv_int_t accepted = ZLV_OK;

    if (gzcf->enable == ZLV_HTTP_GZIP_STATIC_ON) {
        accepted = zlv_http_gzip_ok(r);
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    // Without Vary there is nothing to learn from the sibling.
    if (!clcf->gzip_vary && accepted != ZLV_OK) {
        return ZLV_DECLINED;
    }

    zlv_log_t *log = r->connection->log;

    zlv_str_t path;
    size_t root;

    u_char *p = zlv_http_map_uri_to_path(r, &path, &root, sizeof(".gz") - 1);
    if (p == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    *p++ = '.';
    *p++ = 'g';
    *p++ = 'z';
    *p = '\0';

    path.len = (size_t) (p - path.data);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http filename: \"%s\"", path.data);

    zlv_open_file_info_t of;
    zlv_http_open_file_init(clcf, &of);

    if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
        if (of.err == 0) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // Whatever keeps the sibling from us, the plain file may still go
        // out; only a missing sibling is usual enough to pass unlogged.
        zlv_uint_t level;
        (void) zlv_http_file_error_status(of.err, &level);

        if (!zlv_http_file_missing(of.err)) {
            zlv_log_error(level, log, of.err, "%s \"%s\" failed", of.failed, path.data);
        }

        return ZLV_DECLINED;
    }

    if (gzcf->enable == ZLV_HTTP_GZIP_STATIC_ON) {
        r->gzip_vary = 1;

        if (accepted != ZLV_OK) {
            return ZLV_DECLINED;
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http static fd: %d", (int) (intptr_t) of.fd);

    if (of.is_dir) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http dir");
        return ZLV_DECLINED;
    }

    r->root_tested = !r->error_page;

    zlv_int_t rc = zlv_http_static_file_header(r, &of);
    if (rc != ZLV_OK) {
        return rc;
    }

    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "Content-Encoding");
    zlv_str_set(&h->value, "gzip");
    r->headers_out.content_encoding = h;

    r->allow_ranges = 1;

    return zlv_http_static_send_file(r, &of, &path);
}

void *
zlv_http_gzip_static_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_gzip_static_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_http_gzip_static_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->enable = ZLV_CONF_UNSET_UINT;

    return conf;
}

char *
zlv_http_gzip_static_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_gzip_static_conf_t *) parent;
    auto *conf = (zlv_http_gzip_static_conf_t *) child;

    zlv_conf_merge_uint_value(conf->enable, prev->enable, ZLV_HTTP_GZIP_STATIC_OFF);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_gzip_static_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_gzip_static_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_CONTENT_PHASE, zlv_http_gzip_static_handler);
}

} // namespace

zlv_module_t zlv_http_gzip_static_module = {
    ZLV_MODULE_V1,
    &zlv_http_gzip_static_module_ctx,
    zlv_http_gzip_static_commands,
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
