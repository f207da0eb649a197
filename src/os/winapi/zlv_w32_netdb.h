// zlv_w32_netdb.h -- the stand-in layer's socket-address records, address
// families, byte-order helpers and host-name resolution.
//
// The records have exactly the Linux layouts (checked against the real ones
// in zlv_w32_netdb.cpp), so a pointer to one can be handed to the kernel as
// it is. Every name that the C library also defines (sockaddr, in6_addr's
// s6_addr macro, AF_*, htons, addrinfo, ...) carries a w32_/W32_ prefix so
// that the layer's .cpp files can include both this header and the system
// headers. Family numbers are the Linux ones: IPv6 is 10, not Windows' 23.
// w32_getaddrinfo reports failures with the Winsock codes (11001 for an
// unknown host, ...), as the Windows call does. Only standard headers here.
#pragma once

#include <bit>
#include <cstdint>

#include "os/winapi/zlv_w32_types.h"

#define W32_AF_UNSPEC 0
#define W32_AF_UNIX   1
#define W32_AF_INET   2
#define W32_AF_INET6  10

#define W32_SOCK_STREAM 1
#define W32_SOCK_DGRAM  2

#define W32_IPPROTO_IP   0
#define W32_IPPROTO_TCP  6
#define W32_IPPROTO_UDP  17
#define W32_IPPROTO_IPV6 41

// Host order values; compare after w32_ntohl or store through w32_htonl.
#define W32_INADDR_ANY      0x00000000u
#define W32_INADDR_LOOPBACK 0x7f000001u
#define W32_INADDR_NONE     0xffffffffu

// getaddrinfo flags (Linux values: they are passed through unchanged).
#define W32_AI_PASSIVE     0x0001
#define W32_AI_CANONNAME   0x0002
#define W32_AI_NUMERICHOST 0x0004
#define W32_AI_NUMERICSERV 0x0400

// The Winsock code for a failed allocation inside getaddrinfo.
#define W32_WSA_NOT_ENOUGH_MEMORY 8
#define W32_WSATYPE_NOT_FOUND     10109

typedef uint16_t w32_sa_family_t;
typedef uint16_t w32_in_port_t;
typedef uint32_t w32_in_addr_t;
typedef uint32_t w32_socklen_t;

struct w32_sockaddr {
    w32_sa_family_t sa_family;
    char sa_data[14];
};

struct w32_in_addr {
    w32_in_addr_t s_addr; // network byte order
};

struct w32_sockaddr_in {
    w32_sa_family_t sin_family;
    w32_in_port_t sin_port; // network byte order
    w32_in_addr sin_addr;
    unsigned char sin_zero[8];
};

// The C library makes s6_addr a macro, hence the prefixed member.
struct w32_in6_addr {
    uint8_t w32_s6_addr[16];
};

struct w32_sockaddr_in6 {
    w32_sa_family_t sin6_family;
    w32_in_port_t sin6_port; // network byte order, at the same place as sin_port
    uint32_t sin6_flowinfo;
    w32_in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};

struct w32_sockaddr_storage {
    w32_sa_family_t ss_family;
    char ss_pad[118];
    uint64_t ss_align;
};

static_assert(sizeof(w32_sockaddr) == 16);
static_assert(sizeof(w32_sockaddr_in) == 16);
static_assert(sizeof(w32_sockaddr_in6) == 28);
static_assert(sizeof(w32_sockaddr_storage) == 128);

// The result records of w32_getaddrinfo (the Linux field order: the address
// comes before the canonical name, unlike on Windows).
struct w32_addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    w32_socklen_t ai_addrlen;
    w32_sockaddr *ai_addr;
    char *ai_canonname;
    w32_addrinfo *ai_next;
};

// 0 on success, else a Winsock code (also left for WSAGetLastError):
// 11001 unknown host, 11002 temporary failure, 11003 unrecoverable failure,
// 11004 no address of the family, 10022 bad flags, 10044 bad socket type,
// 10047 bad family, 10109 bad service, 8 out of memory.
int w32_getaddrinfo(const char *node, const char *service, const w32_addrinfo *hints,
                    w32_addrinfo **res);
void w32_freeaddrinfo(w32_addrinfo *res);

// Byte order: the network is big-endian, the machine may not be.
constexpr uint16_t
w32_htons(uint16_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        return (uint16_t) ((v << 8) | (v >> 8));
    }
    return v;
}

constexpr uint32_t
w32_htonl(uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
    }
    return v;
}

constexpr uint16_t
w32_ntohs(uint16_t v)
{
    return w32_htons(v);
}
constexpr uint32_t
w32_ntohl(uint32_t v)
{
    return w32_htonl(v);
}
