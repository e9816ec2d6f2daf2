"""The bundled backend on real clips: scanning a card, proxies, dailies, cancelling, saved runs and the
errors a user can act on. Every reply is read as the host would: one line, valid JSON, within 2 MiB."""
import json
import os
import shutil
import sys

import pytest

from conftest import SOURCE, Backend, ffprobe, make_clip

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import media  # noqa: E402

# name -> what ffprobe says about the clip, as the scan must show it
CARD_CLIPS = {
    "A001C001.mov": {"duration": 1.5, "width": 160, "height": 90, "fps": 25.0, "codec": "h264",
                     "timecode": "01:00:00:00", "audio": False},
    "A001C002.mov": {"duration": 2.0, "width": 160, "height": 90, "fps": 25.0, "codec": "h264",
                     "timecode": "01:00:10:12", "audio": True},
    "B002C001.mp4": {"duration": 1.5, "width": 96, "height": 54, "fps": 30.0, "codec": "h264", "timecode": None,
                     "audio": False},
}


def duration_of(path):
    return float(ffprobe(path)["format"]["duration"])


def video_of(path):
    return next(s for s in ffprobe(path)["streams"] if s["codec_type"] == "video")


def partial_files(folder):
    return [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names if ".partial." in n]


def test_scan_shows_each_clip_with_what_ffprobe_reads(granted, card):
    latin = os.path.join(os.fsencode(card), b"B002", b"caf\xe9.mov")
    shutil.copy(os.path.join(card, "B002", "B002C001.mp4"), latin)
    try:
        reply = granted.scan(card)
    finally:
        os.unlink(latin)
    assert reply["ok"] and reply["done"], reply
    clips = {c["name"]: c for c in reply["clips"]}
    assert sorted(clips) == sorted(CARD_CLIPS)
    for name, expected in CARD_CLIPS.items():
        clip = clips[name]
        for field, value in expected.items():
            if field == "duration":
                assert clip[field] == pytest.approx(value, abs=0.1), (name, field)
            else:
                assert clip[field] == value, (name, field)
        assert os.path.isfile(clip["path"]) and clip["path"].endswith(name)
        # The thumbnail is a JPEG under the output folder, served through the media scheme.
        resolved = granted.resolve(clip["thumbnail_media_id"])
        assert resolved["ok"], resolved
        assert resolved["path"].startswith(str(granted.output) + "/")
        assert ffprobe(resolved["path"])["streams"][0]["codec_name"] == "mjpeg"
    # notes.txt and the name that is not UTF-8 are skipped; the broken clip is unreadable (counted there
    # alone) and says why without naming itself again.
    assert reply["skipped"] == 2
    assert reply["unnamed"] == 1
    assert [u["name"] for u in reply["unreadable"]] == ["B002C002.mov"]
    assert reply["unreadable"][0]["error"].startswith("Invalid data")
    assert str(card) not in reply["unreadable"][0]["error"], "messages name files, not whole paths"
    # The folder is offered again next time.
    assert granted.call("state")["recent_sources"][0] == str(card)


@pytest.mark.parametrize("where, message", [
    ("missing", "does not exist"),
    ("file", "is not a clip"),
    ("relative", "full path"),
    ("empty", "No clips in"),
])
def test_scan_errors_a_user_can_act_on(granted, tmp_path, where, message):
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "readme.txt").write_text("no clips here")
    path = {"missing": str(tmp_path / "nowhere"), "file": str(tmp_path / "notes" / "readme.txt"), "relative": "card/A001",
            "empty": str(tmp_path / "notes")}[where]
    reply = granted.scan(path)
    assert reply["ok"] is False
    assert message in reply["error"], reply


