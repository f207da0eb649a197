// zlv_w32_find.cpp -- directory searches of the stand-in layer:
// FindFirstFileW, FindNextFileW and FindClose over opendir/readdir.
//
// The whole directory is read when the search starts, the names matching the
// pattern's last component are kept and sorted in byte order of their
// names, so that a listing (and with it the order of included configuration
// files) is the same on every run and every file system. Each entry is
// described at the moment it is handed out; an entry that vanished in between
// is skipped. Names need not be UTF-8: the name codec gives every name a
// wide form that leads back to it. Matching follows the Windows wildcards:
// '*' any run of characters (dots included), '?' exactly one character (a
// byte outside UTF-8 counts as one), "*.*" every name; the comparison is
// exact since file systems here are case-sensitive.
#include "os/winapi/zlv_w32_file.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace {

struct find_t {
    w32_object_t hdr;
    char *dir; // the pattern up to and with its last '/', or ""
    size_t dirlen;
    char **names; // sorted matches
    size_t n;
    size_t next;
};

BOOL find_close(w32_object_t *obj);

// The bytes of the character at s (a byte that starts no valid UTF-8
// sequence is a character of its own, as in the name codec).
size_t
char_len(const unsigned char *s)
{
    const unsigned char *p = s;
    (void) w32_name_decode(&p, 4);
    return (size_t) (p - s);
}

// Wildcard match of a whole name. The last '*' seen is the only restart
// point needed, which keeps the match linear in practice and never
// exponential.
bool
wild_match(const char *pattern, const char *name)
{
    if (strcmp(pattern, "*.*") == 0) {
        return true;
    }

    const unsigned char *p = (const unsigned char *) pattern;
    const unsigned char *s = (const unsigned char *) name;
    const unsigned char *star = nullptr;
    const unsigned char *resume = nullptr;

    while (*s) {
        if (*p == '*') {
            star = ++p;
            resume = s;
            continue;
        }
        if (*p == '?') {
            p++;
            s += char_len(s);
            continue;
        }
        if (*p != '\0' && *p == *s) {
            p++;
            s++;
            continue;
        }
        if (star == nullptr) {
            return false;
        }
        p = star;
        resume += char_len(resume);
        s = resume;
    }

    while (*p == '*') {
        p++;
    }
    return *p == '\0';
}

int
compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *) a, *(char *const *) b);
}

void
free_find(find_t *f)
{
    for (size_t i = 0; i < f->n; i++) {
        free(f->names[i]);
    }
    free(f->names);
    free(f->dir);
    free(f);
}

BOOL
find_close(w32_object_t *obj)
{
    free_find((find_t *) obj);
    return TRUE;
}

find_t *
find_from_handle(HANDLE h)
{
    w32_object_t *obj = w32_object_from_handle(h);
    if (obj == nullptr || obj->close != find_close) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (find_t *) obj;
}

// Describes the next entry that still exists; false when none is left.
bool
next_entry(find_t *f, WIN32_FIND_DATAW *fd)
{
    while (f->next < f->n) {
        const char *name = f->names[f->next++];
        size_t len = strlen(name);

        char stack[512];
        char *path = stack;
        if (f->dirlen + len + 1 > sizeof(stack)) {
            path = (char *) malloc(f->dirlen + len + 1);
            if (path == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return false;
            }
        }
        memcpy(path, f->dir, f->dirlen);
        memcpy(path + f->dirlen, name, len + 1);

        WIN32_FILE_ATTRIBUTE_DATA d;
        BOOL ok = w32_path_attributes(path, &d);
        if (path != stack) {
            free(path);
        }
        if (!ok) {
            continue;
        }

        // To UTF-16: a name of at most 255 bytes always fits, since no byte
        // gives more than one unit.
        const unsigned char *p = (const unsigned char *) name;
        const unsigned char *end = p + len;
        size_t w = 0;
        bool fits = true;
        while (p < end) {
            uint32_t c = w32_name_decode(&p, (size_t) (end - p));
            if (w + (c >= 0x10000 ? 2 : 1) >= MAX_PATH) {
                fits = false;
                break;
            }
            w += w32_name_put_wide(fd->cFileName + w, c);
        }
        if (!fits) {
            continue;
        }
        fd->cFileName[w] = 0;
        fd->cAlternateFileName[0] = 0;

        fd->dwFileAttributes = d.dwFileAttributes;
        fd->ftCreationTime = d.ftCreationTime;
        fd->ftLastAccessTime = d.ftLastAccessTime;
        fd->ftLastWriteTime = d.ftLastWriteTime;
        fd->nFileSizeHigh = d.nFileSizeHigh;
        fd->nFileSizeLow = d.nFileSizeLow;
        fd->dwReserved0 = 0;
        fd->dwReserved1 = 0;
        return true;
    }
    return false;
}

} // namespace

