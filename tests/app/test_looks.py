"""Looks (a .cube LUT and an ASC CDL) and burn-ins, made by the real batch command line and the real
backend from tiny solid-colour clips, and measured on the decoded pixels against colour math done here."""
import json
import os
import subprocess
import sys

import pytest

from conftest import PYTHON, SOURCE, TIMEOUT, Backend, ffmpeg, ffprobe

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import looks, media, profiles as app_profiles  # noqa: E402

APP = os.path.join(SOURCE, "app")
SOURCE_RGB = (200, 60, 20)
TOLERANCE = 5  # 8-bit codes: H.264 at 4:2:0 on a flat colour, both ways through YUV
PROFILES = [
    {"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast"},
    {"name": "Tiny dailies", "kind": "dailies", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast",
     "slate_seconds": 0.5},
]
SWAP_CUBE = (
    "# red and blue swapped; the reader must take a title, comments, a 0..1 domain and CRLF\r\n"
    'TITLE "swap red and blue"\r\n'
    "DOMAIN_MIN 0 0 0\r\nDOMAIN_MAX 1.0 1.0 1.0\r\nLUT_3D_SIZE 2\r\n\r\n"
    + "".join("%d %d %d\r\n" % (b, g, r) for b in (0, 1) for g in (0, 1) for r in (0, 1)))
GRADE = dict(slope=(1.1, 0.9, 1.3), offset=(0.02, -0.03, 0.0), power=(1.0, 1.25, 0.8), saturation=0.3)
STRONG = dict(slope=(0.9, 1.0, 1.0), offset=(0.0, 0.05, 0.1), power=(1.0, 1.0, 1.0), saturation=2.5)
OTHER = dict(slope=(0.8, 1.0, 1.0), offset=(0.0, 0.1, 0.05), power=(1.2, 1.0, 1.0), saturation=1.6)


def correction(ident, grade):
    return ('<ColorCorrection id="%s"><SOPNode><Description>look</Description><Slope>%s</Slope><Offset>%s</Offset>'
            "<Power>%s</Power></SOPNode><SatNode><Saturation>%s</Saturation></SatNode></ColorCorrection>"
            % (ident, *(" ".join(map(str, grade[k])) for k in ("slope", "offset", "power")), grade["saturation"]))


def cdl_math(rgb, grade):
    """ASC CDL on 0..255 values: clamp(in*slope+offset)^power per channel, then saturation around Rec. 709 luma."""
    sop = zip(rgb, grade["slope"], grade["offset"], grade["power"])
    v = [min(1.0, max(0.0, c / 255 * s + o)) ** p for c, s, o, p in sop]
    luma = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]
    return [255 * min(1.0, max(0.0, luma + grade["saturation"] * (x - luma))) for x in v]


def swap(rgb):
    return [rgb[2], rgb[1], rgb[0]]


def batch(*args):
    return subprocess.run([PYTHON, "-m", "vellora_app", *args], cwd=APP, capture_output=True, timeout=TIMEOUT)


def pixel(path, at_end=False):
    """The mean colour of the middle of a frame, read as BT.709 (what the clips here are tagged)."""
    seek = ["-sseof", "-0.2"] if at_end else []
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *seek, "-i", str(path), "-frames:v", "1", "-vf",
                          "crop=iw/2:ih/2,scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=rgb24",
                          "-f", "rawvideo", "-"], check=True, capture_output=True, timeout=TIMEOUT).stdout
    count = len(raw) // 3
    return [sum(raw[c::3]) / count for c in range(3)]


@pytest.fixture(scope="module")
def looks_dir(tmp_path_factory):
    """A card with one flat-colour HD-tagged clip, the look files and a profiles file."""
    root = tmp_path_factory.mktemp("looks")
    (root / "card").mkdir()
    ffmpeg("-f", "lavfi", "-i", "color=c=0x%02x%02x%02x:s=128x72:r=25:d=1" % SOURCE_RGB, "-vf",
           "scale=out_color_matrix=bt709:flags=accurate_rnd,format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
           "-qp", "0", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
           "-timecode", "01:00:00:00", str(root / "card" / "A001C001.mov"))
    (root / "swap.cube").write_bytes(SWAP_CUBE.encode())
    (root / "grade.cc").write_text(correction("only", GRADE))
    (root / "strong.cc").write_text(correction("strong", STRONG))
    (root / "shots.ccc").write_text(
        '<?xml version="1.0"?>\n<ColorCorrectionCollection xmlns="urn:ASC:CDL:v1.01">'
        + correction("sh010", OTHER) + correction("sh020", GRADE) + "</ColorCorrectionCollection>")
    (root / "grade.cdl").write_text(
        '<ColorDecisionList xmlns="urn:ASC:CDL:v1.2"><ColorDecision>' + correction("d1", GRADE)
        + "</ColorDecision></ColorDecisionList>")
    profiles = PROFILES + [dict(PROFILES[0], name="Tiny show LUT", lut=str(root / "swap.cube"))]
    (root / "profiles.json").write_text(json.dumps(profiles))
    return root


