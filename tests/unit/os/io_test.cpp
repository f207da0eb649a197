// io_test.cpp -- the plain socket operations of the connection I/O table:
// how reads keep `ready`, `eof` and `available` truthful, how the chain
// send builds its vectors (64 pieces a call, adjacent memory in one piece,
// the limit, markers passed over) and the connection's error policy on a
// reset.
#include "io_fixture.h"

using namespace zlv_io_test;

namespace {

// Googletest builds a fresh fixture for each test and runs SetUp before its body, so log lines
// kept in `tlog` by one test can't satisfy or spoil the checks of another.
class IoTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        // Sets zlv_pagesize to 4096, the same figure that the send limit test subtracts by hand;
        // change the two together.
        platform_defaults();
    }

    // Has no debug bit in its level, so a test that counts debug lines makes a log of its own.
    test_log_t tlog{ZLV_LOG_INFO};
};

TEST_F(IoTest, ReadFillingTheBufferAsksWhatIsLeft)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    send_all(p.a, "0123456789");
    u_char buf[16];
    int nread = 0;
    // A finished send doesn't mean the bytes are readable at the other end yet. Without this wait
    // the first read of 4 could find fewer than 6 bytes left.
    while (nread < 10) {
        ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
    }

    // Unknown count (as after select): the full read asks FIONREAD.
    tc.rev.available = -1;
    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, 4), 4);
    EXPECT_TRUE(tc.rev.ready);
    // 10 bytes sent less the 4 just read.
    EXPECT_EQ(tc.rev.available, 6);

    // A known count is kept by the reader itself.
    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, 4), 4);
    EXPECT_TRUE(tc.rev.ready);
    EXPECT_EQ(tc.rev.available, 2);

    // A short read clears ready.
    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, sizeof(buf)), 2);
    EXPECT_FALSE(tc.rev.ready);
    EXPECT_EQ(tc.rev.available, 0);
    EXPECT_EQ(std::string((char *) buf, 2), "89");
}

TEST_F(IoTest, MoreThanAnnouncedLeavesNothingKnown)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    send_all(p.a, "abcde");
    int nread = 0;
    while (nread < 5) {
        ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
    }

    // Fewer than the 5 bytes really queued. Plain subtraction would give 3 - 5 = -2, a negative
    // count like the -1 that stands for unknown, so the reader has to stop at 0. It also clears
    // `ready`, although the buffer was filled.
    tc.rev.available = 3;
    u_char buf[5];
    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, sizeof(buf)), 5);
    EXPECT_EQ(tc.rev.available, 0);
    EXPECT_FALSE(tc.rev.ready);
}

TEST_F(IoTest, EndOfStreamAndWouldBlock)
{
    tcp_pair_t p;
    // On a blocking socket the first read below would wait forever, as nothing has been sent.
    ASSERT_EQ(zlv_nonblocking(p.b), 0);
    test_conn_t tc(p.b, &tlog.log);
    u_char buf[8];

    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    EXPECT_FALSE(tc.rev.ready);
    EXPECT_FALSE(tc.rev.eof);
    EXPECT_FALSE(tc.rev.error);

    p.close_a();
    // The read above cleared `ready` and no event loop runs here to set it again. Setting it by
    // hand also lets the check below show that the end of stream clears it.
    tc.rev.ready = 1;
    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(tc.rev.eof);
    EXPECT_FALSE(tc.rev.ready);
    EXPECT_FALSE(tc.rev.error);
}

// The single read answers the policy's verdict, the chain read fails.
TEST_F(IoTest, ResetUnderAPolicyThatIgnoresResets)
{
    struct {
        bool chain;
        ssize_t expect;
    } cases[] = {{false, 0}, {true, ZLV_ERROR}};

    for (auto &k : cases) {
        // A reset connection can't be used again, so each case gets its own pair.
        tcp_pair_t p;
        test_conn_t tc(p.b, &tlog.log);
        tc.c.log_error = ZLV_ERROR_IGNORE_ECONNRESET;

        // The socket `b` is blocking, so the read that follows waits for the reset to arrive and
        // needs no polling.
        p.reset_a();

        u_char buf[8];
        ssize_t n;
        if (k.chain) {
            chain_maker_t cm;
            cm.room(sizeof(buf));
            n = zlv_wsarecv_chain(&tc.c, cm.head, 0);
        } else {
            n = zlv_wsarecv(&tc.c, buf, sizeof(buf));
        }

        EXPECT_EQ(n, k.expect) << (k.chain ? "chain" : "single");
        // The same reset marks the event as failed only on the chain path; the single read returns
        // 0 and leaves `error` clear.
        EXPECT_EQ((bool) tc.rev.error, k.chain);
        EXPECT_FALSE(tlog.has(ZLV_LOG_INFO, "WSARecv() failed")) << "not logged under this policy";
    }
}

