// zlv_w32_types.h -- the stand-in layer's base: Windows widths, handles,
// error codes and the error model, standard handles and the C runtime's
// rand.
//
// Widths follow the Windows ABI (DWORD is 32 bits, WCHAR is UTF-16), socket
// and address records keep the Linux layouts. Error codes keep their Windows
// numbers because the system shows and compares them; errno is the single
// carrier underneath (see zlv_w32_error.cpp). Only standard headers here.
#pragma once

#include <cstddef>
#include <cstdint>
typedef ptrdiff_t ssize_t; // the same type as the C library's

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
// u_long of Winsock is ULONG here: the C library owns the name u_long.
typedef uint32_t UINT;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint16_t WORD;
typedef char16_t WCHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef void *HANDLE;
typedef void *LPVOID;
typedef uintptr_t SOCKET;
typedef uintptr_t ULONG_PTR;

#ifndef TRUE
#define TRUE  1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE) (intptr_t) -1)
#define INVALID_SOCKET       ((SOCKET) ~(uintptr_t) 0)
#define SOCKET_ERROR         (-1)

#define STD_INPUT_HANDLE  ((DWORD) -10)
#define STD_OUTPUT_HANDLE ((DWORD) -11)
#define STD_ERROR_HANDLE  ((DWORD) -12)

// System error codes (public Windows values).
#define ERROR_SUCCESS                 0
#define ERROR_INVALID_FUNCTION        1
#define ERROR_FILE_NOT_FOUND          2
#define ERROR_PATH_NOT_FOUND          3
#define ERROR_TOO_MANY_OPEN_FILES     4
#define ERROR_ACCESS_DENIED           5
#define ERROR_INVALID_HANDLE          6
#define ERROR_NOT_ENOUGH_MEMORY       8
#define ERROR_INVALID_DATA            13
#define ERROR_OUTOFMEMORY             14
#define ERROR_NOT_SAME_DEVICE         17
#define ERROR_NO_MORE_FILES           18
#define ERROR_WRITE_PROTECT           19
#define ERROR_NOT_READY               21
#define ERROR_SHARING_VIOLATION       32
#define ERROR_LOCK_VIOLATION          33
#define ERROR_HANDLE_EOF              38
#define ERROR_NOT_SUPPORTED           50
#define ERROR_PROC_NOT_FOUND          127
#define ERROR_BAD_EXE_FORMAT          193
#define ERROR_FILE_EXISTS             80
#define ERROR_CANNOT_MAKE             82
#define ERROR_INVALID_PARAMETER       87
#define ERROR_BROKEN_PIPE             109
#define ERROR_NEGATIVE_SEEK           131
#define ERROR_DISK_FULL               112
#define ERROR_INSUFFICIENT_BUFFER     122
#define ERROR_INVALID_NAME            123
#define ERROR_DIR_NOT_EMPTY           145
#define ERROR_BUSY                    170
#define ERROR_ALREADY_EXISTS          183
#define ERROR_FILENAME_EXCED_RANGE    206
#define ERROR_NO_DATA                 232
#define WAIT_TIMEOUT                  258
#define ERROR_NO_MORE_ITEMS           259
#define STILL_ACTIVE                  259
#define ERROR_DIRECTORY               267
#define ERROR_NOT_OWNER               288
#define ERROR_PARTIAL_COPY            299
#define ERROR_INVALID_ADDRESS         487
#define ERROR_OPERATION_ABORTED       995
#define ERROR_IO_INCOMPLETE           996
#define ERROR_IO_PENDING              997
#define ERROR_NOACCESS                998
#define ERROR_MR_MID_NOT_FOUND        317
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815
#define ERROR_NETNAME_DELETED         64
#define ERROR_NO_UNICODE_TRANSLATION  1113
#define ERROR_CONNECTION_REFUSED      1225
#define ERROR_CONNECTION_ABORTED      1236
#define ERROR_TIMEOUT                 1460

