"""The backend against what a user's disk or a damaged file can hold: tampered saved runs, stored files
no reply could carry, folders replaced after they were granted, sources cut short, odd folder names,
FIFOs, names at the file system's limit, a log that would grow for ever, signals. Each case is driven
through the real backend's line protocol, on clips made here."""
import json
import os
import shutil
import signal
import threading
import time

import pytest

from conftest import TIMEOUT, Backend, ffmpeg, ffprobe, make_clip


@pytest.fixture(scope="module")
def take(tmp_path_factory):
    """One short source clip, probed the way a scan sees it."""
    folder = tmp_path_factory.mktemp("take")
    path = folder / "TAKE.mov"
    make_clip(path, seconds=1, timecode="01:00:00:00")
    return path


def clip_entry(path, **fields):
    """A clip's line in a manifest, in the form this app has always written."""
    entry = {"name": os.path.basename(path), "path": str(path), "duration": 1.0, "width": 160, "height": 90,
             "fps": 25.0, "rate": "25/1", "codec": "h264", "timecode": "01:00:00:00", "reel": None, "audio": False,
             "size": 20000.0, "id": "c0123456789abcdef", "status": "failed", "error": "ffmpeg failed",
             "outputs": []}
    entry.update(fields)
    return entry


def write_run(b, kind="proxy", clips=(), **fields):
    """A saved run folder as an earlier launch left it: the manifest, and its output folder."""
    name = "2026-01-02-0304-%s-tiny" % ("proxies" if kind == "proxy" else "dailies")
    run = b.runs / name
    run.mkdir()
    output_folder = os.path.join(str(b.output), name)
    os.makedirs(output_folder, exist_ok=True)
    profile = {"name": "Tiny", "kind": kind, "width": 128, "height": 72, "crf": 23, "audio_kbps": 128,
               "codec": "h264", "preset": "ultrafast", "container": "mov", "burn_in": False, "slate_seconds": 1.0,
               "description": "H.264 128x72 in .mov, AAC audio"}
    manifest = {"version": 1, "name": name, "kind": kind, "created": "2026-01-02T03:04:05+00:00",
                "profile": profile, "output_dir": str(b.output), "output_folder": output_folder,
                "sources": sorted({os.path.dirname(c["path"]) for c in clips}), "status": "failed",
                "clips": list(clips), "outputs": []}
    manifest.update(fields)
    text = fields.pop("raw", None) or json.dumps(manifest, indent=1)
    (run / "manifest.json").write_text(text)
    return run


def everything_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


def test_a_run_saved_by_an_earlier_launch_opens_and_retries(granted, take, tmp_path):
    done = granted.output / "2026-01-02-0304-proxies-tiny" / "KEPT.mov"
    done.parent.mkdir()
    shutil.copy(take, done)
    other = tmp_path / "B" / "TAKE.mov"
    other.parent.mkdir()
    shutil.copy(take, other)
    run = write_run(granted, clips=[
        clip_entry(take, status="done", error=None, outputs=[str(done)]),
        clip_entry(other, id="cfedcba9876543210", status="running", error=None)])
    opened = granted.send({"kind": "choose_run", "payload": {"run_dir": str(run)}})
    assert [c["status"] for c in opened["run"]["clips"]] == ["done", "unfinished"], opened
    assert [o["path"] for o in opened["run"]["outputs"]] == [str(done)]
    retried = granted.call("retry", job=opened["run"]["job"])
    assert retried["ok"], retried
    assert granted.wait_job(retried["job"])["status"] == "done"
    manifest = json.loads((run / "manifest.json").read_text())
    assert [c["status"] for c in manifest["clips"]] == ["done", "done"]
    made = manifest["clips"][1]["outputs"][0]
    assert os.path.basename(made) == "TAKE.mov" and ffprobe(made)["streams"][0]["codec_name"] == "h264"
    assert manifest["clips"][0]["outputs"] == [str(done)]


def outside_the_app(folder):
    """Every file under `folder` but the backend's own data (its log and recent folders)."""
    return [p for p in everything_under(folder) if not p.startswith("data/")]


