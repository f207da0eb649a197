// zlv_inet.cpp -- IPv4 and IPv6 literals both ways, CIDR masks and their
// matching, address literals with ports, socket-address comparison and
// the port and wildcard helpers.
//
// Every parser reads exactly the bytes it is given and writes into
// fixed-size records, so no input can push a write past its record: the
// IPv6 parser counts free groups before each store, and the text writers
// are bounded by the caller's length. Some quirks are deliberate and relied
// on by callers: the empty IPv4 text and 255.255.255.255 both answer
// ZLV_INADDR_NONE; an empty IPv4 octet counts as 0; IPv6 output writes an
// IPv4 tail for mapped and compatible addresses. URL parsing is in
// zlv_parse_url.cpp.
#include "core/zlv_core.h"

static inline bool
zlv_is_hex(u_char c, zlv_uint_t *v)
{
    if (c >= '0' && c <= '9') {
        *v = c - '0';
        return true;
    }
    u_char l = (u_char) (c | 0x20);
    if (l >= 'a' && l <= 'f') {
        *v = l - 'a' + 10;
        return true;
    }
    return false;
}

// A byte search that also takes an empty text without data.
static inline const u_char *
zlv_inet_find(const u_char *p, const u_char *last, u_char c)
{
    for (; p < last; p++) {
        if (*p == c) {
            return p;
        }
    }
    return nullptr;
}

zlv_in_addr_t
zlv_inet_addr(const u_char *text, size_t len)
{
    uint32_t addr = 0;
    zlv_uint_t octet = 0;
    zlv_uint_t dots = 0;

    for (const u_char *p = text, *last = text + len; p < last; p++) {
        u_char c = *p;

        if (c >= '0' && c <= '9') {
            octet = octet * 10 + (c - '0');
            if (octet > 255) {
                return ZLV_INADDR_NONE;
            }
            continue;
        }

        if (c == '.') {
            // Octets shift out of the word past the fourth; the count fails
            // such texts below.
            addr = (addr << 8) + (uint32_t) octet;
            octet = 0;
            dots++;
            continue;
        }

        return ZLV_INADDR_NONE;
    }

    if (dots == 3) {
        addr = (addr << 8) + (uint32_t) octet;
        return w32_htonl(addr);
    }

    return ZLV_INADDR_NONE;
}

zlv_int_t
zlv_inet6_addr(const u_char *p, size_t len, u_char *addr)
{
    if (len == 0) {
        return ZLV_ERROR;
    }

    const u_char *last = p + len;
    const u_char *group = nullptr; // the text after the last ':' read
    u_char *out = addr;
    u_char *gap = nullptr; // where "::" stands in the output
    zlv_uint_t nibbles = 0;
    zlv_uint_t word = 0;
    zlv_uint_t left = 8; // groups still free

    // A leading ':' belongs to a "::" at the start; the second one marks it.
    if (*p == ':') {
        p++;
    }

    for (; p < last; p++) {
        u_char c = *p;
        zlv_uint_t v;

        if (c == ':') {
            group = p + 1;

            if (nibbles) {
                // Another group must follow this ':', so it needs room too.
                if (left <= 1) {
                    return ZLV_ERROR;
                }
                *out++ = (u_char) (word >> 8);
                *out++ = (u_char) (word & 0xff);
                left--;
                nibbles = 0;
                word = 0;
                continue;
            }

            if (gap == nullptr) {
                gap = out;
                continue;
            }

            return ZLV_ERROR;
        }

        if (c == '.' && nibbles) {
            // An IPv4 tail fills the last two groups and ends the text.
            if (left < 2 || group == nullptr) {
                return ZLV_ERROR;
            }

            zlv_in_addr_t in = zlv_inet_addr(group, (size_t) (last - group));
            if (in == ZLV_INADDR_NONE) {
                return ZLV_ERROR;
            }

            uint32_t h = w32_ntohl(in);
            *out++ = (u_char) (h >> 24);
            *out++ = (u_char) (h >> 16);
            *out++ = (u_char) (h >> 8);
            *out++ = (u_char) h;
            left -= 2;
            nibbles = 0;
            goto done;
        }

        if (zlv_is_hex(c, &v)) {
            if (++nibbles > 4) {
                return ZLV_ERROR;
            }
            word = word * 16 + v;
            continue;
        }

        return ZLV_ERROR;
    }

    if (nibbles) {
        if (left == 0) {
            return ZLV_ERROR;
        }
        *out++ = (u_char) (word >> 8);
        *out++ = (u_char) (word & 0xff);
        left--;

    } else if (gap == nullptr || gap != out || group != last) {
        // The text ends in a ':' that is not the second of a "::".
        return ZLV_ERROR;
    }

done:

    assert(out <= addr + 16 && (size_t) (out - addr) == (8 - left) * 2);

    if (gap) {
        size_t after = (size_t) (out - gap);
        size_t zeros = left * 2;
        zlv_memmove(gap + zeros, gap, after);
        zlv_memzero(gap, zeros);
        return ZLV_OK;
    }

    return left == 0 ? ZLV_OK : ZLV_ERROR;
}

