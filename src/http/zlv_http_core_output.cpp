// zlv_http_core_output.cpp -- how content handlers and filters produce a
// response and start further requests: sending the response header and
// passing body buffers, subrequests, internal and named-location redirects,
// request cleanups, and the response helpers many modules share (content
// type from the extension, ETag, URI to file path, Basic credentials, the
// gzip decision, the client address behind proxies, linking repeated
// request headers).
//
// A subrequest lives in its parent's pool and runs on the main request's
// connection; it holds one reference on the main request (`count`), which
// finalization gives back. Redirects also take a reference, because their
// caller finalizes with ZLV_DONE afterwards, and that drops one. Nothing
// here blocks: a subrequest or a redirected request is started through the
// posted-request queue or the phase engine, after the caller has returned
// or from within the call.
//
// Subtle: the extension is found by a backwards scan that stops at the
// first "/", so "/a.b/c" has none; a URI already shorter than an alias
// prefix must never be mapped (the subtraction would wrap), hence the
// checks before the path is built.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

// The chain heads (zlv_http_filter.h) are defined with the http block,
// whose load the filter modules' postconfiguration hooks run in.

zlv_str_t zlv_http_core_get_method = zlv_string("GET");

// The URI-change budget of a new request (11, so 10 changes are allowed).
#define ZLV_HTTP_URI_CHANGES 11

// Room of an ETag value: two quotes, a dash and two 64-bit hex numbers.
#define ZLV_HTTP_ETAG_LEN 43

// The "all ones" alias of a regex location whose alias may hold captures.
#define ZLV_HTTP_ALIAS_CAPTURES ((size_t) -1)

static zlv_http_core_srv_conf_t *
zlv_http_srv_conf(zlv_http_request_t *r)
{
    return (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
}

static zlv_http_core_loc_conf_t *
zlv_http_loc_conf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

// Header output runs through the filter chain and its result is returned as it is. A post_action
// request gets ZLV_OK with nothing sent, so a handler need not know that it runs after the
// response. header_sent is tested here but not set here.
zlv_int_t
zlv_http_send_header(zlv_http_request_t *r)
{
    if (r->post_action) {
        return ZLV_OK;
    }

    if (r->header_sent) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "header already sent");
        return ZLV_ERROR;
    }

    // An error status replaces whatever the handler chose. The old status line has to be emptied
    // with it, or a handler's own text, say for 200, would go out beside an err_status of 404.
    if (r->err_status) {
        r->headers_out.status = r->err_status;
        r->headers_out.status_line.len = 0;
    }

    assert(zlv_http_top_header_filter != nullptr);

    return zlv_http_top_header_filter(r);
}

// Hands the buffers to the head of the body filter chain and returns its code unchanged. Only
// ZLV_ERROR marks the connection; the caller still has to pass any other code on.
zlv_int_t
zlv_http_output_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_connection_t *c = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http output filter \"%V?%V\"", &r->uri, &r->args);

    assert(zlv_http_top_body_filter != nullptr);

    zlv_int_t rc = zlv_http_top_body_filter(r, in);

    if (rc == ZLV_ERROR) {
        // Finalization reads this and closes instead of keeping alive.
        c->error = 1;
    }

    return rc;
}

