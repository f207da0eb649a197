// zlv_mail_smtp_module.cpp -- the SMTP protocol descriptor, the
// `smtp_client_buffer`, `smtp_greeting_delay`, `smtp_capabilities` and
// `smtp_auth` directives, and the greeting, HELO and EHLO replies built
// from them and the server's name at configuration time.
//
// Subtle: the EHLO reply's last line has a space after its code and every
// other a dash; the STARTTLS variants move that space to their own last
// line, and the "starttls only" one drops the AUTH line.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// Defines the SMTP protocol and its directives for the mail core, and prepares the fixed replies
// once per server so that a session only has to point s->out at one. Creation leaves settings
// marked as unset, and the merge fills them from the outer level or a default before it builds any
// text from them. The EHLO reply is built first in its plain form, and both STARTTLS forms are
// then derived from that text by copying it and adjusting one byte. Text errors collect in each
// builder's failed flag, which is checked before the merge succeeds.
void *zlv_mail_smtp_create_srv_conf(zlv_conf_t *cf);
char *zlv_mail_smtp_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);

// Names accepted by `smtp_auth`, each with its bit. "none" is no mechanism but permits MAIL and
// RCPT without AUTH. The null entry ends the list.
zlv_conf_bitmask_t zlv_mail_smtp_auth_methods[] = {
    {zlv_string("plain"), ZLV_MAIL_AUTH_PLAIN_ENABLED},
    {zlv_string("login"), ZLV_MAIL_AUTH_LOGIN_ENABLED},
    {zlv_string("cram-md5"), ZLV_MAIL_AUTH_CRAM_MD5_ENABLED},
    {zlv_string("external"), ZLV_MAIL_AUTH_EXTERNAL_ENABLED},
    {zlv_string("xoauth2"), ZLV_MAIL_AUTH_XOAUTH2_ENABLED},
    {zlv_string("oauthbearer"), ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED},
    {zlv_string("none"), ZLV_MAIL_AUTH_NONE_ENABLED},
    {zlv_null_string, 0}};

// Initialized by position. The second string is in ALPN wire form, a length byte of 4 before the
// four letters, and must be changed together with the name; the TLS module passes it to its ALPN
// callback as it is.
zlv_mail_protocol_t zlv_mail_smtp_protocol = {
    zlv_string("smtp"),
    zlv_string("\x04smtp"),
    {25, 465, 587, 0},
    ZLV_MAIL_SMTP_PROTOCOL,

    zlv_mail_smtp_init_session,
    zlv_mail_smtp_init_protocol,
    zlv_mail_smtp_parse_command,
    zlv_mail_smtp_auth_state,

    zlv_string("451 4.3.2 Internal server error" CRLF),
    zlv_string("421 4.7.1 SSL certificate error" CRLF),
    zlv_string("421 4.7.1 No required SSL certificate" CRLF)};

zlv_command_t zlv_mail_smtp_commands[] = {

    {zlv_string("smtp_client_buffer"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_smtp_srv_conf_t, client_buffer_size), nullptr},

    {zlv_string("smtp_greeting_delay"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_smtp_srv_conf_t, greeting_delay), nullptr},

    {zlv_string("smtp_capabilities"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE,
     zlv_mail_capabilities, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_smtp_srv_conf_t, capabilities), nullptr},

    {zlv_string("smtp_auth"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE,
     zlv_conf_set_bitmask_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_smtp_srv_conf_t, auth_methods), &zlv_mail_smtp_auth_methods},

    zlv_null_command};

zlv_mail_module_t zlv_mail_smtp_module_ctx = {
    &zlv_mail_smtp_protocol,       // protocol
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    zlv_mail_smtp_create_srv_conf, // create server configuration
    zlv_mail_smtp_merge_srv_conf   // merge server configuration
};

void *
zlv_mail_smtp_create_srv_conf(zlv_conf_t *cf)
{
    auto *sscf =
        (zlv_mail_smtp_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_smtp_srv_conf_t));
    if (sscf == nullptr) {
        return nullptr;
    }

    // The unset marks let the merge tell "not configured" from a real value, such as a greeting
    // delay of 0. auth_methods gets no mark and stays at the zero from zlv_pcalloc.
    sscf->client_buffer_size = ZLV_CONF_UNSET_SIZE;
    sscf->greeting_delay = ZLV_CONF_UNSET_MSEC;

    if (zlv_array_init(&sscf->capabilities, cf->pool, 4, sizeof(zlv_str_t)) != ZLV_OK) {
        return nullptr;
    }

    return sscf;
}

