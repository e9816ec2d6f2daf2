"""Test backend for the end-to-end tests: speaks the host's line protocol and lets a test steer it.

The control folder is named by $VELLORA_TEST_CTL:
  commands.jsonl  scripts for the driver page ({"id", "code"} per line), handed out to its polls
  reports.jsonl   what the page reported, one JSON object a line
  requests.jsonl  every request except the page's polls and reports, as received
  grant.json      the reply to "grant" requests (default {"ok": true})
  media.json      media id -> path for "media_resolve"
  release         a "hold" request waits until this file exists
Renderer actions: "state" with payload op "poll"/"report" is the page driver; "echo" answers with the
request; "reply" answers payload["reply"] as it is; "sleep" waits payload["seconds"]; "hold" waits for
the release file; "raw" writes payload["line"] verbatim as the reply line; anything else gets
{"ok": true, "action": ...}.
"""
import json
import os
import sys
import time

CTL = os.environ["VELLORA_TEST_CTL"]


def path(name):
    return os.path.join(CTL, name)


def append(name, value):
    with open(path(name), "a", encoding="utf-8") as out:
        out.write(json.dumps(value) + "\n")


def load(name, default):
    try:
        with open(path(name), encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return default


command_offset = 0


def next_commands():
    global command_offset
    try:
        with open(path("commands.jsonl"), "rb") as source:
            source.seek(command_offset)
            data = source.read()
    except OSError:
        return []
    end = data.rfind(b"\n") + 1
    command_offset += end
    return [json.loads(line) for line in data[:end].splitlines() if line.strip()]


def answer(request):
    kind = request.get("kind")
    if kind == "renderer":
        inner = request.get("request", {})
        action = inner.get("action")
        payload = inner.get("payload") if isinstance(inner.get("payload"), dict) else {}
        if action == "state" and payload.get("op") == "poll":
            return {"ok": True, "commands": next_commands()}
        if action == "state" and payload.get("op") == "report":
            append("reports.jsonl", payload.get("data"))
            return {"ok": True}
        append("requests.jsonl", request)
        if action == "echo":
            return {"ok": True, "request": inner}
        if action == "reply":
            return payload.get("reply")
        if action == "sleep":
            time.sleep(float(payload.get("seconds", 0)))
            return {"ok": True, "slept": payload.get("seconds")}
        if action == "hold":
            while not os.path.exists(path("release")):
                time.sleep(0.01)
            return {"ok": True, "held": payload.get("n")}
        if action == "raw":
            return ("raw", payload.get("line", ""))
        return {"ok": True, "action": action}
    append("requests.jsonl", request)
    if kind == "grant":
        return load("grant.json", {"ok": True})
    if kind == "choose_run":
        return {"ok": True, "run_dir": request.get("payload", {}).get("run_dir")}
    if kind == "media_resolve":
        media = load("media.json", {})
        media_id = request.get("payload", {}).get("id")
        if media_id in media:
            return {"ok": True, "path": media[media_id]}
        return {"ok": False, "error": "media id unknown or expired"}
    return {"ok": False, "error": "unknown kind"}


def main():
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        try:
            request = json.loads(raw)
        except ValueError:
            out.write(b'{"ok": false, "error": "bad request"}\n')
            out.flush()
            continue
        reply = answer(request)
        if isinstance(reply, tuple):
            line = reply[1].encode("utf-8")
        else:
            line = json.dumps(reply, ensure_ascii=False).encode("utf-8")
        out.write(line + b"\n")
        out.flush()


if __name__ == "__main__":
    main()
