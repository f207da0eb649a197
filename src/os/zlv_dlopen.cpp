// zlv_dlopen.cpp -- the text of the last dynamic-library failure.
//
// The system has no loader-specific error text: the message of the last
// error code is it. The buffer is one per process, as callers only use it
// for the message they are about to log while reading a configuration.
#include "core/zlv_core.h"
#include "os/zlv_dlopen.h"

namespace {
char zlv_dlerror_buf[ZLV_DLERROR_LEN];
} // namespace

char *
zlv_dlerror(void)
{
    u_char *p = zlv_strerror(zlv_errno, (u_char *) zlv_dlerror_buf, ZLV_DLERROR_LEN - 1);
    assert(p < (u_char *) zlv_dlerror_buf + ZLV_DLERROR_LEN);
    *p = '\0';
    return zlv_dlerror_buf;
}
