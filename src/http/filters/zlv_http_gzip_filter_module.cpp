// zlv_http_gzip_filter_module.cpp -- compresses response bodies on the fly
// into gzip format (`gzip`, `gzip_types`, `gzip_comp_level` ...) and
// reports the ratio in `$gzip_ratio`.
//
// The header step picks a 200/403/404 response of a listed type whose
// client takes gzip (zlv_http_gzip_ok), adds "Content-Encoding: gzip" and
// drops what no longer holds for the new body: its length, ranges and the
// strong ETag. The body step feeds the body through one deflate stream into
// at most `gzip_buffers` output buffers; when they are all with the next
// filters it stops (`nomem`) until some come back.
//
// Subtle: all of zlib's memory comes from one block, sized per response
// from the window and hash settings (both shrink for short responses of
// known length). The sizing formula belongs to a zlib memory layout; when
// the zlib in use asks for more, the rest comes from the request pool and
// the worker switches to the next larger formula for later responses.
// With `postpone_gzipping` the first bytes are copied and held until enough
// has arrived; the copies are freed only once the output made from them
// has been passed on. An output buffer given to the next filters is never
// written again by zlib: whenever one is passed on with room left, that
// room is given up.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <zlib.h>

extern zlv_module_t zlv_http_gzip_filter_module;

// Per worker process; they only ever go from 0 to 1.
zlv_uint_t zlv_http_gzip_assume_intel;
zlv_uint_t zlv_http_gzip_assume_ng;

namespace {

struct zlv_http_gzip_conf_t {
    zlv_flag_t enable;
    zlv_flag_t no_buffer;

    zlv_hash_t types;

    zlv_bufs_t bufs;

    size_t postpone_size;
    zlv_int_t level;
    size_t window_bits; // 9 to 15
    size_t mem_level;   // 1 to 9
    size_t min_length;

    zlv_array_t *types_keys;
};

struct zlv_http_gzip_ctx_t {
    zlv_chain_t *in;
    zlv_chain_t *free;
    zlv_chain_t *busy;
    zlv_chain_t *out;
    zlv_chain_t **last_out;

    zlv_chain_t *copied;
    zlv_chain_t *copy_buf;

    zlv_buf_t *in_buf;
    zlv_buf_t *out_buf;
    zlv_int_t bufs_made;

    void *preallocated;
    char *free_mem;
    zlv_uint_t allocated;

    int32_t wbits;
    int32_t memlevel;

    unsigned flush : 4;
    unsigned redo : 1;
    unsigned done : 1;
    unsigned nomem : 1;
    unsigned buffering : 1;

    unsigned assume_ng : 1;
    unsigned assume_intel : 1;
    unsigned state_allocated : 1;

    size_t zin;
    size_t zout;

