/*
 * Checks SHA-256 against known digests and compares incremental with one-shot hashing.
 */
#include "platform/crypto/Sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace murmly {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256::hexDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hexDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, PiecesHashLikeTheWhole) {
  const std::string text(3 * 1000 * 1000 + 7, 'a');
  Sha256 hasher;
  // `substr` clamps the last piece: 45 full pieces leave 50,887 bytes, ending in a partial 64-byte
  // block of 7.
  for (std::size_t at = 0; at < text.size(); at += 65536) hasher.update(std::string_view(text).substr(at, 65536));
  EXPECT_EQ(Sha256::hex(hasher.finish()), Sha256::hexDigest(text));
}

}  // namespace
}  // namespace murmly
