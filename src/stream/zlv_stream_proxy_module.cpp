// zlv_stream_proxy_module.cpp -- `proxy_pass`: choosing an upstream peer,
// connecting to it (with a PROXY protocol header in front), trying the
// next peer while connecting fails, and relaying bytes both ways through
// two fixed buffers, with rate limits, half close and an inactivity
// timeout.
//
// Client data is read into the downstream buffer from the start, also
// while the upstream is still connecting; it is queued and written once
// the connection is there. A retry keeps that queue for the next peer.
// Once the relay runs, a broken upstream ends the session: only
// connecting moves to the next peer.
#include "stream/zlv_stream.h"
#include "core/zlv_proxy_protocol.h"
#include "core/zlv_upstream_local.h"
#include "event/zlv_event_upstream_ssl.h"

// Relays a session to an upstream peer. The handler builds the upstream state and finds peers from
// a configured group, a literal address or a resolved name; connect then opens one attempt and
// init_upstream completes it, passing through the TLS handshake if enabled. After that, events of
// both connections lead to zlv_stream_proxy_process, which serves one direction per call. The
// connected flag in s->upstream tells whether the peer may carry data. A failed attempt goes to
// next_upstream, which reconnects or gives up. Finalize ends the session, so callers must return
// right after it.
struct zlv_stream_proxy_srv_conf_t {
    // Covers the TCP connect, and is given anew to the TLS handshake that may follow.
    zlv_msec_t connect_timeout;
    // Inactivity limit of the running relay, kept as one timer for both directions.
    zlv_msec_t timeout;
    // Measured from the first attempt; 0 sets no limit. It is checked between attempts and does
    // not cut one short.
    zlv_msec_t next_upstream_timeout;
    // Size of each of the two relay buffers, one per direction, so a connected session takes twice
    // this.
    size_t buffer_size;
    // Bytes per second, evaluated for the session when its upstream is connected; 0 leaves the
    // direction unlimited.
    zlv_stream_complex_value_t *upload_rate;
    zlv_stream_complex_value_t *download_rate;
    zlv_uint_t requests;
    zlv_uint_t responses;
    // Upper bound on the tries the balancer offers; 0 leaves its number as it is.
    zlv_uint_t next_upstream_tries;
    zlv_flag_t next_upstream;
    zlv_flag_t proxy_protocol;
    zlv_upstream_local_t *local;
    zlv_flag_t half_close;
    zlv_flag_t socket_keepalive;
    // proxy_pass fills either this or upstream_value: a constant address becomes a group at
    // configuration time, one with variables is evaluated per session.
    zlv_stream_upstream_srv_conf_t *upstream;
    zlv_stream_complex_value_t *upstream_value;

    zlv_flag_t ssl_enable;
    zlv_flag_t ssl_session_reuse;
    zlv_uint_t ssl_protocols;
    zlv_str_t ssl_ciphers;
    zlv_stream_complex_value_t *ssl_name;
    zlv_flag_t ssl_server_name;
    zlv_flag_t ssl_verify;
    zlv_uint_t ssl_verify_depth;
    zlv_str_t ssl_trusted_certificate;
    zlv_str_t ssl_crl;
    zlv_stream_complex_value_t *ssl_certificate;
    zlv_stream_complex_value_t *ssl_certificate_key;
    zlv_array_t *ssl_passwords;
    zlv_array_t *ssl_conf_commands;
    zlv_ssl_t *ssl;
};

// Where the upstream TLS core finds this module's settings.
static zlv_upstream_ssl_view_t
zlv_stream_proxy_ssl_view(zlv_stream_proxy_srv_conf_t *conf)
{
    // Static because the view keeps its address after this function has returned.
    static zlv_str_t prefix = zlv_string("proxy");
    zlv_upstream_ssl_view_t v;

    v.prefix = &prefix;
    // The view holds addresses of the fields, not their values, so that the TLS core can also
    // write them when it marks settings as unset or merges them. A view must therefore not outlive
    // its configuration.
    v.ssl = &conf->ssl;
    v.session_reuse = &conf->ssl_session_reuse;
    v.protocols = &conf->ssl_protocols;
    v.ciphers = &conf->ssl_ciphers;
    v.name = &conf->ssl_name;
    v.server_name = &conf->ssl_server_name;
    v.verify = &conf->ssl_verify;
    v.verify_depth = &conf->ssl_verify_depth;
    v.trusted_certificate = &conf->ssl_trusted_certificate;
    v.crl = &conf->ssl_crl;
    v.certificate = &conf->ssl_certificate;
    v.certificate_key = &conf->ssl_certificate_key;
    v.passwords = &conf->ssl_passwords;
    v.conf_commands = &conf->ssl_conf_commands;

    return v;
}

static char *zlv_stream_proxy_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_proxy_create_srv_conf(zlv_conf_t *cf);
static char *zlv_stream_proxy_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static void zlv_stream_proxy_connect(zlv_stream_session_t *s);
static void zlv_stream_proxy_init_upstream(zlv_stream_session_t *s);
static void zlv_stream_proxy_next_upstream(zlv_stream_session_t *s);
static void zlv_stream_proxy_process(zlv_stream_session_t *s, zlv_uint_t from_upstream,
                                     zlv_uint_t do_write);
static void zlv_stream_proxy_finalize(zlv_stream_session_t *s, zlv_uint_t rc);

// Posts for two old directive names. Both still store into buffer_size, and the notice names the
// directive that replaces them.
static zlv_conf_deprecated_t zlv_stream_proxy_downstream_buffer_deprecated = {
    zlv_conf_deprecated, "proxy_downstream_buffer", "proxy_buffer_size"};

static zlv_conf_deprecated_t zlv_stream_proxy_upstream_buffer_deprecated = {
    zlv_conf_deprecated, "proxy_upstream_buffer", "proxy_buffer_size"};

#define ZLV_STREAM_MS (ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF)
// One command entry storing into a server configuration field, valid at both the main and the
// server level. proxy_pass is written out by hand because it is allowed in a server alone.
#define zlv_stream_proxy_slot(name, type, set, field, post)                      \
    {                                                                            \
        zlv_string(name), ZLV_STREAM_MS | type, set, ZLV_STREAM_SRV_CONF_OFFSET, \
            offsetof(zlv_stream_proxy_srv_conf_t, field), post                   \
    }

static char *
zlv_stream_proxy_ssl_password_file(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *pscf = (zlv_stream_proxy_srv_conf_t *) conf;

    return zlv_ssl_password_file(cf, &pscf->ssl_passwords);
}

// Passes the stream's variable index function along, which lets the bind address contain
// variables.
static char *
zlv_stream_proxy_bind(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_upstream_local_slot(cf, cmd, conf, zlv_stream_get_variable_index);
}

