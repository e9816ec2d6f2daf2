"""What was done to some files, by anyone, seen through inotify: opens and reads.

The tests use it to tell who stalled a custom-scheme fetch. The host answers a media request before
it reads the file's first piece (the response goes to the web view, then the body), so a read of the
file during the fetch means the host had answered; a fetch that then never settles in the page was
stalled by the web engine, not by the host."""
import ctypes
import os
import struct

IN_ACCESS, IN_OPEN, IN_Q_OVERFLOW = 0x1, 0x20, 0x4000


class FileWatch:
    """Keeps every open and read of the watched files (or of files in watched folders) in order."""

    def __init__(self, paths=()):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.names = {}
        self.events = []  # ("open" | "read" | "overflow", path)
        for path in paths:
            self.add(path)

    def add(self, path):
        path = os.path.realpath(path)
        wd = self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN | IN_ACCESS)
        if wd < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
        self.names[wd] = path

    def read(self):
        """Every event so far (the kernel's queue drained into the list)."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.events
            offset = 0
            while offset < len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
                offset += 16 + length
                what = "overflow" if mask & IN_Q_OVERFLOW else ("open" if mask & IN_OPEN else "read")
                self.events.append((what, os.path.join(self.names.get(wd, "?"), name) if name
                                    else self.names.get(wd, "?")))

    def mark(self):
        """A point in the events to ask `since` about later."""
        return len(self.read())

    def since(self, mark, path):
        """What was done to path after mark: a set of "open" and "read" ("overflow" when events were
        lost, so the answer cannot be trusted)."""
        path = os.path.realpath(path)
        events = self.read()[mark:]
        kinds = {what for what, where in events if where == path}
        if any(what == "overflow" for what, _ in events):
            kinds.add("overflow")
        return kinds

    def close(self):
        os.close(self.fd)
