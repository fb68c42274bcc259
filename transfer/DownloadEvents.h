// What a download's worker tells its owner, and how the owner stops it.
//
// The worker (Download.h), the fetch engine and the conversion report typed
// events here and end with one Outcome; they hold no words. The owner turns
// events into what it shows (the manager's row, the store tool's console
// lines) and decides what an outcome means for records and exit codes.
//
// Calling sequence of one worker: OnPhase(Downloading or StartingOver);
// while the transfer runs OnAmount after every chunk (for a stream each
// after an OnMediaTime, when its manifest gives durations), OnRetryWait while every
// connection waits for its next try (OnPhase(Downloading) once one runs
// again), OnResumeState; OnTransferComplete when the file is whole; for a
// conversion OnPhase(Converting), OnConversionStarted once the converter runs
// and OnConversionProgress about once a second; last OnFinished. A paused
// worker ends with OnFinished(Paused) too. After OnFinished the worker's only
// touch of the object is storing workerDone.
//
// Threads: every virtual is called on the worker thread. An implementation
// that owns widgets must queue the call onto the user-interface thread and
// return at once; it must never block on that thread, since the UI thread may
// be waiting for the worker.
//
// Lifetime: the object must outlive its worker; the owner deletes it once
// workerDone is true, or when no worker was started. To end a running worker
// early, stop.Stop(); stop.Pause() has it stop but keep the unfinished file
// and what is known about it (the next worker started from the last
// OnResumeState() continues the download). A live stream's recording
// (MediaTime::live) is not paused but finished by stop.Pause(): it ends Done
// with its file. A pause requested once the transfer is over (while
// converting) is dropped. See StopToken.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "transfer/Outcome.h"
#include "transfer/StopToken.h"

namespace transfer {

struct ResumeState;

// How much of a stream's media is written.
struct MediaTime {
  // The durations of the segments of its video (or muxed) track written.
  double seconds = 0;
  // The stream's duration, as its manifest gives it; 0 when unknown.
  double totalSeconds = 0;
  // A live stream, recorded as it comes until the owner finishes the
  // recording with a pause (the file is then muxed and done, see
  // StreamFetch.h) or the stream ends.
  bool live = false;
  bool operator==(const MediaTime&) const = default;
};

enum class DownloadPhase {
  Downloading,
  // A continued download whose bytes on disk the server cannot continue:
  // fetched again from nothing.
  StartingOver,
  // Every byte is there; the file is checked against the download's digest
  // before it takes its name.
  Verifying,
  // The transfer is over; the converter is about to start.
  Converting,
};

class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;

  virtual void OnPhase(DownloadPhase phase) = 0;
  // bytes on disk of total (0: unknown), after every chunk written. A
  // stream's total is an estimate, refined as its segments come.
  virtual void OnAmount(std::uint64_t bytes, std::uint64_t total) = 0;
  // A stream's media written, just before the OnAmount of the same bytes.
  virtual void OnMediaTime(const MediaTime& time) { (void)time; }
  // No connection transfers: the next try, number attempt of tries, comes in
  // about seconds. Sent again when the seconds change.
  virtual void OnRetryWait(std::uint32_t seconds, std::uint32_t attempt, std::uint32_t tries) = 0;
  // The file is whole and in place. placedPath: the free name it took beside
  // the file asked for, which was taken meanwhile; empty when it is the one
  // asked for.
  virtual void OnTransferComplete(std::uint64_t bytes, std::uint64_t total, const std::u16string& placedPath) = 0;
  // The converter runs (the bar starts over for it).
  virtual void OnConversionStarted() = 0;
  // Seconds the converter has run; position 0..100 when the bar moves on
  // (it only ever moves forward), else -1.
  virtual void OnConversionProgress(std::uint32_t elapsedSeconds, int position) = 0;
  // What is known about the unfinished download (ResumeState.h), for an
  // owner that keeps it to continue the download another time. Sent at most
  // every 2 s while bytes arrive; at once when the server's answer names the
  // file's version and size and when the file starts over from zero (before
  // any byte is written over the old ones); and a last time with partOnDisk
  // false once the unfinished file has been renamed onto the target or
  // removed. The state is only lent for the call.
  virtual void OnResumeState(const ResumeState& state) { (void)state; }
  virtual void OnFinished(const Outcome& outcome) = 0;

  // How the owner stops the worker.
  StopToken stop;
  // Set by the worker as its very last access to the object.
  std::atomic<bool> workerDone{false};
};

}  // namespace transfer
