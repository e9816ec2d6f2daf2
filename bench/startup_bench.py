#!/usr/bin/python3
"""Start-up of the host beside the floor: from exec to the page's first request reaching the backend,
against startup_minimal (a window with a web view that loads the same page from a string and takes
its first request itself). The two are alternated, RUNS each; prints both medians and the ratio.

    dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/startup_bench.py \\
        --host build/KorvaneHost --minimal build/bench/startup_minimal [--runs 20]

The host runs with the bundled page and backend (bench/startup_backend.py, which only notes the time)
on a data folder made once, which also keeps the app's byte-code as the installed launcher keeps it in
the user's cache folder, so every run after the first is the start a user makes every day."""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(BENCH, "..", "app")
PYTHON = "/usr/bin/python3"


def wait_for_file(path, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None:
            raise RuntimeError("the host ended before the page's first request (status %s)" % proc.returncode)
        if time.monotonic() > deadline:
            raise RuntimeError("no first request in %d s" % timeout)
        time.sleep(0.002)


def host_run(host, data):
    mark = os.path.join(data, "first-request")
    if os.path.exists(mark):
        os.unlink(mark)
    # Byte-code cached outside the tree, as the installed launcher has it.
    env = dict(os.environ, VELLORA_BENCH_MARK=mark, PYTHONPYCACHEPREFIX=os.path.join(data, "python-cache"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    start = time.monotonic_ns()
    proc = subprocess.Popen([host, PYTHON, os.path.join(BENCH, "startup_backend.py"),
                             os.path.join(APP, "page.html"), data], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_file(mark, proc)
        with open(mark) as text:
            return (int(text.read()) - start) / 1e6
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)


def minimal_run(minimal):
    start = time.monotonic_ns()
    out = subprocess.run([minimal, os.path.join(APP, "page.html")], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    return (int(out.split()[-1]) - start) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    data = tempfile.mkdtemp(prefix="vellora-startup-bench-")
    # An X server resets when its last client leaves, and a start that connects during the reset is
    # refused ("cannot open the display"): one client stays connected for the whole run.
    keeper = subprocess.Popen(["xprop", "-root", "-spy"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(args, data)
    finally:
        keeper.kill()
        keeper.wait()


def measure(args, data):
    host_run(args.host, data)  # the first start makes the data folder's files
    minimal_run(args.minimal)
    hosts, minimals = [], []
    for number in range(args.runs):
        # Each goes first every other round, so neither always starts on the other's warm caches.
        if number % 2:
            minimals.append(minimal_run(args.minimal))
        hosts.append(host_run(args.host, data))
        if not number % 2:
            minimals.append(minimal_run(args.minimal))
    for name, values in (("host", hosts), ("minimal", minimals)):
        print("%-8s median %7.1f ms  mean %7.1f ms  min %7.1f ms  max %7.1f ms" % (
            name, statistics.median(values), statistics.mean(values), min(values), max(values)))
    print("ratio    median %.2fx  mean %.2fx" % (statistics.median(hosts) / statistics.median(minimals),
                                                statistics.mean(hosts) / statistics.mean(minimals)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
