#include "base/TaskQueue.h"

#include "base/SequenceCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

TEST(SerialQueueTest, RunsJobsOneAtATimeInPostingOrderNeverInsidePost)
{
    SerialQueue queue("quarn.test");
    std::vector<int> order;
    std::atomic<bool> posting { false };
    std::atomic<bool> ranInsidePost { false };
    std::promise<void> done;
    for (int i = 0; i < 200; ++i) {
        posting = true;
        queue.post([&, i] {
            if (posting && !queue.isCurrent())
                ranInsidePost = true;
            order.push_back(i);
            if (i == 199)
                done.set_value();
        });
        posting = false;
    }
    done.get_future().wait();
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(ranInsidePost);
}

TEST(SerialQueueTest, AQueueLetGoFromInsideItsOwnJobEndsCleanly)
{
    auto queue = std::make_shared<SerialQueue>("quarn.test");
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::promise<void> released;
    std::weak_ptr<SerialQueue> watch = queue;
    // The first job holds the last owner once the test has let go; dropping it destroys the queue on
    // its own worker, and the job queued behind it is dropped.
    queue->post([owner = queue, started, &released]() mutable {
        started.wait();
        owner.reset();
        released.set_value();
    });
    queue->post([] { FAIL() << "a job queued behind the queue's end must not run"; });
    queue.reset();
    go.set_value();
    released.get_future().wait();
    EXPECT_TRUE(watch.expired());
}

namespace {

// Records the thread on which the last copy of a capture is released.
struct ReleaseWitness {
    explicit ReleaseWitness(std::promise<std::thread::id>* promise)
        : released(promise)
    {
    }
    ~ReleaseWitness() { released->set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>* released;
};

// An origin queue whose post() returns only once the job it took has run and been let go on the
// test's own thread: the worker then outlives the reply, which is when a capture it still held would
// be released on the worker.
class HandBackQueue final : public TaskQueue {
public:
    void post(Job job) override
    {
        std::promise<void> finished;
        auto done = finished.get_future();
        incoming.set_value({ std::move(job), &finished });
        done.wait();
    }
    struct Delivery {
        Job job;
        std::promise<void>* finished;
    };
    std::promise<Delivery> incoming;
};

} // namespace

TEST(PostTaskAndReplyTest, TheReplyRunsAndIsReleasedOnTheOriginWithTheWorksResult)
{
    SerialQueue worker("quarn.test");
    auto origin = std::make_shared<HandBackQueue>();
    auto delivery = origin->incoming.get_future();
    std::promise<std::thread::id> released;
    auto releasedOn = released.get_future();
    std::thread::id workedOn;
    int answer = 0;
    {
        auto witness = std::make_shared<ReleaseWitness>(&released);
        postTaskAndReply<int>(
            worker, origin,
            [&] {
                workedOn = std::this_thread::get_id();
                return 42;
            },
            [witness, &answer](int result) { answer = result; });
    }
    auto [job, finished] = delivery.get();
    job();
    job = nullptr;
    finished->set_value();
    EXPECT_EQ(answer, 42);
    EXPECT_NE(workedOn, std::this_thread::get_id());
    ASSERT_EQ(releasedOn.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the reply's captures were still held by the worker";
    EXPECT_EQ(releasedOn.get(), std::this_thread::get_id());
}

// State a queue owns may be touched from its jobs; touched from anywhere else, the host stops at once
// with the reason rather than racing.
TEST(SerialQueueTest, StateOfAQueueIsCheckedToBeTouchedOnlyFromIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue queue("quarn.test");
    std::promise<void> checked;
    queue.post([&] {
        assertOn(queue, "off the queue");
        checked.set_value();
    });
    checked.get_future().wait();
    EXPECT_DEATH(assertOn(queue, "channel used off its queue"), "VelloraHost: channel used off its queue");
}
