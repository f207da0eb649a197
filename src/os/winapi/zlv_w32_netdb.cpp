// zlv_w32_netdb.cpp -- host-name resolution for the stand-in layer, and the
// proof that its socket-address records are the Linux ones.
//
// Because the layouts match field for field (the static_asserts below),
// w32_getaddrinfo hands the C library's own result list back as a list of
// w32_addrinfo and w32_freeaddrinfo returns it to the C library. The only
// translation is of the failure codes: the program compares Winsock codes.
#include "os/winapi/zlv_w32_netdb.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

// Resolves host names by casting between the layer's address records and the C library's, so
// nothing is copied or converted on success. The compile-time checks carry that design: they
// compare constants, sizes and field offsets, and a mismatch stops the build instead of corrupting
// addresses at run time. At run time a lookup goes through w32_getaddrinfo, a failure passes
// through w32_eai_code, and a successful list must end in w32_freeaddrinfo.
static_assert(W32_AF_UNSPEC == AF_UNSPEC && W32_AF_UNIX == AF_UNIX);
static_assert(W32_AF_INET == AF_INET && W32_AF_INET6 == AF_INET6);
static_assert(W32_SOCK_STREAM == SOCK_STREAM && W32_SOCK_DGRAM == SOCK_DGRAM);
static_assert(W32_IPPROTO_IP == IPPROTO_IP && W32_IPPROTO_TCP == IPPROTO_TCP);
static_assert(W32_IPPROTO_UDP == IPPROTO_UDP && W32_IPPROTO_IPV6 == IPPROTO_IPV6);
static_assert(W32_INADDR_ANY == INADDR_ANY && W32_INADDR_LOOPBACK == INADDR_LOOPBACK);
static_assert(W32_INADDR_NONE == INADDR_NONE);
static_assert(W32_AI_PASSIVE == AI_PASSIVE && W32_AI_CANONNAME == AI_CANONNAME);
static_assert(W32_AI_NUMERICHOST == AI_NUMERICHOST && W32_AI_NUMERICSERV == AI_NUMERICSERV);

// Widths matter here because these types sit inside the records below; a different width could
// shift the fields after them.
static_assert(sizeof(w32_socklen_t) == sizeof(socklen_t));
static_assert(sizeof(w32_sa_family_t) == sizeof(sa_family_t));
static_assert(sizeof(w32_in_port_t) == sizeof(in_port_t));

static_assert(sizeof(w32_sockaddr) == sizeof(sockaddr));
static_assert(offsetof(w32_sockaddr, sa_family) == offsetof(sockaddr, sa_family));
static_assert(offsetof(w32_sockaddr, sa_data) == offsetof(sockaddr, sa_data));

static_assert(sizeof(w32_sockaddr_in) == sizeof(sockaddr_in));
static_assert(offsetof(w32_sockaddr_in, sin_family) == offsetof(sockaddr_in, sin_family));
static_assert(offsetof(w32_sockaddr_in, sin_port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(w32_sockaddr_in, sin_addr) == offsetof(sockaddr_in, sin_addr));
static_assert(offsetof(w32_sockaddr_in, sin_zero) == offsetof(sockaddr_in, sin_zero));
static_assert(sizeof(w32_in_addr) == sizeof(in_addr));

static_assert(sizeof(w32_in6_addr) == sizeof(in6_addr));
static_assert(sizeof(w32_sockaddr_in6) == sizeof(sockaddr_in6));
static_assert(offsetof(w32_sockaddr_in6, sin6_family) == offsetof(sockaddr_in6, sin6_family));
static_assert(offsetof(w32_sockaddr_in6, sin6_port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(w32_sockaddr_in6, sin6_flowinfo) == offsetof(sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(w32_sockaddr_in6, sin6_addr) == offsetof(sockaddr_in6, sin6_addr));
static_assert(offsetof(w32_sockaddr_in6, sin6_scope_id) == offsetof(sockaddr_in6, sin6_scope_id));
// The port of both families sits at the same place.
static_assert(offsetof(w32_sockaddr_in6, sin6_port) == offsetof(w32_sockaddr_in, sin_port));

// Alignment is checked as well as size, since storage declared with the layer's type must also be
// usable as the system's.
static_assert(sizeof(w32_sockaddr_storage) == sizeof(sockaddr_storage));
static_assert(alignof(w32_sockaddr_storage) == alignof(sockaddr_storage));
static_assert(offsetof(w32_sockaddr_storage, ss_family) == offsetof(sockaddr_storage, ss_family));

// Equal size alone would not prove a match: ai_addr and ai_canonname are both pointers, and
// Winsock's own addrinfo has them in the opposite order to glibc's. The offset checks catch such a
// swap.
static_assert(sizeof(w32_addrinfo) == sizeof(addrinfo));
static_assert(offsetof(w32_addrinfo, ai_flags) == offsetof(addrinfo, ai_flags));
static_assert(offsetof(w32_addrinfo, ai_family) == offsetof(addrinfo, ai_family));
static_assert(offsetof(w32_addrinfo, ai_socktype) == offsetof(addrinfo, ai_socktype));
static_assert(offsetof(w32_addrinfo, ai_protocol) == offsetof(addrinfo, ai_protocol));
static_assert(offsetof(w32_addrinfo, ai_addrlen) == offsetof(addrinfo, ai_addrlen));
static_assert(offsetof(w32_addrinfo, ai_addr) == offsetof(addrinfo, ai_addr));
static_assert(offsetof(w32_addrinfo, ai_canonname) == offsetof(addrinfo, ai_canonname));
static_assert(offsetof(w32_addrinfo, ai_next) == offsetof(addrinfo, ai_next));

namespace {

// The Winsock code of a resolver failure.
int
w32_eai_code(int rc)
{
    switch (rc) {
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return W32_WSA_NOT_ENOUGH_MEMORY;
    case EAI_NODATA:
        return WSANO_DATA;
    case EAI_SERVICE:
        return W32_WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    // EAI_SYSTEM means that the real cause is in errno, so no call that may change errno can come
    // between getaddrinfo and this switch.
    case EAI_SYSTEM:
        return w32_socket_error_from_errno(errno);
    // Shares the default, so a resolver code not listed above also reads as host not found.
    case EAI_NONAME:
    default:
        return WSAHOST_NOT_FOUND;
    }
}

} // namespace

int
w32_getaddrinfo(const char *node, const char *service, const w32_addrinfo *hints,
                w32_addrinfo **res)
{
    addrinfo *list = nullptr;

    // The hints go through untouched, null included, so their flags and families must already have
    // the system's values.
    int rc = getaddrinfo(node, service, reinterpret_cast<const addrinfo *>(hints), &list);
    if (rc != 0) {
        *res = nullptr;
        // For example, EAI_AGAIN becomes WSATRY_AGAIN, which is both returned and stored as the
        // last error; *res is null by then.
        int code = w32_eai_code(rc);
        WSASetLastError(code);
        return code;
    }

    *res = reinterpret_cast<w32_addrinfo *>(list);
    // Success leaves the last error as it was, so callers must test the return value first.
    return 0;
}

// Takes the head of a list from w32_getaddrinfo and releases all its entries together; pointers
// into the list are dead afterwards.
void
w32_freeaddrinfo(w32_addrinfo *res)
{
    // POSIX does not define freeaddrinfo for a null pointer; the test makes null a no-op, so the
    // result of a failed lookup can be passed here.
    if (res != nullptr) {
        freeaddrinfo(reinterpret_cast<addrinfo *>(res));
    }
}
