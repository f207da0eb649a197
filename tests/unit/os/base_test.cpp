// base_test.cpp -- the stand-in layer's base: the errno error model with its
// file and socket contexts and tagged codes, the message texts as
// FormatMessageA and zlv_strerror give them, object handles, standard-handle
// writes and the C runtime's rand sequence.
#include "core/zlv_core.h"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// zlv_strerror returns the end of what it wrote, so the text is built from the two pointers and
// needs no terminator. A size above 256 would overrun the local buffer.
std::string
strerror_text(zlv_err_t err, size_t size = 256)
{
    u_char buf[256];
    u_char *end = zlv_strerror(err, buf, size);
    return std::string((char *) buf, (size_t) (end - buf));
}

// Codes of both families pass through SetLastError here, as file code may also store a socket
// code. Each must read back unchanged, including pairs with the same meaning such as
// ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS.
TEST(ErrorModel, FileCodesRoundTrip)
{
    struct {
        DWORD code;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND},
        {ERROR_PATH_NOT_FOUND},
        {ERROR_ACCESS_DENIED},
        {ERROR_NO_MORE_FILES},
        {ERROR_FILE_EXISTS},
        {ERROR_ALREADY_EXISTS},
        {ERROR_DISK_FULL},
        {ERROR_IO_PENDING},
        {ERROR_OPERATION_ABORTED},
        {ERROR_NO_UNICODE_TRANSLATION},
        {ERROR_INSUFFICIENT_BUFFER},
        {ERROR_NO_DATA},
        {WAIT_TIMEOUT},
        {ERROR_DIRECTORY},
        {WSAECONNREFUSED},
        {WSAEWOULDBLOCK},
        {WSAECONNRESET},
        {WSAETIMEDOUT},
    };
    for (auto &c : cases) {
        SetLastError(c.code);
        EXPECT_EQ(GetLastError(), c.code) << c.code;
    }
    // Zero must clear the error, including a tagged code left by the loop.
    SetLastError(0);
    EXPECT_EQ(GetLastError(), 0u);
}

// The same round trip through the socket calls. ERROR_IO_PENDING and the other ERROR_ codes belong
// here too, since overlapped socket operations report them.
TEST(ErrorModel, SocketCodesRoundTrip)
{
    int cases[] = {WSAEWOULDBLOCK,   WSAECONNREFUSED,      WSAECONNRESET,
                   WSAECONNABORTED,  WSAETIMEDOUT,         WSAEADDRINUSE,
                   WSAEINTR,         WSAHOST_NOT_FOUND,    ERROR_OPERATION_ABORTED,
                   ERROR_IO_PENDING, ERROR_NETNAME_DELETED};
    for (int c : cases) {
        WSASetLastError(c);
        EXPECT_EQ(WSAGetLastError(), c) << c;
    }
}

// Code that reads errno directly must see the native value, so a code with an exact counterpart is
// stored as that counterpart and not as a tagged number.
TEST(ErrorModel, CodeWithErrnoEquivalentIsStoredAsErrno)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
    WSASetLastError(WSAECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ErrorModel, CodeWithoutEquivalentSurvivesBothContexts)
{
    // A tagged code does not depend on the context: both readers return it as it was stored.
    SetLastError(ERROR_IO_PENDING);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_IO_PENDING);
    EXPECT_EQ(WSAGetLastError(), ERROR_IO_PENDING);

    // 3 reads back as 2 through errno, so it must stay tagged.
    SetLastError(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
}

TEST(ErrorModel, ErrnoReadByContext)
{
    // One errno value can mean different codes to file and socket callers. EAGAIN reads as
    // ERROR_NO_DATA through GetLastError but as WSAEWOULDBLOCK through WSAGetLastError, and EPIPE
    // differs as well.
    struct {
        int e;
        DWORD file;
        int sock;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {EAGAIN, ERROR_NO_DATA, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK, WSAEWOULDBLOCK},
        {ECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET, WSAECONNRESET},
        {EPIPE, ERROR_BROKEN_PIPE, WSAECONNRESET},
        {ECANCELED, ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED},
        {EINTR, WSAEINTR, WSAEINTR},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
    };
    for (auto &c : cases) {
        errno = c.e;
        EXPECT_EQ(GetLastError(), c.file) << c.e;
        // Set again, so the socket reading does not depend on what the first reading or its check
        // did to errno.
        errno = c.e;
        EXPECT_EQ(WSAGetLastError(), c.sock) << c.e;
    }
}

