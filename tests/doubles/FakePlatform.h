// Test doubles for the desktop seam. The test thread plays the main thread: it calls
// markMainThread() and drains FakeMainQueue by hand.
#pragma once

#include "base/TaskQueue.h"
#include "platform/Desktop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// How many times slower than a plain build this build runs: sanitizers instrument every access.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowdown = 3;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// The bound on a test's wait for something it observes. It only stops a hung test, so it is
// generous, also on a busy machine; every wait ends as soon as what it waits for has happened.
inline std::chrono::milliseconds hangBound(std::chrono::seconds base = std::chrono::seconds(60))
{
    return base * kBuildSlowdown;
}

// FIFO, never inline; posts may come from any thread.
class FakeMainQueue final : public TaskQueue {
public:
    void post(Job job) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
    }

    // Runs the jobs queued now and those they queue, until none is left. Returns how many ran.
    size_t drain()
    {
        size_t count = 0;
        while (runOne())
            ++count;
        return count;
    }

    // Runs queued jobs until `done` holds, waiting for posts from other threads; false on timeout.
    template <typename Predicate> bool runUntil(Predicate done, std::chrono::milliseconds timeout = hangBound())
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (runOne())
                continue;
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_until(lock, deadline, [this] { return !m_jobs.empty(); }))
                return done();
        }
        return true;
    }

    size_t pending()
    {
        std::lock_guard lock(m_mutex);
        return m_jobs.size();
    }

private:
    bool runOne()
    {
        Job job;
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.empty())
                return false;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
};

class FakeWebView final : public WebViewPort {
public:
    void evaluateScript(const std::string& script) override { scripts.push_back(script); }
    void runEditingCommand(EditingCommand command) override { editingCommands.push_back(command); }
    std::vector<std::string> scripts;
    std::vector<EditingCommand> editingCommands;
};

class FakeWindow final : public WindowPort {
public:
    void present(const std::string& activationToken) override
    {
        ++presented;
        tokens.push_back(activationToken);
    }
    void minimize() override { ++minimized; }
    void close() override { ++closeRequests; }
    int presented { 0 };
    int minimized { 0 };
    int closeRequests { 0 };
    std::vector<std::string> tokens;
};

class FakeDesktop final : public DesktopPort {
public:
    struct Alert {
        std::string message, informative, button;
    };
    struct FolderRequest {
        WindowPort* parent;
        std::string message, acceptLabel;
        std::function<void(std::optional<std::string>)> done;
    };

    void runModalAlert(const std::string& message, const std::string& informative, const std::string& button) override
    {
        alerts.push_back({ message, informative, button });
    }
    void showAbout(WindowPort*, const std::string& name, const std::string& version, const std::string&) override
    {
        aboutShown.push_back(name + " " + version);
    }
    void chooseFolder(WindowPort* parent, const std::string& message, const std::string& acceptLabel,
        std::function<void(std::optional<std::string>)> done) override
    {
        folderRequests.push_back({ parent, message, acceptLabel, std::move(done) });
    }
    void openPath(const std::string& path) override { openedPaths.push_back(path); }
    void watchSignal(int signo, std::function<void()> handler) override { signalHandlers[signo] = std::move(handler); }
    void exitProcess(int status) override { exitStatus = status; }

    std::vector<Alert> alerts;
    std::vector<FolderRequest> folderRequests;
    std::vector<std::string> openedPaths;
    std::vector<std::string> aboutShown;
    std::map<int, std::function<void()>> signalHandlers;
    std::optional<int> exitStatus;
};
