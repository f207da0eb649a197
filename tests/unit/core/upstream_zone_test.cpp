// upstream_zone_test.cpp -- the protocol-free upstream zone: the lists of
// the blocks that use a zone are copied into it (peers, addresses, names,
// server texts, the backup list sharing the block's name) and chained in
// block order; a process attaching to the zone takes those copies in the
// same order; a zone without room or with fewer lists than blocks fails
// the load; and the round-robin choice over zone lists leaves every lock
// free.
#include "core/zlv_core.h"
#include "core/zlv_slab.h"
#include "core/zlv_upstream_zone.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A protocol's upstream block as the zone sees it.
struct block_t {
    // Points to the block's peer lists. zlv_upstream_zone_init() replaces it with the copy in the
    // zone, so a test that needs the original must save it first.
    void *data;
    // Null for a block that keeps its lists outside the zone.
    zlv_shm_zone_t *shm_zone;
};

// The zone code reaches both fields through these offsets alone and needs no knowledge of block_t.
const zlv_upstream_zone_layout_t layout = {offsetof(block_t, shm_zone), offsetof(block_t, data)};

std::string
text(const zlv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

class UpstreamZone : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_time_init();
        zlv_slab_sizes_init();
        zlv_pid = getpid();
        log.log_level = ZLV_LOG_EMERG;
        cycle.log = &log;
        // `cycle` is a member and dies with the fixture, so the global pointer is put back in
        // TearDown().
        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(zlv_array_init(&upstreams, pool, 4, sizeof(block_t *)), ZLV_OK);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
        zlv_cycle = saved_cycle;
        // Stays null in a test that never calls lay_out(), and then there is nothing to unmap.
        if (mem) {
            munmap(mem, size);
        }
    }

    // Maps and lays out the zone as the cycle does for a fresh zone.
    void
    lay_out(size_t bytes)
    {
        size = bytes;
        // The mapping is private to this process and starts zero-filled; a second process is only
        // imitated, by setting zone.shm.exists.
        mem = (u_char *) mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                              -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto *sp = (zlv_slab_pool_t *) mem;
        // The pool header sits at the start of the mapping itself, and its bounds and mutex are
        // set before zlv_slab_init() builds the rest.
        sp->end = mem + bytes;
        sp->min_shift = 3;
        sp->addr = mem;
        ASSERT_EQ(zlv_shmtx_create(&sp->mutex, &sp->lock, nullptr), ZLV_OK);
        zlv_slab_init(sp);
        zone.shm.addr = mem;
        zone.shm.size = bytes;
        zone.shm.name = zlv_string("z");
        zone.shm.log = &log;
        // The init call gets only the zone and the layout, so the list of blocks travels in
        // zone.data.
        zone.data = &upstreams;
    }

    bool
    inside(const void *p) const
    {
        // The range is half open: the byte at mem + size is already outside.
        return (u_char *) p >= mem && (u_char *) p < mem + size;
    }

    // A block of server lines "name:port [backup]" using the zone (or not).
    block_t *
    add_block(const char *name, std::vector<std::string> lines, bool zoned = true)
    {
        zlv_array_t *servers = zlv_array_create(pool, 4, sizeof(zlv_upstream_server_t));
        for (auto &line : lines) {
            bool backup = line.ends_with(" backup");
            std::string addr = backup ? line.substr(0, line.size() - 7) : line;
            auto *us = (zlv_upstream_server_t *) zlv_array_push(servers);
            zlv_memzero(us, sizeof(*us));
            us->addrs = (zlv_addr_t *) zlv_pcalloc(pool, sizeof(zlv_addr_t));
            // `addr` ends with this pass of the loop, so its bytes move to the pool; the server
            // text and the address name then share them.
            auto *p = (u_char *) zlv_pnalloc(pool, addr.size());
            zlv_memcpy(p, addr.data(), addr.size());
            us->name = zlv_str_t{addr.size(), p};
            us->addrs[0].name = us->name;
            auto *sin = (w32_sockaddr_in *) zlv_pcalloc(pool, sizeof(zlv_sockaddr_t));
            sin->sin_family = W32_AF_INET;
            // The port is made up and unrelated to the text: blocks already added times 10, plus
            // the line's number from 1. The second line of the third block gets 22. Blocks of up
            // to ten lines therefore never share a port, and a mixed-up address copy shows in the
            // comparison.
            sin->sin_port = (uint16_t) (upstreams.nelts * 10 + servers->nelts);
            us->addrs[0].sockaddr = (w32_sockaddr *) sin;
            us->addrs[0].socklen = sizeof(w32_sockaddr_in);
            us->naddrs = 1;
            us->weight = 1;
            us->max_fails = 1;
            us->fail_timeout = 10;
            us->backup = backup;
        }
        auto *host = (zlv_str_t *) zlv_palloc(pool, sizeof(zlv_str_t));
        host->len = zlv_strlen(name);
        host->data = (u_char *) name;
        const char *err = nullptr;
        // The array holds pointers, so the returned block stays valid when the array grows.
        auto *b = (block_t *) zlv_pcalloc(pool, sizeof(block_t));
        b->data = zlv_upstream_rr_build(pool, servers, host, &err);
        EXPECT_NE(b->data, nullptr);
        b->shm_zone = zoned ? &zone : nullptr;
        *(block_t **) zlv_array_push(&upstreams) = b;
        return b;
    }

    zlv_log_t log{};
    zlv_cycle_t cycle{};
    volatile zlv_cycle_t *saved_cycle = nullptr;
    zlv_pool_t *pool = nullptr;
    zlv_array_t upstreams{};
    zlv_shm_zone_t zone{};
    u_char *mem = nullptr;
    size_t size = 0;
};

