"""Pages that play media, for the add-on's media tests: a loopback server,
the media made with ffmpeg when a test starts, and the web players (hls.js,
dash.js) as scripts/common.sh installs them from the npm registry.

Pages are asked for by the name PAGE_HOST (the browser maps it onto the
loopback), so that a title rule of config.ini for its parent domain applies;
the media come from 127.0.0.1, another origin, as from a CDN, which Vexaro
fetches too. Every request is recorded with its headers.

Python's standard library only.
"""

import os
import subprocess
import threading
import time
import urllib.parse

from harness import Failure, serve_loopback

PAGE_HOST = 'www.media.test'
RULE_SITE = 'media.test'
# The title rule written into config.ini for RULE_SITE: the h1 of class
# "video-title", without the text around the title.
TITLE_RULE = 'tag=h1;attr.class=video-title;format=Watch: [TITLE] (test)'


def players_folder():
    """Where scripts/common.sh installs the npm packages (its PLAYERS)."""
    folder = os.environ.get('VEXARO_PLAYERS_DIR') or os.path.join(
        os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache'), 'vexaro/players')
    return os.path.join(folder, 'node_modules')


PLAYER_SCRIPTS = {
    '/players/hls.min.js': 'hls.js/dist/hls.min.js',
    '/players/dash.all.min.js': 'dashjs/dist/modern/umd/dash.all.min.js',
}

TYPES = {'.m3u8': 'application/vnd.apple.mpegurl', '.mpd': 'application/dash+xml', '.ts': 'video/mp2t',
         # Segments and init fragments as many servers label them: with a
         # type Vexaro knows for files, which the add-on must see through.
         '.m4s': 'video/mp4', '.mp4': 'video/mp4', '.mp3': 'audio/mpeg'}


def ffmpeg(*args, cwd):
    done = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-y', *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failure(f'ffmpeg {" ".join(args)}: {done.stderr}')


def make_media(folder):
    """clip.mp4 (H.264 and AAC, 4 s), as an HLS stream of two qualities (TS
    segments), as DASH, as HLS with fMP4 segments; song.mp3; a playlist under
    FairPlay (SAMPLE-AES, skd://)."""
    for sub in ('hls', 'dash', 'fmp4', 'drm'):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=4', '-f', 'lavfi', '-i',
           'sine=frequency=440:duration=4', '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
           '-g', '25', '-c:a', 'aac', '-b:a', '64k', '-ac', '2', '-movflags', '+faststart', 'clip.mp4', cwd=folder)
    hls = ['-f', 'hls', '-hls_time', '1', '-hls_playlist_type', 'vod']
    ffmpeg('-i', '../clip.mp4', '-c', 'copy', *hls, '-hls_segment_filename', 'hi_%03d.ts', 'hi.m3u8',
           cwd=os.path.join(folder, 'hls'))
    ffmpeg('-i', '../clip.mp4', '-vf', 'scale=160:120', '-c:v', 'libx264', '-profile:v', 'baseline', '-g', '25',
           '-c:a', 'copy', *hls, '-hls_segment_filename', 'lo_%03d.ts', 'lo.m3u8', cwd=os.path.join(folder, 'hls'))
    codecs = 'CODECS="avc1.42c00d,mp4a.40.2"'
    with open(os.path.join(folder, 'hls/master.m3u8'), 'w') as f:
        f.write('#EXTM3U\n#EXT-X-VERSION:3\n'
                f'#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=320x240,{codecs}\nhi.m3u8\n'
                f'#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x120,{codecs}\nlo.m3u8\n')
    ffmpeg('-i', '../clip.mp4', '-c', 'copy', '-f', 'dash', '-seg_duration', '1', '-use_template', '1',
           '-use_timeline', '0', 'manifest.mpd', cwd=os.path.join(folder, 'dash'))
    ffmpeg('-i', '../clip.mp4', '-c', 'copy', *hls, '-hls_segment_type', 'fmp4', '-hls_fmp4_init_filename',
           'init.mp4', '-hls_segment_filename', 'seg_%03d.m4s', 'index.m3u8', cwd=os.path.join(folder, 'fmp4'))
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:duration=3', '-c:a', 'libmp3lame', '-b:a', '64k', 'song.mp3',
           cwd=folder)
    with open(os.path.join(folder, 'drm/index.m3u8'), 'w') as f:
        f.write('#EXTM3U\n#EXT-X-VERSION:5\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n'
                '#EXT-X-KEY:METHOD=SAMPLE-AES,URI="skd://key-1",KEYFORMAT="com.apple.streamingkeydelivery",'
                'KEYFORMATVERSIONS="1"\n#EXTINF:1.0,\n../hls/hi_000.ts\n#EXT-X-ENDLIST\n')