def test_proxies_have_the_profile_codec_size_and_duration(scanned):
    b = scanned
    chosen = [b.clips["A001C001.mov"], b.clips["A001C002.mov"], b.clips["B002C001.mp4"]]
    started = b.call("make_proxies", clips=[c["id"] for c in chosen], profile="Tiny")
    assert started["ok"], started
    assert os.path.dirname(started["run_dir"]) == str(b.runs)
    job = b.wait_job(started["job"])
    assert job["status"] == "done", job
    assert job["progress"] == 1.0
    assert job["counts"] == {"total": 3, "done": 3, "failed": 0}
    assert len(job["outputs"]) == 3
    for clip, output in zip(chosen, job["outputs"]):
        path = output["path"]
        assert path.startswith(str(b.output) + "/")
        video = video_of(path)
        assert video["codec_name"] == "h264"
        # Fitted into 128x72 with the clip's shape kept (both sources are 16:9).
        assert (video["width"], video["height"]) == (128, 72)
        assert duration_of(path) == pytest.approx(clip["duration"], abs=0.15)
        audio = [s for s in ffprobe(path)["streams"] if s["codec_type"] == "audio"]
        assert [s["codec_name"] for s in audio] == (["aac"] if clip["audio"] else [])
        if clip["timecode"]:
            assert ffprobe(path)["streams"][0]["tags"].get("timecode") == clip["timecode"]
        assert b.resolve(output["media_id"]) == {"ok": True, "path": path}
    assert partial_files(b.output) == []
    manifest = json.loads(open(os.path.join(started["run_dir"], "manifest.json")).read())
    assert [c["status"] for c in manifest["clips"]] == ["done"] * 3
    assert manifest["profile"]["name"] == "Tiny"
    assert sorted(manifest["sources"]) == sorted({os.path.dirname(c["path"]) for c in chosen})


def test_burn_in_proxy_is_made(scanned):
    b = scanned
    started = b.call("make_proxies", clips=[b.clips["A001C002.mov"]["id"]], profile="Tiny burn-in")
    job = b.wait_job(started["job"])
    assert job["status"] == "done", job
    assert video_of(job["outputs"][0]["path"])["width"] == 128


def test_dailies_movie_has_a_slate_per_clip_and_a_contact_sheet(scanned):
    b = scanned
    chosen = [b.clips["B002C001.mp4"], b.clips["A001C002.mov"]]
    started = b.call("make_dailies", clips=[c["id"] for c in chosen], profile="Tiny dailies")
    assert started["ok"], started
    job = b.wait_job(started["job"])
    assert job["status"] == "done", job
    movie, sheet = [o["path"] for o in job["outputs"]]
    assert movie.endswith(".mov") and sheet.endswith("contact-sheet.jpg")
    video = video_of(movie)
    assert (video["codec_name"], video["width"], video["height"]) == ("h264", 160, 90)
    # One second of slate before each clip, in the order chosen.
    assert duration_of(movie) == pytest.approx(sum(c["duration"] + 1 for c in chosen), abs=0.3)
    assert [s["codec_name"] for s in ffprobe(movie)["streams"] if s["codec_type"] == "audio"] == ["aac"]
    picture = ffprobe(sheet)["streams"][0]
    assert picture["codec_name"] == "mjpeg" and picture["width"] == 2 * 320
    for output in job["outputs"]:
        assert b.resolve(output["media_id"])["ok"]
    assert partial_files(b.output) == []
    assert not os.path.exists(os.path.join(os.path.dirname(movie), ".segments"))


@pytest.fixture(scope="module")
def long_clip(tmp_path_factory):
    folder = tmp_path_factory.mktemp("long")
    make_clip(folder / "LONG0001.mov", seconds=60, size="320x180")
    return folder


@pytest.mark.parametrize("action", ["make_proxies", "make_dailies"])
def test_cancel_leaves_nothing_half_written(tmp_path, long_clip, action):
    slow = [{"name": "Slow", "kind": "proxy", "width": 1280, "height": 720, "preset": "slow"},
            {"name": "Slow dailies", "kind": "dailies", "width": 1280, "height": 720, "preset": "slow"}]
    b = Backend(tmp_path, profiles=slow)
    try:
        b.grant()
        clip = b.scan(long_clip)["clips"][0]
        started = b.call(action, clips=[clip["id"]], profile="Slow" if action == "make_proxies" else "Slow dailies")
        moving = b.wait(lambda: (lambda j: j if j["progress"] > 0 else None)(b.job(started["job"])),
                        "the job's progress to move")
        assert moving["status"] == "running" and moving["progress"] < 1
        assert b.call("ping")["ok"], "the request loop answers while ffmpeg runs"
        cancelled = b.call("cancel", job=started["job"])
        assert cancelled == {"ok": True, "job": started["job"], "status": "cancelled"}
        job = b.wait_job(started["job"])
        assert job["status"] == "cancelled"
        folder = os.path.join(str(b.output), os.path.basename(started["run_dir"]))
        assert os.listdir(folder) == [], "neither a partial nor a final file (nor a dailies segment) is left"
        assert b.call("cancel", job=started["job"])["ok"] is False
        manifest = json.loads(open(os.path.join(started["run_dir"], "manifest.json")).read())
        assert manifest["clips"][0]["status"] == "cancelled"
    finally:
        b.close()
    assert partial_files(b.output) == []


