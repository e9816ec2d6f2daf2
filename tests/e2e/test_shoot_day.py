"""The bundled page over a long shoot day, through the real host: every click and key is a real X event
(xdotool) landing where a user's would, and the page is read through the probe (see appdriver.py).

The sequences that went wrong for a user: a double click on Cancel that retried the job at once, a
cancelled card with a bar at its old figure, a Retry left after its retry finished, cards moving under
the pointer while the running job went out of view, broken clips hidden behind a green summary, a
clip's own path refused, and an empty job list after a restart."""
import json
import os
import re
import shutil
import subprocess

import pytest

from appdriver import App, backend_log, holding, make_clip
from desktop import DialogDriver
from hostlib import DEFAULT_TIMEOUT, xdotool

RUN_TITLE = "Choose a saved run folder to resume or retry."
OPENED = "opened item inside the granted folders"

CARD_CLIPS = {"A001C001.mov": ("10:00:00:00", 1), "A001C002.mov": ("10:00:10:00", 1)}


@pytest.fixture
def day(tmp_path):
    """A camera card, a long take to keep a job running, and a data folder kept across launches."""
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    card = tmp_path / "card" / "A001"
    card.mkdir(parents=True)
    for name, (timecode, seconds) in CARD_CLIPS.items():
        make_clip(card / name, seconds=seconds, timecode=timecode)
    # A take whose jobs wait (see backends/held_ffmpeg.py) until the test cancels them: running for as
    # long as the test needs, however fast the machine.
    long_take = tmp_path / "long" / "B001C001.mov"
    long_take.parent.mkdir()
    make_clip(long_take, seconds=1, timecode="11:00:00:00")
    output = tmp_path / "output"
    output.mkdir()
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    apps = []
    env = holding(tmp_path, "B001C001")
    # A desktop with nothing to open folders, as GIO tells it (a test desktop has no file manager).
    gio = tmp_path / "held-bin" / "gio"
    gio.write_text("#!/bin/sh\necho 'No default applications for \"inode/directory\"'\n")
    gio.chmod(0o755)

    def launch(name="host"):
        app = App(tmp_path, data, name=name, env=env)
        apps.append(app)
        return app.launch()
    yield {"card": card, "long": long_take, "output": output, "launch": launch, "root": tmp_path}
    for app in apps:
        app.host.kill()


def scan(app, path):
    """Types a source's path in the source field, presses Return and returns the status line of its end."""
    app.js("(document.getElementById('sourcePath').focus(), document.getElementById('sourcePath').select(), null)")
    app.type(str(path))
    app.keys("Return")
    return app.wait_js("(() => { const t = document.getElementById('message').textContent;"
                       " return t.startsWith(%s) ? t : null; })()" % json.dumps("Scanned %s:" % path), f"the scan of {path}")


def cards(app):
    """The job cards top to bottom: id, status, whether Cancel and Retry show, the bar's visibility."""
    return app.js("""Array.from(document.querySelectorAll('#jobs .job'), (card) => {
        const shown = (b) => !b.hidden && b.getBoundingClientRect().width > 0;
        const [cancel, retry] = [card.querySelector('button[aria-label^="Cancel "]'), card.querySelector('button[aria-label^="Retry "]')];
        return {job: card.dataset.job, status: card.querySelector('.status').className.replace('status ', ''),
                cancel: shown(cancel), retry: shown(retry),
                bar: getComputedStyle(card.querySelector('progress')).visibility,
                meta: card.querySelector('.meta').textContent, title: card.querySelector('.title').textContent,
                outputs: Array.from(card.querySelectorAll('li span'), (s) => s.textContent)};
    })""")


def card_of(app, job):
    return next((c for c in cards(app) if c["job"] == job), None)


def wait_card(app, job, what, predicate):
    return app.wait(lambda: (lambda c: c if c and predicate(c) else None)(card_of(app, job)), f"job {job} {what}")


def started_jobs(app):
    return re.findall(r"job (j\d+) started", backend_log(app))


def screenshot_on_failure(app, name):
    """Keeps a picture of the window beside the test's files when the block fails."""
    class Keeper:
        def __enter__(self):
            return app

        def __exit__(self, kind, value, trace):
            if kind is not None:
                try:
                    app.screenshot(os.path.join(str(app.host.root), name + "-failure.png"))
                except Exception:  # the picture is a help, never the failure
                    pass
            return False
    return Keeper()


