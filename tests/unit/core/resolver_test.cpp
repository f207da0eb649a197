// resolver_test.cpp -- the DNS resolver against a name server played by the
// test on loopback UDP and TCP sockets, through the real select method:
// the queries it writes, answers good and hostile (wrong idents, pointer
// loops, cut records, unexpected record types), the cache, CNAME chains,
// truncation and the switch to TCP, SRV ordering, reverse lookups,
// timeouts, abandonment and the `resolver` directive's words.
//
// The fake server answers from the test's own thread: a query is sent
// synchronously by zlv_resolve_name, so it is already waiting in the
// server's socket when the test reads it; the answer then reaches the
// resolver through a pass of the event loop.
#include "../event/event_fixture.h"

#include "core/zlv_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <vector>

using namespace zlv_test;

namespace {

using bytes = std::vector<u_char>;

// A DNS message written by hand.
struct msg_t {
    // Bytes written so far. Since every writer appends, `b.size()` is the offset of the next byte,
    // which is how a test can work out the target of a compression pointer.
    bytes b;

    // Each writer returns the message itself so that calls chain in wire order. Only the low 8
    // bits of the value are kept.
    msg_t &
    u8(unsigned v)
    {
        b.push_back((u_char) v);
        return *this;
    }
    // High byte first, as DNS wants: 0x8180 becomes 0x81, 0x80. `u32` builds on the same order,
    // upper half before lower half.
    msg_t &
    u16(unsigned v)
    {
        u8(v >> 8);
        return u8(v & 0xff);
    }
    msg_t &
    u32(uint32_t v)
    {
        u16(v >> 16);
        return u16(v & 0xffff);
    }
    msg_t &
    raw(const bytes &r)
    {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    msg_t &
    name(const std::string &n)
    {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos) {
                dot = n.size();
            }
            u8((unsigned) (dot - start));
            for (size_t i = start; i < dot; i++) {
                u8((u_char) n[i]);
            }
            start = dot + 1;
        }
        return u8(0);
    }
    // Six 16-bit fields, 12 bytes in all; the authority and additional counts stay zero. The
    // counts are only what the message claims: nothing ties them to the records appended later,
    // and some cases use that to lie about them.
    msg_t &
    header(unsigned id, unsigned flags, unsigned qd, unsigned an)
    {
        return u16(id).u16(flags).u16(qd).u16(an).u16(0).u16(0);
    }
    // An answer record whose owner is the question name (a pointer to 12).
    msg_t &
    rr(unsigned type, uint32_t ttl, const bytes &data)
    {
        // 0xc00c is a pointer (two top bits set) to offset 12, the first byte after the header, so
        // the question has to come right behind the header. The class is fixed at 1 (IN) and the
        // length is taken from `data`; a record with another class or a false length has to be
        // written field by field.
        u16(0xc00c).u16(type).u16(1).u32(ttl).u16((unsigned) data.size());
        return raw(data);
    }
};

bytes
ipv4(u_char a, u_char b, u_char c, u_char d)
{
    return {a, b, c, d};
}

// A name in its uncompressed wire form, for use as the data of a CNAME or PTR record; it holds no
// pointers, so it means the same at any offset.
bytes
encoded(const std::string &n)
{
    msg_t m;
    m.name(n);
    return m.b;
}

// The question of a query (name, type and class), to echo in an answer.
bytes
question(const bytes &query)
{
    // Everything behind the 12-byte header counts as the question, which holds because the queries
    // carry one question and nothing after it. The query must have at least 12 bytes.
    return bytes(query.begin() + 12, query.end());
}

unsigned
ident(const bytes &query)
{
    return (unsigned) (query[0] << 8 | query[1]);
}

// The last four bytes of a query are its type and class, so the type is found from the end without
// walking the labels of the name.
unsigned
qtype(const bytes &query)
{
    return (unsigned) (query[query.size() - 4] << 8 | query[query.size() - 3]);
}

// An answer to `query` with the records given.
msg_t
answer(const bytes &query, unsigned rcode, unsigned count, unsigned extra_flags = 0)
{
    msg_t m;
    // 0x8180 marks a response with recursion desired and available; the response code fits in the
    // low four bits, and 0x0200 in `extra_flags` sets the truncation bit. The ident and question
    // are echoed so that the resolver can match the answer to its query. `count` goes only into
    // the header, so the caller must append that many records itself.
    m.header(ident(query), 0x8180 | rcode | extra_flags, 1, count).raw(question(query));
    return m;
}

// What a handler copies out of a finished request. The context's `data` points here, so the object
// has to outlive the request. `calls` is what the tests wait on, and it also reveals a handler
// that ran too early or twice.
struct result_t {
    int calls = 0;
    zlv_int_t state = 99;
    std::vector<std::string> addrs;
    std::string name;
    zlv_time_t valid = 0;
    bool done = true; // end the request in the handler
};

std::string
addr_text(const zlv_resolver_addr_t &a)
{
    u_char text[ZLV_SOCKADDR_STRLEN];
    size_t len = zlv_sock_ntop(a.sockaddr, a.socklen, text, sizeof(text),
                               zlv_inet_get_port(a.sockaddr) != 0);
    return std::string((char *) text, len);
}

// Everything a test looks at is copied, addresses as text, before the request is ended, so no
// check depends on the context afterwards. A failed lookup leaves `addrs` empty, including
// anything from an earlier call.
void
name_handler(zlv_resolver_ctx_t *ctx)
{
    auto *res = (result_t *) ctx->data;
    res->calls++;
    res->state = ctx->state;
    res->valid = ctx->valid;
    res->addrs.clear();
    if (ctx->state == ZLV_OK) {
        for (zlv_uint_t i = 0; i < ctx->naddrs; i++) {
            res->addrs.push_back(addr_text(ctx->addrs[i]));
        }
    }
    if (res->done) {
        zlv_resolve_name_done(ctx);
    }
}

