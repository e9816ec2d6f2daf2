"""The verified offload and verify: real files on a card shaped folder, two destinations, faults put in
at a chosen moment through the offload's seams, the command line as a real process, and every copy and
hash list checked here with hashes computed by the test itself (sha256 of the bytes, xxh64 and C4 over
what the files hold), not by the code under test."""
import _thread
import datetime
import errno
import fcntl
import hashlib
import json
import os
import pty
import random
import re
import subprocess
import sys
import threading
import xml.etree.ElementTree as ElementTree

import pytest
import xxhash

from conftest import PYTHON, SOURCE, TIMEOUT

APP = os.path.join(SOURCE, "app")
sys.path.insert(0, APP)

from vellora_app import mhl, offload  # noqa: E402

MIB = 1024 * 1024
NS = "{urn:ASC:MHL:v2.0}"
DIRECTORY_NS = "{urn:ASC:MHL:DIRECTORY:v2.0}"
# name -> size; random bytes, so a copy that is off by one byte anywhere shows
CARD = {
    "CLIPS/A001C001.mov": 3 * MIB + 5,
    "CLIPS/A001C002 take 50%.mov": 2 * MIB,
    "CLIPS/sub folder/A001C003.mov": 9 * MIB + 1,  # more than two reads
    "empty.txt": 0,
    "SOUND/rec 1%.wav": 4099,
}


def cli(*args):
    return subprocess.run([PYTHON, "-m", "vellora_app", *args], cwd=APP, capture_output=True, text=True,
                          timeout=TIMEOUT)


@pytest.fixture
def card(tmp_path):
    root = tmp_path / "A001_CARD"
    generator = random.Random(27)
    for rel, size in CARD.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(generator.randbytes(size))
        os.utime(path, ns=(1_700_000_000_000_000_000, 1_700_000_000_123_456_789 + size))
    return root


@pytest.fixture
def targets(tmp_path):
    found = [tmp_path / "shuttle", tmp_path / "backup"]
    for target in found:
        target.mkdir()
    return found


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def tree(root):
    """rel -> sha256 of every file below root, history folders left out."""
    found = {}
    for folder, names, files in os.walk(root):
        names[:] = [n for n in names if n != "ascmhl"]
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return found


def c4(data):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    number, text = int.from_bytes(hashlib.sha512(data).digest(), "big"), ""
    while number:
        number, digit = divmod(number, 58)
        text = alphabet[digit] + text
    return "c4" + "1" * (88 - len(text)) + text


def read_history(copy):
    """[(generation name, {path: (size, date, xxh64, action)})], checked against the chain with C4s
    computed here."""
    folder = copy / "ascmhl"
    chain = ElementTree.parse(folder / "ascmhl_chain.xml").getroot()
    assert chain.tag == DIRECTORY_NS + "ascmhldirectory"
    generations = []
    for number, entry in enumerate(chain, 1):
        assert entry.get("sequencenr") == str(number)
        name = entry.findtext(DIRECTORY_NS + "path")
        assert re.fullmatch(r"%04d_%s_\d{4}-\d\d-\d\d_\d{6}Z\.mhl" % (number, copy.name), name), name
        data = (folder / name).read_bytes()
        assert entry.findtext(DIRECTORY_NS + "c4") == c4(data)
        top = ElementTree.fromstring(data)
        assert top.tag == NS + "hashlist" and top.get("version") == "2.0"
        assert top.findtext(NS + "processinfo/" + NS + "process") in ("transfer", "in-place")
        listed = {}
        for item in top.iter(NS + "hash"):
            path = item.find(NS + "path")
            hashed = item.find(NS + "xxh64")
            listed[path.text] = (int(path.get("size")), path.get("lastmodificationdate"), hashed.text,
                                 hashed.get("action"))
        generations.append((name, listed))
    return generations


def utc(seconds):
    return datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


