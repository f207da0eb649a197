// zlv_os_init.cpp -- the platform start-up: system facts, the sockets
// library and its extension functions, WSAPoll, the process role, and the
// start-up banner.
//
// Missing extension functions and a missing WSAPoll are only noted here:
// the code that needs them (the completion-port accept path, the poll
// method) refuses later with its own message. The environment buffer is
// the size of the tag plus its zero; a longer value would leave the tag
// unset, so it fails start-up like any other unreadable value. System error
// texts stay those of the C locale whatever the user's locale is, so that
// every log reads the same.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "os/zlv_os_init.h"
#include "os/winapi/zlv_w32_env.h"
#include "os/winapi/zlv_w32_module.h"
#include "os/winapi/zlv_w32_sysinfo.h"
#include "os/winapi/zlv_w32_version.h"
#include "os/winapi/zlv_w32_winsock.h"

#include <clocale>

// Below this the system is not an NT platform.
#define ZLV_WIN32_VER_NT 200000

// Startup runs as one ordered pass that fills the globals below, and its steps feed one another.
// The version record yields a single comparable number, and that number decides whether the pass
// ends early or goes on to the socket extensions, WSAPoll, the instance tag and the random seed.
// The two helpers need the sockets library already started, so they run after it. The banner
// function only reads what the pass stored, so it must be called afterwards.
zlv_uint_t zlv_win32_version;
zlv_uint_t zlv_allocation_granularity = W32_ALLOCATION_GRANULARITY;
// Zero until zlv_os_init sets it; zlv_overlapped_wsasend_chain takes zero to mean its own ZLV_IOVS
// limit.
zlv_uint_t zlv_max_wsabufs;

LPFN_ACCEPTEX zlv_acceptex;
LPFN_GETACCEPTEXSOCKADDRS zlv_getacceptexsockaddrs;
LPFN_TRANSMITFILE zlv_transmitfile;
LPFN_TRANSMITPACKETS zlv_transmitpackets;
LPFN_CONNECTEX zlv_connectex;
LPFN_DISCONNECTEX zlv_disconnectex;

zlv_wsapoll_pt zlv_wsapoll;
zlv_uint_t zlv_have_wsapoll;

char zlv_unique[ZLV_UNIQUE_LEN];

namespace {

OSVERSIONINFOEXA zlv_osviex;
// Tells whether the extended record was filled; when false, the service pack, suite and product
// type fields hold no system data and must not be reported.
bool zlv_osviex_read;

// One row per function to fetch: WSAIoctl writes `size` bytes straight through `fn`, so `fn` must
// be the address of the global pointer, not its value.
struct zlv_extension_t {
    const GUID *id;
    void *fn; // the pointer variable that receives it
    size_t size;
    const char *failed;
};

const zlv_extension_t zlv_extensions[] = {
    {&WSAID_ACCEPTEX, &zlv_acceptex, sizeof(zlv_acceptex),
     "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_ACCEPTEX) failed"},
    {&WSAID_GETACCEPTEXSOCKADDRS, &zlv_getacceptexsockaddrs, sizeof(zlv_getacceptexsockaddrs),
     "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_GETACCEPTEXSOCKADDRS) failed"},
    {&WSAID_TRANSMITFILE, &zlv_transmitfile, sizeof(zlv_transmitfile),
     "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_TRANSMITFILE) failed"},
    {&WSAID_TRANSMITPACKETS, &zlv_transmitpackets, sizeof(zlv_transmitpackets),
     "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_TRANSMITPACKETS) failed"},
    {&WSAID_CONNECTEX, &zlv_connectex, sizeof(zlv_connectex),
     "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_CONNECTEX) failed"},
    {&WSAID_DISCONNECTEX, &zlv_disconnectex, sizeof(zlv_disconnectex),
     "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_DISCONNECTEX) failed"},
};

zlv_int_t
zlv_os_extensions(zlv_log_t *log)
{
    // This socket carries no traffic; WSAIoctl needs one to reach the provider that hands out the
    // function pointers.
    SOCKET s =
        WSASocketW(W32_AF_INET, W32_SOCK_STREAM, W32_IPPROTO_IP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        zlv_log_error(ZLV_LOG_EMERG, log, zlv_socket_errno, "WSASocketW() failed");
        return ZLV_ERROR;
    }

    for (const zlv_extension_t &ext : zlv_extensions) {
        DWORD bytes;
        // WSAIoctl takes its input through a non-const pointer, so it gets a local copy of the
        // constant GUID.
        GUID id = *ext.id;

        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(GUID), ext.fn,
                     (DWORD) ext.size, &bytes, nullptr, nullptr)
            == SOCKET_ERROR)
        {
            zlv_log_error(ZLV_LOG_NOTICE, log, zlv_socket_errno, "%s", ext.failed);
        }
    }

    if (closesocket(s) == SOCKET_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, log, zlv_socket_errno, "closesocket() failed");
    }

    return ZLV_OK;
}

