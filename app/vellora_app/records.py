"""The app's records and their JSON forms, in one place: a clip as a scan finds it, a clip's line in a
run's manifest, the manifest itself, a task (one ffmpeg job a worker runs) and the small stored files
(recent folders, settings).

Everything read from disk comes through `from_json`, which refuses a value of the wrong shape with a
sentence saying where; a record that was accepted can always be written back and sent to the page."""

import dataclasses
import enum
import math
import re

from . import files

MANIFEST_VERSION = 1
ID = re.compile(r"[A-Za-z0-9_-]{1,64}")
MAX_TEXT = 4096  # a stored message or tag: more is not something a person wrote


class BadRecord(ValueError):
    """A stored value of the wrong shape; the message says which field."""


class Status(str, enum.Enum):
    QUEUED = "queued"
    RUNNING = "running"
    DONE = "done"
    FAILED = "failed"
    CANCELLED = "cancelled"
    UNFINISHED = "unfinished"  # queued or running when an earlier launch ended

    @property
    def finished(self):
        return self in (Status.DONE, Status.FAILED, Status.CANCELLED)


# ---- field checks ----

def _want(ok, where, what):
    if not ok:
        raise BadRecord("%s: %s" % (where, what))


def text(value, where, optional=True, most=MAX_TEXT):
    if value is None and optional:
        return None
    _want(isinstance(value, str) and "\0" not in value and len(value) <= most, where, "not a short text")
    return value


def number(value, where, optional=True, positive=False):
    if value is None and optional:
        return None
    _want(isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
          and (value > 0 or not positive), where, "not a finite number" + (" above 0" if positive else ""))
    return value


def whole(value, where):
    if value is None:
        return None
    _want(type(value) is int and 0 < value < 1 << 20, where, "not a whole number in range")
    return value


def path(value, where, optional=False):
    if value is None and optional:
        return None
    _want(files.is_clean_path(value), where, "not an absolute path")
    return value


def plain_name(value, where):
    _want(files.is_plain_name(value), where, "not a single plain file name")
    return value


def paths(value, where):
    _want(isinstance(value, list), where, "not a list")
    return [path(p, "%s[%d]" % (where, i)) for i, p in enumerate(value)]


def status(value, where):
    try:
        return Status(value)
    except ValueError:
        raise BadRecord("%s: unknown status %r" % (where, str(value)[:20])) from None


# ---- clips ----

def _rate_text(rate):
    try:
        top, _, bottom = (rate or "").partition("/")
        return "%g" % round(int(top) / int(bottom or 1), 3)
    except (ValueError, ZeroDivisionError):
        return "?"


@dataclasses.dataclass
class Clip:
    """A source clip as ffprobe read it."""
    id: str
    name: str
    path: str
    duration: float
    width: int = None
    height: int = None
    fps: float = None
    rate: str = None  # ffprobe's exact rate, "30000/1001"
    codec: str = None
    timecode: str = None
    reel: str = None
    audio: bool = False
    size: float = None
    channels: list = None  # each audio stream's channel count, in stream order
    sar: str = None  # pixel aspect "n:d" when not square
    interlaced: bool = False
    colour: str = None  # the colour matrix it is tagged with; None when untagged
    vfr: bool = False  # variable frame rate: made constant at `rate`
    shot: str = None  # the day it was shot, "YYYY-MM-DD"
    thumbnail: str = None  # this launch's thumbnail file; never stored

    STORED = ("id", "name", "path", "duration", "width", "height", "fps", "rate", "codec", "timecode", "reel",
              "audio", "size", "channels", "sar", "interlaced", "colour", "vfr", "shot")
    PUBLIC = ("id", "name", "path", "duration", "width", "height", "fps", "codec", "timecode", "reel", "audio",
              "channels", "sar", "interlaced", "vfr", "shot", "note")

    @property
    def note(self):
        """What the user should know about how it is made, or None."""
        if self.vfr:
            return "Variable frame rate: made constant at %s fps." % _rate_text(self.rate)
        return None

    def to_json(self):
        return {key: getattr(self, key) for key in self.STORED}

    def public(self):
        return {key: getattr(self, key) for key in self.PUBLIC}

    @classmethod
    def from_json(cls, value, where="clip"):
        _want(isinstance(value, dict), where, "not an object")
        clip_id = value.get("id")
        _want(isinstance(clip_id, str) and ID.fullmatch(clip_id), where + ".id", "not a clip id")
        flags = {}
        for key in ("audio", "interlaced", "vfr"):
            flags[key] = value.get(key, False)
            _want(isinstance(flags[key], bool), where + "." + key, "not true or false")
        channels = value.get("channels")
        _want(channels is None or (isinstance(channels, list) and len(channels) <= 64
                                   and all(type(c) is int and 0 < c <= 64 for c in channels)),
              where + ".channels", "not a list of channel counts")
        return cls(
            id=clip_id, name=plain_name(value.get("name"), where + ".name"),
            path=path(value.get("path"), where + ".path"),
            duration=number(value.get("duration"), where + ".duration", optional=False, positive=True),
            width=whole(value.get("width"), where + ".width"), height=whole(value.get("height"), where + ".height"),
            fps=number(value.get("fps"), where + ".fps", positive=True),
            rate=text(value.get("rate"), where + ".rate", most=32), codec=text(value.get("codec"), where + ".codec"),
            timecode=text(value.get("timecode"), where + ".timecode", most=64),
            reel=text(value.get("reel"), where + ".reel"), size=number(value.get("size"), where + ".size"),
            channels=channels, sar=text(value.get("sar"), where + ".sar", most=16),
            colour=text(value.get("colour"), where + ".colour", most=32),
            shot=text(value.get("shot"), where + ".shot", most=32), **flags)


