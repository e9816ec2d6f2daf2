"""Proxies and dailies an editing system can relink: made by the real backend from a card shaped like
camera media (timecode at 23.976 with a reel, four mono PCM tracks, anamorphic and HDV pixels,
interlaced fields, no timecode, one name in two card folders, a '%' in a name, a phone's variable frame
rate, camera raw this ffmpeg cannot decode), and read back with ffprobe."""
import datetime
import json
import os
import subprocess
import sys

import pytest

from conftest import SOURCE, TIMEOUT, Backend, ffmpeg, ffprobe

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import profiles as app_profiles  # noqa: E402

POST_HOUSE = ["ProRes Proxy 1080p", "ProRes 422 LT 1080p", "DNxHR LB 1080p"]

PROFILES = [
    {"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast"},
    {"name": "Tiny ProRes", "kind": "proxy", "width": 128, "height": 72, "codec": "prores"},
    {"name": "Corner burn-in", "kind": "proxy", "width": 320, "height": 180, "codec": "h264", "preset": "ultrafast",
     "burn_in": True},
    {"name": "Corner dailies", "kind": "dailies", "width": 320, "height": 180, "codec": "h264",
     "preset": "ultrafast", "slate_seconds": 0.5, "burn_in": True},
] + [p for p in app_profiles.DEFAULTS if p["name"] in POST_HOUSE]
MONO_TRACKS = 4


def lavfi_clip(path, size="160x90", rate="25", seconds=1, tracks=0, extra=(), source="testsrc2"):
    """A clip of `tracks` mono PCM tracks; `extra` are output options (timecode, reel, flags)."""
    args = ["-f", "lavfi", "-i", f"{source}{':' if '=' in source else '='}s={size}:r={rate}:d={seconds}"]
    for n in range(tracks):
        args += ["-f", "lavfi", "-i", f"sine=f={300 + 100 * n}:sample_rate=48000:d={seconds}"]
    args += ["-map", "0:v"] + [a for n in range(tracks) for a in ("-map", f"{n + 1}:a")]
    args += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", *extra]
    if tracks:
        args += ["-c:a", "pcm_s24le"]
    path.parent.mkdir(parents=True, exist_ok=True)
    ffmpeg(*args, str(path))


# relative path -> (how it is made, what its proxy must show)
CARD = {
    "A001/C001.mov": (dict(rate="24000/1001", tracks=MONO_TRACKS,
                           extra=("-timecode", "01:00:00:00", "-metadata:s:v:0", "reel_name=A001")),
                      dict(timecode="01:00:00:00", reel="A001", channels=[1] * MONO_TRACKS, aspect=16 / 9)),
    "B001/C001.mov": (dict(size="144x108", rate="24000/1001", tracks=2,
                           extra=("-vf", "setsar=4/3", "-timecode", "02:00:00:00", "-metadata:s:v:0", "reel_name=B001")),
                      dict(timecode="02:00:00:00", reel="B001", channels=[1, 1], aspect=16 / 9)),
    "B001/ANAMORPHIC.mov": (dict(size="120x100", extra=("-vf", "setsar=2/1")),
                            dict(timecode=None, reel=None, channels=[], aspect=2.4)),
    "C001/NO_TC.mov": (dict(tracks=1), dict(timecode=None, reel=None, channels=[1], aspect=16 / 9)),
    "C001/TAKE 100% OK.mov": (dict(extra=("-timecode", "03:00:00:00")),
                              dict(timecode="03:00:00:00", reel=None, channels=[], aspect=16 / 9)),
    "E001/HD.mov": (dict(size="1280x720", seconds=0.5), dict(timecode=None, reel=None, channels=[], aspect=16 / 9)),
    "E001/TAGGED.mov": (dict(extra=("-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709")),
                        dict(timecode=None, reel=None, channels=[], aspect=16 / 9)),
}
# The colour an untagged source is read as follows its size (HD: BT.709, else BT.601); a tagged one keeps its own.
COLOUR = {"E001/HD.mov": "bt709", "E001/TAGGED.mov": "bt709"}


