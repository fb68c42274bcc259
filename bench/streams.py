#!/usr/bin/env python3
"""Streams bench: one HLS video saved over several connections, against a
server that limits the speed of each connection.

An HLS VOD of about 240 MiB in segments of about 4 MiB (H.264 at a constant
rate with filler, AAC, MPEG-TS) is made once with ffmpeg into the folder given
by --media and reused while its playlist is whole. A loopback nginx (Debian's
nginx-light, started here with a temporary configuration) serves it with
`limit_rate 20m`, that is 20 MiB/s per connection. In the same run, alternating,
three runs each:
  vexaro  `vexaro-store fetch URL OUT.mp4 --connections 4` (the mux by ffmpeg,
          a child of vexaro-store, reads the segments as they arrive)
  yt-dlp  `yt-dlp -N 4` with its native HLS downloader (then its own ffmpeg
          remux to MP4)
  ffmpeg  `ffmpeg -i URL -c copy OUT.mp4` (its HLS reader opens the next
          segment on a second connection while it reads one; it muxes as
          it reads)
Each output is checked with ffprobe: an MP4 holding every video and audio
packet of the source and its duration; a run whose tool fails or whose file
is wrong is reported as failed and left out of the medians.

nginx's access log tells, per run, how many segment requests were open at
once, so that a peer that quietly fetched one at a time shows, and splits the
wall time into before the first request, serving, and after the last answer
(the mux or remux of the tools that fetch first).

It prints each median, the limit that 4 connections allow (size / (4 x 20
MiB/s)), Vexaro's peak memory, and as its last line
`stream ratio vexaro/best-peer: R`, best-peer being the faster of yt-dlp's and
ffmpeg's medians.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throttled_nginx import NGINX, RATE_MIB, free_port, start_nginx, stop_nginx  # noqa: E402
from transfer import TIME  # noqa: E402

MIB = 1024 * 1024
CONNECTIONS = 4
RUNS = 3
KINDS = ("vexaro", "yt-dlp", "ffmpeg")

# 120 s at 16.4 Mbit/s with filler is about 240 MiB; 2 s segments of it are
# about 4 MiB. x264's fastest preset on a synthetic picture keeps the encoding
# to seconds on two cores: the bytes, not the pictures, are what is measured.
SECONDS = 120
FPS = 25
SEGMENT_SECONDS = 2
VIDEO_RATE = "16400k"
PLAYLIST = "index.m3u8"
# How far the MP4's duration may stray from the source's: the containers count
# the audio's priming and the first timestamps differently.
DURATION_SLACK = 0.5


class Failed(Exception):
    pass


def playlist_segments(folder):
    """The segment names of a finished VOD playlist, or None."""
    path = os.path.join(folder, PLAYLIST)
    try:
        with open(path) as text:
            lines = [line.strip() for line in text]
    except OSError:
        return None
    if "#EXT-X-ENDLIST" not in lines:
        return None
    names = [line for line in lines if line and not line.startswith("#")]
    paths = [os.path.join(folder, name) for name in names]
    if not names or not all(os.path.isfile(p) and os.path.getsize(p) > 0 for p in paths):
        return None
    return names


def make_media(folder):
    """The VOD in `folder`, made unless a finished one is there already.

    Made in a sibling folder and renamed into place, so a run stopped half-way
    leaves nothing that looks whole.
    """
    if playlist_segments(folder):
        return
    shutil.rmtree(folder, ignore_errors=True)
    making = folder + ".making"
    shutil.rmtree(making, ignore_errors=True)
    os.makedirs(making)
    print(f"making the HLS media in {folder} ...", flush=True)
    start = time.monotonic()
    gop = FPS * SEGMENT_SECONDS
    subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
         "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate={FPS}",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", str(SECONDS),
         "-c:v", "libx264", "-preset", "ultrafast", "-b:v", VIDEO_RATE, "-minrate", VIDEO_RATE,
         "-maxrate", VIDEO_RATE, "-bufsize", "8M", "-x264-params", "nal-hrd=cbr",
         "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
         "-c:a", "aac", "-b:a", "128k",
         "-f", "hls", "-hls_time", str(SEGMENT_SECONDS), "-hls_playlist_type", "vod",
         "-hls_segment_type", "mpegts", "-hls_segment_filename", os.path.join(making, "seg%03d.ts"),
         os.path.join(making, PLAYLIST)],
        check=True)
    if not playlist_segments(making):
        sys.exit("ffmpeg made no finished playlist")
    os.rename(making, folder)
    print(f"made in {time.monotonic() - start:.1f} s", flush=True)


def probe(path):
    """ffprobe's view of `path`, every packet read and counted."""
    done = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-count_packets",
                           "-show_entries", "format=format_name,duration:stream=codec_type,nb_read_packets", path],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failed(f"ffprobe: {done.stderr.strip()[:300]}")
    return json.loads(done.stdout)


