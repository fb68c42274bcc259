#include "transfer/Checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/File.h"
#include "transfer/AsciiText.h"

namespace transfer {

namespace {

struct Kind {
  DigestKind kind;
  const char* text;  // DigestText's prefix
  const char* name;
  std::size_t hexLength;
};

constexpr Kind kKinds[] = {
    {DigestKind::Sha256, "sha256", "SHA-256", 64},
    {DigestKind::Sha1, "sha1", "SHA-1", 40},
    {DigestKind::Md5, "md5", "MD5", 32},
};

const Kind& KindOf(DigestKind kind) {
  for (const Kind& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The name before ':' or '=' with '-' left out: "sha256", "sha1", "md5".
std::optional<DigestKind> KindNamed(std::u16string_view name) {
  std::string plain;
  for (const char16_t c : Trimmed(name)) {
    if (c == u'-') continue;
    if (c > 0x7F) return std::nullopt;
    plain += static_cast<char>(LowerAscii(c));
  }
  for (const Kind& k : kKinds) {
    if (plain == k.text) return k.kind;
  }
  return std::nullopt;
}

const EVP_MD* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::Sha1:
      return EVP_sha1();
    case DigestKind::Md5:
      return EVP_md5();
    case DigestKind::Sha256:
      break;
  }
  return EVP_sha256();
}

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

std::optional<ExpectedDigest> ParseExpectedDigest(std::u16string_view text) {
  text = Trimmed(text);
  std::optional<DigestKind> named;
  const std::size_t separator = text.find_first_of(u":=");
  if (separator != std::u16string_view::npos) {
    named = KindNamed(text.substr(0, separator));
    if (!named) return std::nullopt;
    text = Trimmed(text.substr(separator + 1));
  }
  std::string hex;
  for (const char16_t c : text) {
    const char16_t lower = LowerAscii(c);
    if (!((lower >= u'0' && lower <= u'9') || (lower >= u'a' && lower <= u'f'))) return std::nullopt;
    hex += static_cast<char>(lower);
  }
  for (const Kind& k : kKinds) {
    if (hex.size() == k.hexLength && (!named || *named == k.kind)) return ExpectedDigest{k.kind, hex};
  }
  return std::nullopt;
}

std::u16string DigestText(const ExpectedDigest& digest) {
  std::u16string text;
  for (const char c : std::string(KindOf(digest.kind).text) + ":" + digest.hex) text += static_cast<char16_t>(c);
  return text;
}

const char* DigestName(DigestKind kind) { return KindOf(kind).name; }

DigestCheck CheckFileDigest(const std::u16string& path, const ExpectedDigest& expected,
                            const std::function<bool()>& stopped, std::string* actualHex) {
  platform::InputFile file;
  if (!file.Open(path, platform::Share::Read)) return DigestCheck::Unreadable;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), Algorithm(expected.kind), nullptr) != 1) {
    return DigestCheck::Unreadable;
  }
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    if (stopped && stopped()) return DigestCheck::Stopped;
    const long long got = file.Read(buffer.data(), buffer.size());
    if (got < 0) return DigestCheck::Unreadable;
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return DigestCheck::Unreadable;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return DigestCheck::Unreadable;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  if (actualHex) *actualHex = hex;
  return hex == expected.hex ? DigestCheck::Match : DigestCheck::Mismatch;
}

}  // namespace transfer