def tmcd_tags(path):
    """The timecode track's tags: where an editing system reads the start timecode and the reel."""
    streams = ffprobe(path)["streams"]
    tmcd = [s for s in streams if s.get("codec_tag_string") == "tmcd"]
    return tmcd[0].get("tags", {}) if tmcd else {}


def audio_channels(path):
    return [s["channels"] for s in ffprobe(path)["streams"] if s["codec_type"] == "audio"]


def video_of(path):
    return next(s for s in ffprobe(path)["streams"] if s["codec_type"] == "video")


def shown_aspect(video):
    top, bottom = (int(x) for x in video.get("sample_aspect_ratio", "1:1").replace("0:1", "1:1").split(":"))
    return video["width"] * top / (video["height"] * bottom)


def everything_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    root = tmp_path_factory.mktemp("card")
    for rel, (how, _) in CARD.items():
        lavfi_clip(root / rel, **how)
    interlaced = root / "D001" / "INTERLACED.mov"
    lavfi_clip(interlaced, size="160x96", extra=("-flags", "+ildct+ilme", "-x264opts", "tff=1"))
    # A phone: every third frame missing, the rest kept where they fell.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=2", "-vf", "select='not(eq(mod(n\\,3)\\,2))'",
           "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", str(root / "D001" / "PHONE.mp4"))
    for raw in ("RAW/A001_0001.braw", "RAW/A001C002.crm"):
        (root / raw).parent.mkdir(exist_ok=True)
        (root / raw).write_bytes(b"\x00\x00\x00\x14ftypqt  " + os.urandom(2000))
    return root


@pytest.fixture(scope="module")
def backend(tmp_path_factory, card):
    b = Backend(tmp_path_factory.mktemp("relink"), profiles=PROFILES)
    b.grant()
    reply = b.scan(card)
    assert reply["ok"], reply
    b.clips = {os.path.relpath(c["path"], card): c for c in reply["clips"]}
    b.scanned, b.card_root = reply, str(card)
    yield b
    b.close()


@pytest.fixture(scope="module")
def proxies(backend):
    """One proxy job of the whole card: relative path of the source -> relative path of its proxy."""
    chosen = [c for rel, c in backend.clips.items() if rel in CARD]
    started = backend.call("make_proxies", clips=[c["id"] for c in chosen], profile="Tiny")
    assert started["ok"], started
    job = backend.wait_job(started["job"])
    assert job["status"] == "done", job
    manifest = json.loads(open(os.path.join(started["run_dir"], "manifest.json")).read())
    folder = started["output_folder"]
    made = {os.path.relpath(c["path"], backend.card_root): os.path.relpath(c["outputs"][0], folder)
            for c in manifest["clips"]}
    return folder, made, everything_under(folder)


@pytest.mark.parametrize("rel", list(CARD))
def test_each_proxy_relinks_by_folder_name_timecode_reel_and_channels(proxies, rel):
    folder, made, _ = proxies
    expected = CARD[rel][1]
    # The card's folders mirrored and the clip's name kept: A001/C001 and B001/C001 both stay C001.
    assert made[rel] == rel
    path = os.path.join(folder, made[rel])
    tags = tmcd_tags(path)
    assert tags.get("timecode") == expected["timecode"], "no timecode is made up for a clip without one"
    assert tags.get("reel_name") == expected["reel"]
    assert audio_channels(path) == expected["channels"], "every track kept with its own channels"
    assert all(s["codec_name"] == "aac" for s in ffprobe(path)["streams"] if s["codec_type"] == "audio")
    video = video_of(path)
    assert shown_aspect(video) == pytest.approx(expected["aspect"], rel=0.04), "the picture is not squeezed"
    colour = COLOUR.get(rel, "smpte170m")
    assert (video.get("color_space"), video.get("color_primaries"), video.get("color_transfer")) == (colour,) * 3