// The counterpart for reverse lookups. The name is copied before the request is ended, and only on
// success, so after a failure `name` keeps what the test put there.
void
addr_handler(zlv_resolver_ctx_t *ctx)
{
    auto *res = (result_t *) ctx->data;
    res->calls++;
    res->state = ctx->state;
    if (ctx->state == ZLV_OK) {
        res->name.assign((char *) ctx->name.data, ctx->name.len);
    }
    zlv_resolve_addr_done(ctx);
}

// Plays both sides in one thread. `query` reads what the resolver sent and remembers the sender,
// `reply` sends to that sender, and `pump` runs the event loop so that the resolver sees the
// answer. A `reply` therefore needs an earlier `query`, and handlers for network answers run only
// inside the loop.
class ResolverTest : public EventFixture {
  protected:
    void
    SetUp() override
    {
        EventFixture::SetUp();
        use(SELECT);
        ASSERT_EQ(zlv_event_process_init(&cycle), ZLV_OK);
        cycle.new_log = log;

        udp = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(udp, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(udp, (sockaddr *) &a, sizeof(a)), 0);
        // The port was left at 0, so the kernel picked a free one; getsockname() writes it back
        // into `a`, which is then used for the TCP bind as well.
        socklen_t len = sizeof(a);
        ASSERT_EQ(getsockname(udp, (sockaddr *) &a, &len), 0);
        port = ntohs(a.sin_port);

        // The TCP server shares the UDP port number when it is free.
        tcp = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(tcp, 0);
        int on = 1;
        setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // A failure here is not fatal, because the number may be in use for TCP even though it was
        // free for UDP. Only the test that moves to TCP needs the listener, and it skips itself
        // when this is false.
        tcp_ok = bind(tcp, (sockaddr *) &a, sizeof(a)) == 0 && listen(tcp, 8) == 0;
    }

    void
    TearDown() override
    {
        // The resolver's cleanup closes its connections while the event
        // layer still knows them.
        if (rpool) {
            zlv_destroy_pool(rpool);
        }
        // Connections taken by a test are closed here rather than in the test, so they are
        // released even when an ASSERT leaves the test early.
        for (int s : accepted) {
            close(s);
        }
        close(udp);
        close(tcp);
        EventFixture::TearDown();
    }

    // Runs the directive's words through zlv_resolver_create and returns null when they are
    // refused. All resolvers of a test share one pool, created on the first call, and stay alive
    // until TearDown destroys it.
    zlv_resolver_t *
    make(std::vector<std::string> words)
    {
        if (rpool == nullptr) {
            rpool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        }

        // The counted strings below point into these copies, so the characters outlive this call.
        // The next call to `make` replaces them.
        words_store = words;
        std::vector<zlv_str_t> v;
        for (std::string &w : words_store) {
            v.push_back({w.size(), (u_char *) w.data()});
        }

        zlv_conf_t cf{};
        cf.cycle = &cycle;
        cf.pool = rpool;
        cf.temp_pool = rpool;
        cf.log = &log;

        return zlv_resolver_create(&cf, v.data(), v.size());
    }

