// How the owner of a download stops its worker, and how the worker learns it.
//
// Threads: Stop, Pause and Reset on the owner's thread; TakeStop, TakePause
// and DropPause on the worker's. A stop is a signal the worker takes (two
// signals before it looks are one stop); a pause is a stop that keeps the
// unfinished file and what is known about it. The worker looks at least about
// once a second, also while no data flows.
#pragma once

#include <atomic>

#include "platform/Event.h"

namespace transfer {

class StopToken {
 public:
  // A Cancel, or the owner going away: the worker ends as cancelled.
  void Stop() { signal_.Set(); }
  // Stop and keep what was fetched, for a worker that continues later.
  void Pause() {
    pause_ = true;
    signal_.Set();
  }
  // Before a new worker: a stop or a pause the last worker never took is not
  // meant for this one (it would take it for a Cancel and remove the bytes it
  // is to continue).
  void Reset() {
    pause_ = false;
    signal_.TryWait();
  }

  // Worker: whether a stop was signalled since it last looked (taken).
  bool TakeStop() { return signal_.TryWait() || (outer_ && outer_->TakeStop()); }
  // Worker, after a stop: whether it was a pause (taken).
  bool TakePause() { return pause_.exchange(false); }
  // Worker: a pause asked for once it no longer applies (the transfer is
  // over) is dropped.
  void DropPause() { pause_ = false; }

  // A pause is asked for and not yet taken; for tests.
  bool PauseRequested() const { return pause_; }

  // Worker, before a step of its work that reports to events of its own (a
  // stream's track fetched as a file): that step's token also takes the
  // stops signalled to the worker's, whose pause stays there for the worker
  // to take. outer must outlive this token's use.
  void Follow(StopToken* outer) { outer_ = outer; }

 private:
  platform::AutoResetEvent signal_;
  std::atomic<bool> pause_{false};
  StopToken* outer_ = nullptr;
};

}  // namespace transfer
