"""Background jobs: each batch of proxies or dailies is a job with one task per clip, run by a small pool
of worker threads (about one ffmpeg per core), so that a request that starts or cancels one is answered
at once. Every job is kept as a run folder with a manifest that a later launch can load and retry."""

import collections
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

from . import files, media

MANIFEST = "manifest.json"
MANIFEST_VERSION = 1
# Below this much free space a job is refused before it starts: ffmpeg would stop part-way.
MIN_FREE_BYTES = 64 * 1024 * 1024
LOG_TAIL = 16384
FINISHED = ("done", "failed", "cancelled")


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-") or "run"


def write_json_atomic(path, value, ensure_ascii=False):
    files.write_json(path, value, ensure_ascii=ensure_ascii)


remove_quietly = files.remove_quietly


def plain_temp_dir():
    """A scratch folder whose path needs no escaping inside an ffmpeg filter graph."""
    base = tempfile.gettempdir()
    if not media.PLAIN_PATH.match(base):
        base = "/tmp"
    return tempfile.mkdtemp(prefix="vellora-", dir=base)


class Task:
    def __init__(self, job, clip, kind, weight):
        self.job = job
        self.clip = clip
        self.kind = kind  # "proxy", "segment" or "finish"
        self.weight = max(weight, 0.1)
        self.status = "queued"
        self.progress = 0.0
        self.speed = None
        self.error = None
        self.proc = None
        self.temp = None
        self.final = None
        self.outputs = []


class Job:
    def __init__(self, job_id, kind, profile, run_dir, out_dir, manifest, clips):
        self.id = job_id
        self.kind = kind
        self.profile = profile
        self.run_dir = run_dir
        self.out_dir = out_dir
        self.manifest = manifest
        self.clips = clips  # the clips this job works on, in order
        self.tasks = []
        self.status = "queued"
        self.error = None
        self.cancelled = False
        self.created = time.monotonic()
        self.started = None
        self.finished = None
        self.scratch = None
        self.outputs = []  # finished files, in order
        self.loaded = False  # shown from a saved run, not run in this launch
        self.finishing = False
        self.manifest_lock = threading.Lock()


def new_manifest(name, kind, profile, output_dir, out_dir, clips):
    sources = []
    for clip in clips:
        folder = os.path.dirname(clip["path"])
        if folder not in sources:
            sources.append(folder)
    return {
        "version": MANIFEST_VERSION,
        "name": name,
        "kind": kind,
        "created": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "profile": profile,
        "output_dir": output_dir,
        "output_folder": out_dir,
        "sources": sources,
        "status": "queued",
        "clips": [dict(clip, status="queued", error=None, outputs=[]) for clip in clips],
        "outputs": [],
    }


def read_manifest(run_dir):
    """(manifest, None), or (None, why) for a folder without a readable manifest."""
    path = os.path.join(run_dir, MANIFEST)
    try:
        value = files.read_json(path)
    except FileNotFoundError:
        return None, "That folder holds no saved run."
    except (OSError, ValueError) as error:
        return None, "The run's manifest cannot be read: %s" % error
    if not isinstance(value, dict) or value.get("version") != MANIFEST_VERSION or value.get("kind") not in (
            "proxy", "dailies") or not isinstance(value.get("clips"), list) or not isinstance(value.get("profile"), dict):
        return None, "The run's manifest is not one this version understands."
    clips = []
    for entry in value["clips"]:
        if (isinstance(entry, dict) and isinstance(entry.get("path"), str) and isinstance(entry.get("id"), str)
                and isinstance(entry.get("name"), str)):
            entry.setdefault("outputs", [])
            if entry.get("status") not in ("done", "failed", "cancelled"):
                # Queued or running when the last launch ended: it never finished.
                entry["status"] = "unfinished"
            clips.append(entry)
    value["clips"] = clips
    if not isinstance(value.get("outputs"), list):
        value["outputs"] = []
    return value, None


