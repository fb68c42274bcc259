#include "transfer/SegmentPlanner.h"

#include <algorithm>

namespace transfer {

SegmentPlanner::SegmentPlanner(std::size_t count, std::uint32_t connections, std::size_t window)
    : states_(count, State::Waiting),
      expiredAt_(count, 0),
      takenAt_(count, 0),
      connections_(std::max<std::uint32_t>(connections, 1)),
      window_(std::max<std::size_t>(window, connections_)) {}

void SegmentPlanner::Skip(std::size_t count) {
  count = std::min(count, states_.size());
  for (std::size_t i = next_; i < count; ++i) states_[i] = State::HandedOn;
  next_ = std::max(next_, count);
}

void SegmentPlanner::Grow(std::size_t count) {
  if (count <= states_.size()) return;
  states_.resize(count, State::Waiting);
  expiredAt_.resize(count, 0);
  takenAt_.resize(count, 0);
}

std::optional<std::size_t> SegmentPlanner::Next() {
  if (busy_ >= connections_) return std::nullopt;
  const std::size_t end = std::min(states_.size(), next_ + window_);
  for (std::size_t i = next_; i < end; ++i) {
    if (states_[i] == State::Waiting && expiredAt_[i] != rereads_ + 1) {
      states_[i] = State::Taken;
      takenAt_[i] = rereads_;
      ++busy_;
      return i;
    }
  }
  return std::nullopt;
}

void SegmentPlanner::Fetched(std::size_t segment) {
  if (segment >= states_.size() || states_[segment] != State::Taken) return;
  states_[segment] = State::Fetched;
  --busy_;
  ++fetchedSinceReread_;
}

void SegmentPlanner::Retry(std::size_t segment) {
  if (segment >= states_.size() || states_[segment] != State::Taken) return;
  states_[segment] = State::Waiting;
  --busy_;
}

void SegmentPlanner::Drop(std::size_t segment) {
  if (segment >= states_.size() || (states_[segment] != State::Waiting && states_[segment] != State::Taken)) return;
  if (states_[segment] == State::Taken) --busy_;
  states_[segment] = State::Dropped;
}

SegmentPlanner::ExpiryAnswer SegmentPlanner::Expired(std::size_t segment) {
  if (segment >= states_.size() || states_[segment] != State::Taken) return ExpiryAnswer::Failed;
  Retry(segment);
  const std::uint32_t before = expiredAt_[segment];
  // It expired before, the manifest has been re-read since, and what that
  // re-read gave has not brought a single segment.
  if (before != 0 && before <= rereads_ && fetchedSinceReread_ == 0) return ExpiryAnswer::Failed;
  if (takenAt_[segment] < rereads_) {
    // As if it had expired just before the latest re-read: its next try has
    // the new address, and a refusal of that one is final.
    expiredAt_[segment] = rereads_;
    return ExpiryAnswer::Renewed;
  }
  expiredAt_[segment] = rereads_ + 1;
  return ExpiryAnswer::Reread;
}

std::vector<std::size_t> SegmentPlanner::TakeReady() {
  std::vector<std::size_t> ready;
  while (next_ < states_.size() && (states_[next_] == State::Fetched || states_[next_] == State::Dropped)) {
    if (states_[next_] == State::Fetched) ready.push_back(next_);
    states_[next_++] = State::HandedOn;
  }
  return ready;
}

}  // namespace transfer