char *
zlv_mail_smtp_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_smtp_srv_conf_t *) parent;
    auto *conf = (zlv_mail_smtp_srv_conf_t *) child;

    zlv_conf_merge_size_value(conf->client_buffer_size, prev->client_buffer_size,
                              (size_t) zlv_pagesize);
    zlv_conf_merge_msec_value(conf->greeting_delay, prev->greeting_delay, 0);
    // With no `smtp_auth` at either level, PLAIN and LOGIN are allowed, and MAIL without
    // authentication is not.
    zlv_conf_merge_bitmask_value(
        conf->auth_methods, prev->auth_methods,
        (ZLV_CONF_BITMASK_SET | ZLV_MAIL_AUTH_PLAIN_ENABLED | ZLV_MAIL_AUTH_LOGIN_ENABLED));

    auto *cscf =
        (zlv_mail_core_srv_conf_t *) zlv_mail_conf_get_module_srv_conf(cf, zlv_mail_core_module);
    // The name is copied into the replies below, so it must be final by now; a later change would
    // not reach them.
    zlv_str_t *name = &cscf->server_name;

    zlv_mail_text_t g = {cf->pool, {0, nullptr}, 0, false};
    zlv_mail_text_cstr(&g, "220 ");
    zlv_mail_text_str(&g, name);
    zlv_mail_text_cstr(&g, " ESMTP ready" CRLF);
    conf->greeting = g.text;

    zlv_mail_text_t h = {cf->pool, {0, nullptr}, 0, false};
    zlv_mail_text_cstr(&h, "250 ");
    zlv_mail_text_str(&h, name);
    zlv_mail_text_cstr(&h, CRLF);
    conf->server_name = h.text;

    // Done before caps is taken, because merging may give the array other elements.
    if (zlv_mail_merge_capabilities(&conf->capabilities, &prev->capabilities, nullptr) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *caps = (zlv_str_t *) conf->capabilities.elts;

    // Every line with a dash after its code; the last one's becomes a space.
    zlv_mail_text_t t = {cf->pool, {0, nullptr}, 0, false};
    // Offset of the line that ends the reply so far. It starts at 0, so with no capabilities and
    // no AUTH the name line itself becomes the last.
    size_t last_line = 0;

    zlv_mail_text_cstr(&t, "250-");
    zlv_mail_text_str(&t, name);
    zlv_mail_text_cstr(&t, CRLF);

    for (zlv_uint_t i = 0; i < conf->capabilities.nelts; i++) {
        // With the name "mx" the first line takes 8 bytes, so a first capability starts at 8; if
        // it is "SIZE 10", its line takes 13 bytes and the next one starts at 21.
        last_line = t.text.len;
        zlv_mail_text_cstr(&t, "250-");
        zlv_mail_text_str(&t, &caps[i]);
        zlv_mail_text_cstr(&t, CRLF);
    }

    // Marks both where a useless AUTH line is cut off and where the "starttls only" reply stops
    // copying.
    size_t before_auth = t.text.len;

    // The AUTH line goes again when no mechanism has a name ("none" alone).
    zlv_mail_text_cstr(&t, "250 AUTH");

    bool auth = zlv_mail_text_auth_names(&t, conf->auth_methods, " ", "") != 0;

    if (auth) {
        last_line = before_auth;
        zlv_mail_text_cstr(&t, CRLF);
    } else {
        // Only the length goes back, so the next text overwrites the AUTH bytes; last_line still
        // points at the line before.
        t.text.len = before_auth;
    }

    // Must come before the write below, since after a failed append the text may not reach that
    // offset.
    if (t.failed) {
        return ZLV_CONF_ERROR;
    }

    // Byte 3 of a line is the one after its three-digit code. In the example without AUTH this is
    // offset 8 + 3 = 11. The AUTH line was written with a space, so there nothing changes.
    t.text.data[last_line + 3] = ' ';

    conf->capability = t.text;

    zlv_mail_text_t st = {cf->pool, {0, nullptr}, 0, false};
    zlv_mail_text_str(&st, &t.text);
    zlv_mail_text_cstr(&st, "250 STARTTLS" CRLF);

    if (st.failed) {
        return ZLV_CONF_ERROR;
    }

    // STARTTLS now ends the reply, so the former last line gets its dash back. The change is made
    // in the copy; conf->capability keeps its space.
    st.text.data[last_line + 3] = '-';
    conf->starttls_capability = st.text;

    zlv_mail_text_t so = {cf->pool, {0, nullptr}, 0, false};
    zlv_mail_text_add(&so, t.text.data, before_auth);
    zlv_mail_text_cstr(&so, "250 STARTTLS" CRLF);

    if (so.failed) {
        return ZLV_CONF_ERROR;
    }

    // With AUTH, the copied lines before it all still have dashes. Without it, the copy includes
    // the line whose byte was made a space, and a client would stop reading there.
    if (!auth) {
        so.text.data[last_line + 3] = '-';
    }

    conf->starttls_only_capability = so.text;

    // Checked late but still before success, so a greeting or HELO reply that was cut short never
    // goes into use.
    if (g.failed || h.failed) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_mail_smtp_module = {ZLV_MODULE_V1,
                                     &zlv_mail_smtp_module_ctx, // module context
                                     zlv_mail_smtp_commands,    // module directives
                                     ZLV_MAIL_MODULE,           // module type
                                     nullptr,                   // init master
                                     nullptr,                   // init module
                                     nullptr,                   // init process
                                     nullptr,                   // init thread
                                     nullptr,                   // exit thread
                                     nullptr,                   // exit process
                                     nullptr,                   // exit master
                                     ZLV_MODULE_V1_PADDING};
