"""The quarnmedia scheme through the real binary: fetch() of media URLs on both ways in (the loopback
media server the page script maps them to, and WebKit's custom scheme), refusals, the loopback
secret, and a <video> that loads, seeks and plays on.

The output folder is granted through "settings.json" (the remembered folder is granted again at start);
the driver backend resolves media ids from media.json in the control folder."""
import http.client
import json
import os
import shutil
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest

from filewatch import FileWatch
from hostlib import DEFAULT_TIMEOUT, Host, wait_for

REGRANTED = "remembered output folder re-granted at start"
CLIP_ID = "p0123456789abcdef01234567"
OUTSIDE_ID = "p00000000000000000000beef"
UNKNOWN_ID = "paaaaaaaaaaaaaaaaaaaaaaaa"
VIDEO_ID = "pfedcba9876543210fedcba98"
CLIP = bytes((i * 7 + 3) % 256 for i in range(1000))

# fetch() in the page; "direct" passes an object the page script leaves alone (it maps URL texts and
# URL objects only), so the request goes to WebKit's custom scheme instead of the loopback server.
FETCH_JS = """
(async function () {
    const url = %(url)s;
    const target = %(direct)s ? { toString() { return url; } } : url;
    const init = %(range)s === null ? {} : { headers: { Range: %(range)s } };
    try {
        const response = await fetch(target, init);
        const body = new Uint8Array(await response.arrayBuffer());
        const headers = {};
        response.headers.forEach(function (value, name) { headers[name] = value; });
        return { status: response.status, headers: headers, body: Array.from(body), url: response.url };
    } catch (error) {
        return { error: String(error) };
    }
})()
"""


def fetch(host, url, range_value=None, direct=False):
    code = FETCH_JS % {"url": json.dumps(url), "range": json.dumps(range_value), "direct": json.dumps(direct)}
    return host.js(code)


def resolves(host, media_id=None):
    return [r for r in host.requests() if r.get("kind") == "media_resolve"
            and (media_id is None or r.get("payload", {}).get("id") == media_id)]


@pytest.fixture
def media_host(tmp_path):
    output = tmp_path / "output"
    output.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (output / "clip.mov").write_bytes(CLIP)
    (elsewhere / "outside.mov").write_bytes(CLIP)
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    host = Host(tmp_path, data_dir=data)
    host.output = output
    media = {CLIP_ID: str(output / "clip.mov"), OUTSIDE_ID: str(elsewhere / "outside.mov")}
    host.write_ctl("media.json", media)
    host.media = media
    host.start()
    host.wait_log(REGRANTED)
    yield host
    host.kill()


@pytest.mark.parametrize("direct", [False, True], ids=["loopback", "custom-scheme"])
def test_fetch_whole_file_and_ranges(media_host, direct):
    host = media_host
    whole = fetch(host, "quarnmedia://" + CLIP_ID, direct=direct)
    assert whole.get("status") == 200, whole
    assert whole["headers"]["content-type"] == "video/quicktime"
    assert whole["headers"]["accept-ranges"] == "bytes"
    assert whole["headers"]["content-length"] == "1000"
    assert "content-range" not in whole["headers"]
    assert bytes(whole["body"]) == CLIP
    if direct:
        assert whole["url"] == "quarnmedia://" + CLIP_ID
    else:
        assert whole["url"].startswith("http://127.0.0.1:")

    part = fetch(host, "quarnmedia://" + CLIP_ID, "bytes=100-199", direct=direct)
    assert part["status"] == 206
    assert part["headers"]["content-range"] == "bytes 100-199/1000"
    assert part["headers"]["content-length"] == "100"
    assert bytes(part["body"]) == CLIP[100:200]

    tail = fetch(host, "quarnmedia://" + CLIP_ID, "bytes=-10", direct=direct)
    assert tail.get("status") == 206, tail
    assert bytes(tail["body"]) == CLIP[-10:]

    beyond = fetch(host, "quarnmedia://" + CLIP_ID, "bytes=1000-", direct=direct)
    assert beyond["status"] == 416
    assert beyond["headers"]["content-range"] == "bytes */1000"
    assert beyond["body"] == []