// Builds a child request from the parent's fields, puts it in the parent's output order unless it
// is a background one, takes a reference on the main request and posts the child. The checks come
// first, so a refused call changes nothing. On ZLV_OK the child has only been queued, and the
// caller can still set fields on *psr before it runs.
zlv_int_t
zlv_http_subrequest(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args,
                    zlv_http_request_t **psr, zlv_http_post_subrequest_t *ps, zlv_uint_t flags)
{
    // A subrequest gets its parent's budget less one: depth 50 has 1 left.
    if (r->subrequests <= 1) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "subrequests cycle while processing \"%V\"", uri);
        return ZLV_ERROR;
    }

    // Each subrequest, at whatever depth, adds one to the main request's counter, so the limit is
    // tested on r->main and not on r.
    if (r->main->count >= ZLV_HTTP_MAX_COUNT) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                      "request reference counter overflow while processing \"%V\"", uri);
        return ZLV_ERROR;
    }

    if (r->subrequest_in_memory) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "nested in-memory subrequest \"%V\"",
                      uri);
        return ZLV_ERROR;
    }

    // The memory is zeroed, so each flag or pointer not set below starts as 0 or null. A field
    // that must begin with another value needs its own line here.
    auto *sr = (zlv_http_request_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_request_t));
    if (sr == nullptr) {
        return ZLV_ERROR;
    }

    sr->signature = ZLV_HTTP_REQUEST_SIGNATURE;

    zlv_connection_t *c = r->connection;
    sr->connection = c;

    // The child gets its own module contexts, one slot for each http module. Sharing the parent's
    // array would let a module's state for one request overwrite that for the other.
    sr->ctx = (void **) zlv_pcalloc(r->pool, sizeof(void *) * zlv_http_max_module);
    if (sr->ctx == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_list_init(&sr->headers_out.headers, r->pool, ZLV_HTTP_HEADERS_OUT_NALLOC,
                      sizeof(zlv_http_header_elt_t))
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    if (zlv_list_init(&sr->headers_out.trailers, r->pool, ZLV_HTTP_TRAILERS_NALLOC,
                      sizeof(zlv_http_header_elt_t))
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // The configuration starts from the server's own context, not from the parent's location,
    // because the child's URI may belong to a different location. A clone replaces loc_conf with
    // the parent's further down.
    zlv_http_core_srv_conf_t *cscf = zlv_http_srv_conf(r);
    sr->main_conf = cscf->ctx->main_conf;
    sr->srv_conf = cscf->ctx->srv_conf;
    sr->loc_conf = cscf->ctx->loc_conf;

    sr->pool = r->pool;

    // The header lines themselves are shared with the parent.
    sr->headers_in = r->headers_in;

    // -1 means unknown for both fields. The zero left by the allocation would read as an empty
    // body and as a real modification time.
    sr->headers_out.content_length_n = -1;
    sr->headers_out.last_modified_time = -1;

    sr->request_body = r->request_body;
    sr->stream = r->stream;

    // A plain subrequest is a GET whatever the parent's method was; only a clone takes over the
    // parent's method and its name.
    sr->method = ZLV_HTTP_GET;
    sr->http_version = r->http_version;
    sr->request_line = r->request_line;
    // Only the pointer and length are copied, so the bytes behind uri and args must live as long
    // as the child, for example in the request pool.
    sr->uri = *uri;

    if (args) {
        sr->args = *args;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http subrequest \"%V?%V\"", uri, &sr->args);

    sr->subrequest_in_memory = (flags & ZLV_HTTP_SUBREQUEST_IN_MEMORY) != 0;
    sr->waited = (flags & ZLV_HTTP_SUBREQUEST_WAITED) != 0;
    sr->background = (flags & ZLV_HTTP_SUBREQUEST_BACKGROUND) != 0;

    sr->unparsed_uri = r->unparsed_uri;
    sr->method_name = zlv_http_core_get_method;
    sr->http_protocol = r->http_protocol;
    sr->schema = r->schema;

    // The extension is derived from the URI, so this has to come after sr->uri is set.
    zlv_http_set_exten(sr);

    sr->main = r->main;
    sr->parent = r;
    sr->post_subrequest = ps;
    sr->read_event_handler = zlv_http_request_empty_handler;
    sr->write_event_handler = zlv_http_handler;

    sr->variables = r->variables;
    sr->log_handler = r->log_handler;

    if (sr->subrequest_in_memory) {
        sr->filter_need_in_memory = 1;
    }

    // A background subrequest stays out of the postponed list, so its output has no place in the
    // parent's response and the parent's later output does not queue behind it.
    if (!sr->background) {
        // c->data names the request whose output may go to the client now. The child takes that
        // place only if the parent holds it and has nothing postponed; with an earlier entry in
        // the list, the child has to wait for its turn.
        if (c->data == r && r->postponed == nullptr) {
            c->data = sr;
        }

        auto *pr = (zlv_http_postponed_request_t *) zlv_palloc(
            r->pool, sizeof(zlv_http_postponed_request_t));
        if (pr == nullptr) {
            return ZLV_ERROR;
        }

        pr->request = sr;
        pr->out = nullptr;
        pr->next = nullptr;

        // New entries go to the tail, so the list keeps the order in which subrequests were
        // created. With A and B already listed, C becomes B's next, and the output follows as A,
        // B, C.
        if (r->postponed) {
            zlv_http_postponed_request_t *p = r->postponed;
            while (p->next) {
                p = p->next;
            }
            p->next = pr;

        } else {
            r->postponed = pr;
        }
    }

    sr->internal = 1;

    sr->discard_body = r->discard_body;
    sr->discarding_body = r->discarding_body;
    sr->expect_tested = 1;
    sr->main_filter_need_in_memory = r->main_filter_need_in_memory;

    // The child has a fresh budget of URI changes, while its subrequest budget shrinks with depth.
    // A parent with 50 gives its child 49, and a request left with 1 can start none.
    sr->uri_changes = ZLV_HTTP_URI_CHANGES;
    sr->subrequests = r->subrequests - 1;

    sr->start_msec = zlv_current_msec;

    // The reference is taken after the last allocation that can fail, so the error returns above
    // leave the counter as it was. The child's finalization drops it again.
    r->main->count++;

    *psr = sr;

    // A clone goes on from the parent's place in the phases instead of starting over: it copies
    // the location, the content handler and the phase index, and its write handler runs the phases
    // directly rather than through zlv_http_handler.
    if (flags & ZLV_HTTP_SUBREQUEST_CLONE) {
        sr->method = r->method;
        sr->method_name = r->method_name;
        sr->loc_conf = r->loc_conf;
        sr->valid_location = r->valid_location;
        sr->valid_unparsed_uri = r->valid_unparsed_uri;
        sr->content_handler = r->content_handler;
        sr->phase_handler = r->phase_handler;
        sr->write_event_handler = zlv_http_core_run_phases;

        // Both now share one capture vector: the next match of either must
        // take a vector of its own first.
        sr->ncaptures = r->ncaptures;
        sr->captures = r->captures;
        sr->captures_data = r->captures_data;
        sr->realloc_captures = 1;
        r->realloc_captures = 1;

        // This reads the location configuration, so it must follow the assignment of loc_conf
        // above.
        zlv_http_update_location_config(sr);
    }

    return zlv_http_post_request(sr, nullptr);
}

// Restarts the request under a new URI, with location lookup and phases from the beginning. It
// returns ZLV_DONE even when the budget is used up, after finalizing with a 500, so the caller has
// one code to finalize with. The request may have run to its end inside this call, so the caller
// should not go on using it as if nothing had happened.
zlv_int_t
zlv_http_internal_redirect(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args)
{
    r->uri_changes--;

    // The count is lowered before the test: a budget of 11 goes down to 1 over ten redirects, and
    // the eleventh reaches 0 and fails.
    if (r->uri_changes == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while internally redirecting to \"%V\"",
                      uri);

        // Two finalizations follow, the one on the next line and the caller's with ZLV_DONE, so
        // one more reference is needed to keep the request alive between them.
        r->main->count++;
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_DONE;
    }

    r->uri = *uri;

    if (args) {
        r->args = *args;

    } else {
        // Without new arguments the old ones are dropped, not inherited. A caller that wants to
        // keep them must pass &r->args.
        zlv_str_null(&r->args);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "internal redirect: \"%V?%V\"", uri,
                  &r->args);

    zlv_http_set_exten(r);

    // The new URI starts afresh: every module forgets what it knew.
    zlv_memzero(r->ctx, sizeof(void *) * zlv_http_max_module);

    // Back to the server level: the old location must not influence the search for the new one.
    zlv_http_core_srv_conf_t *cscf = zlv_http_srv_conf(r);
    r->loc_conf = cscf->ctx->loc_conf;

    zlv_http_update_location_config(r);

    r->cache = nullptr;

    r->internal = 1;
    // The URI no longer matches what the client sent, so the unparsed form may not be used in its
    // place. The recorded alias length belonged to the old URI and is cleared for the same reason.
    r->valid_unparsed_uri = 0;
    r->alias_len = 0;
    r->main->count++;

    zlv_http_handler(r);

    return ZLV_DONE;
}