    z_stream zstream;
    zlv_http_request_t *request;
};

// zlib's state block, reserved whole whatever zlib asks for it.
constexpr zlv_uint_t ZLV_HTTP_GZIP_STATE_SIZE = 8192;

// Room of "%ui.%02ui" for the largest ratio.
constexpr size_t ZLV_HTTP_GZIP_RATIO_LEN = 14;

char *zlv_http_gzip_window(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_gzip_hash(zlv_conf_t *cf, void *post, void *data);
zlv_int_t zlv_http_gzip_add_variables(zlv_conf_t *cf);
void *zlv_http_gzip_create_conf(zlv_conf_t *cf);
char *zlv_http_gzip_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_gzip_filter_init(zlv_conf_t *cf);

zlv_conf_num_bounds_t zlv_http_gzip_comp_level_bounds = {zlv_conf_check_num_bounds, 1, 9};

zlv_conf_post_t zlv_http_gzip_window_p = {zlv_http_gzip_window};
zlv_conf_post_t zlv_http_gzip_hash_p = {zlv_http_gzip_hash};

// The default of `gzip_types`, ended by an empty name; a configured list
// always holds text/html too.
zlv_str_t zlv_http_gzip_default_types[] = {zlv_string("text/html"), zlv_null_string};

constexpr zlv_uint_t ZLV_HTTP_GZIP_HSL = ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF;

zlv_command_t zlv_http_gzip_filter_commands[] = {

    {zlv_string("gzip"), ZLV_HTTP_GZIP_HSL | ZLV_HTTP_LOCATION_IF_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, enable),
     nullptr},

    {zlv_string("gzip_buffers"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_TAKE2, zlv_conf_set_bufs_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, bufs), nullptr},

    {zlv_string("gzip_types"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_1MORE, zlv_http_types_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, types_keys),
     &zlv_http_gzip_default_types[0]},

    {zlv_string("gzip_comp_level"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, level),
     &zlv_http_gzip_comp_level_bounds},

    {zlv_string("gzip_window"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, window_bits),
     &zlv_http_gzip_window_p},

    {zlv_string("gzip_hash"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, mem_level), &zlv_http_gzip_hash_p},

    {zlv_string("postpone_gzipping"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, postpone_size), nullptr},

    {zlv_string("gzip_no_buffer"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, no_buffer), nullptr},

    {zlv_string("gzip_min_length"), ZLV_HTTP_GZIP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gzip_conf_t, min_length), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_gzip_filter_module_ctx = {
    zlv_http_gzip_add_variables, // preconfiguration
    zlv_http_gzip_filter_init,   // postconfiguration
    nullptr,                     // create main configuration
    nullptr,                     // init main configuration
    nullptr,                     // create server configuration
    nullptr,                     // merge server configuration
    zlv_http_gzip_create_conf,   // create location configuration
    zlv_http_gzip_merge_conf,    // merge location configuration
};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

inline zlv_buf_tag_t
zlv_http_gzip_tag()
{
    return (zlv_buf_tag_t) &zlv_http_gzip_filter_module;
}

// The window and hash for this response and the size of zlib's block.
void
zlv_http_gzip_filter_memory(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx)
{
    auto *conf =
        (zlv_http_gzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gzip_filter_module);

    int32_t wbits = (int32_t) conf->window_bits;
    int32_t memlevel = (int32_t) conf->mem_level;

    if (r->headers_out.content_length_n > 0) {
        // zlib's usable window is 262 bytes smaller than its size; a short
        // body needs no more window (nor hash) than it has bytes.
        while (r->headers_out.content_length_n < ((zlv_off_t) 1 << (wbits - 1)) - 262) {
            wbits--;
            memlevel--;
        }

        if (memlevel < 1) {
            memlevel = 1;
        }
    }

    assert(wbits >= 9 && wbits <= 15);

    ctx->wbits = wbits;
    ctx->memlevel = memlevel;

    if (zlv_http_gzip_assume_ng) {
        int32_t w = (conf->level == 1) ? zlv_max(wbits, 13) : wbits;

        ctx->allocated = 139568 + ((zlv_uint_t) 1 << (w + 2)) + ((zlv_uint_t) 1 << (memlevel + 8))
                         + ((zlv_uint_t) 1 << (memlevel + 6));
        ctx->assume_ng = 1;
        return;
    }

    // The state block and a little slack, then the window, prev, head and
    // pending buffers.
    ctx->allocated =
        8192 + 16 + ((zlv_uint_t) 1 << (wbits + 2)) + ((zlv_uint_t) 1 << (memlevel + 9));

    if (zlv_http_gzip_assume_intel) {
        // A zlib built for newer processors keeps a larger hash.
        ctx->allocated += (zlv_uint_t) 1 << (memlevel + 6);
        ctx->assume_intel = 1;
    }
}

zlv_int_t
zlv_http_gzip_header_filter(zlv_http_request_t *r)
{
    auto *conf =
        (zlv_http_gzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gzip_filter_module);

    zlv_uint_t status = r->headers_out.status;

    if (!conf->enable
        || (status != ZLV_HTTP_OK && status != ZLV_HTTP_FORBIDDEN && status != ZLV_HTTP_NOT_FOUND)
        || (r->headers_out.content_encoding && r->headers_out.content_encoding->value.len)
        || (r->headers_out.content_length_n != -1
            && r->headers_out.content_length_n < (zlv_off_t) conf->min_length)
        || zlv_http_test_content_type(r, &conf->types) == nullptr || r->header_only)
    {
        return zlv_http_next_header_filter(r);
    }

    r->gzip_vary = 1;

    if (r->gzip_tested) {
        if (!r->gzip_ok) {
            return zlv_http_next_header_filter(r);
        }

    } else if (zlv_http_gzip_ok(r) != ZLV_OK) {
        return zlv_http_next_header_filter(r);
    }

    auto *ctx = (zlv_http_gzip_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_gzip_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, ctx, zlv_http_gzip_filter_module);

    zlv_http_gzip_filter_memory(r, ctx);

    ctx->request = r;
    ctx->buffering = (conf->postpone_size != 0);

    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "Content-Encoding");
    zlv_str_set(&h->value, "gzip");
    r->headers_out.content_encoding = h;

    r->main_filter_need_in_memory = 1;

    r->headers_out.content_length_n = -1;
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = nullptr;
    }

