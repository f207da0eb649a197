// zlv_w32_ws2.h -- the Winsock library's services that are not socket I/O:
// WSAStartup and WSACleanup, and the lookup of the extension functions
// through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER).
//
// Linux sockets need no library start-up; WSAStartup only checks the
// requested version and counts its callers, as the Windows call does.
//
// The extension functions (AcceptEx, ConnectEx, ...) belong to the
// completion engine; it registers them here with w32_set_extension_function
// before the platform start-up fetches them. A GUID nobody registered
// answers WSAEINVAL, as Windows does for an unknown identifier. Only
// standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define MAKEWORD(lo, hi) ((WORD) (((BYTE) (lo)) | ((WORD) (BYTE) (hi) << 8)))
#define LOBYTE(w)        ((BYTE) ((w) &0xff))
#define HIBYTE(w)        ((BYTE) (((WORD) (w) >> 8) & 0xff))

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN  128

// The 64-bit layout of the documented record.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};

// Returns 0 or a Winsock error code (not through WSAGetLastError):
// WSAVERNOTSUPPORTED for a version below 1.0, WSAEFAULT for a null record.
int WSAStartup(WORD version, WSADATA *data);
// SOCKET_ERROR with WSANOTINITIALISED when no start-up is outstanding.
int WSACleanup(void);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "documented layout");

inline bool
w32_guid_equal(const GUID &a, const GUID &b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; i++) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// The published identifiers of the extension functions.
inline constexpr GUID WSAID_TRANSMITFILE = {
    0xb5367df0, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_ACCEPTEX = {
    0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {
    0xb5367df2, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_TRANSMITPACKETS = {
    0xd9689da0, 0x1f90, 0x11d3, {0x99, 0x71, 0x00, 0xc0, 0x4f, 0x68, 0xc8, 0x76}};
inline constexpr GUID WSAID_CONNECTEX = {
    0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};
inline constexpr GUID WSAID_DISCONNECTEX = {
    0x7fda2e11, 0x8630, 0x436f, {0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57}};

#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xc8000006u

struct w32_sockaddr;
struct TRANSMIT_FILE_BUFFERS;
struct TRANSMIT_PACKETS_ELEMENT;

// The extension functions' documented signatures.
typedef BOOL (*LPFN_ACCEPTEX)(SOCKET listen, SOCKET accept, void *output, DWORD receive_length,
                              DWORD local_length, DWORD remote_length, DWORD *received,
                              OVERLAPPED *ovlp);
typedef void (*LPFN_GETACCEPTEXSOCKADDRS)(void *output, DWORD receive_length, DWORD local_length,
                                          DWORD remote_length, w32_sockaddr **local, int *local_len,
                                          w32_sockaddr **remote, int *remote_len);
typedef BOOL (*LPFN_TRANSMITFILE)(SOCKET s, HANDLE file, DWORD bytes, DWORD bytes_per_send,
                                  OVERLAPPED *ovlp, TRANSMIT_FILE_BUFFERS *buffers, DWORD flags);
typedef BOOL (*LPFN_TRANSMITPACKETS)(SOCKET s, TRANSMIT_PACKETS_ELEMENT *packets, DWORD count,
                                     DWORD send_size, OVERLAPPED *ovlp, DWORD flags);
typedef BOOL (*LPFN_CONNECTEX)(SOCKET s, const w32_sockaddr *name, int namelen, void *send_buf,
                               DWORD send_length, DWORD *sent, OVERLAPPED *ovlp);
typedef BOOL (*LPFN_DISCONNECTEX)(SOCKET s, OVERLAPPED *ovlp, DWORD flags, DWORD reserved);

typedef void (*w32_extension_fn_pt)(void);

// Makes `fn` the answer for `id` (a null fn withdraws it). Returns FALSE
// when the table of the layer is full.
BOOL w32_set_extension_function(const GUID &id, w32_extension_fn_pt fn);

// Only SIO_GET_EXTENSION_FUNCTION_POINTER is served: `in` holds a GUID,
// `out` receives a function pointer. Other codes: WSAEOPNOTSUPP; an
// unknown or unregistered GUID: WSAEINVAL; short buffers: WSAEFAULT. The
// overlapped arguments must be null (the lookup is synchronous).
int WSAIoctl(SOCKET s, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
             DWORD *returned, OVERLAPPED *ovlp, void *completion);
