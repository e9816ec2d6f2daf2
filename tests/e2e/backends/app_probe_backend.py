"""The bundled backend (app/backend_prod.py) with one addition for the end-to-end tests: the page's
"state" requests carrying {"op": "poll"} or {"op": "report"} are the probe's (see pages/app_probe.js),
which hands the page scripts from $VELLORA_TEST_CTL/commands.jsonl and appends what they gave to
reports.jsonl, as driver_backend.py does for the driver page. Every other request reaches the app's
own backend unchanged."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(os.environ.get("VELLORA_SOURCE_DIR", os.path.join(HERE, "..", "..", "..")), "app")
sys.path.insert(0, APP)

import backend_prod  # noqa: E402

CTL = os.environ["VELLORA_TEST_CTL"]


class ProbeBackend(backend_prod.Backend):
    offset = 0

    def answer(self, line):
        try:
            message = json.loads(line)
            request = message.get("request") if message.get("kind") == "renderer" else None
            payload = request.get("payload") if isinstance(request, dict) and request.get("action") == "state" else None
            op = payload.get("op") if isinstance(payload, dict) else None
        except (ValueError, AttributeError):
            op = None
        if op == "poll":
            return {"ok": True, "commands": self.commands()}
        if op == "report":
            with open(os.path.join(CTL, "reports.jsonl"), "a", encoding="utf-8") as out:
                out.write(json.dumps(payload.get("data")) + "\n")
            return {"ok": True}
        return super().answer(line)

    def commands(self):
        try:
            with open(os.path.join(CTL, "commands.jsonl"), "rb") as source:
                source.seek(self.offset)
                data = source.read()
        except OSError:
            return []
        end = data.rfind(b"\n") + 1
        self.offset += end
        return [json.loads(line) for line in data[:end].splitlines() if line.strip()]


if __name__ == "__main__":
    backend_prod.Backend = ProbeBackend
    sys.exit(backend_prod.main(sys.argv))
