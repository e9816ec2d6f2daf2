"""A day's card as one job: its manifest is written a few times, not once per clip, yet lists every clip's
end once the job ends or the backend closes; a backend killed between a clip's end and the next write
leaves a run that a retry finishes without touching what was recorded as made; a job of thousands of
queued clips cancels with one end per task.

The engine tests run the real engine, runner and writer in this process with a stand-in task (a few
bytes under the final name, a failure, or a real `sleep` that only a cancel ends), so hundreds of clips
take no ffmpeg time; the kill test runs the real backend and ffmpeg."""
import collections
import json
import os
import signal
import sys
import threading
import time

import pytest

from conftest import SOURCE, TIMEOUT, Backend, ffprobe, make_clip

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import engine as engines, files, profiles, reports, work  # noqa: E402
from vellora_app.records import Clip, Outcome, Status  # noqa: E402


def stand_in(task, report, handle, check=None):
    """Clips are made at once, BAD ones fail, HOLD ones run a real child until stopped."""
    if "HOLD" in task.clip.name:
        proc = handle.start(["sleep", "600"])
        proc.wait()
        return Outcome(Status.CANCELLED if handle.stopped else Status.FAILED, "held")
    if "BAD" in task.clip.name:
        return Outcome(Status.FAILED, "The source cannot be read.")
    with open(task.temp, "wb") as f:
        f.write(b"made")
    files.replace(task.temp, task.final)
    return Outcome(Status.DONE, outputs=[task.final])


class Jobs:
    """An engine over a local runner of two workers, with the manifest writes it makes counted and the
    ends each task gets."""

    def __init__(self, tmp_path, monkeypatch):
        self.writes = collections.Counter()
        self.ends = collections.Counter()
        real = files.write_json

        self.saved_once = threading.Event()  # the manifest written by the engine's own saver

        def counted(path, value, **options):
            self.writes[os.path.basename(path)] += 1
            real(path, value, **options)
            if threading.current_thread().name == "vellora-manifests":
                self.saved_once.set()

        def task_run(task, report, handle, check=None):
            if "LATE" in task.clip.name:  # made once the saver has written
                assert self.saved_once.wait(TIMEOUT)
            return stand_in(task, report, handle, check)

        monkeypatch.setattr(files, "write_json", counted)
        monkeypatch.setattr(work, "run", task_run)
        monkeypatch.setattr(reports, "thumbnail", lambda *a, **k: None)
        self.engine = engines.Engine(engines.LocalExecutor(2, lambda line: None), lambda line: None)
        ended = self.engine._ended

        def counted_end(task, outcome):
            self.ends[task] += 1
            ended(task, outcome)

        self.engine._ended = counted_end
        self.root = tmp_path

    def start(self, names, kind="proxy"):
        profile, _ = profiles.checked(next(p for p in profiles.DEFAULTS if p["kind"] == kind))
        card = self.root / "card"
        clips = [Clip(id="c%015d" % i, name=name, path=str(card / name), duration=1.0) for i, name in enumerate(names)]
        for folder in ("runs", "out"):
            (self.root / folder).mkdir()
        run_dir, out_dir, manifest = self.engine.create_run(str(self.root / "runs"), str(self.root / "out"),
                                                            kind, profile, clips)
        self.writes.clear()
        return self.engine.start(kind, profile, run_dir, out_dir, manifest, clips)

    def wait(self, predicate, what):
        deadline = time.monotonic() + TIMEOUT
        while not predicate():
            assert time.monotonic() < deadline, "timed out waiting for " + what
            time.sleep(0.01)

    def saved(self, job):
        """The run as a later launch reads it: (clip name, status, outputs) per clip."""
        manifest, problem = engines.read_manifest(job.run_dir)
        assert problem is None, problem
        return [(c.clip.name, c.status.value, c.outputs) for c in manifest.clips]


@pytest.fixture
def jobs(tmp_path, monkeypatch):
    # Never a write for time's sake while a test looks: the count does not hang on the machine's speed.
    monkeypatch.setattr(engines, "SAVE_EVERY", 3600.0, raising=False)
    made = Jobs(tmp_path, monkeypatch)
    yield made
    made.engine.close()


def test_a_job_of_hundreds_of_clips_writes_its_manifest_a_few_times(jobs):
    names = ["A%04d.mov" % i if i % 7 else "BAD%04d.mov" % i for i in range(300)]
    job = jobs.start(names)
    jobs.wait(lambda: job.status.finished, "the job's end")
    # Its start, the first clip's end, its end and the reports it names: not one per clip.
    assert jobs.writes[engines.MANIFEST] <= 5, jobs.writes
    out = jobs.root / "out" / os.path.basename(job.run_dir)
    assert jobs.saved(job) == [(n, "failed", []) if n.startswith("BAD") else (n, "done", [str(out / n)])
                               for n in names]
    assert job.status == Status.FAILED
    assert set(jobs.ends.values()) == {1} and len(jobs.ends) == len(names)


