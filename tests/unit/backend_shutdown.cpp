// The shutdown sequence and its triggers, and closing the request pipe during an exchange.
#include "backend_support.h"

#include "host/InstanceLock.h"

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

using namespace backendtest;

namespace {

// Returns the messages from the first one equal to `first` onwards, which leaves out the lines
// logged at start. If there is none the result is empty, so a comparison with a non-empty expected
// list fails instead of reading past the end.
std::vector<std::string> tailFrom(const std::vector<std::string>& messages, const std::string& first)
{
    auto found = std::find(messages.begin(), messages.end(), first);
    return std::vector<std::string>(found, messages.end());
}

const std::string kKillLine
    = "supervisor did not exit within the shutdown wait; SIGKILL to our supervisor (backend watchdog stops its tree)";

// A request larger than the smallest pipe buffer.
Json requestOfSizeForWrite() { return Json { { "do", "none" }, { "pad", std::string(8000, 'x') } }; }

} // namespace

TEST_F(BackendTest, OrderlyShutdownLogsTheReport)
{
    struct Case {
        const char* name;
        std::optional<std::string> report;
        std::optional<std::string> reportLine;
    };
    // The count is the length of the survivors array, so two entries give survivors=2. A field
    // that is missing or not an array gives n/a, and a report that is not a JSON object gets no
    // line.
    const std::vector<Case> cases = {
        { "no report", std::nullopt, std::nullopt },
        { "no survivors", R"({"backend_returncode": 0, "survivors": []})", "supervisor shutdown report: survivors=0" },
        { "two survivors", R"({"survivors": [{"pid": 1}, {"pid": 2}]})", "supervisor shutdown report: survivors=2" },
        { "survivors as number", R"({"survivors": 5})", "supervisor shutdown report: survivors=n/a" },
        { "no survivors field", R"({"backend_returncode": 0})", "supervisor shutdown report: survivors=n/a" },
        { "report is an array", R"([{"survivors": []}])", std::nullopt },
        { "report is not JSON", "survivors=3", std::nullopt },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        makeHost();
        ASSERT_TRUE(start());
        // The pid is noted while the child runs, since the checks after the exit need it to show
        // that the process is gone.
        pid_t pid = host->task->processIdentifier();
        if (testCase.report)
            writeFile(dir / "supervisor-shutdown.json", *testCase.report);

        EXPECT_TRUE(host->windowCloseRequested());
        EXPECT_TRUE(host->closing);
        EXPECT_TRUE(host->terminatePending) << "the last window closing is a quit request too";
        runUntilExit();

        // The whole tail is compared, so an extra line, a missing one or a changed order fails:
        // the report line belongs between the start of the shutdown and its completion.
        std::vector<std::string> expected = { "window closed", "shutdown: window closed" };
        if (testCase.reportLine)
            expected.push_back(*testCase.reportLine);
        expected.push_back("shutdown complete");
        EXPECT_EQ(tailFrom(logMessages(), "window closed"), expected);
        EXPECT_EQ(desktop.exitStatus, 0);
        EXPECT_TRUE(desktop.alerts.empty()) << "an end during the shutdown is expected";
        EXPECT_FALSE(processAlive(pid));
        // waitpid fails with -1 once the host has reaped its child. A return of 0 would mean that
        // it still runs, and the pid itself that it was left as a zombie.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the child has been collected";
    }
}

// A supervisor that ignores the end of its input is killed, and the held quit request ends with 1.
TEST_F(BackendTest, SupervisorIgnoringEndOfInputIsKilled)
{
    // The child does not react to the closed pipe, so the host's wait runs out in full; the values
    // set here keep that short.
    host->shutdownSettings = { 0.3, 2.0, 10000 };
    ASSERT_TRUE(start({ "--ignore-eof" }));
    pid_t pid = host->task->processIdentifier();
    // Later holds the quit request open while the sequence runs, and the exit status arrives only
    // at its end.
    EXPECT_EQ(host->applicationShouldTerminate(), TerminateReply::Later);
    EXPECT_TRUE(host->terminatePending);
    runUntilExit();
    EXPECT_EQ(desktop.exitStatus, 1);
    EXPECT_EQ(gExitCode, 1);
    EXPECT_EQ(logCount(kKillLine), 1u);
    EXPECT_EQ(logCount("shutdown: quit requested"), 1u);
    EXPECT_FALSE(processAlive(pid));
    EXPECT_TRUE(desktop.alerts.empty());
}

// The same with the host's own waits: 15 s, then the kill.
TEST_F(BackendTest, RealShutdownWaitBeforeTheKill)
{
    host->shutdownSettings = ShutdownSettings();
    // Pins the default that the lower bound below relies on. There is no upper bound, as a busy
    // machine may take longer.
    ASSERT_EQ(host->shutdownSettings.childWait, 15.0);
    ASSERT_TRUE(start({ "--ignore-eof" }));
    double started = PipeChannel::_monotonicNow();
    host->_beginShutdown("SIGTERM");
    runUntilExit();
    EXPECT_GE(PipeChannel::_monotonicNow() - started, 15.0);
    EXPECT_EQ(desktop.exitStatus, 1);
    EXPECT_EQ(logCount(kKillLine), 1u);
}

