// zlv_w32_runtime.h -- the per-user runtime directory of the stand-in layer
// and the life of the named kernel objects (mappings, events, the mutex)
// kept in it.
//
// The directory is $ZLV_RUNTIME_DIR when set (tests isolate themselves with
// it), else $XDG_RUNTIME_DIR/zelva, else /tmp/zelva-<uid>; a default one is
// created with mode 0700 and must be a directory of this user that nobody
// else may enter, so that no other user can plant or read an object.
//
// A named object is one file "<kind>.<name>" in it (name bytes other than
// letters, digits, '_', '-' and '.' are written as %XX, so every Windows
// name is a valid file name). Objects that are memory (the mappings) live
// in the system's shared-memory file system instead, so that their pages
// never go to a disk when the runtime directory is on one; their file
// names there carry the user id and a digest of the runtime directory, and
// a file there that belongs to another user is refused (ERROR_ACCESS_DENIED)
// rather than used. The runtime directory still orders their creation.
// Every holder keeps a descriptor of the file
// with a shared flock on it, which the kernel drops when the holder closes
// it or dies: a name lives exactly as long as some handle to it is open,
// also after a crash. A file that nobody holds is stale and is replaced by
// the next creator. Creating, opening and the last close run under an
// exclusive flock on the directory itself, so those steps never interleave
// between processes. Only standard headers here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/winapi/zlv_w32_types.h"

#define W32_RUNTIME_ENV "ZLV_RUNTIME_DIR"

// The runtime directory (created when it is a default one and missing) as a
// zero-terminated path in buf; the length, or 0 with the last error set
// (ERROR_ACCESS_DENIED for a directory that is not safely ours).
size_t w32_runtime_dir(char *buf, size_t size);

// One holder's reference to a named object file.
struct w32_named_file_t {
    int fd;      // the holder's descriptor; carries the shared flock
    char *dir;   // the runtime directory it was opened in (heap)
    char *entry; // its file name there, or an absolute path (heap)
};

// Makes a fresh object file `entry` in the directory `dirfd` and returns its
// descriptor opened for reading and writing, or -1 with errno set; the file
// must not exist yet (O_EXCL). The creator's arguments are passed through.
typedef int (*w32_named_make_pt)(int dirfd, const char *entry, void *arg);

// A fresh object file `entry` (relative to `dirfd` or absolute) of `mode`,
// opened for reading and writing, that already carries its holder's shared
// lock when its name appears; -1 with errno set. Makers of objects in the
// shared-memory file system use it, so that no object there is ever seen
// unheld before its creator holds it.
int w32_named_make_held(int dirfd, const char *entry, int mode);

// Opens the object `name` of `kind`. A live one is opened (*existed = true);
// a missing or stale one is made with `make` when `create` is set
// (*existed = false), else ERROR_FILE_NOT_FOUND. A null `make` makes an
// empty regular file of mode 0600. Returns FALSE with the last error set.
BOOL w32_named_file_open(w32_named_file_t *nf, const char *kind, const char *name, bool create,
                         w32_named_make_pt make, void *arg, bool *existed);

// The same for an object kept in the shared-memory file system.
BOOL w32_named_shm_open(w32_named_file_t *nf, const char *kind, const char *name, bool create,
                        w32_named_make_pt make, void *arg, bool *existed);

// The full path of the object file of `name` (for diagnostics and tests);
// the length, or 0 with the last error set.
size_t w32_named_object_path(const char *kind, const char *name, bool shm, char *buf, size_t size);

// Drops the holder's reference; the name goes when this was the last one.
// FALSE when closing the descriptor failed (the reference is gone anyway).
BOOL w32_named_file_close(w32_named_file_t *nf);