TEST_F(IoTest, ResetIsLoggedAtInfoUnderTheInfoPolicy)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.c.log_error = ZLV_ERROR_INFO;

    send_all(p.b, "unread by a");
    p.reset_a();

    u_char buf[8];
    EXPECT_EQ(zlv_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_ERROR);
    EXPECT_TRUE(tc.rev.error);
    // 10054 is WSAECONNRESET. The match stops at the colon because the message text after it comes
    // from the system.
    EXPECT_TRUE(tlog.has(ZLV_LOG_INFO, "WSARecv() failed (10054: "));
}

TEST_F(IoTest, ChainReadJoinsAdjacentRoomAndKeepsTheLimit)
{
    u_char mem[32];
    chain_maker_t cm;
    cm.room(4);
    // Two pieces of one block: the second starts where the first ends.
    zlv_buf_t *b1 = cm.room(0);
    // room(0) made a tiny allocation that `cm` still owns and frees. Only the buffer's pointers
    // move to `mem`, which must outlive the chain's use.
    b1->start = b1->pos = b1->last = mem;
    b1->end = mem + 8;
    zlv_buf_t *b2 = cm.room(0);
    b2->start = b2->pos = b2->last = mem + 8;
    b2->end = mem + 16;

    WSABUF bufs[ZLV_IOVS];
    zlv_wsabufs_t vec = {bufs, 0, ZLV_IOVS};

    // A limit of 0 means no limit: 4 + 8 + 8 = 20 bytes, with the two pieces of `mem` joined into
    // one entry of 16.
    EXPECT_EQ(zlv_wsarecv_vector(&vec, cm.head, 0), 20u);
    ASSERT_EQ(vec.count, 2u);
    EXPECT_EQ(bufs[0].len, 4u);
    EXPECT_EQ(bufs[1].len, 16u);
    EXPECT_EQ(bufs[1].buf, (char *) mem);

    // The same vector is passed again with its old count of 2, so the call has to start filling
    // from the first entry. The limit of 10 leaves 10 - 4 = 6 bytes for the second entry and ends
    // inside `b1`.
    EXPECT_EQ(zlv_wsarecv_vector(&vec, cm.head, 10), 10u);
    ASSERT_EQ(vec.count, 2u);
    EXPECT_EQ(bufs[1].len, 6u);
}

TEST_F(IoTest, ChainReadFillsTheBuffersInOrder)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    send_all(p.a, "hello world");
    int nread = 0;
    while (nread < 11) {
        ASSERT_EQ(zlv_socket_nread(p.b, &nread), 0);
    }

    chain_maker_t cm;
    zlv_buf_t *b1 = cm.room(5);
    zlv_buf_t *b2 = cm.room(6);

    EXPECT_EQ(zlv_wsarecv_chain(&tc.c, cm.head, 0), 11);
    // The data is found at `last` because the chain read fills the memory but doesn't advance the
    // buffers; moving `last` is left to the caller.
    EXPECT_EQ(std::string((char *) b1->last, 5), "hello");
    EXPECT_EQ(std::string((char *) b2->last, 6), " world");
    EXPECT_TRUE(tc.rev.ready) << "a full read leaves ready";
    EXPECT_EQ(tc.rev.available, 0);
}