def test_a_proxy_job_leaves_only_whole_files_in_the_mirrored_folders(proxies):
    folder, made, files = proxies
    reports = [os.path.basename(folder) + ext for ext in (".ale", ".csv", ".html")]  # the job's, beside them
    assert files == sorted(list(made.values()) + reports)


def test_the_scan_lists_raw_it_cannot_decode_and_flags_a_phone_s_variable_rate(backend):
    unreadable = {u["name"]: u["error"] for u in backend.scanned["unreadable"]}
    assert "Blackmagic RAW cannot be decoded here" in unreadable["A001_0001.braw"]
    assert "Canon Cinema RAW Light cannot be decoded here" in unreadable["A001C002.crm"]
    phone = backend.clips["D001/PHONE.mp4"]
    assert phone["vfr"] is True and "Variable frame rate" in phone["note"]
    assert [rel for rel, c in backend.clips.items() if c["vfr"]] == ["D001/PHONE.mp4"]
    # A '%' in the name is no pattern to the thumbnail's writer.
    assert backend.resolve(backend.clips["C001/TAKE 100% OK.mov"]["thumbnail_media_id"])["ok"]


def test_a_variable_rate_source_is_made_constant_and_said_so_in_the_job(backend):
    phone = backend.clips["D001/PHONE.mp4"]
    started = backend.call("make_proxies", clips=[phone["id"]], profile="Tiny")
    job = backend.wait_job(started["job"])
    assert job["status"] == "done", job
    assert "Variable frame rate" in job["clips"][0]["note"]
    video = video_of(job["outputs"][0]["path"])
    assert video["r_frame_rate"] == video["avg_frame_rate"] == "25/1"
    manifest = json.loads(open(os.path.join(started["run_dir"], "manifest.json")).read())
    assert "Variable frame rate" in manifest["clips"][0]["note"]


def test_an_interlaced_source_is_deinterlaced(backend):
    # ProRes keeps a source's fields unless they are undone: its field order shows which.
    clip = backend.clips["D001/INTERLACED.mov"]
    assert clip["interlaced"] is True
    started = backend.call("make_proxies", clips=[clip["id"]], profile="Tiny ProRes")
    job = backend.wait_job(started["job"])
    assert job["status"] == "done", job
    video = video_of(job["outputs"][0]["path"])
    assert (video["codec_name"], video["field_order"]) == ("prores", "progressive")
    assert video["color_space"] == "smpte170m", "an untagged SD source is tagged as SD on the frames"