@pytest.mark.parametrize("tampered", ["clip name climbs out", "run name climbs out", "output folder is the root",
                                      "output folder is elsewhere"])
def test_a_tampered_saved_run_never_writes_outside_its_folder(granted, take, tmp_path, tampered):
    clip = clip_entry(take)
    kind, fields = "proxy", {}
    if tampered == "clip name climbs out":
        clip["name"] = "./../../../X.mov"
    elif tampered == "run name climbs out":
        kind, fields = "dailies", {"name": "../../ESCAPED"}
    elif tampered == "output folder is the root":
        clip["name"] = "USERS-OWN.mov"
        (granted.output / "USERS-OWN.mov").write_bytes(b"the user's own file")
        fields = {"output_folder": str(granted.output)}
    else:
        fields = {"output_folder": str(tmp_path)}
    run = write_run(granted, kind=kind, clips=[clip], **fields)
    before = outside_the_app(tmp_path)
    opened = granted.send({"kind": "choose_run", "payload": {"run_dir": str(run)}})
    assert opened["ok"]
    if "run" in opened:
        retried = granted.call("retry", job=opened["run"]["job"])
        if retried["ok"]:
            granted.wait_job(retried["job"])  # to see where it wrote
        assert retried["ok"] is False, retried
        assert "not inside the granted output folder" in retried["error"]
    else:
        assert "cannot be read" in opened["note"] and "plain file name" in opened["note"], opened
    assert outside_the_app(tmp_path) == before
    if tampered == "output folder is the root":
        assert (granted.output / "USERS-OWN.mov").read_bytes() == b"the user's own file"
    assert granted.call("state")["ok"]


DEEP = {"error": None}
for _ in range(600):
    DEEP = {"error": DEEP}


@pytest.mark.parametrize("case", ["deep error", "lone surrogate in a clip name", "NUL in an output",
                                  "infinite duration", "huge number"])
def test_no_saved_run_can_poison_state(granted, take, case):
    clip = clip_entry(take)
    raw = None
    if case == "deep error":
        clip["error"] = DEEP
    elif case == "lone surrogate in a clip name":
        clip["name"] = "\ud800.mov"
    elif case == "NUL in an output":
        clip["outputs"] = [str(granted.output / "a\u0000b.mov")]
    run = write_run(granted, clips=[clip])
    text = (run / "manifest.json").read_text()
    if case == "infinite duration":
        raw = text.replace('"duration": 1.0', '"duration": 1e999')
    elif case == "huge number":
        raw = text.replace('"width": 160', '"width": ' + "9" * 5000)
    if raw:
        (run / "manifest.json").write_text(raw)
    opened = granted.send({"kind": "choose_run", "payload": {"run_dir": str(run)}})
    assert "run" not in opened and "cannot be read" in opened["note"], opened
    assert granted.call("retry", job="j1")["ok"] is False
    state = granted.call("state")
    assert state["ok"] and state["recent"] == [str(run)]


@pytest.mark.parametrize("stored, where", [
    ('{"runs": ["/a/\\udce9"], "sources": ["/b"]}', "recent.json"),
    ('[{"name": "Tiny \\ud800", "kind": "proxy"}]', "profiles.json"),
    ('[{"name": "Tiny", "kind": "proxy", "description": "%s"}]' % ("d" * 3 * 1024 * 1024), "profiles.json"),
    ('{"last_output_dir": NaN}', "settings.json"),
], ids=["surrogate in recent", "surrogate in a profile name", "3 MiB description", "NaN in settings"])
def test_no_stored_file_can_poison_state(tmp_path, stored, where):
    (tmp_path / "data").mkdir()
    b = Backend(tmp_path, profiles=None)
    try:
        b.close()
        (b.data / where).write_text(stored)
        b = Backend(tmp_path, profiles=None)
        state = b.call("state")
        assert state["ok"] and state["recent"] == [] and state["recent_sources"] == []
        assert all(len(p["description"]) < 1000 for p in state["profiles"])
        assert where in b.log() or "description" in (state["profiles_error"] or "")
        if where == "profiles.json":
            assert state["profiles_error"]
    finally:
        b.close()


