// zlv_proxy_protocol.cpp -- reading PROXY protocol headers (version 1 text
// lines and version 2 binary blocks with their TLVs), looking TLVs up by
// name, and writing version 1 lines for connections to back ends.
//
// What is subtle:
// - The reader sees the bytes once. The HTTP, mail and stream callers hand
//   it what one read or peek brought; it never asks for more, and a header
//   cut short is reported as broken. It returns the position after the
//   header so that the caller can consume exactly the header's bytes.
// - A version 1 line is at most 107 bytes by the protocol's own rule, so
//   only that much is ever scanned: a client cannot make the reader copy
//   or search a whole buffer of address characters.
// - Addresses of a version 1 line are kept as the text the balancer sent
//   (only their character set is checked); version 2 addresses are binary
//   and are written as text here. Either way the consumers parse the text.
// - TLV values are not copied: the raw TLV bytes are kept once in the
//   connection's pool and lookups point into them. The walk checks every
//   length against what is left, since the block is the client's.
// - Headers without addresses (UNKNOWN, version 2 LOCAL or other families
//   and transports) are skipped and leave c->proxy_protocol unset: the
//   connection goes on with its socket's own addresses.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"

#include <string_view>

// The version 2 block: a 12-byte signature, version and command, family and
// transport, the 16-bit length of what follows.
#define ZLV_PROXY_PROTOCOL_V2_HDR_LEN 16

static constexpr u_char zlv_proxy_protocol_v2_sig[12] = {
    0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,
};

// Sizes of the address blocks: two addresses and two 16-bit ports.
#define ZLV_PROXY_PROTOCOL_V2_INET_LEN  (4 + 4 + 2 + 2)
#define ZLV_PROXY_PROTOCOL_V2_INET6_LEN (16 + 16 + 2 + 2)
static_assert(ZLV_PROXY_PROTOCOL_V2_INET_LEN == 12 && ZLV_PROXY_PROTOCOL_V2_INET6_LEN == 36);

#define ZLV_PROXY_PROTOCOL_V2_CMD_PROXY    1
#define ZLV_PROXY_PROTOCOL_V2_FAM_INET     1
#define ZLV_PROXY_PROTOCOL_V2_FAM_INET6    2
#define ZLV_PROXY_PROTOCOL_V2_TRANS_STREAM 1

#define ZLV_PROXY_PROTOCOL_V2_TYPE_SSL 0x20

// The SSL TLV's value: `client` (1 byte) and `verify` (4 bytes,
// big-endian), then sub-TLVs of the same form as the outer ones.
#define ZLV_PROXY_PROTOCOL_V2_SSL_LEN 5

// One TLV entry: type (1 byte), length (2 bytes, big-endian), value.
#define ZLV_PROXY_PROTOCOL_V2_TLV_HDR_LEN 3

struct zlv_proxy_protocol_tlv_entry_t {
    std::string_view name;
    zlv_uint_t type;
};

static constexpr zlv_proxy_protocol_tlv_entry_t zlv_proxy_protocol_tlv_entries[] = {
    {"alpn", 0x01}, {"authority", 0x02}, {"unique_id", 0x05}, {"ssl", 0x20}, {"netns", 0x30},
};

// Sub-TLVs of the SSL TLV, named after the "ssl_" prefix.
static constexpr zlv_proxy_protocol_tlv_entry_t zlv_proxy_protocol_tlv_ssl_entries[] = {
    {"version", 0x21}, {"cn", 0x22}, {"cipher", 0x23}, {"sig_alg", 0x24}, {"key_alg", 0x25},
};

template <size_t N>
using zlv_proxy_protocol_tlv_table_t = const zlv_proxy_protocol_tlv_entry_t (&)[N];

static u_char *zlv_proxy_protocol_v2_read(zlv_connection_t *c, u_char *buf, u_char *last);
static zlv_int_t zlv_proxy_protocol_lookup_tlv(zlv_connection_t *c, const zlv_str_t *tlvs,
                                               zlv_uint_t type, zlv_str_t *value);

static inline zlv_uint_t
zlv_proxy_protocol_parse_uint16(const u_char *p)
{
    return ((zlv_uint_t) p[0] << 8) | p[1];
}

