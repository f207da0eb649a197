// upstream_balancers_test.cpp -- the hash, least_conn and random cores
// over the round-robin peer lists: the split of server texts for the ring,
// 160 ring points per unit of weight, one key kept on one peer, an empty
// key handed to round robin, least_conn's weighted tie-break of equal
// ratios and its move to the backup list, and random's distinct "two".
#include "core/zlv_core.h"
#include "core/zlv_upstream_hash.h"
#include "core/zlv_upstream_least_conn.h"
#include "core/zlv_upstream_random.h"
#include "upstream_lists.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UpstreamChashSplit, HostAndPortOfServerTexts)
{
    // A port is split off only when the text after the colon is a number, so "host:80x" stays
    // whole as a host. The unix prefix matches in either case and is dropped, and what follows is
    // one path, so "UNIX:/x:1" keeps its ":1" and has no port.
    struct Case {
        const char *server, *host, *port;
    } cases[] = {
        {"[::1]:8080", "[::1]", "8080"},
        {"127.0.0.1:80", "127.0.0.1", "80"},
        {"backend.example", "backend.example", ""},
        {"host:80x", "host:80x", ""},
        {"unix:/run/app.sock", "/run/app.sock", ""},
        {"UNIX:/x:1", "/x:1", ""},
    };

    for (const Case &c : cases) {
        zlv_str_t server = {strlen(c.server), (u_char *) c.server};
        zlv_str_t host, port;
        zlv_upstream_chash_split(&server, &host, &port);
        // upstream_text() turns null data into an empty string, so a missing port equals ""
        // however the split reports it.
        EXPECT_EQ(upstream_text(host), c.host) << c.server;
        EXPECT_EQ(upstream_text(port), c.port) << c.server;
    }
}

class UpstreamBalancers : public UpstreamLists {
  protected:
    // Runs one whole session, from fresh peer data through the pick to the release, and returns
    // the name picked. With `points` the choice goes over the ring, with nullptr over the plain
    // hash.
    std::string
    hash_pick(zlv_upstream_rr_peers_t *peers, const char *key, zlv_upstream_chash_points_t *points)
    {
        auto *hp = (zlv_upstream_hash_peer_data_t *) zlv_pcalloc(
            pool, sizeof(zlv_upstream_hash_peer_data_t));
        // The session is started on the round-robin part inside `hp`, so the pc.data that get()
        // hands to the hash getter leads back to the whole hash record.
        session(peers, &hp->rrp);
        zlv_str_t k = {strlen(key), (u_char *) key};
        zlv_upstream_hash_init_peer(hp, &k, points, zlv_upstream_rr_get_peer);
        // Must come after session(), which zeroes pc and leaves the round-robin getter in it.
        pc.get = points ? zlv_upstream_get_chash_peer : zlv_upstream_get_hash_peer;
        std::string name = get();
        pc.free(&pc, pc.data, 0);
        return name;
    }
};

TEST_F(UpstreamBalancers, RingHas160PointsPerWeight)
{
    add("a:1", 1);
    add("b:2", 2);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);

    zlv_upstream_chash_points_t *points = zlv_upstream_chash_build(pool, peers);
    ASSERT_NE(points, nullptr);

    std::map<std::string, int> owned;
    for (zlv_uint_t i = 0; i < points->number; i++) {
        owned[upstream_text(*points->point[i].server)]++;
        if (i > 0) {
            // Strictly rising hashes mean the points are sorted and no two share a hash.
            EXPECT_LT(points->point[i - 1].hash, points->point[i].hash);
        }
    }
    // Points are counted by server text: 160 * 1 for "a:1" and 160 * 2 for "b:2", 480 in all.
    EXPECT_EQ(owned["a:1"], 160);
    EXPECT_EQ(owned["b:2"], 320);
}

