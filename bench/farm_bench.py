"""Farm benchmark: prints figures, passes or fails nothing.

  16 clips of 1080p to the built-in "H.264 720p" proxy profile, in one run, through the local runner
  (one ffmpeg per core) and through a Dask scheduler on 127.0.0.1 with two one-slot vellora-worker
  processes on the same machine: total wall time of each and their ratio, and per clip the farm's
  overhead: submit to the first progress report at the desktop (for the tasks that found a slot free),
  a task's end to the next one's start in its slot, and the end of the task (its output renamed into
  place) to its result at the desktop; and how often progress reaches the desktop.

Run: /usr/bin/python3 bench/farm_bench.py [--seconds 60] [--clips 16] [--rounds 1]
(needs ffmpeg and python3-distributed; on a machine that is busy with other work, take more rounds)
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = pathlib.Path(__file__).resolve().parent.parent
APP = SOURCE / "app"
sys.path.insert(0, str(APP))

from vellora_app import batch, engine as engines, profiles  # noqa: E402

PROFILE = "H.264 720p"


class Timed:
    """An executor wrapped to note, per task, when it was submitted, first reported and done."""

    def __init__(self, inner):
        self.inner, self.times, self.lock = inner, {}, threading.Lock()

    def submit(self, task, report, done, check=None, first=False):
        mark = self.times.setdefault(task.final, {})
        mark["submit"] = time.monotonic()

        def reported(task, progress, speed):
            with self.lock:
                if "start" not in mark:
                    mark["start"], mark["start_wall"] = time.monotonic(), time.time()
                if progress is not None:
                    mark.setdefault("progress", time.monotonic())
                    mark["reports"] = mark.get("reports", 0) + 1
            report(task, progress, speed)

        def ended(task, outcome):
            mark["done"], mark["done_wall"] = time.monotonic(), time.time()
            done(task, outcome)
        self.inner.submit(task, reported, ended, check, first)

    def cancel(self, task):
        return self.inner.cancel(task)

    def refused(self, clips, out_dir):
        return self.inner.refused(clips, out_dir)

    def close(self):
        self.inner.close()


def make_clips(folder, seconds, count):
    first = folder / "C001.mov"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1920x1080:r=25:d=%s" % seconds, "-f", "lavfi", "-i",
                    "sine=f=440:sample_rate=48000:d=%s" % seconds, "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-timecode", "01:00:00:00", str(first)], check=True)
    for n in range(2, count + 1):
        shutil.copyfile(first, folder / ("C%03d.mov" % n))


def run(executor, clips, out):
    """(wall seconds, per-task times, every clip done?) of one job over `clips`."""
    log = lambda line: None  # noqa: E731
    timed = Timed(executor)
    jobs = engines.Engine(timed, log)
    found = batch.find([str(clips)], 2, log)
    profile = next(p for p in profiles.load(None, True)[0] if p["name"] == PROFILE)
    started = time.monotonic()
    try:
        job = batch.start(jobs, "proxy", profile, str(out), found)
        while not jobs.summary_of(job)["status"] in ("done", "failed", "cancelled"):
            time.sleep(0.05)
        wall = time.monotonic() - started
        ok = jobs.summary_of(job)["status"] == "done"
    finally:
        jobs.close()
    for final, mark in timed.times.items():
        # The rename into place is the task's last step on its worker: the file's change time.
        mark["landed"] = os.stat(final).st_ctime if os.path.exists(final) else None
    return wall, timed.times, ok


class LocalFarm:
    def __init__(self, logs):
        self.procs = []
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.start(logs / "scheduler.log", [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                                            "127.0.0.1", "--port", "0", "--no-dashboard"], env)
        self.address = self.wait(logs / "scheduler.log", r"Scheduler at:\s+(tcp://\S+)")
        for name in ("bench-1", "bench-2"):
            self.start(logs / name, [str(APP / "vellora-worker"), self.address, "--name", name, "--nthreads", "1"], env)
            self.wait(logs / name, r"(%s) joined" % name)

    def start(self, log, command, env):
        # A process group of its own (to be ended whole) but this session: with the kernel's autogroup
        # scheduling, a session of its own would give each worker a share of a busy machine's CPU as
        # large as all of the local runner's, and the farm would seem faster than it is.
        with open(log, "wb") as f:
            self.procs.append(subprocess.Popen(command, stdout=f, stderr=f, env=env, process_group=0))

    def wait(self, log, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, log.read_text(errors="replace"))
            if found:
                return found.group(1)
            time.sleep(0.05)
        raise SystemExit("not ready: %s" % log)

    def close(self):
        for proc in self.procs:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def handovers(times):
    """Per task that waited for a slot: from the end of the task before it (its output renamed into
    place) to its own start being heard at the desktop."""
    landed = sorted(m["landed"] for m in times.values() if m.get("landed"))
    gaps = []
    for mark in times.values():
        freed = [t for t in landed if t <= mark.get("start_wall", 0)]
        if freed and "start_wall" in mark:
            gaps.append(mark["start_wall"] - freed[-1])
    return gaps


def spread(values, unit=" s"):
    if not values:
        return "none"
    low, middle, high = min(values), statistics.median(values), max(values)
    return "median %.3f%s, min %.3f%s, max %.3f%s" % (middle, unit, low, unit, high, unit)


def figures(name, wall, times):
    print("%-6s total %.1f s for %d clips" % (name, wall, len(times)))
    print("       a task's end -> the next task's start heard at the desktop: %s" % spread(handovers(times)))
    print("       submit -> first progress, first tasks: %s" % spread(
        sorted(m["progress"] - m["submit"] for m in times.values() if "progress" in m)[:2]))
    print("       progress reports a second while running: %s" % spread(
        [m["reports"] / (m["done"] - m["progress"]) for m in times.values() if m.get("reports", 0) > 1], ""))
    print("       task end -> result at the desktop: %s" % spread(
        [m["done_wall"] - m["landed"] for m in times.values() if m.get("landed")]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60, help="length of each clip (default 60)")
    parser.add_argument("--clips", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=1, help="runs of each, interleaved (default 1)")
    args = parser.parse_args()
    from vellora_app import farm, mounts
    with tempfile.TemporaryDirectory(prefix="farm-bench-") as root:
        root = pathlib.Path(root)
        for name in ("clips", "local", "farm", "logs"):
            (root / name).mkdir()
        make_clips(root / "clips", args.seconds, args.clips)
        cluster = LocalFarm(root / "logs")
        results = {"local": [], "farm": []}
        try:
            # local, farm, farm, local, ...: a machine that grows busier weighs on both alike.
            order = [("local", "farm")[(i + i // 2) % 2] for i in range(2 * args.rounds)]
            for i, where in enumerate(order):
                out = root / ("%s-%d" % (where, i))
                out.mkdir()
                executor = engines.LocalExecutor(os.cpu_count() or 2, lambda line: None) if where == "local" else \
                    farm.DaskExecutor(cluster.address, mounts.PathMap(), lambda line: None)
                results[where].append(run(executor, root / "clips", out))
        finally:
            cluster.close()
    print("%d clips of %g s 1080p -> %s, %d cores, %d round(s)" % (args.clips, args.seconds, PROFILE,
                                                                  os.cpu_count(), args.rounds))
    for where, runs in results.items():
        for wall, times, ok in runs:
            figures(where, wall, times)
    local = statistics.median(r[0] for r in results["local"])
    remote = statistics.median(r[0] for r in results["farm"])
    made = all(r[2] for rs in results.values() for r in rs)
    print("farm / local total (medians): %.3f (every clip made in every run: %s)" % (remote / local, made))


if __name__ == "__main__":
    main()
