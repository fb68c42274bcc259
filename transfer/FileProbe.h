// What a file behind an address is before it is downloaded: its type, its
// name, its size and the address it really comes from, for a download the
// user adds by hand (the address is all that is known of it).
//
// Calling sequence: ProbeFile blocks on the calling thread (never the
// user-interface thread: the dialog that asks runs it on a thread of its
// own) until the server has answered, the probe has failed, or `stopped`
// says yes (asked about every tenth of a second). Nothing is written
// anywhere. It asks with HEAD first; a server that refuses HEAD (403, 405,
// 501, a connection closed without an answer) or answers it without a type
// is asked again with a GET of the first byte ("Range: bytes=0-0"), whose
// body is never read beyond its first chunk. One try each, the page's cookie
// and referer on every request, http and https only (redirects too), the
// proxy of the options, their stall time as the limit of each request.
//
// Bounds: at most kMaxProbeHeaderBytes of header lines over all answers
// (redirects included); a longer Content-Disposition or Content-Type than
// their bounds counts as absent. The parsing parts below are pure and
// exposed for their tests and the fuzz program. Qt-free, no words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/Outcome.h"
#include "transfer/TransferOptions.h"

namespace transfer {

inline constexpr std::size_t kMaxProbeHeaderBytes = 256 * 1024;
inline constexpr std::size_t kMaxDispositionBytes = 16 * 1024;
// The longest file name most file systems take, in bytes of UTF-8.
inline constexpr std::size_t kMaxFileNameBytes = 255;

struct ProbedFile {
  // Found: the server answered for a file. Failed: failure says why (an
  // address that is not http or https, an HTTP status, a connection that
  // failed). Stopped: `stopped` said yes.
  enum class Kind { Found, Failed, Stopped };
  Kind kind = Kind::Stopped;
  Failure failure{};
  // Lower case, without parameters ("text/html"); empty when the server
  // named none or something that is no type.
  std::u16string mimeType{};
  // Always a safe, non-empty name (SafeFileName) when Found.
  std::u16string fileName{};
  // Bytes; 0 when unknown (or an empty file).
  std::uint64_t size = 0;
  // Where the answer came from after redirects.
  std::u16string finalUrl{};

  bool Ok() const { return kind == Kind::Found; }
};

ProbedFile ProbeFile(const std::u16string& url, const std::u16string& cookie, const std::u16string& referer,
                     const TransferOptions& options, const std::function<bool()>& stopped);

// The file name a Content-Disposition value gives, as bytes meant as UTF-8
// (RFC 6266): filename*=UTF-8''percent-encoded (ISO-8859-1 too, made UTF-8)
// wins over filename="quoted" or filename=token; a value without the
// disposition type is read all the same, as browsers do. Empty when neither
// parameter is there or usable (another charset, an empty name). Not yet
// safe: see SafeFileName.
std::optional<std::string> FileNameOfDisposition(std::string_view value);

// The last path segment of an address, percent-decoded, without query and
// fragment; empty when the path ends with '/' or has none. Not yet safe.
std::optional<std::string> FileNameOfUrl(std::string_view url);

// A name that can be created as one file in a folder chosen by the user,
// made of bytes meant as UTF-8: invalid UTF-8 becomes U+FFFD; '/' and '\'
// become '_'; control characters (C0, DEL, C1) and the invisible direction
// marks that can disguise an extension are dropped; white space and dots at
// the start go, and white space at the end; then the name is cut to
// kMaxFileNameBytes of UTF-8 at a character's border, keeping an extension
// of up to 32 bytes. "download" when nothing is left (".", "..", "").
std::u16string SafeFileName(std::string_view bytes);

// A Content-Type value's type in lower case without parameters; empty when
// it is no "type/subtype" of token characters or is longer than 255.
std::u16string MimeTypeOf(std::string_view contentType);

}  // namespace transfer
