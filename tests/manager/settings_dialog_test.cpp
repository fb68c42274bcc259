// The settings window against a real settings.ini in a private data folder:
// what it shows, what OK and Cancel write, what a new window (as after a
// restart) shows back, what it refuses, and where the proxy's password goes.
// The secret store is a stand-in the tests can make fail; the desktop's own
// is platform/SecretStore's business.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "localisation/Dictionary.h"
#include "manager/ManagerSettings.h"
#include "manager/SettingsDialog.h"
#include "platform/Text.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "support/ShippedTexts.h"
#include "support/StoreFile.h"
#include "support/TempFolder.h"

namespace {

using manager::SettingsDialog;
using settings::SectionMap;

// A secret store in memory; unavailable, it keeps nothing and says why.
struct FakeSecrets {
  bool available = true;
  std::map<std::string, std::string> kept;
  int stores = 0;

  manager::SecretKeeper Keeper() {
    return {[this](const std::string& key, const std::string& secret, std::string& error) {
              ++stores;
              if (!available) {
                error = "no Secret Service on the session bus";
                return false;
              }
              kept[key] = secret;
              return true;
            },
            [this](const std::string& key) -> std::optional<std::string> {
              const auto it = kept.find(key);
              if (it == kept.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& key) {
              if (!available) return false;
              kept.erase(key);
              return true;
            }};
  }
};

// The settings.ini every test starts from: the store's [Settings], keys the
// window does not show, a section of somebody else's.
const std::map<std::u16string, SectionMap> kStartFile = {
    {u"Settings", {{u"language", u"en"}, {u"userid", u"u-42"}}},
    {u"Transfer", {{u"connections", u"6"}, {u"tries", u"9"}, {u"stalltime", u"45"}, {u"queue", u"2"},
                   {u"speedlimit", u"750"}}},
    {u"Proxy", {{u"mode", u"manual"}, {u"type", u"socks5"}, {u"host", u"socks.lan"}, {u"port", u"1080"},
                {u"user", u"alex"}}},
    {u"Manager", {{u"folder", u"/srv/incoming"}, {u"closewhenfinished", u"1"}, {u"notifications", u"0"},
                  {u"language", u"fr"}}},
    {u"Addon", {{u"takeover", u"1"}}},
};

template <typename Widget>
Widget* Child(SettingsDialog& dialog, const char* name) {
  Widget* widget = dialog.findChild<Widget*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

// Types text as a user would (QTest's key clicks know ASCII only): the field
// sees edits, not a text set by the program.
void Type(QLineEdit* field, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &press);
  }
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.DataFile("settings.ini");
    std::filesystem::create_directories(home_.DataFile(""));
    settings::IniFile file(platform::FromUtf8(path_), true);
    for (const auto& [name, section] : kStartFile) file.SetSection(name, section);
    ASSERT_TRUE(file.Write());
    settings::Settings::GetInstance();
    ASSERT_TRUE(testsupport::InstallShippedTexts());
  }

  std::unique_ptr<SettingsDialog> Open() {
    auto dialog = std::make_unique<SettingsDialog>(nullptr, secrets_.Keeper());
    dialog->show();
    return dialog;
  }

  static void Click(SettingsDialog& dialog, const char* button) {
    QTest::mouseClick(Child<QPushButton>(dialog, button), Qt::LeftButton);
  }

  SectionMap Stored(const std::u16string& section) const {
    settings::IniFile file(platform::FromUtf8(path_), true);
    EXPECT_TRUE(file.Read());
    EXPECT_TRUE(file.IsValid());
    return file.GetSection(section);
  }

