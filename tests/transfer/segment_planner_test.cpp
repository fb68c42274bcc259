#include "transfer/SegmentPlanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using transfer::SegmentPlanner;
using Expiry = SegmentPlanner::ExpiryAnswer;
using Segments = std::vector<std::size_t>;

// Connections finishing in any order, some failing: every segment is handed
// on once, in order; no more run than allowed, and none runs further ahead
// of the hand-on point than the window.
TEST(SegmentPlannerTest, HandsOnInOrderWithinTheWindowWhateverFinishesFirst) {
  const struct {
    std::size_t count;
    std::uint32_t connections;
    std::size_t window;
  } cases[] = {{1, 1, 1}, {7, 1, 1}, {50, 4, 8}, {50, 4, 2}, {333, 6, 12}, {10, 16, 4}};
  for (const auto& c : cases) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(c.count) + " segments, " + std::to_string(c.connections) + " connections, window " +
                   std::to_string(c.window) + ", seed " + std::to_string(seed));
      SegmentPlanner planner(c.count, c.connections, c.window);
      const std::size_t window = std::max<std::size_t>(c.window, c.connections);
      std::mt19937 random(seed);
      Segments running, handedOn;
      while (!planner.Done()) {
        while (const auto next = planner.Next()) {
          ASSERT_LT(*next, planner.HandedOn() + window);
          running.push_back(*next);
        }
        ASSERT_FALSE(running.empty()) << "no work given while segments are left";
        ASSERT_LE(running.size(), c.connections);
        const std::size_t pick = random() % running.size();
        const std::size_t segment = running[pick];
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(pick));
        if (random() % 5 == 0) {
          planner.Retry(segment);
          continue;
        }
        planner.Fetched(segment);
        for (const std::size_t ready : planner.TakeReady()) handedOn.push_back(ready);
      }
      Segments all(c.count);
      for (std::size_t i = 0; i < c.count; ++i) all[i] = i;
      EXPECT_EQ(handedOn, all);
      EXPECT_EQ(planner.Busy(), 0u);
    }
  }
}

TEST(SegmentPlannerTest, AFailedSegmentIsFetchedAgainBeforeLaterOnes) {
  SegmentPlanner planner(10, 2, 4);
  EXPECT_EQ(planner.Next(), 0u);
  EXPECT_EQ(planner.Next(), 1u);
  EXPECT_EQ(planner.Next(), std::nullopt) << "both connections busy";
  planner.Retry(0);
  EXPECT_EQ(planner.Next(), 0u);
  planner.Fetched(1);
  EXPECT_EQ(planner.TakeReady(), Segments{}) << "1 waits for 0";
  EXPECT_EQ(planner.Next(), 2u);
  planner.Fetched(0);
  EXPECT_EQ(planner.TakeReady(), (Segments{0, 1}));
}

// Signed addresses run out: each expiry asks for a re-read and the segment
// waits for it; a segment refused again after a re-read made for it fails.
TEST(SegmentPlannerTest, AnExpiredAddressWaitsForOneReReadOfTheManifest) {
  SegmentPlanner planner(6, 2, 6);
  ASSERT_EQ(planner.Next(), 0u);
  ASSERT_EQ(planner.Next(), 1u);
  EXPECT_EQ(planner.Expired(0), Expiry::Reread);
  EXPECT_EQ(planner.Next(), 2u) << "the expired one waits for the re-read";
  planner.Reread();
  EXPECT_EQ(planner.Expired(1), Expiry::Renewed) << "given out before the re-read: no second one";
  EXPECT_EQ(planner.Expired(2), Expiry::Renewed);
  EXPECT_EQ(planner.Next(), 0u);
  EXPECT_EQ(planner.Next(), 1u);
  EXPECT_EQ(planner.Expired(0), Expiry::Failed) << "its new address was refused as well";

  // Addresses that work but run out fast: a segment came with the new ones,
  // so another expiry is another re-read, not the end.
  SegmentPlanner fast(4, 2, 4);
  ASSERT_EQ(fast.Next(), 0u);
  ASSERT_EQ(fast.Next(), 1u);
  EXPECT_EQ(fast.Expired(0), Expiry::Reread);
  fast.Reread();
  ASSERT_EQ(fast.Next(), 0u);
  fast.Fetched(1);
  EXPECT_EQ(fast.Expired(0), Expiry::Reread);
  fast.Reread();
  ASSERT_EQ(fast.Next(), 0u);
  EXPECT_EQ(fast.Expired(0), Expiry::Failed) << "nothing came since that re-read";

  // Much later in a long stream, another segment's address runs out: that
  // is a new expiry, not a second one.
  SegmentPlanner later(3, 1, 3);
  ASSERT_EQ(later.Next(), 0u);
  EXPECT_EQ(later.Expired(0), Expiry::Reread);
  later.Reread();
  ASSERT_EQ(later.Next(), 0u);
  later.Fetched(0);
  ASSERT_EQ(later.Next(), 1u);
  EXPECT_EQ(later.Expired(1), Expiry::Reread);
}

