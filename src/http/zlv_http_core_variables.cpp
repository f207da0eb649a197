// zlv_http_core_variables.cpp -- the variables of the HTTP core: request
// and response headers, addresses and ports, the request line and URI, file
// paths, counters and times, the settable limits ($args, $limit_rate) and
// the prefixes that reach any request header, response header, trailer,
// cookie or query argument by name. zlv_http_variables_add_core_vars
// registers the table below in its order.
//
// Every getter follows the variables contract: it either fills length and
// data (valid set, no_cacheable and not_found cleared, escape kept) or sets
// only not_found, and returns ZLV_ERROR only when memory or a service it
// calls fails.
//
// What is subtle:
// - Values point into request data (header lines, the URI, the peer's
//   address) wherever they can; only numbers, joined header chains, times
//   and copies of texts that change under the request (the cached times)
//   are allocated from the request pool.
// - The row's data word is an offset into the request record for the
//   getters that serve many fields, and the address of the full variable
//   name for prefixes (the binding pass puts it there).
// - Several getters answer differently while the body is read or after
//   the response went out; they carry NOCACHEABLE, or mark a single value
//   no_cacheable, so that a flushed read computes them again.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "event/zlv_event_openssl.h"
#include "http/zlv_http.h"

#include <openssl/rand.h>

#include <cstddef>
#include <string_view>

// --- small helpers ---

// Room for the printed numbers: offsets, seconds and sizes are 64-bit here.
constexpr size_t ZLV_HTTP_VAR_OFF_LEN = ZLV_INT64_LEN;
// Callers that print fixed text around the number add its length to this room themselves: the
// "seconds.millis" getters ask for 4 more bytes, for the dot and three digits, and the keep-alive
// getter for 8 more, for "timeout=". A changed format string needs its room changed along with it.
constexpr size_t ZLV_HTTP_VAR_TIME_LEN = ZLV_INT64_LEN;
constexpr size_t ZLV_HTTP_VAR_SIZE_LEN = ZLV_INT64_LEN;

// Fills a found value: the flags as the contract asks, escape untouched.
static void
zlv_http_variable_value(zlv_http_variable_value_t *v, const u_char *data, size_t len)
{
    // All four fields besides data are written on each call, so a slot that held an older answer
    // is fully replaced. The flags matter for order: no_cacheable is cleared here, so a getter
    // that wants it set has to do so after this call.
    v->len = (unsigned) len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    // The const is cast away only to fit the field. The bytes may be a string literal,
    // configuration text or request data, and nothing is copied, so whoever reads the value must
    // not write through this pointer and the bytes must outlive the value.
    v->data = (u_char *) data;
}

// Meant for literals such as "https" or "": they live as long as the process, so no pool memory is
// needed. An empty text still counts as a found value with length 0, which differs from not_found.
static void
zlv_http_variable_text(zlv_http_variable_value_t *v, std::string_view text)
{
    zlv_http_variable_value(v, (const u_char *) text.data(), text.size());
}

// A formatted number or time in a new buffer of `room` bytes.
static zlv_int_t
zlv_http_variable_printf(zlv_http_request_t *r, zlv_http_variable_value_t *v, size_t room,
                         const char *fmt, ...)
{
    // The buffer comes from the request pool and lives as long as the request, so nobody frees it.
    // On failure v is left untouched and the caller passes the error on.
    auto *p = (u_char *) zlv_pnalloc(r->pool, room);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    va_list args;
    va_start(args, fmt);
    // The end pointer p + room bounds the output, and the returned position gives the length. No
    // terminating zero is asked for, so the value must be used with its length.
    u_char *last = zlv_vslprintf(p, p + room, fmt, args);
    va_end(args);

    zlv_http_variable_value(v, p, (size_t) (last - p));

    return ZLV_OK;
}

// Milliseconds since `start` on the monotonic clock as "seconds.millis";
// a start in the future (a clock that stepped) reads as 0.
static zlv_int_t
zlv_http_variable_elapsed(zlv_http_request_t *r, zlv_http_variable_value_t *v, zlv_msec_t start)
{
    // The subtraction is done first and its result read as signed, so a start later than the
    // current time gives a negative number instead of a huge one, and the next line can clamp it
    // to 0.
    zlv_msec_int_t ms = (zlv_msec_int_t) (zlv_current_msec - start);
    ms = zlv_max(ms, 0);

    // The millisecond part is padded to three digits, because without the zeros 5 ms and 500 ms
    // would look alike. For example 1234 ms prints as "1.234" and 5 ms as "0.005".
    return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_TIME_LEN + 4, "%T.%03M",
                                    (zlv_time_t) (ms / 1000), (zlv_msec_t) (ms % 1000));
}