    r->allow_ranges = 0;
    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = nullptr;
    }

    zlv_http_weak_etag(r);

    return zlv_http_next_header_filter(r);
}

// Collects input while `postpone_gzipping` holds compression back: ZLV_OK
// while still collecting, ZLV_DONE when compression may start, ZLV_ERROR.
// Buffers held while collecting are private copies (the producer may reuse
// its own at once); from the buffer that ends collecting on, the input is
// linked as it is.
zlv_int_t
zlv_http_gzip_filter_buffer(zlv_http_gzip_ctx_t *ctx, zlv_chain_t *in)
{
    zlv_http_request_t *r = ctx->request;

    r->connection->buffered |= ZLV_HTTP_GZIP_BUFFERED;

    if (in == nullptr) {
        ctx->buffering = 0;
        return ZLV_DONE;
    }

    auto *conf =
        (zlv_http_gzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gzip_filter_module);

    size_t size = 0;
    zlv_chain_t **ll = &ctx->in;

    for (zlv_chain_t *cl = ctx->in; cl; cl = cl->next) {
        size += (size_t) zlv_buf_size(cl->buf);
        ll = &cl->next;
    }

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;

        if (ctx->buffering) {
            size_t n = (size_t) zlv_buf_size(b);
            size += n;

            if (b->flush || b->last_buf || size > conf->postpone_size
                || (n && !zlv_buf_in_memory(b))) {
                ctx->buffering = 0;
            }

            if (ctx->buffering && n) {
                zlv_buf_t *copy = zlv_create_temp_buf(r->pool, n);
                if (copy == nullptr) {
                    return ZLV_ERROR;
                }

                copy->last = zlv_cpymem(copy->pos, b->pos, n);
                b->pos = b->last;

                copy->last_buf = b->last_buf;
                copy->tag = zlv_http_gzip_tag();

                b = copy;
            }
        }

        zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        tl->buf = b;
        tl->next = nullptr;
        *ll = tl;
        ll = &tl->next;
    }

    return ctx->buffering ? ZLV_OK : ZLV_DONE;
}

void *
zlv_http_gzip_zalloc(void *opaque, u_int items, u_int size)
{
    auto *ctx = (zlv_http_gzip_ctx_t *) opaque;

    zlv_uint_t alloc = (zlv_uint_t) items * size;

    if (items == 1 && alloc % 512 != 0 && alloc < ZLV_HTTP_GZIP_STATE_SIZE && !ctx->state_allocated)
    {
        ctx->state_allocated = 1;
        alloc = ZLV_HTTP_GZIP_STATE_SIZE;
    }

    if (alloc <= ctx->allocated) {
        void *p = ctx->free_mem;

        ctx->free_mem += alloc;
        ctx->allocated -= alloc;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->request->connection->log, 0,
                      "gzip alloc: n:%ud s:%ud a:%ui p:%p", (uint32_t) items, (uint32_t) size,
                      alloc, p);

        return p;
    }

    if (ctx->assume_ng) {
        zlv_log_error(ZLV_LOG_ALERT, ctx->request->connection->log, 0,
                      "gzip filter failed to use preallocated memory: %ud of %ui",
                      (uint32_t) ((zlv_uint_t) items * size), ctx->allocated);

    } else if (ctx->assume_intel) {
        zlv_http_gzip_assume_ng = 1;

    } else {
        zlv_http_gzip_assume_intel = 1;
    }

    return zlv_palloc(ctx->request->pool, (size_t) items * size);
}

