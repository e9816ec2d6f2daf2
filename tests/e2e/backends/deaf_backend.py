#!/usr/bin/python3
"""A backend that ignores its input and SIGTERM: it never answers, does not end when its input ends,
and has to be killed by the supervisor."""
import signal
import sys
import time

signal.signal(signal.SIGTERM, signal.SIG_IGN)
for _ in sys.stdin.buffer:
    pass
while True:
    time.sleep(3600)