    // Puts the fake server's address in front of the extra words. The check is an EXPECT because
    // gtest's ASSERT macros return without a value and do not compile in a function that returns
    // one.
    zlv_resolver_t *
    server_resolver(std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), "127.0.0.1:" + std::to_string(port));
        zlv_resolver_t *r = make(extra);
        EXPECT_NE(r, nullptr);
        return r;
    }

    // Prepares a request without sending anything, which leaves room to change the context first
    // (the SRV test sets `service`) or to keep it for abandoning the request later. `res` must
    // live until the request has ended.
    zlv_resolver_ctx_t *
    start(zlv_resolver_t *r, const char *name, result_t *res, zlv_msec_t timeout = 5000)
    {
        zlv_resolver_ctx_t *ctx = zlv_resolve_start(r, nullptr);
        EXPECT_NE(ctx, nullptr);
        EXPECT_NE(ctx, ZLV_NO_RESOLVER);
        // The context points at the characters of this string. A list never moves its elements
        // when it grows; in a vector, a reallocation would move short strings, whose characters
        // are stored inside the string object.
        names.emplace_back(name);
        ctx->name = {names.back().size(), (u_char *) names.back().data()};
        ctx->handler = name_handler;
        ctx->data = res;
        ctx->timeout = timeout;
        return ctx;
    }

    // ZLV_OK here means only that the request was taken, not that the name was found: the outcome
    // arrives in `res`, sometimes before this returns and otherwise from a later pass of the event
    // loop.
    zlv_int_t
    resolve(zlv_resolver_t *r, const char *name, result_t *res, zlv_msec_t timeout = 5000)
    {
        return zlv_resolve_name(start(r, name, res, timeout));
    }

    // The next query the server got, or an empty one after `ms`.
    bytes
    query(int ms = 1000)
    {
        // This waits on the socket without running the event loop, so it can only find queries
        // that are already sent. Where an answer triggers the next query, call it from inside
        // `pump`. A short wait that comes back empty is how tests check that nothing more was
        // asked.
        pollfd p = {udp, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return {};
        }
        u_char buf[4096];
        socklen_t len = sizeof(client);
        ssize_t n = recvfrom(udp, buf, sizeof(buf), 0, (sockaddr *) &client, &len);
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }

    // Goes to the sender of the query read last. The ASSERT leaves only this function, not the
    // test that called it.
    void
    reply(const bytes &m)
    {
        ASSERT_EQ(sendto(udp, m.data(), m.size(), 0, (sockaddr *) &client, sizeof(client)),
                  (ssize_t) m.size());
    }

    // Event-loop passes until `done` holds or two seconds went by.
    template <class F>
    bool
    pump(F done, int seconds = 2)
    {
        // `done` is tested before each pass, so a condition that already holds runs no pass at
        // all. It may do work of its own, such as polling a socket. The deadline is looked at only
        // between passes, so one long pass can overrun it.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            zlv_process_events_and_timers(&cycle);
        }
        return true;
    }

    // A plain substring search over the lines logged so far. A test that looks for the same text
    // more than once has to clear `lines` in between.
    bool
    logged(const std::string &text) const
    {
        for (const line_t &l : lines) {
            if (l.msg.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Answers one query of the given type with one address.
    void
    answer_one(const bytes &q)
    {
        if (qtype(q) == ZLV_RESOLVE_A) {
            reply(answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(10, 0, 0, 1)).b);
        } else {
            reply(answer(q, 0, 0).b);
        }
    }

    int udp = -1;
    int tcp = -1;
    bool tcp_ok = false;
    std::vector<int> accepted;
    zlv_in_port_t port = 0;
    // Sender of the last datagram that `query` read, and the destination of every `reply`.
    sockaddr_in client{};
    zlv_pool_t *rpool = nullptr;
    std::vector<std::string> words_store;
    std::list<std::string> names;
};

TEST_F(ResolverTest, QueriesAreWrittenInTheMessageFormat)
{
    zlv_resolver_t *r = server_resolver();
    result_t res;
    // Capital letters and the final dot are there on purpose: the question is expected in lower
    // case and without an extra empty label.
    ASSERT_EQ(resolve(r, "WWW.Example.COM.", &res), ZLV_OK);

    bytes a = query(), aaaa = query();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(aaaa.empty());

    bytes body = encoded("www.example.com");
    // Header, name, type and class: 12 + 17 + 4 = 33 bytes, which also rules out any additional
    // records behind the question.
    ASSERT_EQ(a.size(), 12 + body.size() + 4);
    // Byte 2 holds only the recursion-desired bit, byte 3 is clear, and byte 5 is the low half of
    // the question count.
    EXPECT_EQ(a[2], 0x01);
    EXPECT_EQ(a[3], 0x00);
    EXPECT_EQ(a[5], 1);
    EXPECT_EQ(bytes(a.begin() + 12, a.end() - 4), body);
    EXPECT_EQ(qtype(a), ZLV_RESOLVE_A);
    EXPECT_EQ(qtype(aaaa), ZLV_RESOLVE_AAAA);
    EXPECT_EQ(a[a.size() - 1], 1);
    EXPECT_EQ(res.calls, 0);
}

TEST_F(ResolverTest, AnAnswerIsDeliveredCachedAndSharedByNameForms)
{
    zlv_resolver_t *r = server_resolver();
    result_t first;
    ASSERT_EQ(resolve(r, "host.test", &first), ZLV_OK);

    bytes q1 = query(), q2 = query();
    // Each query is answered by its own type, so the test does not rely on which family was asked
    // first.
    for (const bytes &q : {q1, q2}) {
        if (qtype(q) == ZLV_RESOLVE_A) {
            reply(answer(q, 0, 2)
                      .rr(ZLV_RESOLVE_A, 300, ipv4(10, 0, 0, 1))
                      .rr(ZLV_RESOLVE_A, 0x80000010, ipv4(10, 0, 0, 2))
                      .b);
        } else {
            // An IPv6 address in wire form: bytes 0x20, 0x01, then zeros up to a final 5, which
            // prints as 2001::5.
            bytes six(16, 0);
            six[0] = 0x20;
            six[1] = 0x01;
            six[15] = 5;
            reply(answer(q, 0, 1).rr(ZLV_RESOLVE_AAAA, 300, six).b);
        }
    }

    ASSERT_TRUE(pump([&] { return first.calls == 1; }));
    EXPECT_EQ(first.state, ZLV_OK);
    // Answer order, IPv4 first; the top-bit TTL counts as 0.
    EXPECT_EQ(first.addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "2001::5"}));
    // The records carry TTLs of 300, 0 and 300 seconds; an expiry no later than now shows that the
    // smallest one decides for the whole name.
    EXPECT_LE(first.valid, zlv_time());

    // Same name with other letters and a trailing dot: served without a
    // query (valid is "now" with a zero TTL, which still counts).
    result_t second;
    ASSERT_EQ(resolve(r, "HOST.test.", &second), ZLV_OK);
    // No event loop pass has run since the request, so the cached result was delivered inside
    // zlv_resolve_name itself.
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.addrs.size(), 3u);
    EXPECT_TRUE(query(100).empty());
}

TEST_F(ResolverTest, TwoRequestsShareOneQuery)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t a, b;
    ASSERT_EQ(resolve(r, "shared.test", &a), ZLV_OK);
    ASSERT_EQ(resolve(r, "shared.test", &b), ZLV_OK);

    bytes q = query();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(qtype(q), ZLV_RESOLVE_A);
    // The second request joined the lookup already under way. Without this check a duplicate query
    // would go unnoticed, as the single answer below would still complete both.
    EXPECT_TRUE(query(100).empty());

    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(192, 0, 2, 7)).b);
    ASSERT_TRUE(pump([&] { return a.calls && b.calls; }));
    EXPECT_EQ(a.addrs, (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_EQ(b.addrs, a.addrs);
}

TEST_F(ResolverTest, Ipv4OffAsksOnlyForAaaa)
{
    zlv_resolver_t *r = server_resolver({"ipv4=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "six.test", &res), ZLV_OK);
    bytes q = query();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(qtype(q), ZLV_RESOLVE_AAAA);
    EXPECT_TRUE(query(100).empty());
}

TEST_F(ResolverTest, WrongIdentIsRefusedAndTheRightAnswerStillCompletes)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "id.test", &res), ZLV_OK);
    bytes q = query();
    ASSERT_FALSE(q.empty());

    msg_t bad = answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(6, 6, 6, 6));
    // XOR with a non-zero value always changes the byte, whatever ident was drawn: 0x12 becomes
    // 0x47, for example. The rest of the message stays a valid answer, so only the ident can be
    // the reason for refusing it.
    bad.b[0] ^= 0x55;
    reply(bad.b);
    ASSERT_TRUE(pump([&] { return logged("wrong ident"); }));
    EXPECT_EQ(res.calls, 0);
    EXPECT_TRUE(logged("in DNS response for id.test, expect " + std::to_string(ident(q))));

    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(1, 2, 3, 4)).b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    EXPECT_EQ(res.addrs, (std::vector<std::string>{"1.2.3.4"}));
}

