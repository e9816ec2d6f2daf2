"""The bundled app (app/page.html and app/backend_prod.py) through the real host, driven from the
keyboard as a user would: scan a card, make a proxy, watch its progress, play it through quarnmedia
and seek, and show it in the file manager.

The page cannot be read from outside, so what it did is read where it leaves traces: the lines it
sends to the backend's log ("page: ..."), the backend's own log lines, the host log, and the files."""
import glob
import json
import os
import re
import shutil
import subprocess
from contextlib import contextmanager

import pytest

from hostlib import DEFAULT_TIMEOUT, SOURCE, Host, wait_for, xdotool

APP = os.path.join(SOURCE, "app")
# Another copy of the page (an older one, to see a test fail on it) can be tried in place of the app's.
PAGE = os.environ.get("VELLORA_APP_PAGE", os.path.join(APP, "page.html"))
REGRANTED = "remembered output folder re-granted at start"
OPENED = "opened item inside the granted folders"
CLIP_SECONDS = 45  # long enough that the page sees the job running on a fast machine too


def backend_lines(host):
    try:
        with open(os.path.join(host.data_dir, "backend.log"), encoding="utf-8", errors="replace") as source:
            return [line.rstrip("\n") for line in source]
    except FileNotFoundError:
        return []


def wait_backend(host, pattern, what):
    """The first backend log line matching `pattern`, once it is there."""
    expression = re.compile(pattern)

    def found():
        if host.process.poll() is not None:
            raise AssertionError(f"the host ended; {host.diagnosis()}")
        return next((m for m in map(expression.search, backend_lines(host)) if m), None)
    try:
        return wait_for(found, DEFAULT_TIMEOUT, what, interval=0.1)
    except AssertionError as error:
        raise AssertionError(f"{error}; backend log: {backend_lines(host)[-30:]}") from None


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", path],
                         check=True, capture_output=True, timeout=DEFAULT_TIMEOUT).stdout
    return json.loads(out)


def backend_matches(host, pattern):
    expression = re.compile(pattern)
    return [m for m in map(expression.search, backend_lines(host)) if m]


@contextmanager
def screenshot_on_failure(host):
    """Keeps a picture of the screen beside the test's files when the block fails."""
    try:
        yield
    except BaseException:
        subprocess.run(["xwd", "-root", "-silent", "-out", os.path.join(str(host.root), "failure.xwd")],
                       check=False, timeout=30)
        raise


def start_and_scan(host):
    """Launches the app with the remembered output folder, types the card's path and scans it."""
    host.launch()
    host.window_id()
    host.wait_log(REGRANTED)
    wait_backend(host, r"page: page ready$", "the page to be ready")
    xdotool("type", "--delay", "2", str(host.card))
    xdotool("key", "Return")
    wait_backend(host, r"page: scan shown: 1 clip\(s\), 1 selected$", "the page to show the clip")


@pytest.fixture
def app_host(tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    card = tmp_path / "card" / "A001"
    card.mkdir(parents=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc2=s=320x180:r=25:d={CLIP_SECONDS}", "-f", "lavfi", "-i", f"sine=d={CLIP_SECONDS}",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-timecode", "10:00:00:00", str(card / "A001C001.mov")], check=True, timeout=DEFAULT_TIMEOUT)
    output = tmp_path / "output"
    output.mkdir()
    data = tmp_path / "host-data"
    data.mkdir()
    # The output folder chosen on an earlier day, granted again at start.
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    host = Host(tmp_path, page=PAGE, backend=os.path.join(APP, "backend_prod.py"),
                data_dir=data)
    host.card, host.output = card.parent, output
    with host:
        yield host


