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


// Directives fill one zlv_http_ssl_srv_conf_t per configuration level, starting from the unset
// marks left by the create step. The merge step settles those marks against the parent, checks
// certificates against keys and passes a set of hooks to zlv_ssl_srv_conf_context, through which
// the shared TLS code reaches the HTTP-specific steps here. The postconfiguration step reads
// merged records, so it has to run after the merges: it hands resolvers to the servers that have a
// context, then checks each address that listens with ssl. At run time the ALPN callback and the
// variable handlers work from the connection alone and change no configuration.
extern zlv_module_t zlv_http_ssl_module;

namespace {

void *zlv_http_ssl_create_srv_conf(zlv_conf_t *cf);
char *zlv_http_ssl_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_ssl_ocsp_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);


// The numbers land in tls.ocsp, and the empty name ends the list. zlv_http_ssl_ocsp_resolvers
// tests the field only for nonzero, so "on" and "leaf" both get a resolver.
zlv_conf_enum_t zlv_http_ssl_ocsp[] = {
    {zlv_string("off"), 0}, {zlv_string("on"), 1}, {zlv_string("leaf"), 2}, {zlv_null_string, 0}};

// The directives are accepted at http and server level but not inside a location, which fits a
// module that keeps only server records.
#define ZLV_HTTP_SSL_CONF (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF)

// Each generic slot function writes straight to the given offset in the server record, so the
// field's type has to fit the slot: a flag slot needs a zlv_flag_t, the size slot a size_t, the
// string array slot a zlv_array_t pointer. The "ssl_ocsp_cache" entry has offset 0 because its own
// handler receives the record and picks the field itself.
zlv_command_t zlv_http_ssl_commands[] = {

    ZLV_SSL_SRV_COMMANDS(ZLV_HTTP_SSL_CONF, ZLV_HTTP_SRV_CONF_OFFSET, zlv_http_ssl_srv_conf_t, tls,
                         &zlv_http_ssl_module),

    {zlv_string("ssl_buffer_size"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_ssl_srv_conf_t, buffer_size), nullptr},

    {zlv_string("ssl_early_data"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_ssl_srv_conf_t, early_data), nullptr},

    {zlv_string("ssl_encrypted_hello_key"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_str_array_slot, ZLV_HTTP_SRV_CONF_OFFSET,
     offsetof(zlv_http_ssl_srv_conf_t, encrypted_hello_keys), nullptr},

    {zlv_string("ssl_reject_handshake"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_ssl_srv_conf_t, reject_handshake), nullptr},

    {zlv_string("ssl_ocsp"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, ZLV_SSL_SRV_SLOT(zlv_http_ssl_srv_conf_t, tls, ocsp),
     zlv_http_ssl_ocsp},

    {zlv_string("ssl_ocsp_responder"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, ZLV_SSL_SRV_SLOT(zlv_http_ssl_srv_conf_t, tls, ocsp_responder),
     nullptr},

    {zlv_string("ssl_ocsp_cache"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1, zlv_http_ssl_ocsp_cache,
     ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("ssl_stapling"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, ZLV_SSL_SRV_SLOT(zlv_http_ssl_srv_conf_t, tls, stapling), nullptr},

    {zlv_string("ssl_stapling_file"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, ZLV_SSL_SRV_SLOT(zlv_http_ssl_srv_conf_t, tls, stapling_file),
     nullptr},

    {zlv_string("ssl_stapling_responder"), ZLV_HTTP_SSL_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_str_slot, ZLV_HTTP_SRV_CONF_OFFSET,
     ZLV_SSL_SRV_SLOT(zlv_http_ssl_srv_conf_t, tls, stapling_responder), nullptr},

    {zlv_string("ssl_stapling_verify"), ZLV_HTTP_SSL_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, ZLV_SSL_SRV_SLOT(zlv_http_ssl_srv_conf_t, tls, stapling_verify),
     nullptr},

    zlv_null_command};

zlv_int_t zlv_http_ssl_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_ssl_init(zlv_conf_t *cf);

// The address of this record has a second use: zlv_http_ssl_ocsp_cache passes it as the tag that
// marks a shared memory zone as an OCSP cache of this module.
zlv_http_module_t zlv_http_ssl_module_ctx = {
    zlv_http_ssl_add_variables,   // preconfiguration
    zlv_http_ssl_init,            // postconfiguration
    nullptr,                      // create main configuration
    nullptr,                      // init main configuration
    zlv_http_ssl_create_srv_conf, // create server configuration
    zlv_http_ssl_merge_srv_conf,  // merge server configuration
    nullptr,                      // create location configuration
    nullptr,                      // merge location configuration
};

} // namespace

// This object needs external linkage to match its extern declaration in the header, so the unnamed
// namespace is closed before it and reopened after it. Its ctx_index is what the functions below
// use to find this module's record in a server's srv_conf array.
zlv_module_t zlv_http_ssl_module = {
    ZLV_MODULE_V1,
    &zlv_http_ssl_module_ctx,
    zlv_http_ssl_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};

namespace {

// The application protocols this server speaks, best first, in the
// library's length-prefixed form; "h2" only where HTTP/2 is on for the
// connection's server (the one the client named, when it named one).
constexpr unsigned char zlv_http_alpn_protos[] = "\x08http/1.1\x08http/1.0\x08http/0.9";
// The protocol macro has to be a string literal with its own length byte, since the compiler joins
// it to the next literal. Each \x08 counts the eight characters of a name such as "http/1.1". A
// hex escape runs on for as long as hex digits follow; it stops here because "h" is not one, but a
// name starting with a letter from a to f would need its literal split.
constexpr unsigned char zlv_http_alpn_protos_h2[] =
    ZLV_HTTP_V2_ALPN_PROTO "\x08http/1.1\x08http/1.0\x08http/0.9";

// Runs inside the handshake and picks a protocol list by asking whether HTTP/2 is on for the
// connection. The arg parameter is unused: the connection comes from the SSL object's ex data, so
// it must have been stored there before the handshake starts.
int
zlv_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                         const unsigned char *in, unsigned int inlen, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);

    // The cast holds only while c->data still points to the HTTP connection record, as it must
    // during the handshake. Without a connection the list without HTTP/2 is used.
    if (c && zlv_http_v2_enabled((zlv_http_connection_t *) c->data)) {
        return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen, zlv_http_alpn_protos_h2,
                                          sizeof(zlv_http_alpn_protos_h2) - 1, ZLV_LOG_DEBUG_HTTP);
    }

    // The closing zero byte of the literal is not part of the list, hence the minus one: three
    // entries of 1 + 8 bytes give 27, while sizeof gives 28.
    return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen, zlv_http_alpn_protos,
                                      sizeof(zlv_http_alpn_protos) - 1, ZLV_LOG_DEBUG_HTTP);
}

zlv_int_t
zlv_http_ssl_static_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The variable's data is the getter itself, cast to an integer in the table. No pool is
    // passed, so only a getter that can produce its value without allocating belongs with this
    // handler.
    return zlv_ssl_variable_value(r->connection, nullptr, v, (zlv_ssl_variable_handler_pt) data);
}

zlv_int_t
zlv_http_ssl_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Same path as the static handler, but the getter may build its text in the request pool, so
    // the value lasts as long as the request.
    return zlv_ssl_variable_value(r->connection, r->pool, v, (zlv_ssl_variable_handler_pt) data);
}