void
zlv_http_gzip_zfree(void *, void *)
{
    // The block goes back to the pool as a whole.
}

zlv_int_t
zlv_http_gzip_filter_deflate_start(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx)
{
    auto *conf =
        (zlv_http_gzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gzip_filter_module);

    ctx->preallocated = zlv_palloc(r->pool, ctx->allocated);
    if (ctx->preallocated == nullptr) {
        return ZLV_ERROR;
    }

    ctx->free_mem = (char *) ctx->preallocated;

    ctx->zstream.zalloc = zlv_http_gzip_zalloc;
    ctx->zstream.zfree = zlv_http_gzip_zfree;
    ctx->zstream.opaque = ctx;

    // 16 more window bits ask for the gzip wrapper.
    int rc = deflateInit2(&ctx->zstream, (int) conf->level, Z_DEFLATED, ctx->wbits + 16,
                          ctx->memlevel, Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "deflateInit2() failed: %d", rc);
        zlv_pfree(r->pool, ctx->preallocated);
        ctx->preallocated = nullptr;
        return ZLV_ERROR;
    }

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return ZLV_OK;
}

// Gives zlib the next input buffer: ZLV_OK when zlib has something to do,
// ZLV_AGAIN for an empty buffer to skip, ZLV_DECLINED without input.
zlv_int_t
zlv_http_gzip_filter_add_data(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx)
{
    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "gzip in: %p", ctx->in);

    if (ctx->in == nullptr) {
        return ZLV_DECLINED;
    }

    // The previous private copy is fully read; it is freed once the
    // output built from it has been passed on.
    if (ctx->copy_buf) {
        ctx->copy_buf->next = ctx->copied;
        ctx->copied = ctx->copy_buf;
        ctx->copy_buf = nullptr;
    }

    zlv_chain_t *cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;

    if (ctx->in_buf->tag == zlv_http_gzip_tag()) {
        ctx->copy_buf = cl;
        cl->next = nullptr;

    } else {
        zlv_free_chain(r->pool, cl);
    }

    zlv_buf_t *b = ctx->in_buf;

    if (zlv_buf_in_memory(b)) {
        ctx->zstream.next_in = b->pos;
        ctx->zstream.avail_in = (uInt) (b->last - b->pos);

    } else {
        // Only markers reach here: the header step asked for bodies in
        // memory.
        ctx->zstream.next_in = nullptr;
        ctx->zstream.avail_in = 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "gzip in_buf:%p ni:%p ai:%ud",
                  ctx->in_buf, ctx->zstream.next_in, (uint32_t) ctx->zstream.avail_in);

    if (b->last_buf) {
        ctx->flush = Z_FINISH;

    } else if (b->flush) {
        ctx->flush = Z_SYNC_FLUSH;

    } else if (ctx->zstream.avail_in == 0) {
        return ZLV_AGAIN;
    }

    return ZLV_OK;
}

// Gives zlib output room: ZLV_OK, ZLV_DECLINED when every buffer is in
// use, ZLV_ERROR.
zlv_int_t
zlv_http_gzip_filter_get_buf(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx)
{
    if (ctx->zstream.avail_out) {
        return ZLV_OK;
    }

    auto *conf =
        (zlv_http_gzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gzip_filter_module);

    if (ctx->free) {
        zlv_chain_t *cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;
        zlv_free_chain(r->pool, cl);

    } else if (ctx->bufs_made < conf->bufs.num) {
        ctx->out_buf = zlv_create_temp_buf(r->pool, conf->bufs.size);
        if (ctx->out_buf == nullptr) {
            return ZLV_ERROR;
        }

        ctx->out_buf->tag = zlv_http_gzip_tag();
        ctx->out_buf->recycled = 1;
        ctx->bufs_made++;

    } else {
        ctx->nomem = 1;
        return ZLV_DECLINED;
    }

    ctx->zstream.next_out = ctx->out_buf->pos;
    ctx->zstream.avail_out = (uInt) conf->bufs.size;

    return ZLV_OK;
}