// Moves the request to the named location while keeping its URI and arguments. Unlike an internal
// redirect it skips the location search and enters the phases at the location's rewrite step. Each
// path returns ZLV_DONE, and the failures have already been finalized with a 500.
zlv_int_t
zlv_http_named_location(zlv_http_request_t *r, zlv_str_t *name)
{
    // Taken before any check, since every path below either finalizes the request or runs its
    // phases, and the caller finalizes once more afterwards.
    r->main->count++;
    r->uri_changes--;

    if (r->uri_changes == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while redirect to named location \"%V\"",
                      name);

        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_DONE;
    }

    if (r->uri.len == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "empty URI in redirect to named location \"%V\"", name);

        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_DONE;
    }

    zlv_http_core_srv_conf_t *cscf = zlv_http_srv_conf(r);

    if (cscf->named_locations) {
        // The array ends with a null pointer. Names are compared in full and with case, the length
        // first, so a name that is only a prefix of another does not match it.
        for (zlv_http_core_loc_conf_t **clcfp = cscf->named_locations; *clcfp; clcfp++) {
            zlv_http_core_loc_conf_t *clcf = *clcfp;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "test location: \"%V\"",
                          &clcf->name);

            if (name->len != clcf->name.len
                || zlv_strncmp(name->data, clcf->name.data, name->len) != 0) {
                continue;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "using location: %V \"%V?%V\"",
                          name, &r->uri, &r->args);

            r->connection->log->action = nullptr;

            r->internal = 1;
            // A content handler chosen by the previous location would otherwise still answer the
            // request. A pending uri_changed is cleared so that the phases do not go back to a
            // location search and leave the named location.
            r->content_handler = nullptr;
            r->uri_changed = 0;
            r->alias_len = 0;
            r->loc_conf = clcf->loc_conf;

            // The module contexts held state for the previous location. A module that needs
            // something across this jump has to keep it outside r->ctx.
            zlv_memzero(r->ctx, sizeof(void *) * zlv_http_max_module);

            zlv_http_update_location_config(r);

            auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
                r, zlv_http_core_module);

            // The engine starts at this index, so the phases before the location's rewrite are not
            // run a second time.
            r->phase_handler = (zlv_int_t) cmcf->phase_engine.location_rewrite_index;

            r->write_event_handler = zlv_http_core_run_phases;
            zlv_http_core_run_phases(r);

            return ZLV_DONE;
        }
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "could not find named location \"%V\"", name);

    zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);

    return ZLV_DONE;
}