def test_cancel_retry_and_the_running_job_stay_put_under_the_pointer(day):
    app = day["launch"]()
    with screenshot_on_failure(app, "jobs"):
        scan(app, day["long"])
        app.keys("ctrl+shift+p")
        wait_card(app, "j1", "running with Cancel", lambda c: c["status"] == "running" and c["cancel"])

        # Cancel, and a second click at the same point once the card shows the job cancelled: the point
        # holds no Retry, so nothing is retried.
        x, y = app.click('#jobs .job[data-job=j1] button[aria-label^="Cancel "]')
        cancelled = wait_card(app, "j1", "cancelled", lambda c: c["status"] == "cancelled" and c["retry"])
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=30)
        app.settle()
        assert cancelled["bar"] == "hidden", "a cancelled job shows no bar at its old figure"
        assert not cancelled["cancel"]
        assert app.js("document.querySelector('#jobs .job[data-job=j1] .top').contains("
                      "document.elementFromPoint(%d, %d))" % tuple(p - o for p, o in zip((x, y), app.offset)))
        assert started_jobs(app) == ["j1"], "the second click retried the job"

        # Retry (once it takes clicks) runs the job again as a new card at the end; the old card's
        # Retry goes, so it can never answer that everything is done already.
        retry = '#jobs .job[data-job=j1] button[aria-label^="Retry "]'
        app.wait_js("!document.querySelector(%s).disabled" % json.dumps(retry), "Retry to take clicks")
        app.click(retry)
        app.wait(lambda: started_jobs(app) == ["j1", "j2"], "the retry to start")
        wait_card(app, "j1", "without Retry", lambda c: not c["retry"] and c["status"] == "cancelled")
        assert [c["job"] for c in cards(app)] == ["j1", "j2"]
        retry = wait_card(app, "j2", "running", lambda c: c["status"] == "running")
        assert retry["meta"].startswith("Started ") and "proxies-h-264-720p" in retry["meta"]
        assert retry["title"] == "Proxies · H.264 720p"

        # Short jobs of the card, finished, so the list is longer than its box.
        scan(app, day["card"])
        for number in range(3, 7):
            app.keys("ctrl+shift+d" if number % 2 else "ctrl+shift+p")
            wait_card(app, "j%d" % number, "done", lambda c: c["status"] == "done")
        assert app.js("(() => { const b = document.getElementById('jobs'); return b.scrollHeight > b.clientHeight; })()")

        # The pointer rests on the running job's card; two more jobs are started from the keyboard:
        # they go at the end, and the card under the pointer does not move.
        app.js("document.querySelector('#jobs .job[data-job=j2]').scrollIntoView({block: 'center'}), null")
        x, y = app.centre("#jobs .job[data-job=j2] .meta")
        subprocess.run(["xdotool", "mousemove", str(x - 3), str(y), "mousemove", str(x), str(y)], check=True, timeout=30)
        top = "document.querySelector('#jobs .job[data-job=j2]').getBoundingClientRect().top"
        before = app.js(top)
        app.keys("ctrl+shift+d")
        wait_card(app, "j7", "done", lambda c: c["status"] == "done")
        app.keys("ctrl+shift+p")
        wait_card(app, "j8", "done", lambda c: c["status"] == "done")
        assert abs(app.js(top) - before) < 1, "the card under the pointer moved"
        assert [c["job"] for c in cards(app)] == ["j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8"]
        assert card_of(app, "j2")["status"] == "running"

        # Scrolled away, the running job is one click from view, from the Jobs line: also when the poll
        # shows the line again between the button's press and its release (the click was lost when that
        # replaced the button's text).
        app.js("document.getElementById('jobs').scrollTop = 1e6, null")
        line = app.js("document.getElementById('runningNow').textContent")
        assert line.startswith("Running: Proxies · H.264 720p"), line
        app.js("window.statesSincePress = null, document.getElementById('runningNow').addEventListener('mousedown',"
               " () => { window.statesSincePress = 0; }), window.receiveBridge = ((receive) => (reply) => {"
               " receive(reply); if (reply && Array.isArray(reply.jobs) && window.statesSincePress !== null)"
               " window.statesSincePress += 1; })(window.receiveBridge), null")
        x, y = app.centre("#runningNow")
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], check=True, timeout=30)
        app.wait_js("window.statesSincePress >= 1", "a state shown while the button is held")
        subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=30)
        app.wait_js("""(() => { const box = document.getElementById('jobs').getBoundingClientRect();
            const card = document.querySelector('#jobs .job[data-job=j2]').getBoundingClientRect();
            return card.top >= box.top - 1 && card.bottom <= box.bottom + 1; })()""", "the running job in view")

        # Dailies rows say which is the movie and which the contact sheet.
        dailies = card_of(app, "j7")["outputs"]
        assert [o.split(" · ")[0] for o in dailies] == ["Review movie", "Contact sheet"], dailies
        app.click('#jobs .job[data-job=j2] button[aria-label^="Cancel "]')
        wait_card(app, "j2", "cancelled", lambda c: c["status"] == "cancelled")
    assert app.stop() == 0