// Appends a buffer to the output being built; ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_http_gzip_filter_append(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx, zlv_buf_t *b)
{
    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;
    cl->next = nullptr;
    *ctx->last_out = cl;
    ctx->last_out = &cl->next;

    return ZLV_OK;
}

// One deflate call: ZLV_AGAIN to go on feeding, ZLV_OK when the output
// built so far is to be passed on, ZLV_ERROR.
zlv_int_t
zlv_http_gzip_filter_deflate(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx)
{
    zlv_log_t *log = r->connection->log;
    z_stream *zs = &ctx->zstream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "deflate in: ni:%p no:%p ai:%ud ao:%ud fl:%d redo:%d",
                  zs->next_in, zs->next_out, (uint32_t) zs->avail_in, (uint32_t) zs->avail_out,
                  (int) ctx->flush, (int) ctx->redo);

    int rc = ::deflate(zs, (int) ctx->flush);

    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "deflate() failed: %d, %d", (int) ctx->flush, rc);
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "deflate out: ni:%p no:%p ai:%ud ao:%ud rc:%d",
                  zs->next_in, zs->next_out, (uint32_t) zs->avail_in, (uint32_t) zs->avail_out, rc);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "gzip in_buf:%p pos:%p", ctx->in_buf,
                  ctx->in_buf ? ctx->in_buf->pos : nullptr);

    if (zs->next_in && ctx->in_buf) {
        ctx->in_buf->pos = zs->next_in;

        if (zs->avail_in == 0) {
            zs->next_in = nullptr;
        }
    }

    ctx->out_buf->last = zs->next_out;

    if (zs->avail_out == 0 && rc != Z_STREAM_END) {
        // The buffer is full and zlib has more for the same input.
        if (zlv_http_gzip_filter_append(r, ctx, ctx->out_buf) != ZLV_OK) {
            return ZLV_ERROR;
        }

        ctx->redo = 1;
        return ZLV_AGAIN;
    }

    ctx->redo = 0;

    if (ctx->flush == Z_SYNC_FLUSH) {
        ctx->flush = Z_NO_FLUSH;

        zlv_buf_t *b;

        if (ctx->out_buf->last == ctx->out_buf->pos) {
            // Nothing new: a mere flush mark, and the buffer keeps its room.
            b = zlv_calloc_buf(r->pool);
            if (b == nullptr) {
                return ZLV_ERROR;
            }

        } else {
            b = ctx->out_buf;
            zs->avail_out = 0;
        }

        b->flush = 1;

        if (zlv_http_gzip_filter_append(r, ctx, b) != ZLV_OK) {
            return ZLV_ERROR;
        }

        r->connection->buffered &= ~ZLV_HTTP_GZIP_BUFFERED;

        return ZLV_OK;
    }

    if (rc == Z_STREAM_END) {
        ctx->zin = zs->total_in;
        ctx->zout = zs->total_out;

        rc = deflateEnd(zs);

        if (rc != Z_OK) {
            zlv_log_error(ZLV_LOG_ALERT, log, 0, "deflateEnd() failed: %d", rc);
            return ZLV_ERROR;
        }

        zlv_pfree(r->pool, ctx->preallocated);
        ctx->preallocated = nullptr;

        zlv_buf_t *b = ctx->out_buf;

        if (b->last == b->pos) {
            b->temporary = 0;
        }

        b->last_buf = 1;

        if (zlv_http_gzip_filter_append(r, ctx, b) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zs->avail_in = 0;
        zs->avail_out = 0;

        ctx->done = 1;

        r->connection->buffered &= ~ZLV_HTTP_GZIP_BUFFERED;

        return ZLV_OK;
    }

    auto *conf =
        (zlv_http_gzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gzip_filter_module);

    if (conf->no_buffer && ctx->in == nullptr) {
        // Whatever zlib has given out so far goes now; the buffer is then
        // the next filters' and zlib must not write into it again.
        if (ctx->out_buf->last != ctx->out_buf->pos) {
            if (zlv_http_gzip_filter_append(r, ctx, ctx->out_buf) != ZLV_OK) {
                return ZLV_ERROR;
            }

            zs->avail_out = 0;
        }

        return ZLV_OK;
    }

    return ZLV_AGAIN;
}