// Adds a cleanup record at the head of the main request's list and returns it for the caller to
// fill in. With size 0 there is no data block and data is null. The data memory is not zeroed.
zlv_http_cleanup_t *
zlv_http_cleanup_add(zlv_http_request_t *r, size_t size)
{
    // A subrequest's cleanups go on the main request's list, so they run when the whole request
    // ends and not when the subrequest does.
    r = r->main;

    auto *cln = (zlv_http_cleanup_t *) zlv_palloc(r->pool, sizeof(zlv_http_cleanup_t));
    if (cln == nullptr) {
        return nullptr;
    }

    if (size) {
        cln->data = zlv_palloc(r->pool, size);
        if (cln->data == nullptr) {
            return nullptr;
        }

    } else {
        cln->data = nullptr;
    }

    // The caller sets the handler after this returns; until then null marks the record as having
    // nothing to call. The record is linked only once both allocations have succeeded, so a failed
    // call leaves the list untouched.
    cln->handler = nullptr;
    // Newest first: a walk from the head meets cleanups in the reverse of the order in which they
    // were added.
    cln->next = r->cleanup;

    r->cleanup = cln;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http cleanup add: %p", cln);

    return cln;
}

// Picks the type by extension and falls back to the location's default_type. A type that is
// already set is kept. The hash is computed while looking for capitals: "html" is hashed in one
// pass, while "HTML" stops at the first letter and is lowered and hashed anew from its start.
zlv_int_t
zlv_http_set_content_type(zlv_http_request_t *r)
{
    if (r->headers_out.content_type.len) {
        return ZLV_OK;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (r->exten.len) {
        zlv_uint_t hash = 0;

        for (size_t i = 0; i < r->exten.len; i++) {
            u_char c = r->exten.data[i];

            if (c >= 'A' && c <= 'Z') {
                // The types hash holds lower-case keys; the request keeps
                // the lower-cased copy as its extension from now on.
                auto *exten = (u_char *) zlv_pnalloc(r->pool, r->exten.len);
                if (exten == nullptr) {
                    return ZLV_ERROR;
                }

                // This replaces the partial hash, as it covers the whole extension again. The copy
                // is needed because r->exten points into the URI, which must keep its case.
                hash = zlv_hash_strlow(exten, r->exten.data, r->exten.len);
                r->exten.data = exten;
                break;
            }

            hash = zlv_hash(hash, c);
        }

        auto *type =
            (zlv_str_t *) zlv_hash_find(&clcf->types_hash, hash, r->exten.data, r->exten.len);
        if (type) {
            r->headers_out.content_type_len = type->len;
            r->headers_out.content_type = *type;
            return ZLV_OK;
        }
    }

    r->headers_out.content_type_len = clcf->default_type.len;
    r->headers_out.content_type = clcf->default_type;

    return ZLV_OK;
}

// Finds the extension of the last path segment and stores it as a pointer into r->uri, without a
// copy. It must therefore run again whenever the URI changes. For "/a.tar.gz" the scan from the
// end gives "gz"; for "/.profile" it finds none.
void
zlv_http_set_exten(zlv_http_request_t *r)
{
    zlv_str_null(&r->exten);

    // Down to the third byte: the first is the leading "/", and a dot in
    // the second would follow it.
    for (size_t i = r->uri.len; i-- > 2;) {
        u_char ch = r->uri.data[i];

        // A dot right after a slash starts a hidden name such as "/d/.conf" and is not an
        // extension. The next step then reads the slash and ends the scan.
        if (ch == '.' && r->uri.data[i - 1] != '/') {
            r->exten.len = r->uri.len - i - 1;
            r->exten.data = &r->uri.data[i + 1];
            return;
        }

        if (ch == '/') {
            return;
        }
    }
}

// Builds the tag from last_modified_time and content_length_n, so both must be set before the
// call. A time of 4096 and a size of 256 give "1000-100" in its quotes, ten bytes in all.
zlv_int_t
zlv_http_set_etag(zlv_http_request_t *r)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (!clcf->etag) {
        return ZLV_OK;
    }

    auto *etag = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (etag == nullptr) {
        return ZLV_ERROR;
    }

    etag->hash = 1;
    etag->next = nullptr;
    etag->lowcase_key = nullptr;
    zlv_str_set(&etag->key, "ETag");

    etag->value.data = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_ETAG_LEN);
    if (etag->value.data == nullptr) {
        // The line is already in the header list and cannot be taken out, so a zero hash marks it
        // as one to leave out of the response.
        etag->hash = 0;
        return ZLV_ERROR;
    }

    // Responses for one file carry the same tag again and again: the text
    // of the last time and size is kept per thread, and copied whole (the
    // room is always ZLV_HTTP_ETAG_LEN bytes).
    struct last_t {
        // Needed because 0 is a legal time and size: without the flag, the first file with both at
        // zero would match the empty cache and get a tag of length 0.
        bool set = false;
        zlv_time_t mtime = 0;
        zlv_off_t size = 0;
        size_t len = 0;
        u_char text[ZLV_HTTP_ETAG_LEN];
    };
    static thread_local last_t last;

    zlv_time_t mtime = r->headers_out.last_modified_time;
    zlv_off_t size = r->headers_out.content_length_n;

    if (!last.set || last.mtime != mtime || last.size != size) {
        // "\"%xT-%xO\"" written out: two signed 64-bit values take at most
        // 2 * ZLV_INT64_LEN + 3 bytes, within ZLV_HTTP_ETAG_LEN.
        static_assert(2 * ZLV_INT64_LEN + 3 <= ZLV_HTTP_ETAG_LEN);
        u_char *p = last.text;
        *p++ = '"';
        p = zlv_sprint_hex(p, mtime);
        *p++ = '-';
        p = zlv_sprint_hex(p, size);
        *p++ = '"';
        last.len = (size_t) (p - last.text);
        last.mtime = mtime;
        last.size = size;
        last.set = true;
    }

    // A fixed length lets the copy be a simple block move; the bytes past last.len are never read,
    // since the value's length ends before them.
    zlv_memcpy(etag->value.data, last.text, ZLV_HTTP_ETAG_LEN);
    etag->value.len = last.len;

    r->headers_out.etag = etag;

    return ZLV_OK;
}