def corner_luma(path):
    """Mean luma of the bottom-right corner (where the timecode is burnt in) of a frame near the end."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-sseof", "-0.3", "-i", path, "-frames:v", "1",
                          "-vf", "crop=iw/3:ih/8:iw*2/3:ih*7/8,format=gray", "-f", "rawvideo", "-"],
                         check=True, capture_output=True, timeout=TIMEOUT).stdout
    return sum(raw) / len(raw)


@pytest.fixture(scope="module")
def grey_card(tmp_path_factory):
    root = tmp_path_factory.mktemp("grey")
    lavfi_clip(root / "WITH_TC.mov", size="320x180", source="color=c=0xc0c0c0",
               extra=("-timecode", "01:00:00:00", "-metadata", "creation_time=2024-05-06T07:08:09Z"))
    lavfi_clip(root / "NO_TC.mov", size="320x180", source="color=c=0xc0c0c0")
    os.utime(root / "NO_TC.mov", (1577880000, 1577880000))  # 2020-01-01, noon UTC
    return root


@pytest.mark.parametrize("kind", ["make_proxies", "make_dailies"])
def test_burn_in_shows_the_timecode_only_where_there_is_one(backend, grey_card, kind):
    clips = {c["name"]: c for c in backend.scan(grey_card)["clips"]}
    profile = "Corner burn-in" if kind == "make_proxies" else "Corner dailies"
    corners = {}
    for name in ("WITH_TC.mov", "NO_TC.mov"):
        started = backend.call(kind, clips=[clips[name]["id"]], profile=profile)
        job = backend.wait_job(started["job"])
        assert job["status"] == "done", job
        # The end is the clip itself in both (the dailies' slate comes first).
        corners[name] = corner_luma(job["outputs"][0]["path"])
    assert corners["NO_TC.mov"] > 150, "a clip without timecode gets no 00:00:00:00 box"
    assert corners["WITH_TC.mov"] < corners["NO_TC.mov"] - 20, "the burn-in's box is there with a timecode"


class Recorder:
    """An executor that only keeps what it is given."""

    def __init__(self):
        self.tasks = []

    def submit(self, task, report, done, check=None, first=False):
        self.tasks.append(task)


def test_the_slate_gives_the_day_the_clip_was_shot(backend, grey_card, tmp_path):
    from vellora_app import engine, records

    clips = {c["name"]: c for c in backend.scan(grey_card)["clips"]}
    assert clips["WITH_TC.mov"]["shot"] == "2024-05-06", "from the clip's creation time"
    mtime_day = datetime.date.fromtimestamp(1577880000).isoformat()
    assert clips["NO_TC.mov"]["shot"] == mtime_day, "else from the file's date"
    # The slates the dailies are planned with say that day and the real timecode (or none), not today's.
    records_ = [records.Clip.from_json({k: v for k, v in c.items() if k in records.Clip.STORED})
                for c in clips.values()]
    recorder = Recorder()
    jobs = engine.Engine(recorder, lambda line: None)
    profile = dict(PROFILES[3], slate_seconds=0.5, container="mov")
    run_dir, out_dir, manifest = jobs.create_run(str(tmp_path), str(tmp_path), "dailies", profile, records_)
    jobs.start("dailies", profile, run_dir, out_dir, manifest, records_)
    slates = {t.clip.name: t.slate.splitlines() for t in recorder.tasks}
    assert slates["WITH_TC.mov"] == ["WITH_TC.mov", "TC 01:00:00:00", "2024-05-06"]
    assert slates["NO_TC.mov"] == ["NO_TC.mov", "TC none", mtime_day]


# profile -> (codec, ffprobe's profile, container as ffprobe names it)
POST_HOUSE_OUTPUTS = {
    "ProRes Proxy 1080p": ("prores", "Proxy", "mov,mp4,m4a,3gp,3g2,mj2", ".mov"),
    "ProRes 422 LT 1080p": ("prores", "LT", "mov,mp4,m4a,3gp,3g2,mj2", ".mov"),
    "DNxHR LB 1080p": ("dnxhd", "DNXHR LB", "mxf", ".mxf"),
}


@pytest.mark.parametrize("profile", POST_HOUSE)
def test_post_house_profiles_keep_timecode_reel_and_every_track_as_pcm(backend, profile):
    clip = backend.clips["A001/C001.mov"]
    started = backend.call("make_proxies", clips=[clip["id"]], profile=profile)
    job = backend.wait_job(started["job"])
    assert job["status"] == "done", job
    path = job["outputs"][0]["path"]
    codec, codec_profile, container, extension = POST_HOUSE_OUTPUTS[profile]
    assert os.path.relpath(path, started["output_folder"]) == "C001" + extension
    probed = ffprobe(path)
    video = video_of(path)
    assert (video["codec_name"], video["profile"], probed["format"]["format_name"]) == (codec, codec_profile, container)
    assert (video["width"], video["height"]) == (1920, 1080)
    audio = [s for s in probed["streams"] if s["codec_type"] == "audio"]
    assert [(s["codec_name"], s["channels"], s["sample_rate"]) for s in audio] == [("pcm_s24le", 1, "48000")] * 4
    # mov: the timecode track; MXF: the file's own timecode and reel.
    tags = tmcd_tags(path) if extension == ".mov" else probed["format"]["tags"] | video.get("tags", {})
    assert (tags.get("timecode"), tags.get("reel_name")) == ("01:00:00:00", "A001")
    if extension == ".mxf":
        assert probed["format"]["tags"]["operational_pattern_ul"] == "060e2b34.04010101.0d010201.01010900"  # OP1a
