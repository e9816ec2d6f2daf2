"""The dailies' contact sheet, made by real ffmpeg from tiny clips: its grid, its title band, and each
tile's name and timecode line, drawn from files (looked at as pixels: bright text on a dark band)."""
import os
import subprocess
import sys

import pytest

from conftest import SOURCE, TIMEOUT, ffmpeg, ffprobe, make_clip

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import media, processes, work  # noqa: E402
from vellora_app.records import Clip, Task  # noqa: E402

TITLE_H, TILE_W, TILE_H = 56, 320, 226
# Within a tile: the picture, the clip's name, and the timecode and reel line under it.
PICTURE_ROWS, NAME_ROWS, LABEL_ROWS = (8, 176), (182, 200), (206, 220)
BRIGHT = 110  # grey level: text is drawn white or light grey on a 0x20 background


def probe(path):
    out = subprocess.run(media.probe_command(str(path)), capture_output=True, timeout=TIMEOUT)
    clip, why = media.read_probe(str(path), out.returncode, out.stdout, out.stderr)
    assert clip is not None, why
    return clip


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """A camera clip with timecode and reel, a phone clip with neither, an anamorphic one with timecode
    only, and one whose name would mean something to a filter graph."""
    root = tmp_path_factory.mktemp("sheetclips")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
           "yuv420p", "-timecode", "14:03:22:11", "-metadata:s:v:0", "reel_name=A001", str(root / "A001C004.mov"))
    make_clip(root / "IMG_0042.mp4", seconds=1)
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-vf", "setsar=4/3", "-c:v", "libx264", "-preset",
           "ultrafast", "-pix_fmt", "yuv420p", "-timecode", "10:00:00:00", str(root / "B001C001.mov"))
    make_clip(root / "it's: [a] %{pts}\\ ,b;c.mov", seconds=1)
    return {p.name: probe(p) for p in root.iterdir()}


def make_sheet(tmp_path, chosen, handle=None):
    """The sheet of `chosen` as the dailies' last step makes it beside its movie: (path or None, folder)."""
    parts, out = tmp_path / ".segments", tmp_path / "out"
    parts.mkdir(parents=True)
    out.mkdir()
    task = Task(job="j1", kind="finish", final=str(out / "2026-12-17-1736-dailies-dailies-720p.mov"),
                temp=str(out / ".movie.partial.mov"), duration=1.0, profile={"name": "Dailies 720p"},
                clips=chosen, sheet=str(out / "2026-12-17-1736-dailies-dailies-720p-contact-sheet.jpg"))
    return work._contact_sheet(task, str(parts), handle or processes.Handle()), out


def grey(path):
    """The picture as rows of grey levels, decoded by ffmpeg."""
    stream = ffprobe(path)["streams"][0]
    width, height = stream["width"], stream["height"]
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt",
                          "gray", "-"], check=True, capture_output=True, timeout=TIMEOUT).stdout
    assert len(raw) == width * height
    return [raw[y * width:(y + 1) * width] for y in range(height)]


