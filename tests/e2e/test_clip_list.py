"""A day's card in the clip table, through the real host and the bundled page: thousands of clips (made
up by backends/many_clips_backend.py, so no card is probed) are listed with only the rows in view in the
page and only their thumbnails asked for; the columns sort, the filter narrows, select all takes what is
shown, and the selection is kept through all of it. Keys and clicks are real X events."""
import json
import os
import re
import subprocess

import pytest

from appdriver import App
from hostlib import DEFAULT_TIMEOUT, E2E

BACKEND = os.path.join(E2E, "backends", "many_clips_backend.py")
COUNT = 3000
ROWS = ("Array.from(document.querySelectorAll('#clipRows tr'),"
        " (r) => [r.cells[2].textContent, r.getAttribute('aria-rowindex')])")


def natural(text):
    """The page's order for text: no case, numbers as numbers."""
    return re.sub(r"\d+", lambda digits: digits.group().rjust(16, "0"), text.lower())


@pytest.fixture
def app(tmp_path):
    thumbs = tmp_path / "output" / ".vellora" / "thumbs"
    thumbs.mkdir(parents=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=64x36",
                    "-frames:v", "1", str(thumbs / "one.jpg")], check=True, timeout=DEFAULT_TIMEOUT)
    (tmp_path / ("card-%d" % COUNT)).mkdir()
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(tmp_path / "output")}))
    app = App(tmp_path, data)
    app.host.backend = BACKEND
    yield app.launch()
    app.host.kill()


def test_thousands_of_clips_sort_filter_and_keep_their_selection(app, tmp_path):
    card = tmp_path / ("card-%d" % COUNT)
    app.js("(document.getElementById('sourcePath').focus(), null)")
    app.type(str(card))
    app.keys("Return")
    app.wait_js("document.getElementById('message').textContent === %s" % json.dumps(
        "Scanned %s: %d clip(s)." % (card, COUNT)), "the scan")
    clips = json.loads((tmp_path / "host-ctl" / "clips.json").read_text())
    names = [name for name, _ in clips]
    drawn = app.js(ROWS)
    # Only the rows in view, and only their thumbnails.
    assert 5 <= len(drawn) <= 60 and [n for n, _ in drawn] == names[:len(drawn)], drawn
    assert app.js("document.getElementById('clipTable').getAttribute('aria-rowcount')") == str(COUNT + 1)
    app.wait(lambda: (tmp_path / "host-ctl" / "resolved.txt").exists(), "the first thumbnails")
    assert int((tmp_path / "host-ctl" / "resolved.txt").read_text()) <= 60

    # Name, then the other way with a second click.
    ordered = sorted(names, key=natural)
    for way, expected in (("ascending", ordered), ("descending", ordered[::-1])):
        app.click("th[data-sort=name] button")
        app.wait_js("document.querySelector('th[data-sort=name]').getAttribute('aria-sort') === %s"
                    % json.dumps(way), way)
        drawn = app.js(ROWS)
        assert [n for n, _ in drawn] == expected[:len(drawn)], way
    # The end of the list is drawn when scrolled to, with the rows still few.
    app.js("(() => { const box = document.getElementById('clipScroll'); box.scrollTop = box.scrollHeight; })(), null")
    app.wait_js("(() => { const rows = document.querySelectorAll('#clipRows tr');"
                " return rows[rows.length - 1].getAttribute('aria-rowindex') === %s; })()" % json.dumps(str(COUNT + 1)),
                "the last row")
    drawn = app.js(ROWS)
    assert len(drawn) <= 60 and drawn[-1][0] == ordered[0]

    # The filter: name, path or reel, any case; select all then takes only what it shows.
    shown = [name for name, path in clips if "a001c" in (name + "\n" + path).lower()]
    app.click("#clipFilter")
    app.type("a001C")
    said = "%d of %d clip(s) shown; the select-all box and Ctrl+A take only these" % (len(shown), COUNT)
    app.wait_js("document.getElementById('filterInfo').textContent === %s" % json.dumps(said), "the filter's count")
    drawn = [n for n, _ in app.js(ROWS)]
    assert drawn and drawn == sorted(shown, key=natural)[::-1][:len(drawn)], "filtered, still in the order chosen"
    app.click("#selectAll")
    kept = COUNT - len(shown)
    app.wait_js("document.getElementById('selectionInfo').textContent.startsWith(%s)"
                % json.dumps("%d of %d clip(s) selected" % (kept, COUNT)), "the shown clips unticked")
    assert ("%d of them filtered out of view" % kept) in app.js("document.getElementById('selectionInfo').textContent")
    boxes = app.js("Array.from(document.querySelectorAll('#clipRows input'), (box) => box.checked)")
    assert boxes == [False] * len(drawn)

    # Cleared, the filter shows every clip again, those it hid still ticked; Ctrl+A outside the field takes all.
    app.click("#clipFilter")
    app.keys("ctrl+a", "BackSpace")
    app.wait_js("document.getElementById('filterInfo').textContent === ''", "the filter cleared")
    line = app.js("document.getElementById('selectionInfo').textContent")
    assert line.startswith("%d of %d clip(s) selected" % (kept, COUNT)), line
    app.keys("Escape", "ctrl+a")
    app.wait_js("document.getElementById('selectionInfo').textContent.startsWith(%s)"
                % json.dumps("%d of %d clip(s) selected" % (COUNT, COUNT)), "Ctrl+A")

    # The keyboard: Down moves between the rows' checkboxes, Space ticks the one it is on.
    app.click("#clipRows tr input")
    app.keys("Down", "Down", "Down")
    app.wait_js("(() => { const row = document.activeElement.closest('tr');"
                " return row !== null && row.getAttribute('aria-rowindex') === '5'; })()", "the fourth row's checkbox")
    app.keys("space")
    app.wait_js("document.getElementById('selectionInfo').textContent.startsWith(%s)"
                % json.dumps("%d of %d clip(s) selected" % (COUNT - 2, COUNT)), "two unticked")
    assert app.stop() == 0


