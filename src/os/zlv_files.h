// zlv_files.h -- files and directories of the platform layer.
//
// Names at this interface are zero-terminated UTF-8 (or any bytes: Linux
// names need not be UTF-8, and the conversion keeps them) with '/' as
// separator; every call that takes a name converts it to UTF-16 for the
// wide-character calls of the stand-in layer. Before an existing file is opened, deleted,
// moved, queried or listed its name is checked so that no alias of it
// (trailing dot or space in a component, a ":stream" suffix, a short form
// that differs from the long one) can reach the file; such names fail with
// ERROR_FILE_NOT_FOUND. Name-taking calls report failure through the last
// error only and never log.
#pragma once

#include "core/zlv_config.h"
#include "os/winapi/zlv_w32_file.h"

// The system's by-handle file information: attributes, the three times,
// volume, size, link count and file index.
typedef BY_HANDLE_FILE_INFORMATION zlv_file_info_t;
typedef uint64_t zlv_file_uniq_t;

struct zlv_file_mapping_t {
    u_char *name;
    size_t size;
    void *addr;
    zlv_fd_t fd;
    HANDLE handle;
    zlv_log_t *log;
};

struct zlv_dir_t {
    HANDLE dir;
    WIN32_FIND_DATAW finddata;

    u_char *name;   // the entry's UTF-8 name, zero-terminated
    size_t namelen; // without the zero
    size_t allocated;

    unsigned valid_info : 1;
    unsigned type : 1;
    unsigned ready : 1;
};

struct zlv_glob_t {
    HANDLE dir;
    WIN32_FIND_DATAW finddata;

    u_char *pattern;
    zlv_str_t name; // the current match, allocated per match
    size_t last;    // pattern bytes up to and with its last '/'

    unsigned ready : 1;
    unsigned test : 1; // a pattern that matches nothing is fine
    unsigned no_match : 1;

    zlv_log_t *log;
};

// Open modes, creation dispositions and access: the system's own values.
#define ZLV_FILE_RDONLY   GENERIC_READ
#define ZLV_FILE_WRONLY   GENERIC_WRITE
#define ZLV_FILE_RDWR     (GENERIC_READ | GENERIC_WRITE)
#define ZLV_FILE_APPEND   (FILE_APPEND_DATA | SYNCHRONIZE)
#define ZLV_FILE_NONBLOCK 0

#define ZLV_FILE_CREATE_OR_OPEN    OPEN_ALWAYS
#define ZLV_FILE_OPEN              OPEN_EXISTING
#define ZLV_FILE_TRUNCATE          CREATE_ALWAYS
#define ZLV_FILE_NEW               CREATE_NEW
#define ZLV_FILE_TRUNCATE_EXISTING TRUNCATE_EXISTING

// Access: the permission bits of a file or directory that a call creates
// (the stand-in's security descriptor); 0 leaves the system's default, 0644
// for files and 0755 for directories. Temporary files hold request bodies
// and upstream responses: without a mode of their own they are the owner's.
#define ZLV_FILE_DEFAULT_ACCESS 0644
#define ZLV_FILE_OWNER_ACCESS   0600

#define ZLV_INVALID_FILE_ATTRIBUTES INVALID_FILE_ATTRIBUTES

#define zlv_open_file_n     "CreateFile()"
#define zlv_open_tempfile_n "CreateFile()"
#define zlv_close_file_n    "CloseHandle()"
#define zlv_delete_file_n   "DeleteFile()"
#define zlv_rename_file_n   "MoveFile()"
#define zlv_read_file_n     "ReadFile()"
#define zlv_read_fd_n       "ReadFile()"
#define zlv_write_fd_n      "WriteFile()"
#define zlv_file_info_n     "GetFileAttributesEx()"
#define zlv_fd_info_n       "GetFileInformationByHandle()"
#define zlv_set_file_time_n "SetFileTime()"
#define zlv_open_dir_n      "FindFirstFile()"
#define zlv_read_dir_n      "FindNextFile()"
#define zlv_close_dir_n     "FindClose()"
#define zlv_create_dir_n    "CreateDirectory()"
#define zlv_delete_dir_n    "RemoveDirectory()"
#define zlv_open_glob_n     "FindFirstFile()"
#define zlv_getcwd_n        "GetCurrentDirectory()"
#define zlv_realpath_n      "zlv_realpath()"
#define zlv_read_ahead_n    "zlv_read_ahead()"
#define zlv_directio_on_n   "zlv_directio_on()"
#define zlv_directio_off_n  "zlv_directio_off()"

