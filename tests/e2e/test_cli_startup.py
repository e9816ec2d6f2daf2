"""The command line, the data directory, the host log and the instance lock, through the real binary.

These runs have no display: a host that gets past the lock ends with "cannot open the display", which
is after the data directory, the log and the lock are in place, so all of those can be checked here.
"""
import fcntl
import os
import shutil
import stat
import subprocess

import pytest

from hostlib import DEFAULT_TIMEOUT, DRIVER_BACKEND, DRIVER_PAGE, HOST, PYTHON, host_output, log_messages, wait_for

USAGE = "usage: KorvaneHost <python> <backend_prod.py> <page.html> <data dir>\n"
MISSING = "missing python, backend, page or supervisor\n"


def run(args, cwd=None, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(env_extra or {})
    result = subprocess.run([HOST, *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=DEFAULT_TIMEOUT)
    return subprocess.CompletedProcess(result.args, result.returncode, host_output(result.stdout),
                                       host_output(result.stderr))


@pytest.mark.parametrize("args", [[], ["a", "b", "c"], ["a", "b", "c", "d", "e"]])
def test_wrong_argument_count_prints_usage_and_creates_nothing(tmp_path, args):
    result = run(args, cwd=tmp_path)
    assert (result.returncode, result.stderr, result.stdout) == (2, USAGE, "")
    assert list(tmp_path.iterdir()) == []


def make_app(tmp_path):
    app = tmp_path / "app"
    app.mkdir()
    (app / "backend.py").write_text("")
    (app / "supervisor.py").write_text("")
    (app / "page.html").write_text("<p>page</p>")
    not_executable = tmp_path / "python-not-executable"
    not_executable.write_text("")
    return app, not_executable


@pytest.mark.parametrize("case", ["python missing", "python not executable", "python is a folder",
                                  "backend missing", "page missing", "supervisor missing"])
def test_file_tests_fail_with_one_message(tmp_path, case):
    app, not_executable = make_app(tmp_path)
    python, backend, page = PYTHON, str(app / "backend.py"), str(app / "page.html")
    if case == "python missing":
        python = str(tmp_path / "nope")
    elif case == "python not executable":
        python = str(not_executable)
    elif case == "python is a folder":
        python = str(tmp_path)
    elif case == "backend missing":
        backend = str(app / "gone.py")
    elif case == "page missing":
        page = str(app / "gone.html")
    else:
        (app / "supervisor.py").unlink()
    data = tmp_path / "data"
    result = run([python, backend, page, str(data)])
    assert (result.returncode, result.stderr) == (2, MISSING)
    assert not data.exists()


def test_data_directory_that_is_a_file(tmp_path):
    data = tmp_path / "data"
    data.write_text("not a folder")
    result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
    assert (result.returncode, result.stderr) == (2, "data directory cannot be created\n")


def test_data_directory_created_0700_with_parents_and_log_0600(tmp_path):
    data = tmp_path / "a" / "b" / "data"
    result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
    assert result.returncode == 2  # no display here
    for folder in (tmp_path / "a", tmp_path / "a" / "b", data):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    log = data / "host.log"
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    lines = log.read_text().splitlines()
    assert len(lines) == 1
    # "YYYY-MM-DD HH:MM:SS +0000 start pid N"
    import re
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 start pid \d+", lines[0]), lines[0]
    assert stat.S_IMODE((data / "host.lock").stat().st_mode) == 0o600


def test_host_without_its_web_process_extension_ends_with_a_message(tmp_path):
    # An install that lost the extension folder beside the binary would show a page whose bridge does
    # nothing: the host says what is missing and ends instead.
    folder = tmp_path / "lib"
    folder.mkdir()
    copy = folder / "KorvaneHost"
    shutil.copy2(HOST, copy)
    data = tmp_path / "data"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([str(copy), PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)], capture_output=True,
                            text=True, env=env, timeout=DEFAULT_TIMEOUT)
    message = f"installation incomplete: {folder}/webext/libquarnwebext.so is missing"
    assert (result.returncode, host_output(result.stderr)) == (1, message + "\n")
    assert log_messages(str(data))[-1] == message


def test_existing_data_directory_keeps_its_mode_and_relative_and_tilde_paths(tmp_path):
    existing = tmp_path / "existing"
    existing.mkdir(mode=0o755)
    os.chmod(existing, 0o755)
    run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(existing)])
    assert stat.S_IMODE(existing.stat().st_mode) == 0o755
    assert (existing / "host.log").exists()

    work = tmp_path / "work"
    work.mkdir()
    run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, "rel/./data/"], cwd=work)
    assert (work / "rel" / "data" / "host.log").exists()

    home = tmp_path / "home"
    home.mkdir()
    run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, "~/tilde-data"], env_extra={"HOME": str(home)})
    assert (home / "tilde-data" / "host.log").exists()