def test_the_source_reads_back_as_the_colour_it_was_made_of(looks_dir):
    """The measure the look tests rest on: without a look, what goes in comes out."""
    assert pixel(looks_dir / "card" / "A001C001.mov") == pytest.approx(SOURCE_RGB, abs=4)


# case -> (command, profile, options, the colour expected from the source's)
LOOK_CASES = {
    "lut": ("proxies", "Tiny", ["--lut", "swap.cube"], swap),
    "cdl .cc": ("proxies", "Tiny", ["--cdl", "grade.cc"], lambda rgb: cdl_math(rgb, GRADE)),
    "cdl .cdl": ("proxies", "Tiny", ["--cdl", "grade.cdl"], lambda rgb: cdl_math(rgb, GRADE)),
    "strong saturation": ("proxies", "Tiny", ["--cdl", "strong.cc"], lambda rgb: cdl_math(rgb, STRONG)),
    "first of a .ccc": ("proxies", "Tiny", ["--cdl", "shots.ccc"], lambda rgb: cdl_math(rgb, OTHER)),
    "a .ccc by id": ("proxies", "Tiny", ["--cdl", "shots.ccc", "--cdl-id", "sh020"], lambda rgb: cdl_math(rgb, GRADE)),
    "cdl then lut": ("proxies", "Tiny", ["--lut", "swap.cube", "--cdl", "grade.cc"],
                     lambda rgb: swap(cdl_math(rgb, GRADE))),
    "the profile's lut": ("proxies", "Tiny show LUT", [], swap),
    "the profile's lut after the job's cdl": ("proxies", "Tiny show LUT", ["--cdl", "grade.cc"],
                                              lambda rgb: swap(cdl_math(rgb, GRADE))),
    "dailies": ("dailies", "Tiny dailies", ["--lut", "swap.cube", "--cdl", "grade.cc"],
                lambda rgb: swap(cdl_math(rgb, GRADE))),
}


@pytest.mark.parametrize("case", list(LOOK_CASES))
def test_a_look_changes_the_picture_as_the_colour_math_says(looks_dir, tmp_path, case):
    command, profile, options, expected = LOOK_CASES[case]
    options = [str(looks_dir / o) if o.endswith((".cube", ".cc", ".cdl", ".ccc")) else o for o in options]
    done = batch(command, "--profile", profile, "--output", str(tmp_path), "--profiles",
                 str(looks_dir / "profiles.json"), "--json", *options, str(looks_dir / "card"))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    made = report["outputs"][0]
    wanted = expected(pixel(looks_dir / "card" / "A001C001.mov"))
    assert pixel(made, at_end=command == "dailies") == pytest.approx(wanted, abs=TOLERANCE)
    if command == "proxies":
        tmcd = [s for s in ffprobe(made)["streams"] if s.get("codec_tag_string") == "tmcd"]
        assert tmcd and tmcd[0]["tags"]["timecode"] == "01:00:00:00", "a look leaves the timecode alone"
    # The run records the look it was made with: the files as named, the CDL's numbers, its own LUT copy.
    manifest = json.load(open(os.path.join(report["run_dir"], "manifest.json")))
    look = manifest["profile"]["look"]
    if "--lut" in options or profile == "Tiny show LUT":
        assert look["lut"]["path"] == str(looks_dir / "swap.cube") and look["lut"]["size"] == 2
        assert os.path.dirname(look["lut"]["copy"]) == report["run_dir"]
    if "--cdl" in options:
        assert look["cdl"]["path"] == options[options.index("--cdl") + 1]
        assert look["cdl"]["saturation"] in (GRADE["saturation"], OTHER["saturation"], STRONG["saturation"])
    leftovers = [n for d, _, names in os.walk(tmp_path) for n in names if n.endswith((".cube", ".txt", ".partial.mov"))]
    assert leftovers == (["look.cube"] if look["lut"] else []), "only the run's own copy of the LUT stays"


