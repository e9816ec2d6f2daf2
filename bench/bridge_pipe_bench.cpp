// The floor the bridge adds to: the bundled backend driven directly over a pipe by a small client,
// one "ping" renderer request per line, sequentially and with 32 requests in flight. Prints figures:
// besides the per-request median, the statistics the page can take with its coarse clock (the mean
// over the run, and the median of the means of batches of round trips), so that the two compare.
//
// usage: bridge_pipe_bench <python> <backend_prod.py> [supervisor.py]
// With the supervisor, the backend runs behind it as it does under the host.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 500;
constexpr int kSequential = 5000; // 50 batches
constexpr int kPipelined = 19200; // 30 batches
constexpr int kInFlight = 32;
constexpr int kSequentialBatch = 100;
constexpr int kPipelinedBatch = 640;
const std::string kRequest = "{\"kind\":\"renderer\",\"request\":{\"action\":\"ping\",\"payload\":{}}}\n";

class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_write = in[1];
        m_read = out[0];
    }
    ~Child()
    {
        if (m_write >= 0)
            close(m_write);
        if (m_read >= 0)
            close(m_read);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_pid > 0; }

    bool send(const std::string& line)
    {
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = write(m_write, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool readLine()
    {
        for (;;) {
            auto newline = std::find(m_buffer.begin(), m_buffer.end(), '\n');
            if (newline != m_buffer.end()) {
                m_buffer.erase(m_buffer.begin(), newline + 1);
                return true;
            }
            char chunk[65536];
            ssize_t n = read(m_read, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_buffer.insert(m_buffer.end(), chunk, chunk + n);
        }
    }

private:
    pid_t m_pid { -1 };
    int m_write { -1 };
    int m_read { -1 };
    std::deque<char> m_buffer;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// `batchMeansMs`: the mean latency of each batch of round trips.
void print(const char* label, const std::vector<double>& latenciesMs, const std::vector<double>& batchMeansMs,
    double seconds, int inFlight)
{
    double count = static_cast<double>(latenciesMs.size());
    std::printf("%-40s %9.0f req/s   mean %.3f ms   batch median %.3f ms   median %.3f ms   p99 %.3f ms   "
                "(%zu requests)\n",
        label, count / seconds, seconds * 1000.0 * inFlight / count, percentile(batchMeansMs, 0.5),
        percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.99), latenciesMs.size());
}

bool run(const char* label, const std::vector<std::string>& argv)
{
    Child child(argv);
    if (!child.ok()) {
        std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
        return false;
    }
    for (int i = 0; i < kWarmup; ++i) {
        if (!child.send(kRequest) || !child.readLine())
            return false;
    }

    std::vector<double> sequential, batches;
    sequential.reserve(kSequential);
    auto start = Clock::now();
    auto mark = start;
    for (int i = 0; i < kSequential; ++i) {
        auto t0 = Clock::now();
        if (!child.send(kRequest) || !child.readLine())
            return false;
        auto t1 = Clock::now();
        sequential.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if ((i + 1) % kSequentialBatch == 0) {
            batches.push_back(std::chrono::duration<double, std::milli>(t1 - mark).count() / kSequentialBatch);
            mark = t1;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print((std::string(label) + ", sequential").c_str(), sequential, batches, seconds, 1);

    // Replies come back in request order, so the oldest send time belongs to the next reply.
    std::vector<double> pipelined;
    pipelined.reserve(kPipelined);
    std::deque<Clock::time_point> sent;
    int issued = 0;
    batches.clear();
    start = Clock::now();
    mark = start;
    while (static_cast<int>(pipelined.size()) < kPipelined) {
        while (issued < kPipelined && sent.size() < kInFlight) {
            sent.push_back(Clock::now());
            if (!child.send(kRequest))
                return false;
            ++issued;
        }
        if (!child.readLine())
            return false;
        auto now = Clock::now();
        pipelined.push_back(std::chrono::duration<double, std::milli>(now - sent.front()).count());
        sent.pop_front();
        if (pipelined.size() % kPipelinedBatch == 0) {
            // Little's law: the mean latency of the batch with kInFlight always in flight.
            batches.push_back(
                std::chrono::duration<double, std::milli>(now - mark).count() * kInFlight / kPipelinedBatch);
            mark = now;
        }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print((std::string(label) + ", 32 in flight").c_str(), pipelined, batches, seconds, kInFlight);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bridge_pipe_bench <python> <backend_prod.py> [supervisor.py]\n");
        return 2;
    }
    std::vector<std::string> direct = { argv[1], argv[2] };
    bool ok = run("pipe -> backend", direct);
    if (ok && argc > 3)
        ok = run("pipe -> supervisor -> backend", { argv[1], argv[3], argv[2] });
    return ok ? 0 : 1;
}
