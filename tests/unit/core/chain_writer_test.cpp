// chain_writer_test.cpp -- the chain writer over a fake connection.
//
// The fake send_chain takes at most `room` bytes per call, like a socket
// whose buffer fills, and reports the first link not fully sent. The tests
// check what stays queued, that the write event is posted for the next pass
// while the socket is still writable, and the empty-call shortcut.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_posted.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct fake_peer_t {
    std::string sent;
    size_t room = 1 << 20;
    int calls = 0;
    bool fail = false;
};

fake_peer_t *peer;

zlv_chain_t *
fake_send_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit)
{
    peer->calls++;
    if (peer->fail) {
        return ZLV_CHAIN_ERROR;
    }

    size_t room = peer->room;
    if (limit > 0 && (size_t) limit < room) {
        room = (size_t) limit;
    }

    for (; in; in = in->next) {
        zlv_buf_t *b = in->buf;
        size_t n = (size_t) (b->last - b->pos);
        size_t take = n < room ? n : room;
        peer->sent.append((char *) b->pos, take);
        b->pos += take;
        room -= take;
        if (b->pos != b->last) {
            return in;
        }
    }
    return nullptr;
}

class ChainWriterTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_memzero(&log, sizeof(log));
        log.log_level = ZLV_LOG_ERR;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        zlv_memzero(&c, sizeof(c));
        zlv_memzero(&wev, sizeof(wev));
        c.log = &log;
        c.write = &wev;
        c.send_chain = fake_send_chain;
        wev.log = &log;
        wev.data = &c;

        zlv_queue_init(&zlv_posted_next_events);

        ctx.out = nullptr;
        ctx.last = &ctx.out;
        ctx.connection = &c;
        ctx.pool = pool;
        ctx.limit = 0;

        peer = &fake;
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    zlv_chain_t *
    chain_of(const char *text)
    {
        size_t n = strlen(text);
        zlv_buf_t *b = zlv_create_temp_buf(pool, n);
        zlv_memcpy(b->pos, text, n);
        b->last = b->pos + n;
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    zlv_log_t log;
    zlv_pool_t *pool = nullptr;
    zlv_connection_t c;
    zlv_event_t wev;
    zlv_chain_writer_ctx_t ctx;
    fake_peer_t fake;
};

TEST_F(ChainWriterTest, SendsEverythingAndFreesItsLinks)
{
    zlv_chain_t *in = chain_of("hello ");
    in->next = chain_of("world");

    EXPECT_EQ(zlv_chain_writer(&ctx, in), ZLV_OK);
    EXPECT_EQ(fake.sent, "hello world");
    EXPECT_EQ(ctx.out, nullptr);
    EXPECT_EQ(ctx.last, &ctx.out);
    // The writer's own links went back to the pool for reuse.
    EXPECT_NE(pool->chain, nullptr);
}

TEST_F(ChainWriterTest, KeepsTheRestQueuedAndPostsWhileWritable)
{
    fake.room = 4;
    wev.ready = 1;

    EXPECT_EQ(zlv_chain_writer(&ctx, chain_of("abcdefgh")), ZLV_AGAIN);
    EXPECT_EQ(fake.sent, "abcd");
    ASSERT_NE(ctx.out, nullptr);
    EXPECT_TRUE(wev.posted);
    EXPECT_FALSE(zlv_queue_empty(&zlv_posted_next_events));

    // The next call, with no new data, sends what stayed queued.
    fake.room = 100;
    EXPECT_EQ(zlv_chain_writer(&ctx, nullptr), ZLV_OK);
    EXPECT_EQ(fake.sent, "abcdefgh");
    EXPECT_EQ(ctx.out, nullptr);
}

TEST_F(ChainWriterTest, NotReadyMeansNoPost)
{
    fake.room = 2;
    wev.ready = 0;

    EXPECT_EQ(zlv_chain_writer(&ctx, chain_of("xyz")), ZLV_AGAIN);
    EXPECT_FALSE(wev.posted);
}

TEST_F(ChainWriterTest, LimitBoundsOneCall)
{
    ctx.limit = 3;
    EXPECT_EQ(zlv_chain_writer(&ctx, chain_of("123456")), ZLV_AGAIN);
    EXPECT_EQ(fake.sent, "123");
}

TEST_F(ChainWriterTest, NothingToSendSkipsTheSocket)
{
    EXPECT_EQ(zlv_chain_writer(&ctx, nullptr), ZLV_OK);
    EXPECT_EQ(fake.calls, 0);

    // With data still buffered below (TLS, HTTP/2), the socket is asked.
    c.buffered = 0x01;
    EXPECT_EQ(zlv_chain_writer(&ctx, nullptr), ZLV_AGAIN);
    EXPECT_EQ(fake.calls, 1);
}

TEST_F(ChainWriterTest, ZeroSizeBufferIsSkippedAndSendErrorReported)
{
    zlv_chain_t *empty = chain_of("");
    EXPECT_EQ(zlv_chain_writer(&ctx, empty), ZLV_OK);
    EXPECT_EQ(fake.calls, 0);

    fake.fail = true;
    EXPECT_EQ(zlv_chain_writer(&ctx, chain_of("data")), ZLV_ERROR);
}

} // namespace
