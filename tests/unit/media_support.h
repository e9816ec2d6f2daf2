// The media handler on the doubles: a host with a fake main queue, a scheme task that records what
// it is sent, real files in a temporary folder, and a backend whose answers the test hands over
// when it chooses. The test thread plays the main thread.
#pragma once

#include "base/HostLog.h"
#include "host/QuarnHost.h"
#include "media/QuarnMediaSchemeHandler.h"
#include "scratch_dir.h"
#include "tests/doubles/FakePlatform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace mediatest {

// Gives the media tests a whole request path without a web view or a backend. start() passes a
// recording task to the real handler, whose resolve requests collect in `sent` until answer()
// completes the oldest one. File reads run on the process-wide read queue, and their results come
// back through the fake main queue, which moves only when a test runs or drains it. ReadGate holds
// the reads back and flushReads() waits for them, so a gate must be released before a flush on the
// same thread.
inline const std::string kId = "p0123456789abcdef01234567";
inline const std::string kUrl = "quarnmedia://" + kId;

// Keeps what the handler sends, so tests can check the order, number and content of the calls.
// `calls` counts heads, chunks, finishes and failures but not whenDataConsumed, which sends
// nothing.
class FakeSchemeTask final : public SchemeTask {
public:
    FakeSchemeTask(std::string url, std::optional<std::string> range, std::vector<std::string>* events = nullptr,
        std::string name = {})
        : m_url(std::move(url))
        , m_range(std::move(range))
        , m_events(events)
        , m_name(std::move(name))
    {
    }

    std::string url() const override { return m_url; }
    std::optional<std::string> header(const std::string& name) const override
    {
        return name == "Range" ? m_range : std::nullopt;
    }
    void didReceiveResponse(int statusCode, const HeaderList& list) override
    {
        ++calls;
        ++heads;
        status = statusCode;
        headers = list;
    }
    void didReceiveData(std::vector<uint8_t> bytes) override
    {
        ++calls;
        chunks.push_back(bytes.size());
        body.insert(body.end(), bytes.begin(), bytes.end());
        if (m_events)
            m_events->push_back(m_name);
    }
    // By default the data counts as taken up at once, which lets the pump run on. With
    // deferConsumed set, the callback is kept and the test decides when, or whether, to call it.
    void whenDataConsumed(std::function<void()> ready) override
    {
        if (deferConsumed)
            pendingReady.push_back(std::move(ready));
        else
            ready();
    }
    void didFinish() override
    {
        ++calls;
        ++finished;
    }
    void didFailWithError(const std::string& domain, int code) override
    {
        ++calls;
        failures.push_back({ domain, code });
    }

    // True after a finish or a failure. A stopped task gets neither, so waiting for this after a
    // stop would not succeed.
    bool ended() const { return finished > 0 || !failures.empty(); }
    std::optional<std::string> headerValue(const std::string& name) const
    {
        for (auto& [key, value] : headers) {
            if (key == name)
                return value;
        }
        return std::nullopt;
    }

    int calls { 0 };
    int heads { 0 };
    int status { 0 };
    HeaderList headers;
    std::vector<size_t> chunks;
    std::vector<uint8_t> body;
    int finished { 0 };
    std::vector<std::pair<std::string, int>> failures;
    bool deferConsumed { false };
    std::vector<std::function<void()>> pendingReady;

private:
    std::string m_url;
    std::optional<std::string> m_range;
    // Not owned: the list must outlive the task, and several tasks may share it to record their
    // common order.
    std::vector<std::string>* m_events;
    std::string m_name;
};

// Holds the media read queue until release(): reads posted meanwhile wait behind it.
class ReadGate {
public:
    ReadGate()
    {
        // The future is shared so that the job can be copied, and captured by value so that it
        // does not depend on the gate's lifetime.
        auto opened = m_open.get_future().share();
        mediaReadQueue().post([opened] { opened.wait(); });
    }
    // Opens the queue even if a failed ASSERT leaves the test early; TearDown flushes the same
    // queue and would otherwise have to wait for it.
    ~ReadGate() { release(); }
    void release()
    {
        // Setting a promise twice throws, and the destructor calls release() again after a test
        // has done so, hence the flag.
        if (!m_released) {
            m_released = true;
            m_open.set_value();
        }
    }

private:
    std::promise<void> m_open;
    bool m_released { false };
};

