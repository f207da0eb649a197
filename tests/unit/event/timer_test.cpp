// timer_test.cpp -- the timer tree: order of firing, the lazy re-arming
// rule, timers due exactly now, timers armed by handlers, and which timers
// keep a shutting-down worker alive.
//
// The clock is set by hand (zlv_current_msec is a plain global), so no test
// depends on time passing.
#include "event_fixture.h"

using namespace zlv_test;

namespace {

std::vector<int> fired;

struct tagged_event_t {
    zlv_event_t ev{};
    int tag = 0;
};

void
record_handler(zlv_event_t *ev)
{
    EXPECT_TRUE(ev->timedout);
    EXPECT_FALSE(ev->timer_set);
    fired.push_back(((tagged_event_t *) ev->data)->tag);
}

class TimerTest : public EventFixture {
  protected:
    void
    SetUp() override
    {
        EventFixture::SetUp();
        fired.clear();
        zlv_current_msec = 1000000;
    }

    tagged_event_t *
    event(int tag)
    {
        auto *t = new tagged_event_t;
        owned.push_back(t);
        t->tag = tag;
        t->ev.data = t;
        t->ev.log = &log;
        t->ev.handler = record_handler;
        return t;
    }

    void
    TearDown() override
    {
        for (tagged_event_t *t : owned) {
            if (t->ev.timer_set) {
                zlv_event_del_timer(&t->ev);
            }
            delete t;
        }
        EventFixture::TearDown();
    }

    std::vector<tagged_event_t *> owned;
};

TEST_F(TimerTest, FireInKeyOrderNotInArmingOrder)
{
    const int delays[] = {700, 100, 400, 100, 1000, 0};
    for (int i = 0; i < 6; i++) {
        zlv_event_add_timer(&event(i)->ev, delays[i]);
    }

    EXPECT_EQ(zlv_event_find_timer(), 0u);

    zlv_event_expire_timers();
    EXPECT_EQ(fired, (std::vector<int>{5})) << "only the timer due now";

    zlv_current_msec = zlv_current_msec + 400;
    zlv_event_expire_timers();
    // Equal keys keep their arming order.
    EXPECT_EQ(fired, (std::vector<int>{5, 1, 3, 2}));

    EXPECT_EQ(zlv_event_find_timer(), 300u);

    zlv_current_msec = zlv_current_msec + 10000;
    zlv_event_expire_timers();
    EXPECT_EQ(fired, (std::vector<int>{5, 1, 3, 2, 0, 4}));
    EXPECT_EQ(zlv_event_find_timer(), ZLV_TIMER_INFINITE);
}

TEST_F(TimerTest, FindTimerIsTheDistanceToTheNearestClampedAtZero)
{
    EXPECT_EQ(zlv_event_find_timer(), ZLV_TIMER_INFINITE);

    zlv_event_add_timer(&event(1)->ev, 250);
    EXPECT_EQ(zlv_event_find_timer(), 250u);

    // Overdue: never a huge unsigned wait.
    zlv_current_msec = zlv_current_msec + 1000;
    EXPECT_EQ(zlv_event_find_timer(), 0u);
}

// A timer re-armed within 300 ms of its expiry keeps the armed key.
TEST_F(TimerTest, LazyRearmKeepsTheOldKeyWithinThreeHundredMs)
{
    struct {
        zlv_msec_t later; // the second delay, relative to the first arming
        bool moved;
    } cases[] = {
        {200, false},
        {299, false},
        {300, true},
        {1000, true},
    };

    for (const auto &c : cases) {
        tagged_event_t *t = event(1);

        zlv_event_add_timer(&t->ev, 1000);
        zlv_rbtree_key_t first = t->ev.timer.key;

        zlv_event_add_timer(&t->ev, 1000 + c.later);
        EXPECT_TRUE(t->ev.timer_set);
        EXPECT_EQ(t->ev.timer.key, c.moved ? first + c.later : first) << c.later;

        zlv_event_del_timer(&t->ev);
        EXPECT_FALSE(t->ev.timer_set);
    }
}

TEST_F(TimerTest, LazyRuleHoldsEarlierToo)
{
    tagged_event_t *t = event(1);

    zlv_event_add_timer(&t->ev, 1000);
    zlv_rbtree_key_t first = t->ev.timer.key;

    zlv_event_add_timer(&t->ev, 701); // 299 earlier: kept
    EXPECT_EQ(t->ev.timer.key, first);

    zlv_event_add_timer(&t->ev, 700); // 300 earlier: moved
    EXPECT_EQ(t->ev.timer.key, first - 300);
}

// A handler may arm a timer that is already due; it fires in the same run,
// and one due later does not.
TEST_F(TimerTest, TimersArmedByHandlersThatAreDueFireInTheSameRun)
{
    static tagged_event_t *again;
    static tagged_event_t *later;

    again = event(2);
    later = event(3);

    tagged_event_t *first = event(1);
    first->ev.handler = [](zlv_event_t *ev) {
        record_handler(ev);
        zlv_event_add_timer(&again->ev, 0);
        zlv_event_add_timer(&later->ev, 5);
    };

    zlv_event_add_timer(&first->ev, 0);
    zlv_event_expire_timers();

    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_TRUE(later->ev.timer_set);
}

TEST_F(TimerTest, DeletedTimerNeverFires)
{
    tagged_event_t *a = event(1);
    tagged_event_t *b = event(2);

    zlv_event_add_timer(&a->ev, 10);
    zlv_event_add_timer(&b->ev, 20);
    zlv_event_del_timer(&a->ev);

    zlv_current_msec = zlv_current_msec + 100;
    zlv_event_expire_timers();
    EXPECT_EQ(fired, (std::vector<int>{2}));
    EXPECT_FALSE(a->ev.timedout);
}

TEST_F(TimerTest, OnlyCancelableTimersLeftLetAQuittingLoopEnd)
{
    EXPECT_EQ(zlv_event_no_timers_left(), ZLV_OK) << "no timers at all";

    tagged_event_t *shutdown = event(1);
    shutdown->ev.cancelable = 1;
    zlv_event_add_timer(&shutdown->ev, 5000);

    tagged_event_t *idle = event(2);
    idle->ev.cancelable = 1;
    zlv_event_add_timer(&idle->ev, 100);

    EXPECT_EQ(zlv_event_no_timers_left(), ZLV_OK);

    // One request still waiting for its upstream, armed last and due last.
    tagged_event_t *busy = event(3);
    zlv_event_add_timer(&busy->ev, 60000);
    EXPECT_EQ(zlv_event_no_timers_left(), ZLV_AGAIN);

    zlv_event_del_timer(&busy->ev);
    EXPECT_EQ(zlv_event_no_timers_left(), ZLV_OK);
}

// Keys are compared as signed differences: a clock value near the top of
// its range still orders timers that wrap past it.
TEST_F(TimerTest, OrderSurvivesTheClockWrapping)
{
    zlv_current_msec = (zlv_msec_t) -50;

    zlv_event_add_timer(&event(1)->ev, 100); // wraps past zero
    zlv_event_add_timer(&event(2)->ev, 10);

    EXPECT_EQ(zlv_event_find_timer(), 10u);

    zlv_current_msec = zlv_current_msec + 20;
    zlv_event_expire_timers();
    EXPECT_EQ(fired, (std::vector<int>{2}));

    EXPECT_EQ(zlv_event_find_timer(), 80u);
    zlv_current_msec = zlv_current_msec + 80;
    zlv_event_expire_timers();
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));
}

} // namespace
