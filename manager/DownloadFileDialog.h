// DownloadFileDialog: the manager window. One row per download in a
// scrolling list; the first download comes from the constructor, later ones
// from hand-off records (OnHandoffRecord). It asks before closing while a download
// runs, and closes by itself when the last one finishes and "Close when
// finished" is checked.
//
// Records come from senders (one per connection of a later start). Each
// sender assembles a download of its own, starting from the dialog's first
// pending values (the first download's, without its temporary file, as the
// design's one pending download starts) and never cleared: the records it
// sent replace values one by one, and each of its commits adds a row from
// what it holds then. Records of one sender never change another's download.
//
// Calling sequence (UI thread): construct (the first row's worker starts at
// once), exec(), delete, then WaitForDetachedWorkers() before the process
// ends.
//
// Unfinished downloads: every row that is not done is written to the
// dialog's journal (DownloadJournal.h) when it is added, pauses, finishes, and
// at most every 2 s while its bytes arrive. RestoreUnfinished() adds what
// earlier runs left as paused rows. When the dialog ends, running transfers
// pause (they come back on the next start), running conversions stop (their
// download kept beside the target), and the journal keeps the paused rows;
// a failed row's bytes and every other row's temporary files go.
//
// While the window is minimised or behind others, a row that ends (done or
// failed) is announced as a desktop notification (DesktopNotifier.h).
//
// Lifetime: the dialog never deletes a row whose worker still runs. Its
// destructor stops the rows as above and waits (taking their reports) for
// their workers, which end within seconds; one that does not is handed to
// WaitForDetachedWorkers, which deletes the row and its temporary file once
// its worker has made its last access.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QRect>
#include <QString>
#include <QTimer>

#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "manager/DownloadHistory.h"
#include "manager/DownloadJournal.h"
#include "manager/ManagerSettings.h"
#include "handoff/DownloadAssembler.h"
#include "handoff/HandoffRecords.h"

class QAction;
class QCheckBox;
class QMenu;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace manager {

class ScrollWindow;
class DownloadRowWidget;
class SettingsDialog;

class DownloadFileDialog : public QDialog {
  Q_OBJECT

 public:
  // The first download; one with an empty url makes a dialog without a first
  // download (rows come from RestoreUnfinished and hand-offs).
  explicit DownloadFileDialog(transfer::DownloadOrder first, bool autoclose = false, QWidget* parent = nullptr);
  ~DownloadFileDialog() override;  // stops rows; never deletes a row whose worker still runs

  // One hand-off record of sender (its kind and payload bytes). The records
  // go through the dialog's assembler (handoff/DownloadAssembler.h), which
  // starts each sender from the first download's values; a commit adds a row
  // for the download they make and brings the dialog forward, as a show
  // record (handoff::kRecordShow) alone does: out of its minimised state,
  // raised and active, an open close question or settings window still in
  // front of it. Never fails, never crashes on any byte string; unknown kinds
  // are ignored.
  void OnHandoffRecord(handoff::HandoffSender sender, std::uint32_t kind, const QByteArray& payload);
  // The same for the one sender of the design (sender 0).
  void OnHandoffRecord(std::uint32_t kind, const QByteArray& payload) { OnHandoffRecord(0, kind, payload); }
  // The sender sends nothing more: its pending values go.
  void OnSenderGone(handoff::HandoffSender sender);

  // Adds the downloads that earlier runs left unfinished (journals whose
  // process is gone) as paused rows, below the rows there are, and takes
  // their journals over. Returns how many rows it added.
  int RestoreUnfinished();
  // RestoreUnfinished() found downloads it could not show again and tells
  // the user where what was known of them is kept (a message over the
  // window, which therefore has something to show even without rows).
  bool KeptAsideShown() const { return keptAsideShown_; }
  // This dialog's journal, for tests.
  const DownloadJournal& Journal() const { return journal_; }

  // A download of this window's own (the New download question): a row
  // like a handed-over one's, queued when the queue is full.
  void AddDownload(const transfer::DownloadOrder& download);
  // What New download (its button, Ctrl+N) runs: the window's owner asks
  // for the address and where to save, then calls AddDownload. Unset, the
  // button is not shown.
  void SetNewDownloadHandler(std::function<void()> handler);
  void NewDownload();

  // The queue: at most size transfers run at once (a conversion does not
  // count); rows added beyond wait as "Queued", in the list's order, and
  // start as others end, pause or go on to convert. A paused row leaves the
  // queue; its Resume waits for a turn when the queue is full. Start now
  // starts a queued row at once, past the others (and past the size, until
  // one ends). 1..20, default 3.
  void SetQueueSize(int size);
  int QueueSize() const { return queueSize_; }
  int TransfersRunning() const;
  void StartNow(DownloadRowWidget* row);
  // Moves a queued row one place up (step -1) or down (+1) among the
  // queued rows; false when it cannot move.
  bool MoveQueued(DownloadRowWidget* row, int step);
  // The limit all rows share, in bytes per second (0: none).
  void SetSpeedLimit(std::uint64_t bytesPerSecond);

