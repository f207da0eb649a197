// zlv_modules.cpp -- the static module list and its names.
//
// The order is the program's: it decides the order in which directive
// tables are searched, hooks are called and filters are stacked (a filter
// later in the list sits earlier in the chain). One X-list feeds the
// descriptor list and the name list so that the two can never disagree.
// Both lists are null-terminated; zlv_preinit_modules numbers them.
#include "core/zlv_core.h"

// Fixes at compile time which modules are built in and at which position, with no function and no
// work at startup. The list takes a macro name X and applies it to each module in turn. It is
// expanded three times below: first to declare the descriptors, then to collect their addresses,
// then to spell their names. Adding, moving or dropping one line here therefore changes all three
// together. Keep // comments out of the list: the trailing backslashes join the lines before
// comments are removed, so such a comment would swallow the modules after it.
#define ZLV_STATIC_MODULES(X)                \
    X(zlv_core_module)                       \
    X(zlv_errlog_module)                     \
    X(zlv_conf_module)                       \
    X(zlv_openssl_module)                    \
    X(zlv_regex_module)                      \
    X(zlv_events_module)                     \
    X(zlv_event_core_module)                 \
    X(zlv_iocp_module)                       \
    X(zlv_select_module)                     \
    X(zlv_poll_module)                       \
    X(zlv_http_module)                       \
    X(zlv_http_core_module)                  \
    X(zlv_http_log_module)                   \
    X(zlv_http_upstream_module)              \
    X(zlv_http_v2_module)                    \
    X(zlv_http_static_module)                \
    X(zlv_http_gzip_static_module)           \
    X(zlv_http_dav_module)                   \
    X(zlv_http_autoindex_module)             \
    X(zlv_http_index_module)                 \
    X(zlv_http_random_index_module)          \
    X(zlv_http_mirror_module)                \
    X(zlv_http_try_files_module)             \
    X(zlv_http_auth_request_module)          \
    X(zlv_http_auth_basic_module)            \
    X(zlv_http_access_module)                \
    X(zlv_http_limit_conn_module)            \
    X(zlv_http_limit_req_module)             \
    X(zlv_http_realip_module)                \
    X(zlv_http_geo_module)                   \
    X(zlv_http_map_module)                   \
    X(zlv_http_split_clients_module)         \
    X(zlv_http_referer_module)               \
    X(zlv_http_rewrite_module)               \
    X(zlv_http_ssl_module)                   \
    X(zlv_http_proxy_module)                 \
    X(zlv_http_fastcgi_module)               \
    X(zlv_http_uwsgi_module)                 \
    X(zlv_http_scgi_module)                  \
    X(zlv_http_grpc_module)                  \
    X(zlv_http_memcached_module)             \
    X(zlv_http_empty_gif_module)             \
    X(zlv_http_browser_module)               \
    X(zlv_http_secure_link_module)           \
    X(zlv_http_flv_module)                   \
    X(zlv_http_mp4_module)                   \
    X(zlv_http_upstream_hash_module)         \
    X(zlv_http_upstream_ip_hash_module)      \
    X(zlv_http_upstream_least_conn_module)   \
    X(zlv_http_upstream_random_module)       \
    X(zlv_http_upstream_keepalive_module)    \
    X(zlv_http_upstream_zone_module)         \
    X(zlv_http_stub_status_module)           \
    X(zlv_http_write_filter_module)          \
    X(zlv_http_header_filter_module)         \
    X(zlv_http_chunked_filter_module)        \
    X(zlv_http_v2_filter_module)             \
    X(zlv_http_range_header_filter_module)   \
    X(zlv_http_gzip_filter_module)           \
    X(zlv_http_postpone_filter_module)       \
    X(zlv_http_ssi_filter_module)            \
    X(zlv_http_charset_filter_module)        \
    X(zlv_http_sub_filter_module)            \
    X(zlv_http_addition_filter_module)       \
    X(zlv_http_gunzip_filter_module)         \
    X(zlv_http_userid_filter_module)         \
    X(zlv_http_headers_filter_module)        \
    X(zlv_http_copy_filter_module)           \
    X(zlv_http_range_body_filter_module)     \
    X(zlv_http_not_modified_filter_module)   \
    X(zlv_http_slice_filter_module)          \
    X(zlv_mail_module)                       \
    X(zlv_mail_core_module)                  \
    X(zlv_mail_ssl_module)                   \
    X(zlv_mail_pop3_module)                  \
    X(zlv_mail_imap_module)                  \
    X(zlv_mail_smtp_module)                  \
    X(zlv_mail_auth_http_module)             \
    X(zlv_mail_proxy_module)                 \
    X(zlv_mail_realip_module)                \
    X(zlv_mail_limit_conn_module)            \
    X(zlv_stream_module)                     \
    X(zlv_stream_core_module)                \
    X(zlv_stream_log_module)                 \
    X(zlv_stream_proxy_module)               \
    X(zlv_stream_upstream_module)            \
    X(zlv_stream_write_filter_module)        \
    X(zlv_stream_ssl_module)                 \
    X(zlv_stream_realip_module)              \
    X(zlv_stream_limit_conn_module)          \
    X(zlv_stream_access_module)              \
    X(zlv_stream_geo_module)                 \
    X(zlv_stream_map_module)                 \
    X(zlv_stream_split_clients_module)       \
    X(zlv_stream_return_module)              \
    X(zlv_stream_set_module)                 \
    X(zlv_stream_upstream_hash_module)       \
    X(zlv_stream_upstream_least_conn_module) \
    X(zlv_stream_upstream_random_module)     \
    X(zlv_stream_upstream_zone_module)       \
    X(zlv_stream_ssl_preread_module)

// The semicolon belongs to the macro because the list puts only white space between its entries.
// The declaration reserves no storage; each descriptor has to be defined once elsewhere with
// external linkage, as the placeholders are, or the program fails to link.
#define ZLV_MODULE_EXTERN(m) extern zlv_module_t m;
// The comma after each address lets the closing nullptr follow the last entry directly. Since the
// array holds addresses, not copies, a field written through it is also seen by code that uses the
// descriptor by name.
#define ZLV_MODULE_ADDR(m)   &m,
// The # operator quotes the argument as it is spelled in the list, so zlv_core_module becomes
// "zlv_core_module", prefix included.
#define ZLV_MODULE_NAME(m)   #m,

// Has to come before the address list, which can only take the address of a name already declared.
// Declaring the same variable again with the same type is legal, so a header may declare a module
// too.
ZLV_STATIC_MODULES(ZLV_MODULE_EXTERN)

zlv_module_t *zlv_modules[] = {ZLV_STATIC_MODULES(ZLV_MODULE_ADDR) nullptr};

// Slot i names the descriptor in slot i of zlv_modules: slot 3 holds "zlv_openssl_module" beside
// &zlv_openssl_module. The texts are string literals and live as long as the program, so a pointer
// to one can be kept without copying.
const char *zlv_module_names[] = {ZLV_STATIC_MODULES(ZLV_MODULE_NAME) nullptr};

// The extra 1 is the terminator: modules fill slots 0 to 100 and nullptr is in slot 101. Adding or
// removing an entry stops the build until the number is changed here as well. Swapping two entries
// still passes, so a changed order goes unnoticed.
static_assert(sizeof(zlv_modules) / sizeof(zlv_modules[0]) == 101 + 1,
              "the program is built from 101 modules");
