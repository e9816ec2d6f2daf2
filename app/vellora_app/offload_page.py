"""The page's offload: one offload at a time, run on a thread of its own, to destinations the user
chose through the host's folder chooser in this session; the page polls its progress and failures."""

import os
import threading

from . import protocol
from .protocol import Action, Arg

# The offload engine (hashing, ASC MHL, XML) is loaded when the first offload starts: most sessions
# never offload, and the backend's start is part of what the user waits for at launch.

MOST_DESTINATIONS = 3
BUDGET = protocol.MAX_REPLY_BYTES // 2  # for the failure list; the rest of the reply is small
CLOSE_WAIT = 10.0  # seconds a closing backend waits for a cancelled offload to clean up


class Offloads:
    def __init__(self, grants, log):
        self.grants, self.log = grants, log
        self.job = self.thread = self.error = None
        self.count = 0

    def running(self):
        return self.thread is not None and self.thread.is_alive()

    def start(self, source, destinations):
        if self.running():
            return {"ok": False, "error": "An offload is running already."}
        source = os.path.expanduser(source.strip())
        if not os.path.isabs(source):
            return {"ok": False, "error": "Type the full path of the card or folder to offload (starting with /)."}
        if not 1 <= len(destinations) <= MOST_DESTINATIONS:
            return {"ok": False, "error": "Choose one to %d destinations." % MOST_DESTINATIONS}
        for destination in destinations:
            if not self.grants.was_granted(destination):
                return {"ok": False, "error": "%s was not chosen as a folder in this session; add it with "
                                              "Add destination…" % destination}
        from . import offload as offloads
        job = offloads.Offload(source, destinations)
        try:
            job.check()
        except offloads.OffloadError as error:
            text = str(error)
            return {"ok": False, "error": text[:1].upper() + text[1:] + "."}
        self.count += 1
        self.job, self.error = job, None
        self.thread = threading.Thread(target=self._run, args=(job,), name="offload", daemon=True)
        self.thread.start()
        self.log("offload o%d started: %s to %d destination(s)" % (self.count, job.source, len(destinations)))
        return {"ok": True, "offload": "o%d" % self.count, "copy": job.destinations[0].root}

    def _run(self, job):
        try:
            report = job.run()
            ended = "every file verified" if report["ok"] else "not every file verified"
            self.log("offload o%d ended: %s" % (self.count, ended))
        except Exception as error:  # the page hears of it; the backend goes on
            self.error = "The offload stopped: %s" % error
            self.log("offload o%d failed: %r" % (self.count, error))

    def state(self):
        job = self.job
        if job is None:
            return {"ok": True, "offload": None}
        reply = job.progress()
        failures = [{"destination": None, "path": path, "reason": why} for path, why in list(job.problems)]
        for destination in job.destinations:
            failures += [{"destination": destination.folder, "path": r.rel, "reason": r.reason}
                         for r in list(destination.results.values()) if r.status == "failed"]
            if destination.history_error:
                failures.append({"destination": destination.folder, "path": None, "reason": destination.history_error})
        kept, _ = protocol.fit(failures, BUDGET)
        finished = reply["finished"] and not self.running()
        reply.update(ok=True, offload="o%d" % self.count, failures=kept, failures_more=len(failures) - len(kept),
                     finished=finished, verified=finished and job.ok(), error=self.error,
                     copy=job.destinations[0].root)
        return reply

    def cancel(self):
        if not self.running():
            return {"ok": False, "error": "No offload is running."}
        self.job.cancel()
        return {"ok": True}

    def close(self):
        if self.running():
            self.job.cancel()
            self.thread.join(CLOSE_WAIT)


def actions(offloads_):
    folder = Arg((str,), check=lambda p: bool(p.strip()) and "\0" not in p,
                 message="Type the path of the card or folder to offload.")
    destinations = Arg((list,), check=lambda items: all(isinstance(i, str) and i.startswith("/") for i in items),
                       message="Choose one to %d destinations." % MOST_DESTINATIONS)
    return {
        "offload_start": Action(offloads_.start, {"source": folder, "destinations": destinations}),
        "offload_state": Action(offloads_.state),
        "offload_cancel": Action(offloads_.cancel),
    }