TEST_F(UpstreamZone, CopiesEveryListIntoTheZoneInBlockOrder)
{
    lay_out(64 * 1024);
    block_t *one = add_block("one", {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.9:80 backup"});
    block_t *local = add_block("local", {"10.0.1.1:80"}, false);
    block_t *two = add_block("two", {"10.0.2.1:80"});
    // Saved before the init swaps one->data; the original lists remain in the pool to compare the
    // copies with.
    auto *src = (zlv_upstream_rr_peers_t *) one->data;
    void *local_src = local->data;

    ASSERT_EQ(zlv_upstream_zone_init(&zone, &layout), ZLV_OK);

    auto *sp = (zlv_slab_pool_t *) mem;
    EXPECT_STREQ((char *) sp->log_ctx, " in upstream zone \"z\"");
    auto *peers = (zlv_upstream_rr_peers_t *) one->data;
    EXPECT_EQ(sp->data, peers);
    // The chain skips "local", which has no zone: sp->data leads to "one", then "two", then null.
    EXPECT_EQ(peers->zone_next, two->data);
    EXPECT_EQ(((zlv_upstream_rr_peers_t *) two->data)->zone_next, nullptr);
    EXPECT_EQ(local->data, local_src);

    ASSERT_TRUE(inside(peers));
    EXPECT_EQ(peers->shpool, sp);
    // Counts the primary peers only; the backup is in the list behind peers->next.
    EXPECT_EQ(peers->number, 2u);
    EXPECT_TRUE(inside(peers->name) && inside(peers->name->data));
    EXPECT_EQ(text(*peers->name), "one");

    std::vector<std::string> names;
    zlv_upstream_rr_peer_t *orig = src->peer;
    for (zlv_upstream_rr_peer_t *p = peers->peer; p; p = p->next, orig = orig->next) {
        // Stops the walk if the copy is longer than the original; a shorter copy is caught by the
        // comparison of `names` below.
        ASSERT_NE(orig, nullptr);
        EXPECT_TRUE(inside(p) && inside(p->sockaddr) && inside(p->name.data)
                    && inside(p->server.data));
        EXPECT_EQ(p->socklen, orig->socklen);
        EXPECT_EQ(zlv_memcmp(p->sockaddr, orig->sockaddr, p->socklen), 0);
        EXPECT_EQ(text(p->server), text(orig->server));
        EXPECT_EQ(p->max_fails, 1u);
        names.push_back(text(p->name));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));

    ASSERT_NE(peers->next, nullptr);
    EXPECT_TRUE(inside(peers->next) && inside(peers->next->peer));
    EXPECT_EQ(peers->next->shpool, sp);
    // Compares pointers, not texts: the backup list shares the one name copy.
    EXPECT_EQ(peers->next->name, peers->name);
    EXPECT_EQ(text(peers->next->peer->name), "10.0.0.9:80");
}

TEST_F(UpstreamZone, AttachingTakesTheChainedCopies)
{
    lay_out(64 * 1024);
    block_t *one = add_block("one", {"10.0.0.1:80"});
    block_t *two = add_block("two", {"10.0.2.1:80", "10.0.2.2:80"});
    ASSERT_EQ(zlv_upstream_zone_init(&zone, &layout), ZLV_OK);
    void *first = one->data, *second = two->data;

    // Another process: its own lists of the same configuration.
    upstreams.nelts = 0;
    // Tells the init to take the lists already in the mapping, which is not laid out again, so the
    // chain of the first init is still there.
    zone.shm.exists = 1;
    block_t *w1 = add_block("one", {"10.0.0.1:80"});
    block_t *w2 = add_block("two", {"10.0.2.1:80", "10.0.2.2:80"});
    ASSERT_EQ(zlv_upstream_zone_init(&zone, &layout), ZLV_OK);
    EXPECT_EQ(w1->data, first);
    EXPECT_EQ(w2->data, second);

    // More blocks than the zone holds lists is a load failure, not a crash.
    upstreams.nelts = 0;
    // The zone is still marked as existing and its chain holds two lists, so the third block finds
    // none left.
    add_block("one", {"10.0.0.1:80"});
    add_block("two", {"10.0.2.1:80"});
    add_block("three", {"10.0.3.1:80"});
    EXPECT_EQ(zlv_upstream_zone_init(&zone, &layout), ZLV_ERROR);
}

TEST_F(UpstreamZone, AZoneWithoutRoomFailsTheLoad)
{
    // With 4096-byte pages this is 32768 bytes, about 81 for each of the 400 peers, and each needs
    // its record, address, name and server text.
    lay_out(8 * zlv_pagesize);
    std::vector<std::string> lines;
    for (int i = 0; i < 400; i++) {
        lines.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)
                        + ":8080");
    }
    add_block("big", lines);
    EXPECT_EQ(zlv_upstream_zone_init(&zone, &layout), ZLV_ERROR);
}

