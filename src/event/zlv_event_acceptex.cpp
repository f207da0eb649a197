// zlv_event_acceptex.cpp -- accepting under the completion-port method:
// every listening socket keeps a number of overlapped accept operations
// posted, each into a socket and connection record made beforehand, and
// zlv_event_acceptex finishes the one whose completion arrived.
//
// An accept operation carries a buffer that receives the first bytes of
// the client (when the listening socket has a post-accept buffer) followed
// by the local and the peer address, each given 16 bytes more than the
// address length, as the accept call requires.
//
// What is subtle: a posted operation is the listening socket's capacity to
// accept. Whenever a completed operation cannot become a connection (the
// accept failed, the context update or the address text failed) its record
// is released and a fresh operation posted in its place; otherwise each
// failure would leave the socket one accept short until it accepts no more.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/zlv_os_init.h"
#include "os/zlv_process_cycle.h"
#include "os/zlv_socket.h"

static void
zlv_event_acceptex_close(zlv_connection_t *c)
{
    zlv_pool_t *pool = c->pool;

    zlv_free_connection(c);

    zlv_socket_t fd = c->fd;
    c->fd = (zlv_socket_t) -1;

    if (zlv_close_socket(fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_socket_errno, zlv_close_socket_n " failed");
    }

    if (pool) {
        c->pool = nullptr;
        zlv_destroy_pool(pool);
    }
}

// Releases a completed operation that did not become a connection and
// keeps the listening socket's number of posted accepts.
static void
zlv_event_acceptex_replace(zlv_connection_t *c)
{
    zlv_listening_t *ls = c->listening;

    zlv_event_acceptex_close(c);

    if (ls->fd != (zlv_socket_t) -1) {
        (void) zlv_event_post_acceptex(ls, 1);
    }
}

// Posts one accept operation on the listening socket.
static zlv_int_t
zlv_event_post_one_acceptex(zlv_listening_t *ls)
{
    {
        zlv_socket_t s = zlv_socket(ls->sockaddr->sa_family, ls->type);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, &ls->log, 0, zlv_socket_n " s:%d", (int) s);

        if (s == ZLV_INVALID_SOCKET) {
            zlv_log_error(ZLV_LOG_ALERT, &ls->log, zlv_socket_errno, zlv_socket_n " failed");
            return ZLV_ERROR;
        }

        zlv_connection_t *c = zlv_get_connection(s, &ls->log);

        if (c == nullptr) {
            if (zlv_close_socket(s) == -1) {
                zlv_log_error(ZLV_LOG_ALERT, &ls->log, zlv_socket_errno,
                              zlv_close_socket_n " failed");
            }

            return ZLV_ERROR;
        }

        c->type = ls->type;

        zlv_event_t *rev = c->read;
        zlv_event_t *wev = c->write;

        size_t addrlen = (size_t) ls->socklen + 16;

        c->pool = zlv_create_pool(ls->pool_size, &ls->log);
        if (c->pool == nullptr) {
            zlv_event_acceptex_close(c);
            return ZLV_ERROR;
        }

        c->log = (zlv_log_t *) zlv_palloc(c->pool, sizeof(zlv_log_t));
        if (c->log == nullptr) {
            c->log = &ls->log;
            zlv_event_acceptex_close(c);
            return ZLV_ERROR;
        }

        c->buffer = zlv_create_temp_buf(c->pool, ls->post_accept_buffer_size + 2 * addrlen);
        c->local_sockaddr = (w32_sockaddr *) zlv_palloc(c->pool, ls->socklen);
        c->sockaddr = (w32_sockaddr *) zlv_palloc(c->pool, ls->socklen);

        if (c->buffer == nullptr || c->local_sockaddr == nullptr || c->sockaddr == nullptr) {
            zlv_event_acceptex_close(c);
            return ZLV_ERROR;
        }

        *c->log = ls->log;
        c->pool->log = c->log;

        c->recv = zlv_io.recv;
        c->send = zlv_io.send;
        c->recv_chain = zlv_io.recv_chain;
        c->send_chain = zlv_io.send_chain;

        c->listening = ls;

        rev->ovlp.event = rev;
        wev->ovlp.event = wev;
        rev->handler = zlv_event_acceptex;

        rev->ready = 1;
        wev->ready = 1;

        rev->log = c->log;
        wev->log = c->log;

        if (zlv_add_event(rev, 0, ZLV_IOCP_IO) == ZLV_ERROR) {
            zlv_event_acceptex_close(c);
            return ZLV_ERROR;
        }

        zlv_memzero(&rev->ovlp.ovlp, sizeof(OVERLAPPED));
        rev->ovlp.error = 0;

        DWORD received = 0;

        if (zlv_acceptex == nullptr
            || zlv_acceptex(ls->fd, s, c->buffer->pos, (DWORD) ls->post_accept_buffer_size,
                            (DWORD) addrlen, (DWORD) addrlen, &received, &rev->ovlp.ovlp)
                   == 0)
        {
            zlv_err_t err = zlv_acceptex ? zlv_socket_errno : WSAEOPNOTSUPP;

            if (err != ERROR_IO_PENDING) {
                zlv_log_error(ZLV_LOG_ALERT, &ls->log, err, "AcceptEx() %V failed", &ls->addr_text);
                zlv_event_acceptex_close(c);
                return ZLV_ERROR;
            }
        }
    }

    return ZLV_OK;
}

// Accepts that could not be posted (no socket, descriptor or connection
// record free) are posted again later: without this every failure would
// leave the listening socket one accept short until it accepts nothing.
static zlv_event_t zlv_acceptex_retry_event;
static zlv_uint_t zlv_acceptex_retry_armed;

