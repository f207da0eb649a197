// zlv_http_upstream.cpp -- zlv_http_upstream_module's configuration side:
// the `upstream` and `server` directives, the lookup-or-create of blocks
// that every pass directive uses, the end-of-configuration step that runs
// each block's balancer builder, the shared `*_bind`, parameter-list and
// hidden-header helpers, the table of known upstream response headers with
// their parse and copy handlers, and the $upstream_* variables.
//
// The per-request life of an upstream (connect, send, read, relay, next
// upstream, finalization) is in zlv_http_upstream_request.cpp.
//
// Subtle:
// - A block named by `upstream` and a pass directive's host share one
//   record when the names match and either port is 0, so a `proxy_pass`
//   placed before the `upstream` block it names still finds it; the
//   ports rule keeps a named block from being reached with a port.
// - Header lines copied to the client keep pointing into the upstream's
//   response buffer; only rewritten values are new memory. A rewritten
//   value is checked for CR, LF and NUL, since a variable in a rewrite
//   rule may carry decoded bytes that would split the response.
// - The caching parts of the header handlers act only when the request
//   has a cache object; until the cache exists there never is one.
#include "http/upstream/zlv_http_upstream.h"
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "http/zlv_http_file_cache.h"

namespace {

// Declared ahead because the command table and the module context below take their addresses,
// while the bodies need both the module object and the helpers that come later.
char *zlv_http_upstream(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy);
char *zlv_http_upstream_server(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_upstream_add_variables(zlv_conf_t *cf);
void *zlv_http_upstream_create_main_conf(zlv_conf_t *cf);
char *zlv_http_upstream_init_main_conf(zlv_conf_t *cf, void *conf);

// The main-level `upstream` command opens a block, and `server` is accepted only inside one.
// ZLV_HTTP_SRV_CONF_OFFSET makes `server` receive the block's own record as its conf, because
// zlv_http_upstream() puts that record in this module's srv_conf slot before it parses the block.
zlv_command_t zlv_http_upstream_commands[] = {

    {zlv_string("upstream"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE1,
     zlv_http_upstream, 0, 0, nullptr},

    {zlv_string("server"), ZLV_HTTP_UPS_CONF | ZLV_CONF_1MORE, zlv_http_upstream_server,
     ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

// There is deliberately nothing under "create server configuration". The srv_conf slot of this
// module is filled by hand in zlv_http_upstream(), whose loop calls every module's create_srv_conf
// afterwards; a callback here would overwrite the record that the `server` lines must fill.
zlv_http_module_t zlv_http_upstream_module_ctx = {
    zlv_http_upstream_add_variables,    // preconfiguration
    nullptr,                            // postconfiguration
    zlv_http_upstream_create_main_conf, // create main configuration
    zlv_http_upstream_init_main_conf,   // init main configuration
    nullptr,                            // create server configuration
    nullptr,                            // merge server configuration
    nullptr,                            // create location configuration
    nullptr,                            // merge location configuration
};

} // namespace

zlv_module_t zlv_http_upstream_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_module_ctx,
    zlv_http_upstream_commands,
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

// Names and bits for a bitmask directive. The row with the null name ends the list, here and in
// the two tables below, so a new name has to go before it.
zlv_conf_bitmask_t zlv_http_upstream_cache_method_mask[] = {{zlv_string("GET"), ZLV_HTTP_GET},
                                                            {zlv_string("HEAD"), ZLV_HTTP_HEAD},
                                                            {zlv_string("POST"), ZLV_HTTP_POST},
                                                            {zlv_null_string, 0}};

// The parse handlers further down test these bits one by one. An ignored header may still be
// recorded in headers_in: with "Expires" ignored, for example, its line is kept in its slot and
// only its effect on the cache lifetime is skipped.
zlv_conf_bitmask_t zlv_http_upstream_ignore_headers_masks[] = {
    {zlv_string("X-Accel-Redirect"), ZLV_HTTP_UPSTREAM_IGN_XA_REDIRECT},
    {zlv_string("X-Accel-Expires"), ZLV_HTTP_UPSTREAM_IGN_XA_EXPIRES},
    {zlv_string("X-Accel-Limit-Rate"), ZLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE},
    {zlv_string("X-Accel-Buffering"), ZLV_HTTP_UPSTREAM_IGN_XA_BUFFERING},
    {zlv_string("X-Accel-Charset"), ZLV_HTTP_UPSTREAM_IGN_XA_CHARSET},
    {zlv_string("Expires"), ZLV_HTTP_UPSTREAM_IGN_EXPIRES},
    {zlv_string("Cache-Control"), ZLV_HTTP_UPSTREAM_IGN_CACHE_CONTROL},
    {zlv_string("Set-Cookie"), ZLV_HTTP_UPSTREAM_IGN_SET_COOKIE},
    {zlv_string("Vary"), ZLV_HTTP_UPSTREAM_IGN_VARY},
    {zlv_string("Age"), ZLV_HTTP_UPSTREAM_IGN_AGE},
    {zlv_null_string, 0}};

zlv_conf_bitmask_t zlv_http_upstream_next_upstream_masks[] = {
    {zlv_string("error"), ZLV_HTTP_UPSTREAM_FT_ERROR},
    {zlv_string("timeout"), ZLV_HTTP_UPSTREAM_FT_TIMEOUT},
    {zlv_string("invalid_header"), ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {zlv_string("non_idempotent"), ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {zlv_string("http_500"), ZLV_HTTP_UPSTREAM_FT_HTTP_500},
    {zlv_string("http_502"), ZLV_HTTP_UPSTREAM_FT_HTTP_502},
    {zlv_string("http_503"), ZLV_HTTP_UPSTREAM_FT_HTTP_503},
    {zlv_string("http_504"), ZLV_HTTP_UPSTREAM_FT_HTTP_504},
    {zlv_string("http_403"), ZLV_HTTP_UPSTREAM_FT_HTTP_403},
    {zlv_string("http_404"), ZLV_HTTP_UPSTREAM_FT_HTTP_404},
    {zlv_string("http_429"), ZLV_HTTP_UPSTREAM_FT_HTTP_429},
    {zlv_string("updating"), ZLV_HTTP_UPSTREAM_FT_UPDATING},
    {zlv_string("off"), ZLV_HTTP_UPSTREAM_FT_OFF},
    {zlv_null_string, 0}};

// Tells whether a value can stand on one header line. The rewrite handlers call it after a
// callback has changed a value; CR or LF would end the line early and start another, and a zero
// byte would cut it short for code that reads up to the terminator. An empty value passes.
bool
zlv_http_upstream_header_value_safe(const u_char *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (p[i] == CR || p[i] == LF || p[i] == '\0') {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The known response headers

namespace {

// The table stores these offsets and the handlers add them to the start of headers_in or
// headers_out to reach a header's slot. Since zlv_http_upstream_process_header_line() and
// zlv_http_upstream_copy_header_line() take offset 0 as "no slot", a field at the very start of
// either struct could not be served by them.
#define zlv_ups_in(field)  offsetof(zlv_http_upstream_headers_in_t, field)
#define zlv_ups_out(field) offsetof(zlv_http_headers_out_t, field)

// Parse handler for a header that may come once: the first line takes the slot in headers_in and
// later ones are logged and dropped with ZLV_OK, so a duplicate does not fail the response. A
// caller that needs to know whether its line was taken must compare the slot with h, as the
// Last-Modified and Expires handlers do.
zlv_int_t
zlv_http_upstream_process_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                      zlv_uint_t offset)
{
    if (offset == 0) {
        return ZLV_OK;
    }

    auto **ph = (zlv_http_header_elt_t **) ((char *) &r->upstream->headers_in + offset);

    if (*ph) {
        zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0,
                      "upstream sent duplicate header line: \"%V: %V\", "
                      "previous value: \"%V: %V\", ignored",
                      &h->key, &h->value, &(*ph)->key, &(*ph)->value);
        // The zero hash marks the line as dropped; the element itself stays in the list it was
        // pushed to.
        h->hash = 0;
        return ZLV_OK;
    }

    *ph = h;
    h->next = nullptr;

    return ZLV_OK;
}

// Parse handler for a header that may repeat: the lines form a chain through next, in the order
// received. Unlike the single-line handler it has no check for offset 0, so each table row or
// handler that uses it has to give a real slot.
zlv_int_t
zlv_http_upstream_process_multi_header_lines(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                             zlv_uint_t offset)
{
    auto **ph = (zlv_http_header_elt_t **) ((char *) &r->upstream->headers_in + offset);

    // Walks to the null pointer at the end of the chain. With an empty chain that is the slot
    // itself, so the first line needs no case of its own.
    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;
    h->next = nullptr;

    return ZLV_OK;
}

// Does nothing and reports success. As a parse handler it leaves the header unrecorded in
// headers_in; as a copy handler it keeps the header from the client.
zlv_int_t
zlv_http_upstream_ignore_header_line(zlv_http_request_t *, zlv_http_header_elt_t *, zlv_uint_t)
{
    return ZLV_OK;
}

// Records the length that frames the upstream body. Anything that leaves the framing in doubt (a
// second line, a Transfer-Encoding as well, a value that is no number) fails the response as an
// invalid header, instead of being dropped with a warning as other duplicates are.
zlv_int_t
zlv_http_upstream_process_content_length(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                         zlv_uint_t)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u->headers_in.content_length) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent duplicate header line: \"%V: %V\", "
                      "previous value: \"%V: %V\"",
                      &h->key, &h->value, &u->headers_in.content_length->key,
                      &u->headers_in.content_length->value);
        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // The Transfer-Encoding handler has the mirror check, so the pair is refused whichever of the
    // two lines comes first.
    if (u->headers_in.transfer_encoding) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent \"Content-Length\" and "
                      "\"Transfer-Encoding\" headers at the same time");
        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    h->next = nullptr;
    u->headers_in.content_length = h;
    u->headers_in.content_length_n = zlv_atoof(h->value.data, h->value.len);

    if (u->headers_in.content_length_n == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid \"Content-Length\" header: \"%V: %V\"", &h->key,
                      &h->value);
        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    return ZLV_OK;
}

// Accepts a single coding, "chunked" in any case, and sets the chunked flag. The comparison covers
// the whole value: "Chunked" passes, while "gzip, chunked" has 13 characters rather than 7 and is
// refused.
zlv_int_t
zlv_http_upstream_process_transfer_encoding(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                            zlv_uint_t)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u->headers_in.transfer_encoding) {
        // With allow_duplicate_chunked set, a repeated line goes on through the same checks as the
        // first, so it too has to say "chunked"; the slot then points to the later line.
        if (!u->conf->allow_duplicate_chunked) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent duplicate header line: \"%V: %V\", "
                          "previous value: \"%V: %V\"",
                          &h->key, &h->value, &u->headers_in.transfer_encoding->key,
                          &u->headers_in.transfer_encoding->value);
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }
    }

    if (u->headers_in.content_length) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent \"Content-Length\" and "
                      "\"Transfer-Encoding\" headers at the same time");
        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    u->headers_in.transfer_encoding = h;
    h->next = nullptr;

    if (h->value.len == 7 && zlv_strncasecmp(h->value.data, (u_char *) "chunked", 7) == 0) {
        u->headers_in.chunked = 1;

    } else {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent unknown \"Transfer-Encoding\": \"%V\"", &h->value);
        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    return ZLV_OK;
}

