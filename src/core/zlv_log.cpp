// zlv_log.cpp -- the error log (minimal line writer; the full chain with
// targets, rate limits and memory rings replaces this).
#include "core/zlv_core.h"

zlv_str_t zlv_log_levels[] = {
    zlv_null_string,      zlv_string("emerg"), zlv_string("alert"),
    zlv_string("crit"),   zlv_string("error"), zlv_string("warn"),
    zlv_string("notice"), zlv_string("info"),  zlv_string("debug"),
};

zlv_uint_t zlv_use_stderr = 1;

void
zlv_log_error_corev(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt,
                    va_list args)
{
    u_char errstr[ZLV_MAX_ERROR_STR];
    u_char *last = errstr + ZLV_MAX_ERROR_STR;
    u_char *p = zlv_slprintf(errstr, last, "[%V] ", &zlv_log_levels[level]);

    p = zlv_vslprintf(p, last, fmt, args);
    if (err) {
        p = zlv_log_errno(p, last, err);
    }
    if (p > last - 2) {
        p = last - 2;
    }
    *p++ = CR;
    *p++ = LF;
    (void) zlv_write_console(zlv_stderr, errstr, p - errstr);
}

void
zlv_log_error_core(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    zlv_log_error_corev(level, log, err, fmt, args);
    va_end(args);
}

u_char *
zlv_log_errno(u_char *buf, u_char *last, zlv_err_t err)
{
    if (buf > last - 50) {
        buf = last - 50;
        *buf++ = '.';
        *buf++ = '.';
        *buf++ = '.';
    }

    if ((int32_t) err < 0) {
        buf = zlv_slprintf(buf, last, " (%Xd: ", err);
    } else {
        buf = zlv_slprintf(buf, last, " (%d: ", err);
    }

    buf = zlv_strerror(err, buf, last - buf);
    if (buf < last) {
        *buf++ = ')';
    }
    return buf;
}

void
zlv_log_stderr(zlv_err_t err, const char *fmt, ...)
{
    u_char errstr[ZLV_MAX_ERROR_STR];
    u_char *last = errstr + ZLV_MAX_ERROR_STR;
    va_list args;

    u_char *p = zlv_cpymem(errstr, "zelva: ", 7);
    va_start(args, fmt);
    p = zlv_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = zlv_log_errno(p, last, err);
    }
    if (p > last - 2) {
        p = last - 2;
    }
    *p++ = CR;
    *p++ = LF;
    (void) zlv_write_console(zlv_stderr, errstr, p - errstr);
}
