// zlv_connection.cpp -- listening sockets (creating the records, taking over
// inherited sockets, opening, configuring and closing them) and the
// worker's connection records (the free list, the reusable queue, closing,
// the logging rules for socket errors, the local address, TCP_NODELAY).
//
// What is subtle:
// - Listening sockets are opened by the master (or the single process),
//   which keeps them while a cycle uses them; a worker only takes over
//   those it inherited and never opens one itself. An address in use means
//   another process listens on it; binding is tried five times, 500 ms
//   apart, before the load fails.
// - Closing the listening sockets under the completion port ends their
//   posted accepts; the aborted completions release the accepts' records.
// - When free records run short, the oldest reusable (idle) connections
//   are asked to close by setting `close` and calling their read handler;
//   the handler is expected to close the connection or take it out of the
//   queue. The reuse warning is written at most once a second.
// - Taking a record flips its events' `instance` bit, so a notification
//   still queued for the previous use of the record is recognised as stale.
// - A `shared` connection's socket is not its own: closing it deletes no
//   events and closes no socket.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "event/zlv_event.h"

zlv_listening_t *
zlv_create_listening(zlv_conf_t *cf, const w32_sockaddr *sockaddr, zlv_socklen_t socklen)
{
    u_char text[ZLV_SOCKADDR_STRLEN];

    assert(sockaddr != nullptr);

    // No family longer than IPv6 is supported; never copy more than that.
    if (socklen > ZLV_SOCKADDRLEN) {
        socklen = ZLV_SOCKADDRLEN;
    }

    w32_sockaddr *sa = (w32_sockaddr *) zlv_palloc(cf->pool, socklen);
    if (sa == nullptr) {
        return nullptr;
    }
    zlv_memcpy(sa, sockaddr, socklen);

    size_t len = zlv_sock_ntop(sa, socklen, text, ZLV_SOCKADDR_STRLEN, 1);

    u_char *data = (u_char *) zlv_pnalloc(cf->pool, len ? len : 1);
    if (data == nullptr) {
        return nullptr;
    }
    zlv_memcpy(data, text, len);

    // Pushed last: a record half made would be left in the array with a
    // socket of 0 that a later close would take for its own.
    zlv_listening_t *ls = (zlv_listening_t *) zlv_array_push(&cf->cycle->listening);
    if (ls == nullptr) {
        return nullptr;
    }

    zlv_memzero(ls, sizeof(zlv_listening_t));

    ls->sockaddr = sa;
    ls->socklen = socklen;
    ls->addr_text.len = len;
    ls->addr_text.data = data;

    switch (sa->sa_family) {
    case W32_AF_INET6:
        ls->addr_text_max_len = ZLV_INET6_ADDRSTRLEN;
        break;
    case W32_AF_INET:
        ls->addr_text_max_len = ZLV_INET_ADDRSTRLEN;
        break;
    default:
        ls->addr_text_max_len = ZLV_SOCKADDR_STRLEN;
        break;
    }

    ls->fd = ZLV_INVALID_SOCKET;
    ls->type = W32_SOCK_STREAM;
    ls->backlog = ZLV_LISTEN_BACKLOG;
    ls->rcvbuf = -1;
    ls->sndbuf = -1;

    return ls;
}

zlv_int_t
zlv_clone_listening(zlv_conf_t *cf, zlv_listening_t *ls)
{
    return ZLV_OK;
}

namespace {

// Reads one int-sized socket option; 0 or -1 as the system call.
int
get_int_option(zlv_socket_t s, int level, int name, int *value)
{
    int olen = (int) sizeof(int);
    return w32_getsockopt(s, level, name, (char *) value, &olen);
}

int
set_int_option(zlv_socket_t s, int level, int name, int value)
{
    return w32_setsockopt(s, level, name, (const char *) &value, (int) sizeof(int));
}

} // namespace

