"""The engine's seams: a task runs from its JSON form alone in a process of its own (as a worker
elsewhere would run it), and a job whose summary cannot be sent is left out of "state", not the reason
"state" fails."""
import json
import os
import subprocess
import sys
import time

from conftest import PYTHON, SOURCE, TIMEOUT, ffprobe, make_clip

APP = os.path.join(SOURCE, "app")
sys.path.insert(0, APP)

from vellora_app import media, processes, records  # noqa: E402

RUN_ONE = """
import json, sys
sys.path.insert(0, sys.argv[1])
from vellora_app import processes, records, work
task = records.Task.from_json(json.load(sys.stdin))
seen = []
outcome = work.run(task, lambda progress, speed: seen.append(progress), processes.Handle())
print(json.dumps({"status": outcome.status.value, "error": outcome.error, "outputs": outcome.outputs,
                  "progressed": any(p for p in seen if p)}))
"""


def test_a_task_runs_from_its_json_alone_in_another_process(tmp_path):
    source = tmp_path / "card" / "A001C001.mov"
    source.parent.mkdir()
    make_clip(source, seconds=1, timecode="01:00:00:00")
    code, out, err = processes.run(media.probe_command(str(source)), TIMEOUT)
    clip, problem = media.read_probe(str(source), code, out, err)
    assert problem is None
    folder = tmp_path / "odd 'folder' 100%"
    folder.mkdir()
    profile = {"name": "Tiny burn-in", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "crf": 23,
               "preset": "ultrafast", "audio_kbps": 128, "container": "mov", "burn_in": True}
    task = records.Task(job="j1", kind="proxy", clip=clip, profile=profile, duration=clip.duration,
                        final=str(folder / "A001C001.mov"), temp=str(folder / ".x.partial.mov"))
    done = subprocess.run([PYTHON, "-c", RUN_ONE, APP], input=json.dumps(task.to_json()).encode(),
                          capture_output=True, timeout=TIMEOUT, cwd="/")
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    outcome = json.loads(done.stdout)
    assert outcome == {"status": "done", "error": None, "outputs": [task.final], "progressed": True}
    video = ffprobe(task.final)["streams"][0]
    assert (video["width"], video["height"], video["tags"]["timecode"]) == (128, 72, "01:00:00:00")
    assert os.listdir(folder) == ["A001C001.mov"], "its text file and partial file are gone"


def test_a_job_that_cannot_be_sent_is_left_out_of_state(tmp_path):
    import backend_prod  # noqa: E402 (the app folder is on the path)

    backend = backend_prod.Backend(None, None, None, workers=1)
    try:
        clip = records.Clip(id="c0", name="A.mov", path="/card/A.mov", duration=1.0)
        for job_id, name in (("j1", "fine"), ("j2", "bad \udce9 name")):
            manifest = records.Manifest(name=name, kind="proxy", profile={"name": "Tiny"},
                                        clips=[records.RunClip(clip, records.Status.DONE)])
            job = backend.page.engine.add_loaded(manifest, str(tmp_path / job_id))
        reply = backend.answer(b'{"kind": "renderer", "request": {"action": "state", "payload": {}}}')
        assert [j["name"] for j in reply["jobs"]] == ["fine"] and reply["jobs_left_out"] == 1
        assert job.id not in [j["job"] for j in reply["jobs"]]
    finally:
        backend.close()


def test_a_cancel_that_comes_while_a_made_clip_is_being_recorded_keeps_it_in_the_reports(tmp_path, monkeypatch):
    """Cancel pressed just as the last clip's proxy is made: the clip is made, and the job's reports,
    written as it ends, say so."""
    import csv
    import threading

    import backend_prod  # noqa: E402 (the app folder is on the path)
    from vellora_app import reports

    card = tmp_path / "card"
    card.mkdir()
    make_clip(card / "A001C001.mov", seconds=1, timecode="01:00:00:00")
    output = tmp_path / "output"
    output.mkdir()
    recording, go_on = threading.Event(), threading.Event()
    picture = reports.thumbnail

    def held(*args, **options):  # the clip's end is being recorded: its picture is being made
        recording.set()
        assert go_on.wait(TIMEOUT)
        return picture(*args, **options)

    monkeypatch.setattr(reports, "thumbnail", held)
    backend = backend_prod.Backend(str(tmp_path / "s.json"), str(tmp_path / "p.json"), str(tmp_path / "r.json"),
                                   workers=1)

    def ask(action, **payload):
        request = {"kind": "renderer", "request": {"action": action, "payload": payload}}
        return backend.answer(json.dumps(request).encode())

    try:
        (tmp_path / "runs").mkdir()
        grant = {"kind": "grant", "payload": {"output_dir": str(output), "run_root": str(tmp_path / "runs")}}
        assert backend.answer(json.dumps(grant).encode())["ok"]
        scan = ask("scan", path=str(card))
        while not scan["done"]:
            scan = ask("scan_result", scan=scan["scan"], offset=0)
        job = ask("make_proxies", clips=[c["id"] for c in scan["clips"]], profile="H.264 720p")
        assert job["ok"], job
        assert recording.wait(TIMEOUT)
        ask("cancel", job=job["job"])
        go_on.set()
        deadline = time.monotonic() + TIMEOUT
        while True:
            [ended] = [j for j in ask("state")["jobs"] if j["job"] == job["job"]]
            if ended["status"] not in ("queued", "running") or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert ended["status"] == "cancelled", ended
        assert ended["counts"]["done"] == 1, ended
        [table] = [os.path.join(job["output_folder"], name) for name in os.listdir(job["output_folder"])
                   if name.endswith(".csv")]
        with open(table, newline="") as source:
            rows = list(csv.DictReader(source))
        assert [(row["Name"], row["Status"]) for row in rows] == [("A001C001", "done")], rows
    finally:
        backend.close()
