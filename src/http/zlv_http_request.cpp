// zlv_http_request.cpp -- an HTTP/1.x connection from its accept to the
// moment a complete, validated request header enters the phase engine.
//
// The connection is given its address configuration and default server,
// waits for its first bytes under client_header_timeout, and then reads the
// request line and the header lines into the client header buffer, moving
// to large header buffers when a line does not fit. Every known header line
// runs the handler of its row in zlv_http_headers_in; the Host line (or the
// host of an absolute URI) selects the virtual server, which may change in
// the middle of the headers. Every malformed request is answered with a
// fixed info-level log line and a status; the log context appended to every
// line of the connection names the client, the server and the request.
//
// What is subtle:
// - Header lines are not copied. Names and values point into the header
//   buffer and are terminated in place; only the lower-cased name is
//   allocated. So a buffer that holds lines of the request must stay until
//   the request is gone, and a partial line moved into a large buffer takes
//   every parser pointer of it along (zlv_http_alloc_large_header_buffer).
// - An idle connection holds no header buffer memory: after a read that
//   found nothing the buffer's memory goes back to the pool and is taken
//   again when data arrives -- except under the completion port, where the
//   posted read still targets it. There the accept may also have read the
//   first bytes into the connection buffer already; they are taken from it
//   rather than looked for on the socket.
// - A row handler that answers the client itself (a duplicate or invalid
//   header, an invalid Host) returns ZLV_ERROR, and reading stops at once:
//   nothing may run on a request that was finalized.
// - The PROXY protocol reader, TLS and HTTP/2 take the connection over at
//   the hand-off points below (zlv_http_*_handoff); until the HTTP/2 layer
//   is built in, its hand-off refuses the connection.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_ssl_module.h"
#include "http/upstream/zlv_http_upstream.h"
#include "http/v2/zlv_http_v2.h"

static void zlv_http_wait_request_handler(zlv_event_t *rev);
static void zlv_http_ssl_handshake(zlv_event_t *rev);
static void zlv_http_process_request_headers(zlv_event_t *rev);
static ssize_t zlv_http_read_request_header(zlv_http_request_t *r);
static zlv_int_t zlv_http_alloc_large_header_buffer(zlv_http_request_t *r, zlv_uint_t request_line);

// The client preface of a clear-text HTTP/2 connection.
static constexpr char zlv_http_v2_preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(sizeof(zlv_http_v2_preface) - 1 == 24, "the preface is 24 bytes");

// What a log line may quote of a header line that is too long: the line
// limit less room for the rest of the line and its context.
#define ZLV_HTTP_LOG_HEADER_MAX (ZLV_MAX_ERROR_STR - 300)
static_assert(ZLV_HTTP_LOG_HEADER_MAX == 1748);

// Peek size while a PROXY protocol header may precede the TLS record: the
// longest header plus the first byte after it.
#define ZLV_HTTP_PEEK_PROXY_PROTOCOL 4097

static zlv_http_core_main_conf_t *
zlv_http_cmcf(zlv_http_request_t *r)
{
    return (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);
}