static zlv_command_t zlv_stream_proxy_commands[] = {
    {zlv_string("proxy_pass"), ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1, zlv_stream_proxy_pass,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_stream_proxy_slot("proxy_socket_keepalive", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                          socket_keepalive, nullptr),
    zlv_stream_proxy_slot("proxy_connect_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                          connect_timeout, nullptr),
    zlv_stream_proxy_slot("proxy_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, timeout,
                          nullptr),
    zlv_stream_proxy_slot("proxy_buffer_size", ZLV_CONF_TAKE1, zlv_conf_set_size_slot, buffer_size,
                          nullptr),
    zlv_stream_proxy_slot("proxy_downstream_buffer", ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                          buffer_size, &zlv_stream_proxy_downstream_buffer_deprecated),
    zlv_stream_proxy_slot("proxy_upstream_buffer", ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                          buffer_size, &zlv_stream_proxy_upstream_buffer_deprecated),
    zlv_stream_proxy_slot("proxy_upload_rate", ZLV_CONF_TAKE1,
                          zlv_stream_set_complex_value_size_slot, upload_rate, nullptr),
    zlv_stream_proxy_slot("proxy_download_rate", ZLV_CONF_TAKE1,
                          zlv_stream_set_complex_value_size_slot, download_rate, nullptr),
    zlv_stream_proxy_slot("proxy_requests", ZLV_CONF_TAKE1, zlv_conf_set_num_slot, requests,
                          nullptr),
    zlv_stream_proxy_slot("proxy_responses", ZLV_CONF_TAKE1, zlv_conf_set_num_slot, responses,
                          nullptr),
    zlv_stream_proxy_slot("proxy_next_upstream", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                          next_upstream, nullptr),
    zlv_stream_proxy_slot("proxy_next_upstream_tries", ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
                          next_upstream_tries, nullptr),
    zlv_stream_proxy_slot("proxy_next_upstream_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                          next_upstream_timeout, nullptr),
    zlv_stream_proxy_slot("proxy_protocol", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, proxy_protocol,
                          nullptr),
    zlv_stream_proxy_slot("proxy_half_close", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, half_close,
                          nullptr),
    zlv_stream_proxy_slot("proxy_bind", ZLV_CONF_TAKE12, zlv_stream_proxy_bind, local, nullptr),
    zlv_stream_proxy_slot("proxy_ssl", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, ssl_enable, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_session_reuse", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                          ssl_session_reuse, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_protocols", ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,
                          ssl_protocols, zlv_ssl_protocol_words),
    zlv_stream_proxy_slot("proxy_ssl_ciphers", ZLV_CONF_TAKE1, zlv_conf_set_str_slot, ssl_ciphers,
                          nullptr),
    zlv_stream_proxy_slot("proxy_ssl_name", ZLV_CONF_TAKE1, zlv_stream_set_complex_value_slot,
                          ssl_name, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_server_name", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                          ssl_server_name, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_verify", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, ssl_verify,
                          nullptr),
    zlv_stream_proxy_slot("proxy_ssl_verify_depth", ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
                          ssl_verify_depth, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_trusted_certificate", ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
                          ssl_trusted_certificate, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_crl", ZLV_CONF_TAKE1, zlv_conf_set_str_slot, ssl_crl, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_certificate", ZLV_CONF_TAKE1,
                          zlv_stream_set_complex_value_zero_slot, ssl_certificate, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_certificate_key", ZLV_CONF_TAKE1,
                          zlv_stream_set_complex_value_zero_slot, ssl_certificate_key, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_password_file", ZLV_CONF_TAKE1,
                          zlv_stream_proxy_ssl_password_file, ssl_passwords, nullptr),
    zlv_stream_proxy_slot("proxy_ssl_conf_command", ZLV_CONF_TAKE2, zlv_conf_set_keyval_slot,
                          ssl_conf_commands, nullptr),
    zlv_null_command};

static zlv_stream_module_t zlv_stream_proxy_module_ctx = {nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr,
                                                          zlv_stream_proxy_create_srv_conf,
                                                          zlv_stream_proxy_merge_srv_conf};

zlv_module_t zlv_stream_proxy_module = {ZLV_MODULE_V1,
                                        &zlv_stream_proxy_module_ctx,
                                        zlv_stream_proxy_commands,
                                        ZLV_STREAM_MODULE,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        ZLV_MODULE_V1_PADDING};

static zlv_stream_proxy_srv_conf_t *
zlv_stream_proxy_conf(zlv_stream_session_t *s)
{
    return (zlv_stream_proxy_srv_conf_t *) zlv_stream_get_module_srv_conf(s,
                                                                          zlv_stream_proxy_module);
}

// Appends the upstream's name and the byte counters to a log line and returns the new end of the
// text. It can run at any stage of the session, so neither a peer name nor a connection is taken
// for granted.
static u_char *
zlv_stream_proxy_log_error(zlv_stream_session_t *s, u_char *buf, size_t len)
{
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->peer.connection;
    u_char *p = buf;

    if (u->peer.name) {
        p = zlv_snprintf(p, len, ", upstream: \"%V\"", u->peer.name);
        // Keeps the second print within the buffer: with 100 bytes and 30 used by the name, 70
        // remain.
        len -= p - buf;
    }

    return zlv_snprintf(p, len, ", bytes from/to client:%O/%O, bytes from/to upstream:%O/%O",
                        s->received, s->connection->sent, u->received, pc ? pc->sent : 0);
}

static void zlv_stream_proxy_downstream_handler(zlv_event_t *ev);
static void zlv_stream_proxy_upstream_handler(zlv_event_t *ev);
static void zlv_stream_proxy_connect_handler(zlv_event_t *ev);

// The first attempt once the session's peers are known.
static void
zlv_stream_proxy_start(zlv_stream_session_t *s)
{
    zlv_stream_upstream_t *u = s->upstream;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    // Taken after a name has been resolved, so the time spent on resolving does not count toward
    // the limit on further attempts.
    u->peer.start_time = zlv_current_msec;

    // Lowers the balancer's count but does not raise it: 5 tries with a setting of 2 become 2,
    // while 1 try stays 1.
    if (pscf->next_upstream_tries && u->peer.tries > pscf->next_upstream_tries) {
        u->peer.tries = pscf->next_upstream_tries;
    }

    zlv_stream_proxy_connect(s);
}

// Peers for the addresses a name resolved to, each with the port of the
// computed address; ZLV_OK or ZLV_ERROR.
static zlv_int_t
zlv_stream_proxy_resolved_peers(zlv_stream_session_t *s, zlv_stream_upstream_resolved_t *ur)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;

    auto *addrs = (zlv_addr_t *) zlv_pcalloc(c->pool, ur->naddrs * sizeof(zlv_addr_t));
    if (addrs == nullptr) {
        return ZLV_ERROR;
    }

    for (zlv_uint_t i = 0; i < ur->naddrs; i++) {
        zlv_socklen_t len = ur->addrs[i].socklen;

        auto *sa = (w32_sockaddr *) zlv_palloc(c->pool, len);
        auto *text = (u_char *) zlv_pnalloc(c->pool, ZLV_SOCKADDR_STRLEN);
        if (sa == nullptr || text == nullptr) {
            return ZLV_ERROR;
        }

        // The address is copied before the port is set, since the original belongs to the
        // resolver's answer, which the caller releases right after this function.
        zlv_memcpy(sa, ur->addrs[i].sockaddr, len);
        zlv_inet_set_port(sa, ur->port);

        addrs[i].sockaddr = sa;
        addrs[i].socklen = len;
        addrs[i].name.data = text;
        // The printed name includes the port and serves as the peer's name in logs.
        addrs[i].name.len = zlv_sock_ntop(sa, len, text, ZLV_SOCKADDR_STRLEN, 1);
    }

    // All resolved addresses form one round-robin group, so a retry can move on to another address
    // of the same host.
    zlv_stream_upstream_rr_peers_t *peers =
        zlv_upstream_rr_from_addrs(c->pool, addrs, ur->naddrs, &ur->host, 0, 0);
    if (peers == nullptr || zlv_upstream_rr_init_peer(c->pool, &u->peer, peers, nullptr) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // These peers live in the session's own pool, so a TLS session stored with them would be of no
    // use to later sessions. The empty callbacks are set after the peer's initialisation so that
    // they are the ones in force.
    u->peer.set_session = zlv_upstream_rr_empty_set_session;
    u->peer.save_session = zlv_upstream_rr_empty_save_session;

    return ZLV_OK;
}

static void
zlv_stream_proxy_resolve_handler(zlv_resolver_ctx_t *ctx)
{
    auto *s = (zlv_stream_session_t *) ctx->data;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_stream_upstream_resolved_t *ur = u->resolved;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream upstream resolve");

    // The context is still recorded in ur->ctx here, so finalize releases it.
    if (ctx->state) {
        zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0, "%V could not be resolved (%i: %s)",
                      &ctx->name, ctx->state, zlv_resolver_strerror(ctx->state));
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // These addresses belong to the resolver context and may be read only until it is released
    // below.
    ur->naddrs = ctx->naddrs;
    ur->addrs = ctx->addrs;

    zlv_int_t rc = zlv_stream_proxy_resolved_peers(s, ur);

    // The peers copied what they need out of the answer.
    zlv_resolve_name_done(ctx);
    // Cleared so that finalize, which may be called a few lines below, does not release the
    // context a second time.
    ur->ctx = nullptr;

    // Tested only now so that success and failure both release the resolver context first.
    if (rc != ZLV_OK) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_stream_proxy_start(s);
}

// A computed address whose host is a name: resolved for this session.
static void
zlv_stream_proxy_resolve(zlv_stream_session_t *s, zlv_url_t *url)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;

    // Resolving yields addresses without a port, so the port has to come from the computed text.
    if (url->no_port) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no port in upstream \"%V\"", &url->url);
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    auto *ur = (zlv_stream_upstream_resolved_t *) zlv_pcalloc(
        c->pool, sizeof(zlv_stream_upstream_resolved_t));
    if (ur == nullptr) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    ur->host = url->host;
    ur->port = url->port;
    // Linked to the upstream before the lookup starts, because finalize looks here for a context
    // to release.
    u->resolved = ur;
    u->ssl_name = url->host;

    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_core_module);

    // A temporary context that just carries the name into the start call; the one used from then
    // on is the one returned.
    zlv_resolver_ctx_t temp;
    zlv_memzero(&temp, sizeof(zlv_resolver_ctx_t));
    temp.name = ur->host;

    // A server without a resolver takes the same path as a start call that answers
    // ZLV_NO_RESOLVER. Null is a different case, a failure to start.
    zlv_resolver_ctx_t *ctx =
        cscf->resolver ? zlv_resolve_start(cscf->resolver, &temp) : ZLV_NO_RESOLVER;
    if (ctx == nullptr) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (ctx == (zlv_resolver_ctx_t *) ZLV_NO_RESOLVER) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no resolver defined to resolve %V", &ur->host);
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx->name = ur->host;
    ctx->handler = zlv_stream_proxy_resolve_handler;
    ctx->data = s;
    ctx->timeout = cscf->resolver_timeout;

    // Stored before the lookup, so that the handler and finalize find it even if the answer
    // arrives during the call.
    ur->ctx = ctx;

    // The failed context is dropped before finalize so that it is not released there. After a
    // successful call nothing may touch the session here, since the handler may already have run.
    if (zlv_resolve_name(ctx) != ZLV_OK) {
        ur->ctx = nullptr;
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
    }
}

