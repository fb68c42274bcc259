#!/usr/bin/env python3
"""The add-on's main cases in real Firefox ESR (headless), with the real host
and the real vexaro under Xvfb, against a loopback site.

  firefox_test.py BUILD [take_over]   a download taken over
  firefox_test.py BUILD media_hls     a stream hls.js plays, from the popup
  firefox_test.py BUILD any_type      "take over all downloads": a .zip

The add-on package (vexaro.xpi, unsigned) is side-loaded into a temporary
profile, which Debian's ESR allows through user.js; the host's manifest is
written into the temporary home by `vexaro --install-browser-integration`, as
a user of a home-folder install does. Firefox is driven over Marionette, a
TCP socket on the loopback: "<length>:<JSON>" messages.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Failure, RecordingProgram, Site, Workspace, cmdlines_holding, content_of, files_in,  # noqa: E402
                     wait_for)
from media_site import PAGE_HOST, RULE_SITE, TITLE_RULE, MediaSite, frame_hashes  # noqa: E402


class Marionette:
    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        self.buffer = b''
        self.next_id = 0
        self._receive()  # the server's greeting

    def _receive(self):
        while b':' not in self.buffer:
            self._fill()
        length, rest = self.buffer.split(b':', 1)
        self.buffer = rest
        while len(self.buffer) < int(length):
            self._fill()
        message, self.buffer = self.buffer[:int(length)], self.buffer[int(length):]
        return json.loads(message)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failure('Marionette closed the connection')
        self.buffer += chunk

    def send(self, command, params=None):
        self.next_id += 1
        data = json.dumps([0, self.next_id, command, params or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b':' + data)
        while True:
            reply = self._receive()
            if reply[0] == 1 and reply[1] == self.next_id:
                if reply[2]:
                    raise Failure(f'{command}: {reply[2]}')
                # Most results come wrapped as {"value": ...}.
                result = reply[3]
                return result['value'] if isinstance(result, dict) and set(result) == {'value'} else result

    def close(self):
        self.sock.close()


def firefox_program():
    for name in ('firefox-esr', 'firefox'):
        found = shutil.which(name)
        if found:
            return found
    raise Failure('firefox-esr is not installed')


EXTENSION_UUID = '6d1f0a52-3b8e-4c1e-9a57-2f4c8e0b7d31'


def start_firefox(ws, build, prefs=None, host=None):
    """Firefox with the add-on and the host's manifest, as a user of a
    home-folder install has them (naming host instead of the build's when
    given); returns its Marionette session."""
    # The user's step for a home-folder install: the host manifest in ~/.mozilla.
    installed = subprocess.run([os.path.join(build, 'startup/vexaro'), '--install-browser-integration'],
                               env=ws.environment, capture_output=True, text=True, timeout=30)
    if installed.returncode != 0:
        raise Failure(f'--install-browser-integration failed: {installed.stderr}')
    manifest = os.path.join(ws.home, '.mozilla/native-messaging-hosts/org.vexaro.host.json')
    if not os.path.isfile(manifest):
        raise Failure(f'no manifest at {manifest}: {installed.stdout}')
    if host:
        with open(manifest) as f:
            text = json.load(f)
        text['path'] = host
        with open(manifest, 'w') as f:
            json.dump(text, f)

    profile = ws.mkdir('firefox-profile')
    os.makedirs(os.path.join(profile, 'extensions'))
    shutil.copy(os.path.join(build, 'browser/vexaro.xpi'), os.path.join(profile, 'extensions/browser@vexaro.xpi'))
    all_prefs = {
        'xpinstall.signatures.required': False,
        'extensions.autoDisableScopes': 0,
        'extensions.enabledScopes': 15,
        # A fixed internal address for the add-on's pages (moz-extension://UUID/).
        'extensions.webextensions.uuids': json.dumps({'browser@vexaro': EXTENSION_UUID}),
        'marionette.port': 0,
        'browser.download.dir': ws.browser_downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': True,
        'browser.download.always_ask_before_handling_new_types': False,
        'browser.download.panel.shown': True,
        'browser.safebrowsing.downloads.enabled': False,
        'browser.shell.checkDefaultBrowser': False,
        'browser.startup.homepage_override.mstone': 'ignore',
        'datareporting.policy.dataSubmissionEnabled': False,
        'toolkit.telemetry.reportingpolicy.firstRun': False,
        'app.update.disabledForTesting': True,
        'network.proxy.type': 0,
        **(prefs or {}),
    }
    with open(os.path.join(profile, 'user.js'), 'w') as f:
        for name, value in all_prefs.items():
            f.write(f'user_pref({json.dumps(name)}, {json.dumps(value)});\n')

    # System access: the add-on's pages are opened from the browser's own
    # context (WebDriver may not navigate a tab to them).
    ws.start([firefox_program(), '--headless', '--marionette', '--remote-allow-system-access', '--no-remote',
              '--profile', profile, 'about:blank'], stdout=open(os.path.join(ws.root, 'firefox.log'), 'wb'), stderr=subprocess.STDOUT)
    port_file = os.path.join(profile, 'MarionetteActivePort')
    port = int(wait_for(lambda: os.path.isfile(port_file) and open(port_file).read().strip(), 60,
                        'Marionette to listen'))
    marionette = Marionette(port)
    marionette.send('WebDriver:NewSession', {'capabilities': {'alwaysMatch': {'acceptInsecureCerts': True}}})
    return marionette


def open_addon_page(marionette, url):
    """The add-on's page in a new tab, which becomes the current one."""
    before = set(marionette.send('WebDriver:GetWindowHandles'))
    marionette.send('Marionette:SetContext', {'value': 'chrome'})
    try:
        marionette.send('WebDriver:ExecuteScript', {'script': f'''
            const browser = Services.wm.getMostRecentWindow("navigator:browser").gBrowser;
            browser.selectedTab = browser.addTab({url!r},
                {{triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()}});''', 'args': []})
    finally:
        marionette.send('Marionette:SetContext', {'value': 'content'})
    handle = wait_for(lambda: set(marionette.send('WebDriver:GetWindowHandles')) - before, 10, 'the new tab')
    marionette.send('WebDriver:SwitchToWindow', {'handle': handle.pop()})
    wait_for(lambda: marionette.send('WebDriver:ExecuteScript', {
        'script': 'return document.readyState === "complete" && document.body.dataset.ready === "true"',
        'args': []}), 10, f'{url} to load')


