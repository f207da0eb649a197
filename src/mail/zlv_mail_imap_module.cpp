// zlv_mail_imap_module.cpp -- the IMAP protocol descriptor, the
// `imap_client_buffer`, `imap_capabilities` and `imap_auth` directives, and
// the untagged CAPABILITY lines built from them at configuration time.
//
// Subtle: the line used while TLS is required and not yet active names no
// AUTH= mechanism and says LOGINDISABLED, since no login may be made
// before STARTTLS.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// The two functions are declared ahead because the module context below stores their addresses
// before they are defined.
void *zlv_mail_imap_create_srv_conf(zlv_conf_t *cf);
char *zlv_mail_imap_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);

// The list is passed on without a count, so the null string must stay last to mark its end.
zlv_str_t zlv_mail_imap_default_capabilities[] = {zlv_string("IMAP4"), zlv_string("IMAP4rev1"),
                                                  zlv_string("UIDPLUS"), zlv_null_string};

// Maps the words accepted by `imap_auth` to bits in auth_methods. Those bits later select the
// AUTH= names in the capability lines and are handed to the shared code when a client sends
// AUTHENTICATE. The null entry ends the table.
zlv_conf_bitmask_t zlv_mail_imap_auth_methods[] = {
    {zlv_string("plain"), ZLV_MAIL_AUTH_PLAIN_ENABLED},
    {zlv_string("login"), ZLV_MAIL_AUTH_LOGIN_ENABLED},
    {zlv_string("cram-md5"), ZLV_MAIL_AUTH_CRAM_MD5_ENABLED},
    {zlv_string("external"), ZLV_MAIL_AUTH_EXTERNAL_ENABLED},
    {zlv_string("xoauth2"), ZLV_MAIL_AUTH_XOAUTH2_ENABLED},
    {zlv_string("oauthbearer"), ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED},
    {zlv_null_string, 0}};

// In the second string the byte \x04 is the length of "imap", the form in which ALPN lists
// protocol names. The three error replies at the end carry their own "* ", as they are complete
// lines without a client tag.
zlv_mail_protocol_t zlv_mail_imap_protocol = {zlv_string("imap"),
                                              zlv_string("\x04imap"),
                                              {143, 993, 0, 0},
                                              ZLV_MAIL_IMAP_PROTOCOL,

                                              zlv_mail_imap_init_session,
                                              zlv_mail_imap_init_protocol,
                                              zlv_mail_imap_parse_command,
                                              zlv_mail_imap_auth_state,

                                              zlv_string("* BAD internal server error" CRLF),
                                              zlv_string("* BYE SSL certificate error" CRLF),
                                              zlv_string("* BYE No required SSL certificate" CRLF)};

// Each directive is allowed at both the mail and the server level, which is why the values are
// merged below. The buffer size takes one argument, the other two take one or more.
zlv_command_t zlv_mail_imap_commands[] = {

    {zlv_string("imap_client_buffer"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_imap_srv_conf_t, client_buffer_size), nullptr},

    {zlv_string("imap_capabilities"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE,
     zlv_mail_capabilities, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_imap_srv_conf_t, capabilities), nullptr},

    {zlv_string("imap_auth"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE,
     zlv_conf_set_bitmask_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_imap_srv_conf_t, auth_methods), &zlv_mail_imap_auth_methods},

    zlv_null_command};

zlv_mail_module_t zlv_mail_imap_module_ctx = {
    &zlv_mail_imap_protocol,       // protocol
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    zlv_mail_imap_create_srv_conf, // create server configuration
    zlv_mail_imap_merge_srv_conf   // merge server configuration
};

// The zeroed memory leaves auth_methods without bits and the three capability lines empty until
// the merge. The buffer size needs its own marker to show that it was not configured.
void *
zlv_mail_imap_create_srv_conf(zlv_conf_t *cf)
{
    auto *iscf =
        (zlv_mail_imap_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_imap_srv_conf_t));
    if (iscf == nullptr) {
        return nullptr;
    }

    iscf->client_buffer_size = ZLV_CONF_UNSET_SIZE;

    if (zlv_array_init(&iscf->capabilities, cf->pool, 4, sizeof(zlv_str_t)) != ZLV_OK) {
        return nullptr;
    }

    return iscf;
}

