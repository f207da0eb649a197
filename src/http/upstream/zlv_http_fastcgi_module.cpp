// zlv_http_fastcgi_module.cpp -- `fastcgi_pass` and its sisters: a location
// passes its requests to a FastCGI application server (a responder, one
// request per connection, request id 1) through the upstream framework.
//
// The request is one buffer holding BEGIN_REQUEST and the PARAMS records,
// then the body as STDIN records of at most 32768 bytes that share the
// body's memory or temporary file, then an empty STDIN record. A body read
// without buffering is framed the same way by an output filter as it comes.
// The answer is a record stream: STDOUT carries a CGI-style header block and
// the body, STDERR text goes to the error log, END_REQUEST closes it.
//
// Subtle:
// - STDERR before the first STDOUT data rewinds the header buffer instead
//   of growing it, so diagnostic output of any size fits. What is left of
//   the current record is put back in front as a record header of its own:
//   the buffer always parses from its start, as the cache reads a stored
//   header back.
// - A header line may be cut between two STDOUT records; its pieces are
//   kept and joined before the line is parsed again.
// - The body filters keep the expected length of the framework above zero
//   until END_REQUEST has come, so a connection closed before it (or before
//   the announced Content-Length) is an upstream error, never a complete
//   response; the connection is kept only when END_REQUEST ends exactly at
//   the end of what was read.
#include "http/upstream/zlv_http_fastcgi_module.h"
#include "http/zlv_http_file_cache.h"

// Turns an HTTP request into FastCGI records and the records that come back into a response header
// and body. The handler gives the shared upstream code a table of callbacks: one builds the
// request, one reads the header block, and a buffered or an unbuffered filter takes the body. The
// context of the request ties them together, since its record reader keeps its place from the
// header phase into the body phase, and a record may span both. Both body filters run the same
// record loop and differ in how they make output buffers and report the end. Before another
// response can be read, the reinit callback has to clear that state.
extern zlv_module_t zlv_http_fastcgi_module;

namespace {

// Below the 65535 that a record's 16-bit length can express, and a multiple of 8, so a full piece
// needs no padding. A body buffer of 70001 bytes becomes pieces of 32768, 32768 and 4465 bytes,
// and only the last is padded, by 7.
#define ZLV_HTTP_FASTCGI_PIECE 32768

// The shared command macros are given the type of `cgi`, not this one. With `cgi` as the first
// member, an offset inside that type is also the offset inside this struct, so it has to stay
// first.
struct zlv_http_fastcgi_loc_conf_t {
    zlv_http_upstream_cgi_conf_t cgi;

    // Appended to a script name that ends in a slash; empty means nothing is appended.
    zlv_str_t index;

    // Strings that, when found in STDERR text during the header phase, make the response count as
    // invalid. Null after the merge when none are configured.
    zlv_array_t *catch_stderr;

    // Sets the keep flag in BEGIN_REQUEST, and is also one of the conditions for keeping the
    // connection after the response.
    zlv_flag_t keep_conn;

    // Null means the whole URI is the script name. `split_name` is the pattern's text for the log,
    // so the two are set and inherited together.
    zlv_regex_t *split_regex;
    zlv_str_t split_name;
};

// A piece of a header line cut by a record boundary.
struct zlv_http_fastcgi_split_part_t {
    // Both pointers refer to bytes in the header buffer, not to a copy, so those bytes must stay
    // in place until the line has been joined.
    u_char *start;
    u_char *end;
};

// Expected to start zeroed: a null `base`, reader state 0 and a clear `split_done` all mean that
// nothing has been done yet.
struct zlv_http_fastcgi_ctx_t {
    // Survives from one read to the next and from the header phase to the body phase, so a record
    // can be cut at any byte.
    zlv_http_fastcgi_record_t rec;

    zlv_off_t rest; // body bytes Content-Length still allows; -1 none, -2 decide later

    // Buffers of the streamed request body, those ready for use again and those still being sent.
    zlv_chain_t *free;
    zlv_chain_t *busy;

    u_char *base; // where the upstream's bytes start in the header buffer

    // Set when the first STDOUT content is met. From then on the header buffer is no longer
    // rewound, because parsed header lines and cut pieces point into it.
    unsigned fastcgi_stdout : 1;
    // Tells the streaming filter whether the request buffer, which is already made of records, has
    // been passed on.
    unsigned header_sent : 1;
    // The body filters have seen the end or an error; bytes that come later are dropped and rule
    // out keeping the connection.
    unsigned closed : 1;
    // Set as soon as the header of END_REQUEST is read, while the response counts as over only
    // after that record's content and padding.
    unsigned end_request : 1;
    unsigned split_done : 1;

    // Created at the first cut line and then emptied rather than freed, so a count of zero means
    // that no line is pending.
    zlv_array_t *split_parts;

    zlv_str_t script_name;
    zlv_str_t path_info;
};

zlv_int_t zlv_http_fastcgi_create_request(zlv_http_request_t *r);
zlv_int_t zlv_http_fastcgi_reinit_request(zlv_http_request_t *r);
zlv_int_t zlv_http_fastcgi_body_output_filter(void *data, zlv_chain_t *in);
zlv_int_t zlv_http_fastcgi_process_header(zlv_http_request_t *r);
zlv_int_t zlv_http_fastcgi_input_filter_init(void *data);
zlv_int_t zlv_http_fastcgi_input_filter(zlv_event_pipe_t *p, zlv_buf_t *buf);
zlv_int_t zlv_http_fastcgi_non_buffered_filter(void *data, ssize_t bytes);

zlv_int_t zlv_http_fastcgi_add_variables(zlv_conf_t *cf);
void *zlv_http_fastcgi_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_fastcgi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);

char *zlv_http_fastcgi_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_fastcgi_split_path_info(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

#define ZLV_FASTCGI_LOC ZLV_HTTP_UPSTREAM_LOC
#define zlv_flcf(f)     offsetof(zlv_http_fastcgi_loc_conf_t, f)

zlv_command_t zlv_http_fastcgi_commands[] = {

    ZLV_HTTP_UPSTREAM_COMMANDS("fastcgi", zlv_http_upstream_cgi_conf_t,
                               zlv_http_upstream_cgi_next_upstream_masks),

    ZLV_HTTP_UPSTREAM_CACHE_COMMANDS("fastcgi", zlv_http_upstream_cgi_conf_t, cache_key,
                                     zlv_http_upstream_cgi_main_conf_t, zlv_http_fastcgi_module,
                                     zlv_http_upstream_cgi_next_upstream_masks),

    {zlv_string("fastcgi_pass"), ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF | ZLV_CONF_TAKE1,
     zlv_http_fastcgi_pass, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("fastcgi_index"), ZLV_FASTCGI_LOC | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_flcf(index), nullptr},

    {zlv_string("fastcgi_split_path_info"), ZLV_FASTCGI_LOC | ZLV_CONF_TAKE1,
     zlv_http_fastcgi_split_path_info, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("fastcgi_param"), ZLV_FASTCGI_LOC | ZLV_CONF_TAKE23,
     zlv_http_upstream_param_set_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_flcf(cgi.params_source),
     nullptr},

    {zlv_string("fastcgi_catch_stderr"), ZLV_FASTCGI_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_str_array_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_flcf(catch_stderr), nullptr},

    {zlv_string("fastcgi_keep_conn"), ZLV_FASTCGI_LOC | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_flcf(keep_conn), nullptr},

    {zlv_string("fastcgi_send_lowat"), ZLV_FASTCGI_LOC | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_flcf(cgi.upstream.send_lowat), &zlv_http_upstream_lowat_post},

    zlv_null_command};

zlv_http_module_t zlv_http_fastcgi_module_ctx = {
    zlv_http_fastcgi_add_variables,         // preconfiguration
    nullptr,                                // postconfiguration
    zlv_http_upstream_cgi_create_main_conf, // create main configuration
    nullptr,                                // init main configuration
    nullptr,                                // create server configuration
    nullptr,                                // merge server configuration
    zlv_http_fastcgi_create_loc_conf,       // create location configuration
    zlv_http_fastcgi_merge_loc_conf,        // merge location configuration
};

zlv_path_init_t zlv_http_fastcgi_temp_path = {zlv_string("temp/fastcgi_temp"), {1, 2, 0}};

zlv_int_t zlv_http_fastcgi_handler(zlv_http_request_t *r);

const zlv_http_upstream_cgi_names_t zlv_http_fastcgi_names = {
    &zlv_http_fastcgi_temp_path, zlv_http_upstream_cgi_hide_headers, "fastcgi_hide_headers_hash",
    "fastcgi_params_hash",       zlv_http_fastcgi_handler,           "fastcgi_cache_key",
};

// The closing empty PARAMS and STDIN records, and padding.
const u_char zlv_http_fastcgi_empty_params[8] = {1, ZLV_HTTP_FASTCGI_PARAMS, 0, 1, 0, 0, 0, 0};
const u_char zlv_http_fastcgi_empty_stdin[8] = {1, ZLV_HTTP_FASTCGI_STDIN, 0, 1, 0, 0, 0, 0};
// Padding takes at most 7 bytes, so buffers can point into this one constant block instead of each
// having a copy.
const u_char zlv_http_fastcgi_zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};