def packets(info):
    return {s["codec_type"]: int(s.get("nb_read_packets", 0)) for s in info.get("streams", [])}


def source_facts(folder):
    """What every saved file must hold, as ffmpeg reads the local playlist."""
    info = probe(os.path.join(folder, PLAYLIST))
    facts = {"duration": float(info["format"]["duration"]), "packets": packets(info)}
    if set(facts["packets"]) != {"video", "audio"}:
        sys.exit(f"the media has streams {facts['packets']}, not one video and one audio")
    return facts


def check_output(path, facts):
    """Raises Failed unless `path` is a playable MP4 of the whole source."""
    if not os.path.exists(path):
        raise Failed("no output file")
    info = probe(path)
    names = info["format"]["format_name"].split(",")
    if "mp4" not in names:
        raise Failed(f"not an MP4 but {info['format']['format_name']}")
    if packets(info) != facts["packets"]:
        raise Failed(f"packets {packets(info)}, the source has {facts['packets']}")
    duration = float(info["format"].get("duration", 0))
    if abs(duration - facts["duration"]) > DURATION_SLACK:
        raise Failed(f"duration {duration:.2f} s, the source's is {facts['duration']:.2f} s")
    # Decoding its first and last seconds: a file whose index points at the
    # wrong bytes passes the counts above but not this.
    for before, after in (([], ["-t", "2"]), (["-sseof", "-2"], [])):
        done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror"] + before + ["-i", path] + after +
                              ["-f", "null", "-"], capture_output=True, text=True)
        if done.returncode != 0 or done.stderr.strip():
            raise Failed(f"decoding {' '.join(before + after)}: {done.stderr.strip()[:300]}")
    return duration


def start_logging_nginx(folder, port, media):
    """The throttling nginx with an unbuffered access log that names each
    request's connection and times it, from which the requests open at once
    are counted. Returns the server and the log's path."""
    access = os.path.join(folder, "access.log")
    server = start_nginx(folder, port, media, f"""
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; }}
  log_format bench '$connection $msec $request_time $status $body_bytes_sent $uri';
  access_log {access} bench;""")
    return server, access


def requests_since(access, offset):
    """What nginx logged past `offset`: connections, the most segment requests
    open at once, the seconds they were open added up, bytes sent, and the
    first request's start and the last one's end (seconds since the epoch)."""
    with open(access) as log:
        log.seek(offset)
        lines = [line.split() for line in log]
    connections = set()
    edges = []
    sent = 0
    for connection, end, took, status, size, uri in lines:
        connections.add(connection)
        sent += int(size)
        # 206 too: ffmpeg asks for each segment with an open-ended range.
        if uri.endswith(".ts") and status in ("200", "206"):
            edges.append((float(end) - float(took), 1))
            edges.append((float(end), -1))
    edges.sort()
    open_now = most = 0
    for _, step in edges:
        open_now += step
        most = max(most, open_now)
    starts = [float(end) - float(took) for _, end, took, *_ in lines]
    ends = [float(end) for _, end, *_ in lines]
    busy = sum(step * -at for at, step in edges)
    return {"connections": len(connections), "most": most, "busy": busy, "sent": sent,
            "first": min(starts, default=0.0), "last": max(ends, default=0.0)}