// Binds a name to a getter that needs no pool. Choosing between this macro and the pooled one
// decides whether the getter receives nullptr or the request pool, so a getter that starts to
// allocate has to move to the other.
#define ZLV_HTTP_SSL_STATIC(name, getter)                                            \
    {                                                                                \
        zlv_string(name), nullptr, zlv_http_ssl_static_variable, (uintptr_t) getter, \
            ZLV_HTTP_VAR_CHANGEABLE, 0                                               \
    }
#define ZLV_HTTP_SSL_POOLED(name, getter, flags)                              \
    {                                                                         \
        zlv_string(name), nullptr, zlv_http_ssl_variable, (uintptr_t) getter, \
            ZLV_HTTP_VAR_CHANGEABLE | (flags), 0                              \
    }

// Only "ssl_early_data" carries the no-cache flag, so it is evaluated afresh when read again
// within a request; the other values may be kept after the first read.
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
    // The table has no closing empty entry and no count is passed, so the array itself must be
    // given here rather than a pointer to its first element.
    return zlv_variables_add_table(cf, zlv_http_ssl_vars, zlv_http_add_variable);
}

void *
zlv_http_ssl_create_srv_conf(zlv_conf_t *cf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_ssl_srv_conf_t));
    if (sscf == nullptr) {
        return nullptr;
    }

    // The zeroed memory is not enough for the settings: zero is a real value for them, so each
    // needs an explicit unset mark for the merge to tell "not given" from "off".
    zlv_ssl_srv_conf_init(&sscf->tls);

    sscf->early_data = ZLV_CONF_UNSET;
    sscf->reject_handshake = ZLV_CONF_UNSET;
    sscf->buffer_size = ZLV_CONF_UNSET_SIZE;
    // A null pointer left here would count as a value already set, and the server would not
    // inherit the keys of the http block.
    sscf->encrypted_hello_keys = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    return sscf;
}

