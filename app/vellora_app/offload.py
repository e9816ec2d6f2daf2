"""A verified offload: every file of a source folder S copied to DEST/<name of S>/ on one to three
destinations, each copy proven identical to what was read, with an ASC MHL history in each copy.

The source is read once, a few MiB at a time, into a small pool of page-aligned buffers and hashed (xxh64)
as it is read; each buffer goes to one writer thread per destination through a small bounded queue, so
the slowest destination sets the pace and memory stays flat. A writer puts the file under a hidden
temporary name in the same folder with direct I/O (O_DIRECT: the copy goes to the disk without a second
copy through the page cache, which on a shared disk costs about as much as the write itself), flushes it,
and reads it back, again with direct I/O, so what is hashed is what the disk holds. File systems without
direct I/O get buffered writes and the page cache dropped before the read-back. Only a copy whose read-back
hash equals the source's is given its final name, and never over a file that is already there.

Resume: a file the destination's history records with the source's size and date, and which is there
with that size and date, is skipped. A file already under its final name that the history does not know
is hashed: identical, it is recorded; different, it is named as a failure and left alone. A stop leaves
at most a temporary file, which a rerun replaces.

Faults stay where they happen: a destination that fills up or goes away fails with that reason, for the
file being written and every later one, while the others go on; a source file that cannot be read is
named; nothing is written into the source except its own history when asked for."""

import dataclasses
import enum
import errno
import fcntl
import mmap
import os
import queue
import stat
import threading
import time

from . import files, mhl
from .grants import is_inside

CHUNK = 4 * 1024 * 1024
DEPTH = 4  # chunks a writer may lag behind the reader
ALIGN = 4096  # direct I/O wants offsets, lengths and buffers on a multiple of the device's block
DIRECT = getattr(os, "O_DIRECT", 0)
PART = ".vellora-part"
# Errors after which nothing more can be written to that destination.
LOST = {errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EROFS, errno.ENODEV, errno.ENXIO, errno.ESTALE,
        errno.ENOTCONN, errno.ENOENT}


class Outcome(str, enum.Enum):
    """What became of one file on one destination."""
    VERIFIED = "verified"  # copied (or found there) and read back identical to the source
    SKIPPED = "skipped"  # an earlier offload's history vouches for it
    FAILED = "failed"  # not copied, or not kept; the result's reason says why

    def __str__(self):
        return self.value


VERIFIED, SKIPPED, FAILED = Outcome.VERIFIED, Outcome.SKIPPED, Outcome.FAILED
ABORT = object()


class OffloadError(Exception):
    """The offload cannot start; the message says why."""


class Stopped(Exception):
    pass


@dataclasses.dataclass
class Item:
    """One source file: its path relative to the source (with `/`), size and modification time."""
    rel: str
    path: str
    size: int
    mtime_ns: int

    @property
    def mtime(self):
        return self.mtime_ns / 1e9


@dataclasses.dataclass
class Result:
    rel: str
    status: str
    reason: str = None


class Destination:
    def __init__(self, folder, name):
        self.folder = os.path.realpath(folder)
        self.root = os.path.join(self.folder, name)
        self.lost = None  # why nothing more can be written here
        self.history = None
        self.records = []  # what this run verified here, for its generation
        self.results = {}  # rel -> Result
        self.write = os.write  # a seam: tests fail a write at a chosen byte
        self.total = self.handled = 0  # bytes of the files to offload; of those settled
        self.written = self.read = 0  # bytes of the files in hand, written and read back
        self.lock = threading.Lock()  # the reader and two writers add to the counts
        self.inflight = []  # writers of this destination not known to have ended, oldest first
        self.generation = None
        self.history_error = None

    def count(self, written=0, read=0, handled=0):
        with self.lock:
            self.written += written
            self.read += read
            self.handled += handled

    @property
    def done(self):
        with self.lock:
            return self.handled + (self.written + self.read) // 2

    def make_room(self):
        """Waits until at most one earlier file is still being read back here: the next file's writing
        overlaps that read-back, and no more."""
        self.inflight = [w for w in self.inflight if w.is_alive()]
        while len(self.inflight) > 1:
            self.inflight.pop(0).join()

    def result(self, rel, status, reason=None):
        self.results[rel] = Result(rel, status, reason)

    def public(self):
        settled = list(self.results.values())  # the page asks while the offload's thread adds to it
        counts = {s: sum(1 for r in settled if r.status == s) for s in (VERIFIED, SKIPPED, FAILED)}
        return {"folder": self.folder, "copy": self.root, "lost": self.lost, "bytes": self.done,
                "total": self.total, "counts": counts, "generation": self.generation,
                "history_error": self.history_error}


