#!/usr/bin/env python3
"""The real vexaro under Xvfb saving an HLS stream offered by its type (a
master of two qualities; the page's cookie and referer required on every
request), killed with SIGKILL in the middle: `vexaro` with no arguments shows
it again as a paused row without fetching anything; Resume (clicked as a user
would) fetches only the segments that were not yet in the unfinished file,
and the MP4 has exactly the frames of the best quality. Nothing is left
beside it.
Args: the vexaro program, the folder for the screenshots."""
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xsession import Workplace, XSession, serve_loopback  # noqa: E402

VEXARO = sys.argv[1]
PICTURES = sys.argv[2] if len(sys.argv) > 2 else None
MANAGER = "Vexaro Download Manager"
SEGMENTS = 40
# Per segment: slow enough that the stream is surely unfinished when it is
# killed, fast enough that the rest takes seconds.
SEGMENT_DELAY = 1.5
COOKIE = "session=s3cr3t"
REFERER = "http://page.example/watch"


def make_media(folder):
    for name, size, rate in (("low", "320x180", "300k"), ("high", "640x360", "900k")):
        subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size, "-f", "lavfi",
             "-i", "sine=frequency=330", "-t", str(SEGMENTS), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
             "-b:v", rate, "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
             "-hls_segment_filename", os.path.join(folder, name + "_%03d.ts"), os.path.join(folder, name + ".m3u8")],
            check=True)
    with open(os.path.join(folder, "master.m3u8"), "w") as f:
        f.write("#EXTM3U\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180\nlow.m3u8\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=640x360\nhigh.m3u8\n")


def frames(path, kind):
    extra = ["-allowed_extensions", "ALL"] if path.endswith(".m3u8") else []
    text = subprocess.run(["ffmpeg", "-v", "error", *extra, "-i", path, "-map", "0:%s:0" % kind, "-f", "framemd5",
                           "-"], capture_output=True, text=True, check=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in text.splitlines() if line and not line.startswith("#")]


class Server:
    """Serves the stream's files, the segments slowly, only to a request with
    the page's cookie and referer; keeps every path asked for."""

    def __init__(self, folder):
        self.lock = threading.Lock()
        self.requests = []
        self.refused = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0].lstrip("/")
                with server.lock:
                    server.requests.append(path)
                if self.headers.get("Cookie") != COOKIE or self.headers.get("Referer") != REFERER:
                    with server.lock:
                        server.refused.append(path)
                    self.send_error(403)
                    return
                file = os.path.join(folder, os.path.basename(path))
                if not os.path.isfile(file):
                    self.send_error(404)
                    return
                with open(file, "rb") as f:
                    body = f.read()
                if path.endswith(".ts"):
                    time.sleep(SEGMENT_DELAY)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Type", "application/vnd.apple.mpegurl" if path.endswith(".m3u8")
                                 else "video/mp2t")
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.http = serve_loopback(Handler)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http.server_address[1], path)

    def snapshot(self):
        with self.lock:
            return list(self.requests)


def segments_kept(entry):
    stream = (entry.get("state") or {}).get("stream") or {}
    tracks = stream.get("tracks") or []
    return tracks[0]["segments"] if tracks else 0


def shoot(x, name):
    if PICTURES:
        os.makedirs(PICTURES, exist_ok=True)
        x.screenshot(os.path.join(PICTURES, name))


def main():
    media = tempfile.mkdtemp(prefix="vexaro-stream-media-")
    make_media(media)
    server = Server(media)
    place = Workplace()
    out = place.path("out")
    os.makedirs(out)
    target = os.path.join(out, "film.mp4")
    try:
        with XSession() as x:
            env = place.env(x.env())
            first = subprocess.Popen(
                [VEXARO, "/url:" + server.url("/master.m3u8?token=a"), "/file:film",
                 "/type:application/vnd.apple.mpegurl", "/path:" + out, "/size:181", "/format:-1",
                 "/cookie:" + COOKIE, "/referer:" + REFERER],
                env=env, stdout=subprocess.DEVNULL, stderr=open(place.path("first.err"), "wb"))
            try:
                shown = x.wait_for(lambda: [w for w in x.windows("Save file as") if w[2] >= 200], timeout=90,
                                   what="the Save-As dialog")
                # The list of qualities fills while the question is shown.
                time.sleep(1.5)
                shoot(x, "stream-save-as.png")
                x.keys(shown[0][0], "Return")
                x.wait_for(lambda: x.windows(MANAGER), what="the manager window")
                try:
                    x.wait_for(lambda: any(segments_kept(e) >= 8 for e in place.journal_entries()), timeout=90,
                               what="a journal with 8 segments kept")
                except AssertionError:
                    shoot(x, "stream-not-journaled.png")
                    raise AssertionError("no journal with 8 segments kept: %s, beside the film: %s, asked: %s" % (
                        place.journal_entries(), os.listdir(out), server.snapshot()[-5:]))
                shoot(x, "stream-before-kill.png")
                first.send_signal(signal.SIGKILL)
                first.wait(timeout=10)
            finally:
                if first.poll() is None:
                    first.kill()
            entry = place.journal_entries()[0]
            kept = segments_kept(entry)
            assert entry["stream"]["quality"] in ("best", "height"), entry
            assert not os.path.exists(target), "an unfinished stream sits under the final name"
            assert os.path.exists(target + ".vxpart.video"), os.listdir(out)
            print("killed with %d of %d segments journaled" % (kept, SEGMENTS))

            requests_before = server.snapshot()
            second = subprocess.Popen([VEXARO], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                window = x.wait_for(lambda: x.windows(MANAGER), what="the manager window of vexaro alone")[0][0]
                time.sleep(1.5)
                shoot(x, "stream-paused.png")
                assert server.snapshot() == requests_before, "a paused row fetched"
                # Resume: the row's left button.
                x.xdotool("mousemove", "--window", window, "360", "40", "click", "1", check=True)
                x.wait_for(lambda: os.path.exists(target), timeout=180, what="the finished film")
                shoot(x, "stream-resumed.png")
                resumed = server.snapshot()[len(requests_before):]
                again = sorted(p for p in resumed
                               if re.fullmatch(r"high_(\d+)\.ts", p) and int(p[5:8]) < kept)
                assert not again, "segments kept before the kill were fetched again: %s" % again
                assert not [p for p in resumed if p.startswith("low_")], "another quality was fetched"
                assert not server.refused, "requests without the cookie or referer: %s" % server.refused
                source = os.path.join(media, "high.m3u8")
                for kind in ("v", "a"):
                    assert frames(target, kind) == frames(source, kind), "the %s frames differ" % kind
                x.wait_for(lambda: not [n for n in os.listdir(out) if n != "film.mp4"], timeout=20,
                           what="nothing but the film beside it: %s" % os.listdir(out))
                x.wait_for(lambda: not place.journal_entries(), what="the journal emptied")
                print("resumed: %d requests, no kept segment again, the frames of the best quality" % len(resumed))
            finally:
                second.kill()
                second.wait(timeout=10)
        print("interrupted stream: ok")
    finally:
        server.http.shutdown()
        place.remove()
        shutil.rmtree(media, ignore_errors=True)


if __name__ == "__main__":
    main()
