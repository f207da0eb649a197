// zlv_http_gunzip_filter_module.cpp -- decompresses gzip-encoded responses
// (from an upstream, a cache or a precompressed file) for clients that do
// not accept gzip (`gunzip`, `gunzip_buffers`).
//
// The header step takes a response whose Content-Encoding is exactly
// "gzip" (in any case) and, when the client cannot take it, removes the
// header along with the length, ranges and the strong ETag, which all
// describe the compressed body. The body step inflates through at most
// `gunzip_buffers` output buffers; when they are all with the next filters
// it pauses (`nomem`) until some come back.
//
// Subtle: gzip members that follow one another are decoded into one body
// (the stream is reset at each member's end). A body that ends before its
// gzip stream does, or that is corrupt, fails the response: the client
// must not take a cut body for a whole one. An output buffer given to the
// next filters is never written again: whenever one is passed on with
// room left, that room is given up.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <zlib.h>

extern zlv_module_t zlv_http_gunzip_filter_module;

namespace {

struct zlv_http_gunzip_conf_t {
    zlv_flag_t enable;
    zlv_bufs_t bufs;
};

struct zlv_http_gunzip_ctx_t {
    zlv_chain_t *in;
    zlv_chain_t *free;
    zlv_chain_t *busy;
    zlv_chain_t *out;
    zlv_chain_t **last_out;

    zlv_buf_t *in_buf;
    zlv_buf_t *out_buf;
    zlv_int_t bufs_made;

    unsigned started : 1;
    unsigned flush : 4;
    unsigned redo : 1;
    unsigned done : 1;
    unsigned nomem : 1;

    z_stream zstream;
    zlv_http_request_t *request;
};

void *zlv_http_gunzip_create_conf(zlv_conf_t *cf);
char *zlv_http_gunzip_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_gunzip_filter_init(zlv_conf_t *cf);

zlv_command_t zlv_http_gunzip_filter_commands[] = {

    {zlv_string("gunzip"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gunzip_conf_t, enable),
     nullptr},

    {zlv_string("gunzip_buffers"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE2,
     zlv_conf_set_bufs_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_gunzip_conf_t, bufs),
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_gunzip_filter_module_ctx = {
    nullptr,                     // preconfiguration
    zlv_http_gunzip_filter_init, // postconfiguration
    nullptr,                     // create main configuration
    nullptr,                     // init main configuration
    nullptr,                     // create server configuration
    nullptr,                     // merge server configuration
    zlv_http_gunzip_create_conf, // create location configuration
    zlv_http_gunzip_merge_conf,  // merge location configuration
};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

inline zlv_buf_tag_t
zlv_http_gunzip_tag()
{
    return (zlv_buf_tag_t) &zlv_http_gunzip_filter_module;
}

zlv_int_t
zlv_http_gunzip_header_filter(zlv_http_request_t *r)
{
    auto *conf =
        (zlv_http_gunzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gunzip_filter_module);

    zlv_http_header_elt_t *ce = r->headers_out.content_encoding;

    // Only a plain "gzip": x-gzip or a list of codings is not ours to undo.
    if (!conf->enable || ce == nullptr || ce->value.len != sizeof("gzip") - 1
        || zlv_strncasecmp(ce->value.data, (u_char *) "gzip", sizeof("gzip") - 1) != 0)
    {
        return zlv_http_next_header_filter(r);
    }

    r->gzip_vary = 1;

    if (r->gzip_tested) {
        if (r->gzip_ok) {
            return zlv_http_next_header_filter(r);
        }

    } else if (zlv_http_gzip_ok(r) == ZLV_OK) {
        return zlv_http_next_header_filter(r);
    }

    auto *ctx = (zlv_http_gunzip_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_gunzip_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, ctx, zlv_http_gunzip_filter_module);

    ctx->request = r;

    r->filter_need_in_memory = 1;

    ce->hash = 0;
    r->headers_out.content_encoding = nullptr;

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

void *
zlv_http_gunzip_zalloc(void *opaque, u_int items, u_int size)
{
    auto *ctx = (zlv_http_gunzip_ctx_t *) opaque;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->request->connection->log, 0, "gunzip alloc: n:%ud s:%ud",
                  (uint32_t) items, (uint32_t) size);

    return zlv_palloc(ctx->request->pool, (size_t) items * size);
}

void
zlv_http_gunzip_zfree(void *, void *)
{
    // The memory goes with the request's pool.
}

zlv_int_t
zlv_http_gunzip_filter_inflate_start(zlv_http_request_t *r, zlv_http_gunzip_ctx_t *ctx)
{
    ctx->zstream.next_in = Z_NULL;
    ctx->zstream.avail_in = 0;

    ctx->zstream.zalloc = zlv_http_gunzip_zalloc;
    ctx->zstream.zfree = zlv_http_gunzip_zfree;
    ctx->zstream.opaque = ctx;

    // 16 more window bits: the gzip wrapper only.
    int rc = inflateInit2(&ctx->zstream, MAX_WBITS + 16);

    if (rc != Z_OK) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "inflateInit2() failed: %d", rc);
        return ZLV_ERROR;
    }

    ctx->started = 1;

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return ZLV_OK;
}

// Gives zlib the next input buffer: ZLV_OK when zlib has something to do,
// ZLV_AGAIN for an empty buffer to skip, ZLV_DECLINED without input.
zlv_int_t
zlv_http_gunzip_filter_add_data(zlv_http_request_t *r, zlv_http_gunzip_ctx_t *ctx)
{
    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "gunzip in: %p", ctx->in);

