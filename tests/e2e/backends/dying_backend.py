#!/usr/bin/python3
"""A backend that answers every request with {"ok": true} and ends with status 3 as soon as the file
"die" appears in $VELLORA_TEST_CTL, as a backend that crashes would."""
import json
import os
import sys
import threading
import time

CTL = os.environ["VELLORA_TEST_CTL"]


def watch():
    while not os.path.exists(os.path.join(CTL, "die")):
        time.sleep(0.02)
    os._exit(3)


threading.Thread(target=watch, daemon=True).start()
for line in sys.stdin.buffer:
    sys.stdout.write(json.dumps({"ok": True}) + "\n")
    sys.stdout.flush()
