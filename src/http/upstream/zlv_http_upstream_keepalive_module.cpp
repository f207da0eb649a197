// zlv_http_upstream_keepalive_module.cpp -- a per-worker cache of idle
// connections to the servers of an upstream block.
//
// It wraps whatever balancer the block uses: the balancer still chooses the
// peer, and when the cache holds an idle connection to exactly that address
// it is handed out instead of a new one. A request that ended cleanly, on a
// response its protocol module marked reusable, puts its connection back.
//
// Subtle:
// - The slots are all made at configuration end and only move between the
//   `free` and `cache` queues; when every slot is busy the least recently
//   used connection is closed to make room.
// - An idle connection is watched for reads: anything arriving (data, end
//   of file, an error) means the server closed it or broke the protocol, so
//   it is closed and its slot freed before any request could reuse it. A
//   close the worker has not seen yet is caught by the upstream, which
//   retries an error on a cached connection without using up a try.
// - Under the completion port a read still posted on the connection writes
//   into a buffer of the request that is ending: such a connection is
//   closed, not kept.
// - The wrapped balancer's release always runs, kept connection or not, so
//   its accounting (conns, failures) stays right.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "event/zlv_event_timer.h"
#include "os/zlv_io.h"
#include "os/zlv_process_cycle.h"

#include <cassert>

namespace {

struct zlv_http_upstream_keepalive_srv_conf_t {
    zlv_uint_t max_cached;
    zlv_uint_t requests;
    zlv_msec_t time;
    zlv_msec_t timeout;

    zlv_queue_t cache;
    zlv_queue_t free;

    zlv_http_upstream_init_pt saved_init_upstream;
    zlv_http_upstream_init_peer_pt saved_init_peer;
};

struct zlv_http_upstream_keepalive_cache_t {
    zlv_http_upstream_keepalive_srv_conf_t *conf;

    zlv_queue_t queue;
    zlv_connection_t *connection;

    zlv_socklen_t socklen;
    u_char sockaddr[ZLV_SOCKADDRLEN];
};

struct zlv_http_upstream_keepalive_peer_data_t {
    zlv_http_upstream_keepalive_srv_conf_t *conf;

    zlv_http_upstream_t *upstream;

    void *data;

    zlv_event_get_peer_pt original_get_peer;
    zlv_event_free_peer_pt original_free_peer;
    zlv_event_set_peer_session_pt original_set_session;
    zlv_event_save_peer_session_pt original_save_session;
};

zlv_int_t zlv_http_upstream_init_keepalive_peer(zlv_http_request_t *r,
                                                zlv_http_upstream_srv_conf_t *us);
zlv_int_t zlv_http_upstream_get_keepalive_peer(zlv_peer_connection_t *pc, void *data);
void zlv_http_upstream_free_keepalive_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state);
void zlv_http_upstream_keepalive_dummy_handler(zlv_event_t *ev);
void zlv_http_upstream_keepalive_close_handler(zlv_event_t *ev);
void zlv_http_upstream_keepalive_close(zlv_connection_t *c);
zlv_int_t zlv_http_upstream_keepalive_set_session(zlv_peer_connection_t *pc, void *data);
void zlv_http_upstream_keepalive_save_session(zlv_peer_connection_t *pc, void *data);
void *zlv_http_upstream_keepalive_create_conf(zlv_conf_t *cf);
char *zlv_http_upstream_keepalive(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_keepalive_commands[] = {

    {zlv_string("keepalive"), ZLV_HTTP_UPS_CONF | ZLV_CONF_TAKE1, zlv_http_upstream_keepalive,
     ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("keepalive_time"), ZLV_HTTP_UPS_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_upstream_keepalive_srv_conf_t, time), nullptr},

    {zlv_string("keepalive_timeout"), ZLV_HTTP_UPS_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_upstream_keepalive_srv_conf_t, timeout), nullptr},

    {zlv_string("keepalive_requests"), ZLV_HTTP_UPS_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_upstream_keepalive_srv_conf_t, requests), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_upstream_keepalive_module_ctx = {
    nullptr,                                 // preconfiguration
    nullptr,                                 // postconfiguration
    nullptr,                                 // create main configuration
    nullptr,                                 // init main configuration
    zlv_http_upstream_keepalive_create_conf, // create server configuration
    nullptr,                                 // merge server configuration
    nullptr,                                 // create location configuration
    nullptr,                                 // merge location configuration
};

} // namespace

zlv_module_t zlv_http_upstream_keepalive_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_keepalive_module_ctx,
    zlv_http_upstream_keepalive_commands,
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

