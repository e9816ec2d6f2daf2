#!/usr/bin/python3
"""Bridge benchmark: round trips from a page through the host to the bundled backend and back,
beside the same backend driven directly over a pipe. Prints figures; never passes or fails on time.

The floor is the engine's own round trip (page -> host's main thread -> page, answered at once)
plus the supervised backend driven over a pipe by a small client; the host is judged against it with
the same statistics on both sides: the mean over a run, and the median of the means of batches of
round trips (the page's clock is too coarse for single round trips).

usage: bridge_bench.py --host <KorvaneHost> --pipe-bench <bridge_pipe_bench> [--hop-bench <bridge_hop_bench>]
                       [--runs N]
Needs a display (run under `dbus-run-session -- xvfb-run -a`)."""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def host_figures(host_binary, timeout):
    with tempfile.TemporaryDirectory(prefix="vellora-bench-") as root:
        out = os.path.join(root, "figures.json")
        env = dict(os.environ, HOME=os.path.join(root, "home"), VELLORA_BENCH_OUT=out)
        process = subprocess.Popen([host_binary, PYTHON, os.path.join(HERE, "bridge_bench_backend.py"),
                                    os.path.join(HERE, "bridge_bench_page.html"), os.path.join(root, "data")],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    with open(out, encoding="utf-8") as source:
                        return json.load(source)
                except (OSError, ValueError):
                    pass  # not there yet, or still being written
                if process.poll() is not None:
                    raise SystemExit("the host ended before the page reported its figures")
                if time.monotonic() > deadline:
                    raise SystemExit("no figures from the page in time")
                time.sleep(0.1)
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


ARMS = ("sequential", "32 in flight")
PIPE_LINE = re.compile(r"pipe -> supervisor -> backend, (sequential|32 in flight)\s+(\d+) req/s\s+mean ([\d.]+) ms\s+"
                       r"batch median ([\d.]+) ms")


def pipe_figures(pipe_bench, backend):
    """The supervised backend over a pipe: {arm: (req/s, mean ms, median of batch means ms)}."""
    result = subprocess.run([pipe_bench, PYTHON, backend, os.path.join(HERE, "..", "app", "supervisor.py")],
                            check=False, capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    pipe = {}
    for line in result.stdout.splitlines():
        found = PIPE_LINE.match(line)
        if found:
            pipe[found.group(1)] = tuple(float(found.group(i)) for i in (2, 3, 4))
    if set(pipe) != set(ARMS):
        raise SystemExit("no figures from the pipe benchmark: %s" % result.stderr.strip())
    return pipe


def page_line(label, figures):
    print(f"{label:<40} {figures['per_second']:9.0f} req/s   mean {figures['mean_ms']:.3f} ms   "
          f"batch median {figures['batch_median_ms']:.3f} ms   ({figures['requests']} requests in "
          f"{figures['batches']} batches, {figures['failures']} failed)")


def ratios(figures, pipe):
    """Host against the floor (engine echo + pipe), like with like: {(arm, statistic): ratio}."""
    found = {}
    for arm, host_key, engine_key in (("sequential", "sequential", "floor_sequential"),
                                      ("32 in flight", "in_flight_32", "floor_in_flight_32")):
        host, engine = figures[host_key], figures[engine_key]
        for statistic, key, pipe_value in (("mean", "mean_ms", pipe[arm][1]),
                                           ("median", "batch_median_ms", pipe[arm][2])):
            floor = engine[key] + pipe_value
            found[(arm, statistic)] = host[key] / floor
            print(f"{arm + ', ' + statistic + 's:':<22} page -> host -> backend {host[key]:.3f} ms against engine "
                  f"{engine[key]:.3f} + pipe {pipe_value:.3f} = {floor:.3f} ms: {host[key] / floor:.2f}x")
    return found


def one_run(args):
    backend = os.path.join(HERE, "bridge_bench_backend.py")
    pipe = pipe_figures(args.pipe_bench, backend)
    if args.hop_bench:
        result = subprocess.run([args.hop_bench], check=False, capture_output=True, text=True)
        sys.stdout.write(result.stdout)
    figures = host_figures(args.host, args.timeout)
    page_line("page -> host -> backend, sequential", figures["sequential"])
    page_line("page -> host -> backend, 32 in flight", figures["in_flight_32"])
    page_line("page -> host answering at once, sequential", figures["floor_sequential"])
    page_line("page -> host answering at once, 32 in flight", figures["floor_in_flight_32"])
    gaps = sorted(figures["sequential_arrival_gaps_ms"])
    if gaps:
        print(f"  sequential round trips on the backend's clock, one at a time: median {gaps[len(gaps) // 2]:.3f} ms")
    return ratios(figures, pipe)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--pipe-bench", required=True)
    parser.add_argument("--hop-bench", help="bridge_hop_bench: the host's thread hops and JSON work alone")
    parser.add_argument("--runs", type=int, default=1, help="whole runs, one after the other; the spread is printed")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    runs = []
    for number in range(args.runs):
        if args.runs > 1:
            print(f"-- run {number + 1} of {args.runs}")
        runs.append(one_run(args))
    if args.runs > 1:
        print(f"-- host against the floor over {args.runs} runs: lowest, median, highest")
        for key in runs[0]:
            values = sorted(run[key] for run in runs)
            print(f"{key[0] + ', ' + key[1] + 's:':<22} {values[0]:.2f}x  {values[len(values) // 2]:.2f}x  "
                  f"{values[-1]:.2f}x")


if __name__ == "__main__":
    main()
