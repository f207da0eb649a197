// zlv_http_open_file.cpp -- opening a file on behalf of a request with the
// location's open-file settings, and the answer to a failed open.
//
// Every module that serves or tests a file under a root (static, flv,
// gzip_static, index, try_files, the rewrite file tests, dav, the access
// log's root test) fills its open-file record from the location, opens the
// name through the location's open-file cache, and maps what failed to a
// status with one table: a missing file or path (or a malformed name) is
// 404, a name too long for the file system 414 (no such file can exist), a
// refused one 403, anything else 500. Each caller still decides what
// a failure means to it (decline, try the next name, answer "no").
//
// A handler that serves the file the URI names (flv, mp4) takes its
// opening steps from zlv_http_open_uri_file(): GET and HEAD only, no
// directory URIs, the body discarded, the name mapped and opened.
//
// Subtle: an error of 0 after a failed open means there is nothing to log
// (no memory, or the open-file cache logged it already); it is always 500.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

void
zlv_http_open_file_init(zlv_http_core_loc_conf_t *clcf, zlv_open_file_info_t *of)
{
    zlv_memzero(of, sizeof(zlv_open_file_info_t));

    of->read_ahead = clcf->read_ahead;
    of->directio = clcf->directio;
    of->valid = clcf->open_file_cache_valid;
    of->min_uses = clcf->open_file_cache_min_uses;
    of->errors = clcf->open_file_cache_errors;
    of->events = clcf->open_file_cache_events;
}

zlv_int_t
zlv_http_open_file(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf, zlv_str_t *path,
                   zlv_open_file_info_t *of)
{
    assert(path->data[path->len] == '\0');

    if (zlv_http_set_disable_symlinks(r, clcf, path, of) != ZLV_OK) {
        of->err = 0;
        return ZLV_ERROR;
    }

    return zlv_open_cached_file(clcf->open_file_cache, path, of, r->pool);
}

bool
zlv_http_file_missing(zlv_err_t err)
{
    return err == ZLV_ENOENT || err == ZLV_ENOPATH || err == ZLV_EBADPATH
           || err == ZLV_EFILENAMETOOLONG;
}

zlv_int_t
zlv_http_file_error_status(zlv_err_t err, zlv_uint_t *level)
{
    if (err == ZLV_EFILENAMETOOLONG) {
        *level = ZLV_LOG_ERR;
        return ZLV_HTTP_REQUEST_URI_TOO_LARGE;
    }

    if (zlv_http_file_missing(err)) {
        *level = ZLV_LOG_ERR;
        return ZLV_HTTP_NOT_FOUND;
    }

    if (err == ZLV_EACCES) {
        *level = ZLV_LOG_ERR;
        return ZLV_HTTP_FORBIDDEN;
    }

    *level = ZLV_LOG_CRIT;
    return ZLV_HTTP_INTERNAL_SERVER_ERROR;
}

zlv_int_t
zlv_http_open_file_error(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                         zlv_open_file_info_t *of, zlv_str_t *path)
{
    if (of->err == 0) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_uint_t level;
    zlv_int_t rc = zlv_http_file_error_status(of->err, &level);

    if (!zlv_http_file_missing(of->err) || clcf->log_not_found) {
        zlv_log_error(level, r->connection->log, of->err, "%s \"%s\" failed", of->failed,
                      path->data);
    }

    return rc;
}

zlv_int_t
zlv_http_open_uri_file(zlv_http_request_t *r, const char *name, zlv_str_t *path,
                       zlv_open_file_info_t *of)
{
    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD))) {
        return ZLV_HTTP_NOT_ALLOWED;
    }

    if (r->uri.len == 0 || r->uri.data[r->uri.len - 1] == '/') {
        return ZLV_DECLINED;
    }

    zlv_int_t rc = zlv_http_discard_request_body(r);
    if (rc != ZLV_OK) {
        return rc;
    }

    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, path, &root, 0);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path->len = (size_t) (last - path->data);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http %s filename: \"%V\"", name,
                  path);

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    zlv_http_open_file_init(clcf, of);

    if (zlv_http_open_file(r, clcf, path, of) != ZLV_OK) {
        return zlv_http_open_file_error(r, clcf, of, path);
    }

    // A directory (or anything else that is not a plain file) is left to
    // the next content handler.
    if (!of->is_file) {
        return ZLV_DECLINED;
    }

    r->root_tested = !r->error_page;

    return ZLV_OK;
}