// A copy of a cached text, which moves on to the next slot under the
// request.
static zlv_int_t
zlv_http_variable_copy(zlv_http_request_t *r, zlv_http_variable_value_t *v, zlv_str_t text)
{
    // The text arrives by value, so its pointer and length belong together even if the cache moves
    // to another slot afterwards; the copy then keeps the bytes steady for as long as the request
    // lives.
    auto *p = (u_char *) zlv_pnalloc(r->pool, text.len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(p, text.data, text.len);
    zlv_http_variable_value(v, p, text.len);

    return ZLV_OK;
}

// A port in host order: empty for 0 (no port known).
static zlv_int_t
zlv_http_variable_port(zlv_http_request_t *r, zlv_http_variable_value_t *v, zlv_uint_t port)
{
    // Port 0 gives an empty but found value, not not_found, so the variable still expands to
    // nothing in a log line or header and no memory is allocated for it.
    if (port == 0) {
        zlv_http_variable_value(v, (const u_char *) "", 0);
        return ZLV_OK;
    }

    // The room is exactly 5 bytes, the longest decimal form of a 16-bit port. That is enough only
    // because callers pass ports, not arbitrary numbers.
    return zlv_http_variable_printf(r, v, sizeof("65535") - 1, "%ui", port);
}

// Reads the location configuration that the request has at this moment. It changes when a location
// is chosen or a rewrite restarts the lookup, so values derived from it can differ between two
// reads in one request.
static zlv_http_core_loc_conf_t *
zlv_http_variable_clcf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

// The server configuration supplies the server_name that both $server_name and the fallback of
// $host are built from.
static zlv_http_core_srv_conf_t *
zlv_http_variable_cscf(zlv_http_request_t *r)
{
    return (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
}

// Turns a table row's data word back into a reference to a request field. The type is chosen by
// the getter and nothing checks it against the offset: a row that pairs a string getter with the
// offset of a header pointer would compile and read garbage.
template <typename T>
static T &
zlv_http_variable_field(zlv_http_request_t *r, uintptr_t offset)
{
    return *(T *) ((u_char *) r + offset);
}

// Offsets of fields of the nested header records, from the request.
#define zlv_http_in_offset(field) \
    (offsetof(zlv_http_request_t, headers_in) + offsetof(zlv_http_headers_in_t, field))
// The two offsets are added because the header record is embedded in the request, not pointed to.
// The result is only meaningful relative to a request, so it must go to a getter that reads
// through zlv_http_variable_field.
#define zlv_http_out_offset(field) \
    (offsetof(zlv_http_request_t, headers_out) + offsetof(zlv_http_headers_out_t, field))

// --- request headers ---

// The chain of same-name lines that starts at the header pointer at
// `data`, deleted lines left out; one line is returned as it is, several
// are joined with `sep`.
static zlv_int_t
zlv_http_variable_headers_internal(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                   uintptr_t data, std::string_view sep)
{
    // The field holds the head of a chain linked by next, or null when there is no such header; a
    // null head skips the loop and ends as not found.
    auto *first = zlv_http_variable_field<zlv_http_header_elt_t *>(r, data);

    size_t len = 0;
    zlv_uint_t n = 0;
    zlv_http_header_elt_t *one = nullptr;

    // The first pass counts the live lines, sums their sizes with one separator each and remembers
    // the last live one. Lines with hash 0 are deleted and must be skipped in the same way in both
    // passes, or the length and the copy would disagree.
    for (zlv_http_header_elt_t *th = first; th; th = th->next) {
        if (th->hash == 0) {
            continue;
        }

        len += th->value.len + sep.size();
        one = th;
        n++;
    }

    if (n == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // A single live line is by far the cheapest case: the value points straight at the header's
    // bytes, wherever in the chain that line stands, and nothing is allocated.
    if (n == 1) {
        zlv_http_variable_value(v, one->value.data, one->value.len);
        return ZLV_OK;
    }

    // Each line was counted with a separator, but there is one fewer separator than lines. Values
    // "a" and "bc" joined by ", " count as 3 + 4 = 7, minus 2 gives 5, the length of "a, bc". With
    // n at least 2 here the subtraction cannot go below zero.
    len -= sep.size();

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // The value is set before the copy because p moves forward in the loop below; afterwards it
    // would point past the start of the joined text.
    zlv_http_variable_value(v, p, len);

    for (zlv_http_header_elt_t *th = first; th; th = th->next) {
        if (th->hash == 0) {
            continue;
        }

        p = zlv_cpymem(p, th->value.data, th->value.len);

        // n now counts the live lines still to copy. Reaching zero leaves the loop before a
        // separator is written, which keeps the copy within the length computed above even when
        // deleted lines follow the last live one.
        if (--n == 0) {
            break;
        }

        p = zlv_cpymem(p, sep.data(), sep.size());
    }

    return ZLV_OK;
}

// Serves request and response headers alike, since only the offset differs between rows. Repeated
// lines are joined with a comma and a space, the form in which HTTP lets a list-valued header be
// combined.
static zlv_int_t
zlv_http_variable_header(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_headers_internal(r, v, data, ", ");
}

// Cookie lines are joined with a semicolon and a space, the separator between pairs inside one
// Cookie header, so the result reads like a single line: "a=1" and "b=2" become "a=1; b=2".
static zlv_int_t
zlv_http_variable_cookies(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_headers_internal(r, v, data, "; ");
}

// The name after the prefix of a prefix variable's full name.
static zlv_str_t
zlv_http_variable_suffix(uintptr_t data, size_t prefix)
{
    auto *name = (zlv_str_t *) data;
    // The variable matched by its prefix, so its name is at least that long; equality is possible
    // and gives an empty suffix, which callers have to deal with. The returned string points into
    // the variable's name and is not a copy.
    assert(name->len >= prefix);

    return zlv_str_t{name->len - prefix, name->data + prefix};
}

// The whole variable name is handed over together with the number of bytes to skip, here 5 for
// "http_", so $http_x_token is looked up by "x_token". The search covers the header list itself
// and needs no dedicated pointer in the request record.
static zlv_int_t
zlv_http_variable_unknown_header_in(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                    uintptr_t data)
{
    return zlv_http_variable_unknown_header(r, v, (zlv_str_t *) data, &r->headers_in.headers.part,
                                            sizeof("http_") - 1);
}

// Same lookup over the response header list, skipping the 10 bytes of "sent_http_". Headers that
// exist only as fields or flags of the request, not as list entries, have table rows and getters
// of their own.
static zlv_int_t
zlv_http_variable_unknown_header_out(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    return zlv_http_variable_unknown_header(r, v, (zlv_str_t *) data, &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}

// Trailers are kept in a list separate from the response headers, so a name present in one is not
// found through the prefix of the other.
static zlv_int_t
zlv_http_variable_unknown_trailer_out(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t data)
{
    return zlv_http_variable_unknown_header(r, v, (zlv_str_t *) data, &r->headers_out.trailers.part,
                                            sizeof("sent_trailer_") - 1);
}

static zlv_int_t
zlv_http_variable_cookie(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_str_t name = zlv_http_variable_suffix(data, sizeof("cookie_") - 1);
    zlv_str_t cookie;

    // A bare "cookie_" leaves an empty name, and the check comes first so that no lookup is made
    // for it. The lookup receives the chain of Cookie lines and leaves the value's position and
    // length in cookie.
    if (name.len == 0
        || zlv_http_parse_multi_header_lines(r, r->headers_in.cookie, &name, &cookie) == nullptr)
    {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_value(v, cookie.data, cookie.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_argument(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_str_t name = zlv_http_variable_suffix(data, sizeof("arg_") - 1);
    zlv_str_t value;

    // An empty name is refused before the lookup. The row carries NOCACHEABLE because $args can be
    // assigned while the request runs, and a remembered argument would then belong to the old
    // query string.
    if (name.len == 0 || zlv_http_arg(r, name.data, name.len, &value) != ZLV_OK) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_value(v, value.data, value.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_content_length(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                 uintptr_t data)
{
    // While an unbuffered body is read the length known so far is the
    // client's word only, and it changes meaning once reading ends.
    if (r->reading_body) {
        // During reading the client's own header text is given, or not found if it sent none, as
        // with a chunked body.
        zlv_http_header_elt_t *h = r->headers_in.content_length;

        if (h) {
            zlv_http_variable_value(v, h->value.data, h->value.len);
        } else {
            v->not_found = 1;
        }

        // This must follow the branch above, because filling a value clears no_cacheable. Set
        // earlier, the flag would be lost and the interim answer would be kept after reading ends.
        v->no_cacheable = 1;
        return ZLV_OK;
    }

    if (r->discard_body) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // A negative length means that none is known, whereas 0 is a real length and prints as "0".
    // The number is printed from the parsed field, not taken from the header, so it also covers a
    // body whose length was learned by reading it.
    if (r->headers_in.content_length_n >= 0) {
        if (zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_OFF_LEN, "%O",
                                     r->headers_in.content_length_n)
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }

        v->no_cacheable = 1;
        return ZLV_OK;
    }

    v->not_found = 1;

    // A chunked body gets its length once it has been read.
    if (r->headers_in.chunked) {
        // Marks the not-found answer itself as temporary: a later read, after the body is in,
        // takes the numeric branch above and returns the real size.
        v->no_cacheable = 1;
    }

    return ZLV_OK;
}

// --- connection and addresses ---

static zlv_int_t
zlv_http_variable_host(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The host that came with the request is preferred; without one, as in an HTTP/1.0 request
    // that has no Host line, the configured server_name stands in. The result is therefore always
    // marked as found, though it is empty when server_name is empty too.
    if (r->headers_in.server.len) {
        zlv_http_variable_value(v, r->headers_in.server.data, r->headers_in.server.len);
        return ZLV_OK;
    }

    zlv_http_core_srv_conf_t *cscf = zlv_http_variable_cscf(r);
    zlv_http_variable_value(v, cscf->server_name.data, cscf->server_name.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_binary_remote_addr(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    // Gives the raw address bytes in network order, not text: 16 bytes for IPv6 and 4 for any
    // other family, which is read as IPv4. The short fixed form suits use as a key; the value
    // points into the connection's socket address.
    w32_sockaddr *sa = r->connection->sockaddr;

    if (sa->sa_family == W32_AF_INET6) {
        auto *sin6 = (w32_sockaddr_in6 *) sa;
        zlv_http_variable_value(v, sin6->sin6_addr.w32_s6_addr,
                                sizeof(sin6->sin6_addr.w32_s6_addr));
        return ZLV_OK;
    }

    auto *sin = (w32_sockaddr_in *) sa;
    zlv_http_variable_value(v, (u_char *) &sin->sin_addr, sizeof(sin->sin_addr));

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_remote_addr(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The text form of the address is already kept on the connection, so this getter formats
    // nothing and cannot fail.
    zlv_http_variable_value(v, r->connection->addr_text.data, r->connection->addr_text.len);
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_remote_port(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_port(r, v, zlv_inet_get_port(r->connection->sockaddr));
}

// data: offset of the address text inside zlv_proxy_protocol_t.
static zlv_int_t
zlv_http_variable_proxy_protocol_addr(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t data)
{
    zlv_proxy_protocol_t *pp = r->connection->proxy_protocol;

    // Without a proxy protocol header on the connection there is no record to offset into, so this
    // test has to come before the pointer arithmetic below. The same getter serves source and
    // destination addresses through two offsets.
    if (pp == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *addr = (zlv_str_t *) ((u_char *) pp + data);
    zlv_http_variable_value(v, addr->data, addr->len);

    return ZLV_OK;
}

// data: offset of the port inside zlv_proxy_protocol_t.
static zlv_int_t
zlv_http_variable_proxy_protocol_port(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t data)
{
    zlv_proxy_protocol_t *pp = r->connection->proxy_protocol;

    if (pp == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // The offset must name a 16-bit port field, as src_port and dst_port are read here. A port of
    // 0 in the record yields an empty value, which is distinct from the not-found answer given
    // when there is no record.
    return zlv_http_variable_port(r, v, *(uint16_t *) ((u_char *) pp + data));
}

static zlv_int_t
zlv_http_variable_proxy_protocol_tlv(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    zlv_str_t name = zlv_http_variable_suffix(data, sizeof("proxy_protocol_tlv_") - 1);
    zlv_str_t value;

    zlv_int_t rc = zlv_proxy_protocol_get_tlv(r->connection, &name, &value);

    // The lookup has three outcomes that must stay apart: an error fails the evaluation, a
    // declined lookup means that the header carried no such entry, and otherwise value has been
    // filled.
    if (rc == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    if (rc == ZLV_DECLINED) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_value(v, value.data, value.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_server_addr(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_str_t s;

    // s.len goes in as the capacity of the buffer and comes out as the length of the printed
    // address, so the value below has to use the updated length and not ZLV_SOCKADDR_STRLEN.
    s.len = ZLV_SOCKADDR_STRLEN;
    s.data = (u_char *) zlv_pnalloc(r->pool, s.len);
    if (s.data == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_connection_local_sockaddr(r->connection, &s, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_http_variable_value(v, s.data, s.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_server_port(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Called with no text buffer, since only the connection's local address is wanted. It has to
    // run before local_sockaddr is read on the next step, and its failure is reported as an error,
    // not as a missing port.
    if (zlv_connection_local_sockaddr(r->connection, nullptr, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_http_variable_port(r, v, zlv_inet_get_port(r->connection->local_sockaddr));
}

static zlv_int_t
zlv_http_variable_scheme(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The scheme follows from whether this connection itself uses TLS. Behind a proxy that ends
    // TLS and connects in plain text the answer is "http".
    zlv_http_variable_text(v, r->connection->ssl ? "https" : "http");
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_https(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Plain connections give an empty found value, so a condition that treats an empty string as
    // false works directly on $https.
    zlv_http_variable_text(v, r->connection->ssl ? "on" : "");
    return ZLV_OK;
}

// --- request line, URI and files ---

// data: offset of a zlv_str_t of the request; no bytes means not found.
static zlv_int_t
zlv_http_variable_request_str(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The test is on the pointer and not on the length: a string that was set but is empty is
    // found with length 0, while one with no bytes recorded is not found.
    auto &s = zlv_http_variable_field<zlv_str_t>(r, data);

    if (s.data == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_value(v, s.data, s.len);

    return ZLV_OK;
}

// The request line; a request that fails while its line is read has none
// recorded yet, and what arrived up to the line end stands for it (so an
// error page or log line shows what the client sent).
static zlv_int_t
zlv_http_variable_request_line(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    if (r->request_line.data == nullptr) {
        zlv_buf_t *b = r->header_in;
        u_char *s = r->request_start;

        // The start pointer is checked against the current input buffer before scanning from it.
        // If it does not lie between the buffer's start and its last received byte, the scan would
        // read memory that has nothing to do with the line.
        if (s == nullptr || b == nullptr || s < b->start || s > b->last) {
            v->not_found = 1;
            return ZLV_OK;
        }

        u_char *p = s;

        // Stops at the first CR or LF, or at the end of the received data, so a line cut off in
        // the middle is returned as far as it came. "GET /a" without a line end yields those 6
        // bytes.
        while (p < b->last && *p != CR && *p != LF) {
            p++;
        }

        // The result is stored in the request, so a second read takes the short path. It still
        // points into the input buffer.
        r->request_line.len = (size_t) (p - s);
        r->request_line.data = s;
    }

    zlv_http_variable_value(v, r->request_line.data, r->request_line.len);

    return ZLV_OK;
}

// The location's root as a full name in *root: the configured text, or the
// evaluated one (`reserved` bytes more) made full against the prefix.
static zlv_int_t
zlv_http_variable_root(zlv_http_request_t *r, zlv_str_t *root, size_t reserved)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_variable_clcf(r);

    // Without length codes the root contains nothing to evaluate and the configured string is
    // handed out directly. Those bytes belong to the configuration and are shared by requests, so
    // callers may read but not modify them.
    if (clcf->root_lengths == nullptr) {
        *root = clcf->root;
        return ZLV_OK;
    }

    // The two code arrays work as a pair, one computing the length and the other writing the text.
    // The reserved bytes are included in the resulting length: with 1 reserved, a root of 10
    // characters comes back as 11 and is cut to 10 before the name is made full.
    if (zlv_http_script_run(r, root, clcf->root_lengths->elts, reserved, clcf->root_values->elts)
        == nullptr)
    {
        return ZLV_ERROR;
    }

    // The reserved bytes are not part of the name.
    root->len -= reserved;

    if (zlv_get_full_name(r->pool, (zlv_str_t *) &zlv_cycle->prefix, root) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_document_root(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_str_t root;

    if (zlv_http_variable_root(r, &root, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_http_variable_value(v, root.data, root.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_realpath_root(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_str_t root;

    if (zlv_http_variable_root(r, &root, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The real-path operation wants a terminated name; the root text is
    // not always followed by a zero, so it gets a copy of its own.
    auto *path = (u_char *) zlv_pnalloc(r->pool, root.len + 1);
    if (path == nullptr) {
        return ZLV_ERROR;
    }

    // The zero goes into the one extra byte allocated above and is not counted in the value's
    // length. A copy is needed even in the plain case, since writing a terminator into the
    // configured root would change shared data.
    zlv_memcpy(path, root.data, root.len);
    path[root.len] = '\0';

    u_char resolved[ZLV_MAX_PATH];
    u_char *real = zlv_realpath(path, resolved);

    // Resolving needs the directory to be there, so a root that cannot be resolved fails the
    // evaluation with an error and is logged; it does not turn into not_found.
    if (real == nullptr) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, zlv_errno, zlv_realpath_n " \"%s\" failed",
                      path);
        return ZLV_ERROR;
    }

    // A result other than path lies in the buffer on this function's stack, which is gone after
    // the return, so it is copied to the request pool. If the call hands back path itself, that
    // memory is already in the pool and can be used as it is.
    if (real != path) {
        size_t len = zlv_strlen(real);
        u_char *copy = (u_char *) zlv_pnalloc(r->pool, len);
        if (copy == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(copy, real, len);
        zlv_http_variable_value(v, copy, len);
        return ZLV_OK;
    }

    zlv_http_variable_value(v, path, root.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_is_args(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Lets a URI be rebuilt as $uri$is_args$args without a dangling question mark: with arguments
    // "a=1" the middle part is "?", without any it is empty.
    zlv_http_variable_text(v, r->args.len ? "?" : "");
    return ZLV_OK;
}

// Setting $args replaces the arguments; the received target no longer
// says what the request asks for.
static void
zlv_http_variable_set_args(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Only the pointer and length are taken over, so the assigned bytes must stay valid for as
    // long as the request uses its arguments. $args, $query_string, $is_args and the $arg_
    // variables read them from here on, which is why their rows are NOCACHEABLE.
    r->args.len = v->len;
    r->args.data = v->data;
    r->valid_unparsed_uri = 0;
}

static zlv_int_t
zlv_http_variable_request_filename(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                   uintptr_t data)
{
    zlv_str_t path;
    size_t root;

    // Maps the URI through the location that is current now, with no extra bytes reserved. Both
    // the URI and the location may change during a request, hence the NOCACHEABLE row.
    if (zlv_http_map_uri_to_path(r, &path, &root, 0) == nullptr) {
        return ZLV_ERROR;
    }

    // Without the terminating zero.
    zlv_http_variable_value(v, path.data, path.len - 1);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_server_name(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // This is the configured name of the selected server, not what the client asked for; $host is
    // the variable that prefers the client's name.
    zlv_http_core_srv_conf_t *cscf = zlv_http_variable_cscf(r);
    zlv_http_variable_value(v, cscf->server_name.data, cscf->server_name.len);
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_request_method(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                 uintptr_t data)
{
    // The method is taken from the main request, so a subrequest reports the method the client
    // used. It is not found while no method has been recorded.
    zlv_str_t *name = &r->main->method_name;

    if (name->data == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_value(v, name->data, name->len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_remote_user(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The user name is stored in headers_in.user by this call, so it has to come before that field
    // is read. Declined means that no usable Basic credentials came with the request and becomes
    // not_found. The name is what the client claims; nothing here verifies the password.
    zlv_int_t rc = zlv_http_auth_basic_user(r);

    if (rc == ZLV_DECLINED) {
        v->not_found = 1;
        return ZLV_OK;
    }

    if (rc == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    zlv_http_variable_value(v, r->headers_in.user.data, r->headers_in.user.len);

    return ZLV_OK;
}

// --- request accounting ---

static zlv_int_t
zlv_http_variable_bytes_sent(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_OFF_LEN, "%O", r->connection->sent);
}

static zlv_int_t
zlv_http_variable_body_bytes_sent(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    // The connection's byte count includes the response header, so the header size is taken off:
    // 1250 bytes sent with a 250-byte header give 1000. Before the header has gone out the
    // difference can be negative, and the clamp turns that into 0.
    zlv_off_t sent = r->connection->sent - (zlv_off_t) r->header_size;
    sent = zlv_max(sent, 0);

    return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_OFF_LEN, "%O", sent);
}

static zlv_int_t
zlv_http_variable_pipe(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_http_variable_text(v, r->pipeline ? "p" : ".");
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_request_completion(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    zlv_http_variable_text(v, r->request_complete ? "OK" : "");
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_request_body(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_http_request_body_t *rb = r->request_body;

    // Three cases count as no body in memory: none was read, it has no buffers, or it was written
    // to a temporary file. In the last case $request_body_file names the file instead.
    if (rb == nullptr || rb->bufs == nullptr || rb->temp_file) {
        v->not_found = 1;
        return ZLV_OK;
    }

    size_t len = 0;

    for (zlv_chain_t *cl = rb->bufs; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;

        // Only a body held wholly in memory is given out.
        if (!zlv_buf_in_memory(b) && zlv_buf_size(b) != 0) {
            v->not_found = 1;
            return ZLV_OK;
        }

        if (zlv_buf_in_memory(b)) {
            len += (size_t) (b->last - b->pos);
        }
    }

    zlv_buf_t *first = rb->bufs->buf;

    // With a single buffer the value points straight into it and nothing is copied. The earlier
    // test for null bufs is what makes reading the first link valid.
    if (rb->bufs->next == nullptr) {
        zlv_http_variable_value(v, first->pos, len);
        return ZLV_OK;
    }

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_variable_value(v, p, len);

    // Walks the chain again with the same in-memory test as the counting loop, so the bytes copied
    // add up to exactly the length allocated: buffers of 3 and 4 bytes fill a block of 7.
    for (zlv_chain_t *cl = rb->bufs; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;

        if (zlv_buf_in_memory(b)) {
            p = zlv_cpymem(p, b->pos, (size_t) (b->last - b->pos));
        }
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_request_body_file(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                    uintptr_t data)
{
    // Found just when a temporary file exists, the case in which $request_body reports not found.
    // The name belongs to the file record and is not copied.
    if (r->request_body == nullptr || r->request_body->temp_file == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t *name = &r->request_body->temp_file->file.name;
    zlv_http_variable_value(v, name->data, name->len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_request_length(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                 uintptr_t data)
{
    // The counter grows while the request is being read, so the row is NOCACHEABLE and each
    // flushed read prints the current total.
    return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_OFF_LEN, "%O", r->request_length);
}

static zlv_int_t
zlv_http_variable_request_time(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_elapsed(r, v, r->start_msec);
}

// One identifier per request (and its subrequests, which share the
// value): 16 random bytes in hexadecimal.
static zlv_int_t
zlv_http_variable_request_id(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *id = (u_char *) zlv_pnalloc(r->pool, 32);
    if (id == nullptr) {
        return ZLV_ERROR;
    }

    u_char random[16];

    // RAND_bytes returns 1 on success; any other result is treated as a failure. Both branches
    // must fill exactly 32 characters: 16 bytes at two hex digits each, or four 32-bit numbers
    // padded to eight digits.
    if (RAND_bytes(random, sizeof(random)) == 1) {
        zlv_hex_dump(id, random, sizeof(random));

    } else {
        zlv_ssl_error(ZLV_LOG_ERR, r->connection->log, 0, "RAND_bytes() failed");

        zlv_sprintf(id, "%08xD%08xD%08xD%08xD", (uint32_t) zlv_random(), (uint32_t) zlv_random(),
                    (uint32_t) zlv_random(), (uint32_t) zlv_random());
    }

    // The length is fixed at 32 and no terminator is relied on. The row is cacheable on purpose:
    // computing the value again would produce a different identifier for the same request.
    zlv_http_variable_value(v, id, 32);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_status(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_uint_t status;

    // The order decides what a log shows. An error status wins over the status placed in the
    // response header; with neither, an HTTP/0.9 request, which has no status line, is given 9,
    // and anything else 0.
    if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else if (r->http_version == ZLV_HTTP_VERSION_9) {
        status = 9;

    } else {
        status = 0;
    }

    // Padding to three digits keeps the column width even for the two special cases: 9 prints as
    // "009" and 0 as "000".
    return zlv_http_variable_printf(r, v, ZLV_INT_T_LEN, "%03ui", status);
}

// --- response ---

static zlv_int_t
zlv_http_variable_sent_content_type(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                    uintptr_t data)
{
    // The content type is kept in its own field of the response record, so the generic lookup over
    // the header list is not used for it.
    if (r->headers_out.content_type.len == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_value(v, r->headers_out.content_type.data, r->headers_out.content_type.len);

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_sent_content_length(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t data)
{
    zlv_http_header_elt_t *h = r->headers_out.content_length;

    // An explicit header line is preferred and returned without a copy. Otherwise a known numeric
    // length is printed, 0 included, and a negative one means that the length is unknown, so the
    // variable is not found.
    if (h) {
        zlv_http_variable_value(v, h->value.data, h->value.len);
        return ZLV_OK;
    }

    if (r->headers_out.content_length_n >= 0) {
        return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_OFF_LEN, "%O",
                                        r->headers_out.content_length_n);
    }

    v->not_found = 1;

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_sent_location(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_http_header_elt_t *h = r->headers_out.location;

    // The dedicated pointer is tried first. If it is not set, the header may still stand in the
    // response list, and the search below finds it by name.
    if (h) {
        zlv_http_variable_value(v, h->value.data, h->value.len);
        return ZLV_OK;
    }

    // The shared lookup expects a full variable name and skips the prefix itself, so the constant
    // includes "sent_http_" and the comparison starts at "location". It is static because it is
    // the same for all requests.
    static zlv_str_t name = zlv_string("sent_http_location");

    return zlv_http_variable_unknown_header(r, v, &name, &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}

static zlv_int_t
zlv_http_variable_sent_last_modified(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    zlv_http_header_elt_t *h = r->headers_out.last_modified;

    if (h) {
        zlv_http_variable_value(v, h->value.data, h->value.len);
        return ZLV_OK;
    }

    // A negative time marks a response with no modification date. Time 0 is valid and formats as
    // the start of the Unix epoch.
    if (r->headers_out.last_modified_time < 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    auto *p = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_TIME_LEN);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // The formatter returns the position after its last byte, which gives the length; the buffer
    // has room for one HTTP date.
    u_char *last = zlv_http_time(p, r->headers_out.last_modified_time);
    zlv_http_variable_value(v, p, (size_t) (last - p));

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_sent_connection(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    // The status is tested before keepalive because a 101 response hands the connection to another
    // protocol, and the keepalive flag then says nothing about the header. The answer is derived
    // from request state and not read from the header list.
    if (r->headers_out.status == ZLV_HTTP_SWITCHING_PROTOCOLS) {
        zlv_http_variable_text(v, "upgrade");

    } else if (r->keepalive) {
        zlv_http_variable_text(v, "keep-alive");

    } else {
        zlv_http_variable_text(v, "close");
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_sent_keep_alive(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_variable_clcf(r);

    // Nothing is reported unless the connection will be kept and a positive header value is
    // configured. The timeout shown is keepalive_header, a setting separate from the
    // keepalive_timeout that the location step tests.
    if (!r->keepalive || clcf->keepalive_header <= 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    return zlv_http_variable_printf(r, v, sizeof("timeout=") - 1 + ZLV_HTTP_VAR_TIME_LEN,
                                    "timeout=%T", clcf->keepalive_header);
}

static zlv_int_t
zlv_http_variable_sent_transfer_encoding(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                         uintptr_t data)
{
    // Chunking is recorded as a flag on the request, so the value is the fixed word "chunked" or
    // not found.
    if (!r->chunked) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_variable_text(v, "chunked");

    return ZLV_OK;
}

// --- limits, connection, process and time ---

static zlv_int_t
zlv_http_variable_limit_rate(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Prints the limit in plain bytes whatever unit it was assigned in, so a value set as "1k"
    // reads back as a number without a suffix.
    return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_SIZE_LEN, "%uz", r->limit_rate);
}

// A value that is not a size is refused and the limit stays as it was.
static void
zlv_http_variable_set_limit_rate(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                 uintptr_t data)
{
    zlv_str_t s = {v->len, v->data};

    ssize_t rate = zlv_parse_size(&s);

    // The parser signals a bad size with ZLV_ERROR, and this has to be caught before the cast to
    // size_t below, which would turn a negative value into an enormous limit.
    if (rate == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "invalid $limit_rate \"%V\"", &s);
        return;
    }

    r->limit_rate = (size_t) rate;
    // Records that the rate was set explicitly, so a limit of 0 can be told apart from one that
    // was not assigned.
    r->limit_rate_set = 1;
}

static zlv_int_t
zlv_http_variable_connection(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The number identifies the connection and not the request, so requests that share a
    // kept-alive connection print the same value.
    return zlv_http_variable_printf(r, v, ZLV_ATOMIC_T_LEN, "%uA", r->connection->number);
}

static zlv_int_t
zlv_http_variable_connection_requests(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                      uintptr_t data)
{
    return zlv_http_variable_printf(r, v, ZLV_INT_T_LEN, "%ui", r->connection->requests);
}

static zlv_int_t
zlv_http_variable_connection_time(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                  uintptr_t data)
{
    // Uses the connection's start and not the request's, so on a reused connection this is at
    // least as large as $request_time and keeps growing from one request to the next.
    return zlv_http_variable_elapsed(r, v, r->connection->start_time);
}

static zlv_int_t
zlv_http_variable_version(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    zlv_http_variable_text(v, ZELVA_VERSION);
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_hostname(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Points at the host name held by the current cycle; nothing is copied or allocated.
    zlv_http_variable_value(v, zlv_cycle->hostname.data, zlv_cycle->hostname.len);
    return ZLV_OK;
}

static zlv_int_t
zlv_http_variable_pid(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_printf(r, v, ZLV_INT64_LEN, "%P", zlv_pid);
}

static zlv_int_t
zlv_http_variable_msec(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // Reads the cached time slot once and takes both seconds and milliseconds from it. Two
    // separate reads could straddle an update and combine the seconds of one moment with the
    // milliseconds of another.
    zlv_time_slot_t *tp = zlv_timeofday();

    return zlv_http_variable_printf(r, v, ZLV_HTTP_VAR_TIME_LEN + 4, "%T.%03M", tp->sec,
                                    (zlv_msec_t) zlv_time_msec(tp));
}

static zlv_int_t
zlv_http_variable_time_iso8601(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // The cached text is kept up to date elsewhere, so this getter does no date arithmetic; it
    // copies the current ISO 8601 form into the request pool.
    return zlv_http_variable_copy(r, v, zlv_cached_text(&zlv_cached_http_log_iso8601));
}

static zlv_int_t
zlv_http_variable_time_local(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    return zlv_http_variable_copy(r, v, zlv_cached_text(&zlv_cached_http_log_time));
}

// --- the table ---

#define ZLV_HTTP_VAR_C ZLV_HTTP_VAR_CHANGEABLE
// This flag belongs on rows whose source can change while the request runs, such as the URI, the
// arguments or the clock. Rows without it may keep their first answer, unless the getter marks
// that single value as no_cacheable.
#define ZLV_HTTP_VAR_N ZLV_HTTP_VAR_NOCACHEABLE
#define ZLV_HTTP_VAR_P ZLV_HTTP_VAR_PREFIX

// The data argument is cast so that one row form can carry 0 or a field offset. The name has to be
// a string literal, because zlv_string is used in a static initializer.
#define zlv_http_core_var(name, set, get, data, flags)           \
    {                                                            \
        zlv_string(name), set, get, (uintptr_t) (data), flags, 0 \
    }

// Each row ties a name to its getter and, for shared getters, to the field it reads, so the getter
// and the offset must fit together. Only args and limit_rate have setters, and both are
// CHANGEABLE. Names ending in an underscore are prefixes and need the PREFIX flag, or they would
// be taken as complete names. The null entry must stay last, since it marks the end.
zlv_http_variable_t zlv_http_core_variables[] = {
    zlv_http_core_var("http_host", nullptr, zlv_http_variable_header, zlv_http_in_offset(host), 0),
    zlv_http_core_var("http_user_agent", nullptr, zlv_http_variable_header,
                      zlv_http_in_offset(user_agent), 0),
    zlv_http_core_var("http_referer", nullptr, zlv_http_variable_header,
                      zlv_http_in_offset(referer), 0),
    zlv_http_core_var("http_via", nullptr, zlv_http_variable_header, zlv_http_in_offset(via), 0),
    zlv_http_core_var("http_x_forwarded_for", nullptr, zlv_http_variable_header,
                      zlv_http_in_offset(x_forwarded_for), 0),
    zlv_http_core_var("http_cookie", nullptr, zlv_http_variable_cookies, zlv_http_in_offset(cookie),
                      0),
    zlv_http_core_var("content_length", nullptr, zlv_http_variable_content_length, 0, 0),
    zlv_http_core_var("content_type", nullptr, zlv_http_variable_header,
                      zlv_http_in_offset(content_type), 0),
    zlv_http_core_var("host", nullptr, zlv_http_variable_host, 0, 0),
    zlv_http_core_var("binary_remote_addr", nullptr, zlv_http_variable_binary_remote_addr, 0, 0),
    zlv_http_core_var("remote_addr", nullptr, zlv_http_variable_remote_addr, 0, 0),
    zlv_http_core_var("remote_port", nullptr, zlv_http_variable_remote_port, 0, 0),
    zlv_http_core_var("proxy_protocol_addr", nullptr, zlv_http_variable_proxy_protocol_addr,
                      offsetof(zlv_proxy_protocol_t, src_addr), 0),
    zlv_http_core_var("proxy_protocol_port", nullptr, zlv_http_variable_proxy_protocol_port,
                      offsetof(zlv_proxy_protocol_t, src_port), 0),
    zlv_http_core_var("proxy_protocol_server_addr", nullptr, zlv_http_variable_proxy_protocol_addr,
                      offsetof(zlv_proxy_protocol_t, dst_addr), 0),
    zlv_http_core_var("proxy_protocol_server_port", nullptr, zlv_http_variable_proxy_protocol_port,
                      offsetof(zlv_proxy_protocol_t, dst_port), 0),
    zlv_http_core_var("proxy_protocol_tlv_", nullptr, zlv_http_variable_proxy_protocol_tlv, 0,
                      ZLV_HTTP_VAR_P),
    zlv_http_core_var("server_addr", nullptr, zlv_http_variable_server_addr, 0, 0),
    zlv_http_core_var("server_port", nullptr, zlv_http_variable_server_port, 0, 0),
    zlv_http_core_var("server_protocol", nullptr, zlv_http_variable_request_str,
                      offsetof(zlv_http_request_t, http_protocol), 0),
    zlv_http_core_var("scheme", nullptr, zlv_http_variable_scheme, 0, 0),
    zlv_http_core_var("https", nullptr, zlv_http_variable_https, 0, 0),
    zlv_http_core_var("request_uri", nullptr, zlv_http_variable_request_str,
                      offsetof(zlv_http_request_t, unparsed_uri), 0),
    zlv_http_core_var("uri", nullptr, zlv_http_variable_request_str,
                      offsetof(zlv_http_request_t, uri), ZLV_HTTP_VAR_N),
    zlv_http_core_var("document_uri", nullptr, zlv_http_variable_request_str,
                      offsetof(zlv_http_request_t, uri), ZLV_HTTP_VAR_N),
    zlv_http_core_var("request", nullptr, zlv_http_variable_request_line, 0, 0),
    zlv_http_core_var("document_root", nullptr, zlv_http_variable_document_root, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("realpath_root", nullptr, zlv_http_variable_realpath_root, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("query_string", nullptr, zlv_http_variable_request_str,
                      offsetof(zlv_http_request_t, args), ZLV_HTTP_VAR_N),
    zlv_http_core_var("args", zlv_http_variable_set_args, zlv_http_variable_request_str,
                      offsetof(zlv_http_request_t, args), ZLV_HTTP_VAR_C | ZLV_HTTP_VAR_N),
    zlv_http_core_var("is_args", nullptr, zlv_http_variable_is_args, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("request_filename", nullptr, zlv_http_variable_request_filename, 0,
                      ZLV_HTTP_VAR_N),
    zlv_http_core_var("server_name", nullptr, zlv_http_variable_server_name, 0, 0),
    zlv_http_core_var("request_method", nullptr, zlv_http_variable_request_method, 0,
                      ZLV_HTTP_VAR_N),
    zlv_http_core_var("remote_user", nullptr, zlv_http_variable_remote_user, 0, 0),
    zlv_http_core_var("bytes_sent", nullptr, zlv_http_variable_bytes_sent, 0, 0),
    zlv_http_core_var("body_bytes_sent", nullptr, zlv_http_variable_body_bytes_sent, 0, 0),
    zlv_http_core_var("pipe", nullptr, zlv_http_variable_pipe, 0, 0),
    zlv_http_core_var("request_completion", nullptr, zlv_http_variable_request_completion, 0, 0),
    zlv_http_core_var("request_body", nullptr, zlv_http_variable_request_body, 0, 0),
    zlv_http_core_var("request_body_file", nullptr, zlv_http_variable_request_body_file, 0, 0),
    zlv_http_core_var("request_length", nullptr, zlv_http_variable_request_length, 0,
                      ZLV_HTTP_VAR_N),
    zlv_http_core_var("request_time", nullptr, zlv_http_variable_request_time, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("request_id", nullptr, zlv_http_variable_request_id, 0, 0),
    zlv_http_core_var("status", nullptr, zlv_http_variable_status, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("sent_http_content_type", nullptr, zlv_http_variable_sent_content_type, 0, 0),
    zlv_http_core_var("sent_http_content_length", nullptr, zlv_http_variable_sent_content_length, 0,
                      0),
    zlv_http_core_var("sent_http_location", nullptr, zlv_http_variable_sent_location, 0, 0),
    zlv_http_core_var("sent_http_last_modified", nullptr, zlv_http_variable_sent_last_modified, 0,
                      0),
    zlv_http_core_var("sent_http_connection", nullptr, zlv_http_variable_sent_connection, 0, 0),
    zlv_http_core_var("sent_http_keep_alive", nullptr, zlv_http_variable_sent_keep_alive, 0, 0),
    zlv_http_core_var("sent_http_transfer_encoding", nullptr,
                      zlv_http_variable_sent_transfer_encoding, 0, 0),
    zlv_http_core_var("sent_http_cache_control", nullptr, zlv_http_variable_header,
                      zlv_http_out_offset(cache_control), 0),
    zlv_http_core_var("sent_http_link", nullptr, zlv_http_variable_header,
                      zlv_http_out_offset(link), 0),
    zlv_http_core_var("limit_rate", zlv_http_variable_set_limit_rate, zlv_http_variable_limit_rate,
                      0, ZLV_HTTP_VAR_C | ZLV_HTTP_VAR_N),
    zlv_http_core_var("connection", nullptr, zlv_http_variable_connection, 0, 0),
    zlv_http_core_var("connection_requests", nullptr, zlv_http_variable_connection_requests, 0, 0),
    zlv_http_core_var("connection_time", nullptr, zlv_http_variable_connection_time, 0,
                      ZLV_HTTP_VAR_N),
    zlv_http_core_var("zelva_version", nullptr, zlv_http_variable_version, 0, 0),
    zlv_http_core_var("hostname", nullptr, zlv_http_variable_hostname, 0, 0),
    zlv_http_core_var("pid", nullptr, zlv_http_variable_pid, 0, 0),
    zlv_http_core_var("msec", nullptr, zlv_http_variable_msec, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("time_iso8601", nullptr, zlv_http_variable_time_iso8601, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("time_local", nullptr, zlv_http_variable_time_local, 0, ZLV_HTTP_VAR_N),
    zlv_http_core_var("http_", nullptr, zlv_http_variable_unknown_header_in, 0, ZLV_HTTP_VAR_P),
    zlv_http_core_var("sent_http_", nullptr, zlv_http_variable_unknown_header_out, 0,
                      ZLV_HTTP_VAR_P),
    zlv_http_core_var("sent_trailer_", nullptr, zlv_http_variable_unknown_trailer_out, 0,
                      ZLV_HTTP_VAR_P),
    zlv_http_core_var("cookie_", nullptr, zlv_http_variable_cookie, 0, ZLV_HTTP_VAR_P),
    zlv_http_core_var("arg_", nullptr, zlv_http_variable_argument, 0,
                      ZLV_HTTP_VAR_P | ZLV_HTTP_VAR_N),

    zlv_http_null_variable};

// The added 1 is the terminating null entry, which the count leaves out. Adding or removing a row
// without adjusting ZLV_HTTP_CORE_VARIABLES_N stops the build here, before any code that relies on
// the count can run with a wrong one.
static_assert(sizeof(zlv_http_core_variables) / sizeof(zlv_http_core_variables[0])
                  == ZLV_HTTP_CORE_VARIABLES_N + 1,
              "the core table and its count agree");