static inline uint32_t
zlv_proxy_protocol_parse_uint32(const u_char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

static inline bool
zlv_proxy_protocol_starts(const u_char *p, const u_char *last, std::string_view s)
{
    return (size_t) (last - p) >= s.size() && zlv_memcmp(p, s.data(), s.size()) == 0;
}

// The characters of an address of a version 1 line: hexadecimal digits,
// ':' and '.', enough for both IPv4 and IPv6 texts.
static inline bool
zlv_proxy_protocol_addr_char(u_char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')
           || ch == ':' || ch == '.';
}

// An address of a version 1 line at *pp, ended by ' ', copied into the
// pool. False for any other character or the end of the bytes.
static bool
zlv_proxy_protocol_read_addr(zlv_connection_t *c, u_char **pp, u_char *last, zlv_str_t *addr)
{
    u_char *p = *pp;
    u_char *start = p;

    while (p < last && zlv_proxy_protocol_addr_char(*p)) {
        p++;
    }

    if (p == last || *p != ' ') {
        return false;
    }

    addr->len = p - start;
    addr->data = (u_char *) zlv_pnalloc(c->pool, addr->len ? addr->len : 1);
    if (addr->data == nullptr) {
        return false;
    }

    zlv_memcpy(addr->data, start, addr->len);

    *pp = p + 1;
    return true;
}

// A port of a version 1 line: the digits from p up to `end`, 0 to 65535.
static bool
zlv_proxy_protocol_read_port(u_char *p, u_char *end, uint16_t *port)
{
    zlv_int_t n = zlv_atoi(p, end - p);

    if (n < 0 || n > 65535) {
        return false;
    }

    *port = (uint16_t) n;
    return true;
}

u_char *
zlv_proxy_protocol_read(zlv_connection_t *c, u_char *buf, u_char *last)
{
    assert(buf <= last);

    size_t len = last - buf;

    if (len >= ZLV_PROXY_PROTOCOL_V2_HDR_LEN
        && zlv_memcmp(buf, zlv_proxy_protocol_v2_sig, sizeof(zlv_proxy_protocol_v2_sig)) == 0)
    {
        return zlv_proxy_protocol_v2_read(c, buf, last);
    }

    // Nothing of a version 1 line lies beyond its longest form.
    u_char *end = buf + zlv_min(len, (size_t) ZLV_PROXY_PROTOCOL_V1_MAX_HEADER);
    u_char *p = buf;
    zlv_str_t src, dst;
    uint16_t src_port, dst_port;
    u_char *q;

    if (len < 8 || !zlv_proxy_protocol_starts(p, end, "PROXY ")) {
        goto invalid;
    }

    p += sizeof("PROXY ") - 1;

    if (zlv_proxy_protocol_starts(p, end, "UNKNOWN")) {
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol unknown protocol");

        p += sizeof("UNKNOWN") - 1;

        for (; p + 1 < end; p++) {
            if (p[0] == CR && p[1] == LF) {
                return p + 2;
            }
        }

        goto invalid;
    }

    if (end - p < 5 || zlv_memcmp(p, "TCP", 3) != 0 || (p[3] != '4' && p[3] != '6') || p[4] != ' ')
    {
        goto invalid;
    }

    p += 5;

    if (!zlv_proxy_protocol_read_addr(c, &p, end, &src)
        || !zlv_proxy_protocol_read_addr(c, &p, end, &dst))
    {
        goto invalid;
    }

    q = zlv_strlchr(p, end, ' ');
    if (q == nullptr || !zlv_proxy_protocol_read_port(p, q, &src_port)) {
        goto invalid;
    }

    p = q + 1;

    q = zlv_strlchr(p, end, CR);
    if (q == nullptr || !zlv_proxy_protocol_read_port(p, q, &dst_port)) {
        goto invalid;
    }

    if (q + 1 >= end || q[1] != LF) {
        goto invalid;
    }

    {
        auto *pp = (zlv_proxy_protocol_t *) zlv_pcalloc(c->pool, sizeof(zlv_proxy_protocol_t));
        if (pp == nullptr) {
            return nullptr;
        }

        pp->src_addr = src;
        pp->dst_addr = dst;
        pp->src_port = src_port;
        pp->dst_port = dst_port;

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol src: %V %d, dst: %V %d",
                      &pp->src_addr, (int) pp->src_port, &pp->dst_addr, (int) pp->dst_port);

        c->proxy_protocol = pp;
    }

    return q + 2;

invalid:

    for (p = buf; p < last; p++) {
        if (*p == CR || *p == LF) {
            break;
        }
    }

    zlv_log_error(ZLV_LOG_ERR, c->log, 0, "broken header: \"%*s\"", (size_t) (p - buf), buf);

    return nullptr;
}

// The address bytes at p as text (without port) in a new pool buffer.
static bool
zlv_proxy_protocol_v2_addr(zlv_connection_t *c, int family, const u_char *p, zlv_str_t *text)
{
    zlv_sockaddr_t sa{};
    zlv_socklen_t socklen;

    if (family == W32_AF_INET) {
        sa.sockaddr_in.sin_family = W32_AF_INET;
        zlv_memcpy(&sa.sockaddr_in.sin_addr, p, 4);
        socklen = sizeof(w32_sockaddr_in);

    } else {
        sa.sockaddr_in6.sin6_family = W32_AF_INET6;
        zlv_memcpy(&sa.sockaddr_in6.sin6_addr, p, 16);
        socklen = sizeof(w32_sockaddr_in6);
    }

    text->data = (u_char *) zlv_pnalloc(c->pool, ZLV_SOCKADDR_STRLEN);
    if (text->data == nullptr) {
        return false;
    }

    text->len = zlv_sock_ntop(&sa.sockaddr, socklen, text->data, ZLV_SOCKADDR_STRLEN, 0);

    return true;
}