static zlv_http_core_srv_conf_t *
zlv_http_cscf(zlv_http_request_t *r)
{
    return (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
}

static zlv_http_core_loc_conf_t *
zlv_http_clcf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

// The server records of the connection's configuration context (no
// request exists yet).
static zlv_http_core_srv_conf_t *
zlv_http_conn_cscf(zlv_http_connection_t *hc)
{
    return (zlv_http_core_srv_conf_t *) hc->conf_ctx->srv_conf[zlv_http_core_module.ctx_index];
}

// The error log of the selected server's (or location's) level becomes the
// connection's; a connection that debug_connection marked keeps its level.
static void
zlv_http_set_connection_log(zlv_connection_t *c, zlv_log_t *l)
{
    c->log->file = l->file;
    c->log->next = l->next;
    c->log->writer = l->writer;
    c->log->wdata = l->wdata;

    if (!(c->log->log_level & ZLV_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = l->log_level;
    }
}

// ---------------------------------------------------------------------------
// Hand-off points of the layers that take a connection over. Each is the one
// place where that layer is called; until it is built in, the connection is
// refused here.

// The PROXY protocol header at pos .. last: the position after it, or none
// (the caller closes the connection). What the header said stays on the
// connection for the realip module and the PROXY protocol variables; the
// connection's own peer address is left as it is.
static u_char *
zlv_http_proxy_protocol_handoff(zlv_connection_t *c, u_char *pos, u_char *last)
{
    return zlv_proxy_protocol_read(c, pos, last);
}

// The handshake finished, failed or timed out: on success the connection
// waits for its first request over TLS.
static void
zlv_http_ssl_handshake_handler(zlv_connection_t *c)
{
    if (c->ssl->handshake_done) {
        // A client that has its answer need not confirm our closing alert.
        c->ssl->no_wait_shutdown = 1;

        const unsigned char *alpn = nullptr;
        unsigned int alpn_len = 0;

        SSL_get0_alpn_selected(c->ssl->lib_conn, &alpn, &alpn_len);

        if (alpn_len == sizeof(ZLV_HTTP_V2_ALPN_PROTO) - 2
            && zlv_memcmp(alpn, &ZLV_HTTP_V2_ALPN_PROTO[1], alpn_len) == 0
            && zlv_http_v2_enabled((zlv_http_connection_t *) c->data))
        {
            zlv_http_v2_init(c->read);
            return;
        }

        c->log->action = "waiting for request";

        c->read->handler = zlv_http_wait_request_handler;
        c->write->handler = zlv_http_empty_handler;

        zlv_reusable_connection(c, 1);

        zlv_http_wait_request_handler(c->read);
        return;
    }

    if (c->read->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
    }

    zlv_http_close_connection(c);
}

// The first byte looked like a TLS record: the TLS layer starts its
// handshake with the default server's context; the server-name callback may
// switch it to the server that the client names.
static void
zlv_http_ssl_handoff(zlv_connection_t *c)
{
    auto *hc = (zlv_http_connection_t *) c->data;
    auto *sscf = (zlv_http_ssl_srv_conf_t *) hc->conf_ctx->srv_conf[zlv_http_ssl_module.ctx_index];

    if (sscf->tls.ssl.ctx == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no \"ssl_certificate\" for the TLS handshake");
        zlv_http_close_connection(c);
        return;
    }

    auto *clcf =
        (zlv_http_core_loc_conf_t *) hc->conf_ctx->loc_conf[zlv_http_core_module.ctx_index];

    if (clcf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }

    if (zlv_ssl_create_connection(&sscf->tls.ssl, c, ZLV_SSL_BUFFER) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_int_t rc = zlv_ssl_handshake(c);

    if (rc == ZLV_AGAIN) {
        if (!c->read->timer_set) {
            zlv_event_add_timer(c->read, zlv_http_conn_cscf(hc)->client_header_timeout);
        }

        c->ssl->done_handler = zlv_http_ssl_handshake_handler;
        return;
    }

    zlv_http_ssl_handshake_handler(c);
}

// The server-name callback of every HTTP TLS context: the name the client
// sent picks the virtual server, whose context then serves the handshake.
int
zlv_http_ssl_servername(SSL *ssl_conn, int *ad, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);
    if (c == nullptr || c->ssl == nullptr || c->data == nullptr) {
        return SSL_TLSEXT_ERR_OK;
    }

    auto *hc = (zlv_http_connection_t *) c->data;
    const char *servername = SSL_get_servername(ssl_conn, TLSEXT_NAMETYPE_host_name);

    if (servername != nullptr) {
        zlv_str_t host;
        host.len = zlv_strlen(servername);
        host.data = (u_char *) servername;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "SSL server name: \"%V\"", &host);

        if (host.len != 0 && zlv_http_validate_host(&host, c->pool, 1) == ZLV_OK) {
            zlv_http_core_srv_conf_t *cscf = nullptr;

            if (zlv_http_find_virtual_server(c, hc->addr_conf->virtual_names, &host, nullptr, &cscf)
                == ZLV_OK) {
                auto *name = (zlv_str_t *) zlv_palloc(c->pool, sizeof(zlv_str_t));
                if (name == nullptr) {
                    *ad = SSL_AD_INTERNAL_ERROR;
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                }

                *name = host;
                hc->ssl_servername = name;
                hc->conf_ctx = cscf->ctx;
            }
        }
    }

    auto *sscf = (zlv_http_ssl_srv_conf_t *) hc->conf_ctx->srv_conf[zlv_http_ssl_module.ctx_index];

    if (sscf->reject_handshake) {
        c->ssl->handshake_rejected = 1;
        *ad = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    c->ssl->buffer_size = sscf->buffer_size;

    if (sscf->tls.ssl.ctx && SSL_get_SSL_CTX(ssl_conn) != sscf->tls.ssl.ctx) {
        SSL_set_SSL_CTX(ssl_conn, sscf->tls.ssl.ctx);

        // The new context's verification settings and options apply; the
        // session cache stays the one the connection was created from.
        SSL_set_verify(ssl_conn, SSL_CTX_get_verify_mode(sscf->tls.ssl.ctx),
                       SSL_CTX_get_verify_callback(sscf->tls.ssl.ctx));
        SSL_set_verify_depth(ssl_conn, SSL_CTX_get_verify_depth(sscf->tls.ssl.ctx));
        SSL_clear_options(ssl_conn,
                          SSL_get_options(ssl_conn) & ~SSL_CTX_get_options(sscf->tls.ssl.ctx));
        SSL_set_options(ssl_conn, SSL_CTX_get_options(sscf->tls.ssl.ctx));
        SSL_set_options(ssl_conn, SSL_OP_NO_RENEGOTIATION);
    }

    return SSL_TLSEXT_ERR_OK;
}

// A name evaluated for one connection may not climb above the place its
// configured form names: the variables in it (a server name the client
// sent, say) must not add ".." steps. An absolute value stays allowed, as
// a name given whole by a variable (a map, say) may well be one.
static bool
zlv_http_ssl_name_allowed(const zlv_str_t *conf, const u_char *value, size_t len)
{
    auto parents = [](const u_char *p, size_t n) {
        zlv_uint_t count = 0;

        for (size_t i = 0; i + 1 < n; i++) {
            if (p[i] == '.' && p[i + 1] == '.' && (i == 0 || p[i - 1] == '/')
                && (i + 2 == n || p[i + 2] == '/'))
            {
                count++;
            }
        }

        return count;
    };

    if (len >= 5 && zlv_strncmp(value, "data:", 5) == 0) {
        return true;
    }

    if (zlv_strlen(value) != len) {
        return false;
    }

    return parents(value, len) <= parents(conf->data, conf->len);
}

// The certificate callback of a context whose certificate names hold
// variables: each pair is evaluated for this connection and loaded into it.
int
zlv_http_ssl_certificate(SSL *ssl_conn, void *arg)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);
    auto *sscf = (zlv_http_ssl_srv_conf_t *) arg;

    if (c == nullptr || c->ssl == nullptr || c->ssl->handshake_done) {
        return 0;
    }

    zlv_http_request_t *r = zlv_http_alloc_request(c);
    if (r == nullptr) {
        return 0;
    }

    r->logged = 1;

    auto *certs = (zlv_http_complex_value_t *) sscf->tls.certificate_values->elts;
    auto *keys = (zlv_http_complex_value_t *) sscf->tls.certificate_key_values->elts;
    int rc = 1;

    for (zlv_uint_t i = 0; i < sscf->tls.certificate_values->nelts; i++) {
        zlv_str_t cert, key;

        if (zlv_http_complex_value(r, &certs[i], &cert) != ZLV_OK) {
            rc = 0;
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "ssl cert: \"%s\"", cert.data);

        if (zlv_http_complex_value(r, &keys[i], &key) != ZLV_OK) {
            rc = 0;
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "ssl key: \"%s\"", key.data);

        // The values end with their zero byte.
        if (!zlv_http_ssl_name_allowed(&certs[i].value, cert.data, cert.len - 1)
            || !zlv_http_ssl_name_allowed(&keys[i].value, key.data, key.len - 1))
        {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "unsafe certificate name \"%s\" or key \"%s\"",
                          cert.data, key.data);
            rc = 0;
            break;
        }

        cert.len--;
        key.len--;

        if (zlv_ssl_connection_certificate(c, r->pool, &cert, &key, sscf->tls.passwords) != ZLV_OK)
        {
            rc = 0;
            break;
        }
    }

    zlv_http_free_request(r, 0);

    c->log->action = "SSL handshaking";
    c->destroyed = 0;

    return rc;
}

// The unread bytes are a strict beginning of the clear-text HTTP/2 preface
// on a connection that may speak it, and the buffer has room for more.
static bool
zlv_http_v2_preface_started(zlv_http_connection_t *hc, zlv_buf_t *b)
{
    size_t size = b->last - b->pos;

    return !hc->ssl && zlv_http_v2_enabled(hc) && size < sizeof(zlv_http_v2_preface) - 1
           && b->last < b->end && zlv_memcmp(b->pos, zlv_http_v2_preface, size) == 0;
}

// The whole clear-text preface arrived: the HTTP/2 layer takes over with
// the bytes already read.
static void
zlv_http_v2_handoff(zlv_event_t *rev)
{
    zlv_http_v2_init(rev);
}

