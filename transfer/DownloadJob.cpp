#include "transfer/DownloadJob.h"

#include <utility>

#include "platform/File.h"
#include "platform/PartFile.h"
#include "transfer/FilePlacement.h"

namespace transfer {

DownloadJob::DownloadJob(DownloadOrder order, DownloadEvents& events, std::function<TransferOptions()> loadOptions)
    : order_(std::move(order)), events_(events), loadOptions_(std::move(loadOptions)) {
  if (order_.size < 0) order_.size = 0;
}

bool DownloadJob::Start(WorkerStarter starter) { return StartWorker(starter, std::nullopt); }

void DownloadJob::StartPaused(const ResumeState& state) {
  resume_ = state;
  state_ = State::Paused;
}

void DownloadJob::StartQueued() {
  state_ = State::Paused;
  queued_ = true;
  neverStarted_ = true;
}

void DownloadJob::StartEnded(bool failed, std::u16string resultPath) {
  state_ = failed ? State::Failed : State::Done;
  outcome_ = Outcome{};
  outcome_.kind = failed ? Outcome::Kind::Failed : Outcome::Kind::Done;
  outcome_.retryable = failed;
  resultPath_ = std::move(resultPath);
}

bool DownloadJob::StartWorker(WorkerStarter starter, std::optional<ResumeState> resume) {
  auto* params = new DownloadThreadParams;
  params->events = &events_;
  params->order = order_;
  // A failed transfer's bytes stay for Retry; the owner removes them when it
  // lets the job go.
  params->keepUnfinished = true;
  params->loadOptions = loadOptions_;
  // Continue only where the bytes are still there (or, for a conversion,
  // where the whole download is).
  if (resume && (resume->partOnDisk || (order_.Converts() && IsPlacedAt(*resume, order_.tempPath)))) {
    params->resume = std::move(resume);
  }
  state_ = State::Running;
  queued_ = false;
  neverStarted_ = false;
  transferOver_ = false;
  // A Pause that landed as the last worker failed for good is not meant for
  // this one.
  events_.stop.Reset();
  events_.workerDone = false;
  workerStarted_ = starter(params);
  return workerStarted_;
}

void DownloadJob::Pause() {
  if (!CanPause()) return;
  events_.stop.Pause();
}

void DownloadJob::Cancel() {
  if (WorkerRunning()) events_.stop.Stop();
}

bool DownloadJob::Resume(WorkerStarter starter) { return CanResume() && StartWorker(starter, resume_); }

bool DownloadJob::Retry(WorkerStarter starter) {
  if (!CanRetry()) return false;
  // The bytes that failed their checksum would only fail it again: the file
  // is fetched over from its start, into the same unfinished file.
  if (outcome_.failure.reason == FailureReason::ChecksumMismatch && resume_) resume_->onDisk.Clear();
  return StartWorker(starter, resume_);
}

std::u16string DownloadJob::KeptUnfinishedFile() const {
  const bool keeps = state_ == State::Paused || (state_ == State::Failed && outcome_.retryable);
  return keeps && resume_ && resume_->partOnDisk ? resume_->partPath : std::u16string();
}

std::vector<std::u16string> DownloadJob::KeptUnfinishedFiles() const {
  return KeptUnfinishedFile().empty() ? std::vector<std::u16string>() : UnfinishedFiles(*resume_);
}

bool DownloadJob::Unfinished() const {
  return state_ == State::Running || state_ == State::Paused ||
         (state_ == State::Failed && !KeptUnfinishedFile().empty());
}

bool DownloadJob::CancelStopped() {
  if (!CanCancelStopped()) return false;
  const std::vector<std::u16string> unfinished = KeptUnfinishedFiles();
  if (!unfinished.empty()) {
    for (const std::u16string& file : unfinished) platform::RemoveFile(file);
  } else if (state_ == State::Paused && !neverStarted_) {
    // A job that came back without a state (its program ended before the
    // first report) may still have left its unfinished files.
    ResumeState guess = FreshState(order_.url, FetchedPath(order_.targetPath, order_.tempPath));
    if (order_.stream) guess.stream = StreamProgress{};
    for (const std::u16string& file : UnfinishedFiles(guess)) platform::RemoveUnheldPartFile(file);
  }
  if (resume_) {
    resume_->partOnDisk = false;
    resume_->onDisk.Clear();
  }
  outcome_.retryable = false;
  if (state_ != State::Paused) return false;
  queued_ = false;
  state_ = State::Cancelled;
  outcome_ = Outcome{};
  outcome_.kind = Outcome::Kind::Cancelled;
  outcome_.failure = FailureOfCode(kEAbort);
  return true;
}

void DownloadJob::ApplyFinished(const Outcome& outcome) {
  outcome_ = outcome;
  state_ = outcome.kind == Outcome::Kind::Failed      ? State::Failed
           : outcome.kind == Outcome::Kind::Cancelled ? State::Cancelled
                                                      : State::Done;
}

}  // namespace transfer