zlv_int_t zlv_http_fastcgi_script_name_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                                uintptr_t data);
zlv_int_t zlv_http_fastcgi_path_info_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                              uintptr_t data);

const zlv_http_variable_t zlv_http_fastcgi_vars[] = {

    {zlv_string("fastcgi_script_name"), nullptr, zlv_http_fastcgi_script_name_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("fastcgi_path_info"), nullptr, zlv_http_fastcgi_path_info_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    zlv_http_null_variable};

} // namespace

zlv_module_t zlv_http_fastcgi_module = {
    ZLV_MODULE_V1,
    &zlv_http_fastcgi_module_ctx,
    zlv_http_fastcgi_commands,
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

// ---------------------------------------------------------------------------
// The record header

zlv_int_t
zlv_http_fastcgi_parse_record(zlv_http_fastcgi_record_t *rec, u_char **pos, u_char *last,
                              zlv_log_t *log)
{
    // `rec->state` counts the header bytes taken so far, which lets the header arrive in parts:
    // after 3 bytes the result is ZLV_AGAIN with state 3, and the next call goes on with case 3.
    // On ZLV_OK `*pos` is at the first byte behind the header. On an error it is just past the
    // byte that was refused.
    u_char *p = *pos;

    while (p < last && rec->state < ZLV_HTTP_FASTCGI_ST_CONTENT) {
        u_char ch = *p++;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http fastcgi record byte: %02Xd", ch);

        switch (rec->state) {

        case 0:
            if (ch != 1) {
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "upstream sent unsupported FastCGI protocol version: %d", ch);
                *pos = p;
                return ZLV_ERROR;
            }
            break;

        case 1:
            // END_REQUEST is accepted here because the body loop needs it; the header phase
            // refuses it by a check of its own.
            if (ch != ZLV_HTTP_FASTCGI_STDOUT && ch != ZLV_HTTP_FASTCGI_STDERR
                && ch != ZLV_HTTP_FASTCGI_END_REQUEST)
            {
                zlv_log_error(ZLV_LOG_ERR, log, 0, "upstream sent invalid FastCGI record type: %d",
                              ch);
                *pos = p;
                return ZLV_ERROR;
            }
            rec->type = ch;
            break;

        case 2:
            // Bytes 2 and 3 are the request id, high byte first. It must be the 1 that every
            // record of the request carries, so the high byte has to be 0.
            if (ch != 0) {
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "upstream sent unexpected FastCGI request id high byte: %d", ch);
                *pos = p;
                return ZLV_ERROR;
            }
            break;

        case 3:
            if (ch != 1) {
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "upstream sent unexpected FastCGI request id low byte: %d", ch);
                *pos = p;
                return ZLV_ERROR;
            }
            break;

        case 4:
            // A plain assignment, which also drops what the previous record left in `length`; the
            // low byte is then or-ed in. The bytes 0x12 and 0x34 give 4660.
            rec->length = (size_t) ch << 8;
            break;

        case 5:
            rec->length |= ch;
            break;

        case 6:
            rec->padding = ch;
            break;

        case 7:
            // the reserved byte may hold anything
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http fastcgi record length: %z",
                          rec->length);
            break;
        }

        // The step from the last header byte reaches the content state and ends the loop, so no
        // content byte is consumed here.
        rec->state++;
    }

    *pos = p;

    return rec->state == ZLV_HTTP_FASTCGI_ST_CONTENT ? ZLV_OK : ZLV_AGAIN;
}

namespace {

// ---------------------------------------------------------------------------
// The content handler and the script name split

zlv_http_fastcgi_ctx_t *
zlv_http_fastcgi_get_ctx(zlv_http_request_t *r)
{
    return (zlv_http_fastcgi_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_fastcgi_module);
}

const zlv_http_upstream_cgi_t zlv_http_fastcgi_cgi = {
    &zlv_http_fastcgi_module,
    zlv_string("fastcgi://"),
    sizeof(zlv_http_fastcgi_ctx_t),
    zlv_http_fastcgi_create_request,
    zlv_http_fastcgi_reinit_request,
    zlv_http_fastcgi_process_header,
    zlv_http_fastcgi_input_filter_init,
    zlv_http_fastcgi_input_filter,
    zlv_http_fastcgi_non_buffered_filter,
    true,
};

zlv_int_t
zlv_http_fastcgi_handler(zlv_http_request_t *r)
{
    return zlv_http_upstream_cgi_handler(r, &zlv_http_fastcgi_cgi);
}

// Script name and path info of the request, computed once.
zlv_int_t
zlv_http_fastcgi_split(zlv_http_request_t *r, zlv_http_fastcgi_ctx_t *ctx,
                       zlv_http_fastcgi_loc_conf_t *flcf)
{
    // An empty script name does not count as a finished result, so in that case the split is
    // computed again.
    if (ctx->split_done && ctx->script_name.len) {
        return ZLV_OK;
    }

    ctx->split_done = 1;
    // The defaults are set before the pattern is tried, so the exits for no pattern and for no
    // match already leave a usable result: the whole URI and an empty path info.
    ctx->script_name = r->uri;
    zlv_str_null(&ctx->path_info);

    if (flcf->split_regex == nullptr) {
        return ZLV_OK;
    }

    // Offsets into the URI come in pairs: entries 0 and 1 are the whole match, 2 and 3 the first
    // capture, 4 and 5 the second.
    int captures[3 * 3];

    zlv_int_t n = zlv_regex_exec(flcf->split_regex, &r->uri, captures, 3 * 3);

    if (n == ZLV_REGEX_NO_MATCHED) {
        return ZLV_OK;
    }

    if (n < 0) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"", n, &r->uri,
                      &flcf->split_name);
        return ZLV_ERROR;
    }

    // Both results point into the URI without copying. With the pattern ^(.+\.php)(/.+)$ and the
    // URI /app.php/user/7 the offsets are 0 to 8 and 8 to 15, giving the script name /app.php and
    // the path info /user/7.
    ctx->script_name.len = captures[3] - captures[2];
    ctx->script_name.data = r->uri.data + captures[2];

    ctx->path_info.len = captures[5] - captures[4];
    ctx->path_info.data = r->uri.data + captures[4];

    return ZLV_OK;
}

