// buf_test.cpp -- buffers, chains and the output-chain engine.
//
// The engine is driven through a fake next step that records what it was
// handed (the buffers and their bytes) and consumes it or not, so the tests
// can see what was passed on unchanged, what was copied, into how many
// buffers, and when the engine waits for its buffers to come back.
#include "core/zlv_core.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct captured_t {
    std::vector<std::string> lines;
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    // SetUp() stores the address of the fixture's captured_t in wdata. The text is copied by
    // length, so it need not end in a null byte.
    static_cast<captured_t *>(log->wdata)->lines.emplace_back((char *) buf, len);
}

// Only the addresses of these two matter, as buffer tags that tell the engine's own buffers from
// another owner's.
int tag_engine;
int tag_other;

// The fake next step.
struct next_step_t {
    struct seen_t {
        // The link as it was handed over, so a test can tell the caller's own chain from one the
        // engine built.
        zlv_chain_t *chain;
        std::vector<zlv_buf_t *> bufs;
        // Copied during the call, because engine buffers are rewound and refilled later.
        std::string bytes;
    };

    std::vector<seen_t> calls;
    bool consume = true;
    zlv_int_t rc = ZLV_OK;
};

// Bytes are recorded before a buffer is consumed, since consuming moves pos to last and leaves
// nothing to read. A null chain is still recorded, as a call with no buffers.
zlv_int_t
next_step(void *data, zlv_chain_t *in)
{
    auto *step = static_cast<next_step_t *>(data);
    next_step_t::seen_t seen{in, {}, {}};

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        seen.bufs.push_back(b);

        if (zlv_buf_in_memory(b)) {
            seen.bytes.append((char *) b->pos, b->last - b->pos);
        }

        if (step->consume) {
            // Both windows are emptied, so the buffer's size becomes zero whether it is in memory,
            // in a file or in both. That is how the engine recognises a buffer it may reuse.
            b->pos = b->last;
            b->file_pos = b->file_last;
        }
    }

    step->calls.push_back(seen);
    return step->rc;
}

class BufTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_ERR;
        log.writer = capture_writer;
        log.wdata = &captured;

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
        // Closing a file made by tmpfile() also deletes it, so each one stays open until its test
        // has finished.
        for (FILE *fp : files) {
            std::fclose(fp);
        }
    }

    // Makes a buffer that is exactly full, with last equal to end. Exactly one of the two memory
    // flags is set: temporary for bytes that may be modified, memory for read-only ones.
    zlv_buf_t *
    mem_buf(const std::string &text, bool temporary = true)
    {
        zlv_buf_t *b = zlv_calloc_buf(pool);
        // The spare byte keeps the allocation non-empty for an empty text. It lies outside the
        // buffer's range.
        auto *p = (u_char *) zlv_pnalloc(pool, text.size() + 1);
        zlv_memcpy(p, text.data(), text.size());
        b->start = p;
        b->pos = p;
        b->last = p + text.size();
        b->end = b->last;
        b->temporary = temporary;
        b->memory = !temporary;
        return b;
    }

    // The range includes from and excludes to, so 5 and 15 describe ten bytes. The memory pointers
    // stay null.
    zlv_buf_t *
    file_buf(zlv_file_t *file, zlv_off_t from, zlv_off_t to)
    {
        zlv_buf_t *b = zlv_calloc_buf(pool);
        b->in_file = 1;
        b->file = file;
        b->file_pos = from;
        b->file_last = to;
        return b;
    }

    // Carries a flag and no data, so unlike an ordinary buffer it may have size zero.
    zlv_buf_t *
    special_buf()
    {
        zlv_buf_t *b = zlv_calloc_buf(pool);
        b->flush = 1;
        return b;
    }

    // A file of the test with the given contents, behind a zlv_file_t.
    zlv_file_t *
    make_file(const std::string &contents)
    {
        FILE *fp = std::tmpfile();
        // This helper returns a value, so the fatal ASSERT form cannot be used here.
        EXPECT_NE(fp, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), fp);
        // The engine reads through the underlying handle and would not see bytes still held in the
        // stdio buffer.
        std::fflush(fp);
        files.push_back(fp);

        auto *file = (zlv_file_t *) zlv_pcalloc(pool, sizeof(zlv_file_t));
        file->fd = w32_handle_from_fd(fileno(fp));
        file->name = zlv_string("test-file");
        file->log = &log;
        return file;
    }

    zlv_chain_t *
    chain(std::initializer_list<zlv_buf_t *> bufs)
    {
        zlv_chain_t *head = nullptr;
        // Points at the place for the next link: first head, then the next field of the last link.
        // The order of the arguments is kept, and an empty list gives null.
        zlv_chain_t **ll = &head;
        for (zlv_buf_t *b : bufs) {
            zlv_chain_t *cl = zlv_alloc_chain_link(pool);
            cl->buf = b;
            cl->next = nullptr;
            *ll = cl;
            ll = &cl->next;
        }
        return head;
    }

    // Sets the limit on engine buffers and the size of each. Flags such as sendfile and
    // need_in_temp, and the engine's lists, keep their earlier values, so a test that reuses ctx
    // has to clear it itself.
    void
    init_engine(zlv_int_t num, size_t size)
    {
        ctx.pool = pool;
        ctx.bufs.num = num;
        ctx.bufs.size = size;
        ctx.tag = &tag_engine;
        ctx.output_filter = next_step;
        ctx.filter_ctx = &step;
    }

    // Takes the links in order into a vector, so that tests can count and index them, even after a
    // call has relinked the chain.
    static std::vector<zlv_chain_t *>
    links(zlv_chain_t *cl)
    {
        std::vector<zlv_chain_t *> v;
        for (; cl; cl = cl->next) {
            v.push_back(cl);
        }
        return v;
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_pool_t *pool = nullptr;
    std::vector<FILE *> files;

    zlv_output_chain_ctx_t ctx{};
    next_step_t step;
};