// Entry point for a session. The order matters: the state, the client handlers and the downstream
// buffer are in place before a peer is looked for, since client data may arrive while a name is
// being resolved or a connect is pending.
static void
zlv_stream_proxy_handler(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "proxy connection handler");

    auto *u = (zlv_stream_upstream_t *) zlv_pcalloc(c->pool, sizeof(zlv_stream_upstream_t));
    if (u == nullptr) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Set before the log handler below, which reads s->upstream without a test. From here on
    // finalize also cleans up the upstream side.
    s->upstream = u;
    s->log_handler = zlv_stream_proxy_log_error;

    u->requests = 1;
    u->peer.log = c->log;
    u->peer.log_error = ZLV_ERROR_ERR;
    u->peer.so_keepalive = pscf->socket_keepalive ? 1 : 0;
    u->peer.type = c->type;
    u->start_time = zlv_current_msec;

    // Evaluated per session because the bind address may depend on variables.
    if (zlv_upstream_local_addr(s, &zlv_stream_script_owner, pscf->local, &u->peer.local) != ZLV_OK)
    {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    c->write->handler = zlv_stream_proxy_downstream_handler;
    c->read->handler = zlv_stream_proxy_downstream_handler;

    s->upstream_states = zlv_array_create(c->pool, 1, sizeof(zlv_stream_upstream_state_t));
    if (s->upstream_states == nullptr) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    auto *p = (u_char *) zlv_pnalloc(c->pool, pscf->buffer_size);
    if (p == nullptr) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // pos and last both at the start mean an empty buffer; last advances with reads until the
    // queue has drained.
    u->downstream_buf.start = p;
    u->downstream_buf.end = p + pscf->buffer_size;
    u->downstream_buf.pos = p;
    u->downstream_buf.last = p;

    // Data that is already there may not raise another event, so the read handler is posted to run
    // after this function.
    if (c->read->ready) {
        zlv_post_event(c->read, &zlv_posted_events);
    }

    zlv_stream_upstream_srv_conf_t *uscf = pscf->upstream;

    if (pscf->upstream_value) {
        zlv_str_t host;

        if (zlv_stream_complex_value(s, pscf->upstream_value, &host) != ZLV_OK) {
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        zlv_url_t url;
        zlv_memzero(&url, sizeof(zlv_url_t));
        url.url = host;
        // Parsing must not look the name up itself; a name is left for the resolver, which does
        // not block the worker.
        url.no_resolve = 1;

        if (zlv_parse_url(c->pool, &url) != ZLV_OK) {
            if (url.err) {
                zlv_log_error(ZLV_LOG_ERR, c->log, 0, "%s in upstream \"%V\"", url.err, &url.url);
            }
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        auto *umcf = (zlv_stream_upstream_main_conf_t *) zlv_stream_get_module_main_conf(
            s, zlv_stream_upstream_module);
        auto **uscfp = (zlv_stream_upstream_srv_conf_t **) umcf->upstreams.elts;

        uscf = nullptr;

        // A computed name may refer to a configured group. "backend" matches a group without a
        // port, while "backend:443" needs a group recorded with port 443. The host is compared
        // without regard to case.
        for (zlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
            zlv_stream_upstream_srv_conf_t *us = uscfp[i];

            if (us->host.len == url.host.len
                && zlv_strncasecmp(us->host.data, url.host.data, url.host.len) == 0
                && (us->port == url.port || (us->port == 0 && url.no_port)))
            {
                uscf = us;
                break;
            }
        }

        if (uscf == nullptr) {
            // Parsing found no address, so the host is a name and the rest happens in the resolve
            // handler.
            if (url.addrs == nullptr || url.naddrs == 0) {
                zlv_stream_proxy_resolve(s, &url);
                return;
            }

            if (url.no_port) {
                zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no port in upstream \"%V\"", &url.url);
                zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
                return;
            }

            u->ssl_name = url.host;

            // A literal address gives a group of exactly one peer, wrapped so that connecting and
            // retrying work as for a configured group.
            zlv_stream_upstream_rr_peers_t *peers =
                zlv_upstream_rr_from_addrs(c->pool, url.addrs, 1, &url.url, 0, 0);
            if (peers == nullptr
                || zlv_upstream_rr_init_peer(c->pool, &u->peer, peers, nullptr) != ZLV_OK) {
                zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
                return;
            }

            // As for resolved names, the peer is private to this session, so TLS sessions are not
            // stored.
            u->peer.set_session = zlv_upstream_rr_empty_set_session;
            u->peer.save_session = zlv_upstream_rr_empty_save_session;
            zlv_stream_proxy_start(s);
            return;
        }
    }

    if (uscf == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "no upstream configuration");
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    u->upstream = uscf;
    // The name that TLS checks the certificate against by default is the group's host.
    u->ssl_name = uscf->host;

    // Lets the group's balancer set up u->peer, including the free callback and the number of
    // tries that the code below relies on.
    if (uscf->peer.init(s, uscf) != ZLV_OK) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_stream_proxy_start(s);
}

// Starts one attempt, the first or a retry. Whatever belongs to a single attempt is reset here,
// while the queued client data in u stays.
static void
zlv_stream_proxy_connect(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    c->log->action = "connecting to upstream";

    u->connected = 0;
    // Set again for each attempt because every new peer has to receive the header first.
    u->proxy_protocol = pscf->proxy_protocol ? 1 : 0;

    // Closes the record of the previous attempt, if there was one. This has to come before
    // start_time is reset, from which the duration is computed.
    if (u->state) {
        u->state->response_time = zlv_current_msec - u->start_time;
    }

    // One record per attempt. The array may move when it grows, so u->state is taken anew and
    // older pointers into it must not be kept.
    u->state = (zlv_stream_upstream_state_t *) zlv_array_push(s->upstream_states);
    if (u->state == nullptr) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_memzero(u->state, sizeof(zlv_stream_upstream_state_t));

    u->start_time = zlv_current_msec;

    // Minus one marks a time not measured yet; the relay and finalize test for it before filling a
    // value in.
    u->state->connect_time = (zlv_msec_t) -1;
    u->state->first_byte_time = (zlv_msec_t) -1;
    u->state->response_time = (zlv_msec_t) -1;

    zlv_int_t rc = zlv_event_connect_peer(&u->peer);

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "proxy connect: %i", rc);

    if (rc == ZLV_ERROR) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    u->state->peer = u->peer.name;

    // The balancer has no peer to offer, so another try would be pointless and the session ends.
    if (rc == ZLV_BUSY) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no live upstreams");
        zlv_stream_proxy_finalize(s, ZLV_STREAM_BAD_GATEWAY);
        return;
    }

    // The chosen peer failed at once. The next attempt calls this function again from inside, and
    // the chain ends when next_upstream gives up.
    if (rc == ZLV_DECLINED) {
        zlv_stream_proxy_next_upstream(s);
        return;
    }

    zlv_connection_t *pc = u->peer.connection;

    // Both connections carry the session in data, which lets the shared event code treat them
    // alike. The peer also borrows the client's log and pool, so its allocations last as long as
    // the client connection.
    pc->data = s;
    pc->log = c->log;
    pc->pool = c->pool;
    pc->read->log = c->log;
    pc->write->log = c->log;

    // Connected without waiting, so no handler or timer is needed for the connect.
    if (rc != ZLV_AGAIN) {
        zlv_stream_proxy_init_upstream(s);
        return;
    }

    pc->read->handler = zlv_stream_proxy_connect_handler;
    pc->write->handler = zlv_stream_proxy_connect_handler;

    // The timer sits on the write event; whoever completes the attempt must remove it there.
    zlv_event_add_timer(pc->write, pscf->connect_timeout);
}

