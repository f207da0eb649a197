// zlv_http_index_module.cpp -- answers a URI that ends in "/" by
// redirecting internally to the first name of the `index` list that exists
// in that directory.
//
// The names are tried in order; a literal name that begins with "/" is a
// redirect without any test, and so is a name with variables that evaluates
// to one. Each candidate is only tested (through the open-file cache); the
// request then restarts on the URI plus the name, and the static handler
// opens the file again. When a candidate is missing the directory itself is
// tested once, so that a missing directory answers 404 rather than falling
// through to the next content handler.
//
// Subtle: a literal name that does not begin with "/" is stored with its
// terminating zero counted in its length, so that it is copied behind the
// mapped URI in one go; max_index_len (without the zero) is the room every
// literal needs. The path buffer is kept between candidates and mapped anew
// only when a name needs more room than is left behind the mapped URI.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_index_module;

namespace {

struct zlv_http_index_t {
    zlv_str_t name;
    zlv_array_t *lengths; // both none for a literal name
    zlv_array_t *values;
};

struct zlv_http_index_loc_conf_t {
    zlv_array_t *indices; // of zlv_http_index_t; unset marker, or none for "off"
    size_t max_index_len;
};

// Length of the built-in "index.html" with its terminating zero.
constexpr size_t ZLV_HTTP_DEFAULT_INDEX_LEN = sizeof("index.html");

void *zlv_http_index_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_index_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_index_set_index(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_index_init(zlv_conf_t *cf);

zlv_command_t zlv_http_index_commands[] = {

    {zlv_string("index"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_http_index_set_index, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_index_module_ctx = {
    nullptr,                        // preconfiguration
    zlv_http_index_init,            // postconfiguration
    nullptr,                        // create main configuration
    nullptr,                        // init main configuration
    nullptr,                        // create server configuration
    nullptr,                        // merge server configuration
    zlv_http_index_create_loc_conf, // create location configuration
    zlv_http_index_merge_loc_conf,  // merge location configuration
};

#define ZLV_HTTP_INDEX_UNSET ((zlv_array_t *) ZLV_CONF_UNSET_PTR)

// A 404 (414 for a name too long to exist) or 403 for a missing or
// forbidden candidate or directory.
zlv_int_t
zlv_http_index_error(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf, u_char *file,
                     zlv_err_t err)
{
    if (err == ZLV_EACCES) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, err, "\"%s\" is forbidden", file);
        return ZLV_HTTP_FORBIDDEN;
    }

    if (clcf->log_not_found) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, err, "\"%s\" is not found", file);
    }

    // A name the file system cannot hold is missing too, for a reason of
    // its own.
    return err == ZLV_EFILENAMETOOLONG ? ZLV_HTTP_REQUEST_URI_TOO_LARGE : ZLV_HTTP_NOT_FOUND;
}

// Tests the directory of a missing candidate; `name` is where the
// candidate's name begins in the path. ZLV_OK when the directory is there
// (or cannot be looked into), else the status to answer.
zlv_int_t
zlv_http_index_test_dir(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf, zlv_str_t *path,
                        u_char *name)
{
    u_char *last = name - 1;

    // Without the slash; an alias without a trailing slash has none there.
    if (*last != '/' || last == path->data) {
        last = name;
    }

    u_char c = *last;
    *last = '\0';

    zlv_str_t dir;
    dir.len = (size_t) (last - path->data);
    dir.data = path->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http index check dir: \"%V\"", &dir);

    zlv_open_file_info_t of;
    zlv_memzero(&of, sizeof(zlv_open_file_info_t));

    of.test_dir = 1;
    of.test_only = 1;
    of.directio = ZLV_OPEN_FILE_DIRECTIO_OFF;
    of.valid = clcf->open_file_cache_valid;
    of.errors = clcf->open_file_cache_errors;

    if (zlv_http_open_file(r, clcf, &dir, &of) != ZLV_OK) {
        zlv_int_t rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;

        if (of.err == ZLV_ENOENT || of.err == ZLV_EFILENAMETOOLONG) {
            rc = zlv_http_index_error(r, clcf, dir.data, of.err);

        } else if (of.err == ZLV_EACCES) {
            // It exists; what is behind it is not ours to see.
            rc = ZLV_OK;

        } else if (of.err) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, of.err, "%s \"%s\" failed", of.failed,
                          dir.data);
        }

        *last = c;
        return rc;
    }

    if (of.is_dir) {
        *last = c;
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "\"%s\" is not a directory", dir.data);

    *last = c;
    return ZLV_HTTP_INTERNAL_SERVER_ERROR;
}