def test_broken_clips_show_as_amber_rows_and_a_clip_path_scans(day):
    card = day["root"] / "mixed"
    card.mkdir()
    shutil.copy(day["card"] / "A001C001.mov", card / "A002C001.mov")
    (card / "A002C002.mov").write_bytes(b"\x00\x00\x00\x14ftypqt  " + b"\x17" * 3000)
    (card / "A002C003.mov").write_bytes(b"")
    app = day["launch"]()
    with screenshot_on_failure(app, "clips"):
        said = scan(app, card)
        assert said == "Scanned %s: 1 clip(s); 2 file(s) cannot be read (amber rows)." % card
        assert app.js("document.getElementById('message').className") == "warn", "not green when clips failed"
        assert app.js("document.getElementById('scanInfo').textContent") == "1 clip(s), 2 cannot be read."
        rows = app.js("""Array.from(document.querySelectorAll('#clipRows tr'), (row) => [row.className,
            Array.from(row.cells, (cell) => cell.textContent).filter(Boolean)])""")
        assert rows[0][0] == "selected" and "A002C001.mov" in rows[0][1]
        broken = [(cells[1], cells[2]) for kind, cells in rows[1:] if kind == "unreadable"]
        assert [name for name, _ in broken] == ["A002C002.mov", "A002C003.mov"]
        for name, reason in broken:
            assert reason.startswith("Cannot be read: ") and name not in reason, reason
        assert app.js("getComputedStyle(document.querySelector('#clipRows tr.unreadable td')).color") == \
            app.js("getComputedStyle(document.getElementById('message')).color")
        # The selection figures: clips, their time, what the chosen profiles would take.
        summary = app.js("document.getElementById('selectionInfo').textContent")
        assert re.fullmatch(r"1 of 1 clip\(s\) selected · 0:01 in all · about [\d.]+ \w+ as proxies · about [\d.]+ \w+ as dailies",
                            summary), summary

        # Ctrl+A outside a text field selects every clip, not the page's text.
        app.click("#clipRows tr.selected input")
        app.wait_js("document.getElementById('selectionInfo').textContent.startsWith('0 of 1 clip(s) selected')", "none selected")
        app.keys("ctrl+a")
        app.wait_js("document.getElementById('selectionInfo').textContent.startsWith('1 of 1 clip(s) selected')", "Ctrl+A")
        assert app.js("String(getSelection())") == ""

        # One clip by its own path.
        said = scan(app, day["card"] / "A001C002.mov")
        assert said == "Scanned %s: 1 clip(s)." % (day["card"] / "A001C002.mov")
        assert app.js("Array.from(document.querySelectorAll('#clipRows tr'), (r) => r.cells[2].textContent)") == ["A001C002.mov"]
        assert app.js("document.querySelector('#clipRows tr').cells[7].textContent") == "10:00:10:00"
        assert app.js("document.querySelector('#clipRows tr').cells[8].textContent") == "A001"
    assert app.stop() == 0