// Takes a link from the session's free list or allocates one, and returns null when memory is
// short. A recycled buffer still has its old flags, hence the clearing. The tag marks it as this
// module's own, so that zlv_chain_update_chains can put it back on the free list.
static zlv_chain_t *
zlv_stream_proxy_link(zlv_stream_session_t *s)
{
    zlv_stream_upstream_t *u = s->upstream;
    zlv_chain_t *cl = zlv_chain_get_free_buf(s->connection->pool, &u->free);

    if (cl) {
        zlv_memzero(cl->buf, sizeof(zlv_buf_t));
        cl->buf->tag = (zlv_buf_tag_t) &zlv_stream_proxy_module;
        cl->next = nullptr;
    }

    return cl;
}

static void zlv_stream_proxy_ssl_handshake(zlv_connection_t *pc);

// Adapts the TLS core's callback, which knows the connection alone, to the balancer's callback,
// which may be the empty one for private peers.
static void
zlv_stream_proxy_ssl_save_session(zlv_connection_t *pc)
{
    auto *s = (zlv_stream_session_t *) pc->data;
    zlv_stream_upstream_t *u = s->upstream;

    u->peer.save_session(&u->peer, u->peer.data);
}

// TLS toward the upstream over the connection just made.
static void
zlv_stream_proxy_ssl_init_connection(zlv_stream_session_t *s)
{
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->peer.connection;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);
    zlv_upstream_ssl_view_t v = zlv_stream_proxy_ssl_view(pscf);

    zlv_upstream_ssl_start_t st = {};
    st.owner = s;
    st.ops = &zlv_stream_script_owner;
    st.pool = s->connection->pool;
    // Passed by address; the configured proxy_ssl_name reaches the core through the view instead.
    st.ssl_name = &u->ssl_name;
    st.peer = &u->peer;
    st.save_session = zlv_stream_proxy_ssl_save_session;
    st.done = zlv_stream_proxy_ssl_handshake;
    st.timeout = pscf->connect_timeout;

    s->connection->log->action = "SSL handshaking to upstream";

    // Three outcomes: an error ends the session, OK means the handshake is already complete, and
    // otherwise the done callback reports the result later.
    zlv_int_t rc = zlv_upstream_ssl_start(pc, &v, &st);

    if (rc == ZLV_ERROR) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (rc == ZLV_OK) {
        zlv_stream_proxy_ssl_handshake(pc);
    }
}

static void
zlv_stream_proxy_ssl_handshake(zlv_connection_t *pc)
{
    auto *s = (zlv_stream_session_t *) pc->data;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    if (pc->ssl->handshake_done) {
        // A peer that fails verification counts as a failed attempt, so the next one is tried
        // before any client byte has been sent.
        if (pscf->ssl_verify && zlv_upstream_ssl_verify(pc, &u->ssl_name) != ZLV_OK) {
            zlv_stream_proxy_next_upstream(s);
            return;
        }

        // The handshake's timer would otherwise fire during the relay.
        if (pc->write->timer_set) {
            zlv_event_del_timer(pc->write);
        }

        // Second pass through init_upstream for this attempt. pc->ssl is now set and the header
        // flag is cleared, so it runs on to the relay without repeating either step.
        zlv_stream_proxy_init_upstream(s);
        return;
    }

    // Failed or timed out: the attempt has failed.
    zlv_stream_proxy_next_upstream(s);
}

