// zlv_http_dav_module.cpp -- WebDAV without properties or locks: PUT,
// DELETE, MKCOL, COPY and MOVE on files under the location's root or alias.
//
// The module is a content handler that runs ahead of gzip_static and static
// and acts only on the methods that `dav_methods` enables; everything else
// is declined. A collection is a directory, and a URI names one exactly when
// it ends in "/". PUT reads the body into a temporary file and moves that
// into place, so a reader never sees a half-written file.
//
// Subtle points:
// - The Destination of COPY and MOVE is outside input naming a second path:
//   it must be our own scheme and host, it goes through the core's unsafe-URI
//   check (no ".." segments, no NUL, escapes decoded first), it must stay in
//   the location's prefix under an alias, and it is mapped to a file name by
//   the very same root or alias as the request URI. Its own location must
//   allow the method too (its dav_methods and its access rules for this
//   client), and a port in it must be this server's: a location without
//   WebDAV is not written through another one that has it.
// - Source and destination must not be the same file, and neither may lie
//   inside the other: a tree copy into its own subtree never ends, and an
//   overwritten destination that holds the source would take it along.
// - A link is a name of its own: DELETE removes the link, MOVE renames it,
//   and nothing ever walks, reads or writes through it. COPY refuses a link
//   (also one inside a tree): read through it would copy what lies outside
//   the tree, and copied as a link its target could mean another place.
// - Nothing is copied onto the destination itself: a copy (a file or a whole
//   tree) is made under a numbered name beside it and renamed into place
//   when it is complete; what stood there steps aside until then and comes
//   back when the rename fails. A failed copy removes all it wrote, so a full
//   disk leaves neither a truncated file nor a lost one. A link standing at
//   the destination is replaced like a file, never written through.
// - A tree deletion that fails part-way leaves what was done and answers
//   success unless the walk itself or the final removal failed; each single
//   failure is logged.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/zlv_http_request_body.h"
#include "http/modules/zlv_http_access_module.h"

extern zlv_module_t zlv_http_dav_module;

