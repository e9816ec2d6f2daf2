"""Tasks on a Dask cluster (a render farm): the same tasks as the local runner, each run by `work.run` on
a worker that sees the shared storage, with the same report and done calls at the desktop.

Only a user who names a scheduler imports this module (and with it Dask). A worker offers one slot per
ffmpeg it may run as a resource named after the app's and Dask's versions, so a task only ever lands on a
worker that runs the same task code. Progress comes back as events on one topic; a job is stopped through
a Dask Event its tasks watch, since Dask cannot stop a task that is running. A worker that dies takes its
ffmpeg with it (processes.py) and the scheduler runs the task again elsewhere; each attempt writes its own
partial file, and the desktop removes whatever a lost attempt left when the task ends."""

import concurrent.futures
import os
import re
import threading
import time
import uuid

import distributed

from . import __version__, work
from .processes import Handle
from .records import Outcome, Status, Task

CONNECT_TIMEOUT = 5.0  # seconds: an unreachable scheduler is said within about this long
WATCH = 0.5  # seconds a task waits on its job's stop signal between looks at its own end
STEP = 0.1  # seconds between progress messages of one task (ffmpeg itself tells twice a second)
CLOSE_GRACE = 3.0  # seconds close() waits for stopped tasks to end on their workers
ENDINGS = 4  # threads that take ended tasks to the engine (which may make a picture of each)
PREFIX = "vellora-"


def slot_resource():
    """The resource a worker offers per ffmpeg slot; it names what must match for a task to run there."""
    return "%s%s-dask-%s" % (PREFIX, __version__, distributed.__version__)


class Unreachable(Exception):
    """The scheduler cannot be reached; the message names its address."""


# ---- on the worker ----

def attempt_name(temp):
    """This attempt's own partial file: a lost attempt's leftover never meets the next one's."""
    root, ext = os.path.splitext(temp)
    return "%s.%s%s" % (root, uuid.uuid4().hex[:8], ext)


def attempts_of(temp):
    """Every attempt's partial file of `temp` that is there now."""
    folder, name = os.path.split(temp)
    root, ext = os.path.splitext(name)
    pattern = re.compile(re.escape(root) + r"\.[0-9a-f]{8}" + re.escape(ext))
    try:
        return [os.path.join(folder, n) for n in os.listdir(folder) if pattern.fullmatch(n)]
    except OSError:
        return []


class Teller:
    """report(progress, speed) on a worker, sent to the desktop at most every STEP seconds with the
    latest of both."""

    def __init__(self, send):
        self.send = send
        self.progress = self.speed = None
        self.last = 0.0

    def __call__(self, progress, speed):
        if progress is not None:
            self.progress = progress
        if speed is not None:
            self.speed = speed
        now = time.monotonic()
        if now - self.last >= STEP:
            self.last = now
            self.send(kind="progress", progress=self.progress, speed=self.speed)


def _watch(event, handle, ended):
    while not ended.is_set():
        try:
            if event.wait(WATCH):
                break
        except Exception:  # the scheduler is gone: nobody is left to take the result
            break
    handle.stop()


def remote(value, key, topic, stop_name):
    """One task on a worker: its outcome as plain values, with the worker's name."""
    worker = distributed.get_worker()
    name = str(worker.name)

    def send(**message):
        worker.log_event(topic, dict(message, key=key))

    send(kind="start", worker=name)
    task = Task.from_json(value)
    task.temp = attempt_name(task.temp)
    handle, ended = Handle(), threading.Event()
    watcher = threading.Thread(target=_watch, args=(distributed.Event(stop_name), handle, ended), daemon=True)
    watcher.start()
    try:
        outcome = work.run(task, Teller(send), handle)
    finally:
        ended.set()
    return {"status": outcome.status.value, "error": outcome.error, "outputs": outcome.outputs, "worker": name}


# ---- at the desktop ----

class Entry:
    """A submitted task as the desktop follows it."""

    def __init__(self, task, report, done, key, back):
        self.task, self.report, self.done, self.key, self.back = task, report, done, key, back
        self.future = None
        self.started = False
        self.cancelled = False


