#!/usr/bin/python3
"""The bundled backend with the end-to-end tests' probe (app_probe_backend.py), for a page that lists
thousands of clips (tests and bench/page_bench.py). Its scans are made up: a folder named card-N
"holds" N clips, records made here with varied names, timecodes and reels, each with its own thumbnail
(hard links of one small JPEG in the output folder's thumbnail folder), so the page lists thousands of
clips at once without probing a real card. The replies are the backend's own (scan_reply pages them as
for a real scan).

It also notes, in $VELLORA_TEST_CTL: the last scan's clips as [name, path] in their order (clips.json),
the size in bytes of each reply to the page's own "state" (state-sizes.txt, one a line) and how many
media ids were resolved (resolved.txt): the thumbnails the page asked for."""
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ.get("VELLORA_SOURCE_DIR", os.path.join(HERE, "..", "..", "..")), "app"))

import app_probe_backend  # noqa: E402
import backend_prod  # noqa: E402
from vellora_app import records, scans  # noqa: E402

CODECS = ("prores", "h264", "hevc", "dnxhd")


def made_up_clips(count, thumbs=None):
    """`count` clip records as a camera day might bring, in a shuffled order (so sorting has work); each
    with a thumbnail in `thumbs` (links to its one.jpg) when given."""
    chance = random.Random(count)
    clips = []
    for number in range(count):
        roll, take = number // 100 + 1, number % 100 + 1
        name = "%s%03dC%03d_%06d.mov" % (chance.choice("ABC"), roll, take, chance.randrange(10 ** 6))
        thumb = os.path.join(thumbs, "t%05d.jpg" % number) if thumbs else None
        if thumb and not os.path.exists(thumb):
            os.link(os.path.join(thumbs, "one.jpg"), thumb)
        seconds = chance.randrange(24 * 3600)
        clips.append(records.Clip(
            id="b%07d" % number, name=name, path="/card/%s%03d/%s" % (name[0], roll, name),
            duration=round(chance.uniform(2, 300), 2), width=chance.choice((1920, 3840, 4096)),
            height=chance.choice((1080, 2160)), fps=chance.choice((23.976, 24.0, 25.0, 29.97)),
            rate="24000/1001", codec=chance.choice(CODECS),
            timecode="%02d:%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60, chance.randrange(24)),
            reel=None if chance.random() < 0.3 else name[:4], thumbnail=thumb))
    chance.shuffle(clips)
    return clips


class PageBenchBackend(app_probe_backend.ProbeBackend):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.counter = 0
        self.resolved = 0
        self.page.scanner.start = self.made_up_scan
        resolve = self.host_actions.actions["media_resolve"]
        resolve.handler = self.counted(resolve.handler)

    def made_up_scan(self, path):
        self.counter += 1
        scan = scans.Scan("bench%d" % self.counter, path)
        scan.clips = made_up_clips(int(path.rsplit("-", 1)[1]), self.page.thumbs())
        scan.total = scan.probed = len(scan.clips)
        for clip in scan.clips:
            self.page.found(clip)
        with open(os.path.join(os.environ["VELLORA_TEST_CTL"], "clips.json"), "w") as out:
            json.dump([[c.name, c.path] for c in scan.clips], out)
        scan.finished.set()
        with self.page.scanner.lock:
            self.page.scanner.scans[scan.id] = scan
        return scan

    def counted(self, handler):
        def resolve(**payload):
            self.resolved += 1
            with open(os.path.join(os.environ["VELLORA_TEST_CTL"], "resolved.txt"), "w") as out:
                out.write("%d\n" % self.resolved)
            return handler(**payload)
        return resolve

    def reply_line(self, line):
        reply = super().reply_line(line)
        try:
            request = json.loads(line).get("request") or {}
        except (ValueError, AttributeError):
            request = {}
        if isinstance(request, dict) and request.get("action") == "state" and not request.get("payload"):
            with open(os.path.join(os.environ["VELLORA_TEST_CTL"], "state-sizes.txt"), "a") as out:
                out.write("%d\n" % len(reply))
        return reply


if __name__ == "__main__":
    backend_prod.Backend = PageBenchBackend
    sys.exit(backend_prod.main(sys.argv))
