"""Jobs and their run folders: each batch of proxies or dailies is a job of tasks (one per clip, and for
dailies one more that joins them), kept as a run folder with a manifest that a later launch can load and
retry. The engine plans tasks and keeps their books; an executor runs them (`submit`, `cancel`, `close`),
here on local threads, about one ffmpeg per core."""

import collections
import copy
import datetime
import os
import re
import shutil
import threading
import time

from . import files, media, reports, work
from .processes import Group, Handle
from .records import Job, Manifest, Outcome, RunClip, Status, Task

MANIFEST = "manifest.json"
# Below this much free space a job is refused before it starts: ffmpeg would stop part-way.
MIN_FREE_BYTES = 64 * 1024 * 1024
# While clips end, a job's manifest is written at most about once a second, by a thread of its own, and
# at once when the job ends or the engine closes. A manifest of 5,000 clips is about 3 MB, some 90 ms
# to build and write: once a second that is a few percent of one core, where a write per clip ending
# made such a job write gigabytes. A backend killed meanwhile has its last second's clips read as not
# done, and a retry remakes them under their own names.
SAVE_EVERY = 1.0
SEGMENTS = work.SEGMENTS


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-") or "run"


class Busy(Exception):
    """A job is already working on that run folder."""


class LocalExecutor:
    """Runs tasks on threads of this process, one ffmpeg per worker."""

    def __init__(self, workers, log):
        self.log = log
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        # Waiting tasks in order; a cancelled one stays in the deque, no longer in `queued`, until a worker
        # passes it by: a job's thousands of queued tasks are dropped one lookup each, not one scan each.
        self.queue = collections.deque()  # (task, report, done, check)
        self.queued = {}  # task -> its entry in `queue`, while it waits
        self.running = {}  # task -> Handle
        self.closing = False
        self.threads = [threading.Thread(target=self._work, name="vellora-worker-%d" % i, daemon=True)
                        for i in range(max(1, workers))]
        for thread in self.threads:
            thread.start()

    def submit(self, task, report, done, check=None, first=False):
        """Runs `task` when a worker is free; report(task, progress, speed) as it goes, done(task, outcome)
        once at its end, whatever the end."""
        with self.lock:
            if self.closing:
                entry = None
            else:
                entry = self.queued[task] = (task, report, done, check)
                self.queue.appendleft(entry) if first else self.queue.append(entry)
                self.wake.notify()
        if entry is None:
            done(task, Outcome(Status.CANCELLED))

    def cancel(self, task):
        """Drops a queued task (its done() comes at once) or stops a running one (its done() comes when
        its worker is through). True when it was running."""
        with self.lock:
            entry = self.queued.pop(task, None)
            if entry is not None and len(self.queue) > 64 and len(self.queue) > 2 * len(self.queued):
                # Mostly dropped entries: kept in one pass, so the deque never outgrows what waits by much.
                self.queue = collections.deque(e for e in self.queue if self.queued.get(e[0]) is e)
            handle = self.running.get(task)
        if handle is not None:
            handle.stop()
        if entry is not None:
            entry[2](task, Outcome(Status.CANCELLED))
        return handle is not None

    def refused(self, clips, out_dir):
        """Why a job cannot run here (None: this machine sees every path it names)."""
        return None

    def close(self, grace=2.0):
        """Stops everything: queued tasks end cancelled, running ffmpeg is killed."""
        with self.lock:
            self.closing = True
            queued, self.queue, self.queued = list(self.queued.values()), collections.deque(), {}
            handles = list(self.running.values())
            self.wake.notify_all()
        for handle in handles:
            handle.stop()
        for task, _, done, _ in queued:
            done(task, Outcome(Status.CANCELLED))
        deadline = time.monotonic() + grace
        for thread in self.threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def _work(self):
        while True:
            with self.lock:
                while not self.queued and not self.closing:
                    self.wake.wait()
                if self.closing:
                    return
                entry = self.queue.popleft()
                while self.queued.get(entry[0]) is not entry:  # dropped by a cancel
                    entry = self.queue.popleft()
                task, report, done, check = entry
                del self.queued[task]
                handle = self.running[task] = Handle()
            report(task, None, None)
            try:
                outcome = work.run(task, lambda progress, speed: report(task, progress, speed), handle, check)
            except Exception as error:  # a task never takes its worker down with it
                self.log("task failed: %r" % error)
                outcome = Outcome(Status.FAILED, "Internal error: %s" % error)
            # Still counted as running while its end is recorded: a cancel that comes meanwhile leaves
            # the job's end to this task's, which then counts what it made.
            done(task, outcome)
            with self.lock:
                del self.running[task]


