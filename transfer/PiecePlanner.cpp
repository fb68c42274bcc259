#include "transfer/PiecePlanner.h"

#include <algorithm>
#include <vector>

#include "transfer/TransferOptions.h"

namespace transfer {

namespace {

// The parts of [0, size) that neither the disk nor a running piece holds.
// Bytes a piece has received but not yet written are its own.
std::vector<ByteRange> FreeGaps(const ResumeState& state, std::uint64_t size, std::span<const RunningPiece> running) {
  std::vector<ByteRange> gaps = state.onDisk.Gaps(size);
  for (const RunningPiece& piece : running) {
    if (piece.end == kOpenEnd) continue;
    std::vector<ByteRange> left;
    for (const ByteRange& g : gaps) {
      if (piece.end <= g.begin || piece.from >= g.end) {
        left.push_back(g);
        continue;
      }
      if (g.begin < piece.from) left.push_back({g.begin, piece.from});
      if (piece.end < g.end) left.push_back({piece.end, g.end});
    }
    gaps = std::move(left);
  }
  return gaps;
}

std::uint64_t Remaining(const RunningPiece& piece) { return piece.end - piece.frontier; }

}  // namespace

PiecePlanner::PiecePlanner(std::uint32_t connections)
    : connections_(std::clamp<std::uint32_t>(connections, 1, kMaxConnections)), limit_(kMaxConnections) {}

void PiecePlanner::CapAt(std::uint32_t live) { limit_ = std::max<std::uint32_t>(1, live); }

bool PiecePlanner::SplitAllowed(const ResumeState& state) const {
  return connections_ > 1 && !splitDisabled_ && state.size && *state.size >= kMinSplitSize && state.rangesWork &&
         state.HasValidator();
}

std::uint32_t PiecePlanner::Wanted(const ResumeState& state) const {
  return SplitAllowed(state) ? std::min(connections_, limit_) : 1;
}

std::uint64_t PiecePlanner::Share(const ResumeState& state, std::uint64_t left) const {
  const std::uint64_t wanted = Wanted(state);
  return std::max(kMinPiece, (left + wanted - 1) / wanted);
}

std::uint64_t PiecePlanner::FirstPieceEnd(const ResumeState& state) const {
  if (!state.size) return kOpenEnd;
  return SplitAllowed(state) ? std::min(*state.size, Share(state, *state.size)) : *state.size;
}

NextPiece PiecePlanner::Next(const ResumeState& state, std::span<const RunningPiece> running) const {
  if (!state.size || !state.HasValidator()) {
    // One connection at a time. Its bytes are continued when a validator
    // vouches for them and they are one run from the start.
    if (!running.empty()) return {};
    const std::uint64_t from = state.onDisk.PrefixEnd();
    if (state.CanContinue() && from > 0 && state.onDisk.Ranges().size() == 1 && (!state.size || from < *state.size)) {
      return {NextPiece::Kind::Range, {from, state.size ? *state.size : kOpenEnd}, std::nullopt};
    }
    return {NextPiece::Kind::FromZero, {}, std::nullopt};
  }
  const std::uint64_t size = *state.size;
  const std::vector<ByteRange> gaps = FreeGaps(state, size, running);
  if (!gaps.empty()) {
    const ByteRange gap = gaps.front();
    const std::uint64_t share = Share(state, size - state.onDisk.Total());
    const std::uint64_t end = gap.Length() > share + kMinPiece ? gap.begin + share : gap.end;
    return {NextPiece::Kind::Range, {gap.begin, end}, std::nullopt};
  }
  if (!SplitAllowed(state)) return {};
  // The largest piece still running gives its second half away, so the
  // last seconds do not run on one connection.
  std::optional<std::size_t> victim;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].end != kOpenEnd && (!victim || Remaining(running[i]) > Remaining(running[*victim]))) victim = i;
  }
  if (!victim || Remaining(running[*victim]) < 2 * kMinPiece) return {};
  const RunningPiece& piece = running[*victim];
  const std::uint64_t middle = piece.frontier + Remaining(piece) / 2;
  return {NextPiece::Kind::Range, {middle, piece.end}, victim};
}

}  // namespace transfer
