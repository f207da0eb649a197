// zlv_http_access_module.cpp -- `allow` and `deny`: ordered address rules
// checked in the access phase against the client's address.
//
// Rules keep the order of the directives, one list per address family;
// the first rule whose network holds the address decides. A level with any
// rule of its own ignores every rule of the levels above (for both
// families), so a location can replace the server's policy outright.
//
// Subtle: an IPv4-mapped IPv6 client is judged by the IPv4 rules as soon as
// any exist, and the IPv6 rules are then not consulted at all. The address
// used is the connection's, which realip may have replaced earlier.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_access_module.h"

extern zlv_module_t zlv_http_access_module;

namespace {

struct zlv_http_access_rule_t {
    zlv_in_addr_t  mask;    // network byte order
    zlv_in_addr_t  addr;
    zlv_uint_t     deny;
};

struct zlv_http_access_rule6_t {
    w32_in6_addr   addr;
    w32_in6_addr   mask;
    zlv_uint_t     deny;
};

struct zlv_http_access_loc_conf_t {
    zlv_array_t  *rules;    // zlv_http_access_rule_t
    zlv_array_t  *rules6;   // zlv_http_access_rule6_t
};

char *zlv_http_access_rule(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_access_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_access_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_access_init(zlv_conf_t *cf);

constexpr zlv_uint_t ZLV_HTTP_ACCESS_CONTEXTS = ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF
                                                | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LIMIT_EXCEPT_CONF;

zlv_command_t zlv_http_access_commands[] = {

    { zlv_string("allow"),
      ZLV_HTTP_ACCESS_CONTEXTS | ZLV_CONF_TAKE1,
      zlv_http_access_rule,
      ZLV_HTTP_LOC_CONF_OFFSET,
      0,
      nullptr },

    { zlv_string("deny"),
      ZLV_HTTP_ACCESS_CONTEXTS | ZLV_CONF_TAKE1,
      zlv_http_access_rule,
      ZLV_HTTP_LOC_CONF_OFFSET,
      0,
      nullptr },

    zlv_null_command
};

zlv_http_module_t zlv_http_access_module_ctx = {
    nullptr,                              // preconfiguration
    zlv_http_access_init,                 // postconfiguration
    nullptr,                              // create main configuration
    nullptr,                              // init main configuration
    nullptr,                              // create server configuration
    nullptr,                              // merge server configuration
    zlv_http_access_create_loc_conf,      // create location configuration
    zlv_http_access_merge_loc_conf,       // merge location configuration
};

zlv_int_t
zlv_http_access_found(zlv_http_request_t *r, zlv_uint_t deny)
{
    if (!deny) {
        return ZLV_OK;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->satisfy == ZLV_HTTP_SATISFY_ALL) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "access forbidden by rule");
    }

    return ZLV_HTTP_FORBIDDEN;
}

zlv_int_t
zlv_http_access_inet(zlv_http_request_t *r, zlv_array_t *rules, zlv_in_addr_t addr)
{
    auto *rule = (zlv_http_access_rule_t *) rules->elts;

    for (zlv_uint_t i = 0; i < rules->nelts; i++) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "access: %08XD %08XD %08XD",
                      addr, rule[i].mask, rule[i].addr);

        if ((addr & rule[i].mask) == rule[i].addr) {
            return zlv_http_access_found(r, rule[i].deny);
        }
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_http_access_inet6(zlv_http_request_t *r, zlv_array_t *rules, const u_char *p)
{
    auto *rule6 = (zlv_http_access_rule6_t *) rules->elts;

    for (zlv_uint_t i = 0; i < rules->nelts; i++) {
        if (r->connection->log->log_level & ZLV_LOG_DEBUG_HTTP) {
            u_char cl[ZLV_INET6_ADDRSTRLEN], ml[ZLV_INET6_ADDRSTRLEN],
                al[ZLV_INET6_ADDRSTRLEN];
            size_t cn = zlv_inet6_ntop(p, cl, ZLV_INET6_ADDRSTRLEN);
            size_t mn = zlv_inet6_ntop(rule6[i].mask.w32_s6_addr, ml, ZLV_INET6_ADDRSTRLEN);
            size_t an = zlv_inet6_ntop(rule6[i].addr.w32_s6_addr, al, ZLV_INET6_ADDRSTRLEN);
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "access: %*s %*s %*s",
                          cn, cl, mn, ml, an, al);
        }

        zlv_uint_t n = 0;
        while (n < 16
               && (p[n] & rule6[i].mask.w32_s6_addr[n]) == rule6[i].addr.w32_s6_addr[n]) {
            n++;
        }

        if (n == 16) {
            return zlv_http_access_found(r, rule6[i].deny);
        }
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_http_access_handler(zlv_http_request_t *r)
{
    auto *alcf = (zlv_http_access_loc_conf_t *) zlv_http_get_module_loc_conf(
        r, zlv_http_access_module);

    const w32_sockaddr *sa = r->connection->sockaddr;

    if (sa->sa_family == W32_AF_INET) {
        if (alcf->rules) {
            auto *sin = (const w32_sockaddr_in *) sa;
            return zlv_http_access_inet(r, alcf->rules, sin->sin_addr.s_addr);
        }
        return ZLV_DECLINED;
    }

    if (sa->sa_family == W32_AF_INET6) {
        auto *sin6 = (const w32_sockaddr_in6 *) sa;
        const u_char *p = sin6->sin6_addr.w32_s6_addr;

        static constexpr u_char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };

        if (alcf->rules && zlv_memcmp(p, mapped, 12) == 0) {
            zlv_in_addr_t addr;
            zlv_memcpy(&addr, p + 12, 4);   // already in network byte order
            return zlv_http_access_inet(r, alcf->rules, addr);
        }

        if (alcf->rules6) {
            return zlv_http_access_inet6(r, alcf->rules6, p);
        }
    }

    return ZLV_DECLINED;
}