# Media URLs that break the URL's form or the id's shape: each is refused with 403 before the backend
# is asked, whichever way it comes in.
MALFORMED = [
    CLIP_ID + "/",
    CLIP_ID + "?",
    CLIP_ID + "?a=1",
    CLIP_ID + "#",
    CLIP_ID + "#t=5",
    CLIP_ID.replace("a", "A", 1),
    CLIP_ID.upper().replace("P", "p", 1),
    CLIP_ID[:-1],
    CLIP_ID + "8",
    "q" + CLIP_ID[1:],
]


@pytest.mark.parametrize("direct", [False, True], ids=["loopback", "custom-scheme"])
def test_refusals(media_host, direct):
    host = media_host
    before = len(resolves(host))
    cases = [("quarnmedia://" + UNKNOWN_ID, 404), ("quarnmedia://" + OUTSIDE_ID, 403)]
    cases += [("quarnmedia://" + rest, 403) for rest in MALFORMED]
    for url, status in cases:
        answer = fetch(host, url, direct=direct)
        assert answer.get("status") == status, (url, answer)
        assert answer["body"] == []
        assert answer["headers"]["cache-control"] == "no-store"
    # Only the well-formed ids reach the backend.
    assert len(resolves(host)) - before == 2
    refused = len(MALFORMED) + 1
    wait_for(lambda: host.log().count("media request refused (status 403)") >= refused, what="refusal log lines")
    assert host.log().count("media request refused (status 404)") == 1


REFUSED_VIDEO_JS = """
(function () {
    const video = document.createElement("video");
    video.muted = true;
    window.refusedVideo = null;
    video.addEventListener("error", () => { window.refusedVideo = "error"; });
    video.addEventListener("loadedmetadata", () => { window.refusedVideo = "loaded"; });
    document.body.appendChild(video);
    video.src = %s;
    return null;
})()
"""


def test_malformed_urls_are_refused_to_a_media_element(media_host):
    host = media_host
    before = len(resolves(host))
    for rest in MALFORMED:
        refused = host.log().count("media request refused (status 403)")
        host.js(REFUSED_VIDEO_JS % json.dumps("quarnmedia://" + rest))
        assert wait_for(lambda: host.js("window.refusedVideo"), what=f"the video of {rest!r} to end") == "error"
        wait_for(lambda: host.log().count("media request refused (status 403)") > refused,
                 what=f"the refusal of {rest!r}")
    assert len(resolves(host)) == before


def test_loopback_server_needs_the_secret(media_host):
    host = media_host
    answer = fetch(host, "quarnmedia://" + CLIP_ID)
    base, _, media_id = answer["url"].rpartition("/")
    assert media_id == CLIP_ID
    origin, _, secret = base.rpartition("/")
    assert len(secret) == 64
    before = len(resolves(host))
    for url in (f"{origin}/{CLIP_ID}", f"{origin}/{'0' * 64}/{CLIP_ID}", f"{origin}/"):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=DEFAULT_TIMEOUT)
        assert refused.value.code == 404
    assert len(resolves(host)) == before
    # The right secret serves, also to a client other than the page.
    with urllib.request.urlopen(urllib.request.Request(answer["url"], headers={"Range": "bytes=0-9"}), timeout=DEFAULT_TIMEOUT) as ok:
        assert ok.status == 206
        assert ok.read() == CLIP[:10]
        assert ok.headers["Access-Control-Allow-Origin"] == "*"
    # The secret is never written down.
    host.stop()
    for name in os.listdir(host.data_dir):
        with open(os.path.join(host.data_dir, name), "rb") as source:
            assert secret.encode() not in source.read(), name


