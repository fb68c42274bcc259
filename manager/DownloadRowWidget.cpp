#include "manager/DownloadRowWidget.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QMetaMethod>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "localisation/Dictionary.h"
#include "manager/SvgIcon.h"
#include "manager/TransferSettings.h"
#include "platform/File.h"
#include "platform/PartFile.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "transfer/Download.h"
#include "transfer/FilePlacement.h"

// Resources of a static library must be registered by name, outside any
// namespace.
static void InitRowResources() { Q_INIT_RESOURCE(row); }

namespace manager {

using transfer::Download;
using transfer::DownloadThreadParams;
using transfer::Outcome;

namespace {

constexpr int kCancelId = 404;
constexpr int kBarId = 1600;
constexpr int kStaticId = 0xFFFF;
// About one frame: a fast download posts far more often than anyone sees.
constexpr int kFlushIntervalMs = 16;

std::atomic<DownloadRowWidget::WorkerStarter> g_workerStarter{&Download::Start};

QColor FromRgb(std::uint32_t rgb) {  // 0x00BBGGRR
  return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>((rgb >> 16) & 0xFF));
}

// The bar's colour can only be set on a style that draws it plainly with
// the palette's highlight; one such style serves every row.
QStyle* PlainBarStyle() {
  static QStyle* style = [] {
    QStyle* made = QStyleFactory::create(QStringLiteral("Fusion"));
    if (made) made->setParent(qApp);
    return made;
  }();
  return style;
}

// A 16 x 16 face drawn from the row's SVG resources.
QIcon RowIcon(const char* name) {
  return SvgIcon(QStringLiteral(":/vexaro/%1.svg").arg(QLatin1String(name)), {16, 32});
}

// 9-point Arial, or the system's sans font where Arial is missing.
QFont RowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(9);
  return font;
}

}  // namespace

PathLine::PathLine(QWidget* parent) : QWidget(parent) {}

void PathLine::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

namespace {

// The longest start of text that fits width, a surrogate pair kept whole
// (paths may be thousands of characters long, so the cut is searched, not
// walked). 0 when not even one character fits.
qsizetype FittingStart(const QString& text, qsizetype limit, const QFontMetrics& metrics, int width) {
  qsizetype fits = 0;
  qsizetype tooLong = limit + 1;
  while (tooLong - fits > 1) {
    const qsizetype middle = fits + (tooLong - fits) / 2;
    if (metrics.horizontalAdvance(text.left(middle)) <= width) fits = middle;
    else tooLong = middle;
  }
  if (fits > 0 && text.at(fits - 1).isHighSurrogate()) --fits;
  return fits;
}

// A path alone: its head gives way first, then the file name's beginning.
QString ElidePathOnly(const QString& text, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  const QString ellipsis = QStringLiteral("...");
  const qsizetype slash = text.lastIndexOf(u'/');
  if (slash >= 0) {
    const QString tail = text.mid(slash);
    const int room = width - metrics.horizontalAdvance(ellipsis + tail);
    if (room >= 0) return text.left(FittingStart(text, slash, metrics, room)) + ellipsis + tail;
  }
  return metrics.elidedText(text, Qt::ElideLeft, width);
}

}  // namespace

QString PathLine::ElidePath(const QString& text, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  // The status before the path ends at the first ": /".
  const qsizetype pathStart = text.indexOf(QStringLiteral(": /"));
  if (pathStart < 0) return ElidePathOnly(text, metrics, width);
  const QString status = text.left(pathStart + 2);
  const int room = width - metrics.horizontalAdvance(status);
  const QString ellipsis = QStringLiteral("...");
  if (room < metrics.horizontalAdvance(ellipsis)) {
    // Not even a trace of the path fits: the status is cut, at its end.
    return metrics.elidedText(status.trimmed(), Qt::ElideRight, width);
  }
  return status + ElidePathOnly(text.mid(pathStart + 2), metrics, room);
}

QString PathLine::DisplayedText() const { return ElidePath(text_, QFontMetrics(font()), width()); }

void PathLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, DisplayedText());
}

DownloadRowWidget::DownloadRowWidget(transfer::DownloadOrder order, int rowIndex)
    : stopEventName_(platform::Format("stopevent%d", rowIndex)),
      rateGroup_(ProcessRateLimit().AddGroup(0)),
      // A copy of the order: the address is captured beside it, and the
      // order in which arguments are made is not fixed.
      job_(order, *this, [group = rateGroup_, url = order.url] {
        transfer::TransferOptions options = LoadTransferOptions(url);
        options.sharedLimit = &ProcessRateLimit();
        options.rateGroup = group;
        return options;
      }) {
  targetPath = Order().targetPath;
  flushTimer_.setSingleShot(true);
  flushTimer_.setTimerType(Qt::PreciseTimer);
  connect(&flushTimer_, &QTimer::timeout, this, &DownloadRowWidget::Flush);
  sinceFlush_.start();
}

