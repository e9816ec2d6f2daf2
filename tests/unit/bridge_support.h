// A host on the doubles, with a log file, for the page bridge tests: the test thread plays the
// main thread, the web view captures the scripts the host evaluates, and the backend channel is
// scripted (tests that start a real backend replace it).
#pragma once

#include "base/HostLog.h"
#include "host/QuarnHost.h"
#include "scratch_dir.h"
#include "tests/doubles/FakePlatform.h"
#include "tests/doubles/ScriptedChannel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline const std::string kTestToken = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F";

class BridgeHostTest : public testing::Test {
protected:
    void SetUp() override
    {
        markMainThread();
        ASSERT_FALSE(logDir.path().empty());
        gLogPath = logDir / "host.log";
        host = QuarnHost::create(queue, &desktop);
        host->web = &web;
        host->token = kTestToken;
        host->channel = backend;
    }

    void TearDown() override
    {
        host.reset();
        queue->drain();
        gLogPath.reset();
    }

    // Posts a well-formed message from the main frame.
    void post(const Json& request) { host->didReceiveScriptMessage(message(request), true); }
    static std::string message(const Json& request)
    {
        return Json { { "token", kTestToken }, { "request", request } }.dump();
    }

    // Every reply the page has received so far, parsed back from the evaluated scripts.
    std::vector<Json> replies() const
    {
        std::vector<Json> parsed;
        for (const auto& script : web.scripts) {
            const std::string prefix = "receiveBridge(";
            EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
            EXPECT_EQ(script.back(), ')') << script;
            parsed.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
        }
        return parsed;
    }

    std::string logText() const
    {
        std::ifstream in(*gLogPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs main-queue work until every forwarded request has been answered.
    void settle()
    {
        ASSERT_TRUE(queue->runUntil([&] { return host->pendingCount == 0; }));
        queue->drain();
    }

    ScratchDir logDir;
    std::shared_ptr<FakeMainQueue> queue { std::make_shared<FakeMainQueue>() };
    FakeDesktop desktop;
    FakeWebView web;
    std::shared_ptr<ScriptedChannel> backend { std::make_shared<ScriptedChannel>() };
    std::shared_ptr<QuarnHost> host;
};