namespace {

// The Depth values; anything unparsable is "invalid".
constexpr zlv_int_t ZLV_HTTP_DAV_OFF = 2;
constexpr zlv_int_t ZLV_HTTP_DAV_INVALID_DEPTH = -2;
constexpr zlv_int_t ZLV_HTTP_DAV_INFINITY_DEPTH = -1;

// The core's alias length of a regex location whose alias holds captures.
constexpr size_t ZLV_HTTP_DAV_ALIAS_CAPTURES = (size_t) -1;

static_assert(ZLV_HTTP_DAV_OFF == 0x2, "\"off\" enables no method bit that the module handles");

struct zlv_http_dav_loc_conf_t {
    zlv_uint_t methods;
    zlv_uint_t access;
    zlv_uint_t min_delete_depth;
    zlv_flag_t create_full_put_path;
};

// What a tree copy needs besides the walk's own state.
struct zlv_http_dav_copy_ctx_t {
    zlv_str_t path;    // destination root, zero-terminated
    size_t len;        // length of the source root
    bool link;         // the walk stopped at a link
    zlv_uint_t access; // dav_access: what the copies are created with
};

void *zlv_http_dav_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_dav_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_dav_init(zlv_conf_t *cf);

zlv_conf_bitmask_t zlv_http_dav_methods_mask[] = {{zlv_string("off"), ZLV_HTTP_DAV_OFF},
                                                  {zlv_string("put"), ZLV_HTTP_PUT},
                                                  {zlv_string("delete"), ZLV_HTTP_DELETE},
                                                  {zlv_string("mkcol"), ZLV_HTTP_MKCOL},
                                                  {zlv_string("copy"), ZLV_HTTP_COPY},
                                                  {zlv_string("move"), ZLV_HTTP_MOVE},
                                                  {zlv_null_string, 0}};

zlv_command_t zlv_http_dav_commands[] = {

    {zlv_string("dav_methods"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_conf_set_bitmask_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_dav_loc_conf_t, methods), &zlv_http_dav_methods_mask},

    {zlv_string("create_full_put_path"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_dav_loc_conf_t, create_full_put_path), nullptr},

    {zlv_string("min_delete_depth"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_dav_loc_conf_t, min_delete_depth), nullptr},

    {zlv_string("dav_access"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE123,
     zlv_conf_set_access_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_dav_loc_conf_t, access),
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_dav_module_ctx = {
    nullptr,                      // preconfiguration
    zlv_http_dav_init,            // postconfiguration
    nullptr,                      // create main configuration
    nullptr,                      // init main configuration
    nullptr,                      // create server configuration
    nullptr,                      // merge server configuration
    zlv_http_dav_create_loc_conf, // create location configuration
    zlv_http_dav_merge_loc_conf,  // merge location configuration
};

zlv_http_dav_loc_conf_t *
zlv_http_dav_conf(zlv_http_request_t *r)
{
    return (zlv_http_dav_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_dav_module);
}

bool
zlv_http_dav_is_collection(const zlv_str_t *uri)
{
    return uri->len && uri->data[uri->len - 1] == '/';
}

bool
zlv_http_dav_has_body(zlv_http_request_t *r)
{
    return r->headers_in.content_length_n > 0 || r->headers_in.chunked;
}

// Maps a system error of a file operation to a status and logs it: the
// table every file module shares, plus what only writing meets. A missing
// file or path answers `not_found`, which the caller chooses.
zlv_int_t
zlv_http_dav_error(zlv_log_t *log, zlv_err_t err, zlv_int_t not_found, const char *failed,
                   u_char *path)
{
    zlv_uint_t level;
    zlv_int_t rc;

    switch (err) {

    case ZLV_EEXIST:
    case ZLV_EEXIST_FILE:
        level = ZLV_LOG_ERR;
        rc = ZLV_HTTP_NOT_ALLOWED;
        break;

    case ZLV_ENOSPC:
        level = ZLV_LOG_CRIT;
        rc = ZLV_HTTP_INSUFFICIENT_STORAGE;
        break;

    default:
        rc = zlv_http_file_error_status(err, &level);
        if (rc == ZLV_HTTP_NOT_FOUND) {
            rc = not_found;
        }
        break;
    }

    zlv_log_error(level, log, err, "%s \"%s\" failed", failed, path);

    return rc;
}

// The Depth header: absent gives `dflt`; only "0", "1" and "infinity".
zlv_int_t
zlv_http_dav_depth(zlv_http_request_t *r, zlv_int_t dflt)
{
    zlv_http_header_elt_t *depth = r->headers_in.depth;

    if (depth == nullptr) {
        return dflt;
    }

    zlv_str_t *v = &depth->value;

    if (v->len == 1) {
        if (v->data[0] == '0') {
            return 0;
        }

        if (v->data[0] == '1') {
            return 1;
        }

    } else if (v->len == sizeof("infinity") - 1 && zlv_strncmp(v->data, "infinity", v->len) == 0) {
        return ZLV_HTTP_DAV_INFINITY_DEPTH;
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                  "client sent invalid \"Depth\" header: \"%V\"", v);

    return ZLV_HTTP_DAV_INVALID_DEPTH;
}

// The Location of a created resource: the request URI, escaped as needed.
zlv_int_t
zlv_http_dav_location(zlv_http_request_t *r)
{
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "Location");

    size_t escape = 2 * zlv_escape_uri(nullptr, r->uri.data, r->uri.len, ZLV_ESCAPE_URI);

    if (escape) {
        auto *p = (u_char *) zlv_pnalloc(r->pool, r->uri.len + escape);
        if (p == nullptr) {
            h->hash = 0;
            return ZLV_ERROR;
        }

        h->value.data = p;
        h->value.len =
            (size_t) ((u_char *) zlv_escape_uri(p, r->uri.data, r->uri.len, ZLV_ESCAPE_URI) - p);

    } else {
        h->value = r->uri;
    }

    r->headers_out.location = h;

    return ZLV_OK;
}

// --- deleting ---

zlv_int_t
zlv_http_dav_noop(zlv_tree_ctx_t *, zlv_str_t *)
{
    return ZLV_OK;
}

zlv_int_t
zlv_http_dav_delete_dir(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http delete dir: \"%s\"", path->data);

    if (zlv_delete_dir(path->data) == ZLV_FILE_ERROR) {
        // The walk goes on with the rest; the error is only logged.
        (void) zlv_http_dav_error(ctx->log, zlv_errno, 0, zlv_delete_dir_n, path->data);
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_dav_delete_file(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http delete file: \"%s\"", path->data);

    if (zlv_delete_file(path->data) == ZLV_FILE_ERROR) {
        (void) zlv_http_dav_error(ctx->log, zlv_errno, 0, zlv_delete_file_n, path->data);
    }

    return ZLV_OK;
}

// True when the zero-terminated `path` (a trailing "/" left out) names a
// link, whatever it points to.
bool
zlv_http_dav_is_link(zlv_str_t *path)
{
    bool slash = path->len > 1 && path->data[path->len - 1] == '/';

    if (slash) {
        path->data[path->len - 1] = '\0';
    }

    zlv_file_info_t fi;
    bool link = zlv_file_info(path->data, &fi) != ZLV_FILE_ERROR && zlv_is_link(&fi);

    if (slash) {
        path->data[path->len - 1] = '/';
    }

    return link;
}

// Deletes a file, or a directory with everything in it; a link goes as the
// name it is. ZLV_OK or a status.
zlv_int_t
zlv_http_dav_delete_path(zlv_http_request_t *r, zlv_str_t *path, bool dir)
{
    zlv_log_t *log = r->connection->log;

    if (dir && !zlv_http_dav_is_link(path)) {
        zlv_tree_ctx_t tree;
        zlv_memzero(&tree, sizeof(zlv_tree_ctx_t));

        tree.init_handler = nullptr;
        tree.file_handler = zlv_http_dav_delete_file;
        tree.pre_tree_handler = zlv_http_dav_noop;
        tree.post_tree_handler = zlv_http_dav_delete_dir;
        tree.spec_handler = zlv_http_dav_delete_file;
        tree.data = nullptr;
        tree.alloc = 0;
        tree.log = log;

        if (zlv_walk_tree(&tree, path) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (zlv_delete_dir(path->data) == ZLV_FILE_ERROR) {
            return zlv_http_dav_error(log, zlv_errno, ZLV_HTTP_NOT_FOUND, zlv_delete_dir_n,
                                      path->data);
        }

        return ZLV_OK;
    }

    if (zlv_delete_file(path->data) == ZLV_FILE_ERROR) {
        return zlv_http_dav_error(log, zlv_errno, ZLV_HTTP_NOT_FOUND, zlv_delete_file_n,
                                  path->data);
    }

    return ZLV_OK;
}

// Turns the zero-terminated path's trailing "/" (if any) into its end.
// True when there was one.
bool
zlv_http_dav_drop_slash(zlv_str_t *path)
{
    if (path->len > 1 && path->data[path->len - 1] == '/') {
        path->data[--path->len] = '\0';
        return true;
    }

    return false;
}

zlv_int_t
zlv_http_dav_delete_handler(zlv_http_request_t *r, zlv_http_dav_loc_conf_t *dlcf)
{
    zlv_log_t *log = r->connection->log;

    if (zlv_http_dav_has_body(r)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "DELETE with body is unsupported");
        return ZLV_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }

    if (dlcf->min_delete_depth) {
        zlv_uint_t d = 0;
        bool deep = false;

        for (size_t i = 0; i < r->uri.len; /* void */) {
            if (r->uri.data[i++] == '/') {
                if (++d >= dlcf->min_delete_depth && i < r->uri.len) {
                    deep = true;
                    break;
                }
            }
        }

        if (!deep) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "insufficient URI depth:%i to DELETE",
                          (zlv_int_t) d);
            return ZLV_HTTP_CONFLICT;
        }
    }

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = (size_t) (last - path.data);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http delete filename: \"%s\"", path.data);

    zlv_file_info_t fi;

    if (zlv_file_info(path.data, &fi) == ZLV_FILE_ERROR) {
        zlv_err_t err = zlv_errno;
        zlv_int_t not_found = (err == ZLV_ENOPATH) ? ZLV_HTTP_CONFLICT : ZLV_HTTP_NOT_FOUND;

        return zlv_http_dav_error(log, err, not_found, zlv_file_info_n, path.data);
    }

    bool dir = zlv_is_dir(&fi);

    if (dir) {
        if (!zlv_http_dav_is_collection(&r->uri)) {
            zlv_log_error(ZLV_LOG_ERR, log, ZLV_EISDIR, "DELETE \"%s\" failed", path.data);
            return ZLV_HTTP_CONFLICT;
        }

        if (zlv_http_dav_depth(r, ZLV_HTTP_DAV_INFINITY_DEPTH) != ZLV_HTTP_DAV_INFINITY_DEPTH) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"Depth\" header must be infinity");
            return ZLV_HTTP_BAD_REQUEST;
        }

        (void) zlv_http_dav_drop_slash(&path);

    } else {
        zlv_int_t depth = zlv_http_dav_depth(r, 0);

        if (depth != 0 && depth != ZLV_HTTP_DAV_INFINITY_DEPTH) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"Depth\" header must be 0 or infinity");
            return ZLV_HTTP_BAD_REQUEST;
        }
    }

    zlv_int_t rc = zlv_http_dav_delete_path(r, &path, dir);
    if (rc != ZLV_OK) {
        return rc;
    }

    return ZLV_HTTP_NO_CONTENT;
}

