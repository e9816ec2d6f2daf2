"""The installed tree: `cmake --install` of the suite's build folder into a temporary prefix, then the
files, the desktop metadata, the installed host and the launcher `vellora`, run from that prefix.

The prefix holds a space and the launcher is also started through a symbolic link from elsewhere, so
a launcher that splits paths or looks for the tree next to the link fails here. Runs that need a
window share one X display and session bus of their own (tests/e2e/desktop.py); the Wayland run has a
headless Weston of its own.
"""
import configparser
import gzip
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.environ.get("VELLORA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("VELLORA_BUILD_DIR", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import hostlib  # noqa: E402
from desktop import Session  # noqa: E402
from hostlib import DEFAULT_TIMEOUT, Host, host_output, log_messages, wait_for  # noqa: E402

USAGE = "usage: KorvaneHost <python> <backend_prod.py> <page.html> <data dir>\n"
LAUNCHER_USAGE = "usage: vellora [data directory]\n"
PYTHON = "/usr/bin/python3"


class Tree:
    def __init__(self, prefix):
        self.prefix = str(prefix)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    @property
    def host(self):
        return self.path("lib/vellora/KorvaneHost")

    @property
    def launcher(self):
        return self.path("bin/vellora")

    @property
    def app(self):
        return self.path("share/vellora/app")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("install") / "a prefix"
    result = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], capture_output=True, text=True,
                            timeout=DEFAULT_TIMEOUT)
    assert result.returncode == 0, f"cmake --install {BUILD} failed:\n{result.stdout}\n{result.stderr}"
    return Tree(prefix)


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    session = Session(tmp_path_factory.mktemp("desktop")).start()
    saved = dict(os.environ)
    session.apply(os.environ)
    yield session
    os.environ.clear()
    os.environ.update(saved)
    session.stop()


def png_size(path):
    with open(path, "rb") as source:
        head = source.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


def desktop_entry(tree):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(tree.path("share/applications/vellora.desktop"), encoding="utf-8")
    return parser["Desktop Entry"]


# What must be there, and what kind of file each is.
EXPECTED = [
    ("bin/vellora", "executable"),
    ("bin/vellora-batch", "executable"),
    ("bin/vellora-worker", "executable"),
    ("share/vellora/app/vellora-worker", "executable"),
    ("lib/vellora/KorvaneHost", "executable"),
    ("lib/vellora/webext/libquarnwebext.so", "file"),
    ("share/vellora/app/page.html", "file"),
    ("share/vellora/app/backend_prod.py", "file"),
    ("share/vellora/app/supervisor.py", "file"),
    ("share/vellora/resources/Vellora.icns", "file"),
    ("share/applications/vellora.desktop", "file"),
    ("share/icons/hicolor/scalable/apps/vellora.svg", "file"),
    ("share/icons/hicolor/128x128/apps/vellora.png", "png 128"),
    ("share/icons/hicolor/256x256/apps/vellora.png", "png 256"),
    ("share/metainfo/org.vellora.Vellora.metainfo.xml", "file"),
    ("share/man/man1/vellora.1.gz", "gzip"),
    ("share/man/man1/vellora-batch.1.gz", "gzip"),
    ("share/doc/vellora/copyright", "file"),
    ("share/doc/vellora/changelog.gz", "gzip"),
]


def test_tree_holds_every_file_in_its_place(tree):
    problems = []
    for relative, kind in EXPECTED:
        path = tree.path(relative)
        if not os.path.isfile(path):
            problems.append(f"{relative} missing")
        elif kind == "executable" and not os.access(path, os.X_OK):
            problems.append(f"{relative} not executable")
        elif kind.startswith("png") and png_size(path) != (int(kind.split()[1]),) * 2:
            problems.append(f"{relative} is {png_size(path)}")
        elif kind == "gzip":
            with gzip.open(path) as source:
                if not source.read():
                    problems.append(f"{relative} is empty")
    assert problems == []


