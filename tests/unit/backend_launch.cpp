// Launch of the supervised child and its unexpected end.
#include "backend_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

using namespace backendtest;

TEST_F(BackendTest, ChildGetsItsCommandLineEnvironmentAndStreams)
{
    ::setenv("QUARN_SUPERVISOR_REPORT", "/somewhere/else.json", 1);
    ::setenv("VELLORA_TEST_MARK", "inherited", 1);
    // The log gets a line before the launch, so a host that opened the file with truncation would
    // lose it and fail the check at the end of this test.
    writeFile(dir / "backend.log", "earlier run\n");
    const std::vector<std::string> extra = { "--settings", dir / "backend-settings.json", "--profiles",
        dir / "backend-profiles.json", "--recent", dir / "backend-recent.json" };
    // The result is kept and asserted only after both variables are unset: ASSERT_TRUE returns
    // from the test on failure, and the variables would then stay set for later tests in this
    // process.
    bool started = start(extra);
    ::unsetenv("QUARN_SUPERVISOR_REPORT");
    ::unsetenv("VELLORA_TEST_MARK");
    ASSERT_TRUE(started);
    EXPECT_EQ(logCount("backend started (supervisor pid " + std::to_string(host->task->processIdentifier()) + ")"), 1u);

    // A child that inherited the request end would hold it open, and the backend would then see no
    // end of input when the host closes its own copy.
    for (int fd : { pipes().requestEnd().fileDescriptor(), pipes().replyEnd().fileDescriptor() })
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "host ends stay out of other children";

    auto answer = send(Json { { "do", "env" } });
    ASSERT_TRUE(answer.reply) << answer.error.value_or("");
    // The child's own view of its arguments begins with kFakePeer and the path of received.txt;
    // those given to start follow unchanged and in order.
    std::vector<std::string> argv = { kFakePeer, dir / "received.txt" };
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ((*answer.reply)["argv"], Json(argv));
    // The host's environment held /somewhere/else.json at the launch, so the path in the test
    // folder shows that the launch replaces an inherited value instead of passing it on.
    EXPECT_EQ((*answer.reply)["report"], dir / "supervisor-shutdown.json");
    EXPECT_EQ((*answer.reply)["mark"], "inherited") << "the whole environment is passed on";
    for (int fd : (*answer.reply)["fds"].get<std::vector<int>>())
        EXPECT_LE(fd, 3) << "the child holds only its standard streams (3 is its own listing)";

    finishHost();
    std::string log = readFile(dir / "backend.log");
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << "backend.log is never truncated";
    EXPECT_NE(log.find("stderr marker"), std::string::npos);
}

