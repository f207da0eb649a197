// zlv_w32_mapping.cpp -- file mappings of the stand-in layer:
// CreateFileMappingA over a file (or unnamed memory), MapViewOfFile(Ex) and
// UnmapViewOfFile over mmap.
//
// A mapping object holds its own descriptor of the file, so the file handle
// may be closed first, as on Windows; a view outlives both. munmap needs the
// length that UnmapViewOfFile does not pass, so every view is kept in a small
// registry. View offsets follow the 64 KB allocation granularity. A view at a
// chosen address never replaces what is mapped there (MAP_FIXED_NOREPLACE)
// and fails with ERROR_INVALID_ADDRESS when the system puts it elsewhere.
// Named mappings shared between processes live in zlv_w32_shm.cpp; a name
// is handed over there and their views are made here like any other.
#include "os/winapi/zlv_w32_file.h"
#include "os/winapi/zlv_w32_shm.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t W32_GRANULARITY = 65536;
constexpr DWORD W32_ERROR_FILE_INVALID = 1006;
constexpr DWORD W32_ERROR_MAPPED_ALIGNMENT = 1132;

struct mapping_t {
    w32_object_t hdr;
    int fd;
    uint64_t size;
    bool writable;
};

struct view_t {
    void *addr;
    size_t size;
    view_t *next;
};

std::mutex views_lock;
view_t *views;

BOOL
mapping_close(w32_object_t *obj)
{
    mapping_t *m = (mapping_t *) obj;
    int r = close(m->fd);
    free(m);
    return r == 0 || errno == EINTR;
}

mapping_t *
mapping_from_handle(HANDLE h)
{
    w32_object_t *obj = w32_object_from_handle(h);
    if (obj == nullptr || obj->close != mapping_close) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (mapping_t *) obj;
}

} // namespace

BOOL
w32_register_view(void *address, size_t size)
{
    view_t *v = (view_t *) malloc(sizeof(view_t));
    if (v == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    v->addr = address;
    v->size = size;
    std::lock_guard<std::mutex> guard(views_lock);
    v->next = views;
    views = v;
    return TRUE;
}

HANDLE
CreateFileMappingA(HANDLE file, void *security, DWORD protect, DWORD size_high, DWORD size_low,
                   const char *name)
{
    if (name != nullptr) {
        return w32_create_named_mapping(file, protect, ((uint64_t) size_high << 32) | size_low,
                                        name);
    }
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    uint64_t size = ((uint64_t) size_high << 32) | size_low;
    bool writable = protect == PAGE_READWRITE;
    int fd;

    if (file == INVALID_HANDLE_VALUE) {
        // Memory of the paging file: unnamed, so only this process sees it.
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        fd = memfd_create("zelva-mapping", MFD_CLOEXEC);
        if (fd == -1) {
            return nullptr;
        }
        if (ftruncate(fd, (off_t) size) == -1) {
            int e = errno;
            close(fd);
            errno = e;
            return nullptr;
        }

    } else {
        int ffd = w32_fd_from_handle(file);
        if (ffd < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        fd = fcntl(ffd, F_DUPFD_CLOEXEC, 0);
        if (fd == -1) {
            return nullptr;
        }

        struct stat st;
        if (fstat(fd, &st) == -1) {
            int e = errno;
            close(fd);
            errno = e;
            return nullptr;
        }

        uint64_t fsize = (uint64_t) st.st_size;
        if (size == 0) {
            size = fsize;
        }
        if (size == 0) {
            close(fd);
            SetLastError(W32_ERROR_FILE_INVALID);
            return nullptr;
        }
        if (size > fsize) {
            // A writable mapping larger than its file grows the file.
            if (!writable) {
                close(fd);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            if (ftruncate(fd, (off_t) size) == -1) {
                int e = errno;
                close(fd);
                errno = e;
                return nullptr;
            }
        }
    }

    mapping_t *m = (mapping_t *) malloc(sizeof(mapping_t));
    if (m == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->hdr.magic = W32_OBJECT_MAGIC;
    m->hdr.close = mapping_close;
    m->fd = fd;
    m->size = size;
    m->writable = writable;

    SetLastError(0);
    return w32_handle_from_object(&m->hdr);
}

void *
MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes,
                void *address)
{
    mapping_t named;
    mapping_t *m = mapping_from_handle(mapping);
    if (m == nullptr) {
        if (!w32_named_mapping_source(mapping, &named.fd, &named.size, &named.writable)) {
            return nullptr;
        }
        m = &named;
    }

    uint64_t offset = ((uint64_t) offset_high << 32) | offset_low;
    if (offset % W32_GRANULARITY != 0) {
        SetLastError(W32_ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    if (offset > m->size || (bytes != 0 && bytes > m->size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (bytes == 0) {
        bytes = (size_t) (m->size - offset);
    }
    if (bytes == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    int prot = PROT_READ;
    int flags = MAP_SHARED;
    // FILE_MAP_ALL_ACCESS carries the copy bit too: writing wins.
    if (access & FILE_MAP_WRITE) {
        if (!m->writable) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        prot |= PROT_WRITE;
    } else if (access & FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        flags = MAP_PRIVATE;
    }
    if (address != nullptr) {
        flags |= MAP_FIXED_NOREPLACE;
    }

    void *p = mmap(address, bytes, prot, flags, m->fd, (off_t) offset);
    if (p == MAP_FAILED) {
        if (address != nullptr && errno == EEXIST) {
            SetLastError(ERROR_INVALID_ADDRESS);
        } else if (errno == ENOMEM) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        return nullptr;
    }
    if (address != nullptr && p != address) {
        // An old kernel that does not know the flag treats it as a hint.
        munmap(p, bytes);
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }

    if (!w32_register_view(p, bytes)) {
        munmap(p, bytes);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

void *
MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes)
{
    return MapViewOfFileEx(mapping, access, offset_high, offset_low, bytes, nullptr);
}

BOOL
UnmapViewOfFile(const void *address)
{
    view_t *found = nullptr;
    {
        std::lock_guard<std::mutex> guard(views_lock);
        for (view_t **pp = &views; *pp; pp = &(*pp)->next) {
            if ((*pp)->addr == address) {
                found = *pp;
                *pp = found->next;
                break;
            }
        }
    }

    if (found == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }

    int r = munmap(found->addr, found->size);
    free(found);
    return r == 0;
}
