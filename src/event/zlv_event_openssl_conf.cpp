// zlv_event_openssl_conf.cpp -- the TLS server configuration of every
// protocol (HTTP, mail, stream): its directives, its merge and the one
// context per server built from it.
//
// Subtle: naming only a shared zone keeps the library's own per-worker
// cache out (ZLV_SSL_SCACHE_NO_BUILTIN); the zone is owned by the module
// whose tag is given, so two protocols may each have a zone of one name
// only when it is the same zone. The steps of building a context run in
// one order for every protocol, so that the first failing one is the one
// reported.
#include "core/zlv_core.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_event_openssl_conf.h"
#include "event/zlv_event_openssl_stapling.h"

#include <string_view>

// Each word maps to one flag, so a list of words can be held as a bitmask. The entry with a null
// name ends the table, so new words go before it.
zlv_conf_bitmask_t zlv_ssl_protocol_words[] = {{zlv_string("SSLv2"), ZLV_SSL_SSLv2},
                                               {zlv_string("SSLv3"), ZLV_SSL_SSLv3},
                                               {zlv_string("TLSv1"), ZLV_SSL_TLSv1},
                                               {zlv_string("TLSv1.1"), ZLV_SSL_TLSv1_1},
                                               {zlv_string("TLSv1.2"), ZLV_SSL_TLSv1_2},
                                               {zlv_string("TLSv1.3"), ZLV_SSL_TLSv1_3},
                                               {zlv_null_string, 0}};

// These numbers are tested directly in this code: 1 demands a client certificate, 2 lets a client
// come without one, and 3 also tolerates some failed verifications. Changing a value here means
// changing zlv_ssl_srv_verify and zlv_ssl_srv_verify_client too.
zlv_conf_enum_t zlv_ssl_verify_words[] = {{zlv_string("off"), 0},
                                          {zlv_string("on"), 1},
                                          {zlv_string("optional"), 2},
                                          {zlv_string("optional_no_ca"), 3},
                                          {zlv_null_string, 0}};

// Picks a protocol from protos, which like in must be in the ALPN wire form of a length byte
// before each name. Since protos is passed to the library as the server's list, its order decides
// when the client offers several matches. The connection is used only for logging, so a null one
// does not stop the choice.
int
zlv_ssl_alpn_select_one_of(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                           const unsigned char *in, unsigned int inlen, const unsigned char *protos,
                           size_t protos_len, zlv_uint_t debug)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);

    if (c && (c->log->log_level & debug)) {
        // Each step skips the length byte and the name after it. For a client offering "h2" and
        // "http/1.1", inlen is 12 and i goes 0, 3, 12.
        for (unsigned int i = 0; i < inlen; i += in[i] + 1) {
            zlv_log_debug(debug, c->log, 0, "SSL ALPN supported by client: %*s", (size_t) in[i],
                          &in[i + 1]);
        }
    }

    unsigned char *sel;

    // Without a common protocol the library still sets sel, to a fallback from the client's list,
    // so the return value must be tested before sel is used. The handshake is then refused with a
    // fatal alert. On success sel points into an existing list and nothing is allocated.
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

// Parses "shared:name:size" and adds the zone under the caller's tag. ZLV_DECLINED means the text
// does not have this form and nothing was logged, so the caller reports it in its own words.
// ZLV_ERROR means the form was right but the zone could not be had.
zlv_int_t
zlv_ssl_shared_zone_conf(zlv_conf_t *cf, zlv_str_t *v, const char *what, void *tag,
                         zlv_shm_zone_t **zone)
{
    if (v->len <= sizeof("shared:") - 1
        || zlv_strncmp(v->data, "shared:", sizeof("shared:") - 1) != 0) {
        return ZLV_DECLINED;
    }

    std::string_view arg((const char *) v->data, v->len);
    // The search starts after the prefix, or it would stop at the colon of "shared:" itself. In
    // "shared:SSL:10m" the colon is found at 10, giving the name "SSL" (3 bytes from 7) and the
    // size "10m" (3 bytes from 11). "shared::10m" and "shared:SSL:" are declined for an empty name
    // or size.
    size_t colon = arg.find(':', sizeof("shared:") - 1);

    // A name, then ":" and a size.
    if (colon == std::string_view::npos || colon == sizeof("shared:") - 1
        || colon + 1 == arg.size()) {
        return ZLV_DECLINED;
    }

    // Both strings are slices of the argument, not copies.
    zlv_str_t name;
    name.data = v->data + sizeof("shared:") - 1;
    name.len = colon - (sizeof("shared:") - 1);

    zlv_str_t size_text;
    size_text.data = v->data + colon + 1;
    size_text.len = v->len - colon - 1;

    ssize_t size = zlv_parse_size(&size_text);
    if (size == ZLV_ERROR) {
        return ZLV_DECLINED;
    }

    // The floor is eight pages: with 4096-byte pages that is 32768 bytes, so "16k" is refused and
    // "32k" is accepted.
    if (size < (ssize_t) (8 * zlv_pagesize)) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s \"%V\" is too small", what, v);
        return ZLV_ERROR;
    }

    *zone = zlv_shared_memory_add(cf, &name, (size_t) size, tag);

    return *zone ? ZLV_OK : ZLV_ERROR;
}

