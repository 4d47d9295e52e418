#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace murmly {

// Checks Ed25519 signatures (RFC 8032, OpenSSL's EVP interface) against one public key.
class Ed25519Verifier {
 public:
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // Throws std::invalid_argument when `publicKey` is not a 32-byte Ed25519 key.
  explicit Ed25519Verifier(const std::vector<std::uint8_t>& publicKey);
  ~Ed25519Verifier();
  Ed25519Verifier(const Ed25519Verifier&) = delete;
  Ed25519Verifier& operator=(const Ed25519Verifier&) = delete;

  // Whether `signature` is this key's signature of `message`; false for a signature of the wrong
  // length. Any thread.
  bool verify(std::string_view message, const std::vector<std::uint8_t>& signature) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace murmly
