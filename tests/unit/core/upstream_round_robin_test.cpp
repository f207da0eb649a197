// upstream_round_robin_test.cpp -- the protocol-free round-robin core:
// smooth weighted choice (weights 5, 1, 1 give a, a, b, a, c, a, a), one
// session never given a peer twice, the move to the backup list and then
// ZLV_BUSY with the block's name, a failed peer skipped until its
// fail_timeout, and the tried bitmap of a list of more than 64 peers.
#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class UpstreamRoundRobin : public ::testing::Test {
protected:
    void SetUp() override
    {
        zlv_time_init();
        log.log_level = ZLV_LOG_EMERG;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
        servers = zlv_array_create(pool, 4, sizeof(zlv_upstream_server_t));
        ASSERT_NE(servers, nullptr);
    }

    void TearDown() override { zlv_destroy_pool(pool); }

    // One server line with `n` addresses named name0, name1...
    void add(const char *name, zlv_uint_t weight, bool backup = false, zlv_uint_t n = 1)
    {
        auto *us = (zlv_upstream_server_t *) zlv_array_push(servers);
        ASSERT_NE(us, nullptr);
        zlv_memzero(us, sizeof(*us));
        us->addrs = (zlv_addr_t *) zlv_pcalloc(pool, n * sizeof(zlv_addr_t));
        for (zlv_uint_t i = 0; i < n; i++) {
            std::string text = n == 1 ? name : std::string(name) + std::to_string(i);
            auto *p = (u_char *) zlv_pnalloc(pool, text.size());
            zlv_memcpy(p, text.data(), text.size());
            us->addrs[i].name = zlv_str_t{text.size(), p};
            us->addrs[i].sockaddr = (w32_sockaddr *) zlv_pcalloc(pool, sizeof(zlv_sockaddr_t));
            us->addrs[i].socklen = sizeof(w32_sockaddr_in);
        }
        us->naddrs = n;
        us->weight = weight;
        us->max_fails = 1;
        us->fail_timeout = 10;
        us->backup = backup;
    }

    zlv_upstream_rr_peers_t *build()
    {
        const char *err = nullptr;
        zlv_upstream_rr_peers_t *peers = zlv_upstream_rr_build(pool, servers, &block, &err);
        EXPECT_EQ(err, nullptr);
        return peers;
    }

    // Starts a session on the lists; the peer connection is the test's.
    void session(zlv_upstream_rr_peers_t *peers)
    {
        zlv_memzero(&pc, sizeof(pc));
        pc.log = &log;
        ASSERT_EQ(zlv_upstream_rr_init_peer(pool, &pc, peers, nullptr), ZLV_OK);
    }

    std::string get()
    {
        zlv_int_t rc = pc.get(&pc, pc.data);
        if (rc == ZLV_BUSY) {
            return "busy:" + std::string((char *) pc.name->data, pc.name->len);
        }
        EXPECT_EQ(rc, ZLV_OK);
        return std::string((char *) pc.name->data, pc.name->len);
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_array_t *servers = nullptr;
    zlv_str_t block = zlv_string("block");
    zlv_peer_connection_t pc{};
};

TEST_F(UpstreamRoundRobin, SmoothWeightsSpreadTheChoices)
{
    add("a", 5);
    add("b", 1);
    add("c", 1);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);
    EXPECT_TRUE(peers->weighted);

    std::string seq;
    for (int i = 0; i < 14; i++) {
        session(peers);
        seq += get();
        pc.free(&pc, pc.data, 0);
    }
    EXPECT_EQ(seq, "aabacaaaabacaa");
}

TEST_F(UpstreamRoundRobin, NoPeerTwiceThenBackupThenBusy)
{
    add("a", 1);
    add("b", 1);
    add("k", 1, true);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);
    ASSERT_NE(peers->next, nullptr);

    session(peers);
    EXPECT_EQ(pc.tries, 3u);

    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) {
        got.push_back(get());
        if (got.back().rfind("busy", 0) != 0) {
            pc.free(&pc, pc.data, ZLV_PEER_FAILED);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "k", "busy:block"}));
}

TEST_F(UpstreamRoundRobin, FailedPeerIsSkippedUntilItsTimeout)
{
    add("a", 1);
    add("b", 1);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);

    session(peers);
    EXPECT_EQ(get(), "a");
    pc.free(&pc, pc.data, ZLV_PEER_FAILED);

    for (int i = 0; i < 3; i++) {
        session(peers);
        EXPECT_EQ(get(), "b");
        pc.free(&pc, pc.data, 0);
    }

    // Once fail_timeout has passed since the failure it is considered
    // again; its effective weight climbs back by one per pass, so it is
    // chosen within a few sessions, and a success clears its failures.
    peers->peer->checked -= 11;
    peers->peer->accessed -= 11;
    std::string seq;
    for (int i = 0; i < 4; i++) {
        session(peers);
        seq += get();
        pc.free(&pc, pc.data, 0);
    }
    EXPECT_NE(seq.find('a'), std::string::npos) << seq;
    EXPECT_EQ(peers->peer->fails, 0u);
}

TEST_F(UpstreamRoundRobin, MoreThanSixtyFourPeersGetABitmapOfTheirOwn)
{
    add("p", 1, false, 65);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);
    EXPECT_EQ(peers->number, 65u);

    session(peers);
    auto *rrp = (zlv_upstream_rr_peer_data_t *) pc.data;
    EXPECT_NE(rrp->tried, &rrp->data);

    std::vector<std::string> seen;
    for (int i = 0; i < 65; i++) {
        seen.push_back(get());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(get(), "busy:block");
}

} // namespace