// Hostile or broken answers to a pending A query: each is logged and
// dropped, and the lookup still completes with the good answer after it.
TEST_F(ResolverTest, BadAnswersAreDroppedWithTheirMessages)
{
    // `make` receives the real query, so that a case can keep the right ident and question and
    // spoil just one thing; otherwise an earlier check would drop the message and the expected
    // text would never be logged.
    struct bad_t {
        const char *what;
        std::function<bytes(const bytes &)> make;
        const char *message;
    };

    const std::vector<bad_t> cases = {
        {"short header", [](const bytes &q) { return bytes(q.begin(), q.begin() + 11); },
         "short DNS response"},
        {"not a response",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 0);
             // Clears the response bit: 0x81 becomes 0x01, which turns the answer into something
             // that looks like a query.
             m.b[2] &= 0x7f;
             return m.b;
         },
         "invalid UDP DNS response"},
        {"two questions",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 0);
             m.b[5] = 2;
             return m.b;
         },
         "invalid number of questions in DNS response"},
        {"pointer in the question",
         [](const bytes &q) {
             msg_t m;
             m.header(ident(q), 0x8180, 1, 0).u16(0xc00c).u16(1).u16(1);
             return m.b;
         },
         "unexpected compression pointer in DNS response"},
        {"root question",
         [](const bytes &q) {
             msg_t m;
             m.header(ident(q), 0x8180, 1, 0).u8(0).u16(1).u16(1);
             return m.b;
         },
         "zero-length domain name in DNS response"},
        {"question cut",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 0);
             // Leaves the header and four bytes, exactly the label "bad" with its length, so the
             // name breaks off at a label boundary before its final zero.
             m.b.resize(16);
             return m.b;
         },
         "short DNS response"},
        {"more answers than bytes",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 40);
             return m.b;
         },
         "short DNS response"},
        {"record data cut",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(1, 1, 1, 1));
             // The whole message is 12 + 14 + 16 = 42 bytes. Cutting two and adding one leaves 41,
             // so the record still states four bytes of data but only three are there.
             m.b.resize(m.b.size() - 2);
             m.b.push_back(0); // padding so that the header check passes
             return m.b;
         },
         "short DNS response"},
        {"AAAA in an A answer",
         [](const bytes &q) { return answer(q, 0, 1).rr(ZLV_RESOLVE_AAAA, 60, bytes(16, 1)).b; },
         "unexpected AAAA record in DNS response"},
        {"A record of 5 bytes",
         [](const bytes &q) { return answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, bytes(5, 1)).b; },
         "invalid A record in DNS response"},
        {"class CH record",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 1);
             // Written out by hand because `rr` always uses class 1.
             m.u16(0xc00c).u16(1).u16(3).u32(60).u16(4).raw(ipv4(1, 1, 1, 1));
             return m.b;
         },
         "unexpected RR class 3 in DNS response"},
        {"CNAME pointer loop",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 1);
             // The record's fixed part takes 12 bytes (name pointer 2, type 2, class 2, TTL 4,
             // length 2), so this is the offset where its data begins. With a 26-byte message it
             // is 38, and the pointer stored there, 0xc026, leads back to itself.
             size_t target = m.b.size() + 12;
             m.u16(0xc00c).u16(ZLV_RESOLVE_CNAME).u16(1).u32(60).u16(2);
             m.u16(0xc000 | (unsigned) target); // points at itself
             return m.b;
         },
         "compression pointers loop in DNS response"},
        {"CNAME out of the message",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 1);
             // 0x3fff is the largest offset that a 14-bit pointer can hold, far beyond the end of
             // this short message.
             m.u16(0xc00c).u16(ZLV_RESOLVE_CNAME).u16(1).u32(60).u16(2).u16(0xc000 | 0x3fff);
             return m.b;
         },
         "name is out of DNS response"},
        {"label type 0x40",
         [](const bytes &q) {
             msg_t m = answer(q, 0, 1);
             // The two top bits of a length byte are 00 for a label and 11 for a pointer; 0x41 has
             // 01, which is neither.
             m.u16(0xc00c).u16(ZLV_RESOLVE_CNAME).u16(1).u32(60).u16(2).u8(0x41).u8('a');
             return m.b;
         },
         "invalid label type in DNS response"},
        {"unknown question type",
         [](const bytes &q) {
             msg_t m;
             // Keeps the name that was asked for but drops its type and class, so that type 16 can
             // be put in their place.
             m.header(ident(q), 0x8180, 1, 0).raw(bytes(q.begin() + 12, q.end() - 4));
             m.u16(16).u16(1);
             return m.b;
         },
         "unknown query type 16 in DNS response"},
        {"unknown name",
         [](const bytes &q) {
             msg_t m;
             m.header(ident(q), 0x8180, 1, 0).name("other.test").u16(1).u16(1);
             return m.b;
         },
         "unexpected DNS response for other.test"},
        {"response code 9", [](const bytes &q) { return answer(q, 9, 0).b; },
         "DNS error (9: Unknown error), query id:"},
    };

    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "bad.test", &res), ZLV_OK);
    bytes q = query();
    ASSERT_FALSE(q.empty());

    for (const bad_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases expect the same text, such as "short DNS response"; without clearing, a
        // line from an earlier case would satisfy a later one.
        lines.clear();
        reply(c.make(q));
        EXPECT_TRUE(pump([&] { return logged(c.message); }, 1));
        // All cases run against one pending request and one query, so each bad answer must leave
        // the request waiting for the next.
        EXPECT_EQ(res.calls, 0);
    }

    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(9, 9, 9, 9)).b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    EXPECT_EQ(res.addrs, (std::vector<std::string>{"9.9.9.9"}));
}

