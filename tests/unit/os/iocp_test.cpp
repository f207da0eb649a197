// iocp_test.cpp -- the completion engine of the stand-in layer: one packet
// per operation (also for one that finished at once, unless the socket
// skips those completions), pending operations
// carried out when the socket becomes ready, 995 for what a close or
// CancelIo ends (and for packets of a closed socket not yet taken),
// AcceptEx into the pre-created socket's number with and without a first
// read, and the overlapped operations of the connection I/O table on top.
#include <atomic>
#include <thread>

#include "io_fixture.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/winapi/zlv_w32_iocp.h"

using namespace zlv_io_test;

namespace {

struct packet_t {
    BOOL ok;
    DWORD err;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *ovlp;
};

// Sends `text` from the pair's one end and waits until the other has it.
void
arrive(tcp_pair_t &p, const char *text)
{
    send_all(p.a, text);
    int want = (int) strlen(text);
    int nread = 0;
    while (nread < want) {
        ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
    }
}

packet_t
take(HANDLE port, DWORD ms)
{
    packet_t p{};
    p.ok = GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.ovlp, ms);
    p.err = p.ok ? 0 : GetLastError();
    return p;
}

class IocpTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        platform_defaults();
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
    }

    void
    TearDown() override
    {
        EXPECT_TRUE(CloseHandle(port));
    }

    void
    associate(zlv_socket_t s, ULONG_PTR key)
    {
        ASSERT_EQ(CreateIoCompletionPort((HANDLE) s, port, key, 0), port);
    }

    // Associated in the mode that queues nothing for what succeeds at once.
    void
    associate_skipping(zlv_socket_t s, ULONG_PTR key)
    {
        ASSERT_TRUE(
            SetFileCompletionNotificationModes((HANDLE) s, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
        associate(s, key);
    }

    // A small overlapped read that stays pending on a socket with no data,
    // for the tests that end it some other way.
    struct pending_read_t {
        char buf[4];
        WSABUF wb{sizeof(buf), buf};
        DWORD got = 0;
        DWORD flags = 0;
        OVERLAPPED ov{};
    };

    void
    post_read(zlv_socket_t s, pending_read_t &r)
    {
        ASSERT_EQ(WSARecv(s, &r.wb, 1, &r.got, &r.flags, &r.ov, nullptr), SOCKET_ERROR);
    }

    HANDLE port = nullptr;
};

TEST_F(IocpTest, ImmediateSuccessStillQueuesItsCompletion)
{
    tcp_pair_t p;
    associate(p.b, 7);
    ASSERT_NO_FATAL_FAILURE(arrive(p, "hello"));

    char buf[16];
    WSABUF wb{sizeof(buf), buf};
    DWORD got = 0, flags = 0;
    OVERLAPPED ov{};

    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &ov, nullptr), 0) << "finished at once";
    EXPECT_EQ(got, 5u);

    packet_t k = take(port, 0);
    EXPECT_TRUE(k.ok);
    EXPECT_EQ(k.bytes, 5u);
    EXPECT_EQ(k.key, 7u);
    EXPECT_EQ(k.ovlp, &ov);

    // Exactly one packet.
    packet_t none = take(port, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.ovlp, nullptr);
    EXPECT_EQ(none.err, (DWORD) WAIT_TIMEOUT);
}

// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: what succeeds within its call is
// reported by the call alone; what is pending or fails later still
// completes through the port. The mode may be set before the association
// and ends with the socket.
TEST_F(IocpTest, SkipModeQueuesNothingForWhatSucceedsAtOnce)
{
    tcp_pair_t p;
    ASSERT_NO_FATAL_FAILURE(associate_skipping(p.b, 3));

    // A read and a send that finish at once.
    ASSERT_NO_FATAL_FAILURE(arrive(p, "hello"));

    char buf[16];
    WSABUF wb{sizeof(buf), buf};
    DWORD got = 0, flags = 0;
    OVERLAPPED rov{};
    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &rov, nullptr), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(rov.Internal, 0u);
    EXPECT_EQ(rov.InternalHigh, 5u);

    char msg[] = "reply";
    WSABUF sb{5, msg};
    DWORD sent = 0;
    OVERLAPPED sov{};
    ASSERT_EQ(WSASend(p.b, &sb, 1, &sent, 0, &sov, nullptr), 0);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(recv_exactly(p.a, 5), "reply");

    EXPECT_EQ(take(port, 0).err, (DWORD) WAIT_TIMEOUT) << "no packet for either";

    DWORD bytes = 0;
    EXPECT_TRUE(WSAGetOverlappedResult(p.b, &rov, &bytes, FALSE, &flags));
    EXPECT_EQ(bytes, 5u);

    // A pending read still completes, with its data or with its error.
    pending_read_t r;
    ASSERT_NO_FATAL_FAILURE(post_read(p.b, r));
    send_all(p.a, "late");
    packet_t k = take(port, 5000);
    EXPECT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &r.ov);
    EXPECT_EQ(k.key, 3u);
    EXPECT_EQ(k.bytes, 4u);

    pending_read_t r2;
    ASSERT_NO_FATAL_FAILURE(post_read(p.b, r2));
    p.reset_a();
    k = take(port, 5000);
    EXPECT_EQ(k.ovlp, &r2.ov);
    EXPECT_EQ(k.err, (DWORD) ERROR_NETNAME_DELETED);

    // A failure at once queues nothing, as without the mode.
    OVERLAPPED fov{};
    EXPECT_EQ(WSASend(p.b, &sb, 1, &sent, 0, &fov, nullptr), SOCKET_ERROR);
    EXPECT_NE(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(take(port, 0).err, (DWORD) WAIT_TIMEOUT);

    // The mode goes with the socket: a new socket of the same number gets
    // its packets again.
    int number = (int) p.b;
    zlv_close_socket(p.b);
    p.b = ZLV_INVALID_SOCKET;
    tcp_pair_t q;
    if ((int) q.b == number) {
        associate(q.b, 4);
        ASSERT_NO_FATAL_FAILURE(arrive(q, "x"));
        OVERLAPPED qov{};
        ASSERT_EQ(WSARecv(q.b, &wb, 1, &got, &flags, &qov, nullptr), 0);
        EXPECT_EQ(take(port, 0).ovlp, &qov);
    }
}

