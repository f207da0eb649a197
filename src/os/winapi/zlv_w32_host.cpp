// zlv_w32_host.cpp -- the host name, the environment block and account
// lookups over the C library.
//
// getpwnam_r/getgrnam_r are used with a buffer that grows on ERANGE, since
// some name services answer with records larger than the usual hint; a
// lookup that finds nothing is told apart from one that failed.
#include "os/winapi/zlv_w32_host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t W32_LOOKUP_BUF = 1024;
constexpr size_t W32_LOOKUP_MAX = 1024 * 1024;

// Runs one reentrant lookup with a growing buffer; 0 found, ENOENT not
// found, another errno on failure.
template <typename rec_t, typename fn_t>
int
w32_lookup(fn_t fn, const char *name, rec_t *rec)
{
    for (size_t size = W32_LOOKUP_BUF; size <= W32_LOOKUP_MAX; size *= 2) {
        char *buf = (char *) malloc(size);
        if (buf == nullptr) {
            return ENOMEM;
        }

        rec_t *found = nullptr;
        int rc = fn(name, rec, buf, size, &found);

        // The ids are all the caller keeps, so the buffer can go now.
        free(buf);

        if (rc == ERANGE) {
            continue;
        }
        if (rc != 0) {
            return rc;
        }
        return found ? 0 : ENOENT;
    }

    return ERANGE;
}

void
w32_set_lookup_error(int rc)
{
    // "Not found" comes back as 0 or as one of several codes, depending on
    // the name service.
    if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
        SetLastError(ERROR_NONE_MAPPED);
    } else {
        SetLastError(w32_file_error_from_errno(rc));
    }
}

} // namespace

int
w32_gethostname(char *name, int size)
{
    if (name == nullptr || size <= 0) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }

    if (gethostname(name, (size_t) size) != 0) {
        WSASetLastError(errno == ENAMETOOLONG ? WSAEFAULT : w32_socket_error_from_errno(errno));
        return -1;
    }

    // gethostname need not terminate a name that fills the buffer.
    if (memchr(name, '\0', (size_t) size) == nullptr) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }

    return 0;
}

char **
w32_environ(void)
{
    return environ;
}

bool
w32_is_superuser(void)
{
    return geteuid() == 0;
}

BOOL
w32_lookup_user(const char *name, uint32_t *uid, uint32_t *gid)
{
    struct passwd pw;

    int rc = w32_lookup(getpwnam_r, name, &pw);
    if (rc != 0) {
        w32_set_lookup_error(rc);
        return FALSE;
    }

    *uid = (uint32_t) pw.pw_uid;
    *gid = (uint32_t) pw.pw_gid;
    return TRUE;
}

BOOL
w32_lookup_group(const char *name, uint32_t *gid)
{
    struct group gr;

    int rc = w32_lookup(getgrnam_r, name, &gr);
    if (rc != 0) {
        w32_set_lookup_error(rc);
        return FALSE;
    }

    *gid = (uint32_t) gr.gr_gid;
    return TRUE;
}
