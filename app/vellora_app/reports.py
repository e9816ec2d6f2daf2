"""Reports for editorial, written beside a job's outputs when it ends: an ALE (Avid Log Exchange) to bring
the proxies into a bin, a CSV of the same columns for a spreadsheet, and an HTML page with a picture,
the technical data and the outcome of every clip, which the page shows and prints.

The texts are pure functions of the run's manifest; `write` puts them on disk through files.py and
`thumbnail` makes the small picture of one clip that the HTML page embeds, so the page still shows it
when the folder is copied elsewhere."""

import base64
import collections
import csv
import dataclasses
import html
import io
import os
import stat

from . import files, looks, media, processes
from .records import Status

EXTENSIONS = (".ale", ".csv", ".html")
COLUMNS = ("Name", "Tracks", "Start", "End", "Duration", "Tape", "FPS", "Source File", "Source Path", "Proxy File")
CDL_COLUMNS = ("ASC_SOP", "ASC_SAT")  # the run's CDL, baked into its proxies, for the grade downstream
OUTCOME = ("Status", "Error")
THUMBS = "report-thumbs"  # in the run folder: one JPEG per clip, kept for a retry's report
THUMB_WIDTH = 192
THUMB_TIMEOUT = 20.0
THUMB_MOST = 256 * 1024  # bytes: a bigger file is not a thumbnail this module made
SHARED = 0o644  # reports travel with the proxies: anyone who can read those reads these
NEWLINE = "\r\n"  # editing systems on every desktop read CRLF lines
DAY = 24 * 3600
# Frame rates as editing systems write them in an ALE; others are given to three decimals.
FPS_NAMES = {"24000/1001": "23.976", "30000/1001": "29.97", "60000/1001": "59.94", "48000/1001": "47.952"}
# Frame heights the ALE's VIDEO_FORMAT names; any other is CUSTOM.
VIDEO_FORMATS = {1080: "1080", 720: "720", 486: "NTSC", 480: "NTSC", 576: "PAL"}


@dataclasses.dataclass
class Row:
    """One clip as the reports list it; empty text where a value is not known."""
    name: str
    tracks: str
    start: str
    end: str
    duration: str
    tape: str
    fps: str
    source_file: str
    source_path: str
    proxy_file: str
    status: str
    error: str
    asc_sop: str = ""
    asc_sat: str = ""

    def values(self, columns=COLUMNS):
        return [getattr(self, column.lower().replace(" ", "_")) for column in columns]


# ---- timecode ----

def _rate(clip):
    return media.parse_rate(clip.rate) if clip.rate else clip.fps


def fps_text(clip):
    if clip.rate in FPS_NAMES:
        return FPS_NAMES[clip.rate]
    rate = _rate(clip)
    return ("%.3f" % rate).rstrip("0").rstrip(".") if rate else ""


def _drop(timecode, base):
    # Drop-frame counting exists at 29.97 and 59.94 only; a ';' at another rate is read as non-drop.
    return ";" in timecode and base in (30, 60)


