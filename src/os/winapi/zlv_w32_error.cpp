// zlv_w32_error.cpp -- the error model of the stand-in layer.
//
// errno is the one carrier of the last error. GetLastError() reads it through
// the file table, WSAGetLastError() through the socket table. A Windows code
// set with SetLastError() is stored as its errno equivalent when there is
// one, so that the Linux calls and the system texts agree; a code without an
// equivalent is stored tagged (W32_TAG | code) and handed back unchanged.
#include "os/winapi/zlv_w32_types.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int W32_TAG = 0x40000000;

struct errmap_t {
    int err;    // errno value
    DWORD code; // Windows code
};

// errno -> file-call error codes.
constexpr errmap_t file_errors[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ELOOP, ERROR_INVALID_NAME},
    {ETIMEDOUT, WAIT_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {EFAULT, ERROR_NOACCESS},
    {EAGAIN, ERROR_NO_DATA},
};

// errno -> Winsock error codes.
constexpr errmap_t socket_errors[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK}, // a started connect answers 10035 here
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {ECANCELED, ERROR_OPERATION_ABORTED},
};

// Windows code -> errno, used by SetLastError() and for the texts. The first
// match wins, so the preferred equivalent of each code comes first.
constexpr errmap_t reverse_errors[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOENT, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOMEM, ERROR_OUTOFMEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {EFAULT, ERROR_NOACCESS},
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {ETIMEDOUT, WAIT_TIMEOUT},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ECONNRESET, ERROR_NETNAME_DELETED},
    // Equivalents for the texts only: these codes never come from errno.
    {ENOSYS, ERROR_INVALID_FUNCTION},
    {EINVAL, ERROR_INVALID_DATA},
    {ENOMEDIUM, ERROR_NOT_READY},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {ENOTDIR, ERROR_DIRECTORY},
    {EIO, ERROR_PARTIAL_COPY},
    {EAGAIN, ERROR_NO_DATA},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
};

// reverse_errors ordered by code, each code with its first equivalent only,
// for a binary search: every overlapped operation left pending sets
// ERROR_IO_PENDING, which has no equivalent, and walking the whole table
// for it cost more than the engine's work for the operation.
struct reverse_index_t {
    errmap_t map[sizeof(reverse_errors) / sizeof(reverse_errors[0])];
    size_t n;
};

constexpr reverse_index_t
make_reverse_index()
{
    reverse_index_t ix{};
    for (const errmap_t &m : reverse_errors) {
        bool known = false;
        for (size_t j = 0; j < ix.n; j++) {
            known = known || ix.map[j].code == m.code;
        }
        if (known) {
            continue;
        }
        size_t i = ix.n++;
        for (; i > 0 && ix.map[i - 1].code > m.code; i--) {
            ix.map[i] = ix.map[i - 1];
        }
        ix.map[i] = m;
    }
    return ix;
}

constexpr reverse_index_t reverse_index = make_reverse_index();

template <size_t N>
DWORD
lookup(const errmap_t (&table)[N], int e)
{
    for (const errmap_t &m : table) {
        if (m.err == e) {
            return m.code;
        }
    }
    return 0;
}

// A code not in the tables at all: keep the raw errno visible but out of
// the way of the Windows numbers.
constexpr DWORD W32_UNMAPPED_BASE = 0x20000000;

} // namespace

// A condition the context's table does not know is looked up in the other
// one: ECONNREFUSED read through GetLastError() is still 10061, ENOENT read
// through WSAGetLastError() still 2. Windows keeps one last-error word for
// both calls, and code that logs zlv_errno after a socket call relies on it.
DWORD
w32_file_error_from_errno(int e)
{
    if (e == 0) {
        return 0;
    }
    if (e & W32_TAG) {
        return (DWORD) (e & ~W32_TAG);
    }
    DWORD code = lookup(file_errors, e);
    if (code == 0) {
        code = lookup(socket_errors, e);
    }
    return code ? code : W32_UNMAPPED_BASE + (DWORD) e;
}

int
w32_socket_error_from_errno(int e)
{
    if (e == 0) {
        return 0;
    }
    if (e & W32_TAG) {
        return e & ~W32_TAG;
    }
    DWORD code = lookup(socket_errors, e);
    if (code == 0) {
        code = lookup(file_errors, e);
    }
    return code ? (int) code : (int) (W32_UNMAPPED_BASE + (DWORD) e);
}

int
w32_errno_from_error(DWORD err)
{
    if (err >= W32_UNMAPPED_BASE && err < W32_UNMAPPED_BASE + 4096) {
        return (int) (err - W32_UNMAPPED_BASE);
    }
    const errmap_t *end = reverse_index.map + reverse_index.n;
    const errmap_t *m = std::lower_bound(
        reverse_index.map, end, err, [](const errmap_t &a, DWORD code) { return a.code < code; });
    return m != end && m->code == err ? m->err : 0;
}

