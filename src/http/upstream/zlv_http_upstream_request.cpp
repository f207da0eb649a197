// zlv_http_upstream_request.cpp -- the per-request life of an upstream:
// start, name resolution, connect (plain or TLS), sending the request with
// a buffered or streamed body, reading the response header, the status
// checks (next upstream, intercepted errors, X-Accel-Redirect), copying the
// header to the client, relaying the body (buffered through the event
// pipe, unbuffered, or both ways after a protocol switch), the
// next-upstream decision, the client-abort checks and the finalization.
//
// What relies on what: the balancer fills the peer connection's get and
// free (zlv_http_upstream_round_robin.cpp); zlv_event_connect_peer opens
// the socket; the protocol module's callbacks build the request and parse
// the answer; the event pipe does the buffered relay.
//
// Subtle:
// - Finalization runs once: it disarms the request cleanup, and a second
//   call only ends the client request. Every peer that get gave is freed
//   exactly once, at the next attempt or at finalization.
// - A failure counts against a peer (FAILED) only when its type is one of
//   the failure kinds the location's next-upstream setting names; an
//   application's own error status is a NEXT release otherwise, so a back
//   end that answers 500 to one URL is not taken out of the rotation.
// - The end of a body is known only from the protocol's input filter
//   (length or final chunk) or from the close of a response without
//   length; a close before the announced end is an error, never a
//   complete response: the client connection is closed without the final
//   chunk.
// - Under the completion port a read is posted with its buffer, so every
//   buffer read into (the header buffer, the upgraded relay's buffers)
//   stays in place for the attempt's life.
#include "http/upstream/zlv_http_upstream.h"
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "os/zlv_io.h"
#include "http/zlv_http_file_cache.h"

