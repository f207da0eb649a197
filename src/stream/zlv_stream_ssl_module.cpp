// zlv_stream_ssl_module.cpp -- TLS termination on stream listeners marked
// "ssl": the `ssl_` directives of the stream block and its servers, one
// context per server with such a listener, the handshake in the ssl phase,
// the client-certificate check and the `$ssl_*` variables of a session.
//
// The directives, the merge and the building of the context are the TLS
// server core's (event/zlv_event_openssl_conf); this file adds the stream
// steps. What is subtle:
// - A server without `listen ... ssl` builds no context, whatever
//   certificates it names.
// - Certificate names with variables are evaluated per handshake; the
//   value of every variable in such a name must not hold "/", ".." or a
//   NUL byte, since variables such as the server name the client sent are
//   the client's to choose and would otherwise pick any file.
// - The handshake ends in the TLS layer's completion handler, which runs
//   the phases again; the handler then finds the TLS state and only checks
//   the certificate.
#include "stream/zlv_stream.h"

#include "event/zlv_event_openssl_conf.h"
#include "event/zlv_event_openssl_vars.h"

namespace {

struct zlv_stream_ssl_srv_conf_t {
    zlv_ssl_srv_conf_t tls; // what every protocol has
    zlv_msec_t handshake_timeout;
    zlv_str_t alpn; // wire form: a length byte before each name
};

// A compiled certificate or key name and the variables that it uses.
struct zlv_stream_ssl_name_t {
    zlv_stream_complex_value_t value;
    zlv_array_t *variables; // zlv_uint_t indexes
};

void *zlv_stream_ssl_create_srv_conf(zlv_conf_t *cf);
char *zlv_stream_ssl_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_stream_ssl_alpn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_stream_ssl_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_stream_ssl_init(zlv_conf_t *cf);

#define ZLV_STREAM_SSL_CONF (ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF)

zlv_command_t zlv_stream_ssl_commands[] = {

    ZLV_SSL_SRV_COMMANDS(ZLV_STREAM_SSL_CONF, ZLV_STREAM_SRV_CONF_OFFSET, zlv_stream_ssl_srv_conf_t,
                         tls, &zlv_stream_ssl_module),

    {zlv_string("ssl_handshake_timeout"), ZLV_STREAM_SSL_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_STREAM_SRV_CONF_OFFSET,
     offsetof(zlv_stream_ssl_srv_conf_t, handshake_timeout), nullptr},

    {zlv_string("ssl_alpn"), ZLV_STREAM_SSL_CONF | ZLV_CONF_1MORE, zlv_stream_ssl_alpn,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_stream_module_t zlv_stream_ssl_module_ctx = {
    zlv_stream_ssl_add_variables,   // preconfiguration
    zlv_stream_ssl_init,            // postconfiguration
    nullptr,                        // create main configuration
    nullptr,                        // init main configuration
    zlv_stream_ssl_create_srv_conf, // create server configuration
    zlv_stream_ssl_merge_srv_conf   // merge server configuration
};

} // namespace

zlv_module_t zlv_stream_ssl_module = {ZLV_MODULE_V1,
                                      &zlv_stream_ssl_module_ctx,
                                      zlv_stream_ssl_commands,
                                      ZLV_STREAM_MODULE,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      ZLV_MODULE_V1_PADDING};

void
zlv_stream_ssl_mark_listen(zlv_conf_t *cf)
{
    auto *sslcf = (zlv_stream_ssl_srv_conf_t *) zlv_stream_conf_get_module_srv_conf(
        cf, zlv_stream_ssl_module);

    sslcf->tls.listen = 1;
    sslcf->tls.file = cf->conf_file->file.name.data;
    sslcf->tls.line = cf->conf_file->line;
}

namespace {

// --- variables ---

// The getter's text: library-owned (no pool), or built in the
// connection's pool.
zlv_int_t
zlv_stream_ssl_static_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                               uintptr_t data)
{
    return zlv_ssl_variable_value(s->connection, nullptr, v, (zlv_ssl_variable_handler_pt) data);
}

zlv_int_t
zlv_stream_ssl_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    return zlv_ssl_variable_value(s->connection, s->connection->pool, v,
                                  (zlv_ssl_variable_handler_pt) data);
}

#define ZLV_STREAM_SSL_STATIC(name, getter)                                            \
    {                                                                                  \
        zlv_string(name), nullptr, zlv_stream_ssl_static_variable, (uintptr_t) getter, \
            ZLV_STREAM_VAR_CHANGEABLE, 0                                               \
    }
#define ZLV_STREAM_SSL_POOLED(name, getter)                                     \
    {                                                                           \
        zlv_string(name), nullptr, zlv_stream_ssl_variable, (uintptr_t) getter, \
            ZLV_STREAM_VAR_CHANGEABLE, 0                                        \
    }

zlv_stream_variable_t zlv_stream_ssl_vars[] = {
    ZLV_STREAM_SSL_STATIC("ssl_protocol", zlv_ssl_get_protocol),
    ZLV_STREAM_SSL_STATIC("ssl_cipher", zlv_ssl_get_cipher_name),
    ZLV_STREAM_SSL_POOLED("ssl_ciphers", zlv_ssl_get_ciphers),
    ZLV_STREAM_SSL_POOLED("ssl_curve", zlv_ssl_get_curve),
    ZLV_STREAM_SSL_POOLED("ssl_curves", zlv_ssl_get_curves),
    ZLV_STREAM_SSL_POOLED("ssl_session_id", zlv_ssl_get_session_id),
    ZLV_STREAM_SSL_POOLED("ssl_session_reused", zlv_ssl_get_session_reused),
    ZLV_STREAM_SSL_POOLED("ssl_server_name", zlv_ssl_get_server_name),
    ZLV_STREAM_SSL_POOLED("ssl_alpn_protocol", zlv_ssl_get_alpn_protocol),
    ZLV_STREAM_SSL_POOLED("ssl_client_cert", zlv_ssl_get_certificate),
    ZLV_STREAM_SSL_POOLED("ssl_client_raw_cert", zlv_ssl_get_raw_certificate),
    ZLV_STREAM_SSL_POOLED("ssl_client_escaped_cert", zlv_ssl_get_escaped_certificate),
    ZLV_STREAM_SSL_POOLED("ssl_client_s_dn", zlv_ssl_get_subject_dn),
    ZLV_STREAM_SSL_POOLED("ssl_client_i_dn", zlv_ssl_get_issuer_dn),
    ZLV_STREAM_SSL_POOLED("ssl_client_serial", zlv_ssl_get_serial_number),
    ZLV_STREAM_SSL_POOLED("ssl_client_fingerprint", zlv_ssl_get_fingerprint),
    ZLV_STREAM_SSL_POOLED("ssl_client_fingerprint_sha256", zlv_ssl_get_fingerprint_sha256),
    ZLV_STREAM_SSL_POOLED("ssl_client_verify", zlv_ssl_get_client_verify),
    ZLV_STREAM_SSL_POOLED("ssl_client_v_start", zlv_ssl_get_client_v_start),
    ZLV_STREAM_SSL_POOLED("ssl_client_v_end", zlv_ssl_get_client_v_end),
    ZLV_STREAM_SSL_POOLED("ssl_client_v_remain", zlv_ssl_get_client_v_remain),
};

zlv_int_t
zlv_stream_ssl_add_variables(zlv_conf_t *cf)
{
    return zlv_variables_add_table(cf, zlv_stream_ssl_vars, zlv_stream_add_variable);
}

// --- library callbacks ---

// Every name is accepted and nothing changes: the name stays readable
// through $ssl_server_name (and may choose the certificate through it).
int
zlv_stream_ssl_servername(SSL *ssl_conn, int *ad, void *arg)
{
    return SSL_TLSEXT_ERR_OK;
}

int
zlv_stream_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                           const unsigned char *in, unsigned int inlen, void *arg)
{
    auto *alpn = (zlv_str_t *) arg;

    return zlv_ssl_alpn_select_one_of(ssl_conn, out, outlen, in, inlen, alpn->data, alpn->len,
                                      ZLV_LOG_DEBUG_STREAM);
}

