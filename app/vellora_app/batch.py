"""A batch for the command line: the clips named by SOURCE paths (a clip, or a folder read recursively),
each with the folder its output mirrors, and one job over them run by the same engine the page uses,
writing straight into the output folder."""

import datetime
import errno
import os

from . import engine as engines, files, looks, media, processes, scans
from .records import Status

RUNS = (".vellora", "runs")  # inside the output folder: the batch's manifests


class Found:
    """What the sources hold: clips (each with the folder its output mirrors below) and files that are
    clips by name but cannot be made (path, why)."""

    def __init__(self):
        self.clips = []
        self.bases = {}  # clip id -> the SOURCE folder it came from
        self.unreadable = []


def probe(path):
    """(Clip, None) or (None, why) for one file."""
    problem = media.undecodable(path)
    if problem:
        return None, problem
    try:
        code, out, err = processes.run(media.probe_command(path), media.PROBE_TIMEOUT)
        mtime = os.path.getmtime(path)
    except OSError as error:
        return None, "cannot be read: %s" % error.strerror
    return media.read_probe(path, code, out, err, mtime)


def find(sources, workers, log):
    """Reads every SOURCE; a folder's clips mirror their path below it, a clip named alone goes at the top."""
    found = Found()
    for source in sources:
        real = os.path.realpath(source)
        if os.path.isdir(real):
            _read_folder(real, workers, log, found)
        else:
            clip, problem = probe(real)
            _add(found, real, os.path.dirname(real), clip, problem)
    return found


def _read_folder(folder, workers, log, found):
    scanner = scans.Scanner(workers, log, lambda clip: None, lambda: None)
    try:
        scan = scanner.start(folder)
        scan.finished.wait()
    finally:
        scanner.close()
    if scan.error:
        raise OSError(scan.error)
    for clip in scan.clips:
        _add(found, clip.path, folder, clip, None)
    for entry in scan.unreadable:
        _add(found, entry["path"], folder, None, entry["error"])


def _add(found, path, base, clip, problem):
    if clip is None:
        found.unreadable.append((path, problem or "cannot be read"))
    elif clip.id not in found.bases:  # a clip named twice (a folder and a file in it) is made once
        found.clips.append(clip)
        found.bases[clip.id] = base


def new_run_folder(runs, base):
    """(name, path) of a run folder made here, never one another run has: two batches started in the
    same second into one output folder would otherwise share a manifest and their reports' names."""
    for n in range(1, 1000):
        name = base if n == 1 else "%s-%d" % (base, n)
        try:
            os.mkdir(os.path.join(runs, name))  # made or refused in one step, even against another process
            return name, os.path.join(runs, name)
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, "no free run folder name", base)


def start(jobs, kind, profile, output_dir, found, look=None):
    """Starts the job: its manifest under the output folder's .vellora/runs, its files in the output
    folder itself. Raises OSError."""
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    name, run_dir = new_run_folder(files.make_folder_inside(output_dir, *RUNS), "%s-%s-%s" % (
        stamp, "proxies" if kind == "proxy" else "dailies", engines.slug(profile["name"])[:60]))
    profile = looks.attach(profile, look, run_dir)
    manifest = engines.new_manifest(name, kind, profile, output_dir, output_dir, found.clips)
    # Listed in the run's reports; a name that is not UTF-8 cannot be written in one.
    manifest.unreadable = [[path, why] for path, why in found.unreadable if files.is_clean_path(path)]
    files.write_json(os.path.join(run_dir, engines.MANIFEST), manifest.to_json())
    return jobs.start(kind, profile, run_dir, output_dir, manifest, found.clips, bases=found.bases)


def results(jobs, job, found):
    """One entry per clip and unreadable file: source, output, status, error, note."""
    with jobs.lock:
        tasks = [t for t in job.tasks if t.clip] if job else []
        movie = job.tasks[-1] if job and job.kind == "dailies" else None
        entries = []
        for task in tasks:
            status = task.status if movie is None or task.status != Status.DONE else movie.status
            output = (task.final if movie is None else movie.final) if status == Status.DONE else None
            error = task.error or (movie.error if movie is not None and status != Status.DONE else None)
            entries.append({"source": task.clip.path, "output": output, "status": status.value,
                            "error": error if status != Status.DONE else None, "note": task.clip.note,
                            "worker": task.worker})
    entries += [{"source": path, "output": None, "status": Status.FAILED.value, "error": why, "note": None,
                 "worker": None} for path, why in found.unreadable]
    return entries
