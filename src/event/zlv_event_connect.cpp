// zlv_event_connect.cpp -- opening an outgoing connection for a peer
// request: socket, options, local bind, I/O operations, connect, and the
// events that report the outcome.
//
// Under select and WSAPoll the connect is non-blocking: "would block"
// (10035) means it is in progress, both events are watched and the write
// event reports the end. The completion-port method does not watch
// outgoing sockets through the wait, so there the socket is left blocking
// and the connect is waited for: a connection is reported connected only
// once it is, and a refusal is reported as such, at the price of holding
// the loop while the handshake runs (its I/O is blocking afterwards anyway).
//
// Errors of the peer or the network answer ZLV_DECLINED (the caller may
// try the next peer); the connection record is closed and the request's
// connection field cleared before any failure returns.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "os/zlv_io.h"
#include "os/zlv_socket.h"

bool
zlv_event_connect_peer_error(zlv_err_t err)
{
    switch (err) {
    case ZLV_ENOENT:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

static zlv_int_t
zlv_event_connect_failed(zlv_peer_connection_t *pc, zlv_connection_t *c, zlv_int_t rc)
{
    zlv_close_connection(c);
    pc->connection = nullptr;

    return rc;
}

zlv_int_t
zlv_event_connect_peer(zlv_peer_connection_t *pc)
{
    zlv_int_t rc = pc->get(pc, pc->data);
    if (rc != ZLV_OK) {
        return rc;
    }

    int type = pc->type ? pc->type : W32_SOCK_STREAM;

    zlv_socket_t s = zlv_socket(pc->sockaddr->sa_family, type);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "%s socket %d",
                  (type == W32_SOCK_STREAM) ? "stream" : "dgram", (int) s);

    if (s == ZLV_INVALID_SOCKET) {
        zlv_log_error(ZLV_LOG_ALERT, pc->log, zlv_socket_errno, zlv_socket_n " failed");
        return ZLV_ERROR;
    }

    zlv_connection_t *c = zlv_get_connection(s, pc->log);

    if (c == nullptr) {
        if (zlv_close_socket(s) == -1) {
            zlv_log_error(ZLV_LOG_ALERT, pc->log, zlv_socket_errno, zlv_close_socket_n " failed");
        }

        return ZLV_ERROR;
    }

    c->type = type;

    if (pc->rcvbuf) {
        if (w32_setsockopt(s, W32_SOL_SOCKET, W32_SO_RCVBUF, (const char *) &pc->rcvbuf,
                           sizeof(int))
            == -1) {
            zlv_log_error(ZLV_LOG_ALERT, pc->log, zlv_socket_errno, "setsockopt(SO_RCVBUF) failed");
            return zlv_event_connect_failed(pc, c, ZLV_ERROR);
        }
    }

    if (pc->so_keepalive) {
        int value = 1;

        if (w32_setsockopt(s, W32_SOL_SOCKET, W32_SO_KEEPALIVE, (const char *) &value, sizeof(int))
            == -1) {
            zlv_log_error(ZLV_LOG_ALERT, pc->log, zlv_socket_errno,
                          "setsockopt(SO_KEEPALIVE) failed, ignored");
        }
    }

    bool iocp = (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;

    if (!iocp && zlv_nonblocking(s) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, pc->log, zlv_socket_errno, zlv_nonblocking_n " failed");
        return zlv_event_connect_failed(pc, c, ZLV_ERROR);
    }

    if (pc->local) {
        if (w32_bind(s, pc->local->sockaddr, (int) pc->local->socklen) == -1) {
            zlv_log_error(ZLV_LOG_CRIT, pc->log, zlv_socket_errno, "bind(%V) failed",
                          &pc->local->name);
            return zlv_event_connect_failed(pc, c, ZLV_ERROR);
        }
    }

    if (type == W32_SOCK_STREAM) {
        c->recv = zlv_io.recv;
        c->send = zlv_io.send;
        c->recv_chain = zlv_io.recv_chain;
        c->send_chain = zlv_io.send_chain;

        c->sendfile = 1;

        if (pc->sockaddr->sa_family == W32_AF_UNIX) {
            c->tcp_nopush = ZLV_TCP_NOPUSH_DISABLED;
            c->tcp_nodelay = ZLV_TCP_NODELAY_DISABLED;
        }

    } else {
        c->recv = zlv_io.udp_recv;
        c->send = zlv_io.send;
        c->send_chain = zlv_io.udp_send_chain;

        c->need_flush_buf = 1;
    }

    c->log_error = pc->log_error;

    zlv_event_t *rev = c->read;
    zlv_event_t *wev = c->write;

    rev->log = pc->log;
    wev->log = pc->log;

    pc->connection = c;

    c->number = zlv_atomic_fetch_add(zlv_connection_counter, 1);
    c->start_time = zlv_current_msec;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "connect to %V, fd:%d #%uA", pc->name, (int) s,
                  c->number);

    int result = w32_connect(s, pc->sockaddr, (int) pc->socklen);

    if (result == -1) {
        zlv_err_t err = zlv_socket_errno;

        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
            zlv_uint_t level = zlv_event_connect_peer_error(err) ? ZLV_LOG_ERR : ZLV_LOG_CRIT;

            zlv_log_error(level, c->log, err, "connect() to %V failed", pc->name);

            return zlv_event_connect_failed(pc, c, ZLV_DECLINED);
        }
    }

    if (iocp) {
        // The connect was waited for on the blocking socket.
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "connect(): %d", result);

        rev->ready = 1;
        wev->ready = 1;

        return ZLV_OK;
    }

    // A level method: the read event goes in now (no method has add_conn).
    if (zlv_add_event(rev, ZLV_READ_EVENT, 0) != ZLV_OK) {
        return zlv_event_connect_failed(pc, c, ZLV_ERROR);
    }

    if (result == -1) {
        // In progress: the write event tells when it is done.
        if (zlv_add_event(wev, ZLV_WRITE_EVENT, 0) != ZLV_OK) {
            return zlv_event_connect_failed(pc, c, ZLV_ERROR);
        }

        return ZLV_AGAIN;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "connected");

    wev->ready = 1;

    return ZLV_OK;
}

zlv_int_t
zlv_event_get_peer(zlv_peer_connection_t *pc, void *data)
{
    return ZLV_OK;
}

void
zlv_delete_udp_connection(void *data)
{
}