// Whether a variable's value may stand in a file name: no directory steps
// and no NUL.
bool
zlv_stream_ssl_safe_part(const u_char *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (p[i] == '/' || p[i] == '\0' || (p[i] == '.' && i + 1 < len && p[i + 1] == '.')) {
            return false;
        }
    }

    return true;
}

// Evaluates one name for this session: ZLV_OK with the terminated text,
// ZLV_DECLINED when a variable in it holds an unsafe value, ZLV_ERROR.
zlv_int_t
zlv_stream_ssl_name_value(zlv_stream_session_t *s, zlv_stream_ssl_name_t *name, zlv_str_t *out)
{
    auto *index = (zlv_uint_t *) name->variables->elts;

    for (zlv_uint_t i = 0; i < name->variables->nelts; i++) {
        zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, index[i]);

        if (v == nullptr) {
            return ZLV_ERROR;
        }

        if (!v->not_found && !zlv_stream_ssl_safe_part(v->data, v->len)) {
            zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0,
                          "unsafe value \"%*s\" in certificate name \"%V\"", (size_t) v->len,
                          v->data, &name->value.value);
            return ZLV_DECLINED;
        }
    }

    return zlv_stream_complex_value(s, &name->value, out);
}

int
zlv_stream_ssl_certificate(SSL *ssl_conn, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);
    auto *conf = (zlv_stream_ssl_srv_conf_t *) arg;

    if (c == nullptr || c->ssl == nullptr || c->ssl->handshake_done) {
        return 0;
    }

    auto *s = (zlv_stream_session_t *) c->data;
    auto *certs = (zlv_stream_ssl_name_t *) conf->tls.certificate_values->elts;
    auto *keys = (zlv_stream_ssl_name_t *) conf->tls.certificate_key_values->elts;

    for (zlv_uint_t i = 0; i < conf->tls.certificate_values->nelts; i++) {
        zlv_str_t cert, key;

        if (zlv_stream_ssl_name_value(s, &certs[i], &cert) != ZLV_OK) {
            return 0;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "ssl cert: \"%s\"", cert.data);

        if (zlv_stream_ssl_name_value(s, &keys[i], &key) != ZLV_OK) {
            return 0;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "ssl key: \"%s\"", key.data);

        // The values end with their zero byte.
        cert.len--;
        key.len--;

        if (zlv_ssl_connection_certificate(c, c->pool, &cert, &key, conf->tls.passwords) != ZLV_OK)
        {
            return 0;
        }
    }

    return 1;
}