zlv_int_t
zlv_set_inherited_sockets(zlv_cycle_t *cycle)
{
    zlv_listening_t *ls = (zlv_listening_t *) cycle->listening.elts;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {

        ls[i].sockaddr = (w32_sockaddr *) zlv_palloc(cycle->pool, ZLV_SOCKADDRLEN);
        if (ls[i].sockaddr == nullptr) {
            return ZLV_ERROR;
        }

        int len = (int) ZLV_SOCKADDRLEN;

        if (w32_getsockname(ls[i].fd, ls[i].sockaddr, &len) == SOCKET_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, cycle->log, zlv_socket_errno,
                          "getsockname() of the inherited socket #%d failed", (int) ls[i].fd);
            ls[i].ignore = 1;
            continue;
        }

        if (len < 0) {
            len = 0;
        }
        if (len > (int) ZLV_SOCKADDRLEN) {
            len = (int) ZLV_SOCKADDRLEN;
        }
        ls[i].socklen = (zlv_socklen_t) len;

        size_t text_len;

        switch (ls[i].socklen >= sizeof(w32_sa_family_t) ? ls[i].sockaddr->sa_family
                                                         : W32_AF_UNSPEC) {
        case W32_AF_INET6:
            ls[i].addr_text_max_len = ZLV_INET6_ADDRSTRLEN;
            text_len = ZLV_SOCKADDR_STRLEN;
            break;

        case W32_AF_INET:
            ls[i].addr_text_max_len = ZLV_INET_ADDRSTRLEN;
            text_len = ZLV_INET_SOCKADDR_STRLEN;
            break;

        default:
            zlv_log_error(ZLV_LOG_CRIT, cycle->log, 0,
                          "the inherited socket #%d has an unsupported protocol family",
                          (int) ls[i].fd);
            ls[i].ignore = 1;
            continue;
        }

        ls[i].addr_text.data = (u_char *) zlv_pnalloc(cycle->pool, text_len);
        if (ls[i].addr_text.data == nullptr) {
            return ZLV_ERROR;
        }

        size_t n = zlv_sock_ntop(ls[i].sockaddr, ls[i].socklen, ls[i].addr_text.data, text_len, 1);
        if (n == 0) {
            return ZLV_ERROR;
        }

        ls[i].addr_text.len = n;

        ls[i].backlog = ZLV_LISTEN_BACKLOG;

        if (get_int_option(ls[i].fd, W32_SOL_SOCKET, W32_SO_TYPE, &ls[i].type) == SOCKET_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, cycle->log, zlv_socket_errno,
                          "getsockopt(SO_TYPE) %V failed", &ls[i].addr_text);
            ls[i].ignore = 1;
            continue;
        }

        if (get_int_option(ls[i].fd, W32_SOL_SOCKET, W32_SO_RCVBUF, &ls[i].rcvbuf) == SOCKET_ERROR)
        {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_socket_errno,
                          "getsockopt(SO_RCVBUF) %V failed, ignored", &ls[i].addr_text);
            ls[i].rcvbuf = -1;
        }

        if (get_int_option(ls[i].fd, W32_SOL_SOCKET, W32_SO_SNDBUF, &ls[i].sndbuf) == SOCKET_ERROR)
        {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_socket_errno,
                          "getsockopt(SO_SNDBUF) %V failed, ignored", &ls[i].addr_text);
            ls[i].sndbuf = -1;
        }
    }

    return ZLV_OK;
}

namespace {

// Closes a socket that could not be set up; the caller reports its error.
void
close_failed_socket(zlv_log_t *log, zlv_socket_t s, zlv_listening_t *ls)
{
    if (zlv_close_socket(s) == SOCKET_ERROR) {
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno, zlv_close_socket_n " %V failed",
                      &ls->addr_text);
    }
}

constexpr int ZLV_BIND_TRIES = 5;
constexpr DWORD ZLV_BIND_RETRY_MSEC = 500;

} // namespace