def test_a_request_no_reply_could_echo_is_refused(granted):
    for line in (b'{"kind": "renderer", "request": {"action": "scan", "payload": {"path": "/tmp/\\udce9"}}}',
                 b'{"kind": "renderer", "request": {"action": "ping", "payload": {"x": NaN}}}',
                 b"[" * 100000):
        granted.process.stdin.write(line + b"\n")
        granted.process.stdin.flush()
        assert json.loads(granted.process.stdout.readline()) == {"ok": False, "error": "bad request"}
    state = granted.call("state")
    assert state["ok"] and state["recent_sources"] == []


def test_a_folder_replaced_after_its_grant_is_not_written(granted, take, tmp_path):
    clip = granted.scan(take.parent)["clips"][0]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.rename(granted.output, tmp_path / "moved")
    os.symlink(elsewhere, granted.output)
    reply = granted.call("make_proxies", clips=[clip["id"]], profile="Tiny")
    assert reply["ok"] is False and "moved or replaced" in reply["error"], reply
    rescanned = granted.scan(take.parent)
    assert rescanned["clips"][0]["thumbnail_media_id"] is None
    assert os.listdir(elsewhere) == []


def test_a_planted_link_does_not_lead_thumbnails_out(granted, take, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, granted.output / ".vellora")
    reply = granted.scan(take.parent)
    assert reply["ok"] and reply["clips"][0]["thumbnail_media_id"] is None
    assert os.listdir(elsewhere) == []


def test_a_source_cut_in_half_fails_naming_the_clip(granted, tmp_path):
    source = tmp_path / "card"
    source.mkdir()
    path = source / "A001C007.mov"
    make_clip(path, seconds=4, encoder=("-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart"))
    clip = granted.scan(source)["clips"][0]
    assert clip["duration"] == pytest.approx(4, abs=0.1)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])  # the card was pulled while the copy ran
    started = granted.call("make_proxies", clips=[clip["id"]], profile="Tiny")
    job = granted.wait_job(started["job"])
    assert job["status"] == "failed", job
    assert "A001C007.mov" in job["clips"][0]["error"] and "cut short" in job["clips"][0]["error"]
    assert everything_under(started["output_folder"]) == []


def test_odd_output_folder_names_still_get_dailies_and_pictures(tmp_path, take):
    b = Backend(tmp_path)
    try:
        odd = tmp_path / "shoot\nday 100%d 'x'"
        odd.mkdir()
        b.grant(output=odd)
        clip = b.scan(take.parent)["clips"][0]
        thumbnail = b.resolve(clip["thumbnail_media_id"])
        assert thumbnail["ok"]
        # ffprobe would read a "%" in the path as a pattern too: it reads a plainly named copy.
        shutil.copy(thumbnail["path"], tmp_path / "thumbnail.jpg")
        assert ffprobe(tmp_path / "thumbnail.jpg")["streams"][0]["codec_name"] == "mjpeg"
        started = b.call("make_dailies", clips=[clip["id"]], profile="Tiny dailies")
        job = b.wait_job(started["job"])
        assert job["status"] == "done", job
        movie, sheet = [o["path"] for o in job["outputs"]]
        assert float(ffprobe(movie)["format"]["duration"]) == pytest.approx(2.0, abs=0.3)
        shutil.copy(sheet, tmp_path / "sheet.jpg")
        assert ffprobe(tmp_path / "sheet.jpg")["streams"][0]["codec_name"] == "mjpeg"
        reports = [os.path.basename(started["output_folder"]) + ext for ext in (".ale", ".csv", ".html")]
        assert everything_under(started["output_folder"]) == sorted([os.path.basename(p) for p in (movie, sheet)]
                                                                    + reports)
    finally:
        b.close()


def test_fifos_are_not_probed(granted, take, tmp_path):
    card = tmp_path / "card"
    card.mkdir()
    shutil.copy(take, card / "A001C001.mov")
    for name in ("A001C002.mov", "A001C003.mxf"):
        os.mkfifo(card / name)
    started = time.monotonic()
    reply = granted.scan(card)
    assert time.monotonic() - started < 20, "a FIFO held a probe until it timed out"
    assert [c["name"] for c in reply["clips"]] == ["A001C001.mov"] and reply["skipped"] == 2
    assert granted.call("state")["recent_sources"][0] == str(card)


