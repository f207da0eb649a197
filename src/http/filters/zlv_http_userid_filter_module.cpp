// zlv_http_userid_filter_module.cpp -- identifies clients by a cookie that
// carries a 16-byte identifier (`userid`, `userid_service`, `userid_name`,
// `userid_domain`, `userid_path`, `userid_expires`, `userid_flags`,
// `userid_p3p`, `userid_mark`) and exposes it as $uid_got and $uid_set;
// $uid_reset forces a new identifier.
//
// The identifier is read from the Cookie header and the one to send is
// decided once per main request, by the header step or by whichever
// variable asks first; subrequests see the main request's context. A
// malformed cookie is logged and treated as absent, so the client gets a new
// identifier instead of an error. The sequences and the start value are per
// worker process; identifiers differ between workers by the pid in the
// start value.
#include "core/zlv_core.h"
#include "core/zlv_encode.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_userid_filter.h"

// Runs a header filter and three variable handlers over one per-request context. For a main
// request the filter calls zlv_http_userid_get_uid, zlv_http_userid_set_uid and
// zlv_http_userid_set_cookie in that order. $uid_got needs the first of these steps and $uid_set
// the first two, so both share their results with the filter through the context. In both
// identifier arrays a zero fourth word means there is no identifier. Directives fill a location
// configuration that is merged downwards, and the worker hook must compute the start value before
// the first identifier is made.
extern zlv_module_t zlv_http_userid_filter_module;

namespace {

// The order matters: tests of the form enable < ZLV_HTTP_USERID_V1 treat off and log alike as
// modes that send no cookie. A new mode that issues identifiers needs a number from
// ZLV_HTTP_USERID_V1 upwards.
constexpr zlv_uint_t ZLV_HTTP_USERID_OFF = 0;
constexpr zlv_uint_t ZLV_HTTP_USERID_LOG = 1;
constexpr zlv_uint_t ZLV_HTTP_USERID_V1 = 2;
constexpr zlv_uint_t ZLV_HTTP_USERID_ON = 3;

// Off has a bit of its own because a zero mask means unset when configurations are merged. An
// explicit off in a location is therefore nonzero and does not take the parent's flags.
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_OFF = 0x0002;
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_SECURE = 0x0004;
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_HTTPONLY = 0x0008;
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_SAMESITE = 0x0010;
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_SAMESITE_STRICT = 0x0020;
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_SAMESITE_LAX = 0x0040;
constexpr zlv_uint_t ZLV_HTTP_USERID_COOKIE_SAMESITE_NONE = 0x0080;

// 2037-12-31 23:55:55 GMT, the furthest date older clients accept.
constexpr zlv_time_t ZLV_HTTP_USERID_MAX_EXPIRES = 2145916555;

// Differs from 0, which means off, and from every character that userid_mark accepts, so unset,
// off and a real mark can be told apart.
constexpr zlv_uint_t ZLV_HTTP_USERID_MARK_UNSET = 255;

// The base64 text of the 16 identifier bytes without its two padding bytes.
constexpr size_t ZLV_HTTP_USERID_B64 = 22;

constexpr char ZLV_HTTP_USERID_EXPIRES_MAX[] = "; expires=Thu, 31-Dec-37 23:55:55 GMT";
constexpr char ZLV_HTTP_USERID_EXPIRES[] = "; expires=";

// One location's settings. The domain and path hold ready-made cookie attributes including their
// "; domain=" or "; path=" prefix, so building the cookie just copies them. A mark of 0 means no
// mark, and an expires of 0 means no expires attribute.
struct zlv_http_userid_conf_t {
    zlv_uint_t enable;
    zlv_uint_t flags;

    zlv_int_t service;

    zlv_str_t name;
    zlv_str_t domain;
    zlv_str_t path;
    zlv_str_t p3p;

    zlv_time_t expires;

