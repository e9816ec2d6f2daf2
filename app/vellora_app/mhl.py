"""ASC MHL version 2 histories: the `ascmhl/` folder at the top of a copied folder, holding one manifest
("generation") per run that hashed its files and `ascmhl_chain.xml`, which names every generation in
order with a C4 id of its exact bytes.

Writing appends a generation and rewrites the chain, each through files.py's atomic writer, so a stop
leaves the history as it was or with the new generation whole. Reading is strict: a history whose chain
does not match its manifests, or a manifest that is not the hash list we understand, is refused with a
sentence saying what is wrong, because a verify that trusts a damaged history proves nothing."""

import dataclasses
import datetime
import hashlib
import os
import re
import socket
import xml.etree.ElementTree as ElementTree

import xxhash

from . import files

NS = "urn:ASC:MHL:v2.0"
DIRECTORY_NS = "urn:ASC:MHL:DIRECTORY:v2.0"
FOLDER = "ascmhl"
CHAIN = "ascmhl_chain.xml"
IGNORED = (".DS_Store", FOLDER, FOLDER + "/")  # the patterns every history leaves out
SHARED = 0o644  # the history travels with the media: others must be able to read it
TOOL = "Vellora"
TOOL_VERSION = "1.0"
MAX_BYTES = 256 * 1024 * 1024  # a manifest of a million files is about 300 MB; a card holds far fewer
BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
# The algorithms a hash entry may carry, in the order a manifest lists them, with their hex lengths.
ALGORITHMS = {"c4": None, "md5": 32, "sha1": 40, "xxh128": 32, "xxh3": 16, "xxh64": 16}
GOOD_ACTIONS = ("original", "verified")  # a "failed" record is never something to compare with
# XML 1.0 cannot carry these characters, even escaped: such a name cannot be listed.
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")


class BadHistory(ValueError):
    """A history that cannot be trusted; the message says why."""


@dataclasses.dataclass
class Record:
    """One file as a generation lists it: its path relative to the history's folder, with `/`."""
    path: str
    size: int
    modified: str
    hashes: dict  # algorithm -> lowercase hex (or a C4 id)
    action: str = "original"
    hashdate: str = None


@dataclasses.dataclass
class History:
    root: str
    generations: list  # (sequence number, manifest file name), oldest first
    records: dict  # path -> the newest good Record of that path

    @property
    def folder(self):
        return os.path.join(self.root, FOLDER)


# ---- dates, names, ids ----

def date_text(seconds):
    """A time as the manifests write it: seconds, UTC, with its offset."""
    moment = datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S+00:00")


def generation_name(number, folder_name, started):
    stamp = datetime.datetime.fromtimestamp(int(started), datetime.timezone.utc).strftime("%Y-%m-%d_%H%M%SZ")
    return files.fit_name("%04d_%s" % (number, folder_name), "_%s.mhl" % stamp)


def c4(data):
    """The C4 id of `data`: "c4" and its SHA-512 in base58, padded to 90 characters."""
    return _c4_text(hashlib.sha512(data).digest())


