#!/usr/bin/python3
"""Runs the Vellora backend script and watches over it.

usage: supervisor.py <backend script> [backend arguments...]

The backend runs with the same interpreter, in a process group of its own. Request lines from
our standard input go to the backend's standard input and its reply lines come back on our
standard output unchanged; nothing else is ever written to standard output.

When our standard input ends (the host asks us to stop), or SIGTERM or SIGHUP reaches us (a logout,
a closed terminal, a signal to the host's process group), the backend is stopped in order: end of
its input, a grace period, SIGTERM to its group, then SIGKILL to what is left. When the backend
ends on its own, what it left behind in its group is stopped the same way. Either way the
shutdown report {"backend_returncode": N, "survivors": [...], "killed": [...]} is written atomically
to $QUARN_SUPERVISOR_REPORT before we exit: "killed" lists the processes of the group that outlived
SIGTERM and were sent SIGKILL, "survivors" those still alive after SIGKILL had its time to take
effect (none, unless one is stuck in the kernel).
"""

import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vellora_app import files  # noqa: E402  (the app's one atomic writer)

GRACE_AFTER_EOF = 3.0  # seconds the backend has to end after its input closed
GRACE_AFTER_TERM = 2.0  # seconds the group has after SIGTERM
GRACE_AFTER_KILL = 5.0  # seconds at most for SIGKILL to take effect (the wait ends once it has)
REPLY_DRAIN = 1.0  # seconds for the backend's last replies to reach the host
POLL = 0.05
CANNOT_START = 127  # the report's exit code when the backend could not be started at all, as a shell says


def log(message):
    try:
        sys.stderr.write("supervisor: %s\n" % message)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def group_members(pgid):
    """Processes of the group, alive and not zombies: list of (pid, command line)."""
    members = []
    try:
        entries = os.listdir("/proc")
    except OSError:
        return members
    for entry in entries:
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                stat = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        # Fields after the command name, which is in parentheses and may hold anything.
        rest = stat[stat.rfind(")") + 2:].split()
        if len(rest) < 3:
            continue
        state, pgrp = rest[0], int(rest[2])
        if pgrp != pgid or state in ("Z", "X"):
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            cmdline = ""
        members.append((pid, cmdline))
    return members


def signal_group(pgid, signo):
    try:
        os.killpg(pgid, signo)
    except (ProcessLookupError, PermissionError):
        pass


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(POLL)


def write_report(returncode, survivors, killed=()):
    path = os.environ.get("QUARN_SUPERVISOR_REPORT")
    if not path:
        return
    report = {"backend_returncode": returncode, "survivors": list(survivors), "killed": list(killed)}
    try:
        files.write_json(path, report)
    except (OSError, ValueError) as error:
        log("cannot write the shutdown report: %s" % error)


class Supervisor:
    def __init__(self):
        self.proc = None
        self.pgid = None
        self.event = threading.Event()
        self.input_ended = False
        self.stop_signal = None

    def start(self, backend, arguments):
        self.proc = subprocess.Popen(
            [sys.executable, backend] + arguments,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            start_new_session=True,  # its own session and process group, led by the backend
        )
        self.pgid = self.proc.pid

    def request_stop(self, signo, frame=None):
        self.stop_signal = signo
        self.event.set()

    def relay_requests(self):
        source = sys.stdin.buffer
        while True:
            try:
                line = source.readline()
            except (OSError, ValueError):
                line = b""
            if not line:
                break
            try:
                self.proc.stdin.write(line)
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError, ValueError):
                # The backend is gone; keep reading so that the end of our input is still seen.
                pass
        self.input_ended = True
        self.event.set()

    def relay_replies(self):
        out = sys.stdout.buffer
        while True:
            try:
                line = self.proc.stdout.readline()
            except (OSError, ValueError):
                line = b""
            if not line:
                break
            try:
                out.write(line)
                out.flush()
            except (BrokenPipeError, OSError, ValueError):
                pass

    def watch_backend(self):
        self.proc.wait()
        self.event.set()

    def close_backend_input(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError, ValueError):
            pass

    def stop_group(self, grace):
        """Stops the backend (given `grace` to end after its input closed) and its group."""
        self.close_backend_input()
        wait_until(lambda: self.proc.poll() is not None, grace)
        if self.proc.poll() is None or group_members(self.pgid):
            signal_group(self.pgid, signal.SIGTERM)
            wait_until(lambda: self.proc.poll() is not None and not group_members(self.pgid), GRACE_AFTER_TERM)
        killed, survivors = [], []
        left = group_members(self.pgid)
        if left or self.proc.poll() is None:
            killed = [{"pid": pid, "cmdline": cmdline} for pid, cmdline in left]
            log("SIGKILL to %d process(es) that outlived SIGTERM" % len(killed))
            signal_group(self.pgid, signal.SIGKILL)
            # The report says what was really left, so it waits for the kill to be reaped.
            wait_until(lambda: self.proc.poll() is not None and not group_members(self.pgid), GRACE_AFTER_KILL)
            survivors = [{"pid": pid, "cmdline": cmdline} for pid, cmdline in group_members(self.pgid)]
        returncode = self.proc.poll()
        if returncode is None:
            log("the backend outlived SIGKILL")
            returncode = -signal.SIGKILL
            if not any(entry["pid"] == self.proc.pid for entry in survivors):
                survivors.append({"pid": self.proc.pid, "cmdline": "backend"})
        return returncode, survivors, killed

    def run(self):
        threads = {}
        for target in (self.relay_requests, self.relay_replies, self.watch_backend):
            threads[target.__name__] = threading.Thread(target=target, daemon=True)
            threads[target.__name__].start()
        while not self.event.wait(0.5):
            pass
        if self.stop_signal is not None:
            log("%s received: stopping the backend" % signal.Signals(self.stop_signal).name)
        if self.input_ended or self.stop_signal is not None:
            returncode, survivors, killed = self.stop_group(GRACE_AFTER_EOF)
            status = 0
        else:
            log("backend ended on its own with %s" % self.proc.returncode)
            returncode, survivors, killed = self.stop_group(0)
            status = 1
        # Replies the backend wrote before it ended still reach the host.
        threads["relay_replies"].join(REPLY_DRAIN)
        write_report(returncode, survivors, killed)
        return status


def main(argv):
    if len(argv) < 2:
        log("usage: supervisor.py <backend script> [arguments...]")
        return 2
    supervisor = Supervisor()
    # Before the backend starts: a SIGTERM or SIGHUP that comes while it starts is a request to stop
    # it in order, not the end of us with the backend left running. (A handler is not inherited: the
    # backend starts with the default disposition.)
    signal.signal(signal.SIGTERM, supervisor.request_stop)
    signal.signal(signal.SIGHUP, supervisor.request_stop)
    # The host starts us with both held, so that one sent to its group while we start waits for the
    # handlers; it is taken here. The backend then starts with them unblocked.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGHUP})
    try:
        supervisor.start(argv[1], argv[2:])
    except OSError as error:
        log("cannot start the backend: %s" % error)
        write_report(CANNOT_START, [])
        return 1
    # Ctrl+C in a terminal reaches the host too; the end of our input then stops us in order. (Set
    # after the backend started, so that it does not inherit the disposition: an ignored signal is.)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    return supervisor.run()


if __name__ == "__main__":
    code = main(sys.argv)
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    os._exit(code)
