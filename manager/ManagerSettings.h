// Everything the settings window shows, as settings.ini holds it:
//   [Transfer] connections 1..16 (4), tries 1..100 (5) — read as the worker
//              reads them (transfer::ParseTransferOptions) —, queue (downloads
//              transferring at once) 1..20 (3), speedlimit (all downloads
//              together, KiB/s) 0..10000000 (0: none)
//   [Proxy]    mode none|system|manual (system), type http|https|socks5
//              (http), host, port 1..65535, user. Never the password: that
//              lives in the desktop's secret store under the key "proxy"
//              (platform/SecretStore.h), and only the window handles it.
//   [Manager]  folder (the Save-As folder; empty: the user's Downloads
//              folder), closewhenfinished 0/1 (0), notifications 0/1 (1),
//              language (empty: the system's; else a shipped language code)
// A value that is absent or not a plain decimal number takes its default, a
// number out of range the nearest bound (a port out of range is no port); a
// word or code not listed takes its default.
//
// Qt-free (the launch sequence reads the language and the folder before any
// window exists). Load and Save read and write settings.ini under its lock
// ("SettingsFile", see settings/Settings.h) and may be called from any
// thread; the values are plain copies.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "settings/Settings.h"

namespace manager {

inline constexpr std::uint32_t kDefaultQueue = 3;
inline constexpr std::uint32_t kMaxQueue = 20;
inline constexpr std::uint32_t kMaxSpeedLimitKiB = 10000000;
inline constexpr std::uint32_t kMaxProxyPort = 65535;
inline constexpr char kProxySecretKey[] = "proxy";
// The languages resources/dictionary.ini ships, in its order.
inline constexpr std::array<const char16_t*, 11> kShippedLanguages = {u"en", u"de", u"es", u"fr", u"it", u"ja",
                                                                       u"nl", u"pl", u"pt", u"ru", u"zh"};

enum class ProxyMode { None, System, Manual };
enum class ProxyType { Http, Https, Socks5 };

struct SettingsValues {
  std::uint32_t connections = 4;
  std::uint32_t tries = 5;
  std::uint32_t queue = kDefaultQueue;
  std::uint32_t speedLimitKiB = 0;  // 0: no limit
  ProxyMode proxyMode = ProxyMode::System;
  ProxyType proxyType = ProxyType::Http;
  std::u16string proxyHost;
  std::uint32_t proxyPort = 0;  // 0: none given
  std::u16string proxyUser;
  std::u16string folder;  // empty: the Downloads folder
  bool closeWhenFinished = false;
  bool notifications = true;
  std::u16string language;  // empty: the system's

  bool operator==(const SettingsValues&) const = default;
};

// The parts the manager window acts on at once, and the rest.
struct SettingsChanges {
  bool transfer = false;    // connections, tries: the next downloads
  bool queue = false;       // how many transfer at once
  bool speedLimit = false;  // the process's shared limit
  bool proxy = false;       // mode, type, host, port, user, or the password
  bool folder = false;
  bool closeWhenFinished = false;
  bool notifications = false;
  bool language = false;  // takes effect with the next start
  bool Any() const {
    return transfer || queue || speedLimit || proxy || folder || closeWhenFinished || notifications || language;
  }
};

// Why values cannot be stored (the window names the field).
enum class SettingsProblem {
  None,
  ProxyHostMissing,  // a manual proxy without a host
  ProxyHostInvalid,  // a manual proxy's host the engine cannot use (transfer/Proxy.h)
  ProxyPortMissing,  // a manual proxy without a port (1..65535)
  LineBreak,         // a text with a line break would break the file's lines
};

// The three sections as settings.ini holds them (absent ones empty).
SettingsValues ParseSettingsValues(const settings::SectionMap& transfer, const settings::SectionMap& proxy,
                                   const settings::SectionMap& managerSection);
// The keys SaveSettingsValues writes, section name to keys.
std::map<std::u16string, settings::SectionMap> SettingsSections(const SettingsValues& values);
SettingsProblem CheckSettingsValues(const SettingsValues& values);
SettingsChanges CompareSettings(const SettingsValues& before, const SettingsValues& after);

// settings.ini as it is now; defaults for what it lacks or cannot give.
SettingsValues LoadSettingsValues();
// [Manager] alone, in one read (the folder, the language... for a start that
// needs nothing else); the other values keep their defaults.
SettingsValues LoadManagerValues();
struct SettingsSaveResult {
  SettingsProblem problem = SettingsProblem::None;  // refused before writing
  settings::SectionWriteResult write;               // else what the write gave
  bool Saved() const { return problem == SettingsProblem::None && write.Written(); }
};
// Writes the three sections in one write (Settings::WriteFileSections: other
// keys and sections stay); values that CheckSettingsValues refuses are not
// written.
SettingsSaveResult SaveSettingsValues(const SettingsValues& values);

}  // namespace manager
