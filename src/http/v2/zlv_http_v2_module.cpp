// zlv_http_v2_module.cpp -- `zlv_http_v2_module`: the HTTP/2 directives
// and the $http2 variable.
//
// The three records are read by the connection code (from the address's
// default server when a connection starts, from the stream's server and
// location for a request), by the HTTP connection start that hands a
// connection over, and by the TLS module when it offers "h2" in ALPN.
// The checks of the size and number directives run as post handlers of the
// generic slots, so the parser reports their texts as the directive's
// error.
//
// Subtle: `http2_body_preread_size` is at once the announced
// INITIAL_WINDOW_SIZE, every stream's first receive window and the size of
// its preread buffer; the stream takes all three from the same server
// record, so no virtual server can overflow another's buffer.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"

namespace {

// Data for one replaced directive, reached through the command's post pointer;
// zlv_http_v2_obsolete takes both names from it to word its warning. post_handler stays nullptr in
// each record below. A directive whose post pointer is nullptr has no successor to name and gets
// the shorter "ignored" text instead.
struct zlv_http_v2_obsolete_t {
    zlv_conf_post_handler_pt post_handler;
    const char *old_name;
    const char *new_name;
};

void *zlv_http_v2_create_main_conf(zlv_conf_t *cf);
char *zlv_http_v2_init_main_conf(zlv_conf_t *cf, void *conf);
void *zlv_http_v2_create_srv_conf(zlv_conf_t *cf);
char *zlv_http_v2_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
void *zlv_http_v2_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_v2_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_v2_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_v2_module_init(zlv_cycle_t *cycle);

char *zlv_http_v2_recv_buffer_size(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_v2_pool_size(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_v2_preread_size(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_v2_streams_index_mask(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_v2_chunk_size(zlv_conf_t *cf, void *post, void *data);
char *zlv_http_v2_obsolete(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Each of these records carries one check. The check gets a pointer to the value the slot handler
// stored, so it can refuse the value or rewrite it in place, as the streams index and chunk size
// checks do.
zlv_conf_post_t zlv_http_v2_recv_buffer_size_post = {zlv_http_v2_recv_buffer_size};
zlv_conf_post_t zlv_http_v2_pool_size_post = {zlv_http_v2_pool_size};
zlv_conf_post_t zlv_http_v2_preread_size_post = {zlv_http_v2_preread_size};
zlv_conf_post_t zlv_http_v2_streams_index_mask_post = {zlv_http_v2_streams_index_mask};
zlv_conf_post_t zlv_http_v2_chunk_size_post = {zlv_http_v2_chunk_size};

zlv_http_v2_obsolete_t zlv_http_v2_obsolete_max_requests = {nullptr, "http2_max_requests",
                                                            "keepalive_requests"};
zlv_http_v2_obsolete_t zlv_http_v2_obsolete_max_field_size = {nullptr, "http2_max_field_size",
                                                              "large_client_header_buffers"};
zlv_http_v2_obsolete_t zlv_http_v2_obsolete_max_header_size = {nullptr, "http2_max_header_size",
                                                               "large_client_header_buffers"};
zlv_http_v2_obsolete_t zlv_http_v2_obsolete_recv_timeout = {nullptr, "http2_recv_timeout",
                                                            "client_header_timeout"};
zlv_http_v2_obsolete_t zlv_http_v2_obsolete_idle_timeout = {nullptr, "http2_idle_timeout",
                                                            "keepalive_timeout"};

// In a live entry the offset must belong to the record that its level macro selects: a main record
// field with ZLV_HTTP_MAIN_CONF_OFFSET, a server field with the server one, and so on. A mixed
// pair would still compile but write into some other field. The obsolete entries use 0 for both,
// since their handler stores nothing; they are listed so that a configuration naming them loads
// with a warning.
zlv_command_t zlv_http_v2_commands[] = {

    {zlv_string("http2"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_v2_srv_conf_t, enable),
     nullptr},

    {zlv_string("http2_recv_buffer_size"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_MAIN_CONF_OFFSET,
     offsetof(zlv_http_v2_main_conf_t, recv_buffer_size), &zlv_http_v2_recv_buffer_size_post},

    {zlv_string("http2_pool_size"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_v2_srv_conf_t, pool_size),
     &zlv_http_v2_pool_size_post},

    {zlv_string("http2_max_concurrent_streams"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_v2_srv_conf_t, concurrent_streams), nullptr},

    {zlv_string("http2_max_concurrent_pushes"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1, zlv_http_v2_obsolete, 0, 0, nullptr},

    {zlv_string("http2_max_requests"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_http_v2_obsolete, 0, 0, &zlv_http_v2_obsolete_max_requests},

    {zlv_string("http2_max_field_size"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_http_v2_obsolete, 0, 0, &zlv_http_v2_obsolete_max_field_size},

    {zlv_string("http2_max_header_size"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_http_v2_obsolete, 0, 0, &zlv_http_v2_obsolete_max_header_size},

    {zlv_string("http2_body_preread_size"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_SRV_CONF_OFFSET,
     offsetof(zlv_http_v2_srv_conf_t, preread_size), &zlv_http_v2_preread_size_post},

    {zlv_string("http2_streams_index_size"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_SRV_CONF_OFFSET, offsetof(zlv_http_v2_srv_conf_t, streams_index_mask),
     &zlv_http_v2_streams_index_mask_post},

    {zlv_string("http2_recv_timeout"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_http_v2_obsolete, 0, 0, &zlv_http_v2_obsolete_recv_timeout},

    {zlv_string("http2_idle_timeout"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_http_v2_obsolete, 0, 0, &zlv_http_v2_obsolete_idle_timeout},

    {zlv_string("http2_chunk_size"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_v2_loc_conf_t, chunk_size),
     &zlv_http_v2_chunk_size_post},

    {zlv_string("http2_push_preload"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_http_v2_obsolete, 0, 0, nullptr},

    {zlv_string("http2_push"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_http_v2_obsolete, 0, 0, nullptr},

    zlv_null_command};

// The server and location records have a create and a merge hook, while the main record has create
// and init: there is no level above the main one to inherit from, so its unset fields can only
// take defaults.
zlv_http_module_t zlv_http_v2_module_ctx = {
    zlv_http_v2_add_variables,    // preconfiguration
    nullptr,                      // postconfiguration
    zlv_http_v2_create_main_conf, // create main configuration
    zlv_http_v2_init_main_conf,   // init main configuration
    zlv_http_v2_create_srv_conf,  // create server configuration
    zlv_http_v2_merge_srv_conf,   // merge server configuration
    zlv_http_v2_create_loc_conf,  // create location configuration
    zlv_http_v2_merge_loc_conf,   // merge location configuration
};

zlv_int_t zlv_http_v2_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data);

zlv_http_variable_t zlv_http_v2_vars[] = {
    {zlv_string("http2"), nullptr, zlv_http_v2_variable, 0, 0, 0}, zlv_http_null_variable};

// Runs as the preconfiguration hook, which zlv_http_block_handler calls before it parses the http
// block, so $http2 is registered by the time directives are read.
zlv_int_t
zlv_http_v2_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_v2_vars);
}

// A request that arrived on an HTTP/2 stream gives "h2" over TLS and "h2c" without it. The length
// is written by hand and must match the literal, 2 or 3 bytes; the data points at static text, so
// nothing is allocated. A request with no stream gets the null value and still ZLV_OK, so asking
// for the variable is never an error.
zlv_int_t
zlv_http_v2_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    if (r->stream) {
        bool ssl = r->connection->ssl != nullptr;

        v->len = ssl ? 2 : 3;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->data = (u_char *) (ssl ? "h2" : "h2c");

        return ZLV_OK;
    }

    *v = zlv_http_variable_null_value;

    return ZLV_OK;
}

zlv_int_t
zlv_http_v2_module_init(zlv_cycle_t *)
{
    return ZLV_OK;
}

// Returns nullptr when the pool is exhausted, which makes the http block fail. The size starts at
// the unset marker rather than zero, so that zlv_http_v2_init_main_conf can tell "not configured"
// from a configured number.
void *
zlv_http_v2_create_main_conf(zlv_conf_t *cf)
{
    auto *h2mcf =
        (zlv_http_v2_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_v2_main_conf_t));
    if (h2mcf == nullptr) {
        return nullptr;
    }

    h2mcf->recv_buffer_size = ZLV_CONF_UNSET_SIZE;

    return h2mcf;
}

// Runs after the whole http block is parsed. Only a field that still holds the unset marker gets
// the default, 256 * 1024 = 262144 bytes. The default does not pass through
// zlv_http_v2_recv_buffer_size, so whoever changes it must keep it above that check's limit.
char *
zlv_http_v2_init_main_conf(zlv_conf_t *, void *conf)
{
    auto *h2mcf = (zlv_http_v2_main_conf_t *) conf;

    zlv_conf_init_size_value(h2mcf->recv_buffer_size, 256 * 1024);

    return ZLV_CONF_OK;
}

void *
zlv_http_v2_create_srv_conf(zlv_conf_t *cf)
{
    auto *h2scf = (zlv_http_v2_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_v2_srv_conf_t));
    if (h2scf == nullptr) {
        return nullptr;
    }

    // Each marker has to match the type of its field and the merge macro used for it in
    // zlv_http_v2_merge_srv_conf. A field left at the zero of zlv_pcalloc would count as
    // configured, and the value of the outer level would not reach it.
    h2scf->enable = ZLV_CONF_UNSET;
    h2scf->pool_size = ZLV_CONF_UNSET_SIZE;
    h2scf->concurrent_streams = ZLV_CONF_UNSET_UINT;
    h2scf->preread_size = ZLV_CONF_UNSET_SIZE;
    h2scf->streams_index_mask = ZLV_CONF_UNSET_UINT;

    return h2scf;
}

// Each field takes the server's own value, else that of the http level, else the default given
// here. Defaults bypass the post handlers, so they must already have the final form: 4096 is a
// multiple of 16, and the index field is given as the mask 32 - 1 = 31, because the step that
// turns 32 into 31 runs only for a value read from the configuration.
char *
zlv_http_v2_merge_srv_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_v2_srv_conf_t *) parent;
    auto *conf = (zlv_http_v2_srv_conf_t *) child;

    zlv_conf_merge_value(conf->enable, prev->enable, 0);
    zlv_conf_merge_size_value(conf->pool_size, prev->pool_size, 4096);
    zlv_conf_merge_uint_value(conf->concurrent_streams, prev->concurrent_streams, 128);
    zlv_conf_merge_size_value(conf->preread_size, prev->preread_size, 65536);
    zlv_conf_merge_uint_value(conf->streams_index_mask, prev->streams_index_mask, 32 - 1);

    return ZLV_CONF_OK;
}

void *
zlv_http_v2_create_loc_conf(zlv_conf_t *cf)
{
    auto *h2lcf = (zlv_http_v2_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_v2_loc_conf_t));
    if (h2lcf == nullptr) {
        return nullptr;
    }

    h2lcf->chunk_size = ZLV_CONF_UNSET_SIZE;

    return h2lcf;
}

// Used both from the http level to a server and from a server or location to the locations inside
// it, so a chunk size set at any level reaches everything below that does not set its own. The
// default, 8192 bytes, skips zlv_http_v2_chunk_size and must lie within its limits.
char *
zlv_http_v2_merge_loc_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_v2_loc_conf_t *) parent;
    auto *conf = (zlv_http_v2_loc_conf_t *) child;

    zlv_conf_merge_size_value(conf->chunk_size, prev->chunk_size, 8 * 1024);

    return ZLV_CONF_OK;
}

// The comparison includes equality: a buffer of exactly ZLV_HTTP_V2_STATE_BUFFER_SIZE is refused
// too, so an accepted buffer is at least one byte larger than the state buffer. The returned text
// becomes the error of the directive.
char *
zlv_http_v2_recv_buffer_size(zlv_conf_t *, void *, void *data)
{
    size_t *sp = (size_t *) data;

    if (*sp <= ZLV_HTTP_V2_STATE_BUFFER_SIZE) {
        return (char *) "value is too small";
    }

    return ZLV_CONF_OK;
}

// Two separate conditions, each logging its own message before the bare error return. 100 fails
// the first test, 120 passes it but leaves 120 % 16 = 8 and fails the second, and 112 = 7 * 16 is
// the smallest size accepted.
char *
zlv_http_v2_pool_size(zlv_conf_t *cf, void *, void *data)
{
    size_t *sp = (size_t *) data;
    // The smallest pool that holds its own header (the pool's record and a
    // large-block link), as the allocator lays it out.
    constexpr size_t min_size = 112;
    constexpr size_t alignment = 16;

    if (*sp < min_size) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the pool size must be no less than %uz",
                           min_size);
        return ZLV_CONF_ERROR;
    }

    if (*sp % alignment) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the pool size must be a multiple of %uz",
                           alignment);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// The bound is the largest flow-control window, since this size is also announced to the client as
// a window. There is no lower bound here: zero passes.
char *
zlv_http_v2_preread_size(zlv_conf_t *cf, void *, void *data)
{
    size_t *sp = (size_t *) data;

    if (*sp > ZLV_HTTP_V2_MAX_WINDOW) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the maximum body preread buffer size is %uz",
                           (size_t) ZLV_HTTP_V2_MAX_WINDOW);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Takes the configured table size and leaves size - 1 in the field, so all later readers see a
// mask and not a count. For 32 the mask is 31 and 32 & 31 is 0, so 31 is stored; for 48, 48 & 47
// is 32 and the value is refused. 1 is valid and gives mask 0. Zero needs its own test, because 0
// & mask is 0 and would pass as a power of two.
char *
zlv_http_v2_streams_index_mask(zlv_conf_t *, void *, void *data)
{
    zlv_uint_t *np = (zlv_uint_t *) data;
    zlv_uint_t mask = *np - 1;

    if (*np == 0 || (*np & mask)) {
        return (char *) "must be a power of two";
    }

    *np = mask;

    return ZLV_CONF_OK;
}

// The two ends are treated differently: zero is a configuration error, while a size above
// ZLV_HTTP_V2_MAX_FRAME_SIZE is lowered to that limit without a message. After this check the
// field can be used as the length of one frame.
char *
zlv_http_v2_chunk_size(zlv_conf_t *cf, void *, void *data)
{
    size_t *sp = (size_t *) data;

    if (*sp == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the http2 chunk size cannot be zero");
        return ZLV_CONF_ERROR;
    }

    if (*sp > ZLV_HTTP_V2_MAX_FRAME_SIZE) {
        *sp = ZLV_HTTP_V2_MAX_FRAME_SIZE;
    }

    return ZLV_CONF_OK;
}

// Logs at warning level and returns ZLV_CONF_OK, so an old configuration still loads. The
// arguments are neither checked nor stored, which is why even a malformed value is accepted here.
// The conf parameter is ignored, as the command entries carry no meaningful offset.
char *
zlv_http_v2_obsolete(zlv_conf_t *cf, zlv_command_t *cmd, void *)
{
    auto *d = (zlv_http_v2_obsolete_t *) cmd->post;

    if (d) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                           "the \"%s\" directive is obsolete, use the \"%s\" directive instead",
                           d->old_name, d->new_name);

    } else {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "the \"%V\" directive is obsolete, ignored",
                           &cmd->name);
    }

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_v2_module = {
    ZLV_MODULE_V1,
    &zlv_http_v2_module_ctx,
    zlv_http_v2_commands,
    ZLV_HTTP_MODULE,
    nullptr,                 // init_master
    zlv_http_v2_module_init, // init_module
    nullptr,                 // init_process
    nullptr,                 // init_thread
    nullptr,                 // exit_thread
    nullptr,                 // exit_process
    nullptr,                 // exit_master
    ZLV_MODULE_V1_PADDING,
};
