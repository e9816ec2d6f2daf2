#!/usr/bin/python3
"""A whole day's card: CLIPS short clips scanned through the backend (ffprobe and a thumbnail each),
beside the same ffprobe and ffmpeg commands run by `xargs -P` at one and two per core (the better of
the two is the floor), in one run. Prints the times and the ratio to the floor.

    /usr/bin/python3 bench/card_bench.py [--clips 1000] [--cache build/bench-card]

The card (one second of 320x180 with timecode and two mono tracks per clip, in folders of 100 as a
camera writes them) is made once and kept in the cache folder. Each run writes its thumbnails to a
fresh output folder, so nothing is skipped as already made."""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(BENCH, "..", "app")
sys.path.insert(0, APP)

from vellora_app import media  # noqa: E402

PAGE_POLL = 0.4  # the page's wait between two asks while a scan runs (Clips.SCAN_WAIT_MS)


def make_card(cache, count):
    card = os.path.join(cache, "card-%d" % count)
    if os.path.isfile(os.path.join(card, ".complete")):
        return card
    shutil.rmtree(card, ignore_errors=True)
    os.makedirs(card)
    first = os.path.join(cache, "one.mov")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x180:rate=24000/1001:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
                    "-f", "lavfi", "-i", "sine=frequency=880:duration=1", "-map", "0", "-map", "1", "-map", "2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", "-timecode", "01:00:00:00",
                    first], check=True)
    for number in range(count):
        folder = os.path.join(card, "A%03d" % (number // 100 + 1))
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(first, os.path.join(folder, "A%03dC%03d.mov" % (number // 100 + 1, number % 100 + 1)))
    open(os.path.join(card, ".complete"), "w").close()
    return card


class Backend:
    """The bundled backend over its line protocol, as the host drives it."""

    def __init__(self, scratch):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(APP, "backend_prod.py"), "--settings", os.path.join(scratch, "s.json"),
             "--profiles", os.path.join(scratch, "p.json"), "--recent", os.path.join(scratch, "r.json")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def ask(self, kind, payload):
        request = ({"kind": "renderer", "request": {"action": kind, "payload": payload}} if kind.startswith("scan")
                   else {"kind": kind, "payload": payload})
        self.proc.stdin.write(json.dumps(request).encode() + b"\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def backend_scan(card, count):
    scratch = tempfile.mkdtemp(prefix="vellora-card-bench-")
    output = os.path.join(scratch, "out")
    os.mkdir(output)
    backend = Backend(scratch)
    try:
        assert backend.ask("grant", {"output_dir": output})["ok"]
        start = time.monotonic()
        # Asked as the page asks: what came since the last answer, every PAGE_POLL seconds.
        reply = backend.ask("scan", {"path": card})
        received = len(reply.get("clips", []))
        while not (reply.get("done") and reply.get("next") is None):
            if not reply.get("done"):
                time.sleep(PAGE_POLL)
            reply = backend.ask("scan_result", {"scan": reply["scan"], "offset": received})
            received += len(reply.get("clips", []))
        took = time.monotonic() - start
        if received != count or reply["found"] != count:
            raise RuntimeError("the backend found %d clips of %d: %s" % (reply["found"], count, reply.get("error")))
        thumbs = len(os.listdir(os.path.join(output, ".vellora", "thumbs")))
        if thumbs != count:
            raise RuntimeError("the backend made %d thumbnails of %d" % (thumbs, count))
        return took
    finally:
        backend.close()
        shutil.rmtree(scratch, ignore_errors=True)


def clip_commands(card, output):
    """One shell line per clip: the backend's own ffprobe, then its own thumbnail command."""
    lines = []
    for folder, _, names in sorted(os.walk(card)):
        for name in sorted(n for n in names if n.endswith(".mov")):
            path = os.path.join(folder, name)
            probe = media.probe_command(path)
            done = subprocess.run(probe, capture_output=True)
            clip, problem = media.read_probe(path, done.returncode, done.stdout, done.stderr)
            if clip is None:
                raise RuntimeError(problem)
            thumb = media.thumbnail_command(clip, os.path.join(output, clip.id + ".jpg"))
            lines.append("%s >/dev/null && %s" % (shlex.join(probe), shlex.join(thumb)))
    return lines


def xargs_scan(lines, parallel):
    start = time.monotonic()
    subprocess.run(["xargs", "-d", "\n", "-P", str(parallel), "-n", "1", "sh", "-c"], input="\n".join(lines).encode(),
                   check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=1000)
    parser.add_argument("--cache", default=os.path.join(BENCH, "..", "build", "bench-card"))
    args = parser.parse_args()
    card = make_card(os.path.abspath(args.cache), args.clips)
    output = tempfile.mkdtemp(prefix="vellora-card-xargs-")
    try:
        lines = clip_commands(card, output)
        cores = os.cpu_count() or 2
        floors = {parallel: xargs_scan(lines, parallel) for parallel in (cores, 2 * cores)}
    finally:
        shutil.rmtree(output, ignore_errors=True)
    took = backend_scan(card, args.clips)
    best = min(floors, key=floors.get)
    for parallel, seconds in sorted(floors.items()):
        print("xargs -P %-2d %8.2f s" % (parallel, seconds))
    print("backend    %8.2f s  (%d clips, %.1f ms a clip)" % (took, args.clips, 1000 * took / args.clips))
    print("ratio      %.2fx of xargs -P %d" % (took / floors[best], best))
    return 0


if __name__ == "__main__":
    sys.exit(main())
