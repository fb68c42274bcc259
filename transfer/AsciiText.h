// Comparing the ASCII words of the wire (header names, schemes, MIME types,
// playlist attributes) without regard to case, as their formats ask; no
// locale, so a user's language never changes what matches.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace transfer {

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
inline std::u16string LowerAscii(std::u16string text) {
  for (char16_t& c : text) c = LowerAscii(c);
  return text;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

}  // namespace transfer
