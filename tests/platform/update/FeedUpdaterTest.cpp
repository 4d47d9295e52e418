/*
 * Drives the updater from feed to kept file against a loopback HTTP server, with a manual executor
 * as its main thread and clock. A test publishes a feed and a release signed with a throwaway key,
 * starts a check, then runs the executor until the check is over. What the user would see is
 * recorded by the driver and what the application is asked or told by the delegate, so each
 * outcome is compared as an exact list of calls. The remaining tests cover refusal, settings that
 * rule a check out, the schedule, and destroying the updater in the middle of a request.
 */
#include "platform/update/FeedUpdater.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "support/AtomicFile.h"
#include "support/Base64.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "testsupport/LoopbackFileServer.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

namespace fs = std::filesystem;

// A release key made for the test: signs files as the release process would.
class SigningKey {
 public:
  // keygen needs an initialised context and allocates the key itself because key_ starts out null.
  // The object then owns the key and frees it once, which is why copying is deleted.
  SigningKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The raw form of an Ed25519 public key is exactly 32 bytes; this is the text stored under
  // kPublicKeyKey.
  std::string publicKeyBase64() const {
    std::vector<std::uint8_t> bytes(32);
    std::size_t length = bytes.size();
    EVP_PKEY_get_raw_public_key(key_, bytes.data(), &length);
    return base64Encode(bytes);
  }
  // An Ed25519 signature is 64 bytes. No digest is named because the algorithm does its own
  // hashing, and OpenSSL signs with it only in one call over the whole message, so there is no
  // update step.
  std::string sign(const std::string& message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    return base64Encode(signature);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Turns each notice into one line of text. Only the file's name is recorded, since its directory
// is temporary and differs from run to run.
struct RecordingDriver final : UpdateUserDriver {
  std::vector<std::string> shown;
  void showUpToDate(const std::string& version) override { shown.push_back("up to date " + version); }
  void showUpdateDownloaded(const std::string& version, const fs::path& file) override {
    shown.push_back("downloaded " + version + " " + file.filename().string());
  }
  void showError(const std::string& message) override { shown.push_back("error: " + message); }
};

// Logs the calls in the order they arrive. A null exception_ptr lets the check go ahead; setting
// refuse makes the answer an UpdateError reading "busy".
struct RecordingDelegate final : UpdaterDelegate {
  bool refuse = false;
  std::vector<std::string> calls;
  std::exception_ptr mayPerformUpdateCheck(UpdateCheckKind kind) override {
    calls.push_back(kind == UpdateCheckKind::userInitiated ? "may user" : "may scheduled");
    return refuse ? std::make_exception_ptr(UpdateError("busy")) : nullptr;
  }
  bool shouldPostponeRelaunch(const AvailableUpdate&, std::function<void()>) override {
    calls.push_back("postpone?");
    return false;
  }
  void didAbort(const std::exception_ptr&) override { calls.push_back("abort"); }
  void didFinishUpdateCycle(UpdateCheckKind, const std::exception_ptr& error) override {
    calls.push_back(error ? "finish with error" : "finish");
  }
  std::vector<std::string> allowedSystemProfileKeys() override { return {}; }
};

class FeedUpdaterTest : public ::testing::Test {
 protected:
  // The updater is built by its member initialiser, before this body runs, so the feed address and
  // key reach the defaults only after create() has returned. The tests therefore rely on the
  // updater reading them later, when it is asked to check.
  FeedUpdaterTest() {
    defaults_.set(FeedUpdater::kFeedURLKey, server_.baseAddress() + "/updates/resolve/main/feed.json");
    defaults_.set(FeedUpdater::kPublicKeyKey, key_.publicKeyBase64());
  }
  // The signature covers the release's contents, not the feed. Both streams are temporaries,
  // closed at the end of their statements, so the files are complete before a check can fetch
  // them. The values go into the JSON unescaped, so they must not contain quotes or backslashes.
  void publish(const std::string& version, const std::string& contents, const std::string& signature) {
    std::ofstream(served_ / "release.tar.gz", std::ios::binary) << contents;
    std::ofstream(served_ / "feed.json") << R"({"version": ")" << version << R"(", "url": ")" << server_.baseAddress()
                                         << R"(/updates/resolve/main/release.tar.gz", "signature": ")" << signature
                                         << R"("})";
  }
  // A scheduled check is brought on by moving the manual clock forward a day, which needs
  // startUpdater() first. The ASSERT leaves only this helper, so after a timeout the calling test
  // still goes on to its own expectations.
  void checkAndWait(UpdateCheckKind kind = UpdateCheckKind::userInitiated) {
    if (kind == UpdateCheckKind::userInitiated) {
      updater_->checkForUpdates();
    } else {
      main_.advanceBy(std::chrono::hours(24));
    }
    ASSERT_TRUE(main_.runUntil([&] { return !updater_->isChecking(); }));
  }
  fs::path kept(const std::string& version) const { return downloads_ / ("Murmly-" + version + ".update"); }

  // Declaration order matters from here on: the served directory must exist before the server is
  // given it, and the updater comes last because it uses the members above. Destruction runs in
  // reverse, so the fixture lets go of the updater while those are still alive.
  testing::TemporaryDirectory temp_;
  fs::path served_ = [this] {
    fs::create_directories(temp_ / "served");
    return temp_ / "served";
  }();
  fs::path downloads_ = temp_ / "Updates";
  testing::LoopbackFileServer server_{served_};
  SigningKey key_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  ManualExecutor main_;
  SerialQueue workers_{"murmly.test.updates", QueuePriority::utility};
  RecordingDriver driver_;
  RecordingDelegate delegate_;
  std::shared_ptr<FeedUpdater> updater_ =
      FeedUpdater::create({main_, workers_, defaults_, driver_, "1.2.0", downloads_}, delegate_);
};

