// zlv_http_core_module.cpp -- the core HTTP module: its directive table
// (servers, locations, listens, server names and every core setting),
// the handlers of the directives that are not generic slot setters, and
// the creation and merging of the main, server and location records.
//
// The records start with every value unset; the http block merges each
// level's unset values from the level above once the whole block is read,
// and only then are the defaults applied. Handlers that must see a whole
// record (root against alias, limit_except against the location) check
// here while parsing; checks that need merged values run in the merges.
//
// What is subtle:
// - A regex location is always compiled caseless: file names on this
//   platform's target are caseless, so "~" and "~*" match alike.
// - A server name regex is caseless exactly when the pattern holds an
//   upper-case letter.
// - An alias in a regex location is compiled even without variables: the
//   part it replaces is known only after the match (alias = all ones).
// - The types of a level are built into a hash lazily: a level that keeps
//   its parent's list shares the parent's hash, which is built on first
//   need with the child's sizes.
#include "core/zlv_listen.h"
#include "http/zlv_http.h"
#include "core/zlv_resolver.h"
#include "core/zlv_open_file_cache.h"

// The largest offset: "directio off".
#define ZLV_HTTP_MAX_OFF_T_VALUE INT64_MAX

// The tables below take the addresses of these functions while their bodies stand further down, so
// the declarations must come first and keep the signatures that zlv_command_t and
// zlv_http_module_t expect.
static zlv_int_t zlv_http_core_preconfiguration(zlv_conf_t *cf);
static zlv_int_t zlv_http_core_postconfiguration(zlv_conf_t *cf);
static void *zlv_http_core_create_main_conf(zlv_conf_t *cf);
static char *zlv_http_core_init_main_conf(zlv_conf_t *cf, void *conf);
static void *zlv_http_core_create_srv_conf(zlv_conf_t *cf);
static char *zlv_http_core_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static void *zlv_http_core_create_loc_conf(zlv_conf_t *cf);
static char *zlv_http_core_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);

