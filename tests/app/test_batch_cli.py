"""The batch command line (`python3 -m vellora_app`) as a script runs it: a real process over a card
shaped like camera media, its exit status, its JSON, its messages, and Ctrl-C in the middle of a job."""
import datetime
import json
import os
import pty
import signal
import subprocess
import time

import pytest

from conftest import PYTHON, SOURCE, TIMEOUT, ffmpeg, ffprobe, make_clip

APP = os.path.join(SOURCE, "app")
PROFILES = [
    {"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast"},
    {"name": "Tiny dailies", "kind": "dailies", "width": 160, "height": 90, "codec": "h264", "preset": "ultrafast",
     "slate_seconds": 0.5},
    {"name": "Slow", "kind": "proxy", "width": 1280, "height": 720, "codec": "h264", "preset": "slow"},
]


def batch(*args, env=None, **options):
    return subprocess.run([PYTHON, "-m", "vellora_app", *args], cwd=APP, capture_output=True, timeout=TIMEOUT,
                          env=env, **options)


@pytest.fixture(scope="module")
def profiles_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("profiles") / "profiles.json"
    path.write_text(json.dumps(PROFILES))
    return str(path)


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    """Two card folders that name their first clip alike, a '%' in a name, and a broken clip."""
    root = tmp_path_factory.mktemp("card")
    for folder, timecode in (("A001", "01:00:00:00"), ("B001", "02:00:00:00")):
        (root / folder).mkdir()
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x90:r=24000/1001:d=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-timecode", timecode, "-metadata:s:v:0", "reel_name=" + folder,
               str(root / folder / "C001.mov"))
    make_clip(root / "B001" / "TAKE 100%.mov", seconds=1)
    (root / "B001" / "C002.mov").write_bytes(b"\x00\x00\x00\x14ftypqt  " + os.urandom(3000))
    (root / "B001" / "notes.txt").write_text("not a clip")
    return root


def test_proxies_mirror_the_source_folders_and_a_failure_is_named(card, profiles_file, tmp_path):
    done = batch("proxies", "--profile", "Tiny", "--output", str(tmp_path), "--profiles", profiles_file, "--json",
                 str(card))
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    clips = {os.path.relpath(c["source"], card): c for c in report["clips"]}
    assert sorted(clips) == ["A001/C001.mov", "B001/C001.mov", "B001/C002.mov", "B001/TAKE 100%.mov"]
    for rel in ("A001/C001.mov", "B001/C001.mov", "B001/TAKE 100%.mov"):
        assert clips[rel]["status"] == "done" and clips[rel]["error"] is None
        assert clips[rel]["output"] == str(tmp_path / rel), "the path below the SOURCE folder is kept"
    for folder in ("A001", "B001"):
        tmcd = next(s for s in ffprobe(tmp_path / folder / "C001.mov")["streams"] if s.get("codec_tag_string") == "tmcd")
        assert tmcd["tags"]["reel_name"] == folder
    broken = clips["B001/C002.mov"]
    assert broken["status"] == "failed" and broken["output"] is None and "Invalid data" in broken["error"]
    assert "B001/C002.mov" in done.stderr.decode() and "Invalid data" in done.stderr.decode()
    assert (report["made"], report["failed"]) == (3, 1)
    made = sorted(os.path.relpath(os.path.join(d, n), tmp_path) for d, _, names in os.walk(tmp_path)
                  for n in names if ".vellora" not in d)
    reports = sorted(os.path.basename(p) for p in report["reports"].values())
    assert made == reports + ["A001/C001.mov", "B001/C001.mov", "B001/TAKE 100%.mov"], "no partial file is left"


def test_clips_named_one_by_one_all_made_print_plain_lines(card, profiles_file, tmp_path):
    sources = [str(card / "A001" / "C001.mov"), str(card / "B001" / "TAKE 100%.mov")]
    done = batch("proxies", "--profile", "Tiny", "--output", str(tmp_path), "--profiles", profiles_file, *sources)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    # Clips are made side by side: each is said as it finishes, in whatever order that is.
    assert sorted(lines[:2]) == sorted("made %s -> %s" % (s, tmp_path / os.path.basename(s)) for s in sources)
    assert lines[-1] == "2 of 2 made in %s" % tmp_path
    assert "\r" not in done.stderr.decode(), "no progress bar when not on a terminal"


def test_dailies_make_one_movie_of_every_clip(card, profiles_file, tmp_path):
    sources = [str(card / "A001" / "C001.mov"), str(card / "B001" / "C001.mov")]
    done = batch("dailies", "--profile", "Tiny dailies", "--output", str(tmp_path), "--profiles", profiles_file,
                 "--json", *sources)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    movie = report["clips"][0]["output"]
    assert [c["status"] for c in report["clips"]] == ["done", "done"] and report["clips"][1]["output"] == movie
    assert float(ffprobe(movie)["format"]["duration"]) == pytest.approx(2 * 1.5, abs=0.3)