// The platform's line end: what the system writes for people and programs
// on this machine (the logs, the pid file, console messages, the -T dump)
// ends its lines with LF. Protocol lines keep their CR LF.
#define ZLV_LINEFEED      "\n"
#define ZLV_LINEFEED_SIZE 1
#define zlv_linefeed(p)   *(p)++ = LF

#define zlv_path_separator(c) ((c) == '/' || (c) == '\\')

#define zlv_dir_access(a) (a)

// Units of the UTF-16 stack buffer a converted name gets; longer names go
// to the heap.
#define ZLV_UTF16_BUFLEN 256

// Files.
zlv_fd_t zlv_open_file(u_char *name, zlv_uint_t mode, zlv_uint_t create, zlv_uint_t access);
zlv_fd_t zlv_open_tempfile(u_char *name, zlv_uint_t persistent, zlv_uint_t access);
// Returns non-zero on success (the handle is gone either way).
zlv_int_t zlv_close_file(zlv_fd_t fd);
ssize_t zlv_read_file(zlv_file_t *file, u_char *buf, size_t size, zlv_off_t offset);
ssize_t zlv_write_file(zlv_file_t *file, u_char *buf, size_t size, zlv_off_t offset);
ssize_t zlv_write_chain_to_file(zlv_file_t *file, zlv_chain_t *ce, zlv_off_t offset,
                                zlv_pool_t *pool);
ssize_t zlv_read_fd(zlv_fd_t fd, void *buf, size_t size);
ssize_t zlv_write_fd(zlv_fd_t fd, void *buf, size_t size);

zlv_int_t zlv_delete_file(u_char *name);
zlv_int_t zlv_rename_file(u_char *from, u_char *to);
zlv_err_t zlv_win32_rename_file(zlv_str_t *from, zlv_str_t *to, zlv_log_t *log);

zlv_int_t zlv_file_info(u_char *name, zlv_file_info_t *fi);
// Non-zero on success.
zlv_int_t zlv_fd_info(zlv_fd_t fd, zlv_file_info_t *fi);
zlv_int_t zlv_set_file_time(u_char *name, zlv_fd_t fd, zlv_time_t s);
// Gives an existing file the access a creation with `access` would have
// given it. Non-zero on success.
zlv_int_t zlv_change_file_access(u_char *name, zlv_uint_t access);
#define zlv_change_file_access_n "SetFileSecurity()"

#define zlv_filetime_value(ft) \
    (((uint64_t) (ft).dwHighDateTime << 32) | (uint64_t) (ft).dwLowDateTime)
#define zlv_filetime_to_sec(ft) \
    ((zlv_time_t) ((zlv_filetime_value(ft) - W32_FILETIME_1970) / 10000000))

#define zlv_is_dir(fi)      (((fi)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
#define zlv_is_file(fi)     (((fi)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
#define zlv_is_link(fi)     (((fi)->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
#define zlv_is_exec(fi)     0
#define zlv_file_access(fi) 0
#define zlv_file_size(fi) \
    ((zlv_off_t) (((uint64_t) (fi)->nFileSizeHigh << 32) | (fi)->nFileSizeLow))
#define zlv_file_fs_size(fi) zlv_file_size(fi)
#define zlv_file_uniq(fi)    (((zlv_file_uniq_t) (fi)->nFileIndexHigh << 32) | (fi)->nFileIndexLow)
#define zlv_file_mtime(fi)   zlv_filetime_to_sec((fi)->ftLastWriteTime)