    if (ctx->in == nullptr) {
        return ZLV_DECLINED;
    }

    zlv_chain_t *cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;
    zlv_free_chain(r->pool, cl);

    zlv_buf_t *b = ctx->in_buf;

    if (zlv_buf_in_memory(b)) {
        ctx->zstream.next_in = b->pos;
        ctx->zstream.avail_in = (uInt) (b->last - b->pos);

    } else {
        // Only markers reach here: the header step asked for the body in
        // memory.
        ctx->zstream.next_in = nullptr;
        ctx->zstream.avail_in = 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "gunzip in_buf:%p ni:%p ai:%ud",
                  ctx->in_buf, ctx->zstream.next_in, (uint32_t) ctx->zstream.avail_in);

    if (b->last_buf || b->last_in_chain) {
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
zlv_http_gunzip_filter_get_buf(zlv_http_request_t *r, zlv_http_gunzip_ctx_t *ctx)
{
    if (ctx->zstream.avail_out) {
        return ZLV_OK;
    }

    auto *conf =
        (zlv_http_gunzip_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_gunzip_filter_module);

    if (ctx->free) {
        zlv_chain_t *cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;
        zlv_free_chain(r->pool, cl);

        ctx->out_buf->flush = 0;

    } else if (ctx->bufs_made < conf->bufs.num) {
        ctx->out_buf = zlv_create_temp_buf(r->pool, conf->bufs.size);
        if (ctx->out_buf == nullptr) {
            return ZLV_ERROR;
        }

        ctx->out_buf->tag = zlv_http_gunzip_tag();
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
zlv_http_gunzip_filter_append(zlv_http_request_t *r, zlv_http_gunzip_ctx_t *ctx, zlv_buf_t *b)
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

// The gzip stream is complete: the body's end goes out.
zlv_int_t
zlv_http_gunzip_filter_inflate_end(zlv_http_request_t *r, zlv_http_gunzip_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "gunzip inflate end");

    int rc = inflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "inflateEnd() failed: %d", rc);
        return ZLV_ERROR;
    }

    zlv_buf_t *b = ctx->out_buf;

    if (zlv_buf_size(b) == 0) {
        b = zlv_calloc_buf(r->pool);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

    } else {
        ctx->zstream.avail_out = 0;
    }

    // A subrequest's output is part of its parent's body.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = 1;

    if (zlv_http_gunzip_filter_append(r, ctx, b) != ZLV_OK) {
        return ZLV_ERROR;
    }

    ctx->done = 1;

    return ZLV_OK;
}

// One inflate call: ZLV_AGAIN to go on feeding, ZLV_OK when the output
// built so far is to be passed on, ZLV_ERROR.
zlv_int_t
zlv_http_gunzip_filter_inflate(zlv_http_request_t *r, zlv_http_gunzip_ctx_t *ctx)
{
    zlv_log_t *log = r->connection->log;
    z_stream *zs = &ctx->zstream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "inflate in: ni:%p no:%p ai:%ud ao:%ud fl:%d redo:%d",
                  zs->next_in, zs->next_out, (uint32_t) zs->avail_in, (uint32_t) zs->avail_out,
                  (int) ctx->flush, (int) ctx->redo);