// Gives the variables a context with the split done, or null when either the allocation or the
// pattern match fails; both variable handlers turn null into ZLV_ERROR.
zlv_http_fastcgi_ctx_t *
zlv_http_fastcgi_var_ctx(zlv_http_request_t *r)
{
    auto *ctx = zlv_http_fastcgi_get_ctx(r);

    // A variable can be read while the request has no FastCGI context yet. The zeroed context made
    // here is stored with the request, so the next variable finds the split already computed.
    if (ctx == nullptr) {
        ctx = (zlv_http_fastcgi_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_fastcgi_ctx_t));
        if (ctx == nullptr) {
            return nullptr;
        }

        zlv_http_set_ctx(r, ctx, zlv_http_fastcgi_module);
    }

    auto *flcf =
        (zlv_http_fastcgi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_fastcgi_module);

    if (zlv_http_fastcgi_split(r, ctx, flcf) != ZLV_OK) {
        return nullptr;
    }

    return ctx;
}

zlv_int_t
zlv_http_fastcgi_script_name_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t)
{
    auto *ctx = zlv_http_fastcgi_var_ctx(r);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    auto *flcf =
        (zlv_http_fastcgi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_fastcgi_module);

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    zlv_str_t *s = &ctx->script_name;

    // Without a trailing slash or an index, the value shares the memory of the split. Otherwise a
    // new string is built: /blog/ with the index index.php becomes /blog/index.php, while
    // `script_name` itself stays as it was.
    if (s->len == 0 || s->data[s->len - 1] != '/' || flcf->index.len == 0) {
        v->len = s->len;
        v->data = s->data;
        return ZLV_OK;
    }

    v->len = s->len + flcf->index.len;
    v->data = (u_char *) zlv_pnalloc(r->pool, v->len);
    if (v->data == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = zlv_cpymem(v->data, s->data, s->len);
    zlv_memcpy(p, flcf->index.data, flcf->index.len);

    return ZLV_OK;
}

zlv_int_t
zlv_http_fastcgi_path_info_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *ctx = zlv_http_fastcgi_var_ctx(r);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    // When nothing was split off, the value is valid and empty rather than marked as not found.
    v->len = ctx->path_info.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = ctx->path_info.data;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// The request

// A name or value length: one byte below 128, else four with the top bit.
u_char *
zlv_http_fastcgi_put_length(u_char *p, size_t len)
{
    // The long form is big-endian with the top bit of the first byte as its mark, which leaves 31
    // bits for the length: 300 is written as 0x80 0x00 0x01 0x2c.
    if (len < 128) {
        *p++ = (u_char) len;
        return p;
    }

    *p++ = (u_char) (((len >> 24) & 0x7f) | 0x80);
    *p++ = (u_char) ((len >> 16) & 0xff);
    *p++ = (u_char) ((len >> 8) & 0xff);
    *p++ = (u_char) (len & 0xff);

    return p;
}

size_t
zlv_http_fastcgi_length_size(size_t len)
{
    // Has to agree with the function that writes the lengths, since the request buffer is sized
    // from this result before anything is written.
    return len < 128 ? 1 : 4;
}

// Writes exactly 8 bytes, with version 1 and request id 1. Higher bits of the length and padding
// are cut off silently, so callers must keep the length within 65535 and the padding within 255.
u_char *
zlv_http_fastcgi_put_header(u_char *p, zlv_uint_t type, size_t len, size_t padding)
{
    *p++ = 1;
    *p++ = (u_char) type;
    *p++ = 0;
    *p++ = 1;
    *p++ = (u_char) ((len >> 8) & 0xff);
    *p++ = (u_char) (len & 0xff);
    *p++ = (u_char) padding;
    *p++ = 0;

    return p;
}

size_t
zlv_http_fastcgi_padding(size_t len)
{
    // Rounds a record's content up to a multiple of 8. A length of 13 needs 3 bytes; for 16 the
    // inner result is 8, and the outer remainder turns that into 0.
    return (8 - (len % 8)) % 8;
}

// A small buffer record in front of (or after) a piece of the body.
zlv_chain_t *
zlv_http_fastcgi_small_buf(zlv_http_request_t *r, const u_char *data, size_t len, bool copy)
{
    zlv_buf_t *b;

    // Copying is needed for bytes that do not outlive the call, such as a record header built on
    // the stack. The constant records and the zeros are used in place.
    if (copy) {
        b = zlv_create_temp_buf(r->pool, len);
        if (b == nullptr) {
            return nullptr;
        }

        b->last = zlv_cpymem(b->last, data, len);

    } else {
        b = (zlv_buf_t *) zlv_calloc_buf(r->pool);
        if (b == nullptr) {
            return nullptr;
        }

        // The cast below drops `const` from the caller's bytes, so nothing may write through this
        // buffer.
        b->memory = 1;
        b->start = b->pos = (u_char *) data;
        b->end = b->last = (u_char *) data + len;
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return nullptr;
    }

    cl->buf = b;
    cl->next = nullptr;

    return cl;
}

// Appends the STDIN records of one body buffer to *ll: each piece of at
// most 32768 bytes behind its header and before its padding.
zlv_int_t
zlv_http_fastcgi_frame_body(zlv_http_request_t *r, zlv_buf_t *body, zlv_chain_t ***ll,
                            zlv_buf_tag_t tag, bool own)
{
    // `*ll` is the address of the link to fill next and is moved along with each link added, so
    // the caller can go on appending behind the records made here. With `own` set, the body buffer
    // itself ends up in the chain and is changed; otherwise it is left as it was.
    off_t size = zlv_buf_size(body);
    off_t done = 0;

    while (done < size) {
        size_t n = (size_t) zlv_min(size - done, (off_t) ZLV_HTTP_FASTCGI_PIECE);
        size_t padding = zlv_http_fastcgi_padding(n);

        u_char hdr[8];
        zlv_http_fastcgi_put_header(hdr, ZLV_HTTP_FASTCGI_STDIN, n, padding);

        zlv_chain_t *cl = zlv_http_fastcgi_small_buf(r, hdr, 8, true);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }

        cl->buf->tag = tag;
        **ll = cl;
        *ll = &cl->next;

        // Declared ahead of the branch without an initial value, because C++ does not let the goto
        // below jump over an initialized variable.
        zlv_buf_t *b;

        if (own && done + (off_t) n == size) {
            // The last piece is the body buffer itself, moved to the piece:
            // it is consumed only once the writer has sent it, after the
            // pieces before it, so its memory is not reused too early.
            if (zlv_buf_in_memory(body)) {
                // The copies made for earlier pieces were positioned from the unmoved start, so
                // the move has to wait for the last piece. In a buffer of 40000 bytes a copy
                // covers the first 32768, and the buffer itself then covers the remaining 7232.
                body->pos += done;
            } else {
                body->file_pos += done;
            }

            // More records follow this piece, if only the closing empty STDIN, so the end mark
            // must not stay here; the streaming filter sets it on that closing record.
            body->last_buf = 0;

            cl = zlv_alloc_chain_link(r->pool);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            cl->buf = body;
            cl->next = nullptr;
            **ll = cl;
            *ll = &cl->next;

            goto padding;
        }

        b = zlv_alloc_buf(r->pool);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        // Only the descriptor is copied, so the piece refers to the same memory or file as the
        // body. The flags that describe the original's place in its chain are then cleared, as
        // they do not hold for one piece.
        zlv_memcpy(b, body, sizeof(zlv_buf_t));
        b->last_buf = 0;
        b->last_in_chain = 0;
        b->flush = 0;
        b->sync = 0;
        b->shadow = nullptr;
        b->tag = tag;

        if (zlv_buf_in_memory(body)) {
            b->start = b->pos = body->pos + done;
            b->last = b->pos + n;
            // A buffer can be in memory and in a file at once. Only the memory range is narrowed
            // here, so the file side is dropped; otherwise it would still describe the whole body
            // buffer.
            b->in_file = 0;
            b->file = nullptr;

        } else {
            b->file_pos = body->file_pos + done;
            b->file_last = b->file_pos + n;
        }

        cl = zlv_alloc_chain_link(r->pool);
        if (cl == nullptr) {
            return ZLV_ERROR;
        }

        cl->buf = b;
        cl->next = nullptr;
        **ll = cl;
        *ll = &cl->next;

    padding:

        // Reached for copied pieces and, through the goto, for the body buffer itself, as both
        // need their content rounded up to 8 bytes.
        if (padding) {
            cl = zlv_http_fastcgi_small_buf(r, zlv_http_fastcgi_zeros, padding, false);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            cl->buf->tag = tag;
            **ll = cl;
            *ll = &cl->next;
        }

        done += n;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_fastcgi_create_request(zlv_http_request_t *r)
{
    // Works in two passes over the evaluated parameters: the first adds up their encoded size and
    // the second writes them into a buffer of exactly that room. Both must count names, values and
    // length bytes in the same way.
    zlv_http_upstream_t *u = r->upstream;

    auto *flcf =
        (zlv_http_fastcgi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_fastcgi_module);

    zlv_array_t *pairs;

    if (zlv_http_upstream_eval_params(r, zlv_http_upstream_cgi_params(r, &flcf->cgi),
                                      flcf->cgi.upstream.pass_request_headers, &pairs)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    auto *kv = (zlv_keyval_t *) pairs->elts;
    size_t len = 0;

    for (zlv_uint_t i = 0; i < pairs->nelts; i++) {
        len += zlv_http_fastcgi_length_size(kv[i].key.len)
               + zlv_http_fastcgi_length_size(kv[i].value.len) + kv[i].key.len + kv[i].value.len;
    }

    // All parameters travel in one PARAMS record, whose length field has 16 bits. A larger set is
    // refused here instead of being spread over several records.
    if (len > 65535) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                      "fastcgi request record is too big: %uz", len);
        return ZLV_ERROR;
    }

    size_t padding = zlv_http_fastcgi_padding(len);

    // The 24 bytes are the BEGIN_REQUEST header, its 8-byte content and the PARAMS header; the
    // closing empty PARAMS record uses 8 of the last 16. With 13 bytes of parameters and 3 of
    // padding, 48 bytes are written.
    zlv_buf_t *b = zlv_create_temp_buf(r->pool, 24 + len + padding + 16);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = b->last;

    // The content of this record is 8 bytes: the role in two, the flags in one, and five reserved
    // zeros. The flag 1 asks the application to leave the connection open after the answer.
    p = zlv_http_fastcgi_put_header(p, ZLV_HTTP_FASTCGI_BEGIN_REQUEST, 8, 0);
    *p++ = 0;
    *p++ = 1; // the responder role
    *p++ = flcf->keep_conn ? 1 : 0;
    zlv_memzero(p, 5);
    p += 5;

    p = zlv_http_fastcgi_put_header(p, ZLV_HTTP_FASTCGI_PARAMS, len, padding);

    for (zlv_uint_t i = 0; i < pairs->nelts; i++) {
        // Both lengths come before both strings. REQUEST_METHOD with the value GET takes 19 bytes:
        // the lengths 14 and 3 in one byte each, then 17 bytes of text.
        p = zlv_http_fastcgi_put_length(p, kv[i].key.len);
        p = zlv_http_fastcgi_put_length(p, kv[i].value.len);
        p = zlv_cpymem(p, kv[i].key.data, kv[i].key.len);
        p = zlv_cpymem(p, kv[i].value.data, kv[i].value.len);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "fastcgi param: \"%V: %V\"",
                      &kv[i].key, &kv[i].value);
    }

    // The padding is sent to the application, so it is cleared instead of carrying whatever the
    // pool memory held.
    zlv_memzero(p, padding);
    p += padding;

    p = zlv_cpymem(p, zlv_http_fastcgi_empty_params, 8);

    b->last = p;

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;
    cl->next = nullptr;

    // Until now this chain held the request body. It has to be saved before the record buffer
    // takes its place at the head.
    zlv_chain_t *body = u->request_bufs;
    u->request_bufs = cl;

    if (r->request_body_no_buffering) {
        // the body follows through the output filter as it comes
        b->flush = 1;

        // From here on the filter frames the body and also sends the closing STDIN record, so this
        // path adds neither. The request itself is handed over as the filter's data.
        u->output.output_filter = zlv_http_fastcgi_body_output_filter;
        u->output.filter_ctx = r;

        return ZLV_OK;
    }

    zlv_chain_t **ll = &cl->next;

    // With the body switched off, the closing empty STDIN record still follows, so the application
    // sees an empty input rather than one that never ends.
    if (flcf->cgi.upstream.pass_request_body) {
        for (/* void */; body; body = body->next) {
            zlv_buf_t *bb = body->buf;

            if (zlv_buf_size(bb) == 0) {
                continue;
            }

            // The final argument is false, so every piece is a copied descriptor and the positions
            // of the saved body buffers are not moved.
            if (zlv_http_fastcgi_frame_body(r, bb, &ll, (zlv_buf_tag_t) &zlv_http_fastcgi_module,
                                            false)
                != ZLV_OK)
            {
                return ZLV_ERROR;
            }
        }
    }

    zlv_chain_t *tl = zlv_http_fastcgi_small_buf(r, zlv_http_fastcgi_empty_stdin, 8, false);
    if (tl == nullptr) {
        return ZLV_ERROR;
    }

    tl->buf->flush = 1;
    *ll = tl;

    return ZLV_OK;
}

