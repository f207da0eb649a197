// upstream_round_robin_test.cpp -- the protocol-free round-robin core:
// smooth weighted choice (weights 5, 1, 1 give a, a, b, a, c, a, a), one
// session never given a peer twice, the move to the backup list and then
// ZLV_BUSY with the block's name, a failed peer skipped until its
// fail_timeout, and the tried bitmap of a list of more than 64 peers.
#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"
#include "upstream_lists.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using UpstreamRoundRobin = UpstreamLists;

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
