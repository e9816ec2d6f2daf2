"""One task end to end: its ffmpeg command, the text files it draws (made beside its output, so the task
needs nothing from the machine that planned it), its progress, its partial file and its error message.

`run(task, report, handle)` is the same wherever it is called: a thread of this backend or a worker on
another machine that sees the same paths. It never leaves a file under a final name unless that file is
whole, and never leaves its partial file behind."""

import hashlib
import os
import shutil
import subprocess
import tempfile

from . import files, looks, media
from .processes import Stopped, run as run_quick_command
from .records import Outcome, Status

LOG_TAIL = 16384
SEGMENTS = ".segments"


def short_by(duration):
    """How far short of the clip's length the output may end before it is called cut short: a frame or
    two of rounding is not, half a clip is."""
    return max(0.5, 0.1 * duration)


def run(task, report, handle, check=None):
    """Runs `task`: report(progress, speed) as ffmpeg goes, handle.stop() ends it early, check() (the
    output folder's identity) is asked before anything is written. Returns an Outcome."""
    problem = check() if check else None
    if problem:
        return Outcome(Status.FAILED, problem)
    try:
        if task.kind == "proxy":
            return _proxy(task, report, handle)
        if task.kind == "segment":
            return _segment(task, report, handle)
        return _finish(task, report, handle)
    except Stopped:
        return Outcome(Status.CANCELLED)
    except OSError as error:
        return Outcome(Status.FAILED, "The file cannot be written: %s." % (error.strerror or error))
    finally:
        files.remove_quietly(task.temp)


def _key(task):
    return hashlib.sha1(task.final.encode("utf-8")).hexdigest()[:12]


def _text_file(task, what, text):
    """A text file beside the task's output, named plainly so a filter graph can name it relatively."""
    name = ".%s.%s.txt" % (_key(task), what)
    files.write_text(os.path.join(os.path.dirname(task.temp), name), text)
    return name


def _drawn(task, names):
    """The task's look; fills `names` (what -> plain name) with the files its filters read, made beside
    its output: the burn-in's and watermark's texts and the run's LUT. Raises LookError or OSError."""
    for what, text in media.overlay_texts(task.clip, task.profile).items():
        names[what] = _text_file(task, what, text)
    look = looks.Look.from_json(task.profile.get("look"))
    if look is not None and look.lut is not None:
        names["lut"] = ".%s.look.cube" % _key(task)
        looks.place(look, os.path.dirname(task.temp), names["lut"])
    return look


def _with_drawn(task, report, handle, command_for):
    """Runs the command `command_for(names, look)` gives, then removes the files it read."""
    folder = os.path.dirname(task.temp)
    names = {}
    try:
        look = _drawn(task, names)
        return _encode(task, command_for(names, look), folder, report, handle)
    except looks.LookError as error:
        return Outcome(Status.FAILED, str(error))
    finally:
        for name in names.values():
            files.remove_quietly(os.path.join(folder, name))


def _proxy(task, report, handle):
    return _with_drawn(task, report, handle,
                       lambda names, look: media.proxy_command(task.clip, task.profile, task.temp, names, look))


def _segment(task, report, handle):
    folder = os.path.dirname(task.temp)
    slate = _text_file(task, "slate", task.slate)
    try:
        return _with_drawn(task, report, handle, lambda names, look: media.segment_command(
            task.clip, task.profile, task.temp, slate, task.profile["slate_seconds"], task.rate, names, look))
    finally:
        files.remove_quietly(os.path.join(folder, slate))


def _encode(task, command, folder, report, handle):
    """Runs one ffmpeg in `folder` with -progress on standard output; the result goes under task.final
    only when ffmpeg ended well and made (about) the whole length."""
    with tempfile.TemporaryFile() as err:
        try:
            proc = handle.start(command, stdout=subprocess.PIPE, stderr=err, cwd=folder)
        except OSError as error:
            return Outcome(Status.FAILED, "ffmpeg cannot run: %s" % error.strerror)
        reached = _follow(proc, task, report)
        code = proc.wait()
        if handle.stopped:
            return Outcome(Status.CANCELLED)
        if code != 0:
            return Outcome(Status.FAILED, _message(err, task) or "ffmpeg stopped with status %d." % code)
    if task.clip is not None and reached < task.duration - short_by(task.duration):
        return Outcome(Status.FAILED, "%s: only %.1f s of %.1f s could be read; the source may be cut short."
                       % (task.clip.name, reached, task.duration))
    files.replace(task.temp, task.final)
    return Outcome(Status.DONE, outputs=[task.final])