// Keeps every Connection line and looks for "close" anywhere in the value, so "keep-alive, close"
// sets the flag as well. The flag is only ever set here, so a later line cannot take it back.
zlv_int_t
zlv_http_upstream_process_connection(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                     zlv_uint_t offset)
{
    zlv_http_upstream_process_multi_header_lines(r, h, offset);

    // The last argument of the search helper is the length of the sought text minus one, hence 5 -
    // 1 for "close". The other searches in this file follow the same pattern.
    if (zlv_strlcasestrn(h->value.data, h->value.data + h->value.len, (u_char *) "close", 5 - 1)
        != nullptr)
    {
        r->upstream->headers_in.connection_close = 1;
    }

    return ZLV_OK;
}

// Stores the line and its parsed time. The time is read by zlv_http_upstream_copy_last_modified(),
// so this handler has to run before the copy handler of the same header.
zlv_int_t
zlv_http_upstream_process_last_modified(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                        zlv_uint_t offset)
{
    zlv_http_upstream_process_header_line(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;
    // After a duplicate the slot still holds the first line, so the time keeps matching the line
    // that was kept.
    if (u->headers_in.last_modified == h) {
        u->headers_in.last_modified_time = zlv_parse_http_time(h->value.data, h->value.len);
    }

    return ZLV_OK;
}

// Chains the cookies for the $upstream_cookie_ variables and makes the response uncacheable, since
// a stored cookie would be handed to other clients. Ignoring Set-Cookie in the configuration lifts
// that effect but the lines are still chained.
zlv_int_t
zlv_http_upstream_process_set_cookie(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                     zlv_uint_t offset)
{
    zlv_http_upstream_process_multi_header_lines(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;
    if (!(u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_SET_COOKIE)) {
        u->cacheable = 0;
    }

    return ZLV_OK;
}

// The digits of a Cache-Control parameter up to a blank, "," or ";" or the
// end: the number, or ZLV_ERROR for any other character.
zlv_int_t
zlv_http_upstream_cache_control_number(u_char *p, u_char *last)
{
    // A run of digits gives its number: "60, public" stops at the comma and yields 60. "60x" or a
    // quoted number meets a character that is neither digit nor separator and is an error.
    zlv_int_t n = 0;
    bool any = false;

    for (; p < last; p++) {
        if (*p == ',' || *p == ';' || *p == ' ') {
            break;
        }

        if (*p < '0' || *p > '9') {
            return ZLV_ERROR;
        }

        // Checked before the multiplication: as long as n is at most (max - 9) / 10, n * 10 + 9
        // still fits, whatever the next digit is.
        if (n > (ZLV_MAX_INT_T_VALUE - 9) / 10) {
            return ZLV_ERROR;
        }

        n = n * 10 + (*p - '0');
        any = true;
    }

    // Without a single digit, as in "max-age=" or "max-age=,", the result is an error and not 0,
    // so the callers do not mistake a missing number for a lifetime of zero.
    return any ? n : ZLV_ERROR;
}

// Turns Cache-Control into the cache object's times: valid_sec for the lifetime, updating_sec and
// error_sec for the use of a stale entry. The headers may come in any order, so the handler has to
// respect what X-Accel-Expires and Age have already left and to override what Expires has set.
zlv_int_t
zlv_http_upstream_process_cache_control(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                        zlv_uint_t offset)
{
    zlv_http_upstream_process_multi_header_lines(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;

    if (u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_CACHE_CONTROL) {
        return ZLV_OK;
    }

    if (r->cache == nullptr) {
        return ZLV_OK;
    }

    u_char *start = h->value.data;
    u_char *last = start + h->value.len;

    // A lifetime already set while an X-Accel-Expires line is present takes precedence: the
    // lifetime directives are skipped then, but the two stale extensions below are still read.
    if (!(r->cache->valid_sec != 0 && u->headers_in.x_accel_expires != nullptr)) {
        // Plain substring searches, so the directive is found at any place in the value. A match
        // returns at once, which leaves the stale extensions of the same line unread.
        if (zlv_strlcasestrn(start, last, (u_char *) "no-cache", 8 - 1) != nullptr
            || zlv_strlcasestrn(start, last, (u_char *) "no-store", 8 - 1) != nullptr
            || zlv_strlcasestrn(start, last, (u_char *) "private", 7 - 1) != nullptr)
        {
            // no_cache is kept apart from cacheable because it can be undone: a later
            // X-Accel-Expires with a lifetime clears no_cache, whereas no handler here sets
            // cacheable back to 1.
            u->headers_in.no_cache = 1;
            return ZLV_OK;
        }

        // s-maxage is meant for shared caches and is looked for first; max-age counts only when it
        // is absent. For "max-age=60, s-maxage=10" the number used is 10.
        u_char *p = zlv_strlcasestrn(start, last, (u_char *) "s-maxage=", 9 - 1);
        size_t skip = 9;

        if (p == nullptr) {
            p = zlv_strlcasestrn(start, last, (u_char *) "max-age=", 8 - 1);
            skip = 8;
        }

        if (p) {
            zlv_int_t n = zlv_http_upstream_cache_control_number(p + skip, last);

            if (n == ZLV_ERROR) {
                u->cacheable = 0;
                return ZLV_OK;
            }

            // An answer that has already reached its lifetime is not worth storing. As age_n is
            // compared with >=, "max-age=0" ends here even when the age is 0.
            if (u->headers_in.age_n >= n) {
                u->headers_in.no_cache = 1;
                return ZLV_OK;
            }

            // If an Age line came earlier, its value is taken off here: max-age=60 with an age of
            // 10 gives now + 50. If Age comes later, age_n has no such value yet and
            // zlv_http_upstream_process_age() does the subtraction, with the same result.
            r->cache->valid_sec = zlv_time() + n - u->headers_in.age_n;
            // Undoes what an earlier Expires line in the past may have set, so Cache-Control wins
            // over Expires in either order. relative_validity tells the Age handler that this
            // lifetime counts from the answer and must be shortened by its age.
            u->headers_in.expired = 0;
            u->headers_in.relative_validity = 1;
        }
    }

    // From here on the lifetime is settled and only the use of stale entries is read. These parts
    // run too when the value holds no lifetime at all.
    u_char *p = zlv_strlcasestrn(start, last, (u_char *) "stale-while-revalidate=", 23 - 1);

    if (p) {
        zlv_int_t n = zlv_http_upstream_cache_control_number(p + 23, last);

        if (n == ZLV_ERROR) {
            u->cacheable = 0;
            return ZLV_OK;
        }

        // One number serves both cases at first; stale-if-error below then replaces error_sec
        // alone. For "stale-while-revalidate=30, stale-if-error=300" updating_sec ends at 30 and
        // error_sec at 300.
        r->cache->updating_sec = n;
        r->cache->error_sec = n;
    }

    p = zlv_strlcasestrn(start, last, (u_char *) "stale-if-error=", 15 - 1);

    if (p) {
        zlv_int_t n = zlv_http_upstream_cache_control_number(p + 15, last);

        if (n == ZLV_ERROR) {
            u->cacheable = 0;
            return ZLV_OK;
        }

        r->cache->error_sec = n;
    }

    return ZLV_OK;
}

// The weakest source of a cache lifetime: it counts only while valid_sec is still 0, so a lifetime
// from Cache-Control or X-Accel-Expires that came earlier stays. One that comes later overwrites
// the value set here.
zlv_int_t
zlv_http_upstream_process_expires(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                  zlv_uint_t offset)
{
    zlv_http_upstream_process_header_line(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;

    // A duplicate was dropped by the call above and must not change the lifetime either.
    if (u->headers_in.expires != h) {
        return ZLV_OK;
    }

    if ((u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_EXPIRES) || r->cache == nullptr
        || r->cache->valid_sec != 0)
    {
        return ZLV_OK;
    }

    zlv_time_t expires = zlv_parse_http_time(h->value.data, h->value.len);

    // An unreadable date is treated like one in the past. The result goes to expired and not to
    // no_cache, so a later max-age can still make the response cacheable.
    if (expires == ZLV_ERROR || expires < zlv_time()) {
        u->headers_in.expired = 1;
        return ZLV_OK;
    }

    // This is an absolute time. relative_validity stays as it is, so an Age line does not shorten
    // it.
    r->cache->valid_sec = expires;

    return ZLV_OK;
}

// Reads the lifetime that the application gives for the cache alone, either as seconds from now
// or, after "@", as an absolute time. It overrides the findings of Cache-Control and Expires,
// including no_cache and expired, but it does not set cacheable again, so a cookie that made the
// response uncacheable still does.
zlv_int_t
zlv_http_upstream_process_accel_expires(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                        zlv_uint_t offset)
{
    zlv_http_upstream_process_header_line(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;

    if (u->headers_in.x_accel_expires != h) {
        return ZLV_OK;
    }

    if ((u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_XA_EXPIRES) || r->cache == nullptr) {
        return ZLV_OK;
    }

    u_char *p = h->value.data;
    size_t len = h->value.len;

    // "@1700000000" stores that very number as valid_sec. If what follows "@" is no number, the
    // header has no effect.
    if (len && p[0] == '@') {
        zlv_int_t n = zlv_atoi(p + 1, len - 1);

        if (n != ZLV_ERROR) {
            r->cache->valid_sec = n;
            u->headers_in.no_cache = 0;
            u->headers_in.expired = 0;
            // The lifetime is no longer counted from the upstream's answer, so a following Age
            // line must not shorten it.
            u->headers_in.relative_validity = 0;
        }

        return ZLV_OK;
    }

    zlv_int_t n = zlv_atoi(p, len);

    switch (n) {
    // "0" forbids caching for good and then falls through to the plain return; a value that is no
    // number reaches the same return without changing anything.
    case 0:
        u->cacheable = 0;
        [[fallthrough]];

    case ZLV_ERROR:
        return ZLV_OK;

    default:
        r->cache->valid_sec = zlv_time() + n;
        u->headers_in.no_cache = 0;
        u->headers_in.expired = 0;
        u->headers_in.relative_validity = 0;
        return ZLV_OK;
    }
}

// Hands the Vary value to the cache object, joined to one string when the header came on several
// lines. It runs for each line and rebuilds the result from the whole chain, so after the last
// line it covers all of them.
zlv_int_t
zlv_http_upstream_process_vary(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset)
{
    zlv_http_upstream_process_multi_header_lines(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;

    // Once cacheable is 0 nothing would use the value, so the work and the allocation are spared.
    if ((u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_VARY) || r->cache == nullptr
        || !u->cacheable) {
        return ZLV_OK;
    }

    // "*" says that no later request can be known to match, so the response must not be stored.
    if (h->value.len == 1 && h->value.data[0] == '*') {
        u->cacheable = 0;
        return ZLV_OK;
    }

    // Each line is counted with its ", " and the one separator too many is taken off again:
    // "Accept" and "Origin" give 8 + 8 - 2 = 14, the length of "Accept, Origin". The line just
    // processed is in the chain, so len is at least 2 before the subtraction.
    size_t len = 0;
    for (zlv_http_header_elt_t *v = u->headers_in.vary; v; v = v->next) {
        len += v->value.len + 2;
    }

    len -= 2;

    // ZLV_HTTP_CACHE_VARY_LEN bounds what may be kept; a longer list makes the response
    // uncacheable instead of being cut, since a cut list would match requests it should not.
    if (len > ZLV_HTTP_CACHE_VARY_LEN) {
        u->cacheable = 0;
        return ZLV_OK;
    }

    // A single line is used in place without a copy, so cache->vary points to the header's own
    // bytes.
    if (u->headers_in.vary->next == nullptr) {
        r->cache->vary = u->headers_in.vary->value;
        return ZLV_OK;
    }

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    r->cache->vary.data = p;
    r->cache->vary.len = len;

    for (zlv_http_header_elt_t *v = u->headers_in.vary; v; v = v->next) {
        p = zlv_cpymem(p, v->value.data, v->value.len);

        if (v->next) {
            *p++ = ',';
            *p++ = ' ';
        }
    }

    return ZLV_OK;
}

// Stores the age and corrects a lifetime that was set before it. Only the first Age line counts; a
// second one goes to the single-line handler just to be logged and dropped, so the lifetime is not
// shortened twice.
zlv_int_t
zlv_http_upstream_process_age(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u->headers_in.age) {
        return zlv_http_upstream_process_header_line(r, h, offset);
    }

    zlv_http_upstream_process_header_line(r, h, offset);

    if (!(u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_AGE)) {
        zlv_int_t n = zlv_atoi(h->value.data, h->value.len);
        if (n != ZLV_ERROR) {
            // Kept even when there is no lifetime to correct yet: a Cache-Control line that
            // follows subtracts it.
            u->headers_in.age_n = n;

            // A lifetime relative to the answer is relative to its age.
            if (r->cache && u->cacheable && u->headers_in.relative_validity) {
                zlv_time_t left = r->cache->valid_sec - zlv_time();

                // With max-age=60 already stored and an Age of 10, 60 seconds are left and
                // valid_sec moves back to now + 50. With an Age of 60 or more nothing would be
                // left, and the response is not cached.
                if (left > n) {
                    r->cache->valid_sec -= n;
                } else {
                    u->headers_in.no_cache = 1;
                }
            }
        }
    }

    return ZLV_OK;
}

// Lets the application set the rate at which its response goes to the client. A value that is no
// number leaves the configured rate.
zlv_int_t
zlv_http_upstream_process_limit_rate(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                     zlv_uint_t offset)
{
    zlv_http_upstream_process_header_line(r, h, offset);

    zlv_http_upstream_t *u = r->upstream;

    if (u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE) {
        return ZLV_OK;
    }

    zlv_int_t n = zlv_atoi(h->value.data, h->value.len);

    if (n != ZLV_ERROR) {
        r->limit_rate = (size_t) n;
        // The flag records that a rate was given, so that a given 0 can be told from no rate at
        // all.
        r->limit_rate_set = 1;
    }

    return ZLV_OK;
}

// Lets the application switch response buffering for this one request. It needs change_buffering
// in the configuration, and a value other than "yes" or "no" leaves u->buffering alone. The line
// gets no slot in headers_in, so with several lines the last valid one decides.
zlv_int_t
zlv_http_upstream_process_buffering(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_XA_BUFFERING) {
        return ZLV_OK;
    }

    if (u->conf->change_buffering) {
        if (h->value.len == 2 && zlv_strncasecmp(h->value.data, (u_char *) "no", 2) == 0) {
            u->buffering = 0;

        } else if (h->value.len == 3 && zlv_strncasecmp(h->value.data, (u_char *) "yes", 3) == 0) {
            u->buffering = 1;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_process_charset(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    if (r->upstream->conf->ignore_headers & ZLV_HTTP_UPSTREAM_IGN_XA_CHARSET) {
        return ZLV_OK;
    }

    // Only the address of the value is kept, so the header element has to stay in place for as
    // long as headers_out is used.
    r->headers_out.override_charset = &h->value;

    return ZLV_OK;
}

// --- copy handlers ---

zlv_int_t
zlv_http_upstream_copy_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                   zlv_uint_t offset)
{
    // A copy handler pushes its own element to the client's list instead of linking the
    // upstream's. The element can then be changed or chained without touching headers_in, which
    // variables still read.
    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;

    // With offset 0 the line is only part of the list. With a slot, headers_out also points to it,
    // so code that looks for this header finds it without a search; a second call for the same
    // slot makes it point to the newer line.
    if (offset) {
        auto **ph = (zlv_http_header_elt_t **) ((char *) &r->headers_out + offset);
        *ph = ho;
        ho->next = nullptr;
    }

    return ZLV_OK;
}

// Copy handler for headers that repeat. The copies need a chain of their own in headers_out: the
// next pointer taken over from h leads into the upstream's chain and is therefore reset at the
// end.
zlv_int_t
zlv_http_upstream_copy_multi_header_lines(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                          zlv_uint_t offset)
{
    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;

    auto **ph = (zlv_http_header_elt_t **) ((char *) &r->headers_out + offset);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = ho;
    ho->next = nullptr;

    return ZLV_OK;
}

// Splits Content-Type into what the response needs. No line is pushed to the list; type and
// charset go to fields of headers_out instead. For "text/html; charset=utf-8" content_type_len is
// 9 and the charset is the last 5 bytes, "utf-8", while content_type keeps the full value.
zlv_int_t
zlv_http_upstream_copy_content_type(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    r->headers_out.content_type_len = h->value.len;
    r->headers_out.content_type = h->value;
    // Cleared because a lowercase form computed for an earlier type would no longer match.
    r->headers_out.content_type_lowcase = nullptr;

    // The scan ends at a zero byte and not at value.len, so it depends on header values being
    // zero-terminated.
    for (u_char *p = h->value.data; *p; p++) {
        if (*p != ';') {
            continue;
        }

        // Remembers where this parameter's ";" stands, which becomes the end of the bare type if
        // the parameter turns out to be the charset.
        u_char *last = p;

        while (*++p == ' ') {
            // skip the blanks
        }

        if (*p == '\0') {
            return ZLV_OK;
        }

        // Some other parameter: the outer loop goes on to the next ";". The type length stays at
        // the full value unless a charset is found, so such parameters remain part of the type.
        if (zlv_strncasecmp(p, (u_char *) "charset=", 8) != 0) {
            continue;
        }

        p += 8;

        r->headers_out.content_type_len = last - h->value.data;

        if (*p == '"') {
            p++;
        }

        // From here on last marks the end of the charset. An opening and a closing quote are each
        // dropped by themselves, and last > p keeps a lone quote from making the length negative.
        last = h->value.data + h->value.len;

        if (last > p && *(last - 1) == '"') {
            last--;
        }

        r->headers_out.charset.len = last - p;
        r->headers_out.charset.data = p;

        return ZLV_OK;
    }

    return ZLV_OK;
}

// Sets the header line and its time together, taking the time already parsed by
// zlv_http_upstream_process_last_modified() so that it need not be parsed again.
zlv_int_t
zlv_http_upstream_copy_last_modified(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;
    ho->next = nullptr;

    r->headers_out.last_modified = ho;
    r->headers_out.last_modified_time = r->upstream->headers_in.last_modified_time;

    return ZLV_OK;
}

// Copies Location and, if the protocol module has set rewrite_redirect, lets it change the copy.
// ZLV_DECLINED from the callback means no rule matched and the line goes out as received, ZLV_OK
// means the value was changed, and any other code is handed on to the caller.
zlv_int_t
zlv_http_upstream_rewrite_location(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;
    ho->next = nullptr;

    // The last argument is where the URL starts within the value. In Location that is the
    // beginning; zlv_http_upstream_rewrite_refresh() passes a later place.
    if (r->upstream->rewrite_redirect) {
        zlv_int_t rc = r->upstream->rewrite_redirect(r, ho, 0);

        if (rc == ZLV_DECLINED) {
            return ZLV_OK;
        }

        if (rc == ZLV_OK) {
            // Only a changed value is checked, since only the callback can have brought in new
            // bytes here. On failure the whole response is given up, not just this line.
            if (!zlv_http_upstream_header_value_safe(ho->value.data, ho->value.len)) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "rewritten location holds a line break or a zero byte");
                return ZLV_ERROR;
            }

            r->headers_out.location = ho;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "rewritten location: \"%V\"",
                          &ho->value);
        }

        return rc;
    }

    if (ho->value.data[0] != '/') {
        r->headers_out.location = ho;
    }

    // A relative Location stays a plain line: the header writer would
    // otherwise make it absolute with our own name.
    return ZLV_OK;
}

// Works like the Location handler, but the URL is only part of the value. Without a rewrite
// callback the line also takes the refresh slot of headers_out; with one, the slot is set only
// after a rewrite.
zlv_int_t
zlv_http_upstream_rewrite_refresh(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;
    ho->next = nullptr;

    if (r->upstream->rewrite_redirect) {
        u_char *p = zlv_strcasestrn(ho->value.data, (char *) "url=", 4 - 1);

        zlv_int_t rc;

        if (p) {
            rc = r->upstream->rewrite_redirect(r, ho, p + 4 - ho->value.data);

        } else {
            // A bare "5" only reloads the same page and has no URL to rewrite. The line has
            // already been pushed and goes out as it is.
            return ZLV_OK;
        }

        if (rc == ZLV_DECLINED) {
            return ZLV_OK;
        }

        if (rc == ZLV_OK) {
            if (!zlv_http_upstream_header_value_safe(ho->value.data, ho->value.len)) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "rewritten refresh holds a line break or a zero byte");
                return ZLV_ERROR;
            }

            r->headers_out.refresh = ho;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "rewritten refresh: \"%V\"",
                          &ho->value);
        }

        return rc;
    }

    r->headers_out.refresh = ho;

    return ZLV_OK;
}

