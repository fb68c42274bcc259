// How a download is cut into pieces, without a server or a clock: each table
// is one family of the planner's rules, each row a file, what is on disk, the
// pieces running and what an idle connection is told to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "transfer/PiecePlanner.h"
#include "transfer/ResumeState.h"

namespace {

using transfer::ByteRange;
using transfer::kOpenEnd;
using transfer::NextPiece;
using transfer::PiecePlanner;
using transfer::ResumeState;
using transfer::RunningPiece;

constexpr std::uint64_t kMiB = 1u << 20;

// The file as the first answer described it, and what of it is on disk.
struct File {
  std::optional<std::uint64_t> size = 16 * kMiB;
  bool rangesWork = true;
  const char* etag = "\"v1\"";
  const char* lastModified = "";
  std::vector<ByteRange> onDisk = {};
  bool partOnDisk = true;
};

// The planner's own history: what the user allows and what happened so far.
struct Planner {
  std::uint32_t connections = 4;
  bool startedOver = false;
  std::optional<std::uint32_t> cappedAt = {};
};

ResumeState StateOf(const File& file) {
  ResumeState state;
  state.size = file.size;
  state.rangesWork = file.rangesWork;
  state.etag = file.etag;
  state.lastModified = file.lastModified;
  for (const ByteRange& r : file.onDisk) state.onDisk.Add(r.begin, r.end);
  state.partOnDisk = file.partOnDisk;
  return state;
}

PiecePlanner PlannerOf(const Planner& p) {
  PiecePlanner planner(p.connections);
  if (p.startedOver) planner.StopSplitting();
  if (p.cappedAt) planner.CapAt(*p.cappedAt);
  return planner;
}

NextPiece Nothing() { return {}; }
NextPiece FromZero() { return {NextPiece::Kind::FromZero, {}, std::nullopt}; }
NextPiece Range(std::uint64_t begin, std::uint64_t end) { return {NextPiece::Kind::Range, {begin, end}, std::nullopt}; }
NextPiece Split(std::uint64_t begin, std::uint64_t end, std::size_t piece) {
  return {NextPiece::Kind::Range, {begin, end}, piece};
}

std::string Describe(const NextPiece& n) {
  switch (n.kind) {
    case NextPiece::Kind::Nothing:
      return "nothing";
    case NextPiece::Kind::FromZero:
      return "from zero";
    case NextPiece::Kind::Range:
      break;
  }
  std::string text = "[" + std::to_string(n.range.begin) + ", " +
                     (n.range.end == kOpenEnd ? std::string("open") : std::to_string(n.range.end)) + ")";
  if (n.splits) text += " splitting piece " + std::to_string(*n.splits);
  return text;
}

// --- How many connections, and where the first answer's piece ends -----------------

struct FirstPieceCase {
  const char* name;
  File file;
  Planner planner;
  std::uint32_t wanted;
  std::uint64_t firstEnd;
};

void PrintTo(const FirstPieceCase& c, std::ostream* os) { *os << c.name; }

class FirstPieceTest : public ::testing::TestWithParam<FirstPieceCase> {};

TEST_P(FirstPieceTest, IsAnEvenShareOrTheWholeFile) {
  const FirstPieceCase& c = GetParam();
  const ResumeState state = StateOf(c.file);
  const PiecePlanner planner = PlannerOf(c.planner);
  EXPECT_EQ(planner.Wanted(state), c.wanted);
  EXPECT_EQ(planner.FirstPieceEnd(state), c.firstEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirstPieceTest,
    ::testing::Values(
        FirstPieceCase{"FreshSixteenMiBOverFourConnections", {}, {}, 4, 4 * kMiB},
        // 10 MiB + 3 over 4: the share is rounded up, so no 3-byte fifth piece.
        FirstPieceCase{"UnevenSizeRoundsTheShareUp", {.size = 10 * kMiB + 3}, {}, 4, 2621441},
        FirstPieceCase{"SharesNeverBelowOneMiB", {.size = 5 * kMiB}, {.connections = 16}, 16, kMiB},
        FirstPieceCase{"FourMiBIsSplit", {.size = 4 * kMiB}, {}, 4, kMiB},
        FirstPieceCase{"JustBelowFourMiBIsNot", {.size = 4 * kMiB - 1}, {}, 1, 4 * kMiB - 1},
        FirstPieceCase{"ValidatorByDateOnly", {.etag = "", .lastModified = "Mon, 01 Jan 2024 10:00:00 GMT"}, {}, 4,
                       4 * kMiB},
        FirstPieceCase{"NoValidatorOneConnection", {.etag = ""}, {}, 1, 16 * kMiB},
        FirstPieceCase{"NoRangesOneConnection", {.rangesWork = false}, {}, 1, 16 * kMiB},
        FirstPieceCase{"OneConnectionAllowed", {}, {.connections = 1}, 1, 16 * kMiB},
        FirstPieceCase{"AfterAStartOverOneConnection", {}, {.startedOver = true}, 1, 16 * kMiB},
        FirstPieceCase{"ServerAllowsTwo", {}, {.cappedAt = 2}, 2, 8 * kMiB},
        FirstPieceCase{"CapNeverBelowOne", {}, {.cappedAt = 0}, 1, 16 * kMiB},
        FirstPieceCase{"CapAboveTheUsersCountChangesNothing", {}, {.cappedAt = 9}, 4, 4 * kMiB},
        FirstPieceCase{"OpenEndedSize", {.size = std::nullopt}, {}, 1, kOpenEnd}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What an idle connection is told -------------------------------------------------

struct NextCase {
  const char* name;
  File file;
  std::vector<RunningPiece> running;
  NextPiece expected;
  Planner planner = {};
};

void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextPieceTest : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextPieceTest, IsWhatTheRulesSay) {
  const NextCase& c = GetParam();
  const NextPiece next = PlannerOf(c.planner).Next(StateOf(c.file), c.running);
  EXPECT_EQ(next, c.expected) << "got " << Describe(next) << ", expected " << Describe(c.expected);
}

// A gap that neither the disk nor a running piece holds is taken first: a
// share of what is left, or all of it when the rest would be under 1 MiB more.
INSTANTIATE_TEST_SUITE_P(
    FreeGaps, NextPieceTest,
    ::testing::Values(
        NextCase{"SecondConnectionTakesTheNextShare", {}, {{0, 0, 4 * kMiB}}, Range(4 * kMiB, 8 * kMiB)},
        NextCase{"IdleConnectionTakesTheFreeGap",
                 {},
                 {{0, 0, 4 * kMiB}, {4 * kMiB, 4 * kMiB, 8 * kMiB}, {12 * kMiB, 12 * kMiB, 16 * kMiB}},
                 Range(8 * kMiB, 12 * kMiB)},
        // 10 MiB are left: shares of 2.5 MiB, from where the disk ends.
        NextCase{"BytesAlreadyOnDiskAreSkipped", {.onDisk = {{0, 6 * kMiB}}}, {}, Range(6 * kMiB, 6 * kMiB + 2621440)},
        NextCase{"HoleBetweenRunsOnDiskComesFirst",
                 {.onDisk = {{0, 4 * kMiB}, {8 * kMiB, 16 * kMiB}}},
                 {},
                 Range(4 * kMiB, 5 * kMiB)},
        NextCase{"WhatARunningPieceLeavesOfAHole",
                 {.onDisk = {{0, 4 * kMiB}, {8 * kMiB, 16 * kMiB}}},
                 {{4 * kMiB, 4 * kMiB, 6 * kMiB}},
                 Range(6 * kMiB, 8 * kMiB)},
        // The received bytes of a piece are not on disk yet, but still its own.
        NextCase{"BytesWaitingForTheirWriteAreNoGap",
                 {.onDisk = {{0, 2 * kMiB}}},
                 {{2 * kMiB, 2 * kMiB + 50000, 4 * kMiB}},
                 Range(4 * kMiB, 4 * kMiB + 7 * kMiB / 2)},
        NextCase{"GapOfShareAndOneMiBIsTakenWhole", {.onDisk = {{0, 14 * kMiB}}}, {}, Range(14 * kMiB, 16 * kMiB)},
        NextCase{"GapOneByteLongerIsShared",
                 {.onDisk = {{0, 14 * kMiB - 1}}},
                 {},
                 Range(14 * kMiB - 1, 15 * kMiB - 1)},
        // A retry on a file that is not split asks for all that is missing.
        NextCase{"UnsplitFileRetriesTheWholeRest", {.size = 3 * kMiB, .onDisk = {{0, kMiB}}}, {}, Range(kMiB, 3 * kMiB)}),
    [](const auto& info) { return std::string(info.param.name); });

// With no gap left, the running piece with the most still to come gives its
// second half away, unless a half would be under 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Splits, NextPieceTest,
    ::testing::Values(
        NextCase{"LargestRunningPieceSplitsAtItsMiddle",
                 {.onDisk = {{0, 3 * kMiB}}},
                 {{3 * kMiB, 3 * kMiB, 4 * kMiB}, {4 * kMiB, 4 * kMiB, 16 * kMiB}},
                 Split(10 * kMiB, 16 * kMiB, 1)},
        // The middle of what is still to come, received bytes not counted.
        NextCase{"MiddleOfWhatIsStillToCome",
                 {.onDisk = {{0, 8 * kMiB}}},
                 {{8 * kMiB, 8 * kMiB + 50000, 16 * kMiB}},
                 Split(12 * kMiB + 25000, 16 * kMiB, 0)},
        NextCase{"TwoMiBLeftSplitsInOneMiBHalves",
                 {.onDisk = {{0, 14 * kMiB}}},
                 {{14 * kMiB, 14 * kMiB, 16 * kMiB}},
                 Split(15 * kMiB, 16 * kMiB, 0)},
        NextCase{"PieceBelowTwoMiBRemainingIsNotSplit",
                 {.onDisk = {{0, 14 * kMiB}}},
                 {{14 * kMiB, 14 * kMiB + 1, 16 * kMiB}},
                 Nothing()},
        NextCase{"NoRangesNoSplit", {.rangesWork = false}, {{0, 0, 16 * kMiB}}, Nothing()},
        NextCase{"FileBelowFourMiBNoSplit", {.size = 3 * kMiB}, {{0, 0, 3 * kMiB}}, Nothing()},
        NextCase{"OneConnectionAllowedNoSplit", {}, {{0, 0, 16 * kMiB}}, Nothing(), {.connections = 1}},
        NextCase{"AfterAStartOverNoSplit", {}, {{0, 0, 16 * kMiB}}, Nothing(), {.startedOver = true}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a size or a validator one connection runs at a time: it continues
// one run of bytes from the start when a validator vouches for them, else it
// starts from zero.
INSTANTIATE_TEST_SUITE_P(
    OneAtATime, NextPieceTest,
    ::testing::Values(
        NextCase{"OpenEndedSizeStartsFromZero", {.size = std::nullopt}, {}, FromZero()},
        NextCase{"OpenEndedSizeWaitsForTheRunningOne", {.size = std::nullopt}, {{0, 0, kOpenEnd}}, Nothing()},
        NextCase{"OpenEndedSizeContinuesTheRunFromTheStart",
                 {.size = std::nullopt, .onDisk = {{0, 3 * kMiB}}},
                 {},
                 Range(3 * kMiB, kOpenEnd)},
        NextCase{"TwoRunsStartOver", {.size = std::nullopt, .onDisk = {{0, kMiB}, {2 * kMiB, 3 * kMiB}}}, {}, FromZero()},
        NextCase{"RunNotFromTheStartStartsOver", {.size = std::nullopt, .onDisk = {{kMiB, 2 * kMiB}}}, {}, FromZero()},
        NextCase{"BytesNoLongerInTheFileStartOver",
                 {.size = std::nullopt, .onDisk = {{0, 3 * kMiB}}, .partOnDisk = false},
                 {},
                 FromZero()},
        NextCase{"NoValidatorStartsOverDespiteBytes", {.etag = "", .onDisk = {{0, 3 * kMiB}}}, {}, FromZero()},
        NextCase{"NoValidatorWaitsForTheRunningOne", {.etag = ""}, {{0, kMiB, 16 * kMiB}}, Nothing()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A fresh file, asked piece by piece while no byte arrives -------------------------

struct TilingCase {
  const char* name;
  std::uint64_t size;
  std::uint32_t connections;
  bool split;
};

void PrintTo(const TilingCase& c, std::ostream* os) { *os << c.name; }

class TilingTest : public ::testing::TestWithParam<TilingCase> {};

// The first piece, then whatever idle connections are told until there is
// nothing more: the pieces cover the file once, none below 1 MiB, and a split
// file ends in pieces too small to split again.
TEST_P(TilingTest, PiecesCoverTheFileExactlyOnce) {
  const TilingCase& c = GetParam();
  const ResumeState state = StateOf({.size = c.size});
  const PiecePlanner planner(c.connections);
  std::vector<RunningPiece> running{{0, 0, planner.FirstPieceEnd(state)}};
  for (NextPiece next = planner.Next(state, running); next.kind != NextPiece::Kind::Nothing;
       next = planner.Next(state, running)) {
    ASSERT_EQ(next.kind, NextPiece::Kind::Range);
    ASSERT_LE(running.size(), 200u) << "the pieces never run out";
    if (next.splits) running[*next.splits].end = next.range.begin;
    running.push_back({next.range.begin, next.range.begin, next.range.end});
  }
  if (!c.split) {
    EXPECT_EQ(running.size(), 1u);
  }
  std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  std::uint64_t at = 0;
  for (const RunningPiece& piece : running) {
    EXPECT_EQ(piece.from, at) << "a gap or an overlap";
    EXPECT_GE(piece.end - piece.from, kMiB);
    if (c.split) {
      EXPECT_LT(piece.end - piece.from, 2 * kMiB);
    }
    at = piece.end;
  }
  EXPECT_EQ(at, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TilingTest,
    ::testing::Values(
        TilingCase{"SixteenMiBOverFour", 16 * kMiB, 4, true},
        TilingCase{"UnevenSizeOverFour", 10 * kMiB + 3, 4, true},
        TilingCase{"FiveMiBOverSixteen", 5 * kMiB, 16, true},
        TilingCase{"HundredMiBOverThree", 100 * kMiB + 7, 3, true},
        TilingCase{"ThreeMiBIsNotSplit", 3 * kMiB, 4, false},
        TilingCase{"OneConnection", 16 * kMiB, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