// After a read that took less than it asked for, the socket is known to be
// empty: the next read does not try the socket (that would only fail) but
// waits for epoll's report, which data that came meanwhile has caused, so
// its completion comes through the port. A read that filled its buffer
// leaves the next one tried at once.
TEST_F(IocpTest, ReadAfterAShortReadWaitsForTheReport)
{
    tcp_pair_t p;
    ASSERT_NO_FATAL_FAILURE(associate_skipping(p.b, 3));
    ASSERT_NO_FATAL_FAILURE(arrive(p, "hello"));

    char buf[8];
    WSABUF wb{sizeof(buf), buf};
    DWORD got = 0, flags = 0;
    OVERLAPPED ov{};
    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &ov, nullptr), 0) << "short, at once";
    EXPECT_EQ(got, 5u);

    struct step_t {
        const char *data;
        DWORD expect;
    };
    // Each one is a read posted after the previous read: short, then full.
    const step_t waits[] = {{"more", 4}, {"12345678", 8}};
    for (const step_t &st : waits) {
        SCOPED_TRACE(st.data);
        ASSERT_NO_FATAL_FAILURE(arrive(p, st.data));
        OVERLAPPED wov{};
        ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &wov, nullptr), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        packet_t k = take(port, 5000);
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.ovlp, &wov);
        EXPECT_EQ(k.bytes, st.expect);
        EXPECT_EQ(std::string(buf, st.expect), st.data);
    }

    // The last read filled its buffer: this one is tried and finishes at once.
    ASSERT_NO_FATAL_FAILURE(arrive(p, "x"));
    OVERLAPPED xov{};
    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &xov, nullptr), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(take(port, 0).err, (DWORD) WAIT_TIMEOUT);

    // Data and the end of the stream in one report: the short read that
    // takes the data leaves the end to the next read, which must still
    // complete, as there is no further report.
    OVERLAPPED dov{};
    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &dov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    send_all(p.a, "tail");
    p.close_a();
    packet_t k = take(port, 5000);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &dov);
    EXPECT_EQ(k.bytes, 4u);

    OVERLAPPED eov{};
    got = 99;
    if (WSARecv(p.b, &wb, 1, &got, &flags, &eov, nullptr) == 0) {
        EXPECT_EQ(got, 0u);
    } else {
        EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        k = take(port, 5000);
        ASSERT_TRUE(k.ok) << "the end of the stream must complete the read";
        EXPECT_EQ(k.ovlp, &eov);
        EXPECT_EQ(k.bytes, 0u);
    }
}

TEST_F(IocpTest, SkipModeRefusesWhatIsNoSocketAndUnknownBits)
{
    EXPECT_FALSE(SetFileCompletionNotificationModes((HANDLE) (uintptr_t) 999999,
                                                    FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

    tcp_pair_t p;
    EXPECT_FALSE(SetFileCompletionNotificationModes((HANDLE) p.b, 0x4));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetFileCompletionNotificationModes((HANDLE) p.b, FILE_SKIP_SET_EVENT_ON_HANDLE));
}

TEST_F(IocpTest, PendingReadCompletesWhenDataArrives)
{
    tcp_pair_t p;
    associate(p.b, 1);

    char buf[16];
    WSABUF wb{sizeof(buf), buf};
    DWORD got = 0, flags = 0;
    OVERLAPPED ov{};

    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(ov.Internal, (ULONG_PTR) W32_STATUS_PENDING);
    EXPECT_EQ(take(port, 0).err, (DWORD) WAIT_TIMEOUT);

    send_all(p.a, "late data");

    packet_t k = take(port, 5000);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &ov);
    EXPECT_EQ(k.bytes, 9u);
    EXPECT_EQ(std::string(buf, 9), "late data");

    DWORD bytes = 0;
    EXPECT_TRUE(WSAGetOverlappedResult(p.b, &ov, &bytes, FALSE, &flags));
    EXPECT_EQ(bytes, 9u);
}