TEST(SegmentPlannerTest, AResumedOrGrowingTrackStartsWhereItStood) {
  SegmentPlanner planner(5, 2, 4);
  planner.Skip(3);
  EXPECT_EQ(planner.HandedOn(), 3u);
  EXPECT_EQ(planner.Next(), 3u);
  EXPECT_EQ(planner.Next(), 4u);
  planner.Fetched(4);
  planner.Fetched(3);
  EXPECT_EQ(planner.TakeReady(), (Segments{3, 4}));
  EXPECT_TRUE(planner.Done());

  // A live playlist re-read lists more: the planner continues with them.
  planner.Grow(7);
  EXPECT_FALSE(planner.Done());
  EXPECT_EQ(planner.Next(), 5u);
  planner.Grow(6);  // never fewer
  EXPECT_EQ(planner.Next(), 6u);

  // Skipping past the end only reaches the end.
  SegmentPlanner all(2, 1, 1);
  all.Skip(9);
  EXPECT_TRUE(all.Done());
  EXPECT_EQ(all.Next(), std::nullopt);
}

// A live segment gone from its playlist before it came is passed over where
// it would have been handed on, whether it waited or was running; its
// connection is free again, and a late answer for it changes nothing.
TEST(SegmentPlannerTest, ADroppedSegmentIsPassedOverInOrder) {
  SegmentPlanner planner(5, 2, 5);
  ASSERT_EQ(planner.Next(), 0u);
  ASSERT_EQ(planner.Next(), 1u);
  planner.Drop(0);
  EXPECT_EQ(planner.Busy(), 1u);
  EXPECT_EQ(planner.Next(), 2u) << "the dropped one's connection takes the next";
  planner.Drop(3);
  planner.Fetched(2);
  EXPECT_EQ(planner.TakeReady(), Segments{}) << "2 still waits for 1";
  planner.Fetched(1);
  EXPECT_EQ(planner.TakeReady(), (Segments{1, 2}));
  EXPECT_EQ(planner.Next(), 4u) << "3 is never given out";
  planner.Fetched(0);  // a late answer for the dropped one
  planner.Drop(2);     // already handed on
  planner.Fetched(4);
  EXPECT_EQ(planner.TakeReady(), Segments{4});
  EXPECT_TRUE(planner.Done());
  EXPECT_EQ(planner.Busy(), 0u);
}

// What a confused caller reports is ignored rather than counted twice.
TEST(SegmentPlannerTest, ReportsForSegmentsNotRunningChangeNothing) {
  SegmentPlanner planner(3, 2, 3);
  planner.Fetched(1);  // never given out
  planner.Retry(2);
  EXPECT_EQ(planner.Expired(7), Expiry::Failed);
  EXPECT_EQ(planner.Busy(), 0u);
  EXPECT_EQ(planner.Next(), 0u);
  planner.Fetched(0);
  planner.Fetched(0);
  EXPECT_EQ(planner.Busy(), 0u);
  EXPECT_EQ(planner.TakeReady(), Segments{0});
}

}  // namespace