# Each page: its <title>, its heading (what the rule finds), and its body;
# MEDIA is the media's origin.
PAGES = {
    'hls': ('HLS page', 'Sunset/Beach: "HLS"', '''<video id="v" muted autoplay playsinline></video>
<script src="/players/hls.min.js"></script>
<script>const hls = new Hls(); hls.loadSource(MEDIA + '/media/hls/master.m3u8'); hls.attachMedia(v);</script>'''),
    'dash': ('DASH page', 'Harbour <DASH> clip', '''<video id="v" muted autoplay playsinline></video>
<script src="/players/dash.all.min.js"></script>
<script>dashjs.MediaPlayer().create().initialize(v, MEDIA + '/media/dash/manifest.mpd', true);</script>'''),
    'video': ('Video page', 'Plain video', '''<video id="v" muted autoplay playsinline preload="auto"></video>
<script>v.src = MEDIA + '/media/clip.mp4';</script>'''),
    'audio': ('Audio page', 'A song', '''<audio id="a" controls preload="auto"></audio>
<script>a.src = MEDIA + '/media/song.mp3';</script>'''),
    # A player of its own: the manifest (served as text/plain, so only its
    # address tells), then its init fragment and segments.
    'fetcher': ('Fetching page', 'Segments by hand', '''<p id="state">loading</p>
<script>(async () => {
  const base = MEDIA + '/media/fmp4/';
  const text = await (await fetch(base + 'index.m3u8')).text();
  const parts = [...text.matchAll(/URI="([^"]+)"/g)].map(m => m[1])
      .concat(text.split('\\n').filter(l => l && !l.startsWith('#')));
  for (const part of parts) await (await fetch(base + part)).arrayBuffer();
  state.textContent = 'fetched ' + parts.length;
})();</script>'''),
    # A file whose element reports encrypted media. ffmpeg writes no
    # initialisation data (pssh) that would make the browser fire the event
    # itself, so the page fires it: what the add-on hears is the same event.
    'encrypted': ('Sealed page', 'Sealed', '''<video id="v" muted autoplay playsinline preload="auto"></video>
<script>v.addEventListener('loadedmetadata', () => v.dispatchEvent(new Event('encrypted')));
v.src = MEDIA + '/media/clip.mp4';</script>'''),
    # A stream, a song beside it, and a protected stream.
    'mixed': ('Mixed page', 'Evening news', '''<video id="v" muted autoplay playsinline></video>
<audio id="a" controls preload="auto"></audio>
<script src="/players/hls.min.js"></script>
<script>const hls = new Hls(); hls.loadSource(MEDIA + '/media/hls/master.m3u8'); hls.attachMedia(v);
a.src = MEDIA + '/media/song.mp3'; fetch(MEDIA + '/media/drm/index.m3u8');</script>'''),
    'drm': ('Protected page', 'Under lock', '''<p id="state">loading</p>
<script>fetch(MEDIA + '/media/drm/index.m3u8').then(r => r.text()).then(() => { state.textContent = 'fetched'; });
</script>'''),
}


