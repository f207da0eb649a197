// conf_access_test.cpp -- the access-mode directive setter: the rights each
// word adds, the owner's default read and write that only a "user:" word
// drops, a second use of the directive, and the words it refuses.
#include "core/zlv_core.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The log writer is a plain function with no way to reach the fixture, so captured messages go
// through this pointer. SetUp points it at the running test's vector before anything can log.
std::vector<std::string> *lines;

void
capture_writer(zlv_log_t *, zlv_uint_t, u_char *buf, size_t len)
{
    lines->emplace_back((char *) buf, len);
}

struct access_conf_t {
    zlv_uint_t access;
};

class ConfAccessTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        lines = &captured;
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_NOTICE;
        log.writer = capture_writer;

        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        zlv_memzero(&cf, sizeof(zlv_conf_t));
        cf.pool = pool;
        cf.log = &log;

        zlv_memzero(&cmd, sizeof(zlv_command_t));
        zlv_str_set(&cmd.name, "test_access");
        cmd.offset = offsetof(access_conf_t, access);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // Runs the setter with "test_access" and the given words.
    char *
    set(const std::vector<std::string> &words)
    {
        // A fresh array for each call keeps words of an earlier call out; element 0 is the
        // directive name, so the rights words start at 1.
        cf.args = zlv_array_create(pool, 4, sizeof(zlv_str_t));
        auto *name = (zlv_str_t *) zlv_array_push(cf.args);
        *name = cmd.name;
        for (const std::string &w : words) {
            auto *v = (zlv_str_t *) zlv_array_push(cf.args);
            v->len = w.size();
            // The extra byte lets the copy bring the closing NUL along, while `len` leaves it out.
            v->data = (u_char *) zlv_pnalloc(pool, w.size() + 1);
            memcpy(v->data, w.c_str(), w.size() + 1);
        }
        return zlv_conf_set_access_slot(&cf, &cmd, &conf);
    }

    std::vector<std::string> captured;
    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_conf_t cf;
    zlv_command_t cmd;
    access_conf_t conf{ZLV_CONF_UNSET_UINT};
};

// "group:r" gives 0640: the owner's default 0600 plus 040. "user:r" gives 0400, since naming the
// user replaces that default instead of adding to it.
TEST_F(ConfAccessTest, WordsAddRights)
{
    struct case_t {
        std::vector<std::string> words;
        zlv_uint_t mode;
    };

    const case_t cases[] = {
        {{"group:r"}, 0640},
        {{"user:rw", "all:r"}, 0604},
        {{"user:r"}, 0400},
        {{"all:rw"}, 0606},
        {{"user:rw", "group:rw", "all:r"}, 0664},
        {{"group:rw", "all:rw"}, 0666},
    };

    for (const case_t &c : cases) {
        // The setter refuses a field that already holds a value, so each case must start from the
        // unset mark.
        conf.access = ZLV_CONF_UNSET_UINT;
        EXPECT_EQ(set(c.words), ZLV_CONF_OK) << c.words[0];
        EXPECT_EQ(conf.access, c.mode) << c.words[0];
    }
}

TEST_F(ConfAccessTest, SecondUseIsDuplicate)
{
    ASSERT_EQ(set({"group:r"}), ZLV_CONF_OK);
    EXPECT_STREQ(set({"all:r"}), "is duplicate");
    EXPECT_EQ(conf.access, 0640u);
}

// A valid "user:rw" comes before each bad word, so the check on `conf.access` shows that a failed
// call leaves the field unset and not half built. Exactly one message must name the word.
TEST_F(ConfAccessTest, RefusesOtherWords)
{
    for (const char *w :
         {"user:", "user:w", "user:rwx", "other:r", "group:R", "rw", "all:wr", "User:rw"})
    {
        conf.access = ZLV_CONF_UNSET_UINT;
        captured.clear();
        EXPECT_EQ(set({"user:rw", w}), ZLV_CONF_ERROR) << w;
        EXPECT_EQ(conf.access, ZLV_CONF_UNSET_UINT) << w;
        ASSERT_EQ(captured.size(), 1u) << w;
        EXPECT_NE(captured[0].find("invalid value \"" + std::string(w) + "\""), std::string::npos)
            << captured[0];
    }
}

} // namespace
