#include "manager/DownloadFileDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QInputDialog>
#include <QMenu>
#include <QToolButton>
#include <QFontMetrics>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <utility>

#include "localisation/Dictionary.h"
#include "manager/AnswerKeys.h"
#include "manager/DesktopNotifier.h"
#include "manager/DownloadHistory.h"
#include "manager/ManagerSettings.h"
#include "manager/SettingsDialog.h"
#include "manager/TransferSettings.h"
#include "manager/ScrollWindow.h"
#include "platform/File.h"
#include "platform/OwnerLock.h"
#include "settings/Settings.h"
#include "manager/DownloadRowWidget.h"
#include "manager/SvgIcon.h"

// Resources of a static library must be registered by name, outside any
// namespace.
static void InitManagerResources() { Q_INIT_RESOURCE(manager); }

namespace manager {


namespace {

constexpr int kCloseId = 2;
constexpr int kMinimizeId = 3;
constexpr int kAutoCloseId = 210;
constexpr int kHostId = 1800;
constexpr int kFirstRowId = 1600;
constexpr int kRowIdBase = 11000;

constexpr int kRowLeft = 5;
constexpr int kRowWidth = 395;
constexpr int kRowTop = 10;
constexpr int kContentWidth = 400;
constexpr int kPageHeight = 210;  // three rows

// The dialog font of template 403 (8 pt "Microsoft Sans Serif"), or the
// system's sans font where it is missing.
QFont DialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

std::u16string ToU16(const char* latin1) { return QString::fromLatin1(latin1).toStdU16String(); }

QIcon AppIcon() {
  InitManagerResources();
  return SvgIcon(QStringLiteral(":/vexaro/vexaro.svg"), {16, 32, 48, 64});
}

// Rows whose worker still ran when their dialog went; deleted by
// WaitForDetachedWorkers. Never destroyed: at exit a worker may still hold
// its row, and deleting it then would be the crash this list exists to avoid.
std::vector<manager::DownloadRowWidget*>& DetachedRows() {
  static auto* rows = new std::vector<manager::DownloadRowWidget*>;
  return *rows;
}

// How long the dialog's end waits for its rows' workers to stop: a transfer
// notices within a second, a converter is ended within a few.
constexpr auto kWindDownWait = std::chrono::seconds(20);
constexpr int kJournalIntervalMs = 2000;

// A file that failed its checksum is the user's to judge: it stays where the
// row said, and the history names it; no later start takes it up again.
bool FailedItsChecksum(const manager::DownloadRowWidget* row) {
  return row->Failed() && row->LastOutcome().failure.reason == transfer::FailureReason::ChecksumMismatch;
}

// A paused row stays in the journal with its files for the next start.
bool Kept(const manager::DownloadRowWidget* row) { return row->IsPaused() || FailedItsChecksum(row); }

void ReleaseRow(manager::DownloadRowWidget* row) {
  if (!Kept(row)) {
    // Bytes kept only for a Retry nobody can give any more.
    // A stream keeps one file per track.
    for (const std::u16string& unfinished : row->KeptUnfinishedFiles()) platform::RemoveFile(unfinished);
    // The worker is gone, so nothing uses the temporary file any more.
    if (!row->Order().tempPath.empty()) settings::Settings::DeleteTempFile(row->Order().tempPath);
  }
  delete row;
}

}  // namespace

DownloadFileDialog::DownloadFileDialog(transfer::DownloadOrder first, bool autoclose, QWidget* parent)
    : QDialog(parent), first_(std::move(first)), autoclose_(autoclose), assembler_(first_) {
  BuildWindow();
}

DownloadFileDialog::~DownloadFileDialog() {
  WindDown();
  for (manager::DownloadRowWidget* row : rows_) {
    if (row->WorkerRunning()) {
      row->Detach();
      DetachedRows().push_back(row);
    } else {
      ReleaseRow(row);
    }
  }
  rows_.clear();
}

void DownloadFileDialog::WindDown() {
  journalTimer_.stop();
  // Every row stops first, so they wind down together: a transfer pauses (it
  // comes back next time), anything else is cancelled.
  for (manager::DownloadRowWidget* row : rows_) {
    disconnect(row, nullptr, this, nullptr);
    if (!row->WorkerRunning()) continue;
    if (row->CanPause()) {
      row->Pause();
    } else {
      row->stop.Stop();
    }
  }
  // Their last words (the state a pause keeps) come as posted calls.
  const auto deadline = std::chrono::steady_clock::now() + kWindDownWait;
  const auto running = [this] {
    return std::any_of(rows_.begin(), rows_.end(), [](const manager::DownloadRowWidget* row) {
      return row->WorkerRunning() || row->FlushPending();
    });
  };
  while (running() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (manager::DownloadRowWidget* row : rows_) {
    if (!row->WorkerRunning()) row->FlushNow();
  }
  WriteJournal();
}

const char* DownloadFileDialog::CloseQuestion() {
  return "You have downloads in progress. Are you sure you want to exit?";
}

QRect DownloadFileDialog::MapDialogRect(int x, int y, int w, int h) const {
  // As the platform maps dialog units: a quarter of the average character
  // width across, an eighth of the character height down, rounded.
  const auto map = [](int units, int base, int divisor) { return (units * base + divisor / 2) / divisor; };
  const int left = map(x, baseX_, 4);
  const int top = map(y, baseY_, 8);
  return QRect(left, top, map(x + w, baseX_, 4) - left, map(y + h, baseY_, 8) - top);
}

void DownloadFileDialog::BuildWindow() {
  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();

  setFont(DialogFont());
  const QFontMetrics metrics(font());
  // The average character width as the platform measures it for dialogs.
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  baseX_ = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
  baseY_ = metrics.height();

  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  const QRect client = MapDialogRect(0, 0, 289, 182);
  setFixedSize(client.size());

  // 1. Centre in the work area of the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  // 2. Icon.
  setWindowIcon(AppIcon());
  // 3. Title and the Close button's first text.
  setWindowTitle(ToQString(dictionary->Lookup(u"MANAGER_TITLE")));

  closeButton_ = new QPushButton(ToQString(dictionary->Lookup(u"GENERAL_CANCEL")), this);
  closeButton_->setProperty("id", kCloseId);
  closeButton_->setObjectName(QStringLiteral("closeButton"));
  closeButton_->setGeometry(MapDialogRect(213, 160, 68, 14));
  minimizeButton_ = new QPushButton(ToQString(dictionary->Lookup(u"MANAGER_MINIMIZE", u"Minimize")), this);
  minimizeButton_->setProperty("id", kMinimizeId);
  minimizeButton_->setObjectName(QStringLiteral("minimizeButton"));
  minimizeButton_->setGeometry(MapDialogRect(143, 160, 68, 14));
  // The template has no default button: Enter must neither close nor
  // minimise.
  for (QPushButton* button : {closeButton_, minimizeButton_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  connect(closeButton_, &QPushButton::clicked, this, &DownloadFileDialog::OnCloseRequest);
  connect(minimizeButton_, &QPushButton::clicked, this, &DownloadFileDialog::OnMinimize);
  autoCloseBox_ =
      new QCheckBox(ToQString(dictionary->Lookup(u"MANAGER_CLOSE_WHEN_FINISHED", u"Close when finished")), this);
  autoCloseBox_->setProperty("id", kAutoCloseId);
  autoCloseBox_->setObjectName(QStringLiteral("closeWhenFinished"));
  autoCloseBox_->setGeometry(MapDialogRect(11, 162, 79, 10));

  // Texts the dialog needs after the launch sequence has let the dictionary go.
  closeText_ = ToQString(dictionary->Lookup(u"MANAGER_CLOSE", u"Close"));
  closeQuestion_ = ToQString(dictionary->Lookup(u"MANAGER_EXIT_QUESTION", ToU16(CloseQuestion())));
  std::tie(yesText_, noText_) = WithAnswerAccelerators(ToQString(dictionary->Lookup(u"GENERAL_YES", u"Yes")),
                                                         ToQString(dictionary->Lookup(u"GENERAL_NO", u"No")));

  notifyDone_ = ToQString(dictionary->Lookup(u"MANAGER_DOWNLOAD_COMPLETED", u"Download completed"));
  notifyFailed_ = ToQString(dictionary->Lookup(u"MANAGER_NOTIFY_FAILED", u"Download failed"));
  keptAsideText_ = ToQString(
      dictionary->Lookup(u"MANAGER_JOURNAL_KEPT_ASIDE",
                         u"Some unfinished downloads cannot be shown again. What was known of them is kept in"));
  journalTimer_.setSingleShot(true);
  journalTimer_.setInterval(kJournalIntervalMs);
  connect(&journalTimer_, &QTimer::timeout, this, &DownloadFileDialog::WriteJournal);
  journal_.Open();

  // 4. The first row, not yet a window (none without a first download).
  manager::DownloadRowWidget* first = nullptr;
  if (!first_.url.empty()) {
    first = new manager::DownloadRowWidget(first_, 0);
  }
  // 5. The scroll host: the client area less 10 on the left, 50 at the bottom.
  const QColor buttonFace = palette().color(QPalette::Window);
  host_ = new ScrollWindow(this);
  host_->setObjectName(QStringLiteral("dlHost"));
  host_->setProperty("id", kHostId);
  host_->setGeometry(QRect(QPoint(10, 0), QPoint(client.width() - 1, client.height() - 1 - 50)));
  hostClient_ = QRect(QPoint(0, 0), host_->size());
  // 6. Its background and its scroll sizes: the whole client, default steps.
  host_->SetBackground(buttonFace);
  host_->SetScrollMetrics(hostClient_.size());
  // 7. The first row's window at row position 0.
  if (first) {
    first->SetBackground(buttonFace);
    rows_.push_back(first);
    Track(first, platform::RandomToken());
    WriteJournal();
    first->Create(host_->Viewport(),
                  QRect(kRowLeft, kRowTop, kRowWidth, manager::DownloadRowWidget::GetItemHeight()), kFirstRowId);
  }
  // 8. The menus, then the user's settings (one read): the queue, the limit,
  // notifications, and the check box (the add-on's request, or the setting).
  BuildMenus();
  const SettingsValues values = LoadSettingsValues();
  ApplySettings(values);
  autoCloseBox_->setChecked(autoclose_ || values.closeWhenFinished);
}

void DownloadFileDialog::BuildMenus() {
  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  const auto text = [dictionary](const char16_t* key, const char16_t* english) {
    return ToQString(dictionary->Lookup(key, english));
  };
  startNowText_ = text(u"MANAGER_BUTTON_START_NOW", u"Start now");
  pauseText_ = text(u"MANAGER_BUTTON_PAUSE", u"Pause");
  moveUpText_ = text(u"MANAGER_MENU_MOVE_UP", u"Move up");
  moveDownText_ = text(u"MANAGER_MENU_MOVE_DOWN", u"Move down");
  rowLimitText_ = text(u"MANAGER_MENU_SPEED_LIMIT", u"Speed limit...");
  rowLimitQuestion_ = text(u"MANAGER_SPEED_LIMIT_QUESTION", u"Speed limit for this download in KiB/s (0: none)");

  // Between the check box and Minimize, where the window has room: the
  // plus adds a download, the menu holds the rest.
  addButton_ = new QToolButton(this);
  addButton_->setObjectName(QStringLiteral("newDownloadButton"));
  addButton_->setIcon(SvgIcon(QStringLiteral(":/vexaro/add.svg"), {16, 32}));
  addButton_->setGeometry(MapDialogRect(96, 160, 20, 14));
  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(QStringLiteral("menuButton"));
  menuButton_->setIcon(SvgIcon(QStringLiteral(":/vexaro/menu.svg"), {16, 32}));
  menuButton_->setGeometry(MapDialogRect(118, 160, 20, 14));
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setToolTip(text(u"MANAGER_MENU", u"Menu"));
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("managerMenu"));
  newAction_ = menu_->addAction(text(u"MANAGER_MENU_NEW_DOWNLOAD", u"New download..."), this,
                                &DownloadFileDialog::NewDownload);
  newAction_->setObjectName(QStringLiteral("newDownloadAction"));
  newAction_->setShortcut(QKeySequence::New);
  addButton_->setToolTip(newAction_->text().remove(QStringLiteral("...")) + QStringLiteral(" (") +
                         QKeySequence(QKeySequence::New).toString(QKeySequence::NativeText) + QStringLiteral(")"));
  QAction* settings =
      menu_->addAction(text(u"MANAGER_MENU_SETTINGS", u"Settings..."), this, &DownloadFileDialog::OpenSettings);
  settings->setObjectName(QStringLiteral("settingsAction"));
  QAction* clear =
      menu_->addAction(text(u"MANAGER_MENU_CLEAR_FINISHED", u"Clear finished"), this, &DownloadFileDialog::ClearFinished);
  clear->setObjectName(QStringLiteral("clearFinishedAction"));
  menuButton_->setMenu(menu_);
  // The shortcut works with the menu closed too.
  addAction(newAction_);
  connect(addButton_, &QToolButton::clicked, this, &DownloadFileDialog::NewDownload);
  addButton_->setEnabled(false);
  newAction_->setEnabled(false);
}

void DownloadFileDialog::SetNewDownloadHandler(std::function<void()> handler) {
  newDownload_ = std::move(handler);
  addButton_->setEnabled(static_cast<bool>(newDownload_));
  newAction_->setEnabled(static_cast<bool>(newDownload_));
}

void DownloadFileDialog::NewDownload() {
  if (!newDownload_ || asking_) return;
  // The question runs loops of its own: the last row ending meanwhile must
  // not close the window under it ("Close when finished"); that waits for
  // the answer.
  asking_ = true;
  newDownload_();
  asking_ = false;
  if (closeDeferred_) {
    closeDeferred_ = false;
    OnDownloadFinished();
  }
}

void DownloadFileDialog::AddDownload(const transfer::DownloadOrder& download) {
  AddRow(download);
  BringForward();
}

void DownloadFileDialog::ApplySettings(const SettingsValues& values) {
  SetQueueSize(static_cast<int>(values.queue));
  SetSpeedLimit(static_cast<std::uint64_t>(values.speedLimitKiB) * 1024);
  notifications_ = values.notifications;
}

void DownloadFileDialog::OpenSettings() {
  if (settingsWindow_) {
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
    return;
  }
  // Window-modal without a loop of its own: the rows go on meanwhile.
  settingsWindow_ = new SettingsDialog(this);
  settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
  connect(settingsWindow_, &SettingsDialog::settingsSaved, this,
          [this](const SettingsValues& values) { ApplySettings(values); });
  settingsWindow_->open();
}

void DownloadFileDialog::SetQueueSize(int size) {
  queueSize_ = std::clamp(size, 1, static_cast<int>(kMaxQueue));
  PumpQueue();
}

void DownloadFileDialog::SetSpeedLimit(std::uint64_t bytesPerSecond) { ProcessRateLimit().SetRate(bytesPerSecond); }

int DownloadFileDialog::TransfersRunning() const {
  return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const DownloadRowWidget* row) {
    return row->CurrentState() == DownloadRowWidget::State::Running && row->WorkerRunning() &&
           !row->Job().TransferOver();
  }));
}