def test_saved_run_shows_finished_clips_and_retries_the_failed_one(tmp_path, card):
    # Two cameras named their takes alike: the proxies keep the name, each under its camera's folder.
    good, flaky = tmp_path / "source" / "A" / "TAKE.mov", tmp_path / "source" / "B" / "TAKE.mov"
    for path, original in ((good, "A001C001.mov"), (flaky, "A001C002.mov")):
        path.parent.mkdir(parents=True)
        shutil.copy(card / "A001" / "CLIPS" / original, path)
    b = Backend(tmp_path)
    try:
        b.grant()
        clips = {c["path"]: c for c in b.scan(tmp_path / "source")["clips"]}
        # The card is pulled and a damaged copy put back between scan and proxy.
        os.rename(flaky, tmp_path / "FLAKY.keep")
        flaky.write_bytes(b"\x00" * 4096)
        started = b.call("make_proxies", clips=[clips[str(good)]["id"], clips[str(flaky)]["id"]], profile="Tiny")
        job = b.wait_job(started["job"])
        assert job["status"] == "failed"
        assert "1 of 2 clips failed" in job["error"] and "TAKE.mov" in job["error"]
        assert [c["status"] for c in job["clips"]] == ["done", "failed"]
        assert job["clips"][1]["error"] and str(flaky.parent) not in job["clips"][1]["error"]
        first = job["outputs"][0]["path"]
        assert os.path.relpath(first, started["output_folder"]) == "A/TAKE.mov"
    finally:
        b.close()
    os.replace(tmp_path / "FLAKY.keep", flaky)

    # A later launch opens the saved run.
    b = Backend(tmp_path)
    try:
        b.grant()
        opened = b.send({"kind": "choose_run", "payload": {"run_dir": started["run_dir"]}})
        assert opened["ok"] and opened["run_dir"] == started["run_dir"]
        run = opened["run"]
        assert [c["status"] for c in run["clips"]] == ["done", "failed"]
        assert [o["path"] for o in run["outputs"]] == [first]
        assert b.resolve(run["outputs"][0]["media_id"])["ok"]
        retried = b.call("retry", job=run["job"])
        assert retried["ok"] and retried["run_dir"] == started["run_dir"], retried
        job = b.wait_job(retried["job"])
        assert job["status"] == "done", job
        assert [c["clip"] for c in job["clips"]] == [clips[str(flaky)]["id"]], "only what failed is made again"
        manifest = json.loads(open(os.path.join(started["run_dir"], "manifest.json")).read())
        assert [c["status"] for c in manifest["clips"]] == ["done", "done"]
        outputs = [c["outputs"][0] for c in manifest["clips"]]
        # The retry of B's take alone still mirrors it below the folder both takes share.
        assert [os.path.relpath(p, started["output_folder"]) for p in outputs] == ["A/TAKE.mov", "B/TAKE.mov"]
        # The first proxy was left alone: it is still the shorter take.
        for path, clip in zip(outputs, (clips[str(good)], clips[str(flaky)])):
            assert duration_of(path) == pytest.approx(clip["duration"], abs=0.15)
        assert b.call("retry", job=retried["job"])["ok"] is False
        assert run["job"] not in [j["job"] for j in b.call("state")["jobs"]], "the retry took the saved run's place"
    finally:
        b.close()


