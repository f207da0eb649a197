// zlv_output_chain.cpp -- the output-chain engine: hands a chain to a next
// step, copying into buffers of its own whatever the next step cannot take
// as it is.
//
// Buffers that need no copy move by relinking only. Everything else is
// copied into at most `bufs.num` engine buffers; when all of them are still
// with the next step (busy) the engine stops and answers ZLV_AGAIN, and the
// caller comes back once the next step has consumed some. There is no
// sendfile here, so without `sendfile` set file ranges are read into memory.
//
// Subtle: the short path hands the caller's own chain to the next step
// without new links, so it must only be taken when nothing of ours is queued
// or in flight; otherwise output would overtake data still waiting in `in`.
#include "core/zlv_core.h"

namespace {

// Result of a pass that has not called the next step yet.
constexpr zlv_int_t ZLV_OUTPUT_NONE = 1;

// Whether the buffer can go to the next step unchanged. Clears `in_file`
// of a memory buffer when the next step would otherwise try to send the
// file range itself.
bool
zlv_output_chain_as_is(zlv_output_chain_ctx_t *ctx, zlv_buf_t *buf)
{
    if (zlv_buf_special(buf)) {
        return true;
    }

    if (!ctx->sendfile || (buf->in_file && buf->file && buf->file->directio)) {
        if (!zlv_buf_in_memory(buf)) {
            return false;
        }

        buf->in_file = 0;
    }

    if (ctx->need_in_memory && !zlv_buf_in_memory(buf)) {
        return false;
    }

    if (ctx->need_in_temp && (buf->memory || buf->mmap)) {
        return false;
    }

    return true;
}

// For a file opened for direct input/output: a buffer that brings the read
// offset to the next multiple of the alignment. ZLV_DECLINED when the
// ordinary buffers serve.
zlv_int_t
zlv_output_chain_align_file_buf(zlv_output_chain_ctx_t *ctx, zlv_off_t bsize)
{
    zlv_buf_t *in = ctx->in->buf;

    if (in->file == nullptr || !in->file->directio) {
        return ZLV_DECLINED;
    }

    ctx->directio = 1;

    assert(ctx->alignment > 0);

    zlv_off_t size = in->file_pos - (in->file_pos & ~(ctx->alignment - 1));

    if (size == 0) {
        if (bsize >= (zlv_off_t) ctx->bufs.size) {
            return ZLV_DECLINED;
        }

        size = bsize;

    } else {
        size = ctx->alignment - size;

        if (size > bsize) {
            size = bsize;
        }
    }

    ctx->buf = zlv_create_temp_buf(ctx->pool, (size_t) size);
    if (ctx->buf == nullptr) {
        return ZLV_ERROR;
    }

    // Not recycled: the next read is aligned and goes to ordinary buffers.
    ctx->buf->tag = ctx->tag;

    return ZLV_OK;
}

zlv_int_t
zlv_output_chain_get_buf(zlv_output_chain_ctx_t *ctx, zlv_off_t bsize)
{
    size_t size = ctx->bufs.size;
    bool recycled = true;
    zlv_buf_t *in = ctx->in->buf;

    // The last piece of a chain gets a buffer of its own size when that
    // saves a second pass: smaller than a buffer, or (one buffer only) not
    // much larger than one.
    if (in->last_in_chain) {
        if (bsize < (zlv_off_t) size) {
            size = (size_t) bsize;
            recycled = false;

        } else if (!ctx->directio && ctx->bufs.num == 1 && bsize < (zlv_off_t) (size + size / 4)) {
            size = (size_t) bsize;
            recycled = false;
        }
    }

    zlv_buf_t *b;

    if (ctx->directio) {
        b = zlv_calloc_buf(ctx->pool);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        b->start = (u_char *) zlv_pmemalign(ctx->pool, size, (size_t) ctx->alignment);
        if (b->start == nullptr) {
            return ZLV_ERROR;
        }

        b->pos = b->start;
        b->last = b->start;
        b->end = b->last + size;
        b->temporary = 1;

    } else {
        // The buffer is only ever reused, never freed on its own.
        b = zlv_create_joined_temp_buf(ctx->pool, size);
        if (b == nullptr) {
            return ZLV_ERROR;
        }
    }

    b->tag = ctx->tag;
    b->recycled = recycled;

    ctx->buf = b;
    ctx->allocated++;

    return ZLV_OK;
}

// Copies from the head of `in` into ctx->buf, as much as fits.
zlv_int_t
zlv_output_chain_copy_buf(zlv_output_chain_ctx_t *ctx)
{
    zlv_buf_t *src = ctx->in->buf;
    zlv_buf_t *dst = ctx->buf;

    zlv_off_t size = zlv_buf_size(src);
    zlv_off_t room = dst->end - dst->last;
    if (size > room) {
        size = room;
    }

    // The next step may send file ranges itself only without direct I/O,
    // whose reads bypass the cache that a send would use.
    bool sendfile = ctx->sendfile && !ctx->directio;

    if (zlv_buf_in_memory(src)) {
        if (size) {
            zlv_memcpy(dst->last, src->pos, (size_t) size);
        }

        src->pos += (size_t) size;
        dst->last += (size_t) size;

        if (src->in_file) {
            if (sendfile) {
                dst->in_file = 1;
                dst->file = src->file;
                dst->file_pos = src->file_pos;
                dst->file_last = src->file_pos + size;

            } else {
                dst->in_file = 0;
            }

            src->file_pos += size;

        } else {
            dst->in_file = 0;
        }

        if (src->pos == src->last) {
            dst->flush = src->flush;
            dst->last_buf = src->last_buf;
            dst->last_in_chain = src->last_in_chain;
        }

        return ZLV_OK;
    }

    ssize_t n = zlv_read_file(src->file, dst->last, (size_t) size, src->file_pos);

    if (n == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    if (n != size) {
        zlv_log_error(ZLV_LOG_ALERT, ctx->pool->log, 0, "ReadFile() read only %z of %O from \"%s\"",
                      n, size, src->file->name.data);
        return ZLV_ERROR;
    }

    dst->last += n;

    if (sendfile) {
        dst->in_file = 1;
        dst->file = src->file;
        dst->file_pos = src->file_pos;
        dst->file_last = src->file_pos + n;

    } else {
        dst->in_file = 0;
    }

    src->file_pos += n;

    if (src->file_pos == src->file_last) {
        dst->flush = src->flush;
        dst->last_buf = src->last_buf;
        dst->last_in_chain = src->last_in_chain;
    }

    return ZLV_OK;
}

// A file range larger than one buffer is read with one call into a run of
// buffers that lie next to each other in memory: free ones that are
// adjacent, or new ones allocated as one block while the number allowed
// lasts. The buffers go to the output chain together, so the next step
// can send them with one call too. ZLV_DECLINED when no run of two or more
// can be had; the ordinary one-buffer path then serves.
zlv_int_t
zlv_output_chain_read_run(zlv_output_chain_ctx_t *ctx, zlv_off_t bsize, zlv_chain_t ***last_out)
{
    zlv_buf_t *src = ctx->in->buf;
    size_t size = ctx->bufs.size;

    if (zlv_buf_in_memory(src) || src->file == nullptr || src->file->directio
        || bsize <= (zlv_off_t) size || ctx->bufs.num < 2)
    {
        return ZLV_DECLINED;
    }

    constexpr int MAX_RUN = 16;
    zlv_buf_t *run[MAX_RUN];
    int n = 0;
    zlv_off_t room = 0;

    if (ctx->free) {
        // Free buffers come back in any order: grow the run from the first
        // one in both directions.
        zlv_chain_t *cl = ctx->free;
        ctx->free = cl->next;
        run[n++] = cl->buf;
        room = cl->buf->end - cl->buf->last;
        zlv_free_chain(ctx->pool, cl);

        bool found = true;
        while (found && room < bsize && n < MAX_RUN) {
            found = false;
            for (zlv_chain_t **pl = &ctx->free; *pl; pl = &(*pl)->next) {
                zlv_buf_t *b = (*pl)->buf;
                if (b->last != b->start) {
                    continue;
                }
                if (b->start == run[n - 1]->end) {
                    run[n++] = b;
                } else if (b->end == run[0]->start && run[0]->last == run[0]->start) {
                    zlv_memmove(&run[1], &run[0], n * sizeof(zlv_buf_t *));
                    run[0] = b;
                    n++;
                } else {
                    continue;
                }
                room += b->end - b->start;
                zlv_chain_t *taken = *pl;
                *pl = taken->next;
                zlv_free_chain(ctx->pool, taken);
                found = true;
                break;
            }
        }

    } else {
        zlv_int_t want = (zlv_int_t) ((bsize + (zlv_off_t) size - 1) / (zlv_off_t) size);
        zlv_int_t left = ctx->bufs.num - ctx->allocated;
        if (want > left) {
            want = left;
        }
        if (want > MAX_RUN) {
            want = MAX_RUN;
        }
        if (want < 2) {
            return ZLV_DECLINED;
        }

        u_char *block = (u_char *) zlv_palloc(ctx->pool, (size_t) want * size);
        if (block == nullptr) {
            return ZLV_ERROR;
        }
        // The records of the run in one allocation too.
        auto *bufs = (zlv_buf_t *) zlv_pcalloc(ctx->pool, (size_t) want * sizeof(zlv_buf_t));
        if (bufs == nullptr) {
            return ZLV_ERROR;
        }
        for (zlv_int_t i = 0; i < want; i++) {
            zlv_buf_t *b = &bufs[i];
            b->start = block + (size_t) i * size;
            b->pos = b->start;
            b->last = b->start;
            b->end = b->start + size;
            b->temporary = 1;
            b->tag = ctx->tag;
            b->recycled = 1;
            run[n++] = b;
            ctx->allocated++;
        }
        room = (zlv_off_t) want * (zlv_off_t) size;
    }

    zlv_off_t want = bsize < room ? bsize : room;

    ssize_t got = zlv_read_file(src->file, run[0]->last, (size_t) want, src->file_pos);

    if (got == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    if (got != want) {
        zlv_log_error(ZLV_LOG_ALERT, ctx->pool->log, 0, "ReadFile() read only %z of %O from \"%s\"",
                      got, want, src->file->name.data);
        return ZLV_ERROR;
    }

    bool sendfile = ctx->sendfile && !ctx->directio;
    zlv_off_t left = got;

    for (int i = 0; i < n; i++) {
        zlv_buf_t *b = run[i];

        if (left == 0) {
            // More room than the range needed: the rest stays free.
            zlv_chain_t *cl = zlv_alloc_chain_link(ctx->pool);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }
            cl->buf = b;
            cl->next = ctx->free;
            ctx->free = cl;
            continue;
        }

        zlv_off_t part = b->end - b->last;
        if (part > left) {
            part = left;
        }

        b->last += (size_t) part;

        if (sendfile) {
            b->in_file = 1;
            b->file = src->file;
            b->file_pos = src->file_pos;
            b->file_last = src->file_pos + part;

        } else {
            b->in_file = 0;
        }

        src->file_pos += part;
        left -= part;

        if (src->file_pos == src->file_last) {
            b->flush = src->flush;
            b->last_buf = src->last_buf;
            b->last_in_chain = src->last_in_chain;
        }

        zlv_chain_t *cl = zlv_alloc_chain_link(ctx->pool);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }
        cl->buf = b;
        cl->next = nullptr;
        **last_out = cl;
        *last_out = &cl->next;
    }

    if (zlv_buf_size(src) == 0) {
        zlv_chain_t *cl = ctx->in;
        ctx->in = cl->next;
        zlv_free_chain(ctx->pool, cl);
    }

    return ZLV_OK;
}

void
zlv_output_chain_log_buf(zlv_output_chain_ctx_t *ctx, const char *fmt, zlv_buf_t *b)
{
    zlv_log_error(ZLV_LOG_ALERT, ctx->pool->log, 0, fmt, b->temporary, b->recycled, b->in_file,
                  b->start, b->pos, b->last, b->file, b->file_pos, b->file_last);
}

} // namespace