TEST_F(ResolverTest, AnUnknownRecordTypeIsOnlyLogged)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "mixed.test", &res), ZLV_OK);
    bytes q = query();
    // The unknown record sits between two addresses, so the result shows that its data is stepped
    // over by its length and that parsing carries on behind it.
    reply(answer(q, 0, 3)
              .rr(ZLV_RESOLVE_A, 60, ipv4(1, 0, 0, 1))
              .rr(16, 60, {3, 'a', 'b', 'c'})
              .rr(ZLV_RESOLVE_A, 60, ipv4(1, 0, 0, 2))
              .b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    EXPECT_TRUE(logged("unexpected RR type 16 in DNS response"));
    EXPECT_EQ(res.addrs, (std::vector<std::string>{"1.0.0.1", "1.0.0.2"}));
}

TEST_F(ResolverTest, FamiliesCombineTheirResults)
{
    struct case_t {
        unsigned a_code;
        bool a_empty;
        zlv_int_t state;
        size_t naddrs;
    };

    const case_t cases[] = {
        {2, false, ZLV_RESOLVE_SERVFAIL, 0}, // SERVFAIL for A, addresses for AAAA
        {0, true, ZLV_OK, 1},                // nothing for A, addresses for AAAA
        {3, false, ZLV_RESOLVE_NXDOMAIN, 0},
    };

    int n = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(n);
        // A fresh resolver and a new name for each case keep one case's cached result away from
        // the next.
        zlv_resolver_t *r = server_resolver();
        std::string name = "fam" + std::to_string(n++) + ".test";
        result_t res;
        ASSERT_EQ(resolve(r, name.c_str(), &res), ZLV_OK);

        bytes q1 = query(), q2 = query();
        const bytes &qa = qtype(q1) == ZLV_RESOLVE_A ? q1 : q2;
        const bytes &q6 = qtype(q1) == ZLV_RESOLVE_A ? q2 : q1;

        // The A result always arrives first. A SERVFAIL or NXDOMAIN there decides the outcome even
        // though the AAAA answer brings an address, while an empty but successful A answer lets
        // that address through.
        reply(answer(qa, c.a_code, 0).b);
        reply(answer(q6, 0, 1).rr(ZLV_RESOLVE_AAAA, 60, bytes(16, 0xab)).b);

        ASSERT_TRUE(pump([&] { return res.calls == 1; }));
        EXPECT_EQ(res.state, c.state);
        EXPECT_EQ(res.addrs.size(), c.naddrs);
        if (c.state != ZLV_OK) {
            // Failures carry an expiry time too. It has to lie at least nine seconds ahead.
            EXPECT_GE(res.valid, zlv_time() + 9);
        }
    }
}

TEST_F(ResolverTest, FormatErrorIsLoggedWithTheName)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "fmt.test", &res), ZLV_OK);
    bytes q = query();
    reply(answer(q, 1, 0).b);
    ASSERT_TRUE(pump([&] { return logged("DNS error (1: Format error)"); }));
    EXPECT_TRUE(logged("query id:" + std::to_string(ident(q)) + ", name:\"fmt.test\""));
    // Unlike SERVFAIL and NXDOMAIN in the test above, a format error does not end the request; it
    // goes on waiting for a usable answer.
    EXPECT_EQ(res.calls, 0);
}

TEST_F(ResolverTest, ACnameIsFollowedAndALongChainEnds)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "alias.test", &res), ZLV_OK);

    bytes q = query();
    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_CNAME, 60, encoded("Real.Test")).b);

    bytes q2;
    // The follow-up query is sent only when the loop has processed the CNAME, so the condition
    // looks at the server's socket for 10 ms between passes.
    ASSERT_TRUE(pump([&] {
        q2 = query(10);
        return !q2.empty();
    }));
    EXPECT_EQ(question(q2), msg_t().name("real.test").u16(1).u16(1).b);
    reply(answer(q2, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(5, 5, 5, 5)).b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    EXPECT_EQ(res.addrs, (std::vector<std::string>{"5.5.5.5"}));

    // c0 -> c1 -> ... -> c51: the chain is cut after 50 steps.
    result_t chain;
    ASSERT_EQ(resolve(r, "c0.test", &chain), ZLV_OK);
    // Every query is answered with an alias to the next name, so only the resolver's own limit can
    // end the chain. The bound of 60 lies above that limit and merely keeps the loop finite if the
    // limit fails.
    for (int step = 0; step < 60 && chain.calls == 0; step++) {
        bytes cq;
        if (!pump([&] {
                cq = query(10);
                return !cq.empty() || chain.calls;
            }))
        {
            break;
        }
        // The wait also ends when the handler has run. No query then means that the chain is over
        // and there is nothing to answer.
        if (cq.empty()) {
            break;
        }
        std::string next = "c" + std::to_string(step + 1) + ".test";
        reply(answer(cq, 0, 1).rr(ZLV_RESOLVE_CNAME, 60, encoded(next)).b);
    }
    ASSERT_TRUE(pump([&] { return chain.calls == 1; }));
    EXPECT_EQ(chain.state, ZLV_RESOLVE_NXDOMAIN);
}