TEST_F(IocpTest, ReadySocketIsServedWhilePacketsKeepComing)
{
    // A steady stream of packets (here posted ones; in a server, operations
    // that finish at once) must not keep a socket that became ready from
    // being served until the stream stops.
    tcp_pair_t p;
    associate(p.b, 1);

    pending_read_t r;
    post_read(p.b, r);
    ASSERT_NO_FATAL_FAILURE(arrive(p, "data"));

    OVERLAPPED posted{};
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 9, &posted));

    int taken = 0;
    for (;;) {
        packet_t k = take(port, 5000);
        ASSERT_TRUE(k.ok);
        if (k.ovlp == &r.ov) {
            EXPECT_EQ(k.bytes, 4u);
            break;
        }
        ASSERT_EQ(k.ovlp, &posted);
        ASSERT_LT(++taken, 1000) << "the ready socket was never served";
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 9, &posted));
    }
    // The packet still queued from the stream.
    EXPECT_EQ(take(port, 0).ovlp, &posted);
}

TEST_F(IocpTest, ReadsOfOneSocketCompleteInOrder)
{
    tcp_pair_t p;
    associate(p.b, 1);

    char b1[3], b2[3];
    WSABUF w1{3, b1}, w2{3, b2};
    DWORD got, flags = 0;
    OVERLAPPED o1{}, o2{};

    ASSERT_EQ(WSARecv(p.b, &w1, 1, &got, &flags, &o1, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSARecv(p.b, &w2, 1, &got, &flags, &o2, nullptr), SOCKET_ERROR);

    send_all(p.a, "abcdef");

    packet_t k1 = take(port, 5000);
    packet_t k2 = take(port, 5000);
    EXPECT_EQ(k1.ovlp, &o1);
    EXPECT_EQ(k2.ovlp, &o2);
    EXPECT_EQ(std::string(b1, 3), "abc");
    EXPECT_EQ(std::string(b2, 3), "def");
}

TEST_F(IocpTest, CloseEndsPendingOperationsWith995)
{
    tcp_pair_t p;
    associate(p.b, 1);

    pending_read_t r;
    ASSERT_NO_FATAL_FAILURE(post_read(p.b, r));

    p.close_b();

    packet_t k = take(port, 1000);
    EXPECT_FALSE(k.ok);
    EXPECT_EQ(k.ovlp, &r.ov);
    EXPECT_EQ(k.err, (DWORD) ERROR_OPERATION_ABORTED);
}

// A completion not yet taken when its socket closes must not reach the
// record the connection is reused for.
TEST_F(IocpTest, UntakenPacketsOfAClosedSocketBecome995)
{
    tcp_pair_t p;
    associate(p.b, 1);
    ASSERT_NO_FATAL_FAILURE(arrive(p, "xy"));

    char buf[4];
    WSABUF wb{sizeof(buf), buf};
    DWORD got, flags = 0;
    OVERLAPPED ov{};
    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &ov, nullptr), 0);

    p.close_b();

    packet_t k = take(port, 0);
    EXPECT_FALSE(k.ok);
    EXPECT_EQ(k.ovlp, &ov);
    EXPECT_EQ(k.err, (DWORD) ERROR_OPERATION_ABORTED);
}

TEST_F(IocpTest, ReadyCompletionsAreTakenInOneGo)
{
    tcp_pair_t p, q;
    associate(p.b, 1);
    associate(q.b, 2);

    // Two sends that finish at once and one read that waits.
    char out[2] = {'a', 'b'};
    WSABUF ob{sizeof(out), out};
    DWORD sent;
    OVERLAPPED s1{}, s2{}, r1{};
    ASSERT_EQ(WSASend(p.b, &ob, 1, &sent, 0, &s1, nullptr), 0);
    ASSERT_EQ(WSASend(q.b, &ob, 1, &sent, 0, &s2, nullptr), 0);
    char in[4];
    WSABUF ib{sizeof(in), in};
    DWORD got, flags = 0;
    ASSERT_EQ(WSARecv(q.b, &ib, 1, &got, &flags, &r1, nullptr), SOCKET_ERROR);

    static OVERLAPPED_ENTRY e[8];
    ULONG n = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 8, &n, 1000, FALSE));
    ASSERT_EQ(n, 2u) << "both finished sends, in their order";
    EXPECT_EQ(e[0].lpOverlapped, &s1);
    EXPECT_EQ(e[0].lpCompletionKey, 1u);
    EXPECT_EQ(e[0].dwNumberOfBytesTransferred, 2u);
    EXPECT_EQ(e[0].Internal, 0u);
    EXPECT_EQ(e[1].lpOverlapped, &s2);

    // The read completes once data comes; nothing else is there.
    send_all(q.a, "xyz");
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 8, &n, 1000, FALSE));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(e[0].lpOverlapped, &r1);
    EXPECT_EQ(e[0].dwNumberOfBytesTransferred, 3u);

    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 8, &n, 0, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD) WAIT_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 0, &n, 0, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(IocpTest, EntriesOfASocketClosedBeforeTheyAreReachedBecome995)
{
    tcp_pair_t p, q;
    associate(p.b, 1);
    associate(q.b, 1);

    char out[1] = {'a'};
    WSABUF ob{sizeof(out), out};
    DWORD sent;
    OVERLAPPED s1{}, s2{}, s3{};
    ASSERT_EQ(WSASend(p.b, &ob, 1, &sent, 0, &s1, nullptr), 0);
    ASSERT_EQ(WSASend(q.b, &ob, 1, &sent, 0, &s2, nullptr), 0);
    ASSERT_EQ(WSASend(p.b, &ob, 1, &sent, 0, &s3, nullptr), 0);

    static OVERLAPPED_ENTRY e[8];
    ULONG n = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 8, &n, 1000, FALSE));
    ASSERT_EQ(n, 3u);

    // Handling the first entry closes q.b, whose entry comes next; p.b's
    // entries stay as they were.
    q.close_b();
    EXPECT_EQ(e[0].Internal, 0u);
    EXPECT_EQ(e[1].lpOverlapped, &s2);
    EXPECT_EQ(e[1].Internal, (ULONG_PTR) ERROR_OPERATION_ABORTED);
    EXPECT_EQ(e[2].Internal, 0u);

    // Once the thread waits again, the old batch is no longer touched.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 8, &n, 0, FALSE));
    e[2].Internal = 0;
    p.close_b();
    EXPECT_EQ(e[2].Internal, 0u);
}

