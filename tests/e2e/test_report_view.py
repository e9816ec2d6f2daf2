"""A job's HTML report on the bundled page through the real host: a DNxHR LB proxy job with a LUT typed
in the page's look field, then the Report button of the finished job opens its report in a frame of the
page, with the look, every clip and its .mxf, its picture decoded from the report itself, and a hostile
clip name shown as text."""
import json
import os
import shutil
import subprocess

import pytest

from appdriver import App, make_clip, page_notes
from hostlib import DEFAULT_TIMEOUT

HOSTILE = "<img src=x onerror=alert(1)>.mov"
IDENTITY_CUBE = "LUT_3D_SIZE 2\n" + "".join("%d %d %d\n" % (r, g, b) for b in (0, 1) for g in (0, 1) for r in (0, 1))


@pytest.fixture
def app(tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    card = tmp_path / "card" / "A001"
    card.mkdir(parents=True)
    make_clip(card / "A001C001.mov")
    make_clip(card / HOSTILE, timecode="11:00:00:00")
    (tmp_path / "show.cube").write_text(IDENTITY_CUBE)
    output = tmp_path / "output"
    output.mkdir()
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    app = App(tmp_path, data)
    app.card, app.output, app.lut = card.parent, output, tmp_path / "show.cube"
    with app.host:
        yield app


REPORT = "document.getElementById('reportFrame').contentDocument"


def test_a_finished_job_s_report_opens_in_the_page(app, tmp_path):
    app.launch()
    app.type(str(app.card))
    app.keys("Return")
    app.wait(lambda: page_notes(app, r"page: scan shown: 2 clip\(s\), 2 selected$"), "the page to show the clips")
    # Ctrl+Shift+L: the look's LUT field; past the CDL field to the proxy menu, where "D" picks DNxHR LB.
    app.keys("ctrl+shift+l")
    app.type(str(app.lut))
    app.keys("Tab", "Tab", "D")
    app.keys("ctrl+shift+p")
    button = ".job button[aria-label^='Report of']"
    app.wait_js(f"(() => {{ const b = document.querySelector({json.dumps(button)}); return b && !b.hidden; }})()",
                "the finished job to offer its report")
    app.click(button)
    app.wait(lambda: page_notes(app, r"page: report shown: j1$"), "the report to be shown")
    shown = app.js(f"""(() => {{
        const page = {REPORT};
        return {{ open: document.getElementById('reportView').open,
                  names: Array.from(page.querySelectorAll('tbody strong'), (n) => n.textContent),
                  summary: page.querySelector('.summary').textContent,
                  made: Array.from(page.querySelectorAll('tbody tr'), (r) => r.textContent.includes('.mxf')),
                  pictures: Array.from(page.images, (i) => i.complete && i.naturalWidth > 0),
                  handlers: page.querySelectorAll('[onerror]').length,
                  scripts: page.scripts.length,
                  print: !document.getElementById('reportPrint').disabled }};
    }})()""")
    assert shown["open"] and shown["print"]
    assert sorted(shown["names"]) == sorted(["A001C001.mov", HOSTILE])
    assert "DNxHR LB 1080p, look LUT show.cube" in shown["summary"] and shown["made"] == [True, True]
    assert shown["pictures"] == [True, True], "each clip's picture decodes from inside the report"
    assert (shown["handlers"], shown["scripts"]) == (0, 0), "a clip's name is text, never markup"
    app.screenshot(tmp_path / "report.png")
    runs = [p for p in app.output.iterdir() if not p.name.startswith(".")]
    assert [n for n in os.listdir(runs[0]) if n.endswith(".html")] == [runs[0].name + ".html"]
    for name in ("A001C001.mxf", HOSTILE[:-4] + ".mxf"):
        probed = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,profile", "-of", "json", str(runs[0] / name)],
                                check=True, capture_output=True, timeout=DEFAULT_TIMEOUT).stdout
        assert json.loads(probed)["streams"][0] == {"codec_name": "dnxhd", "profile": "DNXHR LB"}
    app.keys("Escape")
    app.wait_js("!document.getElementById('reportView').open", "the report to close")
    assert app.js(f"{REPORT}.body === null || {REPORT}.body.textContent === ''"), "a closed report leaves nothing"
    assert app.stop() == 0
