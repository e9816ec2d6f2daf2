"""A private desktop for one pytest session, and the means to find and drive the host's windows in it.

Each session gets its own X display (Xvfb, which picks a free display number itself through
-displayfd, so two sessions never race for one) and its own D-Bus session bus, through which GTK
starts its own accessibility bus. Keys a test types land in that display only, and no other session
can take the focus from it.

Windows are found with xdotool. Whether a window can take keys is read from the accessibility tree
(AT-SPI), the way a screen reader sees it: a dialog is driven only once a widget inside it has the
keyboard focus, and text is confirmed in the focused entry before it is submitted.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SCREEN = "1920x1200x24"


class Session:
    """Xvfb and a D-Bus session bus; `environment()` is what processes of the session need."""

    def __init__(self, log_dir):
        self.log_dir = str(log_dir)
        self.xvfb = None
        self.bus = None
        self.display = None
        self.bus_address = None
        # Where the accessibility bus and the web engine put their sockets. Left unset, that is a
        # fixed folder under the home folder, which sessions running side by side would share. A
        # short path under /tmp keeps socket paths within their length limit.
        self.runtime_dir = tempfile.mkdtemp(prefix="vellora-e2e-")

    def start(self):
        if os.path.exists("/.flatpak-info"):
            # GLib and GTK then take every program for a Flatpak app: no process id on windows, and
            # folder dialogs through a portal that is not there.
            raise RuntimeError("/.flatpak-info exists outside a Flatpak sandbox; remove it to run these tests")
        read_end, write_end = os.pipe()
        with open(os.path.join(self.log_dir, "xvfb.log"), "wb") as log:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=log, stderr=log, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as source:
            number = source.readline().strip()
        if not number:
            raise RuntimeError(f"Xvfb did not start; see {self.log_dir}/xvfb.log")
        self.display = ":" + number

        # The bus starts the accessibility services with its own environment: give it this session's.
        bus_environment = dict(os.environ)
        self.apply(bus_environment)
        with open(os.path.join(self.log_dir, "dbus.log"), "wb") as log:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=log, env=bus_environment,
                                        start_new_session=True)
        self.bus_address = self.bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError(f"dbus-daemon did not start; see {self.log_dir}/dbus.log")
        return self

    def environment(self):
        values = {"DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime_dir, "GDK_BACKEND": "x11"}
        if self.bus_address:
            values["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return values

    def apply(self, environ):
        """Points `environ` at this session alone, dropping what would lead to another desktop."""
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"):
            environ.pop(name, None)
        environ.update(self.environment())

    def stop(self):
        # The bus's process group holds the services it started (the accessibility bus among them).
        for process in (self.bus, self.xvfb):
            if process is None:
                continue
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


# ---- windows, through xdotool ----

def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def clipboard_text():
    """What the clipboard of this display holds as text now, or None when it holds none (xclip asks the
    clipboard's owner, which answers from its event loop)."""
    try:
        result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return None
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


def windows(pid, title):
    """Visible windows of process `pid` whose whole title is `title`. (xdotool search ORs its
    conditions unless told --all, and then also lists the process's other windows.)"""
    result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                             "--name", "^" + re.escape(title) + "$"], capture_output=True, text=True)
    return result.stdout.split()


def visible_windows(pid):
    result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", ".*"],
                            capture_output=True, text=True)
    return result.stdout.split()


def focused_window():
    result = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True)
    return result.stdout.strip()


# ---- what a window can take, through the accessibility tree ----

_atspi = None


def atspi():
    """The AT-SPI client, loaded on first use, once the session's bus is in the environment."""
    global _atspi
    if _atspi is None:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        # Each call is answered from the application's main loop. The default bound (800 ms) fails
        # calls to a window that is merely slow (a busy machine, a sanitizer build), and the wait
        # around every call here is bounded already.
        Atspi.set_timeout(30000, -1)
        _atspi = Atspi
    return _atspi


