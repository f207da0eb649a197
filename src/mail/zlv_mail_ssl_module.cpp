// zlv_mail_ssl_module.cpp -- the mail TLS directives and the one TLS
// context per server that needs one: a server with a `listen ... ssl`
// address (TLS from the first byte) or with `starttls on|only` (TLS after
// STARTTLS or STLS).
//
// What is subtle:
// - A server that needs no TLS needs no certificate: the context is made
//   only when a listen or `starttls` asks for it, and the error messages
//   name the directive that did, with its file and line.
// - The ALPN callback offers only the server's own protocol, so a client
//   that asks for another is refused during the handshake.
#include "core/zlv_core.h"
#include "event/zlv_event_openssl_conf.h"
#include "mail/zlv_mail.h"

namespace {

void *zlv_mail_ssl_create_conf(zlv_conf_t *cf);
char *zlv_mail_ssl_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_mail_ssl_starttls(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_ssl_password_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_ssl_session_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_conf_enum_t zlv_mail_starttls_state[] = {
    { zlv_string("off"), ZLV_MAIL_STARTTLS_OFF },
    { zlv_string("on"), ZLV_MAIL_STARTTLS_ON },
    { zlv_string("only"), ZLV_MAIL_STARTTLS_ONLY },
    { zlv_null_string, 0 }
};

constexpr zlv_uint_t ZLV_MAIL_SSL_CONF = ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF;

zlv_command_t zlv_mail_ssl_commands[] = {

    { zlv_string("starttls"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_mail_ssl_starttls, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, starttls), zlv_mail_starttls_state },

    { zlv_string("ssl_certificate"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, certificates), nullptr },

    { zlv_string("ssl_certificate_key"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, certificate_keys), nullptr },

    { zlv_string("ssl_password_file"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_mail_ssl_password_file, ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr },

    { zlv_string("ssl_dhparam"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, dhparam), nullptr },

    { zlv_string("ssl_ecdh_curve"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, ecdh_curve), nullptr },

    { zlv_string("ssl_protocols"), ZLV_MAIL_SSL_CONF | ZLV_CONF_1MORE,
      zlv_conf_set_bitmask_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, protocols), zlv_ssl_protocol_words },

    { zlv_string("ssl_ciphers"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, ciphers), nullptr },

    { zlv_string("ssl_prefer_server_ciphers"), ZLV_MAIL_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, prefer_server_ciphers), nullptr },

    { zlv_string("ssl_session_cache"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE12,
      zlv_mail_ssl_session_cache, ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr },

    { zlv_string("ssl_session_tickets"), ZLV_MAIL_SSL_CONF | ZLV_CONF_FLAG,
      zlv_conf_set_flag_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, session_tickets), nullptr },

    { zlv_string("ssl_session_ticket_key"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_array_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, session_ticket_keys), nullptr },

    { zlv_string("ssl_session_timeout"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_sec_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, session_timeout), nullptr },

    { zlv_string("ssl_verify_client"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_enum_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, verify), zlv_ssl_verify_words },

    { zlv_string("ssl_verify_depth"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_num_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, verify_depth), nullptr },

    { zlv_string("ssl_client_certificate"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, client_certificate), nullptr },

    { zlv_string("ssl_trusted_certificate"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, trusted_certificate), nullptr },

    { zlv_string("ssl_crl"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1,
      zlv_conf_set_str_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, crl), nullptr },

    { zlv_string("ssl_conf_command"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE2,
      zlv_conf_set_keyval_slot, ZLV_MAIL_SRV_CONF_OFFSET,
      offsetof(zlv_mail_ssl_conf_t, conf_commands), nullptr },

    zlv_null_command
};

zlv_mail_module_t zlv_mail_ssl_module_ctx = {
    nullptr,                               // protocol
    nullptr,                               // create main configuration
    nullptr,                               // init main configuration
    zlv_mail_ssl_create_conf,              // create server configuration
    zlv_mail_ssl_merge_conf                // merge server configuration
};

int
zlv_mail_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                         const unsigned char *in, unsigned int inlen, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);
    auto *s = (zlv_mail_session_t *) c->data;
    auto *cscf = (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s,
                                                                         zlv_mail_core_module);