def test_a_bad_look_on_the_command_line_stops_the_batch_before_it_starts(looks_dir, tmp_path):
    bad = looks_dir / "broken.cube"
    bad.write_text("LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 x\n0 1 1\n1 1 1\n")
    done = batch("proxies", "--profile", "Tiny", "--output", str(tmp_path), "--profiles",
                 str(looks_dir / "profiles.json"), "--lut", str(bad), str(looks_dir / "card"))
    assert done.returncode == 2
    assert "%s, line 7: expected three numbers" % bad in done.stderr.decode()
    assert os.listdir(tmp_path) == [], "nothing is made, not even a run folder"


def cube(size=2, body=None, header=""):
    points = range(size)
    rows = body if body is not None else ["%d %d %d" % (r, g, b) for b in points for g in points for r in points]
    return header + "LUT_3D_SIZE %d\n" % size + "\n".join(rows) + "\n"


# file name, its content, what the message must say after the file's path
BAD_LOOKS = [
    ("one.cube", "LUT_1D_SIZE 4\n0 0 0\n", ", line 1: a 1D LUT (LUT_1D_SIZE); a 3D LUT (LUT_3D_SIZE) is needed"),
    ("nosize.cube", "# nothing\n", " has no LUT_3D_SIZE line: not a 3D LUT"),
    ("short.cube", cube(body=["0 0 0"] * 7), " ends after 7 of the 8 entries LUT_3D_SIZE 2 gives"),
    ("long.cube", cube(body=["0 0 0"] * 9), ", line 10: more than the 8 entries LUT_3D_SIZE 2 gives"),
    ("twonumbers.cube", cube(body=["0 0"] + ["0 0 0"] * 7),
     ", line 2: expected three numbers (red green blue), found '0 0'"),
    ("nan.cube", cube(body=["nan 0 0"] + ["0 0 0"] * 7),
     ", line 2: expected three numbers (red green blue), found 'nan 0 0'"),
    ("word.cube", cube(body=["0 0 0", "0 0 1e"] + ["0 0 0"] * 6), ", line 3: expected three numbers"),
    ("domain.cube", cube(header="DOMAIN_MAX 4 4 4\n"), ", line 1: only a domain of 0 to 1 is supported"),
    ("size1.cube", "LUT_3D_SIZE 1\n0 0 0\n", ", line 1: LUT_3D_SIZE must be one whole number from 2 to 129"),
    ("superscript.cube", "LUT_3D_SIZE \u00b2\n", ", line 1: LUT_3D_SIZE must be one whole number from 2 to 129"),
    ("twice.cube", "LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n", ", line 2: LUT_3D_SIZE is given twice"),
    ("unknown.cube", cube(header="LUT_3D_SHAPER 3\n"), ", line 1: 'LUT_3D_SHAPER' is not a line of a .cube LUT"),
    ("early.cube", "0 0 0\nLUT_3D_SIZE 2\n", ", line 1: numbers before LUT_3D_SIZE"),
    ("keyword-late.cube", cube() + "TITLE \"late\"\n", ", line 10: 'TITLE' after the LUT's numbers began"),
    ("binary.cube", b"LUT_3D_SIZE 2\n\xff\xfe\n", " is not a text file (a .cube LUT is plain text)"),
    ("missing.cube", None, " cannot be read: No such file or directory"),
    ("folder.cube", "folder", " is not a file"),
    ("grade.txt", "", ": not a .cube file"),
    ("entity.cdl", '<?xml version="1.0"?><!DOCTYPE c [<!ENTITY a "1">]><ColorCorrection><SatNode><Saturation>&a;'
     "</Saturation></SatNode></ColorCorrection>",
     ": a DTD or entity declaration; a CDL needs neither, so it is not read"),
    ("broken.cdl", "<ColorDecisionList>\n<ColorCorrection></ColorDecisionList>",
     ", line 2: not well-formed XML (column"),
    ("none.cdl", "<ColorDecisionList><ColorDecision/></ColorDecisionList>", ": no ColorCorrection"),
    ("ref.cdl", '<ColorDecisionList><ColorDecision><ColorCorrectionRef ref="x"/></ColorDecision></ColorDecisionList>',
     ": no ColorCorrection (it only refers to another file)"),
    ("slope.cc", correction("a", dict(GRADE, slope=(1, 1))),
     ", ColorCorrection 'a': Slope must be 3 numbers, found '1 1'"),
    ("power.cc", correction("a", dict(GRADE, power=(1, 0, 1))),
     ", ColorCorrection 'a': slope and saturation must be 0 or more, power above 0"),
    ("sat.cc", correction("a", dict(GRADE, saturation="lots")),
     ", ColorCorrection 'a': Saturation must be 1 number, found 'lots'"),
    ("nooffset.cc", "<ColorCorrection><SOPNode><Slope>1 1 1</Slope><Power>1 1 1</Power></SOPNode></ColorCorrection>",
     ", ColorCorrection: no Offset"),
    ("empty.cc", '<ColorCorrection id="e"/>', ", ColorCorrection 'e': neither a SOPNode nor a SatNode"),
]


