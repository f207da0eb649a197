// zlv_parse_url.cpp -- the parser of the address arguments of directives
// into a URL record, and synchronous host-name resolution.
//
// Three forms: "unix:..." (refused on this platform), "[v6]:port/uri" and
// "host:port/uri" (IPv4 literal or a name). A listen address also takes a
// bare port, a port range "first-last", and "*" for the any-address, and
// never a URI. The record keeps the port as written (`port_text`) and one
// socket address with its text per resolved address and per port of a
// range. Failures leave one of the fixed texts in `err` and never log;
// allocation failures return ZLV_ERROR without a text.
//
// Name resolution blocks in the system resolver: configuration time only.
#include "core/zlv_core.h"

static zlv_int_t zlv_parse_inet_url(zlv_pool_t *pool, zlv_url_t *u);
static zlv_int_t zlv_parse_inet6_url(zlv_pool_t *pool, zlv_url_t *u);
static zlv_int_t zlv_inet_add_addr(zlv_pool_t *pool, zlv_url_t *u, const w32_sockaddr *sa,
                                   zlv_socklen_t socklen, zlv_uint_t total);

zlv_int_t
zlv_parse_url(zlv_pool_t *pool, zlv_url_t *u)
{
    u_char *p = u->url.data;
    size_t len = u->url.len;

    if (len >= 5 && zlv_strncasecmp(p, (u_char *) "unix:", 5) == 0) {
        u->err = "the unix domain sockets are not supported on this platform";
        return ZLV_ERROR;
    }

    if (len && p[0] == '[') {
        return zlv_parse_inet6_url(pool, u);
    }

    return zlv_parse_inet_url(pool, u);
}

// A port text "first" or, for a listen address, "first-last". Sets `port`,
// `last_port` and the socket's port, or `err`.
static zlv_int_t
zlv_parse_url_port(zlv_url_t *u, w32_sockaddr *sa, u_char *p, u_char *last)
{
    size_t len = (size_t) (last - p);

    if (u->listen) {
        u_char *dash = zlv_strlchr(p, last, '-');
        if (dash) {
            len = (size_t) (dash - p);
            dash++;
            zlv_int_t lport = zlv_atoi(dash, (size_t) (last - dash));
            if (lport < 1 || lport > 65535) {
                u->err = "invalid port";
                return ZLV_ERROR;
            }
            u->last_port = (zlv_in_port_t) lport;
        }
    }

    zlv_int_t port = zlv_atoi(p, len);
    if (port < 1 || port > 65535) {
        u->err = "invalid port";
        return ZLV_ERROR;
    }

    if (u->last_port && port > u->last_port) {
        u->err = "invalid port range";
        return ZLV_ERROR;
    }

    u->port = (zlv_in_port_t) port;
    zlv_inet_set_port(sa, u->port);

    u->port_text.len = (size_t) (last - p);
    u->port_text.data = p;

    return ZLV_OK;
}

// Takes what follows the host from `uri` on as the URI part, where one is
// allowed, and ends the host part there.
static zlv_int_t
zlv_parse_url_uri(zlv_url_t *u, u_char *uri, u_char **last)
{
    if (u->listen || !u->uri_part) {
        u->err = "invalid host";
        return ZLV_ERROR;
    }

    u->uri.len = (size_t) (*last - uri);
    u->uri.data = uri;

    *last = uri;

    return ZLV_OK;
}