void
zlv_os_find_wsapoll(zlv_log_t *log)
{
    // GetModuleHandleA finds only a DLL already loaded in the process and takes no reference, so
    // there is nothing to release.
    HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
    if (ws2 == nullptr) {
        zlv_log_error(ZLV_LOG_NOTICE, log, zlv_errno, "GetModuleHandle(\"ws2_32.dll\") failed");
        return;
    }

    FARPROC fn = GetProcAddress(ws2, "WSAPoll");
    if (fn == nullptr) {
        zlv_log_error(ZLV_LOG_NOTICE, log, zlv_errno, "GetProcAddress(\"WSAPoll\") failed");
        return;
    }

    // Pointer and flag are set together; both early returns above leave them at zero.
    zlv_wsapoll = reinterpret_cast<zlv_wsapoll_pt>(fn);
    zlv_have_wsapoll = 1;
}

} // namespace

zlv_int_t
zlv_os_init(zlv_log_t *log)
{
    memset(&zlv_osviex, 0, sizeof(zlv_osviex));
    zlv_osviex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);

    zlv_osviex_read = GetVersionExA((OSVERSIONINFOA *) &zlv_osviex) != 0;

    if (!zlv_osviex_read) {
        // The retry announces the smaller structure size, asking for the basic record only;
        // clearing first keeps the extended fields zero.
        memset(&zlv_osviex, 0, sizeof(zlv_osviex));
        zlv_osviex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);

        if (GetVersionExA((OSVERSIONINFOA *) &zlv_osviex) == 0) {
            zlv_log_error(ZLV_LOG_EMERG, log, zlv_errno, "GetVersionEx() failed");
            return ZLV_ERROR;
        }
    }

    // Platform 2, version 6.1 gives 200000 + 60000 + 100 = 260100, and service pack 1.0 adds 10
    // below for 260110. A major version of 10 carries into the next digit (300000), which still
    // compares as newer.
    zlv_win32_version = zlv_osviex.dwPlatformId * 100000 + zlv_osviex.dwMajorVersion * 10000
                        + zlv_osviex.dwMinorVersion * 100;

    if (zlv_osviex_read) {
        zlv_win32_version += zlv_osviex.wServicePackMajor * 10 + zlv_osviex.wServicePackMinor;
    }

    SYSTEM_INFO si;
    GetSystemInfo(&si);

    zlv_pagesize = si.dwPageSize;
    zlv_allocation_granularity = si.dwAllocationGranularity;
    zlv_ncpu = si.dwNumberOfProcessors;
    zlv_cacheline_size = 64;

    zlv_pagesize_shift = 0;
    // Counts the halvings until nothing is left: a 4096-byte page gives 12.
    for (zlv_uint_t n = zlv_pagesize; n >>= 1; /* void */) {
        zlv_pagesize_shift++;
    }

    // Holds only for a power of two: 12288 would give a shift of 13, and 1 << 13 is 8192.
    assert(zlv_pagesize == ((zlv_uint_t) 1 << zlv_pagesize_shift));

    (void) setlocale(LC_ALL, "");
