// zlv_w32_ws2.cpp -- WSAStartup/WSACleanup and the extension-function
// lookup over Linux.
//
// Nothing has to be started for Linux sockets: WSAStartup checks the asked
// version, fills the record with 2.2 and counts, so that an unbalanced
// WSACleanup still reports WSANOTINITIALISED. The extension table is tiny
// and filled once at start, so a mutex around it costs nothing.
#include "os/winapi/zlv_w32_ws2.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>

namespace {

std::atomic<int> startups{0};

struct extension_t {
    GUID id;
    w32_extension_fn_pt fn;
};

constexpr int MAX_EXTENSIONS = 16;
std::mutex extensions_lock;
extension_t extensions[MAX_EXTENSIONS];
int nextensions;

} // namespace

int
WSAStartup(WORD version, WSADATA *data)
{
    if (data == nullptr) {
        return WSAEFAULT;
    }
    if (LOBYTE(version) < 1) {
        return WSAVERNOTSUPPORTED;
    }

    memset(data, 0, sizeof(WSADATA));
    // Windows answers the asked version up to the highest it offers.
    if (LOBYTE(version) > 2 || (LOBYTE(version) == 2 && HIBYTE(version) > 2)) {
        data->wVersion = MAKEWORD(2, 2);
    } else {
        data->wVersion = version;
    }
    data->wHighVersion = MAKEWORD(2, 2);
    strcpy(data->szDescription, "WinSock 2.0");
    strcpy(data->szSystemStatus, "Running");

    startups.fetch_add(1);
    return 0;
}

int
WSACleanup(void)
{
    int n = startups.load();
    while (n > 0) {
        if (startups.compare_exchange_weak(n, n - 1)) {
            return 0;
        }
    }
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}

BOOL
w32_set_extension_function(const GUID &id, w32_extension_fn_pt fn)
{
    std::lock_guard<std::mutex> guard(extensions_lock);

    for (int i = 0; i < nextensions; i++) {
        if (w32_guid_equal(extensions[i].id, id)) {
            extensions[i].fn = fn;
            return TRUE;
        }
    }
    if (nextensions == MAX_EXTENSIONS) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    extensions[nextensions].id = id;
    extensions[nextensions].fn = fn;
    nextensions++;
    return TRUE;
}

int
WSAIoctl(SOCKET s, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
         OVERLAPPED *ovlp, void *completion)
{
    int type;
    socklen_t len = sizeof(type);

    if (s > (SOCKET) INT32_MAX || getsockopt((int) s, SOL_SOCKET, SO_TYPE, &type, &len) == -1) {
        WSASetLastError(errno == EBADF ? WSAENOTSOCK : w32_socket_error_from_errno(errno));
        return SOCKET_ERROR;
    }

    if (code != SIO_GET_EXTENSION_FUNCTION_POINTER || ovlp != nullptr || completion != nullptr) {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (in == nullptr || in_size < sizeof(GUID) || out == nullptr
        || out_size < sizeof(w32_extension_fn_pt))
    {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    GUID id;
    memcpy(&id, in, sizeof(GUID));

    w32_extension_fn_pt fn = nullptr;
    {
        std::lock_guard<std::mutex> guard(extensions_lock);
        for (int i = 0; i < nextensions; i++) {
            if (w32_guid_equal(extensions[i].id, id)) {
                fn = extensions[i].fn;
                break;
            }
        }
    }

    if (fn == nullptr) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }

    memcpy(out, &fn, sizeof(fn));
    if (returned != nullptr) {
        *returned = sizeof(fn);
    }
    return 0;
}
