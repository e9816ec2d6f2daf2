"""What the page needs from the backend over a long shoot day: a single clip scanned by its path, broken
clips counted once with one reason each, the runs of an earlier launch listed again, the run root
refused as a run, recent runs opened by a click, and a retried job marked as retried."""
import json
import os
import shutil

import pytest

from conftest import Backend, make_clip


@pytest.fixture(scope="module")
def mixed_card(tmp_path_factory):
    """One good clip and two broken .mov files, and one clip that is long enough to cancel."""
    root = tmp_path_factory.mktemp("mixed")
    make_clip(root / "A002C001.mov", seconds=1, timecode="02:00:00:00")
    (root / "A002C002.mov").write_bytes(b"\x00\x00\x00\x14ftypqt  " + b"\x17" * 3000)
    (root / "A002C003.mov").write_bytes(b"")
    long_take = tmp_path_factory.mktemp("long") / "A003C001.mov"
    make_clip(long_take, seconds=30, size="320x180", timecode="03:00:00:00")
    return root, long_take


def test_broken_clips_are_counted_once_with_one_reason_each(granted, mixed_card, tmp_path):
    card, _ = mixed_card
    reply = granted.scan(card)
    assert reply["ok"] and [c["name"] for c in reply["clips"]] == ["A002C001.mov"], reply
    # No other files there: the broken ones are unreadable, not skipped as well.
    assert reply["skipped"] == 0
    reasons = {u["name"]: u["error"] for u in reply["unreadable"]}
    assert sorted(reasons) == ["A002C002.mov", "A002C003.mov"]
    for name, reason in reasons.items():
        assert reason and name not in reason, reasons

    only_broken = tmp_path / "only-broken"
    only_broken.mkdir()
    os.link(card / "A002C002.mov", only_broken / "A002C002.mov")
    reply = granted.scan(only_broken)
    assert reply["ok"] is False and reply["done"]
    assert reply["error"] == "No readable clips in %s: 1 file(s) cannot be read." % only_broken
    assert [u["name"] for u in reply["unreadable"]] == ["A002C002.mov"]


@pytest.mark.parametrize("name, clips, error", [
    ("A002C001.mov", ["A002C001.mov"], None),
    ("A002C002.mov", [], "No readable clips in"),
    ("notes.txt", None, "is not a clip"),
])
def test_a_single_file_is_scanned_as_its_own_source(granted, mixed_card, name, clips, error):
    card, _ = mixed_card
    (card / "notes.txt").write_text("reel notes")
    reply = granted.scan(card / name)
    if clips is None:
        assert reply["ok"] is False and "scan" not in reply and error in reply["error"], reply
        return
    assert [c["name"] for c in reply["clips"]] == clips
    assert (error or "") in (reply.get("error") or ""), reply
    if clips:
        assert reply["clips"][0]["path"] == str(card / name) and reply["clips"][0]["timecode"] == "02:00:00:00"
        assert granted.call("state")["recent_sources"][0] == str(card / name)


