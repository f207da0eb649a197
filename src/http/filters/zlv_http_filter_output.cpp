// zlv_http_filter_output.cpp -- handing on the output of a body filter that
// builds its own buffer records, and taking back the records consumed.
//
// The records of `busy` are recycled in order and the first one with bytes
// left stops the walk: a later record may point into the same input, which
// must not be marked consumed before it is sent.
#include "http/filters/zlv_http_filter_output.h"

void
zlv_http_filter_out_init(zlv_http_filter_out_t *o)
{
    o->out = nullptr;
    o->last_out = &o->out;
    o->busy = nullptr;
    o->free = nullptr;
}

zlv_buf_t *
zlv_http_filter_out_buf(zlv_pool_t *pool, zlv_http_filter_out_t *o, zlv_buf_tag_t tag)
{
    zlv_chain_t *cl = zlv_chain_get_free_buf(pool, &o->free);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;
    zlv_memzero(b, sizeof(zlv_buf_t));
    b->tag = tag;

    cl->next = nullptr;
    *o->last_out = cl;
    o->last_out = &cl->next;

    return b;
}

zlv_int_t
zlv_http_filter_output(zlv_http_request_t *r, zlv_http_output_body_filter_pt next, const char *name,
                       zlv_http_filter_out_t *o, bool held, zlv_uint_t flag)
{
    zlv_buf_t *prev = nullptr;

    for (zlv_chain_t *cl = o->out; cl; cl = cl->next) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "%s out: %p %p", name, cl->buf,
                      cl->buf->pos);
        if (cl->buf == prev) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "the same buf was used in %s",
                          name);
            return ZLV_ERROR;
        }
        prev = cl->buf;
    }

    zlv_int_t rc = next(r, o->out);

    if (o->busy == nullptr) {
        o->busy = o->out;
    } else {
        zlv_chain_t *cl = o->busy;
        while (cl->next) {
            cl = cl->next;
        }
        cl->next = o->out;
    }

    o->out = nullptr;
    o->last_out = &o->out;

    while (o->busy) {
        zlv_chain_t *cl = o->busy;
        zlv_buf_t *b = cl->buf;

        if (zlv_buf_size(b) != 0) {
            break;
        }

        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
            b->shadow->file_pos = b->shadow->file_last;
        }

        o->busy = cl->next;

        if (zlv_buf_in_memory(b) || b->in_file) {
            cl->next = o->free;
            o->free = cl;
        } else {
            zlv_free_chain(r->pool, cl);
        }
    }

    if (held) {
        r->buffered |= flag;
    } else {
        r->buffered &= ~flag;
    }

    return rc;
}
