// DownloadRowWidget: the row that shows one download in the manager dialog, with
// its two text lines, its progress bar and its buttons. Creating the row's
// window (Create) starts the download's worker at once; CreatePaused() makes
// a row for an unfinished download of an earlier run, waiting for Resume.
//
// Buttons, two slots at the right (20 x 30 each, the right one where the
// design's Cancel stands):
//   downloading        Pause, Cancel (a stream's segments too; a live
//                      stream's Pause reads "Stop recording" and finishes
//                      the recording: the row ends done with the file)
//   paused             Resume, Cancel
//   converting         -, Cancel
//   done               Open, Show in folder
//   failed             -, Retry (a transfer; it continues from what is on
//                      disk) or Show in folder (a conversion: the kept
//                      original)
//   cancelled          -, Show in folder when a conversion kept the original
// Pause stops the worker but keeps the unfinished file and the last state
// the worker reported (ResumeState); Resume and Retry start a new worker from
// it. A paused row counts as unfinished (IsFinished false). Cancel on a row
// without a worker (paused, or failed with its unfinished file) removes the
// unfinished file and finishes the row as cancelled.
//
// Calling sequence (UI thread): construct, Create() as a child of the
// scrolling list, SetBackground(); IsFinished() on every finished() signal and
// before closing. Delete the row only when WorkerRunning() is false; a row
// whose worker still runs is Detach()ed and deleted once it has stopped.
//
// Threads: the worker calls the TextRow methods on its own thread. They
// never touch a widget and never wait for the UI thread: they leave their
// update in the row's pending state under a short lock and post one queued
// flush while none is pending. The detail text and the bar position are
// coalesced (only the latest counts); status texts, the bar colour, the
// hidden Cancel and the finished notice are queued in order and never dropped.
// A flush applies everything at most about once a frame and emits finished()
// last, so the row already shows the worker's last word when the dialog hears
// of it.
#pragma once

#include <QColor>
#include <QStringList>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/RowTexts.h"
#include "transfer/DownloadJob.h"
#include "transfer/DownloadOrder.h"
#include "transfer/Outcome.h"
#include "transfer/ResumeState.h"

class QProgressBar;
class QPushButton;

namespace transfer {
struct DownloadThreadParams;
}

