#!/usr/bin/python3
"""Bridge benchmark: round trips from a page through the host to the bundled backend and back,
beside the same backend driven directly over a pipe. Prints figures; never passes or fails on time.

usage: bridge_bench.py --host <KorvaneHost> [--pipe-bench <bridge_pipe_bench>] [--hop-bench <bridge_hop_bench>]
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


def print_line(label, figures):
    print(f"{label:<40} {figures['per_second']:9.0f} req/s   median {figures['median_ms']:.3f} ms   "
          f"p99 {figures['p99_ms']:.3f} ms   ({figures['requests']} requests, {figures['failures']} failed)")


def compare_sequential(sequential, floor_sequential, pipe, own):
    """The sequential round trip against the sum of its two floors, like with like: mean with mean
    (each from its run's throughput) and median with median."""
    host_mean = 1000.0 / sequential["per_second"]
    engine_mean = 1000.0 / floor_sequential["per_second"]
    pipe_rate, pipe_median = pipe["sequential"]
    pipe_mean = 1000.0 / pipe_rate
    floor = engine_mean + pipe_mean
    print(f"sequential, means: page -> host -> backend {host_mean:.3f} ms against engine {engine_mean:.3f} "
          f"+ pipe {pipe_mean:.3f} = {floor:.3f} ms: {host_mean / floor:.2f}x")
    # The engine's median comes from the page's clock, which WebKit coarsens; its resolution shows in it.
    engine_median = floor_sequential["median_ms"]
    floor = engine_median + pipe_median
    ratio = f"{sequential['median_ms'] / floor:.2f}x" if floor > 0 else "n/a (the page's clock read 0)"
    print(f"sequential, medians: page -> host -> backend {sequential['median_ms']:.3f} ms against engine "
          f"{engine_median:.3f} (page clock) + pipe {pipe_median:.3f} = {floor:.3f} ms: {ratio}")
    if len(own) == 2:
        rest = host_mean - engine_mean - pipe_mean
        print(f"  the gap of the means, {rest:.3f} ms, beside the host's own share measured alone: thread hops "
              f"{own['main -> io -> main']:.3f} ms, reply JSON {own['reply parsed']:.3f} ms (medians)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--pipe-bench")
    parser.add_argument("--hop-bench", help="bridge_hop_bench: the host's thread hops and JSON work alone")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    backend = os.path.join(HERE, "..", "app", "backend_prod.py")
    pipe = {}
    if args.pipe_bench:
        result = subprocess.run([args.pipe_bench, PYTHON, backend, os.path.join(HERE, "..", "app", "supervisor.py")],
                                check=False, capture_output=True, text=True)
        sys.stdout.write(result.stdout)
        for line in result.stdout.splitlines():
            found = re.match(r"pipe -> supervisor -> backend, (sequential|32 in flight)\s+(\d+) req/s\s+median ([\d.]+) ms",
                             line)
            if found:
                pipe[found.group(1)] = (float(found.group(2)), float(found.group(3)))
    own = {}
    if args.hop_bench:
        result = subprocess.run([args.hop_bench], check=False, capture_output=True, text=True)
        sys.stdout.write(result.stdout)
        for line in result.stdout.splitlines():
            found = re.match(r"(main -> io -> main|reply parsed)[^\d]*median ([\d.]+) ms", line)
            if found:
                own[found.group(1)] = float(found.group(2))
    figures = host_figures(args.host, args.timeout)
    gaps = sorted(figures["sequential_arrival_gaps_ms"])
    sequential = figures["sequential"]
    sequential["median_ms"] = gaps[len(gaps) // 2]
    sequential["p99_ms"] = gaps[min(len(gaps) - 1, round(0.99 * (len(gaps) - 1)))]
    print_line("page -> host -> backend, sequential", sequential)
    print_line("page -> host -> backend, 32 in flight", figures["in_flight_32"])
    # The page's clock is whole milliseconds: the floor's latencies are taken as the mean over the run
    # (sequential) and from throughput by Little's law (32 in flight), both on a fine scale.
    floor_sequential = figures["floor_sequential"]
    floor_in_flight = figures["floor_in_flight_32"]
    floor_sequential_ms = 1000.0 / floor_sequential["per_second"]
    floor_in_flight_ms = 32 * 1000.0 / floor_in_flight["per_second"]
    print(f"{'page -> host answering at once, sequential':<40} {floor_sequential['per_second']:9.0f} req/s   "
          f"mean {floor_sequential_ms:.3f} ms   ({floor_sequential['requests']} requests, "
          f"{floor_sequential['failures']} failed)")
    print(f"{'page -> host answering at once, 32 in flight':<40} {floor_in_flight['per_second']:9.0f} req/s   "
          f"mean {floor_in_flight_ms:.3f} ms   ({floor_in_flight['requests']} requests, "
          f"{floor_in_flight['failures']} failed)")
    if "sequential" in pipe and "32 in flight" in pipe:
        compare_sequential(sequential, floor_sequential, pipe, own)
        host_in_flight_ms = 32 * 1000.0 / figures["in_flight_32"]["per_second"]
        pipe_in_flight_ms = 32 * 1000.0 / pipe["32 in flight"][0]
        floor = floor_in_flight_ms + pipe_in_flight_ms
        print(f"32 in flight (mean by throughput): page -> host -> backend {host_in_flight_ms:.3f} ms against engine "
              f"{floor_in_flight_ms:.3f} + pipe {pipe_in_flight_ms:.3f} = {floor:.3f} ms: "
              f"{host_in_flight_ms / floor:.2f}x")


if __name__ == "__main__":
    main()