static u_char *
zlv_proxy_protocol_v2_read(zlv_connection_t *c, u_char *buf, u_char *last)
{
    zlv_uint_t version = buf[12] >> 4;

    if (version != 2) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "unknown PROXY protocol version: %ui", version);
        return nullptr;
    }

    size_t len = zlv_proxy_protocol_parse_uint16(&buf[14]);

    if ((size_t) (last - buf) - ZLV_PROXY_PROTOCOL_V2_HDR_LEN < len) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "header is too large");
        return nullptr;
    }

    u_char *p = buf + ZLV_PROXY_PROTOCOL_V2_HDR_LEN;
    u_char *end = p + len;

    zlv_uint_t command = buf[12] & 0x0f;

    if (command != ZLV_PROXY_PROTOCOL_V2_CMD_PROXY) {
        // LOCAL: the balancer's own connection, e.g. a health check.
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol v2 unsupported command %ui",
                      command);
        return end;
    }

    zlv_uint_t transport = buf[13] & 0x0f;

    if (transport != ZLV_PROXY_PROTOCOL_V2_TRANS_STREAM) {
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol v2 unsupported transport %ui",
                      transport);
        return end;
    }

    zlv_uint_t family = buf[13] >> 4;
    size_t alen;
    int af;

    switch (family) {
    case ZLV_PROXY_PROTOCOL_V2_FAM_INET:
        alen = 4;
        af = W32_AF_INET;
        break;

    case ZLV_PROXY_PROTOCOL_V2_FAM_INET6:
        alen = 16;
        af = W32_AF_INET6;
        break;

    default:
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0,
                      "PROXY protocol v2 unsupported address family %ui", family);
        return end;
    }

    if (len < 2 * alen + 4) {
        return nullptr;
    }

    auto *pp = (zlv_proxy_protocol_t *) zlv_pcalloc(c->pool, sizeof(zlv_proxy_protocol_t));
    if (pp == nullptr) {
        return nullptr;
    }

    if (!zlv_proxy_protocol_v2_addr(c, af, p, &pp->src_addr)
        || !zlv_proxy_protocol_v2_addr(c, af, p + alen, &pp->dst_addr))
    {
        return nullptr;
    }

    pp->src_port = (uint16_t) zlv_proxy_protocol_parse_uint16(p + 2 * alen);
    pp->dst_port = (uint16_t) zlv_proxy_protocol_parse_uint16(p + 2 * alen + 2);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol v2 src: %V %d, dst: %V %d",
                  &pp->src_addr, (int) pp->src_port, &pp->dst_addr, (int) pp->dst_port);

    p += 2 * alen + 4;

    if (p < end) {
        pp->tlvs.len = end - p;
        pp->tlvs.data = (u_char *) zlv_pnalloc(c->pool, pp->tlvs.len);
        if (pp->tlvs.data == nullptr) {
            return nullptr;
        }

        zlv_memcpy(pp->tlvs.data, p, pp->tlvs.len);
    }

    c->proxy_protocol = pp;

    return end;
}

u_char *
zlv_proxy_protocol_write(zlv_connection_t *c, u_char *buf, u_char *last)
{
    if (last - buf < ZLV_PROXY_PROTOCOL_MAX_HEADER) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "too small buffer for PROXY protocol");
        return nullptr;
    }

    if (zlv_connection_local_sockaddr(c, nullptr, 0) != ZLV_OK) {
        return nullptr;
    }

    switch (c->sockaddr->sa_family) {
    case W32_AF_INET:
        buf = zlv_cpymem(buf, "PROXY TCP4 ", sizeof("PROXY TCP4 ") - 1);
        break;

    case W32_AF_INET6:
        buf = zlv_cpymem(buf, "PROXY TCP6 ", sizeof("PROXY TCP6 ") - 1);
        break;

    default:
        return zlv_cpymem(buf, "PROXY UNKNOWN" CRLF, sizeof("PROXY UNKNOWN" CRLF) - 1);
    }

    // Each text is at most 39 bytes (dotted tails only follow zero groups),
    // so the line stays within its 107 bytes; `last` bounds it anyway.
    buf += zlv_sock_ntop(c->sockaddr, c->socklen, buf, last - buf, 0);

    *buf++ = ' ';

    buf += zlv_sock_ntop(c->local_sockaddr, c->local_socklen, buf, last - buf, 0);

    return zlv_slprintf(buf, last, " %ui %ui" CRLF, (zlv_uint_t) zlv_inet_get_port(c->sockaddr),
                        (zlv_uint_t) zlv_inet_get_port(c->local_sockaddr));
}