def test_whole_bundled_app_is_installed_without_byte_code(tree):
    source_app = os.path.join(SOURCE, "app")
    wanted = {}
    for folder, folders, files in os.walk(source_app):
        folders[:] = [name for name in folders if name != "__pycache__"]
        for name in files:
            if name.endswith((".py", ".html")) or name == "vellora-worker":
                relative = os.path.relpath(os.path.join(folder, name), source_app)
                with open(os.path.join(folder, name), "rb") as source:
                    wanted[relative] = source.read()
    installed = {}
    for folder, folders, files in os.walk(tree.app):
        assert "__pycache__" not in folders, f"byte-code cache installed in {folder}"
        for name in files:
            relative = os.path.relpath(os.path.join(folder, name), tree.app)
            with open(os.path.join(folder, name), "rb") as source:
                installed[relative] = source.read()
    assert {"page.html", "backend_prod.py", "supervisor.py"} <= set(wanted)
    assert installed == wanted


@pytest.mark.parametrize("tool,relative", [
    (["desktop-file-validate"], "share/applications/vellora.desktop"),
    (["appstreamcli", "validate", "--no-net"], "share/metainfo/org.vellora.Vellora.metainfo.xml"),
])
def test_desktop_metadata_validates(tree, tool, relative):
    if shutil.which(tool[0]) is None:
        pytest.skip(f"{tool[0]} is not installed (tools/setup test installs it)")
    result = subprocess.run([*tool, tree.path(relative)], capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_desktop_entry_starts_the_launcher_and_names_the_installed_icon(tree):
    entry = desktop_entry(tree)
    assert entry["Exec"] == "vellora"
    assert entry["Categories"] == "AudioVideo;Video;"
    icon = entry["Icon"]
    assert os.path.isfile(tree.path(f"share/icons/hicolor/scalable/apps/{icon}.svg"))
    assert os.path.isfile(tree.path(f"share/icons/hicolor/256x256/apps/{icon}.png"))


def test_installed_host_prints_its_usage(tree):
    result = subprocess.run([tree.host], capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert (result.returncode, host_output(result.stderr), result.stdout) == (2, USAGE, "")


def run_launcher(launcher, args, env, cwd):
    result = subprocess.run([launcher, *args], capture_output=True, text=True, env=env, cwd=cwd,
                            timeout=DEFAULT_TIMEOUT)
    return result.returncode, host_output(result.stdout), host_output(result.stderr)


# Without a display the host ends with "cannot open the display" once it has checked the interpreter,
# backend, page and supervisor it was given and made the data directory: where that directory appears
# shows what the launcher passed.
@pytest.mark.parametrize("case,args,xdg_data_home,data_dir", [
    ("default", [], "xdg", "xdg/Vellora"),
    ("no XDG_DATA_HOME", [], None, "home/.local/share/Vellora"),
    ("relative XDG_DATA_HOME is ignored", [], "relative", "home/.local/share/Vellora"),
    ("data directory given", ["given data"], "xdg", "work/given data"),
])
@pytest.mark.parametrize("how", ["launcher", "symbolic link elsewhere"])
def test_launcher_gives_the_host_the_installed_app_and_the_data_directory(tree, tmp_path, how, case, args,
                                                                          xdg_data_home, data_dir):
    launcher = tree.launcher
    if how != "launcher":
        (tmp_path / "links").mkdir()
        launcher = str(tmp_path / "links" / "vellora")
        os.symlink(tree.launcher, launcher)
    (tmp_path / "work").mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
    env["HOME"] = str(tmp_path / "home")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    if xdg_data_home:
        env["XDG_DATA_HOME"] = xdg_data_home if xdg_data_home == "relative" else str(tmp_path / xdg_data_home)
    status, out, err = run_launcher(launcher, args, env, tmp_path / "work")
    assert (status, out, err) == (2, "", "cannot open the display\n"), case
    messages = log_messages(str(tmp_path / data_dir))
    assert messages and re.fullmatch(r"start pid \d+", messages[0]), (case, messages)
    assert not (tmp_path / "work" / "relative").exists()


@pytest.mark.parametrize("args,expected", [
    (["--help"], (0, LAUNCHER_USAGE, "")),
    (["-h"], (0, LAUNCHER_USAGE, "")),
    (["one", "two"], (2, "", LAUNCHER_USAGE)),
])
def test_launcher_usage(tree, tmp_path, args, expected):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = str(tmp_path)
    assert run_launcher(tree.launcher, args, env, tmp_path) == expected
    assert list(tmp_path.iterdir()) == []


def batch_env(tmp_path):
    """No display, and a decoy vellora_app both in the working folder and on PYTHONPATH: only the
    installed tree's may run."""
    for folder in ("work", "decoy"):
        (tmp_path / folder / "vellora_app").mkdir(parents=True)
        for name in ("__init__.py", "__main__.py"):
            (tmp_path / folder / "vellora_app" / name).write_text("raise SystemExit('decoy ran')\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "data"), PYTHONPATH=str(tmp_path / "decoy"))
    return env


def run_batch(batch, args, env, cwd):
    return subprocess.run([batch, *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=DEFAULT_TIMEOUT)


@pytest.mark.parametrize("how", ["installed", "symbolic link elsewhere"])
def test_vellora_batch_lists_the_profiles_with_the_installed_app(tree, tmp_path, how):
    batch = tree.path("bin/vellora-batch")
    if how != "installed":
        (tmp_path / "links").mkdir()
        batch = str(tmp_path / "links" / "vellora-batch")
        os.symlink(tree.path("bin/vellora-batch"), batch)
    result = run_batch(batch, ["profiles", "--json"], batch_env(tmp_path), tmp_path / "work")
    assert result.returncode == 0, result.stderr
    names = [p["name"] for p in json.loads(result.stdout)["profiles"]]
    assert {"H.264 720p", "ProRes Proxy 1080p", "DNxHR LB 1080p", "Dailies 720p"} <= set(names)
    assert [d for d, folders, _ in os.walk(tree.app) if "__pycache__" in folders] == []
    wrong = run_batch(batch, ["proxies"], batch_env(tmp_path / "again"), tmp_path / "work")
    assert wrong.returncode == 2 and wrong.stderr.startswith("usage: vellora-batch proxies")


def test_vellora_batch_makes_a_proxy_and_its_reports_from_the_installed_tree(tree, tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    env = batch_env(tmp_path)
    card, out = tmp_path / "card" / "A001", tmp_path / "out"
    card.mkdir(parents=True)
    out.mkdir()
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1",
                    "-c:v", "libx264", "-preset", "ultrafast", "-timecode", "01:00:00:00", str(card / "C001.mov")],
                   check=True, timeout=DEFAULT_TIMEOUT)
    profiles = tmp_path / "profiles.json"
    profiles.write_text(json.dumps([{"name": "Tiny", "kind": "proxy", "width": 128, "height": 72, "codec": "h264",
                                     "preset": "ultrafast"}]))
    result = run_batch(tree.path("bin/vellora-batch"), ["proxies", "--profile", "Tiny", "--output", str(out),
                                                        "--profiles", str(profiles), "--json", str(card.parent)],
                       env, tmp_path / "work")
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert [(c["status"], c["output"]) for c in summary["clips"]] == [("done", str(out / "A001" / "C001.mov"))]
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(out / "A001" / "C001.mov")],
                           capture_output=True, check=True, timeout=DEFAULT_TIMEOUT).stdout
    streams = json.loads(probe)["streams"]
    assert [(s["codec_name"], s["width"]) for s in streams if s["codec_type"] == "video"] == [("h264", 128)]
    assert all(os.path.isfile(p) for p in summary["reports"].values()) and len(summary["reports"]) == 3


def xprop(window, name):
    return subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True,
                          timeout=DEFAULT_TIMEOUT).stdout