zlv_int_t
zlv_http_fastcgi_reinit_request(zlv_http_request_t *r)
{
    auto *ctx = zlv_http_fastcgi_get_ctx(r);

    // Without a context no response has been read, so there is nothing to reset.
    if (ctx == nullptr) {
        return ZLV_OK;
    }

    // Clears what belongs to one response. The script name and path info stay, since they come
    // from the request and not from the server's answer.
    zlv_memzero(&ctx->rec, sizeof(zlv_http_fastcgi_record_t));
    // Null makes the header reader take the start of the buffer anew.
    ctx->base = nullptr;
    ctx->fastcgi_stdout = 0;
    ctx->closed = 0;
    ctx->end_request = 0;

    // The pieces point into the header buffer of the previous response, so they must not be joined
    // with lines of the next one.
    if (ctx->split_parts) {
        ctx->split_parts->nelts = 0;
    }

    // The position of the header line parser is kept in the request, outside the context, and
    // needs its own reset.
    r->state = 0;

    return ZLV_OK;
}

// The streamed body: frames each buffer as it comes, and closes STDIN
// after the last one.
zlv_int_t
zlv_http_fastcgi_body_output_filter(void *data, zlv_chain_t *in)
{
    auto *r = (zlv_http_request_t *) data;
    auto *ctx = zlv_http_fastcgi_get_ctx(r);

    // Differs from the tag given to body records built in advance, so the chain update below can
    // tell this filter's buffers from others.
    auto tag = (zlv_buf_tag_t) &zlv_http_fastcgi_body_output_filter;

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;

    if (!ctx->header_sent) {
        // the request buffer goes first, unchanged
        ctx->header_sent = 1;

        if (in) {
            // A new link is made for the request buffer, so the incoming chain keeps its own links
            // while framed records are appended behind it.
            zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
            if (tl == nullptr) {
                return ZLV_ERROR;
            }

            tl->buf = in->buf;
            tl->next = nullptr;
            *ll = tl;
            ll = &tl->next;

            in = in->next;
        }
    }

    bool last = false;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;

        // Has to be read before the framing, which clears the mark in the last piece. It is also
        // read ahead of the size test, because an empty buffer can carry the end of the body.
        if (b->last_buf) {
            last = true;
        }

        if (zlv_buf_size(b) == 0) {
            continue;
        }

        if (zlv_http_fastcgi_frame_body(r, b, &ll, tag, true) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (last) {
        zlv_chain_t *tl = zlv_http_fastcgi_small_buf(r, zlv_http_fastcgi_empty_stdin, 8, false);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        tl->buf->tag = tag;
        tl->buf->last_buf = 1;
        tl->buf->flush = 1;
        *ll = tl;
        ll = &tl->next;

    } else if (out) {
        // The body is not finished, so an empty buffer with the flush flag follows what has come
        // so far, asking for it to be sent without waiting for the next part.
        zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
        zlv_buf_t *fb = zlv_calloc_buf(r->pool);
        if (tl == nullptr || fb == nullptr) {
            return ZLV_ERROR;
        }

        fb->flush = 1;
        fb->tag = tag;
        tl->buf = fb;
        tl->next = nullptr;
        *ll = tl;
        ll = &tl->next;
    }

    zlv_int_t rc = zlv_chain_writer(&r->upstream->writer, out);

    // Done whatever the writer returned, so the buffers are sorted into free and busy ones before
    // the result goes back to the caller.
    zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out, tag);

    return rc;
}

