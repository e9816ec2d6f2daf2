// Added to a copy of the bundled page by the end-to-end tests: runs the scripts a test queues (through
// app_probe_backend.py) in the page and reports their values, as the driver page does. It wraps the
// page's two entry points and keeps its own replies from the page's bridge client.
(() => {
  "use strict";
  let token = null;
  const waiting = new Map();
  const pageStart = window.startProduction;
  const pageReceive = window.receiveBridge;

  function send(request) {
    window.webkit.messageHandlers.quarn.postMessage({ token, request });
  }

  function call(payload) {
    const bytes = crypto.getRandomValues(new Uint8Array(12));
    const request = { id: "probe-" + Array.from(bytes, (b) => (b + 256).toString(16).slice(1)).join(""), action: "state", payload };
    return new Promise((resolve) => { waiting.set(request.id, { resolve, request }); send(request); });
  }

  window.receiveBridge = (reply) => {
    const entry = reply && typeof reply.request_id === "string" ? waiting.get(reply.request_id) : undefined;
    if (!entry) { pageReceive(reply); return; }
    if (reply.duplicate) return;
    if (reply.ok === false && reply.error === "request queue full") { setTimeout(() => send(entry.request), 150); return; }
    waiting.delete(reply.request_id);
    entry.resolve(reply);
  };

  async function run(command) {
    try {
      const result = await (0, eval)(command.code);
      // Only what JSON can carry goes back (an element would stop the message).
      return { event: "js", id: command.id, result: result === undefined ? null : JSON.parse(JSON.stringify(result)) };
    } catch (error) {
      return { event: "js", id: command.id, error: String((error && error.stack) || error) };
    }
  }

  async function poll() {
    const reply = await call({ op: "poll" });
    for (const command of reply.commands || []) await call({ op: "report", data: await run(command) });
    setTimeout(poll, 100);
  }

  window.startProduction = (value) => {
    const first = token === null;
    token = value;
    pageStart(value);
    if (first) poll();
  };
})();