size_t
zlv_inet6_ntop(const u_char *p, u_char *text, size_t len)
{
    if (len < ZLV_INET6_ADDRSTRLEN) {
        return 0;
    }

    // The longest run of zero groups, the first on ties; a single zero
    // group is written as it is.
    zlv_uint_t zero = 8, max = 0;
    zlv_uint_t start = 8, run = 0;

    for (zlv_uint_t i = 0; i < 8; i++) {
        if (p[i * 2] == 0 && p[i * 2 + 1] == 0) {
            if (run == 0) {
                start = i;
            }
            run++;
            if (run > max) {
                max = run;
                zero = start;
            }
        } else {
            run = 0;
        }
    }

    if (max < 2) {
        zero = 8;
        max = 0;
    }

    u_char *dst = text;
    u_char *end = text + len;
    zlv_uint_t n = 8;

    if (zero == 0) {
        // Mapped (::ffff:a.b.c.d) and compatible (::a.b.c.d) addresses end
        // in dotted form; ::1 stays as it is.
        if ((max == 5 && p[10] == 0xff && p[11] == 0xff) || max == 6
            || (max == 7 && p[14] != 0 && p[15] != 1))
        {
            n = 6;
        }

        *dst++ = ':';
    }

    for (zlv_uint_t i = 0; i < n; i++) {
        if (i == zero) {
            *dst++ = ':';
            i += max - 1;
            continue;
        }

        dst = zlv_slprintf(dst, end, "%xd", (unsigned) (p[i * 2] << 8 | p[i * 2 + 1]));

        if (i < 7) {
            *dst++ = ':';
        }
    }

    if (n == 6) {
        dst = zlv_slprintf(dst, end, "%ud.%ud.%ud.%ud", p[12], p[13], p[14], p[15]);
    }

    assert(dst <= end);
    return (size_t) (dst - text);
}

size_t
zlv_inet_ntop(int family, const void *addr, u_char *text, size_t len)
{
    const u_char *p = static_cast<const u_char *>(addr);

    switch (family) {
    case W32_AF_INET:
        return (size_t) (zlv_snprintf(text, len, "%ud.%ud.%ud.%ud", p[0], p[1], p[2], p[3]) - text);

    case W32_AF_INET6:
        return zlv_inet6_ntop(p, text, len);

    default:
        return 0;
    }
}

size_t
zlv_sock_ntop(const w32_sockaddr *sa, zlv_socklen_t socklen, u_char *text, size_t len,
              zlv_uint_t port)
{
    switch (sa->sa_family) {
    case W32_AF_INET: {
        auto sin = reinterpret_cast<const w32_sockaddr_in *>(sa);
        const u_char *p = reinterpret_cast<const u_char *>(&sin->sin_addr);
        u_char *end;

        if (port) {
            end = zlv_snprintf(text, len, "%ud.%ud.%ud.%ud:%d", p[0], p[1], p[2], p[3],
                               (int) w32_ntohs(sin->sin_port));
        } else {
            end = zlv_snprintf(text, len, "%ud.%ud.%ud.%ud", p[0], p[1], p[2], p[3]);
        }
        return (size_t) (end - text);
    }

    case W32_AF_INET6: {
        auto sin6 = reinterpret_cast<const w32_sockaddr_in6 *>(sa);
        size_t n = 0;

        if (port) {
            if (len == 0) {
                return 0;
            }
            text[n++] = '[';
        }

        size_t w = zlv_inet6_ntop(sin6->sin6_addr.w32_s6_addr, text + n, len - n);
        if (w == 0) {
            return 0;
        }
        n += w;

        if (port) {
            n = (size_t) (zlv_slprintf(text + n, text + len, "]:%d",
                                       (int) w32_ntohs(sin6->sin6_port))
                          - text);
        }
        return n;
    }

    default:
        return 0;
    }
}