zlv_int_t
zlv_http_index_handler(zlv_http_request_t *r)
{
    if (r->uri.len == 0 || r->uri.data[r->uri.len - 1] != '/') {
        return ZLV_DECLINED;
    }

    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD | ZLV_HTTP_POST))) {
        return ZLV_DECLINED;
    }

    auto *ilcf =
        (zlv_http_index_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_index_module);
    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (ilcf->indices == nullptr || ilcf->indices == ZLV_HTTP_INDEX_UNSET
        || ilcf->indices->nelts == 0) {
        return ZLV_DECLINED;
    }

    zlv_str_t path = zlv_null_string;
    zlv_str_t uri;
    u_char *name = nullptr;
    size_t root = 0;
    size_t allocated = 0;
    zlv_uint_t dir_tested = 0;

    auto *index = (zlv_http_index_t *) ilcf->indices->elts;

    for (zlv_uint_t i = 0; i < ilcf->indices->nelts; i++) {
        size_t reserve;
        zlv_http_script_engine_t e;

        if (index[i].lengths == nullptr) {
            if (index[i].name.data[0] == '/') {
                return zlv_http_internal_redirect(r, &index[i].name, &r->args);
            }

            reserve = ilcf->max_index_len;

        } else {
            zlv_memzero(&e, sizeof(zlv_http_script_engine_t));

            e.ip = (u_char *) index[i].lengths->elts;
            e.owner = r;
            e.ops = &zlv_http_script_owner;
            e.flushed = 1;

            // 1 for the terminating zero, as a literal name has it.
            size_t len = 1;

            while (*(uintptr_t *) e.ip) {
                auto lcode = *(zlv_http_script_len_code_pt *) e.ip;
                len += lcode(&e);
            }

            // Some room beyond, for a value that grows between the passes.
            reserve = len + 16;
        }

        if (reserve > allocated) {
            name = zlv_http_map_uri_to_path(r, &path, &root, reserve);
            if (name == nullptr) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            allocated = (size_t) (path.data + path.len - name);
        }

        assert(name != nullptr);

        if (index[i].values == nullptr) {
            // The length counts the terminating zero.
            zlv_memcpy(name, index[i].name.data, index[i].name.len);
            path.len = (size_t) (name + index[i].name.len - 1 - path.data);

        } else {
            // Compiled together: the value pass follows its length pass.
            assert(index[i].lengths != nullptr);
            e.ip = (u_char *) index[i].values->elts;
            e.pos = name;
            e.end = path.data + path.len;

            while (*(uintptr_t *) e.ip) {
                auto code = *(zlv_http_script_code_pt *) e.ip;
                code(&e);
            }

            if (e.status) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (e.pos >= e.end) {
                return ZLV_ERROR;
            }

            if (*name == '/') {
                uri.len = (size_t) (e.pos - name);
                uri.data = name;
                return zlv_http_internal_redirect(r, &uri, &r->args);
            }

            path.len = (size_t) (e.pos - path.data);
            *e.pos = '\0';
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "open index \"%V\"", &path);

        zlv_open_file_info_t of;
        zlv_http_open_file_init(clcf, &of);
        of.test_only = 1;

        if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
            if (of.err == 0) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, of.err, "%s \"%s\" failed",
                          of.failed, path.data);

            if (of.err == ZLV_EACCES || of.err == ZLV_ENOPATH || of.err == ZLV_EBADPATH
                || of.err == ZLV_EFILENAMETOOLONG)
            {
                return zlv_http_index_error(r, clcf, path.data, of.err);
            }

            if (!dir_tested) {
                zlv_int_t rc = zlv_http_index_test_dir(r, clcf, &path, name);
                if (rc != ZLV_OK) {
                    return rc;
                }

                dir_tested = 1;
            }

            if (of.err == ZLV_ENOENT) {
                continue;
            }

            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, of.err, "%s \"%s\" failed", of.failed,
                          path.data);

            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The URI plus the name: for a root it is already in the path.
        size_t name_len = (size_t) (path.data + path.len - name);
        uri.len = r->uri.len + name_len;

        if (!clcf->alias) {
            uri.data = path.data + root;

        } else {
            uri.data = (u_char *) zlv_pnalloc(r->pool, uri.len);
            if (uri.data == nullptr) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            u_char *p = zlv_cpymem(uri.data, r->uri.data, r->uri.len);
            zlv_memcpy(p, name, name_len);
        }

        return zlv_http_internal_redirect(r, &uri, &r->args);
    }

    return ZLV_DECLINED;
}