DownloadRowWidget::~DownloadRowWidget() {
  // As the window's destruction does in OnDestroy. The owner deletes a row
  // only once its worker is gone, so no worker is left to see it.
  barAlive_ = false;
  stop.Stop();
  ProcessRateLimit().RemoveGroup(rateGroup_);
}

void DownloadRowWidget::Create(QWidget* parent, const QRect& rect, int id) {
  setParent(parent);
  setObjectName(QStringLiteral("dlitem"));
  setProperty("id", id);
  setGeometry(rect);
  OnCreate();
  show();
}

QPushButton* DownloadRowWidget::MakeButton(const char* name, const char* icon, const QString& tip, int slot) {
  auto* button = new QPushButton(this);
  button->setObjectName(QLatin1String(name));
  button->setAccessibleName(tip);
  button->setToolTip(tip);
  // Slot 1 is where the design's Cancel stands, slot 0 left of it.
  button->setGeometry(width() - (slot == 1 ? 25 : 50), 20, 20, 30);
  button->setFlat(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setIcon(icon ? RowIcon(icon) : QIcon(QStringLiteral(":/vexaro/cancel.png")));
  button->setIconSize(QSize(16, 16));
  button->hide();
  return button;
}

void DownloadRowWidget::MakeControls() {
  InitRowResources();
  const int w = width();

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setProperty("id", kBarId);
  progress_->setGeometry(0, 25, w - 55, 12);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  if (QStyle* plain = PlainBarStyle()) progress_->setStyle(plain);
  progress_->show();

  statusLine_ = new PathLine(this);
  statusLine_->setObjectName(QStringLiteral("statusLine"));
  statusLine_->setProperty("id", kStaticId);
  statusLine_->setGeometry(0, 0, w, 20);
  statusLine_->SetText(QStringLiteral("Loading"));
  statusLine_->show();

  detailLine_ = new PathLine(this);
  detailLine_->setObjectName(QStringLiteral("detailLine"));
  detailLine_->setProperty("id", kStaticId);
  detailLine_->setGeometry(0, 40, w, 20);
  detailLine_->show();

  const QFont font = RowFont();
  statusLine_->setFont(font);
  detailLine_->setFont(font);

  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  const auto text = [dictionary](const char16_t* key, const char16_t* english) {
    return ToQString(dictionary->Lookup(key, english));
  };
  cancelButton_ = MakeButton("Cancel", nullptr, ToQString(dictionary->Lookup(u"GENERAL_CANCEL")), 1);
  cancelButton_->setProperty("id", kCancelId);
  connect(cancelButton_, &QPushButton::clicked, this, &DownloadRowWidget::OnCancelButton);
  pauseButton_ = MakeButton("Pause", "pause", text(u"MANAGER_BUTTON_PAUSE", u"Pause"), 0);
  stopRecording_ = text(u"MANAGER_BUTTON_STOP_RECORDING", u"Stop recording");
  connect(pauseButton_, &QPushButton::clicked, this, &DownloadRowWidget::Pause);
  resumeTip_ = text(u"MANAGER_BUTTON_RESUME", u"Resume");
  startNowTip_ = text(u"MANAGER_BUTTON_START_NOW", u"Start now");
  resumeButton_ = MakeButton("Resume", "resume", resumeTip_, 0);
  connect(resumeButton_, &QPushButton::clicked, this, [this] {
    if (startGate_) {
      startGate_(this);
    } else {
      Resume();
    }
  });
  openButton_ = MakeButton("Open", "open", text(u"MANAGER_BUTTON_OPEN", u"Open"), 0);
  connect(openButton_, &QPushButton::clicked, this, &DownloadRowWidget::OpenResult);
  folderButton_ = MakeButton("ShowInFolder", "folder", text(u"MANAGER_BUTTON_SHOW_IN_FOLDER", u"Show in folder"), 1);
  connect(folderButton_, &QPushButton::clicked, this, &DownloadRowWidget::ShowResultInFolder);
  retryButton_ = MakeButton("Retry", "retry", text(u"MANAGER_BUTTON_RETRY", u"Retry"), 1);
  connect(retryButton_, &QPushButton::clicked, this, [this] { Retry(); });

  // Here, on the UI thread: the worker's thread only composes from them. A
  // stream is muxed by the converter, whose words it then shows.
  words = LookupRowWords(dictionary, Order().Converts() || Order().stream.has_value());
}

void DownloadRowWidget::OnCreate() {
  MakeControls();
  const std::u16string first = Order().Converts() ? words.downloadFileTemp + u": " + Order().tempPath
                                                 : words.downloadFile + u": " + targetPath;
  statusLine_->SetText(ToQString(first));
  barAlive_ = true;
  Started(job_.Start(g_workerStarter.load()));
}

void DownloadRowWidget::PlaceWithoutWorker(QWidget* parent, const QRect& rect, int id) {
  setParent(parent);
  setObjectName(QStringLiteral("dlitem"));
  setProperty("id", id);
  setGeometry(rect);
  MakeControls();
  barAlive_ = true;
}

void DownloadRowWidget::CreatePaused(QWidget* parent, const QRect& rect, int id, const ResumeState& state) {
  PlaceWithoutWorker(parent, rect, id);
  job_.StartPaused(state);
  const std::uint64_t onDisk = state.partOnDisk ? state.BytesOnDisk() : 0;
  const std::uint64_t total = Order().KnownSize() > 0 ? Order().KnownSize() : state.size.value_or(0);
  statusLine_->SetText(ToQString(words.paused + u": " + targetPath));
  detailLine_->SetText(ToQString(ProgressText(onDisk, total, words.of)));
  progress_->setValue(ProgressPercent(onDisk, total));
  ShowButtons();
  show();
}

void DownloadRowWidget::CreateQueued(QWidget* parent, const QRect& rect, int id) {
  PlaceWithoutWorker(parent, rect, id);
  job_.StartQueued();
  statusLine_->SetText(ToQString(words.queued + u": " + targetPath));
  const std::uint64_t total = Order().KnownSize();
  detailLine_->SetText(total > 0 ? ToQString(ProgressText(0, total, words.of)) : QString());
  progress_->setValue(0);
  ShowButtons();
  show();
}

void DownloadRowWidget::CreateEnded(QWidget* parent, const QRect& rect, int id, bool failed,
                                    const std::u16string& result, const std::u16string& status,
                                    const std::u16string& detail) {
  PlaceWithoutWorker(parent, rect, id);
  fromHistory_ = true;
  job_.StartEnded(failed, result);
  statusLine_->SetText(ToQString(status));
  detailLine_->SetText(ToQString(detail));
  progress_->setValue(failed ? 0 : 100);
  finishReported = true;
  finishedShown_ = true;
  ShowButtons();
  show();
}

void DownloadRowWidget::HoldQueued() {
  if (!job_.Queued()) return;
  job_.Hold();
  statusLine_->SetText(ToQString(words.paused + u": " + targetPath));
  ShowButtons();
  emit paused();
}

void DownloadRowWidget::Enqueue() {
  if (!job_.CanResume()) return;
  job_.Enqueue();
  statusLine_->SetText(ToQString(words.queued + u": " + targetPath));
  ShowButtons();
}

void DownloadRowWidget::SetSpeedLimit(std::uint64_t bytesPerSecond) {
  speedLimit_ = bytesPerSecond;
  ProcessRateLimit().SetGroupRate(rateGroup_, bytesPerSecond);
}

bool DownloadRowWidget::Started(bool started) {
  finishedShown_ = false;
  cancelButton_->show();
  ShowButtons();
  return started;
}

void DownloadRowWidget::ShowButtons() {
  if (!cancelButton_) return;
  const State state = CurrentState();
  const bool running = state == State::Running;
  const bool done = state == State::Done;
  const bool hasResult = !ResultPath().empty();
  const bool keptOriginal = hasResult && (state == State::Failed || state == State::Cancelled);
  pauseButton_->setVisible(running && !job_.TransferOver() && job_.WorkerStarted());
  resumeButton_->setVisible(state == State::Paused);
  resumeButton_->setToolTip(job_.Queued() ? startNowTip_ : resumeTip_);
  openButton_->setVisible(done && hasResult);
  folderButton_->setVisible((done && hasResult) || keptOriginal);
  retryButton_->setVisible(state == State::Failed && LastOutcome().retryable);
  // A failure that kept a file and can be tried again (a file that failed
  // its checksum) shows both: the folder steps aside, left of Retry.
  folderButton_->move(width() - (!retryButton_->isHidden() && !folderButton_->isHidden() ? 50 : 25),
                      folderButton_->y());
  // While running the worker decides (the design's hidden Cancel after the
  // transfer, shown again for a conversion).
  if (state == State::Paused) cancelButton_->show();
  if (state != State::Running && state != State::Paused) cancelButton_->hide();
}

void DownloadRowWidget::Pause() { job_.Pause(); }

bool DownloadRowWidget::Resume() { return job_.CanResume() && Started(job_.Resume(g_workerStarter.load())); }

bool DownloadRowWidget::Retry() {
  if (!job_.CanRetry()) return false;
  // A new try starts with a clean slate of texts.
  fromHistory_ = false;
  detailLine_->SetText(QString());
  progress_->setValue(0);
  return Started(job_.Retry(g_workerStarter.load()));
}

void DownloadRowWidget::CancelStopped() {
  if (!job_.CanCancelStopped()) return;
  if (job_.CancelStopped()) {
    // As a cancelled transfer ends: recorded, the row says so and is done.
    settings::ReportError(transfer::kEAbort, settings::errors::kTransferFailed);
    statusLine_->SetText(ToQString(words.cancelled + u": " + targetPath));
    appliedStatus_.push_back(statusLine_->Text());
    finishReported = true;
    finishedShown_ = true;
    ShowButtons();
    emit resumeStateChanged();
    emit finished();
    return;
  }
  ShowButtons();
  emit resumeStateChanged();
}

void DownloadRowWidget::OpenResult() {
  if (ResultPath().empty()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(ToQString(ResultPath())));
}

void DownloadRowWidget::ShowResultInFolder() {
  if (ResultPath().empty()) return;
  const QString file = ToQString(ResultPath());
  // File managers that take it select the file in its folder; elsewhere the
  // folder itself opens.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

QStringList DownloadRowWidget::VisibleButtons() const {
  QStringList names;
  for (QPushButton* button : {pauseButton_, resumeButton_, openButton_, cancelButton_, folderButton_,
                              retryButton_}) {
    if (button && !button->isHidden()) names << button->objectName();
  }
  return names;
}

void DownloadRowWidget::OnCancelButton() {
  if (WorkerRunning()) {
    job_.Cancel();
  } else {
    CancelStopped();
  }
}

void DownloadRowWidget::SetBackground(const QColor& colour) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, colour);
  setPalette(palette);
  setAutoFillBackground(true);
}