void DownloadFileDialog::PumpQueue() {
  for (DownloadRowWidget* row : rows_) {
    if (TransfersRunning() >= queueSize_) return;
    if (row->Queued()) row->Resume();
  }
}

void DownloadFileDialog::OnStartRequest(DownloadRowWidget* row) {
  if (row->Queued() || TransfersRunning() < queueSize_) {
    row->Resume();
  } else {
    row->Enqueue();
  }
  WriteJournal();
}

void DownloadFileDialog::StartNow(DownloadRowWidget* row) {
  if (row->Queued()) row->Resume();
}

bool DownloadFileDialog::MoveQueued(DownloadRowWidget* row, int step) {
  const auto at = std::find(rows_.begin(), rows_.end(), row);
  if (at == rows_.end() || !row->Queued() || step == 0) return false;
  // The neighbour in the queue, past rows that are not queued.
  auto other = at;
  for (;;) {
    if (step < 0 ? other == rows_.begin() : other + 1 == rows_.end()) return false;
    other += step < 0 ? -1 : 1;
    if ((*other)->Queued()) break;
  }
  std::iter_swap(at, other);
  Relayout();
  WriteJournal();
  return true;
}

QMenu* DownloadFileDialog::RowMenu(DownloadRowWidget* row) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("rowMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QPointer<DownloadRowWidget> guarded(row);
  if (row->Queued()) {
    menu->addAction(startNowText_, this, [this, guarded] {
      if (guarded) StartNow(guarded);
    })->setObjectName(QStringLiteral("startNowAction"));
    menu->addAction(pauseText_, this, [guarded] {
      if (guarded) guarded->HoldQueued();
    })->setObjectName(QStringLiteral("holdAction"));
    menu->addAction(moveUpText_, this, [this, guarded] {
      if (guarded) MoveQueued(guarded, -1);
    })->setObjectName(QStringLiteral("moveUpAction"));
    menu->addAction(moveDownText_, this, [this, guarded] {
      if (guarded) MoveQueued(guarded, 1);
    })->setObjectName(QStringLiteral("moveDownAction"));
  }
  if (!row->IsFinished()) {
    menu->addAction(rowLimitText_, this, [this, guarded] {
      if (guarded) AskRowSpeedLimit(guarded);
    })->setObjectName(QStringLiteral("rowLimitAction"));
  }
  return menu;
}

