"""ffprobe and ffmpeg: what a clip holds, and the command lines that make thumbnails, proxies, dailies
segments and contact sheets. Pure functions: nothing here runs a process or keeps state.

Text a filter draws (a clip's name, a slate) is always read from a file with expansion off, named by a
plain relative path: the command runs in the folder that holds it, so no path is ever escaped into a
filter graph."""

import datetime
import hashlib
import json
import math
import os
import re

from . import looks
from .records import Clip

FFMPEG = "ffmpeg"
FFPROBE = "ffprobe"
# Extensions worth asking ffprobe about; everything else in a source folder is skipped and counted.
CLIP_EXTENSIONS = {".mov", ".mp4", ".m4v", ".mxf", ".mts", ".m2ts", ".avi", ".mkv", ".webm", ".mpg", ".mpeg",
                   ".dv", ".r3d", ".braw", ".crm", ".insv", ".3gp"}
# Camera raw formats Debian's ffmpeg has no decoder for: listed as such instead of failing in a job.
UNDECODABLE = {".braw": "Blackmagic RAW", ".crm": "Canon Cinema RAW Light"}
# Frame rates a proxy of a variable rate source is made constant at: the nearest to its average.
STANDARD_RATES = ("24000/1001", "24", "25", "30000/1001", "30", "48", "50", "60000/1001", "60")
# Average and nominal rate further apart than this: frames were dropped or held (phones).
VFR_TOLERANCE = 0.002
INTERLACED = {"tt", "bb", "tb", "bt"}
UNTAGGED = {None, "", "unknown", "reserved", "unspecified"}
DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")
PROBE_TIMEOUT = 30.0
# ffmpeg's progress every quarter second (it says it every half second by default): a job's bar, speed and
# time left move at least twice a second, from a farm's worker too.
PROGRESS = ["-stats_period", "0.25", "-progress", "pipe:1", "-nostats"]
THUMB_TIMEOUT = 60.0
MAX_MESSAGE = 200
# Filter arguments are given as plain file paths only when they need no escaping in a filter graph.
PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")
# "[mov @ 0x55d3d5472e80] " before a message says which part of ffmpeg wrote it: noise to a user.
CONTEXT = re.compile(r"\[[\w:.-]+ @ 0x[0-9a-f]+\] ?")


def clip_id_for(path):
    """A stable id for a source file, the same in every scan and every run."""
    raw = path.encode("utf-8", "surrogateescape")
    return "c" + hashlib.sha1(raw).hexdigest()[:16]


def finite(value, default=None):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return default
    return number if math.isfinite(number) else default


def parse_rate(text):
    """ffprobe's "30000/1001" as a number, or None."""
    if not isinstance(text, str) or "/" not in text:
        return finite(text)
    top, _, bottom = text.partition("/")
    top, bottom = finite(top), finite(bottom)
    if not top or not bottom:
        return None
    return top / bottom


def shorten(message, names=()):
    """One line of an ffmpeg or ffprobe message a user can read: full paths become file names."""
    text = " ".join(CONTEXT.sub("", message).split())
    for path in names:
        if path:
            text = text.replace(path, os.path.basename(path))
    if len(text) > MAX_MESSAGE:
        text = text[:MAX_MESSAGE - 1] + "\u2026"
    return text