    return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen,
                                      cscf->protocol->alpn.data, cscf->protocol->alpn.len,
                                      ZLV_LOG_DEBUG_MAIL);
}

void *
zlv_mail_ssl_create_conf(zlv_conf_t *cf)
{
    auto *scf = (zlv_mail_ssl_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_ssl_conf_t));
    if (scf == nullptr) {
        return nullptr;
    }

    // protocols, listen, strings, shm_zone, file: zero at creation

    scf->prefer_server_ciphers = ZLV_CONF_UNSET;
    scf->starttls = ZLV_CONF_UNSET_UINT;
    scf->verify = ZLV_CONF_UNSET_UINT;
    scf->verify_depth = ZLV_CONF_UNSET_UINT;
    scf->builtin_session_cache = ZLV_CONF_UNSET;
    scf->session_timeout = ZLV_CONF_UNSET;
    scf->certificates = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    scf->certificate_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    scf->passwords = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    scf->conf_commands = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    scf->shm_zone = (zlv_shm_zone_t *) ZLV_CONF_UNSET_PTR;
    scf->session_tickets = ZLV_CONF_UNSET;
    scf->session_ticket_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    return scf;
}

char *
zlv_mail_ssl_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_ssl_conf_t *) parent;
    auto *conf = (zlv_mail_ssl_conf_t *) child;

    zlv_conf_merge_value(conf->prefer_server_ciphers, prev->prefer_server_ciphers, 0);
    zlv_conf_merge_uint_value(conf->starttls, prev->starttls, ZLV_MAIL_STARTTLS_OFF);
    zlv_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (ZLV_CONF_BITMASK_SET | ZLV_SSL_TLSv1 | ZLV_SSL_TLSv1_1
                                  | ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3));
    zlv_conf_merge_uint_value(conf->verify, prev->verify, ZLV_MAIL_SSL_VERIFY_OFF);
    zlv_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);
    zlv_conf_merge_value(conf->builtin_session_cache, prev->builtin_session_cache,
                         ZLV_SSL_SCACHE_NONE);
    zlv_conf_merge_value(conf->session_timeout, prev->session_timeout, 300);
    zlv_conf_merge_ptr_value(conf->certificates, prev->certificates, nullptr);
    zlv_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys, nullptr);
    zlv_conf_merge_ptr_value(conf->passwords, prev->passwords, nullptr);
    zlv_conf_merge_str_value(conf->dhparam, prev->dhparam, "");
    zlv_conf_merge_str_value(conf->ecdh_curve, prev->ecdh_curve, "auto");
    zlv_conf_merge_str_value(conf->client_certificate, prev->client_certificate, "");
    zlv_conf_merge_str_value(conf->trusted_certificate, prev->trusted_certificate, "");
    zlv_conf_merge_str_value(conf->crl, prev->crl, "");
    zlv_conf_merge_str_value(conf->ciphers, prev->ciphers, "HIGH:!aNULL:!MD5");
    zlv_conf_merge_ptr_value(conf->conf_commands, prev->conf_commands, nullptr);
    zlv_conf_merge_ptr_value(conf->shm_zone, prev->shm_zone, nullptr);
    zlv_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);
    zlv_conf_merge_ptr_value(conf->session_ticket_keys, prev->session_ticket_keys, nullptr);

    conf->ssl.log = cf->log;

    const char *mode;

    if (conf->listen) {
        mode = "listen ... ssl";

    } else if (conf->starttls != ZLV_MAIL_STARTTLS_OFF) {
        mode = "starttls";

    } else {
        return ZLV_CONF_OK;
    }

    if (conf->file == nullptr) {
        conf->file = prev->file;
        conf->line = prev->line;
    }

    if (conf->certificates == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate\" is defined for the \"%s\" directive in %s:%ui",
                      mode, conf->file, conf->line);
        return ZLV_CONF_ERROR;
    }

    if (conf->certificate_keys == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate_key\" is defined for the \"%s\" directive in %s:%ui",
                      mode, conf->file, conf->line);
        return ZLV_CONF_ERROR;
    }

    if (conf->certificate_keys->nelts < conf->certificates->nelts) {
        auto *cert = (zlv_str_t *) conf->certificates->elts;

        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate_key\" is defined for certificate \"%V\" and "
                      "the \"%s\" directive in %s:%ui",
                      &cert[conf->certificates->nelts - 1], mode, conf->file, conf->line);
        return ZLV_CONF_ERROR;
    }

    if (zlv_ssl_create(&conf->ssl, conf->protocols, nullptr) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        zlv_ssl_cleanup_ctx(&conf->ssl);
        return ZLV_CONF_ERROR;
    }

    cln->handler = zlv_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, zlv_mail_ssl_alpn_select, nullptr);

    if (zlv_ssl_ciphers(cf, &conf->ssl, &conf->ciphers, conf->prefer_server_ciphers) != ZLV_OK
        || zlv_ssl_certificates(cf, &conf->ssl, conf->certificates, conf->certificate_keys,
                                conf->passwords)
               != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    if (conf->verify) {
        if (conf->client_certificate.len == 0
            && conf->verify != ZLV_MAIL_SSL_VERIFY_OPTIONAL_NO_CA)
        {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "no ssl_client_certificate for ssl_verify_client");
            return ZLV_CONF_ERROR;
        }

        if (zlv_ssl_client_certificate(cf, &conf->ssl, &conf->client_certificate,
                                       (zlv_int_t) conf->verify_depth)
                != ZLV_OK
            || zlv_ssl_trusted_certificate(cf, &conf->ssl, &conf->trusted_certificate,
                                           (zlv_int_t) conf->verify_depth)
                   != ZLV_OK
            || zlv_ssl_crl(cf, &conf->ssl, &conf->crl) != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != ZLV_OK
        || zlv_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    static zlv_str_t sess_ctx = zlv_string("MAIL");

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

    if (zlv_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys) != ZLV_OK
        || zlv_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_mail_ssl_starttls(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_mail_ssl_conf_t *) conf;

    char *rv = zlv_conf_set_enum_slot(cf, cmd, conf);

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    if (!scf->listen) {
        scf->file = cf->conf_file->file.name.data;
        scf->line = cf->conf_file->line;
    }

    return ZLV_CONF_OK;
}

char *
zlv_mail_ssl_password_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_mail_ssl_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (scf->passwords != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    scf->passwords = zlv_ssl_read_password_file(cf, &value[1]);

    if (scf->passwords == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_mail_ssl_session_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_mail_ssl_conf_t *) conf;

    return zlv_ssl_session_cache_conf(cf, &scf->builtin_session_cache, &scf->shm_zone,
                                      &zlv_mail_ssl_module);
}

} // namespace

bool
zlv_mail_starttls_only(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (c->ssl) {
        return false;
    }

    auto *sslcf = (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);

    return sslcf->starttls == ZLV_MAIL_STARTTLS_ONLY;
}

zlv_module_t zlv_mail_ssl_module = {
    ZLV_MODULE_V1,
    &zlv_mail_ssl_module_ctx,              // module context
    zlv_mail_ssl_commands,                 // module directives
    ZLV_MAIL_MODULE,                       // module type
    nullptr,                               // init master
    nullptr,                               // init module
    nullptr,                               // init process
    nullptr,                               // init thread
    nullptr,                               // exit thread
    nullptr,                               // exit process
    nullptr,                               // exit master
    ZLV_MODULE_V1_PADDING
};