TEST_F(ResolverTest, NamesThatCannotBeEncodedFailWithoutAQuery)
{
    zlv_resolver_t *r = server_resolver();
    // A label may have at most 63 bytes, so this is the shortest one that is too long. The other
    // two names have an empty label, in the middle and at the start.
    const std::string long_label(64, 'x');
    for (const std::string &name : {std::string("a..b"), std::string(".lead"), long_label}) {
        result_t res;
        ASSERT_EQ(resolve(r, name.c_str(), &res), ZLV_OK);
        // The failure is reported before zlv_resolve_name returns, with no pass of the loop, so
        // `res` may be local to this iteration.
        EXPECT_EQ(res.calls, 1);
        EXPECT_EQ(res.state, ZLV_RESOLVE_NXDOMAIN);
    }
    EXPECT_TRUE(query(100).empty());
}

TEST_F(ResolverTest, LiteralsAndResolversWithoutServers)
{
    // No words at all is accepted and gives a resolver without servers, whereas parameters without
    // any server are an error, as the directive test checks with "valid=30s".
    zlv_resolver_t *none = make({});
    ASSERT_NE(none, nullptr);

    zlv_resolver_ctx_t temp{};
    zlv_str_set(&temp.name, "192.0.2.1");
    zlv_resolver_ctx_t *ctx = zlv_resolve_start(none, &temp);
    // An IPv4 literal needs no server: the caller's own context comes back with the address
    // already filled in, and zlv_resolve_name then only has to call the handler.
    ASSERT_EQ(ctx, &temp);
    EXPECT_EQ(ctx->naddrs, 1u);
    EXPECT_EQ(ctx->addrs[0].socklen, 16);
    EXPECT_EQ(addr_text(ctx->addrs[0]), "192.0.2.1");

    result_t res;
    ctx->handler = name_handler;
    ctx->data = &res;
    ASSERT_EQ(zlv_resolve_name(ctx), ZLV_OK);
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.state, ZLV_OK);

    zlv_resolver_ctx_t temp6{};
    zlv_str_set(&temp6.name, "::1");
    // An IPv6 literal does not get this treatment. It counts as a name to look up, and without
    // servers that cannot be done.
    EXPECT_EQ(zlv_resolve_start(none, &temp6), ZLV_NO_RESOLVER);
    EXPECT_EQ(zlv_resolve_start(none, nullptr), ZLV_NO_RESOLVER);
}

TEST_F(ResolverTest, DirectiveWordsAreChecked)
{
    struct case_t {
        std::vector<std::string> words;
        const char *message;
    };

    const case_t cases[] = {
        {{"valid=abc", "127.0.0.1"}, "invalid parameter: valid=abc"},
        {{"127.0.0.1", "ipv6=maybe"}, "invalid parameter: ipv6=maybe"},
        {{"127.0.0.1", "ipv4=off", "ipv6=off"}, "\"ipv4\" and \"ipv6\" cannot both be \"off\""},
        {{"valid=30s"}, "no name servers defined"},
        {{"127.0.0.1:99999"}, "in resolver \"127.0.0.1:99999\""},
    };

    for (const case_t &c : cases) {
        SCOPED_TRACE(c.message);
        lines.clear();
        EXPECT_EQ(make(c.words), nullptr);
        EXPECT_TRUE(logged(c.message));
    }

    zlv_resolver_t *r = make({"127.0.0.1", "[::1]:5353", "valid=30s", "ipv6=off"});
    ASSERT_NE(r, nullptr);
    // Two words are servers and two are parameters. The connections keep the order of the words,
    // so the first has the default port 53 and the second its own 5353.
    EXPECT_EQ(r->connections.nelts, 2u);
    EXPECT_EQ(r->valid, 30);
    EXPECT_EQ(r->ipv6, 0u);
    auto *rec = (zlv_resolver_connection_t *) r->connections.elts;
    EXPECT_EQ(zlv_inet_get_port(rec[0].sockaddr), 53);
    EXPECT_EQ(zlv_inet_get_port(rec[1].sockaddr), 5353);
}

TEST_F(ResolverTest, ValidOverridesTheTtl)
{
    zlv_resolver_t *r = server_resolver({"valid=30s", "ipv6=off"});
    result_t res;
    ASSERT_EQ(resolve(r, "ttl.test", &res), ZLV_OK);
    bytes q = query();
    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_A, 1, ipv4(7, 7, 7, 7)).b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    // The record's TTL of 1 would give an expiry of about now + 1, so 29 can only come from
    // "valid=30s"; the missing second allows for the clock moving on meanwhile.
    EXPECT_GE(res.valid, zlv_time() + 29);
}

TEST_F(ResolverTest, TimeoutAndAbandonment)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});

    result_t slow;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(resolve(r, "slow.test", &slow, 300), ZLV_OK);
    // The query is read but left unanswered, so only the 300 ms timer can end the request.
    ASSERT_FALSE(query().empty());
    ASSERT_TRUE(pump([&] { return slow.calls == 1; }));
    EXPECT_EQ(slow.state, ZLV_RESOLVE_TIMEDOUT);
    // The lower bound is 50 ms below the timeout to leave room for a coarse timer, yet it still
    // catches a request that fails at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_STREQ(zlv_resolver_strerror(slow.state), "Operation timed out");

    // Abandoned while waiting: unlinked; a late answer finds nobody.
    result_t gone;
    zlv_resolver_ctx_t *ctx = start(r, "gone.test", &gone);
    ASSERT_EQ(zlv_resolve_name(ctx), ZLV_OK);
    bytes q = query();
    // Ends the request from outside the handler. From here on `ctx` must not be used, and the
    // handler must not run for it.
    zlv_resolve_name_done(ctx);
    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(1, 1, 1, 1)).b);
    zlv_process_events_and_timers(&cycle);
    EXPECT_EQ(gone.calls, 0);
    EXPECT_FALSE(logged("could not cancel"));
}