// File-backed mappings.
zlv_int_t zlv_create_file_mapping(zlv_file_mapping_t *fm);
void zlv_close_file_mapping(zlv_file_mapping_t *fm);

u_char *zlv_realpath(u_char *path, u_char *resolved);
size_t zlv_getcwd(u_char *buf, size_t size);

// Directory listing: zlv_open_dir reads the first entry already.
zlv_int_t zlv_open_dir(zlv_str_t *name, zlv_dir_t *dir);
zlv_int_t zlv_read_dir(zlv_dir_t *dir);
zlv_int_t zlv_close_dir(zlv_dir_t *dir);

#define zlv_de_name(dir)    ((dir)->name)
#define zlv_de_namelen(dir) ((dir)->namelen)
#define zlv_de_is_dir(dir)  (((dir)->finddata.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
#define zlv_de_is_file(dir) (((dir)->finddata.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
#define zlv_de_is_link(dir) (((dir)->finddata.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
#define zlv_de_access(dir)  0
#define zlv_de_size(dir) \
    ((zlv_off_t) (((uint64_t) (dir)->finddata.nFileSizeHigh << 32) | (dir)->finddata.nFileSizeLow))
#define zlv_de_fs_size(dir) zlv_de_size(dir)
#define zlv_de_mtime(dir)   zlv_filetime_to_sec((dir)->finddata.ftLastWriteTime)

// The entry's information came with the entry.
zlv_int_t zlv_de_info(u_char *name, zlv_dir_t *dir);
zlv_int_t zlv_de_link_info(u_char *name, zlv_dir_t *dir);
#define zlv_de_info_n      "dummy()"
#define zlv_de_link_info_n "dummy()"

zlv_int_t zlv_create_dir(u_char *name, zlv_uint_t access);
zlv_int_t zlv_delete_dir(u_char *name);

// Wildcard search: ZLV_OK with a match in `name`, ZLV_DONE, ZLV_ERROR.
zlv_int_t zlv_open_glob(zlv_glob_t *gl);
zlv_int_t zlv_read_glob(zlv_glob_t *gl, zlv_str_t *name);
void zlv_close_glob(zlv_glob_t *gl);

// Facilities this platform lacks.
zlv_int_t zlv_read_ahead(zlv_fd_t fd, size_t n);
zlv_int_t zlv_directio_on(zlv_fd_t fd);
zlv_int_t zlv_directio_off(zlv_fd_t fd);

size_t zlv_fs_bsize(u_char *name);
zlv_off_t zlv_fs_available(u_char *name);

// Name conversions, lossless for any byte string (the stand-in's name
// codec). zlv_utf8_to_wide: *len is the room in units on the way in and the
// units written with the zero on the way out; `reserved` extra units are
// kept free behind the zero. The result is `outbuf`, a heap buffer (free()
// it), or none with the last error ERROR_NOT_ENOUGH_MEMORY.
WCHAR *zlv_utf8_to_wide(WCHAR *outbuf, const u_char *utf8, size_t *len, size_t reserved);
// zlv_wide_to_utf8: *len is the room in bytes in and the bytes with the zero
// out; `allocated`, when given, receives the size of a heap result. A lone
// surrogate that stands for no byte fails with ERROR_NO_UNICODE_TRANSLATION.
u_char *zlv_wide_to_utf8(u_char *outbuf, const WCHAR *wide, size_t *len, size_t *allocated);
uint32_t zlv_utf16_decode(const WCHAR **p, size_t n);

// The alias check (len: units including the zero). ZLV_OK or ZLV_ERROR with
// the last error set. `dirname` 1 examines the directory part's long form;
// ZLV_ALIAS_SCAN_ONLY stops after the scan of the name's characters.
#define ZLV_ALIAS_SCAN_ONLY 2
zlv_int_t zlv_win32_refuse_alias_name(WCHAR *name, size_t len, zlv_uint_t dirname);
