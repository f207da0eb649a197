// zlv_http_proxy_module.cpp -- `proxy_pass` and its sisters: a location
// passes its requests to an HTTP/1.0 or HTTP/1.1 server through the
// upstream framework.
//
// This file holds the module's configuration (70 directives, the header
// sets, the merge, the TLS client context), its content handler, the
// request builder with the chunked body filter for unbuffered bodies, the
// response parser (status line, header lines, 1xx and 101), the four body
// input filters, the Location/Refresh and Set-Cookie rewrites, and the
// five proxy variables.
//
// Subtle:
// - A header set is compiled once into length and value codes; per
//   request the lengths are summed first and the values written into a
//   buffer of exactly that size, so a value that grows between the two
//   passes (a non-cacheable variable) is caught by the engine's room check.
// - Header values and the request-target sent upstream may come from
//   variables that are decoded ($uri): a CR, LF or NUL in them would split
//   the request into two on a kept-alive upstream connection, so such a
//   request is refused with 400 rather than sent.
// - The body of a chunked response is cut in place: the data records are
//   shadows of the received buffer, and that buffer goes back to the pipe
//   only when its last shadow has been sent.
// - A close before the length announced, or inside a chunk, is reported
//   by the framework ("upstream prematurely closed connection"): the input
//   filters only keep the lengths right.
#include "http/upstream/zlv_http_proxy_module.h"
#include "http/zlv_http_file_cache.h"
#include "event/zlv_event_openssl.h"

// Passes a location's requests to an HTTP server by filling in the callbacks of the upstream
// framework. While the configuration is read, the directive handlers and the merge leave compiled
// header sets, rewrite rules and target parts in the location record. Per request, the handler
// allocates a context, installs the callbacks and has the client's body read; the framework then
// drives the cache key, the request builder, the response parsers and the body filters. The
// context carries the target, the body length, the HEAD and upgrade marks and the chunk state
// between them. A retry must go through zlv_http_proxy_reinit_request before new bytes are parsed.
extern zlv_module_t zlv_http_proxy_module;

namespace {

#define ZLV_HTTP_PROXY_COOKIE_SECURE          0x0001
#define ZLV_HTTP_PROXY_COOKIE_SECURE_ON       0x0002
#define ZLV_HTTP_PROXY_COOKIE_SECURE_OFF      0x0004
#define ZLV_HTTP_PROXY_COOKIE_HTTPONLY        0x0008
#define ZLV_HTTP_PROXY_COOKIE_HTTPONLY_ON     0x0010
#define ZLV_HTTP_PROXY_COOKIE_HTTPONLY_OFF    0x0020
#define ZLV_HTTP_PROXY_COOKIE_SAMESITE        0x0040
#define ZLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT 0x0080
#define ZLV_HTTP_PROXY_COOKIE_SAMESITE_LAX    0x0100
#define ZLV_HTTP_PROXY_COOKIE_SAMESITE_NONE   0x0200
#define ZLV_HTTP_PROXY_COOKIE_SAMESITE_OFF    0x0400

struct zlv_http_proxy_main_conf_t {
    // Lent to requests by address through u->caches, so the array must outlive them; it comes from
    // the configuration pool.
    zlv_array_t caches; // zlv_http_file_cache_t *
};

struct zlv_http_proxy_rewrite_t;

// Rewrites the part of *value that starts at prefix and is len bytes long. ZLV_OK means the value
// was changed, ZLV_DECLINED that the rule did not match and the next one may be tried, and
// ZLV_ERROR ends the request's rewriting.
typedef zlv_int_t (*zlv_http_proxy_rewrite_pt)(zlv_http_request_t *r, zlv_str_t *value,
                                               size_t prefix, size_t len,
                                               zlv_http_proxy_rewrite_t *pr);

struct zlv_http_proxy_rewrite_t {
    zlv_http_proxy_rewrite_pt handler;

    // Nothing but the handler tells which member is live: the regex handler reads regex, the
    // complex and domain handlers read complex. Set the handler and the member together.
    union {
        zlv_http_complex_value_t complex;
        zlv_http_regex_t *regex;
    } pattern;

    zlv_http_complex_value_t replacement;
};

// One proxy_cookie_flags line: a cookie name pattern and the flags for the cookies it matches. The
// regex field tells which union member is live. The flags are kept as complex values because they
// may hold variables, so they are evaluated and looked up per response.
struct zlv_http_proxy_cookie_flags_t {
    union {
        zlv_http_complex_value_t complex;
        zlv_http_regex_t *regex;
    } cookie;

    zlv_array_t flags_values;
    zlv_uint_t regex;
};

// The parts of a target URL, mostly slices of the URL string rather than copies, so that string
// must live as long as this record. The exceptions are the default port texts, which are literals,
// and a URI that had to be given a leading slash.
struct zlv_http_proxy_vars_t {
    zlv_str_t key_start;
    zlv_str_t schema;
    zlv_str_t host_header;
    zlv_str_t port;
    zlv_str_t uri;
};

using zlv_http_proxy_headers_t = zlv_http_upstream_headers_t;

// A location's settings. The target has two forms: a fixed URL fills upstream.upstream, vars, url
// and location, while a URL with variables fills proxy_lengths and proxy_values and is evaluated
// per request. Code tells the two apart by testing proxy_lengths for null.
struct zlv_http_proxy_loc_conf_t {
    zlv_http_upstream_conf_t upstream;

    zlv_array_t *body_flushes;
    zlv_array_t *body_lengths;
    zlv_array_t *body_values;
    zlv_str_t body_source;

    // Two compiled sets from the same proxy_set_header lines but with different defaults;
    // zlv_http_proxy_create_request takes headers_cache when the response may be cached, and
    // headers otherwise.
    zlv_http_proxy_headers_t headers;
    zlv_http_proxy_headers_t headers_cache;
    zlv_array_t *headers_source;

    zlv_array_t *proxy_lengths;
    zlv_array_t *proxy_values;

    zlv_array_t *redirects;
    zlv_array_t *cookie_domains;
    zlv_array_t *cookie_paths;
    zlv_array_t *cookie_flags;

    zlv_http_complex_value_t *method;
    // The location prefix that is cut off the request URI when proxy_pass has a URI part, and the
    // replacement text of the default redirect rule. Its length is zeroed for regex, named and
    // unnamed locations, which have no fixed prefix to cut.
    zlv_str_t location;
    zlv_str_t url;

    // Null value.data means no key was configured, and zlv_http_proxy_create_key then builds one
    // from the target.
    zlv_http_complex_value_t cache_key;

    zlv_http_proxy_vars_t vars;

    // Has three states while directives are read: unset, 1 once a proxy_redirect rule or "default"
    // was seen, and 0 after "off". The merge turns unset into the parent's value, or 1.
    zlv_flag_t redirect;
    zlv_flag_t http09;

    zlv_uint_t http_version;

    zlv_uint_t headers_hash_max_size;
    zlv_uint_t headers_hash_bucket_size;

    // Set for an https URL, and also for a URL with variables, whose scheme is not known until a
    // request comes. It says that TLS may be needed; for a URL with variables the choice for one
    // request is made in zlv_http_proxy_eval.
    zlv_uint_t ssl;
    zlv_http_upstream_ssl_conf_t ssl_conf;
};

// Per-request state, allocated zeroed by zlv_http_proxy_prepare and kept across retries.
// zlv_http_proxy_reinit_request resets only what belongs to parsing a response, so the target and
// the body length survive to the next server.
struct zlv_http_proxy_ctx_t {
    zlv_http_status_t status;
    zlv_http_chunked_t chunked;
    zlv_http_proxy_vars_t vars;
    // Length for the Content-Length header sent upstream; a negative value means that no length is
    // to be announced, and the variable then reports itself as not found.
    zlv_off_t internal_body_length;

    // Buffers that hold chunk framing for the streamed body. They wait in busy until they have
    // been sent, then return to free for the next call.
    zlv_chain_t *free;
    zlv_chain_t *busy;

    // Set when the method sent upstream is HEAD, which is what decides that the response has no
    // body, whatever method the client used.
    unsigned head : 1;
    unsigned internal_chunked : 1;
    // Tells the output filter that the request header has already gone by, so that it is not
    // wrapped in a chunk and later buffers are.
    unsigned header_sent : 1;
    // Set when a non-empty Upgrade header was written to the upstream request; without it a 101
    // answer is refused.
    unsigned upgrade : 1;
};

zlv_int_t zlv_http_proxy_eval(zlv_http_request_t *r, zlv_http_proxy_ctx_t *ctx,
                              zlv_http_proxy_loc_conf_t *plcf);
zlv_int_t zlv_http_proxy_create_key(zlv_http_request_t *r);
zlv_int_t zlv_http_proxy_create_request(zlv_http_request_t *r);
zlv_int_t zlv_http_proxy_reinit_request(zlv_http_request_t *r);
zlv_int_t zlv_http_proxy_body_output_filter(void *data, zlv_chain_t *in);
zlv_int_t zlv_http_proxy_process_status_line(zlv_http_request_t *r);
zlv_int_t zlv_http_proxy_process_header(zlv_http_request_t *r);
zlv_int_t zlv_http_proxy_input_filter_init(void *data);
zlv_int_t zlv_http_proxy_copy_filter(zlv_event_pipe_t *p, zlv_buf_t *buf);
zlv_int_t zlv_http_proxy_chunked_filter(zlv_event_pipe_t *p, zlv_buf_t *buf);
zlv_int_t zlv_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes);
zlv_int_t zlv_http_proxy_non_buffered_chunked_filter(void *data, ssize_t bytes);

zlv_int_t zlv_http_proxy_host_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                       uintptr_t data);
zlv_int_t zlv_http_proxy_port_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                       uintptr_t data);
zlv_int_t zlv_http_proxy_add_x_forwarded_for_variable(zlv_http_request_t *r,
                                                      zlv_http_variable_value_t *v, uintptr_t data);
zlv_int_t zlv_http_proxy_internal_body_length_variable(zlv_http_request_t *r,
                                                       zlv_http_variable_value_t *v,
                                                       uintptr_t data);
zlv_int_t zlv_http_proxy_internal_chunked_variable(zlv_http_request_t *r,
                                                   zlv_http_variable_value_t *v, uintptr_t data);
zlv_int_t zlv_http_proxy_rewrite_redirect(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                          size_t prefix);
zlv_int_t zlv_http_proxy_rewrite_cookie(zlv_http_request_t *r, zlv_http_header_elt_t *h);

zlv_int_t zlv_http_proxy_add_variables(zlv_conf_t *cf);
void *zlv_http_proxy_create_main_conf(zlv_conf_t *cf);
void *zlv_http_proxy_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_proxy_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);

