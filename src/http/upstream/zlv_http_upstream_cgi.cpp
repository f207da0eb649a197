// zlv_http_upstream_cgi.cpp -- what the FastCGI, uwsgi and SCGI clients
// share: the parameter sets (`*_param` lines compiled at merge time, and per
// request the list of name/value pairs to send, the configured parameters
// first and then the request's header lines as HTTP_ variables), and the
// reading of a CGI-style response header (an optional status line, header
// lines, then the Status and Location rules). The proxy module adds its
// parsed header lines through the same helper.
//
// A compiled set keeps, for each configured parameter, its key and its value
// as a complex value, and a hash of the header names that a parameter of the
// form HTTP_NAME replaces (such a header line is never sent as well). Each
// protocol module then frames the pairs in its own way.
//
// Subtle:
// - A parameter HTTP_X with an empty value suppresses the client's X header
//   and sends nothing: that is how a configuration drops a header.
// - Header lines of one name are sent once, joined with ", " (with "; " for
//   Cookie), in the place of the first of them.
// - The values are evaluated once per request into pool memory, so a
//   variable that changes between two evaluations cannot make the framing
//   disagree with the data.
// - An interim (1xx) block is dropped whole and reading starts again with a
//   status line; 101 is taken only when the client asked for an upgrade.
#include "http/upstream/zlv_http_upstream.h"
#include "http/zlv_http_file_cache.h"

// Hidden by default: Status is read by the header reader (uwsgi, whose
// answer may hold a status line, starts one entry later).
zlv_str_t zlv_http_upstream_cgi_hide_headers[] = {zlv_string("Status"),
                                                  zlv_string("X-Accel-Expires"),
                                                  zlv_string("X-Accel-Redirect"),
                                                  zlv_string("X-Accel-Limit-Rate"),
                                                  zlv_string("X-Accel-Buffering"),
                                                  zlv_string("X-Accel-Charset"),
                                                  zlv_null_string};