  // The history (DownloadHistory.h): rows that ended in earlier runs, below
  // the others. Returns how many it added. Rows that end are added to it.
  int RestoreHistory();
  // Takes every ended row out of the window (but a failure that keeps its
  // bytes) and forgets the history.
  void ClearFinished();
  // The history's file, for tests (default: the data folder's).
  void SetHistoryPath(std::u16string path);

  // Opens the settings window and applies what it changed (queue, limit,
  // notifications).
  void OpenSettings();

  // A row's menu (Start now, Pause, Move up/down for a queued row; its speed
  // limit), for its right click and tests; the caller shows or deletes it.
  QMenu* RowMenu(DownloadRowWidget* row);

  // Rows in the order they were added, for tests and pictures.
  int RowCount() const { return static_cast<int>(rows_.size()); }
  manager::DownloadRowWidget* Row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }
  ScrollWindow* Host() const { return host_; }
  QPushButton* CloseButton() const { return closeButton_; }
  QCheckBox* CloseWhenFinished() const { return autoCloseBox_; }

  // The close question's English text (MANAGER_EXIT_QUESTION's fallback).
  static const char* CloseQuestion();

 public slots:
  // Escape, the Close button and the window's close box all land here.
  void reject() override;

 private:
  void BuildWindow();
  void BuildMenus();
  void ApplySettings(const SettingsValues& values);
  void BringForward();
  // Places every row: live ones in rows_ order, then the history's.
  void Relayout();
  void PumpQueue();
  void OnStartRequest(DownloadRowWidget* row);
  void RemoveRows(const std::vector<DownloadRowWidget*>& gone);
  void Remember(DownloadRowWidget* row);
  void AskRowSpeedLimit(DownloadRowWidget* row);
  // A new row below the others, in rows_ and tracked under journalId when
  // create (Create, which starts the worker, or CreatePaused) makes its
  // window at its place.
  manager::DownloadRowWidget* AddRowWith(const transfer::DownloadOrder& download, std::u16string journalId,
                                      const std::function<void(manager::DownloadRowWidget*, const QRect&, int)>& create);
  void AddRow(const transfer::DownloadOrder& download);
  // Keeps the journal of a row in rows_ up to date from now on. A row whose
  // worker starts is written to the journal before it starts: a start killed
  // once the worker has made a file still names that file (and the download).
  void Track(manager::DownloadRowWidget* row, std::u16string journalId);
  void OnRowFinished(manager::DownloadRowWidget* row);
  void Announce(manager::DownloadRowWidget* row);
  void WriteJournal();
  void ShowKeptAside();
  // Ends every row as the dialog's end does (see above) and waits for them.
  void WindDown();
  void OnCloseRequest();
  void OnMinimize();
  void OnDownloadFinished();
  bool AllFinished() const;
  QRect MapDialogRect(int x, int y, int w, int h) const;

  // The first download, from the constructor.
  transfer::DownloadOrder first_;
  bool autoclose_ = false;
  // Each sender's records into downloads; every sender starts from the first
  // download's values (less its temporary file and flags), as the design's
  // single window kept its fields.
  handoff::DownloadAssembler assembler_;
  // The close question while it is open.
  QPointer<QMessageBox> question_;

  std::vector<manager::DownloadRowWidget*> rows_;
  ScrollWindow* host_ = nullptr;
  QRect hostClient_;
  QPushButton* closeButton_ = nullptr;
  QPushButton* minimizeButton_ = nullptr;
  DownloadJournal journal_;
  std::map<const manager::DownloadRowWidget*, std::u16string> journalIds_;
  QTimer journalTimer_;
  // The unfinished files the last journal written names.
  std::set<std::u16string> journaledParts_;
  QString notifyDone_;
  QString notifyFailed_;
  QString keptAsideText_;
  bool keptAsideShown_ = false;
  QCheckBox* autoCloseBox_ = nullptr;
  QToolButton* addButton_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* newAction_ = nullptr;
  std::function<void()> newDownload_;
  // New download's question is open; the last row ended meanwhile.
  bool asking_ = false;
  bool closeDeferred_ = false;
  QPointer<SettingsDialog> settingsWindow_;
  int queueSize_ = 3;
  bool notifications_ = true;
  std::u16string historyPath_ = DownloadHistory::DefaultPath();
  // Words of the menus.
  QString startNowText_, pauseText_, moveUpText_, moveDownText_, rowLimitText_, rowLimitQuestion_;
  QString closeText_;
  QString closeQuestion_;
  QString yesText_;
  QString noText_;
  int baseX_ = 6;
  int baseY_ = 13;
};

// Called after the dialog has ended and been destroyed, before the process
// exits: waits until every worker that was still running (e.g. a converter)
// has finished, then deletes those rows and their temporary files. Returns at
// once when nothing runs. UI thread.
void WaitForDetachedWorkers();


}  // namespace manager
