"""The command line's front door: proxies and dailies in a batch, for scripts and machines without a
display, over the same engine the page uses.

usage: python3 -m vellora_app proxies|dailies --profile NAME --output DIR [--lut FILE] [--cdl FILE [--cdl-id ID]]
                                              [--profiles FILE] [--json]
                                              [--scheduler ADDRESS [--map DESKTOP=WORKER]...] SOURCE...
       python3 -m vellora_app profiles [--profiles FILE] [--json]
       python3 -m vellora_app offload --to DIR [--to DIR ...] [--source-history] [--json] SOURCE
       python3 -m vellora_app verify [--json] FOLDER

Exit status: 0 when every clip was made, 1 when any failed (each named on standard error with why), 2 for
a usage error, 130 when stopped by Ctrl-C or SIGTERM (every ffmpeg it started is stopped and no partial file is left
under a final name)."""

import argparse
import json
import os
import signal
import sys
import time

from . import batch, engine as engines, files, looks, profiles as profile_records, reports
from .records import Status
from . import offload_cli

USAGE, FAILED, INTERRUPTED = 2, 1, 130
# How the user called it, for usage and messages: the installed vellora-batch says its own name.
PROG = os.environ.get("VELLORA_PROG") or "python3 -m vellora_app"
BAR = 30
TICK = 0.2  # seconds between looks at the job's progress


class UsageError(Exception):
    pass


def default_profiles():
    """The profiles file the app itself uses when run by tools/run with its default data folder."""
    data = os.environ.get("XDG_DATA_HOME", "")
    data = data if data.startswith("/") else os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "Vellora", "backend-profiles.json")


