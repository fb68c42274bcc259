// How the speed limit splits its rate among connections, on a clock the test
// moves: each connection takes chunks as fast as the limit lets it (or as
// its own demand, a slow server, allows), and what each got is compared with
// its max-min fair share.
#include "transfer/RateLimit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using transfer::RateLimit;
using transfer::RateShare;
using namespace std::chrono_literals;

constexpr std::uint64_t kChunk = 4096;
constexpr auto kStep = 10ms;

struct Connection {
  int group = 0;          // index into the case's group limits
  double demand = 0;      // bytes per second it could use; 0: all it gets
  double expected = 0;    // bytes per second it should get in the window
};

struct RateChange {
  double atSeconds = 0;
  double rate = 0;
};

struct Case {
  const char* name;
  double rate;  // bytes per second, as all below
  std::vector<double> groupLimits;
  std::vector<Connection> connections;
  std::optional<RateChange> change;
  // What is measured: from, to (seconds).
  double from = 1;
  double to = 6;
};

// Runs the case and gives each connection's rate over the window.
std::vector<double> Simulate(const Case& c) {
  RateLimit::Clock::time_point now{};
  RateLimit limit(static_cast<std::uint64_t>(c.rate), [&now] { return now; });
  std::vector<std::uint64_t> groups;
  for (const double g : c.groupLimits) groups.push_back(limit.AddGroup(static_cast<std::uint64_t>(g)));
  std::vector<std::uint64_t> ids;
  for (const Connection& k : c.connections) ids.push_back(limit.Join(groups.at(k.group)));
  std::vector<double> got(c.connections.size(), 0), atFrom(c.connections.size(), 0);
  const auto start = now;
  bool changed = false;
  for (;;) {
    const double t = std::chrono::duration<double>(now - start).count();
    if (t >= c.to) break;
    if (c.change && !changed && t >= c.change->atSeconds) {
      limit.SetRate(static_cast<std::uint64_t>(c.change->rate));
      changed = true;
    }
    if (t < c.from) atFrom = got;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const double demand = c.connections[i].demand;
      while ((demand == 0 || got[i] + kChunk <= demand * t) && limit.Take(ids[i], kChunk)) got[i] += kChunk;
    }
    now += kStep;
  }
  std::vector<double> rates;
  for (std::size_t i = 0; i < got.size(); ++i) rates.push_back((got[i] - atFrom[i]) / (c.to - c.from));
  return rates;
}

constexpr double kM = 1e6;

TEST(RateLimitTest, SplitsTheRateMaxMinFair) {
  const Case cases[] = {
      {"one connection takes it all", 1 * kM, {0}, {{0, 0, 1 * kM}}, {}},
      {"three share equally", 3 * kM, {0}, {{0, 0, 1 * kM}, {0, 0, 1 * kM}, {0, 0, 1 * kM}}, {}},
      {"twelve share equally",
       1.2 * kM,
       {0},
       std::vector<Connection>(12, Connection{0, 0, 0.1 * kM}),
       {}},
      {"three downloads of four connections share per connection",
       2.4 * kM,
       {0, 0, 0},
       {{0, 0, 0.2 * kM}, {0, 0, 0.2 * kM}, {0, 0, 0.2 * kM}, {0, 0, 0.2 * kM},
        {1, 0, 0.2 * kM}, {1, 0, 0.2 * kM}, {1, 0, 0.2 * kM}, {1, 0, 0.2 * kM},
        {2, 0, 0.2 * kM}, {2, 0, 0.2 * kM}, {2, 0, 0.2 * kM}, {2, 0, 0.2 * kM}},
       {}},
      {"a raised rate counts at once", 1 * kM, {0}, {{0, 0, 2 * kM}, {0, 0, 2 * kM}}, RateChange{3, 4 * kM}, 3.1, 6},
      {"a lowered rate counts at once", 4 * kM, {0}, {{0, 0, 0.5 * kM}, {0, 0, 0.5 * kM}}, RateChange{3, 1 * kM}, 3.2,
       6},
      {"an idle connection's share goes to the others",
       3 * kM,
       {0},
       {{0, 0, 1.5 * kM}, {0, 0, 1.5 * kM}, {0, 1, 0}},
       {}},
      {"a slow one keeps what it uses, the rest goes to the others",
       3 * kM,
       {0},
       {{0, 0, 1.25 * kM}, {0, 0, 1.25 * kM}, {0, 0.5 * kM, 0.5 * kM}},
       {}},
      {"a download's own limit caps its connections together, the rest goes to the others",
       3 * kM,
       {0.5 * kM, 0},
       {{0, 0, 0.25 * kM}, {0, 0, 0.25 * kM}, {1, 0, 1.25 * kM}, {1, 0, 1.25 * kM}},
       {}},
      {"a download's own limit above its fair share: the shared one wins",
       2 * kM,
       {5 * kM, 0},
       {{0, 0, 1 * kM}, {1, 0, 1 * kM}},
       {}},
      {"a download's own limit without a shared one", 0, {1 * kM},
       std::vector<Connection>(4, Connection{0, 0, 0.25 * kM}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> rates = Simulate(c);
    for (std::size_t i = 0; i < rates.size(); ++i) {
      // A chunk of debt and a burst at each end of the window at most.
      const double margin = 0.03 * c.connections[i].expected + 2.0 * kChunk / (c.to - c.from);
      EXPECT_NEAR(rates[i], c.connections[i].expected, margin) << "connection " << i;
    }
  }
}

TEST(RateLimitTest, NoLimitLetsEverythingPass) {
  RateLimit::Clock::time_point now{};
  RateLimit limit(0, [&now] { return now; });
  const std::uint64_t id = limit.Join(limit.AddGroup(0));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limit.Take(id, 1 << 20));
  // Limited later, it starts from an empty bucket, not from a debt.
  limit.SetRate(1000);
  now += 100ms;
  EXPECT_TRUE(limit.Take(id, 1));

  const RateShare none(nullptr, 0);
  EXPECT_FALSE(none.Limited());
  const RateShare own(nullptr, 1000);
  EXPECT_TRUE(own.Limited());
}

TEST(RateLimitTest, AWaitingConnectionIsReadyOnceItsShareCameIn) {
  RateLimit::Clock::time_point now{};
  RateLimit limit(100000, [&now] { return now; });
  const std::uint64_t id = limit.Join(limit.AddGroup(0));
  now += 10ms;  // 1000 bytes in
  ASSERT_TRUE(limit.Take(id, 16384));
  // It owes 15384 bytes: about 154 ms at 100 kB/s.
  EXPECT_FALSE(limit.Take(id, 1));
  now += 150ms;
  EXPECT_FALSE(limit.Ready(id));
  now += 10ms;
  EXPECT_TRUE(limit.Ready(id));
  // What comes in while it is away fills its bucket only to kBurstSeconds.
  limit.Take(id, 1);
  now += 10s;
  ASSERT_TRUE(limit.Take(id, static_cast<std::uint64_t>(100000 * transfer::kBurstSeconds)));
  EXPECT_FALSE(limit.Ready(id));
}

}  // namespace