// Turns a strong tag into a weak one, for responses whose body no longer matches the file byte for
// byte. A tag that is already weak is left alone, so repeated calls are harmless. If the prefix
// cannot be added, the tag is dropped, as a strong tag would promise too much.
void
zlv_http_weak_etag(zlv_http_request_t *r)
{
    zlv_http_header_elt_t *etag = r->headers_out.etag;

    if (etag == nullptr) {
        return;
    }

    if (etag->value.len > 2 && etag->value.data[0] == 'W' && etag->value.data[1] == '/') {
        return;
    }

    if (etag->value.len < 1 || etag->value.data[0] != '"') {
        // Not a quoted tag: it cannot be made weak, so it goes.
        etag->hash = 0;
        r->headers_out.etag = nullptr;
        return;
    }

    // Two more bytes for "W/". The old text cannot be extended in place, and zlv_sprintf adds no
    // terminator, so none is counted.
    auto *p = (u_char *) zlv_pnalloc(r->pool, etag->value.len + 2);
    if (p == nullptr) {
        etag->hash = 0;
        r->headers_out.etag = nullptr;
        return;
    }

    size_t len = (size_t) (zlv_sprintf(p, "W/%V", &etag->value) - p);

    etag->value.data = p;
    etag->value.len = len;
}

// Joins the root and the part of the URI after the alias prefix into one null-terminated block,
// with reserved bytes of spare room behind it. It returns the address of the terminator, where a
// caller can append, or null on failure. path->len is the size of the whole block, including the
// terminator and the spare room, not the length of the text.
u_char *
zlv_http_map_uri_to_path(zlv_http_request_t *r, zlv_str_t *path, size_t *root_length,
                         size_t reserved)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    size_t alias = clcf->alias;

    if (alias == ZLV_HTTP_ALIAS_CAPTURES) {
        // With captures the configured alias already describes the whole target, so by default the
        // entire URI counts as replaced and nothing of it is appended. A recorded alias_len
        // narrows that to the given prefix.
        alias = r->alias_len ? r->alias_len : r->uri.len;
    }

    if (alias) {
        if (!r->valid_location && r->alias_len == 0) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                          "\"alias\" cannot be used in location \"%V\" "
                          "where URI was rewritten",
                          &clcf->name);
            return nullptr;
        }

        if (alias > r->uri.len) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                          "URI shorter than aliased URI part");
            return nullptr;
        }
    }

    // With root "/data/pics/", an alias length of 5 and the URI "/img/a.png", rest is 5 and the
    // path becomes "/data/pics/a.png". Without an alias the whole URI is appended.
    size_t rest = r->uri.len - alias;

    zlv_str_t root;

    if (clcf->root_lengths == nullptr) {
        root = clcf->root;

    } else {
        // The evaluated root is made absolute, which may move it; the path
        // is built in one block once its length is known.
        if (zlv_http_script_run(r, &root, clcf->root_lengths->elts, 0, clcf->root_values->elts)
            == nullptr) {
            return nullptr;
        }

        if (zlv_get_full_name(r->pool, (zlv_str_t *) &zlv_cycle->prefix, &root) != ZLV_OK) {
            return nullptr;
        }
    }

    *root_length = root.len;

    path->len = root.len + rest + 1 + reserved;
    path->data = (u_char *) zlv_pnalloc(r->pool, path->len);
    if (path->data == nullptr) {
        return nullptr;
    }

    u_char *last = zlv_cpymem(path->data, root.data, root.len);
    last = zlv_cpymem(last, r->uri.data + alias, rest);
    *last = '\0';

    return last;
}

