// zlv_http_write_filter_module.cpp -- the last step of the body chain: it
// collects what the filters above pass down in the request's `out` chain,
// decides when to send, applies the request's rate limit and the per-call
// send limit, calls the connection's chain sender and frees what went out.
//
// Small writes are held back until `postpone_output` bytes have gathered,
// unless a flush or the last buffer asks for them. The connection's
// ZLV_HTTP_WRITE_BUFFERED bit tells finalization that data is still
// pending here.
// `sendfile_max_chunk` bounds one send so that one fast client cannot hold
// the loop; what is left is posted to the next loop pass instead of being
// sent in a loop here.
//
// The rate arithmetic: `limit_rate_excess` is how far the connection is
// ahead of the rate (bytes), drained by `limit_rate` bytes a second since
// `limit_rate_last`. The first `limit_rate_after` bytes and one second's
// worth go out at once; afterwards sending waits whenever the connection is
// more than half a second's worth ahead.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

zlv_int_t zlv_http_write_filter(zlv_http_request_t *r, zlv_chain_t *in);

namespace {

zlv_int_t zlv_http_write_filter_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_write_filter_module_ctx = {
    nullptr,                    // preconfiguration
    zlv_http_write_filter_init, // postconfiguration
    nullptr,                    // create main configuration
    nullptr,                    // init main configuration
    nullptr,                    // create server configuration
    nullptr,                    // merge server configuration
    nullptr,                    // create location configuration
    nullptr,                    // merge location configuration
};

zlv_command_t zlv_http_write_filter_commands[] = {zlv_null_command};

struct zlv_http_write_sums_t {
    zlv_off_t size;
    zlv_uint_t flush;
    zlv_uint_t sync;
    zlv_uint_t last;
};

// Checks one buffer and adds it to the sums; ZLV_ERROR for a buffer that
// no filter should have produced.
zlv_int_t
zlv_http_write_filter_count(zlv_connection_t *c, zlv_buf_t *b, const char *which,
                            zlv_http_write_sums_t *s)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0,
                  "write %s buf t:%d f:%d %p, pos %p, size: %z file: %O, size: %O", which,
                  (int) b->temporary, (int) b->in_file, b->start, b->pos,
                  (size_t) (b->last - b->pos), b->file_pos, b->file_last - b->file_pos);

    zlv_off_t size = zlv_buf_size(b);

    if (size == 0 && !zlv_buf_special(b)) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0,
                      "zero size buf in writer t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      (int) b->temporary, (int) b->recycled, (int) b->in_file, b->start, b->pos,
                      b->last, b->file, b->file_pos, b->file_last);
        return ZLV_ERROR;
    }

    if (size < 0) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0,
                      "negative size buf in writer t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      (int) b->temporary, (int) b->recycled, (int) b->in_file, b->start, b->pos,
                      b->last, b->file, b->file_pos, b->file_last);
        return ZLV_ERROR;
    }

    s->size += size;

    if (b->flush || b->recycled) {
        s->flush = 1;
    }

    if (b->sync) {
        s->sync = 1;
    }

    if (b->last_buf) {
        s->last = 1;
    }

    return ZLV_OK;
}

// a + b for byte counts that may come from variables: they saturate
// rather than wrap.
inline zlv_off_t
zlv_http_write_filter_add(zlv_off_t a, zlv_off_t b)
{
    assert(a >= 0 && b >= 0);

    return (a > ZLV_MAX_INT_T_VALUE - b) ? ZLV_MAX_INT_T_VALUE : a + b;
}

// Milliseconds until `delay` bytes of excess have drained at `rate`.
inline zlv_msec_t
zlv_http_write_filter_delay(zlv_off_t delay, zlv_off_t rate)
{
    assert(delay >= 0 && rate > 0);

    // Large values: divide first so the product cannot overflow.
    if (delay > ZLV_MAX_INT_T_VALUE / 1000) {
        return (zlv_msec_t) (delay / rate) * 1000;
    }

    return (zlv_msec_t) (delay * 1000 / rate);
}

void
zlv_http_write_filter_free(zlv_pool_t *pool, zlv_chain_t *cl, zlv_chain_t *stop)
{
    while (cl && cl != stop) {
        zlv_chain_t *ln = cl;
        cl = cl->next;
        zlv_free_chain(pool, ln);
    }
}

zlv_int_t
zlv_http_write_filter_init(zlv_conf_t *cf)
{
    zlv_http_top_body_filter = zlv_http_write_filter;

    return ZLV_OK;
}

} // namespace

