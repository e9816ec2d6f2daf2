#!/usr/bin/python3
"""The Vellora backend: answers one JSON request line with one JSON reply line, in order.

usage: backend_prod.py --settings <file> --profiles <file> --recent <file>

Request kinds (the host's): "grant", "choose_run", "media_resolve", "renderer" (the page's
requests: "state", "ping", "scan", "scan_result", "make_proxies", "make_dailies", "cancel", "retry",
"reveal", "media_id", "list_output"). Standard output carries reply lines only; diagnostics go to
standard error (the host appends it to backend.log). The backend ends at the end of its standard
input.

Everything slow (ffprobe, ffmpeg) runs on threads of its own: a request is answered in a fraction of a
second, and the page follows scans and jobs through "scan_result" and "state".
"""

import argparse
import json
import os
import secrets
import shutil
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vellora_app import files, jobs, media, profiles as profile_files  # noqa: E402

MEDIA_EXTENSIONS = {
    ".mov", ".mp4", ".m4v", ".mxf", ".mkv", ".webm", ".avi", ".mts",
    ".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg",
    ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".dpx", ".exr",
}
MAX_RECENT = 20
MAX_SCAN_FILES = 20000  # files looked at in one source folder
MAX_CLIPS_PER_JOB = 2000
STATE_JOBS = 30  # the most recent jobs shown in "state"
SCAN_WAIT = 0.3  # seconds a "scan" request waits for a small folder before answering
# The host takes a reply line of at most this many bytes; a longer one would end the channel.
MAX_REPLY_BYTES = 2097152
# Listing entries per reply unless the page asks for fewer; the page asks again from "next".
LIST_PAGE = 1000
LIST_REPLY_BUDGET = MAX_REPLY_BYTES // 2


class NonStandardNumber(ValueError):
    pass


def refuse_constant(name):
    # NaN and Infinity are not JSON: a file or request holding them is refused, never echoed back.
    raise NonStandardNumber("%s is not a JSON number" % name)


def loads(text):
    return json.loads(text, parse_constant=refuse_constant)


def is_utf8_name(name):
    """False for a file name whose bytes are not UTF-8 (os gives those as lone surrogate escapes)."""
    try:
        name.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def encode_reply(reply):
    """The reply as one line the host accepts, or an error reply that says why it could not be."""
    try:
        line = json.dumps(reply, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, UnicodeEncodeError) as error:
        log("reply cannot be written as JSON: %s" % error)
        return b'{"ok":false,"error":"internal error"}'
    if len(line) > MAX_REPLY_BYTES:
        log("reply of %d bytes is over the limit" % len(line))
        return b'{"ok":false,"error":"reply too large"}'
    return line


def log(message):
    try:
        sys.stderr.write("backend: %s\n" % message)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def read_json(path, default):
    if not path:
        return default
    try:
        return files.read_json(path)
    except FileNotFoundError:
        return default
    except ValueError as error:
        log("cannot read %s" % error)
        return default


def write_json(path, value):
    """Replaces the file in one step, so a reader never sees half of it."""
    if not path:
        return
    try:
        files.write_json(path, value, ensure_ascii=True)
    except (OSError, ValueError) as error:
        log("cannot write %s: %s" % (path, error))


def is_inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def json_cost(value):
    return len(json.dumps(value, ensure_ascii=False, allow_nan=False).encode("utf-8")) + 2


class Scan:
    """One source folder being read: files are walked, then each candidate is probed (and given a
    thumbnail) on a small pool, so a large card never holds the request loop."""

    def __init__(self, scan_id, path):
        self.id = scan_id
        self.path = path
        self.done = False
        self.error = None
        self.clips = []  # clip dicts, in path order once done
        self.unreadable = []  # {"name", "path", "error"}
        self.skipped = 0  # files that are not clips
        self.unnamed = 0  # files whose names are not UTF-8: they cannot be named to the page
        self.total = 0  # candidates to probe
        self.probed = 0