// --- PUT and MKCOL ---

void
zlv_http_dav_put_handler(zlv_http_request_t *r)
{
    zlv_log_t *log = r->connection->log;

    if (r->request_body == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "PUT request body is unavailable");
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (r->request_body->temp_file == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "PUT request body must be in a file");
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == nullptr) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    path.len = (size_t) (last - path.data);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http put filename: \"%s\"", path.data);

    zlv_file_t *temp = &r->request_body->temp_file->file;
    zlv_uint_t status;
    zlv_file_info_t fi;

    if (zlv_file_info(path.data, &fi) == ZLV_FILE_ERROR) {
        status = ZLV_HTTP_CREATED;

    } else {
        status = ZLV_HTTP_NO_CONTENT;

        if (zlv_is_dir(&fi)) {
            zlv_log_error(ZLV_LOG_ERR, log, ZLV_EISDIR, "\"%s\" could not be created", path.data);

            if (zlv_delete_file(temp->name.data) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_CRIT, log, zlv_errno, zlv_delete_file_n " \"%s\" failed",
                              temp->name.data);
            }

            zlv_http_finalize_request(r, ZLV_HTTP_CONFLICT);
            return;
        }
    }

    zlv_http_dav_loc_conf_t *dlcf = zlv_http_dav_conf(r);

    zlv_ext_rename_file_t ext;
    ext.access = dlcf->access;
    ext.path_access = zlv_dir_access(dlcf->access);
    ext.time = -1;
    ext.fd = ZLV_INVALID_FILE;
    ext.create_path = dlcf->create_full_put_path ? 1 : 0;
    ext.delete_file = 1;
    ext.log = log;

    if (r->headers_in.date) {
        zlv_time_t date =
            zlv_parse_http_time(r->headers_in.date->value.data, r->headers_in.date->value.len);

        if (date != -1) {
            ext.time = date;
            ext.fd = temp->fd;
        }
    }

    if (zlv_ext_rename_file(&temp->name, &path, &ext) != ZLV_OK) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (status == ZLV_HTTP_CREATED) {
        if (zlv_http_dav_location(r) != ZLV_OK) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        r->headers_out.content_length_n = 0;
    }

    r->headers_out.status = status;
    r->header_only = 1;

    zlv_http_finalize_request(r, zlv_http_send_header(r));
}

zlv_int_t
zlv_http_dav_put(zlv_http_request_t *r)
{
    zlv_log_t *log = r->connection->log;

    if (zlv_http_dav_is_collection(&r->uri)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "cannot PUT to a collection");
        return ZLV_HTTP_CONFLICT;
    }

    if (r->headers_in.content_range) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "PUT with range is unsupported");
        return ZLV_HTTP_NOT_IMPLEMENTED;
    }

    // Always a file of its own, so that it can be moved into place; kept
    // until then, and removed with the request if it is still there.
    r->request_body_in_file_only = 1;
    r->request_body_in_persistent_file = 1;
    r->request_body_in_clean_file = 1;
    r->request_body_file_group_access = 1;
    r->request_body_file_log_level = 0;

    zlv_int_t rc = zlv_http_read_client_request_body(r, zlv_http_dav_put_handler);

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return ZLV_DONE;
}