// ---------------------------------------------------------------------------
// The response header

// STDERR text as it comes, without trailing line ends, dots and blanks.
// True when a `fastcgi_catch_stderr` string is in it.
bool
zlv_http_fastcgi_log_stderr(zlv_http_request_t *r, zlv_http_fastcgi_loc_conf_t *flcf, u_char *start,
                            u_char *end, zlv_log_t *log)
{
    // a stored header is read again on each hit: logged once, when it came
    if (r->cached) {
        return false;
    }

    // Trims from the end but keeps at least the first byte: "Notice: x." followed by CR LF is
    // logged as "Notice: x".
    u_char *m = end;

    while (m > start + 1) {
        u_char ch = *(m - 1);

        if (ch != LF && ch != CR && ch != '.' && ch != ' ') {
            break;
        }

        m--;
    }

    if (m == start + 1 && end > start) {
        // text made only of such bytes is logged as its first byte
        u_char ch = *start;
        if (ch == LF || ch == CR || ch == '.' || ch == ' ') {
            m = start + 1;
        }
    }

    zlv_log_error(ZLV_LOG_ERR, log, 0, "FastCGI sent in stderr: \"%*s\"", (size_t) (m - start),
                  start);

    // The body phase passes no configuration: by then the header has been accepted, so the text is
    // logged but not searched.
    if (flcf == nullptr || flcf->catch_stderr == nullptr) {
        return false;
    }

    auto *pattern = (zlv_str_t *) flcf->catch_stderr->elts;

    for (zlv_uint_t i = 0; i < flcf->catch_stderr->nelts; i++) {
        // The search function takes the pattern's length less one, so an empty pattern has to be
        // skipped first. Only the text of this call is searched; a string spread over two reads or
        // two records is not found.
        if (pattern[i].len && zlv_strlcasestrn(start, m, pattern[i].data, pattern[i].len - 1)) {
            return true;
        }
    }

    return false;
}

// One header line of STDOUT content inside [b->pos, b->last): parses and
// adds it, joining the pieces cut by earlier records.
zlv_int_t
zlv_http_fastcgi_header_lines(zlv_http_request_t *r, zlv_http_fastcgi_ctx_t *ctx, zlv_buf_t *b,
                              bool record_ends)
{
    // ZLV_AGAIN means that the window is used up, and ZLV_DONE that the header block is over with
    // `b->pos` at the first byte behind it. Other results are failures for the caller to pass on.
    // The parser's state lives in the request, so a line can go on in the next call.
    zlv_http_upstream_t *u = r->upstream;

    for (;;) {
        u_char *part_start = b->pos;

        zlv_int_t rc = zlv_http_parse_header_line(r, b, 1);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http fastcgi parser: %i", rc);

        bool pending = ctx->split_parts && ctx->split_parts->nelts;

        if (rc == ZLV_AGAIN) {
            // While the record still has bytes to come, they will land right behind the present
            // ones and the parser can resume. At the end of the record the buffer goes on with
            // padding or another record header, so the begun line must be kept as a piece. Once
            // one piece is kept, each later part of that line is kept too.
            if (!pending && (!record_ends || r->state == 0)) {
                // the line goes on in this record's part of the buffer, or
                // no line was begun
                return ZLV_AGAIN;
            }

            if (record_ends) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "upstream split a header line in FastCGI records");
            }

            if (ctx->split_parts == nullptr) {
                ctx->split_parts =
                    zlv_array_create(r->pool, 1, sizeof(zlv_http_fastcgi_split_part_t));
                if (ctx->split_parts == nullptr) {
                    return ZLV_ERROR;
                }
            }

            auto *part = (zlv_http_fastcgi_split_part_t *) zlv_array_push(ctx->split_parts);
            if (part == nullptr) {
                return ZLV_ERROR;
            }

            // a line begun in this window starts where the parser saw it begin
            part->start = pending ? part_start : r->header_name_start;
            // The whole rest of the window belongs to the piece, as the parser found no line end
            // in it.
            part->end = b->last;

            return ZLV_AGAIN;
        }

        // The parser's name and value pointers lie in separate records here, so the line is
        // rebuilt in one block. The pieces "Content-Ty" and "pe: text/html" with CR LF, 10 and 15
        // bytes, make one line of 25 bytes.
        if (rc == ZLV_OK && pending) {
            // join the pieces and the present part, and parse that again
            size_t size = b->pos - part_start;
            auto *parts = (zlv_http_fastcgi_split_part_t *) ctx->split_parts->elts;

            for (zlv_uint_t i = 0; i < ctx->split_parts->nelts; i++) {
                size += parts[i].end - parts[i].start;
            }

            u_char *buf = (u_char *) zlv_pnalloc(r->pool, size);
            if (buf == nullptr) {
                return ZLV_ERROR;
            }

            u_char *p = buf;

            for (zlv_uint_t i = 0; i < ctx->split_parts->nelts; i++) {
                p = zlv_cpymem(p, parts[i].start, parts[i].end - parts[i].start);
            }

            p = zlv_cpymem(p, part_start, b->pos - part_start);

            ctx->split_parts->nelts = 0;

            // Only this descriptor is on the stack. The joined bytes come from the request's pool,
            // so the name and value pointers set by the second parse remain valid after the
            // return.
            zlv_buf_t joined;
            zlv_memzero(&joined, sizeof(zlv_buf_t));
            joined.start = joined.pos = buf;
            joined.last = joined.end = p;

            // The first parse left the state of a line read to its end, while the joined text has
            // to be read from the beginning.
            r->state = 0;

            rc = zlv_http_parse_header_line(r, &joined, 1);

            if (rc != ZLV_OK) {
                zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                              "invalid header after joining FastCGI records");
                return ZLV_ERROR;
            }

        } else if (pending) {
            // the line ended (or the block) right at the cut
            ctx->split_parts->nelts = 0;
        }

        if (rc == ZLV_OK) {
            zlv_http_header_elt_t *h;

            rc = zlv_http_upstream_add_parsed_header(r, &h);
            if (rc != ZLV_OK) {
                return rc;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http fastcgi header: \"%V: %V\"", &h->key, &h->value);
            continue;
        }

        if (rc == ZLV_HTTP_PARSE_HEADER_DONE) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http fastcgi header done");

            zlv_http_header_elt_t *status = u->headers_in.status;

            rc = zlv_http_upstream_cgi_status(r, u);
            if (rc != ZLV_OK) {
                return rc;
            }

            zlv_uint_t code = u->headers_in.status_n;

            // 101 would announce a switch of protocols, which is refused here along with anything
            // below 100. This has to precede the test below 200, which would otherwise skip 101 as
            // an interim answer.
            if (code == ZLV_HTTP_SWITCHING_PROTOCOLS || code < 100) {
                zlv_log_error(
                    ZLV_LOG_ERR, r->connection->log, 0, "upstream sent unexpected status \"%V\"",
                    u->headers_in.status_line.len ? &u->headers_in.status_line : &status->value);
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (code < 200) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "http fastcgi 1xx ignored");

                // An interim answer is thrown away and the loop goes on with the next header block
                // in the same window. Its headers and status are cleared first, so that none of
                // them ends up in the final response.
                if (zlv_http_upstream_clear_headers(r, u) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                u->headers_in.status_n = 0;
                zlv_str_null(&u->headers_in.status_line);
                if (u->state) {
                    u->state->status = 0;
                }

                r->state = 0;
                continue;
            }

            return ZLV_DONE;
        }

        // ZLV_HTTP_PARSE_INVALID_HEADER
        return zlv_http_upstream_invalid_header(r);
    }
}