TEST_F(IocpTest, CancelIoEndsPendingOperationsWith995)
{
    tcp_pair_t p;
    associate(p.b, 1);

    pending_read_t r;
    ASSERT_NO_FATAL_FAILURE(post_read(p.b, r));

    EXPECT_TRUE(CancelIo((HANDLE) p.b));

    packet_t k = take(port, 1000);
    EXPECT_EQ(k.ovlp, &r.ov);
    EXPECT_EQ(k.err, (DWORD) ERROR_OPERATION_ABORTED);

    DWORD bytes;
    EXPECT_FALSE(WSAGetOverlappedResult(p.b, &r.ov, &bytes, FALSE, &r.flags));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
}

TEST_F(IocpTest, ResetReportsNetnameDeleted)
{
    tcp_pair_t p;
    associate(p.b, 1);

    pending_read_t r;
    ASSERT_NO_FATAL_FAILURE(post_read(p.b, r));

    p.reset_a();

    packet_t k = take(port, 5000);
    EXPECT_EQ(k.ovlp, &r.ov);
    EXPECT_EQ(k.err, (DWORD) ERROR_NETNAME_DELETED);

    DWORD bytes;
    EXPECT_FALSE(WSAGetOverlappedResult(p.b, &r.ov, &bytes, FALSE, &r.flags));
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// An overlapped send finishes only when all of it is taken, however long
// the reader needs.
TEST_F(IocpTest, LargeSendCompletesWhole)
{
    tcp_pair_t p;
    associate(p.b, 1);

    std::string big(8 * 1024 * 1024, 'm');
    for (size_t i = 0; i < big.size(); i += 4096) {
        big[i] = (char) ('a' + (i / 4096) % 26);
    }

    WSABUF wb[2]{{(ULONG) (big.size() / 2), big.data()},
                 {(ULONG) (big.size() / 2), big.data() + big.size() / 2}};
    DWORD sent = 0;
    OVERLAPPED ov{};

    int rc = WSASend(p.b, wb, 2, &sent, 0, &ov, nullptr);
    ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);

    std::string got;
    std::thread reader([&] { got = recv_exactly(p.a, big.size()); });

    packet_t k = take(port, 20000);
    reader.join();

    EXPECT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &ov);
    EXPECT_EQ(k.bytes, (DWORD) big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(IocpTest, PostedPacketsComeBackAsPosted)
{
    OVERLAPPED ov{};
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 42, 3, &ov));

    packet_t k = take(port, 0);
    EXPECT_TRUE(k.ok);
    EXPECT_EQ(k.bytes, 42u);
    EXPECT_EQ(k.key, 3u);
    EXPECT_EQ(k.ovlp, &ov);
}

TEST_F(IocpTest, PostFromAnotherThreadWakesTheWaiter)
{
    OVERLAPPED ov{};
    std::thread poster([&] {
        Sleep(50);
        PostQueuedCompletionStatus(port, 1, 2, &ov);
    });

    packet_t k = take(port, 10000);
    poster.join();

    EXPECT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &ov);
}