def connect(address, security=None, timeout=CONNECT_TIMEOUT):
    """A Client of the scheduler at `address`; Unreachable, naming it, when there is none."""
    try:
        return distributed.Client(address, timeout=timeout, security=security, set_as_default=False,
                                  name="vellora-desktop")
    except (OSError, TimeoutError, ValueError, TypeError) as error:
        raise Unreachable("The farm's scheduler at %s cannot be reached: %s" % (address, error or "no answer")) \
            from None


class DaskExecutor:
    """Runs tasks on the farm behind the local runner's interface: submit, cancel, close, and refused()
    for a job whose paths no mapping covers."""

    def __init__(self, address, paths, log, security=None, timeout=CONNECT_TIMEOUT):
        self.address, self.paths, self.log = address, paths, log
        self.client = connect(address, security, timeout)
        self.slot = slot_resource()
        self.session = uuid.uuid4().hex[:12]
        # One topic for every desktop: the scheduler keeps a bounded log per topic, and a topic per
        # launch would keep one more each time. A desktop hears only its own tasks' keys.
        self.topic = "vellora-progress"
        self.lock = threading.Lock()
        self.entries = {}  # key -> Entry, while its future has not ended
        self.by_task = {}  # Task -> Entry
        self.stopped = set()  # jobs whose stop signal was given
        self.count = 0
        self.closing = False
        # Dask calls back on one thread: an engine that makes a picture of each ended clip must not hold
        # up the ends of the others.
        self.endings = concurrent.futures.ThreadPoolExecutor(ENDINGS, thread_name_prefix="vellora-farm-end")
        self.client.subscribe_topic(self.topic, self._heard)

    def stop_name(self, job):
        return "vellora-stop-%s-%s" % (self.session, job)

    def refused(self, clips, out_dir):
        return self.paths.problem(clips, out_dir)

    def _mapped(self, task):
        """(the task as a worker must see it, worker path -> desktop path of its outputs), or (None, why)."""
        value = task.to_json()
        moved = {}
        clips = [c for c in [task.clip] + task.clips if c is not None]
        for path in [task.final, task.temp, task.sheet] + list(task.parts) + [c.path for c in clips]:
            if path is not None:
                moved[path] = self.paths.to_worker(path)
                if moved[path] is None:
                    return None, "%s is outside every farm path mapping." % path
        for key in ("final", "temp", "sheet"):
            value[key] = moved.get(value[key])
        value["parts"] = [moved[p] for p in value["parts"]]
        for clip in ([value["clip"]] if value["clip"] else []) + value["clips"]:
            clip["path"] = moved[clip["path"]]
        return value, {moved[task.final]: task.final, moved.get(task.sheet): task.sheet}

    def submit(self, task, report, done, check=None, first=False):
        problem = check() if check else None
        value, back = self._mapped(task) if not problem else (None, problem)
        if value is None:
            done(task, Outcome(Status.FAILED, back))
            return
        with self.lock:
            if self.closing or task.job in self.stopped:
                entry = None
            else:
                self.count += 1
                key = "vellora-%s-%s-%d" % (self.session, task.job, self.count)
                entry = self.entries[key] = self.by_task[task] = Entry(task, report, done, key, back)
        if entry is None:
            done(task, Outcome(Status.CANCELLED))
            return
        try:
            entry.future = self.client.submit(remote, value, entry.key, self.topic, self.stop_name(task.job),
                                              key=entry.key, pure=False, resources={self.slot: 1},
                                              priority=1 if first else 0)
        except Exception as error:  # the client has closed: the scheduler is gone
            self._end(entry, Outcome(Status.FAILED, self.lost_message(error)))
            return
        entry.future.add_done_callback(self._later)

    def lost_message(self, error=None):
        return "The farm's scheduler at %s was lost%s; retry when it is back." % (
            self.address, ": %s" % error if error else "")

    def cancel(self, task):
        """Stops the task's job on every worker; a task not yet started ends at once. True when it was
        running."""
        with self.lock:
            entry = self.by_task.get(task)
            if entry is None:
                return False
            entry.cancelled = True
            give_signal = task.job not in self.stopped
            self.stopped.add(task.job)
            started = entry.started
        if give_signal:
            self._signal(task.job)
        if started:
            return True
        if entry.future is not None:  # else it is being handed over now, and will find its job stopped
            entry.future.cancel()
        self._end(entry, Outcome(Status.CANCELLED))
        return False

    def _signal(self, job):
        try:
            distributed.Event(self.stop_name(job), client=self.client).set()
        except Exception as error:  # a lost scheduler ends every task anyway
            self.log("farm: cannot stop job %s: %r" % (job, error))

    def _heard(self, event):
        """A task's message from its worker (the client's own thread)."""
        _, message = event
        if not isinstance(message, dict):
            return
        with self.lock:
            entry = self.entries.get(message.get("key"))
            if entry is None:
                return
            if message.get("kind") == "start":
                entry.started = True
        if message.get("kind") == "start":
            entry.report(entry.task, None, None)
        else:
            entry.report(entry.task, message.get("progress"), message.get("speed"))

    def _later(self, future):
        try:
            self.endings.submit(self._ended, future)
        except RuntimeError:  # closed: close() ends what is left
            pass

    def _ended(self, future):
        """The future has ended (a thread of `endings`)."""
        with self.lock:
            entry = self.entries.get(future.key)
        if entry is not None:
            self._end(entry, self._outcome(entry, future))

    def _outcome(self, entry, future):
        try:
            if future.status == "finished":
                result = future.result()
                return Outcome(Status(result["status"]), result["error"],
                               [entry.back.get(p) or self.paths.to_desktop(p) for p in result["outputs"]],
                               worker=result["worker"])
            if future.status == "error":
                error = future.exception()
                if isinstance(error, distributed.KilledWorker):
                    return Outcome(Status.FAILED, "The farm lost this clip's worker %d times (the last: %s); it "
                                   "is not tried again." % (error.allowed_failures + 1, _worker_name(error)))
                return Outcome(Status.FAILED, "On the farm: %s" % error)
        except Exception as error:  # the result could not be fetched: the scheduler or worker went
            return Outcome(Status.CANCELLED) if entry.cancelled else Outcome(Status.FAILED, self.lost_message(error))
        return Outcome(Status.CANCELLED) if entry.cancelled else Outcome(Status.FAILED, self.lost_message())

    def _end(self, entry, outcome):
        """done() once per task, after its lost attempts' partial files are gone."""
        with self.lock:
            if self.entries.pop(entry.key, None) is None:
                return
        for leftover in attempts_of(entry.task.temp):
            work.files.remove_quietly(leftover)
        if entry.future is not None:
            entry.future.release()
        # Still found by a cancel while its end is recorded, so that the job's end waits for this one.
        try:
            entry.done(entry.task, outcome)
        finally:
            with self.lock:
                self.by_task.pop(entry.task, None)

    def close(self, grace=CLOSE_GRACE):
        """Stops every job: running tasks are told to stop and given `grace` seconds; the rest end
        cancelled."""
        with self.lock:
            self.closing = True
            for entry in self.entries.values():
                entry.cancelled = True
            jobs = {e.task.job for e in self.entries.values()} - self.stopped
            self.stopped |= jobs
        for job in jobs:
            self._signal(job)
        deadline = time.monotonic() + grace
        for entry in list(self.entries.values()):
            if entry.future is not None and entry.started:
                try:
                    distributed.wait([entry.future], timeout=max(0.1, deadline - time.monotonic()))
                except Exception:
                    pass
        for entry in list(self.entries.values()):
            if entry.future is not None and entry.future.done():
                self._ended(entry.future)  # its own end, whichever thread gets there first
            else:
                self._end(entry, Outcome(Status.CANCELLED))
        self.endings.shutdown(wait=True)
        self.client.close()

    def workers(self):
        """Every worker the scheduler knows: name, slots, and why it is not used (None when it is)."""
        try:
            found = self.client.scheduler_info().get("workers", {})
        except Exception:
            found = {}
        listed = []
        for address, info in sorted(found.items()):
            resources = info.get("resources") or {}
            problem = None
            if self.slot not in resources:
                other = [r for r in resources if r.startswith(PREFIX)]
                problem = ("runs %s, this desktop %s" % (other[0][len(PREFIX):], self.slot[len(PREFIX):]) if other
                           else "not started with vellora-worker")
            listed.append({"name": str(info.get("name", address)), "address": address,
                           "slots": int(resources.get(self.slot, 0) or info.get("nthreads", 0)), "problem": problem})
        return listed

    @property
    def connected(self):
        return self.client.status == "running"


def _worker_name(error):
    worker = getattr(error, "last_worker", None)
    return str(getattr(worker, "name", None) or getattr(worker, "address", "unknown"))