TEST_F(UpstreamZone, ChoicesOverZoneListsLeaveTheLocksFree)
{
    lay_out(64 * 1024);
    block_t *b = add_block("b", {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.9:80 backup"});
    ASSERT_EQ(zlv_upstream_zone_init(&zone, &layout), ZLV_OK);
    auto *peers = (zlv_upstream_rr_peers_t *) b->data;

    std::vector<std::string> got;
    zlv_peer_connection_t pc{};
    pc.log = &log;
    ASSERT_EQ(zlv_upstream_rr_init_peer(pool, &pc, peers, nullptr), ZLV_OK);
    // Each peer is released as failed and not offered again in this session, so the loop ends once
    // the backup is used up too.
    while (pc.get(&pc, pc.data) == ZLV_OK) {
        got.push_back(text(*pc.name));
        pc.free(&pc, pc.data, ZLV_PEER_FAILED);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80", "10.0.0.9:80"}));
    // The last, refused get leaves the block's name in pc.name.
    EXPECT_EQ(text(*pc.name), "b");

    // Covers the primary list and then the backup list.
    for (zlv_upstream_rr_peers_t *l = peers; l; l = l->next) {
        EXPECT_EQ(l->rwlock, 0u);
        for (zlv_upstream_rr_peer_t *p = l->peer; p; p = p->next) {
            EXPECT_EQ(p->lock, 0u);
            // Each successful get was matched by one free, so no connection stays counted, and
            // each peer failed exactly once.
            EXPECT_EQ(p->conns, 0u);
            EXPECT_EQ(p->fails, 1u);
        }
    }
}

} // namespace
