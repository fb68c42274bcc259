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

DownloadRowWidget::DownloadRowWidget(transfer::DownloadSpec spec, int rowIndex)
    : m_stopEventName(platform::Format("stopevent%d", rowIndex)),
      m_job(std::move(spec), *this, &LoadTransferOptions) {
  m_targetPath = Spec().targetPath;
  m_flushTimer.setSingleShot(true);
  m_flushTimer.setTimerType(Qt::PreciseTimer);
  connect(&m_flushTimer, &QTimer::timeout, this, &DownloadRowWidget::Flush);
  m_sinceFlush.start();
}

DownloadRowWidget::~DownloadRowWidget() {
  // As the window's destruction does in OnDestroy. The owner deletes a row
  // only once its worker is gone, so no worker is left to see it.
  m_barAlive = false;
  m_stopEvent.Set();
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

  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("progress"));
  m_progress->setProperty("id", kBarId);
  m_progress->setGeometry(0, 25, w - 55, 12);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  if (QStyle* plain = PlainBarStyle()) m_progress->setStyle(plain);
  m_progress->show();

  m_statusLine = new PathLine(this);
  m_statusLine->setObjectName(QStringLiteral("statusLine"));
  m_statusLine->setProperty("id", kStaticId);
  m_statusLine->setGeometry(0, 0, w, 20);
  m_statusLine->SetText(QStringLiteral("Loading"));
  m_statusLine->show();

  m_detailLine = new PathLine(this);
  m_detailLine->setObjectName(QStringLiteral("detailLine"));
  m_detailLine->setProperty("id", kStaticId);
  m_detailLine->setGeometry(0, 40, w, 20);
  m_detailLine->show();

  const QFont font = RowFont();
  m_statusLine->setFont(font);
  m_detailLine->setFont(font);

  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  const auto text = [dictionary](const char16_t* key, const char16_t* english) {
    return ToQString(dictionary->Lookup(key, english));
  };
  m_cancelButton = MakeButton("Cancel", nullptr, ToQString(dictionary->Lookup(u"GENERAL_CANCEL")), 1);
  m_cancelButton->setProperty("id", kCancelId);
  connect(m_cancelButton, &QPushButton::clicked, this, &DownloadRowWidget::OnCancelButton);
  m_pauseButton = MakeButton("Pause", "pause", text(u"MANAGER_BUTTON_PAUSE", u"Pause"), 0);
  connect(m_pauseButton, &QPushButton::clicked, this, &DownloadRowWidget::Pause);
  m_resumeButton = MakeButton("Resume", "resume", text(u"MANAGER_BUTTON_RESUME", u"Resume"), 0);
  connect(m_resumeButton, &QPushButton::clicked, this, [this] { Resume(); });
  m_openButton = MakeButton("Open", "open", text(u"MANAGER_BUTTON_OPEN", u"Open"), 0);
  connect(m_openButton, &QPushButton::clicked, this, &DownloadRowWidget::OpenResult);
  m_folderButton = MakeButton("ShowInFolder", "folder", text(u"MANAGER_BUTTON_SHOW_IN_FOLDER", u"Show in folder"), 1);
  connect(m_folderButton, &QPushButton::clicked, this, &DownloadRowWidget::ShowResultInFolder);
  m_retryButton = MakeButton("Retry", "retry", text(u"MANAGER_BUTTON_RETRY", u"Retry"), 1);
  connect(m_retryButton, &QPushButton::clicked, this, [this] { Retry(); });

  // Here, on the UI thread: the worker's thread only composes from them.
  m_words = LookupRowWords(dictionary, Spec().Converts());
}

void DownloadRowWidget::OnCreate() {
  MakeControls();
  const std::u16string first = Spec().Converts() ? m_words.downloadFileTemp + u": " + Spec().tempPath
                                                 : m_words.downloadFile + u": " + m_targetPath;
  m_statusLine->SetText(ToQString(first));
  m_barAlive = true;
  Started(m_job.Start(g_workerStarter.load()));
}

void DownloadRowWidget::CreatePaused(QWidget* parent, const QRect& rect, int id, const ResumeState& state) {
  setParent(parent);
  setObjectName(QStringLiteral("dlitem"));
  setProperty("id", id);
  setGeometry(rect);
  MakeControls();
  m_barAlive = true;
  m_job.StartPaused(state);
  const std::uint64_t onDisk = state.partOnDisk ? state.onDisk.Total() : 0;
  const std::uint64_t total = Spec().KnownSize() > 0 ? Spec().KnownSize() : state.size.value_or(0);
  m_statusLine->SetText(ToQString(m_words.paused + u": " + m_targetPath));
  m_detailLine->SetText(ToQString(ProgressText(onDisk, total, m_words.of)));
  m_progress->setValue(ProgressPercent(onDisk, total));
  ShowButtons();
  show();
}

bool DownloadRowWidget::Started(bool started) {
  m_finishedShown = false;
  m_cancelButton->show();
  ShowButtons();
  return started;
}

void DownloadRowWidget::ShowButtons() {
  if (!m_cancelButton) return;
  const State state = CurrentState();
  const bool running = state == State::Running;
  const bool done = state == State::Done;
  const bool hasResult = !ResultPath().empty();
  const bool keptOriginal = hasResult && (state == State::Failed || state == State::Cancelled);
  m_pauseButton->setVisible(running && !m_job.TransferOver() && m_job.WorkerStarted());
  m_resumeButton->setVisible(state == State::Paused);
  m_openButton->setVisible(done && hasResult);
  m_folderButton->setVisible((done && hasResult) || keptOriginal);
  m_retryButton->setVisible(state == State::Failed && LastOutcome().retryable);
  // While running the worker decides (the design's hidden Cancel after the
  // transfer, shown again for a conversion).
  if (state == State::Paused) m_cancelButton->show();
  if (state != State::Running && state != State::Paused) m_cancelButton->hide();
}

