#!/usr/bin/env python3
"""What installing puts in place for the browsers.

  install_test.py BUILD [SANITIZERS]

1. `cmake --install` with the prefix /usr (into a scratch DESTDIR): the host,
   the add-on (unpacked for Chromium, vexaro.xpi for Firefox) and the host's
   manifests in the folders each browser reads system-wide, naming the
   installed host.
2. An install into a home-folder prefix writes nothing outside it; its
   `vexaro --install-browser-integration` writes the per-user manifest of
   every browser and says which it found, and the installed host answers and
   starts the installed vexaro beside it.
3. `--install-browser-integration --flatpak` writes, for each browser with a
   Flatpak sandbox in the home folder, the manifest inside the sandbox naming
   a wrapper there that reaches the host outside through flatpak-spawn (a
   stand-in here, as no Flatpak runs in the test: it runs the command it is
   given), and answers a ping through it.
"""

import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import zipfile

ORIGIN = 'chrome-extension://ajjfhepfpiiiihgadenfaejpomjficpa/'

# Each browser: its name in the report, whether it takes Firefox's manifest,
# its profile folder (under ~/.config for the Chromium family, under the home
# folder for Firefox's), a program that shows it is installed, and its
# Flatpak id. The manifests go in the profile's NativeMessagingHosts
# (native-messaging-hosts for Firefox's family), in a Flatpak sandbox under
# ~/.var/app/<id> with config/ for ~/.config.
BROWSERS = [
    ('Chromium', False, 'chromium', 'chromium', 'org.chromium.Chromium'),
    ('Google Chrome', False, 'google-chrome', 'google-chrome', 'com.google.Chrome'),
    ('Brave', False, 'BraveSoftware/Brave-Browser', 'brave-browser', 'com.brave.Browser'),
    ('Vivaldi', False, 'vivaldi', 'vivaldi', 'com.vivaldi.Vivaldi'),
    ('Microsoft Edge', False, 'microsoft-edge', 'microsoft-edge', 'com.microsoft.Edge'),
    ('Opera', False, 'opera', 'opera', 'com.opera.Opera'),
    ('Firefox', True, '.mozilla', 'firefox', 'org.mozilla.firefox'),
    ('LibreWolf', True, '.librewolf', 'librewolf', 'io.gitlab.librewolf-community'),
    ('Waterfox', True, '.waterfox', 'waterfox', 'net.waterfox.waterfox'),
]


def manifest_folder(firefox, profile, config):
    if firefox:
        return f'{profile}/native-messaging-hosts'
    return f'{config}/{profile}/NativeMessagingHosts'


SYSTEM_FOLDERS = [
    ('/etc/chromium/native-messaging-hosts', False),
    ('/etc/opt/chrome/native-messaging-hosts', False),
    ('/etc/opt/vivaldi/native-messaging-hosts', False),
    ('/etc/opt/edge/native-messaging-hosts', False),
    ('/usr/lib/mozilla/native-messaging-hosts', True),
    ('/usr/lib/librewolf/native-messaging-hosts', True),
    ('/usr/lib/waterfox/native-messaging-hosts', True),
]


class Failure(Exception):
    pass


def check_manifest(path, host, firefox, named=None):
    """The manifest at path allows our add-on and names `named` (default:
    host), an absolute path whose program is `host` on this machine."""
    if not os.path.isfile(path):
        raise Failure(f'missing: {path}')
    with open(path) as f:
        manifest = json.load(f)
    if manifest.get('name') != 'org.vexaro.host' or manifest.get('type') != 'stdio':
        raise Failure(f'{path}: not the host manifest: {manifest}')
    named = named or host
    if manifest.get('path') != named or not os.path.isabs(named) or not os.access(host, os.X_OK):
        raise Failure(f'{path}: names the host {manifest.get("path")!r}, not the executable {named!r}')
    allowed = manifest.get('allowed_extensions') if firefox else manifest.get('allowed_origins')
    if allowed != (['browser@vexaro'] if firefox else [ORIGIN]):
        raise Failure(f'{path}: allows {allowed}')


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env['DESTDIR'] = destdir
    result = subprocess.run(['cmake', '--install', build, '--prefix', prefix], env=env, capture_output=True,
                            text=True, timeout=120)
    if result.returncode != 0:
        raise Failure(f'cmake --install failed: {result.stdout}{result.stderr}')
    return result.stdout