// Takes any mix of the words, in any order. "off", "none" and the builtin forms all write the same
// value, so the last of them wins, while a shared zone is kept separately. Thus "builtin:1000
// shared:SSL:10m" sets both caches. The caller must have set *builtin to ZLV_CONF_UNSET
// beforehand, as zlv_ssl_srv_conf_init does.
char *
zlv_ssl_session_cache_conf(zlv_conf_t *cf, zlv_int_t *builtin, zlv_shm_zone_t **shm_zone, void *tag)
{
    auto *value = (zlv_str_t *) cf->args->elts;
    // Declared outside the loop because the message after the invalid label prints the argument
    // that failed.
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

        // A bare "builtin:" is not longer than the prefix, so it falls through to the zone parser,
        // is declined there and ends up as invalid.
        if (v->len > sizeof("builtin:") - 1
            && zlv_strncmp(v->data, "builtin:", sizeof("builtin:") - 1) == 0)
        {
            zlv_int_t n =
                zlv_atoi(v->data + sizeof("builtin:") - 1, v->len - (sizeof("builtin:") - 1));
            if (n == ZLV_ERROR) {
                goto invalid;
            }

            *builtin = n;
            continue;
        }

        zlv_int_t rc = zlv_ssl_shared_zone_conf(cf, v, "session cache", tag, shm_zone);

        // The zone parser's own failure is passed on without the "invalid session cache" message.
        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        // The zone parser does not set init, so each user of a zone has to attach its own
        // initializer; here it is the one for session caches.
        if (rc == ZLV_OK) {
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


// The unset marker shows whether the directive was already given at this level, so the field must
// hold it before parsing starts. A null from the reader counts as failure.
char *
zlv_ssl_password_file(zlv_conf_t *cf, zlv_array_t **passwords)
{
    if (*passwords != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    *passwords = zlv_ssl_read_password_file(cf, &value[1]);

    return *passwords ? ZLV_CONF_OK : ZLV_CONF_ERROR;
}

// The command's offset must lead to the zlv_ssl_srv_conf_t embedded in the module's own
// configuration, not to a single field as the types might suggest.
char *
zlv_ssl_srv_password_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_ssl_srv_conf_t *) ((u_char *) conf + cmd->offset);

    return zlv_ssl_password_file(cf, &scf->passwords);
}

char *
zlv_ssl_srv_session_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_ssl_srv_conf_t *) ((u_char *) conf + cmd->offset);

    // The command's post field carries the module tag that will own the shared zone.
    return zlv_ssl_session_cache_conf(cf, &scf->builtin_session_cache, &scf->shm_zone, cmd->post);
}

namespace {

// Any pair of name and value is taken; the library judges them when the
// context is built.
char *
zlv_ssl_conf_command_check(zlv_conf_t *cf, void *post, void *data)
{
    return ZLV_CONF_OK;
}

} // namespace

zlv_conf_post_t zlv_ssl_conf_command_post = {zlv_ssl_conf_command_check};

