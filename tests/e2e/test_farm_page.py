"""The page's Farm settings through the real host: the user names a Dask scheduler (a real one on
127.0.0.1 with a real vellora-worker) and a path mapping, the page shows the farm connected with the
worker and its slot, and the settings are kept for the next launch."""
import json
import os
import re
import signal
import subprocess

import pytest

from appdriver import App, page_notes
from hostlib import DEFAULT_TIMEOUT, SOURCE, wait_for

WORKER = os.path.join(SOURCE, "app", "vellora-worker")


@pytest.fixture
def farm(tmp_path):
    if subprocess.run(["/usr/bin/python3", "-c", "import distributed"], capture_output=True).returncode:
        pytest.skip("Dask distributed missing: run tools/setup test")
    logs, procs = tmp_path / "farm-logs", []
    logs.mkdir()

    def start(name, command):
        with open(logs / name, "wb") as log:
            procs.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                          start_new_session=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1")))
        return lambda: (logs / name).read_text(errors="replace")

    try:
        scheduler = start("scheduler", ["/usr/bin/python3", "-m", "distributed.cli.dask_scheduler", "--host",
                                        "127.0.0.1", "--port", "0", "--no-dashboard"])
        address = wait_for(lambda: (re.findall(r"Scheduler at:\s+(tcp://\S+)", scheduler()) or [None])[0],
                           DEFAULT_TIMEOUT, "the scheduler's address")
        worker = start("worker", [WORKER, address, "--name", "render-1", "--nthreads", "2"])
        wait_for(lambda: "render-1 joined" in worker(), DEFAULT_TIMEOUT, "the worker to join")
        yield address
    finally:
        for proc in procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()


def test_the_user_names_a_farm_and_sees_its_workers(farm, tmp_path):
    data = tmp_path / "host-data"
    data.mkdir()
    app = App(tmp_path, data)
    with app.host:
        app.launch()
        app.click("#farmButton")
        app.wait_js("document.getElementById('farmView').open", "the farm settings to open")
        assert app.js("document.getElementById('farmStatus').textContent") == "No farm: jobs run on this machine."
        for field, text in (("farmScheduler", farm), ("farmMappings", "/Volumes/shared=/mnt/shared")):
            app.click("#" + field)
            app.type(text)
            app.wait_js("document.getElementById(%s).value === %s" % (json.dumps(field), json.dumps(text)),
                        "%s to be typed in %s" % (text, field))
        app.click("#farmSave")
        status = app.wait_js("(t => t.startsWith('Connected') && t)(document.getElementById('farmStatus').textContent)",
                             "the page to show the farm connected")
        assert status == "Connected to %s: 2 slot(s) on 1 worker(s)." % farm
        assert page_notes(app, r"page: farm: Connecting to %s…$" % re.escape(farm)), "what the user saw is logged"
        workers = app.js("Array.from(document.querySelectorAll('#farmWorkers li'), (li) => li.textContent)")
        assert workers == ["render-1 — 2 slot(s)"]
        assert app.js("document.getElementById('farmButton').textContent") == "Farm: 2 slot(s)"
        app.screenshot(tmp_path / "farm.png")
        app.keys("Escape")
        app.wait_js("!document.getElementById('farmView').open", "the farm settings to close")
        assert app.stop() == 0
    kept = json.loads((data / "backend-settings.json").read_text())["farm"]
    assert kept["scheduler"] == farm
    assert kept["mappings"] == [{"desktop": "/Volumes/shared", "worker": "/mnt/shared"}]
    again = App(tmp_path, data, name="again")  # the next launch connects by itself, and says so in the header
    with again.host:
        again.launch()
        again.wait_js("document.getElementById('farmButton').textContent === 'Farm: 2 slot(s)'",
                      "the header to show the saved farm")
        again.click("#farmButton")
        again.wait_js("(t => t.startsWith('Connected') && t)(document.getElementById('farmStatus').textContent)",
                      "the saved farm to connect")
        assert again.js("document.getElementById('farmScheduler').value") == farm
        assert again.stop() == 0