#ifdef LC_MESSAGES
    (void) setlocale(LC_MESSAGES, "C");
#endif

    WSADATA wsd;
    // WSAStartup returns its error code directly, so `err` is logged rather than zlv_socket_errno.
    int err = WSAStartup(MAKEWORD(2, 2), &wsd);
    if (err != 0) {
        zlv_log_error(ZLV_LOG_EMERG, log, (zlv_err_t) err, "WSAStartup() failed");
        return ZLV_ERROR;
    }

    // Leaving here keeps the extension pointers and zlv_wsapoll null and zlv_unique empty.
    if (zlv_win32_version < ZLV_WIN32_VER_NT) {
        zlv_max_wsabufs = 16;
        return ZLV_OK;
    }

    // Effectively no limit: zlv_overlapped_wsasend_chain takes the smaller of this and ZLV_IOVS,
    // so it uses 64 descriptors here and 16 on the older systems.
    zlv_max_wsabufs = 1024 * 1024;

    if (zlv_os_extensions(log) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_os_find_wsapoll(log);

    // On success the count excludes the terminating zero; when the buffer is too small it is the
    // size needed, zero included. An 11-character value returns 11 and fits, while 12 characters
    // return 13 and end in the error branch.
    DWORD n = GetEnvironmentVariableA(ZLV_UNIQUE_VAR, zlv_unique, ZLV_UNIQUE_LEN);

    // The variable's presence alone makes this process a worker; its text is kept as the tag
    // without being parsed.
    if (n != 0 && n < ZLV_UNIQUE_LEN) {
        zlv_process = ZLV_PROCESS_WORKER;

    } else if (n == 0 && zlv_errno == ERROR_ENVVAR_NOT_FOUND) {
        (void) zlv_sprintf((u_char *) zlv_unique, "%P%Z", (zlv_pid_t) GetCurrentProcessId());

    } else {
        // The buffer's contents are unspecified after a value that did not fit, so the tag is
        // emptied.
        zlv_unique[0] = '\0';
        zlv_log_error(ZLV_LOG_EMERG, log, n == 0 ? zlv_errno : ERROR_INSUFFICIENT_BUFFER,
                      "GetEnvironmentVariable(\"" ZLV_UNIQUE_VAR "\") failed");
        return ZLV_ERROR;
    }

    zlv_time_slot_t *tp = zlv_timeofday();

    // The process id goes into the upper half so that workers started within the same millisecond
    // normally get different seeds.
    w32_srand(((unsigned) zlv_getpid() << 16) ^ (unsigned) tp->sec ^ (unsigned) zlv_time_msec(tp));

    return ZLV_OK;
}

void
zlv_os_status(zlv_log_t *log)
{
    zlv_log_error(ZLV_LOG_NOTICE, log, 0, ZELVA_VER);

    // The record's origin picks the format, since suite and product type exist only in the
    // extended one.
    if (zlv_osviex_read) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "OS: %ui build:%ud, \"%s\", suite:%Xd, type:%ud",
                      zlv_win32_version, (uint32_t) zlv_osviex.dwBuildNumber,
                      zlv_osviex.szCSDVersion, (uint32_t) zlv_osviex.wSuiteMask,
                      (uint32_t) zlv_osviex.wProductType);

    } else if (zlv_osviex.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // The build number of these systems packs major, minor and build.
        zlv_log_error(ZLV_LOG_INFO, log, 0, "OS: %ui build:%ud.%ud.%ud, \"%s\"", zlv_win32_version,
                      (uint32_t) (zlv_osviex.dwBuildNumber >> 24),
                      (uint32_t) ((zlv_osviex.dwBuildNumber >> 16) & 0xff),
                      (uint32_t) (zlv_osviex.dwBuildNumber & 0xffff), zlv_osviex.szCSDVersion);

    } else {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "OS: %ui build:%ud, \"%s\"", zlv_win32_version,
                      (uint32_t) zlv_osviex.dwBuildNumber, zlv_osviex.szCSDVersion);
    }
}
