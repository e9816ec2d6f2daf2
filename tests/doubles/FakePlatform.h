// Test doubles for the desktop seam. The test thread plays the main thread: it calls
// markMainThread() and drains FakeMainQueue by hand.
#pragma once

#include "base/TaskQueue.h"
#include "platform/Desktop.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

// FIFO, never inline; posts may come from any thread. Like the real main loop it also runs watches
// of descriptors and timers, while the test thread waits in runUntil().
class FakeMainQueue final : public TaskQueue {
public:
    FakeMainQueue()
        : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~FakeMainQueue() override { ::close(m_wake); }
    FakeMainQueue(const FakeMainQueue&) = delete;
    FakeMainQueue& operator=(const FakeMainQueue&) = delete;

    void post(Job job) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof one);
    }

    std::unique_ptr<Source> watchReadable(int fd, Job ready) override
    {
        return addSource(fd, Clock::time_point::max(), std::move(ready));
    }
    std::unique_ptr<Source> runAfter(double seconds, Job job) override
    {
        auto due = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
        return addSource(-1, due, std::move(job));
    }

    // Runs the jobs queued now and those they queue, until none is left. Returns how many ran.
    size_t drain()
    {
        size_t count = 0;
        while (runOne())
            ++count;
        return count;
    }

    // Runs queued jobs, ready watches and due timers until `done` holds, waiting for posts from other
    // threads; false on timeout.
    template <typename Predicate> bool runUntil(Predicate done, std::chrono::milliseconds timeout = hangBound())
    {
        auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (runOne())
                continue;
            if (Clock::now() >= deadline)
                return done();
            waitAndDispatch(deadline);
        }
        return true;
    }

    size_t pending()
    {
        std::lock_guard lock(m_mutex);
        return m_jobs.size();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        int fd; // -1 for a timer
        Clock::time_point due;
        std::shared_ptr<Job> job;
    };
    using Table = std::map<uint64_t, Entry>;
    class FakeSource final : public Source {
    public:
        FakeSource(std::shared_ptr<Table> table, uint64_t id)
            : m_table(std::move(table))
            , m_id(id)
        {
        }
        ~FakeSource() override { m_table->erase(m_id); }

    private:
        std::shared_ptr<Table> m_table;
        uint64_t m_id;
    };

    std::unique_ptr<Source> addSource(int fd, Clock::time_point due, Job job)
    {
        uint64_t id = ++m_lastSource;
        m_sources->emplace(id, Entry { fd, due, std::make_shared<Job>(std::move(job)) });
        return std::make_unique<FakeSource>(m_sources, id);
    }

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

    // Waits for a post, a watched descriptor or the next timer (at most until `deadline`), then runs
    // what is ready; a job that ends a source still in the list keeps that one from running.
    void waitAndDispatch(Clock::time_point deadline)
    {
        std::vector<pollfd> waits { { m_wake, POLLIN, 0 } };
        std::vector<uint64_t> ids;
        Clock::time_point until = deadline;
        for (const auto& [id, entry] : *m_sources) {
            if (entry.fd >= 0) {
                waits.push_back({ entry.fd, POLLIN, 0 });
                ids.push_back(id);
            } else {
                until = std::min(until, entry.due);
            }
        }
        auto wait
            = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration::zero()));
        if (::poll(waits.data(), waits.size(), static_cast<int>(wait.count())) < 0)
            return;
        uint64_t count;
        [[maybe_unused]] auto taken = ::read(m_wake, &count, sizeof count);
        for (size_t i = 1; i < waits.size(); ++i)
            if (waits[i].revents != 0)
                runSource(ids[i - 1], false);
        std::vector<uint64_t> due;
        for (const auto& [id, entry] : *m_sources)
            if (entry.fd < 0 && entry.due <= Clock::now())
                due.push_back(id);
        for (uint64_t id : due)
            runSource(id, true);
    }

    void runSource(uint64_t id, bool once)
    {
        auto found = m_sources->find(id);
        if (found == m_sources->end())
            return;
        std::shared_ptr<Job> job = found->second.job; // alive while it runs, whatever it ends
        if (once)
            found->second.due = Clock::time_point::max();
        (*job)();
    }

    std::mutex m_mutex;
    std::deque<Job> m_jobs;
    const int m_wake;
    std::shared_ptr<Table> m_sources { std::make_shared<Table>() };
    uint64_t m_lastSource { 0 };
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
