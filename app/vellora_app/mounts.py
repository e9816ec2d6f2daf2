"""Where the shared storage is mounted: the desktop and the farm's workers may see it at different places.
A mapping says "what the desktop sees under DESKTOP a worker sees under WORKER"; every path a task names
is moved across before the task leaves. With no mapping at all, workers see the desktop's paths."""

import os

from . import files


class BadMapping(ValueError):
    """A mapping that cannot be used; the message says why."""


def inside(path, prefix):
    return path == prefix or path.startswith(prefix.rstrip("/") + "/")


def _moved(path, pairs):
    for here, there in pairs:
        if inside(path, here):
            rest = path[len(here):].lstrip("/")
            return os.path.join(there, rest) if rest else there
    return None


def checked_prefix(value, what):
    if not files.is_clean_path(value):
        raise BadMapping("The %s side of a path mapping must be an absolute path: %r." % (what, value))
    return "/" + os.path.normpath(value).lstrip("/")


def parse(text):
    """(desktop, worker) from "DESKTOP=WORKER"; BadMapping when it is not that."""
    desktop, sep, worker = text.partition("=")
    if not sep:
        raise BadMapping("A path mapping is DESKTOP=WORKER, not %r." % text)
    return checked_prefix(desktop.strip(), "desktop"), checked_prefix(worker.strip(), "worker")


class PathMap:
    """Desktop prefix -> worker prefix, the longest prefix first so a deeper mount wins."""

    def __init__(self, pairs=()):
        pairs = [(checked_prefix(d, "desktop"), checked_prefix(w, "worker")) for d, w in pairs]
        self.given = pairs
        # The desktop's own paths are often resolved (a linked mount point): its prefixes match either way.
        here = pairs + [(os.path.realpath(d), w) for d, w in pairs]
        self.pairs = sorted(set(here), key=lambda p: -len(p[0]))
        self.back = sorted(((w, d) for d, w in pairs), key=lambda p: -len(p[0]))

    def to_worker(self, path):
        """The worker's spelling of a desktop path, or None when no mapping covers it."""
        if not self.pairs:
            return path
        return _moved(os.path.normpath(path), self.pairs)

    def to_desktop(self, path):
        if not self.back:
            return path
        return _moved(os.path.normpath(path), self.back) or path

    def problem(self, clips, out_dir):
        """Why a job over `clips` writing into `out_dir` cannot go to the farm, naming the first clip that
        no mapping covers; None when every path can be moved."""
        for clip in clips:
            if self.to_worker(clip.path) is None:
                return ("%s (%s) is outside every farm path mapping; add a mapping that covers its folder."
                        % (clip.name, clip.path))
        if self.to_worker(out_dir) is None:
            return "The output folder %s is outside every farm path mapping." % out_dir
        return None

    def to_json(self):
        return [{"desktop": d, "worker": w} for d, w in self.given]