def test_runs_of_the_last_launch_are_listed_again_and_open_from_the_recent_list(tmp_path, mixed_card):
    card, _ = mixed_card
    first = Backend(tmp_path)
    try:
        first.grant()
        clip = first.scan(card)["clips"][0]
        started = first.call("make_proxies", clips=[clip["id"]], profile="Tiny")
        job = first.wait_job(started["job"])
        assert job["status"] == "done"
        assert job["output_folder"] == started["output_folder"] and job["created"][:2] == "20"
        # The run root itself is not a run: it is said where it is, and it is not remembered.
        refused = first.send({"kind": "choose_run", "payload": {"run_dir": str(first.runs)}})
        assert refused["ok"] is False and str(first.runs) in refused["error"] and "inside it" in refused["error"]
        empty = first.runs / "not-a-run"
        empty.mkdir()
        first.send({"kind": "choose_run", "payload": {"run_dir": str(empty)}})
        assert first.call("state")["recent"] == [started["run_dir"]]
    finally:
        first.close()

    second = Backend(tmp_path)
    try:
        assert second.call("state")["jobs"] == [], "nothing is listed before the output folder is granted"
        second.grant()
        listed = second.call("state")["jobs"]
        assert [(j["run_dir"], j["status"], j["loaded"]) for j in listed] == [(started["run_dir"], "done", True)]
        assert [o["path"] for o in listed[0]["outputs"]] == [o["path"] for o in job["outputs"]]
        # A second grant (another output folder chosen) does not list them twice.
        second.grant()
        assert len(second.call("state")["jobs"]) == 1
        opened = second.call("open_run", run_dir=started["run_dir"])
        assert opened["ok"] and opened["run"]["status"] == "done", opened
        assert opened["run"]["job"] == listed[0]["job"], "a run opened again keeps its place and id"
        assert len(second.call("state")["jobs"]) == 1, "a run opened again is listed once"
        for elsewhere in (str(tmp_path), str(empty)):
            assert second.call("open_run", run_dir=elsewhere)["ok"] is False
    finally:
        second.close()


def test_a_retried_job_names_its_retry(granted, mixed_card):
    _, long_take = mixed_card
    clip = granted.scan(long_take)["clips"][0]
    started = granted.call("make_proxies", clips=[clip["id"]], profile="Tiny")
    assert granted.call("cancel", job=started["job"])["ok"]
    cancelled = granted.wait_job(started["job"])
    assert cancelled["status"] == "cancelled" and cancelled["retried_by"] is None
    retried = granted.call("retry", job=started["job"])
    assert retried["ok"], retried
    assert granted.job(started["job"])["retried_by"] == retried["job"]
    assert granted.wait_job(retried["job"])["status"] == "done"
    manifest = json.loads(open(os.path.join(started["run_dir"], "manifest.json")).read())
    assert [c["status"] for c in manifest["clips"]] == ["done"]


def test_the_pages_pane_sizes_are_kept_for_the_next_launch_beside_the_other_settings(tmp_path):
    first = Backend(tmp_path)
    try:
        assert first.call("state")["layout"] == {}
        for bad in ({"player": 0}, {"player": True}, {"results": 1.5}, {"results": 10 ** 9}):
            assert first.call("layout", **bad)["ok"] is False, bad
        assert first.call("layout", results=420, player=300) == {"ok": True, "layout": {"results": 420, "player": 300}}
        assert first.call("layout", player=320)["layout"] == {"player": 320}
    finally:
        first.close()
    settings = json.loads((first.data / "settings.json").read_text())
    settings["something_else"] = "kept"
    (first.data / "settings.json").write_text(json.dumps(settings))
    second = Backend(tmp_path)
    try:
        assert second.call("state")["layout"] == {"player": 320}
        second.call("layout", results=500)
    finally:
        second.close()
    settings = json.loads((first.data / "settings.json").read_text())
    assert settings["something_else"] == "kept" and settings["layout"] == {"results": 500}


@pytest.mark.parametrize("answer, opener", [
    ("Default application for \"inode/directory\": org.gnome.Nautilus.desktop", True),
    ("No default applications for \"inode/directory\"", False),
    (None, None),  # no gio to ask
])
def test_show_in_folder_says_whether_anything_opens_folders(tmp_path, monkeypatch, answer, opener):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("ffmpeg", "ffprobe", "env"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    if answer is not None:
        (bin_dir / "gio").write_text("#!/bin/sh\n[ \"$1 $2\" = \"mime inode/directory\" ] && echo '%s'\n" % answer)
        (bin_dir / "gio").chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    b = Backend(tmp_path)
    try:
        b.grant()
        kept = b.output / "A001C001.mov"
        kept.write_bytes(b"x")
        reply = b.call("reveal", path=str(kept))
        assert reply["ok"] and reply["open_path"] == str(b.output) and reply["opener"] is opener, reply
    finally:
        b.close()
