#include "transfer/SegmentCipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TempFolder.h"

namespace {

using transfer::CipherBlock;
using transfer::SegmentDecryptor;

std::string Hex(const CipherBlock& block) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : block) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// What a packager's encryption makes of `plain`: the openssl program, as
// streams are encrypted in practice.
std::string Encrypted(const testsupport::TempFolder& folder, const std::string& plain, const CipherBlock& key,
                      const CipherBlock& iv) {
  testsupport::WriteFileBytes(folder.File("plain"), plain);
  const std::string command = "openssl enc -aes-128-cbc -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                              folder.File("plain") + " -out " + folder.File("sealed");
  if (std::system(command.c_str()) != 0) return {};
  return testsupport::ReadFileBytes(folder.File("sealed"));
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
  return bytes;
}

const CipherBlock kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

TEST(SegmentCipherTest, SequenceNumberIsTheIvWhenThePlaylistGivesNone) {
  EXPECT_EQ(Hex(transfer::SequenceIv(0)), "00000000000000000000000000000000");
  EXPECT_EQ(Hex(transfer::SequenceIv(7)), "00000000000000000000000000000007");
  EXPECT_EQ(Hex(transfer::SequenceIv(0x0102030405060708u)), "00000000000000000102030405060708");
}

// Sizes around the block, fed in pieces that do not line up with blocks, as
// the network hands them over.
TEST(SegmentCipherTest, DecryptsWhatOpensslEncryptedWhateverThePieces) {
  testsupport::TempFolder folder;
  const CipherBlock iv = transfer::SequenceIv(42);
  SegmentDecryptor decryptor;  // reused, as for a stream's segments
  for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 188u * 7, 100'003u}) {
    for (const std::size_t piece : {1u, 5u, 16u, 4096u}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
      const std::string plain = Pattern(size);
      const std::string sealed = Encrypted(folder, plain, kKey, iv);
      ASSERT_EQ(sealed.size(), size / 16 * 16 + 16);
      ASSERT_TRUE(decryptor.Begin(kKey, iv));
      std::string out;
      for (std::size_t at = 0; at < sealed.size(); at += piece) {
        ASSERT_TRUE(decryptor.Update(std::string_view(sealed).substr(at, piece), out));
        EXPECT_LE(out.size(), at + piece) << "nothing is given before its bytes came";
      }
      ASSERT_TRUE(decryptor.Finish(out));
      EXPECT_EQ(out, plain);
      if (size > 200) break;  // the big one once is enough
    }
  }
}

// What must never be kept as a segment: a wrong key, a wrong IV's padding,
// a segment cut short.
TEST(SegmentCipherTest, RefusesACutSegmentOrTheWrongKey) {
  testsupport::TempFolder folder;
  const CipherBlock iv = transfer::SequenceIv(3);
  const std::string sealed = Encrypted(folder, Pattern(1000), kKey, iv);
  CipherBlock wrongKey = kKey;
  wrongKey[0] ^= 1;
  const struct {
    const char* name;
    CipherBlock key;
    std::size_t length;
  } cases[] = {
      {"wrong key", wrongKey, sealed.size()},
      {"cut inside a block", kKey, sealed.size() - 5},
      {"cut at a block", kKey, sealed.size() - 16},
  };
  SegmentDecryptor decryptor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(decryptor.Begin(c.key, iv));
    std::string out;
    ASSERT_TRUE(decryptor.Update(std::string_view(sealed).substr(0, c.length), out));
    EXPECT_FALSE(decryptor.Finish(out));
  }
  // And the decryptor is whole again for the next segment.
  ASSERT_TRUE(decryptor.Begin(kKey, iv));
  std::string out;
  ASSERT_TRUE(decryptor.Update(sealed, out));
  ASSERT_TRUE(decryptor.Finish(out));
  EXPECT_EQ(out, Pattern(1000));
}

}  // namespace