// Frees the private input copies that zlib has read completely.
void
zlv_http_gzip_filter_free_copy_buf(zlv_http_request_t *r, zlv_http_gzip_ctx_t *ctx)
{
    zlv_chain_t *cl = ctx->copied;

    while (cl) {
        zlv_chain_t *next = cl->next;

        zlv_pfree(r->pool, cl->buf->start);
        zlv_free_chain(r->pool, cl);

        cl = next;
    }

    ctx->copied = nullptr;
}

zlv_int_t
zlv_http_gzip_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    auto *ctx = (zlv_http_gzip_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_gzip_filter_module);

    if (ctx == nullptr || ctx->done || r->header_only) {
        return zlv_http_next_body_filter(r, in);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http gzip filter");

    zlv_int_t rc;
    bool flush;

    if (ctx->buffering) {
        rc = zlv_http_gzip_filter_buffer(ctx, in);

        if (rc == ZLV_OK) {
            return ZLV_OK;
        }

        if (rc == ZLV_ERROR) {
            goto failed;
        }

        // The input is in ctx->in already.
        in = nullptr;
    }

    if (ctx->preallocated == nullptr) {
        if (zlv_http_gzip_filter_deflate_start(r, ctx) != ZLV_OK) {
            goto failed;
        }
    }

    if (in) {
        if (zlv_chain_add_copy(r->pool, &ctx->in, in) != ZLV_OK) {
            goto failed;
        }

        r->connection->buffered |= ZLV_HTTP_GZIP_BUFFERED;
    }

    if (ctx->nomem) {
        // Let the next filters send what they hold, then take back the
        // buffers they are done with.
        if (zlv_http_next_body_filter(r, nullptr) == ZLV_ERROR) {
            goto failed;
        }

        zlv_chain_t *cl = nullptr;
        zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl, zlv_http_gzip_tag());
        ctx->nomem = 0;
        flush = false;

    } else {
        flush = ctx->busy != nullptr;
    }

    for (;;) {

        for (;;) {
            rc = zlv_http_gzip_filter_add_data(r, ctx);

            if (rc == ZLV_DECLINED) {
                break;
            }

            if (rc == ZLV_AGAIN) {
                continue;
            }

            rc = zlv_http_gzip_filter_get_buf(r, ctx);

            if (rc == ZLV_DECLINED) {
                break;
            }

            if (rc == ZLV_ERROR) {
                goto failed;
            }

            rc = zlv_http_gzip_filter_deflate(r, ctx);

            if (rc == ZLV_OK) {
                break;
            }

            if (rc == ZLV_ERROR) {
                goto failed;
            }

            // ZLV_AGAIN: go on
        }

        if (ctx->out == nullptr && !flush) {
            zlv_http_gzip_filter_free_copy_buf(r, ctx);
            return ctx->busy ? ZLV_AGAIN : ZLV_OK;
        }

        rc = zlv_http_next_body_filter(r, ctx->out);

        if (rc == ZLV_ERROR) {
            goto failed;
        }

        zlv_http_gzip_filter_free_copy_buf(r, ctx);

        zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out, zlv_http_gzip_tag());
        ctx->last_out = &ctx->out;

        ctx->nomem = 0;
        flush = false;

        if (ctx->done) {
            return rc;
        }
    }

failed:

    ctx->done = 1;

    // Nothing is held any more: the request must not wait for this filter.
    r->connection->buffered &= ~ZLV_HTTP_GZIP_BUFFERED;

    if (ctx->preallocated) {
        deflateEnd(&ctx->zstream);

        zlv_pfree(r->pool, ctx->preallocated);
        ctx->preallocated = nullptr;
    }

    zlv_http_gzip_filter_free_copy_buf(r, ctx);

    return ZLV_ERROR;
}

