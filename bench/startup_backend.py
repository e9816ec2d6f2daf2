#!/usr/bin/python3
"""The bundled backend as it is, noting when the page's first request reaches it: CLOCK_MONOTONIC in
nanoseconds, written to the file named by VELLORA_BENCH_MARK. Everything else is backend_prod.py's
own start (imports, stored files), which is part of what the user waits for."""
import os
import sys
import time

APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app")
sys.path.insert(0, APP)

import backend_prod  # noqa: E402

MARK = os.environ["VELLORA_BENCH_MARK"]
original = backend_prod.Backend.reply_line


def reply_line(self, line):
    if not os.path.exists(MARK) and b'"renderer"' in line:
        with open(MARK + ".tmp", "w") as out:
            out.write("%d\n" % time.monotonic_ns())
        os.rename(MARK + ".tmp", MARK)
    return original(self, line)


backend_prod.Backend.reply_line = reply_line
sys.exit(backend_prod.main(sys.argv))