def test_a_new_scan_cancels_the_one_before(granted, take, tmp_path):
    big = tmp_path / "big"
    big.mkdir()
    for n in range(200):  # more than a few cores read in the moment "scan" waits
        shutil.copy(take, big / ("B%03d.mov" % n))
    first = granted.call("scan", path=str(big))
    assert first["done"] is False, "the folder is read slowly enough to be replaced"
    granted.scan(take.parent)
    ended = granted.wait(lambda: (lambda r: r if r["done"] else None)(
        granted.call("scan_result", scan=first["scan"], offset=0)), "the first scan to end")
    assert ended["ok"] is False and "newer scan" in ended["error"]
    assert ended["probed"] < 200


def test_a_clip_named_at_the_file_system_limit_gets_its_proxy(granted, take, tmp_path):
    card = tmp_path / "card"
    card.mkdir()
    name = "A" * 251 + ".mov"
    shutil.copy(take, card / name)
    clip = granted.scan(card)["clips"][0]
    started = granted.call("make_proxies", clips=[clip["id"]], profile="Tiny")
    job = granted.wait_job(started["job"])
    assert job["status"] == "done", job
    assert [os.path.basename(o["path"]) for o in job["outputs"]] == [name]


def test_timecodes_of_other_digits_are_not_handed_to_ffmpeg(granted, tmp_path):
    card = tmp_path / "card"
    card.mkdir()
    path = card / "ARABIC.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
           "-metadata", "timecode=\u0661\u0660:\u0660\u0660:\u0660\u0660:\u0660\u0660", str(path))
    clip = granted.scan(card)["clips"][0]
    assert clip["timecode"] == "\u0661\u0660:\u0660\u0660:\u0660\u0660:\u0660\u0660"
    for profile in ("Tiny", "Tiny burn-in"):
        started = granted.call("make_proxies", clips=[clip["id"]], profile=profile)
        job = granted.wait_job(started["job"])
        assert job["status"] == "done", job


def test_retry_pressed_twice_starts_one_job(granted, take, tmp_path):
    card = tmp_path / "card"
    card.mkdir()
    flaky = card / "FLAKY.mov"
    shutil.copy(take, flaky)
    clip = granted.scan(card)["clips"][0]
    flaky.write_bytes(b"\x00" * 4096)
    first = granted.call("make_proxies", clips=[clip["id"]], profile="Tiny")
    assert granted.wait_job(first["job"])["status"] == "failed"
    shutil.copy(take, flaky)
    again = granted.call("retry", job=first["job"])
    twice = granted.call("retry", job=first["job"])
    assert again["ok"], again
    assert twice["ok"] is False and "being made already" in twice["error"], twice
    assert granted.wait_job(again["job"])["status"] == "done"
    manifest = json.loads(open(os.path.join(first["run_dir"], "manifest.json")).read())
    assert [c["status"] for c in manifest["clips"]] == ["done"]


def test_the_log_stays_bounded(tmp_path):
    log = tmp_path / "data" / "backend.log"
    log.parent.mkdir()
    log.write_bytes(b"an earlier launch wrote this\n" * 340000)  # about 9.5 MiB
    b = Backend(tmp_path)
    try:
        assert b.call("ping")["ok"]
        assert log.stat().st_size < 2 * 1024 * 1024 and b.log().endswith("an earlier launch wrote this\n")
        start = log.stat().st_size
        notes = 8000
        replies = []
        reader = threading.Thread(target=lambda: replies.extend(b.process.stdout.readline() for _ in range(notes)))
        reader.start()
        note = json.dumps({"kind": "renderer", "request": {"action": "note", "payload": {"text": "n" * 300}}})
        b.process.stdin.write((note + "\n").encode() * notes)
        b.process.stdin.flush()
        reader.join(TIMEOUT)
        assert len(replies) == notes and all(json.loads(r)["ok"] for r in replies)
        assert b.call("ping")["ok"]
        assert log.stat().st_size - start < 2 * 1024 * 1024 + 4096, "one launch writes at most about 2 MiB"
    finally:
        b.close()


