#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/CommaDecimalLocale.h"
#include "transfer/RecordingRow.h"

namespace {

using testsupport::RecordingRow;

// An amount after a chunk, or the completion of the transfer.
enum Report { kAmount, kComplete };

void Send(RecordingRow& row, Report report, std::uint64_t progress, std::uint64_t total) {
  if (report == kAmount) row.OnAmount(progress, total);
  else row.OnTransferComplete(progress, total, u"");
}

struct Case {
  const char* name;
  std::uint64_t progress;
  std::uint64_t total;
  Report report;
  bool barExists;
  std::vector<std::u16string> details;
  std::vector<int> bars;
  std::vector<std::u16string> statuses;
  int cancelHidden;
};

const Case kCases[] = {
    {"MbExample", 1048576, 5242880, kAmount, true, {u"1.0 of 5.1 Mb"}, {20}, {}, 0},
    {"BytesExample", 800, 800, kAmount, true, {u"800 of 800 bytes"}, {100}, {}, 0},
    {"BytesUpTo1024", 512, 1024, kAmount, true, {u"512 of 1024 bytes"}, {50}, {}, 0},
    {"KbAbove1024", 1025, 1025, kAmount, true, {u"1.0 of 1.0 Kb"}, {100}, {}, 0},
    {"KbUpTo1024000", 1024000, 1024000, kAmount, true, {u"1000.0 of 1000.0 Kb"}, {100}, {}, 0},
    {"MbAbove1024000", 1024001, 1024001, kAmount, true, {u"1.0 of 1.0 Mb"}, {100}, {}, 0},
    {"UnknownTotalLeavesBar", 204800, 0, kAmount, true, {u"0.2 Mb"}, {}, {}, 0},
    {"PastTotalShowsFull", 3000, 1000, kAmount, true, {u"3000 of 1000 bytes"}, {100}, {}, 0},
    {"BeyondFourGiB", 5000000000, 10000000000, kAmount, true, {u"4882.8 of 9765.6 Mb"}, {50}, {}, 0},
    {"PercentWithoutOverflow", 1000000000000000000, 2000000000000000000, kAmount, true,
     {u"976562487296.0 of 1953124974592.0 Mb"}, {50}, {}, 0},
    // Around the largest count whose hundredfold still fits in 64 bits.
    {"PercentLargestPlainProduct", 184467440737095516, 737869762948382064, kAmount, true,
     {u"180143980544.0 of 720575922176.0 Mb"}, {25}, {}, 0},
    {"PercentProductPastSixtyFourBits", 3000000000000000000, 10000000000000000000u, kAmount, true,
     {u"2929687527424.0 of 9765625266176.0 Mb"}, {30}, {}, 0},
    {"PercentOfLargestTotal", 184467440737095517, UINT64_MAX, kAmount, true,
     {u"180143980544.0 of 18014399365120.0 Mb"}, {1}, {}, 0},
    {"Completion", 800, 800, kComplete, true, {}, {100}, {u"Download completed: /d/clip.flv"}, 1},
    {"BarGoneShowsNothing", 800, 800, kAmount, false, {}, {}, {}, 0},
    {"BarGoneNoCompletion", 800, 800, kComplete, false, {}, {}, {}, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ProgressTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProgressTest, ShowsReport) {
  const Case& c = GetParam();
  RecordingRow row(u"/d/clip.flv");
  row.barExists = c.barExists;
  Send(row, c.report, c.progress, c.total);
  const RecordingRow::Record r = row.Snapshot();
  EXPECT_EQ(r.detailTexts, c.details);
  EXPECT_EQ(r.barPositions, c.bars);
  EXPECT_EQ(r.statusTexts, c.statuses);
  EXPECT_EQ(r.cancelHidden, c.cancelHidden);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream's row says how much of its time is saved, in its size unit.
struct MediaCase {
  const char* name;
  transfer::MediaTime time;
  std::uint64_t bytes;
  std::u16string detail;
};

const MediaCase kMediaCases[] = {
    {"MinutesOfADuration", {760, 2710}, 310 * 1024000ull + 51200, u"12:40 of 45:10, 310.1 Mb"},
    {"NothingYet", {0, 95.5}, 0, u"0:00 of 1:35, 0 bytes"},
    {"WholeSecondsOnly", {59.99, 60}, 1024, u"0:59 of 1:00, 1024 bytes"},
    {"KbAbove1024", {1, 6}, 1536, u"0:01 of 0:06, 1.5 Kb"},
    {"HoursWhenTheDurationHasThem", {59 * 60 + 59, 3723}, 5000000, u"0:59:59 of 1:02:03, 4.9 Mb"},
    {"HoursPastAHundred", {360000, 360001}, 5000000000, u"100:00:00 of 100:00:01, 4882.8 Mb"},
    {"RecordedWithoutADuration", {760, 0}, 310 * 1024000ull, u"12:40 recorded, 310.0 Mb"},
    {"RecordedForHours", {3 * 3600 + 5, 0}, 2048000, u"3:00:05 recorded, 2.0 Mb"},
};

// Every row text of the tables above, under the comma-decimal locale a Qt
// program on a German desktop runs with, byte for byte as under "C".
TEST(ProgressReport, RowTextsIgnoreACommaDecimalLocale) {
  testsupport::CommaDecimalLocale locale;
  if (!locale.Active()) GTEST_SKIP() << locale.Why();
  for (const Case& c : kCases) {
    RecordingRow row(u"/d/clip.flv");
    row.barExists = c.barExists;
    Send(row, c.report, c.progress, c.total);
    const RecordingRow::Record r = row.Snapshot();
    EXPECT_EQ(r.detailTexts, c.details) << c.name;
    EXPECT_EQ(r.statusTexts, c.statuses) << c.name;
  }
  for (const MediaCase& c : kMediaCases) {
    EXPECT_EQ(manager::MediaTimeText(c.time, c.bytes, manager::RowWords()), c.detail) << c.name;
  }
}

TEST(ProgressReport, RewritesDetailOnlyWhenChangedButMovesBarEveryTime) {
  RecordingRow row;
  row.words.of = u"von";
  row.OnAmount(50000, 5242880);
  row.OnAmount(60000, 5242880);
  row.OnAmount(110000, 5242880);
  const RecordingRow::Record r = row.Snapshot();
  EXPECT_EQ(r.detailTexts, (std::vector<std::u16string>{u"0.0 von 5.1 Mb", u"0.1 von 5.1 Mb"}));
  EXPECT_EQ(r.barPositions, (std::vector<int>{0, 1, 2}));
}

TEST(ProgressReport, CompletionNamesTheFileTheDownloadTookWhenItWasNotTheOneAskedFor) {
  RecordingRow row(u"/d/clip.flv");
  row.OnTransferComplete(10, 10, u"/d/clip (2).flv");
  EXPECT_EQ(row.LastStatus(), u"Download completed: /d/clip (2).flv");
}


void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class MediaTimeTest : public ::testing::TestWithParam<MediaCase> {};

// The time stands where the bytes stood, and only there: the bar still
// follows the bytes.
TEST_P(MediaTimeTest, ShowsTheTimeInsteadOfTheBytes) {
  const MediaCase& c = GetParam();
  RecordingRow row(u"/d/clip.mp4");
  row.OnMediaTime(c.time);
  row.OnAmount(c.bytes, c.bytes * 4);
  const RecordingRow::Record r = row.Snapshot();
  EXPECT_EQ(r.detailTexts, std::vector<std::u16string>{c.detail});
  // Nothing of no total: the bar stays where it is.
  EXPECT_EQ(r.barPositions, c.bytes == 0 ? std::vector<int>{} : std::vector<int>{25});
  EXPECT_TRUE(r.statusTexts.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaTimeTest, ::testing::ValuesIn(kMediaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The dictionary's order of the parts is kept: a language may put the time
// after its word.
TEST(MediaTimeText, FollowsTheWordsMarkers) {
  manager::RowWords words;
  words.mediaTimeOf = u"%3 \u2014 %1/%2";
  words.mediaTimeRecorded = u"\u0437\u0430\u043F\u0438\u0441\u0430\u043D\u043E %1, %2";
  EXPECT_EQ(manager::MediaTimeText({65, 125}, 2048, words), u"2.0 Kb \u2014 1:05/2:05");
  EXPECT_EQ(manager::MediaTimeText({65, 0}, 2048, words), u"\u0437\u0430\u043F\u0438\u0441\u0430\u043D\u043E 1:05, 2.0 Kb");
}

TEST(RetryText, FillsTheMarkersOrKeepsTheNumbersBesideAKey) {
  EXPECT_EQ(manager::RetryText(u"Retrying in %1 s (attempt %2 of %3)", 4, 2, 5), u"Retrying in 4 s (attempt 2 of 5)");
  EXPECT_EQ(manager::RetryText(u"%1 \u79D2\u5F8C (%3 \u56DE\u4E2D %2)", 10, 3, 7), u"10 \u79D2\u5F8C (7 \u56DE\u4E2D 3)");
  // A number is never read as a marker; an unknown marker stays as written.
  EXPECT_EQ(manager::RetryText(u"%1 %2 %4", 12, 3, 5), u"12 3 %4");
  EXPECT_EQ(manager::RetryText(u"MANAGER_STATUS_RETRYING", 4, 2, 5), u"MANAGER_STATUS_RETRYING 4 s (2/5)");
}

}  // namespace
