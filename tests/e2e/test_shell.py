"""The window, web view, menu, navigation policy, token hand-over and raising a running host, through
the real binary in a real window under Xvfb."""
import json
import os
import re
import signal
import stat
import subprocess

import pytest

from desktop import clipboard_text, text_of, toplevel, windows
from hostlib import (DEFAULT_TIMEOUT, DRIVER_PAGE, HOST, PYTHON, SOURCE, Host, host_output, visible_windows, wait_for,
                     xdotool)

TOKEN = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}" * 2)


@pytest.fixture
def host(tmp_path):
    with Host(tmp_path) as running:
        running.start()
        yield running


def geometry(window):
    text = xdotool("getwindowgeometry", window)
    width, height = re.search(r"Geometry: (\d+)x(\d+)", text).groups()
    return int(width), int(height)


def tokens(host):
    return [r["token"] for r in host.reports() if r.get("event") == "token"]


def test_token_reaches_the_page_after_every_load_and_differs_between_starts(tmp_path):
    first = Host(tmp_path, name="first")
    with first:
        first.start()
        token = tokens(first)[0]
        assert TOKEN.fullmatch(token)
        first.js("setTimeout(function () { location.reload(); }, 0), null")
        wait_for(lambda: len(tokens(first)) == 2, what="the token after the reload")
        assert tokens(first) == [token, token]
        assert first.stop() == 0
    second = Host(tmp_path, name="second")
    with second:
        second.start()
        assert TOKEN.fullmatch(tokens(second)[0]) and tokens(second)[0] != token
        assert second.stop() == 0
    # The token is never written to the host log.
    for run in (first, second):
        assert not any(token in line for line in run.log())


def test_window_size_minimum_and_restore(tmp_path):
    """The page's content area is 1200 x 774 at first start, with the menu bar on top of it; it goes
    no smaller than 960 x 614; the size it had when the host ended comes back at the next start."""
    content = "[innerWidth, innerHeight]"
    first = Host(tmp_path, name="sizes")
    with first:
        first.start()
        window = first.window_id()
        assert first.js(content) == [1200, 774]
        width, height = geometry(window)
        bar = height - 774
        assert width == 1200 and bar > 0
        xdotool("windowsize", "--sync", window, "400", "300")
        wait_for(lambda: first.js(content) == [960, 614], what="the minimum content size")
        xdotool("windowsize", "--sync", window, "1300", str(850 + bar))
        wait_for(lambda: first.js(content) == [1300, 850], what="the page at the new size")
        # Ended at once, by SIGTERM: the size is saved on the way out too.
        assert first.stop() == 0
    saved = os.path.join(first.env["XDG_CONFIG_HOME"], "Vellora", "KorvaneMainWindow.json")
    assert json.load(open(saved)) == {"width": 1300, "height": 850}
    assert not os.path.exists(os.path.join(first.data_dir, "KorvaneMainWindow.json"))
    second = Host(tmp_path, name="sizes")
    with second:
        second.start()
        second.window_id()
        assert second.js(content) == [1300, 850]
        assert geometry(second.window_id()) == (1300, 850 + bar)
        assert second.stop() == 0


def test_keyboard_focus_is_in_the_page_at_start(host):
    host.window_id()
    xdotool("key", "k")
    report = host.wait_report(lambda r: r.get("event") == "key")
    assert (report["key"], report["target"]) == ("k", "BODY")


def labels(node):
    """The text of every label under an accessible, depth first."""
    found = [text_of(node)] if node.get_role_name() == "label" else []
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            found += labels(child)
    return found


def test_about_box_shows_the_version_the_package_carries(host):
    """The menu's first item, chosen by a click on the menu and Return, opens the about box; it names the
    version CMakeLists.txt gives the project, and closing it leaves the host running."""
    version = re.search(r"project\(Vellora VERSION ([0-9.]+)", open(os.path.join(SOURCE, "CMakeLists.txt")).read())
    window = host.window_id()
    fields = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).split())
    pointer = dict(line.split("=", 1) for line in xdotool("getmouselocation", "--shell").split())
    xdotool("mousemove", str(int(fields["X"]) + 25), str(int(fields["Y"]) + 10))
    try:
        xdotool("click", "1")
        xdotool("key", "Return")
        about = wait_for(lambda: toplevel(host.process.pid, "About Vellora"), what="the about box")
        shown = wait_for(lambda: labels(about) if version.group(1) in labels(about) else None, what="its version")
        assert "Vellora" in shown
        wait_for(lambda: windows(host.process.pid, "About Vellora"), what="the about box's window")
        xdotool("key", "Escape")
        wait_for(lambda: not windows(host.process.pid, "About Vellora"), what="the about box to close")
        assert host.js("1 + 1") == 2 and host.process.poll() is None
    finally:
        # A pointer left resting on the menu bar keeps a later window's Ctrl+V from pasting (GTK 4.8).
        xdotool("mousemove", pointer["X"], pointer["Y"])


