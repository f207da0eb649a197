// zlv_http_auth_basic_module.cpp -- `auth_basic` and `auth_basic_user_file`:
// Basic authentication against a password file, in the access phase.
//
// The file holds "name:stored[:comment]" lines; "#" and CR at the start of
// a line make a comment. It is read on every request in 2048-byte pieces
// and scanned by a small state machine, so a large file costs no memory
// and a changed file takes effect at once. Only the stored field of the
// matching line is kept across reads (moved to the buffer's start); a
// stored field longer than the buffer is used as far as it fits.
//
// Subtle: the buffer holds a stored hash, so it is wiped with a zeroing
// the compiler may not drop on every way out, and neither the stored nor
// the computed value is ever logged. The comparison takes constant time.
#include "core/zlv_core.h"
#include "core/zlv_crypt.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_auth_basic_module;

namespace {

constexpr size_t ZLV_HTTP_AUTH_BUF_SIZE = 2048;

struct zlv_http_auth_basic_loc_conf_t {
    zlv_http_complex_value_t *realm;
    zlv_http_complex_value_t *user_file;
};

char *zlv_http_auth_basic_user_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_auth_basic_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_auth_basic_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_auth_basic_init(zlv_conf_t *cf);

constexpr zlv_uint_t ZLV_HTTP_AUTH_BASIC_CONTEXTS =
    ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LIMIT_EXCEPT_CONF;

zlv_command_t zlv_http_auth_basic_commands[] = {

    {zlv_string("auth_basic"), ZLV_HTTP_AUTH_BASIC_CONTEXTS | ZLV_CONF_TAKE1,
     zlv_http_set_complex_value_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_auth_basic_loc_conf_t, realm), nullptr},

    {zlv_string("auth_basic_user_file"), ZLV_HTTP_AUTH_BASIC_CONTEXTS | ZLV_CONF_TAKE1,
     zlv_http_auth_basic_user_file, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_auth_basic_loc_conf_t, user_file), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_auth_basic_module_ctx = {
    nullptr,                             // preconfiguration
    zlv_http_auth_basic_init,            // postconfiguration
    nullptr,                             // create main configuration
    nullptr,                             // init main configuration
    nullptr,                             // create server configuration
    nullptr,                             // merge server configuration
    zlv_http_auth_basic_create_loc_conf, // create location configuration
    zlv_http_auth_basic_merge_loc_conf,  // merge location configuration
};

// The challenge: 401 with "WWW-Authenticate: Basic realm=\"...\"".
zlv_int_t
zlv_http_auth_basic_set_realm(zlv_http_request_t *r, zlv_str_t *realm)
{
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "WWW-Authenticate");

    size_t len = sizeof("Basic realm=\"\"") - 1 + realm->len;

    u_char *basic = (u_char *) zlv_pnalloc(r->pool, len);
    if (basic == nullptr) {
        h->hash = 0;
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u_char *p = zlv_cpymem(basic, "Basic realm=\"", sizeof("Basic realm=\"") - 1);
    p = zlv_cpymem(p, realm->data, realm->len);
    *p = '"';

    h->value.data = basic;
    h->value.len = len;

    r->headers_out.www_authenticate = h;

    return ZLV_HTTP_UNAUTHORIZED;
}

// Checks the request's password against the zero-terminated stored value.
zlv_int_t
zlv_http_auth_basic_crypt_handler(zlv_http_request_t *r, u_char *stored, size_t len,
                                  zlv_str_t *realm)
{
    u_char *encrypted;

    zlv_int_t rc = zlv_crypt(r->pool, r->headers_in.passwd.data, stored, &encrypted);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "rc: %i user: \"%V\"", rc,
                  &r->headers_in.user);

    if (rc != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_crypt_equal(encrypted, zlv_strlen(encrypted), stored, len)) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "user \"%V\": password mismatch",
                  &r->headers_in.user);

    return zlv_http_auth_basic_set_realm(r, realm);
}

enum zlv_http_auth_basic_state_e { sw_login, sw_passwd, sw_skip };

