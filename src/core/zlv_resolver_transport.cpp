// zlv_resolver_transport.cpp -- the resolver's name-server connections:
// one UDP connection per name server, created on the first query and again
// after an error, and a TCP connection for answers too large for UDP,
// closed once it has written nothing for `tcp_timeout` seconds. Its buffers
// (65537 bytes for reads: the largest message and its length prefix; 8192
// for queries) are kept for the next TCP connection.
//
// What is subtle:
// - Answer processing may send queries (a truncated answer, a CNAME to
//   follow), and a failed send closes that server's connection. A reader
//   therefore checks after every answer that its connection is still the
//   server's before it touches the connection again.
// - Under the completion port a read is posted and collected later, so the
//   datagram buffer belongs to the name server, not to the reader's stack.
//   Queries go out with the plain send call there too: an overlapped send
//   would need the query bytes kept until its completion, and a node may be
//   freed long before that. A new connection's first read is posted from
//   a posted event, never from inside a reader that still parses the
//   buffer.
// - Messages go to the name server's own log, whose context names the
//   action ("resolving") and the server.
#include "core/zlv_core.h"
#include "core/zlv_resolver.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "os/zlv_io.h"
#include "os/zlv_socket.h"

static zlv_int_t zlv_resolver_send_udp_query(zlv_resolver_t *r, zlv_resolver_connection_t *rec,
                                             u_char *query, u_short qlen);
static zlv_int_t zlv_udp_connect(zlv_resolver_connection_t *rec);
static zlv_int_t zlv_tcp_connect(zlv_resolver_connection_t *rec);
static void zlv_resolver_udp_read(zlv_event_t *rev);
static void zlv_resolver_tcp_write(zlv_event_t *wev);
static void zlv_resolver_tcp_read(zlv_event_t *rev);
static u_char *zlv_resolver_log_error(zlv_log_t *log, u_char *buf, size_t len);