TEST_F(UpstreamBalancers, HashKeepsAKeyAndEmptyKeyIsRoundRobin)
{
    add("a:1", 1);
    add("b:1", 1);
    add("c:1", 1);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);
    zlv_upstream_chash_points_t *points = zlv_upstream_chash_build(pool, peers);
    ASSERT_NE(points, nullptr);

    std::map<std::string, int> spread;
    for (int i = 0; i < 30; i++) {
        std::string key = "client" + std::to_string(i);
        std::string plain = hash_pick(peers, key.c_str(), nullptr);
        std::string ring = hash_pick(peers, key.c_str(), points);
        // Each method is compared only with itself; the plain hash and the ring may send the same
        // key to different peers.
        EXPECT_EQ(hash_pick(peers, key.c_str(), nullptr), plain);
        EXPECT_EQ(hash_pick(peers, key.c_str(), points), ring);
        spread[plain]++;
    }
    EXPECT_EQ(spread.size(), 3u);

    std::string seq;
    for (int i = 0; i < 6; i++) {
        // Each call starts a new session, so the rotation a, b, c must be carried by the peer
        // lists and not by the session's data.
        seq += hash_pick(peers, "", nullptr).substr(0, 1);
    }
    EXPECT_EQ(seq, "abcabc");
}

TEST_F(UpstreamBalancers, LeastConnEqualRatiosGoByWeightThenBackup)
{
    add("a", 1);
    add("b", 2);
    add("k", 1, true);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);

    // Weights 1 and 2 with 1 and 2 sessions: equal ratios, so the weighted
    // step decides, and it favours the heavier peer first.
    peers->peer->conns = 1;
    peers->peer->next->conns = 2;

    // The least_conn getter takes the round-robin fallback as a third argument, which pc.get has
    // no place for; a lambda without captures still converts to the plain function pointer.
    auto get_lc = [](zlv_peer_connection_t *pc, void *data) {
        return zlv_upstream_get_least_conn_peer(pc, (zlv_upstream_rr_peer_data_t *) data,
                                                zlv_upstream_rr_get_peer);
    };

    // One session serves all four picks. Releasing "b" brings its count back to 2, so the ratios
    // are equal again, and only the session's memory of tried peers moves the choice on to "a",
    // then to the backup "k".
    session(peers, nullptr);
    pc.get = get_lc;
    EXPECT_EQ(get(), "b");
    pc.free(&pc, pc.data, ZLV_PEER_FAILED);
    EXPECT_EQ(get(), "a");
    pc.free(&pc, pc.data, ZLV_PEER_FAILED);
    EXPECT_EQ(get(), "k");
    pc.free(&pc, pc.data, ZLV_PEER_FAILED);
    EXPECT_EQ(get(), "busy:block");
}

TEST_F(UpstreamBalancers, RandomTwoTakesTheLessLoadedOfTwoDistinctPeers)
{
    add("a", 1);
    add("b", 1);
    zlv_upstream_rr_peers_t *peers = build();
    ASSERT_NE(peers, nullptr);
    zlv_upstream_random_range_t *ranges = zlv_upstream_random_ranges(pool, peers);
    ASSERT_NE(ranges, nullptr);
    // A range starts at the sum of the weights before it: 0 for "a", 1 for "b".
    EXPECT_EQ(ranges[0].range, 0u);
    EXPECT_EQ(ranges[1].range, 1u);

    peers->peer->conns = 5;

    for (int i = 0; i < 20; i++) {
        auto *rp = (zlv_upstream_random_peer_data_t *) zlv_pcalloc(
            pool, sizeof(zlv_upstream_random_peer_data_t));
        session(peers, &rp->rrp);
        rp->ranges = ranges;
        rp->get_rr_peer = zlv_upstream_rr_get_peer;
        pc.get = zlv_upstream_get_random2_peer;
        // With two peers, two distinct draws always compare "a" at 5 connections with "b" at 0. If
        // both draws could land on "a", it would win about one round in four, and twenty rounds
        // would almost surely show it.
        EXPECT_EQ(get(), "b");
        // The release brings "b" back to 0 connections; without it "b" would reach the 5 of "a"
        // after five rounds.
        pc.free(&pc, pc.data, 0);
    }
}

} // namespace