@pytest.mark.parametrize("name, content, message", BAD_LOOKS, ids=[b[0] for b in BAD_LOOKS])
def test_a_bad_look_file_is_refused_naming_the_file_and_what_is_wrong(tmp_path, name, content, message):
    path = tmp_path / name
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    kind = "lut" if name.endswith((".cube", ".txt")) else "cdl"
    with pytest.raises(looks.LookError) as refused:
        looks.choose({}, **{kind: str(path)})
    assert str(refused.value).startswith(str(path) + message), str(refused.value)


def test_a_ccc_without_the_asked_id_is_refused(looks_dir):
    with pytest.raises(looks.LookError, match=r"shots\.ccc: no ColorCorrection with id 'sh999'"):
        looks.choose({}, cdl=str(looks_dir / "shots.ccc"), cdl_id="sh999")


def test_a_run_s_lut_copy_that_changed_is_not_used(looks_dir, tmp_path):
    """A retry runs with the LUT the run kept; a copy changed since is refused, not applied."""
    look = looks.keep(looks.choose({}, lut=str(looks_dir / "swap.cube")), str(tmp_path))
    assert looks.place(look, str(tmp_path), ".x.look.cube") == ".x.look.cube"
    assert (tmp_path / ".x.look.cube").read_text() == (tmp_path / "look.cube").read_text()
    with open(tmp_path / "look.cube", "a") as copy:
        copy.write("# edited\n")
    with pytest.raises(looks.LookError, match="The run's copy of the LUT swap.cube was changed"):
        looks.place(look, str(tmp_path), ".y.look.cube")
    assert not (tmp_path / ".y.look.cube").exists()


# profile fields -> what the refusal says (None: accepted)
PROFILE_FIELDS = [
    (dict(burn_in=True), None),
    (dict(burn_in={"top-left": ["name", "reel"], "bottom-right": ["timecode"]}), None),
    (dict(burn_in={"middle": ["name"]}), "burn_in must be true, false or an object of corners"),
    (dict(burn_in={"top-left": ["colour"]}), "each burn_in corner holds a list of fields"),
    (dict(burn_in={"top-left": ["name", "name"]}), "each burn_in corner holds a list of fields"),
    (dict(burn_in={"top-left": ["text"]}), 'a burn_in of "text" needs a burn_in_text'),
    (dict(burn_in="yes"), "burn_in must be true, false or an object of corners"),
    (dict(watermark="FOR\nREVIEW"), "watermark must be one line of at most 60 characters"),
    (dict(watermark="x" * 61), "watermark must be one line of at most 60 characters"),
    (dict(lut="show.cube"), "lut must be the full path of a .cube file"),
    (dict(lut="/luts/show.3dl"), "lut must be the full path of a .cube file"),
    (dict(cdl="/grades/a.cc", cdl_id="sh010"), None),
    # A saved run's look, as its manifest keeps it: a retry makes the clips with the same.
    (dict(look={"lut": dict(path="/a.cube", size=33, copy="/run/look.cube", sha1="0" * 40), "cdl": None}), None),
    (dict(look={"lut": dict(path="/a.cube", size=2, copy="/run/look.cube", sha1="not hex")}), "look.lut: not a LUT"),
    (dict(look={"cdl": dict(path="/a.cc", id=None, slope=[1, 1, 1], offset=[0, 0, 0], power=[1, 1, 0], saturation=1)}),
     "look.cdl: out of range"),
]


@pytest.mark.parametrize("fields, problem", PROFILE_FIELDS)
def test_a_profile_s_picture_fields_are_checked(fields, problem):
    profile, why = app_profiles.checked(dict({"name": "P", "kind": "proxy"}, **fields))
    if problem is None:
        assert why is None and all(profile[k] == v for k, v in fields.items() if k != "burn_in")
    else:
        assert profile is None and problem in why, why


