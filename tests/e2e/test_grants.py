"""Folder grants through the real binary: the real GTK folder dialog driven with xdotool, the grants the
driver backend receives, what the page is answered, "settings.json" and the grant of the remembered
output folder at the next start.

The dialog is found by its title (the chooser's message), and driven as a user would: ctrl+l, the
path typed into the location entry, Return; Escape cancels. Each key waits until the dialog can take
it (see desktop.DialogDriver)."""
import json
import os
import shutil
import subprocess
import time
import uuid

import pytest

from desktop import DialogDriver, windows, xdotool
from hostlib import DEFAULT_TIMEOUT, Host, wait_for

OUTPUT_TITLE = "Choose the folder for proxies and dailies."
RUN_TITLE = "Choose a saved run folder to resume or retry."
CANCELLED = "Folder choice cancelled"
RUN_REFUSED = "That folder cannot be used. Choose a saved run folder inside the run root."
NOTHING_REMEMBERED = "no remembered output folder"
NOT_REGRANTED = "remembered output folder not re-granted (missing or not writable)"
REGRANTED = "remembered output folder re-granted at start"
OPENED = "opened item inside the granted folders"
OPEN_REFUSED_LINE = "open refused: item is outside the granted output and run folders"


def new_id(prefix="g"):
    return f"{prefix}-{uuid.uuid4().hex[:16]}"


def canonical(path):
    return os.path.realpath(path)


def run_root(host):
    return canonical(os.path.join(host.env["XDG_DATA_HOME"], "Vellora", "runs"))


def settings(host):
    with open(os.path.join(host.data_dir, "settings.json"), encoding="utf-8") as source:
        return source.read()


def grants(host):
    return [r for r in host.requests() if r.get("kind") == "grant"]


# ---- the dialog ----

def dialogs(host, title):
    return windows(host.pid, title)


def wait_dialog(host, title):
    return DialogDriver(host.pid, title, DEFAULT_TIMEOUT).window()


def choose(host, title, path):
    dialog = DialogDriver(host.pid, title, DEFAULT_TIMEOUT)
    dialog.enter_location(path)
    dialog.closed()


def cancel(host, title):
    dialog = DialogDriver(host.pid, title, DEFAULT_TIMEOUT)
    dialog.focused()
    dialog.key("Escape")
    dialog.closed()


def ask(host, action, path, title=None):
    """Sends a chooser request, picks `path` in the dialog (None cancels) and returns the page's answer."""
    rid = new_id()
    host.send({"id": rid, "action": action, "payload": {}})
    title = title or (OUTPUT_TITLE if action == "choose_output" else RUN_TITLE)
    if path is None:
        cancel(host, title)
    else:
        choose(host, title, path)
    reply, = host.wait_reply(rid)
    return rid, reply


def open_item(host, path):
    """Asks the host, through a backend reply, to open an item; returns whether it was opened."""
    opened, refused = host.log().count(OPENED), host.log().count(OPEN_REFUSED_LINE)
    rid = new_id()
    host.send({"id": rid, "action": "reply", "payload": {"reply": {"ok": True, "open_path": str(path)}}})
    host.wait_reply(rid)
    wait_for(lambda: host.log().count(OPENED) > opened or host.log().count(OPEN_REFUSED_LINE) > refused,
             what="the open decision")
    return host.log().count(OPENED) > opened


MEDIA_STATUS_JS = """
(async function () {
    try {
        const response = await fetch(%s);
        await response.arrayBuffer();
        return response.status;
    } catch (error) {
        return String(error);
    }
})()
"""


def media_status(host, path):
    """The HTTP status the page gets for a media URL that the backend resolves to `path`."""
    media_id = "p" + uuid.uuid4().hex[:24]
    media = {}
    try:
        with open(os.path.join(host.ctl, "media.json"), encoding="utf-8") as source:
            media = json.load(source)
    except OSError:
        pass
    media[media_id] = str(path)
    host.write_ctl("media.json", media)
    return host.js(MEDIA_STATUS_JS % json.dumps("quarnmedia://" + media_id))


@pytest.fixture
def host(tmp_path):
    h = Host(tmp_path)
    yield h
    h.stop()
    h.kill()


# ---- choose_output ----