zlv_int_t
zlv_http_upstream_init_keepalive(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, cf->log, 0, "init keepalive");

    auto *kcf = (zlv_http_upstream_keepalive_srv_conf_t *) zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_keepalive_module);

    zlv_conf_init_msec_value(kcf->time, 3600000);
    zlv_conf_init_msec_value(kcf->timeout, 60000);
    zlv_conf_init_uint_value(kcf->requests, 1000);

    if (kcf->saved_init_upstream(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    kcf->saved_init_peer = us->peer.init;
    us->peer.init = zlv_http_upstream_init_keepalive_peer;

    auto *cached = (zlv_http_upstream_keepalive_cache_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_http_upstream_keepalive_cache_t) * kcf->max_cached);
    if (cached == nullptr) {
        return ZLV_ERROR;
    }

    zlv_queue_init(&kcf->cache);
    zlv_queue_init(&kcf->free);

    for (zlv_uint_t i = 0; i < kcf->max_cached; i++) {
        zlv_queue_insert_head(&kcf->free, &cached[i].queue);
        cached[i].conf = kcf;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_keepalive_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "init keepalive peer");

    auto *kcf = (zlv_http_upstream_keepalive_srv_conf_t *) zlv_http_conf_upstream_srv_conf(
        us, zlv_http_upstream_keepalive_module);

    auto *kp = (zlv_http_upstream_keepalive_peer_data_t *) zlv_palloc(
        r->pool, sizeof(zlv_http_upstream_keepalive_peer_data_t));
    if (kp == nullptr) {
        return ZLV_ERROR;
    }

    if (kcf->saved_init_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_http_upstream_t *u = r->upstream;

    kp->conf = kcf;
    kp->upstream = u;
    kp->data = u->peer.data;
    kp->original_get_peer = u->peer.get;
    kp->original_free_peer = u->peer.free;
    kp->original_set_session = u->peer.set_session;
    kp->original_save_session = u->peer.save_session;

    u->peer.data = kp;
    u->peer.get = zlv_http_upstream_get_keepalive_peer;
    u->peer.free = zlv_http_upstream_free_keepalive_peer;
    u->peer.set_session = zlv_http_upstream_keepalive_set_session;
    u->peer.save_session = zlv_http_upstream_keepalive_save_session;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_get_keepalive_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *kp = (zlv_http_upstream_keepalive_peer_data_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get keepalive peer");

    zlv_int_t rc = kp->original_get_peer(pc, kp->data);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_queue_t *cache = &kp->conf->cache;

    for (zlv_queue_t *q = zlv_queue_head(cache); q != zlv_queue_sentinel(cache);
         q = zlv_queue_next(q)) {
        auto *item = zlv_queue_data(q, zlv_http_upstream_keepalive_cache_t, queue);
        zlv_connection_t *c = item->connection;

        if (item->socklen != pc->socklen
            || zlv_memcmp(item->sockaddr, pc->sockaddr, item->socklen) != 0) {
            continue;
        }

        zlv_queue_remove(q);
        zlv_queue_insert_head(&kp->conf->free, q);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get keepalive peer: using connection %p", c);

        c->idle = 0;
        c->sent = 0;
        c->data = nullptr;
        c->log = pc->log;
        c->read->log = pc->log;
        c->write->log = pc->log;
        c->pool->log = pc->log;

        if (c->read->timer_set) {
            zlv_event_del_timer(c->read);
        }

        pc->connection = c;
        pc->cached = 1;

        return ZLV_DONE;
    }

    return ZLV_OK;
}

void
zlv_http_upstream_free_keepalive_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state)
{
    auto *kp = (zlv_http_upstream_keepalive_peer_data_t *) data;
    zlv_http_upstream_t *u = kp->upstream;
    zlv_connection_t *c = pc->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "free keepalive peer");

    if ((state & ZLV_PEER_FAILED) || c == nullptr || c->read->eof || c->read->error
        || c->read->timedout || c->write->error || c->write->timedout
        || c->requests >= kp->conf->requests || zlv_current_msec - c->start_time > kp->conf->time
        || !u->keepalive || !u->request_body_sent || zlv_terminate || zlv_exiting
        || ((zlv_event_flags & ZLV_USE_IOCP_EVENT) && (c->read->active || c->read->complete))
        || zlv_handle_read_event(c->read, 0) != ZLV_OK)
    {
        goto invalid;
    }

    // Under the completion port an outgoing socket is blocking, and the
    // idle check of the close handler peeks without an overlapped record:
    // a kept socket is made non-blocking so that the peek never waits. Once
    // is enough for all the times the connection is kept.
    if ((zlv_event_flags & ZLV_USE_IOCP_EVENT) && !c->nonblocking) {
        if (zlv_nonblocking(c->fd) == -1) {
            zlv_log_error(ZLV_LOG_ALERT, pc->log, zlv_socket_errno, zlv_nonblocking_n " failed");
            goto invalid;
        }
        c->nonblocking = 1;
    }

    {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "free keepalive peer: saving connection %p",
                      c);

        zlv_queue_t *q;
        zlv_http_upstream_keepalive_cache_t *item;

        if (zlv_queue_empty(&kp->conf->free)) {
            q = zlv_queue_last(&kp->conf->cache);
            zlv_queue_remove(q);

            item = zlv_queue_data(q, zlv_http_upstream_keepalive_cache_t, queue);

            zlv_http_upstream_keepalive_close(item->connection);

        } else {
            q = zlv_queue_head(&kp->conf->free);
            zlv_queue_remove(q);

            item = zlv_queue_data(q, zlv_http_upstream_keepalive_cache_t, queue);
        }

        zlv_queue_insert_head(&kp->conf->cache, q);

        item->connection = c;

        pc->connection = nullptr;

        c->read->delayed = 0;
        zlv_event_add_timer(c->read, kp->conf->timeout);

        if (c->write->timer_set) {
            zlv_event_del_timer(c->write);
        }

        c->write->handler = zlv_http_upstream_keepalive_dummy_handler;
        c->read->handler = zlv_http_upstream_keepalive_close_handler;

        c->data = item;
        c->idle = 1;
        c->log = zlv_cycle->log;
        c->read->log = zlv_cycle->log;
        c->write->log = zlv_cycle->log;
        c->pool->log = zlv_cycle->log;

        assert(pc->socklen <= ZLV_SOCKADDRLEN);
        item->socklen = pc->socklen;
        zlv_memcpy(item->sockaddr, pc->sockaddr, pc->socklen);

        if (c->read->ready) {
            zlv_http_upstream_keepalive_close_handler(c->read);
        }
    }

