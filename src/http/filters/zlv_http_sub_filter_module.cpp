// zlv_http_sub_filter_module.cpp -- replaces text in response bodies
// (`sub_filter`, `sub_filter_once`, `sub_filter_types`,
// `sub_filter_last_modified`).
//
// Up to 255 search strings are matched case-insensitively as the body
// streams through. The scan looks at one byte per step and jumps by the
// shift table, so most bytes cost a table lookup. Unmatched body bytes go
// on in the input's own memory; only the bytes that may begin a match still
// running past the end of a buffer are held back, in `looked` (at most the
// longest search string's length - 1 bytes), and released as `saved` once
// the next buffer shows they do not match. Positions are signed, relative
// to `pos` in the current buffer: a negative `offset` points into `looked`.
//
// Output buffers that point into an input buffer do not consume it; the
// input is marked consumed through its shadow only when the last output
// made for it has been sent, and only this module's buffer records are
// reused through `free`.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_filter_output.h"
#include "http/filters/zlv_http_sub_filter.h"

#include <algorithm>

extern zlv_module_t zlv_http_sub_filter_module;

namespace {

// `index` stores string positions up to and including the count itself in a u_char, so 255 is the
// largest count it can hold.
constexpr zlv_uint_t ZLV_HTTP_SUB_MAX_PAIRS = 255;

// Both texts are compiled values. A `match` whose `lengths` is null is a literal, and one with
// `lengths` set has to be evaluated for each request.
struct zlv_http_sub_pair_t {
    zlv_http_complex_value_t match;
    zlv_http_complex_value_t value;
};

struct zlv_http_sub_loc_conf_t {
    // Set when at least one search string contains variables. `tables` and `matches` then stay
    // null here, and the header filter builds them for each response.
    zlv_uint_t dynamic;
    // Null means that no `sub_filter` applies here. The merge uses that to inherit, and the header
    // filter to step aside.
    zlv_array_t *pairs;
    zlv_http_sub_tables_t *tables;
    zlv_hash_t types;
    zlv_flag_t once;
    zlv_flag_t last_modified;
    zlv_array_t *types_keys;
    // Sorted by the table setup, so its order may differ from that of `pairs`. Each entry points
    // back to its replacement inside `pairs`.
    zlv_array_t *matches;
};

struct zlv_http_sub_ctx_t {
    zlv_str_t saved;
    zlv_str_t looked;

    // Set when every search string has been applied under `sub_filter_once`. It differs from the
    // configuration flag of the same name, which only asks for that behaviour.
    zlv_uint_t once;

    // The input buffer being scanned, already unlinked from `in`. `pos` is the first byte in it
    // that no parse step has consumed.
    zlv_buf_t *buf;
    u_char *pos;
    // The part of the current buffer that the last parse step released unchanged. It is empty when
    // both pointers are equal.
    u_char *copy_start;
    u_char *copy_end;

    zlv_chain_t *in;
    zlv_http_filter_out_t filter_out;

    // Evaluated replacements, indexed like the sorted `matches`. A null `data` means that the
    // string has not matched yet in this response.
    zlv_str_t *sub;
    zlv_uint_t applied;

    // Where the scan looks next: the position of byte m - 1 of the candidate, with m the shortest
    // length. The candidate itself starts at `offset` - m + 1, which may be negative.
    zlv_int_t offset;
    // The string to resume with at `offset` after a partial match, and the string found when a
    // parse step returns ZLV_OK. It must be 0 whenever the scan moves to a new position, or
    // strings with lower numbers would be skipped there.
    zlv_uint_t index;