def _follow(proc, task, report):
    """Reads ffmpeg's progress lines until it ends; returns the last output time it reached, in seconds."""
    reached = 0.0
    with proc.stdout:
        for raw in proc.stdout:
            key, _, value = raw.decode("ascii", "replace").strip().partition("=")
            if key in ("out_time_us", "out_time_ms"):
                reached = max(reached, media.finite(value, 0.0) / 1e6)
                report(min(0.999, reached / task.duration) if task.duration else 0.0, None)
            elif key == "speed":
                speed = media.finite(value.rstrip("x").strip())
                if speed and speed > 0:
                    report(None, speed)
    return reached


def _message(err, task):
    err.seek(0, os.SEEK_END)
    err.seek(max(0, err.tell() - LOG_TAIL))
    text = err.read().decode("utf-8", "replace")
    names = [task.temp, task.final] + ([task.clip.path] if task.clip else [])
    return media.error_from_output(text, names)


def _finish(task, report, handle):
    """Joins the segments into the review movie, then makes the contact sheet beside it."""
    folder = os.path.dirname(task.parts[0])
    names = [os.path.basename(p) for p in task.parts]
    files.write_text(os.path.join(folder, "segments.txt"), "".join(media.concat_list_line(n) for n in names))
    outcome = _encode(task, media.concat_command("segments.txt", task.temp, task.profile["container"]), folder,
                      report, handle)
    if outcome.status == Status.DONE and task.sheet:
        try:
            sheet = _contact_sheet(task, folder, handle)
        except OSError:
            sheet = None  # the movie is whole under its name: it stays done
        if sheet:
            outcome.outputs.append(sheet)
    shutil.rmtree(folder, ignore_errors=True)
    return outcome


def _contact_sheet(task, folder, handle):
    """The contact sheet's path, or None (the movie is what was asked for; a sheet that cannot be made
    is noted in the log, not a failure). Its texts are files beside its tiles, read with expansion off."""
    count = 0
    for clip in task.clips[:media.SHEET_MOST_TILES]:
        name, label = "sheet-%04d-name.txt" % count, "sheet-%04d-label.txt" % count
        files.write_text(os.path.join(folder, name), media.fit_text(clip.name, media.SHEET_TILE[0] - 20, 16))
        text = media.sheet_label(clip)
        if text:
            files.write_text(os.path.join(folder, label), text)
        code, _, _ = run_quick_command(media.sheet_tile_command(clip, name, label if text else None,
                                                                media.SHEET_TILES % count),
                                       media.THUMB_TIMEOUT, handle, cwd=folder)
        if code == 0:
            count += 1
        else:  # left out, and whatever it began gone: the next clip takes its number
            files.remove_quietly(os.path.join(folder, media.SHEET_TILES % count))
    if not count:
        return None
    run_name = os.path.splitext(os.path.basename(task.final))[0]
    titles = ("sheet-title-1.txt", "sheet-title-2.txt")
    for title, text in zip(titles, media.sheet_title(run_name, task.profile.get("name"), task.clips, count)):
        files.write_text(os.path.join(folder, title), text)
    temp = os.path.join(os.path.dirname(task.sheet), ".%s.sheet.partial.jpg" % _key(task))
    try:
        code, _, _ = run_quick_command(media.contact_sheet_command(count, titles, temp), media.THUMB_TIMEOUT,
                                       handle, cwd=folder)
        if code != 0:
            return None
        files.replace(temp, task.sheet)
        return task.sheet
    finally:
        files.remove_quietly(temp)