def click(marionette, selector):
    found = marionette.send('WebDriver:FindElement', {'using': 'css selector', 'value': selector})
    marionette.send('WebDriver:ElementClick', {'id': next(iter(found.values()))})


def take_over(ws, build):
    """A click on a link: Vexaro has the file, with the page's HttpOnly cookie
    (never on a command line) and the page as referrer; the browser's own
    download is stopped."""
    site = Site()
    try:
        marionette = start_firefox(ws, build)
        # Firefox hears of a download only once it runs (downloads.onCreated);
        # a file that takes a while, as one from the Internet does, is still
        # running then, and the add-on pauses it while it asks the host.
        site.browser_rate = site.file_size / 4
        site.vexaro_rate = site.file_size / 2
        page_url = site.url('/page')
        marionette.send('WebDriver:Navigate', {'url': page_url})
        cookies = marionette.send('WebDriver:GetCookies')
        cookie = next(f'session={c["value"]}' for c in cookies if c['name'] == 'session')
        click(marionette, '#clip-flv')

        ws.answer_save_as()
        wait_for(lambda: site.active_vexaro, 20, "Vexaro's download to start")
        while site.active_vexaro:
            holders = cmdlines_holding(cookie.split('=', 1)[1])
            if holders:
                raise Failure(f'the cookie is on the command line of process(es) {holders}')
            time.sleep(0.1)
        got = site.gets(vexaro=True)
        if len(got) != 1 or got[0]['cookie'] != cookie or got[0]['referer'] != page_url:
            raise Failure(f"Vexaro's requests: {got}; the page's cookie is {cookie!r}")
        path = os.path.join(ws.vexaro_downloads, 'clip.flv')
        wait_for(lambda: os.path.isfile(path) and os.path.getsize(path) == site.file_size, 30, 'the file from Vexaro')
        with open(path, 'rb') as f:
            if f.read() != content_of('clip.flv', site.file_size):
                raise Failure('the file Vexaro saved differs from the one served')
        wait_for(lambda: not files_in(ws.browser_downloads), 10, 'the browser download folder to be empty')
        own = site.gets(vexaro=False)
        wait_for(lambda: all(r['finished'] or r.get('aborted') for r in own), 10, "the browser's request to end")
        if len(own) != 1 or own[0]['finished']:
            raise Failure(f"the browser's own download was not stopped: {own}")
        marionette.close()
    finally:
        site.close()