def new_manifest(name, kind, profile, output_dir, out_dir, clips):
    sources = list(dict.fromkeys(os.path.dirname(c.path) for c in clips))
    return Manifest(name=name, kind=kind, profile=profile,
                    created=datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
                    output_dir=output_dir, output_folder=out_dir, sources=sources,
                    clips=[RunClip(clip) for clip in clips])


def read_manifest(run_dir):
    """(Manifest, None), or (None, why) for a folder without a readable manifest."""
    try:
        return Manifest.from_json(files.read_json(os.path.join(run_dir, MANIFEST))), None
    except FileNotFoundError:
        return None, "That folder holds no saved run."
    except ValueError as error:
        return None, "The run's manifest cannot be read: %s" % error


def proxy_name(stem, container, used):
    """A proxy's file name: the clip's with the container's extension, short enough for the file system;
    made unique in its folder only when two clips there differ by extension alone."""
    n = 1
    while True:
        name = files.fit_name(stem or "clip", ("_%d" % n if n > 1 else "") + "." + container)
        if name.lower() not in used:
            used.add(name.lower())
            return name
        n += 1


def mirror_folders(clips, bases=None):
    """clip id -> the folders (plain names) its proxy goes in below the job's output folder: the clip's
    own folders below its base (`bases`, by clip id, else the deepest folder all the clips share), so
    A001/C001.mov and B001/C001.mov stay apart under their own names."""
    shared = os.path.commonpath([os.path.dirname(c.path) for c in clips]) if clips else "/"
    layout = {}
    for clip in clips:
        base = (bases or {}).get(clip.id, shared)
        rel = os.path.relpath(os.path.dirname(clip.path), base)
        parts = [] if rel == "." else rel.split(os.sep)
        layout[clip.id] = parts if all(files.is_plain_name(p) and p != ".." for p in parts) else []
    return layout


def plan_proxies(job):
    # Laid out over every clip of the run, so a retry of a few puts each where the first attempt did; names
    # finished by an earlier attempt stay theirs: a retry never overwrites them.
    layout = mirror_folders([c.clip for c in job.manifest.clips], job.bases)
    mine = {c.id for c in job.clips}
    # Names taken, by folder (both in lower case): looked up per clip, so a card of thousands plans at once.
    used = collections.defaultdict(set)
    for entry in job.manifest.clips:
        for p in entry.outputs if entry.clip.id not in mine else ():
            folder, _, name = os.path.relpath(p, job.out_dir).lower().rpartition("/")
            used[folder].add(name)
    container = job.profile["container"]
    for clip in job.clips:
        parts = layout.get(clip.id, [])
        folder = files.make_folder_inside(job.out_dir, *parts)
        name = proxy_name(os.path.splitext(clip.name)[0], container, used["/".join(parts).lower()])
        job.tasks.append(Task(job=job.id, kind="proxy", clip=clip, profile=job.profile, duration=clip.duration,
                              weight=max(clip.duration, 0.1), final=os.path.join(folder, name),
                              temp=os.path.join(folder, ".%s.partial.%s" % (clip.id, container))))


def plan_dailies(job):
    folder = files.make_folder_inside(job.out_dir, SEGMENTS)
    profile, slate = job.profile, job.profile["slate_seconds"]
    rate, day = media.rate_or_default(job.clips[0]), job.manifest.created[:10]
    for index, clip in enumerate(job.clips):
        text = "%s\nTC %s\n%s" % (clip.name, media.timecode_or_none(clip.timecode) or "none", clip.shot or day)
        job.tasks.append(Task(job=job.id, kind="segment", clip=clip, profile=profile, slate=text, rate=rate,
                              duration=clip.duration + slate, weight=clip.duration + slate,
                              final=os.path.join(folder, "%04d.mov" % index),
                              temp=os.path.join(folder, ".%04d.partial.mov" % index)))
    segments = [t.final for t in job.tasks]
    total = sum(t.duration for t in job.tasks)
    name, container = job.manifest.name, profile["container"]
    job.tasks.append(Task(job=job.id, kind="finish", profile=profile, parts=segments, clips=list(job.clips),
                          duration=total, weight=max(1.0, 0.05 * total),
                          final=os.path.join(job.out_dir, files.fit_name(name, "." + container)),
                          temp=os.path.join(job.out_dir, ".movie.partial.%s" % container),
                          sheet=os.path.join(job.out_dir, files.fit_name(name, "-contact-sheet.jpg"))))


