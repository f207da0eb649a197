// zlv_stream_realip_module.cpp -- `set_real_ip_from` for stream: a session
// that came with a PROXY protocol header from a trusted address takes the
// header's source address and port as its client address, in the
// post-accept phase, so that every later phase and the log see it.
//
// The connection's own address is kept in the module's session context
// for `realip_remote_addr` and `realip_remote_port`; a stream connection
// carries one session, so the replacement is never undone.
#include "core/zlv_realip.h"
#include "stream/zlv_stream.h"

// Swaps the client address of a connection for the one its PROXY protocol header gives, when the
// peer is in the server's list of networks. The directive fills that list, and the merge step lets
// a server without one use its parent's. At run time the phase handler asks the shared realip code
// for a new address and, on ZLV_OK, saves the old one in a session context before it overwrites
// the connection. The two variables read that context if there is one and the connection
// otherwise, so the context also serves as the mark that a replacement took place.
struct zlv_stream_realip_srv_conf_t {
    // Null means that no directive was given at this level; the merge depends on that.
    zlv_array_t *from; // of zlv_cidr_t
};

// Holds the old pointers and string header, not copies of the bytes, so the memory of the first
// address must stay valid as long as the session can read these variables.
struct zlv_stream_realip_ctx_t {
    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t addr_text;
};

static char *zlv_stream_realip_from(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_realip_create_srv_conf(zlv_conf_t *cf);
static char *zlv_stream_realip_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static zlv_int_t zlv_stream_realip_add_variables(zlv_conf_t *cf);
static zlv_int_t zlv_stream_realip_init(zlv_conf_t *cf);
static zlv_int_t zlv_stream_realip_remote_addr_variable(zlv_stream_session_t *s,
                                                        zlv_stream_variable_value_t *v,
                                                        uintptr_t data);
static zlv_int_t zlv_stream_realip_remote_port_variable(zlv_stream_session_t *s,
                                                        zlv_stream_variable_value_t *v,
                                                        uintptr_t data);

static zlv_command_t zlv_stream_realip_commands[] = {
    {zlv_string("set_real_ip_from"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_stream_realip_from, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_realip_module_ctx = {
    zlv_stream_realip_add_variables,   zlv_stream_realip_init,          nullptr, nullptr,
    zlv_stream_realip_create_srv_conf, zlv_stream_realip_merge_srv_conf};

zlv_module_t zlv_stream_realip_module = {ZLV_MODULE_V1,
                                         &zlv_stream_realip_module_ctx,
                                         zlv_stream_realip_commands,
                                         ZLV_STREAM_MODULE,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         ZLV_MODULE_V1_PADDING};

static zlv_stream_variable_t zlv_stream_realip_vars[] = {
    {zlv_string("realip_remote_addr"), nullptr, zlv_stream_realip_remote_addr_variable, 0, 0, 0},
    {zlv_string("realip_remote_port"), nullptr, zlv_stream_realip_remote_port_variable, 0, 0, 0},
    zlv_stream_null_variable};

static zlv_int_t
zlv_stream_realip_handler(zlv_stream_session_t *s)
{
    auto *rscf = (zlv_stream_realip_srv_conf_t *) zlv_stream_get_module_srv_conf(
        s, zlv_stream_realip_module);
    zlv_connection_t *c = s->connection;

    zlv_addr_t addr;
    zlv_str_t text;

    // rscf->from is null when neither level has the directive and is passed on as it is. addr and
    // text are outputs, read only after ZLV_OK.
    zlv_int_t rc = zlv_realip_proxy_addr(c, rscf->from, &addr, &text);

    // Any other result goes straight to the phase engine, with the connection untouched and no
    // context set.
    if (rc != ZLV_OK) {
        return rc;
    }

    // Allocated before anything changes, so a failure here leaves the connection with its own
    // address.
    auto *ctx = (zlv_stream_realip_ctx_t *) zlv_palloc(c->pool, sizeof(zlv_stream_realip_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    // The save must come before the assignments below; the other way round, $realip_remote_addr
    // would report the header's address.
    ctx->sockaddr = c->sockaddr;
    ctx->socklen = c->socklen;
    ctx->addr_text = c->addr_text;

    zlv_stream_set_ctx(s, ctx, zlv_stream_realip_module);

    // These three describe one address and must change together: socklen belongs to sockaddr, and
    // addr_text is its printed form.
    c->sockaddr = addr.sockaddr;
    c->socklen = addr.socklen;
    c->addr_text = text;

    return ZLV_DECLINED;
}

static zlv_int_t
zlv_stream_realip_remote_addr_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                       uintptr_t)
{
    auto *ctx = (zlv_stream_realip_ctx_t *) zlv_stream_get_module_ctx(s, zlv_stream_realip_module);
    const zlv_str_t *text = ctx ? &ctx->addr_text : &s->connection->addr_text;

    zlv_variable_value_set(v, text->data, text->len);

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_realip_remote_port_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                       uintptr_t)
{
    auto *ctx = (zlv_stream_realip_ctx_t *) zlv_stream_get_module_ctx(s, zlv_stream_realip_module);
    w32_sockaddr *sa = ctx ? ctx->sockaddr : s->connection->sockaddr;

    zlv_uint_t port = zlv_inet_get_port(sa);

    // A port of 0 gives a value of length 0 instead of the text "0", and needs no memory.
    if (port == 0) {
        zlv_variable_value_set(v, (u_char *) "", 0);
        return ZLV_OK;
    }

    // Five bytes, the longest port text, with no room for a terminating zero: the value carries
    // its length instead.
    auto *p = (u_char *) zlv_pnalloc(s->connection->pool, sizeof("65535") - 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    // zlv_sprintf returns the end of what it wrote, so port 443 gives p + 3 and a length of 3.
    zlv_variable_value_set(v, p, zlv_sprintf(p, "%ui", port) - p);

    return ZLV_OK;
}

static char *
zlv_stream_realip_from(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *rscf = (zlv_stream_realip_srv_conf_t *) conf;

    return zlv_conf_real_ip_from(cf, &rscf->from);
}

static void *
zlv_stream_realip_create_srv_conf(zlv_conf_t *cf)
{
    // The zero fill is needed: the merge tests the list pointer for null.
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_realip_srv_conf_t));
}

static char *
zlv_stream_realip_merge_srv_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_stream_realip_srv_conf_t *) parent;
    auto *conf = (zlv_stream_realip_srv_conf_t *) child;

    // The list is inherited whole or not at all. With two networks in the parent and one in the
    // server, the server trusts just its one. An inherited list is the parent's own array, so a
    // change through one would show in the other.
    if (conf->from == nullptr) {
        conf->from = prev->from;
    }

    return ZLV_CONF_OK;
}

static zlv_int_t
zlv_stream_realip_add_variables(zlv_conf_t *cf)
{
    return zlv_stream_add_variables(cf, zlv_stream_realip_vars);
}

static zlv_int_t
zlv_stream_realip_init(zlv_conf_t *cf)
{
    return zlv_stream_add_phase_handler(cf, ZLV_STREAM_POST_ACCEPT_PHASE,
                                        zlv_stream_realip_handler);
}