def walk(source):
    """(items, problems): every file below `source` in name order, ascmhl folders and .DS_Store left
    out; problems are (relative path, why) for what cannot be copied."""
    items, problems = [], []

    def refused(error):
        problems.append((os.path.relpath(error.filename, source), "cannot be read: %s" % error.strerror))

    for folder, names, found in os.walk(source, onerror=refused):
        # A link to a folder is listed among the folders; it is named, not followed.
        links = [n for n in names if os.path.islink(os.path.join(folder, n))]
        names[:] = sorted(n for n in names if n != mhl.FOLDER and n not in links)
        for name in sorted(n for n in found + links if n != ".DS_Store"):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, source)
            item, why = _item(path, rel)
            if item is None:
                problems.append((rel, why))
            else:
                items.append(item)
    return items, problems


def _item(path, rel):
    if not mhl.listable(rel):
        return None, "its name cannot be written in a hash list"
    if os.path.basename(rel).endswith(PART):
        return None, "a temporary file of an earlier offload; not copied"
    try:
        info = os.lstat(path)
    except OSError as error:
        return None, "cannot be read: %s" % error.strerror
    if stat.S_ISLNK(info.st_mode):
        return None, "a symbolic link; not copied"
    if not stat.S_ISREG(info.st_mode):
        return None, "not a regular file; not copied"
    return Item(rel, path, info.st_size, info.st_mtime_ns), None


def part_name(name):
    return files.fit_name("." + name, PART)


def open_direct(path, flags, mode=0o666):
    """(fd, direct): the file opened with O_DIRECT where its file system has it, else without."""
    if DIRECT:
        try:
            return os.open(path, flags | DIRECT, mode), True
        except OSError as error:
            if error.errno != errno.EINVAL:
                raise
    return os.open(path, flags, mode), False