// Writes the PROXY protocol header at once, ahead of any client byte; a
// header that does not go out whole is a failed connection.
static zlv_int_t
zlv_stream_proxy_send_proxy_protocol(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->peer.connection;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream proxy send PROXY protocol header");

    // A stack buffer is enough because the header is sent in full within this call or the attempt
    // fails; nothing is queued.
    u_char buf[ZLV_PROXY_PROTOCOL_MAX_HEADER];

    u_char *last = zlv_proxy_protocol_write(c, buf, buf + ZLV_PROXY_PROTOCOL_MAX_HEADER);
    if (last == nullptr) {
        return ZLV_ERROR;
    }

    size_t size = (size_t) (last - buf);

    c->log->action = "sending PROXY protocol header to upstream";

    ssize_t n = pc->send(pc, buf, size);

    c->log->action = "connecting to upstream";

    if (n == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // Also catches a send that would block, since its result differs from the size. Part of a
    // header cannot be left for later, as client bytes may follow.
    if (n != (ssize_t) size) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "could not send PROXY protocol header at once");
        return ZLV_ERROR;
    }

    // Keeps the pass after the TLS handshake from sending the header again.
    u->proxy_protocol = 0;

    return ZLV_OK;
}

// Turns a fresh connection into a running relay. With TLS it runs twice per attempt: the first
// pass sends the PROXY header in clear and starts the handshake, the second does the rest. Up to
// that point a failure moves to the next peer.
static void
zlv_stream_proxy_init_upstream(zlv_stream_session_t *s)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->peer.connection;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_core_module);

    if (pc->type == W32_SOCK_STREAM && cscf->tcp_nodelay && zlv_tcp_nodelay(pc) != ZLV_OK) {
        zlv_stream_proxy_next_upstream(s);
        return;
    }

    if (u->proxy_protocol && zlv_stream_proxy_send_proxy_protocol(s) != ZLV_OK) {
        // The upstream would take the client's bytes for the header: the
        // attempt has failed, whether the header could not be built or sent.
        zlv_stream_proxy_next_upstream(s);
        return;
    }

    // The handshake comes back here once it is done.
    if (pscf->ssl_enable && pc->ssl == nullptr) {
        zlv_stream_proxy_ssl_init_connection(s);
        return;
    }

    // The level is tested first to save the address lookup and formatting when the line would not
    // be written.
    if (c->log->log_level >= ZLV_LOG_INFO) {
        zlv_str_t str;
        u_char addr[ZLV_SOCKADDR_STRLEN];

        str.len = ZLV_SOCKADDR_STRLEN;
        str.data = addr;

        if (zlv_connection_local_sockaddr(pc, &str, 1) == ZLV_OK) {
            zlv_log_t *log = c->log;
            // The context handler is taken off for this one line and must be put back, since the
            // log is shared by both connections.
            zlv_log_handler_pt handler = log->handler;
            log->handler = nullptr;

            zlv_log_error(ZLV_LOG_INFO, log, 0, "%sproxy %V connected to %V",
                          pc->type == W32_SOCK_DGRAM ? "udp " : "", &str, u->peer.name);

            log->handler = handler;
        }
    }

    // Counted from the start of the attempt, so it includes a TLS handshake.
    u->state->connect_time = zlv_current_msec - u->start_time;

    if (u->peer.notify) {
        u->peer.notify(&u->peer, u->peer.data, ZLV_PEER_NOTIFY_CONNECTED);
    }

    // Allocated once a peer is reached; a session that does not get this far has just the
    // downstream buffer.
    if (u->upstream_buf.start == nullptr) {
        auto *p = (u_char *) zlv_pnalloc(c->pool, pscf->buffer_size);
        if (p == nullptr) {
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        u->upstream_buf.start = p;
        u->upstream_buf.end = p + pscf->buffer_size;
        u->upstream_buf.pos = p;
        u->upstream_buf.last = p;
    }

    // Bytes read during the preread phase are still in c->buffer and are queued without copying
    // them. An empty buffer is queued too, as a plain flush.
    if (c->buffer && c->buffer->pos <= c->buffer->last) {
        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream proxy add preread buffer: %uz",
                      (size_t) (c->buffer->last - c->buffer->pos));

        zlv_chain_t *cl = zlv_stream_proxy_link(s);
        if (cl == nullptr) {
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        *cl->buf = *c->buffer;
        // The structure was copied with the flags and tag of its former owner; this module's tag
        // makes the link recyclable here.
        cl->buf->tag = (zlv_buf_tag_t) &zlv_stream_proxy_module;
        cl->buf->temporary = (cl->buf->pos == cl->buf->last) ? 0 : 1;
        cl->buf->flush = 1;

        // Goes to the head of the queue because these bytes came before whatever was read while
        // connecting.
        cl->next = u->upstream_out;
        u->upstream_out = cl;
    }


    // Until now the rates were zero, so client data read while connecting was not slowed down.
    u->upload_rate = zlv_stream_complex_value_size(s, pscf->upload_rate, 0);
    u->download_rate = zlv_stream_complex_value_size(s, pscf->download_rate, 0);

    u->upload_last_time = zlv_current_msec;
    // Bytes already received count against the upload limit: at 1000 bytes per second with 300
    // received, the bucket starts at 300.
    u->upload_excess = s->received;
    u->download_last_time = zlv_current_msec;
    u->download_excess = 0;

    // Opens the upstream side to the relay. It is set after the buffer and the rates, which the
    // relay uses as soon as it sees the flag.
    u->connected = 1;

    pc->read->handler = zlv_stream_proxy_upstream_handler;
    pc->write->handler = zlv_stream_proxy_upstream_handler;

    if (pc->write->timer_set) {
        zlv_event_del_timer(pc->write);
    }

    if (pc->read->ready) {
        zlv_post_event(pc->read, &zlv_posted_events);
    }

    // Sends what the client has already supplied, which no event would otherwise trigger, and then
    // reads on.
    zlv_stream_proxy_process(s, 0, 1);
}

// An event on a pending connect does not say whether it succeeded, so the socket is asked for its
// stored error. If the query itself fails, that error is taken instead.
static bool
zlv_stream_proxy_test_connect(zlv_connection_t *c)
{
    int err = 0;
    int len = sizeof(int);

    if (w32_getsockopt(c->fd, W32_SOL_SOCKET, W32_SO_ERROR, (char *) &err, &len) == -1) {
        err = zlv_socket_errno;
    }

    if (err) {
        (void) zlv_connection_error(c, err, "connect() failed");
        return false;
    }

    return true;
}

