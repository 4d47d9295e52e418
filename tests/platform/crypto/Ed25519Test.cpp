/*
 * Checks Ed25519 verification against two published key and signature pairs, then varies the
 * message, key and signature one at a time to see each refused. Keys of the wrong length must
 * already fail in the constructor.
 */
#include "platform/crypto/Ed25519.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace murmly {
namespace {

// Reads two digits per byte; an odd last digit is dropped silently.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// RFC 8032, section 7.1, tests 1 and 2.
const auto kKey1 = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kSignature1 = fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
const auto kKey2 = fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto kSignature2 = fromHex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

TEST(Ed25519Test, AcceptsTheKnownSignaturesAndNothingElse) {
  Ed25519Verifier first(kKey1);
  EXPECT_TRUE(first.verify("", kSignature1));
  Ed25519Verifier second(kKey2);
  EXPECT_TRUE(second.verify(std::string(1, '\x72'), kSignature2));

  EXPECT_FALSE(first.verify("x", kSignature1)) << "another message";
  // Both signature and message belong together here, so only the key can cause the refusal.
  EXPECT_FALSE(second.verify("", kSignature1)) << "another key";
  auto damaged = kSignature2;
  // Flips a single bit in a copy, leaving the shared constant intact.
  damaged[10] ^= 1;
  EXPECT_FALSE(second.verify(std::string(1, '\x72'), damaged));
  // A signature of 63 bytes, or none, must answer false, not throw.
  EXPECT_FALSE(first.verify("", std::vector<std::uint8_t>(kSignature1.begin(), kSignature1.end() - 1)));
  EXPECT_FALSE(first.verify("", {}));
}

TEST(Ed25519Test, RefusesAKeyOfTheWrongSize) {
  // One byte short of the 32 a key needs.
  EXPECT_THROW(Ed25519Verifier(std::vector<std::uint8_t>(31)), std::invalid_argument);
  EXPECT_THROW(Ed25519Verifier(std::vector<std::uint8_t>{}), std::invalid_argument);
}

}  // namespace
}  // namespace murmly