// Each Set-Cookie line is pushed and rewritten by itself. Cookies have no slot in headers_out; the
// list alone carries them. The result codes of rewrite_cookie are treated as those of
// rewrite_redirect are.
zlv_int_t
zlv_http_upstream_rewrite_set_cookie(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;
    ho->next = nullptr;

    if (r->upstream->rewrite_cookie) {
        zlv_int_t rc = r->upstream->rewrite_cookie(r, ho);

        if (rc == ZLV_DECLINED) {
            return ZLV_OK;
        }

        if (rc == ZLV_OK) {
            if (!zlv_http_upstream_header_value_safe(ho->value.data, ho->value.len)) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "rewritten cookie holds a line break or a zero byte");
                return ZLV_ERROR;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "rewritten cookie: \"%V\"",
                          &ho->value);
        }

        return rc;
    }

    return ZLV_OK;
}

// Decides who answers range requests. When this server can cut ranges itself, the upstream's
// Accept-Ranges is not copied and flags on the request are set in its place; otherwise the line is
// passed through with its slot.
zlv_int_t
zlv_http_upstream_copy_allow_ranges(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t)
{
    if (r->upstream->conf->force_ranges) {
        return ZLV_OK;
    }

    // The response comes from the cache, so the complete body is at hand and ranges are allowed
    // without further limits.
    if (r->cached) {
        r->allow_ranges = 1;
        return ZLV_OK;
    }

    // The response is on its way into the cache and is read from the upstream in order, so it is
    // restricted to a single range.
    if (r->upstream->cacheable) {
        r->allow_ranges = 1;
        r->single_range = 1;
        return ZLV_OK;
    }

    auto *ho = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (ho == nullptr) {
        return ZLV_ERROR;
    }

    *ho = *h;
    ho->next = nullptr;

    r->headers_out.accept_ranges = ho;

    return ZLV_OK;
}

} // namespace