def ask_host(host, message, env):
    body = json.dumps(message).encode()
    result = subprocess.run([host, ORIGIN], input=struct.pack('=I', len(body)) + body, capture_output=True,
                            env=env, timeout=30)
    length = struct.unpack('=I', result.stdout[:4])[0]
    if len(result.stdout) != 4 + length:
        raise Failure(f'the host wrote more than one answer: {result.stdout!r}')
    return json.loads(result.stdout[4:])


def system_wide(build, scratch):
    dest = os.path.join(scratch, 'dest')
    install(build, '/usr', dest)
    host = '/usr/bin/vexaro-browser-host'
    if not os.access(dest + host, os.X_OK):
        raise Failure(f'missing: {host}')
    for folder, firefox in SYSTEM_FOLDERS:
        check_manifest(f'{dest}{folder}/org.vexaro.host.json', dest + host, firefox, named=host)
    unpacked = f'{dest}/usr/share/Vexaro/browser/chromium/manifest.json'
    with open(unpacked) as f:
        if 'key' not in json.load(f):
            raise Failure('the unpacked Chromium add-on has no key, so no fixed id')
    with zipfile.ZipFile(f'{dest}/usr/share/Vexaro/browser/vexaro.xpi') as xpi:
        manifest = json.loads(xpi.read('manifest.json'))
        if manifest['browser_specific_settings']['gecko']['id'] != 'browser@vexaro':
            raise Failure('vexaro.xpi has another id')
        if 'background.js' not in xpi.namelist() or 'options.html' not in xpi.namelist():
            raise Failure(f'vexaro.xpi lacks files: {xpi.namelist()}')


def per_user(build, scratch, sanitized):
    # A quote and a space in every path: the wrapper's command line must
    # keep the host's path one word.
    home = os.path.join(scratch, "o'neil home")
    prefix = os.path.join(home, '.local')
    output = install(build, prefix)
    for line in output.splitlines():
        if line.startswith(('-- Installing: ', '-- Up-to-date: ')) and prefix not in line:
            raise Failure(f'a home-folder install wrote outside its prefix: {line}')
    env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'XDG_CONFIG_HOME')}
    env.update({'HOME': home, 'XDG_DATA_HOME': os.path.join(scratch, 'data'),
                'XDG_CACHE_HOME': os.path.join(scratch, 'cache'), 'XDG_RUNTIME_DIR': os.path.join(scratch, 'run'),
                'VEXARO_LOCK_SCOPE': f'install-test-{os.getpid()}', 'QT_QPA_PLATFORM': 'xcb'})
    os.makedirs(env['XDG_RUNTIME_DIR'], mode=0o700)
    # Two browsers are there: one by its program, one by its profile folder.
    programs = os.path.join(scratch, 'programs')
    os.makedirs(programs)
    plant_program(programs, 'brave-browser', '#!/bin/sh\n')
    os.makedirs(f'{home}/.librewolf')
    # A link planted where LibreWolf's manifest goes is replaced, never written
    # through to the file it names.
    victim = os.path.join(scratch, 'victim')
    with open(victim, 'w') as f:
        f.write('precious')
    os.makedirs(f'{home}/.librewolf/native-messaging-hosts')
    os.symlink(victim, f'{home}/.librewolf/native-messaging-hosts/org.vexaro.host.json')
    # Only these: the machine's own browsers would count otherwise.
    env['PATH'] = programs
    result = subprocess.run([f'{prefix}/bin/vexaro', '--install-browser-integration'], env=env,
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failure(f'--install-browser-integration failed: {result.stderr}')
    host = f'{prefix}/bin/vexaro-browser-host'
    reported = result.stdout.splitlines()
    for name, firefox, profile, program, _ in BROWSERS:
        manifest = f'{home}/{manifest_folder(firefox, profile, ".config")}/org.vexaro.host.json'
        check_manifest(manifest, host, firefox)
        found = program == 'brave-browser' or name == 'LibreWolf'
        line = next((line for line in reported if line.startswith(name + ' ')), '')
        said_found = line[len(name):].lstrip().startswith('found ')
        if not line.endswith(manifest) or said_found != found:
            raise Failure(f'{name} is reported as {line!r}; found: {found}, written to {manifest}')
    if result.stderr:
        raise Failure(f'--install-browser-integration complained: {result.stderr}')
    planted = f'{home}/.librewolf/native-messaging-hosts/org.vexaro.host.json'
    with open(victim) as f:
        if f.read() != 'precious' or os.path.islink(planted):
            raise Failure('the manifest was written through a planted link')
    flatpak(prefix, home, env)

    answer = ask_host(host, {'action': 'ping'}, env)
    if not answer.get('ok'):
        raise Failure(f'the installed host does not answer a ping: {answer}')
    versions = [subprocess.run([f'{prefix}/bin/{name}', '--version'], capture_output=True, text=True,
                               timeout=30).stdout.split() for name in ('vexaro', 'vexaro-browser-host')]
    if versions != [['vexaro', answer.get('version')], ['vexaro-browser-host', answer.get('version')]]:
        raise Failure(f'the programs say other versions: {versions}, the host answers {answer.get("version")}')
    # With no window system the installed vexaro ends at once: that the host
    # says so shows it found and started the vexaro beside it.
    answer = ask_host(host, {'action': 'download', 'url': 'http://127.0.0.1:9/clip.flv', 'file': 'clip.flv',
                             'type': 'video/x-flv', 'cookie': 'session=install-test'}, env)
    expected = f'{prefix}/bin/vexaro ended at once (exit code 1)'
    # A sanitized vexaro may take longer than the host waits to see it end.
    if sanitized and answer.get('ok'):
        return
    if answer.get('ok') or answer.get('message') != expected:
        raise Failure(f'the host did not start the installed vexaro: {answer}')


def plant_program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)