zlv_int_t
zlv_output_chain(zlv_output_chain_ctx_t *ctx, zlv_chain_t *in)
{
    if (ctx->in == nullptr && ctx->busy == nullptr) {
        // Nothing of ours is pending: a lone buffer that needs no copy goes
        // straight on, without a link of ours.
        if (in == nullptr) {
            return ctx->output_filter(ctx->filter_ctx, in);
        }

        if (in->next == nullptr && zlv_output_chain_as_is(ctx, in->buf)) {
            return ctx->output_filter(ctx->filter_ctx, in);
        }
    }

    // The caller keeps its links; we queue links of our own.
    if (in && zlv_chain_add_copy(ctx->pool, &ctx->in, in) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    zlv_chain_t *out = nullptr;
    zlv_chain_t **last_out = &out;
    zlv_int_t last = ZLV_OUTPUT_NONE;

    for (;;) {
        while (ctx->in) {
            zlv_buf_t *b = ctx->in->buf;
            zlv_off_t bsize = zlv_buf_size(b);

            if (bsize == 0 && !zlv_buf_special(b)) {
                zlv_output_chain_log_buf(
                    ctx, "zero size buf in output t:%d r:%d f:%d %p %p-%p %p %O-%O", b);

                zlv_chain_t *cl = ctx->in;
                ctx->in = cl->next;
                zlv_free_chain(ctx->pool, cl);
                continue;
            }

            if (bsize < 0) {
                zlv_output_chain_log_buf(
                    ctx, "negative size buf in output t:%d r:%d f:%d %p %p-%p %p %O-%O", b);
                return ZLV_ERROR;
            }

            if (zlv_output_chain_as_is(ctx, b)) {
                zlv_chain_t *cl = ctx->in;
                ctx->in = cl->next;

                cl->next = nullptr;
                *last_out = cl;
                last_out = &cl->next;
                continue;
            }

            if (ctx->buf == nullptr) {
                zlv_int_t rc = zlv_output_chain_align_file_buf(ctx, bsize);

                if (rc == ZLV_ERROR) {
                    return ZLV_ERROR;
                }

                if (rc != ZLV_OK && out == nullptr) {
                    rc = zlv_output_chain_read_run(ctx, bsize, &last_out);

                    if (rc == ZLV_ERROR) {
                        return ZLV_ERROR;
                    }

                    if (rc == ZLV_OK) {
                        continue;
                    }
                }

                if (rc != ZLV_OK) {
                    if (ctx->free) {
                        zlv_chain_t *cl = ctx->free;
                        ctx->buf = cl->buf;
                        ctx->free = cl->next;
                        zlv_free_chain(ctx->pool, cl);

                    } else if (out || ctx->allocated == ctx->bufs.num) {
                        // All our buffers are taken: pass on what is ready.
                        break;

                    } else if (zlv_output_chain_get_buf(ctx, bsize) != ZLV_OK) {
                        return ZLV_ERROR;
                    }
                }
            }

            if (zlv_output_chain_copy_buf(ctx) == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            if (zlv_buf_size(ctx->in->buf) == 0) {
                zlv_chain_t *cl = ctx->in;
                ctx->in = cl->next;
                zlv_free_chain(ctx->pool, cl);
            }

            zlv_chain_t *cl = zlv_alloc_chain_link(ctx->pool);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            cl->buf = ctx->buf;
            cl->next = nullptr;
            *last_out = cl;
            last_out = &cl->next;
            ctx->buf = nullptr;
        }

        if (out == nullptr && last != ZLV_OUTPUT_NONE) {
            if (ctx->in) {
                return ZLV_AGAIN;
            }

            return last;
        }

        last = ctx->output_filter(ctx->filter_ctx, out);

        if (last == ZLV_ERROR || last == ZLV_DONE) {
            return last;
        }

        zlv_chain_update_chains(ctx->pool, &ctx->free, &ctx->busy, &out, ctx->tag);
        last_out = &out;
    }
}