def test_edit_menu_keys_act_on_the_page(host):
    host.window_id()
    host.js("(function () { var t = document.getElementById('text'); t.value = 'hello world'; t.focus(); })(), null")
    value = "document.getElementById('text').value"
    xdotool("key", "ctrl+a", "ctrl+x")
    wait_for(lambda: host.js(value) == "", what="select all and cut")
    wait_for(lambda: clipboard_text() == "hello world", what="the cut text on the clipboard")
    xdotool("key", "ctrl+v", "ctrl+v")
    wait_for(lambda: host.js(value) == "hello worldhello world", what="paste twice")
    xdotool("key", "ctrl+z")
    wait_for(lambda: host.js(value) == "hello world", what="undo")
    xdotool("key", "ctrl+shift+z")
    wait_for(lambda: host.js(value) == "hello worldhello world", what="redo")
    # The clipboard changes hands asynchronously: the paste waits until the copy has landed.
    xdotool("key", "ctrl+a", "ctrl+c")
    wait_for(lambda: clipboard_text() == "hello worldhello world", what="copy")
    xdotool("key", "End", "ctrl+v")
    wait_for(lambda: host.js(value) == "hello worldhello world" * 2, what="copy and paste")


@pytest.mark.parametrize("keys,reason,extra", [
    ("ctrl+q", "quit requested", []),
    ("ctrl+w", "window closed", ["window closed"]),
])
def test_quit_and_close_keys_end_the_host_through_the_shutdown(host, keys, reason, extra):
    host.window_id()
    xdotool("key", keys)
    assert host.wait_exit() == 0
    log = host.log()
    assert log.count(f"shutdown: {reason}") == 1
    for line in extra:
        assert line in log
    assert log[-1] == "shutdown complete"


def refusals(host):
    return host.log().count("refused navigation")


@pytest.mark.parametrize("script, key", [
    ("location.href = 'https://example.com/'", None),
    # The engine itself blocks file URLs from this page; the refusal that follows shows the page stayed.
    ("location.href = 'file:///etc/passwd'; location.href = 'https://example.com/'", None),
    ("location.href = 'quarnmedia://p000000000000000000000000'", None),
    ("document.getElementById('blank').src = 'https://example.com/'", None),
    # A link to a new window, followed by the user (a script alone opens none: the engine's popup rule).
    ("var a = document.createElement('a'); a.href = 'https://example.com/'; a.target = '_blank';"
     " a.textContent = 'away'; document.body.appendChild(a); a.focus()", "Return"),
])
def test_navigation_away_is_refused_and_logged(host, script, key):
    before = refusals(host)
    host.js(f"setTimeout(function () {{ {script}; }}, 0), null")
    if key:
        host.window_id()
        wait_for(lambda: host.js("document.activeElement.tagName") == "A", what="the link focused")
        xdotool("key", key)
    wait_for(lambda: refusals(host) == before + 1, what="the refusal")
    # The page is still there, with the token it had.
    assert host.js("token !== null && location.href") == "about:blank"
    assert len(tokens(host)) == 1


def test_blank_subframe_allowed_and_window_open_refused(host):
    before = refusals(host)
    loaded = host.js("new Promise(function (done) { var f = document.createElement('iframe');"
                     " f.onload = function () { done(f.contentWindow.location.href); };"
                     " f.src = 'about:blank'; document.body.appendChild(f); })")
    assert loaded == "about:blank"
    # Opened on a key the user presses: a script alone opens no window (the engine's popup rule).
    host.js("window.opened = null, addEventListener('keydown', function opener(e) { if (e.key !== 'o') return;"
            " removeEventListener('keydown', opener);"
            " window.opened = [window.open('https://example.com/'), window.open('about:blank')].map((w) => w === null); }),"
            " null")
    host.window_id()
    xdotool("key", "o")
    host.wait_log("refused: window.open or new window", count=2)
    assert host.js("window.opened") == [True, True]
    assert refusals(host) == before


