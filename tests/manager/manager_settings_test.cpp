// The settings window's values as settings.ini holds them: what each key
// reads as (absent, garbage, out of range, bounds), what refuses to be
// stored, and the round trip through the real file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "manager/ManagerSettings.h"
#include "platform/Text.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "support/TempFolder.h"

namespace {

using manager::ProxyMode;
using manager::ProxyType;
using manager::SettingsProblem;
using manager::SettingsValues;
using settings::SectionMap;

// One row of the parse table. The three maps are passed to ParseSettingsValues as the Transfer,
// Proxy and Manager sections of settings.ini would be. name becomes the gtest case name, so it
// must be a unique identifier within kParseCases.
struct ParseCase {
  const char* name;
  SectionMap transfer;
  SectionMap proxy;
  SectionMap managerSection;
  SettingsValues expected;
};

// Starts from a default SettingsValues and applies the lambda's changes. A captureless lambda
// converts to this plain function pointer, so each case states only the fields that differ from
// the defaults.
SettingsValues With(void (*change)(SettingsValues&)) {
  SettingsValues values;
  change(values);
  return values;
}

// Each case lists only the keys it is about, and any key left out must read as its default. In
// GarbageGivesDefaults, speedlimit "-5" and port "80a" are refused whole rather than clamped or
// cut at the first bad character.
const ParseCase kParseCases[] = {
    {"AbsentGivesDefaults", {}, {}, {}, SettingsValues{}},
    {"EmptyValuesGiveDefaults",
     {{u"connections", u""}, {u"queue", u" "}, {u"speedlimit", u""}},
     {{u"mode", u""}, {u"type", u""}, {u"port", u""}},
     {{u"closewhenfinished", u""}, {u"notifications", u""}, {u"language", u""}},
     SettingsValues{}},
    {"GarbageGivesDefaults",
     {{u"connections", u"many"}, {u"tries", u"5x"}, {u"queue", u"lots"}, {u"speedlimit", u"-5"}},
     {{u"mode", u"auto"}, {u"type", u"ftp"}, {u"port", u"80a"}},
     {{u"closewhenfinished", u"yes"}, {u"notifications", u"no"}, {u"language", u"klingon"}},
     SettingsValues{}},
    {"BelowRangeTakesTheLowBound",
     {{u"connections", u"0"}, {u"tries", u"0"}, {u"queue", u"0"}, {u"speedlimit", u"0"}},
     {{u"port", u"0"}},
     {},
     With([](SettingsValues& v) {
       // Counts of 0 are raised to 1. Speedlimit 0 and port 0 are not raised: speedLimitKiB and
       // proxyPort must equal whatever SettingsValues holds by default.
       v.connections = 1;
       v.tries = 1;
       v.queue = 1;
     })},
    {"AboveRangeTakesTheHighBoundButAPortNone",
     {{u"connections", u"17"}, {u"tries", u"1000"}, {u"queue", u"21"}, {u"speedlimit", u"99999999999999"}},
     {{u"port", u"65536"}},
     {},
     With([](SettingsValues& v) {
       // Counts above range are cut to the top: 16 connections, 100 tries, 20 queue and 10000000
       // KiB, even from a speedlimit too large for 32 bits. Port 65536 is not cut to 65535;
       // proxyPort keeps its default.
       v.connections = 16;
       v.tries = 100;
       v.queue = 20;
       v.speedLimitKiB = 10000000;
     })},
    {"HighBoundsKept",
     {{u"queue", u"20"}, {u"speedlimit", u"10000000"}},
     {{u"port", u"65535"}},
     {},
     With([](SettingsValues& v) {
       // Values exactly on the upper bounds are kept as given.
       v.queue = 20;
       v.speedLimitKiB = 10000000;
       v.proxyPort = 65535;
     })},
    {"LowBoundsKept",
     {{u"queue", u"1"}, {u"speedlimit", u"1"}},
     {{u"port", u"1"}},
     {},
     With([](SettingsValues& v) {
       // With the case above, this pins queue to 1..20, speedlimit to 1..10000000 and port to
       // 1..65535, bounds included.
       v.queue = 1;
       v.speedLimitKiB = 1;
       v.proxyPort = 1;
     })},
    {"WordsWithoutCaseOrBlanks",
     {{u"queue", u" 7 "}},
     {{u"mode", u" Manual "}, {u"type", u"SOCKS5"}, {u"host", u" proxy.lan "}, {u"port", u"3128"},
      {u"user", u" alex "}},
     {{u"language", u"DE"}, {u"closewhenfinished", u"1"}, {u"notifications", u"0"},
      {u"folder", u"/home/alex/Downloads/ünïcode"}},
     With([](SettingsValues& v) {
       // Blanks around numbers, words, host and user are trimmed. Mode, type and language match
       // without case, and language is stored in lower case ("DE" reads as "de"). The folder, with
       // non-ASCII letters, is kept unchanged.
       v.queue = 7;
       v.proxyMode = ProxyMode::Manual;
       v.proxyType = ProxyType::Socks5;
       v.proxyHost = u"proxy.lan";
       v.proxyPort = 3128;
       v.proxyUser = u"alex";
       v.language = u"de";
       v.closeWhenFinished = true;
       v.notifications = false;
       v.folder = u"/home/alex/Downloads/ünïcode";
     })},
    {"EveryModeAndType",
     {},
     {{u"mode", u"none"}, {u"type", u"https"}},
     {{u"language", u"zh"}},
     With([](SettingsValues& v) {
       // Covers the spellings "none" and "https", which the other cases do not parse.
       v.proxyMode = ProxyMode::None;
       v.proxyType = ProxyType::Https;
       v.language = u"zh";
     })},
};

class ParseSettings : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, ReadsAsTheWindowShowsIt) {
  const ParseCase& c = GetParam();
  // The whole parsed value is compared, so SettingsValues needs operator== and each field counts
  // in every case.
  EXPECT_EQ(manager::ParseSettingsValues(c.transfer, c.proxy, c.managerSection), c.expected);
}

