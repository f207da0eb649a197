// zlv_w32_shm.cpp -- named mappings over files of the shared-memory file
// system, named and ordered through the runtime directory.
//
// The object file is sized with ftruncate, so its pages are allocated only
// when touched and read as zeros before, like fresh paging-file memory. The
// size of an existing object is its file's size, which its creator set
// before anybody could open it (creation runs under the directory lock).
//
// Views are mapped from a second open file description of the object that
// carries no lock: a view keeps a reference to the description it was
// mapped from, and mapped from the locked one it would keep the name alive
// after the last handle is closed (and leave the file behind for good).
#include "os/winapi/zlv_w32_shm.h"

#include "os/winapi/zlv_w32_file.h"
#include "os/winapi/zlv_w32_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct named_mapping_t {
    w32_object_t hdr;
    w32_named_file_t file;
    int view_fd; // unlocked description for the views
    uint64_t size;
    bool writable;
};

BOOL
named_mapping_close(w32_object_t *obj)
{
    named_mapping_t *m = (named_mapping_t *) obj;
    close(m->view_fd);
    BOOL ok = w32_named_file_close(&m->file);
    free(m);
    return ok;
}

int
make_sized(int dirfd, const char *entry, void *arg)
{
    uint64_t size = *(uint64_t *) arg;

    int fd = w32_named_make_held(dirfd, entry, 0600);
    if (fd == -1) {
        return -1;
    }
    if (ftruncate(fd, (off_t) size) == -1) {
        int e = errno;
        close(fd);
        unlinkat(dirfd, entry, 0);
        errno = e == EFBIG || e == EINVAL ? ENOMEM : e;
        return -1;
    }
    return fd;
}

HANDLE
open_named(const char *name, bool create, uint64_t size, bool writable)
{
    named_mapping_t *m = (named_mapping_t *) calloc(1, sizeof(named_mapping_t));
    if (m == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    bool existed;
    if (!w32_named_shm_open(&m->file, "map", name, create, make_sized, &size, &existed)) {
        DWORD err = GetLastError();
        free(m);
        SetLastError(err);
        return nullptr;
    }

    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", m->file.fd);

    struct stat st;
    m->view_fd = open(self, O_RDWR | O_CLOEXEC);
    if (m->view_fd == -1 || fstat(m->view_fd, &st) == -1) {
        DWORD err = GetLastError();
        if (m->view_fd != -1) {
            close(m->view_fd);
        }
        w32_named_file_close(&m->file);
        free(m);
        SetLastError(err);
        return nullptr;
    }

    m->hdr.magic = W32_OBJECT_MAGIC;
    m->hdr.close = named_mapping_close;
    m->size = (uint64_t) st.st_size;
    m->writable = writable;

    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return w32_handle_from_object(&m->hdr);
}

} // namespace

HANDLE
w32_create_named_mapping(HANDLE file, DWORD protect, uint64_t size, const char *name)
{
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (size == 0 || size > (uint64_t) INT64_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return open_named(name, true, size, protect == PAGE_READWRITE);
}

HANDLE
OpenFileMappingA(DWORD access, BOOL inherit, const char *name)
{
    HANDLE h = open_named(name, false, 0, (access & FILE_MAP_WRITE) != 0);
    if (h != nullptr) {
        SetLastError(0);
    }
    return h;
}

BOOL
w32_named_mapping_source(HANDLE h, int *fd, uint64_t *size, bool *writable)
{
    w32_object_t *obj = w32_object_from_handle(h);
    if (obj == nullptr || obj->close != named_mapping_close) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    named_mapping_t *m = (named_mapping_t *) obj;
    *fd = m->view_fd;
    *size = m->size;
    *writable = m->writable;
    return TRUE;
}