// The value of the first TLV of `type` in the block.
static zlv_int_t
zlv_proxy_protocol_lookup_tlv(zlv_connection_t *c, const zlv_str_t *tlvs, zlv_uint_t type,
                              zlv_str_t *value)
{
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol v2 lookup tlv:%02xi", type);

    const u_char *p = tlvs->data;
    const u_char *end = p + tlvs->len;

    while (p < end) {
        if ((size_t) (end - p) < ZLV_PROXY_PROTOCOL_V2_TLV_HDR_LEN) {
            goto invalid;
        }

        zlv_uint_t t = p[0];
        size_t n = zlv_proxy_protocol_parse_uint16(p + 1);

        p += ZLV_PROXY_PROTOCOL_V2_TLV_HDR_LEN;

        if ((size_t) (end - p) < n) {
            goto invalid;
        }

        if (t == type) {
            value->data = (u_char *) p;
            value->len = n;
            return ZLV_OK;
        }

        p += n;
    }

    return ZLV_DECLINED;

invalid:

    zlv_log_error(ZLV_LOG_ERR, c->log, 0, "broken PROXY protocol TLV");

    return ZLV_ERROR;
}

template <size_t N>
static zlv_int_t
zlv_proxy_protocol_find_name(zlv_proxy_protocol_tlv_table_t<N> table, const zlv_str_t *name,
                             zlv_uint_t *type)
{
    std::string_view s((const char *) name->data, name->len);

    for (const zlv_proxy_protocol_tlv_entry_t &e : table) {
        if (e.name == s) {
            *type = e.type;
            return ZLV_OK;
        }
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_proxy_protocol_get_tlv(zlv_connection_t *c, zlv_str_t *name, zlv_str_t *value)
{
    zlv_proxy_protocol_t *pp = c->proxy_protocol;

    if (pp == nullptr) {
        return ZLV_DECLINED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, c->log, 0, "PROXY protocol v2 get tlv \"%V\"", name);

    zlv_str_t rest = *name;
    zlv_str_t tlvs = pp->tlvs;
    bool ssl = false;
    zlv_uint_t type;
    zlv_int_t rc;

    if (zlv_proxy_protocol_starts(rest.data, rest.data + rest.len, "ssl_")) {
        zlv_str_t sslv;

        rc = zlv_proxy_protocol_lookup_tlv(c, &pp->tlvs, ZLV_PROXY_PROTOCOL_V2_TYPE_SSL, &sslv);
        if (rc != ZLV_OK) {
            return rc;
        }

        if (sslv.len < ZLV_PROXY_PROTOCOL_V2_SSL_LEN) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "broken PROXY protocol TLV");
            return ZLV_ERROR;
        }

        rest.data += sizeof("ssl_") - 1;
        rest.len -= sizeof("ssl_") - 1;

        if (std::string_view((const char *) rest.data, rest.len) == "verify") {
            uint32_t verify = zlv_proxy_protocol_parse_uint32(sslv.data + 1);

            value->data = (u_char *) zlv_pnalloc(c->pool, sizeof("4294967295") - 1);
            if (value->data == nullptr) {
                return ZLV_ERROR;
            }

            value->len = zlv_sprintf(value->data, "%uD", verify) - value->data;
            return ZLV_OK;
        }

        tlvs.data = sslv.data + ZLV_PROXY_PROTOCOL_V2_SSL_LEN;
        tlvs.len = sslv.len - ZLV_PROXY_PROTOCOL_V2_SSL_LEN;
        ssl = true;
    }

    if (zlv_proxy_protocol_starts(rest.data, rest.data + rest.len, "0x")) {
        zlv_int_t n = zlv_hextoi(rest.data + 2, rest.len - 2);

        if (n == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "invalid PROXY protocol TLV \"%V\"", name);
            return ZLV_ERROR;
        }

        type = (zlv_uint_t) n;

    } else {
        rc = ssl ? zlv_proxy_protocol_find_name(zlv_proxy_protocol_tlv_ssl_entries, &rest, &type)
                 : zlv_proxy_protocol_find_name(zlv_proxy_protocol_tlv_entries, &rest, &type);

        if (rc != ZLV_OK) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "unknown PROXY protocol TLV \"%V\"", name);
            return ZLV_DECLINED;
        }
    }

    return zlv_proxy_protocol_lookup_tlv(c, &tlvs, type, value);
}
