// zlv_buf.cpp -- buffers, chain links and the chain bookkeeping shared by
// every filter: recycling by tag, coalescing file ranges and accounting for
// what a send call moved.
//
// Links are cheap and churn constantly, so freed links go to the pool's
// `chain` list and are handed out again before new memory is taken. A buffer
// goes back to a `free` list only when its tag matches the caller's: the
// buffers of other owners are only unlinked, never reset.
#include "core/zlv_core.h"

zlv_buf_t *
zlv_create_temp_buf(zlv_pool_t *pool, size_t size)
{
    zlv_buf_t *b = zlv_calloc_buf(pool);
    if (b == nullptr) {
        return nullptr;
    }

    b->start = (u_char *) zlv_palloc(pool, size);
    if (b->start == nullptr) {
        return nullptr;
    }

    // The block is new, so there is nothing to use yet.
    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;

    return b;
}

zlv_buf_t *
zlv_create_joined_temp_buf(zlv_pool_t *pool, size_t size)
{
    auto *b = (zlv_buf_t *) zlv_palloc(pool, sizeof(zlv_buf_t) + size);
    if (b == nullptr) {
        return nullptr;
    }

    // Zeroed here, where the size is known, rather than by the pool.
    zlv_memzero(b, sizeof(zlv_buf_t));
    b->start = (u_char *) (b + 1);
    b->pos = b->start;
    b->last = b->start;
    b->end = b->start + size;
    b->temporary = 1;

    return b;
}

zlv_chain_t *
zlv_alloc_chain_link(zlv_pool_t *pool)
{
    zlv_chain_t *cl = pool->chain;

    if (cl) {
        pool->chain = cl->next;
        return cl;
    }

    return (zlv_chain_t *) zlv_palloc(pool, sizeof(zlv_chain_t));
}

zlv_chain_t *
zlv_create_chain_of_bufs(zlv_pool_t *pool, zlv_bufs_t *bufs)
{
    if (bufs->num <= 0) {
        return nullptr;
    }

    // The product comes from configuration values; refuse what overflows.
    if (bufs->size != 0 && (size_t) bufs->num > SIZE_MAX / bufs->size) {
        return nullptr;
    }

    u_char *p = (u_char *) zlv_palloc(pool, bufs->num * bufs->size);
    if (p == nullptr) {
        return nullptr;
    }

    zlv_chain_t *chain = nullptr;
    zlv_chain_t **ll = &chain;

    for (zlv_int_t i = 0; i < bufs->num; i++) {
        zlv_buf_t *b = zlv_calloc_buf(pool);
        if (b == nullptr) {
            return nullptr;
        }

        b->pos = p;
        b->last = p;
        b->temporary = 1;

        b->start = p;
        p += bufs->size;
        b->end = p;

        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        if (cl == nullptr) {
            return nullptr;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;
    }

    *ll = nullptr;

    return chain;
}

zlv_int_t
zlv_chain_add_copy(zlv_pool_t *pool, zlv_chain_t **chain, zlv_chain_t *in)
{
    zlv_chain_t **ll = chain;

    for (zlv_chain_t *cl = *chain; cl; cl = cl->next) {
        ll = &cl->next;
    }

    while (in) {
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        if (cl == nullptr) {
            *ll = nullptr;
            return ZLV_ERROR;
        }

        cl->buf = in->buf;
        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = nullptr;

    return ZLV_OK;
}

zlv_chain_t *
zlv_chain_get_free_buf(zlv_pool_t *p, zlv_chain_t **free)
{
    if (*free) {
        zlv_chain_t *cl = *free;
        *free = cl->next;
        cl->next = nullptr;
        return cl;
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(p);
    if (cl == nullptr) {
        return nullptr;
    }

    cl->buf = zlv_calloc_buf(p);
    if (cl->buf == nullptr) {
        return nullptr;
    }

    cl->next = nullptr;

    return cl;
}

void
zlv_chain_update_chains(zlv_pool_t *p, zlv_chain_t **free, zlv_chain_t **busy, zlv_chain_t **out,
                        zlv_buf_tag_t tag)
{
    if (*out) {
        if (*busy == nullptr) {
            *busy = *out;

        } else {
            zlv_chain_t *cl = *busy;
            while (cl->next) {
                cl = cl->next;
            }
            cl->next = *out;
        }

        *out = nullptr;
    }

    while (*busy) {
        zlv_chain_t *cl = *busy;

        // A buffer of another owner is its owner's to recycle: drop our link
        // to it, whatever its size, and look no further into its state.
        if (cl->buf->tag != tag) {
            *busy = cl->next;
            zlv_free_chain(p, cl);
            continue;
        }

        if (zlv_buf_size(cl->buf) != 0) {
            break;
        }

        cl->buf->pos = cl->buf->start;
        cl->buf->last = cl->buf->start;

        *busy = cl->next;
        cl->next = *free;
        *free = cl;
    }
}

zlv_off_t
zlv_chain_coalesce_file(zlv_chain_t **in, zlv_off_t limit)
{
    zlv_chain_t *cl = *in;
    zlv_off_t total = 0;

    assert(cl != nullptr && cl->buf->in_file && cl->buf->file != nullptr);

    for (;;) {
        zlv_buf_t *b = cl->buf;
        zlv_off_t size = b->file_last - b->file_pos;

        if (size > limit - total) {
            size = limit - total;

            // Ending the piece on a page boundary lets the next send start
            // aligned; only when the window really reaches that far.
            zlv_off_t mask = (zlv_off_t) zlv_pagesize - 1;
            zlv_off_t aligned = (b->file_pos + size + mask) & ~mask;

            if (aligned <= b->file_last) {
                size = aligned - b->file_pos;
            }

            total += size;
            break;
        }

        total += size;

        zlv_fd_t fd = b->file->fd;
        zlv_off_t end = b->file_last;

        cl = cl->next;

        if (cl == nullptr || !cl->buf->in_file || total >= limit || cl->buf->file == nullptr
            || cl->buf->file->fd != fd || cl->buf->file_pos != end)
        {
            break;
        }
    }

    *in = cl;

    return total;
}

zlv_chain_t *
zlv_chain_update_sent(zlv_chain_t *in, zlv_off_t sent)
{
    for (; in; in = in->next) {
        zlv_buf_t *b = in->buf;

        if (zlv_buf_special(b)) {
            continue;
        }

        if (sent == 0) {
            break;
        }

        zlv_off_t size = zlv_buf_size(b);

        if (sent >= size) {
            sent -= size;

            if (zlv_buf_in_memory(b)) {
                b->pos = b->last;
            }

            if (b->in_file) {
                b->file_pos = b->file_last;
            }

            continue;
        }

        if (zlv_buf_in_memory(b)) {
            b->pos += (size_t) sent;
        }

        if (b->in_file) {
            b->file_pos += sent;
        }

        break;
    }

    return in;
}