TEST_F(BufTest, TempBufAndChainOfBufs)
{
    zlv_buf_t *b = zlv_create_temp_buf(pool, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->temporary);
    EXPECT_EQ(b->pos, b->start);
    EXPECT_EQ(b->last, b->start);
    EXPECT_EQ(b->end, b->start + 100);
    EXPECT_FALSE(b->in_file || b->memory || b->recycled || b->last_buf);

    // The joined form: the same buffer, its room right after the record,
    // small and large (from the pool's large list) alike.
    for (size_t size : {(size_t) 0, (size_t) 1, (size_t) 100, (size_t) 40000}) {
        zlv_buf_t *j = zlv_create_joined_temp_buf(pool, size);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->start, (u_char *) (j + 1));
        EXPECT_TRUE(j->temporary);
        EXPECT_EQ(j->pos, j->start);
        EXPECT_EQ(j->last, j->start);
        EXPECT_EQ(j->end, j->start + size);
        EXPECT_FALSE(j->in_file || j->memory || j->recycled || j->last_buf || j->flush);
        EXPECT_EQ(j->file, nullptr);
        EXPECT_EQ(j->tag, nullptr);
        // Writing the whole room lets a memory checker catch an allocation that is too small.
        memset(j->start, 0xaa, size);
    }

    zlv_bufs_t bufs{3, 64};
    zlv_chain_t *cl = zlv_create_chain_of_bufs(pool, &bufs);
    std::vector<zlv_chain_t *> v = links(cl);
    ASSERT_EQ(v.size(), 3u);
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_TRUE(v[i]->buf->temporary);
        EXPECT_EQ(v[i]->buf->end - v[i]->buf->start, 64);
        EXPECT_EQ(v[i]->buf->pos, v[i]->buf->start);
        if (i) {
            // One block, carved in order.
            EXPECT_EQ(v[i]->buf->start, v[i - 1]->buf->end);
        }
    }

    // On a 64-bit platform the total is 2^65 - 4 bytes, more than size_t can hold. The call has to
    // fail instead of allocating the wrapped size.
    zlv_bufs_t huge{(zlv_int_t) (SIZE_MAX / 2), 4};
    EXPECT_EQ(zlv_create_chain_of_bufs(pool, &huge), nullptr);
}

TEST_F(BufTest, LinksAreRecycledThroughThePool)
{
    zlv_chain_t *a = zlv_alloc_chain_link(pool);
    zlv_chain_t *b = zlv_alloc_chain_link(pool);
    ASSERT_NE(a, b);

    // Freed links form a stack on pool->chain. After a and then b are freed, the next two
    // allocations return b and then a, and leave the stack empty.
    zlv_free_chain(pool, a);
    zlv_free_chain(pool, b);
    EXPECT_EQ(pool->chain, b);

    EXPECT_EQ(zlv_alloc_chain_link(pool), b);
    EXPECT_EQ(zlv_alloc_chain_link(pool), a);
    EXPECT_EQ(pool->chain, nullptr);
}

