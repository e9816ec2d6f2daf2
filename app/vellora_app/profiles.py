"""Proxy and dailies profiles: the defaults, and the user's own from the profiles file."""

import os

from . import files, looks, media

DEFAULTS = [
    {"name": "H.264 720p", "kind": "proxy", "width": 1280, "height": 720, "codec": "h264", "crf": 23,
     "preset": "veryfast", "audio_kbps": 128, "container": "mov", "burn_in": False},
    {"name": "H.264 720p burn-in", "kind": "proxy", "width": 1280, "height": 720, "codec": "h264", "crf": 23,
     "preset": "veryfast", "audio_kbps": 128, "container": "mov", "burn_in": True},
    {"name": "H.264 1080p", "kind": "proxy", "width": 1920, "height": 1080, "codec": "h264", "crf": 21,
     "preset": "veryfast", "audio_kbps": 160, "container": "mov", "burn_in": False},
    {"name": "ProRes Proxy 1080p", "kind": "proxy", "width": 1920, "height": 1080, "codec": "prores",
     "container": "mov", "burn_in": False},
    {"name": "ProRes 422 LT 1080p", "kind": "proxy", "width": 1920, "height": 1080, "codec": "prores_lt",
     "container": "mov", "burn_in": False},
    {"name": "DNxHR LB 1080p", "kind": "proxy", "width": 1920, "height": 1080, "codec": "dnxhr_lb",
     "container": "mxf", "burn_in": False},
    {"name": "Dailies 720p", "kind": "dailies", "width": 1280, "height": 720, "codec": "h264", "crf": 22,
     "preset": "veryfast", "audio_kbps": 160, "container": "mov", "slate_seconds": 2.0},
]

MAX_DESCRIPTION = 400  # one line under a menu; a longer one would swell every "state"
MAX_PROFILES = 100
# codec -> (its name for people, the containers it goes in); all but H.264 carry PCM audio.
CODECS = {"h264": ("H.264", ("mov", "mp4")), "prores": ("ProRes Proxy", ("mov",)),
          "prores_lt": ("ProRes 422 LT", ("mov",)), "dnxhr_lb": ("DNxHR LB", ("mxf", "mov"))}
# What a burn-in can show, in the words a profile's description uses.
FIELD_WORDS = {"name": "clip name", "timecode": "timecode", "reel": "reel", "frames": "frame count",
               "date": "shoot date", "text": "text"}
PRESETS = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"}


def describe(profile):
    codec = CODECS[profile["codec"]][0]
    audio = "AAC" if profile["codec"] == "h264" else "PCM"
    text = "%s %dx%d in .%s, %s audio" % (codec, profile["width"], profile["height"], profile["container"], audio)
    if profile["kind"] == "proxy":
        text += " (every track kept)"
    layout = media.burn_in_layout(profile)
    if layout:
        text += ", burnt in: " + "; ".join("%s %s" % (", ".join(FIELD_WORDS[f] for f in fields), corner)
                                           for corner, fields in layout.items() if fields)
    if profile.get("watermark"):
        text += ", watermark %r" % profile["watermark"]
    look = [os.path.basename(profile[k]) for k in ("cdl", "lut") if profile.get(k)]
    if look:
        text += ", look " + " then ".join(look)
    if profile["kind"] == "dailies":
        text += "; one review movie with a %g s slate per clip, and a contact sheet" % profile["slate_seconds"]
    return text


def _one_line(value, most):
    return isinstance(value, str) and value.strip() and len(value) <= most and value.isprintable()


def burn_in_of(value):
    """A profile's burn_in: false, true (the clip's name bottom left, its timecode bottom right) or
    {corner: [field, ...]}; (value, None) or (None, why)."""
    if value is None or isinstance(value, bool):
        return bool(value), None
    if not isinstance(value, dict) or not set(value) <= set(media.CORNERS):
        return None, "burn_in must be true, false or an object of corners (%s)" % ", ".join(media.CORNERS)
    for fields in value.values():
        if not isinstance(fields, list) or not all(f in FIELD_WORDS for f in fields) or len(set(fields)) < len(fields):
            return None, "each burn_in corner holds a list of fields from %s" % ", ".join(FIELD_WORDS)
    return {corner: list(fields) for corner, fields in value.items() if fields}, None


def picture_fields(entry):
    """The fields drawn on or applied to the picture (burn-in, watermark, look files); ({...}, None) or
    (None, why). The look files are read when a job starts: a drive that is not mounted yet must not
    take the profile away."""
    burn_in, why = burn_in_of(entry.get("burn_in"))
    if why:
        return None, why
    fields = {"burn_in": burn_in}
    for key, most in (("burn_in_text", 120), ("watermark", 60)):
        if entry.get(key) is not None:
            if not _one_line(entry[key], most):
                return None, "%s must be one line of at most %d characters" % (key, most)
            fields[key] = entry[key]
    corners = burn_in.values() if isinstance(burn_in, dict) else []
    if any("text" in fields_there for fields_there in corners) and "burn_in_text" not in fields:
        return None, "a burn_in of \"text\" needs a burn_in_text"
    for key, endings in (("lut", (".cube",)), ("cdl", (".cdl", ".cc", ".ccc", ".xml"))):
        value = entry.get(key)
        if value is not None:
            if not files.is_clean_path(value) or not value.lower().endswith(endings):
                return None, "%s must be the full path of a %s file" % (key, " or ".join(endings))
            fields[key] = value
    if entry.get("cdl_id") is not None:
        if not _one_line(entry["cdl_id"], 200):
            return None, "cdl_id must be a ColorCorrection's id"
        fields["cdl_id"] = entry["cdl_id"]
    try:
        look = looks.Look.from_json(entry.get("look"))
    except looks.LookError as error:
        return None, str(error)
    if look is not None:
        fields["look"] = look.to_json()  # the look a run was made with, as its manifest keeps it
    return fields, None