zlv_int_t
zlv_open_listening_sockets(zlv_cycle_t *cycle)
{
    zlv_log_t *log = cycle->log;
    zlv_uint_t failed = 0;

    for (int tries = ZLV_BIND_TRIES; tries; tries--) {
        failed = 0;

        zlv_listening_t *ls = (zlv_listening_t *) cycle->listening.elts;

        for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {

            if (ls[i].ignore) {
                continue;
            }

            if (ls[i].fd != ZLV_INVALID_SOCKET) {
                continue;
            }

            if (ls[i].inherited) {
                // An inherited socket is open already: nothing to bind.
                continue;
            }

            // The master passes every socket of its cycle; one it did not
            // pass is not this worker's to open (a configuration changed
            // since the master read it).
            if (zlv_process == ZLV_PROCESS_WORKER) {
                zlv_log_error(ZLV_LOG_EMERG, log, 0,
                              "no listening socket for %V was inherited from the master",
                              &ls[i].addr_text);
                return ZLV_ERROR;
            }

            zlv_socket_t s = zlv_socket(ls[i].sockaddr->sa_family, ls[i].type);

            if (s == ZLV_INVALID_SOCKET) {
                zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno, zlv_socket_n " %V failed",
                              &ls[i].addr_text);
                return ZLV_ERROR;
            }

            // A datagram socket under -t must not take over a port in use.
            if (!(ls[i].type == W32_SOCK_DGRAM && zlv_test_config)) {
                if (set_int_option(s, W32_SOL_SOCKET, W32_SO_REUSEADDR, 1) == SOCKET_ERROR) {
                    zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno,
                                  "setsockopt(SO_REUSEADDR) %V failed", &ls[i].addr_text);
                    close_failed_socket(log, s, &ls[i]);
                    return ZLV_ERROR;
                }
            }

            if (ls[i].sockaddr->sa_family == W32_AF_INET6) {
                if (set_int_option(s, W32_IPPROTO_IPV6, W32_IPV6_V6ONLY, ls[i].ipv6only)
                    == SOCKET_ERROR) {
                    zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno,
                                  "setsockopt(IPV6_V6ONLY) %V failed, ignored", &ls[i].addr_text);
                }
            }

            // Overlapped operations do not need the non-blocking mode.
            if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT)) {
                if (zlv_nonblocking(s) == SOCKET_ERROR) {
                    zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno,
                                  zlv_nonblocking_n " %V failed", &ls[i].addr_text);
                    close_failed_socket(log, s, &ls[i]);
                    return ZLV_ERROR;
                }
            }

            zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "bind() %V #%d ", &ls[i].addr_text, (int) s);

            if (w32_bind(s, ls[i].sockaddr, (int) ls[i].socklen) == SOCKET_ERROR) {
                zlv_err_t err = zlv_socket_errno;

                if (err != ZLV_EADDRINUSE || !zlv_test_config) {
                    zlv_log_error(ZLV_LOG_EMERG, log, err, "bind() to %V failed", &ls[i].addr_text);
                }

                close_failed_socket(log, s, &ls[i]);

                if (err != ZLV_EADDRINUSE) {
                    return ZLV_ERROR;
                }

                if (!zlv_test_config) {
                    failed = 1;
                }

                continue;
            }

            if (ls[i].type != W32_SOCK_STREAM) {
                ls[i].fd = s;
                continue;
            }

            // A test only binds: clients it queued would be reset when it
            // ends, and binding alone finds an address in use.
            if (zlv_test_config) {
                ls[i].listen = 1;
                ls[i].fd = s;
                continue;
            }

            if (w32_listen(s, ls[i].backlog) == SOCKET_ERROR) {
                zlv_err_t err = zlv_socket_errno;

                // Two sockets that both reuse an address bind alike while
                // neither listens; the second finds it in use only now.
                if (err != ZLV_EADDRINUSE || !zlv_test_config) {
                    zlv_log_error(ZLV_LOG_EMERG, log, err, "listen() to %V, backlog %d failed",
                                  &ls[i].addr_text, ls[i].backlog);
                }

                close_failed_socket(log, s, &ls[i]);

                if (err != ZLV_EADDRINUSE) {
                    return ZLV_ERROR;
                }

                if (!zlv_test_config) {
                    failed = 1;
                }

                continue;
            }

            ls[i].listen = 1;

            ls[i].fd = s;
        }

        if (!failed) {
            break;
        }

        zlv_log_error(ZLV_LOG_NOTICE, log, 0, "try again to bind() after 500ms");

        // The platform's sleep: the cycle is being built, no loop is running.
        Sleep(ZLV_BIND_RETRY_MSEC);
    }

    if (failed) {
        zlv_log_error(ZLV_LOG_EMERG, log, 0, "still could not bind()");
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

void
zlv_configure_listening_sockets(zlv_cycle_t *cycle)
{
    zlv_listening_t *ls = (zlv_listening_t *) cycle->listening.elts;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {

        // Every block that creates a listening record names its log.
        assert(ls[i].logp != nullptr);
        ls[i].log = *ls[i].logp;

        if (ls[i].rcvbuf != -1) {
            if (set_int_option(ls[i].fd, W32_SOL_SOCKET, W32_SO_RCVBUF, ls[i].rcvbuf)
                == SOCKET_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_socket_errno,
                              "setsockopt(SO_RCVBUF, %d) %V failed, ignored", ls[i].rcvbuf,
                              &ls[i].addr_text);
            }
        }

        if (ls[i].sndbuf != -1) {
            if (set_int_option(ls[i].fd, W32_SOL_SOCKET, W32_SO_SNDBUF, ls[i].sndbuf)
                == SOCKET_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_socket_errno,
                              "setsockopt(SO_SNDBUF, %d) %V failed, ignored", ls[i].sndbuf,
                              &ls[i].addr_text);
            }
        }

        if (ls[i].keepalive) {
            int value = (ls[i].keepalive == ZLV_KEEPALIVE_ON) ? 1 : 0;

            if (set_int_option(ls[i].fd, W32_SOL_SOCKET, W32_SO_KEEPALIVE, value) == SOCKET_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_socket_errno,
                              "setsockopt(SO_KEEPALIVE, %d) %V failed, ignored", value,
                              &ls[i].addr_text);
            }
        }

        if (ls[i].listen) {
            // Changes the backlog of a socket taken over from the old cycle.
            if (w32_listen(ls[i].fd, ls[i].backlog) == SOCKET_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_socket_errno,
                              "listen() to %V, backlog %d failed, ignored", &ls[i].addr_text,
                              ls[i].backlog);
            }
        }
    }
}