// A later launch raises the window while it is open, also during a shutdown; a window the user
// closed stays closed while the host ends.
TEST_F(BackendTest, ASecondLaunchRaisesTheWindowUnlessTheUserClosedIt)
{
    FakeWindow window;
    host->window = &window;
    ASSERT_TRUE(start());
    // A later launch from the desktop left the token it was started with: the window comes forward
    // with it, once.
    ASSERT_TRUE(leaveRaiseToken(host->dataDir, "launcher-token_TIME42"));
    host->_raiseWindow();
    EXPECT_EQ(window.tokens, std::vector<std::string> { "launcher-token_TIME42" });
    host->_beginShutdown("SIGTERM");
    host->_raiseWindow();
    // The first raise used the token up, so the second one, during the shutdown, presents the
    // window with an empty token.
    EXPECT_EQ(window.tokens, (std::vector<std::string> { "launcher-token_TIME42", "" }));
    runUntilExit();

    makeHost();
    host->window = &window;
    ASSERT_TRUE(start());
    host->windowWillClose();
    ASSERT_TRUE(leaveRaiseToken(host->dataDir, "unused-token"));
    host->_raiseWindow();
    // Both hosts share this window object, so the count still holds the two raises from the first
    // half, and a raise after the close would make it 3.
    EXPECT_EQ(window.presented, 2) << "the closed window came back";
    // The raise that did nothing must still have consumed the token, or a later raise would pick
    // up a stale one.
    EXPECT_FALSE(takeRaiseToken(host->dataDir)) << "a token waits for a raise it does not belong to";
    runUntilExit();
}

TEST_F(BackendTest, SigtermTwiceRunsOneSequence)
{
    ASSERT_TRUE(start());
    gSigHost = host;
    installSigtermQuit();
    ASSERT_EQ(desktop.signalHandlers.count(SIGTERM), 1u);
    // The handlers recorded by the fake desktop are called directly, with no real signal raised.
    // Two calls come before the queue runs and a third after the exit; draining then runs whatever
    // that one posted, so a second sequence would show in the log.
    desktop.signalHandlers[SIGTERM]();
    desktop.signalHandlers[SIGTERM]();
    runUntilExit();
    desktop.signalHandlers[SIGTERM]();
    queue->drain();
    EXPECT_EQ(logCount("shutdown: SIGTERM"), 1u);
    EXPECT_EQ(logCount("shutdown complete"), 1u);
    EXPECT_EQ(desktop.exitStatus, 0);
}

TEST_F(BackendTest, SighupRunsTheSameOrderlySequence)
{
    ASSERT_TRUE(start());
    gSigHost = host;
    installSigtermQuit();
    ASSERT_EQ(desktop.signalHandlers.count(SIGHUP), 1u);
    // The first signal gives the sequence its reason, and the SIGTERM that comes while it is under
    // way adds no line of its own.
    desktop.signalHandlers[SIGHUP]();
    desktop.signalHandlers[SIGTERM]();
    runUntilExit();
    EXPECT_EQ(logCount("shutdown: SIGHUP"), 1u);
    EXPECT_EQ(logCount("shutdown: SIGTERM"), 0u);
    EXPECT_EQ(logCount("shutdown complete"), 1u);
    EXPECT_EQ(desktop.exitStatus, 0);
}

