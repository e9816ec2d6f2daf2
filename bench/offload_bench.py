"""Offload benchmark: prints figures, passes or fails nothing.

  A generated card (default 4 GiB: a few large clips in folders and some small sidecar files) offloaded
  by the app to two destinations (read once, written twice with direct I/O, each copy flushed, read
  back from the disk and hashed, an ASC MHL history in each), beside what a careful user does by hand: `cp -r` to one
  destination and `sync`, then an xxh64 of every source file and every copy (xxhsum when installed,
  otherwise Python's xxhash reading 4 MiB at a time, which is said in the output).
  For scale, the same by hand to two destinations (cp -r twice, sync, xxh64 of the card and both copies),
  and, like for like, the app's verified offload to one destination.
  Also the xxh64 speed over memory and the disk's read speed over the card, so the two can be compared.

The source's pages are dropped from the page cache (posix_fadvise, no root needed) before each method,
so both start from the disk. The hand method's copy is hashed from wherever the kernel keeps it, as a
user's would be; the app reads its copies back from the disk on purpose.

usage: /usr/bin/python3 bench/offload_bench.py [--size 4G] [--dir /var/tmp] [--rounds 1]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))

import xxhash  # noqa: E402

from vellora_app import offload  # noqa: E402

BLOCK = 16 * 1024 * 1024
READ = 4 * 1024 * 1024


def size_of(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("IB")
    return int(float(text[:-1]) * units[text[-1]]) if text[-1:] in units else int(text)


def make_card(root, size):
    """Clips of about a quarter GiB each (fewer when small), plus sidecars; every block differs."""
    noise = os.urandom(BLOCK)
    clips = max(2, size // (256 * 1024 * 1024))
    each = size // clips
    counter = 0
    for number in range(clips):
        folder = os.path.join(root, "CLIPS", "A%03d" % (number // 8 + 1))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "A001C%03d_take 1%%.mov" % number), "wb") as f:
            left = each
            while left:
                counter += 1
                piece = counter.to_bytes(8, "big") + noise[8:min(left, BLOCK)]
                f.write(piece)
                left -= len(piece)
        with open(os.path.join(folder, "A001C%03d.xml" % number), "w") as f:
            f.write("<clip number='%d'/>\n" % number)
    open(os.path.join(root, "empty.txt"), "w").close()


def all_files(root):
    return [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in sorted(names)]


def forget(root):
    """Drops the files' pages from the page cache, so the next read comes from the disk."""
    for path in all_files(root):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def read_all(root, hashing):
    total = 0
    for path in all_files(root):
        hasher = xxhash.xxh64()
        with open(path, "rb", buffering=0) as f:
            while True:
                chunk = f.read(READ)
                if not chunk:
                    break
                total += len(chunk)
                if hashing:
                    hasher.update(chunk)
    return total


def by_hand(card, work, copies=1):
    """cp -r to `copies` destinations one after another, sync, then xxh64 of the card and every copy."""
    started = time.monotonic()
    made = []
    for number in range(copies):
        target = os.path.join(work, "hand%d" % number)
        os.mkdir(target)
        subprocess.run(["cp", "-r", card, target], check=True)
        made.append(os.path.join(target, os.path.basename(card)))
    subprocess.run(["sync"], check=True)
    copied = time.monotonic()
    tool = shutil.which("xxhsum")
    for root in [card] + made:
        if tool:
            subprocess.run([tool, "-H64", *all_files(root)], check=True, stdout=subprocess.DEVNULL)
        else:
            read_all(root, True)
    ended = time.monotonic()
    for copy in made:
        shutil.rmtree(os.path.dirname(copy))
    os.sync()  # the removal's discards are done before the next method starts
    return ended - started, copied - started, "xxhsum" if tool else "python3 xxhash (xxhsum is not installed)"