class MediaSite:
    def __init__(self, root):
        self.folder = os.path.join(root, 'media')
        os.makedirs(self.folder, exist_ok=True)
        started = time.monotonic()
        make_media(self.folder)
        self.made_in = time.monotonic() - started
        self.players = players_folder()
        for script in PLAYER_SCRIPTS.values():
            if not os.path.isfile(os.path.join(self.players, script)):
                raise Failure(f'{script} is missing in {self.players}: scripts/setup installs the players')
        self.requests = []
        self.lock = threading.Lock()
        self.server = serve_loopback(self.respond)
        self.port = self.server.server_address[1]
        self.media_origin = f'http://127.0.0.1:{self.port}'
        self.page_origin = f'http://{PAGE_HOST}:{self.port}'

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def page_url(self, name):
        return f'{self.page_origin}/watch/{name}'

    def media_url(self, path):
        return f'{self.media_origin}/media/{path}'

    def file(self, path):
        return os.path.join(self.folder, path)

    def requested(self, path, vexaro=None):
        with self.lock:
            return [r for r in self.requests
                    if r['path'] == path and (vexaro is None or r['vexaro'] == vexaro)]

    def respond(self, handler, body):
        path = urllib.parse.urlsplit(handler.path).path
        with self.lock:
            self.requests.append({'path': path, 'time': time.monotonic(), 'agent': handler.headers.get('User-Agent', ''),
                                  'cookie': handler.headers.get('Cookie', ''),
                                  'referer': handler.headers.get('Referer', ''),
                                  'origin': handler.headers.get('Origin', ''),
                                  # Both browsers mark their own requests so; Vexaro, which sends
                                  # the player's user agent, does not.
                                  'vexaro': 'Sec-Fetch-Mode' not in handler.headers})
        if path.startswith('/watch/') and path[len('/watch/'):] in PAGES:
            title, heading, script = PAGES[path[len('/watch/'):]]
            heading = heading.replace('&', '&amp;').replace('<', '&lt;')
            text = f'''<!DOCTYPE html><html><head><meta charset="utf-8"><title>{title} - Media test</title></head>
<body><h1 class="site">Media test site</h1><h1 class="main video-title">Watch: {heading} (test)</h1>
<script>const MEDIA = {self.media_origin!r};</script>
{script}</body></html>'''
            return self.send(handler, text.encode(), 'text/html; charset=utf-8', body)
        if path in PLAYER_SCRIPTS:
            with open(os.path.join(self.players, PLAYER_SCRIPTS[path]), 'rb') as f:
                return self.send(handler, f.read(), 'text/javascript', body)
        if path.startswith('/media/'):
            local = os.path.normpath(os.path.join(self.folder, path[len('/media/'):]))
            if local.startswith(self.folder + os.sep) and os.path.isfile(local):
                kind = 'text/plain' if path.startswith('/media/fmp4/') and local.endswith('.m3u8') else \
                    TYPES.get(os.path.splitext(local)[1], 'application/octet-stream')
                with open(local, 'rb') as f:
                    return self.send(handler, f.read(), kind, body)
        handler.send_error(404)

    def send(self, handler, data, kind, body):
        start, end, status = 0, len(data) - 1, 200
        wanted = handler.headers.get('Range', '')
        if wanted.startswith('bytes=') and ',' not in wanted:
            first, _, last = wanted[len('bytes='):].partition('-')
            if first:
                start = int(first)
                end = min(int(last), len(data) - 1) if last else len(data) - 1
            elif last:
                start = max(0, len(data) - int(last))
            status = 206
            if start > end:
                handler.send_response(416)
                handler.send_header('Content-Range', f'bytes */{len(data)}')
                handler.send_header('Content-Length', '0')
                handler.end_headers()
                return
        try:
            handler.send_response(status)
            handler.send_header('Content-Type', kind)
            handler.send_header('Content-Length', str(end - start + 1))
            handler.send_header('Accept-Ranges', 'bytes')
            handler.send_header('Access-Control-Allow-Origin', '*')
            if status == 206:
                handler.send_header('Content-Range', f'bytes {start}-{end}/{len(data)}')
            handler.end_headers()
            if body:
                handler.wfile.write(data[start:end + 1])
        except (BrokenPipeError, ConnectionResetError):
            pass


def frame_hashes(path, stream='v:0'):
    """The decoded frames of a stream of a file, one hash each (framemd5
    without its timestamps, which a remux may shift)."""
    done = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-i', path, '-map', f'0:{stream}',
                           '-f', 'framemd5', '-'], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failure(f'{path} does not decode: {done.stderr}')
    return [line.split(',')[-1].strip() for line in done.stdout.splitlines() if line and not line.startswith('#')]
