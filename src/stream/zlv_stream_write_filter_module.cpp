// zlv_stream_write_filter_module.cpp -- the last (and only) step of the
// stream output chain: queues what it is given per direction, sends as
// much as the connection takes and tells the caller what is left.
//
// The two directions are independent queues of the session's context, so
// data waiting for a slow client never holds up data for the upstream.
// The filter arms no events; a caller that gets ZLV_AGAIN waits for its
// write event and calls the head again with a null chain.
#include "stream/zlv_stream.h"

// Head of the output chain, null until zlv_stream_write_filter_init has set it during
// configuration.
zlv_stream_filter_pt zlv_stream_top_filter;

// One per session. Each queue is named after where its data comes from, not where it goes:
// from_upstream is sent to the client, from_downstream to the upstream.
struct zlv_stream_write_filter_ctx_t {
    zlv_chain_t *from_upstream;
    zlv_chain_t *from_downstream;
};

static zlv_int_t zlv_stream_write_filter_init(zlv_conf_t *cf);

static zlv_stream_module_t zlv_stream_write_filter_module_ctx = {
    nullptr, zlv_stream_write_filter_init, nullptr, nullptr, nullptr, nullptr};

zlv_module_t zlv_stream_write_filter_module = {ZLV_MODULE_V1, &zlv_stream_write_filter_module_ctx,
                                               nullptr,       ZLV_STREAM_MODULE,
                                               nullptr,       nullptr,
                                               nullptr,       nullptr,
                                               nullptr,       nullptr,
                                               nullptr,       ZLV_MODULE_V1_PADDING};

// Adds one queued buffer to the totals; false for a buffer that must not
// be there (logged).
static bool
zlv_stream_write_account(zlv_connection_t *c, zlv_buf_t *b, off_t *size, bool *flush, bool *sync,
                         bool *last)
{
    off_t n = zlv_buf_size(b);

    // A buffer without data is accepted only if it is special, that is, if it carries a signal
    // such as flush or last. A plain empty one would add nothing to send and points to a mistake
    // in the caller.
    if (n == 0 && !zlv_buf_special(b)) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0,
                      "zero size buf in writer t:%d r:%d f:%d %p %p-%p %p %O-%O", b->temporary,
                      b->recycled, b->in_file, b->start, b->pos, b->last, b->file, b->file_pos,
                      b->file_last);
        return false;
    }

    if (n < 0) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0,
                      "negative size buf in writer t:%d r:%d f:%d %p %p-%p %p %O-%O", b->temporary,
                      b->recycled, b->in_file, b->start, b->pos, b->last, b->file, b->file_pos,
                      b->file_last);
        return false;
    }

    *size += n;

    // A recycled buffer counts as a flush request, even if its flush flag is not set.
    if (b->flush || b->recycled) {
        *flush = true;
    }

    if (b->sync) {
        *sync = true;
    }

    if (b->last_buf) {
        *last = true;
    }

    return true;
}