def test_messages_carry_an_honest_main_frame_flag(host):
    host.send({"id": "main-frame-1", "action": "echo", "payload": {}})
    assert host.wait_reply("main-frame-1")[0]["ok"] is True
    # The iframe's own handler speaks for the iframe, even with the right token and a valid request.
    host.js("document.getElementById('blank').contentWindow.webkit.messageHandlers.quarn.postMessage("
            "{token: token, request: {id: 'from-iframe-1', action: 'echo', payload: {}}}), null")
    host.wait_log("refused: bridge message from a non-main frame")
    host.send({"id": "after-iframe", "action": "echo", "payload": {}})
    host.wait_reply("after-iframe")
    assert [r["request"]["action"] for r in host.requests()] == ["echo", "echo"]
    assert not any(r.get("request_id") == "from-iframe-1" for r in host.replies())


def test_second_launch_raises_the_running_host(host):
    window = host.window_id()
    xdotool("windowunmap", window)
    wait_for(lambda: not visible_windows(host.pid), what="the window to hide")
    result = subprocess.run([HOST, PYTHON, host.backend, host.page, host.data_dir], env=host.env,
                            capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert (result.returncode, host_output(result.stdout)) == (0, f"already running (pid {host.pid}); raised\n")
    assert host.window_id() == window
    assert f"second launch: instance pid {host.pid} already running; raising it" in host.log()
    assert host.js("1 + 1") == 2
    assert open(os.path.join(host.data_dir, "host.lock")).read() == f"{host.pid}\n"


def test_second_launch_hands_its_activation_token_to_the_running_host(host):
    """A launch from the desktop carries a token that lets a window come forward; the second launch
    leaves it beside the lock and the running host takes it when it presents its window."""
    token_file = os.path.join(host.data_dir, "host.raise-token")
    for variable, token in (("DESKTOP_STARTUP_ID", "vellora-second-launch_TIME424242"),
                            ("XDG_ACTIVATION_TOKEN", "wayland-activation-token-1")):
        env = {name: value for name, value in host.env.items()
               if name not in ("DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN")}
        env[variable] = token
        # Held still meanwhile, so that the token is seen where the second launch left it.
        os.kill(host.pid, signal.SIGSTOP)
        try:
            result = subprocess.run([HOST, PYTHON, host.backend, host.page, host.data_dir], env=env,
                                    capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
            assert (result.returncode, host_output(result.stdout)) == (0, f"already running (pid {host.pid}); raised\n")
            with open(token_file) as left:
                assert left.read() == token + "\n"
            assert oct(os.stat(token_file).st_mode & 0o777) == "0o600"
        finally:
            os.kill(host.pid, signal.SIGCONT)
        wait_for(lambda: not os.path.exists(token_file), what=f"the running host to take the token of {variable}")
    assert host.js("1 + 1") == 2


def test_page_that_is_not_utf8_ends_after_the_backend_started(tmp_path):
    page = tmp_path / "bad.html"
    page.write_bytes(b"<p>caf\xe9</p>")
    with Host(tmp_path, page=str(page)) as bad:
        bad.start(wait_token=False)
        assert bad.wait_exit() == 2
        assert bad.stderr == "page read failed\n"
        assert any(line.startswith("backend started (supervisor pid ") for line in bad.log())


def test_run_root_is_created_with_the_default_permissions(tmp_path):
    """The run root's folders get what any new folder of the user's gets: 0777 less the umask."""
    with Host(tmp_path) as h:
        h.launch(prefix=["sh", "-c", 'umask 002 && exec "$@"', "sh"])
        h.wait_report(lambda r: r.get("event") == "token", what="the token to reach the page")
        data_home = h.env["XDG_DATA_HOME"]
        for folder in ("Vellora", "Vellora/runs"):
            assert stat.S_IMODE(os.stat(os.path.join(data_home, folder)).st_mode) == 0o775, folder
        assert h.stop() == 0


def test_page_with_a_nul_byte_is_loaded_whole_also_on_reload(tmp_path):
    """A NUL byte is valid UTF-8: the page goes on after it, on the first load and after a reload."""
    driver = open(DRIVER_PAGE, "rb").read()
    head, _, rest = driver.partition(b"\n")
    page = tmp_path / "nul.html"
    page.write_bytes(head + b"\n<!-- \x00 -->\n" + rest)
    with Host(tmp_path, page=str(page)) as h:
        h.start()
        h.js("setTimeout(function () { location.reload(); }, 0), null")
        wait_for(lambda: len(tokens(h)) == 2, what="the token after the reload")
        assert h.stop() == 0
