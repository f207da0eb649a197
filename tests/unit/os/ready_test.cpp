// ready_test.cpp -- select and WSAPoll keep their sockets registered with
// the kernel between calls: what changed between two calls, a socket
// closed while registered and its number given to a new socket, a socket
// closed by another thread, entries moving in the array, the returned bits
// of a long array, and the select limit of 1024 sockets per set.
#include <algorithm>
#include <thread>
#include <vector>

#include "io_fixture.h"
#include "os/winapi/zlv_w32_select.h"
#include "os/winapi/zlv_w32_wsapoll.h"

using namespace zlv_io_test;

namespace {

class ReadyTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        platform_defaults();
    }
};

w32_timeval
ms(int n)
{
    return w32_timeval{n / 1000, (n % 1000) * 1000};
}

int
select_read(SOCKET s, w32_fd_set *out, int wait_ms = 0)
{
    W32_FD_ZERO(out);
    W32_FD_SET(s, out);
    w32_timeval tv = ms(wait_ms);
    return w32_select(0, out, nullptr, nullptr, &tv);
}

// --- select ---

TEST_F(ReadyTest, SelectSeesWhatArrivesBetweenUnchangedCalls)
{
    tcp_pair_t p;
    w32_fd_set r;

    EXPECT_EQ(select_read(p.b, &r), 0);
    EXPECT_EQ(r.fd_count, 0u);

    send_all(p.a, "x");
    EXPECT_EQ(select_read(p.b, &r, 1000), 1);
    EXPECT_TRUE(W32_FD_ISSET(p.b, &r));

    // Level-triggered: still ready while unread, quiet once read.
    EXPECT_EQ(select_read(p.b, &r), 1);
    EXPECT_EQ(recv_exactly(p.b, 1), "x");
    EXPECT_EQ(select_read(p.b, &r), 0);
}

TEST_F(ReadyTest, SelectAnswersEachSetForItself)
{
    tcp_pair_t p, q;
    send_all(p.a, "x");

    // p.b readable and writable, q.b only writable; q.b asked for reading
    // too, p.b asked only for reading.
    w32_fd_set r, w, e;
    W32_FD_ZERO(&r);
    W32_FD_ZERO(&w);
    W32_FD_ZERO(&e);
    W32_FD_SET(p.b, &r);
    W32_FD_SET(q.b, &r);
    W32_FD_SET(q.b, &w);
    W32_FD_SET(q.b, &e);
    w32_timeval tv = ms(1000);
    EXPECT_EQ(w32_select(0, &r, &w, &e, &tv), 2);
    EXPECT_EQ(r.fd_count, 1u);
    EXPECT_TRUE(W32_FD_ISSET(p.b, &r));
    EXPECT_EQ(w.fd_count, 1u);
    EXPECT_TRUE(W32_FD_ISSET(q.b, &w));
    EXPECT_EQ(e.fd_count, 0u);

    // Taking q.b out of the write set leaves it waiting for reading only.
    W32_FD_ZERO(&r);
    W32_FD_ZERO(&w);
    W32_FD_SET(q.b, &r);
    EXPECT_EQ(w32_select(0, &r, &w, nullptr, &(tv = ms(0))), 0);
}

// One set given for reading and writing: each answer is written in turn,
// so the set ends up holding the writable sockets, and the total counts
// both answers.
TEST_F(ReadyTest, SelectWithOneSetForTwoAnswersKeepsTheLastAnswer)
{
    tcp_pair_t p, q;
    send_all(p.a, "x");

    w32_fd_set s;
    W32_FD_ZERO(&s);
    W32_FD_SET(p.b, &s);
    W32_FD_SET(q.b, &s);
    w32_timeval tv = ms(1000);
    EXPECT_EQ(w32_select(0, &s, &s, nullptr, &tv), 3) << "p.b readable; p.b and q.b writable";
    EXPECT_EQ(s.fd_count, 2u);
    EXPECT_TRUE(W32_FD_ISSET(p.b, &s));
    EXPECT_TRUE(W32_FD_ISSET(q.b, &s));
}