    zlv_http_sub_tables_t *tables;
    zlv_array_t *matches;
};

char *zlv_http_sub_filter(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_sub_create_conf(zlv_conf_t *cf);
char *zlv_http_sub_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_sub_filter_init(zlv_conf_t *cf);

// The default of `sub_filter_types`, ended by an empty name; a list that the
// directive gives always holds it too.
zlv_str_t zlv_http_sub_default_types[] = {zlv_string("text/html"), zlv_null_string};

zlv_command_t zlv_http_sub_filter_commands[] = {

    {zlv_string("sub_filter"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE2,
     zlv_http_sub_filter, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("sub_filter_types"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_http_types_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_sub_loc_conf_t, types_keys),
     &zlv_http_sub_default_types[0]},

    {zlv_string("sub_filter_once"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_sub_loc_conf_t, once),
     nullptr},

    {zlv_string("sub_filter_last_modified"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_sub_loc_conf_t, last_modified), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_sub_filter_module_ctx = {
    nullptr,                  // preconfiguration
    zlv_http_sub_filter_init, // postconfiguration
    nullptr,                  // create main configuration
    nullptr,                  // init main configuration
    nullptr,                  // create server configuration
    nullptr,                  // merge server configuration
    zlv_http_sub_create_conf, // create location configuration
    zlv_http_sub_merge_conf,  // merge location configuration
};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

// An empty replacement still needs a non-null text: a set `sub` entry also
// says that its match was applied (for `sub_filter_once`).
u_char zlv_http_sub_empty[] = "";

// The element stays in the header list with a zero hash, while the direct pointer to it is
// cleared, so that code testing the pointer finds no such header. A header that was not set is
// left alone.
void
zlv_http_sub_drop_header(zlv_http_header_elt_t **h)
{
    if (*h) {
        (*h)->hash = 0;
        *h = nullptr;
    }
}

// Decides whether this response is filtered, by creating the context or not: the body filter
// passes on a response without one. Every early return to the next filter therefore happens before
// the context is set.
zlv_int_t
zlv_http_sub_header_filter(zlv_http_request_t *r)
{
    auto *slcf =
        (zlv_http_sub_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_sub_filter_module);

    if (slcf->pairs == nullptr || r->headers_out.content_length_n == 0
        || zlv_http_test_content_type(r, &slcf->types) == nullptr)
    {
        return zlv_http_next_header_filter(r);
    }

    auto *ctx = (zlv_http_sub_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_sub_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    if (!slcf->dynamic) {
        // Literal strings give the same tables for every request, so the ones built at
        // configuration time are shared. The parse only reads them.
        ctx->tables = slcf->tables;
        ctx->matches = slcf->matches;

    } else {
        auto *pairs = (zlv_http_sub_pair_t *) slcf->pairs->elts;

        ctx->matches = zlv_array_create(r->pool, slcf->pairs->nelts, sizeof(zlv_http_sub_match_t));
        if (ctx->matches == nullptr) {
            return ZLV_ERROR;
        }

        for (zlv_uint_t i = 0; i < slcf->pairs->nelts; i++) {
            auto *m = (zlv_http_sub_match_t *) zlv_array_push(ctx->matches);
            if (m == nullptr) {
                return ZLV_ERROR;
            }

            if (pairs[i].match.lengths == nullptr) {
                // A literal was lower-cased when it was read.
                m->match = pairs[i].match.value;

            } else {
                zlv_str_t s;
                if (zlv_http_complex_value(r, &pairs[i].match, &s) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                // A string that evaluates to nothing cannot be searched for, and the tables need a
                // length of at least 1. The entry just pushed is taken back, and its slot serves
                // the next pair.
                if (s.len == 0) {
                    ctx->matches->nelts--;
                    continue;
                }

                // Lower-casing goes into a new copy, so the memory that the evaluated value points
                // to is not altered.
                m->match.len = s.len;
                m->match.data = (u_char *) zlv_pnalloc(r->pool, s.len);
                if (m->match.data == nullptr) {
                    return ZLV_ERROR;
                }
                zlv_strlow(m->match.data, s.data, s.len);
            }

            m->value = &pairs[i].value;
        }

        // All strings were empty for this request, so the response goes on without a context and
        // unchanged.
        if (ctx->matches->nelts == 0) {
            return zlv_http_next_header_filter(r);
        }

        ctx->tables = (zlv_http_sub_tables_t *) zlv_palloc(r->pool, sizeof(zlv_http_sub_tables_t));
        if (ctx->tables == nullptr) {
            return ZLV_ERROR;
        }

        zlv_http_sub_init_tables(ctx->tables, (zlv_http_sub_match_t *) ctx->matches->elts,
                                 ctx->matches->nelts);
    }

    // A string that is still incomplete has at most its length - 1 bytes in hand, so this bounds
    // what either hold buffer must take. For a longest string of 5 bytes it is 4.
    size_t hold = ctx->tables->max_match_len - 1;

    // One byte more than needed keeps the allocations non-empty.
    ctx->saved.data = (u_char *) zlv_pnalloc(r->pool, hold + 1);
    ctx->looked.data = (u_char *) zlv_pnalloc(r->pool, hold + 1);
    // Must be zeroed, because a null `data` is what marks a string as not yet applied.
    ctx->sub = (zlv_str_t *) zlv_pcalloc(r->pool, ctx->matches->nelts * sizeof(zlv_str_t));

    if (ctx->saved.data == nullptr || ctx->looked.data == nullptr || ctx->sub == nullptr) {
        return ZLV_ERROR;
    }

    // The first candidate starts at position 0, so its byte m - 1 is the first one to look at.
    // With a shortest string of 3 bytes the scan starts at 2.
    ctx->offset = (zlv_int_t) ctx->tables->min_match_len - 1;
    zlv_http_filter_out_init(&ctx->filter_out);

    zlv_http_set_ctx(r, ctx, zlv_http_sub_filter_module);

    // The scan reads the body bytes themselves, so they have to be in memory and not only in a
    // file.
    r->filter_need_in_memory = 1;

    // Replacements change the body's length by an amount not known yet, so the length is
    // withdrawn. This is done for the main request only, as a subrequest's headers are not the
    // ones the client gets.
    if (r == r->main) {
        r->headers_out.content_length_n = -1;
        zlv_http_sub_drop_header(&r->headers_out.content_length);

        // The validators describe the body before replacement. By default both are dropped; with
        // `sub_filter_last_modified` on, the date is kept and the entity tag is handed over to be
        // weakened, since the bytes may differ.
        if (!slcf->last_modified) {
            r->headers_out.last_modified_time = -1;
            zlv_http_sub_drop_header(&r->headers_out.last_modified);
            zlv_http_sub_drop_header(&r->headers_out.etag);

        } else {
            zlv_http_weak_etag(r);
        }
    }

    return zlv_http_next_header_filter(r);
}

// The lower-cased body byte at a signed position (negative: in `looked`).
inline u_char
zlv_http_sub_byte(zlv_http_sub_ctx_t *ctx, zlv_int_t at)
{
    // A negative position counts back from the end of `looked`: with "ab" held, -1 is 'b' and -2
    // is 'a'. The caller must not go below -`looked.len`.
    u_char c = at < 0 ? ctx->looked.data[(zlv_int_t) ctx->looked.len + at] : ctx->pos[at];
    return (c >= 'A' && c <= 'Z') ? (u_char) (c | 0x20) : c;
}

enum zlv_http_sub_cmp_e { ZLV_HTTP_SUB_MISMATCH, ZLV_HTTP_SUB_PARTIAL, ZLV_HTTP_SUB_FULL };

// Compares from the front and stops at `end`, so PARTIAL means that every byte available so far
// agrees and only later input can decide. A difference before `end` gives MISMATCH even if the
// string would run past it.
zlv_http_sub_cmp_e
zlv_http_sub_compare(zlv_http_sub_ctx_t *ctx, zlv_str_t *m, zlv_int_t start, zlv_int_t end)
{
    for (zlv_uint_t j = 0; j < m->len; j++) {
        zlv_int_t at = start + (zlv_int_t) j;

        if (at >= end) {
            return ZLV_HTTP_SUB_PARTIAL;
        }

        if (zlv_http_sub_byte(ctx, at) != m->data[j]) {
            return ZLV_HTTP_SUB_MISMATCH;
        }
    }

    return ZLV_HTTP_SUB_FULL;
}

// One parse step over the current buffer from `pos`: ZLV_OK when a match
// was found (ctx->index names it), ZLV_AGAIN when the buffer was consumed
// up to bytes that may still begin a match.
zlv_int_t
zlv_http_sub_parse(zlv_http_request_t *r, zlv_http_sub_ctx_t *ctx, zlv_uint_t flush)
{
    auto *slcf =
        (zlv_http_sub_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_sub_filter_module);

    zlv_http_sub_tables_t *tables = ctx->tables;
    auto *match = (zlv_http_sub_match_t *) ctx->matches->elts;
    auto m = (zlv_int_t) tables->min_match_len;

    zlv_int_t offset = ctx->offset;
    // Positions are relative to `pos`, so `end` is computed anew for each step and the stored
    // offset is rebased when `pos` moves.
    auto end = (zlv_int_t) (ctx->buf->last - ctx->pos);
    zlv_int_t start, next, upto;
    zlv_int_t rc = ZLV_AGAIN;

    if (ctx->once) {
        // Every match was applied: release everything.
        offset = end + m - 1;
        goto not_found;
    }

    while (offset < end) {
        u_char c = zlv_http_sub_byte(ctx, offset);

        // A non-zero shift means that no string has this byte at m - 1, so no match can start at
        // this candidate nor at the ones jumped over. The jump may pass `end`, but the new start
        // never does.
        if (tables->shift[c]) {
            offset += tables->shift[c];
            continue;
        }

        start = offset - m + 1;

        // All strings that can match at this start share the byte c, so they are tried in
        // configured order and the first that fits wins. On a resumed position `ctx->index` skips
        // those already ruled out before the buffer ended.
        for (zlv_uint_t i = std::max((zlv_uint_t) tables->index[c], ctx->index);
             i < tables->index[c + 1]; i++)
        {
            if (slcf->once && ctx->sub[i].data) {
                continue;
            }

            switch (zlv_http_sub_compare(ctx, &match[i].match, start, end)) {
            case ZLV_HTTP_SUB_MISMATCH:
                continue;

            case ZLV_HTTP_SUB_PARTIAL:
                // The scan stops here even if a later string would already match in full, because
                // an earlier configured string has precedence and may still complete. With "abcd"
                // before "abc", a buffer ending in "abc" is held until the next byte decides.
                ctx->index = i;
                goto not_found;

            case ZLV_HTTP_SUB_FULL:
                ctx->index = i;
                // Moves the scan so that the next candidate starts right after the match, and
                // matches therefore never overlap. With m = 3 and a 5 byte match starting at 0,
                // the offset goes from 2 to 7 and the next start is 5.
                offset += (zlv_int_t) match[i].match.len;
                next = start + (zlv_int_t) match[i].match.len;
                // A match may lie wholly in the held bytes, after a longer string failed on the
                // new buffer. `next` is then negative, nothing of the buffer is consumed, and the
                // rest of `looked` is scanned again.
                upto = std::max(next, (zlv_int_t) 0);
                rc = ZLV_OK;
                goto release;
            }
        }

        offset++;
        ctx->index = 0;
    }

    // The jump table alone may hold back bytes that begin no string. On a flush each remaining
    // start is compared, so that only a real beginning is kept. For "abc" and a buffer "xxxb", the
    // scan would hold "b"; the comparison fails and "b" is released too.
    if (flush) {
        for (;;) {
            start = offset - m + 1;
            if (start >= end) {
                break;
            }

            for (zlv_uint_t i = 0; i < ctx->matches->nelts; i++) {
                if (slcf->once && ctx->sub[i].data) {
                    continue;
                }

                if (zlv_http_sub_compare(ctx, &match[i].match, start, end) == ZLV_HTTP_SUB_PARTIAL)
                {
                    goto not_found;
                }
            }

            offset++;
        }
    }

not_found:

    // Keeps everything from the candidate's start. With "abc" and a buffer "xxab", the byte 'a' at
    // 2 shifts the offset to 4, so start is 2: "xx" is released, "ab" is held and the stored
    // offset becomes 0. If "c" comes next, it is found there with start -2.
    start = offset - m + 1;
    next = start;
    upto = end;

release:

    // Held bytes before the match (or before what is kept) are released.
    ctx->saved.len = (size_t) ((zlv_int_t) ctx->looked.len + std::min(start, (zlv_int_t) 0));
    zlv_memcpy(ctx->saved.data, ctx->looked.data, ctx->saved.len);

    ctx->copy_start = ctx->pos;
    ctx->copy_end = ctx->pos + std::max(start, (zlv_int_t) 0);

    {
        // Held bytes before `next` were either released through `saved` or belong to the match.
        // The rest moves to the front, where source and target may overlap. `saved` must be filled
        // before this, as the move overwrites what it copies.
        size_t keep_from = (size_t) ((zlv_int_t) ctx->looked.len + std::min(next, (zlv_int_t) 0));
        size_t kept = ctx->looked.len - keep_from;

        zlv_memmove(ctx->looked.data, ctx->looked.data + keep_from, kept);

        zlv_int_t from = std::max(next, (zlv_int_t) 0);
        if (upto > from) {
            // The bound holds because the scan stops either past `end`, which leaves at most m - 1
            // bytes from the start, or on a partial match, which is shorter than its string. It
            // protects the fixed size of `looked`.
            assert(kept + (size_t) (upto - from) <= tables->max_match_len - 1);
            zlv_memcpy(ctx->looked.data + kept, ctx->pos + from, (size_t) (upto - from));
            kept += (size_t) (upto - from);
        }

        ctx->looked.len = kept;
    }

    // Both are moved by the same amount, so the offset still names the same byte: one that was at
    // 7 is at 2 after 5 bytes are consumed.
    ctx->pos += upto;
    ctx->offset = offset - upto;

    return rc;
}

// Hands the built output on and takes back what the next steps consumed.
zlv_int_t
zlv_http_sub_output(zlv_http_request_t *r, zlv_http_sub_ctx_t *ctx)
{
    // The fifth argument is true while input is still waiting here.
    return zlv_http_filter_output(r, zlv_http_next_body_filter, "sub", &ctx->filter_out,
                                  ctx->in || ctx->buf, ZLV_HTTP_SUB_BUFFERED);
}

// A cleared buffer record from `free` (or new), linked at the output's end.
zlv_buf_t *
zlv_http_sub_out_buf(zlv_http_request_t *r, zlv_http_sub_ctx_t *ctx)
{
    return zlv_http_filter_out_buf(r->pool, &ctx->filter_out,
                                   (zlv_buf_tag_t) &zlv_http_sub_filter_module);
}

// A memory buffer holding a copy of `s`.
zlv_buf_t *
zlv_http_sub_copy_buf(zlv_http_request_t *r, zlv_http_sub_ctx_t *ctx, zlv_str_t *s)
{
    // A fresh allocation for each call, because the next parse step overwrites `saved` and
    // `looked` while this output may still be waiting to be sent.
    auto *p = (u_char *) zlv_pnalloc(r->pool, s->len);
    if (p == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = zlv_http_sub_out_buf(r, ctx);
    if (b == nullptr) {
        return nullptr;
    }

    zlv_memcpy(p, s->data, s->len);
    b->pos = p;
    b->last = p + s->len;
    b->memory = 1;

    return b;
}

// Queues the input, then runs parse steps over one buffer at a time and links the output of each
// step in body order: released held bytes, the unchanged slice, then the replacement. Scan state
// lives in the context, so a match may span buffers and calls.
zlv_int_t
zlv_http_sub_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    auto *ctx = (zlv_http_sub_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_sub_filter_module);

    if (ctx == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    // Nothing is queued, being scanned or waiting to be sent. Bytes in `looked` do not count,
    // since without more input they cannot be decided.
    if (in == nullptr && ctx->buf == nullptr && ctx->in == nullptr
        && ctx->filter_out.busy == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    // With every string applied there is nothing left to search for, so the input goes on as it
    // is. Output of this filter that is still busy is handed on first, ahead of the new input.
    if (ctx->once && (ctx->buf == nullptr || ctx->in == nullptr)) {
        if (ctx->filter_out.busy) {
            if (zlv_http_sub_output(r, ctx) == ZLV_ERROR) {
                return ZLV_ERROR;
            }
        }

        return zlv_http_next_body_filter(r, in);
    }

    if (zlv_chain_add_copy(r->pool, &ctx->in, in) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http sub filter \"%V\"", &r->uri);

    auto *slcf =
        (zlv_http_sub_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_sub_filter_module);
    auto *match = (zlv_http_sub_match_t *) ctx->matches->elts;

    zlv_uint_t flush = 0;

    while (ctx->in || ctx->buf) {
        if (ctx->buf == nullptr) {
            ctx->buf = ctx->in->buf;
            ctx->in = ctx->in->next;
            ctx->pos = ctx->buf->pos;
        }

        if (ctx->buf->flush || ctx->buf->recycled) {
            flush = 1;
        }

        // Only the last queued buffer is parsed with a flush, because after any other one the next
        // input is already there to complete a match. A flush seen on an earlier buffer of this
        // call still counts for the last.
        zlv_uint_t parse_flush = ctx->in == nullptr ? flush : 0;
        zlv_buf_t *b = nullptr;

        // This ends: ZLV_AGAIN consumes the whole buffer, and a match either advances `pos` or
        // shortens `looked`.
        while (ctx->pos < ctx->buf->last) {
            zlv_int_t rc = zlv_http_sub_parse(r, ctx, parse_flush);

            if (ctx->saved.len) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "saved: \"%V\"",
                              &ctx->saved);
                b = zlv_http_sub_copy_buf(r, ctx, &ctx->saved);
                if (b == nullptr) {
                    return ZLV_ERROR;
                }
            }

            if (ctx->copy_start != ctx->copy_end) {
                b = zlv_http_sub_out_buf(r, ctx);
                if (b == nullptr) {
                    return ZLV_ERROR;
                }

                // No body bytes are copied; the record points into the input buffer. The tag is
                // set after the slice, so that the record counts as this module's when it is taken
                // back.
                zlv_buf_slice(b, ctx->buf, ctx->copy_start, ctx->copy_end);
                b->tag = (zlv_buf_tag_t) &zlv_http_sub_filter_module;
            }

            if (rc == ZLV_AGAIN) {
                continue;
            }

            zlv_str_t *value = &ctx->sub[ctx->index];

            // Evaluated at the first match and reused for later ones, so a string has one
            // replacement text throughout the response.
            if (value->data == nullptr) {
                if (zlv_http_complex_value(r, match[ctx->index].value, value) != ZLV_OK) {
                    return ZLV_ERROR;
                }
                if (value->data == nullptr) {
                    value->data = zlv_http_sub_empty;
                }
            }

            b = zlv_http_sub_out_buf(r, ctx);
            if (b == nullptr) {
                return ZLV_ERROR;
            }

            // An empty replacement has no bytes to send, so its buffer is marked sync instead of
            // memory. It still exists, because the last output may have to carry the input
            // buffer's flags.
            if (value->len) {
                b->memory = 1;
                b->pos = value->data;
                b->last = value->data + value->len;
            } else {
                b->sync = 1;
            }

            ctx->index = 0;

            if (slcf->once) {
                ctx->applied++;
                // An applied string is skipped by the parse, so it is counted once, and reaching
                // the number of strings means that all were applied. The next parse step then
                // releases the rest of the buffer.
                if (ctx->applied == ctx->matches->nelts) {
                    ctx->once = 1;
                }
            }
        }

        // No more input can complete a match at the end of the body, so the held bytes go out as
        // they are. This comes before the flags are set below, so that the end mark lands on the
        // very last output.
        if (ctx->looked.len && (ctx->buf->last_buf || ctx->buf->last_in_chain)) {
            b = zlv_http_sub_copy_buf(r, ctx, &ctx->looked);
            if (b == nullptr) {
                return ZLV_ERROR;
            }
            ctx->looked.len = 0;
        }

        if (ctx->buf->last_buf || ctx->buf->flush || ctx->buf->sync || zlv_buf_in_memory(ctx->buf))
        {
            // The buffer gave no output, for example because all of its bytes are held back. An
            // empty sync buffer then carries its flags and its shadow, or a flush or the end of
            // the body would be lost.
            if (b == nullptr) {
                b = zlv_http_sub_out_buf(r, ctx);
                if (b == nullptr) {
                    return ZLV_ERROR;
                }
                b->sync = 1;
            }

            b->last_buf = ctx->buf->last_buf;
            b->last_in_chain = ctx->buf->last_in_chain;
            b->flush = ctx->buf->flush;
            // Set on the last output only, since earlier outputs may point into the same input
            // memory. Held bytes do not delay this, as `looked` has its own copy.
            b->shadow = ctx->buf;
            b->recycled = ctx->buf->recycled;
        }

        ctx->buf = nullptr;
    }

    if (ctx->filter_out.out == nullptr && ctx->filter_out.busy == nullptr) {
        return ZLV_OK;
    }

    return zlv_http_sub_output(r, ctx);
}

char *
zlv_http_sub_filter(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *slcf = (zlv_http_sub_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // An empty literal would give a shortest length of 0, and the tables are built around the byte
    // at length - 1.
    if (value[1].len == 0) {
        return (char *) "empty search pattern";
    }

    if (slcf->pairs == nullptr) {
        slcf->pairs = zlv_array_create(cf->pool, 1, sizeof(zlv_http_sub_pair_t));
        if (slcf->pairs == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    if (slcf->pairs->nelts == ZLV_HTTP_SUB_MAX_PAIRS) {
        return (char *) "number of search patterns exceeds 255";
    }

    zlv_strlow(value[1].data, value[1].data, value[1].len);

    auto *pair = (zlv_http_sub_pair_t *) zlv_array_push(slcf->pairs);
    if (pair == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // A null `lengths` later tells a literal from a text with variables, so the entry must not
    // start with leftover bytes.
    zlv_memzero(pair, sizeof(zlv_http_sub_pair_t));

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &pair->match;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // One string with variables makes the whole set dynamic, as the shortest length and the tables
    // depend on all strings together.
    if (pair->match.lengths != nullptr) {
        slcf->dynamic = 1;
    } else {
        // The literal may be a processed copy of the text (escapes).
        zlv_strlow(pair->match.value.data, pair->match.value.data, pair->match.value.len);
    }

    // The structure is used a second time, so it is cleared to keep settings of the first
    // compilation out of the second.
    zlv_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &pair->value;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_sub_create_conf(zlv_conf_t *cf)
{
    // The zeroed memory leaves `pairs`, `matches` and `tables` null, which the merge reads as not
    // set. Only the two flags need a separate unset mark, because 0 is a valid value for them.
    auto *slcf = (zlv_http_sub_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_sub_loc_conf_t));
    if (slcf == nullptr) {
        return nullptr;
    }

    slcf->once = ZLV_CONF_UNSET;
    slcf->last_modified = ZLV_CONF_UNSET;

    return slcf;
}

char *
zlv_http_sub_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_sub_loc_conf_t *) parent;
    auto *conf = (zlv_http_sub_loc_conf_t *) child;

    zlv_conf_merge_value(conf->once, prev->once, 1);
    zlv_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    if (zlv_http_merge_types(cf, &conf->types_keys, &conf->types, &prev->types_keys, &prev->types,
                             zlv_http_sub_default_types)
        != ZLV_CONF_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // Inheritance is all or nothing: a level with its own `sub_filter` does not add the parent's
    // strings. The tables come along with the strings they were built from.
    if (conf->pairs == nullptr) {
        conf->dynamic = prev->dynamic;
        conf->pairs = prev->pairs;
        conf->matches = prev->matches;
        conf->tables = prev->tables;
    }

    // Builds the tables once for literal strings. Inherited strings may arrive without tables when
    // the parent level has none yet, and are then handled here like the level's own.
    if (conf->pairs && !conf->dynamic && conf->tables == nullptr) {
        auto *pairs = (zlv_http_sub_pair_t *) conf->pairs->elts;

        conf->matches =
            zlv_array_create(cf->pool, conf->pairs->nelts, sizeof(zlv_http_sub_match_t));
        if (conf->matches == nullptr) {
            return ZLV_CONF_ERROR;
        }

        for (zlv_uint_t i = 0; i < conf->pairs->nelts; i++) {
            auto *m = (zlv_http_sub_match_t *) zlv_array_push(conf->matches);
            if (m == nullptr) {
                return ZLV_CONF_ERROR;
            }
            m->match = pairs[i].match.value;
            m->value = &pairs[i].value;
        }

        conf->tables =
            (zlv_http_sub_tables_t *) zlv_palloc(cf->pool, sizeof(zlv_http_sub_tables_t));
        if (conf->tables == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_http_sub_init_tables(conf->tables, (zlv_http_sub_match_t *) conf->matches->elts,
                                 conf->matches->nelts);
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_sub_filter_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_sub_filter_module)) {
        return ZLV_OK;
    }

    // Saves the current head of each chain before replacing it, since the saved pointers are how
    // this filter reaches the next one. The order of the two lines in each pair matters.
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_sub_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_sub_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_sub_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_sub_filter_module_ctx,
    zlv_http_sub_filter_commands,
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

// The array is reordered, so anything indexed by string, like `sub` in the context, must be
// numbered after this call. For "cat" and "dogs" the shortest length is 3 and the deciding bytes
// are 't' and 'g', so "dogs" becomes entry 0 and "cat" entry 1.
void
zlv_http_sub_init_tables(zlv_http_sub_tables_t *tables, zlv_http_sub_match_t *match, zlv_uint_t n)
{
    assert(n > 0 && n <= ZLV_HTTP_SUB_MAX_PAIRS);

    size_t min = match[0].match.len;
    size_t max = match[0].match.len;

    for (zlv_uint_t i = 1; i < n; i++) {
        min = std::min(min, match[i].match.len);
        max = std::max(max, match[i].match.len);
    }

    assert(min > 0);

    tables->min_match_len = min;
    tables->max_match_len = max;

    // Stable, so that strings sharing a byte keep their configured order.
    std::stable_sort(match, match + n,
                     [min](const zlv_http_sub_match_t &a, const zlv_http_sub_match_t &b) {
                         return a.match.data[min - 1] < b.match.data[min - 1];
                     });

    // Shifts are stored in a u_char, so with longer strings only the last 255 bytes before the
    // shortest length are considered. Jumps get shorter than they could be, but no match is
    // skipped.
    size_t span = std::min(min, (size_t) 255);

    // The default, for a byte that occurs in no string within the span: the scan can pass it
    // entirely.
    zlv_memset(tables->shift, (int) span, 256);

    for (zlv_uint_t i = 0; i < n; i++) {
        for (size_t j = 0; j < span; j++) {
            // j is the distance from the byte to position min - 1, and the smallest one over all
            // strings wins, so a jump cannot pass a possible match. For "cat" and "dogs", 't' and
            // 'g' get 0, 'a' and 'o' get 1, 'c' and 'd' get 2, and other bytes get 3.
            u_char c = match[i].match.data[min - 1 - j];
            tables->shift[c] = (u_char) std::min((size_t) tables->shift[c], j);
        }
    }

    // Fills `index` so that the strings for byte c are those from index[c] up to, but not
    // including, index[c + 1]. With "dogs" and "cat", entries up to 'g' are 0, 'h' to 't' are 1
    // and later ones are 2. A byte without strings gets an empty range.
    zlv_uint_t ch = 0;

    for (zlv_uint_t i = 0; i < n; i++) {
        u_char c = match[i].match.data[min - 1];
        // For strings that share a byte the loop does nothing after the first, so the entry keeps
        // the first position of the group.
        while (ch <= c) {
            tables->index[ch++] = (u_char) i;
        }
    }

    // The extra entry 256 closes the range of byte 255, so the parse can read index[c + 1] for any
    // byte.
    while (ch < 257) {
        tables->index[ch++] = (u_char) n;
    }
}
