"""The page's actions and the host's requests, each a short handler over the engine, the scans, the
grants and the stored files. `host_table()` and `page_table()` give them to the line protocol with
their argument shapes."""

import os
import shutil
import threading

from . import __version__, engine as engines, files, looks, media, processes, profiles as profile_records, protocol
from . import reports, stores
from .grants import is_strictly_inside
from .protocol import Action, Arg
from . import mounts
from . import offload_page
from .records import BadRecord, FarmSettings, Status

MAX_CLIPS_PER_JOB = 2000
STATE_JOBS = 30  # the most recent jobs shown in "state"
# Clips and outputs listed for each job in "state", running or not: polled every second, its reply stays
# small whatever a job's size; the run view asks for the whole list a page at a time ("job_clips").
STATE_CLIPS = 20
RUN_CLIPS = 200  # listed with a run just opened
JOB_CLIPS_PAGE = 1000  # clips per "job_clips" reply at most
LAST_RUNS = 12  # runs of earlier launches listed again at start
OPENER_TIMEOUT = 2.0  # seconds for the desktop to say what opens folders
SCAN_WAIT = 0.3  # seconds a "scan" request waits for a small folder before answering
LIST_PAGE = 1000  # listing entries per reply unless the page asks for fewer
BUDGET = protocol.MAX_REPLY_BYTES // 2  # for the one long list of a reply; the rest is small
MEDIA_EXTENSIONS = {
    ".mov", ".mp4", ".m4v", ".mxf", ".mkv", ".webm", ".avi", ".mts",
    ".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg",
    ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".dpx", ".exr",
}


