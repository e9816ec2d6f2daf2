"""Looks: a 3D LUT (.cube) and an ASC CDL (.cdl, .cc, .ccc), read strictly when a job starts, kept with
the run, and turned into filters. The CDL comes first and the LUT after it: a grade made in the camera's
log, then the show LUT.

A LUT reaches ffmpeg only as the run's own copy (the lines this reader accepted, under a fixed plain name
beside the output), so no user path enters a filter graph; a CDL reaches it only as numbers."""

import dataclasses
import hashlib
import math
import os
import re
import stat
import xml.etree.ElementTree as ElementTree

from . import files

MAX_CUBE_BYTES = 256 * 1024 * 1024
MAX_CDL_BYTES = 1024 * 1024
MAX_CUBE_SIZE = 129  # points per side; ffmpeg's own limit is higher, but 129³ lines is already a lot to read
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
NOT_NUMERIC = re.compile(r"[^0-9eE.+ -]")
KEYWORDS = {"TITLE", "LUT_1D_SIZE", "LUT_3D_SIZE", "DOMAIN_MIN", "DOMAIN_MAX", "LUT_3D_INPUT_RANGE"}
LUT_COPY = "look.cube"  # in the run folder
LUMA = (0.2126, 0.7152, 0.0722)  # Rec. 709, as the ASC CDL's saturation uses
MIXER_MOST = 2.0  # colorchannelmixer takes coefficients from -2 to 2
# ffprobe's name of a clip's colour matrix -> scale's, for turning RGB back into the clip's own YUV.
MATRIX = {"bt709": "bt709", "smpte170m": "smpte170m", "bt470bg": "bt470", "fcc": "fcc", "smpte240m": "smpte240m",
          "bt2020nc": "bt2020", "bt2020c": "bt2020"}
EXACT = "accurate_rnd+full_chroma_int"  # swscale's default rounding moves a colour by a code or two


class LookError(ValueError):
    """A look file that cannot be used; the message names the file and what is wrong."""


@dataclasses.dataclass
class Cube:
    path: str  # as the user named it
    size: int
    text: str = None  # the accepted lines, normalised; only before the run keeps it
    copy: str = None  # the run's own copy
    sha1: str = None

    def to_json(self):
        return {"path": self.path, "size": self.size, "copy": self.copy, "sha1": self.sha1}


@dataclasses.dataclass
class Cdl:
    path: str
    id: str  # noqa: A003 (the ColorCorrection's id; None when it has none)
    slope: tuple
    offset: tuple
    power: tuple
    saturation: float

    def to_json(self):
        return {"path": self.path, "id": self.id, "slope": list(self.slope), "offset": list(self.offset),
                "power": list(self.power), "saturation": self.saturation}


@dataclasses.dataclass
class Look:
    lut: Cube = None
    cdl: Cdl = None

    def to_json(self):
        return {"lut": self.lut.to_json() if self.lut else None, "cdl": self.cdl.to_json() if self.cdl else None}

    @classmethod
    def from_json(cls, value, where="look"):
        """The look of a manifest or task; LookError saying which field is wrong."""
        if value is None:
            return None
        _want(isinstance(value, dict), where, "not an object")
        lut, cdl = value.get("lut"), value.get("cdl")
        look = cls()
        if lut is not None:
            _want(isinstance(lut, dict) and files.is_clean_path(lut.get("copy")) and type(lut.get("size")) is int
                  and 2 <= lut["size"] <= MAX_CUBE_SIZE and isinstance(lut.get("sha1"), str)
                  and re.fullmatch("[0-9a-f]{40}", lut["sha1"]) and _short(lut.get("path")),
                  where + ".lut", "not a LUT")
            look.lut = Cube(path=lut["path"], size=lut["size"], copy=lut["copy"], sha1=lut["sha1"])
        if cdl is not None:
            _want(isinstance(cdl, dict) and _short(cdl.get("path")), where + ".cdl", "not a CDL")
            _want(cdl.get("id") is None or _short(cdl["id"]), where + ".cdl.id", "not a short text")
            look.cdl = Cdl(path=cdl["path"], id=cdl.get("id"), slope=_triple(cdl.get("slope"), where + ".cdl.slope"),
                           offset=_triple(cdl.get("offset"), where + ".cdl.offset"),
                           power=_triple(cdl.get("power"), where + ".cdl.power"),
                           saturation=_triple([cdl.get("saturation")] * 3, where + ".cdl.saturation")[0])
            _want(min(look.cdl.slope) >= 0 and min(look.cdl.power) > 0 and look.cdl.saturation >= 0,
                  where + ".cdl", "out of range")
        return look if (look.lut or look.cdl) else None


