"""The shutdown sequence through the real binary: SIGTERM with the bundled supervisor and backend, the
alert after a backend that dies, and a backend that cannot be started."""
import json
import os
import signal

from desktop import DialogDriver, focus_state, windows
from hostlib import DEFAULT_TIMEOUT, E2E, SOURCE, Host, wait_for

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
        assert json.load(report) == {"backend_returncode": 0, "survivors": []}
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

