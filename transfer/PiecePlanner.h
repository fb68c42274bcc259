// Which bytes each connection of a download asks for: the rules that cut a
// file into pieces, apart from the transfer that carries them out. Pure: no
// libcurl, no clock, no files; the same state and pieces give the same answer.
//
// Calling sequence: the fetch engine (Fetch.cpp) keeps one planner per
// Fetch() and uses it on its worker thread only. It tells the planner the two
// events that change its rules (a start over: StopSplitting; a connection that
// dropped out: CapAt) and asks, with the download's ResumeState as it is at
// that moment and the pieces its connections are transferring:
//   - FirstPieceEnd, once the first answer has named the file's size (or not),
//     for where that answer's connection stops;
//   - Wanted, for how many connections should run;
//   - Next, for what an idle connection fetches. The caller carries the answer
//     out: it starts from zero (forgetting what is on disk), or asks for the
//     range, and for a split first ends the named piece where the range begins.
// Nothing is kept of the pieces between calls; the planner owns no state but
// its own rules.
//
// The rules:
//   - A file is split only when it has a size of at least kMinSplitSize, the
//     server answers ranges, a validator names its version (a range of another
//     version would be mixed in otherwise), more than one connection is
//     allowed and no start over happened. Otherwise one connection does it all.
//   - A split file is cut into even shares of what is left, one per wanted
//     connection, none below kMinPiece; the first answer's piece is the first
//     share.
//   - An idle connection takes the first gap that neither the disk nor a
//     running piece holds: a share of it, or all of it when the rest would be
//     less than kMinPiece more.
//   - With no gap left, the running piece with the most bytes still to come
//     gives its second half away, as long as both halves are kMinPiece or more:
//     the last seconds do not run on one connection.
//   - Without a size or a validator there is one connection at a time. It
//     continues the bytes on disk when a validator vouches for them and they
//     are one run from the start of a file of unknown size; else it starts
//     from zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transfer/ResumeState.h"

namespace transfer {

// No piece is split below this, and a file is only split from 4 of them on.
inline constexpr std::uint64_t kMinPiece = 1u << 20;
inline constexpr std::uint64_t kMinSplitSize = 4 * kMinPiece;
// The end of a piece whose file has no known size yet.
inline constexpr std::uint64_t kOpenEnd = UINT64_MAX;

// The piece of a connection that is transferring.
struct RunningPiece {
  // The next byte to write: bytes before it are in ResumeState::onDisk, and
  // the piece holds [from, end).
  std::uint64_t from = 0;
  // The next byte to arrive: bytes [from, frontier) wait for their write.
  std::uint64_t frontier = 0;
  // kOpenEnd while the file's size is unknown.
  std::uint64_t end = kOpenEnd;
};

// What an idle connection does next.
struct NextPiece {
  enum class Kind {
    Nothing,   // no work for it now
    FromZero,  // forget the bytes on disk and ask for the file without a range
    Range,     // ask for range
  };
  Kind kind = Kind::Nothing;
  // For Range: the bytes to ask for; end is kOpenEnd for "the rest" of a
  // file of unknown size.
  ByteRange range;
  // For a split: the running piece (its index in the pieces given) that now
  // ends at range.begin.
  std::optional<std::size_t> splits;

  bool operator==(const NextPiece&) const = default;
};

class PiecePlanner {
 public:
  // connections: how many the user allows, taken as 1 to kMaxConnections.
  explicit PiecePlanner(std::uint32_t connections);

  // The server's answers disagreed about the file: the rest runs on one
  // connection, as more ranges would only disagree again.
  void StopSplitting() { splitDisabled_ = true; }
  // A connection dropped out while `live` others still run or wait: the
  // server allows no more than those.
  void CapAt(std::uint32_t live);

  bool SplitAllowed(const ResumeState& state) const;
  // How many connections should run.
  std::uint32_t Wanted(const ResumeState& state) const;
  // Where the piece of the first answer ends, once that answer set
  // state.size and the validators.
  std::uint64_t FirstPieceEnd(const ResumeState& state) const;
  // What an idle connection fetches, with `running` the pieces of all the
  // connections transferring (an open-ended one included).
  NextPiece Next(const ResumeState& state, std::span<const RunningPiece> running) const;

 private:
  // An even share of `left` for each wanted connection, at least a piece.
  std::uint64_t Share(const ResumeState& state, std::uint64_t left) const;

  std::uint32_t connections_;
  std::uint32_t limit_;
  bool splitDisabled_ = false;
};

}  // namespace transfer