static zlv_int_t
zlv_parse_inet_url(zlv_pool_t *pool, zlv_url_t *u)
{
    w32_sockaddr_in *sin = &u->sockaddr.sockaddr_in;

    u->socklen = sizeof(w32_sockaddr_in);
    sin->sin_family = W32_AF_INET;
    u->family = W32_AF_INET;

    u_char *host = u->url.data;
    u_char *last = host + u->url.len;

    u_char *port = zlv_strlchr(host, last, ':');
    u_char *uri = zlv_strlchr(host, last, '/');
    u_char *args = zlv_strlchr(host, last, '?');

    if (args && (uri == nullptr || args < uri)) {
        uri = args;
    }

    if (uri) {
        if (zlv_parse_url_uri(u, uri, &last) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // "host/a:b": that ':' is part of the URI.
        if (uri < port) {
            port = nullptr;
        }
    }

    if (port) {
        if (zlv_parse_url_port(u, &u->sockaddr.sockaddr, port + 1, last) != ZLV_OK) {
            return ZLV_ERROR;
        }

        last = port;

    } else {
        if (uri == nullptr && u->listen) {
            // A bare port or port range listens on the any-address.
            u_char *dash = zlv_strlchr(host, last, '-');
            size_t len = (size_t) (last - host);
            bool maybe_port = true;
            const char *kept = nullptr;

            if (dash) {
                len = (size_t) (dash - host);
                dash++;

                zlv_int_t lport = zlv_atoi(dash, (size_t) (last - dash));

                if (lport == ZLV_ERROR) {
                    maybe_port = false;

                } else if (lport < 1 || lport > 65535) {
                    // Kept: it matters only when the text is a range.
                    kept = "invalid port";

                } else {
                    u->last_port = (zlv_in_port_t) lport;
                }
            }

            zlv_int_t n = maybe_port ? zlv_atoi(host, len) : ZLV_ERROR;

            if (n != ZLV_ERROR) {
                if (kept) {
                    u->err = kept;
                    return ZLV_ERROR;
                }

                if (n < 1 || n > 65535) {
                    u->err = "invalid port";
                    return ZLV_ERROR;
                }

                if (u->last_port && n > u->last_port) {
                    u->err = "invalid port range";
                    return ZLV_ERROR;
                }

                u->port = (zlv_in_port_t) n;
                sin->sin_port = w32_htons(u->port);
                sin->sin_addr.s_addr = w32_htonl(W32_INADDR_ANY);

                u->port_text.len = (size_t) (last - host);
                u->port_text.data = host;

                u->wildcard = 1;

                return zlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
            }
        }

        // No port: a text like "host-1" may have set these above.
        u->err = nullptr;
        u->no_port = 1;
        u->port = u->default_port;
        sin->sin_port = w32_htons(u->default_port);
        u->last_port = 0;
    }

    size_t len = (size_t) (last - host);

    if (len == 0) {
        u->err = "no host";
        return ZLV_ERROR;
    }

    u->host.len = len;
    u->host.data = host;

    if (u->listen && len == 1 && *host == '*') {
        sin->sin_addr.s_addr = w32_htonl(W32_INADDR_ANY);
        u->wildcard = 1;
        return zlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
    }

    sin->sin_addr.s_addr = zlv_inet_addr(host, len);

    if (sin->sin_addr.s_addr != ZLV_INADDR_NONE) {
        if (sin->sin_addr.s_addr == w32_htonl(W32_INADDR_ANY)) {
            u->wildcard = 1;
        }
        return zlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
    }

    if (u->no_resolve) {
        return ZLV_OK;
    }

    if (zlv_inet_resolve_host(pool, u) != ZLV_OK) {
        return ZLV_ERROR;
    }

    assert(u->naddrs > 0 && u->addrs[0].socklen <= sizeof(zlv_sockaddr_t));

    u->family = u->addrs[0].sockaddr->sa_family;
    u->socklen = u->addrs[0].socklen;
    zlv_memcpy(&u->sockaddr, u->addrs[0].sockaddr, u->addrs[0].socklen);
    u->wildcard = zlv_inet_wildcard(&u->sockaddr.sockaddr);

    return ZLV_OK;
}

static zlv_int_t
zlv_parse_inet6_url(zlv_pool_t *pool, zlv_url_t *u)
{
    w32_sockaddr_in6 *sin6 = &u->sockaddr.sockaddr_in6;

    u->socklen = sizeof(w32_sockaddr_in6);
    sin6->sin6_family = W32_AF_INET6;

    u_char *host = u->url.data + 1;
    u_char *last = u->url.data + u->url.len;

    u_char *p = zlv_strlchr(host, last, ']');
    if (p == nullptr) {
        u->err = "invalid host";
        return ZLV_ERROR;
    }

    u_char *s = p + 1;

    u_char *uri = zlv_strlchr(s, last, '/');
    if (uri) {
        if (zlv_parse_url_uri(u, uri, &last) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (s < last) {
        if (*s != ':') {
            u->err = "invalid host";
            return ZLV_ERROR;
        }

        if (zlv_parse_url_port(u, &u->sockaddr.sockaddr, s + 1, last) != ZLV_OK) {
            return ZLV_ERROR;
        }

    } else {
        u->no_port = 1;
        u->port = u->default_port;
        sin6->sin6_port = w32_htons(u->default_port);
    }

    size_t len = (size_t) (p - host);

    if (len == 0) {
        u->err = "no host";
        return ZLV_ERROR;
    }

    u->host.len = len + 2;
    u->host.data = host - 1;

    if (zlv_inet6_addr(host, len, sin6->sin6_addr.w32_s6_addr) != ZLV_OK) {
        u->err = "invalid IPv6 address";
        return ZLV_ERROR;
    }

    u->wildcard = zlv_inet_wildcard(&u->sockaddr.sockaddr);
    u->family = W32_AF_INET6;

    return zlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
}

zlv_int_t
zlv_inet_resolve_host(zlv_pool_t *pool, zlv_url_t *u)
{
    // The resolver wants a terminated name; the host is a slice of the text.
    auto host = static_cast<char *>(zlv_alloc(u->host.len + 1, pool->log));
    if (host == nullptr) {
        return ZLV_ERROR;
    }

    if (u->host.len) {
        zlv_memcpy(host, u->host.data, u->host.len);
    }
    host[u->host.len] = '\0';

    w32_addrinfo hints;
    zlv_memzero(&hints, sizeof(hints));
    hints.ai_family = W32_AF_UNSPEC;
    hints.ai_socktype = W32_SOCK_STREAM;

    w32_addrinfo *res = nullptr;
    int rc = w32_getaddrinfo(host, nullptr, &hints, &res);

    zlv_free(host);

    if (rc != 0) {
        u->err = "host not found";
        return ZLV_ERROR;
    }

    zlv_uint_t n = 0;
    for (w32_addrinfo *rp = res; rp; rp = rp->ai_next) {
        if (rp->ai_family == W32_AF_INET || rp->ai_family == W32_AF_INET6) {
            n++;
        }
    }

    if (n == 0) {
        u->err = "host not found";
        w32_freeaddrinfo(res);
        return ZLV_ERROR;
    }

    for (w32_addrinfo *rp = res; rp; rp = rp->ai_next) {
        if (rp->ai_family != W32_AF_INET && rp->ai_family != W32_AF_INET6) {
            continue;
        }

        if (zlv_inet_add_addr(pool, u, rp->ai_addr, rp->ai_addrlen, n) != ZLV_OK) {
            w32_freeaddrinfo(res);
            return ZLV_ERROR;
        }
    }

    w32_freeaddrinfo(res);

    return ZLV_OK;
}

// Appends the address once per port of the URL's range. The array is made
// on the first call, with room for `total` addresses times the ports: a
// caller adding several addresses passes the same total each time.
static zlv_int_t
zlv_inet_add_addr(zlv_pool_t *pool, zlv_url_t *u, const w32_sockaddr *sa, zlv_socklen_t socklen,
                  zlv_uint_t total)
{
    assert(u->last_port == 0 || u->last_port >= u->port);
    assert(socklen <= sizeof(zlv_sockaddr_t));

    zlv_uint_t nports = u->last_port ? (zlv_uint_t) (u->last_port - u->port) + 1 : 1;

    if (u->addrs == nullptr) {
        u->addrs = static_cast<zlv_addr_t *>(zlv_palloc(pool, total * nports * sizeof(zlv_addr_t)));
        if (u->addrs == nullptr) {
            return ZLV_ERROR;
        }
    }

    size_t textlen =
        (sa->sa_family == W32_AF_INET6) ? ZLV_SOCKADDR_STRLEN : ZLV_INET_SOCKADDR_STRLEN;

    for (zlv_uint_t i = 0; i < nports; i++) {
        auto copy = static_cast<w32_sockaddr *>(zlv_palloc(pool, socklen));
        if (copy == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(copy, sa, socklen);
        zlv_inet_set_port(copy, (zlv_in_port_t) (u->port + i));

        auto p = static_cast<u_char *>(zlv_pnalloc(pool, textlen));
        if (p == nullptr) {
            return ZLV_ERROR;
        }

        zlv_addr_t *addr = &u->addrs[u->naddrs++];
        addr->sockaddr = copy;
        addr->socklen = socklen;
        addr->name.len = zlv_sock_ntop(copy, socklen, p, textlen, 1);
        addr->name.data = p;
    }

    return ZLV_OK;
}