def test_the_run_view_lists_every_clip_of_a_big_saved_run(tmp_path):
    # The state lists a few clips of each job; the run view asks for the rest a page at a time.
    output = tmp_path / "output"
    run = tmp_path / "home" / "data" / "Vellora" / "runs" / "2026-12-18-0900-proxies-h-264-720p"
    run.mkdir(parents=True)
    output.mkdir()
    clips = [{"id": "c%05d" % n, "name": "A001C%05d.mov" % n, "path": "/card/A001C%05d.mov" % n, "duration": 1.0,
              "status": "failed", "error": "The disk is full.", "outputs": []} for n in range(2500)]
    (run / "manifest.json").write_text(json.dumps({
        "version": 1, "name": run.name, "kind": "proxy", "created": "2026-12-18T09:00:00+00:00",
        "profile": {"name": "H.264 720p", "kind": "proxy"}, "output_dir": str(output),
        "output_folder": str(output / run.name), "sources": ["/card"], "status": "failed", "clips": clips,
        "outputs": [], "reports": [], "unreadable": []}))
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    (data / "backend-recent.json").write_text(json.dumps({"runs": [str(run)], "sources": []}))
    app = App(tmp_path, data).launch()
    try:
        app.wait_js("document.querySelector('#jobs .job button[aria-label^=\"Run details of \"]') !== null", "the saved run")
        app.click('#jobs .job button[aria-label^="Run details of "]')
        app.wait_js("document.querySelectorAll('#runClips li').length === %d" % len(clips), "every clip in the run view")
        assert app.js("document.getElementById('runClipsTitle').textContent") == "Clips"
        # In order and each once (a few of them read back: a request from the page has a size limit).
        listed = app.js("""(() => { const texts = Array.from(document.querySelectorAll('#runClips li'), (li) => li.textContent);
            return [new Set(texts).size, texts.every((t, i) => i === 0 || texts[i - 1] < t), texts[0], texts[999], texts[1000],
                    texts[texts.length - 1]]; })()""")
        assert listed == [len(clips), True] + ["%s — failed: The disk is full." % clips[n]["name"] for n in (0, 999, 1000, -1)]
        app.keys("Escape")
        app.wait_js("!document.getElementById('runView').open", "the run view to close")
        assert app.stop() == 0
    finally:
        app.host.kill()