HANDLE
FindFirstFileW(const WCHAR *pattern, WIN32_FIND_DATAW *fd)
{
    char stack[512];
    bool heap;
    char *path = w32_wide_to_path(pattern, stack, sizeof(stack), &heap);
    if (path == nullptr) {
        return INVALID_HANDLE_VALUE;
    }

    HANDLE result = INVALID_HANDLE_VALUE;
    const char *slash = strrchr(path, '/');
    const char *mask = slash ? slash + 1 : path;
    size_t dirlen = (size_t) (mask - path);
    DIR *d = nullptr;

    find_t *f = (find_t *) calloc(1, sizeof(find_t));
    if (f == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        goto done;
    }
    f->hdr.magic = W32_OBJECT_MAGIC;
    f->hdr.close = find_close;

    f->dir = (char *) malloc(dirlen + 2);
    if (f->dir == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        goto failed;
    }
    memcpy(f->dir, path, dirlen);
    f->dir[dirlen] = '\0';
    f->dirlen = dirlen;

    if (*mask == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        goto failed;
    }

    d = opendir(dirlen ? f->dir : ".");
    if (d == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
        goto failed;
    }

    {
        size_t cap = 0;
        struct dirent *de;
        for (;;) {
            errno = 0;
            de = readdir(d);
            if (de == nullptr) {
                break;
            }
            if (!wild_match(mask, de->d_name)) {
                continue;
            }
            if (f->n == cap) {
                size_t ncap = cap ? cap * 2 : 16;
                char **names = (char **) realloc(f->names, ncap * sizeof(char *));
                if (names == nullptr) {
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    goto failed;
                }
                f->names = names;
                cap = ncap;
            }
            f->names[f->n] = strdup(de->d_name);
            if (f->names[f->n] == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                goto failed;
            }
            f->n++;
        }
        if (errno != 0) {
            goto failed;
        }
    }

    if (f->n > 1) {
        qsort(f->names, f->n, sizeof(char *), compare_names);
    }

    if (!next_entry(f, fd)) {
        if (f->next == f->n) {
            SetLastError(ERROR_FILE_NOT_FOUND);
        }
        goto failed;
    }

    result = w32_handle_from_object(&f->hdr);
    goto done;

failed:
    if (f) {
        int e = errno;
        free_find(f);
        errno = e;
    }

done:
    if (d) {
        int e = errno;
        closedir(d);
        errno = e;
    }
    if (heap) {
        int e = errno;
        free(path);
        errno = e;
    }
    if (result != INVALID_HANDLE_VALUE) {
        SetLastError(0);
    }
    return result;
}

BOOL
FindNextFileW(HANDLE h, WIN32_FIND_DATAW *fd)
{
    find_t *f = find_from_handle(h);
    if (f == nullptr) {
        return FALSE;
    }
    if (!next_entry(f, fd)) {
        if (f->next == f->n) {
            SetLastError(ERROR_NO_MORE_FILES);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL
FindClose(HANDLE h)
{
    if (find_from_handle(h) == nullptr) {
        return FALSE;
    }
    return CloseHandle(h);
}
