// zlv_buf.h -- buffers, chains of buffers and the output-chain engine.
//
// A buffer describes bytes in memory (pos..last inside start..end), a range
// of a file (file_pos..file_last), or both at once when the memory holds the
// same bytes read from the file. Buffers travel between filters in chains of
// links; links come from and go back to the owning pool's free-link list.
// Buffers are recycled by tag: a filter takes back only the buffers it made,
// so a buffer handed on by another filter is never overwritten under it.
//
// The output-chain engine passes buffers to a next step unchanged where it
// can and copies the rest (file ranges, memory it may not keep) into at most
// `bufs.num` buffers of its own; when they are all in flight it answers
// ZLV_AGAIN until the next step consumes one.
#pragma once

#include "core/zlv_core.h"

typedef void *zlv_buf_tag_t;

struct zlv_buf_t {
    u_char *pos; // memory still to be used
    u_char *last;
    zlv_off_t file_pos; // file range still to be used
    zlv_off_t file_last;

    u_char *start; // the whole memory block
    u_char *end;
    zlv_buf_tag_t tag; // owner; only it reuses the buffer
    zlv_file_t *file;
    zlv_buf_t *shadow;

    unsigned temporary : 1; // memory of ours, may be changed
    unsigned memory : 1;    // read-only memory
    unsigned mmap : 1;
    unsigned recycled : 1; // must be returned soon to be refilled
    unsigned in_file : 1;
    unsigned flush : 1;
    unsigned sync : 1;
    unsigned last_buf : 1;      // end of the whole response or stream
    unsigned last_in_chain : 1; // end of this chain (subrequests)
    unsigned last_shadow : 1;
    unsigned temp_file : 1;

    int32_t num;
};

struct zlv_chain_t {
    zlv_buf_t *buf;
    zlv_chain_t *next;
};

// What a send-chain operation returns when it fails.
#define ZLV_CHAIN_ERROR ((zlv_chain_t *) ZLV_ERROR)

// A buffer count and size as a directive configures them.
struct zlv_bufs_t {
    zlv_int_t num;
    size_t size;
};

typedef zlv_int_t (*zlv_output_chain_filter_pt)(void *ctx, zlv_chain_t *in);

struct zlv_output_chain_ctx_t {
    zlv_buf_t *buf;    // the buffer being filled
    zlv_chain_t *in;   // links not yet processed
    zlv_chain_t *free; // our buffers ready for reuse
    zlv_chain_t *busy; // our buffers still with the next step

    unsigned sendfile : 1;
    unsigned directio : 1;
    unsigned unaligned : 1;
    unsigned need_in_memory : 1;
    unsigned need_in_temp : 1;

    zlv_off_t alignment;

    zlv_pool_t *pool;
    zlv_int_t allocated;
    zlv_bufs_t bufs;
    zlv_buf_tag_t tag;

    zlv_output_chain_filter_pt output_filter;
    void *filter_ctx;
};

struct zlv_chain_writer_ctx_t {
    zlv_chain_t *out;
    zlv_chain_t **last;
    zlv_connection_t *connection;
    zlv_pool_t *pool;
    zlv_off_t limit; // bytes per send call, 0 for no limit
};

#define zlv_buf_in_memory(b)      ((b)->temporary || (b)->memory || (b)->mmap)
#define zlv_buf_in_memory_only(b) (zlv_buf_in_memory(b) && !(b)->in_file)

// An empty marker: flush, sync or end, with no data behind it.
#define zlv_buf_special(b) \
    (((b)->flush || (b)->last_buf || (b)->sync) && !zlv_buf_in_memory(b) && !(b)->in_file)

#define zlv_buf_sync_only(b) \
    ((b)->sync && !zlv_buf_in_memory(b) && !(b)->in_file && !(b)->flush && !(b)->last_buf)

#define zlv_buf_size(b) \
    (zlv_buf_in_memory(b) ? (zlv_off_t) ((b)->last - (b)->pos) : ((b)->file_last - (b)->file_pos))

#define zlv_alloc_buf(pool)  (zlv_buf_t *) zlv_palloc(pool, sizeof(zlv_buf_t))
#define zlv_calloc_buf(pool) (zlv_buf_t *) zlv_pcalloc(pool, sizeof(zlv_buf_t))

zlv_buf_t *zlv_create_temp_buf(zlv_pool_t *pool, size_t size);
// A temporary buffer whose record and room are one allocation: for a
// buffer that stays with the pool, whose room is never freed on its own.
zlv_buf_t *zlv_create_joined_temp_buf(zlv_pool_t *pool, size_t size);
zlv_chain_t *zlv_create_chain_of_bufs(zlv_pool_t *pool, zlv_bufs_t *bufs);

zlv_chain_t *zlv_alloc_chain_link(zlv_pool_t *pool);

// Returns a link to the pool's free-link list; the buffer is not touched.
static inline void
zlv_free_chain(zlv_pool_t *pool, zlv_chain_t *cl)
{
    cl->next = pool->chain;
    pool->chain = cl;
}

// Makes b the part pos..last of src's memory and, where src is in a file as
// well, the same part of the file. It takes none of src's marks that end a
// response or let src's owner reuse it, and keeps src's tag.
static inline void
zlv_buf_slice(zlv_buf_t *b, const zlv_buf_t *src, u_char *pos, u_char *last)
{
    *b = *src;
    b->pos = pos;
    b->last = last;
    b->shadow = nullptr;
    b->last_buf = 0;
    b->last_in_chain = 0;
    b->recycled = 0;

    if (b->in_file) {
        b->file_last = b->file_pos + (last - src->pos);
        b->file_pos += pos - src->pos;
    }
}

zlv_int_t zlv_chain_add_copy(zlv_pool_t *pool, zlv_chain_t **chain, zlv_chain_t *in);
zlv_chain_t *zlv_chain_get_free_buf(zlv_pool_t *p, zlv_chain_t **free);
void zlv_chain_update_chains(zlv_pool_t *p, zlv_chain_t **free, zlv_chain_t **busy,
                             zlv_chain_t **out, zlv_buf_tag_t tag);
zlv_off_t zlv_chain_coalesce_file(zlv_chain_t **in, zlv_off_t limit);
zlv_chain_t *zlv_chain_update_sent(zlv_chain_t *in, zlv_off_t sent);

zlv_int_t zlv_output_chain(zlv_output_chain_ctx_t *ctx, zlv_chain_t *in);
// Sends chains on ctx->connection within ctx->limit bytes per call: ZLV_OK
// when everything went, ZLV_AGAIN when data remain, ZLV_ERROR.
zlv_int_t zlv_chain_writer(void *ctx, zlv_chain_t *in);