@pytest.mark.parametrize("kind", ["proxy", "dailies"])
@pytest.mark.parametrize("how", ["cancel", "close"])
def test_a_stopped_job_s_manifest_lists_every_clip_s_end(jobs, how, kind):
    # Both workers end up held by the HOLD clips, every other clip made before them, the rest still
    # queued; the LATE clips are made after the saver wrote the first one's end, so only the job's end
    # or the engine's close can write theirs.
    names = ["OK.mov"] + ["LATE%02d.mov" % i for i in range(11)] + ["HOLD1.mov", "HOLD2.mov"] + \
        ["Q%02d.mov" % i for i in range(20)]
    job = jobs.start(names, kind)
    jobs.wait(lambda: [t.status for t in job.tasks[12:14]] == [Status.RUNNING] * 2, "the HOLD clips to run")
    assert [status for _, status, _ in jobs.saved(job)][:12] == ["done"] + ["unfinished"] * 11
    if how == "cancel":
        jobs.engine.cancel(job.id)
        jobs.wait(lambda: job.status.finished, "the job's end")
        assert job.status == Status.CANCELLED
    else:
        jobs.engine.close()
    out = jobs.root / "out" / os.path.basename(job.run_dir)
    made = (lambda n: [str(out / n)]) if kind == "proxy" else (lambda n: [])  # a clip of dailies is no file
    assert jobs.saved(job) == [(n, "cancelled", []) if n[0] in "HQ" else (n, "done", made(n)) for n in names]
    assert set(jobs.ends.values()) == {1} and len(jobs.ends) == len(names)


def test_cancelling_thousands_of_queued_clips_ends_each_once(jobs):
    names = ["HOLD1.mov", "HOLD2.mov"] + ["Q%04d.mov" % i for i in range(4998)]
    job = jobs.start(names)
    jobs.wait(lambda: [t.status for t in job.tasks[:2]] == [Status.RUNNING] * 2, "the HOLD clips to run")
    assert jobs.engine.cancel(job.id) == (job, None)
    # The queued ones ended within the cancel; the held ones end as their workers are through.
    assert len(jobs.ends) >= len(names) - 2 and all(jobs.ends[t] == 1 for t in job.tasks[2:])
    jobs.wait(lambda: job.status.finished, "the job's end")
    assert job.status == Status.CANCELLED
    assert [jobs.ends[t] for t in job.tasks] == [1] * len(names)
    assert {t.status for t in job.tasks} == {Status.CANCELLED}
    assert {status for _, status, _ in jobs.saved(job)} == {"cancelled"}


def test_the_runner_skips_what_was_cancelled_and_runs_the_rest_in_order(monkeypatch):
    """Every other task of a long queue cancelled, partly while the workers take from it: the cancelled
    ones end once, at once, and never run; the rest run once each, in the order given."""
    ran, ends, outcomes, lock = [], collections.Counter(), {}, threading.Lock()
    early, late = threading.Event(), threading.Event()  # the workers' way through the first 200, the rest

    def task_run(task, report, handle, check=None):
        (early if task.n < 200 else late).wait(TIMEOUT)
        with lock:
            ran.append(task)
        return Outcome(Status.DONE)

    def done(task, outcome):
        with lock:
            ends[task] += 1
            outcomes[task] = outcome.status

    monkeypatch.setattr(work, "run", task_run)
    runner = engines.LocalExecutor(2, lambda line: None)
    tasks = [type("T", (), {"n": n})() for n in range(600)]
    dropped = tasks[3::2]
    try:
        for task in tasks:
            runner.submit(task, lambda *a: None, done)
        for task in dropped:
            if task.n == 205:
                early.set()  # every dropped task below 200 is gone: the workers take from the queue meanwhile
            assert runner.cancel(task) is False
            assert ends[task] == 1 and outcomes[task] == Status.CANCELLED
        late.set()
        deadline = time.monotonic() + TIMEOUT
        while sum(ends.values()) < len(tasks):
            assert time.monotonic() < deadline, "timed out waiting for every end"
            time.sleep(0.01)
    finally:
        early.set()
        late.set()
        runner.close()
    kept = [t for t in tasks if t not in set(dropped)]
    place = {t: i for i, t in enumerate(kept)}
    assert sorted(ran, key=place.get) == kept
    # Two workers: a task runs before any given after it, but for the one the other worker holds.
    assert all(place[t] <= i + 1 for i, t in enumerate(ran))
    assert [ends[t] for t in tasks] == [1] * len(tasks)
    assert {outcomes[t] for t in kept} == {Status.DONE}