def test_the_last_days_runs_are_listed_after_a_restart_and_reopen_from_the_menu(day):
    app = day["launch"]()
    with screenshot_on_failure(app, "first"):
        scan(app, day["card"])
        app.keys("ctrl+shift+p")
        done = wait_card(app, "j1", "done", lambda c: c["status"] == "done")
        assert done["outputs"] == ["A001C001.mov", "A001C002.mov"]
        # The first result went into the empty player; the arrows step it a frame at a time, in timecode.
        app.wait_js("document.getElementById('video').readyState >= 1"
                    " && document.getElementById('timecode').textContent === '10:00:00:00'", "the proxy in the player")
        assert app.js("document.getElementById('nowPlaying').textContent").startswith("A001C001.mov — Proxies · H.264 720p, ")
        app.keys("Escape", "Right", "Right")
        app.wait_js("document.getElementById('timecode').textContent === '10:00:00:02'", "two frames on")
        app.keys("Left")
        app.wait_js("document.getElementById('timecode').textContent === '10:00:00:01'", "one frame back")

        # Show in folder, clicked: the host opens the folder holding the file once, the status line says
        # which folder; Space then plays the proxy rather than clicking the button again.
        folder = os.path.realpath(app.js("document.querySelector('#jobs .job li span').title").rpartition("/")[0])
        opened = app.host.log().count(OPENED)
        app.click('#jobs .job[data-job=j1] button[aria-label="Show A001C001.mov in its folder"]')
        app.host.wait_log(OPENED, count=opened + 1)
        app.wait_js("document.getElementById('message').textContent === %s"
                    % json.dumps("Nothing on this desktop opens folders, so no window opens: A001C001.mov is in %s." % folder),
                    "the status line to say no window opens, and where the file is")
        app.keys("space")
        app.wait_js("!document.getElementById('video').paused", "Space to play the proxy")
        app.settle()
        assert app.host.log().count(OPENED) == opened + 1, "Space clicked Show in folder again"

        # The run view names the run's folders; Escape closes it.
        app.click('#jobs .job[data-job=j1] button[aria-label^="Run details of "]')
        facts = app.wait_js("document.getElementById('runView').open && Array.from("
                            "document.querySelectorAll('#runFacts dd'), (d) => d.textContent)", "the run view")
        assert os.path.realpath(facts[4]) == folder and os.path.basename(facts[5]) == os.path.basename(folder)
        app.keys("Escape")
        app.wait_js("!document.getElementById('runView').open", "the run view to close")
    assert app.stop() == 0

    again = day["launch"]("again")
    with screenshot_on_failure(again, "restart"):
        listed = again.wait(lambda: cards(again), "the last launch's run to be listed")
        assert [(c["status"], c["retry"], c["outputs"]) for c in listed] == [("done", False, done["outputs"])]
        assert listed[0]["meta"].startswith("Saved run, made ") and listed[0]["meta"].endswith(done["meta"].split(" · ")[1])
        # The recent runs menu opens one with a click.
        again.click("#recentRuns")
        again.wait_js("!document.getElementById('recentRunList').hidden", "the recent runs menu")
        again.click("#recentRunList button")
        said = again.wait_js("(() => { const t = document.getElementById('message').textContent;"
                             " return t.startsWith('Opened saved run') ? t : null; })()", "the run to open")
        assert said.endswith(": done.")
        assert len(cards(again)) == 1, "a run opened again is listed once"
        # The folder dialog cannot be told where to start: the status line names where the saved runs
        # are while it is open, and the folder of all runs, chosen by mistake, is explained and not kept.
        runs = os.path.realpath(os.path.join(again.host.env["XDG_DATA_HOME"], "Vellora", "runs"))
        [run] = os.listdir(runs)
        for chosen, said in ((runs, runs + " holds every saved run: choose one run folder inside it"),
                             (os.path.join(runs, run), "Opened saved run " + run + ": done.")):
            again.click("#chooseRun")
            again.wait_js("document.getElementById('message').textContent.includes(%s)" % json.dumps(runs),
                          "the status line to name the run root")
            dialog = DialogDriver(again.host.pid, RUN_TITLE, DEFAULT_TIMEOUT)
            dialog.enter_location(chosen)
            dialog.closed()
            again.wait_js("document.getElementById('message').textContent.startsWith(%s)" % json.dumps(said), said)
        again.click("#recentRuns")
        assert again.js("Array.from(document.querySelectorAll('#recentRunList button'), (b) => b.title)") == [
            os.path.join(runs, run)]
    assert again.stop() == 0


