// A host on the doubles for the folder grant tests: the test thread plays the main thread, the
// fake desktop records folder dialogs, the web view captures replies, and a stand-in Python
// backend (grants_backend.py) answers grants as the test tells it and echoes what it received.
#pragma once

#include "base/HostLog.h"
#include "host/QuarnHost.h"
#include "scratch_dir.h"
#include "tests/doubles/FakePlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace grants_test {

// The unprivileged user a test becomes to meet a folder it may not write (root ignores mode bits).
inline constexpr uid_t kNobody = 65534;

// A scratch folder with helpers to make folders and files in it.
class Scratch : public ScratchDir {
public:
    std::string folder(const std::string& name, mode_t mode = 0755) const
    {
        std::string made = *this / name;
        std::filesystem::create_directories(made);
        ::chmod(made.c_str(), mode);
        return made;
    }
    std::string file(const std::string& name, const std::string& text) const
    {
        std::string made = *this / name;
        std::ofstream(made, std::ios::binary) << text;
        return made;
    }
};

class GrantsTest : public testing::Test {
protected:
    void SetUp() override
    {
        markMainThread();
        ASSERT_FALSE(scratch.path().empty());
        dataDir = scratch.folder("data", 0700);
        gLogPath = dataDir + "/host.log";
        runRoot = scratch.folder("runs");
        host = QuarnHost::create(queue, &desktop);
        host->web = &web;
        host->window = &window;
        host->dataDir = dataDir;
        host->runRoot = runRoot;
    }

    void TearDown() override
    {
        host.reset();
        queue->drain();
        gLogPath.reset();
    }

    // Starts the stand-in backend; `answers` maps a request kind to the object to answer with.
    void startBackend(const Json& answers = Json::object())
    {
        setAnswers(answers);
        host->pythonPath = TEST_PYTHON;
        host->supervisorPath = std::string(TEST_SOURCE_DIR) + "/unit/grants_backend.py";
        host->backendPath = answersPath();
        ASSERT_TRUE(host->_startBackend({}, dataDir + "/backend.log"));
    }
    void setAnswers(const Json& answers) { std::ofstream(answersPath()) << answers.dump(); }
    std::string answersPath() const { return scratch / "answers.json"; }

    // Every reply the page has received so far, parsed back from the evaluated scripts.
    std::vector<Json> replies() const
    {
        std::vector<Json> parsed;
        const std::string prefix = "receiveBridge(";
        for (const auto& script : web.scripts) {
            if (script.rfind(prefix, 0) != 0 || script.back() != ')') {
                ADD_FAILURE() << "not a reply delivery: " << script;
                continue;
            }
            parsed.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
        }
        return parsed;
    }

    // Runs main-queue work until the page has `count` replies.
    std::vector<Json> waitForReplies(size_t count)
    {
        EXPECT_TRUE(queue->runUntil([&] { return web.scripts.size() >= count; }));
        return replies();
    }

    std::string logText() const { return readFile(*gLogPath); }
    std::string canonical(const std::string& path) const { return QuarnHost::_realpath(path).value_or(path); }

    Scratch scratch;
    std::string dataDir;
    std::string runRoot;
    std::shared_ptr<FakeMainQueue> queue { std::make_shared<FakeMainQueue>() };
    FakeDesktop desktop;
    FakeWebView web;
    FakeWindow window;
    std::shared_ptr<QuarnHost> host;
};

// Runs `check` as an unprivileged user when this process is root (root may write anywhere), in a
// child process, so that the test process keeps its identity. `check` returns an empty text on
// success, else what went wrong.
template <typename Check> void expectAsUnprivileged(Check check)
{
    EXPECT_EXIT(
        {
            if (::geteuid() == 0
                && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
                    || ::setresuid(kNobody, kNobody, kNobody) != 0)) {
                std::fprintf(stderr, "cannot drop privileges\n");
                ::_exit(3);
            }
            std::string failure = check();
            if (!failure.empty())
                std::fprintf(stderr, "%s\n", failure.c_str());
            ::_exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Gives a folder to the unprivileged user, so that it can write there.
inline void handToUnprivileged(const std::string& path)
{
    if (::geteuid() == 0)
        ::chown(path.c_str(), kNobody, kNobody);
}

} // namespace grants_test