namespace manager {

using transfer::ResumeState;

// Core text to Qt text, at the edge of the window code.
inline QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A one-line text that gives way in the middle of a path: the text before the
// last '/' is cut at its end and "..." stands in its place, so the file name
// stays visible; only a file name that is wider than the line itself loses
// its beginning. What stands before the path ("Downloading: ", a failure and
// its reason) never gives way to it: the path is elided in the room that is
// left, and only a status wider than the whole line is cut, at its end.
// The text is drawn as it stands (no markup, no mnemonics).
class PathLine : public QWidget {
 public:
  explicit PathLine(QWidget* parent);
  void SetText(const QString& text);
  const QString& Text() const { return text_; }
  // What the line shows at its current width and font.
  QString DisplayedText() const;
  static QString ElidePath(const QString& text, const QFontMetrics& metrics, int width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class DownloadRowWidget : public QWidget, public TextRow {
  Q_OBJECT

 public:
  // rowIndex: the number of rows the dialog held before this one.
  DownloadRowWidget(transfer::DownloadOrder order, int rowIndex);
  // Signals the stop event. Never while WorkerRunning().
  ~DownloadRowWidget() override;

  // Makes the row a child window of parent at rect (width 395 in the
  // dialog) with object name "dlitem" and the property "id", shows it and
  // runs OnCreate: the controls, the first texts and the worker.
  void Create(QWidget* parent, const QRect& rect, int id);
  // Like Create() for a download that an earlier run left unfinished: the
  // controls and the paused texts ("Paused: target", the amount on disk, its
  // share on the bar), Resume and Cancel; no worker until Resume().
  void CreatePaused(QWidget* parent, const QRect& rect, int id, const ResumeState& state);
  // Like Create() for a download that waits for its turn in the window's
  // queue: "Queued: target", Start now and Cancel; no worker until Resume().
  void CreateQueued(QWidget* parent, const QRect& rect, int id);
  // A download an earlier run ended, from the history: the texts it ended
  // with, Open and Show in folder when done, Retry (from nothing) when it
  // failed. Finished at once, without a worker.
  void CreateEnded(QWidget* parent, const QRect& rect, int id, bool failed, const std::u16string& result,
                   const std::u16string& status, const std::u16string& detail);
  // Came from the history (until a Retry starts it again).
  bool FromHistory() const { return fromHistory_; }

  // The window's queue (see DownloadJob::StartQueued). Queued(): the row
  // waits for its turn; HoldQueued() takes it out of the queue, paused;
  // Enqueue() puts a paused row back in, to start when its turn comes.
  bool Queued() const { return job_.Queued(); }
  void HoldQueued();
  void Enqueue();
  // Who decides whether the Resume (or Start now) button starts the worker
  // at once: the window, which keeps a few transfers at a time. Unset, the
  // button resumes.
  void SetStartGate(std::function<void(DownloadRowWidget*)> gate) { startGate_ = std::move(gate); }
  // This download's own speed limit in bytes per second (0: none), within
  // the window's shared limit; a running transfer follows it at once.
  void SetSpeedLimit(std::uint64_t bytesPerSecond);
  std::uint64_t SpeedLimit() const { return speedLimit_; }

  // The buttons' actions, for the dialog and tests. Pause() only while the
  // transfer runs; Resume() only while paused, Retry() only while a failed
  // transfer can be tried again (both start a new worker and return whether
  // they did); CancelStopped() only while no worker runs and the row is not
  // finished (paused) or failed with its unfinished file kept. Each does
  // nothing otherwise.
  void Pause();
  bool Resume();
  bool Retry();
  void CancelStopped();
  // The result with the desktop's default application; its folder (with the
  // file selected where the file manager can).
  void OpenResult();
  void ShowResultInFolder();

  using State = transfer::DownloadJob::State;
  // The transfer runs and Pause() would stop it.
  bool CanPause() const { return job_.CanPause(); }
  // Updates are posted and not applied yet; FlushNow() applies them at once
  // (for a dialog that ends and will not run its event loop again).
  bool FlushPending() const;
  void FlushNow() { Flush(); }

  State CurrentState() const { return job_.CurrentState(); }
  bool IsPaused() const { return CurrentState() == State::Paused; }
  // What the worker last reported about the unfinished download, if anything.
  const std::optional<ResumeState>& LastResumeState() const { return job_.LastResumeState(); }
  // The file that holds the result (or a failed conversion's kept original).
  const std::u16string& ResultPath() const { return job_.ResultPath(); }
  // The unfinished file the row keeps for later (paused, or failed and
  // retryable), else empty.
  std::u16string KeptUnfinishedFile() const { return job_.KeptUnfinishedFile(); }
  // Every file of it to remove (a stream keeps one per track).
  std::vector<std::u16string> KeptUnfinishedFiles() const { return job_.KeptUnfinishedFiles(); }
  // Visible buttons by object name, left to right, for tests and pictures.
  QStringList VisibleButtons() const;

  // The download as the row was made with it.
  const transfer::DownloadOrder& Order() const { return job_.Order(); }
  // The download the row draws (its state, its last report, its outcome);
  // the dialog's journal is written from its snapshots.
  const transfer::DownloadJob& Job() const { return job_; }

  static int GetItemHeight() { return 70; }
  // The worker has finished and the row shows its final texts: the flush
  // that carried the finished notice has been applied. Asked on the UI
  // thread, it never runs ahead of what the user sees (finishReported, the
  // worker's own flag, is set a flush earlier).
  bool IsFinished() const { return finishedShown_; }
  // Finished, and the worker's outcome was a failure (a cancel is none).
  bool Failed() const { return finishedShown_ && CurrentState() == State::Failed; }
  // The worker's last outcome, once IsFinished().
  const transfer::Outcome& LastOutcome() const { return job_.LastOutcome(); }
  // A worker was started and has not yet made its last access to the row.
  // A row whose thread could not be created never finishes, yet nothing
  // runs on it.
  bool WorkerRunning() const { return job_.WorkerRunning(); }
  // The row's background (the dialog sets the button-face colour).
  void SetBackground(const QColor& colour);
  // Takes the row out of its window (hidden, no parent) so the dialog can
  // go while the worker ends; signals the stop event. The texts it still
  // gets are no longer shown.
  void Detach();

  // "stopevent<row index>", the name the stop event carries in the design.
  const std::u16string& StopEventName() const { return stopEventName_; }

  // What the row shows, for the dialog's tests and pictures.
  QString StatusText() const;
  QString StatusDisplayed() const;
  QString DetailText() const;
  int BarPosition() const;
  QColor BarColour() const;
  bool CancelShown() const;
  // Every status text applied, in order (a handful per row), for tests that
  // check that none was lost or reordered.
  const std::vector<QString>& AppliedStatusTexts() const { return appliedStatus_; }

  // Stands in for Download::Start; tests use it to see a thread that cannot
  // be created. Returns the previous starter.
  using WorkerStarter = bool (*)(transfer::DownloadThreadParams*);
  static WorkerStarter SetWorkerStarter(WorkerStarter starter);

  // TextRow, called on the worker thread.
  void OnPhase(transfer::DownloadPhase phase) override;
  void SetStatusText(const std::u16string& text) override;
  void SetDetailText(const std::u16string& text) override;
  void SetBarPosition(int position) override;
  void SetBarColour(std::uint32_t rgb) override;
  void HideCancel() override;
  void ShowCancel() override;
  bool BarExists() const override { return barAlive_; }
  void NotifyFinished(const transfer::Outcome& outcome) override;
  void NotifyPaused() override;
  void ShowLive() override;
  void SetResultPath(const std::u16string& path) override;
  void OnResumeState(const ResumeState& state) override;

 signals:
  // The worker has finished and the row shows its final texts.
  void finished();
  // The worker stopped for a pause (or a Cancel ended a row without one):
  // the row's state changed without a finish notice.
  void paused();
  // A new state of the unfinished download is known (LastResumeState); at
  // most every couple of seconds while bytes arrive.
  void resumeStateChanged();
  // The transfer is over (the worker goes on to convert, or ends): the
  // window's queue may start another.
  void transferOver();

 private:
  enum class OpKind { Status, Colour, HideCancel, ShowCancel, TransferOver, Live, Finished, Paused, Result };
  struct Op {
    OpKind kind;
    std::u16string text;
    std::uint32_t value = 0;
  };
  struct Pending {
    std::vector<Op> ordered;
    std::optional<std::u16string> detail;
    std::optional<int> bar;
    std::optional<ResumeState> resume;
    // What the Finished op brings.
    std::optional<transfer::Outcome> outcome;
  };

  void OnCreate();
  // The window and its controls of a row made without a worker (paused,
  // queued, from the history).
  void PlaceWithoutWorker(QWidget* parent, const QRect& rect, int id);
  void MakeControls();
  void OnCancelButton();
  // After the job started a worker (Create, Resume, Retry).
  bool Started(bool started);
  // Shows the buttons of the row's state.
  void ShowButtons();
  QPushButton* MakeButton(const char* name, const char* icon, const QString& tip, int slot);
  // Worker side: records under the lock, posts a flush when none is pending.
  template <typename F>
  void Post(F&& record);
  // Invoked queued by meta-method from the worker side (see Post).
  Q_INVOKABLE void OnUpdatePosted();
  void Flush();

  QProgressBar* progress_ = nullptr;
  PathLine* statusLine_ = nullptr;
  PathLine* detailLine_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* resumeButton_ = nullptr;
  QPushButton* openButton_ = nullptr;
  QPushButton* folderButton_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  // The Pause button's words for a live recording.
  QString stopRecording_;

  std::u16string stopEventName_;

  // The row's group in the process's shared limit; made before the job,
  // whose workers name it, and removed with the row (never while its worker
  // runs).
  std::uint64_t rateGroup_ = 0;
  std::uint64_t speedLimit_ = 0;
  bool fromHistory_ = false;
  std::function<void(DownloadRowWidget*)> startGate_;
  QString startNowTip_;
  QString resumeTip_;

  transfer::DownloadJob job_;
  bool finishedShown_ = false;
  std::atomic<bool> barAlive_{false};

  mutable std::mutex pendingLock_;
  Pending pending_;
  bool flushPosted_ = false;  // guarded by pendingLock_

  QTimer flushTimer_;
  QElapsedTimer sinceFlush_;
  std::vector<QString> appliedStatus_;
};

}  // namespace manager