// Directive handlers share one result convention: ZLV_CONF_OK, ZLV_CONF_ERROR, or a plain text
// such as "is duplicate" or "invalid value", which the handler returns instead of logging it
// itself.
static char *zlv_http_server_block_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy);
static char *zlv_http_location_block_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy);
static char *zlv_http_listen_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_server_name_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_types(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_type(zlv_conf_t *cf, zlv_command_t *dummy, void *conf);
static char *zlv_http_core_root(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_limit_except(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_set_aio(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_directio(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_keepalive(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_internal(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_error_page(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_open_file_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_core_resolver(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_gzip_disable(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static char *zlv_http_core_lowat_check(zlv_conf_t *cf, void *post, void *data);
static char *zlv_http_core_pool_size(zlv_conf_t *cf, void *post, void *data);

// A post record hangs on a directive's row and its function receives a pointer to the field just
// stored, so the function can still reject or replace the value.
static zlv_conf_post_t zlv_http_core_lowat_post = {zlv_http_core_lowat_check};
static zlv_conf_post_t zlv_http_core_pool_size_p = {zlv_http_core_pool_size};

// Enum tables are closed by a row with a null string. A new word goes above that row, and its
// value must differ from ZLV_CONF_UNSET_UINT, or the merge would take the setting for missing.
static zlv_conf_enum_t zlv_http_core_request_body_in_file[] = {
    {zlv_string("off"), ZLV_HTTP_REQUEST_BODY_FILE_OFF},
    {zlv_string("on"), ZLV_HTTP_REQUEST_BODY_FILE_ON},
    {zlv_string("clean"), ZLV_HTTP_REQUEST_BODY_FILE_CLEAN},
    {zlv_null_string, 0}};

static zlv_conf_enum_t zlv_http_core_satisfy[] = {{zlv_string("all"), ZLV_HTTP_SATISFY_ALL},
                                                  {zlv_string("any"), ZLV_HTTP_SATISFY_ANY},
                                                  {zlv_null_string, 0}};

static zlv_conf_enum_t zlv_http_core_lingering_close[] = {
    {zlv_string("off"), ZLV_HTTP_LINGERING_OFF},
    {zlv_string("on"), ZLV_HTTP_LINGERING_ON},
    {zlv_string("always"), ZLV_HTTP_LINGERING_ALWAYS},
    {zlv_null_string, 0}};

static zlv_conf_enum_t zlv_http_core_server_tokens[] = {
    {zlv_string("off"), ZLV_HTTP_SERVER_TOKENS_OFF},
    {zlv_string("on"), ZLV_HTTP_SERVER_TOKENS_ON},
    {zlv_string("build"), ZLV_HTTP_SERVER_TOKENS_BUILD},
    {zlv_null_string, 0}};

static zlv_conf_enum_t zlv_http_core_if_modified_since[] = {
    {zlv_string("off"), ZLV_HTTP_IMS_OFF},
    {zlv_string("exact"), ZLV_HTTP_IMS_EXACT},
    {zlv_string("before"), ZLV_HTTP_IMS_BEFORE},
    {zlv_null_string, 0}};

// Two versions can be named here; the merge falls back to 1.1 when no level sets one.
static zlv_conf_enum_t zlv_http_gzip_http_version[] = {{zlv_string("1.0"), ZLV_HTTP_VERSION_10},
                                                       {zlv_string("1.1"), ZLV_HTTP_VERSION_11},
                                                       {zlv_null_string, 0}};

// Several words may be given, and their bits add up in one field. The field starts at zero, and
// the merge default carries ZLV_CONF_BITMASK_SET as well, so a filled-in field is never zero
// again.
static zlv_conf_bitmask_t zlv_http_core_keepalive_disable[] = {
    {zlv_string("none"), ZLV_HTTP_KEEPALIVE_DISABLE_NONE},
    {zlv_string("msie6"), ZLV_HTTP_KEEPALIVE_DISABLE_MSIE6},
    {zlv_string("safari"), ZLV_HTTP_KEEPALIVE_DISABLE_SAFARI},
    {zlv_null_string, 0}};

static zlv_conf_bitmask_t zlv_http_gzip_proxied_mask[] = {
    {zlv_string("off"), ZLV_HTTP_GZIP_PROXIED_OFF},
    {zlv_string("expired"), ZLV_HTTP_GZIP_PROXIED_EXPIRED},
    {zlv_string("no-cache"), ZLV_HTTP_GZIP_PROXIED_NO_CACHE},
    {zlv_string("no-store"), ZLV_HTTP_GZIP_PROXIED_NO_STORE},
    {zlv_string("private"), ZLV_HTTP_GZIP_PROXIED_PRIVATE},
    {zlv_string("no_last_modified"), ZLV_HTTP_GZIP_PROXIED_NO_LM},
    {zlv_string("no_etag"), ZLV_HTTP_GZIP_PROXIED_NO_ETAG},
    {zlv_string("auth"), ZLV_HTTP_GZIP_PROXIED_AUTH},
    {zlv_string("any"), ZLV_HTTP_GZIP_PROXIED_ANY},
    {zlv_null_string, 0}};

// The method names of limit_except (compared without regard to case).
static const struct {
    zlv_str_t name;
    // Used as a bit mask: limit_except removes it with "&= ~method", so the values of several
    // listed methods combine without touching each other.
    zlv_uint_t method;
} zlv_http_core_methods[] = {
    {zlv_string("GET"), ZLV_HTTP_GET},
    {zlv_string("HEAD"), ZLV_HTTP_HEAD},
    {zlv_string("POST"), ZLV_HTTP_POST},
    {zlv_string("PUT"), ZLV_HTTP_PUT},
    {zlv_string("DELETE"), ZLV_HTTP_DELETE},
    {zlv_string("MKCOL"), ZLV_HTTP_MKCOL},
    {zlv_string("COPY"), ZLV_HTTP_COPY},
    {zlv_string("MOVE"), ZLV_HTTP_MOVE},
    {zlv_string("OPTIONS"), ZLV_HTTP_OPTIONS},
    {zlv_string("PROPFIND"), ZLV_HTTP_PROPFIND},
    {zlv_string("PROPPATCH"), ZLV_HTTP_PROPPATCH},
    {zlv_string("LOCK"), ZLV_HTTP_LOCK},
    {zlv_string("UNLOCK"), ZLV_HTTP_UNLOCK},
    {zlv_string("PATCH"), ZLV_HTTP_PATCH},
};

// The value of a types entry is a pointer to a zlv_str_t, both here and in the entries
// zlv_http_core_type adds, so these strings need static storage.
static zlv_str_t zlv_http_core_text_html_type = zlv_string("text/html");
static zlv_str_t zlv_http_core_image_gif_type = zlv_string("image/gif");
static zlv_str_t zlv_http_core_image_jpeg_type = zlv_string("image/jpeg");

// Used when neither a level nor its parent has a types list. The zero in the middle is a
// placeholder for the key hash, which zlv_http_core_merge_loc_conf computes as it copies each row.
static zlv_hash_key_t zlv_http_core_default_types[] = {
    {zlv_string("html"), 0, &zlv_http_core_text_html_type},
    {zlv_string("gif"), 0, &zlv_http_core_image_gif_type},
    {zlv_string("jpg"), 0, &zlv_http_core_image_jpeg_type},
};

// Passed to the path merge as the fallback for client_body_temp_path when neither the level nor
// its parent names a directory.
static zlv_path_init_t zlv_http_client_temp_path = {zlv_string("temp/client_body_temp"), {0, 0, 0}};

#define ZLV_HTTP_HSL  (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF)
#define ZLV_HTTP_HSLI (ZLV_HTTP_HSL | ZLV_HTTP_LOCATION_IF_CONF)
#define ZLV_HTTP_HS   (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF)

// Row of a directive whose value goes straight into a field of the main record: the context offset
// picks the array, offsetof picks the field, and the setter writes there. Main rows take no post
// argument, so none of them can be checked after the store.
#define ZLV_HTTP_MAIN_SLOT(name, type, set, field)              \
    {                                                           \
        zlv_string(name), type, set, ZLV_HTTP_MAIN_CONF_OFFSET, \
            offsetof(zlv_http_core_main_conf_t, field), nullptr \
    }
// The last argument is either nullptr or the address of a post record that checks the stored
// value, as the two pool sizes do.
#define ZLV_HTTP_SRV_SLOT(name, type, set, field, post)        \
    {                                                          \
        zlv_string(name), type, set, ZLV_HTTP_SRV_CONF_OFFSET, \
            offsetof(zlv_http_core_srv_conf_t, field), post    \
    }
// Here the last argument has two uses, depending on the setter: a table of words for the enum and
// bit mask setters, or a post record for a plain setter such as that of send_lowat.
#define ZLV_HTTP_LOC_SLOT(name, type, set, field, post)        \
    {                                                          \
        zlv_string(name), type, set, ZLV_HTTP_LOC_CONF_OFFSET, \
            offsetof(zlv_http_core_loc_conf_t, field), post    \
    }
// Row of a directive with its own handler. The field offset is 0, so the handler receives the
// start of the location record and may write several fields, as keepalive_timeout does with the
// timeout and the header value.
#define ZLV_HTTP_LOC_HANDLER(name, type, set)                             \
    {                                                                     \
        zlv_string(name), type, set, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr \
    }

// Each row ties a name to the levels and argument counts it accepts, its setter and its target.
// The handlers rely on those counts: error_page reads the word at nargs - 2 and needs the two
// arguments ZLV_CONF_2MORE demands. "root" and "alias" share one handler, which tells them apart
// by the length of the name. The closing zlv_null_command must stay last.
static zlv_command_t zlv_http_core_commands[] = {
    ZLV_HTTP_MAIN_SLOT("variables_hash_max_size", ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
                       zlv_conf_set_num_slot, variables_hash_max_size),
    ZLV_HTTP_MAIN_SLOT("variables_hash_bucket_size", ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
                       zlv_conf_set_num_slot, variables_hash_bucket_size),
    ZLV_HTTP_MAIN_SLOT("server_names_hash_max_size", ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
                       zlv_conf_set_num_slot, server_names_hash_max_size),
    ZLV_HTTP_MAIN_SLOT("server_names_hash_bucket_size", ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1,
                       zlv_conf_set_num_slot, server_names_hash_bucket_size),

    {zlv_string("server"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
     zlv_http_server_block_handler, 0, 0, nullptr},

    ZLV_HTTP_SRV_SLOT("connection_pool_size", ZLV_HTTP_HS | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      connection_pool_size, &zlv_http_core_pool_size_p),
    ZLV_HTTP_SRV_SLOT("request_pool_size", ZLV_HTTP_HS | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      request_pool_size, &zlv_http_core_pool_size_p),
    ZLV_HTTP_SRV_SLOT("client_header_timeout", ZLV_HTTP_HS | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      client_header_timeout, nullptr),
    ZLV_HTTP_SRV_SLOT("client_header_buffer_size", ZLV_HTTP_HS | ZLV_CONF_TAKE1,
                      zlv_conf_set_size_slot, client_header_buffer_size, nullptr),
    ZLV_HTTP_SRV_SLOT("large_client_header_buffers", ZLV_HTTP_HS | ZLV_CONF_TAKE2,
                      zlv_conf_set_bufs_slot, large_client_header_buffers, nullptr),
    ZLV_HTTP_SRV_SLOT("max_headers", ZLV_HTTP_HS | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
                      max_headers, nullptr),
    ZLV_HTTP_SRV_SLOT("ignore_invalid_headers", ZLV_HTTP_HS | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      ignore_invalid_headers, nullptr),
    ZLV_HTTP_SRV_SLOT("merge_slashes", ZLV_HTTP_HS | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      merge_slashes, nullptr),
    ZLV_HTTP_SRV_SLOT("underscores_in_headers", ZLV_HTTP_HS | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      underscores_in_headers, nullptr),

    {zlv_string("location"),
     ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE12,
     zlv_http_location_block_handler, ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("listen"), ZLV_HTTP_SRV_CONF | ZLV_CONF_1MORE, zlv_http_listen_handler,
     ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("server_name"), ZLV_HTTP_SRV_CONF | ZLV_CONF_1MORE, zlv_http_server_name_handler,
     ZLV_HTTP_SRV_CONF_OFFSET, 0, nullptr},

    ZLV_HTTP_LOC_SLOT("types_hash_max_size", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
                      types_hash_max_size, nullptr),
    ZLV_HTTP_LOC_SLOT("types_hash_bucket_size", ZLV_HTTP_HSL | ZLV_CONF_TAKE1,
                      zlv_conf_set_num_slot, types_hash_bucket_size, nullptr),

    ZLV_HTTP_LOC_HANDLER("types", ZLV_HTTP_HSL | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
                         zlv_http_core_types),

    ZLV_HTTP_LOC_SLOT("default_type", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
                      default_type, nullptr),

    ZLV_HTTP_LOC_HANDLER("root", ZLV_HTTP_HSLI | ZLV_CONF_TAKE1, zlv_http_core_root),
    ZLV_HTTP_LOC_HANDLER("alias", ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1, zlv_http_core_root),

    ZLV_HTTP_LOC_HANDLER("limit_except", ZLV_HTTP_LOC_CONF | ZLV_CONF_BLOCK | ZLV_CONF_1MORE,
                         zlv_http_core_limit_except),

    ZLV_HTTP_LOC_SLOT("client_max_body_size", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_off_slot,
                      client_max_body_size, nullptr),
    ZLV_HTTP_LOC_SLOT("client_body_buffer_size", ZLV_HTTP_HSL | ZLV_CONF_TAKE1,
                      zlv_conf_set_size_slot, client_body_buffer_size, nullptr),
    ZLV_HTTP_LOC_SLOT("client_body_timeout", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      client_body_timeout, nullptr),
    ZLV_HTTP_LOC_SLOT("client_body_min_rate", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      client_body_min_rate, nullptr),
    ZLV_HTTP_LOC_SLOT("client_body_temp_path", ZLV_HTTP_HSL | ZLV_CONF_TAKE1234,
                      zlv_conf_set_path_slot, client_body_temp_path, nullptr),
    ZLV_HTTP_LOC_SLOT("client_body_in_file_only", ZLV_HTTP_HSL | ZLV_CONF_TAKE1,
                      zlv_conf_set_enum_slot, client_body_in_file_only,
                      &zlv_http_core_request_body_in_file),
    ZLV_HTTP_LOC_SLOT("client_body_in_single_buffer", ZLV_HTTP_HSL | ZLV_CONF_FLAG,
                      zlv_conf_set_flag_slot, client_body_in_single_buffer, nullptr),

    ZLV_HTTP_LOC_SLOT("sendfile", ZLV_HTTP_HSLI | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, sendfile,
                      nullptr),
    ZLV_HTTP_LOC_SLOT("sendfile_max_chunk", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      sendfile_max_chunk, nullptr),
    ZLV_HTTP_LOC_SLOT("subrequest_output_buffer_size", ZLV_HTTP_HSL | ZLV_CONF_TAKE1,
                      zlv_conf_set_size_slot, subrequest_output_buffer_size, nullptr),

    ZLV_HTTP_LOC_HANDLER("aio", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_http_core_set_aio),
    ZLV_HTTP_LOC_SLOT("aio_write", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, aio_write,
                      nullptr),
    ZLV_HTTP_LOC_SLOT("read_ahead", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      read_ahead, nullptr),
    ZLV_HTTP_LOC_HANDLER("directio", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_http_core_directio),
    ZLV_HTTP_LOC_SLOT("directio_alignment", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_off_slot,
                      directio_alignment, nullptr),

    ZLV_HTTP_LOC_SLOT("tcp_nopush", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      tcp_nopush, nullptr),
    ZLV_HTTP_LOC_SLOT("tcp_nodelay", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      tcp_nodelay, nullptr),
    ZLV_HTTP_LOC_SLOT("send_timeout", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      send_timeout, nullptr),
    ZLV_HTTP_LOC_SLOT("send_min_rate", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      send_min_rate, nullptr),
    ZLV_HTTP_LOC_SLOT("send_lowat", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      send_lowat, &zlv_http_core_lowat_post),
    ZLV_HTTP_LOC_SLOT("postpone_output", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
                      postpone_output, nullptr),

    ZLV_HTTP_LOC_SLOT("limit_rate", ZLV_HTTP_HSLI | ZLV_CONF_TAKE1,
                      zlv_http_set_complex_value_size_slot, limit_rate, nullptr),
    ZLV_HTTP_LOC_SLOT("limit_rate_after", ZLV_HTTP_HSLI | ZLV_CONF_TAKE1,
                      zlv_http_set_complex_value_size_slot, limit_rate_after, nullptr),

    ZLV_HTTP_LOC_SLOT("keepalive_time", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      keepalive_time, nullptr),
    ZLV_HTTP_LOC_HANDLER("keepalive_timeout", ZLV_HTTP_HSL | ZLV_CONF_TAKE12,
                         zlv_http_core_keepalive),
    ZLV_HTTP_LOC_SLOT("keepalive_requests", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
                      keepalive_requests, nullptr),
    ZLV_HTTP_LOC_SLOT("keepalive_disable", ZLV_HTTP_HSL | ZLV_CONF_TAKE12,
                      zlv_conf_set_bitmask_slot, keepalive_disable,
                      &zlv_http_core_keepalive_disable),

    ZLV_HTTP_LOC_SLOT("satisfy", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot, satisfy,
                      &zlv_http_core_satisfy),
    ZLV_HTTP_LOC_SLOT("auth_delay", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      auth_delay, nullptr),

    ZLV_HTTP_LOC_HANDLER("internal", ZLV_HTTP_LOC_CONF | ZLV_CONF_NOARGS, zlv_http_core_internal),

    ZLV_HTTP_LOC_SLOT("lingering_close", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
                      lingering_close, &zlv_http_core_lingering_close),
    ZLV_HTTP_LOC_SLOT("lingering_time", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      lingering_time, nullptr),
    ZLV_HTTP_LOC_SLOT("lingering_timeout", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      lingering_timeout, nullptr),
    ZLV_HTTP_LOC_SLOT("reset_timedout_connection", ZLV_HTTP_HSL | ZLV_CONF_FLAG,
                      zlv_conf_set_flag_slot, reset_timedout_connection, nullptr),
    ZLV_HTTP_LOC_SLOT("absolute_redirect", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      absolute_redirect, nullptr),
    ZLV_HTTP_LOC_SLOT("server_name_in_redirect", ZLV_HTTP_HSL | ZLV_CONF_FLAG,
                      zlv_conf_set_flag_slot, server_name_in_redirect, nullptr),
    ZLV_HTTP_LOC_SLOT("port_in_redirect", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      port_in_redirect, nullptr),
    ZLV_HTTP_LOC_SLOT("msie_padding", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      msie_padding, nullptr),
    ZLV_HTTP_LOC_SLOT("msie_refresh", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      msie_refresh, nullptr),
    ZLV_HTTP_LOC_SLOT("log_not_found", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      log_not_found, nullptr),
    ZLV_HTTP_LOC_SLOT("log_subrequest", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      log_subrequest, nullptr),
    ZLV_HTTP_LOC_SLOT("recursive_error_pages", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
                      recursive_error_pages, nullptr),
    ZLV_HTTP_LOC_SLOT("server_tokens", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
                      server_tokens, &zlv_http_core_server_tokens),
    ZLV_HTTP_LOC_SLOT("if_modified_since", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
                      if_modified_since, &zlv_http_core_if_modified_since),
    ZLV_HTTP_LOC_SLOT("max_ranges", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
                      max_ranges, nullptr),
    ZLV_HTTP_LOC_SLOT("chunked_transfer_encoding", ZLV_HTTP_HSL | ZLV_CONF_FLAG,
                      zlv_conf_set_flag_slot, chunked_transfer_encoding, nullptr),
    ZLV_HTTP_LOC_SLOT("etag", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, etag, nullptr),

    ZLV_HTTP_LOC_HANDLER("error_page", ZLV_HTTP_HSLI | ZLV_CONF_2MORE, zlv_http_core_error_page),
    ZLV_HTTP_LOC_SLOT("post_action", ZLV_HTTP_HSLI | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
                      post_action, nullptr),
    ZLV_HTTP_LOC_HANDLER("error_log", ZLV_HTTP_HSL | ZLV_CONF_1MORE, zlv_http_core_error_log),

    ZLV_HTTP_LOC_HANDLER("open_file_cache", ZLV_HTTP_HSL | ZLV_CONF_TAKE12,
                         zlv_http_core_open_file_cache),
    ZLV_HTTP_LOC_SLOT("open_file_cache_valid", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_sec_slot,
                      open_file_cache_valid, nullptr),
    ZLV_HTTP_LOC_SLOT("open_file_cache_min_uses", ZLV_HTTP_HSL | ZLV_CONF_TAKE1,
                      zlv_conf_set_num_slot, open_file_cache_min_uses, nullptr),
    ZLV_HTTP_LOC_SLOT("open_file_cache_errors", ZLV_HTTP_HSL | ZLV_CONF_FLAG,
                      zlv_conf_set_flag_slot, open_file_cache_errors, nullptr),
    ZLV_HTTP_LOC_SLOT("open_file_cache_events", ZLV_HTTP_HSL | ZLV_CONF_FLAG,
                      zlv_conf_set_flag_slot, open_file_cache_events, nullptr),

    ZLV_HTTP_LOC_HANDLER("resolver", ZLV_HTTP_HSL | ZLV_CONF_1MORE, zlv_http_core_resolver),
    ZLV_HTTP_LOC_SLOT("resolver_timeout", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
                      resolver_timeout, nullptr),

    ZLV_HTTP_LOC_SLOT("gzip_vary", ZLV_HTTP_HSL | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, gzip_vary,
                      nullptr),
    ZLV_HTTP_LOC_SLOT("gzip_http_version", ZLV_HTTP_HSL | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
                      gzip_http_version, &zlv_http_gzip_http_version),
    ZLV_HTTP_LOC_SLOT("gzip_proxied", ZLV_HTTP_HSL | ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,
                      gzip_proxied, &zlv_http_gzip_proxied_mask),
    ZLV_HTTP_LOC_HANDLER("gzip_disable", ZLV_HTTP_HSL | ZLV_CONF_1MORE, zlv_http_gzip_disable),

    zlv_null_command};


// The extra 1 is the closing null command. Adding or removing a directive means changing 85 in the
// condition and in the text, which makes an accidental loss of a row a build error.
static_assert(sizeof(zlv_http_core_commands) / sizeof(zlv_command_t) == 85 + 1,
              "the core module has 85 directives");

// Filled by position, so the order must follow the members of zlv_http_module_t. Several hooks
// have the same signature, and swapping two of those, such as the server and location merges,
// would still compile.
static zlv_http_module_t zlv_http_core_module_ctx = {
    zlv_http_core_preconfiguration, zlv_http_core_postconfiguration,

    zlv_http_core_create_main_conf, zlv_http_core_init_main_conf,

    zlv_http_core_create_srv_conf,  zlv_http_core_merge_srv_conf,

    zlv_http_core_create_loc_conf,  zlv_http_core_merge_loc_conf};

// The type ZLV_HTTP_MODULE is what zlv_http_core_new_ctx looks for before it casts a module's
// context to zlv_http_module_t. A module that carries this tag must therefore supply a record of
// that kind.
zlv_module_t zlv_http_core_module = {ZLV_MODULE_V1,
                                     &zlv_http_core_module_ctx,
                                     zlv_http_core_commands,
                                     ZLV_HTTP_MODULE,
                                     nullptr, // init master
                                     nullptr, // init module
                                     nullptr, // init process
                                     nullptr, // init thread
                                     nullptr, // exit thread
                                     nullptr, // exit process
                                     nullptr, // exit master
                                     ZLV_MODULE_V1_PADDING};

// True when the whole word equals the text, with case respected. The lengths are compared first,
// so "~" does not match "~*" and "default" does not match "default_server".
static inline bool
zlv_http_word_is(const zlv_str_t *w, const char *text)
{
    size_t n = zlv_strlen(text);
    return w->len == n && zlv_strncmp(w->data, text, n) == 0;
}

// Prefix test for parameters of the form "name=value". It is also true when nothing follows the
// prefix, so a bare "max=" passes and the caller has to check the value itself.
static inline bool
zlv_http_word_starts(const zlv_str_t *w, const char *text)
{
    size_t n = zlv_strlen(text);
    return w->len >= n && zlv_strncmp(w->data, text, n) == 0;
}

// --- hooks ---

static zlv_int_t
zlv_http_core_preconfiguration(zlv_conf_t *cf)
{
    return zlv_http_variables_add_core_vars(cf);
}

// The chain head is assigned, not saved and wrapped, so whatever it held before is dropped. This
// is right only while the core module's hook runs ahead of those of the other body filters.
static zlv_int_t
zlv_http_core_postconfiguration(zlv_conf_t *cf)
{
    // The save step ends the request-body chain: every other body filter
    // registers after this module and goes above it.
    zlv_http_top_request_body_filter = zlv_http_request_body_save_filter;

    return ZLV_OK;
}

// Zeroed memory supplies the start value of the fields not set below, among them ncaptures, where
// zero means that no regular expression has asked for captures.
static void *
zlv_http_core_create_main_conf(zlv_conf_t *cf)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_core_main_conf_t));
    if (cmcf == nullptr) {
        return nullptr;
    }

    // Holds pointers, not records: the server records live in the pool on their own, so growing
    // the array moves the pointers and leaves every cscf address valid.
    if (zlv_array_init(&cmcf->servers, cf->pool, 4, sizeof(zlv_http_core_srv_conf_t *)) != ZLV_OK) {
        return nullptr;
    }

    // Marked unset so that zlv_http_core_init_main_conf can tell a value from the configuration
    // from one that was never given.
    cmcf->server_names_hash_max_size = ZLV_CONF_UNSET_UINT;
    cmcf->server_names_hash_bucket_size = ZLV_CONF_UNSET_UINT;

    cmcf->variables_hash_max_size = ZLV_CONF_UNSET_UINT;
    cmcf->variables_hash_bucket_size = ZLV_CONF_UNSET_UINT;

    return cmcf;
}

// Runs on the main record after parsing: fills in what is still unset, then rounds the bucket
// sizes. There is no level above the main record, so defaults are applied directly and nothing is
// merged.
static char *
zlv_http_core_init_main_conf(zlv_conf_t *cf, void *conf)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) conf;

    zlv_conf_init_uint_value(cmcf->server_names_hash_max_size, 512);
    zlv_conf_init_uint_value(cmcf->server_names_hash_bucket_size, zlv_cacheline_size);

    // Rounds up to whole cache lines. With a line of 64 bytes a configured 100 becomes 128, while
    // the default is one line already and stays as it is.
    cmcf->server_names_hash_bucket_size =
        zlv_align(cmcf->server_names_hash_bucket_size, zlv_cacheline_size);

    zlv_conf_init_uint_value(cmcf->variables_hash_max_size, 1024);
    zlv_conf_init_uint_value(cmcf->variables_hash_bucket_size, 64);

    // The default of 64 is rounded as well: on a machine with cache lines of 128 bytes it becomes
    // 128.
    cmcf->variables_hash_bucket_size =
        zlv_align(cmcf->variables_hash_bucket_size, zlv_cacheline_size);

    // The capture vector holds start, end and the library's work slot per
    // group, the whole match included.
    if (cmcf->ncaptures) {
        // With at most two groups in a pattern this gives (2 + 1) * 3 = 9 slots. The count is
        // replaced by the size in place, so the hook must run once per record: a second pass would
        // turn 9 into 30. Zero stays zero, and no vector is needed then.
        cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
    }

    return ZLV_CONF_OK;
}

// Makes a server record with its settings unset, for the http block as well as for each server.
// large_client_header_buffers gets no mark here and keeps the zeros of zlv_pcalloc until the
// merge.
static void *
zlv_http_core_create_srv_conf(zlv_conf_t *cf)
{
    auto *cscf =
        (zlv_http_core_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_core_srv_conf_t));
    if (cscf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&cscf->server_names, cf->pool, 4, sizeof(zlv_http_server_name_t)) != ZLV_OK)
    {
        return nullptr;
    }

    cscf->connection_pool_size = ZLV_CONF_UNSET_SIZE;
    cscf->request_pool_size = ZLV_CONF_UNSET_SIZE;
    cscf->client_header_timeout = ZLV_CONF_UNSET_MSEC;
    cscf->client_header_buffer_size = ZLV_CONF_UNSET_SIZE;
    cscf->max_headers = ZLV_CONF_UNSET_UINT;
    cscf->ignore_invalid_headers = ZLV_CONF_UNSET;
    cscf->merge_slashes = ZLV_CONF_UNSET;
    cscf->underscores_in_headers = ZLV_CONF_UNSET;

    // Remembers where the block was opened. When no file is being read, the name and line stay
    // zero, so users of these fields must allow for a missing name.
    if (cf->conf_file) {
        cscf->file_name = cf->conf_file->file.name.data;
        cscf->line = cf->conf_file->line;
    }

    return cscf;
}

// Settles one server against the http block: a value set in the server wins, then the block's,
// then the default in the third place. Afterwards it makes sure the server has at least one name
// and derives server_name from the first one.
static char *
zlv_http_core_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_core_srv_conf_t *) parent;
    auto *conf = (zlv_http_core_srv_conf_t *) child;

    zlv_conf_merge_size_value(conf->connection_pool_size, prev->connection_pool_size, 512);
    zlv_conf_merge_size_value(conf->request_pool_size, prev->request_pool_size, 4096);
    zlv_conf_merge_msec_value(conf->client_header_timeout, prev->client_header_timeout, 60000);
    zlv_conf_merge_size_value(conf->client_header_buffer_size, prev->client_header_buffer_size,
                              1024);
    zlv_conf_merge_bufs_value(conf->large_client_header_buffers, prev->large_client_header_buffers,
                              4, 8192);

    // Compared after both values are merged, since either may come from the http block or from a
    // default. The defaults pass with 8192 against 512; a server with connection_pool_size 16384
    // and default buffers fails here and stops the load.
    if (conf->large_client_header_buffers.size < conf->connection_pool_size) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "the \"large_client_header_buffers\" size must be "
                           "equal to or greater than \"connection_pool_size\"");
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_uint_value(conf->max_headers, prev->max_headers, 1000);
    zlv_conf_merge_value(conf->ignore_invalid_headers, prev->ignore_invalid_headers, 1);
    zlv_conf_merge_value(conf->merge_slashes, prev->merge_slashes, 1);
    zlv_conf_merge_value(conf->underscores_in_headers, prev->underscores_in_headers, 0);

    // A server without a server_name gets one empty name, so the code below can read element 0
    // without a check and every server takes part in the name lookup with some entry.
    if (conf->server_names.nelts == 0) {
        auto *sn = (zlv_http_server_name_t *) zlv_array_push(&conf->server_names);
        if (sn == nullptr) {
            return ZLV_CONF_ERROR;
        }

        sn->regex = nullptr;
        sn->server = conf;
        zlv_str_set(&sn->name, "");
    }

    auto *sn = (zlv_http_server_name_t *) conf->server_names.elts;
    // A copy of the string header: the adjustments below move this copy and leave the entry in
    // server_names as it was.
    zlv_str_t name = sn[0].name;

    if (sn[0].regex) {
        // The pattern follows its "~" in the directive's word.
        name.len++;
        // Stepping back one byte is valid because zlv_http_server_name_handler cut the "~" off by
        // moving the pointer within the same word. For "~^www" the entry holds "^www" and
        // server_name becomes "~^www" again. An entry with a regex must keep pointing into its
        // original word for this to work.
        name.data--;

    } else if (name.len && name.data[0] == '.') {
        // ".example.com" stands for the domain and its subdomains; as the server's own name it
        // becomes "example.com".
        name.len--;
        name.data++;
    }

    conf->server_name.len = name.len;
    conf->server_name.data = zlv_pstrdup(cf->pool, &name);
    if (conf->server_name.data == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Makes a location record for whatever level asks: the http block, a server, a location or a
// limit_except block. The unset marks differ from zero, so "sendfile off" in a location is kept as
// a real 0 and is not overridden by "sendfile on" of its server. The name, root, alias and flags
// such as exact_match and named start as zero.
static void *
zlv_http_core_create_loc_conf(zlv_conf_t *cf)
{
    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_core_loc_conf_t));
    if (clcf == nullptr) {
        return nullptr;
    }

    // Here 3 plays the part of the unset mark, as 0 and 1 are the real values:
    // zlv_http_gzip_disable stores 1, and the merge turns a 3 left on both levels into 0.
    clcf->gzip_disable_msie6 = 3;

    clcf->client_max_body_size = ZLV_CONF_UNSET;
    clcf->client_body_buffer_size = ZLV_CONF_UNSET_SIZE;
    clcf->client_body_timeout = ZLV_CONF_UNSET_MSEC;
    clcf->client_body_min_rate = ZLV_CONF_UNSET_SIZE;
    clcf->satisfy = ZLV_CONF_UNSET_UINT;
    clcf->auth_delay = ZLV_CONF_UNSET_MSEC;
    clcf->if_modified_since = ZLV_CONF_UNSET_UINT;
    clcf->max_ranges = ZLV_CONF_UNSET_UINT;
    clcf->client_body_in_file_only = ZLV_CONF_UNSET_UINT;
    clcf->client_body_in_single_buffer = ZLV_CONF_UNSET;
    clcf->internal = ZLV_CONF_UNSET;
    clcf->sendfile = ZLV_CONF_UNSET;
    clcf->sendfile_max_chunk = ZLV_CONF_UNSET_SIZE;
    clcf->subrequest_output_buffer_size = ZLV_CONF_UNSET_SIZE;
    clcf->aio = ZLV_CONF_UNSET;
    clcf->aio_write = ZLV_CONF_UNSET;
    clcf->read_ahead = ZLV_CONF_UNSET_SIZE;
    clcf->directio = ZLV_CONF_UNSET;
    clcf->directio_alignment = ZLV_CONF_UNSET;
    clcf->tcp_nopush = ZLV_CONF_UNSET;
    clcf->tcp_nodelay = ZLV_CONF_UNSET;
    clcf->send_timeout = ZLV_CONF_UNSET_MSEC;
    clcf->send_min_rate = ZLV_CONF_UNSET_SIZE;
    clcf->send_lowat = ZLV_CONF_UNSET_SIZE;
    clcf->postpone_output = ZLV_CONF_UNSET_SIZE;
    // Unset pointers need a mark other than nullptr, because nullptr is a valid final result that
    // means the feature is not configured.
    clcf->limit_rate = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    clcf->limit_rate_after = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    clcf->keepalive_time = ZLV_CONF_UNSET_MSEC;
    clcf->keepalive_timeout = ZLV_CONF_UNSET_MSEC;
    clcf->keepalive_header = ZLV_CONF_UNSET;
    clcf->keepalive_requests = ZLV_CONF_UNSET_UINT;
    clcf->lingering_close = ZLV_CONF_UNSET_UINT;
    clcf->lingering_time = ZLV_CONF_UNSET_MSEC;
    clcf->lingering_timeout = ZLV_CONF_UNSET_MSEC;
    clcf->resolver_timeout = ZLV_CONF_UNSET_MSEC;
    clcf->resolver = (zlv_resolver_t *) ZLV_CONF_UNSET_PTR;
    clcf->reset_timedout_connection = ZLV_CONF_UNSET;
    clcf->absolute_redirect = ZLV_CONF_UNSET;
    clcf->server_name_in_redirect = ZLV_CONF_UNSET;
    clcf->port_in_redirect = ZLV_CONF_UNSET;
    clcf->msie_padding = ZLV_CONF_UNSET;
    clcf->msie_refresh = ZLV_CONF_UNSET;
    clcf->log_not_found = ZLV_CONF_UNSET;
    clcf->log_subrequest = ZLV_CONF_UNSET;
    clcf->recursive_error_pages = ZLV_CONF_UNSET;
    clcf->chunked_transfer_encoding = ZLV_CONF_UNSET;
    clcf->etag = ZLV_CONF_UNSET;
    clcf->server_tokens = ZLV_CONF_UNSET_UINT;
    clcf->types_hash_max_size = ZLV_CONF_UNSET_UINT;
    clcf->types_hash_bucket_size = ZLV_CONF_UNSET_UINT;

    // "open_file_cache off" stores nullptr. If unset were nullptr too, a location could not switch
    // off the cache of its server: the merge would hand the parent's cache back to it.
    clcf->open_file_cache = (zlv_open_file_cache_t *) ZLV_CONF_UNSET_PTR;
    clcf->open_file_cache_valid = ZLV_CONF_UNSET;
    clcf->open_file_cache_min_uses = ZLV_CONF_UNSET_UINT;
    clcf->open_file_cache_errors = ZLV_CONF_UNSET;
    clcf->open_file_cache_events = ZLV_CONF_UNSET;

    clcf->gzip_vary = ZLV_CONF_UNSET;
    clcf->gzip_http_version = ZLV_CONF_UNSET_UINT;
    clcf->gzip_disable = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    // The client body temp path, the error pages, the error log and the
    // bit masks start as none.

    return clcf;
}

// Builds the extension hash of `clcf` from its list, using the limits of `sizes`. The two differ
// when a child builds the hash of its parent, whose own limits may still be unset. The list must
// exist, and the limits must be merged and the bucket size aligned before the call.
static zlv_int_t
zlv_http_core_types_hash(zlv_conf_t *cf, zlv_http_core_loc_conf_t *clcf,
                         zlv_http_core_loc_conf_t *sizes)
{
    zlv_hash_init_t types_hash;

    types_hash.hash = &clcf->types_hash;
    // The key function must agree with the hashes stored in the list: they come from
    // zlv_hash_strlow or zlv_hash_key_lc, both working on lower-cased extensions.
    types_hash.key = zlv_hash_key_lc;
    types_hash.max_size = sizes->types_hash_max_size;
    types_hash.bucket_size = sizes->types_hash_bucket_size;
    types_hash.name = (char *) "types_hash";
    types_hash.pool = cf->pool;
    types_hash.temp_pool = nullptr;

    return zlv_hash_init(&types_hash, (zlv_hash_key_t *) clcf->types->elts, clcf->types->nelts);
}

// Settles one location record against the level above: its own value, else the parent's, else the
// default. Most fields go through the merge macros; root, the types, the logs, the error pages and
// the resolver have rules of their own. The parent is not read-only here: its types hash and its
// resolver may be filled in on the way.
static char *
zlv_http_core_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_core_loc_conf_t *) parent;
    auto *conf = (zlv_http_core_loc_conf_t *) child;

    // The four fields move together. The alias length and the compiled parts belong to one
    // particular root string, so taking the root without them would map requests to wrong paths.
    if (conf->root.data == nullptr) {
        conf->alias = prev->alias;
        conf->root = prev->root;
        conf->root_lengths = prev->root_lengths;
        conf->root_values = prev->root_values;

        // Neither level has a root: the default "html" is completed to a full name. It goes into
        // the child only and the parent stays unset, so a sibling merged later repeats the step
        // with the same result.
        if (prev->root.data == nullptr) {
            zlv_str_set(&conf->root, "html");

            if (zlv_conf_full_name(cf->cycle, &conf->root, 0) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }
        }
    }

    if (conf->post_action.data == nullptr) {
        conf->post_action = prev->post_action;
    }

    zlv_conf_merge_uint_value(conf->types_hash_max_size, prev->types_hash_max_size, 1024);
    zlv_conf_merge_uint_value(conf->types_hash_bucket_size, prev->types_hash_bucket_size, 64);

    // Must precede the hash builds below, which take this value as it stands. With cache lines of
    // 64 bytes a configured 65 becomes 128.
    conf->types_hash_bucket_size = zlv_align(conf->types_hash_bucket_size, zlv_cacheline_size);

    // The enclosing level keeps its list: build its hash (with this
    // level's sizes) before it is shared.
    if (prev->types && prev->types_hash.buckets == nullptr) {
        if (zlv_http_core_types_hash(cf, prev, conf) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    // The list and the hash are shared as a pair. A level with a types block of its own keeps its
    // list as written: the parent's types are not added to it.
    if (conf->types == nullptr) {
        conf->types = prev->types;
        conf->types_hash = prev->types_hash;
    }

    // No types block on either level: this one gets a private list with the three built-in
    // entries. The parent's list stays absent.
    if (conf->types == nullptr) {
        conf->types = zlv_array_create(cf->pool, 3, sizeof(zlv_hash_key_t));
        if (conf->types == nullptr) {
            return ZLV_CONF_ERROR;
        }

        for (const zlv_hash_key_t &dt : zlv_http_core_default_types) {
            auto *type = (zlv_hash_key_t *) zlv_array_push(conf->types);
            if (type == nullptr) {
                return ZLV_CONF_ERROR;
            }

            type->key = dt.key;
            type->key_hash = zlv_hash_key_lc(dt.key.data, dt.key.len);
            type->value = dt.value;
        }
    }

    // Reached without buckets in two cases: the level has its own types block, or it has just
    // received the defaults. A hash shared from the parent has buckets already and is left alone.
    if (conf->types_hash.buckets == nullptr) {
        if (zlv_http_core_types_hash(cf, conf, conf) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    // Without an error_log on either level the cycle's own new log is used, by address, so
    // error_log is never none after the merge.
    if (conf->error_log == nullptr) {
        conf->error_log = prev->error_log ? prev->error_log : &cf->cycle->new_log;
    }

    // Inherited as a whole or not at all: a single error_page in a location hides all those of its
    // server, since the two lists are not joined.
    if (conf->error_pages == nullptr && prev->error_pages) {
        conf->error_pages = prev->error_pages;
    }

    zlv_conf_merge_str_value(conf->default_type, prev->default_type, "text/plain");

    zlv_conf_merge_off_value(conf->client_max_body_size, prev->client_max_body_size,
                             1 * 1024 * 1024);
    // Two memory pages, so the default follows the machine: 8192 bytes where a page has 4096.
    zlv_conf_merge_size_value(conf->client_body_buffer_size, prev->client_body_buffer_size,
                              (size_t) 2 * zlv_pagesize);
    zlv_conf_merge_msec_value(conf->client_body_timeout, prev->client_body_timeout, 60000);
    zlv_conf_merge_size_value(conf->client_body_min_rate, prev->client_body_min_rate, 0);

    // Works on zeroed fields: no bits at all means the directive was absent. An explicit "none"
    // has a bit of its own and so overrides the parent.
    zlv_conf_merge_bitmask_value(conf->keepalive_disable, prev->keepalive_disable,
                                 (ZLV_CONF_BITMASK_SET | ZLV_HTTP_KEEPALIVE_DISABLE_MSIE6));
    zlv_conf_merge_uint_value(conf->satisfy, prev->satisfy, ZLV_HTTP_SATISFY_ALL);
    zlv_conf_merge_msec_value(conf->auth_delay, prev->auth_delay, 0);
    zlv_conf_merge_uint_value(conf->if_modified_since, prev->if_modified_since, ZLV_HTTP_IMS_EXACT);
    zlv_conf_merge_uint_value(conf->max_ranges, prev->max_ranges, ZLV_MAX_INT32_VALUE);
    zlv_conf_merge_uint_value(conf->client_body_in_file_only, prev->client_body_in_file_only,
                              ZLV_HTTP_REQUEST_BODY_FILE_OFF);
    zlv_conf_merge_value(conf->client_body_in_single_buffer, prev->client_body_in_single_buffer, 0);
    zlv_conf_merge_value(conf->internal, prev->internal, 0);
    zlv_conf_merge_value(conf->sendfile, prev->sendfile, 0);
    zlv_conf_merge_size_value(conf->sendfile_max_chunk, prev->sendfile_max_chunk, 2 * 1024 * 1024);
    zlv_conf_merge_size_value(conf->subrequest_output_buffer_size,
                              prev->subrequest_output_buffer_size, (size_t) zlv_pagesize);
    zlv_conf_merge_value(conf->aio, prev->aio, 0);
    zlv_conf_merge_value(conf->aio_write, prev->aio_write, 0);
    zlv_conf_merge_size_value(conf->read_ahead, prev->read_ahead, 0);
    // The default is the largest offset, the value "directio off" stores too: no file reaches that
    // size, so direct reads do not start.
    zlv_conf_merge_off_value(conf->directio, prev->directio, ZLV_HTTP_MAX_OFF_T_VALUE);
    zlv_conf_merge_off_value(conf->directio_alignment, prev->directio_alignment, 512);
    zlv_conf_merge_value(conf->tcp_nopush, prev->tcp_nopush, 0);
    zlv_conf_merge_value(conf->tcp_nodelay, prev->tcp_nodelay, 1);

    zlv_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    zlv_conf_merge_size_value(conf->send_min_rate, prev->send_min_rate, 0);
    zlv_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    zlv_conf_merge_size_value(conf->postpone_output, prev->postpone_output, 1460);

    zlv_conf_merge_ptr_value(conf->limit_rate, prev->limit_rate, nullptr);
    zlv_conf_merge_ptr_value(conf->limit_rate_after, prev->limit_rate_after, nullptr);

    zlv_conf_merge_msec_value(conf->keepalive_time, prev->keepalive_time, 3600000);
    zlv_conf_merge_msec_value(conf->keepalive_timeout, prev->keepalive_timeout, 75000);
    // Merged apart from the timeout. A location with "keepalive_timeout 10s" and no second
    // argument sets the timeout alone and still takes the header value from its parent.
    zlv_conf_merge_sec_value(conf->keepalive_header, prev->keepalive_header, 0);
    zlv_conf_merge_uint_value(conf->keepalive_requests, prev->keepalive_requests, 1000);
    zlv_conf_merge_uint_value(conf->lingering_close, prev->lingering_close, ZLV_HTTP_LINGERING_ON);
    zlv_conf_merge_msec_value(conf->lingering_time, prev->lingering_time, 30000);
    zlv_conf_merge_msec_value(conf->lingering_timeout, prev->lingering_timeout, 5000);
    zlv_conf_merge_msec_value(conf->resolver_timeout, prev->resolver_timeout, 30000);

    // The fallback is stored in the parent first and then handed down, so siblings merged later
    // find it there and share it. Creating it in the child would make one resolver per location.
    if (conf->resolver == ZLV_CONF_UNSET_PTR) {
        if (prev->resolver == ZLV_CONF_UNSET_PTR) {
            // One resolver without name servers, shared by every level
            // below the one that lacks its own.
            prev->resolver = zlv_resolver_create(cf, nullptr, 0);
            if (prev->resolver == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        conf->resolver = prev->resolver;
    }

    // Called as a function rather than as a merge macro because it can fail, so its result has to
    // be checked.
    if (zlv_conf_merge_path_value(cf, &conf->client_body_temp_path, prev->client_body_temp_path,
                                  &zlv_http_client_temp_path)
        != ZLV_CONF_OK)
    {
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_value(conf->reset_timedout_connection, prev->reset_timedout_connection, 0);
    zlv_conf_merge_value(conf->absolute_redirect, prev->absolute_redirect, 1);
    zlv_conf_merge_value(conf->server_name_in_redirect, prev->server_name_in_redirect, 0);
    zlv_conf_merge_value(conf->port_in_redirect, prev->port_in_redirect, 1);
    zlv_conf_merge_value(conf->msie_padding, prev->msie_padding, 1);
    zlv_conf_merge_value(conf->msie_refresh, prev->msie_refresh, 0);
    zlv_conf_merge_value(conf->log_not_found, prev->log_not_found, 1);
    zlv_conf_merge_value(conf->log_subrequest, prev->log_subrequest, 0);
    zlv_conf_merge_value(conf->recursive_error_pages, prev->recursive_error_pages, 0);
    zlv_conf_merge_uint_value(conf->server_tokens, prev->server_tokens, ZLV_HTTP_SERVER_TOKENS_ON);
    zlv_conf_merge_value(conf->chunked_transfer_encoding, prev->chunked_transfer_encoding, 1);
    zlv_conf_merge_value(conf->etag, prev->etag, 1);

    zlv_conf_merge_ptr_value(conf->open_file_cache, prev->open_file_cache, nullptr);
    zlv_conf_merge_sec_value(conf->open_file_cache_valid, prev->open_file_cache_valid, 60);
    zlv_conf_merge_uint_value(conf->open_file_cache_min_uses, prev->open_file_cache_min_uses, 1);
    zlv_conf_merge_value(conf->open_file_cache_errors, prev->open_file_cache_errors, 0);
    zlv_conf_merge_value(conf->open_file_cache_events, prev->open_file_cache_events, 0);

    zlv_conf_merge_value(conf->gzip_vary, prev->gzip_vary, 0);
    zlv_conf_merge_uint_value(conf->gzip_http_version, prev->gzip_http_version,
                              ZLV_HTTP_VERSION_11);
    // Off unless configured. The set bit beside it tells this result from a field that was never
    // filled.
    zlv_conf_merge_bitmask_value(conf->gzip_proxied, prev->gzip_proxied,
                                 (ZLV_CONF_BITMASK_SET | ZLV_HTTP_GZIP_PROXIED_OFF));
    zlv_conf_merge_ptr_value(conf->gzip_disable, prev->gzip_disable, nullptr);

    // A 3 on both levels ends as 0, so code that reads the merged record sees 0 or 1.
    if (conf->gzip_disable_msie6 == 3) {
        conf->gzip_disable_msie6 = (prev->gzip_disable_msie6 == 3) ? 0 : prev->gzip_disable_msie6;
    }

    return ZLV_CONF_OK;
}

// --- server, location, listen, server_name ---

// A new context below the current one: the main array shared, a server
// array shared unless `new_srv`, and a new location array; every module's
// records created for the new arrays.
static zlv_http_conf_ctx_t *
zlv_http_core_new_ctx(zlv_conf_t *cf, bool new_srv)
{
    // The current context must be an HTTP one: the http block's when a server is opened, the
    // server's or the enclosing location's otherwise.
    auto *pctx = (zlv_http_conf_ctx_t *) cf->ctx;

    auto *ctx = (zlv_http_conf_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_conf_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }

    // Each array has one slot per HTTP module. The slots start as null, which is how a module
    // without the matching create hook appears.
    size_t size = sizeof(void *) * zlv_http_max_module;

    ctx->main_conf = pctx->main_conf;

    if (new_srv) {
        ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, size);
        if (ctx->srv_conf == nullptr) {
            return nullptr;
        }

    } else {
        // Copying the pointer lets code in a location reach the settings of its server through the
        // new context. The array is shared, so a server-level record changed from here changes for
        // the whole server.
        ctx->srv_conf = pctx->srv_conf;
    }

    ctx->loc_conf = (void **) zlv_pcalloc(cf->pool, size);
    if (ctx->loc_conf == nullptr) {
        return nullptr;
    }

    zlv_module_t **modules = cf->cycle->modules;

    // The module list ends with a null pointer. Modules of other kinds are skipped, as their
    // context record has another layout and the cast below would misread it.
    for (zlv_uint_t i = 0; modules[i]; i++) {
        if (modules[i]->type != ZLV_HTTP_MODULE) {
            continue;
        }

        auto *module = (zlv_http_module_t *) modules[i]->ctx;
        zlv_uint_t mi = modules[i]->ctx_index;

        // Server records are created only for a new server. For a location the array belongs to
        // the enclosing server, and filling it again would throw away what was parsed so far.
        if (new_srv && module->create_srv_conf) {
            ctx->srv_conf[mi] = module->create_srv_conf(cf);
            if (ctx->srv_conf[mi] == nullptr) {
                return nullptr;
            }
        }

        if (module->create_loc_conf) {
            ctx->loc_conf[mi] = module->create_loc_conf(cf);
            // A failed hook ends the whole build. What was allocated stays in the configuration
            // pool, so there is nothing to release here.
            if (ctx->loc_conf[mi] == nullptr) {
                return nullptr;
            }
        }
    }

    return ctx;
}

// Opens a server block: builds its context, adds the server to the main record, parses the body
// with that context in force, and adds a default listen when the body had none. The result of the
// body's parse is passed on unchanged.
static char *
zlv_http_server_block_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy)
{
    zlv_http_conf_ctx_t *ctx = zlv_http_core_new_ctx(cf, true);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *cscf = (zlv_http_core_srv_conf_t *) ctx->srv_conf[zlv_http_core_module.ctx_index];
    // The record points back to its whole context, so code that holds just the server can reach
    // the arrays of all modules. The core slot is certainly filled: the core module has a create
    // hook, and its failure would have ended zlv_http_core_new_ctx.
    cscf->ctx = ctx;

    auto *cmcf = (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];

    // Added before the body is parsed, so the servers stand in the order in which they are
    // written.
    auto **cscfp = (zlv_http_core_srv_conf_t **) zlv_array_push(&cmcf->servers);
    if (cscfp == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *cscfp = cscf;

    // The whole parser state is saved by value and put back after the body. Restoring just the
    // context would leave command_type at the server level, and the next directive of the http
    // block would be judged by the wrong level.
    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;
    cf->command_type = ZLV_HTTP_SRV_CONF;

    // With no file name given, parsing goes on in the current input and reads the body of this
    // block.
    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = pcf;

    // The flag is set by zlv_http_listen_handler during the parse above, so the test has to come
    // after it. It is skipped when the body failed, so that the first error is the one reported.
    if (rv == ZLV_CONF_OK && !cscf->listen) {
        zlv_http_listen_opt_t lsopt;
        zlv_memzero(&lsopt, sizeof(zlv_http_listen_opt_t));

        w32_sockaddr_in *sin = &lsopt.sockaddr.sockaddr_in;

        sin->sin_family = W32_AF_INET;
        // The port goes through the helper, which takes it in host order; the address 0 reads the
        // same in either byte order and is stored directly.
        zlv_inet_set_port(&lsopt.sockaddr.sockaddr, 80);
        sin->sin_addr.s_addr = 0;

        lsopt.socklen = sizeof(w32_sockaddr_in);

        lsopt.backlog = ZLV_LISTEN_BACKLOG;
        lsopt.rcvbuf = -1;
        lsopt.sndbuf = -1;
        lsopt.type = W32_SOCK_STREAM;
        lsopt.wildcard = 1;

        zlv_str_set(&lsopt.addr_text, "0.0.0.0:80");

        if (zlv_http_add_listen(cf, cscf, &lsopt) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return rv;
}

// Compiles the pattern of a regex location and stores it in the record. From then on a non-null
// regex is what marks the location as one of this kind, for the nesting check and for alias.
static zlv_int_t
zlv_http_core_regex_location(zlv_conf_t *cf, zlv_http_core_loc_conf_t *clcf, zlv_str_t *regex)
{
    // The error buffer lives on the stack, so the text in rc.err must not be kept beyond this
    // call.
    u_char errstr[ZLV_MAX_CONF_ERRSTR];

    zlv_regex_compile_t rc;
    zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

    rc.pattern = *regex;
    rc.err.len = ZLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // "~" and "~*" alike: file names are matched without regard to case.
    rc.options = ZLV_REGEX_CASELESS;

    clcf->regex = zlv_http_regex_compile(cf, &rc);
    if (clcf->regex == nullptr) {
        return ZLV_ERROR;
    }

    // The pattern serves as the name, so messages can show it. It is no URI prefix, and for this
    // reason zlv_http_core_root does not use its length for an alias.
    clcf->name = *regex;

    return ZLV_OK;
}

// Opens a location: a new context under the server or outer location, the kind and name from the
// arguments, the nesting rules, then registration with the parent and the parse of the body.
// Everything that can reject the header is checked before the body is read.
static char *
zlv_http_location_block_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *dummy)
{
    // Kept from before the switch, because the parent's record is needed below for the nesting
    // checks and for its list of locations.
    auto *pctx = (zlv_http_conf_ctx_t *) cf->ctx;

    zlv_http_conf_ctx_t *ctx = zlv_http_core_new_ctx(cf, false);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) ctx->loc_conf[zlv_http_core_module.ctx_index];
    // Links the core record to the array of all modules' location records, so finding the location
    // gives access to every module's settings for it.
    clcf->loc_conf = ctx->loc_conf;

    auto *value = (zlv_str_t *) cf->args->elts;

    // The count includes the directive's own name: 3 means a modifier and a name, as in "location
    // = /x", and 2 means a single word, which may carry the modifier glued to it, as in "location
    // =/x".
    if (cf->args->nelts == 3) {
        zlv_str_t *mod = &value[1];
        zlv_str_t *name = &value[2];

        if (zlv_http_word_is(mod, "=")) {
            clcf->name = *name;
            clcf->exact_match = 1;

        } else if (zlv_http_word_is(mod, "^~")) {
            clcf->name = *name;
            clcf->noregex = 1;

        } else if (zlv_http_word_is(mod, "~") || zlv_http_word_is(mod, "~*")) {
            if (zlv_http_core_regex_location(cf, clcf, name) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid location modifier \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

    } else {
        // A copy, so that cutting off a modifier leaves the parsed argument intact.
        zlv_str_t name = value[1];

        // "=/x" gives the name "/x" and an exact match. A lone "=" gives an empty name.
        if (name.len && name.data[0] == '=') {
            clcf->name.len = name.len - 1;
            clcf->name.data = name.data + 1;
            clcf->exact_match = 1;

        } else if (name.len > 1 && name.data[0] == '^' && name.data[1] == '~') {
            clcf->name.len = name.len - 2;
            clcf->name.data = name.data + 2;
            clcf->noregex = 1;

        } else if (name.len && name.data[0] == '~') {
            name.len--;
            name.data++;

            // "~*\.gif$" loses the "~" first and then the "*", leaving "\.gif$". A pattern glued
            // to a plain "~" cannot begin with "*", since that byte is taken as part of the
            // modifier.
            if (name.len && name.data[0] == '*') {
                name.len--;
                name.data++;
            }

            if (zlv_http_core_regex_location(cf, clcf, &name) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

        } else {
            clcf->name = name;

            // The "@" stays in the name. Named locations are recognised only in this single-word
            // form; after a separate modifier a leading "@" has no special meaning.
            if (name.len && name.data[0] == '@') {
                clcf->named = 1;
            }
        }
    }

    // For a location directly inside a server this is the server's own location record, whose list
    // then holds the top-level locations.
    auto *pclcf = (zlv_http_core_loc_conf_t *) pctx->loc_conf[zlv_http_core_module.ctx_index];

    // The level comes from command_type, which this handler sets before it parses a body. Directly
    // inside a server it is ZLV_HTTP_SRV_CONF and none of these checks apply.
    if (cf->command_type == ZLV_HTTP_LOC_CONF) {
        // Nested in a location.

        if (pclcf->exact_match) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "location \"%V\" cannot be inside the exact location \"%V\"",
                               &clcf->name, &pclcf->name);
            return ZLV_CONF_ERROR;
        }

        if (pclcf->named) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "location \"%V\" cannot be inside the named location \"%V\"",
                               &clcf->name, &pclcf->name);
            return ZLV_CONF_ERROR;
        }

        // Such a location is reached by its name and not by a URI, so placing it under a URI
        // prefix would have no meaning.
        if (clcf->named) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "named location \"%V\" can be on the server level only",
                               &clcf->name);
            return ZLV_CONF_ERROR;
        }

        // A shorter name never begins with the parent's name; comparing it
        // over the parent's length would read past its own bytes.
        if (clcf->regex == nullptr
            && (clcf->name.len < pclcf->name.len
                || zlv_filename_cmp(clcf->name.data, pclcf->name.data, pclcf->name.len) != 0))
        {
            // The test is a prefix comparison over the parent's length: inside "/img" both
            // "/img/a" and "/images" differ at the fourth byte or not, so "/img/a" passes and
            // "/images" is refused. A regex location may be nested freely, as its pattern cannot
            // be compared with a prefix.
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "location \"%V\" is outside location \"%V\"",
                               &clcf->name, &pclcf->name);
            return ZLV_CONF_ERROR;
        }
    }

    // Registered with the parent before the body is parsed, so the list keeps the order of the
    // configuration; regex locations depend on it where the first match wins.
    if (zlv_http_add_location(cf, &pclcf->locations, clcf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // Saved and put back as a whole, as for a server; nested locations repeat this, each with its
    // own copy on the stack.
    zlv_conf_t save = *cf;
    cf->ctx = ctx;
    cf->command_type = ZLV_HTTP_LOC_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    return rv;
}

// Turns one listen directive into one or more addresses of the server. The address is parsed
// first, then the parameters are gathered once into a single options record, and at the end that
// record is registered for each address with the address fields replaced.
static char *
zlv_http_listen_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_http_core_srv_conf_t *) conf;

    // Keeps zlv_http_server_block_handler from adding the default port 80 listen to this server.
    cscf->listen = 1;

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_url_t u;

    // The last argument is the port taken when the address names none.
    if (zlv_listen_parse_url(cf, &value[1], &u, 80) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_listen_opt_t lsopt;
    zlv_memzero(&lsopt, sizeof(zlv_http_listen_opt_t));

    lsopt.type = W32_SOCK_STREAM;

    zlv_listen_sock_opt_t sock;
    // The socket options are collected in a record of their own, which must be given its defaults
    // first, because its values are copied into lsopt even when no parameter was written.
    zlv_listen_sock_opt_init(&sock);

    for (zlv_uint_t n = 2; n < cf->args->nelts; n++) {
        zlv_str_t *v = &value[n];

        // The shared parser gets the first look at each word. ZLV_OK means it took the word,
        // ZLV_ERROR that the word was its own but bad, and any other result that the word is left
        // for the HTTP parameters below.
        zlv_int_t rc = zlv_listen_parse_sock_param(cf, v, &sock);

        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        if (rc == ZLV_OK) {
            continue;
        }

        // "default" is accepted as a second spelling of "default_server" with the same effect.
        if (zlv_http_word_is(v, "default_server") || zlv_http_word_is(v, "default")) {
            lsopt.default_server = 1;
            continue;
        }

        // This and the next two parameters are accepted with a message and have no effect, so a
        // configuration shared with other platforms still loads.
        if (zlv_http_word_starts(v, "accept_filter=")) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "accept filters \"%V\" are not supported on this platform, "
                               "ignored",
                               v);
            continue;
        }

        if (zlv_http_word_is(v, "deferred")) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "the deferred accept is not supported on this platform, "
                               "ignored");
            continue;
        }

        if (zlv_http_word_is(v, "reuseport")) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "reuseport is not supported on this platform, ignored");
            continue;
        }

        if (zlv_http_word_is(v, "ssl")) {
            lsopt.ssl = 1;
            continue;
        }

        if (zlv_http_word_is(v, "http2")) {
            // The old spelling still works: a warning is logged and the flag is set all the same.
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                               "the \"listen ... http2\" directive is deprecated, "
                               "use the \"http2\" directive instead");
            lsopt.http2 = 1;
            continue;
        }

        // Unlike the ignored parameters above, this one stops the load: without the module the
        // server would not speak the protocol it was asked for.
        if (zlv_http_word_is(v, "quic")) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "the \"quic\" parameter requires zlv_http_v3_module");
            return ZLV_CONF_ERROR;
        }

        if (zlv_http_word_is(v, "proxy_protocol")) {
            lsopt.proxy_protocol = 1;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", v);
        return ZLV_CONF_ERROR;
    }

    // Copied after the loop, when all parameters have been seen. Both flags follow sock.bind.
    lsopt.set = sock.bind;
    lsopt.bind = sock.bind;
    lsopt.backlog = sock.backlog;
    lsopt.rcvbuf = sock.rcvbuf;
    lsopt.sndbuf = sock.sndbuf;
    lsopt.ipv6only = sock.ipv6only;
    lsopt.so_keepalive = sock.so_keepalive;

    // A host name may stand for several addresses, and each becomes a listen of its own with the
    // same parameters.
    for (zlv_uint_t n = 0; n < u.naddrs; n++) {
        // An address that occurred earlier in the list is skipped; registering it again for the
        // same server would look like a second listen directive for it.
        if (zlv_listen_addr_repeated(&u, n)) {
            continue;
        }

        zlv_socklen_t socklen = u.addrs[n].socklen;
        // Limits the copy below to the size of the target inside lsopt, whatever length the
        // address reports.
        if (socklen > ZLV_SOCKADDRLEN) {
            socklen = ZLV_SOCKADDRLEN;
        }

        // lsopt is reused from one address to the next, so the old address is cleared: a 16-byte
        // IPv4 address after a 28-byte IPv6 one would otherwise leave 12 bytes of the latter
        // behind it.
        zlv_memzero(&lsopt.sockaddr, sizeof(zlv_sockaddr_t));
        zlv_memcpy(&lsopt.sockaddr, u.addrs[n].sockaddr, socklen);

        lsopt.socklen = socklen;
        lsopt.addr_text = u.addrs[n].name;
        lsopt.wildcard = zlv_inet_wildcard(&lsopt.sockaddr.sockaddr) ? 1 : 0;

        if (zlv_http_add_listen(cf, cscf, &lsopt) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

// Adds each argument to the server's names. Plain and wildcard names are stored in lower case; a
// name with a leading "~" is compiled as a regular expression. Repeated directives add to the same
// list, and the first entry of that list becomes the server's own name in the merge.
static char *
zlv_http_server_name_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_http_core_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        // An empty argument gets a zero byte here, so it matches none of the special first
        // characters and is stored as the empty name.
        u_char ch = value[i].len ? value[i].data[0] : '\0';

        // A wildcard needs "*." and at least one more byte, so "*.a" is the shortest one allowed,
        // while "*", "*." and "*a.b" are refused. A leading dot needs something after it, so "."
        // alone is refused.
        if ((ch == '*' && (value[i].len < 3 || value[i].data[1] != '.'))
            || (ch == '.' && value[i].len < 2)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "server name \"%V\" is invalid", &value[i]);
            return ZLV_CONF_ERROR;
        }

        // A slash suggests that a URL was written where a name belongs. It may be legal in a
        // pattern, so it brings a warning and not an error.
        if (zlv_strlchr(value[i].data, value[i].data + value[i].len, '/')) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "server name \"%V\" has suspicious symbols",
                               &value[i]);
        }

        auto *sn = (zlv_http_server_name_t *) zlv_array_push(&cscf->server_names);
        if (sn == nullptr) {
            return ZLV_CONF_ERROR;
        }

        sn->regex = nullptr;
        sn->server = cscf;

        // The length test makes this a comparison of the whole word, without regard to case: 9
        // bytes for "$hostname".
        if (value[i].len == sizeof("$hostname") - 1
            && zlv_strncasecmp(value[i].data, (u_char *) "$hostname", value[i].len) == 0)
        {
            sn->name = cf->cycle->hostname;

        } else {
            sn->name = value[i];
        }

        // Names are lower-cased in place, so a lookup can compare them with a lower-cased host.
        // For $hostname the entry shares its bytes with the cycle's hostname, which is therefore
        // lower-cased as well.
        if (ch != '~') {
            zlv_strlow(sn->name.data, sn->name.data, sn->name.len);
            continue;
        }

        // A lone "~" has no pattern to compile and is refused before the byte is cut off.
        if (value[i].len == 1) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "empty regex in server name \"%V\"",
                               &value[i]);
            return ZLV_CONF_ERROR;
        }

        // Moves past the "~" without copying. The tilde stays in memory right before the pattern,
        // and zlv_http_core_merge_srv_conf relies on that to put it back.
        value[i].len--;
        value[i].data++;

        u_char errstr[ZLV_MAX_CONF_ERRSTR];

        zlv_regex_compile_t rc;
        zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

        rc.pattern = value[i];
        rc.err.len = ZLV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        // One capital letter anywhere is enough, and it need not be meant literally: "~^www\D"
        // turns caseless because of the "D" in its escape. A pattern all in lower case is matched
        // with case respected.
        for (u_char *p = value[i].data; p < value[i].data + value[i].len; p++) {
            if (*p >= 'A' && *p <= 'Z') {
                rc.options = ZLV_REGEX_CASELESS;
                break;
            }
        }

        sn->regex = zlv_http_regex_compile(cf, &rc);
        if (sn->regex == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // The entry was pushed with the tilde still in its name; this replaces it with the bare
        // pattern.
        sn->name = value[i];

        // A single pattern with groups marks the whole server, and the flag is never taken back by
        // later names without groups.
        if (rc.captures > 0) {
            cscf->captures = 1;
        }
    }

    return ZLV_CONF_OK;
}

