// One download's life as its owner sees it: the order, the state, what its
// last worker reported, its outcome, and the actions a user takes on it
// (start, pause, resume, retry, cancel). Qt-free; the manager's row widget
// draws a job, and the journal is written from job snapshots.
//
// Threads: every member is called on the owner's thread (the UI thread).
// The job's workers report to `events` on their own threads; the owner hands
// what they said back to the job on its thread (ApplyResumeState,
// ApplyTransferOver, ApplyLive, ApplyResultPath, ApplyPaused, ApplyFinished), in the
// order the worker said it. The stop signal, the pause request and the
// worker's last touch live on `events` (DownloadEvents).
//
// Lifetime: events must outlive every worker the job starts (their
// workerDone tells); the job itself is only touched on the owner's thread.
//
// States and actions:
//   Running    Pause() (while the transfer runs, a stream's segments too) ->
//              Paused once the worker has stopped; Cancel() -> Cancelled
//              once it has.
//   Paused     Resume() -> Running; CancelStopped() -> Cancelled (the
//              unfinished file removed).
//   Failed     Retry() (a retryable transfer) -> Running, continuing from
//              what is on disk; CancelStopped() drops the unfinished file.
//   Done, Cancelled: final.
// A live stream's recording (ApplyLive) is finished by Pause(): its worker
// muxes what it recorded and the job ends Done with the file, not Paused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transfer/Download.h"
#include "transfer/DownloadEvents.h"
#include "transfer/DownloadOrder.h"
#include "transfer/Outcome.h"
#include "transfer/ResumeState.h"
#include "transfer/TransferOptions.h"

namespace transfer {

class DownloadJob {
 public:
  enum class State { Running, Paused, Done, Failed, Cancelled };
  // Starts a worker on params (Download::Start, or a test's stand-in);
  // false when no thread could be made (params are then deleted).
  using WorkerStarter = bool (*)(DownloadThreadParams*);

  // loadOptions: where a worker takes its transfer options (see
  // DownloadThreadParams::loadOptions). A negative size counts as unknown.
  DownloadJob(DownloadOrder order, DownloadEvents& events, std::function<TransferOptions()> loadOptions);

  const DownloadOrder& Order() const { return order_; }
  State CurrentState() const { return state_; }

  // The first worker. False when its thread could not be made: the job then
  // stays Running with no worker (it never finishes, yet nothing runs on it).
  bool Start(WorkerStarter starter);
  // A job an earlier run left unfinished: Paused at state, no worker.
  void StartPaused(const ResumeState& state);
  // A job that waits for its turn (the owner runs a few at once): Paused
  // with nothing on disk and Queued() until Resume() starts it or Hold()
  // takes it out of the queue. It has never made a file, so CancelStopped()
  // removes nothing.
  void StartQueued();
  // A job an earlier run ended (the history): Done with its result, or
  // Failed, when a Retry starts it over from nothing.
  void StartEnded(bool failed, std::u16string resultPath);
  bool Queued() const { return queued_; }
  // A queued job stays paused but leaves the queue; a paused one joins it
  // (the owner's queue is full when the user asks it to resume).
  void Hold() { queued_ = false; }
  void Enqueue() {
    if (state_ == State::Paused && !WorkerRunning()) queued_ = true;
  }

  // The transfer runs and Pause() would stop it (a live recording: finish it).
  bool CanPause() const { return state_ == State::Running && WorkerRunning() && !transferOver_; }
  // Asks the running transfer to stop and keep what it has; a live
  // recording to finish.
  void Pause();
  // The worker records a live stream.
  bool Live() const { return live_; }
  // Signals the running worker to stop (a Cancel); it ends Cancelled.
  void Cancel();
  // Start a new worker from the last state; false when the job is not
  // Paused (Resume) or a retryable Failed (Retry), a worker still runs, or no
  // thread could be made.
  bool Resume(WorkerStarter starter);
  bool Retry(WorkerStarter starter);
  bool CanResume() const { return state_ == State::Paused && !WorkerRunning(); }
  bool CanRetry() const { return state_ == State::Failed && outcome_.retryable && !WorkerRunning(); }
  // Only while no worker runs and the job is Paused, or Failed with its
  // unfinished file kept: removes that file. A paused job ends Cancelled
  // (true: the caller says so and records it); a failed one stays Failed and
  // can no longer be retried.
  bool CancelStopped();
  bool CanCancelStopped() const {
    return !WorkerRunning() && (state_ == State::Paused || (state_ == State::Failed && outcome_.retryable));
  }

  // A worker was started and has not yet made its last access to events.
  bool WorkerRunning() const { return workerStarted_ && !events_.workerDone; }
  bool WorkerStarted() const { return workerStarted_; }
  // The transfer is over (the worker went on to convert, or ended).
  bool TransferOver() const { return transferOver_; }

  // What the worker last reported about the unfinished download, if anything.
  const std::optional<ResumeState>& LastResumeState() const { return resume_; }
  // The file that holds the result (or a failed conversion's kept original).
  const std::u16string& ResultPath() const { return resultPath_; }
  // The last worker's outcome, once the job has ended (or Cancelled by
  // CancelStopped).
  const Outcome& LastOutcome() const { return outcome_; }
  // The unfinished file the job keeps for later (paused, or failed and
  // retryable), else empty. A stream's is the name its tracks' files are
  // made from; KeptUnfinishedFiles lists every file to remove.
  std::u16string KeptUnfinishedFile() const;
  std::vector<std::u16string> KeptUnfinishedFiles() const;
  // Not ended yet: running, paused, or failed with its unfinished file kept
  // (the journal keeps such a job for a later run).
  bool Unfinished() const;

  // What the worker said, applied on the owner's thread.
  void ApplyResumeState(ResumeState state) { resume_ = std::move(state); }
  void ApplyTransferOver() { transferOver_ = true; }
  void ApplyLive() { live_ = true; }
  void ApplyResultPath(std::u16string path) { resultPath_ = std::move(path); }
  void ApplyPaused() { state_ = State::Paused; }
  void ApplyFinished(const Outcome& outcome);

  // The journal's view of the job.
  struct Snapshot {
    DownloadOrder order;
    std::optional<ResumeState> state;
  };
  Snapshot TakeSnapshot() const { return {order_, resume_}; }

 private:
  bool StartWorker(WorkerStarter starter, std::optional<ResumeState> resume);

  DownloadOrder order_;
  DownloadEvents& events_;
  std::function<TransferOptions()> loadOptions_;
  State state_ = State::Running;
  bool workerStarted_ = false;
  bool transferOver_ = false;
  bool live_ = false;
  bool queued_ = false;
  bool neverStarted_ = false;
  std::optional<ResumeState> resume_;
  std::u16string resultPath_;
  Outcome outcome_;
};

}  // namespace transfer