static void
zlv_event_acceptex_retry(zlv_event_t *ev)
{
    auto cycle = (zlv_cycle_t *) zlv_cycle;
    auto ls = (zlv_listening_t *) cycle->listening.elts;

    zlv_acceptex_retry_armed = 0;

    for (zlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        zlv_uint_t missing = ls[i].acceptex_missing;

        if (missing == 0 || ls[i].fd == (zlv_socket_t) -1 || zlv_exiting) {
            continue;
        }

        ls[i].acceptex_missing = 0;
        (void) zlv_event_post_acceptex(&ls[i], missing);
    }
}

zlv_int_t
zlv_event_post_acceptex(zlv_listening_t *ls, zlv_uint_t n)
{
    for (zlv_uint_t i = 0; i < n; i++) {
        if (zlv_event_post_one_acceptex(ls) == ZLV_OK) {
            continue;
        }

        ls->acceptex_missing += n - i;

        if (!zlv_acceptex_retry_armed && !zlv_exiting) {
            auto cycle = (zlv_cycle_t *) zlv_cycle;
            auto ecf =
                (zlv_event_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_event_core_module);
            zlv_event_t *ev = &zlv_acceptex_retry_event;

            ev->handler = zlv_event_acceptex_retry;
            ev->log = cycle->log;
            ev->data = cycle;
            // A retry must not keep a quitting worker alive.
            ev->cancelable = 1;
            zlv_acceptex_retry_armed = 1;
            zlv_event_add_timer(ev, ecf->accept_mutex_delay ? ecf->accept_mutex_delay : 500);
        }

        return ZLV_ERROR;
    }

    return ZLV_OK;
}

void
zlv_event_close_posted_acceptex(zlv_cycle_t *cycle)
{
    zlv_connection_t *c = cycle->connections;

    if (c == nullptr) {
        return;
    }

    for (zlv_uint_t i = 0; i < cycle->connection_n; i++) {
        if (c[i].fd != ZLV_INVALID_SOCKET && c[i].listening && c[i].read
            && c[i].read->handler == zlv_event_acceptex)
        {
            zlv_event_acceptex_close(&c[i]);
        }
    }
}

void
zlv_event_acceptex(zlv_event_t *rev)
{
    auto c = (zlv_connection_t *) rev->data;
    zlv_listening_t *ls = c->listening;

    c->log->handler = zlv_accept_log_error;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "AcceptEx: %d", (int) c->fd);

    if (rev->ovlp.error) {
        zlv_log_error(ZLV_LOG_CRIT, c->log, rev->ovlp.error, "AcceptEx() %V failed",
                      &ls->addr_text);
        zlv_event_acceptex_replace(c);
        return;
    }

    // The accepted socket inherits the listening socket's properties only
    // once it is told whose it is.
    if (w32_setsockopt(c->fd, W32_SOL_SOCKET, W32_SO_UPDATE_ACCEPT_CONTEXT, (const char *) &ls->fd,
                       sizeof(zlv_socket_t))
        == -1)
    {
        zlv_log_error(ZLV_LOG_CRIT, c->log, zlv_socket_errno,
                      "setsockopt(SO_UPDATE_ACCEPT_CONTEXT) failed for %V", &ls->addr_text);
        zlv_event_acceptex_replace(c);
        return;
    }

    DWORD addrlen = (DWORD) ls->socklen + 16;

    w32_sockaddr *local = nullptr;
    w32_sockaddr *peer = nullptr;
    int local_len = 0;
    int peer_len = 0;

    if (zlv_getacceptexsockaddrs) {
        zlv_getacceptexsockaddrs(c->buffer->pos, (DWORD) ls->post_accept_buffer_size, addrlen,
                                 addrlen, &local, &local_len, &peer, &peer_len);
    }

    // Copied into the record's own room, never beyond it.
    if (local && local_len > 0) {
        size_t len = zlv_min((size_t) local_len, (size_t) ls->socklen);
        zlv_memcpy(c->local_sockaddr, local, len);
        c->local_socklen = (zlv_socklen_t) len;
    }

    if (peer && peer_len > 0) {
        size_t len = zlv_min((size_t) peer_len, (size_t) ls->socklen);
        zlv_memcpy(c->sockaddr, peer, len);
        c->socklen = (zlv_socklen_t) len;
    }

    if (ls->post_accept_buffer_size) {
        c->buffer->last += (rev->available > 0) ? rev->available : 0;
        c->buffer->end = c->buffer->start + ls->post_accept_buffer_size;

        if (c->buffer->last > c->buffer->end) {
            c->buffer->last = c->buffer->end;
        }

    } else {
        c->buffer = nullptr;
    }

    if (ls->addr_ntop) {
        c->addr_text.data = (u_char *) zlv_pnalloc(c->pool, ls->addr_text_max_len);
        if (c->addr_text.data == nullptr) {
            zlv_event_acceptex_replace(c);
            return;
        }

        c->addr_text.len =
            zlv_sock_ntop(c->sockaddr, c->socklen, c->addr_text.data, ls->addr_text_max_len, 0);
        if (c->addr_text.len == 0) {
            zlv_event_acceptex_replace(c);
            return;
        }
    }

    // A listening socket closed meanwhile (a graceful quit) takes no more;
    // a connection accepted before still is served.
    if (ls->fd != (zlv_socket_t) -1) {
        (void) zlv_event_post_acceptex(ls, 1);
    }

    c->number = zlv_atomic_fetch_add(zlv_connection_counter, 1);
    c->start_time = zlv_current_msec;

    ls->handler(c);
}