zlv_int_t
zlv_http_dav_mkcol(zlv_http_request_t *r, zlv_http_dav_loc_conf_t *dlcf)
{
    zlv_log_t *log = r->connection->log;

    if (zlv_http_dav_has_body(r)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "MKCOL with body is unsupported");
        return ZLV_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }

    if (!zlv_http_dav_is_collection(&r->uri)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "MKCOL can create a collection only");
        return ZLV_HTTP_CONFLICT;
    }

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = (size_t) (last - path.data);
    (void) zlv_http_dav_drop_slash(&path);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http mkcol path: \"%s\"", path.data);

    if (zlv_create_dir(path.data, zlv_dir_access(dlcf->access)) != ZLV_FILE_ERROR) {
        if (zlv_http_dav_location(r) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return ZLV_HTTP_CREATED;
    }

    return zlv_http_dav_error(log, zlv_errno, ZLV_HTTP_CONFLICT, zlv_create_dir_n, path.data);
}

// --- COPY and MOVE ---

// The destination name of a tree entry: the destination root followed by
// the entry's path below the source root. A heap block (zlv_free), or none.
u_char *
zlv_http_dav_copy_target(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    auto *copy = (zlv_http_dav_copy_ctx_t *) ctx->data;

    assert(path->len >= copy->len);

    size_t rest = path->len - copy->len;

    auto *name = (u_char *) zlv_alloc(copy->path.len + rest + 1, ctx->log);
    if (name == nullptr) {
        return nullptr;
    }

    u_char *p = zlv_cpymem(name, copy->path.data, copy->path.len);
    p = zlv_cpymem(p, path->data + copy->len, rest);
    *p = '\0';

    return name;
}

zlv_int_t
zlv_http_dav_copy_dir(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http copy dir: \"%s\"", path->data);

    u_char *dir = zlv_http_dav_copy_target(ctx, path);
    if (dir == nullptr) {
        return ZLV_ABORT;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http copy dir to: \"%s\"", dir);

    auto *copy = (zlv_http_dav_copy_ctx_t *) ctx->data;
    zlv_int_t rc = ZLV_OK;

    // An incomplete copy is no copy: the walk stops and the caller removes
    // what was made.
    if (zlv_create_dir(dir, zlv_dir_access(copy->access)) == ZLV_FILE_ERROR) {
        (void) zlv_http_dav_error(ctx->log, zlv_errno, 0, zlv_create_dir_n, dir);
        rc = ZLV_ABORT;
    }

    zlv_free(dir);

    return rc;
}

zlv_int_t
zlv_http_dav_copy_dir_time(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http copy dir time: \"%s\"", path->data);

    u_char *dir = zlv_http_dav_copy_target(ctx, path);
    if (dir == nullptr) {
        return ZLV_ABORT;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http copy dir time to: \"%s\"", dir);

    zlv_fd_t fd = zlv_open_file(dir, ZLV_FILE_RDWR, ZLV_FILE_OPEN, 0);

    if (fd == ZLV_INVALID_FILE) {
        (void) zlv_http_dav_error(ctx->log, zlv_errno, 0, zlv_open_file_n, dir);
        zlv_free(dir);
        return ZLV_OK;
    }

    if (zlv_set_file_time(nullptr, fd, ctx->mtime) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ALERT, ctx->log, zlv_errno, zlv_set_file_time_n " \"%s\" failed",
                      dir);
    }

    if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, ctx->log, zlv_errno, zlv_close_file_n " \"%s\" failed", dir);
    }

    zlv_free(dir);

    return ZLV_OK;
}

zlv_int_t
zlv_http_dav_copy_tree_file(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http copy file: \"%s\"", path->data);

    u_char *file = zlv_http_dav_copy_target(ctx, path);
    if (file == nullptr) {
        return ZLV_ABORT;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http copy file to: \"%s\"", file);

    zlv_copy_file_t cf;
    cf.size = ctx->size;
    cf.buf_size = 0;
    cf.access = ((zlv_http_dav_copy_ctx_t *) ctx->data)->access;
    cf.time = ctx->mtime;
    cf.log = ctx->log;

    // The copy logs its failure; the walk stops there.
    zlv_int_t rc = zlv_copy_file(path->data, file, &cf) == ZLV_OK ? ZLV_OK : ZLV_ABORT;

    zlv_free(file);

    return rc;
}

zlv_int_t
zlv_http_dav_copy_link(zlv_tree_ctx_t *ctx, zlv_str_t *path)
{
    auto *copy = (zlv_http_dav_copy_ctx_t *) ctx->data;

    zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "\"%s\" is a link and is not copied", path->data);

    copy->link = true;

    return ZLV_ABORT;
}