class Page:
    def __init__(self, stores, grants, engine, scanner_factory, log, farm=None):
        self.stores, self.grants, self.engine, self.log = stores, grants, engine, log
        self.farm = farm  # executors.Switch: where jobs run, this machine or the farm of the settings
        if farm is not None:
            farm.configure(stores.settings.farm)
        self.run_dir = None
        self.retried = {}  # job id -> the id of the job that retried it
        self.last_runs_listed = False
        # Clips seen by scans or saved runs: id -> Clip. Written by scan threads and the request loop.
        self.lock = threading.Lock()
        self.clips = {}
        self.scanner = scanner_factory(self.found, self.thumbs)
        self.offloads = offload_page.Offloads(grants, log)

    def found(self, clip):
        with self.lock:
            self.clips[clip.id] = clip

    def thumbs(self):
        """The thumbnail folder inside the output folder, made without following a planted link."""
        if self.grants.output is None or self.grants.output.problem():
            return None
        return files.make_folder_inside(self.grants.output_dir, ".vellora", "thumbs")

    def close(self):
        self.offloads.close()
        self.scanner.close()
        self.engine.close()

    # ---- replies ----
    def cut_short(self, summary, most, totals):
        """A job's clip and output lists cut to their first `most` entries and a share of the budget; the
        page learns how many more there are of the `totals`."""
        for key in ("clips", "outputs"):
            kept, _ = protocol.fit(summary[key][:most], BUDGET // 4, self.log)
            if len(kept) < totals[key]:
                summary[key + "_more"] = totals[key] - len(kept)
            summary[key] = kept
        return summary

    def public_job(self, summary, most=RUN_CLIPS):
        """A summary from the engine for the page; only the outputs listed are looked up."""
        summary["retried_by"] = self.retried.get(summary["job"])
        timing = summary.pop("timing", {})
        totals = {"clips": summary["counts"]["total"], "outputs": summary.pop("outputs_total", len(summary["outputs"]))}
        summary["outputs"] = [{"path": p, "name": os.path.basename(p), "media_id": self.grants.media_id_inside_output(p),
                               "timecode": timing.get(p, [None, None])[0], "fps": timing.get(p, [None, None])[1]}
                              for p in summary["outputs"][:most] if files.is_clean_path(p)]
        return self.cut_short(summary, most, totals)

    # ---- the host's requests ----
    def grant(self, output_dir, run_root):
        ok, problem = self.grants.grant(output_dir, run_root)
        if not ok:
            return {"ok": False, "error": problem}
        self.list_last_runs()
        return {"ok": True, "output_dir": self.grants.output_dir, "run_root": self.grants.run_root_dir}

    def choose_run(self, run_dir):
        root = self.grants.run_root_dir
        if root and os.path.realpath(run_dir) == os.path.realpath(root):
            return {"ok": False, "run_root": root, "error": "%s holds every saved run: choose one run folder inside it "
                    "(each is named by its date, kind and profile)." % root}
        self.run_dir = run_dir
        reply = {"ok": True, "run_dir": run_dir}
        manifest, problem = engines.read_manifest(run_dir)
        if manifest is None:
            if os.path.isfile(os.path.join(run_dir, engines.MANIFEST)):
                self.stores.remember("runs", run_dir)  # a run all the same: it may be mended by hand
            if os.path.isdir(run_dir) and os.listdir(run_dir):
                reply["note"] = problem
            return reply
        self.stores.remember("runs", run_dir)
        reply["run"] = self.public_job(self.engine.summary_of(self.add_run(manifest, run_dir), RUN_CLIPS))
        return reply

    def add_run(self, manifest, run_dir):
        for entry in manifest.clips:
            self.found(entry.clip)
        return self.engine.add_loaded(manifest, run_dir)

    def list_last_runs(self):
        """The runs of earlier launches (the recent ones), shown once per launch as saved runs, oldest first;
        a run that no longer opens is left out."""
        root = self.grants.run_root_dir
        if self.last_runs_listed or not root:
            return
        self.last_runs_listed = True
        for run_dir in reversed(self.stores.recent.runs[:LAST_RUNS]):
            if not is_strictly_inside(os.path.realpath(run_dir), os.path.realpath(root)):
                continue
            manifest, problem = engines.read_manifest(run_dir)
            if manifest is None:
                self.log("saved run %s not listed: %s" % (os.path.basename(run_dir), problem))
                continue
            self.add_run(manifest, run_dir)

    def open_run(self, run_dir):
        """A recent run opened from the page: only one the backend itself listed as recent."""
        if run_dir not in self.stores.recent.runs:
            return {"ok": False, "error": "That run is not among the recent runs; use Open saved run."}
        if not os.path.isdir(run_dir):
            return {"ok": False, "error": "The run folder %s is no longer there." % run_dir}
        return self.choose_run(run_dir)

    def media_resolve(self, id):  # noqa: A002 (the protocol's name)
        path = self.grants.resolve(id)
        if path is None:
            return {"ok": False, "error": "media id unknown or expired"}
        return {"ok": True, "path": path}

    # ---- the page's actions ----
    def state(self):
        summaries = self.engine.summaries(STATE_CLIPS)
        shown = (self.public_job(s, STATE_CLIPS) for s in summaries[:STATE_JOBS])
        listed, _ = protocol.fit(shown, BUDGET, self.log)
        recent = self.stores.recent
        return {"ok": True, "version": __version__, "output_dir": self.grants.output_dir,
                "run_root": self.grants.run_root_dir, "run_dir": self.run_dir, "recent": recent.runs,
                "recent_sources": recent.sources,
                "profiles": [profile_records.public(p) for p in self.stores.profiles],
                "profiles_error": self.stores.profiles_error, "layout": self.stores.layout(), "jobs": listed,
                "jobs_left_out": len(summaries) - len(listed)}

    def job_clips(self, job, offset):
        """A job's clips from `offset` on, as many as fit in a reply: the run view's whole list."""
        found = self.engine.get(job)
        if found is None:
            return {"ok": False, "error": "No such job."}
        items, total = self.engine.clips_of(found, offset, offset + JOB_CLIPS_PAGE)
        kept, taken = protocol.fit(items, BUDGET, self.log)
        following = offset + taken
        return {"ok": True, "clips": kept, "total": total, "next": following if following < total else None}

    def farm_state(self):
        """The farm: its scheduler, mappings, whether it is connected and its workers with their slots."""
        if self.farm is None:
            return {"ok": False, "error": "This backend runs every job on this machine."}
        return dict(self.farm.state(), ok=True)

    def farm_settings(self, scheduler, mappings):
        """Names the farm's scheduler ("" for none: jobs run here) and its path mappings, and keeps them."""
        if self.farm is None:
            return {"ok": False, "error": "This backend runs every job on this machine."}
        try:
            farm = FarmSettings.from_json({"scheduler": scheduler.strip() or None, "mappings": mappings,
                                           "security": self.stores.settings.farm.security})
            mounts.PathMap(farm.mappings)
        except (BadRecord, mounts.BadMapping) as error:
            return {"ok": False, "error": "The farm's settings cannot be used: %s." % error}
        self.stores.save_farm(farm)
        self.farm.configure(farm)
        return self.farm_state()

    def ping(self):
        return {"ok": True, "pong": True}

    def layout(self, results, player):
        """The page's pane sizes (pixels, or none for the page's own), kept for the next launch."""
        self.stores.save_layout({k: v for k, v in (("results", results), ("player", player)) if v is not None})
        return {"ok": True, "layout": self.stores.layout()}

    def note(self, text):
        """A line from the page for the log: what the user saw (a job's state, the player's events)."""
        self.log("page: %s" % " ".join(text.split())[:300])
        return {"ok": True}

    def media_id(self, path):
        if self.grants.output_dir is None:
            return {"ok": False, "error": "no output folder granted"}
        media_id = self.grants.media_id_inside_output(path)
        if media_id is None:
            return {"ok": False, "error": "not a file in the output folder"}
        return {"ok": True, "id": media_id}

    def reveal(self, path):
        """Asks the host to show a result in the file manager; the host checks it against the grants."""
        real = self.grants.shown(path)
        if real is None:
            return {"ok": False, "error": "Only results inside the output folder or the saved runs can be shown."}
        # The folder holding a file: the file itself would open in a player, not in the file manager. The
        # host cannot tell whether anything opened it, so the desktop is asked whether anything opens folders.
        reply = {"ok": True, "open_path": real, "folder": real, "opener": folder_opener()}
        if not os.path.isdir(real):
            reply.update(open_path=os.path.dirname(real), folder=os.path.dirname(real), name=os.path.basename(real))
        return reply

    def report(self, job, offset):
        """A job's HTML report, a part at a time (the page joins the parts): only a report inside the
        granted output folder, whatever a saved run's manifest names."""
        found = self.engine.get(job)
        if found is None:
            return {"ok": False, "error": "No such job."}
        with self.engine.lock:
            path = reports.by_kind(found.manifest.reports).get("html")
        real = os.path.realpath(path) if path else None
        if real is None or self.grants.output_dir is None or not is_strictly_inside(real, self.grants.output_dir):
            return {"ok": False, "error": "This job has no report in the output folder."}
        try:
            text, following = reports.read_part(real, offset)
        except (OSError, ValueError) as error:
            return {"ok": False, "error": "The report cannot be read: %s." % (getattr(error, "strerror", None) or error)}
        return {"ok": True, "text": text, "next": following, "path": real, "name": os.path.basename(real)}

    # ---- scanning ----
    def scan(self, path):
        path = os.path.expanduser(path.strip())
        problem = scan_problem(path)
        if problem:
            return {"ok": False, "error": problem}
        real = os.path.realpath(path)
        scan = self.scanner.start(real)
        self.stores.remember("sources", real)
        scan.finished.wait(SCAN_WAIT)
        return self.scan_reply(scan, 0)

    def scan_result(self, scan, offset):
        found = self.scanner.get(scan)
        if found is None:
            return {"ok": False, "error": "That scan is no longer known; scan the folder again."}
        return self.scan_reply(found, offset)

    def scan_reply(self, scan, offset):
        with self.scanner.lock:
            done, clips = scan.done, list(scan.clips)
            reply = {"ok": True, "scan": scan.id, "path": scan.path, "done": done, "found": len(clips),
                     "probed": scan.probed, "total": scan.total, "skipped": scan.skipped,
                     "unreadable": scan.unreadable[:50], "unnamed": scan.unnamed, "error": scan.error}
        if done and scan.error is None and not clips:
            reply["ok"] = False
            unreadable = len(scan.unreadable)
            reply["error"] = ("No readable clips in %s: %d file(s) cannot be read." % (scan.path, unreadable)
                              if unreadable else "No clips in %s (%d other file(s) skipped)." % (scan.path, reply["skipped"]))
        elif scan.error:
            reply["ok"] = False
        items = (dict(c.public(), thumbnail_media_id=self.grants.media_id_inside_output(c.thumbnail))
                 for c in clips[offset:])
        reply["clips"], taken = protocol.fit(items, BUDGET, self.log)
        following = offset + taken
        reply["next"] = following if following < len(clips) or not done else None
        return reply

    # ---- jobs ----
    def write_check(self):
        """Asked before every task writes: the grant's folder must still be the one granted."""
        return self.grants.output_problem()

    def start_job(self, kind, clips, profile, lut=None, cdl=None):
        if len(clips) > MAX_CLIPS_PER_JOB:
            return {"ok": False, "error": "At most %d clips fit in one batch." % MAX_CLIPS_PER_JOB}
        chosen = self.stores.profile(profile, kind)
        if chosen is None:
            return {"ok": False, "error": "Choose a %s profile." % ("proxy" if kind == "proxy" else "dailies")}
        with self.lock:
            records = [self.clips.get(i) for i in dict.fromkeys(clips)]
        if any(c is None for c in records):
            return {"ok": False, "error": "Some selected clips are no longer known; scan the folder again."}
        problem = sources_problem(records) or self.grants.output_problem() or self.space_problem() or \
            self.engine.refused(records, self.grants.output_dir)
        if problem:
            return {"ok": False, "error": problem}
        try:
            typed = [os.path.expanduser(p.strip()) if p and p.strip() else None for p in (lut, cdl)]
            look = looks.choose(chosen, *typed)  # the job's own look files, else the profile's
        except looks.LookError as error:
            return {"ok": False, "error": str(error)}
        try:
            run_dir, out_dir, manifest = self.engine.create_run(self.grants.run_root_dir, self.grants.output_dir,
                                                                kind, chosen, records)
            chosen = manifest.profile = looks.attach(chosen, look, run_dir)
            job = self.engine.start(kind, chosen, run_dir, out_dir, manifest, records, self.write_check)
        except OSError as error:
            return {"ok": False, "error": "The run folder cannot be made: %s." % (error.strerror or error)}
        self.run_dir = run_dir
        self.stores.remember("runs", run_dir)  # listed again on the next launch
        self.log("job %s started: %s of %d clip(s) with %s" % (job.id, kind, len(records), chosen["name"]))
        return {"ok": True, "job": job.id, "run_dir": run_dir, "output_folder": out_dir}

    def space_problem(self):
        try:
            info = os.statvfs(self.grants.output_dir)
            free = info.f_bavail * info.f_frsize
        except OSError:
            free = 0
        return "The disk holding the output folder is full." if free < engines.MIN_FREE_BYTES else None

    def make_proxies(self, clips, profile, lut=None, cdl=None):
        return self.start_job("proxy", clips, profile, lut, cdl)

    def make_dailies(self, clips, profile, lut=None, cdl=None):
        return self.start_job("dailies", clips, profile, lut, cdl)

    def cancel(self, job):
        found, problem = self.engine.cancel(job)
        if found is None:
            return {"ok": False, "error": problem}
        if problem:
            return {"ok": False, "error": problem, "job": found.id, "status": found.status.value}
        return {"ok": True, "job": found.id, "status": "cancelled"}

    def retry(self, job):
        """Runs again the clips of a job or saved run that did not finish, in the same run folder."""
        old = self.engine.get(job)
        if old is None:
            return {"ok": False, "error": "No such job."}
        if not old.status.finished:
            return {"ok": False, "error": "That job is still running."}
        manifest, problem = engines.read_manifest(old.run_dir)
        if manifest is None:
            return {"ok": False, "error": problem}
        profile, problem = self.retry_problem(manifest)
        if problem:
            return {"ok": False, "error": problem}
        entries = [c for c in manifest.clips if c.status != Status.DONE] if manifest.kind == "proxy" else \
            (manifest.clips if manifest.status != Status.DONE else [])
        clips = [c.clip for c in entries]
        if not clips:
            return {"ok": False, "error": "Everything in that run is done already."}
        problem = sources_problem(clips) or self.engine.refused(clips, manifest.output_folder)
        if problem:
            return {"ok": False, "error": problem}
        return self.start_retry(old, manifest, profile, clips)

    def retry_problem(self, manifest):
        """(profile, None) when the saved run can be made again here, else (None, why)."""
        problem = self.grants.output_problem()
        if problem:
            return None, problem
        out_dir = manifest.output_folder
        # Strictly inside: a manifest naming the output folder itself would let a clip overwrite a file
        # the user keeps there.
        if out_dir is None or not is_strictly_inside(os.path.realpath(out_dir), self.grants.output_dir):
            return None, ("This run wrote to %s, which is not inside the granted output folder. "
                          "Choose that output folder first." % out_dir)
        profile, why = profile_records.checked(manifest.profile)
        if profile is None or profile["kind"] != manifest.kind:
            return None, "The run's profile cannot be used: %s." % (why or "it is of another kind")
        return profile, None

    def start_retry(self, old, manifest, profile, clips):
        out_dir = os.path.realpath(manifest.output_folder)
        try:
            files.make_folder(out_dir)
            for clip in clips:
                with self.lock:
                    self.clips.setdefault(clip.id, clip)
            job = self.engine.start(manifest.kind, profile, old.run_dir, out_dir, manifest, clips, self.write_check)
        except engines.Busy:
            return {"ok": False, "error": "That run is being made already."}
        except OSError as error:
            return {"ok": False, "error": "The run's output folder cannot be made: %s." % (error.strerror or error)}
        # The saved run's entry gives way to the job that finishes it; a job of this launch stays, marked.
        self.engine.forget_loaded(old)
        self.retried[old.id] = job.id
        self.log("job %s started: retry of %s, %d clip(s)" % (job.id, old.id, len(clips)))
        return {"ok": True, "job": job.id, "run_dir": old.run_dir, "output_folder": out_dir}

    def list_output(self, offset, limit):
        """Media files of the output folder in name order, a page at a time; names that are not UTF-8
        cannot be shown or named to the page: they are counted in "skipped" instead."""
        limit = min(limit, LIST_PAGE)
        if self.grants.output_dir is None:
            return {"ok": True, "items": [], "skipped": 0, "next": None}
        try:
            names = sorted(os.listdir(self.grants.output_dir))
        except OSError as error:
            return {"ok": False, "error": "output folder cannot be read: %s" % error.strerror}
        names = [n for n in names if not n.startswith(".") and os.path.splitext(n)[1].lower() in MEDIA_EXTENSIONS]
        listed = [n for n in names if files.is_plain_name(n)]
        skipped = len(names) - len(listed)
        if skipped:
            self.log("list_output: %d file name(s) that are not UTF-8 left out" % skipped)
        entries = [self.listed_item(n) for n in listed[offset:offset + limit]]
        found = [e for e in entries if e is not None]
        items, _ = protocol.fit(found, BUDGET, self.log)
        # Long paths end the page early rather than make a reply the host must refuse.
        following = offset + (entries.index(found[len(items)]) if len(items) < len(found) else len(entries))
        for item in items:
            item["id"] = self.grants.media_id_for(item["path"])
        return {"ok": True, "items": items, "skipped": skipped, "next": following if following < len(listed) else None}

    def listed_item(self, name):
        real = os.path.realpath(os.path.join(self.grants.output_dir, name))
        if not (is_strictly_inside(real, self.grants.output_dir) and files.is_clean_path(real) and os.path.isfile(real)):
            return None
        try:
            return {"name": name, "path": real, "size": os.path.getsize(real)}
        except OSError:
            return None


def folder_opener():
    """True when the desktop names an application for folders (as GIO, which the host opens them with,
    sees it), False when it names none, None when it cannot be asked."""
    gio = shutil.which("gio")
    if gio is None:
        return None
    try:
        code, out, _ = processes.run(["/usr/bin/env", "LC_ALL=C", gio, "mime", "inode/directory"], OPENER_TIMEOUT)
    except OSError:
        return None
    return None if code != 0 else b".desktop" in out


def scan_problem(path):
    """Why `path` cannot be scanned, as a sentence for the user, or None."""
    if not os.path.isabs(path):
        return "Type the full path of the source folder (starting with /)."
    if not os.path.exists(path):
        return "The source folder %s does not exist." % path
    if not os.path.isdir(path):
        return clip_file_problem(path)
    if not os.access(path, os.R_OK | os.X_OK):
        return "The source folder %s cannot be read." % path
    if not shutil.which(media.FFPROBE) or not shutil.which(media.FFMPEG):
        return "ffmpeg is not installed; install the ffmpeg package."
    return None


def clip_file_problem(path):
    """Why a file named as the source cannot be scanned as one clip, or None (then ffmpeg's check follows)."""
    if os.path.splitext(path)[1].lower() not in media.CLIP_EXTENSIONS or not os.path.isfile(path):
        return "%s is not a clip. Type a camera clip's path, or the folder holding the clips." % path
    if not files.is_clean_path(os.path.realpath(path)):
        return "%s has a name that is not UTF-8 and cannot be shown." % path
    if not os.access(path, os.R_OK):
        return "The clip %s cannot be read." % path
    if not shutil.which(media.FFPROBE) or not shutil.which(media.FFMPEG):
        return "ffmpeg is not installed; install the ffmpeg package."
    return None


def sources_problem(clips):
    missing = [c.name for c in clips if not os.path.isfile(c.path)]
    if missing:
        return "Source clip(s) no longer there: %s." % ", ".join(missing[:5])
    return None


def host_table(page):
    return protocol.Table({
        "grant": Action(page.grant, {"output_dir": Arg((str,), check=files.is_clean_path, message="output_dir missing"),
                                     "run_root": Arg((str,), default=None, check=files.is_clean_path)}),
        "choose_run": Action(page.choose_run, {"run_dir": Arg((str,), check=files.is_clean_path,
                                                              message="run_dir missing")}),
        "media_resolve": Action(page.media_resolve, {"id": Arg((str,), message="media id unknown or expired")}),
    })


def pixels(value):
    return value is None or type(value) is int and 0 < value <= stores.LAYOUT_MOST


def page_table(page):
    path = Arg((str,), check=lambda p: bool(p) and "\0" not in p, message="path missing")
    job = Arg((str,), message="No such job.")
    clips = Arg((list,), check=lambda ids: bool(ids) and all(isinstance(i, str) for i in ids),
                message="Select one or more clips first.")
    profile = Arg((str,), default=None)  # none chosen: the handler asks for one of the right kind
    # A look file's path typed on the page; empty or missing: the profile's own look, if it has one.
    look = Arg((str,), default=None, check=lambda p: "\0" not in p and len(p) <= 4096, message="look path not valid")
    pages = "offset and limit must be whole numbers (limit at least 1)"
    return protocol.Table({
        "state": Action(page.state),
        "farm_state": Action(page.farm_state),
        "farm_settings": Action(page.farm_settings, {
            "scheduler": Arg((str,), check=lambda a: len(a) <= 512 and "\0" not in a, message="scheduler not valid"),
            "mappings": Arg((list,), default=[], message="mappings must be a list")}),
        "ping": Action(page.ping),
        "layout": Action(page.layout, {
            "results": Arg((int, type(None)), default=None, check=pixels, message="results must be a width in pixels"),
            "player": Arg((int, type(None)), default=None, check=pixels, message="player must be a height in pixels")}),
        "note": Action(page.note, {"text": Arg((str,), check=protocol.text(), message="text missing")}),
        "media_id": Action(page.media_id, {"path": path}),
        "reveal": Action(page.reveal, {"path": path}),
        "report": Action(page.report, {"job": job, "offset": Arg((int,), default=0, check=protocol.whole_number(),
                                                                 message="offset must be a whole number")}),
        "scan": Action(page.scan, {"path": Arg((str,), check=lambda p: bool(p.strip()) and "\0" not in p,
                                               message="Type the path of a source folder.")}),
        "scan_result": Action(page.scan_result, {
            "scan": Arg((str,), message="That scan is no longer known; scan the folder again."),
            "offset": Arg((int,), default=0, check=protocol.whole_number(), message="offset must be a whole number")}),
        "make_proxies": Action(page.make_proxies, {"clips": clips, "profile": profile, "lut": look, "cdl": look}),
        "make_dailies": Action(page.make_dailies, {"clips": clips, "profile": profile, "lut": look, "cdl": look}),
        "cancel": Action(page.cancel, {"job": job}),
        "job_clips": Action(page.job_clips, {"job": job, "offset": Arg((int,), default=0, check=protocol.whole_number(),
                                                                       message="offset must be a whole number")}),
        "retry": Action(page.retry, {"job": job}),
        "open_run": Action(page.open_run, {"run_dir": Arg((str,), check=files.is_clean_path, message="run_dir missing")}),
        "list_output": Action(page.list_output, {
            "offset": Arg((int,), default=0, check=protocol.whole_number(), message=pages),
            "limit": Arg((int,), default=LIST_PAGE, check=protocol.whole_number(1), message=pages)}),
        **offload_page.actions(page.offloads),
    })
