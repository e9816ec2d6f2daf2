#!/usr/bin/python3
"""A long job's bookkeeping, with ffmpeg taken out: prints figures, passes or fails nothing.

  end to end: a proxy job of N clips through the real engine, its local runner (two workers) and the
  real manifest writer, each task a stand-in that puts a few bytes under its final name at once; wall
  time from start to the job's end, how many times the manifest was written and how many bytes, the
  longest any one write held the engine's lock, and the manifest's size at the end.
  cancel: the same job with every worker held by its first tasks and the rest queued; the wall time of
  the cancel call and how many ends each task got (must be one each).

Run: /usr/bin/python3 bench/job_bench.py [--clips 5000] [--app DIR]
(--app: another copy of the app folder, e.g. an older commit's, to compare with.)
The clips' thumbnails for the report are not made (that is ffmpeg's time, per clip, not bookkeeping).
"""
import argparse
import collections
import os
import shutil
import sys
import tempfile
import threading
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def load(app):
    sys.path.insert(0, app)
    from vellora_app import engine, files, profiles, reports, work
    from vellora_app.records import Clip, Outcome, Status
    return engine, files, profiles, reports, work, Clip, Outcome, Status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clips", type=int, default=5000)
    parser.add_argument("--app", default=os.path.join(SOURCE, "app"))
    parser.add_argument("--skip-run", action="store_true", help="only the cancel")
    args = parser.parse_args()
    engine, files, profiles, reports, work, Clip, Outcome, Status = load(os.path.abspath(args.app))
    print("app: %s, %d clips" % (args.app, args.clips))
    written = collections.Counter()
    real_write = files.write_bytes

    def counted(path, data, mode=None):
        if os.path.basename(path) == engine.MANIFEST:
            written["writes"] += 1
            written["bytes"] += len(data)
        return real_write(path, data, mode)

    files.write_bytes = counted
    reports.thumbnail = lambda *a, **k: None
    profile, _ = profiles.checked(profiles.DEFAULTS[0])
    root = tempfile.mkdtemp(prefix="job-bench-")
    try:
        clips = [Clip(id="c%015d" % i, name="A%03dC%04d.mov" % (i // 500, i), duration=1.0,
                      path=os.path.join(root, "card", "A%03d" % (i // 500), "A%03dC%04d.mov" % (i // 500, i)))
                 for i in range(args.clips)]
        if not args.skip_run:
            run_through(engine, work, Outcome, Status, profile, clips, os.path.join(root, "run"), written)
        cancel_queued(engine, work, Outcome, Status, profile, clips, os.path.join(root, "cancel"))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def new_job(engine, profile, clips, folder, ends=None):
    os.makedirs(os.path.join(folder, "runs"))
    os.makedirs(os.path.join(folder, "out"))
    executor = engine.LocalExecutor(2, lambda line: None)
    jobs = engine.Engine(executor, lambda line: None)
    if ends is not None:
        wrapped = jobs._ended

        def ended(task, outcome):
            ends[task] += 1
            wrapped(task, outcome)
        jobs._ended = ended
    run_dir, out_dir, manifest = jobs.create_run(os.path.join(folder, "runs"), os.path.join(folder, "out"),
                                                 "proxy", profile, clips)
    return jobs, run_dir, out_dir, manifest


def wait_end(jobs, job):
    while not job.status.finished:
        time.sleep(0.01)


def run_through(engine, work, Outcome, Status, profile, clips, folder, written):
    def fast(task, report, handle, check=None):
        with open(task.final, "wb") as f:
            f.write(b"made")
        return Outcome(Status.DONE, outputs=[task.final])

    work.run = fast
    jobs, run_dir, out_dir, manifest = new_job(engine, profile, clips, folder)
    held = watch_lock(jobs)
    written.clear()
    started = time.monotonic()
    job = jobs.start("proxy", profile, run_dir, out_dir, manifest, clips)
    wait_end(jobs, job)
    took = time.monotonic() - started
    jobs.close()
    size = os.path.getsize(os.path.join(run_dir, engine.MANIFEST))
    print("end to end: %.2f s, job %s; manifest written %d times, %.1f MB in all; manifest %.2f MB; "
          "longest hold of the engine's lock by a save %.1f ms" % (
              took, job.status.value, written["writes"], written["bytes"] / 1e6, size / 1e6, held[0] * 1000))


def watch_lock(jobs):
    """The longest the engine's lock was held by the manifest's snapshot, in seconds (a one-item list)."""
    longest = [0.0]
    real = jobs.lock

    class Timed:
        def __enter__(self):
            real.acquire()
            self.at = time.perf_counter()

        def __exit__(self, *exc):
            held = time.perf_counter() - self.at
            real.release()
            if held > longest[0] and threading.current_thread().name == saver[0]:
                longest[0] = held

        def acquire(self, *a, **k):
            return real.acquire(*a, **k)

        def release(self):
            real.release()

    saver = [None]
    write = jobs._write_manifest

    def timed_write(*a, **k):
        saver[0] = threading.current_thread().name
        try:
            return write(*a, **k)
        finally:
            saver[0] = None
    jobs._write_manifest = timed_write
    jobs.lock = Timed()
    return longest


def cancel_queued(engine, work, Outcome, Status, profile, clips, folder):
    release = threading.Event()

    def held(task, report, handle, check=None):
        release.wait()
        return Outcome(Status.CANCELLED)

    work.run = held
    ends = collections.Counter()
    jobs, run_dir, out_dir, manifest = new_job(engine, profile, clips, folder, ends)
    job = jobs.start("proxy", profile, run_dir, out_dir, manifest, clips)
    while sum(1 for t in job.tasks if t.status == Status.RUNNING) < 2:
        time.sleep(0.01)
    started = time.monotonic()
    jobs.cancel(job.id)
    took = time.monotonic() - started
    release.set()
    wait_end(jobs, job)
    jobs.close()
    counts = collections.Counter(ends[t] for t in job.tasks)
    print("cancel of %d queued (2 running): %.3f s; tasks by ends received: %s; job %s" % (
        len(clips) - 2, took, dict(counts), job.status.value))


if __name__ == "__main__":
    main()
