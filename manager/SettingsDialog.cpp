/*
 * Shows the saved settings in a dialog, lets the user change them, and on OK checks, keeps and
 * saves them. The constructor builds the widgets in four groups, loads the values into values_ and
 * fills the fields through Show. It asks the secret keeper for the proxy password only when a
 * proxy user name is set. accept reads the fields back through Collect and checks them with
 * CheckSettingsValues. It then stores or clears the password, but only if the user typed in that
 * field, saves the values, and emits settingsSaved with what differs from values_, which it then
 * replaces.
 */
#include "manager/SettingsDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <utility>

#include "localisation/Dictionary.h"
#include "platform/SecretStore.h"
#include "transfer/TransferOptions.h"

namespace manager {

namespace {

// The length is passed explicitly, so the conversion covers exactly text.size() code units; an
// empty string gives an empty QString.
QString ToQ(const std::u16string& text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

// The dictionary singleton is asked for key with the English text passed alongside, so every label
// has words even where the dictionary has none for it.
QString Word(const char16_t* key, const char16_t* english) {
  return ToQ(localisation::Dictionary::GetInstance()->Lookup(key, english));
}

// Each language by its own name, so that a user who cannot read the current
// one still finds theirs.
constexpr std::pair<const char16_t*, const char16_t*> kLanguageNames[] = {
    {u"en", u"English"},    {u"de", u"Deutsch"},  {u"es", u"Español"},    {u"fr", u"Français"},
    {u"it", u"Italiano"},   {u"ja", u"日本語"},   {u"nl", u"Nederlands"}, {u"pl", u"Polski"},
    {u"pt", u"Português"}, {u"ru", u"Русский"}, {u"zh", u"中文"}};
// Ties the table to kShippedLanguages: a language added there without a name here stops the build
// instead of leaving the combo box short.
static_assert(std::size(kLanguageNames) == kShippedLanguages.size());

// A spin box named for lookup by tests and styles, limited to low..high; QSpinBox's setValue
// clamps anything outside that range. The minimum width fits five digits plus 40 pixels of room
// beyond the text.
QSpinBox* NumberField(QWidget* parent, const char* name, int low, int high) {
  auto* field = new QSpinBox(parent);
  field->setObjectName(QString::fromLatin1(name));
  field->setRange(low, high);
  field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 40);
  return field;
}

// Gives the group its title, name and layout; the group takes ownership of the layout and its
// widgets.
QGroupBox* Group(QWidget* parent, const char* name, const QString& title, QLayout* layout) {
  auto* group = new QGroupBox(title, parent);
  group->setObjectName(QString::fromLatin1(name));
  group->setLayout(layout);
  return group;
}

}  // namespace

// Bundles the platform's store, lookup and clear functions; the dialog only calls them through
// secrets_ and tests each one for presence before calling it.
SecretKeeper DesktopSecretKeeper() {
  return {&platform::StoreSecret, &platform::LookupSecret, &platform::ClearSecret};
}

// Widgets are created as children of the dialog, so Qt deletes them with it; only the layouts are
// built separately and handed to groups.
SettingsDialog::SettingsDialog(QWidget* parent, SecretKeeper secrets) : QDialog(parent), secrets_(std::move(secrets)) {
  setObjectName(QStringLiteral("vexaroSettings"));
  setWindowTitle(Word(u"SETTINGS_TITLE", u"Settings"));

  // Downloads.
  connections_ = NumberField(this, "connections", 1, static_cast<int>(transfer::kMaxConnections));
  tries_ = NumberField(this, "tries", 1, static_cast<int>(transfer::kMaxTries));
  queue_ = NumberField(this, "queue", 1, static_cast<int>(kMaxQueue));
  speedLimit_ = NumberField(this, "speedLimit", 0, static_cast<int>(kMaxSpeedLimitKiB));
  // QSpinBox shows the special value text in place of its minimum, so a limit of 0 reads "No
  // limit" rather than "0 KiB/s".
  speedLimit_->setSpecialValueText(Word(u"SETTINGS_NO_LIMIT", u"No limit"));
  speedLimit_->setSuffix(QLatin1Char(' ') + Word(u"SETTINGS_SPEED_UNIT", u"KiB/s"));
  speedLimit_->setSingleStep(100);
  speedLimit_->setGroupSeparatorShown(true);
  // Replaces the width NumberField set, because this field also shows group separators and the
  // unit suffix.
  speedLimit_->setMinimumWidth(speedLimit_->fontMetrics().horizontalAdvance(QStringLiteral("10,000,000 KiB/s")) + 40);
  auto* downloads = new QFormLayout;
  // Numbers need no room to grow into.
  downloads->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  downloads->addRow(Word(u"SETTINGS_CONNECTIONS", u"Connections per download"), connections_);
  downloads->addRow(Word(u"SETTINGS_TRIES", u"Tries per connection"), tries_);
  downloads->addRow(Word(u"SETTINGS_QUEUE", u"Downloads at once"), queue_);
  downloads->addRow(Word(u"SETTINGS_SPEED_LIMIT", u"Speed limit (all downloads)"), speedLimit_);

  // Proxy.
  proxyNone_ = new QRadioButton(Word(u"SETTINGS_PROXY_NONE", u"No proxy"), this);
  proxyNone_->setObjectName(QStringLiteral("proxyNone"));
  proxySystem_ = new QRadioButton(Word(u"SETTINGS_PROXY_SYSTEM", u"Use the system's proxy settings"), this);
  proxySystem_->setObjectName(QStringLiteral("proxySystem"));
  proxyManual_ = new QRadioButton(Word(u"SETTINGS_PROXY_MANUAL", u"Manual proxy"), this);
  proxyManual_->setObjectName(QStringLiteral("proxyManual"));
  proxyModes_ = new QButtonGroup(this);
  // The button ids are the ProxyMode values, so Show can pick a button by mode and Collect can
  // cast checkedId straight back.
  proxyModes_->addButton(proxyNone_, static_cast<int>(ProxyMode::None));
  proxyModes_->addButton(proxySystem_, static_cast<int>(ProxyMode::System));
  proxyModes_->addButton(proxyManual_, static_cast<int>(ProxyMode::Manual));
  proxyType_ = new QComboBox(this);
  proxyType_->setObjectName(QStringLiteral("proxyType"));
  // Each item carries its ProxyType as data; Show finds the item with findData and Collect reads
  // currentData, so the display order does not matter.
  proxyType_->addItem(QStringLiteral("HTTP"), static_cast<int>(ProxyType::Http));
  proxyType_->addItem(QStringLiteral("HTTPS"), static_cast<int>(ProxyType::Https));
  proxyType_->addItem(QStringLiteral("SOCKS5"), static_cast<int>(ProxyType::Socks5));
  proxyHost_ = new QLineEdit(this);
  proxyHost_->setObjectName(QStringLiteral("proxyHost"));
  proxyHost_->setPlaceholderText(QStringLiteral("proxy.example.com"));
  proxyPort_ = new QLineEdit(this);
  proxyPort_->setObjectName(QStringLiteral("proxyPort"));
  // The validator and the five-character limit keep typing within 1..kMaxProxyPort, but Collect
  // still parses and range-checks the text itself.
  proxyPort_->setValidator(new QIntValidator(1, static_cast<int>(kMaxProxyPort), proxyPort_));
  proxyPort_->setMaxLength(5);
  proxyPort_->setPlaceholderText(QStringLiteral("8080"));
  proxyPort_->setMaximumWidth(proxyPort_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 16);
  proxyHost_->setMinimumWidth(proxyHost_->fontMetrics().horizontalAdvance(QStringLiteral("proxy.example.com")) + 16);
  proxyUser_ = new QLineEdit(this);
  proxyUser_->setObjectName(QStringLiteral("proxyUser"));
  proxyPassword_ = new QLineEdit(this);
  proxyPassword_->setObjectName(QStringLiteral("proxyPassword"));
  proxyPassword_->setEchoMode(QLineEdit::Password);
  // Hidden until accept fails to keep a typed password; it sits under the password field in the
  // manual form.
  passwordNote_ = new QLabel(this);
  passwordNote_->setObjectName(QStringLiteral("proxyPasswordNote"));
  passwordNote_->setWordWrap(true);
  passwordNote_->setStyleSheet(QStringLiteral("color: #b3261e;"));
  passwordNote_->hide();
  // Looked up once here, so each failed attempt in accept reuses the same words.
  noStoreText_ = Word(u"SETTINGS_NO_SECRET_STORE",
                      u"The desktop's password store is not available: the password is not kept.");
  auto* modes = new QVBoxLayout;
  modes->addWidget(proxyNone_);
  modes->addWidget(proxySystem_);
  modes->addWidget(proxyManual_);
  auto* manual = new QFormLayout;
  manual->setContentsMargins(20, 0, 0, 0);  // under the radio button they belong to
  manual->addRow(Word(u"SETTINGS_PROXY_TYPE", u"Type"), proxyType_);
  manual->addRow(Word(u"SETTINGS_PROXY_HOST", u"Host"), proxyHost_);
  manual->addRow(Word(u"SETTINGS_PROXY_PORT", u"Port"), proxyPort_);
  manual->addRow(Word(u"SETTINGS_PROXY_USER", u"User name"), proxyUser_);
  manual->addRow(Word(u"SETTINGS_PROXY_PASSWORD", u"Password"), proxyPassword_);
  manual->addRow(QString(), passwordNote_);
  auto* proxy = new QVBoxLayout;
  proxy->addLayout(modes);
  proxy->addLayout(manual);

  // Files.
  folder_ = new QLineEdit(this);
  folder_->setObjectName(QStringLiteral("folder"));
  folder_->setPlaceholderText(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  folder_->setMinimumWidth(folder_->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 32);
  browse_ = new QPushButton(Word(u"SETTINGS_BROWSE", u"Browse..."), this);
  browse_->setObjectName(QStringLiteral("browseFolder"));
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(folder_, 1);
  folderRow->addWidget(browse_);
  auto* files = new QFormLayout;
  files->addRow(Word(u"SETTINGS_FOLDER", u"Save files to"), folderRow);

  // Window.
  closeWhenFinished_ = new QCheckBox(Word(u"MANAGER_CLOSE_WHEN_FINISHED", u"Close when finished"), this);
  closeWhenFinished_->setObjectName(QStringLiteral("closeWhenFinished"));
  notifications_ = new QCheckBox(Word(u"SETTINGS_NOTIFICATIONS", u"Notify when a download ends"), this);
  notifications_->setObjectName(QStringLiteral("notifications"));
  language_ = new QComboBox(this);
  language_->setObjectName(QStringLiteral("language"));
  // Empty data marks "System default"; Show falls back to this first item (index max(0, -1)) when
  // the saved language code is not in the list.
  language_->addItem(Word(u"SETTINGS_LANGUAGE_SYSTEM", u"System default"), QString());
  for (const auto& [code, name] : kLanguageNames) language_->addItem(ToQ(name), ToQ(code));
  auto* languageNote = new QLabel(Word(u"SETTINGS_LANGUAGE_NOTE", u"Takes effect when Vexaro starts again."), this);
  languageNote->setObjectName(QStringLiteral("languageNote"));
  languageNote->setEnabled(false);  // drawn as a quiet hint
  auto* window = new QFormLayout;
  window->addRow(closeWhenFinished_);
  window->addRow(notifications_);
  window->addRow(Word(u"SETTINGS_LANGUAGE", u"Language"), language_);
  window->addRow(QString(), languageNote);

  // Shown by ShowProblem and hidden again at the start of every accept, so only the latest check's
  // problem is visible.
  problem_ = new QLabel(this);
  problem_->setObjectName(QStringLiteral("problem"));
  problem_->setWordWrap(true);
  problem_->setStyleSheet(QStringLiteral("color: #b3261e; font-weight: bold;"));
  problem_->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  buttons->button(QDialogButtonBox::Ok)->setText(Word(u"SETTINGS_OK", u"OK"));
  buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ok"));
  buttons->button(QDialogButtonBox::Cancel)->setText(Word(u"GENERAL_CANCEL", u"Cancel"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));

  auto* grid = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(Group(this, "downloadsGroup", Word(u"SETTINGS_GROUP_DOWNLOADS", u"Downloads"), downloads));
  left->addWidget(Group(this, "filesGroup", Word(u"SETTINGS_GROUP_FILES", u"Files"), files));
  left->addWidget(Group(this, "windowGroup", Word(u"SETTINGS_GROUP_WINDOW", u"Window"), window));
  left->addStretch(1);
  auto* right = new QVBoxLayout;
  right->addWidget(Group(this, "proxyGroup", Word(u"SETTINGS_GROUP_PROXY", u"Proxy"), proxy));
  right->addStretch(1);
  grid->addLayout(left, 1);
  grid->addLayout(right, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(problem_);
  layout->addWidget(buttons);

  // accepted goes to the overridden accept, which returns early without closing when a check, the
  // password or the save fails.
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  // idToggled fires for the button turned off as well as the one turned on; UpdateProxyFields
  // reads the current state, so either call leaves the right result.
  connect(proxyModes_, &QButtonGroup::idToggled, this, [this](int, bool) { UpdateProxyFields(); });
  // textEdited fires only for the user's typing, not for setText, so filling the field from the
  // store below does not mark it edited.
  connect(proxyPassword_, &QLineEdit::textEdited, this, [this] { passwordEdited_ = true; });
  connect(browse_, &QPushButton::clicked, this, &SettingsDialog::ChooseFolder);

  // values_ is the baseline CompareSettings measures changes against in accept.
  values_ = LoadSettingsValues();
  Show(values_);
  // A password is only asked for when there is an account to go with it: the
  // question may wait on the session bus.
  if (!values_.proxyUser.empty() && secrets_.lookup) {
    // No value from the store leaves the field empty; the flag stays false either way, so OK will
    // not rewrite the stored password.
    if (const std::optional<std::string> password = secrets_.lookup(kProxySecretKey)) {
      proxyPassword_->setText(QString::fromStdString(*password));
    }
  }
}

// UpdateProxyFields runs last so the manual fields' enabled state matches the mode just checked.
void SettingsDialog::Show(const SettingsValues& values) {
  connections_->setValue(static_cast<int>(values.connections));
  tries_->setValue(static_cast<int>(values.tries));
  queue_->setValue(static_cast<int>(values.queue));
  speedLimit_->setValue(static_cast<int>(values.speedLimitKiB));
  proxyModes_->button(static_cast<int>(values.proxyMode))->setChecked(true);
  proxyType_->setCurrentIndex(proxyType_->findData(static_cast<int>(values.proxyType)));
  proxyHost_->setText(ToQ(values.proxyHost));
  // A port of 0 leaves the field empty so its placeholder shows; Collect turns empty text back
  // into 0.
  proxyPort_->setText(values.proxyPort == 0 ? QString() : QString::number(values.proxyPort));
  proxyUser_->setText(ToQ(values.proxyUser));
  folder_->setText(ToQ(values.folder));
  closeWhenFinished_->setChecked(values.closeWhenFinished);
  notifications_->setChecked(values.notifications);
  language_->setCurrentIndex(std::max(0, language_->findData(ToQ(values.language))));
  UpdateProxyFields();
}

// Text fields are trimmed. The password is not read here: accept handles it on its own path.
SettingsValues SettingsDialog::Collect() const {
  SettingsValues values;
  values.connections = static_cast<std::uint32_t>(connections_->value());
  values.tries = static_cast<std::uint32_t>(tries_->value());
  values.queue = static_cast<std::uint32_t>(queue_->value());
  values.speedLimitKiB = static_cast<std::uint32_t>(speedLimit_->value());
  values.proxyMode = static_cast<ProxyMode>(proxyModes_->checkedId());
  values.proxyType = static_cast<ProxyType>(proxyType_->currentData().toInt());
  values.proxyHost = proxyHost_->text().trimmed().toStdU16String();
  bool number = false;
  // toUInt fails on empty or non-numeric text, so both become port 0. "8080" gives 8080, while
  // "70000" parses but exceeds kMaxProxyPort and also becomes 0, which CheckSettingsValues then
  // judges.
  const uint port = proxyPort_->text().trimmed().toUInt(&number);
  values.proxyPort = number && port <= kMaxProxyPort ? port : 0;
  values.proxyUser = proxyUser_->text().trimmed().toStdU16String();
  values.folder = folder_->text().trimmed().toStdU16String();
  values.closeWhenFinished = closeWhenFinished_->isChecked();
  values.notifications = notifications_->isChecked();
  values.language = language_->currentData().toString().toStdU16String();
  return values;
}

// Type, host, port, user and password accept input only in manual mode; their values are kept and
// still collected when disabled.
void SettingsDialog::UpdateProxyFields() {
  const bool manual = proxyManual_->isChecked();
  for (QWidget* field : {static_cast<QWidget*>(proxyType_), static_cast<QWidget*>(proxyHost_),
                         static_cast<QWidget*>(proxyPort_), static_cast<QWidget*>(proxyUser_),
                         static_cast<QWidget*>(proxyPassword_)}) {
    field->setEnabled(manual);
  }
}

// With a null field the focus stays where it is, as for problems that belong to no single field.
void SettingsDialog::ShowProblem(const QString& text, QWidget* field) {
  problem_->setText(text);
  problem_->show();
  if (field != nullptr) field->setFocus();
}

// The folder dialog starts from the typed folder, or from the placeholder (the system's download
// location) when none is typed.
void SettingsDialog::ChooseFolder() {
  const QString start = folder_->text().trimmed().isEmpty() ? folder_->placeholderText() : folder_->text().trimmed();
  // The window may be closed from elsewhere while the question is open.
  QPointer<SettingsDialog> self(this);
  const QString chosen =
      QFileDialog::getExistingDirectory(this, Word(u"SETTINGS_FOLDER", u"Save files to"), start);
  // An empty result means the user cancelled, and the typed folder stays.
  if (self.isNull() || chosen.isEmpty()) return;
  folder_->setText(QDir::toNativeSeparators(chosen));
}

// The order is check, keep the password, save, compare, emit: a failure at any step returns with
// the dialog open and nothing after it done.
void SettingsDialog::accept() {
  problem_->hide();
  const SettingsValues values = Collect();
  switch (CheckSettingsValues(values)) {
    case SettingsProblem::None:
      break;
    case SettingsProblem::ProxyHostMissing:
      ShowProblem(Word(u"SETTINGS_PROBLEM_PROXY_HOST", u"A manual proxy needs a host."), proxyHost_);
      return;
    case SettingsProblem::ProxyHostInvalid:
      ShowProblem(Word(u"SETTINGS_PROBLEM_PROXY_HOST_INVALID",
                       u"The proxy's host must be a name or an address, without a scheme, path or account."),
                  proxyHost_);
      return;
    case SettingsProblem::ProxyPortMissing:
      ShowProblem(Word(u"SETTINGS_PROBLEM_PROXY_PORT", u"A manual proxy needs a port from 1 to 65535."), proxyPort_);
      return;
    case SettingsProblem::LineBreak:
      ShowProblem(Word(u"SETTINGS_PROBLEM_LINE_BREAK", u"A value cannot hold a line break."), nullptr);
      return;
  }

  bool passwordChanged = false;
  // Only a password the user typed is written: an empty one clears the stored secret, any other is
  // stored. A missing keeper function counts as not kept.
  if (passwordEdited_) {
    const std::string password = proxyPassword_->text().toStdString();
    std::string error;
    const bool kept = password.empty() ? (secrets_.clear && secrets_.clear(kProxySecretKey))
                                       : (secrets_.store && secrets_.store(kProxySecretKey, password, error));
    if (!kept) {
      // Nothing else is written either: the user sees the note before
      // anything is saved without the password they typed.
      passwordNote_->setText(noStoreText_);
      passwordNote_->setToolTip(QString::fromStdString(error));
      passwordNote_->show();
      // Clearing the field and the flag means a second OK goes on without a password, saving the
      // other settings once the user has seen the note.
      proxyPassword_->clear();
      passwordEdited_ = false;
      proxyPassword_->setFocus();
      return;
    }
    passwordChanged = true;
    passwordEdited_ = false;
  }

  // On a failed save the dialog stays open with the problem shown, and values_ and changes_ keep
  // their earlier contents.
  const SettingsSaveResult saved = SaveSettingsValues(values);
  if (!saved.Saved()) {
    ShowProblem(Word(u"SETTINGS_PROBLEM_SAVE", u"The settings could not be saved."), nullptr);
    return;
  }
  // The proxy counts as changed when the password changed, because Collect does not carry the
  // password into the values being compared.
  changes_ = CompareSettings(values_, values);
  changes_.proxy = changes_.proxy || passwordChanged;
  // The new values become the baseline before the signal, so the next accept compares against what
  // was just saved.
  values_ = values;
  emit settingsSaved(values_, changes_);
  QDialog::accept();
}

}  // namespace manager