zlv_int_t
zlv_ptocidr(const zlv_str_t *text, zlv_cidr_t *cidr)
{
    const u_char *addr = text->data;
    const u_char *last = addr + text->len;
    const u_char *mask = zlv_inet_find(addr, last, '/');
    size_t len = (size_t) ((mask ? mask : last) - addr);

    cidr->u.in.addr = zlv_inet_addr(addr, len);

    if (cidr->u.in.addr != ZLV_INADDR_NONE) {
        cidr->family = W32_AF_INET;
        if (mask == nullptr) {
            cidr->u.in.mask = 0xffffffff;
            return ZLV_OK;
        }

    } else if (zlv_inet6_addr(addr, len, cidr->u.in6.addr.w32_s6_addr) == ZLV_OK) {
        cidr->family = W32_AF_INET6;
        if (mask == nullptr) {
            zlv_memset(cidr->u.in6.mask.w32_s6_addr, 0xff, 16);
            return ZLV_OK;
        }

    } else {
        return ZLV_ERROR;
    }

    mask++;

    zlv_int_t shift = zlv_atoi(mask, (size_t) (last - mask));
    if (shift == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    if (cidr->family == W32_AF_INET6) {
        if (shift > 128) {
            return ZLV_ERROR;
        }

        zlv_int_t rc = ZLV_OK;
        u_char *a = cidr->u.in6.addr.w32_s6_addr;
        u_char *m = cidr->u.in6.mask.w32_s6_addr;

        for (zlv_uint_t i = 0; i < 16; i++) {
            zlv_int_t s = shift > 8 ? 8 : shift;
            shift -= s;
            m[i] = (u_char) (0xffu << (8 - s));
            if (a[i] != (a[i] & m[i])) {
                rc = ZLV_DONE;
                a[i] &= m[i];
            }
        }
        return rc;
    }

    if (shift > 32) {
        return ZLV_ERROR;
    }

    // A shift by 32 would be undefined: /0 is written out.
    cidr->u.in.mask = shift ? w32_htonl((uint32_t) (0xffffffffu << (32 - shift))) : 0;

    if (cidr->u.in.addr == (cidr->u.in.addr & cidr->u.in.mask)) {
        return ZLV_OK;
    }

    cidr->u.in.addr &= cidr->u.in.mask;
    return ZLV_DONE;
}

// Ten zero bytes and 0xff 0xff: an IPv4 address seen through an IPv6 socket.
static inline bool
zlv_in6_is_mapped(const u_char *p)
{
    static constexpr u_char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(p, prefix, sizeof(prefix)) == 0;
}

zlv_int_t
zlv_cidr_match(const w32_sockaddr *sa, const zlv_array_t *cidrs)
{
    assert(cidrs != nullptr);

    zlv_uint_t family = sa->sa_family;
    zlv_in_addr_t inaddr = 0;
    const u_char *p = nullptr;

    if (family == W32_AF_INET6) {
        p = reinterpret_cast<const w32_sockaddr_in6 *>(sa)->sin6_addr.w32_s6_addr;
        if (zlv_in6_is_mapped(p)) {
            family = W32_AF_INET;
            memcpy(&inaddr, p + 12, 4); // already in network order
        }

    } else if (family == W32_AF_INET) {
        inaddr = reinterpret_cast<const w32_sockaddr_in *>(sa)->sin_addr.s_addr;
    }

    auto cidr = static_cast<const zlv_cidr_t *>(cidrs->elts);

    for (zlv_uint_t i = 0; i < cidrs->nelts; i++) {
        if (cidr[i].family != family) {
            continue;
        }

        if (family == W32_AF_INET) {
            if ((inaddr & cidr[i].u.in.mask) == cidr[i].u.in.addr) {
                return ZLV_OK;
            }
            continue;
        }

        if (family == W32_AF_INET6) {
            const u_char *a = cidr[i].u.in6.addr.w32_s6_addr;
            const u_char *m = cidr[i].u.in6.mask.w32_s6_addr;
            zlv_uint_t n = 0;
            while (n < 16 && (p[n] & m[n]) == a[n]) {
                n++;
            }
            if (n == 16) {
                return ZLV_OK;
            }
        }
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_parse_addr(zlv_pool_t *pool, zlv_addr_t *addr, const u_char *text, size_t len)
{
    w32_in6_addr in6;
    zlv_socklen_t socklen;
    int family;

    zlv_in_addr_t in = zlv_inet_addr(text, len);

    if (in != ZLV_INADDR_NONE) {
        family = W32_AF_INET;
        socklen = sizeof(w32_sockaddr_in);

    } else if (zlv_inet6_addr(text, len, in6.w32_s6_addr) == ZLV_OK) {
        family = W32_AF_INET6;
        socklen = sizeof(w32_sockaddr_in6);

    } else {
        return ZLV_DECLINED;
    }

    auto sa = static_cast<w32_sockaddr *>(zlv_pcalloc(pool, socklen));
    if (sa == nullptr) {
        return ZLV_ERROR;
    }

    sa->sa_family = (w32_sa_family_t) family;

    if (family == W32_AF_INET6) {
        reinterpret_cast<w32_sockaddr_in6 *>(sa)->sin6_addr = in6;
    } else {
        reinterpret_cast<w32_sockaddr_in *>(sa)->sin_addr.s_addr = in;
    }

    addr->sockaddr = sa;
    addr->socklen = socklen;

    return ZLV_OK;
}

zlv_int_t
zlv_parse_addr_port(zlv_pool_t *pool, zlv_addr_t *addr, const u_char *text, size_t len)
{
    zlv_int_t rc = zlv_parse_addr(pool, addr, text, len);
    if (rc != ZLV_DECLINED) {
        return rc;
    }

    const u_char *last = text + len;
    const u_char *p;

    if (len && text[0] == '[') {
        p = zlv_inet_find(text, last, ']');
        // "]:" and at least one more byte.
        if (p == nullptr || last - p < 3 || p[1] != ':') {
            return ZLV_DECLINED;
        }
        text++;
        len = (size_t) (p - text);
        p++;

    } else {
        p = zlv_inet_find(text, last, ':');
        if (p == nullptr) {
            return ZLV_DECLINED;
        }
        len = (size_t) (p - text);
    }

    // p is at the ':' before the port.
    p++;
    zlv_int_t port = zlv_atoi(p, (size_t) (last - p));
    if (port < 1 || port > 65535) {
        return ZLV_DECLINED;
    }

    rc = zlv_parse_addr(pool, addr, text, len);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_inet_set_port(addr->sockaddr, (zlv_in_port_t) port);

    return ZLV_OK;
}

zlv_int_t
zlv_cmp_sockaddr(const w32_sockaddr *sa1, zlv_socklen_t slen1, const w32_sockaddr *sa2,
                 zlv_socklen_t slen2, zlv_uint_t cmp_port)
{
    if (sa1->sa_family != sa2->sa_family) {
        return ZLV_DECLINED;
    }

    if (sa1->sa_family == W32_AF_INET6) {
        auto a = reinterpret_cast<const w32_sockaddr_in6 *>(sa1);
        auto b = reinterpret_cast<const w32_sockaddr_in6 *>(sa2);

        if (cmp_port && a->sin6_port != b->sin6_port) {
            return ZLV_DECLINED;
        }
        if (memcmp(&a->sin6_addr, &b->sin6_addr, 16) != 0) {
            return ZLV_DECLINED;
        }
        return ZLV_OK;
    }

    // Every other family is compared as IPv4 (only IPv4 and IPv6 exist).
    auto a = reinterpret_cast<const w32_sockaddr_in *>(sa1);
    auto b = reinterpret_cast<const w32_sockaddr_in *>(sa2);

    if (cmp_port && a->sin_port != b->sin_port) {
        return ZLV_DECLINED;
    }
    if (a->sin_addr.s_addr != b->sin_addr.s_addr) {
        return ZLV_DECLINED;
    }
    return ZLV_OK;
}

zlv_in_port_t
zlv_inet_get_port(const w32_sockaddr *sa)
{
    return w32_ntohs(reinterpret_cast<const w32_sockaddr_in *>(sa)->sin_port);
}

void
zlv_inet_set_port(w32_sockaddr *sa, zlv_in_port_t port)
{
    reinterpret_cast<w32_sockaddr_in *>(sa)->sin_port = w32_htons(port);
}

zlv_uint_t
zlv_inet_wildcard(const w32_sockaddr *sa)
{
    switch (sa->sa_family) {
    case W32_AF_INET:
        return reinterpret_cast<const w32_sockaddr_in *>(sa)->sin_addr.s_addr
               == w32_htonl(W32_INADDR_ANY);

    case W32_AF_INET6: {
        static constexpr u_char any[16] = {};
        auto sin6 = reinterpret_cast<const w32_sockaddr_in6 *>(sa);
        return memcmp(sin6->sin6_addr.w32_s6_addr, any, 16) == 0;
    }

    default:
        return 0;
    }
}