// Serves both events of the connecting socket; the timer is on the write event, whichever event
// came.
static void
zlv_stream_proxy_connect_handler(zlv_event_t *ev)
{
    zlv_connection_t *c = (zlv_connection_t *) ev->data;
    auto *s = (zlv_stream_session_t *) c->data;

    if (ev->timedout) {
        zlv_log_error(ZLV_LOG_ERR, c->log, ZLV_ETIMEDOUT, "upstream timed out");
        zlv_stream_proxy_next_upstream(s);
        return;
    }

    if (c->write->timer_set) {
        zlv_event_del_timer(c->write);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream proxy connect upstream");

    if (!zlv_stream_proxy_test_connect(c)) {
        zlv_stream_proxy_next_upstream(s);
        return;
    }

    zlv_stream_proxy_init_upstream(s);
}

// Common entry for events of either connection. It sorts out shutdown, timeouts and rate pauses
// before data is moved. from_upstream names the direction to serve, not the side on which the
// event occurred.
static void
zlv_stream_proxy_process_connection(zlv_event_t *ev, zlv_uint_t from_upstream)
{
    zlv_connection_t *c = (zlv_connection_t *) ev->data;
    auto *s = (zlv_stream_session_t *) c->data;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    if (c->close) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "shutdown timeout");
        zlv_stream_proxy_finalize(s, ZLV_STREAM_OK);
        return;
    }

    if (ev->timedout) {
        ev->timedout = 0;

        // A timer has two meanings: on a delayed read it ends a rate pause, otherwise it reports
        // inactivity and ends the session.
        if (ev->delayed) {
            ev->delayed = 0;

            // Nothing to read yet, so the read event is armed again. The inactivity timer was
            // removed for the pause and is restarted once neither side is paused. pc may be null
            // before the connection, which is why connected is tested first.
            if (!ev->ready) {
                if (zlv_handle_read_event(ev, 0) != ZLV_OK) {
                    zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
                    return;
                }

                zlv_connection_t *pc = u->peer.connection;

                if (u->connected && !c->read->delayed && !pc->read->delayed) {
                    zlv_event_add_timer(s->connection->write, pscf->timeout);
                }

                return;
            }

        } else {
            zlv_connection_error(s->connection, ZLV_ETIMEDOUT, "connection timed out");
            zlv_stream_proxy_finalize(s, ZLV_STREAM_OK);
            return;
        }

    } else if (ev->delayed) {
        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream connection delayed");

        if (zlv_handle_read_event(ev, 0) != ZLV_OK) {
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    // Before the relay runs, a write event of the client would ask for upstream data that cannot
    // exist yet.
    if (from_upstream && !u->connected) {
        return;
    }

    zlv_stream_proxy_process(s, from_upstream, ev->write);
}

static void
zlv_stream_proxy_downstream_handler(zlv_event_t *ev)
{
    // A writable client can take upstream data, so its write event serves the upstream-to-client
    // direction and its read event the opposite one.
    zlv_stream_proxy_process_connection(ev, ev->write);
}

static void
zlv_stream_proxy_upstream_handler(zlv_event_t *ev)
{
    // Reversed for the upstream socket: being readable means data for the client, being writable
    // means room for the client's data.
    zlv_stream_proxy_process_connection(ev, !ev->write);
}

// Before a read: the bytes that may be read now, or 0 with the source
// delayed when its bucket is full.
static size_t
zlv_stream_proxy_rate_before(zlv_connection_t *src, size_t rate, zlv_msec_t last, off_t excess,
                             size_t size, off_t *fill)
{
    // Signed and limited to zero below, so a clock that steps back does not count as a huge
    // interval.
    zlv_msec_int_t elapsed = (zlv_msec_int_t) (zlv_current_msec - last);
    // The bucket drains at the rate: at 1000 bytes per second, an excess of 900 after 500 ms drops
    // by 500 to a fill of 400, and up to 600 bytes may be read.
    off_t drained = (off_t) rate * zlv_max(elapsed, 0) / 1000;
    off_t f = zlv_max(excess - drained, 0);

    *fill = f;

    // The pause lasts until the bucket is about half full, which avoids waking for tiny reads. At
    // 1000 bytes per second and a fill of 1200, (1200 - 500) * 1000 / 1000 + 1 gives 701 ms.
    if (f >= (off_t) rate) {
        src->read->delayed = 1;
        zlv_event_add_timer(src->read,
                            (zlv_msec_t) ((f - (off_t) (rate / 2)) * 1000 / (off_t) rate + 1));
        return 0;
    }

    // The fill is below the rate here, so the result is zero only if the caller's size was.
    return zlv_min(size, (size_t) ((off_t) rate - f));
}

// Charges a read to the bucket and pauses the source if it is now more than half full. fill must
// come from zlv_stream_proxy_rate_before for the same read, since it is already drained up to now.
static void
zlv_stream_proxy_rate_after(zlv_connection_t *src, size_t rate, zlv_msec_t *last, off_t *excess,
                            off_t fill, ssize_t n)
{
    *last = zlv_current_msec;
    *excess = fill + n;

    // At 1000 bytes per second, a fill of 400 and 600 bytes read leave 500 above the half mark, so
    // the source rests for 500 ms. Waits shorter than 1 ms are skipped by the test below.
    off_t f = zlv_max(fill + n - (off_t) (rate / 2), 0);

    if (f * 1000 >= (off_t) rate) {
        src->read->delayed = 1;
        zlv_event_add_timer(src->read, (zlv_msec_t) (f * 1000 / (off_t) rate));
    }
}

// Ends the session if one side is finished and nothing remains to deliver. On true the session is
// gone, and the caller must return without touching it.
static bool
zlv_stream_proxy_test_finalize(zlv_stream_session_t *s, zlv_uint_t from_upstream)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->connected ? u->peer.connection : nullptr;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    if (pc == nullptr) {
        return false;
    }

    if (!c->read->eof && !pc->read->eof) {
        return false;
    }

    // The side that is still open has bytes waiting to be sent to it, so closing now would lose
    // them.
    if ((!c->read->eof && c->buffered) || (!pc->read->eof && pc->buffered)) {
        return false;
    }

    // With half close, one finished side is not enough: both must have ended and both outputs must
    // be drained.
    if (pscf->half_close && (!c->read->eof || !pc->read->eof || c->buffered || pc->buffered)) {
        return false;
    }

    // Everything read from the side that ended must have been passed on.
    if (c->read->eof && (u->upstream_out || u->upstream_busy || pc->buffered)) {
        return false;
    }

    // The same condition for the other direction: upstream data may still be queued, partly
    // written or buffered toward the client.
    if (pc->read->eof && (u->downstream_out || u->downstream_busy || c->buffered)) {
        return false;
    }

    zlv_log_t *log = c->log;
    zlv_log_handler_pt handler = log->handler;
    // This line prints the byte counts itself, so the context handler is taken off for it and
    // restored afterwards.
    log->handler = nullptr;

    zlv_log_error(ZLV_LOG_INFO, log, 0,
                  "%s disconnected, bytes from/to client:%O/%O, bytes from/to upstream:%O/%O",
                  from_upstream ? "upstream" : "client", s->received, c->sent, u->received,
                  pc->sent);

    log->handler = handler;

    zlv_stream_proxy_finalize(s, ZLV_STREAM_OK);

    return true;
}