// Marks fields as unset so that the merge can tell "not given" from an explicit 0 or "off". The
// protocols mask and the string fields are not touched here and keep whatever the allocation of
// conf left in them.
void
zlv_ssl_srv_conf_init(zlv_ssl_srv_conf_t *conf)
{
    conf->prefer_server_ciphers = ZLV_CONF_UNSET;
    conf->verify = ZLV_CONF_UNSET_UINT;
    conf->verify_depth = ZLV_CONF_UNSET_UINT;
    conf->builtin_session_cache = ZLV_CONF_UNSET;
    conf->session_timeout = ZLV_CONF_UNSET;
    conf->certificates = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->certificate_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->passwords = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->conf_commands = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->shm_zone = (zlv_shm_zone_t *) ZLV_CONF_UNSET_PTR;
    conf->session_tickets = ZLV_CONF_UNSET;
    conf->session_ticket_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->ocsp = ZLV_CONF_UNSET_UINT;
    conf->ocsp_cache_zone = (zlv_shm_zone_t *) ZLV_CONF_UNSET_PTR;
    conf->stapling = ZLV_CONF_UNSET;
    conf->stapling_verify = ZLV_CONF_UNSET;
}

void
zlv_ssl_srv_conf_merge(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, zlv_ssl_srv_conf_t *prev)
{
    zlv_conf_merge_value(conf->session_timeout, prev->session_timeout, 300);
    zlv_conf_merge_value(conf->prefer_server_ciphers, prev->prefer_server_ciphers, 0);

    // With no protocols given at either level, TLSv1 through TLSv1.3 are enabled; SSLv2 and SSLv3
    // have to be named explicitly.
    zlv_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (ZLV_CONF_BITMASK_SET | ZLV_SSL_TLSv1 | ZLV_SSL_TLSv1_1
                                  | ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3));

    zlv_conf_merge_uint_value(conf->verify, prev->verify, 0);
    zlv_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);

    // Each array is inherited whole, never joined with the outer one, and certificates and keys
    // are inherited separately. A server that names only its own certificates is therefore paired
    // with the outer keys, by index.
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

    // The two halves of the session cache merge independently: "builtin:1000" below an outer
    // "shared:SSL:10m" ends with both. A server naming only a zone already holds
    // ZLV_SSL_SCACHE_NO_BUILTIN, so it does not pick up an outer builtin cache.
    zlv_conf_merge_value(conf->builtin_session_cache, prev->builtin_session_cache,
                         ZLV_SSL_SCACHE_NONE);
    zlv_conf_merge_ptr_value(conf->shm_zone, prev->shm_zone, nullptr);

    zlv_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);
    zlv_conf_merge_ptr_value(conf->session_ticket_keys, prev->session_ticket_keys, nullptr);

    zlv_conf_merge_uint_value(conf->ocsp, prev->ocsp, 0);
    zlv_conf_merge_str_value(conf->ocsp_responder, prev->ocsp_responder, "");
    zlv_conf_merge_ptr_value(conf->ocsp_cache_zone, prev->ocsp_cache_zone, nullptr);

    zlv_conf_merge_value(conf->stapling, prev->stapling, 0);
    zlv_conf_merge_value(conf->stapling_verify, prev->stapling_verify, 0);
    zlv_conf_merge_str_value(conf->stapling_file, prev->stapling_file, "");
    zlv_conf_merge_str_value(conf->stapling_responder, prev->stapling_responder, "");

    // Set before the context is built, as zlv_ssl_create and zlv_ssl_session_cache are called with
    // the ssl structure but without cf.
    conf->ssl.log = cf->log;
}

// Checks that each certificate has a key at the same index. Run it before zlv_ssl_srv_conf_context
// when TLS is required, since the later steps index the keys by the certificate count. The
// messages cite the file and line stored in conf, because parsing may have moved past the
// directive by then.
zlv_int_t
zlv_ssl_srv_conf_need_certificates(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, const char *mode)
{
    if (conf->certificates == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate\" is defined for the \"%s\" directive in %s:%ui", mode,
                      conf->file, conf->line);
        return ZLV_ERROR;
    }

    if (conf->certificate_keys == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate_key\" is defined for the \"%s\" directive in %s:%ui",
                      mode, conf->file, conf->line);
        return ZLV_ERROR;
    }

    // Two certificates with one key fail, and the last certificate is the one named. Surplus keys
    // are not an error.
    if (conf->certificate_keys->nelts < conf->certificates->nelts) {
        auto *cert = (zlv_str_t *) conf->certificates->elts;

        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                      "no \"ssl_certificate_key\" is defined for certificate \"%V\" and "
                      "the \"%s\" directive in %s:%ui",
                      &cert[conf->certificates->nelts - 1], mode, conf->file, conf->line);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

