// The speed limit against a real loopback server that sends as fast as it
// can: the rate a download gets is the behaviour under test, so it is
// measured here, with margins wide enough for a loaded machine and
// sanitizers (the limit is used, not merely respected).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "support/ScriptedServer.h"
#include "support/TempFolder.h"
#include "transfer/Download.h"
#include "transfer/PartFetcher.h"
#include "transfer/RateLimit.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Digest;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::ScriptedServer;
using testsupport::ServedFile;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1u << 20;

double MiBPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / kMiB / std::chrono::duration<double>(elapsed).count();
}

// Counts what is on disk, for the test's thread to read while it grows.
class Counter : public transfer::DownloadEvents {
 public:
  void OnPhase(transfer::DownloadPhase) override {}
  void OnAmount(std::uint64_t bytes, std::uint64_t) override { bytes_ = bytes; }
  void OnRetryWait(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void OnTransferComplete(std::uint64_t, std::uint64_t, const std::u16string&) override {}
  void OnConversionStarted() override {}
  void OnConversionProgress(std::uint32_t, int) override {}
  void OnFinished(const transfer::Outcome&) override {}
  std::uint64_t Bytes() const { return bytes_; }

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

// One file download on a thread of its own, as a worker runs it.
class Running {
 public:
  Running(const std::string& url, const std::u16string& target, const transfer::TransferOptions& options)
      : state_(transfer::FreshState(platform::FromUtf8(url), target)), request_{state_.url, u"", u"", 0},
        thread_([this, options] { result_ = transfer::Fetch(events_, request_, state_, options); }) {}
  ~Running() { Join(); }
  std::uint64_t Bytes() const { return events_.Bytes(); }
  void Stop() { events_.stop.Stop(); }
  std::uint32_t Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Counter events_;
  transfer::ResumeState state_;
  transfer::FetchRequest request_;
  std::uint32_t result_ = 0;
  std::thread thread_;
};

class SpeedLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);
    server_ = std::make_unique<ScriptedServer>([this](const ScriptedRequest& r) {
      const std::size_t which = r.path.size() > 1 ? static_cast<std::size_t>(r.path[1] - '0') : 0;
      return ScriptedServer::ServeFile(r, files_.at(which));
    });
    ASSERT_TRUE(server_->Start());
  }
  // File i is served at /i.
  void Serve(std::uint64_t size, int count) {
    for (int i = 0; i < count; ++i) {
      files_.push_back({testsupport::VersionBytes(size, i + 1), "\"f" + std::to_string(i) + "\"", ""});
    }
  }
  std::string Url(int i) const { return server_->Url("/" + std::to_string(i)); }
  std::u16string Target(int i) const { return folder_.File16("file" + std::to_string(i)); }
  static transfer::TransferOptions Options(transfer::RateLimit* shared, std::uint64_t own = 0) {
    transfer::TransferOptions options;
    options.connections = 4;
    options.stallMs = 5000;
    options.sharedLimit = shared;
    options.bytesPerSecond = own;
    return options;
  }

  testsupport::TempFolder folder_;
  std::vector<ServedFile> files_;
  std::unique_ptr<ScriptedServer> server_;
};

// Four connections share the limit: a cap per connection would give four
// times it. The file is whole for all the pausing.
TEST_F(SpeedLimitTest, OneDownloadOverFourConnectionsUsesTheLimitAndKeepsIt) {
  Serve(10 * kMiB, 1);
  transfer::RateLimit limit(2 * kMiB);
  Running run(Url(0), Target(0), Options(&limit));
  // From a second on, when every connection runs: a slow start on a loaded
  // machine says nothing about the limit.
  std::this_thread::sleep_for(1s);
  const std::uint64_t from = run.Bytes();
  const auto start = Clock::now();
  ASSERT_EQ(run.Join(), transfer::kSOk);
  const double rate = MiBPerSecond(10 * kMiB - from, Clock::now() - start);
  EXPECT_LE(rate, 2.2);
  EXPECT_GE(rate, 1.6);
  EXPECT_GE(server_->MostBodiesAtOnce(), 2) << "the limit was shared by several connections";
  EXPECT_EQ(Digest(testsupport::ReadFileBytes(folder_.File("file0"))), Digest(*files_[0].bytes));
}

