"""A host without a session bus, run while no other test runs (CTest runs files named test_alone_*.py
on their own).

Without a session bus, WebKitGTK's sandbox set-up for the web process leaves an empty /.flatpak-info
in the root folder when it runs as root. From then on GLib and GTK take every program on the machine
for a Flatpak app: windows lose their process id and folder dialogs go to a portal that is not there.
The test removes the file again if it was not there before, and no other host may start meanwhile."""
import os

import pytest

from hostlib import Host

SANDBOX_MARK = "/.flatpak-info"


@pytest.fixture
def machine_left_as_found():
    existed = os.path.exists(SANDBOX_MARK)
    yield
    if not existed and os.path.exists(SANDBOX_MARK):
        os.unlink(SANDBOX_MARK)


def test_runs_without_a_session_bus_and_page_storage_ends_with_the_process(tmp_path, machine_left_as_found):
    store = ("(function () { try { localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept'); }"
             " catch (error) { return 'refused: ' + error.name; } })()")
    first = Host(tmp_path, name="storage", env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    with first:
        first.start()
        stored = first.js(store)
        assert first.stop() == 0
    second = Host(tmp_path, name="storage")
    with second:
        second.start()
        kept = second.js("(function () { try { return localStorage.getItem('kept'); } catch (error) { return null; } })()")
        assert second.stop() == 0
    assert kept is None, f"page storage survived a restart (stored: {stored})"
    home = tmp_path / "home"
    leftovers = [str(p) for p in home.rglob("*") if "webkit" in p.name.lower() and "storage" in str(p).lower()]
    assert leftovers == []
