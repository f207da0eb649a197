// zlv_http_chunked_filter_module.cpp -- chunked transfer encoding of HTTP/1.1
// responses whose length is not known, and of responses that carry
// trailers.
//
// The header step decides: an HTTP/1.1 response without a length is
// chunked (unless `chunked_transfer_encoding` is off, when the connection
// closes after the body instead); a response with a length is chunked only
// when trailers are expected, and then loses its Content-Length. The body
// step frames each call's data as one chunk and ends the body with the
// last chunk and the trailer lines.
//
// Subtle: a call's data, whatever the number of buffers, is one chunk, so a
// chunk-size line is written only for calls that carry bytes; a flush or
// sync buffer passes through without one. The closing block starts with the
// CRLF that ends the previous chunk, and that CRLF is skipped when the call
// with the last buffer has no data of its own (the previous call wrote it).
// The filter's small buffers are recycled by tag, never the data buffers.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_chunked_filter_module;

namespace {

struct zlv_http_chunked_filter_ctx_t {
    zlv_chain_t *free;
    zlv_chain_t *busy;
};

// Room of a chunk-size line: sixteen hexadecimal digits and CRLF.
constexpr size_t ZLV_HTTP_CHUNK_HEADER_LEN = sizeof("ffffffffffffffff" CRLF) - 1;
static_assert(ZLV_HTTP_CHUNK_HEADER_LEN == 18, "a 64-bit size in hex and CRLF");

u_char zlv_http_chunk_crlf[] = CRLF;
u_char zlv_http_last_chunk[] = CRLF "0" CRLF CRLF;

zlv_int_t zlv_http_chunked_filter_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_chunked_filter_module_ctx = {
    nullptr,                      // preconfiguration
    zlv_http_chunked_filter_init, // postconfiguration
    nullptr,                      // create main configuration
    nullptr,                      // init main configuration
    nullptr,                      // create server configuration
    nullptr,                      // merge server configuration
    nullptr,                      // create location configuration
    nullptr,                      // merge location configuration
};

zlv_command_t zlv_http_chunked_filter_commands[] = {zlv_null_command};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

zlv_int_t
zlv_http_chunked_header_filter(zlv_http_request_t *r)
{
    zlv_uint_t status = r->headers_out.status;

    if (status == ZLV_HTTP_NOT_MODIFIED || status == ZLV_HTTP_NO_CONTENT || status < ZLV_HTTP_OK
        || r != r->main || r->method == ZLV_HTTP_HEAD)
    {
        return zlv_http_next_header_filter(r);
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    bool can_chunk = r->http_version >= ZLV_HTTP_VERSION_11 && clcf->chunked_transfer_encoding;

    if (r->headers_out.content_length_n == -1) {
        if (!can_chunk) {
            // Only closing the connection can mark the end of the body.
            r->keepalive = 0;
            return zlv_http_next_header_filter(r);
        }

    } else if (!r->expect_trailers || !can_chunk) {
        return zlv_http_next_header_filter(r);

    } else {
        // Trailers need the chunked framing; the length would contradict it.
        r->headers_out.content_length_n = -1;

        if (r->headers_out.content_length) {
            r->headers_out.content_length->hash = 0;
            r->headers_out.content_length = nullptr;
        }
    }

    r->chunked = 1;

    auto *ctx = (zlv_http_chunked_filter_ctx_t *) zlv_pcalloc(
        r->pool, sizeof(zlv_http_chunked_filter_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, ctx, zlv_http_chunked_filter_module);

    return zlv_http_next_header_filter(r);
}

// A buffer of ours from the free list (or a new one), with every mark of
// its previous use cleared except the memory it owns.
zlv_chain_t *
zlv_http_chunked_get_buf(zlv_http_request_t *r, zlv_http_chunked_filter_ctx_t *ctx)
{
    zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;
    u_char *start = b->start;
    u_char *end = b->end;

    zlv_memzero(b, sizeof(zlv_buf_t));

    b->start = start;
    b->end = end;
    b->tag = (zlv_buf_tag_t) &zlv_http_chunked_filter_module;

    return cl;
}

// The last chunk and the trailer lines, ending the body.
zlv_chain_t *
zlv_http_chunked_create_trailers(zlv_http_request_t *r, zlv_http_chunked_filter_ctx_t *ctx)
{
    size_t len = 0;

    zlv_list_part_t *part = &r->headers_out.trailers.part;
    auto *header = (zlv_http_header_elt_t *) part->elts;

    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }

            part = part->next;
            header = (zlv_http_header_elt_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        len += header[i].key.len + sizeof(": ") - 1 + header[i].value.len + sizeof(CRLF) - 1;
    }

    zlv_chain_t *cl = zlv_http_chunked_get_buf(r, ctx);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;

    b->memory = 1;
    b->last_buf = 1;

    if (len == 0) {
        b->pos = zlv_http_last_chunk;
        b->last = zlv_http_last_chunk + sizeof(zlv_http_last_chunk) - 1;
        return cl;
    }

    len += sizeof(CRLF "0" CRLF CRLF) - 1;

    u_char *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return nullptr;
    }

    // Memory of the request pool, not ours to reuse as a chunk-size line.
    b->start = nullptr;
    b->end = nullptr;
    b->pos = p;

    p = zlv_cpymem(p, CRLF "0" CRLF, sizeof(CRLF "0" CRLF) - 1);

    part = &r->headers_out.trailers.part;
    header = (zlv_http_header_elt_t *) part->elts;

    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }

