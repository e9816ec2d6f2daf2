"""A day's card in the jobs: the page asks for "state" every second, and each job's part of the reply
stays about as small with five thousand clips as with ten, whether the job is a saved run, running or
cancelled; a job's whole clip list comes a page at a time when the page asks for it."""
import json
import os

import pytest

from conftest import Backend, make_clip

# Stands in for ffmpeg: making a file from a HOLD clip never ends, so the job is running for as long as
# the test looks at it (until it is cancelled); everything else is the real ffmpeg.
HELD_FFMPEG = """#!/bin/sh
case "$*" in *HOLD*) case "$*" in *.partial.*) exec sleep 600;; esac;; esac
exec /usr/bin/ffmpeg "$@"
"""


@pytest.fixture
def day(tmp_path, monkeypatch):
    """A backend whose ffmpeg holds HOLD clips, and the manifest of a real one-clip proxy job to copy."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ffmpeg").write_text(HELD_FFMPEG)
    (bin_dir / "ffmpeg").chmod(0o755)
    monkeypatch.setenv("PATH", "%s%s%s" % (bin_dir, os.pathsep, os.environ["PATH"]))
    source = tmp_path / "source"
    source.mkdir()
    make_clip(source / "A001C001.mov", seconds=1)
    backend = Backend(tmp_path)
    try:
        backend.grant()
        [clip] = backend.scan(source)["clips"]
        job = backend.wait_job(backend.call("make_proxies", clips=[clip["id"]], profile="Tiny")["job"])
        assert job["status"] == "done", job
        with open(os.path.join(job["run_dir"], "manifest.json")) as text:
            yield backend, json.load(text), tmp_path
    finally:
        backend.close()


def saved_run(backend, manifest, root, count):
    """A saved run of `count` clips (links to the one small clip), none of them made yet."""
    folder = root / ("card-%d" % count)
    folder.mkdir()
    entry = manifest["clips"][0]
    clips = []
    for number in range(count):
        path = folder / ("HOLD%05d.mov" % number)
        os.link(entry["path"], path)
        clips.append(dict(entry, id="h%05dx%05d" % (count, number), name=path.name, path=str(path), status="failed",
                          error="The disk is full.", outputs=[]))
    run = backend.runs / ("run-%d" % count)
    run.mkdir()
    (run / "manifest.json").write_text(json.dumps(dict(
        manifest, name=run.name, status="failed", clips=clips, outputs=[], sources=[str(folder)],
        output_folder=str(backend.output / ("made-%d" % count)))))
    return run


def entry_bytes(backend, job_id):
    """The bytes of a job's entry in the "state" reply, as sent."""
    [entry] = [j for j in backend.call("state")["jobs"] if j["job"] == job_id]
    return len(json.dumps(entry, separators=(",", ":"), ensure_ascii=False).encode())


def test_the_state_poll_stays_small_whatever_the_size_of_a_job(day):
    backend, manifest, root = day
    sizes = {}
    for count in (10, 5000):
        run = saved_run(backend, manifest, root, count)
        opened = backend.send({"kind": "choose_run", "payload": {"run_dir": str(run)}})
        assert opened["ok"], opened
        saved = opened["run"]["job"]
        sizes[count, "saved"] = entry_bytes(backend, saved)
        retried = backend.call("retry", job=saved)
        assert retried["ok"], retried
        running = backend.wait_job(retried["job"], ("running",))
        assert running["counts"]["total"] == count
        sizes[count, "running"] = entry_bytes(backend, retried["job"])
        assert backend.call("cancel", job=retried["job"])["ok"]
        backend.wait_job(retried["job"], ("cancelled",))
        sizes[count, "cancelled"] = entry_bytes(backend, retried["job"])
    for phase in ("saved", "running", "cancelled"):
        assert sizes[5000, phase] < 2 * sizes[10, phase], (phase, sizes)


def test_a_jobs_clips_come_a_page_at_a_time(day):
    backend, manifest, root = day
    run = saved_run(backend, manifest, root, 5000)
    opened = backend.send({"kind": "choose_run", "payload": {"run_dir": str(run)}})
    job = opened["run"]["job"]
    seen, offset, pages = [], 0, 0
    while offset is not None:
        reply = backend.call("job_clips", job=job, offset=offset)
        assert reply["ok"] and reply["total"] == 5000, reply
        seen += [(c["name"], c["status"], c["error"]) for c in reply["clips"]]
        offset, pages = reply["next"], pages + 1
    assert seen == [("HOLD%05d.mov" % n, "failed", "The disk is full.") for n in range(5000)]
    assert pages > 1
    for bad in ({"job": job, "offset": -1}, {"job": "j999", "offset": 0}):
        assert backend.call("job_clips", **bad)["ok"] is False
