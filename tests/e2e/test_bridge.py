"""The page bridge through the real binary: token hand-over, admission, the request ledger, the
pending limit, open_path handling, closing, and reply text reaching the page intact.

The driver page posts with the real contract and the driver backend records every forwarded request,
so a test can see both what the page received and what reached the backend."""
import json
import os
import re
import signal
import time
import uuid

import pytest

from hostlib import Host, wait_for, wait_for_progress

NON_MAIN = "refused: bridge message from a non-main frame"
MISMATCH = "refused: bridge token mismatch"
INVALID_ID = {"ok": False, "error": "request id missing or invalid; not executed"}
OPEN_REFUSED = "Open refused: that item is outside the granted output and run folders."

# A script that posts from the about:blank iframe's own handler; a log line the test can wait for,
# and, since messages are taken in order, a sign that everything the page posted before it was taken.
IFRAME_POST = ("document.getElementById('blank').contentWindow.webkit.messageHandlers.quarn"
               ".postMessage({token: token, request: {id: 'from-iframe', action: 'echo', payload: {}}})")


def new_id(prefix="t"):
    return f"{prefix}-{uuid.uuid4().hex[:16]}"


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    root = tmp_path_factory.mktemp("bridge")
    output = root / "output"
    (output / "clips").mkdir(parents=True)
    (output / "clips" / "a.mov").write_bytes(b"x")
    (root / "outside").mkdir()
    (root / "outside" / "secret.txt").write_text("x")
    os.symlink(root / "outside" / "secret.txt", output / "clips" / "escape.txt")
    data = root / "host-data"
    data.mkdir(mode=0o700)
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    return root


@pytest.fixture(scope="module")
def host(workspace):
    h = Host(workspace, data_dir=workspace / "host-data")
    h.start()
    h.wait_log("remembered output folder re-granted at start")
    yield h
    h.stop()
    h.kill()


def forwarded(host, request_id_marker):
    """The renderer requests the backend received whose payload carries the marker."""
    return [r for r in host.requests()
            if r.get("kind") == "renderer" and r.get("request", {}).get("payload", {}).get("marker") == request_id_marker]


def exchange(host, script):
    """Runs a script that posts messages, then an echo as a barrier; returns the replies the page got
    in between, in order. Replies to refused messages are delivered while the message is taken, so
    any reply to the script's messages arrives before the barrier's."""
    barrier = new_id("barrier")
    host.js(f"window.replies = []; {script}; send({{id: {json.dumps(barrier)}, action: 'echo', payload: {{}}}}); null")
    host.wait_reply(barrier)
    replies = host.js("window.replies")
    cut = next(i for i, r in enumerate(replies) if isinstance(r, dict) and r.get("request_id") == barrier)
    return replies[:cut]


def test_token_reaches_the_page_and_requests_reach_the_backend_without_id(host):
    token_report = host.wait_report(lambda r: r.get("event") == "token")
    assert re.fullmatch(r"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}){2}", token_report["token"])
    assert token_report["token"] not in "\n".join(host.log())

    rid = new_id()
    marker = new_id("m")
    host.send({"id": rid, "action": "echo", "payload": {"marker": marker}, "extra": [1, "two", None]})
    reply, = host.wait_reply(rid)
    inner = {"action": "echo", "payload": {"marker": marker}, "extra": [1, "two", None]}
    assert reply == {"ok": True, "request": inner, "request_id": rid}
    assert forwarded(host, marker) == [{"kind": "renderer", "request": inner}]

    # Without "action" the request is forwarded without one, and is tracked like any other.
    rid = new_id()
    marker = new_id("m")
    host.send({"id": rid, "payload": {"marker": marker}})
    reply, = host.wait_reply(rid)
    assert reply == {"ok": True, "action": None, "request_id": rid}
    assert forwarded(host, marker) == [{"kind": "renderer", "request": {"payload": {"marker": marker}}}]
    host.send({"id": rid, "payload": {"marker": marker}})
    assert host.wait_reply(rid, count=2)[1] == {"ok": True, "action": None, "request_id": rid, "duplicate": True}
    assert len(forwarded(host, marker)) == 1