// Splits the Basic credentials into headers_in.user and headers_in.passwd. A missing or unusable
// header is remembered by an empty name with a non-null pointer, so later calls decline at once.
// ZLV_ERROR is kept for a failed allocation, which leaves no such mark.
zlv_int_t
zlv_http_auth_basic_user(zlv_http_request_t *r)
{
    static u_char empty[] = "";

    zlv_str_t *user = &r->headers_in.user;

    // An empty name that exists: already found absent on this request.
    if (user->len == 0 && user->data != nullptr) {
        return ZLV_DECLINED;
    }

    zlv_http_header_elt_t *h = r->headers_in.authorization;

    if (h == nullptr) {
        user->data = empty;
        return ZLV_DECLINED;
    }

    zlv_str_t encoded = h->value;

    if (encoded.len < sizeof("Basic ") - 1
        || zlv_strncasecmp(encoded.data, (u_char *) "Basic ", sizeof("Basic ") - 1) != 0)
    {
        user->data = empty;
        return ZLV_DECLINED;
    }

    encoded.len -= sizeof("Basic ") - 1;
    encoded.data += sizeof("Basic ") - 1;

    while (encoded.len && (encoded.data[0] == ' ' || encoded.data[0] == '\t')) {
        encoded.len--;
        encoded.data++;
    }

    if (encoded.len == 0) {
        user->data = empty;
        return ZLV_DECLINED;
    }

    zlv_str_t auth;
    auth.len = zlv_base64_decoded_length(encoded.len);
    auth.data = (u_char *) zlv_pnalloc(r->pool, auth.len + 1);
    if (auth.data == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_decode_base64(&auth, &encoded) != ZLV_OK) {
        user->data = empty;
        return ZLV_DECLINED;
    }

    auth.data[auth.len] = '\0';

    size_t len = 0;
    // The first colon separates the two, so a password may contain more of them. "a:b" gives a
    // name of length 1 and a password of 3 - 1 - 1 = 1 byte; "a:" is accepted with an empty
    // password.
    while (len < auth.len && auth.data[len] != ':') {
        len++;
    }

    if (len == 0 || len == auth.len) {
        user->data = empty;
        return ZLV_DECLINED;
    }

    user->len = len;
    user->data = auth.data;
    r->headers_in.passwd.len = auth.len - len - 1;
    r->headers_in.passwd.data = &auth.data[len + 1];

    return ZLV_OK;
}

// The q-value after "q=": 100 for "1", plus the digits after the point
// summed (their place value does not matter, only that the result is not
// zero and not above 100); 0 refuses.
static zlv_uint_t
zlv_http_gzip_quantity(u_char *p, u_char *last)
{
    if (p == last) {
        return 0;
    }

    u_char c = *p++;

    if (c != '0' && c != '1') {
        return 0;
    }

    // Traced: "0.5" gives 0 + 5 = 5 and accepts, "1.000" gives 100, "1.5" gives 105 and is refused
    // as above 1, and "0.000" stays 0. More than three digits are refused too.
    zlv_uint_t q = (zlv_uint_t) (c - '0') * 100;

    if (p == last) {
        return q;
    }

    c = *p++;

    if (c == ',' || c == ' ') {
        return q;
    }

    if (c != '.') {
        return 0;
    }

    zlv_uint_t n = 0;

    while (p < last) {
        c = *p++;

        if (c == ',' || c == ' ') {
            break;
        }

        if (c >= '0' && c <= '9') {
            q += (zlv_uint_t) (c - '0');
            n++;
            continue;
        }

        return 0;
    }

    if (q > 100 || n > 3) {
        return 0;
    }

    return q;
}

// Finds "gzip" as an item of its own and reads its q-value. In "x-gzip, gzip" the first hit
// follows a dash and is skipped, and the second follows a space and counts. Only the first such
// item decides: "gzip;q=0" declines whatever comes later.
static zlv_int_t
zlv_http_gzip_accept_encoding(zlv_str_t *ae)
{
    u_char *start = ae->data;
    u_char *last = start + ae->len;
    u_char *p;

    for (;;) {
        p = zlv_strlcasestrn(start, last, (u_char *) "gzip", 4 - 1);
        if (p == nullptr) {
            return ZLV_DECLINED;
        }

        if (p == ae->data || p[-1] == ',' || p[-1] == ' ') {
            break;
        }

        start = p + 4;
    }

    p += 4;

    while (p < last) {
        switch (*p++) {
        case ',':
            return ZLV_OK;
        case ';':
            goto quantity;
        case ' ':
            continue;
        // Another character directly after the name means a longer token, such as "gzipped", which
        // is a different coding.
        default:
            return ZLV_DECLINED;
        }
    }

    return ZLV_OK;

quantity:

    while (p < last) {
        switch (*p++) {
        case 'q':
        case 'Q':
            goto equal;
        case ' ':
            continue;
        default:
            return ZLV_DECLINED;
        }
    }

    return ZLV_OK;

equal:

    if (p == last || *p++ != '=') {
        return ZLV_DECLINED;
    }

    return zlv_http_gzip_quantity(p, last) == 0 ? ZLV_DECLINED : ZLV_OK;
}

