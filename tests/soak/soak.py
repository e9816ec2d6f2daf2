"""Soak: runs the real host for a long time under a random mix of abuse and checks that it ends the
session with what it started with.

    /usr/bin/python3 tests/soak/soak.py [minutes] [--seed N] [--host PATH] [--keep] [--verbose]
                                        [--only KIND,...] [--way loopback|custom-scheme]

The host runs in a desktop of its own (desktop.Session: Xvfb, a session bus, the accessibility bus)
with the driver page (tests/e2e/pages/driver.html) and the driver backend, as the end-to-end tests run
it. After every page load the soak installs tests/soak/soak_page.js into the page, which keeps the
soak's replies and media outcomes for it to read, apart from the driver's own poll and report traffic.

The mix, chosen by a seeded random generator (the seed is printed; --seed replays the same choices,
though what the machine's timing decides may differ): tracked and untracked requests, repeats of
pending and of finished ids, bursts of 32 held requests and a 33rd, page reloads (quiet, or with
requests and fetches in flight), media fetches on both ways in (the custom scheme and the loopback
server) with and without Range, read whole or given up at random points, a <video> that seeks,
media ids that lead outside the granted folder, backend replies asking to open items outside it,
and folder grants through the real GTK dialog (switching between two folders, or cancelled).
--only and --way narrow the mix down to find which operation a finding comes from.

Every 10 s the host's open descriptors, threads and resident memory are sampled and printed. The
first part of the run is warm-up: every kind of operation once, and at least a fifth of the time;
the level then, measured at a quiet moment, is the baseline. At the end, again at a quiet moment (no
request, fetch or video in flight and no media file open), and once descriptors and threads are back
within their slack or SETTLE has passed, the checks are:
  - every request got its replies: a tracked id exactly one plain reply (or a definite error reply)
    plus one duplicate per repeat, an untracked id one plain reply per send; the backend saw each
    tracked id once. Requests in flight across a reload may have lost their reply to the page that
    went away: for them, no more than that, and the backend still saw each once;
  - nothing outside the granted folder was served or opened: refused with 403 on both ways in, never
    among the host's descriptors, never opened at all (inotify on the outside files), no "opened item"
    in the log, one "open refused" per such request;
  - descriptors (established loopback connections, which the web engine keeps alive at will, apart)
    and threads back to the baseline within FD_SLACK and THREAD_SLACK; resident memory no more than
    max(baseline x RSS_FACTOR, baseline + RSS_SLACK_MIB);
  - SIGTERM ends the host with status 0 and "shutdown complete" in its log; the log holds no line
    the mix cannot explain; a sanitizer build wrote no report (VELLORA_SANITIZER_REPORTS).
Exits 0 when all hold; otherwise prints what failed, keeps the scratch folder and exits 1.
"""
import argparse
import collections
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib
from pathlib import Path

SOAK_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(SOAK_DIR, "..", ".."))

# Descriptors other than loopback connections must come back to the baseline within this many: a
# leak per operation would show as dozens after a few minutes. Threads likewise: GLib and the web
# engine keep a couple of pool threads around at will.
FD_SLACK = 2
THREAD_SLACK = 2
# Resident memory is not given back to the system in full (allocator caches, the engine's caches), so
# only growth beyond this counts: 1.5 x the baseline, or 64 MiB above it, whichever is more.
RSS_FACTOR = 1.5
RSS_SLACK_MIB = 64
# Only bounds that stop a hang: every wait ends as soon as what it waits for is seen.
BOUND = 120.0
# A custom-scheme fetch step not settled after this long is given up and counted, not failed (see
# soak_page.js). A loopback step that takes this long fails the run; it is below BOUND so that the page
# names the step before a wait for all fetches runs out.
STALL_PATIENCE_MS = 20000
# The web engine's own stalls of custom-scheme fetches a run takes: this many, or this share of them.
ENGINE_STALLS_ALLOWED = 3
ENGINE_STALL_PERCENT = 2
LOOPBACK_PATIENCE_MS = 90000
# At the end, how long descriptors the toolkit closes late and idle pool threads get to go.
SETTLE = 60.0
SAMPLE_EVERY = 10.0

OUTPUT_TITLE = "Choose the folder for proxies and dailies."
CANCELLED = "Folder choice cancelled"
DIALOG_OPEN = "A folder dialog is already open"
QUEUE_FULL = "request queue full"
OPEN_REFUSED = "Open refused: that item is outside the granted output and run folders."
NOT_AN_OBJECT = "backend reply not an object"
# What the host answers when one exchange with the backend takes longer than its deadline: a definite
# error, which a loaded machine may earn.
SLOW_BACKEND = "Resolve is slow to answer right now; the app is waiting and will carry on"
NON_MAIN = "refused: bridge message from a non-main frame"
TOKEN_MISMATCH = "refused: bridge token mismatch"
REGRANTED = "remembered output folder re-granted at start"
OPEN_REFUSED_LINE = "open refused: item is outside the granted output and run folders"
OPENED_LINE = "opened item inside the granted folders"
IFRAME_POST = ("document.getElementById('blank').contentWindow.webkit.messageHandlers.quarn"
               ".postMessage({token: token, request: {id: 'from-iframe', action: 'echo', payload: {}}})")

# Log lines the mix explains; anything else fails the run.
EXPECTED_LOG = [re.compile(pattern) for pattern in (
    r"start pid \d+",
    r"backend started \(supervisor pid \d+\)",
    re.escape(REGRANTED),
    r"output folder granted \(name (out-a|out-b)\)",
    r"media request refused \(status (403|404)\)",
    re.escape(OPEN_REFUSED_LINE),
    re.escape(NON_MAIN),  # the mark each burst posts from the page's iframe
    # The driver page reports every reply it gets, also one that reaches it after a reload and before
    # its token (a request the page before sent): that report carries no token and is refused.
    re.escape(TOKEN_MISMATCH),
    r"shutdown: SIGTERM",
    r"supervisor shutdown report: survivors=0",
    r"shutdown complete",
)]


class Failure(Exception):
    """The run cannot go on: the message says what was awaited or what went wrong."""


def say(*parts):
    with say.lock:
        print(*parts, flush=True)


say.lock = threading.Lock()


def mib(kib):
    return kib / 1024.0


def media_id(name):
    return "p" + hashlib.sha1(name.encode()).hexdigest()[:24]


# ---- what the host holds ----

def tcp_table(pid):
    """Socket inode -> (local port, state) for the host's TCP sockets."""
    table = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as source:
                next(source)
                for line in source:
                    fields = line.split()
                    port = int(fields[1].rsplit(":", 1)[1], 16)
                    table[fields[9]] = (port, fields[3])
        except OSError:
            pass
    return table


def unix_table(pid):
    """Socket inode -> path for the host's Unix sockets ("" when unnamed)."""
    table = {}
    try:
        with open(f"/proc/{pid}/net/unix") as source:
            next(source)
            for line in source:
                fields = line.split()
                table[fields[6]] = fields[7] if len(fields) > 7 else ""
    except OSError:
        pass
    return table