def test_bundled_page_makes_a_proxy_plays_it_and_shows_it_in_the_folder(app_host):
    host = app_host
    host.launch()
    host.window_id()
    host.wait_log(REGRANTED)
    wait_backend(host, r"page: page ready$", "the page to be ready")

    # The source field has the keyboard focus: type the card's path, scan, make proxies.
    xdotool("type", "--delay", "2", str(host.card))
    xdotool("key", "Return")
    wait_backend(host, r"scan of %s: 1 clip\(s\), 0 unreadable" % re.escape(str(host.card)), "the scan")
    wait_backend(host, r"page: scan shown: 1 clip\(s\), 1 selected$", "the page to show the clip")
    xdotool("key", "ctrl+shift+p")
    wait_backend(host, r"job j1 started: proxy of 1 clip\(s\) with H\.264 720p$", "the proxy job to start")
    # The page showed the job while it ran, then done.
    shown = wait_backend(host, r"page: job j1 running (\d+)%", "the page to show the job running")
    assert 0 <= int(shown.group(1)) < 100
    wait_backend(host, r"page: job j1 done 100%", "the page to show the job done")
    proxies = glob.glob(os.path.join(str(host.output), "*-proxies-h-264-720p", "A001C001.mov"))
    assert len(proxies) == 1, os.listdir(str(host.output))
    video = next(s for s in ffprobe(proxies[0])["streams"] if s["codec_type"] == "video")
    assert (video["codec_name"], video["width"], video["height"]) == ("h264", 1280, 720)
    assert not glob.glob(os.path.join(str(host.output), "*", ".*partial*"))

    # The finished proxy is put in the player, through the media scheme.
    loaded = wait_backend(host, r"page: player loaded A001C001\.mov ([\d.]+) s", "the player to load the proxy")
    assert abs(float(loaded.group(1)) - CLIP_SECONDS) < 0.5
    xdotool("key", "Escape", "Right", "Right", "Right")
    seeked = wait_backend(host, r"page: player seeked A001C001\.mov to ([\d.]+) s", "the player to seek")
    assert 0 < float(seeked.group(1)) <= CLIP_SECONDS
    assert not [line for line in backend_lines(host) if "cannot play" in line or "not shown" in line]
    assert not [line for line in host.log() if line.startswith("media request refused")]

    # Shown in the file manager: the backend's open_path reached the host, inside the grant.
    xdotool("key", "ctrl+shift+f")
    host.wait_log(OPENED)

    # The batch is a saved run under the run root (on Linux, in the user's data folder).
    runs = os.path.join(host.env["XDG_DATA_HOME"], "Vellora", "runs")
    manifests = glob.glob(os.path.join(runs, "*-proxies-h-264-720p", "manifest.json"))
    assert len(manifests) == 1
    manifest = json.load(open(manifests[0]))
    assert manifest["status"] == "done"
    assert [(c["name"], c["status"], c["timecode"]) for c in manifest["clips"]] == [
        ("A001C001.mov", "done", "10:00:00:00")]
    assert host.stop() == 0


def statuses(host):
    """The page's status line, each time it changed."""
    return [m.group(1) for m in backend_matches(host, r"page: status: (.*)$")]


def ended(host, label, making):
    """The status line said the job was being made, then that it is done."""
    done = re.compile(r"%s · .+ done: 1 of 1 clip\(s\) done\.$" % label)
    try:
        wait_for(lambda: done.match(last_status(host)), DEFAULT_TIMEOUT, f"the status line to say the {label.lower()} are done")
    except AssertionError as error:
        raise AssertionError(f"{error}; it said {statuses(host)[-3:]}") from None
    assert [s for s in statuses(host) if s.startswith(making)], statuses(host)


# Small and quick, so that the dailies are done long before the proxy the user plays reaches its end,
# however busy the machine.
QUICK_PROFILES = [
    {"name": "Proxy 180p", "kind": "proxy", "width": 320, "height": 180, "codec": "h264", "preset": "ultrafast"},
    {"name": "Dailies 180p", "kind": "dailies", "width": 320, "height": 180, "codec": "h264", "preset": "ultrafast",
     "slate_seconds": 0.5},
]


