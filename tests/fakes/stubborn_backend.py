#!/usr/bin/python3
"""A backend that leaves a process behind: it starts a child that ignores SIGTERM, answers every
request with {"grandchild": <its pid>}, and ends at the end of its input without stopping it."""
import json
import subprocess
import sys

STUBBORN = (
    "import signal, sys, time\n"
    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "sys.stdout.write('ready\\n'); sys.stdout.flush()\n"
    "while True: time.sleep(3600)\n"
)
child = subprocess.Popen([sys.executable, "-c", STUBBORN], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
child.stdout.readline()  # the child ignores SIGTERM from here on

for line in sys.stdin.buffer:
    sys.stdout.write(json.dumps({"grandchild": child.pid}) + "\n")
    sys.stdout.flush()
