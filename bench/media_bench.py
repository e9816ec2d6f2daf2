"""Media benchmark: prints figures, passes or fails nothing.

  MB/s of a 1 GiB file read by the page through quarnmedia (fetch() and its stream reader), beside the
  same file served to the same page by nginx on loopback, alternating;
  the host's resident memory while the page streams 4 GiB through quarnmedia (idle, peak);
  time to loadedmetadata and to a completed seek of a test video, beside nginx.

Run under a display: dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/media_bench.py --host build/KorvaneHost
Needs nginx-light, gstreamer1.0-tools and gstreamer1.0-plugins-ugly (apt-get install them first).
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

READ_JS = """
(async function () {
    const started = performance.now();
    const response = await fetch(%s);
    const reader = response.body.getReader();
    let total = 0;
    for (;;) {
        const part = await reader.read();
        if (part.done) break;
        total += part.value.length;
    }
    return { status: response.status, bytes: total, seconds: (performance.now() - started) / 1000 };
})()
"""

VIDEO_JS = """
(function () {
    const video = document.createElement("video");
    video.muted = true;
    document.body.appendChild(video);
    const started = performance.now();
    window.videoTimes = {};
    video.addEventListener("loadedmetadata", () => {
        window.videoTimes.loaded = (performance.now() - started) / 1000;
        const seekStart = performance.now();
        video.addEventListener("seeked", () => {
            window.videoTimes.seek = (performance.now() - seekStart) / 1000;
            video.remove();
        }, { once: true });
        video.currentTime = 7.5;
    }, { once: true });
    video.addEventListener("error", () => { window.videoTimes.error = String(video.error && video.error.code); });
    video.src = %s;
    return null;
})()
"""

NGINX_CONF = """
worker_processes 1;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %(root)s/tmp;
    proxy_temp_path %(root)s/tmp;
    fastcgi_temp_path %(root)s/tmp;
    uwsgi_temp_path %(root)s/tmp;
    scgi_temp_path %(root)s/tmp;
    types { video/quicktime mov; }
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s/files;
        add_header Access-Control-Allow-Origin * always;
        add_header Access-Control-Expose-Headers "Content-Range, Accept-Ranges, Content-Length" always;
    }
}
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_js(host, code, timeout):
    return host.js(code, timeout=timeout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the 1 GiB read")
    parser.add_argument("--video-rounds", type=int, default=20, help="rounds of the video start and seek")
    parser.add_argument("--only", choices=("read", "video"), help="only the reads (and memory), or only the video")
    args = parser.parse_args()
    os.environ["KORVANE_HOST"] = os.path.abspath(args.host)
    import hostlib
    hostlib.HOST = os.environ["KORVANE_HOST"]

    root = pathlib.Path(tempfile.mkdtemp(prefix="vellora-media-bench-"))
    root.chmod(0o755)  # nginx workers run as an unprivileged user
    files = root / "files"
    files.mkdir()
    (root / "tmp").mkdir()
    gib = files / "one.mov"
    four = files / "four.mov"
    if args.only != "video":
        with open(gib, "wb") as out:
            out.write(os.urandom(1 << 20) * 1024)
        with open(four, "wb") as out:
            out.truncate(4 << 30)
    video = files / "video.mov"
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=300", "!",
                    "video/x-raw,width=640,height=360,framerate=30/1", "!", "x264enc", "key-int-max=30",
                    "speed-preset=ultrafast", "!", "qtmux", "!", "filesink", f"location={video}"], check=True)

    port = free_port()
    (root / "nginx.conf").write_text(NGINX_CONF % {"root": root, "port": port})
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", str(root / "nginx.conf"), "-p", str(root)])
    time.sleep(0.5)

    data = root / "data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(files)}))
    ids = {"p" + "1" * 24: str(gib), "p" + "4" * 24: str(four), "p" + "7" * 24: str(video)}
    host = hostlib.Host(root, data_dir=data)
    host.write_ctl("media.json", ids)
    host.start()
    host.wait_log("remembered output folder re-granted at start")
    try:
        media = {"quarnmedia": "quarnmedia://p" + "1" * 24, "nginx": f"http://127.0.0.1:{port}/one.mov"}
        rates = {name: [] for name in media}
        for _ in range(0 if args.only == "video" else args.rounds):
            for name, url in media.items():
                result = run_js(host, READ_JS % json.dumps(url), 600)
                assert result["status"] == 200 and result["bytes"] == 1 << 30, result
                rates[name].append(result["bytes"] / result["seconds"] / 1e6)
        for name, values in rates.items() if args.only != "video" else ():
            print(f"1 GiB into the page, {name:10s}: median {statistics.median(values):7.1f} MB/s  "
                  f"({', '.join(f'{v:.1f}' for v in values)})")

        if args.only != "video":
            read_memory(host)
        if args.only != "read":
            video_times(host, port, args.video_rounds)
    finally:
        host.kill()
        nginx.terminate()
        nginx.wait()
        subprocess.run(["rm", "-rf", str(root)])


def read_memory(host):
    idle = rss_kib(host.pid)
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(host.pid))
            time.sleep(0.1)
    sampler = threading.Thread(target=sample)
    sampler.start()
    result = run_js(host, READ_JS % json.dumps("quarnmedia://p" + "4" * 24), 1200)
    done.set()
    sampler.join()
    print(f"4 GiB through quarnmedia: {result['bytes'] / result['seconds'] / 1e6:.1f} MB/s; host RSS idle "
          f"{idle / 1024:.1f} MiB, peak {peak[0] / 1024:.1f} MiB (+{(peak[0] - idle) / 1024:.1f} MiB)")


def video_times(host, port, rounds):
    import hostlib
    videos = {"quarnmedia": "quarnmedia://p" + "7" * 24, "nginx": f"http://127.0.0.1:{port}/video.mov"}
    times = {name: {"loaded": [], "seek": []} for name in videos}
    for round_number in range(rounds):
        # Each goes first every other round: neither gains from the other's warm caches.
        for name, url in list(videos.items())[::1 if round_number % 2 else -1]:
            run_js(host, VIDEO_JS % json.dumps(url), 60)
            outcome = hostlib.wait_for(lambda: (lambda t: t if ("seek" in t or "error" in t) else None)(
                run_js(host, "window.videoTimes", 60)), 60, "the video", interval=0.05)
            assert "error" not in outcome, outcome
            times[name]["loaded"].append(outcome["loaded"])
            times[name]["seek"].append(outcome["seek"])
    for name, values in times.items():
        print(f"video via {name:10s}: loadedmetadata median {statistics.median(values['loaded']):.3f} s, "
              f"seek to 7.5 s median {statistics.median(values['seek']):.3f} s")
    for what in ("loaded", "seek"):
        ours, theirs = times["quarnmedia"][what], times["nginx"][what]
        print(f"{'loadedmetadata' if what == 'loaded' else 'seek':14s} quarnmedia / nginx: median "
              f"{statistics.median(ours) / statistics.median(theirs):.2f}x, mean "
              f"{statistics.mean(ours) / statistics.mean(theirs):.2f}x")


if __name__ == "__main__":
    main()