TEST_F(ResolverTest, TruncatedAnswersMoveToTcp)
{
    if (!tcp_ok) {
        GTEST_SKIP() << "the UDP port number is taken for TCP";
    }

    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t a, b;
    ASSERT_EQ(resolve(r, "big1.test", &a), ZLV_OK);
    ASSERT_EQ(resolve(r, "big2.test", &b), ZLV_OK);
    bytes q1 = query(), q2 = query();
    // 0x0200 is the truncation bit, so the flags become 0x8380. No records are sent, and the
    // lookup can finish only over TCP.
    reply(answer(q1, 0, 0, 0x0200).b);
    reply(answer(q2, 0, 0, 0x0200).b);

    // Both queries come over one TCP connection, framed one after the other.
    int s = -1;
    // The resolver's connection attempt is made from the event loop, so the listener is polled for
    // a moment between passes.
    ASSERT_TRUE(pump([&] {
        pollfd p = {tcp, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            s = accept(tcp, nullptr, nullptr);
        }
        return s >= 0;
    }));
    accepted.push_back(s);

    bytes in;
    // TCP keeps no message boundaries, so the pieces are gathered until both queries and their two
    // 2-byte length prefixes (the 4) are in.
    ASSERT_TRUE(pump([&] {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            u_char buf[1024];
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            if (n > 0) {
                in.insert(in.end(), buf, buf + n);
            }
        }
        return in.size() >= q1.size() + q2.size() + 4;
    }));

    // The first message starts behind its prefix and is `len1` long; the second starts after
    // another prefix, at 2 + len1 + 2. Both must equal the UDP queries byte for byte, ident
    // included, in the order of the truncated answers.
    size_t len1 = (size_t) (in[0] << 8 | in[1]);
    bytes t1(in.begin() + 2, in.begin() + 2 + len1);
    bytes t2(in.begin() + 4 + len1, in.end());
    EXPECT_EQ(t1, q1);
    EXPECT_EQ(t2, q2);

    // A truncated TCP answer is invalid.
    msg_t bad = answer(t1, 0, 0, 0x0200);
    bytes framed = {(u_char) (bad.b.size() >> 8), (u_char) bad.b.size()};
    framed.insert(framed.end(), bad.b.begin(), bad.b.end());
    ASSERT_EQ(send(s, framed.data(), framed.size(), 0), (ssize_t) framed.size());
    ASSERT_TRUE(pump([&] { return logged("invalid TCP DNS response"); }));

    // Both answers in one write, the second split from its length.
    bytes out;
    for (const bytes &q : {t1, t2}) {
        msg_t m = answer(q, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(8, 8, 8, q == t1 ? 1 : 2));
        out.push_back((u_char) (m.b.size() >> 8));
        out.push_back((u_char) m.b.size());
        out.insert(out.end(), m.b.begin(), m.b.end());
    }
    // All but the last five bytes go out: the first answer is whole and completes its request,
    // while the second lacks its address and the low byte of that address's length. It has to be
    // kept until the rest arrives.
    ASSERT_EQ(send(s, out.data(), out.size() - 5, 0), (ssize_t) out.size() - 5);
    ASSERT_TRUE(pump([&] { return a.calls == 1; }));
    EXPECT_EQ(b.calls, 0);
    ASSERT_EQ(send(s, out.data() + out.size() - 5, 5, 0), 5);
    ASSERT_TRUE(pump([&] { return b.calls == 1; }));
    EXPECT_EQ(a.addrs, (std::vector<std::string>{"8.8.8.1"}));
    EXPECT_EQ(b.addrs, (std::vector<std::string>{"8.8.8.2"}));
}

TEST_F(ResolverTest, SrvTargetsComeInPriorityOrder)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});
    result_t res;
    zlv_resolver_ctx_t *ctx = start(r, "example.test", &res);
    // Setting a service turns the lookup into an SRV query for "_http._tcp." in front of the name;
    // the targets it returns are then looked up as ordinary names.
    zlv_str_set(&ctx->service, "http");
    ASSERT_EQ(zlv_resolve_name(ctx), ZLV_OK);

    bytes q = query();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(qtype(q), ZLV_RESOLVE_SRV);
    EXPECT_EQ(question(q), msg_t().name("_http._tcp.example.test").u16(33).u16(1).b);

    auto srv = [](unsigned prio, unsigned weight, unsigned port, const std::string &target) {
        msg_t d;
        d.u16(prio).u16(weight).u16(port).name(target);
        return d.b;
    };

    // The record with the larger priority number comes first, so keeping the order of the answer
    // would fail the check at the end.
    reply(answer(q, 0, 3)
              .rr(ZLV_RESOLVE_SRV, 60, srv(20, 5, 8020, "late.test"))
              .rr(ZLV_RESOLVE_SRV, 60, srv(10, 0, 8010, "early.test"))
              .rr(ZLV_RESOLVE_SRV, 60, srv(10, 3, 8011, "early2.test"))
              .b);

    // Three target lookups, answered in whatever order they came.
    for (int i = 0; i < 3; i++) {
        bytes tq;
        ASSERT_TRUE(pump([&] {
            tq = query(10);
            return !tq.empty();
        }));
        // Byte 12 is the length of the first label and byte 13 its first character, so "late.test"
        // gives "late". The last byte of each address then identifies its target: 1 for early, 2
        // for early2, 3 for late.
        std::string qn((char *) tq.data() + 13, tq[12]);
        u_char last = qn == "late" ? 3 : (qn == "early" ? 1 : 2);
        reply(answer(tq, 0, 1).rr(ZLV_RESOLVE_A, 60, ipv4(10, 1, 1, last)).b);
    }

    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    ASSERT_EQ(res.state, ZLV_OK);
    ASSERT_EQ(res.addrs.size(), 3u);
    // Priority 10 first (either of the two may be drawn first), then 20.
    EXPECT_EQ(res.addrs[2], "10.1.1.3:8020");
    EXPECT_TRUE((res.addrs[0] == "10.1.1.1:8010" && res.addrs[1] == "10.1.1.2:8011")
                || (res.addrs[0] == "10.1.1.2:8011" && res.addrs[1] == "10.1.1.1:8010"));
}