def hash_file(path, counter=None, names=("xxh64",)):
    """{algorithm: hash} of the file at `path`, read in large pieces straight from the disk where the
    file system allows it (a read-back or a verify must not be answered by the page cache). Raises
    OSError."""
    hashers = mhl.Hashers(names)
    fd, _ = open_direct(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    buffer = mmap.mmap(-1, CHUNK)
    try:
        view = memoryview(buffer)
        with open(fd, "rb", buffering=0, closefd=True) as f:
            while True:
                count = f.readinto(view)
                if not count:
                    return hashers.result()
                hashers.update(view[:count])
                if counter:
                    counter(count)
    finally:
        view.release()
        buffer.close()


class Chunk:
    """A page-aligned buffer of the pool: the reader fills it, every writer of the file writes from it,
    and it goes back to the pool once the last one has."""

    def __init__(self, pool):
        self.memory, self.pool = mmap.mmap(-1, CHUNK), pool
        self.size = self.holders = 0
        self.lock = threading.Lock()

    def fill(self, f):
        self.size = f.readinto(memoryview(self.memory)) or 0
        return self.size

    @property
    def data(self):
        return memoryview(self.memory)[:self.size]

    def hand_to(self, count):
        self.holders = count
        if not count:
            self.pool.put(self)

    def release(self):
        with self.lock:
            self.holders -= 1
            last = self.holders == 0
        if last:
            self.pool.put(self)


def chunk_pool():
    """Enough buffers for a writer DEPTH chunks behind while the reader fills the next."""
    pool = queue.Queue()
    for _ in range(DEPTH + 2):
        pool.put(Chunk(pool))
    return pool


class Writer(threading.Thread):
    """One file to one destination: written under a temporary name from the chunks it is handed, flushed
    to disk, then read back and hashed, and settled against the source's hash, which the reader hands
    over with the end of the file. While it reads back, the reader goes on with the next file."""

    def __init__(self, offload, destination, item):
        super().__init__(name="offload-writer", daemon=True)
        self.offload, self.destination, self.item = offload, destination, item
        self.after_write = offload.after_write
        self.source = None  # ({algorithm: hash}, problem) of the source file, set before its end is sent
        self.written = threading.Event()  # the writing is over, however it went
        self.bytes_written = self.bytes_read = 0
        self.queue = queue.Queue(DEPTH)
        self.folder, name = os.path.split(os.path.join(destination.root, item.rel))
        self.temp = os.path.join(self.folder, part_name(name))
        self.final = os.path.join(self.folder, name)
        self.error = self.hash = None
        self.ended = self.aborted = False
        self.abandoned = threading.Event()  # the reader gave up waiting (Ctrl-C): the copy is not kept

    def run(self):
        try:
            try:
                self.copy()
            except OSError as error:
                self.error = error
                # Said before the reader moves on, so that the next file does not come here.
                self.offload.lost_or_failed(self.destination, error)
            finally:
                if not self.ended:
                    self.drain()
                self.written.set()
            if not (self.error or self.aborted or self.abandoned.is_set() or self.source[1]):
                self.hash = self.read_back()
        except OSError as error:
            self.error = error
        except BaseException as error:  # noqa: B902 (whatever it is, the reader must not wait forever)
            self.error = OSError(errno.EIO, str(error))
        if self.aborted or self.abandoned.is_set():
            files.remove_quietly(self.temp)
            self.destination.count(written=-self.bytes_written, read=-self.bytes_read)
        else:
            self.offload.settle(self)

    def next_chunk(self):
        chunk = self.queue.get()
        if chunk is None or chunk is ABORT:
            self.ended, self.aborted = True, chunk is ABORT
        return chunk

    def drain(self):
        while True:
            chunk = self.next_chunk()
            if chunk is None or chunk is ABORT:
                return
            chunk.release()

    def copy(self):
        destination = self.destination
        files.make_folder_inside(destination.root, *self.item.rel.split("/")[:-1])
        fd, direct = open_direct(self.temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            while True:
                chunk = self.next_chunk()
                if chunk is None or chunk is ABORT:
                    break
                try:
                    direct = self.write(fd, chunk.data, direct)
                finally:
                    chunk.release()
            if not self.aborted and not self.source[1]:
                # The copy carries the source's date, which the history records and a resume compares.
                os.utime(fd, ns=(time.time_ns(), self.item.mtime_ns))
                os.fsync(fd)
                if not direct:  # out of the page cache, so the read-back reads what is on the disk
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)

    def write(self, fd, view, direct):
        """Writes all of `view`; returns whether the file is still written with direct I/O. The end of
        a file (or a short read or write) is off the block grid: from there on the page cache takes it."""
        while view:
            if direct and (self.bytes_written % ALIGN or len(view) % ALIGN):
                fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~DIRECT)
                direct = False
            done = self.destination.write(fd, view)
            view = view[done:]
            self.bytes_written += done
            self.destination.count(written=done)
        return direct

    def read_back(self):
        if self.after_write:
            self.after_write(self.destination, self.item, self.temp)

        def counted(count):
            self.bytes_read += count
            self.destination.count(read=count)
        return hash_file(self.temp, counted)["xxh64"]


WRITE, CHECK, SKIP = "write", "check", "skip"