// --- types ---

static char *
zlv_http_core_types(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // The body is not made of directives: each line is a content type followed by extensions, so a
    // handler of its own is installed for the time of the parse.
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    // A second types block on the same level finds the array there and adds to it.
    if (clcf->types == nullptr) {
        clcf->types = zlv_array_create(cf->pool, 64, sizeof(zlv_hash_key_t));
        if (clcf->types == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    zlv_conf_t save = *cf;
    // While this is set the parser hands each line of the block to zlv_http_core_type together
    // with the location record. Restoring the saved state afterwards brings back the normal
    // directive lookup.
    cf->handler = zlv_http_core_type;
    cf->handler_data = conf;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    return rv;
}

// Takes one line of a types block, such as "image/jpeg jpeg jpg": the first word is the type and
// each further word an extension that maps to it.
static char *
zlv_http_core_type(zlv_conf_t *cf, zlv_command_t *dummy, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // "include" is handled by hand, since the normal directive table is not consulted inside this
    // block. As a result no content type can be called "include".
    if (zlv_http_word_is(&value[0], "include")) {
        if (cf->args->nelts != 2) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "invalid number of arguments in \"include\" directive");
            return ZLV_CONF_ERROR;
        }

        return zlv_conf_include(cf, dummy, conf);
    }

    // One string record in the pool serves all extensions of the line. It must be a copy, because
    // the entries keep a pointer to it and the argument array belongs to the parser.
    auto *content_type = (zlv_str_t *) zlv_palloc(cf->pool, sizeof(zlv_str_t));
    if (content_type == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *content_type = value[0];

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        // Lower-cases the extension in place and returns its hash in the same pass. Both are
        // needed: the key is compared and looked up in lower case, and the hash is stored with it.
        zlv_uint_t hash = zlv_hash_strlow(value[i].data, value[i].data, value[i].len);
        // The comparison below stops at a zero byte, so the word must end with one.
        value[i].data[value[i].len] = '\0';

        auto *type = (zlv_hash_key_t *) clcf->types->elts;
        bool dup = false;

        // A linear search through what has been collected so far. The later line wins: the old
        // entry gets the new type, and a warning names both. No second entry with the same key is
        // added, so the keys handed to the hash stay unique.
        for (zlv_uint_t n = 0; n < clcf->types->nelts; n++) {
            if (zlv_strcmp(value[i].data, type[n].key.data) == 0) {
                auto *old = (zlv_str_t *) type[n].value;
                type[n].value = content_type;

                zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                                   "duplicate extension \"%V\", content type: \"%V\", "
                                   "previous content type: \"%V\"",
                                   &value[i], content_type, old);
                dup = true;
                break;
            }
        }

        if (dup) {
            continue;
        }

        auto *nt = (zlv_hash_key_t *) zlv_array_push(clcf->types);
        if (nt == nullptr) {
            return ZLV_CONF_ERROR;
        }

        nt->key = value[i];
        nt->key_hash = hash;
        nt->value = content_type;
    }

    return ZLV_CONF_OK;
}