            part = part->next;
            header = (zlv_http_header_elt_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0) {
            continue;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http trailer: \"%V: %V\"",
                      &header[i].key, &header[i].value);

        p = zlv_cpymem(p, header[i].key.data, header[i].key.len);
        *p++ = ':';
        *p++ = ' ';
        p = zlv_cpymem(p, header[i].value.data, header[i].value.len);
        *p++ = CR;
        *p++ = LF;
    }

    *p++ = CR;
    *p++ = LF;

    b->last = p;

    assert((size_t) (b->last - b->pos) == len);

    return cl;
}

zlv_int_t
zlv_http_chunked_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    if (in == nullptr || !r->chunked || r->header_only) {
        return zlv_http_next_body_filter(r, in);
    }

    auto *ctx = (zlv_http_chunked_filter_ctx_t *) zlv_http_get_module_ctx(
        r, zlv_http_chunked_filter_module);

    // The header step made the context, but a response replaced through
    // zlv_http_filter_finalize_request loses every context and may still
    // be chunked: framing goes on with a fresh one.
    if (ctx == nullptr) {
        ctx = (zlv_http_chunked_filter_ctx_t *) zlv_pcalloc(r->pool,
                                                            sizeof(zlv_http_chunked_filter_ctx_t));
        if (ctx == nullptr) {
            return ZLV_ERROR;
        }

        zlv_http_set_ctx(r, ctx, zlv_http_chunked_filter_module);
    }

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;
    zlv_off_t size = 0;
    zlv_chain_t *cl = in;

    for (;;) {
        zlv_buf_t *b = cl->buf;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http chunk: %O", zlv_buf_size(b));

        size += zlv_buf_size(b);

        if (b->flush || b->sync || zlv_buf_in_memory(b) || b->in_file) {
            zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
            if (tl == nullptr) {
                return ZLV_ERROR;
            }

            tl->buf = b;
            *ll = tl;
            ll = &tl->next;
        }

        if (cl->next == nullptr) {
            break;
        }

        cl = cl->next;
    }

    if (size) {
        zlv_chain_t *tl = zlv_http_chunked_get_buf(r, ctx);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        zlv_buf_t *b = tl->buf;

        if (b->start == nullptr) {
            b->start = (u_char *) zlv_palloc(r->pool, ZLV_HTTP_CHUNK_HEADER_LEN);
            if (b->start == nullptr) {
                return ZLV_ERROR;
            }

            b->end = b->start + ZLV_HTTP_CHUNK_HEADER_LEN;
        }

        b->temporary = 1;
        b->pos = b->start;
        b->last = zlv_sprintf(b->start, "%xO" CRLF, size);

        tl->next = out;
        out = tl;
    }

    // `cl` is the last link of the input.
    if (cl->buf->last_buf) {
        zlv_chain_t *tl = zlv_http_chunked_create_trailers(r, ctx);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        cl->buf->last_buf = 0;

        if (size == 0) {
            // The CRLF ending the previous chunk went with the previous call.
            tl->buf->pos += 2;
        }

        *ll = tl;

    } else if (size > 0) {
        zlv_chain_t *tl = zlv_http_chunked_get_buf(r, ctx);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        zlv_buf_t *b = tl->buf;

        b->memory = 1;
        b->pos = zlv_http_chunk_crlf;
        b->last = zlv_http_chunk_crlf + sizeof(zlv_http_chunk_crlf) - 1;

        *ll = tl;

    } else {
        *ll = nullptr;
    }

    zlv_int_t rc = zlv_http_next_body_filter(r, out);

    zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (zlv_buf_tag_t) &zlv_http_chunked_filter_module);

    return rc;
}

zlv_int_t
zlv_http_chunked_filter_init(zlv_conf_t *cf)
{
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_chunked_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_chunked_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_chunked_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_chunked_filter_module_ctx,
    zlv_http_chunked_filter_commands,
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
