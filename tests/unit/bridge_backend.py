"""A stand-in backend for the bridge tests.

Started by the host as `python3 bridge_backend.py ...`. A renderer request whose payload holds
"reply" is answered with that value as it is (any JSON, also a non-object); every other request is
answered with {"ok": true, "received": <the request as the host sent it>}.
"""
import json
import sys


def main():
    for line in sys.stdin:
        request = json.loads(line)
        inner = request.get("request") if isinstance(request.get("request"), dict) else {}
        payload = inner.get("payload") if isinstance(inner.get("payload"), dict) else {}
        reply = payload["reply"] if "reply" in payload else {"ok": True, "received": request}
        sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