// Decides whether this response may be compressed, with the cheap tests first. gzip_tested is set
// on entry, so a refusal is remembered as well, while gzip_ok is set only at the very end. The
// proxied rules read the response's Expires, Cache-Control, Last-Modified and ETag, so those have
// to be set before the call.
zlv_int_t
zlv_http_gzip_ok(zlv_http_request_t *r)
{
    r->gzip_tested = 1;

    if (r != r->main) {
        return ZLV_DECLINED;
    }

    zlv_http_header_elt_t *ae = r->headers_in.accept_encoding;
    if (ae == nullptr || ae->value.len < sizeof("gzip") - 1) {
        return ZLV_DECLINED;
    }

    // The usual first item is taken without parsing.
    if (!(ae->value.len >= sizeof("gzip,") - 1
          && zlv_strncmp(ae->value.data, "gzip,", sizeof("gzip,") - 1) == 0)
        && zlv_http_gzip_accept_encoding(&ae->value) != ZLV_OK)
    {
        return ZLV_DECLINED;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (r->headers_in.msie6 && clcf->gzip_disable_msie6) {
        return ZLV_DECLINED;
    }

    if (r->http_version < clcf->gzip_http_version) {
        return ZLV_DECLINED;
    }

    // A Via header shows that the request came through a proxy, which might store the compressed
    // body. The first rule that applies decides: Expires hides Cache-Control, and the last two
    // conditions count only when neither header is present.
    if (r->headers_in.via) {
        zlv_uint_t p = clcf->gzip_proxied;

        if (p & ZLV_HTTP_GZIP_PROXIED_OFF) {
            return ZLV_DECLINED;
        }

        if (p & ZLV_HTTP_GZIP_PROXIED_ANY) {
            goto ok;
        }

        if (r->headers_in.authorization && (p & ZLV_HTTP_GZIP_PROXIED_AUTH)) {
            goto ok;
        }

        zlv_http_header_elt_t *e = r->headers_out.expires;

        if (e) {
            if (!(p & ZLV_HTTP_GZIP_PROXIED_EXPIRED)) {
                return ZLV_DECLINED;
            }

            zlv_time_t expires = zlv_parse_http_time(e->value.data, e->value.len);
            if (expires == ZLV_ERROR) {
                return ZLV_DECLINED;
            }

            zlv_time_t date;
            zlv_http_header_elt_t *d = r->headers_out.date;

            if (d) {
                date = zlv_parse_http_time(d->value.data, d->value.len);
                if (date == ZLV_ERROR) {
                    return ZLV_DECLINED;
                }

            } else {
                date = zlv_time();
            }

            // A response that has already expired will not be reused by a cache, so compressing it
            // is harmless. Without a Date header the current time stands in.
            if (expires < date) {
                goto ok;
            }

            return ZLV_DECLINED;
        }

        zlv_http_header_elt_t *cc = r->headers_out.cache_control;

        if (cc) {
            static zlv_str_t no_cache = zlv_string("no-cache");
            static zlv_str_t no_store = zlv_string("no-store");
            static zlv_str_t private_ = zlv_string("private");

            if ((p & ZLV_HTTP_GZIP_PROXIED_NO_CACHE)
                && zlv_http_parse_multi_header_lines(r, cc, &no_cache, nullptr))
            {
                goto ok;
            }

            if ((p & ZLV_HTTP_GZIP_PROXIED_NO_STORE)
                && zlv_http_parse_multi_header_lines(r, cc, &no_store, nullptr))
            {
                goto ok;
            }

            if ((p & ZLV_HTTP_GZIP_PROXIED_PRIVATE)
                && zlv_http_parse_multi_header_lines(r, cc, &private_, nullptr))
            {
                goto ok;
            }

            return ZLV_DECLINED;
        }

        if ((p & ZLV_HTTP_GZIP_PROXIED_NO_LM) && r->headers_out.last_modified) {
            return ZLV_DECLINED;
        }

        if ((p & ZLV_HTTP_GZIP_PROXIED_NO_ETAG) && r->headers_out.etag) {
            return ZLV_DECLINED;
        }
    }

ok:

    if (clcf->gzip_disable && r->headers_in.user_agent) {
        // A regex failure refuses too: in doubt, send it plain.
        if (zlv_regex_exec_array(clcf->gzip_disable, &r->headers_in.user_agent->value,
                                 r->connection->log)
            != ZLV_DECLINED)
        {
            return ZLV_DECLINED;
        }
    }

    r->gzip_ok = 1;

    return ZLV_OK;
}

// One value of a forwarding header, walked from its end while the current
// address is trusted.
static zlv_int_t
zlv_http_get_forwarded_addr_internal(zlv_http_request_t *r, zlv_addr_t *addr, u_char *xff,
                                     size_t xfflen, zlv_array_t *proxies, int recursive)
{
    // The header is believed only if the address known so far belongs to a listed proxy; otherwise
    // addr stays as it is and the result is ZLV_DECLINED.
    if (zlv_cidr_match(addr->sockaddr, proxies) != ZLV_OK) {
        return ZLV_DECLINED;
    }

    bool found = false;
    u_char *last = xff + xfflen;

    for (;;) {
        while (last > xff && (last[-1] == ' ' || last[-1] == ',')) {
            last--;
        }

        if (last == xff) {
            return found ? ZLV_OK : ZLV_DECLINED;
        }

        // In the recursive case, take "A, B" received from a listed proxy. B is read first; if B
        // is not listed, the walk ends with B and ZLV_DONE. If it is, A replaces it, the text runs
        // out, and the result is ZLV_OK with A.
        if (found && zlv_cidr_match(addr->sockaddr, proxies) != ZLV_OK) {
            return ZLV_DONE;
        }

        u_char *p = last;
        while (p > xff && p[-1] != ' ' && p[-1] != ',') {
            p--;
        }

        zlv_addr_t paddr;
        zlv_memzero(&paddr, sizeof(zlv_addr_t));

        if (zlv_parse_addr_port(r->pool, &paddr, p, (size_t) (last - p)) != ZLV_OK) {
            // A bad item ends the walk. An address found before it is kept and reported as final;
            // with none found, addr is still the caller's.
            return found ? ZLV_DONE : ZLV_DECLINED;
        }

        *addr = paddr;
        addr->name.len = 0;
        addr->name.data = nullptr;
        found = true;
        last = p;

        if (!recursive) {
            return ZLV_OK;
        }
    }
}

// Reverses the next links in place and returns the new head. Applying it twice restores the chain,
// which the caller relies on.
static zlv_http_header_elt_t *
zlv_http_reverse_header_chain(zlv_http_header_elt_t *h)
{
    zlv_http_header_elt_t *prev = nullptr;

    while (h) {
        zlv_http_header_elt_t *next = h->next;
        h->next = prev;
        prev = h;
        h = next;
    }

    return prev;
}

// Replaces addr with the client's address from a forwarding header, given either as a chain of
// lines or, with headers null, as a single value. ZLV_OK and ZLV_DONE both mean that addr was
// changed; ZLV_DONE adds that the walk stopped before the text was used up. ZLV_DECLINED leaves
// addr alone.
zlv_int_t
zlv_http_get_forwarded_addr(zlv_http_request_t *r, zlv_addr_t *addr, zlv_http_header_elt_t *headers,
                            zlv_str_t *value, zlv_array_t *proxies, int recursive)
{
    if (headers == nullptr) {
        return zlv_http_get_forwarded_addr_internal(r, addr, value->data, value->len, proxies,
                                                    recursive);
    }

    // The last line is the one the nearest proxy added: walk from there,
    // then put the chain back as it was.
    zlv_http_header_elt_t *rev = zlv_http_reverse_header_chain(headers);

    zlv_int_t rc = ZLV_DECLINED;
    bool found = false;

    for (zlv_http_header_elt_t *h = rev; h; h = h->next) {
        rc = zlv_http_get_forwarded_addr_internal(r, addr, h->value.data, h->value.len, proxies,
                                                  recursive);

        if (!recursive) {
            break;
        }

        // Each line starts by checking the address left by the one before. A refusal there only
        // means that this address is the client, so an earlier success turns it into ZLV_DONE.
        if (rc == ZLV_DECLINED && found) {
            rc = ZLV_DONE;
            break;
        }

        if (rc != ZLV_OK) {
            break;
        }

        found = true;
    }

    // The lines belong to the request and other code follows the same links, so the loop above
    // leaves by break and never returns with the chain reversed.
    zlv_http_header_elt_t *restored = zlv_http_reverse_header_chain(rev);
    assert(restored == headers);
    (void) restored;

    return rc;
}

// Chains request header lines of equal name, compared without case, in the order received. Each
// line is compared with those before it, so the work grows with the square of the number of lines;
// multi_linked keeps it to one pass.
zlv_int_t
zlv_http_link_multi_headers(zlv_http_request_t *r)
{
    if (r->headers_in.multi_linked) {
        return ZLV_OK;
    }

    r->headers_in.multi_linked = 1;

    for (zlv_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *header = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            zlv_http_header_elt_t *h = &header[i];

            // The first earlier line of the same name, if any.
            zlv_http_header_elt_t *first = nullptr;

            for (zlv_list_part_t *pp = &r->headers_in.headers.part; pp && first == nullptr;
                 pp = pp->next) {
                auto *elts = (zlv_http_header_elt_t *) pp->elts;

                for (zlv_uint_t j = 0; j < pp->nelts; j++) {
                    if (&elts[j] == h) {
                        // Reaching the line itself means that nothing before it has the same name.
                        // The goto leaves both search loops at once; a break would go on into the
                        // next part and look at later lines.
                        goto searched;
                    }

                    if (elts[j].key.len == h->key.len
                        && zlv_strncasecmp(elts[j].key.data, h->key.data, h->key.len) == 0)
                    {
                        first = &elts[j];
                        break;
                    }
                }
            }

        searched:

            if (first == nullptr) {
                continue;
            }

            r->headers_in.multi = 1;

            // Known headers may already be chained by their row handler.
            zlv_http_header_elt_t *p = first;
            for (;;) {
                // The line is already in the chain. Going on to the tail and adding it again would
                // clear its next pointer and cut off the lines behind it.
                if (p == h) {
                    break;
                }

                // With three equal lines, the second becomes the first one's next. The third also
                // finds the first line, walks past the second and is attached there.
                if (p->next == nullptr) {
                    p->next = h;
                    h->next = nullptr;
                    break;
                }

                p = p->next;
            }
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_set_disable_symlinks(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                              zlv_str_t *path, zlv_open_file_info_t *of)
{
    (void) r;
    (void) clcf;
    (void) path;
    (void) of;

    return ZLV_OK;
}
