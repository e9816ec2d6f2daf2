#!/usr/bin/python3
"""The page with a day's card listed: 5,000 clips in the clip table of the real host and the bundled
page. In the page, with performance.now(): select all (the select-all box), sort by name, sort by
timecode (each click a full sort, as a second click reverses), filter by text, and scroll to a place
in the list; each RUNS times, medians printed in ms, as the script's own work (with the layout it
forces) and to the next frame drawn. Also the bytes of the page's "state" reply with 10 and with 5,000
clips listed, how many rows the table holds and how many thumbnails the page asked for.

    dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/page_bench.py [--clips 5000] [--runs 15] \\
        [--host build/KorvaneHost]

The clips are made up by tests/e2e/backends/many_clips_backend.py (the backend's own replies, with
scans that list made-up clip records instead of probing a card): the page is measured here, not ffprobe, which
bench/card_bench.py measures. Goal: every figure under 100 ms."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(BENCH, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import hostlib  # noqa: E402
from appdriver import probe_page  # noqa: E402

# Runs in the page: each measure is awaited to the next frame drawn (a frame, then a task after it).
MEASURE_JS = r"""(async () => {
  const $ = (id) => document.getElementById(id);
  const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const box = $("clipScroll");
  async function time(action) {
    await frame();
    const start = performance.now();
    action();
    void $("clipTable").offsetHeight; // the layout the change needs, inside the script's own time
    const work = performance.now() - start;
    await frame();
    return [work, performance.now() - start];
  }
  const typed = (text) => () => { $("clipFilter").value = text; $("clipFilter").dispatchEvent(new Event("input")); };
  const figures = { nothing: [], select_all: [], sort_name: [], sort_timecode: [], filter: [], scroll: [] };
  for (let run = 0; run < %(runs)d; run++) {
    figures.nothing.push(await time(() => {}));
    figures.select_all.push(await time(() => $("selectAll").click()));
    figures.sort_name.push(await time(() => document.querySelector("th[data-sort=name] button").click()));
    figures.sort_timecode.push(await time(() => document.querySelector("th[data-sort=timecode] button").click()));
    figures.filter.push(await time(typed(["c01", "a02", "b0", "_1"][run %% 4])));
    await time(typed(""));
    const place = (run * 7919 %% 97 + 1) / 100; // somewhere else in the list each run
    figures.scroll.push(await time(() => { box.scrollTop = place * (box.scrollHeight - box.clientHeight); }));
  }
  return { figures, rows: document.querySelectorAll("#clipRows tr").length, filter: $("filterInfo").textContent,
           selection: $("selectionInfo").textContent };
})()"""


def scan(host, folder, count):
    host.js("(() => { document.getElementById('sourcePath').value = %s;"
            " document.getElementById('sourceForm').requestSubmit(); })(), null" % json.dumps(folder))
    said = "Scanned %s: %d clip(s)." % (folder, count)
    hostlib.wait_for(lambda: host.js("document.getElementById('message').textContent") == said, what=said,
                     interval=0.1)


def state_size(host, ctl):
    """The size of the page's next "state" reply, polled as the page polls it."""
    path = os.path.join(ctl, "state-sizes.txt")
    seen = len(open(path).read().split()) if os.path.exists(path) else 0
    sizes = hostlib.wait_for(lambda: (lambda s: s[seen + 1:] or None)(open(path).read().split())
                             if os.path.exists(path) else None, what="a state reply", interval=0.1)
    return int(sizes[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--host", help="the host binary (default: build/KorvaneHost)")
    args = parser.parse_args()
    if args.host:
        hostlib.HOST = os.path.abspath(args.host)
    root = tempfile.mkdtemp(prefix="vellora-page-bench-")
    try:
        return run(root, args)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run(root, args):
    output = os.path.join(root, "output")
    thumbs = os.path.join(output, ".vellora", "thumbs")
    os.makedirs(thumbs)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90",
                    "-frames:v", "1", os.path.join(thumbs, "one.jpg")], check=True)
    for count in (10, args.clips):
        os.mkdir(os.path.join(root, "card-%d" % count))
    data = os.path.join(root, "data")
    os.mkdir(data)
    with open(os.path.join(data, "settings.json"), "w") as out:
        json.dump({"output_dir": output}, out)
    backend = os.path.join(SOURCE, "tests", "e2e", "backends", "many_clips_backend.py")
    host = hostlib.Host(Path(root), page=probe_page(root), backend=backend, data_dir=data)
    host.launch()
    try:
        hostlib.wait_for(lambda: host.js("document.getElementById('message').textContent.startsWith('Ready')"),
                         what="the page to be ready", interval=0.1)
        sizes = {}
        for count in (10, args.clips):
            scan(host, os.path.join(root, "card-%d" % count), count)
            sizes[count] = state_size(host, host.ctl)
        result = host.js(MEASURE_JS % {"runs": args.runs}, timeout=600)
        resolved = open(os.path.join(host.ctl, "resolved.txt")).read().strip()
    finally:
        host.stop()
    print("%d clips listed, %d rows in the table; %s thumbnails asked for (both scans)" % (
        args.clips, result["rows"], resolved))
    for name in ("nothing", "select_all", "sort_name", "sort_timecode", "filter", "scroll"):
        values = result["figures"][name]
        work = statistics.median(v[0] for v in values)
        frame = statistics.median(v[1] for v in values)
        print("%-14s median %6.1f ms of script, %6.1f ms to the next frame  (max %.1f / %.1f)" % (
            name.replace("_", " "), work, frame, max(v[0] for v in values), max(v[1] for v in values)))
    print("(\"nothing\" is an empty script: the frame's own pace)")
    print("state reply    %d bytes with 10 clips listed, %d bytes with %d (%.2fx)" % (
        sizes[10], sizes[args.clips], args.clips, sizes[args.clips] / sizes[10]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