// The client-certificate checks of a TLS request (verify mode, verify
// result, a missing certificate, OCSP). ZLV_OK, or ZLV_ERROR after the
// request was answered.
static zlv_int_t
zlv_http_ssl_verify_handoff(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    auto *sscf = (zlv_http_ssl_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_ssl_module);

    if (!sscf->tls.verify) {
        return ZLV_OK;
    }

    SSL *ssl_conn = c->ssl->lib_conn;

    if (zlv_ssl_check_verify_context(c, &sscf->tls.ssl) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client SSL certificate was negotiated with a different server name");
        zlv_http_finalize_request(r, ZLV_HTTP_MISDIRECTED_REQUEST);
        return ZLV_ERROR;
    }

    zlv_int_t rc = zlv_ssl_srv_verify_client(c, sscf->tls.verify);

    if (rc != ZLV_OK) {
        zlv_http_finalize_request(r, rc == ZLV_DECLINED ? ZLV_HTTPS_NO_CERT : ZLV_HTTPS_CERT_ERROR);
        return ZLV_ERROR;
    }

    const char *reason;

    if (zlv_ssl_ocsp_get_status(c, &reason) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client SSL certificate verify error: %s", reason);
        zlv_ssl_remove_cached_session(c->ssl->cache_ctx, SSL_get0_session(ssl_conn));
        zlv_http_finalize_request(r, ZLV_HTTPS_CERT_ERROR);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// ", upstream: ..." of the request whose handler runs.
static u_char *
zlv_http_log_upstream(zlv_http_request_t *sr, u_char *buf, size_t len)
{
    return zlv_http_upstream_log_error(sr, buf, len);
}

// ---------------------------------------------------------------------------
// Connection start

void
zlv_http_init_connection(zlv_connection_t *c)
{
    auto *hc = (zlv_http_connection_t *) zlv_pcalloc(c->pool, sizeof(zlv_http_connection_t));
    if (hc == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    c->data = hc;

    auto *port = (zlv_http_port_t *) c->listening->servers;
    assert(port != nullptr && port->naddrs > 0);

    if (port->naddrs > 1) {
        // The wildcard socket serves several addresses: the local address
        // tells which; the last entry serves any other.
        if (zlv_connection_local_sockaddr(c, nullptr, 0) != ZLV_OK) {
            zlv_http_close_connection(c);
            return;
        }

        zlv_uint_t i;

        if (c->local_sockaddr->sa_family == W32_AF_INET6) {
            auto *sin6 = (w32_sockaddr_in6 *) c->local_sockaddr;
            auto *addr6 = (zlv_http_in6_addr_t *) port->addrs;

            for (i = 0; i < port->naddrs - 1; i++) {
                if (zlv_memcmp(&addr6[i].addr6, &sin6->sin6_addr, 16) == 0) {
                    break;
                }
            }
            hc->addr_conf = &addr6[i].conf;

        } else {
            auto *sin = (w32_sockaddr_in *) c->local_sockaddr;
            auto *addr = (zlv_http_in_addr_t *) port->addrs;

            for (i = 0; i < port->naddrs - 1; i++) {
                if (addr[i].addr == sin->sin_addr.s_addr) {
                    break;
                }
            }
            hc->addr_conf = &addr[i].conf;
        }

    } else if (c->local_sockaddr->sa_family == W32_AF_INET6) {
        hc->addr_conf = &((zlv_http_in6_addr_t *) port->addrs)[0].conf;

    } else {
        hc->addr_conf = &((zlv_http_in_addr_t *) port->addrs)[0].conf;
    }

    hc->conf_ctx = hc->addr_conf->default_server->ctx;

    auto *ctx = (zlv_http_log_ctx_t *) zlv_palloc(c->pool, sizeof(zlv_http_log_ctx_t));
    if (ctx == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    ctx->connection = c;
    ctx->request = nullptr;
    ctx->current_request = nullptr;

    c->log->connection = c->number;
    c->log->handler = zlv_http_log_error;
    c->log->data = ctx;
    c->log->action = "waiting for request";

    c->log_error = ZLV_ERROR_INFO;

    zlv_event_t *rev = c->read;
    rev->handler = zlv_http_wait_request_handler;
    c->write->handler = zlv_http_empty_handler;

    if (hc->addr_conf->ssl) {
        hc->ssl = 1;
        c->log->action = "SSL handshaking";
        rev->handler = zlv_http_ssl_handshake;
    }

    if (hc->addr_conf->proxy_protocol) {
        hc->proxy_protocol = 1;
        c->log->action = "reading PROXY protocol";
    }

    if (rev->ready) {
        // The data came with the accept (the completion port's AcceptEx).
        if (zlv_use_accept_mutex) {
            zlv_post_event(rev, &zlv_posted_events);
            return;
        }

        rev->handler(rev);
        return;
    }

    zlv_event_add_timer(rev, zlv_http_conn_cscf(hc)->client_header_timeout);
    zlv_reusable_connection(c, 1);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }
}

// The first read of a connection on an "ssl" address: peek at the first byte
// (after a PROXY protocol header, which is consumed) to tell a TLS record
// from plain HTTP, which is answered later with 497.
static void
zlv_http_ssl_handshake(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *hc = (zlv_http_connection_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "http check ssl handshake");

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        zlv_http_close_connection(c);
        return;
    }

    if (c->close) {
        zlv_http_close_connection(c);
        return;
    }

    u_char buf[ZLV_HTTP_PEEK_PROXY_PROTOCOL];
    size_t size = hc->proxy_protocol ? sizeof(buf) : 1;
    zlv_buf_t *b = c->buffer;
    bool accepted = b && b->pos < b->last;
    zlv_err_t err = 0;
    ssize_t n;

    if (accepted) {
        // Bytes that came with the accept (the completion port's AcceptEx
        // reads them) are no longer on the socket: look at them instead.
        n = (ssize_t) zlv_min(size, (size_t) (b->last - b->pos));
        zlv_memcpy(buf, b->pos, n);

    } else {
        WSABUF wsabuf{(ULONG) size, (char *) buf};
        DWORD received = 0;
        DWORD flags = W32_MSG_PEEK;

        int rc = WSARecv(c->fd, &wsabuf, 1, &received, &flags, nullptr, nullptr);
        err = zlv_socket_errno;
        n = (rc == SOCKET_ERROR) ? -1 : (ssize_t) received;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "http recv(): %z", n);

    if (n == -1) {
        if (err == ZLV_EAGAIN) {
            rev->ready = 0;

            if (!rev->timer_set) {
                zlv_event_add_timer(rev, zlv_http_conn_cscf(hc)->client_header_timeout);
                zlv_reusable_connection(c, 1);
            }

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_http_close_connection(c);
            }
            return;
        }

        zlv_connection_error(c, err, "recv() failed");
        zlv_http_close_connection(c);
        return;
    }

    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        u_char *p = zlv_http_proxy_protocol_handoff(c, buf, buf + n);
        if (p == nullptr) {
            zlv_http_close_connection(c);
            return;
        }

        // Consume exactly the header; the TLS layer reads from the next byte.
        size = p - buf;

        if (accepted) {
            b->pos += size;

        } else if (c->recv(c, buf, size) != (ssize_t) size) {
            zlv_http_close_connection(c);
            return;
        }

        c->log->action = "SSL handshaking";

        if (n == (ssize_t) size) {
            zlv_post_event(rev, &zlv_posted_events);
            return;
        }

        // The byte after the header is still in buf: recv wrote only the
        // header's bytes over their own copies.
        buf[0] = *p;
        n = 1;
    }

    if (n > 0) {
        if (buf[0] & 0x80 /* SSLv2 */ || buf[0] == 0x16 /* TLS handshake */) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "https ssl handshake: 0x%02Xd",
                          (int) buf[0]);
            zlv_reusable_connection(c, 0);
            zlv_http_ssl_handoff(c);
            return;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "plain http");

        c->log->action = "waiting for request";
        rev->handler = zlv_http_wait_request_handler;
        zlv_http_wait_request_handler(rev);
        return;
    }

    zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client closed connection");
    zlv_http_close_connection(c);
}

