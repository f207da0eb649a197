// io_fixture.h -- what the socket I/O, completion engine and notification
// method tests share: a log that keeps its lines, loopback TCP pairs made
// through the stand-in layer, and connection records with their two events
// outside any worker array.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/zlv_os_init.h"
#include "os/zlv_socket.h"
#include "os/winapi/zlv_w32_winsock.h"

namespace zlv_io_test {

struct line_t {
    zlv_uint_t level;
    std::string text; // the whole line as the log wrote it
};

inline void
keep_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<std::vector<line_t> *>(log->wdata)
        ->push_back({level, std::string((char *) buf, len)});
}

// A log that keeps every line; `level` as a log_level word.
struct test_log_t {
    zlv_log_t log{};
    std::vector<line_t> lines;

    explicit test_log_t(zlv_uint_t level = ZLV_LOG_INFO)
    {
        log.log_level = level;
        log.writer = keep_writer;
        log.wdata = &lines;
    }

    // Lines at `level` (ZLV_LOG_DEBUG for debug lines) holding `text`.
    size_t
    count(zlv_uint_t level, const std::string &text) const
    {
        size_t n = 0;
        for (const line_t &l : lines) {
            if (l.level == level && l.text.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }

    bool
    has(zlv_uint_t level, const std::string &text) const
    {
        return count(level, text) > 0;
    }
};

inline w32_sockaddr_in
loopback(zlv_in_port_t port_host_order)
{
    w32_sockaddr_in sin{};
    sin.sin_family = W32_AF_INET;
    sin.sin_addr.s_addr = w32_htonl(W32_INADDR_LOOPBACK);
    sin.sin_port = w32_htons(port_host_order);
    return sin;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
inline zlv_socket_t
listen_loopback(zlv_in_port_t *port, int backlog = 16)
{
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    EXPECT_NE(s, ZLV_INVALID_SOCKET);
    w32_sockaddr_in sin = loopback(0);
    EXPECT_EQ(w32_bind(s, (w32_sockaddr *) &sin, sizeof(sin)), 0);
    EXPECT_EQ(w32_listen(s, backlog), 0);
    int len = sizeof(sin);
    EXPECT_EQ(w32_getsockname(s, (w32_sockaddr *) &sin, &len), 0);
    *port = w32_ntohs(sin.sin_port);
    return s;
}

inline zlv_socket_t
connect_loopback(zlv_in_port_t port)
{
    zlv_socket_t s = zlv_socket(W32_AF_INET, W32_SOCK_STREAM);
    EXPECT_NE(s, ZLV_INVALID_SOCKET);
    w32_sockaddr_in sin = loopback(port);
    EXPECT_EQ(w32_connect(s, (w32_sockaddr *) &sin, sizeof(sin)), 0);
    return s;
}

// Two connected sockets: `a` is the client side, `b` the accepted one.
// Both blocking unless made otherwise.
struct tcp_pair_t {
    zlv_socket_t a = ZLV_INVALID_SOCKET;
    zlv_socket_t b = ZLV_INVALID_SOCKET;

    tcp_pair_t()
    {
        zlv_in_port_t port;
        zlv_socket_t ls = listen_loopback(&port);
        a = connect_loopback(port);
        b = w32_accept(ls, nullptr, nullptr);
        EXPECT_NE(b, ZLV_INVALID_SOCKET);
        zlv_close_socket(ls);
    }

    ~tcp_pair_t()
    {
        close_a();
        close_b();
    }

    void
    close_a()
    {
        if (a != ZLV_INVALID_SOCKET) {
            zlv_close_socket(a);
            a = ZLV_INVALID_SOCKET;
        }
    }

    void
    close_b()
    {
        if (b != ZLV_INVALID_SOCKET) {
            zlv_close_socket(b);
            b = ZLV_INVALID_SOCKET;
        }
    }

    // Closes `a` with a reset instead of an orderly end of stream.
    void
    reset_a()
    {
        w32_linger l{1, 0};
        EXPECT_EQ(w32_setsockopt(a, W32_SOL_SOCKET, W32_SO_LINGER, (const char *) &l, sizeof(l)),
                  0);
        close_a();
    }
};

inline void
send_all(zlv_socket_t s, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        WSABUF wb{(ULONG) (data.size() - off), (char *) data.data() + off};
        DWORD n = 0;
        ASSERT_EQ(WSASend(s, &wb, 1, &n, 0, nullptr, nullptr), 0);
        off += n;
    }
}

inline std::string
recv_exactly(zlv_socket_t s, size_t n)
{
    std::string out(n, '\0');
    size_t off = 0;
    while (off < n) {
        WSABUF wb{(ULONG) (n - off), out.data() + off};
        DWORD r = 0, flags = 0;
        if (WSARecv(s, &wb, 1, &r, &flags, nullptr, nullptr) != 0 || r == 0) {
            out.resize(off);
            break;
        }
        off += r;
    }
    return out;
}

// A connection record with its two events, as a worker's arrays hold them.
struct test_conn_t {
    zlv_connection_t c{};
    zlv_event_t rev{};
    zlv_event_t wev{};

    test_conn_t(zlv_socket_t fd, zlv_log_t *log)
    {
        c.fd = fd;
        c.read = &rev;
        c.write = &wev;
        c.log = log;
        c.log_error = ZLV_ERROR_INFO;
        rev.data = &c;
        wev.data = &c;
        wev.write = 1;
        rev.log = log;
        wev.log = log;
        rev.index = ZLV_INVALID_INDEX;
        wev.index = ZLV_INVALID_INDEX;
        rev.available = -1;
        rev.ready = 1;
        wev.ready = 1;
        rev.ovlp.event = &rev;
        wev.ovlp.event = &wev;
    }
};

// Buffers for chains, each a separate allocation so that none is adjacent
// to another unless a test makes it so.
struct chain_maker_t {
    std::vector<std::unique_ptr<zlv_buf_t>> bufs;
    std::vector<std::unique_ptr<zlv_chain_t>> links;
    std::vector<std::unique_ptr<u_char[]>> mem;

    zlv_chain_t *head = nullptr;
    zlv_chain_t **tail = &head;

    zlv_buf_t *
    add(zlv_buf_t b)
    {
        bufs.push_back(std::make_unique<zlv_buf_t>(b));
        links.push_back(std::make_unique<zlv_chain_t>());
        zlv_chain_t *cl = links.back().get();
        cl->buf = bufs.back().get();
        cl->next = nullptr;
        *tail = cl;
        tail = &cl->next;
        return cl->buf;
    }

    // A memory buffer holding `data`.
    zlv_buf_t *
    data(const std::string &data)
    {
        mem.push_back(std::make_unique<u_char[]>(data.size() + 1));
        u_char *p = mem.back().get();
        memcpy(p, data.data(), data.size());
        return memory(p, data.size());
    }

    // A memory buffer over bytes the test owns.
    zlv_buf_t *
    memory(u_char *p, size_t n)
    {
        zlv_buf_t b{};
        b.start = b.pos = p;
        b.last = b.end = p + n;
        b.temporary = 1;
        return add(b);
    }

    // An empty buffer with `room` bytes to read into.
    zlv_buf_t *
    room(size_t room)
    {
        mem.push_back(std::make_unique<u_char[]>(room + 1));
        zlv_buf_t b{};
        b.start = b.pos = b.last = mem.back().get();
        b.end = b.start + room;
        b.temporary = 1;
        return add(b);
    }

    // Only the last-buffer mark.
    zlv_buf_t *
    last_mark()
    {
        zlv_buf_t b{};
        b.last_buf = 1;
        return add(b);
    }
};

// The globals the platform start-up would set.
inline void
platform_defaults()
{
    zlv_pagesize = 4096;
    zlv_max_wsabufs = 1024 * 1024;
}

} // namespace zlv_io_test