TEST_F(BufTest, AddCopyAppendsLinksToTheSameBuffers)
{
    zlv_buf_t *x = mem_buf("x"), *y = mem_buf("y"), *z = mem_buf("z");
    zlv_chain_t *target = chain({x});
    zlv_chain_t *in = chain({y, z});

    ASSERT_EQ(zlv_chain_add_copy(pool, &target, in), ZLV_OK);

    std::vector<zlv_chain_t *> v = links(target);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1]->buf, y);
    EXPECT_EQ(v[2]->buf, z);
    // The copy has links of its own around the shared buffers, so the source chain stays intact
    // and can be copied again below.
    EXPECT_NE(v[1], in);

    // With a null target there is no last link to append to, and the copy becomes the chain
    // itself.
    zlv_chain_t *empty = nullptr;
    ASSERT_EQ(zlv_chain_add_copy(pool, &empty, in), ZLV_OK);
    EXPECT_EQ(links(empty).size(), 2u);
}

TEST_F(BufTest, GetFreeBuf)
{
    zlv_chain_t *none = nullptr;
    zlv_chain_t *fresh = zlv_chain_get_free_buf(pool, &none);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh->buf, nullptr);
    EXPECT_EQ(fresh->next, nullptr);
    // A buffer made because the free list was empty has no storage yet; the caller has to supply
    // it.
    EXPECT_EQ(fresh->buf->start, nullptr);

    zlv_chain_t *free = chain({mem_buf("a"), mem_buf("b")});
    zlv_chain_t *first = free;
    zlv_chain_t *got = zlv_chain_get_free_buf(pool, &free);
    EXPECT_EQ(got, first);
    // The link is detached from the rest, so putting it on another chain does not drag the free
    // list along.
    EXPECT_EQ(got->next, nullptr);
    EXPECT_EQ(links(free).size(), 1u);
}

TEST_F(BufTest, UpdateChainsRecyclesOwnConsumedBuffers)
{
    zlv_buf_t *foreign = mem_buf("12345");
    foreign->tag = &tag_other;

    zlv_buf_t *own1 = zlv_create_temp_buf(pool, 10);
    zlv_buf_t *own2 = zlv_create_temp_buf(pool, 10);
    zlv_buf_t *pending = zlv_create_temp_buf(pool, 10);
    zlv_buf_t *own3 = zlv_create_temp_buf(pool, 10);
    for (zlv_buf_t *b : {own1, own2, pending, own3}) {
        b->tag = &tag_engine;
    }

    // Consumed buffers point at their end; the pending one has bytes left.
    own1->pos = own1->last = own1->start + 4;
    own2->pos = own2->last = own2->start + 7;
    pending->last = pending->start + 3;

    zlv_chain_t *busy = chain({foreign, own1});
    zlv_chain_t *out = chain({own2, pending, own3});
    zlv_chain_t *free = nullptr;
    zlv_chain_t *foreign_link = busy;

    // Out is joined behind busy, giving foreign, own1, own2, pending, own3. The foreign link goes
    // back to the pool, own1 and then own2 are put at the front of free, and the walk stops at
    // pending.
    zlv_chain_update_chains(pool, &free, &busy, &out, &tag_engine);

    EXPECT_EQ(out, nullptr);

    // The other owner's buffer is in neither list; its link went back.
    std::vector<zlv_buf_t *> free_bufs, busy_bufs;
    for (zlv_chain_t *cl = free; cl; cl = cl->next) {
        free_bufs.push_back(cl->buf);
    }
    for (zlv_chain_t *cl = busy; cl; cl = cl->next) {
        busy_bufs.push_back(cl->buf);
    }
    EXPECT_EQ(free_bufs, (std::vector<zlv_buf_t *>{own2, own1}));
    // own3 is empty as well, but it sits behind a buffer with bytes left. Stopping there keeps the
    // busy list in sending order.
    EXPECT_EQ(busy_bufs, (std::vector<zlv_buf_t *>{pending, own3}));
    EXPECT_EQ(pool->chain, foreign_link);
    EXPECT_EQ(foreign->pos, foreign->start); // untouched

    // Recycled buffers are rewound to their start, so their full room is available for the next
    // fill.
    for (zlv_buf_t *b : {own1, own2}) {
        EXPECT_EQ(b->pos, b->start);
        EXPECT_EQ(b->last, b->start);
    }
}