void DownloadFileDialog::AskRowSpeedLimit(DownloadRowWidget* row) {
  const QPointer<DownloadRowWidget> guarded(row);
  bool ok = false;
  const int kib = QInputDialog::getInt(this, windowTitle(), rowLimitQuestion_,
                                       static_cast<int>(row->SpeedLimit() / 1024), 0, 10000000, 64, &ok);
  if (ok && guarded) guarded->SetSpeedLimit(static_cast<std::uint64_t>(kib) * 1024);
}

void DownloadFileDialog::Relayout() {
  const int scrolled = host_->GetScrollPosition().y();
  const int height = manager::DownloadRowWidget::GetItemHeight();
  int place = 0;
  for (const bool history : {false, true}) {
    for (DownloadRowWidget* row : rows_) {
      if (row->FromHistory() != history) continue;
      row->move(hostClient_.left() + kRowLeft, hostClient_.top() + kRowTop + height * place - scrolled);
      ++place;
    }
  }
  host_->SetScrollMetrics(QSize(kContentWidth, height * RowCount()), QSize(kContentWidth, kPageHeight));
}

void DownloadFileDialog::SetHistoryPath(std::u16string path) { historyPath_ = std::move(path); }

int DownloadFileDialog::RestoreHistory() {
  const DownloadHistory history(historyPath_);
  int added = 0;
  for (const HistoryEntry& entry : history.Read()) {
    // Also unfinished (a failure with its bytes kept): the journal's row is it.
    const bool shown = std::any_of(journalIds_.begin(), journalIds_.end(),
                                   [&entry](const auto& tracked) { return tracked.second == entry.id; });
    if (shown) continue;
    AddRowWith(entry.download, entry.id, [this, &entry](DownloadRowWidget* item, const QRect& rect, int id) {
      item->CreateEnded(host_->Viewport(), rect, id, entry.failed, entry.result, entry.status, entry.detail);
    });
    ++added;
  }
  return added;
}

