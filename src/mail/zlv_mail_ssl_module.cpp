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

extern zlv_module_t zlv_mail_ssl_module;

namespace {

void *zlv_mail_ssl_create_conf(zlv_conf_t *cf);
char *zlv_mail_ssl_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_mail_ssl_starttls(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_conf_enum_t zlv_mail_starttls_state[] = {{zlv_string("off"), ZLV_MAIL_STARTTLS_OFF},
                                             {zlv_string("on"), ZLV_MAIL_STARTTLS_ON},
                                             {zlv_string("only"), ZLV_MAIL_STARTTLS_ONLY},
                                             {zlv_null_string, 0}};

constexpr zlv_uint_t ZLV_MAIL_SSL_CONF = ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF;

zlv_command_t zlv_mail_ssl_commands[] = {

    {zlv_string("starttls"), ZLV_MAIL_SSL_CONF | ZLV_CONF_TAKE1, zlv_mail_ssl_starttls,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_ssl_conf_t, starttls), zlv_mail_starttls_state},

    ZLV_SSL_SRV_COMMANDS(ZLV_MAIL_SSL_CONF, ZLV_MAIL_SRV_CONF_OFFSET, zlv_mail_ssl_conf_t, tls,
                         &zlv_mail_ssl_module),

    zlv_null_command};

zlv_mail_module_t zlv_mail_ssl_module_ctx = {
    nullptr,                  // protocol
    nullptr,                  // create main configuration
    nullptr,                  // init main configuration
    zlv_mail_ssl_create_conf, // create server configuration
    zlv_mail_ssl_merge_conf   // merge server configuration
};

int
zlv_mail_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                         const unsigned char *in, unsigned int inlen, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);
    auto *s = (zlv_mail_session_t *) c->data;
    auto *cscf = (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);

    return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen, cscf->protocol->alpn.data,
                                      cscf->protocol->alpn.len, ZLV_LOG_DEBUG_MAIL);
}

void *
zlv_mail_ssl_create_conf(zlv_conf_t *cf)
{
    auto *scf = (zlv_mail_ssl_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_ssl_conf_t));
    if (scf == nullptr) {
        return nullptr;
    }

    zlv_ssl_srv_conf_init(&scf->tls);
    scf->starttls = ZLV_CONF_UNSET_UINT;

    return scf;
}

char *
zlv_mail_ssl_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_ssl_conf_t *) parent;
    auto *conf = (zlv_mail_ssl_conf_t *) child;

    zlv_ssl_srv_conf_merge(cf, &conf->tls, &prev->tls);
    zlv_conf_merge_uint_value(conf->starttls, prev->starttls, ZLV_MAIL_STARTTLS_OFF);

    const char *mode;

    if (conf->tls.listen) {
        mode = "listen ... ssl";

    } else if (conf->starttls != ZLV_MAIL_STARTTLS_OFF) {
        mode = "starttls";

    } else {
        return ZLV_CONF_OK;
    }

    if (conf->tls.file == nullptr) {
        conf->tls.file = prev->tls.file;
        conf->tls.line = prev->tls.line;
    }

    if (zlv_ssl_srv_conf_need_certificates(cf, &conf->tls, mode) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_ssl_srv_hooks_t hooks{};
    hooks.session_context = "MAIL";
    hooks.alpn = zlv_mail_ssl_alpn_select;

    if (zlv_ssl_srv_conf_context(cf, &conf->tls, &hooks) != ZLV_OK) {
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

    if (!scf->tls.listen) {
        scf->tls.file = cf->conf_file->file.name.data;
        scf->tls.line = cf->conf_file->line;
    }

    return ZLV_CONF_OK;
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

zlv_module_t zlv_mail_ssl_module = {ZLV_MODULE_V1,
                                    &zlv_mail_ssl_module_ctx, // module context
                                    zlv_mail_ssl_commands,    // module directives
                                    ZLV_MAIL_MODULE,          // module type
                                    nullptr,                  // init master
                                    nullptr,                  // init module
                                    nullptr,                  // init process
                                    nullptr,                  // init thread
                                    nullptr,                  // exit thread
                                    nullptr,                  // exit process
                                    nullptr,                  // exit master
                                    ZLV_MODULE_V1_PADDING};