class Runner:
    """The job list and the worker pool. Every field is guarded by `lock`; ffmpeg runs outside it."""

    def __init__(self, workers, log):
        self.log = log
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        self.queue = collections.deque()
        self.jobs = collections.OrderedDict()  # job id -> Job, oldest first
        self.counter = 0
        self.closing = False
        self.threads = [threading.Thread(target=self._work, name="vellora-worker-%d" % i, daemon=True)
                        for i in range(max(1, workers))]
        for thread in self.threads:
            thread.start()

    # ---- starting jobs (request thread) ----
    def next_id(self):
        with self.lock:
            self.counter += 1
            return "j%d" % self.counter

    def create_run(self, run_root, output_dir, kind, profile, clips):
        """Makes the run folder and the job's output folder and writes the first manifest."""
        stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M")
        base = "%s-%s-%s" % (stamp, "proxies" if kind == "proxy" else "dailies", slug(profile["name"]))
        name = base
        for n in range(2, 1000):
            if not os.path.exists(os.path.join(run_root, name)) and not os.path.exists(os.path.join(output_dir, name)):
                break
            name = "%s-%d" % (base, n)
        run_dir = os.path.join(run_root, name)
        out_dir = os.path.join(output_dir, name)
        os.mkdir(run_dir)
        files.make_folder(out_dir)
        manifest = new_manifest(name, kind, profile, output_dir, out_dir, clips)
        write_json_atomic(os.path.join(run_dir, MANIFEST), manifest)
        return run_dir, out_dir, manifest

    def start(self, kind, profile, run_dir, out_dir, manifest, clips):
        job = Job(self.next_id(), kind, profile, run_dir, out_dir, manifest, clips)
        job.scratch = plain_temp_dir()
        if kind == "proxy":
            # Names finished by an earlier attempt of this run stay theirs: a retry never overwrites them.
            mine = {c["id"] for c in clips}
            used = {os.path.splitext(os.path.basename(p))[0].lower() for c in manifest["clips"]
                    if c["id"] not in mine for p in c.get("outputs", []) if isinstance(p, str)}
            for clip in clips:
                task = Task(job, clip, "proxy", clip["duration"])
                stem = os.path.splitext(clip["name"])[0] or "clip"
                name, n = stem, 2
                while name.lower() in used:
                    name, n = "%s_%d" % (stem, n), n + 1
                used.add(name.lower())
                ext = profile["container"]
                task.final = os.path.join(out_dir, "%s.%s" % (name, ext))
                task.temp = os.path.join(out_dir, ".%s.partial.%s" % (name, ext))
                job.tasks.append(task)
        else:
            seg_dir = os.path.join(out_dir, ".segments")
            files.make_folder(seg_dir)
            for index, clip in enumerate(clips):
                task = Task(job, clip, "segment", clip["duration"] + profile["slate_seconds"])
                task.final = os.path.join(seg_dir, "%04d.mov" % index)
                task.temp = os.path.join(seg_dir, ".%04d.partial.mov" % index)
                job.tasks.append(task)
            finish = Task(job, None, "finish", max(1.0, 0.05 * sum(t.weight for t in job.tasks)))
            finish.final = os.path.join(out_dir, "%s.%s" % (manifest["name"], profile["container"]))
            finish.temp = os.path.join(out_dir, ".%s.partial.%s" % (manifest["name"], profile["container"]))
            job.tasks.append(finish)
        with self.lock:
            self.jobs[job.id] = job
            self.queue.extend(t for t in job.tasks if t.kind != "finish")
            self.wake.notify_all()
        self._save(job)
        return job

    def add_loaded(self, manifest, run_dir):
        """A saved run shown as a finished job: its outputs can be played, its failures retried."""
        job = Job(self.next_id(), manifest["kind"], manifest["profile"], run_dir, manifest.get("output_folder"),
                  manifest, [])
        job.loaded = True
        statuses = [c["status"] for c in manifest["clips"]]
        job.status = "done" if statuses and all(s == "done" for s in statuses) and (
            manifest["kind"] == "proxy" or manifest.get("status") == "done") else "failed"
        if job.status == "failed":
            left = sum(1 for s in statuses if s != "done")
            job.error = "%d of %d clips did not finish; retry to make them." % (left, len(statuses)) if left else \
                "The review movie was not finished; retry to make it."
        job.outputs = [p for p in manifest.get("outputs", []) if isinstance(p, str)]
        if manifest["kind"] == "proxy":
            job.outputs = [p for c in manifest["clips"] for p in c.get("outputs", []) if isinstance(p, str)]
        job.finished = time.monotonic()
        with self.lock:
            # Opening the same run again shows it once.
            for old in [j for j in self.jobs.values() if j.loaded and j.run_dir == run_dir]:
                del self.jobs[old.id]
            self.jobs[job.id] = job
        return job

    def forget_loaded(self, job):
        with self.lock:
            if job.loaded:
                self.jobs.pop(job.id, None)

    def cancel(self, job_id):
        with self.lock:
            job = self.jobs.get(job_id)
            if job is None:
                return None, "No such job."
            if job.status in FINISHED:
                return job, "That job has already finished."
            job.cancelled = True
            running = [t.proc for t in job.tasks if t.proc is not None]
            queued = [t for t in job.tasks if t.status == "queued"]
            for task in queued:
                task.status = "cancelled"
            self.queue = collections.deque(t for t in self.queue if t.job is not job)
            busy = any(t.status == "running" for t in job.tasks)
        for proc in running:
            try:
                proc.kill()
            except OSError:
                pass
        if not busy:
            # No worker holds a task of this job: nobody else will finish it.
            self._finish_job(job)
        return job, None

    def close(self):
        """Stops every job (the backend is ending): nothing half-written is left under a final name."""
        with self.lock:
            self.closing = True
            ids = [j.id for j in self.jobs.values() if j.status not in FINISHED]
            self.wake.notify_all()
        for job_id in ids:
            self.cancel(job_id)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            with self.lock:
                if all(j.status in FINISHED for j in self.jobs.values()):
                    return
            time.sleep(0.02)

    # ---- the workers ----
    def _work(self):
        while True:
            with self.lock:
                while not self.queue and not self.closing:
                    self.wake.wait()
                if self.closing and not self.queue:
                    return
                task = self.queue.popleft()
                job = task.job
                if job.cancelled or task.status != "queued":
                    continue
                task.status = "running"
                if job.status == "queued":
                    job.status = "running"
                    job.started = time.monotonic()
            try:
                self._run(task)
            except Exception as error:  # a task never takes its worker down with it
                self.log("task failed: %r" % error)
                with self.lock:
                    task.status, task.error = "failed", "Internal error: %s" % error
            self._task_ended(task)

    def _run(self, task):
        job = task.job
        if task.kind == "proxy":
            name_file = None
            if job.profile.get("burn_in"):
                name_file = os.path.join(job.scratch, "%s.txt" % media.clip_id_for(task.clip["path"]))
                files.write_text(name_file, task.clip["name"])
            command = media.proxy_command(task.clip, job.profile, task.temp, name_file)
            self._ffmpeg(task, command, task.clip["duration"])
        elif task.kind == "segment":
            slate_file = os.path.join(job.scratch, "slate-%s.txt" % os.path.basename(task.final).split(".")[0])
            created = job.manifest.get("created", "")[:10]
            files.write_text(slate_file, "%s\nTC %s\n%s" % (task.clip["name"], task.clip.get("timecode") or "--:--:--:--",
                                                             created))
            rate = media.rate_or_default(job.clips[0])
            command = media.segment_command(task.clip, job.profile, task.temp, slate_file,
                                            job.profile["slate_seconds"], rate)
            self._ffmpeg(task, command, task.clip["duration"] + job.profile["slate_seconds"])
        else:
            self._finish_dailies(task)

    def _ffmpeg(self, task, command, duration):
        """Runs one ffmpeg with -progress on standard output; leaves the result under task.final only
        when it finished whole, and no partial file when it did not."""
        job = task.job
        log_path = os.path.join(job.scratch, "ffmpeg-%d.log" % id(task))
        with open(log_path, "wb") as err:
            with self.lock:
                if job.cancelled:
                    task.status = "cancelled"
                    return
                try:
                    task.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                 stderr=err)
                except OSError as error:
                    task.status, task.error = "failed", "ffmpeg cannot run: %s" % error.strerror
                    return
            for raw in task.proc.stdout:
                key, _, value = raw.decode("ascii", "replace").strip().partition("=")
                if key in ("out_time_us", "out_time_ms"):
                    seconds = media.finite(value, 0.0) / 1e6
                    with self.lock:
                        task.progress = max(task.progress, min(0.999, seconds / duration if duration else 0))
                elif key == "speed":
                    speed = media.finite(value.rstrip("x").strip())
                    with self.lock:
                        task.speed = speed if speed and speed > 0 else task.speed
            code = task.proc.wait()
        with self.lock:
            task.proc = None
            cancelled = job.cancelled
        if cancelled or code != 0:
            remove_quietly(task.temp)
            with self.lock:
                if cancelled:
                    task.status = "cancelled"
                else:
                    task.status = "failed"
                    task.error = self._log_error(log_path, task) or "ffmpeg stopped with status %d." % code
            return
        try:
            files.replace(task.temp, task.final)
        except OSError as error:
            remove_quietly(task.temp)
            with self.lock:
                task.status, task.error = "failed", "The finished file cannot be put in place: %s" % error.strerror
            return
        with self.lock:
            task.status, task.progress = "done", 1.0

    def _log_error(self, log_path, task):
        try:
            with open(log_path, "rb") as f:
                f.seek(max(0, os.path.getsize(log_path) - LOG_TAIL))
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return None
        names = [task.temp, task.final] + ([task.clip["path"]] if task.clip else [])
        return media.error_from_output(text, names)

    def _finish_dailies(self, task):
        """Joins the segments into the review movie and makes the contact sheet."""
        job = task.job
        segments = [t.final for t in job.tasks if t.kind == "segment"]
        list_file = os.path.join(job.scratch, "segments.txt")
        files.write_text(list_file, "".join(media.concat_list_line(p) for p in segments))
        total = sum(t.clip["duration"] for t in job.tasks if t.kind == "segment") + \
            job.profile["slate_seconds"] * len(segments)
        self._ffmpeg(task, media.concat_command(list_file, task.temp, job.profile["container"]), total)
        if task.status != "done":
            return
        movie = task.final
        images, labels = [], []
        for index, clip in enumerate(job.clips):
            image = os.path.join(job.scratch, "thumb-%04d.jpg" % index)
            if media.run_quick(media.thumbnail_command(clip, image)) is None:
                label = os.path.join(job.scratch, "label-%04d.txt" % index)
                files.write_text(label, clip["name"])
                images.append(image)
                labels.append(label)
        sheet = os.path.join(job.out_dir, "%s-contact-sheet.jpg" % job.manifest["name"])
        sheet_temp = os.path.join(job.out_dir, ".%s-contact-sheet.partial.jpg" % job.manifest["name"])
        problem = media.run_quick(media.contact_sheet_command(images, labels, sheet_temp)) if images else \
            "No thumbnails could be made."
        with self.lock:
            task.outputs = [movie]
        if problem is None:
            try:
                files.replace(sheet_temp, sheet)
                with self.lock:
                    task.outputs.append(sheet)
            except OSError as error:
                problem = error.strerror
        if problem is not None:
            remove_quietly(sheet_temp)
            self.log("contact sheet not made: %s" % problem)
        shutil.rmtree(os.path.dirname(segments[0]), ignore_errors=True)

    def _task_ended(self, task):
        job = task.job
        with self.lock:
            finish = None
            if task.kind == "segment" and not job.cancelled:
                segments = [t for t in job.tasks if t.kind == "segment"]
                if all(t.status in FINISHED for t in segments):
                    finish = job.tasks[-1]
                    if all(t.status == "done" for t in segments):
                        self.queue.appendleft(finish)
                        self.wake.notify()
                    else:
                        finish.status = "failed"
                        finish.error = "Not every clip could be prepared."
            everything = all(t.status in FINISHED for t in job.tasks)
        self._save(job)
        if everything:
            self._finish_job(job)

    def _finish_job(self, job):
        with self.lock:
            if job.status in FINISHED or job.finishing:
                return
            job.finishing = True
            failed = [t for t in job.tasks if t.status == "failed"]
            status = "cancelled" if job.cancelled else "failed" if failed else "done"
        # Files are tidied before the job is shown as ended, so whoever sees the end sees them gone.
        shutil.rmtree(job.scratch, ignore_errors=True)
        if status != "done" and job.kind == "dailies":
            shutil.rmtree(os.path.join(job.out_dir, ".segments"), ignore_errors=True)
        with self.lock:
            if failed and not job.cancelled:
                first = failed[0]
                where = first.clip["name"] + ": " if first.clip else ""
                counted = [t for t in failed if t.clip]
                job.error = ("%d of %d clips failed. " % (len(counted), len([t for t in job.tasks if t.clip]))
                             if counted else "") + where + (first.error or "failed")
            for task in job.tasks:
                if task.status == "queued":
                    task.status = "cancelled"
        self._save(job, status)
        with self.lock:
            job.finished = time.monotonic()
            job.status = status
        self.log("job %s %s" % (job.id, status))

    def _save(self, job, status=None):
        """Brings the manifest up to date with the job and writes it whole."""
        with job.manifest_lock:
            with self.lock:
                by_id = {t.clip["id"]: t for t in job.tasks if t.clip}
                for entry in job.manifest["clips"]:
                    task = by_id.get(entry["id"])
                    if task is None:
                        continue
                    entry["status"] = task.status if task.status != "queued" or not job.cancelled else "cancelled"
                    entry["error"] = task.error
                    if task.kind == "proxy":
                        entry["outputs"] = [task.final] if task.status == "done" else []
                outputs = []
                if job.kind == "proxy":
                    outputs = [t.final for t in job.tasks if t.status == "done"]
                else:
                    outputs = list(job.tasks[-1].outputs)
                job.outputs = outputs
                if job.kind == "dailies":
                    job.manifest["outputs"] = outputs
                job.manifest["status"] = status or job.status
                snapshot = json.loads(json.dumps(job.manifest))
            try:
                write_json_atomic(os.path.join(job.run_dir, MANIFEST), snapshot)
            except (OSError, ValueError) as error:
                self.log("cannot write the manifest of %s: %s" % (job.run_dir, error))

    # ---- what the page sees (request thread) ----
    def summary(self, job):
        """The job as the page shows it; call with the lock held."""
        total = sum(t.weight for t in job.tasks)
        done = sum(t.weight * (1.0 if t.status == "done" else t.progress) for t in job.tasks)
        progress = done / total if total else (1.0 if job.status == "done" else 0.0)
        if job.status == "done":
            progress = 1.0
        speeds = [t.speed for t in job.tasks if t.status == "running" and t.speed]
        speed = round(sum(speeds), 2) if speeds else None
        eta = None
        if job.status == "running" and job.started and progress > 0.01:
            elapsed = time.monotonic() - job.started
            eta = round(elapsed * (1 - progress) / progress, 1)
        clip_tasks = [t for t in job.tasks if t.clip]
        items = [{"clip": t.clip["id"], "name": t.clip["name"], "status": t.status,
                  "progress": round(1.0 if t.status == "done" else t.progress, 3), "error": t.error}
                 for t in clip_tasks]
        if job.loaded:
            items = [{"clip": c["id"], "name": c["name"], "status": c["status"], "error": c.get("error"),
                      "progress": 1.0 if c["status"] == "done" else 0.0} for c in job.manifest["clips"]]
        counts = {"total": len(items), "done": sum(1 for i in items if i["status"] == "done"),
                  "failed": sum(1 for i in items if i["status"] in ("failed", "unfinished"))}
        return {
            "job": job.id,
            "counts": counts,
            "kind": job.kind,
            "profile": job.profile.get("name"),
            "name": job.manifest.get("name"),
            "status": job.status,
            "progress": round(min(max(progress, 0.0), 1.0), 4),
            "speed": speed,
            "eta": eta,
            "error": job.error,
            "run_dir": job.run_dir,
            "loaded": job.loaded,
            "clips": items,
            "outputs": list(job.outputs),
        }