namespace {

void zlv_http_upstream_init_request(zlv_http_request_t *r);
zlv_int_t zlv_http_upstream_cache(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_cache_get(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                      zlv_http_file_cache_t **cache);
zlv_int_t zlv_http_upstream_cache_send(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_cache_background_update(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_cache_check_range(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_no_cache_test(zlv_http_request_t *r, zlv_http_upstream_t *u);
bool zlv_http_upstream_cache_stale(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_uint_t ft,
                                   bool by_status);
void zlv_http_upstream_resolve_handler(zlv_resolver_ctx_t *ctx);
void zlv_http_upstream_rd_check_broken_connection(zlv_http_request_t *r);
void zlv_http_upstream_wr_check_broken_connection(zlv_http_request_t *r);
void zlv_http_upstream_check_broken_connection(zlv_http_request_t *r, zlv_event_t *ev);
void zlv_http_upstream_connect(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_reinit(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_send_request(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                    zlv_uint_t do_write);
zlv_int_t zlv_http_upstream_send_request_body(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                              zlv_uint_t do_write);
void zlv_http_upstream_send_request_handler(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_read_request_handler(zlv_http_request_t *r);
void zlv_http_upstream_process_header(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_test_next(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_intercept_errors(zlv_http_request_t *r, zlv_http_upstream_t *u);
zlv_int_t zlv_http_upstream_test_connect(zlv_connection_t *c);
zlv_int_t zlv_http_upstream_process_headers(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_revalidate(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_send_response(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_cache_store_header(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_upgrade(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_upgraded_read_downstream(zlv_http_request_t *r);
void zlv_http_upstream_upgraded_write_downstream(zlv_http_request_t *r);
void zlv_http_upstream_upgraded_read_upstream(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_upgraded_write_upstream(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_process_upgraded(zlv_http_request_t *r, zlv_uint_t from_upstream,
                                        zlv_uint_t do_write);
void zlv_http_upstream_process_non_buffered_downstream(zlv_http_request_t *r);
void zlv_http_upstream_process_non_buffered_upstream(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_process_non_buffered_request(zlv_http_request_t *r, zlv_uint_t do_write);
zlv_int_t zlv_http_upstream_output_filter(void *data, zlv_chain_t *chain);
void zlv_http_upstream_process_downstream(zlv_http_request_t *r);
void zlv_http_upstream_process_upstream(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_process_request(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_store(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_dummy_handler(zlv_http_request_t *r, zlv_http_upstream_t *u);
void zlv_http_upstream_next(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_uint_t ft);
void zlv_http_upstream_cleanup(void *data);
void zlv_http_upstream_finalize_request(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                        zlv_int_t rc);
void zlv_http_upstream_handler(zlv_event_t *ev);
void zlv_http_upstream_ssl_init_connection(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                           zlv_connection_t *c);
void zlv_http_upstream_ssl_handshake_handler(zlv_connection_t *c);
void zlv_http_upstream_ssl_handshake(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                     zlv_connection_t *c);
void zlv_http_upstream_ssl_save_session(zlv_connection_t *c);

// A failure type as a next-upstream decision sees it, for the status of
// an answered attempt.
struct zlv_http_upstream_next_t {
    // Compared with headers_in.status_n. A zero ends the table, so the scan in
    // zlv_http_upstream_test_next needs no count.
    zlv_uint_t status;
    // The bit for this status, tested against the location's next_upstream and cache_use_stale
    // settings alike.
    zlv_uint_t mask;
};

const zlv_http_upstream_next_t zlv_http_upstream_next_errors[] = {
    {500, ZLV_HTTP_UPSTREAM_FT_HTTP_500}, {502, ZLV_HTTP_UPSTREAM_FT_HTTP_502},
    {503, ZLV_HTTP_UPSTREAM_FT_HTTP_503}, {504, ZLV_HTTP_UPSTREAM_FT_HTTP_504},
    {403, ZLV_HTTP_UPSTREAM_FT_HTTP_403}, {404, ZLV_HTTP_UPSTREAM_FT_HTTP_404},
    {429, ZLV_HTTP_UPSTREAM_FT_HTTP_429}, {0, 0}};

inline void
zlv_http_upstream_set_log_request(zlv_http_request_t *r)
{
    // The log context hangs on the client connection, which a request can share with its
    // subrequests. Functions entered from an event call this first, so that messages name the
    // request being worked on.
    auto *ctx = (zlv_http_log_ctx_t *) r->connection->log->data;
    ctx->current_request = r;
}

// Under the completion port a read posted into a buffer fills it where it
// was posted, and the next call only collects the count: while one is
// posted or not yet collected, the buffer's window must not move.
inline bool
zlv_http_upstream_read_pending(zlv_connection_t *c)
{
    // On event methods other than the completion port this is false, and the callers may rewind an
    // empty buffer at once.
    return (zlv_event_flags & ZLV_USE_IOCP_EVENT) && (c->read->active || c->read->complete);
}

// The non-idempotent methods: never sent twice unless asked.
inline bool
zlv_http_upstream_non_idempotent(zlv_http_request_t *r)
{
    // PUT and DELETE are not in the list, so a failed attempt with them may be repeated like a
    // GET.
    return (r->method & (ZLV_HTTP_POST | ZLV_HTTP_LOCK | ZLV_HTTP_PATCH)) != 0;
}

// The release state of a peer after a failure of type `ft`: only the kinds
// the location asks to retry on count as failures of the peer.
inline zlv_uint_t
zlv_http_upstream_peer_state(zlv_http_upstream_t *u, zlv_uint_t ft)
{
    // Tested before the setting, so that 403 and 404 do not count against the peer even where the
    // location retries on them.
    if (ft == ZLV_HTTP_UPSTREAM_FT_HTTP_403 || ft == ZLV_HTTP_UPSTREAM_FT_HTTP_404) {
        return ZLV_PEER_NEXT;
    }

    if (ft == ZLV_HTTP_UPSTREAM_FT_NOLIVE) {
        return ZLV_PEER_FAILED;
    }

    if (u->conf->next_upstream & ZLV_HTTP_UPSTREAM_FT_OFF) {
        return ZLV_PEER_NEXT;
    }

    // With next_upstream holding the error and timeout bits, a timeout releases the peer as
    // FAILED, while a 500 releases it as NEXT.
    return (u->conf->next_upstream & ft) ? ZLV_PEER_FAILED : ZLV_PEER_NEXT;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and start

zlv_int_t
zlv_http_upstream_create(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;

    // A request can get a second upstream, after an internal redirect for instance, while the
    // first is not finalized yet. The old one is wound up here. The count is raised first to pay
    // for the zlv_http_finalize_request call in which that cleanup ends.
    if (u && u->cleanup) {
        r->main->count++;
        zlv_http_upstream_cleanup(r);
    }

    u = (zlv_http_upstream_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_upstream_t));
    if (u == nullptr) {
        return ZLV_ERROR;
    }

    r->upstream = u;

    u->peer.log = r->connection->log;
    u->peer.log_error = ZLV_ERROR_ERR;

    // A cache state left by an earlier upstream must not be taken for this one's:
    // zlv_http_upstream_cache builds a key and reads the settings just when r->cache is null.
    r->cache = nullptr;

    // -1 stands for unknown in both fields, as 0 would be a real length and a real time.
    // zlv_http_upstream_clear_headers sets the same values before an answer is parsed.
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    return ZLV_OK;
}

void
zlv_http_upstream_init(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http init upstream, client timer: %d",
                  c->read->timer_set);

    // The timer guarded the reading of the client's request and must not fire while the upstream
    // is at work. A request that belongs to a stream leaves it alone.
    if (r->stream == nullptr && c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    zlv_http_upstream_init_request(r);
}

namespace {

// Called by zlv_http_upstream_init, and again as the write event handler after a wait for the
// cache lock. It answers from the cache if it can. Otherwise it has the protocol module build the
// request, registers the cleanup, finds the upstream block or starts a name resolution, and hands
// over to zlv_http_upstream_connect.
void
zlv_http_upstream_init_request(zlv_http_request_t *r)
{
    // An asynchronous operation of this request is still outstanding, so a stray call must not
    // start the lookup over.
    if (r->aio) {
        return;
    }

    zlv_http_upstream_t *u = r->upstream;

    if (u->conf->cache == 1) {
        zlv_int_t rc = zlv_http_upstream_cache(r, u);

        if (rc == ZLV_BUSY) {
            // Waiting for the cache lock: the lock's wake-up runs this again.
            r->write_event_handler = zlv_http_upstream_init_request;
            return;
        }

        // The wait is over whatever the result is. Without this, a later write event would enter
        // the function again and start a second upstream run.
        r->write_event_handler = zlv_http_request_empty_handler;

        if (rc == ZLV_ERROR) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (rc == ZLV_OK) {
            rc = zlv_http_upstream_cache_send(r, u);

            if (rc == ZLV_DONE) {
                return;
            }

            // What is left here is the outcome of sending the entry. ZLV_ERROR has to become a
            // status, since nothing useful reached the client; other values are passed on
            // unchanged.
            if (rc != ZLV_HTTP_UPSTREAM_INVALID_HEADER) {
                zlv_http_finalize_request(r, rc == ZLV_ERROR ? ZLV_HTTP_INTERNAL_SERVER_ERROR : rc);
                return;
            }

            // A stored header that does not parse: fetch it anew.
            rc = ZLV_DECLINED;
            r->cached = 0;
            // The buffer still describes the cache's memory. A null start makes
            // zlv_http_upstream_process_header allocate one for the live answer.
            u->buffer.start = nullptr;
            u->cache_status = ZLV_HTTP_CACHE_MISS;
            // Set although nothing was sent: zlv_http_upstream_connect calls
            // zlv_http_upstream_reinit when it sees this flag, and that resets the parser and the
            // header fields which the failed parse left half filled.
            u->request_sent = 1;
        }

        // A status ends the request without contacting the upstream: a cached error, for instance,
        // or the 500 for a cache name that matches no zone.
        if (rc != ZLV_DECLINED) {
            zlv_http_finalize_request(r, rc);
            return;
        }
    }

    u->store = u->conf->store == 1;

    // The client is watched just when the upstream's work is for this client alone. A response to
    // be stored, a post action or ignore_client_abort let the upstream go on after the client has
    // left.
    if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {
        // A close or pipelined data may have arrived before the check handlers below are
        // installed, and an edge-triggered event would not report it again. The posted event runs
        // the check from the queue; otherwise the event is armed for what comes later.
        if (r->connection->read->ready) {
            zlv_post_event(r->connection->read, &zlv_posted_events);

        } else {
            if (zlv_handle_read_event(r->connection->read, 0) != ZLV_OK) {
                zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }
        }

        r->read_event_handler = zlv_http_upstream_rd_check_broken_connection;
        r->write_event_handler = zlv_http_upstream_wr_check_broken_connection;
    }

    if (r->request_body) {
        u->request_bufs = r->request_body->bufs;
    }

    zlv_int_t rc = u->create_request(r);

    if (rc != ZLV_OK) {
        zlv_http_finalize_request(
            r, rc >= ZLV_HTTP_SPECIAL_RESPONSE ? rc : (zlv_int_t) ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (zlv_upstream_local_addr(r, &zlv_http_script_owner, u->conf->local, &u->peer.local)
        != ZLV_OK) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (u->conf->socket_keepalive) {
        u->peer.so_keepalive = 1;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    u->output.alignment = clcf->directio_alignment;
    u->output.pool = r->pool;
    // One buffer at most, of the client body buffer's size, serves to read parts of a body that
    // has to come out of a file.
    u->output.bufs.num = 1;
    u->output.bufs.size = clcf->client_body_buffer_size;

    // A protocol module may have installed a filter of its own in create_request. Otherwise the
    // chain goes to zlv_chain_writer, with u->writer keeping what the socket has not taken yet.
    if (u->output.output_filter == nullptr) {
        u->output.output_filter = zlv_chain_writer;
        u->output.filter_ctx = &u->writer;
    }

    u->writer.pool = r->pool;

    if (r->upstream_states == nullptr) {
        r->upstream_states = zlv_array_create(r->pool, 1, sizeof(zlv_http_upstream_state_t));
        if (r->upstream_states == nullptr) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

    } else {
        // The request already went through an upstream, whose states are kept. The zeroed element
        // names no peer and separates that group from the attempts zlv_http_upstream_connect
        // pushes next.
        u->state = (zlv_http_upstream_state_t *) zlv_array_push(r->upstream_states);
        if (u->state == nullptr) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        zlv_memzero(u->state, sizeof(zlv_http_upstream_state_t));
    }

    zlv_http_cleanup_t *cln = zlv_http_cleanup_add(r, 0);
    if (cln == nullptr) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // From here on, a request that ends early releases its peer and connection through this
    // handler. The non-null u->cleanup also serves as the mark of an upstream that is not
    // finalized yet.
    cln->handler = zlv_http_upstream_cleanup;
    cln->data = r;
    u->cleanup = cln;

    zlv_http_upstream_srv_conf_t *uscf;

    if (u->resolved == nullptr) {
        uscf = u->conf->upstream;

    } else {
        u->ssl_name = u->resolved->host;

        auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_http_get_module_main_conf(
            r, zlv_http_upstream_module);

        auto **uscfp = (zlv_http_upstream_srv_conf_t **) umcf->upstreams.elts;
        zlv_http_upstream_resolved_t *ur = u->resolved;

        uscf = nullptr;

        // A host computed at run time may still name a configured upstream block, whose balancer
        // then applies. Names compare without regard to case. A block with port 0 named backend
        // matches the host Backend given without a port, but not backend with port 8080.
        for (zlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
            zlv_http_upstream_srv_conf_t *s = uscfp[i];

            if (s->host.len == ur->host.len
                && ((s->port == 0 && ur->no_port) || s->port == ur->port)
                && zlv_strncasecmp(s->host.data, ur->host.data, ur->host.len) == 0)
            {
                uscf = s;
                break;
            }
        }

        if (uscf == nullptr) {
            // The address is known already, so no resolver is needed. A missing port cannot be
            // made up, here or on the resolving path below.
            if (ur->sockaddr) {
                if (ur->port == 0) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "no port in upstream \"%V\"",
                                  &ur->host);
                    zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                    return;
                }

                if (zlv_http_upstream_create_round_robin_peer(r, ur) != ZLV_OK) {
                    zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                    return;
                }

                zlv_http_upstream_connect(r, u);
                return;
            }

            if (ur->port == 0) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "no port in upstream \"%V\"",
                              &ur->host);
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            // The stack object just carries the name into zlv_resolve_start. The context that
            // comes back is filled separately below, since it has to live on after this function
            // returns.
            zlv_resolver_ctx_t temp;
            zlv_memzero(&temp, sizeof(zlv_resolver_ctx_t));
            temp.name = ur->host;

            zlv_resolver_ctx_t *ctx =
                clcf->resolver ? zlv_resolve_start(clcf->resolver, &temp) : ZLV_NO_RESOLVER;
            if (ctx == nullptr) {
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            if (ctx == (zlv_resolver_ctx_t *) ZLV_NO_RESOLVER) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "no resolver defined to resolve %V", &ur->host);
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_BAD_GATEWAY);
                return;
            }

            ctx->name = ur->host;
            ctx->handler = zlv_http_upstream_resolve_handler;
            ctx->data = r;
            ctx->timeout = clcf->resolver_timeout;

            // Kept so that zlv_http_upstream_finalize_request can release the query if the client
            // leaves before the answer arrives. The pointer is cleared when zlv_resolve_name
            // fails, so that finalization leaves the context alone.
            ur->ctx = ctx;

            if (zlv_resolve_name(ctx) != ZLV_OK) {
                ur->ctx = nullptr;
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            return;
        }
    }

    if (uscf == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "no upstream configuration");
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    u->upstream = uscf;

    if (u->resolved == nullptr) {
        u->ssl_name = uscf->host;
    }

    if (uscf->peer.init(r, uscf) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // The time limit for all attempts together counts from here. The tries are capped as well:
    // with 5 from the balancer and next_upstream_tries at 3, 3 remain; with 2 from the balancer, 2
    // remain; a setting of 0 means no cap.
    u->peer.start_time = zlv_current_msec;

    if (u->conf->next_upstream_tries && u->peer.tries > u->conf->next_upstream_tries) {
        u->peer.tries = u->conf->next_upstream_tries;
    }

    zlv_http_upstream_connect(r, u);
}

// ---------------------------------------------------------------------------
// The cache at upstream start

// The lookup: ZLV_OK (send the entry), ZLV_DECLINED (go to the upstream),
// ZLV_BUSY (waiting for the lock), ZLV_ERROR, or a status to end with.
zlv_int_t
zlv_http_upstream_cache(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    // r->cache is set already when the lock's wake-up repeats the lookup. The key, the bypass test
    // and the lock settings are then kept, and just the open is tried again.
    zlv_http_cache_t *c = r->cache;

    if (c == nullptr) {
        // u->cacheable is still 0 at this point, so the answer to a method outside cache_methods
        // is passed on without being stored.
        if (!(r->method & u->conf->cache_methods)) {
            return ZLV_DECLINED;
        }

        zlv_http_file_cache_t *cache = nullptr;

        zlv_int_t rc = zlv_http_upstream_cache_get(r, u, &cache);
        if (rc != ZLV_OK) {
            return rc;
        }

        // The upstream is asked with GET, so that the stored entry has a body and can serve later
        // GET requests as well.
        if (r->method == ZLV_HTTP_HEAD && u->conf->cache_convert_head) {
            u->method = zlv_http_core_get_method;
        }

        if (zlv_http_file_cache_new(r) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (u->create_key(r) != ZLV_OK) {
            return ZLV_ERROR;
        }

        c = r->cache;

        rc = zlv_http_file_cache_create_key(r);

        // The receive buffer holds the cache file header, the key and then the upstream's header,
        // and at least 256 bytes must remain for the last. With header_start 3900 and a buffer of
        // 4096, 4156 is too much, and the message asks for 5120, the next multiple of 1024. The
        // request then goes on uncached.
        if (rc != ZLV_OK || c->header_start + 256 > u->conf->buffer_size) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "%V_buffer_size %uz is not enough for cache key, "
                          "it should be increased to at least %uz",
                          &u->conf->module, u->conf->buffer_size,
                          zlv_align(c->header_start + 256, 1024));

            r->cache = nullptr;
            return ZLV_DECLINED;
        }

        // This is the one place that sets the flag; the later checks can merely clear it.
        u->cacheable = 1;

        // A provisional value. zlv_http_upstream_cache_store_header puts the real offset here once
        // the upstream's header has been parsed.
        c->body_start = u->conf->buffer_size;
        c->min_uses = u->conf->cache_min_uses;
        c->file_cache = cache;

        switch (zlv_http_test_predicates(r, u->conf->cache_bypass)) {
        case ZLV_ERROR:
            return ZLV_ERROR;

        // A bypass skips the lookup but leaves cacheable set, so the fresh answer may still be
        // stored. zlv_http_upstream_no_cache_test creates the missing cache entry for it later.
        case ZLV_DECLINED:
            u->cache_status = ZLV_HTTP_CACHE_BYPASS;
            return ZLV_DECLINED;

        default: /* ZLV_OK */
            break;
        }

        c->lock = u->conf->cache_lock;
        c->lock_timeout = u->conf->cache_lock_timeout;
        c->lock_age = u->conf->cache_lock_age;

        u->cache_status = ZLV_HTTP_CACHE_MISS;
    }

    zlv_int_t rc = zlv_http_file_cache_open(r);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream cache: %i", rc);

    switch (rc) {
    case ZLV_HTTP_CACHE_STALE:
        // The expired entry is this request's to refresh. With background updates, a cloned
        // subrequest fetches the new answer while the client gets the old one. The clone has
        // r->background set, so it takes the expired path to the upstream instead of starting a
        // further clone.
        if (((u->conf->cache_use_stale & ZLV_HTTP_UPSTREAM_FT_UPDATING) || c->stale_updating)
            && !r->background && u->conf->cache_background_update)
        {
            if (zlv_http_upstream_cache_background_update(r, u) == ZLV_OK) {
                r->cache->background = 1;
                u->cache_status = (unsigned) rc;
                rc = ZLV_OK;
                break;
            }

            return ZLV_ERROR;
        }

        goto expired;

    case ZLV_HTTP_CACHE_UPDATING:
        // Another request is refreshing the entry, so no subrequest is started here. The old entry
        // is sent if the setting or the entry itself allows it; otherwise this request fetches the
        // answer too.
        if (((u->conf->cache_use_stale & ZLV_HTTP_UPSTREAM_FT_UPDATING) || c->stale_updating)
            && !r->background)
        {
            u->cache_status = (unsigned) rc;
            rc = ZLV_OK;
            break;
        }

        goto expired;

    case ZLV_OK:
        u->cache_status = ZLV_HTTP_CACHE_HIT;
        break;

    case ZLV_DECLINED:
        // A buffer that is large enough is kept and emptied, with header_start bytes left in front
        // for the cache file header and key. Without a buffer the size computes to 0, and
        // zlv_http_upstream_process_header allocates one.
        if ((size_t) (u->buffer.end - u->buffer.start) >= u->conf->buffer_size) {
            u->buffer.pos = u->buffer.start + c->header_start;
            u->buffer.last = u->buffer.pos;
        }

        rc = ZLV_DECLINED;
        break;

    // The entry has not been asked for often enough yet to satisfy cache_min_uses, so the answer
    // is fetched but not stored.
    case ZLV_HTTP_CACHE_SCARCE:
        u->cacheable = 0;
        rc = ZLV_DECLINED;
        break;

    case ZLV_AGAIN:
        // Turned into ZLV_BUSY so that zlv_http_upstream_init_request installs itself as the write
        // handler and waits.
        return ZLV_BUSY;

    case ZLV_ERROR:
        return ZLV_ERROR;

    default:
        if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
            // A cached error status.
            u->cache_status = ZLV_HTTP_CACHE_HIT;
            return rc;
        }

        return ZLV_ERROR;
    }

    if (rc == ZLV_DECLINED) {
        return zlv_http_upstream_cache_check_range(r, u);
    }

    return rc;

expired:

    // Times of the old entry must not pass to the new answer: zlv_http_upstream_cache_store_header
    // consults cache_valid just when valid_sec is 0.
    c->valid_sec = 0;
    c->updating_sec = 0;
    c->error_sec = 0;

    // A null start gives the live answer a receive buffer of its own. The expired entry stays
    // intact in c->buf, where zlv_http_upstream_cache_stale and zlv_http_upstream_revalidate need
    // it.
    u->buffer.start = nullptr;
    u->cache_status = ZLV_HTTP_CACHE_EXPIRED;

    return zlv_http_upstream_cache_check_range(r, u);
}

// A zone fixed in the configuration wins; otherwise the name is computed for this request. An
// empty name or "off" gives ZLV_DECLINED, so the request runs without a cache. A name that matches
// none of u->caches ends it with a 500.
zlv_int_t
zlv_http_upstream_cache_get(zlv_http_request_t *r, zlv_http_upstream_t *u,
                            zlv_http_file_cache_t **cache)
{
    if (u->conf->cache_zone) {
        *cache = (zlv_http_file_cache_t *) u->conf->cache_zone->data;
        return *cache ? ZLV_OK : ZLV_DECLINED;
    }

    if (u->conf->cache_value == nullptr) {
        return ZLV_DECLINED;
    }

    zlv_str_t val;

    if (zlv_http_complex_value(r, u->conf->cache_value, &val) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (val.len == 0 || (val.len == 3 && zlv_strncmp(val.data, "off", 3) == 0)) {
        return ZLV_DECLINED;
    }

    if (u->caches && u->caches->elts) {
        auto **caches = (zlv_http_file_cache_t **) u->caches->elts;

        for (zlv_uint_t i = 0; i < u->caches->nelts; i++) {
            zlv_str_t *name = &caches[i]->shm_zone->shm.name;

            // Compared exactly, with length and case, unlike the host names of upstream blocks.
            if (name->len == val.len && zlv_strncmp(name->data, val.data, val.len) == 0) {
                *cache = caches[i];
                return ZLV_OK;
            }
        }
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "cache \"%V\" not found", &val);

    return ZLV_HTTP_INTERNAL_SERVER_ERROR;
}

// A range request far into the entity is not worth storing the whole of.
zlv_int_t
zlv_http_upstream_cache_check_range(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    // The result is ZLV_DECLINED on every path, since the request goes to the upstream either way.
    // The decision lies in u->cacheable, which is cleared when the range starts too far into the
    // entity.
    if (r->headers_in.range == nullptr || !u->cacheable) {
        return ZLV_DECLINED;
    }

    zlv_str_t *range = &r->headers_in.range->value;

    if (range->len < 6 || zlv_strncasecmp(range->data, (u_char *) "bytes=", 6) != 0) {
        return ZLV_DECLINED;
    }

    // The largest value stands for no limit, and 0 below for storing no answer to a range request.
    if (u->conf->cache_max_range_offset == (zlv_off_t) INT64_MAX) {
        return ZLV_DECLINED;
    }

    if (u->conf->cache_max_range_offset == 0) {
        u->cacheable = 0;
        return ZLV_DECLINED;
    }

    u_char *p = range->data + 6;
    u_char *last = range->data + range->len;

    while (p < last && *p == ' ') {
        p++;
    }

    // A suffix range such as bytes=-500 has no start offset that could be compared, so it is
    // treated as lying too far in.
    if (p == last || *p == '-') {
        u->cacheable = 0;
        return ZLV_DECLINED;
    }

    u_char *start = p;
    while (p < last && *p >= '0' && *p <= '9') {
        p++;
    }

    zlv_off_t offset = zlv_atoof(start, p - start);

    // The start of the first range decides. With a limit of 1000000, bytes=2000000-2000100 clears
    // the flag, while bytes=500-999 keeps it. A number that cannot be converted clears it too.
    if (offset == ZLV_ERROR || offset >= u->conf->cache_max_range_offset) {
        u->cacheable = 0;
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_http_upstream_cache_background_update(zlv_http_request_t *r, zlv_http_upstream_t *)
{
    // The clone can still need the client's body after the main request has finished with it.
    if (r == r->main) {
        r->preserve_body = 1;
    }

    zlv_http_request_t *sr;

    if (zlv_http_subrequest(r, &r->uri, &r->args, &sr, nullptr,
                            ZLV_HTTP_SUBREQUEST_CLONE | ZLV_HTTP_SUBREQUEST_BACKGROUND)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // Nobody reads the clone's output. With header_only set, zlv_http_upstream_send_response marks
    // the downstream as failed but still reads the body for the cache.
    sr->header_only = 1;

    return ZLV_OK;
}

// Serves the opened entry: the stored header goes through the protocol
// module's parser as a live one would, then the body from the file.
// ZLV_DONE when the header processing finalized the request already;
// ZLV_HTTP_UPSTREAM_INVALID_HEADER or ZLV_ERROR when the stored header
// does not parse (nothing was sent); otherwise the send's result, which
// the caller finalizes with.
zlv_int_t
zlv_http_upstream_cache_send(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_http_cache_t *c = r->cache;

    r->cached = 1;

    zlv_int_t rc;

    // Equal offsets mean that no upstream header was stored, as for an HTTP/0.9 answer, so the
    // body goes out bare without a parse.
    if (c->header_start == c->body_start) {
        r->http_version = ZLV_HTTP_VERSION_9;
        rc = zlv_http_cache_send(r);

    } else {
        // The parser reads from u->buffer, so the entry's buffer takes the place of the receive
        // buffer. The structure is copied while the bytes are shared; pos then skips the cache
        // file header and the key.
        u->buffer = *c->buf;
        u->buffer.pos += c->header_start;

        // An earlier live answer may have left fields behind, a 304's for instance. Everything is
        // zeroed and both lists are created anew before the stored header is parsed.
        zlv_memzero(&u->headers_in, sizeof(zlv_http_upstream_headers_in_t));
        u->headers_in.content_length_n = -1;
        u->headers_in.last_modified_time = -1;

        if (zlv_list_init(&u->headers_in.headers, r->pool, 8, sizeof(zlv_http_header_elt_t))
                != ZLV_OK
            || zlv_list_init(&u->headers_in.trailers, r->pool, 2, sizeof(zlv_http_header_elt_t))
                   != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        rc = u->process_header(r);

        if (rc == ZLV_ERROR) {
            return ZLV_ERROR;
        }

        // ZLV_AGAIN falls in here too: a stored header is all there is, so a parser that wants
        // more bytes cannot be satisfied.
        if (rc != ZLV_OK) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                          "cache file \"%s\" contains invalid header", c->file.name.data);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (zlv_http_upstream_process_headers(r, u) != ZLV_OK) {
            return ZLV_DONE;
        }

        rc = zlv_http_cache_send(r);
    }

    // ZLV_DONE belongs to the finalized case above.
    return rc == ZLV_DONE ? ZLV_OK : rc;
}

// What the no-cache settings say of a response about to be stored.
zlv_int_t
zlv_http_upstream_no_cache_test(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    if (!u->cacheable || r->cache == nullptr) {
        return ZLV_OK;
    }

    // The answer's own headers forbid storing, so the configured predicates need not be evaluated.
    if (u->headers_in.no_cache || u->headers_in.expired) {
        u->cacheable = 0;
        return ZLV_OK;
    }

    switch (zlv_http_test_predicates(r, u->conf->no_cache)) {
    case ZLV_ERROR:
        return ZLV_ERROR;

    // One of the no_cache values is set: the response goes through to the client but is not
    // stored. An evaluation error is reported apart, for the caller to end the request with.
    case ZLV_DECLINED:
        u->cacheable = 0;
        return ZLV_OK;

    default:
        break;
    }

    // A bypassed request left zlv_http_upstream_cache before anything was opened, so the cache
    // entry is created at this point, when the answer turns out to be worth storing.
    if (u->cache_status == ZLV_HTTP_CACHE_BYPASS) {
        if (zlv_http_file_cache_create(r) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Sends the expired entry in place of a failed answer when the settings or
// the entry's own stale-if-error period allow it; true when it did.
bool
zlv_http_upstream_cache_stale(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_uint_t ft,
                              bool by_status)
{
    // EXPIRED is the state in which the lookup left an old entry open in r->cache->buf. A plain
    // miss or a bypass has nothing to send.
    if (u->cache_status != ZLV_HTTP_CACHE_EXPIRED || r->cache == nullptr
        || r->cache->buf == nullptr) {
        return false;
    }

    bool allowed = (u->conf->cache_use_stale & ft) != 0;

    // The entry's own period may permit what the setting does not. After an answered attempt it
    // also takes peer_state FAILED, which zlv_http_upstream_test_next sets for a status the
    // location retries on, other than 403 and 404. A failed transfer needs no such check.
    if (!allowed && r->cache->stale_error) {
        allowed = !by_status || (u->peer_state == ZLV_PEER_FAILED);
    }

    if (!allowed) {
        return false;
    }

    // The parser may have stopped in the middle of a live header and has to start afresh on the
    // stored one.
    zlv_int_t rc = u->reinit_request(r);

    if (rc != ZLV_OK) {
        // The request is finished, even though with an error, so true is returned: the caller must
        // not go on with it.
        zlv_http_upstream_finalize_request(r, u, rc);
        return true;
    }

    u->cache_status = ZLV_HTTP_CACHE_STALE;

    rc = zlv_http_upstream_cache_send(r, u);

    if (rc == ZLV_DONE) {
        return true;
    }

    if (rc == ZLV_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_http_upstream_finalize_request(r, u, rc);
    return true;
}

// Called by the resolver with the outcome of the query started in zlv_http_upstream_init_request.
// It makes round robin peers of the addresses, applies the limit on tries as the configured path
// does, and connects. Both success and failure end with the posted requests being run, because
// this is the outermost function of the event.
void
zlv_http_upstream_resolve_handler(zlv_resolver_ctx_t *ctx)
{
    auto *r = (zlv_http_request_t *) ctx->data;
    zlv_connection_t *c = r->connection;
    zlv_http_upstream_t *u = r->upstream;
    zlv_http_upstream_resolved_t *ur = u->resolved;

    zlv_http_upstream_set_log_request(r);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream resolve: \"%V?%V\"", &r->uri,
                  &r->args);

    if (ctx->state) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "%V could not be resolved (%i: %s)",
                      &ctx->name, ctx->state, zlv_resolver_strerror(ctx->state));

        // Finalization releases the resolver context through u->resolved->ctx, so it is not
        // released here.
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_BAD_GATEWAY);
        goto failed;
    }

    ur->naddrs = ctx->naddrs;
    ur->addrs = ctx->addrs;

    if (zlv_http_upstream_create_round_robin_peer(r, ur) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        goto failed;
    }

    // The peers copied what they need out of the answer.
    zlv_resolve_name_done(ctx);
    // Cleared at once, because finalization would release the context again if it found the
    // pointer.
    ur->ctx = nullptr;

    u->peer.start_time = zlv_current_msec;

    if (u->conf->next_upstream_tries && u->peer.tries > u->conf->next_upstream_tries) {
        u->peer.tries = u->conf->next_upstream_tries;
    }

    zlv_http_upstream_connect(r, u);

failed:

    zlv_http_run_posted_requests(c);
}

// Read and write events of the upstream connection arrive here and are passed to the function that
// u->read_event_handler or u->write_event_handler holds for the present phase. c is switched to
// the client connection beforehand, because that function may close the upstream one and the
// posted requests still have to run.
void
zlv_http_upstream_handler(zlv_event_t *ev)
{
    auto *c = (zlv_connection_t *) ev->data;
    auto *r = (zlv_http_request_t *) c->data;

    zlv_http_upstream_t *u = r->upstream;
    c = r->connection;

    zlv_http_upstream_set_log_request(r);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream request: \"%V?%V\"", &r->uri,
                  &r->args);

    // A pause for rate limiting ends as an expired timer. Clearing both flags keeps the phase
    // functions from taking it for a real timeout.
    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        u->write_event_handler(r, u);

    } else {
        u->read_event_handler(r, u);
    }

    zlv_http_run_posted_requests(c);
}

void
zlv_http_upstream_rd_check_broken_connection(zlv_http_request_t *r)
{
    zlv_http_upstream_check_broken_connection(r, r->connection->read);
}

void
zlv_http_upstream_wr_check_broken_connection(zlv_http_request_t *r)
{
    zlv_http_upstream_check_broken_connection(r, r->connection->write);
}

// Finds out whether the client left while the upstream is at work. If the response is not to be
// cached, the request ends with ZLV_HTTP_CLIENT_CLOSED_REQUEST, which closes the upstream
// connection too. A response meant for the cache goes on being read without the client.
void
zlv_http_upstream_check_broken_connection(zlv_http_request_t *r, zlv_event_t *ev)
{
    zlv_connection_t *c = r->connection;
    zlv_http_upstream_t *u = r->upstream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ev->log, 0,
                  "http upstream check client, write event:%d, \"%V\"", ev->write, &r->uri);

    if (c->error) {
        // Under level triggering a dead connection would report the same event again and again, so
        // the event is removed before the request goes on without the client.
        if ((zlv_event_flags & ZLV_USE_LEVEL_EVENT) && ev->active) {
            zlv_int_t event = ev->write ? ZLV_WRITE_EVENT : ZLV_READ_EVENT;

            if (zlv_del_event(ev, event, 0) != ZLV_OK) {
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }
        }

        if (!u->cacheable) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
        }

        return;
    }

    if (r->stream) {
        return;
    }

    if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
        // A peek beside the completion port's own reads tells nothing
        // reliable: only a completed read that saw the end or an error
        // counts; otherwise the next write to the client finds out.
        if (!ev->eof && !ev->error) {
            return;
        }

        c->error = 1;

        if (!u->cacheable && u->peer.connection) {
            zlv_log_error(
                ZLV_LOG_INFO, ev->log, 0,
                "client prematurely closed connection, so upstream connection is closed too");
        } else {
            zlv_log_error(ZLV_LOG_INFO, ev->log, 0, "client prematurely closed connection");
        }

        if (!u->cacheable || u->peer.connection == nullptr) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
        }

        return;
    }

    u_char buf[1];
    WSABUF wsabuf;
    wsabuf.len = 1;
    wsabuf.buf = (char *) buf;

    // The peek leaves the byte in the queue, so a pipelined request is not lost. Receiving 0 bytes
    // means that the client closed; an error other than WSAEWOULDBLOCK means a broken connection;
    // a byte means that the client is still there.
    DWORD received = 0;
    DWORD flags = W32_MSG_PEEK;
    zlv_err_t err = 0;
    bool closed = false;

    if (WSARecv(c->fd, &wsabuf, 1, &received, &flags, nullptr, nullptr) == SOCKET_ERROR) {
        err = (zlv_err_t) zlv_socket_errno;

        // A write event with nothing to read shows a live client and needs no further work. For a
        // read event the code goes on to the removal below.
        if (ev->write && err == WSAEWOULDBLOCK) {
            return;
        }

        if (err != WSAEWOULDBLOCK) {
            ev->error = 1;
            closed = true;
        }

    } else if (received == 0) {
        closed = true;

    } else if (ev->write) {
        return;
    }

    // Pipelined data stays unread until this request is done, so with level triggering the read
    // event would fire without end. It is taken off whether or not the client has closed.
    if ((zlv_event_flags & ZLV_USE_LEVEL_EVENT) && ev->active) {
        zlv_int_t event = ev->write ? ZLV_WRITE_EVENT : ZLV_READ_EVENT;

        if (zlv_del_event(ev, event, 0) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (!closed) {
        return;
    }

    ev->eof = 1;
    c->error = 1;

    if (!u->cacheable && u->peer.connection) {
        zlv_log_error(ZLV_LOG_INFO, ev->log, err,
                      "client prematurely closed connection, so upstream connection is closed too");
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    zlv_log_error(ZLV_LOG_INFO, ev->log, err, "client prematurely closed connection");

    // For a cacheable response with an open upstream connection nothing more is done and the
    // transfer runs to its end. Without a connection there is nothing to wait for.
    if (u->peer.connection == nullptr) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
    }
}

// ---------------------------------------------------------------------------
// Connect and send

void
zlv_http_upstream_connect(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream connect: %i", 0);

    r->connection->log->action = (char *) "connecting to upstream";

    // Closes the books of the previous attempt. The value -1 marks a state whose attempt has not
    // ended yet; finalization does the same for the last one.
    if (u->state && u->state->response_time == (zlv_msec_t) -1) {
        u->state->response_time = zlv_current_msec - u->start_time;
    }

    // Each attempt gets its own element, pushed before the connect so that a failed one leaves a
    // record too.
    u->state = (zlv_http_upstream_state_t *) zlv_array_push(r->upstream_states);
    if (u->state == nullptr) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_memzero(u->state, sizeof(zlv_http_upstream_state_t));

    u->start_time = zlv_current_msec;

    u->state->response_time = (zlv_msec_t) -1;
    u->state->connect_time = (zlv_msec_t) -1;
    u->state->header_time = (zlv_msec_t) -1;

    // The balancer picks the peer inside this call, then the socket is opened. ZLV_BUSY means that
    // no peer was available and ZLV_DECLINED that this one refused; both are left to
    // zlv_http_upstream_next. ZLV_AGAIN means that the connect is still under way.
    zlv_int_t rc = zlv_event_connect_peer(&u->peer);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream connect: %i", rc);

    if (rc == ZLV_ERROR) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Read after the call because the name belongs to the peer that the balancer has just chosen.
    u->state->peer = u->peer.name;

    if (rc == ZLV_BUSY) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "no live upstreams");
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_NOLIVE);
        return;
    }

    if (rc == ZLV_DECLINED) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    // rc == ZLV_OK || rc == ZLV_AGAIN || rc == ZLV_DONE

    zlv_connection_t *c = u->peer.connection;

    c->requests++;

    // A kept connection may still carry the data, handlers and logs of its former user, so
    // everything that refers to a request is set again here.
    c->data = r;

    c->write->handler = zlv_http_upstream_handler;
    c->read->handler = zlv_http_upstream_handler;

    u->write_event_handler = zlv_http_upstream_send_request_handler;
    u->read_event_handler = zlv_http_upstream_dummy_handler;

    // Sending straight from a file takes the consent of both settings: switched off for the client
    // connection, it is off here as well.
    c->sendfile &= r->connection->sendfile;
    u->output.sendfile = c->sendfile;

    if (r->connection->tcp_nopush == ZLV_TCP_NOPUSH_DISABLED) {
        c->tcp_nopush = ZLV_TCP_NOPUSH_DISABLED;
    }

    // A kept connection brings its pool along. A new one gets a small pool of its own instead of
    // the request's, so that it can outlive the request.
    if (c->pool == nullptr) {
        c->pool = zlv_create_pool(128, r->connection->log);
        if (c->pool == nullptr) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    c->log = r->connection->log;
    c->pool->log = c->log;
    c->read->log = c->log;
    c->write->log = c->log;

    // Links that the previous connection did not take must not go out on this one, so the writer
    // starts empty.
    u->writer.out = nullptr;
    u->writer.last = &u->writer.out;
    u->writer.connection = c;

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
    u->writer.limit = clcf->sendfile_max_chunk;

    // The flag still tells of the previous attempt, or was set by hand after a stored header
    // failed to parse. Rewinding has to happen before the flag is cleared further down.
    if (u->request_sent) {
        if (zlv_http_upstream_reinit(r, u) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (r->request_body && r->request_body->buf && r->request_body->temp_file && r == r->main) {
        // The body goes out of the file through the body buffer.
        u->output.free = zlv_alloc_chain_link(r->pool);
        if (u->output.free == nullptr) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        u->output.free->buf = r->request_body->buf;
        u->output.free->next = nullptr;
        // Counts the body buffer as the single one that bufs.num permits, so that the output chain
        // reads the file through it rather than allocating another.
        u->output.allocated = 1;

        r->request_body->buf->pos = r->request_body->buf->start;
        r->request_body->buf->last = r->request_body->buf->start;
        r->request_body->buf->tag = u->output.tag;
    }

    u->request_sent = 0;
    u->request_body_sent = 0;
    u->request_body_blocked = 0;

    // The write event that ends the connect, or this timer, brings up
    // zlv_http_upstream_send_request_handler, which goes on with TLS or the request.
    if (rc == ZLV_AGAIN) {
        zlv_event_add_timer(c->write, u->conf->connect_timeout);
        return;
    }

    // A kept connection has c->ssl set from its first use and goes straight to sending.
    if (u->ssl && c->ssl == nullptr) {
        zlv_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    zlv_http_upstream_send_request(r, u, 1);
}

// Starts TLS on a connected socket. The result either is known at once and handled at the end of
// this function, or is reported later to zlv_http_upstream_ssl_handshake_handler; both ways lead
// to zlv_http_upstream_ssl_handshake.
void
zlv_http_upstream_ssl_init_connection(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                      zlv_connection_t *c)
{
    if (zlv_http_upstream_test_connect(c) != ZLV_OK) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    // A handshake that resumes a session exchanges small packets in a pattern that Nagle's
    // algorithm can delay, so it is switched off beforehand when tcp_nodelay is on.
    if (u->conf->ssl_session_reuse && clcf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    zlv_upstream_ssl_view_t v = zlv_http_upstream_ssl_view(u->conf);

    zlv_upstream_ssl_start_t st = {};
    st.owner = r;
    st.ops = &zlv_http_script_owner;
    st.pool = r->pool;
    st.ssl_name = &u->ssl_name;
    st.peer = &u->peer;
    // Passed along so that a session can be handed to the balancer when the TLS library delivers
    // it, which may be after the handshake.
    st.save_session = zlv_http_upstream_ssl_save_session;
    st.done = zlv_http_upstream_ssl_handshake_handler;
    st.timeout = u->conf->connect_timeout;

    r->connection->log->action = (char *) "SSL handshaking to upstream";

    zlv_int_t rc = zlv_upstream_ssl_start(c, &v, &st);

    if (rc == ZLV_ERROR) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (rc == ZLV_OK) {
        zlv_http_upstream_ssl_handshake(r, u, c);
    }
}

void
zlv_http_upstream_ssl_handshake_handler(zlv_connection_t *c)
{
    auto *r = (zlv_http_request_t *) c->data;

    // The request may be gone when the handshake's outcome has been dealt
    // with; its connection is not.
    zlv_connection_t *client = r->connection;

    zlv_http_upstream_set_log_request(r);

    zlv_http_upstream_ssl_handshake(r, r->upstream, c);

    zlv_http_run_posted_requests(client);
}

// Judges a handshake that has ended. After success, with the certificate checked if ssl_verify
// asks for it, the request is sent. A rejected certificate counts as a connection error, like a
// broken handshake, and leads to the next upstream; a timeout keeps its own failure type.
void
zlv_http_upstream_ssl_handshake(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_connection_t *c)
{
    if (c->ssl->handshake_done) {
        if (u->conf->ssl_verify && zlv_upstream_ssl_verify(c, &u->ssl_name) != ZLV_OK) {
            goto failed;
        }

        // The handshake worked with event handlers of its own. The regular ones have to be back
        // before the first byte is sent, or the following events would miss u's phase functions.
        c->write->handler = zlv_http_upstream_handler;
        c->read->handler = zlv_http_upstream_handler;

        zlv_http_upstream_send_request(r, u, 1);

        return;
    }

    if (c->write->timedout) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

failed:

    zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
}

void
zlv_http_upstream_ssl_save_session(zlv_connection_t *c)
{
    // An idle connection is kept without a request, so c->data cannot be followed as one. A
    // session that arrives then is not saved.
    if (c->idle) {
        return;
    }

    auto *r = (zlv_http_request_t *) c->data;
    zlv_http_upstream_t *u = r->upstream;

    c = r->connection;
    zlv_http_upstream_set_log_request(r);

    u->peer.save_session(&u->peer, u->peer.data);
}

// Brings parser, flags, request chain and receive buffer back to their state before the first
// byte, so that another peer can be sent the same request. It relies on the contents of
// request_bufs being left alone while sending; just their positions are put back.
zlv_int_t
zlv_http_upstream_reinit(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    if (u->reinit_request(r) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u->keepalive = 0;
    u->upgrade = 0;
    u->error = 0;

    if (zlv_http_upstream_clear_headers(r, u) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Rewind the request buffers: a retry sends the same bytes again.
    zlv_off_t file_pos = 0;

    for (zlv_chain_t *cl = u->request_bufs; cl; cl = cl->next) {
        cl->buf->pos = cl->buf->start;

        // Buffers on a file follow one another, so each one starts where the previous ended. With
        // file_last at 8192 and 10000, file_pos becomes 0 and then 8192.
        if (cl->buf->file) {
            cl->buf->file_pos = file_pos;
            file_pos = cl->buf->file_last;
        }
    }

    // A subrequest reads the file through a buffer that its output chain allocated. It goes back
    // on the free list, emptied, because bufs.num permits just one.
    if (r->request_body && r->request_body->temp_file && r != r->main && u->output.buf) {
        u->output.free = zlv_alloc_chain_link(r->pool);
        if (u->output.free == nullptr) {
            return ZLV_ERROR;
        }

        u->output.free->buf = u->output.buf;
        u->output.free->next = nullptr;

        u->output.buf->pos = u->output.buf->start;
        u->output.buf->last = u->output.buf->start;
    }

    // Whatever the chain still held from the failed attempt is dropped; it would otherwise go out
    // ahead of the request's first byte.
    u->output.buf = nullptr;
    u->output.in = nullptr;
    u->output.busy = nullptr;

    u->buffer.pos = u->buffer.start;

    // Bytes of an earlier answer are discarded while the space for the cache file header and key
    // stays: with header_start 300, pos and last both end up at start + 300.
    if (r->cache) {
        u->buffer.pos += r->cache->header_start;
    }

    u->buffer.last = u->buffer.pos;

    return ZLV_OK;
}

// Sends as much of the request as the socket takes and keeps the timers in step. It runs after the
// connect, on upstream write events, and with do_write 0 when more of an unbuffered client body
// may have come in. Once everything is out, the read timeout starts and the wait for the header
// begins.
void
zlv_http_upstream_send_request(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_uint_t do_write)
{
    zlv_connection_t *c = u->peer.connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream send request");

    if (u->state->connect_time == (zlv_msec_t) -1) {
        u->state->connect_time = zlv_current_msec - u->start_time;
    }

    // The outcome of an asynchronous connect is looked up before the first byte; later calls find
    // request_sent set and skip it.
    if (!u->request_sent && zlv_http_upstream_test_connect(c) != ZLV_OK) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    c->log->action = (char *) "sending request to upstream";

    zlv_int_t rc = zlv_http_upstream_send_request_body(r, u, do_write);

    if (rc == ZLV_ERROR) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    // A status from here concerns the reading of the client's body, so another peer could not help
    // and the request ends.
    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        zlv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    if (rc == ZLV_AGAIN) {
        // The send timeout applies while the upstream holds things up. With a writable socket and
        // nothing blocked, the wait is for the client's body, and the upstream must not be blamed
        // for it.
        if (!c->write->ready || u->request_body_blocked) {
            zlv_event_add_timer(c->write, u->conf->send_timeout);

        } else if (c->write->timer_set) {
            zlv_event_del_timer(c->write);
        }

        if (zlv_handle_write_event(c->write, u->conf->send_lowat) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (c->write->ready && c->tcp_nopush == ZLV_TCP_NOPUSH_SET) {
            c->tcp_nopush = ZLV_TCP_NOPUSH_UNSET;
        }

        // A peer may answer before it has the whole request, with an error for instance. Posting
        // the event gets that answer read although sending is not finished.
        if (c->read->ready) {
            zlv_post_event(c->read, &zlv_posted_events);
        }

        return;
    }

    // rc == ZLV_OK

    if (c->write->timer_set) {
        zlv_event_del_timer(c->write);
    }

    // There is nothing left to write, so further write events are ignored. preserve_output keeps
    // the handler for a protocol that goes on sending.
    if (!u->conf->preserve_output) {
        u->write_event_handler = zlv_http_upstream_dummy_handler;
    }

    if (zlv_handle_write_event(c->write, 0) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Passed once in an attempt. The read timeout counts from the end of the request, not from the
    // connect. If the response header has already gone to the client, the body relay looks after
    // the read timer itself.
    if (!u->request_body_sent) {
        u->request_body_sent = 1;

        if (u->header_sent) {
            return;
        }

        zlv_event_add_timer(c->read, u->conf->read_timeout);

        // The answer may have arrived during the send, and an event that is ready already need not
        // be reported again.
        if (c->read->ready) {
            zlv_http_upstream_process_header(r, u);
            return;
        }
    }
}

// ZLV_OK means that the whole request is handed over, ZLV_AGAIN that the socket or the client is
// awaited, ZLV_ERROR a failure towards the upstream, and a status a failure in reading the
// client's body. For an unbuffered body the loop takes turns between sending what it has and
// fetching what the client sent.
zlv_int_t
zlv_http_upstream_send_request_body(zlv_http_request_t *r, zlv_http_upstream_t *u,
                                    zlv_uint_t do_write)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream send request body");

    if (!r->request_body_no_buffering) {
        // The whole body was read before: send it, or flush what remains.
        zlv_int_t rc;

        if (!u->request_sent) {
            // Set before the send, because even a part of the request may have had an effect on
            // the peer. Decisions on repeating a POST depend on this flag.
            u->request_sent = 1;
            u->read_event_handler = zlv_http_upstream_process_header;
            rc = zlv_output_chain(&u->output, u->request_bufs);

        } else {
            rc = zlv_output_chain(&u->output, nullptr);
        }

        if (rc == ZLV_AGAIN) {
            u->request_body_blocked = 1;
        } else {
            u->request_body_blocked = 0;
        }

        return rc;
    }

    zlv_chain_t *out = nullptr;

    if (!u->request_sent) {
        u->request_sent = 1;
        u->read_event_handler = zlv_http_upstream_process_header;

        out = u->request_bufs;

        // Body parts read so far are hung behind the header and taken off request_body, so that
        // they are sent once and the next read starts with an empty chain.
        if (r->request_body->bufs) {
            zlv_chain_t *cl;
            for (cl = out; cl->next; cl = cl->next) {
                // find the end
            }
            cl->next = r->request_body->bufs;
            r->request_body->bufs = nullptr;
        }

        auto *clcf =
            (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

        // The body comes in small pieces as the client sends them, and Nagle's algorithm could
        // hold each back until the previous one is acknowledged.
        if (clcf->tcp_nodelay && zlv_tcp_nodelay(u->peer.connection) != ZLV_OK) {
            return ZLV_ERROR;
        }

        r->read_event_handler = zlv_http_upstream_read_request_handler;

    } else {
        out = nullptr;
    }

    for (;;) {
        if (do_write) {
            zlv_int_t rc = zlv_output_chain(&u->output, out);

            if (rc == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            // The output chain keeps unsent buffers in links of its own, so the links of this
            // chain can be given back.
            while (out) {
                zlv_chain_t *ln = out;
                out = out->next;
                zlv_free_chain(r->pool, ln);
            }

            if (rc == ZLV_AGAIN) {
                u->request_body_blocked = 1;
            } else {
                u->request_body_blocked = 0;
            }

            // Everything is written and the client's body is complete, so there is nothing further
            // to read.
            if (rc == ZLV_OK && !r->reading_body) {
                break;
            }
        }

        if (r->reading_body) {
            // Read what the client sent meanwhile.
            zlv_int_t rc = zlv_http_read_unbuffered_request_body(r);

            if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
                return rc;
            }

            out = r->request_body->bufs;
            r->request_body->bufs = nullptr;
        }

        // Stop if there is nothing to send.
        if (out == nullptr) {
            zlv_int_t rc = ZLV_AGAIN;
            // With no new data the request is finished just when nothing is left at any stage: the
            // client's body read to its end, no buffer waiting in the output chain and none in the
            // writer. Otherwise the next event goes on.
            if (!r->reading_body && !u->request_body_blocked && u->output.in == nullptr
                && u->output.busy == nullptr && u->writer.out == nullptr)
            {
                rc = ZLV_OK;
            }

            if (rc == ZLV_AGAIN) {
                return ZLV_AGAIN;
            }
            break;
        }

        // What the client just sent has to be written, even if the call came from a client read
        // event with do_write 0.
        do_write = 1;
    }

    if (!r->reading_body) {
        // While the body came in, its read handler noticed a client that left. From now on the
        // regular abort check does, under the same conditions as in
        // zlv_http_upstream_init_request.
        if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {
            r->read_event_handler = zlv_http_upstream_rd_check_broken_connection;
        }
    }

    return ZLV_OK;
}

void
zlv_http_upstream_send_request_handler(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_connection_t *c = u->peer.connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream send request handler");

    // Covers both phases that arm this timer, the connect and the sending of the request.
    if (c->write->timedout) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    // First write event after a connect that was pending: TLS has to be set up before any byte of
    // the request goes out.
    if (u->ssl && c->ssl == nullptr) {
        zlv_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    // The answer is already on its way to the client, so the peer does not need the rest of the
    // request, unless preserve_output asks to go on.
    if (u->header_sent && !u->conf->preserve_output) {
        u->write_event_handler = zlv_http_upstream_dummy_handler;

        (void) zlv_handle_write_event(c->write, 0);

        return;
    }

    zlv_http_upstream_send_request(r, u, 1);
}

void
zlv_http_upstream_read_request_handler(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_http_upstream_t *u = r->upstream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream read request handler");

    // The client is what stalled here, so the request ends with 408 and no other peer is tried.
    if (c->read->timedout) {
        c->timedout = 1;
        zlv_connection_error(c, ZLV_ETIMEDOUT, "client timed out");
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    // With 0 the client is read first. The loop in zlv_http_upstream_send_request_body switches to
    // writing as soon as that yields data.
    zlv_http_upstream_send_request(r, u, 0);
}

zlv_int_t
zlv_http_upstream_test_connect(zlv_connection_t *c)
{
    int err = 0;
    int len = sizeof(int);

    // The pending error of a connect that the write event reported.
    if (w32_getsockopt(c->fd, W32_SOL_SOCKET, W32_SO_ERROR, (char *) &err, &len) == -1) {
        err = (int) zlv_socket_errno;
    }

    if (err) {
        // The action is set again so that the logged error speaks of the connect, even if a later
        // step has changed it meanwhile.
        c->log->action = (char *) "connecting to upstream";
        (void) zlv_connection_error(c, (zlv_err_t) err, "connect() failed");
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Stands in for a direction that has nothing to do in the present phase; the event is logged and
// otherwise ignored.
void
zlv_http_upstream_dummy_handler(zlv_http_request_t *r, zlv_http_upstream_t *)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream dummy handler");
}

// ---------------------------------------------------------------------------
// The response header

void
zlv_http_upstream_process_header(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_connection_t *c = u->peer.connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream process header");

    c->log->action = (char *) "reading response header from upstream";

    if (c->read->timedout) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    if (!u->request_sent && zlv_http_upstream_test_connect(c) != ZLV_OK) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    // Allocated when the first answer is due and kept for retries, which merely rewind it. The
    // cache paths set start to null when they want a fresh buffer.
    if (u->buffer.start == nullptr) {
        u->buffer.start = (u_char *) zlv_palloc(r->pool, u->conf->buffer_size);
        if (u->buffer.start == nullptr) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        u->buffer.pos = u->buffer.start;
        u->buffer.last = u->buffer.start;
        u->buffer.end = u->buffer.start + u->conf->buffer_size;
        u->buffer.temporary = 1;

        if (r->cache) {
            // Room for the cache file header and key in front of the answer.
            u->buffer.pos += r->cache->header_start;
            u->buffer.last = u->buffer.pos;
        }

        u->buffer.tag = u->output.tag;

        if (zlv_http_upstream_clear_headers(r, u) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    zlv_int_t rc;

    // Reads until the protocol module's parser has a complete header. The parser goes on from
    // u->buffer.pos with each new piece, and bytes behind the header stay between pos and last as
    // the beginning of the body.
    for (;;) {
        ssize_t n = c->recv(c, u->buffer.last, u->buffer.end - u->buffer.last);

        if (n == ZLV_AGAIN) {
            // The timer is not renewed here, so read_timeout covers the arrival of the whole
            // header and a peer cannot stretch it by sending single bytes.
            if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            return;
        }

        if (n == 0) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "upstream prematurely closed connection");
        }

        // A close at this stage is an error even after part of the header; nothing has reached the
        // client, so another peer can still be tried.
        if (n == ZLV_ERROR || n == 0) {
            zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        u->state->bytes_received += n;

        u->buffer.last += n;

        rc = u->process_header(r);

        if (rc == ZLV_AGAIN) {
            // The header has to fit in one buffer. With buffer_size 4096 and 300 bytes set aside
            // for the cache, 3796 are left for it, and a longer one counts as invalid.
            if (u->buffer.last == u->buffer.end) {
                zlv_log_error(ZLV_LOG_ERR, c->log, 0, "upstream sent too big header");

                zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER);
                return;
            }

            continue;
        }

        break;
    }

    if (rc == ZLV_HTTP_UPSTREAM_INVALID_HEADER) {
        zlv_http_upstream_next(r, u, ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER);
        return;
    }

    if (rc == ZLV_ERROR) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // rc == ZLV_OK

    u->state->status = u->headers_in.status_n;
    u->state->header_time = zlv_current_msec - u->start_time;

    // The upstream confirmed the expired entry. A 304 without such an entry is an answer to the
    // client's own conditions and is passed on like any other.
    if (u->headers_in.status_n == ZLV_HTTP_NOT_MODIFIED && u->cache_status == ZLV_HTTP_CACHE_EXPIRED
        && u->conf->cache_revalidate && r->cache && r->cache->buf)
    {
        zlv_http_upstream_revalidate(r, u);
        return;
    }

    // The order matters: first another peer or a stale entry, then an error page of this location,
    // and last the upstream's own answer. ZLV_OK from either function means that the request has
    // been dealt with and must not be used further.
    if (u->headers_in.status_n >= ZLV_HTTP_SPECIAL_RESPONSE) {
        if (zlv_http_upstream_test_next(r, u) == ZLV_OK) {
            return;
        }

        if (zlv_http_upstream_intercept_errors(r, u) == ZLV_OK) {
            return;
        }
    }

    if (zlv_http_upstream_process_headers(r, u) != ZLV_OK) {
        return;
    }

    zlv_http_upstream_send_response(r, u);
}

zlv_int_t
zlv_http_upstream_test_next(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_uint_t status = u->headers_in.status_n;

    for (const zlv_http_upstream_next_t *un = zlv_http_upstream_next_errors; un->status; un++) {
        if (status != un->status) {
            continue;
        }

        if (!(u->conf->next_upstream & un->mask)) {
            // An answer the location does not retry on is the back end's
            // own: passed on, and not counted against the peer.
            u->peer_state = ZLV_PEER_NEXT;

            if (zlv_http_upstream_cache_stale(r, u, un->mask, true)) {
                return ZLV_OK;
            }

            return ZLV_DECLINED;
        }

        zlv_uint_t mask = un->mask;

        // This bit is a further condition and not a kind of failure: the test below wants all bits
        // of the mask in the setting. A POST answered with 502 is not repeated if next_upstream
        // has the 502 bit alone.
        if (u->request_sent && zlv_http_upstream_non_idempotent(r)) {
            mask |= ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
        }

        zlv_msec_t timeout = u->conf->next_upstream_timeout;

        // The failed peer has not been released yet, so its own try is still counted and more than
        // 1 must remain. zlv_http_upstream_next compares with 0 after the release. An unbuffered
        // body cannot be sent again, which rules out a retry as well.
        if (u->peer.tries > 1 && ((u->conf->next_upstream & mask) == mask)
            && !(u->request_sent && r->request_body_no_buffering)
            && !(timeout && zlv_current_msec - u->peer.start_time >= timeout))
        {
            zlv_http_upstream_next(r, u, un->mask);
            return ZLV_OK;
        }

        // No retry is possible, but the location regards the status as a failure. The state is
        // left for finalization to release the peer with, and zlv_http_upstream_cache_stale looks
        // at it too.
        u->peer_state = (status == ZLV_HTTP_FORBIDDEN || status == ZLV_HTTP_NOT_FOUND)
                            ? ZLV_PEER_NEXT
                            : ZLV_PEER_FAILED;

        if (zlv_http_upstream_cache_stale(r, u, un->mask, true)) {
            return ZLV_OK;
        }

        return ZLV_DECLINED;
    }

    // A status outside the table, such as 501, is not a reason to change peers.
    return ZLV_DECLINED;
}

// A 304 to the conditional request of an expired entry: the stored
// response goes out and its header gets the new validity. Without one
// from the 304 or the stored header, the validity configured for the
// stored status applies (the 304's own status has none in most settings,
// and the entry would stay expired for ever).
void
zlv_http_upstream_revalidate(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream not modified");

    zlv_http_cache_t *c = r->cache;

    // These are the times that the 304 itself gave. They are saved because parsing the stored
    // header overwrites the same three fields.
    zlv_time_t valid = c->valid_sec;
    zlv_time_t updating = c->updating_sec;
    zlv_time_t error = c->error_sec;

    if (zlv_http_upstream_no_cache_test(r, u) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Saved before the stored header is parsed: zlv_http_upstream_process_headers clears the flag
    // if that header has no_cache or expired set, and the new validity would be lost.
    bool cacheable = u->cacheable;

    zlv_int_t rc = u->reinit_request(r);

    if (rc != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->cache_status = ZLV_HTTP_CACHE_REVALIDATED;

    // The stored header sets the entry's times again while it is parsed.
    c->valid_sec = 0;
    c->updating_sec = 0;
    c->error_sec = 0;

    rc = zlv_http_upstream_cache_send(r, u);

    if (rc == ZLV_DONE) {
        return;
    }

    if (rc == ZLV_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (cacheable && c->node) {
        // The 304 gave no validity, so all three times are taken together from the stored header
        // instead of mixing the two sources.
        if (valid == 0) {
            valid = c->valid_sec;
            updating = c->updating_sec;
            error = c->error_sec;
        }

        if (valid == 0) {
            // cache_valid gives a duration, while valid_sec is a point in time. A rule of 600
            // seconds for 200 makes the entry good until the present time plus 600.
            zlv_time_t v = zlv_http_file_cache_valid(u->conf->cache_valid, r->headers_out.status);
            if (v) {
                valid = zlv_time() + v;
            }
        }

        if (valid) {
            c->valid_sec = valid;
            c->updating_sec = updating;
            c->error_sec = error;
            c->date = zlv_time();

            // The body on disk has been confirmed and stays; what changes is the header with its
            // new times.
            zlv_http_file_cache_update_header(r);
        }
    }

    zlv_http_upstream_finalize_request(r, u, rc);
}

// ZLV_OK means that the request was finalized with the status, so that the location's own error
// page can answer. ZLV_DECLINED lets the upstream's answer through.
zlv_int_t
zlv_http_upstream_intercept_errors(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_uint_t status = u->headers_in.status_n;

    // Works without intercept_errors and without an error page configured for 404.
    if (status == ZLV_HTTP_NOT_FOUND && u->conf->intercept_404) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_NOT_FOUND);
        return ZLV_OK;
    }

    if (!u->conf->intercept_errors) {
        return ZLV_DECLINED;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->error_pages == nullptr) {
        return ZLV_DECLINED;
    }

    auto *err_page = (zlv_http_err_page_t *) clcf->error_pages->elts;

    for (zlv_uint_t i = 0; i < clcf->error_pages->nelts; i++) {
        if ((zlv_uint_t) err_page[i].status != status) {
            continue;
        }

        if (r->cache) {
            // The error page is served from here on: the status itself is
            // what the entry keeps.
            if (zlv_http_upstream_no_cache_test(r, u) != ZLV_OK) {
                zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return ZLV_OK;
            }

            if (u->cacheable) {
                zlv_time_t valid = r->cache->valid_sec;

                if (valid == 0) {
                    // The validity in the response's headers goes first; the configured one for
                    // this status is the fallback, turned from a duration into a point in time.
                    valid = zlv_http_file_cache_valid(u->conf->cache_valid, status);
                    if (valid) {
                        valid += zlv_time();
                    }
                }

                if (valid) {
                    r->cache->valid_sec = valid;
                    r->cache->error = status;
                }
            }

            zlv_http_file_cache_free(r->cache, u->pipe ? u->pipe->temp_file : nullptr);
        }

        // The client cannot authenticate without the challenge, and an error page would not have
        // it, so the upstream's headers are carried over by hand.
        if (status == ZLV_HTTP_UNAUTHORIZED && u->headers_in.www_authenticate) {
            zlv_http_header_elt_t **ph = &r->headers_out.www_authenticate;

            for (zlv_http_header_elt_t *h = u->headers_in.www_authenticate; h; h = h->next) {
                auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
                if (ho == nullptr) {
                    zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                    return ZLV_OK;
                }

                *ho = *h;
                // The copied pointer still leads into the upstream's list. It is cut here, and the
                // copies are chained to each other through ph.
                ho->next = nullptr;

                *ph = ho;
                ph = &ho->next;
            }
        }

        zlv_http_upstream_finalize_request(r, u, (zlv_int_t) status);
        return ZLV_OK;
    }

    return ZLV_DECLINED;
}

// Turns the parsed upstream header into the response header of the request, for live and cached
// answers alike. ZLV_OK means that the response can be sent; with any other result the request has
// been finalized or redirected already and the caller has to return.
zlv_int_t
zlv_http_upstream_process_headers(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_upstream_module);

    if (u->headers_in.no_cache || u->headers_in.expired) {
        u->cacheable = 0;
    }

    if (u->headers_in.x_accel_redirect
        && !(u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_XA_REDIRECT))
    {
        // ZLV_DECLINED makes finalization release everything of the upstream but leave the client
        // request open, because the redirect goes on with it.
        zlv_http_upstream_finalize_request(r, u, ZLV_DECLINED);

        zlv_list_part_t *part = &u->headers_in.headers.part;
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == nullptr) {
                    break;
                }

                part = part->next;
                h = (zlv_http_header_elt_t *) part->elts;
                i = 0;
            }

            // A hash of 0 marks a header as removed, so it is passed over here and in the copy
            // loop below.
            if (h[i].hash == 0) {
                continue;
            }

            auto *hh = (zlv_http_upstream_header_t *) zlv_hash_find(
                &umcf->headers_in_hash, h[i].hash, h[i].lowcase_key, h[i].key.len);

            // Just the headers marked for it survive the redirect; the target location produces
            // the rest of the response.
            if (hh && hh->redirect) {
                if (hh->copy_handler(r, &h[i], hh->conf) != ZLV_OK) {
                    zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                    return ZLV_DONE;
                }
            }
        }

        zlv_str_t uri = u->headers_in.x_accel_redirect->value;

        if (uri.data[0] == '@') {
            zlv_http_named_location(r, &uri);

        } else {
            zlv_str_t args;
            zlv_str_null(&args);
            zlv_uint_t flags = ZLV_HTTP_LOG_UNSAFE;

            if (zlv_http_parse_unsafe_uri(r, &uri, &args, flags) != ZLV_OK) {
                zlv_http_finalize_request(r, ZLV_HTTP_NOT_FOUND);
                return ZLV_DONE;
            }

            // The target is fetched anew without the client's body, so another method becomes GET.
            // HEAD is kept, since that client expects no body.
            if (r->method != ZLV_HTTP_HEAD) {
                r->method = ZLV_HTTP_GET;
                r->method_name = zlv_http_core_get_method;
            }

            zlv_http_internal_redirect(r, &uri, &args);
        }

        // Ends the upstream handler's hold on the request, which the redirect has taken over.
        zlv_http_finalize_request(r, ZLV_DONE);
        return ZLV_DONE;
    }

    zlv_list_part_t *part = &u->headers_in.headers.part;
    auto *h = (zlv_http_header_elt_t *) part->elts;

    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }

            part = part->next;
            h = (zlv_http_header_elt_t *) part->elts;
            i = 0;
        }

        if (h[i].hash == 0) {
            continue;
        }

        // Tested before the table of known headers, so hiding a header also keeps its copy handler
        // from running.
        if (zlv_hash_find(&u->conf->hide_headers_hash, h[i].hash, h[i].lowcase_key, h[i].key.len)) {
            continue;
        }

        auto *hh = (zlv_http_upstream_header_t *) zlv_hash_find(&umcf->headers_in_hash, h[i].hash,
                                                                h[i].lowcase_key, h[i].key.len);

        zlv_int_t rc;

        if (hh) {
            rc = hh->copy_handler(r, &h[i], hh->conf);

        } else {
            // A header without a handler is copied as it is, apart from the link to its neighbour
            // in the upstream's list.
            auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
            if (ho == nullptr) {
                rc = ZLV_ERROR;
            } else {
                *ho = h[i];
                ho->next = nullptr;
                rc = ZLV_OK;
            }
        }

        if (rc != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_BAD_GATEWAY);
            return ZLV_DONE;
        }
    }

    // An entry without a value has nothing to send; the zero hash takes it out of the output. The
    // date below is treated alike.
    if (r->headers_out.server && r->headers_out.server->value.data == nullptr) {
        r->headers_out.server->hash = 0;
    }

    if (r->headers_out.date && r->headers_out.date->value.data == nullptr) {
        r->headers_out.date->hash = 0;
    }

    r->headers_out.status = u->headers_in.status_n;
    r->headers_out.status_line = u->headers_in.status_line;

    r->headers_out.content_length_n = u->headers_in.content_length_n;

    // An answer that will not be cached comes from an upstream that could judge the client's
    // conditions itself, so they are not evaluated a second time here.
    r->disable_not_modified = !u->cacheable;

    if (u->conf->force_ranges) {
        r->allow_ranges = 1;
        r->single_range = 1;
    }

    // -1 stands for a body that ends with the connection. A protocol module that knows the length
    // puts it here for the unbuffered relay to count down.
    u->length = -1;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// The response body

// Decides the validity of a response about to be stored and writes the
// cache file header in front of the upstream header in the receive buffer.
void
zlv_http_upstream_cache_store_header(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_http_cache_t *c = r->cache;

    // The entry is written by the event pipe, so an unbuffered answer cannot be stored.
    if (!u->buffering || c->node == nullptr) {
        u->cacheable = 0;
        return;
    }

    // A time that the answer's own headers gave stands. Otherwise cache_valid decides by status,
    // and without a rule there the answer is not stored.
    if (c->valid_sec == 0) {
        zlv_time_t valid = zlv_http_file_cache_valid(u->conf->cache_valid, u->headers_in.status_n);

        if (valid) {
            c->valid_sec = zlv_time() + valid;
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http cacheable: %d",
                  c->valid_sec != 0);

    if (c->valid_sec == 0) {
        u->cacheable = 0;
        return;
    }

    c->date = zlv_time();
    // The cache file begins with the bytes of this buffer up to pos, so the body's offset is the
    // same in both. With 300 bytes for file header and key and an upstream header of 200, it is
    // 500.
    c->body_start = u->buffer.pos - u->buffer.start;

    if (u->headers_in.status_n == ZLV_HTTP_OK || u->headers_in.status_n == ZLV_HTTP_PARTIAL_CONTENT)
    {
        c->last_modified = u->headers_in.last_modified_time;

        if (u->headers_in.etag) {
            c->etag = u->headers_in.etag->value;
        } else {
            zlv_str_null(&c->etag);
        }

    } else {
        // The validators describe the entity of a 200 or 206. Kept for another status, they could
        // let a later conditional request confirm the wrong thing.
        c->last_modified = -1;
        zlv_str_null(&c->etag);
    }

    zlv_int_t rc = zlv_http_file_cache_set_header(r, u->buffer.start);

    if (rc != ZLV_OK) {
        // Offsets that the header's fields cannot hold, or no memory.
        u->cacheable = 0;
    }
}

// Sends the header and picks the way the body takes: the relay after a protocol switch, the
// unbuffered one, the event pipe, or none. From here on the status is fixed, so later failures can
// just cut the response short.
void
zlv_http_upstream_send_response(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_int_t rc = zlv_http_send_header(r);

    // A result above ZLV_OK is a status with which the header filters replaced the response, so
    // the upstream's body is no longer wanted.
    if (rc == ZLV_ERROR || rc > ZLV_OK || r->post_action) {
        zlv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->header_sent = 1;

    if (u->upgrade) {
        zlv_http_upstream_upgrade(r, u);
        return;
    }

    zlv_connection_t *c = r->connection;

    if (r->header_only) {
        if (!u->buffering || (!u->cacheable && !u->store)) {
            zlv_http_upstream_finalize_request(r, u, rc);
            return;
        }

        // The client gets no body, but the cache or the store needs it. The pipe is told that the
        // downstream has failed and reads on for the file alone.
        u->pipe->downstream_error = 1;
    }

    // The body's temporary file stays open until the request's pool goes:
    // its cleanup owns the handle and would close it a second time.

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (!u->buffering) {
        // A protocol module without a filter of its own gets the plain one, which passes on bytes
        // and counts them against u->length.
        if (u->input_filter == nullptr) {
            u->input_filter_init = zlv_http_upstream_non_buffered_filter_init;
            u->input_filter = zlv_http_upstream_non_buffered_filter;
            u->input_filter_ctx = r;
        }

        u->read_event_handler = zlv_http_upstream_process_non_buffered_upstream;
        r->write_event_handler = zlv_http_upstream_process_non_buffered_downstream;

        // A rate limit would hold back data that this mode is meant to deliver as it comes.
        r->limit_rate = 0;
        r->limit_rate_set = 1;

        if (u->input_filter_init(u->input_filter_ctx) == ZLV_ERROR) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }

        if (clcf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }

        ssize_t n = u->buffer.last - u->buffer.pos;

        // Body bytes that came along with the header. last is drawn back to pos because the input
        // filter moves it forward itself, as it does after a read: for 200 bytes it makes an
        // output buffer of them and advances last by 200.
        if (n) {
            u->buffer.last = u->buffer.pos;

            u->state->response_length += n;

            if (u->input_filter(u->input_filter_ctx, n) == ZLV_ERROR) {
                zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                return;
            }

            zlv_http_upstream_process_non_buffered_downstream(r);

        } else {
            // The header has been dealt with, so the whole buffer is free for the body.
            u->buffer.pos = u->buffer.start;
            u->buffer.last = u->buffer.start;

            // The body may be a long time coming, so the header is pushed out to the client now.
            if (zlv_http_send_special(r, ZLV_HTTP_FLUSH) == ZLV_ERROR) {
                zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                return;
            }

            zlv_http_upstream_process_non_buffered_upstream(r, u);
        }

        return;
    }

    // Buffered: through the event pipe.

    if (r->cache && u->cacheable) {
        // Has to precede the writing of the cache header, since after a bypass this call creates
        // the cache entry that the header is written for.
        if (zlv_http_upstream_no_cache_test(r, u) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }

        if (u->cacheable) {
            zlv_http_upstream_cache_store_header(r, u);
        }
    }

    // The claim on the entry is given up now, so that other requests need not wait for a response
    // that will not be stored.
    if (r->cache && !u->cacheable) {
        zlv_http_file_cache_free(r->cache, nullptr);
    }

    // A body without a reader was worth fetching for the file alone, and the checks above have
    // just ruled that out.
    if (r->header_only && !u->cacheable && !u->store) {
        zlv_http_upstream_finalize_request(r, u, 0);
        return;
    }

    zlv_event_pipe_t *p = u->pipe;

    p->output_filter = zlv_http_upstream_output_filter;
    p->output_ctx = r;
    p->tag = u->output.tag;
    p->bufs = u->conf->bufs;
    p->busy_size = (ssize_t) u->conf->busy_buffers_size;
    p->upstream = u->peer.connection;
    p->downstream = c;
    p->pool = r->pool;
    p->log = c->log;
    p->limit_rate = u->conf->limit_rate;
    p->limit_time = 0;
    p->limit_excess = 0;

    // The pipe makes no difference between the two: either way the whole body has to end up in the
    // temporary file.
    p->cacheable = u->cacheable || u->store;

    if (u->cacheable) {
        // The cache file header, key and upstream header go first.
        p->buf_to_file = (zlv_buf_t *) zlv_calloc_buf(r->pool);
        if (p->buf_to_file == nullptr) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }

        p->buf_to_file->start = u->buffer.start;
        p->buf_to_file->pos = u->buffer.start;
        p->buf_to_file->last = u->buffer.pos;
        p->buf_to_file->temporary = 1;
    }

    p->temp_file = (zlv_temp_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_temp_file_t));
    if (p->temp_file == nullptr) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    p->temp_file->file.fd = ZLV_INVALID_FILE;
    p->temp_file->file.log = c->log;
    p->temp_file->path = u->conf->temp_path;
    p->temp_file->pool = r->pool;

    if (p->cacheable) {
        // The file is to become a cache entry or a stored file, so it must not vanish together
        // with the request.
        p->temp_file->persistent = 1;

    } else {
        // Here the file is mere overflow for a client slower than the upstream, which is worth a
        // warning to whoever sizes the buffers.
        p->temp_file->log_level = ZLV_LOG_WARN;
        p->temp_file->warn = "an upstream response is buffered to a temporary file";
    }

    // Only the cache lookup marks a response cacheable, and it made the
    // request's cache state first.
    assert(!u->cacheable || r->cache != nullptr);

    // On the cache's own volume the final step is a rename; from another volume the file would
    // have to be copied.
    if (u->cacheable && !r->cache->file_cache->use_temp_path) {
        // Written next to the cache file, as "<name>.<number>".
        p->temp_file->path = r->cache->file_cache->path;
        p->temp_file->file.name = r->cache->file.name;
    }

    p->max_temp_file_size = (zlv_off_t) u->conf->max_temp_file_size;
    p->temp_file_write_size = (ssize_t) u->conf->temp_file_write_size;

    p->preread_bufs = zlv_alloc_chain_link(r->pool);
    if (p->preread_bufs == nullptr) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    p->preread_bufs->buf = &u->buffer;
    p->preread_bufs->next = nullptr;
    u->buffer.recycled = 1;

    // Has to be taken before last is drawn back below, or it would come out as 0.
    p->preread_size = u->buffer.last - u->buffer.pos;

    if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
        // A posted read could spoil a shadow buffer: one buffer at a time.
        p->single_buf = 1;
    }

    p->free_bufs = 1;

    // The pipe counts the pre-read bytes as read.
    u->buffer.last = u->buffer.pos;

    p->cyclic_temp_file = 0;

    p->read_timeout = u->conf->read_timeout;
    p->send_timeout = clcf->send_timeout;
    p->send_lowat = (ssize_t) clcf->send_lowat;
    p->send_min_rate = clcf->send_min_rate;

    // -1 until the protocol's input_filter_init knows better. zlv_http_upstream_process_request
    // accepts a close as the regular end of the body in this state.
    p->length = -1;
    p->last_in = &p->in;

    if (u->input_filter_init && u->input_filter_init(p->input_ctx) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    u->read_event_handler = zlv_http_upstream_process_upstream;
    r->write_event_handler = zlv_http_upstream_process_downstream;

    // Called directly because the first bytes of the body may be in the buffer already, and no
    // event would announce them.
    zlv_http_upstream_process_upstream(r, u);
}

// After a switch of protocols, bytes are relayed both ways without being interpreted. All four
// event handlers are replaced before the first relay call, and Nagle's algorithm is switched off
// on both sides if tcp_nodelay is on.
void
zlv_http_upstream_upgrade(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_connection_t *c = r->connection;

    if (r != r->main) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "connection upgrade in subrequest");
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    // The connection no longer carries HTTP and cannot take another request afterwards.
    r->keepalive = 0;
    c->log->action = (char *) "proxying upgraded connection";

    u->read_event_handler = zlv_http_upstream_upgraded_read_upstream;
    u->write_event_handler = zlv_http_upstream_upgraded_write_upstream;
    r->read_event_handler = zlv_http_upstream_upgraded_read_downstream;
    r->write_event_handler = zlv_http_upstream_upgraded_write_downstream;

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->tcp_nodelay) {
        if (zlv_tcp_nodelay(c) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }

        if (zlv_tcp_nodelay(u->peer.connection) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }
    }

    if (zlv_http_send_special(r, ZLV_HTTP_FLUSH) == ZLV_ERROR) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    // Bytes behind the upstream's header are relayed at once. The client's read event is posted as
    // well, since the client may have sent data of its own and this call serves one direction.
    if (u->peer.connection->read->ready || u->buffer.pos != u->buffer.last) {
        zlv_post_event(c->read, &zlv_posted_events);
        zlv_http_upstream_process_upgraded(r, 1, 1);
        return;
    }

    zlv_http_upstream_process_upgraded(r, 0, 1);
}

// This handler and the three after it translate an event into a direction. The first argument
// tells whether data comes from the upstream, the second whether to begin with a write. A writable
// client means that upstream data can move on, hence 1 and 1 there.
void
zlv_http_upstream_upgraded_read_downstream(zlv_http_request_t *r)
{
    zlv_http_upstream_process_upgraded(r, 0, 0);
}

void
zlv_http_upstream_upgraded_write_downstream(zlv_http_request_t *r)
{
    zlv_http_upstream_process_upgraded(r, 1, 1);
}

void
zlv_http_upstream_upgraded_read_upstream(zlv_http_request_t *r, zlv_http_upstream_t *)
{
    zlv_http_upstream_process_upgraded(r, 1, 0);
}

void
zlv_http_upstream_upgraded_write_upstream(zlv_http_request_t *r, zlv_http_upstream_t *)
{
    zlv_http_upstream_process_upgraded(r, 0, 1);
}

// Moves data in one direction: reads from src into that direction's buffer and sends to dst until
// neither makes progress. Then it tests for the end and sets the timers of both sides. Upstream
// data goes through u->buffer, client data through u->from_client.
void
zlv_http_upstream_process_upgraded(zlv_http_request_t *r, zlv_uint_t from_upstream,
                                   zlv_uint_t do_write)
{
    zlv_connection_t *c = r->connection;
    zlv_http_upstream_t *u = r->upstream;
    zlv_connection_t *upstream = u->peer.connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream process upgraded, fu:%ui",
                  from_upstream);

    zlv_event_t *downstream_wev = c->write;
    zlv_event_t *upstream_wev = upstream->write;

    if (downstream_wev->timedout) {
        c->timedout = 1;
        zlv_connection_error(c, ZLV_ETIMEDOUT, "client timed out");
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (upstream->read->timedout || upstream_wev->timedout) {
        zlv_connection_error(c, ZLV_ETIMEDOUT, "upstream timed out");
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    zlv_connection_t *src, *dst;
    zlv_buf_t *b;

    if (from_upstream) {
        src = upstream;
        dst = c;
        b = &u->buffer;

    } else {
        src = c;
        dst = upstream;
        b = &u->from_client;

        if (b->start == nullptr) {
            // Bytes the client sent right after its request header go
            // first; they are copied, so that every read from the client
            // lands in this one buffer (a read posted to the completion
            // port must find its buffer where it left it).
            size_t pipelined = r->header_in->last - r->header_in->pos;
            // With a buffer_size of 4096 and 6000 bytes already received, the buffer gets 6000. It
            // is then full, and reading from the client resumes after the first complete send.
            size_t size = zlv_max(u->conf->buffer_size, pipelined);

            b->start = (u_char *) zlv_palloc(r->pool, size);
            if (b->start == nullptr) {
                zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                return;
            }

            b->pos = b->start;
            b->last = zlv_cpymem(b->start, r->header_in->pos, pipelined);
            b->end = b->start + size;
            b->temporary = 1;
            b->tag = u->output.tag;

            r->header_in->pos = r->header_in->last;

            if (pipelined) {
                do_write = 1;
            }
        }
    }

    // Compared after the loop with the new counts: a send timeout is renewed when bytes have gone
    // out.
    zlv_off_t sent_to_upstream = upstream->sent;
    zlv_off_t sent_to_client = c->sent;

    // The response header (and the flush) went out through the filters; a
    // raw send must wait until they are gone, or under the completion port
    // it would collect their completion as its own.
    bool dst_busy = false;

    if (dst == c && (r->out || c->buffered)) {
        if (zlv_http_output_filter(r, nullptr) == ZLV_ERROR) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }

        // Just the sending waits; the loop below still reads until the buffer is full.
        dst_busy = r->out || c->buffered;
    }

    for (;;) {
        if (do_write && !dst_busy) {
            size_t size = b->last - b->pos;

            if (size && dst->write->ready) {
                ssize_t n = dst->send(dst, b->pos, size);

                if (n == ZLV_ERROR) {
                    zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                    return;
                }

                if (n > 0) {
                    b->pos += n;

                    // Rewinding makes the whole buffer available again; without it the space
                    // behind last would run out for good. After a partial send the rest keeps its
                    // place.
                    if (b->pos == b->last && !zlv_http_upstream_read_pending(src)) {
                        b->pos = b->start;
                        b->last = b->start;
                    }
                }
            }
        }

        size_t size = b->end - b->last;

        if (size && src->read->ready) {
            ssize_t n = src->recv(src, b->last, size);

            if (n == ZLV_AGAIN || n == 0) {
                break;
            }

            if (n > 0) {
                // The bytes just read are offered to dst in the next pass, even if the call began
                // as a read event with do_write 0.
                do_write = 1;
                b->last += n;

                if (from_upstream) {
                    u->state->bytes_received += n;
                }

                continue;
            }

            // A read error is treated like a close, so the bytes received before it are still
            // passed on before the relay ends.
            if (n == ZLV_ERROR) {
                src->read->eof = 1;
            }
        }

        break;
    }

    // The relay is over when one side has closed and all its data has been passed on, or when both
    // have closed, whatever is still left in the buffers.
    if ((upstream->read->eof && u->buffer.pos == u->buffer.last)
        || (c->read->eof && u->from_client.pos == u->from_client.last)
        || (c->read->eof && upstream->read->eof))
    {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream upgraded done");
        zlv_http_upstream_finalize_request(r, u, 0);
        return;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (zlv_handle_write_event(upstream_wev, u->conf->send_lowat) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    if (upstream_wev->active && !upstream_wev->ready) {
        // Renewed if this call sent something or no timer runs. Renewing it regardless would let
        // traffic in the other direction hide a peer that takes no data.
        if (upstream->sent != sent_to_upstream || !upstream_wev->timer_set) {
            zlv_event_add_timer(upstream_wev, u->conf->send_timeout);
        }

    } else if (upstream_wev->timer_set) {
        zlv_event_del_timer(upstream_wev);
    }

    if (zlv_handle_read_event(upstream->read, 0) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    if (upstream->read->active && !upstream->read->ready) {
        // Renewed on each pass, whichever side caused it, so data in either direction keeps the
        // tunnel from running into read_timeout.
        zlv_event_add_timer(upstream->read, u->conf->read_timeout);

    } else if (upstream->read->timer_set) {
        zlv_event_del_timer(upstream->read);
    }

    if (zlv_handle_write_event(downstream_wev, clcf->send_lowat) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    if (downstream_wev->active && !downstream_wev->ready) {
        zlv_http_send_timeout(r, c->sent - sent_to_client);

    } else if (downstream_wev->timer_set) {
        zlv_event_del_timer(downstream_wev);
    }
}

void
zlv_http_upstream_process_non_buffered_downstream(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_http_upstream_t *u = r->upstream;
    zlv_event_t *wev = c->write;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream process non buffered downstream");

    c->log->action = (char *) "sending to client";

    if (wev->timedout) {
        c->timedout = 1;
        zlv_connection_error(c, ZLV_ETIMEDOUT, "client timed out");
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    zlv_http_upstream_process_non_buffered_request(r, 1);
}

void
zlv_http_upstream_process_non_buffered_upstream(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_connection_t *c = u->peer.connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream process non buffered upstream");

    c->log->action = (char *) "reading upstream";

    if (c->read->timedout) {
        zlv_connection_error(c, ZLV_ETIMEDOUT, "upstream timed out");
        // The response header is out already, so this status is not shown to the client;
        // finalization turns it into a connection that closes early.
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    zlv_http_upstream_process_non_buffered_request(r, 0);
}

// Takes turns between sending to the client and reading from the upstream through the single
// buffer u->buffer. It is refilled from its start after the client has taken all of it, so a slow
// client slows the upstream down.
void
zlv_http_upstream_process_non_buffered_request(zlv_http_request_t *r, zlv_uint_t do_write)
{
    zlv_http_upstream_t *u = r->upstream;
    zlv_connection_t *downstream = r->connection;
    zlv_connection_t *upstream = u->peer.connection;

    zlv_buf_t *b = &u->buffer;

    // With length 0 the body is complete. The request is ended in the write part, so that part has
    // to run even if the call came from a read event.
    do_write = do_write || u->length == 0;

    zlv_off_t sent = downstream->sent;

    for (;;) {
        if (do_write) {
            if (u->out_bufs || u->busy_bufs || downstream->buffered) {
                zlv_int_t rc = zlv_http_output_filter(r, u->out_bufs);

                if (rc == ZLV_ERROR) {
                    zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                    return;
                }

                // Sent buffers go to free_bufs, from where the input filter takes them again;
                // unsent ones move to busy_bufs, and out_bufs is left empty.
                zlv_chain_update_chains(r->pool, &u->free_bufs, &u->busy_bufs, &u->out_bufs,
                                        u->output.tag);
            }

            if (u->busy_bufs == nullptr) {
                // The end is judged after the client has taken everything. A close is regular for
                // a body of unknown length; with 100 bytes still due, it falls through to the
                // error below.
                if (u->length == 0 || (upstream->read->eof && u->length == -1)) {
                    zlv_http_upstream_finalize_request(r, u, 0);
                    return;
                }

                if (upstream->read->eof) {
                    zlv_log_error(ZLV_LOG_ERR, upstream->log, 0,
                                  "upstream prematurely closed connection");

                    zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_BAD_GATEWAY);
                    return;
                }

                if (upstream->read->error || u->error) {
                    zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_BAD_GATEWAY);
                    return;
                }

                if (!zlv_http_upstream_read_pending(upstream)) {
                    b->pos = b->start;
                    b->last = b->start;
                }
            }
        }

        size_t size = b->end - b->last;

        if (size && upstream->read->ready) {
            ssize_t n = upstream->recv(upstream, b->last, size);

            if (n == ZLV_AGAIN) {
                break;
            }

            if (n > 0) {
                u->state->bytes_received += n;
                u->state->response_length += n;

                if (u->input_filter(u->input_filter_ctx, n) == ZLV_ERROR) {
                    zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
                    return;
                }
            }

            // Also reached when recv reported a close or an error, so that the next pass gets to
            // the tests above that end the request.
            do_write = 1;

            continue;
        }

        break;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    // The client connection's events belong to the request that is sending at the moment. A
    // subrequest whose turn has not come must leave them alone.
    if (downstream->data == r) {
        if (zlv_handle_write_event(downstream->write, clcf->send_lowat) != ZLV_OK) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }
    }

    if (downstream->write->active && !downstream->write->ready) {
        zlv_http_send_timeout(r, downstream->sent - sent);

    } else if (downstream->write->timer_set) {
        zlv_event_del_timer(downstream->write);
    }

    if (zlv_handle_read_event(upstream->read, 0) != ZLV_OK) {
        zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        return;
    }

    if (upstream->read->active && !upstream->read->ready) {
        zlv_event_add_timer(upstream->read, u->conf->read_timeout);

    } else if (upstream->read->timer_set) {
        zlv_event_del_timer(upstream->read);
    }
}

// Fits the HTTP output filter to the pipe, which knows its receiver just as an untyped context.
zlv_int_t
zlv_http_upstream_output_filter(void *data, zlv_chain_t *chain)
{
    auto *r = (zlv_http_request_t *) data;

    zlv_int_t rc = zlv_http_output_filter(r, chain);

    return rc;
}

void
zlv_http_upstream_process_downstream(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_http_upstream_t *u = r->upstream;
    zlv_event_pipe_t *p = u->pipe;
    zlv_event_t *wev = c->write;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream process downstream");

    c->log->action = (char *) "sending to client";

    if (wev->timedout) {
        // A client timeout does not end the request here. zlv_http_upstream_process_request
        // decides that, as a cached or stored response is still read to its end.
        p->downstream_error = 1;
        c->timedout = 1;
        zlv_connection_error(c, ZLV_ETIMEDOUT, "client timed out");

    } else {
        // Sending is paused by a rate limit and its timer has not run out, so the event is armed
        // and the pipe is left alone.
        if (wev->delayed) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http downstream delayed");

            if (zlv_handle_write_event(wev, (size_t) p->send_lowat) != ZLV_OK) {
                zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            }

            return;
        }

        // The 1 makes the pipe begin with writing to the client;
        // zlv_http_upstream_process_upstream passes 0 to begin with reading.
        if (zlv_event_pipe(p, 1) == ZLV_ABORT) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }
    }

    zlv_http_upstream_process_request(r, u);
}

void
zlv_http_upstream_process_upstream(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_event_pipe_t *p = u->pipe;
    zlv_connection_t *c = u->peer.connection;
    zlv_event_t *rev = c->read;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream process upstream");

    c->log->action = (char *) "reading upstream";

    if (rev->timedout) {
        // The timeout goes on as an upstream error, on which zlv_http_upstream_process_request
        // drops an unfinished cache entry and ends the response.
        p->upstream_error = 1;
        zlv_connection_error(c, ZLV_ETIMEDOUT, "upstream timed out");

    } else {
        if (rev->delayed) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http upstream delayed");

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            }

            return;
        }

        if (zlv_event_pipe(p, 0) == ZLV_ABORT) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
            return;
        }
    }

    zlv_http_upstream_process_request(r, u);
}

// Moves a complete 200 response's temporary file to the path that
// `*_store` names (the URI under root or alias, or the configured script),
// creating the directories on the way; any failure only skips storing.
void
zlv_http_upstream_store(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_temp_file_t *tf = u->pipe->temp_file;

    if (tf->file.fd == ZLV_INVALID_FILE) {
        // The body was empty: nothing was written, so an empty file stands in.
        tf = (zlv_temp_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_temp_file_t));
        if (tf == nullptr) {
            return;
        }

        tf->file.fd = ZLV_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = u->conf->temp_path;
        tf->pool = r->pool;
        tf->persistent = 1;

        if (zlv_create_temp_file(&tf->file, tf->path, tf->pool, tf->persistent, tf->clean,
                                 tf->access)
            != ZLV_OK)
        {
            return;
        }

        u->pipe->temp_file = tf;
    }

    zlv_ext_rename_file_t ext;
    ext.access = u->conf->store_access;
    ext.path_access = u->conf->store_access;
    ext.time = -1;
    // Missing directories are made on the way, and a file that could not be moved is removed.
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;
    ext.fd = tf->file.fd;

    // A date that parses becomes the file's modification time. Without one, -1 leaves the time as
    // it is.
    if (u->headers_in.last_modified) {
        zlv_time_t lm = zlv_parse_http_time(u->headers_in.last_modified->value.data,
                                            u->headers_in.last_modified->value.len);
        if (lm != ZLV_ERROR) {
            ext.time = lm;
        }
    }

    zlv_str_t path;

    if (u->conf->store_lengths == nullptr) {
        size_t root;
        if (zlv_http_map_uri_to_path(r, &path, &root, 0) == nullptr) {
            return;
        }

    } else {
        if (zlv_http_script_run(r, &path, u->conf->store_lengths->elts, 0,
                                u->conf->store_values->elts)
            == nullptr)
        {
            return;
        }
    }

    // Both ways of building the path count the terminating zero, which is not part of the name.
    path.len--;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "upstream stores \"%s\" to \"%s\"",
                  tf->file.name.data, path.data);

    (void) zlv_ext_rename_file(&tf->file.name, &path, &ext);

    // Cleared so that finalization, which deletes the temporary file while this flag is set,
    // leaves the stored one alone.
    u->store = 0;
}

// Runs after each pass of the pipe, from the client's side or the upstream's, and acts on the
// flags it left. The file is stored or the cache entry completed first, and then the request is
// ended, since finalization releases both.
void
zlv_http_upstream_process_request(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    zlv_event_pipe_t *p = u->pipe;

    if (u->peer.connection) {
        if (u->store) {
            if (p->upstream_eof || p->upstream_done) {
                zlv_temp_file_t *tf = p->temp_file;

                // Complete means that the protocol announced the end, or that the connection
                // closed with no length outstanding. A Content-Length must also match the file:
                // 1000 announced and 600 written is not stored.
                if (u->headers_in.status_n == ZLV_HTTP_OK && (p->upstream_done || p->length == -1)
                    && (u->headers_in.content_length_n == -1
                        || u->headers_in.content_length_n == tf->offset))
                {
                    zlv_http_upstream_store(r, u);
                }
            }
        }

        if (u->cacheable && r->cache) {
            zlv_temp_file_t *tf = p->temp_file;

            if (p->upstream_done) {
                zlv_http_file_cache_update(r, tf);

            } else if (p->upstream_eof) {
                // A close ends the body only when nothing more was due: a
                // response cut short is never stored.
                zlv_off_t body = tf->offset - (zlv_off_t) r->cache->body_start;

                // The offset also counts the cache header, key and upstream header. With an offset
                // of 1500 and a body_start of 500, the body is 1000 bytes, which is what has to
                // match Content-Length.
                if (p->length == -1
                    && (u->headers_in.content_length_n == -1
                        || u->headers_in.content_length_n == body))
                {
                    zlv_http_file_cache_update(r, tf);

                } else {
                    zlv_http_file_cache_free(r->cache, tf);
                }

            } else if (p->upstream_error) {
                zlv_http_file_cache_free(r->cache, tf);
            }
        }

        if (p->upstream_done || p->upstream_eof || p->upstream_error) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream exit: %p",
                          p->out);

            // Without an announced length the close is the regular end. If bytes were still due,
            // the 502 below makes finalization cut the client's response short.
            if (p->upstream_done || (p->upstream_eof && p->length == -1)) {
                zlv_http_upstream_finalize_request(r, u, 0);
                return;
            }

            if (p->upstream_eof) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed connection");
            }

            zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_BAD_GATEWAY);
            return;
        }
    }

    if (p->downstream_error) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http upstream downstream error");

        // With the client gone the rest of the body is of use to the cache or the store alone;
        // otherwise the upstream connection is closed now.
        if (!u->cacheable && !u->store && u->peer.connection) {
            zlv_http_upstream_finalize_request(r, u, ZLV_ERROR);
        }
    }
}

// ---------------------------------------------------------------------------
// Next upstream and finalization

void
zlv_http_upstream_next(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_uint_t ft)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http next upstream, %xi", ft);

    // A non-null sockaddr means that a peer is held from the balancer. It is cleared after the
    // release, so finalization does not give the same peer back again.
    if (u->peer.sockaddr) {
        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }

        u->peer.free(&u->peer, u->peer.data, zlv_http_upstream_peer_state(u, ft));
        u->peer.sockaddr = nullptr;
    }

    if (ft == ZLV_HTTP_UPSTREAM_FT_TIMEOUT) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, ZLV_ETIMEDOUT, "upstream timed out");
    }

    if (u->peer.cached && ft == ZLV_HTTP_UPSTREAM_FT_ERROR) {
        // A kept connection that failed does not use up a try.
        u->peer.tries++;
    }

    // The status for the log, and for the client if no further attempt follows. A timeout gives
    // 504; a failed connect and an invalid header have no case of their own and give 502.
    zlv_uint_t status;

    switch (ft) {
    case ZLV_HTTP_UPSTREAM_FT_TIMEOUT:
    case ZLV_HTTP_UPSTREAM_FT_HTTP_504:
        status = ZLV_HTTP_GATEWAY_TIME_OUT;
        break;

    case ZLV_HTTP_UPSTREAM_FT_HTTP_500:
        status = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        break;

    case ZLV_HTTP_UPSTREAM_FT_HTTP_503:
        status = ZLV_HTTP_SERVICE_UNAVAILABLE;
        break;

    case ZLV_HTTP_UPSTREAM_FT_HTTP_403:
        status = ZLV_HTTP_FORBIDDEN;
        break;

    case ZLV_HTTP_UPSTREAM_FT_HTTP_404:
        status = ZLV_HTTP_NOT_FOUND;
        break;

    case ZLV_HTTP_UPSTREAM_FT_HTTP_429:
        status = ZLV_HTTP_TOO_MANY_REQUESTS;
        break;

    default:
        status = ZLV_HTTP_BAD_GATEWAY;
    }

    // Nobody is waiting for the answer any more, so no further peer is bothered.
    if (r->connection->error) {
        zlv_http_upstream_finalize_request(r, u, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    u->state->status = status;

    zlv_msec_t timeout = u->conf->next_upstream_timeout;

    // Added after the peer's release and the switch above, both of which compare ft with single
    // kinds of failure.
    if (u->request_sent && zlv_http_upstream_non_idempotent(r)) {
        ft |= ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
    }

    // All bits of ft have to be in the setting. A POST that fails with an error after sending
    // began needs the error and the non-idempotent bits to be repeated; before the first byte the
    // error bit is enough.
    if (u->peer.tries == 0 || ((u->conf->next_upstream & ft) != ft)
        || (u->request_sent && r->request_body_no_buffering)
        || (timeout && zlv_current_msec - u->peer.start_time >= timeout))
    {
        if (zlv_http_upstream_cache_stale(r, u, ft & ~ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT, false)) {
            return;
        }

        zlv_http_upstream_finalize_request(r, u, (zlv_int_t) status);
        return;
    }

    if (u->peer.connection) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "close http upstream connection: %d", (int) u->peer.connection->fd);

        if (u->peer.connection->ssl) {
            // The connection has failed, so the TLS layer neither sends a close notify nor waits
            // for one.
            u->peer.connection->ssl->no_wait_shutdown = 1;
            u->peer.connection->ssl->no_send_shutdown = 1;

            (void) zlv_ssl_shutdown(u->peer.connection);
        }

        // The pool belongs to the connection and not to the request, so it has to go together with
        // it, and before the connection structure is given up.
        if (u->peer.connection->pool) {
            zlv_destroy_pool(u->peer.connection->pool);
        }

        zlv_close_connection(u->peer.connection);
        u->peer.connection = nullptr;
    }

    // If the next peer fails at once, this call leads back here; the limits tested above end the
    // chain.
    zlv_http_upstream_connect(r, u);
}

// Runs when the request goes away, or gets a new upstream, while this one is unfinished. ZLV_DONE
// releases everything without producing an answer.
void
zlv_http_upstream_cleanup(void *data)
{
    auto *r = (zlv_http_request_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "cleanup http upstream request: \"%V\"", &r->uri);

    zlv_http_upstream_finalize_request(r, r->upstream, ZLV_DONE);
}

// The way out for an upstream. It completes the last attempt's record, lets the protocol module
// and the cache finish, returns the peer, closes the connection and then ends the client's
// response according to how much has been sent. rc is 0 after a complete body, ZLV_DECLINED to
// keep the client request open, otherwise an error, a status or ZLV_DONE.
void
zlv_http_upstream_finalize_request(zlv_http_request_t *r, zlv_http_upstream_t *u, zlv_int_t rc)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "finalize http upstream request: %i",
                  rc);

    if (u->cleanup == nullptr) {
        // The request was already finalized.
        zlv_http_finalize_request(r, ZLV_DONE);
        return;
    }

    // Disarmed before anything else, because the calls below can end the request and lead back
    // here.
    u->cleanup->handler = nullptr;
    u->cleanup = nullptr;

    if (u->resolved && u->resolved->ctx) {
        zlv_resolve_name_done(u->resolved->ctx);
        u->resolved->ctx = nullptr;
    }

    if (u->state && u->state->response_time == (zlv_msec_t) -1) {
        u->state->response_time = zlv_current_msec - u->start_time;

        // The pipe counts body bytes itself, including those that came with the header, which
        // zlv_http_upstream_process_header has counted already. With 500 bytes counted there, 200
        // of them body, and a read_length of 1200, the total is 500 + 1200 - 200 = 1500.
        if (u->pipe && u->pipe->read_length) {
            u->state->bytes_received += u->pipe->read_length - (zlv_off_t) u->pipe->preread_size;
            u->state->response_length = u->pipe->read_length;
        }

        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }
    }

    u->finalize_request(r, rc);

    if (r->cache) {
        // Nothing has been sent, so this 502 or 504 is the answer. With a cache_valid rule for it
        // the bare status is kept in the cache for that time, which spares a failing back end.
        if (u->cacheable && !u->header_sent
            && (rc == ZLV_HTTP_BAD_GATEWAY || rc == ZLV_HTTP_GATEWAY_TIME_OUT))
        {
            if (zlv_http_upstream_no_cache_test(r, u) != ZLV_OK) {
                u->cacheable = 0;
            }

            zlv_time_t valid = zlv_http_file_cache_valid(u->conf->cache_valid, (zlv_uint_t) rc);

            if (u->cacheable && valid) {
                r->cache->valid_sec = zlv_time() + valid;
                r->cache->error = (zlv_uint_t) rc;
            }
        }

        zlv_http_file_cache_free(r->cache, u->pipe ? u->pipe->temp_file : nullptr);
    }

    // Given back before the connection is closed, so that a balancer which keeps connections can
    // take it over; the test below finds u->peer.connection null then.
    if (u->peer.free && u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, u->peer_state);
        u->peer.sockaddr = nullptr;
    }

    if (u->peer.connection) {
        if (u->peer.connection->ssl) {
            // A response that ended early leaves the TLS state unknown:
            // no close notify, no wait for the peer's.
            u->peer.connection->ssl->no_wait_shutdown = 1;

            (void) zlv_ssl_shutdown(u->peer.connection);
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "close http upstream connection: %d", (int) u->peer.connection->fd);

        if (u->peer.connection->pool) {
            zlv_destroy_pool(u->peer.connection->pool);
        }

        zlv_close_connection(u->peer.connection);
    }

    u->peer.connection = nullptr;

    // The pipe lives as long as the request and must not keep pointing to the closed connection.
    if (u->pipe) {
        u->pipe->upstream = nullptr;
    }

    if (u->store && u->pipe && u->pipe->temp_file
        && u->pipe->temp_file->file.fd != ZLV_INVALID_FILE) {
        // A response that was not stored leaves no file behind.
        if (zlv_delete_file(u->pipe->temp_file->file.name.data) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, zlv_errno,
                          zlv_delete_file_n " \"%s\" failed", u->pipe->temp_file->file.name.data);
        }
    }

    // The handlers that watched the client worked on the upstream, which has now been released, so
    // they must not run again.
    r->read_event_handler = zlv_http_block_reading;

    if (rc == ZLV_DECLINED) {
        return;
    }

    r->connection->log->action = (char *) "sending to client";

    // As long as no header is out, rc can still become a regular response or an error page. After
    // a client timeout or a client that left there is no point in completing the body.
    if (!u->header_sent || rc == ZLV_HTTP_REQUEST_TIME_OUT || rc == ZLV_HTTP_CLIENT_CLOSED_REQUEST)
    {
        zlv_http_finalize_request(r, rc);
        return;
    }

    bool flush = false;

    // The client already has another status, so the error can show itself just by breaking off the
    // response.
    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        rc = ZLV_ERROR;
        flush = true;
    }

    // No body is expected or nobody takes it, so no end marker is sent.
    if (r->header_only || (u->pipe && u->pipe->downstream_error)) {
        zlv_http_finalize_request(r, rc);
        return;
    }

    if (rc == 0) {
        // Trailers follow the body and have to be in the list before the final marker goes out.
        // Hidden names are left out as in the header.
        if (u->conf->pass_trailers && u->headers_in.trailers.part.elts) {
            zlv_list_part_t *part = &u->headers_in.trailers.part;
            auto *h = (zlv_http_header_elt_t *) part->elts;

            for (zlv_uint_t i = 0; /* void */; i++) {
                if (i >= part->nelts) {
                    if (part->next == nullptr) {
                        break;
                    }

                    part = part->next;
                    h = (zlv_http_header_elt_t *) part->elts;
                    i = 0;
                }

                if (zlv_hash_find(&u->conf->hide_headers_hash, h[i].hash, h[i].lowcase_key,
                                  h[i].key.len)) {
                    continue;
                }

                auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.trailers);
                if (ho == nullptr) {
                    zlv_http_finalize_request(r, ZLV_ERROR);
                    return;
                }

                *ho = h[i];
            }
        }

        rc = zlv_http_send_special(r, ZLV_HTTP_LAST);

    } else if (flush) {
        // A response cut short: the client must see the connection close
        // without the end marker, never a complete-looking message.
        r->keepalive = 0;
        rc = zlv_http_send_special(r, ZLV_HTTP_FLUSH);
        rc = ZLV_ERROR;
    }

    zlv_http_finalize_request(r, rc);
}

} // namespace

