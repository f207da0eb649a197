// zlv_os.h -- the platform layer's interface to the portable code.
//
// The portable code sees Windows-style handles and error codes; the calls
// behind them live in src/os (the platform Parts) over the stand-in layer of
// src/os/winapi. Nothing here includes a system header.
#pragma once

#include "core/zlv_config.h"
#include "os/winapi/zlv_w32_types.h"
#include "os/zlv_atomic.h"

typedef HANDLE zlv_fd_t;
typedef DWORD zlv_err_t;
typedef uint32_t zlv_pid_t;
typedef uint32_t zlv_tid_t;
typedef int64_t zlv_msec_int_t;
typedef uint64_t zlv_msec_t;
typedef int64_t zlv_time_t; // seconds, 64-bit on this platform
typedef int zlv_err_int_t;

#define ZLV_INVALID_FILE INVALID_HANDLE_VALUE
#define ZLV_FILE_ERROR   0

// Error codes the portable code compares (Windows values).
#define ZLV_EPERM        ERROR_ACCESS_DENIED
#define ZLV_ENOENT       ERROR_FILE_NOT_FOUND
#define ZLV_ENOPATH      ERROR_PATH_NOT_FOUND
#define ZLV_ENOMEM       ERROR_NOT_ENOUGH_MEMORY
#define ZLV_EACCES       ERROR_ACCESS_DENIED
#define ZLV_EEXIST       ERROR_ALREADY_EXISTS
#define ZLV_EEXIST_FILE  ERROR_FILE_EXISTS
#define ZLV_EXDEV        ERROR_NOT_SAME_DEVICE
#define ZLV_ENOTDIR      ERROR_PATH_NOT_FOUND
#define ZLV_EISDIR       ERROR_CANNOT_MAKE
#define ZLV_ENOSPC       ERROR_DISK_FULL
#define ZLV_EPIPE        EPIPE
#define ZLV_EAGAIN       WSAEWOULDBLOCK
#define ZLV_EINPROGRESS  WSAEINPROGRESS
#define ZLV_EALREADY     WSAEALREADY
#define ZLV_EADDRINUSE   WSAEADDRINUSE
#define ZLV_ECONNABORTED WSAECONNABORTED
#define ZLV_ECONNRESET   WSAECONNRESET
#define ZLV_ENOTCONN     WSAENOTCONN
#define ZLV_ETIMEDOUT    WSAETIMEDOUT
#define ZLV_ECONNREFUSED WSAECONNREFUSED
#define ZLV_ENAMETOOLONG WSAENAMETOOLONG
// A file name (or one of its components) longer than the file system allows.
#define ZLV_EFILENAMETOOLONG ERROR_FILENAME_EXCED_RANGE
#define ZLV_ENETDOWN         WSAENETDOWN
#define ZLV_ENETUNREACH      WSAENETUNREACH
#define ZLV_EHOSTDOWN        WSAEHOSTDOWN
#define ZLV_EHOSTUNREACH     WSAEHOSTUNREACH
#define ZLV_ENOMOREFILES     ERROR_NO_MORE_FILES
#define ZLV_EILSEQ           ERROR_NO_UNICODE_TRANSLATION
#define ZLV_ELOOP            0
#define ZLV_EBADF            WSAEBADF
#define ZLV_EMFILE           WSAEMFILE
#define ZLV_ENFILE           WSAEMFILE
#define ZLV_EINTR            WSAEINTR
#define ZLV_ECANCELED        ERROR_OPERATION_ABORTED
#define ZLV_EOPNOTSUPP       WSAEOPNOTSUPP

#define zlv_errno                 GetLastError()
#define zlv_set_errno(err)        SetLastError(err)
#define zlv_socket_errno          WSAGetLastError()
#define zlv_set_socket_errno(err) WSASetLastError(err)

// Heap memory (the platform's allocation functions).
void *zlv_alloc(size_t size, zlv_log_t *log);
void *zlv_calloc(size_t size, zlv_log_t *log);
#define zlv_free free
void *zlv_memalign(size_t alignment, size_t size, zlv_log_t *log);

extern zlv_uint_t zlv_pagesize;
extern zlv_uint_t zlv_pagesize_shift;
extern zlv_uint_t zlv_cacheline_size;
extern zlv_uint_t zlv_ncpu;

// Console and error texts.
#define zlv_stdout         GetStdHandle(STD_OUTPUT_HANDLE)
#define zlv_stderr         GetStdHandle(STD_ERROR_HANDLE)
#define zlv_set_stderr(fd) SetStdHandle(STD_ERROR_HANDLE, fd)

ssize_t zlv_write_console(zlv_fd_t fd, void *buf, size_t size);
u_char *zlv_strerror(zlv_err_t err, u_char *errstr, size_t size);
zlv_int_t zlv_strerror_init(void);

extern zlv_pid_t zlv_pid;
#define zlv_getpid  GetCurrentProcessId
#define zlv_log_pid zlv_pid
#define zlv_log_tid GetCurrentThreadId()

// The runtime library's generator: only for what is not security-relevant.
#define zlv_random()                                                                               \
    ((long) (((uint32_t) w32_rand() << 16) ^ ((uint32_t) w32_rand() << 8) ^ (uint32_t) w32_rand()) \
     & 0x7fffffff)

#include "os/zlv_time.h"
