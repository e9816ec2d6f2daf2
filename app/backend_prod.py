#!/usr/bin/python3
"""The Vellora backend: answers one JSON request line with one JSON reply line, in order.

usage: backend_prod.py --settings <file> --profiles <file> --recent <file>

Request kinds (the host's): "grant", "choose_run", "media_resolve", "renderer" (the page's
requests: "state", "ping", "media_id", "list_output"). Standard output carries reply lines only;
diagnostics go to standard error (the host appends it to backend.log). The backend ends at the end
of its standard input.
"""

import argparse
import json
import os
import secrets
import sys
import tempfile

MEDIA_EXTENSIONS = {
    ".mov", ".mp4", ".m4v", ".mxf", ".mkv", ".webm", ".avi", ".mts",
    ".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg",
    ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".dpx", ".exr",
}
MAX_RECENT = 20
# The host takes a reply line of at most this many bytes; a longer one would end the channel.
MAX_REPLY_BYTES = 2097152
# Listing entries per reply unless the page asks for fewer; the page asks again from "next".
LIST_PAGE = 1000
LIST_REPLY_BUDGET = MAX_REPLY_BYTES // 2


class NonStandardNumber(ValueError):
    pass


def refuse_constant(name):
    # NaN and Infinity are not JSON: a file or request holding them is refused, never echoed back.
    raise NonStandardNumber("%s is not a JSON number" % name)


def loads(text):
    return json.loads(text, parse_constant=refuse_constant)


def is_utf8_name(name):
    """False for a file name whose bytes are not UTF-8 (os gives those as lone surrogate escapes)."""
    try:
        name.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def encode_reply(reply):
    """The reply as one line the host accepts, or an error reply that says why it could not be."""
    try:
        line = json.dumps(reply, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, UnicodeEncodeError) as error:
        log("reply cannot be written as JSON: %s" % error)
        return b'{"ok":false,"error":"internal error"}'
    if len(line) > MAX_REPLY_BYTES:
        log("reply of %d bytes is over the limit" % len(line))
        return b'{"ok":false,"error":"reply too large"}'
    return line


def log(message):
    try:
        sys.stderr.write("backend: %s\n" % message)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def read_json(path, default):
    if not path:
        return default
    try:
        with open(path, encoding="utf-8") as f:
            return loads(f.read())
    except FileNotFoundError:
        return default
    except (OSError, ValueError) as error:
        log("cannot read %s: %s" % (path, error))
        return default


