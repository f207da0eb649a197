// zlv_inet.h -- IPv4 and IPv6 addresses as text and back, CIDR masks,
// socket-address comparison and the parser of the address arguments of
// directives ("listen", upstream "server", proxy, resolver and syslog
// targets) into a URL record with its resolved addresses.
//
// Only IPv4 and IPv6 sockets exist here; a socket address is at most 28
// bytes (zlv_sockaddr_t). Unix-domain addresses are refused. Host names are
// resolved synchronously with the system resolver, so zlv_parse_url and
// zlv_inet_resolve_host belong to configuration time. The parsers never log:
// they return result codes and zlv_parse_url leaves a fixed text in `err`.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_string.h"
#include "os/winapi/zlv_w32_netdb.h"

typedef w32_in_addr_t zlv_in_addr_t;
typedef w32_in_port_t zlv_in_port_t;
typedef w32_socklen_t zlv_socklen_t;

#define ZLV_INADDR_NONE W32_INADDR_NONE

// Text lengths without a terminator: an address, and an address with its
// port ("255.255.255.255:65535", "[...]:65535").
#define ZLV_INET_ADDRSTRLEN      (sizeof("255.255.255.255") - 1)
#define ZLV_INET6_ADDRSTRLEN     (sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") - 1)
#define ZLV_INET_SOCKADDR_STRLEN (ZLV_INET_ADDRSTRLEN + sizeof(":65535") - 1)
#define ZLV_SOCKADDR_STRLEN      (ZLV_INET6_ADDRSTRLEN + sizeof("[]:65535") - 1)

static_assert(ZLV_INET_ADDRSTRLEN == 15 && ZLV_INET6_ADDRSTRLEN == 45);
static_assert(ZLV_INET_SOCKADDR_STRLEN == 21 && ZLV_SOCKADDR_STRLEN == 53);

// Room for any socket address of the platform.
union zlv_sockaddr_t {
    w32_sockaddr sockaddr;
    w32_sockaddr_in sockaddr_in;
    w32_sockaddr_in6 sockaddr_in6;
};

#define ZLV_SOCKADDRLEN sizeof(zlv_sockaddr_t)
static_assert(ZLV_SOCKADDRLEN == 28, "socket addresses are at most 28 bytes");

struct zlv_in_cidr_t {
    zlv_in_addr_t addr; // network byte order
    zlv_in_addr_t mask;
};

struct zlv_in6_cidr_t {
    w32_in6_addr addr;
    w32_in6_addr mask;
};

struct zlv_cidr_t {
    zlv_uint_t family; // W32_AF_INET or W32_AF_INET6
    union {
        zlv_in_cidr_t in;
        zlv_in6_cidr_t in6;
    } u;
};

struct zlv_addr_t {
    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t name; // the address as text with its port
};

struct zlv_url_t {
    zlv_str_t url;       // input
    zlv_str_t host;      // IPv6 with its brackets
    zlv_str_t port_text; // as written, a range included
    zlv_str_t uri;       // from the first '/' (or '?' in the IPv4 form)

    zlv_in_port_t port;
    zlv_in_port_t default_port; // input
    zlv_in_port_t last_port;    // 0 without a range
    int32_t family;

    unsigned listen : 1;     // input: port-only forms, "*" and ranges; no URI
    unsigned uri_part : 1;   // input: a URI may follow
    unsigned no_resolve : 1; // input
    unsigned no_port : 1;    // output
    unsigned wildcard : 1;   // output: the any-address

    zlv_socklen_t socklen;
    zlv_sockaddr_t sockaddr; // the first address

    zlv_addr_t *addrs;
    zlv_uint_t naddrs;

    const char *err;
};

// ZLV_INADDR_NONE for a bad text; so is "255.255.255.255".
zlv_in_addr_t zlv_inet_addr(const u_char *text, size_t len);
// ZLV_OK or ZLV_ERROR; writes 16 bytes.
zlv_int_t zlv_inet6_addr(const u_char *p, size_t len, u_char *addr);
// The length written; 0 when len is below ZLV_INET6_ADDRSTRLEN.
size_t zlv_inet6_ntop(const u_char *p, u_char *text, size_t len);
size_t zlv_inet_ntop(int family, const void *addr, u_char *text, size_t len);
// With a nonzero `port` the port is written too.
size_t zlv_sock_ntop(const w32_sockaddr *sa, zlv_socklen_t socklen, u_char *text, size_t len,
                     zlv_uint_t port);

// ZLV_OK, ZLV_DONE (bits beyond the mask were set and are now cleared) or
// ZLV_ERROR.
zlv_int_t zlv_ptocidr(const zlv_str_t *text, zlv_cidr_t *cidr);
// ZLV_OK when the address lies in one of the array's zlv_cidr_t entries,
// else ZLV_DECLINED.
zlv_int_t zlv_cidr_match(const w32_sockaddr *sa, const zlv_array_t *cidrs);

// ZLV_OK, ZLV_DECLINED (not an address literal) or ZLV_ERROR (no memory).
zlv_int_t zlv_parse_addr(zlv_pool_t *pool, zlv_addr_t *addr, const u_char *text, size_t len);
zlv_int_t zlv_parse_addr_port(zlv_pool_t *pool, zlv_addr_t *addr, const u_char *text, size_t len);

// ZLV_OK or ZLV_ERROR with u->err set (no text for a failed allocation).
zlv_int_t zlv_parse_url(zlv_pool_t *pool, zlv_url_t *u);
zlv_int_t zlv_inet_resolve_host(zlv_pool_t *pool, zlv_url_t *u);

// ZLV_OK when equal, else ZLV_DECLINED; lengths are not compared.
zlv_int_t zlv_cmp_sockaddr(const w32_sockaddr *sa1, zlv_socklen_t slen1, const w32_sockaddr *sa2,
                           zlv_socklen_t slen2, zlv_uint_t cmp_port);

// Ports in host byte order.
zlv_in_port_t zlv_inet_get_port(const w32_sockaddr *sa);
void zlv_inet_set_port(w32_sockaddr *sa, zlv_in_port_t port);
// 1 for 0.0.0.0 and ::, else 0.
zlv_uint_t zlv_inet_wildcard(const w32_sockaddr *sa);
