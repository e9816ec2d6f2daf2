"""The reports a job writes for editorial (ALE, CSV, HTML), read back here with parsers of the test's own
and checked against ffprobe of the proxies they name: a card shaped like camera media run through the
batch command line, a retry through the page's backend, and the page's view of the HTML report."""
import base64
import csv
import html.parser
import io
import json
import os
import subprocess
import sys

import pytest

from conftest import PYTHON, SOURCE, TIMEOUT, Backend, ffmpeg, ffprobe

APP = os.path.join(SOURCE, "app")
sys.path.insert(0, APP)

from vellora_app import records, reports  # noqa: E402

PROFILES = [
    {"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast"},
    {"name": "Tiny dailies", "kind": "dailies", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast",
     "slate_seconds": 0.5},
]
HOSTILE = "=1+2 <script>alert('x')<script> & \"q\".mov"
# source below the card -> (Name, Tracks, Start, End, Duration, Tape, FPS): what an editor must find in
# the ALE. The drop-frame clip starts two frames before a minute that skips two frame numbers; its one
# stereo track is two tracks to an editing system, as the camera's mono pairs are.
CARD = {
    "A001/C001.mov": ("C001", "VA1A2", "01:00:00:00", "01:00:01:00", "00:00:01:00", "A001", "23.976"),
    "B001/C001.mov": ("C001", "VA1A2", "02:00:00:00", "02:00:01:00", "00:00:01:00", "B001", "23.976"),
    "B001/NOTC.mov": ("NOTC", "V", "", "", "00:00:01:00", "", "25"),
    "B001/DF.mov": ("DF", "VA1A2", "00:00:59;28", "00:01:01;00", "00:00:01;00", "B001", "29.97"),
    "B001/" + HOSTILE: (HOSTILE[:-4], "V", "", "", "00:00:01:00", "", "25"),
}
BROKEN = "B001/C002.mov"
EXTENSIONS = (".ale", ".csv", ".html")


def camera_clip(path, rate="25", timecode=None, reel=None, tracks=0, layout="mono"):
    args = ["-f", "lavfi", "-i", f"testsrc2=s=160x90:r={rate}:d=1"]
    for n in range(tracks):
        args += ["-f", "lavfi", "-i", f"sine=f={300 + 100 * n}:sample_rate=48000:d=1,aformat=channel_layouts={layout}"]
    args += ["-map", "0:v"] + [a for n in range(tracks) for a in ("-map", f"{n + 1}:a")]
    args += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest"]
    if timecode:
        args += ["-timecode", timecode]
    if reel:
        args += ["-metadata:s:v:0", "reel_name=" + reel]
    ffmpeg(*args, str(path))


def make_card(root):
    for folder in ("A001", "B001"):
        (root / folder).mkdir()
    camera_clip(root / "A001/C001.mov", "24000/1001", "01:00:00:00", "A001", tracks=2)
    camera_clip(root / "B001/C001.mov", "24000/1001", "02:00:00:00", "B001", tracks=2)
    camera_clip(root / "B001/NOTC.mov")
    camera_clip(root / "B001/DF.mov", "30000/1001", "00:00:59;28", "B001", tracks=1, layout="stereo")
    camera_clip(root / "B001" / HOSTILE)
    (root / BROKEN).write_bytes(b"\x00\x00\x00\x14ftypqt  " + os.urandom(3000))


def read_ale(path):
    with open(path, "rb") as source:
        return read_ale_text(source.read().decode("utf-8"))


def read_ale_text(text):
    """(heading, columns, rows) of an ALE, read by its own rules: CRLF lines, tab-separated, sections
    opened by Heading, Column and Data."""
    data = text.encode("utf-8")
    assert data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""), "every line ends in CRLF"
    sections, current = {}, None
    for line in data.decode("utf-8").split("\r\n")[:-1]:
        if line in ("Heading", "Column", "Data"):
            current = sections.setdefault(line, [])
        elif line:
            current.append(line.split("\t"))
    heading = dict(sections["Heading"])
    columns = sections["Column"][0]
    rows = [dict(zip(columns, row)) for row in sections["Data"]]
    assert all(len(row) == len(columns) for row in sections["Data"]), "every row has every column"
    return heading, columns, rows


