#include "browser/host/Install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryFile>
#include <QtGlobal>

#include "platform/File.h"

// The compiled-in manifests live in this static library; a program only
// sees them once their resource is registered.
static void RegisterManifests() { Q_INIT_RESOURCE(manifests); }

namespace browserhost {

namespace {

struct Places {
  Browser browser;
  const char* name;
  bool firefox;
  // The profile's folder: under the XDG config folder for the Chromium
  // family, under the home folder for the Firefox family. The manifests'
  // folder is inside it.
  const char* profile;
  std::vector<const char*> programs;
  const char* flatpakId;
};

const std::vector<Places>& Table() {
  static const std::vector<Places> table = {
      {Browser::Chromium, "Chromium", false, "chromium", {"chromium", "chromium-browser"}, "org.chromium.Chromium"},
      {Browser::GoogleChrome, "Google Chrome", false, "google-chrome", {"google-chrome", "google-chrome-stable"},
       "com.google.Chrome"},
      {Browser::Brave, "Brave", false, "BraveSoftware/Brave-Browser", {"brave-browser", "brave"}, "com.brave.Browser"},
      {Browser::Vivaldi, "Vivaldi", false, "vivaldi", {"vivaldi", "vivaldi-stable"}, "com.vivaldi.Vivaldi"},
      {Browser::Edge, "Microsoft Edge", false, "microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"},
       "com.microsoft.Edge"},
      {Browser::Opera, "Opera", false, "opera", {"opera"}, "com.opera.Opera"},
      {Browser::Firefox, "Firefox", true, ".mozilla", {"firefox", "firefox-esr"}, "org.mozilla.firefox"},
      {Browser::LibreWolf, "LibreWolf", true, ".librewolf", {"librewolf"}, "io.gitlab.librewolf-community"},
      {Browser::Waterfox, "Waterfox", true, ".waterfox", {"waterfox"}, "net.waterfox.waterfox"},
  };
  return table;
}

const Places& PlacesOf(Browser browser) {
  for (const Places& places : Table()) {
    if (places.browser == browser) return places;
  }
  return Table().front();
}

QString Home() { return qEnvironmentVariable("HOME", QDir::homePath()); }

QString ConfigFolder() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The XDG rule: only an absolute path counts.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = Home() + QStringLiteral("/.config");
  return config;
}

// The profile folder of a browser whose home is `home` and config folder
// `config` (a Flatpak sandbox has its own of both).
QString ProfileFolder(const Places& places, const QString& home, const QString& config) {
  return (places.firefox ? home : config) + QLatin1Char('/') + QLatin1String(places.profile);
}

QString ManifestFolder(const Places& places, const QString& profile) {
  return profile + (places.firefox ? QStringLiteral("/native-messaging-hosts")
                                   : QStringLiteral("/NativeMessagingHosts"));
}

QString FlatpakHome(const Places& places) {
  return Home() + QStringLiteral("/.var/app/") + QLatin1String(places.flatpakId);
}

// Writes text to path whole (replacing what is there), creating its folder;
// an error's words, or empty.
std::string WriteWhole(const QString& path, const std::string& text, bool executable) {
  const QString folder = QFileInfo(path).path();
  if (!QDir().mkpath(folder)) return "cannot create " + folder.toStdString();
  // Written under a fresh name beside it and renamed onto it: whatever was
  // at the name, a link someone planted included, is replaced, never written
  // through (a save file would follow the link to its target).
  QTemporaryFile file(folder + QStringLiteral("/.vexaro-XXXXXX"));
  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
  if (executable) permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
  if (!file.open() || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
      !file.flush() || !file.setPermissions(permissions)) {
    return file.errorString().toStdString();
  }
  file.close();
  // Once renamed the name is the manifest's: the temporary file's clean-up
  // must not touch it.
  file.setAutoRemove(false);
  if (!platform::RenameFile(file.fileName().toStdU16String(), path.toStdU16String())) {
    QFile::remove(file.fileName());
    return "cannot write " + path.toStdString();
  }
  return std::string();
}

