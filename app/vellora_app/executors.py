"""Where the page's jobs run: on this machine, or on the farm while the settings name a scheduler. The
farm's module (and Dask with it) is imported only once a scheduler is named, and its client is made on a
thread of its own, so a request never waits on the network except when a job is about to start."""

import threading

from . import mounts
from .records import FarmSettings, Outcome, Status

CONNECT_WAIT = 8.0  # seconds a job's start waits for a connection under way (the client gives up at 5)


class Switch:
    """The executor interface over the local runner and the farm: a task goes to the farm when a scheduler
    is set (and fails with why when it cannot be reached), else to this machine; cancel goes to whichever
    runs it."""

    def __init__(self, local, log):
        self.local, self.log = local, log
        self.lock = threading.Lock()
        self.settings = FarmSettings()
        self.farm = None  # the farm's executor while connected
        self.error = None  # why the farm is not connected
        self.attempt = None  # threading.Event of the connection under way, set when it ends
        self.owner = {}  # task -> the executor it was given to
        self.closed = False

    def configure(self, settings):
        """Takes new farm settings: the old farm's client closes (its running tasks are stopped) and a new
        one connects in the background."""
        with self.lock:
            old, self.farm, self.settings, self.error = self.farm, None, settings, None
            attempt = self.attempt = threading.Event() if settings.scheduler and not self.closed else None
        if old is not None:
            threading.Thread(target=old.close, name="vellora-farm-close", daemon=True).start()
        if attempt is not None:
            threading.Thread(target=self._connect, args=(settings, attempt), name="vellora-farm-connect",
                             daemon=True).start()

    def _connect(self, settings, attempt):
        try:
            from . import farm
            made = farm.DaskExecutor(settings.scheduler, mounts.PathMap(settings.mappings), self.log,
                                     security=settings.dask_security())
            error = None
        except ImportError:
            made, error = None, "The farm needs Dask distributed: install the python3-distributed package."
        except Exception as problem:  # Unreachable, or TLS settings Dask refuses
            made, error = None, str(problem)
        with self.lock:
            current = self.attempt is attempt and not self.closed
            if current:
                self.farm, self.error = made, error
        if made is not None and not current:
            made.close()
        if error:
            self.log("farm: %s" % error)
        attempt.set()

    def ready(self):
        """(the farm, None) once connected, or (None, why). Reconnects to a scheduler that was lost."""
        with self.lock:
            settings, farm, attempt = self.settings, self.farm, self.attempt
        if farm is not None and not farm.connected:
            self.configure(settings)
            with self.lock:
                attempt = self.attempt
        if attempt is not None:
            attempt.wait(CONNECT_WAIT)
        with self.lock:
            if self.farm is not None:
                return self.farm, None
            return None, self.error or "The farm's scheduler at %s is still being reached." % settings.scheduler

    def refused(self, clips, out_dir):
        if not self.settings.scheduler:
            return self.local.refused(clips, out_dir)
        farm, why = self.ready()
        return why if farm is None else farm.refused(clips, out_dir)

    def submit(self, task, report, done, check=None, first=False):
        with self.lock:
            farm = self.farm
            executor = self.local if not self.settings.scheduler else farm
            why = self.error or "The farm's scheduler at %s is not connected." % self.settings.scheduler
            if executor is not None:
                self.owner[task] = executor

        def ended(task, outcome):
            # Its executor still owns it while its end is recorded, so a cancel meanwhile is its own.
            try:
                done(task, outcome)
            finally:
                with self.lock:
                    self.owner.pop(task, None)

        if executor is None:
            done(task, Outcome(Status.FAILED, why))
        else:
            executor.submit(task, report, ended, check, first)

    def cancel(self, task):
        with self.lock:
            executor = self.owner.get(task)
        return executor.cancel(task) if executor is not None else False

    def close(self):
        with self.lock:
            self.closed = True
            farm, self.farm = self.farm, None
        self.local.close()
        if farm is not None:
            farm.close()

    def state(self):
        """The farm as the page shows it."""
        with self.lock:
            settings, farm, error, attempt = self.settings, self.farm, self.error, self.attempt
        value = {"scheduler": settings.scheduler, "mappings": settings.to_json()["mappings"], "connected": False,
                 "connecting": attempt is not None and not attempt.is_set(), "error": error, "workers": []}
        if farm is not None:
            value["connected"] = farm.connected
            value["workers"] = farm.workers()
            if not value["connected"]:
                value["error"] = farm.lost_message()
        return value
