"""The page's offload through the real host: the Offload view opened with a real click, two destinations
chosen in the host's folder dialog, the offload watched to its end, the copies checked here with the
test's own hashes, and the copied clips offered for scanning in one click."""
import hashlib
import json
import os
import shutil
import xml.etree.ElementTree as ElementTree

import pytest
import xxhash

from appdriver import App, backend_log, make_clip
from desktop import DialogDriver
from hostlib import DEFAULT_TIMEOUT

OUTPUT_TITLE = "Choose the folder for proxies and dailies."
NS = "{urn:ASC:MHL:v2.0}"


def text_of(app, element_id):
    return app.js("document.getElementById(%s).textContent" % json.dumps(element_id))


def choose_folder(app, path):
    app.click("#offloadAdd")
    dialog = DialogDriver(app.host.pid, OUTPUT_TITLE, DEFAULT_TIMEOUT)
    dialog.enter_location(path)
    dialog.closed()


def listed(copy):
    """{path: (size, xxh64)} from the copy's one generation, read with the standard library."""
    folder = copy / "ascmhl"
    [name] = [n for n in os.listdir(folder) if n.endswith(".mhl")]
    top = ElementTree.parse(folder / name).getroot()
    return {h.find(NS + "path").text: (int(h.find(NS + "path").get("size")), h.find(NS + "xxh64").text)
            for h in top.iter(NS + "hash")}


@pytest.fixture
def card(tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    root = tmp_path / "cards" / "A001"
    (root / "CLIPS").mkdir(parents=True)
    make_clip(root / "CLIPS" / "A001C001.mov")
    (root / "notes 100%.txt").write_text("day 1\n")
    return root


def test_a_card_offloaded_from_the_page_to_two_destinations_then_scanned(tmp_path, card):
    targets = [tmp_path / "shuttle", tmp_path / "backup"]
    for target in targets:
        target.mkdir()
    data = tmp_path / "host-data"
    data.mkdir()
    app = App(tmp_path, data).launch()
    try:
        app.click("#offloadButton")
        app.wait_js("document.getElementById('offloadView').open", "the offload view to open")
        app.click("#offloadSource")
        app.type(str(card))
        app.wait_js("document.getElementById('offloadSource').value === %s" % json.dumps(str(card)),
                    "the card's path in the offload view")
        for target in targets:
            choose_folder(app, target)
        app.wait_js("document.querySelectorAll('#offloadTargets li').length === 2", "both destinations listed")
        app.click("#offloadStart")
        try:
            summary = app.wait_js("(() => { const t = document.getElementById('offloadSummary').textContent;"
                                  " return /^(Every file verified|Not every|Offload cancelled)/.test(t) ? t : null; })()",
                                  "the offload to end")
        except AssertionError as error:
            raise AssertionError("%s; the view says %r; backend log: %s" % (
                error, text_of(app, "offloadSummary"), backend_log(app)[-3000:])) from None
        assert summary.startswith("Every file verified"), (summary, text_of(app, "offloadFailures"))
        for target in targets:
            copy = target / card.name
            files = listed(copy)
            assert sorted(files) == ["CLIPS/A001C001.mov", "notes 100%.txt"]
            for rel, (size, hashed) in files.items():
                data_read = (card / rel).read_bytes()
                assert (size, hashed) == (len(data_read), xxhash.xxh64(data_read).hexdigest())
                assert hashlib.sha256((copy / rel).read_bytes()).digest() == hashlib.sha256(data_read).digest()
        bars = app.js("Array.from(document.querySelectorAll('#offloadTargets progress'), (p) => p.value / p.max)")
        assert bars == [1, 1]
        app.click("#offloadUse")
        app.wait_js("!document.getElementById('offloadView').open", "the offload view to close")
        assert app.js("document.getElementById('sourcePath').value") == str(targets[0] / card.name)
        app.wait_js("document.querySelectorAll('#clipRows tr').length === 1", "the copied clip to be scanned")
    finally:
        app.stop()