// Starts the header buffer again at its base once all of it is read: at a
// record boundary nothing is kept; inside a record (STDERR content or
// padding, STDOUT whose content is still to come) a header describing
// what is left of it is written there.
void
zlv_http_fastcgi_rewind(zlv_http_fastcgi_ctx_t *ctx, zlv_buf_t *ub)
{
    zlv_http_fastcgi_record_t *rec = &ctx->rec;

    // Within a record header the length and padding are not both known yet, so the remainder
    // cannot be described and the buffer is left alone.
    if (rec->state > 0 && rec->state < ZLV_HTTP_FASTCGI_ST_CONTENT) {
        return;
    }

    ub->pos = ctx->base;
    ub->last = ctx->base;

    if (rec->state == 0) {
        return;
    }

    // Of a STDERR record with 5000 bytes and 3 of padding, after 4000 bytes have been read, a
    // header with length 1000 (bytes 3 and 232) and padding 3 is written. If only padding is left,
    // the length is 0. For STDOUT that would read as the end of the stream, which is why the
    // assertion demands content there.
    size_t len = rec->state == ZLV_HTTP_FASTCGI_ST_CONTENT ? rec->length : 0;

    // a STDOUT record whose content has not come yet is the other case
    assert((rec->type == ZLV_HTTP_FASTCGI_STDERR || (rec->type == ZLV_HTTP_FASTCGI_STDOUT && len))
           && len <= 0xffff && rec->padding <= 0xff);

    u_char *p = ub->last;
    *p++ = 1;
    *p++ = (u_char) rec->type;
    *p++ = 0;
    *p++ = 1;
    *p++ = (u_char) (len >> 8);
    *p++ = (u_char) len;
    *p++ = (u_char) rec->padding;
    *p++ = 0;
    ub->last = p;

    // The reader must start over, because the header just written at the base is parsed like one
    // that came from the server.
    rec->state = 0;
}

