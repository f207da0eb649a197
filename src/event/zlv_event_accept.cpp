// zlv_event_accept.cpp -- accepting on a readable listening socket under
// select and WSAPoll, and what goes with it: pausing and re-arming the
// listening sockets, the context line of accept messages, and
// debug_connection.
//
// One connection is accepted per readiness unless multi_accept is on, in
// which case accepting goes on until the socket would block. A failed
// accept never closes the listening socket. Running out of descriptors
// pauses every listening socket of the worker for accept_mutex_delay; the
// timer of the listening event brings the sockets back. Any other hard
// accept error pauses them the same way: a level method reports a
// listening socket ready on every pass while its queue is not empty, so
// returning at once would spin the worker on the same error.
//
// Each new connection gets its record, its pool and a log of its own (a
// copy of the listening socket's), the I/O operations of the active table,
// its number from the shared counter, and is handed to the listening
// socket's handler.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/zlv_socket.h"

static void
zlv_close_accepted_connection(zlv_connection_t *c)
{
    zlv_free_connection(c);

    zlv_socket_t fd = c->fd;
    c->fd = (zlv_socket_t) -1;

    if (zlv_close_socket(fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_socket_errno, zlv_close_socket_n " failed");
    }

    if (c->pool) {
        zlv_destroy_pool(c->pool);
    }

    (void) zlv_atomic_fetch_add(zlv_stat_active, -1);
}

void
zlv_event_accept(zlv_event_t *ev)
{
    auto cycle = (zlv_cycle_t *) zlv_cycle;
    auto ecf = (zlv_event_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_event_core_module);

    if (ev->timedout) {
        // The pause after a hard accept error is over.
        if (zlv_enable_accept_events(cycle) != ZLV_OK) {
            return;
        }

        ev->timedout = 0;
    }

    ev->available = (int32_t) ecf->multi_accept;

    auto lc = (zlv_connection_t *) ev->data;
    zlv_listening_t *ls = lc->listening;

    ev->ready = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "accept on %V, ready: %d", &ls->addr_text,
                  (int) ev->available);

    do {
        zlv_sockaddr_t sa;
        int socklen = (int) ZLV_SOCKADDRLEN;

        zlv_socket_t s = w32_accept(lc->fd, &sa.sockaddr, &socklen);

        if (s == ZLV_INVALID_SOCKET) {
            zlv_err_t err = zlv_socket_errno;

            if (err == WSAEWOULDBLOCK) {
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, err, "accept() not ready");
                return;
            }

            if (err == WSAECONNABORTED) {
                // The client gave up while queued; the next one may be there.
                zlv_log_error(ZLV_LOG_ERR, ev->log, err, "accept() failed");
                continue;
            }

            zlv_log_error((err == WSAEMFILE) ? ZLV_LOG_CRIT : ZLV_LOG_ALERT, ev->log, err,
                          "accept() failed");

            if (zlv_pause_accept_events(cycle) != ZLV_OK) {
                return;
            }

            zlv_event_add_timer(ev, ecf->accept_mutex_delay);

            return;
        }

        (void) zlv_atomic_fetch_add(zlv_stat_accepted, 1);

        zlv_connection_t *c = zlv_get_connection(s, ev->log);

        if (c == nullptr) {
            if (zlv_close_socket(s) == -1) {
                zlv_log_error(ZLV_LOG_ALERT, ev->log, zlv_socket_errno,
                              zlv_close_socket_n " failed");
            }

            return;
        }

        c->type = W32_SOCK_STREAM;

        (void) zlv_atomic_fetch_add(zlv_stat_active, 1);

        c->pool = zlv_create_pool(ls->pool_size, ev->log);
        if (c->pool == nullptr) {
            zlv_close_accepted_connection(c);
            return;
        }

        if (socklen < 0) {
            socklen = 0;
        }

        if (socklen > (int) ZLV_SOCKADDRLEN) {
            socklen = (int) ZLV_SOCKADDRLEN;
        }

        c->sockaddr = (w32_sockaddr *) zlv_palloc(c->pool, ZLV_SOCKADDRLEN);
        if (c->sockaddr == nullptr) {
            zlv_close_accepted_connection(c);
            return;
        }

        zlv_memzero(c->sockaddr, ZLV_SOCKADDRLEN);
        zlv_memcpy(c->sockaddr, &sa, (size_t) socklen);

        auto log = (zlv_log_t *) zlv_palloc(c->pool, sizeof(zlv_log_t));
        if (log == nullptr) {
            zlv_close_accepted_connection(c);
            return;
        }

        // The accepted socket inherits the listener's non-blocking mode;
        // completion-port I/O wants it blocking.
        if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
            if (zlv_blocking(s) == -1) {
                zlv_log_error(ZLV_LOG_ALERT, ev->log, zlv_socket_errno, zlv_blocking_n " failed");
                zlv_close_accepted_connection(c);
                return;
            }
        }

        *log = ls->log;

        c->recv = zlv_io.recv;
        c->send = zlv_io.send;
        c->recv_chain = zlv_io.recv_chain;
        c->send_chain = zlv_io.send_chain;

        c->log = log;
        c->pool->log = log;

        c->socklen = (zlv_socklen_t) socklen;
        c->listening = ls;
        c->local_sockaddr = ls->sockaddr;
        c->local_socklen = ls->socklen;

        zlv_event_t *rev = c->read;
        zlv_event_t *wev = c->write;

        wev->ready = 1;

        if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
            rev->ready = 1;
        }

        if (ev->deferred_accept) {
            rev->ready = 1;
        }

        rev->log = log;
        wev->log = log;

        c->number = zlv_atomic_fetch_add(zlv_connection_counter, 1);
        c->start_time = zlv_current_msec;

        (void) zlv_atomic_fetch_add(zlv_stat_handled, 1);

        if (ls->addr_ntop) {
            c->addr_text.data = (u_char *) zlv_pnalloc(c->pool, ls->addr_text_max_len);
            if (c->addr_text.data == nullptr) {
                zlv_close_accepted_connection(c);
                return;
            }

            c->addr_text.len =
                zlv_sock_ntop(c->sockaddr, c->socklen, c->addr_text.data, ls->addr_text_max_len, 0);
            if (c->addr_text.len == 0) {
                zlv_close_accepted_connection(c);
                return;
            }
        }

        zlv_debug_accepted_connection(ecf, c);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "*%uA accept: %V fd:%d", c->number,
                      &c->addr_text, (int) s);

        log->data = nullptr;
        log->handler = nullptr;

        ls->handler(c);

    } while (ev->available);
}

