// What the host adds to a request on its own, without the engine or the backend: the two thread hops
// of every exchange (the main loop posts to the io queue, which posts the outcome back to the main
// loop, as the host's queues do) and the JSON work on a typical reply. Prints figures.
#include "base/TaskQueue.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmup = 500;
constexpr int kRounds = 5000;

struct HopRun {
    GMainLoop* loop { nullptr };
    SerialQueue io { "quarn.io" };
    std::vector<double> micros;
    int left { kWarmup + kRounds };
    Clock::time_point started;
};

void nextHop(HopRun* run);

gboolean backOnMain(gpointer data)
{
    auto* run = static_cast<HopRun*>(data);
    if (run->left <= kRounds)
        run->micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - run->started).count());
    if (--run->left == 0)
        g_main_loop_quit(run->loop);
    else
        nextHop(run);
    return G_SOURCE_REMOVE;
}

void nextHop(HopRun* run)
{
    run->started = Clock::now();
    // The same way back as the host's main queue: an idle source added from the worker.
    run->io.post([run] { g_idle_add_full(G_PRIORITY_DEFAULT, backOnMain, run, nullptr); });
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    HopRun run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            nextHop(static_cast<HopRun*>(data));
            return G_SOURCE_REMOVE;
        },
        &run, nullptr);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    std::printf("%-40s median %.3f ms\n", "main -> io -> main, idle threads", median(run.micros) / 1000.0);

    // The reply the bridge benchmark's backend gives, parsed once on the io queue and written once
    // into the page's script on main.
    const std::string line = "{\"ok\":true,\"pong\":true,\"request_id\":\"bench-000123-abcdef\"}";
    std::vector<double> micros;
    size_t keep = 0;
    for (int i = 0; i < kWarmup + kRounds; ++i) {
        auto started = Clock::now();
        auto reply = nlohmann::json::parse(line);
        keep += reply.dump().size();
        if (i >= kWarmup)
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    std::printf("%-40s median %.3f ms   (%zu bytes)\n", "reply parsed and written again", median(micros) / 1000.0,
        keep / static_cast<size_t>(kWarmup + kRounds));
    return 0;
}
