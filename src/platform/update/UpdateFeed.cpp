/*
 * Turns the feed's JSON text into an entry and answers two questions about its values: whether a
 * version is newer and whether an address may be fetched from. Parsing applies the same version
 * and address checks, so an entry that comes back has passed both. Its signature has been checked
 * for length alone; verifying it against a file is the caller's work. Parsing reports bad input by
 * throwing, while the yes-or-no functions answer false.
 */
#include "platform/update/UpdateFeed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

#include "support/Base64.h"

namespace murmly {
namespace {

// Each part must be one to nine digits: "1.4.0" gives {1, 4, 0}, while "", "1..2", "1.4." and "v1"
// give none. Nine digits are at most 999999999, which fits an unsigned long of 32 bits, so the
// conversion below cannot overflow.
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view version) {
  std::vector<unsigned long> numbers;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = version.find('.', at);
    const std::string_view part = version.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned long value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    numbers.push_back(value);
    if (dot == std::string_view::npos) return numbers;
    at = dot + 1;
  }
}

// "scheme://host[:port]/…": the scheme in lower case and the host as written.
std::pair<std::string, std::string> schemeAndHost(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  std::string scheme(url.substr(0, separator));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(separator + 3);
  // Cutting at the path, query or fragment first means an '@' or ':' further along the address is
  // not taken for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {scheme, ""};  // no user names
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // Keeps the brackets and drops the port: "[::1]:80" gives "[::1]". With no closing bracket,
    // find returns npos, npos + 1 is 0 and the host comes out empty.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return {scheme, std::string(host)};
}

}  // namespace

bool isLoopbackAddress(std::string_view url) {
  auto [scheme, host] = schemeAndHost(url);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // A dotted quad: four numbers of at most three digits.
  int parts = 0;
  // Running up to and including the end makes a trailing dot yield an empty part, so "127.0.0.1."
  // is refused, as is a name such as "127.example.com".
  for (std::size_t at = 0; at <= host.size();) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = std::string_view(host).substr(at, dot - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

bool isPermittedUpdateAddress(std::string_view url) {
  const auto [scheme, host] = schemeAndHost(url);
  if (host.empty()) return false;
  return scheme == "https" || (scheme == "http" && isLoopbackAddress(url));
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  const auto next = versionNumbers(candidate);
  if (!next) return false;
  const auto now = versionNumbers(current).value_or(std::vector<unsigned long>{0});
  const std::size_t length = std::max(next->size(), now.size());
  // Compares as numbers, not text: "1.10" is newer than "1.9" because 10 > 9. Equal versions fall
  // through to false.
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned long a = i < next->size() ? (*next)[i] : 0;
    const unsigned long b = i < now.size() ? now[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

UpdateFeedEntry UpdateFeedEntry::parse(std::string_view json) {
  // The false argument turns off the library's own exceptions; bad JSON comes back as a discarded
  // value and becomes an UpdateError.
  const nlohmann::json feed = nlohmann::json::parse(json, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) throw UpdateError("The update feed is not a JSON object.");
  auto text = [&](const char* key) {
    const auto found = feed.find(key);
    if (found == feed.end() || !found->is_string()) {
      throw UpdateError(std::string("The update feed has no text \"") + key + "\".");
    }
    return found->get<std::string>();
  };
  UpdateFeedEntry entry;
  entry.version = text("version");
  if (!versionNumbers(entry.version)) throw UpdateError("The update feed's version \"" + entry.version + "\" is not dotted numbers.");
  entry.url = text("url");
  if (!isPermittedUpdateAddress(entry.url)) {
    throw UpdateError("The update feed's address " + entry.url + " is not an https address.");
  }
  const std::string signature = text("signature");
  auto decoded = base64Decode(signature);
  if (!decoded || decoded->size() != 64) throw UpdateError("The update feed's signature is not 64 bytes of base64.");
  entry.signature = std::move(*decoded);
  return entry;
}

}  // namespace murmly