char *zlv_http_proxy_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_proxy_redirect(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_proxy_cookie_domain(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_proxy_cookie_path(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_proxy_cookie_flags(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);


zlv_conf_enum_t zlv_http_proxy_http_version[] = {{zlv_string("1.0"), ZLV_HTTP_VERSION_10},
                                                 {zlv_string("1.1"), ZLV_HTTP_VERSION_11},
                                                 {zlv_null_string, 0}};

#define ZLV_PROXY_LOC (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF)
#define zlv_plcf(f)   offsetof(zlv_http_proxy_loc_conf_t, f)
// The upstream record is nested in the location record, so its fields are addressed by their
// offset from the outer one, which is the base the slot setters are given.
#define zlv_pucf(f)   offsetof(zlv_http_proxy_loc_conf_t, upstream.f)

// Entries with a slot setter write straight into the field at the given offset. Entries with a
// handler of this module pass offset 0 and work on the whole location record, because they must
// check for duplicates or fill several fields at once.
zlv_command_t zlv_http_proxy_commands[] = {

    ZLV_HTTP_UPSTREAM_COMMANDS("proxy", zlv_http_proxy_loc_conf_t,
                               zlv_http_upstream_next_upstream_masks),

    {zlv_string("proxy_pass"),
     ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF | ZLV_HTTP_LIMIT_EXCEPT_CONF | ZLV_CONF_TAKE1,
     zlv_http_proxy_pass, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("proxy_redirect"), ZLV_PROXY_LOC | ZLV_CONF_TAKE12, zlv_http_proxy_redirect,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("proxy_cookie_domain"), ZLV_PROXY_LOC | ZLV_CONF_TAKE12,
     zlv_http_proxy_cookie_domain, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("proxy_cookie_path"), ZLV_PROXY_LOC | ZLV_CONF_TAKE12, zlv_http_proxy_cookie_path,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("proxy_cookie_flags"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1234,
     zlv_http_proxy_cookie_flags, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("proxy_send_lowat"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_pucf(send_lowat), &zlv_http_upstream_lowat_post},

    {zlv_string("proxy_set_header"), ZLV_PROXY_LOC | ZLV_CONF_TAKE2, zlv_conf_set_keyval_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(headers_source), nullptr},

    {zlv_string("proxy_headers_hash_max_size"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(headers_hash_max_size), nullptr},

    {zlv_string("proxy_headers_hash_bucket_size"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(headers_hash_bucket_size), nullptr},

    {zlv_string("proxy_set_body"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(body_source), nullptr},

    {zlv_string("proxy_method"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1, zlv_http_set_complex_value_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(method), nullptr},

    ZLV_HTTP_UPSTREAM_CACHE_COMMANDS("proxy", zlv_http_proxy_loc_conf_t, cache_key,
                                     zlv_http_proxy_main_conf_t, zlv_http_proxy_module,
                                     zlv_http_upstream_next_upstream_masks),

    {zlv_string("proxy_cache_convert_head"), ZLV_PROXY_LOC | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_pucf(cache_convert_head), nullptr},

    {zlv_string("proxy_http_version"), ZLV_PROXY_LOC | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(http_version), &zlv_http_proxy_http_version},

    {zlv_string("proxy_allow_http09"), ZLV_PROXY_LOC | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_plcf(http09), nullptr},

    {zlv_string("proxy_allow_duplicate_chunked"), ZLV_PROXY_LOC | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_pucf(allow_duplicate_chunked), nullptr},

    ZLV_HTTP_UPSTREAM_SSL_COMMANDS("proxy", zlv_http_proxy_loc_conf_t),


    zlv_null_command};

zlv_http_module_t zlv_http_proxy_module_ctx = {
    zlv_http_proxy_add_variables,    // preconfiguration
    nullptr,                         // postconfiguration
    zlv_http_proxy_create_main_conf, // create main configuration
    nullptr,                         // init main configuration
    nullptr,                         // create server configuration
    nullptr,                         // merge server configuration
    zlv_http_proxy_create_loc_conf,  // create location configuration
    zlv_http_proxy_merge_loc_conf,   // merge location configuration
};

// Both version strings end the request line themselves and have the same length.
// zlv_http_proxy_create_request relies on that: it sizes the line with the 1.0 string whichever is
// written, so a version text of another length must change the sum too.
const char zlv_http_proxy_version[] = " HTTP/1.0" CRLF;
const char zlv_http_proxy_version_11[] = " HTTP/1.1" CRLF;

// Defaults that proxy_set_header lines may override. An empty value does work too: the name enters
// the hash, so the client's header is not passed on, and the empty result keeps it from being
// sent. Content-Length and Transfer-Encoding do not both appear, since marking the body as chunked
// also sets its length to -1, which leaves the length variable empty.
zlv_keyval_t zlv_http_proxy_headers[] = {
    {zlv_string("Host"), zlv_string("$proxy_host")},
    {zlv_string("Connection"), zlv_string("close")},
    {zlv_string("Content-Length"), zlv_string("$proxy_internal_body_length")},
    {zlv_string("Transfer-Encoding"), zlv_string("$proxy_internal_chunked")},
    {zlv_string("TE"), zlv_string("")},
    {zlv_string("Keep-Alive"), zlv_string("")},
    {zlv_string("Expect"), zlv_string("")},
    {zlv_string("Upgrade"), zlv_string("")},
    {zlv_null_string, zlv_null_string}};

// Used when the response may be cached. The client's conditions and ranges are dropped, because a
// stored answer must be whole and fit other clients; the validators of the cached copy take their
// place, so that the upstream can answer 304 for it.
zlv_keyval_t zlv_http_proxy_cache_headers[] = {
    {zlv_string("Host"), zlv_string("$proxy_host")},
    {zlv_string("Connection"), zlv_string("close")},
    {zlv_string("Content-Length"), zlv_string("$proxy_internal_body_length")},
    {zlv_string("Transfer-Encoding"), zlv_string("$proxy_internal_chunked")},
    {zlv_string("TE"), zlv_string("")},
    {zlv_string("Keep-Alive"), zlv_string("")},
    {zlv_string("Expect"), zlv_string("")},
    {zlv_string("Upgrade"), zlv_string("")},
    {zlv_string("If-Modified-Since"), zlv_string("$upstream_cache_last_modified")},
    {zlv_string("If-Unmodified-Since"), zlv_string("")},
    {zlv_string("If-None-Match"), zlv_string("$upstream_cache_etag")},
    {zlv_string("If-Match"), zlv_string("")},
    {zlv_string("Range"), zlv_string("")},
    {zlv_string("If-Range"), zlv_string("")},
    {zlv_null_string, zlv_null_string}};

// Response headers kept from the client by default; the merge turns the list into a hash. Date and
// Server describe the upstream server, and the X-Accel headers are directions to the proxy rather
// than to the client.
zlv_str_t zlv_http_proxy_hide_headers[] = {zlv_string("Date"),
                                           zlv_string("Server"),
                                           zlv_string("X-Pad"),
                                           zlv_string("X-Accel-Expires"),
                                           zlv_string("X-Accel-Redirect"),
                                           zlv_string("X-Accel-Limit-Rate"),
                                           zlv_string("X-Accel-Buffering"),
                                           zlv_string("X-Accel-Charset"),
                                           zlv_null_string};

// The host, port, length and chunked values come from the request context, which exists only once
// the handler has run, so they are marked non-cacheable and an early reading does not stick. The
// forwarded-for list depends only on the client's headers and address and can be cached.
const zlv_http_variable_t zlv_http_proxy_vars[] = {

    {zlv_string("proxy_host"), nullptr, zlv_http_proxy_host_variable, 0,
     ZLV_HTTP_VAR_CHANGEABLE | ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("proxy_port"), nullptr, zlv_http_proxy_port_variable, 0,
     ZLV_HTTP_VAR_CHANGEABLE | ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("proxy_add_x_forwarded_for"), nullptr, zlv_http_proxy_add_x_forwarded_for_variable,
     0, ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("proxy_internal_body_length"), nullptr,
     zlv_http_proxy_internal_body_length_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    {zlv_string("proxy_internal_chunked"), nullptr, zlv_http_proxy_internal_chunked_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    zlv_http_null_variable};

zlv_path_init_t zlv_http_proxy_temp_path = {zlv_string("temp/proxy_temp"), {1, 2, 0}};

} // namespace

zlv_module_t zlv_http_proxy_module = {
    ZLV_MODULE_V1,
    &zlv_http_proxy_module_ctx,
    zlv_http_proxy_commands,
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

// ---------------------------------------------------------------------------
// The content handler

} // namespace

// Sets up the upstream of a request without touching the client's body. It returns ZLV_OK or a 500
// status. The order matters: the upstream record must exist before zlv_http_proxy_eval writes the
// scheme and the TLS flag into it, and the callbacks find their state through the context set
// here.
zlv_int_t
zlv_http_proxy_prepare(zlv_http_request_t *r)
{
    if (zlv_http_upstream_create(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_proxy_ctx_t));
    if (ctx == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Set before the target is worked out, so that variables in the proxy_pass URL which ask for
    // the context find one, though its fields are still zero then.
    zlv_http_set_ctx(r, ctx, zlv_http_proxy_module);

    auto *plcf =
        (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

    zlv_http_upstream_t *u = r->upstream;

    // With a fixed URL everything was parsed at configuration time and is only copied. With
    // variables the URL is evaluated and parsed now, and the scheme in it also decides about TLS.
    if (plcf->proxy_lengths == nullptr) {
        ctx->vars = plcf->vars;
        u->schema = plcf->vars.schema;
        u->ssl = plcf->ssl != 0;

    } else {
        if (zlv_http_proxy_eval(r, ctx, plcf) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // Marks the buffers this module puts into the output. The unbuffered chunked filter stamps the
    // same tag on its records, which is how they can be recognized as the module's own and reused.
    u->output.tag = (zlv_buf_tag_t) &zlv_http_proxy_module;

    u->conf = &plcf->upstream;

    auto *pmcf =
        (zlv_http_proxy_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_proxy_module);
    u->caches = &pmcf->caches;

    u->create_key = zlv_http_proxy_create_key;
    u->create_request = zlv_http_proxy_create_request;
    u->reinit_request = zlv_http_proxy_reinit_request;
    // Parsing starts at the status line; once that is complete the callback replaces itself with
    // zlv_http_proxy_process_header.
    u->process_header = zlv_http_proxy_process_status_line;
    u->abort_request = zlv_http_upstream_abort_request;
    u->finalize_request = zlv_http_upstream_finalize_module_request;
    // The header parsers keep their position in the request, so it must start from zero before the
    // first byte of a response is read.
    r->state = 0;

    // The hook is installed only when there are rules, so responses of other locations skip the
    // rewriting altogether.
    if (plcf->redirects) {
        u->rewrite_redirect = zlv_http_proxy_rewrite_redirect;
    }

    if (plcf->cookie_domains || plcf->cookie_paths || plcf->cookie_flags) {
        u->rewrite_cookie = zlv_http_proxy_rewrite_cookie;
    }

    u->buffering = plcf->upstream.buffering != 0;

    // Allocated even when buffering is off, because zlv_http_proxy_input_filter_init and
    // zlv_http_proxy_reinit_request write to the pipe without asking which mode is in use.
    u->pipe = (zlv_event_pipe_t *) zlv_pcalloc(r->pool, sizeof(zlv_event_pipe_t));
    if (u->pipe == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Both modes begin with the plain copying filters. The framing is known only after the
    // response header, and zlv_http_proxy_input_filter_init then puts the chunked pair in their
    // place if needed.
    u->pipe->input_filter = zlv_http_proxy_copy_filter;
    u->pipe->input_ctx = r;

    u->input_filter_init = zlv_http_proxy_input_filter_init;
    u->input_filter = zlv_http_proxy_non_buffered_copy_filter;
    u->input_filter_ctx = r;

    u->accel = 1;

    return ZLV_OK;
}

namespace {

// The content handler of a proxied location. It prepares the upstream and starts reading the
// client's body; zlv_http_upstream_init is the callback that carries on from there, perhaps long
// after this call has returned.
zlv_int_t
zlv_http_proxy_handler(zlv_http_request_t *r)
{
    zlv_int_t rc = zlv_http_proxy_prepare(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    auto *plcf =
        (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

    // Streaming the body as it arrives needs four things: request buffering switched off, no
    // configured body in its place, passing of the body allowed, and a way to frame it. A chunked
    // client body has no known length, so it can be streamed only to an HTTP/1.1 server; to a 1.0
    // server it is read whole first.
    if (!plcf->upstream.request_buffering && plcf->body_values == nullptr
        && plcf->upstream.pass_request_body
        && (!r->headers_in.chunked || plcf->http_version == ZLV_HTTP_VERSION_11))
    {
        r->request_body_no_buffering = 1;
    }

    rc = zlv_http_read_client_request_body(r, zlv_http_upstream_init);

    // Only error statuses go back to the caller. In every other case ZLV_DONE says that the
    // request is now in the hands of the body reader and the upstream and must not be finished
    // here.
    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return ZLV_DONE;
}

// Fills the vars of a target: key start, host header, port and URI.
void
zlv_http_proxy_set_vars(zlv_url_t *u, zlv_http_proxy_vars_t *v)
{
    v->key_start = v->schema;

    // A port equal to the scheme's default is left out of the host header, even if the URL spells
    // it out. Any other port follows the host in the URL, so adding 1 for the colon and the port's
    // length extends the same slice.
    if (u->port && u->port != u->default_port) {
        v->host_header.len = u->host.len + 1 + u->port_text.len;
        v->host_header.data = u->host.data;
        v->port = u->port_text;

    } else {
        v->host_header = u->host;

        // The URL may name no port at all, so the text for the port variable comes from the
        // scheme's default.
        if (u->default_port == 80) {
            zlv_str_set(&v->port, "80");
        } else {
            zlv_str_set(&v->port, "443");
        }
    }

    v->key_start.len += v->host_header.len;

    v->uri = u->uri;
}

// Evaluates a proxy_pass URL that holds variables and splits it the way zlv_http_proxy_pass splits
// a fixed one. The parts point into the evaluated string, which lives in the request pool. A bad
// scheme or URL is logged and fails this request, since it could not be caught when the
// configuration was read.
zlv_int_t
zlv_http_proxy_eval(zlv_http_request_t *r, zlv_http_proxy_ctx_t *ctx,
                    zlv_http_proxy_loc_conf_t *plcf)
{
    zlv_str_t proxy;

    if (zlv_http_script_run(r, &proxy, plcf->proxy_lengths->elts, 0, plcf->proxy_values->elts)
        == nullptr)
    {
        return ZLV_ERROR;
    }

    size_t add;
    zlv_in_port_t port;

    if (proxy.len > 7 && zlv_strncasecmp(proxy.data, (u_char *) "http://", 7) == 0) {
        add = 7;
        port = 80;

    } else if (proxy.len > 8 && zlv_strncasecmp(proxy.data, (u_char *) "https://", 8) == 0) {
        add = 8;
        port = 443;
        // For a URL with variables this is the one place that turns TLS on; zlv_http_proxy_prepare
        // copies the configured flag only for fixed URLs.
        r->upstream->ssl = 1;

    } else {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "invalid URL prefix in \"%V\"", &proxy);
        return ZLV_ERROR;
    }

    zlv_http_upstream_t *u = r->upstream;

    u->schema.len = add;
    u->schema.data = proxy.data;

    zlv_url_t url;
    zlv_memzero(&url, sizeof(zlv_url_t));

    url.url.len = proxy.len - add;
    url.url.data = proxy.data + add;
    url.default_port = port;
    // Keeps whatever follows the host and port as the URI part. The name is not resolved during
    // parsing, as a blocking lookup here would hold up the worker's other connections.
    url.uri_part = 1;
    url.no_resolve = 1;

    if (zlv_parse_url(r->pool, &url) != ZLV_OK) {
        if (url.err) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "%s in upstream \"%V\"", url.err,
                          &url.url);
        }
        return ZLV_ERROR;
    }

    if (url.uri.len) {
        if (url.uri.data[0] == '?') {
            auto *p = (u_char *) zlv_pnalloc(r->pool, url.uri.len + 1);
            if (p == nullptr) {
                return ZLV_ERROR;
            }

            *p++ = '/';
            zlv_memcpy(p, url.uri.data, url.uri.len);

            url.uri.len++;
            url.uri.data = p - 1;
        }
    }

    // The scheme must be in place first, because zlv_http_proxy_set_vars derives the key start
    // from it.
    ctx->vars.schema = u->schema;
    zlv_http_proxy_set_vars(&url, &ctx->vars);

    return zlv_http_upstream_set_resolved(r, &url, port);
}

// ---------------------------------------------------------------------------
// The request

// The request-target to send: its length into *len and whether the URI
// must be escaped into *escape; the parts are written by the caller.
enum zlv_http_proxy_target_e {
    ZLV_PROXY_TARGET_VARS_URI, // the evaluated URL's URI part alone
    ZLV_PROXY_TARGET_UNPARSED, // the client's request-target as received
    ZLV_PROXY_TARGET_BUILT     // URI part + request URI (+ "?" args)
};

// Chooses the form of the request-target and gives an upper bound for its length. The caller
// allocates that much and hands the kind, loc_len and escape back to zlv_http_proxy_write_target
// unchanged, so that both agree on what is written. The cache key and the request line share this
// pair.
zlv_http_proxy_target_e
zlv_http_proxy_target(zlv_http_request_t *r, zlv_http_proxy_loc_conf_t *plcf,
                      zlv_http_proxy_ctx_t *ctx, size_t *len, size_t *loc_len, uintptr_t *escape)
{
    *escape = 0;
    *loc_len = 0;

    // A URL with variables that has a URI part replaces the request's URI entirely: no location
    // prefix is cut and the client's arguments are not added.
    if (plcf->proxy_lengths && ctx->vars.uri.len) {
        *len = ctx->vars.uri.len;
        return ZLV_PROXY_TARGET_VARS_URI;
    }

    // With no URI part in proxy_pass and the client's URI still valid, its original bytes are
    // forwarded, which keeps its own escaping as it was.
    if (ctx->vars.uri.len == 0 && r->valid_unparsed_uri) {
        *len = r->unparsed_uri.len;
        return ZLV_PROXY_TARGET_UNPARSED;
    }

    *loc_len = (r->valid_location && ctx->vars.uri.len) ? plcf->location.len : 0;

    // The URI is stored decoded, so it must be escaped again if it came quoted or from an internal
    // redirect. Each escaped byte grows by two. With "/app/a b", location "/app/" and URI part
    // "/x/", loc_len is 5 and escape is 2, so the bound is 3 + 8 - 5 + 2 + 1 = 9, while "/x/a%20b"
    // takes 8; the spare byte is for a "?" that is needed only with arguments.
    if (r->quoted_uri || r->internal) {
        *escape = 2
                  * zlv_escape_uri(nullptr, r->uri.data + *loc_len, r->uri.len - *loc_len,
                                   ZLV_ESCAPE_URI);
    }

    *len = ctx->vars.uri.len + r->uri.len - *loc_len + *escape + sizeof("?") - 1 + r->args.len;

    return ZLV_PROXY_TARGET_BUILT;
}

// Writes the target chosen by zlv_http_proxy_target and returns the position after it. It checks
// no bounds, so p must have room for the length computed there. The real length is the difference
// of the pointers, which may be less than the bound.
u_char *
zlv_http_proxy_write_target(zlv_http_request_t *r, zlv_http_proxy_ctx_t *ctx,
                            zlv_http_proxy_target_e kind, size_t loc_len, uintptr_t escape,
                            u_char *p)
{
    switch (kind) {
    case ZLV_PROXY_TARGET_VARS_URI:
        return zlv_cpymem(p, ctx->vars.uri.data, ctx->vars.uri.len);

    case ZLV_PROXY_TARGET_UNPARSED:
        return zlv_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);

    default:
        // When the location no longer applies, loc_len is 0 and the URI part is left out too, so
        // the request's whole current URI is sent.
        if (r->valid_location) {
            p = zlv_cpymem(p, ctx->vars.uri.data, ctx->vars.uri.len);
        }

        if (escape) {
            // The escape value is the growth in bytes, not a count of characters, so the position
            // moves on by the source length plus that growth.
            zlv_escape_uri(p, r->uri.data + loc_len, r->uri.len - loc_len, ZLV_ESCAPE_URI);
            p += r->uri.len - loc_len + escape;

        } else {
            p = zlv_cpymem(p, r->uri.data + loc_len, r->uri.len - loc_len);
        }

        if (r->args.len > 0) {
            *p++ = '?';
            p = zlv_cpymem(p, r->args.data, r->args.len);
        }

        return p;
    }
}

// Fills the cache key of a request: the configured key as one part, or else two parts, the scheme
// with the host and then the request-target. It runs apart from zlv_http_proxy_create_request and
// repeats the choice of the target, so both name the same resource.
zlv_int_t
zlv_http_proxy_create_key(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);
    auto *plcf =
        (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

    // The slot is pushed before it is known which form applies, as either form needs at least one.
    auto *key = (zlv_str_t *) zlv_array_push(&r->cache->keys);
    if (key == nullptr) {
        return ZLV_ERROR;
    }

    if (plcf->cache_key.value.data) {
        return zlv_http_complex_value(r, &plcf->cache_key, key);
    }

    *key = ctx->vars.key_start;

    key = (zlv_str_t *) zlv_array_push(&r->cache->keys);
    if (key == nullptr) {
        return ZLV_ERROR;
    }

    size_t len, loc_len;
    uintptr_t escape;
    zlv_http_proxy_target_e kind = zlv_http_proxy_target(r, plcf, ctx, &len, &loc_len, &escape);

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // The upstream URI is recorded here as well, because with a default key the target is already
    // built at this point; creating the request later points it at the copy in the request line.
    r->upstream->uri.data = p;
    r->upstream->uri.len = zlv_http_proxy_write_target(r, ctx, kind, loc_len, escape, p) - p;

    *key = r->upstream->uri;

    return ZLV_OK;
}

// The method comes from the upstream, the configuration or the client, in that order; it is
// checked here because a variable can carry anything.
zlv_int_t
zlv_http_proxy_request_method(zlv_http_request_t *r, zlv_http_proxy_loc_conf_t *plcf,
                              zlv_http_proxy_ctx_t *ctx, zlv_str_t *method)
{
    zlv_http_upstream_t *u = r->upstream;

    if (u->method.len) {
        *method = u->method;

    } else if (plcf->method) {
        // A configured method may hold variables, so it is evaluated per request, and the checks
        // below apply to whichever source was used.
        if (zlv_http_complex_value(r, plcf->method, method) != ZLV_OK) {
            return ZLV_ERROR;
        }

    } else {
        *method = r->method_name;
    }

    // A method from a variable must stay one token of the request line.
    if (method->len == 0 || !zlv_http_upstream_header_value_safe(method->data, method->len)
        || zlv_strlchr(method->data, method->data + method->len, ' ') != nullptr)
    {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "method to proxy is empty or holds a blank, a line break or a zero byte");
        return ZLV_HTTP_BAD_REQUEST;
    }

    // Compared with the method that is sent, not the one received. If a client's HEAD is turned
    // into a GET, head stays 0 and the response body is read as usual.
    if (method->len == 4 && zlv_strncasecmp(method->data, (u_char *) "HEAD", 4) == 0) {
        ctx->head = 1;
    }

    return ZLV_OK;
}

// Sizes a configured body, or records how the client's body will be passed on; only a
// configured body takes room in the header buffer.
size_t
zlv_http_proxy_body_length(zlv_http_request_t *r, zlv_http_proxy_loc_conf_t *plcf,
                           zlv_http_proxy_ctx_t *ctx, zlv_http_script_engine_t *le)
{
    // Runs the length codes of the configured body. Each code moves le->ip past itself and returns
    // its share, and a zero word ends the list. The sum goes both to the Content-Length variable
    // and to the size of the buffer.
    if (plcf->body_lengths) {
        le->ip = (u_char *) plcf->body_lengths->elts;

        size_t body_len = 0;

        while (*(uintptr_t *) le->ip) {
            auto lcode = *(zlv_http_script_len_code_pt *) le->ip;
            body_len += lcode(le);
        }

        ctx->internal_body_length = (zlv_off_t) body_len;
        return body_len;
    }

    // A chunked body that is still being read has no known length, so it goes out chunked again.
    // With length -1 and the chunked mark set, the length variable is empty and the chunked one
    // gives "chunked".
    if (r->headers_in.chunked && r->reading_body) {
        ctx->internal_body_length = -1;
        ctx->internal_chunked = 1;

    } else if (r->discard_body || r->discarding_body) {
        // The body is being thrown away, so neither a length nor chunked framing is announced for
        // it.
        ctx->internal_body_length = -1;

    } else {
        // Takes the client's parsed length; a negative one stands for no length and keeps
        // Content-Length out of the request.
        ctx->internal_body_length = r->headers_in.content_length_n;
    }

    // The client's body travels in buffers of its own behind the header, so it adds nothing here.
    return 0;
}

// Sizes the configured headers; one whose value comes out empty is not sent.
size_t
zlv_http_proxy_headers_length(zlv_http_proxy_headers_t *headers, zlv_http_script_engine_t *le)
{
    size_t len = 0;

    // The codes of each header are one for the name, then those for the value, then a zero word;
    // one more zero word where a name would start ends the list. The outer loop tests for the end
    // of the list and the inner one for the end of a value.
    le->ip = (u_char *) headers->lengths->elts;

    while (*(uintptr_t *) le->ip) {
        auto lcode = *(zlv_http_script_len_code_pt *) le->ip;
        size_t key_len = lcode(le);

        size_t val_len = 0;
        while (*(uintptr_t *) le->ip) {
            lcode = *(zlv_http_script_len_code_pt *) le->ip;
            val_len += lcode(le);
        }
        // Steps over the zero word that ended this value. It must happen before the empty-value
        // test, or the next round would take that word for the end of all headers.
        le->ip += sizeof(uintptr_t);

        if (val_len == 0) {
            continue;
        }

        // "Host" with the value "backend" counts 4 + 2 + 7 + 2 = 15 bytes: name, colon and blank,
        // value, line end.
        len += key_len + sizeof(": ") - 1 + val_len + sizeof(CRLF) - 1;
    }

    return len;
}

// Sizes the client's headers that no configured header replaces.
size_t
zlv_http_proxy_passed_headers_length(zlv_http_request_t *r, zlv_http_proxy_headers_t *headers)
{
    size_t len = 0;

    // Client headers are kept in a list of arrays, so the index restarts at zero for each part.
    // zlv_http_proxy_write_passed_headers walks the same list with the same test; a header counted
    // in one and not in the other would make the buffer size wrong.
    zlv_list_part_t *part = &r->headers_in.headers.part;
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

        // The hash holds the names that the compiled set takes care of, including those set to an
        // empty value, so a client header with such a name is dropped even if nothing is sent in
        // its place.
        if (zlv_hash_find(&headers->hash, header[i].hash, header[i].lowcase_key, header[i].key.len))
        {
            continue;
        }

        len += header[i].key.len + sizeof(": ") - 1 + header[i].value.len + sizeof(CRLF) - 1;
    }

    return len;
}

// Writes the method, the target and the version into the header buffer. It returns 400 for a
// target that would break the line; the buffer is then simply abandoned, since nothing has been
// sent yet.
zlv_int_t
zlv_http_proxy_write_request_line(zlv_http_request_t *r, zlv_http_proxy_loc_conf_t *plcf,
                                  zlv_http_proxy_ctx_t *ctx, zlv_str_t *method,
                                  zlv_http_proxy_target_e kind, size_t loc_len, uintptr_t escape,
                                  zlv_buf_t *b)
{
    zlv_http_upstream_t *u = r->upstream;

    b->last = zlv_cpymem(b->last, method->data, method->len);
    *b->last++ = ' ';

    // The upstream URI refers to the bytes in the request buffer instead of a copy, so it reads
    // exactly as it was sent.
    u->uri.data = b->last;
    b->last = zlv_http_proxy_write_target(r, ctx, kind, loc_len, escape, b->last);
    u->uri.len = b->last - u->uri.data;

    // Checked after writing, so the same test covers the three forms of the target, escaped or
    // not.
    if (!zlv_http_upstream_header_value_safe(u->uri.data, u->uri.len)) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "URI to proxy holds a line break or a zero byte");
        return ZLV_HTTP_BAD_REQUEST;
    }

    if (plcf->http_version == ZLV_HTTP_VERSION_11) {
        b->last =
            zlv_cpymem(b->last, zlv_http_proxy_version_11, sizeof(zlv_http_proxy_version_11) - 1);

    } else {
        b->last = zlv_cpymem(b->last, zlv_http_proxy_version, sizeof(zlv_http_proxy_version) - 1);
    }

    return ZLV_OK;
}

// Writes the configured headers, running the length codes again beside the value codes so an
// empty value skips its header exactly as the sizing did. The value engine is left set up for
// the configured body, which follows in the same buffer.
zlv_int_t
zlv_http_proxy_write_headers(zlv_http_request_t *r, zlv_http_proxy_ctx_t *ctx,
                             zlv_http_proxy_headers_t *headers, zlv_http_script_engine_t *le,
                             zlv_http_script_engine_t *e, zlv_buf_t *b)
{
    // The value engine writes into the request buffer and knows its end, which lets its room
    // checks work. It counts as flushed because zlv_http_proxy_create_request has already flushed
    // the variables; flushing again here could give values other than those that were measured.
    zlv_memzero(e, sizeof(zlv_http_script_engine_t));

    e->ip = (u_char *) headers->values->elts;
    e->pos = b->last;
    e->owner = r;
    e->ops = &zlv_http_script_owner;
    e->flushed = 1;
    e->end = b->end;

    // The length engine starts over at the first header, so both engines move through the set side
    // by side, header by header.
    le->ip = (u_char *) headers->lengths->elts;

    while (*(uintptr_t *) le->ip) {
        auto lcode = *(zlv_http_script_len_code_pt *) le->ip;
        (void) lcode(le);

        size_t val_len = 0;
        while (*(uintptr_t *) le->ip) {
            lcode = *(zlv_http_script_len_code_pt *) le->ip;
            val_len += lcode(le);
        }
        le->ip += sizeof(uintptr_t);

        // The value codes must still be run for a header that is not sent, as that is what moves
        // e->ip to the next one. The skip mark keeps them from writing anything meanwhile.
        if (val_len == 0) {
            e->skip = 1;

            while (*(uintptr_t *) e->ip) {
                auto code = *(zlv_http_script_code_pt *) e->ip;
                code(e);
            }
            e->ip += sizeof(uintptr_t);

            e->skip = 0;

            continue;
        }

        // Remembered so that the name just written can be compared with "Upgrade" and quoted in
        // the log.
        u_char *line = e->pos;

        auto code = *(zlv_http_script_code_pt *) e->ip;
        code(e);

        // The engine points ip at this marker when a code stopped it, so the loops below must not
        // go on reading codes from there.
        if (e->ip == zlv_http_script_exit_marker) {
            return ZLV_ERROR;
        }

        // Reached only for a header with a value, so the default empty Upgrade line does not set
        // the mark. The name has to be read back from the output, since the set is compiled and
        // holds no separate name to look at.
        if (e->pos - line == 7 && zlv_strncasecmp(line, (u_char *) "Upgrade", 7) == 0) {
            ctx->upgrade = 1;
        }

        // The engine checks the room for its own codes; the separators are written by hand and
        // need a check of their own.
        if (zlv_http_script_check_length(e, 2) != ZLV_OK) {
            return ZLV_ERROR;
        }

        *e->pos++ = ':';
        *e->pos++ = ' ';

        u_char *value = e->pos;

        while (*(uintptr_t *) e->ip) {
            code = *(zlv_http_script_code_pt *) e->ip;
            code(e);
        }
        e->ip += sizeof(uintptr_t);

        // Tested before the value is looked at, because after a failed code the text between value
        // and e->pos may be incomplete.
        if (e->status) {
            return ZLV_ERROR;
        }

        // Only the value is scanned, after all its codes have run, so a bad byte is found no
        // matter which variable brought it in. In the log the name's length is the distance from
        // line to value less the 2 bytes of colon and blank.
        if (!zlv_http_upstream_header_value_safe(value, e->pos - value)) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "value of header \"%*s\" to proxy holds a line break or a zero byte",
                          (size_t) (value - 2 - line), line);
            return ZLV_HTTP_BAD_REQUEST;
        }

        if (zlv_http_script_check_length(e, 2) != ZLV_OK) {
            return ZLV_ERROR;
        }

        *e->pos++ = CR;
        *e->pos++ = LF;
    }

    // The engine moved its own position, not the buffer's; without this the client's headers
    // written next would overwrite the configured ones.
    b->last = e->pos;

    return ZLV_OK;
}

// Copies the client's headers that no configured header replaces, as they came.
void
zlv_http_proxy_write_passed_headers(zlv_http_request_t *r, zlv_http_proxy_headers_t *headers,
                                    zlv_buf_t *b)
{
    // Writes without room checks. That holds because zlv_http_proxy_passed_headers_length counted
    // the same headers with the same test, and the request's headers do not change between the two
    // calls.
    zlv_list_part_t *part = &r->headers_in.headers.part;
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

        if (zlv_hash_find(&headers->hash, header[i].hash, header[i].lowcase_key, header[i].key.len))
        {
            continue;
        }

        b->last = zlv_cpymem(b->last, header[i].key.data, header[i].key.len);

        *b->last++ = ':';
        *b->last++ = ' ';

        b->last = zlv_cpymem(b->last, header[i].value.data, header[i].value.len);

        *b->last++ = CR;
        *b->last++ = LF;
    }
}

// Writes a configured body after the header, with the engine the headers left behind.
zlv_int_t
zlv_http_proxy_write_body(zlv_http_proxy_loc_conf_t *plcf, zlv_http_script_engine_t *e,
                          zlv_buf_t *b)
{
    // With no configured body nothing is written, and the client's body, if passed on, is attached
    // as separate buffers.
    if (plcf->body_values == nullptr) {
        return ZLV_OK;
    }

    // The engine's position is stale by now, as the client's headers and the blank line were put
    // into the buffer directly, so it is taken again from b->last. The owner, the end and the
    // flushed mark still hold from the headers.
    e->ip = (u_char *) plcf->body_values->elts;
    e->pos = b->last;
    e->skip = 0;

    while (*(uintptr_t *) e->ip) {
        auto code = *(zlv_http_script_code_pt *) e->ip;
        code(e);
    }

    if (e->status) {
        return ZLV_ERROR;
    }

    b->last = e->pos;

    return ZLV_OK;
}

// Hangs the client's body behind the header buffer: streamed as it arrives, copied from what
// was read, or left out when a configured body replaces it.
zlv_int_t
zlv_http_proxy_attach_body(zlv_http_request_t *r, zlv_http_proxy_loc_conf_t *plcf,
                           zlv_http_proxy_ctx_t *ctx, zlv_chain_t *cl)
{
    zlv_http_upstream_t *u = r->upstream;
    zlv_buf_t *b = cl->buf;

    // In streaming mode only the header is queued at first, and the body follows as it is read. If
    // its length is unknown, the output filter that adds chunk framing is hooked in; with a known
    // length the bytes go out as they are.
    if (r->request_body_no_buffering) {
        u->request_bufs = cl;

        if (ctx->internal_chunked) {
            u->output.output_filter = zlv_http_proxy_body_output_filter;
            u->output.filter_ctx = r;
        }

    } else if (plcf->body_values == nullptr && plcf->upstream.pass_request_body) {
        // On entry u->request_bufs holds the body that was read. It is saved before the header
        // takes its place at the front of the chain.
        zlv_chain_t *body = u->request_bufs;
        u->request_bufs = cl;

        if (zlv_http_upstream_copy_body(r, &cl, body) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // Copying the body moves cl to the last link, so b must follow it, or the flush mark would
        // land on the header instead of the end of the request.
        b = cl->buf;

    } else {
        u->request_bufs = cl;
    }

    // The last buffer carries the flush, so the request is not held back waiting for more output,
    // and the chain is closed behind it.
    b->flush = 1;
    cl->next = nullptr;

    return ZLV_OK;
}

// Builds the whole request header in one buffer: it picks the method and target, adds up the exact
// sizes, allocates, and writes the parts in the order in which they were planned. It returns
// ZLV_OK, ZLV_ERROR, or 400 when the method, the URI or a header value may not be sent.
zlv_int_t
zlv_http_proxy_create_request(zlv_http_request_t *r)
{
    auto *plcf =
        (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

    zlv_http_proxy_headers_t *headers =
        r->upstream->cacheable ? &plcf->headers_cache : &plcf->headers;

    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    zlv_str_t method;

    zlv_int_t rc = zlv_http_proxy_request_method(r, plcf, ctx, &method);
    if (rc != ZLV_OK) {
        return rc;
    }

    // Room for the method, a blank, the version with its line end, and the empty line that closes
    // the header; the target, headers and body are added below.
    size_t len = method.len + 1 + sizeof(zlv_http_proxy_version) - 1 + sizeof(CRLF) - 1;

    size_t target_len, loc_len;
    uintptr_t escape;
    zlv_http_proxy_target_e kind =
        zlv_http_proxy_target(r, plcf, ctx, &target_len, &loc_len, &escape);

    len += target_len;

    // Possible with a method such as "GET" and an empty URI; a request line without a target would
    // be malformed, so the request fails here.
    if (target_len == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "zero length URI to proxy");
        return ZLV_ERROR;
    }

    // Drops stale values of non-cacheable variables before anything is measured. From here on the
    // sizing and the writing pass should see the same values, which is why both engines are marked
    // as flushed.
    zlv_http_script_flush_no_cacheable_variables(r, plcf->body_flushes);
    zlv_http_script_flush_no_cacheable_variables(r, headers->flushes);

    // One length engine sizes everything and then walks the headers again while writing.
    zlv_http_script_engine_t le;
    zlv_memzero(&le, sizeof(zlv_http_script_engine_t));
    le.owner = r;
    le.ops = &zlv_http_script_owner;
    le.flushed = 1;

    // The body must be sized before the headers: it sets internal_body_length and
    // internal_chunked, and the Content-Length and Transfer-Encoding values are measured from
    // those two.
    len += zlv_http_proxy_body_length(r, plcf, ctx, &le);
    len += zlv_http_proxy_headers_length(headers, &le);

    if (plcf->upstream.pass_request_headers) {
        len += zlv_http_proxy_passed_headers_length(r, headers);
    }

    // No slack is added to the sum, so whatever is written below needs its share in len above.
    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;

    rc = zlv_http_proxy_write_request_line(r, plcf, ctx, &method, kind, loc_len, escape, b);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_http_script_engine_t e;

    rc = zlv_http_proxy_write_headers(r, ctx, headers, &le, &e, b);
    if (rc != ZLV_OK) {
        return rc;
    }

    // Configured headers come first and the client's others after them; the hash test keeps a name
    // from being sent by both.
    if (plcf->upstream.pass_request_headers) {
        zlv_http_proxy_write_passed_headers(r, headers, b);
    }

    // the end of the header
    *b->last++ = CR;
    *b->last++ = LF;

    // Must come after the blank line, since a configured body lies in the same buffer directly
    // behind the header.
    if (zlv_http_proxy_write_body(plcf, &e, b) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http proxy header:%N\"%*s\"",
                  (size_t) (b->last - b->pos), b->pos);

    return zlv_http_proxy_attach_body(r, plcf, ctx, cl);
}

// Prepares for reading another response, as when the request goes to the next server. Partial
// results of the earlier response are cleared and the callbacks are put back to their first
// choice, because the header parser and the chunked filters may have replaced them. A missing
// context means there is nothing to undo.
zlv_int_t
zlv_http_proxy_reinit_request(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr) {
        return ZLV_OK;
    }

    ctx->status.code = 0;
    ctx->status.line_start = nullptr;
    ctx->status.start = nullptr;
    ctx->status.end = nullptr;
    ctx->chunked.state = 0;

    // The next response begins with a status line again and may be framed differently, so neither
    // the header parser nor a chunked filter may stay installed.
    r->upstream->process_header = zlv_http_proxy_process_status_line;
    r->upstream->pipe->input_filter = zlv_http_proxy_copy_filter;
    r->upstream->input_filter = zlv_http_proxy_non_buffered_copy_filter;
    r->state = 0;

    return ZLV_OK;
}

// Wraps the streamed client body in chunked framing on its way to the upstream connection. The
// data of one call becomes one chunk: a size line, the data buffers themselves, and a line end or
// the final chunk. Data is not copied; only the framing gets buffers, which are recycled through
// ctx->free and ctx->busy.
zlv_int_t
zlv_http_proxy_body_output_filter(void *data, zlv_chain_t *in)
{
    auto *r = (zlv_http_request_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "proxy output filter");

    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;

    // An empty call adds nothing, but the writer below still runs, so output left over from
    // earlier calls is pushed on.
    if (in == nullptr) {
        goto out;
    }

    if (!ctx->header_sent) {
        // the request header goes first, unchanged
        ctx->header_sent = 1;

        // The link is a new one because the caller's chain must not be altered; the buffer itself
        // is shared.
        zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        tl->buf = in->buf;
        tl->next = nullptr;
        *ll = tl;
        ll = &tl->next;

        in = in->next;

        if (in == nullptr) {
            goto out;
        }
    }

    {
        zlv_off_t size = 0;
        // Remembers the last buffer of the input, whether or not it is put into the chunk, since
        // it alone tells if the body ends here.
        zlv_buf_t *last_b = nullptr;

        zlv_chain_t *body = nullptr;
        zlv_chain_t **bll = &body;

        for (zlv_chain_t *cl = in; cl; cl = cl->next) {
            zlv_buf_t *b = cl->buf;

            size += zlv_buf_size(b);

            // Buffers with nothing to send or signal are left out, for instance a bare end mark.
            // The end is not lost, as last_b still refers to it.
            if (b->flush || b->sync || zlv_buf_in_memory(b) || b->in_file) {
                zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
                if (tl == nullptr) {
                    return ZLV_ERROR;
                }

                tl->buf = b;
                tl->next = nullptr;
                *bll = tl;
                bll = &tl->next;
            }

            last_b = b;
        }

        // A size line is written only if there is data, because a chunk of size zero would end the
        // body. For 26 bytes the line is "1a" and a line end.
        if (size) {
            zlv_chain_t *tl = zlv_chain_get_free_buf(r->pool, &ctx->free);
            if (tl == nullptr) {
                return ZLV_ERROR;
            }

            zlv_buf_t *b = tl->buf;
            u_char *chunk = b->start;

            // A recycled buffer still has its storage, so the small area is allocated once per
            // buffer and used again. The final-chunk and line-end buffers reset pos to literals
            // but leave start alone.
            if (chunk == nullptr) {
                // the size in hexadecimal: at most 16 digits and CRLF
                chunk = (u_char *) zlv_palloc(r->pool, sizeof("0000000000000000" CRLF) - 1);
                if (chunk == nullptr) {
                    return ZLV_ERROR;
                }

                b->start = chunk;
                b->end = chunk + sizeof("0000000000000000" CRLF) - 1;
            }

            // The filter's own address serves as the tag. It lets zlv_chain_update_chains tell
            // framing buffers from the client's data buffers, which must not end up in ctx->free.
            b->tag = (zlv_buf_tag_t) &zlv_http_proxy_body_output_filter;
            b->temporary = 0;
            b->memory = 0;
            b->temporary = 1;
            b->pos = chunk;
            b->last = zlv_sprintf(chunk, "%xO" CRLF, size);

            tl->next = body;
            *ll = tl;

        } else {
            *ll = body;
        }

        // Moves to the end of what was linked, so the closing bytes come after the data.
        while (*ll) {
            ll = &(*ll)->next;
        }

        if (last_b && last_b->last_buf) {
            zlv_chain_t *tl = zlv_chain_get_free_buf(r->pool, &ctx->free);
            if (tl == nullptr) {
                return ZLV_ERROR;
            }

            zlv_buf_t *b = tl->buf;

            b->tag = (zlv_buf_tag_t) &zlv_http_proxy_body_output_filter;
            b->temporary = 0;
            b->memory = 1;
            b->last_buf = 1;
            // The 7 bytes are the line end that closes the data chunk, the "0" line and the empty
            // line that ends the body.
            b->pos = (u_char *) CRLF "0" CRLF CRLF;
            b->last = b->pos + 7;

            // The end mark moves to the framing buffer, as the data is no longer the last thing to
            // be sent.
            last_b->last_buf = 0;

            tl->next = nullptr;
            *ll = tl;
            ll = &tl->next;

            // Without data in this call there is no open chunk to close, so the first line end is
            // skipped and 5 bytes remain.
            if (size == 0) {
                b->pos += 2;
            }

        } else if (size > 0) {
            zlv_chain_t *tl = zlv_chain_get_free_buf(r->pool, &ctx->free);
            if (tl == nullptr) {
                return ZLV_ERROR;
            }

            // More body is to come, so only the line end that closes this chunk is added; the next
            // call starts with a size line of its own.
            zlv_buf_t *b = tl->buf;

            b->tag = (zlv_buf_tag_t) &zlv_http_proxy_body_output_filter;
            b->temporary = 0;
            b->memory = 1;
            b->pos = (u_char *) CRLF;
            b->last = b->pos + 2;

            tl->next = nullptr;
            *ll = tl;
            ll = &tl->next;
        }
    }

out:

    // The result tells the caller whether everything went out. The chains are updated in either
    // case, so framing buffers that were sent can be used again and the others wait in busy.
    zlv_int_t rc = zlv_chain_writer(&r->upstream->writer, out);

    zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (zlv_buf_tag_t) &zlv_http_proxy_body_output_filter);

    return rc;
}

// ---------------------------------------------------------------------------
// The response

zlv_int_t
zlv_http_proxy_process_status_line(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_upstream_t *u = r->upstream;

    // The parser keeps its progress in the context and the request, so a line that arrives in
    // pieces is continued on the next call after ZLV_AGAIN.
    zlv_int_t rc = zlv_http_parse_status_line(r, &u->buffer, &ctx->status);

    if (rc == ZLV_AGAIN) {
        return rc;
    }

    if (rc == ZLV_ERROR) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http proxy no HTTP/1.0 header");

        auto *plcf =
            (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

        // If allowed, an answer without a status line is taken as an HTTP/0.9 body with status
        // 200. Only the end of the connection can end it, so the connection is marked as closing.
        if (plcf->http09) {
            r->http_version = ZLV_HTTP_VERSION_9;
            u->state->status = ZLV_HTTP_OK;
            u->headers_in.connection_close = 1;
            u->headers_in.status_n = ZLV_HTTP_OK;

            // The parser may have consumed bytes before it gave up. They belong to the body here,
            // so the buffer is wound back to where the line began.
            if (ctx->status.line_start) {
                u->buffer.pos = ctx->status.line_start;
            }

            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent no valid HTTP/1.0 header");

        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (u->state && u->state->status == 0) {
        u->state->status = ctx->status.code;
    }

    u->headers_in.status_n = ctx->status.code;

    size_t len = ctx->status.end - ctx->status.start;
    u->headers_in.status_line.len = len;

    // Copied into the request pool, so the status text does not depend on the receive buffer.
    u->headers_in.status_line.data = (u_char *) zlv_pnalloc(r->pool, len);
    if (u->headers_in.status_line.data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(u->headers_in.status_line.data, ctx->status.start, len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http proxy status %ui \"%V\"",
                  u->headers_in.status_n, &u->headers_in.status_line);

    // Before HTTP/1.1 a connection closes after the response unless agreed otherwise, so closing
    // is assumed; the header lines parsed next are handled with this already set.
    if (ctx->status.http_version < ZLV_HTTP_VERSION_11) {
        u->headers_in.connection_close = 1;
    }

    // Later data goes straight to the header parser. It is also called at once, because the buffer
    // may already hold header lines.
    u->process_header = zlv_http_proxy_process_header;

    return zlv_http_proxy_process_header(r);
}

// Reads header lines until the blank line, then settles framing, reuse of the connection and the
// kind of status. ZLV_AGAIN asks for more data, and the next call goes on where this one stopped.
// Interim 1xx answers are dropped and parsing returns to the status line.
zlv_int_t
zlv_http_proxy_process_header(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;

    for (;;) {
        zlv_int_t rc = zlv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == ZLV_OK) {
            // a header line has been parsed successfully
            zlv_http_header_elt_t *h;

            rc = zlv_http_upstream_add_parsed_header(r, &h);
            if (rc != ZLV_OK) {
                return rc;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http proxy header: \"%V: %V\"", &h->key, &h->value);

            continue;
        }

        if (rc == ZLV_HTTP_PARSE_HEADER_DONE) {
            // a whole header has been parsed successfully
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http proxy header done");

            // An absent Server or Date stands as an empty line: hidden by
            // default, and with proxy_pass_header it keeps ours out.
            if (u->headers_in.server == nullptr) {
                auto *h = (zlv_http_header_elt_t *) zlv_list_push(&u->headers_in.headers);
                if (h == nullptr) {
                    return ZLV_ERROR;
                }

                // The same value that hashing the lower-case name would give, which the lookup of
                // hidden headers needs. The line is added by hand, so nothing else computes it.
                h->hash =
                    zlv_hash(zlv_hash(zlv_hash(zlv_hash(zlv_hash('s', 'e'), 'r'), 'v'), 'e'), 'r');

                zlv_str_set(&h->key, "Server");
                zlv_str_null(&h->value);
                h->lowcase_key = (u_char *) "server";
                h->next = nullptr;
            }

            if (u->headers_in.date == nullptr) {
                auto *h = (zlv_http_header_elt_t *) zlv_list_push(&u->headers_in.headers);
                if (h == nullptr) {
                    return ZLV_ERROR;
                }

                // Built in the same way from the letters of "date", for the same lookup.
                h->hash = zlv_hash(zlv_hash(zlv_hash('d', 'a'), 't'), 'e');

                zlv_str_set(&h->key, "Date");
                zlv_str_null(&h->value);
                h->lowcase_key = (u_char *) "date";
                h->next = nullptr;
            }

            // clear content length if response is chunked
            if (u->headers_in.chunked) {
                // Chunked framing wins over an announced length. The length is forgotten here, so
                // nothing later limits the body by it.
                u->headers_in.content_length_n = -1;
            }

            auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

            // These responses have no body, so the end of the header is the end of the response
            // and reuse can be decided now instead of waiting for a body filter.
            if (u->headers_in.status_n == ZLV_HTTP_NO_CONTENT
                || u->headers_in.status_n == ZLV_HTTP_NOT_MODIFIED || ctx->head
                || (!u->headers_in.chunked && u->headers_in.content_length_n == 0))
            {
                u->keepalive = !u->headers_in.connection_close;
            }

            // After 101 the connection speaks another protocol, so it cannot go back for reuse.
            // The switch is accepted only if the client asked for it and the request sent upstream
            // carried an Upgrade header; otherwise control falls through to the error below.
            if (u->headers_in.status_n == ZLV_HTTP_SWITCHING_PROTOCOLS) {
                u->keepalive = 0;

                if (r->headers_in.upgrade && ctx->upgrade) {
                    u->upgrade = 1;
                    return ZLV_OK;
                }

            } else if (u->headers_in.status_n >= 100 && u->headers_in.status_n < 200) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http proxy 1xx ignored");

                u->keepalive = 0;

                // Headers of the interim answer must not mix with those of the final one, which
                // may already be in the same buffer and is parsed right away.
                if (zlv_http_upstream_clear_headers(r, u) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                ctx->status.code = 0;
                ctx->status.line_start = nullptr;
                r->state = 0;

                u->process_header = zlv_http_proxy_process_status_line;

                return zlv_http_proxy_process_status_line(r);

            } else if (u->headers_in.status_n >= 100) {
                return ZLV_OK;
            }

            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent unexpected status \"%V\"", &u->headers_in.status_line);

            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (rc == ZLV_AGAIN) {
            return ZLV_AGAIN;
        }

        // rc == ZLV_HTTP_PARSE_INVALID_HEADER

        return zlv_http_upstream_invalid_header(r);
    }
}

// Called once the header is complete, to choose the body filters and set the length each mode
// expects. The pipe and the upstream have separate counters, and both are set because either mode
// may be in use. In both, zero means that the body is complete.
zlv_int_t
zlv_http_proxy_input_filter_init(void *data)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;

    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http proxy filter init s:%ui h:%d c:%d l:%O", u->headers_in.status_n, ctx->head,
                  u->headers_in.chunked, u->headers_in.content_length_n);

    // as per RFC2616, 4.4 Message Length

    if (u->headers_in.status_n == ZLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == ZLV_HTTP_NOT_MODIFIED || ctx->head)
    {
        // 1xx, 204, and 304 and replies to HEAD requests have no body
        u->pipe->length = 0;
        u->length = 0;
        // There is no body to wait for, so the connection is reusable at once unless the server
        // said it would close.
        u->keepalive = !u->headers_in.connection_close;

    } else if (u->headers_in.chunked) {
        u->pipe->input_filter = zlv_http_proxy_chunked_filter;
        // Here the length is not the size of the body but the least number of bytes still to come.
        // zlv_http_proxy_chunked_filter replaces it with the parser's own figure after each
        // buffer.
        u->pipe->length = 3; // "0" LF LF

        u->input_filter = zlv_http_proxy_non_buffered_chunked_filter;
        // Any non-zero value would do: it only says that the end has not been seen, and the filter
        // sets it to 0 after the final chunk.
        u->length = 1;

    } else if (u->headers_in.content_length_n == 0) {
        u->pipe->length = 0;
        u->length = 0;
        u->keepalive = !u->headers_in.connection_close;

    } else {
        // If no length was announced this is -1, and the body runs until the connection closes.
        // The copying filters then never see the length reach zero, so keepalive is not set by
        // them.
        u->pipe->length = u->headers_in.content_length_n;
        u->length = u->headers_in.content_length_n;
    }

    return ZLV_OK;
}

// The pipe's copying filter, and the connection may be kept once the
// announced length has come.
zlv_int_t
zlv_http_proxy_copy_filter(zlv_event_pipe_t *p, zlv_buf_t *buf)
{
    auto *r = (zlv_http_request_t *) p->input_ctx;
    // The state is noted before the call, since the shared filter changes p->length.
    bool had_more = p->length > 0;
    bool over = p->length == 0 && buf->pos != buf->last && !p->upstream_done;

    zlv_int_t rc = zlv_event_pipe_copy_input_filter(p, buf);

    // Bytes beyond the announced length mean that the connection holds something that is not part
    // of this response, so the next request must not use it.
    if (over) {
        r->upstream->keepalive = 0;

    } else if (rc == ZLV_OK && had_more && p->length == 0 && !p->upstream_done) {
        r->upstream->keepalive = !r->upstream->headers_in.connection_close;
    }

    return rc;
}

// Takes the chunk framing out of one received buffer. For each run of body bytes it adds a record
// to p->in that points into the buffer. The parser's state is in the context, so a chunk, or even
// its size line, may be spread over several calls.
zlv_int_t
zlv_http_proxy_chunked_filter(zlv_event_pipe_t *p, zlv_buf_t *buf)
{
    if (buf->pos == buf->last) {
        return ZLV_OK;
    }

    auto *r = (zlv_http_request_t *) p->input_ctx;
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    if (p->upstream_done) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, p->log, 0, "http proxy data after close");
        return ZLV_OK;
    }

    // The final chunk was seen in an earlier buffer. What follows belongs to no response, so the
    // connection is given up and the pipe is told that the upstream is finished.
    if (p->length == 0) {
        zlv_log_error(ZLV_LOG_WARN, p->log, 0, "upstream sent data after final chunk");

        r->upstream->keepalive = 0;
        p->upstream_done = 1;

        return ZLV_OK;
    }

    zlv_buf_t *b = nullptr;
    // The records of this buffer are linked through their shadow fields, starting from the buffer
    // itself, so prevb always points at the place for the next one.
    zlv_buf_t **prevb = &buf->shadow;

    for (;;) {
        zlv_int_t rc = zlv_http_parse_chunked(r, buf, &ctx->chunked);

        if (rc == ZLV_OK) {
            // a chunk has been parsed successfully
            zlv_chain_t *cl = zlv_chain_get_free_buf(p->pool, &p->free);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            b = cl->buf;

            // A recycled buffer still holds marks and links of its last use, such as last_shadow,
            // which would release the wrong buffer.
            zlv_memzero(b, sizeof(zlv_buf_t));

            b->pos = buf->pos;
            b->start = buf->start;
            b->end = buf->end;
            b->tag = p->tag;
            // Only pos and last differ between the records; start and end are those of the
            // received buffer, whose memory they share.
            b->temporary = 1;
            b->recycled = 1;

            *prevb = b;
            prevb = &b->shadow;

            // Appends in order of arrival; last_in is valid only while p->in is not null, hence
            // the separate case for an empty chain.
            if (p->in) {
                *p->last_in = cl;
            } else {
                p->in = cl;
            }
            p->last_in = &cl->next;

            // STUB
            b->num = buf->num;

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "input buf #%d %p", b->num, b->pos);

            // The chunk ends inside this buffer, and the parser goes on with what follows it. If 4
            // bytes of a 10-byte chunk are here instead, the record covers those 4, size drops to
            // 6, and the next buffer supplies the rest in a record of its own.
            if (buf->last - buf->pos >= ctx->chunked.size) {
                buf->pos += (size_t) ctx->chunked.size;
                b->last = buf->pos;
                ctx->chunked.size = 0;

                continue;
            }

            ctx->chunked.size -= buf->last - buf->pos;
            buf->pos = buf->last;
            b->last = buf->last;

            continue;
        }

        if (rc == ZLV_DONE) {
            // a whole response has been parsed successfully
            p->length = 0;
            // Only the final chunk proves that the response ended properly, so this is where a
            // chunked response earns reuse, unless more bytes follow in the same buffer.
            r->upstream->keepalive = !r->upstream->headers_in.connection_close;

            if (buf->pos != buf->last) {
                zlv_log_error(ZLV_LOG_WARN, p->log, 0, "upstream sent data after final chunk");
                r->upstream->keepalive = 0;
            }

            break;
        }

        if (rc == ZLV_AGAIN) {
            // set p->length, minimal amount of data we want to see
            p->length = ctx->chunked.length;

            break;
        }

        // invalid response
        zlv_log_error(ZLV_LOG_ERR, p->log, 0, "upstream sent invalid chunked response");

        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, p->log, 0, "http proxy chunked state %ui, length %O",
                  ctx->chunked.state, p->length);

    // The last record closes the ring back to the received buffer and is marked, which is how the
    // pipe knows when no record uses the memory any more.
    if (b) {
        b->shadow = buf;
        b->last_shadow = 1;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, p->log, 0, "input buf %p %z", b->pos,
                      (size_t) (b->last - b->pos));

        return ZLV_OK;
    }

    // there is no data record in the buf, add it to free chain
    if (zlv_event_pipe_add_free_buf(p, buf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// The framework's unbuffered filter, and the connection may be kept once
// the announced length has come.
zlv_int_t
zlv_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;

    // Kept because the framework's filter lowers u->length, and the tests below need the value
    // from before this read.
    zlv_off_t before = u->length;

    zlv_int_t rc = zlv_http_upstream_non_buffered_filter(data, bytes);

    // Nothing more was due, so these bytes are surplus and the connection cannot be reused.
    if (before == 0) {
        u->keepalive = 0;

    } else if (rc == ZLV_OK && before > 0 && bytes <= before && u->length == 0) {
        u->keepalive = !u->headers_in.connection_close;
    }

    return rc;
}

// The counterpart of zlv_http_proxy_chunked_filter for unbuffered responses. It works on u->buffer
// and appends to u->out_bufs; there are no shadows here, as the records simply point into the one
// buffer.
zlv_int_t
zlv_http_proxy_non_buffered_chunked_filter(void *data, ssize_t bytes)
{
    auto *r = (zlv_http_request_t *) data;
    zlv_http_upstream_t *u = r->upstream;

    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_buf_t *buf = &u->buffer;

    // On entry the new bytes lie after buf->last and are not yet counted, so the window is moved
    // to cover just them.
    buf->pos = buf->last;
    buf->last += bytes;

    if (u->length == 0) {
        // The final chunk came in an earlier read: what follows is dropped,
        // and the parser, reset after the end, must not see it.
        zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0, "upstream sent data after final chunk");
        u->keepalive = 0;
        buf->pos = buf->last;
        return ZLV_OK;
    }

    zlv_chain_t **ll;
    // Output of earlier reads may still be queued, and the new records must come after it.
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) {
        // find the end
    }

    for (;;) {
        zlv_int_t rc = zlv_http_parse_chunked(r, buf, &ctx->chunked);

        if (rc == ZLV_OK) {
            // a chunk has been parsed successfully
            zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &u->free_bufs);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            *ll = cl;
            ll = &cl->next;

            zlv_buf_t *b = cl->buf;

            // Flushed at once, since unbuffered mode passes data on as it comes. The data is
            // marked as read-only memory because it lies in the shared receive buffer.
            b->flush = 1;
            b->memory = 1;

            b->pos = buf->pos;
            b->tag = u->output.tag;

            // The same split as in the buffered filter: either the chunk ends here, or the record
            // takes what there is and chunked.size keeps the remainder for the next read.
            if (buf->last - buf->pos >= ctx->chunked.size) {
                buf->pos += (size_t) ctx->chunked.size;
                b->last = buf->pos;
                ctx->chunked.size = 0;

            } else {
                ctx->chunked.size -= buf->last - buf->pos;
                buf->pos = buf->last;
                b->last = buf->last;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http proxy out buf %p %z",
                          b->pos, (size_t) (b->last - b->pos));

            continue;
        }

        if (rc == ZLV_DONE) {
            // a whole response has been parsed successfully
            u->keepalive = !u->headers_in.connection_close;
            // Zero tells the framework that the body is complete, and makes the check at the top
            // drop anything that comes in a later read.
            u->length = 0;

            if (buf->pos != buf->last) {
                zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0,
                              "upstream sent data after final chunk");
                u->keepalive = 0;
            }

            break;
        }

        if (rc == ZLV_AGAIN) {
            break;
        }

        // invalid response
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent invalid chunked response");

        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Variables

zlv_int_t
zlv_http_proxy_host_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    // The variable can be read in a request that is not proxied or has not got that far; it is
    // then reported as not found, which is no error.
    if (ctx == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // Refers to the target's own string without a copy. A port that is not the default is part of
    // it, which is the form the Host header needs.
    v->len = ctx->vars.host_header.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = ctx->vars.host_header.data;

    return ZLV_OK;
}

zlv_int_t
zlv_http_proxy_port_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    // Always has a text once the target is set, as the scheme's default stands in for a port the
    // URL leaves out.
    v->len = ctx->vars.port.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = ctx->vars.port.data;

    return ZLV_OK;
}

zlv_int_t
zlv_http_proxy_add_x_forwarded_for_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                            uintptr_t)
{
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    size_t len = 0;

    for (zlv_http_header_elt_t *h = r->headers_in.x_forwarded_for; h; h = h->next) {
        // Each header is counted with a separator behind it, also the last one, because the
        // client's address follows.
        len += h->value.len + sizeof(", ") - 1;
    }

    // Without such a header the address is the whole list, and its existing text is used without
    // allocating.
    if (len == 0) {
        v->len = r->connection->addr_text.len;
        v->data = r->connection->addr_text.data;
        return ZLV_OK;
    }

    len += r->connection->addr_text.len;

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->len = len;
    v->data = p;

    for (zlv_http_header_elt_t *h = r->headers_in.x_forwarded_for; h; h = h->next) {
        p = zlv_cpymem(p, h->value.data, h->value.len);
        *p++ = ',';
        *p++ = ' ';
    }

    zlv_memcpy(p, r->connection->addr_text.data, r->connection->addr_text.len);

    return ZLV_OK;
}