TEST_F(BufTest, UpdateChainsDropsForeignBuffersWhateverTheirSize)
{
    zlv_buf_t *foreign = mem_buf("not sent yet");
    foreign->tag = &tag_other;

    zlv_chain_t *busy = chain({foreign});
    zlv_chain_t *out = nullptr;
    zlv_chain_t *free = nullptr;

    // Ownership decides before size does: the foreign buffer still has bytes left, yet it does not
    // hold up the busy list.
    zlv_chain_update_chains(pool, &free, &busy, &out, &tag_engine);

    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(free, nullptr);
}

TEST_F(BufTest, UpdateSent)
{
    zlv_file_t file{};

    struct case_t {
        zlv_off_t sent;
        size_t first_left;   // index of the returned link, 4 for none
        zlv_off_t mem_left;  // bytes left in the memory buffer
        zlv_off_t file_left; // bytes left in the file buffer
    };

    // The chain holds 0, 10, 20 and 5 bytes, 35 in all. For 15 sent, the memory buffer takes 10
    // and the file buffer 5, which leaves 15 in link 2. For 30 both are used up exactly, and link
    // 3 comes back untouched.
    const std::vector<case_t> cases = {
        {0, 1, 10, 20}, // nothing sent: the first non-special link
        {4, 1, 6, 20},  {10, 2, 0, 20}, {15, 2, 0, 15}, {30, 3, 0, 0}, {32, 3, 0, 0}, {35, 4, 0, 0},
    };

    // The chain is built anew for each case, because the call moves the positions inside its
    // buffers.
    for (const case_t &c : cases) {
        zlv_buf_t *mark = special_buf();
        zlv_buf_t *mem = mem_buf("0123456789");
        zlv_buf_t *fb = file_buf(&file, 100, 120);
        zlv_buf_t *both = mem_buf("abcde");
        both->in_file = 1;
        both->file = &file;
        both->file_pos = 120;
        both->file_last = 125;

        zlv_chain_t *cl = chain({mark, mem, fb, both});
        std::vector<zlv_chain_t *> v = links(cl);
        // Index 4 stands for the end of the chain, returned when everything was sent.
        v.push_back(nullptr);

        zlv_chain_t *rest = zlv_chain_update_sent(cl, c.sent);

        EXPECT_EQ(rest, v[c.first_left]) << "sent " << c.sent;
        EXPECT_EQ(zlv_buf_size(mem), c.mem_left) << "sent " << c.sent;
        EXPECT_EQ(zlv_buf_size(fb), c.file_left) << "sent " << c.sent;

        if (c.sent == 32) {
            // A buffer both in memory and in a file advances in both.
            EXPECT_EQ(both->last - both->pos, 3);
            EXPECT_EQ(both->file_pos, 122);
        }
    }
}

