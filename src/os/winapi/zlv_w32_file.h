// zlv_w32_file.h -- the stand-in layer's wide-character file calls: opening,
// positioned reads and writes, moving, deleting, attributes, directory
// searches, free space, the current directory, file times and file-backed
// mappings.
//
// Names arrive as UTF-16 (WCHAR is char16_t) and are turned back into the
// bytes of the Linux name, losslessly (the name codec below). Constants and record layouts are the
// documented Windows ones, so the platform code above reads as it would on Windows. What differs on
// purpose: file systems are case-sensitive, there are no 8.3 short names (GetLongPathNameW answers
// the name itself when it exists), a file opened to be deleted on close is unlinked right after it
// is made, and a security descriptor is the permission bits of a new file (below). FormatMessageA
// lives with the error model (zlv_w32_types.h).
#pragma once

#include "os/winapi/zlv_w32_types.h"

// Access rights.
#define GENERIC_READ          0x80000000u
#define GENERIC_WRITE         0x40000000u
#define GENERIC_EXECUTE       0x20000000u
#define GENERIC_ALL           0x10000000u
#define FILE_READ_DATA        0x0001u
#define FILE_WRITE_DATA       0x0002u
#define FILE_APPEND_DATA      0x0004u
#define FILE_READ_ATTRIBUTES  0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define DELETE                0x00010000u
#define SYNCHRONIZE           0x00100000u

// Sharing modes.
#define FILE_SHARE_READ   0x00000001u
#define FILE_SHARE_WRITE  0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW        1u
#define CREATE_ALWAYS     2u
#define OPEN_EXISTING     3u
#define OPEN_ALWAYS       4u
#define TRUNCATE_EXISTING 5u

// Attributes and flags.
#define FILE_ATTRIBUTE_READONLY      0x00000001u
#define FILE_ATTRIBUTE_HIDDEN        0x00000002u
#define FILE_ATTRIBUTE_SYSTEM        0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY     0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE       0x00000020u
#define FILE_ATTRIBUTE_DEVICE        0x00000040u
#define FILE_ATTRIBUTE_NORMAL        0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY     0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES      0xffffffffu

#define FILE_FLAG_WRITE_THROUGH      0x80000000u
#define FILE_FLAG_OVERLAPPED         0x40000000u
#define FILE_FLAG_NO_BUFFERING       0x20000000u
#define FILE_FLAG_RANDOM_ACCESS      0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN    0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE    0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS   0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// SetFilePointerEx origins.
#define FILE_BEGIN   0u
#define FILE_CURRENT 1u
#define FILE_END     2u

#define MAX_PATH 260

// Mappings.
#define PAGE_READONLY       0x02u
#define PAGE_READWRITE      0x04u
#define FILE_MAP_COPY       0x0001u
#define FILE_MAP_WRITE      0x0002u
#define FILE_MAP_READ       0x0004u
#define FILE_MAP_ALL_ACCESS 0x000f001fu

// A count of 100-ns units since 1601-01-01, split in two words.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52, "documented layout");

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36, "documented layout");

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

// The 1601 epoch in 100-ns units from the 1970 one.
#define W32_FILETIME_1970 116444736000000000ULL

// The security descriptor of a new file or directory: the permission bits
// its creator asks for, handed over as the lpSecurityDescriptor of its
// SECURITY_ATTRIBUTES. The process umask applies as to any file created.
// Without attributes (or without a descriptor) files get 0644 and
// directories 0755. A directory also gets the search bit wherever it gets
// the read bit, so that whoever may list it may enter it too.
struct w32_file_mode_t {
    DWORD mode;
};
#define W32_FILE_MODE_DEFAULT 0644u
#define W32_DIR_MODE_DEFAULT  0755u

#define DACL_SECURITY_INFORMATION 0x00000004u

HANDLE CreateFileW(const WCHAR *name, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE tmpl);
// The process code page is UTF-8 (as with a UTF-8 active code page on
// Windows) and the name codec is lossless, so the narrow form takes the
// bytes of the Linux name as they are: the same file as CreateFileW of the
// name's wide form, without the conversion there and back.
HANDLE CreateFileA(const char *name, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE tmpl);
// ReadFile/WriteFile: with an OVERLAPPED record the transfer is positioned at
// its Offset/OffsetHigh and leaves the file position alone; without one it
// uses (and moves) the file position. Completion-port handles are served
// elsewhere; on file handles the call always finishes at once.
BOOL ReadFile(HANDLE h, void *buf, DWORD n, DWORD *done, OVERLAPPED *ov);
BOOL WriteFile(HANDLE h, const void *buf, DWORD n, DWORD *done, OVERLAPPED *ov);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER *newpos, DWORD method);
BOOL SetEndOfFile(HANDLE h);
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info);
BOOL SetFileTime(HANDLE h, const FILETIME *creation, const FILETIME *access, const FILETIME *write);

