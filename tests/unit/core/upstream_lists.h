// upstream_lists.h -- the fixture of the balancer core tests: server lines
// made by hand, the round-robin lists built from them in a pool, and one
// peer connection that sessions are started on and peers taken for.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"

#include <string>

#include <gtest/gtest.h>

inline std::string
upstream_text(const zlv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

class UpstreamLists : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_time_init();
        log.log_level = ZLV_LOG_EMERG;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
        servers = zlv_array_create(pool, 4, sizeof(zlv_upstream_server_t));
        ASSERT_NE(servers, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // One server line with `n` addresses, named `name` alone or name0,
    // name1...
    void
    add(const char *name, zlv_uint_t weight, bool backup = false, zlv_uint_t n = 1)
    {
        auto *us = (zlv_upstream_server_t *) zlv_array_push(servers);
        ASSERT_NE(us, nullptr);
        zlv_memzero(us, sizeof(*us));
        us->name = zlv_str_t{strlen(name), (u_char *) name};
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

    zlv_upstream_rr_peers_t *
    build()
    {
        const char *err = nullptr;
        zlv_upstream_rr_peers_t *peers = zlv_upstream_rr_build(pool, servers, &block, &err);
        EXPECT_EQ(err, nullptr);
        return peers;
    }

    // Starts a session on the lists; `rrp`, when given, is the head of a
    // balancer's own peer data.
    void
    session(zlv_upstream_rr_peers_t *peers, zlv_upstream_rr_peer_data_t *rrp = nullptr)
    {
        zlv_memzero(&pc, sizeof(pc));
        pc.log = &log;
        ASSERT_EQ(zlv_upstream_rr_init_peer(pool, &pc, peers, rrp), ZLV_OK);
    }

    // The name of the peer the session's get takes, or "busy:<block>".
    std::string
    get()
    {
        zlv_int_t rc = pc.get(&pc, pc.data);
        if (rc == ZLV_BUSY) {
            return "busy:" + upstream_text(*pc.name);
        }
        EXPECT_EQ(rc, ZLV_OK);
        return upstream_text(*pc.name);
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_array_t *servers = nullptr;
    zlv_str_t block = zlv_string("block");
    zlv_peer_connection_t pc{};
};
