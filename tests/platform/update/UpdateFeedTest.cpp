/*
 * Checks the rules a feed must meet before anything is downloaded: the shape of its entry, whether
 * its version is newer, and which addresses may be used. These are plain functions of their input,
 * so each test is a table of cases with no server or files.
 */
#include "platform/update/UpdateFeed.h"

#include <gtest/gtest.h>

#include "support/Base64.h"

namespace murmly {
namespace {

// 64 bytes, the length of an Ed25519 signature, but signing nothing: parse() looks at the form
// only, and verification needs the downloaded file.
const std::string kSignature = base64Encode(std::vector<std::uint8_t>(64, 7));

TEST(UpdateFeedTest, ReadsTheEntry) {
  const auto entry = UpdateFeedEntry::parse(R"({"version": "1.4.0", "url": "https://example.org/Murmly-1.4.0.tar.gz",
                                               "signature": ")" + kSignature + R"(", "notes": "ignored"})");
  EXPECT_EQ(entry.version, "1.4.0");
  EXPECT_EQ(entry.url, "https://example.org/Murmly-1.4.0.tar.gz");
  EXPECT_EQ(entry.signature, std::vector<std::uint8_t>(64, 7));
}

TEST(UpdateFeedTest, RefusesWhatCannotBeTrusted) {
  const std::string https = "https://example.org/u";
  // Apart from the first two, each entry has a single thing wrong, so a case cannot pass because
  // of some other fault. The version is held to a strict form because it becomes part of the kept
  // file's name, where "../1" would point to another directory. "AAAA" is proper base64 but gives
  // 3 bytes instead of 64.
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"not json", "<rss/>"},
      {"an array", "[]"},
      {"no version", R"({"url": ")" + https + R"(", "signature": ")" + kSignature + R"("})"},
      {"a version that is no path-safe number", R"({"version": "../1", "url": ")" + https + R"(", "signature": ")" + kSignature + R"("})"},
      {"plain http from elsewhere", R"({"version": "2", "url": "http://example.org/u", "signature": ")" + kSignature + R"("})"},
      {"another scheme", R"({"version": "2", "url": "file:///etc/passwd", "signature": ")" + kSignature + R"("})"},
      {"a short signature", R"({"version": "2", "url": ")" + https + R"(", "signature": "AAAA"})"},
      {"a signature that is no base64", R"({"version": "2", "url": ")" + https + R"(", "signature": "!!"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(UpdateFeedEntry::parse(c.json), UpdateError);
  }
}

TEST(UpdateFeedTest, ComparesDottedVersions) {
  // Parts compare as numbers, so 1.2.10 beats 1.2.9 although it sorts lower as text. Missing parts
  // count as zero, which makes 1.2 equal to 1.2.0 but older than 1.2.0.1. A candidate that is not
  // numeric is not newer, while a current version such as "dev" gives way to a numeric one.
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.2.10", "1.2.9", true}, {"1.2", "1.2.0", false}, {"1.2.0.1", "1.2", true}, {"0.9", "1.0", false},
      {"2", "1.99.99", true},    {"1.0", "1.0", false},   {"1.x", "1.0", false},    {"1.0", "dev", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
    EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer);
  }
}

TEST(UpdateFeedTest, OnlyHttpsOrLoopbackAddresses) {
  struct Case {
    const char* url;
    bool permitted;
  } cases[] = {
      {"https://example.org/feed.json", true},
      {"HTTPS://example.org/feed.json", true},
      {"http://127.0.0.1:8080/feed.json", true},
      {"http://localhost/feed.json", true},
      {"http://[::1]:99/feed.json", true},
      {"http://example.org/feed.json", false},
      {"http://127.0.0.1.example.org/feed.json", false},
      {"http://127.0.0.1@example.org/feed.json", false},
      {"http://10.0.0.1/feed.json", false},
      {"ftp://example.org/feed.json", false},
      {"example.org/feed.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isPermittedUpdateAddress(c.url), c.permitted);
  }
}

}  // namespace
}  // namespace murmly