// Moves data in one direction by alternating writes and reads until the source has no more, the
// buffer is full or the rate limit stops it; then it arms events and the inactivity timer. While
// the upstream is not connected, dst is null and client data simply gathers in the buffer and the
// queue.
static void
zlv_stream_proxy_process(zlv_stream_session_t *s, zlv_uint_t from_upstream, zlv_uint_t do_write)
{
    zlv_connection_t *c = s->connection;
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->connected ? u->peer.connection : nullptr;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    zlv_connection_t *src, *dst;
    zlv_buf_t *b;
    zlv_chain_t **out, **busy;
    size_t limit_rate;
    zlv_msec_t *last_time;
    off_t *excess, *received;
    zlv_uint_t *packets;
    const char *recv_action, *send_action;

    if (from_upstream) {
        src = pc;
        dst = c;
        b = &u->upstream_buf;
        limit_rate = u->download_rate;
        last_time = &u->download_last_time;
        excess = &u->download_excess;
        received = &u->received;
        packets = &u->responses;
        out = &u->downstream_out;
        busy = &u->downstream_busy;
        recv_action = "proxying and reading from upstream";
        send_action = "proxying and sending to client";

    } else {
        src = c;
        dst = pc;
        b = &u->downstream_buf;
        limit_rate = u->upload_rate;
        last_time = &u->upload_last_time;
        excess = &u->upload_excess;
        received = &s->received;
        packets = &u->requests;
        out = &u->upstream_out;
        busy = &u->upstream_busy;
        recv_action = "proxying and reading from client";
        send_action = "proxying and sending to upstream";
    }

    // The upstream-to-client direction has no source until the connection is up.
    if (src == nullptr) {
        return;
    }

    // Remembered so that the end of the function can tell whether bytes really went out.
    off_t sent = dst ? dst->sent : 0;

    for (;;) {
        if (do_write && dst) {
            // Bytes held back lower down, for instance by TLS, need another call even if both
            // lists are empty.
            if (*out || *busy || dst->buffered) {
                c->log->action = send_action;

                zlv_int_t rc = zlv_stream_top_filter(s, *out, from_upstream);

                if (rc == ZLV_ERROR) {
                    // Once data has flowed, a broken write closes the session as an ordinary end
                    // and does not try another peer.
                    zlv_stream_proxy_finalize(s, ZLV_STREAM_OK);
                    return;
                }

                // Sent buffers go to the free list, and those not yet fully written stay in busy,
                // in order.
                zlv_chain_update_chains(c->pool, &u->free, busy, out,
                                        (zlv_buf_tag_t) &zlv_stream_proxy_module);

                // Queued links point into b, so its space can be reused only once they are all
                // sent. Space is not reclaimed piecemeal.
                if (*busy == nullptr) {
                    b->pos = b->start;
                    b->last = b->start;
                }
            }
        }

        size_t size = b->end - b->last;

        // A full buffer gives size 0 and stops reading, which slows the source to the pace of the
        // destination. A paused or ended source must not be read either.
        if (size == 0 || !src->read->ready || src->read->delayed || src->read->eof) {
            break;
        }

        off_t fill = 0;

        if (limit_rate) {
            size = zlv_stream_proxy_rate_before(src, limit_rate, *last_time, *excess, size, &fill);
            if (size == 0) {
                break;
            }
        }

        c->log->action = recv_action;

        ssize_t n = src->recv(src, b->last, size);

        if (n == ZLV_AGAIN) {
            break;
        }

        // An error on the source is handled like its end. n becomes 0 and the loop goes on, so
        // that a final empty link is queued and tells the filters that the stream is over.
        if (n == ZLV_ERROR || n == 0) {
            src->read->eof = 1;
            n = 0;
        }

        if (n < 0) {
            break;
        }

        if (limit_rate) {
            zlv_stream_proxy_rate_after(src, limit_rate, last_time, excess, fill, n);
        }

        // Filled on the first read result from the upstream, counted from the start of the attempt
        // that succeeded.
        if (from_upstream && u->state->first_byte_time == (zlv_msec_t) -1) {
            u->state->first_byte_time = zlv_current_msec - u->start_time;
        }

        zlv_chain_t *cl = zlv_stream_proxy_link(s);
        if (cl == nullptr) {
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        // Appended at the tail to keep the byte order, as earlier links may still be waiting.
        zlv_chain_t **ll = out;
        while (*ll) {
            ll = &(*ll)->next;
        }
        *ll = cl;

        // The link refers to the bytes where they were read; nothing is copied. With n at 0 it is
        // an empty link that carries just the end mark.
        cl->buf->pos = b->last;
        cl->buf->last = b->last + n;
        cl->buf->temporary = n ? 1 : 0;
        cl->buf->last_buf = src->read->eof;
        cl->buf->flush = !src->read->eof;

        (*packets)++;
        *received += n;
        b->last += n;

        // Whatever was read is offered to the destination at once, even if the call came from a
        // read event.
        do_write = 1;
    }

    c->log->action = "proxying connection";

    // Has to precede the event setup below, which would otherwise work on closed connections.
    if (zlv_stream_proxy_test_finalize(s, from_upstream)) {
        return;
    }

    // An ended source would keep reporting itself readable, so its read event is closed instead of
    // armed.
    zlv_uint_t flags = src->read->eof ? ZLV_CLOSE_EVENT : 0;

    if (zlv_handle_read_event(src->read, flags) != ZLV_OK) {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (dst) {
        // Passes the end of one side on by closing just the sending half, and only after its last
        // byte has left; the other direction keeps running. half_closed limits this to once per
        // session.
        if (dst->type == W32_SOCK_STREAM && pscf->half_close && src->read->eof && !u->half_closed
            && !dst->buffered && *out == nullptr && *busy == nullptr)
        {
            if (zlv_shutdown_socket(dst->fd, SD_SEND) == -1) {
                zlv_connection_error(c, zlv_socket_errno, "shutdown() failed");
                zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
                return;
            }

            u->half_closed = 1;

            zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream proxy %s socket shutdown",
                          from_upstream ? "client" : "upstream");
        }

        if (zlv_handle_write_event(dst->write, 0) != ZLV_OK) {
            zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        // The client's write event carries the inactivity timer for both directions.
        zlv_event_t *timer = c->write;

        // A pause imposed by the rate limit is not inactivity, so the timer is removed until
        // process_connection or a later pass starts it again.
        if (c->read->delayed || (pc && pc->read->delayed)) {
            if (timer->timer_set) {
                zlv_event_del_timer(timer);
            }

        } else if (dst->sent != sent || !timer->timer_set) {
            zlv_event_add_timer(timer, pscf->timeout);
        }
    }
}

// Closes the peer connection and stores its byte counts in the attempt's record. Calling it again
// is harmless because the pointer is cleared, which the log handler relies on as well.
static void
zlv_stream_proxy_close_upstream(zlv_stream_session_t *s)
{
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->peer.connection;

    if (pc == nullptr) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "close stream proxy upstream connection: %d", (int) pc->fd);

    if (pc->ssl) {
        // The TLS shutdown must not wait for the peer's answer, since the socket is closed right
        // below.
        pc->ssl->no_wait_shutdown = 1;
        (void) zlv_ssl_shutdown(pc);
    }

    // Must happen before the close, because the sent count lives in the connection.
    if (u->state) {
        u->state->bytes_received = u->received;
        u->state->bytes_sent = pc->sent;
    }

    zlv_close_connection(pc);
    u->peer.connection = nullptr;
}

// Ends a failed attempt and starts the next one or gives up. It is meant for the time before the
// relay, when the client's data is still queued in u and no peer has taken it.
static void
zlv_stream_proxy_next_upstream(zlv_stream_session_t *s)
{
    zlv_stream_upstream_t *u = s->upstream;
    zlv_connection_t *pc = u->peer.connection;
    zlv_stream_proxy_srv_conf_t *pscf = zlv_stream_proxy_conf(s);

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream proxy next upstream");

    // Bytes already handed to this connection have left the queue and could not be repeated to
    // another peer.
    if (pc && pc->buffered) {
        zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0, "buffered data on next upstream");
        zlv_stream_proxy_finalize(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // A set sockaddr means that a peer is held. It is given back as failed and cleared, so that
    // finalize does not return it twice. This precedes the test of tries, which the balancer's
    // callback may change.
    if (u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, ZLV_PEER_FAILED);
        u->peer.sockaddr = nullptr;
    }

    zlv_msec_t timeout = pscf->next_upstream_timeout;

    // With a limit of 5000 ms, a failure 5200 ms after the first attempt began ends the session
    // even if tries remain. On giving up, finalize closes the connection.
    if (u->peer.tries == 0 || !pscf->next_upstream
        || (timeout && zlv_current_msec - u->peer.start_time >= timeout))
    {
        zlv_stream_proxy_finalize(s, ZLV_STREAM_BAD_GATEWAY);
        return;
    }

    // The old connection has to go first, because connect puts the new one into the same field.
    zlv_stream_proxy_close_upstream(s);

    zlv_stream_proxy_connect(s);
}

// The one way out of the proxy: cancels a pending lookup, completes the attempt's record, returns
// the peer, closes the upstream and ends the session. It copes with a state that is only partly
// set up.
static void
zlv_stream_proxy_finalize(zlv_stream_session_t *s, zlv_uint_t rc)
{
    zlv_stream_upstream_t *u = s->upstream;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "finalize stream proxy: %i",
                  (zlv_int_t) rc);

    // Null if the very first allocation failed; there is nothing of the upstream to clean up then.
    if (u == nullptr) {
        zlv_stream_finalize_session(s, rc);
        return;
    }

    // Without this, the resolver would later call a handler whose session no longer exists.
    if (u->resolved && u->resolved->ctx) {
        zlv_resolve_name_done(u->resolved->ctx);
        u->resolved->ctx = nullptr;
    }

    if (u->state) {
        if (u->state->response_time == (zlv_msec_t) -1) {
            u->state->response_time = zlv_current_msec - u->start_time;
        }

        if (u->peer.connection) {
            u->state->bytes_received = u->received;
            u->state->bytes_sent = u->peer.connection->sent;
        }
    }

    // The callback is null until a balancer has set up the peer. State 0 returns the peer without
    // reporting a failure, unlike next_upstream.
    if (u->peer.free && u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, 0);
        u->peer.sockaddr = nullptr;
    }

    zlv_stream_proxy_close_upstream(s);

    zlv_stream_finalize_session(s, rc);
}