zlv_int_t
zlv_http_gzip_ratio_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *ctx = (zlv_http_gzip_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_gzip_filter_module);

    if (ctx == nullptr || ctx->zout == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_GZIP_RATIO_LEN);
    if (v->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_uint_t zint = (zlv_uint_t) (ctx->zin / ctx->zout);
    zlv_uint_t zfrac = (zlv_uint_t) ((ctx->zin * 100 / ctx->zout) % 100);

    // Rounded half up on the third decimal.
    if ((ctx->zin * 1000 / ctx->zout) % 10 > 4) {
        zfrac++;

        if (zfrac > 99) {
            zint++;
            zfrac = 0;
        }
    }

    v->len = (unsigned) (zlv_sprintf(v->data, "%ui.%02ui", zint, zfrac) - v->data);

    return ZLV_OK;
}

zlv_int_t
zlv_http_gzip_add_variables(zlv_conf_t *cf)
{
    static zlv_str_t name = zlv_string("gzip_ratio");

    zlv_http_variable_t *var = zlv_http_add_variable(cf, &name, ZLV_HTTP_VAR_NOHASH);
    if (var == nullptr) {
        return ZLV_ERROR;
    }

    var->get_handler = zlv_http_gzip_ratio_variable;

    return ZLV_OK;
}

void *
zlv_http_gzip_create_conf(zlv_conf_t *cf)
{
    // Zeroed: no buffers, no types keys, an empty hash.
    auto *conf = (zlv_http_gzip_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_gzip_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->enable = ZLV_CONF_UNSET;
    conf->no_buffer = ZLV_CONF_UNSET;

    conf->postpone_size = ZLV_CONF_UNSET_SIZE;
    conf->level = ZLV_CONF_UNSET;
    conf->window_bits = ZLV_CONF_UNSET_SIZE;
    conf->mem_level = ZLV_CONF_UNSET_SIZE;
    conf->min_length = ZLV_CONF_UNSET_SIZE;

    return conf;
}

char *
zlv_http_gzip_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_gzip_conf_t *) parent;
    auto *conf = (zlv_http_gzip_conf_t *) child;

    zlv_conf_merge_value(conf->enable, prev->enable, 0);
    zlv_conf_merge_value(conf->no_buffer, prev->no_buffer, 0);

    zlv_conf_merge_bufs_value(conf->bufs, prev->bufs, (131072 / zlv_pagesize), zlv_pagesize);

    zlv_conf_merge_size_value(conf->postpone_size, prev->postpone_size, 0);
    zlv_conf_merge_value(conf->level, prev->level, 1);
    zlv_conf_merge_size_value(conf->window_bits, prev->window_bits, MAX_WBITS);
    zlv_conf_merge_size_value(conf->mem_level, prev->mem_level, MAX_MEM_LEVEL - 1);
    zlv_conf_merge_size_value(conf->min_length, prev->min_length, 20);

    return zlv_http_merge_types(cf, &conf->types_keys, &conf->types, &prev->types_keys,
                                &prev->types, zlv_http_gzip_default_types);
}

// `gzip_window`: a size of 512 to 32k in powers of two, kept as a number
// of window bits.
char *
zlv_http_gzip_window(zlv_conf_t *, void *, void *data)
{
    auto *np = (size_t *) data;

    size_t wbits = 15;

    for (size_t wsize = 32 * 1024; wsize > 256; wsize >>= 1) {
        if (wsize == *np) {
            *np = wbits;
            return ZLV_CONF_OK;
        }

        wbits--;
    }

    return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k";
}

// `gzip_hash`: a size of 512 to 128k in powers of two, kept as a zlib
// memory level.
char *
zlv_http_gzip_hash(zlv_conf_t *, void *, void *data)
{
    auto *np = (size_t *) data;

    size_t memlevel = 9;

    for (size_t hsize = 128 * 1024; hsize > 256; hsize >>= 1) {
        if (hsize == *np) {
            *np = memlevel;
            return ZLV_CONF_OK;
        }

        memlevel--;
    }

    return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k";
}

zlv_int_t
zlv_http_gzip_filter_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_gzip_filter_module)) {
        return ZLV_OK;
    }

    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_gzip_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_gzip_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_gzip_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_gzip_filter_module_ctx,
    zlv_http_gzip_filter_commands,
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
