// zlv_access_rules.cpp -- parsing and checking the address rules of the
// access modules.
#include "core/zlv_access_rules.h"

namespace {

zlv_int_t
zlv_access_found(zlv_uint_t deny)
{
    return deny ? ZLV_ACCESS_DENY : ZLV_ACCESS_ALLOW;
}

// Rules are tried in the order they were added and the first match decides, so a broad rule placed
// before a narrower one hides it. When nothing matches, the result is ZLV_ACCESS_NO_RULE, which is
// neither an allow nor a deny.
zlv_int_t
zlv_access_inet(zlv_array_t *rules, zlv_in_addr_t addr, zlv_log_t *log, zlv_uint_t debug)
{
    auto *rule = (zlv_access_rule_t *) rules->elts;

    for (zlv_uint_t i = 0; i < rules->nelts; i++) {
        zlv_log_debug(debug, log, 0, "access: %08XD %08XD %08XD", addr, rule[i].mask, rule[i].addr);

        if ((addr & rule[i].mask) == rule[i].addr) {
            return zlv_access_found(rule[i].deny);
        }
    }

    return ZLV_ACCESS_NO_RULE;
}

zlv_int_t
zlv_access_inet6(zlv_array_t *rules, const u_char *p, zlv_log_t *log, zlv_uint_t debug)
{
    auto *rule6 = (zlv_access_rule6_t *) rules->elts;

    for (zlv_uint_t i = 0; i < rules->nelts; i++) {
        // The level is tested first so that the three addresses are turned into text only when the
        // message will be logged.
        if (log->log_level & debug) {
            u_char cl[ZLV_INET6_ADDRSTRLEN], ml[ZLV_INET6_ADDRSTRLEN], al[ZLV_INET6_ADDRSTRLEN];
            size_t cn = zlv_inet6_ntop(p, cl, ZLV_INET6_ADDRSTRLEN);
            size_t mn = zlv_inet6_ntop(rule6[i].mask.w32_s6_addr, ml, ZLV_INET6_ADDRSTRLEN);
            size_t an = zlv_inet6_ntop(rule6[i].addr.w32_s6_addr, al, ZLV_INET6_ADDRSTRLEN);
            zlv_log_debug(debug, log, 0, "access: %*s %*s %*s", cn, cl, mn, ml, an, al);
        }

        zlv_uint_t n = 0;
        // Stops at the first byte that differs, so n reaches 16 only on a full match. For a rule
        // 2001:db8::/32, the client 2001:db9::1 stops at n = 3, where b9 meets b8.
        while (n < 16 && (p[n] & rule6[i].mask.w32_s6_addr[n]) == rule6[i].addr.w32_s6_addr[n]) {
            n++;
        }

        if (n == 16) {
            return zlv_access_found(rule6[i].deny);
        }
    }

    return ZLV_ACCESS_NO_RULE;
}

} // namespace

zlv_int_t
zlv_access_rules_check(const zlv_access_rules_t *rules, const w32_sockaddr *sa, zlv_log_t *log,
                       zlv_uint_t debug)
{
    if (sa->sa_family == W32_AF_INET) {
        if (rules->rules) {
            auto *sin = (const w32_sockaddr_in *) sa;
            return zlv_access_inet(rules->rules, sin->sin_addr.s_addr, log, debug);
        }
        return ZLV_ACCESS_NO_RULE;
    }

    if (sa->sa_family == W32_AF_INET6) {
        auto *sin6 = (const w32_sockaddr_in6 *) sa;
        const u_char *p = sin6->sin6_addr.w32_s6_addr;

        static constexpr u_char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

        if (rules->rules && zlv_memcmp(p, mapped, 12) == 0) {
            zlv_in_addr_t addr;
            zlv_memcpy(&addr, p + 12, 4); // already in network byte order
            return zlv_access_inet(rules->rules, addr, log, debug);
        }

        if (rules->rules6) {
            return zlv_access_inet6(rules->rules6, p, log, debug);
        }
    }

    return ZLV_ACCESS_NO_RULE;
}

char *
zlv_access_rules_add(zlv_conf_t *cf, zlv_access_rules_t *rules)
{
    auto *value = (zlv_str_t *) cf->args->elts;
    // The directive's own name gives the verdict: a first letter of d means deny, anything else
    // allow.
    zlv_uint_t deny = (value[0].data[0] == 'd') ? 1 : 0;

    zlv_uint_t all = (value[1].len == 3 && zlv_strcmp(value[1].data, "all") == 0);

    zlv_cidr_t cidr;
    zlv_memzero(&cidr, sizeof(zlv_cidr_t));

    if (!all) {
        zlv_int_t rc = zlv_ptocidr(&value[1], &cidr);

        if (rc == ZLV_ERROR) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

        // Stray low bits only cause a warning; the rule is still added.
        if (rc == ZLV_DONE) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "low address bits of %V are meaningless",
                               &value[1]);
        }
    }

    // The word "all" enters both lists, so it keeps its place in the order for either family.
    if (all || cidr.family == W32_AF_INET) {
        if (rules->rules == nullptr) {
            rules->rules = zlv_array_create(cf->pool, 4, sizeof(zlv_access_rule_t));
            if (rules->rules == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        auto *rule = (zlv_access_rule_t *) zlv_array_push(rules->rules);
        if (rule == nullptr) {
            return ZLV_CONF_ERROR;
        }

        rule->mask = all ? 0 : cidr.u.in.mask;
        rule->addr = all ? 0 : cidr.u.in.addr;
        rule->deny = deny;
    }

    if (all || cidr.family == W32_AF_INET6) {
        if (rules->rules6 == nullptr) {
            rules->rules6 = zlv_array_create(cf->pool, 4, sizeof(zlv_access_rule6_t));
            if (rules->rules6 == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        auto *rule6 = (zlv_access_rule6_t *) zlv_array_push(rules->rules6);
        if (rule6 == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // A zero mask turns every client byte into 0, which equals the zero address, so the rule
        // matches any IPv6 client.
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

// Inheritance is all or nothing: a single rule of either family at this level drops both parent
// lists. The arrays are shared, not copied, so a rule added to the child after the merge would
// also appear in the parent.
void
zlv_access_rules_merge(zlv_access_rules_t *prev, zlv_access_rules_t *conf)
{
    if (conf->rules == nullptr && conf->rules6 == nullptr) {
        conf->rules = prev->rules;
        conf->rules6 = prev->rules6;
    }
}