TEST_F(BufTest, CoalesceFile)
{
    zlv_file_t f1{}, f2{};
    // Nothing is read through these handles. They only need to differ, so that windows of f1 and
    // f2 count as different files.
    f1.fd = w32_handle_from_fd(100);
    f2.fd = w32_handle_from_fd(101);

    struct case_t {
        // File, start and end of each window, with the end excluded.
        std::vector<std::tuple<zlv_file_t *, zlv_off_t, zlv_off_t>> windows;
        zlv_off_t limit;
        zlv_off_t total;
        size_t stop; // index of the link left as the position
    };

    // With a page of 4096 the limit page + 10 is 4106. A window running to 12288 lets the total be
    // rounded up to the page end at 8192. One ending at 8191 stops short of that boundary, so the
    // total stays 4106.
    const zlv_off_t page = (zlv_off_t) zlv_pagesize;

    const std::vector<case_t> cases = {
        // Adjacent windows of one file go together; another file stops.
        {{{&f1, 0, 100}, {&f1, 100, 300}, {&f2, 300, 400}}, 1000, 300, 2},
        // A gap stops.
        {{{&f1, 0, 100}, {&f1, 150, 200}}, 1000, 100, 1},
        // The limit ends inside a window that does not reach the page end.
        {{{&f1, 0, 100}, {&f1, 100, 300}}, 150, 150, 1},
        // The limit ends inside a window that reaches the page end.
        {{{&f1, 0, 3 * page}}, page + 10, 2 * page, 0},
        {{{&f1, 0, 2 * page - 1}}, page + 10, page + 10, 0},
        // Exactly at the limit: the next window is not taken.
        {{{&f1, 0, 100}, {&f1, 100, 200}}, 100, 100, 1},
    };

    for (size_t i = 0; i < cases.size(); i++) {
        const case_t &c = cases[i];
        zlv_chain_t *head = nullptr;
        zlv_chain_t **ll = &head;
        std::vector<zlv_chain_t *> v;

        for (auto [file, from, to] : c.windows) {
            zlv_chain_t *cl = zlv_alloc_chain_link(pool);
            cl->buf = file_buf(file, from, to);
            cl->next = nullptr;
            *ll = cl;
            ll = &cl->next;
            v.push_back(cl);
        }
        v.push_back(nullptr);

        zlv_chain_t *pos = head;
        // The position moves only past windows taken whole, so a window cut by the limit remains
        // the current link.
        EXPECT_EQ(zlv_chain_coalesce_file(&pos, c.limit), c.total) << "case " << i;
        EXPECT_EQ(pos, v[c.stop]) << "case " << i;
    }
}

TEST_F(BufTest, SingleBufferGoesStraightOn)
{
    init_engine(1, 4096);
    zlv_chain_t *in = chain({mem_buf("hello")});
    zlv_chain_t *links_before = pool->chain;

    EXPECT_EQ(zlv_output_chain(&ctx, in), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 1u);
    // With nothing queued and no copy needed, the caller's own chain goes on as it is: no engine
    // buffer is made and no link returns to the pool.
    EXPECT_EQ(step.calls[0].chain, in);
    EXPECT_EQ(step.calls[0].bytes, "hello");
    EXPECT_EQ(ctx.allocated, 0);
    EXPECT_EQ(pool->chain, links_before);

    // No chain at all is passed on as none.
    EXPECT_EQ(zlv_output_chain(&ctx, nullptr), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 2u);
    EXPECT_EQ(step.calls[1].chain, nullptr);
}

TEST_F(BufTest, FileBufferIsReadIntoAnEngineBuffer)
{
    init_engine(2, 4096);
    zlv_file_t *file = make_file("0123456789abcdefghij");
    // Ten bytes fit into one engine buffer, so the second of the two allowed is never allocated.
    zlv_buf_t *fb = file_buf(file, 5, 15);
    fb->last_buf = 1;

    EXPECT_EQ(zlv_output_chain(&ctx, chain({fb})), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 1u);
    ASSERT_EQ(step.calls[0].bufs.size(), 1u);

    zlv_buf_t *copy = step.calls[0].bufs[0];
    EXPECT_NE(copy, fb);
    EXPECT_EQ(step.calls[0].bytes, "56789abcde");
    EXPECT_TRUE(copy->temporary);
    EXPECT_FALSE(copy->in_file);
    // The copy takes the last byte of the source, so the end mark has to move over with it.
    EXPECT_TRUE(copy->last_buf);
    EXPECT_EQ(copy->tag, &tag_engine);
    EXPECT_EQ(fb->file_pos, 15);
    EXPECT_EQ(ctx.allocated, 1);

    // Consumed, the buffer went back to the engine's free list.
    ASSERT_NE(ctx.free, nullptr);
    EXPECT_EQ(ctx.free->buf, copy);
    EXPECT_EQ(ctx.busy, nullptr);
}

TEST_F(BufTest, ShortFileReadFails)
{
    init_engine(1, 4096);
    zlv_file_t *file = make_file("short");

    // The range asks for 100 bytes and the file holds 5. A short read is an error, and nothing of
    // it reaches the next step.
    EXPECT_EQ(zlv_output_chain(&ctx, chain({file_buf(file, 0, 100)})), ZLV_ERROR);
    EXPECT_TRUE(step.calls.empty());
    ASSERT_FALSE(captured.lines.empty());
    EXPECT_NE(captured.lines.back().find("ReadFile() read only 5 of 100 from \"test-file\""),
              std::string::npos)
        << captured.lines.back();
}