TEST_F(SpeedLimitTest, ThreeDownloadsShareOneLimitEvenly) {
  Serve(8 * kMiB, 3);
  transfer::RateLimit limit(2 * kMiB);
  std::vector<std::unique_ptr<Running>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::make_unique<Running>(Url(i), Target(i), Options(&limit)));
  std::this_thread::sleep_for(1s);
  std::vector<std::uint64_t> before;
  for (const auto& run : runs) before.push_back(run->Bytes());
  const auto from = Clock::now();
  std::this_thread::sleep_for(3s);
  std::vector<double> rates;
  const auto elapsed = Clock::now() - from;
  for (std::size_t i = 0; i < runs.size(); ++i) rates.push_back(MiBPerSecond(runs[i]->Bytes() - before[i], elapsed));
  for (const auto& run : runs) run->Stop();
  for (const auto& run : runs) EXPECT_EQ(run->Join(), transfer::kEAbort);
  const double most = *std::max_element(rates.begin(), rates.end());
  const double least = *std::min_element(rates.begin(), rates.end());
  EXPECT_LE(most, least * 1.25) << rates[0] << " " << rates[1] << " " << rates[2] << " MiB/s";
  EXPECT_LE(rates[0] + rates[1] + rates[2], 2.2);
  EXPECT_GE(rates[0] + rates[1] + rates[2], 1.6);
}

TEST_F(SpeedLimitTest, ARunningDownloadFollowsAChangedLimitWithinASecond) {
  Serve(24 * kMiB, 1);
  transfer::RateLimit limit(1 * kMiB);
  Running run(Url(0), Target(0), Options(&limit));
  std::this_thread::sleep_for(500ms);
  const std::uint64_t slowFrom = run.Bytes();
  const auto slowStart = Clock::now();
  std::this_thread::sleep_for(1500ms);
  const double slow = MiBPerSecond(run.Bytes() - slowFrom, Clock::now() - slowStart);
  limit.SetRate(4 * kMiB);
  std::this_thread::sleep_for(1s);
  const std::uint64_t fastFrom = run.Bytes();
  const auto fastStart = Clock::now();
  std::this_thread::sleep_for(1500ms);
  const double fast = MiBPerSecond(run.Bytes() - fastFrom, Clock::now() - fastStart);
  run.Stop();
  EXPECT_EQ(run.Join(), transfer::kEAbort);
  EXPECT_LE(slow, 1.15);
  EXPECT_GE(slow, 0.7);
  EXPECT_LE(fast, 4.4);
  EXPECT_GE(fast, 3.0);
}

// Chunks of 16 KiB at 6 KiB/s: each pause is longer than the stall time,
// and none of them is a stall. A download's own limit, without a shared one.
TEST_F(SpeedLimitTest, AConnectionHeldBackByTheLimitIsNotStalled) {
  Serve(24 * 1024, 1);
  transfer::TransferOptions options = Options(nullptr, 6 * 1024);
  options.stallMs = 1000;
  options.tries = 1;  // a stall would fail it, not be tried again
  const auto start = Clock::now();
  Running run(Url(0), Target(0), options);
  ASSERT_EQ(run.Join(), transfer::kSOk);
  EXPECT_GE(Clock::now() - start, 2s) << "the limit held it back";
  EXPECT_EQ(Digest(testsupport::ReadFileBytes(folder_.File("file0"))), Digest(*files_[0].bytes));
}

// A stream's segments over several connections under the limit, and one
// held back longer than its stall time.
TEST_F(SpeedLimitTest, AStreamsSegmentsFinishUnderTheLimit) {
  const struct {
    const char* name;
    std::uint32_t connections;
    int segments;
    std::uint64_t segmentSize;
    std::uint64_t rate;
    std::uint32_t stallMs;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"eight segments over three connections", 3, 8, 256 * 1024, 1 * kMiB, 5000, 1600ms},
      {"pauses longer than the stall time", 1, 1, 40 * 1024, 12 * 1024, 1000, 2000ms},
  };
  Serve(8 * kMiB, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfer::RateLimit limit(c.rate);
    transfer::RateShare share(&limit, 0);
    // One try: a stall would fail the segment, not be tried again.
    transfer::PartFetcher fetcher({}, c.connections, 1, c.stallMs, {}, &share);
    ASSERT_TRUE(fetcher.Ready());
    int added = 0;
    int fetched = 0;
    const auto start = Clock::now();
    while (fetched < c.segments && Clock::now() - start < 20s) {
      while (added < c.segments && fetcher.Free() > 0) {
        transfer::PartRequest part;
        part.id = static_cast<std::uint64_t>(added);
        part.url = Url(0);
        part.range = transfer::SegmentRange{added * c.segmentSize, c.segmentSize};
        part.maxBytes = c.segmentSize;
        fetcher.Add(part);
        ++added;
      }
      for (const transfer::PartResult& result : fetcher.Poll(100ms)) {
        ASSERT_EQ(result.kind, transfer::PartResult::Kind::Fetched) << "segment " << result.id;
        EXPECT_EQ(result.body, files_[0].bytes->substr(result.id * c.segmentSize, c.segmentSize));
        ++fetched;
      }
    }
    EXPECT_EQ(fetched, c.segments);
    EXPECT_GE(Clock::now() - start, c.atLeast) << "the limit held it back";
  }
}

}  // namespace
