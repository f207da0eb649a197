// zlv_http_ssl_module.cpp -- the HTTP TLS module: the `ssl_` directives of
// the http block and its servers, turned into one TLS context per server
// at merge time, and the application protocol choice (ALPN).
//
// The module never touches a connection; the HTTP core reads its server
// configuration. Subtle: a server inherits every setting, but gets its own
// context only when it has certificates (or rejects handshakes); contexts
// are freed by a cleanup on the configuration's pool, so a reload that
// fails leaves the running contexts alone.
#include "http/modules/zlv_http_ssl_module.h"

#include "event/zlv_event_openssl_vars.h"
#include "event/zlv_event_openssl_conf.h"

#include "core/zlv_parse.h"
#include "core/zlv_string.h"
#include "http/zlv_http_core_module.h"
#include "http/v2/zlv_http_v2.h"

#include <string_view>

namespace {

void *zlv_http_ssl_create_srv_conf(zlv_conf_t *cf);
char *zlv_http_ssl_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_ssl_password_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_ssl_session_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_ssl_conf_command_check(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_ssl_ocsp_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_conf_enum_t zlv_http_ssl_verify[] = {
    { zlv_string("off"), ZLV_HTTP_SSL_VERIFY_OFF },
    { zlv_string("on"), ZLV_HTTP_SSL_VERIFY_ON },
    { zlv_string("optional"), ZLV_HTTP_SSL_VERIFY_OPTIONAL },
    { zlv_string("optional_no_ca"), ZLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA },
    { zlv_null_string, 0 }
};

zlv_conf_enum_t zlv_http_ssl_ocsp[] = {
    { zlv_string("off"), 0 },
    { zlv_string("on"), 1 },
    { zlv_string("leaf"), 2 },
    { zlv_null_string, 0 }
};

zlv_conf_post_t zlv_http_ssl_conf_command_post = { zlv_http_ssl_conf_command_check };

#define ZLV_HTTP_SSL_CONF (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF)

zlv_command_t zlv_http_ssl_commands[] = {

    { zlv_string("ssl_certificate"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, certificates), nullptr },

    { zlv_string("ssl_certificate_key"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, certificate_keys), nullptr },

    { zlv_string("ssl_password_file"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_http_ssl_password_file, ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr },

    { zlv_string("ssl_dhparam"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, dhparam), nullptr },

    { zlv_string("ssl_ecdh_curve"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, ecdh_curve), nullptr },

    { zlv_string("ssl_protocols"), ZLV_HTTP_SSL_CONF | ZLV_CONF_1MORE,
      zlv_conf_set_bitmask_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, protocols), zlv_ssl_protocol_words },

    { zlv_string("ssl_ciphers"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, ciphers), nullptr },

    { zlv_string("ssl_buffer_size"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_size_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, buffer_size), nullptr },

    { zlv_string("ssl_verify_client"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_enum_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, verify), zlv_http_ssl_verify },

    { zlv_string("ssl_verify_depth"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_num_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, verify_depth), nullptr },

    { zlv_string("ssl_client_certificate"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, client_certificate), nullptr },

    { zlv_string("ssl_trusted_certificate"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, trusted_certificate), nullptr },

    { zlv_string("ssl_prefer_server_ciphers"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, prefer_server_ciphers), nullptr },

    { zlv_string("ssl_session_cache"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE12,
      zlv_http_ssl_session_cache, ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr },

    { zlv_string("ssl_session_tickets"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, session_tickets), nullptr },

    { zlv_string("ssl_session_ticket_key"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, session_ticket_keys), nullptr },

    { zlv_string("ssl_session_timeout"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_sec_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, session_timeout), nullptr },

    { zlv_string("ssl_crl"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, crl), nullptr },

    { zlv_string("ssl_early_data"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, early_data), nullptr },

    { zlv_string("ssl_encrypted_hello_key"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, encrypted_hello_keys), nullptr },

    { zlv_string("ssl_conf_command"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE2,
      zlv_conf_set_keyval_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, conf_commands), &zlv_http_ssl_conf_command_post },

    { zlv_string("ssl_reject_handshake"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, reject_handshake), nullptr },

    { zlv_string("ssl_ocsp"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_enum_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, ocsp), zlv_http_ssl_ocsp },

    { zlv_string("ssl_ocsp_responder"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, ocsp_responder), nullptr },

    { zlv_string("ssl_ocsp_cache"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_http_ssl_ocsp_cache, ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr },

    { zlv_string("ssl_stapling"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, stapling), nullptr },

    { zlv_string("ssl_stapling_file"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, stapling_file), nullptr },

    { zlv_string("ssl_stapling_responder"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, stapling_responder), nullptr },

    { zlv_string("ssl_stapling_verify"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET,
      offsetof(zlv_http_ssl_srv_conf_t, stapling_verify), nullptr },

    zlv_null_command
};

zlv_int_t zlv_http_ssl_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_ssl_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_ssl_module_ctx = {
    zlv_http_ssl_add_variables,       // preconfiguration
    zlv_http_ssl_init,                // postconfiguration
    nullptr,                          // create main configuration
    nullptr,                          // init main configuration
    zlv_http_ssl_create_srv_conf,     // create server configuration
    zlv_http_ssl_merge_srv_conf,      // merge server configuration
    nullptr,                          // create location configuration
    nullptr,                          // merge location configuration
};

} // namespace

zlv_module_t zlv_http_ssl_module = {
    ZLV_MODULE_V1,
    &zlv_http_ssl_module_ctx,
    zlv_http_ssl_commands,
    ZLV_HTTP_MODULE,
    nullptr,    // init_master
    nullptr,    // init_module
    nullptr,    // init_process
    nullptr,    // init_thread
    nullptr,    // exit_thread
    nullptr,    // exit_process
    nullptr,    // exit_master
    ZLV_MODULE_V1_PADDING,
};

namespace {

// The application protocols this server speaks, best first, in the
// library's length-prefixed form; "h2" only where HTTP/2 is on for the
// connection's server (the one the client named, when it named one).
constexpr unsigned char zlv_http_alpn_protos[] = "\x08http/1.1\x08http/1.0\x08http/0.9";
constexpr unsigned char zlv_http_alpn_protos_h2[] =
    ZLV_HTTP_V2_ALPN_PROTO "\x08http/1.1\x08http/1.0\x08http/0.9";

int
zlv_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                         const unsigned char *in, unsigned int inlen, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);

    if (c && zlv_http_v2_enabled((zlv_http_connection_t *) c->data)) {
        return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen,
                                          zlv_http_alpn_protos_h2,
                                          sizeof(zlv_http_alpn_protos_h2) - 1,
                                          ZLV_LOG_DEBUG_HTTP);
    }

    return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen, zlv_http_alpn_protos,
                                      sizeof(zlv_http_alpn_protos) - 1, ZLV_LOG_DEBUG_HTTP);
}

// A getter that answers a library-owned terminated text: valid (and
// cacheable) even when empty.
zlv_int_t
zlv_http_ssl_static_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_connection_t *c = r->connection;

