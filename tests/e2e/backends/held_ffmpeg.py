#!/usr/bin/python3
"""Stands in for ffmpeg (as `ffmpeg` early on PATH) for the end-to-end tests: a command that makes a
file from a source whose name holds $VELLORA_HOLD_SOURCE waits until $VELLORA_TEST_CTL/release exists,
so a test can keep that job running for as long as it needs; everything else, and the held command once
released, is the real ffmpeg. Stopping the job stops this process as it would stop ffmpeg."""
import os
import sys
import time

REAL = "/usr/bin/ffmpeg"
held = os.environ.get("VELLORA_HOLD_SOURCE")
release = os.path.join(os.environ.get("VELLORA_TEST_CTL", "/nonexistent"), "release")
making = any(".partial." in arg and not arg.endswith(".jpg") for arg in sys.argv[1:])
if held and making and any(held in arg for arg in sys.argv[1:]):
    while not os.path.exists(release):
        time.sleep(0.05)
os.execv(REAL, [REAL] + sys.argv[1:])