// The vector: which pieces of a chain go into one call.
TEST_F(IoTest, SendVectorCases)
{
    u_char block[64];
    for (int i = 0; i < 64; i++) {
        block[i] = (u_char) i;
    }

    struct piece_t {
        int from; // offset in block, -1 for the last-buffer mark
        int len;
    };
    // `counted` is the byte total the call returns and `lens` the length of each entry in order.
    // With a limit of 12, pieces of 10 and 10 that lie apart give entries of 10 and 2. A mark
    // between two adjacent pieces doesn't stop them from joining: 10 + 3 = 13.
    struct case_t {
        const char *name;
        std::vector<piece_t> pieces;
        zlv_off_t limit;
        zlv_off_t counted;
        std::vector<ULONG> lens;
    } cases[] = {
        {"adjacent pieces share one entry", {{0, 10}, {10, 5}}, 1000, 15, {15}},
        {"apart pieces get two", {{0, 10}, {20, 5}}, 1000, 15, {10, 5}},
        {"limit smaller than the first", {{0, 10}, {10, 5}}, 4, 4, {4}},
        {"limit inside the second", {{0, 10}, {30, 10}}, 12, 12, {10, 2}},
        {"the last-buffer mark adds nothing", {{0, 10}, {-1, 0}, {10, 3}}, 1000, 13, {13}},
        {"empty buffers add nothing", {{0, 0}, {5, 4}, {9, 0}}, 1000, 4, {4}},
        {"only a mark", {{-1, 0}}, 1000, 0, {}},
    };

    for (const case_t &k : cases) {
        chain_maker_t cm;
        for (const piece_t &pc : k.pieces) {
            if (pc.from < 0) {
                cm.last_mark();
            } else {
                // The buffer points straight into `block`, so pieces {0, 10} and {10, 5} really
                // touch. data() would copy each into its own allocation and nothing could join.
                cm.memory(block + pc.from, (size_t) pc.len);
            }
        }

        WSABUF bufs[ZLV_IOVS];
        zlv_wsabufs_t vec = {bufs, 0, ZLV_IOVS};

        EXPECT_EQ(zlv_wsasend_vector(&vec, cm.head, k.limit), k.counted) << k.name;
        // Must stop the test on a mismatch, since the loop below reads that many entries of
        // `bufs`.
        ASSERT_EQ(vec.count, k.lens.size()) << k.name;
        for (size_t i = 0; i < k.lens.size(); i++) {
            EXPECT_EQ(bufs[i].len, k.lens[i]) << k.name << " entry " << i;
        }
    }
}

TEST_F(IoTest, SendLimitNeverExceedsA32BitCountLessAPage)
{
    // 4294967295 - 4096 = 4294963199. Both 0, meaning no limit, and anything larger come down to
    // this value; smaller limits pass unchanged.
    const zlv_off_t max = (zlv_off_t) 0xffffffff - 4096;

    EXPECT_EQ(zlv_wsasend_limit(0), max);
    EXPECT_EQ(zlv_wsasend_limit((zlv_off_t) 1 << 40), max);
    EXPECT_EQ(zlv_wsasend_limit(max), max);
    EXPECT_EQ(zlv_wsasend_limit(100), 100);
}

// A hundred separate buffers go out in one call: 64 pieces, then 36.
TEST_F(IoTest, HundredBuffersGoOutAs64Then36)
{
    tcp_pair_t p;
    // The debug event bit makes each WSASend leave a line, which is how the test counts the calls.
    test_log_t dlog{ZLV_LOG_INFO | ZLV_LOG_DEBUG_EVENT};
    test_conn_t tc(p.b, &dlog.log);

    chain_maker_t cm;
    std::string expect;
    for (int i = 0; i < 100; i++) {
        std::string piece = "[" + std::to_string(i) + "]";
        cm.data(piece);
        expect += piece;
    }
    cm.last_mark();

    // Bytes in the first 64 pieces: 10 of 3 characters and 54 of 4 give 246. The whole is 390,
    // which leaves 144 for the second call.
    size_t first = 0;
    for (int i = 0; i < 64; i++) {
        first += ("[" + std::to_string(i) + "]").size();
    }

    EXPECT_EQ(zlv_wsasend_chain(&tc.c, cm.head, 0), nullptr);
    EXPECT_EQ(tc.c.sent, (zlv_off_t) expect.size());
    EXPECT_TRUE(tc.wev.ready);

    EXPECT_EQ(dlog.count(ZLV_LOG_DEBUG, "WSASend: fd:"), 2u);
    // The newline ends the number, so 246 can't match the start of a longer one.
    EXPECT_TRUE(dlog.has(ZLV_LOG_DEBUG, ", s:" + std::to_string(first) + "\n"));
    EXPECT_TRUE(dlog.has(ZLV_LOG_DEBUG, ", s:" + std::to_string(expect.size() - first) + "\n"));

    EXPECT_EQ(recv_exactly(p.a, expect.size()), expect);
}