def leftovers(root):
    return [os.path.join(f, n) for f, _, names in os.walk(root) for n in names if n.endswith(offload.PART)]


def test_a_card_offloaded_to_two_destinations_is_identical_and_listed_in_a_history(card, targets):
    done = cli("offload", "--to", str(targets[0]), "--to", str(targets[1]), "--json", str(card))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["ok"] and report["files"] == len(CARD)
    source = tree(card)
    for target in targets:
        copy = target / card.name
        assert tree(copy) == source, "every file, and only those, with the source's bytes"
        assert not leftovers(target)
        [(_, listed)] = read_history(copy)
        assert sorted(listed) == sorted(CARD)
        for rel, (size, date, hashed, action) in listed.items():
            data = (card / rel).read_bytes()
            assert (size, hashed, action) == (len(data), xxhash.xxh64(data).hexdigest(), "original")
            assert date == utc(os.stat(card / rel).st_mtime)
            assert os.stat(copy / rel).st_mtime_ns == os.stat(card / rel).st_mtime_ns, "the copy keeps the date"
    assert not (card / "ascmhl").exists(), "nothing is written into the source unless asked"
    verified = cli("verify", str(targets[1] / card.name))
    assert verified.returncode == 0, verified.stderr
    assert "%d of %d files verified" % (len(CARD), len(CARD)) in verified.stdout