class Offload:
    """One offload of `source` to the folders in `targets`. `after_write(destination, item, temp)` is a
    seam called between a copy's flush and its read-back; each Destination's `write` another."""

    def __init__(self, source, targets, after_write=None, source_history=False):
        self.source = os.path.realpath(source)
        self.name = os.path.basename(self.source)
        self.destinations = [Destination(t, self.name) for t in targets]
        self.after_write, self.source_history = after_write, source_history
        self.stop = threading.Event()
        self.finished = threading.Event()
        self.items, self.problems, self.source_records = [], [], []
        self.history = None  # the source's own, when it has one
        self.current = None
        self.started = time.time()
        self.stopped = False
        self.pool = None  # the reader's buffers, made when the offload runs

    def cancel(self):
        self.stop.set()

    def check(self):
        """Refuses an offload that cannot start, with OffloadError saying why; reads the histories."""
        if not os.path.isdir(self.source) or not os.access(self.source, os.R_OK | os.X_OK):
            raise OffloadError("the source %s is not a readable folder" % self.source)
        if not self.destinations:
            raise OffloadError("name at least one destination")
        folders = [d.folder for d in self.destinations]
        if len(set(folders)) < len(folders):
            raise OffloadError("a destination is named twice")
        for destination in self.destinations:
            if not os.path.isdir(destination.folder) or not os.access(destination.folder, os.W_OK | os.X_OK):
                raise OffloadError("the destination %s is not a writable folder" % destination.folder)
            if is_inside(destination.root, self.source) or is_inside(self.source, destination.root):
                raise OffloadError("the destination %s would hold the source or be inside it" % destination.folder)
        try:
            self.history = mhl.read_history(self.source)
        except mhl.BadHistory as error:
            raise OffloadError("the source's own history cannot be trusted: %s" % error) from None

    def prepare(self):
        self.check()
        self.items, self.problems = walk(self.source)
        total = sum(item.size for item in self.items)
        for destination in self.destinations:
            destination.total = total
            try:
                files.make_folder_inside(destination.folder, self.name)
                destination.history = mhl.read_history(destination.root)
            except OSError as error:
                destination.lost = "the copy folder cannot be made: %s" % (error.strerror or error)
            except mhl.BadHistory as error:
                destination.lost = "its history cannot be trusted: %s" % error

    def run(self):
        """Offloads every file; returns the report. OffloadError when it cannot start."""
        try:
            self.pool = chunk_pool()
            self.prepare()
            for item in self.items:
                if self.stop.is_set():
                    raise Stopped()
                self.copy_file(item)
        except Stopped:
            self.stopped = True
        finally:
            self.current = None
            try:
                self.wait_for_writers()
            finally:
                if self.items:
                    self.write_histories()
                self.finished.set()
        return self.report()

    def wait_for_writers(self):
        """Lets the last read-backs end; on a second Ctrl-C they end without giving their copies a name."""
        writers = [w for d in self.destinations for w in d.inflight]
        try:
            for writer in writers:
                writer.join()
        except BaseException:
            for writer in writers:
                writer.abandoned.set()
            raise

    def copy_file(self, item):
        plans = {d: self.plan(d, item) for d in self.destinations}
        writers, checks = [], [d for d, how in plans.items() if how == CHECK]
        for destination, how in plans.items():
            if how == WRITE:
                destination.make_room()
                writers.append(Writer(self, destination, item))
                destination.inflight.append(writers[-1])
            elif how == SKIP:
                destination.result(item.rel, SKIPPED, "verified by an earlier offload")
            elif how != CHECK:
                destination.result(item.rel, FAILED, how)
            if how not in (WRITE, CHECK):
                destination.count(handled=item.size)
        if not writers and not checks:
            return
        self.current = item.rel
        hashes, problem = self.read_source(item, writers)
        if problem:
            self.problems.append((item.rel, problem))
        for destination in checks:
            self.check_existing(destination, item, hashes, problem)

    def plan(self, destination, item):
        """WRITE, CHECK (a file is there already), SKIP, or why this file cannot go there."""
        if destination.lost:
            return "not copied: %s" % destination.lost
        final = os.path.join(destination.root, item.rel)
        # A temporary file left by a stop or a crash goes; nothing else is removed.
        files.remove_quietly(os.path.join(os.path.dirname(final), part_name(os.path.basename(final))))
        try:
            info = os.lstat(final)
        except FileNotFoundError:
            return WRITE
        except OSError as error:
            return "cannot be written there: %s" % error.strerror
        if not stat.S_ISREG(info.st_mode):
            return "something other than a file is already there; left as it was"
        record = destination.history.records.get(item.rel)
        if record and "xxh64" in record.hashes and record.size == item.size == info.st_size \
                and record.modified == mhl.date_text(item.mtime) == mhl.date_text(info.st_mtime):
            return SKIP
        return CHECK

    def read_source(self, item, writers):
        """({algorithm: hash}, problem) of the source file, its chunks handed to every writer on the way;
        problem says why it cannot be copied (unreadable, or unlike its own history), else None. Returns
        once every writer has written the file; raises Stopped on a cancel."""
        record = self.history.records.get(item.rel) if self.history else None
        hashers = mhl.Hashers({"xxh64"} | set(record.hashes if record else ()))
        for writer in writers:
            writer.start()
        ended, hashes, problem = ABORT, None, None
        try:
            with open(item.path, "rb", buffering=0) as f:
                while self.read_chunk(f, hashers, writers):
                    pass
            hashes = hashers.result()
            problem, ended = self.against_history(item, hashes), None
        except OSError as error:
            problem, ended = "cannot be read: %s" % error.strerror, None
        finally:
            self.hand_over(writers, ended, (hashes, problem))
        return hashes, problem

    def read_chunk(self, f, hashers, writers):
        """The next piece of the file, hashed and handed to every writer; False at its end."""
        if self.stop.is_set():
            raise Stopped()
        chunk = self.pool.get()  # waits while the slowest writer is DEPTH chunks behind
        try:
            if not chunk.fill(f):
                chunk.hand_to(0)
                return False
        except BaseException:
            chunk.hand_to(0)
            raise
        chunk.hand_to(len(writers))
        for writer in writers:
            writer.queue.put(chunk)
        hashers.update(chunk.data)  # while the writers write it; nobody changes a chunk in hand
        return True

    def hand_over(self, writers, ended, source):
        """The end of the file (or ABORT) to every writer, then a wait until each has written it."""
        try:
            for writer in writers:
                writer.source = source
                writer.queue.put(ended)
            for writer in writers:
                writer.written.wait()
        except BaseException:
            for writer in writers:
                writer.abandoned.set()
            raise

    def against_history(self, item, hashes):
        """Why the file read does not match the source's own history, or None."""
        if hashes is None:
            return None
        record = self.history.records.get(item.rel) if self.history else None
        for name, value in (record.hashes.items() if record else ()):
            if name in hashes and not mhl.same_hash(name, value, hashes[name]):
                return ("does not match the source's own history (%s %s, recorded %s); not copied"
                        % (name, hashes[name], value))
        self.source_records.append(self.record(item, hashes, "verified" if record else "original"))
        return None

    def record(self, item, hashes, action):
        return mhl.Record(item.rel, item.size, mhl.date_text(item.mtime), {"xxh64": hashes["xxh64"]}, action,
                          mhl.date_text(time.time()))

    def settle(self, writer):
        """Gives a verified copy its final name; anything else is named and its temporary file goes.
        Called on the writer's thread once it has read the copy back."""
        destination, item = writer.destination, writer.item
        hashes, problem = writer.source
        try:
            if problem:
                raise ValueError("not copied: the source file %s" % problem)
            if writer.error:
                raise ValueError(self.lost_or_failed(destination, writer.error))
            if writer.hash != hashes["xxh64"]:
                raise ValueError("the copy read back differs from the source (xxh64 %s, source %s); not kept"
                                 % (writer.hash, hashes["xxh64"]))
            if writer.abandoned.is_set():
                raise ValueError("stopped before it was given its name")
            place(writer)
        except FileExistsError:
            destination.result(item.rel, FAILED, "a different file appeared under its name; left as it was")
        except (ValueError, OSError) as error:
            reason = str(error) if isinstance(error, ValueError) else self.lost_or_failed(destination, error)
            destination.result(item.rel, FAILED, reason)
        else:
            old = destination.history.records.get(item.rel)
            same = old is not None and mhl.same_hash("xxh64", old.hashes.get("xxh64", ""), hashes["xxh64"])
            destination.records.append(self.record(item, hashes, "verified" if same else "original"))
            destination.result(item.rel, VERIFIED)
        finally:
            if getattr(destination.results.get(item.rel), "status", None) != VERIFIED:
                files.remove_quietly(writer.temp)
            destination.count(-writer.bytes_written, -writer.bytes_read, item.size)

    def lost_or_failed(self, destination, error):
        """The reason for a failed write; the destination is given up when nothing more can go there."""
        reason = error.strerror or str(error)
        if error.errno in LOST or not os.path.isdir(destination.root):
            destination.lost = destination.lost or "the destination failed: %s" % reason
            return destination.lost
        return "cannot be written: %s" % reason

    def check_existing(self, destination, item, hashes, problem):
        """A file already under the final name that the history does not vouch for: kept and recorded
        when identical to the source, named otherwise; never replaced."""
        final = os.path.join(destination.root, item.rel)
        try:
            if problem:
                raise ValueError("not checked: the source file %s" % problem)
            found = hash_file(final)["xxh64"]
            if found != hashes["xxh64"]:
                raise ValueError("a different file is already there (xxh64 %s, source %s); left as it was"
                                 % (found, hashes["xxh64"]))
        except OSError as error:
            destination.result(item.rel, FAILED, "already there and cannot be read: %s" % error.strerror)
        except ValueError as error:
            destination.result(item.rel, FAILED, str(error))
        else:
            old = destination.history.records.get(item.rel)
            destination.records.append(self.record(item, hashes, "verified" if old else "original"))
            destination.result(item.rel, VERIFIED, "already there, identical")
        destination.count(handled=item.size)

    def write_histories(self):
        order = {item.rel: number for number, item in enumerate(self.items)}
        for destination in self.destinations:
            if destination.records and os.path.isdir(destination.root):
                records = sorted(destination.records, key=lambda record: order.get(record.path, 0))
                try:
                    destination.generation = mhl.write_generation(destination.root, records, self.started)
                except (OSError, mhl.BadHistory) as error:
                    destination.history_error = "its history cannot be written: %s" % (
                        getattr(error, "strerror", None) or error)
        if self.source_history and self.source_records:
            try:
                mhl.write_generation(self.source, self.source_records, self.started, "in-place")
            except (OSError, mhl.BadHistory) as error:
                self.problems.append((mhl.FOLDER, "the source's history cannot be written: %s" % (
                    getattr(error, "strerror", None) or error)))

    def progress(self):
        """Where the offload is, per destination: bytes, speed and time left."""
        elapsed = max(time.time() - self.started, 1e-6)
        destinations = []
        for destination in self.destinations:
            entry = destination.public()
            entry["speed"] = entry["bytes"] / elapsed
            left = entry["total"] - entry["bytes"]
            entry["left"] = left / entry["speed"] if entry["speed"] > 0 and not destination.lost else None
            destinations.append(entry)
        return {"source": self.source, "current": self.current, "finished": self.finished.is_set(),
                "stopped": self.stopped, "destinations": destinations}

    def ok(self):
        return not self.stopped and not self.problems and all(
            not d.lost and not d.history_error and len(d.results) == len(self.items)
            and all(r.status != FAILED for r in d.results.values()) for d in self.destinations)

    def report(self):
        value = self.progress()
        value.update(ok=self.ok(), files=len(self.items), size=sum(i.size for i in self.items),
                     problems=[{"path": path, "reason": why} for path, why in self.problems])
        for entry, destination in zip(value["destinations"], self.destinations):
            entry["files"] = [dataclasses.asdict(r) for r in destination.results.values()]
        return value