static void
zlv_http_wait_request_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http wait request handler");

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        zlv_http_close_connection(c);
        return;
    }

    if (c->close) {
        zlv_http_close_connection(c);
        return;
    }

    auto *hc = (zlv_http_connection_t *) c->data;
    zlv_http_core_srv_conf_t *cscf = zlv_http_conn_cscf(hc);
    size_t size = cscf->client_header_buffer_size;

    zlv_buf_t *b = c->buffer;

    if (b == nullptr) {
        b = zlv_create_temp_buf(c->pool, size);
        if (b == nullptr) {
            zlv_http_close_connection(c);
            return;
        }
        c->buffer = b;

    } else if (b->start == nullptr) {
        b->start = (u_char *) zlv_palloc(c->pool, size);
        if (b->start == nullptr) {
            zlv_http_close_connection(c);
            return;
        }
        b->pos = b->start;
        b->last = b->start;
        b->end = b->last + size;
    }

    // Bytes already in the buffer came with the accept (the completion
    // port's AcceptEx reads them) and are taken as they are; more is read
    // when there are none, or when they are the start of the HTTP/2 preface.
    if (b->pos == b->last || zlv_http_v2_preface_started(hc, b)) {
        assert(b->last < b->end);

        ssize_t n = c->recv(c, b->last, b->end - b->last);

        if (n == ZLV_AGAIN) {
            if (!rev->timer_set) {
                zlv_event_add_timer(rev, cscf->client_header_timeout);
                zlv_reusable_connection(c, 1);
            }

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_http_close_connection(c);
                return;
            }

            // An idle connection holds no buffer memory, when the pool can
            // give the block back -- but not under the completion port, whose
            // posted read is still to fill that very buffer.
            if (b->pos == b->last && !(zlv_event_flags & ZLV_USE_IOCP_EVENT)
                && zlv_pfree(c->pool, b->start) == ZLV_OK)
            {
                b->start = nullptr;
            }

            return;
        }

        if (n == ZLV_ERROR) {
            zlv_http_close_connection(c);
            return;
        }

        if (n == 0) {
            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client closed connection");
            zlv_http_close_connection(c);
            return;
        }

        b->last += n;
    }

    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        u_char *p = zlv_http_proxy_protocol_handoff(c, b->pos, b->last);
        if (p == nullptr) {
            zlv_http_close_connection(c);
            return;
        }

        b->pos = p;

        if (b->pos == b->last) {
            c->log->action = "waiting for request";
            b->pos = b->start;
            b->last = b->start;
            zlv_post_event(rev, &zlv_posted_events);
            return;
        }
    }

    if (!hc->ssl && zlv_http_v2_enabled(hc)) {
        size = zlv_min((size_t) (b->last - b->pos), sizeof(zlv_http_v2_preface) - 1);

        if (size == sizeof(zlv_http_v2_preface) - 1
            && zlv_memcmp(b->pos, zlv_http_v2_preface, size) == 0) {
            zlv_http_v2_handoff(rev);
            return;
        }

        // Part of the preface: look again when more has arrived (unless a
        // buffer smaller than the preface is full: then it is read as an
        // HTTP/1.x request line, which it is not).
        if (zlv_http_v2_preface_started(hc, b)) {
            zlv_post_event(rev, &zlv_posted_events);
            return;
        }
    }

    c->log->action = "reading client request line";

    zlv_reusable_connection(c, 0);

    c->data = zlv_http_create_request(c);
    if (c->data == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    rev->handler = zlv_http_process_request_line;
    zlv_http_process_request_line(rev);
}

// ---------------------------------------------------------------------------
// The request record

zlv_http_request_t *
zlv_http_alloc_request(zlv_connection_t *c)
{
    auto *hc = (zlv_http_connection_t *) c->data;
    zlv_http_core_srv_conf_t *cscf = zlv_http_conn_cscf(hc);

    zlv_pool_t *pool = zlv_create_pool(cscf->request_pool_size, c->log);
    if (pool == nullptr) {
        return nullptr;
    }

    zlv_http_core_main_conf_t *cmcf =
        (zlv_http_core_main_conf_t *) hc->conf_ctx->main_conf[zlv_http_core_module.ctx_index];

    // The record, its module contexts and its variable values are zeroed
    // in one piece: they live and die together.
    static_assert(sizeof(zlv_http_request_t) % alignof(void *) == 0);
    static_assert(alignof(zlv_http_variable_value_t) <= alignof(void *));
    size_t ctx_size = sizeof(void *) * zlv_http_max_module;
    size_t vars_size = cmcf->variables.nelts * sizeof(zlv_http_variable_value_t);

    auto *r = (zlv_http_request_t *) zlv_pcalloc(pool,
                                                 sizeof(zlv_http_request_t) + ctx_size + vars_size);
    if (r == nullptr) {
        zlv_destroy_pool(pool);
        return nullptr;
    }

    r->ctx = (void **) (r + 1);
    r->variables = (zlv_http_variable_value_t *) ((u_char *) r->ctx + ctx_size);

    r->pool = pool;
    r->http_connection = hc;
    r->signature = ZLV_HTTP_REQUEST_SIGNATURE;
    r->connection = c;

    r->main_conf = hc->conf_ctx->main_conf;
    r->srv_conf = hc->conf_ctx->srv_conf;
    r->loc_conf = hc->conf_ctx->loc_conf;

    r->read_event_handler = zlv_http_block_reading;

    r->header_in = hc->busy ? hc->busy->buf : c->buffer;

    if (zlv_list_init(&r->headers_out.headers, r->pool, ZLV_HTTP_HEADERS_OUT_NALLOC,
                      sizeof(zlv_http_header_elt_t))
            != ZLV_OK
        || zlv_list_init(&r->headers_out.trailers, r->pool, ZLV_HTTP_TRAILERS_NALLOC,
                         sizeof(zlv_http_header_elt_t))
               != ZLV_OK)
    {
        zlv_destroy_pool(r->pool);
        return nullptr;
    }

    // With TLS, response data must be in memory to be encrypted (the TLS
    // layer may later relax this for its direct file sending).
    if (c->ssl != nullptr) {
        r->main_filter_need_in_memory = 1;
    }

    r->main = r;
    r->count = 1;

    r->start_msec = zlv_current_msec;

    r->method = ZLV_HTTP_UNKNOWN;
    r->http_version = ZLV_HTTP_VERSION_10;

    r->headers_in.content_length_n = -1;
    r->headers_in.keep_alive_n = -1;
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;

    // Ten URI changes are allowed; the eleventh gives 500.
    r->uri_changes = 11;
    r->subrequests = ZLV_HTTP_MAX_SUBREQUESTS + 1;

    r->http_state = ZLV_HTTP_READING_REQUEST_STATE;

    r->log_handler = zlv_http_log_error_handler;

    return r;
}

zlv_http_request_t *
zlv_http_create_request(zlv_connection_t *c)
{
    zlv_http_request_t *r = zlv_http_alloc_request(c);
    if (r == nullptr) {
        return nullptr;
    }

    c->requests++;

    zlv_http_set_connection_log(c, zlv_http_clcf(r)->error_log);

    auto *ctx = (zlv_http_log_ctx_t *) c->log->data;
    ctx->request = r;
    ctx->current_request = r;

    (void) zlv_atomic_fetch_add(zlv_stat_reading, 1);
    r->stat_reading = 1;
    (void) zlv_atomic_fetch_add(zlv_stat_requests, 1);

    return r;
}

// ---------------------------------------------------------------------------
// Reading the request line and the headers

// The unread bytes of header_in, or a read into its free end: the count,
// ZLV_AGAIN (the read event is armed) or ZLV_ERROR (the request was
// answered or closed).
static ssize_t
zlv_http_read_request_header(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_event_t *rev = c->read;

    ssize_t n = r->header_in->last - r->header_in->pos;
    if (n > 0) {
        return n;
    }

    // The callers make room (a large buffer) before asking for more.
    assert(r->header_in->last < r->header_in->end);

    if (rev->ready) {
        n = c->recv(c, r->header_in->last, r->header_in->end - r->header_in->last);
    } else {
        n = ZLV_AGAIN;
    }

    if (n == ZLV_AGAIN) {
        if (!rev->timer_set) {
            zlv_event_add_timer(rev, zlv_http_cscf(r)->client_header_timeout);
        }

        if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
            zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return ZLV_ERROR;
        }

        return ZLV_AGAIN;
    }

    if (n == 0) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client prematurely closed connection");
    }

    if (n == 0 || n == ZLV_ERROR) {
        c->error = 1;
        c->log->action = "reading client request headers";
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        return ZLV_ERROR;
    }

    r->header_in->last += n;

    return n;
}

