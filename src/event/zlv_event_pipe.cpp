// zlv_event_pipe.cpp -- the event pipe: upstream body to client, through a
// bounded set of raw buffers and, when the client lags, a temporary file.
//
// Buffers play three roles. Raw buffers are the memory blocks read into;
// they are recycled. Shadow buffers are copies of a raw buffer's record
// whose window covers part of its data: the raw buffer's `shadow` points at
// the last shadow made from it, each shadow's `shadow` at its raw buffer,
// and the last shadow of a raw buffer carries `last_shadow` -- when that one
// has been sent (or spilled), the raw buffer may be read into again. File
// buffers are windows of the temporary file.
//
// What is subtle:
// - A raw buffer is handed back only through its last shadow, so a raw
//   buffer cut into several shadows is refilled only after all were sent.
// - The recycled raw buffers in flight to the client are bounded by
//   `busy_size`: reading goes on into the others while the client drains.
// - Under the completion port a read posted into a raw buffer fills it
//   later; the chain read into goes back to the front of free_raw_bufs, so
//   the next call offers the same buffers and collects that read.
#include "event/zlv_event_pipe.h"

#include "core/zlv_file.h"

static zlv_int_t zlv_event_pipe_read_upstream(zlv_event_pipe_t *p);
static zlv_int_t zlv_event_pipe_write_to_downstream(zlv_event_pipe_t *p);
static zlv_int_t zlv_event_pipe_write_chain_to_temp_file(zlv_event_pipe_t *p);
static void zlv_event_pipe_remove_shadow_links(zlv_buf_t *buf);
static zlv_int_t zlv_event_pipe_drain_chains(zlv_event_pipe_t *p);

#define ZLV_EVENT_PIPE_MAX_EMPTY_FLUSHES 10

zlv_int_t
zlv_event_pipe(zlv_event_pipe_t *p, zlv_int_t do_write)
{
    // What this call sent, for the minimum-rate rule below.
    zlv_off_t sent = p->downstream->sent;

    for (;;) {
        if (do_write) {
            p->log->action = "sending to client";

            zlv_int_t rc = zlv_event_pipe_write_to_downstream(p);

            if (rc == ZLV_ABORT) {
                return ZLV_ABORT;
            }

            if (rc == ZLV_BUSY) {
                return ZLV_OK;
            }
        }

        p->read = 0;
        p->upstream_blocked = 0;

        p->log->action = "reading upstream";

        if (zlv_event_pipe_read_upstream(p) == ZLV_ABORT) {
            return ZLV_ABORT;
        }

        if (!p->read && !p->upstream_blocked) {
            break;
        }

        do_write = 1;
    }

    if (p->upstream && p->upstream->fd != ZLV_INVALID_SOCKET) {
        zlv_event_t *rev = p->upstream->read;

        zlv_uint_t flags = (rev->eof || rev->error) ? ZLV_CLOSE_EVENT : 0;

        if (zlv_handle_read_event(rev, flags) != ZLV_OK) {
            return ZLV_ABORT;
        }

        if (!rev->delayed) {
            if (rev->active && !rev->ready) {
                zlv_event_add_timer(rev, p->read_timeout);

            } else if (rev->timer_set) {
                zlv_event_del_timer(rev);
            }
        }
    }

    if (p->downstream->fd != ZLV_INVALID_SOCKET && p->downstream->data == p->output_ctx) {
        zlv_event_t *wev = p->downstream->write;

        if (zlv_handle_write_event(wev, (size_t) p->send_lowat) != ZLV_OK) {
            return ZLV_ABORT;
        }

        if (!wev->delayed) {
            if (wev->active && !wev->ready) {
                sent = p->downstream->sent - sent;

                if (p->send_min_rate) {
                    if (p->send_min_start && wev->timer_set) {
                        zlv_msec_int_t elapsed =
                            (zlv_msec_int_t) (zlv_current_msec - p->send_min_start);
                        if (elapsed < 0) {
                            elapsed = 0;
                        }

                        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe min rate: %O, %O, %M",
                                      sent, p->send_min_sent, (zlv_msec_t) elapsed);

                        // Slower than the minimum in this period: the timer
                        // running since its start stays.
                        if ((zlv_off_t) elapsed * (zlv_off_t) p->send_min_rate / 1000
                            >= sent + p->send_min_sent) {
                            p->send_min_sent += sent;
                            return ZLV_OK;
                        }
                    }

                    p->send_min_start = zlv_current_msec;
                    p->send_min_sent = 0;

                } else if (sent == 0 && wev->timer_set) {
                    return ZLV_OK;
                }

                zlv_event_add_timer(wev, p->send_timeout);

            } else if (wev->timer_set) {
                zlv_event_del_timer(wev);
            }
        }
    }

    return ZLV_OK;
}

