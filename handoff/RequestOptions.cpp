/*
 * Maps each RequestOption to its name through the kRequestOptions table, and turns RequestFields
 * into the request form and back. EncodeRequest appends one "name:value" entry per option, each
 * ended by a NUL, then one more NUL as the end mark. DecodeRequest reads NUL-ended entries until
 * it meets that empty one, and looks each name up with FindRequestOption.
 */
#include "handoff/RequestOptions.h"

#include "platform/Text.h"

namespace handoff {

namespace {

void Append(std::string& out, RequestOption option, std::string_view value) {
  out += NameOf(option);
  out += ':';
  out += value;
  out += '\0';
}

}  // namespace

std::string_view NameOf(RequestOption option) {
  for (const RequestOptionName& entry : kRequestOptions) {
    if (entry.option == option) return entry.name;
  }
  // Reached only for a value that has no row in the table; the result is then an empty name.
  return {};
}

std::optional<RequestOption> FindRequestOption(std::u16string_view name) {
  for (const RequestOptionName& entry : kRequestOptions) {
    if (name.size() != entry.name.size()) continue;
    bool same = true;
    // The table's names are ASCII, so widening each byte to char16_t is enough to compare it with
    // a UTF-16 unit.
    for (std::size_t i = 0; same && i < name.size(); ++i) same = name[i] == static_cast<char16_t>(entry.name[i]);
    if (same) return entry.option;
  }
  return std::nullopt;
}

std::string EncodeRequest(const RequestFields& f) {
  std::string out;
  Append(out, RequestOption::Url, f.url);
  Append(out, RequestOption::File, f.file);
  Append(out, RequestOption::Type, f.type);
  // Written whole: the program saturates what does not fit its 32 bits, as
  // it does on a command line.
  Append(out, RequestOption::Size, std::to_string(f.size));
  if (!f.cookie.empty()) Append(out, RequestOption::Cookie, f.cookie);
  if (!f.referer.empty()) Append(out, RequestOption::Referer, f.referer);
  if (!f.path.empty()) Append(out, RequestOption::Path, f.path);
  // Written even at its default of -1.
  Append(out, RequestOption::Format, std::to_string(f.format));
  if (f.autoclose) Append(out, RequestOption::Autoclose, "true");
  if (!f.origin.empty()) Append(out, RequestOption::Origin, f.origin);
  if (!f.userAgent.empty()) Append(out, RequestOption::UserAgent, f.userAgent);
  if (f.anyType) Append(out, RequestOption::AnyType, "1");
  // This second NUL is the empty entry that DecodeRequest takes as the end of the request.
  out += '\0';
  return out;
}

bool DecodeRequest(std::string_view text, std::vector<RequestEntry>& entries) {
  entries.clear();
  // Entries are collected here, so a request cut short leaves the caller's vector empty.
  std::vector<RequestEntry> read;
  for (;;) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) return false;  // cut off before the end mark
    if (end == 0) break;
    const std::string_view entry = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is trimmed here, since FindRequestOption itself compares exactly; " /url" therefore
    // still matches.
    const auto option = FindRequestOption(platform::Trim(platform::FromUtf8(entry.substr(0, colon))));
    if (!option) continue;
    read.push_back({*option, platform::FromUtf8(entry.substr(colon + 1))});
  }
  entries = std::move(read);
  return true;
}

}  // namespace handoff