char *
zlv_http_access_rule(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *alcf = (zlv_http_access_loc_conf_t *) conf;

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_uint_t deny = (value[0].data[0] == 'd') ? 1 : 0;
    (void) cmd;

    zlv_uint_t all = (value[1].len == 3 && zlv_strcmp(value[1].data, "all") == 0);

    zlv_cidr_t cidr;
    zlv_memzero(&cidr, sizeof(zlv_cidr_t));

    if (!all) {
        zlv_int_t rc = zlv_ptocidr(&value[1], &cidr);

        if (rc == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

        if (rc == ZLV_DONE) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "low address bits of %V are meaningless",
                               &value[1]);
        }
    }

    if (all || cidr.family == W32_AF_INET) {
        if (alcf->rules == nullptr) {
            alcf->rules = zlv_array_create(cf->pool, 4, sizeof(zlv_http_access_rule_t));
            if (alcf->rules == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        auto *rule = (zlv_http_access_rule_t *) zlv_array_push(alcf->rules);
        if (rule == nullptr) {
            return ZLV_CONF_ERROR;
        }

        rule->mask = all ? 0 : cidr.u.in.mask;
        rule->addr = all ? 0 : cidr.u.in.addr;
        rule->deny = deny;
    }

    if (all || cidr.family == W32_AF_INET6) {
        if (alcf->rules6 == nullptr) {
            alcf->rules6 = zlv_array_create(cf->pool, 4, sizeof(zlv_http_access_rule6_t));
            if (alcf->rules6 == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        auto *rule6 = (zlv_http_access_rule6_t *) zlv_array_push(alcf->rules6);
        if (rule6 == nullptr) {
            return ZLV_CONF_ERROR;
        }

        if (all) {
            zlv_memzero(&rule6->addr, sizeof(w32_in6_addr));
            zlv_memzero(&rule6->mask, sizeof(w32_in6_addr));
        } else {
            rule6->addr = cidr.u.in6.addr;
            rule6->mask = cidr.u.in6.mask;
        }
        rule6->deny = deny;
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_access_create_loc_conf(zlv_conf_t *cf)
{
    // Both lists start absent; zeroed memory says so.
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_access_loc_conf_t));
}

char *
zlv_http_access_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    (void) cf;
    auto *prev = (zlv_http_access_loc_conf_t *) parent;
    auto *conf = (zlv_http_access_loc_conf_t *) child;

    if (conf->rules == nullptr && conf->rules6 == nullptr) {
        conf->rules = prev->rules;
        conf->rules6 = prev->rules6;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_access_init(zlv_conf_t *cf)
{
    return zlv_http_add_phase_handler(cf, ZLV_HTTP_ACCESS_PHASE, zlv_http_access_handler);
}

} // namespace

zlv_int_t
zlv_http_access_check(zlv_http_request_t *r, void **loc_conf)
{
    // The handler reads the rules and the satisfy mode through the
    // request's configuration.
    void **own = r->loc_conf;
    r->loc_conf = loc_conf;

    zlv_int_t rc = zlv_http_access_handler(r);

    r->loc_conf = own;

    return rc;
}

zlv_module_t zlv_http_access_module = {
    ZLV_MODULE_V1,
    &zlv_http_access_module_ctx,          // module context
    zlv_http_access_commands,             // module directives
    ZLV_HTTP_MODULE,                      // module type
    nullptr,                              // init master
    nullptr,                              // init module
    nullptr,                              // init process
    nullptr,                              // init thread
    nullptr,                              // exit thread
    nullptr,                              // exit process
    nullptr,                              // exit master
    ZLV_MODULE_V1_PADDING
};