// Debug dumps of the pipe's chains after a read pass.
static void
zlv_event_pipe_dump(zlv_event_pipe_t *p)
{
    if (!(p->log->log_level & ZLV_LOG_DEBUG_EVENT)) {
        return;
    }

    static const struct {
        const char *name;
        zlv_chain_t *zlv_event_pipe_t::*chain;
    } chains[] = {
        {"busy", &zlv_event_pipe_t::busy},
        {"out  ", &zlv_event_pipe_t::out},
        {"in   ", &zlv_event_pipe_t::in},
        {"free", &zlv_event_pipe_t::free_raw_bufs},
    };

    for (const auto &c : chains) {
        for (zlv_chain_t *cl = p->*(c.chain); cl; cl = cl->next) {
            zlv_buf_t *b = cl->buf;
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0,
                          "pipe buf %s s:%d t:%d f:%d %p, pos %p, size: %z file: %O, size: %O",
                          c.name, (b->shadow ? 1 : 0), b->temporary, b->in_file, b->start, b->pos,
                          (size_t) (b->last - b->pos), b->file_pos, b->file_last - b->file_pos);
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe length: %O", p->length);
}

// Passes the first raw buffer to the input filter and drops its link.
static zlv_int_t
zlv_event_pipe_filter_first_raw(zlv_event_pipe_t *p)
{
    zlv_chain_t *cl = p->free_raw_bufs;

    cl->buf->num = p->num++;

    if (p->input_filter(p, cl->buf) == ZLV_ERROR) {
        return ZLV_ABORT;
    }

    p->free_raw_bufs = cl->next;
    zlv_free_chain(p->pool, cl);

    return ZLV_OK;
}

static zlv_int_t
zlv_event_pipe_read_upstream(zlv_event_pipe_t *p)
{
    if (p->upstream_eof || p->upstream_error || p->upstream_done || p->upstream == nullptr) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe read upstream: %d",
                  (int) p->upstream->read->ready);

    zlv_off_t excess = 0;

    while (!(p->upstream_eof || p->upstream_error || p->upstream_done)) {
        zlv_chain_t *chain;
        ssize_t n;
        zlv_off_t limit = 0;

        if (p->preread_bufs) {
            // The part of the body that came with the response header.
            chain = p->preread_bufs;
            p->preread_bufs = nullptr;
            n = (ssize_t) p->preread_size;

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe preread: %z", n);

            if (n) {
                p->read = 1;
            }

            // In front of the free list, as a chain read into would be.
            zlv_chain_t *last = chain;
            while (last->next) {
                last = last->next;
            }
            last->next = p->free_raw_bufs;
            p->free_raw_bufs = chain;

        } else {
            zlv_event_t *rev = p->upstream->read;

            if (!rev->ready) {
                break;
            }

            // Under the completion port a read posted into the partly
            // filled first buffer holds it until the upstream sends more or
            // closes; when that buffer already holds what is still expected,
            // a kept-alive upstream sends nothing more, so nothing is posted
            // and the buffer goes to the input filter below.
            if ((zlv_event_flags & ZLV_USE_IOCP_EVENT) && p->length != -1 && p->free_raw_bufs
                && p->free_raw_bufs->buf->last - p->free_raw_bufs->buf->pos >= p->length)
            {
                break;
            }

            if (p->limit_rate) {
                if (rev->delayed) {
                    break;
                }

                zlv_msec_int_t elapsed = (zlv_msec_int_t) (zlv_current_msec - p->limit_time);
                if (elapsed < 0) {
                    elapsed = 0;
                }

                excess = p->limit_excess - (zlv_off_t) p->limit_rate * (zlv_off_t) elapsed / 1000;
                if (excess < 0) {
                    excess = 0;
                }

                limit = (zlv_off_t) p->limit_rate - excess;

                if (limit < 1) {
                    rev->delayed = 1;
                    zlv_event_add_timer(rev, (zlv_msec_t) ((excess - (zlv_off_t) p->limit_rate / 2)
                                                               * 1000 / (zlv_off_t) p->limit_rate
                                                           + 1));
                    break;
                }
            }

            if (p->free_raw_bufs) {
                chain = p->free_raw_bufs;

                if (p->single_buf) {
                    p->free_raw_bufs = p->free_raw_bufs->next;
                    chain->next = nullptr;
                } else {
                    p->free_raw_bufs = nullptr;
                }

            } else if (p->allocated < p->bufs.num) {
                zlv_buf_t *b = zlv_create_temp_buf(p->pool, p->bufs.size);
                if (b == nullptr) {
                    return ZLV_ABORT;
                }

                p->allocated++;

                chain = zlv_alloc_chain_link(p->pool);
                if (chain == nullptr) {
                    return ZLV_ABORT;
                }

                chain->buf = b;
                chain->next = nullptr;

            } else if (!p->cacheable && p->downstream->data == p->output_ctx
                       && p->downstream->write->ready && !p->downstream->write->delayed)
            {
                // No buffer free, but the client takes data now: writing
                // will free some.
                p->upstream_blocked = 1;

                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe downstream ready");

                break;

            } else if (p->cacheable || p->temp_file->offset < p->max_temp_file_size) {
                zlv_int_t rc = zlv_event_pipe_write_chain_to_temp_file(p);

                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe temp offset: %O",
                              p->temp_file->offset);

                if (rc == ZLV_BUSY) {
                    break;
                }

                if (rc != ZLV_OK) {
                    return rc;
                }

                if (p->free_raw_bufs == nullptr) {
                    break;
                }

                chain = p->free_raw_bufs;

                if (p->single_buf) {
                    p->free_raw_bufs = p->free_raw_bufs->next;
                    chain->next = nullptr;
                } else {
                    p->free_raw_bufs = nullptr;
                }

            } else {
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "no pipe bufs to read in");

                break;
            }

            n = p->upstream->recv_chain(p->upstream, chain, limit);

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe recv chain: %z", n);

            // Back in front: the partly filled buffer is read into first
            // next time (and under the completion port the posted read is
            // collected with the same buffers).
            if (p->free_raw_bufs) {
                zlv_chain_t *last = chain;
                while (last->next) {
                    last = last->next;
                }
                last->next = p->free_raw_bufs;
            }
            p->free_raw_bufs = chain;

            if (n == ZLV_ERROR) {
                p->upstream_error = 1;
                break;
            }

            if (n == ZLV_AGAIN) {
                if (p->single_buf) {
                    zlv_event_pipe_remove_shadow_links(chain->buf);
                }

                break;
            }

            p->read = 1;

            if (n == 0) {
                p->upstream_eof = 1;
                break;
            }
        }

        p->read_length += n;
        ssize_t got = n;

        // The chain heads the free list: full buffers go to the input
        // filter, the rest (the partly filled one first) stay. The list is
        // taken apart meanwhile: an input filter may hand a buffer back
        // (zlv_event_pipe_add_free_buf), and that one must not land among
        // the buffers being taken.
        zlv_chain_t *cl = p->free_raw_bufs;
        p->free_raw_bufs = nullptr;

        while (cl && n > 0) {
            zlv_event_pipe_remove_shadow_links(cl->buf);

            ssize_t size = cl->buf->end - cl->buf->last;

            if (n >= size) {
                cl->buf->last = cl->buf->end;

                // The buffer is full: the input filter takes it whole.
                cl->buf->num = p->num++;

                if (p->input_filter(p, cl->buf) == ZLV_ERROR) {
                    return ZLV_ABORT;
                }

                n -= size;
                zlv_chain_t *ln = cl;
                cl = cl->next;
                zlv_free_chain(p->pool, ln);

            } else {
                cl->buf->last += n;
                n = 0;
            }
        }

        if (cl) {
            zlv_chain_t *last = cl;
            while (last->next) {
                last = last->next;
            }
            last->next = p->free_raw_bufs;
            p->free_raw_bufs = cl;
        }

        if (p->limit_rate) {
            p->limit_time = zlv_current_msec;
            p->limit_excess = (zlv_off_t) got + excess;

            zlv_off_t over = (zlv_off_t) got + excess - (zlv_off_t) p->limit_rate / 2;
            if (over < 0) {
                over = 0;
            }

            zlv_msec_t delay = (zlv_msec_t) (over * 1000 / (zlv_off_t) p->limit_rate);

            if (delay > 0) {
                p->upstream->read->delayed = 1;
                zlv_event_add_timer(p->upstream->read, delay);
                break;
            }
        }
    }

    zlv_event_pipe_dump(p);

    // Under the completion port a read posted into the partly filled first
    // buffer is still to come: that buffer must stay first until it is
    // collected, so it waits until it is full or the upstream ends.
    bool posted = (zlv_event_flags & ZLV_USE_IOCP_EVENT) && p->upstream
                  && (p->upstream->read->active || p->upstream->read->complete);

    if (p->free_raw_bufs && p->length != -1 && !posted) {
        zlv_chain_t *cl = p->free_raw_bufs;

        if (cl->buf->last - cl->buf->pos >= p->length) {
            if (zlv_event_pipe_filter_first_raw(p) != ZLV_OK) {
                return ZLV_ABORT;
            }
        }
    }

    if (p->length == 0) {
        p->upstream_done = 1;
        p->read = 1;
    }

    if ((p->upstream_eof || p->upstream_error) && p->free_raw_bufs) {
        // The rest of the data in the partly filled buffer.
        if (zlv_event_pipe_filter_first_raw(p) != ZLV_OK) {
            return ZLV_ABORT;
        }

        if (p->free_bufs && p->buf_to_file == nullptr) {
            for (zlv_chain_t *cl = p->free_raw_bufs; cl; cl = cl->next) {
                if (cl->buf->shadow == nullptr) {
                    (void) zlv_pfree(p->pool, cl->buf->start);
                }
            }
        }
    }

    if (p->cacheable && (p->in || p->buf_to_file)) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write chain");

        if (zlv_event_pipe_write_chain_to_temp_file(p) == ZLV_ABORT) {
            return ZLV_ABORT;
        }
    }

    return ZLV_OK;
}