void
zlv_close_listening_sockets(zlv_cycle_t *cycle)
{
    // Under the completion port the socket's posted accepts end with it, as
    // its completions say; it has no event to delete. The socket is closed
    // all the same: a quitting worker that kept it would go on accepting.
    bool iocp = (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;

    zlv_accept_mutex_held = 0;
    zlv_use_accept_mutex = 0;

    zlv_listening_t *ls = (zlv_listening_t *) cycle->listening.elts;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {

        // An inherited socket that could not be examined is not ours to
        // close, and a record never opened has nothing to close.
        if (ls[i].ignore || ls[i].fd == ZLV_INVALID_SOCKET) {
            continue;
        }

        zlv_connection_t *c = ls[i].connection;

        if (c) {
            if (!iocp && c->read->active) {
                zlv_del_event(c->read, ZLV_READ_EVENT, ZLV_CLOSE_EVENT);
            }

            zlv_free_connection(c);

            c->fd = ZLV_INVALID_SOCKET;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "close listening %V #%d ",
                      &ls[i].addr_text, (int) ls[i].fd);

        if (zlv_close_socket(ls[i].fd) == SOCKET_ERROR) {
            zlv_log_error(ZLV_LOG_EMERG, cycle->log, zlv_socket_errno,
                          zlv_close_socket_n " %V failed", &ls[i].addr_text);
        }

        ls[i].fd = ZLV_INVALID_SOCKET;
    }

    cycle->listening.nelts = 0;
}

namespace {

// Asks the oldest reusable connections to close when free records are
// scarce: one of a few, an eighth of many, at most 32 per call.
void
zlv_drain_connections(zlv_cycle_t *cycle, zlv_log_t *log)
{
    zlv_time_t now = zlv_time();

    if (cycle->connections_reuse_time != now) {
        cycle->connections_reuse_time = now;

        zlv_log_error(ZLV_LOG_WARN, log, 0,
                      "%ui worker_connections are not enough, reusing connections",
                      cycle->connection_n);
    }

    zlv_uint_t n = cycle->reusable_connections_n / 8;
    n = zlv_max(zlv_min((zlv_uint_t) 32, n), (zlv_uint_t) 1);

    zlv_connection_t *c = nullptr;

    for (zlv_uint_t i = 0; i < n; i++) {
        if (zlv_queue_empty(&cycle->reusable_connections_queue)) {
            break;
        }

        // Records are inserted at the head: the tail is the oldest.
        zlv_queue_t *q = zlv_queue_last(&cycle->reusable_connections_queue);
        c = zlv_queue_data(q, zlv_connection_t, queue);

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "reusing connection");

        c->close = 1;
        c->read->handler(c->read);
    }

    // A handler may only have moved the connection on (to a lingering
    // close, say) and put it back; with no record free, ask it once more.
    if (cycle->free_connection_n == 0 && c && c->reusable) {
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "reusing connection again");

        c->close = 1;
        c->read->handler(c->read);
    }
}

} // namespace

