"""Starting ffmpeg and ffprobe: every child dies with the thread that started it (so a backend killed
outright leaves no ffmpeg under init), and every one can be stopped from another thread.

The parent-death signal is set by util-linux's setpriv, which then runs the command: the child is
spawned without running Python between fork and exec, which let the backend spawn with vfork. A Python
hook there forces a full fork of the backend and copies its pages as the hook runs: about 17 ms a
child against 3 ms, which a card of a thousand clips pays twice per clip. The one thing the hook did
that setpriv does not is notice a parent killed in the millisecond before the signal was set; the
page's backend is covered there by the supervisor, which ends what its group leaves behind."""

import ctypes
import errno
import os
import shutil
import signal
import subprocess
import threading

PR_SET_PDEATHSIG = 1
SETPRIV = shutil.which("setpriv", path="/usr/bin:/bin")

try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
    _prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
except (OSError, AttributeError):
    _prctl = None


def _die_with(parent):
    def die_with_parent():
        # Runs in the child between fork and exec: system calls only, nothing that takes a lock. A parent
        # that died before the call was made is never signalled for: the child sees it gone and stops.
        if _prctl is not None:
            _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(127)
    return die_with_parent


def _spawn(command, options):
    if SETPRIV is None:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, preexec_fn=_die_with(os.getpid()), **options)
    # Found here, so that a missing program is an OSError as it would be without setpriv in between.
    program = shutil.which(command[0])
    if program is None:
        code = errno.EACCES if os.path.exists(command[0]) else errno.ENOENT
        raise OSError(code, os.strerror(code), command[0])
    return subprocess.Popen([SETPRIV, "--pdeathsig", "KILL", "--", program, *command[1:]],
                            stdin=subprocess.DEVNULL, **options)


class Stopped(Exception):
    """The handle was stopped before the child could start."""


class Handle:
    """The child a task or a probe runs now, so that another thread can stop it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.proc = None
        self.stopped = False

    def start(self, command, **options):
        """Popen of `command`; Stopped if stop() came first. OSError when it cannot run."""
        with self.lock:
            if self.stopped:
                raise Stopped()
            self.proc = _spawn(command, options)
            return self.proc

    def stop(self):
        with self.lock:
            self.stopped = True
            proc = self.proc
        if proc is not None and proc.poll() is None:
            try:
                proc.kill()
            except OSError:
                pass


class Group:
    """Handles that end together: every probe of the scans, stopped when the backend closes."""

    def __init__(self):
        self.lock = threading.Lock()
        self.handles = set()
        self.closed = False

    def handle(self):
        handle = Handle()
        with self.lock:
            if self.closed:
                handle.stopped = True
            self.handles.add(handle)
        return handle

    def release(self, handle):
        with self.lock:
            self.handles.discard(handle)

    def stop_all(self):
        with self.lock:
            self.closed = True
            handles = list(self.handles)
        for handle in handles:
            handle.stop()


def run(command, timeout, handle=None, cwd=None):
    """(returncode, stdout, stderr) of a short command; returncode None when it took too long or was
    stopped. Raises OSError when it cannot run."""
    handle = handle or Handle()
    try:
        proc = handle.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
    except Stopped:
        return None, b"", b""
    try:
        out, err = proc.communicate(timeout=timeout)
        code = None if handle.stopped else proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        code = None
    return code, out, err