@dataclasses.dataclass
class RunClip:
    """A clip's line in a run's manifest: the clip, how far it got and what it made."""
    clip: Clip
    status: Status = Status.QUEUED
    error: str = None
    outputs: list = dataclasses.field(default_factory=list)
    worker: str = None  # the farm worker that made it; None when made on this machine

    def to_json(self):
        value = dict(self.clip.to_json(), status=self.status.value, error=self.error, note=self.clip.note,
                     outputs=list(self.outputs))
        if self.worker is not None:
            value["worker"] = self.worker
        return value

    @classmethod
    def from_json(cls, value, where):
        clip = Clip.from_json(value, where)
        found = status(value.get("status", "queued"), where + ".status")
        return cls(clip=clip, status=found if found.finished else Status.UNFINISHED,
                   error=text(value.get("error"), where + ".error"),
                   outputs=paths(value.get("outputs", []), where + ".outputs"),
                   worker=text(value.get("worker"), where + ".worker", most=256))


@dataclasses.dataclass
class Manifest:
    """manifest.json of a run folder: what was asked, and how far each clip got."""
    name: str
    kind: str  # "proxy" or "dailies"
    profile: dict
    clips: list  # of RunClip
    created: str = ""
    output_dir: str = None
    output_folder: str = None
    sources: list = dataclasses.field(default_factory=list)
    status: Status = Status.QUEUED
    outputs: list = dataclasses.field(default_factory=list)
    reports: list = dataclasses.field(default_factory=list)  # the ALE, CSV and HTML written beside the outputs
    unreadable: list = dataclasses.field(default_factory=list)  # [path, why] of files named that are no clips

    def to_json(self):
        return {"version": MANIFEST_VERSION, "name": self.name, "kind": self.kind, "created": self.created,
                "profile": self.profile, "output_dir": self.output_dir, "output_folder": self.output_folder,
                "sources": list(self.sources), "status": self.status.value,
                "clips": [c.to_json() for c in self.clips], "outputs": list(self.outputs),
                "reports": list(self.reports), "unreadable": [list(u) for u in self.unreadable]}

    @classmethod
    def from_json(cls, value):
        _want(isinstance(value, dict) and value.get("version") == MANIFEST_VERSION
              and value.get("kind") in ("proxy", "dailies"), "manifest", "not a version this app understands")
        _want(isinstance(value.get("profile"), dict), "manifest.profile", "not an object")
        text(value["profile"].get("name"), "manifest.profile.name", most=200)
        clips = value.get("clips")
        _want(isinstance(clips, list), "manifest.clips", "not a list")
        outputs, reports = value.get("outputs"), value.get("reports")
        return cls(
            name=plain_name(value.get("name"), "manifest.name"), kind=value["kind"], profile=value["profile"],
            clips=[RunClip.from_json(c, "clip %d" % (i + 1)) for i, c in enumerate(clips)],
            created=text(value.get("created"), "manifest.created", most=64) or "",
            output_dir=path(value.get("output_dir"), "manifest.output_dir", optional=True),
            output_folder=path(value.get("output_folder"), "manifest.output_folder", optional=True),
            sources=paths(value.get("sources", []), "manifest.sources"),
            status=status(value.get("status", "queued"), "manifest.status"),
            outputs=paths(outputs, "manifest.outputs") if isinstance(outputs, list) else [],
            reports=paths(reports, "manifest.reports") if isinstance(reports, list) else [],
            unreadable=unreadable_files(value.get("unreadable", []), "manifest.unreadable"))