  // The file's bytes hold text in neither UTF-16 (as stored) nor UTF-8.
  void ExpectNotInFile(const std::string& text) const {
    const std::string bytes = testsupport::ReadFileBytes(path_);
    std::string utf16;
    for (const char16_t unit : platform::FromUtf8(text)) {
      utf16.push_back(static_cast<char>(unit & 0xFF));
      utf16.push_back(static_cast<char>(unit >> 8));
    }
    EXPECT_EQ(bytes.find(utf16), std::string::npos) << text << " in settings.ini";
    EXPECT_EQ(bytes.find(text), std::string::npos) << text << " in settings.ini";
    EXPECT_EQ(testsupport::ReadStoreFile(path_).find(text), std::string::npos) << text;
  }

  testsupport::TempDataHome home_;
  std::string path_;
  FakeSecrets secrets_;
};

// Each field against the values of kStartFile (or of a saved window).
void ExpectShows(SettingsDialog& dialog, const manager::SettingsValues& v) {
  using manager::ProxyMode;
  EXPECT_EQ(Child<QSpinBox>(dialog, "connections")->value(), static_cast<int>(v.connections));
  EXPECT_EQ(Child<QSpinBox>(dialog, "tries")->value(), static_cast<int>(v.tries));
  EXPECT_EQ(Child<QSpinBox>(dialog, "queue")->value(), static_cast<int>(v.queue));
  EXPECT_EQ(Child<QSpinBox>(dialog, "speedLimit")->value(), static_cast<int>(v.speedLimitKiB));
  EXPECT_EQ(Child<QRadioButton>(dialog, "proxyNone")->isChecked(), v.proxyMode == ProxyMode::None);
  EXPECT_EQ(Child<QRadioButton>(dialog, "proxySystem")->isChecked(), v.proxyMode == ProxyMode::System);
  EXPECT_EQ(Child<QRadioButton>(dialog, "proxyManual")->isChecked(), v.proxyMode == ProxyMode::Manual);
  EXPECT_EQ(Child<QComboBox>(dialog, "proxyType")->currentData().toInt(), static_cast<int>(v.proxyType));
  EXPECT_EQ(Child<QLineEdit>(dialog, "proxyHost")->text().toStdU16String(), v.proxyHost);
  EXPECT_EQ(Child<QLineEdit>(dialog, "proxyPort")->text().toUInt(), v.proxyPort);
  EXPECT_EQ(Child<QLineEdit>(dialog, "proxyUser")->text().toStdU16String(), v.proxyUser);
  EXPECT_EQ(Child<QLineEdit>(dialog, "folder")->text().toStdU16String(), v.folder);
  EXPECT_EQ(Child<QCheckBox>(dialog, "closeWhenFinished")->isChecked(), v.closeWhenFinished);
  EXPECT_EQ(Child<QCheckBox>(dialog, "notifications")->isChecked(), v.notifications);
  EXPECT_EQ(Child<QComboBox>(dialog, "language")->currentData().toString().toStdU16String(), v.language);
  // The manual proxy's fields are for the manual proxy only.
  EXPECT_EQ(Child<QLineEdit>(dialog, "proxyHost")->isEnabled(), v.proxyMode == ProxyMode::Manual);
}

