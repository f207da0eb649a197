// zlv_http_config.h -- the configuration context of the http block, the
// context record every HTTP module fills, the directive context bits and
// the getters of a module's records.
//
// An HTTP module has up to three records per level: one main record for the
// whole http block, one server record per server (plus the block's own,
// which servers inherit from) and one location record per location (plus
// the server's and the block's). A context holds three arrays of
// zlv_http_max_module pointers indexed by a module's ctx_index; a server
// shares the block's main array, a location shares both upper arrays. The
// order of the three pointers is fixed: the directive tables name an array
// by its offset inside the context (ZLV_HTTP_*_CONF_OFFSET).
#pragma once

#include "http/zlv_http.h"

struct zlv_http_conf_ctx_t {
    void **main_conf;
    void **srv_conf;
    void **loc_conf;
};

static_assert(offsetof(zlv_http_conf_ctx_t, main_conf) == 0
                  && offsetof(zlv_http_conf_ctx_t, srv_conf) == 8
                  && offsetof(zlv_http_conf_ctx_t, loc_conf) == 16,
              "the directive tables address the arrays by these offsets");

// The context record of an HTTP module. Every hook may be absent. create_*
// return a new record or none (no memory); init_main_conf and the merges
// return ZLV_CONF_OK, ZLV_CONF_ERROR or a text; pre- and postconfiguration
// return ZLV_OK or ZLV_ERROR.
struct zlv_http_module_t {
    zlv_int_t (*preconfiguration)(zlv_conf_t *cf);
    zlv_int_t (*postconfiguration)(zlv_conf_t *cf);

    void *(*create_main_conf)(zlv_conf_t *cf);
    char *(*init_main_conf)(zlv_conf_t *cf, void *conf);

    void *(*create_srv_conf)(zlv_conf_t *cf);
    char *(*merge_srv_conf)(zlv_conf_t *cf, void *prev, void *conf);

    void *(*create_loc_conf)(zlv_conf_t *cf);
    char *(*merge_loc_conf)(zlv_conf_t *cf, void *prev, void *conf);
};

#define ZLV_HTTP_MODULE 0x50545448 /* "HTTP" */

static_assert(zlv_module_tag("HTTP") == ZLV_HTTP_MODULE, "HTTP tag");

// Where a directive may stand.
#define ZLV_HTTP_MAIN_CONF         0x02000000
#define ZLV_HTTP_SRV_CONF          0x04000000
#define ZLV_HTTP_LOC_CONF          0x08000000
#define ZLV_HTTP_UPS_CONF          0x10000000
#define ZLV_HTTP_SERVER_IF_CONF    0x20000000
#define ZLV_HTTP_LOCATION_IF_CONF  0x40000000
#define ZLV_HTTP_LIMIT_EXCEPT_CONF 0x80000000

// Which array of the context a directive's record is taken from.
#define ZLV_HTTP_MAIN_CONF_OFFSET offsetof(zlv_http_conf_ctx_t, main_conf)
#define ZLV_HTTP_SRV_CONF_OFFSET  offsetof(zlv_http_conf_ctx_t, srv_conf)
#define ZLV_HTTP_LOC_CONF_OFFSET  offsetof(zlv_http_conf_ctx_t, loc_conf)

// A module's records in effect for a request.
#define zlv_http_get_module_ctx(r, module) (r)->ctx[(module).ctx_index]
#define zlv_http_set_ctx(r, c, module)     (r)->ctx[(module).ctx_index] = (c)
#define zlv_http_delete_ctx(r, module)     (r)->ctx[(module).ctx_index] = nullptr

#define zlv_http_get_module_main_conf(r, module) (r)->main_conf[(module).ctx_index]
#define zlv_http_get_module_srv_conf(r, module)  (r)->srv_conf[(module).ctx_index]
#define zlv_http_get_module_loc_conf(r, module)  (r)->loc_conf[(module).ctx_index]

// A module's records at the level being parsed.
#define zlv_http_conf_get_module_main_conf(cf, module) \
    ((zlv_http_conf_ctx_t *) (cf)->ctx)->main_conf[(module).ctx_index]
#define zlv_http_conf_get_module_srv_conf(cf, module) \
    ((zlv_http_conf_ctx_t *) (cf)->ctx)->srv_conf[(module).ctx_index]
#define zlv_http_conf_get_module_loc_conf(cf, module) \
    ((zlv_http_conf_ctx_t *) (cf)->ctx)->loc_conf[(module).ctx_index]

// A module's main record in a loaded cycle; none when it has no http block.
#define zlv_http_cycle_get_module_main_conf(cycle, module)                    \
    ((cycle)->conf_ctx[zlv_http_module.index]                                 \
         ? ((zlv_http_conf_ctx_t *) (cycle)->conf_ctx[zlv_http_module.index]) \
               ->main_conf[(module).ctx_index]                                \
         : nullptr)

// Number of slots of every configuration array of the current http block.
extern zlv_uint_t zlv_http_max_module;

extern zlv_module_t zlv_http_module;