def test_loopback_exchanges_leave_no_socket_behind(media_host):
    """A client that hangs up once it has its answer leaves nothing open in the host, whatever the
    answer was. A kept-alive connection that its client closed between two requests used to stay in
    the host for the life of the process: a day of scrubbing would run out of descriptors."""
    host = media_host
    answer = fetch(host, "quarnmedia://" + CLIP_ID)
    url = urllib.parse.urlsplit(answer["url"])
    base = url.path.rpartition("/")[0]
    wrong_secret = "/" + "0" * 64
    exchanges = [
        ("GET", f"{base}/{CLIP_ID}", {}, 200),
        ("GET", f"{base}/{CLIP_ID}", {"Range": "bytes=10-19"}, 206),
        ("HEAD", f"{base}/{CLIP_ID}", {}, 200),
        ("GET", f"{base}/{OUTSIDE_ID}", {}, 403),
        ("GET", f"{base}/{UNKNOWN_ID}", {}, 404),
        ("OPTIONS", f"{base}/{CLIP_ID}", {"Range": "bytes=-10"}, 204),
        ("GET", f"{wrong_secret}/{CLIP_ID}", {}, 404),
    ]
    before = host.socket_descriptors()
    rounds = 5
    for _ in range(rounds):
        for method, path, headers, status in exchanges:
            connection = http.client.HTTPConnection(url.hostname, url.port, timeout=DEFAULT_TIMEOUT)
            connection.request(method, path, headers=headers)
            response = connection.getresponse()
            response.read()
            assert response.status == status, (method, path, headers)
            connection.close()
    # The web engine's own connection from the fetch above may end meanwhile: never more than before.
    wait_for(lambda: host.socket_descriptors() <= before,
             what=f"the host to close the sockets of {rounds * len(exchanges)} finished loopback exchanges "
                  f"({before} sockets before them)")


def make_video(path):
    if not shutil.which("gst-launch-1.0"):
        pytest.skip("gst-launch-1.0 missing: run tools/setup test")
    if subprocess.run(["gst-inspect-1.0", "x264enc"], capture_output=True).returncode != 0:
        pytest.skip("x264enc missing: run tools/setup test")
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=300", "!",
                    "video/x-raw,width=640,height=360,framerate=30/1", "!", "x264enc", "key-int-max=30", "bitrate=6000",
                    "speed-preset=ultrafast", "!",
                    "video/x-h264,profile=baseline", "!", "qtmux", "!", "filesink", f"location={path}"],
                   check=True, capture_output=True, timeout=120)


VIDEO_JS = """
(function () {
    const video = document.createElement("video");
    video.muted = true;
    // Only what the metadata needs: the rest comes with ranged requests as playback and seeks ask.
    video.preload = "metadata";
    window.mediaEvents = [];
    const note = (name) => window.mediaEvents.push({ name: name, time: video.currentTime, duration: video.duration });
    ["loadedmetadata", "seeked", "playing", "error"].forEach((name) => video.addEventListener(name, () => note(name)));
    // Plays on from where the seek landed.
    video.addEventListener("seeked", () => { video.play().catch((error) => window.mediaEvents.push({ name: "error", play: String(error) })); });
    video.addEventListener("error", () => window.mediaEvents.push({ name: "code", code: video.error && video.error.code }));
    document.body.appendChild(video);
    window.testVideo = video;
    video.src = %s;
    return null;
})()
"""


def wait_event(host, name, timeout=DEFAULT_TIMEOUT):
    def found():
        events = host.js("window.mediaEvents")
        errors = [e for e in events if e["name"] in ("error", "code")]
        assert not errors, events
        return next((e for e in events if e["name"] == name), None)
    return wait_for(found, timeout, f"the video's {name}", interval=0.1)


def test_video_loads_seeks_and_plays_on(media_host):
    host = media_host
    make_video(host.output / "video.mov")
    host.media[VIDEO_ID] = str(host.output / "video.mov")
    host.write_ctl("media.json", host.media)

    host.js(VIDEO_JS % json.dumps("quarnmedia://" + VIDEO_ID))
    loaded = wait_event(host, "loadedmetadata")
    assert abs(loaded["duration"] - 10.0) < 0.2
    assert host.js("window.testVideo.src").startswith("http://127.0.0.1:")
    # The movie's index sits at the end of the file: the player reads the start, then asks for a
    # range at the end. Each request reaches the handler (the backend resolves the id for each).
    at_metadata = len(resolves(host, VIDEO_ID))
    assert at_metadata >= 2

    host.js("window.testVideo.currentTime = 7.5, null")
    seeked = wait_event(host, "seeked")
    assert abs(seeked["time"] - 7.5) < 0.5
    # The seek went to the file as a new ranged request.
    assert len(resolves(host, VIDEO_ID)) > at_metadata
    wait_for(lambda: host.js("window.testVideo.currentTime") > 7.8, DEFAULT_TIMEOUT, "playback past the seek point", interval=0.2)