TEST_F(ReadyTest, SelectOfAClosedSocketFailsAndItsNumberServesTheNextSocket)
{
    tcp_pair_t p;
    w32_fd_set r;
    EXPECT_EQ(select_read(p.b, &r), 0);

    // Closed while registered from the previous call: the same set now
    // names no socket.
    SOCKET old = p.b;
    p.close_b();
    EXPECT_EQ(select_read(old, &r), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    // The number given out again, in the very same set: the new socket's
    // readiness is what is reported.
    tcp_pair_t q;
    ASSERT_EQ(q.a == old || q.b == old, true) << "the lowest free number is taken again";
    SOCKET quiet = q.a == old ? q.a : q.b;
    SOCKET other = q.a == old ? q.b : q.a;
    EXPECT_EQ(select_read(quiet, &r), 0);
    send_all(other, "y");
    EXPECT_EQ(select_read(quiet, &r, 1000), 1);
    EXPECT_TRUE(W32_FD_ISSET(quiet, &r));
}

TEST_F(ReadyTest, SelectOfASocketClosedByAnotherThread)
{
    w32_fd_set r;
    SOCKET old;
    {
        tcp_pair_t p;
        EXPECT_EQ(select_read(p.b, &r), 0);
        old = p.b;
        std::thread([&] { p.close_b(); }).join();
    }

    tcp_pair_t q;
    SOCKET again = q.a == old ? q.a : q.b == old ? q.b : INVALID_SOCKET;
    ASSERT_NE(again, INVALID_SOCKET) << "the number was given out again";
    send_all(again == q.a ? q.b : q.a, "z");
    EXPECT_EQ(select_read(again, &r, 1000), 1);
}

TEST_F(ReadyTest, SelectHolds1024SocketsPerSetAndNoMore)
{
    std::vector<std::unique_ptr<tcp_pair_t>> pairs;
    for (int i = 0; i < W32_FD_SETSIZE + 1; i++) {
        pairs.push_back(std::make_unique<tcp_pair_t>());
        ASSERT_NE(pairs.back()->b, ZLV_INVALID_SOCKET);
    }

    w32_fd_set w;
    W32_FD_ZERO(&w);
    for (auto &p : pairs) {
        W32_FD_SET(p->b, &w);
    }
    EXPECT_EQ(w.fd_count, 1024u) << "the 1025th does not fit";

    w32_timeval tv = ms(1000);
    EXPECT_EQ(w32_select(0, nullptr, &w, nullptr, &tv), 1024);

    // A count beyond the room is read as the room, as before.
    W32_FD_ZERO(&w);
    for (int i = 0; i < W32_FD_SETSIZE; i++) {
        W32_FD_SET(pairs[i]->b, &w);
    }
    w.fd_count = W32_FD_SETSIZE + 1;
    EXPECT_EQ(w32_select(0, nullptr, &w, nullptr, &(tv = ms(1000))), 1024);
}

// --- WSAPoll ---

TEST_F(ReadyTest, PollReportsEntriesThatMovedOrChanged)
{
    tcp_pair_t p, q, s;
    WSAPOLLFD fds[3] = {
        {p.b, W32_POLLIN, 0},
        {q.b, W32_POLLIN, 0},
        {s.b, W32_POLLIN, 0},
    };
    EXPECT_EQ(WSAPoll(fds, 3, 0), 0);

    // The last entry moves into the first place, as the poll method
    // compacts; the entry it replaces is gone.
    fds[0] = fds[2];
    send_all(s.a, "x");
    EXPECT_EQ(WSAPoll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[0].revents, W32_POLLRDNORM);
    EXPECT_EQ(fds[1].revents, 0);

    // p.b is out of the array: its data is not reported.
    send_all(p.a, "x");
    EXPECT_EQ(WSAPoll(fds, 2, 0), 1);
    EXPECT_EQ(fds[0].revents, W32_POLLRDNORM) << "still ready, still reported";

    // Asking for writing as well, in place.
    fds[1].events = W32_POLLIN | W32_POLLOUT;
    EXPECT_EQ(WSAPoll(fds, 2, 0), 2);
    EXPECT_EQ(fds[1].revents, W32_POLLWRNORM);

    // The same socket twice: both entries answer.
    WSAPOLLFD two[2] = {{q.b, W32_POLLOUT, 0}, {q.b, W32_POLLIN, 0}};
    EXPECT_EQ(WSAPoll(two, 2, 0), 1);
    EXPECT_EQ(two[0].revents, W32_POLLWRNORM);
    EXPECT_EQ(two[1].revents, 0);
    send_all(q.a, "y");
    EXPECT_EQ(WSAPoll(two, 2, 1000), 2);
    EXPECT_EQ(two[1].revents, W32_POLLRDNORM);
}

TEST_F(ReadyTest, PollOfAClosedSocketIsInvalidAndItsNumberServesTheNextSocket)
{
    tcp_pair_t keep, p;
    WSAPOLLFD fds[2] = {{keep.b, W32_POLLIN, 0}, {p.b, W32_POLLIN, 0}};
    EXPECT_EQ(WSAPoll(fds, 2, 0), 0);

    SOCKET old = p.b;
    p.close_b();
    EXPECT_EQ(WSAPoll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, W32_POLLNVAL);

    tcp_pair_t q;
    SOCKET again = q.a == old ? q.a : q.b == old ? q.b : INVALID_SOCKET;
    ASSERT_NE(again, INVALID_SOCKET) << "the number was given out again";
    EXPECT_EQ(WSAPoll(fds, 2, 0), 0) << "the new socket has nothing to read";
    send_all(again == q.a ? q.b : q.a, "z");
    EXPECT_EQ(WSAPoll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[1].revents, W32_POLLRDNORM);
}

TEST_F(ReadyTest, PollSeesTheEndOfTheStreamAndAReset)
{
    tcp_pair_t p, q;
    WSAPOLLFD fds[2] = {{p.b, W32_POLLIN, 0}, {q.b, 0, 0}};
    EXPECT_EQ(WSAPoll(fds, 2, 0), 0);

    p.close_a();
    EXPECT_EQ(WSAPoll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[0].revents & W32_POLLRDNORM, W32_POLLRDNORM);

    // An entry asking for nothing still hears the error.
    q.reset_a();
    for (int i = 0; i < 100 && fds[1].revents == 0; i++) {
        WSAPoll(fds, 2, 10);
    }
    EXPECT_NE(fds[1].revents & (W32_POLLERR | W32_POLLHUP), 0);
}

// The returned bits of every entry are right on return, whichever were
// set before and by whom: a long array (filled with skipped entries, so
// that it spans several of the blocks compared at once) whose entries
// become ready, quiet, scribbled on by the caller and moved.
TEST_F(ReadyTest, PollAnswersEveryEntryOnReturn)
{
    tcp_pair_t p, q, s;
    constexpr ULONG n = 2100;
    std::vector<WSAPOLLFD> fds(n, WSAPOLLFD{INVALID_SOCKET, W32_POLLIN, 0});
    fds[5].fd = p.b;
    fds[1500].fd = q.b;
    fds[2099].fd = s.b;

    auto only = [&](ULONG nfds, std::vector<ULONG> ready) {
        for (ULONG i = 0; i < nfds; i++) {
            bool want = std::find(ready.begin(), ready.end(), i) != ready.end();
            EXPECT_EQ(fds[i].revents, want ? W32_POLLRDNORM : 0) << "entry " << i;
        }
    };

    EXPECT_EQ(WSAPoll(fds.data(), n, 0), 0);

    send_all(q.a, "x");
    send_all(s.a, "y");
    int got = 0;
    for (int i = 0; i < 100 && got < 2; i++) {
        got = WSAPoll(fds.data(), n, 100);
    }
    EXPECT_EQ(got, 2);
    only(n, {1500, 2099});

    EXPECT_EQ(recv_exactly(q.b, 1), "x");
    EXPECT_EQ(WSAPoll(fds.data(), n, 0), 1);
    only(n, {2099});

    // Bits the caller wrote itself are cleared too.
    fds[700].revents = 0x7f;
    fds[5].revents = W32_POLLHUP;
    EXPECT_EQ(WSAPoll(fds.data(), n, 0), 1);
    only(n, {2099});

    // The last entry moves into the place of the first socket's.
    fds[5] = fds[2099];
    send_all(p.a, "z");
    EXPECT_EQ(WSAPoll(fds.data(), n - 1, 0), 1);
    only(n - 1, {5});

    // An entry that asks for a bit that is refused fails the call.
    fds[10].events = W32_POLLERR;
    EXPECT_EQ(WSAPoll(fds.data(), n - 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    fds[10].events = W32_POLLIN;
    EXPECT_EQ(WSAPoll(fds.data(), n - 1, 0), 1);
    only(n - 1, {5});
}

// A socket that stood in the array twice and now stands once is answered
// at the place of the entry that stayed.
TEST_F(ReadyTest, PollOfASocketNoLongerTwiceInTheArray)
{
    tcp_pair_t p, q;
    WSAPOLLFD fds[3] = {{p.b, W32_POLLIN, 0}, {q.b, W32_POLLIN, 0}, {p.b, W32_POLLOUT, 0}};
    EXPECT_EQ(WSAPoll(fds, 3, 0), 1);
    EXPECT_EQ(fds[2].revents, W32_POLLWRNORM);

    send_all(p.a, "x");
    fds[2].revents = 0x55; // past the end from now on: never written
    EXPECT_EQ(WSAPoll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[0].revents, W32_POLLRDNORM);
    EXPECT_EQ(fds[1].revents, 0);
    EXPECT_EQ(fds[2].revents, 0x55);
}

} // namespace
