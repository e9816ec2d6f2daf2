"""A look chosen on the bundled page through the real host: the LUT typed in the page's look field, the
DNxHR LB profile picked from the proxy menu by the keyboard, and the proxy read back with ffprobe and
measured on its pixels."""
import glob
import json
import os
import re
import shutil
import subprocess

import pytest

from hostlib import DEFAULT_TIMEOUT, Host, xdotool
from test_app import APP, PAGE, REGRANTED, backend_lines, ffprobe, screenshot_on_failure, wait_backend

SOURCE_RGB = (200, 60, 20)
# Red and blue swapped: easy to see on a flat colour, and only a LUT that was applied does it.
SWAP_CUBE = "LUT_3D_SIZE 2\n" + "".join("%d %d %d\n" % (b, g, r) for b in (0, 1) for g in (0, 1) for r in (0, 1))


def centre_rgb(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-frames:v", "1", "-vf",
                          "crop=iw/2:ih/2,scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=rgb24",
                          "-f", "rawvideo", "-"], check=True, capture_output=True, timeout=DEFAULT_TIMEOUT).stdout
    count = len(raw) // 3
    return [sum(raw[c::3]) / count for c in range(3)]


@pytest.fixture
def look_host(tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg missing: run tools/setup run")
    card = tmp_path / "card" / "A001"
    card.mkdir(parents=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "color=c=0x%02x%02x%02x:s=320x180:r=25:d=2" % SOURCE_RGB, "-f", "lavfi", "-i", "sine=d=2",
                    "-vf", "scale=out_color_matrix=bt709:flags=accurate_rnd,format=yuv420p", "-c:v", "libx264",
                    "-preset", "ultrafast", "-qp", "0", "-colorspace", "bt709", "-color_primaries", "bt709",
                    "-color_trc", "bt709", "-c:a", "pcm_s24le", "-timecode", "10:00:00:00",
                    str(card / "A001C001.mov")], check=True, timeout=DEFAULT_TIMEOUT)
    (tmp_path / "show.cube").write_text(SWAP_CUBE)
    output = tmp_path / "output"
    output.mkdir()
    data = tmp_path / "host-data"
    data.mkdir()
    (data / "settings.json").write_text(json.dumps({"output_dir": str(output)}))
    host = Host(tmp_path, page=PAGE, backend=os.path.join(APP, "backend_prod.py"), data_dir=data)
    host.card, host.output, host.lut = card.parent, output, tmp_path / "show.cube"
    with host:
        yield host


def test_a_dnxhr_proxy_made_with_a_lut_typed_on_the_page(look_host):
    host = look_host
    with screenshot_on_failure(host):
        host.launch()
        host.window_id()
        host.wait_log(REGRANTED)
        wait_backend(host, r"page: page ready$", "the page to be ready")
        xdotool("type", "--delay", "2", str(host.card))
        xdotool("key", "Return")
        wait_backend(host, r"page: scan shown: 1 clip\(s\), 1 selected$", "the page to show the clip")
        # Ctrl+Shift+L: the look's LUT field; then past the CDL field to the proxy menu, where "D" picks DNxHR.
        xdotool("key", "ctrl+shift+l")
        xdotool("type", "--delay", "2", str(host.lut))
        xdotool("key", "Tab", "Tab", "D")
        xdotool("key", "ctrl+shift+p")
        wait_backend(host, r"job j1 started: proxy of 1 clip\(s\) with DNxHR LB 1080p$", "the DNxHR job to start")
        wait_backend(host, r"page: job j1 done 100%", "the page to show the job done")

    made = glob.glob(os.path.join(str(host.output), "*-proxies-dnxhr-lb-1080p", "A001C001.mxf"))
    assert len(made) == 1, os.listdir(str(host.output))
    probed = ffprobe(made[0])
    video = next(s for s in probed["streams"] if s["codec_type"] == "video")
    assert probed["format"]["format_name"] == "mxf"
    assert (video["codec_name"], video["profile"], video["width"], video["height"]) == ("dnxhd", "DNXHR LB", 1920, 1080)
    assert probed["format"]["tags"]["timecode"] == "10:00:00:00"
    # The LUT swapped red and blue; without it the proxy would show the source's own colour.
    assert centre_rgb(made[0]) == pytest.approx([SOURCE_RGB[2], SOURCE_RGB[1], SOURCE_RGB[0]], abs=5)
    runs = glob.glob(os.path.join(host.env["XDG_DATA_HOME"], "Vellora", "runs", "*-proxies-dnxhr-lb-1080p",
                                  "manifest.json"))
    assert len(runs) == 1
    look = json.load(open(runs[0]))["profile"]["look"]
    assert look["lut"]["path"] == str(host.lut) and look["cdl"] is None
    assert not [line for line in backend_lines(host) if re.search(r"request failed|Traceback", line)]
    assert host.stop() == 0