def test_a_finished_job_never_replaces_what_the_user_plays(app_host):
    host = app_host
    with open(os.path.join(host.data_dir, "backend-profiles.json"), "w") as out:
        json.dump(QUICK_PROFILES, out)
    with screenshot_on_failure(host):
        start_and_scan(host)
        # The output folder is remembered: the page does not ask for one.
        assert not [s for s in statuses(host) if "Choose the output folder" in s], statuses(host)
        xdotool("key", "ctrl+shift+p")
        wait_backend(host, r"page: job j1 done 100%", "the proxy job to be done")
        ended(host, "Proxies", "Making proxies of 1 clip(s)")
        # The first result goes into the empty player, ready and paused; Space plays it.
        wait_backend(host, r"page: player loaded A001C001\.mov ", "the proxy in the empty player")
        assert not backend_matches(host, r"page: player playing ")
        xdotool("key", "Escape", "space")
        wait_backend(host, r"page: player playing A001C001\.mov from ", "the proxy to play")

        # Dailies finish while the proxy plays: the player keeps it, and it goes on playing.
        xdotool("key", "ctrl+shift+d")
        wait_backend(host, r"job j2 started: dailies of 1 clip\(s\)", "the dailies job to start")
        wait_backend(host, r"page: job j2 done 100%", "the dailies job to be done")
        ended(host, "Dailies", "Making dailies of 1 clip(s)")
        kept = wait_backend(host, r"page: player kept (\S+), (\w+) at ([\d.]+) s$", "the player to keep its clip")
        assert kept.group(1, 2) == ("A001C001.mov", "playing")
        xdotool("key", "space")
        paused = wait_backend(host, r"page: player paused A001C001\.mov at ([\d.]+) s$", "the proxy to pause")
        assert float(paused.group(1)) > float(kept.group(3)) > 0
        assert [m.group(1) for m in backend_matches(host, r"page: player loaded (\S+) ")] == ["A001C001.mov"]
    assert host.stop() == 0


def wait_count(host, pattern, count, what):
    """Waits until `count` backend log lines match `pattern`; returns them all."""
    return wait_for(lambda: (lambda found: found if len(found) >= count else None)(backend_matches(host, pattern)),
                    DEFAULT_TIMEOUT, what, interval=0.1)


def last_status(host):
    """The page's status line as it last changed."""
    said = statuses(host)
    return said[-1] if said else ""


def test_return_in_the_source_field_scans_with_the_recent_list_open_and_a_typo_keeps_the_list(app_host):
    host = app_host
    card = str(host.card)
    scanned = r"page: status: Scanned %s: 1 clip\(s\)\.$" % re.escape(card)
    scans = r"scan of %s: 1 clip\(s\)" % re.escape(card)
    # After a mistyped path, the card is typed again (which the recent sources list offers) and
    # Return pressed, once: each way ends in a scan that replaces the error.
    ways = [
        ("the whole path, as the list offers it", card, []),
        ("the start of the path, then Down to the offered path", card[:-3], ["Down"]),
    ]
    with screenshot_on_failure(host):
        start_and_scan(host)
        wait_count(host, scanned, 1, "the first scan on the status line")
        for number, (way, typed, keys) in enumerate(ways, start=1):
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "2", card + "-typo")
            xdotool("key", "Return")
            wait_for(lambda: card + "-typo" in last_status(host) and not last_status(host).startswith("Scanning"),
                     DEFAULT_TIMEOUT, "the error on the status line")
            # The clip of the last good scan stays listed.
            kept = wait_count(host, r"page: scan refused, the list keeps (\d+) clip\(s\)$", number, "the refused scan")
            assert kept[-1].group(1) == "1", way
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "2", typed)
            if keys:
                xdotool("key", *keys)
            xdotool("key", "Return")
            wait_count(host, scans, number + 1, f"a scan after typing {way}")
            wait_count(host, scanned, number + 1, f"the scan on the status line after typing {way}")
            assert last_status(host) == "Scanned %s: 1 clip(s)." % card, way
    assert host.stop() == 0
