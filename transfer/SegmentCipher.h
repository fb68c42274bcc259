// Decrypting a stream's segment encrypted the way HLS's METHOD=AES-128 does
// it: AES-128 in CBC mode over the whole segment, PKCS#7 padding, the key
// fetched apart (16 bytes), the IV from the playlist or the segment's
// sequence number. Uses OpenSSL's libcrypto.
//
// Calling sequence: Begin(), Update() for each piece as it arrives (any
// sizes), Finish() once; then Begin() again for the next segment. Holds at
// most one block back between calls, so memory does not grow with the
// segment. One object per thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace transfer {

using CipherBlock = std::array<std::uint8_t, 16>;

// HLS's IV for a key tag without one: the sequence number, big-endian, in
// the last eight bytes.
CipherBlock SequenceIv(std::uint64_t sequence);

class SegmentDecryptor {
 public:
  SegmentDecryptor();
  ~SegmentDecryptor();
  SegmentDecryptor(const SegmentDecryptor&) = delete;
  SegmentDecryptor& operator=(const SegmentDecryptor&) = delete;

  // False when libcrypto cannot set up the cipher.
  bool Begin(const CipherBlock& key, const CipherBlock& iv);
  // Appends the plain bytes `in` yields so far to `out`.
  bool Update(std::string_view in, std::string& out);
  // Appends the last plain bytes. False when the segment was not a whole
  // number of blocks or its padding is wrong: a cut segment, or (all but
  // one time in some hundreds) the wrong key; never to be kept.
  bool Finish(std::string& out);

 private:
  void* context_ = nullptr;  // EVP_CIPHER_CTX, kept out of this header
};

}  // namespace transfer
