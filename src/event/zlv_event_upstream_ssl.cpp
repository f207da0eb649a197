// zlv_event_upstream_ssl.cpp -- the upstream TLS client: settings and
// their merge, the client context, and the start of TLS on a connection.
#include "event/zlv_event_upstream_ssl.h"

// Builds and shares TLS client contexts for upstream connections and starts a handshake with them.
// Settings start out as unset markers, and the merge reads those markers before it fills in
// inherited values and defaults, to decide whether a level shares the parent's context record or
// gets its own. A level that needs TLS then has the library context made in that record, once for
// those sharing it. At run time the start step takes the context from the record, creates the
// connection's TLS object, applies name, certificate and session, and begins the handshake. The
// verify step reads the handshake's result, so it belongs after it.
void
zlv_upstream_ssl_unset(const zlv_upstream_ssl_view_t *v)
{
    *v->session_reuse = ZLV_CONF_UNSET;
    *v->name = (zlv_complex_value_t *) ZLV_CONF_UNSET_PTR;
    *v->server_name = ZLV_CONF_UNSET;
    *v->verify = ZLV_CONF_UNSET;
    *v->verify_depth = ZLV_CONF_UNSET_UINT;
    *v->certificate = (zlv_complex_value_t *) ZLV_CONF_UNSET_PTR;
    *v->certificate_key = (zlv_complex_value_t *) ZLV_CONF_UNSET_PTR;
    *v->passwords = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    *v->conf_commands = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
}

