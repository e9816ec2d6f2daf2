"""The app's one writer and one strict reader, on real files."""
import os
import sys
import threading

import pytest

from conftest import SOURCE

sys.path.insert(0, os.path.join(SOURCE, "app"))

from vellora_app import files  # noqa: E402


@pytest.mark.parametrize("data, says", [
    (b"{not json", "not JSON"),
    (b'{"a": NaN}', "NaN is not a JSON number"),
    (b'{"a": -Infinity}', "-Infinity is not a JSON number"),
    (b'{"duration": 1e999}', "too large"),
    (b'{"name": "\\ud800.mov"}', "lone surrogate"),
    (b'{"\\udce9": 1}', "lone surrogate"),
    (b"[" * 600 + b"]" * 600, "nested more than"),
    (b'"caf\xe9"', "not UTF-8"),
])
def test_the_reader_refuses_what_a_reply_could_not_carry_and_says_why(tmp_path, data, says):
    path = tmp_path / "stored.json"
    path.write_bytes(data)
    with pytest.raises(files.BadFile) as refused:
        files.read_json(str(path))
    assert says in str(refused.value) and str(path) in str(refused.value)


def test_the_reader_refuses_a_file_too_large_and_does_not_wait_on_a_fifo(tmp_path):
    big = tmp_path / "big.json"
    big.write_bytes(b'"' + b"x" * 2048 + b'"')
    with pytest.raises(files.BadFile, match="larger than"):
        files.read_json(str(big), limit=1024)
    fifo = tmp_path / "manifest.json"
    os.mkfifo(fifo)
    outcome = []
    reader = threading.Thread(target=lambda: outcome.append(pytest.raises(files.BadFile, files.read_json, str(fifo))))
    reader.start()
    reader.join(10)
    assert not reader.is_alive(), "reading a FIFO blocked"
    assert "not a regular file" in str(outcome[0].value)


def test_the_writer_replaces_whole_files_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "settings.json"
    path.write_text('{"old": true}')
    files.write_json(str(path), {"name": "caf\u00e9", "n": [1, 2.5]})
    assert files.read_json(str(path)) == {"name": "caf\u00e9", "n": [1, 2.5]}
    for bad in ({"n": float("inf")}, {"name": "\udce9"}):
        with pytest.raises(ValueError):
            files.write_json(str(path), bad)
    assert files.read_json(str(path)) == {"name": "caf\u00e9", "n": [1, 2.5]}, "a refused value keeps the old file"
    # A folder in the target's place: the rename fails, and its temporary file goes with it.
    (tmp_path / "taken.json").mkdir()
    with pytest.raises(OSError):
        files.write_json(str(tmp_path / "taken.json"), {"new": True})
    assert sorted(os.listdir(tmp_path)) == ["settings.json", "taken.json"]


def test_a_folder_made_inside_a_root_refuses_a_planted_link(tmp_path):
    root, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    root.mkdir()
    elsewhere.mkdir()
    os.symlink(elsewhere, root / ".vellora")
    with pytest.raises(OSError):
        files.make_folder_inside(str(root), ".vellora", "thumbs")
    assert os.listdir(elsewhere) == []
    assert files.make_folder_inside(str(root), "a", "b") == str(root / "a" / "b")
    assert (root / "a" / "b").is_dir()