TEST_F(ResolverTest, ReverseLookups)
{
    zlv_resolver_t *r = server_resolver();

    w32_sockaddr_in sin{};
    sin.sin_family = W32_AF_INET;
    sin.sin_addr.s_addr = zlv_inet_addr((u_char *) "1.2.3.4", 7);

    result_t res;
    zlv_resolver_ctx_t *ctx = zlv_resolve_start(r, nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->addr.sockaddr = (w32_sockaddr *) &sin;
    ctx->addr.socklen = sizeof(sin);
    ctx->handler = addr_handler;
    ctx->data = &res;
    ctx->timeout = 5000;
    ASSERT_EQ(zlv_resolve_addr(ctx), ZLV_OK);

    bytes q = query();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(qtype(q), ZLV_RESOLVE_PTR);
    // The four numbers of the address in reverse order under in-addr.arpa, with type 12 (PTR) and
    // class 1.
    EXPECT_EQ(question(q), msg_t().name("4.3.2.1.in-addr.arpa").u16(12).u16(1).b);
    // A reverse lookup sends a single query even though this resolver has both address families
    // switched on.
    EXPECT_TRUE(query(100).empty());

    // The suffix in other letters still matches.
    msg_t m;
    // The question is written out instead of echoed, because its letters have to differ from those
    // of the query. It still starts at offset 12, so the record from `rr` points at it.
    m.header(ident(q), 0x8180, 1, 1).name("4.3.2.1.IN-ADDR.Arpa").u16(12).u16(1);
    m.rr(ZLV_RESOLVE_PTR, 60, encoded("Host.Example"));
    reply(m.b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    EXPECT_EQ(res.state, ZLV_OK);
    EXPECT_EQ(res.name, "host.example");

    // IPv6: 32 nibble labels, low nibble first, from the last byte.
    w32_sockaddr_in6 sin6{};
    sin6.sin6_family = W32_AF_INET6;
    ASSERT_EQ(zlv_inet6_addr((u_char *) "2001:db8::1", 11, sin6.sin6_addr.w32_s6_addr), ZLV_OK);

    result_t res6;
    ctx = zlv_resolve_start(r, nullptr);
    ctx->addr.sockaddr = (w32_sockaddr *) &sin6;
    ctx->addr.socklen = sizeof(sin6);
    ctx->handler = addr_handler;
    ctx->data = &res6;
    ctx->timeout = 5000;
    ASSERT_EQ(zlv_resolve_addr(ctx), ZLV_OK);

    q = query();
    // The last byte, 0x01, gives "1.0" and the leading 20 01 0d b8 end up as "8.b.d.0.1.0.0.2",
    // with 23 zero labels between the 1 and the 8.
    std::string arpa = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
    EXPECT_EQ(question(q), msg_t().name(arpa).u16(12).u16(1).b);
    reply(answer(q, 3, 0).b);
    ASSERT_TRUE(pump([&] { return res6.calls == 1; }));
    EXPECT_EQ(res6.state, ZLV_RESOLVE_NXDOMAIN);
}

TEST_F(ResolverTest, EmptyNamesInAnswers)
{
    zlv_resolver_t *r = server_resolver({"ipv6=off"});

    // A CNAME to the root leaves nothing to follow: the request fails and
    // no further query goes out.
    result_t res;
    ASSERT_EQ(resolve(r, "root.test", &res), ZLV_OK);
    bytes q = query();
    ASSERT_FALSE(q.empty());
    // One zero byte is the root name, a well-formed CNAME target without any labels.
    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_CNAME, 60, bytes{0}).b);
    ASSERT_TRUE(pump([&] { return res.calls == 1; }));
    EXPECT_EQ(res.state, ZLV_RESOLVE_NXDOMAIN);
    EXPECT_TRUE(query(100).empty());

    // The root as the name of an address is an empty name.
    w32_sockaddr_in sin{};
    sin.sin_family = W32_AF_INET;
    sin.sin_addr.s_addr = zlv_inet_addr((u_char *) "192.0.2.7", 9);

    result_t rev;
    // Set to something else beforehand, so that the empty name at the end proves the handler
    // stored it.
    rev.name = "unset";
    zlv_resolver_ctx_t *ctx = zlv_resolve_start(r, nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->addr.sockaddr = (w32_sockaddr *) &sin;
    ctx->addr.socklen = sizeof(sin);
    ctx->handler = addr_handler;
    ctx->data = &rev;
    ctx->timeout = 5000;
    ASSERT_EQ(zlv_resolve_addr(ctx), ZLV_OK);

    q = query();
    ASSERT_FALSE(q.empty());
    reply(answer(q, 0, 1).rr(ZLV_RESOLVE_PTR, 60, bytes{0}).b);
    ASSERT_TRUE(pump([&] { return rev.calls == 1; }));
    // The same root name that makes a CNAME fail is a success here: there is nothing left to look
    // up, so the empty name itself is the result.
    EXPECT_EQ(rev.state, ZLV_OK);
    EXPECT_EQ(rev.name, "");
}

} // namespace