def test_output_folder_granted_remembered_and_regranted_at_next_start(tmp_path, host):
    output = tmp_path / "media" / "output"
    output.mkdir(parents=True)
    (output / "clip.txt").write_text("x")
    (tmp_path / "outside.txt").write_text("x")
    host.start()
    assert NOTHING_REMEMBERED in host.log()

    rid, reply = ask(host, "choose_output", output)
    assert reply == {"ok": True, "request_id": rid}
    assert grants(host) == [{"kind": "grant", "payload": {"output_dir": canonical(output), "run_root": run_root(host)}}]
    host.wait_log("output folder granted (name output)")
    assert settings(host) == json.dumps({"output_dir": canonical(output)}, separators=(",", ":"))
    assert not [name for name in os.listdir(host.data_dir) if name.startswith("settings.json.")]
    assert host.stop() == 0

    again = Host(tmp_path, data_dir=host.data_dir)
    try:
        again.start()
        again.wait_log(REGRANTED)
        assert grants(again)[-1] == {"kind": "grant",
                                     "payload": {"output_dir": canonical(output), "run_root": run_root(again)}}
        # The granted folders are in force without any choice in this launch.
        assert open_item(again, output / "clip.txt")
        assert not open_item(again, tmp_path / "outside.txt")
        assert media_status(again, output / "clip.txt") == 200
        assert media_status(again, tmp_path / "outside.txt") == 403
    finally:
        again.stop()
        again.kill()


def test_folder_reached_through_a_link_is_granted_under_its_canonical_path(tmp_path, host):
    target = tmp_path / "volumes" / "real-output"
    target.mkdir(parents=True)
    os.symlink(target, tmp_path / "shortcut")
    host.start()

    rid, reply = ask(host, "choose_output", tmp_path / "shortcut")
    assert reply == {"ok": True, "request_id": rid}
    assert grants(host)[-1]["payload"]["output_dir"] == canonical(target)
    host.wait_log("output folder granted (name real-output)")
    assert json.loads(settings(host)) == {"output_dir": canonical(target)}


def test_cancel_is_answered_and_its_repeat_comes_from_the_ledger(host):
    host.start()
    rid, reply = ask(host, "choose_output", None)
    assert reply == {"ok": False, "error": CANCELLED, "request_id": rid}

    host.send({"id": rid, "action": "choose_output", "payload": {}})
    first, repeat = host.wait_reply(rid, count=2)
    assert repeat == {"ok": False, "error": CANCELLED, "request_id": rid, "duplicate": True}
    # No dialog was shown for the repeat: a new request still gets one, and nothing reached the backend.
    assert not dialogs(host, OUTPUT_TITLE)
    assert grants(host) == []
    rid2 = new_id()
    host.send({"id": rid2, "action": "choose_output", "payload": {}})
    cancel(host, OUTPUT_TITLE)
    assert host.wait_reply(rid2) == [{"ok": False, "error": CANCELLED, "request_id": rid2}]


def test_second_chooser_request_while_the_dialog_is_open_is_refused(tmp_path, host):
    host.start()
    first, second = new_id(), new_id()
    # Both are posted by one script, since the second must arrive while the first one's dialog is
    # open, and under Xvfb the page's timers (which fetch the driver's scripts) are throttled for as
    # long as the dialog is open.
    choose_output = {"id": first, "action": "choose_output", "payload": {}}
    choose_run = {"id": second, "action": "choose_run", "payload": {}}
    host.js(f"send({json.dumps(choose_output)}), send({json.dumps(choose_run)}), null")
    wait_dialog(host, OUTPUT_TITLE)
    assert host.wait_reply(second) == [{"ok": False, "error": "A folder dialog is already open", "request_id": second}]
    assert not dialogs(host, RUN_TITLE)

    cancel(host, OUTPUT_TITLE)
    assert host.wait_reply(first) == [{"ok": False, "error": CANCELLED, "request_id": first}]
    # The refusal was not recorded: the same id opens a dialog now.
    host.send({"id": second, "action": "choose_run", "payload": {}})
    cancel(host, RUN_TITLE)
    assert host.wait_reply(second, count=2)[1] == {"ok": False, "error": CANCELLED, "request_id": second}


# ---- choose_run ----

def test_run_folder_before_any_grant_is_refused(host):
    host.start()
    rid, reply = ask(host, "choose_run", run_root(host))
    assert reply == {"ok": False, "error": RUN_REFUSED, "request_id": rid}
    host.wait_log("choose_run refused: folder is not an existing writable folder in the allowed root (name runs)")
    assert [r for r in host.requests() if r.get("kind") == "choose_run"] == []