namespace {

// Whether the level sets anything the library context is made from (the
// name and SNI are per connection and do not count).
bool
zlv_upstream_ssl_own(const zlv_upstream_ssl_view_t *v)
{
    // Unset is zero for the protocol mask, null data for the strings and the unset marker for the
    // rest. A value written out explicitly counts even when it equals the default, so "verify off"
    // still gives the level its own context.
    return *v->protocols || v->ciphers->data || *v->certificate != ZLV_CONF_UNSET_PTR
           || *v->certificate_key != ZLV_CONF_UNSET_PTR || *v->passwords != ZLV_CONF_UNSET_PTR
           || *v->verify != ZLV_CONF_UNSET || *v->verify_depth != ZLV_CONF_UNSET_UINT
           || v->trusted_certificate->data || v->crl->data || *v->session_reuse != ZLV_CONF_UNSET
           || *v->conf_commands != ZLV_CONF_UNSET_PTR;
}

// Makes the library context of a merged level unless its record holds one
// already; a shared one only keeps the passwords for certificates loaded
// per connection.
zlv_int_t
zlv_upstream_ssl_context(zlv_conf_t *cf, const zlv_upstream_ssl_view_t *v, const zlv_str_t *alpn)
{
    zlv_ssl_t *ssl = *v->ssl;
    zlv_complex_value_t *cert = *v->certificate;
    zlv_complex_value_t *key = *v->certificate_key;
    // True when the certificate or its key contains variables, so the pair can be loaded only once
    // a request supplies their values.
    bool per_connection = cert && cert->value.len && (cert->lengths || (key && key->lengths));

    assert(ssl != nullptr);

    // Runs before the check for an existing context because the passwords belong to the level, not
    // to the shared record: a level that finds the context ready still needs them kept for
    // zlv_upstream_ssl_start().
    if (per_connection) {
        *v->passwords = zlv_ssl_preserve_passwords(cf, *v->passwords);
        if (*v->passwords == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (ssl->ctx) {
        return ZLV_OK;
    }

    ssl->log = cf->log;

    if (zlv_ssl_create(ssl, *v->protocols, nullptr) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Until the cleanup is registered nothing else would free the new context, so a failure here
    // frees it directly. Every later error can simply return, since destroying the pool runs the
    // handler.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        zlv_ssl_cleanup_ctx(ssl);
        return ZLV_ERROR;
    }

    cln->handler = zlv_ssl_cleanup_ctx;
    cln->data = ssl;

    if (zlv_ssl_ciphers(cf, ssl, v->ciphers, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (cert && cert->value.len) {
        // A certificate without a key stops the configuration here, which is why
        // zlv_upstream_ssl_start() can read key->lengths without testing key.
        if (key == nullptr) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "no \"%V_ssl_certificate_key\" is defined for certificate \"%V\"",
                          v->prefix, &cert->value);
            return ZLV_ERROR;
        }

        if (!per_connection
            && zlv_ssl_certificate(cf, ssl, &cert->value, &key->value, *v->passwords) != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    if (*v->verify) {
        if (v->trusted_certificate->len == 0) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "no %V_ssl_trusted_certificate for %V_ssl_verify", v->prefix, v->prefix);
            return ZLV_ERROR;
        }

        if (zlv_ssl_trusted_certificate(cf, ssl, v->trusted_certificate, *v->verify_depth)
            != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_ssl_crl(cf, ssl, v->crl) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (zlv_ssl_client_session_cache(cf, ssl, *v->session_reuse) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // This OpenSSL call returns 0 on success, unlike most of the library, hence the comparison
    // with != 0.
    if (alpn && SSL_CTX_set_alpn_protos(ssl->ctx, alpn->data, (unsigned) alpn->len) != 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, cf->log, 0, "SSL_CTX_set_alpn_protos() failed");
        return ZLV_ERROR;
    }

    // Applied last, so the commands act on a context that already carries the settings above.
    if (zlv_ssl_conf_commands(cf, ssl, *v->conf_commands) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

} // namespace

zlv_int_t
zlv_upstream_ssl_merge(zlv_conf_t *cf, const zlv_upstream_ssl_view_t *conf,
                       const zlv_upstream_ssl_view_t *prev, bool need, const zlv_str_t *alpn)
{
    // Must come before the merging below: once defaults are filled in, inherited and explicit
    // values look the same. A level with nothing of its own takes the parent's record, creating it
    // there if needed, so that sibling levels find the same one and only the first to need TLS
    // builds the context.
    if (zlv_upstream_ssl_own(conf)) {
        *conf->ssl = nullptr;

    } else {
        if (*prev->ssl == nullptr) {
            *prev->ssl = (zlv_ssl_t *) zlv_pcalloc(cf->pool, sizeof(zlv_ssl_t));
            if (*prev->ssl == nullptr) {
                return ZLV_ERROR;
            }
        }

        *conf->ssl = *prev->ssl;
    }

    // Zeroed memory matters: a null ctx is how zlv_upstream_ssl_context() knows the context is
    // still to be made.
    if (*conf->ssl == nullptr) {
        *conf->ssl = (zlv_ssl_t *) zlv_pcalloc(cf->pool, sizeof(zlv_ssl_t));
        if (*conf->ssl == nullptr) {
            return ZLV_ERROR;
        }
    }

    zlv_conf_merge_value((*conf->session_reuse), (*prev->session_reuse), 1);
    zlv_conf_merge_bitmask_value((*conf->protocols), (*prev->protocols),
                                 (ZLV_CONF_BITMASK_SET | ZLV_SSL_TLSv1 | ZLV_SSL_TLSv1_1
                                  | ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3));
    zlv_conf_merge_str_value((*conf->ciphers), (*prev->ciphers), "DEFAULT");
    zlv_conf_merge_ptr_value((*conf->name), (*prev->name), nullptr);
    zlv_conf_merge_value((*conf->server_name), (*prev->server_name), 0);
    zlv_conf_merge_value((*conf->verify), (*prev->verify), 0);
    zlv_conf_merge_uint_value((*conf->verify_depth), (*prev->verify_depth), 1);
    zlv_conf_merge_str_value((*conf->trusted_certificate), (*prev->trusted_certificate), "");
    zlv_conf_merge_str_value((*conf->crl), (*prev->crl), "");
    zlv_conf_merge_ptr_value((*conf->certificate), (*prev->certificate), nullptr);
    zlv_conf_merge_ptr_value((*conf->certificate_key), (*prev->certificate_key), nullptr);
    zlv_conf_merge_ptr_value((*conf->passwords), (*prev->passwords), nullptr);
    zlv_conf_merge_ptr_value((*conf->conf_commands), (*prev->conf_commands), nullptr);

    // Without TLS at this level the record stays empty; a level sharing it may still fill it
    // later.
    if (!need) {
        return ZLV_OK;
    }

    return zlv_upstream_ssl_context(cf, conf, alpn);
}

zlv_int_t
zlv_upstream_ssl_start(zlv_connection_t *c, const zlv_upstream_ssl_view_t *v,
                       zlv_upstream_ssl_start_t *st)
{
    zlv_ssl_t *ssl = *v->ssl;

    // Made at merge time for every level that turns TLS on.
    if (ssl == nullptr || ssl->ctx == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no TLS client context for the upstream");
        return ZLV_ERROR;
    }

    // Creates c->ssl, which the server name, certificate, session and handshake steps below all
    // work on.
    if (zlv_ssl_create_connection(ssl, c, ZLV_SSL_BUFFER | ZLV_SSL_CLIENT) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The name serves both SNI and the later host check, so either setting requires it. Work is
    // done on a local copy, and *st->ssl_name changes only after everything has succeeded.
    if (*v->server_name || *v->verify) {
        zlv_str_t name = *st->ssl_name;

        if (*v->name && zlv_script_complex_value(st->owner, st->ops, *v->name, &name) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_upstream_ssl_name(c, st->pool, &name, *v->server_name) != ZLV_OK) {
            return ZLV_ERROR;
        }

        *st->ssl_name = name;
    }

    zlv_complex_value_t *cert = *v->certificate;
    zlv_complex_value_t *key = *v->certificate_key;

    if (cert && cert->value.len && (cert->lengths || key->lengths)) {
        zlv_str_t certv, keyv;

        if (zlv_script_complex_value(st->owner, st->ops, cert, &certv) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "upstream ssl cert: \"%s\"", certv.data);

        // An empty name (only the terminating zero) loads nothing.
        if (certv.len != 0 && *certv.data != '\0') {
            if (zlv_script_complex_value(st->owner, st->ops, key, &keyv) != ZLV_OK) {
                return ZLV_ERROR;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "upstream ssl key: \"%s\"", keyv.data);

            if (zlv_ssl_connection_certificate(c, st->pool, &certv, &keyv, *v->passwords) != ZLV_OK)
            {
                return ZLV_ERROR;
            }
        }
    }

    // The saved session has to be offered before the handshake starts, or it could not be resumed.
    if (*v->session_reuse) {
        c->ssl->save_session = st->save_session;

        if (st->peer->set_session(st->peer, st->peer->data) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    zlv_int_t rc = zlv_ssl_handshake(c);

    if (rc == ZLV_AGAIN) {
        // A write timer that is already armed keeps its expiry, so the handshake does not extend
        // it.
        if (!c->write->timer_set) {
            zlv_event_add_timer(c->write, st->timeout);
        }

        c->ssl->done_handler = st->done;
        return ZLV_AGAIN;
    }

    // Reached for every result but ZLV_AGAIN, so ZLV_OK means the handshake is no longer pending,
    // not that it succeeded.
    return ZLV_OK;
}

// Strips the port from name in place and, if server_name is set, sends the rest as SNI.
// "example.com:8443" is cut to 11 bytes, "example.com".
zlv_int_t
zlv_upstream_ssl_name(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *name, bool server_name)
{
    if (name->len == 0) {
        return ZLV_OK;
    }

    u_char *p = name->data;
    u_char *last = name->data + name->len;

    // Skips the colons inside an IPv6 literal: in "[::1]:443" the search resumes at the "]", finds
    // the colon at offset 5 and leaves "[::1]". With no closing bracket it starts from the
    // beginning again.
    if (*p == '[') {
        p = (u_char *) zlv_strlchr(p, last, ']');
        if (p == nullptr) {
            p = name->data;
        }
    }

    p = (u_char *) zlv_strlchr(p, last, ':');

    if (p != nullptr) {
        name->len = p - name->data;
    }

    // SNI carries host names only, so IP literals, bracketed here and IPv4 below, return success
    // without setting it.
    if (!server_name || name->len == 0 || *name->data == '[') {
        return ZLV_OK;
    }

    if (zlv_inet_addr(name->data, name->len) != ZLV_INADDR_NONE) {
        return ZLV_OK;
    }

    // OpenSSL wants a zero-terminated string, while the name may be followed by its port, so it is
    // copied with one extra byte. The caller's name then points into the pool.
    p = (u_char *) zlv_pnalloc(pool, name->len + 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    (void) zlv_cpystrn(p, name->data, name->len + 1);

    name->data = p;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "upstream SSL server name: \"%s\"", name->data);

    if (SSL_set_tlsext_host_name(c->ssl->lib_conn, (char *) name->data) == 0) {
        zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "SSL_set_tlsext_host_name(\"%s\") failed",
                      name->data);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Two separate conditions: the chain must have verified, and the certificate must match name. Pass
// the name that zlv_upstream_ssl_start() stored, already without its port.
zlv_int_t
zlv_upstream_ssl_verify(zlv_connection_t *c, zlv_str_t *name)
{
    long rc = SSL_get_verify_result(c->ssl->lib_conn);

    if (rc != X509_V_OK) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "upstream SSL certificate verify error: (%l:%s)", rc,
                      X509_verify_cert_error_string(rc));
        return ZLV_ERROR;
    }

    if (zlv_ssl_check_host(c, name) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "upstream SSL certificate does not match \"%V\"",
                      name);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}