void DownloadFileDialog::Remember(DownloadRowWidget* row) {
  using State = DownloadRowWidget::State;
  if (row->CurrentState() != State::Done && row->CurrentState() != State::Failed) return;
  HistoryEntry entry;
  entry.id = journalIds_[row];
  entry.download = row->Order();
  entry.failed = row->CurrentState() == State::Failed;
  // A failure names a file only when it kept one (a conversion's original,
  // a file that failed its checksum).
  entry.result = !row->ResultPath().empty() ? row->ResultPath()
                 : entry.failed            ? row->LastOutcome().resultPath
                                           : row->Order().targetPath;
  entry.status = row->StatusText().toStdU16String();
  entry.detail = row->DetailText().toStdU16String();
  entry.finishedMs = QDateTime::currentMSecsSinceEpoch();
  DownloadHistory(historyPath_).Add(entry);
}

void DownloadFileDialog::ClearFinished() {
  std::vector<DownloadRowWidget*> gone;
  for (DownloadRowWidget* row : rows_) {
    // A failure that keeps its bytes (for Retry, or a file that failed its
    // checksum, for the user to judge) stays: clearing the list is no reason
    // to lose a file.
    if (row->IsFinished() && !row->WorkerRunning() && !row->IsPaused() && row->KeptUnfinishedFiles().empty()) {
      gone.push_back(row);
    }
  }
  RemoveRows(gone);
  DownloadHistory(historyPath_).Clear();
}

