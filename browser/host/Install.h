// The native-messaging manifests that tell each browser where the host is.
//
// A browser starts the host only when a manifest named after it
// (org.vexaro.host.json) in one of its folders allows the add-on: the
// Chromium family (Chromium, Google Chrome, Brave, Vivaldi, Microsoft Edge,
// Opera) lists the add-on's origin, the Firefox family (Firefox, LibreWolf,
// Waterfox) its id. The manifests' text is kept once, in manifests/, for
// `cmake --install` and the package (system-wide folders) and compiled in for
// InstallUserManifests (the user's folders).
//
// A browser from Flatpak sees only its own sandbox, and a host started in
// there would not find Vexaro: InstallFlatpakManifests puts the manifest in
// the sandbox's folder with a wrapper that starts the real host outside
// (`flatpak-spawn --host`), which the browser may do only once it is allowed
// to talk to Flatpak's portal — the user's choice, since it loosens the
// browser's sandbox.
//
// Uses Qt's file and process classes; call from the main thread.
#pragma once

#include <string>
#include <vector>

namespace browserhost {

inline constexpr char kHostName[] = "org.vexaro.host";

enum class Browser { Chromium, GoogleChrome, Brave, Vivaldi, Edge, Opera, Firefox, LibreWolf, Waterfox };

// Every browser above, in the order reports list them.
const std::vector<Browser>& AllBrowsers();
// "Google Chrome", "Microsoft Edge", ...
std::string BrowserName(Browser browser);
// Chromium's manifest (allowed_origins) or Firefox's (allowed_extensions).
bool IsFirefoxFamily(Browser browser);

// The manifest for one browser with path as the host (absolute).
std::string ManifestText(Browser browser, const std::string& hostPath);

struct ManifestWrite {
  Browser browser;
  // The browser's program is on PATH or its profile folder exists.
  bool found = false;
  std::string file;  // where it went
  bool written = false;
  std::string error;  // when not written
  // Flatpak: the wrapper the manifest names, and whether the browser may
  // already start it (its permission was granted here).
  std::string wrapper;
  bool allowed = false;
};

// Writes the per-user manifest of every browser, each replaced whole and
// whether or not the browser is there yet (one installed later finds it),
// creating the folders:
//   $XDG_CONFIG_HOME/<profile>/NativeMessagingHosts/  Chromium family
//                                                      (default ~/.config)
//   ~/.mozilla/native-messaging-hosts/ (~/.librewolf, ~/.waterfox)
// A failure on one does not stop the others.
std::vector<ManifestWrite> InstallUserManifests(const std::string& hostPath);

// For each browser installed from Flatpak (its ~/.var/app/<id> exists):
// the manifest in the sandbox's profile folder naming a wrapper in the
// sandbox's data folder, which runs `flatpak-spawn --host hostPath`; then,
// when the flatpak program is there, the browser is allowed to talk to
// org.freedesktop.Flatpak (`flatpak override --user`). Nothing for browsers
// not installed so.
std::vector<ManifestWrite> InstallFlatpakManifests(const std::string& hostPath);

// The command that allows a Flatpak browser to start the wrapper.
std::string FlatpakPermissionCommand(Browser browser);

}  // namespace browserhost
