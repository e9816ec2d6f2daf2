// A host on the doubles whose backend is a real child process: the test thread plays the main
// thread and drains FakeMainQueue; ioQueue is the host's own serial queue.
#pragma once

#include "backend/ChildProcess.h"
#include "backend/PipeChannel.h"
#include "base/HostLog.h"
#include "host/QuarnHost.h"
#include "scratch_dir.h"
#include "tests/doubles/FakePlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace backendtest {

inline const std::string kSourceDir = TEST_SOURCE_DIR;
inline const std::string kFakePeer = kSourceDir + "/fakes/fake_peer.py";
inline const std::string kAppDir = kSourceDir + "/../app";
inline const std::string kSlowMessage = "Resolve is slow to answer right now; the app is waiting and will carry on";

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Polls `done` until it holds or `timeout` passes; for conditions no queue reports.
template <typename Predicate> bool waitFor(Predicate done, std::chrono::milliseconds timeout = hangBound())
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while a process with this id exists and is not a zombie.
inline bool processAlive(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct Outcome {
    bool done { false };
    std::optional<Json> reply;
    std::optional<std::string> error;
};

class BackendTest : public testing::Test {
protected:
    void SetUp() override
    {
        markMainThread();
        ASSERT_FALSE(dir.path().empty());
        gExitCode = 0;
        gLogPath = dir / "host.log";
        makeHost();
    }

    void TearDown() override
    {
        finishHost();
        gSigHost.reset();
        gLogPath.reset();
        gExitCode = 0;
    }

    // A new host on the same doubles (the previous one is shut down first). The backend is the
    // scriptable fake in place of the supervisor; it records what it receives in received.txt.
    void makeHost()
    {
        finishHost();
        desktop = FakeDesktop();
        gExitCode = 0;
        ::unlink((dir / "received.txt").c_str());
        ::unlink((dir / "supervisor-shutdown.json").c_str());
        ::unlink((dir / "host.log").c_str());
        host = QuarnHost::create(queue, &desktop);
        host->dataDir = dir.path();
        host->pythonPath = TEST_PYTHON;
        host->supervisorPath = kFakePeer;
        host->backendPath = dir / "received.txt";
        // The host's own deadlines, with room for a sanitizer build on a busy machine; tests of what
        // happens when they pass set short ones.
        host->channelSettings.exchangeDeadline = 20.0 * kBuildSlowdown;
        host->shutdownSettings = { 15.0 * kBuildSlowdown, 5.0, 10000 };
    }

    // Ends the current host's child in order, so no process or wait outlives the test.
    void finishHost()
    {
        if (!host)
            return;
        if (host->task && host->task->processIdentifier() > 0 && !host->shutdownDone) {
            // A wait already under way reads its settings from its own thread: leave them alone then.
            if (!host->shutdownStarted) {
                host->shutdownSettings = { 5.0, 2.0, 10000 };
                host->_beginShutdown("test finished");
            }
            queue->runUntil([&] { return host->shutdownDone; });
        }
        host.reset();
        queue->drain();
    }

    bool start(const std::vector<std::string>& extra = {}) { return host->_startBackend(extra, dir / "backend.log"); }

    // The channel over the child's pipes that start() set up.
    PipeChannel& pipes() const
    {
        auto* real = dynamic_cast<PipeChannel*>(host->channel.get());
        if (!real) {
            ADD_FAILURE() << "no pipe channel: the backend was not started";
            std::abort();
        }
        return *real;
    }

    std::shared_ptr<Outcome> sendAsync(const Json& request)
    {
        auto outcome = std::make_shared<Outcome>();
        host->_ioSend(request, [outcome](std::optional<Json> reply, std::optional<std::string> error) {
            EXPECT_TRUE(onMainThread());
            EXPECT_FALSE(outcome->done) << "completion ran twice";
            EXPECT_NE(reply.has_value(), error.has_value());
            outcome->done = true;
            outcome->reply = std::move(reply);
            outcome->error = std::move(error);
        });
        EXPECT_FALSE(outcome->done) << "completion ran inside _ioSend";
        return outcome;
    }

    Outcome send(const Json& request, std::chrono::milliseconds timeout = hangBound())
    {
        auto outcome = sendAsync(request);
        EXPECT_TRUE(queue->runUntil([&] { return outcome->done; }, timeout)) << request.dump().substr(0, 200);
        return *outcome;
    }

    // Runs the main queue until the process would have ended.
    void runUntilExit(std::chrono::milliseconds timeout = hangBound())
    {
        ASSERT_TRUE(queue->runUntil([&] { return desktop.exitStatus.has_value(); }, timeout));
    }

    // The host log's messages without their date stamps.
    std::vector<std::string> logMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& line : lines(readFile(dir / "host.log")))
            messages.push_back(line.size() > 26 ? line.substr(26) : line);
        return messages;
    }
    size_t logCount(const std::string& message) const
    {
        auto messages = logMessages();
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
    }

    std::vector<std::string> received() const { return lines(readFile(dir / "received.txt")); }

    ScratchDir dir;
    std::shared_ptr<FakeMainQueue> queue { std::make_shared<FakeMainQueue>() };
    FakeDesktop desktop;
    std::shared_ptr<QuarnHost> host;
};

} // namespace backendtest