    int rc = ::inflate(zs, (int) ctx->flush);

    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "inflate() failed: %d, %d", (int) ctx->flush, rc);
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "inflate out: ni:%p no:%p ai:%ud ao:%ud rc:%d",
                  zs->next_in, zs->next_out, (uint32_t) zs->avail_in, (uint32_t) zs->avail_out, rc);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "gunzip in_buf:%p pos:%p", ctx->in_buf,
                  ctx->in_buf ? ctx->in_buf->pos : nullptr);

    if (zs->next_in && ctx->in_buf) {
        ctx->in_buf->pos = zs->next_in;

        if (zs->avail_in == 0) {
            zs->next_in = nullptr;
        }
    }

    ctx->out_buf->last = zs->next_out;

    if (zs->avail_out == 0) {
        // The buffer is full and zlib may have more for the same input.
        if (zlv_http_gunzip_filter_append(r, ctx, ctx->out_buf) != ZLV_OK) {
            return ZLV_ERROR;
        }

        ctx->redo = 1;
        return ZLV_AGAIN;
    }

    ctx->redo = 0;

    if (ctx->flush == Z_SYNC_FLUSH) {
        ctx->flush = Z_NO_FLUSH;

        zlv_buf_t *b;

        if (zlv_buf_size(ctx->out_buf) == 0) {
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

        if (zlv_http_gunzip_filter_append(r, ctx, b) != ZLV_OK) {
            return ZLV_ERROR;
        }

        return ZLV_OK;
    }

    if (ctx->flush == Z_FINISH && zs->avail_in == 0) {

        if (rc != Z_STREAM_END) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "inflate() returned %d on response end", rc);
            return ZLV_ERROR;
        }

        if (zlv_http_gunzip_filter_inflate_end(r, ctx) != ZLV_OK) {
            return ZLV_ERROR;
        }

        return ZLV_OK;
    }

    if (rc == Z_STREAM_END && zs->avail_in > 0) {
        // Another gzip member follows.
        rc = inflateReset(zs);

        if (rc != Z_OK) {
            zlv_log_error(ZLV_LOG_ALERT, log, 0, "inflateReset() failed: %d", rc);
            return ZLV_ERROR;
        }

        ctx->redo = 1;
        return ZLV_AGAIN;
    }

    if (ctx->in) {
        return ZLV_AGAIN;
    }

    // The input ran dry: what is decoded so far goes now.
    if (zlv_buf_size(ctx->out_buf) != 0) {
        if (zlv_http_gunzip_filter_append(r, ctx, ctx->out_buf) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zs->avail_out = 0;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_gunzip_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    auto *ctx = (zlv_http_gunzip_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_gunzip_filter_module);

    // A response without a body (HEAD, 304) has nothing to inflate; its end
    // mark must not be taken for a truncated stream.
    if (ctx == nullptr || ctx->done || r->header_only) {
        return zlv_http_next_body_filter(r, in);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http gunzip filter");

    zlv_int_t rc;
    bool flush;

    if (!ctx->started) {
        if (zlv_http_gunzip_filter_inflate_start(r, ctx) != ZLV_OK) {
            goto failed;
        }
    }

    if (in) {
        if (zlv_chain_add_copy(r->pool, &ctx->in, in) != ZLV_OK) {
            goto failed;
        }
    }

    if (ctx->nomem) {
        // Let the next filters send what they hold, then take back the
        // buffers they are done with.
        if (zlv_http_next_body_filter(r, nullptr) == ZLV_ERROR) {
            goto failed;
        }

        zlv_chain_t *cl = nullptr;
        zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl, zlv_http_gunzip_tag());
        ctx->nomem = 0;
        flush = false;

    } else {
        flush = ctx->busy != nullptr;
    }

    for (;;) {

        for (;;) {
            rc = zlv_http_gunzip_filter_add_data(r, ctx);

            if (rc == ZLV_DECLINED) {
                break;
            }

            if (rc == ZLV_AGAIN) {
                continue;
            }

            rc = zlv_http_gunzip_filter_get_buf(r, ctx);

            if (rc == ZLV_DECLINED) {
                break;
            }

            if (rc == ZLV_ERROR) {
                goto failed;
            }

            rc = zlv_http_gunzip_filter_inflate(r, ctx);

            if (rc == ZLV_OK) {
                break;
            }

            if (rc == ZLV_ERROR) {
                goto failed;
            }

            // ZLV_AGAIN: go on
        }

        if (ctx->out == nullptr && !flush) {
            return ctx->busy ? ZLV_AGAIN : ZLV_OK;
        }

        rc = zlv_http_next_body_filter(r, ctx->out);

        if (rc == ZLV_ERROR) {
            goto failed;
        }

        zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out, zlv_http_gunzip_tag());
        ctx->last_out = &ctx->out;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "gunzip out: %p", ctx->out);

        ctx->nomem = 0;
        flush = false;

        if (ctx->done) {
            return rc;
        }
    }

failed:

    ctx->done = 1;

    return ZLV_ERROR;
}

void *
zlv_http_gunzip_create_conf(zlv_conf_t *cf)
{
    // Zeroed: no buffers configured.
    auto *conf = (zlv_http_gunzip_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_gunzip_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->enable = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_gunzip_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_gunzip_conf_t *) parent;
    auto *conf = (zlv_http_gunzip_conf_t *) child;

    zlv_conf_merge_value(conf->enable, prev->enable, 0);

    zlv_conf_merge_bufs_value(conf->bufs, prev->bufs, (131072 / zlv_pagesize), zlv_pagesize);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_gunzip_filter_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_gunzip_filter_module)) {
        return ZLV_OK;
    }

    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_gunzip_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_gunzip_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_gunzip_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_gunzip_filter_module_ctx,
    zlv_http_gunzip_filter_commands,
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
