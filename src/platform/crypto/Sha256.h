#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace murmly {

// An incremental SHA-256 hasher (OpenSSL's EVP interface). Not thread-safe; one per stream.
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the stream; the hasher is not used afterwards.
  Digest finish();

  // 64 lower-case hexadecimal digits.
  static std::string hex(const Digest& digest);
  static std::string hexDigest(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace murmly