def test_messages_refused_before_the_request_is_read(host):
    before = host.log()
    # The iframe's own handler, a wrong token, a missing token and a third member.
    replies = exchange(host, IFRAME_POST + "; "
                       "post({token: token + 'x', request: {id: 'wrong-token', action: 'echo', payload: {}}}); "
                       "post({tokn: token, request: {id: 'no-token-1', action: 'echo', payload: {}}}); "
                       "post({token: token, request: {id: 'third-mbr', action: 'echo', payload: {}}, more: 1}); "
                       "post({token: token, request: 'not an object'}); "
                       "post([token, {id: 'an-array-1', payload: {}}])")
    assert replies == []
    added = host.log()[len(before):]
    assert added.count(NON_MAIN) == 1
    assert added.count(MISMATCH) == 2
    assert len(added) == 3, added


@pytest.mark.parametrize("request_id,valid", [
    ("a" * 7, False), ("a" * 8, True), ("A-z09" * 12 + "abcd", True), ("b" * 65, False),
    ("abcd_efgh", False), ("abcd.efgh", False), ("abcd efgh", False), (12345678, False), (None, False),
])
def test_request_id_rules(host, request_id, valid):
    marker = new_id("m")
    request = {"action": "echo", "payload": {"marker": marker}}
    if request_id is not None:
        request["id"] = request_id
    replies = exchange(host, f"send({json.dumps(request)})")
    if valid:
        forwarded_request = {"action": "echo", "payload": {"marker": marker}}
        assert replies == [{"ok": True, "request": forwarded_request, "request_id": request_id}]
        assert len(forwarded(host, marker)) == 1
    else:
        assert replies == [INVALID_ID]
        assert forwarded(host, marker) == []


@pytest.mark.parametrize("action", ["echo", "state"])
@pytest.mark.parametrize("payload", ["missing", None, [1, 2]])
def test_payload_must_be_an_object(host, action, payload):
    rid = new_id()
    request = {"id": rid, "action": action}
    if payload != "missing":
        request["payload"] = payload
    replies = exchange(host, f"send({json.dumps(request)})")
    assert replies == [{"ok": False, "error": "request payload missing", "request_id": rid}]
    # Nothing was recorded: the same id with a payload runs.
    replies = exchange(host, f"send({json.dumps(request | {'payload': {}})})")
    if action == "echo":
        assert replies == [{"ok": True, "request": {"action": "echo", "payload": {}}, "request_id": rid}]
    else:
        assert replies == [{"ok": True, "action": "state", "request_id": rid}]


def hold_until(host, script):
    """Runs a script while the backend holds its requests; returns once the host has taken every
    message the script posted (the iframe post at its end is logged after all of them)."""
    os.makedirs(host.ctl, exist_ok=True)
    release = os.path.join(host.ctl, "release")
    if os.path.exists(release):
        os.unlink(release)
    count = host.log().count(NON_MAIN)
    host.post_js(f"{script}; {IFRAME_POST}; null")
    host.wait_log(NON_MAIN, count=count + 1)
    return release


def test_repeats_are_answered_after_the_first_completes_and_from_the_ledger(host):
    rid = new_id("held")
    marker = new_id("m")
    request = json.dumps({"id": rid, "action": "hold", "payload": {"marker": marker}})
    # Only the id of a repeat matters: its action and payload play no part.
    other = json.dumps({"id": rid, "action": "echo", "payload": {"something": "else"}})
    release = hold_until(host, f"window.replies = []; send({request}); send({request}); send({other}); send({request})")
    host.write_ctl("release", True)
    replies = host.wait_reply(rid, count=4)
    plain = {"ok": True, "held": None, "request_id": rid}
    assert replies == [plain] + [plain | {"duplicate": True}] * 3
    assert len(forwarded(host, marker)) == 1

    # A repeat of the finished request is answered from the ledger and never reaches the backend.
    host.send(json.loads(request))
    assert host.wait_reply(rid, count=5)[4] == plain | {"duplicate": True}
    assert len(forwarded(host, marker)) == 1
    os.unlink(release)