zlv_int_t
zlv_http_fastcgi_process_header(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;
    auto *ctx = zlv_http_fastcgi_get_ctx(r);
    auto *flcf =
        (zlv_http_fastcgi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_fastcgi_module);

    zlv_http_fastcgi_record_t *rec = &ctx->rec;
    zlv_buf_t *ub = &u->buffer;

    // A null base marks the first call for a response; later calls must keep the value, as `pos`
    // has moved by then.
    if (ctx->base == nullptr) {
        ctx->base = ub->pos;
    }

    for (;;) {
        if (ub->pos == ub->last) {
            // Before any STDOUT content, all that was read can be discarded and its room used
            // again. Afterwards the buffer keeps growing, since header lines in it are still
            // referred to.
            if (!ctx->fastcgi_stdout) {
                zlv_http_fastcgi_rewind(ctx, ub);
            }

            return ZLV_AGAIN;
        }

        if (rec->state < ZLV_HTTP_FASTCGI_ST_CONTENT) {
            // Remembers where this record header begins, in case only a part of it has arrived.
            // Null means that an earlier call already took some of its bytes.
            u_char *head = rec->state == 0 ? ub->pos : nullptr;

            zlv_int_t rc =
                zlv_http_fastcgi_parse_record(rec, &ub->pos, ub->last, r->connection->log);

            if (rc == ZLV_AGAIN) {
                if (!ctx->fastcgi_stdout && head) {
                    // the part of the record header is read again with the rest
                    size_t k = ub->last - head;
                    // What lies in front of the partial header is finished STDERR output and can
                    // be overwritten. The two ranges may overlap, hence memmove.
                    zlv_memmove(ctx->base, head, k);
                    ub->pos = ctx->base;
                    ub->last = ctx->base + k;
                    rec->state = 0;
                }

                return ZLV_AGAIN;
            }

            if (rc == ZLV_ERROR) {
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // What remains here is END_REQUEST, which must not come before the header block is
            // complete.
            if (rec->type != ZLV_HTTP_FASTCGI_STDOUT && rec->type != ZLV_HTTP_FASTCGI_STDERR) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected FastCGI record: %ui", rec->type);
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // An empty STDOUT record closes that stream, so the missing rest of the header block
            // can no longer arrive.
            if (rec->type == ZLV_HTTP_FASTCGI_STDOUT && rec->length == 0) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed FastCGI stdout");
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (rec->length == 0) {
                rec->state = ZLV_HTTP_FASTCGI_ST_PADDING;
            }

            continue;
        }

        if (rec->state == ZLV_HTTP_FASTCGI_ST_PADDING) {
            // With no padding at all this takes 0 bytes and just moves the reader on to the next
            // record.
            size_t n = zlv_min((size_t) (ub->last - ub->pos), rec->padding);
            ub->pos += n;
            rec->padding -= n;

            if (rec->padding == 0) {
                rec->state = 0;
            }

            continue;
        }

        // record content
        size_t avail = ub->last - ub->pos;
        size_t n = zlv_min(avail, rec->length);

        if (rec->type == ZLV_HTTP_FASTCGI_STDERR) {
            bool caught =
                zlv_http_fastcgi_log_stderr(r, flcf, ub->pos, ub->pos + n, r->connection->log);
            ub->pos += n;
            rec->length -= n;

            // The text has been logged and stepped over by now; a configured string in it makes
            // the whole answer count as an invalid header.
            if (caught) {
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (rec->length == 0) {
                rec->state = ZLV_HTTP_FASTCGI_ST_PADDING;
            }

            continue;
        }

        // STDOUT: header lines inside the record's part of the buffer
        ctx->fastcgi_stdout = 1;

        // A copy of the buffer's descriptor cut to this record's content, so the line parser
        // cannot run into the padding or the next record header. The bytes are shared, and
        // pointers into them hold after the copy is gone.
        zlv_buf_t win = *ub;
        win.last = ub->pos + n;

        bool record_ends = n == rec->length;

        zlv_int_t rc = zlv_http_fastcgi_header_lines(r, ctx, &win, record_ends);

        size_t used = win.pos - ub->pos;

        // When more input is needed, all of the window has been taken, by the parser or as a kept
        // piece, wherever its `pos` stands.
        if (rc == ZLV_AGAIN) {
            used = n;
        }

        ub->pos += used;
        rec->length -= used;

        if (rec->length == 0) {
            rec->state = ZLV_HTTP_FASTCGI_ST_PADDING;
        }

        if (rc == ZLV_AGAIN) {
            if (ub->pos == ub->last) {
                return ZLV_AGAIN;
            }
            // The window ended but the buffer did not: padding or further records are already
            // there and are handled before more is read.
            continue;
        }

        // `ub->pos` is now at the first byte behind the header block, and `rec->length` holds what
        // is left of this record. The body filters continue from exactly this state.
        if (rc == ZLV_DONE) {
            return ZLV_OK;
        }

        return rc;
    }
}

// ---------------------------------------------------------------------------
// The response body

zlv_int_t
zlv_http_fastcgi_input_filter_init(void *data)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;
    auto *ctx = zlv_http_fastcgi_get_ctx(r);

    // more is expected until END_REQUEST has come
    u->pipe->length = 1;
    u->length = 1;

    if (u->headers_in.status_n == ZLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == ZLV_HTTP_NOT_MODIFIED)
    {
        // These statuses have no body, so any STDOUT content that still comes is treated as
        // surplus.
        ctx->rest = 0;

    } else if (r->method == ZLV_HTTP_HEAD) {
        // The answer to HEAD may announce a length and send no body. With -2 the checks for
        // missing bytes pass, and the announced length is taken up only if body data does arrive.
        ctx->rest = -2;

    } else {
        ctx->rest = u->headers_in.content_length_n;
    }

    return ZLV_OK;
}

// What the record loop of the body did with a window of bytes.
struct zlv_http_fastcgi_body_t {
    zlv_chain_t *out;
    zlv_chain_t **last_out;
    bool done;     // the response is over (END_REQUEST, or cut)
    bool reusable; // END_REQUEST ended exactly at the window end
    bool error;    // the body is incomplete: an upstream error
    bool made;     // a data buffer was made
};

// The record loop shared by the buffered and unbuffered paths: STDOUT
// content becomes buffers over [pos, last) made by `make`.
typedef zlv_buf_t *(*zlv_http_fastcgi_make_pt)(zlv_http_request_t *r, void *data);

zlv_int_t
zlv_http_fastcgi_body_records(zlv_http_request_t *r, zlv_http_fastcgi_ctx_t *ctx, u_char *pos,
                              u_char *last, zlv_http_fastcgi_body_t *out,
                              zlv_http_fastcgi_make_pt make, void *data)
{
    // ZLV_ERROR stands for a malformed record or a failed allocation; an incomplete body is
    // reported through `out` with ZLV_OK. `pos` is a local copy, so the caller's buffer does not
    // move, and what must last until the next window is kept in the context.
    zlv_http_upstream_t *u = r->upstream;
    zlv_http_fastcgi_record_t *rec = &ctx->rec;

    while (pos < last) {
        if (rec->state < ZLV_HTTP_FASTCGI_ST_CONTENT) {
            zlv_int_t rc = zlv_http_fastcgi_parse_record(rec, &pos, last, r->connection->log);

            if (rc == ZLV_AGAIN) {
                break;
            }

            if (rc == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            if (rec->type == ZLV_HTTP_FASTCGI_STDOUT && rec->length == 0) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "http fastcgi closed stdout");

                // Only a positive rest means that announced bytes are missing; both an unknown
                // length (-1) and an undecided one (-2) pass.
                if (ctx->rest > 0) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream prematurely closed FastCGI stdout");
                    out->error = true;
                    out->done = true;
                    return ZLV_OK;
                }

                // The end of STDOUT does not finish the response, so the loop goes on to wait for
                // END_REQUEST.
                rec->state = ZLV_HTTP_FASTCGI_ST_PADDING;
                continue;
            }

            if (rec->type == ZLV_HTTP_FASTCGI_END_REQUEST) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "http fastcgi sent end request");

                if (ctx->rest > 0) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream prematurely closed FastCGI request");
                    out->error = true;
                    out->done = true;
                    return ZLV_OK;
                }

                ctx->end_request = 1;
            }

            if (rec->length == 0) {
                rec->state = ZLV_HTTP_FASTCGI_ST_PADDING;
            }

            continue;
        }

        if (rec->state == ZLV_HTTP_FASTCGI_ST_PADDING) {
            size_t n = zlv_min((size_t) (last - pos), rec->padding);
            pos += n;
            rec->padding -= n;

            if (rec->padding) {
                break;
            }

            rec->state = 0;

            if (ctx->end_request) {
                out->done = true;
                // Bytes behind the final record belong to no request that was sent, so a
                // connection that delivered them cannot be used again.
                out->reusable = pos == last;
                return ZLV_OK;
            }

            continue;
        }

        size_t n = zlv_min((size_t) (last - pos), rec->length);

        if (rec->type == ZLV_HTTP_FASTCGI_STDERR) {
            (void) zlv_http_fastcgi_log_stderr(r, nullptr, pos, pos + n, r->connection->log);

        } else if (rec->type == ZLV_HTTP_FASTCGI_STDOUT) {
            if (ctx->rest == -2) {
                ctx->rest = u->headers_in.content_length_n;
            }

            size_t take = n;
            bool cut = false;

            if (ctx->rest == 0) {
                zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0,
                              "upstream sent more data than specified in \"Content-Length\" "
                              "header");
                // Ends the response without END_REQUEST having been read, so neither filter will
                // keep the connection.
                out->done = true;
                return ZLV_OK;
            }

            if (ctx->rest > 0 && (zlv_off_t) take > ctx->rest) {
                zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0,
                              "upstream sent more data than specified in \"Content-Length\" "
                              "header");
                // With 10 bytes still allowed and 25 in the window, 10 are passed on and 15
                // dropped. The response then ends with its announced length.
                take = (size_t) ctx->rest;
                cut = true;
            }

            if (take) {
                // The callback supplies an empty buffer already linked into its output chain; the
                // range it covers is filled in here. It points into the bytes that were read, and
                // nothing is copied.
                zlv_buf_t *b = make(r, data);
                if (b == nullptr) {
                    return ZLV_ERROR;
                }

                b->pos = pos;
                b->last = pos + take;
                out->made = true;
            }

            // The markers below zero must stay as they are, since counting them down would lose
            // their meaning.
            if (ctx->rest > 0) {
                ctx->rest -= take;
            }

            if (cut) {
                out->done = true;
                return ZLV_OK;
            }
        }

        // END_REQUEST content (the application's status) is skipped
        pos += n;
        rec->length -= n;

        if (rec->length == 0) {
            rec->state = ZLV_HTTP_FASTCGI_ST_PADDING;

            if (rec->padding == 0) {
                // A record without padding is finished at once, not on the next pass. The window
                // may end here, and an END_REQUEST without padding would otherwise go unnoticed
                // until more bytes came, which might be never.
                rec->state = 0;

                if (ctx->end_request) {
                    out->done = true;
                    out->reusable = pos == last;
                    return ZLV_OK;
                }
            }
        }
    }

    return ZLV_OK;
}

// The pipe's expected length from where the record reader stands.
zlv_off_t
zlv_http_fastcgi_expected(zlv_http_fastcgi_ctx_t *ctx)
{
    // Says how many bytes are known to be due next and is never 0, as 0 is what marks a finished
    // response. With 500 content bytes left the result is 500; at a record boundary or inside a
    // record header it is 1.
    zlv_http_fastcgi_record_t *rec = &ctx->rec;

    if (rec->state < ZLV_HTTP_FASTCGI_ST_CONTENT) {
        return 1;
    }

    if (rec->state == ZLV_HTTP_FASTCGI_ST_CONTENT) {
        return rec->length ? (zlv_off_t) rec->length : 1;
    }

    return rec->padding ? (zlv_off_t) rec->padding : 1;
}

// State shared by the calls made for one raw buffer: `prev` is the link where the next output
// buffer is hooked in, and `last_made` lets the filter close that chain afterwards.
struct zlv_http_fastcgi_pipe_make_t {
    zlv_event_pipe_t *p;
    zlv_buf_t *buf;
    zlv_buf_t **prev;
    zlv_buf_t *last_made;
};

