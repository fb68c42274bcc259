#include "manager/ManagerSettings.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/Text.h"
#include "transfer/AsciiText.h"
#include "transfer/Proxy.h"
#include "transfer/TransferOptions.h"

namespace manager {

namespace {

constexpr std::pair<ProxyMode, const char16_t*> kModeWords[] = {
    {ProxyMode::None, u"none"}, {ProxyMode::System, u"system"}, {ProxyMode::Manual, u"manual"}};
constexpr std::pair<ProxyType, const char16_t*> kTypeWords[] = {
    {ProxyType::Http, u"http"}, {ProxyType::Https, u"https"}, {ProxyType::Socks5, u"socks5"}};

std::u16string Text(const settings::SectionMap& section, const char16_t* key) {
  const auto it = section.find(key);
  return it == section.end() ? std::u16string() : platform::Trim(it->second);
}

std::optional<std::uint32_t> Number(const settings::SectionMap& section, const char16_t* key) {
  return transfer::SectionNumber(section, key);
}

std::uint32_t Bounded(const settings::SectionMap& section, const char16_t* key, std::uint32_t fallback,
                      std::uint32_t low, std::uint32_t high) {
  const std::optional<std::uint32_t> value = Number(section, key);
  return value ? std::clamp(*value, low, high) : fallback;
}

bool Flag(const settings::SectionMap& section, const char16_t* key, bool fallback) {
  const std::optional<std::uint32_t> value = Number(section, key);
  return value ? *value != 0 : fallback;
}

template <typename Enum, std::size_t N>
Enum Word(const settings::SectionMap& section, const char16_t* key, const std::pair<Enum, const char16_t*> (&words)[N],
          Enum fallback) {
  const std::u16string text = transfer::LowerAscii(Text(section, key));
  for (const auto& [value, word] : words) {
    if (text == word) return value;
  }
  return fallback;
}

template <typename Enum, std::size_t N>
std::u16string WordOf(Enum value, const std::pair<Enum, const char16_t*> (&words)[N]) {
  for (const auto& [candidate, word] : words) {
    if (candidate == value) return word;
  }
  return words[0].second;
}

bool IsShippedLanguage(const std::u16string& code) {
  return std::any_of(kShippedLanguages.begin(), kShippedLanguages.end(),
                     [&code](const char16_t* shipped) { return code == shipped; });
}

bool HasLineBreak(const std::u16string& text) { return text.find_first_of(u"\r\n") != std::u16string::npos; }

std::u16string Decimal(std::uint32_t value) { return platform::Format("%u", static_cast<unsigned>(value)); }

}  // namespace

SettingsValues ParseSettingsValues(const settings::SectionMap& transfer, const settings::SectionMap& proxy,
                                   const settings::SectionMap& managerSection) {
  SettingsValues values;
  const transfer::TransferOptions options = transfer::ParseTransferOptions(transfer);
  values.connections = options.connections;
  values.tries = options.tries;
  values.queue = Bounded(transfer, u"queue", kDefaultQueue, 1, kMaxQueue);
  values.speedLimitKiB = Bounded(transfer, u"speedlimit", 0, 0, kMaxSpeedLimitKiB);

  values.proxyMode = Word(proxy, u"mode", kModeWords, ProxyMode::System);
  values.proxyType = Word(proxy, u"type", kTypeWords, ProxyType::Http);
  values.proxyHost = Text(proxy, u"host");
  // A port out of range names no port; the nearest bound would be a guess.
  const std::optional<std::uint32_t> port = Number(proxy, u"port");
  values.proxyPort = port && *port >= 1 && *port <= kMaxProxyPort ? *port : 0;
  values.proxyUser = Text(proxy, u"user");

  const auto folder = managerSection.find(u"folder");
  if (folder != managerSection.end()) values.folder = folder->second;
  values.closeWhenFinished = Flag(managerSection, u"closewhenfinished", false);
  values.notifications = Flag(managerSection, u"notifications", true);
  const std::u16string language = transfer::LowerAscii(Text(managerSection, u"language"));
  if (IsShippedLanguage(language)) values.language = language;
  return values;
}

std::map<std::u16string, settings::SectionMap> SettingsSections(const SettingsValues& values) {
  return {
      {u"Transfer",
       {{u"connections", Decimal(values.connections)},
        {u"tries", Decimal(values.tries)},
        {u"queue", Decimal(values.queue)},
        {u"speedlimit", Decimal(values.speedLimitKiB)}}},
      {u"Proxy",
       {{u"mode", WordOf(values.proxyMode, kModeWords)},
        {u"type", WordOf(values.proxyType, kTypeWords)},
        {u"host", values.proxyHost},
        {u"port", values.proxyPort == 0 ? std::u16string() : Decimal(values.proxyPort)},
        {u"user", values.proxyUser}}},
      {u"Manager",
       {{u"folder", values.folder},
        {u"closewhenfinished", values.closeWhenFinished ? u"1" : u"0"},
        {u"notifications", values.notifications ? u"1" : u"0"},
        {u"language", values.language}}},
  };
}

SettingsProblem CheckSettingsValues(const SettingsValues& values) {
  // Checked before the manual proxy's needs: a line break would end the
  // value's line in the file and start a key or section of its own.
  for (const std::u16string* text : {&values.proxyHost, &values.proxyUser, &values.folder, &values.language}) {
    if (HasLineBreak(*text)) return SettingsProblem::LineBreak;
  }
  // The other modes do not use them.
  if (values.proxyMode != ProxyMode::Manual) return SettingsProblem::None;
  if (platform::Trim(values.proxyHost).empty()) return SettingsProblem::ProxyHostMissing;
  if (values.proxyPort < 1 || values.proxyPort > kMaxProxyPort) return SettingsProblem::ProxyPortMissing;
  // What the engine would refuse to use (transfer/Proxy.h): one rule for both.
  const transfer::ProxySettings proxy = transfer::ParseProxySettings(SettingsSections(values).at(u"Proxy"));
  if (transfer::ManualProxyUrl(proxy).empty()) return SettingsProblem::ProxyHostInvalid;
  return SettingsProblem::None;
}

SettingsChanges CompareSettings(const SettingsValues& before, const SettingsValues& after) {
  SettingsChanges changes;
  changes.transfer = before.connections != after.connections || before.tries != after.tries;
  changes.queue = before.queue != after.queue;
  changes.speedLimit = before.speedLimitKiB != after.speedLimitKiB;
  changes.proxy = before.proxyMode != after.proxyMode || before.proxyType != after.proxyType ||
                  before.proxyHost != after.proxyHost || before.proxyPort != after.proxyPort ||
                  before.proxyUser != after.proxyUser;
  changes.folder = before.folder != after.folder;
  changes.closeWhenFinished = before.closeWhenFinished != after.closeWhenFinished;
  changes.notifications = before.notifications != after.notifications;
  changes.language = before.language != after.language;
  return changes;
}

SettingsValues LoadSettingsValues() {
  settings::Settings* store = settings::Settings::GetInstance();
  return ParseSettingsValues(store->ReadFileSection(u"Transfer"), store->ReadFileSection(u"Proxy"),
                             store->ReadFileSection(u"Manager"));
}

SettingsValues LoadManagerValues() {
  return ParseSettingsValues({}, {}, settings::Settings::GetInstance()->ReadFileSection(u"Manager"));
}

SettingsSaveResult SaveSettingsValues(const SettingsValues& values) {
  SettingsSaveResult result;
  result.problem = CheckSettingsValues(values);
  if (result.problem != SettingsProblem::None) return result;
  result.write = settings::Settings::GetInstance()->WriteFileSections(SettingsSections(values));
  return result;
}

}  // namespace manager