TEST_F(BufTest, MemoryAndFileBufferPassesWithInFileCleared)
{
    init_engine(1, 4096);
    zlv_file_t file{};
    zlv_buf_t *both = mem_buf("cached");
    both->in_file = 1;
    both->file = &file;
    both->file_pos = 0;
    both->file_last = 6;

    zlv_chain_t *in = chain({both});
    EXPECT_EQ(zlv_output_chain(&ctx, in), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 1u);
    EXPECT_EQ(step.calls[0].chain, in);
    // The bytes are already in memory, so without sendfile the file half is dropped. The flag is
    // cleared on the caller's own buffer, not on a copy.
    EXPECT_FALSE(both->in_file);
    EXPECT_EQ(ctx.allocated, 0);
}

TEST_F(BufTest, WithSendfileFileBuffersPassUnchanged)
{
    init_engine(1, 4096);
    ctx.sendfile = 1;
    // An empty record is enough, since the buffer goes on without being read.
    zlv_file_t file{};
    zlv_buf_t *fb = file_buf(&file, 0, 100);

    EXPECT_EQ(zlv_output_chain(&ctx, chain({fb})), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 1u);
    EXPECT_EQ(step.calls[0].bufs[0], fb);
    EXPECT_TRUE(fb->in_file);

    // Unless the next step needs memory.
    init_engine(1, 4096);
    // ctx is not reset here, so sendfile is still 1 and the engine now has both settings.
    ctx.need_in_memory = 1;
    // The copy has to stay unconsumed, because next_step() would move its file_pos to file_last
    // and spoil the range checks below.
    step.consume = false;
    zlv_file_t *real = make_file(std::string(100, 'r'));
    fb = file_buf(real, 0, 100);
    EXPECT_EQ(zlv_output_chain(&ctx, chain({fb})), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 2u);
    EXPECT_NE(step.calls[1].bufs[0], fb);
    EXPECT_EQ(step.calls[1].bytes, std::string(100, 'r'));

    // With sendfile the copy describes the same file range.
    zlv_buf_t *copy = step.calls[1].bufs[0];
    EXPECT_TRUE(copy->in_file);
    EXPECT_EQ(copy->file, real);
    EXPECT_EQ(copy->file_pos, 0);
    EXPECT_EQ(copy->file_last, 100);
}

TEST_F(BufTest, NeedInTempCopiesReadOnlyMemory)
{
    init_engine(1, 4096);
    ctx.need_in_temp = 1;
    zlv_buf_t *ro = mem_buf("read-only", false);

    EXPECT_EQ(zlv_output_chain(&ctx, chain({ro})), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 1u);
    EXPECT_NE(step.calls[0].bufs[0], ro);
    EXPECT_TRUE(step.calls[0].bufs[0]->temporary);
    EXPECT_EQ(step.calls[0].bytes, "read-only");
    // Copying used up the source, not the next step, which never saw it.
    EXPECT_EQ(ro->pos, ro->last);
}

TEST_F(BufTest, LargeFileRangesFillRunsOfAdjacentBuffers)
{
    struct case_t {
        zlv_int_t num;
        size_t size;
        std::vector<size_t> passes;  // bytes handed on per call of the next step
        std::vector<size_t> buffers; // buffers per call
    };

    // The first case has 10000 bytes: two full buffers, then 1808 in one. The second has 20000:
    // three full buffers make 12288, and the remaining 7712 need two, 4096 + 3616.
    const std::vector<case_t> cases = {
        {2, 4096, {8192, 1808}, {2, 1}},
        {3, 4096, {12288, 7712}, {3, 2}},
    };

    for (const case_t &c : cases) {
        step = next_step_t{};
        ctx = zlv_output_chain_ctx_t{};
        init_engine(c.num, c.size);

        std::string data;
        for (size_t i = 0; i < c.passes[0] + c.passes[1]; i++) {
            // The pattern repeats every 26 bytes, which does not divide 4096, so swapped or
            // repeated buffers change the result.
            data.push_back((char) ('a' + i % 26));
        }
        zlv_file_t *file = make_file(data);
        zlv_buf_t *fb = file_buf(file, 0, (zlv_off_t) data.size());
        fb->last_buf = 1;

        EXPECT_EQ(zlv_output_chain(&ctx, chain({fb})), ZLV_OK) << c.num;
        ASSERT_EQ(step.calls.size(), c.passes.size()) << c.num;

        std::string sent;
        for (size_t i = 0; i < c.passes.size(); i++) {
            EXPECT_EQ(step.calls[i].bytes.size(), c.passes[i]) << c.num << " pass " << i;
            ASSERT_EQ(step.calls[i].bufs.size(), c.buffers[i]) << c.num << " pass " << i;
            // One run of memory, so one read filled it and one send can
            // take it.
            for (size_t j = 1; j < step.calls[i].bufs.size(); j++) {
                EXPECT_EQ(step.calls[i].bufs[j]->start, step.calls[i].bufs[j - 1]->end);
            }
            sent += step.calls[i].bytes;
        }
        EXPECT_EQ(sent, data);
        EXPECT_EQ(ctx.allocated, c.num) << "never more than the configured buffers";
        // The end mark belongs on the buffer that carries the last bytes of the range.
        EXPECT_TRUE(step.calls.back().bufs.back()->last_buf);
    }
}

