// zlv_http_charset_filter_module.cpp -- names the charset of text
// responses and recodes bodies between charsets (`charset`,
// `source_charset`, `override_charset`, `charset_types`, `charset_map`).
//
// Every charset name gets an index in the main configuration; a
// `charset_map` block builds the tables between two of them. Between
// single-byte charsets a 256-byte table recodes buffers in place (the
// request asks for temporary buffers). Into UTF-8 each byte has a 4-byte
// entry (length, then up to 3 bytes); out of UTF-8 the code point's high
// byte selects a 256-byte page, and characters the target lacks become
// "&#N;" references. UTF-8 output changes the body's size, so the length
// is dropped. A UTF-8 sequence split between buffers is carried in `saved`
// (at most 4 bytes). Long unchanged prefixes go out as records pointing
// into the input; the input counts as consumed (through the shadow of the
// last output buffer made from it) only once that output has been sent.
#include "core/zlv_core.h"
#include "core/zlv_encode.h"
#include "http/zlv_http.h"

#include <algorithm>

// Turns charset names into indexes and conversion tables, then uses them to label responses and
// recode their bodies. While the configuration is read, names, maps and the pairs that locations
// need are collected; postconfiguration refuses a needed pair without a map, links the tables by
// source and destination index, and puts both filters into their chains. For a response, the
// header filter settles source and destination and, if they differ, leaves the chosen table in a
// request context. The body filter recodes just for a context with a table and keeps unsent output
// there until its buffers can be reused.
extern zlv_module_t zlv_http_charset_filter_module;

namespace {

// This mark and the next are negative so that neither can equal an index into the charsets array:
// this one says that a setting is off, the next that a name is not in the array.
constexpr zlv_int_t ZLV_HTTP_CHARSET_OFF = -2;
constexpr zlv_int_t ZLV_HTTP_NO_CHARSET = -3;
// A slot value from here up is a variable's index plus 0x10000, so variable 7 is stored as
// 0x10007. Values from 0 to 0xffff are charset indexes.
constexpr zlv_int_t ZLV_HTTP_CHARSET_VAR = 0x10000;

// Bytes that may be passed on by reference instead of being copied.
constexpr size_t ZLV_HTTP_CHARSET_COPY_MAX = 512;

// Room for the longest character reference, "&#1114111;".
constexpr size_t ZLV_HTTP_CHARSET_REF_ROOM = 10;

// The bytes of a single-byte-to-UTF-8 entry: a length, then the bytes.
constexpr size_t ZLV_HTTP_CHARSET_UTF_LEN = 4;

// One known charset. Its position in the main configuration's array is its index, which other
// records store in place of a pointer.
struct zlv_http_charset_t {
    // Indexed by destination charset. It is made in postconfiguration and stays null for a charset
    // that is in no map; a null element means that no map leads to that destination.
    u_char **tables;
    zlv_str_t name;
    // The rounded average of UTF-8 bytes per mapped character, used to estimate output sizes. It
    // stays 0 until a map into this charset has had UTF-8 lines.
    unsigned length : 16;
    unsigned utf8 : 1;
};

// One `charset_map` block, serving both directions. If dst is UTF-8, src2dst has 256 entries of 4
// bytes and dst2src is really an array of 256 page pointers; otherwise both are plain 256-byte
// tables.
struct zlv_http_charset_recode_t {
    zlv_int_t src;
    zlv_int_t dst;
    u_char *src2dst;
    u_char *dst2src;
};

// A conversion that a location asks for by fixed names, noted at merge time and checked against
// the maps in postconfiguration.
struct zlv_http_charset_pair_t {
    zlv_int_t src;
    zlv_int_t dst;
};

struct zlv_http_charset_main_conf_t {
    zlv_array_t charsets;
    zlv_array_t maps;
    zlv_array_t pairs;
};

struct zlv_http_charset_loc_conf_t {
    // This slot and the next hold a charset index, ZLV_HTTP_CHARSET_OFF, or a variable's index
    // raised by ZLV_HTTP_CHARSET_VAR.
    zlv_int_t charset;
    zlv_int_t source_charset;
    // Lets `charset` replace a charset that a main response already names; without it such a
    // response is passed on as it is.
    zlv_flag_t override_charset;

    zlv_hash_t types;
    zlv_array_t *types_keys;
};

struct zlv_http_charset_ctx_t {
    // Null in a context that was made just to tell subrequests the main response's charset; the
    // body filter then passes the data through.
    u_char *table;
    zlv_int_t charset;
    zlv_str_t charset_name;

    // Output links that were handed on and may not be sent yet, in sending order. Drained links of
    // ours move from here to one of the two free lists.
    zlv_chain_t *busy;
    // Records that own no memory; the next list has the buffers that do.
    zlv_chain_t *free_bufs;
    zlv_chain_t *free_buffers;

    // How many bytes of a cut UTF-8 sequence wait in `saved`; 0 when the last buffer ended on a
    // character boundary.
    size_t saved_len;
    u_char saved[4];

    unsigned length : 16;
    unsigned from_utf8 : 1;
    unsigned to_utf8 : 1;
};

// What a `charset_map` block's line handler works on.
struct zlv_http_charset_conf_ctx_t {
    zlv_http_charset_recode_t *table;
    zlv_http_charset_t *charset;
    // Counts the lines with a UTF-8 destination, while `length` adds up their bytes; the quotient
    // becomes the charset's average length.
    zlv_uint_t characters;
    zlv_uint_t length;
};

char *zlv_http_charset_map_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_charset_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_charset_create_main_conf(zlv_conf_t *cf);
void *zlv_http_charset_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_charset_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_charset_postconfiguration(zlv_conf_t *cf);

// The levels of `charset`, `source_charset` and `override_charset`. `charset_types` leaves out the
// `if` level, and `charset_map` is taken at the main level alone.
constexpr zlv_uint_t ZLV_HTTP_CHARSET_ALL =
    ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF;

// The default of `charset_types`, ended by an empty name; a list that the
// directive gives always starts with its first type.
zlv_str_t zlv_http_charset_default_types[] = {zlv_string("text/html"),
                                              zlv_string("text/xml"),
                                              zlv_string("text/javascript"),
                                              zlv_string("text/plain"),
                                              zlv_string("text/markdown"),
                                              zlv_string("text/vnd.wap.wml"),
                                              zlv_string("application/javascript"),
                                              zlv_string("application/rss+xml"),
                                              zlv_null_string};

// The first two directives share a setter, which tells them apart by the offset given here.
zlv_command_t zlv_http_charset_filter_commands[] = {

    {zlv_string("charset"), ZLV_HTTP_CHARSET_ALL | ZLV_CONF_TAKE1, zlv_http_set_charset_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_charset_loc_conf_t, charset), nullptr},

