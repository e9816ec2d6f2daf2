"""The engine's seams: a task runs from its JSON form alone in a process of its own (as a worker
elsewhere would run it), and a job whose summary cannot be sent is left out of "state", not the reason
"state" fails."""
import json
import os
import subprocess
import sys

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