def flatpak(prefix, home, env):
    command = [f'{prefix}/bin/vexaro', '--install-browser-integration', '--flatpak']
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
    if result.returncode == 0 or 'no browser from Flatpak' not in result.stderr:
        raise Failure(f'--flatpak with no Flatpak browser: exit {result.returncode}, {result.stderr!r}')
    # The sandboxes of two browsers; a host path that needs quoting.
    sandboxed = [b for b in BROWSERS if b[0] in ('Firefox', 'Brave')]
    for *_, app in sandboxed:
        os.makedirs(f'{home}/.var/app/{app}')
    # No Flatpak here: flatpak-spawn --host runs its command as it is, and
    # no `flatpak` program grants the permission, so the command is shown.
    programs = env['PATH'].split(':')[0]
    plant_program(programs, 'flatpak-spawn', '#!/bin/sh\n[ "$1" = --host ] || exit 99\nshift\nexec "$@"\n')
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failure(f'--flatpak failed: {result.stderr}')
    host = f'{prefix}/bin/vexaro-browser-host'
    for name, firefox, profile, _, app in sandboxed:
        wrapper = f'{home}/.var/app/{app}/data/vexaro/vexaro-browser-host'
        inside = manifest_folder(firefox, profile, 'config')
        check_manifest(f'{home}/.var/app/{app}/{inside}/org.vexaro.host.json', wrapper, firefox)
        with open(wrapper) as f:
            command = [shlex.split(line) for line in f if line.startswith('exec ')]
        if command != [['exec', 'flatpak-spawn', '--host', host, '$@']]:
            raise Failure(f'{wrapper} does not start {host} outside the sandbox: {command}')
        if f'flatpak override --user --talk-name=org.freedesktop.Flatpak {app}' not in result.stdout:
            raise Failure(f'{name}: the permission it needs is not shown: {result.stdout}')
        answer = ask_host(wrapper, {'action': 'ping'}, env)
        if not answer.get('ok'):
            raise Failure(f'the host does not answer through {wrapper}: {answer}')
    if os.path.exists(f'{home}/.var/app/org.chromium.Chromium'):
        raise Failure('a sandbox was made for a browser not installed from Flatpak')


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix='vexaro-browser-install-') as scratch:
        try:
            system_wide(build, scratch)
            per_user(build, scratch, len(sys.argv) > 2 and sys.argv[2] != '')
        except Failure as error:
            print(f'FAILED: {error}')
            return 1
    print('browser install ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