TEST_F(IocpTest, AssociationRules)
{
    tcp_pair_t p;
    associate(p.b, 1);

    EXPECT_EQ(CreateIoCompletionPort((HANDLE) p.b, port, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER) << "a socket has one association";

    EXPECT_EQ(w32_iocp_socket_port(p.b), port);
    EXPECT_EQ(w32_iocp_socket_port(p.a), nullptr);

    EXPECT_EQ(CreateIoCompletionPort((HANDLE) (uintptr_t) 999999, port, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

    HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(CloseHandle(other));

    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *ov;
    EXPECT_FALSE(GetQueuedCompletionStatus(other, &bytes, &key, &ov, 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE) << "a closed port";
}

// Without a port the result is collected with WSAGetOverlappedResult.
TEST_F(IocpTest, OverlappedResultOfAnUnassociatedSocket)
{
    tcp_pair_t p;

    char buf[8];
    WSABUF wb{sizeof(buf), buf};
    DWORD got, flags = 0;
    OVERLAPPED ov{};
    ASSERT_EQ(WSARecv(p.b, &wb, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    DWORD bytes = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(p.b, &ov, &bytes, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);

    std::thread writer([&] {
        Sleep(20);
        send_all(p.a, "waited");
    });
    EXPECT_TRUE(WSAGetOverlappedResult(p.b, &ov, &bytes, TRUE, &flags));
    writer.join();
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(std::string(buf, 6), "waited");
    EXPECT_EQ(take(port, 0).err, (DWORD) WAIT_TIMEOUT) << "no packet without an association";
}

// A zero-byte send completes once the socket can send: after its connect.
TEST_F(IocpTest, ZeroByteSendWaitsForTheConnect)
{
    zlv_in_port_t lport;
    zlv_socket_t ls = listen_loopback(&lport);

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    ASSERT_EQ(zlv_nonblocking(s), 0);
    associate(s, 2);
    w32_sockaddr_in sin = loopback(lport);
    int rc = w32_connect(s, (w32_sockaddr *) &sin, sizeof(sin));
    ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);

    WSABUF wb{0, nullptr};
    DWORD sent;
    OVERLAPPED ov{};
    rc = WSASend(s, &wb, 1, &sent, 0, &ov, nullptr);
    ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);

    packet_t k = take(port, 5000);
    EXPECT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &ov);
    EXPECT_EQ(k.key, 2u);
    EXPECT_EQ(k.bytes, 0u);

    zlv_close_socket(s);
    zlv_close_socket(ls);
}

TEST_F(IocpTest, ZeroByteSendOfARefusedConnectFails)
{
    zlv_in_port_t lport;
    zlv_socket_t ls = listen_loopback(&lport);
    zlv_close_socket(ls); // nobody listens there now

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    ASSERT_EQ(zlv_nonblocking(s), 0);
    associate(s, 2);
    w32_sockaddr_in sin = loopback(lport);
    int rc = w32_connect(s, (w32_sockaddr *) &sin, sizeof(sin));
    if (rc == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED) {
        zlv_close_socket(s);
        GTEST_SKIP() << "refused at once";
    }

    WSABUF wb{0, nullptr};
    DWORD sent;
    OVERLAPPED ov{};
    rc = WSASend(s, &wb, 1, &sent, 0, &ov, nullptr);

    if (rc == SOCKET_ERROR && WSAGetLastError() != WSA_IO_PENDING) {
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED) << "failed at once: no packet";
        EXPECT_EQ(take(port, 0).err, (DWORD) WAIT_TIMEOUT);
    } else {
        packet_t k = take(port, 5000);
        EXPECT_EQ(k.ovlp, &ov);
        EXPECT_EQ(k.err, (DWORD) ERROR_CONNECTION_REFUSED);
    }

    zlv_close_socket(s);
}

class AcceptExTest : public IocpTest {
  protected:
    void
    SetUp() override
    {
        IocpTest::SetUp();
        ls = listen_loopback(&lport);
        associate(ls, 0);

        // What WSAIoctl gives the platform start-up.
        DWORD n;
        GUID id = WSAID_ACCEPTEX;
        ASSERT_EQ(WSAIoctl(ls, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &acceptex,
                           sizeof(acceptex), &n, nullptr, nullptr),
                  0);
        id = WSAID_GETACCEPTEXSOCKADDRS;
        ASSERT_EQ(WSAIoctl(ls, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &sockaddrs,
                           sizeof(sockaddrs), &n, nullptr, nullptr),
                  0);
        ASSERT_EQ(acceptex, &AcceptEx);
        ASSERT_EQ(sockaddrs, &GetAcceptExSockaddrs);
    }

    void
    TearDown() override
    {
        zlv_close_socket(ls);
        IocpTest::TearDown();
    }

    static constexpr DWORD ADDR = sizeof(w32_sockaddr_in) + 16;

    zlv_socket_t ls = ZLV_INVALID_SOCKET;
    zlv_in_port_t lport = 0;
    LPFN_ACCEPTEX acceptex = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS sockaddrs = nullptr;
};

TEST_F(AcceptExTest, AcceptsIntoThePreCreatedSocketNumber)
{
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    associate(s, 1);

    char out[2 * ADDR];
    DWORD received = 0;
    OVERLAPPED ov{};

    BOOL rc = acceptex(ls, s, out, 0, ADDR, ADDR, &received, &ov);
    ASSERT_TRUE(rc || WSAGetLastError() == WSA_IO_PENDING);

    zlv_socket_t client = connect_loopback(lport);

    packet_t k = take(port, 5000);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.key, 0u) << "the listening socket's key";
    EXPECT_EQ(k.ovlp, &ov);
    EXPECT_EQ(k.bytes, 0u);

    // The number s is now the accepted connection.
    w32_sockaddr_in client_local{}, peer{};
    int len = sizeof(client_local);
    ASSERT_EQ(w32_getsockname(client, (w32_sockaddr *) &client_local, &len), 0);
    len = sizeof(peer);
    ASSERT_EQ(w32_getpeername(s, (w32_sockaddr *) &peer, &len), 0);
    EXPECT_EQ(peer.sin_port, client_local.sin_port);

    w32_sockaddr *local = nullptr, *remote = nullptr;
    int local_len = 0, remote_len = 0;
    sockaddrs(out, 0, ADDR, ADDR, &local, &local_len, &remote, &remote_len);
    ASSERT_EQ(remote_len, (int) sizeof(w32_sockaddr_in));
    ASSERT_EQ(local_len, (int) sizeof(w32_sockaddr_in));
    w32_sockaddr_in r, l;
    memcpy(&r, remote, sizeof(r));
    memcpy(&l, local, sizeof(l));
    EXPECT_EQ(r.sin_port, client_local.sin_port);
    EXPECT_EQ(w32_ntohs(l.sin_port), lport);

    // ... and it keeps its association: its own I/O completes under key 1.
    send_all(client, "after accept");
    char buf[32];
    WSABUF wb{sizeof(buf), buf};
    DWORD got, flags = 0;
    OVERLAPPED rov{};
    int r2 = WSARecv(s, &wb, 1, &got, &flags, &rov, nullptr);
    ASSERT_TRUE(r2 == 0 || WSAGetLastError() == WSA_IO_PENDING);
    packet_t k2 = take(port, 5000);
    EXPECT_TRUE(k2.ok);
    EXPECT_EQ(k2.key, 1u);
    EXPECT_EQ(k2.ovlp, &rov);
    EXPECT_EQ(std::string(buf, k2.bytes), "after accept");

    send_all(s, "reply");
    EXPECT_EQ(recv_exactly(client, 5), "reply");

    zlv_close_socket(client);
    zlv_close_socket(s);
}

TEST_F(AcceptExTest, WithAReceiveLengthItWaitsForTheFirstData)
{
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    associate(s, 1);

    constexpr DWORD RECV = 64;
    char out[RECV + 2 * ADDR];
    DWORD received = 0;
    OVERLAPPED ov{};

    BOOL rc = acceptex(ls, s, out, RECV, ADDR, ADDR, &received, &ov);
    ASSERT_TRUE(rc || WSAGetLastError() == WSA_IO_PENDING);

    zlv_socket_t client = connect_loopback(lport);
    EXPECT_EQ(take(port, 100).err, (DWORD) WAIT_TIMEOUT) << "connected, but no data yet";

    send_all(client, "GET / HTTP/1.0\r\n\r\n");

    packet_t k = take(port, 5000);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.key, 0u);
    EXPECT_EQ(k.bytes, 18u);
    EXPECT_EQ(std::string(out, 18), "GET / HTTP/1.0\r\n\r\n");

    w32_sockaddr *local, *remote;
    int local_len, remote_len;
    sockaddrs(out, RECV, ADDR, ADDR, &local, &local_len, &remote, &remote_len);
    EXPECT_EQ(remote_len, (int) sizeof(w32_sockaddr_in));
    EXPECT_EQ(remote->sa_family, W32_AF_INET);
    EXPECT_GE((char *) local, out + RECV);
    EXPECT_LE((char *) local + local_len, out + RECV + ADDR);
    EXPECT_GE((char *) remote, out + RECV + ADDR);
    EXPECT_LE((char *) remote + remote_len, out + RECV + 2 * ADDR);

    zlv_close_socket(client);
    zlv_close_socket(s);
}