def error_from_output(text, names=()):
    """The line of ffmpeg's error output that says what went wrong, shortened."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if not lines:
        return ""
    if any("No space left on device" in line for line in lines):
        return "The disk is full."
    for word in ("No such file", "Permission denied", "Invalid data", "Error", "error", "Invalid", "not"):
        for line in lines:
            if word in line:
                return shorten(line, names)
    return shorten(lines[-1], names)


def tags_of(*sources):
    tags = {}
    for source in sources:
        for key, value in (source.get("tags") or {}).items():
            if isinstance(key, str) and isinstance(value, str):
                tags.setdefault(key.lower(), value)
    return tags


def probe_command(path):
    return [FFPROBE, "-v", "error", "-show_format", "-show_streams", "-of", "json", path]


def undecodable(path):
    """Why ffmpeg here cannot make anything of a file by its kind alone, or None."""
    kind = UNDECODABLE.get(os.path.splitext(path)[1].lower())
    return "%s cannot be decoded here (Debian's ffmpeg has no decoder for it)." % kind if kind else None


def read_probe(path, returncode, stdout, stderr, mtime=None):
    """(Clip, None) for what ffprobe said of a file with a video stream, else (None, message). `mtime`
    (the file's) dates a clip whose metadata holds no creation time."""
    if returncode is None:
        return None, "ffprobe took too long to read the file."
    if returncode != 0:
        return None, error_from_output(stderr.decode("utf-8", "replace"), [path]) or "ffprobe cannot read the file."
    try:
        info = json.loads(stdout.decode("utf-8", "replace"))
    except ValueError:
        return None, "ffprobe gave no readable answer."
    info = info if isinstance(info, dict) else {}
    streams = [s for s in info.get("streams") or [] if isinstance(s, dict)]
    fmt = info.get("format") if isinstance(info.get("format"), dict) else {}
    video = next((s for s in streams if s.get("codec_type") == "video"
                  and not (s.get("disposition") or {}).get("attached_pic")), None)
    if video is None:
        return None, "No video stream in the file."
    if not video.get("codec_name"):
        return None, "The picture (%s) cannot be decoded here." % (_text(video.get("codec_tag_string")) or "unknown")
    return clip_of(path, video, fmt, streams, mtime)


def _text(value):
    # A tag can hold anything; a record keeps short text without NUL.
    return value if isinstance(value, str) and "\0" not in value and len(value) <= 200 else None


def clip_of(path, video, fmt, streams, mtime=None):
    tags = tags_of(video, fmt, *[s for s in streams if s.get("codec_type") == "data"])
    duration = finite(fmt.get("duration")) or finite(video.get("duration"))
    width, height = video.get("width"), video.get("height")
    if not isinstance(width, int) or not isinstance(height, int) or width <= 0 or height <= 0:
        return None, "The video stream has no frame size."
    if not duration or duration <= 0:
        return None, "The clip has no duration (it may be cut short)."
    reel = next((tags[k] for k in ("reel_name", "reel", "com.apple.proapps.reel", "tape") if tags.get(k)), None)
    rate, vfr = frame_rate(video)
    channels = [s.get("channels") if type(s.get("channels")) is int and 0 < s.get("channels") <= 64 else 2
                for s in streams if s.get("codec_type") == "audio"]
    colour = video.get("color_space")
    return Clip(id=clip_id_for(path), name=os.path.basename(path), path=path, duration=round(duration, 3),
                width=width, height=height, fps=round(parse_rate(rate), 3) if rate else None, rate=rate,
                codec=_text(video.get("codec_name")), timecode=_text(tags.get("timecode")), reel=_text(reel),
                audio=bool(channels), size=finite(fmt.get("size")), channels=channels,
                sar=aspect_of(video.get("sample_aspect_ratio")),
                interlaced=video.get("field_order") in INTERLACED, colour=None if colour in UNTAGGED else _text(colour),
                vfr=vfr, shot=shoot_date(tags.get("creation_time"), mtime)), None


def frame_rate(video):
    """(rate, variable): ffprobe's nominal rate as text, or for a variable rate source the standard rate
    the proxy is made at."""
    nominal, average = video.get("r_frame_rate"), video.get("avg_frame_rate")
    r, a = parse_rate(nominal), parse_rate(average)
    if r and a and abs(r - a) / r > VFR_TOLERANCE:
        # A phone's nominal rate is usually the one it meant to shoot at; else the nearest to its average.
        near = min(STANDARD_RATES, key=lambda s: abs(parse_rate(s) - r))
        if abs(parse_rate(near) - r) / r < VFR_TOLERANCE:
            return near, True
        return min(STANDARD_RATES, key=lambda s: abs(parse_rate(s) - a)), True
    rate = nominal if r else average if a else None
    return (_text(rate) if rate and RATE.fullmatch(rate) else None), False


def aspect_of(text):
    """ffprobe's sample aspect ratio as "n:d" when it is not square (or unknown), else None."""
    if not isinstance(text, str) or not re.fullmatch(r"[0-9]{1,5}:[0-9]{1,5}", text):
        return None
    top, bottom = (int(x) for x in text.split(":"))
    return text if top and bottom and top != bottom else None


def shoot_date(creation_time, mtime):
    """The day the clip was shot: its creation time's date, else the day of the file's modification."""
    if isinstance(creation_time, str) and DATE.match(creation_time) and not creation_time.startswith("1970"):
        return creation_time[:10]
    if mtime is not None:
        return datetime.date.fromtimestamp(mtime).isoformat()
    return None


def thumbnail_command(clip, target):
    # "-update 1": one picture under exactly this name, even with a "%" in it (no image sequence).
    at = max(0.0, min(clip.duration * 0.3, clip.duration - 0.1))
    return [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", "%.3f" % at, "-i", clip.path,
            "-frames:v", "1", "-vf", "scale=320:-2", "-q:v", "4", "-f", "image2", "-update", "1", target]


def option_value(text):
    """A drawtext option value quoted for both levels of ffmpeg's filter parser."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'").replace(":", "\\:") + "'"


def plain_path(path):
    if not isinstance(path, str) or not PLAIN_PATH.fullmatch(path):
        raise ValueError("path needs escaping in a filter graph: %r" % path)
    return path


TIMECODE = re.compile(r"[0-9]{2}:[0-9]{2}:[0-9]{2}[:;.][0-9]{2}")  # ASCII digits only: ffmpeg reads no others
RATE = re.compile(r"[0-9]{1,6}(/[0-9]{1,6})?")


def timecode_or_none(timecode):
    return timecode if isinstance(timecode, str) and TIMECODE.fullmatch(timecode) else None


def rate_or_default(clip, default="25"):
    rate = clip.rate
    if isinstance(rate, str) and RATE.fullmatch(rate) and parse_rate(rate):
        return rate
    return default


def video_codec_args(profile):
    codec = profile.get("codec", "h264")
    if codec in ("prores", "prores_lt"):
        return ["-c:v", "prores_ks", "-profile:v", "0" if codec == "prores" else "1", "-pix_fmt", "yuv422p10le"]
    if codec == "dnxhr_lb":
        return ["-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"]
    return ["-c:v", "libx264", "-preset", profile.get("preset", "veryfast"), "-crf", str(profile.get("crf", 23)),
            "-pix_fmt", "yuv420p"]


def audio_codec_args(profile):
    """Every audio stream encoded on its own with its own channels: editing systems relink on them. PCM
    beside ProRes and DNxHR (48 kHz: all MXF takes)."""
    if profile.get("codec", "h264") != "h264":
        return ["-c:a", "pcm_s24le", "-ar", "48000"]
    return ["-c:a", "aac", "-b:a", "%dk" % profile.get("audio_kbps", 128)]


def display_size(clip, box_w, box_h):
    """The clip's picture fitted into box_w x box_h in square pixels: its display shape (the frame size
    times the pixel aspect: anamorphic, HDV's 1440x1080) is kept, in even numbers."""
    sar = 1.0
    if aspect_of(clip.sar):
        top, bottom = (int(x) for x in clip.sar.split(":"))
        sar = top / bottom
    shown_w, shown_h = (clip.width or box_w) * sar, float(clip.height or box_h)
    scale = min(box_w / shown_w, box_h / shown_h)
    even = lambda v, most: max(2, min(most, int(round(v / 2.0)) * 2))  # noqa: E731
    return even(shown_w * scale, box_w), even(shown_h * scale, box_h)


def assumed_colour(clip):
    """The colour standard an untagged clip is read as: HD is BT.709, PAL-sized SD BT.601 625, else 525."""
    if (clip.height or 0) >= 720 or (clip.width or 0) >= 1280:
        return "bt709", "bt709", "bt709"
    if (clip.height or 0) in (576, 288):
        return "bt470bg", "bt470bg", "smpte170m"
    return "smpte170m", "smpte170m", "smpte170m"


def colour_args(clip):
    if clip.colour:
        return []
    space, primaries, trc = assumed_colour(clip)
    return ["-colorspace", space, "-color_primaries", primaries, "-color_trc", trc]


def picture_filters(clip, box_w, box_h, exact=False):
    """Deinterlaced when it has fields, tagged when untagged (on the frames, so every encoder writes it),
    then fitted in square pixels. `exact`: a look follows in RGB, so the conversion into it rounds
    accurately (swscale's default moves a colour by a code or two)."""
    filters = []
    if clip.interlaced:
        filters.append("bwdif=mode=send_frame:parity=auto:deint=all")
    if not clip.colour:
        filters.append("setparams=colorspace=%s:color_primaries=%s:color_trc=%s" % assumed_colour(clip))
    flags = ":flags=bicubic+" + looks.EXACT if exact else ""
    filters.append("scale=%d:%d%s,setsar=1" % (display_size(clip, box_w, box_h) + (flags,)))
    return filters


def look_filters(clip, look, names):
    """The look (CDL, then LUT from the file named names["lut"]) in RGB, back in the clip's own matrix."""
    if look is None:
        return []
    lut = plain_path(names["lut"]) if look.lut is not None else None
    return looks.filters(look, lut, clip.colour or assumed_colour(clip)[0])


# Drawn over the picture: white on a dark box, a line a 22nd of the frame high, 12 pixels in from the edges.
STYLE = "fontcolor=white:fontsize=h/22:box=1:boxcolor=black@0.55:boxborderw=6"
LINE_STEP = "(h/22*1.3+14)"
CORNERS = {"top-left": ("12", "12+%d*" + LINE_STEP), "top-right": ("w-tw-12", "12+%d*" + LINE_STEP),
           "bottom-left": ("12", "h-th-12-%d*" + LINE_STEP), "bottom-right": ("w-tw-12", "h-th-12-%d*" + LINE_STEP)}
# A profile's "burn_in": true, as it was before corners could be chosen.
CLASSIC_BURN_IN = {"bottom-left": ["name"], "bottom-right": ["timecode"]}


def burn_in_layout(profile):
    """corner -> the fields drawn there, top to bottom."""
    value = profile.get("burn_in")
    if value is True:
        return CLASSIC_BURN_IN
    return {c: list(f) for c, f in value.items() if c in CORNERS} if isinstance(value, dict) else {}


def overlay_texts(clip, profile):
    """what -> text, for each text the burn-in and watermark draw from a file: only what the profile asks
    for and the clip has (no reel, no shoot date: nothing drawn in its place)."""
    wanted = {field for fields in burn_in_layout(profile).values() for field in fields} | {"watermark"}
    texts = {"name": clip.name, "reel": clip.reel, "date": clip.shot, "text": profile.get("burn_in_text"),
             "frames": "%{frame_num}", "watermark": profile.get("watermark")}
    return {what: text for what, text in texts.items() if what in wanted and text}


def burn_in_filters(clip, profile, names):
    """The profile's burn-in, each corner's fields stacked from its edge inwards, drawn from the files
    `names` gives (what -> plain relative name). The timecode is the clip's own, counted by drawtext; a
    clip without one shows none rather than a made-up 00:00:00:00."""
    filters = []
    for corner, fields in burn_in_layout(profile).items():
        x, y = CORNERS[corner]
        line = 0
        for field in fields:
            timecode = timecode_or_none(clip.timecode) if field == "timecode" else None
            if timecode:
                source = "timecode=%s:rate=%s" % (option_value(timecode), rate_or_default(clip))
            elif field in names and field != "timecode":
                # Only the frame counter is expanded, and its file holds this code's own text.
                expansion = "normal" if field == "frames" else "none"
                source = "textfile=%s:expansion=%s" % (plain_path(names[field]), expansion)
            else:
                continue
            filters.append("drawtext=%s:%s:x=%s:y=%s" % (source, STYLE, x, y % line))
            line += 1
    if "watermark" in names:
        # Large and faint across the middle; narrowed for a long text so it stays inside the frame.
        width = 0.6 * len(profile.get("watermark") or "x") + 1
        filters.append("drawtext=textfile=%s:expansion=none:fontcolor=white@0.35:fontsize='min(h/6,w/%s)':"
                       "x=(w-tw)/2:y=(h-th)/2" % (plain_path(names["watermark"]), "%.3g" % width))
    return filters


def timecode_args(clip, container):
    """The source's timecode, and its reel where the container carries it: in a mov on the timecode
    track (from the video stream's tags), in an MXF as the file's."""
    timecode = timecode_or_none(clip.timecode)
    if not timecode:
        return []
    args = ["-timecode", timecode]
    if clip.reel:
        args += ["-metadata" if container == "mxf" else "-metadata:s:v:0", "reel_name=%s" % clip.reel]
    return args


def proxy_command(clip, profile, target, names=None, look=None):
    """One proxy of one clip, in the profile's codec, fitted into its frame size, with its look and
    burn-in; ffmpeg writes its progress as key=value lines on standard output. `names` (what -> file
    name) are the overlay texts and LUT, relative to the folder it runs in."""
    names = names or {}
    filters = picture_filters(clip, profile["width"], profile["height"], exact=look is not None)
    filters += look_filters(clip, look, names) + burn_in_filters(clip, profile, names)
    command = [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", clip.path,
               "-map", "0:v:0", "-map", "0:a?", "-vf", ",".join(filters)]
    command += video_codec_args(profile) + colour_args(clip) + audio_codec_args(profile)
    if clip.vfr:
        command += ["-fps_mode", "cfr", "-r", rate_or_default(clip)]
    command += timecode_args(clip, profile.get("container", "mov"))
    command += PROGRESS + ["-f", profile.get("container", "mov"), target]
    return command


# A review movie joins clips of every kind: it is made as HD, tagged so.
DAILIES_COLOUR = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]


