// The host log written from several threads at once, as the main thread and the shutdown wait do.
#include "base/HostLog.h"
#include "host/QuarnHost.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>
#include <vector>

namespace {

struct LogWriters {
    int threads;
    int lines;
    size_t padding;
    bool crossesTrim;
};

class HostLogTest : public testing::TestWithParam<LogWriters> {
protected:
    void SetUp() override { gLogPath = dir / "host.log"; }
    void TearDown() override { gLogPath.reset(); }
    ScratchDir dir;
};

} // namespace

TEST_P(HostLogTest, EveryLineIsWholeAndNoneIsLost)
{
    const LogWriters writers = GetParam();
    const std::string padding(writers.padding, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < writers.threads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < writers.lines; ++n)
                hostLog("writer " + std::to_string(t) + " line " + std::to_string(n) + " " + padding);
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::istringstream text(readFile(dir / "host.log"));
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 writer (\d+) line (\d+) x*)");
    std::map<int, std::vector<int>> seen;
    std::string line;
    size_t count = 0;
    // A trim keeps the last bytes, so the first line after one may begin part-way.
    if (writers.crossesTrim)
        std::getline(text, line);
    while (std::getline(text, line)) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, shape)) << "line " << count << ": " << line.substr(0, 120);
        EXPECT_EQ(line.size() - line.rfind(' ') - 1, writers.padding);
        seen[std::stoi(parts[1])].push_back(std::stoi(parts[2]));
        ++count;
    }
    for (auto& [writer, numbers] : seen) {
        // Each writer's lines are in its own order, and only a trim takes any away (from the front).
        for (size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "writer " << writer << " lost a line";
        EXPECT_EQ(numbers.back(), writers.lines - 1) << "writer " << writer;
        if (!writers.crossesTrim) {
            EXPECT_EQ(numbers.front(), 0) << "writer " << writer;
        }
    }
    if (!writers.crossesTrim) {
        EXPECT_EQ(count, static_cast<size_t>(writers.threads * writers.lines));
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, HostLogTest,
    testing::Values(LogWriters { 4, 400, 40, false }, // short lines, far below the trim
        LogWriters { 3, 700, 600, true }), // long lines: the log is trimmed several times meanwhile
    [](const testing::TestParamInfo<LogWriters>& param) { return param.param.crossesTrim ? "AcrossTrims" : "Short"; });
