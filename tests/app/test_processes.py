"""Children started through processes.py, with setpriv setting their parent-death signal and without it
(a system where setpriv is missing falls back to a hook between fork and exec)."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import PYTHON, SOURCE, TIMEOUT

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import processes  # noqa: E402

# A process that starts `sleep` the way the app starts ffmpeg, says the child's pid, then waits.
PARENT = """
import sys, time
sys.path.insert(0, sys.argv[1])
from vellora_app import processes
if sys.argv[2] == "hook":
    processes.SETPRIV = None
child = processes.Handle().start(["sleep", "600"])
print(child.pid, flush=True)
time.sleep(600)
"""


def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"


def wait_until(condition, what):
    end = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.01)


@pytest.mark.parametrize("how", ["setpriv", "hook"])
def test_a_child_ends_when_its_parent_is_killed_outright(how):
    parent = subprocess.Popen([PYTHON, "-c", PARENT, os.path.join(SOURCE, "app"), how], stdout=subprocess.PIPE,
                              text=True)
    try:
        child = int(parent.stdout.readline())
        wait_until(lambda: open("/proc/%d/cmdline" % child, "rb").read().split(b"\0")[0].endswith(b"sleep"),
                   "the child runs sleep itself, not a wrapper")
        assert state(child) in ("S", "R")
        parent.send_signal(signal.SIGKILL)
        parent.wait(TIMEOUT)
        wait_until(lambda: state(child) in ("gone", "Z", "X"), "the child to end with its parent")
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait()


@pytest.mark.parametrize("how", ["setpriv", "hook"])
def test_a_program_that_cannot_run_is_an_os_error(tmp_path, monkeypatch, how):
    if how == "hook":
        monkeypatch.setattr(processes, "SETPRIV", None)
    plain = tmp_path / "not-a-program"
    plain.write_text("data\n")
    with pytest.raises(FileNotFoundError):
        processes.Handle().start(["vellora-no-such-program"])
    with pytest.raises(PermissionError):
        processes.Handle().start([str(plain)])
    code, out, _ = processes.run(["printf", "%s|", "a b", "--pdeathsig", "-", "*"], TIMEOUT)
    assert (code, out) == (0, b"a b|--pdeathsig|-|*|"), "arguments reach the program as they were given"
