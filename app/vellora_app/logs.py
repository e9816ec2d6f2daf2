"""The backend's log: its standard error, which the host appends to backend.log. The host never trims
that file, so the backend keeps it bounded: a file grown past FILE_MOST is cut to its last KEEP bytes
when a backend starts, and one launch writes at most SESSION_MOST bytes."""

import os
import stat
import threading

FILE_MOST = 8 * 1024 * 1024
KEEP = 1024 * 1024
SESSION_MOST = 2 * 1024 * 1024


def trim(fd, most=FILE_MOST, keep=KEEP):
    """Cuts the log file behind `fd` to its last `keep` bytes when it is larger than `most`. The file is
    open for appending, so writers that share it go on writing at its new end."""
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size <= most:
            return False
        # Our standard error may be open for writing only: read it through a descriptor of our own.
        with open("/proc/self/fd/%d" % fd, "rb") as f:
            f.seek(info.st_size - keep)
            tail = f.read(keep)
        tail = tail[tail.find(b"\n") + 1:]  # from a whole line on
        os.ftruncate(fd, 0)
        os.write(fd, b"backend: the log was cut to its last %d bytes\n" % len(tail) + tail)
        return True
    except OSError:
        return False


class Log:
    def __init__(self, stream, most=SESSION_MOST):
        self.stream = stream
        self.left = most
        self.lock = threading.Lock()

    def __call__(self, message):
        line = "backend: %s\n" % message
        with self.lock:
            if self.left <= 0:
                return
            self.left -= len(line)
            if self.left <= 0:
                line = "backend: this launch has written all it may to the log; later lines are dropped\n"
            try:
                self.stream.write(line)
                self.stream.flush()
            except (OSError, ValueError):
                pass
