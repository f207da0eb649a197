// zlv_chain_writer.cpp -- the simple writer that sends chains on a
// connection within a per-call limit.
//
// Incoming buffers are queued as links of the writer's own; whatever the
// connection's send_chain does not take stays queued for the next call.
// When data remain and the socket is still writable (the limit stopped the
// send), the write event is posted for the next pass so that the rest goes
// out without waiting for a readiness report that may never come.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_posted.h"

namespace {

void
zlv_chain_writer_log_buf(zlv_chain_writer_ctx_t *ctx, const char *fmt, zlv_buf_t *b)
{
    zlv_log_error(ZLV_LOG_ALERT, ctx->connection->log, 0, fmt, b->temporary, b->recycled,
                  b->in_file, b->start, b->pos, b->last, b->file, b->file_pos, b->file_last);
}

} // namespace

zlv_int_t
zlv_chain_writer(void *data, zlv_chain_t *in)
{
    zlv_chain_writer_ctx_t *ctx = (zlv_chain_writer_ctx_t *) data;
    zlv_connection_t *c = ctx->connection;

    for (/* void */; in; in = in->next) {
        zlv_buf_t *b = in->buf;
        zlv_off_t size = zlv_buf_size(b);

        if (size == 0 && !zlv_buf_special(b)) {
            zlv_chain_writer_log_buf(
                ctx, "zero size buf in chain writer t:%d r:%d f:%d %p %p-%p %p %O-%O", b);
            continue;
        }

        if (size < 0) {
            zlv_chain_writer_log_buf(
                ctx, "negative size buf in chain writer t:%d r:%d f:%d %p %p-%p %p %O-%O", b);
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "chain writer buf fl:%d s:%uO", b->flush,
                      size);

        zlv_chain_t *cl = zlv_alloc_chain_link(ctx->pool);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }

        cl->buf = b;
        cl->next = nullptr;
        *ctx->last = cl;
        ctx->last = &cl->next;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "chain writer in: %p", ctx->out);

    zlv_off_t total = 0;

    for (zlv_chain_t *cl = ctx->out; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        zlv_off_t size = zlv_buf_size(b);

        if (size == 0 && !zlv_buf_special(b)) {
            zlv_chain_writer_log_buf(
                ctx, "zero size buf in chain writer t:%d r:%d f:%d %p %p-%p %p %O-%O", b);
            continue;
        }

        if (size < 0) {
            zlv_chain_writer_log_buf(
                ctx, "negative size buf in chain writer t:%d r:%d f:%d %p %p-%p %p %O-%O", b);
            return ZLV_ERROR;
        }

        total += size;
    }

    if (total == 0 && !c->buffered) {
        return ZLV_OK;
    }

    zlv_chain_t *rest = c->send_chain(c, ctx->out, ctx->limit);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "chain writer out: %p", rest);

    if (rest == ZLV_CHAIN_ERROR) {
        return ZLV_ERROR;
    }

    if (rest && c->write->ready) {
        zlv_post_event(c->write, &zlv_posted_next_events);
    }

    // Links of everything sent go back to the pool's free list.
    for (zlv_chain_t *cl = ctx->out; cl && cl != rest; /* void */) {
        zlv_chain_t *ln = cl;
        cl = cl->next;
        zlv_free_chain(ctx->pool, ln);
    }

    ctx->out = rest;

    if (ctx->out == nullptr) {
        ctx->last = &ctx->out;
        return c->buffered ? ZLV_AGAIN : ZLV_OK;
    }

    return ZLV_AGAIN;
}
