"""The render farm: a real Dask scheduler and real vellora-worker processes on 127.0.0.1, with the shared
storage seen by the desktop and by the workers through two different links to one folder. Jobs go there
from the batch command line and from the page's backend; outputs are checked with ffprobe, processes
through /proc."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import PYTHON, SOURCE, TIMEOUT, Backend, ffprobe, make_clip

sys.path.insert(0, os.path.join(SOURCE, "app"))

APP = os.path.join(SOURCE, "app")
WORKER = os.path.join(APP, "vellora-worker")
PROFILES = [
    {"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264", "preset": "ultrafast"},
    {"name": "Tiny dailies", "kind": "dailies", "width": 160, "height": 90, "codec": "h264", "preset": "ultrafast",
     "slate_seconds": 0.5},
    # Slow enough that a task is seen running before it ends, on any machine.
    {"name": "Slow", "kind": "proxy", "width": 1280, "height": 720, "codec": "h264", "preset": "slow"},
]
VERSION = re.search(r'__version__ = "(.*)"', open(os.path.join(APP, "vellora_app", "__init__.py")).read()).group(1)
OTHER_VERSION = VERSION + "-older"
PARTIAL = re.compile(r"\..*\.partial(\.[0-9a-f]{8})?\.\w+")

pytestmark = pytest.mark.skipif(subprocess.run([PYTHON, "-c", "import distributed"], capture_output=True).returncode,
                                reason="Dask distributed missing: run tools/setup test")


def wait_for(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.02)


def processes_in(group):
    """(pid, command name) of every live process of a process group, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == group and fields[0] != "Z":
            found.append((int(entry), name))
    return found


class Farm:
    """A scheduler and vellora-worker processes, each in a process group of its own, all killed at the end."""

    def __init__(self, root, *options):
        self.root = root
        self.logs = root / "logs"
        self.logs.mkdir()
        self.storage = root / "storage"
        self.storage.mkdir()
        self.desktop, self.mount = root / "desktop", root / "farm"
        self.desktop.symlink_to(self.storage)
        self.mount.symlink_to(self.storage)
        self.procs, self.workers = [], {}  # name -> Popen of the vellora workers now running
        self.count = 0
        scheduler = self.start("scheduler", [PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                             "--port", "0", "--no-dashboard", *options],
                               # A task whose worker is lost three times fails, as the README's farm is set up.
                               DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="2")
        self.address = wait_for(lambda: (re.findall(r"Scheduler at:\s+(\w+://\S+)", self.log(scheduler)) or [None])[0],
                                "the scheduler's address")

    def log(self, name):
        return (self.logs / name).read_text(errors="replace")

    def start(self, name, command, **env):
        with open(self.logs / name, "wb") as log:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                    env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **env))
        self.procs.append(proc)
        return name

    def add_worker(self, plain=False, tool=WORKER, options=()):
        """A new vellora-worker (or a plain Dask worker) that has joined the scheduler; `tool` may be
        another version's."""
        self.count += 1
        name = "%s%d" % ("plain" if plain else "w" if tool == WORKER else "other", self.count)
        command = ["dask", "worker", self.address, "--name", name, "--nthreads", "1", "--no-dashboard",
                   "--no-nanny"] if plain else [tool, self.address, "--name", name, *options]
        self.start(name, command)
        joined = "Registered to" if plain else "%s joined" % name
        wait_for(lambda: joined in self.log(name), "worker %s to join" % name)
        if tool == WORKER and not plain:
            self.workers[name] = self.procs[-1]
        return name

    def ffmpeg_of(self):
        """(worker name, ffmpeg pid) for every ffmpeg a vellora worker runs now."""
        return [(name, pid) for name, proc in self.workers.items() for pid, command in processes_in(proc.pid)
                if command == "ffmpeg"]

    def kill(self, name):
        """SIGKILL to the worker process alone: what it started must end by itself."""
        proc = self.workers.pop(name)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        return proc.pid

    def close(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()


@pytest.fixture(scope="module")
def farm(tmp_path_factory):
    farm = Farm(tmp_path_factory.mktemp("farm"))
    try:
        farm.add_worker()
        farm.add_worker()
        # Joined, but never given a task: a plain Dask worker, and a vellora-worker of another version.
        farm.plain = farm.add_worker(plain=True)
        other = farm.root / "other-version"
        shutil.copytree(APP, other, ignore=shutil.ignore_patterns("__pycache__"))
        (other / "vellora_app" / "__init__.py").write_text('__version__ = "%s"\n' % OTHER_VERSION)
        farm.other = farm.add_worker(tool=str(other / "vellora-worker"))
        (farm.storage / "profiles.json").write_text(json.dumps(PROFILES))
        card = farm.storage / "card"
        (card / "A001").mkdir(parents=True)
        (card / "B002").mkdir()
        make_clip(card / "A001" / "A001C001.mov", seconds=1, timecode="01:00:00:00")
        make_clip(card / "A001" / "A001C002.mov", seconds=1, timecode="01:00:10:00", audio=True)
        make_clip(card / "B002" / "B002C001.mov", seconds=1, size="96x54", rate=30, timecode="02:00:00:00")
        make_clip(card / "B002" / "B002C002.mov", seconds=1, timecode="02:00:10:00")
        (farm.storage / "long").mkdir()
        make_clip(farm.storage / "long" / "L001.mov", seconds=2, size="320x180", timecode="03:00:00:00")
        yield farm
    finally:
        farm.close()


def keep_two_workers(farm):
    while len(farm.workers) < 2:
        farm.add_worker()


def batch(*args, **options):
    return subprocess.run([PYTHON, "-m", "vellora_app", *args], cwd=APP, capture_output=True, timeout=TIMEOUT,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), **options)


