// The options of one download request: the one table of their names, and the
// request form the browser host writes to `vexaro --request-stdin`. The host
// (browser/host/) encodes with it and the program (startup/CommandLine) decodes
// with it; the program's command line and its usage text take their option
// names from the same table, so the three cannot drift apart.
//
// The request form, UTF-8: each option "/name:value" ended by a NUL byte, so a
// value may hold anything but NUL (the command line's " /" separator
// included); the value runs from the first ':' of its entry to the NUL; an
// empty entry (a lone NUL) ends the request.
//
// Pure: no I/O, no state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handoff {

enum class RequestOption { Url, File, Type, Size, Cookie, Referer, Path, Format, Autoclose, Origin, UserAgent, AnyType };

struct RequestOptionName {
  RequestOption option;
  std::string_view name;  // with its leading '/'
};

// Every option once, in the order the host writes them.
inline constexpr RequestOptionName kRequestOptions[] = {
    {RequestOption::Url, "/url"},         {RequestOption::File, "/file"},
    {RequestOption::Type, "/type"},       {RequestOption::Size, "/size"},
    {RequestOption::Cookie, "/cookie"},   {RequestOption::Referer, "/referer"},
    {RequestOption::Path, "/path"},       {RequestOption::Format, "/format"},
    {RequestOption::Autoclose, "/autoclose"}, {RequestOption::Origin, "/origin"},
    {RequestOption::UserAgent, "/useragent"}, {RequestOption::AnyType, "/anytype"},
};

std::string_view NameOf(RequestOption option);

// The option a name stands for, compared exactly (case-sensitive, no
// trimming); empty for a name the program does not know.
std::optional<RequestOption> FindRequestOption(std::u16string_view name);

// One download as the browser host hands it over (UTF-8 strings).
struct RequestFields {
  std::string url;
  std::string file;
  std::string type;
  std::int64_t size = 0;  // 0: unknown
  std::string cookie;
  std::string referer;
  std::string path;
  std::int64_t format = -1;  // -1: the file's own format
  bool autoclose = false;
  // The page's player's Origin and User-Agent headers, for a server that
  // insists on them.
  std::string origin{};
  std::string userAgent{};
  // Any file, not only media: the add-on's "take over all downloads". The
  // program then offers a type its configuration does not know as it comes.
  bool anyType = false;
};

// The request for `vexaro --request-stdin`. Empty cookie, referer, path,
// origin and user agent are left out, and so are autoclose and anyType when
// false (anyType is written "/anytype:1"); the rest is always written.
// The caller has made sure no value holds a NUL.
std::string EncodeRequest(const RequestFields& fields);

struct RequestEntry {
  RequestOption option;
  std::u16string value;  // as sent; invalid UTF-8 reads as U+FFFD
};

// The known options of a request, in the order sent (a name that comes twice
// comes twice). Names are trimmed of white space; entries without ':' or with
// an unknown name are skipped. False, with entries empty, when the end mark
// is missing, as when the sender was cut off.
bool DecodeRequest(std::string_view text, std::vector<RequestEntry>& entries);

}  // namespace handoff