// Waiting for the first data, the accept takes a connection only once its
// data is there: a client that resets before sending anything never
// reaches it, and the accept takes the next client.
TEST_F(AcceptExTest, ResetBeforeTheFirstDataLeavesTheAcceptToTheNext)
{
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    associate(s, 1);

    char out[16 + 2 * ADDR];
    DWORD received = 0;
    OVERLAPPED ov{};
    BOOL rc = acceptex(ls, s, out, 16, ADDR, ADDR, &received, &ov);
    ASSERT_TRUE(rc || WSAGetLastError() == WSA_IO_PENDING);

    zlv_socket_t gone = connect_loopback(lport);
    EXPECT_EQ(take(port, 100).err, (DWORD) WAIT_TIMEOUT);
    w32_linger l{1, 0};
    w32_setsockopt(gone, W32_SOL_SOCKET, W32_SO_LINGER, (const char *) &l, sizeof(l));
    zlv_close_socket(gone);

    zlv_socket_t client = connect_loopback(lport);
    send_all(client, "next");

    packet_t k = take(port, 5000);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.ovlp, &ov);
    EXPECT_EQ(k.key, 0u);
    EXPECT_EQ(std::string(out, k.bytes), "next");

    zlv_close_socket(client);
    zlv_close_socket(s);
}

