// zlv_http_realip_module.cpp -- `set_real_ip_from`, `real_ip_header` and
// `real_ip_recursive`: replaces the request's client address with the one
// a trusted proxy passed in a header or in the PROXY protocol header.
//
// The handler runs twice in the phase engine: in the post-read phase with
// the server's settings and in the pre-access phase with the location's;
// the address is replaced at most once per request. The connection's own
// address is saved in a request-pool cleanup that puts it back when the
// request ends, so the next request of a kept-alive connection starts
// from the connection's own address again.
//
// Subtle: after an internal redirect the module contexts are reset, so
// "already replaced" is also recognised by finding our cleanup on the
// request pool; otherwise a redirected request would walk the header a
// second time from the already replaced address.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "core/zlv_realip.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_realip_module;

namespace {

constexpr zlv_uint_t ZLV_HTTP_REALIP_XREALIP = 0;
constexpr zlv_uint_t ZLV_HTTP_REALIP_XFWD = 1;
constexpr zlv_uint_t ZLV_HTTP_REALIP_HEADER = 2;
constexpr zlv_uint_t ZLV_HTTP_REALIP_PROXY = 3;

struct zlv_http_realip_loc_conf_t {
    zlv_array_t *from; // zlv_cidr_t
    zlv_uint_t type;
    zlv_uint_t hash;
    zlv_str_t header; // lower case
    zlv_flag_t recursive;
};

struct zlv_http_realip_ctx_t {
    zlv_connection_t *connection;
    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t addr_text;
};

zlv_int_t zlv_http_realip_handler(zlv_http_request_t *r);
void zlv_http_realip_cleanup(void *data);
char *zlv_http_realip_from(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_realip(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_realip_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_realip_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_realip_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_realip_init(zlv_conf_t *cf);

zlv_command_t zlv_http_realip_commands[] = {

    {zlv_string("set_real_ip_from"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_http_realip_from, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("real_ip_header"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1, zlv_http_realip,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("real_ip_recursive"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_realip_loc_conf_t, recursive), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_realip_module_ctx = {
    zlv_http_realip_add_variables,   // preconfiguration
    zlv_http_realip_init,            // postconfiguration
    nullptr,                         // create main configuration
    nullptr,                         // init main configuration
    nullptr,                         // create server configuration
    nullptr,                         // merge server configuration
    zlv_http_realip_create_loc_conf, // create location configuration
    zlv_http_realip_merge_loc_conf,  // merge location configuration
};

// The request's realip record: the module context, or after a reset of
// the contexts our cleanup on the request pool.
zlv_http_realip_ctx_t *
zlv_http_realip_get_module_ctx(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_realip_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_realip_module);

    if (ctx == nullptr && (r->internal || r->filter_finalize)) {
        for (zlv_pool_cleanup_t *cln = r->pool->cleanup; cln; cln = cln->next) {
            if (cln->handler == zlv_http_realip_cleanup) {
                ctx = (zlv_http_realip_ctx_t *) cln->data;
                break;
            }
        }
    }

    return ctx;
}

zlv_http_header_elt_t *
zlv_http_realip_find_header(zlv_http_request_t *r, zlv_http_realip_loc_conf_t *rlcf)
{
    for (zlv_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *header = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (header[i].hash == rlcf->hash && header[i].key.len == rlcf->header.len
                && zlv_strncmp(header[i].lowcase_key, rlcf->header.data, rlcf->header.len) == 0)
            {
                return &header[i];
            }
        }
    }

    return nullptr;
}

zlv_int_t
zlv_http_realip_set_addr(zlv_http_request_t *r, zlv_addr_t *addr)
{
    zlv_connection_t *c = r->connection;

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(r->pool, sizeof(zlv_http_realip_ctx_t));
    if (cln == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    auto *ctx = (zlv_http_realip_ctx_t *) cln->data;

    u_char text[ZLV_SOCKADDR_STRLEN];

    size_t len = zlv_sock_ntop(addr->sockaddr, addr->socklen, text, ZLV_SOCKADDR_STRLEN, 0);
    if (len == 0) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    auto *p = (u_char *) zlv_pnalloc(c->pool, len);
    if (p == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_memcpy(p, text, len);

    cln->handler = zlv_http_realip_cleanup;
    zlv_http_set_ctx(r, ctx, zlv_http_realip_module);

    ctx->connection = c;
    ctx->sockaddr = c->sockaddr;
    ctx->socklen = c->socklen;
    ctx->addr_text = c->addr_text;

    c->sockaddr = addr->sockaddr;
    c->socklen = addr->socklen;
    c->addr_text.len = len;
    c->addr_text.data = p;

    return ZLV_DECLINED;
}

zlv_int_t
zlv_http_realip_handler(zlv_http_request_t *r)
{
    auto *rlcf =
        (zlv_http_realip_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_realip_module);

    if (rlcf->from == nullptr) {
        return ZLV_DECLINED;
    }

    if (zlv_http_realip_get_module_ctx(r) != nullptr) {
        return ZLV_DECLINED;
    }

    zlv_connection_t *c = r->connection;
    zlv_http_header_elt_t *xfwd = nullptr;
    zlv_str_t *value = nullptr;
    zlv_str_t text;

    switch (rlcf->type) {

    case ZLV_HTTP_REALIP_XREALIP:
        if (r->headers_in.x_real_ip == nullptr) {
            return ZLV_DECLINED;
        }
        value = &r->headers_in.x_real_ip->value;
        break;

    case ZLV_HTTP_REALIP_XFWD:
        xfwd = r->headers_in.x_forwarded_for;
        if (xfwd == nullptr) {
            return ZLV_DECLINED;
        }
        break;

    case ZLV_HTTP_REALIP_PROXY:
        if (c->proxy_protocol == nullptr) {
            return ZLV_DECLINED;
        }
        text = c->proxy_protocol->src_addr;
        value = &text;
        break;

    default: {
        zlv_http_header_elt_t *h = zlv_http_realip_find_header(r, rlcf);
        if (h == nullptr) {
            return ZLV_DECLINED;
        }
        value = &h->value;
        break;
    }
    }

    zlv_addr_t addr;
    addr.sockaddr = c->sockaddr;
    addr.socklen = c->socklen;
    // the name is not used

    if (zlv_http_get_forwarded_addr(r, &addr, xfwd, value, rlcf->from, (int) rlcf->recursive)
        == ZLV_DECLINED)
    {
        return ZLV_DECLINED;
    }

    if (rlcf->type == ZLV_HTTP_REALIP_PROXY) {
        // a fresh copy: the connection's own address must stay as it was
        if (addr.sockaddr == c->sockaddr) {
            return ZLV_DECLINED;
        }
        zlv_inet_set_port(addr.sockaddr, c->proxy_protocol->src_port);
    }

    return zlv_http_realip_set_addr(r, &addr);
}

void
zlv_http_realip_cleanup(void *data)
{
    auto *ctx = (zlv_http_realip_ctx_t *) data;
    zlv_connection_t *c = ctx->connection;

    c->sockaddr = ctx->sockaddr;
    c->socklen = ctx->socklen;
    c->addr_text = ctx->addr_text;
}

char *
zlv_http_realip_from(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rlcf = (zlv_http_realip_loc_conf_t *) conf;
    (void) cmd;

    return zlv_conf_real_ip_from(cf, &rlcf->from);
}

char *
zlv_http_realip(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rlcf = (zlv_http_realip_loc_conf_t *) conf;
    (void) cmd;

    if (rlcf->type != ZLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "X-Real-IP") == 0) {
        rlcf->type = ZLV_HTTP_REALIP_XREALIP;
        return ZLV_CONF_OK;
    }

    if (zlv_strcmp(value[1].data, "X-Forwarded-For") == 0) {
        rlcf->type = ZLV_HTTP_REALIP_XFWD;
        return ZLV_CONF_OK;
    }

    if (zlv_strcmp(value[1].data, "proxy_protocol") == 0) {
        rlcf->type = ZLV_HTTP_REALIP_PROXY;
        return ZLV_CONF_OK;
    }

    rlcf->type = ZLV_HTTP_REALIP_HEADER;
    rlcf->hash = zlv_hash_strlow(value[1].data, value[1].data, value[1].len);
    rlcf->header = value[1];

    return ZLV_CONF_OK;
}

void *
zlv_http_realip_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_realip_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_realip_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // from: none; header: no data
    conf->type = ZLV_CONF_UNSET_UINT;
    conf->recursive = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_realip_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    (void) cf;
    auto *prev = (zlv_http_realip_loc_conf_t *) parent;
    auto *conf = (zlv_http_realip_loc_conf_t *) child;

    if (conf->from == nullptr) {
        conf->from = prev->from;
    }

    zlv_conf_merge_uint_value(conf->type, prev->type, ZLV_HTTP_REALIP_XREALIP);
    zlv_conf_merge_value(conf->recursive, prev->recursive, 0);

    if (conf->header.len == 0) {
        conf->hash = prev->hash;
        conf->header = prev->header;
    }

    return ZLV_CONF_OK;
}

// realip_remote_addr and realip_remote_port: the connection's own address,
// before any replacement.
const w32_sockaddr *
zlv_http_realip_own_addr(zlv_http_request_t *r, zlv_socklen_t *socklen, zlv_str_t **text)
{
    zlv_http_realip_ctx_t *ctx = zlv_http_realip_get_module_ctx(r);
    zlv_connection_t *c = r->connection;

    if (ctx) {
        *socklen = ctx->socklen;
        *text = &ctx->addr_text;
        return ctx->sockaddr;
    }

    *socklen = c->socklen;
    *text = &c->addr_text;
    return c->sockaddr;
}

zlv_int_t
zlv_http_realip_remote_addr_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    (void) data;
    zlv_socklen_t socklen;
    zlv_str_t *text;

    zlv_http_realip_own_addr(r, &socklen, &text);

    v->len = (unsigned) text->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = text->data;

    return ZLV_OK;
}

zlv_int_t
zlv_http_realip_remote_port_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t data)
{
    (void) data;
    zlv_socklen_t socklen;
    zlv_str_t *text;

    const w32_sockaddr *sa = zlv_http_realip_own_addr(r, &socklen, &text);

    v->len = 0;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) zlv_pnalloc(r->pool, sizeof("65535") - 1);
    if (v->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_uint_t port = zlv_inet_get_port(sa);

    if (port > 0 && port < 65536) {
        v->len = (unsigned) (zlv_sprintf(v->data, "%ui", port) - v->data);
    }

    return ZLV_OK;
}

zlv_http_variable_t zlv_http_realip_vars[] = {
    {zlv_string("realip_remote_addr"), nullptr, zlv_http_realip_remote_addr_variable, 0, 0, 0},
    {zlv_string("realip_remote_port"), nullptr, zlv_http_realip_remote_port_variable, 0, 0, 0},
    zlv_http_null_variable};

zlv_int_t
zlv_http_realip_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_realip_vars);
}

zlv_int_t
zlv_http_realip_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_realip_module)) {
        return ZLV_OK;
    }

    if (zlv_http_add_phase_handler(cf, ZLV_HTTP_POST_READ_PHASE, zlv_http_realip_handler) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_PREACCESS_PHASE, zlv_http_realip_handler);
}

} // namespace

zlv_module_t zlv_http_realip_module = {ZLV_MODULE_V1,
                                       &zlv_http_realip_module_ctx, // module context
                                       zlv_http_realip_commands,    // module directives
                                       ZLV_HTTP_MODULE,             // module type
                                       nullptr,                     // init master
                                       nullptr,                     // init module
                                       nullptr,                     // init process
                                       nullptr,                     // init thread
                                       nullptr,                     // exit thread
                                       nullptr,                     // exit process
                                       nullptr,                     // exit master
                                       ZLV_MODULE_V1_PADDING};