TEST_F(IoTest, ChainSendWithALimitSendsOnlyTheLimit)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);

    chain_maker_t cm;
    zlv_buf_t *b = cm.data("0123456789");
    cm.data("abc");

    zlv_chain_t *rest = zlv_wsasend_chain(&tc.c, cm.head, 4);
    // Six bytes of the first buffer are still unsent, so its link is returned and `pos` shows
    // where to resume.
    EXPECT_EQ(rest, cm.head);
    EXPECT_EQ(b->pos, b->start + 4);
    EXPECT_EQ(tc.c.sent, 4);
    EXPECT_TRUE(tc.wev.ready) << "the system took all it was given";
    EXPECT_EQ(recv_exactly(p.a, 4), "0123");
}

TEST_F(IoTest, ChainSendOfAFullSocketClearsReady)
{
    tcp_pair_t p;
    ASSERT_EQ(zlv_nonblocking(p.b), 0);
    // A small send buffer, a nonblocking socket and a peer that never reads make sure that 4 MB
    // can't all be taken.
    int small = 4096;
    w32_setsockopt(p.b, W32_SOL_SOCKET, W32_SO_SNDBUF, (const char *) &small, sizeof(small));
    test_conn_t tc(p.b, &tlog.log);

    std::string big(4 * 1024 * 1024, 'z');
    chain_maker_t cm;
    zlv_buf_t *b = cm.data(big);

    zlv_chain_t *rest = zlv_wsasend_chain(&tc.c, cm.head, 0);
    EXPECT_EQ(rest, cm.head);
    EXPECT_FALSE(tc.wev.ready);
    EXPECT_GT(tc.c.sent, 0);
    // With a single buffer, the bytes counted in `sent` must equal the distance `pos` moved, or a
    // resumed send would repeat or skip data.
    EXPECT_EQ(b->pos - b->start, tc.c.sent);

    // Not ready: nothing is tried.
    zlv_off_t sent = tc.c.sent;
    EXPECT_EQ(zlv_wsasend_chain(&tc.c, cm.head, 0), cm.head);
    EXPECT_EQ(tc.c.sent, sent);
    EXPECT_FALSE(tlog.has(ZLV_LOG_ALERT, "WSASend"));
}

TEST_F(IoTest, SingleSendCountsAndStopsWhenFull)
{
    tcp_pair_t p;
    ASSERT_EQ(zlv_nonblocking(p.b), 0);
    test_conn_t tc(p.b, &tlog.log);

    u_char msg[] = "ping";
    EXPECT_EQ(zlv_wsasend(&tc.c, msg, 4), 4);
    EXPECT_EQ(tc.c.sent, 4);
    EXPECT_TRUE(tc.wev.ready);

    std::string big(1 << 20, 'q');
    ssize_t n;
    // Ends only because the socket is nonblocking and `a` never reads: once the system's buffers
    // are full, the send returns ZLV_AGAIN.
    while ((n = zlv_wsasend(&tc.c, (u_char *) big.data(), big.size())) > 0) {
    }
    EXPECT_FALSE(tc.wev.ready);
    EXPECT_EQ(zlv_wsasend(&tc.c, msg, 4), ZLV_AGAIN) << "nothing tried while not ready";
}