def kib_of(pid, field="VmHWM"):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as text:
            return [int(p) for p in text.read().split()]
    except OSError:
        return []


def watch_tree(top, seen, done):
    """Follows the process under GNU time (`top`) and its children.

    VmHWM only grows, so its last reading before the process ends is its
    peak, short of what it gained in the last interval. Records vexaro-store's
    own peak, the largest child's and when children were first and last seen.
    """
    while not done.is_set():
        for pid in children(top):
            own = kib_of(pid)
            if own is not None:
                seen["own"] = max(seen.get("own", 0), own)
            for child in children(pid):
                peak = kib_of(child)
                if peak is not None:
                    now = time.monotonic()
                    seen["child"] = max(seen.get("child", 0), peak)
                    seen.setdefault("child_first", now)
                    seen["child_last"] = now
        done.wait(0.02)


def run_one(kind, args, url, folder, env):
    """(wall s, GNU time's peak KiB, what the watcher saw); Failed on a failure."""
    out = os.path.join(folder, f"{kind}.mp4")
    if kind == "vexaro":
        argv = [args.store, "fetch", url, out, "--connections", str(CONNECTIONS)]
    elif kind == "yt-dlp":
        argv = ["yt-dlp", "--ignore-config", "--no-cache-dir", "--quiet", "--no-progress", "--no-mtime",
                "--force-overwrites", "--downloader", "m3u8:native", "-N", str(CONNECTIONS), "-o", out, url]
    else:
        argv = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", url, "-c", "copy", out]
    report = os.path.join(folder, "rss")
    log = os.path.join(folder, f"{kind}.log")
    seen = {}
    done = threading.Event()
    with open(log, "w") as output:
        seen["epoch"] = time.time()
        start = time.monotonic()
        child = subprocess.Popen([TIME, "-f", "%M", "-o", report] + argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=output, stderr=subprocess.STDOUT)
        watcher = threading.Thread(target=watch_tree, args=(child.pid, seen, done))
        watcher.start()
        code = child.wait()
        wall = time.monotonic() - start
        done.set()
        watcher.join()
    if code != 0:
        with open(log) as text:
            raise Failed(f"exit {code}: {text.read().strip()[-400:]}")
    with open(report) as lines:
        peak = int(lines.read().split()[-1])
    return wall, peak, seen, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True, help="the vexaro-store program")
    parser.add_argument("--media", required=True, help="folder that keeps the HLS media between runs")
    args = parser.parse_args()
    for tool in (NGINX, TIME):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is needed (scripts/setup installs it)")
    for tool in ("ffmpeg", "ffprobe", "yt-dlp"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (scripts/setup installs it)")

    media = os.path.abspath(args.media)
    make_media(media)
    facts = source_facts(media)
    size = sum(os.path.getsize(os.path.join(media, n)) for n in playlist_segments(media))
    count = len(playlist_segments(media))
    print(f"media: {size / MIB:.1f} MiB in {count} segments of {size / count / MIB:.2f} MiB on average, "
          f"{facts['duration']:.1f} s, packets {facts['packets']}", flush=True)

    folder = tempfile.mkdtemp(prefix="vexaro-streams-")
    # The store tool's data folder, so no settings.ini of the user's steers it.
    data = os.path.join(folder, "data")
    os.makedirs(data)
    env = dict(os.environ, no_proxy="*", XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(folder, "cache"))
    server = None
    runs = {kind: [] for kind in KINDS}
    failures = {kind: 0 for kind in KINDS}
    own_peaks = []
    try:
        port = free_port()
        server, access = start_logging_nginx(folder, port, media)
        url = f"http://127.0.0.1:{port}/{PLAYLIST}"
        downloads = os.path.join(folder, "downloads")
        os.makedirs(downloads)
        for i in range(RUNS):
            for kind in KINDS:
                offset = os.path.getsize(access)
                try:
                    wall, peak, seen, out = run_one(kind, args, url, downloads, env)
                    duration = check_output(out, facts)
                except Failed as failure:
                    failures[kind] += 1
                    print(f"run {i + 1} {kind:6}: FAILED: {failure}", flush=True)
                    continue
                finally:
                    for name in os.listdir(downloads):
                        os.remove(os.path.join(downloads, name))
                served = requests_since(access, offset)
                # Where the wall time went: up to the first request, between
                # the first request and the last answer's end, and after it.
                before = served["first"] - seen["epoch"]
                serving = served["last"] - served["first"]
                runs[kind].append((wall, before, serving))
                line = (f"run {i + 1} {kind:6}: {wall:7.3f} s = {before:.2f} before the first request + "
                        f"{serving:.2f} serving + {wall - before - serving:.2f} after the last answer; "
                        f"{duration:.2f} s of media, {served['sent'] / MIB:.1f} MiB over "
                        f"{served['connections']} connection(s), at most {served['most']} and on average "
                        f"{served['busy'] / serving:.2f} segments at once; "
                        f"GNU time's peak {peak / 1024:.1f} MiB")
                if kind == "vexaro":
                    own_peaks.append(seen.get("own", 0))
                    line += f"  own {seen.get('own', 0) / 1024:.1f} MiB"
                    if "child_first" in seen:
                        line += (f", mux child {seen['child'] / 1024:.1f} MiB for "
                                 f"{seen['child_last'] - seen['child_first']:.2f} s")
                print(line, flush=True)
    finally:
        if server:
            stop_nginx(server)
        shutil.rmtree(folder, ignore_errors=True)

    limit = size / (CONNECTIONS * RATE_MIB * MIB)
    median = {}
    for kind in KINDS:
        if runs[kind]:
            median[kind] = statistics.median(w for w, _, _ in runs[kind])
            before = statistics.median(b for _, b, _ in runs[kind])
            serving = statistics.median(s for _, _, s in runs[kind])
            after = statistics.median(w - b - s for w, b, s in runs[kind])
            print(f"{kind:6} {size / MIB:.0f} MiB: median wall {median[kind]:.3f} s "
                  f"({size / MIB / median[kind]:.0f} MiB/s), {len(runs[kind])} of {RUNS} runs good; medians of "
                  f"its parts: {before:.2f} s before the first request, {serving:.2f} s serving, "
                  f"{after:.2f} s after the last answer")
        else:
            print(f"{kind:6}: every run failed")
        if failures[kind]:
            print(f"{kind:6}: {failures[kind]} failed run(s), not timed")
    print(f"limit of {CONNECTIONS} connections at {RATE_MIB} MiB/s: {limit:.3f} s", end="")
    print(f"; vexaro {median['vexaro'] / limit:.3f} of it" if "vexaro" in median else "")
    if own_peaks:
        print(f"vexaro-store peak memory: {max(own_peaks) / 1024:.1f} MiB, its own VmHWM read every 20 ms while "
              f"it ran. GNU time's %M is wait4's ru_maxrss, the largest peak among the process and the children "
              f"it waited for (not their sum): for vexaro it is the mux's ffmpeg whenever that is the larger")
    peers = [median[k] for k in ("yt-dlp", "ffmpeg") if k in median]
    if "vexaro" not in median or not peers:
        print("stream ratio vexaro/best-peer: n/a")
        sys.exit(1)
    print(f"stream ratio vexaro/best-peer: {median['vexaro'] / min(peers):.2f}")


if __name__ == "__main__":
    main()
