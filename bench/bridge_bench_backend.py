#!/usr/bin/python3
"""The bundled backend (app/backend_prod.py) unchanged, plus what the bridge benchmark needs to see.

The page's clock is coarse (whole milliseconds), too coarse for sequential round trips well under a
millisecond. In the sequential phase the page sends each "ping" as soon as the previous reply
arrived, so the time between two arrivals here is one full round trip (backend -> host -> page ->
host -> backend, the backend's own work included), read from a fine clock. "bench_report" writes
the page's figures with these to $VELLORA_BENCH_OUT, where the runner picks them up."""
import importlib.util
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("backend_prod", os.path.join(HERE, "..", "app", "backend_prod.py"))
backend_prod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(backend_prod)
protocol = backend_prod.protocol


class BenchBackend(backend_prod.Backend):
    """Adds its two actions to the page's action table: "ping" that also notes arrivals, and
    "bench_report"."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.arrivals = []
        ping = self.page_actions.actions["ping"].handler
        figures = protocol.Arg((dict,))
        self.page_actions.actions["ping"] = protocol.Action(
            lambda phase: self.ping(ping, phase), {"phase": protocol.Arg((str,), default=None)})
        self.page_actions.actions["bench_report"] = protocol.Action(self.bench_report, {
            name: figures for name in ("sequential", "in_flight_32", "floor_sequential", "floor_in_flight_32")})

    def ping(self, ping, phase):
        if phase == "sequential":
            self.arrivals.append(time.perf_counter())
        return ping()

    def bench_report(self, **payload):
        gaps = [(b - a) * 1000.0 for a, b in zip(self.arrivals, self.arrivals[1:])]
        payload["sequential_arrival_gaps_ms"] = gaps
        with open(os.environ["VELLORA_BENCH_OUT"], "w", encoding="utf-8") as out:
            json.dump(payload, out)
        return {"ok": True}


backend_prod.Backend = BenchBackend

if __name__ == "__main__":
    sys.exit(backend_prod.main(sys.argv))