// A name beside `to` for a copy in the making or an old file stepping
// aside: `to`, "." and a ten-digit number, then `tail`; names that are
// taken (left from an earlier run) are passed over. In the request's pool.
zlv_int_t
zlv_http_dav_temp_name(zlv_http_request_t *r, zlv_str_t *to, const char *tail, zlv_str_t *name)
{
    size_t tlen = zlv_strlen(tail);

    name->len = to->len + 1 + 10 + tlen;
    name->data = (u_char *) zlv_pnalloc(r->pool, name->len + 1);
    if (name->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_uint_t collision = 0;

    for (;;) {
        (void) zlv_sprintf(name->data, "%*s.%010uD%s%Z", to->len, to->data,
                           (uint32_t) zlv_next_temp_number(collision), tail);

        zlv_file_info_t fi;

        if (zlv_file_info(name->data, &fi) == ZLV_FILE_ERROR) {
            return ZLV_OK;
        }

        collision = 1;
    }
}

// Removes whatever `path` names now: a tree, a file or a link. Failures are
// logged only.
void
zlv_http_dav_remove(zlv_http_request_t *r, zlv_str_t *path)
{
    zlv_file_info_t fi;
    bool dir = zlv_file_info(path->data, &fi) != ZLV_FILE_ERROR && zlv_is_dir(&fi);

    (void) zlv_http_dav_delete_path(r, path, dir);
}

// Moves `from` (a finished copy, or what MOVE names) to `to`. What already
// stands at `to` steps aside first and is removed only once `from` is in
// place; when `from` cannot be moved in, the old one is put back, so a
// failed overwrite loses nothing. ZLV_OK; ZLV_DECLINED when `to` is on
// another volume (nothing was changed); else a status after the message.
zlv_int_t
zlv_http_dav_put_in_place(zlv_http_request_t *r, zlv_str_t *from, zlv_str_t *to, bool overwrite)
{
    zlv_log_t *log = r->connection->log;

    if (zlv_rename_file(from->data, to->data) != ZLV_FILE_ERROR) {
        return ZLV_OK;
    }

    zlv_err_t err = zlv_errno;

    if (err == ZLV_EXDEV) {
        return ZLV_DECLINED;
    }

    if (err != ZLV_EEXIST && err != ZLV_EEXIST_FILE) {
        return zlv_http_dav_error(log, err, ZLV_HTTP_NOT_FOUND, zlv_rename_file_n, from->data);
    }

    // Taken, also by a link that points nowhere.
    if (!overwrite) {
        zlv_log_error(ZLV_LOG_ERR, log, ZLV_EEXIST, "\"%s\" could not be created", to->data);
        return ZLV_HTTP_PRECONDITION_FAILED;
    }

    zlv_str_t aside;

    if (zlv_http_dav_temp_name(r, to, ".DELETE", &aside) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (zlv_rename_file(to->data, aside.data) == ZLV_FILE_ERROR) {
        return zlv_http_dav_error(log, zlv_errno, ZLV_HTTP_NOT_FOUND, zlv_rename_file_n, to->data);
    }

    if (zlv_rename_file(from->data, to->data) == ZLV_FILE_ERROR) {
        err = zlv_errno;

        if (zlv_rename_file(aside.data, to->data) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, log, zlv_errno, "MoveFile() \"%s\" to \"%s\" failed",
                          aside.data, to->data);
        }

        if (err == ZLV_EXDEV) {
            return ZLV_DECLINED;
        }

        return zlv_http_dav_error(log, err, ZLV_HTTP_NOT_FOUND, zlv_rename_file_n, from->data);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http delete: \"%s\"", aside.data);

    zlv_http_dav_remove(r, &aside);

    return ZLV_OK;
}

// Copies the file `from` to `to` by way of a name beside `to`. ZLV_OK or a
// status; nothing is left behind on failure.
zlv_int_t
zlv_http_dav_copy_file(zlv_http_request_t *r, zlv_str_t *from, zlv_str_t *to, zlv_file_info_t *fi,
                       bool overwrite)
{
    zlv_str_t tmp;

    if (zlv_http_dav_temp_name(r, to, "", &tmp) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http copy file to: \"%s\"", tmp.data);

    zlv_copy_file_t cf;
    cf.size = zlv_file_size(fi);
    cf.buf_size = 0;
    cf.access = zlv_http_dav_conf(r)->access;
    cf.time = zlv_file_mtime(fi);
    cf.log = r->connection->log;

    // A failed copy removes what it wrote itself.
    if (zlv_copy_file(from->data, tmp.data, &cf) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_int_t rc = zlv_http_dav_put_in_place(r, &tmp, to, overwrite);
    if (rc == ZLV_OK) {
        return ZLV_OK;
    }

    if (zlv_delete_file(tmp.data) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, zlv_errno,
                      zlv_delete_file_n " \"%s\" failed", tmp.data);
    }

    return rc == ZLV_DECLINED ? ZLV_HTTP_INTERNAL_SERVER_ERROR : rc;
}

// Copies the tree `from` to `to` by way of a tree beside `to`. ZLV_OK or a
// status; nothing is left behind on failure.
zlv_int_t
zlv_http_dav_copy_tree(zlv_http_request_t *r, zlv_str_t *from, zlv_str_t *to, bool overwrite)
{
    zlv_log_t *log = r->connection->log;
    zlv_http_dav_copy_ctx_t copy;

    if (zlv_http_dav_temp_name(r, to, "", &copy.path) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http copy dir to: \"%s\"", copy.path.data);

    if (zlv_create_dir(copy.path.data, zlv_dir_access(zlv_http_dav_conf(r)->access))
        == ZLV_FILE_ERROR) {
        return zlv_http_dav_error(log, zlv_errno, ZLV_HTTP_NOT_FOUND, zlv_create_dir_n,
                                  copy.path.data);
    }

    copy.len = from->len;
    copy.link = false;
    copy.access = zlv_http_dav_conf(r)->access;

    zlv_tree_ctx_t tree;
    zlv_memzero(&tree, sizeof(zlv_tree_ctx_t));

    tree.init_handler = nullptr;
    tree.file_handler = zlv_http_dav_copy_tree_file;
    tree.pre_tree_handler = zlv_http_dav_copy_dir;
    tree.post_tree_handler = zlv_http_dav_copy_dir_time;
    tree.spec_handler = zlv_http_dav_copy_link;
    tree.data = &copy;
    tree.alloc = 0;
    tree.log = log;

    zlv_int_t rc;

    if (zlv_walk_tree(&tree, from) == ZLV_OK) {
        rc = zlv_http_dav_put_in_place(r, &copy.path, to, overwrite);
        if (rc == ZLV_OK) {
            return ZLV_OK;
        }

        if (rc == ZLV_DECLINED) {
            rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

    } else {
        rc = copy.link ? ZLV_HTTP_FORBIDDEN : ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    (void) zlv_http_dav_delete_path(r, &copy.path, true);

    return rc;
}

// The length of `p` (a file name) with runs of "/" counted as one and "."
// segments left out, written to `out` (room for `len` bytes). Different
// spellings of one name compare equal after this.
size_t
zlv_http_dav_normalize(const u_char *p, size_t len, u_char *out)
{
    u_char *o = out;
    const u_char *end = p + len;

    while (p < end) {
        if (*p == '/') {
            while (p < end && *p == '/') {
                p++;
            }

            if (p < end && *p == '.' && (p + 1 == end || p[1] == '/')) {
                p++;
                continue;
            }

            *o++ = '/';
            continue;
        }

        *o++ = *p++;
    }

    // A trailing separator names the same file.
    while (o - out > 1 && o[-1] == '/') {
        o--;
    }

    return (size_t) (o - out);
}

// True when `inner` is `outer` or lies below it (both normalized).
bool
zlv_http_dav_within(const u_char *inner, size_t ilen, const u_char *outer, size_t olen)
{
    if (ilen < olen || zlv_memcmp(inner, outer, olen) != 0) {
        return false;
    }

    return ilen == olen || inner[olen] == '/' || (olen && outer[olen - 1] == '/');
}

// ZLV_OK when source and destination are apart; else the status to answer.
zlv_int_t
zlv_http_dav_check_overlap(zlv_http_request_t *r, zlv_str_t *from, zlv_str_t *to, zlv_str_t *duri)
{
    auto *a = (u_char *) zlv_pnalloc(r->pool, from->len + to->len + 2);
    if (a == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u_char *b = a + from->len + 1;

    size_t alen = zlv_http_dav_normalize(from->data, from->len, a);
    size_t blen = zlv_http_dav_normalize(to->data, to->len, b);

    if (alen == blen && zlv_memcmp(a, b, alen) == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "\"Destination\" URI \"%V\" names the source \"%V\" itself", duri, &r->uri);
        return ZLV_HTTP_FORBIDDEN;
    }

    if (zlv_http_dav_within(a, alen, b, blen) || zlv_http_dav_within(b, blen, a, alen)) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "\"Destination\" URI \"%V\" and the source \"%V\" contain one another", duri,
                      &r->uri);
        return ZLV_HTTP_CONFLICT;
    }

    return ZLV_OK;
}

// Takes the path out of a Destination header: a path as it is, or an
// absolute URI on this connection's scheme and this request's host.
// ZLV_OK with `duri` set, or a status after the message.
zlv_int_t
zlv_http_dav_destination(zlv_http_request_t *r, zlv_http_header_elt_t *dest, zlv_str_t *duri)
{
    zlv_log_t *log = r->connection->log;
    u_char *p = dest->value.data;
    u_char *last = p + dest->value.len;

    if (p < last && *p == '/') {
        duri->data = p;
        duri->len = (size_t) (last - p);
        return ZLV_OK;
    }

    if (r->headers_in.host == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent no \"Host\" header");
        return ZLV_HTTP_BAD_REQUEST;
    }

    zlv_str_t scheme;

    if (r->connection->ssl) {
        zlv_str_set(&scheme, "https://");
    } else {
        zlv_str_set(&scheme, "http://");
    }

    if ((size_t) (last - p) < scheme.len || zlv_strncmp(p, scheme.data, scheme.len) != 0) {
        goto invalid;
    }

    p += scheme.len;

    {
        zlv_str_t *host = &r->headers_in.server;

        // The host name must be the whole authority's name, not just begin
        // it: "example.org.other.net" is another repository.
        if ((size_t) (last - p) < host->len || zlv_strncasecmp(p, host->data, host->len) != 0
            || (p + host->len < last && p[host->len] != '/' && p[host->len] != ':'))
        {
            zlv_log_error(ZLV_LOG_ERR, log, 0,
                          "\"Destination\" URI \"%V\" is handled by different repository than "
                          "the source URI",
                          &dest->value);
            return ZLV_HTTP_BAD_REQUEST;
        }

        p += host->len;
    }

    {
        u_char *port = p;

        if (p < last && *p == ':') {
            port = ++p;

            while (p < last && *p >= '0' && *p <= '9') {
                p++;
            }
        }

        if (p == last || *p != '/') {
            goto invalid;
        }

        // Another port on the same host is another server.
        if (p > port) {
            zlv_connection_t *c = r->connection;

            if (zlv_connection_local_sockaddr(c, nullptr, 0) != ZLV_OK) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (zlv_atoi(port, (size_t) (p - port)) != zlv_inet_get_port(c->local_sockaddr)) {
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "\"Destination\" URI \"%V\" names another port than this server's",
                              &dest->value);
                return ZLV_HTTP_FORBIDDEN;
            }
        }
    }

    duri->data = p;
    duri->len = (size_t) (last - p);

    return ZLV_OK;