def test_job_errors_a_user_can_act_on(backend, card, tmp_path):
    clips = backend.scan(card)["clips"]
    assert all(c["thumbnail_media_id"] is None for c in clips), "no thumbnails without an output folder"
    ids = [clips[0]["id"]]
    assert backend.call("make_proxies", clips=ids, profile="Tiny") == {"ok": False,
                                                                       "error": "Choose an output folder first."}
    gone = tmp_path / "gone"
    gone.mkdir()
    backend.grant(output=gone)
    for action, payload, message in [
        ("make_proxies", {"clips": [], "profile": "Tiny"}, "Select one or more clips"),
        ("make_proxies", {"clips": ["cffffffffffffffff"], "profile": "Tiny"}, "no longer known"),
        ("make_proxies", {"clips": ids, "profile": "Tiny dailies"}, "Choose a proxy profile"),
        ("make_dailies", {"clips": ids, "profile": "Tiny"}, "Choose a dailies profile"),
        ("make_proxies", {"clips": ids, "profile": "Nope"}, "Choose a proxy profile"),
        ("cancel", {"job": "j999"}, "No such job"),
        ("retry", {"job": "j999"}, "No such job"),
    ]:
        reply = backend.call(action, **payload)
        assert reply["ok"] is False and message in reply["error"], (action, payload, reply)
    # The granted output folder is taken away (an unplugged drive).
    gone.rmdir()
    reply = backend.call("make_proxies", clips=ids, profile="Tiny")
    assert reply["ok"] is False and "no longer there" in reply["error"]
    assert "Choose the output folder again" in reply["error"]


def test_media_ids_and_reveal_stay_inside_the_granted_folders(scanned, tmp_path, card):
    b = scanned
    thumb = b.clips["A001C001.mov"]["thumbnail_media_id"]
    assert b.resolve(thumb)["ok"]
    inside = b.resolve(thumb)["path"]
    # The folder holding the file is opened (a file would open in a player instead), and named to the page.
    folder = os.path.dirname(inside)
    def reveal(path):  # whether this desktop opens folders is tested on its own
        reply = b.call("reveal", path=path)
        assert reply.pop("opener", None) in (True, False, None)
        return reply
    assert reveal(inside) == {"ok": True, "open_path": folder, "folder": folder, "name": "%s.jpg" % (
        b.clips["A001C001.mov"]["id"])}
    run_file = os.path.join(str(b.runs), "note.txt")
    open(run_file, "w").close()
    assert reveal(run_file) == {"ok": True, "open_path": str(b.runs), "folder": str(b.runs), "name": "note.txt"}
    assert reveal(str(b.runs)) == {"ok": True, "open_path": str(b.runs), "folder": str(b.runs)}
    for path in (str(card / "A001" / "CLIPS" / "A001C001.mov"), "/etc/passwd", str(b.output / "missing.mov")):
        assert b.call("reveal", path=path)["ok"] is False, path
    assert b.call("media_id", path=str(card / "A001" / "CLIPS" / "A001C001.mov"))["ok"] is False
    # Another output folder: ids of files in the old one expire.
    other = tmp_path / "other"
    other.mkdir()
    b.grant(output=other)
    assert "unknown or expired" in b.resolve(thumb)["error"]


@pytest.mark.parametrize("written, expected, problem", [
    (None, ["H.264 720p", "H.264 720p burn-in", "H.264 1080p", "ProRes Proxy 1080p", "ProRes 422 LT 1080p",
        "DNxHR LB 1080p", "Dailies 720p"], None),
    ('[{"name": "Mine", "kind": "proxy", "width": 640, "height": 360}]', ["Mine"], None),
    ('[{"name": "Mine", "width": 640, "height": 360}, {"name": "Bad", "width": "wide"}]', ["Mine"], "Bad"),
    ('[{"name": "proxy", "scale": NaN}]', [], "cannot be read"),
    ("{not json", [], "cannot be read"),
])
def test_profiles_come_from_the_profiles_file_or_the_defaults(tmp_path, written, expected, problem):
    b = Backend(tmp_path, profiles=None)
    try:
        if written is not None:
            b.close()
            (b.data / "profiles.json").write_text(written)
            b = Backend(tmp_path, profiles=None)
        state = b.call("state")
        assert [p["name"] for p in state["profiles"]] == expected
        assert all(set(p) == {"name", "kind", "description", "estimate"} and p["kind"] in ("proxy", "dailies")
                   for p in state["profiles"])
        # The rough rates the page estimates a selection's size from.
        assert all(p["estimate"]["video_mbps_at_25"] > 0 and p["estimate"]["audio_kbps"] > 0 for p in state["profiles"])
        if problem is None:
            assert state["profiles_error"] is None
        else:
            assert problem in state["profiles_error"]
        if written is None:
            kinds = {p["name"]: p["kind"] for p in state["profiles"]}
            assert kinds["Dailies 720p"] == "dailies" and kinds["H.264 1080p"] == "proxy"
            assert "1920x1080" in state["profiles"][2]["description"]
    finally:
        b.close()