def test_an_old_profile_s_burn_in_true_is_today_s_name_and_timecode():
    profile, _ = app_profiles.checked({"name": "Old", "burn_in": True})
    assert media.burn_in_layout(profile) == {"bottom-left": ["name"], "bottom-right": ["timecode"]}
    assert "clip name bottom-left; timecode bottom-right" in profile["description"]


# ---- burn-ins and watermark, on the pixels ----

REGIONS = {  # name -> (left, top, right, bottom) as fractions of the frame
    "top-left": (0, 0, 1 / 3, 1 / 5), "top-right": (2 / 3, 0, 1, 1 / 5),
    "bottom-left": (0, 4 / 5, 1 / 3, 1), "bottom-right": (2 / 3, 4 / 5, 1, 1),
    "above bottom-left": (0, 0.55, 1 / 3, 0.7), "centre": (1 / 3, 2 / 5, 2 / 3, 3 / 5),
}
BURN_PROFILES = {
    "Plain": {},
    "Name top left": dict(burn_in={"top-left": ["name"]}),
    "Reel top right": dict(burn_in={"top-right": ["reel"]}),
    "Timecode bottom right": dict(burn_in={"bottom-right": ["timecode"]}),
    "Three bottom left": dict(burn_in={"bottom-left": ["frames", "date", "text"]}, burn_in_text="FOR REVIEW ONLY"),
    "Watermark": dict(watermark="SCREENER"),
}
# (profile, clip) -> the regions that must differ from the plain proxy
BURNT = {
    ("Name top left", "REEL_TC.mov"): {"top-left"},
    ("Name top left", "BARE.mov"): {"top-left"},
    ("Reel top right", "REEL_TC.mov"): {"top-right"},
    ("Reel top right", "BARE.mov"): set(),  # no reel: nothing drawn in its place
    ("Timecode bottom right", "REEL_TC.mov"): {"bottom-right"},
    ("Timecode bottom right", "BARE.mov"): set(),  # no timecode: never a made-up 00:00:00:00
    ("Three bottom left", "REEL_TC.mov"): {"bottom-left", "above bottom-left"},  # stacked, not drawn over each other
    ("Three bottom left", "BARE.mov"): {"bottom-left", "above bottom-left"},
    ("Watermark", "REEL_TC.mov"): {"centre"},
    ("Dailies reel and watermark", "REEL_TC.mov"): {"top-left", "centre"},
    ("Dailies reel and watermark", "BARE.mov"): {"centre"},
}


def grey_frame(path):
    """A frame near the end (the clip itself, after a dailies slate) as 8-bit luma, with its size."""
    video = next(s for s in ffprobe(path)["streams"] if s["codec_type"] == "video")
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-sseof", "-0.3", "-i", str(path),
                          "-frames:v", "1", "-vf", "format=gray", "-f", "rawvideo", "-"],
                         check=True, capture_output=True, timeout=TIMEOUT).stdout
    return raw, video["width"], video["height"]


def changed_regions(frame, plain, least=3.0):
    """The regions whose pixels differ from the plain frame's by more than codec noise."""
    (a, w, h), (b, w2, h2) = frame, plain
    assert (w, h) == (w2, h2)
    found = set()
    for name, (left, top, right, bottom) in REGIONS.items():
        cells = [(x, y) for y in range(int(top * h), int(bottom * h)) for x in range(int(left * w), int(right * w))]
        if sum(abs(a[y * w + x] - b[y * w + x]) for x, y in cells) / len(cells) > least:
            found.add(name)
    return found


@pytest.fixture(scope="module")
def burnt(tmp_path_factory):
    """Every burn-in profile over a grey clip with timecode, reel and shoot date and one with none of them,
    made by the real backend: (profile, clip) -> its output's frame."""
    root = tmp_path_factory.mktemp("burn")
    card = root / "card"
    card.mkdir()
    for name, extra in (("REEL_TC.mov", ["-timecode", "01:00:00:00", "-metadata:s:v:0", "reel_name=A001",
                                         "-metadata", "creation_time=2024-05-06T07:08:09Z"]), ("BARE.mov", [])):
        ffmpeg("-f", "lavfi", "-i", "color=c=0x707070:s=320x180:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", *extra, str(card / name))
    size = {"width": 320, "height": 180, "codec": "h264", "preset": "ultrafast"}
    profiles = [dict(size, name=n, kind="proxy", **f) for n, f in BURN_PROFILES.items()]
    profiles += [dict(size, name="Dailies plain", kind="dailies", slate_seconds=0.5),
                 dict(size, name="Dailies reel and watermark", kind="dailies", slate_seconds=0.5,
                      burn_in={"top-left": ["reel"]}, watermark="SCREENER")]
    backend = Backend(root, profiles=profiles)
    try:
        backend.grant()
        clips = {c["name"]: c["id"] for c in backend.scan(card)["clips"]}
        jobs = {}
        for profile in profiles:
            action = "make_dailies" if profile["kind"] == "dailies" else "make_proxies"
            for name, clip in clips.items():
                started = backend.call(action, clips=[clip], profile=profile["name"])
                assert started["ok"], started
                jobs[profile["name"], name] = started["job"]
        frames = {}
        for key, job_id in jobs.items():
            job = backend.wait_job(job_id)
            assert job["status"] == "done", job
            frames[key] = grey_frame(job["outputs"][0]["path"])
        return frames
    finally:
        backend.close()


