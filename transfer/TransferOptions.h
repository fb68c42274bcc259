// How hard the transfer worker tries: its connections per download, its tries
// per connection and its stall time. Stored in settings.ini, section
// [Transfer] (written with the file's checksum like every value there, e.g.
// by `vexaro-store set settings.ini Transfer connections 8`):
//   connections  1..16, default 4
//   tries        1..100, default 5 (the first try included)
//   stalltime    seconds without a byte before a connection counts as
//                stalled, 1..3600, default 60
// A value that is absent or not a plain decimal number takes its default; one
// out of range takes the nearest bound.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "transfer/Proxy.h"

namespace transfer {

class RateLimit;

inline constexpr std::uint32_t kMaxConnections = 16;
inline constexpr std::uint32_t kMaxTries = 100;
inline constexpr std::uint32_t kDefaultStallMs = 60000;

struct TransferOptions {
  std::uint32_t connections = 4;
  std::uint32_t tries = 5;
  std::uint32_t stallMs = kDefaultStallMs;
  // Speed limits (RateLimit.h), not settings: the limit shared by all the
  // owner's downloads (null: none; the owner keeps it until the worker has
  // ended) and this download's own in bytes per second (0: none).
  RateLimit* sharedLimit = nullptr;
  std::uint64_t bytesPerSecond = 0;
  // A group of sharedLimit the owner made for this download (AddGroup), so
  // that it can change the download's own limit while it runs; the worker
  // then leaves bytesPerSecond aside and never removes the group. 0: the
  // worker makes a group of its own.
  std::uint64_t rateGroup = 0;
  // How every request reaches the server (Proxy.h): section [Proxy], read
  // with ParseProxySettings, the password from the secret store.
  ProxySettings proxy;
};

// The [Transfer] section's values (key to value) over the defaults. Reading
// the section is the owner's business (the worker knows no stores).
TransferOptions ParseTransferOptions(const std::map<std::u16string, std::u16string>& section);

// A section's value as a plain decimal number (blanks around it allowed),
// saturating at 32 bits; nothing when absent or anything else. The one
// reading of numbers in settings.ini.
std::optional<std::uint32_t> SectionNumber(const std::map<std::u16string, std::u16string>& section,
                                           const char16_t* key);

}  // namespace transfer