// --- configuration ---

void *
zlv_stream_ssl_create_srv_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_stream_ssl_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_ssl_srv_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_ssl_srv_conf_init(&conf->tls);
    conf->handshake_timeout = ZLV_CONF_UNSET_MSEC;

    return conf;
}

bool
zlv_stream_ssl_has_variables(zlv_str_t *name)
{
    return zlv_stream_script_variables_count(name) != 0;
}

// The variables a name uses, for the check of their values: "$name",
// "${name}"; captures ("$1") come from the configuration's own patterns.
zlv_int_t
zlv_stream_ssl_name_variables(zlv_conf_t *cf, zlv_str_t *text, zlv_array_t **out)
{
    *out = zlv_array_create(cf->pool, 2, sizeof(zlv_uint_t));
    if (*out == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = text->data, *last = text->data + text->len;

    while (p < last) {
        if (*p++ != '$' || p == last) {
            continue;
        }

        bool braced = *p == '{';
        if (braced) {
            p++;
        }

        zlv_str_t name;
        name.data = p;

        while (p < last
               && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')
                   || *p == '_'))
        {
            p++;
        }

        name.len = p - name.data;

        if (braced && p < last && *p == '}') {
            p++;
        }

        if (name.len == 0 || (name.data[0] >= '0' && name.data[0] <= '9')) {
            continue;
        }

        zlv_int_t index = zlv_stream_get_variable_index(cf, &name);
        if (index == ZLV_ERROR) {
            return ZLV_ERROR;
        }

        auto *slot = (zlv_uint_t *) zlv_array_push(*out);
        if (slot == nullptr) {
            return ZLV_ERROR;
        }

        *slot = (zlv_uint_t) index;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_stream_ssl_compile_names(zlv_conf_t *cf, zlv_array_t *names, zlv_uint_t n, zlv_array_t **out)
{
    *out = zlv_array_create(cf->pool, n, sizeof(zlv_stream_ssl_name_t));
    if (*out == nullptr) {
        return ZLV_ERROR;
    }

    auto *name = (zlv_str_t *) names->elts;

    for (zlv_uint_t i = 0; i < n; i++) {
        auto *sn = (zlv_stream_ssl_name_t *) zlv_array_push(*out);
        if (sn == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memzero(sn, sizeof(zlv_stream_ssl_name_t));

        zlv_stream_compile_complex_value_t ccv;
        zlv_memzero(&ccv, sizeof(zlv_stream_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &name[i];
        ccv.complex_value = &sn->value;
        ccv.zero = 1;

        if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK
            || zlv_stream_ssl_name_variables(cf, &name[i], &sn->variables) != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

char *
zlv_stream_ssl_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_stream_ssl_srv_conf_t *) parent;
    auto *conf = (zlv_stream_ssl_srv_conf_t *) child;

    zlv_conf_merge_msec_value(conf->handshake_timeout, prev->handshake_timeout, 60000);
    zlv_ssl_srv_conf_merge(cf, &conf->tls, &prev->tls);
    zlv_conf_merge_str_value(conf->alpn, prev->alpn, "");

    if (!conf->tls.listen) {
        return ZLV_CONF_OK;
    }

    if (zlv_ssl_srv_conf_need_certificates(cf, &conf->tls, "listen ... ssl") != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_ssl_srv_hooks_t hooks{};
    hooks.session_context = "STREAM";
    hooks.servername = zlv_stream_ssl_servername;

    if (conf->alpn.len) {
        hooks.alpn = zlv_stream_ssl_alpn_select;
        hooks.alpn_arg = &conf->alpn;
    }

    hooks.has_variables = zlv_stream_ssl_has_variables;
    hooks.compile = zlv_stream_ssl_compile_names;
    hooks.certificate = zlv_stream_ssl_certificate;
    hooks.certificate_arg = conf;

    if (zlv_ssl_srv_conf_context(cf, &conf->tls, &hooks) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_stream_ssl_alpn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_stream_ssl_srv_conf_t *) conf;

    if (scf->alpn.len) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    size_t len = 0;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        if (value[i].len > 255) {
            return (char *) "protocol too long";
        }

        len += value[i].len + 1;
    }

    u_char *p = (u_char *) zlv_pnalloc(cf->pool, len);
    if (p == nullptr) {
        return ZLV_CONF_ERROR;
    }

    scf->alpn.data = p;
    scf->alpn.len = len;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        *p++ = (u_char) value[i].len;
        p = zlv_cpymem(p, value[i].data, value[i].len);
    }

    return ZLV_CONF_OK;
}

// --- the ssl phase ---

void
zlv_stream_ssl_handshake_handler(zlv_connection_t *c)
{
    auto *s = (zlv_stream_session_t *) c->data;

    if (!c->ssl->handshake_done) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    zlv_stream_core_run_phases(s);
}

zlv_int_t
zlv_stream_ssl_handler(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;

    if (!s->ssl) {
        return ZLV_OK;
    }

    auto *sslcf =
        (zlv_stream_ssl_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_ssl_module);

    if (c->ssl == nullptr) {
        c->log->action = (char *) "SSL handshaking";

        auto *cscf = (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(
            s, zlv_stream_core_module);

        if (cscf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_ssl_create_connection(&sslcf->tls.ssl, c, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_int_t rc = zlv_ssl_handshake(c);

        if (rc == ZLV_ERROR) {
            return ZLV_ERROR;
        }

        if (rc == ZLV_AGAIN) {
            zlv_event_add_timer(c->read, sslcf->handshake_timeout);
            c->ssl->done_handler = zlv_stream_ssl_handshake_handler;
            return ZLV_AGAIN;
        }
    }

    return zlv_ssl_srv_verify_client(c, sslcf->tls.verify) == ZLV_OK ? ZLV_OK : ZLV_ERROR;
}

zlv_int_t
zlv_stream_ssl_init(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    auto *h =
        (zlv_stream_handler_pt *) zlv_array_push(&cmcf->phases[ZLV_STREAM_SSL_PHASE].handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = zlv_stream_ssl_handler;

    return ZLV_OK;
}

} // namespace