// Builds one compiled set from `source` with `extra` added behind it. A key found in `source`
// beats the same key in `extra`, compared without case, so a configured parameter overrides a
// cache default. The result is an array of pairs to evaluate per request and a hash of the header
// names to hold back. The `extra` list ends at an entry with an empty key.
zlv_int_t
zlv_http_upstream_init_params(zlv_conf_t *cf, zlv_array_t *source, const zlv_keyval_t *extra,
                              zlv_http_upstream_params_t *params, const char *hash_name)
{
    // A set copied from the enclosing level arrives with `built` already set, so its parameters
    // are not compiled a second time.
    if (params->built) {
        return ZLV_OK;
    }

    // Set before the source is looked at, so a level with no parameters at all counts as built
    // too.
    params->built = 1;

    // The unset marker is not an array and must not be dereferenced below, so it is folded into
    // "no parameters".
    if (source == ZLV_CONF_UNSET_PTR) {
        source = nullptr;
    }

    // The additions go into a temporary copy. `source` may be shared with the enclosing level and
    // is also what the plain set is compiled from, so the cache entries must not leak into it.
    if (extra) {
        zlv_array_t *all = zlv_array_create(cf->temp_pool, 4, sizeof(zlv_http_upstream_param_t));
        if (all == nullptr) {
            return ZLV_ERROR;
        }

        if (source) {
            void *p = zlv_array_push_n(all, source->nelts);
            if (p == nullptr) {
                return ZLV_ERROR;
            }

            zlv_memcpy(p, source->elts, source->nelts * sizeof(zlv_http_upstream_param_t));
        }

        for (const zlv_keyval_t *e = extra; e->key.len; e++) {
            // `elts` and the count are read again for each extra entry because the push below may
            // move the array and does lengthen it.
            auto *src = (zlv_http_upstream_param_t *) all->elts;
            zlv_uint_t i, n = all->nelts;

            for (i = 0; i < n; i++) {
                // The lengths are compared first, so a key that is only a prefix of the other does
                // not count as a match.
                if (src[i].key.len == e->key.len
                    && zlv_strncasecmp(src[i].key.data, e->key.data, e->key.len) == 0) {
                    break;
                }
            }

            if (i < n) {
                continue;
            }

            auto *pm = (zlv_http_upstream_param_t *) zlv_array_push(all);
            if (pm == nullptr) {
                return ZLV_ERROR;
            }

            zlv_memzero(pm, sizeof(zlv_http_upstream_param_t));
            pm->key = e->key;
            pm->value = e->value;
            // An added parameter that evaluates to nothing is left out of the request. For
            // example, when `$upstream_cache_etag` is empty no HTTP_IF_NONE_MATCH is sent, instead
            // of one with an empty value.
            pm->skip_empty = 1;
        }

        source = all;
    }

    if (source == nullptr) {
        return ZLV_OK;
    }

    // Room for the whole source is reserved at once, and for one element when the source is empty.
    // Entries dropped below just leave slots unused.
    params->params = zlv_array_create(cf->pool, source->nelts ? source->nelts : 1,
                                      sizeof(zlv_http_upstream_param_code_t));
    if (params->params == nullptr) {
        return ZLV_ERROR;
    }

    // The names are needed only until the hash is built, hence the temporary pool; the hash itself
    // goes into `cf->pool` beside the compiled parameters.
    zlv_array_t names;
    if (zlv_array_init(&names, cf->temp_pool, 4, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    auto *src = (zlv_http_upstream_param_t *) source->elts;

    for (zlv_uint_t i = 0; i < source->nelts; i++) {
        // The strict comparison leaves out a key that is just "HTTP_", which would give an empty
        // header name. For HTTP_RANGE, 10 bytes long, the name kept is the last 5 bytes, "RANGE".
        if (src[i].key.len > sizeof("HTTP_") - 1
            && zlv_strncmp(src[i].key.data, "HTTP_", sizeof("HTTP_") - 1) == 0)
        {
            auto *hk = (zlv_hash_key_t *) zlv_array_push(&names);
            if (hk == nullptr) {
                return ZLV_ERROR;
            }

            hk->key.len = src[i].key.len - 5;
            hk->key.data = src[i].key.data + 5;
            // This hash has to agree with the one zlv_http_upstream_param_suppressed() computes
            // from a request line: lower case, with '_' where the line has '-'. HTTP_X_FOO is
            // hashed as "x_foo", and so is a line named X-Foo.
            hk->key_hash = zlv_hash_key_lc(hk->key.data, hk->key.len);
            // The lookup only tests for a non-null result, so the value is a mere marker.
            hk->value = (void *) 1;

            // The name is already in the hash at this point, so skipping the pair still holds back
            // the client's line. Only a value written as empty gets here; one whose variables turn
            // out empty is compiled and judged per request by `skip_empty`.
            if (src[i].value.len == 0) {
                continue;
            }
        }

        auto *pc = (zlv_http_upstream_param_code_t *) zlv_array_push(params->params);
        if (pc == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memzero(pc, sizeof(zlv_http_upstream_param_code_t));
        pc->key = src[i].key;
        pc->skip_empty = src[i].skip_empty;

        // Compiling splits the value into its constant and variable parts once, so a request only
        // has to run the result in zlv_http_upstream_eval_params().
        zlv_http_compile_complex_value_t ccv;
        zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &src[i].value;
        ccv.complex_value = &pc->value;

        if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    // A zero here also tells the lookup that the hash was not built, so the count must be set
    // before the early return below.
    params->number = names.nelts;

    if (names.nelts == 0) {
        return ZLV_OK;
    }

    zlv_hash_init_t hash;
    hash.hash = &params->hash;
    hash.key = zlv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = zlv_align(64, zlv_cacheline_size);
    hash.name = (char *) hash_name;
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    return zlv_hash_init(&hash, (zlv_hash_key_t *) names.elts, names.nelts);
}

// A response that may be stored must be the whole and unconditional one
// (and revalidation asks with the stored validators): the cache set
// replaces the client's conditional and range header lines.
const zlv_keyval_t zlv_http_upstream_cgi_cache_params[] = {
    {zlv_string("HTTP_IF_MODIFIED_SINCE"), zlv_string("$upstream_cache_last_modified")},
    {zlv_string("HTTP_IF_UNMODIFIED_SINCE"), zlv_string("")},
    {zlv_string("HTTP_IF_NONE_MATCH"), zlv_string("$upstream_cache_etag")},
    {zlv_string("HTTP_IF_MATCH"), zlv_string("")},
    {zlv_string("HTTP_RANGE"), zlv_string("")},
    {zlv_string("HTTP_IF_RANGE"), zlv_string("")},
    {zlv_null_string, zlv_null_string}};

// Gives a level its plain set and, when caching is on, its cache set. Parameters are inherited as
// a whole: a level with even one parameter of its own takes none from the enclosing level. When
// the source is inherited, the compiled sets come along with their `built` flags, and the two
// calls below then do work only for what is not yet built.
char *
zlv_http_upstream_merge_params(zlv_conf_t *cf, zlv_array_t **source, zlv_array_t **prev_source,
                               zlv_http_upstream_params_t *params, zlv_http_upstream_params_t *prev,
                               zlv_http_upstream_params_t *params_cache,
                               zlv_http_upstream_params_t *prev_cache, bool cache,
                               const char *hash_name)
{
    zlv_array_t *psrc = *prev_source;

    if (*source == nullptr) {
        *source = psrc;
        *params = *prev;
        *params_cache = *prev_cache;
    }

    if (zlv_http_upstream_init_params(cf, *source, nullptr, params, hash_name) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The cache set can still need building when the plain one was inherited complete, for
    // instance when the enclosing level has caching off and this one turns it on.
    if (cache
        && zlv_http_upstream_init_params(cf, *source, zlv_http_upstream_cgi_cache_params,
                                         params_cache, hash_name)
               != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // Siblings that set nothing share the sets built for the first of them.
    if (!prev->built && psrc == *source) {
        *prev = *params;
        *prev_cache = *params_cache;
    }

    return ZLV_CONF_OK;
}

namespace {

// "HTTP_" and the name upper-cased with '-' as '_'.
u_char *
zlv_http_upstream_param_key(u_char *p, zlv_str_t *name)
{
    // Writes exactly 5 + name->len bytes with no terminating zero, so the caller must have
    // allocated that much. Accept-Language becomes HTTP_ACCEPT_LANGUAGE.
    p = zlv_cpymem(p, "HTTP_", sizeof("HTTP_") - 1);

    for (size_t n = 0; n < name->len; n++) {
        u_char ch = name->data[n];

        if (ch >= 'a' && ch <= 'z') {
            // Upper and lower case ASCII letters differ only in bit 0x20: clearing it turns 'a'
            // (0x61) into 'A' (0x41).
            ch &= ~0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        *p++ = ch;
    }

    return p;
}

// Tells whether a configured parameter takes the place of this header line. `lowcase` is scratch
// space for the folded name and must hold at least h->key.len bytes.
bool
zlv_http_upstream_param_suppressed(zlv_http_upstream_params_t *params, zlv_http_header_elt_t *h,
                                   u_char *lowcase)
{
    // With no HTTP_ parameters the hash was never initialized, so it must not be searched.
    if (params->number == 0) {
        return false;
    }

    zlv_uint_t hash = 0;

    for (size_t n = 0; n < h->key.len; n++) {
        u_char ch = h->key.data[n];

        if (ch >= 'A' && ch <= 'Z') {
            ch |= 0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        // The name is folded and hashed in one pass. The folding must stay in step with the names
        // stored by zlv_http_upstream_init_params(), or configured names would stop matching.
        hash = zlv_hash(hash, ch);
        lowcase[n] = ch;
    }

    return zlv_hash_find(&params->hash, hash, lowcase, h->key.len) != nullptr;
}

} // namespace

// Produces the final list of pairs for one request, with lengths and data fixed, so a caller can
// first sum the sizes and then write the same values. Each configured parameter is evaluated in
// order; `pass_headers` decides whether the client's header lines follow.
zlv_int_t
zlv_http_upstream_eval_params(zlv_http_request_t *r, zlv_http_upstream_params_t *params,
                              bool pass_headers, zlv_array_t **out)
{
    // The array is null for a level without parameters, which is a valid set with zero entries.
    zlv_uint_t n = params->params ? params->params->nelts : 0;

    *out = zlv_array_create(r->pool, n + 16, sizeof(zlv_keyval_t));
    if (*out == nullptr) {
        return ZLV_ERROR;
    }

    for (zlv_uint_t i = 0; i < n; i++) {
        auto *pc = &((zlv_http_upstream_param_code_t *) params->params->elts)[i];

        zlv_str_t value;
        if (zlv_http_complex_value(r, &pc->value, &value) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // Only parameters flagged `skip_empty` vanish here; one without the flag is sent with an
        // empty value.
        if (pc->skip_empty && value.len == 0) {
            continue;
        }

        auto *kv = (zlv_keyval_t *) zlv_array_push(*out);
        if (kv == nullptr) {
            return ZLV_ERROR;
        }

        kv->key = pc->key;
        kv->value = value;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "upstream param: \"%V: %V\"",
                      &kv->key, &kv->value);
    }

    if (!pass_headers) {
        return ZLV_OK;
    }

    // The loop below relies on the `next` links between lines of one name, so linking has to come
    // first.
    if (zlv_http_link_multi_headers(r) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Lines already sent as part of an earlier line of their name.
    zlv_array_t joined;
    if (zlv_array_init(&joined, r->pool, 4, sizeof(zlv_http_header_elt_t *)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u_char lowcase[256];

    // The header list is stored in parts, each with its own array, so both levels have to be
    // walked.
    for (zlv_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *header = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            zlv_http_header_elt_t *h = &header[i];

            bool skip = false;
            // Fetched anew for each line, since a push further down may have moved the array.
            auto **jl = (zlv_http_header_elt_t **) joined.elts;
            for (zlv_uint_t j = 0; j < joined.nelts; j++) {
                if (jl[j] == h) {
                    skip = true;
                    break;
                }
            }

            if (skip) {
                continue;
            }

            // A suppressed line is not expanded through `next`, and its followers are not recorded
            // in `joined`. They come up later in the list and are dropped by their own lookup,
            // having the same name.
            if (h->key.len <= sizeof(lowcase)
                && zlv_http_upstream_param_suppressed(params, h, lowcase)) {
                continue;
            }

            size_t vlen = h->value.len;
            bool cookie =
                h->key.len == 6 && zlv_strncasecmp(h->key.data, (u_char *) "cookie", 6) == 0;

            // Each further line adds two bytes of separator and its value. Values "a" and "bc"
            // give 1 + 2 + 2 = 5 bytes, "a, bc".
            for (zlv_http_header_elt_t *m = h->next; m; m = m->next) {
                vlen += 2 + m->value.len;
            }

            auto *kv = (zlv_keyval_t *) zlv_array_push(*out);
            if (kv == nullptr) {
                return ZLV_ERROR;
            }

            kv->key.len = sizeof("HTTP_") - 1 + h->key.len;
            kv->key.data = (u_char *) zlv_pnalloc(r->pool, kv->key.len);
            if (kv->key.data == nullptr) {
                return ZLV_ERROR;
            }

            zlv_http_upstream_param_key(kv->key.data, &h->key);

            // A single line needs no copy: the pair points at the value bytes the request already
            // holds, which therefore have to stay in place until the pairs are framed.
            if (h->next == nullptr) {
                kv->value = h->value;

            } else {
                u_char *p = (u_char *) zlv_pnalloc(r->pool, vlen);
                if (p == nullptr) {
                    return ZLV_ERROR;
                }

                kv->value.data = p;
                kv->value.len = vlen;

                p = zlv_cpymem(p, h->value.data, h->value.len);

                // This walk must visit the same lines as the one that summed `vlen`, since the
                // buffer has exactly that size.
                for (zlv_http_header_elt_t *m = h->next; m; m = m->next) {
                    *p++ = cookie ? ';' : ',';
                    *p++ = ' ';
                    p = zlv_cpymem(p, m->value.data, m->value.len);

                    // Lines are remembered by address, so the outer loop passes over this element
                    // when it reaches it, and no other line with an equal value is affected.
                    auto **jp = (zlv_http_header_elt_t **) zlv_array_push(&joined);
                    if (jp == nullptr) {
                        return ZLV_ERROR;
                    }

                    *jp = m;
                }
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "upstream param: \"%V: %V\"",
                          &kv->key, &kv->value);
        }
    }

    return ZLV_OK;
}

// Logs the line from the start of its name up to the byte where parsing stopped, and shows that
// byte in hex, as it may not be printable. The parser's pointers in `r` must still be those of the
// failed line.
zlv_int_t
zlv_http_upstream_invalid_header(zlv_http_request_t *r)
{
    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                  "upstream sent invalid header: \"%*s\\x%02xd...\"",
                  (size_t) (r->header_end - r->header_name_start), r->header_name_start,
                  (zlv_uint_t) *r->header_end);

    return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
}

// Turns the line the parser has just accepted into an element of the upstream header list and runs
// the handler registered for its name, if there is one. It reads the parser's fields in `r`, so it
// has to be called before the next line is parsed. `hp` may be null when the caller does not need
// the element.
zlv_int_t
zlv_http_upstream_add_parsed_header(zlv_http_request_t *r, zlv_http_header_elt_t **hp)
{
    zlv_http_upstream_t *u = r->upstream;

    auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_upstream_module);

    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&u->headers_in.headers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->hash = r->header_hash;

    h->key.len = r->header_name_end - r->header_name_start;
    h->value.len = r->header_end - r->header_start;

    // One allocation holds three strings: the name, the value and the lower-case name, the first
    // two each with a terminating zero. For "Status" with "200 OK" that is 6 + 1 + 6 + 1 + 6 = 20
    // bytes, with the value at offset 7 and the lower-case name at 14.
    h->key.data = (u_char *) zlv_pnalloc(r->pool, h->key.len + 1 + h->value.len + 1 + h->key.len);
    if (h->key.data == nullptr) {
        // The element is already in the list and cannot be taken back, so a zero hash marks it as
        // unused.
        h->hash = 0;
        return ZLV_ERROR;
    }

    // The strings are copied because the parser's pointers lead into the read buffer, while the
    // headers have to outlive its contents.
    h->value.data = h->key.data + h->key.len + 1;
    h->lowcase_key = h->key.data + h->key.len + 1 + h->value.len + 1;

    zlv_memcpy(h->key.data, r->header_name_start, h->key.len);
    h->key.data[h->key.len] = '\0';
    zlv_memcpy(h->value.data, r->header_start, h->value.len);
    h->value.data[h->value.len] = '\0';

    // The parser's own lower-case copy is used only when its count equals the length of the name;
    // otherwise the name is lowered again from the copy made above.
    if (h->key.len == r->lowcase_index) {
        zlv_memcpy(h->lowcase_key, r->lowcase_header, h->key.len);

    } else {
        zlv_strlow(h->lowcase_key, h->key.data, h->key.len);
    }

    h->next = nullptr;

    if (hp) {
        *hp = h;
    }

    auto *hh = (zlv_http_upstream_header_t *) zlv_hash_find(&umcf->headers_in_hash, h->hash,
                                                            h->lowcase_key, h->key.len);

    // The handler's result becomes the result of this function, so a header it rejects ends the
    // reading of the response.
    if (hh) {
        return hh->handler(r, h, hh->offset);
    }

    return ZLV_OK;
}

// Settles the response status once the header block is complete. A status line wins over a Status
// header, which wins over the presence of Location (302), and 200 is the default. It must run
// after the last header line, since Status and Location may come in any order.
zlv_int_t
zlv_http_upstream_cgi_status(zlv_http_request_t *r, zlv_http_upstream_t *u)
{
    if (u->headers_in.status_n) {
        // from a status line
        return ZLV_OK;
    }

    zlv_http_header_elt_t *status = u->headers_in.status;

    if (status) {
        // Only the first three characters are read as the number: "404 Not Found" gives 404. A
        // value shorter than that, or one with a non-digit among them, makes the response invalid.
        zlv_int_t n = status->value.len >= 3 ? zlv_atoi(status->value.data, 3) : ZLV_ERROR;

        if (n == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent invalid status \"%V\"",
                          &status->value);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.status_n = n;

        // The full text is kept as the status line only when something follows the code; a bare
        // "404" leaves `status_line` untouched.
        if (status->value.len > 3) {
            u->headers_in.status_line = status->value;
        }

    } else if (u->headers_in.location) {
        u->headers_in.status_n = 302;
        zlv_str_set(&u->headers_in.status_line, "302 Moved Temporarily");

    } else {
        u->headers_in.status_n = 200;
        zlv_str_set(&u->headers_in.status_line, "200 OK");
    }

    // The first status recorded for this attempt is kept. The early return above skips this step
    // because the status line reader has already done it.
    if (u->state && u->state->status == 0) {
        u->state->status = u->headers_in.status_n;
    }

    return ZLV_OK;
}

namespace {

// The status line record of the request: the module context of the client,
// whose module is the output tag.
zlv_http_status_t *
zlv_http_upstream_cgi_ctx(zlv_http_request_t *r)
{
    auto *m = (zlv_module_t *) r->upstream->output.tag;
    return (zlv_http_status_t *) r->ctx[m->ctx_index];
}

} // namespace

// First reader of a response. It may be called repeatedly as data arrives, with progress kept in
// `st` and `r->state`. Once the line is read, or turns out not to be a status line,
// `u->process_header` is switched, so later calls go straight to the header lines.
zlv_int_t
zlv_http_upstream_cgi_process_status_line(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;
    zlv_http_status_t *st = zlv_http_upstream_cgi_ctx(r);

    zlv_int_t rc = zlv_http_parse_status_line(r, &u->buffer, st);

    // Nothing is switched yet, so the next call resumes in the middle of the status line.
    if (rc == ZLV_AGAIN) {
        return rc;
    }

    // The line may have been partly consumed in earlier calls, so the position goes back to where
    // it began. The parser state must be cleared as well, or the header parser would start in a
    // state left over from the status line.
    if (rc == ZLV_ERROR) {
        // header lines only: read them from where the line began
        if (st->line_start) {
            u->buffer.pos = st->line_start;
        }

        r->state = 0;
        u->process_header = zlv_http_upstream_cgi_process_header;

        return zlv_http_upstream_cgi_process_header(r);
    }

    u->headers_in.status_n = st->code;

    if (u->state && u->state->status == 0) {
        u->state->status = st->code;
    }

    // The text is copied out of the read buffer, whose contents do not last as long as the
    // response headers.
    size_t len = st->end - st->start;
    u->headers_in.status_line.len = len;
    u->headers_in.status_line.data = (u_char *) zlv_pnalloc(r->pool, len);
    if (u->headers_in.status_line.data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(u->headers_in.status_line.data, st->start, len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http %V status %ui \"%V\"",
                  &u->conf->module, u->headers_in.status_n, &u->headers_in.status_line);

    // The data behind the status line may already be in the buffer, so the header reader is run at
    // once and does not wait for another read event.
    u->process_header = zlv_http_upstream_cgi_process_header;

    return zlv_http_upstream_cgi_process_header(r);
}

// Reads header lines until the block ends, then decides on the status. ZLV_AGAIN means the buffer
// ran out; the lines added so far stay in the list and the next call goes on from there.
zlv_int_t
zlv_http_upstream_cgi_process_header(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;

    for (;;) {
        zlv_int_t rc = zlv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == ZLV_OK) {
            zlv_http_header_elt_t *h;

            rc = zlv_http_upstream_add_parsed_header(r, &h);
            if (rc != ZLV_OK) {
                return rc;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http %V header: \"%V: %V\"",
                          &u->conf->module, &h->key, &h->value);
            continue;
        }

        if (rc == ZLV_AGAIN) {
            return ZLV_AGAIN;
        }

        if (rc != ZLV_HTTP_PARSE_HEADER_DONE) {
            return zlv_http_upstream_invalid_header(r);
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http %V header done",
                      &u->conf->module);

        // For a response without a status line this is where `status_n` gets its value, so every
        // check below depends on it.
        rc = zlv_http_upstream_cgi_status(r, u);
        if (rc != ZLV_OK) {
            return rc;
        }

        zlv_uint_t status = u->headers_in.status_n;

        // Accepted without regard to the checks below; `u->upgrade` marks the connection as
        // switching protocols. A 101 the client did not ask for matches neither this test nor the
        // next and ends as an unexpected status.
        if (status == ZLV_HTTP_SWITCHING_PROTOCOLS && r->headers_in.upgrade) {
            u->upgrade = 1;
            return ZLV_OK;
        }

        if (status >= 100 && status < 200 && status != ZLV_HTTP_SWITCHING_PROTOCOLS) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http %V 1xx ignored",
                          &u->conf->module);

            // Headers of the interim block, its status included, must go first: a leftover
            // `status_n` would be taken by zlv_http_upstream_cgi_status() as the status of the
            // final response.
            if (zlv_http_upstream_clear_headers(r, u) != ZLV_OK) {
                return ZLV_ERROR;
            }

            // The status line parser starts from a clean record and a zero state. The final
            // response may already be in the buffer, so it is parsed right away.
            zlv_memzero(zlv_http_upstream_cgi_ctx(r), sizeof(zlv_http_status_t));
            r->state = 0;
            u->process_header = zlv_http_upstream_cgi_process_status_line;

            return zlv_http_upstream_cgi_process_status_line(r);
        }

        if (status >= 200) {
            return ZLV_OK;
        }

        // What remains is a 101 without an upgrade request or a number below 100, such as 42 from
        // "042". The log shows the best text at hand: the status line, else the Status value, else
        // an empty string.
        zlv_str_t *text = u->headers_in.status_line.len ? &u->headers_in.status_line
                          : u->headers_in.status        ? &u->headers_in.status->value
                                                        : &u->headers_in.status_line;

        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent unexpected status \"%V\"",
                      text);

        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }
}

// Sets how many body bytes to expect, for both the buffered path (`pipe->length`) and the
// unbuffered one (`u->length`), so the two have to be kept equal here.
zlv_int_t
zlv_http_upstream_cgi_filter_init(void *data)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http %V filter init s:%ui l:%O",
                  &u->conf->module, u->headers_in.status_n, u->headers_in.content_length_n);

    // These statuses have no body, so the response is complete at once even if a Content-Length
    // was sent.
    if (u->headers_in.status_n == ZLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == ZLV_HTTP_NOT_MODIFIED)
    {
        u->pipe->length = 0;
        u->length = 0;

    } else if (r->method == ZLV_HTTP_HEAD) {
        // In an answer to HEAD, Content-Length describes the body a GET would have had. Waiting
        // for that many bytes would be wrong, so the length is left open.
        u->pipe->length = -1;
        u->length = -1;

    } else {
        u->pipe->length = u->headers_in.content_length_n;
        u->length = u->headers_in.content_length_n;
    }

    return ZLV_OK;
}

namespace {

// The one key part is the evaluated `*_cache_key`; u->conf is the first
// member of the module's shared record.
zlv_int_t
zlv_http_upstream_cgi_create_key(zlv_http_request_t *r)
{
    auto *ccf = (zlv_http_upstream_cgi_conf_t *) r->upstream->conf;

    // The merge step refuses caching without a key, so a request that comes here has one compiled.
    assert(ccf->cache_key.value.data != nullptr);

    auto *key = (zlv_str_t *) zlv_array_push(&r->cache->keys);
    if (key == nullptr) {
        return ZLV_ERROR;
    }

    return zlv_http_complex_value(r, &ccf->cache_key, key);
}

} // namespace

// Common content handler of the protocols. It creates the upstream, fills it with the callbacks
// from `cgi` or the shared defaults, works out the address when it contains variables, and starts
// reading the request body. The real work begins in zlv_http_upstream_init() once the body is
// ready.
zlv_int_t
zlv_http_upstream_cgi_handler(zlv_http_request_t *r, const zlv_http_upstream_cgi_t *cgi)
{
    if (zlv_http_upstream_create(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // A module with a context of its own must place zlv_http_status_t at its start, if it uses the
    // shared readers, because they treat the context as that type. Zeroed memory is a fresh parser
    // record.
    void *ctx = zlv_pcalloc(r->pool, cgi->ctx_size ? cgi->ctx_size : sizeof(zlv_http_status_t));
    if (ctx == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->ctx[cgi->module->ctx_index] = ctx;

    auto *ccf = (zlv_http_upstream_cgi_conf_t *) zlv_http_get_module_loc_conf(r, *cgi->module);
    zlv_http_upstream_conf_t *conf = &ccf->upstream;

    zlv_http_upstream_t *u = r->upstream;

    u->schema = cgi->schema;

    // a fixed address uses TLS when its scheme asked for it; an address
    // from variables has a context prepared and decides per request
    bool tls = cgi->tls_schema.len && ccf->ssl == 1;

    if (ccf->lengths == nullptr && tls) {
        u->ssl = 1;
        u->schema = cgi->tls_schema;
    }

    if (ccf->lengths) {
        zlv_str_t url;

        // The address is put together from its variables for this request, so its scheme can only
        // be examined and removed here.
        if (zlv_http_script_run(r, &url, ccf->lengths->elts, 0, ccf->values->elts) == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The scheme is removed only when something follows it. An address with no known scheme is
        // passed on whole and keeps the plain `u->schema` set above.
        if (url.len > cgi->schema.len
            && zlv_strncasecmp(url.data, cgi->schema.data, cgi->schema.len) == 0) {
            url.data += cgi->schema.len;
            url.len -= cgi->schema.len;

        } else if (tls && url.len > cgi->tls_schema.len
                   && zlv_strncasecmp(url.data, cgi->tls_schema.data, cgi->tls_schema.len) == 0)
        {
            url.data += cgi->tls_schema.len;
            url.len -= cgi->tls_schema.len;
            u->ssl = 1;
            u->schema = cgi->tls_schema;
        }

        if (zlv_http_upstream_eval_pass(r, &url) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // Besides marking the buffers, the tag is how zlv_http_upstream_cgi_ctx() finds the module's
    // context, so it must be set before any response is read.
    u->output.tag = (zlv_buf_tag_t) cgi->module;

    u->conf = conf;

    auto *mcf =
        (zlv_http_upstream_cgi_main_conf_t *) zlv_http_get_module_main_conf(r, *cgi->module);
    u->caches = &mcf->caches;
    u->create_key = zlv_http_upstream_cgi_create_key;

    u->create_request = cgi->create_request;
    u->reinit_request =
        cgi->reinit_request ? cgi->reinit_request : zlv_http_upstream_cgi_reinit_request;
    u->process_header =
        cgi->process_header ? cgi->process_header : zlv_http_upstream_cgi_process_status_line;
    u->abort_request = zlv_http_upstream_abort_request;
    u->finalize_request = zlv_http_upstream_finalize_module_request;
    r->state = 0;

    u->buffering = conf->buffering != 0;

    u->pipe = (zlv_event_pipe_t *) zlv_pcalloc(r->pool, sizeof(zlv_event_pipe_t));
    if (u->pipe == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->pipe->input_filter = cgi->pipe_filter ? cgi->pipe_filter : zlv_event_pipe_copy_input_filter;
    u->pipe->input_ctx = r;

    u->input_filter_init =
        cgi->input_filter_init ? cgi->input_filter_init : zlv_http_upstream_cgi_filter_init;
    u->input_filter = cgi->input_filter ? cgi->input_filter : zlv_http_upstream_non_buffered_filter;
    u->input_filter_ctx = r;

    // without framing of its own a protocol gets a chunked body whole
    if (!conf->request_buffering && conf->pass_request_body
        && (cgi->frames_body || !r->headers_in.chunked))
    {
        // The body is then passed on while it arrives. Since its total size is unknown for a
        // chunked request, only a protocol that frames the body itself can do that.
        r->request_body_no_buffering = 1;
    }

    // The callback may run before this call returns or later, when the rest of the body has
    // arrived.
    zlv_int_t rc = zlv_http_read_client_request_body(r, zlv_http_upstream_init);

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    // The request is now driven by events, and ZLV_DONE tells the caller that it is not finished
    // with this return.
    return ZLV_DONE;
}

// Prepares the reading of a new response when the request is tried again, perhaps on another
// server. Without it the parser would go on from where the failed attempt stopped, and with the
// header reader instead of the status line reader.
zlv_int_t
zlv_http_upstream_cgi_reinit_request(zlv_http_request_t *r)
{
    zlv_http_status_t *st = zlv_http_upstream_cgi_ctx(r);

    if (st) {
        zlv_memzero(st, sizeof(zlv_http_status_t));
    }

    r->upstream->process_header = zlv_http_upstream_cgi_process_status_line;
    r->state = 0;

    return ZLV_OK;
}

void
zlv_http_upstream_abort_request(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "abort http %V request",
                  &r->upstream->conf->module);
}

void
zlv_http_upstream_finalize_module_request(zlv_http_request_t *r, zlv_int_t)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "finalize http %V request",
                  &r->upstream->conf->module);
}

// Appends buffers for the body behind `*cl` and moves `*cl` to the last link. The buffer
// structures are copied, so positions and flags can change while sending without touching the
// originals; the data itself is shared. The last link is not terminated here, and an empty body
// leaves `*cl` where it was.
zlv_int_t
zlv_http_upstream_copy_body(zlv_http_request_t *r, zlv_chain_t **cl, zlv_chain_t *body)
{
    for (/* void */; body; body = body->next) {
        zlv_buf_t *b = zlv_alloc_buf(r->pool);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(b, body->buf, sizeof(zlv_buf_t));

        (*cl)->next = zlv_alloc_chain_link(r->pool);
        if ((*cl)->next == nullptr) {
            return ZLV_ERROR;
        }

        *cl = (*cl)->next;
        (*cl)->buf = b;
    }

    return ZLV_OK;
}

// Passes the address down to blocks that have none of their own, but only nameless ones such as
// `if` and `limit_except`. An ordinary location does not inherit it.
void
zlv_http_upstream_inherit_pass(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                               zlv_http_upstream_conf_t *prev, zlv_array_t **lengths,
                               zlv_array_t **values, zlv_array_t *prev_lengths,
                               zlv_array_t *prev_values, zlv_http_handler_pt handler)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    // An address is either fixed (`upstream`) or made from variables (`lengths` and `values`).
    // Both must be absent, and the three are taken together, so the forms are never mixed between
    // levels.
    if (clcf->noname && conf->upstream == nullptr && *lengths == nullptr) {
        conf->upstream = prev->upstream;
        *lengths = prev_lengths;
        *values = prev_values;
    }

    // Must follow the inheritance above, since an address just taken over is what makes a
    // `limit_except` block need the handler. A handler already set there is kept.
    if (clcf->lmt_excpt && clcf->handler == nullptr && (conf->upstream || *lengths)) {
        clcf->handler = handler;
    }
}

// Puts the protocol's header buffer `b` in front of the request body and makes the result the
// chain to send. With an unbuffered body, or when the body is not passed, the chain holds `b`
// alone.
zlv_int_t
zlv_http_upstream_cgi_request_chain(zlv_http_request_t *r, zlv_buf_t *b)
{
    zlv_http_upstream_t *u = r->upstream;

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;

    // The old chain is saved before it is replaced, as it is the source of the copies.
    zlv_chain_t *body = u->request_bufs;
    u->request_bufs = cl;

    if (u->conf->pass_request_body && !r->request_body_no_buffering
        && zlv_http_upstream_copy_body(r, &cl, body) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // `cl` is now the last link, which is the header buffer itself when no body was copied. The
    // flush goes there so that the request is sent without waiting for more data, and the chain is
    // closed, which the copying leaves to this place.
    cl->buf->flush = 1;
    cl->next = nullptr;

    return ZLV_OK;
}

// Merges one level of a protocol's configuration. The order counts: the common settings come
// first, because the cache switch is tested further down, and the address is inherited before TLS
// is derived from it.
char *
zlv_http_upstream_cgi_merge(zlv_conf_t *cf, zlv_http_upstream_cgi_conf_t *conf,
                            zlv_http_upstream_cgi_conf_t *prev,
                            const zlv_http_upstream_cgi_names_t *names)
{
    if (zlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream, names->temp_path)
        != ZLV_CONF_OK)
    {
        return ZLV_CONF_ERROR;
    }

    zlv_hash_init_t hash;
    hash.max_size = 512;
    hash.bucket_size = zlv_align(64, zlv_cacheline_size);
    hash.name = (char *) names->hide_hash;

    if (zlv_http_upstream_hide_headers_hash(cf, &conf->upstream, &prev->upstream,
                                            names->hide_headers, &hash)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    zlv_http_upstream_inherit_pass(cf, &conf->upstream, &prev->upstream, &conf->lengths,
                                   &conf->values, prev->lengths, prev->values, names->handler);

    // unset only where the protocol has TLS and this level has no address:
    // an address taken from the enclosing level comes with its TLS
    if (conf->ssl == ZLV_CONF_UNSET_UINT) {
        // Comparing the addresses shows whether this level really uses the enclosing one. If it
        // does not, the result is 0 even when the enclosing level has TLS.
        conf->ssl = prev->ssl == 1 && conf->upstream.upstream == prev->upstream.upstream
                    && conf->lengths == prev->lengths;
    }

    // no HEAD-as-GET for these protocols
    conf->upstream.cache_convert_head = 0;

    if (conf->cache_key.value.data == nullptr) {
        conf->cache_key = prev->cache_key;
    }

    // Without a key every request would share one entry: refused.
    if (conf->upstream.cache == 1
        && zlv_http_file_cache_check_key(cf, &conf->cache_key, names->cache_key) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // Comes last because it needs the merged value of `cache` to know whether the second set is to
    // be compiled.
    return zlv_http_upstream_merge_params(
        cf, &conf->params_source, &prev->params_source, &conf->params, &prev->params,
        &conf->params_cache, &prev->params_cache, conf->upstream.cache == 1, names->params_hash);
}

// The array collects pointers to the cache zones of one protocol and is handed to each request as
// `u->caches`.
void *
zlv_http_upstream_cgi_create_main_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_upstream_cgi_main_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_http_upstream_cgi_main_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&conf->caches, cf->pool, 4, sizeof(zlv_http_file_cache_t *)) != ZLV_OK) {
        return nullptr;
    }

    return conf;
}

// Picks the set for framing. The cache set exists only where the merge saw caching on, so
// `cacheable` must be settled before a request is built.
zlv_http_upstream_params_t *
zlv_http_upstream_cgi_params(zlv_http_request_t *r, zlv_http_upstream_cgi_conf_t *conf)
{
    return r->upstream->cacheable ? &conf->params_cache : &conf->params;
}

// Handles the address directive: it removes the scheme from a fixed address, stores the address
// and records whether TLS is needed. Either scheme may be null for a protocol that does not have
// it.
char *
zlv_http_upstream_cgi_pass(zlv_conf_t *cf, zlv_http_upstream_cgi_conf_t *conf, const char *scheme,
                           const char *tls_scheme, zlv_http_handler_pt handler)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_str_t url = value[1];
    size_t n = scheme ? zlv_strlen(scheme) : 0;
    size_t t = tls_scheme ? zlv_strlen(tls_scheme) : 0;
    // With a '$' in it the scheme itself may come from a variable, so nothing is removed here and
    // zlv_http_upstream_cgi_handler() does that per request.
    bool fixed = zlv_strchr(url.data, '$') == nullptr;
    bool tls = false;

    // The address must be longer than the scheme: with a scheme of 7 characters, an address of
    // exactly those 7 is left whole instead of becoming empty.
    if (fixed && n && url.len > n && zlv_strncasecmp(url.data, (u_char *) scheme, n) == 0) {
        url.data += n;
        url.len -= n;

    } else if (fixed && t && url.len > t
               && zlv_strncasecmp(url.data, (u_char *) tls_scheme, t) == 0) {
        url.data += t;
        url.len -= t;
        tls = true;
    }

    char *rv = zlv_http_upstream_pass_set(cf, &conf->upstream, &url, &conf->lengths, &conf->values,
                                          handler);

    // the scheme of an address from variables is known only per request
    if (rv == ZLV_CONF_OK && t) {
        // Needs `lengths`, which the call above fills for an address with variables. Such an
        // address always gets TLS prepared; a fixed one only when it was written with the TLS
        // scheme.
        conf->ssl = tls || conf->lengths != nullptr;
    }

    return rv;
}
