// zlv_realip.cpp -- the list of trusted addresses of `set_real_ip_from`,
// shared by the realip modules of HTTP, mail and stream, and the address
// that a trusted peer's PROXY protocol header names (mail and stream).
//
// Subtle: a word that is no address is a host name, resolved once at load
// time; each of its addresses is trusted as a single-address network.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "core/zlv_realip.h"

char *
zlv_conf_real_ip_from(zlv_conf_t *cf, zlv_array_t **from)
{
    if (*from == nullptr) {
        *from = zlv_array_create(cf->pool, 2, sizeof(zlv_cidr_t));
        if (*from == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_cidr_t parsed;
    zlv_int_t rc = zlv_ptocidr(&value[1], &parsed);

    if (rc != ZLV_ERROR) {
        if (rc == ZLV_DONE) {
            zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "low address bits of %V are meaningless",
                               &value[1]);
        }

        auto *cidr = (zlv_cidr_t *) zlv_array_push(*from);
        if (cidr == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *cidr = parsed;
        return ZLV_CONF_OK;
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));
    u.host = value[1];

    if (zlv_inet_resolve_host(cf->pool, &u) != ZLV_OK) {
        if (u.err) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in set_real_ip_from \"%V\"", u.err,
                               &u.host);
        }
        return ZLV_CONF_ERROR;
    }

    for (zlv_uint_t i = 0; i < u.naddrs; i++) {
        auto *cidr = (zlv_cidr_t *) zlv_array_push(*from);
        if (cidr == nullptr) {
            return ZLV_CONF_ERROR;
        }

        const w32_sockaddr *sa = u.addrs[i].sockaddr;
        cidr->family = sa->sa_family;

        if (sa->sa_family == W32_AF_INET6) {
            cidr->u.in6.addr = ((const w32_sockaddr_in6 *) sa)->sin6_addr;
            zlv_memset(cidr->u.in6.mask.w32_s6_addr, 0xff, 16);
        } else {
            cidr->u.in.addr = ((const w32_sockaddr_in *) sa)->sin_addr.s_addr;
            cidr->u.in.mask = 0xffffffff;
        }
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_realip_proxy_addr(zlv_connection_t *c, zlv_array_t *from, zlv_addr_t *addr, zlv_str_t *text)
{
    if (from == nullptr || c->proxy_protocol == nullptr) {
        return ZLV_DECLINED;
    }

    if (zlv_cidr_match(c->sockaddr, from) != ZLV_OK) {
        return ZLV_DECLINED;
    }

    if (zlv_parse_addr(c->pool, addr, c->proxy_protocol->src_addr.data,
                       c->proxy_protocol->src_addr.len)
        != ZLV_OK)
    {
        return ZLV_DECLINED;
    }

    zlv_inet_set_port(addr->sockaddr, c->proxy_protocol->src_port);

    u_char buf[ZLV_SOCKADDR_STRLEN];
    size_t len = zlv_sock_ntop(addr->sockaddr, addr->socklen, buf, ZLV_SOCKADDR_STRLEN, 0);

    if (len == 0) {
        return ZLV_ERROR;
    }

    text->data = (u_char *) zlv_pnalloc(c->pool, len);
    if (text->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(text->data, buf, len);
    text->len = len;

    return ZLV_OK;
}