// One row per known header: the name, the parse handler with its slot in headers_in, then the copy
// handler with its slot in headers_out. Parsing comes first, as some copy handlers read what it
// stored. Headers that describe only the link to the upstream, such as Connection and
// Transfer-Encoding, are parsed but not copied. The lookup hash stores pointers to these rows, so
// the table must keep its place, and the null name ends it.
zlv_http_upstream_header_t zlv_http_upstream_headers_in[] = {

    {zlv_string("Status"), zlv_http_upstream_process_header_line, zlv_ups_in(status),
     zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("Content-Type"), zlv_http_upstream_process_header_line, zlv_ups_in(content_type),
     zlv_http_upstream_copy_content_type, 0, 1},

    {zlv_string("Content-Length"), zlv_http_upstream_process_content_length, 0,
     zlv_http_upstream_ignore_header_line, 0, 0},

    {zlv_string("Date"), zlv_http_upstream_process_header_line, zlv_ups_in(date),
     zlv_http_upstream_copy_header_line, zlv_ups_out(date), 0},

    {zlv_string("Last-Modified"), zlv_http_upstream_process_last_modified,
     zlv_ups_in(last_modified), zlv_http_upstream_copy_last_modified, 0, 0},

    {zlv_string("ETag"), zlv_http_upstream_process_header_line, zlv_ups_in(etag),
     zlv_http_upstream_copy_header_line, zlv_ups_out(etag), 0},

    {zlv_string("Server"), zlv_http_upstream_process_header_line, zlv_ups_in(server),
     zlv_http_upstream_copy_header_line, zlv_ups_out(server), 0},

    {zlv_string("WWW-Authenticate"), zlv_http_upstream_process_multi_header_lines,
     zlv_ups_in(www_authenticate), zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("Location"), zlv_http_upstream_process_header_line, zlv_ups_in(location),
     zlv_http_upstream_rewrite_location, 0, 0},

    {zlv_string("Refresh"), zlv_http_upstream_process_header_line, zlv_ups_in(refresh),
     zlv_http_upstream_rewrite_refresh, 0, 0},

    {zlv_string("Set-Cookie"), zlv_http_upstream_process_set_cookie, zlv_ups_in(set_cookie),
     zlv_http_upstream_rewrite_set_cookie, 0, 1},

    {zlv_string("Content-Disposition"), zlv_http_upstream_ignore_header_line, 0,
     zlv_http_upstream_copy_header_line, 0, 1},

    {zlv_string("Cache-Control"), zlv_http_upstream_process_cache_control,
     zlv_ups_in(cache_control), zlv_http_upstream_copy_multi_header_lines,
     zlv_ups_out(cache_control), 1},

    {zlv_string("Expires"), zlv_http_upstream_process_expires, zlv_ups_in(expires),
     zlv_http_upstream_copy_header_line, zlv_ups_out(expires), 1},

    {zlv_string("Accept-Ranges"), zlv_http_upstream_ignore_header_line, 0,
     zlv_http_upstream_copy_allow_ranges, zlv_ups_out(accept_ranges), 1},

    {zlv_string("Content-Range"), zlv_http_upstream_ignore_header_line, 0,
     zlv_http_upstream_copy_header_line, zlv_ups_out(content_range), 0},

    {zlv_string("Connection"), zlv_http_upstream_process_connection, zlv_ups_in(connection),
     zlv_http_upstream_ignore_header_line, 0, 0},

    {zlv_string("Keep-Alive"), zlv_http_upstream_ignore_header_line, 0,
     zlv_http_upstream_ignore_header_line, 0, 0},

    {zlv_string("Vary"), zlv_http_upstream_process_vary, zlv_ups_in(vary),
     zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("Link"), zlv_http_upstream_ignore_header_line, 0,
     zlv_http_upstream_copy_multi_header_lines, zlv_ups_out(link), 0},

    {zlv_string("Age"), zlv_http_upstream_process_age, zlv_ups_in(age),
     zlv_http_upstream_copy_header_line, zlv_ups_out(age), 0},

    {zlv_string("X-Accel-Expires"), zlv_http_upstream_process_accel_expires,
     zlv_ups_in(x_accel_expires), zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("X-Accel-Redirect"), zlv_http_upstream_process_header_line,
     zlv_ups_in(x_accel_redirect), zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("X-Accel-Limit-Rate"), zlv_http_upstream_process_limit_rate,
     zlv_ups_in(x_accel_limit_rate), zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("X-Accel-Buffering"), zlv_http_upstream_process_buffering, 0,
     zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("X-Accel-Charset"), zlv_http_upstream_process_charset, 0,
     zlv_http_upstream_copy_header_line, 0, 0},

    {zlv_string("Transfer-Encoding"), zlv_http_upstream_process_transfer_encoding,
     zlv_ups_in(transfer_encoding), zlv_http_upstream_ignore_header_line, 0, 0},

    {zlv_string("Content-Encoding"), zlv_http_upstream_ignore_header_line, 0,
     zlv_http_upstream_copy_header_line, zlv_ups_out(content_encoding), 0},

    {zlv_null_string, nullptr, 0, nullptr, 0, 0}};

// Plain copying for the names not in the table.
zlv_int_t
zlv_http_upstream_copy_unknown_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h)
{
    // Offset 0 means that no field of headers_out refers to the line; it just joins the list.
    return zlv_http_upstream_copy_header_line(r, h, 0);
}

// ---------------------------------------------------------------------------
// Blocks and servers