TEST(ErrorModel, ConnectionRefusedIs10061)
{
    errno = ECONNREFUSED;
    // The literal number pins the value itself; comparing with the constant alone would pass even
    // if the constant were wrong.
    EXPECT_EQ(WSAGetLastError(), 10061);
    EXPECT_EQ(zlv_socket_errno, (zlv_err_t) ZLV_ECONNREFUSED);
}

TEST(ErrorText, StrerrorTexts)
{
    // The file-not-found and path-not-found codes share one text, since both map to ENOENT. The
    // last two codes have no errno counterpart and need texts of their own.
    struct {
        zlv_err_t err;
        const char *text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "No such file or directory"},
        {ERROR_PATH_NOT_FOUND, "No such file or directory"},
        {ERROR_ACCESS_DENIED, "Permission denied"},
        {ERROR_FILE_EXISTS, "File exists"},
        {ERROR_NO_UNICODE_TRANSLATION, "Invalid or incomplete multibyte or wide character"},
        {WSAECONNREFUSED, "Connection refused"},
        {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
        {WSAETIMEDOUT, "Connection timed out"},
        {ERROR_NO_MORE_FILES, "There are no more files"},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(strerror_text(c.err), c.text) << c.err;
    }
}

TEST(ErrorText, FormatMessageEndsWithPeriodAndLineEnd)
{
    char buf[128];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, sizeof(buf), nullptr);
    // The returned count leaves out the terminator. The line end is part of the system message
    // format, and zlv_strerror has to strip it together with the period.
    EXPECT_EQ(std::string(buf, n), "No such file or directory.\r\n");

    // The full text takes 28 bytes and cannot fit into 10. The call must return 0 and set an error
    // instead of cutting the text short.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 54321, 0, buf, 128, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_MR_MID_NOT_FOUND);
}

TEST(ErrorText, UnknownCodeReportsTheLookupError)
{
    // 317 is ERROR_MR_MID_NOT_FOUND, the error of the failed lookup; the unknown code 54321 itself
    // does not appear in the text.
    EXPECT_EQ(strerror_text(54321), "FormatMessage() error:(317)");
}

TEST(ErrorText, SizeZeroWritesNothingAndSmallBufferStaysBounded)
{
    // Seven x characters and a terminator, so that any byte written beyond the given size shows
    // up.
    u_char buf[8] = "xxxxxxx";
    EXPECT_EQ(zlv_strerror(2, buf, 0), buf);
    EXPECT_EQ(buf[0], 'x');

    // With size 5 only indexes 0 to 4 may change, so index 5 must still hold its x.
    u_char *end = zlv_strerror(2, buf, 5);
    EXPECT_LE(end - buf, 5);
    EXPECT_EQ(buf[5], 'x');
}

TEST(ErrorText, InLogLine)
{
    // The number in the log line is the code as passed, not the errno behind it: 183 is printed as
    // 183 although its text is that of EEXIST.
    struct {
        zlv_err_t err;
        const char *text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, " (2: No such file or directory)"},
        {WSAECONNREFUSED, " (10061: Connection refused)"},
        {ERROR_ALREADY_EXISTS, " (183: File exists)"},
    };
    for (auto &c : cases) {
        u_char buf[256];
        u_char *p = zlv_log_errno(buf, buf + sizeof(buf), c.err);
        EXPECT_EQ(std::string((char *) buf, (size_t) (p - buf)), c.text);
    }
}

TEST(Rand, RuntimeSequence)
{
    w32_srand(1);
    // Fixed values make any change in the generator visible, even one that still looks random.
    int expect[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    for (int e : expect) {
        EXPECT_EQ(w32_rand(), e);
    }
    // Seeding again must restart the sequence, so its first value returns.
    w32_srand(1);
    EXPECT_EQ(w32_rand(), 41);
}

TEST(Rand, StaysWithinFifteenBits)
{
    w32_srand(12345);
    // ASSERT rather than EXPECT, so a broken generator stops at its first bad value instead of
    // printing up to a thousand failures.
    for (int i = 0; i < 1000; i++) {
        int r = w32_rand();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, W32_RAND_MAX);
    }
    // zlv_random is checked only for its sign here; its upper bound is not tested.
    for (int i = 0; i < 100; i++) {
        ASSERT_GE(zlv_random(), 0);
    }
}

