// limits_test.cpp -- the shared zones of the connection and request rate
// limits as the configuration declares them and as their init callbacks lay
// them out: sizes and owners of the declared zones, a fresh zone's log
// context text and no-memory setting, a worker attaching to a laid-out
// zone, and a reload that keeps or changes a zone's key.
//
// The zones are laid out in private anonymous memory the way the cycle
// does it; the reload is imitated by handing one zone's data to another
// zone's init callback, which is what the cycle does with the old zone.
#include "conf_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern zlv_module_t zlv_http_limit_conn_module;
extern zlv_module_t zlv_http_limit_req_module;

namespace {

class LimitsZoneTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("limits");
        zlv_slab_sizes_init();
        zlv_pid = getpid(); // the zone mutex records its holder
    }

    void
    TearDown() override
    {
        for (auto &m : maps) {
            munmap(m.first, m.second);
        }
        ConfFixture::TearDown();
    }

    bool
    logged(const std::string &text) const
    {
        for (const auto &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    zlv_shm_zone_t *
    zone(const std::string &name)
    {
        for (zlv_list_part_t *part = &cycle.shared_memory.part; part; part = part->next) {
            auto *zones = (zlv_shm_zone_t *) part->elts;
            for (zlv_uint_t i = 0; i < part->nelts; i++) {
                if (std::string((char *) zones[i].shm.name.data, zones[i].shm.name.len) == name) {
                    return &zones[i];
                }
            }
        }
        return nullptr;
    }

    // Maps and lays out the zone as a fresh slab pool.
    zlv_slab_pool_t *
    lay_out(zlv_shm_zone_t *z)
    {
        size_t size = z->shm.size;
        auto *mem = (u_char *) mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mem, MAP_FAILED);
        maps.emplace_back(mem, size);
        auto *pool = (zlv_slab_pool_t *) mem;
        pool->end = mem + size;
        pool->min_shift = 3;
        pool->addr = mem;
        zlv_shmtx_create(&pool->mutex, &pool->lock, nullptr);
        zlv_slab_init(pool);
        z->shm.addr = mem;
        return pool;
    }

    std::vector<std::pair<u_char *, size_t>> maps;
};

const char *const zones_conf = R"(
events { }
http {
    limit_conn_zone $binary_remote_addr zone=c1:64k;
    limit_conn_zone $uri zone=c2:64k;
    limit_req_zone $binary_remote_addr zone=r1:64k rate=30r/m;
    limit_req_zone $uri zone=r2:128k;
    server {
        listen 127.0.0.1:8080;
        limit_conn c1 2;
        limit_req zone=r1 burst=3 nodelay;
    }
}
)";

TEST_F(LimitsZoneTest, DirectivesDeclareZonesWithTheirOwners)
{
    ASSERT_TRUE(load(zones_conf)) << (lines.empty() ? "" : lines.back());

    struct {
        const char *name;
        size_t size;
        zlv_module_t *owner;
    } const cases[] = {
        {"c1", 64 * 1024, &zlv_http_limit_conn_module},
        {"c2", 64 * 1024, &zlv_http_limit_conn_module},
        {"r1", 64 * 1024, &zlv_http_limit_req_module},
        {"r2", 128 * 1024, &zlv_http_limit_req_module},
    };

    for (const auto &c : cases) {
        zlv_shm_zone_t *z = zone(c.name);
        ASSERT_NE(z, nullptr) << c.name;
        EXPECT_EQ(z->shm.size, c.size) << c.name;
        EXPECT_EQ(z->tag, c.owner) << c.name;
        EXPECT_NE(z->init, nullptr) << c.name;
        EXPECT_NE(z->data, nullptr) << c.name;
    }
}

TEST_F(LimitsZoneTest, FreshZonesGetTheirLogTextAndMemorySetting)
{
    ASSERT_TRUE(load(zones_conf)) << (lines.empty() ? "" : lines.back());

    struct {
        const char *name;
        const char *log_ctx;
        uint32_t log_nomem;
    } const cases[] = {
        {"c1", " in limit_conn_zone \"c1\"", 1},
        {"r1", " in limit_req zone \"r1\"", 0},
    };

    for (const auto &c : cases) {
        zlv_shm_zone_t *z = zone(c.name);
        ASSERT_NE(z, nullptr);
        zlv_slab_pool_t *pool = lay_out(z);

        ASSERT_EQ(z->init(z, nullptr), ZLV_OK) << c.name;
        EXPECT_STREQ((char *) pool->log_ctx, c.log_ctx);
        EXPECT_EQ(pool->log_nomem, c.log_nomem) << c.name;
        EXPECT_NE(pool->data, nullptr) << c.name;

        // A worker attaching to the laid-out zone finds the same head.
        void *head = pool->data;
        z->shm.exists = 1;
        ASSERT_EQ(z->init(z, nullptr), ZLV_OK) << c.name;
        EXPECT_EQ(pool->data, head) << c.name;
    }
}

TEST_F(LimitsZoneTest, ReloadKeepsASameKeyZoneAndRefusesAnotherKey)
{
    ASSERT_TRUE(load(zones_conf)) << (lines.empty() ? "" : lines.back());

    struct {
        const char *same;
        const char *other;
        const char *message;
    } const cases[] = {
        {"c1", "c2",
         "limit_conn_zone \"c2\" uses the \"$uri\" key while previously it used the "
         "\"$binary_remote_addr\" key"},
        {"r1", "r2",
         "limit_req \"r2\" uses the \"$uri\" key while previously it used the "
         "\"$binary_remote_addr\" key"},
    };

    for (const auto &c : cases) {
        zlv_shm_zone_t *z = zone(c.same);
        zlv_shm_zone_t *o = zone(c.other);
        ASSERT_NE(z, nullptr);
        ASSERT_NE(o, nullptr);
        lay_out(z);
        ASSERT_EQ(z->init(z, nullptr), ZLV_OK);

        // The same key text: the zone's data is taken over as it is.
        EXPECT_EQ(z->init(z, z->data), ZLV_OK) << c.same;

        // Another key text for a zone of the same name.
        EXPECT_EQ(o->init(o, z->data), ZLV_ERROR) << c.other;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
}

} // namespace
