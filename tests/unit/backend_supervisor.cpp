// The bundled supervisor and production backend, run by the host as in the product.
#include "backend_support.h"

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>

using namespace backendtest;

namespace {

class SupervisorTest : public BackendTest {
protected:
    void useBundled(const std::string& backend)
    {
        host->supervisorPath = kAppDir + "/supervisor.py";
        host->backendPath = backend;
        host->channelSettings.exchangeDeadline = 20.0 * kBuildSlowdown;
        host->shutdownSettings = { 15.0 * kBuildSlowdown, 5.0, 10000 };
    }
    std::vector<std::string> backendArgs() const
    {
        return { "--settings", dir / "backend-settings.json", "--profiles", dir / "backend-profiles.json", "--recent",
            dir / "backend-recent.json" };
    }
    Json report() const { return Json::parse(readFile(dir / "supervisor-shutdown.json"), nullptr, false); }
    void shutDown()
    {
        host->_beginShutdown("window closed");
        runUntilExit();
    }
};

Json renderer(const std::string& action, const Json& payload = Json::object())
{
    return Json { { "kind", "renderer" }, { "request", { { "action", action }, { "payload", payload } } } };
}

} // namespace

TEST_F(SupervisorTest, ProductionBackendAnswersEveryKind)
{
    useBundled(kAppDir + "/backend_prod.py");
    std::filesystem::create_directory(dir / "out");
    writeFile(dir / "out/clip.mov", "movie");
    writeFile(dir / "out/notes.txt", "text");
    writeFile(dir / "outside.mov", "movie");
    ASSERT_TRUE(start(backendArgs()));

    auto ok = [](const Outcome& outcome) { return outcome.reply && outcome.reply->value("ok", false); };
    auto errorOf = [](const Outcome& outcome) { return outcome.reply ? outcome.reply->value("error", "") : "none"; };

    EXPECT_TRUE(ok(send(renderer("ping"))));
    EXPECT_FALSE(ok(send(Json { { "kind", "grant" }, { "payload", { { "output_dir", dir / "absent" } } } })));
    auto grant = send(
        Json { { "kind", "grant" }, { "payload", { { "output_dir", dir / "out" }, { "run_root", dir.path() } } } });
    EXPECT_TRUE(ok(grant));
    auto run = send(Json { { "kind", "choose_run" }, { "payload", { { "run_dir", dir / "run1" } } } });
    EXPECT_EQ(run.reply, (Json { { "ok", true }, { "run_dir", dir / "run1" } }));
    auto state = send(renderer("state"));
    ASSERT_TRUE(ok(state));
    EXPECT_EQ((*state.reply)["run_dir"], dir / "run1");

    auto id = send(renderer("media_id", { { "path", dir / "out/clip.mov" } }));
    ASSERT_TRUE(ok(id));
    std::string mediaId = (*id.reply)["id"];
    EXPECT_TRUE(std::regex_match(mediaId, std::regex("p[0-9a-f]{24}"))) << mediaId;
    EXPECT_FALSE(ok(send(renderer("media_id", { { "path", dir / "outside.mov" } }))));

    auto resolved = send(Json { { "kind", "media_resolve" }, { "payload", { { "id", mediaId } } } });
    ASSERT_TRUE(ok(resolved));
    EXPECT_EQ((*resolved.reply)["path"], (*grant.reply)["output_dir"].get<std::string>() + "/clip.mov");
    auto unknown = send(Json { { "kind", "media_resolve" }, { "payload", { { "id", "p" + std::string(24, '0') } } } });
    EXPECT_EQ(unknown.reply, (Json { { "ok", false }, { "error", "media id unknown or expired" } }));

    auto listing = send(renderer("list_output"));
    ASSERT_TRUE(ok(listing));
    ASSERT_EQ((*listing.reply)["items"].size(), 1u) << "media files only";
    EXPECT_EQ((*listing.reply)["items"][0]["id"], mediaId);
    EXPECT_EQ(errorOf(send(renderer("no_such_action"))), "unknown action");
    // A folder scanned is remembered among the recent sources (an empty run folder is not a recent run).
    EXPECT_TRUE(send(renderer("scan", { { "path", dir / "out" } })).reply.has_value());

    shutDown();
    EXPECT_EQ(desktop.exitStatus, 0);
    EXPECT_EQ(
        report(), (Json { { "backend_returncode", 0 }, { "survivors", Json::array() }, { "killed", Json::array() } }));
    EXPECT_EQ(logCount("supervisor shutdown report: survivors=0"), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "backend-recent.json")) << "the backend keeps its files where named";
    EXPECT_TRUE(std::filesystem::exists(dir / "backend-settings.json"));
}