def test_lock_file_that_cannot_be_opened(tmp_path):
    data = tmp_path / "data"
    (data / "host.lock").mkdir(parents=True)
    result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
    assert (result.returncode, result.stderr) == (2, "cannot open the instance lock\n")


class Holder:
    """Another process holding host.lock, as a running host would."""

    def __init__(self, data, content):
        data.mkdir(parents=True, exist_ok=True)
        self.path = data / "host.lock"
        self.path.write_bytes(content)
        self.file = open(self.path, "rb+")
        fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def close(self):
        self.file.close()


@pytest.mark.parametrize("content,pid", [
    (b"4242\n", 4242),
    (b"", 0),
    (b"  \t17abc\n", 17),
    (b"letters", 0),
    (b"-5\n", -5),
    # Only the first 31 bytes count: the digits after them are never read.
    (b" " * 29 + b"12" + b"34\n", 12),
])
def test_second_launch_reads_the_holders_pid_and_leaves_the_file(tmp_path, content, pid):
    data = tmp_path / "data"
    holder = Holder(data, content)
    try:
        result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
        expected_pid = pid
        assert result.returncode == 0
        assert result.stdout == f"already running (pid {expected_pid}); raised\n"
        assert result.stderr == ""
        assert log_messages(str(data)) == [f"second launch: instance pid {expected_pid} already running; raising it"]
        assert holder.path.read_bytes() == content
    finally:
        holder.close()


def test_stale_lock_file_does_not_block(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "host.lock").write_text("999999\nold junk that is longer than a pid\n")
    result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
    messages = log_messages(str(data))
    assert messages and messages[0].startswith("start pid ")
    pid = int(messages[0].split()[-1])
    assert (data / "host.lock").read_text() == f"{pid}\n"
    assert result.returncode == 2 and result.stderr == "cannot open the display\n"


@pytest.mark.parametrize("size,trimmed", [(524288, False), (524289, True)])
def test_log_trim_threshold(tmp_path, size, trimmed):
    data = tmp_path / "data"
    data.mkdir()
    log = data / "host.log"
    body = bytes((i % 26) + 97 for i in range(size))
    log.write_bytes(body)
    run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
    content = log.read_bytes()
    if trimmed:
        assert content.startswith(body[-262144:])
        rest = content[262144:]
    else:
        assert content.startswith(body)
        rest = content[size:]
    assert rest.endswith(b"\n") and b" start pid " in rest and rest.count(b"\n") == 1
    assert not (data / "host.log.tmp").exists()


def test_log_that_cannot_be_opened_loses_lines_silently(tmp_path):
    data = tmp_path / "data"
    (data / "host.log").mkdir(parents=True)
    result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
    assert result.returncode == 2 and result.stderr == "cannot open the display\n"


BYSTANDER = """
import signal, sys, time
seen = sys.argv[1]
signal.signal(signal.SIGUSR2, lambda *a: open(seen, "a").write("SIGUSR2\\n"))
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
open(seen, "a").write("ready\\n")
while True:
    time.sleep(1)
"""


def test_second_launch_never_signals_an_unrelated_process(tmp_path):
    data = tmp_path / "data"
    seen = tmp_path / "seen"
    bystander = subprocess.Popen([PYTHON, "-c", BYSTANDER, str(seen)])
    wait_for(lambda: seen.exists() and "ready" in seen.read_text(), what="the bystander")
    holder = Holder(data, f"{bystander.pid}\n".encode())
    try:
        result = run([PYTHON, DRIVER_BACKEND, DRIVER_PAGE, str(data)])
        assert (result.returncode, result.stdout) == (0, f"already running (pid {bystander.pid}); raised\n")
    finally:
        holder.close()
        # A pending SIGUSR2 would be handled before this SIGTERM (lower signals first).
        bystander.terminate()
        bystander.wait()
    assert seen.read_text() == "ready\n"