void DownloadRowWidget::Detach() {
  barAlive_ = false;
  stop.Stop();
  setParent(nullptr);
  hide();
}

DownloadRowWidget::WorkerStarter DownloadRowWidget::SetWorkerStarter(WorkerStarter starter) {
  return g_workerStarter.exchange(starter ? starter : &Download::Start);
}

QString DownloadRowWidget::StatusText() const { return statusLine_ ? statusLine_->Text() : QString(); }
QString DownloadRowWidget::StatusDisplayed() const { return statusLine_ ? statusLine_->DisplayedText() : QString(); }
QString DownloadRowWidget::DetailText() const { return detailLine_ ? detailLine_->Text() : QString(); }
int DownloadRowWidget::BarPosition() const { return progress_ ? progress_->value() : 0; }
QColor DownloadRowWidget::BarColour() const {
  return progress_ ? progress_->palette().color(QPalette::Highlight) : QColor();
}
bool DownloadRowWidget::CancelShown() const { return cancelButton_ && !cancelButton_->isHidden(); }

namespace {

const QMetaMethod& UpdatePostedMethod() {
  static const QMetaMethod method = DownloadRowWidget::staticMetaObject.method(
      DownloadRowWidget::staticMetaObject.indexOfMethod("OnUpdatePosted()"));
  return method;
}

}  // namespace