def test_ledger_keeps_the_512_newest_completions(host):
    marker = new_id("m")
    ids = [f"evict-{n:04d}-{marker}" for n in range(513)]
    # One request at a time, each sent once the previous reply has arrived, so they complete in order.
    # The page counts the completed requests in window.evictDone.
    host.js("(function () {"
            f"  var ids = {json.dumps(ids)};"
            "  window.evictDone = 0;"
            "  (async function () {"
            "    for (var i = 0; i < ids.length; i++) {"
            "      var seen = window.replies.length;"
            f"      send({{id: ids[i], action: 'echo', payload: {{marker: {json.dumps(marker)}, n: i}}}});"
            "      await new Promise(function (resolve) {"
            "        var timer = setInterval(function () {"
            "          for (var j = seen; j < window.replies.length; j++)"
            "            if (window.replies[j] && window.replies[j].request_id === ids[i]) { clearInterval(timer); resolve(); }"
            "        }, 1);"
            "      });"
            "      window.evictDone = i + 1;"
            "    }"
            "  })();"
            "  return null;"
            "})()")
    wait_for_progress(lambda: host.js("window.evictDone"), len(ids), what="requests answered one at a time")
    assert len(forwarded(host, marker)) == 513

    # The first id was pushed out by the 512 after it and runs again; the second is still answered
    # from the ledger.
    host.send({"id": ids[1], "action": "echo", "payload": {"marker": marker, "n": 1}})
    assert host.wait_reply(ids[1], count=2)[1]["duplicate"] is True
    host.send({"id": ids[0], "action": "echo", "payload": {"marker": marker, "n": 0}})
    second = host.wait_reply(ids[0], count=2)[1]
    assert "duplicate" not in second
    assert [r["request"]["payload"]["n"] for r in forwarded(host, marker)].count(0) == 2


def test_the_33rd_request_while_32_wait_is_refused(host):
    host.js("null")  # nothing else of the page is in flight now
    ids = [f"queue-{n:02d}-{uuid.uuid4().hex[:8]}" for n in range(1, 34)]
    sends = "; ".join(f"send({{id: '{rid}', action: 'hold', payload: {{n: {n}}}}})" for n, rid in enumerate(ids, 1))
    hold_until(host, f"window.replies = []; {sends}")
    host.write_ctl("release", True)
    # The page's own reports of these replies compete for the same 32 places and may be refused, so
    # the replies are read from the page itself.
    received = wait_for(lambda: (lambda got: got if len(got) == 33 else None)(host.js(
        "window.replies.filter(function (r) { return r && /^queue-/.test(r.request_id); })")), what="33 replies")
    by_id = {r["request_id"]: r for r in received}
    for n, rid in enumerate(ids[:32], 1):
        assert by_id[rid] == {"ok": True, "held": n, "request_id": rid}
    assert by_id[ids[32]] == {"ok": False, "error": "request queue full", "request_id": ids[32]}
    # The refusal came first, while the others were still waiting.
    assert received[0]["request_id"] == ids[32]
    # The refusal was not recorded: the same id now runs.
    host.send({"id": ids[32], "action": "hold", "payload": {"n": 33}})
    assert host.wait_reply(ids[32])[-1] == {"ok": True, "held": 33, "request_id": ids[32]}
    os.unlink(os.path.join(host.ctl, "release"))


def test_open_path_is_removed_and_the_page_id_set(host, workspace):
    rid = new_id()
    inside = str(workspace / "output" / "clips" / "a.mov")
    opened = host.log().count("opened item inside the granted folders")
    host.send({"id": rid, "action": "reply", "payload": {
        "reply": {"ok": True, "open_path": inside, "request_id": "the-backend-s-own", "note": "shown"}}})
    assert host.wait_reply(rid) == [{"ok": True, "note": "shown", "request_id": rid}]
    host.wait_log("opened item inside the granted folders", count=opened + 1)

    for path in (str(workspace / "outside" / "secret.txt"), str(workspace / "output" / "clips" / "escape.txt"),
                 str(workspace / "output" / "missing.mov")):
        rid = new_id()
        refused = host.log().count("open refused: item is outside the granted output and run folders")
        host.send({"id": rid, "action": "reply", "payload": {"reply": {"ok": True, "open_path": path}}})
        assert host.wait_reply(rid) == [{"ok": False, "error": OPEN_REFUSED, "request_id": rid}]
        host.wait_log("open refused: item is outside the granted output and run folders", count=refused + 1)

    # A non-string open_path is only removed.
    rid = new_id()
    host.send({"id": rid, "action": "reply", "payload": {"reply": {"ok": False, "error": "E", "open_path": 5}}})
    assert host.wait_reply(rid) == [{"ok": False, "error": "E", "request_id": rid}]