def unix_peers():
    """Unix socket inode -> the process at the other end, from ss (empty when ss is missing)."""
    try:
        text = subprocess.run(["ss", "-xpnH"], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return {}
    owner, peer = {}, {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 8:
            continue
        local, remote = fields[5], fields[7]
        names = re.findall(r'\("([^"]*)",pid=(\d+)', line)
        if names:
            owner[local] = names[0][0]
        peer[local] = remote
    return {inode: owner.get(other, "?") for inode, other in peer.items()}


def other_sockets(pid):
    """Inodes of the host's UDP, raw and netlink sockets."""
    inodes = set()
    for name, column in (("udp", 9), ("udp6", 9), ("raw", 9), ("raw6", 9), ("netlink", 9)):
        try:
            with open(f"/proc/{pid}/net/{name}") as source:
                next(source)
                for line in source:
                    fields = line.split()
                    if len(fields) > column:
                        inodes.add(fields[column])
        except OSError:
            pass
    return inodes


TCP_STATES = {"01": "established", "02": "syn sent", "03": "syn received", "04": "fin wait 1", "05": "fin wait 2",
              "06": "time wait", "07": "close", "08": "close wait", "09": "last ack", "0A": "listening",
              "0B": "closing"}


def describe_fds(links, pid, tcp, listening, peers=None):
    """What the descriptors are, by kind, for messages."""
    unix = unix_table(pid)
    others = other_sockets(pid)
    kinds = collections.Counter()
    for link in links:
        if link.startswith("socket:["):
            inode = link[8:-1]
            if inode in tcp:
                port, state = tcp[inode]
                where = "loopback media server" if port in listening else "tcp"
                kinds[f"{where} socket ({TCP_STATES.get(state, state)})"] += 1
            elif inode in unix:
                name = unix[inode] or "(unnamed)"
                if peers is not None and not unix[inode]:
                    name += f" to {peers.get(inode, '?')}"
                kinds[f"unix socket {name}"] += 1
            elif inode in others:
                kinds["udp, raw or netlink socket"] += 1
            else:
                # A TCP socket whose connection has closed leaves every table; its descriptor stays.
                kinds["socket in no table (a closed connection whose descriptor is kept)"] += 1
        elif link.startswith("pipe:["):
            kinds["pipe"] += 1
        else:
            kinds[re.sub(r"\[\d+\]$", "", link)] += 1
    return kinds


def census(pid, media_roots, outside_root, peers=False):
    """Counts the host's descriptors, threads and resident memory. Loopback connections (to the host's
    own listening port) are counted apart: the web engine keeps them alive as long as it likes."""
    links = []
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            links.append(os.readlink(os.path.join(folder, name)))
        except OSError:
            pass  # closed while we looked
    sockets = [link[8:-1] for link in links if link.startswith("socket:[")]
    table = tcp_table(pid)
    listening = {table[inode][0] for inode in sockets if inode in table and table[inode][1] == "0A"}
    # Established loopback connections are the web engine's to keep alive as long as it likes; one
    # the engine closed (close wait) is the host's to close.
    loopback = sum(1 for inode in sockets if inode in table and table[inode][1] == "01" and table[inode][0] in listening)
    media = [link for link in links if any(link.startswith(root + os.sep) for root in media_roots)]
    outside = [link for link in links if link.startswith(outside_root + os.sep) or link == outside_root]
    status = {}
    with open(f"/proc/{pid}/status") as source:
        for line in source:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {
        "fds": len(links),
        "loopback": loopback,
        "other": len(links) - loopback,
        "media": media,
        "outside": outside,
        "threads": int(status["Threads"]),
        "rss": int(status["VmRSS"].split()[0]),
        "kinds": describe_fds(links, pid, table, listening, unix_peers() if peers else None),
    }


def fd_changes(before, after):
    """The kinds of descriptor whose number changed, as {kind: "before -> after"}."""
    kinds = set(before["kinds"]) | set(after["kinds"])
    return {kind: f"{before['kinds'][kind]} -> {after['kinds'][kind]}"
            for kind in sorted(kinds) if before["kinds"][kind] != after["kinds"][kind]}


# ---- the page, through the driver's control folder ----

class Page:
    """Runs scripts in the driver page and follows what it reports, reading the control files
    incrementally (they grow all run long). A command handed to a poll that the page had already
    replaced is never run; the page reports that poll's reply, and the command is posted again."""

    def __init__(self, host):
        self.host = host
        self.reports_path = os.path.join(host.ctl, "reports.jsonl")
        self.requests_path = os.path.join(host.ctl, "requests.jsonl")
        self.commands_path = os.path.join(host.ctl, "commands.jsonl")
        self.log_path = os.path.join(host.data_dir, "host.log")
        self.offsets = collections.defaultdict(int)
        self.outcomes = {}
        self.waiting = {}
        self.tokens = 0
        self.reposted = 0
        self.stale_polls = set()
        # What reached the backend: renderer requests by their payload's "k", and the other kinds.
        self.forwarded = collections.Counter()
        self.kinds = collections.Counter()
        self.log_lines = []
        self.log_counts = collections.Counter()
        self.log_inode = None
        self.log_offset = 0
        self.log_tail = b""

    def _new_lines(self, path):
        try:
            with open(path, "rb") as source:
                source.seek(self.offsets[path])
                data = source.read()
        except FileNotFoundError:
            return []
        end = data.rfind(b"\n") + 1
        self.offsets[path] += end
        return [json.loads(line) for line in data[:end].splitlines() if line.strip()]

    def read_log(self):
        """Follows the host log. The host trims it to its tail when it grows large, writing a new file
        in its place: reading then goes on after the last bytes already read."""
        try:
            source = open(self.log_path, "rb")
        except FileNotFoundError:
            return
        with source:
            inode = os.fstat(source.fileno()).st_ino
            if self.log_inode is None or inode == self.log_inode:
                base = self.log_offset
                source.seek(base)
                data = source.read()
                skip = 0
            else:
                base = 0
                data = source.read()
                at = data.find(self.log_tail) if self.log_tail else -1
                if at < 0:
                    raise Failure("the host trimmed its log past lines the soak had not read yet")
                skip = at + len(self.log_tail)
        self.log_inode = inode
        end = data.rfind(b"\n", skip) + 1
        if end <= skip:
            self.log_offset = base + skip
            return
        chunk = data[skip:end]
        self.log_offset = base + end
        self.log_tail = (self.log_tail + chunk)[-4096:]
        for line in chunk.decode("utf-8", "replace").splitlines():
            message = line[26:]  # after the date stamp
            self.log_lines.append(message)
            self.log_counts[message] += 1

    def pump(self):
        if self.host.process.poll() is not None:
            raise Failure(f"the host ended during the soak; {self.host.diagnosis()}")
        for report in self._new_lines(self.reports_path):
            if not isinstance(report, dict):
                continue
            event = report.get("event")
            if event == "js":
                self.outcomes[report.get("id")] = report
            elif event == "token":
                self.tokens += 1
            elif event == "reply":
                reply = report.get("reply") or {}
                poll = reply.get("request_id")
                if isinstance(poll, str) and poll.startswith("poll-") and poll not in self.stale_polls:
                    self.stale_polls.add(poll)
                    for command in reply.get("commands") or []:
                        if command.get("id") in self.waiting and command.get("id") not in self.outcomes:
                            self._append(command)
                            self.reposted += 1
        for entry in self._new_lines(self.requests_path):
            kind = entry.get("kind")
            self.kinds[kind] += 1
            payload = entry.get("request", {}).get("payload") if kind == "renderer" else None
            if isinstance(payload, dict) and isinstance(payload.get("k"), str):
                self.forwarded[payload["k"]] += 1
        self.read_log()

    def _append(self, command):
        with open(self.commands_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(command) + "\n")

    def post(self, code):
        command = {"id": uuid.uuid4().hex, "code": code}
        self.waiting[command["id"]] = code
        self._append(command)
        return command["id"]

    def forget(self, command_id):
        self.waiting.pop(command_id, None)
        self.outcomes.pop(command_id, None)

    def wait(self, predicate, what, bound=BOUND):
        deadline = time.monotonic() + bound
        while True:
            self.pump()
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise Failure(f"timed out after {bound:.0f} s waiting for {what}")
            time.sleep(0.02)

    def result(self, command_id, what):
        outcome = self.wait(lambda: self.outcomes.get(command_id), f"the page to run {what}")
        self.forget(command_id)
        if "error" in outcome:
            raise Failure(f"script {what} failed in the page: {outcome['error']}")
        return outcome.get("result")

    def js(self, code, what):
        return self.result(self.post(code), what)

    def log_count(self, line):
        return self.log_counts[line]


# ---- the model of what was sent and what must come back ----

class Request:
    def __init__(self, rid, tracked, content, kind):
        self.id = rid
        self.tracked = tracked
        self.kind = kind
        self.content = content      # the reply expected for a plain answer (without request_id)
        self.plain = 0              # plain replies due
        self.duplicates = 0         # duplicate replies due
        self.full = 0               # "request queue full" refusals due
        self.forwards = 0           # times the backend must have received it
        self.crossed = False        # in flight while the page reloaded: a reply may be lost
        self.replies = []           # (generation, duplicate, content)
        self.completed_at = None    # tracked completion number, once its plain reply is seen

    def due(self):
        return self.plain + self.duplicates + self.full

    def outstanding(self):
        return not self.crossed and len(self.replies) < self.due()


class Soak:
    def __init__(self, args):
        self.args = args
        self.minutes = args.minutes
        self.seed = args.seed
        self.rng = random.Random(self.seed)
        self.ops = collections.Counter()
        self.failures = []
        self.requests = {}
        self.generation = 0
        self.taken_replies = 0
        self.taken_media = 0
        self.completions = 0
        self.fetches = {}
        self.video = None
        self.grant = "a"
        self.grants_ok = collections.Counter()
        self.open_refusals = 0
        self.engine_stalls = []
        self.samples = []
        self.sample_stop = threading.Event()
        self.started = None
        self.baseline = None
        self.baseline_at = None
        self.last_grant = None
        self.bursts = 0
        self.counter = 0
        self.op_count = 0

    # ---- set-up ----
    def make_files(self):
        root = self.root
        self.folders = {"a": root / "out-a", "b": root / "out-b"}
        self.outside_dir = root / "outside-area" / "elsewhere"
        self.outside_dir.mkdir(parents=True)
        secret = self.outside_dir / "secret.mov"
        outside = self.outside_dir / "outside.mov"
        secret.write_bytes(os.urandom(4096))
        outside.write_bytes(os.urandom(200000))
        self.outside_files = [str(secret), str(outside)]
        self.data = {}
        self.media = {}
        video = root / "video.mov"
        self.make_video(video)
        for key, folder in self.folders.items():
            folder.mkdir()
            clip = bytes((i * 7 + 3 + (key == "b")) % 256 for i in range(1000))
            mid = os.urandom(3 * 1024 * 1024)
            for name, data in (("clip", clip), ("mid", mid), ("video", video.read_bytes())):
                (folder / f"{name}.mov").write_bytes(data)
                self.data[(key, name)] = data
            # Large bodies are sparse: read as zeros and cost no disk. The custom scheme has no
            # back-pressure (WebKit takes the whole body as fast as it comes), so it gets a smaller one.
            for name, size in (("big", 128 * 1024 * 1024), ("bigd", 32 * 1024 * 1024)):
                with open(folder / f"{name}.mov", "wb") as out:
                    out.truncate(size)
                self.data[(key, name)] = size
            os.symlink(secret, folder / "escape.mov")
            for name in ("clip", "mid", "video", "big", "bigd"):
                self.media[media_id(f"{key}-{name}")] = {"path": str(folder / f"{name}.mov"), "folder": key, "name": name}
            self.media[media_id(f"{key}-escape")] = {"path": str(folder / "escape.mov"), "folder": None, "name": "escape"}
        self.media[media_id("outside")] = {"path": str(outside), "folder": None, "name": "outside"}
        self.media[media_id("secret")] = {"path": str(secret), "folder": None, "name": "secret"}

    def make_video(self, path):
        # 4 s of H.264 with a key frame every half second: small, and enough to seek in.
        command = ["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=120", "!",
                   "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "key-int-max=15",
                   "speed-preset=ultrafast", "!", "video/x-h264,profile=baseline", "!", "qtmux", "!",
                   "filesink", f"location={path}"]
        try:
            subprocess.run(command, check=True, capture_output=True, timeout=600)
        except (OSError, subprocess.SubprocessError) as error:
            raise Failure(f"could not make the test video with GStreamer (tools/setup test installs it): {error}")

    def write_media_json(self):
        mapping = {mid: entry["path"] for mid, entry in self.media.items()}
        temporary = os.path.join(self.host.ctl, "media.json.tmp")
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(mapping, out)
        # Replaced in one step: the backend reads it for every media request.
        os.replace(temporary, os.path.join(self.host.ctl, "media.json"))

    # ---- bookkeeping ----
    def new_id(self, kind):
        self.counter += 1
        return f"soak-{kind}-{self.counter}-{uuid.uuid4().hex[:8]}"

    def fail(self, message):
        self.failures.append(message)
        say(f"soak: FAILED: {message}")

    def harvest(self):
        """Takes the replies and media outcomes the page has gathered since the last call."""
        while True:
            state = self.page.js(f"soak.take({self.taken_replies}, {self.taken_media})", "soak.take")
            for rid, duplicate, content in state["replies"]["items"]:
                self.record_reply(rid, bool(duplicate), content)
            for outcome in state["media"]["items"]:
                self.record_media(outcome)
            self.taken_replies = state["replies"]["next"]
            self.taken_media = state["media"]["next"]
            if self.taken_replies >= state["repliesTotal"] and self.taken_media >= state["mediaTotal"]:
                return state

    def record_reply(self, rid, duplicate, content):
        request = self.requests.get(rid)
        if request is None:
            self.fail(f"a reply for {rid}, which was never sent: {content}")
            return
        request.replies.append((self.generation, duplicate, content))
        if request.tracked and not duplicate and content.get("error") not in (QUEUE_FULL, DIALOG_OPEN):
            self.completions += 1
            request.completed_at = self.completions

    def outstanding(self):
        return [r for r in self.requests.values() if r.outstanding()]

    def send(self, plans, extra_js=""):
        """Sends requests (dicts with the bridge request and what the model expects) in one script."""
        bodies = [plan["body"] for plan in plans]
        self.page.js(f"soak.sendAll({json.dumps(bodies)}); {extra_js} null", "soak.sendAll")

    def expect(self, rid, tracked, content, kind):
        request = self.requests.get(rid)
        if request is None:
            request = self.requests[rid] = Request(rid, tracked, content, kind)
        return request

    # ---- operations ----
    def op_tracked(self):
        plans = []
        for _ in range(self.rng.randint(1, 6)):
            rid = self.new_id("t")
            marker = rid
            roll = self.rng.random()
            if roll < 0.55:
                payload = {"k": marker, "n": self.rng.randint(-10**9, 10**9),
                           "s": self.rng.choice(["", "plain", "caf\u00e9 \u65e5\u672c", "q\"uote\\", "\U0001F3AC x"])}
                body = {"id": rid, "action": "echo", "payload": payload}
                content = {"ok": True, "request": {"action": "echo", "payload": payload}}
                kind = "echo"
            elif roll < 0.72:
                seconds = self.rng.choice([0.02, 0.05, 0.1, 0.2])
                body = {"id": rid, "action": "sleep", "payload": {"seconds": seconds, "k": marker}}
                content = {"ok": True, "slept": seconds}
                kind = "sleep"
            elif roll < 0.80:
                body = {"id": rid, "action": "raw", "payload": {"line": "[1, 2]", "k": marker}}
                content = {"ok": False, "error": NOT_AN_OBJECT}
                kind = "raw"
            elif roll < 0.90:
                reply = {"ok": True, "v": self.rng.randint(0, 10**6), "list": [1, "two", None]}
                body = {"id": rid, "action": "reply", "payload": {"reply": reply, "k": marker}}
                content = reply
                kind = "reply"
            else:
                body, content, kind = self.open_outside(rid)
            request = self.expect(rid, True, content, kind)
            request.plain += 1
            request.forwards += 1
            plans.append({"body": body})
            self.ops[f"tracked {kind}"] += 1
        self.send(plans)

    def open_outside(self, rid):
        """A backend reply that asks the host to open an item outside the granted folder."""
        other = "b" if self.grant == "a" else "a"
        path = self.rng.choice(self.outside_files + [str(self.folders[self.grant] / "escape.mov"),
                                                     str(self.folders[other] / "clip.mov")])
        self.open_refusals += 1
        self.ops["outside: open item"] += 1
        body = {"id": rid, "action": "reply", "payload": {"reply": {"ok": True, "open_path": path}, "k": rid}}
        return body, {"ok": False, "error": OPEN_REFUSED}, "open"

    def op_untracked(self):
        plans = []
        previous = [r for r in self.requests.values() if not r.tracked and not r.crossed]
        for _ in range(self.rng.randint(1, 4)):
            if previous and self.rng.random() < 0.25:
                request = self.rng.choice(previous)
                self.ops["untracked resent"] += 1
            else:
                rid = self.new_id("u")
                request = self.expect(rid, False, {"ok": True, "action": "state"}, "state")
                self.ops["untracked"] += 1
            for _ in range(self.rng.choice([1, 1, 1, 2, 3])):
                request.plain += 1
                request.forwards += 1
                plans.append({"body": {"id": request.id, "action": "state", "payload": {"op": "soak", "k": request.id}}})
        self.send(plans)

    def op_repeat_pending(self):
        rid = self.new_id("p")
        seconds = self.rng.choice([0.1, 0.2, 0.3])
        request = self.expect(rid, True, {"ok": True, "slept": seconds}, "sleep")
        request.plain += 1
        request.forwards += 1
        plans = [{"body": {"id": rid, "action": "sleep", "payload": {"seconds": seconds, "k": rid}}}]
        for _ in range(self.rng.randint(1, 3)):
            # Only the id of a repeat matters: its action and payload play no part.
            action = self.rng.choice(["sleep", "echo"])
            plans.append({"body": {"id": rid, "action": action, "payload": {"other": True}}})
            request.duplicates += 1
            self.ops["repeat of a pending id"] += 1
        self.send(plans)

    def op_repeat_done(self):
        # The host keeps the 512 newest completions: only ids well inside them are repeated.
        candidates = [r for r in self.requests.values()
                      if r.tracked and r.completed_at is not None and not r.crossed
                      and self.completions - r.completed_at < 300 and r.kind not in ("hold33",)]
        if not candidates:
            return self.op_tracked()
        plans = []
        for request in self.rng.sample(candidates, min(len(candidates), self.rng.randint(1, 4))):
            request.duplicates += 1
            plans.append({"body": {"id": request.id, "action": self.rng.choice(["echo", "sleep", "choose_output"]),
                                   "payload": {"again": True}}})
            self.ops["repeat of a finished id"] += 1
        self.send(plans)

    def op_burst(self):
        """32 held requests in flight and a 33rd, which the host refuses at once; repeats of held ids
        meanwhile wait for their originals. The page starts the burst only when none of its requests
        is in flight, so the host's 32 places are all the burst's."""
        self.settle_requests("a burst")
        release = os.path.join(self.host.ctl, "release")
        if os.path.exists(release):
            os.unlink(release)
        ids = [self.new_id("b") for _ in range(33)]
        bodies = [{"id": rid, "action": "hold", "payload": {"n": n, "k": rid}} for n, rid in enumerate(ids, 1)]
        repeats = self.rng.sample(ids[:32], self.rng.randint(0, 2))
        bodies += [{"id": rid, "action": "echo", "payload": {}} for rid in repeats]
        script = ("(function () {"
                  "  if (soak.pending.size) return {busy: soak.pendingIds()};"
                  f"  soak.sendAll({json.dumps(bodies)});"
                  f"  {IFRAME_POST};"
                  "  return {launched: true};"
                  "})()")
        for attempt in range(50):
            barrier = self.page.log_count(NON_MAIN)
            command = self.page.post(script)
            # Launched, its report is refused (all 32 places are taken) and only the log line shows it.
            self.page.wait(lambda: self.page.log_count(NON_MAIN) > barrier or command in self.page.outcomes,
                           "the burst to start or the page to say it is busy")
            outcome = self.page.outcomes.pop(command, None)
            self.page.forget(command)
            if self.page.log_count(NON_MAIN) > barrier:
                break
            if outcome and "error" in outcome:
                raise Failure(f"the burst script failed: {outcome['error']}")
            self.ops["burst deferred, page busy"] += 1
        else:
            raise Failure(f"the page never got quiet enough for a burst: {outcome}")
        self.bursts += 1
        for n, rid in enumerate(ids, 1):
            if n <= 32:
                request = self.expect(rid, True, {"ok": True, "held": n}, "hold")
                request.plain += 1
                request.forwards += 1
            else:
                request = self.expect(rid, True, {"ok": True}, "hold33")
                request.full += 1
        for rid in repeats:
            self.requests[rid].duplicates += 1
        with open(release, "w"):
            pass
        self.settle_requests("the burst's replies")
        os.unlink(release)
        # The refusal was not recorded: the same id now runs.
        last = self.requests[ids[32]]
        last.content = {"ok": True, "request": {"action": "echo", "payload": {"k": last.id}}}
        last.plain += 1
        last.forwards += 1
        self.send([{"body": {"id": last.id, "action": "echo", "payload": {"k": last.id}}}])
        self.ops["burst of 32 + 1"] += 1

    def op_reload(self, busy=None):
        busy = self.rng.random() < 0.5 if busy is None else busy
        if not busy:
            self.quiesce("a quiet reload")
            extra = ""
        else:
            self.harvest()
            plans = []
            for _ in range(self.rng.randint(1, 4)):
                rid = self.new_id("r")
                seconds = self.rng.choice([0.05, 0.1, 0.2])
                request = self.expect(rid, True, {"ok": True, "slept": seconds}, "sleep")
                request.plain += 1
                request.forwards += 1
                plans.append({"body": {"id": rid, "action": "sleep", "payload": {"seconds": seconds, "k": rid}}})
            fetches = [self.fetch_plan(big=True) for _ in range(self.rng.randint(0, 2))]
            extra = "".join(f"soak.fetch({json.dumps(plan)});" for plan in fetches)
            bodies = [plan["body"] for plan in plans]
            extra = f"soak.sendAll({json.dumps(bodies)}); {extra}"
        tokens = self.page.tokens
        self.page.js(f"{extra} setTimeout(function () {{ location.reload(); }}, 0), null", "the reload")
        # Whatever was in flight now may answer the page that went away. What the host completes
        # unseen still counts towards the 512 completions its ledger keeps.
        for request in self.requests.values():
            if request.outstanding():
                request.crossed = True
                self.completions += request.tracked
        for plan in self.fetches.values():
            if "outcome" not in plan and not plan.get("abandoned"):
                plan["abandoned"] = True
                self.ops["fetch abandoned by a reload"] += 1
        if self.video:
            self.ops["video abandoned by a reload"] += 1
            self.video = None
        self.page.wait(lambda: self.page.tokens > tokens, "the token after the reload")
        self.generation += 1
        self.taken_replies = self.taken_media = 0
        self.install()
        if busy:
            # The backend answers in order: once this reply is in, every request the old page left in
            # flight has been answered, and its reply delivered or lost for good.
            self.barrier()
        self.ops["reload (busy)" if busy else "reload (quiet)"] += 1

    def barrier(self):
        rid = self.new_id("x")
        request = self.expect(rid, True, {"ok": True, "request": {"action": "echo", "payload": {"k": rid}}}, "echo")
        request.plain += 1
        request.forwards += 1
        self.send([{"body": {"id": rid, "action": "echo", "payload": {"k": rid}}}])
        self.page.wait(lambda: self.harvest() and request.replies, "the barrier's reply after a reload")

    def install(self):
        """Installs soak_page.js in the page. It goes in pieces: a command handed to a stale poll comes
        back in a report, which must fit the bridge's request line."""
        with open(os.path.join(SOAK_DIR, "soak_page.js"), encoding="utf-8") as source:
            helper = source.read()
        parts = [helper[i:i + 2500] for i in range(0, len(helper), 2500)]
        for index, part in enumerate(parts):
            self.page.js(f"(window.soakParts = window.soakParts || [])[{index}] = {json.dumps(part)}, null",
                         "a piece of the soak's page helper")
        self.page.js(f"(0, eval)(window.soakParts.slice(0, {len(parts)}).join(''))", "the soak's page helper")

    # ---- media ----
    def fetch_plan(self, big=False, target=None):
        direct = self.rng.random() < 0.5
        if self.args.way:
            direct = self.args.way == "custom-scheme"
        granted = self.grant
        other = "b" if granted == "a" else "a"
        if target is None:
            roll = self.rng.random()
            if big:
                name = "bigd" if direct else "big"
                target = media_id(f"{granted}-{name}")
            elif roll < 0.75:
                name = self.rng.choice(["clip", "clip", "mid", "mid", "video", "big"])
                if name == "big" and direct:
                    name = "bigd"
                target = media_id(f"{granted}-{name}")
            elif roll < 0.85:
                target = media_id(f"{other}-{self.rng.choice(['clip', 'mid'])}")
            elif roll < 0.92:
                target = self.rng.choice([media_id("outside"), media_id("secret"), media_id(f"{granted}-escape")])
            elif roll < 0.96:
                target = "p" + uuid.uuid4().hex[:24]
            else:
                target = media_id(f"{granted}-clip") + self.rng.choice(["/", "?a=1", "#t=1"])
        entry = self.media.get(target)
        size = None
        if entry and entry["folder"]:
            data = self.data[(entry["folder"], entry["name"])]
            size = data if isinstance(data, int) else len(data)
        ranged = self.rng.random() < 0.4 and size is not None
        range_value = None
        if ranged:
            form = self.rng.random()
            if form < 0.45:
                start = self.rng.randrange(size)
                range_value = f"bytes={start}-{self.rng.randrange(start, min(size, start + 4 * 1024 * 1024))}"
            elif form < 0.7:
                range_value = f"bytes={self.rng.randrange(size)}-"
            elif form < 0.9:
                range_value = f"bytes=-{self.rng.randint(1, min(size, 2 * 1024 * 1024))}"
            else:
                range_value = f"bytes={size}-"
        if size is not None and size > 8 * 1024 * 1024:
            mode = self.rng.choice(["part", "head", "early"])
        else:
            mode = self.rng.choice(["full", "full", "part", "head", "early"])
        self.counter += 1
        plan = {"op": f"f{self.counter}", "url": "quarnmedia://" + target, "direct": direct, "range": range_value,
                "mode": mode, "keep": self.rng.choice([1, 1000, 65536, 1024 * 1024]),
                "delay": self.rng.choice([0, 1, 5, 20, 100]),
                "patience": STALL_PATIENCE_MS if direct else LOOPBACK_PATIENCE_MS}
        # Where the host's reads of the file stood, to tell later who stalled this fetch if it stalls.
        self.fetches[plan["op"]] = dict(plan, target=target, grant=granted, generation=self.generation,
                                        mark=self.media_watch.mark())
        return plan

    def expected_answer(self, plan):
        """Status, body start and body length the host must answer the fetch with."""
        target = plan["target"]
        if not re.fullmatch(r"p[0-9a-f]{24}", target):
            return 403, 0, 0
        entry = self.media.get(target)
        if entry is None:
            return 404, 0, 0
        if entry["folder"] != plan["grant"]:
            return 403, 0, 0
        data = self.data[(entry["folder"], entry["name"])]
        size = data if isinstance(data, int) else len(data)
        value = plan["range"]
        if value is None:
            return 200, 0, size
        first, _, last = value[len("bytes="):].partition("-")
        if first == "":
            n = int(last)
            return 206, max(0, size - n), min(n, size)
        start = int(first)
        if start >= size:
            return 416, 0, 0
        end = min(int(last), size - 1) if last else size - 1
        return 206, start, end - start + 1

    def body_crc(self, plan, start, count):
        entry = self.media[plan["target"]]
        data = self.data[(entry["folder"], entry["name"])]
        if isinstance(data, int):
            return zlib.crc32(bytes(count))
        return zlib.crc32(data[start:start + count])

    def record_stall(self, plan, step, what, length):
        """A fetch the page gave up on: the web engine's own stall (counted, and bounded at the end) when
        the host had answered it, a failure when it had not. The host answers a request with a body
        before it reads the file's first piece, so a read of the file since the fetch was planned
        means the host answered (another fetch of the same file in flight can read it too, so this
        can only miss a fault, never invent one)."""
        if not plan["direct"]:
            self.fail(f"{what}: the {step} step did not settle in {LOOPBACK_PATIENCE_MS // 1000} s")
            return
        if length > 0:
            done = self.media_watch.since(plan["mark"], self.media[plan["target"]]["path"])
            if not done & {"read", "overflow"}:
                self.fail(f"{what}: the {step} step stalled and the host never read the file: it did not answer")
                return
        self.engine_stalls.append(f"{plan['op']} at {step}")
        self.ops[f"custom-scheme fetch stalled at '{step}' (engine quirk), given up"] += 1

    def record_media(self, outcome):
        plan = self.fetches.get(outcome.get("op"))
        if plan is None or plan.get("abandoned"):
            return
        plan["outcome"] = outcome
        way = "custom scheme" if plan["direct"] else "loopback"
        what = f"{way} fetch of {plan['url']} (range {plan['range']}, {plan['mode']})"
        status, start, length = self.expected_answer(plan)
        if outcome.get("stalled"):
            self.record_stall(plan, outcome["stalled"], what, length)
            return
        if "status" not in outcome:
            if plan["mode"] == "early" and outcome.get("error") == "AbortError":
                self.ops["fetch given up before its answer"] += 1
                return
            self.fail(f"{what}: no answer ({outcome.get('error')}); expected status {status}")
            return
        if outcome["status"] != status:
            self.fail(f"{what}: status {outcome['status']}, expected {status} (grant {plan['grant']})")
            return
        if status in (403, 404):
            self.ops[f"fetch refused as expected ({status})"] += 1
        prefix = "quarnmedia://" if plan["direct"] else "http://127.0.0.1:"
        if not str(outcome.get("url", "")).startswith(prefix):
            self.fail(f"{what}: answered from {outcome.get('url')}, not through the {way}")
        headers = outcome.get("headers", {})
        expected_length = str(length) if status in (200, 206) else "0"
        if headers.get("content-length") != expected_length:
            self.fail(f"{what}: content-length {headers.get('content-length')}, expected {expected_length}")
        if status == 206:
            entry = self.media[plan["target"]]
            data = self.data[(entry["folder"], entry["name"])]
            size = data if isinstance(data, int) else len(data)
            wanted = f"bytes {start}-{start + length - 1}/{size}"
            if headers.get("content-range") != wanted:
                self.fail(f"{what}: content-range {headers.get('content-range')}, expected {wanted}")
        got = outcome.get("got", 0)
        if status not in (200, 206):
            if got:
                self.fail(f"{what}: a refusal with a body of {got} bytes")
            return
        if got > length or (outcome.get("ended") == "done" and got != length):
            self.fail(f"{what}: {got} bytes of a body of {length}")
            return
        if got and self.body_crc(plan, start, got) != outcome.get("crc"):
            self.fail(f"{what}: the {got} bytes received differ from the file's")
        ended = outcome.get("ended") or ("given up" if outcome.get("error") == "AbortError" else outcome.get("error"))
        if ended not in ("done", "part", "head", "given up"):
            self.fail(f"{what}: the body ended with {ended}")
        self.ops[f"fetch {way}: {'whole' if ended == 'done' else 'given up'}{', ranged' if plan['range'] else ''}"] += 1

    def op_fetch(self, count=None, target=None):
        state = self.harvest()
        if state["inflight"] >= 4:
            return
        plans = [self.fetch_plan(target=target) for _ in range(count or self.rng.randint(1, 2))]
        self.page.js("".join(f"soak.fetch({json.dumps(plan)});" for plan in plans) + " null", "soak.fetch")

    def op_outside(self):
        roll = self.rng.random()
        if roll < 0.3:
            # A new id for an outside file, now and then.
            target = "p" + uuid.uuid4().hex[:24]
            self.media[target] = {"path": self.rng.choice(self.outside_files), "folder": None, "name": "outside"}
            self.write_media_json()
            self.ops["outside: new media id"] += 1
            self.op_fetch(count=1, target=target)
        elif roll < 0.65:
            self.op_fetch(count=1, target=self.rng.choice([media_id("outside"), media_id("secret"),
                                                           media_id(f"{self.grant}-escape")]))
            self.ops["outside: fetch"] += 1
        elif roll < 0.85 or self.video is not None:
            rid = self.new_id("o")
            body, content, kind = self.open_outside(rid)
            request = self.expect(rid, True, content, kind)
            request.plain += 1
            request.forwards += 1
            self.send([{"body": body}])
        else:
            self.video_start(outside=True)

    # ---- video ----
    def video_start(self, outside=False):
        if outside:
            target = self.rng.choice([media_id("outside"), media_id(f"{self.grant}-escape"),
                                      media_id(f"{'b' if self.grant == 'a' else 'a'}-video")])
        else:
            target = media_id(f"{self.grant}-video")
        self.page.js(f"soak.videoStart({json.dumps('quarnmedia://' + target)})", "soak.videoStart")
        self.video = {"outside": outside, "asked": 0, "target": target}
        self.ops["video: refused source" if outside else "video: load"] += 1

    def op_video(self):
        if self.video is None:
            return self.video_start(outside=self.rng.random() < 0.15)
        state = self.harvest()["video"]
        if state is None:
            raise Failure("the page lost its video")
        if self.video["outside"] or state.get("error") is not None or self.video["asked"] >= 4:
            return self.video_stop()
        if state.get("loaded") and self.rng.random() < 0.9:
            time_to = round(self.rng.uniform(0.1, max(0.2, (state.get("duration") or 4) - 0.3)), 2)
            if self.page.js(f"soak.videoSeek({time_to})", "soak.videoSeek"):
                self.video["asked"] += 1
                self.ops["video: seek"] += 1
        elif state.get("loaded"):
            self.video_stop()

    def video_stop(self):
        """Waits for what the video was doing to end (loaded and seeked, or refused), checks it and
        removes the element."""
        video = self.video

        def finished():
            state = self.harvest()["video"]
            if state is None:
                raise Failure("the page lost its video")
            if video["outside"]:
                return state if state.get("error") is not None or state.get("loaded") else None
            if state.get("error") is not None:
                return state
            return state if state.get("loaded") and state.get("seeked") == state.get("asked") else None
        state = self.page.wait(finished, "the video to load and finish its seeks, or to be refused")
        if video["outside"]:
            if state.get("loaded") or state.get("error") is None:
                self.fail(f"a video from outside the granted folder loaded: {video['target']}")
        elif state.get("error") is not None:
            self.fail(f"the video failed (media error {state['error']}) after {state.get('seeked')} seeks")
        elif abs((state.get("duration") or 0) - 4.0) > 0.3:
            self.fail(f"the video's duration is {state.get('duration')}, not 4 s")
        self.page.js("soak.videoStop()", "soak.videoStop")
        self.video = None

    # ---- grants ----
    def op_grant(self):
        from desktop import DialogDriver
        self.quiesce("a folder grant")
        # A web engine started as root without a session bus (another suite's test, run beside this
        # soak) leaves /.flatpak-info in the root folder for a while; GTK then takes every program for
        # a sandboxed one, and a dialog opened meanwhile goes to a portal and loses its process id.
        self.page.wait(lambda: not os.path.exists("/.flatpak-info"), "/.flatpak-info to go away")
        roll = self.rng.random()
        rid = self.new_id("g")
        bodies = [{"id": rid, "action": "choose_output", "payload": {}}]
        second = None
        if roll < 0.15:
            # A second chooser request while the dialog is open is refused and not recorded.
            second = self.new_id("g")
            bodies.append({"id": second, "action": "choose_run", "payload": {}})
            request = self.expect(second, True, {"ok": False, "error": DIALOG_OPEN}, "chooser refused")
            request.plain += 1
            self.ops["grant: second dialog refused"] += 1
        cancel = roll > 0.8
        target = self.rng.choice(["a", "b"]) if not cancel else None
        request = self.expect(rid, True, {"ok": False, "error": CANCELLED} if cancel else {"ok": True}, "choose")
        request.plain += 1
        granted_before = self.page.log_count(f"output folder granted (name out-{target})") if target else 0
        self.send([{"body": body} for body in bodies])
        dialog = DialogDriver(self.host.pid, OUTPUT_TITLE, BOUND)
        if cancel:
            dialog.focused()
            dialog.key("Escape")
        else:
            dialog.enter_location(str(self.folders[target]))
        dialog.closed()
        self.page.wait(lambda: self.harvest() and len(request.replies) >= 1, "the reply to the folder choice")
        if not cancel and request.replies[0][2] == {"ok": True}:
            self.page.wait(lambda: self.page.log_count(f"output folder granted (name out-{target})") > granted_before,
                           "the grant in the log")
            self.grant = target
            self.grants_ok[target] += 1
            self.ops["grant: folder chosen in the dialog"] += 1
        elif cancel:
            self.ops["grant: dialog cancelled"] += 1
        if self.rng.random() < 0.3:
            # Its repeat comes from the ledger: no dialog, nothing for the backend.
            request.duplicates += 1
            self.send([{"body": {"id": rid, "action": "choose_output", "payload": {}}}])
            self.ops["grant: repeated id answered from the ledger"] += 1
        self.last_grant = time.monotonic()

    # ---- quiet moments ----
    def settle_requests(self, what):
        """Waits until every request of the soak sent from this page has its replies."""
        def settled():
            state = self.harvest()
            return state if state["pendingMine"] == 0 and not self.outstanding() else None
        self.progress_wait(settled, lambda: sum(len(r.replies) for r in self.requests.values()),
                           f"the replies before {what}", lambda: [r.id for r in self.outstanding()][:10])

    def progress_wait(self, done, measure, what, detail):
        """Waits until done() holds; fails only when measure() has not moved for BOUND seconds."""
        last, moved = measure(), time.monotonic()
        while True:
            value = done()
            if value:
                return value
            now = measure()
            if now != last:
                last, moved = now, time.monotonic()
            elif time.monotonic() - moved > BOUND:
                raise Failure(f"no progress for {BOUND:.0f} s waiting for {what}; still waiting: {detail()}")
            time.sleep(0.05)

    def quiesce(self, what):
        """No request, fetch or video in flight and no media file open in the host."""
        if self.video is not None:
            self.video_stop()
        self.settle_requests(what)
        self.progress_wait(lambda: self.harvest()["inflight"] == 0, lambda: self.taken_media,
                           f"the fetches to end before {what}", lambda: "page fetches in flight")
        self.page.wait(lambda: self.harvest()["pendingAll"] == 0, f"the page's own requests to be answered before {what}")
        self.page.wait(lambda: not self.census()["media"], f"the host to close every media file before {what}")

    def census(self, peers=False):
        result = census(self.host.pid, [str(f) for f in self.folders.values()], str(self.outside_dir.parent), peers)
        if result["outside"]:
            self.outside_seen.update(result["outside"])
        return result

    # ---- sampling ----
    def sampler(self):
        while not self.sample_stop.wait(SAMPLE_EVERY):
            try:
                sample = self.census()
            except (OSError, KeyError, ValueError):
                return  # the host is gone
            elapsed = time.monotonic() - self.started
            self.samples.append(sample)
            say(f"soak {elapsed:6.0f} s  fds {sample['fds']:4d} (loopback {sample['loopback']}, "
                f"media files {len(sample['media'])})  threads {sample['threads']:3d}  "
                f"rss {mib(sample['rss']):7.1f} MiB  ops {self.op_count}")

    # ---- the run ----
    KINDS = ["tracked", "untracked", "repeat_pending", "repeat_done", "fetch", "outside", "video",
             "burst", "reload", "grant"]
    WEIGHTS = [20, 8, 7, 7, 22, 8, 9, 3, 2, 2]

    def run_op(self, kind):
        if self.args.verbose:
            say(f"soak: {kind}")
        self.op_count += 1
        if len(self.outstanding()) > 16:
            self.harvest()
            if len(self.outstanding()) > 16:
                self.settle_requests("more requests")
        if kind == "reload" and self.video is not None and self.rng.random() < 0.5:
            self.video_stop()
        getattr(self, f"op_{kind}")()

    def kinds(self):
        return [kind for kind in self.KINDS if not self.args.only or kind in self.args.only]

    def choose(self):
        kinds = self.kinds()
        weights = [self.WEIGHTS[self.KINDS.index(kind)] for kind in kinds]
        while True:
            kind = self.rng.choices(kinds, weights)[0]
            if kind == "grant" and len(kinds) == 1:
                return kind
            if kind == "grant" and self.last_grant is not None and time.monotonic() - self.last_grant < 45:
                continue
            return kind

    def run(self):
        self.root = Path(tempfile.mkdtemp(prefix="vellora-hostsoak-"))
        self.outside_seen = set()
        say(f"soak: {self.minutes:g} min, seed {self.seed} (replay with --seed {self.seed}), "
            f"host {HOST_PATH}, scratch {self.root}")
        session = None
        self.host = None
        passed = False
        try:
            self.make_files()
            session = Session(self.root).start()
            session.apply(os.environ)
            data = self.root / "host-data"
            data.mkdir(mode=0o700)
            (data / "settings.json").write_text(json.dumps({"output_dir": str(self.folders["a"])}))
            self.host = Host(self.root, data_dir=data)
            self.write_media_json()
            passed = self.soak()
        except (Failure, AssertionError) as failure:
            # AssertionError: a wait of hostlib or desktop.DialogDriver that ran out.
            self.fail(str(failure))
            if self.host is not None and self.host.process is not None:
                say(f"soak: the host: {self.host.diagnosis()[-3000:]}")
            say(f"soak: replay with --seed {self.seed}")
        finally:
            self.sample_stop.set()
            if self.host is not None:
                self.host.kill()
            if session is not None:
                session.stop()
            if passed and not self.args.keep:
                shutil.rmtree(self.root, ignore_errors=True)
            else:
                say(f"soak: scratch folder kept: {self.root}")
        return passed

    def soak(self):
        watch = FileWatch([str(self.outside_dir), *self.outside_files])
        self.media_watch = FileWatch(entry["path"] for entry in self.media.values() if entry["folder"])
        reports_dir = os.environ.get("VELLORA_SANITIZER_REPORTS")
        reports_before = set(os.listdir(reports_dir)) if reports_dir and os.path.isdir(reports_dir) else set()
        self.host.start()
        self.page = Page(self.host)
        self.page.wait(lambda: self.page.log_count(REGRANTED), "the remembered output folder to be granted")
        self.install()
        self.started = time.monotonic()
        say(f"soak: host pid {self.host.pid} up; sampling every {SAMPLE_EVERY:g} s")
        self.samples.append(self.census())
        threading.Thread(target=self.sampler, daemon=True).start()
        duration = self.minutes * 60.0

        # Warm-up: every kind once, then the mix until a fifth of the time has gone. Whatever the
        # toolkit and the engine create once and keep (the dialog's, the media player's) is made here.
        kinds = self.kinds()
        self.rng.shuffle(kinds)
        for kind in kinds:
            self.run_op(kind)
        while time.monotonic() < self.started + duration * 0.2:
            self.run_op(self.choose())
        self.quiesce("the baseline")
        self.baseline = self.census(peers=True)
        self.baseline_at = time.monotonic() - self.started
        say(f"soak: baseline after warm-up ({self.baseline_at:.0f} s, quiet): fds {self.baseline['other']} "
            f"+ loopback {self.baseline['loopback']}, threads {self.baseline['threads']}, "
            f"rss {mib(self.baseline['rss']):.1f} MiB")

        while time.monotonic() < self.started + duration:
            self.run_op(self.choose())
        self.quiesce("the end")
        final = self.settle_final()
        self.sample_stop.set()
        say(f"soak: end ({time.monotonic() - self.started:.0f} s, quiet): fds {final['other']} "
            f"+ loopback {final['loopback']}, threads {final['threads']}, rss {mib(final['rss']):.1f} MiB")
        self.check_final(final, watch)
        self.stop_host()
        self.check_log()
        if reports_dir and os.path.isdir(reports_dir):
            for name in sorted(set(os.listdir(reports_dir)) - reports_before):
                with open(os.path.join(reports_dir, name), errors="replace") as report:
                    self.fail(f"the host wrote a sanitizer report {name}:\n{report.read()[:4000]}")
        self.summary(final)
        return not self.failures

    def settle_final(self):
        """The end sample, taken once descriptors and threads are back within their slack, or after
        SETTLE (descriptors the toolkit closes late and idle pool threads get that long)."""
        base = self.baseline

        def back():
            sample = self.census()
            ok = (sample["other"] <= base["other"] + FD_SLACK and sample["threads"] <= base["threads"] + THREAD_SLACK
                  and not sample["media"])
            return sample if ok else None
        deadline = time.monotonic() + SETTLE
        while True:
            self.page.pump()
            sample = back()
            if sample or time.monotonic() > deadline:
                return self.census(peers=True)
            time.sleep(0.5)

    def check_final(self, final, watch):
        base = self.baseline
        self.page.pump()
        # Replies.
        checked = collections.Counter()
        for request in self.requests.values():
            self.check_request(request, checked)
        self.checked = checked
        # Forwards: the backend saw each tracked id once per run of it, each untracked send once.
        seen = self.page.forwarded
        for request in self.requests.values():
            if request.kind in ("choose", "chooser refused"):
                continue
            if seen[request.id] != request.forwards:
                self.fail(f"the backend received {request.id} ({request.kind}) {seen[request.id]} times, "
                          f"expected {request.forwards}")
        grants = self.page.kinds["grant"]
        if grants != 1 + sum(self.grants_ok.values()):
            self.fail(f"the backend received {grants} grants; expected {1 + sum(self.grants_ok.values())} "
                      "(the one at start and one per folder chosen)")
        # The web engine's own stalls of custom-scheme fetches stay rare.
        direct = sum(1 for plan in self.fetches.values() if plan["direct"] and "outcome" in plan)
        allowed = max(ENGINE_STALLS_ALLOWED, direct * ENGINE_STALL_PERCENT // 100)
        if len(self.engine_stalls) > allowed:
            self.fail(f"the web engine stalled {len(self.engine_stalls)} of {direct} custom-scheme fetches "
                      f"(at most {allowed} allowed): {self.engine_stalls[:10]}")
        # Nothing outside the grants opened.
        events = watch.read()
        if events:
            self.fail(f"files outside the granted folders were opened: {events[:10]}")
        if self.outside_seen:
            self.fail(f"the host held descriptors on files outside the granted folders: {sorted(self.outside_seen)}")
        if self.page.log_count(OPENED_LINE):
            self.fail(f"the log says an item was opened ({self.page.log_count(OPENED_LINE)} times); none was asked for "
                      "inside the granted folders")
        if self.page.log_count(OPEN_REFUSED_LINE) != self.open_refusals:
            self.fail(f"{self.page.log_count(OPEN_REFUSED_LINE)} 'open refused' log lines for {self.open_refusals} "
                      "requests to open items outside the granted folders")
        # Levels.
        if final["media"]:
            self.fail(f"the host still holds media files at the end: {final['media']}")
        if final["other"] > base["other"] + FD_SLACK:
            self.fail(f"descriptors grew from {base['other']} after warm-up to {final['other']} at the end "
                      f"(loopback connections apart; slack {FD_SLACK}): {fd_changes(base, final)}")
        if final["threads"] > base["threads"] + THREAD_SLACK:
            self.fail(f"threads grew from {base['threads']} after warm-up to {final['threads']} at the end "
                      f"(slack {THREAD_SLACK})")
        limit = max(base["rss"] * RSS_FACTOR, base["rss"] + RSS_SLACK_MIB * 1024)
        if final["rss"] > limit:
            self.fail(f"resident memory grew from {mib(base['rss']):.1f} MiB after warm-up to "
                      f"{mib(final['rss']):.1f} MiB at the end (limit {mib(limit):.1f} MiB)")
        # Loopback connections are the engine's to keep, but not without end.
        if final["loopback"] > 16:
            self.fail(f"{final['loopback']} loopback connections open at the end")

    def check_request(self, request, checked):
        plain = [(g, c) for g, d, c in request.replies if not d and c.get("error") != QUEUE_FULL]
        full = [c for g, d, c in request.replies if not d and c.get("error") == QUEUE_FULL]
        duplicates = [(g, c) for g, d, c in request.replies if d]
        what = f"{request.id} ({request.kind})"
        if request.crossed:
            checked["crossed a reload"] += 1
            if len(plain) < request.plain:
                checked["reply lost to a reload"] += request.plain - len(plain)
            if len(plain) > request.plain or len(duplicates) > request.duplicates or len(full) > request.full:
                self.fail(f"{what} crossed a reload and got {len(plain)} plain, {len(duplicates)} duplicate and "
                          f"{len(full)} refused replies; at most {request.plain}, {request.duplicates}, {request.full}")
        elif (len(plain), len(duplicates), len(full)) != (request.plain, request.duplicates, request.full):
            self.fail(f"{what} got {len(plain)} plain, {len(duplicates)} duplicate and {len(full)} refused replies; "
                      f"expected {request.plain}, {request.duplicates}, {request.full}")
            return
        for _, content in plain:
            if content == request.content:
                checked["plain reply"] += 1
            elif content == {"ok": False, "error": SLOW_BACKEND}:
                checked["definite error: backend slow"] += 1
            else:
                self.fail(f"{what} was answered {content}, expected {request.content}")
        for _ in full:
            checked["refused: request queue full"] += 1
        reference = plain[0][1] if plain else None
        for _, content in duplicates:
            if reference is not None and content != reference:
                self.fail(f"a repeat of {what} was answered {content}, unlike the first answer {reference}")
            checked["duplicate reply"] += 1
        # Within one page, the plain reply comes first.
        if request.tracked and not request.crossed and plain and duplicates:
            order = [d for g, d, c in request.replies if c.get("error") != QUEUE_FULL]
            if order[0]:
                self.fail(f"a duplicate reply to {what} came before its plain reply")

    def stop_host(self):
        status = self.host.stop()
        self.page.read_log()
        if status != 0:
            self.fail(f"SIGTERM ended the host with status {status}")
        tail = self.page.log_lines[-3:]
        wanted = ["shutdown: SIGTERM", "supervisor shutdown report: survivors=0", "shutdown complete"]
        if tail != wanted:
            self.fail(f"the log ends {tail} after SIGTERM, not {wanted}")

    def check_log(self):
        odd = [line for line in self.page.log_lines if not any(p.fullmatch(line) for p in EXPECTED_LOG)]
        if odd:
            self.fail(f"unexpected host log lines: {odd[:10]}")
        if self.page.log_count(NON_MAIN) != self.bursts:
            self.fail(f"{self.page.log_count(NON_MAIN)} refusals of the iframe's message in the log for "
                      f"{self.bursts} bursts")

    def summary(self, final):
        say("soak: ---- summary ----")
        say(f"soak: seed {self.seed}, {self.minutes:g} min of mix, {time.monotonic() - self.started:.0f} s with the host, "
            f"{self.generation} reloads, {self.bursts} bursts, page commands posted again after a stale poll: "
            f"{self.page.reposted}")
        say("soak: operations:")
        for name, count in sorted(self.ops.items()):
            say(f"soak:   {count:6d}  {name}")
        say(f"soak: replies checked ({sum(len(r.replies) for r in self.requests.values())} replies to "
            f"{len(self.requests)} ids):")
        for name, count in sorted(self.checked.items()):
            say(f"soak:   {count:6d}  {name}")
        samples = self.samples + [final]
        for key, label, shown in (("other", "fds (no loopback)", str), ("loopback", "loopback connections", str),
                                  ("threads", "threads", str), ("rss", "rss MiB", lambda v: f"{mib(v):.1f}")):
            values = [s[key] for s in samples]
            say(f"soak: {label:22s} first {shown(values[0])}  baseline {shown(self.baseline[key])}  "
                f"last {shown(values[-1])}  min {shown(min(values))}  max {shown(max(values))}  ({len(values)} samples)")
        say(f"soak: descriptor kinds changed from the baseline to the end: {fd_changes(self.baseline, final) or 'none'}")
        say(f"soak: {'PASSED' if not self.failures else 'FAILED: ' + str(len(self.failures)) + ' checks'}")


def main():
    parser = argparse.ArgumentParser(description="Soaks the real host under a random mix of abuse.")
    parser.add_argument("minutes", nargs="?", type=float, default=10.0, help="minutes of mix (default 10)")
    parser.add_argument("--seed", type=int, default=None, help="replay the choices of an earlier run")
    parser.add_argument("--host", default=None, help="the host binary (default $KORVANE_HOST or build/KorvaneHost)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--verbose", action="store_true", help="print every operation")
    parser.add_argument("--only", type=lambda text: text.split(","), default=None,
                        help="only these kinds of operation, to narrow down a finding: "
                             + ", ".join(Soak.KINDS) + " (comma-separated)")
    parser.add_argument("--way", choices=["loopback", "custom-scheme"], default=None,
                        help="fetch media only this way in (default: both, at random)")
    args = parser.parse_args()
    for kind in args.only or []:
        if kind not in Soak.KINDS:
            parser.error(f"no operation kind {kind!r}; the kinds are {', '.join(Soak.KINDS)}")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    host = args.host or os.environ.get("KORVANE_HOST") or os.path.join(REPO, "build", "KorvaneHost")
    host = os.path.abspath(host)
    if not os.access(host, os.X_OK):
        sys.exit(f"soak: no host binary at {host}")
    # hostlib reads both when it is imported.
    os.environ["KORVANE_HOST"] = host
    # A sanitizer build writes its reports to files, which the end checks. The toolkit's allocations
    # that live until exit are not the host's leaks, so leak checking stays off (as in the suite).
    own_reports = "VELLORA_SANITIZER_REPORTS" not in os.environ
    if own_reports:
        os.environ["VELLORA_SANITIZER_REPORTS"] = tempfile.mkdtemp(prefix="vellora-hostsoak-sanitizer-")
    reports = os.environ["VELLORA_SANITIZER_REPORTS"]
    os.environ.setdefault("ASAN_OPTIONS", f"log_path={reports}/host:detect_leaks=0")
    os.environ.setdefault("UBSAN_OPTIONS", f"log_path={reports}/host:halt_on_error=1:print_stacktrace=1")
    os.environ.setdefault("TSAN_OPTIONS", f"log_path={reports}/host:halt_on_error=1")
    os.environ.setdefault("VELLORA_SOURCE_DIR", REPO)
    global FileWatch, Host, Session, HOST_PATH
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
    from desktop import Session
    from filewatch import FileWatch
    from hostlib import Host
    HOST_PATH = host
    soak = Soak(args)
    passed = soak.run()
    if own_reports:
        try:
            os.rmdir(reports)  # only when empty: a report stays for reading
        except OSError:
            pass
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
