"""The shutdown sequence through the real binary: SIGTERM with the bundled supervisor and backend, the
alert after a backend that dies, and a backend that cannot be started."""
import json
import os
import signal
import subprocess
import sys

import pytest

from desktop import DialogDriver, focus_state, windows
from hostlib import DEFAULT_TIMEOUT, E2E, PYTHON, SOURCE, Host, wait_for

APP = os.path.join(SOURCE, "app")
BUNDLED_PAGE = os.path.join(APP, "page.html")
BUNDLED_BACKEND = os.path.join(APP, "backend_prod.py")
DYING_BACKEND = os.path.join(E2E, "backends", "dying_backend.py")
ALERT_TITLE = "Vellora stopped"


def started(host):
    return any(line.startswith("backend started (supervisor pid ") for line in host.log())


def alerts(host):
    return windows(host.pid, ALERT_TITLE)


def dismiss(host):
    """Presses Return in the alert once a widget in it has the keyboard focus."""
    dialog = DialogDriver(host.pid, ALERT_TITLE, DEFAULT_TIMEOUT)
    dialog.focused()
    dialog.key("Return")
    try:
        wait_for(lambda: host.process.poll() is not None, what="the host to end")
    except AssertionError:
        raise AssertionError(f"the alert was not dismissed; {focus_state(host.pid, ALERT_TITLE)}; "
                             f"{host.diagnosis()}") from None


def test_sigterm_twice_runs_one_orderly_shutdown_with_the_bundled_backend(tmp_path):
    host = Host(tmp_path, page=BUNDLED_PAGE, backend=BUNDLED_BACKEND)
    try:
        host.start(wait_token=False)
        host.window_id()
        wait_for(lambda: started(host), what="the backend to start")
        host.signal(signal.SIGTERM)
        host.signal(signal.SIGTERM)
        assert host.wait_exit() == 0
    finally:
        host.kill()
    log = host.log()
    assert log.count("shutdown: SIGTERM") == 1
    tail = log[log.index("shutdown: SIGTERM"):]
    assert tail == ["shutdown: SIGTERM", "supervisor shutdown report: survivors=0", "shutdown complete"]
    assert not any(line.startswith("supervisor did not exit") for line in log)


def test_sighup_to_the_whole_group_stops_host_supervisor_and_backend_in_order(tmp_path):
    # As when the terminal the host was started from closes: every process of its group gets SIGHUP.
    host = Host(tmp_path, page=BUNDLED_PAGE, backend=BUNDLED_BACKEND)
    try:
        host.launch(prefix=("setsid",))
        host.window_id()
        wait_for(lambda: started(host), what="the backend to start")
        os.killpg(host.pid, signal.SIGHUP)
        assert host.wait_exit() == 0
    finally:
        host.kill()
    log = host.log()
    tail = log[log.index("shutdown: SIGHUP"):]
    assert tail == ["shutdown: SIGHUP", "supervisor shutdown report: survivors=0", "shutdown complete"]
    with open(os.path.join(host.data_dir, "supervisor-shutdown.json"), encoding="utf-8") as report:
        assert json.load(report) == {"backend_returncode": 0, "survivors": [], "killed": []}
    with open(os.path.join(host.data_dir, "backend.log"), encoding="utf-8", errors="replace") as backend_log:
        assert "supervisor: SIGHUP received: stopping the backend" in backend_log.read()


def test_backend_that_dies_is_reported_in_an_alert_and_ends_the_host_with_1(tmp_path):
    host = Host(tmp_path, backend=DYING_BACKEND)
    try:
        host.start(wait_token=False)
        host.window_id()
        wait_for(lambda: started(host), what="the backend to start")
        open(os.path.join(host.ctl, "die"), "w").close()
        expected = "backend stopped unexpectedly (supervisor status 1) Backend exit code: 3."
        wait_for(lambda: expected in host.log(), what="the unexpected end")
        wait_for(lambda: alerts(host), what="the alert")
        assert host.process.poll() is None, "the host waits for the alert to be dismissed"
        dismiss(host)
        assert host.wait_exit() == 1
    finally:
        host.kill()
    log = host.log()
    assert log.index(expected) < log.index("shutdown: backend stopped unexpectedly")
    assert log[-1] == "shutdown complete"


