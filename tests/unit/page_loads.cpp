// Which main-frame loads hand the token to the page and which load the page text again, as the web
// view reports them in order.
#include "platform/PageLoadTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step the web view reports: "own" (the host loads the page text), "allow:reload",
// "allow:back", "allow:other", "start", "fail", or "finish" (which records what the tracker says).
std::vector<std::string> run(const std::vector<std::string>& steps)
{
    // Each call builds its own tracker, so nothing carries over between cases; within one case the
    // tracker keeps its state from load to load, which the multi-load sequences depend on.
    PageLoadTracker tracker;
    std::vector<std::string> said;
    for (const auto& step : steps) {
        // A step has to match one of these strings exactly: any other text matches no branch and
        // is skipped without an error.
        if (step == "own")
            tracker.pageTextRequested();
        else if (step == "allow:reload")
            tracker.navigationAllowed(NavigationKind::Reload);
        else if (step == "allow:back")
            tracker.navigationAllowed(NavigationKind::BackForward);
        else if (step == "allow:other")
            tracker.navigationAllowed(NavigationKind::Other);
        else if (step == "start")
            tracker.mainFrameLoadStarted();
        else if (step == "fail")
            tracker.mainFrameLoadFailed();
        else if (step == "finish") {
            // Only this step adds to the result, so an expected list has one entry per "finish":
            // the reload case has eleven steps but three entries.
            auto finish = tracker.mainFrameLoadFinished();
            // The two answers are written independently, giving "token", "-", "token+text" or
            // "-+text", so a case pins both at once.
            said.push_back(std::string(finish.handToken ? "token" : "-") + (finish.loadPageText ? "+text" : ""));
        }
    }
    return said;
}

} // namespace

TEST(PageLoadTracker, TokenAfterFinishedLoadsAndThePageTextBackOnlyAfterAReloadOrHistoryStep)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> said;
    };
    // The expected values pair up to separate the causes. A failure alone gives "-", while a
    // reload that fails gives "-+text", so failing withholds the token but does not cancel the
    // pending page text. An "own" between "allow:reload" and "start" does cancel it, giving
    // "token".
    const std::vector<Case> cases = {
        { "the first load", { "own", "allow:other", "start", "finish" }, { "token" } },
        { "a reload brings the page text back, which gets the token",
            { "own", "allow:other", "start", "finish", "allow:reload", "start", "finish", "own", "allow:other", "start",
                "finish" },
            { "token", "-+text", "token" } },
        { "a history step back to the page", { "own", "start", "finish", "allow:back", "start", "finish" },
            { "token", "-+text" } },
        { "the page going to about:blank itself stays blank",
            { "own", "start", "finish", "allow:other", "start", "finish" }, { "token", "token" } },
        { "a failed load gets no token", { "own", "start", "fail", "finish" }, { "-" } },
        { "a failure is forgotten by the next load", { "own", "start", "fail", "finish", "own", "start", "finish" },
            { "-", "token" } },
        { "a failed reload still brings the page text back",
            { "own", "start", "finish", "allow:reload", "start", "fail", "finish" }, { "token", "-+text" } },
        { "the host's own load during a reload is not restored again",
            { "own", "start", "finish", "allow:reload", "own", "start", "finish" }, { "token", "token" } },
    };
    for (const auto& testCase : cases) {
        // Names the case in any failure message below; EXPECT_EQ does not stop the loop, so the
        // remaining cases still run.
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(run(testCase.steps), testCase.said);
    }
}