TEST_F(BackendTest, NewBackendLogIsPrivate)
{
    // A zero umask removes nothing from the mode asked for, so 0600 must come from the host
    // itself. Under a umask of 077 a file created with 0666 would end up as 0600 too and hide the
    // difference.
    mode_t old = ::umask(0);
    bool started = start();
    ::umask(old);
    ASSERT_TRUE(started);
    struct stat info;
    ASSERT_EQ(::stat((dir / "backend.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(BackendTest, ErrorOutputFallsBackToTheHostsOwn)
{
    // Two ways to have no log file: no path given, and a path in a folder that does not exist.
    // Neither may stop the launch.
    for (std::optional<std::string> path :
        { std::optional<std::string>(), std::optional(dir / "missing/backend.log") }) {
        SCOPED_TRACE(path.value_or("no path"));
        makeHost();
        // The capture redirects the process's stderr descriptor, which the child inherits, so it
        // has to begin before the launch. The assertions wait until it is taken back, or an early
        // return would leave stderr redirected.
        testing::internal::CaptureStderr();
        bool started = host->_startBackend({}, path);
        Outcome answer;
        if (started)
            answer = send(Json { { "do", "env" } });
        finishHost();
        std::string captured = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        EXPECT_TRUE(answer.reply);
        EXPECT_NE(captured.find("stderr marker"), std::string::npos);
    }
}

TEST_F(BackendTest, LaunchFailuresAreReportedAndLogged)
{
    // Execute permission is set below, but the content is neither a binary nor a script with an
    // interpreter line, so the failure is ENOEXEC. The second file has no execute bit for anyone,
    // which gives EACCES.
    writeFile(dir / "not-a-program", "this is not an executable\n");
    ::chmod((dir / "not-a-program").c_str(), 0755);
    writeFile(dir / "not-executable", "#!/bin/sh\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    struct Case {
        std::string executable;
        int error;
    };
    const std::vector<Case> cases = {
        { dir / "not-a-program", ENOEXEC },
        { dir / "not-executable", EACCES },
        { dir / "missing", ENOENT },
        { dir.path(), EACCES },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.executable);
        makeHost();
        host->pythonPath = testCase.executable;
        EXPECT_FALSE(start());
        EXPECT_TRUE(host->task) << "the handle exists even when the launch failed";
        EXPECT_EQ(logCount(std::string("backend launch failed: ") + std::strerror(testCase.error)), 1u);
    }
    EXPECT_TRUE(desktop.alerts.empty());
}

// An end while the host is not shutting down: exit code 1, the report's exit code in the log line
// and the alert, then the shutdown sequence.
TEST_F(BackendTest, UnexpectedEndIsReportedThenShutsDown)
{
    // The status is the supervisor's own and the suffix comes from the report: a supervisor ending
    // with 7 and a reported 3 give "supervisor status 7" and " Backend exit code: 3." in one log
    // line.
    struct Case {
        const char* name;
        std::string option;
        std::optional<std::string> report;
        int status;
        std::string suffix;
    };
    // A missing report, or one that is not a JSON object, adds no suffix. An object without the
    // field gives "unknown", and a text value keeps its JSON quotes. For a death by signal the
    // status is the signal's number, 9 for SIGKILL.
    const std::vector<Case> cases = {
        { "no report", "--exit-now=7", std::nullopt, 7, "" },
        { "report with exit code", "--exit-now=7", R"({"backend_returncode": 3, "survivors": []})", 7,
            " Backend exit code: 3." },
        { "negative exit code", "--exit-now=1", R"({"backend_returncode": -15})", 1, " Backend exit code: -15." },
        { "report without exit code", "--exit-now=7", R"({"survivors": []})", 7, " Backend exit code: unknown." },
        { "report is an array", "--exit-now=7", R"([{"backend_returncode": 3}])", 7, "" },
        { "report is not JSON", "--exit-now=7", "{", 7, "" },
        { "exit code as text", "--exit-now=7", R"({"backend_returncode": "x"})", 7, " Backend exit code: \"x\"." },
        { "killed by a signal", "--kill-self", std::nullopt, 9, "" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        makeHost();
        // The report is in place before the launch because the child ends at once and the host may
        // look for it right after.
        if (testCase.report)
            writeFile(dir / "supervisor-shutdown.json", *testCase.report);
        ASSERT_TRUE(start({ testCase.option })) << "a child that ends at once still started";
        ASSERT_TRUE(queue->runUntil([&] { return !desktop.alerts.empty(); }));
        EXPECT_EQ(gExitCode, 1);
        ASSERT_EQ(desktop.alerts.size(), 1u);
        EXPECT_EQ(desktop.alerts[0].message, "Vellora stopped");
        EXPECT_EQ(desktop.alerts[0].informative,
            "The Vellora backend stopped unexpectedly." + testCase.suffix
                + " Any running job has been stopped. The app will now close. Log: " + dir / "host.log");
        EXPECT_EQ(desktop.alerts[0].button, "OK");
        EXPECT_EQ(logCount("backend stopped unexpectedly (supervisor status " + std::to_string(testCase.status) + ")"
                      + testCase.suffix),
            1u);
        EXPECT_TRUE(host->shutdownStarted) << "the shutdown follows the alert";

        auto after = send(Json::object());
        EXPECT_EQ(after.error, "backend unavailable");
        runUntilExit();
        EXPECT_EQ(desktop.exitStatus, 1);
        EXPECT_EQ(logCount("shutdown: backend stopped unexpectedly"), 1u);

        // A direct call with another status plays a second end notice, after the sequence has
        // already run to its exit.
        host->_taskEnded(5);
        EXPECT_EQ(desktop.alerts.size(), 1u) << "a second end is ignored";
    }
}

TEST_F(BackendTest, AlertWithoutALogNamesItUnavailable)
{
    gLogPath.reset();
    // Even status 0 counts as unexpected while the host is not shutting down.
    ASSERT_TRUE(start({ "--exit-now=0" }));
    ASSERT_TRUE(queue->runUntil([&] { return !desktop.alerts.empty(); }));
    EXPECT_EQ(desktop.alerts[0].informative,
        "The Vellora backend stopped unexpectedly. Any running job has been stopped. The app will now close. Log: "
        "(unavailable)");
    runUntilExit();
}