DWORD
GetLastError(void)
{
    return w32_file_error_from_errno(errno);
}

int
WSAGetLastError(void)
{
    return w32_socket_error_from_errno(errno);
}

namespace {
// Stores `err` as its errno equivalent when reading it back in the same
// context gives `err` again, so that the Linux calls and the texts agree;
// any other code is kept tagged and comes back unchanged from either call.
void
set_last_error(DWORD err, DWORD (*read_back)(int e))
{
    if (err == 0) {
        errno = 0;
        return;
    }
    assert(err < (DWORD) W32_TAG);
    int e = w32_errno_from_error(err);
    if (e != 0 && read_back(e) == err) {
        errno = e;
    } else {
        errno = W32_TAG | (int) err;
    }
}

DWORD
socket_read_back(int e)
{
    return (DWORD) w32_socket_error_from_errno(e);
}
} // namespace

void
SetLastError(DWORD err)
{
    set_last_error(err, w32_file_error_from_errno);
}

void
WSASetLastError(int err)
{
    set_last_error((DWORD) err, socket_read_back);
}

namespace {
// The text of a code, or nullptr for a code the system has no message for.
const char *
known_text(DWORD err, char *tmp, size_t size)
{
    int e = w32_errno_from_error(err);

    if (err == 0) {
        return "Success";
    }
    if (e != 0) {
        // strerror_r (GNU) returns the text, maybe not in tmp.
        return strerror_r(e, tmp, size);
    }

    switch (err) {
    case ERROR_IO_PENDING:
        return "Overlapped I/O operation is in progress";
    case ERROR_IO_INCOMPLETE:
        return "Overlapped I/O event is not in a signaled state";
    case ERROR_HANDLE_EOF:
        return "Reached the end of the file";
    case ERROR_NO_MORE_FILES:
        return "There are no more files";
    case ERROR_INSUFFICIENT_BUFFER:
        return "The data area passed to a system call is too small";
    case ERROR_INVALID_NAME:
        return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_CANNOT_MAKE:
        return "The directory or file cannot be created";
    case ERROR_NOT_OWNER:
        return "Attempt to release mutex not owned by caller";
    case ERROR_INVALID_ADDRESS:
        return "Attempt to access invalid address";
    case ERROR_PROC_NOT_FOUND:
        return "The specified procedure could not be found";
    case STILL_ACTIVE:
        return "No more data is available";
    case ERROR_MR_MID_NOT_FOUND:
        return "The system cannot find message text for message number 0x%1 in the message "
               "file for %2";
    case ERROR_RESOURCE_LANG_NOT_FOUND:
        return "The specified resource language ID cannot be found in the image file";
    case WSANOTINITIALISED:
        return "Successful WSAStartup not yet performed";
    case WSASYSNOTREADY:
        return "Network subsystem is unavailable";
    case WSAVERNOTSUPPORTED:
        return "Winsock.dll version out of range";
    case WSAEDISCON:
        return "Graceful shutdown in progress";
    case WSAEPROCLIM:
        return "Too many processes";
    case WSAHOST_NOT_FOUND:
        return "No such host is known";
    case WSATRY_AGAIN:
        return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
        return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
        return "No address associated with hostname";
    default:
        return nullptr;
    }
}
} // namespace

size_t
w32_error_text(DWORD err, char *buf, size_t size)
{
    if (size == 0) {
        return 0;
    }

    char tmp[128];
    const char *text = known_text(err, tmp, sizeof(tmp));
    if (text == nullptr) {
        snprintf(tmp, sizeof(tmp), "Unknown error %u", (unsigned) err);
        text = tmp;
    }

    size_t n = strlen(text);
    if (n > size) {
        n = size;
    }
    // A counted text: the caller takes the length, no terminating zero.
    memcpy(buf, text, n); // NOLINT(bugprone-not-null-terminated-result)
    return n;
}

// The system's message lookup over the same texts. Like the system it ends
// each message with ".\r\n", fails with ERROR_MR_MID_NOT_FOUND for a code
// without a message and with ERROR_INSUFFICIENT_BUFFER when the text and its
// zero do not fit. Only system messages into the caller's buffer are served.
DWORD
FormatMessageA(DWORD flags, const void *source, DWORD id, DWORD lang, char *buf, DWORD size,
               void *args)
{
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0
        || (flags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)) != 0
        || buf == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    if (lang != 0 && lang != MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
        && lang != MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT))
    {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }

    char tmp[128];
    const char *text = known_text(id, tmp, sizeof(tmp));
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }

    size_t n = strlen(text);
    if (n + sizeof(".\r\n") > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    // The second copy brings the terminating zero.
    memcpy(buf, text, n); // NOLINT(bugprone-not-null-terminated-result)
    memcpy(buf + n, ".\r\n", sizeof(".\r\n"));
    return (DWORD) (n + sizeof(".\r\n") - 1);
}