zlv_connection_t *
zlv_get_connection(zlv_socket_t s, zlv_log_t *log)
{
    zlv_cycle_t *cycle = (zlv_cycle_t *) zlv_cycle;

    assert(cycle != nullptr);

    if (cycle->free_connection_n <= cycle->connection_n / 16 && cycle->reusable_connections_n != 0)
    {
        zlv_drain_connections(cycle, log);
    }

    zlv_connection_t *c = cycle->free_connections;

    if (c == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "%ui worker_connections are not enough",
                      cycle->connection_n);
        return nullptr;
    }

    assert(cycle->free_connection_n > 0);

    cycle->free_connections = (zlv_connection_t *) c->data;
    cycle->free_connection_n--;

    zlv_event_t *rev = c->read;
    zlv_event_t *wev = c->write;

    zlv_memzero(c, sizeof(zlv_connection_t));

    c->read = rev;
    c->write = wev;
    c->fd = s;
    c->log = log;

    unsigned instance = rev->instance;

    zlv_memzero(rev, sizeof(zlv_event_t));
    zlv_memzero(wev, sizeof(zlv_event_t));

    rev->instance = !instance;
    wev->instance = !instance;

    rev->index = ZLV_INVALID_INDEX;
    wev->index = ZLV_INVALID_INDEX;

    rev->data = c;
    wev->data = c;

    wev->write = 1;

    return c;
}

void
zlv_free_connection(zlv_connection_t *c)
{
    zlv_cycle_t *cycle = (zlv_cycle_t *) zlv_cycle;

    c->data = cycle->free_connections;
    cycle->free_connections = c;
    cycle->free_connection_n++;

    assert(cycle->free_connection_n <= cycle->connection_n);
}

void
zlv_close_connection(zlv_connection_t *c)
{
    if (c->fd == ZLV_INVALID_SOCKET) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "connection already closed");
        return;
    }

    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    if (c->write->timer_set) {
        zlv_event_del_timer(c->write);
    }

    if (!c->shared) {
        if (zlv_del_conn) {
            zlv_del_conn(c, ZLV_CLOSE_EVENT);

        } else {
            if (c->read->active || c->read->disabled) {
                zlv_del_event(c->read, ZLV_READ_EVENT, ZLV_CLOSE_EVENT);
            }

            if (c->write->active || c->write->disabled) {
                zlv_del_event(c->write, ZLV_WRITE_EVENT, ZLV_CLOSE_EVENT);
            }
        }
    }

    if (c->read->posted) {
        zlv_delete_posted_event(c->read);
    }

    if (c->write->posted) {
        zlv_delete_posted_event(c->write);
    }

    c->read->closed = 1;
    c->write->closed = 1;

    zlv_reusable_connection(c, 0);

    zlv_uint_t log_error = c->log_error;

    zlv_free_connection(c);

    zlv_socket_t fd = c->fd;
    c->fd = ZLV_INVALID_SOCKET;

    if (c->shared) {
        return;
    }

    if (zlv_close_socket(fd) == SOCKET_ERROR) {
        zlv_err_t err = zlv_socket_errno;
        zlv_uint_t level = ZLV_LOG_CRIT;

        if (err == ZLV_ECONNRESET || err == ZLV_ENOTCONN) {
            switch (log_error) {
            case ZLV_ERROR_INFO:
                level = ZLV_LOG_INFO;
                break;
            case ZLV_ERROR_ERR:
                level = ZLV_LOG_ERR;
                break;
            default:
                level = ZLV_LOG_CRIT;
            }
        }

        zlv_log_error(level, c->log, err, zlv_close_socket_n " %d failed", (int) fd);
    }
}

void
zlv_reusable_connection(zlv_connection_t *c, zlv_uint_t reusable)
{
    zlv_cycle_t *cycle = (zlv_cycle_t *) zlv_cycle;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "reusable connection: %ui", reusable);

    if (c->reusable) {
        zlv_queue_remove(&c->queue);
        assert(cycle->reusable_connections_n > 0);
        cycle->reusable_connections_n--;

        (void) zlv_atomic_fetch_add(zlv_stat_waiting, -1);
    }

    c->reusable = reusable ? 1 : 0;

    if (reusable) {
        // Newest at the head, so the drain takes the oldest from the tail.
        zlv_queue_insert_head(&cycle->reusable_connections_queue, &c->queue);
        cycle->reusable_connections_n++;

        (void) zlv_atomic_fetch_add(zlv_stat_waiting, 1);
    }
}

void
zlv_close_idle_connections(zlv_cycle_t *cycle)
{
    zlv_connection_t *c = cycle->connections;

    // Only a worker has connection records.
    if (c == nullptr) {
        return;
    }

    for (zlv_uint_t i = 0; i < cycle->connection_n; i++) {

        // Closing the connection may change the flag: read it per record.
        if (c[i].fd != ZLV_INVALID_SOCKET && c[i].idle) {
            c[i].close = 1;
            c[i].read->handler(c[i].read);
        }
    }
}