zlv_int_t
zlv_enable_accept_events(zlv_cycle_t *cycle)
{
    auto ls = (zlv_listening_t *) cycle->listening.elts;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        zlv_connection_t *c = ls[i].connection;

        if (c == nullptr || c->read->active) {
            continue;
        }

        if (zlv_add_event(c->read, ZLV_READ_EVENT, 0) == ZLV_ERROR) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_pause_accept_events(zlv_cycle_t *cycle)
{
    auto ls = (zlv_listening_t *) cycle->listening.elts;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        zlv_connection_t *c = ls[i].connection;

        if (c == nullptr || !c->read->active) {
            continue;
        }

        if (zlv_del_event(c->read, ZLV_READ_EVENT, ZLV_DISABLE_EVENT) == ZLV_ERROR) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_trylock_accept_mutex(zlv_cycle_t *cycle)
{
    // Kept with the accept-mutex family; nothing calls it on this platform.
    if (zlv_shmtx_trylock(&zlv_accept_mutex)) {
        zlv_accept_mutex_held = 1;
        return ZLV_OK;
    }

    zlv_accept_mutex_held = 0;

    return ZLV_OK;
}

u_char *
zlv_accept_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    auto ls = (zlv_listening_t *) log->data;

    if (ls == nullptr) {
        return buf;
    }

    return zlv_snprintf(buf, len, " while accepting new connection on %V", &ls->addr_text);
}

u_char *
zlv_acceptex_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    auto ls = (zlv_listening_t *) log->data;

    if (ls == nullptr) {
        return buf;
    }

    return zlv_snprintf(buf, len, " while posting AcceptEx() on %V", &ls->addr_text);
}

void
zlv_debug_accepted_connection(zlv_event_conf_t *ecf, zlv_connection_t *c)
{
    auto cidr = (zlv_cidr_t *) ecf->debug_connection.elts;

    for (zlv_uint_t i = 0; i < ecf->debug_connection.nelts; i++) {
        if (cidr[i].family != (zlv_uint_t) c->sockaddr->sa_family) {
            continue;
        }

        if (cidr[i].family == W32_AF_INET6) {
            auto sin6 = (const w32_sockaddr_in6 *) c->sockaddr;
            const uint8_t *addr = sin6->sin6_addr.w32_s6_addr;
            const uint8_t *want = cidr[i].u.in6.addr.w32_s6_addr;
            const uint8_t *mask = cidr[i].u.in6.mask.w32_s6_addr;

            bool match = true;

            for (int n = 0; n < 16; n++) {
                if ((addr[n] & mask[n]) != want[n]) {
                    match = false;
                    break;
                }
            }

            if (!match) {
                continue;
            }

        } else if (cidr[i].family == W32_AF_INET) {
            auto sin = (const w32_sockaddr_in *) c->sockaddr;

            if ((sin->sin_addr.s_addr & cidr[i].u.in.mask) != cidr[i].u.in.addr) {
                continue;
            }

        } else {
            continue;
        }

        c->log->log_level = ZLV_LOG_DEBUG_CONNECTION | ZLV_LOG_DEBUG_ALL;
        break;
    }
}
