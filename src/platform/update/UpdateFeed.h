#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/Error.h"

namespace murmly {

// Why an update could not be checked, fetched or trusted; the text says what and with which value.
class UpdateError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "com.murmly.updates.feed"; }
};

// The feed: one JSON object describing the newest release,
//   {"version": "1.4.0", "url": "https://…/Murmly-1.4.0.tar.gz", "signature": "<base64>"}
// where the signature is the release key's Ed25519 signature of the downloaded file's bytes.
// Unknown members are ignored.
struct UpdateFeedEntry {
  std::string version;  // dot-separated decimal numbers: "1.4.0"
  std::string url;
  std::vector<std::uint8_t> signature;

  // Throws UpdateError when the text is not such an object, the version is not dotted numbers,
  // the address is not one an update may come from (isPermittedUpdateAddress) or the signature
  // is not 64 bytes of base64.
  static UpdateFeedEntry parse(std::string_view json);
};

// Whether `candidate` names a later release than `current`: numbers compared from the left,
// missing ones counting as 0 ("1.2" equals "1.2.0"). A current version that is not dotted
// numbers counts as 0.
bool isNewerVersion(std::string_view candidate, std::string_view current);

// Feeds and updates come over https; plain http only from this machine's loopback addresses
// (127.0.0.0/8, localhost, [::1]), where the tests serve them.
bool isPermittedUpdateAddress(std::string_view url);
// Whether the address is on a loopback host.
bool isLoopbackAddress(std::string_view url);

}  // namespace murmly
