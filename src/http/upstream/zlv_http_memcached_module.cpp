// zlv_http_memcached_module.cpp -- `memcached_pass`: GET and HEAD requests
// of a location are answered from a memcached server. One "get" command is
// sent for the key in $memcached_key; a VALUE answer becomes a 200 response
// whose body is the stored data, an END answer a 404.
//
// The answer is relayed without buffering and never cached. The body
// filter counts the data and then checks the end marker (CRLF "END" CRLF)
// without passing it on.
//
// Subtle:
// - The key is sent escaped (blanks, "%" and control bytes as %XX), so a
//   key from the request can not add a second command; the answer must
//   name exactly that escaped key.
// - A wrong end marker ends the body where the data ended and the
//   connection is not kept.
#include "http/upstream/zlv_http_upstream.h"

// Answers a location's requests out of memcached by plugging a set of callbacks into the generic
// upstream code. The handler creates the upstream state and a small request context, then starts
// the upstream. The request builder leaves the escaped key in that context, the header parser
// compares the answer line with it, and the filter set-up turns the announced length into two
// counters, u->length and ctx->rest, that steer the body filter from call to call. At
// configuration time memcached_pass installs the handler and resolves the key variable to an
// index, and nested locations inherit both through the merge.
extern zlv_module_t zlv_http_memcached_module;

