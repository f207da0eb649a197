// zlv_event_openssl_conf.cpp -- the `ssl_session_cache` directive of the
// TLS server modules of every protocol (HTTP, mail, stream).
//
// Subtle: naming only a shared zone keeps the library's own per-worker
// cache out (ZLV_SSL_SCACHE_NO_BUILTIN); the zone is owned by the module
// whose tag is given, so two protocols may each have a zone of one name
// only when it is the same zone.
#include "core/zlv_core.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_event_openssl_conf.h"

#include <string_view>

zlv_conf_bitmask_t zlv_ssl_protocol_words[] = {
    { zlv_string("SSLv2"), ZLV_SSL_SSLv2 },
    { zlv_string("SSLv3"), ZLV_SSL_SSLv3 },
    { zlv_string("TLSv1"), ZLV_SSL_TLSv1 },
    { zlv_string("TLSv1.1"), ZLV_SSL_TLSv1_1 },
    { zlv_string("TLSv1.2"), ZLV_SSL_TLSv1_2 },
    { zlv_string("TLSv1.3"), ZLV_SSL_TLSv1_3 },
    { zlv_null_string, 0 }
};

zlv_conf_enum_t zlv_ssl_verify_words[] = {
    { zlv_string("off"), 0 },
    { zlv_string("on"), 1 },
    { zlv_string("optional"), 2 },
    { zlv_string("optional_no_ca"), 3 },
    { zlv_null_string, 0 }
};

int
zlv_ssl_alpn_select_one_of(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                           const unsigned char *in, unsigned int inlen,
                           const unsigned char *protos, size_t protos_len, zlv_uint_t debug)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);

    if (c && (c->log->log_level & debug)) {
        for (unsigned int i = 0; i < inlen; i += in[i] + 1) {
            zlv_log_debug(debug, c->log, 0, "SSL ALPN supported by client: %*s",
                          (size_t) in[i], &in[i + 1]);
        }
    }

    unsigned char *sel;

    if (SSL_select_next_proto(&sel, outlen, protos, (unsigned int) protos_len, in, inlen)
        != OPENSSL_NPN_NEGOTIATED)
    {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    *out = sel;

    if (c) {
        zlv_log_debug(debug, c->log, 0, "SSL ALPN selected: %*s", (size_t) *outlen, *out);
    }

    return SSL_TLSEXT_ERR_OK;
}

char *
zlv_ssl_session_cache_conf(zlv_conf_t *cf, zlv_int_t *builtin, zlv_shm_zone_t **shm_zone,
                           void *tag)
{    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t *v = nullptr;
    bool shared = false;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        v = &value[i];

        if (v->len == 3 && zlv_strcmp(v->data, "off") == 0) {
            *builtin = ZLV_SSL_SCACHE_OFF;
            continue;
        }

        if (v->len == 4 && zlv_strcmp(v->data, "none") == 0) {
            *builtin = ZLV_SSL_SCACHE_NONE;
            continue;
        }

        if (v->len == 7 && zlv_strcmp(v->data, "builtin") == 0) {
            *builtin = ZLV_SSL_SCACHE_BUILTIN_DEFAULT;
            continue;
        }

        if (v->len > sizeof("builtin:") - 1
            && zlv_strncmp(v->data, "builtin:", sizeof("builtin:") - 1) == 0)
        {
            zlv_int_t n = zlv_atoi(v->data + sizeof("builtin:") - 1,
                                   v->len - (sizeof("builtin:") - 1));
            if (n == ZLV_ERROR) {
                goto invalid;
            }

            *builtin = n;
            continue;
        }

        if (v->len > sizeof("shared:") - 1
            && zlv_strncmp(v->data, "shared:", sizeof("shared:") - 1) == 0)
        {
            std::string_view arg((const char *) v->data, v->len);
            size_t colon = arg.find(':', sizeof("shared:") - 1);

            // A name, then ":" and a size.
            if (colon == std::string_view::npos || colon == sizeof("shared:") - 1
                || colon + 1 == arg.size())
            {
                goto invalid;
            }

            zlv_str_t name;
            name.data = v->data + sizeof("shared:") - 1;
            name.len = colon - (sizeof("shared:") - 1);

            zlv_str_t size_text;
            size_text.data = v->data + colon + 1;
            size_text.len = v->len - colon - 1;

            ssize_t size = zlv_parse_size(&size_text);
            if (size == ZLV_ERROR) {
                goto invalid;
            }

            if (size < (ssize_t) (8 * zlv_pagesize)) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "session cache \"%V\" is too small", v);
                return ZLV_CONF_ERROR;
            }

            *shm_zone = zlv_shared_memory_add(cf, &name, (size_t) size, tag);
            if (*shm_zone == nullptr) {
                return ZLV_CONF_ERROR;
            }

            (*shm_zone)->init = zlv_ssl_session_cache_init;
            shared = true;
            continue;
        }

        goto invalid;
    }

    // Only a shared zone named: the library's own cache stays out.
    if (shared && *builtin == ZLV_CONF_UNSET) {
        *builtin = ZLV_SSL_SCACHE_NO_BUILTIN;
    }

    return ZLV_CONF_OK;

invalid:

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid session cache \"%V\"", v);

    return ZLV_CONF_ERROR;
}

