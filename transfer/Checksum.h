// A published digest of a file (SHA-256, SHA-1 or MD5) and the check of a
// finished download against it: the one place where a digest's text is read
// and written, for the add-by-hand dialog, the hand-off records, the journal
// and the command line alike.
//
// Text: "sha256:<64 hex>", "sha1:<40 hex>", "md5:<32 hex>" (the form
// DigestText writes); read too are the names "SHA-256", "SHA256", "SHA-1",
// "MD5" before ':' or '=', either case, spaces around, and a bare hex string,
// whose length names the kind. Anything else is no digest.
//
// CheckFileDigest reads the file in chunks (never whole into memory), on the
// caller's thread (the download's worker), asking `stopped` between chunks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

enum class DigestKind { Sha256, Sha1, Md5 };

struct ExpectedDigest {
  DigestKind kind = DigestKind::Sha256;
  std::string hex;  // lower case, exactly the kind's length
  bool operator==(const ExpectedDigest&) const = default;
};

std::optional<ExpectedDigest> ParseExpectedDigest(std::u16string_view text);
std::u16string DigestText(const ExpectedDigest& digest);
// "SHA-256", "SHA-1", "MD5": the algorithm's own name, the same in every
// language.
const char* DigestName(DigestKind kind);

enum class DigestCheck {
  Match,
  Mismatch,
  Unreadable,  // the file could not be read whole
  Stopped,     // `stopped` said so
};
// actualHex, when given, receives the file's digest (lower case) when it
// could be made.
DigestCheck CheckFileDigest(const std::u16string& path, const ExpectedDigest& expected,
                            const std::function<bool()>& stopped, std::string* actualHex = nullptr);

}  // namespace transfer
