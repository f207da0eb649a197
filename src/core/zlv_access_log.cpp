// zlv_access_log.cpp -- the shared check of access-log file names built
// from variables.
#include "core/zlv_access_log.h"

zlv_uint_t
zlv_access_log_dotdot_segments(const u_char *name, size_t len)
{
    zlv_uint_t n = 0;

    for (size_t i = 0; i + 1 < len; i++) {
        if ((i == 0 || name[i - 1] == '/') && name[i] == '.' && name[i + 1] == '.'
            && (i + 2 == len || name[i + 2] == '/'))
        {
            n++;
        }
    }

    return n;
}

bool
zlv_access_log_unsafe_name(zlv_uint_t dotdot, const u_char *name, size_t len)
{
    if (zlv_strlchr((u_char *) name, (u_char *) name + len, '\0') != nullptr) {
        return true;
    }

    return zlv_access_log_dotdot_segments(name, len) > dotdot;
}