    if (c->ssl == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t s;
    s.len = 0;
    s.data = nullptr;

    if (((zlv_ssl_variable_handler_pt) data)(c, nullptr, &s) != ZLV_OK) {
        return ZLV_ERROR;
    }

    v->len = s.data ? zlv_strlen(s.data) : 0;
    v->data = s.data ? s.data : (u_char *) "";
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}

// A getter that builds its text in the request's pool; empty is "not found".
zlv_int_t
zlv_http_ssl_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_connection_t *c = r->connection;

    if (c->ssl == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t s;

    if (((zlv_ssl_variable_handler_pt) data)(c, r->pool, &s) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (s.len == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->len = s.len;
    v->data = s.data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}

#define ZLV_HTTP_SSL_STATIC(name, getter)                                      \
    { zlv_string(name), nullptr, zlv_http_ssl_static_variable, (uintptr_t) getter, \
      ZLV_HTTP_VAR_CHANGEABLE, 0 }
#define ZLV_HTTP_SSL_POOLED(name, getter, flags)                               \
    { zlv_string(name), nullptr, zlv_http_ssl_variable, (uintptr_t) getter,   \
      ZLV_HTTP_VAR_CHANGEABLE | (flags), 0 }

zlv_http_variable_t zlv_http_ssl_vars[] = {
    ZLV_HTTP_SSL_STATIC("ssl_protocol", zlv_ssl_get_protocol),
    ZLV_HTTP_SSL_STATIC("ssl_cipher", zlv_ssl_get_cipher_name),
    ZLV_HTTP_SSL_POOLED("ssl_ciphers", zlv_ssl_get_ciphers, 0),
    ZLV_HTTP_SSL_POOLED("ssl_curve", zlv_ssl_get_curve, 0),
    ZLV_HTTP_SSL_POOLED("ssl_curves", zlv_ssl_get_curves, 0),
    ZLV_HTTP_SSL_POOLED("ssl_session_id", zlv_ssl_get_session_id, 0),
    ZLV_HTTP_SSL_POOLED("ssl_session_reused", zlv_ssl_get_session_reused, 0),
    ZLV_HTTP_SSL_POOLED("ssl_early_data", zlv_ssl_get_early_data, ZLV_HTTP_VAR_NOCACHEABLE),
    ZLV_HTTP_SSL_POOLED("ssl_encrypted_hello", zlv_ssl_get_encrypted_hello, 0),
    ZLV_HTTP_SSL_POOLED("ssl_server_name", zlv_ssl_get_server_name, 0),
    ZLV_HTTP_SSL_POOLED("ssl_alpn_protocol", zlv_ssl_get_alpn_protocol, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_cert", zlv_ssl_get_certificate, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_raw_cert", zlv_ssl_get_raw_certificate, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_escaped_cert", zlv_ssl_get_escaped_certificate, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_s_dn", zlv_ssl_get_subject_dn, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_i_dn", zlv_ssl_get_issuer_dn, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_s_dn_legacy", zlv_ssl_get_subject_dn_legacy, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_i_dn_legacy", zlv_ssl_get_issuer_dn_legacy, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_serial", zlv_ssl_get_serial_number, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_fingerprint", zlv_ssl_get_fingerprint, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_fingerprint_sha256", zlv_ssl_get_fingerprint_sha256, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_verify", zlv_ssl_get_client_verify, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_v_start", zlv_ssl_get_client_v_start, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_v_end", zlv_ssl_get_client_v_end, 0),
    ZLV_HTTP_SSL_POOLED("ssl_client_v_remain", zlv_ssl_get_client_v_remain, 0),
};

zlv_int_t
zlv_http_ssl_add_variables(zlv_conf_t *cf)
{
    for (auto &v : zlv_http_ssl_vars) {
        zlv_http_variable_t *var = zlv_http_add_variable(cf, &v.name, v.flags);
        if (var == nullptr) {
            return ZLV_ERROR;
        }

        var->get_handler = v.get_handler;
        var->data = v.data;
    }

    return ZLV_OK;
}

void *
zlv_http_ssl_create_srv_conf(zlv_conf_t *cf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) zlv_pcalloc(cf->pool,
                                                         sizeof(zlv_http_ssl_srv_conf_t));
    if (sscf == nullptr) {
        return nullptr;
    }

    sscf->prefer_server_ciphers = ZLV_CONF_UNSET;
    sscf->early_data = ZLV_CONF_UNSET;
    sscf->reject_handshake = ZLV_CONF_UNSET;
    sscf->verify = ZLV_CONF_UNSET_UINT;
    sscf->verify_depth = ZLV_CONF_UNSET_UINT;
    sscf->buffer_size = ZLV_CONF_UNSET_SIZE;
    sscf->builtin_session_cache = ZLV_CONF_UNSET;
    sscf->session_timeout = ZLV_CONF_UNSET;
    sscf->certificates = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    sscf->certificate_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    sscf->passwords = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    sscf->conf_commands = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    sscf->shm_zone = (zlv_shm_zone_t *) ZLV_CONF_UNSET_PTR;
    sscf->session_tickets = ZLV_CONF_UNSET;
    sscf->session_ticket_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    sscf->encrypted_hello_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    sscf->ocsp = ZLV_CONF_UNSET_UINT;
    sscf->ocsp_cache_zone = (zlv_shm_zone_t *) ZLV_CONF_UNSET_PTR;
    sscf->stapling = ZLV_CONF_UNSET;
    sscf->stapling_verify = ZLV_CONF_UNSET;

    return sscf;
}

bool
zlv_http_ssl_has_variable(const zlv_str_t *name)
{
    return zlv_strlchr(name->data, name->data + name->len, '$') != nullptr;
}

bool
zlv_http_ssl_names_have_variables(zlv_http_ssl_srv_conf_t *conf)
{
    if (conf->certificates == nullptr) {
        return false;
    }

    auto *names = (zlv_str_t *) conf->certificates->elts;
    auto *keys = (zlv_str_t *) conf->certificate_keys->elts;

    for (zlv_uint_t i = 0; i < conf->certificates->nelts; i++) {
        if (zlv_http_ssl_has_variable(&names[i]) || zlv_http_ssl_has_variable(&keys[i])) {
            return true;
        }
    }

    return false;
}

// Each name becomes a complex value ending in a zero byte.
zlv_int_t
zlv_http_ssl_compile_values(zlv_conf_t *cf, zlv_array_t *names, zlv_uint_t n, zlv_array_t **out)
{
    *out = zlv_array_create(cf->pool, n, sizeof(zlv_http_complex_value_t));
    if (*out == nullptr) {
        return ZLV_ERROR;
    }

    auto *name = (zlv_str_t *) names->elts;

    for (zlv_uint_t i = 0; i < n; i++) {
        auto *cv = (zlv_http_complex_value_t *) zlv_array_push(*out);
        if (cv == nullptr) {
            return ZLV_ERROR;
        }

        zlv_http_compile_complex_value_t ccv;
        zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &name[i];
        ccv.complex_value = cv;
        ccv.zero = 1;

        if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Names with variables are evaluated for each handshake; the pass phrases
// are kept for those loads in a copy of their own.
zlv_int_t
zlv_http_ssl_compile_certificates(zlv_conf_t *cf, zlv_http_ssl_srv_conf_t *conf)
{
    zlv_uint_t n = conf->certificates->nelts;

    if (zlv_http_ssl_compile_values(cf, conf->certificates, n, &conf->certificate_values)
            != ZLV_OK
        || zlv_http_ssl_compile_values(cf, conf->certificate_keys, n,
                                       &conf->certificate_key_values)
               != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    conf->passwords = zlv_ssl_preserve_passwords(cf, conf->passwords);
    if (conf->passwords == nullptr) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

char *
zlv_http_ssl_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_ssl_srv_conf_t *) parent;
    auto *conf = (zlv_http_ssl_srv_conf_t *) child;

    zlv_conf_merge_value(conf->session_timeout, prev->session_timeout, 300);
    zlv_conf_merge_value(conf->prefer_server_ciphers, prev->prefer_server_ciphers, 0);
    zlv_conf_merge_value(conf->early_data, prev->early_data, 0);
    zlv_conf_merge_value(conf->reject_handshake, prev->reject_handshake, 0);

    zlv_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (ZLV_CONF_BITMASK_SET | ZLV_SSL_TLSv1 | ZLV_SSL_TLSv1_1
                                  | ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3));

    zlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, ZLV_SSL_BUFSIZE);

    zlv_conf_merge_uint_value(conf->verify, prev->verify, ZLV_HTTP_SSL_VERIFY_OFF);
    zlv_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);

    zlv_conf_merge_ptr_value(conf->certificates, prev->certificates, nullptr);
    zlv_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys, nullptr);
    zlv_conf_merge_ptr_value(conf->passwords, prev->passwords, nullptr);

    zlv_conf_merge_str_value(conf->dhparam, prev->dhparam, "");
    zlv_conf_merge_str_value(conf->client_certificate, prev->client_certificate, "");
    zlv_conf_merge_str_value(conf->trusted_certificate, prev->trusted_certificate, "");
    zlv_conf_merge_str_value(conf->crl, prev->crl, "");
    zlv_conf_merge_str_value(conf->ecdh_curve, prev->ecdh_curve, "auto");
    zlv_conf_merge_str_value(conf->ciphers, prev->ciphers, "HIGH:!aNULL:!MD5");

    zlv_conf_merge_ptr_value(conf->conf_commands, prev->conf_commands, nullptr);

    zlv_conf_merge_value(conf->builtin_session_cache, prev->builtin_session_cache,
                         ZLV_SSL_SCACHE_NONE);
    if (conf->shm_zone == ZLV_CONF_UNSET_PTR) {
        conf->shm_zone = prev->shm_zone == ZLV_CONF_UNSET_PTR ? nullptr : prev->shm_zone;
    }

    zlv_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);
    zlv_conf_merge_ptr_value(conf->session_ticket_keys, prev->session_ticket_keys, nullptr);
    zlv_conf_merge_ptr_value(conf->encrypted_hello_keys, prev->encrypted_hello_keys, nullptr);