TEST_F(BufTest, LastBufferSizing)
{
    struct case_t {
        size_t size;
        std::vector<size_t> passes; // bytes handed on per call of the next step
        bool recycled;
    };

    // The limit is 1.25 x 4096 = 5120. At 5000 bytes a single larger buffer takes everything. At
    // 6000 the normal size is used twice, 4096 and then 6000 - 4096 = 1904.
    const std::vector<case_t> cases = {
        {1000, {1000}, false},      // smaller than a buffer
        {5000, {5000}, false},      // below 1.25 times with one buffer
        {6000, {4096, 1904}, true}, // two passes through one buffer
    };

    for (const case_t &c : cases) {
        step = next_step_t{};
        ctx = zlv_output_chain_ctx_t{};
        init_engine(1, 4096);

        zlv_file_t *file = make_file(std::string(c.size, 'q'));
        zlv_buf_t *fb = file_buf(file, 0, (zlv_off_t) c.size);
        // This tells the engine that no more data follows in the chain, which lets it size the
        // buffer to what is left.
        fb->last_in_chain = 1;
        fb->last_buf = 1;

        EXPECT_EQ(zlv_output_chain(&ctx, chain({fb})), ZLV_OK) << c.size;
        ASSERT_EQ(step.calls.size(), c.passes.size()) << c.size;

        zlv_buf_t *first = step.calls[0].bufs[0];
        for (size_t i = 0; i < c.passes.size(); i++) {
            EXPECT_EQ(step.calls[i].bytes.size(), c.passes[i]) << c.size;
            // The same engine buffer serves every pass.
            EXPECT_EQ(step.calls[i].bufs[0], first) << c.size;
        }

        // Only a buffer that has to come back for the remaining bytes is marked recycled. One
        // large enough for everything is not.
        EXPECT_EQ((bool) first->recycled, c.recycled) << c.size;
        EXPECT_EQ(ctx.allocated, 1) << c.size;
        EXPECT_TRUE(first->last_buf) << c.size;
    }
}

TEST_F(BufTest, WaitsWhileAllBuffersAreBusy)
{
    init_engine(2, 100);
    ctx.need_in_temp = 1;
    step.consume = false;

    // With two buffers of 100 bytes, 200 of the 450 go out and 250 stay queued in the engine.
    std::string text(450, 'w');
    zlv_buf_t *ro = mem_buf(text, false);

    // One engine buffer per call of the next step, until both are out.
    EXPECT_EQ(zlv_output_chain(&ctx, chain({ro})), ZLV_AGAIN);
    ASSERT_EQ(step.calls.size(), 2u);
    EXPECT_EQ(step.calls[0].bytes.size(), 100u);
    EXPECT_EQ(step.calls[1].bytes.size(), 100u);
    EXPECT_NE(step.calls[0].bufs[0], step.calls[1].bufs[0]);
    EXPECT_EQ(ctx.allocated, 2);
    EXPECT_EQ(links(ctx.busy).size(), 2u);

    // Nothing came back: still waiting, the next step is called with nothing.
    EXPECT_EQ(zlv_output_chain(&ctx, nullptr), ZLV_AGAIN);
    EXPECT_EQ(ctx.allocated, 2);

    // The next step consumes; the rest goes through the same two buffers.
    step.consume = true;
    // The buffers are used up by hand, as a later send would do it. The engine learns of this only
    // from their positions, on its next call.
    for (zlv_chain_t *cl = ctx.busy; cl; cl = cl->next) {
        cl->buf->pos = cl->buf->last;
    }

    // The source is still queued from the first call, so no new input is needed. The remaining 250
    // bytes go out as 100, 100 and 50.
    EXPECT_EQ(zlv_output_chain(&ctx, nullptr), ZLV_OK);
    std::string all;
    for (const auto &seen : step.calls) {
        all += seen.bytes;
    }
    EXPECT_EQ(all, text);
    EXPECT_EQ(ctx.allocated, 2);
    EXPECT_EQ(ro->pos, ro->last);
    EXPECT_EQ(ctx.in, nullptr);
}

