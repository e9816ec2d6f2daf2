#include "platform/TaskQueue.h"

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
