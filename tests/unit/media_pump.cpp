// The streaming pump: chunked reads on the shared read queue, hand-over, end, failure and stop.
#include "media_support.h"

#include <thread>
#include <unistd.h>

using namespace mediatest;
using nlohmann::json;

namespace {

// Follows a body from the backend's answer to its end. The answer opens the file and sends the
// head on the main thread, reads then run one chunk at a time on the shared read queue, and each
// chunk is delivered back through the main queue. The next read waits until the platform has taken
// up the last chunk, and the head's length bounds the whole body. Tests that change a file or stop
// a task hold the read queue with a ReadGate first, so that the change lands between head and
// first read.
TEST_F(MediaTest, ABodyGoesOutInChunksOfAtMost262144Bytes)
{
    struct Case {
        uint64_t size;
        std::optional<std::string> range;
        std::vector<size_t> chunks;
    };
    const uint64_t limit = kMediaChunkLimit;
    // With a limit of 262144, a file of 524388 bytes goes out as 262144, 262144 and 100. A range
    // is cut from its own start, not on file offsets: "bytes=5-" on 524288 bytes gives a full
    // chunk and then 262139.
    const std::vector<Case> cases = {
        { 2 * limit + 100, std::nullopt, { limit, limit, 100 } },
        { 500, "bytes=400-499", { 100 } },
        { 2 * limit, "bytes=0-" + std::to_string(limit - 1), { limit } },
        { 2 * limit, "bytes=0-" + std::to_string(limit), { limit, 1 } },
        { 2 * limit, "bytes=5-", { limit, limit - 5 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = patterned(c.size);
        const std::string file = out + "/clip.mov";
        writeFile(file, content);
        auto task = start(kUrl, c.range);
        answer(resolvedTo(file));
        ASSERT_EQ(handler->active.size(), 1u);
        // The handle is weak so that it does not prolong the file's life, while the record below
        // is held on purpose to show that closing does not depend on its release.
        std::weak_ptr<MediaFile> handle = handler->active.begin()->second->file;
        auto record = handler->active.begin()->second;
        ASSERT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
        EXPECT_EQ(task->chunks, c.chunks);
        EXPECT_EQ(task->finished, 1);
        EXPECT_TRUE(task->failures.empty());
        // Skips the six characters of "bytes="; stoull then stops at the dash, so "bytes=400-499"
        // gives 400.
        uint64_t start = c.range ? std::stoull(c.range->substr(6)) : 0;
        EXPECT_EQ(std::string(task->body.begin(), task->body.end()), content.substr(start, task->body.size()));
        // The file is closed as the request finishes, even while the record is still held.
        ASSERT_FALSE(handle.expired());
        EXPECT_FALSE(handle.lock()->isOpen());
        EXPECT_TRUE(record->stopped);
        EXPECT_TRUE(handler->active.empty());
    }
}

TEST_F(MediaTest, AFileCutToZeroAfterTheHeadFailsWithReadError)
{
    const std::string file = out + "/clip.mov";
    writeFile(file, patterned(3 * kMediaChunkLimit));
    // The gate has to close before the answer comes, or the first read could run before the file
    // is cut.
    ReadGate gate;
    auto task = start();
    answer(resolvedTo(file));
    // The head is out while reads are still blocked, so the promised length can no longer be taken
    // back and the request can only fail.
    EXPECT_EQ(task->status, 200);
    EXPECT_EQ(task->headerValue("Content-Length"), std::to_string(3 * kMediaChunkLimit));
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    gate.release();
    ASSERT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
    EXPECT_EQ(task->failures, (std::vector<std::pair<std::string, int>> { { "quarnmedia", 5 } }));
    EXPECT_EQ(task->finished, 0);
    EXPECT_TRUE(task->chunks.empty());
    EXPECT_TRUE(handler->active.empty());
    EXPECT_TRUE(logLines().empty());
}

TEST_F(MediaTest, AFileCutShortMidwayFailsAfterTheBytesItHad)
{
    const std::string file = out + "/clip.mov";
    writeFile(file, patterned(3 * kMediaChunkLimit));
    ReadGate gate;
    auto task = start();
    answer(resolvedTo(file));
    // The first read gets a full chunk, the second the 10 bytes left and the third nothing. The
    // third read comes because the promised length is not reached, and it turns the request into a
    // failure.
    ASSERT_EQ(::truncate(file.c_str(), kMediaChunkLimit + 10), 0);
    gate.release();
    ASSERT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
    EXPECT_EQ(task->chunks, (std::vector<size_t> { kMediaChunkLimit, 10 }));
    EXPECT_EQ(task->failures.size(), 1u);
    EXPECT_EQ(task->finished, 0);
}

TEST_F(MediaTest, BytesAFileGainsAfterTheHeadAreNotSent)
{
    const std::string file = out + "/clip.mov";
    const std::string content = patterned(500);
    writeFile(file, content);
    ReadGate gate;
    auto task = start();
    answer(resolvedTo(file));
    EXPECT_EQ(task->headerValue("Content-Length"), "500");
    {
        std::ofstream grow(file, std::ios::binary | std::ios::app);
        // The body must stop at the 500 bytes the head announced, though a read of a full chunk
        // would now find more.
        grow << patterned(kMediaChunkLimit);
    }
    gate.release();
    ASSERT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
    EXPECT_EQ(std::string(task->body.begin(), task->body.end()), content);
    EXPECT_EQ(task->finished, 1);
}

TEST_F(MediaTest, StopWhileAReadRunsSendsNothingMoreAndClosesTheFileWhenTheJobsLetGo)
{
    const std::string file = out + "/clip.mov";
    writeFile(file, patterned(3 * kMediaChunkLimit));
    ReadGate gate;
    auto task = start();
    answer(resolvedTo(file));
    // Both references are weak, so their expiry at the end shows that the queued jobs were the
    // last owners.
    std::weak_ptr<QuarnMediaTask> record = handler->active.at(task.get());
    std::weak_ptr<MediaFile> handle = record.lock()->file;
    int callsAfterHead = task->calls;

    handler->stopURLSchemeTask(task.get());
    EXPECT_TRUE(handler->active.empty());
    EXPECT_TRUE(record.lock()->stopped);
    // Stop does not close the file: the queued read still needs it.
    EXPECT_TRUE(handle.lock()->isOpen());

    gate.release();
    flushReads();
    mainQueue->drain();
    // The blocked read is let through, yet its delivery finds the record stopped and sends nothing
    // after the head.
    EXPECT_EQ(task->calls, callsAfterHead);
    EXPECT_TRUE(record.expired());
    EXPECT_TRUE(handle.expired());
}

TEST_F(MediaTest, StopForAnEndedOrUnknownTaskChangesNothing)
{
    const std::string file = out + "/clip.mov";
    writeFile(file, "abc");
    auto done = serve(file);
    auto waiting = start();
    int calls = done->calls;
    handler->stopURLSchemeTask(done.get());
    FakeSchemeTask stranger(kUrl, std::nullopt);
    // The stranger was never started, so its pointer is not in `active` and the stop must leave
    // the waiting request alone.
    handler->stopURLSchemeTask(&stranger);
    EXPECT_EQ(done->calls, calls);
    EXPECT_EQ(handler->active.size(), 1u);
    EXPECT_EQ(handler->active.count(waiting.get()), 1u);

    // Finishing or pumping a stopped record sends nothing.
    auto record = handler->active.at(waiting.get());
    // The record taken above outlives its removal from the map, which makes it possible to call
    // the later steps on it directly.
    handler->stopURLSchemeTask(waiting.get());
    handler->_finishTask(record);
    handler->_pump(record);
    EXPECT_EQ(waiting->calls, 0);
}

TEST_F(MediaTest, TwoStreamsTakeTurnsChunkByChunk)
{
    writeFile(out + "/a.mov", patterned(3 * kMediaChunkLimit));
    writeFile(out + "/b.mov", patterned(3 * kMediaChunkLimit));
    // Both tasks append their names to this one list, so it shows the order of chunks across the
    // two streams.
    std::vector<std::string> events;
    auto a = std::make_shared<FakeSchemeTask>(kUrl, std::nullopt, &events, "a");
    auto b = std::make_shared<FakeSchemeTask>(kUrl, std::nullopt, &events, "b");
    ReadGate gate;
    handler->startURLSchemeTask(a);
    handler->startURLSchemeTask(b);
    answer(resolvedTo(out + "/a.mov"));
    answer(resolvedTo(out + "/b.mov"));
    // Both first reads are queued by now. Each stream posts its next read only after its last
    // chunk was delivered, so it lines up behind the other stream's read and neither can run
    // ahead.
    gate.release();
    ASSERT_TRUE(mainQueue->runUntil([&] { return a->ended() && b->ended(); }));
    EXPECT_EQ(events, (std::vector<std::string> { "a", "b", "a", "b", "a", "b" }));
    EXPECT_EQ(a->finished, 1);
    EXPECT_EQ(b->finished, 1);
}

TEST_F(MediaTest, TheNextChunkWaitsUntilThePlatformHasTakenUpTheLastOne)
{
    const std::string file = out + "/clip.mov";
    writeFile(file, patterned(2 * kMediaChunkLimit + 1));
    auto task = start();
    // Set before the answer, because a task that does not defer calls `ready` at once and the pump
    // would go on by itself.
    task->deferConsumed = true;
    answer(resolvedTo(file));
    ASSERT_TRUE(mainQueue->runUntil([&] { return task->chunks.size() == 1; }));
    // Gives a read that did not wait for the callback the chance to run and be seen.
    flushReads();
    mainQueue->drain();
    EXPECT_EQ(task->chunks.size(), 1u);
    ASSERT_EQ(task->pendingReady.size(), 1u);

    // The callbacks are moved out and the member cleared, since a moved-from vector has no
    // guaranteed content and the next delivery adds to it.
    auto ready = std::move(task->pendingReady);
    task->pendingReady.clear();
    ready[0]();
    ASSERT_TRUE(mainQueue->runUntil([&] { return task->chunks.size() == 2; }));
    ready = std::move(task->pendingReady);
    task->pendingReady.clear();
    // A stop while the platform still holds data: the late "ready" starts nothing.
    handler->stopURLSchemeTask(task.get());
    ready[0]();
    flushReads();
    mainQueue->drain();
    EXPECT_EQ(task->chunks.size(), 2u);
    EXPECT_EQ(task->finished, 0);
}

TEST_F(MediaTest, AStopReleasesTheFileAtOnceWhileThePlatformStillHoldsItsReadyCallback)
{
    // A web view that gives a body up may never say it took up the last chunk: its "ready" callback
    // must not keep the file open.
    const std::string file = out + "/clip.mov";
    writeFile(file, patterned(2 * kMediaChunkLimit));
    auto task = start();
    task->deferConsumed = true;
    answer(resolvedTo(file));
    ASSERT_TRUE(mainQueue->runUntil([&] { return task->pendingReady.size() == 1; }));
    flushReads(); // the read job that delivered the chunk lets go of the file too
    std::weak_ptr<MediaFile> handle = handler->active.at(task.get())->file;

    handler->stopURLSchemeTask(task.get());
    // The callback is still in pendingReady at this point, so the file can only be gone if that
    // callback does not own it.
    EXPECT_TRUE(handle.expired());
    task->pendingReady.clear();
}

TEST(MediaReadQueue, OneQueueMadeOnceForTheWholeProcess)
{
    // Each thread writes only its own slot and the vector keeps its size, so no lock is needed;
    // the joins below make the writes visible to the checks.
    std::vector<SerialQueue*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &mediaReadQueue(); });
    for (auto& thread : threads)
        thread.join();
    for (auto* queue : seen)
        EXPECT_EQ(queue, &mediaReadQueue());
    EXPECT_EQ(mediaReadQueue().label(), "quarn.media.read");
}

} // namespace