class Engine:
    """The job list. Every job's and task's fields are guarded by `lock`; ffmpeg runs outside it."""

    def __init__(self, executor, log):
        self.executor = executor
        self.log = log
        self.lock = threading.Lock()
        # Held across a manifest's snapshot and its write, so an older snapshot never lands last.
        self.saving = threading.Lock()
        self.unsaved = set()  # jobs whose manifest on disk lags behind their tasks
        self.saver = None  # the thread that writes them, made for the first
        self.nudge = threading.Condition(self.lock)
        self.closed = threading.Event()
        self.ended_upto = {}  # job -> how many of its tasks, from the first, have ended (see _ended_count)
        self.jobs = collections.OrderedDict()  # job id -> Job, oldest first
        self.counter = 0
        self.pictures = Group()  # the reports' thumbnails being made, stopped on close

    def next_id(self):
        with self.lock:
            self.counter += 1
            return "j%d" % self.counter

    def get(self, job_id):
        with self.lock:
            return self.jobs.get(job_id)

    def create_run(self, run_root, output_dir, kind, profile, clips):
        """Makes the run folder and the job's output folder and writes the first manifest. Raises OSError."""
        stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M")
        base = "%s-%s-%s" % (stamp, "proxies" if kind == "proxy" else "dailies", slug(profile["name"])[:60])
        name = base
        for n in range(2, 1000):
            if not os.path.lexists(os.path.join(run_root, name)) and not os.path.lexists(os.path.join(output_dir, name)):
                break
            name = "%s-%d" % (base, n)
        run_dir = files.make_folder_inside(run_root, name)
        out_dir = files.make_folder_inside(output_dir, name)
        manifest = new_manifest(name, kind, profile, output_dir, out_dir, clips)
        files.write_json(os.path.join(run_dir, MANIFEST), manifest.to_json())
        return run_dir, out_dir, manifest

    def refused(self, clips, out_dir):
        """Why the executor cannot take a job over `clips` writing into `out_dir`, naming the clip; None
        when it can. Asked before the run folder is made."""
        return self.executor.refused(clips, out_dir)

    def start(self, kind, profile, run_dir, out_dir, manifest, clips, check=None, bases=None):
        """Plans and submits a job. Busy when another job works on the run folder; OSError when its
        folders cannot be made. `bases` (clip id -> folder) is what each proxy's folders mirror below."""
        job = Job(id=self.next_id(), kind=kind, profile=profile, run_dir=run_dir, out_dir=out_dir,
                  manifest=manifest, clips=clips, check=check, bases=bases)
        folder = os.path.realpath(run_dir)  # the same folder however the page spelt it
        with self.lock:
            # Two jobs on one run folder would write the same partial files and the same manifest.
            if any(not j.loaded and not j.status.finished and os.path.realpath(j.run_dir) == folder
                   for j in self.jobs.values()):
                raise Busy()
            self.jobs[job.id] = job
        try:
            plan_proxies(job) if kind == "proxy" else plan_dailies(job)
        except OSError:
            with self.lock:
                del self.jobs[job.id]
            raise
        self._save(job)
        for task in job.tasks:
            if task.kind != "finish":
                self.executor.submit(task, self._report, self._ended, check)
        return job

    def add_loaded(self, manifest, run_dir):
        """A saved run shown as a finished job: its outputs can be played, its failures retried."""
        job = Job(id=self.next_id(), kind=manifest.kind, profile=manifest.profile, run_dir=run_dir,
                  out_dir=manifest.output_folder, manifest=manifest, loaded=True)
        done = [c.status == Status.DONE for c in manifest.clips]
        whole = bool(done) and all(done) and (manifest.kind == "proxy" or manifest.status == Status.DONE)
        job.status = Status.DONE if whole else Status.FAILED
        if not whole:
            left = done.count(False)
            job.error = "%d of %d clips did not finish; retry to make them." % (left, len(done)) if left else \
                "The review movie was not finished; retry to make it."
        job.outputs = list(manifest.outputs)
        if manifest.kind == "proxy":
            job.outputs = [p for c in manifest.clips for p in c.outputs]
        with self.lock:
            # Opening the same run again shows it once, in its place and under its id: the page's list
            # does not move.
            old = next((j for j in self.jobs.values() if j.loaded and j.run_dir == run_dir), None)
            if old is not None:
                job.id = old.id
            self.jobs[job.id] = job
        return job

    def forget_loaded(self, job):
        with self.lock:
            if job.loaded:
                self.jobs.pop(job.id, None)

    def cancel(self, job_id):
        """(job, None) once it is stopping, (job, why) or (None, why) when it cannot be cancelled."""
        with self.lock:
            job = self.jobs.get(job_id)
            if job is None:
                return None, "No such job."
            if job.status.finished:
                return job, "That job has already finished."
            job.cancelled = True
            # The queued first: a worker freed by stopping a running one finds none of them left to start.
            tasks = sorted((t for t in job.tasks if not t.status.finished), key=lambda t: t.status == Status.RUNNING)
        running = {task for task in tasks if self.executor.cancel(task)}
        with self.lock:
            for task in job.tasks:
                if task.status == Status.QUEUED and task not in running:
                    task.status = Status.CANCELLED  # never handed out (the dailies' last step)
            ended = all(t.status.finished for t in job.tasks)
        if not running or ended:
            # No worker holds a task of this job, or each has ended already: nobody else will finish it.
            self._finish_job(job)
        return job, None

    def close(self):
        """Stops every job (the backend is ending): nothing half-written is left under a final name."""
        with self.lock:
            for job in self.jobs.values():
                job.cancelled = True
        self.pictures.stop_all()
        self.executor.close()
        with self.lock:
            self.closed.set()  # from here a task that ends writes its own manifest (see _mark)
            saver = self.saver
            self.nudge.notify_all()
        if saver is not None:
            saver.join()  # a write under way lands whole before the backend exits
        with self.lock:
            left = list(self.unsaved)
        for job in left:
            self._save(job, pending=True)

    # ---- the executor's callbacks (worker threads) ----
    def _report(self, task, progress, speed):
        with self.lock:
            if task.status == Status.QUEUED:
                task.status = Status.RUNNING
            job = self.jobs.get(task.job)
            if job is not None and job.status == Status.QUEUED:
                job.status, job.started = Status.RUNNING, time.monotonic()
            if progress is not None:
                task.progress = max(task.progress, progress)
            if speed is not None:
                task.speed = speed

    def _ended(self, task, outcome):
        if task.clip is not None and outcome.status in (Status.DONE, Status.FAILED):
            # Before the end is counted, so the job's last end finds every picture made.
            self._picture(task, outcome)
        with self.lock:
            job = self.jobs.get(task.job)
            # A queued task dropped by its job's cancel: the cancel ends the job and writes its manifest
            # once, not once per task (thousands of writes of a manifest of thousands of clips).
            dropped = job is not None and job.cancelled and task.status == Status.QUEUED and \
                outcome.status == Status.CANCELLED
            task.status, task.error, task.outputs = outcome.status, outcome.error, list(outcome.outputs)
            task.worker = outcome.worker
            if outcome.status == Status.DONE:
                task.progress = 1.0
            if job is None or dropped:
                return
            finish = self._ready_finish(job) if task.kind == "segment" else None
            everything = self._ended_count(job) == len(job.tasks)
        if finish is not None:
            self.executor.submit(finish, self._report, self._ended, job.check, first=True)
        if outcome.status == Status.DONE and task.kind == "finish" and task.sheet not in task.outputs:
            self.log("contact sheet of %s not made" % job.manifest.name)
        if everything:
            self._finish_job(job)
        else:
            self._mark(job)

    def _ended_count(self, job):
        """How many of the job's tasks, from the first, have ended; with the lock held. A task never goes
        back from ended, so the count only moves on: a job's thousands of ends are not each a pass over
        its thousands of tasks."""
        count, tasks = self.ended_upto.get(job, 0), job.tasks
        while count < len(tasks) and tasks[count].status.finished:
            count += 1
        self.ended_upto[job] = count
        return count

    def _ready_finish(self, job):
        """The dailies' last task once every segment ended well; with the lock held."""
        finish = job.tasks[-1]  # after every segment
        if job.cancelled or self._ended_count(job) < len(job.tasks) - 1:
            return None
        segments = job.tasks[:-1]
        if all(t.status == Status.DONE for t in segments):
            return finish
        finish.status, finish.error = Status.FAILED, "Not every clip could be prepared."
        return None

    def _finish_job(self, job):
        with self.lock:
            late = job.status.finished or job.finishing
            failed = [t for t in job.tasks if t.status == Status.FAILED]
            status = Status.CANCELLED if job.cancelled else Status.FAILED if failed else Status.DONE
            if not late:
                job.finishing = status
                if failed and not job.cancelled:
                    job.error = failure_message(job, failed)
                for task in job.tasks:
                    if not task.status.finished:
                        task.status = Status.CANCELLED
        if late:  # another thread ends it; a task's end that came meanwhile still gets written
            self._mark(job)
            return
        # Files are tidied before the job is shown as ended, so whoever sees the end sees them gone.
        if status != Status.DONE and job.kind == "dailies":
            shutil.rmtree(os.path.join(job.out_dir, SEGMENTS), ignore_errors=True)
        self._save(job, status)
        self._write_reports(job)
        with self.lock:
            job.status = status
        self.log("job %s %s" % (job.id, status.value))

    def _picture(self, task, outcome):
        """The clip's picture for the HTML report: from its proxy when made, else from the source."""
        made = outcome.outputs[0] if task.kind == "proxy" and outcome.outputs else task.clip.path
        handle = self.pictures.handle()
        try:
            with self.lock:
                job = self.jobs.get(task.job)
            if job is not None:
                reports.thumbnail(task.clip, made, job.run_dir, handle)
        finally:
            self.pictures.release(handle)

    def _write_reports(self, job):
        """The ALE, CSV and HTML report beside the outputs, written again at every end (a retry's adds
        what it made); the manifest remembers their names."""
        problem = job.check() if job.check else None
        if problem:
            self.log("reports of %s not written: %s" % (job.manifest.name, problem))
            return
        with self.saving:
            manifest = copy.deepcopy(job.manifest)  # the manifest changes only under `saving`
            if not (manifest.reports or reports.anything_made(manifest)):
                return  # a job stopped or failed before anything was made leaves its folder as it was
            try:
                written = reports.write(manifest, job.out_dir, job.run_dir)
            except (OSError, ValueError) as error:
                self.log("cannot write the reports of %s: %s" % (job.manifest.name, error))
                return
            with self.lock:
                job.manifest.reports = written
            self._write_manifest(job, None)

    def _mark(self, job):
        """The job's manifest lags behind its tasks: the saver writes it within SAVE_EVERY."""
        with self.lock:
            if job.status.finished:
                return  # its end wrote it; a retry may own the run folder now
            if not self.closed.is_set():
                self.unsaved.add(job)
                if self.saver is None:
                    self.saver = threading.Thread(target=self._saver, name="vellora-manifests", daemon=True)
                    self.saver.start()
                self.nudge.notify()
                return
        self._save(job, pending=True)  # closing: nobody else will

    def _saver(self):
        while True:
            with self.lock:
                while not self.unsaved and not self.closed.is_set():
                    self.nudge.wait()
                if self.closed.is_set():
                    return  # close() writes what is left
                jobs = list(self.unsaved)
            started = time.monotonic()
            for job in jobs:
                self._save(job, pending=True)
            # Longer apart when writing is slow (a busy disk): the saver works at most a fifth of the time.
            self.closed.wait(max(SAVE_EVERY, 4 * (time.monotonic() - started)))

    def _save(self, job, status=None, pending=False):
        """Brings the manifest up to date with the job and writes it whole; with `pending`, only when it
        still lags and the job has not ended."""
        with self.saving:
            self._write_manifest(job, status, pending)

    def _write_manifest(self, job, status, pending=False):
        with self.lock:
            if pending and (job not in self.unsaved or job.status.finished):
                self.unsaved.discard(job)
                return
            self.unsaved.discard(job)
            by_id = {t.clip.id: t for t in job.tasks if t.clip}
            for entry in job.manifest.clips:
                task = by_id.get(entry.clip.id)
                if task is not None:
                    entry.status = Status.CANCELLED if task.status == Status.QUEUED and job.cancelled else task.status
                    entry.error = task.error
                    entry.worker = task.worker
                    if task.kind == "proxy":
                        entry.outputs = [task.final] if task.status == Status.DONE else []
            if job.kind == "proxy":
                job.outputs = [t.final for t in job.tasks if t.status == Status.DONE]
            else:
                job.outputs = job.manifest.outputs = list(job.tasks[-1].outputs)
            # A late save of a task's end must not undo the job's end.
            job.manifest.status = status or job.finishing or job.status
        try:
            # Outside the engine's lock: the manifest changes only under `saving`, which is held here.
            files.write_json(os.path.join(job.run_dir, MANIFEST), job.manifest.to_json())
        except (OSError, ValueError) as error:
            self.log("cannot write the manifest of %s: %s" % (job.run_dir, error))

    # ---- what the page sees (request thread) ----
    def summaries(self, most=None):
        """Every job as the page shows it, newest first; with `most`, each lists at most that many clips
        and outputs (its counts still count every clip)."""
        with self.lock:
            return [summary(j, most) for j in reversed(list(self.jobs.values()))]

    def summary_of(self, job, most=None):
        with self.lock:
            return summary(job, most)

    def clips_of(self, job, start, stop):
        """(the job's clips from `start` to `stop` as its summary lists them, how many it has)."""
        with self.lock:
            entries = clip_entries(job)
            return clip_items(job, entries[start:stop]), len(entries)


