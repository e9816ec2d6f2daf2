"""Runs the real host binary for end-to-end tests and steers the driver page through the real bridge.

Every test gets its own data directory, HOME, XDG folders and control folder under pytest's tmp_path,
so hosts never share a lock, a log or a remembered folder.
"""
import json
import os
import re
import signal
import subprocess
import time
import uuid

from desktop import visible_windows, windows, xdotool  # noqa: F401 (visible_windows and xdotool are for the tests)

HOST = os.environ.get("KORVANE_HOST", os.path.join(os.path.dirname(__file__), "../../build/KorvaneHost"))
SOURCE = os.environ.get("VELLORA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
E2E = os.path.join(SOURCE, "tests", "e2e")
PYTHON = "/usr/bin/python3"
DRIVER_PAGE = os.path.join(E2E, "pages", "driver.html")
DRIVER_BACKEND = os.path.join(E2E, "backends", "driver_backend.py")
# Only a bound that stops a hung test: every wait ends as soon as what it waits for is seen.
DEFAULT_TIMEOUT = 120.0


def wait_for(predicate, timeout=DEFAULT_TIMEOUT, what="condition", interval=0.02):
    """Polls until predicate() returns something truthy and returns it; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def wait_for_progress(measure, goal, stall=DEFAULT_TIMEOUT, what="progress", interval=0.05):
    """Polls measure() until it reaches goal; fails only when it has not moved for `stall` seconds,
    so a long run of steps is never cut short by a machine that is merely slow."""
    last = measure()
    moved = time.monotonic()
    while last != goal:
        time.sleep(interval)
        value = measure()
        if value != last:
            last, moved = value, time.monotonic()
        elif time.monotonic() - moved > stall:
            raise AssertionError(f"{what} stopped at {last!r} of {goal!r} for {stall:.0f} s")
    return last


# A line that GLib, GTK or WebKit write through GLib's logging: "(prog:pid): Domain-LEVEL **: ..."
# ("**" only for warnings and worse).
# They depend on the desktop the host runs in (an accessibility bus still starting, a missing theme),
# not on the host, so tests that compare output exactly set them aside first.
TOOLKIT_LINE = re.compile(r"^\([^():\s]*:\d+\): [\w.-]+-(?:ERROR|CRITICAL|WARNING|Message|INFO|DEBUG)(?: \*\*)?: ")


def host_output(text):
    """`text` without the toolkit's own log lines; the host's lines stay exactly as written."""
    if text is None:
        return None
    return "".join(line for line in text.splitlines(keepends=True) if not TOOLKIT_LINE.match(line))


def read_jsonl(file_path):
    """The complete lines of a file another process appends to: a last line still being written
    (no line feed yet) is left for the next read."""
    try:
        with open(file_path, encoding="utf-8") as source:
            return [json.loads(line) for line in source if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


def log_messages(data_dir):
    """The host log's messages, without their date stamps."""
    try:
        with open(os.path.join(data_dir, "host.log"), encoding="utf-8", errors="replace") as source:
            return [line.rstrip("\n")[26:] for line in source]
    except FileNotFoundError:
        return []


class Host:
    def __init__(self, tmp_path, page=DRIVER_PAGE, backend=DRIVER_BACKEND, data_dir=None, env=None, name="host"):
        self.root = tmp_path
        self.page = page
        self.backend = backend
        self.data_dir = str(data_dir or tmp_path / f"{name}-data")
        self.ctl = str(tmp_path / f"{name}-ctl")
        os.makedirs(self.ctl, exist_ok=True)
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_CACHE_HOME": str(home / "cache"),
            "VELLORA_TEST_CTL": self.ctl,
        })
        self.env.update(env or {})
        self.process = None
        self.stdout = None

    # ---- the process ----
    def launch(self, prefix=(), python=PYTHON):
        """Starts the host (through a command prefix that execs it, keeping its pid, when given).
        Its standard output and error go to files, so a chatty host or engine never blocks on a pipe."""
        self.stdout_path = os.path.join(str(self.root), f"{os.path.basename(self.data_dir)}.stdout")
        self.stderr_path = os.path.join(str(self.root), f"{os.path.basename(self.data_dir)}.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([*prefix, HOST, python, self.backend, self.page, self.data_dir],
                                            env=self.env, stdout=out, stderr=err)
        return self

    def start(self, wait_token=True):
        self.launch()
        if wait_token:
            self.wait_report(lambda r: r.get("event") == "token", what="the token to reach the page")
        return self

    def captured_output(self):
        """What the host has written so far to its standard output and error."""
        def read(path):
            try:
                with open(path, encoding="utf-8", errors="replace") as source:
                    return source.read()
            except (OSError, TypeError):
                return ""
        return read(getattr(self, "stdout_path", None)), read(getattr(self, "stderr_path", None))

    def diagnosis(self):
        state = "running" if self.process and self.process.poll() is None else f"ended with {self.process.returncode}"
        out, err = self.captured_output()
        return f"host {state}; log: {self.log()}; stdout: {out[-2000:]!r}; stderr: {err[-4000:]!r}"

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"host did not exit in time; {self.diagnosis()}")
        out, err = self.captured_output()
        self.stdout, self.stderr = host_output(out), host_output(err)
        return self.process.returncode

    def signal(self, signo=signal.SIGTERM):
        self.process.send_signal(signo)

    def stop(self):
        """Ends the host the orderly way (SIGTERM) and returns its exit status."""
        if self.process and self.process.poll() is None:
            self.signal(signal.SIGTERM)
            return self.wait_exit()
        return self.process.returncode if self.process else None

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    @property
    def pid(self):
        return self.process.pid

    def descriptors_on(self, path):
        """How many of the host's open descriptors refer to the file at path."""
        target, count = os.path.realpath(path), 0
        folder = f"/proc/{self.pid}/fd"
        for name in os.listdir(folder):
            try:
                count += os.readlink(os.path.join(folder, name)) == target
            except OSError:
                pass  # closed while we looked
        return count

    def socket_descriptors(self):
        """How many of the host's open descriptors are sockets."""
        count = 0
        folder = f"/proc/{self.pid}/fd"
        for name in os.listdir(folder):
            try:
                count += os.readlink(os.path.join(folder, name)).startswith("socket:")
            except OSError:
                pass  # closed while we looked
        return count

    # ---- the log ----
    def log(self):
        return log_messages(self.data_dir)

    def wait_log(self, message, timeout=DEFAULT_TIMEOUT, count=1):
        return wait_for(lambda: self.log().count(message) >= count, timeout, f"log line {message!r}")

    # ---- the driver page ----
    def reports(self):
        return read_jsonl(os.path.join(self.ctl, "reports.jsonl"))

    def requests(self):
        return read_jsonl(os.path.join(self.ctl, "requests.jsonl"))

    def wait_report(self, predicate, timeout=DEFAULT_TIMEOUT, what="a report from the page"):
        def found():
            for entry in self.reports():
                if isinstance(entry, dict) and predicate(entry):
                    return entry
            return None
        return wait_for(found, timeout, what)

    def replies(self):
        return [r["reply"] for r in self.reports() if isinstance(r, dict) and r.get("event") == "reply"]

    def wait_reply(self, request_id, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits for `count` replies carrying request_id and returns them in arrival order."""
        def found():
            matching = [r for r in self.replies() if isinstance(r, dict) and r.get("request_id") == request_id]
            return matching if len(matching) >= count else None
        return wait_for(found, timeout, f"{count} replies to {request_id}")

    def post_js(self, code):
        """Queues a script for the page; returns its command id."""
        command_id = uuid.uuid4().hex
        with open(os.path.join(self.ctl, "commands.jsonl"), "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": command_id, "code": code}) + "\n")
        return command_id

    def js(self, code, timeout=DEFAULT_TIMEOUT):
        """Runs a script (an expression, awaited when it is a promise) in the page and returns its value."""
        command_id = self.post_js(code)
        outcome = self.wait_report(lambda r: r.get("event") == "js" and r.get("id") == command_id, timeout,
                                   f"script {code[:60]!r}")
        if "error" in outcome:
            raise AssertionError(f"script failed in the page: {outcome['error']}")
        return outcome.get("result")

    def send(self, request):
        """Posts one bridge request from the page's main frame, with the page's token."""
        self.js(f"send({json.dumps(request)}), null")

    def write_ctl(self, name, value):
        with open(os.path.join(self.ctl, name), "w", encoding="utf-8") as out:
            json.dump(value, out)

    # ---- the window ----
    def window_id(self, timeout=DEFAULT_TIMEOUT):
        def find():
            if self.process.poll() is not None:
                raise AssertionError(f"the host ended before its window showed; {self.diagnosis()}")
            ids = windows(self.pid, "Vellora")
            return ids[0] if ids else None
        try:
            return wait_for(find, timeout, "the host window")
        except AssertionError as error:
            if "timed out" in str(error):
                raise AssertionError(f"{error}; {self.diagnosis()}") from None
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