def advance(timecode, count, rate):
    """The label `count` frames after `timecode`, counted one frame at a time; a drop-frame count (";")
    skips labels ;00 and ;01 at each minute but every tenth."""
    drop = ";" in timecode
    hours, minutes, seconds, frames = (int(p) for p in timecode.replace(";", ":").split(":"))
    for _ in range(count):
        frames += 1
        if frames == rate:
            frames, seconds = 0, seconds + 1
        if seconds == 60:
            seconds, minutes = 0, minutes + 1
            if drop and minutes % 10:
                frames = 2
        if minutes == 60:
            minutes, hours = 0, hours + 1
    return "%02d:%02d:%02d%s%02d" % (hours, minutes, seconds, ";" if drop else ":", frames)


def counted_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "json", str(path)], check=True, capture_output=True,
                         timeout=TIMEOUT).stdout
    return int(json.loads(out)["streams"][0]["nb_read_frames"])


class Page(html.parser.HTMLParser):
    """What an HTML report holds: its tags, its images' sources, every URL-like attribute, the clip names
    (in <strong>) and the text of each table row."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.images, self.links, self.names, self.rows = [], [], [], [], []
        self._in_name, self._style = False, ""
        self._in_style = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag == "img":
            self.images.append(attrs.get("src", ""))
        self.links += [v for k, v in attrs.items() if k in ("src", "href", "action", "data") and v]
        self._in_name = tag == "strong"
        self._in_style = tag == "style"
        if tag == "tr":
            self.rows.append("")

    def handle_endtag(self, tag):
        self._in_name = self._in_style = False

    def handle_data(self, data):
        if self._in_name:
            self.names.append(data)
        if self._in_style:
            self._style += data
        if self.rows:
            self.rows[-1] += data + " "


@pytest.fixture(scope="module")
def profiles_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("profiles") / "profiles.json"
    path.write_text(json.dumps(PROFILES))
    return str(path)


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    root = tmp_path_factory.mktemp("card")
    make_card(root)
    return root


@pytest.fixture(scope="module")
def batch_run(card, profiles_file, tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    done = subprocess.run([PYTHON, "-m", "vellora_app", "proxies", "--profile", "Tiny", "--output", str(out),
                           "--profiles", profiles_file, "--json", str(card)], cwd=APP, capture_output=True,
                          timeout=TIMEOUT)
    assert done.returncode == 1, done.stderr  # the broken clip
    return out, json.loads(done.stdout)


def test_the_batch_names_its_reports_beside_the_outputs(batch_run):
    out, summary = batch_run
    written = summary["reports"]
    assert sorted(written) == ["ale", "csv", "html"]
    stems = {os.path.splitext(p)[0] for p in written.values()}
    assert len(stems) == 1 and os.path.dirname(stems.pop()) == str(out)
    for kind, path in written.items():
        assert path.endswith("." + kind) and os.path.isfile(path)
        assert os.stat(path).st_mode & 0o044 == 0o044, "editorial reads the reports, not only their maker"
    made = {c["output"] for c in summary["clips"] if c["output"]}
    assert not made & set(written.values())


def test_the_ale_lists_each_made_clip_as_its_proxy_relinks(batch_run, card):
    out, summary = batch_run
    heading, columns, rows = read_ale(summary["reports"]["ale"])
    assert heading["FIELD_DELIM"] == "TABS" and heading["AUDIO_FORMAT"] == "48khz"
    assert heading["VIDEO_FORMAT"] == "CUSTOM", "a 128x72 proxy is none of the named formats"
    assert heading["FPS"] == "23.976", "the rate most clips have"
    for name in ("Name", "Tracks", "Start", "End", "Duration", "Tape", "FPS", "Source File", "Proxy File"):
        assert name in columns
    assert "ASC_SOP" not in columns, "no grade to hand on without a CDL"
    by_source = {os.path.relpath(r["Source Path"], card): r for r in rows}
    assert sorted(by_source) == sorted(CARD), "one row per made clip; the broken one has no media to link"
    for rel, expected in CARD.items():
        row = by_source[rel]
        assert tuple(row[c] for c in ("Name", "Tracks", "Start", "End", "Duration", "Tape", "FPS")) == expected, rel
        assert row["Source File"] == os.path.basename(rel)
        assert row["Proxy File"] == rel, "the proxy's path below the report mirrors the source's"


@pytest.mark.parametrize("rel", list(CARD))
def test_the_ale_row_agrees_with_ffprobe_of_the_proxy(batch_run, card, rel):
    out, summary = batch_run
    _, _, rows = read_ale(summary["reports"]["ale"])
    row = next(r for r in rows if r["Source Path"] == str(card / rel))
    proxy = out / row["Proxy File"]
    info = ffprobe(proxy)
    tmcd = [s for s in info["streams"] if s.get("codec_tag_string") == "tmcd"]
    assert (tmcd[0]["tags"]["timecode"] if tmcd else "") == row["Start"]
    assert (tmcd[0]["tags"].get("reel_name", "") if tmcd else "") == row["Tape"]
    audio = sum(s["channels"] for s in info["streams"] if s["codec_type"] == "audio")
    assert row["Tracks"] == "V" + "".join("A%d" % n for n in range(1, audio + 1))
    rate, made = round(float(row["FPS"])), counted_frames(proxy)
    assert advance("00:00:00" + row["Duration"][8] + "00", made, rate) == row["Duration"]
    if row["Start"]:
        assert advance(row["Start"], made, rate) == row["End"], "End is one frame past the last"


def unguarded(cell):
    return cell[1:] if cell[:2] in ("'=", "'+", "'-", "'@") else cell


def test_the_csv_has_every_clip_with_its_outcome(batch_run, card):
    out, summary = batch_run
    data = open(summary["reports"]["csv"], newline="", encoding="utf-8").read()
    table = list(csv.reader(io.StringIO(data)))
    columns, rows = table[0], [dict(zip(table[0], r)) for r in table[1:]]
    _, ale_columns, ale_rows = read_ale(summary["reports"]["ale"])
    assert columns[:len(ale_columns)] == ale_columns and columns[len(ale_columns):] == ["Status", "Error"]
    by_source = {os.path.relpath(r["Source Path"], card): r for r in rows}
    assert sorted(by_source) == sorted(list(CARD) + [BROKEN])
    broken = by_source[BROKEN]
    assert broken["Status"] == "failed" and "Invalid data" in broken["Error"] and broken["Proxy File"] == ""
    for row in ale_rows:
        mine = by_source[os.path.relpath(row["Source Path"], card)]
        assert mine["Status"] == "done"
        assert {k: unguarded(mine[k]) for k in ale_columns} == row
    # A spreadsheet must not run the clip's name as a formula; the ALE keeps the name as it is.
    hostile = by_source["B001/" + HOSTILE]
    assert (hostile["Name"], hostile["Source File"]) == ("'" + HOSTILE[:-4], "'" + HOSTILE)


def test_the_html_report_shows_every_clip_escaped_and_self_contained(batch_run, card):
    out, summary = batch_run
    text = open(summary["reports"]["html"], encoding="utf-8").read()
    page = Page(text)
    assert sorted(page.names) == sorted(os.path.basename(p) for p in list(CARD) + [BROKEN])
    assert "script" not in page.tags and "link" not in page.tags and "iframe" not in page.tags
    assert all(link.startswith("data:image/jpeg;base64,") for link in page.links), page.links
    assert "@media print" in page._style and "url(" not in page._style
    assert len(page.images) == len(CARD), "a picture of every made clip, none of the broken file"
    for number, source in enumerate(page.images):
        picture = out / f"picture-{number}.jpg"
        picture.write_bytes(base64.b64decode(source.split(",", 1)[1]))
        video = ffprobe(picture)["streams"][0]
        assert video["codec_name"] == "mjpeg" and video["width"] <= 320
        picture.unlink()
    broken = next(r for r in page.rows if "C002.mov" in r)
    assert "Failed" in broken and "Invalid data" in broken
    df = next(r for r in page.rows if "DF.mov" in r)
    assert "Done" in df and "00:00:59;28" in df and "B001" in df and "1 track (2 ch)" in df


def test_dailies_reports_name_the_review_movie(card, profiles_file, tmp_path):
    done = subprocess.run([PYTHON, "-m", "vellora_app", "dailies", "--profile", "Tiny dailies", "--output",
                           str(tmp_path), "--profiles", profiles_file, "--json", str(card / "A001"),
                           str(card / "B001" / "NOTC.mov")], cwd=APP, capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    movie = [p for p in summary["outputs"] if p.endswith(".mov")]
    _, _, rows = read_ale(summary["reports"]["ale"])
    assert [(r["Source File"], r["Start"], r["Proxy File"]) for r in rows] == [
        ("C001.mov", "01:00:00:00", os.path.basename(movie[0])), ("NOTC.mov", "", os.path.basename(movie[0]))]


@pytest.mark.parametrize("timecode,base,drop,frames", [
    ("00:00:00:00", 24, False, 0),
    ("01:00:00:00", 24, False, 86400),
    ("00:01:00;02", 30, True, 1800),
    ("00:10:00;00", 30, True, 17982),
    ("01:00:00;00", 30, True, 107892),
    ("00:01:00;04", 60, True, 3600),
    ("23:59:59:24", 25, False, 25 * 86400 - 1),
])
def test_timecode_counts_frames_as_editing_systems_do(timecode, base, drop, frames):
    assert reports.to_frames(timecode, base, drop) == frames
    assert reports.from_frames(frames, base, drop) == timecode


def test_a_file_of_the_report_s_name_is_never_replaced(tmp_path):
    clip = records.Clip(id="c1", name="A.mov", path="/card/A.mov", duration=1.0, rate="25", fps=25.0)
    manifest = records.Manifest(name="run", kind="proxy", profile={"name": "Tiny", "height": 72},
                                clips=[records.RunClip(clip, records.Status.DONE, outputs=[str(tmp_path / "A.mov")])])
    (tmp_path / "run.csv").write_text("the user's own")
    written = reports.write(manifest, str(tmp_path), str(tmp_path / "run-folder"))
    assert [os.path.basename(p) for p in written] == ["run-2" + e for e in EXTENSIONS]
    assert (tmp_path / "run.csv").read_text() == "the user's own"
    manifest.reports = written
    assert reports.write(manifest, str(tmp_path), str(tmp_path / "run-folder")) == written, "its own are rewritten"


def test_the_run_s_cdl_goes_into_the_ale_and_its_look_into_the_html(card, profiles_file, tmp_path):
    cdl, lut = tmp_path / "grade.cc", tmp_path / "show.cube"
    cdl.write_text('<ColorCorrection id="sh010"><SOPNode><Slope>1.2 1 0.9</Slope><Offset>0.02 0 -0.01</Offset>'
                   "<Power>0.9 1 1.1</Power></SOPNode><SatNode><Saturation>1.3</Saturation></SatNode></ColorCorrection>")
    lut.write_text("LUT_3D_SIZE 2\n" + "".join("%d %d %d\n" % (r, g, b) for b in (0, 1) for g in (0, 1) for r in (0, 1)))
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run([PYTHON, "-m", "vellora_app", "proxies", "--profile", "Tiny", "--output", str(out),
                           "--profiles", profiles_file, "--cdl", str(cdl), "--lut", str(lut), "--json",
                           str(card / "A001")], cwd=APP, capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    _, columns, rows = read_ale(summary["reports"]["ale"])
    assert [(r["ASC_SOP"], r["ASC_SAT"]) for r in rows] == [
        ("(1.2000 1.0000 0.9000)(0.0200 0.0000 -0.0100)(0.9000 1.0000 1.1000)", "1.3000")]
    table = list(csv.reader(open(summary["reports"]["csv"], newline="", encoding="utf-8")))
    assert table[0] == columns + ["Status", "Error"] and table[1][columns.index("ASC_SAT")] == "1.3000"
    text = open(summary["reports"]["html"], encoding="utf-8").read()
    assert "Tiny, look CDL grade.cc (sh010) then LUT show.cube, started" in text


@pytest.mark.parametrize("movie,listed", [([], []), (["/out/run.mov"], [("A", "run.mov")])])
def test_dailies_clips_are_made_only_with_their_movie(movie, listed):
    clip = records.Clip(id="c1", name="A.mov", path="/card/A.mov", duration=1.0, rate="25", fps=25.0,
                        timecode="01:00:00:00")
    manifest = records.Manifest(name="run", kind="dailies", profile={"name": "Tiny dailies"}, outputs=movie,
                                clips=[records.RunClip(clip, records.Status.DONE)])
    found = reports.rows(manifest, "/out")
    _, _, rows = read_ale_text(reports.ale_text(manifest, found))
    assert [(r["Name"], r["Proxy File"]) for r in rows] == listed
    assert (found[0].status, bool(found[0].error)) == (("done", False) if movie else ("failed", True))


@pytest.mark.parametrize("most", [1, 2, 3, 5, 64])
def test_the_page_reads_a_report_in_parts_that_each_decode(tmp_path, most):
    text = "<p>é € 😀 x</p>" * 7
    path = tmp_path / "r.html"
    path.write_text(text, encoding="utf-8")
    parts, offset = [], 0
    while offset is not None:
        part, offset = reports.read_part(str(path), offset, most)
        assert part and "\ufffd" not in part
        parts.append(part)
    assert "".join(parts) == text


@pytest.fixture
def backend(tmp_path):
    b = Backend(tmp_path, profiles=PROFILES)
    b.grant()
    yield b
    b.close()


def read_report(backend, job):
    text, offset = "", 0
    while offset is not None:
        reply = backend.call("report", job=job, offset=offset)
        assert reply["ok"], reply
        text, offset = text + reply["text"], reply["next"]
    return text, reply["path"]


def test_a_retry_rewrites_the_reports_and_the_page_reads_them(backend, tmp_path):
    source = tmp_path / "card"
    source.mkdir()
    camera_clip(source / "A.mov", timecode="10:00:00:00", reel="R1")
    camera_clip(source / "B.mov", timecode="11:00:00:00", reel="R2")
    clips = {c["name"]: c for c in backend.scan(source)["clips"]}
    good = (source / "B.mov").read_bytes()
    (source / "B.mov").write_bytes(b"\x00" * len(good))  # pulled from the card after the scan
    started = backend.call("make_proxies", clips=[clips["A.mov"]["id"], clips["B.mov"]["id"]], profile="Tiny")
    first = backend.wait_job(started["job"])
    assert first["status"] == "failed"
    _, _, rows = read_ale(first["reports"]["ale"])
    assert [r["Tape"] for r in rows] == ["R1"]
    (source / "B.mov").write_bytes(good)
    retried = backend.call("retry", job=started["job"])
    assert retried["ok"], retried
    second = backend.wait_job(retried["job"])
    assert second["status"] == "done" and second["reports"] == first["reports"], "the same reports, rewritten"
    _, _, rows = read_ale(second["reports"]["ale"])
    assert sorted((r["Tape"], r["Start"]) for r in rows) == [("R1", "10:00:00:00"), ("R2", "11:00:00:00")]
    shown, path = read_report(backend, retried["job"])
    assert path == second["reports"]["html"] and shown == open(path, encoding="utf-8").read()
    assert sorted(Page(shown).names) == ["A.mov", "B.mov"]
    assert sorted(n for n in os.listdir(started["output_folder"]) if n.endswith(EXTENSIONS)) == sorted(
        os.path.basename(p) for p in second["reports"].values()), "no second set of reports"


@pytest.mark.parametrize("planted", ["outside", "link"])
def test_the_page_reads_no_report_a_saved_run_names_outside_the_output_folder(backend, tmp_path, planted):
    secret = tmp_path / "secret.html"
    secret.write_text("not for the page")
    name = "2026-01-01-0000-proxies-tiny"
    named = secret
    if planted == "link":
        (backend.output / name).mkdir()
        named = backend.output / name / (name + ".html")
        named.symlink_to(secret)
    run = backend.runs / name
    run.mkdir()
    clip = records.Clip(id="c1", name="A.mov", path=str(tmp_path / "A.mov"), duration=1.0)
    manifest = records.Manifest(name=name, kind="proxy", profile=PROFILES[0], clips=[records.RunClip(clip)],
                                output_folder=str(backend.output / name), reports=[str(named)])
    (run / "manifest.json").write_text(json.dumps(manifest.to_json()))
    opened = backend.send({"kind": "choose_run", "payload": {"run_dir": str(run)}})
    reply = backend.call("report", job=opened["run"]["job"])
    assert reply["ok"] is False and "not for the page" not in json.dumps(reply)