def mean_colour(path, x, y, w, h):
    """The average red, green and blue of a region, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-vf", f"crop={w}:{h}:{x}:{y}",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True,
                         timeout=TIMEOUT).stdout
    return tuple(sum(raw[c::3]) / (w * h) for c in range(3))


def bright(rows, x0, x1, y0, y1):
    return sum(1 for y in range(y0, y1) for value in rows[y][x0:x1] if value > BRIGHT)


def tile_band(rows, index, columns, band):
    x, y = (index % columns) * TILE_W, TITLE_H + (index // columns) * TILE_H
    return bright(rows, x + 10, x + TILE_W - 10, y + band[0], y + band[1])


@pytest.mark.parametrize("count, size", [
    (1, (640, TITLE_H + TILE_H)),  # one tile, on a sheet wide enough for its title
    (2, (640, TITLE_H + TILE_H)),
    (4, (640, TITLE_H + 2 * TILE_H)),  # a grid of two by two, not a strip
    (7, (960, TITLE_H + 3 * TILE_H)),
    (40, (1920, TITLE_H + 7 * TILE_H)),  # six across at most
])
def test_the_grid_is_about_square(tmp_path, clips, count, size):
    chosen = [clips[name] for name in sorted(clips)] * 10
    sheet, _ = make_sheet(tmp_path, chosen[:count])
    stream = ffprobe(sheet)["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", *size)


def test_each_tile_shows_its_name_and_only_the_timecode_and_reel_it_has(tmp_path, clips):
    names = ["A001C004.mov", "IMG_0042.mp4", "B001C001.mov", "it's: [a] %{pts}\\ ,b;c.mov"]
    assert (clips["A001C004.mov"].timecode, clips["A001C004.mov"].reel) == ("14:03:22:11", "A001")
    assert (clips["IMG_0042.mp4"].timecode, clips["IMG_0042.mp4"].reel) == (None, None)
    sheet, out = make_sheet(tmp_path, [clips[n] for n in names])
    rows = grey(sheet)
    assert bright(rows, 0, 640, 0, TITLE_H) > 200
    for index in range(4):
        assert tile_band(rows, index, 2, PICTURE_ROWS) > 1000, names[index]
        assert tile_band(rows, index, 2, NAME_ROWS) > 60, names[index]
    # The timecode line: drawn for the clips with a timecode, nothing (no 00:00:00:00) for the phone clip.
    assert tile_band(rows, 0, 2, LABEL_ROWS) > tile_band(rows, 2, 2, LABEL_ROWS) > 60
    assert tile_band(rows, 1, 2, LABEL_ROWS) == 0
    assert tile_band(rows, 3, 2, LABEL_ROWS) == 0
    # The movie's folder holds the sheet alone: its texts and pictures stayed with the segments.
    assert os.listdir(out) == [os.path.basename(sheet)]


@pytest.mark.parametrize("timecode, reel, label", [
    ("14:03:22:11", "A001", "TC 14:03:22:11 \u00b7 Reel A001"),
    ("01:00:00;02", None, "TC 01:00:00;02"),  # drop frame
    (None, "A001", "Reel A001"),
    (None, None, ""),
    ("bad tag", None, ""),  # a tag that is no timecode shows none rather than a made-up one
])
def test_the_timecode_line(timecode, reel, label):
    clip = Clip(id="c1", name="A.mov", path="/card/A.mov", duration=1.0, timecode=timecode, reel=reel)
    assert media.sheet_label(clip) == label


def test_long_texts_are_cut_in_the_middle_to_fit_a_tile():
    clip = Clip(id="c1", name="A.mov", path="/card/A.mov", duration=1.0, timecode="01:00:00:00", reel="R" * 80)
    label = media.sheet_label(clip)
    assert label.startswith("TC 01:00:00:00 \u00b7 Reel RR") and "\u2026" in label and len(label) < 40
    name = media.fit_text("A001C001_230517_R1AB_a_very_long_description_of_the_take.mov", 300, 16)
    assert name.startswith("A001C001_") and name.endswith("take.mov") and len(name) < 34


@pytest.mark.parametrize("count, shown, days, line", [
    (1, 1, ["2026-12-17"], "Dailies 720p \u00b7 1 clip \u00b7 shot 2026-12-17"),
    (4, 4, ["2026-12-17", "2026-12-16", None, "2026-12-17"],
     "Dailies 720p \u00b7 4 clips \u00b7 shot 2026-12-16 to 2026-12-17"),
    (3, 2, [None, None, None], "Dailies 720p \u00b7 2 of 3 clips shown"),  # one picture could not be made
])
def test_the_title_band(count, shown, days, line):
    chosen = [Clip(id="c%d" % i, name="A.mov", path="/card/A.mov", duration=1.0, shot=days[i]) for i in range(count)]
    assert media.sheet_title("2026-12-17-1736-dailies-dailies-720p", "Dailies 720p", chosen, shown) == (
        "2026-12-17-1736-dailies-dailies-720p", line)


def test_a_sheet_that_cannot_be_made_leaves_the_review_movie_done(tmp_path, clips, monkeypatch):
    """The movie is joined from two real segments; then ffmpeg cannot even start for the sheet (as with
    E2BIG): the job's movie stays done, alone, and the segments are gone."""
    parts = tmp_path / ".segments"
    parts.mkdir()
    for index in range(2):
        make_clip(parts / ("%04d.mov" % index), seconds=1)

    def cannot_start(*args, **kwargs):
        raise OSError(7, "Argument list too long")
    monkeypatch.setattr(work, "run_quick_command", cannot_start)
    movie = tmp_path / "2026-12-17-1736-dailies-dailies-720p.mov"
    task = Task(job="j1", kind="finish", final=str(movie), temp=str(tmp_path / ".movie.partial.mov"), duration=3.0,
                profile={"name": "Dailies 720p", "container": "mov"}, clips=[clips["IMG_0042.mp4"]] * 2,
                parts=[str(parts / "0000.mov"), str(parts / "0001.mov")],
                sheet=str(tmp_path / "2026-12-17-1736-dailies-dailies-720p-contact-sheet.jpg"))
    outcome = work.run(task, lambda progress, speed: None, processes.Handle())
    assert (outcome.status.value, outcome.outputs) == ("done", [str(movie)]), outcome
    assert float(ffprobe(movie)["format"]["duration"]) == pytest.approx(2.0, abs=0.2)
    assert sorted(os.listdir(tmp_path)) == [movie.name]


def test_clips_that_cannot_be_read_are_left_out_and_a_stopped_sheet_leaves_nothing(tmp_path, clips):
    gone = Clip(id="c9", name="A009C001.mov", path=str(tmp_path / "A009C001.mov"), duration=1.0)
    sheet, _ = make_sheet(tmp_path / "two", [clips["IMG_0042.mp4"], gone, clips["A001C004.mov"]])
    assert (ffprobe(sheet)["streams"][0]["width"], ffprobe(sheet)["streams"][0]["height"]) == (640, TITLE_H + TILE_H)
    rows = grey(sheet)
    assert tile_band(rows, 1, 2, PICTURE_ROWS) > 1000 and tile_band(rows, 1, 2, LABEL_ROWS) > 60, "the third clip"
    # One tile: the sheet is two tiles wide for its title, the empty one the sheet's own grey.
    sheet, _ = make_sheet(tmp_path / "one", [gone, clips["IMG_0042.mp4"]])
    assert all(abs(value - grey) < 6 for value, grey in
               zip(mean_colour(sheet, TILE_W, TITLE_H, TILE_W, TILE_H), (0x20, 0x22, 0x28)))
    assert make_sheet(tmp_path / "none", [gone])[0] is None
    stopped = processes.Handle()
    stopped.stop()
    sheet, out = make_sheet(tmp_path / "stopped", [clips["IMG_0042.mp4"]], stopped)
    assert sheet is None and os.listdir(out) == []