void
zlv_http_process_request_line(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *r = (zlv_http_request_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "http process request line");

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;
        zlv_http_close_request(r, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    zlv_int_t rc = ZLV_AGAIN;

    for (;;) {
        if (rc == ZLV_AGAIN) {
            ssize_t n = zlv_http_read_request_header(r);
            if (n == ZLV_AGAIN || n == ZLV_ERROR) {
                break;
            }
        }

        rc = zlv_http_parse_request_line(r, r->header_in);

        if (rc == ZLV_OK) {
            r->request_line.len = r->request_end - r->request_start;
            r->request_line.data = r->request_start;
            r->request_length = r->header_in->pos - r->request_start;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http request line: \"%V\"",
                          &r->request_line);

            r->method_name.len = r->method_end - r->request_start + 1;
            r->method_name.data = r->request_line.data;

            if (r->http_protocol.data) {
                r->http_protocol.len = r->request_end - r->http_protocol.data;
            }

            if (zlv_http_process_request_uri(r) != ZLV_OK) {
                break;
            }

            if (r->schema_end) {
                r->schema.len = r->schema_end - r->schema_start;
                r->schema.data = r->schema_start;
            }

            if (r->host_end) {
                zlv_str_t host;
                host.len = r->host_end - r->host_start;
                host.data = r->host_start;

                rc = zlv_http_validate_host(&host, r->pool, 0);

                if (rc == ZLV_DECLINED) {
                    zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                                  "client sent invalid host in request line");
                    zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
                    break;
                }

                if (rc == ZLV_ERROR) {
                    zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (zlv_http_set_virtual_server(r, &host) == ZLV_ERROR) {
                    break;
                }

                r->headers_in.server = host;
            }

            if (r->http_version < ZLV_HTTP_VERSION_10) {
                // HTTP/0.9: no headers follow.
                if (r->headers_in.server.len == 0
                    && zlv_http_set_virtual_server(r, &r->headers_in.server) == ZLV_ERROR)
                {
                    break;
                }

                zlv_http_process_request(r);
                break;
            }

            if (zlv_list_init(&r->headers_in.headers, r->pool, ZLV_HTTP_HEADERS_IN_NALLOC,
                              sizeof(zlv_http_header_elt_t))
                != ZLV_OK)
            {
                zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            c->log->action = "reading client request headers";

            rev->handler = zlv_http_process_request_headers;
            zlv_http_process_request_headers(rev);

            break;
        }

        if (rc != ZLV_AGAIN) {
            assert(rc >= ZLV_HTTP_PARSE_INVALID_METHOD && rc <= ZLV_HTTP_PARSE_INVALID_09_METHOD);

            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "%V",
                          &zlv_http_client_errors[rc - ZLV_HTTP_PARSE_INVALID_METHOD]);

            if (rc == ZLV_HTTP_PARSE_INVALID_VERSION) {
                zlv_http_finalize_request(r, ZLV_HTTP_VERSION_NOT_SUPPORTED);
            } else {
                zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            }

            break;
        }

        // Part of the line: when it fills the buffer, continue in a large
        // one.
        if (r->header_in->pos == r->header_in->end) {
            zlv_int_t rv = zlv_http_alloc_large_header_buffer(r, 1);

            if (rv == ZLV_ERROR) {
                zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            if (rv == ZLV_DECLINED) {
                r->request_line.len = r->header_in->end - r->request_start;
                r->request_line.data = r->request_start;

                zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent too long URI");
                zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_URI_TOO_LARGE);
                break;
            }
        }
    }

    zlv_http_run_posted_requests(c);
}

zlv_int_t
zlv_http_process_request_uri(zlv_http_request_t *r)
{
    if (r->args_start) {
        r->uri.len = r->args_start - 1 - r->uri_start;
    } else {
        r->uri.len = r->uri_end - r->uri_start;
    }

    if (r->complex_uri || r->quoted_uri || r->empty_path_in_uri) {
        // The decoder may write the whole target and, for an absolute URI
        // without a path, one "/" more.
        r->uri.data = (u_char *) zlv_pnalloc(r->pool, (r->uri_end - r->uri_start) + 1);
        if (r->uri.data == nullptr) {
            zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return ZLV_ERROR;
        }

        if (zlv_http_parse_complex_uri(r, zlv_http_cscf(r)->merge_slashes) != ZLV_OK) {
            r->uri.len = 0;

            zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "client sent invalid request");
            zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            return ZLV_ERROR;
        }

    } else {
        r->uri.data = r->uri_start;
    }

    r->unparsed_uri.len = r->uri_end - r->uri_start;
    r->unparsed_uri.data = r->uri_start;

    r->valid_unparsed_uri = r->empty_path_in_uri ? 0 : 1;

    if (r->uri_ext) {
        if (r->args_start) {
            r->exten.len = r->args_start - 1 - r->uri_ext;
        } else {
            r->exten.len = r->uri_end - r->uri_ext;
        }

        r->exten.data = r->uri_ext;
    }

    if (r->args_start && r->uri_end > r->args_start) {
        r->args.len = r->uri_end - r->args_start;
        r->args.data = r->args_start;
    }

    // A colon followed by a dollar sign names a stream of a file on this
    // platform's file systems ("::$DATA"): never let it reach a file name.
    {
        u_char *p = r->uri.data;
        u_char *last = r->uri.data + r->uri.len;

        while (p < last) {
            if (*p++ == ':' && p < last && *p == '$') {
                zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "client sent unsafe win32 URI");
                zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
                return ZLV_ERROR;
            }
        }
    }

    // The file system ignores trailing spaces and dots of a name, so the URI
    // must not keep them either (never the first byte).
    if (r->uri.len > 1) {
        u_char *p = r->uri.data + r->uri.len - 1;

        while (p > r->uri.data && (*p == ' ' || *p == '.')) {
            p--;
        }

        if (p != r->uri.data + r->uri.len - 1) {
            r->uri.len = p + 1 - r->uri.data;
            zlv_http_set_exten(r);
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http uri: \"%V\"", &r->uri);
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http args: \"%V\"", &r->args);
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http exten: \"%V\"", &r->exten);

    return ZLV_OK;
}

static void
zlv_http_process_request_headers(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *r = (zlv_http_request_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "http process request header line");

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;
        zlv_http_close_request(r, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    zlv_http_core_main_conf_t *cmcf = zlv_http_cmcf(r);

    zlv_int_t rc = ZLV_AGAIN;

    for (;;) {
        if (rc == ZLV_AGAIN) {
            if (r->header_in->pos == r->header_in->end) {
                zlv_int_t rv = zlv_http_alloc_large_header_buffer(r, 0);

                if (rv == ZLV_ERROR) {
                    zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (rv == ZLV_DECLINED) {
                    u_char *p = r->header_name_start;

                    r->lingering_close = 1;

                    if (p == nullptr) {
                        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent too large request");
                        zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_HEADER_TOO_LARGE);
                        break;
                    }

                    size_t len = r->header_in->end - p;

                    if (len > ZLV_HTTP_LOG_HEADER_MAX) {
                        len = ZLV_HTTP_LOG_HEADER_MAX;
                    }

                    zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                                  "client sent too long header line: \"%*s...\"", len, p);

                    zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_HEADER_TOO_LARGE);
                    break;
                }
            }

            ssize_t n = zlv_http_read_request_header(r);
            if (n == ZLV_AGAIN || n == ZLV_ERROR) {
                break;
            }
        }

        // The server may have changed with a Host line.
        zlv_http_core_srv_conf_t *cscf = zlv_http_cscf(r);

        rc = zlv_http_parse_header_line(r, r->header_in, cscf->underscores_in_headers);

        if (rc == ZLV_OK) {
            r->request_length += r->header_in->pos - r->header_name_start;

            if (r->invalid_header && cscf->ignore_invalid_headers) {
                zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent invalid header line: \"%*s\"",
                              (size_t) (r->header_end - r->header_name_start),
                              r->header_name_start);
                continue;
            }

            if (r->headers_in.count++ >= cscf->max_headers) {
                r->lingering_close = 1;
                zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent too many header lines");
                zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_HEADER_TOO_LARGE);
                break;
            }

            auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_in.headers);
            if (h == nullptr) {
                zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            h->hash = r->header_hash;

            h->key.len = r->header_name_end - r->header_name_start;
            h->key.data = r->header_name_start;
            h->key.data[h->key.len] = '\0';

            h->value.len = r->header_end - r->header_start;
            h->value.data = r->header_start;
            h->value.data[h->value.len] = '\0';

            h->next = nullptr;

            h->lowcase_key = (u_char *) zlv_pnalloc(r->pool, h->key.len ? h->key.len : 1);
            if (h->lowcase_key == nullptr) {
                zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            // The parser's copy holds the whole name only when it is shorter
            // than its room (its index wraps) and had no invalid byte.
            if (h->key.len == r->lowcase_index) {
                zlv_memcpy(h->lowcase_key, r->lowcase_header, h->key.len);
            } else {
                zlv_strlow(h->lowcase_key, h->key.data, h->key.len);
            }

            auto *hh = (zlv_http_header_t *) zlv_hash_find(&cmcf->headers_in_hash, h->hash,
                                                           h->lowcase_key, h->key.len);

            if (hh && hh->handler(r, h, hh->offset) != ZLV_OK) {
                // answered already
                break;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http header: \"%V: %V\"",
                          &h->key, &h->value);

            continue;
        }

        if (rc == ZLV_HTTP_PARSE_HEADER_DONE) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http header done");

            r->request_length += r->header_in->pos - r->header_name_start;

            r->http_state = ZLV_HTTP_PROCESS_REQUEST_STATE;

            if (zlv_http_process_request_header(r) != ZLV_OK) {
                break;
            }

            zlv_http_process_request(r);

            break;
        }

        if (rc == ZLV_AGAIN) {
            continue;
        }

        assert(rc == ZLV_HTTP_PARSE_INVALID_HEADER);

        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid header line: \"%*s\\x%02xd...\"",
                      (size_t) (r->header_end - r->header_name_start), r->header_name_start,
                      (int) *r->header_end);

        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        break;
    }

    zlv_http_run_posted_requests(c);
}