    {zlv_string("source_charset"), ZLV_HTTP_CHARSET_ALL | ZLV_CONF_TAKE1, zlv_http_set_charset_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_charset_loc_conf_t, source_charset), nullptr},

    {zlv_string("override_charset"), ZLV_HTTP_CHARSET_ALL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_charset_loc_conf_t, override_charset), nullptr},

    {zlv_string("charset_types"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_http_types_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_charset_loc_conf_t, types_keys), &zlv_http_charset_default_types[0]},

    {zlv_string("charset_map"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE2,
     zlv_http_charset_map_block, ZLV_HTTP_MAIN_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_charset_filter_module_ctx = {
    nullptr,                            // preconfiguration
    zlv_http_charset_postconfiguration, // postconfiguration
    zlv_http_charset_create_main_conf,  // create main configuration
    nullptr,                            // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    zlv_http_charset_create_loc_conf,   // create location configuration
    zlv_http_charset_merge_loc_conf,    // merge location configuration
};

// Both are filled in postconfiguration with the filters that were on top before; these filters
// hand every response on through them.
zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

bool
zlv_http_charset_is_utf8(zlv_str_t *name)
{
    // The hyphen is required and letter case is ignored: "UTF-8" matches, while "utf8" counts as
    // an ordinary charset.
    return name->len == 5 && zlv_strncasecmp(name->data, (u_char *) "utf-8", 5) == 0;
}

// The index of the charset named `name` at run time, or ZLV_HTTP_NO_CHARSET.
zlv_int_t
zlv_http_get_charset(zlv_http_request_t *r, zlv_str_t *name)
{
    auto *mcf = (zlv_http_charset_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_charset_filter_module);
    auto *charset = (zlv_http_charset_t *) mcf->charsets.elts;

    // The comparison ignores letter case just as zlv_http_add_charset does, so at most one element
    // can match.
    for (zlv_uint_t i = 0; i < mcf->charsets.nelts; i++) {
        if (charset[i].name.len == name->len
            && zlv_strncasecmp(charset[i].name.data, name->data, name->len) == 0)
        {
            return (zlv_int_t) i;
        }
    }

    return ZLV_HTTP_NO_CHARSET;
}

// A configured charset slot to an index and a name; ZLV_ERROR when a
// variable charset has no value.
zlv_int_t
zlv_http_charset_resolve(zlv_http_request_t *r, zlv_int_t charset, zlv_str_t *name,
                         zlv_int_t *index)
{
    // The caller must have ruled out ZLV_HTTP_CHARSET_OFF before, because a value below 0x10000 is
    // used as an array index further down.
    if (charset >= ZLV_HTTP_CHARSET_VAR) {
        zlv_http_variable_value_t *vv =
            zlv_http_get_indexed_variable(r, (zlv_uint_t) (charset - ZLV_HTTP_CHARSET_VAR));
        if (vv == nullptr || vv->not_found) {
            return ZLV_ERROR;
        }

        // A value that names no known charset is still a success: the index becomes
        // ZLV_HTTP_NO_CHARSET and the header filter decides what to do with the name.
        name->len = vv->len;
        name->data = vv->data;
        *index = zlv_http_get_charset(r, name);
        return ZLV_OK;
    }

    auto *mcf = (zlv_http_charset_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_charset_filter_module);
    auto *charsets = (zlv_http_charset_t *) mcf->charsets.elts;

    *name = charsets[charset].name;
    *index = charset;
    return ZLV_OK;
}

// Sets the label for the main response. A subrequest changes nothing here, since its output
// becomes part of a body whose header belongs to the main request.
void
zlv_http_set_charset(zlv_http_request_t *r, zlv_str_t *charset)
{
    if (r != r->main) {
        return;
    }

    if (r->headers_out.status == ZLV_HTTP_MOVED_PERMANENTLY
        || r->headers_out.status == ZLV_HTTP_MOVED_TEMPORARILY)
    {
        // A redirect's body is not text the client shows.
        r->headers_out.charset.len = 0;
        return;
    }

    r->headers_out.charset = *charset;
}

// Drops the content type's parameters so that the header writer appends
// the charset.
void
zlv_http_charset_cut_type(zlv_http_request_t *r)
{
    r->headers_out.content_type.len = r->headers_out.content_type_len;
}

// The header filter's last step when a recode is needed: it stores the table and the traits of
// both charsets for the body filter. The caller has checked that tables[charset] is there.
zlv_int_t
zlv_http_charset_ctx(zlv_http_request_t *r, zlv_http_charset_t *charsets, zlv_int_t charset,
                     zlv_int_t source_charset)
{
    auto *ctx = (zlv_http_charset_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_charset_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, ctx, zlv_http_charset_filter_module);

    ctx->table = charsets[source_charset].tables[charset];
    ctx->charset = charset;
    ctx->charset_name = charsets[charset].name;
    ctx->length = charsets[charset].length;
    ctx->from_utf8 = charsets[source_charset].utf8;
    ctx->to_utf8 = charsets[charset].utf8;

    // The body filter has to read the bytes; a buffer that is not in memory would pass it
    // unconverted.
    r->filter_need_in_memory = 1;

    // With UTF-8 on one side the length is not known in advance: the two bytes of U+0416 may
    // shrink to one or grow to the seven of "&#1046;". Between single-byte charsets it stays the
    // same, but the buffers must be writable.
    if ((ctx->to_utf8 || ctx->from_utf8) && r == r->main) {
        r->headers_out.content_length_n = -1;
        if (r->headers_out.content_length) {
            r->headers_out.content_length->hash = 0;
            r->headers_out.content_length = nullptr;
        }

    } else {
        r->filter_need_temporary = 1;
    }

    return zlv_http_next_header_filter(r);
}

// Settles the destination first, then the source, and then compares the two. The early returns
// pass the response on without a table, so its body is not recoded.
zlv_int_t
zlv_http_charset_header_filter(zlv_http_request_t *r)
{
    zlv_int_t charset;
    zlv_str_t dst;

    if (r == r->main) {
        if (r->headers_out.content_type.len == 0) {
            return zlv_http_next_header_filter(r);
        }

        // This override beats the location's settings, `charset off` included, and does not depend
        // on `charset_types`.
        if (r->headers_out.override_charset && r->headers_out.override_charset->len) {
            dst = *r->headers_out.override_charset;
            charset = zlv_http_get_charset(r, &dst);

            if (charset == ZLV_HTTP_NO_CHARSET) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "unknown charset \"%V\" to override", &dst);
                return zlv_http_next_header_filter(r);
            }

        } else {
            auto *mlcf = (zlv_http_charset_loc_conf_t *) zlv_http_get_module_loc_conf(
                r, zlv_http_charset_filter_module);

            if (mlcf->charset == ZLV_HTTP_CHARSET_OFF) {
                return zlv_http_next_header_filter(r);
            }

            // For a response that names its charset, `override_charset` decides and the type is
            // not tested; the type list matters just for one without a charset.
            if (r->headers_out.charset.len) {
                if (!mlcf->override_charset) {
                    return zlv_http_next_header_filter(r);
                }

            } else if (zlv_http_test_content_type(r, &mlcf->types) == nullptr) {
                return zlv_http_next_header_filter(r);
            }

            if (zlv_http_charset_resolve(r, mlcf->charset, &dst, &charset) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }

    } else {
        auto *mctx = (zlv_http_charset_ctx_t *) zlv_http_get_module_ctx(
            r->main, zlv_http_charset_filter_module);

        // The main request has no context when its own body needed no recoding. One is then made
        // from its label, without a table, so that its body still passes untouched and later
        // subrequests find the same destination. It comes from the main request's pool because it
        // has to outlive this subrequest.
        if (mctx == nullptr) {
            if (r->main->headers_out.charset.len == 0) {
                return zlv_http_next_header_filter(r);
            }

            mctx = (zlv_http_charset_ctx_t *) zlv_pcalloc(r->main->pool,
                                                          sizeof(zlv_http_charset_ctx_t));
            if (mctx == nullptr) {
                return ZLV_ERROR;
            }

            zlv_http_set_ctx(r->main, mctx, zlv_http_charset_filter_module);

            mctx->charset_name = r->main->headers_out.charset;
            mctx->charset = zlv_http_get_charset(r, &mctx->charset_name);
        }

        charset = mctx->charset;
        dst = mctx->charset_name;
    }

    zlv_int_t source_charset;
    zlv_str_t src;

    // A charset named by the response itself goes before the `source_charset` setting.
    if (r->headers_out.charset.len) {
        src = r->headers_out.charset;
        source_charset = zlv_http_get_charset(r, &src);

    } else {
        auto *lcf = (zlv_http_charset_loc_conf_t *) zlv_http_get_module_loc_conf(
            r, zlv_http_charset_filter_module);

        if (lcf->source_charset == ZLV_HTTP_CHARSET_OFF) {
            src.len = 0;
            src.data = nullptr;
            source_charset = ZLV_HTTP_CHARSET_OFF;

        } else if (zlv_http_charset_resolve(r, lcf->source_charset, &src, &source_charset)
                   != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "charset: \"%V\" > \"%V\"", &src,
                  &dst);

    // Without a source there is nothing to convert from, so the response just gets the label.
    if (source_charset == ZLV_HTTP_CHARSET_OFF) {
        zlv_http_set_charset(r, &dst);
        return zlv_http_next_header_filter(r);
    }

    // A charset outside the array has no tables, so this passes only if both sides are unknown and
    // their names are equal apart from letter case. A known source with an unknown destination
    // already fails on the unequal indexes and is logged.
    if (source_charset == ZLV_HTTP_NO_CHARSET || charset == ZLV_HTTP_NO_CHARSET) {
        if (source_charset != charset || src.len != dst.len
            || zlv_strncasecmp(src.data, dst.data, dst.len) != 0)
        {
            goto no_charset_map;
        }

        zlv_http_set_charset(r, &dst);
        return zlv_http_next_header_filter(r);
    }

    // Names that differ in letter case share an index, so "UTF-8" to "utf-8" ends here: the label
    // takes the destination's spelling and the body stays as it is.
    if (source_charset == charset) {
        zlv_http_charset_cut_type(r);
        zlv_http_set_charset(r, &dst);
        return zlv_http_next_header_filter(r);
    }

    // Compressed bodies are not recoded.
    if (r->headers_out.content_encoding && r->headers_out.content_encoding->value.len) {
        return zlv_http_next_header_filter(r);
    }

    {
        // These variables have a block of their own because the goto above may not jump past
        // initialised variables into their scope.
        auto *mcf = (zlv_http_charset_main_conf_t *) zlv_http_get_module_main_conf(
            r, zlv_http_charset_filter_module);
        auto *charsets = (zlv_http_charset_t *) mcf->charsets.elts;

        // Postconfiguration has checked the pairs of fixed names, but a name from a variable, the
        // response or the override is first seen here, so the tables may be missing.
        if (charsets[source_charset].tables && charsets[source_charset].tables[charset]) {
            zlv_http_charset_cut_type(r);
            zlv_http_set_charset(r, &dst);
            return zlv_http_charset_ctx(r, charsets, charset, source_charset);
        }
    }

no_charset_map:

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                  "no \"charset_map\" between the charsets \"%V\" and \"%V\"", &src, &dst);

    // A missing map does not fail the request: the response goes out unconverted and keeps the
    // label it came with.
    return zlv_http_next_header_filter(r);
}

// Recodes a buffer in place; answers whether a byte changed.
bool
zlv_http_charset_recode(zlv_buf_t *b, const u_char *table)
{
    u_char *p = b->pos;

    // The first pass just looks for a byte that changes. If there is none, the buffer keeps all
    // its flags and can still be sent from a file.
    for (; p < b->last; p++) {
        if (*p != table[*p]) {
            break;
        }
    }

    if (p == b->last) {
        return false;
    }

    for (; p < b->last; p++) {
        *p = table[*p];
    }

    // The file still has the old bytes, so a buffer that is both in memory and in a file must be
    // sent from memory from now on.
    b->in_file = 0;

    return true;
}

// A link to a temporary buffer of at least `size` bytes of ours.
zlv_chain_t *
zlv_http_charset_get_buffer(zlv_pool_t *pool, zlv_http_charset_ctx_t *ctx, size_t size)
{
    // Takes the first free buffer with enough room, wherever it is in the list; going by the
    // address of the link lets it be unlinked the same way at the head and further on.
    for (zlv_chain_t **ll = &ctx->free_buffers; *ll; ll = &(*ll)->next) {
        zlv_chain_t *cl = *ll;
        zlv_buf_t *b = cl->buf;

        if ((size_t) (b->end - b->start) >= size) {
            *ll = cl->next;
            cl->next = nullptr;

            // The buffer still has the marks of its last use: the end flags and the shadow from
            // zlv_http_charset_finish, and perhaps a cleared `temporary`. A stale shadow would
            // later mark the wrong input as consumed.
            b->pos = b->start;
            b->last = b->start;
            b->temporary = 1;
            b->recycled = 0;
            b->shadow = nullptr;
            b->sync = 0;
            b->last_buf = 0;
            b->last_in_chain = 0;
            b->flush = 0;

            return cl;
        }
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(pool);
    if (cl == nullptr) {
        return nullptr;
    }

    cl->buf = zlv_create_temp_buf(pool, size);
    if (cl->buf == nullptr) {
        return nullptr;
    }

    cl->next = nullptr;
    // By this tag the body filter tells our buffers from input buffers that were passed on as they
    // were, and so knows which ones it may reuse.
    cl->buf->tag = (zlv_buf_tag_t) &zlv_http_charset_filter_module;

    return cl;
}

// A link to a buffer record without memory of its own.
zlv_chain_t *
zlv_http_charset_get_buf(zlv_pool_t *pool, zlv_http_charset_ctx_t *ctx)
{
    zlv_chain_t *cl = ctx->free_bufs;

    if (cl) {
        ctx->free_bufs = cl->next;

        zlv_buf_t *b = cl->buf;
        // These three bits survive the wipe, so whoever takes a record has to settle them:
        // zlv_http_charset_prefix clears them all, and the path for a sequence that is still
        // incomplete sets them through zlv_http_charset_finish and its own lines.
        unsigned recycled = b->recycled, in_file = b->in_file, last_buf = b->last_buf;
        zlv_memzero(b, sizeof(zlv_buf_t));
        b->recycled = recycled;
        b->in_file = in_file;
        b->last_buf = last_buf;
        b->tag = (zlv_buf_tag_t) &zlv_http_charset_filter_module;

        cl->next = nullptr;
        return cl;
    }

    cl = zlv_alloc_chain_link(pool);
    if (cl == nullptr) {
        return nullptr;
    }

    cl->buf = zlv_calloc_buf(pool);
    if (cl->buf == nullptr) {
        return nullptr;
    }

    cl->next = nullptr;
    cl->buf->tag = (zlv_buf_tag_t) &zlv_http_charset_filter_module;

    return cl;
}

// A record over the input's bytes [buf->pos, upto), sent without copying.
zlv_chain_t *
zlv_http_charset_prefix(zlv_pool_t *pool, zlv_http_charset_ctx_t *ctx, zlv_buf_t *buf, u_char *upto)
{
    zlv_chain_t *cl = zlv_http_charset_get_buf(pool, ctx);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;
    // The record borrows the input's memory, so the input must not be refilled before it is sent.
    // The shadow on the last output made from that input guards this.
    b->pos = buf->pos;
    b->last = upto;
    // The kind of memory is the input's, as the bytes are. The end mark is not taken over, because
    // more output may follow; zlv_http_charset_finish puts it on the last piece.
    b->temporary = buf->temporary;
    b->memory = buf->memory;
    b->mmap = buf->mmap;
    b->flush = buf->flush;
    b->in_file = 0;
    b->last_buf = 0;
    b->recycled = 0;

    return cl;
}

// The last output made from `buf` ends what `buf` ended. It also carries
// `recycled`: the steps below flush a recycled buffer at once, and without
// that a producer with few buffers would wait for a buffer that the write
// filter holds back.
void
zlv_http_charset_finish(zlv_buf_t *b, zlv_buf_t *buf)
{
    b->last_buf = buf->last_buf;
    b->last_in_chain = buf->last_in_chain;
    b->flush = buf->flush;
    b->recycled = buf->recycled;
    // One shadow per input is enough: the busy list is emptied in order, so when this last piece
    // has been sent, so have the pieces before it.
    b->shadow = buf;
}

size_t
zlv_http_charset_growth(zlv_http_charset_ctx_t *ctx, size_t bytes)
{
    // Half the bytes are assumed to change, each to the average length.
    return bytes / 2 * (ctx->length + 1);
}

// Single-byte input to UTF-8: the output links, or none without memory.
zlv_chain_t *
zlv_http_charset_recode_to_utf8(zlv_pool_t *pool, zlv_buf_t *buf, zlv_http_charset_ctx_t *ctx)
{
    const u_char *table = ctx->table;
    u_char *src = buf->pos;

    for (; src < buf->last; src++) {
        if (table[*src * ZLV_HTTP_CHARSET_UTF_LEN] != 1) {
            break;
        }
    }

    if (src == buf->last) {
        zlv_chain_t *out = zlv_alloc_chain_link(pool);
        if (out == nullptr) {
            return nullptr;
        }
        out->buf = buf;
        out->next = nullptr;
        return out;
    }

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;
    zlv_chain_t *cl;
    size_t size;

    // A run of more than 512 bytes before the first longer entry goes out by reference, and just
    // the rest is recoded. A shorter run is copied along: src returns to the start and the run
    // counts once in the size, so 100 bytes and 50 more at an average of 2 make 100 + 25 * 3 =
    // 175.
    if ((size_t) (src - buf->pos) > ZLV_HTTP_CHARSET_COPY_MAX) {
        cl = zlv_http_charset_prefix(pool, ctx, buf, src);
        if (cl == nullptr) {
            return nullptr;
        }
        *ll = cl;
        ll = &cl->next;

        size = zlv_http_charset_growth(ctx, (size_t) (buf->last - src));

    } else {
        size = (size_t) (src - buf->pos) + zlv_http_charset_growth(ctx, (size_t) (buf->last - src));
        src = buf->pos;
    }

    // At least one whole entry fits.
    cl = zlv_http_charset_get_buffer(pool, ctx, std::max(size, ZLV_HTTP_CHARSET_UTF_LEN));
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;

    for (; src < buf->last; src++) {
        const u_char *entry = &table[*src * ZLV_HTTP_CHARSET_UTF_LEN];
        size_t n = entry[0];

        // A character is not split between buffers. The full one is linked, and the new size
        // covers the bytes after this one plus n, so that this entry fits even when the estimate
        // is 0.
        if ((size_t) (b->end - b->last) < n) {
            *ll = cl;
            ll = &cl->next;

            size = zlv_http_charset_growth(ctx, (size_t) (buf->last - src - 1)) + n;

            cl = zlv_http_charset_get_buffer(pool, ctx, size);
            if (cl == nullptr) {
                return nullptr;
            }
            b = cl->buf;
        }

        // The entry {2, D0, 96} appends the bytes D0 96.
        b->last = zlv_cpymem(b->last, entry + 1, n);
    }

    *ll = cl;
    // b is the last buffer by now; the ones before it carry no shadow and no end mark.
    zlv_http_charset_finish(b, buf);

    return out;
}

// Writes the single-byte form of code point `n` (or its reference).
u_char *
zlv_http_charset_put(u_char *dst, u_char **table, uint32_t n)
{
    // U+0416 is looked up in page 0x04 at 0x16. A missing page or a zero in it means that the
    // target lacks the character, which then becomes "&#1046;". The test against 0x10000 keeps the
    // page number below 256, the number of pages.
    if (n < 0x10000) {
        u_char *page = table[n >> 8];
        if (page && page[n & 0xff]) {
            *dst++ = page[n & 0xff];
            return dst;
        }
    }

    return zlv_sprintf(dst, "&#%uD;", n);
}

// UTF-8 input to a single-byte charset: the output links, or none without
// memory.
zlv_chain_t *
zlv_http_charset_recode_from_utf8(zlv_pool_t *pool, zlv_log_t *log, zlv_buf_t *buf,
                                  zlv_http_charset_ctx_t *ctx)
{
    auto **table = (u_char **) ctx->table;
    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;
    zlv_chain_t *cl;
    zlv_buf_t *b;
    u_char *src;

    size_t isize = (size_t) (buf->last - buf->pos);
    // The first buffer must have room for one reference even if the input is tiny: 4 bytes of
    // input ask for 14. From 10 bytes on the input's size is used, and the loop below adds buffers
    // when references make the text longer.
    size_t size = isize < ZLV_HTTP_CHARSET_REF_ROOM ? isize + ZLV_HTTP_CHARSET_REF_ROOM : isize;

    if (ctx->saved_len) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http charset utf saved: %z", ctx->saved_len);

        size_t held = ctx->saved_len;
        src = buf->pos;
        // Tops `saved` up to 4 bytes, the longest sequence, but leaves saved_len alone: it still
        // tells how many of them came from earlier buffers.
        while (held < sizeof(ctx->saved) && src < buf->last) {
            ctx->saved[held++] = *src++;
        }

        u_char *p = ctx->saved;
        // The decoder moves p past what it has read. It gives 0xfffffffe for a sequence that is
        // cut short; the other results above 0x10ffff are treated as malformed.
        uint32_t n = zlv_utf8_decode(&p, held);

        // With E2 in `saved` and a buffer of the single byte 82, `held` is 2 and the character is
        // still open. Room left in `saved` proves that the buffer ran out.
        if (n == 0xfffffffe && held < sizeof(ctx->saved)) {
            // Still incomplete: this buffer went into `saved` whole.
            cl = zlv_http_charset_get_buf(pool, ctx);
            if (cl == nullptr) {
                return nullptr;
            }
            b = cl->buf;
            // The record has no bytes, but it carries the input's end flags and its shadow, so the
            // input still gets released.
            b->sync = 1;
            b->in_file = 0;
            b->recycled = 0;
            zlv_http_charset_finish(b, buf);
            ctx->saved_len = held;
            return cl;
        }

        cl = zlv_http_charset_get_buffer(pool, ctx, size);
        if (cl == nullptr) {
            return nullptr;
        }
        b = cl->buf;

        size_t used;

        // Four bytes that complete no character become one "?", and those of them that came from
        // this buffer are skipped.
        if (n == 0xfffffffe) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http charset invalid utf 0");
            *b->last++ = '?';
            used = held - ctx->saved_len;

        } else if (n > 0x10ffff) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http charset invalid utf 1");
            *b->last++ = '?';

            size_t consumed = (size_t) (p - ctx->saved);
            if (consumed < ctx->saved_len) {
                b->last = zlv_cpymem(b->last, p, ctx->saved_len - consumed);
                used = 0;
            } else {
                used = consumed - ctx->saved_len;
            }

        } else {
            b->last = zlv_http_charset_put(b->last, table, n);
            // Counts just the bytes taken from this buffer. With C3 in `saved` and A9 41 42
            // arriving, p stops after two bytes, 2 - 1 = 1 is used, and the loop goes on at 41.
            used = (size_t) (p - ctx->saved) - ctx->saved_len;
        }

        ctx->saved_len = 0;
        src = buf->pos + used;

    } else {
        src = buf->pos;

        // A buffer of nothing but ASCII is passed on itself, in a new link. It needs no shadow,
        // since whoever sends it moves its own position.
        for (; src < buf->last; src++) {
            if (*src & 0x80) {
                break;
            }
        }

        if (src == buf->last) {
            out = zlv_alloc_chain_link(pool);
            if (out == nullptr) {
                return nullptr;
            }
            out->buf = buf;
            out->next = nullptr;
            return out;
        }

        if ((size_t) (src - buf->pos) > ZLV_HTTP_CHARSET_COPY_MAX) {
            cl = zlv_http_charset_prefix(pool, ctx, buf, src);
            if (cl == nullptr) {
                return nullptr;
            }
            *ll = cl;
            ll = &cl->next;

            // A copy, because the decoder moves its pointer and src must stay at the start of the
            // sequence.
            u_char *p = src;
            size_t rest = (size_t) (buf->last - src);

            if (zlv_utf8_decode(&p, rest) == 0xfffffffe) {
                // The rest is one incomplete sequence: the record is all.
                zlv_memcpy(ctx->saved, src, rest);
                ctx->saved_len = rest;
                zlv_http_charset_finish(cl->buf, buf);
                return out;
            }

            // The long run is already linked, so the buffer has to hold only the rest, again with
            // room for one reference.
            size = rest < ZLV_HTTP_CHARSET_REF_ROOM ? rest + ZLV_HTTP_CHARSET_REF_ROOM : rest;

        } else {
            src = buf->pos;
        }

        cl = zlv_http_charset_get_buffer(pool, ctx, size);
        if (cl == nullptr) {
            return nullptr;
        }
        b = cl->buf;
    }

    while (src < buf->last) {
        // A character may need 10 bytes, and how many it takes is not known before it is decoded,
        // so the room is checked first. The new buffer has one byte for each byte left plus that
        // room.
        if ((size_t) (b->end - b->last) < ZLV_HTTP_CHARSET_REF_ROOM) {
            *ll = cl;
            ll = &cl->next;

            cl = zlv_http_charset_get_buffer(
                pool, ctx, (size_t) (buf->last - src) + ZLV_HTTP_CHARSET_REF_ROOM);
            if (cl == nullptr) {
                return nullptr;
            }
            b = cl->buf;
        }

        if (*src < 0x80) {
            *b->last++ = *src++;
            continue;
        }

        u_char *p = src;
        uint32_t n = zlv_utf8_decode(&p, (size_t) (buf->last - src));

        if (n == 0xfffffffe) {
            size_t rest = (size_t) (buf->last - src);
            // At least one byte of `saved` must stay free, or the next buffer could not complete
            // the sequence.
            assert(rest < sizeof(ctx->saved));
            zlv_memcpy(ctx->saved, src, rest);
            ctx->saved_len = rest;

            // Nothing was written to this buffer, so it goes on as a mere mark instead of as empty
            // data; it still carries the shadow and the end flags set below.
            if (b->pos == b->last) {
                b->sync = 1;
                b->temporary = 0;
            }
            break;
        }

        // This steps over a malformed sequence as well, so the loop moves on and the sequence
        // costs a single "?".
        src = p;

        if (n <= 0x10ffff) {
            b->last = zlv_http_charset_put(b->last, table, n);
        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http charset invalid utf 2");
            *b->last++ = '?';
        }
    }

    *ll = cl;
    zlv_http_charset_finish(b, buf);

    return out;
}

