// zlv_w32_version.cpp -- GetVersionExA from uname(2).
//
// The release text starts "major.minor.patch" followed by the distribution's
// suffix; numbers that are missing read as 0. The build description (the
// "version" field of uname) is cut to fit the 128-byte service-pack text.
#include "os/winapi/zlv_w32_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

namespace {

DWORD
next_number(const char **p)
{
    unsigned long n = 0;

    while (**p >= '0' && **p <= '9') {
        n = n * 10 + (unsigned long) (**p - '0');
        if (n > 0xffff) {
            n = 0xffff;
        }
        (*p)++;
    }
    if (**p == '.') {
        (*p)++;
    }
    return (DWORD) n;
}

} // namespace

BOOL
GetVersionExA(OSVERSIONINFOA *info)
{
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }

    struct utsname u;
    if (uname(&u) == -1) {
        return FALSE;
    }

    memset(info, 0, size);
    info->dwOSVersionInfoSize = size;

    const char *p = u.release;
    info->dwMajorVersion = next_number(&p);
    info->dwMinorVersion = next_number(&p);
    info->dwBuildNumber = next_number(&p);
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    snprintf(info->szCSDVersion, sizeof(info->szCSDVersion), "%s", u.version);

    if (size == sizeof(OSVERSIONINFOEXA)) {
        OSVERSIONINFOEXA *ex = (OSVERSIONINFOEXA *) info;
        ex->wProductType = VER_NT_SERVER;
    }

    SetLastError(0);
    return TRUE;
}