TEST_F(BufTest, KeepsOrderBehindQueuedData)
{
    init_engine(1, 4);
    ctx.need_in_temp = 1;
    step.consume = false;

    // The single 4-byte buffer takes "abcd" and is not consumed, so "efgh" stays queued and the
    // engine has to wait.
    EXPECT_EQ(zlv_output_chain(&ctx, chain({mem_buf("abcdefgh", false)})), ZLV_AGAIN);

    // A buffer that could go straight on must wait behind the queued bytes.
    step.consume = true;
    ctx.busy->buf->pos = ctx.busy->buf->last;
    // The new buffer is modifiable and needs no copy, but handing it on at once would put "ijk"
    // before "efgh".
    EXPECT_EQ(zlv_output_chain(&ctx, chain({mem_buf("ijk")})), ZLV_OK);

    std::string all;
    for (const auto &seen : step.calls) {
        all += seen.bytes;
    }
    EXPECT_EQ(all, "abcdefghijk");
}

TEST_F(BufTest, ZeroAndNegativeSizes)
{
    init_engine(1, 4096);

    zlv_buf_t *empty = mem_buf("");
    zlv_buf_t *data = mem_buf("data");
    // An empty buffer that is not special is logged and left out, while the rest of the chain
    // still goes on successfully.
    EXPECT_EQ(zlv_output_chain(&ctx, chain({empty, data})), ZLV_OK);
    ASSERT_EQ(step.calls.size(), 1u);
    EXPECT_EQ(step.calls[0].bufs, (std::vector<zlv_buf_t *>{data}));
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("[alert] "), std::string::npos);
    EXPECT_NE(captured.lines[0].find("zero size buf in output t:1 r:0 f:0 "), std::string::npos)
        << captured.lines[0];

    // Special buffers are empty on purpose.
    zlv_buf_t *mark = special_buf();
    EXPECT_EQ(zlv_output_chain(&ctx, chain({mark, mem_buf("x")})), ZLV_OK);
    EXPECT_EQ(step.calls.back().bufs.front(), mark);
    // The count is still 1, so the special buffer was passed on without an alert.
    EXPECT_EQ(captured.lines.size(), 1u);

    zlv_file_t file{};
    // The end lies before the start, a size of 5 - 10 = -5. Unlike a zero size, this fails the
    // whole call.
    zlv_buf_t *negative = file_buf(&file, 10, 5);
    EXPECT_EQ(zlv_output_chain(&ctx, chain({negative, mem_buf("y")})), ZLV_ERROR);
    EXPECT_NE(captured.lines.back().find("negative size buf in output t:0 r:0 f:1 "),
              std::string::npos)
        << captured.lines.back();
}

TEST_F(BufTest, NextStepResultsArePassedBack)
{
    for (zlv_int_t rc : {ZLV_ERROR, ZLV_DONE, ZLV_AGAIN}) {
        step = next_step_t{};
        ctx = zlv_output_chain_ctx_t{};
        init_engine(1, 16);
        // Together with the read-only buffer below this forces a copy, so the result comes back
        // through the engine's own path and not from a direct hand-over.
        ctx.need_in_temp = 1;
        step.rc = rc;

        EXPECT_EQ(zlv_output_chain(&ctx, chain({mem_buf("abc", false)})), rc);
        // Whatever the result, the next step is not called a second time for the same data.
        EXPECT_EQ(step.calls.size(), 1u);
    }
}

} // namespace