namespace {

// One name with a variable is enough to move the whole set to handshake time. A protocol without
// the has_variables hook always gets its certificates loaded while the configuration is read.
bool
zlv_ssl_srv_names_have_variables(zlv_ssl_srv_conf_t *conf, const zlv_ssl_srv_hooks_t *hooks)
{
    if (hooks->has_variables == nullptr || conf->certificates == nullptr) {
        return false;
    }

    auto *names = (zlv_str_t *) conf->certificates->elts;
    auto *keys = (zlv_str_t *) conf->certificate_keys->elts;

    for (zlv_uint_t i = 0; i < conf->certificates->nelts; i++) {
        if (hooks->has_variables(&names[i]) || hooks->has_variables(&keys[i])) {
            return true;
        }
    }

    return false;
}

// Names with variables are evaluated for each handshake; the pass phrases
// are kept for those loads in a copy of their own.
zlv_int_t
zlv_ssl_srv_certificates(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, const zlv_ssl_srv_hooks_t *hooks)
{
    if (!zlv_ssl_srv_names_have_variables(conf, hooks)) {
        return zlv_ssl_certificates(cf, &conf->ssl, conf->certificates, conf->certificate_keys,
                                    conf->passwords);
    }

    // The certificate count is used for both lists, so keys beyond it are not compiled.
    zlv_uint_t n = conf->certificates->nelts;

    if (hooks->compile(cf, conf->certificates, n, &conf->certificate_values) != ZLV_OK
        || hooks->compile(cf, conf->certificate_keys, n, &conf->certificate_key_values) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    conf->passwords = zlv_ssl_preserve_passwords(cf, conf->passwords);
    if (conf->passwords == nullptr) {
        return ZLV_ERROR;
    }

    // From here on nothing is loaded into the context at startup; the protocol's callback has to
    // supply the certificate and key during each handshake.
    SSL_CTX_set_cert_cb(conf->ssl.ctx, hooks->certificate, hooks->certificate_arg);

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_srv_verify(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, const zlv_ssl_srv_hooks_t *hooks)
{
    if (conf->verify) {
        // Modes 1 and 2 need a CA list to verify against, while optional_no_ca may go without one.
        if (conf->verify != 3 && conf->client_certificate.len == 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "no ssl_client_certificate for ssl_verify_client");
            return ZLV_ERROR;
        }

        if (zlv_ssl_client_certificate(cf, &conf->ssl, &conf->client_certificate,
                                       (zlv_int_t) conf->verify_depth)
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    // A protocol with trusted_always gets its trusted certificates and CRL loaded even when client
    // verification is off.
    if (conf->verify || hooks->trusted_always) {
        if (zlv_ssl_trusted_certificate(cf, &conf->ssl, &conf->trusted_certificate,
                                        (zlv_int_t) conf->verify_depth)
                != ZLV_OK
            || zlv_ssl_crl(cf, &conf->ssl, &conf->crl) != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    // The OCSP check is refused together with mode 3, which lets through certificates whose chain
    // was not verified.
    if (conf->ocsp) {
        if (conf->verify == 3) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "\"ssl_ocsp\" is incompatible with "
                               "\"ssl_verify_client optional_no_ca\"");
            return ZLV_ERROR;
        }

        if (zlv_ssl_ocsp(cf, &conf->ssl, &conf->ocsp_responder, conf->ocsp, conf->ocsp_cache_zone)
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Sets up resumption: the caches first, then the tickets and their keys. The session context comes
// from the protocol's hooks, and OpenSSL resumes a session only under the context it was created
// with.
zlv_int_t
zlv_ssl_srv_sessions(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, const zlv_ssl_srv_hooks_t *hooks)
{
    zlv_str_t sess_ctx;
    sess_ctx.data = (u_char *) hooks->session_context;
    sess_ctx.len = zlv_strlen(hooks->session_context);

    if (zlv_ssl_session_cache(&conf->ssl, &sess_ctx, conf->certificates,
                              conf->builtin_session_cache, conf->shm_zone, conf->session_timeout)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    return zlv_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys);
}

} // namespace

// Builds the context from a merged conf. A failure at any step returns ZLV_ERROR and leaves the
// partly built context to the pool cleanup.
zlv_int_t
zlv_ssl_srv_conf_context(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, const zlv_ssl_srv_hooks_t *hooks)
{
    if (zlv_ssl_create(&conf->ssl, conf->protocols, hooks->data) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Until the cleanup is registered nothing else owns the new context, so a failure here has to
    // free it by hand. After that, the error returns below must not free it, or it would be
    // released twice.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        zlv_ssl_cleanup_ctx(&conf->ssl);
        return ZLV_ERROR;
    }

    cln->handler = zlv_ssl_cleanup_ctx;
    // The cleanup keeps a pointer into conf, so conf must live until the pool's cleanups have run.
    cln->data = &conf->ssl;

    // A failure here is only a warning: the server still works, but without choosing by server
    // name.
    if (hooks->servername
        && SSL_CTX_set_tlsext_servername_callback(conf->ssl.ctx, hooks->servername) == 0)
    {
        zlv_log_error(ZLV_LOG_WARN, cf->log, 0,
                      "zelva was built with SNI support, however, now it is linked "
                      "dynamically to an OpenSSL library which has no tlsext support, "
                      "therefore SNI is not available");
    }

    if (hooks->alpn) {
        SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, hooks->alpn, hooks->alpn_arg);
    }

    if (zlv_ssl_ciphers(cf, &conf->ssl, &conf->ciphers, conf->prefer_server_ciphers) != ZLV_OK
        || zlv_ssl_srv_certificates(cf, conf, hooks) != ZLV_OK
        || zlv_ssl_srv_verify(cf, conf, hooks) != ZLV_OK
        || zlv_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != ZLV_OK
        || zlv_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != ZLV_OK
        || zlv_ssl_srv_sessions(cf, conf, hooks) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    if (conf->stapling
        && zlv_ssl_stapling(cf, &conf->ssl, &conf->stapling_file, &conf->stapling_responder,
                            conf->stapling_verify)
               != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // The protocol's own additions see a context with all the shared steps done.
    if (hooks->more && hooks->more(cf, hooks->data) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The raw commands go last, so none of the steps above can overwrite what they set.
    return zlv_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands);
}

// Judges the client's certificate after the handshake. ZLV_ERROR means it failed verification and
// ZLV_DECLINED that a required one was not sent, so callers can answer the two differently.
zlv_int_t
zlv_ssl_srv_verify_client(zlv_connection_t *c, zlv_uint_t verify)
{
    if (verify == 0) {
        return ZLV_OK;
    }

    SSL *ssl_conn = c->ssl->lib_conn;
    // The session may be cached in a context other than the connection's current one, so cache_ctx
    // is preferred when set; removal has to hit the cache that holds the session.
    SSL_CTX *cache = c->ssl->cache_ctx ? c->ssl->cache_ctx : SSL_get_SSL_CTX(ssl_conn);
    long rc = SSL_get_verify_result(ssl_conn);

    bool tolerated = (rc >= 18 && rc <= 21) || rc == 27;

    // The tolerated results count only in mode 3: a result of 20 passes there but is an error in
    // modes 1 and 2. Results outside the set, such as 10, fail in every mode that verifies.
    if (rc != X509_V_OK && (verify != 3 || !tolerated)) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client SSL certificate verify error: (%l:%s)", rc,
                      X509_verify_cert_error_string(rc));
        // Dropping the session keeps the client from resuming it later from this cache.
        zlv_ssl_remove_cached_session(cache, SSL_get0_session(ssl_conn));
        return ZLV_ERROR;
    }

    // OpenSSL also reports X509_V_OK when the client sent no certificate, so mode 1 has to look
    // for one itself. Modes 2 and 3 accept its absence.
    if (verify == 1) {
        X509 *cert = SSL_get1_peer_certificate(ssl_conn);

        if (cert == nullptr) {
            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent no required SSL certificate");
            zlv_ssl_remove_cached_session(cache, SSL_get0_session(ssl_conn));
            return ZLV_DECLINED;
        }

        // SSL_get1_peer_certificate returns a counted reference, which must be released even
        // though only its presence mattered.
        X509_free(cert);
    }

    return ZLV_OK;
}