def test_progress_is_a_bar_on_a_terminal_and_plain_lines_on_a_pipe(card, targets):
    leader, follower = pty.openpty()
    process = subprocess.Popen([PYTHON, "-m", "vellora_app", "offload", "--to", str(targets[0]), "--to",
                                str(targets[1]), str(card)], cwd=APP, stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    terminal = b""
    try:
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # the process ended and closed its end
                break
            if not piece:
                break
            terminal += piece
        out = process.stdout.read().decode()
        assert process.wait(timeout=TIMEOUT) == 0
    finally:
        if process.poll() is None:
            process.kill()
        process.stdout.close()
        os.close(leader)
    assert b"\r" + str(targets[0]).encode() in terminal and b"% " in terminal and b" left" in terminal
    lines = out.splitlines()
    for target in targets:
        assert sorted(line for line in lines if line.endswith(" on %s" % target)) == sorted(
            "verified %s on %s" % (rel, target) for rel in CARD)
    assert lines[-2:] == ["%s: %d verified, 0 already verified, 0 failed" % (t / card.name, len(CARD)) for t in targets]


def flip_byte_in(rel, target):
    def after_write(destination, item, temp):
        if item.rel == rel and destination.folder == str(target):
            with open(temp, "r+b") as f:
                f.seek(item.size // 2)
                byte = f.read(1)
                f.seek(item.size // 2)
                f.write(bytes([byte[0] ^ 0x01]))
    return after_write


class WatchedWrites:
    """A destination's write that notes whether each piece went with direct I/O and, for `short`, writes
    at most that many bytes a call, as a write may."""

    def __init__(self, short=None):
        self.short, self.direct, self.buffered = short, 0, 0

    def __call__(self, fd, data):
        if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_DIRECT:
            self.direct += 1
        else:
            self.buffered += 1
        return os.write(fd, data[:self.short] if self.short else data)


@pytest.mark.parametrize("how", ["direct", "buffered", "short writes"])
def test_a_byte_flipped_between_write_and_read_back_is_found_and_the_copy_not_kept(card, targets, monkeypatch,
                                                                                   how):
    """However the copies are written (direct I/O, or through the page cache where a file system has no
    direct I/O, or a piece at a time), every copy is whole and the read-back finds the flipped byte."""
    if how == "buffered":
        monkeypatch.setattr(offload, "DIRECT", 0)
    rel = "CLIPS/A001C002 take 50%.mov"
    job = offload.Offload(str(card), [str(t) for t in targets], after_write=flip_byte_in(rel, targets[1]))
    watched = [WatchedWrites(3 * offload.ALIGN if how == "short writes" else None) for _ in targets]
    for destination, watch in zip(job.destinations, watched):
        destination.write = watch
    report = job.run()
    assert not report["ok"]
    first, second = report["destinations"]
    assert all(f["status"] == "verified" for f in first["files"])
    assert tree(targets[0] / card.name) == tree(card)
    failed = [f for f in second["files"] if f["status"] == "failed"]
    assert [f["rel"] for f in failed] == [rel]
    assert "read back differs" in failed[0]["reason"]
    copy = targets[1] / card.name
    assert not (copy / rel).exists() and not leftovers(targets[1])
    [(_, listed)] = read_history(copy)
    assert rel not in listed and len(listed) == len(CARD) - 1
    for watch in watched:
        # Whole pieces go straight to the disk; only a file's ragged end goes through the page cache.
        assert (watch.direct > 0) == (how != "buffered") and watch.buffered > 0


class FailingWrites:
    """A destination's write that fails with `code` once `at` bytes of one file have been written."""

    def __init__(self, rel, at, code):
        self.rel, self.at, self.code, self.written = rel, at, code, 0
        self.current = None

    def __call__(self, fd, data):
        name = os.readlink("/proc/self/fd/%d" % fd)
        if os.path.basename(name) == offload.part_name(os.path.basename(self.rel)):
            if self.written + len(data) > self.at:
                raise OSError(self.code, os.strerror(self.code))
            self.written += len(data)
        return os.write(fd, data)


@pytest.mark.parametrize("code, lost", [(errno.ENOSPC, True), (errno.EIO, True), (errno.EFBIG, False)])
def test_a_destination_that_fails_mid_file_is_named_while_the_other_completes(card, targets, code, lost,
                                                                               monkeypatch):
    monkeypatch.setattr(offload, "CHUNK", 256 * 1024)  # the failure lands inside the file, not at its start
    rel = "CLIPS/A001C001.mov"  # the first file of the walk in CLIPS; others follow it
    job = offload.Offload(str(card), [str(t) for t in targets])
    job.destinations[1].write = FailingWrites(rel, MIB + 3, code)
    report = job.run()
    assert not report["ok"]
    first, second = report["destinations"]
    assert all(f["status"] == "verified" for f in first["files"]) and len(first["files"]) == len(CARD)
    assert tree(targets[0] / card.name) == tree(card)
    results = {f["rel"]: f for f in second["files"]}
    assert os.strerror(code) in results[rel]["reason"] and results[rel]["status"] == "failed"
    later = [r for r in sorted(CARD) if r > rel and r.startswith("CLIPS/")]
    for other in later:
        assert results[other]["status"] == ("failed" if lost else "verified"), results[other]
    assert (second["lost"] is not None) == lost
    copy = targets[1] / card.name
    assert not (copy / rel).exists() and not leftovers(targets[1])
    for other in tree(copy):
        assert sha256(copy / other) == sha256(card / other), "whatever is under a final name is whole"


def test_a_destination_that_goes_away_is_given_up_while_the_other_completes(card, targets):
    """The drive unplugged between a write and its read-back: its folder is no longer where it was."""
    def unplug(destination, item, temp):
        if destination.folder == str(targets[1]) and item.rel == "CLIPS/A001C001.mov":
            os.rename(destination.folder, str(targets[1]) + " (unplugged)")
    report = offload.Offload(str(card), [str(t) for t in targets], after_write=unplug).run()
    assert not report["ok"]
    first, second = report["destinations"]
    assert tree(targets[0] / card.name) == tree(card) and first["generation"]
    assert second["lost"] and "No such file or directory" in second["lost"]
    results = {f["rel"]: f for f in second["files"]}
    assert results["CLIPS/A001C001.mov"]["status"] == "failed"
    # The next file may have been started before the read-back found the folder gone.
    assert all(results[r]["status"] == "failed" and second["lost"] in results[r]["reason"]
               for r in ("CLIPS/A001C002 take 50%.mov", "SOUND/rec 1%.wav"))
    assert not targets[1].exists(), "nothing is made again where the drive was"


@pytest.mark.parametrize("how", ["cancel", "ctrl-c"])
def test_a_stop_in_the_middle_of_a_file_leaves_no_final_name_and_a_rerun_finishes(card, targets, monkeypatch, how):
    # Small reads: the reader, at most a few reads ahead of a writer, sees the stop long before the end.
    monkeypatch.setattr(offload, "CHUNK", 64 * 1024)
    rel = "CLIPS/sub folder/A001C003.mov"
    job = offload.Offload(str(card), [str(t) for t in targets])
    stopped = []

    def stop_mid_file(fd, data):
        if not stopped and os.path.basename(os.readlink("/proc/self/fd/%d" % fd)) == offload.part_name(
                os.path.basename(rel)):
            stopped.append(True)
            # Ctrl-C as the terminal sends it: KeyboardInterrupt in the main thread, wherever it is.
            if how == "cancel":
                job.cancel()
            else:
                _thread.interrupt_main()
        return os.write(fd, data)
    job.destinations[0].write = stop_mid_file
    if how == "cancel":
        report = job.run()
        assert report["stopped"] and not report["ok"]
    else:
        with pytest.raises(KeyboardInterrupt):
            job.run()
        for thread in [t for t in threading.enumerate() if t.name == "offload-writer"]:
            thread.join(TIMEOUT)  # a writer let go by the interrupted reader may still be ending
    for target in targets:
        copy = target / card.name
        assert not (copy / rel).exists() and not leftovers(target)
        copied = tree(copy)
        assert copied and all(copied[r] == sha256(card / r) for r in copied)
        [(_, listed)] = read_history(copy)
        assert sorted(listed) == sorted(copied), "what was verified before the stop is in the history"
    # A power cut would have left the temporary file behind: the rerun replaces it.
    stale = targets[1] / card.name / "CLIPS" / "sub folder" / offload.part_name("A001C003.mov")
    stale.write_bytes(b"half a clip")
    done = cli("offload", "--to", str(targets[0]), "--to", str(targets[1]), "--json", str(card))
    assert done.returncode == 0, done.stderr
    for destination in json.loads(done.stdout)["destinations"]:
        statuses = {f["rel"]: f["status"] for f in destination["files"]}
        assert statuses[rel] == "verified"
        assert {r for r, s in statuses.items() if s == "skipped"} == set(copied)
    for target in targets:
        assert tree(target / card.name) == tree(card) and not leftovers(target)
        generations = read_history(target / card.name)
        assert len(generations) == 2 and rel in generations[1][1] and set(copied).isdisjoint(generations[1][1])


@pytest.mark.parametrize("planted, ok", [("same", True), ("different", False)])
def test_a_file_already_under_its_name_is_never_replaced(card, targets, planted, ok):
    rel = "SOUND/rec 1%.wav"
    there = targets[0] / card.name / rel
    there.parent.mkdir(parents=True)
    data = (card / rel).read_bytes()
    there.write_bytes(data if planted == "same" else data[:-1] + b"!")
    before = sha256(there)
    done = cli("offload", "--to", str(targets[0]), str(card))
    assert done.returncode == (0 if ok else 1), done.stderr
    assert sha256(there) == before
    if not ok:
        assert "failed %s on %s: a different file is already there" % (rel, targets[0]) in done.stderr
    [(_, listed)] = read_history(targets[0] / card.name)
    assert (rel in listed) == ok


def test_a_source_file_that_does_not_match_the_sources_own_history_is_not_copied(card, targets):
    done = cli("offload", "--to", str(targets[0]), "--source-history", str(card))
    assert done.returncode == 0, done.stderr
    [(_, listed)] = read_history(card)
    assert sorted(listed) == sorted(CARD)
    rel = "CLIPS/A001C001.mov"
    path = card / rel
    stamp = os.stat(path).st_mtime_ns
    with open(path, "r+b") as f:  # a bit rot on the card: same size, same date
        f.seek(1000)
        f.write(b"\x00")
    os.utime(path, ns=(stamp, stamp))
    done = cli("offload", "--to", str(targets[1]), "--json", str(card))
    assert done.returncode == 1
    assert "failed %s: does not match the source's own history" % rel in done.stderr
    assert not (targets[1] / card.name / rel).exists()
    assert sorted(tree(targets[1] / card.name)) == sorted(set(CARD) - {rel})


def test_what_cannot_be_copied_is_named_and_the_rest_goes_on(card, targets):
    os.mkfifo(card / "CLIPS" / "a pipe")
    os.symlink("/etc/hostname", card / "link.mov")
    done = cli("offload", "--to", str(targets[0]), str(card))
    assert done.returncode == 1
    assert "failed CLIPS/a pipe: not a regular file" in done.stderr
    assert "failed link.mov: a symbolic link" in done.stderr
    assert tree(targets[0] / card.name) == {r: sha256(card / r) for r in CARD}


def test_a_source_file_that_cannot_be_read_is_named_and_nothing_of_it_is_left(card, targets):
    gone = "SOUND/rec 1%.wav"

    def pull_out(destination, item, temp):  # the card loses a file after it was listed
        if item.rel == "empty.txt":  # both destinations' writers come here, maybe at once
            (card / gone).unlink(missing_ok=True)
    report = offload.Offload(str(card), [str(t) for t in targets], after_write=pull_out).run()
    assert not report["ok"]
    assert report["problems"] == [{"path": gone, "reason": "cannot be read: No such file or directory"}]
    for destination, target in zip(report["destinations"], targets):
        results = {f["rel"]: f for f in destination["files"]}
        assert results.pop(gone)["status"] == "failed"
        assert {f["status"] for f in results.values()} == {"verified"}, results
        assert sorted(tree(target / card.name)) == sorted(set(CARD) - {gone}) and not leftovers(target)


@pytest.mark.parametrize("where", ["missing", "file", "inside the source", "twice"])
def test_an_offload_that_cannot_start_says_why_with_status_2(card, targets, where):
    target = {"missing": targets[0] / "nowhere", "file": card / "empty.txt", "inside the source": card / "CLIPS",
              "twice": targets[0]}[where]
    extra = ["--to", str(targets[0])] if where == "twice" else []
    done = cli("offload", "--to", str(target), *extra, str(card))
    assert done.returncode == 2 and done.stderr.startswith("python3 -m vellora_app: "), done.stderr
    assert not (targets[0] / card.name).exists() and not (card / "CLIPS" / card.name).exists()


def test_verify_names_a_changed_a_missing_and_a_new_file(card, targets):
    assert cli("offload", "--to", str(targets[0]), str(card)).returncode == 0
    copy = targets[0] / card.name
    with open(copy / "CLIPS/A001C002 take 50%.mov", "r+b") as f:
        f.seek(MIB)
        f.write(b"\xff")
    os.unlink(copy / "SOUND/rec 1%.wav")
    (copy / "CLIPS" / "added.mov").write_bytes(b"new")
    done = cli("verify", "--json", str(copy))
    assert done.returncode == 1
    results = {f["path"]: f["status"] for f in json.loads(done.stdout)["files"]}
    assert results.pop("CLIPS/A001C002 take 50%.mov") == "changed"
    assert results.pop("SOUND/rec 1%.wav") == "missing"
    assert results.pop("CLIPS/added.mov") == "new"
    assert set(results.values()) == {"verified"}
    for line in ("changed CLIPS/A001C002 take 50%.mov", "missing SOUND/rec 1%.wav", "new CLIPS/added.mov"):
        assert line in done.stderr


def damage_manifest(folder):
    name = next(n for n in os.listdir(folder) if n.endswith(".mhl"))
    text = (folder / name).read_text()
    (folder / name).write_text(text.replace("original", "verified", 1))


def drop_manifest(folder):
    os.unlink(folder / next(n for n in os.listdir(folder) if n.endswith(".mhl")))


def renumber_chain(folder):
    chain = folder / "ascmhl_chain.xml"
    chain.write_text(chain.read_text().replace('sequencenr="1"', 'sequencenr="2"'))


def escape_path(folder):
    """A listed path that leads out of the folder, with the chain made to match."""
    name = next(n for n in os.listdir(folder) if n.endswith(".mhl"))
    data = (folder / name).read_bytes().replace(b">empty.txt<", b">../../outside<")
    (folder / name).write_bytes(data)
    chain = folder / "ascmhl_chain.xml"
    chain.write_text(re.sub(r"<c4>[^<]*</c4>", "<c4>%s</c4>" % c4(data), chain.read_text()))


@pytest.mark.parametrize("damage, said", [
    (damage_manifest, "has changed since it was written"),
    (drop_manifest, "is missing"),
    (renumber_chain, "is not generation 1 in order"),
    (escape_path, "without a plain relative path"),
])
def test_verify_refuses_a_history_that_cannot_be_trusted(card, targets, damage, said):
    assert cli("offload", "--to", str(targets[0]), str(card)).returncode == 0
    damage(targets[0] / card.name / "ascmhl")
    done = cli("verify", str(targets[0] / card.name))
    assert done.returncode == 1 and said in done.stderr, done.stderr
    with pytest.raises(mhl.BadHistory, match=said):
        mhl.read_history(str(targets[0] / card.name))


def test_a_history_with_other_algorithms_and_entity_tricks():
    """What other tools write is read: hashes this app does not make are checked too; a document type is
    refused before any entity could expand."""
    entry = ('<hash><path size="3" lastmodificationdate="2020-01-15T13:00:00+00:00">a.txt</path>'
             '<md5 action="original">%s</md5></hash>' % hashlib.md5(b"abc").hexdigest())
    data = ('<?xml version="1.0"?><hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0"><hashes>%s</hashes>'
            '</hashlist>' % entry).encode()
    [record] = mhl.read_manifest(data, "x.mhl")
    assert record.hashes == {"md5": hashlib.md5(b"abc").hexdigest()} and record.size == 3
    bomb = b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]><hashlist version="2.0"/>'
    with pytest.raises(mhl.BadHistory, match="document type"):
        mhl.read_manifest(bomb, "x.mhl")


def test_the_page_offloads_to_folders_the_host_granted_and_only_those(backend, card, targets):
    """The backend as the host runs it: destinations must have been granted this launch; the offload
    runs on while the page polls, and its state names the copy the page then offers for scanning."""
    refused = backend.call("offload_start", source=str(card), destinations=[str(targets[0])])
    assert not refused["ok"] and "was not chosen" in refused["error"]
    assert not (targets[0] / card.name).exists()
    for target in targets:
        backend.grant(output=target)
    started = backend.call("offload_start", source=str(card), destinations=[str(t) for t in targets])
    assert started["ok"], started
    state = backend.wait(lambda: (lambda s: s if s["finished"] else None)(backend.call("offload_state")),
                         "the offload to finish")
    assert state["verified"] and not state["failures"], state
    assert state["copy"] == str(targets[0] / card.name)
    for entry, target in zip(state["destinations"], targets):
        assert entry["bytes"] == entry["total"] == sum(CARD.values())
        assert entry["counts"] == {"verified": len(CARD), "skipped": 0, "failed": 0}
        assert tree(target / card.name) == tree(card)
    again = backend.call("offload_start", source=str(card / "nowhere"), destinations=[str(targets[0])])
    assert not again["ok"] and "not a readable folder" in again["error"]
