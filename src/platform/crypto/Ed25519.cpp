/*
 * Verifies Ed25519 signatures through OpenSSL. The constructor parses the raw key once, and each
 * verify() builds its own digest context around that shared key.
 */
#include "platform/crypto/Ed25519.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace murmly {

struct Ed25519Verifier::Key {
  EVP_PKEY* key = nullptr;
  ~Key() { EVP_PKEY_free(key); }
};

Ed25519Verifier::Ed25519Verifier(const std::vector<std::uint8_t>& publicKey) : key_(std::make_unique<Key>()) {
  // A wrong size leaves the key null, so the check below covers both this and a key OpenSSL
  // rejects.
  if (publicKey.size() == kPublicKeySize) {
    key_->key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  }
  if (!key_->key) {
    throw std::invalid_argument("not an Ed25519 public key: " + std::to_string(publicKey.size()) +
                                " bytes, 32 expected");
  }
}

Ed25519Verifier::~Ed25519Verifier() = default;

bool Ed25519Verifier::verify(std::string_view message, const std::vector<std::uint8_t>& signature) const {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_->key) != 1) return false;
  // Only 1 means a match; a mismatch (0) and an error (negative) both give false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace murmly