zlv_int_t
zlv_http_charset_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    auto *ctx =
        (zlv_http_charset_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_charset_filter_module);

    // A context without a table comes from a subrequest's header step and asks for no recoding.
    if (ctx == nullptr || ctx->table == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    // Single-byte recoding keeps the size and writes into the input, so the chain can be passed on
    // as it is, with nothing to track in `busy`.
    if (!ctx->to_utf8 && !ctx->from_utf8 && ctx->busy == nullptr) {
        for (zlv_chain_t *cl = in; cl; cl = cl->next) {
            if (zlv_buf_in_memory(cl->buf)) {
                zlv_http_charset_recode(cl->buf, ctx->table);
            }
        }

        return zlv_http_next_body_filter(r, in);
    }

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        zlv_chain_t *part;

        // Marks without data and buffers outside memory keep their place in the order but are not
        // recoded.
        if (zlv_buf_size(b) == 0 || !zlv_buf_in_memory(b)) {
            part = zlv_alloc_chain_link(r->pool);
            if (part == nullptr) {
                return ZLV_ERROR;
            }
            // The link is new because it is chained into `out` and later into `busy`; the caller's
            // own links stay as they were.
            part->buf = b;
            part->next = nullptr;

        } else if (ctx->to_utf8) {
            part = zlv_http_charset_recode_to_utf8(r->pool, b, ctx);

        } else if (ctx->from_utf8) {
            part = zlv_http_charset_recode_from_utf8(r->pool, r->connection->log, b, ctx);

        } else {
            zlv_http_charset_recode(b, ctx->table);

            part = zlv_alloc_chain_link(r->pool);
            if (part) {
                part->buf = b;
                part->next = nullptr;
            }
        }

        if (part == nullptr) {
            return ZLV_ERROR;
        }

        *ll = part;
        // A part may have several links, so ll moves on to the end of the last one.
        while (*ll) {
            ll = &(*ll)->next;
        }
    }

    // This is called with an empty chain too, which lets the filters below go on with data they
    // hold back.
    zlv_int_t rc = zlv_http_next_body_filter(r, out);

    if (out) {
        // The new output goes behind what earlier calls left, as the loop below relies on `busy`
        // being in sending order.
        zlv_chain_t **tail = &ctx->busy;
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = out;
    }

    while (ctx->busy) {
        zlv_chain_t *cl = ctx->busy;
        zlv_buf_t *b = cl->buf;

        // The first buffer with unsent bytes ends the loop, as those behind it are sent later.
        if (zlv_buf_size(b) != 0) {
            break;
        }

        ctx->busy = cl->next;

        if (b->tag != (zlv_buf_tag_t) &zlv_http_charset_filter_module) {
            zlv_free_chain(r->pool, cl);
            continue;
        }

        // Marks the input as fully consumed, by which its producer can tell that the memory is
        // free again.
        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
        }

        // Records over the input have no memory of their own.
        if (b->start) {
            cl->next = ctx->free_buffers;
            ctx->free_buffers = cl;
        } else {
            cl->next = ctx->free_bufs;
            ctx->free_bufs = cl;
        }
    }

    return rc;
}

