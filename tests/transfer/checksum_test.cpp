#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Text.h"
#include "support/TempFolder.h"
#include "transfer/Checksum.h"

namespace {

using transfer::DigestCheck;
using transfer::DigestKind;
using transfer::ExpectedDigest;

constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kSha1Abc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";

TEST(ChecksumTest, ReadsTheFormsPeoplePasteAndNothingElse) {
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const struct {
    std::string text;
    std::optional<ExpectedDigest> digest;
  } cases[] = {
      {std::string("sha256:") + kSha256Abc, ExpectedDigest{DigestKind::Sha256, kSha256Abc}},
      {"  SHA-256 = " + upper + "\n", ExpectedDigest{DigestKind::Sha256, kSha256Abc}},
      {kSha256Abc, ExpectedDigest{DigestKind::Sha256, kSha256Abc}},
      {std::string("SHA1:") + kSha1Abc, ExpectedDigest{DigestKind::Sha1, kSha1Abc}},
      {kSha1Abc, ExpectedDigest{DigestKind::Sha1, kSha1Abc}},
      {std::string("md5=") + kMd5Abc, ExpectedDigest{DigestKind::Md5, kMd5Abc}},
      {kMd5Abc, ExpectedDigest{DigestKind::Md5, kMd5Abc}},
      // A name that does not fit the length, a length no kind has, a
      // stranger's name, a character that is no hex digit, nothing.
      {std::string("md5:") + kSha256Abc, std::nullopt},
      {std::string(kSha256Abc) + "0", std::nullopt},
      {std::string("crc32:") + kMd5Abc, std::nullopt},
      {std::string(kMd5Abc).replace(3, 1, "g"), std::nullopt},
      {std::string(kMd5Abc).replace(3, 1, " "), std::nullopt},
      {"", std::nullopt},
      {"sha256:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ExpectedDigest> read = transfer::ParseExpectedDigest(platform::FromUtf8(c.text));
    EXPECT_EQ(read, c.digest);
    // What is written reads back the same.
    if (read) {
      EXPECT_EQ(transfer::ParseExpectedDigest(transfer::DigestText(*read)), read);
    }
  }
  EXPECT_EQ(transfer::DigestText({DigestKind::Sha1, kSha1Abc}), platform::FromUtf8(std::string("sha1:") + kSha1Abc));
}

// The file is read in chunks: one of several megabytes is checked against
// what sha256sum, sha1sum and md5sum say of it.
TEST(ChecksumTest, ChecksAFileAgainstTheSystemsTools) {
  testsupport::TempFolder folder;
  const std::string small = folder.File("abc.txt");
  testsupport::WriteFileBytes(small, "abc");
  std::string big;
  for (std::uint64_t i = 0; big.size() < 3 * 1024 * 1024 + 7; ++i) big += std::to_string(i * 7919) + ',';
  const std::string large = folder.File("large.bin");
  testsupport::WriteFileBytes(large, big);
  const struct {
    DigestKind kind;
    const char* program;
    const char* abc;
  } kinds[] = {
      {DigestKind::Sha256, "sha256sum", kSha256Abc},
      {DigestKind::Sha1, "sha1sum", kSha1Abc},
      {DigestKind::Md5, "md5sum", kMd5Abc},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.program);
    std::string actual;
    EXPECT_EQ(transfer::CheckFileDigest(platform::FromUtf8(small), {k.kind, k.abc}, nullptr, &actual),
              DigestCheck::Match);
    EXPECT_EQ(actual, k.abc);
    const std::string expected = testsupport::SystemDigest(k.program, large);
    ASSERT_EQ(expected.size(), std::string(k.abc).size());
    EXPECT_EQ(transfer::CheckFileDigest(platform::FromUtf8(large), {k.kind, expected}, nullptr), DigestCheck::Match);
    EXPECT_EQ(transfer::CheckFileDigest(platform::FromUtf8(large), {k.kind, k.abc}, nullptr, &actual),
              DigestCheck::Mismatch);
    EXPECT_EQ(actual, expected) << "the file's own digest, for the user to compare";
  }
  EXPECT_EQ(transfer::CheckFileDigest(platform::FromUtf8(folder.File("missing")), {DigestKind::Md5, kMd5Abc}, nullptr),
            DigestCheck::Unreadable);
  EXPECT_EQ(transfer::CheckFileDigest(platform::FromUtf8(large), {DigestKind::Md5, kMd5Abc}, [] { return true; }),
            DigestCheck::Stopped);
}

}  // namespace