TEST_F(FeedUpdaterTest, TheSameVersionIsUpToDate) {
  publish("1.2.0", "old", key_.sign("old"));
  EXPECT_TRUE(updater_->canCheckForUpdates());
  checkAndWait();
  EXPECT_EQ(driver_.shown, std::vector<std::string>{"up to date 1.2.0"});
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"may user", "finish"}));
  EXPECT_FALSE(fs::exists(kept("1.2.0")));
}

TEST_F(FeedUpdaterTest, ANewerSignedReleaseIsDownloadedVerifiedAndKeptButNeverInstalled) {
  publish("1.3.0", "new release bytes", key_.sign("new release bytes"));
  updater_->setUserAgent("Murmly/1.2.0");
  checkAndWait();
  EXPECT_EQ(driver_.shown, std::vector<std::string>{"downloaded 1.3.0 Murmly-1.3.0.update"});
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"may user", "finish"}));
  EXPECT_EQ(readFile(kept("1.3.0")), "new release bytes");
  EXPECT_EQ(std::count(delegate_.calls.begin(), delegate_.calls.end(), "postpone?"), 0);
}

TEST_F(FeedUpdaterTest, AFileWhoseSignatureDoesNotVerifyIsDeleted) {
  // The signature is well formed and matches the bytes, but comes from a key other than the one in
  // the defaults, so only verification against that key can turn it down.
  SigningKey stranger;
  publish("1.3.0", "tampered bytes", stranger.sign("tampered bytes"));
  checkAndWait();
  ASSERT_EQ(driver_.shown.size(), 1u);
  EXPECT_NE(driver_.shown[0].find("does not carry a valid signature"), std::string::npos) << driver_.shown[0];
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"may user", "abort", "finish with error"}));
  EXPECT_FALSE(fs::exists(kept("1.3.0")));
  // Neither the final name nor the partial download may be left behind.
  EXPECT_FALSE(fs::exists(kept("1.3.0").string() + ".partial"));
}

TEST_F(FeedUpdaterTest, ARefusedCheckAsksNothingOfTheServer) {
  publish("1.3.0", "x", key_.sign("x"));
  delegate_.refuse = true;
  // No executor run is needed: the refusal is complete when this call returns. The delegate hears
  // of a finish but no abort, unlike a check that fails after it has begun.
  updater_->checkForUpdates();
  EXPECT_FALSE(updater_->isChecking());
  EXPECT_EQ(driver_.shown, std::vector<std::string>{"error: busy"});
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"may user", "finish with error"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FeedUpdaterTest, AMissingFeedIsAFailedCheck) {
  // Nothing was published, so the server has no feed.json and answers 404.
  checkAndWait();
  ASSERT_EQ(driver_.shown.size(), 1u);
  EXPECT_NE(driver_.shown[0].find("404"), std::string::npos) << driver_.shown[0];
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"may user", "abort", "finish with error"}));
}

TEST_F(FeedUpdaterTest, WithoutAKeyOrAnHttpsFeedNoCheckCanStart) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
  } cases[] = {
      {"no key", FeedUpdater::kPublicKeyKey, ""},
      {"a key of the wrong size", FeedUpdater::kPublicKeyKey, "AAAA"},
      {"no feed", FeedUpdater::kFeedURLKey, ""},
      {"a plain http feed elsewhere", FeedUpdater::kFeedURLKey, "http://example.org/feed.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
    // Each case starts from settings that work and then overwrites one of them, so the later set()
    // must stay last. The fixture's own feed is plain http too, but on loopback, which is why only
    // the address elsewhere is turned down. "AAAA" decodes to 3 bytes where a key has 32.
    defaults.set(FeedUpdater::kFeedURLKey, defaults_.stringForKey(FeedUpdater::kFeedURLKey).value());
    defaults.set(FeedUpdater::kPublicKeyKey, key_.publicKeyBase64());
    defaults.set(c.key, std::string(c.value));
    auto updater = FeedUpdater::create({main_, workers_, defaults, driver_, "1.2.0", downloads_}, delegate_);
    EXPECT_FALSE(updater->canCheckForUpdates());
  }
}

TEST_F(FeedUpdaterTest, AStartedUpdaterChecksOnItsScheduleAndSaysNothingWhenUpToDate) {
  publish("1.2.0", "old", key_.sign("old"));
  updater_->checkForUpdates();  // not started: only the user's check
  ASSERT_TRUE(main_.runUntil([&] { return !updater_->isChecking(); }));
  // Clears what the user's check recorded, including its "up to date" notice, so the expectations
  // below see the scheduled check alone.
  driver_.shown.clear();
  delegate_.calls.clear();
  updater_->startUpdater();
  checkAndWait(UpdateCheckKind::scheduled);
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"may scheduled", "finish"}));
  EXPECT_TRUE(driver_.shown.empty());
}

TEST_F(FeedUpdaterTest, ACheckInFlightEndsQuietlyWhenTheUpdaterGoes) {
  publish("1.3.0", "new", key_.sign("new"));
  // Holds the feed's response back so that the request is certainly in flight when the updater is
  // dropped. The order is the point: wait for the stall, reset, and only then release.
  server_.stall("feed.json");
  updater_->checkForUpdates();
  main_.runUntilIdle();
  ASSERT_TRUE(server_.waitUntilStalled());
  updater_.reset();
  server_.release();
  // The condition is never true, so this keeps the executor running for the full 300 ms, giving a
  // late reply time to show up. The delegate must hear neither abort nor finish after the reset.
  main_.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(delegate_.calls, std::vector<std::string>{"may user"});
  EXPECT_TRUE(driver_.shown.empty());
}

}  // namespace
}  // namespace murmly