def _want(ok, where, what):
    if not ok:
        raise LookError("%s: %s" % (where, what))


def _short(value):
    return isinstance(value, str) and "\0" not in value and 0 < len(value) <= 4096


def _triple(value, where):
    _want(isinstance(value, list) and len(value) == 3 and all(
        isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in value),
        where, "not three numbers")
    return tuple(float(v) for v in value)


# ---- .cube ----

def _read_limited(path, most):
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise LookError("%s is not a file" % path)  # a folder, or a pipe that would never end
        with open(path, "rb") as stream:
            data = stream.read(most + 1)
    except OSError as error:
        raise LookError("%s cannot be read: %s" % (path, error.strerror or error)) from None
    if len(data) > most:
        raise LookError("%s is too large for a look file (over %d MB)" % (path, most // (1024 * 1024)))
    return data


def _cube_header(path, number, words, size):
    """The LUT_3D_SIZE a header line gives (else `size`); LookError for a line this reader refuses."""
    key = words[0]
    where = "%s, line %d" % (path, number)
    if key == "TITLE":
        return size
    if key == "LUT_1D_SIZE":
        raise LookError("%s: a 1D LUT (LUT_1D_SIZE); a 3D LUT (LUT_3D_SIZE) is needed" % where)
    if key == "LUT_3D_SIZE":
        if size is not None:
            raise LookError("%s: LUT_3D_SIZE is given twice" % where)
        if len(words) != 2 or not re.fullmatch("[0-9]{1,4}", words[1]) or not 2 <= int(words[1]) <= MAX_CUBE_SIZE:
            raise LookError("%s: LUT_3D_SIZE must be one whole number from 2 to %d" % (where, MAX_CUBE_SIZE))
        return int(words[1])
    wanted = {"DOMAIN_MIN": 0.0, "DOMAIN_MAX": 1.0, "LUT_3D_INPUT_RANGE": None}
    if key not in wanted:
        raise LookError("%s: %r is not a line of a .cube LUT" % (where, key[:40]))
    values = [float(w) for w in words[1:] if NUMBER.fullmatch(w)]
    expected = [0.0, 1.0] if key == "LUT_3D_INPUT_RANGE" else [wanted[key]] * 3
    if len(values) != len(words) - 1 or values != expected:
        raise LookError("%s: only a domain of 0 to 1 is supported (%s %s)" % (where, key, " ".join(map(str, expected))))
    return size


def _quick_rows(lines, size):
    """The rows of a LUT's numbers when every line left is three numbers, a comment or blank and there
    are as many as its size gives, checked in a few passes over them all (a 65-point LUT has 274625
    lines); else None, and the line by line reading says what is wrong where."""
    rows = [words for words in map(str.split, lines) if words and not words[0].startswith("#")]
    if len(rows) != size ** 3 or any(len(words) != 3 for words in rows):
        return None
    rows = [" ".join(words) for words in rows]
    joined = " ".join(rows)
    # Only digits, signs, points and exponents, each word a number float() reads: NUMBER's words.
    if NOT_NUMERIC.search(joined):
        return None
    try:
        for _ in map(float, joined.split()):
            pass
    except ValueError:
        return None
    return rows


def read_cube(path):
    """The .cube at `path` checked line by line: a Cube, or LookError naming the line that is wrong."""
    try:
        text = _read_limited(path, MAX_CUBE_BYTES).decode("utf-8")
    except UnicodeDecodeError:
        raise LookError("%s is not a text file (a .cube LUT is plain text)" % path) from None
    size, rows, lines = None, [], text.splitlines()
    for number, line in enumerate(lines, 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] in KEYWORDS or (size is None and not NUMBER.fullmatch(words[0])):
            if rows:
                raise LookError("%s, line %d: %r after the LUT's numbers began" % (path, number, words[0][:40]))
            size = _cube_header(path, number, words, size)
            continue
        if size is None:
            raise LookError("%s, line %d: numbers before LUT_3D_SIZE" % (path, number))
        if not rows:
            quick = _quick_rows(lines[number - 1:], size)
            if quick is not None:
                rows = quick
                break
        if len(words) != 3 or not all(NUMBER.fullmatch(w) for w in words):
            raise LookError("%s, line %d: expected three numbers (red green blue), found %r"
                            % (path, number, line.strip()[:60]))
        if len(rows) == size ** 3:
            raise LookError("%s, line %d: more than the %d entries LUT_3D_SIZE %d gives"
                            % (path, number, size ** 3, size))
        rows.append(" ".join(words))
    if size is None:
        raise LookError("%s has no LUT_3D_SIZE line: not a 3D LUT" % path)
    if len(rows) < size ** 3:
        raise LookError("%s ends after %d of the %d entries LUT_3D_SIZE %d gives" % (path, len(rows), size ** 3, size))
    return Cube(path=path, size=size, text="LUT_3D_SIZE %d\n%s\n" % (size, "\n".join(rows)))


# ---- ASC CDL ----

def _local(tag):
    return tag.rpartition("}")[2].lower() if isinstance(tag, str) else ""


def _child(element, name):
    return next((c for c in element if _local(c.tag) == name), None)


def _numbers(element, name, count, where):
    node = _child(element, name)
    if node is None:
        raise LookError("%s: no %s" % (where, name.capitalize()))
    words = (node.text or "").split()
    if len(words) != count or not all(NUMBER.fullmatch(w) for w in words):
        raise LookError("%s: %s must be %d number%s, found %r" % (
            where, node.tag.rpartition("}")[2], count, "s" if count > 1 else "", (node.text or "").strip()[:60]))
    return tuple(float(w) for w in words)


def _correction(path, element):
    ident = element.get("id")
    where = "%s, ColorCorrection%s" % (path, " %r" % ident if ident else "")
    sop, sat = _child(element, "sopnode"), _child(element, "satnode")
    if sop is None and sat is None:
        raise LookError("%s: neither a SOPNode nor a SatNode" % where)
    slope, offset, power = (1.0,) * 3, (0.0,) * 3, (1.0,) * 3
    if sop is not None:
        slope, offset, power = (_numbers(sop, n, 3, where) for n in ("slope", "offset", "power"))
    saturation = _numbers(sat, "saturation", 1, where)[0] if sat is not None else 1.0
    if min(slope) < 0 or min(power) <= 0 or saturation < 0:
        raise LookError("%s: slope and saturation must be 0 or more, power above 0" % where)
    return Cdl(path=path, id=ident, slope=slope, offset=offset, power=power, saturation=saturation)


def read_cdl(path, wanted=None):
    """The ColorCorrection of a .cdl, .cc or .ccc: the one with id `wanted`, else the first. LookError
    names the file and what is wrong. DTDs and entities are refused before the XML is parsed."""
    data = _read_limited(path, MAX_CDL_BYTES)
    if re.search(rb"<!\s*(DOCTYPE|ENTITY)", data, re.IGNORECASE):
        raise LookError("%s: a DTD or entity declaration; a CDL needs neither, so it is not read" % path)
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        line, column = error.position
        raise LookError("%s, line %d: not well-formed XML (column %d)" % (path, line, column + 1)) from None
    found = [e for e in root.iter() if _local(e.tag) == "colorcorrection"]
    if not found:
        refs = any(_local(e.tag) == "colorcorrectionref" for e in root.iter())
        raise LookError("%s: no ColorCorrection%s" % (path, " (it only refers to another file)" if refs else ""))
    if wanted is not None:
        found = [e for e in found if e.get("id") == wanted]
        if not found:
            raise LookError("%s: no ColorCorrection with id %r" % (path, wanted))
    return _correction(path, found[0])


def choose(profile, lut=None, cdl=None, cdl_id=None):
    """The look of a job: its own LUT and CDL files, else the profile's. None for no look; LookError when a
    file cannot be used."""
    if not cdl and profile.get("cdl"):
        cdl, cdl_id = profile["cdl"], cdl_id or profile.get("cdl_id")
    lut = lut or profile.get("lut")
    for named, kinds in ((lut, (".cube",)), (cdl, (".cdl", ".cc", ".ccc", ".xml"))):
        if named and not os.path.isabs(named):
            raise LookError("%s: give the look file's full path (starting with /)" % named)
        if named and os.path.splitext(named)[1].lower() not in kinds:
            raise LookError("%s: not a %s file" % (named, " or ".join(kinds)))
    look = Look(lut=read_cube(lut) if lut else None, cdl=read_cdl(cdl, cdl_id) if cdl else None)
    return look if (look.lut or look.cdl) else None


def keep(look, run_dir):
    """Writes the LUT the run uses into its folder (the user's file may change or go); the look as the
    manifest and the tasks record it. Raises OSError."""
    if look is not None and look.lut is not None and look.lut.text is not None:
        look.lut.copy = os.path.join(run_dir, LUT_COPY)
        data = look.lut.text.encode("utf-8")
        files.write_bytes(look.lut.copy, data)
        look.lut.sha1, look.lut.text = hashlib.sha1(data).hexdigest(), None
    return look


def place(look, folder, name):
    """Puts the run's LUT under `name` in `folder` (a hard link where it can, else a copy) and checks it is
    the one the run kept. Raises LookError or OSError."""
    target = os.path.join(folder, name)
    files.remove_quietly(target)
    try:
        os.link(look.lut.copy, target)
    except FileNotFoundError:
        raise LookError("The run's copy of the LUT %s is gone; start a new job." % os.path.basename(look.lut.path))
    except OSError:
        with open(look.lut.copy, "rb") as stream:
            files.write_bytes(target, stream.read())
    with open(target, "rb") as stream:
        if hashlib.sha1(stream.read()).hexdigest() != look.lut.sha1:
            files.remove_quietly(target)
            raise LookError("The run's copy of the LUT %s was changed; start a new job."
                            % os.path.basename(look.lut.path))
    return name


# ---- filters ----

def _number(value):
    return "%.9g" % value


def cdl_filters(cdl):
    """The CDL in 16-bit planar RGB: each channel's clamp(in*slope+offset)^power through a table, then the
    saturation around Rec. 709 luma as a matrix. Coefficients past the mixer's range are divided down and
    the result multiplied back, which keeps the final clamp to 0..1 exact."""
    sop = {}
    for channel, slope, offset, power in zip("rgb", cdl.slope, cdl.offset, cdl.power):
        sop[channel] = "'clip(pow(clip(val/maxval*%s+(%s),0,1),%s),0,1)*maxval+0.5'" % (
            _number(slope), _number(offset), _number(power))
    filters = ["lutrgb=r=%(r)s:g=%(g)s:b=%(b)s" % sop]
    s = cdl.saturation
    if s != 1.0:
        matrix = [[(s if row == col else 0.0) + (1 - s) * LUMA[col] for col in range(3)] for row in range(3)]
        divide = max(1, math.ceil(max(abs(v) for r in matrix for v in r) / MIXER_MOST))
        names = ("rr", "rg", "rb", "gr", "gg", "gb", "br", "bg", "bb")
        filters.append("colorchannelmixer=" + ":".join(
            "%s=%s" % (n, _number(v / divide)) for n, v in zip(names, (v for r in matrix for v in r))))
        if divide > 1:
            filters.append("lutrgb=r='min(val*%d,maxval)':g='min(val*%d,maxval)':b='min(val*%d,maxval)'"
                           % (divide, divide, divide))
    return filters


def filters(look, lut_name, colour):
    """The look between a picture's scaling and its burn-in: to 16-bit planar RGB (reached and left
    several times faster than packed RGB), the CDL, the LUT (named relatively, a plain name), and back to
    YUV with `colour`, the clip's own matrix."""
    if look is None:
        return []
    chain = ["format=gbrp16le"]
    if look.cdl is not None:
        chain += cdl_filters(look.cdl)
    if look.lut is not None:
        chain.append("lut3d=file=%s" % lut_name)
    chain.append("scale=out_color_matrix=%s:flags=%s" % (MATRIX.get(colour, "bt709"), EXACT))
    return chain


def describe(look):
    """A few words on the look for people: its files' names."""
    if look is None:
        return None
    parts = [("CDL %s" % os.path.basename(look.cdl.path)) + (" (%s)" % look.cdl.id if look.cdl.id else "")
             if look.cdl else None, "LUT %s" % os.path.basename(look.lut.path) if look.lut else None]
    return " then ".join(p for p in parts if p)


def attach(profile, look, run_dir):
    """The profile a run is made with: `profile` with its look kept in the run folder, so the manifest
    says which look was used and a retry uses the same. Raises OSError."""
    if look is None:
        return profile
    return dict(profile, look=keep(look, run_dir).to_json())