// --- configuration ---

// The index of the charset `name`, added when new; ZLV_ERROR without memory.
zlv_int_t
zlv_http_add_charset(zlv_array_t *charsets, zlv_str_t *name)
{
    auto *c = (zlv_http_charset_t *) charsets->elts;

    for (zlv_uint_t i = 0; i < charsets->nelts; i++) {
        if (name->len == c[i].name.len
            && zlv_strncasecmp(name->data, c[i].name.data, name->len) == 0) {
            return (zlv_int_t) i;
        }
    }

    c = (zlv_http_charset_t *) zlv_array_push(charsets);
    if (c == nullptr) {
        return ZLV_ERROR;
    }

    // The name's bytes are shared with the argument and not copied. The tables stay null until
    // postconfiguration, when the number of charsets is final.
    c->tables = nullptr;
    c->name = *name;
    c->length = 0;
    c->utf8 = zlv_http_charset_is_utf8(name);

    return (zlv_int_t) (charsets->nelts - 1);
}

// A byte given as hexadecimal digits, or ZLV_ERROR.
zlv_int_t
zlv_http_charset_hex_byte(zlv_str_t *s)
{
    // zlv_hextoi takes longer numbers as well, so "100", which is 256, has to be refused here.
    zlv_int_t v = zlv_hextoi(s->data, s->len);
    return (v == ZLV_ERROR || v > 255) ? ZLV_ERROR : v;
}

