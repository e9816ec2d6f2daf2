#!/usr/bin/python3
"""The Vellora backend: answers one JSON request line with one JSON reply line, in order.

usage: backend_prod.py --settings <file> --profiles <file> --recent <file>

Request kinds (the host's): "grant", "choose_run", "media_resolve", "renderer" (the page's requests:
"state", "ping", "note", "scan", "scan_result", "make_proxies", "make_dailies", "cancel", "retry",
"reveal", "media_id", "list_output", "farm_state", "farm_settings" and others). Standard output carries reply lines only; diagnostics go to
standard error (the host appends it to backend.log). The backend ends at the end of its standard input,
or on SIGTERM, and stops its ffmpeg children either way.

This file only puts the app's rooms together for the page: the stored files (stores), the grants, the
scans, the engine with its executor (this machine's threads, or a render farm once the settings name
one), the page's actions (page) and the line protocol (protocol). Everything slow runs on threads of its
own: a request is answered in a fraction of a second (a job's start may wait a few seconds for a farm
being reached)."""

import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vellora_app import engine, executors, grants, logs, page, protocol, scans, stores  # noqa: E402

log = logs.Log(sys.stderr)


class Backend:
    def __init__(self, settings_path, profiles_path, recent_path, workers=None):
        workers = workers or os.cpu_count() or 2
        # Jobs run on this machine unless the settings name a farm's scheduler.
        runner = executors.Switch(engine.LocalExecutor(workers, log), log)
        self.page = page.Page(stores.Stores(settings_path, profiles_path, recent_path, log), grants.Grants(),
                              engine.Engine(runner, log),
                              lambda found, thumbs: scans.Scanner(workers, log, found, thumbs), log, farm=runner)
        self.host_actions = page.host_table(self.page)
        self.page_actions = page.page_table(self.page)

    def close(self):
        self.page.close()

    def answer(self, line):
        """The reply to one request line, as a value to send."""
        message = protocol.parse_request(line)
        if message is None:
            log("request is not strict JSON")
            return {"ok": False, "error": "bad request"}
        kind = message.get("kind")
        if kind == "renderer":
            return self.page_actions.answer(message.get("request"))
        if not isinstance(kind, str) or kind not in self.host_actions.actions:
            return {"ok": False, "error": "unknown kind"}
        return self.host_actions.answer({"action": kind, "payload": message.get("payload")})

    def reply_line(self, line):
        try:
            reply = self.answer(line)
        except Exception as error:  # one reply per request, whatever happens inside
            log("request failed: %r" % error)
            reply = {"ok": False, "error": "internal error"}
        return protocol.encode_reply(reply, log)


def stop(signo, frame):
    # SIGTERM straight to the backend: end as at the end of input, so ffmpeg is stopped too.
    raise SystemExit(0)


def main(argv):
    parser = argparse.ArgumentParser(prog="backend_prod.py")
    parser.add_argument("--settings")
    parser.add_argument("--profiles")
    parser.add_argument("--recent")
    args, unknown = parser.parse_known_args(argv[1:])
    logs.trim(sys.stderr.fileno())
    if unknown:
        log("ignoring arguments: %s" % " ".join(unknown))
    signal.signal(signal.SIGTERM, stop)
    backend = Backend(args.settings, args.profiles, args.recent)
    try:
        serve(backend, sys.stdin.buffer, sys.stdout.buffer)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        backend.close()
    return 0


def serve(backend, source, out):
    while True:
        line = source.readline()
        if not line:
            return
        try:
            out.write(backend.reply_line(line) + b"\n")
            out.flush()
        except (BrokenPipeError, OSError):
            return


if __name__ == "__main__":
    sys.exit(main(sys.argv))