def clip_audio_graph(clip, duration):
    """The clip's sound for a review movie: every track mixed to stereo (silence where it has none)."""
    tracks = len(clip.channels or ([2] if clip.audio else []))
    if not tracks:
        return "[2:a]atrim=0:%.3f,asetpts=N/SR/TB[ca]" % duration
    mixed = "".join("[3:a:%d]" % i for i in range(tracks)) + ("amix=inputs=%d:duration=longest," % tracks
                                                              if tracks > 1 else "")
    return (mixed + "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,apad,"
            "atrim=0:%.3f,asetpts=N/SR/TB[ca]" % duration)


def segment_command(clip, profile, target, slate_file, slate_seconds, rate, names=None, look=None):
    """One dailies segment: a slate (name, timecode, date on a dark frame), then the clip, both at the
    profile's size and the dailies frame rate, with stereo audio (silence where the clip has none), so
    every segment can be joined to the next without encoding again."""
    w, h, names = profile["width"], profile["height"], names or {}
    picture = picture_filters(clip, w, h, exact=look is not None) + look_filters(clip, look, names)
    picture += ["pad=%d:%d:(ow-iw)/2:(oh-ih)/2" % (w, h)] + burn_in_filters(clip, profile, names)
    graph = [
        "[0:v]drawtext=textfile=%s:expansion=none:fontcolor=white:fontsize=%d:line_spacing=%d:"
        "x=(w-tw)/2:y=(h-th)/2,setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709,"
        "format=yuv420p,setsar=1[sv]" % (plain_path(slate_file), max(10, h // 14), max(2, h // 40)),
        "[1:a]atrim=0:%.3f,asetpts=N/SR/TB[sa]" % slate_seconds,
        "[3:v]%s,fps=%s,format=yuv420p[cv]" % (",".join(picture), rate),
        clip_audio_graph(clip, clip.duration),
        "[sv][sa][cv][ca]concat=n=2:v=1:a=1[v][a]",
    ]
    command = [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "lavfi", "-i", "color=c=0x15171c:s=%dx%d:r=%s:d=%.3f" % (w, h, rate, slate_seconds),
               "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
               "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
               "-i", clip.path, "-filter_complex", ";".join(graph), "-map", "[v]", "-map", "[a]"]
    command += video_codec_args(profile) + ["-r", rate] + DAILIES_COLOUR + audio_codec_args(profile) + ["-ac", "2"]
    command += PROGRESS + ["-f", "mov", target]
    return command


def concat_list_line(name):
    """A line of a concat list naming a file beside the list: a plain name, so no folder's name (a newline,
    a quote) can break the list."""
    return "file '%s'\n" % plain_path(name)


def concat_command(list_file, target, container):
    return [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
            "-i", list_file, "-map", "0", "-c", "copy", "-movflags", "+faststart", *PROGRESS, "-f", container, target]


# A contact sheet: one tile per clip (its picture in its display shape, then its name and a line with its
# source timecode and reel), as square a grid as the clips make, under a title band.
SHEET_TILE = (320, 226)
SHEET_PICTURE = (300, 168)  # 8 pixels from the tile's top, centred; the name and its line below
SHEET_TITLE = 56
SHEET_MOST_COLUMNS = 6
# Forty rows: a JPEG that stays a picture a viewer opens (about 1920 x 9100, 170 MB in ffmpeg's hands).
SHEET_MOST_TILES = 240
SHEET_TILES = "sheet-%04d.jpg"  # the tiles, numbered from 0 in the order shown: ffmpeg reads them as one sequence
SHEET_BACKGROUND = "0x202228"
SHEET_MARGIN = 10
# A character's width at most on average, in font sizes: DejaVu Sans (fontconfig's "Sans" on Debian) draws
# capitals and digits, what camera names are made of, about 0.6 wide.
CHARACTER_WIDTH = 0.6


def sheet_columns(count):
    """Columns for `count` tiles: as square as they make (four clips are two rows of two), six at most."""
    return max(1, min(SHEET_MOST_COLUMNS, math.ceil(math.sqrt(max(1, count)))))


def sheet_width(count):
    # Never narrower than two tiles, so a one-clip sheet's title fits.
    return max(2, sheet_columns(count)) * SHEET_TILE[0]


def fit_text(text, width, font_size):
    """`text` short enough to be drawn `width` pixels wide: its middle is cut, so a camera name keeps its
    roll at the front and its clip number and extension at the end."""
    text = " ".join(str(text).encode("utf-8", "replace").decode("utf-8").split())
    most = max(4, int(width / (CHARACTER_WIDTH * font_size)))
    if len(text) <= most:
        return text
    head = (most - 1) // 2
    return text[:head] + "\u2026" + text[len(text) - (most - 1 - head):]


def sheet_label(clip):
    """The tile's second line: the clip's own timecode and reel, whichever it has (never a made-up one)."""
    line = "TC %s" % clip.timecode if timecode_or_none(clip.timecode) else ""
    if clip.reel:
        line += (" \u00b7 " if line else "") + "Reel "
        room = SHEET_TILE[0] - 2 * SHEET_MARGIN - len(line) * CHARACTER_WIDTH * 14
        line += fit_text(clip.reel, room, 14)
    return line


def sheet_title(run_name, profile_name, clips, shown):
    """The title band's two lines: the run's name, then its profile, clip count (and how many of them the
    sheet shows, when not all) and shoot days."""
    width = sheet_width(shown) - 2 * SHEET_MARGIN
    days = sorted({c.shot for c in clips if c.shot})
    count = "%d clip%s" % (len(clips), "" if len(clips) == 1 else "s")
    facts = [profile_name or "", count if shown == len(clips) else "%d of %s shown" % (shown, count)]
    if days:
        facts.append("shot " + (days[0] if len(days) == 1 else "%s to %s" % (days[0], days[-1])))
    return fit_text(run_name, width, 18), fit_text("  \u00b7  ".join(f for f in facts if f), width, 14)


def sheet_tile_command(clip, name_file, label_file, target):
    """One tile of the sheet, whole: the clip's picture a third of the way in, fitted in its display shape,
    with its name and its timecode line under it, drawn from files named plainly in the folder it runs
    in. Each tile draws its own texts, so the sheet's own command stays small however many clips."""
    at = max(0.0, min(clip.duration * 0.3, clip.duration - 0.1))
    (tile_w, tile_h), picture_h = SHEET_TILE, SHEET_PICTURE[1]
    filters = ["scale=%d:%d,setsar=1" % display_size(clip, *SHEET_PICTURE),
               "pad=%d:%d:(ow-iw)/2:8+(%d-ih)/2:color=%s" % (tile_w, tile_h, picture_h, SHEET_BACKGROUND),
               _sheet_text(name_file, 16, "white", picture_h + 14)]
    if label_file:
        filters.append(_sheet_text(label_file, 14, "0xc0c4cc", picture_h + 36))
    return [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", "%.3f" % at, "-i", clip.path,
            "-frames:v", "1", "-vf", ",".join(filters), "-q:v", "3", "-f", "image2", "-update", "1", target]


def _sheet_text(name, size, colour, y):
    return "drawtext=textfile=%s:expansion=none:fontcolor=%s:fontsize=%d:x=%d:y=%d" % (
        plain_path(name), colour, size, SHEET_MARGIN, y)


def contact_sheet_command(count, title_files, target):
    """The sheet as one JPEG: the `count` tiles SHEET_TILES names (0 to count - 1) laid out by ffmpeg's tile
    filter under a title band drawn from `title_files`, in the folder it runs in."""
    columns, width = sheet_columns(count), sheet_width(count)
    graph = ("[0:v]format=yuv420p,tile=%dx%d:color=%s[grid];[1:v]%s,%s,format=yuv420p[title];"
             "[title][grid]vstack=inputs=2[out]" % (
                 width // SHEET_TILE[0], -(-count // columns), SHEET_BACKGROUND,
                 _sheet_text(title_files[0], 18, "white", 8), _sheet_text(title_files[1], 14, "0xc0c4cc", 33)))
    return [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "image2", "-i", SHEET_TILES,
            "-f", "lavfi", "-i", "color=c=0x15171c:s=%dx%d:d=1" % (width, SHEET_TITLE), "-filter_complex", graph,
            "-map", "[out]", "-frames:v", "1", "-q:v", "3", "-f", "image2", "-update", "1", target]


def still_command(path, duration, width):
    """One small JPEG of a clip on standard output (nothing on disk to be left half-written), from a
    third of the way in as the scan's thumbnails, in square pixels: a page shows no pixel aspect."""
    at = max(0.0, min(duration * 0.3, duration - 0.1))
    return [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "%.3f" % at, "-i", path,
            "-frames:v", "1", "-vf", "scale=%d:trunc(ow/dar/2)*2,setsar=1" % width, "-q:v", "5",
            "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"]