// Gives the body length that zlv_http_proxy_body_length stored, so it is meaningful only while the
// request is being built or later. A length of 0 is a value and is sent as "0"; only a negative
// one leaves the header out.
zlv_int_t
zlv_http_proxy_internal_body_length_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                             uintptr_t)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr || ctx->internal_body_length < 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // Enough for any 64-bit length, which has at most 19 digits; the text needs no terminator
    // because len gives its end.
    v->data = (u_char *) zlv_pnalloc(r->pool, 22);
    if (v->data == nullptr) {
        return ZLV_ERROR;
    }

    v->len = zlv_sprintf(v->data, "%O", ctx->internal_body_length) - v->data;

    return ZLV_OK;
}

// Either "chunked" or not found. An absent value comes out empty in the header set, so the
// Transfer-Encoding line is then not sent.
zlv_int_t
zlv_http_proxy_internal_chunked_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                         uintptr_t)
{
    auto *ctx = (zlv_http_proxy_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_proxy_module);

    if (ctx == nullptr || !ctx->internal_chunked) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) "chunked";
    v->len = sizeof("chunked") - 1;

    return ZLV_OK;
}

// Runs before the configuration is read, so the variables are known when directives that use them
// are parsed.
zlv_int_t
zlv_http_proxy_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_proxy_vars);
}

} // namespace