zlv_buf_t *
zlv_http_fastcgi_pipe_make(zlv_http_request_t *, void *data)
{
    auto *m = (zlv_http_fastcgi_pipe_make_t *) data;
    zlv_event_pipe_t *p = m->p;

    zlv_chain_t *cl = zlv_chain_get_free_buf(p->pool, &p->free);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;

    // The buffer may have been used before, so old positions and flags are wiped before the new
    // ones are set.
    zlv_memzero(b, sizeof(zlv_buf_t));

    b->start = m->buf->start;
    b->end = m->buf->end;
    b->tag = p->tag;
    b->temporary = 1;
    b->recycled = 1;
    b->num = m->buf->num;
    b->shadow = m->buf;

    *m->prev = b;
    // The output buffers hang on the raw buffer in order, each reached through the `shadow` of the
    // one before. The pointer to the raw buffer set above remains only in the last one.
    m->prev = &b->shadow;

    // `last_in` is followed only when the list is not empty, as it could otherwise refer to a link
    // that has already been taken away.
    if (p->in) {
        *p->last_in = cl;
    } else {
        p->in = cl;
    }
    p->last_in = &cl->next;

    m->last_made = b;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "input buf #%d %p", b->num, b->pos);

    return b;
}

zlv_int_t
zlv_http_fastcgi_input_filter(zlv_event_pipe_t *p, zlv_buf_t *buf)
{
    if (buf->pos == buf->last) {
        return ZLV_OK;
    }

    auto *r = (zlv_http_request_t *) p->input_ctx;
    zlv_http_upstream_t *u = r->upstream;
    auto *ctx = zlv_http_fastcgi_get_ctx(r);

    // The response is already over, so these bytes are surplus. The raw buffer goes back to the
    // pipe, and the connection is not kept.
    if (p->upstream_done || ctx->closed) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, p->log, 0, "http fastcgi data after close");
        u->keepalive = 0;
        return zlv_event_pipe_add_free_buf(p, buf);
    }

    zlv_http_fastcgi_pipe_make_t m = {p, buf, &buf->shadow, nullptr};
    zlv_http_fastcgi_body_t out;
    zlv_memzero(&out, sizeof(out));

    if (zlv_http_fastcgi_body_records(r, ctx, buf->pos, buf->last, &out, zlv_http_fastcgi_pipe_make,
                                      &m)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    if (out.error) {
        // the body is incomplete: the client must not see it as whole
        ctx->closed = 1;
        // Data already queued stays queued, but the pipe ends in an error instead of a normal end
        // of input.
        p->upstream_error = 1;
        p->upstream_eof = 0;
        u->keepalive = 0;

    } else if (out.done) {
        ctx->closed = 1;
        p->upstream_done = 1;
        p->length = 0;

        auto *flcf = (zlv_http_fastcgi_loc_conf_t *) zlv_http_get_module_loc_conf(
            r, zlv_http_fastcgi_module);
        // All three are needed. A response cut at its Content-Length, for example, is done but has
        // no END_REQUEST, so records of it may still be on the way.
        u->keepalive = flcf->keep_conn && out.reusable && ctx->end_request;

    } else {
        p->length = zlv_http_fastcgi_expected(ctx);
    }

    if (m.last_made) {
        // Several output buffers may share the memory of one raw buffer. The last one points back
        // to it and carries the mark, so the raw buffer can be released after all of its parts.
        m.last_made->shadow = buf;
        m.last_made->last_shadow = 1;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "input buf %p %z", m.last_made->pos,
                      (size_t) (m.last_made->last - m.last_made->pos));
        return ZLV_OK;
    }

    // no data record in the buf: it goes back to the free chain
    return zlv_event_pipe_add_free_buf(p, buf);
}

zlv_buf_t *
zlv_http_fastcgi_out_make(zlv_http_request_t *r, void *)
{
    zlv_http_upstream_t *u = r->upstream;

    zlv_chain_t **ll;
    // New buffers have to go behind those not yet sent to keep the body in order; the link found
    // here is filled only once the allocation has succeeded.
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) {
        // find the end
    }

    zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == nullptr) {
        return nullptr;
    }

    *ll = cl;

    zlv_buf_t *b = cl->buf;
    // In unbuffered mode each piece should go out as it comes. The tag set below marks the buffer
    // as the output's own, so it can be taken from the free list again later.
    b->flush = 1;
    b->memory = 1;
    b->tag = u->output.tag;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http fastcgi output buf %p", b);

    return b;
}

zlv_int_t
zlv_http_fastcgi_non_buffered_filter(void *data, ssize_t bytes)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;
    auto *ctx = zlv_http_fastcgi_get_ctx(r);

    zlv_buf_t *b = &u->buffer;
    // The new bytes lie behind the old end of the buffer, so their start has to be saved before
    // `last` is moved over them.
    u_char *pos = b->last;
    b->last += bytes;

    if (ctx->closed) {
        u->keepalive = 0;
        return ZLV_OK;
    }

    zlv_http_fastcgi_body_t out;
    zlv_memzero(&out, sizeof(out));

    if (zlv_http_fastcgi_body_records(r, ctx, pos, b->last, &out, zlv_http_fastcgi_out_make,
                                      nullptr)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    if (out.error) {
        ctx->closed = 1;
        u->error = 1;
        u->keepalive = 0;

    } else if (out.done) {
        ctx->closed = 1;
        // Zero tells the upstream code that the response is complete. Until this point the length
        // stays at the 1 set when the filter was initialized, so an early close is not taken for
        // the end.
        u->length = 0;

        auto *flcf = (zlv_http_fastcgi_loc_conf_t *) zlv_http_get_module_loc_conf(
            r, zlv_http_fastcgi_module);
        u->keepalive = flcf->keep_conn && out.reusable && ctx->end_request;
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Configuration

zlv_int_t
zlv_http_fastcgi_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_fastcgi_vars);
}

void *
zlv_http_fastcgi_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_fastcgi_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_fastcgi_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_http_upstream_conf_init(&conf->cgi.upstream, "fastcgi");

    // Null and 0 are meaningful settings for these two, so they need a separate mark for not set.
    // The pattern stays null from the zeroed allocation, which the merge reads as not set.
    conf->catch_stderr = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->keep_conn = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_fastcgi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_fastcgi_loc_conf_t *) parent;
    auto *conf = (zlv_http_fastcgi_loc_conf_t *) child;

    zlv_conf_merge_str_value(conf->index, prev->index, "");
    zlv_conf_merge_value(conf->keep_conn, prev->keep_conn, 0);
    zlv_conf_merge_ptr_value(conf->catch_stderr, prev->catch_stderr, nullptr);

    // The pattern and its text are taken over as a pair, so a log message names the pattern that
    // was really used.
    if (conf->split_regex == nullptr) {
        conf->split_regex = prev->split_regex;
        conf->split_name = prev->split_name;
    }

    return zlv_http_upstream_cgi_merge(cf, &conf->cgi, &prev->cgi, &zlv_http_fastcgi_names);
}

char *
zlv_http_fastcgi_pass(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    return zlv_http_upstream_cgi_pass(cf, &((zlv_http_fastcgi_loc_conf_t *) conf)->cgi, nullptr,
                                      nullptr, zlv_http_fastcgi_handler);
}

char *
zlv_http_fastcgi_split_path_info(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *flcf = (zlv_http_fastcgi_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    flcf->split_name = value[1];

    u_char errstr[1024];
    zlv_regex_compile_t rc;
    zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

    rc.pattern = value[1];
    rc.pool = cf->pool;
    // The message buffer is on the stack, which is enough because the error text is logged before
    // this function returns.
    rc.err.len = sizeof(errstr);
    rc.err.data = errstr;

    if (zlv_regex_compile(&rc) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%V", &rc.err);
        return ZLV_CONF_ERROR;
    }

    // The split reads the offsets of the first and second capture without checking them, so any
    // other number of captures is refused while the configuration is loaded.
    if (rc.captures != 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "pattern \"%V\" must have 2 captures", &value[1]);
        return ZLV_CONF_ERROR;
    }

    flcf->split_regex = rc.regex;

    return ZLV_CONF_OK;
}

} // namespace