def place(writer):
    """The verified temporary file under its final name, refusing to replace anything. A link then an
    unlink cannot overwrite; file systems without links (exFAT, FAT) get a look and a rename."""
    try:
        os.link(writer.temp, writer.final)
    except FileExistsError:
        raise
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.ENOSYS):
            raise
        if os.path.lexists(writer.final):
            raise FileExistsError(errno.EEXIST, "exists", writer.final) from None
        os.replace(writer.temp, writer.final)
    else:
        os.unlink(writer.temp)
    files.sync_folder(writer.folder)


def verify(folder, counter=None):
    """Every file under `folder` against the newest record of it in the folder's history: a list of
    {path, status, reason}, status "verified", "changed", "missing" or "new". OffloadError when the folder
    has no history; mhl.BadHistory when it has one that cannot be trusted."""
    root = os.path.realpath(folder)
    if not os.path.isdir(root):
        raise OffloadError("%s is not a folder" % folder)
    history = mhl.read_history(root)
    if not history.generations:
        raise OffloadError("%s has no ascmhl history" % root)
    items, problems = walk(root)
    found = {item.rel: item for item in items}
    unreadable = dict(problems)
    results = []
    for rel, record in sorted(history.records.items()):
        item = found.get(rel)
        if item is None:
            status, reason = ("changed", unreadable[rel]) if rel in unreadable else ("missing", "recorded, not there")
        else:
            status, reason = _compare(item, record, counter)
        results.append({"path": rel, "status": status, "reason": reason})
    for rel in sorted(set(found) - set(history.records)):
        results.append({"path": rel, "status": "new", "reason": "not in the history"})
    for rel in sorted(set(unreadable) - set(history.records)):
        results.append({"path": rel, "status": "new", "reason": "not in the history; " + unreadable[rel]})
    return results


def _compare(item, record, counter):
    if item.size != record.size:
        if counter:
            counter(item.size)
        return "changed", "%d bytes, recorded %d" % (item.size, record.size)
    try:
        found = hash_file(item.path, counter, tuple(record.hashes))
    except OSError as error:
        return "changed", "cannot be read: %s" % error.strerror
    for name, value in record.hashes.items():
        if not mhl.same_hash(name, value, found[name]):
            return "changed", "%s %s, recorded %s" % (name, found[name], value)
    return "verified", None
