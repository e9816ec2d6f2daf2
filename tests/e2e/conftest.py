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


def pytest_sessionfinish(session, exitstatus):
    if _session is not None:
        _session.stop()