# Reads the first piece of a body, then gives the rest up. WebKit now and then stalls a custom-scheme
# fetch made just after one whose large body was given up: the promise of the fetch or of its first
# read never settles. A step that has not settled after PATIENCE ms is given up and reported with the
# step's name; give_up_a_body then finds out who stalled it (see filewatch.py) and asks again.
PATIENCE = 20000
# How many stalls of the web engine's own one test takes before it counts as a fault of its own.
ENGINE_STALLS_ALLOWED = 3
ABORT_JS = """
(async function () {
    const url = %(url)s;
    const target = %(direct)s ? { toString() { return url; } } : url;
    const controller = new AbortController();
    function within(step, promise) {
        return Promise.race([promise, new Promise(function (resolve, reject) {
            setTimeout(function () { reject(step); }, %(patience)d);
        })]);
    }
    let response, first;
    try {
        response = await within("fetch", fetch(target, { signal: controller.signal }));
        first = await within("first read", response.body.getReader().read());
    } catch (step) {
        controller.abort();
        return { lost: String(step) };
    }
    controller.abort();
    return { status: response.status, first: first.value ? first.value.length : 0 };
})()
"""


def give_up_a_body(host, url, direct, stalls, attempts=5):
    """A fetch of url given up after its first piece, asked again when the web engine stalled it; a
    stall the host caused (it was asked for the file and never read it, so never answered) fails at
    once. Each engine stall is added to stalls, for the test to bound."""
    media_id = url[len("quarnmedia://"):]
    path = host.media[media_id]
    watch = FileWatch([path])
    try:
        for _ in range(attempts):
            asked, mark = len(resolves(host, media_id)), watch.mark()
            answer = host.js(ABORT_JS % {"url": json.dumps(url), "direct": json.dumps(direct), "patience": PATIENCE})
            if "lost" not in answer:
                return answer
            done = watch.since(mark, path)
            reached = len(resolves(host, media_id)) > asked
            assert direct, f"the loopback fetch of {url} stalled at {answer['lost']} (file: {sorted(done)})"
            assert "read" in done or not reached, (
                f"the host was asked for {url} and never answered: the {answer['lost']} step stalled and "
                f"the file was not read ({sorted(done)})")
            stalls.append(f"{answer['lost']} ({'answered' if reached else 'never handed to the host'})")
    finally:
        watch.close()
    raise AssertionError(f"WebKit stalled every fetch of {url}: {stalls}")


@pytest.mark.parametrize("direct", [False, True], ids=["loopback", "custom-scheme"])
def test_page_that_gives_up_a_large_body_stops_the_stream(media_host, direct):
    host = media_host
    big = host.output / "big.mov"
    with open(big, "wb") as out:
        # The custom scheme has no back-pressure: WebKit reads the whole body as fast as it can and
        # queues it for the web process, which a busy machine may take minutes to work through.
        out.truncate((32 if direct else 256) * 1024 * 1024)
    big_id = "pbbbbbbbbbbbbbbbbbbbbbbbb"
    host.media[big_id] = str(big)
    host.write_ctl("media.json", host.media)
    # Each body given up part-way releases the file at once (with the request and its buffers); a
    # stream the web view stopped reading used to keep it open for the life of the process.
    stalls = []
    for attempt in range(10):
        answer = give_up_a_body(host, "quarnmedia://" + big_id, direct, stalls)
        assert answer["status"] == 200 and answer["first"] > 0
        wait_for(lambda: host.descriptors_on(big) == 0, what=f"the host to close big.mov after abort {attempt + 1}")
    # The host goes on serving; nothing was logged for the stopped streams.
    again = give_up_a_body(host, "quarnmedia://" + CLIP_ID, direct, stalls)
    assert again["status"] == 200 and 0 < again["first"] <= len(CLIP)
    assert len(stalls) <= ENGINE_STALLS_ALLOWED, f"the web engine stalled {len(stalls)} fetches: {stalls}"
    assert not [line for line in host.log() if line.startswith("media")]