def any_type(ws, build):
    """"Take over all downloads, not only media". Off, as it comes: a .zip,
    which config.ini does not know, stays with the browser, which downloads
    it, and the program is never started. On: the host takes it and starts
    the program with the download, anyType included (a stand-in records the
    request), and the browser's own download is stopped and gone from its
    list."""
    site = Site()
    recording = RecordingProgram(ws, build)
    try:
        marionette = start_firefox(ws, build, host=recording.host)
        # Firefox hears of a download only once it runs; it is still running
        # then, as one from the Internet is (see take_over).
        site.browser_rate = site.file_size / 4
        page_url = site.url('/page')
        marionette.send('WebDriver:Navigate', {'url': page_url})
        page = marionette.send('WebDriver:GetWindowHandle')
        cookies = marionette.send('WebDriver:GetCookies')
        cookie = next(f'session={c["value"]}' for c in cookies if c['name'] == 'session')
        click(marionette, '#archive-zip')
        path = os.path.join(ws.browser_downloads, 'archive.zip')
        wait_for(lambda: files_in(ws.browser_downloads) == ['archive.zip'] and
                 os.path.getsize(path) == site.file_size, 30, 'the browser to download archive.zip itself')
        os.remove(path)
        if recording.requests():
            raise Failure(f'the option is off, yet the program got {recording.requests()}')

        open_addon_page(marionette, f'moz-extension://{EXTENSION_UUID}/popup.html')
        in_addon_page(marionette, 'browser.downloads.erase({}).then(() => browser.storage.sync.set({anyType: true}))')
        addon_page = marionette.send('WebDriver:GetWindowHandle')
        marionette.send('WebDriver:SwitchToWindow', {'handle': page})
        asked_before = len(site.gets(vexaro=False))
        click(marionette, '#archive-zip')
        request = wait_for(recording.requests, 20, 'the program to be started with the .zip')
        # Firefox may not know the size yet when it tells of the download.
        size = str(site.file_size) if ('/size', str(site.file_size)) in request[0] else '0'
        expected = [('/url', site.url('/files/archive.zip')), ('/file', 'archive.zip'), ('/type', 'application/zip'),
                    ('/size', size), ('/cookie', cookie), ('/referer', page_url), ('/format', '-1'), ('/anytype', '1')]
        if request != [expected]:
            raise Failure(f'the program got {request}, not {[expected]}')
        wait_for(lambda: not files_in(ws.browser_downloads), 10, 'the browser download folder to be empty')
        own = site.gets(vexaro=False)[asked_before:]
        wait_for(lambda: all(r['finished'] or r.get('aborted') for r in own), 10, "the browser's request to end")
        if len(own) != 1 or own[0]['finished']:
            raise Failure(f"the browser's own download was not stopped: {own}")
        marionette.send('WebDriver:SwitchToWindow', {'handle': addon_page})
        listed = 'browser.downloads.search({}).then(l => l.map(d => [d.url, d.state]))'
        try:
            wait_for(lambda: in_addon_page(marionette, listed) == [], 10, 'an empty download list')
        except Failure:
            raise Failure(f"the browser's download list holds {in_addon_page(marionette, listed)}") from None
        if site.gets(vexaro=True) or ws.vexaro_processes():
            raise Failure('the real Vexaro was reached; only the stand-in should have been')
        marionette.close()
    finally:
        site.close()


def in_addon_page(marionette, expression):
    """The value of expression (may be a promise) evaluated in the add-on's
    page open in the current tab, with the add-on's API as `browser`."""
    answer = marionette.send('WebDriver:ExecuteAsyncScript', {
        'script': 'const done = arguments[arguments.length - 1]; const browser = (window.wrappedJSObject || window).browser; '
                  f'Promise.resolve().then(() => {expression}).then(v => done(JSON.stringify({{v}})), '
                  'e => done(JSON.stringify({e: String(e)})));',
        'args': []})
    answer = json.loads(answer)
    if 'e' in answer:
        raise Failure(f'{expression}: {answer["e"]}')
    return answer.get('v')


LISTED = """[...document.querySelectorAll('#media li')].map(li => [li.querySelector('.name').textContent,
    li.classList.contains('stream') ? 'stream' : 'file', Boolean(li.querySelector('button'))])"""