def listable(path):
    """Whether a relative path can be written into a manifest and read back unchanged."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return not NOT_XML.search(path) and path.strip() == path and path != ""


def escape(text):
    """Text as XML character data. (Written here: xml.sax.saxutils brings in urllib and the mail
    packages, a good part of the backend's start.)"""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def quoteattr(text):
    """Text as a quoted XML attribute value; white space other than a blank survives a parser."""
    text = escape(text).replace('"', "&quot;")
    return '"%s"' % text.replace("\n", "&#10;").replace("\r", "&#13;").replace("\t", "&#9;")


class Hashers:
    """Every algorithm asked for, fed from one read."""

    def __init__(self, names):
        self.names = [n for n in ALGORITHMS if n in set(names)]
        makers = {"md5": hashlib.md5, "sha1": hashlib.sha1, "xxh64": xxhash.xxh64, "xxh3": xxhash.xxh3_64,
                  "xxh128": xxhash.xxh128, "c4": hashlib.sha512}
        self.hashes = {name: makers[name]() for name in self.names}

    def update(self, data):
        for hasher in self.hashes.values():
            hasher.update(data)

    def result(self):
        found = {}
        for name, hasher in self.hashes.items():
            found[name] = _c4_text(hasher.digest()) if name == "c4" else hasher.hexdigest()
        return found


def _c4_text(digest):
    number, digits = int.from_bytes(digest, "big"), []
    while number:
        number, rest = divmod(number, 58)
        digits.append(BASE58[rest])
    return "c4" + "".join(reversed(digits)).rjust(88, "1")


def same_hash(name, recorded, found):
    return recorded == found if name == "c4" else recorded.lower() == found.lower()


# ---- writing ----

def manifest_bytes(records, created, process, hostname=None):
    """A generation's exact bytes: creator, process, then one hash entry per record."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<hashlist version="2.0" xmlns="%s">' % NS,
             "  <creatorinfo>", "    <creationdate>%s</creationdate>" % date_text(created),
             "    <hostname>%s</hostname>" % escape(hostname or socket.gethostname() or "localhost"),
             "    <tool version=%s>%s</tool>" % (quoteattr(TOOL_VERSION), TOOL), "  </creatorinfo>",
             "  <processinfo>", "    <process>%s</process>" % process, "    <ignore>"]
    lines += ["      <pattern>%s</pattern>" % escape(p) for p in IGNORED]
    lines += ["    </ignore>", "  </processinfo>", "  <hashes>"]
    for record in records:
        lines += ["    <hash>", "      <path size=\"%d\" lastmodificationdate=%s>%s</path>" % (
            record.size, quoteattr(record.modified), escape(record.path))]
        for name in ALGORITHMS:
            if name in record.hashes:
                date = " hashdate=%s" % quoteattr(record.hashdate) if record.hashdate else ""
                lines.append("      <%s action=%s%s>%s</%s>" % (name, quoteattr(record.action), date,
                                                                record.hashes[name], name))
        lines.append("    </hash>")
    lines += ["  </hashes>", "</hashlist>", ""]
    return "\n".join(lines).encode("utf-8")


def chain_bytes(entries):
    """The chain file's bytes for (sequence number, manifest name, c4) entries."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<ascmhldirectory xmlns="%s">' % DIRECTORY_NS]
    for number, name, ident in entries:
        lines += ['  <hashlist sequencenr="%d">' % number, "    <path>%s</path>" % escape(name),
                  "    <c4>%s</c4>" % ident, "  </hashlist>"]
    lines += ["</ascmhldirectory>", ""]
    return "\n".join(lines).encode("utf-8")


def write_generation(root, records, started, process="transfer"):
    """Appends a generation listing `records` to the history at `root` (made when there is none) and
    returns its path. BadHistory when the history there cannot be trusted; OSError when it cannot be
    written."""
    entries = read_chain(root)
    folder = files.make_folder_inside(root, FOLDER)
    name = generation_name(len(entries) + 1, os.path.basename(os.path.normpath(root)), started)
    data = manifest_bytes(records, started, process)
    path = os.path.join(folder, name)
    files.write_bytes(path, data, SHARED)
    files.write_bytes(os.path.join(folder, CHAIN), chain_bytes(entries + [(len(entries) + 1, name, c4(data))]),
                      SHARED)
    return path


# ---- reading ----

