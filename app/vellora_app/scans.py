"""Reading a source folder (or one clip named by its path): its files are walked, then each regular file
that may be a clip is probed (and given a thumbnail) on a small pool, so a large card never holds the
request loop. A new scan cancels the one before it, and closing stops every probe that is running."""

import collections
import concurrent.futures
import os
import stat
import threading

from . import files, media, processes

MAX_SCAN_FILES = 20000  # files looked at in one source folder
KEEP = 8  # scans whose results can still be asked for


class Scan:
    def __init__(self, scan_id, path):
        self.id = scan_id
        self.path = path
        self.finished = threading.Event()
        self.error = None
        self.clips = []  # Clip records, in path order
        self.unreadable = []  # {"name", "path", "error"}
        self.skipped = 0  # files that are not clips
        self.unnamed = 0  # files whose names are not UTF-8: they cannot be named to the page
        self.total = 0  # candidates to probe
        self.probed = 0
        self.probes = processes.Group()
        self.futures = []

    @property
    def done(self):
        return self.finished.is_set()

    def cancel(self):
        self.probes.stop_all()
        for future in self.futures:
            future.cancel()


class Scanner:
    """Scans and their results. `found(clip)` is told of every clip read; `thumbs()` gives the folder for
    thumbnails (None when there is none to write to). Scan fields are guarded by `lock`."""

    def __init__(self, workers, log, found, thumbs):
        self.log, self.found, self.thumbs = log, found, thumbs
        self.lock = threading.Lock()
        self.scans = collections.OrderedDict()
        self.counter = 0
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vellora-probe")

    def start(self, path):
        with self.lock:
            self.counter += 1
            scan = Scan("s%d" % self.counter, path)
            older = [s for s in self.scans.values() if not s.done]
            self.scans[scan.id] = scan
            while len(self.scans) > KEEP:
                self.scans.popitem(last=False)
        for old in older:
            old.cancel()  # the page follows the newest scan only
        threading.Thread(target=self._run, args=(scan,), name="vellora-scan", daemon=True).start()
        return scan

    def get(self, scan_id):
        with self.lock:
            return self.scans.get(scan_id)

    def close(self):
        with self.lock:
            scans = list(self.scans.values())
        for scan in scans:
            scan.cancel()
        self.pool.shutdown(wait=False, cancel_futures=True)

    def _run(self, scan):
        try:
            candidates = self._walk(scan)
            thumbs = self._thumbs()
            with self.lock:
                scan.total = len(candidates)
                scan.futures = [self.pool.submit(self._probe, scan, p, thumbs) for p in candidates]
            for path, future in zip(candidates, scan.futures):
                if scan.probes.closed:
                    break
                try:
                    clip, problem = future.result()
                except concurrent.futures.CancelledError:
                    break
                self._record(scan, path, clip, problem)
            self.log("scan of %s: %d clip(s), %d unreadable, %d other file(s)"
                     % (scan.path, len(scan.clips), len(scan.unreadable), scan.skipped))
        except Exception as error:  # a scan ends with a message, never silently
            self.log("scan of %s failed: %r" % (scan.path, error))
            scan.error = "The folder could not be read: %s" % error
        finally:
            if scan.probes.closed and scan.error is None:
                scan.error = "A newer scan took this one's place."
            scan.finished.set()

    def _thumbs(self):
        try:
            return self.thumbs()
        except OSError as error:
            self.log("no thumbnails: %s" % error)
            return None

    def _record(self, scan, path, clip, problem):
        with self.lock:
            scan.probed += 1
            if clip is None:
                name = os.path.basename(path)
                # The row already names the file: the reason is said without it.
                reason = problem[len(name) + 2:] if problem.startswith(name + ": ") else problem
                scan.unreadable.append({"name": name, "path": path, "error": reason})
            else:
                scan.clips.append(clip)
        if clip is not None:
            self.found(clip)

    def _walk(self, scan):
        """The regular files that may be clips, in path order; the rest are counted. A clip's own path is
        its one candidate."""
        if not os.path.isdir(scan.path):
            return [scan.path]
        candidates = []
        for folder, names, found in os.walk(scan.path, followlinks=False):
            names[:] = sorted(n for n in names if not n.startswith("."))
            for name in sorted(found):
                if name.startswith(".") or len(candidates) + scan.skipped >= MAX_SCAN_FILES:
                    continue
                path = os.path.join(folder, name)
                if os.path.splitext(name)[1].lower() not in media.CLIP_EXTENSIONS or not _regular(path):
                    scan.skipped += 1
                elif not files.is_clean_path(path):
                    scan.unnamed += 1
                    scan.skipped += 1
                else:
                    candidates.append(path)
            if scan.probes.closed:
                break
        if scan.unnamed:
            self.log("scan: %d file name(s) that are not UTF-8 skipped" % scan.unnamed)
        return candidates

    def _probe(self, scan, path, thumbs):
        problem = media.undecodable(path)
        if problem:
            return None, problem
        handle = scan.probes.handle()
        try:
            try:
                code, out, err = processes.run(media.probe_command(path), media.PROBE_TIMEOUT, handle)
            except OSError as error:
                return None, "ffprobe cannot run: %s" % error.strerror
            clip, problem = media.read_probe(path, code, out, err, _mtime(path))
            if clip is not None and thumbs:
                clip.thumbnail = self._thumbnail(clip, thumbs, handle)
            return clip, problem
        finally:
            scan.probes.release(handle)

    def _thumbnail(self, clip, thumbs, handle):
        target = os.path.join(thumbs, clip.id + ".jpg")
        try:
            if os.path.getmtime(target) >= os.path.getmtime(clip.path):
                return target
        except OSError:
            pass
        temporary = os.path.join(thumbs, "." + clip.id + ".partial.jpg")
        try:
            code, _, err = processes.run(media.thumbnail_command(clip, temporary), media.THUMB_TIMEOUT, handle)
            if code == 0:
                files.replace(temporary, target)
                return target
            if code is not None:
                self.log("no thumbnail for %s: %s" % (clip.name, media.error_from_output(err.decode("utf-8", "replace"))))
        except OSError as error:
            self.log("no thumbnail for %s: %s" % (clip.name, error))
        finally:
            files.remove_quietly(temporary)
        return None


def _mtime(path):
    try:
        return os.path.getmtime(path)
    except OSError:
        return None


def _regular(path):
    """A regular file (a link to one counts): a FIFO or a device would hold a probe until it times out."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False