def media_hls(ws, build):
    """hls.js plays a stream on a page: the badge counts it (the time from the
    manifest's answer is printed), the popup lists it once under the site's
    title rule, and its Download saves a file through Vexaro that decodes to
    the source's frames, fetched with the tab's HttpOnly cookie for the
    media's address and the page as referrer."""
    media = MediaSite(ws.root)
    try:
        store = os.path.join(build, 'store/vexaro-store')
        config = os.path.join(ws.environment['XDG_DATA_HOME'], 'Vexaro/config.ini')
        for args in (['offer', 'video/mp4'], ['set', config, 'titles', RULE_SITE, TITLE_RULE, '--no-checksum']):
            subprocess.run([store, *args], env=ws.environment, capture_output=True, check=True, timeout=30)
        marionette = start_firefox(ws, build, {'network.dns.localDomains': PAGE_HOST, 'media.autoplay.default': 0})
        marionette.send('WebDriver:Navigate', {'url': media.media_url('song.mp3')})
        cookie = 'cdn=' + os.urandom(8).hex()
        marionette.send('WebDriver:AddCookie', {'cookie': {'name': 'cdn', 'value': cookie[4:], 'path': '/',
                                                           'httpOnly': True}})
        page = media.page_url('hls')
        marionette.send('WebDriver:Navigate', {'url': page})
        popup = f'moz-extension://{EXTENSION_UUID}/popup.html'
        open_addon_page(marionette, popup)
        in_addon_page(marionette, 'browser.storage.sync.set({autoclose: true})')  # Vexaro ends when done
        tab = in_addon_page(marionette, f'browser.tabs.query({{}}).then(t => t.find(x => x.url === {page!r}).id)')
        badge = f'browser.action.getBadgeText({{tabId: {tab}}})'
        wait_for(lambda: in_addon_page(marionette, badge) == '1', 20, 'the badge to count the stream')
        counted = time.monotonic()
        answered = media.requested('/media/hls/master.m3u8', vexaro=False)[0]['time']
        print(f'hls: manifest answered -> badge "1": {(counted - answered) * 1000:.0f} ms')
        wait_for(lambda: media.requested('/media/hls/hi_001.ts', vexaro=False), 30, 'hls.js to fetch segments')
        open_addon_page(marionette, f'{popup}?tab={tab}')
        expected = [['Sunset_Beach_ _HLS_.mp4', 'stream', True]]
        try:
            wait_for(lambda: in_addon_page(marionette, LISTED) == expected, 15, 'the popup to list the stream')
        except Failure:
            raise Failure(f'the popup lists {in_addon_page(marionette, LISTED)}, not {expected}') from None
        click(marionette, '#media li button')
        ws.answer_save_as()
        path = os.path.join(ws.vexaro_downloads, expected[0][0])
        wait_for(lambda: os.path.isfile(path) and not ws.vexaro_processes(), 60, 'the stream from Vexaro')
        if frame_hashes(path) != frame_hashes(media.file('clip.mp4')):
            raise Failure(f"{path} does not decode to the source's frames")
        asked = media.requested('/media/hls/master.m3u8', vexaro=True)
        if not asked or asked[0]['cookie'] != cookie or asked[0]['referer'] != page:
            raise Failure(f"Vexaro's requests for the manifest: {asked}; the tab's cookie is {cookie!r}")
        marionette.close()
    finally:
        media.close()


CASES = {'take_over': take_over, 'media_hls': media_hls, 'any_type': any_type}


def main():
    build = os.path.abspath(sys.argv[1])
    name = sys.argv[2] if len(sys.argv) > 2 else 'take_over'
    started = time.monotonic()
    ws = Workspace(f'firefox-{name}')
    failed = True
    try:
        ws.start_display()
        CASES[name](ws, build)
        failed = False
    except (Failure, OSError, subprocess.CalledProcessError) as error:
        print(f'FAILED firefox {name}: {error}')
        print(f'(workspace {ws.root}; set VEXARO_KEEP_FAILED=1 to keep it)')
        return 1
    finally:
        ws.close(keep=failed and os.environ.get('VEXARO_KEEP_FAILED') == '1')
    print(f'passed {name} in {time.monotonic() - started:.1f} s')
    return 0


if __name__ == '__main__':
    sys.exit(main())
