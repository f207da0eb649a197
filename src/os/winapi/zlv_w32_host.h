// zlv_w32_host.h -- facts about the host and the process that the start-up
// code asks for: the host name (the sockets library's gethostname), the
// runtime library's environment block, and the account the process runs as.
//
// The account calls have no Windows counterpart: on this platform a server
// started as root may name, with `user`, the account its workers drop to,
// so configuration time must be able to look the names up. They never log;
// a failed lookup leaves its reason in the last error. Only standard headers
// here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

// The host name, zero-terminated, into `name` of `size` bytes: 0, or
// SOCKET_ERROR (-1) with the socket error set (WSAEFAULT when it does not fit).
int w32_gethostname(char *name, int size);

// The process environment as the runtime library keeps it (NAME=value
// strings, a null entry last).
char **w32_environ(void);

// True when the process runs with the super-user's effective identity.
bool w32_is_superuser(void);

// Looks up an account or a group by name. TRUE with the ids filled; FALSE
// with the last error ERROR_NONE_MAPPED (1332) when the name is unknown, or
// another code when the lookup itself failed.
#define ERROR_NONE_MAPPED 1332
BOOL w32_lookup_user(const char *name, uint32_t *uid, uint32_t *gid);
BOOL w32_lookup_group(const char *name, uint32_t *gid);