def _parse(data, what):
    if len(data) > MAX_BYTES:
        raise BadHistory("%s is larger than %d MiB" % (what, MAX_BYTES // (1024 * 1024)))
    # No document type: entity tricks have no place in a hash list.
    if b"<!DOCTYPE" in data or b"<!ENTITY" in data:
        raise BadHistory("%s declares a document type, which a hash list never does" % what)
    try:
        return ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        raise BadHistory("%s is not well-formed XML: %s" % (what, error)) from None


def _read(path, what):
    try:
        with open(path, "rb") as f:
            return f.read(MAX_BYTES + 1)
    except FileNotFoundError:
        raise BadHistory("%s is missing" % what) from None
    except OSError as error:
        raise BadHistory("%s cannot be read: %s" % (what, error.strerror)) from None


def read_chain(root):
    """[(sequence number, manifest name, c4)] of the history at `root`, each manifest checked against its
    c4; [] when there is no history. BadHistory otherwise."""
    folder = os.path.join(root, FOLDER)
    chain = os.path.join(folder, CHAIN)
    if not os.path.lexists(folder):
        return []
    if not os.path.isdir(folder) or os.path.islink(folder):
        raise BadHistory("%s is not a folder" % folder)
    if not os.path.lexists(chain):
        if any(n.endswith(".mhl") for n in os.listdir(folder)):
            raise BadHistory("%s holds generations but no %s" % (folder, CHAIN))
        return []
    top = _parse(_read(chain, CHAIN), CHAIN)
    if top.tag != "{%s}ascmhldirectory" % DIRECTORY_NS:
        raise BadHistory("%s is not an ASC MHL chain (its root is %s)" % (CHAIN, top.tag))
    entries = []
    for number, item in enumerate(top, 1):
        entries.append(_chain_entry(item, number, folder))
    return entries


def _chain_entry(item, number, folder):
    where = "%s entry %d" % (CHAIN, number)
    if item.tag != "{%s}hashlist" % DIRECTORY_NS or item.get("sequencenr") != str(number):
        raise BadHistory("%s is not generation %d in order" % (where, number))
    name = (item.findtext("{%s}path" % DIRECTORY_NS) or "").strip()
    ident = (item.findtext("{%s}c4" % DIRECTORY_NS) or "").strip()
    if not files.is_plain_name(name) or not name.endswith(".mhl") or not ident:
        raise BadHistory("%s does not name a manifest and its c4" % where)
    data = _read(os.path.join(folder, name), name)
    if c4(data) != ident:
        raise BadHistory("%s has changed since it was written (its c4 does not match the chain)" % name)
    return number, name, ident


def read_history(root):
    """The history at `root` with the newest good record of every path; an empty one when there is none."""
    entries = read_chain(root)
    records = {}
    for _, name, _ in entries:
        data = _read(os.path.join(root, FOLDER, name), name)
        for record in read_manifest(data, name):
            if record.action in GOOD_ACTIONS:
                records[record.path] = record
    return History(root, [(number, name) for number, name, _ in entries], records)


def read_manifest(data, name):
    """The file records of one generation's bytes, oldest first; BadHistory for anything else."""
    top = _parse(data, name)
    if top.tag != "{%s}hashlist" % NS or top.get("version") != "2.0":
        raise BadHistory("%s is not an ASC MHL version 2 hash list" % name)
    hashes = top.find("{%s}hashes" % NS)
    found = []
    for entry in hashes.findall("{%s}hash" % NS) if hashes is not None else []:
        found.append(_record(entry, name))
    return found


def _record(entry, name):
    path_item = entry.find("{%s}path" % NS)
    path = path_item.text if path_item is not None else None
    if not path or path.startswith("/") or ".." in path.split("/") or "\\" in path:
        raise BadHistory("%s lists a file without a plain relative path (%.100r)" % (name, path))
    where = "%s, %s" % (name, path)
    size = path_item.get("size", "")
    if not size.isdigit():
        raise BadHistory("%s: size %.30r is not a whole number" % (where, size))
    hashes, action, hashdate = {}, None, None
    for item in entry:
        algorithm = item.tag.rpartition("}")[2]
        if algorithm not in ALGORITHMS:
            continue
        value = (item.text or "").strip()
        length = ALGORITHMS[algorithm]
        if (length and not re.fullmatch("[0-9a-fA-F]{%d}" % length, value)) or (not length and len(value) != 90):
            raise BadHistory("%s: the %s hash %.100r is not one" % (where, algorithm, value))
        hashes[algorithm] = value
        action, hashdate = item.get("action", "original"), item.get("hashdate")
    if not hashes:
        raise BadHistory("%s: no hash we can check" % where)
    return Record(path, int(size), path_item.get("lastmodificationdate", ""), hashes, action, hashdate)