bool
zlv_http_ssl_has_variable(zlv_str_t *name)
{
    // The search is bounded by the length, so the name needs no closing zero byte. A single "$"
    // anywhere is enough to count as a variable.
    return zlv_strlchr(name->data, name->data + name->len, '$') != nullptr;
}

// Each name becomes a complex value ending in a zero byte.
zlv_int_t
zlv_http_ssl_compile_values(zlv_conf_t *cf, zlv_array_t *names, zlv_uint_t n, zlv_array_t **out)
{
    *out = zlv_array_create(cf->pool, n, sizeof(zlv_http_complex_value_t));
    // Entry i of the result belongs to name i, so certificates and keys compiled by separate calls
    // still pair up by index. The caller must pass n no larger than the number of names. On a
    // later failure *out is left partly filled, so it is usable only after ZLV_OK.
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
        // The structure is a local with further option fields; clearing it leaves those off, and
        // the ones needed are set below.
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

// HTTP's own steps of building a context.
zlv_int_t
zlv_http_ssl_more(zlv_conf_t *cf, void *data)
{
    // The data pointer is the server record that the merge step stores in hooks.data, so the two
    // have to agree on the type.
    auto *conf = (zlv_http_ssl_srv_conf_t *) data;

    // The shared TLS record has its own buffer size, which takes the merged value here; that is
    // why this runs as part of building the context, after the merge of buffer_size.
    conf->tls.ssl.buffer_size = conf->buffer_size;

    if (zlv_ssl_early_data(cf, &conf->tls.ssl, conf->early_data) != ZLV_OK
        || zlv_ssl_encrypted_hello_keys(cf, &conf->tls.ssl, conf->encrypted_hello_keys) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Settles inherited values first, then decides whether this server gets a context. The order
// matters: the tests below read certificates and reject_handshake, and an unset mark in either
// would count as true.
char *
zlv_http_ssl_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_ssl_srv_conf_t *) parent;
    auto *conf = (zlv_http_ssl_srv_conf_t *) child;

    zlv_ssl_srv_conf_merge(cf, &conf->tls, &prev->tls);

    zlv_conf_merge_value(conf->early_data, prev->early_data, 0);
    zlv_conf_merge_value(conf->reject_handshake, prev->reject_handshake, 0);
    zlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, ZLV_SSL_BUFSIZE);
    zlv_conf_merge_ptr_value(conf->encrypted_hello_keys, prev->encrypted_hello_keys, nullptr);

    if (conf->tls.certificates) {
        // Keys pair with certificates by position, so there must be at least as many. Two
        // certificates with one key are refused, because 1 < 2; the nullptr test covers a server
        // with no key at all and has to come before the count is read.
        if (conf->tls.certificate_keys == nullptr
            || conf->tls.certificate_keys->nelts < conf->tls.certificates->nelts)
        {
            auto *cert = (zlv_str_t *) conf->tls.certificates->elts;
            // The message names the last certificate, which surely lacks a key when the counts
            // differ. With three certificates and one key it names the third, though the second
            // has none either.
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "no \"ssl_certificate_key\" is defined for certificate \"%V\"",
                               &cert[conf->tls.certificates->nelts - 1]);
            return ZLV_CONF_ERROR;
        }

    } else if (!conf->reject_handshake) {
        // Neither certificates nor a refusal: the server stays without a context and this is not
        // an error here. Whether such a server may stand behind an ssl address is judged later by
        // zlv_http_ssl_init, once the addresses are known.
        return ZLV_CONF_OK;
    }

    // The braces clear every hook, so one not assigned below is null or false. The structure lives
    // on the stack, so anything that must outlast this call has to go through conf, which lives in
    // the configuration pool.
    zlv_ssl_srv_hooks_t hooks{};
    hooks.session_context = "HTTP";
    hooks.data = conf;
    hooks.servername = zlv_http_ssl_servername;
    hooks.alpn = zlv_http_ssl_alpn_select;
    hooks.has_variables = zlv_http_ssl_has_variable;
    hooks.compile = zlv_http_ssl_compile_values;
    hooks.certificate = zlv_http_ssl_certificate;
    hooks.certificate_arg = conf;
    hooks.trusted_always = true;
    hooks.more = zlv_http_ssl_more;

    if (zlv_ssl_srv_conf_context(cf, &conf->tls, &hooks) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Whether the server can answer a handshake: a certificate, or a refusal.
bool
zlv_http_ssl_can_answer(zlv_http_core_srv_conf_t *cscf)
{
    // Meant for merged records only: before the merge an unset reject_handshake is nonzero and
    // would pass for a refusal.
    auto *sscf = (zlv_http_ssl_srv_conf_t *) cscf->ctx->srv_conf[zlv_http_ssl_module.ctx_index];

    return sscf->tls.certificates != nullptr || sscf->reject_handshake;
}

// Stapling fetches and client checks resolve responders with the
// server's own resolver.
zlv_int_t
zlv_http_ssl_ocsp_resolvers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf)
{
    auto **cscfp = (zlv_http_core_srv_conf_t **) cmcf->servers.elts;

    for (zlv_uint_t s = 0; s < cmcf->servers.nelts; s++) {
        auto *sscf =
            (zlv_http_ssl_srv_conf_t *) cscfp[s]->ctx->srv_conf[zlv_http_ssl_module.ctx_index];

        // A server without certificates that does not reject handshakes got no context at merge
        // time, so there is nothing to attach a resolver to.
        if (sscf->tls.ssl.ctx == nullptr) {
            continue;
        }

        // This is the location record of the server level itself, so a resolver set only inside a
        // nested location is not the one used.
        auto *clcf =
            (zlv_http_core_loc_conf_t *) cscfp[s]->ctx->loc_conf[zlv_http_core_module.ctx_index];

        // Stapling and client certificate checks are independent settings, so one server may pass
        // through both calls, with the same resolver and timeout.
        if (sscf->tls.stapling
            && zlv_ssl_stapling_resolver(cf, &sscf->tls.ssl, clcf->resolver, clcf->resolver_timeout)
                   != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        if (sscf->tls.ocsp
            && zlv_ssl_ocsp_resolver(cf, &sscf->tls.ssl, clcf->resolver, clcf->resolver_timeout)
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
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    // Comes before the test for ports, because that test returns early and the resolvers would
    // otherwise be skipped.
    if (zlv_http_ssl_ocsp_resolvers(cf, cmcf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // No listening addresses were recorded, so there is nothing to check.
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

            // A certificate on the default server settles the address, and its other servers are
            // not looked at.
            if (sscf->tls.certificates) {
                continue;
            }

            // The server that cannot answer, if any.
            zlv_http_core_srv_conf_t *bad = nullptr;

            // Example: the default server rejects handshakes, a second has a certificate and a
            // third has neither. The default passes this test, the loop accepts the second and
            // stops at the third, and the error gives the third server's file and line. Had the
            // default not rejected handshakes, it would be reported itself without a look at the
            // others.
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
zlv_http_ssl_ocsp_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *sscf = (zlv_http_ssl_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t *v = &value[1];

    // Both "off" and a zone replace the unset mark, so any second use of the directive at the same
    // level is refused, even after "off".
    if (sscf->tls.ocsp_cache_zone != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (v->len == 3 && zlv_strcmp(v->data, "off") == 0) {
        // Null means explicitly off and differs from the unset mark, which means the directive was
        // not given.
        sscf->tls.ocsp_cache_zone = nullptr;
        return ZLV_CONF_OK;
    }

    // The context record is the tag: a session cache of the same name is
    // another zone's owner and cannot be shared with.
    zlv_int_t rc = zlv_ssl_shared_zone_conf(cf, v, "OCSP cache", &zlv_http_ssl_module_ctx,
                                            &sscf->tls.ocsp_cache_zone);
    // ZLV_DECLINED gets its message here, since only this caller knows it is an OCSP cache value;
    // other failures go straight to the error return.
    if (rc == ZLV_DECLINED) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid OCSP cache \"%V\"", v);
    }

    if (rc != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // Set only after the zone is known to exist. Servers that name the same zone each store the
    // same function, so repeating it changes nothing.
    sscf->tls.ocsp_cache_zone->init = zlv_ssl_ocsp_cache_init;

    return ZLV_CONF_OK;
}

} // namespace
