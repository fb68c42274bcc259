# Shared by scripts/setup and scripts/test: package installation and the
# build. Source it; it sets ROOT and BUILD.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${VEXARO_BUILD_DIR:-$ROOT/build}

# Debian packages the build and the tests need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev
  libcurl4-openssl-dev ca-certificates
  libssl-dev openssl  # AES-128 stream segments; the tests encrypt with the openssl program
  libcpp-httplib-dev
  ffmpeg curl
  nginx-light aria2  # bench_segments: the throttling server and the peer
  yt-dlp  # bench_streams: the peer that saves an HLS stream over several connections
  python3 time
  locales
  qt6-base-dev qt6-svg-dev fonts-liberation
  xvfb xdotool xclip x11-apps imagemagick libxcb1-dev
  clang libclang-rt-14-dev  # scripts/fuzz
  chromium firefox-esr  # the browser add-on's tests (tests/browser/)
  nodejs  # tests/browser/addon_request_test.mjs: the add-on's code without a browser
  dbus-daemon  # tests/manager/notify_test: a private session bus
  libsecret-1-dev  # platform/SecretStore: the manual proxy's password in the desktop's keyring
  libproxy-dev libproxy1-plugin-gsettings  # platform/DesktopProxy; its test reads GNOME's proxy settings
  gnome-keyring  # tests/platform/secret_store_test: a keyring on a private session bus
  tinyproxy microsocks  # tests/transfer/proxy_download_test: an HTTP and a SOCKS5 proxy on loopback
  dpkg-dev file  # the Debian package (cmake/Package.cmake): dpkg-shlibdeps, which CPack finds binaries for with file
  librsvg2-bin  # packaging/: the PNG icons drawn from resources/vexaro.svg
  lintian appstream desktop-file-utils man-db  # scripts/package's checks of the package
  mmdebstrap  # tests/package/clean_root_test.sh: a clean Debian 12 root to install the package into
)

# Web players the add-on's media tests (tests/browser/) play streams with,
# from the npm registry into a cache folder outside the source tree, which
# every build folder's tests share. Exact versions: a test run is repeatable.
NPM_PACKAGES=(hls.js@1.6.15 dashjs@5.1.1)
PLAYERS=${VEXARO_PLAYERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vexaro/players}

install_npm_packages() {
  local wanted=${NPM_PACKAGES[*]}
  if [ -f "$PLAYERS/installed" ] && [ "$(cat "$PLAYERS/installed")" = "$wanted" ]; then
    return 0
  fi
  # Debian's nodejs comes without npm, which its own package brings; a
  # nodejs from elsewhere has it already (and conflicts with that package).
  if ! command -v npm >/dev/null; then
    local sudo=()
    if [ "$(id -u)" != 0 ]; then sudo=(sudo); fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends npm
  fi
  echo "Installing into $PLAYERS: $wanted"
  mkdir -p "$PLAYERS"
  rm -f "$PLAYERS/installed"
  npm install --prefix "$PLAYERS" --no-save --no-audit --no-fund --ignore-scripts --loglevel=error "${NPM_PACKAGES[@]}"
  echo "$wanted" > "$PLAYERS/installed"
}

install_packages() {
  install_debian_packages
  install_npm_packages
}

install_debian_packages() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}"; do
    # No pipe into grep -q: under pipefail its early exit can turn a match
    # into a failed pipeline.
    local status
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || status=
    if [[ $status != *"install ok installed"* ]]; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" != 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXARO_WERROR=ON
  cmake --build "$BUILD" -j "$(nproc)"
}