def by_app(card, work, copies=2):
    targets = [os.path.join(work, name) for name in ("shuttle", "backup")[:copies]]
    for target in targets:
        os.mkdir(target)
    started = time.monotonic()
    report = offload.Offload(card, targets).run()
    seconds = time.monotonic() - started
    if not report["ok"]:
        raise SystemExit("the offload failed: %r" % report["problems"])
    for target in targets:
        shutil.rmtree(target)
    os.sync()
    return seconds, seconds, None


def xxh64_speed():
    data = memoryview(os.urandom(256 * 1024 * 1024))
    best = None
    for _ in range(3):
        started = time.monotonic()
        hasher = xxhash.xxh64()
        for offset in range(0, len(data), READ):
            hasher.update(data[offset:offset + READ])
        hasher.hexdigest()
        took = time.monotonic() - started
        best = took if best is None else min(best, took)
    return len(data) / best


def median(results):
    """The medians of (total, copy) over rounds."""
    return statistics.median(r[0] for r in results), statistics.median(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", default="4G", help="the card's size (e.g. 512M, 4G; default 4G)")
    parser.add_argument("--dir", default=tempfile.gettempdir(), help="where the card and the copies go")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds of the four methods, each round in another order; medians are printed")
    args = parser.parse_args()
    size = size_of(args.size)
    info = os.statvfs(args.dir)
    free = info.f_bavail * info.f_frsize
    needed = size * 4 + 512 * 1024 * 1024  # the card, two copies at a time (each method's are removed), and room
    if free < needed:
        raise SystemExit("%s has %.1f GiB free; a %.1f GiB card needs %.1f GiB" % (
            args.dir, free / 2**30, size / 2**30, needed / 2**30))
    work = tempfile.mkdtemp(prefix="offload-bench-", dir=args.dir)
    try:
        card = os.path.join(work, "A001_CARD")
        os.mkdir(card)
        make_card(card, size)
        total = sum(os.path.getsize(p) for p in all_files(card))
        count = len(all_files(card))
        subprocess.run(["sync"], check=True)
        forget(card)
        started = time.monotonic()
        read_all(card, False)
        disk = total / (time.monotonic() - started)
        methods = {"hand": lambda: by_hand(card, work), "app": lambda: by_app(card, work),
                   "hand two": lambda: by_hand(card, work, 2), "app one": lambda: by_app(card, work, 1)}
        names, runs = list(methods), {name: [] for name in methods}
        for turn in range(max(args.rounds, 1)):
            for name in names[turn % len(names):] + names[:turn % len(names)]:
                forget(card)
                runs[name].append(methods[name]())
        speed = xxh64_speed()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    how = runs["hand"][0][2]
    hand, hand_copy = median(runs["hand"])
    hand_two, hand_two_copy = median(runs["hand two"])
    app, _ = median(runs["app"])
    print("card: %.2f GiB in %d files; %d round(s), medians" % (total / 2**30, count, len(runs["app"])))
    print("by hand, cp -r to one destination + sync, then xxh64 of source and copy with %s:" % how)
    print("  %.2f s (copy %.2f s, hashing %.2f s)" % (hand, hand_copy, hand - hand_copy))
    print("the app, verified offload to two destinations with read-back and ASC MHL: %.2f s (%.0f MB/s of card)"
          % (app, total / app / 1e6))
    print("ratio app / by hand: %.2f" % (app / hand))
    print("for scale, by hand to two destinations (cp -r twice, sync, xxh64 of card and both copies): %.2f s "
          "(copies %.2f s); ratio app / that: %.2f" % (hand_two, hand_two_copy, app / hand_two))
    app_one, _ = median(runs["app one"])
    print("like for like, the app verified to one destination: %.2f s; ratio to by hand to one: %.2f"
          % (app_one, app_one / hand))
    print("per round (hand, app, hand two, app one): %s" % "; ".join(
        ", ".join("%.2f" % runs[name][turn][0] for name in names) for turn in range(len(runs["app"]))))
    print("xxh64 over memory: %.0f MB/s; disk read over the card: %.0f MB/s" % (speed / 1e6, disk / 1e6))


if __name__ == "__main__":
    main()