class Backend:
    def __init__(self, settings_path, profiles_path, recent_path):
        self.settings_path = settings_path
        self.profiles_path = profiles_path
        self.recent_path = recent_path
        settings = read_json(settings_path, {})
        self.settings = settings if isinstance(settings, dict) else {}
        self.profiles, self.profiles_error = self.load_profiles(profiles_path)
        recent = read_json(recent_path, [])
        if isinstance(recent, dict):
            runs, sources = recent.get("runs"), recent.get("sources")
        else:
            runs, sources = recent, []
        self.recent = [r for r in runs if isinstance(r, str)] if isinstance(runs, list) else []
        self.recent_sources = [r for r in sources if isinstance(r, str)] if isinstance(sources, list) else []
        # Granted folders come from the host in this run only; what is kept on disk is a record.
        self.output_dir = None
        self.run_root = None
        self.run_dir = None
        self.media = {}  # media id -> canonical path, for ids issued in this run
        self.media_by_path = {}
        # Clips seen by scans or saved runs: id -> clip fields. Written by scan threads and the request
        # loop, both under `lock`.
        self.lock = threading.Lock()
        self.clips = {}
        self.scans = {}
        self.scan_counter = 0
        workers = os.cpu_count() or 2
        self.probe_pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vellora-probe")
        self.runner = jobs.Runner(workers, log)

    def load_profiles(self, path):
        if not path:
            return profile_files.load(None, True)
        if not os.path.exists(path):
            profiles, problem = profile_files.load(None, True)
            # Written once so the user has a file to copy from when making profiles of their own.
            write_json(path, [{k: v for k, v in p.items() if k != "description"} for p in profiles])
            return profiles, problem
        value = read_json(path, None)
        return profile_files.load(value, False)

    def close(self):
        self.runner.close()
        self.probe_pool.shutdown(wait=False, cancel_futures=True)

    # ---- the host's kinds ----
    def grant(self, payload):
        output_dir = payload.get("output_dir")
        run_root = payload.get("run_root")
        if not isinstance(output_dir, str) or not output_dir:
            return {"ok": False, "error": "output_dir missing"}
        if not os.path.isdir(output_dir) or not os.access(output_dir, os.W_OK | os.X_OK):
            return {"ok": False, "error": "output folder is not a writable folder"}
        if not is_utf8_name(os.path.realpath(output_dir)):
            return {"ok": False, "error": "output folder path is not UTF-8"}
        self.output_dir = os.path.realpath(output_dir)
        # Ids of files outside the newly granted folder expire with the old grant.
        for media_id, path in list(self.media.items()):
            if not is_inside(path, self.output_dir):
                del self.media[media_id]
                del self.media_by_path[path]
        self.run_root = os.path.realpath(run_root) if isinstance(run_root, str) and run_root else None
        self.settings["last_output_dir"] = self.output_dir
        write_json(self.settings_path, self.settings)
        return {"ok": True, "output_dir": self.output_dir, "run_root": self.run_root}

    def remember(self, key, value):
        items = self.recent if key == "runs" else self.recent_sources
        items[:] = [value] + [r for r in items if r != value]
        del items[MAX_RECENT:]
        write_json(self.recent_path, {"runs": self.recent, "sources": self.recent_sources})

    def choose_run(self, payload):
        run_dir = payload.get("run_dir")
        if not isinstance(run_dir, str) or not run_dir:
            return {"ok": False, "error": "run_dir missing"}
        self.run_dir = run_dir
        self.remember("runs", run_dir)
        reply = {"ok": True, "run_dir": run_dir}
        manifest, problem = jobs.read_manifest(run_dir)
        if manifest is None:
            if os.path.isdir(run_dir) and os.listdir(run_dir):
                reply["note"] = problem
            return reply
        with self.lock:
            for entry in manifest["clips"]:
                self.clips[entry["id"]] = {k: v for k, v in entry.items() if k not in ("status", "error", "outputs")}
        job = self.runner.add_loaded(manifest, run_dir)
        with self.runner.lock:
            summary = self.runner.summary(job)
        reply["run"] = self.public_job(self.cut_short(summary))
        return reply

    @staticmethod
    def cut_short(summary, most=200):
        """A job with a long clip list keeps its first clips; the page learns how many more there are."""
        if len(summary["clips"]) > most:
            summary["clips_more"] = len(summary["clips"]) - most
            summary["clips"] = summary["clips"][:most]
        if len(summary["outputs"]) > most:
            summary["outputs_more"] = len(summary["outputs"]) - most
            summary["outputs"] = summary["outputs"][:most]
        return summary

    def media_resolve(self, payload):
        media_id = payload.get("id")
        path = self.media.get(media_id) if isinstance(media_id, str) else None
        if path is None:
            return {"ok": False, "error": "media id unknown or expired"}
        return {"ok": True, "path": path}

    # ---- the page's actions ----
    def media_id_for(self, path):
        media_id = self.media_by_path.get(path)
        if media_id is None:
            media_id = "p" + secrets.token_hex(12)
            self.media[media_id] = path
            self.media_by_path[path] = media_id
        return media_id

    def media_id_inside_output(self, path):
        """A media id for a file inside the granted output folder, else None."""
        if not isinstance(path, str) or self.output_dir is None:
            return None
        real = os.path.realpath(path)
        if not is_utf8_name(real) or not is_inside(real, self.output_dir) or not os.path.isfile(real):
            return None
        return self.media_id_for(real)

    def output_problem(self):
        """Why nothing can be written now, or None."""
        if self.output_dir is None:
            return "Choose an output folder first."
        if not os.path.isdir(self.output_dir) or not os.access(self.output_dir, os.W_OK | os.X_OK):
            return "The output folder %s is no longer there or no longer writable. Choose the output folder again." \
                % self.output_dir
        if self.run_root is None or not os.path.isdir(self.run_root):
            return "There is no folder for saved runs. Choose the output folder again."
        return None

    def public_job(self, summary):
        summary["outputs"] = [{"path": p, "name": os.path.basename(p), "media_id": self.media_id_inside_output(p)}
                              for p in summary["outputs"] if is_utf8_name(p)]
        return summary

    def action_state(self, payload):
        with self.runner.lock:
            summaries = [self.runner.summary(j) for j in reversed(list(self.runner.jobs.values()))]
        listed, room, left_out = [], MAX_REPLY_BYTES // 2, 0
        for summary in summaries:
            if len(listed) >= STATE_JOBS:
                left_out += 1
                continue
            # Polled every second: finished jobs keep their counts and failures, not every clip.
            most = 200 if summary["status"] not in jobs.FINISHED else 20
            summary = self.public_job(self.cut_short(summary, most))
            cost = json_cost(summary)
            if cost > room:
                left_out += 1
                continue
            room -= cost
            listed.append(summary)
        return {
            "ok": True,
            "output_dir": self.output_dir,
            "run_root": self.run_root,
            "run_dir": self.run_dir,
            "recent": self.recent,
            "recent_sources": self.recent_sources,
            "profiles": [profile_files.public(p) for p in self.profiles],
            "profiles_error": self.profiles_error,
            "jobs": listed,
            "jobs_left_out": left_out,
        }

    def action_ping(self, payload):
        return {"ok": True, "pong": True}

    def action_note(self, payload):
        """A line from the page for the log: what the user saw (a job's state, the player's events)."""
        text = payload.get("text")
        if not isinstance(text, str) or not text:
            return {"ok": False, "error": "text missing"}
        log("page: %s" % " ".join(text.split())[:300])
        return {"ok": True}

    def action_media_id(self, payload):
        path = payload.get("path")
        if not isinstance(path, str) or not path:
            return {"ok": False, "error": "path missing"}
        if self.output_dir is None:
            return {"ok": False, "error": "no output folder granted"}
        real = os.path.realpath(path)
        if (not is_utf8_name(real) or not is_inside(real, self.output_dir) or real == self.output_dir
                or not os.path.isfile(real)):
            return {"ok": False, "error": "not a file in the output folder"}
        return {"ok": True, "id": self.media_id_for(real)}

    # ---- scanning a source folder ----
    def action_scan(self, payload):
        path = payload.get("path")
        if not isinstance(path, str) or not path.strip():
            return {"ok": False, "error": "Type the path of a source folder."}
        path = os.path.expanduser(path.strip())
        if not os.path.isabs(path):
            return {"ok": False, "error": "Type the full path of the source folder (starting with /)."}
        if not os.path.exists(path):
            return {"ok": False, "error": "The source folder %s does not exist." % path}
        if not os.path.isdir(path):
            return {"ok": False, "error": "%s is a file, not a folder." % path}
        if not os.access(path, os.R_OK | os.X_OK):
            return {"ok": False, "error": "The source folder %s cannot be read." % path}
        if not shutil.which(media.FFPROBE) or not shutil.which(media.FFMPEG):
            return {"ok": False, "error": "ffmpeg is not installed; install the ffmpeg package."}
        real = os.path.realpath(path)
        with self.lock:
            self.scan_counter += 1
            scan = Scan("s%d" % self.scan_counter, real)
            self.scans[scan.id] = scan
            for old in list(self.scans)[:-8]:
                del self.scans[old]
        self.remember("sources", real if is_utf8_name(real) else path)
        thumbs = os.path.join(self.output_dir, ".vellora", "thumbs") if self.output_dir else None
        threading.Thread(target=self.scan_folder, args=(scan, thumbs), daemon=True).start()
        deadline = time.monotonic() + SCAN_WAIT
        while time.monotonic() < deadline and not scan.done:
            time.sleep(0.01)
        return self.scan_reply(scan, 0)

    def action_scan_result(self, payload):
        scan = self.scans.get(payload.get("scan")) if isinstance(payload.get("scan"), str) else None
        if scan is None:
            return {"ok": False, "error": "That scan is no longer known; scan the folder again."}
        offset = payload.get("offset", 0)
        if type(offset) is not int or offset < 0:
            return {"ok": False, "error": "offset must be a whole number"}
        return self.scan_reply(scan, offset)

    def scan_reply(self, scan, offset):
        with self.lock:
            done, clips = scan.done, list(scan.clips)
            reply = {"ok": True, "scan": scan.id, "path": scan.path, "done": done, "found": len(clips),
                     "probed": scan.probed, "total": scan.total, "skipped": scan.skipped + len(scan.unreadable),
                     "unreadable": scan.unreadable[:50], "unnamed": scan.unnamed, "error": scan.error}
        if done and scan.error is None and not clips:
            reply["ok"] = False
            reply["error"] = "No clips in %s (%d other file(s) skipped)." % (scan.path, reply["skipped"])
        elif scan.error:
            reply["ok"] = False
        items, room, following = [], MAX_REPLY_BYTES // 2, offset
        for clip in clips[offset:]:
            item = {k: clip.get(k) for k in ("id", "name", "path", "duration", "width", "height", "fps", "codec",
                                             "timecode", "reel", "audio")}
            item["thumbnail_media_id"] = self.media_id_inside_output(clip.get("thumbnail"))
            cost = json_cost(item)
            if items and cost > room:
                break
            room -= cost
            items.append(item)
            following += 1
        reply["clips"] = items
        reply["next"] = following if following < len(clips) or not done else None
        return reply

    def scan_folder(self, scan, thumbs):
        try:
            candidates = []
            for folder, names, found in os.walk(scan.path, onerror=None, followlinks=False):
                names[:] = sorted(n for n in names if not n.startswith("."))
                for name in sorted(found):
                    if name.startswith("."):
                        continue
                    if len(candidates) + scan.skipped >= MAX_SCAN_FILES:
                        break
                    if os.path.splitext(name)[1].lower() not in media.CLIP_EXTENSIONS:
                        scan.skipped += 1
                    elif not is_utf8_name(os.path.join(folder, name)):
                        scan.unnamed += 1
                        scan.skipped += 1
                    else:
                        candidates.append(os.path.join(folder, name))
            if scan.unnamed:
                log("scan: %d file name(s) that are not UTF-8 skipped" % scan.unnamed)
            scan.total = len(candidates)
            if thumbs:
                try:
                    files.make_folder(thumbs)
                except OSError as error:
                    log("no thumbnails: %s" % error)
                    thumbs = None
            for clip, problem, path in self.probe_pool.map(lambda p: self.probe_one(p, thumbs), candidates):
                with self.lock:
                    scan.probed += 1
                    if clip is None:
                        scan.unreadable.append({"name": os.path.basename(path), "path": path, "error": problem})
                    else:
                        self.clips[clip["id"]] = clip
                        scan.clips.append(clip)
            log("scan of %s: %d clip(s), %d unreadable, %d other file(s)"
                % (scan.path, len(scan.clips), len(scan.unreadable), scan.skipped))
        except Exception as error:  # a scan ends with a message, never silently
            log("scan of %s failed: %r" % (scan.path, error))
            scan.error = "The folder could not be read: %s" % error
        finally:
            with self.lock:
                scan.done = True

    def probe_one(self, path, thumbs):
        clip, problem = media.probe(path)
        if clip is None:
            return None, problem, path
        clip["id"] = media.clip_id_for(path)
        clip["thumbnail"] = None
        if thumbs:
            target = os.path.join(thumbs, clip["id"] + ".jpg")
            try:
                fresh = os.path.getmtime(target) >= os.path.getmtime(path)
            except OSError:
                fresh = False
            if not fresh:
                temporary = os.path.join(thumbs, "." + clip["id"] + ".partial.jpg")
                problem = media.run_quick(media.thumbnail_command(clip, temporary))
                if problem is None:
                    try:
                        files.replace(temporary, target)
                        fresh = True
                    except OSError as error:
                        log("no thumbnail for %s: %s" % (clip["name"], error))
                else:
                    jobs.remove_quietly(temporary)
                    log("no thumbnail for %s: %s" % (clip["name"], problem))
            clip["thumbnail"] = target if fresh else None
        return clip, None, path

    # ---- jobs ----
    def start_job(self, payload, kind):
        ids = payload.get("clips")
        name = payload.get("profile")
        if not isinstance(ids, list) or not ids or not all(isinstance(i, str) for i in ids):
            return {"ok": False, "error": "Select one or more clips first."}
        if len(ids) > MAX_CLIPS_PER_JOB:
            return {"ok": False, "error": "At most %d clips fit in one batch." % MAX_CLIPS_PER_JOB}
        profile = next((p for p in self.profiles if p["name"] == name and p["kind"] == kind), None)
        if profile is None:
            return {"ok": False, "error": "Choose a %s profile." % ("proxy" if kind == "proxy" else "dailies")}
        with self.lock:
            clips = [self.clips.get(i) for i in dict.fromkeys(ids)]
        if any(c is None for c in clips):
            return {"ok": False, "error": "Some selected clips are no longer known; scan the folder again."}
        missing = [c["name"] for c in clips if not os.path.isfile(c["path"])]
        if missing:
            return {"ok": False, "error": "Source clip(s) no longer there: %s." % ", ".join(missing[:5])}
        problem = self.output_problem()
        if problem:
            return {"ok": False, "error": problem}
        if self.free_space() < jobs.MIN_FREE_BYTES:
            return {"ok": False, "error": "The disk holding the output folder is full."}
        clips = [{k: v for k, v in c.items() if k != "thumbnail"} for c in clips]
        try:
            run_dir, out_dir, manifest = self.runner.create_run(self.run_root, self.output_dir, kind, profile, clips)
        except OSError as error:
            return {"ok": False, "error": "The run folder cannot be made: %s." % error.strerror}
        job = self.runner.start(kind, profile, run_dir, out_dir, manifest, clips)
        self.run_dir = run_dir
        log("job %s started: %s of %d clip(s) with %s" % (job.id, kind, len(clips), profile["name"]))
        return {"ok": True, "job": job.id, "run_dir": run_dir, "output_folder": out_dir}

    def free_space(self):
        try:
            return os.statvfs(self.output_dir).f_bavail * os.statvfs(self.output_dir).f_frsize
        except OSError:
            return 0

    def action_make_proxies(self, payload):
        return self.start_job(payload, "proxy")

    def action_make_dailies(self, payload):
        return self.start_job(payload, "dailies")

    def action_cancel(self, payload):
        job, problem = self.runner.cancel(payload.get("job")) if isinstance(payload.get("job"), str) else (None, None)
        if job is None:
            return {"ok": False, "error": problem or "No such job."}
        if problem:
            return {"ok": False, "error": problem, "job": job.id, "status": job.status}
        return {"ok": True, "job": job.id, "status": "cancelled"}

    def action_retry(self, payload):
        """Runs again the clips of a job or saved run that did not finish, in the same run folder."""
        job_id = payload.get("job")
        with self.runner.lock:
            old = self.runner.jobs.get(job_id) if isinstance(job_id, str) else None
            if old is not None and old.status not in jobs.FINISHED:
                return {"ok": False, "error": "That job is still running."}
        if old is None:
            return {"ok": False, "error": "No such job."}
        manifest, problem = jobs.read_manifest(old.run_dir)
        if manifest is None:
            return {"ok": False, "error": problem}
        problem = self.output_problem()
        if problem:
            return {"ok": False, "error": problem}
        out_dir = manifest.get("output_folder")
        if not isinstance(out_dir, str) or not is_inside(os.path.realpath(out_dir), self.output_dir):
            return {"ok": False, "error": "This run wrote to %s, which is not inside the granted output folder. "
                                          "Choose that output folder first." % out_dir}
        profile, why = profile_files.checked(manifest["profile"])
        if profile is None:
            return {"ok": False, "error": "The run's profile cannot be used: %s." % why}
        if manifest["kind"] == "proxy":
            clips = [c for c in manifest["clips"] if c["status"] != "done"]
        else:
            clips = manifest["clips"] if manifest.get("status") != "done" else []
        if not clips:
            return {"ok": False, "error": "Everything in that run is done already."}
        missing = [c["name"] for c in clips if not os.path.isfile(c["path"])]
        if missing:
            return {"ok": False, "error": "Source clip(s) no longer there: %s." % ", ".join(missing[:5])}
        try:
            files.make_folder(out_dir)
        except OSError as error:
            return {"ok": False, "error": "The run's output folder cannot be made: %s." % error.strerror}
        plain = [{k: v for k, v in c.items() if k not in ("status", "error", "outputs", "thumbnail")} for c in clips]
        with self.lock:
            for clip in plain:
                self.clips.setdefault(clip["id"], clip)
        job = self.runner.start(manifest["kind"], profile, old.run_dir, out_dir, manifest, plain)
        # The saved run's entry gives way to the job that finishes it.
        self.runner.forget_loaded(old)
        return {"ok": True, "job": job.id, "run_dir": old.run_dir, "output_folder": out_dir}

    def action_reveal(self, payload):
        """Asks the host to show a result in the file manager; the host checks it against the grants."""
        path = payload.get("path")
        if not isinstance(path, str) or not path:
            return {"ok": False, "error": "path missing"}
        real = os.path.realpath(path)
        allowed = [f for f in (self.output_dir, self.run_root) if f]
        if not any(is_inside(real, f) for f in allowed) or not os.path.exists(real):
            return {"ok": False, "error": "Only results inside the output folder or the saved runs can be shown."}
        return {"ok": True, "open_path": real}

    def action_list_output(self, payload):
        """Media files of the output folder in name order, a page at a time: "offset" (default 0)
        and "limit" (default and at most LIST_PAGE) choose the page; "next" is the offset of the
        next page, or null after the last. Names that are not UTF-8 cannot be shown or named to the
        page: they are counted in "skipped" instead."""
        offset = payload.get("offset", 0)
        limit = payload.get("limit", LIST_PAGE)
        if type(offset) is not int or offset < 0 or type(limit) is not int or limit < 1:
            return {"ok": False, "error": "offset and limit must be whole numbers (limit at least 1)"}
        limit = min(limit, LIST_PAGE)
        if self.output_dir is None:
            return {"ok": True, "items": [], "skipped": 0, "next": None}
        try:
            names = sorted(os.listdir(self.output_dir))
        except OSError as error:
            return {"ok": False, "error": "output folder cannot be read: %s" % error.strerror}
        media, skipped = [], 0
        for name in names:
            if name.startswith(".") or os.path.splitext(name)[1].lower() not in MEDIA_EXTENSIONS:
                continue
            if not is_utf8_name(name):
                skipped += 1
                continue
            media.append(name)
        if skipped:
            log("list_output: %d file name(s) that are not UTF-8 left out" % skipped)
        items, room = [], LIST_REPLY_BUDGET
        following = offset
        for name in media[offset:offset + limit]:
            real = os.path.realpath(os.path.join(self.output_dir, name))
            if is_inside(real, self.output_dir) and is_utf8_name(real) and os.path.isfile(real):
                try:
                    item = {"name": name, "path": real, "size": os.path.getsize(real)}
                except OSError:
                    item = None
                if item:
                    # Long paths end the page early rather than make a reply the host must refuse.
                    cost = len(json.dumps(item, ensure_ascii=False).encode("utf-8")) + 64
                    if items and cost > room:
                        break
                    room -= cost
                    item["id"] = self.media_id_for(real)
                    items.append(item)
            following += 1
        return {"ok": True, "items": items, "skipped": skipped, "next": following if following < len(media) else None}

    def renderer(self, request):
        if not isinstance(request, dict):
            return {"ok": False, "error": "request missing"}
        action = request.get("action")
        payload = request.get("payload")
        if not isinstance(payload, dict):
            payload = {}
        handler = getattr(self, "action_" + action, None) if isinstance(action, str) and action.isidentifier() else None
        if handler is None:
            return {"ok": False, "error": "unknown action"}
        return handler(payload)

    def answer(self, line):
        try:
            message = loads(line)
        except ValueError:
            log("request is not JSON")
            return {"ok": False, "error": "bad request"}
        if not isinstance(message, dict):
            return {"ok": False, "error": "bad request"}
        kind = message.get("kind")
        payload = message.get("payload")
        if not isinstance(payload, dict):
            payload = {}
        if kind == "grant":
            return self.grant(payload)
        if kind == "choose_run":
            return self.choose_run(payload)
        if kind == "media_resolve":
            return self.media_resolve(payload)
        if kind == "renderer":
            return self.renderer(message.get("request"))
        return {"ok": False, "error": "unknown kind"}


def main(argv):
    parser = argparse.ArgumentParser(prog="backend_prod.py")
    parser.add_argument("--settings")
    parser.add_argument("--profiles")
    parser.add_argument("--recent")
    args, unknown = parser.parse_known_args(argv[1:])
    if unknown:
        log("ignoring arguments: %s" % " ".join(unknown))
    backend = Backend(args.settings, args.profiles, args.recent)
    source = sys.stdin.buffer
    out = sys.stdout.buffer
    while True:
        line = source.readline()
        if not line:
            break
        try:
            reply = backend.answer(line)
        except Exception as error:  # one reply per request, whatever happens inside
            log("request failed: %r" % error)
            reply = {"ok": False, "error": "internal error"}
        try:
            out.write(encode_reply(reply) + b"\n")
            out.flush()
        except (BrokenPipeError, OSError):
            break
    backend.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