    zlv_uint_t mark;
};

// Lives in the main request's pool and starts zeroed. The cookie field keeps the text as the
// client sent it, since the mark behind the 22 identifier characters is needed later. The reset
// field records that uid_set replaces a valid uid_got instead of repeating it.
struct zlv_http_userid_ctx_t {
    uint32_t uid_got[4];
    uint32_t uid_set[4];
    zlv_str_t cookie;
    zlv_uint_t reset;
};

char *zlv_http_userid_domain(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_userid_path(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_userid_expires(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_userid_p3p(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_userid_mark(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_userid_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_userid_init(zlv_conf_t *cf);
void *zlv_http_userid_create_conf(zlv_conf_t *cf);
char *zlv_http_userid_merge_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_userid_init_worker(zlv_cycle_t *cycle);

zlv_conf_enum_t zlv_http_userid_state[] = {{zlv_string("off"), ZLV_HTTP_USERID_OFF},
                                           {zlv_string("log"), ZLV_HTTP_USERID_LOG},
                                           {zlv_string("v1"), ZLV_HTTP_USERID_V1},
                                           {zlv_string("on"), ZLV_HTTP_USERID_ON},
                                           {zlv_null_string, 0}};

zlv_conf_bitmask_t zlv_http_userid_flags[] = {
    {zlv_string("off"), ZLV_HTTP_USERID_COOKIE_OFF},
    {zlv_string("secure"), ZLV_HTTP_USERID_COOKIE_SECURE},
    {zlv_string("httponly"), ZLV_HTTP_USERID_COOKIE_HTTPONLY},
    {zlv_string("samesite=strict"),
     ZLV_HTTP_USERID_COOKIE_SAMESITE | ZLV_HTTP_USERID_COOKIE_SAMESITE_STRICT},
    {zlv_string("samesite=lax"),
     ZLV_HTTP_USERID_COOKIE_SAMESITE | ZLV_HTTP_USERID_COOKIE_SAMESITE_LAX},
    {zlv_string("samesite=none"),
     ZLV_HTTP_USERID_COOKIE_SAMESITE | ZLV_HTTP_USERID_COOKIE_SAMESITE_NONE},
    {zlv_null_string, 0}};

constexpr zlv_uint_t ZLV_HTTP_USERID_ALL =
    ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF;

// Entries with an offsetof use a generic setter that writes that one field. The entries with
// offset 0 and a handler from this file receive the whole configuration and pick the field
// themselves.
zlv_command_t zlv_http_userid_commands[] = {

    {zlv_string("userid"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_userid_conf_t, enable), zlv_http_userid_state},

    {zlv_string("userid_service"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_userid_conf_t, service), nullptr},

    {zlv_string("userid_name"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_userid_conf_t, name), nullptr},

    {zlv_string("userid_domain"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_http_userid_domain,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("userid_path"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_http_userid_path,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("userid_expires"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_http_userid_expires,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("userid_flags"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE123, zlv_conf_set_bitmask_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_userid_conf_t, flags), zlv_http_userid_flags},

    {zlv_string("userid_p3p"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_http_userid_p3p,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("userid_mark"), ZLV_HTTP_USERID_ALL | ZLV_CONF_TAKE1, zlv_http_userid_mark,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_userid_filter_module_ctx = {
    zlv_http_userid_add_variables, // preconfiguration
    zlv_http_userid_init,          // postconfiguration
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    nullptr,                       // create server configuration
    nullptr,                       // merge server configuration
    zlv_http_userid_create_conf,   // create location configuration
    zlv_http_userid_merge_conf,    // merge location configuration
};

zlv_str_t zlv_http_userid_got = zlv_string("uid_got");
zlv_str_t zlv_http_userid_set = zlv_string("uid_set");
zlv_str_t zlv_http_userid_reset = zlv_string("uid_reset");

// Filled while variables are registered and used by zlv_http_userid_set_uid to read $uid_reset on
// each decision it has to make for a returning client.
zlv_uint_t zlv_http_userid_reset_index;

// Per worker process.
uint32_t zlv_http_userid_start_value;
// Both counters hold the value the next identifier will get, and are advanced right after use. V1
// runs 1, 0x101, 0x201 and so on; its low byte stays 1, so it cannot reach the zero that means no
// identifier, even after wrapping.
uint32_t zlv_http_userid_v1_seq = ZLV_HTTP_USERID_V1_START;
uint32_t zlv_http_userid_v2_seq = ZLV_HTTP_USERID_V2_START;

// The filter that was on top of the chain when this one was linked in; set in
// zlv_http_userid_init.
zlv_http_output_header_filter_pt zlv_http_next_header_filter;

// The main request's context, created and filled from the Cookie header
// on first use; none without memory.
zlv_http_userid_ctx_t *
zlv_http_userid_get_uid(zlv_http_request_t *r, zlv_http_userid_conf_t *conf)
{
    auto *ctx =
        (zlv_http_userid_ctx_t *) zlv_http_get_module_ctx(r->main, zlv_http_userid_filter_module);

    // The context also exists when the cookie was missing or malformed, so the header is parsed,
    // and a bad cookie logged, once per main request.
    if (ctx) {
        return ctx;
    }

    ctx = (zlv_http_userid_ctx_t *) zlv_pcalloc(r->main->pool, sizeof(zlv_http_userid_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }

    // Stored before parsing so that each early return below leaves a context with a zero uid_got
    // behind, which later callers read as "no identifier received".
    zlv_http_set_ctx(r->main, ctx, zlv_http_userid_filter_module);

    zlv_http_header_elt_t *cookie = zlv_http_parse_multi_header_lines(
        r->main, r->main->headers_in.cookie, &conf->name, &ctx->cookie);
    if (cookie == nullptr) {
        return ctx;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "uid cookie: \"%V\"", &ctx->cookie);

    // The decoder is given a fixed length of 22 below, so shorter text has to be turned away here
    // or it would be read past its end. Longer text is accepted: characters 23 and 24 normally
    // hold padding or the mark and are not decoded.
    if (ctx->cookie.len < ZLV_HTTP_USERID_B64) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "client sent too short userid cookie \"%V\"", &cookie->value);
        return ctx;
    }

    zlv_str_t src = {ZLV_HTTP_USERID_B64, ctx->cookie.data};
    zlv_str_t dst = {0, (u_char *) ctx->uid_got};

    // 22 characters decode to exactly the 16 bytes of uid_got.
    static_assert(zlv_base64_decoded_length(ZLV_HTTP_USERID_B64) >= 16
                  && (ZLV_HTTP_USERID_B64 * 6) / 8 == sizeof(ctx->uid_got));

    // Decoding goes to a local buffer because the length macro may round up past the 16 bytes of
    // uid_got. The 22 characters carry 132 bits, which is 16 bytes and 4 spare bits.
    u_char decoded[zlv_base64_decoded_length(ZLV_HTTP_USERID_B64)];
    dst.data = decoded;

    if (zlv_decode_base64(&dst, &src) == ZLV_ERROR || dst.len != sizeof(ctx->uid_got)) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "client sent invalid userid cookie \"%V\"", &cookie->value);
        zlv_memzero(ctx->uid_got, sizeof(ctx->uid_got));
        return ctx;
    }

    zlv_memcpy(ctx->uid_got, decoded, sizeof(ctx->uid_got));

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "uid: %08XD%08XD%08XD%08XD",
                  ctx->uid_got[0], ctx->uid_got[1], ctx->uid_got[2], ctx->uid_got[3]);

    return ctx;
}

// Decides the identifier to send: ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_http_userid_set_uid(zlv_http_request_t *r, zlv_http_userid_ctx_t *ctx,
                        zlv_http_userid_conf_t *conf)
{
    // An identifier already chosen is kept, so $uid_set and the Set-Cookie header agree and the
    // sequence advances at most once per request.
    if (ctx->uid_set[3] != 0) {
        return ZLV_OK;
    }

    // A returning client. $uid_reset decides between keeping its identifier and making a new one;
    // a client without an identifier skips this and gets a new one in any case.
    if (ctx->uid_got[3] != 0) {
        zlv_http_variable_value_t *vv =
            zlv_http_get_indexed_variable(r, zlv_http_userid_reset_index);
        // A missing value is an error and not "no reset", because the variable's own handler is
        // there to supply a default.
        if (vv == nullptr || vv->not_found) {
            return ZLV_ERROR;
        }

        // Empty and "0" keep the identifier. Anything else resets it: "1" does so silently, "log"
        // also writes a notice, and even "00" counts as a reset because its length is 2.
        if (vv->len == 0 || (vv->len == 1 && vv->data[0] == '0')) {
            // With no mark configured, or with the right mark already in place, nothing is sent
            // and uid_set stays zero. The length test guarantees that characters 22 and 23 exist.
            // With mark A, a cookie ending in "==" fails the comparison, while one ending in "A="
            // passes.
            if (conf->mark == 0
                || (ctx->cookie.len > ZLV_HTTP_USERID_B64 + 1
                    && ctx->cookie.data[ZLV_HTTP_USERID_B64] == conf->mark
                    && ctx->cookie.data[ZLV_HTTP_USERID_B64 + 1] == '='))
            {
                return ZLV_OK;
            }

            // The identifier is valid but lacks the configured mark, so the same identifier goes
            // out again with the mark. The next request then carries the mark and passes the test
            // above.
            zlv_memcpy(ctx->uid_set, ctx->uid_got, sizeof(ctx->uid_set));
            return ZLV_OK;
        }

        // Tells zlv_http_userid_set_cookie to encode uid_set; without it the old text from the
        // client would be sent back.
        ctx->reset = 1;

        if (vv->len == 3 && zlv_strncmp(vv->data, "log", 3) == 0) {
            zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0,
                          "userid cookie \"%V=%08XD%08XD%08XD%08XD\" was reset", &conf->name,
                          ctx->uid_got[0], ctx->uid_got[1], ctx->uid_got[2], ctx->uid_got[3]);
        }
    }

    // V1 words stay in host byte order and the service number defaults to 0. The v2 words further
    // down are stored in network order and fall back to the server's address.
    if (conf->enable == ZLV_HTTP_USERID_V1) {
        ctx->uid_set[0] = conf->service == ZLV_CONF_UNSET ? 0 : (uint32_t) conf->service;
        ctx->uid_set[1] = (uint32_t) zlv_time();
        ctx->uid_set[2] = zlv_http_userid_start_value;
        ctx->uid_set[3] = zlv_http_userid_v1_seq;
        zlv_http_userid_v1_seq = zlv_http_userid_v1_next(zlv_http_userid_v1_seq);
        return ZLV_OK;
    }

    // Without a service number the local address identifies the server. It is fetched before any
    // word is written, so a failure leaves uid_set empty and uses up no sequence number.
    if (conf->service == ZLV_CONF_UNSET) {
        zlv_connection_t *c = r->connection;

        if (zlv_connection_local_sockaddr(c, nullptr, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (c->local_sockaddr->sa_family == W32_AF_INET6) {
            // Four bytes are all that fit in the word, so an IPv6 address contributes its last
            // four, bytes 12 to 15.
            auto *sin6 = (w32_sockaddr_in6 *) c->local_sockaddr;
            zlv_memcpy(&ctx->uid_set[0], &sin6->sin6_addr.w32_s6_addr[12], 4);
        } else {
            auto *sin = (w32_sockaddr_in *) c->local_sockaddr;
            zlv_memcpy(&ctx->uid_set[0], &sin->sin_addr, 4);
        }

    } else {
        ctx->uid_set[0] = w32_htonl((uint32_t) conf->service);
    }

    // Network order makes the identifier's bytes the same on every host. The first v2 sequence
    // value, 0x03030302, is stored as the bytes 03 03 03 02.
    ctx->uid_set[1] = w32_htonl((uint32_t) zlv_time());
    ctx->uid_set[2] = w32_htonl(zlv_http_userid_start_value);
    ctx->uid_set[3] = w32_htonl(zlv_http_userid_v2_seq);
    zlv_http_userid_v2_seq = zlv_http_userid_v2_next(zlv_http_userid_v2_seq);

    return ZLV_OK;
}

// Appends a response header. The entry refers to the given texts without copying them, so they
// must live as long as the response: the callers pass literals, memory from the request pool or
// configuration text.
zlv_int_t
zlv_http_userid_add_header(zlv_http_request_t *r, zlv_str_t key, zlv_str_t value)
{
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->hash = 1;
    h->next = nullptr;
    h->key = key;
    h->value = value;
    h->lowcase_key = nullptr;

    return ZLV_OK;
}

zlv_int_t
zlv_http_userid_set_cookie(zlv_http_request_t *r, zlv_http_userid_ctx_t *ctx,
                           zlv_http_userid_conf_t *conf)
{
    // Adds up an upper bound, since the buffer is allocated once and written without further
    // checks. With the name "uid" and the default path this is 3 + 1 + 24 + 8 = 36 bytes. Every
    // optional part counted here must match a part written below under the same condition.
    size_t len =
        conf->name.len + 1 + zlv_base64_encoded_length(16) + conf->path.len + conf->domain.len;

    if (conf->expires) {
        // The fixed text is 37 bytes long. The two more leave room for a computed date that is
        // longer, such as one with a four-digit year.
        len += sizeof(ZLV_HTTP_USERID_EXPIRES_MAX) - 1 + 2;
    }

    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SECURE) {
        len += sizeof("; secure") - 1;
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_HTTPONLY) {
        len += sizeof("; httponly") - 1;
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SAMESITE_STRICT) {
        len += sizeof("; samesite=strict") - 1;
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SAMESITE_LAX) {
        len += sizeof("; samesite=lax") - 1;
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SAMESITE_NONE) {
        len += sizeof("; samesite=none") - 1;
    }

    auto *cookie = (u_char *) zlv_pnalloc(r->pool, len);
    if (cookie == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = zlv_cpymem(cookie, conf->name.data, conf->name.len);
    *p++ = '=';

    // A new identifier, for a client that had none or whose old one was reset, is encoded from
    // uid_set.
    if (ctx->uid_got[3] == 0 || ctx->reset) {
        zlv_str_t src = {sizeof(ctx->uid_set), (u_char *) ctx->uid_set};
        zlv_str_t dst = {0, p};

        zlv_encode_base64(&dst, &src);
        assert(dst.len == zlv_base64_encoded_length(16));

        p += dst.len;

        // Sixteen bytes encode to 22 characters and "==". The mark replaces the first padding
        // character, at position 22, which is where zlv_http_userid_set_uid looks for it.
        if (conf->mark) {
            *(p - 2) = (u_char) conf->mark;
        }

    } else {
        // An identifier that is merely being marked keeps the client's own 22 characters. This
        // branch is reached with a nonzero mark, because zlv_http_userid_set_uid leaves uid_set
        // empty for a kept identifier when no mark is configured.
        p = zlv_cpymem(p, ctx->cookie.data, ZLV_HTTP_USERID_B64);
        *p++ = (u_char) conf->mark;
        *p++ = '=';
    }

    // "max" is an absolute date with a ready text. Other nonzero values are offsets from now, and
    // 0 writes no attribute, which makes it a session cookie.
    if (conf->expires == ZLV_HTTP_USERID_MAX_EXPIRES) {
        p = zlv_cpymem(p, ZLV_HTTP_USERID_EXPIRES_MAX, sizeof(ZLV_HTTP_USERID_EXPIRES_MAX) - 1);

    } else if (conf->expires) {
        p = zlv_cpymem(p, ZLV_HTTP_USERID_EXPIRES, sizeof(ZLV_HTTP_USERID_EXPIRES) - 1);
        p = zlv_http_cookie_time(p, zlv_time() + conf->expires);
    }

    p = zlv_cpymem(p, conf->domain.data, conf->domain.len);
    p = zlv_cpymem(p, conf->path.data, conf->path.len);

    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SECURE) {
        p = zlv_cpymem(p, "; secure", sizeof("; secure") - 1);
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_HTTPONLY) {
        p = zlv_cpymem(p, "; httponly", sizeof("; httponly") - 1);
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SAMESITE_STRICT) {
        p = zlv_cpymem(p, "; samesite=strict", sizeof("; samesite=strict") - 1);
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SAMESITE_LAX) {
        p = zlv_cpymem(p, "; samesite=lax", sizeof("; samesite=lax") - 1);
    }
    if (conf->flags & ZLV_HTTP_USERID_COOKIE_SAMESITE_NONE) {
        p = zlv_cpymem(p, "; samesite=none", sizeof("; samesite=none") - 1);
    }

    // Checks that the sizing above and the writing agree; a part added to one and not the other
    // shows up here in builds with assertions.
    assert((size_t) (p - cookie) <= len);

    zlv_str_t value = {(size_t) (p - cookie), cookie};

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "uid cookie: \"%V\"", &value);

    if (zlv_http_userid_add_header(r, zlv_string("Set-Cookie"), value) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (conf->p3p.len) {
        if (zlv_http_userid_add_header(r, zlv_string("P3P"), conf->p3p) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_userid_filter(zlv_http_request_t *r)
{
    // Only the main request's header carries the cookie; a subrequest passes straight through.
    if (r != r->main) {
        return zlv_http_next_header_filter(r);
    }

    auto *conf =
        (zlv_http_userid_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_userid_filter_module);

    if (conf->enable < ZLV_HTTP_USERID_V1) {
        return zlv_http_next_header_filter(r);
    }

    zlv_http_userid_ctx_t *ctx = zlv_http_userid_get_uid(r, conf);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_http_userid_set_uid(r, ctx, conf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // No identifier was chosen because the client's present cookie is still good, so the response
    // goes on without a Set-Cookie or P3P header.
    if (ctx->uid_set[3] == 0) {
        return zlv_http_next_header_filter(r);
    }

    if (zlv_http_userid_set_cookie(r, ctx, conf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_http_next_header_filter(r);
}

// Formats an identifier as name=32 hex digits, eight per word. The words print as host integers,
// so on a little-endian host a v2 word shows its bytes reversed: service 1 is stored as 00 00 00
// 01 and appears as 01000000.
zlv_int_t
zlv_http_userid_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, zlv_str_t *name,
                         uint32_t *uid)
{
    // The sample text stands for "=" and 32 digits, 33 bytes in all. Its terminating zero is taken
    // off because the value is delimited by its length.
    size_t len = name->len + sizeof("=00001111222233334444555566667777") - 1;

    v->data = (u_char *) zlv_pnalloc(r->pool, len);
    if (v->data == nullptr) {
        return ZLV_ERROR;
    }

    v->len = (unsigned) len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    zlv_sprintf(v->data, "%V=%08XD%08XD%08XD%08XD", name, uid[0], uid[1], uid[2], uid[3]);

    return ZLV_OK;
}

zlv_int_t
zlv_http_userid_got_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *conf = (zlv_http_userid_conf_t *) zlv_http_get_module_loc_conf(
        r->main, zlv_http_userid_filter_module);

    // Unlike $uid_set, this variable also works in log mode, where identifiers are read but not
    // issued.
    if (conf->enable == ZLV_HTTP_USERID_OFF) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_userid_ctx_t *ctx = zlv_http_userid_get_uid(r->main, conf);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    if (ctx->uid_got[3] != 0) {
        return zlv_http_userid_variable(r->main, v, &conf->name, ctx->uid_got);
    }

    v->not_found = 1;
    return ZLV_OK;
}

// Asking for this variable can create the identifier: it runs the same decision as the header
// filter and may advance the sequence. The filter then finds uid_set filled and sends that value.
zlv_int_t
zlv_http_userid_set_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *conf = (zlv_http_userid_conf_t *) zlv_http_get_module_loc_conf(
        r->main, zlv_http_userid_filter_module);

    if (conf->enable < ZLV_HTTP_USERID_V1) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_http_userid_ctx_t *ctx = zlv_http_userid_get_uid(r->main, conf);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_http_userid_set_uid(r->main, ctx, conf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The client keeps its present identifier, so there is nothing to report as set.
    if (ctx->uid_set[3] == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    return zlv_http_userid_variable(r->main, v, &conf->name, ctx->uid_set);
}

// Gives the value $uid_reset has when the configuration assigned none. It has to count as found,
// since zlv_http_userid_set_uid fails the request on a missing value.
zlv_int_t
zlv_http_userid_reset_variable(zlv_http_request_t *, zlv_http_variable_value_t *v, uintptr_t)
{
    *v = zlv_http_variable_null_value;
    return ZLV_OK;
}

zlv_int_t
zlv_http_userid_add_variables(zlv_conf_t *cf)
{
    zlv_http_variable_t *var = zlv_http_add_variable(cf, &zlv_http_userid_got, 0);
    if (var == nullptr) {
        return ZLV_ERROR;
    }
    var->get_handler = zlv_http_userid_got_variable;

    var = zlv_http_add_variable(cf, &zlv_http_userid_set, 0);
    if (var == nullptr) {
        return ZLV_ERROR;
    }
    var->get_handler = zlv_http_userid_set_variable;

    // Of the three variables this one alone is registered as changeable, because the configuration
    // has to be able to give it a value.
    var = zlv_http_add_variable(cf, &zlv_http_userid_reset, ZLV_HTTP_VAR_CHANGEABLE);
    if (var == nullptr) {
        return ZLV_ERROR;
    }
    var->get_handler = zlv_http_userid_reset_variable;

    // The index lets zlv_http_userid_set_uid fetch the value at request time without a lookup by
    // name.
    zlv_int_t n = zlv_http_get_variable_index(cf, &zlv_http_userid_reset);
    if (n == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    zlv_http_userid_reset_index = (zlv_uint_t) n;

    return ZLV_OK;
}

// Marks each field as unset in its own way, so the merge can tell an omitted directive from one
// set to off or 0.
void *
zlv_http_userid_create_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_userid_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_userid_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // Strings and flags are zero: unset.
    conf->enable = ZLV_CONF_UNSET_UINT;
    conf->service = ZLV_CONF_UNSET;
    conf->expires = ZLV_CONF_UNSET;
    conf->mark = ZLV_HTTP_USERID_MARK_UNSET;

    return conf;
}

char *
zlv_http_userid_merge_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_userid_conf_t *) parent;
    auto *conf = (zlv_http_userid_conf_t *) child;

    zlv_conf_merge_uint_value(conf->enable, prev->enable, ZLV_HTTP_USERID_OFF);

    zlv_conf_merge_bitmask_value(conf->flags, prev->flags, ZLV_HTTP_USERID_COOKIE_OFF);

    zlv_conf_merge_str_value(conf->name, prev->name, "uid");
    zlv_conf_merge_str_value(conf->domain, prev->domain, "");
    // The default must carry the "; path=" prefix, as the merged text is copied into the cookie
    // unchanged.
    zlv_conf_merge_str_value(conf->path, prev->path, "; path=/");
    zlv_conf_merge_str_value(conf->p3p, prev->p3p, "");

    // The service number may stay unset after merging; zlv_http_userid_set_uid then picks 0 or the
    // local address, depending on the mode.
    zlv_conf_merge_value(conf->service, prev->service, ZLV_CONF_UNSET);
    zlv_conf_merge_sec_value(conf->expires, prev->expires, 0);

    // Merged by hand because the unset value is this file's own. An explicit off is 0 and is kept,
    // while an omitted mark takes the parent's, or 0 if that is unset too.
    if (conf->mark == ZLV_HTTP_USERID_MARK_UNSET) {
        conf->mark = prev->mark == ZLV_HTTP_USERID_MARK_UNSET ? 0 : prev->mark;
    }

    return ZLV_CONF_OK;
}

// "; <attr>=" + value in one allocation of the configuration pool.
char *
zlv_http_userid_prefixed(zlv_conf_t *cf, zlv_str_t *slot, const char *prefix, zlv_str_t *value)
{
    size_t plen = strlen(prefix);

    auto *p = (u_char *) zlv_pnalloc(cf->pool, plen + value->len);
    if (p == nullptr) {
        return ZLV_CONF_ERROR;
    }

    slot->data = p;
    slot->len = plen + value->len;

    p = zlv_cpymem(p, prefix, plen);
    zlv_memcpy(p, value->data, value->len);

    return ZLV_CONF_OK;
}

// "none" stores an empty text, which still counts as set.
bool
zlv_http_userid_none(zlv_str_t *slot, zlv_str_t *value)
{
    if (value->len == 4 && zlv_strncmp(value->data, "none", 4) == 0) {
        slot->len = 0;
        // The pointer must not be null: the duplicate checks test the data pointer and not the
        // length, so a second directive after "none" is still refused.
        slot->data = (u_char *) "";
        return true;
    }

    return false;
}

char *
zlv_http_userid_domain(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ucf = (zlv_http_userid_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // At this point the slot holds just what this same configuration block set; values from the
    // parent arrive later, in the merge.
    if (ucf->domain.data) {
        return (char *) "is duplicate";
    }

    if (zlv_http_userid_none(&ucf->domain, &value[1])) {
        return ZLV_CONF_OK;
    }

    return zlv_http_userid_prefixed(cf, &ucf->domain, "; domain=", &value[1]);
}

char *
zlv_http_userid_path(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ucf = (zlv_http_userid_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (ucf->path.data) {
        return (char *) "is duplicate";
    }

    return zlv_http_userid_prefixed(cf, &ucf->path, "; path=", &value[1]);
}

char *
zlv_http_userid_p3p(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ucf = (zlv_http_userid_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (ucf->p3p.data) {
        return (char *) "is duplicate";
    }

    if (zlv_http_userid_none(&ucf->p3p, &value[1])) {
        return ZLV_CONF_OK;
    }

    // The text is used as the whole value of the P3P header, so it needs no prefix and is not
    // copied.
    ucf->p3p = value[1];

    return ZLV_CONF_OK;
}

char *
zlv_http_userid_expires(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ucf = (zlv_http_userid_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // Compared with the unset value and not with 0, since "off" stores 0 and a directive after it
    // must still count as a duplicate.
    if (ucf->expires != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    if (value[1].len == 3 && zlv_strncmp(value[1].data, "max", 3) == 0) {
        ucf->expires = ZLV_HTTP_USERID_MAX_EXPIRES;
        return ZLV_CONF_OK;
    }

    if (value[1].len == 3 && zlv_strncmp(value[1].data, "off", 3) == 0) {
        ucf->expires = 0;
        return ZLV_CONF_OK;
    }

    zlv_int_t t = zlv_parse_time(&value[1], 1);
    // Tested before the conversion to zlv_time_t, so a failed parse leaves the field unset.
    if (t == ZLV_ERROR) {
        return (char *) "invalid value";
    }

    ucf->expires = (zlv_time_t) t;

    return ZLV_CONF_OK;
}

char *
zlv_http_userid_mark(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *ucf = (zlv_http_userid_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (ucf->mark != ZLV_HTTP_USERID_MARK_UNSET) {
        return (char *) "is duplicate";
    }

    if (value[1].len == 3 && zlv_strncmp(value[1].data, "off", 3) == 0) {
        ucf->mark = 0;
        return ZLV_CONF_OK;
    }

    // Text of any length other than 1 becomes 0, which lies outside the accepted ranges. Both ""
    // and "ab" thus end at the error below, and an empty value's data is not read.
    u_char c = value[1].len == 1 ? value[1].data[0] : 0;

    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '=') {
        ucf->mark = c;
        return ZLV_CONF_OK;
    }

    return (char *) "value must be \"off\" or a single letter, digit or \"=\"";
}

zlv_int_t
zlv_http_userid_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_userid_filter_module)) {
        return ZLV_OK;
    }

    // The old top must be saved before it is replaced. In the other order the filter would name
    // itself as the next one and call itself without end.
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_userid_filter;

    return ZLV_OK;
}

zlv_int_t
zlv_http_userid_init_worker(zlv_cycle_t *)
{
    zlv_timeval_t tp;
    zlv_gettimeofday(&tp);

    // The microseconds spread workers started in the same second.
    zlv_http_userid_start_value = (((uint32_t) tp.tv_usec / 20) << 16) | (uint32_t) zlv_pid;

    return ZLV_OK;
}

} // namespace

// The start value is computed in the init_process slot, after the workers have separated, so each
// takes its own time and pid. Doing it in an earlier hook would hand the same value to workers
// that inherit it.
zlv_module_t zlv_http_userid_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_userid_filter_module_ctx,
    zlv_http_userid_commands,
    ZLV_HTTP_MODULE,
    nullptr,                     // init_master
    nullptr,                     // init_module
    zlv_http_userid_init_worker, // init_process
    nullptr,                     // init_thread
    nullptr,                     // exit_thread
    nullptr,                     // exit_process
    nullptr,                     // exit_master
    ZLV_MODULE_V1_PADDING,
};