def on_farm(farm, *args):
    return ["--profiles", str(farm.storage / "profiles.json"), "--json", "--scheduler", farm.address,
            "--map", "%s=%s" % (farm.desktop, farm.mount), *args]


def shape(path):
    """What a proxy is as an editing system sees it: its streams and their lengths, the timecode, and a
    hash of every decoded picture and sound."""
    probe = ffprobe(path)
    streams = [(s["codec_type"], s.get("codec_name"), s.get("width"), s.get("height"), s.get("nb_frames"),
                s.get("channels"), (s.get("tags") or {}).get("timecode")) for s in probe["streams"]]
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path), "-map", "0:v",
                              "-map", "0:a?", "-f", "framemd5", "-"], check=True, capture_output=True,
                             timeout=TIMEOUT).stdout
    lines = [line for line in decoded.decode().splitlines() if not line.startswith("#")]
    return streams, round(float(probe["format"]["duration"]), 2), hashlib.sha256("\n".join(lines).encode()).hexdigest()


def leftovers(folder):
    return [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names if PARTIAL.fullmatch(n)]


@pytest.mark.parametrize("command, profile, made", [
    ("proxies", "Tiny", {"A001/A001C001.mov", "A001/A001C002.mov", "B002/B002C001.mov", "B002/B002C002.mov"}),
    ("dailies", "Tiny dailies", None),
])
def test_the_farm_makes_what_this_machine_makes_on_both_workers(farm, command, profile, made):
    outputs = {}
    for where, extra in (("local", ["--profiles", str(farm.storage / "profiles.json"), "--json"]),
                         ("farm", on_farm(farm))):
        out = farm.desktop / ("%s-%s" % (command, where))
        out.mkdir()
        done = batch(command, "--profile", profile, "--output", str(out), *extra, str(farm.desktop / "card"))
        assert done.returncode == 0, done.stderr
        outputs[where] = (out, json.loads(done.stdout), done.stderr.decode())
        assert leftovers(farm.storage) == []
    local, on = outputs["local"], outputs["farm"]
    assert "farm worker %s is not used: not started with vellora-worker" % farm.plain in on[2]
    assert re.search(r"farm worker %s is not used: runs %s-dask-\S+, this desktop %s-dask-"
                     % (farm.other, re.escape(OTHER_VERSION), re.escape(VERSION)), on[2])
    assert {c["worker"] for c in local[1]["clips"]} == {None}
    # Each clip was made on one of the two workers, and both took part.
    assert {c["worker"] for c in on[1]["clips"]} == set(farm.workers)
    if made is not None:
        assert {os.path.relpath(c["output"], os.path.realpath(on[0])) for c in on[1]["clips"]} == made
        for rel in made:
            assert shape(os.path.join(on[0], rel)) == shape(os.path.join(local[0], rel))
    else:
        assert shape(on[1]["outputs"][0]) == shape(local[1]["outputs"][0])
    manifest = json.loads(open(os.path.join(on[1]["run_dir"], "manifest.json")).read())
    assert {c["worker"] for c in manifest["clips"]} == set(farm.workers)
    assert "worker" not in json.loads(open(os.path.join(local[1]["run_dir"], "manifest.json")).read())["clips"][0]