namespace {

// Handles an `upstream` block: gets its record, builds a configuration context for the block, then
// parses the block within it. The record may already exist if a pass directive named the host
// earlier, and is then completed here.
char *
zlv_http_upstream(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    // With the CREATE flag zlv_http_upstream_add() does not parse the URL, so the host has to be
    // filled in by hand. no_port tells its port checks that this name came without one.
    u.host = value[1];
    u.no_resolve = 1;
    u.no_port = 1;

    // Besides CREATE, the flags list the parameters that `server` lines may use. Each `server`
    // line checks them when it is parsed, so a change to uscf->flags affects only the lines after
    // it.
    zlv_http_upstream_srv_conf_t *uscf = zlv_http_upstream_add(
        cf, &u,
        ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT | ZLV_HTTP_UPSTREAM_MAX_CONNS
            | ZLV_HTTP_UPSTREAM_MAX_FAILS | ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT | ZLV_HTTP_UPSTREAM_DOWN
            | ZLV_HTTP_UPSTREAM_BACKUP);
    if (uscf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *ctx = (zlv_http_conf_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_conf_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *http_ctx = (zlv_http_conf_ctx_t *) cf->ctx;
    // The block shares the main configuration of the enclosing http block and gets fresh server
    // and location arrays, so directives in it cannot alter settings outside.
    ctx->main_conf = http_ctx->main_conf;

    size_t size = sizeof(void *) * zlv_http_max_module;

    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, size);
    ctx->loc_conf = (void **) zlv_pcalloc(cf->pool, size);
    if (ctx->srv_conf == nullptr || ctx->loc_conf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    ctx->srv_conf[zlv_http_upstream_module.ctx_index] = uscf;
    // Kept in the record so that the other modules' settings for this block can be reached from it
    // after parsing.
    uscf->srv_conf = ctx->srv_conf;

    // Every HTTP module gets its own empty configuration for the block, so that its directives can
    // be used inside. This module has no create callbacks, which is why the slot filled above
    // survives the loop.
    for (zlv_uint_t m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != ZLV_HTTP_MODULE) {
            continue;
        }

        auto *module = (zlv_http_module_t *) cf->cycle->modules[m]->ctx;
        zlv_uint_t mi = cf->cycle->modules[m]->ctx_index;

        if (module->create_srv_conf) {
            void *mconf = module->create_srv_conf(cf);
            if (mconf == nullptr) {
                return ZLV_CONF_ERROR;
            }
            ctx->srv_conf[mi] = mconf;
        }

        if (module->create_loc_conf) {
            void *mconf = module->create_loc_conf(cf);
            if (mconf == nullptr) {
                return ZLV_CONF_ERROR;
            }
            ctx->loc_conf[mi] = mconf;
        }
    }

    // A new list on purpose: a record first made by a pass directive may hold a one-entry list for
    // the plain host, and the block's own servers have to replace it.
    uscf->servers = zlv_array_create(cf->pool, 4, sizeof(zlv_http_upstream_server_t));
    if (uscf->servers == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // The parser state is saved and restored as a whole around the nested parse. The restore comes
    // before the result is tested, so the caller gets its own context back after an error too.
    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;
    cf->command_type = ZLV_HTTP_UPS_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = pcf;

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // A block without servers could never answer, so it is refused here rather than at the first
    // request.
    if (uscf->servers->nelts == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "no servers are inside upstream");
        return ZLV_CONF_ERROR;
    }

    return rv;
}

// Adds one entry to the block's server list. The parameters are read first into local variables
// that hold the defaults, then the address is parsed, and the values are stored at the end. An
// error leaves the entry incomplete, which does no harm because the configuration is then
// rejected.
char *
zlv_http_upstream_server(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *uscf = (zlv_http_upstream_srv_conf_t *) conf;

    auto *us = (zlv_http_upstream_server_t *) zlv_array_push(uscf->servers);
    if (us == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(us, sizeof(zlv_http_upstream_server_t));

    auto *value = (zlv_str_t *) cf->args->elts;

    // What a `server` line without parameters gets: weight 1, max_conns 0, max_fails 1 and a
    // fail_timeout of 10.
    zlv_int_t weight = 1;
    zlv_uint_t max_conns = 0;
    zlv_uint_t max_fails = 1;
    zlv_time_t fail_timeout = 10;

    // Declared outside the loop because the error labels at the end use it to name the parameter
    // that failed.
    zlv_uint_t i;

    // Index 0 is the directive and 1 the address, so parameters start at 2. If one is given twice,
    // the later value wins.
    for (i = 2; i < cf->args->nelts; i++) {
        if (zlv_strncmp(value[i].data, "weight=", 7) == 0) {
            if (!(uscf->flags & ZLV_HTTP_UPSTREAM_WEIGHT)) {
                goto not_supported;
            }

            weight = zlv_atoi(&value[i].data[7], value[i].len - 7);

            // Zero is refused for the weight, while max_conns and max_fails below accept it.
            if (weight == ZLV_ERROR || weight == 0) {
                goto invalid;
            }

            continue;
        }

        if (zlv_strncmp(value[i].data, "max_conns=", 10) == 0) {
            if (!(uscf->flags & ZLV_HTTP_UPSTREAM_MAX_CONNS)) {
                goto not_supported;
            }

            zlv_int_t n = zlv_atoi(&value[i].data[10], value[i].len - 10);

            if (n == ZLV_ERROR) {
                goto invalid;
            }

            max_conns = (zlv_uint_t) n;
            continue;
        }

        if (zlv_strncmp(value[i].data, "max_fails=", 10) == 0) {
            if (!(uscf->flags & ZLV_HTTP_UPSTREAM_MAX_FAILS)) {
                goto not_supported;
            }

            zlv_int_t n = zlv_atoi(&value[i].data[10], value[i].len - 10);

            if (n == ZLV_ERROR) {
                goto invalid;
            }

            max_fails = (zlv_uint_t) n;
            continue;
        }

        if (zlv_strncmp(value[i].data, "fail_timeout=", 13) == 0) {
            if (!(uscf->flags & ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT)) {
                goto not_supported;
            }

            zlv_str_t s;
            s.len = value[i].len - 13;
            s.data = &value[i].data[13];

            zlv_int_t t = zlv_parse_time(&s, 1);

            if (t == ZLV_ERROR) {
                goto invalid;
            }

            fail_timeout = t;
            continue;
        }

        // Compared as a whole word, unlike the name= parameters above, which are matched by their
        // beginning.
        if (zlv_strcmp(value[i].data, "backup") == 0) {
            if (!(uscf->flags & ZLV_HTTP_UPSTREAM_BACKUP)) {
                goto not_supported;
            }

            us->backup = 1;
            continue;
        }

        if (zlv_strcmp(value[i].data, "down") == 0) {
            if (!(uscf->flags & ZLV_HTTP_UPSTREAM_DOWN)) {
                goto not_supported;
            }

            us->down = 1;
            continue;
        }

        // Each known parameter ends with continue, so only an unknown one gets here.
        goto invalid;
    }

    {
        zlv_url_t u;
        zlv_memzero(&u, sizeof(zlv_url_t));

        u.url = value[1];
        u.default_port = 80;

        if (zlv_parse_url(cf->pool, &u) != ZLV_OK) {
            if (u.err) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in upstream \"%V\"", u.err, &u.url);
            }
            return ZLV_CONF_ERROR;
        }

        // A name may resolve to several addresses. They stay together in one entry and share its
        // parameters.
        us->name = u.url;
        us->addrs = u.addrs;
        us->naddrs = u.naddrs;
    }

    us->weight = (zlv_uint_t) weight;
    us->max_conns = max_conns;
    us->max_fails = max_fails;
    us->fail_timeout = fail_timeout;

    return ZLV_CONF_OK;

invalid:

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
    return ZLV_CONF_ERROR;

not_supported:

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "balancing method does not support parameter \"%V\"",
                       &value[i]);
    return ZLV_CONF_ERROR;
}

} // namespace

// Finds the record for a host or makes one. The `upstream` directive calls it with
// ZLV_HTTP_UPSTREAM_CREATE; a call without that flag comes from a place that only refers to a
// host, and its URL is parsed here first. The same record is returned for the same host, so the
// order of the two in the configuration does not matter. Null means the error has been logged or
// memory ran out.
zlv_http_upstream_srv_conf_t *
zlv_http_upstream_add(zlv_conf_t *cf, zlv_url_t *u, zlv_uint_t flags)
{
    if (!(flags & ZLV_HTTP_UPSTREAM_CREATE)) {
        if (zlv_parse_url(cf->pool, u) != ZLV_OK) {
            if (u->err) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in upstream \"%V\"", u->err, &u->url);
            }
            return nullptr;
        }
    }

    auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_upstream_module);

    auto **uscfp = (zlv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (zlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
        // Host names are compared without regard to case; the length is tested first so that a
        // prefix does not match.
        if (uscfp[i]->host.len != u->host.len
            || zlv_strncasecmp(uscfp[i]->host.data, u->host.data, u->host.len) != 0)
        {
            continue;
        }

        // Both sides are `upstream` blocks of the same name.
        if ((flags & ZLV_HTTP_UPSTREAM_CREATE) && (uscfp[i]->flags & ZLV_HTTP_UPSTREAM_CREATE)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate upstream \"%V\"", &u->host);
            return nullptr;
        }

        // A named block lists its own ports, so a reference such as "backend:8080" to a block
        // "backend" is an error rather than a second upstream of that name.
        if ((uscfp[i]->flags & ZLV_HTTP_UPSTREAM_CREATE) && !u->no_port) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "upstream \"%V\" may not have port %d",
                               &u->host, (int) u->port);
            return nullptr;
        }

        // The same conflict met in the other order: the reference with a port came first and the
        // block follows. The message uses the file and line saved in the record, because the
        // current position is that of the block and not of the reference.
        if ((flags & ZLV_HTTP_UPSTREAM_CREATE) && !uscfp[i]->no_port) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "upstream \"%V\" may not have port %d in %s:%ui", &u->host,
                          (int) uscfp[i]->port, uscfp[i]->file_name, uscfp[i]->line);
            return nullptr;
        }

        // Two plain references to one host with different ports are different upstreams: "a:8080"
        // and "a:9090" get a record each. If either port is 0, they count as the same.
        if (uscfp[i]->port && u->port && uscfp[i]->port != u->port) {
            continue;
        }

        // The block takes over the record made by an earlier reference. The record keeps its
        // address, so pointers already handed out now lead to the block, and clearing the port
        // lets later references without a port match it.
        if (flags & ZLV_HTTP_UPSTREAM_CREATE) {
            uscfp[i]->flags = flags;
            uscfp[i]->port = 0;
        }

        return uscfp[i];
    }

    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_pcalloc(cf->pool,
                                                              sizeof(zlv_http_upstream_srv_conf_t));
    if (uscf == nullptr) {
        return nullptr;
    }

    uscf->flags = flags;
    uscf->host = u->host;
    uscf->file_name = (u_char *) cf->conf_file->file.name.data;
    uscf->line = cf->conf_file->line;
    uscf->port = u->port;
    uscf->no_port = u->no_port;

    if (u->naddrs == 1 && (u->port || u->family == 0)) {
        uscf->servers = zlv_array_create(cf->pool, 1, sizeof(zlv_http_upstream_server_t));
        if (uscf->servers == nullptr) {
            return nullptr;
        }

        auto *us = (zlv_http_upstream_server_t *) zlv_array_push(uscf->servers);
        if (us == nullptr) {
            return nullptr;
        }

        zlv_memzero(us, sizeof(zlv_http_upstream_server_t));

        us->addrs = u->addrs;
        us->naddrs = 1;
    }

    // The array holds pointers and not records. It may move when it grows, but the records stay
    // where they are, and callers can keep what this function returns.
    uscfp = (zlv_http_upstream_srv_conf_t **) zlv_array_push(&umcf->upstreams);
    if (uscfp == nullptr) {
        return nullptr;
    }

    *uscfp = uscf;

    return uscf;
}