void DownloadFileDialog::RemoveRows(const std::vector<DownloadRowWidget*>& gone) {
  for (DownloadRowWidget* row : gone) {
    rows_.erase(std::remove(rows_.begin(), rows_.end(), row), rows_.end());
    journalIds_.erase(row);
    disconnect(row, nullptr, this, nullptr);
    ReleaseRow(row);
  }
  Relayout();
  WriteJournal();
}

void DownloadFileDialog::OnHandoffRecord(handoff::HandoffSender sender, std::uint32_t kind, const QByteArray& payload) {
  if (kind == handoff::kRecordShow) {
    BringForward();
    return;
  }
  const std::optional<transfer::DownloadOrder> download =
      assembler_.Take(sender, kind, std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
  if (!download) return;
  AddRow(*download);
  BringForward();
}

void DownloadFileDialog::BringForward() {
  // A window the user minimised comes back too: a start from the menu is
  // asking to see it.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
  // A question or the settings were opened over this window; coming forward
  // must not hide them behind the window they belong to.
  for (QWidget* over : {static_cast<QWidget*>(question_.data()), static_cast<QWidget*>(settingsWindow_.data())}) {
    if (!over) continue;
    over->raise();
    over->activateWindow();
  }
}

void DownloadFileDialog::OnSenderGone(handoff::HandoffSender sender) { assembler_.SenderGone(sender); }

manager::DownloadRowWidget* DownloadFileDialog::AddRowWith(
    const transfer::DownloadOrder& download, std::u16string journalId,
    const std::function<void(manager::DownloadRowWidget*, const QRect&, int)>& create) {
  const int index = RowCount();
  auto* row = new manager::DownloadRowWidget(download, index);
  // Placed at its content position, shifted by how far the list is scrolled,
  // so it lines up with the rows above it.
  const int scrolled = host_->GetScrollPosition().y();
  const int height = manager::DownloadRowWidget::GetItemHeight();
  row->SetBackground(palette().color(QPalette::Window));
  rows_.push_back(row);
  Track(row, std::move(journalId));
  create(row,
         QRect(hostClient_.left() + kRowLeft, hostClient_.top() + kRowTop + height * index - scrolled, kRowWidth,
               height),
         kRowIdBase + index);
  Relayout();
  return row;
}

void DownloadFileDialog::AddRow(const transfer::DownloadOrder& download) {
  const bool wait = TransfersRunning() >= queueSize_ ||
                    std::any_of(rows_.begin(), rows_.end(), [](const DownloadRowWidget* row) { return row->Queued(); });
  AddRowWith(download, platform::RandomToken(),
             [this, wait](manager::DownloadRowWidget* item, const QRect& rect, int id) {
               if (wait) {
                 item->CreateQueued(host_->Viewport(), rect, id);
                 WriteJournal();
                 return;
               }
               // In the journal before its worker can make a file.
               WriteJournal();
               item->Create(host_->Viewport(), rect, id);
             });
}

int DownloadFileDialog::RestoreUnfinished() {
  int added = 0;
  // The first write after the adoption removes the journals taken over: it
  // comes once every row they held is here with its state.
  for (const JournalEntry& entry : journal_.AdoptOrphans()) {
    // The conversion's temporary file is this process's to keep now.
    if (!entry.download.tempPath.empty()) settings::Settings::HoldTempFile(entry.download.tempPath);
    AddRowWith(entry.download, entry.id, [this, &entry](manager::DownloadRowWidget* item, const QRect& rect, int id) {
      item->CreatePaused(host_->Viewport(), rect, id, entry.state.value_or(transfer::ResumeState()));
    });
    ++added;
  }
  // Also with nothing added: the journals taken over go.
  WriteJournal();
  if (!journal_.KeptAside().empty()) ShowKeptAside();
  return added;
}

void DownloadFileDialog::ShowKeptAside() {
  QStringList files;
  for (const std::u16string& file : journal_.KeptAside()) files << ToQString(file);
  // Not modal: the rows that did come back go on meanwhile.
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), keptAsideText_ + QStringLiteral(": ") +
                                                                       files.join(QStringLiteral(", ")),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("keptAside"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  // Once the window is up, so that the message stands over it.
  QTimer::singleShot(0, box, [box] { box->show(); });
  keptAsideShown_ = true;
}

void DownloadFileDialog::Track(manager::DownloadRowWidget* row, std::u16string journalId) {
  journalIds_[row] = std::move(journalId);
  row->SetStartGate([this](DownloadRowWidget* r) { OnStartRequest(r); });
  row->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(row, &QWidget::customContextMenuRequested, this,
          [this, row](const QPoint& at) { RowMenu(row)->popup(row->mapToGlobal(at)); });
  connect(row, &manager::DownloadRowWidget::finished, this, [this, row] { OnRowFinished(row); });
  connect(row, &manager::DownloadRowWidget::paused, this, [this] {
    WriteJournal();
    PumpQueue();
  });
  connect(row, &manager::DownloadRowWidget::transferOver, this, &DownloadFileDialog::PumpQueue);
  connect(row, &manager::DownloadRowWidget::resumeStateChanged, this, [this, row] {
    // A new unfinished file is named at once, so a start killed in its
    // first seconds does not leave one that nothing knows of; the bytes
    // that follow are written at most every kJournalIntervalMs.
    // So is the end of a transfer (the file placed), which a conversion that
    // follows must not have to fetch again after a kill.
    const std::optional<transfer::ResumeState>& state = row->LastResumeState();
    if (state && state->partOnDisk == (journaledParts_.count(state->partPath) == 0)) {
      WriteJournal();
    } else if (!journalTimer_.isActive()) {
      journalTimer_.start();
    }
  });
}

void DownloadFileDialog::OnRowFinished(manager::DownloadRowWidget* row) {
  WriteJournal();
  if (!row->FromHistory()) Remember(row);
  PumpQueue();
  Announce(row);
  OnDownloadFinished();
}

void DownloadFileDialog::Announce(manager::DownloadRowWidget* row) {
  // Only for a user who is not looking at the window, and who wants them.
  if (!notifications_) return;
  if (isVisible() && !isMinimized() && isActiveWindow()) return;
  using State = manager::DownloadRowWidget::State;
  if (row->CurrentState() != State::Done && row->CurrentState() != State::Failed) return;
  const std::u16string& file = row->ResultPath().empty() ? row->Order().targetPath : row->ResultPath();
  const QString name = QFileInfo(ToQString(file)).fileName();
  if (row->CurrentState() == State::Done) {
    DesktopNotifier::Send(notifyDone_, name);
  } else {
    DesktopNotifier::Send(notifyFailed_, name + QStringLiteral("\n") + row->StatusText());
  }
}

void DownloadFileDialog::WriteJournal() {
  journalTimer_.stop();
  if (!journal_.IsOpen()) return;
  std::vector<JournalEntry> entries;
  journaledParts_.clear();
  for (const manager::DownloadRowWidget* row : rows_) {
    const transfer::DownloadJob& job = row->Job();
    if (!job.Unfinished() || FailedItsChecksum(row)) continue;
    transfer::DownloadJob::Snapshot snapshot = job.TakeSnapshot();
    JournalEntry entry;
    entry.id = journalIds_[row];
    entry.download = std::move(snapshot.order);
    entry.state = std::move(snapshot.state);
    if (entry.state && entry.state->partOnDisk) journaledParts_.insert(entry.state->partPath);
    entries.push_back(std::move(entry));
  }
  journal_.Write(entries);
}

bool DownloadFileDialog::AllFinished() const {
  for (const manager::DownloadRowWidget* row : rows_) {
    if (!row->IsFinished()) return false;
  }
  return true;
}

void DownloadFileDialog::reject() { OnCloseRequest(); }

void DownloadFileDialog::OnCloseRequest() {
  // A download handed over while the question is open was not asked about:
  // its sender has been told it is taken. A Yes then does not end it; the
  // question is asked again, now about them too.
  while (!AllFinished()) {
    const std::size_t rowsAsked = rows_.size();
    QMessageBox question(QMessageBox::Question, QString(), closeQuestion_, QMessageBox::Yes | QMessageBox::No, this);
    question.setObjectName(QStringLiteral("closeQuestion"));
    question.setDefaultButton(QMessageBox::No);
    question.button(QMessageBox::Yes)->setText(yesText_);
    question.button(QMessageBox::No)->setText(noText_);
    question_ = &question;
    const int answer = question.exec();
    question_ = nullptr;
    if (answer != QMessageBox::Yes) return;
    if (rows_.size() == rowsAsked) break;
  }
  QDialog::reject();
}

void DownloadFileDialog::OnMinimize() { showMinimized(); }

void DownloadFileDialog::OnDownloadFinished() {
  if (!AllFinished()) return;
  if (asking_) {
    closeDeferred_ = true;
    return;
  }
  closeButton_->setText(closeText_);
  // A failure must be seen: with one on a row the window stays, and the Close
  // button (all rows finished) then closes it without a question.
  const bool anyFailed =
      std::any_of(rows_.begin(), rows_.end(), [](const manager::DownloadRowWidget* row) { return row->Failed(); });
  if (autoCloseBox_->isChecked() && !anyFailed) {
    // A close question still open has nothing left to ask about.
    if (question_) question_->done(QMessageBox::No);
    done(QDialog::Accepted);
  }
}

void WaitForDetachedWorkers() {
  std::vector<manager::DownloadRowWidget*>& rows = DetachedRows();
  for (;;) {
    bool running = false;
    for (const manager::DownloadRowWidget* row : rows) running = running || row->WorkerRunning();
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (manager::DownloadRowWidget* row : rows) ReleaseRow(row);
  rows.clear();
}

}  // namespace manager