// Handles one line of a `charset_map` block: a source byte and its counterpart, both in
// hexadecimal. It fills both directions at once, so one block serves recoding either way.
char *
zlv_http_charset_map(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ctx = (zlv_http_charset_conf_ctx_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts != 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameters number");
        return ZLV_CONF_ERROR;
    }

    zlv_int_t src = zlv_http_charset_hex_byte(&value[0]);
    if (src == ZLV_ERROR) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[0]);
        return ZLV_CONF_ERROR;
    }

    zlv_http_charset_recode_t *table = ctx->table;

    if (!ctx->charset->utf8) {
        zlv_int_t dst = zlv_http_charset_hex_byte(&value[1]);
        if (dst == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

        // A later line for the same byte replaces what an earlier one or the default put there.
        table->src2dst[src] = (u_char) dst;
        table->dst2src[dst] = (u_char) src;

        return ZLV_CONF_OK;
    }

    // Leaves 2, 4 or 6 digits, so n is 1 to 3 and fits `bytes` as well as the three bytes behind
    // the length in an entry.
    if (value[1].len > 7 || value[1].len == 0 || value[1].len % 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    u_char *entry = &table->src2dst[src * ZLV_HTTP_CHARSET_UTF_LEN];
    u_char bytes[3];
    size_t n = value[1].len / 2;

    for (size_t i = 0; i < n; i++) {
        zlv_int_t v = zlv_hextoi(&value[1].data[2 * i], 2);
        if (v == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }
        bytes[i] = (u_char) v;
    }

    uint32_t cp;

    if (bytes[0] < 0x80) {
        // An ASCII byte is a whole character, so one with more bytes behind it is refused.
        cp = n == 1 ? bytes[0] : 0xffffffff;
    } else {
        u_char *p = bytes;
        cp = zlv_utf8_decode(&p, n);
        // The digits must make up exactly one character; bytes left over after it make the line
        // invalid.
        if (p != bytes + n) {
            cp = 0xffffffff;
        }
    }

    // Refuses the decoder's error values and the mark set above, and keeps the page number below
    // 256.
    if (cp > 0xffff) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    // The line "C6 D096" arrives here with n = 2 and cp = 0x416: the entry of C6 becomes {2, D0,
    // 96}, and below, page 4 gets C6 at 0x16.
    entry[0] = (u_char) n;
    zlv_memcpy(entry + 1, bytes, n);

    ctx->length += n;
    ctx->characters++;

    auto **pages = (u_char **) table->dst2src;

    // Pages are made when a first character needs them. They start as zeros, which
    // zlv_http_charset_put reads as "not in the target".
    if (pages[cp >> 8] == nullptr) {
        pages[cp >> 8] = (u_char *) zlv_pcalloc(cf->pool, 256);
        if (pages[cp >> 8] == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    pages[cp >> 8][cp & 0xff] = (u_char) src;

    return ZLV_CONF_OK;
}

char *
zlv_http_charset_map_block(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *mcf = (zlv_http_charset_main_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // Both names are added if new, so a map may come before or after the directives that use its
    // charsets.
    zlv_int_t src = zlv_http_add_charset(&mcf->charsets, &value[1]);
    if (src == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    zlv_int_t dst = zlv_http_add_charset(&mcf->charsets, &value[2]);
    if (dst == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    if (src == dst) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"charset_map\" between the same charsets \"%V\" and \"%V\"", &value[1],
                           &value[2]);
        return ZLV_CONF_ERROR;
    }

    // A map's tables are single-byte on the source side; UTF-8 tables are
    // built only when UTF-8 is the destination (the map works both ways).
    if (((zlv_http_charset_t *) mcf->charsets.elts)[src].utf8) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"charset_map\" from \"%V\" is not supported, "
                           "write it as \"charset_map %V %V\"",
                           &value[1], &value[2], &value[1]);
        return ZLV_CONF_ERROR;
    }

    auto *maps = (zlv_http_charset_recode_t *) mcf->maps.elts;

    // The order of the names does not matter here, because one map already works in both
    // directions.
    for (zlv_uint_t i = 0; i < mcf->maps.nelts; i++) {
        if ((src == maps[i].src && dst == maps[i].dst)
            || (dst == maps[i].src && src == maps[i].dst)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "duplicate \"charset_map\" between \"%V\" and \"%V\"", &value[1],
                               &value[2]);
            return ZLV_CONF_ERROR;
        }
    }

    auto *table = (zlv_http_charset_recode_t *) zlv_array_push(&mcf->maps);
    if (table == nullptr) {
        return ZLV_CONF_ERROR;
    }

    table->src = src;
    table->dst = dst;

    // Looked up after both names were added, since adding one may grow the array. The line handler
    // adds no charsets, so the pointer holds while the block is read.
    auto *charset = &((zlv_http_charset_t *) mcf->charsets.elts)[dst];

    if (charset->utf8) {
        // The second table is an array of 256 page pointers kept in a byte pointer; its users cast
        // it back.
        table->src2dst = (u_char *) zlv_pcalloc(cf->pool, 256 * ZLV_HTTP_CHARSET_UTF_LEN);
        table->dst2src = (u_char *) zlv_pcalloc(cf->pool, 256 * sizeof(void *));
        if (table->src2dst == nullptr || table->dst2src == nullptr) {
            return ZLV_CONF_ERROR;
        }

        auto *page0 = (u_char *) zlv_pcalloc(cf->pool, 256);
        if (page0 == nullptr) {
            return ZLV_CONF_ERROR;
        }
        ((u_char **) table->dst2src)[0] = page0;

        // The defaults for bytes that the block leaves out: ASCII stands for itself and the rest
        // become "?". Page 0 gets just the ASCII half, so other characters stay unmapped until a
        // line names them.
        for (zlv_uint_t i = 0; i < 256; i++) {
            u_char *entry = &table->src2dst[i * ZLV_HTTP_CHARSET_UTF_LEN];
            entry[0] = 1;
            entry[1] = i < 128 ? (u_char) i : '?';
            if (i < 128) {
                page0[i] = (u_char) i;
            }
        }

    } else {
        table->src2dst = (u_char *) zlv_palloc(cf->pool, 256);
        table->dst2src = (u_char *) zlv_palloc(cf->pool, 256);
        if (table->src2dst == nullptr || table->dst2src == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // The memory was not zeroed, so this loop has to set all 256 bytes of both tables before
        // any line is read.
        for (zlv_uint_t i = 0; i < 256; i++) {
            table->src2dst[i] = i < 128 ? (u_char) i : '?';
            table->dst2src[i] = i < 128 ? (u_char) i : '?';
        }
    }

    zlv_http_charset_conf_ctx_t ctx = {table, charset, 0, charset->length};

    // The whole record is kept because the parser works on the same one while it reads the block;
    // it is put back before the result is looked at, so after a failure too.
    zlv_conf_t save = *cf;
    cf->handler = zlv_http_charset_map;
    cf->handler_data = &ctx;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    // Without UTF-8 lines there is nothing to divide by and the length stays as it was. Starting
    // from 0, two characters of 2 and 3 bytes give 50 / 2 = 25, then 30 / 10 = 3.
    if (ctx.characters) {
        // The nearest whole number: a first decimal of 5 or more rounds up.
        charset->length = (unsigned) ((ctx.length * 10 / ctx.characters + 5) / 10);
    }

    return rv;
}

char *
zlv_http_set_charset_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cp = (zlv_int_t *) ((char *) conf + cmd->offset);
    auto *value = (zlv_str_t *) cf->args->elts;

    // The slot is unset until the directive is first given at this level.
    if (*cp != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    // "off" has a meaning for `charset` alone; `source_charset off` would add a charset of that
    // name.
    if (cmd->offset == offsetof(zlv_http_charset_loc_conf_t, charset) && value[1].len == 3
        && zlv_strncmp(value[1].data, "off", 3) == 0)
    {
        *cp = ZLV_HTTP_CHARSET_OFF;
        return ZLV_CONF_OK;
    }

    // The index is stored now and the value is read for each response, so the merge step can't
    // check such a charset against the maps.
    if (value[1].len && value[1].data[0] == '$') {
        zlv_str_t name = {value[1].len - 1, value[1].data + 1};

        zlv_int_t index = zlv_http_get_variable_index(cf, &name);
        if (index == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        *cp = ZLV_HTTP_CHARSET_VAR + index;
        return ZLV_CONF_OK;
    }

    // A fixed name gets an index even if no map mentions it, which is all that labelling needs.
    auto *mcf = (zlv_http_charset_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_charset_filter_module);

    *cp = zlv_http_add_charset(&mcf->charsets, &value[1]);
    if (*cp == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_charset_create_main_conf(zlv_conf_t *cf)
{
    auto *mcf = (zlv_http_charset_main_conf_t *) zlv_pcalloc(cf->pool,
                                                             sizeof(zlv_http_charset_main_conf_t));
    if (mcf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&mcf->charsets, cf->pool, 2, sizeof(zlv_http_charset_t)) != ZLV_OK
        || zlv_array_init(&mcf->maps, cf->pool, 1, sizeof(zlv_http_charset_recode_t)) != ZLV_OK
        || zlv_array_init(&mcf->pairs, cf->pool, 2, sizeof(zlv_http_charset_pair_t)) != ZLV_OK)
    {
        return nullptr;
    }

    return mcf;
}

void *
zlv_http_charset_create_loc_conf(zlv_conf_t *cf)
{
    auto *lcf =
        (zlv_http_charset_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_charset_loc_conf_t));
    if (lcf == nullptr) {
        return nullptr;
    }

    // Unset marks let the merge tell a missing directive from a set one; the zeroed memory would
    // read as charset 0.
    lcf->charset = ZLV_CONF_UNSET;
    lcf->source_charset = ZLV_CONF_UNSET;
    lcf->override_charset = ZLV_CONF_UNSET;

    return lcf;
}

char *
zlv_http_charset_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_charset_loc_conf_t *) parent;
    auto *conf = (zlv_http_charset_loc_conf_t *) child;

    if (zlv_http_merge_types(cf, &conf->types_keys, &conf->types, &prev->types_keys, &prev->types,
                             zlv_http_charset_default_types)
        != ZLV_CONF_OK)
    {
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_value(conf->override_charset, prev->override_charset, 0);
    zlv_conf_merge_value(conf->charset, prev->charset, ZLV_HTTP_CHARSET_OFF);
    zlv_conf_merge_value(conf->source_charset, prev->source_charset, ZLV_HTTP_CHARSET_OFF);

    // Only two different, fixed charsets need a map that can be checked in advance. Off, a
    // variable on either side, or equal names need none or are settled for each response.
    if (conf->charset < 0 || conf->source_charset < 0 || conf->charset >= ZLV_HTTP_CHARSET_VAR
        || conf->source_charset >= ZLV_HTTP_CHARSET_VAR || conf->charset == conf->source_charset)
    {
        return ZLV_CONF_OK;
    }

    auto *mcf = (zlv_http_charset_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_charset_filter_module);
    auto *pair = (zlv_http_charset_pair_t *) mcf->pairs.elts;

    // Many locations may ask for the same conversion, so it is recorded once. The direction counts
    // here, although one map later satisfies both.
    for (zlv_uint_t i = 0; i < mcf->pairs.nelts; i++) {
        if (pair[i].src == conf->source_charset && pair[i].dst == conf->charset) {
            return ZLV_CONF_OK;
        }
    }

    pair = (zlv_http_charset_pair_t *) zlv_array_push(&mcf->pairs);
    if (pair == nullptr) {
        return ZLV_CONF_ERROR;
    }

    pair->src = conf->source_charset;
    pair->dst = conf->charset;

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_charset_postconfiguration(zlv_conf_t *cf)
{
    auto *mcf = (zlv_http_charset_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_charset_filter_module);

    auto *recode = (zlv_http_charset_recode_t *) mcf->maps.elts;
    auto *pair = (zlv_http_charset_pair_t *) mcf->pairs.elts;
    auto *charset = (zlv_http_charset_t *) mcf->charsets.elts;

    // Runs after all locations were merged, so it does not matter where the maps stand in the
    // configuration. A missing map stops the start instead of showing up in a response.
    for (zlv_uint_t i = 0; i < mcf->pairs.nelts; i++) {
        zlv_int_t s = pair[i].src;
        zlv_int_t d = pair[i].dst;
        bool found = false;

        for (zlv_uint_t j = 0; j < mcf->maps.nelts; j++) {
            if ((s == recode[j].src && d == recode[j].dst)
                || (s == recode[j].dst && d == recode[j].src)) {
                found = true;
                break;
            }
        }

        if (!found) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "no \"charset_map\" between the charsets \"%V\" and \"%V\"",
                          &charset[s].name, &charset[d].name);
            return ZLV_ERROR;
        }
    }

    for (zlv_uint_t i = 0; i < mcf->maps.nelts; i++) {
        zlv_int_t s = recode[i].src;
        zlv_int_t d = recode[i].dst;

        // Both charsets of a map need an array, as each is the source of one direction. It has an
        // element for each charset, so it can be made only when no more names are added.
        for (zlv_int_t c : {s, d}) {
            if (charset[c].tables == nullptr) {
                charset[c].tables =
                    (u_char **) zlv_pcalloc(cf->pool, sizeof(u_char *) * mcf->charsets.nelts);
                if (charset[c].tables == nullptr) {
                    return ZLV_ERROR;
                }
            }
        }

        // With windows-1251 as 0 and utf-8 as 1, tables[1] of the first gets the map's forward
        // table and tables[0] of the second its reverse one.
        charset[s].tables[d] = recode[i].src2dst;
        charset[d].tables[s] = recode[i].dst2src;
    }

    // The old top must be saved before it is replaced, or the filter would have no next one to
    // call.
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_charset_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_charset_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_charset_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_charset_filter_module_ctx,
    zlv_http_charset_filter_commands,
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
