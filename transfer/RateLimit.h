// A speed limit in bytes per second shared by every connection of every
// running download, so that a user can keep some of the line for a call:
// one token bucket split among the connections, not a cap per connection
// that the number of connections would multiply.
//
// Who owns what: whoever starts the workers owns the RateLimit and keeps it
// until the last of them has ended. Each download makes one RateShare (its
// own limit, the shared RateLimit or none); each of its connections joins
// the share while it exists and leaves it when it goes.
//
// Threads: every member may be called from any thread at any moment; one
// mutex guards the buckets, held only for arithmetic (never while waiting,
// never across a call out). SetRate counts from the next refill, which comes
// with the next call of any connection: a running download follows a changed
// limit at once, not after its current transfer.
//
// Rules: the rate is split max-min fair. Every connection that wants more
// than an equal share gets an equal share; what a connection leaves unused
// (it waits for a retry, or its server is slower than its share) goes to the
// others. A download's own limit caps what its connections get together, and
// the smaller of the two limits wins for it. A connection's bucket holds at
// most kBurst worth of its share, so a short pause of the worker costs no
// speed and a loop never spins for a few bytes. A connection may take while
// its bucket is above zero and then owes the rest: libcurl hands a chunk
// whole or not at all, and the debt keeps the long-run rate exact.
//
// Calling sequence of a connection: Join(); for each chunk Take(bytes); when
// Take says no, wait (pause the transfer) and ask Ready() from the loop
// until it says yes; Leave() when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace transfer {

// How many seconds of its share a connection's bucket holds.
inline constexpr double kBurstSeconds = 0.2;

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock the buckets are refilled by; tests give their own.
  using Now = std::function<Clock::time_point()>;

  explicit RateLimit(std::uint64_t bytesPerSecond = 0, Now now = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // 0: no limit.
  void SetRate(std::uint64_t bytesPerSecond);
  std::uint64_t Rate() const;

  // A download, with its own limit (0: only the shared one).
  std::uint64_t AddGroup(std::uint64_t bytesPerSecond);
  void SetGroupRate(std::uint64_t group, std::uint64_t bytesPerSecond);
  // Only once its connections have left.
  void RemoveGroup(std::uint64_t group);

  // One connection of a group; the id is for the calls below.
  std::uint64_t Join(std::uint64_t group);
  void Leave(std::uint64_t consumer);
  // Whether these bytes may pass now (they are then counted); no: wait.
  bool Take(std::uint64_t consumer, std::uint64_t bytes);
  // Whether a Take would pass now.
  bool Ready(std::uint64_t consumer);

 private:
  struct Group {
    double rate = 0;  // 0: none of its own
    std::uint32_t members = 0;
  };
  struct Consumer {
    std::uint64_t group = 0;
    double tokens = 0;
  };

  Clock::time_point Current() const { return now_ ? now_() : Clock::now(); }
  // Hands out what flowed in since the last refill (caller holds mutex_).
  void Refill();
  bool Unlimited(const Consumer& c) const;
  double Capacity(const Consumer& c, std::uint32_t limited) const;

  Now now_;
  mutable std::mutex mutex_;
  double rate_ = 0;
  Clock::time_point last_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Group> groups_;
  std::map<std::uint64_t, Consumer> consumers_;
};

// One download's part in the limits: the shared limit (may be null) and its
// own (0: none). With its own limit and no shared one it keeps a limiter of
// its own. Owned by the download's worker and used on its thread; it
// outlives the download's connections.
class RateShare {
 public:
  // group: one of shared's that its owner made and removes (0: the share
  // makes its own with ownBytesPerSecond).
  RateShare(RateLimit* shared, std::uint64_t ownBytesPerSecond, std::uint64_t group = 0);
  ~RateShare();
  RateShare(const RateShare&) = delete;
  RateShare& operator=(const RateShare&) = delete;

  // Whether any limit applies; without one the calls below are not needed.
  bool Limited() const { return limit_ != nullptr; }
  // As RateLimit's, for a connection of this download (Join gives 0 when
  // nothing limits, which the others take as "no limit").
  std::uint64_t Join();
  void Leave(std::uint64_t consumer);
  bool Take(std::uint64_t consumer, std::uint64_t bytes);
  bool Ready(std::uint64_t consumer);

 private:
  std::unique_ptr<RateLimit> own_;
  RateLimit* limit_ = nullptr;
  std::uint64_t group_ = 0;
  bool ownsGroup_ = false;
};

}  // namespace transfer