def start_batch(farm, out, *args):
    out.mkdir()
    return subprocess.Popen([PYTHON, "-m", "vellora_app", "proxies", "--profile", "Slow", "--output", str(out),
                             *on_farm(farm, *args), str(farm.desktop / "long" / "L001.mov")], cwd=APP,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def running_attempt(farm, out):
    """(worker, ffmpeg pid) once a worker's ffmpeg has opened its partial file in `out`."""
    return wait_for(lambda: leftovers(out) and farm.ffmpeg_of() and farm.ffmpeg_of()[0], "an ffmpeg on a worker")


@pytest.mark.parametrize("losses, status", [(1, "done"), (3, "failed")])
def test_a_worker_killed_mid_task_leaves_no_ffmpeg_and_no_partial_file(farm, tmp_path, losses, status):
    out = farm.desktop / ("killed-%d" % losses)
    proc = start_batch(farm, out)
    try:
        lost = []
        for _ in range(losses):
            name, ffmpeg = running_attempt(farm, out)
            command = open("/proc/%d/cmdline" % ffmpeg, "rb").read().split(b"\0")
            assert str(farm.mount / "long" / "L001.mov").encode() in command, "the worker's own path"
            os.kill(ffmpeg, signal.SIGSTOP)  # held mid-way: it can only end with its worker
            lost.append((name, farm.kill(name)))
            keep_two_workers(farm)
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    report = json.loads(stdout)
    clip = report["clips"][0]
    assert clip["status"] == status, stderr
    if status == "done":
        assert proc.returncode == 0 and clip["worker"] in farm.workers and clip["worker"] != lost[0][0]
        assert float(ffprobe(clip["output"])["format"]["duration"]) == pytest.approx(2, abs=0.2)
    else:
        assert proc.returncode == 1
        assert "lost this clip's worker 3 times (the last: %s)" % lost[-1][0] in clip["error"]
        assert not os.path.exists(out / "L001.mov")
    for name, group in lost:
        wait_for(lambda: not processes_in(group), "every process of the killed %s to end" % name)
    assert leftovers(farm.storage) == []


def page_on_farm(farm, tmp_path, scheduler=None, mount=None, desktop=None):
    """The page's backend, its settings naming the farm, its output folder on the shared storage."""
    backend = Backend(tmp_path, profiles=PROFILES)
    out = farm.desktop / ("page-" + tmp_path.name)
    out.mkdir()
    backend.grant(output=out)
    reply = backend.call("farm_settings", scheduler=scheduler or farm.address,
                         mappings=[{"desktop": str(desktop or farm.desktop), "worker": str(mount or farm.mount)}])
    assert reply["ok"], reply
    backend.out = out
    return backend


def stop_by_page(farm, tmp_path):
    backend = page_on_farm(farm, tmp_path)
    try:
        clips = backend.scan(farm.desktop / "long")["clips"]
        started = backend.call("make_proxies", clips=[c["id"] for c in clips], profile="Slow")
        assert started["ok"], started
        running_attempt(farm, backend.out)
        assert backend.call("cancel", job=started["job"])["ok"]
        assert backend.wait_job(started["job"])["status"] == "cancelled"
    finally:
        assert backend.close() == 0
    return backend.out


def stop_by_ctrl_c(farm, tmp_path):
    out = farm.desktop / ("ctrl-c-" + tmp_path.name)
    proc = start_batch(farm, out)
    try:
        running_attempt(farm, out)
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, stderr
    return out


@pytest.mark.parametrize("stop", [stop_by_page, stop_by_ctrl_c])
def test_a_stopped_job_leaves_no_ffmpeg_and_no_file_on_the_farm(farm, tmp_path, stop):
    out = stop(farm, tmp_path)
    wait_for(lambda: not farm.ffmpeg_of(), "every worker's ffmpeg to end")
    made = [os.path.join(d, n) for d, _, names in os.walk(out) for n in names if n.endswith(".mov")]
    assert made == [] and leftovers(farm.storage) == []


def test_the_page_shows_the_farm_and_keeps_its_settings(farm, tmp_path):
    backend = page_on_farm(farm, tmp_path)
    try:
        state = backend.wait(lambda: (lambda s: s if s["connected"] else None)(backend.call("farm_state")),
                             "the farm to connect")
        workers = {w["name"]: w for w in state["workers"]}
        assert {n: (w["slots"], w["problem"]) for n, w in workers.items() if n in farm.workers} == \
            {n: (1, None) for n in farm.workers}
        assert workers[farm.plain]["problem"] == "not started with vellora-worker"
        assert workers[farm.other]["problem"].startswith("runs %s-dask-" % OTHER_VERSION)
        saved = json.loads((backend.data / "settings.json").read_text())["farm"]
        assert saved["scheduler"] == farm.address
        assert saved["mappings"] == [{"desktop": str(farm.desktop), "worker": str(farm.mount)}]
        bad = backend.call("farm_settings", scheduler=farm.address, mappings=[{"desktop": "relative", "worker": "/x"}])
        assert not bad["ok"] and "mappings[0].desktop" in bad["error"]
        assert json.loads((backend.data / "settings.json").read_text())["farm"] == saved, "a refused one is not kept"
    finally:
        backend.close()
    again = Backend(tmp_path, profiles=PROFILES)  # the next launch connects to the saved farm by itself
    try:
        state = again.wait(lambda: (lambda s: s if s["connected"] else None)(again.call("farm_state")),
                           "the saved farm to connect")
        assert state["scheduler"] == farm.address
    finally:
        again.close()


def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "tcp://127.0.0.1:%d" % s.getsockname()[1]


def refused_by_page(farm, tmp_path, scheduler, mount):
    desktop = mount and farm.desktop / "card" / "A001"
    backend = page_on_farm(farm, tmp_path, scheduler=scheduler, mount=mount, desktop=desktop)
    try:
        clips = backend.scan(farm.desktop / "card")["clips"]
        started = time.monotonic()
        reply = backend.call("make_proxies", clips=[c["id"] for c in clips], profile="Tiny")
        took = time.monotonic() - started
        assert not reply["ok"]
        assert backend.call("state")["jobs"] == []
        # The scan's thumbnails are there; no run folder and nothing made.
        return reply["error"], took, os.listdir(backend.runs) + [n for n in os.listdir(backend.out) if n != ".vellora"]
    finally:
        backend.close()


def refused_by_batch(farm, tmp_path, scheduler, mount):
    out = farm.desktop / ("refused-" + tmp_path.name)
    out.mkdir()
    args = ["--profiles", str(farm.storage / "profiles.json"), "--scheduler", scheduler,
            "--map", "%s=%s" % (mount and farm.desktop / "card" / "A001" or farm.desktop, mount or farm.mount)]
    started = time.monotonic()
    done = batch("proxies", "--profile", "Tiny", "--output", str(out), *args, str(farm.desktop / "card"))
    took = time.monotonic() - started
    assert done.returncode == (2 if mount else 1), done.stderr
    return done.stderr.decode(), took, os.listdir(out)


@pytest.mark.parametrize("front", [refused_by_page, refused_by_batch])
@pytest.mark.parametrize("fault", ["unreachable", "outside"])
def test_a_job_the_farm_cannot_take_is_refused_before_anything_runs(farm, tmp_path, front, fault):
    if fault == "unreachable":
        address = closed_port()
        error, took, written = front(farm, tmp_path, address, None)
        assert "The farm's scheduler at %s cannot be reached" % address in error
        assert took < 30, "refused within the client's connect timeout, not after it gave up retrying for long"
    else:
        # Only A001 is mapped: B002's clips are outside.
        error, took, written = front(farm, tmp_path, farm.address, farm.mount / "card" / "A001")
        assert re.search(r"B002C00\d\.mov \(.*\) is outside every farm path mapping", error), error
    assert written == []


@pytest.mark.parametrize("command", [
    ["-m", "vellora_app", "proxies", "--profile", "Tiny", "--output", "OUT", "CARD"],
    [os.path.join(APP, "backend_prod.py"), "--settings", "OUT/settings.json"],
])
def test_without_a_scheduler_nothing_of_dask_is_imported(farm, tmp_path, command):
    profiles = str(farm.storage / "profiles.json")
    args = [a.replace("OUT", str(tmp_path)).replace("CARD", str(farm.desktop / "card" / "A001")) for a in command]
    args += ["--profiles", profiles]
    done = subprocess.run([PYTHON, "-X", "importtime", *args], cwd=APP, input=b'{"kind":"renderer","request":'
                          b'{"action":"state"}}\n', capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr[-2000:]
    imported = {line.split("|")[-1].strip() for line in done.stderr.decode().splitlines() if "|" in line}
    assert "vellora_app.engine" in imported
    assert not {m for m in imported if m.split(".")[0] in ("distributed", "dask", "tornado")}


@pytest.mark.parametrize("lacks, says", [
    ("ffmpeg", "ffmpeg is not installed"),
    ("distributed", "Dask distributed is not installed; install the python3-distributed package"),
])
def test_a_worker_says_what_it_lacks(farm, tmp_path, lacks, says):
    env = dict(os.environ)
    if lacks == "ffmpeg":
        env["PATH"] = str(tmp_path)  # the interpreter is named by its full path; ffmpeg is not found
    else:
        (tmp_path / "distributed.py").write_text("raise ImportError('not here')\n")
        env["PYTHONPATH"] = str(tmp_path)
    done = subprocess.run([WORKER, farm.address, "--name", "lacking"], env=env, capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 1
    assert done.stderr.decode().startswith("vellora-worker: ") and says in done.stderr.decode()


def test_a_lost_scheduler_fails_the_unfinished_clips_with_that_reason(tmp_path):
    lone = Farm(tmp_path)  # a farm of its own: its scheduler is killed
    try:
        lone.add_worker()
        (lone.storage / "profiles.json").write_text(json.dumps(PROFILES))
        (lone.storage / "long").mkdir()
        for name in ("L001.mov", "L002.mov"):
            make_clip(lone.storage / "long" / name, seconds=2, size="320x180")
        out = lone.desktop / "out"
        out.mkdir()
        proc = subprocess.Popen([PYTHON, "-m", "vellora_app", "proxies", "--profile", "Slow", "--output", str(out),
                                 *on_farm(lone), str(lone.desktop / "long")], cwd=APP, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        try:
            running_attempt(lone, out)
            lone.procs[0].send_signal(signal.SIGKILL)
            stdout, stderr = proc.communicate(timeout=TIMEOUT)
        finally:
            proc.kill()
            proc.wait()
        assert proc.returncode == 1, stderr
        clips = json.loads(stdout)["clips"]
        assert [c["status"] for c in clips] == ["failed", "failed"]
        assert all("The farm's scheduler at %s was lost" % lone.address in c["error"] for c in clips)
        # The running attempt stops too, rather than land a file nobody will hear of.
        wait_for(lambda: not lone.ffmpeg_of(), "the worker's ffmpeg to end")
        assert [n for n in os.listdir(out) if n.endswith(".mov")] == [] and leftovers(lone.storage) == []
    finally:
        lone.close()


@pytest.mark.parametrize("pairs, path, worker", [
    ([("/Volumes/shared", "/mnt/shared")], "/Volumes/shared/day1/A001.mov", "/mnt/shared/day1/A001.mov"),
    ([("/Volumes/shared", "/mnt/shared")], "/Volumes/shared", "/mnt/shared"),
    ([("/Volumes/shared/", "/mnt/shared/")], "/Volumes/shared/A.mov", "/mnt/shared/A.mov"),
    ([("/Volumes/shared", "/mnt/shared")], "/Volumes/shared2/A.mov", None),  # a name that only starts alike
    ([("/Volumes/shared", "/mnt/shared")], "/Volumes/other/A.mov", None),
    ([("/Volumes/shared", "/mnt/a"), ("/Volumes/shared/day1", "/mnt/b")], "/Volumes/shared/day1/A.mov",
     "/mnt/b/A.mov"),  # the deeper mount wins, whatever the order given
    ([("/", "/net/desk")], "/home/ed/A.mov", "/net/desk/home/ed/A.mov"),
    ([], "/home/ed/A.mov", "/home/ed/A.mov"),  # no mapping: the workers see the desktop's paths
])
def test_a_path_mapping_moves_whole_folders_only(pairs, path, worker):
    from vellora_app import mounts
    paths = mounts.PathMap(pairs)
    assert paths.to_worker(path) == worker
    if worker is not None and pairs:
        assert paths.to_desktop(worker) == os.path.normpath(path)


def test_a_linked_desktop_mount_maps_by_its_real_path_too(farm):
    from vellora_app import mounts
    paths = mounts.PathMap([(str(farm.desktop), "/mnt/shared")])
    assert paths.to_worker(str(farm.storage / "card" / "A.mov")) == "/mnt/shared/card/A.mov"
    assert paths.to_worker(str(farm.desktop / "card" / "A.mov")) == "/mnt/shared/card/A.mov"


@pytest.mark.parametrize("text, says", [
    ("/Volumes/shared", "DESKTOP=WORKER"),
    ("shared=/mnt/shared", "desktop side of a path mapping must be an absolute path"),
    ("/Volumes/shared=mnt", "worker side of a path mapping must be an absolute path"),
])
def test_a_mapping_that_is_not_two_absolute_paths_is_refused(farm, tmp_path, text, says):
    out = tmp_path / "out"
    out.mkdir()
    done = batch("proxies", "--profile", "Tiny", "--output", str(out), "--profiles",
                 str(farm.storage / "profiles.json"), "--scheduler", farm.address, "--map", text,
                 str(farm.desktop / "card" / "A001"))
    assert done.returncode == 2 and says in done.stderr.decode()
    assert os.listdir(out) == []


def test_a_farm_behind_tls_is_reached_with_the_settings_security_section(tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("openssl missing: it makes the test's certificate")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=TIMEOUT)
    tls = ["--tls-ca-file", str(cert), "--tls-cert", str(cert), "--tls-key", str(key)]
    lone = Farm(tmp_path, "--protocol", "tls", *tls)
    try:
        name = lone.add_worker(options=tls)
        security = {"tls_ca_file": str(cert), "tls_client_cert": str(cert), "tls_client_key": str(key),
                    "require_encryption": True}
        for kept, connects in ((security, True), ({}, False)):
            home = tmp_path / ("desktop-%s" % connects)
            (home / "data").mkdir(parents=True)  # where Backend keeps its files
            settings = {"farm": {"scheduler": lone.address, "security": kept}}
            (home / "data" / "settings.json").write_text(json.dumps(settings))
            backend = Backend(home, profiles=PROFILES)
            try:
                state = backend.wait(lambda: (lambda s: None if s["connecting"] else s)(backend.call("farm_state")),
                                     "the farm's connection to be tried")
            finally:
                backend.close()
            assert state["connected"] is connects, state
            if connects:
                assert [(w["name"], w["slots"], w["problem"]) for w in state["workers"]] == [(name, 1, None)]
            else:
                assert "The farm's scheduler at %s cannot be reached" % lone.address in state["error"]
    finally:
        lone.close()