def parser():
    top = argparse.ArgumentParser(prog=PROG, description="Proxies and dailies in a batch.")
    commands = top.add_subparsers(dest="command", required=True)
    for name, what in (("proxies", "one proxy per clip"), ("dailies", "one review movie of every clip")):
        command = commands.add_parser(name, help=what)
        command.add_argument("--profile", required=True, help="a %s profile's name" % name[:-3])
        command.add_argument("--output", required=True, help="the folder the results are written to")
        command.add_argument("--lut", metavar="FILE", help="a 3D LUT (.cube), applied after the CDL")
        command.add_argument("--cdl", metavar="FILE", help="an ASC CDL (.cdl, .cc, .ccc)")
        command.add_argument("--cdl-id", metavar="ID", help="which ColorCorrection of the CDL file (default: the first)")
        command.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask farm at ADDRESS (tcp://HOST:PORT)")
        command.add_argument("--map", metavar="DESKTOP=WORKER", action="append", default=[],
                             help="where the farm's workers see a folder of this machine (repeatable)")
        command.add_argument("sources", nargs="+", metavar="SOURCE", help="a clip, or a folder read recursively")
    listing = commands.add_parser("profiles", help="list the profiles")
    for command in commands.choices.values():
        command.add_argument("--profiles", default=default_profiles(),
                             help="the profiles file (default: %(default)s; missing: the built-in profiles)")
        command.add_argument("--json", action="store_true", help="print one JSON object on standard output")
    offload_cli.add_commands(commands)
    return top


def load_profiles(path):
    try:
        value, missing = files.read_json(path), False
    except FileNotFoundError:
        value, missing = None, True
    except ValueError as error:
        raise UsageError("the profiles file cannot be read: %s" % error) from None
    found, problem = profile_records.load(value, missing)
    if problem and not found:
        raise UsageError(problem)
    return found, problem


def list_profiles(args, out):
    found, problem = load_profiles(args.profiles)
    if args.json:
        out.write(json.dumps({"profiles": [profile_records.public(p) for p in found], "problem": problem}) + "\n")
    else:
        for profile in found:
            out.write("%s\t%s\t%s\n" % (profile["name"], profile["kind"], profile["description"]))
    return 0


def checked_batch(args):
    """(profile, output folder, look) for a batch, or UsageError saying what is wrong."""
    kind = "proxy" if args.command == "proxies" else "dailies"
    found, _ = load_profiles(args.profiles)
    profile = next((p for p in found if p["name"] == args.profile and p["kind"] == kind), None)
    if profile is None:
        names = ", ".join(repr(p["name"]) for p in found if p["kind"] == kind)
        raise UsageError("no %s profile named %r (there are: %s)" % (kind, args.profile, names or "none"))
    output = os.path.realpath(args.output)
    if not os.path.isdir(output) or not os.access(output, os.W_OK | os.X_OK):
        raise UsageError("the output folder %s is not a writable folder" % args.output)
    for source in args.sources:
        if not os.path.exists(source):
            raise UsageError("no such source: %s" % source)
    if args.cdl_id and not (args.cdl or profile.get("cdl")):
        raise UsageError("--cdl-id names a ColorCorrection of the --cdl file: give --cdl too")
    try:
        absolute = [os.path.abspath(p) if p else None for p in (args.lut, args.cdl)]
        look = looks.choose(profile, *absolute, cdl_id=args.cdl_id)
    except looks.LookError as error:
        raise UsageError(str(error)) from None
    return profile, output, look


class Progress:
    """A bar on a terminal, rewritten in place; nothing when standard error is not a terminal."""

    def __init__(self, stream):
        self.stream = stream
        self.live = stream.isatty()
        self.shown = False

    def show(self, summary):
        if not self.live:
            return
        done = int(round(summary["progress"] * BAR))
        counts = summary["counts"]
        self.stream.write("\r[%s%s] %3d%%  %d/%d clips " % ("#" * done, "-" * (BAR - done),
                                                            summary["progress"] * 100, counts["done"], counts["total"]))
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r" + " " * (BAR + 30) + "\r")
            self.shown = False


def follow(jobs, job, found, progress, out, err, plain):
    """Waits for the job, telling of each clip as it ends; returns the clip results."""
    told = set()
    while True:
        summary = jobs.summary_of(job)
        ended = Status(summary["status"]).finished
        for entry in batch.results(jobs, job, found) if (ended or plain) else []:
            finished = entry["status"] in ("done", "failed", "cancelled")
            if finished and entry["source"] not in told and (ended or job.kind == "proxy"):
                told.add(entry["source"])
                progress.clear()
                tell(entry, out, err, plain)
        if ended:
            progress.clear()
            return batch.results(jobs, job, found)
        progress.show(summary)
        time.sleep(TICK)


def tell(entry, out, err, plain):
    if entry["status"] == "done":
        if plain:
            out.write("made %s -> %s%s\n" % (entry["source"], entry["output"],
                                             " (%s)" % entry["note"] if entry["note"] else ""))
    else:
        err.write("%s %s: %s\n" % (entry["status"], entry["source"], entry["error"] or entry["status"]))
    out.flush()
    err.flush()


def executor_for(args, workers, log, err):
    """The local runner, or the farm named by --scheduler (only then is Dask imported)."""
    if not args.scheduler:
        return engines.LocalExecutor(workers, log)
    from . import mounts
    try:
        paths = mounts.PathMap(mounts.parse(m) for m in args.map)
    except mounts.BadMapping as error:
        raise UsageError(str(error)) from None
    try:
        from . import farm
    except ImportError:
        raise UsageError("--scheduler needs Dask distributed: install the python3-distributed package") from None
    try:
        executor = farm.DaskExecutor(args.scheduler, paths, log)
    except farm.Unreachable as error:
        raise OSError(str(error)) from None
    for worker in executor.workers():
        if worker["problem"]:
            err.write("farm worker %s is not used: %s\n" % (worker["name"], worker["problem"]))
    return executor


def run_batch(args, out, err):
    profile, output, look = checked_batch(args)
    workers = os.cpu_count() or 2
    log = lambda line: None  # noqa: E731 (the engine's diagnostics; failures reach the user as results)
    found = batch.find(args.sources, workers, log)
    if not found.clips and not found.unreadable:
        raise UsageError("no clips in %s" % ", ".join(args.sources))
    jobs = engines.Engine(executor_for(args, workers, log, err), log)
    try:
        if not found.clips:
            entries = batch.results(jobs, None, found)
            for entry in entries:
                tell(entry, out, err, not args.json)
            return report(args, profile, output, entries, out)
        problem = jobs.refused(found.clips, output)
        if problem:
            raise UsageError(problem)
        job = batch.start(jobs, "proxy" if args.command == "proxies" else "dailies", profile, output, found, look)
        entries = follow(jobs, job, found, Progress(err), out, err, not args.json)
        return report(args, profile, output, entries, out, job)
    finally:
        jobs.close()


def report(args, profile, output, entries, out, job=None):
    made = sum(1 for e in entries if e["status"] == "done")
    written = reports.by_kind(job.manifest.reports) if job else {}
    if args.json:
        value = {"clips": entries, "profile": profile["name"], "output": output, "made": made,
                 "failed": len(entries) - made, "run_dir": job.run_dir if job else None,
                 "outputs": list(job.outputs) if job else [], "reports": written}
        out.write(files.dumps(value) + "\n")
    else:
        if written:
            out.write("reports: %s\n" % ", ".join(written[k] for k in sorted(written)))
        out.write("%d of %d made in %s\n" % (made, len(entries), output))
    out.flush()
    return 0 if made == len(entries) else FAILED


def main(argv=None, out=sys.stdout, err=sys.stderr):
    args = parser().parse_args(argv)  # a usage error exits with 2 here
    try:
        if args.command == "profiles":
            return list_profiles(args, out)
        if args.command in offload_cli.COMMANDS:
            return offload_cli.main(args, out, err)
        return run_batch(args, out, err)
    except UsageError as error:
        err.write("%s: %s\n" % (PROG, error))
        return USAGE
    except KeyboardInterrupt:
        err.write("\nstopped: nothing half-made is left under a final name\n")
        return INTERRUPTED
    except OSError as error:
        err.write("%s: %s\n" % (PROG, error.strerror or error))
        return FAILED


def interrupted(signo, frame):
    # SIGTERM (a closed session, a scheduler's stop) ends a batch as Ctrl-C does.
    raise KeyboardInterrupt()


if __name__ == "__main__":
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    sys.exit(main())
