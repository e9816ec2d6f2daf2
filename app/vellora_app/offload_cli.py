"""The command line's offload and verify, over the same offload the page uses.

usage: python3 -m vellora_app offload --to DIR [--to DIR ...] [--source-history] [--json] SOURCE
       python3 -m vellora_app verify [--json] FOLDER

offload exits 0 only when every file is verified on every destination; verify exits 0 only when every
file under FOLDER matches the newest record of it in FOLDER's ascmhl history. Otherwise 1, with each
failure named on standard error; 2 for a usage error."""

import sys
import threading

from . import files, mhl, offload as offloads

COMMANDS = ("offload", "verify")
USAGE, FAILED = 2, 1
TICK = 0.5  # seconds between progress lines


def add_commands(commands):
    command = commands.add_parser("offload", help="copy a card to each destination, verified, with an ASC MHL")
    command.add_argument("--to", action="append", required=True, dest="targets", metavar="DIR",
                         help="a destination folder (repeat for more): the copy lands in DIR/<name of SOURCE>")
    command.add_argument("--source-history", action="store_true",
                         help="also add a generation to SOURCE's own ascmhl history")
    command.add_argument("--json", action="store_true", help="print one JSON object on standard output")
    command.add_argument("source", metavar="SOURCE", help="the card or folder to copy")
    command = commands.add_parser("verify", help="check a folder against its ASC MHL history")
    command.add_argument("--json", action="store_true", help="print one JSON object on standard output")
    command.add_argument("folder", metavar="FOLDER", help="a folder holding an ascmhl history")


def main(args, out, err):
    try:
        return run_offload(args, out, err) if args.command == "offload" else run_verify(args, out, err)
    except offloads.OffloadError as error:
        err.write("python3 -m vellora_app: %s\n" % error)
        return USAGE


def megabytes(count):
    return "%.1f MB" % (count / 1e6)


def clock(seconds):
    if seconds is None:
        return "--:--"
    seconds = int(seconds)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


class Ticker(threading.Thread):
    """Progress while the work runs: a line rewritten in place when standard error is a terminal;
    otherwise (and not --json) one plain line on standard output per file as it is settled.
    `look(told)` gives (the progress line, the plain lines not told yet)."""

    def __init__(self, look, err, out, plain):
        super().__init__(name="progress", daemon=True)
        self.look, self.err, self.out, self.plain = look, err, out, plain
        self.live = err.isatty()
        self.ended = threading.Event()
        self.told = {}

    def run(self):
        self.tell()  # at once: a short offload shows its bar too
        while not self.ended.wait(TICK):
            self.tell()

    def tell(self):
        line, lines = self.look(self.told)
        if self.plain and lines:
            if self.live:  # the bar goes first, so a line on the terminal is not written over it
                self.err.write("\r" + " " * 160 + "\r")
                self.err.flush()
            self.out.write("".join(text + "\n" for text in lines))
            self.out.flush()
        if self.live and line:
            self.err.write("\r" + line[:160].ljust(160) + "\r")
            self.err.flush()

    def stop(self):
        self.ended.set()
        self.join()
        if self.live:
            self.err.write("\r" + " " * 160 + "\r")
        self.live = False
        self.tell()


def offload_look(job):
    def look(told):
        state = job.progress()
        line = " | ".join("%s %3d%% %s/s %s left" % (d["folder"], 100 * d["bytes"] // max(d["total"], 1),
                                                     megabytes(d["speed"]), clock(d["left"]))
                          for d in state["destinations"])
        lines = []
        for number, destination in enumerate(job.destinations):
            settled = list(destination.results.values())
            lines += ["%s %s on %s" % (r.status, r.rel, destination.folder) for r in settled[told.get(number, 0):]
                      if r.status != offloads.FAILED]
            told[number] = len(settled)
        return line, lines
    return look


def run_offload(args, out, err):
    job = offloads.Offload(args.source, args.targets, source_history=args.source_history)
    job.check()
    ticker = Ticker(offload_look(job), err, out, not args.json)
    ticker.start()
    try:
        report = job.run()
    finally:
        ticker.stop()
    for problem in report["problems"]:
        err.write("failed %s: %s\n" % (problem["path"], problem["reason"]))
    for destination in report["destinations"]:
        for entry in destination["files"]:
            if entry["status"] == offloads.FAILED:
                err.write("failed %s on %s: %s\n" % (entry["rel"], destination["folder"], entry["reason"]))
        if destination["history_error"]:
            err.write("failed %s: %s\n" % (destination["folder"], destination["history_error"]))
    if args.json:
        out.write(files.dumps(report) + "\n")
    else:
        for destination in report["destinations"]:
            counts = destination["counts"]
            out.write("%s: %d verified, %d already verified, %d failed\n" % (
                destination["copy"], counts["verified"], counts["skipped"], counts["failed"]))
    out.flush()
    err.flush()
    return 0 if report["ok"] else FAILED


def run_verify(args, out, err):
    seen = [0]

    def look(told):
        return "verifying %s: %s read" % (args.folder, megabytes(seen[0])), []
    ticker = Ticker(look, err, out, False)
    ticker.start()
    try:
        results = offloads.verify(args.folder, lambda count: seen.__setitem__(0, seen[0] + count))
    except mhl.BadHistory as error:
        err.write("failed %s: the history cannot be trusted: %s\n" % (args.folder, error))
        return FAILED
    finally:
        ticker.stop()
    bad = [r for r in results if r["status"] != "verified"]
    for entry in bad:
        err.write("%s %s: %s\n" % (entry["status"], entry["path"], entry["reason"]))
    if args.json:
        out.write(files.dumps({"folder": args.folder, "ok": not bad, "files": results,
                               "verified": len(results) - len(bad)}) + "\n")
    else:
        out.write("%d of %d files verified in %s\n" % (len(results) - len(bad), len(results), args.folder))
    out.flush()
    err.flush()
    return FAILED if bad else 0


if __name__ == "__main__":
    sys.exit("run as python3 -m vellora_app offload|verify")
