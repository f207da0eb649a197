// pipe_test.cpp -- the event pipe between a scripted upstream and a
// scripted client: a body passed through byte for byte with a known and an
// unknown length, the surplus past the length dropped with one warning, a
// slow client making the pipe spill to its temporary file (and stop when
// the file may not grow), a failed client turning the pipe into a drain,
// and the read rate limit. The connections are records only: the upstream
// reads from a string, the client's output filter collects what it is
// given, so every case runs without sockets or a wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_pipe.h"

namespace {

std::vector<std::string> *lines;

void
capture(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    lines->emplace_back((char *) buf, len);
}

// What the upstream still has to give, at most `chunk` bytes a read.
struct upstream_script_t {
    std::string data;
    size_t chunk = 1 << 20;
    bool eof = false;              // after the data, the stream ends
    std::vector<zlv_off_t> limits; // the limit of every read
};

upstream_script_t *script;

ssize_t
script_recv_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit)
{
    script->limits.push_back(limit);

    if (script->data.empty()) {
        if (script->eof) {
            c->read->ready = 0;
            c->read->eof = 1;
            return 0;
        }
        c->read->ready = 0;
        return ZLV_AGAIN;
    }

    size_t want = std::min(script->data.size(), script->chunk);
    if (limit > 0) {
        want = std::min(want, (size_t) limit);
    }

    size_t got = 0;
    for (zlv_chain_t *cl = in; cl && got < want; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        size_t room = std::min((size_t) (b->end - b->last), want - got);
        // Like a real chain read: the room is filled, `last` is the
        // caller's to move.
        memcpy(b->last, script->data.data() + got, room);
        got += room;
    }

    script->data.erase(0, got);
    if (script->data.empty() && !script->eof) {
        c->read->ready = 0;
    }
    return (ssize_t) got;
}

// The client: keeps what it is given in order, as a real output would,
// and takes up to `take` bytes a call (everything when -1), from memory
// and from the temporary file alike.
struct client_t {
    std::string got;
    std::vector<zlv_buf_t *> pending;
    zlv_off_t take = -1;
    bool fail = false;
    int calls = 0;
};

zlv_int_t
client_output(void *data, zlv_chain_t *chain)
{
    auto *cl = static_cast<client_t *>(data);
    cl->calls++;

    if (cl->fail) {
        return ZLV_ERROR;
    }

    for (; chain; chain = chain->next) {
        cl->pending.push_back(chain->buf);
    }

    zlv_off_t left = cl->take;
    size_t i = 0;

    for (; i < cl->pending.size() && left != 0; i++) {
        zlv_buf_t *b = cl->pending[i];

        if (b->in_file) {
            size_t n = (size_t) (b->file_last - b->file_pos);
            if (left > 0 && (zlv_off_t) n > left) {
                n = (size_t) left;
            }
            std::string part(n, '\0');
            EXPECT_EQ(zlv_read_file(b->file, (u_char *) part.data(), n, b->file_pos), (ssize_t) n);
            cl->got += part;
            b->file_pos += n;
            if (left > 0) {
                left -= n;
            }
            if (b->file_pos < b->file_last) {
                break;
            }
            continue;
        }

        size_t n = (size_t) (b->last - b->pos);
        if (left >= 0 && (zlv_off_t) n > left) {
            n = (size_t) left;
        }
        cl->got.append((char *) b->pos, n);
        b->pos += n;
        if (left > 0) {
            left -= n;
        }
        if (b->pos < b->last) {
            break;
        }
    }

    cl->pending.erase(cl->pending.begin(), cl->pending.begin() + i);

    return ZLV_OK;
}

class PipeTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        zlv_event_timer_init(&log);

        lines = &captured;
        script = &up_script;

        log.log_level = ZLV_LOG_INFO;
        log.writer = capture;

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);

        // Event calls only note readiness here: the completion-port flag
        // makes the handle_* helpers leave the events alone.
        saved_flags = zlv_event_flags;
        zlv_event_flags = ZLV_USE_IOCP_EVENT;

        char tmpl[] = "/tmp/zlv-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path.name.data = (u_char *) dir.c_str();
        path.name.len = dir.size();

        for (auto *c : {&upc, &downc}) {
            c->fd = 3;
            c->log = &log;
        }
        upc.read = &up_rev;
        upc.write = &up_wev;
        downc.read = &down_rev;
        downc.write = &down_wev;
        for (auto *ev : {&up_rev, &up_wev, &down_rev, &down_wev}) {
            ev->log = &log;
        }
        up_rev.data = &upc;
        down_wev.data = &downc;
        upc.recv_chain = script_recv_chain;
        up_rev.ready = 1;
        down_wev.ready = 1;
        downc.data = &client;

        temp.file.fd = ZLV_INVALID_FILE;
        temp.file.log = &log;
        temp.path = &path;
        temp.pool = pool;
        temp.warn = "an upstream response is buffered to a temporary file";
        temp.log_level = ZLV_LOG_WARN;
        temp.clean = 1;

        p.upstream = &upc;
        p.downstream = &downc;
        p.last_in = &p.in;
        p.input_filter = zlv_event_pipe_copy_input_filter;
        p.input_ctx = &p;
        p.output_filter = client_output;
        p.output_ctx = &client;
        p.bufs.num = 2;
        p.bufs.size = 4096;
        p.busy_size = 4096;
        p.tag = (zlv_buf_tag_t) &p;
        p.length = -1;
        p.max_temp_file_size = 1 << 20;
        p.temp_file_write_size = 8192;
        p.read_timeout = 60000;
        p.send_timeout = 60000;
        p.pool = pool;
        p.log = &log;
        p.temp_file = &temp;
    }

    void
    TearDown() override
    {
        for (auto *ev : {&up_rev, &up_wev, &down_rev, &down_wev}) {
            if (ev->timer_set) {
                zlv_event_del_timer(ev);
            }
        }
        zlv_destroy_pool(pool);
        zlv_event_flags = saved_flags;
        std::string cmd = "rm -rf " + dir;
        (void) system(cmd.c_str());
    }

    // Runs the pipe until it stops moving, as its handlers would.
    void
    pump(int passes = 50)
    {
        for (int i = 0; i < passes && !p.downstream_done; i++) {
            ASSERT_EQ(zlv_event_pipe(&p, 1), ZLV_OK);
            up_rev.ready = !up_script.data.empty() || up_script.eof;
        }
    }

    static std::string
    body(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) {
            s[i] = (char) ('a' + (i * 7 + i / 251) % 26);
        }
        return s;
    }

    // Compares without printing whole bodies: sizes and the first
    // difference are what a failure needs.
    static testing::AssertionResult
    same(const std::string &got, const std::string &want)
    {
        if (got == want) {
            return testing::AssertionSuccess();
        }
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) {
            i++;
        }
        return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                           << ", first difference at " << i;
    }

    int
    count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : captured) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

    std::vector<std::string> captured;
    upstream_script_t up_script;
    client_t client;
    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_uint_t saved_flags = 0;
    std::string dir;
    zlv_path_t path{};
    zlv_temp_file_t temp{};
    zlv_connection_t upc{}, downc{};
    zlv_event_t up_rev{}, up_wev{}, down_rev{}, down_wev{};
    zlv_event_pipe_t p{};
};

TEST_F(PipeTest, BodyPassesThroughByteForByte)
{
    struct {
        size_t size;
        bool known;
        size_t chunk;
    } cases[] = {
        {0, true, 4096},     {1, true, 4096},      {4096, true, 4096},
        {10000, true, 1000}, {30000, false, 3000}, {8191, false, 8192},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.size << (k.known ? " known" : " to eof"));
        TearDown();
        captured.clear();
        up_script = {};
        client = {};
        p = {};
        SetUp();

        std::string want = body(k.size);
        up_script.data = want;
        up_script.chunk = k.chunk;
        up_script.eof = !k.known;
        p.length = k.known ? (zlv_off_t) k.size : -1;

        pump();

        EXPECT_TRUE(p.downstream_done);
        EXPECT_TRUE(k.known ? p.upstream_done : p.upstream_eof);
        EXPECT_TRUE(same(client.got, want));
        EXPECT_EQ(p.read_length, (zlv_off_t) k.size);
    }
}

TEST_F(PipeTest, SurplusPastTheLengthIsDroppedWithOneWarning)
{
    std::string want = body(5000);
    up_script.data = want + "0123456789";
    p.length = 5000;

    pump();

    EXPECT_TRUE(p.upstream_done);
    EXPECT_TRUE(p.downstream_done);
    EXPECT_TRUE(same(client.got, want));
    EXPECT_EQ(count("upstream sent more data than specified in \"Content-Length\" header"), 1);
}

