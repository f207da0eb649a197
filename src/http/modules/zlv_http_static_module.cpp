// zlv_http_static_module.cpp -- the content handler that serves a file
// under the location's root or alias.
//
// It opens the file through the location's open-file cache (or without
// one), answers a directory named without its trailing slash with a 301 to
// the slashed URI, and otherwise sends the header and one buffer that
// describes the whole file; the copy filter reads the file into memory on
// its way out. URIs that end in "/" are left to the index handlers.
//
// Subtle: the error of the open decides the answer and its log level, and a
// missing file is logged only with `log_not_found` on. The redirect for a
// directory is made for POST too, before POST of a file is refused.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_static_module.h"

namespace {

zlv_int_t zlv_http_static_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_static_module_ctx = {
    nullptr,              // preconfiguration
    zlv_http_static_init, // postconfiguration
    nullptr,              // create main configuration
    nullptr,              // init main configuration
    nullptr,              // create server configuration
    nullptr,              // merge server configuration
    nullptr,              // create location configuration
    nullptr,              // merge location configuration
};

zlv_command_t zlv_http_static_commands[] = {zlv_null_command};

// A Location for the directory: the escaped URI, a slash, the arguments.
// 301, or 500 without memory.
zlv_int_t
zlv_http_static_redirect_dir(zlv_http_request_t *r)
{
    // Whatever Location was set before goes.
    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
        r->headers_out.location = nullptr;
    }

    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    size_t escape = 2 * zlv_escape_uri(nullptr, r->uri.data, r->uri.len, ZLV_ESCAPE_URI);

    size_t len = r->uri.len + escape + 1;
    if (r->args.len) {
        len += 1 + r->args.len;
    }

    auto *location = (u_char *) zlv_pnalloc(r->pool, len);
    if (location == nullptr) {
        h->hash = 0;
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u_char *p;
    if (escape) {
        p = (u_char *) zlv_escape_uri(location, r->uri.data, r->uri.len, ZLV_ESCAPE_URI);
    } else {
        p = zlv_cpymem(location, r->uri.data, r->uri.len);
    }

    *p++ = '/';

    if (r->args.len) {
        *p++ = '?';
        p = zlv_cpymem(p, r->args.data, r->args.len);
    }

    assert(p == location + len);

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "Location");
    h->value.len = len;
    h->value.data = location;

    r->headers_out.location = h;

    return ZLV_HTTP_MOVED_PERMANENTLY;
}

zlv_int_t
zlv_http_static_handler(zlv_http_request_t *r)
{
    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD | ZLV_HTTP_POST))) {
        return ZLV_HTTP_NOT_ALLOWED;
    }

    if (r->uri.len == 0 || r->uri.data[r->uri.len - 1] == '/') {
        return ZLV_DECLINED;
    }

    zlv_log_t *log = r->connection->log;

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = (size_t) (last - path.data);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http filename: \"%s\"", path.data);

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    zlv_open_file_info_t of;
    zlv_http_open_file_init(clcf, &of);

    if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
        return zlv_http_open_file_error(r, clcf, &of, &path);
    }

    // The access log need not test the root again, unless this is an
    // error page.
    r->root_tested = !r->error_page;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http static fd: %d", (int) (intptr_t) of.fd);

    if (of.is_dir) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http dir");
        return zlv_http_static_redirect_dir(r);
    }

    if (r->method == ZLV_HTTP_POST) {
        return ZLV_HTTP_NOT_ALLOWED;
    }

    zlv_int_t rc = zlv_http_static_file_header(r, &of);
    if (rc != ZLV_OK) {
        return rc;
    }

    r->allow_ranges = 1;

    return zlv_http_static_send_file(r, &of, &path);
}

zlv_int_t
zlv_http_static_init(zlv_conf_t *cf)
{
    return zlv_http_add_phase_handler(cf, ZLV_HTTP_CONTENT_PHASE, zlv_http_static_handler);
}

} // namespace

zlv_int_t
zlv_http_static_file_header(zlv_http_request_t *r, zlv_open_file_info_t *of)
{
    zlv_int_t rc = zlv_http_discard_request_body(r);
    if (rc != ZLV_OK) {
        return rc;
    }

    r->connection->log->action = "sending response to client";

    r->headers_out.status = ZLV_HTTP_OK;
    r->headers_out.content_length_n = of->size;
    r->headers_out.last_modified_time = of->mtime;

    if (zlv_http_set_etag(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (zlv_http_set_content_type(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return ZLV_OK;
}

// Sends an opened file as the whole response: the header, then one file
// buffer (the copy filter reads it into memory). Shared by the modules that
// serve a file found on disk.
zlv_int_t
zlv_http_static_send_file(zlv_http_request_t *r, zlv_open_file_info_t *of, zlv_str_t *path)
{
    // The buffer and its file live as long as the request: one allocation.
    struct buf_file_t {
        zlv_buf_t buf;
        zlv_file_t file;
    };

    auto *bf = (buf_file_t *) zlv_palloc(r->pool, sizeof(buf_file_t));
    if (bf == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }
    zlv_memzero(bf, sizeof(buf_file_t));

    zlv_buf_t *b = &bf->buf;
    b->file = &bf->file;

    zlv_int_t rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = 0;
    b->file_last = of->size;

    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of->fd;
    b->file->name = *path;
    b->file->log = r->connection->log;
    b->file->directio = of->is_directio;

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}

zlv_module_t zlv_http_static_module = {
    ZLV_MODULE_V1,
    &zlv_http_static_module_ctx,
    zlv_http_static_commands,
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