TEST_F(IoTest, SendToAResetPeerFails)
{
    tcp_pair_t p;
    test_conn_t tc(p.b, &tlog.log);
    tc.c.log_error = ZLV_ERROR_ERR;

    send_all(p.b, "unread by a");
    p.reset_a();

    u_char msg[] = "late";
    ssize_t n = 0;
    // The reset may need a moment to arrive; the first send after it fails.
    for (int i = 0; i < 1000 && n >= 0; i++) {
        // Sends made before the reset arrives can still succeed, so a positive result only means
        // trying again.
        n = zlv_wsasend(&tc.c, msg, 4);
    }
    EXPECT_EQ(n, ZLV_ERROR);
    EXPECT_TRUE(tc.wev.error);
    EXPECT_TRUE(tlog.has(ZLV_LOG_ERR, "WSASend() failed (10054: "));
}

TEST_F(IoTest, DatagramReadLeavesTheEventsAlone)
{
    zlv_socket_t a = zlv_socket(W32_AF_INET, W32_SOCK_DGRAM);
    zlv_socket_t b = zlv_socket(W32_AF_INET, W32_SOCK_DGRAM);
    w32_sockaddr_in sin = loopback(0);
    ASSERT_EQ(w32_bind(b, (w32_sockaddr *) &sin, sizeof(sin)), 0);
    int len = sizeof(sin);
    ASSERT_EQ(w32_getsockname(b, (w32_sockaddr *) &sin, &len), 0);
    // getsockname put the port chosen by the system into `sin`, so this fixes `b` as the peer and
    // send_all needs no address.
    ASSERT_EQ(w32_connect(a, (w32_sockaddr *) &sin, sizeof(sin)), 0);
    ASSERT_EQ(zlv_nonblocking(b), 0);

    test_conn_t tc(b, &tlog.log);
    u_char buf[64];

    EXPECT_EQ(zlv_udp_wsarecv(&tc.c, buf, sizeof(buf)), ZLV_AGAIN);
    EXPECT_FALSE(tc.rev.ready);

    send_all(a, "dgram");
    tc.rev.ready = 1;
    ssize_t n;
    // The datagram may not have arrived yet and each ZLV_AGAIN clears `ready`, so it is set again
    // before the next try.
    while ((n = zlv_udp_wsarecv(&tc.c, buf, sizeof(buf))) == ZLV_AGAIN) {
        tc.rev.ready = 1;
    }
    EXPECT_EQ(n, 5);
    // 5 bytes into a buffer of 64 would clear `ready` on a stream. A datagram is often shorter
    // than the buffer, so here that says nothing about what is still queued.
    EXPECT_TRUE(tc.rev.ready);
    EXPECT_FALSE(tc.rev.eof);
    EXPECT_EQ(tc.rev.available, -1);

    zlv_close_socket(a);
    zlv_close_socket(b);
}

TEST_F(IoTest, TablesHoldTheirOperations)
{
    // Several of these functions take the same arguments, so two swapped entries would still
    // compile; comparing addresses catches that.
    EXPECT_EQ(zlv_os_io.recv, zlv_wsarecv);
    EXPECT_EQ(zlv_os_io.recv_chain, zlv_wsarecv_chain);
    EXPECT_EQ(zlv_os_io.udp_recv, zlv_udp_wsarecv);
    EXPECT_EQ(zlv_os_io.send, zlv_wsasend);
    // A null entry can't be called, so code that sends datagrams must not go through this table.
    EXPECT_EQ(zlv_os_io.udp_send, nullptr);
    EXPECT_EQ(zlv_os_io.udp_send_chain, nullptr);
    EXPECT_EQ(zlv_os_io.send_chain, zlv_wsasend_chain);
    EXPECT_EQ(zlv_os_io.flags, 0u);

    EXPECT_EQ(zlv_iocp_io.recv, zlv_overlapped_wsarecv);
    EXPECT_EQ(zlv_iocp_io.udp_recv, zlv_udp_overlapped_wsarecv);
    EXPECT_EQ(zlv_iocp_io.send_chain, zlv_overlapped_wsasend_chain);
    EXPECT_EQ(zlv_iocp_io.udp_send, nullptr);
    // Filled so that every caller works under the completion port.
    EXPECT_EQ(zlv_iocp_io.send, zlv_overlapped_wsasend);
    EXPECT_EQ(zlv_iocp_io.recv_chain, zlv_overlapped_wsarecv_chain);
}

} // namespace
