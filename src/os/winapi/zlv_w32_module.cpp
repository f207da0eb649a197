// zlv_w32_module.cpp -- GetModuleHandleA and GetModuleFileNameA over the
// Linux dynamic loader and /proc/self/exe.
//
// dlopen with RTLD_NOLOAD answers only for a library that is loaded already;
// the reference the probe takes is given back at once, because Windows does
// not count one for GetModuleHandle either.
#include "os/winapi/zlv_w32_module.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

namespace {

bool
is_ws2_32(const char *name)
{
    return strcasecmp(name, "ws2_32.dll") == 0 || strcasecmp(name, "ws2_32") == 0;
}

} // namespace

HMODULE
GetModuleHandleA(const char *name)
{
    void *h;

    if (name == nullptr || is_ws2_32(name)) {
        h = dlopen(nullptr, RTLD_LAZY);

    } else {
        h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        if (h != nullptr) {
            dlclose(h);
        }
    }

    (void) dlerror();

    if (h == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return h;
}

DWORD
GetModuleFileNameA(HMODULE module, char *buf, DWORD size)
{
    char path[4096];

    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }

    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    if (n <= 0) {
        return 0;
    }
    if ((size_t) n >= sizeof(path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    if ((DWORD) n >= size) {
        memcpy(buf, path, size - 1);
        buf[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }

    memcpy(buf, path, (size_t) n);
    buf[n] = '\0';
    SetLastError(0);
    return (DWORD) n;
}
