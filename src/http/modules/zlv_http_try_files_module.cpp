// zlv_http_try_files_module.cpp -- `try_files`: in the pre-content phase,
// tests a list of file and directory names built from the request and
// either makes the first that exists the request's URI (the request goes
// on in the same location) or, when none exists, redirects internally to
// the last argument, restarts in a named location, or answers "=code".
//
// The configuration is created per level and never merged: a `try_files`
// of a server applies only to requests that use the server level itself.
// A literal name is stored with its terminating zero counted in its
// length, so it is copied behind the root in one go; the list ends with an
// all-zero entry that carries the "=code" status.
//
// Subtle: under an alias the names are built from the whole URI, so the
// URI part that the alias stands for is cut from the front of a name that
// begins with it; the new URI gets that part back, and the request records
// its length so that the later mapping puts the alias in its place. The
// path buffer is kept between names and mapped anew only when a name needs
// more room than is left behind the root. When the fallback URI has no
// "?" of its own the request's arguments go with it. A name's variables
// are read afresh on every run, since an internal redirect back into the
// same location changes $uri.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_try_files_module;

namespace {

struct zlv_http_try_file_t {
    zlv_array_t *lengths; // both none for a literal name
    zlv_array_t *values;
    zlv_str_t name; // a literal's length counts its terminating zero

    unsigned code : 10; // of the terminating entry: "=code", 0 for none
    unsigned test_dir : 1;
};

struct zlv_http_try_files_loc_conf_t {
    zlv_http_try_file_t *try_files; // none when not set at this level
};

// The "all ones" alias of a regex location whose alias may hold captures.
constexpr size_t ZLV_HTTP_TRY_FILES_ALIAS_CAPTURES = (size_t) -1;

// Room mapped beyond what a name is known to need.
constexpr size_t ZLV_HTTP_TRY_FILES_SLACK = 16;

char *zlv_http_try_files(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_try_files_create_loc_conf(zlv_conf_t *cf);
zlv_int_t zlv_http_try_files_init(zlv_conf_t *cf);

zlv_command_t zlv_http_try_files_commands[] = {

    {zlv_string("try_files"), ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_2MORE,
     zlv_http_try_files, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_try_files_module_ctx = {
    nullptr,                            // preconfiguration
    zlv_http_try_files_init,            // postconfiguration
    nullptr,                            // create main configuration
    nullptr,                            // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    zlv_http_try_files_create_loc_conf, // create location configuration
    nullptr,                            // merge location configuration
};

inline bool
zlv_http_try_files_is_end(const zlv_http_try_file_t *tf)
{
    return tf->lengths == nullptr && tf->name.len == 0;
}

// The last argument: a named location, or a URI with optional arguments.
zlv_int_t
zlv_http_try_files_fallback(zlv_http_request_t *r, u_char *name, size_t len)
{
    zlv_str_t target;
    target.data = name;
    target.len = len;

    if (len && name[0] == '@') {
        (void) zlv_http_named_location(r, &target);

    } else {
        zlv_str_t args;
        zlv_http_split_args(r, &target, &args);

        if (args.data == nullptr) {
            args = r->args;
        }

        (void) zlv_http_internal_redirect(r, &target, &args);
    }

    zlv_http_finalize_request(r, ZLV_DONE);
    return ZLV_DONE;
}

zlv_int_t
zlv_http_try_files_handler(zlv_http_request_t *r)
{
    auto *tlcf = (zlv_http_try_files_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_try_files_module);

    if (tlcf->try_files == nullptr) {
        return ZLV_DECLINED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "try files handler");

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    size_t alias = clcf->alias;

    if (alias == ZLV_HTTP_TRY_FILES_ALIAS_CAPTURES) {
        alias = r->uri.len;
    }

    // What the URI brings behind the root (the part an alias leaves).
    size_t uri_rest = alias <= r->uri.len ? r->uri.len - alias : 0;

    zlv_str_t path = zlv_null_string;
    u_char *name = nullptr; // right behind the root
    size_t room = 0;        // bytes from `name` to the end of the buffer
    size_t root = 0;

    for (zlv_http_try_file_t *tf = tlcf->try_files; !zlv_http_try_files_is_end(tf); tf++) {
        zlv_http_script_engine_t e;
        size_t len;

        if (tf->lengths) {
            zlv_memzero(&e, sizeof(zlv_http_script_engine_t));

            // The length pass refreshes the non-cacheable variables ($uri
            // changes with every internal redirect); the value pass then
            // takes the same values as they stand.
            e.ip = (u_char *) tf->lengths->elts;
            e.owner = r;
            e.ops = &zlv_http_script_owner;
            e.flushed = 0;

            // 1 for the terminating zero, as a literal name has it.
            len = 1;

            while (*(uintptr_t *) e.ip) {
                auto lcode = *(zlv_http_script_len_code_pt *) e.ip;
                len += lcode(&e);
            }

        } else {
            len = tf->name.len;
        }

        size_t reserve = len > uri_rest ? len - uri_rest : 0;

        if (name == nullptr || len > room) {
            if (reserve > SIZE_MAX - ZLV_HTTP_TRY_FILES_SLACK) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (zlv_http_map_uri_to_path(r, &path, &root, reserve + ZLV_HTTP_TRY_FILES_SLACK)
                == nullptr) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            name = path.data + root;
            room = path.len - root;
        }

        size_t name_len;

        if (tf->values == nullptr) {
            // Counts the terminating zero.
            zlv_memcpy(name, tf->name.data, tf->name.len);
            name_len = tf->name.len - 1;

        } else {
            // Compiled together: the value pass follows its length pass.
            assert(tf->lengths != nullptr);
            e.ip = (u_char *) tf->values->elts;
            e.pos = name;
            e.end = name + room;
            e.flushed = 1;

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

            name_len = (size_t) (e.pos - name);
            *e.pos = '\0';
        }

        if (zlv_http_try_files_is_end(tf + 1)) {
            if (tf[1].code) {
                return (zlv_int_t) tf[1].code;
            }

            return zlv_http_try_files_fallback(r, name, name_len);
        }

        // The alias stands for these bytes.
        if (alias && alias <= name_len && zlv_filename_cmp(name, r->uri.data, alias) == 0) {
            zlv_memmove(name, name + alias, name_len - alias + 1);
            name_len -= alias;
        }

        path.len = root + name_len;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "trying to use %s: \"%s\" \"%s\"",
                      tf->test_dir ? "dir" : "file", name, path.data);

        zlv_open_file_info_t of;
        zlv_http_open_file_init(clcf, &of);
        of.test_only = 1;
        of.test_dir = tf->test_dir;

        if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
            if (of.err == 0) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (!zlv_http_file_missing(of.err)) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, of.err, "%s \"%s\" failed",
                              of.failed, path.data);
            }

            continue;
        }

        if (of.is_dir != tf->test_dir) {
            continue;
        }

        // The found name becomes the URI.
        zlv_str_t old = r->uri;
        zlv_str_t found;
        found.data = name;
        found.len = name_len;

        if (alias == 0) {
            r->uri = found;

        } else {
            zlv_str_t uri;
            uri.len = alias + found.len;
            uri.data = (u_char *) zlv_pnalloc(r->pool, uri.len);
            if (uri.data == nullptr) {
                r->uri.len = 0;
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            u_char *p = zlv_cpymem(uri.data, old.data, alias);
            zlv_memcpy(p, found.data, found.len);

            r->uri = uri;
            r->alias_len = alias;
        }

        if (r->uri.len < clcf->name.len
            || zlv_filename_cmp(r->uri.data, clcf->name.data, clcf->name.len) != 0)
        {
            r->valid_location = 0;
            r->valid_unparsed_uri = 0;
        }

        if (r->uri.len != old.len || zlv_memcmp(r->uri.data, old.data, old.len) != 0) {
            r->valid_unparsed_uri = 0;
        }

        zlv_http_set_exten(r);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "try file uri: \"%V\"", &r->uri);

        return ZLV_DECLINED;
    }