invalid:

    zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent invalid \"Destination\" header: \"%V\"",
                  &dest->value);

    return ZLV_HTTP_BAD_REQUEST;
}

// The location of the Destination path must allow the method by itself:
// it is not internal, its dav_methods has the method and its access rules
// let this client in. The location is looked up as for a request, and
// nothing of it stays applied: the request keeps its own configuration,
// URI, captures and variables (a regular-expression location sets them).
// ZLV_OK or a status after the message.
zlv_int_t
zlv_http_dav_destination_location(zlv_http_request_t *r, zlv_str_t *duri,
                                  zlv_http_header_elt_t *dest)
{
    zlv_log_t *log = r->connection->log;

    auto *cscf = (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    size_t vsize = cmcf->variables.nelts * sizeof(zlv_http_variable_value_t);

    auto *variables = (zlv_http_variable_value_t *) zlv_pnalloc(r->pool, vsize ? vsize : 1);
    if (variables == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_memcpy(variables, r->variables, vsize);

    void **loc_conf = r->loc_conf;
    zlv_str_t uri = r->uri;
    int *captures = r->captures;
    zlv_uint_t ncaptures = r->ncaptures;
    u_char *captures_data = r->captures_data;
    unsigned realloc_captures = r->realloc_captures;

    r->loc_conf = cscf->ctx->loc_conf;
    r->uri = *duri;

    zlv_int_t rc = zlv_http_core_find_location(r);

    void **dconf = r->loc_conf;

    r->loc_conf = loc_conf;
    r->uri = uri;
    r->captures = captures;
    r->ncaptures = ncaptures;
    r->captures_data = captures_data;
    r->realloc_captures = realloc_captures;
    zlv_memcpy(r->variables, variables, vsize);

    if (rc == ZLV_ERROR) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    auto *dclcf = (zlv_http_core_loc_conf_t *) dconf[zlv_http_core_module.ctx_index];

    if (dclcf->internal) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "\"Destination\" URI \"%V\" is in an internal location",
                      &dest->value);
        return ZLV_HTTP_FORBIDDEN;
    }

    // The method's own block of limit_except, as the core would apply it.
    if (r->method & dclcf->limit_except) {
        dconf = dclcf->limit_except_loc_conf;
    }

    auto *ddlcf = (zlv_http_dav_loc_conf_t *) dconf[zlv_http_dav_module.ctx_index];

    if (!(r->method & ddlcf->methods)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0,
                      "%V is not enabled in the location of \"Destination\" URI \"%V\"",
                      &r->method_name, &dest->value);
        return ZLV_HTTP_FORBIDDEN;
    }

    if (zlv_http_access_check(r, dconf) == ZLV_HTTP_FORBIDDEN) {
        zlv_log_error(ZLV_LOG_ERR, log, 0,
                      "\"Destination\" URI \"%V\" is forbidden by the rules of its location",
                      &dest->value);
        return ZLV_HTTP_FORBIDDEN;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_dav_copy_move_handler(zlv_http_request_t *r)
{
    zlv_log_t *log = r->connection->log;

    if (zlv_http_dav_has_body(r)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "COPY and MOVE with body are unsupported");
        return ZLV_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }

    zlv_http_header_elt_t *dest = r->headers_in.destination;

    if (dest == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent no \"Destination\" header");
        return ZLV_HTTP_BAD_REQUEST;
    }

    zlv_str_t duri;

    zlv_int_t rc = zlv_http_dav_destination(r, dest, &duri);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_str_t args = zlv_null_string;

    if (zlv_http_parse_unsafe_uri(r, &duri, &args, 0) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent invalid \"Destination\" header: \"%V\"",
                      &dest->value);
        return ZLV_HTTP_BAD_REQUEST;
    }

    if (zlv_http_dav_is_collection(&r->uri) != zlv_http_dav_is_collection(&duri)) {
        zlv_log_error(ZLV_LOG_ERR, log, 0,
                      "both URI \"%V\" and \"Destination\" URI \"%V\" should be either "
                      "collections or non-collections",
                      &r->uri, &dest->value);
        return ZLV_HTTP_CONFLICT;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->alias && clcf->alias != ZLV_HTTP_DAV_ALIAS_CAPTURES) {
        if (duri.len < clcf->name.len
            || zlv_filename_cmp(clcf->name.data, duri.data, clcf->name.len) != 0) {
            zlv_log_error(ZLV_LOG_ERR, log, 0,
                          "\"Destination\" URI \"%V\" must be within location prefix when using "
                          "\"alias\"",
                          &dest->value);
            return ZLV_HTTP_BAD_REQUEST;
        }
    }

    rc = zlv_http_dav_destination_location(r, &duri, dest);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_int_t depth = zlv_http_dav_depth(r, ZLV_HTTP_DAV_INFINITY_DEPTH);

    if (r->method == ZLV_HTTP_MOVE) {
        if (depth != ZLV_HTTP_DAV_INFINITY_DEPTH) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"Depth\" header must be infinity");
            return ZLV_HTTP_BAD_REQUEST;
        }

    } else if (depth != 0 && depth != ZLV_HTTP_DAV_INFINITY_DEPTH) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "\"Depth\" header must be 0 or infinity");
        return ZLV_HTTP_BAD_REQUEST;
    }

    bool overwrite = true;

    if (zlv_http_header_elt_t *h = r->headers_in.overwrite) {
        u_char ch = h->value.len == 1 ? h->value.data[0] : 0;

        if (ch == 'T' || ch == 't') {
            overwrite = true;

        } else if (ch == 'F' || ch == 'f') {
            overwrite = false;

        } else {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent invalid \"Overwrite\" header: \"%V\"",
                          &h->value);
            return ZLV_HTTP_BAD_REQUEST;
        }
    }

    zlv_str_t path;
    size_t root;

    u_char *last = zlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = (size_t) (last - path.data);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http copy from: \"%s\"", path.data);

    // The destination goes through the same root or alias as the URI.
    zlv_str_t to;

    {
        zlv_str_t uri = r->uri;
        r->uri = duri;

        last = zlv_http_map_uri_to_path(r, &to, &root, 0);

        r->uri = uri;
    }

    if (last == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    to.len = (size_t) (last - to.data);

    bool slash = zlv_http_dav_drop_slash(&to);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http copy to: \"%s\"", to.data);

    rc = zlv_http_dav_check_overlap(r, &path, &to, &duri);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_file_info_t fi;

    if (zlv_file_info(to.data, &fi) == ZLV_FILE_ERROR) {
        zlv_err_t err = zlv_errno;

        // Nothing to overwrite (or a link that points nowhere: it is
        // replaced, or refused without Overwrite, when the copy is put in
        // place).
        if (err != ZLV_ENOENT) {
            return zlv_http_dav_error(log, err, ZLV_HTTP_NOT_FOUND, zlv_file_info_n, to.data);
        }

    } else {
        if (zlv_is_dir(&fi) && !slash) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"%V\" could not be %Ved to collection \"%V\"",
                          &r->uri, &r->method_name, &dest->value);
            return ZLV_HTTP_CONFLICT;
        }

        if (!overwrite) {
            zlv_log_error(ZLV_LOG_ERR, log, ZLV_EEXIST, "\"%s\" could not be created", to.data);
            return ZLV_HTTP_PRECONDITION_FAILED;
        }
    }

    if (zlv_file_info(path.data, &fi) == ZLV_FILE_ERROR) {
        return zlv_http_dav_error(log, zlv_errno, ZLV_HTTP_NOT_FOUND, zlv_file_info_n, path.data);
    }

    bool dir = zlv_is_dir(&fi);

    if (dir) {
        if (!zlv_http_dav_is_collection(&r->uri)) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"%V\" is collection", &r->uri);
            return ZLV_HTTP_BAD_REQUEST;
        }

        (void) zlv_http_dav_drop_slash(&path);
    }

    zlv_int_t done = dir ? ZLV_HTTP_CREATED : ZLV_HTTP_NO_CONTENT;

    if (zlv_http_dav_is_link(&path)) {
        if (r->method == ZLV_HTTP_MOVE) {
            rc = zlv_http_dav_put_in_place(r, &path, &to, overwrite);
            if (rc == ZLV_OK) {
                return done;
            }

            if (rc != ZLV_DECLINED) {
                return rc;
            }

            // Across volumes a move is a copy.
        }

        zlv_log_error(ZLV_LOG_ERR, log, 0, "\"%s\" is a link and is not copied", path.data);
        return ZLV_HTTP_FORBIDDEN;
    }

    if (r->method == ZLV_HTTP_MOVE) {
        rc = zlv_http_dav_put_in_place(r, &path, &to, overwrite);
        if (rc == ZLV_OK) {
            return done;
        }

        if (rc != ZLV_DECLINED) {
            return rc;
        }

        // Another volume: a copy, then the source goes.
    }

    if (dir) {
        rc = zlv_http_dav_copy_tree(r, &path, &to, overwrite);

    } else {
        rc = zlv_http_dav_copy_file(r, &path, &to, &fi, overwrite);
    }

    if (rc != ZLV_OK) {
        return rc;
    }

    if (r->method == ZLV_HTTP_MOVE) {
        rc = zlv_http_dav_delete_path(r, &path, dir);
        if (rc != ZLV_OK) {
            return rc;
        }
    }

    return done;
}