// Passes a whole chain (out or in) to the output filter once the upstream
// has finished; ZLV_OK, or ZLV_ERROR after the client failed.
static zlv_int_t
zlv_event_pipe_flush_chain(zlv_event_pipe_t *p, zlv_chain_t **chain, const char *what)
{
    if (*chain == nullptr) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write downstream flush %s", what);

    for (zlv_chain_t *cl = *chain; cl; cl = cl->next) {
        cl->buf->recycled = 0;
    }

    zlv_int_t rc = p->output_filter(p->output_ctx, *chain);

    *chain = nullptr;

    if (rc == ZLV_ERROR) {
        p->downstream_error = 1;
        return zlv_event_pipe_drain_chains(p) == ZLV_ABORT ? ZLV_ABORT : ZLV_ERROR;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_event_pipe_write_to_downstream(zlv_event_pipe_t *p)
{
    zlv_connection_t *downstream = p->downstream;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write downstream: %d",
                  (int) downstream->write->ready);

    if (p->downstream_error) {
        return zlv_event_pipe_drain_chains(p);
    }

    zlv_uint_t flushed = 0;

    for (;;) {
        if (p->upstream_eof || p->upstream_error || p->upstream_done) {
            // Everything goes now, recycled or not.
            for (zlv_chain_t *cl = p->busy; cl; cl = cl->next) {
                cl->buf->recycled = 0;
            }

            zlv_int_t rc = zlv_event_pipe_flush_chain(p, &p->out, "out");
            if (rc != ZLV_OK) {
                return rc == ZLV_ABORT ? ZLV_ABORT : ZLV_OK;
            }

            if (p->writing) {
                return ZLV_OK;
            }

            rc = zlv_event_pipe_flush_chain(p, &p->in, "in");
            if (rc != ZLV_OK) {
                return rc == ZLV_ABORT ? ZLV_ABORT : ZLV_OK;
            }

            p->last_in = &p->in;

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write downstream done");

            p->downstream_done = 1;

            return ZLV_OK;
        }

        if (downstream->data != p->output_ctx || !downstream->write->ready
            || downstream->write->delayed) {
            return ZLV_OK;
        }

        // The recycled raw memory already in flight; several shadows of one
        // raw buffer in a row count once.
        ssize_t bsize = 0;
        u_char *prev = nullptr;

        for (zlv_chain_t *cl = p->busy; cl; cl = cl->next) {
            if (cl->buf->recycled) {
                if (prev == cl->buf->start) {
                    continue;
                }

                bsize += cl->buf->end - cl->buf->start;
                prev = cl->buf->start;
            }
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write busy: %uz", (size_t) bsize);

        zlv_chain_t *out = nullptr;
        zlv_chain_t **ll = &out;
        bool flush = false;

        if (bsize >= p->busy_size) {
            flush = true;

        } else {
            prev = nullptr;

            while (p->out) {
                zlv_chain_t *cl = p->out;

                if (cl->buf->recycled) {
                    zlv_log_error(ZLV_LOG_ALERT, p->log, 0, "recycled buffer in pipe out chain");
                }

                p->out = p->out->next;
                *ll = cl;
                ll = &cl->next;
            }

            while (p->in && !p->cacheable && !p->writing) {
                zlv_chain_t *cl = p->in;

                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write buf ls:%d %p %z",
                              (int) cl->buf->last_shadow, cl->buf->pos,
                              (size_t) (cl->buf->last - cl->buf->pos));

                if (cl->buf->recycled && prev != cl->buf->start) {
                    // A new raw buffer goes into flight.
                    if (bsize + (cl->buf->end - cl->buf->start) > p->busy_size) {
                        flush = true;
                        break;
                    }

                    bsize += cl->buf->end - cl->buf->start;
                    prev = cl->buf->start;
                }

                p->in = p->in->next;
                *ll = cl;
                ll = &cl->next;
            }
        }

        *ll = nullptr;

        if (p->in == nullptr) {
            p->last_in = &p->in;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe write: out:%p, f:%ui", out,
                      (zlv_uint_t) flush);

        if (out == nullptr) {
            if (!flush) {
                break;
            }

            // Flushing what is busy cannot go on for ever in one call.
            if (flushed++ >= ZLV_EVENT_PIPE_MAX_EMPTY_FLUSHES) {
                return ZLV_BUSY;
            }
        }

        zlv_int_t rc = p->output_filter(p->output_ctx, out);

        zlv_chain_update_chains(p->pool, &p->free, &p->busy, &out, p->tag);

        if (rc == ZLV_ERROR) {
            p->downstream_error = 1;
            return zlv_event_pipe_drain_chains(p);
        }

        for (zlv_chain_t *cl = p->free; cl; cl = cl->next) {
            zlv_buf_t *b = cl->buf;

            if (b->temp_file) {
                if (p->cacheable || !p->cyclic_temp_file) {
                    continue;
                }

                // Everything written to the file was sent: start it over.
                if (b->file_last == p->temp_file->offset) {
                    p->temp_file->offset = 0;
                }
            }

            if (b->last_shadow) {
                if (zlv_event_pipe_add_free_buf(p, b->shadow) != ZLV_OK) {
                    return ZLV_ABORT;
                }

                b->last_shadow = 0;
            }

            b->shadow = nullptr;
        }
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_event_pipe_write_chain_to_temp_file(zlv_event_pipe_t *p)
{
    zlv_chain_t *out;
    zlv_chain_t *cl;

    if (p->buf_to_file) {
        out = zlv_alloc_chain_link(p->pool);
        if (out == nullptr) {
            return ZLV_ABORT;
        }

        out->buf = p->buf_to_file;
        out->next = p->in;

    } else {
        out = p->in;
    }

    zlv_chain_t **ll;

    if (!p->cacheable) {
        zlv_off_t size = 0;
        cl = out;
        ll = nullptr;
        // The first link starts a raw buffer's part as if after a last shadow.
        bool after_last_shadow = true;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe offset: %O", p->temp_file->offset);

        do {
            zlv_off_t bsize = cl->buf->last - cl->buf->pos;

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "pipe buf ls:%d %p, pos %p, size: %z",
                          (int) cl->buf->last_shadow, cl->buf->start, cl->buf->pos, (size_t) bsize);

            // A link that continues a raw buffer goes with its predecessors:
            // the raw buffer is freed only with its last shadow.
            if (after_last_shadow
                && (size + bsize > p->temp_file_write_size
                    || p->temp_file->offset + size + bsize > p->max_temp_file_size))
            {
                break;
            }

            size += bsize;
            after_last_shadow = cl->buf->last_shadow;
            ll = &cl->next;
            cl = cl->next;

        } while (cl);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "size: %z", (size_t) size);

        if (ll == nullptr) {
            return ZLV_BUSY;
        }

        if (cl) {
            p->in = cl;
            *ll = nullptr;

        } else {
            p->in = nullptr;
            p->last_in = &p->in;
        }

    } else {
        p->in = nullptr;
        p->last_in = &p->in;
    }

    zlv_off_t at = p->temp_file->offset;

    ssize_t n = zlv_write_chain_to_temp_file(p->temp_file, out);
    if (n == ZLV_ERROR) {
        return ZLV_ABORT;
    }

    if (p->buf_to_file) {
        // The cached header sits first in the file; the body follows it.
        zlv_off_t hsize = p->buf_to_file->last - p->buf_to_file->pos;
        at = hsize;
        n -= (ssize_t) hsize;
        p->buf_to_file = nullptr;
        out = out->next;
    }

    if (n > 0) {
        zlv_chain_t *last_out = p->out;
        while (last_out && last_out->next) {
            last_out = last_out->next;
        }

        if (last_out && last_out->buf->file_last == at) {
            last_out->buf->file_last += n;

        } else {
            cl = zlv_chain_get_free_buf(p->pool, &p->free);
            if (cl == nullptr) {
                return ZLV_ABORT;
            }

            zlv_buf_t *b = cl->buf;
            zlv_memzero(b, sizeof(zlv_buf_t));

            b->tag = p->tag;
            b->file = &p->temp_file->file;
            b->file_pos = at;
            b->file_last = at + n;
            b->in_file = 1;
            b->temp_file = 1;

            cl->next = nullptr;

            if (last_out) {
                last_out->next = cl;
            } else {
                p->out = cl;
            }
        }
    }

    for (cl = out; cl;) {
        zlv_chain_t *next = cl->next;

        cl->next = p->free;
        p->free = cl;

        zlv_buf_t *b = cl->buf;

        if (b->last_shadow) {
            zlv_chain_t *tl = zlv_alloc_chain_link(p->pool);
            if (tl == nullptr) {
                return ZLV_ABORT;
            }

            tl->buf = b->shadow;
            tl->next = nullptr;

            zlv_chain_t **fl = &p->free_raw_bufs;
            while (*fl) {
                fl = &(*fl)->next;
            }
            *fl = tl;

            b->shadow->pos = b->shadow->start;
            b->shadow->last = b->shadow->start;

            zlv_event_pipe_remove_shadow_links(b->shadow);
        }

        cl = next;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_event_pipe_copy_input_filter(zlv_event_pipe_t *p, zlv_buf_t *buf)
{
    if (buf->pos == buf->last) {
        return ZLV_OK;
    }

    if (p->upstream_done) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "input data after close");
        return ZLV_OK;
    }

    if (p->length == 0) {
        p->upstream_done = 1;

        zlv_log_error(ZLV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in \"Content-Length\" header");

        return ZLV_OK;
    }

    zlv_chain_t *cl = zlv_chain_get_free_buf(p->pool, &p->free);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    zlv_buf_t *b = cl->buf;

    zlv_memcpy(b, buf, sizeof(zlv_buf_t));
    b->shadow = buf;
    b->tag = p->tag;
    b->last_shadow = 1;
    b->recycled = 1;
    buf->shadow = b;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "input buf #%d", b->num);

    cl->next = nullptr;
    *p->last_in = cl;
    p->last_in = &cl->next;

    if (p->length == -1) {
        return ZLV_OK;
    }

    if (b->last - b->pos > p->length) {
        zlv_log_error(ZLV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in \"Content-Length\" header");

        b->last = b->pos + p->length;
        p->upstream_done = 1;

        return ZLV_OK;
    }

    p->length -= b->last - b->pos;

    return ZLV_OK;
}