// Appends in to the queue of one direction and tries to send that whole queue. ZLV_OK means
// nothing is left over, ZLV_AGAIN that data is still pending, and ZLV_ERROR that the direction
// cannot go on.
static zlv_int_t
zlv_stream_write_filter(zlv_stream_session_t *s, zlv_chain_t *in, zlv_uint_t from_upstream)
{
    auto *ctx = (zlv_stream_write_filter_ctx_t *) zlv_stream_get_module_ctx(
        s, zlv_stream_write_filter_module);

    // Created on the first write in either direction and then shared by both. Zeroed memory makes
    // both queues start empty.
    if (ctx == nullptr) {
        ctx = (zlv_stream_write_filter_ctx_t *) zlv_pcalloc(s->connection->pool, sizeof(*ctx));
        if (ctx == nullptr) {
            return ZLV_ERROR;
        }

        zlv_stream_set_ctx(s, ctx, zlv_stream_write_filter_module);
    }

    zlv_connection_t *c;
    zlv_chain_t **out;

    if (from_upstream) {
        c = s->connection;
        out = &ctx->from_upstream;

    } else {
        // Writing towards the upstream requires that s->upstream and its peer connection already
        // exist; neither is checked here.
        c = s->upstream->peer.connection;
        out = &ctx->from_downstream;
    }

    // The flag is set below when a send fails, so later writes to that connection stop here.
    if (c->error) {
        return ZLV_ERROR;
    }

    off_t size = 0;
    bool flush = false, sync = false, last = false;
    // ll always points at the link field to fill next: the queue head while the queue is empty,
    // otherwise the next field of its last link. New data therefore goes behind old data and the
    // byte order is kept.
    zlv_chain_t **ll = out;

    // The totals are not stored between calls, so what is already queued is counted afresh each
    // time.
    for (zlv_chain_t *cl = *out; cl; cl = cl->next) {
        ll = &cl->next;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0,
                      "write old buf t:%d f:%d %p, pos %p, size: %z file: %O, size: %O",
                      cl->buf->temporary, cl->buf->in_file, cl->buf->start, cl->buf->pos,
                      cl->buf->last - cl->buf->pos, cl->buf->file_pos,
                      cl->buf->file_last - cl->buf->file_pos);

        if (!zlv_stream_write_account(c, cl->buf, &size, &flush, &sync, &last)) {
            return ZLV_ERROR;
        }
    }

    for (zlv_chain_t *ln = in; ln; ln = ln->next) {
        zlv_chain_t *cl = zlv_alloc_chain_link(c->pool);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }

        // Only the link is new; the buffer itself is shared with the caller. The caller may reuse
        // its chain links after the call, but must leave the buffers alone until they have been
        // sent.
        cl->buf = ln->buf;
        *ll = cl;
        ll = &cl->next;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0,
                      "write new buf t:%d f:%d %p, pos %p, size: %z file: %O, size: %O",
                      cl->buf->temporary, cl->buf->in_file, cl->buf->start, cl->buf->pos,
                      cl->buf->last - cl->buf->pos, cl->buf->file_pos,
                      cl->buf->file_last - cl->buf->file_pos);

        if (!zlv_stream_write_account(c, cl->buf, &size, &flush, &sync, &last)) {
            return ZLV_ERROR;
        }
    }

    *ll = nullptr;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream write filter: l:%ui f:%ui s:%O",
                  (zlv_uint_t) last, (zlv_uint_t) flush, size);

    // True when there is nothing for send_chain to do: no bytes queued, none held in the lower
    // layer, and no last or flush mark that this connection wants to be told about.
    if (size == 0 && !(c->buffered & ZLV_LOWLEVEL_BUFFERED) && !(last && c->need_last_buf)
        && !(flush && c->need_flush_buf))
    {
        // The queue holds only signal buffers, which have served their purpose once seen, so their
        // links are released and the write counts as complete.
        if (last || flush || sync) {
            zlv_chain_t *cl = *out;

            while (cl) {
                zlv_chain_t *ln = cl;
                cl = cl->next;
                zlv_free_chain(c->pool, ln);
            }

            *out = nullptr;
            c->buffered &= ~ZLV_STREAM_WRITE_BUFFERED;

            return ZLV_OK;
        }

        // A call with a null chain also ends here if the queue is empty and the lower layer holds
        // nothing, so repeat the call only while output is pending.
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "the stream output chain is empty");
        return ZLV_ERROR;
    }

    zlv_chain_t *chain = c->send_chain(c, *out, 0);

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream write filter %p", chain);

    if (chain == ZLV_CHAIN_ERROR) {
        c->error = 1;
        return ZLV_ERROR;
    }

    // send_chain returned the first link not completely sent. If three links were queued and it
    // returns the third, the first two are freed and the third becomes the new head; a null result
    // frees them all.
    for (zlv_chain_t *cl = *out; cl && cl != chain; /* void */) {
        zlv_chain_t *ln = cl;
        cl = cl->next;
        zlv_free_chain(c->pool, ln);
    }

    *out = chain;

    if (chain) {
        // A shared connection may not keep a remainder waiting, so leftover data is an error there
        // instead of ZLV_AGAIN.
        if (c->shared) {
            zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "shared connection is busy");
            return ZLV_ERROR;
        }

        c->buffered |= ZLV_STREAM_WRITE_BUFFERED;
        return ZLV_AGAIN;
    }

    c->buffered &= ~ZLV_STREAM_WRITE_BUFFERED;

    // Our queue is empty, but the layer below still holds bytes, so the caller has to wait and
    // call again before it may treat the output as done.
    if (c->buffered & ZLV_LOWLEVEL_BUFFERED) {
        return ZLV_AGAIN;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_write_filter_init(zlv_conf_t *cf)
{
    zlv_stream_top_filter = zlv_stream_write_filter;
    return ZLV_OK;
}
