// zlv_w32_dll.cpp -- LoadLibraryA, GetProcAddress and FreeLibrary over
// dlopen, dlsym and dlclose.
//
// The loader reports failures as text only, and errno after it is not
// reliable. The last error is therefore worked out: a missing symbol is
// ERROR_PROC_NOT_FOUND; a named file that cannot be opened gives the reason
// of open(); a library or dependency that is nowhere to be found is
// ERROR_FILE_NOT_FOUND; anything else (not an ELF object, wrong class,
// truncated, a directory) is ERROR_BAD_EXE_FORMAT unless errno still says
// more. dlerror() is read once after each failure so that a stale text
// never explains a later one.
#include "os/winapi/zlv_w32_dll.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

HMODULE
LoadLibraryA(const char *name)
{
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    (void) dlerror();
    errno = 0;

    // RTLD_LOCAL: a library's exports stay out of the global scope, so the
    // next library's zlv_modules never resolves to this one's.
    void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        return handle;
    }

    int err = errno;
    const char *text = dlerror();

    if (text != nullptr && strstr(text, "undefined symbol") != nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }

    // The loader's own calls may have overwritten errno (an interposed
    // loader does), so a named file is opened again to learn why it could
    // not be opened; a file that opens was found and is no library.
    if (strchr(name, '/') != nullptr) {
        int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            return nullptr; // errno says why
        }
        (void) close(fd);
    }

    if (text != nullptr && strstr(text, "cannot open shared object file") != nullptr) {
        // A bare name not found on the search path, or a missing dependency.
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (err != 0) {
        errno = err;
    } else {
        SetLastError(ERROR_BAD_EXE_FORMAT);
    }
    return nullptr;
}

FARPROC
GetProcAddress(HMODULE module, const char *name)
{
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    (void) dlerror();

    void *addr = dlsym(module, name);
    if (addr == nullptr) {
        (void) dlerror();
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return addr;
}

BOOL
FreeLibrary(HMODULE module)
{
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    (void) dlerror();

    if (dlclose(module) != 0) {
        (void) dlerror();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