namespace {

// Codes that say the network or the peer failed, not the program.
bool
zlv_network_error(zlv_err_t err)
{
    switch (err) {
    case 0:
    case ZLV_ENETDOWN:
    case ZLV_ENETUNREACH:
    case ZLV_ECONNABORTED:
    case ZLV_ECONNRESET:
    case WSAENOBUFS:
    case ZLV_ENOTCONN:
    case ZLV_ETIMEDOUT:
    case ZLV_ECONNREFUSED:
    case ZLV_EHOSTDOWN:
    case ZLV_EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

zlv_int_t
zlv_connection_error(zlv_connection_t *c, zlv_err_t err, const char *text)
{
    if ((err == ZLV_ECONNRESET || err == ZLV_ECONNABORTED)
        && c->log_error == ZLV_ERROR_IGNORE_ECONNRESET)
    {
        return ZLV_OK;
    }

    if (err == WSAEINVAL && c->log_error == ZLV_ERROR_IGNORE_EINVAL) {
        return ZLV_OK;
    }

    if (err == WSAEMSGSIZE && c->log_error == ZLV_ERROR_IGNORE_EMSGSIZE) {
        return ZLV_OK;
    }

    zlv_uint_t level;

    if (zlv_network_error(err)) {
        switch (c->log_error) {
        case ZLV_ERROR_IGNORE_EMSGSIZE:
        case ZLV_ERROR_IGNORE_EINVAL:
        case ZLV_ERROR_IGNORE_ECONNRESET:
        case ZLV_ERROR_INFO:
            level = ZLV_LOG_INFO;
            break;

        case ZLV_ERROR_DEBUG:
            level = ZLV_LOG_DEBUG;
            break;

        default: // ZLV_ERROR_ALERT, ZLV_ERROR_ERR and the unnamed 7
            level = ZLV_LOG_ERR;
        }

    } else {
        level = (c->log_error == ZLV_ERROR_DEBUG) ? ZLV_LOG_DEBUG : ZLV_LOG_ALERT;
    }

    zlv_log_error(level, c->log, err, "%s", text);

    return ZLV_ERROR;
}

namespace {

// True when the stored local address says nothing: none yet, or the
// any-address of a wildcard listen that the connection started with.
bool
zlv_local_sockaddr_unknown(const zlv_connection_t *c)
{
    if (c->local_socklen == 0 || c->local_sockaddr == nullptr) {
        return true;
    }

    switch (c->local_sockaddr->sa_family) {
    case W32_AF_INET6: {
        if (c->local_socklen < sizeof(w32_sockaddr_in6)) {
            return true;
        }
        const w32_sockaddr_in6 *sin6 = (const w32_sockaddr_in6 *) c->local_sockaddr;
        for (uint8_t b : sin6->sin6_addr.w32_s6_addr) {
            if (b != 0) {
                return false;
            }
        }
        return true;
    }

    case W32_AF_INET: {
        if (c->local_socklen < sizeof(w32_sockaddr_in)) {
            return true;
        }
        const w32_sockaddr_in *sin = (const w32_sockaddr_in *) c->local_sockaddr;
        return sin->sin_addr.s_addr == W32_INADDR_ANY;
    }

    default:
        return false;
    }
}

} // namespace

zlv_int_t
zlv_connection_local_sockaddr(zlv_connection_t *c, zlv_str_t *s, zlv_uint_t port)
{
    if (zlv_local_sockaddr_unknown(c)) {
        zlv_sockaddr_t sa;
        int len = (int) sizeof(zlv_sockaddr_t);

        if (w32_getsockname(c->fd, &sa.sockaddr, &len) == SOCKET_ERROR) {
            zlv_connection_error(c, zlv_socket_errno, "getsockname() failed");
            return ZLV_ERROR;
        }

        w32_sockaddr *local = (w32_sockaddr *) zlv_palloc(c->pool, (size_t) len);
        if (local == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(local, &sa, (size_t) len);

        c->local_sockaddr = local;
        c->local_socklen = (zlv_socklen_t) len;
    }

    if (s == nullptr) {
        return ZLV_OK;
    }

    s->len = zlv_sock_ntop(c->local_sockaddr, c->local_socklen, s->data, s->len, port);

    return ZLV_OK;
}

zlv_int_t
zlv_tcp_nodelay(zlv_connection_t *c)
{
    if (c->tcp_nodelay != ZLV_TCP_NODELAY_UNSET) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "tcp_nodelay");

    if (set_int_option(c->fd, W32_IPPROTO_TCP, W32_TCP_NODELAY, 1) == SOCKET_ERROR) {
        zlv_connection_error(c, zlv_socket_errno, "setsockopt(TCP_NODELAY) failed");
        return ZLV_ERROR;
    }

    c->tcp_nodelay = ZLV_TCP_NODELAY_SET;

    return ZLV_OK;
}
