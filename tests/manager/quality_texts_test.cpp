// The lines of a stream's quality list.
#include "manager/QualityTexts.h"

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

TEST(QualityTextTest, SaysHeightAndBandwidthOrWhatIsKnown) {
  const manager::QualityWords words;
  const struct {
    int height;
    double frameRate;
    std::uint64_t bandwidth;
    bool audioOnly;
    const char* text;
  } cases[] = {
      {1080, 30, 5200000, false, "1080p, 5.2 Mbit/s"},
      {1080, 59.94, 7960000, false, "1080p60, 8.0 Mbit/s"},
      {720, 0, 2549999, false, "720p, 2.5 Mbit/s"},
      {360, 25, 800000, false, "360p, 800 kbit/s"},
      {0, 0, 128000, true, "Audio, 128 kbit/s"},
      {0, 0, 999999, false, "1000 kbit/s"},
      {480, 0, 0, false, "480p"},
      {0, 0, 0, false, "Best available"},
  };
  for (const auto& c : cases) {
    transfer::StreamQuality q;
    q.height = c.height;
    q.frameRate = c.frameRate;
    q.bandwidth = c.bandwidth;
    q.audioOnly = c.audioOnly;
    EXPECT_EQ(platform::ToUtf8(manager::QualityText(q, words)), c.text);
  }
}

}  // namespace
