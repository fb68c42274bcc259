/*
 * Turns a [Transfer] section into TransferOptions. SectionNumber reads one value as a saturating
 * decimal, and Bounded clamps a present value into its range or else keeps the struct's default.
 * ParseTransferOptions applies both to each of its three keys.
 */
#include "transfer/TransferOptions.h"

#include <algorithm>
#include <optional>

#include "platform/Text.h"

namespace transfer {

namespace {

std::optional<std::uint32_t> Number(const std::map<std::u16string, std::u16string>& section, const char16_t* key) {
  return SectionNumber(section, key);
}

std::uint32_t Bounded(std::optional<std::uint32_t> value, std::uint32_t fallback, std::uint32_t low,
                      std::uint32_t high) {
  return value ? std::clamp(*value, low, high) : fallback;
}

}  // namespace

std::optional<std::uint32_t> SectionNumber(const std::map<std::u16string, std::u16string>& section, const char16_t* key) {
  const auto it = section.find(key);
  if (it == section.end()) return std::nullopt;
  const std::u16string text = platform::Trim(it->second);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    // Capping after every digit keeps the 64-bit sum from wrapping: "99999999999" gives
    // UINT32_MAX, which the caller's clamp then pulls down.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - u'0'), UINT32_MAX);
  }
  return static_cast<std::uint32_t>(value);
}

TransferOptions ParseTransferOptions(const std::map<std::u16string, std::u16string>& section) {
  TransferOptions options;
  options.connections = Bounded(Number(section, u"connections"), options.connections, 1, kMaxConnections);
  options.tries = Bounded(Number(section, u"tries"), options.tries, 1, kMaxTries);
  // The section holds seconds and the struct milliseconds: "90" gives 90000, "0" gives 1000, and a
  // missing value goes 60000 → 60 → 60000.
  options.stallMs = Bounded(Number(section, u"stalltime"), options.stallMs / 1000, 1, 3600) * 1000;
  return options;
}

}  // namespace transfer