def write_json(path, value):
    """Replaces the file in one step, so a reader never sees half of it."""
    if not path:
        return
    folder = os.path.dirname(path) or "."
    try:
        fd, temporary = tempfile.mkstemp(prefix=".tmp-", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(value, f, indent=1, allow_nan=False)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
    except (OSError, ValueError) as error:
        log("cannot write %s: %s" % (path, error))


def is_inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


class Backend:
    def __init__(self, settings_path, profiles_path, recent_path):
        self.settings_path = settings_path
        self.profiles_path = profiles_path
        self.recent_path = recent_path
        settings = read_json(settings_path, {})
        self.settings = settings if isinstance(settings, dict) else {}
        profiles = read_json(profiles_path, [])
        self.profiles = profiles if isinstance(profiles, list) else []
        recent = read_json(recent_path, [])
        self.recent = [r for r in recent if isinstance(r, str)] if isinstance(recent, list) else []
        # Granted folders come from the host in this run only; what is kept on disk is a record.
        self.output_dir = None
        self.run_root = None
        self.run_dir = None
        self.media = {}  # media id -> canonical path, for ids issued in this run
        self.media_by_path = {}

    # ---- the host's kinds ----
    def grant(self, payload):
        output_dir = payload.get("output_dir")
        run_root = payload.get("run_root")
        if not isinstance(output_dir, str) or not output_dir:
            return {"ok": False, "error": "output_dir missing"}
        if not os.path.isdir(output_dir) or not os.access(output_dir, os.W_OK | os.X_OK):
            return {"ok": False, "error": "output folder is not a writable folder"}
        if not is_utf8_name(os.path.realpath(output_dir)):
            return {"ok": False, "error": "output folder path is not UTF-8"}
        self.output_dir = os.path.realpath(output_dir)
        # Ids of files outside the newly granted folder expire with the old grant.
        for media_id, path in list(self.media.items()):
            if not is_inside(path, self.output_dir):
                del self.media[media_id]
                del self.media_by_path[path]
        self.run_root = os.path.realpath(run_root) if isinstance(run_root, str) and run_root else None
        self.settings["last_output_dir"] = self.output_dir
        write_json(self.settings_path, self.settings)
        return {"ok": True, "output_dir": self.output_dir, "run_root": self.run_root}

    def choose_run(self, payload):
        run_dir = payload.get("run_dir")
        if not isinstance(run_dir, str) or not run_dir:
            return {"ok": False, "error": "run_dir missing"}
        self.run_dir = run_dir
        self.recent = [run_dir] + [r for r in self.recent if r != run_dir]
        del self.recent[MAX_RECENT:]
        write_json(self.recent_path, self.recent)
        return {"ok": True, "run_dir": run_dir}

    def media_resolve(self, payload):
        media_id = payload.get("id")
        path = self.media.get(media_id) if isinstance(media_id, str) else None
        if path is None:
            return {"ok": False, "error": "media id unknown or expired"}
        return {"ok": True, "path": path}

    # ---- the page's actions ----
    def media_id_for(self, path):
        media_id = self.media_by_path.get(path)
        if media_id is None:
            media_id = "p" + secrets.token_hex(12)
            self.media[media_id] = path
            self.media_by_path[path] = media_id
        return media_id

    def action_state(self, payload):
        return {
            "ok": True,
            "output_dir": self.output_dir,
            "run_root": self.run_root,
            "run_dir": self.run_dir,
            "recent": self.recent,
            "profiles": self.profiles,
        }

    def action_ping(self, payload):
        return {"ok": True, "pong": True}

    def action_media_id(self, payload):
        path = payload.get("path")
        if not isinstance(path, str) or not path:
            return {"ok": False, "error": "path missing"}
        if self.output_dir is None:
            return {"ok": False, "error": "no output folder granted"}
        real = os.path.realpath(path)
        if (not is_utf8_name(real) or not is_inside(real, self.output_dir) or real == self.output_dir
                or not os.path.isfile(real)):
            return {"ok": False, "error": "not a file in the output folder"}
        return {"ok": True, "id": self.media_id_for(real)}

    def action_list_output(self, payload):
        """Media files of the output folder in name order, a page at a time: "offset" (default 0)
        and "limit" (default and at most LIST_PAGE) choose the page; "next" is the offset of the
        next page, or null after the last. Names that are not UTF-8 cannot be shown or named to the
        page: they are counted in "skipped" instead."""
        offset = payload.get("offset", 0)
        limit = payload.get("limit", LIST_PAGE)
        if type(offset) is not int or offset < 0 or type(limit) is not int or limit < 1:
            return {"ok": False, "error": "offset and limit must be whole numbers (limit at least 1)"}
        limit = min(limit, LIST_PAGE)
        if self.output_dir is None:
            return {"ok": True, "items": [], "skipped": 0, "next": None}
        try:
            names = sorted(os.listdir(self.output_dir))
        except OSError as error:
            return {"ok": False, "error": "output folder cannot be read: %s" % error.strerror}
        media, skipped = [], 0
        for name in names:
            if name.startswith(".") or os.path.splitext(name)[1].lower() not in MEDIA_EXTENSIONS:
                continue
            if not is_utf8_name(name):
                skipped += 1
                continue
            media.append(name)
        if skipped:
            log("list_output: %d file name(s) that are not UTF-8 left out" % skipped)
        items, room = [], LIST_REPLY_BUDGET
        following = offset
        for name in media[offset:offset + limit]:
            real = os.path.realpath(os.path.join(self.output_dir, name))
            if is_inside(real, self.output_dir) and is_utf8_name(real) and os.path.isfile(real):
                try:
                    item = {"name": name, "path": real, "size": os.path.getsize(real)}
                except OSError:
                    item = None
                if item:
                    # Long paths end the page early rather than make a reply the host must refuse.
                    cost = len(json.dumps(item, ensure_ascii=False).encode("utf-8")) + 64
                    if items and cost > room:
                        break
                    room -= cost
                    item["id"] = self.media_id_for(real)
                    items.append(item)
            following += 1
        return {"ok": True, "items": items, "skipped": skipped, "next": following if following < len(media) else None}

    def renderer(self, request):
        if not isinstance(request, dict):
            return {"ok": False, "error": "request missing"}
        action = request.get("action")
        payload = request.get("payload")
        if not isinstance(payload, dict):
            payload = {}
        handler = getattr(self, "action_" + action, None) if isinstance(action, str) and action.isidentifier() else None
        if handler is None:
            return {"ok": False, "error": "unknown action"}
        return handler(payload)

    def answer(self, line):
        try:
            message = loads(line)
        except ValueError:
            log("request is not JSON")
            return {"ok": False, "error": "bad request"}
        if not isinstance(message, dict):
            return {"ok": False, "error": "bad request"}
        kind = message.get("kind")
        payload = message.get("payload")
        if not isinstance(payload, dict):
            payload = {}
        if kind == "grant":
            return self.grant(payload)
        if kind == "choose_run":
            return self.choose_run(payload)
        if kind == "media_resolve":
            return self.media_resolve(payload)
        if kind == "renderer":
            return self.renderer(message.get("request"))
        return {"ok": False, "error": "unknown kind"}


def main(argv):
    parser = argparse.ArgumentParser(prog="backend_prod.py")
    parser.add_argument("--settings")
    parser.add_argument("--profiles")
    parser.add_argument("--recent")
    args, unknown = parser.parse_known_args(argv[1:])
    if unknown:
        log("ignoring arguments: %s" % " ".join(unknown))
    backend = Backend(args.settings, args.profiles, args.recent)
    source = sys.stdin.buffer
    out = sys.stdout.buffer
    while True:
        line = source.readline()
        if not line:
            break
        try:
            reply = backend.answer(line)
        except Exception as error:  # one reply per request, whatever happens inside
            log("request failed: %r" % error)
            reply = {"ok": False, "error": "internal error"}
        try:
            out.write(encode_reply(reply) + b"\n")
            out.flush()
        except (BrokenPipeError, OSError):
            break
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
