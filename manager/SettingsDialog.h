// The manager's settings window: the values of ManagerSettings.h in four
// groups (Downloads, Proxy, Files, Window) and the manual proxy's password.
//
// Calling sequence (UI thread): construct (it reads settings.ini as it is
// now, and asks the secret store for the proxy's password when a user is
// set), exec() or show(). OK checks the values (a manual proxy needs a usable
// host and a port; a refusal is said in the window, which stays open), keeps
// an edited password in the secret store, writes the three sections in one
// write, emits settingsSaved and closes. Cancel, Escape or closing the window
// writes nothing. After an accepted exec(), Values() and Changes() tell the
// same as the signal.
//
// The password goes to the secret store only (SecretKeeper, by default the
// desktop's: platform/SecretStore.h), never to settings.ini. When the store
// cannot keep it, a note beside the field says so, the field is emptied,
// nothing is written and the window stays open: a second OK saves the rest.
//
// The window owns its widgets; it keeps no pointer to the caller.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "manager/ManagerSettings.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace manager {

// Where the proxy's password is kept; tests give one of their own.
struct SecretKeeper {
  std::function<bool(const std::string& key, const std::string& secret, std::string& error)> store;
  std::function<std::optional<std::string>(const std::string& key)> lookup;
  std::function<bool(const std::string& key)> clear;
};

// platform::StoreSecret, LookupSecret and ClearSecret.
SecretKeeper DesktopSecretKeeper();

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingsDialog(QWidget* parent = nullptr, SecretKeeper secrets = DesktopSecretKeeper());

  // What was saved (after OK), else what was read.
  const SettingsValues& Values() const { return values_; }
  // What OK changed; nothing before OK.
  const SettingsChanges& Changes() const { return changes_; }

  void accept() override;

 signals:
  // After a successful OK, before the window closes. changes.proxy is also
  // set when only the password changed.
  void settingsSaved(const manager::SettingsValues& values, const manager::SettingsChanges& changes);

 private:
  void Show(const SettingsValues& values);
  SettingsValues Collect() const;
  void UpdateProxyFields();
  void ShowProblem(const QString& text, QWidget* field);
  void ChooseFolder();

  SecretKeeper secrets_;
  SettingsValues values_;
  SettingsChanges changes_;
  bool passwordEdited_ = false;

  QSpinBox* connections_ = nullptr;
  QSpinBox* tries_ = nullptr;
  QSpinBox* queue_ = nullptr;
  QSpinBox* speedLimit_ = nullptr;
  QButtonGroup* proxyModes_ = nullptr;
  QRadioButton* proxyNone_ = nullptr;
  QRadioButton* proxySystem_ = nullptr;
  QRadioButton* proxyManual_ = nullptr;
  QComboBox* proxyType_ = nullptr;
  QLineEdit* proxyHost_ = nullptr;
  QLineEdit* proxyPort_ = nullptr;
  QLineEdit* proxyUser_ = nullptr;
  QLineEdit* proxyPassword_ = nullptr;
  QLabel* passwordNote_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QPushButton* browse_ = nullptr;
  QCheckBox* closeWhenFinished_ = nullptr;
  QCheckBox* notifications_ = nullptr;
  QComboBox* language_ = nullptr;
  QLabel* problem_ = nullptr;
  QString noStoreText_;
};

}  // namespace manager
