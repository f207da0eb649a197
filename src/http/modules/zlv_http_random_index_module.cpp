// zlv_http_random_index_module.cpp -- answers a URI that ends in "/" by
// redirecting internally to a file of that directory chosen at random
// (`random_index on`).
//
// The directory is listed once per request; names that begin with "." and
// subdirectories are skipped. The choice takes the runtime library's
// generator (not security-relevant) and scales its 31-bit value to the
// number of names with a 64-bit product, so every name is as likely and no
// modulo bias creeps in.
//
// Subtle: this platform's listing hands every entry out with its
// attributes, so no entry needs a lookup of its own; the listing is closed
// on every way out once it is open.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_random_index_module;

namespace {

struct zlv_http_random_index_loc_conf_t {
    zlv_flag_t enable;
};

// The room the mapped path keeps behind it.
constexpr size_t ZLV_HTTP_RANDOM_INDEX_PREALLOCATE = 50;

void *zlv_http_random_index_create_conf(zlv_conf_t *cf);
char *zlv_http_random_index_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_random_index_init(zlv_conf_t *cf);

zlv_command_t zlv_http_random_index_commands[] = {

    {zlv_string("random_index"), ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_random_index_loc_conf_t, enable), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_random_index_module_ctx = {
    nullptr,                           // preconfiguration
    zlv_http_random_index_init,        // postconfiguration
    nullptr,                           // create main configuration
    nullptr,                           // init main configuration
    nullptr,                           // create server configuration
    nullptr,                           // merge server configuration
    zlv_http_random_index_create_conf, // create location configuration
    zlv_http_random_index_merge_conf,  // merge location configuration
};

// Closes the listing; a failure is only logged.
void
zlv_http_random_index_close(zlv_http_request_t *r, zlv_dir_t *dir, zlv_str_t *path)
{
    if (zlv_close_dir(dir) == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, zlv_errno,
                      zlv_close_dir_n " \"%V\" failed", path);
    }
}

zlv_int_t
zlv_http_random_index_handler(zlv_http_request_t *r)
{
    if (r->uri.len == 0 || r->uri.data[r->uri.len - 1] != '/') {
        return ZLV_DECLINED;
    }

    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD | ZLV_HTTP_POST))) {
        return ZLV_DECLINED;
    }

    auto *rlcf = (zlv_http_random_index_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_random_index_module);

    if (!rlcf->enable) {
        return ZLV_DECLINED;
    }

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, ZLV_HTTP_RANDOM_INDEX_PREALLOCATE);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Without the trailing slash.
    path.len = (size_t) (last - path.data) - 1;
    path.data[path.len] = '\0';

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http random index: \"%s\"",
                  path.data);

    zlv_dir_t dir;

    if (zlv_open_dir(&path, &dir) == ZLV_ERROR) {
        zlv_err_t err = zlv_errno;
        zlv_uint_t level;
        zlv_int_t rc = zlv_http_file_error_status(err, &level);

        zlv_log_error(level, r->connection->log, err, zlv_open_dir_n " \"%s\" failed", path.data);

        return rc;
    }

    zlv_array_t names;

    if (zlv_array_init(&names, r->pool, 32, sizeof(zlv_str_t)) != ZLV_OK) {
        zlv_http_random_index_close(r, &dir, &path);
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    for (;;) {
        zlv_set_errno(0);

        if (zlv_read_dir(&dir) == ZLV_ERROR) {
            zlv_err_t err = zlv_errno;

            if (err != ZLV_ENOMOREFILES) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, err,
                              zlv_read_dir_n " \"%V\" failed", &path);
                zlv_http_random_index_close(r, &dir, &path);
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http random index file: \"%s\"",
                      zlv_de_name(&dir));

        size_t len = zlv_de_namelen(&dir);

        if (len == 0 || zlv_de_name(&dir)[0] == '.') {
            continue;
        }

        if (zlv_de_is_dir(&dir)) {
            continue;
        }

        auto *name = (zlv_str_t *) zlv_array_push(&names);
        if (name == nullptr) {
            zlv_http_random_index_close(r, &dir, &path);
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        name->len = len;
        name->data = (u_char *) zlv_pnalloc(r->pool, len);
        if (name->data == nullptr) {
            zlv_http_random_index_close(r, &dir, &path);
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        zlv_memcpy(name->data, zlv_de_name(&dir), len);
    }

    zlv_http_random_index_close(r, &dir, &path);

    zlv_uint_t n = names.nelts;

    if (n == 0) {
        return ZLV_DECLINED;
    }

    auto *name = (zlv_str_t *) names.elts;

    n = (zlv_uint_t) (((uint64_t) zlv_random() * n) >> 31);

    assert(n < names.nelts);

    zlv_str_t uri;
    uri.len = r->uri.len + name[n].len;
    uri.data = (u_char *) zlv_pnalloc(r->pool, uri.len);
    if (uri.data == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u_char *p = zlv_cpymem(uri.data, r->uri.data, r->uri.len);
    zlv_memcpy(p, name[n].data, name[n].len);

    return zlv_http_internal_redirect(r, &uri, &r->args);
}

void *
zlv_http_random_index_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_random_index_loc_conf_t *) zlv_palloc(
        cf->pool, sizeof(zlv_http_random_index_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->enable = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_random_index_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_random_index_loc_conf_t *) parent;
    auto *conf = (zlv_http_random_index_loc_conf_t *) child;

    zlv_conf_merge_value(conf->enable, prev->enable, 0);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_random_index_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_random_index_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_CONTENT_PHASE, zlv_http_random_index_handler);
}

} // namespace

zlv_module_t zlv_http_random_index_module = {
    ZLV_MODULE_V1,
    &zlv_http_random_index_module_ctx,
    zlv_http_random_index_commands,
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