static void
zlv_event_pipe_remove_shadow_links(zlv_buf_t *buf)
{
    if (buf->shadow == nullptr) {
        return;
    }

    zlv_buf_t *b = buf->shadow;

    while (!b->last_shadow) {
        zlv_buf_t *next = b->shadow;

        b->temporary = 0;
        b->recycled = 0;
        b->shadow = nullptr;

        b = next;
        assert(b != nullptr);
    }

    b->temporary = 0;
    b->recycled = 0;
    b->last_shadow = 0;
    b->shadow = nullptr;

    buf->shadow = nullptr;
}

zlv_int_t
zlv_event_pipe_add_free_buf(zlv_event_pipe_t *p, zlv_buf_t *b)
{
    zlv_chain_t *cl = zlv_alloc_chain_link(p->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    if (p->buf_to_file && b->start == p->buf_to_file->start) {
        // The buffer holding the cached header keeps it.
        b->pos = p->buf_to_file->last;
        b->last = p->buf_to_file->last;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    b->shadow = nullptr;

    cl->buf = b;

    if (p->free_raw_bufs == nullptr) {
        p->free_raw_bufs = cl;
        cl->next = nullptr;
        return ZLV_OK;
    }

    // A read posted to the completion port fills the first buffer: nothing
    // may go before it until that read is collected.
    bool posted = (zlv_event_flags & ZLV_USE_IOCP_EVENT) && p->upstream
                  && (p->upstream->read->active || p->upstream->read->complete);

    if (p->free_raw_bufs->buf->pos == p->free_raw_bufs->buf->last && !posted) {
        // Before the empty first buffer.
        cl->next = p->free_raw_bufs;
        p->free_raw_bufs = cl;
        return ZLV_OK;
    }

    // After the partly filled first buffer, which is read into first.
    cl->next = p->free_raw_bufs->next;
    p->free_raw_bufs->next = cl;

    return ZLV_OK;
}

static zlv_int_t
zlv_event_pipe_drain_chains(zlv_event_pipe_t *p)
{
    for (;;) {
        zlv_chain_t *cl;

        if (p->busy) {
            cl = p->busy;
            p->busy = nullptr;

        } else if (p->out) {
            cl = p->out;
            p->out = nullptr;

        } else if (p->in) {
            cl = p->in;
            p->in = nullptr;
            p->last_in = &p->in;

        } else {
            return ZLV_OK;
        }

        while (cl) {
            if (cl->buf->last_shadow) {
                if (zlv_event_pipe_add_free_buf(p, cl->buf->shadow) != ZLV_OK) {
                    return ZLV_ABORT;
                }

                cl->buf->last_shadow = 0;
            }

            cl->buf->shadow = nullptr;

            zlv_chain_t *next = cl->next;
            cl->next = p->free;
            p->free = cl;
            cl = next;
        }
    }
}