BOOL MoveFileW(const WCHAR *from, const WCHAR *to);
BOOL DeleteFileW(const WCHAR *name);
BOOL CreateDirectoryW(const WCHAR *name, SECURITY_ATTRIBUTES *security);
// Gives an existing file the permission bits of `descriptor` (a
// w32_file_mode_t, less the umask as at creation); `info` must ask for the
// DACL. A directory gets its search bits as at creation.
BOOL SetFileSecurityW(const WCHAR *name, DWORD info, void *descriptor);
BOOL RemoveDirectoryW(const WCHAR *name);
// A link is described by what it points to and marked as a reparse point,
// so that a caller can act on the link itself; a dangling link is missing.
BOOL GetFileAttributesExW(const WCHAR *name, GET_FILEEX_INFO_LEVELS level, void *info);
// The narrow form takes the bytes of the Linux name, as CreateFileA does.
BOOL GetFileAttributesExA(const char *name, GET_FILEEX_INFO_LEVELS level, void *info);
DWORD GetFileAttributesW(const WCHAR *name);
DWORD GetLongPathNameW(const WCHAR *name, WCHAR *buf, DWORD size);

// For CloseHandle: the descriptor of a file handle is about to be closed.
void w32_file_closing(int fd);
DWORD GetCurrentDirectoryW(DWORD size, WCHAR *buf);
BOOL GetDiskFreeSpaceExW(const WCHAR *name, ULARGE_INTEGER *avail, ULARGE_INTEGER *total,
                         ULARGE_INTEGER *total_free);
BOOL GetDiskFreeSpaceW(const WCHAR *name, DWORD *sectors_per_cluster, DWORD *bytes_per_sector,
                       DWORD *free_clusters, DWORD *clusters);

// Directory searches. The pattern's last component may hold '*' (any run of
// characters) and '?' (one character); "*.*" matches every name. Matches come
// in byte order of their Linux names; "." and ".." are among them as on
// Windows. No match: ERROR_FILE_NOT_FOUND; a missing directory:
// ERROR_PATH_NOT_FOUND.
HANDLE FindFirstFileW(const WCHAR *pattern, WIN32_FIND_DATAW *fd);
BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW *fd);
BOOL FindClose(HANDLE h);

// File-backed mappings (named shared mappings live in their own module).
HANDLE CreateFileMappingA(HANDLE file, void *security, DWORD protect, DWORD size_high,
                          DWORD size_low, const char *name);
void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    size_t bytes);
void *MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                      size_t bytes, void *address);
BOOL UnmapViewOfFile(const void *address);
// The registry of mapped views that UnmapViewOfFile needs (munmap wants the
// length). Other mapping kinds of the layer register their views here too.
BOOL w32_register_view(void *address, size_t size);

// The name codec. A Linux name is a string of bytes and need not be UTF-8;
// a wide name is UTF-16. A byte sequence that is valid UTF-8 (shortest
// form, no surrogates, at most U+10FFFF) stands for its characters; every
// other byte, 0x80-0xff, stands for the lone low surrogate U+DC00 + byte,
// which valid UTF-8 never gives. The way back turns such a surrogate into
// its byte again, so every Linux name comes back byte for byte.
#define W32_NAME_BYTE_FIRST 0xdc80u
#define W32_NAME_BYTE_LAST  0xdcffu
#define W32_NAME_INVALID    0xffffffffu

// One character of a byte name: a code point, or U+DC80-U+DCFF for a byte
// that starts no valid sequence. *p moves past what was taken; n (at least
// 1) counts the bytes there; a zero byte ends any sequence.
uint32_t w32_name_decode(const unsigned char **p, size_t n);
// Writes a character of w32_name_decode as UTF-16; returns the units (1, 2).
size_t w32_name_put_wide(WCHAR *w, uint32_t c);
// One character of a wide name: a code point, U+DC80-U+DCFF for a byte, or
// W32_NAME_INVALID for any other lone surrogate (no byte name gives one; *p
// moves past it). n (at least 1) counts the units there.
uint32_t w32_wide_decode(const WCHAR **p, size_t n);
// Writes a character of w32_wide_decode as name bytes; returns the bytes
// (1 to 4; a byte surrogate is one byte).
size_t w32_name_put_bytes(unsigned char *out, uint32_t c);

// The byte form of a wide name for the Linux calls, in a caller's buffer or
// on the heap (*heap set; free() it). Fails with ERROR_NO_UNICODE_TRANSLATION
// for a lone surrogate that stands for no byte.
char *w32_wide_to_path(const WCHAR *name, char *buf, size_t size, bool *heap);

// The attributes, times and size of a UTF-8 path (links followed, and
// marked with FILE_ATTRIBUTE_REPARSE_POINT; a dangling link is described as
// itself).
BOOL w32_path_attributes(const char *path, WIN32_FILE_ATTRIBUTE_DATA *d);