TEST_F(SettingsDialogTest, ShowsWhatSettingsIniHolds) {
  secrets_.kept["proxy"] = "socks-pass";
  const auto dialog = Open();
  manager::SettingsValues expected;
  expected.connections = 6;
  expected.tries = 9;
  expected.queue = 2;
  expected.speedLimitKiB = 750;
  expected.proxyMode = manager::ProxyMode::Manual;
  expected.proxyType = manager::ProxyType::Socks5;
  expected.proxyHost = u"socks.lan";
  expected.proxyPort = 1080;
  expected.proxyUser = u"alex";
  expected.folder = u"/srv/incoming";
  expected.closeWhenFinished = true;
  expected.notifications = false;
  expected.language = u"fr";
  ExpectShows(*dialog, expected);
  QLineEdit* password = Child<QLineEdit>(*dialog, "proxyPassword");
  EXPECT_EQ(password->text(), QStringLiteral("socks-pass"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(Child<QLabel>(*dialog, "proxyPasswordNote")->isVisible());

  // The language list: the system's first, then each shipped language.
  QComboBox* language = Child<QComboBox>(*dialog, "language");
  ASSERT_EQ(language->count(), 12);
  EXPECT_EQ(language->itemText(0), QStringLiteral("System default"));
  EXPECT_TRUE(language->itemData(0).toString().isEmpty());
  EXPECT_EQ(language->itemText(language->findData(QStringLiteral("de"))), QStringLiteral("Deutsch"));
  EXPECT_EQ(language->itemText(language->findData(QStringLiteral("ja"))), QStringLiteral("日本語"));
  EXPECT_EQ(Child<QSpinBox>(*dialog, "speedLimit")->minimum(), 0);
}

TEST_F(SettingsDialogTest, NoLimitAtZero) {
  {
    settings::IniFile file(platform::FromUtf8(path_), true);
    ASSERT_TRUE(file.Read());
    SectionMap transfer = file.GetSection(u"Transfer");
    transfer[u"speedlimit"] = u"0";
    file.SetSection(u"Transfer", transfer);
    ASSERT_TRUE(file.Write());
  }
  const auto dialog = Open();
  EXPECT_EQ(Child<QSpinBox>(*dialog, "speedLimit")->text(), QStringLiteral("No limit"));
}

// OK writes every field at once, the other keys and sections stay, the
// password goes to the secret store alone, and a new window shows it all back.
TEST_F(SettingsDialogTest, OkWritesAndANewWindowShowsItBack) {
  auto dialog = Open();
  manager::SettingsValues saved;
  manager::SettingsChanges changes;
  int emitted = 0;
  QObject::connect(dialog.get(), &SettingsDialog::settingsSaved,
                   [&](const manager::SettingsValues& values, const manager::SettingsChanges& what) {
                     saved = values;
                     changes = what;
                     ++emitted;
                   });
  Child<QSpinBox>(*dialog, "connections")->setValue(12);
  Child<QSpinBox>(*dialog, "queue")->setValue(5);
  Child<QSpinBox>(*dialog, "speedLimit")->setValue(0);
  Child<QComboBox>(*dialog, "proxyType")->setCurrentIndex(1);  // HTTPS
  Child<QLineEdit>(*dialog, "proxyHost")->setText(QStringLiteral("  proxy.example.com "));
  Child<QLineEdit>(*dialog, "proxyPort")->setText(QStringLiteral("8443"));
  Child<QLineEdit>(*dialog, "proxyUser")->setText(QStringLiteral("bożena"));
  Type(Child<QLineEdit>(*dialog, "proxyPassword"), QStringLiteral("Pa55-wörd-7731"));
  Child<QLineEdit>(*dialog, "folder")->setText(QStringLiteral("/home/alex/Téléchargements"));
  Child<QCheckBox>(*dialog, "notifications")->setChecked(true);
  QComboBox* language = Child<QComboBox>(*dialog, "language");
  language->setCurrentIndex(language->findData(QStringLiteral("pl")));
  Click(*dialog, "ok");

  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_EQ(emitted, 1);
  EXPECT_EQ(saved, dialog->Values());
  EXPECT_TRUE(changes.transfer);
  EXPECT_TRUE(changes.queue);
  EXPECT_TRUE(changes.speedLimit);
  EXPECT_TRUE(changes.proxy);
  EXPECT_TRUE(changes.notifications);
  EXPECT_TRUE(changes.language);
  EXPECT_TRUE(changes.folder);
  EXPECT_FALSE(changes.closeWhenFinished);
  EXPECT_EQ(secrets_.kept.at("proxy"), "Pa55-wörd-7731");

  EXPECT_EQ(Stored(u"Transfer"), (SectionMap{{u"connections", u"12"}, {u"tries", u"9"}, {u"stalltime", u"45"},
                                             {u"queue", u"5"}, {u"speedlimit", u"0"}}));
  EXPECT_EQ(Stored(u"Proxy"), (SectionMap{{u"mode", u"manual"}, {u"type", u"https"}, {u"host", u"proxy.example.com"},
                                          {u"port", u"8443"}, {u"user", u"bożena"}}));
  EXPECT_EQ(Stored(u"Manager"), (SectionMap{{u"folder", u"/home/alex/Téléchargements"}, {u"closewhenfinished", u"1"},
                                            {u"notifications", u"1"}, {u"language", u"pl"}}));
  EXPECT_EQ(Stored(u"Settings"), kStartFile.at(u"Settings"));
  EXPECT_EQ(Stored(u"Addon"), kStartFile.at(u"Addon"));
  ExpectNotInFile("Pa55-wörd-7731");
  ExpectNotInFile("password");

  // As after a restart: nothing of the first window is kept but the file.
  dialog.reset();
  const auto again = Open();
  ExpectShows(*again, saved);
  EXPECT_EQ(Child<QLineEdit>(*again, "proxyPassword")->text(), QStringLiteral("Pa55-wörd-7731"));
  EXPECT_EQ(manager::LoadSettingsValues(), saved);

  // OK without a change writes the same values and names no change.
  const std::string before = testsupport::ReadStoreFile(path_);
  manager::SettingsChanges none;
  QObject::connect(again.get(), &SettingsDialog::settingsSaved,
                   [&](const manager::SettingsValues&, const manager::SettingsChanges& what) { none = what; });
  Click(*again, "ok");
  EXPECT_FALSE(none.Any());
  EXPECT_EQ(secrets_.stores, 1) << "an unedited password is not stored again";
  EXPECT_EQ(testsupport::ReadStoreFile(path_), before);
}

TEST_F(SettingsDialogTest, CancelWritesNothing) {
  const std::string before = testsupport::ReadFileBytes(path_);
  const auto dialog = Open();
  int emitted = 0;
  QObject::connect(dialog.get(), &SettingsDialog::settingsSaved, [&emitted] { ++emitted; });
  Child<QSpinBox>(*dialog, "queue")->setValue(19);
  Child<QRadioButton>(*dialog, "proxyNone")->setChecked(true);
  Type(Child<QLineEdit>(*dialog, "proxyPassword"), QStringLiteral("never-kept"));
  Child<QLineEdit>(*dialog, "folder")->setText(QStringLiteral("/tmp/elsewhere"));
  Click(*dialog, "cancel");
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_EQ(emitted, 0);
  EXPECT_FALSE(dialog->Changes().Any());
  EXPECT_EQ(testsupport::ReadFileBytes(path_), before);
  EXPECT_EQ(secrets_.stores, 0);

  // Escape is a Cancel too.
  const auto second = Open();
  Child<QSpinBox>(*second, "queue")->setValue(19);
  QTest::keyClick(second.get(), Qt::Key_Escape);
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(testsupport::ReadFileBytes(path_), before);
}

// A manual proxy the engine could not use is refused in the window, which
// stays open with a message; a usable one then saves.
TEST_F(SettingsDialogTest, ManualProxyNeedsAHostAndAPort) {
  const std::string before = testsupport::ReadFileBytes(path_);
  const auto dialog = Open();
  QLabel* problem = Child<QLabel>(*dialog, "problem");
  struct Refusal {
    const char* host;
    const char* port;
    const char* focus;
  };
  for (const Refusal& refusal : {Refusal{"", "8080", "proxyHost"}, Refusal{"   ", "8080", "proxyHost"},
                                 Refusal{"proxy.lan", "", "proxyPort"}, Refusal{"proxy.lan", "0", "proxyPort"},
                                 Refusal{"http://proxy.lan", "8080", "proxyHost"},
                                 Refusal{"me@proxy.lan", "8080", "proxyHost"}}) {
    SCOPED_TRACE(std::string(refusal.host) + ":" + refusal.port);
    Child<QLineEdit>(*dialog, "proxyHost")->setText(QString::fromUtf8(refusal.host));
    Child<QLineEdit>(*dialog, "proxyPort")->setText(QString::fromUtf8(refusal.port));
    Click(*dialog, "ok");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_FALSE(problem->text().isEmpty());
    ASSERT_NE(dialog->focusWidget(), nullptr);
    EXPECT_EQ(dialog->focusWidget()->objectName(), QString::fromLatin1(refusal.focus));
    EXPECT_EQ(testsupport::ReadFileBytes(path_), before);
  }
  EXPECT_EQ(problem->text(), QStringLiteral("The proxy's host must be a name or an address, without a scheme, path or account."));

  // The same empty host is no matter without a manual proxy.
  Child<QLineEdit>(*dialog, "proxyHost")->clear();
  Child<QRadioButton>(*dialog, "proxySystem")->setChecked(true);
  Click(*dialog, "ok");
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(Stored(u"Proxy").at(u"mode"), u"system");
}

// Without a secret store the password is kept nowhere: the note says so, the
// field empties, nothing is written; a second OK saves the rest.
TEST_F(SettingsDialogTest, WithoutASecretStoreThePasswordIsKeptNowhere) {
  secrets_.available = false;
  const std::string before = testsupport::ReadFileBytes(path_);
  const auto dialog = Open();
  Child<QSpinBox>(*dialog, "queue")->setValue(4);
  QLineEdit* password = Child<QLineEdit>(*dialog, "proxyPassword");
  Type(password, QStringLiteral("hunter2-secret"));
  Click(*dialog, "ok");

  QLabel* note = Child<QLabel>(*dialog, "proxyPasswordNote");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text(), QStringLiteral("The desktop's password store is not available: the password is not kept."));
  EXPECT_TRUE(password->text().isEmpty());
  EXPECT_EQ(testsupport::ReadFileBytes(path_), before);

  Click(*dialog, "ok");
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(Stored(u"Transfer").at(u"queue"), u"4");
  EXPECT_TRUE(secrets_.kept.empty());
  ExpectNotInFile("hunter2-secret");
}

// Every word in every shipped language: none falls back to English, and the
// window keeps its fields.
TEST_F(SettingsDialogTest, WordsInEveryLanguage) {
  for (const char16_t* code : manager::kShippedLanguages) {
    SCOPED_TRACE(platform::ToUtf8(code));
    localisation::Dictionary::GetInstance()->SetLanguage(code);
    const auto dialog = Open();
    if (std::u16string(code) == u"en") continue;
    EXPECT_NE(dialog->windowTitle(), QStringLiteral("Settings"));
    EXPECT_NE(Child<QComboBox>(*dialog, "language")->itemText(0), QStringLiteral("System default"));
    EXPECT_NE(Child<QRadioButton>(*dialog, "proxyManual")->text(), QStringLiteral("Manual proxy"));
    EXPECT_NE(Child<QPushButton>(*dialog, "browseFolder")->text(), QStringLiteral("Browse..."));
  }
}

// The picture of the window for the documentation, at the default font; the
// German one shows that longer words still fit.
TEST_F(SettingsDialogTest, Pictures) {
  secrets_.kept["proxy"] = "socks-pass";
  QDir().mkpath(VEXARO_PICTURE_DIR);
  for (const auto& [language, name] : {std::pair{u"en", "settings.png"}, std::pair{u"de", "settings-de.png"}}) {
    localisation::Dictionary::GetInstance()->SetLanguage(language);
    const auto dialog = Open();
    dialog->adjustSize();
    QTest::qWait(50);
    const QString path = QStringLiteral(VEXARO_PICTURE_DIR "/") + QString::fromLatin1(name);
    ASSERT_TRUE(dialog->grab().save(path)) << path.toStdString();
    std::cout << "picture: " << path.toStdString() << "\n";
  }
}

}  // namespace