def test_run_root_itself_and_folders_inside_it_are_accepted_after_a_grant(tmp_path, host):
    output = tmp_path / "output"
    output.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    host.start()
    ask(host, "choose_output", output)
    host.wait_log("output folder granted (name output)")

    rid, reply = ask(host, "choose_run", run_root(host))
    assert reply == {"ok": True, "run_dir": run_root(host), "request_id": rid}
    saved = os.path.join(run_root(host), "2026-12-16-take-2")
    os.mkdir(saved)
    rid, reply = ask(host, "choose_run", saved)
    assert reply == {"ok": True, "run_dir": saved, "request_id": rid}
    assert [r["payload"] for r in host.requests() if r.get("kind") == "choose_run"] == [
        {"run_dir": run_root(host)}, {"run_dir": saved}]

    rid, reply = ask(host, "choose_run", elsewhere)
    assert reply == {"ok": False, "error": RUN_REFUSED, "request_id": rid}
    host.wait_log("choose_run refused: folder is not an existing writable folder in the allowed root (name elsewhere)")


def test_backend_refusing_a_grant_keeps_the_earlier_pair(tmp_path, host):
    first = tmp_path / "first"
    first.mkdir()
    (first / "clip.txt").write_text("x")
    second = tmp_path / "second"
    second.mkdir()
    (second / "clip.txt").write_text("x")
    host.start()
    ask(host, "choose_output", first)
    host.wait_log("output folder granted (name first)")
    remembered = settings(host)

    host.write_ctl("grant.json", {"ok": False, "error": "not on this volume", "open_path": str(second)})
    rid, reply = ask(host, "choose_output", second)
    assert reply == {"ok": False, "error": "not on this volume", "request_id": rid}
    host.wait_log("output grant refused by backend: not on this volume")
    assert settings(host) == remembered
    assert open_item(host, first / "clip.txt")
    assert not open_item(host, second / "clip.txt")
    assert media_status(host, first / "clip.txt") == 200
    assert media_status(host, second / "clip.txt") == 403

    # A string "ok" is no acceptance either.
    host.write_ctl("grant.json", {"ok": "ok"})
    rid, reply = ask(host, "choose_output", second)
    assert reply == {"ok": "ok", "request_id": rid}
    host.wait_log("output grant refused by backend: unknown")
    assert settings(host) == remembered


# ---- settings.json at start ----

def start_with_settings(tmp_path, text):
    data = tmp_path / "host-data"
    data.mkdir(mode=0o700)
    (data / "settings.json").write_text(text)
    return Host(tmp_path, data_dir=data)


@pytest.mark.parametrize("text", ['{"output_dir": 5}', '["/tmp"]', "{not json", '{"output_dir": "/no/such/folder"}'])
def test_nothing_usable_remembered(tmp_path, text):
    with start_with_settings(tmp_path, text) as h:
        h.start()
        h.wait_log(NOTHING_REMEMBERED)
        assert grants(h) == []
        assert (tmp_path / "host-data" / "settings.json").read_text() == text
        h.stop()


def test_deleted_remembered_folder(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    with start_with_settings(tmp_path, json.dumps({"output_dir": str(gone)})) as h:
        shutil.rmtree(gone)
        h.start()
        h.wait_log(NOTHING_REMEMBERED)
        assert grants(h) == []
        h.stop()


def test_extra_members_are_ignored_and_dropped_by_the_next_choice(tmp_path):
    kept = tmp_path / "kept"
    kept.mkdir()
    newer = tmp_path / "newer"
    newer.mkdir()
    text = json.dumps({"theme": "dark", "output_dir": str(kept), "recent": [1, 2]})
    with start_with_settings(tmp_path, text) as h:
        h.start()
        h.wait_log(REGRANTED)
        assert grants(h)[0]["payload"]["output_dir"] == canonical(kept)
        # The start-up grant leaves the file as it was.
        assert settings(h) == text
        ask(h, "choose_output", newer)
        h.wait_log("output folder granted (name newer)")
        assert settings(h) == json.dumps({"output_dir": canonical(newer)}, separators=(",", ":"))
        h.stop()


def test_refused_start_grant_leaves_the_file_for_the_next_launch(tmp_path):
    kept = tmp_path / "kept"
    kept.mkdir()
    text = json.dumps({"output_dir": str(kept)})
    with start_with_settings(tmp_path, text) as h:
        h.write_ctl("grant.json", {"ok": False, "error": "backend says no"})
        h.start()
        h.wait_log("remembered output not re-granted: backend says no")
        assert settings(h) == text
        assert not open_item(h, kept)
        h.stop()


def read_only_launcher(folder):
    """A command prefix that runs the host with `folder` read-only even for root: a private mount
    namespace with the folder bound read-only onto itself. None when mount namespaces are unavailable."""
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return None
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(folder)]