// Settles the three settings first and then builds the capability lines from the results, so the
// order matters. Doing this at configuration time lets the handler answer CAPABILITY by just
// picking a ready string.
char *
zlv_mail_imap_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_imap_srv_conf_t *) parent;
    auto *conf = (zlv_mail_imap_srv_conf_t *) child;

    // The buffer defaults to one memory page.
    zlv_conf_merge_size_value(conf->client_buffer_size, prev->client_buffer_size,
                              (size_t) zlv_pagesize);

    // Without any `imap_auth`, only the plain mechanism is enabled.
    zlv_conf_merge_bitmask_value(conf->auth_methods, prev->auth_methods,
                                 (ZLV_CONF_BITMASK_SET | ZLV_MAIL_AUTH_PLAIN_ENABLED));

    if (zlv_mail_merge_capabilities(&conf->capabilities, &prev->capabilities,
                                    zlv_mail_imap_default_capabilities)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // Taken after the merge, because the merge may give the array new elements.
    auto *caps = (zlv_str_t *) conf->capabilities.elts;

    // The builder records an allocation failure in its failed flag, so the appends below go
    // unchecked and one test at the end covers them.
    zlv_mail_text_t t = {cf->pool, {0, nullptr}, 0, false};

    zlv_mail_text_cstr(&t, "* CAPABILITY");

    // Each name brings its own leading space, so the default list gives "* CAPABILITY IMAP4
    // IMAP4rev1 UIDPLUS".
    for (zlv_uint_t i = 0; i < conf->capabilities.nelts; i++) {
        zlv_mail_text_cstr(&t, " ");
        zlv_mail_text_str(&t, &caps[i]);
    }

    // Marks the end of the part without AUTH= names, 36 bytes for the default list. A length is
    // kept and not a pointer, since the text may move as it grows.
    size_t plain_len = t.text.len;

    zlv_mail_text_auth_names(&t, conf->auth_methods, " AUTH=", "");

    // Taken before the line end is added, so that STARTTLS can follow the last mechanism on the
    // same line. With the default list and " AUTH=PLAIN" it is 36 + 11 = 47.
    size_t auth_len = t.text.len;

    zlv_mail_text_cstr(&t, CRLF);

    conf->capability = t.text;

    // A second builder is needed because conf->capability already refers to the text of the first,
    // which must stay as it is.
    zlv_mail_text_t st = {cf->pool, {0, nullptr}, 0, false};

    zlv_mail_text_add(&st, t.text.data, auth_len);
    zlv_mail_text_cstr(&st, " STARTTLS" CRLF);

    conf->starttls_capability = st.text;

    zlv_mail_text_t so = {cf->pool, {0, nullptr}, 0, false};

    // Stopping at plain_len instead of auth_len is what leaves out the AUTH= names.
    zlv_mail_text_add(&so, t.text.data, plain_len);
    zlv_mail_text_cstr(&so, " STARTTLS LOGINDISABLED" CRLF);

    conf->starttls_only_capability = so.text;

    // The strings are stored before this test, but a failure in any of the three builders still
    // makes the merge return an error.
    if (t.failed || st.failed || so.failed) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace

// No process or thread hooks are set: the module works through its directives, the configuration
// functions and the protocol descriptor in its context.
zlv_module_t zlv_mail_imap_module = {ZLV_MODULE_V1,
                                     &zlv_mail_imap_module_ctx, // module context
                                     zlv_mail_imap_commands,    // module directives
                                     ZLV_MAIL_MODULE,           // module type
                                     nullptr,                   // init master
                                     nullptr,                   // init module
                                     nullptr,                   // init process
                                     nullptr,                   // init thread
                                     nullptr,                   // exit thread
                                     nullptr,                   // exit process
                                     nullptr,                   // exit master
                                     ZLV_MODULE_V1_PADDING};