def failure_message(job, failed):
    first = failed[0]
    where = first.clip.name + ": " if first.clip else ""
    counted = [t for t in failed if t.clip]
    total = len([t for t in job.tasks if t.clip])
    return ("%d of %d clips failed. " % (len(counted), total) if counted else "") + where + (first.error or "failed")


def clip_entries(job):
    """A saved run's clips from its manifest, a job's from its tasks: each with its status."""
    return job.manifest.clips if job.loaded else [t for t in job.tasks if t.clip]


def clip_items(job, entries):
    if job.loaded:
        return [{"clip": c.clip.id, "name": c.clip.name, "status": c.status.value, "error": c.error,
                 "progress": 1.0 if c.status == Status.DONE else 0.0, "note": c.clip.note} for c in entries]
    return [{"clip": t.clip.id, "name": t.clip.name, "status": t.status.value,
             "progress": round(1.0 if t.status == Status.DONE else t.progress, 3), "error": t.error,
             "note": t.clip.note} for t in entries]


def summary(job, most=None):
    """The job as the page shows it, its first `most` clips and outputs (all of them when None); call
    with the engine's lock held."""
    total = sum(t.weight for t in job.tasks)
    done = sum(t.weight * (1.0 if t.status == Status.DONE else t.progress) for t in job.tasks)
    progress = 1.0 if job.status == Status.DONE else done / total if total else 0.0
    speeds = [t.speed for t in job.tasks if t.status == Status.RUNNING and t.speed]
    eta = None
    if job.status == Status.RUNNING and job.started and progress > 0.01:
        eta = round((time.monotonic() - job.started) * (1 - progress) / progress, 1)
    statuses = [e.status for e in clip_entries(job)]
    items = clip_items(job, clip_entries(job)[:most])
    counts = {"total": len(statuses), "done": statuses.count(Status.DONE),
              "failed": sum(1 for s in statuses if s in (Status.FAILED, Status.UNFINISHED))}
    outputs = list(job.outputs[:most])
    return {"job": job.id, "counts": counts, "kind": job.kind, "profile": job.profile.get("name"),
            "name": job.manifest.name, "status": job.status.value, "progress": round(min(max(progress, 0.0), 1.0), 4),
            "speed": round(sum(speeds), 2) if speeds else None, "eta": eta, "error": job.error,
            "run_dir": job.run_dir, "loaded": job.loaded, "clips": items, "outputs": outputs,
            "outputs_total": len(job.outputs), "reports": reports.by_kind(job.manifest.reports),
            "created": job.manifest.created, "output_folder": job.out_dir, "timing": output_timing(job, outputs)}


def output_timing(job, outputs):
    """output path -> [start timecode or None, frames per second] for `outputs`: what the player counts
    timecode from. A proxy keeps its clip's timecode; a review movie runs from zero at the rate its
    segments were made at."""
    if job.kind != "proxy":
        fps = job.manifest.clips[0].clip.fps if job.manifest.clips else None
        return {p: [None, fps] for p in outputs}
    wanted = set(outputs)
    return {p: [media.timecode_or_none(c.clip.timecode), c.clip.fps] for c in job.manifest.clips
            for p in c.outputs if p in wanted}