// A large header buffer becomes header_in. Between lines (state 0) it starts
// empty; inside a line the part already read is copied to its start and the
// parser's pointers into that part move with it. ZLV_OK, ZLV_DECLINED (the
// line does not fit one buffer, or no buffer is left) or ZLV_ERROR.
static zlv_int_t
zlv_http_alloc_large_header_buffer(zlv_http_request_t *r, zlv_uint_t request_line)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http alloc large header buffer");

    u_char *old = request_line ? r->request_start : r->header_name_start;
    u_char *pos = r->header_in->pos;

    zlv_http_core_srv_conf_t *cscf = zlv_http_cscf(r);

    if (r->state != 0 && (size_t) (pos - old) >= cscf->large_client_header_buffers.size) {
        return ZLV_DECLINED;
    }

    zlv_http_connection_t *hc = r->http_connection;
    zlv_chain_t *cl;
    zlv_buf_t *b;

    if (hc->free) {
        cl = hc->free;
        hc->free = cl->next;

        b = cl->buf;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http large header free: %p %uz",
                      b->pos, (size_t) (b->end - b->last));

    } else if (hc->nbusy < (zlv_uint_t) cscf->large_client_header_buffers.num) {
        b = zlv_create_temp_buf(r->connection->pool, cscf->large_client_header_buffers.size);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        cl = zlv_alloc_chain_link(r->connection->pool);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }

        cl->buf = b;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http large header alloc: %p %uz",
                      b->pos, (size_t) (b->end - b->last));

    } else {
        return ZLV_DECLINED;
    }

    cl->next = hc->busy;
    hc->busy = cl;
    hc->nbusy++;

    b->pos = b->start;
    b->last = b->start;

    if (r->state == 0) {
        // Between lines: nothing to copy, no parser pointer to move.
        r->header_in = b;
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http large header copy: %uz",
                  (size_t) (pos - old));

    if ((size_t) (pos - old) > (size_t) (b->end - b->start)) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "too large header to copy");
        return ZLV_ERROR;
    }

    u_char *nw = b->start;

    zlv_memcpy(nw, old, pos - old);

    b->pos = nw + (pos - old);
    b->last = b->pos;

    // Only pointers into the part that was copied are moved; one left from
    // an earlier line (before `old`) is set anew by the parser before use.
    auto move = [old, pos, nw](u_char *&p) {
        if (p != nullptr && p >= old && p <= pos) {
            p = nw + (p - old);
        } else {
            p = nullptr;
        }
    };

    if (request_line) {
        move(r->request_start);
        move(r->request_end);
        move(r->method_end);
        move(r->uri_start);
        move(r->uri_end);
        move(r->schema_start);
        move(r->schema_end);
        move(r->host_start);
        move(r->host_end);
        move(r->uri_ext);
        move(r->args_start);
        move(r->http_protocol.data);

    } else {
        move(r->header_name_start);
        move(r->header_name_end);
        move(r->header_start);
        move(r->header_end);
    }

    r->header_in = b;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Rows of the known request-header table

static zlv_http_header_elt_t **
zlv_http_header_slot(zlv_http_request_t *r, zlv_uint_t offset)
{
    assert(offset + sizeof(zlv_http_header_elt_t *) <= sizeof(zlv_http_headers_in_t));
    return (zlv_http_header_elt_t **) ((char *) &r->headers_in + offset);
}

zlv_int_t
zlv_http_process_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset)
{
    zlv_http_header_elt_t **ph = zlv_http_header_slot(r, offset);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;
    h->next = nullptr;

    return ZLV_OK;
}

zlv_int_t
zlv_http_process_unique_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                    zlv_uint_t offset)
{
    zlv_http_header_elt_t **ph = zlv_http_header_slot(r, offset);

    if (*ph == nullptr) {
        *ph = h;
        h->next = nullptr;
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                  "client sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\"",
                  &h->key, &h->value, &(*ph)->key, &(*ph)->value);

    zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);

    return ZLV_ERROR;
}

zlv_int_t
zlv_http_process_host(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset)
{
    (void) offset;

    if (r->headers_in.host) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate host header: \"%V: %V\", "
                      "previous value: \"%V: %V\"",
                      &h->key, &h->value, &r->headers_in.host->key, &r->headers_in.host->value);

        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);

        // The request is answered: no further header line may be processed.
        return ZLV_ERROR;
    }

    r->headers_in.host = h;
    h->next = nullptr;

    zlv_str_t host = h->value;

    zlv_int_t rc = zlv_http_validate_host(&host, r->pool, 0);

    if (rc == ZLV_DECLINED) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "client sent invalid host header");
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        return ZLV_ERROR;
    }

    if (rc == ZLV_ERROR) {
        zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_ERROR;
    }

    // The host of an absolute URI wins; the line was only validated.
    if (r->headers_in.server.len) {
        return ZLV_OK;
    }

    if (zlv_http_set_virtual_server(r, &host) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    r->headers_in.server = host;

    return ZLV_OK;
}

