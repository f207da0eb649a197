// posted_test.cpp -- the posted queues: an event posted twice runs once,
// events posted by handlers on the queue being run run in the same loop,
// deleting unposts, and the next-pass queue is moved in order with its
// events marked ready.
#include "event_fixture.h"

using namespace zlv_test;

namespace {

std::vector<int> ran;

struct tagged_event_t {
    zlv_event_t ev{};
    int tag = 0;
};

void
record_handler(zlv_event_t *ev)
{
    EXPECT_FALSE(ev->posted) << "unposted before its handler runs";
    ran.push_back(((tagged_event_t *) ev->data)->tag);
}

class PostedTest : public EventFixture {
  public:
    void
    SetUp() override
    {
        EventFixture::SetUp();
        ran.clear();
        for (int i = 0; i < 4; i++) {
            ev[i].tag = i;
            ev[i].ev.data = &ev[i];
            ev[i].ev.log = &log;
            ev[i].ev.handler = record_handler;
        }
    }

    tagged_event_t ev[4];
};

TEST_F(PostedTest, AnEventPostedTwiceRunsOnceInItsFirstPlace)
{
    zlv_post_event(&ev[0].ev, &zlv_posted_events);
    zlv_post_event(&ev[1].ev, &zlv_posted_events);
    zlv_post_event(&ev[0].ev, &zlv_posted_events);

    zlv_event_process_posted(&cycle, &zlv_posted_events);

    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_TRUE(zlv_queue_empty(&zlv_posted_events));
}

TEST_F(PostedTest, HandlersMayPostOnTheQueueBeingRun)
{
    static PostedTest *self;
    self = this;

    ev[0].ev.handler = [](zlv_event_t *e) {
        record_handler(e);
        zlv_post_event(&self->ev[2].ev, &zlv_posted_events);
        // Posting itself again runs it once more, after the others.
        if (ran.size() == 1) {
            zlv_post_event(e, &zlv_posted_events);
        }
    };

    zlv_post_event(&ev[0].ev, &zlv_posted_events);
    zlv_post_event(&ev[1].ev, &zlv_posted_events);

    zlv_event_process_posted(&cycle, &zlv_posted_events);

    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 0, 2}));
}

TEST_F(PostedTest, DeletedEventDoesNotRun)
{
    zlv_post_event(&ev[0].ev, &zlv_posted_events);
    zlv_post_event(&ev[1].ev, &zlv_posted_events);
    zlv_delete_posted_event(&ev[0].ev);
    EXPECT_FALSE(ev[0].ev.posted);

    zlv_event_process_posted(&cycle, &zlv_posted_events);
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

TEST_F(PostedTest, NextPassEventsJoinTheTailReadyWithUnknownAvailable)
{
    zlv_post_event(&ev[0].ev, &zlv_posted_events);
    zlv_post_event(&ev[2].ev, &zlv_posted_next_events);
    zlv_post_event(&ev[3].ev, &zlv_posted_next_events);
    ev[2].ev.available = 100;

    zlv_event_move_posted_next(&cycle);

    EXPECT_TRUE(zlv_queue_empty(&zlv_posted_next_events));
    EXPECT_TRUE(ev[2].ev.ready);
    EXPECT_TRUE(ev[3].ev.ready);
    EXPECT_EQ(ev[2].ev.available, -1);
    EXPECT_FALSE(ev[0].ev.ready) << "events already there are left alone";

    zlv_event_process_posted(&cycle, &zlv_posted_events);
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 3}));

    // An empty next-pass queue moves nothing and stays usable.
    zlv_event_move_posted_next(&cycle);
    zlv_post_event(&ev[1].ev, &zlv_posted_next_events);
    zlv_event_move_posted_next(&cycle);
    zlv_event_process_posted(&cycle, &zlv_posted_events);
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 1}));
}

} // namespace