TEST_F(AcceptExTest, ClosingTheListenerEndsItsAcceptsWith995)
{
    zlv_socket_t s1 = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    zlv_socket_t s2 = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    char out1[2 * ADDR], out2[2 * ADDR];
    DWORD received;
    OVERLAPPED o1{}, o2{};

    ASSERT_FALSE(acceptex(ls, s1, out1, 0, ADDR, ADDR, &received, &o1));
    ASSERT_FALSE(acceptex(ls, s2, out2, 0, ADDR, ADDR, &received, &o2));

    // Closing the socket accepted into ends that accept alone.
    zlv_close_socket(s2);
    packet_t k = take(port, 1000);
    EXPECT_EQ(k.ovlp, &o2);
    EXPECT_EQ(k.err, (DWORD) ERROR_OPERATION_ABORTED);

    zlv_close_socket(ls);
    ls = zlv_socket(W32_AF_INET, W32_SOCK_STREAM); // TearDown closes something

    k = take(port, 1000);
    EXPECT_EQ(k.ovlp, &o1);
    EXPECT_EQ(k.err, (DWORD) ERROR_OPERATION_ABORTED);

    zlv_close_socket(s1);
}

TEST_F(AcceptExTest, RefusesWhatCannotWork)
{
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    char out[2 * ADDR];
    DWORD received;
    OVERLAPPED ov{};

    EXPECT_FALSE(acceptex(ls, s, out, 0, 16, ADDR, &received, &ov)) << "address block too small";
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    EXPECT_FALSE(acceptex(s, ls, out, 0, ADDR, ADDR, &received, &ov)) << "not listening";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    EXPECT_FALSE(acceptex(ls, (SOCKET) 999999, out, 0, ADDR, ADDR, &received, &ov));
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    zlv_close_socket(s);
}

// The overlapped operations of the I/O table over the engine.
class OverlappedIoTest : public IocpTest {
  protected:
    void
    SetUp() override
    {
        IocpTest::SetUp();
        saved_port = zlv_iocp;
        saved_flags = zlv_event_flags;
        zlv_iocp = port;
        zlv_event_flags = ZLV_USE_IOCP_EVENT;
    }

    void
    TearDown() override
    {
        zlv_iocp = saved_port;
        zlv_event_flags = saved_flags;
        IocpTest::TearDown();
    }

    // What the method does with a completion of the I/O key.
    zlv_event_t *
    complete_one(DWORD ms = 5000)
    {
        packet_t k = take(port, ms);
        if (k.ovlp == nullptr) {
            return nullptr;
        }
        auto ovlp = (zlv_event_ovlp_t *) k.ovlp;
        zlv_event_t *ev = ovlp->event;
        ovlp->error = k.err;
        ev->complete = 1;
        ev->ready = 1;
        ev->available = (int32_t) k.bytes;
        return ev;
    }

    HANDLE saved_port = nullptr;
    zlv_uint_t saved_flags = 0;
    test_log_t tlog{ZLV_LOG_INFO};
};

TEST_F(OverlappedIoTest, ReadIsPostedThenCollected)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    u_char buf[32];

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    EXPECT_TRUE(tc.rev.active);
    EXPECT_FALSE(tc.rev.ready);
    EXPECT_EQ(w32_iocp_socket_port(p.b), port) << "associated on its first operation";

    // A second call while it runs posts nothing.
    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "second wsa post"));

    send_all(p.a, "request");
    EXPECT_EQ(complete_one(), &tc.rev);

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), 7);
    EXPECT_EQ(std::string((char *) buf, 7), "request");
    EXPECT_FALSE(tc.rev.complete);
    EXPECT_EQ(complete_one(50), nullptr) << "one packet for one read";
}

// The connection's socket skips the completions of what finishes at once:
// the bytes come back from the call, and `ready` stays for the next one.
TEST_F(OverlappedIoTest, ReadThatFinishesAtOnceGivesItsBytesAtOnce)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    ASSERT_NO_FATAL_FAILURE(arrive(p, "early"));

    u_char buf[32];
    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string((char *) buf, 5), "early");
    EXPECT_TRUE(tc.c.iocp_skip);
    EXPECT_TRUE(tc.rev.ready);
    EXPECT_FALSE(tc.rev.active);
    EXPECT_EQ(complete_one(50), nullptr);

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN) << "posted";
    EXPECT_FALSE(tc.rev.ready);
}

TEST_F(OverlappedIoTest, EndOfStreamIsZeroWithEof)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    u_char buf[8];

    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    p.close_a();
    EXPECT_EQ(complete_one(), &tc.rev);
    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(tc.rev.eof);
}

TEST_F(OverlappedIoTest, StoredErrorFailsTheRead)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    u_char buf[8];

    tc.rev.complete = 1;
    tc.rev.ovlp.error = ERROR_CONNECTION_ABORTED;
    EXPECT_EQ(zlv_overlapped_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_ERROR);
    EXPECT_TRUE(tc.rev.error);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ALERT, "WSARecv() failed (1236: "));
}