// Winsock error codes.
#define WSAEINTR           10004
#define WSAEBADF           10009
#define WSAEACCES          10013
#define WSAEFAULT          10014
#define WSAEINVAL          10022
#define WSAEMFILE          10024
#define WSAEWOULDBLOCK     10035
#define WSAEINPROGRESS     10036
#define WSAEALREADY        10037
#define WSAENOTSOCK        10038
#define WSAEDESTADDRREQ    10039
#define WSAEMSGSIZE        10040
#define WSAEPROTOTYPE      10041
#define WSAENOPROTOOPT     10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP      10045
#define WSAEPFNOSUPPORT    10046
#define WSAEAFNOSUPPORT    10047
#define WSAEADDRINUSE      10048
#define WSAEADDRNOTAVAIL   10049
#define WSAENETDOWN        10050
#define WSAENETUNREACH     10051
#define WSAENETRESET       10052
#define WSAECONNABORTED    10053
#define WSAECONNRESET      10054
#define WSAENOBUFS         10055
#define WSAEISCONN         10056
#define WSAENOTCONN        10057
#define WSAESHUTDOWN       10058
#define WSAETOOMANYREFS    10059
#define WSAETIMEDOUT       10060
#define WSAECONNREFUSED    10061
#define WSAELOOP           10062
#define WSAENAMETOOLONG    10063
#define WSAEHOSTDOWN       10064
#define WSAEHOSTUNREACH    10065
#define WSAENOTEMPTY       10066
#define WSAEPROCLIM        10067
#define WSASYSNOTREADY     10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED  10093
#define WSAEDISCON         10101
#define WSAHOST_NOT_FOUND  11001
#define WSATRY_AGAIN       11002
#define WSANO_RECOVERY     11003
#define WSANO_DATA         11004

// The record of a positioned or overlapped operation (documented layout;
// the offset words stand where Windows keeps its union with a pointer).
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32, "documented layout");

// What a kernel object is created with (documented layout). The file calls
// give the descriptor a meaning of their own (zlv_w32_file.h); elsewhere it
// is accepted and ignored.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// The error model: errno carries every code. A Windows code set here is
// stored as its errno equivalent when one exists, else tagged in errno.
DWORD GetLastError(void);
void SetLastError(DWORD err);
int WSAGetLastError(void);
void WSASetLastError(int err);

// Translations used by the rest of the layer and by zlv_strerror.
DWORD w32_file_error_from_errno(int e);
int w32_socket_error_from_errno(int e);
int w32_errno_from_error(DWORD err); // 0 when the code has no errno equivalent
// The text of a code as the system would give it (Linux strerror text of
// the equivalent condition); returns the bytes written, without terminator.
size_t w32_error_text(DWORD err, char *buf, size_t size);

// FormatMessage.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS  0x00000200u
#define FORMAT_MESSAGE_FROM_STRING     0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE    0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM     0x00001000u
#define LANG_NEUTRAL                   0x00
#define LANG_ENGLISH                   0x09
#define SUBLANG_DEFAULT                0x01
#define SUBLANG_ENGLISH_US             0x01
#define MAKELANGID(p, s)               ((((WORD) (s)) << 10) | (WORD) (p))

// Message texts: only FORMAT_MESSAGE_FROM_SYSTEM with IGNORE_INSERTS into a
// caller's buffer is served; the language is accepted for English (United
// States) and neutral. Returns the characters written without the zero.
DWORD FormatMessageA(DWORD flags, const void *source, DWORD id, DWORD lang, char *buf, DWORD size,
                     void *args);

// Standard handles and console writes.
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE h);
BOOL WriteConsoleBytes(HANDLE h, const void *buf, DWORD n, DWORD *written);
BOOL CloseHandle(HANDLE h);
// A file handle carries a Linux descriptor; these convert both ways.
// w32_fd_from_handle answers -1 for the null, invalid and object handles.
HANDLE w32_handle_from_fd(int fd);
int w32_fd_from_handle(HANDLE h);

// Kernel objects that are not one descriptor (searches, mappings, ...) are
// heap records starting with this header; their handles are tagged so that
// they never look like a descriptor, and CloseHandle calls `close`, which
// releases the record.
struct w32_object_t {
    uint32_t magic;
    BOOL (*close)(w32_object_t *obj);
};
#define W32_OBJECT_MAGIC 0x6f766c7au
HANDLE w32_handle_from_object(w32_object_t *obj);
// nullptr when the handle is no live object of the layer.
w32_object_t *w32_object_from_handle(HANDLE h);

// Process and thread identity.
DWORD GetCurrentProcessId(void);
DWORD GetCurrentThreadId(void);
void Sleep(DWORD ms);
BOOL SwitchToThread(void);

// The C runtime's generator: 15-bit results, as the program's formula expects.
#define W32_RAND_MAX 0x7fff
int w32_rand(void);
void w32_srand(unsigned seed);