// Waits until every read posted so far has run.
inline void flushReads()
{
    std::promise<void> done;
    // The queue runs its jobs in order, so this one comes after all reads posted before it. A read
    // posted later, for example by a delivery on the main queue, is not covered.
    mediaReadQueue().post([&done] { done.set_value(); });
    done.get_future().wait();
}

struct PendingResolve {
    nlohmann::json request;
    std::function<void(std::optional<nlohmann::json>, std::optional<std::string>)> completion;
};

class MediaTest : public testing::Test {
protected:
    void SetUp() override
    {
        markMainThread();
        root = scratch.path();
        ASSERT_FALSE(root.empty());
        out = root + "/out";
        run = root + "/run";
        elsewhere = root + "/elsewhere";
        for (auto& dir : { out, run, elsewhere })
            std::filesystem::create_directory(dir);
        gLogPath = root + "/host.log";
        mainQueue = std::make_shared<FakeMainQueue>();
        host = QuarnHost::create(mainQueue, &desktop);
        host->grantedOutput = out;
        // The identity is set along with the path; a path whose folder does not match its recorded
        // identity grants nothing.
        host->grantedOutputIdentity = folderIdentity(host->grantedOutput);
        host->grantedRun = run;
        host->grantedRunIdentity = folderIdentity(host->grantedRun);
        handler
            = std::make_shared<QuarnMediaSchemeHandler>(host, [this](const nlohmann::json& request, auto completion) {
                  // Only stores the request and its completion, so no answer can arrive inside
                  // startURLSchemeTask.
                  sent.push_back({ request, std::move(completion) });
              });
    }

    void TearDown() override
    {
        // Let every pending read and delivery run before the files go.
        flushReads();
        // Reads post their deliveries to the main queue, so it is drained after the flush and not
        // before.
        mainQueue->drain();
        gLogPath.reset();
    }

    static std::string patterned(size_t size)
    {
        std::string bytes(size, '\0');
        // Multiplying by 7 alone would repeat every 256 bytes; the i / 251 term shifts the
        // pattern. Byte 0 is 0 but byte 262144, the first of the second chunk, is 20, so a chunk
        // sent twice or from a wrong offset shows up.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        return bytes;
    }

    std::shared_ptr<FakeSchemeTask> start(
        const std::string& url = kUrl, std::optional<std::string> range = std::nullopt)
    {
        auto task = std::make_shared<FakeSchemeTask>(url, std::move(range));
        handler->startURLSchemeTask(task);
        return task;
    }

    // Answers the oldest pending resolve request, as the backend channel would: on the main thread.
    void answer(std::optional<nlohmann::json> reply, std::optional<std::string> error = std::nullopt)
    {
        ASSERT_FALSE(sent.empty());
        // The entry leaves `sent` before its completion runs, so a request made from within the
        // completion cannot disturb it.
        auto pending = std::move(sent.front());
        sent.erase(sent.begin());
        pending.completion(std::move(reply), std::move(error));
    }

    static nlohmann::json resolvedTo(const std::string& path) { return { { "ok", true }, { "path", path } }; }

    // Starts a request for a file, resolves it and waits until it has ended.
    std::shared_ptr<FakeSchemeTask> serve(const std::string& path, std::optional<std::string> range = std::nullopt)
    {
        // Needs `sent` to be empty beforehand, since answer() takes the oldest request and would
        // otherwise resolve another one.
        auto task = start(kUrl, std::move(range));
        answer(resolvedTo(path));
        EXPECT_TRUE(mainQueue->runUntil([&] { return task->ended(); }));
        return task;
    }

    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        std::ifstream file(root + "/host.log");
        // Drops the time stamp, up to and including "+0000 ", so that tests compare only the
        // message. If the log does not exist, the result is empty.
        for (std::string line; std::getline(file, line);)
            lines.push_back(line.substr(line.find("+0000 ") + 6));
        return lines;
    }

    // Declared first and so destroyed last: the folder outlives the handler and the host. For the
    // same reason `desktop` stands before `host`, which is given its address.
    ScratchDir scratch;

    std::string root, out, run, elsewhere;
    FakeDesktop desktop;
    std::shared_ptr<FakeMainQueue> mainQueue;
    std::shared_ptr<QuarnHost> host;
    std::shared_ptr<QuarnMediaSchemeHandler> handler;
    std::vector<PendingResolve> sent;
};

} // namespace mediatest