def ffmpeg_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)
                command, ppid = fields[0].split("(", 1)[1], int(fields[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == pid and command == "ffmpeg":
                found.append(int(entry))
    return found


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_ffmpeg_ends_with_the_backend(tmp_path, signo):
    card = tmp_path / "card"
    card.mkdir()
    make_clip(card / "LONG.mov", seconds=60, size="320x180")  # a minute of work for ffmpeg
    b = Backend(tmp_path, profiles=[{"name": "Slow", "kind": "proxy", "width": 1280, "height": 720,
                                     "preset": "slow"}])
    try:
        b.grant()
        clip = b.scan(card)["clips"][0]
        started = b.call("make_proxies", clips=[clip["id"]], profile="Slow")
        b.wait(lambda: (lambda j: j["progress"] > 0)(b.job(started["job"])), "ffmpeg to start")
        children = b.wait(lambda: ffmpeg_children(b.process.pid), "the ffmpeg child")
        b.process.send_signal(signo)
        b.process.wait(TIMEOUT)
        # Far sooner than the encode would end on its own.
        b.wait(lambda: all(gone(p) for p in children), "ffmpeg to end with the backend", timeout=15)
        if signo == signal.SIGTERM:
            assert b.process.returncode == 0
            assert everything_under(started["output_folder"]) == [], "no partial file is left"
    finally:
        b.close()


@pytest.mark.parametrize("request_, says", [
    ({"action": "scan", "payload": {"path": 5}}, "Type the path of a source folder."),
    ({"action": "scan", "payload": {"path": "/tmp/a\u0000b"}}, "Type the path of a source folder."),
    ({"action": "scan_result", "payload": {"scan": ["s1"]}}, "no longer known"),
    ({"action": "scan_result", "payload": {"scan": "s1", "offset": -1}}, "offset must be a whole number"),
    ({"action": "make_proxies", "payload": {"clips": "c1", "profile": "Tiny"}}, "Select one or more clips first."),
    ({"action": "make_proxies", "payload": {"clips": [1], "profile": "Tiny"}}, "Select one or more clips first."),
    ({"action": "make_dailies", "payload": {"clips": ["c1"], "profile": None}}, "Choose a dailies profile."),
    ({"action": "cancel", "payload": {"job": 3}}, "No such job."),
    ({"action": "retry", "payload": {}}, "No such job."),
    ({"action": "list_output", "payload": {"limit": 0}}, "offset and limit must be whole numbers"),
    ({"action": "list_output", "payload": {"offset": True}}, "offset and limit must be whole numbers"),
    ({"action": "media_id", "payload": {"path": None}}, "path missing"),
    ({"action": "reveal", "payload": {"path": "/tmp/\u0000"}}, "path missing"),
    ({"action": "note", "payload": {"text": 7}}, "text missing"),
    ({"action": "action_state", "payload": {}}, "unknown action"),
    ({"action": "__init__", "payload": {}}, "unknown action"),
    ({"action": ["state"]}, "unknown action"),
    ("state", "request missing"),
], ids=lambda value: json.dumps(value)[:60] if isinstance(value, dict) else None)
def test_payloads_of_the_wrong_shape_get_the_page_s_sentence(granted, request_, says):
    reply = granted.send({"kind": "renderer", "request": request_})
    assert reply["ok"] is False and says in reply["error"], reply


@pytest.mark.parametrize("message, says", [
    ({"kind": "grant", "payload": {"output_dir": 5}}, "output_dir missing"),
    ({"kind": "grant", "payload": {"output_dir": "/tmp/\u0000"}}, "output_dir missing"),
    ({"kind": "choose_run", "payload": {}}, "run_dir missing"),
    ({"kind": "media_resolve", "payload": {"id": 5}}, "media id unknown or expired"),
    ({"kind": "renderers", "payload": {}}, "unknown kind"),
    ({"kind": None}, "unknown kind"),
])
def test_host_requests_of_the_wrong_shape_are_refused(backend, message, says):
    reply = backend.send(message)
    assert reply == {"ok": False, "error": says}