void DownloadRowWidget::Pause() { m_job.Pause(); }

bool DownloadRowWidget::Resume() { return m_job.CanResume() && Started(m_job.Resume(g_workerStarter.load())); }

bool DownloadRowWidget::Retry() {
  if (!m_job.CanRetry()) return false;
  // A new try starts with a clean slate of texts.
  m_detailLine->SetText(QString());
  m_progress->setValue(0);
  return Started(m_job.Retry(g_workerStarter.load()));
}

void DownloadRowWidget::CancelStopped() {
  if (!m_job.CanCancelStopped()) return;
  if (m_job.CancelStopped()) {
    // As a cancelled transfer ends: recorded, the row says so and is done.
    settings::ReportError(transfer::kEAbort, settings::errors::kTransferFailed);
    m_statusLine->SetText(ToQString(m_words.cancelled + u": " + m_targetPath));
    m_appliedStatus.push_back(m_statusLine->Text());
    m_finished = true;
    m_finishedShown = true;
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
  for (QPushButton* button : {m_pauseButton, m_resumeButton, m_openButton, m_cancelButton, m_folderButton,
                              m_retryButton}) {
    if (button && !button->isHidden()) names << button->objectName();
  }
  return names;
}

void DownloadRowWidget::OnCancelButton() {
  if (WorkerRunning()) {
    m_job.Cancel();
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
  m_barAlive = false;
  m_stopEvent.Set();
  setParent(nullptr);
  hide();
}

DownloadRowWidget::WorkerStarter DownloadRowWidget::SetWorkerStarter(WorkerStarter starter) {
  return g_workerStarter.exchange(starter ? starter : &Download::Start);
}

QString DownloadRowWidget::StatusText() const { return m_statusLine ? m_statusLine->Text() : QString(); }
QString DownloadRowWidget::StatusDisplayed() const { return m_statusLine ? m_statusLine->DisplayedText() : QString(); }
QString DownloadRowWidget::DetailText() const { return m_detailLine ? m_detailLine->Text() : QString(); }
int DownloadRowWidget::BarPosition() const { return m_progress ? m_progress->value() : 0; }
QColor DownloadRowWidget::BarColour() const {
  return m_progress ? m_progress->palette().color(QPalette::Highlight) : QColor();
}
bool DownloadRowWidget::CancelShown() const { return m_cancelButton && !m_cancelButton->isHidden(); }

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
  std::lock_guard<std::mutex> lock(m_pendingLock);
  record(m_pending);
  if (m_flushPosted) return;
  m_flushPosted = true;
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

void DownloadRowWidget::ShowCancel() {
  Post([](Pending& p) { p.ordered.push_back({OpKind::ShowCancel, {}}); });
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
  std::lock_guard<std::mutex> lock(m_pendingLock);
  return m_flushPosted;
}

void DownloadRowWidget::OnUpdatePosted() {
  const qint64 since = m_sinceFlush.elapsed();
  if (since >= kFlushIntervalMs) {
    Flush();
  } else if (!m_flushTimer.isActive()) {
    m_flushTimer.start(static_cast<int>(kFlushIntervalMs - since));
  }
}

void DownloadRowWidget::Flush() {
  Pending taken;
  {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    std::swap(taken, m_pending);
    m_flushPosted = false;
  }
  m_sinceFlush.restart();
  if (!m_progress) return;  // not created: nothing can have been posted

  // Each property ends at its last value whatever the interleaving, so the
  // ordered changes go first and the coalesced ones after them; the notice
  // comes last, once the row shows everything the worker said.
  bool finishedNow = false;
  bool pausedNow = false;
  const bool resumeChanged = taken.resume.has_value();
  if (taken.resume) m_job.ApplyResumeState(std::move(*taken.resume));
  for (const Op& op : taken.ordered) {
    switch (op.kind) {
      case OpKind::Status:
        m_statusLine->SetText(ToQString(op.text));
        m_appliedStatus.push_back(m_statusLine->Text());
        break;
      case OpKind::Colour: {
        QPalette palette = m_progress->palette();
        palette.setColor(QPalette::Highlight, FromRgb(op.value));
        m_progress->setPalette(palette);
        break;
      }
      case OpKind::HideCancel:
        m_cancelButton->hide();
        // The transfer is over: a pause no longer applies.
        m_job.ApplyTransferOver();
        m_pauseButton->hide();
        break;
      case OpKind::ShowCancel:
        m_cancelButton->show();
        break;
      case OpKind::Finished:
        finishedNow = true;
        break;
      case OpKind::Paused:
        pausedNow = true;
        break;
      case OpKind::Result:
        m_job.ApplyResultPath(op.text);
        break;
    }
  }
  if (taken.detail) m_detailLine->SetText(ToQString(*taken.detail));
  if (taken.bar) m_progress->setValue(std::clamp(*taken.bar, 0, 100));
  if (resumeChanged) emit resumeStateChanged();
  if (pausedNow) {
    m_job.ApplyPaused();
    ShowButtons();
    emit paused();
  }
  if (finishedNow) {
    if (taken.outcome) m_job.ApplyFinished(*taken.outcome);
    m_finishedShown = true;
    ShowButtons();
    emit finished();
  }
}

}  // namespace manager
