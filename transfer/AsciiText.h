// Comparing the ASCII words of the wire (header names, schemes, MIME types,
// playlist attributes) without regard to case, as their formats ask; no
// locale, so a user's language never changes what matches.
#pragma once

#include <algorithm>
#include <string_view>

namespace transfer {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

}  // namespace transfer