def unreadable_files(value, where):
    _want(isinstance(value, list), where, "not a list")
    for i, item in enumerate(value):
        _want(isinstance(item, list) and len(item) == 2, "%s[%d]" % (where, i), "not a path and a reason")
    return [[path(p, "%s[%d]" % (where, i)), text(why, "%s[%d]" % (where, i), optional=False)]
            for i, (p, why) in enumerate(value)]


# ---- tasks ----

@dataclasses.dataclass(eq=False)
class Task:
    """One piece of a job that one ffmpeg (or two, for the dailies' last step) makes: all it needs to run
    on any machine that sees the same paths, and its progress."""
    job: str
    kind: str  # "proxy", "segment" (one dailies clip after its slate) or "finish" (the review movie)
    final: str
    temp: str
    duration: float  # seconds of output it makes
    profile: dict
    clip: Clip = None
    slate: str = ""  # segment: the slate's text
    rate: str = "25"  # dailies: the frame rate every segment is made at
    parts: list = dataclasses.field(default_factory=list)  # finish: the segments, in order
    clips: list = dataclasses.field(default_factory=list)  # finish: the clips, for the contact sheet
    sheet: str = None  # finish: the contact sheet's final name
    weight: float = 1.0  # its share of the job's progress
    status: Status = Status.QUEUED
    progress: float = 0.0
    speed: float = None
    error: str = None
    outputs: list = dataclasses.field(default_factory=list)
    worker: str = None  # the farm worker that ran it

    def to_json(self):
        """What a worker elsewhere needs to run it."""
        return {"job": self.job, "kind": self.kind, "final": self.final, "temp": self.temp,
                "duration": self.duration, "profile": self.profile,
                "clip": self.clip.to_json() if self.clip else None, "slate": self.slate, "rate": self.rate,
                "parts": list(self.parts), "clips": [c.to_json() for c in self.clips], "sheet": self.sheet}

    @classmethod
    def from_json(cls, value):
        _want(isinstance(value, dict) and value.get("kind") in ("proxy", "segment", "finish"), "task", "unknown kind")
        return cls(job=text(value.get("job"), "task.job", optional=False), kind=value["kind"],
                   final=path(value.get("final"), "task.final"), temp=path(value.get("temp"), "task.temp"),
                   duration=number(value.get("duration"), "task.duration", optional=False),
                   profile=value.get("profile") if isinstance(value.get("profile"), dict) else {},
                   clip=Clip.from_json(value["clip"], "task.clip") if value.get("clip") is not None else None,
                   slate=text(value.get("slate"), "task.slate") or "", rate=text(value.get("rate"), "task.rate") or "25",
                   parts=paths(value.get("parts", []), "task.parts"),
                   clips=[Clip.from_json(c, "task.clips") for c in value.get("clips", [])],
                   sheet=path(value.get("sheet"), "task.sheet", optional=True))


