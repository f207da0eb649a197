// zlv_http_secure_link_module.cpp -- `secure_link`, `secure_link_md5` and
// `secure_link_secret`: variables that tell whether a link was issued by
// whoever knows a secret and, in the MD5 form, whether it has expired.
//
// MD5 form: `secure_link` evaluates to "digest[,expires]", the digest being
// the base64url MD5 of the `secure_link_md5` text; the variable is "1" for
// a good link, "0" for a good but expired one, not found otherwise.
// Secret form: the URI is "/prefix/<32 hex digits>/link", the digits being
// the MD5 of the link followed by the secret word; the variable is the
// link. The module only computes; the configuration decides (typically
// `if ($secure_link = "") { return 403; }`).
//
// Subtle: `secure_link_expires` is only known after `secure_link` was
// evaluated in the request, since that is what stores the expiry. The two
// forms cannot be mixed at one level, and a level with the secret form
// inherits neither MD5 setting.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_secure_link_module;

namespace {

struct zlv_http_secure_link_conf_t {
    zlv_http_complex_value_t *variable;
    zlv_http_complex_value_t *md5;
    zlv_str_t secret;
};

struct zlv_http_secure_link_ctx_t {
    zlv_str_t expires;
};

void *zlv_http_secure_link_create_conf(zlv_conf_t *cf);
char *zlv_http_secure_link_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_secure_link_add_variables(zlv_conf_t *cf);

constexpr zlv_uint_t ZLV_HTTP_SECURE_LINK_CONTEXTS =
    ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1;

zlv_command_t zlv_http_secure_link_commands[] = {

    {zlv_string("secure_link"), ZLV_HTTP_SECURE_LINK_CONTEXTS, zlv_http_set_complex_value_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_secure_link_conf_t, variable), nullptr},

    {zlv_string("secure_link_md5"), ZLV_HTTP_SECURE_LINK_CONTEXTS, zlv_http_set_complex_value_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_secure_link_conf_t, md5), nullptr},

    {zlv_string("secure_link_secret"), ZLV_HTTP_SECURE_LINK_CONTEXTS, zlv_conf_set_str_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_secure_link_conf_t, secret), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_secure_link_module_ctx = {
    zlv_http_secure_link_add_variables, // preconfiguration
    nullptr,                            // postconfiguration
    nullptr,                            // create main configuration
    nullptr,                            // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    zlv_http_secure_link_create_conf,   // create location configuration
    zlv_http_secure_link_merge_conf,    // merge location configuration
};

zlv_int_t
zlv_http_secure_link_old_variable(zlv_http_request_t *r, zlv_http_secure_link_conf_t *conf,
                                  zlv_http_variable_value_t *v)
{
    u_char *p = r->unparsed_uri.data;
    u_char *last = p + r->unparsed_uri.len;

    // "/prefix/<digest>/link": skip the first byte, find the next "/"
    if (p < last) {
        p++;
    }

    while (p < last && *p != '/') {
        p++;
    }

    if (p == last) {
        goto not_found;
    }

    {
        u_char *start = ++p;

        while (p < last && *p != '/') {
            p++;
        }

        if (p == last || p - start != 32) {
            goto not_found;
        }

        u_char *link = ++p;
        size_t len = (size_t) (last - link);

        if (len == 0) {
            goto not_found;
        }

        zlv_md5_t md5;
        u_char hash[16];

        zlv_md5_init(&md5);
        zlv_md5_update(&md5, link, len);
        zlv_md5_update(&md5, conf->secret.data, conf->secret.len);
        zlv_md5_final(hash, &md5);

        for (zlv_uint_t i = 0; i < 16; i++) {
            zlv_int_t n = zlv_hextoi(&start[2 * i], 2);
            if (n == ZLV_ERROR || n != hash[i]) {
                goto not_found;
            }
        }

        v->len = (unsigned) len;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->data = link;

        return ZLV_OK;
    }

not_found:

    v->not_found = 1;

    return ZLV_OK;
}