// --- root and alias ---

static bool
zlv_http_holds(const zlv_str_t *value, const char *text)
{
    // The search sees only the start of the value and not its length, so it depends on the zero
    // byte that ends the argument.
    return zlv_strstrn(value->data, (char *) text, zlv_strlen(text) - 1) != nullptr;
}

// Serves both root and alias. It stores the path in one field and uses the alias field to tell the
// two apart: 0 for root, the length of the URI part to replace for alias. Paths with variables are
// compiled here and put together per request.
static char *
zlv_http_core_root(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // The table sends two names to this handler, of 5 and 4 letters, so the length alone decides.
    bool alias = cmd->name.len == sizeof("alias") - 1;

    if (clcf->root.data) {
        // The same directive twice gives the short text; root after alias, or the reverse, gets a
        // message that names the earlier one. In both cases the level already has a path, and one
        // level can have only one.
        if ((clcf->alias != 0) == alias) {
            return (char *) "is duplicate";
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V\" directive is duplicate, \"%s\" directive was specified earlier",
                           &cmd->name, clcf->alias ? "alias" : "root");
        return ZLV_CONF_ERROR;
    }

    // alias replaces the part of the URI that matched the location's name, and the name of a named
    // location is not part of any URI.
    if (clcf->named && alias) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "the \"alias\" directive cannot be used inside the named location");
        return ZLV_CONF_ERROR;
    }

    // The value of this variable is derived from the root itself, so it could never be resolved
    // from inside the root. Both spellings, with and without braces, are looked for.
    if (zlv_http_holds(&value[1], "$document_root")
        || zlv_http_holds(&value[1], "${document_root}")) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "the $document_root variable cannot be used in the \"%V\" directive",
                           &cmd->name);
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_holds(&value[1], "$realpath_root")
        || zlv_http_holds(&value[1], "${realpath_root}")) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "the $realpath_root variable cannot be used in the \"%V\" directive",
                           &cmd->name);
        return ZLV_CONF_ERROR;
    }

    // For "location /img/" with "alias /data/" the field becomes 5, and the first five bytes of
    // the URI give way to "/data/".
    clcf->alias = alias ? clcf->name.len : 0;
    clcf->root = value[1];

    // A root is followed by the URI, which brings its own slash, so "/data/" is stored as "/data".
    // An alias replaces the matched prefix, slash included, and must keep its last byte.
    if (!alias && clcf->root.len > 0 && clcf->root.data[clcf->root.len - 1] == '/') {
        clcf->root.len--;
    }

    // A path that begins with a variable may turn out absolute at run time, so it is not completed
    // here. The length is tested first, as a root of "/" has just become empty.
    if (clcf->root.len == 0 || clcf->root.data[0] != '$') {
        if (zlv_conf_full_name(cf->cycle, &clcf->root, 0) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    zlv_uint_t n = zlv_http_script_variables_count(&clcf->root);

    zlv_http_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

    // Set before n is forced to 1 below, so the compiler is told the true number of variables,
    // which may be 0 for a regex alias.
    sc.variables = n;

    // What an alias of a regex location replaces is known only after the
    // match, so it is always compiled.
    if (alias && clcf->regex) {
        // The largest size marks an alias whose replaced length is not a constant. The length of
        // the pattern set above would be meaningless here.
        clcf->alias = SIZE_MAX;
        n = 1;
    }

    // With nothing to compile, root_lengths and root_values stay null and the path is used as
    // plain text.
    if (n) {
        sc.cf = cf;
        sc.source = &clcf->root;
        sc.lengths = &clcf->root_lengths;
        sc.values = &clcf->root_values;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (zlv_http_script_compile(&sc) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

// --- limit_except ---

static char *
zlv_http_core_limit_except(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // The block holds settings for the methods that are not listed. The mask is built first, then
    // the body is parsed into a hidden location under the enclosing one.
    auto *pclcf = (zlv_http_core_loc_conf_t *) conf;

    if (pclcf->limit_except) {
        return (char *) "is duplicate";
    }

    // Starts with every bit set and clears one for each allowed method; a bit still set means that
    // the method falls under the block. The value also marks the directive as seen for the check
    // above.
    pclcf->limit_except = (zlv_uint_t) -1;

    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        bool found = false;

        for (const auto &m : zlv_http_core_methods) {
            // The lengths must be equal, so "PUTS" does not pass as "PUT". An unknown word ends
            // the load, since skipping it would silently change who is restricted.
            if (value[i].len == m.name.len
                && zlv_strncasecmp(value[i].data, m.name.data, value[i].len) == 0) {
                pclcf->limit_except &= ~m.method;
                found = true;
                break;
            }
        }

        if (!found) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid method \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }
    }

    // Allowing GET allows HEAD.
    if (!(pclcf->limit_except & ZLV_HTTP_GET)) {
        pclcf->limit_except &= ~(zlv_uint_t) ZLV_HTTP_HEAD;
    }

    zlv_http_conf_ctx_t *ctx = zlv_http_core_new_ctx(cf, false);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) ctx->loc_conf[zlv_http_core_module.ctx_index];

    // The enclosing location keeps the array, so the block's settings can be put in place of its
    // own for a method that falls under the mask.
    pclcf->limit_except_loc_conf = ctx->loc_conf;
    clcf->loc_conf = ctx->loc_conf;
    // The name is borrowed from the enclosing location, while noname tells that this record is no
    // location to be matched by URI. It is registered in the list nevertheless, so that it is
    // reached with the other nested locations.
    clcf->name = pclcf->name;
    clcf->noname = 1;
    clcf->lmt_excpt = 1;

    if (zlv_http_add_location(cf, &pclcf->locations, clcf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_conf_t save = *cf;
    cf->ctx = ctx;
    // Limits the body to directives that allow this level; nested locations, for one, are not
    // among them.
    cf->command_type = ZLV_HTTP_LIMIT_EXCEPT_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    return rv;
}

// --- the other handlers ---

static char *
zlv_http_core_set_aio(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // Of the known values just "off" is usable here: "on" and "threads" are recognised to give a
    // clear message and then stop the load. Any other word is reported as an invalid value.
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->aio != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_http_word_is(&value[1], "off")) {
        clcf->aio = 0;
        return ZLV_CONF_OK;
    }

    if (zlv_http_word_is(&value[1], "on")) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"aio on\" is unsupported on this platform");
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_word_is(&value[1], "threads") || zlv_http_word_starts(&value[1], "threads=")) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"aio threads\" is unsupported on this platform");
        return ZLV_CONF_ERROR;
    }

    return (char *) "invalid value";
}