    zlv_conf_merge_uint_value(conf->ocsp, prev->ocsp, 0);
    zlv_conf_merge_str_value(conf->ocsp_responder, prev->ocsp_responder, "");
    zlv_conf_merge_ptr_value(conf->ocsp_cache_zone, prev->ocsp_cache_zone, nullptr);

    zlv_conf_merge_value(conf->stapling, prev->stapling, 0);
    zlv_conf_merge_value(conf->stapling_verify, prev->stapling_verify, 0);
    zlv_conf_merge_str_value(conf->stapling_file, prev->stapling_file, "");
    zlv_conf_merge_str_value(conf->stapling_responder, prev->stapling_responder, "");

    conf->ssl.log = cf->log;

    if (conf->certificates) {
        if (conf->certificate_keys == nullptr
            || conf->certificate_keys->nelts < conf->certificates->nelts)
        {
            auto *cert = (zlv_str_t *) conf->certificates->elts;
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "no \"ssl_certificate_key\" is defined for certificate \"%V\"",
                               &cert[conf->certificates->nelts - 1]);
            return ZLV_CONF_ERROR;
        }

    } else if (!conf->reject_handshake) {
        return ZLV_CONF_OK;
    }

    if (zlv_ssl_create(&conf->ssl, conf->protocols, conf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        zlv_ssl_cleanup_ctx(&conf->ssl);
        return ZLV_CONF_ERROR;
    }

    cln->handler = zlv_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    if (SSL_CTX_set_tlsext_servername_callback(conf->ssl.ctx, zlv_http_ssl_servername) == 0) {
        zlv_log_error(ZLV_LOG_WARN, cf->log, 0,
                      "zelva was built with SNI support, however, now it is linked "
                      "dynamically to an OpenSSL library which has no tlsext support, "
                      "therefore SNI is not available");
    }

    SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, zlv_http_ssl_alpn_select, nullptr);

    if (zlv_ssl_ciphers(cf, &conf->ssl, &conf->ciphers, conf->prefer_server_ciphers)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_ssl_names_have_variables(conf)) {
        // Loaded per connection by the certificate callback.
        if (zlv_http_ssl_compile_certificates(cf, conf) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        SSL_CTX_set_cert_cb(conf->ssl.ctx, zlv_http_ssl_certificate, conf);

    } else if (zlv_ssl_certificates(cf, &conf->ssl, conf->certificates, conf->certificate_keys,
                                    conf->passwords)
               != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    conf->ssl.buffer_size = conf->buffer_size;

    if (conf->verify) {
        if (conf->verify != ZLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA
            && conf->client_certificate.len == 0)
        {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "no ssl_client_certificate for ssl_verify_client");
            return ZLV_CONF_ERROR;
        }

        if (zlv_ssl_client_certificate(cf, &conf->ssl, &conf->client_certificate,
                                       (zlv_int_t) conf->verify_depth)
            != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_ssl_trusted_certificate(cf, &conf->ssl, &conf->trusted_certificate,
                                    (zlv_int_t) conf->verify_depth)
            != ZLV_OK
        || zlv_ssl_crl(cf, &conf->ssl, &conf->crl) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    if (conf->ocsp) {
        if (conf->verify == ZLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "\"ssl_ocsp\" is incompatible with "
                               "\"ssl_verify_client optional_no_ca\"");
            return ZLV_CONF_ERROR;
        }

        if (zlv_ssl_ocsp(cf, &conf->ssl, &conf->ocsp_responder, conf->ocsp,
                         conf->ocsp_cache_zone)
            != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != ZLV_OK
        || zlv_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    static zlv_str_t sess_ctx = zlv_string("HTTP");

    if (zlv_ssl_session_cache(&conf->ssl, &sess_ctx, conf->certificates,
                              conf->builtin_session_cache, conf->shm_zone,
                              conf->session_timeout)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    if (zlv_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    if (conf->stapling
        && zlv_ssl_stapling(cf, &conf->ssl, &conf->stapling_file, &conf->stapling_responder,
                            conf->stapling_verify)
               != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    if (zlv_ssl_early_data(cf, &conf->ssl, conf->early_data) != ZLV_OK
        || zlv_ssl_encrypted_hello_keys(cf, &conf->ssl, conf->encrypted_hello_keys) != ZLV_OK
        || zlv_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Whether the server can answer a handshake: a certificate, or a refusal.
bool
zlv_http_ssl_can_answer(zlv_http_core_srv_conf_t *cscf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) cscf->ctx->srv_conf[zlv_http_ssl_module.ctx_index];

    return sscf->certificates != nullptr || sscf->reject_handshake;
}

// Stapling fetches and client checks resolve responders with the
// server's own resolver.
zlv_int_t
zlv_http_ssl_ocsp_resolvers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf)
{
    auto **cscfp = (zlv_http_core_srv_conf_t **) cmcf->servers.elts;

    for (zlv_uint_t s = 0; s < cmcf->servers.nelts; s++) {
        auto *sscf = (zlv_http_ssl_srv_conf_t *)
            cscfp[s]->ctx->srv_conf[zlv_http_ssl_module.ctx_index];

        if (sscf->ssl.ctx == nullptr) {
            continue;
        }

        auto *clcf = (zlv_http_core_loc_conf_t *)
            cscfp[s]->ctx->loc_conf[zlv_http_core_module.ctx_index];

        if (sscf->stapling
            && zlv_ssl_stapling_resolver(cf, &sscf->ssl, clcf->resolver, clcf->resolver_timeout)
                   != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        if (sscf->ocsp
            && zlv_ssl_ocsp_resolver(cf, &sscf->ssl, clcf->resolver, clcf->resolver_timeout)
                   != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Every "ssl" address must be able to answer a handshake: its default
// server has a certificate, or it refuses handshakes and then so must
// every server of the address that has no certificate (a client naming
// such a server would otherwise meet a context without one). Run as the
// module's postconfiguration, so that the failure is an ordinary failed
// load, before -t reports the syntax as ok.
zlv_int_t
zlv_http_ssl_init(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    if (zlv_http_ssl_ocsp_resolvers(cf, cmcf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (cmcf->ports == nullptr) {
        return ZLV_OK;
    }

    auto *port = (zlv_http_conf_port_t *) cmcf->ports->elts;

    for (zlv_uint_t p = 0; p < cmcf->ports->nelts; p++) {
        auto *addr = (zlv_http_conf_addr_t *) port[p].addrs.elts;

        for (zlv_uint_t a = 0; a < port[p].addrs.nelts; a++) {
            if (!addr[a].opt.ssl) {
                continue;
            }

            zlv_http_core_srv_conf_t *dflt = addr[a].default_server;
            auto *sscf =
                (zlv_http_ssl_srv_conf_t *) dflt->ctx->srv_conf[zlv_http_ssl_module.ctx_index];

            if (sscf->certificates) {
                continue;
            }

            // The server that cannot answer, if any.
            zlv_http_core_srv_conf_t *bad = nullptr;

            if (!sscf->reject_handshake) {
                bad = dflt;

            } else {
                auto **cscfp = (zlv_http_core_srv_conf_t **) addr[a].servers.elts;

                for (zlv_uint_t s = 0; s < addr[a].servers.nelts; s++) {
                    if (!zlv_http_ssl_can_answer(cscfp[s])) {
                        bad = cscfp[s];
                        break;
                    }
                }
            }

            if (bad == nullptr) {
                continue;
            }

            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "no \"ssl_certificate\" is defined for the \"listen ... %s\" "
                          "directive in %s:%ui",
                          "ssl", bad->file_name, bad->line);
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

char *
zlv_http_ssl_password_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) conf;

    if (sscf->passwords != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    sscf->passwords = zlv_ssl_read_password_file(cf, &value[1]);
    if (sscf->passwords == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_ssl_session_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) conf;

    return zlv_ssl_session_cache_conf(cf, &sscf->builtin_session_cache, &sscf->shm_zone,
                                      &zlv_http_ssl_module);
}

char *
zlv_http_ssl_ocsp_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t *v = &value[1];

    if (sscf->ocsp_cache_zone != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (v->len == 3 && zlv_strcmp(v->data, "off") == 0) {
        sscf->ocsp_cache_zone = nullptr;
        return ZLV_CONF_OK;
    }

    if (v->len <= sizeof("shared:") - 1
        || zlv_strncmp(v->data, "shared:", sizeof("shared:") - 1) != 0)
    {
        goto invalid;
    }

    {
        std::string_view arg((const char *) v->data, v->len);
        size_t colon = arg.find(':', sizeof("shared:") - 1);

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
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "OCSP cache \"%V\" is too small", v);
            return ZLV_CONF_ERROR;
        }

        // The context record is the tag: a session cache of the same name
        // is another zone's owner and cannot be shared with.
        sscf->ocsp_cache_zone = zlv_shared_memory_add(cf, &name, (size_t) size,
                                                      &zlv_http_ssl_module_ctx);
        if (sscf->ocsp_cache_zone == nullptr) {
            return ZLV_CONF_ERROR;
        }

        sscf->ocsp_cache_zone->init = zlv_ssl_ocsp_cache_init;
    }

    return ZLV_CONF_OK;

invalid:

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid OCSP cache \"%V\"", v);

    return ZLV_CONF_ERROR;
}

char *
zlv_http_ssl_conf_command_check(zlv_conf_t *cf, void *post, void *data)
{
    return ZLV_CONF_OK;
}

} // namespace