// ---------------------------------------------------------------------------
// Location, Refresh and Set-Cookie rewrites

namespace {

// Replaces len bytes at prefix with the replacement and keeps what stands before and after. The
// shared last step of the rewrite handlers; the caller has made sure that prefix + len lies within
// the value.
zlv_int_t
zlv_http_proxy_rewrite(zlv_http_request_t *r, zlv_str_t *value, size_t prefix, size_t len,
                       zlv_str_t *replacement)
{
    // The whole value is replaced, so it can simply refer to the replacement's memory.
    if (len == value->len) {
        *value = *replacement;
        return ZLV_OK;
    }

    size_t new_len = replacement->len + value->len - len;

    // A longer result does not fit in the old place and gets new memory. The copied tail takes one
    // byte more than the text, which carries the byte after the value along, a terminator where
    // there is one.
    if (replacement->len > len) {
        auto *data = (u_char *) zlv_pnalloc(r->pool, new_len + 1);
        if (data == nullptr) {
            return ZLV_ERROR;
        }

        u_char *p = zlv_cpymem(data, value->data, prefix);
        p = zlv_cpymem(p, replacement->data, replacement->len);

        zlv_memcpy(p, value->data + prefix + len, value->len - len - prefix + 1);

        value->data = data;

    } else {
        // A result that is not longer is written over the old value. The tail moves within the
        // same memory, so it must be moved, not copied.
        u_char *p = zlv_cpymem(value->data + prefix, replacement->data, replacement->len);

        zlv_memmove(p, value->data + prefix + len, value->len - len - prefix + 1);
    }

    value->len = new_len;

    return ZLV_OK;
}

// A rule with a plain pattern: it matches if the value from prefix on starts with the pattern,
// case included. Only the matched start is replaced, so the rest of a URL or path is kept.
zlv_int_t
zlv_http_proxy_rewrite_complex_handler(zlv_http_request_t *r, zlv_str_t *value, size_t prefix,
                                       size_t len, zlv_http_proxy_rewrite_t *pr)
{
    zlv_str_t pattern;

    if (zlv_http_complex_value(r, &pr->pattern.complex, &pattern) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The length is compared first, so the comparison does not run past the value.
    if (pattern.len > len || zlv_rstrncmp(value->data + prefix, pattern.data, pattern.len) != 0) {
        return ZLV_DECLINED;
    }

    zlv_str_t replacement;

    if (zlv_http_complex_value(r, &pr->replacement, &replacement) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_http_proxy_rewrite(r, value, prefix, pattern.len, &replacement);
}

// A rule with a regular expression. Unlike the plain rule it replaces everything from prefix on,
// not only the part that matched; what should stay must be captured and named in the replacement.
zlv_int_t
zlv_http_proxy_rewrite_regex_handler(zlv_http_request_t *r, zlv_str_t *value, size_t prefix,
                                     size_t len, zlv_http_proxy_rewrite_t *pr)
{
    zlv_str_t pattern;

    pattern.len = len;
    pattern.data = value->data + prefix;

    if (zlv_http_regex_exec(r, pr->pattern.regex, &pattern) != ZLV_OK) {
        return ZLV_DECLINED;
    }

    zlv_str_t replacement;

    // Evaluated after the match, because captures in the replacement are filled in by it.
    if (zlv_http_complex_value(r, &pr->replacement, &replacement) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_http_proxy_rewrite(r, value, prefix, len, &replacement);
}

// A rule for cookie domains: the whole name must match, without regard to case, instead of only
// its start.
zlv_int_t
zlv_http_proxy_rewrite_domain_handler(zlv_http_request_t *r, zlv_str_t *value, size_t prefix,
                                      size_t len, zlv_http_proxy_rewrite_t *pr)
{
    zlv_str_t pattern;

    if (zlv_http_complex_value(r, &pr->pattern.complex, &pattern) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u_char *p = value->data + prefix;

    // A leading dot is passed over for the comparison and stays in the result, since prefix moves
    // with it: with a rule from "a.org" to "b.org", ".a.org" becomes ".b.org".
    if (len && p[0] == '.') {
        p++;
        prefix++;
        len--;
    }

    if (pattern.len != len || zlv_rstrncasecmp(pattern.data, p, len) != 0) {
        return ZLV_DECLINED;
    }

    zlv_str_t replacement;

    if (zlv_http_complex_value(r, &pr->replacement, &replacement) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return zlv_http_proxy_rewrite(r, value, prefix, len, &replacement);
}

zlv_int_t
zlv_http_proxy_rewrite_redirect(zlv_http_request_t *r, zlv_http_header_elt_t *h, size_t prefix)
{
    auto *plcf =
        (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

    if (plcf->redirects == nullptr) {
        return ZLV_DECLINED;
    }

    auto *pr = (zlv_http_proxy_rewrite_t *) plcf->redirects->elts;

    size_t len = h->value.len - prefix;

    for (zlv_uint_t i = 0; i < plcf->redirects->nelts; i++) {
        zlv_int_t rc = pr[i].handler(r, &h->value, prefix, len, &pr[i]);

        if (rc != ZLV_DECLINED) {
            return rc;
        }
    }

    return ZLV_DECLINED;
}

// The same first-match walk for one attribute of a cookie. The value is already cut out of the
// header, so the prefix is 0 and the rules see nothing else of the line.
zlv_int_t
zlv_http_proxy_rewrite_cookie_value(zlv_http_request_t *r, zlv_str_t *value, zlv_array_t *rewrites)
{
    auto *pr = (zlv_http_proxy_rewrite_t *) rewrites->elts;

    for (zlv_uint_t i = 0; i < rewrites->nelts; i++) {
        zlv_int_t rc = pr[i].handler(r, value, 0, value->len, &pr[i]);

        if (rc != ZLV_DECLINED) {
            return rc;
        }
    }

    return ZLV_DECLINED;
}

struct zlv_http_proxy_flag_word_t {
    zlv_str_t name;
    zlv_uint_t mask;
};

// Maps the words of proxy_cookie_flags to their bits. The null name ends the table, so new words
// must go before it.
const zlv_http_proxy_flag_word_t zlv_http_proxy_cookie_flag_words[] = {
    {zlv_string("secure"), ZLV_HTTP_PROXY_COOKIE_SECURE | ZLV_HTTP_PROXY_COOKIE_SECURE_ON},
    {zlv_string("nosecure"), ZLV_HTTP_PROXY_COOKIE_SECURE | ZLV_HTTP_PROXY_COOKIE_SECURE_OFF},
    {zlv_string("httponly"), ZLV_HTTP_PROXY_COOKIE_HTTPONLY | ZLV_HTTP_PROXY_COOKIE_HTTPONLY_ON},
    {zlv_string("nohttponly"), ZLV_HTTP_PROXY_COOKIE_HTTPONLY | ZLV_HTTP_PROXY_COOKIE_HTTPONLY_OFF},
    {zlv_string("samesite=strict"),
     ZLV_HTTP_PROXY_COOKIE_SAMESITE | ZLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT},
    {zlv_string("samesite=lax"),
     ZLV_HTTP_PROXY_COOKIE_SAMESITE | ZLV_HTTP_PROXY_COOKIE_SAMESITE_LAX},
    {zlv_string("samesite=none"),
     ZLV_HTTP_PROXY_COOKIE_SAMESITE | ZLV_HTTP_PROXY_COOKIE_SAMESITE_NONE},
    {zlv_string("nosamesite"), ZLV_HTTP_PROXY_COOKIE_SAMESITE | ZLV_HTTP_PROXY_COOKIE_SAMESITE_OFF},
    {zlv_null_string, 0}};

// Finds the first rule whose pattern fits the cookie name and collects the bits of its flags.
// *result stays 0 if no rule fits or the flags come out empty, and the caller then leaves the
// attributes alone.
zlv_int_t
zlv_http_proxy_get_cookie_flags(zlv_http_request_t *r, zlv_str_t *name, zlv_array_t *flags,
                                zlv_uint_t *result)
{
    auto *pcf = (zlv_http_proxy_cookie_flags_t *) flags->elts;

    *result = 0;

    for (zlv_uint_t i = 0; i < flags->nelts; i++) {
        // Declining only means that this pattern does not fit and the next rule is tried, while an
        // error ends the search.
        if (pcf[i].regex) {
            zlv_int_t rc = zlv_http_regex_exec(r, pcf[i].cookie.regex, name);

            if (rc == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            if (rc == ZLV_DECLINED) {
                continue;
            }

        } else {
            zlv_str_t pattern;

            if (zlv_http_complex_value(r, &pcf[i].cookie.complex, &pattern) != ZLV_OK) {
                return ZLV_ERROR;
            }

            if (pattern.len != name->len
                || zlv_strncasecmp(pattern.data, name->data, name->len) != 0) {
                continue;
            }
        }

        auto *fv = (zlv_http_complex_value_t *) pcf[i].flags_values.elts;

        for (zlv_uint_t j = 0; j < pcf[i].flags_values.nelts; j++) {
            zlv_str_t value;

            if (zlv_http_complex_value(r, &fv[j], &value) != ZLV_OK) {
                return ZLV_ERROR;
            }

            // A flag given by a variable may be empty, which is a way to switch it off for a
            // request, so it is passed over without a message.
            if (value.len == 0) {
                continue;
            }

            bool known = false;

            for (const zlv_http_proxy_flag_word_t *w = zlv_http_proxy_cookie_flag_words;
                 w->name.len; w++) {
                if (w->name.len == value.len
                    && zlv_strncasecmp(w->name.data, value.data, value.len) == 0) {
                    *result |= w->mask;
                    known = true;
                    break;
                }
            }

            // The text may come from a variable and so cannot be checked when the configuration is
            // read; an unknown word is logged and ignored, and the cookie's other flags still
            // apply.
            if (!known) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "invalid proxy_cookie_flags flag \"%V\"", &value);
            }
        }

        // Rules are not added up: the first one that fits the name is the only one used.
        return ZLV_OK;
    }

    return ZLV_OK;
}

struct zlv_keyval_attr_t {
    zlv_str_t key;
    zlv_str_t value; // no data: no "="
    bool removed;
};

// Splits a Set-Cookie value into parts, applies the domain, path and flag rules to them, and joins
// them again if something changed. With a path rule from "/app" to "/" and the flag "secure",
// "sid=1; Path=/app" becomes "sid=1; Path=/; Secure". ZLV_DECLINED means the header is left as it
// came.
zlv_int_t
zlv_http_proxy_rewrite_cookie(zlv_http_request_t *r, zlv_http_header_elt_t *h)
{
    auto *plcf =
        (zlv_http_proxy_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_proxy_module);

    zlv_array_t attrs;

    if (zlv_array_init(&attrs, r->pool, 2, sizeof(zlv_keyval_attr_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Split the value at ";" into attributes.
    u_char *p = h->value.data;
    u_char *end = h->value.data + h->value.len;

    // The test includes end, so an empty value still gives one part, and the code below may use
    // attr[0]; a value that ends in ";" gives a last, empty part.
    while (p <= end) {
        u_char *semi = (u_char *) zlv_strlchr(p, end, ';');
        u_char *last = semi ? semi : end;

        while (p < last && (*p == ' ' || *p == '\t')) {
            p++;
        }

        auto *attr = (zlv_keyval_attr_t *) zlv_array_push(&attrs);
        if (attr == nullptr) {
            return ZLV_ERROR;
        }

        attr->removed = false;

        // Only the first "=" splits a part, so a cookie value that contains "=" itself, as Base64
        // padding does, stays in one piece.
        u_char *eq = (u_char *) zlv_strlchr(p, last, '=');

        u_char *kend = eq ? eq : last;
        while (kend > p && (kend[-1] == ' ' || kend[-1] == '\t')) {
            kend--;
        }

        attr->key.data = p;
        attr->key.len = kend - p;

        if (eq) {
            u_char *v = eq + 1;
            while (v < last && (*v == ' ' || *v == '\t')) {
                v++;
            }

            u_char *vend = last;
            while (vend > v && (vend[-1] == ' ' || vend[-1] == '\t')) {
                vend--;
            }

            // Set even if nothing follows the "=", since the pointer being non-null is what keeps
            // "name=" apart from "name".
            attr->value.data = v;
            attr->value.len = vend - v;

        } else {
            zlv_str_null(&attr->value);
        }

        if (semi == nullptr) {
            break;
        }

        p = semi + 1;
    }

    auto *attr = (zlv_keyval_attr_t *) attrs.elts;

    // The first part must be the cookie's name and value. Without "=" it is not, and the header is
    // passed on untouched.
    if (attr[0].value.data == nullptr) {
        return ZLV_DECLINED;
    }

    bool changed = false;

    // Starts at 1, so a cookie that is itself named "path" or "domain" is not taken for an
    // attribute.
    for (zlv_uint_t i = 1; i < attrs.nelts; i++) {
        if (attr[i].value.data == nullptr) {
            continue;
        }

        zlv_int_t rc = ZLV_DECLINED;

        if (plcf->cookie_domains && attr[i].key.len == 6
            && zlv_strncasecmp(attr[i].key.data, (u_char *) "domain", 6) == 0)
        {
            rc = zlv_http_proxy_rewrite_cookie_value(r, &attr[i].value, plcf->cookie_domains);

        } else if (plcf->cookie_paths && attr[i].key.len == 4
                   && zlv_strncasecmp(attr[i].key.data, (u_char *) "path", 4) == 0)
        {
            rc = zlv_http_proxy_rewrite_cookie_value(r, &attr[i].value, plcf->cookie_paths);
        }

        if (rc == ZLV_ERROR) {
            return ZLV_ERROR;
        }

        // A rule that declined leaves the value as it was and does not count as a change, so the
        // header need not be built anew.
        if (rc == ZLV_OK) {
            changed = true;
        }
    }

    zlv_uint_t flags = 0;

    // The rules are matched against the cookie's name, the key of the first part.
    if (plcf->cookie_flags
        && zlv_http_proxy_get_cookie_flags(r, &attr[0].key, plcf->cookie_flags, &flags) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    if (flags) {
        changed = true;

        // Looks at the attributes the upstream sent. An ON bit is cleared when its attribute is
        // already there, so what is still set after the loop is what must be added; an OFF bit
        // marks the attribute as removed.
        for (zlv_uint_t i = 1; i < attrs.nelts; i++) {
            zlv_str_t *k = &attr[i].key;

            if (k->len == 6 && zlv_strncasecmp(k->data, (u_char *) "secure", 6) == 0) {
                if (flags & ZLV_HTTP_PROXY_COOKIE_SECURE_ON) {
                    flags &= ~ZLV_HTTP_PROXY_COOKIE_SECURE_ON;
                } else if (flags & ZLV_HTTP_PROXY_COOKIE_SECURE_OFF) {
                    attr[i].removed = true;
                }

            } else if (k->len == 8 && zlv_strncasecmp(k->data, (u_char *) "httponly", 8) == 0) {
                if (flags & ZLV_HTTP_PROXY_COOKIE_HTTPONLY_ON) {
                    flags &= ~ZLV_HTTP_PROXY_COOKIE_HTTPONLY_ON;
                } else if (flags & ZLV_HTTP_PROXY_COOKIE_HTTPONLY_OFF) {
                    attr[i].removed = true;
                }

            } else if (k->len == 8 && zlv_strncasecmp(k->data, (u_char *) "samesite", 8) == 0) {
                // The lower-case word is for the comparison and the other for the output. They
                // differ only in case, so one length serves both.
                struct {
                    zlv_uint_t bit;
                    const char *lc;
                    const char *text;
                } ss[] = {
                    {ZLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT, "strict", "Strict"},
                    {ZLV_HTTP_PROXY_COOKIE_SAMESITE_LAX, "lax", "Lax"},
                    {ZLV_HTTP_PROXY_COOKIE_SAMESITE_NONE, "none", "None"},
                };

                bool done = false;

                for (auto &s : ss) {
                    if (!(flags & s.bit)) {
                        continue;
                    }

                    // Cleared because this attribute now fulfils the request, whether it is kept
                    // or changed; otherwise a second SameSite would be added below. With "strict"
                    // set, "SameSite=Lax" is changed in place to "SameSite=Strict".
                    flags &= ~s.bit;

                    size_t n = zlv_strlen(s.lc);

                    if (attr[i].value.data == nullptr || attr[i].value.len != n
                        || zlv_strncasecmp(attr[i].value.data, (u_char *) s.lc, n) != 0)
                    {
                        zlv_str_set(&attr[i].key, "SameSite");
                        attr[i].value.data = (u_char *) s.text;
                        attr[i].value.len = n;
                    }

                    done = true;
                    break;
                }

                if (!done && (flags & ZLV_HTTP_PROXY_COOKIE_SAMESITE_OFF)) {
                    attr[i].removed = true;
                }
            }
        }

        // Appends one attribute; a null value gives one without "=". It may move the array, so
        // pointers into attrs taken earlier must not be used after a call. It returns false only
        // when memory runs out.
        auto add = [&](const char *key, const char *value) -> bool {
            auto *a = (zlv_keyval_attr_t *) zlv_array_push(&attrs);
            if (a == nullptr) {
                return false;
            }

            a->key.data = (u_char *) key;
            a->key.len = zlv_strlen(key);
            if (value) {
                a->value.data = (u_char *) value;
                a->value.len = zlv_strlen(value);
            } else {
                zlv_str_null(&a->value);
            }
            a->removed = false;
            return true;
        };

        if ((flags & ZLV_HTTP_PROXY_COOKIE_SECURE_ON) && !add("Secure", nullptr)) {
            return ZLV_ERROR;
        }

        if ((flags & ZLV_HTTP_PROXY_COOKIE_HTTPONLY_ON) && !add("HttpOnly", nullptr)) {
            return ZLV_ERROR;
        }

        if ((flags & ZLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT) && !add("SameSite", "Strict")) {
            return ZLV_ERROR;
        }

        if ((flags & ZLV_HTTP_PROXY_COOKIE_SAMESITE_LAX) && !add("SameSite", "Lax")) {
            return ZLV_ERROR;
        }

        if ((flags & ZLV_HTTP_PROXY_COOKIE_SAMESITE_NONE) && !add("SameSite", "None")) {
            return ZLV_ERROR;
        }

        // Fetched again because the additions may have moved the elements.
        attr = (zlv_keyval_attr_t *) attrs.elts;
    }

    if (!changed) {
        return ZLV_DECLINED;
    }

    size_t len = 0;

    for (zlv_uint_t i = 0; i < attrs.nelts; i++) {
        if (attr[i].removed) {
            continue;
        }

        // Each part counts 2 bytes for "; " although the first has none, so the sum is 2 more than
        // is written. For "sid=1; Path=/; Secure" it is 7 + 8 + 8 = 23 for 21 bytes, and the
        // terminator is added in the allocation.
        len += attr[i].key.len + 2;

        if (attr[i].value.data) {
            len += attr[i].value.len + 1;
        }
    }

    // New memory is needed because the parts still point into the old value while the new one is
    // written.
    p = (u_char *) zlv_pnalloc(r->pool, len + 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    h->value.data = p;

    bool first = true;

    for (zlv_uint_t i = 0; i < attrs.nelts; i++) {
        if (attr[i].removed) {
            continue;
        }

        if (!first) {
            *p++ = ';';
            *p++ = ' ';
        }

        first = false;

        p = zlv_cpymem(p, attr[i].key.data, attr[i].key.len);

        if (attr[i].value.data) {
            *p++ = '=';
            p = zlv_cpymem(p, attr[i].value.data, attr[i].value.len);
        }
    }

    *p = '\0';

    // Taken from the write position, which stands on the terminator, so the length includes
    // neither it nor the spare bytes.
    h->value.len = p - h->value.data;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Directives

zlv_int_t
zlv_http_proxy_rewrite_regex(zlv_conf_t *cf, zlv_http_proxy_rewrite_t *pr, zlv_str_t *regex,
                             zlv_uint_t caseless)
{
    // Serves only as room for the error text during the compilation, so it may live on the stack.
    u_char errstr[ZLV_MAX_CONF_ERRSTR];

    zlv_regex_compile_t rc;
    zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

    rc.pattern = *regex;
    rc.err.len = ZLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    if (caseless) {
        rc.options = ZLV_REGEX_CASELESS;
    }

    pr->pattern.regex = zlv_http_regex_compile(cf, &rc);
    if (pr->pattern.regex == nullptr) {
        return ZLV_ERROR;
    }

    // Set together with the regex, which keeps the union and the handler in agreement.
    pr->handler = zlv_http_proxy_rewrite_regex_handler;

    return ZLV_OK;
}

// Compiles a directive's argument into a complex value, so that variables in it are evaluated per
// request. Patterns, replacements and flags all go through here.
zlv_int_t
zlv_http_proxy_compile(zlv_conf_t *cf, zlv_str_t *value, zlv_http_complex_value_t *cv)
{
    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = cv;

    return zlv_http_compile_complex_value(&ccv);
}

// Handles proxy_pass. A URL with variables is only compiled, and everything else waits for
// zlv_http_proxy_eval; a fixed URL is taken apart here, and its upstream, target parts and
// location prefix are stored for use by requests.
char *
zlv_http_proxy_pass(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *plcf = (zlv_http_proxy_loc_conf_t *) conf;

    // Either form of the target may have been set by an earlier line, so both are tested.
    if (plcf->upstream.upstream || plcf->proxy_lengths) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t *url = &value[1];

    zlv_int_t rc = zlv_http_upstream_pass_start(cf, zlv_http_proxy_handler, url,
                                                &plcf->proxy_lengths, &plcf->proxy_values);
    if (rc == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    if (rc == ZLV_OK) {
        // the scheme, and so the need of TLS, is known only per request
        plcf->ssl = 1;
        return ZLV_CONF_OK;
    }

    size_t add;
    zlv_in_port_t port;

    // As in zlv_http_proxy_eval, something must follow the scheme; here a failure stops the
    // configuration from loading.
    if (url->len > 7 && zlv_strncasecmp(url->data, (u_char *) "http://", 7) == 0) {
        add = 7;
        port = 80;

    } else if (url->len > 8 && zlv_strncasecmp(url->data, (u_char *) "https://", 8) == 0) {
        plcf->ssl = 1;
        add = 8;
        port = 443;

    } else {
        return (char *) "invalid URL prefix";
    }

    // The host is registered as an upstream by name. The address is not looked up by the parser,
    // so the name may refer to an upstream block.
    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    u.url.len = url->len - add;
    u.url.data = url->data + add;
    u.default_port = port;
    u.uri_part = 1;
    u.no_resolve = 1;

    plcf->upstream.upstream = zlv_http_upstream_add(cf, &u, 0);
    if (plcf->upstream.upstream == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // Must precede zlv_http_proxy_set_vars, which starts the cache key from the scheme.
    plcf->vars.schema.len = add;
    plcf->vars.schema.data = url->data;
    plcf->vars.key_start = plcf->vars.schema;

    zlv_http_proxy_set_vars(&u, &plcf->vars);

    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    plcf->location = clcf->name;

    // These locations have no fixed prefix, so it would be unclear which part of the request URI
    // the URI part should replace. Such a target is refused, and an empty prefix is stored for the
    // others.
    if (clcf->named || clcf->regex || clcf->noname) {
        if (plcf->vars.uri.len) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "\"proxy_pass\" cannot have URI part in location given by "
                               "regular expression, or inside named location, or inside "
                               "\"if\" statement, or inside \"limit_except\" block");
            return ZLV_CONF_ERROR;
        }

        plcf->location.len = 0;
    }

    // Kept for the default redirect rule. A non-null url.data also tells proxy_redirect and the
    // merge that a fixed proxy_pass was read here.
    plcf->url = *url;

    return ZLV_CONF_OK;
}

// Handles proxy_redirect: "off", "default", or a pattern with a replacement. Lines add up in the
// order written, which is the order in which they are tried; "off" must stand alone.
char *
zlv_http_proxy_redirect(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *plcf = (zlv_http_proxy_loc_conf_t *) conf;

    // Zero is set only by "off", so any line after it is refused; "off" after a rule is refused
    // further down.
    if (plcf->redirect == 0) {
        return (char *) "is duplicate";
    }

    plcf->redirect = 1;

    auto *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts == 2) {
        if (zlv_strcmp(value[1].data, "off") == 0) {
            if (plcf->redirects) {
                return (char *) "is duplicate";
            }

            plcf->redirect = 0;
            return ZLV_CONF_OK;
        }

        if (zlv_strcmp(value[1].data, "default") != 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }
    }

    if (plcf->redirects == nullptr) {
        plcf->redirects = zlv_array_create(cf->pool, 1, sizeof(zlv_http_proxy_rewrite_t));
        if (plcf->redirects == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *pr = (zlv_http_proxy_rewrite_t *) zlv_array_push(plcf->redirects);
    if (pr == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // For a plain string only the value of the complex value is filled in, and the rest must be
    // zero so that it is taken as having no variables.
    zlv_memzero(pr, sizeof(zlv_http_proxy_rewrite_t));

    if (cf->args->nelts == 2) {
        // "default"
        if (plcf->proxy_lengths) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" cannot be used with \"proxy_pass\" "
                               "directive with variables");
            return ZLV_CONF_ERROR;
        }

        // The rule is built at once from what proxy_pass stored, so that directive has to come
        // first.
        if (plcf->url.data == nullptr) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" should be placed after the "
                               "\"proxy_pass\" directive");
            return ZLV_CONF_ERROR;
        }

        pr->handler = zlv_http_proxy_rewrite_complex_handler;

        if (plcf->vars.uri.len) {
            pr->pattern.complex.value = plcf->url;
            pr->replacement.value = plcf->location;

        } else {
            pr->pattern.complex.value.len = plcf->url.len + sizeof("/") - 1;

            auto *p = (u_char *) zlv_pnalloc(cf->pool, pr->pattern.complex.value.len);
            if (p == nullptr) {
                return ZLV_CONF_ERROR;
            }

            pr->pattern.complex.value.data = p;

            p = zlv_cpymem(p, plcf->url.data, plcf->url.len);
            *p = '/';

            zlv_str_set(&pr->replacement.value, "/");
        }

        return ZLV_CONF_OK;
    }

    // "~" starts a regular expression and "~*" one that ignores case; the marks are taken off
    // before the compilation. Any other text is a plain pattern.
    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        zlv_uint_t caseless = 0;

        if (value[1].data[0] == '*') {
            value[1].len--;
            value[1].data++;
            caseless = 1;
        }

        if (zlv_http_proxy_rewrite_regex(cf, pr, &value[1], caseless) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

    } else {
        if (zlv_http_proxy_compile(cf, &value[1], &pr->pattern.complex) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        pr->handler = zlv_http_proxy_rewrite_complex_handler;
    }

    if (zlv_http_proxy_compile(cf, &value[2], &pr->replacement) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// The shared part of proxy_cookie_domain and proxy_cookie_path.
char *
zlv_http_proxy_cookie_rule(zlv_conf_t *cf, zlv_array_t **rules, bool domain)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    // The list pointer has three states: unset, null after "off", and an array once there are
    // rules. Null therefore means that another line follows an "off".
    if (*rules == nullptr) {
        return (char *) "is duplicate";
    }

    if (cf->args->nelts == 2) {
        if (zlv_strcmp(value[1].data, "off") == 0) {
            // "off" is accepted only as the first line of its kind in a block.
            if (*rules != ZLV_CONF_UNSET_PTR) {
                return (char *) "is duplicate";
            }

            *rules = nullptr;
            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    // Created on the first rule. A location without rules keeps the unset mark, which lets the
    // merge take the parent's list.
    if (*rules == ZLV_CONF_UNSET_PTR) {
        *rules = zlv_array_create(cf->pool, 1, sizeof(zlv_http_proxy_rewrite_t));
        if (*rules == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *pr = (zlv_http_proxy_rewrite_t *) zlv_array_push(*rules);
    if (pr == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(pr, sizeof(zlv_http_proxy_rewrite_t));

    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        // Domain names have no case, so their expressions always ignore it; for paths that has to
        // be asked for with "~*".
        zlv_uint_t caseless = domain ? 1 : 0;

        if (!domain && value[1].data[0] == '*') {
            value[1].len--;
            value[1].data++;
            caseless = 1;
        }

        if (zlv_http_proxy_rewrite_regex(cf, pr, &value[1], caseless) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

    } else {
        if (domain) {
            // Dots at the start are taken off the pattern here and passed over in the cookie by
            // zlv_http_proxy_rewrite_domain_handler, so "a.org" and ".a.org" in the directive mean
            // the same.
            if (value[1].data[0] == '.') {
                value[1].len--;
                value[1].data++;
            }
        }

        if (zlv_http_proxy_compile(cf, &value[1], &pr->pattern.complex) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        pr->handler =
            domain ? zlv_http_proxy_rewrite_domain_handler : zlv_http_proxy_rewrite_complex_handler;
    }

    // The cookie's own dot is kept by the handler; a second one from the replacement would give
    // "..b.org".
    if (domain && value[2].data[0] == '.') {
        value[2].len--;
        value[2].data++;
    }

    if (zlv_http_proxy_compile(cf, &value[2], &pr->replacement) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_proxy_cookie_domain(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *plcf = (zlv_http_proxy_loc_conf_t *) conf;
    return zlv_http_proxy_cookie_rule(cf, &plcf->cookie_domains, true);
}

char *
zlv_http_proxy_cookie_path(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *plcf = (zlv_http_proxy_loc_conf_t *) conf;
    return zlv_http_proxy_cookie_rule(cf, &plcf->cookie_paths, false);
}

// Handles proxy_cookie_flags: a cookie name or expression followed by up to three flags, or "off".
// Each line becomes one rule, and the first that fits a cookie is used. The list pointer has the
// same three states as in zlv_http_proxy_cookie_rule.
char *
zlv_http_proxy_cookie_flags(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *plcf = (zlv_http_proxy_loc_conf_t *) conf;

    auto *value = (zlv_str_t *) cf->args->elts;

    if (plcf->cookie_flags == nullptr) {
        return (char *) "is duplicate";
    }

    if (cf->args->nelts == 2) {
        if (zlv_strcmp(value[1].data, "off") == 0) {
            if (plcf->cookie_flags != ZLV_CONF_UNSET_PTR) {
                return (char *) "is duplicate";
            }

            plcf->cookie_flags = nullptr;
            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    if (plcf->cookie_flags == ZLV_CONF_UNSET_PTR) {
        plcf->cookie_flags = zlv_array_create(cf->pool, 1, sizeof(zlv_http_proxy_cookie_flags_t));
        if (plcf->cookie_flags == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *pcf = (zlv_http_proxy_cookie_flags_t *) zlv_array_push(plcf->cookie_flags);
    if (pcf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(pcf, sizeof(zlv_http_proxy_cookie_flags_t));

    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        u_char errstr[ZLV_MAX_CONF_ERRSTR];

        zlv_regex_compile_t rc;
        zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

        rc.pattern = value[1];
        rc.err.len = ZLV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;
        // Expressions for cookie names ignore case, as the comparison with a plain name does.
        rc.options = ZLV_REGEX_CASELESS;

        pcf->cookie.regex = zlv_http_regex_compile(cf, &rc);
        if (pcf->cookie.regex == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // Tells zlv_http_proxy_get_cookie_flags to read the regex member; the zeroed record stands
        // for the complex one.
        pcf->regex = 1;

    } else {
        if (zlv_http_proxy_compile(cf, &value[1], &pcf->cookie.complex) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    // The first two arguments are the directive's name and the cookie pattern, and the rest are
    // flags. At least one is left, as a line with a single argument has returned above.
    if (zlv_array_init(&pcf->flags_values, cf->pool, cf->args->nelts - 2,
                       sizeof(zlv_http_complex_value_t))
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        auto *cv = (zlv_http_complex_value_t *) zlv_array_push(&pcf->flags_values);
        if (cv == nullptr) {
            return ZLV_CONF_ERROR;
        }

        if (zlv_http_proxy_compile(cf, &value[i], cv) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

// ---------------------------------------------------------------------------
// Configuration records and the merge

void *
zlv_http_proxy_create_main_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_proxy_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_proxy_main_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&conf->caches, cf->pool, 4, sizeof(zlv_http_file_cache_t *)) != ZLV_OK) {
        return nullptr;
    }

    return conf;
}

// Allocates a location record in which settings not given stay recognizable. The pool gives zeros,
// so only fields for which zero or null is a real setting need an unset mark; redirects, url, the
// body fields and the cache key use null for "not set".
void *
zlv_http_proxy_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_proxy_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_proxy_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_http_upstream_conf_init(&conf->upstream, "proxy");

    zlv_http_upstream_ssl_conf_unset(&conf->upstream, &conf->ssl_conf);

    conf->headers_source = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    conf->method = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;

    // The duplicate check of proxy_redirect depends on this: a zero here would read as an earlier
    // "off".
    conf->redirect = ZLV_CONF_UNSET;

    conf->cookie_domains = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->cookie_paths = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->cookie_flags = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    conf->http_version = ZLV_CONF_UNSET_UINT;

    conf->headers_hash_max_size = ZLV_CONF_UNSET_UINT;
    conf->headers_hash_bucket_size = ZLV_CONF_UNSET_UINT;

    conf->http09 = ZLV_CONF_UNSET;

    return conf;
}

// Completes a location's settings from its parent's and compiles what depends on the final values:
// the default redirect, the configured body and the header sets. Some parts are taken over as a
// group, so that sources and compiled codes stay together.
char *
zlv_http_proxy_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_proxy_loc_conf_t *) parent;
    auto *conf = (zlv_http_proxy_loc_conf_t *) child;

    if (zlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &zlv_http_proxy_temp_path)
        != ZLV_CONF_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // Taken over whole, compiled codes included, since a null value.data means that this level set
    // none.
    if (conf->cache_key.value.data == nullptr) {
        conf->cache_key = prev->cache_key;
    }

    // Without a key of its own the proxy's default key tells URLs apart.
    if (conf->upstream.cache == 1 && conf->cache_key.value.data
        && zlv_http_file_cache_check_key(cf, &conf->cache_key, "proxy_cache_key") != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_upstream_merge_ssl(cf, &conf->upstream, &conf->ssl_conf, &prev->upstream,
                                    &prev->ssl_conf, conf->ssl, nullptr)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_ptr_value(conf->method, prev->method, nullptr);

    // Without a directive at any level redirects are rewritten, which is why the default rule may
    // be built below.
    zlv_conf_merge_value(conf->redirect, prev->redirect, 1);

    if (conf->redirect) {
        // A level's own rules replace the parent's list instead of adding to it.
        if (conf->redirects == nullptr) {
            conf->redirects = prev->redirects;
        }

        // Built only if no level gave a rule and this location has a fixed proxy_pass. With
        // variables url is not set, so no default rule exists and the list stays null.
        if (conf->redirects == nullptr && conf->url.data) {
            conf->redirects = zlv_array_create(cf->pool, 1, sizeof(zlv_http_proxy_rewrite_t));
            if (conf->redirects == nullptr) {
                return ZLV_CONF_ERROR;
            }

            auto *pr = (zlv_http_proxy_rewrite_t *) zlv_array_push(conf->redirects);
            if (pr == nullptr) {
                return ZLV_CONF_ERROR;
            }

            zlv_memzero(pr, sizeof(zlv_http_proxy_rewrite_t));

            pr->handler = zlv_http_proxy_rewrite_complex_handler;

            // The same pair as "proxy_redirect default" gives: the URL against the location if
            // there is a URI part, or else the server with a slash against "/".
            if (conf->vars.uri.len) {
                pr->pattern.complex.value = conf->url;
                pr->replacement.value = conf->location;

            } else {
                pr->pattern.complex.value.len = conf->url.len + sizeof("/") - 1;

                auto *p = (u_char *) zlv_pnalloc(cf->pool, pr->pattern.complex.value.len);
                if (p == nullptr) {
                    return ZLV_CONF_ERROR;
                }

                pr->pattern.complex.value.data = p;

                p = zlv_cpymem(p, conf->url.data, conf->url.len);
                *p = '/';

                zlv_str_set(&pr->replacement.value, "/");
            }
        }

    } else {
        // "off" here or inherited: a null list keeps zlv_http_proxy_prepare from installing the
        // hook.
        conf->redirects = nullptr;
    }

    // For these lists null is the merged meaning of "off", so it stops the parent's rules from
    // being used, while the unset mark lets them through.
    zlv_conf_merge_ptr_value(conf->cookie_domains, prev->cookie_domains, nullptr);
    zlv_conf_merge_ptr_value(conf->cookie_paths, prev->cookie_paths, nullptr);
    zlv_conf_merge_ptr_value(conf->cookie_flags, prev->cookie_flags, nullptr);

    zlv_conf_merge_uint_value(conf->http_version, prev->http_version, ZLV_HTTP_VERSION_10);

    zlv_conf_merge_uint_value(conf->headers_hash_max_size, prev->headers_hash_max_size, 512);
    zlv_conf_merge_uint_value(conf->headers_hash_bucket_size, prev->headers_hash_bucket_size, 64);

    // Rounded up to whole cache lines, so a lookup in one bucket touches no more lines than it has
    // to; with 64-byte lines a setting of 100 becomes 128.
    conf->headers_hash_bucket_size = zlv_align(conf->headers_hash_bucket_size, zlv_cacheline_size);

    zlv_conf_merge_value(conf->http09, prev->http09, 0);

    zlv_hash_init_t hash;
    hash.max_size = conf->headers_hash_max_size;
    hash.bucket_size = conf->headers_hash_bucket_size;
    hash.name = (char *) "proxy_headers_hash";

    if (zlv_http_upstream_hide_headers_hash(cf, &conf->upstream, &prev->upstream,
                                            zlv_http_proxy_hide_headers, &hash)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    // Blocks such as "if" without a proxy_pass of their own use the target of the location around
    // them. The target fields go together, as the codes, the parts and the prefix describe one
    // URL.
    if (clcf->noname && conf->upstream.upstream == nullptr && conf->proxy_lengths == nullptr) {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->location = prev->location;
        conf->vars = prev->vars;

        conf->proxy_lengths = prev->proxy_lengths;
        conf->proxy_values = prev->proxy_values;

        conf->ssl = prev->ssl;
    }

    // A limit_except block does not get the handler by itself, so with a target of its own or an
    // inherited one it is set here.
    if (clcf->lmt_excpt && clcf->handler == nullptr
        && (conf->upstream.upstream || conf->proxy_lengths)) {
        clcf->handler = zlv_http_proxy_handler;
    }

    // The source and its compiled codes are taken over as a group, so an inherited body need not
    // be compiled again.
    if (conf->body_source.data == nullptr) {
        conf->body_flushes = prev->body_flushes;
        conf->body_source = prev->body_source;
        conf->body_lengths = prev->body_lengths;
        conf->body_values = prev->body_values;
    }

    // Compiled once, at the level that gave the text. Both code lists are closed with a zero word,
    // which is what the loops in zlv_http_proxy_body_length and zlv_http_proxy_write_body stop at.
    if (conf->body_source.data && conf->body_lengths == nullptr) {
        zlv_http_script_compile_t sc;
        zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &conf->body_source;
        sc.flushes = &conf->body_flushes;
        sc.lengths = &conf->body_lengths;
        sc.values = &conf->body_values;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (zlv_http_script_compile(&sc) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    // As with rules, setting one header at a level drops the parent's whole list. Otherwise the
    // compiled sets come along with their source.
    if (conf->headers_source == ZLV_CONF_UNSET_PTR) {
        conf->headers = prev->headers;
        conf->headers_cache = prev->headers_cache;
        conf->headers_source = prev->headers_source;
    }

    // Set again because the hash description was lent to the hidden-headers call above; both
    // tables use the same limits.
    hash.max_size = conf->headers_hash_max_size;
    hash.bucket_size = conf->headers_hash_bucket_size;
    hash.name = (char *) "proxy_headers_hash";

    if (zlv_http_upstream_init_headers(cf, conf->headers_source, &conf->headers,
                                       zlv_http_proxy_headers, &hash)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // The set for cached responses is built only where a cache is in use, as
    // zlv_http_proxy_create_request picks it only for cacheable requests.
    if (conf->upstream.cache
        && zlv_http_upstream_init_headers(cf, conf->headers_source, &conf->headers_cache,
                                          zlv_http_proxy_cache_headers, &hash)
               != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // Siblings that set nothing share the sets built for the first of them.
    if (prev->headers.hash.buckets == nullptr && conf->headers_source == prev->headers_source) {
        prev->headers = conf->headers;
        prev->headers_cache = conf->headers_cache;
    }

    return ZLV_CONF_OK;
}

} // namespace
