// Installed into the driver page by the soak (tests/soak/soak.py) after every load, once the page has
// its token. It keeps the soak's own traffic apart from the driver's:
//  - replies to the soak's requests (ids starting "soak-") are kept here, not reported one by one, so
//    a burst of replies never floods the bridge with reports that the pending limit could refuse;
//  - every request the page sends is counted until its reply shows, so a burst can start exactly when
//    nothing of the page is in flight, and the soak can tell when the page is quiet;
//  - media fetches and a <video> run in the background and leave their outcomes here.
// The soak reads all of it in pieces small enough for one report (take()).
(function () {
    "use strict";
    if (window.soak)
        return "present";
    const MINE = "soak-";
    const soak = {
        replies: [],      // [request_id, duplicate 0/1, reply without request_id and duplicate]
        media: [],        // outcomes of soak.fetch, in the order they ended
        pending: new Map(), // request id -> replies still due (the driver's own requests included)
        inflight: 0,      // fetches not ended yet
        video: null,
    };
    window.soak = soak;

    function isMine(id) {
        return typeof id === "string" && id.indexOf(MINE) === 0;
    }

    function brief(reply) {
        const rest = {};
        for (const key of Object.keys(reply)) {
            if (key !== "request_id" && key !== "duplicate")
                rest[key] = reply[key];
        }
        return [reply.request_id, reply.duplicate === true ? 1 : 0, rest];
    }

    const driverSend = window.send;
    window.send = function (request) {
        if (request && typeof request.id === "string")
            soak.pending.set(request.id, (soak.pending.get(request.id) || 0) + 1);
        return driverSend(request);
    };

    const driverReceive = window.receiveBridge;
    window.receiveBridge = function (reply) {
        const id = reply && reply.request_id;
        if (typeof id === "string" && soak.pending.has(id)) {
            const due = soak.pending.get(id) - 1;
            if (due > 0)
                soak.pending.set(id, due);
            else
                soak.pending.delete(id);
        }
        if (isMine(id)) {
            soak.replies.push(brief(reply));
            return;
        }
        return driverReceive(reply);
    };

    // Replies that reached this page before the helper (a request sent before a reload and answered
    // after it) are taken over in the order they came.
    const earlier = window.replies.filter(function (r) { return r && isMine(r.request_id); });
    window.replies = window.replies.filter(function (r) { return !(r && isMine(r.request_id)); });
    earlier.forEach(function (r) { soak.replies.push(brief(r)); });

    soak.sendAll = function (requests) {
        requests.forEach(function (request) { send(request); });
        return null;
    };

    soak.pendingIds = function () {
        return Array.from(soak.pending.keys());
    };

    // A report must fit the bridge's request line (8192 bytes): every call returns at most BUDGET
    // bytes of items, counted as UTF-8, the replies and the media outcomes together.
    const BUDGET = 5000;
    const encoder = new TextEncoder();
    function slice(list, from, room) {
        const items = [];
        let next = from;
        while (next < list.length) {
            const length = encoder.encode(JSON.stringify(list[next])).length;
            if (length > room.left && (items.length || room.used))
                break;
            items.push(list[next]);
            room.left -= length;
            room.used = true;
            next += 1;
        }
        return { next: next, items: items };
    }

    soak.take = function (repliesFrom, mediaFrom) {
        const room = { left: BUDGET, used: false };
        const replies = slice(soak.replies, repliesFrom, room);
        const media = slice(soak.media, mediaFrom, room);
        let mine = 0;
        soak.pending.forEach(function (due, id) { if (isMine(id)) mine += due; });
        return {
            replies: replies, repliesTotal: soak.replies.length,
            media: media, mediaTotal: soak.media.length,
            pendingMine: mine, pendingAll: soak.pending.size, inflight: soak.inflight,
            video: soak.videoState(),
        };
    };

    // ---- media fetches ----
    const table = (function () {
        const t = new Int32Array(256);
        for (let n = 0; n < 256; n++) {
            let c = n;
            for (let k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
            t[n] = c;
        }
        return t;
    })();

    // CRC-32 as zlib computes it, carried on from `crc` over `bytes`.
    function crc32(crc, bytes) {
        let c = ~crc;
        for (let i = 0; i < bytes.length; i++)
            c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
        return (~c) >>> 0;
    }

    // plan: {op, url, direct, range, mode ("full", "part", "head", "early"), keep, delay, patience}.
    // "direct" passes an object that the page's URL mapping leaves alone, so the request goes to the
    // custom scheme; a string goes to the loopback server. A step not settled after `patience` ms is
    // given up and named in the outcome (WebKit now and then stalls a custom-scheme fetch made just
    // after one whose large body was given up).
    soak.fetch = function (plan) {
        soak.inflight += 1;
        const outcome = { op: plan.op };
        const controller = new AbortController();
        const target = plan.direct ? { toString() { return plan.url; } } : plan.url;
        const init = { signal: controller.signal };
        if (plan.range !== null)
            init.headers = { Range: plan.range };
        function within(step, promise) {
            let timer = null;
            const late = new Promise(function (resolve, reject) {
                timer = setTimeout(function () { reject({ stalled: step }); }, plan.patience);
            });
            return Promise.race([promise, late]).finally(function () { clearTimeout(timer); });
        }
        let crc = 0;
        let got = 0;
        (async function () {
            try {
                if (plan.mode === "early")
                    setTimeout(function () { controller.abort(); }, plan.delay);
                const response = await within("fetch", fetch(target, init));
                outcome.status = response.status;
                outcome.url = response.url;
                outcome.headers = {};
                response.headers.forEach(function (value, name) { outcome.headers[name] = value; });
                if (plan.mode === "head") {
                    controller.abort();
                    outcome.ended = "head";
                    return;
                }
                const reader = response.body.getReader();
                for (;;) {
                    const piece = await within(got ? "read" : "first read", reader.read());
                    if (piece.done) {
                        outcome.ended = "done";
                        break;
                    }
                    crc = crc32(crc, piece.value);
                    got += piece.value.length;
                    if (plan.mode === "part" && got >= plan.keep) {
                        controller.abort();
                        outcome.ended = "part";
                        break;
                    }
                }
            } catch (error) {
                if (error && error.stalled) {
                    outcome.stalled = error.stalled;
                    controller.abort();
                } else {
                    outcome.error = String((error && error.name) || error);
                }
            } finally {
                outcome.got = got;
                outcome.crc = crc;
                soak.inflight -= 1;
                soak.media.push(outcome);
            }
        })();
        return null;
    };

    // ---- one <video> at a time ----
    soak.videoStart = function (url) {
        soak.videoStop();
        const element = document.createElement("video");
        element.muted = true;
        element.preload = "metadata";
        const state = { loaded: false, duration: null, asked: 0, seeked: 0, error: null, at: null };
        element.addEventListener("loadedmetadata", function () {
            state.loaded = true;
            state.duration = element.duration;
        });
        element.addEventListener("seeked", function () {
            state.seeked += 1;
            state.at = element.currentTime;
        });
        element.addEventListener("error", function () {
            state.error = element.error ? element.error.code : -1;
        });
        document.body.appendChild(element);
        element.src = url;
        soak.video = { element: element, state: state };
        return null;
    };

    // Seeks only when the element is loaded and no seek is still going, so each seek has its event.
    soak.videoSeek = function (time) {
        const video = soak.video;
        if (!video || !video.state.loaded || video.state.error !== null || video.state.asked !== video.state.seeked)
            return false;
        video.state.asked += 1;
        video.element.currentTime = time;
        return true;
    };

    soak.videoState = function () {
        return soak.video ? soak.video.state : null;
    };

    soak.videoStop = function () {
        const video = soak.video;
        if (!video)
            return null;
        soak.video = null;
        video.element.pause();
        video.element.removeAttribute("src");
        video.element.load();
        video.element.remove();
        return null;
    };

    return "installed";
})()