static bool
zlv_resolver_iocp(void)
{
    return (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;
}

static void
zlv_resolver_prepare_log(zlv_resolver_t *r, zlv_resolver_connection_t *rec)
{
    if (rec->log_ready) {
        return;
    }

    rec->log = *r->log;
    rec->log.handler = zlv_resolver_log_error;
    rec->log.data = rec;
    rec->log.action = "resolving";
    rec->log_ready = 1;
}

zlv_int_t
zlv_resolver_send_query(zlv_resolver_t *r, zlv_resolver_node_t *rn)
{
    assert(rn->last_connection < r->connections.nelts);

    auto *rec = (zlv_resolver_connection_t *) r->connections.elts + rn->last_connection;

    zlv_resolver_prepare_log(r, rec);

    if (rn->query && rn->naddrs == ZLV_RESOLVER_AWAITED) {
        zlv_int_t rc = rn->tcp ? zlv_resolver_send_tcp_query(r, rec, rn->query, rn->qlen)
                               : zlv_resolver_send_udp_query(r, rec, rn->query, rn->qlen);
        if (rc != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (rn->query6 && rn->naddrs6 == ZLV_RESOLVER_AWAITED) {
        zlv_int_t rc = rn->tcp6 ? zlv_resolver_send_tcp_query(r, rec, rn->query6, rn->qlen)
                                : zlv_resolver_send_udp_query(r, rec, rn->query6, rn->qlen);
        if (rc != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

static void
zlv_resolver_forget(zlv_connection_t **cp)
{
    zlv_close_connection(*cp);
    *cp = nullptr;
}

static zlv_int_t
zlv_resolver_send_udp_query(zlv_resolver_t *r, zlv_resolver_connection_t *rec, u_char *query,
                            u_short qlen)
{
    if (rec->udp == nullptr) {
        if (zlv_udp_connect(rec) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    zlv_connection_t *c = rec->udp;

    ssize_t n = c->send(c, query, qlen);

    if (n == ZLV_ERROR) {
        zlv_resolver_forget(&rec->udp);
        return ZLV_ERROR;
    }

    if ((size_t) n != (size_t) qlen) {
        zlv_log_error(ZLV_LOG_CRIT, &rec->log, 0, "send() incomplete");
        zlv_resolver_forget(&rec->udp);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// A new connection record for the socket, set up as the resolver's.
static zlv_connection_t *
zlv_resolver_connection(zlv_resolver_connection_t *rec, zlv_socket_t s, int type)
{
    zlv_connection_t *c = zlv_get_connection(s, &rec->log);

    if (c == nullptr) {
        if (zlv_close_socket(s) == -1) {
            zlv_log_error(ZLV_LOG_ALERT, &rec->log, zlv_socket_errno, zlv_close_socket_n " failed");
        }
        return nullptr;
    }

    c->type = type;
    c->log = &rec->log;
    c->data = rec;
    c->read->log = &rec->log;
    c->write->log = &rec->log;
    c->read->resolver = 1;

    if (type == W32_SOCK_DGRAM) {
        c->recv = zlv_io.udp_recv;
    } else {
        c->recv = zlv_io.recv;
    }
    c->send = zlv_os_io.send;

    c->number = zlv_atomic_fetch_add(zlv_connection_counter, 1);
    c->start_time = zlv_current_msec;

    return c;
}

static zlv_int_t
zlv_udp_connect(zlv_resolver_connection_t *rec)
{
    if (rec->udp_buf == nullptr) {
        rec->udp_buf = (u_char *) zlv_alloc(ZLV_RESOLVER_UDP_SIZE, &rec->log);
        if (rec->udp_buf == nullptr) {
            return ZLV_ERROR;
        }
    }

    zlv_socket_t s = zlv_socket(rec->sockaddr->sa_family, W32_SOCK_DGRAM);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, &rec->log, 0, "UDP socket %d", (int) s);

    if (s == ZLV_INVALID_SOCKET) {
        zlv_log_error(ZLV_LOG_ALERT, &rec->log, zlv_socket_errno, zlv_socket_n " failed");
        return ZLV_ERROR;
    }

    zlv_connection_t *c = zlv_resolver_connection(rec, s, W32_SOCK_DGRAM);
    if (c == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_nonblocking(s) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &rec->log, zlv_socket_errno, zlv_nonblocking_n " failed");
        zlv_close_connection(c);
        return ZLV_ERROR;
    }

    if (w32_connect(s, rec->sockaddr, (int) rec->socklen) == -1) {
        zlv_log_error(ZLV_LOG_CRIT, &rec->log, zlv_socket_errno, "connect() failed");
        zlv_close_connection(c);
        return ZLV_ERROR;
    }

    c->write->ready = 1;
    c->read->handler = zlv_resolver_udp_read;

    if (zlv_resolver_iocp()) {
        if (zlv_add_event(c->read, ZLV_READ_EVENT, ZLV_IOCP_IO) != ZLV_OK) {
            zlv_close_connection(c);
            return ZLV_ERROR;
        }

        // The reader posts the first overlapped read.
        c->read->ready = 1;
        zlv_post_event(c->read, &zlv_posted_events);

    } else if (zlv_add_event(c->read, ZLV_READ_EVENT, 0) != ZLV_OK) {
        zlv_close_connection(c);
        return ZLV_ERROR;
    }

    rec->udp = c;

    return ZLV_OK;
}

static zlv_buf_t *
zlv_resolver_buf(size_t size, zlv_log_t *log)
{
    auto *b = (zlv_buf_t *) zlv_calloc(sizeof(zlv_buf_t) + size, log);
    if (b == nullptr) {
        return nullptr;
    }

    b->start = (u_char *) (b + 1);
    b->end = b->start + size;
    b->pos = b->start;
    b->last = b->start;
    b->temporary = 1;

    return b;
}

static zlv_int_t
zlv_tcp_connect(zlv_resolver_connection_t *rec)
{
    zlv_resolver_t *r = rec->resolver;

    if (rec->read_buf == nullptr) {
        rec->read_buf = zlv_resolver_buf(ZLV_RESOLVER_TCP_RSIZE, &rec->log);
        if (rec->read_buf == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (rec->write_buf == nullptr) {
        rec->write_buf = zlv_resolver_buf(ZLV_RESOLVER_TCP_WSIZE, &rec->log);
        if (rec->write_buf == nullptr) {
            return ZLV_ERROR;
        }
    }

    rec->read_buf->pos = rec->read_buf->start;
    rec->read_buf->last = rec->read_buf->start;
    rec->write_buf->pos = rec->write_buf->start;
    rec->write_buf->last = rec->write_buf->start;

    zlv_socket_t s = zlv_socket(rec->sockaddr->sa_family, W32_SOCK_STREAM);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, &rec->log, 0, "TCP socket %d", (int) s);

    if (s == ZLV_INVALID_SOCKET) {
        zlv_log_error(ZLV_LOG_ALERT, &rec->log, zlv_socket_errno, zlv_socket_n " failed");
        return ZLV_ERROR;
    }

    zlv_connection_t *c = zlv_resolver_connection(rec, s, W32_SOCK_STREAM);
    if (c == nullptr) {
        return ZLV_ERROR;
    }

    bool iocp = zlv_resolver_iocp();

    // The completion port does not watch a connect: there the socket stays
    // blocking and the connect is waited for, as outgoing connections do.
    if (!iocp && zlv_nonblocking(s) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &rec->log, zlv_socket_errno, zlv_nonblocking_n " failed");
        zlv_close_connection(c);
        return ZLV_ERROR;
    }

    int rc = w32_connect(s, rec->sockaddr, (int) rec->socklen);

    if (rc == -1) {
        zlv_err_t err = zlv_socket_errno;

        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
            zlv_uint_t level = zlv_event_connect_peer_error(err) ? ZLV_LOG_ERR : ZLV_LOG_CRIT;

            zlv_log_error(level, &rec->log, err, "connect() to %V failed", &rec->server);
            zlv_close_connection(c);
            return ZLV_ERROR;
        }
    }

    c->write->handler = zlv_resolver_tcp_write;
    c->read->handler = zlv_resolver_tcp_read;
    c->write->cancelable = 1;

    if (iocp) {
        c->read->ready = 1;
        c->write->ready = 1;

        // The reader posts the first overlapped read.
        zlv_post_event(c->read, &zlv_posted_events);

    } else {
        if (zlv_add_event(c->read, ZLV_READ_EVENT, 0) != ZLV_OK) {
            zlv_close_connection(c);
            return ZLV_ERROR;
        }

        if (rc == -1) {
            if (zlv_add_event(c->write, ZLV_WRITE_EVENT, 0) != ZLV_OK) {
                zlv_close_connection(c);
                return ZLV_ERROR;
            }
        } else {
            c->write->ready = 1;
        }
    }

    zlv_event_add_timer(c->write, (zlv_msec_t) (r->tcp_timeout * 1000));

    rec->tcp = c;

    return ZLV_OK;
}

zlv_int_t
zlv_resolver_send_tcp_query(zlv_resolver_t *r, zlv_resolver_connection_t *rec, u_char *query,
                            u_short qlen)
{
    zlv_resolver_prepare_log(r, rec);

    if (rec->tcp == nullptr) {
        if (zlv_tcp_connect(rec) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    zlv_buf_t *b = rec->write_buf;

    if ((size_t) (b->end - b->last) < (size_t) qlen + 2) {
        zlv_log_error(ZLV_LOG_CRIT, &rec->log, 0, "buffer overflow");
        return ZLV_ERROR;
    }

    *b->last++ = (u_char) (qlen >> 8);
    *b->last++ = (u_char) qlen;
    b->last = zlv_cpymem(b->last, query, qlen);

    if (rec->tcp->write->ready) {
        zlv_resolver_tcp_write(rec->tcp->write);
    }

    return ZLV_OK;
}

static void
zlv_resolver_udp_read(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *rec = (zlv_resolver_connection_t *) c->data;

    do {
        ssize_t n = c->recv(c, rec->udp_buf, ZLV_RESOLVER_UDP_SIZE);

        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == ZLV_ERROR) {
            zlv_resolver_forget(&rec->udp);
            return;
        }

        zlv_resolver_process_answer(rec->resolver, rec->udp_buf, (size_t) n, 0);

        if (rec->udp != c) {
            return;
        }

    } while (rev->ready);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_resolver_forget(&rec->udp);
    }
}

static void
zlv_resolver_tcp_write(zlv_event_t *wev)
{
    auto *c = (zlv_connection_t *) wev->data;
    auto *rec = (zlv_resolver_connection_t *) c->data;
    zlv_resolver_t *r = rec->resolver;
    zlv_buf_t *b = rec->write_buf;

    if (wev->timedout) {
        zlv_resolver_forget(&rec->tcp);
        return;
    }

    bool sent = false;

    while (wev->ready && b->pos < b->last) {
        ssize_t n = c->send(c, b->pos, (size_t) (b->last - b->pos));

        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == ZLV_ERROR) {
            zlv_resolver_forget(&rec->tcp);
            return;
        }

        b->pos += n;
        sent = true;
    }

    if (b->pos != b->start) {
        b->last = zlv_movemem(b->start, b->pos, (size_t) (b->last - b->pos));
        b->pos = b->start;
    }

    if (sent) {
        zlv_event_add_timer(wev, (zlv_msec_t) (r->tcp_timeout * 1000));
    }

    if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
        zlv_resolver_forget(&rec->tcp);
    }
}

static void
zlv_resolver_tcp_read(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *rec = (zlv_resolver_connection_t *) c->data;
    zlv_buf_t *b = rec->read_buf;

    while (rev->ready) {
        ssize_t n = c->recv(c, b->last, (size_t) (b->end - b->last));

        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == ZLV_ERROR || n == 0) {
            zlv_resolver_forget(&rec->tcp);
            return;
        }

        b->last += n;

        // Every complete message, each behind its 2-byte length.
        u_char *p = b->pos;

        while (b->last - p >= 2) {
            size_t qlen = ((size_t) p[0] << 8) | p[1];

            if ((size_t) (b->last - p - 2) < qlen) {
                break;
            }

            zlv_resolver_process_answer(rec->resolver, p + 2, qlen, 1);

            if (rec->tcp != c) {
                return;
            }

            p += 2 + qlen;
        }

        // The partial message waits at the start for the rest; the buffer
        // always has room for the largest one.
        b->last = zlv_movemem(b->start, p, (size_t) (b->last - p));
        b->pos = b->start;
    }

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_resolver_forget(&rec->tcp);
    }
}

void
zlv_resolver_close_connections(zlv_resolver_t *r)
{
    auto *rec = (zlv_resolver_connection_t *) r->connections.elts;

    for (zlv_uint_t i = 0; i < r->connections.nelts; i++) {
        if (rec[i].udp) {
            zlv_resolver_forget(&rec[i].udp);
        }

        if (rec[i].tcp) {
            zlv_resolver_forget(&rec[i].tcp);
        }

        zlv_free(rec[i].read_buf);
        zlv_free(rec[i].write_buf);
        zlv_free(rec[i].udp_buf);
        rec[i].read_buf = nullptr;
        rec[i].write_buf = nullptr;
        rec[i].udp_buf = nullptr;
    }
}

static u_char *
zlv_resolver_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    u_char *p = buf;

    if (log->action) {
        p = zlv_snprintf(p, len, " while %s", log->action);
        len -= (size_t) (p - buf);
    }

    auto *rec = (zlv_resolver_connection_t *) log->data;

    if (rec) {
        p = zlv_snprintf(p, len, ", resolver: %V", &rec->server);
    }

    return p;
}