// Collects pointers to the location's TLS settings, so that the shared TLS code can work without
// knowing the HTTP configuration type. Nothing is copied: the view refers to conf itself, which
// has to outlive it.
zlv_upstream_ssl_view_t
zlv_http_upstream_ssl_view(zlv_http_upstream_conf_t *conf)
{
    zlv_upstream_ssl_view_t v = {};

    v.prefix = &conf->module;
    v.ssl = &conf->ssl;
    v.session_reuse = &conf->ssl_session_reuse;
    v.name = &conf->ssl_name;
    v.server_name = &conf->ssl_server_name;
    v.verify = &conf->ssl_verify;
    v.certificate = &conf->ssl_certificate;
    v.certificate_key = &conf->ssl_certificate_key;
    v.passwords = &conf->ssl_passwords;

    return v;
}

// ---------------------------------------------------------------------------
// Shared helpers

zlv_int_t
zlv_http_upstream_non_buffered_filter_init(void *)
{
    // There is nothing to prepare: u->length already has its value from the processing of the
    // headers.
    return ZLV_OK;
}

// Wraps the bytes just read in a buffer at the end of out_bufs, without copying them, and counts
// them against u->length when that is known. The caller leaves u->buffer.last where the bytes
// begin; it is moved on here.
zlv_int_t
zlv_http_upstream_non_buffered_filter(void *data, ssize_t bytes)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;

    // The body was complete before these bytes. last stays where it is, so they are dropped and
    // can be overwritten.
    if (u->length == 0) {
        zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in \"Content-Length\" header");
        return ZLV_OK;
    }

    zlv_chain_t **ll;
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) {
        // find the end
    }

    zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    *ll = cl;

    // flush makes the output filters pass each piece on at once instead of collecting more.
    cl->buf->flush = 1;
    cl->buf->memory = 1;

    zlv_buf_t *b = &u->buffer;

    cl->buf->pos = b->last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    if (u->length == -1) {
        return ZLV_OK;
    }

    // With 100 bytes due and 130 read, the output buffer is cut to 100 and the length becomes 0,
    // while last has moved over all 130.
    if (bytes > u->length) {
        zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in \"Content-Length\" header");

        cl->buf->last = cl->buf->pos + u->length;
        u->length = 0;

        return ZLV_OK;
    }

    u->length -= bytes;

    return ZLV_OK;
}