@dataclasses.dataclass(eq=False)
class Job:
    """A batch of tasks over one run folder, as this launch runs it or shows it from a saved run."""
    id: str
    kind: str
    profile: dict
    run_dir: str
    out_dir: str
    manifest: Manifest
    clips: list = dataclasses.field(default_factory=list)  # the clips this job works on, in order
    tasks: list = dataclasses.field(default_factory=list)
    status: Status = Status.QUEUED
    error: str = None
    cancelled: bool = False
    started: float = None  # monotonic time its first task started
    loaded: bool = False  # shown from a saved run, not run in this launch
    finishing: Status = None  # the status it ends with, from when its end began
    outputs: list = dataclasses.field(default_factory=list)
    check: object = None  # asked before each task writes: why the output folder cannot be written, or None
    bases: dict = None  # clip id -> the folder its proxy's folders mirror (else the clips' shared folder)


@dataclasses.dataclass
class Outcome:
    """How a task ended."""
    status: Status
    error: str = None
    outputs: list = dataclasses.field(default_factory=list)
    worker: str = None  # the farm worker that ran the task


# ---- small stored files ----

@dataclasses.dataclass
class Recent:
    """recent.json: opened runs and scanned source folders, newest first. Older launches wrote a bare list
    of runs."""
    runs: list = dataclasses.field(default_factory=list)
    sources: list = dataclasses.field(default_factory=list)

    MOST = 20

    def to_json(self):
        return {"runs": self.runs, "sources": self.sources}

    @classmethod
    def from_json(cls, value):
        if isinstance(value, list):
            value = {"runs": value}
        _want(isinstance(value, dict), "recent", "not an object")
        kept = {}
        for key in ("runs", "sources"):
            items = value.get(key, [])
            items = items if isinstance(items, list) else []
            kept[key] = [p for p in items if files.is_clean_path(p)][:cls.MOST]
        return cls(**kept)

    def remember(self, key, value):
        items = getattr(self, key)
        items[:] = ([value] + [r for r in items if r != value])[:self.MOST]


@dataclasses.dataclass
class FarmSettings:
    """The farm: its scheduler's address (None: jobs run on this machine), where the workers see the
    desktop's folders, and Dask's TLS settings for a farm outside a trusted network."""
    scheduler: str = None
    mappings: list = dataclasses.field(default_factory=list)  # (desktop prefix, worker prefix)
    security: dict = dataclasses.field(default_factory=dict)

    SECURITY = {"tls_ca_file": str, "tls_client_cert": str, "tls_client_key": str, "require_encryption": bool}

    def to_json(self):
        return {"scheduler": self.scheduler, "mappings": [{"desktop": d, "worker": w} for d, w in self.mappings],
                "security": dict(self.security)}

    def dask_security(self):
        """What Dask's Security takes, or None for its own configuration's defaults."""
        if not self.security:
            return None
        import distributed  # only a farm's user gets here
        return distributed.Security(**self.security)

    @classmethod
    def from_json(cls, value, where="settings.farm"):
        _want(isinstance(value, dict), where, "not an object")
        scheduler = text(value.get("scheduler"), where + ".scheduler", most=512)
        _want(scheduler is None or (scheduler.strip() == scheduler and " " not in scheduler), where + ".scheduler",
              "not an address")
        mappings = value.get("mappings", [])
        _want(isinstance(mappings, list) and len(mappings) <= 64, where + ".mappings", "not a list")
        pairs = []
        for i, item in enumerate(mappings):
            _want(isinstance(item, dict), "%s.mappings[%d]" % (where, i), "not an object")
            pairs.append((path(item.get("desktop"), "%s.mappings[%d].desktop" % (where, i)),
                          path(item.get("worker"), "%s.mappings[%d].worker" % (where, i))))
        security = value.get("security", {})
        _want(isinstance(security, dict) and all(type(security[k]) is cls.SECURITY.get(k) for k in security),
              where + ".security", "not Dask TLS settings (%s)" % ", ".join(sorted(cls.SECURITY)))
        return cls(scheduler=scheduler or None, mappings=pairs, security=dict(security))


@dataclasses.dataclass
class Settings:
    """settings.json: kept as read (a later version may add to it); this version stores the farm."""
    values: dict = dataclasses.field(default_factory=dict)
    farm: FarmSettings = dataclasses.field(default_factory=FarmSettings)

    @classmethod
    def from_json(cls, value):
        _want(isinstance(value, dict), "settings", "not an object")
        farm = FarmSettings.from_json(value["farm"]) if value.get("farm") is not None else FarmSettings()
        return cls(values=value, farm=farm)