def test_reply_text_reaches_the_page_intact(host):
    tricky = 'quote " apostrophe \' backslash \\ \\u2028 slash / caf\u00e9 \u65e5\u672c line\u2028para\u2029 ' \
             'tab\t nl\n </script> \U0001F3AC \u0000 end'
    rid = new_id()
    host.send({"id": rid, "action": "reply", "payload": {"reply": {"ok": True, "text": tricky, 'k"ey\\': tricky}}})
    reply, = host.wait_reply(rid)
    assert reply == {"ok": True, "text": tricky, 'k"ey\\': tricky, "request_id": rid}
    assert host.js(f"window.replies.some(function (r) {{ return r.text === {json.dumps(tricky)}; }})") is True


def test_a_message_holding_a_lone_surrogate_is_answered(host):
    # A string cut through an emoji: each lone half arrives as U+FFFD, whole pairs and an escaped
    # backslash before "ud800" as they were.
    rid = new_id()
    payload = (r'{cut: "\ud83c", low: "a\udfacb", end: "x\ud800", pair: "\ud83c\udfac", text: "\\ud800", '
               r'"\udc00": 1}')
    replies = exchange(host, f"send({{id: {json.dumps(rid)}, action: 'echo', payload: {payload}}})")
    expected = {"cut": "\ufffd", "low": "a\ufffdb", "end": "x\ufffd", "pair": "\U0001F3AC", "text": "\\ud800",
                "\ufffd": 1}
    assert replies == [{"ok": True, "request": {"action": "echo", "payload": expected}, "request_id": rid}]


def test_backend_failure_replies_carry_the_page_id(host):
    rid = new_id()
    host.send({"id": rid, "action": "raw", "payload": {"line": "[1, 2]"}})
    assert host.wait_reply(rid) == [{"ok": False, "error": "backend reply not an object", "request_id": rid}]


def test_after_sigterm_messages_are_ignored(tmp_path):
    with Host(tmp_path) as h:
        h.start()
        # A held request keeps the backend, and so the host, alive after SIGTERM until it is released.
        # Meanwhile the page keeps posting from its iframe: each message is refused and logged while
        # the host runs, and taken in order, so three log lines mean the hold was taken.
        h.post_js("send({id: 'held-at-term', action: 'hold', payload: {}}); "
                  "window.flood = setInterval(function () { " + IFRAME_POST + "; }, 20); null")
        h.wait_log(NON_MAIN, count=3)
        h.signal(signal.SIGTERM)
        h.wait_log("shutdown: SIGTERM")
        # Absence can only be shown over a stretch of time: the page posts every 20 ms meanwhile.
        time.sleep(0.5)
        h.write_ctl("release", True)
        assert h.wait_exit() == 0
        log = h.log()
        after = log[log.index("shutdown: SIGTERM"):]
        assert NON_MAIN not in after
        assert "shutdown complete" in after


def test_bundled_page_keeps_the_bridge_contract(tmp_path):
    """The bundled page, against the test backend: once it has its token it polls the state with
    valid ids and object payloads, and nothing of it is refused."""
    page = os.path.join(os.environ.get("VELLORA_SOURCE_DIR", "."), "app", "page.html")
    with Host(tmp_path, page=page) as h:
        h.start(wait_token=False)
        wait_for(lambda: [r["request"].get("action") for r in h.requests()
                          if r.get("kind") == "renderer"].count("state") >= 2,
                 what="the page to ask for the state twice")
        for request in h.requests():
            assert request["kind"] == "renderer"
            assert isinstance(request["request"]["payload"], dict)
            assert "id" not in request["request"]
        assert not any(line.startswith("refused") for line in h.log())
        assert h.stop() == 0