// Empties headers_in for another answer. The first call creates the two lists; later calls keep
// each list's first block of memory and reset everything else, so retries do not allocate new
// ones.
zlv_int_t
zlv_http_upstream_clear_headers(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    if (u->headers_in.headers.part.elts == nullptr) {
        if (zlv_list_init(&u->headers_in.headers, r->pool, 8, sizeof(zlv_http_header_elt_t))
            != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_list_init(&u->headers_in.trailers, r->pool, 2, sizeof(zlv_http_header_elt_t))
            != ZLV_OK) {
            return ZLV_ERROR;
        }

    } else {
        zlv_list_t headers = u->headers_in.headers;
        zlv_list_t trailers = u->headers_in.trailers;

        // Clearing the structure would also lose the lists' memory, so both are held in local
        // copies across it.
        zlv_memzero(&u->headers_in, sizeof(zlv_http_upstream_headers_in_t));

        u->headers_in.headers = headers;
        u->headers_in.trailers = trailers;

        u->headers_in.headers.part.nelts = 0;
        u->headers_in.headers.part.next = nullptr;
        // last pointed to a later part if the previous answer had many headers. Those parts are
        // cut off here, so the next push must go to the first one again.
        u->headers_in.headers.last = &u->headers_in.headers.part;

        u->headers_in.trailers.part.nelts = 0;
        u->headers_in.trailers.part.next = nullptr;
        u->headers_in.trailers.last = &u->headers_in.trailers.part;
    }

    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    return ZLV_OK;
}

// Adds the peer in use to an error message. Before a peer has been chosen its name is null, and
// buf is returned unchanged, which adds nothing.
u_char *
zlv_http_upstream_log_error(zlv_http_request_t *r, u_char *buf, size_t len)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u == nullptr || u->peer.name == nullptr) {
        return buf;
    }

    return zlv_snprintf(buf, len, ", upstream: \"%V%V%V\"", &u->schema, u->peer.name, &u->uri);
}