def test_long_lists_come_a_page_at_a_time_within_the_reply_limit(tmp_path):
    """A card of thousands of clips with long paths, and a saved run of as many: every reply, as the
    backend makes it before the last guard on its size, stays under the host's 2 MiB line and the pages
    together hold every clip."""
    import backend_prod  # noqa: E402 (the app folder is on the path)
    from vellora_app import protocol, records, scans  # noqa: E402

    def sent(kind_or_action, payload, renderer=True):
        request = ({"kind": "renderer", "request": {"action": kind_or_action, "payload": payload}} if renderer
                   else {"kind": kind_or_action, "payload": payload})
        reply = backend.answer(json.dumps(request).encode())
        line = protocol.encode(reply)  # what would be sent, had no guard stood in the way
        assert len(line) < protocol.MAX_REPLY_BYTES, (kind_or_action, len(line))
        return reply

    backend = backend_prod.Backend(None, None, None, workers=1)
    try:
        long_dir = "/" + "/".join(["d" * 200] * 4)
        clips = [{"id": "c%016x" % i, "name": "%s%05d.mov" % ("n" * 150, i), "path": "%s/%05d.mov" % (long_dir, i),
                  "duration": 1.0, "width": 1920, "height": 1080, "fps": 25.0, "codec": "prores",
                  "timecode": "01:00:00:00", "reel": "A001", "audio": True} for i in range(6000)]
        scan = scans.Scan("s1", "/card")
        scan.clips = [records.Clip.from_json(c) for c in clips]
        scan.finished.set()
        backend.page.scanner.scans["s1"] = scan
        seen, offset, pages = [], 0, 0
        while offset is not None:
            reply = sent("scan_result", {"scan": "s1", "offset": offset})
            seen += [c["id"] for c in reply["clips"]]
            offset, pages = reply["next"], pages + 1
        assert seen == [c["id"] for c in clips] and pages > 1

        manifest = {"version": 1, "name": "big", "kind": "proxy", "profile": {"name": "Tiny"}, "status": "failed",
                    "clips": [dict(c, status="failed", error="x" * 4000, outputs=[c["path"]]) for c in clips],
                    "outputs": []}
        for n in range(3):
            run = tmp_path / ("big-run-%d" % n)
            run.mkdir()
            (run / "manifest.json").write_text(json.dumps(manifest))
            opened = sent("choose_run", {"run_dir": str(run)}, renderer=False)
            assert opened["ok"] and opened["run"]["clips"], opened.get("error")
            assert len(opened["run"]["clips"]) + opened["run"]["clips_more"] == len(clips)
        state = sent("state", {})
        assert state["ok"] and state["jobs"], "the most recent jobs are shown, their clip lists cut short"
        assert all(j.get("clips_more", 0) > 0 for j in state["jobs"])
    finally:
        backend.close()


@pytest.mark.parametrize("output, expected", [
    ("[mov @ 0x55d3d5472e80] /long/path/to/out/.A.partial.mov: No space left on device\n", "The disk is full."),
    ("/cards/A001/A001C003.mov: Invalid data found when processing input\n",
     "A001C003.mov: Invalid data found when processing input"),
    ("Input #0\n" + "x" * 500 + " Error while decoding\n", None),
    ("", ""),
])
def test_ffmpeg_messages_are_shortened_for_the_user(output, expected):
    message = media.error_from_output(output, ["/cards/A001/A001C003.mov", "/long/path/to/out/.A.partial.mov"])
    if expected is None:
        assert len(message) <= media.MAX_MESSAGE and message.endswith("\u2026")
    else:
        assert message == expected
