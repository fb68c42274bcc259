#include "transfer/SegmentCipher.h"

#include <openssl/evp.h>

#include <climits>

namespace transfer {

namespace {

EVP_CIPHER_CTX* Context(void* context) { return static_cast<EVP_CIPHER_CTX*>(context); }

}  // namespace

CipherBlock SequenceIv(std::uint64_t sequence) {
  CipherBlock iv{};
  for (int i = 15; i >= 8; --i) {
    iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence & 0xff);
    sequence >>= 8;
  }
  return iv;
}

SegmentDecryptor::SegmentDecryptor() : context_(EVP_CIPHER_CTX_new()) {}

SegmentDecryptor::~SegmentDecryptor() { EVP_CIPHER_CTX_free(Context(context_)); }

bool SegmentDecryptor::Begin(const CipherBlock& key, const CipherBlock& iv) {
  return context_ && EVP_DecryptInit_ex(Context(context_), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1;
}

bool SegmentDecryptor::Update(std::string_view in, std::string& out) {
  if (!context_) return false;
  // EVP takes int lengths; a piece from the network is far smaller, but a
  // caller's buffer need not be.
  constexpr std::size_t kStep = 1u << 20;
  while (!in.empty()) {
    const std::size_t step = in.size() < kStep ? in.size() : kStep;
    const std::size_t before = out.size();
    out.resize(before + step + 16);
    int written = 0;
    if (EVP_DecryptUpdate(Context(context_), reinterpret_cast<unsigned char*>(out.data() + before), &written,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(step)) != 1) {
      out.resize(before);
      return false;
    }
    out.resize(before + static_cast<std::size_t>(written));
    in.remove_prefix(step);
  }
  return true;
}

bool SegmentDecryptor::Finish(std::string& out) {
  if (!context_) return false;
  const std::size_t before = out.size();
  out.resize(before + 16);
  int written = 0;
  const bool ok = EVP_DecryptFinal_ex(Context(context_), reinterpret_cast<unsigned char*>(out.data() + before),
                                      &written) == 1;
  out.resize(before + (ok ? static_cast<std::size_t>(written) : 0));
  return ok;
}

}  // namespace transfer
