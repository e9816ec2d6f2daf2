#!/usr/bin/python3
"""Proxies through the bundled backend beside the same ffmpeg commands run straight.

usage: pipeline_bench.py [--clips 8] [--seconds 60] [--profile "H.264 720p"] [--work DIR] [--keep]
                         [--arms backend,serial,parallel]

Makes --clips generated 1080p clips of --seconds each (testsrc2 with a sine tone, cached in the work
folder between runs), then, in one run:
  backend   the backend child, spoken to over its pipes as the host does: grant, scan, "make_proxies"
            of every clip, "state" polled once a second until the job ends
  serial    the backend's own ffmpeg command for each proxy, one after another
  parallel  the same commands, one per core at a time
and prints the wall time of each and the ratio of the backend to the better plain run, and beside them
the processor time each arm used (the backend's own and its ffmpeg's): on a machine others keep busy the
wall times swing with their load, the processor time much less. --arms picks
the arms and their order: a virtual machine can slow down after minutes of full load, so running the
arms again in another order shows whether the order, not the tool, made a difference. It prints
figures and never passes or fails on time.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "..", "app")
sys.path.insert(0, APP)

from vellora_app import media, profiles, records  # noqa: E402


def make_clips(folder, count, seconds):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for index in range(count):
        path = os.path.join(folder, "B%03dC%03d.mov" % (index // 4 + 1, index + 1))
        if not os.path.exists(path):
            print("making %s (%d s of 1080p)..." % (os.path.basename(path), seconds), flush=True)
            temporary = path + ".partial.mov"
            subprocess.run(["nice", "-n", "5", "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                            "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=%d" % seconds,
                            "-f", "lavfi", "-i", "sine=f=%d:sample_rate=48000:d=%d" % (300 + 40 * index, seconds),
                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                            "-timecode", "%02d:00:00:00" % (index + 1), temporary], check=True)
            os.replace(temporary, path)
        paths.append(path)
    return paths


class Backend:
    def __init__(self, data):
        os.makedirs(data, exist_ok=True)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(APP, "backend_prod.py"), "--settings", os.path.join(data, "settings.json"),
             "--profiles", os.path.join(data, "profiles.json"), "--recent", os.path.join(data, "recent.json")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(data, "backend.log"), "ab"))
        self.slowest = 0.0

    def send(self, message):
        started = time.monotonic()
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        self.slowest = max(self.slowest, time.monotonic() - started)
        return reply

    def call(self, action, **payload):
        return self.send({"kind": "renderer", "request": {"action": action, "payload": payload}})

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def granted_backend(work):
    output, runs = os.path.join(work, "out-backend"), os.path.join(work, "runs")
    for folder in (output, runs):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    backend = Backend(os.path.join(work, "data"))
    backend.send({"kind": "grant", "payload": {"output_dir": output, "run_root": runs}})
    backend.slowest = 0.0  # the first answer waits for the interpreter to start; that is not a request's time
    return backend


def scan(backend, source):
    reply = backend.call("scan", path=source)
    clips = list(reply.get("clips", []))
    while not (reply.get("done") and reply.get("next") is None):
        time.sleep(0.2)
        reply = backend.call("scan_result", scan=reply["scan"], offset=len(clips))
        clips += reply.get("clips", [])
    return clips


def processor_seconds(pid):
    """User and system time of a process and of the children it has waited for (its ffmpeg), from /proc."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rpartition(")")[2].split()
    return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def children_seconds():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def through_backend(backend, clips, profile):
    """Times one "make_proxies" of every clip, "state" polled once a second until the job ends: (wall
    seconds, processor seconds, slowest answer)."""
    cpu = processor_seconds(backend.process.pid)
    started = time.monotonic()
    job = backend.call("make_proxies", clips=[c["id"] for c in clips], profile=profile)
    if not job.get("ok"):
        raise SystemExit("make_proxies failed: %s" % job)
    while True:
        state = backend.call("state")
        mine = next(j for j in state["jobs"] if j["job"] == job["job"])
        if mine["status"] in ("done", "failed", "cancelled"):
            break
        time.sleep(1.0)
    wall = time.monotonic() - started
    if mine["status"] != "done":
        raise SystemExit("the job ended %s: %s" % (mine["status"], mine["error"]))
    return wall, processor_seconds(backend.process.pid) - cpu, backend.slowest


def straight(work, clips, profile, workers):
    output = os.path.join(work, "out-plain-%d" % workers)
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    commands = [media.proxy_command(records.Clip.from_json(clip), profile, os.path.join(output, clip["name"]))
                for clip in clips]
    cpu, started = children_seconds(), time.monotonic()
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for done in pool.map(lambda c: subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE), commands):
            if done.returncode != 0:
                raise SystemExit("ffmpeg failed: %s" % done.stderr.decode(errors="replace")[-500:])
    return time.monotonic() - started, children_seconds() - cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=8)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--profile", default="H.264 720p")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "vellora-pipeline-bench"))
    parser.add_argument("--arms", default="backend,serial,parallel", help="the arms to run, in this order")
    parser.add_argument("--keep", action="store_true", help="keep the proxies made (the clips are kept anyway)")
    args = parser.parse_args()
    if not shutil.which("ffmpeg"):
        raise SystemExit("ffmpeg missing: run tools/setup run")
    profile = next((p for p in profiles.load(None, True)[0] if p["name"] == args.profile), None)
    if profile is None:
        raise SystemExit("no default profile named %r" % args.profile)
    source = os.path.join(args.work, "clips-%dx%ds" % (args.clips, args.seconds))
    make_clips(source, args.clips, args.seconds)
    cores = os.cpu_count() or 1
    print("%d clips of %d s 1080p -> %s, %d core(s)" % (args.clips, args.seconds, args.profile, cores), flush=True)

    arms = [a for a in args.arms.split(",") if a]
    if "backend" not in arms or not set(arms) <= {"backend", "serial", "parallel"} or len(arms) < 2:
        raise SystemExit("--arms: the backend and at least one of serial, parallel")
    # One backend for the whole run: its scan gives the clips the plain commands are built from, and it
    # waits idle while the plain arms run.
    backend = granted_backend(args.work)
    try:
        clips = scan(backend, source)
        walls, cpus = {}, {}
        for arm in arms:
            if arm == "backend":
                walls[arm], cpus[arm], slowest = through_backend(backend, clips, args.profile)
                print("backend   %8.1f s   processor %8.1f s   (slowest request answered in %.3f s)"
                      % (walls[arm], cpus[arm], slowest), flush=True)
            else:
                workers = 1 if arm == "serial" else cores
                walls[arm], cpus[arm] = straight(args.work, clips, profile, workers)
                print("%-9s %8.1f s   processor %8.1f s   (%d at a time)" % (arm, walls[arm], cpus[arm], workers),
                      flush=True)
    finally:
        backend.close()
    best = min(wall for arm, wall in walls.items() if arm != "backend")
    media_seconds = args.clips * args.seconds
    print("media     %8d s   backend %.2fx real time" % (media_seconds, media_seconds / walls["backend"]))
    print("ratio backend / best plain ffmpeg: %.3f" % (walls["backend"] / best))
    plain_cpu = min(cpu for arm, cpu in cpus.items() if arm != "backend")
    print("processor time, backend / plain ffmpeg: %.3f" % (cpus["backend"] / plain_cpu))
    if not args.keep:
        for name in os.listdir(args.work):
            if name.startswith("out-") or name == "runs":
                shutil.rmtree(os.path.join(args.work, name), ignore_errors=True)


if __name__ == "__main__":
    main()
