"""Every file the app writes goes through here, and every JSON file it reads.

Writes are atomic: a temporary file in the same folder, flushed to disk, renamed over the target, then
the folder itself flushed, so that a crash or a full disk leaves either the old file or the new one,
never half of one. Reads are strict: a stored file that is not plain, finite, UTF-8 JSON of a sane size
and depth is refused with a sentence that says what is wrong, so nothing read from disk can later make
a reply that cannot be sent."""

import errno
import json
import math
import os
import stat
import tempfile

MAX_BYTES = 64 * 1024 * 1024  # a manifest of a few thousand clips is a few MB
MAX_DEPTH = 32  # stored files are a few levels deep; the host refuses replies past 512
NAME_MAX = 255  # bytes in one file name on the file systems we write to


class BadFile(ValueError):
    """A stored file that cannot be used; the message says why."""


def sync_folder(folder):
    """Makes a rename inside `folder` durable. Some file systems cannot sync a folder: that is no error."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


def write_bytes(path, data, mode=None):
    """Replaces `path` with `data` in one step. Raises OSError; leaves no temporary file behind. The file
    is private to its owner unless `mode` says otherwise (a hash list that travels with the media is
    read by others)."""
    folder = os.path.dirname(path) or "."
    # A short temporary name: a target near the file system's name limit must still get one.
    fd, temporary = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        if mode is not None:
            os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        remove_quietly(temporary)
        raise
    sync_folder(folder)


def write_text(path, text):
    write_bytes(path, text.encode("utf-8"))


def dumps(value, ensure_ascii=False, indent=None):
    """JSON text of `value`; ValueError for NaN, Infinity or a string that is not Unicode text."""
    text = json.dumps(value, indent=indent, allow_nan=False, ensure_ascii=ensure_ascii,
                      separators=None if indent else (",", ":"))
    text.encode("utf-8")  # a lone surrogate raises here, not in a reader later
    return text


def write_json(path, value, ensure_ascii=False):
    try:
        data = dumps(value, ensure_ascii=ensure_ascii, indent=1).encode("utf-8")
    except (ValueError, UnicodeEncodeError) as error:
        raise BadFile("%s cannot be written as JSON: %s" % (os.path.basename(path), error)) from None
    write_bytes(path, data)


def replace(temporary, final):
    """Puts a finished file under its final name, durably."""
    os.replace(temporary, final)
    sync_folder(os.path.dirname(final) or ".")


def make_folder(path):
    """Makes a folder and its parents. Raises OSError."""
    os.makedirs(path, exist_ok=True)


def make_folder_inside(root, *names):
    """Makes root/names... one plain name at a time and refuses a link or a non-folder on the way, so a
    planted link cannot lead a write out of `root`. Returns the path; raises OSError."""
    path = root
    for name in names:
        if not is_plain_name(name):
            raise OSError(errno.EINVAL, "not a plain folder name", name)
        path = os.path.join(path, name)
        try:
            os.mkdir(path)
        except FileExistsError:
            pass
        info = os.lstat(path)
        if not stat.S_ISDIR(info.st_mode):
            raise OSError(errno.ENOTDIR, "not a folder (a link or a file is in its place)", path)
    return path


def remove_quietly(path):
    try:
        os.unlink(path)
    except (OSError, ValueError, TypeError):
        pass


def is_plain_name(name):
    """One file name: no folder part, not "." or "..", no NUL, UTF-8, within the name limit."""
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name:
        return False
    try:
        return len(name.encode("utf-8")) <= NAME_MAX
    except UnicodeEncodeError:
        return False


def is_clean_path(path):
    """An absolute path that can be named to the page and handed to the file system."""
    if not isinstance(path, str) or not path.startswith("/") or "\0" in path:
        return False
    try:
        path.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def fit_name(stem, suffix):
    """stem + suffix, the stem shortened (at a character boundary) so the whole fits in one file name."""
    room = NAME_MAX - len(suffix.encode("utf-8"))
    raw = stem.encode("utf-8")
    if len(raw) > room:
        stem = raw[:room].decode("utf-8", "ignore")
    return stem + suffix


# ---- the strict reader ----

def _refuse_constant(name):
    raise BadFile("%s is not a JSON number" % name)


def _finite(text):
    number = float(text)
    if not math.isfinite(number):
        raise BadFile("the number %s is too large" % text[:20])
    return number


def _check_tree(value, depth):
    """Refuses lone surrogates and nesting past MAX_DEPTH; iterative, so depth cannot exhaust the stack."""
    stack = [(value, 1)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, str):
            _check_text(item)
        elif isinstance(item, (list, dict)):
            if level > depth:
                raise BadFile("nested more than %d levels deep" % depth)
            if isinstance(item, dict):
                for key, child in item.items():
                    _check_text(key)
                    stack.append((child, level + 1))
            else:
                stack.extend((child, level + 1) for child in item)


def _check_text(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise BadFile("a string holds a lone surrogate (\\ud800-\\udfff), which is not text") from None


def parse(text, depth=MAX_DEPTH):
    """The value of JSON `text` (str or UTF-8 bytes), or BadFile saying what is wrong."""
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError as error:
            raise BadFile("not UTF-8 (byte %d)" % error.start) from None
    try:
        value = json.loads(text, parse_constant=_refuse_constant, parse_float=_finite,
                           parse_int=lambda t: int(t) if len(t) < 40 else _finite(t))
    except json.JSONDecodeError as error:
        raise BadFile("not JSON: %s" % error) from None
    except RecursionError:
        raise BadFile("nested more than %d levels deep" % depth) from None
    _check_tree(value, depth)
    return value


def read_json(path, limit=MAX_BYTES):
    """The value of the JSON file at `path`. FileNotFoundError when there is none; BadFile (a
    ValueError) for a file that is too large, unreadable or not strict JSON, naming the file."""
    try:
        # Not blocking on open: a FIFO planted under a stored file's name must not hold the reader.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise BadFile("%s is not a regular file" % path)
            os.set_blocking(fd, True)
            data = f.read(limit + 1)
    except FileNotFoundError:
        raise
    except OSError as error:
        raise BadFile("%s cannot be read: %s" % (path, error.strerror)) from None
    if len(data) > limit:
        raise BadFile("%s is larger than %d MiB" % (path, limit // (1024 * 1024)))
    try:
        return parse(data)
    except BadFile as error:
        raise BadFile("%s: %s" % (path, error)) from None