class PrefixedHost(Host):
    """A host started through a command prefix (which must exec the host, keeping its pid)."""

    def __init__(self, *args, prefix, **kwargs):
        super().__init__(*args, **kwargs)
        self.prefix = prefix

    def start(self, wait_token=True):
        self.launch(prefix=self.prefix)
        if wait_token:
            self.wait_report(lambda r: r.get("event") == "token", what="the token to reach the page")
        return self


def test_read_only_remembered_folder_is_not_regranted(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    data = tmp_path / "host-data"
    data.mkdir(mode=0o700)
    (data / "settings.json").write_text(json.dumps({"output_dir": str(locked)}))
    if os.geteuid() == 0:
        # Root passes every mode-bit check: only a read-only mount makes the folder unwritable.
        prefix = read_only_launcher(locked)
        if prefix is None:
            pytest.skip("running as root without mount namespaces: no way to make a folder read-only")
    else:
        locked.chmod(0o555)
        prefix = []
    h = PrefixedHost(tmp_path, data_dir=data, prefix=prefix)
    try:
        h.start()
        h.wait_log(NOT_REGRANTED)
        assert grants(h) == []
        # The same folder chosen in the dialog is refused without asking the backend.
        rid, reply = ask(h, "choose_output", locked)
        assert reply == {"ok": False, "error": "That folder cannot be used. Choose an existing, writable folder.",
                         "request_id": rid}
        h.wait_log("choose_output refused: folder is not an existing writable folder in the allowed root (name locked)")
        assert grants(h) == []
    finally:
        h.stop()
        h.kill()
        locked.chmod(0o755)



def test_chooser_asked_again_at_once_after_a_refusal_and_a_cancel_shows_its_dialog(tmp_path, host):
    # A double click posts both in one tick; the page asks for the run folder as soon as the cancel
    # of the first dialog reaches it, from inside the reply's delivery. The Escape that cancelled is
    # still down when the next dialog shows (a slow key release, as xdotool's is on a busy machine):
    # the X server's auto-repeat of it must not answer the new dialog unseen.
    host.start()
    folder = tmp_path / "picked"
    folder.mkdir()
    first, second, third = new_id(), new_id(), new_id()
    choose_output = {"id": first, "action": "choose_output", "payload": {}}
    choose_run = {"id": second, "action": "choose_run", "payload": {}}
    again = {"id": third, "action": "choose_run", "payload": {}}
    host.js(f"""(function () {{
        const deliver = receiveBridge;
        receiveBridge = function (reply) {{
            deliver(reply);
            if (reply && reply.request_id === {json.dumps(first)})
                send({json.dumps(again)});
        }};
        send({json.dumps(choose_output)});
        send({json.dumps(choose_run)});
        return null;
    }})()""")
    DialogDriver(host.pid, OUTPUT_TITLE, DEFAULT_TIMEOUT).focused()
    assert host.wait_reply(second) == [{"ok": False, "error": "A folder dialog is already open", "request_id": second}]
    xdotool("keydown", "Escape")
    try:
        assert host.wait_reply(first) == [{"ok": False, "error": CANCELLED, "request_id": first}]
        DialogDriver(host.pid, RUN_TITLE, DEFAULT_TIMEOUT).focused()
        # Held past the server's repeat delay (660 ms in Xvfb), so that repeats reach the new dialog.
        time.sleep(1.5)
    finally:
        xdotool("keyup", "Escape")
    assert dialogs(host, RUN_TITLE), f"the run dialog was answered unseen: {host.replies()}"
    choose(host, RUN_TITLE, folder)
    reply, = host.wait_reply(third)
    assert reply == {"ok": False, "error": RUN_REFUSED, "request_id": third}
