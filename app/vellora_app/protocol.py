"""The line protocol's rules in one place: the action table (each action's name, handler and argument
shapes, checked here before a handler sees them), what a reply line may be, and `fit`, which keeps a
list inside a reply's byte budget."""

import dataclasses
import json

from . import files

# The host takes a reply line of at most this many bytes; a longer one would end the channel.
MAX_REPLY_BYTES = 2097152
MAX_REQUEST_DEPTH = 16
REQUIRED = object()


def encode(reply):
    """The reply as one JSON line's bytes; ValueError when it is not JSON a host can take."""
    try:
        return json.dumps(reply, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, UnicodeEncodeError, TypeError, RecursionError) as error:
        raise ValueError(str(error)) from None


def encode_reply(reply, log):
    """The line to send: the reply, or a short error reply that says why it could not be sent."""
    try:
        line = encode(reply)
    except ValueError as error:
        log("reply cannot be written as JSON: %s" % error)
        return b'{"ok":false,"error":"internal error"}'
    if len(line) > MAX_REPLY_BYTES:
        log("reply of %d bytes is over the limit" % len(line))
        return b'{"ok":false,"error":"reply too large"}'
    return line


def parse_request(line):
    """A request line's object, or None when it is not strict JSON (a NaN, a lone surrogate, too deep)."""
    try:
        value = files.parse(line, depth=MAX_REQUEST_DEPTH)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def cost(item):
    """Bytes `item` adds to a reply (with its separator), or None when it cannot be encoded."""
    try:
        return len(encode(item)) + 1
    except ValueError:
        return None


def fit(items, budget, log=None):
    """(kept, looked_at): the leading items whose JSON fits in `budget` bytes together, the first always
    kept when it fits alone; an item that cannot be encoded is left out (and logged), never sent."""
    kept, looked_at, room = [], 0, budget
    for item in items:
        size = cost(item)
        if size is None:
            if log:
                log("left out of a reply, as it cannot be written as JSON: %.200r" % (item,))
            looked_at += 1
            continue
        if size > room and (kept or size > budget):
            break
        room -= size
        kept.append(item)
        looked_at += 1
    return kept, looked_at


@dataclasses.dataclass
class Arg:
    """One payload field: its type(s), a default (REQUIRED when it must be there), an extra check, and
    the sentence to answer when it does not fit."""
    kinds: tuple
    default: object = REQUIRED
    check: object = None
    message: str = None


def whole_number(low=0):
    return lambda value: type(value) is int and value >= low


def text():
    return lambda value: bool(value.strip())


@dataclasses.dataclass
class Action:
    handler: object
    args: dict = dataclasses.field(default_factory=dict)


def checked(payload, shape):
    """(arguments, None) or (None, message), the arguments holding every field of `shape`."""
    arguments = {}
    for name, arg in shape.items():
        value = payload.get(name, arg.default)
        if value is REQUIRED or value is None and arg.default is not None:
            return None, arg.message or "%s missing" % name
        if value is not None and value is not arg.default:
            if type(value) not in arg.kinds or (arg.check is not None and not arg.check(value)):
                return None, arg.message or "%s is not valid" % name
        arguments[name] = value
    return arguments, None


class Table:
    """Actions by name; an unknown name or a payload of the wrong shape never reaches a handler."""

    def __init__(self, actions):
        self.actions = dict(actions)

    def answer(self, request):
        if not isinstance(request, dict):
            return {"ok": False, "error": "request missing"}
        action = self.actions.get(request.get("action")) if isinstance(request.get("action"), str) else None
        if action is None:
            return {"ok": False, "error": "unknown action"}
        payload = request.get("payload")
        arguments, problem = checked(payload if isinstance(payload, dict) else {}, action.args)
        if problem:
            return {"ok": False, "error": problem}
        return action.handler(**arguments)
