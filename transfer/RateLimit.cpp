#include "transfer/RateLimit.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace transfer {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// Less than a byte is nothing worth handing out.
constexpr double kCrumb = 1e-6;

}  // namespace

RateLimit::RateLimit(std::uint64_t bytesPerSecond, Now now)
    : now_(std::move(now)), rate_(static_cast<double>(bytesPerSecond)), last_(Current()) {}

void RateLimit::SetRate(std::uint64_t bytesPerSecond) {
  const std::lock_guard lock(mutex_);
  // What flowed in so far flowed at the old rate.
  Refill();
  rate_ = static_cast<double>(bytesPerSecond);
}

std::uint64_t RateLimit::Rate() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(rate_);
}

std::uint64_t RateLimit::AddGroup(std::uint64_t bytesPerSecond) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  groups_[id].rate = static_cast<double>(bytesPerSecond);
  return id;
}

void RateLimit::SetGroupRate(std::uint64_t group, std::uint64_t bytesPerSecond) {
  const std::lock_guard lock(mutex_);
  Refill();
  if (const auto it = groups_.find(group); it != groups_.end()) it->second.rate = static_cast<double>(bytesPerSecond);
}

void RateLimit::RemoveGroup(std::uint64_t group) {
  const std::lock_guard lock(mutex_);
  groups_.erase(group);
}

std::uint64_t RateLimit::Join(std::uint64_t group) {
  const std::lock_guard lock(mutex_);
  Refill();
  const std::uint64_t id = nextId_++;
  consumers_[id].group = group;
  ++groups_[group].members;
  return id;
}

void RateLimit::Leave(std::uint64_t consumer) {
  const std::lock_guard lock(mutex_);
  Refill();
  const auto it = consumers_.find(consumer);
  if (it == consumers_.end()) return;
  if (const auto g = groups_.find(it->second.group); g != groups_.end() && g->second.members > 0) --g->second.members;
  consumers_.erase(it);
}

bool RateLimit::Take(std::uint64_t consumer, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  Refill();
  const auto it = consumers_.find(consumer);
  if (it == consumers_.end() || Unlimited(it->second)) return true;
  if (it->second.tokens <= 0) return false;
  it->second.tokens -= static_cast<double>(bytes);
  return true;
}

bool RateLimit::Ready(std::uint64_t consumer) {
  const std::lock_guard lock(mutex_);
  Refill();
  const auto it = consumers_.find(consumer);
  return it == consumers_.end() || Unlimited(it->second) || it->second.tokens > 0;
}

bool RateLimit::Unlimited(const Consumer& c) const {
  if (rate_ > 0) return false;
  const auto g = groups_.find(c.group);
  return g == groups_.end() || g->second.rate <= 0;
}

// kBurstSeconds of the share the connection would have if every limited one wanted
// as much as it could get.
double RateLimit::Capacity(const Consumer& c, std::uint32_t limited) const {
  double share = rate_ > 0 && limited > 0 ? rate_ / limited : kUnbounded;
  if (const auto g = groups_.find(c.group); g != groups_.end() && g->second.rate > 0 && g->second.members > 0) {
    share = std::min(share, g->second.rate / g->second.members);
  }
  return share * kBurstSeconds;
}

void RateLimit::Refill() {
  const Clock::time_point now = Current();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  if (seconds <= 0) return;
  last_ = now;

  struct Want {
    Consumer* consumer;
    double room;
  };
  std::vector<Want> wanting;
  std::uint32_t limited = 0;
  for (auto& [id, c] : consumers_) limited += Unlimited(c) ? 0 : 1;
  for (auto& [id, c] : consumers_) {
    if (Unlimited(c)) continue;
    const double room = Capacity(c, limited) - c.tokens;
    if (room > kCrumb) wanting.push_back({&c, room});
  }
  std::map<std::uint64_t, double> groupLeft;
  for (const auto& [id, g] : groups_) groupLeft[id] = g.rate > 0 ? g.rate * seconds : kUnbounded;
  double left = rate_ > 0 ? rate_ * seconds : kUnbounded;

  // Water filling: equal shares to all who still want, again and again with
  // what the sated ones left, until the flow or the wanting runs out. Each
  // round sates a connection or a download, or spends the flow.
  while (!wanting.empty() && left > kCrumb) {
    std::map<std::uint64_t, std::uint32_t> inGroup;
    for (const Want& w : wanting) ++inGroup[w.consumer->group];
    std::map<std::uint64_t, double> groupQuota;
    for (const auto& [group, count] : inGroup) groupQuota[group] = groupLeft[group] / count;
    const double share = left / static_cast<double>(wanting.size());
    double given = 0;
    for (Want& w : wanting) {
      const double offer = std::min({share, w.room, groupQuota[w.consumer->group]});
      w.consumer->tokens += offer;
      w.room -= offer;
      groupLeft[w.consumer->group] -= offer;
      given += offer;
    }
    left -= given;
    std::erase_if(wanting, [&groupLeft](const Want& w) {
      return w.room <= kCrumb || groupLeft[w.consumer->group] <= kCrumb;
    });
    if (given <= kCrumb) break;
  }
}

RateShare::RateShare(RateLimit* shared, std::uint64_t ownBytesPerSecond, std::uint64_t group) {
  if (shared && group != 0) {
    limit_ = shared;
    group_ = group;
    return;
  }
  if (!shared && ownBytesPerSecond > 0) {
    own_ = std::make_unique<RateLimit>();
    shared = own_.get();
  }
  limit_ = shared;
  if (limit_) {
    group_ = limit_->AddGroup(ownBytesPerSecond);
    ownsGroup_ = true;
  }
}

RateShare::~RateShare() {
  if (limit_ && ownsGroup_) limit_->RemoveGroup(group_);
}

std::uint64_t RateShare::Join() { return limit_ ? limit_->Join(group_) : 0; }

void RateShare::Leave(std::uint64_t consumer) {
  if (limit_ && consumer) limit_->Leave(consumer);
}

bool RateShare::Take(std::uint64_t consumer, std::uint64_t bytes) {
  return !limit_ || !consumer || limit_->Take(consumer, bytes);
}

bool RateShare::Ready(std::uint64_t consumer) { return !limit_ || !consumer || limit_->Ready(consumer); }

}  // namespace transfer