zlv_int_t
zlv_http_process_connection(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset)
{
    if (zlv_http_process_header_line(r, h, offset) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The value is terminated in place, so a substring search needs no
    // length; "close" wins over "keep-alive" in one value.
    if (zlv_strcasestrn(h->value.data, (char *) "close", 5 - 1)) {
        r->headers_in.connection_type = ZLV_HTTP_CONNECTION_CLOSE;

    } else if (zlv_strcasestrn(h->value.data, (char *) "keep-alive", 10 - 1)) {
        r->headers_in.connection_type = ZLV_HTTP_CONNECTION_KEEP_ALIVE;
    }

    return ZLV_OK;
}

// The first letters of the browser names looked for in a User-Agent.
// The first letters of the texts searched for, and the zero byte the
// searches stop at.
static constexpr struct zlv_http_ua_first_t {
    u_char of[256] = {};
    constexpr zlv_http_ua_first_t()
    {
        for (u_char c : {'C', 'G', 'K', 'M', 'O', 'S'}) {
            of[c] = 1;
        }
        of[0] = 1;
    }
    constexpr u_char
    operator[](u_char c) const
    {
        return of[c];
    }
} zlv_http_ua_first;

zlv_int_t
zlv_http_process_user_agent(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset)
{
    if (zlv_http_process_header_line(r, h, offset) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Browser classes that responses adapt to (keep-alive, error pages,
    // gzip); all searches are case-sensitive.
    u_char *user_agent = h->value.data;
    u_char *end = user_agent + h->value.len;

    // Every text searched for starts with one of "CGKMOS": a value without
    // any of these letters (as from most tools) needs no search at all.
    // The value ends at its first zero, as the searches do.
    u_char *p = user_agent;
    while (end - p >= 4
           && (zlv_http_ua_first[p[0]] | zlv_http_ua_first[p[1]] | zlv_http_ua_first[p[2]]
               | zlv_http_ua_first[p[3]])
                  == 0)
    {
        p += 4;
    }
    while (p < end && zlv_http_ua_first[*p] == 0) {
        p++;
    }
    if (p == end || *p == '\0') {
        return ZLV_OK;
    }

    u_char *msie = zlv_strstrn(user_agent, (char *) "MSIE ", 5 - 1);

    // "MSIE " and at least three more bytes ("6.0") from its start.
    if (msie && msie + 7 < end) {
        r->headers_in.msie = 1;

        if (msie[6] == '.') {
            switch (msie[5]) {
            case '4':
            case '5':
                r->headers_in.msie6 = 1;
                break;
            case '6':
                if (zlv_strstrn(msie + 8, (char *) "SV1", 3 - 1) == nullptr) {
                    r->headers_in.msie6 = 1;
                }
                break;
            }
        }
    }

    if (zlv_strstrn(user_agent, (char *) "Opera", 5 - 1)) {
        r->headers_in.opera = 1;
        r->headers_in.msie = 0;
        r->headers_in.msie6 = 0;
    }

    if (!r->headers_in.msie && !r->headers_in.opera) {
        if (zlv_strstrn(user_agent, (char *) "Gecko/", 6 - 1)) {
            r->headers_in.gecko = 1;

        } else if (zlv_strstrn(user_agent, (char *) "Chrome/", 7 - 1)) {
            r->headers_in.chrome = 1;

        } else if (zlv_strstrn(user_agent, (char *) "Safari/", 7 - 1)
                   && zlv_strstrn(user_agent, (char *) "Mac OS X", 8 - 1))
        {
            r->headers_in.safari = 1;

        } else if (zlv_strstrn(user_agent, (char *) "Konqueror", 9 - 1)) {
            r->headers_in.konqueror = 1;
        }
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Host names and virtual servers

// Bytes a host name may not hold outside an IPv6 literal's colons: controls,
// space, DEL and above, and the delimiters of a URI.
static constexpr bool
zlv_http_host_byte_invalid(u_char ch)
{
    if (ch <= 0x20 || ch >= 0x7f) {
        return true;
    }

    switch (ch) {
    case '"':
    case '#':
    case '/':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

// zlv_http_host_byte_invalid as a table, read once per byte of every Host,
// and the bytes of a name that need nothing but a look: neither invalid,
// nor a dot, a colon or an upper-case letter.
static constexpr struct zlv_http_host_bytes_t {
    bool invalid[256] = {};
    bool plain[256] = {};
    constexpr zlv_http_host_bytes_t()
    {
        for (unsigned c = 0; c < 256; c++) {
            invalid[c] = zlv_http_host_byte_invalid((u_char) c);
            plain[c] = !invalid[c] && c != '.' && c != ':' && !(c >= 'A' && c <= 'Z');
        }
    }
} zlv_http_host_bytes;

zlv_int_t
zlv_http_validate_host(zlv_str_t *host, zlv_pool_t *pool, zlv_uint_t alloc)
{
    enum {
        sw_usual = 0,
        sw_literal,       // inside "[...]"
        sw_after_literal, // after "]": only ":" or the end
        sw_port
    } state = sw_usual;

    u_char *h = host->data;
    size_t len = host->len;

    size_t host_len = len;
    bool dot = false;   // the name has a dot ...
    size_t dot_pos = 0; // ... at this position

    for (size_t i = 0; i < len; i++) {
        if (state == sw_usual) {
            // Most bytes of a name, and its dots (never two in a row).
            while (i < len) {
                if (zlv_http_host_bytes.plain[h[i]]) {
                    i++;
                    continue;
                }
                if (h[i] != '.') {
                    break;
                }
                if (dot && dot_pos == i - 1) {
                    return ZLV_DECLINED;
                }
                dot = true;
                dot_pos = i;
                i++;
            }
            if (i == len) {
                break;
            }
        }

        u_char ch = h[i];

        switch (state) {

        case sw_usual:
            if (i == 0 && ch == '[') {
                state = sw_literal;
                host_len = 0; // nothing is a name until the literal closes
                break;
            }
            if (ch == ':') {
                host_len = i;
                state = sw_port;
                break;
            }
            goto name_byte;

        case sw_literal:
            if (ch == ']') {
                host_len = i + 1;
                state = sw_after_literal;
                break;
            }
            if (ch == ':') {
                break;
            }
            goto name_byte;

        case sw_after_literal:
            if (ch != ':') {
                return ZLV_DECLINED;
            }
            state = sw_port;
            break;

        case sw_port:
            // The whole port at once: digits to the end, or refused.
            for (; i < len; i++) {
                if (h[i] < '0' || h[i] > '9') {
                    return ZLV_DECLINED;
                }
            }
            break;
        }

        continue;

    name_byte:

        if (ch == '.') {
            if (dot && dot_pos == i - 1) {
                return ZLV_DECLINED;
            }
            dot = true;
            dot_pos = i;
            continue;
        }

        if (zlv_http_host_bytes.invalid[ch]) {
            return ZLV_DECLINED;
        }

        if (ch >= 'A' && ch <= 'Z') {
            alloc = 1;
        }
    }

    if (state == sw_literal) {
        return ZLV_DECLINED;
    }

    // One trailing dot of the name ("example.com.") is dropped.
    if (dot && host_len > 0 && dot_pos == host_len - 1) {
        host_len--;
    }

    if (host_len == 0) {
        return ZLV_DECLINED;
    }

    if (alloc) {
        host->data = (u_char *) zlv_pnalloc(pool, host_len);
        if (host->data == nullptr) {
            return ZLV_ERROR;
        }

        zlv_strlow(host->data, h, host_len);
    }

    host->len = host_len;

    return ZLV_OK;
}

zlv_int_t
zlv_http_find_virtual_server(zlv_connection_t *c, zlv_http_virtual_names_t *vn, zlv_str_t *host,
                             zlv_http_request_t *r, zlv_http_core_srv_conf_t **cscfp)
{
    if (vn == nullptr) {
        return ZLV_DECLINED;
    }

    auto *cscf = (zlv_http_core_srv_conf_t *) zlv_hash_find_combined(
        &vn->names, zlv_hash_key(host->data, host->len), host->data, host->len);

    if (cscf) {
        *cscfp = cscf;
        return ZLV_OK;
    }

    if (host->len == 0 || vn->nregex == 0) {
        return ZLV_DECLINED;
    }

    zlv_http_server_name_t *sn = vn->regex;

    if (r) {
        for (zlv_uint_t i = 0; i < vn->nregex; i++) {
            zlv_int_t rc = zlv_http_regex_exec(r, sn[i].regex, host);

            if (rc == ZLV_DECLINED) {
                continue;
            }

            if (rc == ZLV_OK) {
                *cscfp = sn[i].server;
                return ZLV_OK;
            }

            return ZLV_ERROR;
        }

        return ZLV_DECLINED;
    }

    // The TLS server name: no request holds captures yet; the regex is run
    // again with captures once the request exists.
    for (zlv_uint_t i = 0; i < vn->nregex; i++) {
        zlv_int_t n = zlv_regex_exec(sn[i].regex->regex, host, nullptr, 0);

        if (n == ZLV_REGEX_NO_MATCHED) {
            continue;
        }

        if (n >= 0) {
            auto *hc = (zlv_http_connection_t *) c->data;
            hc->ssl_servername_regex = sn[i].regex;

            *cscfp = sn[i].server;
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "pcre2_match() failed: %i on \"%V\" using \"%V\"",
                      n, host, &sn[i].regex->name);

        return ZLV_ERROR;
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_http_set_virtual_server(zlv_http_request_t *r, zlv_str_t *host)
{
    zlv_http_connection_t *hc = r->http_connection;

    if (hc->ssl_servername) {
        if (hc->ssl_servername->len == host->len
            && zlv_memcmp(hc->ssl_servername->data, host->data, host->len) == 0)
        {
            // The TLS name chose the server; a regex is run again so that
            // this request has its captures.
            if (hc->ssl_servername_regex
                && zlv_http_regex_exec(r, hc->ssl_servername_regex, hc->ssl_servername) != ZLV_OK)
            {
                zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return ZLV_ERROR;
            }

            return ZLV_OK;
        }
    }

    zlv_http_core_srv_conf_t *cscf = nullptr;

    zlv_int_t rc =
        zlv_http_find_virtual_server(r->connection, hc->addr_conf->virtual_names, host, r, &cscf);

    if (rc == ZLV_ERROR) {
        zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_ERROR;
    }

    if (rc == ZLV_DECLINED) {
        if (hc->ssl_servername == nullptr) {
            return ZLV_OK;
        }

        cscf = hc->addr_conf->default_server;
    }

    r->srv_conf = cscf->ctx->srv_conf;
    r->loc_conf = cscf->ctx->loc_conf;

    zlv_http_set_connection_log(r->connection, zlv_http_clcf(r)->error_log);

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// The complete header

zlv_int_t
zlv_http_process_request_header(zlv_http_request_t *r)
{
    zlv_log_t *log = r->connection->log;

    if (r->headers_in.server.len == 0
        && zlv_http_set_virtual_server(r, &r->headers_in.server) == ZLV_ERROR)
    {
        return ZLV_ERROR;
    }

    if (r->headers_in.host == nullptr && r->http_version > ZLV_HTTP_VERSION_10) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent HTTP/1.1 request without \"Host\" header");
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        return ZLV_ERROR;
    }

    // A length and a chunked body at once would let two parties disagree
    // about where the body ends.
    if (r->headers_in.content_length && r->headers_in.transfer_encoding) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent \"Content-Length\" and \"Transfer-Encoding\" headers "
                      "at the same time");
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        return ZLV_ERROR;
    }

    if (r->headers_in.content_length) {
        r->headers_in.content_length_n = zlv_atoof(r->headers_in.content_length->value.data,
                                                   r->headers_in.content_length->value.len);

        if (r->headers_in.content_length_n == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid \"Content-Length\" header");
            zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            return ZLV_ERROR;
        }
    }

    if (r->headers_in.transfer_encoding) {
        if (r->http_version < ZLV_HTTP_VERSION_11) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent HTTP/1.0 request with \"Transfer-Encoding\" header");
            zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            return ZLV_ERROR;
        }

        zlv_str_t *te = &r->headers_in.transfer_encoding->value;

        if (te->len == 7 && zlv_strncasecmp(te->data, (u_char *) "chunked", 7) == 0) {
            r->headers_in.chunked = 1;

        } else {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent unknown \"Transfer-Encoding\": \"%V\"",
                          te);
            zlv_http_finalize_request(r, ZLV_HTTP_NOT_IMPLEMENTED);
            return ZLV_ERROR;
        }
    }

    if (r->headers_in.connection_type == ZLV_HTTP_CONNECTION_KEEP_ALIVE && r->headers_in.keep_alive)
    {
        r->headers_in.keep_alive_n =
            zlv_atotm(r->headers_in.keep_alive->value.data, r->headers_in.keep_alive->value.len);
    }

    if (r->method == ZLV_HTTP_CONNECT) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent CONNECT method");
        zlv_http_finalize_request(r, ZLV_HTTP_NOT_ALLOWED);
        return ZLV_ERROR;
    }

    if (r->method == ZLV_HTTP_TRACE) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent TRACE method");
        zlv_http_finalize_request(r, ZLV_HTTP_NOT_ALLOWED);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

void
zlv_http_process_request(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;

    if (r->http_connection->ssl) {
        if (c->ssl == nullptr) {
            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent plain HTTP request to HTTPS port");
            zlv_http_finalize_request(r, ZLV_HTTP_TO_HTTPS);
            return;
        }

        if (zlv_http_ssl_verify_handoff(r) != ZLV_OK) {
            return;
        }
    }

    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    (void) zlv_atomic_fetch_add(zlv_stat_reading, -1);
    r->stat_reading = 0;
    (void) zlv_atomic_fetch_add(zlv_stat_writing, 1);
    r->stat_writing = 1;

    c->read->handler = zlv_http_request_handler;
    c->write->handler = zlv_http_request_handler;
    r->read_event_handler = zlv_http_block_reading;

    zlv_http_handler(r);
}

// ---------------------------------------------------------------------------
// Small handlers

void
zlv_http_empty_handler(zlv_event_t *ev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ev->log, 0, "http empty handler");
}

void
zlv_http_request_empty_handler(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http request empty handler");
}

// ---------------------------------------------------------------------------
// The log context

u_char *
zlv_http_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    u_char *p = buf;

    if (log->action) {
        p = zlv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    auto *ctx = (zlv_http_log_ctx_t *) log->data;

    p = zlv_snprintf(buf, len, ", client: %V", &ctx->connection->addr_text);
    len -= p - buf;

    zlv_http_request_t *r = ctx->request;

    if (r) {
        return r->log_handler(r, ctx->current_request, p, len);
    }

    return zlv_snprintf(p, len, ", server: %V", &ctx->connection->listening->addr_text);
}

u_char *
zlv_http_log_error_handler(zlv_http_request_t *r, zlv_http_request_t *sr, u_char *buf, size_t len)
{
    u_char *p;

    auto advance = [&](u_char *np) {
        len -= np - buf;
        buf = np;
    };

    advance(zlv_snprintf(buf, len, ", server: %V", &zlv_http_cscf(r)->server_name));

    if (r->request_line.len == 0 && r->request_start && r->header_in) {
        // The line is still being read: quote what there is of it.
        for (p = r->request_start; p < r->header_in->last; p++) {
            if (*p == CR || *p == LF) {
                break;
            }
        }

        r->request_line.len = p - r->request_start;
        r->request_line.data = r->request_start;
    }

    if (r->request_line.len) {
        advance(zlv_snprintf(buf, len, ", request: \"%V\"", &r->request_line));
    }

    if (r != sr) {
        advance(zlv_snprintf(buf, len, ", subrequest: \"%V\"", &sr->uri));
    }

    if (sr->upstream) {
        advance(zlv_http_log_upstream(sr, buf, len));
    }

    if (r->headers_in.host) {
        advance(zlv_snprintf(buf, len, ", host: \"%V\"", &r->headers_in.host->value));
    }

    if (r->headers_in.referer) {
        advance(zlv_snprintf(buf, len, ", referrer: \"%V\"", &r->headers_in.referer->value));
    }

    return buf;
}