def test_installed_host_finds_its_extension_and_reaches_the_page(tree, desktop, tmp_path, monkeypatch):
    """The installed host with the suite's driver page and backend: the token reaches the page only
    through the web process extension, which the host finds beside itself in the installed tree."""
    monkeypatch.setattr(hostlib, "HOST", tree.host)
    with Host(tmp_path) as host:
        host.start()
        host.send({"id": "installed-echo-1", "action": "echo", "payload": {"n": 1}})
        assert host.wait_reply("installed-echo-1")[0]["ok"] is True
        assert host.stop() == 0


def processes():
    """pid -> (parent pid, argument vector) of every process that can be read now."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as source:
                parent = int(source.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as source:
                argv = [part.decode("utf-8", "replace") for part in source.read().split(b"\0")[:-1]]
        except (OSError, IndexError, ValueError):
            continue  # ended while it was read
        found[int(name)] = (parent, argv)
    return found


def child_running(parent_pid, script):
    """The pid of a child of parent_pid that runs the Python script `script`, or None."""
    for pid, (parent, argv) in processes().items():
        if parent == parent_pid and argv[:2] == [PYTHON, script]:
            return pid
    return None


def test_launcher_starts_the_bundled_app_and_a_second_launch_raises_it(tree, desktop, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}  # as a user's would be
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(tmp_path / "xdg"), "XDG_CONFIG_HOME": str(home / "config"),
                "XDG_CACHE_HOME": str(home / "cache")})
    data = str(tmp_path / "xdg" / "Vellora")
    with open(tmp_path / "stdout", "wb") as out, open(tmp_path / "stderr", "wb") as err:
        first = subprocess.Popen([tree.launcher], env=env, stdout=out, stderr=err)
    try:
        def diagnosis():
            state = "running" if first.poll() is None else f"ended with {first.returncode}"
            return f"host {state}; log: {log_messages(data)}; stderr: {(tmp_path / 'stderr').read_text()[-4000:]!r}"

        # The launcher replaces itself with the host: same process, the installed tree's paths.
        expected = [tree.host, PYTHON, os.path.join(tree.app, "backend_prod.py"), os.path.join(tree.app, "page.html"),
                    data]
        wait_for(lambda: processes().get(first.pid, (0, []))[1] == expected,
                 what=f"the host's command line {expected}; {diagnosis()}")
        window = wait_for(lambda: hostlib.windows(first.pid, "Vellora"), what=f"the host window; {diagnosis()}")[0]
        # The desktop ties the window to its entry by class, and shows the icon installed under the
        # entry's icon name, found through the tree's own share folder.
        wm_class = re.findall(r'"([^"]*)"', xprop(window, "WM_CLASS"))
        assert wm_class and wm_class[-1] == desktop_entry(tree)["StartupWMClass"], wm_class
        wait_for(lambda: "_NET_WM_ICON(CARDINAL) = " in xprop(window, "_NET_WM_ICON"), what="the window's icon")
        # The supervisor runs the bundled backend with the interpreter it was started with.
        supervisor = wait_for(lambda: child_running(first.pid, os.path.join(tree.app, "supervisor.py")),
                              what=f"the installed supervisor; {diagnosis()}")
        wait_for(lambda: child_running(supervisor, os.path.join(tree.app, "backend_prod.py")),
                 what=f"the installed backend; {diagnosis()}")

        status, out_text, _ = run_launcher(tree.launcher, [], env, tmp_path)
        assert (status, out_text) == (0, f"already running (pid {first.pid}); raised\n")
        assert f"second launch: instance pid {first.pid} already running; raising it" in log_messages(data)
        assert first.poll() is None

        first.send_signal(signal.SIGTERM)
        assert first.wait(timeout=DEFAULT_TIMEOUT) == 0, diagnosis()
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    # Nothing written into the installed tree by the run; the app's byte-code is kept in the user's
    # cache folder, so the next launch does not compile it again.
    for folder, folders, files in os.walk(tree.app):
        assert "__pycache__" not in folders, folder
    cached = list((home / "cache" / "vellora" / "python").glob("**/vellora_app/engine.*.pyc"))
    assert cached and str(cached[0].parent).endswith(os.path.join(tree.app, "vellora_app")), cached


@pytest.fixture
def wayland(tmp_path):
    """A headless Weston compositor of this test's own: the name of its socket and its runtime folder."""
    if shutil.which("weston") is None:
        pytest.skip("weston is not installed (tools/setup test installs it)")
    # A short path: the socket's path must fit its length limit.
    runtime = tempfile.mkdtemp(prefix="vellora-wl-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"XDG_RUNTIME_DIR": runtime, "HOME": str(tmp_path)})
    with open(tmp_path / "weston.log", "wb") as log:
        compositor = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-vellora",
                                       "--idle-time=0", "--width=1920", "--height=1200"],
                                      env=env, stdout=log, stderr=log, start_new_session=True)
    try:
        def up():
            if compositor.poll() is not None:
                raise AssertionError(f"weston ended with {compositor.returncode}: "
                                     f"{(tmp_path / 'weston.log').read_text()[-2000:]}")
            return os.path.exists(os.path.join(runtime, "wayland-vellora"))
        wait_for(up, what="the compositor's socket")
        yield {"WAYLAND_DISPLAY": "wayland-vellora", "XDG_RUNTIME_DIR": runtime, "GDK_BACKEND": "wayland"}
    finally:
        os.killpg(compositor.pid, signal.SIGTERM)
        try:
            compositor.wait(timeout=DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(compositor.pid, signal.SIGKILL)
            compositor.wait()
        shutil.rmtree(runtime, ignore_errors=True)


# A ranged fetch() of a media URL from the page, through the loopback server the page script maps it to.
RANGED_FETCH_JS = """
(async function () {
    const response = await fetch(%s, { headers: { Range: "bytes=10-19" } });
    return { status: response.status, bytes: Array.from(new Uint8Array(await response.arrayBuffer())) };
})()
"""


def test_installed_host_under_wayland(tree, wayland, tmp_path, monkeypatch):
    """Start, page reached, a media fetch, a second launch that hands on its activation token, SIGTERM:
    the installed host on a Wayland compositor alone."""
    monkeypatch.setattr(hostlib, "HOST", tree.host)
    output = tmp_path / "output"
    output.mkdir()
    clip = bytes(range(256)) * 4
    (output / "clip.mov").write_bytes(clip)
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    clip_id = "p0123456789abcdef01234567"
    with Host(tmp_path, env=wayland, data_dir=data) as host:
        host.write_ctl("media.json", {clip_id: str(output / "clip.mov")})
        host.env.pop("DISPLAY", None)
        host.start()
        host.wait_log("remembered output folder re-granted at start")
        host.send({"id": "wayland-echo-1", "action": "echo", "payload": {}})
        assert host.wait_reply("wayland-echo-1")[0]["ok"] is True
        assert host.js(RANGED_FETCH_JS % json.dumps("quarnmedia://" + clip_id)) == {
            "status": 206, "bytes": list(clip[10:20])}
        second = subprocess.run([tree.host, PYTHON, host.backend, host.page, host.data_dir], capture_output=True,
                                text=True, env=dict(host.env, XDG_ACTIVATION_TOKEN="wayland-activation-1"),
                                timeout=DEFAULT_TIMEOUT)
        assert (second.returncode, second.stdout) == (0, f"already running (pid {host.pid}); raised\n")
        wait_for(lambda: not os.path.exists(os.path.join(host.data_dir, "host.raise-token")),
                 what="the running host to take the second launch's activation token")
        assert host.stop() == 0