// --- configuration ---

static void *
zlv_stream_proxy_create_srv_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_stream_proxy_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_proxy_srv_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // Unset markers let the merge tell a value that was not given from one given as 0. The
    // upstream pointers stay null from the zeroed allocation, which proxy_pass takes as not yet
    // configured.
    conf->connect_timeout = ZLV_CONF_UNSET_MSEC;
    conf->timeout = ZLV_CONF_UNSET_MSEC;
    conf->next_upstream_timeout = ZLV_CONF_UNSET_MSEC;
    conf->buffer_size = ZLV_CONF_UNSET_SIZE;
    conf->upload_rate = (zlv_stream_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->download_rate = (zlv_stream_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->requests = ZLV_CONF_UNSET_UINT;
    conf->responses = ZLV_CONF_UNSET_UINT;
    conf->next_upstream_tries = ZLV_CONF_UNSET_UINT;
    conf->next_upstream = ZLV_CONF_UNSET;
    conf->proxy_protocol = ZLV_CONF_UNSET;
    conf->local = (zlv_upstream_local_t *) ZLV_CONF_UNSET_PTR;
    conf->half_close = ZLV_CONF_UNSET;
    conf->socket_keepalive = ZLV_CONF_UNSET;
    conf->ssl_enable = ZLV_CONF_UNSET;

    // The TLS fields are marked by the shared core through the view, so a new TLS field also needs
    // its place in zlv_stream_proxy_ssl_view.
    zlv_upstream_ssl_view_t v = zlv_stream_proxy_ssl_view(conf);
    zlv_upstream_ssl_unset(&v);

    return conf;
}

static char *
zlv_stream_proxy_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_stream_proxy_srv_conf_t *) parent;
    auto *conf = (zlv_stream_proxy_srv_conf_t *) child;

    // Defaults are in milliseconds: one minute to connect and, on the next line, ten minutes of
    // inactivity.
    zlv_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout, 60000);
    zlv_conf_merge_msec_value(conf->timeout, prev->timeout, 10 * 60000);
    zlv_conf_merge_msec_value(conf->next_upstream_timeout, prev->next_upstream_timeout, 0);
    // 16384 bytes per direction, so 32768 for a connected session.
    zlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 16384);
    zlv_conf_merge_ptr_value(conf->upload_rate, prev->upload_rate, nullptr);
    zlv_conf_merge_ptr_value(conf->download_rate, prev->download_rate, nullptr);
    zlv_conf_merge_uint_value(conf->requests, prev->requests, 0);
    zlv_conf_merge_uint_value(conf->responses, prev->responses, 0x7fffffff);
    zlv_conf_merge_uint_value(conf->next_upstream_tries, prev->next_upstream_tries, 0);
    zlv_conf_merge_value(conf->next_upstream, prev->next_upstream, 1);
    zlv_conf_merge_value(conf->proxy_protocol, prev->proxy_protocol, 0);
    zlv_conf_merge_value(conf->half_close, prev->half_close, 0);
    zlv_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);
    zlv_conf_merge_ptr_value(conf->local, prev->local, nullptr);

    // Merged before the TLS settings because the call below takes the final value as an argument.
    zlv_conf_merge_value(conf->ssl_enable, prev->ssl_enable, 0);

    // Two views give the core the child's and the parent's fields; it writes the merged results
    // straight into this configuration.
    zlv_upstream_ssl_view_t v = zlv_stream_proxy_ssl_view(conf);
    zlv_upstream_ssl_view_t pv = zlv_stream_proxy_ssl_view(prev);

    if (zlv_upstream_ssl_merge(cf, &v, &pv, conf->ssl_enable, nullptr) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Makes the server a proxy and settles the kind of address at configuration time, so that the
// handler just has to look at which of two fields is set.
static char *
zlv_stream_proxy_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *pscf = (zlv_stream_proxy_srv_conf_t *) conf;

    // Either form of an earlier proxy_pass counts, so a constant and a computed address cannot be
    // combined.
    if (pscf->upstream || pscf->upstream_value) {
        return (char *) "is duplicate";
    }

    auto *cscf = (zlv_stream_core_srv_conf_t *) zlv_stream_conf_get_module_srv_conf(
        cf, zlv_stream_core_module);

    // Installs the proxy as the handler that takes over the server's sessions.
    cscf->handler = zlv_stream_proxy_handler;

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t *url = &value[1];

    auto *cv =
        (zlv_stream_complex_value_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_complex_value_t));
    if (cv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = url;
    ccv.complex_value = cv;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The text has variables, so parsing and the choice of a group wait until the session is
    // known.
    if (cv->lengths) {
        pscf->upstream_value = cv;
        return ZLV_CONF_OK;
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.url = *url;
    // No lookup at this point: the name may be that of an upstream group rather than a host.
    u.no_resolve = 1;

    pscf->upstream = zlv_stream_upstream_add(cf, &u, 0);
    if (pscf->upstream == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}