// The lambda makes each row's name its test name, e.g.
// Cases/ParseSettings.ReadsAsTheWindowShowsIt/AbsentGivesDefaults.
INSTANTIATE_TEST_SUITE_P(Cases, ParseSettings, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// What is written reads back as the same values, for each mode, type and
// language, and with the bounds of every number.
TEST(SettingsSections, WrittenValuesReadBackTheSame) {
  // The round-trip cases are the defaults, then each shipped language alone, then all nine mode
  // and type pairs. The pairs carry every number at a bound and non-ASCII host, user and folder
  // text.
  std::vector<SettingsValues> cases;
  cases.push_back(SettingsValues{});
  for (const char16_t* language : manager::kShippedLanguages) {
    SettingsValues values;
    values.language = language;
    cases.push_back(values);
  }
  for (const ProxyMode mode : {ProxyMode::None, ProxyMode::System, ProxyMode::Manual}) {
    for (const ProxyType type : {ProxyType::Http, ProxyType::Https, ProxyType::Socks5}) {
      // With takes a function pointer, so this lambda cannot capture mode or type. They are set
      // afterwards on the element just pushed.
      cases.push_back(With([](SettingsValues& v) {
        v.connections = 16;
        v.tries = 1;
        v.queue = 20;
        v.speedLimitKiB = 10000000;
        v.proxyHost = u"[::1]";
        v.proxyPort = 65535;
        v.proxyUser = u"Łukasz";
        v.folder = u"/mnt/ダウンロード";
        v.closeWhenFinished = true;
        v.notifications = false;
      }));
      cases.back().proxyMode = mode;
      cases.back().proxyType = type;
    }
  }
  for (const SettingsValues& values : cases) {
    // SettingsSections gives the maps that would be written. Parsing them back must give the same
    // values. The streamed mode and language show which case failed.
    const auto sections = manager::SettingsSections(values);
    EXPECT_EQ(manager::ParseSettingsValues(sections.at(u"Transfer"), sections.at(u"Proxy"), sections.at(u"Manager")),
              values)
        << platform::ToUtf8(sections.at(u"Proxy").at(u"mode")) << " " << platform::ToUtf8(values.language);
    // No case may produce a password key in the Proxy section.
    EXPECT_EQ(sections.at(u"Proxy").count(u"password"), 0u);
  }
}

// Only the proxy fields and folder vary per case; everything else stays at its default.
struct CheckCase {
  const char* name;
  ProxyMode mode;
  std::u16string host;
  std::uint32_t port;
  std::u16string user;
  std::u16string folder;
  SettingsProblem expected;
};

// In Manual mode, an empty or blank host is missing and port 0 or 65536 is missing. A host with a
// scheme, an account or a blank is invalid. System and None ignore host and port. A CR or LF in
// any stored text is refused in every mode, since it could open a new line or section such as
// "[Settings]".
const CheckCase kCheckCases[] = {
    {"ManualWithHostAndPort", ProxyMode::Manual, u"proxy.lan", 3128, u"", u"", SettingsProblem::None},
    {"ManualIpv6InBrackets", ProxyMode::Manual, u"[::1]", 1080, u"alex", u"", SettingsProblem::None},
    {"ManualWithoutHost", ProxyMode::Manual, u"", 3128, u"", u"", SettingsProblem::ProxyHostMissing},
    {"ManualBlankHost", ProxyMode::Manual, u"   ", 3128, u"", u"", SettingsProblem::ProxyHostMissing},
    {"ManualWithoutPort", ProxyMode::Manual, u"proxy.lan", 0, u"", u"", SettingsProblem::ProxyPortMissing},
    {"ManualPortAboveRange", ProxyMode::Manual, u"proxy.lan", 65536, u"", u"", SettingsProblem::ProxyPortMissing},
    {"ManualHostWithScheme", ProxyMode::Manual, u"http://proxy.lan", 3128, u"", u"", SettingsProblem::ProxyHostInvalid},
    {"ManualHostWithAccount", ProxyMode::Manual, u"me@proxy.lan", 3128, u"", u"", SettingsProblem::ProxyHostInvalid},
    {"ManualHostWithBlank", ProxyMode::Manual, u"proxy lan", 3128, u"", u"", SettingsProblem::ProxyHostInvalid},
    {"SystemIgnoresTheManualFields", ProxyMode::System, u"", 0, u"", u"", SettingsProblem::None},
    {"NoneIgnoresAnUnusableHost", ProxyMode::None, u"http://x", 0, u"", u"", SettingsProblem::None},
    {"LineBreakInHost", ProxyMode::Manual, u"proxy\n[Settings]", 3128, u"", u"", SettingsProblem::LineBreak},
    {"LineBreakInUserOfAnotherMode", ProxyMode::None, u"", 0, u"a\rb", u"", SettingsProblem::LineBreak},
    {"LineBreakInFolder", ProxyMode::System, u"", 0, u"", u"/tmp/x\n[Transfer]", SettingsProblem::LineBreak},
};

class CheckSettings : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckSettings, RefusesWhatCannotBeStoredOrUsed) {
  const CheckCase& c = GetParam();
  SettingsValues values;
  values.proxyMode = c.mode;
  values.proxyHost = c.host;
  values.proxyPort = c.port;
  values.proxyUser = c.user;
  values.folder = c.folder;
  // Each case breaks at most one rule, so the order in which CheckSettingsValues tests them does
  // not decide the result here.
  EXPECT_EQ(manager::CheckSettingsValues(values), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckSettings, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(CompareSettings, NamesEachChangedPart) {
  const SettingsValues before;
  // Identical values must report no change at all.
  EXPECT_FALSE(manager::CompareSettings(before, before).Any());
  SettingsValues after = before;
  after.queue = 5;
  after.speedLimitKiB = 512;
  after.proxyUser = u"alex";
  // Queue and speed limit have flags of their own, and a proxy user change counts as a proxy
  // change. None of these three sets transfer.
  const manager::SettingsChanges changes = manager::CompareSettings(before, after);
  EXPECT_TRUE(changes.queue);
  EXPECT_TRUE(changes.speedLimit);
  EXPECT_TRUE(changes.proxy);
  EXPECT_FALSE(changes.transfer);
  EXPECT_FALSE(changes.folder);
  EXPECT_FALSE(changes.closeWhenFinished);
  EXPECT_FALSE(changes.notifications);
  EXPECT_FALSE(changes.language);
  // Back to the defaults, so that only tries (part of transfer) and language differ.
  after = before;
  after.tries = 9;
  after.language = u"pl";
  EXPECT_TRUE(manager::CompareSettings(before, after).transfer);
  EXPECT_TRUE(manager::CompareSettings(before, after).language);
  EXPECT_FALSE(manager::CompareSettings(before, after).queue);
}

// Through the real settings.ini: keys the window does not show (stalltime),
// the store's [Settings] and other sections stay; refused values write
// nothing.
TEST(ManagerSettingsStore, SavedValuesLoadBackAndTheRestStays) {
  // The temporary data home is where the store must find settings.ini. Its folder is created
  // before the file is written.
  testsupport::TempDataHome home;
  const std::string path = home.DataFile("settings.ini");
  std::filesystem::create_directories(home.DataFile(""));
  {
    // Seeds settings.ini with a Settings section, a Transfer key the window does not show, and an
    // unrelated section. The block ends this IniFile before the store loads.
    settings::IniFile file(platform::FromUtf8(path), true);
    file.SetSection(u"Settings", {{u"language", u"de"}});
    file.SetSection(u"Transfer", {{u"stalltime", u"30"}, {u"connections", u"8"}});
    file.SetSection(u"Addon", {{u"shown", u"1"}});
    ASSERT_TRUE(file.Write());
  }
  // The load must see the seeded connections=8.
  EXPECT_EQ(manager::LoadSettingsValues().connections, 8u);

  SettingsValues values;
  values.connections = 2;
  values.queue = 6;
  values.speedLimitKiB = 2048;
  values.proxyMode = ProxyMode::Manual;
  values.proxyType = ProxyType::Https;
  values.proxyHost = u"proxy.lan";
  values.proxyPort = 8443;
  values.folder = u"/srv/files";
  values.language = u"ja";
  const manager::SettingsSaveResult saved = manager::SaveSettingsValues(values);
  // On failure, the problem and write status are printed as integers.
  ASSERT_TRUE(saved.Saved()) << static_cast<int>(saved.problem) << " " << static_cast<int>(saved.write.status);
  EXPECT_EQ(manager::LoadSettingsValues(), values);

  settings::IniFile file(platform::FromUtf8(path), true);
  // Reads the file afresh to check the sections the store does not own.
  ASSERT_TRUE(file.Read());
  ASSERT_TRUE(file.IsValid());
  // The store must keep stalltime, the whole Settings section and the Addon section as they were.
  EXPECT_EQ(file.GetSection(u"Transfer").at(u"stalltime"), u"30");
  EXPECT_EQ(file.GetSection(u"Settings"), (SectionMap{{u"language", u"de"}}));
  EXPECT_EQ(file.GetSection(u"Addon"), (SectionMap{{u"shown", u"1"}}));
  // The engine reads the same file: what the window saved is what it uses.
  EXPECT_EQ(settings::Settings::GetInstance()->ReadFileSection(u"Proxy").at(u"type"), u"https");

  // Keeps the file's bytes, then saves a Manual proxy with no host. The save must be refused with
  // ProxyHostMissing, and the file must be left byte for byte as before.
  const std::string before = testsupport::ReadFileBytes(path);
  values.proxyHost.clear();
  const manager::SettingsSaveResult refused = manager::SaveSettingsValues(values);
  EXPECT_FALSE(refused.Saved());
  EXPECT_EQ(refused.problem, SettingsProblem::ProxyHostMissing);
  EXPECT_EQ(testsupport::ReadFileBytes(path), before);
}

}  // namespace