// The shared slot function does the parsing; the last argument makes it look up variables in the
// address among the HTTP ones.
char *
zlv_http_upstream_bind_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_upstream_local_slot(cf, cmd, conf, zlv_http_get_variable_index);
}

// The common beginning of the pass directives: installs the content handler in the location and
// compiles the URL if it holds variables. ZLV_DECLINED means that it holds none and the caller can
// resolve it now; ZLV_OK means that lengths and values hold the script to run per request.
zlv_int_t
zlv_http_upstream_pass_start(zlv_conf_t *cf, zlv_http_handler_pt handler, zlv_str_t *url,
                             zlv_array_t **lengths, zlv_array_t **values)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    clcf->handler = handler;

    // A location whose name ends in "/" also asks for the redirect of the same address without the
    // slash, so for "/app/" a request for "/app" is sent on.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    zlv_uint_t n = zlv_http_script_variables_count(url);

    if (n == 0) {
        return ZLV_DECLINED;
    }

    zlv_http_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

    sc.cf = cf;
    sc.source = url;
    sc.lengths = lengths;
    sc.values = values;
    sc.variables = n;
    // Asks the compiler to end both scripts itself. zlv_http_upstream_init_headers() leaves these
    // flags out, because there it puts the end marks in by hand.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    return zlv_http_script_compile(&sc) == ZLV_OK ? ZLV_OK : ZLV_ERROR;
}