void *
zlv_http_index_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_index_loc_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_http_index_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->indices = ZLV_HTTP_INDEX_UNSET;
    conf->max_index_len = 0;

    return conf;
}

char *
zlv_http_index_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_index_loc_conf_t *) parent;
    auto *conf = (zlv_http_index_loc_conf_t *) child;

    if (conf->indices == ZLV_HTTP_INDEX_UNSET) {
        conf->indices = prev->indices;
        conf->max_index_len = prev->max_index_len;
    }

    if (conf->indices == ZLV_HTTP_INDEX_UNSET) {
        conf->indices = zlv_array_create(cf->pool, 1, sizeof(zlv_http_index_t));
        if (conf->indices == nullptr) {
            return ZLV_CONF_ERROR;
        }

        auto *index = (zlv_http_index_t *) zlv_array_push(conf->indices);
        if (index == nullptr) {
            return ZLV_CONF_ERROR;
        }

        index->name.len = ZLV_HTTP_DEFAULT_INDEX_LEN;
        index->name.data = (u_char *) "index.html";
        index->lengths = nullptr;
        index->values = nullptr;

        conf->max_index_len = ZLV_HTTP_DEFAULT_INDEX_LEN;
    }

    return ZLV_CONF_OK;
}

// "index" names...: the list grows with every directive of a level; "off"
// alone turns the handler off.
char *
zlv_http_index_set_index(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ilcf = (zlv_http_index_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts == 2 && value[1].len == 3 && zlv_strncmp(value[1].data, "off", 3) == 0) {
        if (ilcf->indices == ZLV_HTTP_INDEX_UNSET) {
            ilcf->indices = nullptr;
            return ZLV_CONF_OK;
        }

        return (char *) "is duplicate";
    }

    if (ilcf->indices == nullptr) {
        return (char *) "is duplicate";
    }

    if (ilcf->indices == ZLV_HTTP_INDEX_UNSET) {
        ilcf->indices = zlv_array_create(cf->pool, 2, sizeof(zlv_http_index_t));
        if (ilcf->indices == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        if (value[i].len && value[i].data[0] == '/' && i != cf->args->nelts - 1) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                               "only the last index in \"index\" directive should be absolute");
        }

        if (value[i].len == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "index \"%V\" in \"index\" directive is invalid", &value[i]);
            return ZLV_CONF_ERROR;
        }

        auto *index = (zlv_http_index_t *) zlv_array_push(ilcf->indices);
        if (index == nullptr) {
            return ZLV_CONF_ERROR;
        }

        index->name = value[i];
        index->lengths = nullptr;
        index->values = nullptr;

        zlv_uint_t n = zlv_http_script_variables_count(&value[i]);

        if (n == 0) {
            if (ilcf->max_index_len < index->name.len) {
                ilcf->max_index_len = index->name.len;
            }

            if (index->name.data[0] == '/') {
                continue;
            }

            // The parser's words are zero-terminated: count the zero too.
            index->name.len++;

            continue;
        }

        zlv_http_script_compile_t sc;
        zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &value[i];
        sc.lengths = &index->lengths;
        sc.values = &index->values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (zlv_http_script_compile(&sc) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_index_init(zlv_conf_t *cf)
{
    return zlv_http_add_phase_handler(cf, ZLV_HTTP_CONTENT_PHASE, zlv_http_index_handler);
}

} // namespace

zlv_module_t zlv_http_index_module = {
    ZLV_MODULE_V1,
    &zlv_http_index_module_ctx,
    zlv_http_index_commands,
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