ManifestWrite WriteManifest(const Places& places, const QString& folder, const std::string& hostPath) {
  const QString path = folder + QLatin1Char('/') + QLatin1String(kHostName) + QStringLiteral(".json");
  ManifestWrite write{places.browser, false, path.toStdString(), false, {}, {}, false};
  const std::string text = ManifestText(places.browser, hostPath);
  write.error = text.empty() ? "the compiled-in manifest is missing" : WriteWhole(path, text, false);
  write.written = write.error.empty();
  return write;
}

// A shell word that stays one word whatever the path holds.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

const std::vector<Browser>& AllBrowsers() {
  static const std::vector<Browser> all = [] {
    std::vector<Browser> browsers;
    for (const Places& places : Table()) browsers.push_back(places.browser);
    return browsers;
  }();
  return all;
}

std::string BrowserName(Browser browser) { return PlacesOf(browser).name; }

bool IsFirefoxFamily(Browser browser) { return PlacesOf(browser).firefox; }

std::string ManifestText(Browser browser, const std::string& hostPath) {
  RegisterManifests();
  QFile file(IsFirefoxFamily(browser) ? QStringLiteral(":/browser-host/firefox.json")
                                      : QStringLiteral(":/browser-host/chromium.json"));
  if (!file.open(QIODevice::ReadOnly)) return std::string();
  QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
  manifest.insert(QStringLiteral("path"), QString::fromStdString(hostPath));
  return QJsonDocument(manifest).toJson(QJsonDocument::Indented).toStdString();
}

std::vector<ManifestWrite> InstallUserManifests(const std::string& hostPath) {
  std::vector<ManifestWrite> writes;
  for (const Places& places : Table()) {
    const QString profile = ProfileFolder(places, Home(), ConfigFolder());
    // Looked at before the write, which makes the profile's folder.
    bool found = QFileInfo(profile).isDir();
    for (const char* program : places.programs) {
      found = found || !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty();
    }
    ManifestWrite write = WriteManifest(places, ManifestFolder(places, profile), hostPath);
    write.found = found;
    writes.push_back(std::move(write));
  }
  return writes;
}

std::vector<ManifestWrite> InstallFlatpakManifests(const std::string& hostPath) {
  std::vector<ManifestWrite> writes;
  const bool canAllow = !QStandardPaths::findExecutable(QStringLiteral("flatpak")).isEmpty();
  for (const Places& places : Table()) {
    const QString sandbox = FlatpakHome(places);
    if (!QFileInfo(sandbox).isDir()) continue;
    // The sandbox sees the home folder's path, its own folders under it.
    const QString wrapper = sandbox + QStringLiteral("/data/vexaro/vexaro-browser-host");
    const std::string script =
        "#!/bin/sh\n"
        "# The browser runs in a Flatpak sandbox; Vexaro's host runs outside it.\n"
        "exec flatpak-spawn --host " +
        ShellQuoted(hostPath) + " \"$@\"\n";
    const std::string wrapperError = WriteWhole(wrapper, script, true);
    const QString profile = ProfileFolder(places, sandbox, sandbox + QStringLiteral("/config"));
    ManifestWrite write = wrapperError.empty() ? WriteManifest(places, ManifestFolder(places, profile),
                                                               wrapper.toStdString())
                                               : ManifestWrite{places.browser, true, {}, false, wrapperError, {}, false};
    write.found = true;
    write.wrapper = wrapper.toStdString();
    if (write.written && canAllow) {
      write.allowed = QProcess::execute(QStringLiteral("flatpak"),
                                        {QStringLiteral("override"), QStringLiteral("--user"),
                                         QStringLiteral("--talk-name=org.freedesktop.Flatpak"),
                                         QLatin1String(places.flatpakId)}) == 0;
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

std::string FlatpakPermissionCommand(Browser browser) {
  return std::string("flatpak override --user --talk-name=org.freedesktop.Flatpak ") + PlacesOf(browser).flatpakId;
}

}  // namespace browserhost