// Stores the file size from which direct reads start. "off" has no flag of its own and is stored
// as a size that no file reaches.
static char *
zlv_http_core_directio(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->directio != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_http_word_is(&value[1], "off")) {
        clcf->directio = ZLV_HTTP_MAX_OFF_T_VALUE;
        return ZLV_CONF_OK;
    }

    clcf->directio = zlv_parse_offset(&value[1]);
    if (clcf->directio == (zlv_off_t) ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return ZLV_CONF_OK;
}

// The first argument is the timeout of the connection, the second, when given, the value for the
// response header. "keepalive_timeout 75s 60s" stores 75000 milliseconds and 60 seconds.
static char *
zlv_http_core_keepalive(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->keepalive_timeout != ZLV_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    // The second argument picks the unit of the result: 0 for milliseconds here, 1 for seconds
    // below.
    zlv_int_t ms = zlv_parse_time(&value[1], 0);
    if (ms == ZLV_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_timeout = (zlv_msec_t) ms;

    // The directive's name counts as one, so 2 means a single argument; the header value then
    // stays unset for the merge.
    if (cf->args->nelts == 2) {
        return ZLV_CONF_OK;
    }

    zlv_int_t s = zlv_parse_time(&value[2], 1);
    if (s == ZLV_ERROR) {
        return (char *) "invalid value";
    }

    clcf->keepalive_header = (zlv_time_t) s;

    return ZLV_CONF_OK;
}

// A directive without arguments: its presence is the value. The unset mark separates "not seen
// yet" from 0, which comes from the merge.
static char *
zlv_http_core_internal(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->internal != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    clcf->internal = 1;

    return ZLV_CONF_OK;
}

// Adds one entry per status code, all with the same target. The arguments are read from the end:
// the last is the URI, the one before it may be "=" or "=code", and the rest are codes. Repeated
// directives add to the level's list.
static char *
zlv_http_core_error_page(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->error_pages == nullptr) {
        clcf->error_pages = zlv_array_create(cf->pool, 4, sizeof(zlv_http_err_page_t));
        if (clcf->error_pages == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_uint_t nargs = cf->args->nelts;

    // Index of the word before the URI. For "error_page 404 =200 /x" nargs is 4 and i is 2, the
    // "=200"; the table guarantees at least two arguments, so i is never below 1.
    zlv_uint_t i = nargs - 2;
    zlv_int_t overwrite;
    zlv_uint_t n;

    if (value[i].len && value[i].data[0] == '=') {
        // "error_page =200 /x" has no status code left in front of the "=".
        if (i == 1) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }

        if (value[i].len > 1) {
            overwrite = zlv_atoi(&value[i].data[1], value[i].len - 1);

            if (overwrite == ZLV_ERROR) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[i]);
                return ZLV_CONF_ERROR;
            }

        } else {
            // A bare "=" gives 0, and a directive without "=" gives -1. The two must stay
            // distinct, as the first asks for a changed status with no number given, while the
            // second leaves it alone.
            overwrite = 0;
        }

        // The number of words at the end that are not codes: the URI and, here, the "=" word.
        n = 2;

    } else {
        overwrite = -1;
        n = 1;
    }

    zlv_str_t uri = value[nargs - 1];

    zlv_http_complex_value_t cv;

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &uri;
    ccv.complex_value = &cv;

    // Compiled once into a local value, which is then copied into each entry, so the codes of one
    // directive share the same compiled parts.
    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_str_t args = zlv_null_string;

    // Splits a fixed local URI at the first "?": "/e.html?a=1" becomes the URI "/e.html" and the
    // arguments "a=1". With variables in the text, or with a target that does not start with a
    // slash, the string stays in one piece.
    if (cv.lengths == nullptr && uri.len && uri.data[0] == '/') {
        u_char *p = zlv_strlchr(uri.data, uri.data + uri.len, '?');

        if (p) {
            cv.value.len = (size_t) (p - uri.data);
            cv.value.data = uri.data;
            p++;
            args.len = (size_t) ((uri.data + uri.len) - p);
            args.data = p;
        }
    }

    // For "error_page 500 502 /50x.html" nargs is 4 and n is 1, so the loop takes the words 1 and
    // 2.
    for (i = 1; i < nargs - n; i++) {
        auto *err = (zlv_http_err_page_t *) zlv_array_push(clcf->error_pages);
        if (err == nullptr) {
            return ZLV_CONF_ERROR;
        }

        err->status = zlv_atoi(value[i].data, value[i].len);

        // 499 is refused although it lies within the range checked next.
        if (err->status == ZLV_ERROR || err->status == 499) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid value \"%V\"", &value[i]);
            return ZLV_CONF_ERROR;
        }

        if (err->status < 300 || err->status > 599) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "value \"%V\" must be between 300 and 599",
                               &value[i]);
            return ZLV_CONF_ERROR;
        }

        err->overwrite = overwrite;

        // For these statuses an entry without "=" is given 400 as its overwrite, so the client
        // sees that and not the internal code. An explicit "=" has priority and skips the switch.
        if (overwrite == -1) {
            switch (err->status) {
            case ZLV_HTTP_REQUEST_HEADER_TOO_LARGE:
            case ZLV_HTTPS_CERT_ERROR:
            case ZLV_HTTPS_NO_CERT:
            case ZLV_HTTP_TO_HTTPS:
                err->overwrite = ZLV_HTTP_BAD_REQUEST;
                break;
            default:
                break;
            }
        }

        err->value = cv;
        err->args = args;
    }

    return ZLV_CONF_OK;
}

