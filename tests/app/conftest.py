"""The bundled backend as the host runs it: a child process spoken to one JSON line at a time, on tiny
clips made here with ffmpeg's lavfi sources."""
import json
import os
import shutil
import subprocess
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VELLORA_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BACKEND = os.path.join(SOURCE, "app", "backend_prod.py")
PYTHON = "/usr/bin/python3"
# Only stops a hung test; every wait returns as soon as what it waits for is seen.
TIMEOUT = 120.0
MAX_REPLY_BYTES = 2097152
GUARDED = ({"ok": False, "error": "internal error"}, {"ok": False, "error": "reply too large"})
# A small proxy profile keeps the encodes quick; the defaults are tested for what they offer.
TEST_PROFILES = [
    {"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast"},
    {"name": "Tiny burn-in", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast",
     "burn_in": True},
    {"name": "Tiny dailies", "kind": "dailies", "width": 160, "height": 90, "codec": "h264", "preset": "ultrafast",
     "slate_seconds": 1},
]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   capture_output=True, timeout=TIMEOUT)


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", str(path)],
                         check=True, capture_output=True, timeout=TIMEOUT).stdout
    return json.loads(out)


def make_clip(path, seconds=1.5, size="160x90", rate=25, timecode=None, audio=False, encoder=("-c:v", "libx264",
              "-preset", "ultrafast")):
    args = ["-f", "lavfi", "-i", f"testsrc2=s={size}:r={rate}:d={seconds}"]
    if audio:
        args += ["-f", "lavfi", "-i", f"sine=f=440:sample_rate=48000:d={seconds}"]
    args += [*encoder, "-pix_fmt", "yuv420p"]
    if audio:
        args += ["-c:a", "aac"]
    if timecode:
        args += ["-timecode", timecode]
    ffmpeg(*args, str(path))


@pytest.fixture(scope="session")
def card(tmp_path_factory):
    """A camera card: clips in nested folders, one with audio, one broken, one non-clip file."""
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    root = tmp_path_factory.mktemp("card")
    (root / "A001" / "CLIPS").mkdir(parents=True)
    (root / "B002").mkdir()
    make_clip(root / "A001" / "CLIPS" / "A001C001.mov", timecode="01:00:00:00")
    make_clip(root / "A001" / "CLIPS" / "A001C002.mov", seconds=2, timecode="01:00:10:12", audio=True)
    make_clip(root / "B002" / "B002C001.mp4", size="96x54", rate=30)
    (root / "B002" / "B002C002.mov").write_bytes(b"\x00\x00\x00\x14ftypqt  " + os.urandom(3000))
    (root / "A001" / "notes.txt").write_text("reel notes")
    (root / "A001" / ".hidden.mov").write_bytes(b"")
    return root


class Backend:
    """The backend child, as the host runs it, minus the supervisor (whose own tests cover it)."""

    def __init__(self, tmp_path, profiles=TEST_PROFILES):
        self.data = tmp_path / "data"
        self.data.mkdir(exist_ok=True)
        self.output = tmp_path / "output"
        self.output.mkdir(exist_ok=True)
        self.runs = tmp_path / "runs"
        self.runs.mkdir(exist_ok=True)
        if profiles is not None:
            (self.data / "profiles.json").write_text(json.dumps(profiles))
        self.stderr = open(self.data / "backend.log", "ab")
        self.process = subprocess.Popen(
            [PYTHON, BACKEND, "--settings", str(self.data / "settings.json"), "--profiles",
             str(self.data / "profiles.json"), "--recent", str(self.data / "recent.json")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        self.longest = 0

    def send(self, message):
        """One request line, one reply line; each request is timed against the host's deadline."""
        started = time.monotonic()
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        took = time.monotonic() - started
        assert line.endswith(b"\n"), f"no reply to {message}; log: {self.log()}"
        assert len(line) - 1 <= MAX_REPLY_BYTES
        assert took < 20, f"{message} took {took:.1f} s"
        self.longest = max(self.longest, took)
        reply = json.loads(line, parse_constant=lambda name: pytest.fail(f"{name} in a reply"))
        # The backend's last guard swaps a reply it cannot send for one of these: never a good answer.
        assert reply not in GUARDED, f"{message} was answered {reply}; log: {self.log()[-2000:]}"
        return reply

    def call(self, action, **payload):
        return self.send({"kind": "renderer", "request": {"action": action, "payload": payload}})

    def grant(self, output=None, runs=None):
        reply = self.send({"kind": "grant", "payload": {"output_dir": str(output or self.output),
                                                         "run_root": str(runs or self.runs)}})
        assert reply["ok"], reply
        return reply

    def resolve(self, media_id):
        return self.send({"kind": "media_resolve", "payload": {"id": media_id}})

    def log(self):
        return (self.data / "backend.log").read_text(errors="replace")

    def wait(self, predicate, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; log: {self.log()[-3000:]}")
            time.sleep(0.05)

    def scan(self, path):
        """Scans a folder and follows the scan to its end; returns the last reply with every clip."""
        reply = self.call("scan", path=str(path))
        if "scan" not in reply:
            return reply
        clips = []
        while True:
            clips += reply.get("clips", [])
            if reply.get("done") and reply.get("next") is None:
                reply["clips"] = clips
                return reply
            offset = len(clips)
            reply = self.wait(lambda: (lambda r: r if (r.get("done") or len(r.get("clips", [])) > 0
                                                       or not r.get("ok", True)) else None)(
                self.call("scan_result", scan=reply["scan"], offset=offset)), f"scan of {path}")

    def job(self, job_id):
        state = self.call("state")
        return next((j for j in state["jobs"] if j["job"] == job_id), None)

    def wait_job(self, job_id, statuses=("done", "failed", "cancelled")):
        return self.wait(lambda: (lambda j: j if j and j["status"] in statuses else None)(self.job(job_id)),
                         f"job {job_id} to reach {statuses}")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        return self.process.returncode


@pytest.fixture
def backend(tmp_path):
    b = Backend(tmp_path)
    yield b
    b.close()


@pytest.fixture
def granted(backend):
    backend.grant()
    return backend


@pytest.fixture
def scanned(granted, card):
    reply = granted.scan(card)
    assert reply["ok"], reply
    granted.clips = {c["name"]: c for c in reply["clips"]}
    return granted
