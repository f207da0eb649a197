// zlv_mail_pop3_module.cpp -- the POP3 protocol descriptor, the
// `pop3_capabilities` and `pop3_auth` directives, and the CAPA and AUTH
// replies built from them at configuration time.
//
// Subtle: LOGIN has no word of its own in `pop3_auth`; it is on whenever
// PLAIN is. The reply used while TLS is required and not yet active drops
// USER and the SASL line, since neither may be used before STLS.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

void *zlv_mail_pop3_create_srv_conf(zlv_conf_t *cf);
char *zlv_mail_pop3_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);

zlv_str_t zlv_mail_pop3_default_capabilities[] = {zlv_string("TOP"), zlv_string("USER"),
                                                  zlv_string("UIDL"), zlv_string("RESP-CODES"),
                                                  zlv_null_string};

zlv_conf_bitmask_t zlv_mail_pop3_auth_methods[] = {
    {zlv_string("plain"), ZLV_MAIL_AUTH_PLAIN_ENABLED},
    {zlv_string("apop"), ZLV_MAIL_AUTH_APOP_ENABLED},
    {zlv_string("cram-md5"), ZLV_MAIL_AUTH_CRAM_MD5_ENABLED},
    {zlv_string("external"), ZLV_MAIL_AUTH_EXTERNAL_ENABLED},
    {zlv_string("xoauth2"), ZLV_MAIL_AUTH_XOAUTH2_ENABLED},
    {zlv_string("oauthbearer"), ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED},
    {zlv_null_string, 0}};

zlv_mail_protocol_t zlv_mail_pop3_protocol = {zlv_string("pop3"),
                                              zlv_string("\x04pop3"),
                                              {110, 995, 0, 0},
                                              ZLV_MAIL_POP3_PROTOCOL,

                                              zlv_mail_pop3_init_session,
                                              zlv_mail_pop3_init_protocol,
                                              zlv_mail_pop3_parse_command,
                                              zlv_mail_pop3_auth_state,

                                              zlv_string("-ERR internal server error" CRLF),
                                              zlv_string("-ERR SSL certificate error" CRLF),
                                              zlv_string("-ERR No required SSL certificate" CRLF)};

zlv_command_t zlv_mail_pop3_commands[] = {

    {zlv_string("pop3_capabilities"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE,
     zlv_mail_capabilities, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_pop3_srv_conf_t, capabilities), nullptr},

    {zlv_string("pop3_auth"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE,
     zlv_conf_set_bitmask_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_pop3_srv_conf_t, auth_methods), &zlv_mail_pop3_auth_methods},

    zlv_null_command};

zlv_mail_module_t zlv_mail_pop3_module_ctx = {
    &zlv_mail_pop3_protocol,       // protocol
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    zlv_mail_pop3_create_srv_conf, // create server configuration
    zlv_mail_pop3_merge_srv_conf   // merge server configuration
};

void *
zlv_mail_pop3_create_srv_conf(zlv_conf_t *cf)
{
    auto *pscf =
        (zlv_mail_pop3_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_pop3_srv_conf_t));
    if (pscf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&pscf->capabilities, cf->pool, 4, sizeof(zlv_str_t)) != ZLV_OK) {
        return nullptr;
    }

    return pscf;
}

char *
zlv_mail_pop3_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_pop3_srv_conf_t *) parent;
    auto *conf = (zlv_mail_pop3_srv_conf_t *) child;

    zlv_conf_merge_bitmask_value(conf->auth_methods, prev->auth_methods,
                                 (ZLV_CONF_BITMASK_SET | ZLV_MAIL_AUTH_PLAIN_ENABLED));

    if (conf->auth_methods & ZLV_MAIL_AUTH_PLAIN_ENABLED) {
        conf->auth_methods |= ZLV_MAIL_AUTH_LOGIN_ENABLED;
    }

    if (zlv_mail_merge_capabilities(&conf->capabilities, &prev->capabilities,
                                    zlv_mail_pop3_default_capabilities)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    auto *caps = (zlv_str_t *) conf->capabilities.elts;

    // CAPA: the capabilities, the SASL line, ".".
    zlv_mail_text_t t = {cf->pool, {0, nullptr}, 0, false};

    zlv_mail_text_cstr(&t, "+OK Capability list follows" CRLF);

    for (zlv_uint_t i = 0; i < conf->capabilities.nelts; i++) {
        zlv_mail_text_str(&t, &caps[i]);
        zlv_mail_text_cstr(&t, CRLF);
    }

    zlv_mail_text_cstr(&t, "SASL");

    zlv_mail_text_auth_names(&t, conf->auth_methods, " ", "");

    zlv_mail_text_cstr(&t, CRLF);

    size_t without_end = t.text.len;

    zlv_mail_text_cstr(&t, "." CRLF);

    conf->capability = t.text;

    // The same with STLS before the final ".".
    zlv_mail_text_t st = {cf->pool, {0, nullptr}, 0, false};

    zlv_mail_text_add(&st, t.text.data, without_end);
    zlv_mail_text_cstr(&st, "STLS" CRLF "." CRLF);

    conf->starttls_capability = st.text;

    // Before STLS on a "starttls only" server: no USER, no SASL.
    zlv_mail_text_t so = {cf->pool, {0, nullptr}, 0, false};

    zlv_mail_text_cstr(&so, "+OK Capability list follows" CRLF);

    for (zlv_uint_t i = 0; i < conf->capabilities.nelts; i++) {
        if (caps[i].len == 4 && zlv_strncasecmp(caps[i].data, (u_char *) "USER", 4) == 0) {
            continue;
        }

        zlv_mail_text_str(&so, &caps[i]);
        zlv_mail_text_cstr(&so, CRLF);
    }

    zlv_mail_text_cstr(&so, "STLS" CRLF "." CRLF);

    conf->starttls_only_capability = so.text;

    // The answer to AUTH without a mechanism.
    zlv_mail_text_t au = {cf->pool, {0, nullptr}, 0, false};

    zlv_mail_text_cstr(&au, "+OK methods supported:" CRLF);

    zlv_mail_text_auth_names(&au, conf->auth_methods, "", CRLF);

    zlv_mail_text_cstr(&au, "." CRLF);

    conf->auth_capability = au.text;

    if (t.failed || st.failed || so.failed || au.failed) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_mail_pop3_module = {ZLV_MODULE_V1,
                                     &zlv_mail_pop3_module_ctx, // module context
                                     zlv_mail_pop3_commands,    // module directives
                                     ZLV_MAIL_MODULE,           // module type
                                     nullptr,                   // init master
                                     nullptr,                   // init module
                                     nullptr,                   // init process
                                     nullptr,                   // init thread
                                     nullptr,                   // exit thread
                                     nullptr,                   // exit process
                                     nullptr,                   // exit master
                                     ZLV_MODULE_V1_PADDING};
