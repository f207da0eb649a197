// zlv_access_rules.h -- the ordered `allow` and `deny` address rules of
// the HTTP and stream access modules: one list per address family, the
// first rule whose network holds the client's address deciding.
//
// Subtle: an IPv4-mapped IPv6 client is judged by the IPv4 rules as soon
// as any exist, and the IPv6 rules are then not consulted at all.
#pragma once

#include "core/zlv_core.h"

struct zlv_access_rule_t {
    zlv_in_addr_t mask; // network byte order
    zlv_in_addr_t addr;
    zlv_uint_t deny;
};

struct zlv_access_rule6_t {
    w32_in6_addr addr;
    w32_in6_addr mask;
    zlv_uint_t deny;
};

// The rules of one level; both absent until a rule of this level.
struct zlv_access_rules_t {
    zlv_array_t *rules;  // zlv_access_rule_t
    zlv_array_t *rules6; // zlv_access_rule6_t
};

// What a check found.
constexpr zlv_int_t ZLV_ACCESS_NO_RULE = 0;
constexpr zlv_int_t ZLV_ACCESS_ALLOW = 1;
constexpr zlv_int_t ZLV_ACCESS_DENY = 2;

// The `allow` or `deny` directive (the name decides): "all" adds a rule
// to both lists. ZLV_CONF_OK, or ZLV_CONF_ERROR after "invalid parameter
// \"%V\"" ("low address bits of %V are meaningless" is only a warning).
char *zlv_access_rules_add(zlv_conf_t *cf, zlv_access_rules_t *rules);
// A level with no rule of its own takes both lists of the enclosing one.
void zlv_access_rules_merge(zlv_access_rules_t *prev, zlv_access_rules_t *conf);
// The rule that decides for the address, with the debug lines under the
// caller's debug mask.
zlv_int_t zlv_access_rules_check(const zlv_access_rules_t *rules, const w32_sockaddr *sa,
                                 zlv_log_t *log, zlv_uint_t debug);