TEST_F(BackendTest, WindowCloseThenQuitIsOneSequenceAndLaterQuitsAreGranted)
{
    ASSERT_TRUE(start());
    host->windowWillClose();
    EXPECT_TRUE(host->applicationShouldTerminateAfterLastWindowClosed());
    // The close has already begun the sequence, so this quit joins it: it is held, but "quit
    // requested" is not logged as a second reason.
    EXPECT_EQ(host->applicationShouldTerminate(), TerminateReply::Later);
    EXPECT_TRUE(host->terminatePending);
    runUntilExit();
    EXPECT_EQ(desktop.exitStatus, 0);
    EXPECT_EQ(logCount("shutdown: window closed"), 1u);
    EXPECT_EQ(logCount("shutdown: quit requested"), 0u);

    size_t lines = logMessages().size();
    // With the sequence complete there is nothing left to wait for, so the quit is granted at once
    // and logs nothing.
    EXPECT_EQ(host->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_EQ(logMessages().size(), lines);
}

TEST_F(BackendTest, ShutdownWithoutAChildFinishesAtOnce)
{
    host->_beginShutdown("window closed");
    EXPECT_FALSE(desktop.exitStatus) << "finishing is posted, not run inside";
    runUntilExit();
    EXPECT_EQ(desktop.exitStatus, 0);
    // With no child to wait for, the complete log is these two lines.
    EXPECT_EQ(logMessages(), (std::vector<std::string> { "shutdown: window closed", "shutdown complete" }));
}

TEST_F(BackendTest, WaitForChild)
{
    pid_t done = ::fork();
    // _exit skips the exit handlers and the stdio buffers that the forked copy shares with the
    // test program.
    if (done == 0)
        ::_exit(0);
    // The test reaps this child itself, so the host's wait finds no such child and has to take
    // that as an exit.
    ASSERT_EQ(::waitpid(done, nullptr, 0), done);
    EXPECT_TRUE(host->_waitForChild(done, 1.0)) << "a child someone else collected counts as exited";

    pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    // A wait of 0 is a single look that reports the child as still running; the next call does the
    // same after a short wait.
    EXPECT_FALSE(host->_waitForChild(running, 0));
    EXPECT_FALSE(host->_waitForChild(running, 0.05));
    ::kill(running, SIGKILL);
    EXPECT_TRUE(host->_waitForChild(running, 5.0));
}

TEST_F(BackendTest, RequestAfterTheShutdownClosedThePipeFindsItClosed)
{
    ASSERT_TRUE(start());
    host->_beginShutdown("window closed");
    auto after = send(Json::object());
    // The first request after the close discovers the closed pipe and ends the channel, so the one
    // after it gets the general refusal.
    EXPECT_EQ(after.error, "backend closed");
    auto next = send(Json::object());
    EXPECT_EQ(next.error, "backend unavailable");
    runUntilExit();
}

// The shutdown closes the request pipe while the worker waits for a reply: the child sees the end
// of its input at once, and the exchange fails long before its deadline.
TEST_F(BackendTest, CloseWhileWaitingForTheReply)
{
    // With a deadline of 60 s, an exchange that ends soon after the close cannot have ended by
    // timing out.
    host->channelSettings.exchangeDeadline = 60.0;
    ASSERT_TRUE(start());
    // The number is saved because the handle reports -1 once it is closed.
    int number = pipes().requestEnd().fileDescriptor();
    auto pending = sendAsync(Json { { "do", "none" } });
    // Once the child has the request, the writing is over and the worker is waiting for a reply
    // that "none" does not send.
    ASSERT_TRUE(waitFor([&] { return received().size() == 1; }));

    host->_beginShutdown("SIGTERM");
    EXPECT_EQ(pipes().requestEnd().fileDescriptor(), -1);
    struct stat info;
    ASSERT_EQ(::fstat(number, &info), 0) << "the number stays reserved";
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // open returns the lowest free descriptor. Had the close released the number, /dev/null could
    // have taken it, and a worker still using the old number would be acting on an unrelated file.
    int fresh = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(fresh, number);
    ::close(fresh);

    ASSERT_TRUE(queue->runUntil([&] { return pending->done; }));
    EXPECT_EQ(pending->error, "backend timeout or I/O error");
    auto after = send(Json::object());
    EXPECT_EQ(after.error, "backend unavailable");
    runUntilExit();
    EXPECT_EQ(desktop.exitStatus, 0) << "the child ended on the end of its input, without a kill";
}

// The shutdown closes the request pipe while the worker waits to write into a full pipe: the wait
// ends at once, the write fails as a broken pipe, and the child sees the end of its input.
TEST_F(BackendTest, CloseWhileWritingIntoAFullPipe)
{
    host->channelSettings.exchangeDeadline = 60.0;
    ASSERT_TRUE(start());
    int writeEnd = pipes().requestEnd().fileDescriptor();
    // F_SETPIPE_SZ returns the capacity really set. With 4096 bytes, a request padded with 8000
    // characters fills the pipe and leaves more than 3904 bytes to write.
    ASSERT_EQ(::fcntl(writeEnd, F_SETPIPE_SZ, 4096), 4096);
    auto stalled = send(Json { { "do", "stall" }, { "text", "{}\n" } }); // answers, then stops reading
    ASSERT_TRUE(stalled.reply);

    auto pending = sendAsync(requestOfSizeForWrite());
    // FIONREAD gives the bytes still unread in the pipe. A steady 4096 means that it is full and
    // that the child has stopped reading, so the shutdown below meets a blocked write.
    ASSERT_TRUE(waitFor([&] {
        int queued = 0;
        return ::ioctl(writeEnd, FIONREAD, &queued) == 0 && queued == 4096;
    })) << "the worker filled the pipe and waits to write the rest";

    host->_beginShutdown("SIGTERM");
    ASSERT_TRUE(queue->runUntil([&] { return pending->done; }));
    // The error differs from that of a close during the reply wait, which shows that the exchange
    // failed while writing.
    EXPECT_EQ(pending->error, "backend pipe broken");
    EXPECT_TRUE(waitFor([&] { return !host->task->isRunning(); })) << "the child saw the end of its input";
    auto after = send(Json::object());
    EXPECT_EQ(after.error, "backend unavailable");
    runUntilExit();
    EXPECT_EQ(desktop.exitStatus, 0);
}