def checked(entry):
    """The profile with every field in range, or (None, why)."""
    if not isinstance(entry, dict):
        return None, "a profile is not an object"
    name = entry.get("name")
    if not isinstance(name, str) or not name.strip() or len(name) > 80:
        return None, "a profile has no name"
    profile = {"name": name.strip(), "kind": entry.get("kind", "proxy")}
    if profile["kind"] not in ("proxy", "dailies"):
        return None, "profile %r: kind must be \"proxy\" or \"dailies\"" % name
    for key, default, low, high in (("width", 1280, 16, 8192), ("height", 720, 16, 8192), ("crf", 23, 0, 51),
                                    ("audio_kbps", 128, 32, 512)):
        value = entry.get(key, default)
        if type(value) is not int or not low <= value <= high:
            return None, "profile %r: %s must be a whole number from %d to %d" % (name, key, low, high)
        profile[key] = value
    profile["width"] -= profile["width"] % 2
    profile["height"] -= profile["height"] % 2
    profile["codec"] = entry.get("codec", "h264")
    if profile["codec"] not in CODECS:
        return None, "profile %r: codec must be one of %s" % (name, ", ".join('"%s"' % c for c in CODECS))
    profile["preset"] = entry.get("preset", "veryfast")
    if profile["preset"] not in PRESETS:
        return None, "profile %r: unknown preset" % name
    containers = CODECS[profile["codec"]][1]
    profile["container"] = entry.get("container", containers[0])
    if profile["container"] not in containers:
        return None, "profile %r: a %s container must be %s" % (name, profile["codec"], " or ".join(containers))
    fields, why = picture_fields(entry)
    if why:
        return None, "profile %r: %s" % (name, why)
    profile.update(fields)
    slate = entry.get("slate_seconds", 2.0)
    if isinstance(slate, bool) or not isinstance(slate, (int, float)) or not 0.5 <= slate <= 10:
        return None, "profile %r: slate_seconds must be from 0.5 to 10" % name
    profile["slate_seconds"] = float(slate)
    description = entry.get("description")
    if description is not None and (not isinstance(description, str) or len(description) > MAX_DESCRIPTION):
        return None, "profile %r: description must be text of at most %d characters" % (name, MAX_DESCRIPTION)
    profile["description"] = description or describe(profile)
    return profile, None


def load(value, missing):
    """(profiles, problem). A missing file gives the defaults; a file that cannot be read gives none, so
    that a broken custom profile is never silently replaced by a default one."""
    if missing:
        return [checked(p)[0] for p in DEFAULTS], None
    if isinstance(value, dict):
        value = value.get("profiles")
    if not isinstance(value, list):
        return [], "The profiles file cannot be read; fix it or remove it to get the default profiles."
    profiles, problems, names = [], [], set()
    if len(value) > MAX_PROFILES:
        problems.append("only the first %d profiles are offered" % MAX_PROFILES)
    for entry in value[:MAX_PROFILES]:
        profile, why = checked(entry)
        if profile is None:
            problems.append(why)
        elif profile["name"] in names:
            problems.append("profile %r is listed twice" % profile["name"])
        else:
            names.add(profile["name"])
            profiles.append(profile)
    return profiles, ("Some profiles were left out: " + "; ".join(problems[:5]) + ".") if problems else None


# codec -> rough megabits a second of picture at 1920x1080, 25 fps (H.264 at its usual quality; the
# intermediate codecs' published rates): only for the page's estimate of a batch's size.
ESTIMATE_MBPS = {"h264": 6.0, "prores": 38.0, "prores_lt": 85.0, "dnxhr_lb": 36.0}
PCM_KBPS = 2304  # one 48 kHz 24-bit stereo pair


def public(profile):
    audio = profile.get("audio_kbps", 128) if profile["codec"] == "h264" else PCM_KBPS
    mbps = ESTIMATE_MBPS.get(profile["codec"], 36.0) * profile["width"] * profile["height"] / (1920 * 1080)
    return {"name": profile["name"], "kind": profile["kind"], "description": profile["description"],
            "estimate": {"video_mbps_at_25": round(mbps, 2), "audio_kbps": audio,
                         "slate_seconds": profile.get("slate_seconds", 0) if profile["kind"] == "dailies" else 0}}


def load_file(path, log):
    """(profiles, problem) from the profiles file. A missing one is written with the defaults, so the user
    has a file to copy from when making profiles of their own."""
    if not path:
        return load(None, True)
    try:
        value = files.read_json(path)
    except FileNotFoundError:
        profiles, problem = load(None, True)
        try:
            files.write_json(path, [{k: v for k, v in p.items() if k != "description"} for p in profiles],
                             ensure_ascii=True)
        except (OSError, ValueError) as error:
            log("cannot write %s: %s" % (os.path.basename(path), error))
        return profiles, problem
    except ValueError as error:
        log("profiles: %s" % error)
        value = None
    return load(value, False)