# ---- the real backend, killed between a clip's end and the manifest's next write ----

# Stands in for ffmpeg only for HOLD clips' proxies, which then never end: the job is still running
# when the backend is killed.
HELD_FFMPEG = """#!/bin/sh
case "$*" in *HOLD*) case "$*" in *.partial.mov*) exec sleep 600;; esac;; esac
exec /usr/bin/ffmpeg "$@"
"""


def made_but_not_recorded(run_dir, out_dir):
    """Names of the proxies under their final name that the manifest on disk does not call done."""
    with open(os.path.join(run_dir, engines.MANIFEST)) as f:
        recorded = {os.path.basename(p) for c in json.load(f)["clips"] if c["status"] == "done" for p in c["outputs"]}
    return {n for n in os.listdir(out_dir) if n.endswith(".mov") and not n.startswith(".")} - recorded


def kill_between_an_end_and_its_write(b, run_dir, out_dir):
    """Stops the backend, and kills it when a proxy is made that its manifest does not yet list."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        b.process.send_signal(signal.SIGSTOP)
        if made_but_not_recorded(run_dir, out_dir):
            b.process.kill()
            b.process.wait(TIMEOUT)
            return
        b.process.send_signal(signal.SIGCONT)
        assert time.monotonic() < deadline, "no proxy was ever made ahead of its manifest; log: " + b.log()[-2000:]
        time.sleep(0.02)


def test_a_backend_killed_mid_job_leaves_a_run_a_retry_finishes(tmp_path, monkeypatch):
    card = tmp_path / "card"
    card.mkdir()
    make_clip(card / "A001C001.mov", seconds=1, timecode="01:00:00:00")
    names = ["A001C%03d.mov" % i for i in range(1, 17)] + ["HOLD1.mov", "HOLD2.mov"]
    for name in names[1:]:
        os.link(card / names[0], card / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ffmpeg").write_text(HELD_FFMPEG)
    (bin_dir / "ffmpeg").chmod(0o755)
    path = os.environ["PATH"]
    monkeypatch.setenv("PATH", "%s%s%s" % (bin_dir, os.pathsep, path))
    first = Backend(tmp_path)
    try:
        first.grant()
        clips = sorted(first.scan(card)["clips"], key=lambda c: c["name"])
        started = first.call("make_proxies", clips=[c["id"] for c in clips], profile="Tiny")
        run_dir, out_dir = started["run_dir"], started["output_folder"]
        kill_between_an_end_and_its_write(first, run_dir, out_dir)
    finally:
        first.close()
    ahead = made_but_not_recorded(run_dir, out_dir)
    saved, problem = engines.read_manifest(run_dir)
    assert problem is None, problem
    recorded = {c.clip.name: c.outputs[0] for c in saved.clips if c.status == Status.DONE}
    assert ahead and len(recorded) + len(ahead) < len(names)
    for output in recorded.values():
        assert float(ffprobe(output)["format"]["duration"]) == pytest.approx(1.0, abs=0.1)
    kept = {name: os.stat(output) for name, output in recorded.items()}

    monkeypatch.setenv("PATH", path)
    second = Backend(tmp_path)
    try:
        second.grant()
        opened = second.send({"kind": "choose_run", "payload": {"run_dir": run_dir}})
        assert opened["run"]["counts"] == {"total": len(names), "done": len(recorded),
                                           "failed": len(names) - len(recorded)}, opened["run"]
        retried = second.call("retry", job=opened["run"]["job"])
        assert retried["ok"], retried
        assert second.wait_job(retried["job"])["status"] == "done"
    finally:
        second.close()
    with open(os.path.join(run_dir, engines.MANIFEST)) as f:
        manifest = json.load(f)
    outputs = {c["name"]: c["outputs"] for c in manifest["clips"]}
    assert [c["status"] for c in manifest["clips"]] == ["done"] * len(names)
    # Each clip's proxy under its own name, the first attempt's where it made one; nothing else is left.
    assert outputs == {n: [os.path.join(out_dir, n)] for n in names}
    assert sorted(n for n in os.listdir(out_dir) if not n.endswith((".ale", ".csv", ".html"))) == sorted(names)
    for name in names:
        probed = ffprobe(outputs[name][0])
        assert float(probed["format"]["duration"]) == pytest.approx(1.0, abs=0.1)
        assert (probed["streams"][0]["width"], probed["streams"][0]["height"]) == (128, 72)
    # What the manifest had as made is the very file it was; what it did not is made again.
    for name, before in kept.items():
        after = os.stat(outputs[name][0])
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), name