// Accepts "off", or "max=" with an optional "inactive=" in either order. Each valid word continues
// the loop; a word that is unknown or has a bad value falls through to the common error at the
// bottom.
static char *
zlv_http_core_open_file_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->open_file_cache != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_int_t max = 0;
    // The idle time in seconds, used when no "inactive=" is given.
    zlv_time_t inactive = 60;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        if (zlv_http_word_starts(&value[i], "max=")) {
            // 4 is the length of "max=". A result of 0 or below does not reach the continue, so
            // "max=0" is reported as an invalid parameter.
            max = zlv_atoi(value[i].data + 4, value[i].len - 4);
            if (max > 0) {
                continue;
            }

        } else if (zlv_http_word_starts(&value[i], "inactive=")) {
            zlv_str_t s;
            // 9 is the length of "inactive="; the rest is read as a time in seconds.
            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            inactive = zlv_parse_time(&s, 1);
            if (inactive != (zlv_time_t) ZLV_ERROR) {
                continue;
            }

        } else if (zlv_http_word_is(&value[i], "off")) {
            clcf->open_file_cache = nullptr;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid \"open_file_cache\" parameter \"%V\"",
                           &value[i]);
        return ZLV_CONF_ERROR;
    }

    // The field was unset on entry, so nullptr can come just from "off". It prevails over a "max="
    // in the same directive, though the other words are still checked by the loop.
    if (clcf->open_file_cache == nullptr) {
        return ZLV_CONF_OK;
    }

    // Still 0 means that no "max=" was given, for example with "inactive=20s" alone: the cache has
    // no default size.
    if (max == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"open_file_cache\" must have the \"max\" parameter");
        return ZLV_CONF_ERROR;
    }

    clcf->open_file_cache = zlv_open_file_cache_init(cf->pool, (zlv_uint_t) max, inactive);
    if (clcf->open_file_cache) {
        return ZLV_CONF_OK;
    }

    return ZLV_CONF_ERROR;
}