// A process the backend leaves behind, ignoring SIGTERM, is killed and named in the report as killed,
// not as a survivor: the report is written after the kill took effect.
TEST_F(SupervisorTest, StubbornGrandchildIsStoppedAndListed)
{
    useBundled(kSourceDir + "/fakes/stubborn_backend.py");
    ASSERT_TRUE(start());
    auto answer = send(Json::object());
    ASSERT_TRUE(answer.reply) << answer.error.value_or("");
    pid_t grandchild = (*answer.reply)["grandchild"];
    ASSERT_TRUE(processAlive(grandchild));

    shutDown();
    EXPECT_EQ(desktop.exitStatus, 0) << "the supervisor exits in time by itself";
    EXPECT_EQ(
        logCount("supervisor did not exit within the shutdown wait; SIGKILL to our supervisor (backend watchdog stops "
                 "its tree)"),
        0u);
    Json written = report();
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["backend_returncode"], 0);
    ASSERT_EQ(written["killed"].size(), 1u);
    EXPECT_EQ(written["killed"][0]["pid"], grandchild);
    EXPECT_EQ(written["survivors"], Json::array());
    EXPECT_EQ(logCount("supervisor shutdown report: survivors=0"), 1u);
    EXPECT_TRUE(waitFor([&] { return !processAlive(grandchild); }));
}

// A backend that ignores both the end of its input and SIGTERM is killed by the supervisor, which
// still exits well within the host's wait.
TEST_F(SupervisorTest, BackendIgnoringItsEndOfInputIsKilled)
{
    useBundled(kFakePeer);
    ASSERT_TRUE(start({ dir / "received.txt", "--ignore-eof" }));
    EXPECT_EQ(send(Json::object()).reply, Json::object());
    double started = PipeChannel::_monotonicNow();
    shutDown();
    EXPECT_LT(PipeChannel::_monotonicNow() - started, 15.0);
    EXPECT_EQ(desktop.exitStatus, 0);
    Json written = report();
    EXPECT_EQ(written["backend_returncode"], -SIGKILL);
    ASSERT_EQ(written["killed"].size(), 1u);
    EXPECT_EQ(written["survivors"], Json::array()) << "the killed backend was reaped before the report";
}

// A backend that ends by itself: the supervisor reports and exits, and the host shows the
// backend's exit code.
TEST_F(SupervisorTest, BackendEndingByItselfIsAnUnexpectedEnd)
{
    useBundled(kFakePeer);
    ASSERT_TRUE(start({ dir / "received.txt" }));
    auto answer = send(Json { { "do", "exit" }, { "code", 3 } });
    EXPECT_EQ(answer.error, "backend timeout or I/O error");
    ASSERT_TRUE(queue->runUntil([&] { return !desktop.alerts.empty(); }));
    EXPECT_EQ(desktop.alerts[0].informative,
        "The Vellora backend stopped unexpectedly. Backend exit code: 3. Any running job has been stopped. The app "
        "will now close. Log: "
            + dir / "host.log");
    runUntilExit();
    EXPECT_EQ(desktop.exitStatus, 1);
}

// The bundled backend never writes a reply the host must refuse: a folder of a long frame sequence
// is listed a page at a time under the reply limit, a file name that is not UTF-8 is counted instead
// of sent as a broken string, and NaN in its own files is refused rather than echoed back.
TEST_F(SupervisorTest, ProductionBackendKeepsEveryReplyWithinWhatTheHostTakes)
{
    useBundled(kAppDir + "/backend_prod.py");
    const std::filesystem::path out = dir / "out";
    std::filesystem::create_directory(out);
    const std::string longStem(180, 'f');
    const int frames = 15000;
    for (int frame = 0; frame < frames; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, ".%07d.dpx", frame);
        writeFile(out / (longStem + name), "");
    }
    writeFile(out / "caf\xe9.mov", "latin-1 name");
    writeFile(dir / "backend-profiles.json", R"([{"name": "proxy", "scale": NaN}])");
    ASSERT_TRUE(start(backendArgs()));
    auto grant = send(Json { { "kind", "grant" }, { "payload", { { "output_dir", out } } } });
    ASSERT_TRUE(grant.reply && grant.reply->value("ok", false)) << grant.error.value_or("");

    std::set<std::string> names;
    Json offset = 0;
    int pages = 0;
    while (!offset.is_null()) {
        auto page = send(renderer("list_output", { { "offset", offset } }));
        ASSERT_TRUE(page.reply) << "page " << pages << ": " << page.error.value_or("");
        ASSERT_TRUE(page.reply->value("ok", false)) << page.reply->dump();
        EXPECT_EQ((*page.reply)["skipped"], 1);
        for (auto& item : (*page.reply)["items"])
            names.insert(item["name"].get<std::string>());
        offset = (*page.reply)["next"];
        ASSERT_LT(++pages, 100);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(frames));
    EXPECT_GT(pages, 1);

    auto state = send(renderer("state"));
    ASSERT_TRUE(state.reply) << state.error.value_or("");
    EXPECT_EQ((*state.reply)["profiles"], Json::array()) << "a profiles file with NaN is not read";
    EXPECT_FALSE(send(renderer("list_output", { { "offset", -1 } })).reply->value("ok", true));
    EXPECT_TRUE(send(renderer("ping")).reply) << "the channel is alive";
    shutDown();
    EXPECT_EQ(desktop.exitStatus, 0);
}