// Scans the open file for the user; the result of the handler.
zlv_int_t
zlv_http_auth_basic_scan(zlv_http_request_t *r, zlv_file_t *file, u_char *buf, zlv_str_t *realm)
{
    zlv_str_t *user = &r->headers_in.user;

    zlv_http_auth_basic_state_e state = sw_login;
    size_t login = 0;
    size_t passwd = 0;
    size_t left = 0;
    zlv_off_t offset = 0;

    for (;;) {
        ssize_t n = zlv_read_file(file, buf + left, ZLV_HTTP_AUTH_BUF_SIZE - left, offset);

        if (n == ZLV_ERROR) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (n == 0) {
            break;
        }

        for (size_t i = left; i < left + (size_t) n; i++) {
            switch (state) {

            case sw_login:
                if (login == 0) {
                    if (buf[i] == '#' || buf[i] == CR) {
                        state = sw_skip;
                        break;
                    }

                    if (buf[i] == LF) {
                        break;
                    }
                }

                // user->data[user->len] is the ':' that ended the name
                if (buf[i] != user->data[login]) {
                    state = sw_skip;
                    break;
                }

                if (login == user->len) {
                    state = sw_passwd;
                    passwd = i + 1;
                }

                login++;
                break;

            case sw_passwd:
                if (buf[i] == LF || buf[i] == CR || buf[i] == ':') {
                    buf[i] = '\0';
                    return zlv_http_auth_basic_crypt_handler(r, &buf[passwd], i - passwd, realm);
                }
                break;

            case sw_skip:
                if (buf[i] == LF) {
                    state = sw_login;
                    login = 0;
                }
                break;
            }
        }

        if (state == sw_passwd) {
            left = left + (size_t) n - passwd;
            zlv_memmove(buf, &buf[passwd], left);
            passwd = 0;

        } else {
            left = 0;
        }

        offset += n;
    }

    if (state == sw_passwd) {
        // the buffer has one byte more than is ever read, for this zero
        buf[left] = '\0';
        return zlv_http_auth_basic_crypt_handler(r, buf, left, realm);
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "user \"%V\" was not found in \"%s\"", user,
                  file->name.data);

    return zlv_http_auth_basic_set_realm(r, realm);
}

zlv_int_t
zlv_http_auth_basic_handler(zlv_http_request_t *r)
{
    auto *alcf = (zlv_http_auth_basic_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_auth_basic_module);

    if (alcf->realm == nullptr || alcf->user_file == nullptr) {
        return ZLV_DECLINED;
    }

    zlv_str_t realm;

    if (zlv_http_complex_value(r, alcf->realm, &realm) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (realm.len == 3 && zlv_strncmp(realm.data, "off", 3) == 0) {
        return ZLV_DECLINED;
    }

    zlv_int_t rc = zlv_http_auth_basic_user(r);

    if (rc == ZLV_DECLINED) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                      "no user/password was provided for basic authentication");
        return zlv_http_auth_basic_set_realm(r, &realm);
    }

    if (rc == ZLV_ERROR) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_str_t user_file;

    if (zlv_http_complex_value(r, alcf->user_file, &user_file) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_fd_t fd = zlv_open_file(user_file.data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);

    if (fd == ZLV_INVALID_FILE) {
        zlv_err_t err = zlv_errno;
        zlv_uint_t level;

        if (err == ZLV_ENOENT) {
            level = ZLV_LOG_ERR;
            rc = ZLV_HTTP_FORBIDDEN;

        } else {
            level = ZLV_LOG_CRIT;
            rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        zlv_log_error(level, r->connection->log, err, zlv_open_file_n " \"%s\" failed",
                      user_file.data);

        return rc;
    }

    zlv_file_t file;
    zlv_memzero(&file, sizeof(zlv_file_t));

    file.fd = fd;
    file.name = user_file;
    file.log = r->connection->log;

    u_char buf[ZLV_HTTP_AUTH_BUF_SIZE + 1];

    rc = zlv_http_auth_basic_scan(r, &file, buf, &realm);

    if (zlv_close_file(file.fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, zlv_errno,
                      zlv_close_file_n " \"%s\" failed", user_file.data);
    }

    zlv_explicit_memzero(buf, sizeof(buf));

    return rc;
}

// The file name is compiled as a full path against the configuration
// prefix and keeps a terminating zero for the open call.
char *
zlv_http_auth_basic_user_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *alcf = (zlv_http_auth_basic_loc_conf_t *) conf;
    (void) cmd;

    if (alcf->user_file != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    alcf->user_file =
        (zlv_http_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_http_complex_value_t));
    if (alcf->user_file == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = alcf->user_file;
    ccv.zero = 1;
    ccv.conf_prefix = 1;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_auth_basic_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_auth_basic_loc_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_http_auth_basic_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->realm = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->user_file = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;

    return conf;
}

char *
zlv_http_auth_basic_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    (void) cf;
    auto *prev = (zlv_http_auth_basic_loc_conf_t *) parent;
    auto *conf = (zlv_http_auth_basic_loc_conf_t *) child;

    zlv_conf_merge_ptr_value(conf->realm, prev->realm, nullptr);
    zlv_conf_merge_ptr_value(conf->user_file, prev->user_file, nullptr);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_auth_basic_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_auth_basic_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_ACCESS_PHASE, zlv_http_auth_basic_handler);
}

} // namespace

zlv_module_t zlv_http_auth_basic_module = {ZLV_MODULE_V1,
                                           &zlv_http_auth_basic_module_ctx, // module context
                                           zlv_http_auth_basic_commands,    // module directives
                                           ZLV_HTTP_MODULE,                 // module type
                                           nullptr,                         // init master
                                           nullptr,                         // init module
                                           nullptr,                         // init process
                                           nullptr,                         // init thread
                                           nullptr,                         // exit thread
                                           nullptr,                         // exit process
                                           nullptr,                         // exit master
                                           ZLV_MODULE_V1_PADDING};