def test_backend_that_cannot_be_executed_ends_start_up_with_1(tmp_path):
    interpreter = tmp_path / "python"
    interpreter.write_text("this is not a program\n")
    interpreter.chmod(0o755)
    host = Host(tmp_path)
    host.launch(python=str(interpreter))
    try:
        assert host.wait_exit() == 1
    finally:
        host.kill()
    assert host.stderr == "backend could not start; see host.log\n"
    assert "backend launch failed: Exec format error" in host.log()



# ---- a closed terminal during start-up, on a busy machine ----

DEAF_BACKEND = os.path.join(E2E, "backends", "deaf_backend.py")
LOADED_PAGE = os.path.join(E2E, "pages", "loaded.html")
ENGINE_HELPERS = ("bwrap", "xdg-dbus-proxy", "WebKitNetworkPr", "WebKitWebProces")


def group_commands(pgid):
    """The command names of the live processes of a process group."""
    names = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as source:
                stat = source.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if rest[0] not in ("Z", "X") and int(rest[2]) == pgid:
            names.append(name)
    return names


# Moments of start-up, in the order they come: each waits for its event, then the group gets SIGHUP.
STARTUP_MOMENTS = {
    "the backend started": lambda host: any(line.startswith("backend started") for line in host.log()),
    "the engine launches its first helper": lambda host: any(n in ENGINE_HELPERS for n in group_commands(host.pid)),
    "the web process is being launched": lambda host: "WebKitWebProces" in group_commands(host.pid),
    "the window appears": lambda host: windows(host.pid, "Vellora"),
    "the page's first script ran": lambda host: "refused: bridge token mismatch" in host.log(),
}


@pytest.fixture(scope="module")
def busy_cores():
    """Keeps every core busy, as a loaded machine would, for the tests that use it."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
    yield
    for spinner in spinners:
        spinner.kill()
        spinner.wait()


@pytest.mark.parametrize("run", range(4))
@pytest.mark.parametrize("moment", list(STARTUP_MOMENTS))
def test_sighup_to_the_group_at_any_moment_of_start_up_under_load_ends_in_order(tmp_path, busy_cores, moment, run):
    # The engine's helpers share the host's process group: a closed terminal signals them too, and one
    # cut down while it is being launched used to make the engine abort the host.
    host = Host(tmp_path, page=LOADED_PAGE, backend=DEAF_BACKEND)
    try:
        host.launch(prefix=("setsid",))
        wait_for(lambda: host.process.poll() is not None or STARTUP_MOMENTS[moment](host), what=moment)
        os.killpg(host.pid, signal.SIGHUP)
        status = host.wait_exit()
    finally:
        host.kill()
    assert status == 0, host.diagnosis()
    log = host.log()
    assert log[log.index("shutdown: SIGHUP"):] == [
        "shutdown: SIGHUP", "supervisor shutdown report: survivors=0", "shutdown complete"], host.diagnosis()
    with open(os.path.join(host.data_dir, "supervisor-shutdown.json"), encoding="utf-8") as source:
        report = json.load(source)
    assert report["survivors"] == []
    killed = [entry["cmdline"].split()[:2] for entry in report["killed"]]
    if os.path.exists(os.path.join(host.ctl, "deaf-ready")):
        # The deaf backend outlives its end of input and SIGTERM: killed, and reaped before the report.
        assert (killed, report["backend_returncode"]) == ([[PYTHON, DEAF_BACKEND]], -signal.SIGKILL)
    else:
        # The group's signal came while the backend was still being started (SIGHUP caught it between
        # the supervisor's fork and its own session) or its Python was starting (SIGTERM, before it could
        # ignore it): it ended by that signal and nothing was left to kill.
        assert killed == [] and report["backend_returncode"] in (-signal.SIGHUP, -signal.SIGTERM)