zlv_int_t
zlv_http_dav_handler(zlv_http_request_t *r)
{
    zlv_http_dav_loc_conf_t *dlcf = zlv_http_dav_conf(r);

    if (!(r->method & dlcf->methods)) {
        return ZLV_DECLINED;
    }

    switch (r->method) {

    case ZLV_HTTP_PUT:
        return zlv_http_dav_put(r);

    case ZLV_HTTP_DELETE:
        return zlv_http_dav_delete_handler(r, dlcf);

    case ZLV_HTTP_MKCOL:
        return zlv_http_dav_mkcol(r, dlcf);

    case ZLV_HTTP_COPY:
    case ZLV_HTTP_MOVE:
        return zlv_http_dav_copy_move_handler(r);

    default:
        // "off" and the mark of a set value share bits with methods that
        // this module never handles.
        return ZLV_DECLINED;
    }
}

void *
zlv_http_dav_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_dav_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_dav_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // methods = 0: unset for the bit-mask merge.
    conf->min_delete_depth = ZLV_CONF_UNSET_UINT;
    conf->access = ZLV_CONF_UNSET_UINT;
    conf->create_full_put_path = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_dav_merge_loc_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_dav_loc_conf_t *) parent;
    auto *conf = (zlv_http_dav_loc_conf_t *) child;

    zlv_conf_merge_bitmask_value(conf->methods, prev->methods,
                                 (ZLV_CONF_BITMASK_SET | ZLV_HTTP_DAV_OFF));

    zlv_conf_merge_uint_value(conf->min_delete_depth, prev->min_delete_depth, 0);

    zlv_conf_merge_uint_value(conf->access, prev->access, 0600);

    zlv_conf_merge_value(conf->create_full_put_path, prev->create_full_put_path, 0);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_dav_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_dav_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_CONTENT_PHASE, zlv_http_dav_handler);
}

} // namespace

zlv_module_t zlv_http_dav_module = {
    ZLV_MODULE_V1,
    &zlv_http_dav_module_ctx,
    zlv_http_dav_commands,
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
