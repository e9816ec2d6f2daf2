"""Drives the bundled app's page through the real host as a user would, and reads what it shows.

The page is the app's own page.html with pages/app_probe.js added, and the backend the app's own with
backends/app_probe_backend.py around it: a test can then read the page (`App.js`) while every key and
click is a real X event from xdotool, landing where the user's would."""
import json
import os
import re
import subprocess

from hostlib import DEFAULT_TIMEOUT, E2E, SOURCE, Host, wait_for, xdotool

APP = os.path.join(SOURCE, "app")
PROBE_BACKEND = os.path.join(E2E, "backends", "app_probe_backend.py")
PROBE_SCRIPT = os.path.join(E2E, "pages", "app_probe.js")
HELD_FFMPEG = os.path.join(E2E, "backends", "held_ffmpeg.py")


def holding(folder, source_name):
    """The environment in which jobs made from a source named `source_name` wait for the control
    folder's "release" file (see backends/held_ffmpeg.py)."""
    bin_dir = os.path.join(str(folder), "held-bin")
    os.makedirs(bin_dir, exist_ok=True)
    if not os.path.lexists(os.path.join(bin_dir, "ffmpeg")):
        os.symlink(HELD_FFMPEG, os.path.join(bin_dir, "ffmpeg"))
    return {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""), "VELLORA_HOLD_SOURCE": source_name}


# Another copy of the page (one with a fix taken out, to see a test fail on it) can be tried in its place.
PAGE = os.environ.get("VELLORA_APP_PAGE", os.path.join(APP, "page.html"))


def probe_page(folder, page=PAGE):
    """A copy of the page with the probe script added at its end."""
    with open(page, encoding="utf-8") as source:
        text = source.read()
    with open(PROBE_SCRIPT, encoding="utf-8") as source:
        probe = source.read()
    at = text.rindex("</body>")
    path = os.path.join(str(folder), "page-with-probe.html")
    with open(path, "w", encoding="utf-8") as out:
        out.write(text[:at] + "<script>\n" + probe + "</script>\n" + text[at:])
    return path


def make_clip(path, seconds=1, size="320x180", rate=25, timecode="10:00:00:00"):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=s={size}:r={rate}:d={seconds}", "-f", "lavfi", "-i", f"sine=d={seconds}",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-timecode", timecode, str(path)], check=True, timeout=DEFAULT_TIMEOUT)


class App:
    """The host running the bundled page with the probe, in a data folder that outlives one launch."""

    def __init__(self, tmp_path, data_dir, name="host", env=None):
        self.host = Host(tmp_path, page=probe_page(tmp_path), backend=PROBE_BACKEND, data_dir=data_dir, name=name,
                         env=env)
        self.offset = None  # screen position of the page's (0, 0)

    def launch(self):
        self.host.launch()
        self.window = self.host.window_id()
        self.wait(lambda: self.js("document.getElementById('message').textContent.startsWith('Ready')"
                                  " || document.getElementById('message').textContent.startsWith('Scann')"),
                  "the page to be ready")
        return self

    def stop(self):
        return self.host.stop()

    def js(self, code):
        return self.host.js(code)

    def wait(self, predicate, what, timeout=DEFAULT_TIMEOUT):
        def check():
            if self.host.process.poll() is not None:
                raise AssertionError(f"the host ended; {self.host.diagnosis()}")
            return predicate()
        return wait_for(check, timeout, what, interval=0.1)

    def wait_js(self, code, what):
        """Waits until the expression is truthy in the page and returns its value."""
        return self.wait(lambda: self.js(code), what)

    def status(self):
        return self.js("document.getElementById('message').textContent")

    # ---- the pointer ----
    def calibrate(self):
        """Finds where the page's (0, 0) is on the screen: moves the pointer to two points and reads where
        the page saw each; the two must agree."""
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window], check=True,
                                  capture_output=True, text=True, timeout=30).stdout
        fields = dict(line.split("=", 1) for line in geometry.split())
        x, y = int(fields["X"]) + 100, int(fields["Y"]) + 150
        xdotool("mousemove", str(x), str(y))
        self.js("window.probeMouse = null, addEventListener('mousemove', (e) => { window.probeMouse = [e.clientX, e.clientY]; }), null")
        # A busy machine can deliver the move that came before a probe after it, so the page's last point
        # may be an older one: probe again, at new points, until two in a row agree.
        tried = []
        for attempt in range(6):
            offsets = []
            for dx, dy in ((13 + 7 * attempt, 9 + 5 * attempt), (40 + 7 * attempt, 31 + 5 * attempt)):
                last = self.js("window.probeMouse")
                xdotool("mousemove", str(x + dx), str(y + dy))
                seen = self.wait(lambda: (lambda m: m if m and m != last else None)(self.js("window.probeMouse")),
                                 "the page to see the pointer")
                offsets.append((x + dx - seen[0], y + dy - seen[1]))
            if offsets[0] == offsets[1]:
                self.offset = offsets[0]
                return
            tried.append(offsets)
        raise AssertionError(f"the page saw the pointer move differently: {tried}")

    def centre(self, selector):
        """The screen point at the middle of the first element matching `selector`, which must be in view."""
        rect = self.js("(() => { const r = document.querySelector(%s).getBoundingClientRect(); "
                       "return [r.left, r.top, r.width, r.height]; })()" % json.dumps(selector))
        assert rect[2] > 0 and rect[3] > 0, f"{selector} is not shown"
        if self.offset is None:
            self.calibrate()
        return round(self.offset[0] + rect[0] + rect[2] / 2), round(self.offset[1] + rect[1] + rect[3] / 2)

    def click(self, selector, times=1):
        x, y = self.centre(selector)
        xdotool("mousemove", str(x), str(y))
        xdotool("click", "--repeat", str(times), "--delay", "90", "1")
        return x, y

    def settle(self):
        """Returns once the page has handled every key and click sent so far and the backend has answered
        every request the page made for them: X delivers input in order, so once a marker key has reached
        the page the earlier events have too, and the backend answers requests in order."""
        self.js("window.probeKeys = [], addEventListener('keyup', (e) => window.probeKeys.push(e.key)), null")
        xdotool("key", "Shift_L")
        self.wait(lambda: "Shift" in (self.js("window.probeKeys") or []), "the marker key to reach the page")
        self.js("null")

    def keys(self, *names):
        xdotool("key", *names)

    def type(self, text):
        xdotool("type", "--delay", "2", text)

    # ---- the screen ----
    def screenshot(self, path):
        """A PNG of the window as it is."""
        raw = str(path) + ".xwd"
        subprocess.run(["xwd", "-id", self.window, "-silent", "-out", raw], check=True, timeout=60)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "xwd_pipe", "-i", raw, str(path)],
                       check=True, timeout=60)
        os.unlink(raw)
        return path

    def resize(self, width, height):
        xdotool("windowsize", self.window, str(width), str(height))
        self.wait(lambda: self.js("[innerWidth, innerHeight]")[0] <= width, f"the window to be {width}x{height}")


def backend_log(app):
    try:
        with open(os.path.join(app.host.data_dir, "backend.log"), encoding="utf-8", errors="replace") as source:
            return source.read()
    except FileNotFoundError:
        return ""


def page_notes(app, pattern):
    return re.findall(pattern, backend_log(app), re.M)