def toplevel(pid, title):
    """The accessible top-level window of process `pid` named `title`, or None."""
    Atspi = atspi()
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for window_index in range(app.get_child_count()):
                window = app.get_child_at_index(window_index)
                if window is not None and window.get_name() == title:
                    return window
        except Exception:  # an application that went away while it was read
            continue
    return None


def focused_in(node):
    """The accessible that has the keyboard focus inside `node`, or None. Hidden parts are skipped."""
    Atspi = atspi()
    try:
        states = node.get_state_set()
        if states.contains(Atspi.StateType.FOCUSED):
            return node
        if not states.contains(Atspi.StateType.VISIBLE):
            return None
        for index in range(node.get_child_count()):
            child = node.get_child_at_index(index)
            if child is not None:
                found = focused_in(child)
                if found is not None:
                    return found
    except Exception:  # the widget went away while it was read
        return None
    return None


def text_of(node):
    """The text an accessible holds, or None when it cannot be read now (it went away, or did not answer)."""
    Atspi = atspi()
    try:
        count = Atspi.Text.get_character_count(node)
        return Atspi.Text.get_text(node, 0, count)
    except Exception:
        return None


def describe(node):
    if node is None:
        return "nothing"
    try:
        role, name = node.get_role_name(), node.get_name()
        try:
            return f"{role} {name!r} holding {text_of(node)!r}"
        except Exception:
            return f"{role} {name!r}"
    except Exception:
        return "a widget that went away"


def window_facts(window):
    """A window's name, process and map state, for messages."""
    def ask(*args):
        result = subprocess.run(["xdotool", *args, window], capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else "?"
    state = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    mapped = re.search(r"Map State: (\w+)", state)
    return f"{window} {ask('getwindowname')!r} pid {ask('getwindowpid')} {mapped.group(1) if mapped else 'map state ?'}"


def focus_state(pid, title):
    """Where the keyboard is, for messages: the X focus, the process's windows and the focused widget."""
    window = toplevel(pid, title)
    inside = describe(focused_in(window)) if window is not None else "no such window in the accessibility tree"
    focus = focused_window()
    listed = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", ".*"],
                            capture_output=True, text=True).stdout.split()
    return (f"X focus on window {window_facts(focus) if focus else 'none'}; windows of the process: "
            f"{[window_facts(w) for w in listed]}; focused in {title!r}: {inside}")


class DialogDriver:
    """Drives one dialog of a process as a user would, waiting before each key until it can be taken."""

    def __init__(self, pid, title, timeout):
        self.pid = pid
        self.title = title
        self.timeout = timeout

    def _wait(self, predicate, what):
        deadline = time.monotonic() + self.timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"the dialog {self.title!r}: timed out waiting for {what}; "
                                     f"{focus_state(self.pid, self.title)}")
            time.sleep(0.05)

    def window(self):
        return self._wait(lambda: (windows(self.pid, self.title) or [None])[0], "it to show")

    def focused(self):
        """Waits until the dialog's X window has the input focus and a widget in it the keyboard focus."""
        x_window = self.window()

        def ready():
            if focused_window() != x_window:
                # Asked again until it holds: a window not yet viewable ignores the request.
                subprocess.run(["xdotool", "windowfocus", x_window], capture_output=True)
                return None
            window = toplevel(self.pid, self.title)
            return focused_in(window) if window is not None else None
        return self._wait(ready, "a widget in it to have the keyboard focus")

    def key(self, *keys):
        xdotool("key", "--clearmodifiers", *keys)

    def enter_location(self, path):
        """Opens the location entry, types `path` into it and confirms the text before pressing Return."""
        self.focused()
        self.key("ctrl+l")
        entry = self._wait(lambda: (lambda node: node if node is not None and node.get_role_name() == "text" else None)(
            focused_in(toplevel(self.pid, self.title))), "the location entry to have the keyboard focus")
        self.key("ctrl+a")
        xdotool("type", "--delay", "2", str(path))
        self._wait(lambda: text_of(entry) == str(path), f"the location entry to hold {str(path)!r}")
        self.key("Return")

    def closed(self):
        self._wait(lambda: not windows(self.pid, self.title), "it to close")