zlv_int_t
zlv_http_write_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_connection_t *c = r->connection;

    if (c->error) {
        return ZLV_ERROR;
    }

    zlv_http_write_sums_t s{};
    zlv_chain_t **ll = &r->out;

    for (zlv_chain_t *cl = r->out; cl; cl = cl->next) {
        ll = &cl->next;

        if (zlv_http_write_filter_count(c, cl->buf, "old", &s) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    for (zlv_chain_t *ln = in; ln; ln = ln->next) {
        zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }

        cl->buf = ln->buf;
        cl->next = nullptr;
        *ll = cl;
        ll = &cl->next;

        if (zlv_http_write_filter_count(c, cl->buf, "new", &s) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    *ll = nullptr;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http write filter: l:%ui f:%ui s:%O", s.last,
                  s.flush, s.size);

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    // Small output waits for more, unless the end or a flush asks for it;
    // a call without input is a push of what is pending.
    if (!s.last && !s.flush && in && s.size < (zlv_off_t) clcf->postpone_output) {
        return ZLV_OK;
    }

    if (c->write->delayed) {
        c->buffered |= ZLV_HTTP_WRITE_BUFFERED;
        return ZLV_AGAIN;
    }

    if (s.size == 0 && !(c->buffered & ZLV_LOWLEVEL_BUFFERED) && !(s.last && c->need_last_buf)
        && !(s.flush && c->need_flush_buf))
    {
        if (s.last || s.flush || s.sync) {
            zlv_http_write_filter_free(r->pool, r->out, nullptr);
            r->out = nullptr;
            c->buffered &= ~ZLV_HTTP_WRITE_BUFFERED;

            if (s.last) {
                r->response_sent = 1;
            }

            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "the http output chain is empty");
        return ZLV_ERROR;
    }

    if (!r->limit_rate_set) {
        r->limit_rate = zlv_http_complex_value_size(r, clcf->limit_rate, 0);
        r->limit_rate_set = 1;
    }

    zlv_off_t limit;
    zlv_off_t excess = 0;
    zlv_off_t rate = (zlv_off_t) r->limit_rate;
    zlv_off_t after = 0;

    if (rate > 0) {
        if (!r->limit_rate_after_set) {
            r->limit_rate_after = zlv_http_complex_value_size(r, clcf->limit_rate_after, 0);
            r->limit_rate_after_set = 1;
        }

        after = (zlv_off_t) r->limit_rate_after;

        zlv_msec_int_t elapsed = (zlv_msec_int_t) (zlv_current_msec - r->limit_rate_last);
        if (elapsed < 0) {
            elapsed = 0;
        }

        excess = r->limit_rate_excess;

        // What has drained since the last send; a long pause drains it all.
        if (elapsed >= ZLV_MAX_INT_T_VALUE / rate) {
            excess = 0;
        } else {
            excess -= elapsed * rate / 1000;
            if (excess < 0) {
                excess = 0;
            }
        }

        limit = zlv_http_write_filter_add(rate, after) - excess;

        if (limit <= 0) {
            c->write->delayed = 1;
            zlv_event_add_timer(c->write,
                                zlv_http_write_filter_delay(
                                    excess - zlv_http_write_filter_add(rate / 2, after), rate)
                                    + 1);
            c->buffered |= ZLV_HTTP_WRITE_BUFFERED;
            return ZLV_AGAIN;
        }

        if (clcf->sendfile_max_chunk && (zlv_off_t) clcf->sendfile_max_chunk < limit) {
            limit = (zlv_off_t) clcf->sendfile_max_chunk;
        }

    } else {
        // 0: no limit for the chain sender.
        limit = (zlv_off_t) clcf->sendfile_max_chunk;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http write filter limit %O", limit);

    zlv_off_t sent = c->sent;

    zlv_chain_t *chain = c->send_chain(c, r->out, limit);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http write filter %p", chain);

    if (chain == ZLV_CHAIN_ERROR) {
        c->error = 1;
        return ZLV_ERROR;
    }

    if (rate > 0) {
        excess = zlv_http_write_filter_add(excess, c->sent - sent);

        r->limit_rate_last = zlv_current_msec;
        r->limit_rate_excess = excess;

        zlv_off_t delay = excess - zlv_http_write_filter_add(rate / 2, after);
        if (delay < 0) {
            delay = 0;
        }

        if (delay > 0 && zlv_http_write_filter_delay(delay, rate) >= 1) {
            c->write->delayed = 1;
            zlv_event_add_timer(c->write, zlv_http_write_filter_delay(delay, rate));
        }
    }

    if (chain && c->write->ready && !c->write->delayed) {
        zlv_post_event(c->write, &zlv_posted_next_events);
    }

    zlv_http_write_filter_free(r->pool, r->out, chain);
    r->out = chain;

    if (chain) {
        c->buffered |= ZLV_HTTP_WRITE_BUFFERED;
        return ZLV_AGAIN;
    }

    c->buffered &= ~ZLV_HTTP_WRITE_BUFFERED;

    if (s.last) {
        r->response_sent = 1;
    }

    if ((c->buffered & ZLV_LOWLEVEL_BUFFERED) && r->postponed == nullptr) {
        return ZLV_AGAIN;
    }

    return ZLV_OK;
}

zlv_module_t zlv_http_write_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_write_filter_module_ctx,
    zlv_http_write_filter_commands,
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