invalid:

    kp->original_free_peer(pc, kp->data, state);
}

void
zlv_http_upstream_keepalive_dummy_handler(zlv_event_t *ev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ev->log, 0, "keepalive dummy handler");
}

void
zlv_http_upstream_keepalive_close_handler(zlv_event_t *ev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ev->log, 0, "keepalive close handler");

    auto *c = (zlv_connection_t *) ev->data;

    if (!c->close && !ev->timedout) {
        u_char buf[1];
        WSABUF wsabuf;
        wsabuf.len = 1;
        wsabuf.buf = (char *) buf;

        DWORD received = 0;
        DWORD flags = W32_MSG_PEEK;

        if (WSARecv(c->fd, &wsabuf, 1, &received, &flags, nullptr, nullptr) == SOCKET_ERROR
            && zlv_socket_errno == WSAEWOULDBLOCK)
        {
            // Under the completion port `ready` says that a read may be
            // posted, and none is: the next request's read needs it set.
            if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT)) {
                ev->ready = 0;
            }

            if (zlv_handle_read_event(c->read, 0) == ZLV_OK) {
                return;
            }
        }
    }

    auto *item = (zlv_http_upstream_keepalive_cache_t *) c->data;

    zlv_http_upstream_keepalive_close(c);

    zlv_queue_remove(&item->queue);
    zlv_queue_insert_head(&item->conf->free, &item->queue);
}

void
zlv_http_upstream_keepalive_close(zlv_connection_t *c)
{
    if (c->ssl) {
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;

        if (zlv_ssl_shutdown(c) == ZLV_AGAIN) {
            c->ssl->done_handler = zlv_http_upstream_keepalive_close;
            return;
        }
    }

    zlv_destroy_pool(c->pool);
    zlv_close_connection(c);
}

zlv_int_t
zlv_http_upstream_keepalive_set_session(zlv_peer_connection_t *pc, void *data)
{
    auto *kp = (zlv_http_upstream_keepalive_peer_data_t *) data;

    return kp->original_set_session(pc, kp->data);
}

void
zlv_http_upstream_keepalive_save_session(zlv_peer_connection_t *pc, void *data)
{
    auto *kp = (zlv_http_upstream_keepalive_peer_data_t *) data;

    kp->original_save_session(pc, kp->data);
}

void *
zlv_http_upstream_keepalive_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_upstream_keepalive_srv_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_http_upstream_keepalive_srv_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // max_cached stays 0 while the directive is absent.
    conf->time = ZLV_CONF_UNSET_MSEC;
    conf->timeout = ZLV_CONF_UNSET_MSEC;
    conf->requests = ZLV_CONF_UNSET_UINT;

    return conf;
}

char *
zlv_http_upstream_keepalive(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *kcf = (zlv_http_upstream_keepalive_srv_conf_t *) conf;

    if (kcf->max_cached) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_int_t n = zlv_atoi(value[1].data, value[1].len);

    if (n == ZLV_ERROR || n == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\" in \"%V\" directive",
                           &value[1], &cmd->name);
        return ZLV_CONF_ERROR;
    }

    kcf->max_cached = (zlv_uint_t) n;

    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    kcf->saved_init_upstream =
        uscf->peer.init_upstream ? uscf->peer.init_upstream : zlv_http_upstream_init_round_robin;

    uscf->peer.init_upstream = zlv_http_upstream_init_keepalive;

    return ZLV_CONF_OK;
}

} // namespace