TEST_F(OverlappedIoTest, ChainSendLongerThanOneVectorGoesOnByItself)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    chain_maker_t cm;
    std::string expect;
    for (int i = 0; i < 100; i++) {
        std::string piece = "<" + std::to_string(i) + ">";
        cm.data(piece);
        expect += piece;
    }

    zlv_chain_t *in = cm.head;
    int calls = 0;

    for (;;) {
        zlv_chain_t *rest = zlv_overlapped_wsasend_chain(&tc.c, in, 0);
        ASSERT_NE(rest, ZLV_CHAIN_ERROR);
        calls++;
        if (rest == nullptr) {
            break;
        }
        in = rest;
        // The handler runs on the completion and calls again.
        ASSERT_EQ(complete_one(), &tc.wev) << "something must be posted after call " << calls;
    }

    EXPECT_EQ(calls, 1) << "64 and then 36 at once, nothing left to a completion";
    EXPECT_EQ(complete_one(50), nullptr);
    EXPECT_EQ(tc.c.sent, (zlv_off_t) expect.size());
    EXPECT_TRUE(tc.wev.ready);
    EXPECT_EQ(recv_exactly(p.a, expect.size()), expect);
}

TEST_F(OverlappedIoTest, ChainSendWithALimitKeepsReadyForTheNextCall)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    chain_maker_t cm;
    zlv_buf_t *b = cm.data("0123456789");

    // Sent at once, and the limit is used up: nothing posted, ready kept.
    EXPECT_EQ(zlv_overlapped_wsasend_chain(&tc.c, cm.head, 4), cm.head);
    EXPECT_EQ(b->pos, b->start + 4);
    EXPECT_TRUE(tc.wev.ready);
    EXPECT_EQ(complete_one(50), nullptr);

    // The next call sends the rest.
    EXPECT_EQ(zlv_overlapped_wsasend_chain(&tc.c, cm.head, 0), nullptr);
    EXPECT_EQ(complete_one(50), nullptr);
    EXPECT_EQ(recv_exactly(p.a, 10), "0123456789");
}

TEST_F(OverlappedIoTest, SingleSendCountsAtOnce)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    u_char msg[] = "+OK\r\n";

    EXPECT_EQ(zlv_overlapped_wsasend(&tc.c, msg, 5), 5);
    EXPECT_EQ(complete_one(50), nullptr);
    EXPECT_EQ(tc.c.sent, 5);
    EXPECT_EQ(recv_exactly(p.a, 5), "+OK\r\n");
}

TEST_F(OverlappedIoTest, ChainReadFillsTheOfferedRoom)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    chain_maker_t cm;
    zlv_buf_t *b1 = cm.room(3);
    zlv_buf_t *b2 = cm.room(8);

    EXPECT_EQ(zlv_overlapped_wsarecv_chain(&tc.c, cm.head, 0), ZLV_AGAIN);
    send_all(p.a, "upstream");
    ASSERT_EQ(complete_one(), &tc.rev);
    EXPECT_EQ(zlv_overlapped_wsarecv_chain(&tc.c, cm.head, 0), 8);
    EXPECT_EQ(std::string((char *) b1->last, 3), "ups");
    EXPECT_EQ(std::string((char *) b2->last, 5), "tream");
}

// A connect in progress is waited for without blocking: a zero-byte send
// completes once the socket can send, and the next chain send collects it
// (nothing) and posts the data.
TEST_F(OverlappedIoTest, ZeroByteSendTellsWhenAConnectIsDone)
{
    zlv_in_port_t lport;
    zlv_socket_t ls = listen_loopback(&lport);

    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    ASSERT_EQ(zlv_nonblocking(s), 0);
    w32_sockaddr_in sin = loopback(lport);
    int rc = w32_connect(s, (w32_sockaddr *) &sin, sizeof(sin));
    ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);

    test_conn_t tc(s, &tlog.log);
    // A connect that is done already answers at once.
    ssize_t n = zlv_overlapped_wsasend(&tc.c, nullptr, 0);
    if (n == ZLV_AGAIN) {
        ASSERT_EQ(complete_one(), &tc.wev);
        EXPECT_EQ(tc.wev.available, 0);
    } else {
        EXPECT_EQ(n, 0);
    }

    chain_maker_t cm;
    cm.data("GET / HTTP/1.0\r\n\r\n");
    zlv_chain_t *rest = zlv_overlapped_wsasend_chain(&tc.c, cm.head, 0);
    if (rest == cm.head) {
        // Collected 0 and posted: the data goes when the connect is done.
        ASSERT_EQ(complete_one(), &tc.wev);
        rest = zlv_overlapped_wsasend_chain(&tc.c, cm.head, 0);
    }
    EXPECT_EQ(rest, nullptr);

    zlv_socket_t server = w32_accept(ls, nullptr, nullptr);
    ASSERT_NE(server, ZLV_INVALID_SOCKET);
    EXPECT_EQ(recv_exactly(server, 18), "GET / HTTP/1.0\r\n\r\n");

    zlv_close_socket(server);
    zlv_close_socket(s);
    zlv_close_socket(ls);
}

} // namespace
