"""Every pytest session of the end-to-end tests runs in a desktop of its own (see desktop.py): files
named test_cli_*.py need none and start none; the others share one per session, started on first use.
Each session's scratch folders come from pytest's --basetemp, which CTest sets inside the build folder."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from desktop import Session  # noqa: E402

_session = None


@pytest.fixture(autouse=True, scope="module")
def desktop(request, tmp_path_factory):
    global _session
    if os.path.basename(str(request.node.fspath)).startswith("test_cli_"):
        yield None
        return
    if _session is None:
        _session = Session(tmp_path_factory.mktemp("desktop")).start()
        _session.apply(os.environ)
    yield _session


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """With a host built under a sanitizer, its reports go to files in VELLORA_SANITIZER_REPORTS: a
    report written while a test ran fails that test and shows the report."""
    folder = os.environ.get("VELLORA_SANITIZER_REPORTS")
    if not folder:
        yield
        return
    os.makedirs(folder, exist_ok=True)
    before = set(os.listdir(folder))
    yield
    written = sorted(set(os.listdir(folder)) - before)
    if written:
        reports = []
        for name in written:
            with open(os.path.join(folder, name), errors="replace") as report:
                reports.append(f"--- {name}\n{report.read()}")
        pytest.fail("the host wrote a sanitizer report:\n" + "\n".join(reports), pytrace=False)


def pytest_sessionfinish(session, exitstatus):
    if _session is not None:
        _session.stop()