def test_the_page_fits_the_smallest_window(day):
    app = day["launch"]()
    with screenshot_on_failure(app, "small"):
        scan(app, day["card"])
        app.resize(960, 614)
        size = app.js("[innerWidth, innerHeight]")
        assert size[0] <= 960 and size[1] <= 614, size
        # Nothing sticks out sideways, and every control of the main path is inside the window.
        assert app.js("document.documentElement.scrollWidth <= innerWidth")
        for selector in ("#makeProxies", "#makeDailies", "#proxyProfile", "#dailiesProfile", "#chooseRun",
                         "#recentRuns", "#aboutButton", "#sourcePath", "#playPause", "#timecode", "#runningNow ~ *, #jobs"):
            rect = app.js("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                          " return [r.left, r.top, r.right, r.bottom]; })()" % json.dumps(selector))
            assert rect[0] >= 0 and rect[1] >= 0 and rect[2] <= size[0] + 0.5 and rect[3] <= size[1] + 0.5, (selector, rect)
        # Each shortcut hint, shown by the pointer resting on its control, is drawn inside the window.
        for selector in app.js("Array.from(document.querySelectorAll('[data-tip]'), "
                               "(e) => e.id ? '#' + e.id : 'label[for=' + e.htmlFor + ']')"):
            x, y = app.centre(selector)
            xdotool("mousemove", str(x), str(y))
            hint = app.wait_js("""(() => { const e = document.querySelector(%s), r = e.getBoundingClientRect();
                const s = getComputedStyle(e, '::after'); if (s.content === 'none' || s.width === 'auto') return null;
                const left = r.left + parseFloat(s.left), top = r.top + parseFloat(s.top);
                return [left, top, left + parseFloat(s.width), top + parseFloat(s.height)]; })()""" % json.dumps(selector),
                               f"the hint of {selector}")
            assert hint[0] >= 0 and hint[1] >= 0 and hint[2] <= size[0] and hint[3] <= size[1], (selector, hint)
        # The player's height follows its splitter from the keyboard, within the window.
        height = app.js("document.getElementById('player').offsetHeight")
        app.js("document.getElementById('splitRows').focus(), null")
        app.keys("Down", "Down")
        app.wait_js("document.getElementById('player').offsetHeight === %d" % (height + 48), "a taller player")
        app.keys("Up")
        app.wait_js("document.getElementById('player').offsetHeight === %d" % (height + 24), "a shorter player")
        app.screenshot(os.path.join(str(app.host.root), "smallest-window.png"))
        app.settle()  # the new size has reached the backend
    assert app.stop() == 0
    # The next launch opens with the player as it was left.
    again = day["launch"]("again")
    with screenshot_on_failure(again, "small-again"):
        again.wait_js("document.getElementById('player').offsetHeight === %d" % (height + 24), "the player's height kept")
    assert again.stop() == 0


def test_the_player_counts_drop_frame_timecode_across_a_minute(day):
    # 29.97 drop-frame: after 10:00:59;29 comes 10:01:00;02 (two frame numbers are skipped each minute).
    clip = day["root"] / "ntsc" / "C001C001.mov"
    clip.parent.mkdir()
    make_clip(clip, seconds=1, rate="30000/1001", timecode="10:00:59;28")
    app = day["launch"]()
    with screenshot_on_failure(app, "drop-frame"):
        scan(app, clip)
        assert app.js("document.querySelector('#clipRows tr').cells[7].textContent") == "10:00:59;28"
        app.keys("ctrl+shift+p")
        wait_card(app, "j1", "done", lambda c: c["status"] == "done")
        app.wait_js("document.getElementById('video').readyState >= 1", "the proxy in the player")
        app.keys("Escape", "End")
        app.wait_js("document.getElementById('timecode').textContent === '10:01:00;29'", "the last frame (frame 29)")
        for keys, label in ((["Home"], "10:00:59;28"), (["Right"], "10:00:59;29"), (["Right"], "10:01:00;02"),
                            (["Left", "Left"], "10:00:59;28")):
            app.keys(*keys)
            app.wait_js("document.getElementById('timecode').textContent === %s" % json.dumps(label), label)
    assert app.stop() == 0