// Appends one name and value to the list at cmd->offset and creates the list with its first entry.
// It requires three or four arguments counting the directive itself, which the command's argument
// flags must ensure.
char *
zlv_http_upstream_param_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    // The slot is taken as empty when it is null, so the configuration that holds it has to start
    // out zeroed and not with the "unset" pointer.
    auto **a = (zlv_array_t **) (p + cmd->offset);

    if (*a == nullptr) {
        *a = zlv_array_create(cf->pool, 4, sizeof(zlv_http_upstream_param_t));
        if (*a == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *param = (zlv_http_upstream_param_t *) zlv_array_push(*a);
    if (param == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    param->key = value[1];
    param->value = value[2];
    param->skip_empty = 0;

    if (cf->args->nelts == 4) {
        if (zlv_strcmp(value[3].data, "if_not_empty") != 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[3]);
            return ZLV_CONF_ERROR;
        }

        param->skip_empty = 1;
    }

    return ZLV_CONF_OK;
}

// Builds the set of upstream headers that are not passed to the client: the module's defaults plus
// the configured hidden ones, minus those explicitly passed. With defaults Date and Server, X-A
// hidden and Server passed, the hash holds Date and X-A. The caller fills in max_size, bucket_size
// and name of the hash beforehand.
zlv_int_t
zlv_http_upstream_hide_headers_hash(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                                    zlv_http_upstream_conf_t *prev, zlv_str_t *default_hide_headers,
                                    zlv_hash_init_t *hash)
{
    // This level sets neither list, so it takes over both from the level above along with the
    // hash, if that one has been built. If only one list is set, the other is inherited by itself
    // and a new hash is needed.
    if (conf->hide_headers == ZLV_CONF_UNSET_PTR && conf->pass_headers == ZLV_CONF_UNSET_PTR) {
        conf->hide_headers = prev->hide_headers;
        conf->pass_headers = prev->pass_headers;

        conf->hide_headers_hash = prev->hide_headers_hash;

        if (conf->hide_headers_hash.buckets) {
            return ZLV_OK;
        }

    } else {
        if (conf->hide_headers == ZLV_CONF_UNSET_PTR) {
            conf->hide_headers = prev->hide_headers;
        }

        if (conf->pass_headers == ZLV_CONF_UNSET_PTR) {
            conf->pass_headers = prev->pass_headers;
        }
    }

    zlv_array_t hide_headers;

    // The keys are needed only until the hash is built, hence the temporary pool; the hash itself
    // goes to the permanent one.
    if (zlv_array_init(&hide_headers, cf->temp_pool, 4, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    for (zlv_str_t *h = default_hide_headers; h->len; h++) {
        auto *hk = (zlv_hash_key_t *) zlv_array_push(&hide_headers);
        if (hk == nullptr) {
            return ZLV_ERROR;
        }

        hk->key = *h;
        hk->key_hash = zlv_hash_key_lc(h->data, h->len);
        hk->value = (void *) 1;
    }

    if (conf->hide_headers != ZLV_CONF_UNSET_PTR && conf->hide_headers) {
        auto *h = (zlv_str_t *) conf->hide_headers->elts;

        for (zlv_uint_t i = 0; i < conf->hide_headers->nelts; i++) {
            auto *hk = (zlv_hash_key_t *) hide_headers.elts;
            bool found = false;

            // The builder should get each name once, so a configured name equal to a default, or
            // to an earlier configured one, is left out whatever its case.
            for (zlv_uint_t j = 0; j < hide_headers.nelts; j++) {
                if (h[i].len == hk[j].key.len
                    && zlv_strncasecmp(h[i].data, hk[j].key.data, h[i].len) == 0) {
                    found = true;
                    break;
                }
            }

            if (found) {
                continue;
            }

            hk = (zlv_hash_key_t *) zlv_array_push(&hide_headers);
            if (hk == nullptr) {
                return ZLV_ERROR;
            }

            hk->key = h[i];
            hk->key_hash = zlv_hash_key_lc(h[i].data, h[i].len);
            hk->value = (void *) 1;
        }
    }

    // Runs after both sources have been collected, so a passed name wins over a default as well as
    // over a configured hidden one.
    if (conf->pass_headers != ZLV_CONF_UNSET_PTR && conf->pass_headers) {
        auto *h = (zlv_str_t *) conf->pass_headers->elts;
        auto *hk = (zlv_hash_key_t *) hide_headers.elts;

        for (zlv_uint_t i = 0; i < conf->pass_headers->nelts; i++) {
            for (zlv_uint_t j = 0; j < hide_headers.nelts; j++) {
                if (hk[j].key.data == nullptr) {
                    continue;
                }

                if (h[i].len == hk[j].key.len
                    && zlv_strncasecmp(h[i].data, hk[j].key.data, h[i].len) == 0) {
                    // Only marks the entry as removed. The loop above skips marked entries, since
                    // their name can no longer be compared.
                    hk[j].key.data = nullptr;
                    break;
                }
            }
        }
    }

    // The hash builder takes no holes: move the kept keys together.
    auto *hk = (zlv_hash_key_t *) hide_headers.elts;
    zlv_uint_t kept = 0;

    for (zlv_uint_t j = 0; j < hide_headers.nelts; j++) {
        if (hk[j].key.data) {
            hk[kept++] = hk[j];
        }
    }

    hash->hash = &conf->hide_headers_hash;
    hash->key = zlv_hash_key_lc;
    hash->pool = cf->pool;
    hash->temp_pool = nullptr;

    if (zlv_hash_init(hash, hk, kept) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Siblings that set nothing share the hash built for the first of them.
    if (prev->hide_headers_hash.buckets == nullptr && conf->hide_headers == prev->hide_headers
        && conf->pass_headers == prev->pass_headers)
    {
        prev->hide_headers_hash = conf->hide_headers_hash;
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Main configuration

namespace {

// The record is zeroed, which leaves the hash of response headers empty until
// zlv_http_upstream_init_main_conf() builds it.
void *
zlv_http_upstream_create_main_conf(zlv_conf_t *cf)
{
    auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_http_upstream_main_conf_t));
    if (umcf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&umcf->upstreams, cf->pool, 4, sizeof(zlv_http_upstream_srv_conf_t *))
        != ZLV_OK) {
        return nullptr;
    }

    return umcf;
}

// Runs when the main configuration is completed. It first prepares the balancer of every upstream,
// blocks as well as plain hosts, and then builds the hash through which response headers find
// their row in the table above.
char *
zlv_http_upstream_init_main_conf(zlv_conf_t *cf, void *conf)
{
    auto *umcf = (zlv_http_upstream_main_conf_t *) conf;

    auto **uscfp = (zlv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (zlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
        // A block whose directives chose a balancing method has set init_upstream; the others,
        // including records made by pass directives, get round robin.
        zlv_http_upstream_init_pt init = uscfp[i]->peer.init_upstream
                                             ? uscfp[i]->peer.init_upstream
                                             : zlv_http_upstream_init_round_robin;

        if (init(cf, uscfp[i]) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    zlv_array_t headers_in;

    if (zlv_array_init(&headers_in, cf->temp_pool, 32, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    for (zlv_http_upstream_header_t *header = zlv_http_upstream_headers_in; header->name.len;
         header++) {
        auto *hk = (zlv_hash_key_t *) zlv_array_push(&headers_in);
        if (hk == nullptr) {
            return ZLV_CONF_ERROR;
        }

        hk->key = header->name;
        hk->key_hash = zlv_hash_key_lc(header->name.data, header->name.len);
        // The value is the table row itself, so a successful lookup gives both handlers and both
        // offsets at once.
        hk->value = header;
    }

    zlv_hash_init_t hash;

    hash.hash = &umcf->headers_in_hash;
    hash.key = zlv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = zlv_align(64, zlv_cacheline_size);
    hash.name = (char *) "upstream_headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    if (zlv_hash_init(&hash, (zlv_hash_key_t *) headers_in.elts, headers_in.nelts) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// ---------------------------------------------------------------------------
// Variables

enum zlv_http_upstream_var_e {
    // These numbers are the `data` of the rows in the variable table and select a field in
    // zlv_http_upstream_states_variable(). ZLV_UPS_VAR_BYTES_SENT has no case of its own there and
    // is served by default, so a new number needs a case or it would print bytes_sent.
    ZLV_UPS_VAR_ADDR = 0,
    ZLV_UPS_VAR_STATUS,
    ZLV_UPS_VAR_CONNECT_TIME,
    ZLV_UPS_VAR_HEADER_TIME,
    ZLV_UPS_VAR_RESPONSE_TIME,
    ZLV_UPS_VAR_RESPONSE_LENGTH,
    ZLV_UPS_VAR_BYTES_RECEIVED,
    ZLV_UPS_VAR_BYTES_SENT
};

// Prints one value for each upstream tried during the request, in order. Attempts are joined by ",
// ", and a state without a peer acts as a divider printed as " : ". Two servers, a divider and a
// third server give "A, B : C". The first pass adds up an upper bound for the length, the second
// writes.
zlv_int_t
zlv_http_upstream_states_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    if (r->upstream_states == nullptr || r->upstream_states->nelts == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *state = (zlv_http_upstream_state_t *) r->upstream_states->elts;
    zlv_uint_t n = r->upstream_states->nelts;

    size_t len = 0;

    for (zlv_uint_t i = 0; i < n; i++) {
        switch (data) {
        case ZLV_UPS_VAR_ADDR:
            // Per state: the address and the two bytes of ", ", or the three bytes of " : " for a
            // divider.
            len += state[i].peer ? state[i].peer->len + 2 : 3;
            break;
        case ZLV_UPS_VAR_STATUS:
            // Three digits and the separator. A divider needs only three bytes and fits as well.
            len += 5;
            break;
        case ZLV_UPS_VAR_CONNECT_TIME:
        case ZLV_UPS_VAR_HEADER_TIME:
        case ZLV_UPS_VAR_RESPONSE_TIME:
            // Leaves 20 characters for the seconds, four for the point and the milliseconds, and
            // two for the separator.
            len += 26;
            break;
        default:
            // A signed 64-bit number takes at most 20 characters, and the separator two more.
            len += 22;
            break;
        }
    }

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->data = p;

    zlv_uint_t i = 0;

    for (;;) {
        switch (data) {
        case ZLV_UPS_VAR_ADDR:
            if (state[i].peer) {
                p = zlv_cpymem(p, state[i].peer->data, state[i].peer->len);
            }
            break;

        case ZLV_UPS_VAR_STATUS:
            // Status 0 means that this attempt has none, which is shown as "-" so that the
            // positions still match those of $upstream_addr.
            if (state[i].status) {
                p = zlv_sprintf(p, "%ui", state[i].status);
            } else {
                *p++ = '-';
            }
            break;

        case ZLV_UPS_VAR_CONNECT_TIME:
        case ZLV_UPS_VAR_HEADER_TIME:
        case ZLV_UPS_VAR_RESPONSE_TIME: {
            zlv_msec_t ms = data == ZLV_UPS_VAR_CONNECT_TIME  ? state[i].connect_time
                            : data == ZLV_UPS_VAR_HEADER_TIME ? state[i].header_time
                                                              : state[i].response_time;
            // The value -1 marks a time that was never taken, for instance the header time of a
            // server that gave no header. It must be tested before the conversion, since the clamp
            // below would turn it into 0.
            if (ms != (zlv_msec_t) -1) {
                zlv_msec_int_t t = (zlv_msec_int_t) ms;
                // A negative difference is shown as 0. After that 1234 ms are printed as "1.234"
                // and 7 ms as "0.007".
                t = zlv_max(t, 0);
                p = zlv_sprintf(p, "%T.%03M", (zlv_time_t) t / 1000, (zlv_msec_t) (t % 1000));
            } else {
                *p++ = '-';
            }
            break;
        }

        case ZLV_UPS_VAR_RESPONSE_LENGTH:
            p = zlv_sprintf(p, "%O", state[i].response_length);
            break;

        case ZLV_UPS_VAR_BYTES_RECEIVED:
            p = zlv_sprintf(p, "%O", state[i].bytes_received);
            break;

        default:
            p = zlv_sprintf(p, "%O", state[i].bytes_sent);
            break;
        }

        // i now stands on the next state, and the test below looks at that one to choose the
        // separator.
        if (++i == n) {
            break;
        }

        if (state[i].peer) {
            *p++ = ',';
            *p++ = ' ';

        } else {
            *p++ = ' ';
            *p++ = ':';
            *p++ = ' ';

            // The next state was a divider and has been written as " : ", so it is stepped over;
            // its own fields are not printed. If it was the last state, the value ends with the
            // divider.
            if (++i == n) {
                break;
            }
        }
    }

    // The real length, which is usually below the bound that was allocated.
    v->len = p - v->data;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_cache_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                        uintptr_t)
{
    // 0 means that the cache played no part. The codes start at 1 and the table of names at 0,
    // hence the subtraction below.
    if (r->upstream == nullptr || r->upstream->cache_status == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_uint_t n = r->upstream->cache_status - 1;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = zlv_http_cache_status[n].len;
    v->data = zlv_http_cache_status[n].data;

    return ZLV_OK;
}


// The validators of an expired entry, for the conditional request that
// revalidates it.
zlv_int_t
zlv_http_upstream_cache_last_modified_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                               uintptr_t)
{
    zlv_http_upstream_t *u = r->upstream;

    // The variable is found only when there is something to revalidate: revalidation is switched
    // on, the entry has expired and was actually read into buf, and it has a modification time,
    // where -1 stands for none. In any other case a conditional request could bring a 304 with no
    // stored body to go with it.
    if (u == nullptr || !u->conf->cache_revalidate || r->cache == nullptr
        || u->cache_status != ZLV_HTTP_CACHE_EXPIRED || r->cache->buf == nullptr
        || r->cache->last_modified == -1)
    {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *p = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_TIME_LEN);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->len = zlv_http_time(p, r->cache->last_modified) - p;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    return ZLV_OK;
}

// The counterpart for the entry's ETag, under the same conditions, with an empty tag in the place
// of the missing time. The value points into the cache object and is not copied.
zlv_int_t
zlv_http_upstream_cache_etag_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u == nullptr || !u->conf->cache_revalidate || r->cache == nullptr
        || u->cache_status != ZLV_HTTP_CACHE_EXPIRED || r->cache->buf == nullptr
        || r->cache->etag.len == 0)
    {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = r->cache->etag.len;
    v->data = r->cache->etag.data;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_cache_key_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    if (r->cache == nullptr || r->cache->keys.nelts == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *key = (zlv_str_t *) r->cache->keys.elts;
    size_t len = 0;

    for (zlv_uint_t i = 0; i < r->cache->keys.nelts; i++) {
        len += key[i].len;
    }

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->data = p;

    for (zlv_uint_t i = 0; i < r->cache->keys.nelts; i++) {
        p = zlv_cpymem(p, key[i].data, key[i].len);
    }

    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_cache_age_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    // Shows the Age line as the upstream sent it, unparsed. The parse handler records it even when
    // Age is ignored for caching, so the variable does not depend on that setting.
    if (r->upstream == nullptr || r->upstream->headers_in.age == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = r->upstream->headers_in.age->value.len;
    v->data = r->upstream->headers_in.age->value.data;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_header_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    if (r->upstream == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->escape = 0;

    // `data` is the full variable name and the last argument the length of its fixed beginning, 14
    // here. For "upstream_http_x_foo" the header looked for is thus named by "x_foo".
    return zlv_http_variable_unknown_header(r, v, (zlv_str_t *) data,
                                            &r->upstream->headers_in.headers.part,
                                            sizeof("upstream_http_") - 1);
}

zlv_int_t
zlv_http_upstream_trailer_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                   uintptr_t data)
{
    if (r->upstream == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // The same lookup among the trailers, which are kept in a list of their own and so do not mix
    // with header lines of the same name.
    return zlv_http_variable_unknown_header(r, v, (zlv_str_t *) data,
                                            &r->upstream->headers_in.trailers.part,
                                            sizeof("upstream_trailer_") - 1);
}

zlv_int_t
zlv_http_upstream_cookie_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    if (r->upstream == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *name = (zlv_str_t *) data;

    zlv_str_t cookie, s;
    // Cuts the fixed beginning off the variable name: "upstream_cookie_sid" has 19 characters, the
    // beginning 16, which leaves "sid". The cookie is then looked for in the Set-Cookie lines
    // chained by the parse handler.
    s.len = name->len - (sizeof("upstream_cookie_") - 1);
    s.data = name->data + sizeof("upstream_cookie_") - 1;

    if (zlv_http_parse_set_cookie_lines(r, r->upstream->headers_in.set_cookie, &s, &cookie)
        == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->len = cookie.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = cookie.data;

    return ZLV_OK;
}

// Every row is marked as not cacheable, because the values change while the request is processed,
// for example when the next upstream is tried. The rows with ZLV_HTTP_VAR_PREFIX stand for whole
// families: their handler gets the full name as `data` and takes the rest from it.
const zlv_http_variable_t zlv_http_upstream_vars[] = {

    {zlv_string("upstream_addr"), nullptr, zlv_http_upstream_states_variable, ZLV_UPS_VAR_ADDR,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_status"), nullptr, zlv_http_upstream_states_variable, ZLV_UPS_VAR_STATUS,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_connect_time"), nullptr, zlv_http_upstream_states_variable,
     ZLV_UPS_VAR_CONNECT_TIME, ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_header_time"), nullptr, zlv_http_upstream_states_variable,
     ZLV_UPS_VAR_HEADER_TIME, ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_response_time"), nullptr, zlv_http_upstream_states_variable,
     ZLV_UPS_VAR_RESPONSE_TIME, ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_response_length"), nullptr, zlv_http_upstream_states_variable,
     ZLV_UPS_VAR_RESPONSE_LENGTH, ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_bytes_received"), nullptr, zlv_http_upstream_states_variable,
     ZLV_UPS_VAR_BYTES_RECEIVED, ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_bytes_sent"), nullptr, zlv_http_upstream_states_variable,
     ZLV_UPS_VAR_BYTES_SENT, ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_cache_status"), nullptr, zlv_http_upstream_cache_status_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_cache_key"), nullptr, zlv_http_upstream_cache_key_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},

    {zlv_string("upstream_cache_last_modified"), nullptr,
     zlv_http_upstream_cache_last_modified_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("upstream_cache_etag"), nullptr, zlv_http_upstream_cache_etag_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("upstream_cache_age"), nullptr, zlv_http_upstream_cache_age_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("upstream_http_"), nullptr, zlv_http_upstream_header_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_PREFIX, 0},

    {zlv_string("upstream_trailer_"), nullptr, zlv_http_upstream_trailer_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_PREFIX, 0},

    {zlv_string("upstream_cookie_"), nullptr, zlv_http_upstream_cookie_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_PREFIX, 0},

    zlv_http_null_variable};

zlv_int_t
zlv_http_upstream_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_upstream_vars);
}

} // namespace

// ---------------------------------------------------------------------------
// Configuration pieces shared by the protocol modules

namespace {

// Every command is accepted here; the TLS library judges them when the
// context is made.
char *
zlv_http_upstream_ssl_conf_command_check(zlv_conf_t *, void *, void *)
{
    return ZLV_CONF_OK;
}

} // namespace

zlv_conf_post_t zlv_http_upstream_ssl_conf_command_post = {
    zlv_http_upstream_ssl_conf_command_check};

char *
zlv_http_upstream_ssl_password_file_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // The offset leads to the upstream settings embedded in a protocol module's location
    // configuration, so one function serves all modules that have such a directive.
    auto *ucf = (zlv_http_upstream_conf_t *) ((char *) conf + cmd->offset);

    return zlv_ssl_password_file(cf, &ucf->ssl_passwords);
}

namespace {

// Where the upstream TLS core finds every TLS setting of a module's level.
zlv_upstream_ssl_view_t
zlv_http_upstream_ssl_conf_view(zlv_http_upstream_conf_t *conf, zlv_http_upstream_ssl_conf_t *sc)
{
    // The shared view covers the settings inside the upstream configuration; the rest live in the
    // separate structure and are added here. The view holds only pointers, so both structures must
    // outlive it, and what is written through it lands in them.
    zlv_upstream_ssl_view_t v = zlv_http_upstream_ssl_view(conf);

    v.protocols = &sc->protocols;
    v.ciphers = &sc->ciphers;
    v.verify_depth = &sc->verify_depth;
    v.trusted_certificate = &sc->trusted_certificate;
    v.crl = &sc->crl;
    v.conf_commands = &sc->conf_commands;

    return v;
}

} // namespace

// Marks all TLS settings as not set, so that the merge can tell them from configured ones. It has
// to run when the location configuration is created, before any directive stores a value.
void
zlv_http_upstream_ssl_conf_unset(zlv_http_upstream_conf_t *conf, zlv_http_upstream_ssl_conf_t *sc)
{
    zlv_upstream_ssl_view_t v = zlv_http_upstream_ssl_conf_view(conf, sc);

    zlv_upstream_ssl_unset(&v);
}

// Merges a level's TLS settings with those of the level above by giving the shared TLS code a view
// of each. The views are local, but the results stay in conf and sc because the views point there.
zlv_int_t
zlv_http_upstream_merge_ssl(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                            zlv_http_upstream_ssl_conf_t *sc, zlv_http_upstream_conf_t *prev,
                            zlv_http_upstream_ssl_conf_t *psc, bool need, zlv_str_t *alpn)
{
    zlv_upstream_ssl_view_t v = zlv_http_upstream_ssl_conf_view(conf, sc);
    zlv_upstream_ssl_view_t pv = zlv_http_upstream_ssl_conf_view(prev, psc);

    return zlv_upstream_ssl_merge(cf, &v, &pv, need, alpn);
}

// Prepares the request headers that a protocol module sends: configured lines first, then the
// defaults whose names were not configured. Two results come out: a pair of scripts that compute
// the lengths and the bytes of the lines, and a hash of all names that were set.
zlv_int_t
zlv_http_upstream_init_headers(zlv_conf_t *cf, zlv_array_t *headers_source,
                               zlv_http_upstream_headers_t *headers, zlv_keyval_t *default_headers,
                               zlv_hash_init_t *names)
{
    // A hash with buckets has been built already, perhaps by a level that this one inherited from,
    // so the scripts and the hash are used as they are.
    if (headers->hash.buckets) {
        return ZLV_OK;
    }

    zlv_array_t headers_names;

    if (zlv_array_init(&headers_names, cf->temp_pool, 4, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_array_t headers_merged;

    if (zlv_array_init(&headers_merged, cf->temp_pool, 4, sizeof(zlv_keyval_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Element size 1 makes these plain byte buffers, as the code records appended to them differ
    // in size. 64 and 512 are only starting sizes.
    headers->lengths = zlv_array_create(cf->pool, 64, 1);
    if (headers->lengths == nullptr) {
        return ZLV_ERROR;
    }

    headers->values = zlv_array_create(cf->pool, 512, 1);
    if (headers->values == nullptr) {
        return ZLV_ERROR;
    }

    if (headers_source && headers_source != ZLV_CONF_UNSET_PTR) {
        auto *src = (zlv_keyval_t *) headers_source->elts;

        for (zlv_uint_t i = 0; i < headers_source->nelts; i++) {
            auto *s = (zlv_keyval_t *) zlv_array_push(&headers_merged);
            if (s == nullptr) {
                return ZLV_ERROR;
            }

            *s = src[i];
        }
    }

    // A default is added only if no configured line has its name in any case, so a configured line
    // replaces the default instead of being sent next to it. The defaults end with an empty key.
    for (zlv_keyval_t *h = default_headers; h->key.len; h++) {
        auto *src = (zlv_keyval_t *) headers_merged.elts;
        bool found = false;

        for (zlv_uint_t i = 0; i < headers_merged.nelts; i++) {
            if (zlv_strcasecmp(h->key.data, src[i].key.data) == 0) {
                found = true;
                break;
            }
        }

        if (found) {
            continue;
        }

        auto *s = (zlv_keyval_t *) zlv_array_push(&headers_merged);
        if (s == nullptr) {
            return ZLV_ERROR;
        }

        *s = *h;
    }

    // Fetched again after the last push, since the array may have moved while it grew.
    auto *src = (zlv_keyval_t *) headers_merged.elts;

    for (zlv_uint_t i = 0; i < headers_merged.nelts; i++) {
        auto *hk = (zlv_hash_key_t *) zlv_array_push(&headers_names);
        if (hk == nullptr) {
            return ZLV_ERROR;
        }

        hk->key = src[i].key;
        hk->key_hash = zlv_hash_key_lc(src[i].key.data, src[i].key.len);
        hk->value = (void *) 1;

        // An empty value switches a header off: its name is already in the hash but it gets no
        // script, so no line is produced. A configured empty value removes a default in this way
        // too.
        if (src[i].value.len == 0) {
            continue;
        }

        // The name is written as a constant into both scripts: here the record that yields its
        // length, below the one that copies its bytes. The two scripts have to describe the same
        // parts in the same order, or the buffer sized by the first would not fit what the second
        // writes.
        auto *copy = (zlv_http_script_copy_code_t *) zlv_array_push_n(
            headers->lengths, sizeof(zlv_http_script_copy_code_t));
        if (copy == nullptr) {
            return ZLV_ERROR;
        }

        copy->code = (zlv_http_script_code_pt) (void *) zlv_http_script_copy_len_code;
        copy->len = src[i].key.len;

        // The name's bytes follow directly after the record, so the size covers both; the helper
        // computes it so that the next record can be placed behind.
        size_t size = zlv_http_script_copy_size(src[i].key.len);

        copy = (zlv_http_script_copy_code_t *) zlv_array_push_n(headers->values, size);
        if (copy == nullptr) {
            return ZLV_ERROR;
        }

        copy->code = zlv_http_script_copy_code;
        copy->len = src[i].key.len;

        u_char *p = (u_char *) copy + sizeof(zlv_http_script_copy_code_t);
        zlv_memcpy(p, src[i].key.data, src[i].key.len);

        zlv_http_script_compile_t sc;
        zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

        // Appends the value's code to the same two arrays, right behind the name. The compiler
        // gets the addresses of the array pointers, and flushes collects the variables to be
        // evaluated anew for each request.
        sc.cf = cf;
        sc.source = &src[i].value;
        sc.flushes = &headers->flushes;
        sc.lengths = &headers->lengths;
        sc.values = &headers->values;

        if (zlv_http_script_compile(&sc) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // A null code ends this header in the lengths, and another does so in the values, so that
        // whoever runs the scripts can handle one header at a time and stop between them.
        auto *code = (uintptr_t *) zlv_array_push_n(headers->lengths, sizeof(uintptr_t));
        if (code == nullptr) {
            return ZLV_ERROR;
        }

        *code = (uintptr_t) nullptr;

        code = (uintptr_t *) zlv_array_push_n(headers->values, sizeof(uintptr_t));
        if (code == nullptr) {
            return ZLV_ERROR;
        }

        *code = (uintptr_t) nullptr;
    }

    // A second null in a row marks the end of the whole list. Two headers thus give: codes, null,
    // codes, null, null. Only the lengths need it, as they are walked to find out whether a
    // further header follows; with no headers at all it is the only entry.
    auto *code = (uintptr_t *) zlv_array_push_n(headers->lengths, sizeof(uintptr_t));
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    *code = (uintptr_t) nullptr;

    zlv_hash_init_t hash;

    // Only the sizes and the name for messages come from the caller. The rest is set here, so the
    // caller's structure stays unchanged and can be used for several header sets.
    hash.hash = &headers->hash;
    hash.key = zlv_hash_key_lc;
    hash.max_size = names->max_size;
    hash.bucket_size = names->bucket_size;
    hash.name = names->name;
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    return zlv_hash_init(&hash, (zlv_hash_key_t *) headers_names.elts, headers_names.nelts);
}