zlv_int_t
zlv_http_secure_link_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    auto *conf = (zlv_http_secure_link_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_secure_link_module);

    if (conf->secret.data) {
        return zlv_http_secure_link_old_variable(r, conf, v);
    }

    if (conf->variable == nullptr || conf->md5 == nullptr) {
        goto not_found;
    }

    {
        zlv_str_t val;

        if (zlv_http_complex_value(r, conf->variable, &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "secure link: \"%V\"", &val);

        u_char *last = val.data + val.len;
        u_char *p = (u_char *) zlv_strlchr(val.data, last, ',');
        zlv_time_t expires = 0;

        if (p) {
            val.len = (size_t) (p++ - val.data);

            expires = zlv_atotm(p, (size_t) (last - p));
            if (expires <= 0) {
                goto not_found;
            }

            auto *ctx = (zlv_http_secure_link_ctx_t *) zlv_pcalloc(
                r->pool, sizeof(zlv_http_secure_link_ctx_t));
            if (ctx == nullptr) {
                return ZLV_ERROR;
            }

            zlv_http_set_ctx(r, ctx, zlv_http_secure_link_module);

            ctx->expires.len = (size_t) (last - p);
            ctx->expires.data = p;
        }

        if (val.len > 24) {
            goto not_found;
        }

        u_char hash_buf[18];
        zlv_str_t hash;
        hash.data = hash_buf;
        hash.len = 0;

        if (zlv_decode_base64url(&hash, &val) != ZLV_OK) {
            goto not_found;
        }

        if (hash.len != 16) {
            goto not_found;
        }

        if (zlv_http_complex_value(r, conf->md5, &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "secure link md5: \"%V\"", &val);

        zlv_md5_t md5;
        u_char md5_buf[16];

        zlv_md5_init(&md5);
        zlv_md5_update(&md5, val.data, val.len);
        zlv_md5_final(md5_buf, &md5);

        if (zlv_memcmp(hash_buf, md5_buf, 16) != 0) {
            goto not_found;
        }

        v->data = (u_char *) ((expires && expires < zlv_time()) ? "0" : "1");
        v->len = 1;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;

        return ZLV_OK;
    }

not_found:

    v->not_found = 1;

    return ZLV_OK;
}

zlv_int_t
zlv_http_secure_link_expires_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t data)
{
    (void) data;

    auto *ctx =
        (zlv_http_secure_link_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_secure_link_module);

    if (ctx) {
        v->len = (unsigned) ctx->expires.len;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->data = ctx->expires.data;

    } else {
        v->not_found = 1;
    }

    return ZLV_OK;
}

void *
zlv_http_secure_link_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_secure_link_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_secure_link_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // secret: no data until set
    conf->variable = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->md5 = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;

    return conf;
}

char *
zlv_http_secure_link_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_secure_link_conf_t *) parent;
    auto *conf = (zlv_http_secure_link_conf_t *) child;

    if (conf->secret.data) {
        if (conf->variable != ZLV_CONF_UNSET_PTR || conf->md5 != ZLV_CONF_UNSET_PTR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "\"secure_link_secret\" cannot be mixed with "
                               "\"secure_link\" and \"secure_link_md5\"");
            return ZLV_CONF_ERROR;
        }

        conf->variable = nullptr;
        conf->md5 = nullptr;

        return ZLV_CONF_OK;
    }

    zlv_conf_merge_ptr_value(conf->variable, prev->variable, nullptr);
    zlv_conf_merge_ptr_value(conf->md5, prev->md5, nullptr);

    if (conf->variable == nullptr && conf->md5 == nullptr) {
        conf->secret = prev->secret;
    }

    return ZLV_CONF_OK;
}

zlv_http_variable_t zlv_http_secure_link_vars[] = {
    {zlv_string("secure_link"), nullptr, zlv_http_secure_link_variable, 0, 0, 0},
    {zlv_string("secure_link_expires"), nullptr, zlv_http_secure_link_expires_variable, 0, 0, 0},
    zlv_http_null_variable};

zlv_int_t
zlv_http_secure_link_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_secure_link_vars);
}

} // namespace

zlv_module_t zlv_http_secure_link_module = {ZLV_MODULE_V1,
                                            &zlv_http_secure_link_module_ctx, // module context
                                            zlv_http_secure_link_commands,    // module directives
                                            ZLV_HTTP_MODULE,                  // module type
                                            nullptr,                          // init master
                                            nullptr,                          // init module
                                            nullptr,                          // init process
                                            nullptr,                          // init thread
                                            nullptr,                          // exit thread
                                            nullptr,                          // exit process
                                            nullptr,                          // exit master
                                            ZLV_MODULE_V1_PADDING};