TEST_F(PipeTest, SlowClientMakesThePipeSpillToItsTemporaryFile)
{
    std::string want = body(40000);
    up_script.data = want;
    p.length = 40000;
    down_wev.ready = 0; // the client takes nothing for now

    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(zlv_event_pipe(&p, 1), ZLV_OK);
        up_rev.ready = !up_script.data.empty();
    }

    // Two raw buffers could not hold it: the rest went to the file, which
    // the creation warning names.
    EXPECT_TRUE(p.upstream_done);
    EXPECT_EQ(up_script.data.size(), 0u);
    EXPECT_GT(temp.offset, 0);
    EXPECT_EQ(count("an upstream response is buffered to a temporary file"), 1);

    down_wev.ready = 1;
    pump();

    EXPECT_TRUE(p.downstream_done);
    EXPECT_EQ(client.got.size(), want.size());
    EXPECT_TRUE(same(client.got, want));
}

TEST_F(PipeTest, WithoutRoomInTheFileReadingWaitsForTheClient)
{
    std::string want = body(20000);
    up_script.data = want;
    p.length = 20000;
    p.max_temp_file_size = 0;
    down_wev.ready = 0;

    ASSERT_EQ(zlv_event_pipe(&p, 1), ZLV_OK);

    // Both buffers are full and nothing may be spilled: the rest waits in
    // the upstream.
    EXPECT_EQ(up_script.data.size(), want.size() - 2 * 4096);
    EXPECT_EQ(temp.file.fd, ZLV_INVALID_FILE);

    down_wev.ready = 1;
    pump();

    EXPECT_TRUE(p.downstream_done);
    EXPECT_TRUE(same(client.got, want));
}

TEST_F(PipeTest, ClientThatTakesLittleAtATimeGetsEverythingInOrder)
{
    std::string want = body(50000);
    up_script.data = want;
    up_script.chunk = 1500;
    p.length = 50000;
    client.take = 700;
    p.busy_size = 8192;

    pump(2000);

    EXPECT_TRUE(p.downstream_done);
    // What the client still holds goes as its writes finish.
    for (int i = 0; i < 1000 && !client.pending.empty(); i++) {
        ASSERT_EQ(client_output(&client, nullptr), ZLV_OK);
    }
    EXPECT_TRUE(same(client.got, want));
}

TEST_F(PipeTest, FailedClientTurnsThePipeIntoADrain)
{
    up_script.data = body(30000);
    up_script.chunk = 2000;
    p.length = 30000;
    client.fail = true;

    pump();

    EXPECT_TRUE(p.downstream_error);
    EXPECT_TRUE(p.upstream_done);
    EXPECT_EQ(up_script.data.size(), 0u);
    EXPECT_EQ(p.read_length, 30000);
    EXPECT_EQ(p.busy, nullptr);
}

TEST_F(PipeTest, ReadRateLimit)
{
    up_script.data = body(5000);
    p.length = 5000;
    p.limit_rate = 1000;
    p.limit_time = zlv_current_msec;

    ASSERT_EQ(zlv_event_pipe(&p, 1), ZLV_OK);

    // One second's worth at most, then a pause of half a second.
    ASSERT_EQ(up_script.limits.size(), 1u);
    EXPECT_EQ(up_script.limits[0], 1000);
    EXPECT_EQ(p.read_length, 1000);
    EXPECT_TRUE(up_rev.delayed);
    ASSERT_TRUE(up_rev.timer_set);
    EXPECT_EQ((zlv_msec_int_t) (up_rev.timer.key - zlv_current_msec), 500);
}

TEST_F(PipeTest, AddFreeBufKeepsThePartlyFilledBufferFirst)
{
    zlv_buf_t *a = zlv_create_temp_buf(pool, 16);
    zlv_buf_t *b = zlv_create_temp_buf(pool, 16);
    zlv_buf_t *c = zlv_create_temp_buf(pool, 16);
    ASSERT_TRUE(a && b && c);

    ASSERT_EQ(zlv_event_pipe_add_free_buf(&p, a), ZLV_OK);
    a->last += 5; // now partly filled
    ASSERT_EQ(zlv_event_pipe_add_free_buf(&p, b), ZLV_OK);
    b->last = b->pos = b->start;
    c->last += 3; // reset by the call
    ASSERT_EQ(zlv_event_pipe_add_free_buf(&p, c), ZLV_OK);

    ASSERT_EQ(p.free_raw_bufs->buf, a);
    EXPECT_EQ(p.free_raw_bufs->next->buf, c);
    EXPECT_EQ(p.free_raw_bufs->next->next->buf, b);
    EXPECT_EQ(c->last, c->start);
}

} // namespace
