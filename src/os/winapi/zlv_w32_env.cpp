// zlv_w32_env.cpp -- GetEnvironmentVariableA over getenv.
//
// Names are case-sensitive here (Linux keeps them so); the program uses each
// name in one spelling.
#include "os/winapi/zlv_w32_env.h"

#include <cstdlib>
#include <cstring>

DWORD
GetEnvironmentVariableA(const char *name, char *buf, DWORD size)
{
    if (name == nullptr || *name == '\0' || strchr(name, '=') != nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }

    const char *value = getenv(name);
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }

    size_t len = strlen(value);
    if (len >= 0x7fffffff) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (buf == nullptr || len >= size) {
        return (DWORD) len + 1;
    }

    memcpy(buf, value, len + 1);
    SetLastError(0);
    return (DWORD) len;
}