TEST(Handles, DescriptorHandlesAndInvalid)
{
    // Descriptor 0 must survive the trip while a null handle gives -1, so the handle for 0 cannot
    // itself be null.
    EXPECT_EQ(w32_fd_from_handle(w32_handle_from_fd(0)), 0);
    EXPECT_EQ(w32_fd_from_handle(w32_handle_from_fd(7)), 7);
    EXPECT_EQ(w32_fd_from_handle(INVALID_HANDLE_VALUE), -1);
    EXPECT_EQ(w32_fd_from_handle(nullptr), -1);
    EXPECT_EQ(w32_handle_from_fd(-1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(w32_object_from_handle(w32_handle_from_fd(3)), nullptr);
    EXPECT_EQ(w32_object_from_handle(INVALID_HANDLE_VALUE), nullptr);

    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

// Counts the calls of count_close, so that the test can tell one close from none or several.
int closed_objects;

// Frees nothing, because the object it is given lives on the test's stack.
BOOL
count_close(w32_object_t *obj)
{
    closed_objects++;
    return TRUE;
}

// An object handle is told from a descriptor handle by the magic number in the object. CloseHandle
// must run the object's own close operation exactly once and leave the object unrecognizable,
// which can be checked because its memory is still in scope.
TEST(Handles, ObjectHandlesCloseThroughTheirOperation)
{
    w32_object_t obj = {W32_OBJECT_MAGIC, count_close};
    HANDLE h = w32_handle_from_object(&obj);
    EXPECT_EQ(w32_fd_from_handle(h), -1);
    EXPECT_EQ(w32_object_from_handle(h), &obj);

    // Reset here, so that the count is right even when the tests are repeated in one process.
    closed_objects = 0;
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(closed_objects, 1);
    // A stale handle is no object any more.
    EXPECT_EQ(w32_object_from_handle(h), nullptr);
}

TEST(Console, WritesAllBytesToTheHandle)
{
    // The text is far smaller than a pipe's capacity, so the write completes before anything reads
    // the other end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HANDLE w = w32_handle_from_fd(fds[1]);

    char text[] = "zelva: [warn] hello\r\n";
    EXPECT_EQ(zlv_write_console(w, text, sizeof(text) - 1), (ssize_t) sizeof(text) - 1);

    // Zeroed, because read adds no terminator and the comparison below needs one.
    char got[64] = {};
    ASSERT_EQ(read(fds[0], got, sizeof(got)), (ssize_t) sizeof(text) - 1);
    EXPECT_STREQ(got, text);

    // Closing the handle closes the descriptor behind it, so only the read end is left for
    // close().
    EXPECT_TRUE(CloseHandle(w));
    close(fds[0]);

    EXPECT_EQ(zlv_write_console(INVALID_HANDLE_VALUE, text, 3), -1);
}

TEST(Console, StandardHandles)
{
    EXPECT_EQ(w32_fd_from_handle(GetStdHandle(STD_INPUT_HANDLE)), 0);
    EXPECT_EQ(w32_fd_from_handle(zlv_stdout), 1);
    EXPECT_EQ(w32_fd_from_handle(zlv_stderr), 2);
    // An unknown number must give the invalid handle, not one of the three standard ones.
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
}

TEST(Alloc, AllocCallocAndAligned)
{
    zlv_log_t log = {};
    log.log_level = ZLV_LOG_EMERG;

    // The memory is checked byte by byte, as a fresh block could hold old contents if the clearing
    // were lost.
    u_char *p = (u_char *) zlv_calloc(100, &log);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(p[i], 0);
    }
    zlv_free(p);

    // 100 is not a multiple of most of these alignments, so the size must not need rounding by the
    // caller. An alignment of 4 is below the pointer size on 64-bit systems, which posix_memalign
    // alone would refuse.
    for (size_t a : {4u, 8u, 16u, 64u, 4096u}) {
        void *q = zlv_memalign(a, 100, &log);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ((uintptr_t) q % a, 0u) << a;
        // Aligned blocks go back through the same zlv_free as ordinary ones.
        zlv_free(q);
    }
}

} // namespace