@pytest.mark.parametrize("profile, clip", list(BURNT))
def test_burn_ins_and_watermark_are_drawn_where_the_profile_says(burnt, profile, clip):
    plain = "Dailies plain" if profile.startswith("Dailies") else "Plain"
    assert changed_regions(burnt[profile, clip], burnt[plain, clip]) == BURNT[profile, clip]


def test_a_retry_makes_the_clip_with_the_look_the_run_kept(looks_dir, tmp_path):
    """The user's LUT may change or go after a run: a retry of the saved run uses the run's own copy."""
    lut = tmp_path / "moved-later.cube"
    lut.write_text(SWAP_CUBE)
    backend = Backend(tmp_path, profiles=PROFILES)
    try:
        backend.grant()
        clip = backend.scan(looks_dir / "card")["clips"][0]
        started = backend.call("make_proxies", clips=[clip["id"]], profile="Tiny", lut=str(lut))
        assert started["ok"], started
        assert backend.wait_job(started["job"])["status"] == "done"
        lut.unlink()
        # The saved run as a later launch would find it had the proxy not been made.
        manifest_path = os.path.join(started["run_dir"], "manifest.json")
        manifest = json.load(open(manifest_path))
        os.remove(manifest["clips"][0]["outputs"][0])
        manifest["status"], manifest["clips"][0]["status"], manifest["clips"][0]["outputs"] = "failed", "failed", []
        open(manifest_path, "w").write(json.dumps(manifest))
        opened = backend.send({"kind": "choose_run", "payload": {"run_dir": started["run_dir"]}})
        retried = backend.call("retry", job=opened["run"]["job"])
        assert retried["ok"], retried
        job = backend.wait_job(retried["job"])
        assert job["status"] == "done", job
        made = job["outputs"][0]["path"]
        assert pixel(made) == pytest.approx(swap(pixel(looks_dir / "card" / "A001C001.mov")), abs=TOLERANCE)
    finally:
        backend.close()


# what the page sends -> what the refusal says
PAGE_REFUSALS = [
    (dict(lut="show.cube"), "show.cube: give the look file's full path (starting with /)"),
    (dict(lut="{dir}/gone.cube"), "{dir}/gone.cube cannot be read: No such file or directory"),
    (dict(cdl="{dir}/one.cube"), "{dir}/one.cube: not a .cdl or .cc or .ccc or .xml file"),
    (dict(lut="{dir}/swap.cube", cdl="{dir}/bad.cc"), "{dir}/bad.cc, ColorCorrection: no Slope"),
]


@pytest.fixture(scope="module")
def page_backend(looks_dir, tmp_path_factory):
    (looks_dir / "bad.cc").write_text("<ColorCorrection><SOPNode/></ColorCorrection>")
    backend = Backend(tmp_path_factory.mktemp("page"), profiles=PROFILES)
    backend.grant()
    backend.clip = backend.scan(looks_dir / "card")["clips"][0]
    yield backend
    backend.close()


@pytest.mark.parametrize("sent, message", PAGE_REFUSALS)
def test_the_page_s_job_with_a_bad_look_is_refused_before_anything_is_made(looks_dir, page_backend, sent, message):
    sent = {k: v.format(dir=looks_dir) for k, v in sent.items()}
    reply = page_backend.call("make_proxies", clips=[page_backend.clip["id"]], profile="Tiny", **sent)
    assert reply == {"ok": False, "error": message.format(dir=looks_dir)}
    assert os.listdir(page_backend.runs) == []
    assert [n for n in os.listdir(page_backend.output) if n != ".vellora"] == []
