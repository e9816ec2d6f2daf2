"""A stand-in backend for the folder grant tests.

Started by the host as `python3 grants_backend.py <answers.json> ...`. For each request line it
answers with the object that answers.json holds under the request's "kind" (default {"ok": true}),
plus "received": the request as the host sent it. The test rewrites answers.json to change the
next answers. At end of input it writes the shutdown report and exits.
"""
import json
import os
import sys


def answer_for(kind):
    try:
        with open(sys.argv[1], encoding="utf-8") as handle:
            answers = json.load(handle)
    except (OSError, ValueError):
        answers = {}
    answer = answers.get(kind, {"ok": True})
    return dict(answer) if isinstance(answer, dict) else {"ok": True}


def main():
    for line in sys.stdin:
        request = json.loads(line)
        reply = answer_for(request.get("kind"))
        reply["received"] = request
        sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
        sys.stdout.flush()
    report = os.environ.get("QUARN_SUPERVISOR_REPORT")
    if report:
        with open(report, "w", encoding="utf-8") as handle:
            json.dump({"backend_returncode": 0, "survivors": []}, handle)


main()