@pytest.mark.parametrize("args, says", [
    ("proxies --profile Nope --output OUT CARD", "no proxy profile named 'Nope'"),
    ("proxies --profile Tiny_dailies --output OUT CARD", "no proxy profile named"),
    ("dailies --profile Tiny --output OUT CARD", "no dailies profile named"),
    ("proxies --profile Tiny --output /nonexistent/out CARD", "not a writable folder"),
    ("proxies --profile Tiny --output OUT /nonexistent/card", "no such source"),
    ("proxies --profile Tiny --output OUT EMPTY", "no clips in"),
    ("proxies --output OUT CARD", "the following arguments are required: --profile"),
    ("proxies --profile Tiny CARD", "the following arguments are required: --output"),
    ("transcode", "invalid choice"),
])
def test_usage_errors_exit_2_and_write_nothing(card, profiles_file, tmp_path, args, says):
    out, empty = tmp_path / "out", tmp_path / "empty"
    out.mkdir()
    empty.mkdir()
    places = {"OUT": str(out), "CARD": str(card / "A001"), "EMPTY": str(empty), "Tiny_dailies": "Tiny dailies"}
    words = [places.get(w, w) for w in args.split()]
    done = batch(*words, *(["--profiles", profiles_file] if words[0] != "transcode" else []))
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert says in done.stderr.decode()
    assert os.listdir(out) == []


def test_profiles_come_from_the_app_s_profiles_file_by_default(tmp_path):
    data = tmp_path / "data"
    env = dict(os.environ, XDG_DATA_HOME=str(data))
    listed = batch("profiles", env=env)
    assert listed.returncode == 0
    assert [line.split("\t")[0] for line in listed.stdout.decode().splitlines()] == [
        "H.264 720p", "H.264 720p burn-in", "H.264 1080p", "ProRes Proxy 1080p", "ProRes 422 LT 1080p",
        "DNxHR LB 1080p", "Dailies 720p"]
    (data / "Vellora").mkdir(parents=True)
    (data / "Vellora" / "backend-profiles.json").write_text(json.dumps(PROFILES[:2]))
    listed = batch("profiles", "--json", env=env)
    assert [(p["name"], p["kind"]) for p in json.loads(listed.stdout)["profiles"]] == [
        ("Tiny", "proxy"), ("Tiny dailies", "dailies")]
    (data / "Vellora" / "backend-profiles.json").write_text("{not json")
    broken = batch("profiles", env=env)
    assert broken.returncode == 2 and "cannot be read" in broken.stderr.decode()


def children_named(pid, name):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except (OSError, IndexError):
            continue
        if fields[1] == str(pid) and comm == name:
            found.append(int(entry))
    return found


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


@pytest.fixture(scope="module")
def long_card(tmp_path_factory):
    source = tmp_path_factory.mktemp("long")
    for name in ("LONG1.mov", "LONG2.mov", "LONG3.mov"):
        make_clip(source / name, seconds=30, size="320x180")
    return source


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_a_stopped_batch_ends_every_ffmpeg_and_leaves_no_partial_file(profiles_file, long_card, tmp_path, signo):
    source = long_card
    out = tmp_path / "out"
    out.mkdir()
    # Standard error on a terminal: the progress bar is drawn there.
    leader, follower = pty.openpty()
    process = subprocess.Popen([PYTHON, "-m", "vellora_app", "proxies", "--profile", "Slow", "--output", str(out),
                                "--profiles", profiles_file, str(source)], cwd=APP, stdout=subprocess.PIPE,
                               stderr=follower)
    os.close(follower)
    try:
        wait_for(lambda: any(".partial." in n for n in os.listdir(out)), "a proxy to be under way")
        ffmpegs = children_named(process.pid, "ffmpeg")
        assert ffmpegs
        bar = b""
        while b"%" not in bar:
            bar += os.read(leader, 4096)
        assert b"\r[" in bar
        process.send_signal(signo)
        assert process.wait(timeout=TIMEOUT) == 130
    finally:
        if process.poll() is None:
            process.kill()
        os.close(leader)
    wait_for(lambda: not any(os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z"
                             for pid in ffmpegs), "ffmpeg to end")
    assert [n for n in os.listdir(out) if n != ".vellora"] == [], "neither a partial nor a final file is left"


def test_a_batch_never_takes_the_run_folder_of_one_started_in_the_same_second(card, profiles_file, tmp_path):
    # A run is named by its start, to the second: every name a run started in the next half minute could
    # get is already another run's.
    runs = tmp_path / ".vellora" / "runs"
    runs.mkdir(parents=True)
    now = datetime.datetime.now()
    taken = [(now + datetime.timedelta(seconds=s)).strftime("%Y-%m-%d-%H%M%S") + "-proxies-tiny" for s in range(30)]
    for name in taken:
        (runs / name).mkdir()
        (runs / name / "manifest.json").write_text("another run's")
    done = batch("proxies", "--profile", "Tiny", "--output", str(tmp_path), "--profiles", profiles_file, "--json",
                 str(card / "A001"))
    assert done.returncode == 0, done.stderr
    run_dir = json.loads(done.stdout)["run_dir"]
    assert os.path.basename(run_dir)[:-2] in taken and run_dir.endswith("-2")
    assert [(runs / n / "manifest.json").read_text() for n in taken] == ["another run's"] * len(taken)