// The flush is posted by meta-method so that everything the hand-over
// allocates, and frees, stays inside Qt. A member-pointer invokeMethod builds
// a slot object here on the worker, and emitting a signal here lets Qt free
// the row's disconnected connections on the worker; both are sound, but Qt's
// locks are invisible to ThreadSanitizer, which then reports them as races.
template <typename F>
void DownloadRowWidget::Post(F&& record) {
  std::lock_guard<std::mutex> lock(pendingLock_);
  record(pending_);
  if (flushPosted_) return;
  flushPosted_ = true;
  UpdatePostedMethod().invoke(this, Qt::QueuedConnection);
}

void DownloadRowWidget::SetStatusText(const std::u16string& text) {
  Post([&](Pending& p) { p.ordered.push_back({OpKind::Status, text}); });
}

void DownloadRowWidget::SetDetailText(const std::u16string& text) {
  Post([&](Pending& p) { p.detail = text; });
}

void DownloadRowWidget::SetBarPosition(int position) {
  Post([&](Pending& p) { p.bar = position; });
}

void DownloadRowWidget::SetBarColour(std::uint32_t rgb) {
  Post([&](Pending& p) { p.ordered.push_back({OpKind::Colour, {}, rgb}); });
}

void DownloadRowWidget::HideCancel() {
  Post([](Pending& p) { p.ordered.push_back({OpKind::HideCancel, {}}); });
}