def to_frames(timecode, base, drop):
    """Frames since midnight of "HH:MM:SS:FF" (";" before FF for drop-frame) at `base` frames a second."""
    hours, minutes, seconds, frames = (int(part) for part in timecode.replace(";", ":").replace(".", ":").split(":"))
    total = ((hours * 60 + minutes) * 60 + seconds) * base + frames
    if drop:
        total -= (base // 15) * (hours * 60 + minutes - (hours * 60 + minutes) // 10)
    return total


def from_frames(count, base, drop):
    """The timecode of frame `count` since midnight, wrapping at 24 hours."""
    if drop:
        skipped = base // 15  # frame numbers skipped at each minute but every tenth
        per_ten, per_minute = base * 600 - skipped * 9, base * 60 - skipped
        count %= per_ten * 144
        tens, rest = divmod(count, per_ten)
        count += skipped * 9 * tens + (skipped * ((rest - skipped) // per_minute) if rest > skipped else 0)
    count %= base * DAY
    seconds, frames = divmod(count, base)
    text = "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return text + (";" if drop else ":") + "%02d" % frames


def span(clip):
    """(start, end, duration) as timecode text. End is one frame past the last (Start + Duration), as
    editing systems log it. A clip without timecode gets no Start or End rather than a made-up one."""
    rate = _rate(clip)
    if not rate:
        return "", "", ""
    base = int(round(rate))
    length = max(0, int(round(clip.duration * rate)))
    timecode = media.timecode_or_none(clip.timecode)
    drop = bool(timecode) and _drop(timecode, base)
    duration = from_frames(length, base, drop)
    if not timecode:
        return "", "", duration
    start = to_frames(timecode, base, drop)
    return from_frames(start, base, drop), from_frames(start + length, base, drop), duration


# ---- the rows ----

def tracks(clip):
    """V and one A per audio channel: every channel is its own track in the proxy, as in the camera's file."""
    return "V" + "".join("A%d" % n for n in range(1, sum(clip.channels or []) + 1))


def proxy_file(entry, out_dir):
    made = [p for p in entry.outputs if files.is_clean_path(p)]
    return os.path.relpath(made[0], out_dir) if made and out_dir else ""


def look_of(manifest):
    """The look the run was made with, or None (also for one this version cannot read)."""
    try:
        return looks.Look.from_json(manifest.profile.get("look"))
    except looks.LookError:
        return None


def columns(manifest):
    look = look_of(manifest)
    return COLUMNS + (CDL_COLUMNS if look and look.cdl else ())


def _cdl_values(manifest):
    look = look_of(manifest)
    if not (look and look.cdl):
        return {}
    triple = lambda values: "(%s)" % " ".join("%.4f" % v for v in values)  # noqa: E731
    cdl = look.cdl
    return {"asc_sop": triple(cdl.slope) + triple(cdl.offset) + triple(cdl.power), "asc_sat": "%.4f" % cdl.saturation}


def rows(manifest, out_dir):
    """A row for every clip of the run, in the run's order."""
    found, grade = [], _cdl_values(manifest)
    for entry in manifest.clips:
        clip, status, error = entry.clip, entry.status, entry.error
        if manifest.kind == "proxy":
            output = proxy_file(entry, out_dir)
        else:
            output = os.path.basename(manifest.outputs[0]) if manifest.outputs else ""
            if status == Status.DONE and not output:  # its part was made, the movie was not
                status, error = Status.FAILED, "The review movie was not made."
        done = status == Status.DONE
        start, end, duration = span(clip)
        found.append(Row(name=os.path.splitext(clip.name)[0] or clip.name, tracks=tracks(clip), start=start,
                         end=end, duration=duration, tape=clip.reel or "", fps=fps_text(clip),
                         source_file=clip.name, source_path=clip.path, proxy_file=output if done else "",
                         status=status.value, error=error or "", **grade))
    for path, why in manifest.unreadable:
        name = os.path.basename(path)
        found.append(Row(name=os.path.splitext(name)[0] or name, tracks="", start="", end="", duration="", tape="",
                         fps="", source_file=name, source_path=path, proxy_file="", status="failed", error=why))
    return found


# ---- ALE ----

def _field(value):
    # A tab or a line break inside a value would shift every column after it.
    return " ".join(str(value).replace("\t", " ").splitlines())


def video_format(profile):
    return VIDEO_FORMATS.get(profile.get("height"), "CUSTOM")


def ale_text(manifest, found):
    """The ALE of the clips that were made. A clip that failed has no media to link to, so it has no row
    (the HTML page and the CSV list it with its error)."""
    made = [row for row in found if row.status == Status.DONE.value]
    rates = collections.Counter(row.fps for row in (made or found) if row.fps)
    heading = [("FIELD_DELIM", "TABS"), ("VIDEO_FORMAT", video_format(manifest.profile)),
               ("AUDIO_FORMAT", "48khz"), ("FPS", rates.most_common(1)[0][0] if rates else "25")]
    names = columns(manifest)
    lines = ["Heading"] + ["%s\t%s" % pair for pair in heading] + ["", "Column", "\t".join(names), "", "Data"]
    lines += ["\t".join(_field(v) for v in row.values(names)) for row in made]
    return NEWLINE.join(lines) + NEWLINE


# ---- CSV ----

def _cell(value):
    # A spreadsheet runs a cell that starts like a formula; a quote in front keeps it text.
    return "'" + value if value[:1] in ("=", "+", "-", "@") else value


def csv_text(manifest, found):
    names = columns(manifest) + OUTCOME
    out = io.StringIO()
    writer = csv.writer(out, lineterminator=NEWLINE)
    writer.writerow(names)
    for row in found:
        writer.writerow([_cell(_field(v)) for v in row.values(names)])
    return out.getvalue()


# ---- HTML ----

STYLE = """
body { font: 13px/1.4 system-ui, "DejaVu Sans", sans-serif; color: #111; background: #fff; margin: 24px; }
h1 { font-size: 20px; margin: 0 0 4px; }
.summary { color: #444; margin: 0 0 16px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 6px 8px; border-bottom: 1px solid #ccc; }
th { font-weight: 600; background: #eee; }
td.picture { width: 200px; }
td.picture img { width: 192px; height: auto; display: block; background: #000; }
.none { display: block; width: 192px; height: 108px; background: #ddd; color: #666; text-align: center;
        line-height: 108px; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 1px 10px; margin: 4px 0 0; }
dt { color: #555; } dd { margin: 0; word-break: break-all; }
.status { font-weight: 600; } .done { color: #17692e; } .failed, .unfinished { color: #a3241a; }
.cancelled { color: #7a5a00; } .note { color: #7a5a00; } .error { color: #a3241a; word-break: break-word; }
@media print {
  body { margin: 0; font-size: 10pt; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  thead { display: table-header-group; }
  th { background: none; border-bottom: 2px solid #000; }
}
"""
# Nothing from elsewhere, no script: pictures are inside the file itself.
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"


def _aspect(clip):
    if not clip.width or not clip.height:
        return ""
    text = "%dx%d" % (clip.width, clip.height)
    if clip.sar:
        text += " (pixel aspect %s)" % clip.sar
    return text + (", interlaced" if clip.interlaced else "")


def _audio(clip):
    channels = clip.channels or []
    if not channels:
        return "none"
    return "%d track%s (%s)" % (len(channels), "" if len(channels) == 1 else "s",
                                " + ".join("%d ch" % c for c in channels))


def technical(clip, row):
    """(label, value) pairs of what an editor checks before relinking."""
    return [("Source", clip.path), ("Codec", clip.codec or ""), ("Picture", _aspect(clip)),
            ("Frame rate", row.fps + (" (variable)" if clip.vfr else "")), ("Audio", _audio(clip)),
            ("Duration", "%.3f s" % clip.duration + (" (%s)" % row.duration if row.duration else "")),
            ("Timecode", "%s to %s" % (row.start, row.end) if row.start else "none"), ("Reel", row.tape or "none"),
            ("Shot", clip.shot or ""), ("Made", row.proxy_file or "")]


def _picture(data, name):
    if not data:
        return '<span class="none">no picture</span>'
    return '<img alt="%s" src="data:image/jpeg;base64,%s">' % (html.escape(name), base64.b64encode(data).decode("ascii"))


def _clip_row(entry, row, picture):
    facts = "".join("<dt>%s</dt><dd>%s</dd>" % (html.escape(k), html.escape(v))
                    for k, v in technical(entry.clip, row) if v)
    notes = ""
    if entry.clip.note:
        notes += '<p class="note">%s</p>' % html.escape(entry.clip.note)
    if row.error:
        notes += '<p class="error">%s</p>' % html.escape(row.error)
    return ('<tr><td class="picture">%s</td><td><strong>%s</strong><dl>%s</dl></td>'
            '<td><span class="status %s">%s</span>%s</td></tr>'
            % (_picture(picture, entry.clip.name), html.escape(entry.clip.name), facts,
               html.escape(row.status), html.escape(row.status.capitalize()), notes))


def _unreadable_row(row):
    return ('<tr><td class="picture">%s</td><td><strong>%s</strong><dl><dt>Source</dt><dd>%s</dd></dl></td>'
            '<td><span class="status failed">Failed</span><p class="error">%s</p></td></tr>'
            % (_picture(None, row.source_file), html.escape(row.source_file), html.escape(row.source_path),
               html.escape(row.error)))


def html_text(manifest, found, pictures):
    """The whole page; `pictures` maps a clip id to its JPEG bytes."""
    made = sum(1 for row in found if row.status == Status.DONE.value)
    what = "Proxies" if manifest.kind == "proxy" else "Dailies"
    look = looks.describe(look_of(manifest))
    summary = "%s with %s%s, started %s. %d of %d clips made. Output: %s" % (
        what, manifest.profile.get("name", ""), ", look " + look if look else "", manifest.created, made, len(found),
        manifest.output_folder or "")
    body = "".join(_clip_row(entry, row, pictures.get(entry.clip.id)) for entry, row in zip(manifest.clips, found))
    body += "".join(_unreadable_row(row) for row in found[len(manifest.clips):])
    return ('<!doctype html>\n<html lang="en"><head><meta charset="utf-8">'
            '<meta http-equiv="Content-Security-Policy" content="%s">'
            "<title>%s</title><style>%s</style></head><body><h1>%s</h1><p class=\"summary\">%s</p>"
            "<table><thead><tr><th>Picture</th><th>Clip</th><th>Status</th></tr></thead><tbody>%s</tbody></table>"
            "</body></html>\n" % (POLICY, html.escape(manifest.name), STYLE, html.escape(manifest.name),
                                  html.escape(summary), body))


# ---- on disk ----

def anything_made(manifest):
    if manifest.kind == "proxy":
        return any(entry.status == Status.DONE for entry in manifest.clips)
    return bool(manifest.outputs)


def thumbnail(clip, picture_from, run_dir, handle=None):
    """Makes the clip's report picture from `picture_from` (its proxy, or the source) in the run folder.
    Quietly nothing when it cannot be made: the report then says "no picture"."""
    try:
        folder = files.make_folder_inside(run_dir, THUMBS)
        code, out, _ = processes.run(media.still_command(picture_from, clip.duration, THUMB_WIDTH), THUMB_TIMEOUT,
                                     handle)
        if code == 0 and out.startswith(b"\xff\xd8") and len(out) <= THUMB_MOST:
            files.write_bytes(os.path.join(folder, clip.id + ".jpg"), out)
    except OSError:
        pass


def pictures(manifest, run_dir):
    found = {}
    for entry in manifest.clips:
        try:
            with open(os.path.join(run_dir, THUMBS, entry.clip.id + ".jpg"), "rb") as f:
                data = f.read(THUMB_MOST + 1)
        except OSError:
            continue
        if data.startswith(b"\xff\xd8") and len(data) <= THUMB_MOST:
            found[entry.clip.id] = data
    return found


def paths(manifest, out_dir):
    """Where the reports go: the run's name with each report's extension, beside the outputs. A file of
    that name that this run did not write is never replaced: the name takes a number instead."""
    ours = set(manifest.reports or [])
    for n in range(1, 1000):
        stem = manifest.name + ("-%d" % n if n > 1 else "")
        chosen = [os.path.join(out_dir, files.fit_name(stem, ext)) for ext in EXTENSIONS]
        if all(p in ours or not os.path.lexists(p) for p in chosen):
            return chosen
    raise OSError("no free name for the reports in %s" % out_dir)


def write(manifest, out_dir, run_dir):
    """Writes the three reports of the run and returns their paths. Raises OSError."""
    chosen = paths(manifest, out_dir)
    found = rows(manifest, out_dir)
    texts = (ale_text(manifest, found), csv_text(manifest, found),
             html_text(manifest, found, pictures(manifest, run_dir)))
    for path, text in zip(chosen, texts):
        files.write_bytes(path, text.encode("utf-8"), mode=SHARED)
    return chosen


def by_kind(reports):
    """{"ale": path, "csv": path, "html": path} of a run's report paths."""
    return {os.path.splitext(p)[1][1:]: p for p in reports or [] if os.path.splitext(p)[1] in EXTENSIONS}


def read_part(path, offset, most=512 * 1024):
    """(text, next offset or None) of the report at `path` from byte `offset`: `most` bytes, or the few
    more that end the last character, so each part decodes alone. Raises OSError; ValueError for a file that is not
    a regular file or too large to be a report."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)  # a FIFO in its place must not hold us
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > files.MAX_BYTES:
            raise ValueError("not a report")
        f.seek(offset)
        data = f.read(most + 4)
    end = min(len(data), most)
    while end < len(data) and data[end] & 0xC0 == 0x80:  # a continuation byte: the part ends after it
        end += 1
    following = offset + end
    return data[:end].decode("utf-8", "replace"), following if following < info.st_size else None