    // Not reached: the last entry is never tested.
    return ZLV_DECLINED;
}

// try_files name... last: names to test, then a URI, "@name" or "=code".
char *
zlv_http_try_files(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *tlcf = (zlv_http_try_files_loc_conf_t *) conf;

    if (tlcf->try_files) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_uint_t n = cf->args->nelts - 1;

    // One entry per argument and the all-zero one that ends the list.
    auto *tf = (zlv_http_try_file_t *) zlv_pcalloc(cf->pool, (n + 1) * sizeof(zlv_http_try_file_t));
    if (tf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    for (zlv_uint_t i = 0; i < n; i++) {
        tf[i].name = value[i + 1];

        if (tf[i].name.len > 0 && tf[i].name.data[tf[i].name.len - 1] == '/' && i + 1 < n) {
            tf[i].test_dir = 1;
            tf[i].name.len--;
            tf[i].name.data[tf[i].name.len] = '\0';
        }

        zlv_uint_t nv = zlv_http_script_variables_count(&tf[i].name);

        if (nv) {
            zlv_http_script_compile_t sc;
            zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

            sc.cf = cf;
            sc.source = &tf[i].name;
            sc.lengths = &tf[i].lengths;
            sc.values = &tf[i].values;
            sc.variables = nv;
            sc.complete_lengths = 1;
            sc.complete_values = 1;

            if (zlv_http_script_compile(&sc) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

        } else {
            // The parser's words are zero-terminated: count the zero too.
            tf[i].name.len++;
        }
    }

    zlv_str_t *last = &value[n];

    if (last->len > 0 && last->data[0] == '=') {
        zlv_int_t code = zlv_atoi(last->data + 1, last->len - 1);

        if (code == ZLV_ERROR || code > 999) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid code \"%*s\"", last->len - 1,
                               last->data + 1);
            return ZLV_CONF_ERROR;
        }

        tf[n].code = (unsigned) code;
    }

    tlcf->try_files = tf;

    return ZLV_CONF_OK;
}

void *
zlv_http_try_files_create_loc_conf(zlv_conf_t *cf)
{
    // Zeroed: no list until the directive sets one.
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_try_files_loc_conf_t));
}

zlv_int_t
zlv_http_try_files_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_try_files_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_PRECONTENT_PHASE, zlv_http_try_files_handler);
}

} // namespace

zlv_module_t zlv_http_try_files_module = {
    ZLV_MODULE_V1,
    &zlv_http_try_files_module_ctx,
    zlv_http_try_files_commands,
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