void DownloadRowWidget::OnPhase(transfer::DownloadPhase phase) {
  TextRow::OnPhase(phase);
  // A stream's mux begins while Cancel stays: the transfer is over all the
  // same, and a pause would no longer apply.
  if (phase == transfer::DownloadPhase::Converting) {
    Post([](Pending& p) { p.ordered.push_back({OpKind::TransferOver, {}}); });
  }
}

void DownloadRowWidget::ShowCancel() {
  Post([](Pending& p) { p.ordered.push_back({OpKind::ShowCancel, {}}); });
}

void DownloadRowWidget::ShowLive() {
  Post([](Pending& p) { p.ordered.push_back({OpKind::Live, {}}); });
}

void DownloadRowWidget::NotifyPaused() {
  Post([](Pending& p) { p.ordered.push_back({OpKind::Paused, {}}); });
}

void DownloadRowWidget::SetResultPath(const std::u16string& path) {
  Post([&](Pending& p) { p.ordered.push_back({OpKind::Result, path}); });
}

void DownloadRowWidget::OnResumeState(const ResumeState& state) {
  Post([&](Pending& p) { p.resume = state; });
}

void DownloadRowWidget::NotifyFinished(const Outcome& outcome) {
  Post([&](Pending& p) {
    p.outcome = outcome;
    p.ordered.push_back({OpKind::Finished, {}});
  });
}

bool DownloadRowWidget::FlushPending() const {
  std::lock_guard<std::mutex> lock(pendingLock_);
  return flushPosted_;
}

void DownloadRowWidget::OnUpdatePosted() {
  const qint64 since = sinceFlush_.elapsed();
  if (since >= kFlushIntervalMs) {
    Flush();
  } else if (!flushTimer_.isActive()) {
    flushTimer_.start(static_cast<int>(kFlushIntervalMs - since));
  }
}

void DownloadRowWidget::Flush() {
  Pending taken;
  {
    std::lock_guard<std::mutex> lock(pendingLock_);
    std::swap(taken, pending_);
    flushPosted_ = false;
  }
  sinceFlush_.restart();
  if (!progress_) return;  // not created: nothing can have been posted

  // Each property ends at its last value whatever the interleaving, so the
  // ordered changes go first and the coalesced ones after them; the notice
  // comes last, once the row shows everything the worker said.
  bool finishedNow = false;
  bool pausedNow = false;
  bool transferOverNow = false;
  const bool resumeChanged = taken.resume.has_value();
  if (taken.resume) job_.ApplyResumeState(std::move(*taken.resume));
  for (const Op& op : taken.ordered) {
    switch (op.kind) {
      case OpKind::Status:
        statusLine_->SetText(ToQString(op.text));
        appliedStatus_.push_back(statusLine_->Text());
        break;
      case OpKind::Colour: {
        QPalette palette = progress_->palette();
        palette.setColor(QPalette::Highlight, FromRgb(op.value));
        progress_->setPalette(palette);
        break;
      }
      case OpKind::HideCancel:
        cancelButton_->hide();
        // The transfer is over: a pause no longer applies.
        transferOverNow = transferOverNow || !job_.TransferOver();
        job_.ApplyTransferOver();
        pauseButton_->hide();
        break;
      case OpKind::TransferOver:
        transferOverNow = transferOverNow || !job_.TransferOver();
        job_.ApplyTransferOver();
        pauseButton_->hide();
        break;
      case OpKind::Live:
        job_.ApplyLive();
        pauseButton_->setToolTip(stopRecording_);
        pauseButton_->setAccessibleName(stopRecording_);
        break;
      case OpKind::ShowCancel:
        cancelButton_->show();
        break;
      case OpKind::Finished:
        finishedNow = true;
        break;
      case OpKind::Paused:
        pausedNow = true;
        break;
      case OpKind::Result:
        job_.ApplyResultPath(op.text);
        break;
    }
  }
  if (taken.detail) detailLine_->SetText(ToQString(*taken.detail));
  if (taken.bar) progress_->setValue(std::clamp(*taken.bar, 0, 100));
  if (resumeChanged) emit resumeStateChanged();
  if (transferOverNow) emit transferOver();
  if (pausedNow) {
    job_.ApplyPaused();
    ShowButtons();
    emit paused();
  }
  if (finishedNow) {
    if (taken.outcome) job_.ApplyFinished(*taken.outcome);
    finishedShown_ = true;
    ShowButtons();
    emit finished();
  }
}

}  // namespace manager