namespace {

// Seven bytes: two for each CRLF and three for END, with the terminating NUL of the literal taken
// off. The value is an unsigned size_t, which matters when it is subtracted from the signed
// u->length.
#define ZLV_HTTP_MEMCACHED_END (sizeof(CRLF "END" CRLF) - 1)

// Settings of one location. index is the slot of the key variable and stays unset until
// memcached_pass runs or a parent supplies it. gzip_flag is a bit mask tested against the flags of
// an answer, and 0 turns that test off.
struct zlv_http_memcached_loc_conf_t {
    zlv_http_upstream_conf_t upstream;
    zlv_int_t index;
    zlv_uint_t gzip_flag;
};

// State of one request, shared by the callbacks. rest counts the bytes of the end marker still
// expected. request is kept because the filter callbacks receive only a void pointer. key points
// into the request buffer rather than at a copy of its own, so it holds the key as sent, after
// escaping.
struct zlv_http_memcached_ctx_t {
    ssize_t rest;
    zlv_http_request_t *request;
    zlv_str_t key;
};

zlv_int_t zlv_http_memcached_create_request(zlv_http_request_t *r);
zlv_int_t zlv_http_memcached_reinit_request(zlv_http_request_t *r);
zlv_int_t zlv_http_memcached_process_header(zlv_http_request_t *r);
zlv_int_t zlv_http_memcached_filter_init(void *data);
zlv_int_t zlv_http_memcached_filter(void *data, ssize_t bytes);

void *zlv_http_memcached_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_memcached_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_memcached_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Names accepted by memcached_next_upstream. "not_found" pairs with the 404 that the header parser
// sets for an END answer. The empty entry ends the table and must stay last.
zlv_conf_bitmask_t zlv_http_memcached_next_upstream_masks[] = {
    {zlv_string("error"), ZLV_HTTP_UPSTREAM_FT_ERROR},
    {zlv_string("timeout"), ZLV_HTTP_UPSTREAM_FT_TIMEOUT},
    {zlv_string("invalid_response"), ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {zlv_string("not_found"), ZLV_HTTP_UPSTREAM_FT_HTTP_404},
    {zlv_string("off"), ZLV_HTTP_UPSTREAM_FT_OFF},
    {zlv_null_string, 0}};

#define ZLV_MEMCACHED_LOC ZLV_HTTP_UPSTREAM_LOC
// The setters receive a pointer to the whole location structure, so the offset has to reach
// through its upstream member to the field.
#define zlv_mucf(f)       offsetof(zlv_http_memcached_loc_conf_t, upstream.f)

// Apart from memcached_pass and its own setter, the entries are generic: a slot function stores
// the parsed argument at the given offset. A new entry therefore needs a field whose type fits its
// slot function, an unset value in create_loc_conf and a merge step. The null command ends the
// table.
zlv_command_t zlv_http_memcached_commands[] = {

    {zlv_string("memcached_pass"), ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF | ZLV_CONF_TAKE1,
     zlv_http_memcached_pass, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("memcached_bind"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE12,
     zlv_http_upstream_bind_set_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(local), nullptr},

    {zlv_string("memcached_socket_keepalive"), ZLV_MEMCACHED_LOC | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(socket_keepalive), nullptr},

    {zlv_string("memcached_connect_timeout"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(connect_timeout), nullptr},

    {zlv_string("memcached_send_timeout"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(send_timeout), nullptr},

    {zlv_string("memcached_buffer_size"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(buffer_size), nullptr},

    {zlv_string("memcached_read_timeout"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(read_timeout), nullptr},

    {zlv_string("memcached_next_upstream"), ZLV_MEMCACHED_LOC | ZLV_CONF_1MORE,
     zlv_conf_set_bitmask_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(next_upstream),
     &zlv_http_memcached_next_upstream_masks},

    {zlv_string("memcached_next_upstream_tries"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(next_upstream_tries), nullptr},

    {zlv_string("memcached_next_upstream_timeout"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_mucf(next_upstream_timeout), nullptr},

    {zlv_string("memcached_gzip_flag"), ZLV_MEMCACHED_LOC | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_memcached_loc_conf_t, gzip_flag), nullptr},

    zlv_null_command};

// The entries are positional, so their order matters. Only the location level is used, as the
// module keeps no main or server configuration.
zlv_http_module_t zlv_http_memcached_module_ctx = {
    nullptr,                            // preconfiguration
    nullptr,                            // postconfiguration
    nullptr,                            // create main configuration
    nullptr,                            // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    zlv_http_memcached_create_loc_conf, // create location configuration
    zlv_http_memcached_merge_loc_conf,  // merge location configuration
};

zlv_str_t zlv_http_memcached_key = zlv_string("memcached_key");

} // namespace

// Defined between two unnamed namespaces so that the symbol keeps external linkage, while the
// tables it points to stay private to this source. Its address also serves as the buffer tag and
// its identity as the key for the request context and configuration.
zlv_module_t zlv_http_memcached_module = {
    ZLV_MODULE_V1,
    &zlv_http_memcached_module_ctx,
    zlv_http_memcached_commands,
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

namespace {

// Runs once per request. Failures before the upstream starts are returned as HTTP codes; once it
// has started, the result is ZLV_DONE and the upstream code finishes the request.
zlv_int_t
zlv_http_memcached_handler(zlv_http_request_t *r)
{
    if (!(r->method & (ZLV_HTTP_GET | ZLV_HTTP_HEAD))) {
        return ZLV_HTTP_NOT_ALLOWED;
    }

    zlv_int_t rc = zlv_http_discard_request_body(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    // The answer line carries only a key, flags and a length, so the content type has to be
    // settled here rather than taken from the server.
    if (zlv_http_set_content_type(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (zlv_http_upstream_create(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_http_upstream_t *u = r->upstream;

    zlv_str_set(&u->schema, "memcached://");
    u->output.tag = (zlv_buf_tag_t) &zlv_http_memcached_module;

    auto *mlcf = (zlv_http_memcached_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_memcached_module);

    u->conf = &mlcf->upstream;

    u->create_request = zlv_http_memcached_create_request;
    u->reinit_request = zlv_http_memcached_reinit_request;
    u->process_header = zlv_http_memcached_process_header;
    u->abort_request = zlv_http_upstream_abort_request;
    u->finalize_request = zlv_http_upstream_finalize_module_request;

    // The context must be complete and attached to the request before zlv_http_upstream_init,
    // because the callbacks fetch it without a null check. The key stays empty until the request
    // is built.
    auto *ctx = (zlv_http_memcached_ctx_t *) zlv_palloc(r->pool, sizeof(zlv_http_memcached_ctx_t));
    if (ctx == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->rest = 0;
    ctx->request = r;
    zlv_str_null(&ctx->key);

    zlv_http_set_ctx(r, ctx, zlv_http_memcached_module);

    u->input_filter_init = zlv_http_memcached_filter_init;
    u->input_filter = zlv_http_memcached_filter;
    u->input_filter_ctx = ctx;

    // The extra reference is taken before the upstream starts, since that call may already finish
    // the request. For the same reason r is not touched again after it.
    r->main->count++;

    zlv_http_upstream_init(r);

    return ZLV_DONE;
}

// Builds the single command line in one buffer of exactly the needed size and records where the
// escaped key lies in it. Returns ZLV_ERROR when the key is missing or memory runs out.
zlv_int_t
zlv_http_memcached_create_request(zlv_http_request_t *r)
{
    auto *mlcf = (zlv_http_memcached_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_memcached_module);

    zlv_http_variable_value_t *vv = zlv_http_get_indexed_variable(r, (zlv_uint_t) mlcf->index);

    // An empty value is treated like a missing one, as it would produce a "get " command without a
    // key.
    if (vv == nullptr || vv->not_found || vv->len == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "the \"$memcached_key\" variable is not set");
        return ZLV_ERROR;
    }

    // With a null destination the function only counts the bytes to escape. Each grows from one
    // byte to three, hence two extra bytes apiece.
    uintptr_t escape = 2 * zlv_escape_uri(nullptr, vv->data, vv->len, ZLV_ESCAPE_MEMCACHED);

    // For the key "a b" the count is 1 and escape is 2, so len is 4 + 3 + 2 + 2 = 11, which is
    // exactly "get a%20b" with its CRLF. The writes below have no bounds checks and rely on this
    // sum.
    size_t len = sizeof("get ") - 1 + vv->len + escape + sizeof(CRLF) - 1;

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;
    cl->next = nullptr;

    r->upstream->request_bufs = cl;

    *b->last++ = 'g';
    *b->last++ = 'e';
    *b->last++ = 't';
    *b->last++ = ' ';

    auto *ctx = (zlv_http_memcached_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_memcached_module);

    // Remembers the start of the key inside the request buffer. That buffer comes from the request
    // pool, so the pointer still holds when the answer is parsed.
    ctx->key.data = b->last;

    if (escape == 0) {
        b->last = zlv_cpymem(b->last, vv->data, vv->len);
    } else {
        b->last = (u_char *) zlv_escape_uri(b->last, vv->data, vv->len, ZLV_ESCAPE_MEMCACHED);
    }

    // Must be taken before CR and LF are appended, or they would count as part of the key and no
    // answer would match it.
    ctx->key.len = b->last - ctx->key.data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http memcached request: \"%V\"",
                  &ctx->key);

    *b->last++ = CR;
    *b->last++ = LF;

    return ZLV_OK;
}

// Nothing to rewind for another attempt: the command and the recorded key are the same whichever
// server is asked.
zlv_int_t
zlv_http_memcached_reinit_request(zlv_http_request_t *)
{
    return ZLV_OK;
}

// Parses the one answer line. ZLV_AGAIN asks for more input, ZLV_HTTP_UPSTREAM_INVALID_HEADER
// rejects the answer, and ZLV_OK means that status and length are set and buffer.pos stands behind
// the line.
zlv_int_t
zlv_http_memcached_process_header(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;

    u_char *p;
    for (p = u->buffer.pos; p < u->buffer.last; p++) {
        if (*p == LF) {
            break;
        }
    }

    // The line is still incomplete. buffer.pos has not moved, so the next call scans it again from
    // its start.
    if (p == u->buffer.last) {
        return ZLV_AGAIN;
    }

    zlv_str_t line;
    line.data = u->buffer.pos;
    line.len = p - u->buffer.pos;

    // The length test comes first because a lone LF has no byte of this line before it to look at.
    if (line.len == 0 || *(p - 1) != CR) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "memcached sent invalid response: \"%V\"",
                      &line);
        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // Takes the CR off the length and overwrites the LF with a NUL. For "VALUE k 0 5" the length
    // goes from 12 to 11, and the end pointer below then marks the CR, the limit for all the
    // parsing that follows.
    line.len--;
    *p = '\0';

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "memcached: \"%V\"", &line);

    u_char *start = u->buffer.pos;
    u_char *end = start + line.len; // the CR
    auto *ctx = (zlv_http_memcached_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_memcached_module);
    auto *mlcf = (zlv_http_memcached_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_memcached_module);

    if (line.len >= sizeof("VALUE ") - 1 && zlv_strncmp(start, "VALUE ", 6) == 0) {
        u_char *q = start + 6;

        // Comparing the lengths first keeps the key comparison within the line.
        if ((size_t) (end - q) < ctx->key.len || zlv_strncmp(q, ctx->key.data, ctx->key.len) != 0) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid key in response \"%V\" for key \"%V\"", &line,
                          &ctx->key);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        q += ctx->key.len;

        // The blank is what makes the match exact: for the key "abc", an answer naming "abcd"
        // passes the comparison above but fails here. The test for end comes before the read, and
        // q then stands on the flags.
        if (q == end || *q++ != ' ') {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid response: \"%V\"", &line);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // the flags
        u_char *flags = q;

        while (q < end && *q != ' ') {
            q++;
        }

        if (q == end) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid response: \"%V\"", &line);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // The flags are converted only when a mask is configured; otherwise they are skipped
        // unread, whatever they contain.
        if (mlcf->gzip_flag) {
            zlv_int_t n = zlv_atoi(flags, q - flags);

            if (n == ZLV_ERROR) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "memcached sent invalid flags in response \"%V\" for key \"%V\"",
                              &line, &ctx->key);
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // One common bit is enough. With a mask of 2, flags of 3 mark the data as gzip and
            // flags of 1 do not.
            if ((zlv_uint_t) n & mlcf->gzip_flag) {
                auto *h = (zlv_http_header_elt_t *) zlv_list_push(&u->headers_in.headers);
                if (h == nullptr) {
                    return ZLV_ERROR;
                }

                zlv_str_set(&h->key, "Content-Encoding");
                zlv_str_set(&h->value, "gzip");
                h->lowcase_key = (u_char *) "content-encoding";
                // The hash is computed over the lower-case name, as the hidden-header lookup works
                // on that form. The header goes into the upstream's list, as if the server had
                // sent it.
                h->hash = zlv_hash_key(h->lowcase_key, h->key.len);
                h->next = nullptr;
            }
        }

        // the length
        q++;

        // Everything from here to the CR is taken as the length, so the line has no room for a
        // further field.
        u->headers_in.content_length_n = zlv_atoof(q, end - q);

        if (u->headers_in.content_length_n == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid length in response \"%V\" for key \"%V\"", &line,
                          &ctx->key);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.status_n = 200;
        u->state->status = 200;
        // Steps over the LF. Whatever has already been read behind it belongs to the data or the
        // end marker, and is left for the body filter.
        u->buffer.pos = p + 1;

        return ZLV_OK;
    }

    // The exact length matters, so a line that merely begins with END is rejected as invalid
    // below.
    if (line.len == 3 && zlv_strncmp(start, "END", 3) == 0) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "key: \"%V\" was not found by memcached",
                      &ctx->key);

        // Nothing follows an END line, so the exchange is complete here and the connection can be
        // marked for reuse at once. For a VALUE answer that has to wait until the end marker has
        // been checked.
        u->headers_in.content_length_n = 0;
        u->headers_in.status_n = 404;
        u->state->status = 404;
        u->buffer.pos = p + 1;
        u->keepalive = 1;

        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "memcached sent invalid response: \"%V\"",
                  &line);

    return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
}

// Prepares the counters once the status is known. A value of 5 bytes gives u->length 12 and rest
// 7; an empty value gives 7 and 7, so the filter begins directly with the marker. A 404 has no
// body and no marker.
zlv_int_t
zlv_http_memcached_filter_init(void *data)
{
    auto *ctx = (zlv_http_memcached_ctx_t *) data;
    zlv_http_upstream_t *u = ctx->request->upstream;

    if (u->headers_in.status_n != 404) {
        u->length = u->headers_in.content_length_n + ZLV_HTTP_MEMCACHED_END;
        ctx->rest = ZLV_HTTP_MEMCACHED_END;

    } else {
        u->length = 0;
    }

    return ZLV_OK;
}

// Takes bytes new bytes lying at b->last, which the buffer does not yet count. While data remains,
// u->length is the data left plus 7; once it equals ctx->rest, only the marker is outstanding.
// Take "hello" arriving as "hel", then "lo" CRLF "E", then "ND" CRLF: u->length goes 12, 9, 4, 0
// and rest goes 7, 7, 4, 0.
zlv_int_t
zlv_http_memcached_filter(void *data, ssize_t bytes)
{
    static const u_char end_marker[] = CRLF "END" CRLF;

    auto *ctx = (zlv_http_memcached_ctx_t *) data;
    zlv_http_upstream_t *u = ctx->request->upstream;
    zlv_buf_t *b = &u->buffer;

    if (u->length == (zlv_off_t) ctx->rest) {
        // only the end marker is left
        u_char *last = b->last;
        // Offset of the first marker byte not yet seen. With 4 bytes outstanding it is 3, so the
        // comparison resumes at "ND".
        size_t at = ZLV_HTTP_MEMCACHED_END - ctx->rest;

        // The size test must come first, since it keeps the comparison inside end_marker. Surplus
        // bytes after the marker count as a wrong trailer too.
        if (bytes > u->length || zlv_strncmp(last, end_marker + at, (size_t) bytes) != 0) {
            zlv_log_error(ZLV_LOG_ERR, ctx->request->connection->log, 0,
                          "memcached sent invalid trailer");

            u->length = 0;
            ctx->rest = 0;

            return ZLV_OK;
        }

        u->length -= bytes;
        ctx->rest -= bytes;

        // Only a complete, matching marker proves that the connection stands at the start of a new
        // answer. b->last has not moved in this branch, so marker bytes never join the data.
        if (u->length == 0) {
            u->keepalive = 1;
        }

        return ZLV_OK;
    }

    zlv_chain_t **ll;
    // Walks to the end of the output chain, because earlier pieces may still be queued and the
    // order of the data must hold.
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) {
        // find the end
    }

    zlv_chain_t *cl = zlv_chain_get_free_buf(ctx->request->pool, &u->free_bufs);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf->flush = 1;
    cl->buf->memory = 1;

    *ll = cl;

    // The output buffer refers straight to the bytes in u->buffer without copying them. b->last is
    // first moved over all the new bytes and pulled back below if part of them is the marker.
    u_char *last = b->last;
    cl->buf->pos = last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->request->connection->log, 0,
                  "memcached filter bytes:%z size:%z length:%O rest:%z", bytes,
                  (size_t) (b->last - b->pos), u->length, ctx->rest);

    // The subtraction can not wrap, because u->length is above 7 while data is left. Equality
    // belongs here: if the bytes end exactly with the data, u->length becomes 7, equal to rest,
    // and the next call goes to the marker branch.
    if (bytes <= (ssize_t) (u->length - ZLV_HTTP_MEMCACHED_END)) {
        u->length -= bytes;
        return ZLV_OK;
    }

    // the data ends inside these bytes
    last += (size_t) (u->length - ZLV_HTTP_MEMCACHED_END);
    // last now stands at the end of the data, so tail is how much of the marker came along. In the
    // "hello" example 5 bytes arrive with 2 of data left, and tail is 3.
    size_t tail = b->last - last;

    if (tail > (size_t) ctx->rest || zlv_strncmp(last, end_marker, tail) != 0) {
        zlv_log_error(ZLV_LOG_ERR, ctx->request->connection->log, 0,
                      "memcached sent invalid trailer");

        // Both ends are cut back to the data, so it is still delivered while the bad trailer is
        // not. The return value stays ZLV_OK, and the zero length ends the body.
        b->last = last;
        cl->buf->last = last;
        u->length = 0;
        ctx->rest = 0;

        return ZLV_OK;
    }

    // Same cut as above, but with a valid start of the marker. Setting u->length to rest is what
    // sends the next call to the marker branch.
    ctx->rest -= tail;
    b->last = last;
    cl->buf->last = last;
    u->length = ctx->rest;

    if (u->length == 0) {
        u->keepalive = 1;
    }

    return ZLV_OK;
}

// Directive fields get an unset value so that the merge can tell "not configured" from a
// configured zero. The structure is zeroed first, which leaves upstream.upstream null, the state
// the merge tests for.
void *
zlv_http_memcached_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_memcached_loc_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_http_memcached_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->upstream.local = (zlv_http_upstream_local_t *) ZLV_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = ZLV_CONF_UNSET;
    conf->upstream.next_upstream_tries = ZLV_CONF_UNSET_UINT;
    conf->upstream.connect_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.next_upstream_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.buffer_size = ZLV_CONF_UNSET_SIZE;

    // fixed: an unbuffered relay of a small answer, errors from zelva
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.buffering = 0;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.bufs.num = 0;
    conf->upstream.busy_buffers_size = 0;
    conf->upstream.max_temp_file_size = 0;
    conf->upstream.temp_file_write_size = 0;
    conf->upstream.intercept_errors = 1;
    conf->upstream.intercept_404 = 1;
    conf->upstream.pass_request_headers = 0;
    conf->upstream.pass_request_body = 0;
    conf->upstream.force_ranges = 1;

    // Left unset for the hidden-header set-up in the merge, as this module offers no directives
    // for either list.
    conf->upstream.hide_headers = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->upstream.pass_headers = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    zlv_str_set(&conf->upstream.module, "memcached");

    conf->index = ZLV_CONF_UNSET;
    conf->gzip_flag = ZLV_CONF_UNSET_UINT;

    return conf;
}

// Fills what the child location left unset from its parent, then builds the header lookup table.
// Any failure there stops the configuration.
char *
zlv_http_memcached_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_memcached_loc_conf_t *) parent;
    auto *conf = (zlv_http_memcached_loc_conf_t *) child;

    zlv_http_upstream_merge_peer_conf(&conf->upstream, &prev->upstream);

    if (conf->upstream.upstream == nullptr) {
        conf->upstream.upstream = prev->upstream.upstream;
    }

    // The index is inherited alongside the upstream pointer, since memcached_pass sets the two
    // together and a request needs both.
    if (conf->index == ZLV_CONF_UNSET) {
        conf->index = prev->index;
    }

    zlv_conf_merge_uint_value(conf->gzip_flag, prev->gzip_flag, 0);

    // the framework looks every answer header up in it
    static zlv_str_t no_hidden[] = {zlv_null_string};

    zlv_hash_init_t hash;
    hash.max_size = 512;
    // Rounds 64 up to a multiple of the cache line: it stays 64 with lines of 32 or 64 bytes and
    // becomes 128 with lines of 128.
    hash.bucket_size = zlv_align(64, zlv_cacheline_size);
    hash.name = (char *) "memcached_hide_headers_hash";

    if (zlv_http_upstream_hide_headers_hash(cf, &conf->upstream, &prev->upstream, no_hidden, &hash)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Setter of memcached_pass. value[0] is the directive's own name, so the server address is
// value[1]. An error from the shared setter is handed back unchanged.
char *
zlv_http_memcached_pass(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *mlcf = (zlv_http_memcached_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    char *rv = zlv_http_upstream_pass_set(cf, &mlcf->upstream, &value[1], nullptr, nullptr,
                                          zlv_http_memcached_handler);
    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // Resolving the variable while the configuration is read lets each request fetch the key by
    // number instead of by name.
    mlcf->index = zlv_http_get_variable_index(cf, &zlv_http_memcached_key);

    if (mlcf->index == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace
