#!/usr/bin/python3
"""A backend that ignores its input and SIGTERM: it never answers, does not end when its input ends,
and has to be killed by the supervisor. Once SIGTERM is ignored it leaves "deaf-ready" in the test's
control folder: a SIGTERM that comes before that (a busy machine may take seconds to start Python) still
ends it, and the test tells the two cases apart by the file."""
import os
import signal
import sys
import time

signal.signal(signal.SIGTERM, signal.SIG_IGN)
control = os.environ.get("VELLORA_TEST_CTL")
if control:
    open(os.path.join(control, "deaf-ready"), "w").close()
for _ in sys.stdin.buffer:
    pass
while True:
    time.sleep(3600)
