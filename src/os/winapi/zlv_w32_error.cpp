// zlv_w32_error.cpp -- the error model of the stand-in layer.
//
// errno is the one carrier of the last error. GetLastError() reads it through
// the file table, WSAGetLastError() through the socket table. A Windows code
// set with SetLastError() is stored as its errno equivalent when there is
// one, so that the Linux calls and the system texts agree; a code without an
// equivalent is stored tagged (W32_TAG | code) and handed back unchanged.
#include "os/winapi/zlv_w32_types.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int W32_TAG = 0x40000000;

struct errmap_t {
    int    err;     // errno value
    DWORD  code;    // Windows code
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
    {EINPROGRESS, WSAEWOULDBLOCK},  // a started connect answers 10035 here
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
};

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
    return code ? (int) code : (int) (W32_UNMAPPED_BASE + (DWORD) e);
}

int
w32_errno_from_error(DWORD err)
{
    if (err >= W32_UNMAPPED_BASE && err < W32_UNMAPPED_BASE + 4096) {
        return (int) (err - W32_UNMAPPED_BASE);
    }
    for (const errmap_t &m : reverse_errors) {
        if (m.code == err) {
            return m.err;
        }
    }
    return 0;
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

void
SetLastError(DWORD err)
{
    if (err == 0) {
        errno = 0;
        return;
    }
    int e = w32_errno_from_error(err);
    // Only store the errno form when it reads back as the same code.
    if (e != 0 && (w32_file_error_from_errno(e) == err
                   || (DWORD) w32_socket_error_from_errno(e) == err)) {
        errno = e;
    } else {
        errno = W32_TAG | (int) err;
    }
}

void
WSASetLastError(int err)
{
    SetLastError((DWORD) err);
}

size_t
w32_error_text(DWORD err, char *buf, size_t size)
{
    if (size == 0) {
        return 0;
    }

    const char *text = nullptr;
    char tmp[128];
    int e = w32_errno_from_error(err);

    if (err == 0) {
        text = "Success";
    } else if (err == WSAEWOULDBLOCK) {
        text = "Resource temporarily unavailable";
    } else if (e != 0) {
        // strerror_r (GNU) returns the text, maybe not in tmp.
        text = strerror_r(e, tmp, sizeof(tmp));
    } else if (err == ERROR_IO_PENDING) {
        text = "Overlapped I/O operation is in progress";
    } else if (err == ERROR_IO_INCOMPLETE) {
        text = "Overlapped I/O event is not in a signaled state";
    } else if (err == ERROR_HANDLE_EOF) {
        text = "Reached the end of the file";
    } else if (err == ERROR_NO_MORE_FILES) {
        text = "There are no more files";
    } else if (err == ERROR_INSUFFICIENT_BUFFER) {
        text = "The data area passed to a system call is too small";
    } else if (err == ERROR_INVALID_NAME) {
        text = "The filename, directory name, or volume label syntax is incorrect";
    } else if (err == ERROR_CANNOT_MAKE) {
        text = "The directory or file cannot be created";
    } else if (err == ERROR_NOT_OWNER) {
        text = "Attempt to release mutex not owned by caller";
    } else if (err == WSANOTINITIALISED) {
        text = "Successful WSAStartup not yet performed";
    } else if (err == WSAHOST_NOT_FOUND) {
        text = "No such host is known";
    } else if (err == WSATRY_AGAIN) {
        text = "Temporary failure in name resolution";
    } else if (err == WSANO_RECOVERY) {
        text = "Non-recoverable failure in name resolution";
    } else if (err == WSANO_DATA) {
        text = "No address associated with hostname";
    } else {
        snprintf(tmp, sizeof(tmp), "Unknown error %u", (unsigned) err);
        text = tmp;
    }

    size_t n = strlen(text);
    if (n > size) {
        n = size;
    }
    memcpy(buf, text, n);
    return n;
}
