/*
 * Hashes a byte stream with SHA-256 through an OpenSSL context. Construction starts the digest,
 * update() feeds it any number of pieces in order, and finish() closes it. hexDigest() runs that
 * whole sequence for a single buffer.
 */
#include "platform/crypto/Sha256.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace murmly {

// Owns the OpenSSL context; freeing null is harmless, so a failed allocation needs no special
// case.
struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Only allocation failure can make these fail; hashing without a context is impossible.
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256: the hasher could not be set up");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // An empty piece leaves the digest unchanged, and its data pointer may be null.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256: hashing failed");
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256: finishing the digest failed");
  }
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High half first: 0xa7 becomes "a7", and 0x05 keeps its leading zero.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string Sha256::hexDigest(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hex(hasher.finish());
}

}  // namespace murmly
