#!/usr/bin/env bash
# The Debian package on a clean Debian 12: installed with apt into a fresh
# minbase root, it brings every library and program it needs (Qt, libcurl,
# ffmpeg); its programs answer as installed (vexaro --version, the browser
# host's ping, a download and a conversion by vexaro-store as a plain user);
# and a purge leaves nothing of it behind but that user's data folder.
#   tests/package/clean_root_test.sh build-package/vexaro_<version>_<arch>.deb
# Needs root (chroot, mounts), unshare, mmdebstrap, the Debian mirror, ffmpeg
# and python3 on this machine. The base root is made once and kept as a tarball
# in ~/.cache/vexaro/ (VEXARO_ROOT_CACHE chooses another folder).
set -euo pipefail
if (($# != 1)) || [ ! -f "$1" ]; then
  echo "usage: $0 VEXARO-DEB" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  # apt and dpkg in the root change owners to many users, which a user
  # namespace mapping only ourselves cannot give.
  echo "$0: run as root" >&2
  exit 2
fi
if [ -z "${VEXARO_CLEAN_ROOT_NS:-}" ]; then
  # The root's mounts in a namespace of their own: whatever happens, they
  # end with this test and never show on the machine.
  export VEXARO_CLEAN_ROOT_NS=1
  exec unshare --mount --propagation private --fork "$0" "$@"
fi
deb=$(realpath "$1")
cache=${VEXARO_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexaro}
base=$cache/bookworm-minbase.tar
mkdir -p "$cache"
if [ ! -f "$base" ]; then
  echo "== making $base"
  mmdebstrap --quiet --variant=minbase --format=tar bookworm "$base.part"
  mv "$base.part" "$base"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexaro-clean-root-XXXXXX")
root=$work/root
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  umount -R "$root/proc" 2>/dev/null || true
  umount -R "$root/dev" 2>/dev/null || true
  # Never into a mount that is still there (the machine's /dev).
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir "$root"
tar -xf "$base" -C "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" "$@"; }
as_user() { chroot "$root" runuser -u tester -- env HOME=/home/tester LC_ALL=C.UTF-8 "$@"; }

in_root useradd --create-home tester

echo "== apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -q
# Without the recommended packages: what the package depends on must do.
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")"
in_root dpkg -L vexaro > "$work/owned"
rm "$root/tmp/$(basename "$deb")"

echo "== vexaro --version"
as_user vexaro --version | tee "$work/version"
grep -qx "vexaro $(dpkg-deb -f "$deb" Version)" "$work/version"

echo "== vexaro starts Qt's window system (offscreen) with what the package brought: its window, empty"
# Its runtime files in the home folder, which the search for leftovers below
# spares: the window is ended with a signal, which leaves its socket behind.
run_window() {
  as_user env XDG_RUNTIME_DIR=/home/tester/run QT_QPA_PLATFORM=offscreen vexaro "$@"
}
in_root install -d -m 0700 -o tester -g tester /home/tester/run
run_window > "$work/started" 2>&1 &
window=$!
# Up once it listens for later starts (its socket in the runtime folder).
for _ in $(seq 1 150); do
  [ -n "$(find "$root/home/tester/run" -type s 2>/dev/null)" ] && break
  kill -0 "$window" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$window" || { cat "$work/started"; echo "the window did not stay open"; exit 1; }
# A second start finds the window running and says so.
as_user env XDG_RUNTIME_DIR=/home/tester/run QT_QPA_PLATFORM=offscreen timeout 30 vexaro > "$work/second" 2>&1 || true
cat "$work/second"
grep -q "^vexaro: Vexaro is already running" "$work/second"
kill -0 "$window"
pkill -TERM -x -U "$(in_root id -u tester)" vexaro || true
wait "$window" || true

echo "== the browser host answers a ping"
python3 -c 'import json,struct,sys; m=json.dumps({"action":"ping"}).encode(); sys.stdout.buffer.write(struct.pack("<I",len(m))+m)' \
  > "$work/ping"
as_user vexaro-browser-host chrome-extension://test/ < "$work/ping" > "$work/answer"
python3 - "$work/answer" "$(dpkg-deb -f "$deb" Version)" <<'PY'
import json, struct, sys
data = open(sys.argv[1], "rb").read()
(length,) = struct.unpack("<I", data[:4])
assert len(data) == 4 + length, f"{len(data)} bytes for a frame of {length}"
answer = json.loads(data[4:])
print({k: answer[k] for k in ("ok", "version")}, "extensions:", answer["config"]["extensions"])
assert answer["ok"] is True and answer["version"] == sys.argv[2], answer
assert "mp3" in answer["config"]["extensions"], answer
PY

echo "== vexaro-store fetches a WAV from a loopback server as MP3"
mkdir "$work/site"
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=2 "$work/site/tone.wav"
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/site" > "$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the loopback server did not start" >&2; exit 1; }
# The conversion goes through the package's converter link to Debian's ffmpeg.
as_user sh -c 'cd ~ && vexaro-store fetch "$0" tone.mp3 --type audio/wav' "http://127.0.0.1:$port/tone.wav"
in_root ffprobe -v error -show_entries format=format_name,duration -of default=noprint_wrappers=1 /home/tester/tone.mp3 \
  | tee "$work/probe"
grep -qx "format_name=mp3" "$work/probe"
duration=$(sed -n 's/^duration=//p' "$work/probe")
python3 -c 'import sys; d=float(sys.argv[1]); assert 1.9 < d < 2.2, d' "$duration"
test -d "$root/home/tester/.local/share/Vexaro"

echo "== apt-get remove --purge vexaro"
DEBIAN_FRONTEND=noninteractive in_root apt-get remove --purge -y -q vexaro
left=0
while read -r path; do
  if [ -d "$root$path" ] && [ ! -L "$root$path" ]; then
    # A folder stays rightly while another package still has it (/usr/bin).
    in_root dpkg-query -S "$path" > /dev/null 2>&1 && continue
  elif [ ! -e "$root$path" ] && [ ! -L "$root$path" ]; then
    continue
  fi
  echo "left behind: $path"
  left=1
done < "$work/owned"
# Nothing of Vexaro's anywhere, in any name, but the user's own folders.
if (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./home/tester \) -prune \
      -o -iname '*vexaro*' -print) | grep .; then
  left=1
fi
[ $left = 0 ]
echo "== ok: nothing of the package is left outside /home/tester"