static char *
zlv_http_core_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    // The address of the field is passed, so the log is stored in this level's record; a level
    // without the directive keeps nullptr and inherits in the merge.
    return zlv_log_set_log(cf, &clcf->error_log);
}

static char *
zlv_http_core_resolver(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    if (clcf->resolver != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    // All arguments after the directive's name are passed as name servers: for "resolver a b"
    // nelts is 3 and the count is 2. A level with its own directive never takes the parent's
    // resolver.
    clcf->resolver = zlv_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (clcf->resolver == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static char *
zlv_http_gzip_disable(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *clcf = (zlv_http_core_loc_conf_t *) conf;

    // Created even when "msie6" is the sole argument: the empty list then counts as set, and the
    // merge does not add the parent's patterns. A second directive on the same level finds the
    // list and extends it.
    if (clcf->gzip_disable == ZLV_CONF_UNSET_PTR) {
        clcf->gzip_disable = zlv_array_create(cf->pool, 2, sizeof(zlv_regex_elt_t));
        if (clcf->gzip_disable == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        // "msie6" is a word with a flag of its own and not a pattern, so it has to be caught
        // before the compile, which would accept it as ordinary text.
        if (zlv_http_word_is(&value[i], "msie6")) {
            clcf->gzip_disable_msie6 = 1;
            continue;
        }

        u_char errstr[ZLV_MAX_CONF_ERRSTR];

        zlv_regex_compile_t rc;
        zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

        rc.pattern = value[i];
        // The compiled pattern outlives this call, so it goes into the configuration pool, while
        // the error text may stay on the stack as it is logged at once.
        rc.pool = cf->pool;
        rc.options = ZLV_REGEX_CASELESS;
        rc.err.len = ZLV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        if (zlv_regex_compile(&rc) != ZLV_OK) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%V", &rc.err);
            return ZLV_CONF_ERROR;
        }

        auto *re = (zlv_regex_elt_t *) zlv_array_push(clcf->gzip_disable);
        if (re == nullptr) {
            return ZLV_CONF_ERROR;
        }

        re->regex = rc.regex;
        // The source text is kept beside the compiled form as a plain pointer, with no length.
        re->name = value[i].data;
    }

    return ZLV_CONF_OK;
}

// --- post handlers ---

static char *
zlv_http_core_lowat_check(zlv_conf_t *cf, void *post, void *data)
{
    // Whatever value the setter stored is dropped and replaced by 0, which is also the merge
    // default. The directive therefore loads with a warning but changes nothing, except that the
    // level counts as set and does not inherit.
    auto *np = (size_t *) data;

    zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "\"send_lowat\" is not supported, ignored");

    *np = 0;

    return ZLV_CONF_OK;
}

// Pins the two numbers the check below enforces and prints. Should the pool's layout change, the
// build stops here and not at run time with a wrong limit.
static_assert(ZLV_MIN_POOL_SIZE == 112 && ZLV_POOL_ALIGNMENT_SIZE == 16,
              "a pool needs its header and two large-block links, 16-byte aligned");

// Checks connection_pool_size and request_pool_size right after they are stored. 112 and 4096
// pass, 100 is too small, and 120 fails the second test, as 120 = 7 * 16 + 8. Values that come
// from the merge defaults do not pass through here, so 512 and 4096 must satisfy both rules by
// themselves.
static char *
zlv_http_core_pool_size(zlv_conf_t *cf, void *post, void *data)
{
    auto *sp = (size_t *) data;

    if (*sp < ZLV_MIN_POOL_SIZE) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the pool size must be no less than %uz",
                           (size_t) ZLV_MIN_POOL_SIZE);
        return ZLV_CONF_ERROR;
    }

    if (*sp % ZLV_POOL_ALIGNMENT_SIZE) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the pool size must be a multiple of %uz",
                           (size_t) ZLV_POOL_ALIGNMENT_SIZE);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}
