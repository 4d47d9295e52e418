/*
 * Runs UserDefaults on top of a JSON file in a temporary folder and checks both ends: the values
 * read back and the bytes on disk. A set() reaches the file before it returns, so tests read the
 * file right after it, and a second open() shows what a new process would load. The rest covers
 * content the store can't represent, files it can't parse or read, and saves that fail. In those
 * cases the old content must survive, and the store must go on working in memory.
 */
#include "support/JsonFileDefaultsStorage.h"

#include "support/AtomicFile.h"
#include "support/CapturingLogSink.h"
#include "support/UserDefaults.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

namespace murmly {
namespace {

// Nothing is created up front: temp_ gives the root, and each test decides what stands at the
// file's path before it calls open().
class JsonFileDefaultsStorageTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return temp_ / "murmly" / "defaults.json"; }
  // Each call builds a new store on the same path, so nothing is shared between two of them except
  // the file.
  std::unique_ptr<UserDefaults> open() const {
    return std::make_unique<UserDefaults>(std::make_unique<JsonFileDefaultsStorage>(file()));
  }
  // Puts content at the path without going through the store, so a test can start from text the
  // store would not write itself.
  void writeRaw(std::string_view content) const {
    std::filesystem::create_directories(file().parent_path());
    writeFileAtomically(file(), content);
  }
  // Lists the copies the store made of files it could not use. The folder must exist, as
  // directory_iterator throws otherwise.
  std::vector<std::string> asideFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("defaults.json.corrupt-")) names.push_back(name);
    }
    return names;
  }
  // Parses the file independently of the store; a file that is missing or is not JSON throws and
  // so fails the test.
  nlohmann::json onDisk() const { return nlohmann::json::parse(readFile(file()).value()); }

  testing::TemporaryDirectory temp_;
};

TEST_F(JsonFileDefaultsStorageTest, EveryKindSurvivesAReload) {
  const DefaultsValue::Dictionary values = {
      {"bool", true},
      {"integer", std::int64_t{-9000000000}},
      {"integral double", 1.0},
      {"double", 0.1},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"string", "Grüße — ⚠️"},
      {"data", DefaultsValue::Data{0, 1, 2, 253, 254, 255, 42}},
      {"empty data", DefaultsValue::Data{}},
      {"array", DefaultsValue::Array{"Safari", 2, false}},
      {"dictionary", DefaultsValue::Dictionary{{"com.apple.Terminal", "keystrokes"}, {"n", 1.5}}},
  };
  {
    auto defaults = open();  // the folder does not exist yet; the first save makes it
    for (const auto& [key, value] : values) defaults->set(key, value);
    // NaN is unequal to itself, so it can't go through the equality loop below and is checked by
    // kind and isnan() instead.
    defaults->set("nan", std::numeric_limits<double>::quiet_NaN());
  }
  // The first store is gone by now, so these values can come only from the file. Equality also
  // compares kinds, so 1.0 returning as the integer 1 would fail.
  auto reloaded = open();
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    EXPECT_EQ(reloaded->object(key), value);
  }
  ASSERT_EQ(reloaded->object("nan").kind(), DefaultsValue::Kind::floating);
  EXPECT_TRUE(std::isnan(reloaded->doubleForKey("nan")));
}

TEST_F(JsonFileDefaultsStorageTest, TheFileUsesPlainJsonShapes) {
  auto defaults = open();
  defaults->set("insertion.restoreClipboardEnabled", false);
  defaults->set("triggerKey.keyCode", 63);
  defaults->set("ratio", 2.0);
  defaults->set("blob", DefaultsValue::Data{'M', 'a', 'n'});
  defaults->set("insertion.axAllowlist", DefaultsValue::Array{"com.apple.TextEdit"});
  const auto json = onDisk();
  EXPECT_EQ(json["insertion.restoreClipboardEnabled"], nlohmann::json(false));
  EXPECT_TRUE(json["triggerKey.keyCode"].is_number_integer());
  EXPECT_TRUE(json["ratio"].is_number_float());
  EXPECT_NE(readFile(file())->find("2.0"), std::string::npos) << "a double keeps its fraction on disk";
  // Plain JSON has no byte type, so data becomes an object with the single key $data holding
  // base64: the bytes of "Man" give TWFu.
  EXPECT_EQ(json["blob"], nlohmann::json({{"$data", "TWFu"}}));
  EXPECT_EQ(json["insertion.axAllowlist"], nlohmann::json::array({"com.apple.TextEdit"}));
}

TEST_F(JsonFileDefaultsStorageTest, UnknownShapesAreKeptUntilTheirKeyChanges) {
  // No DefaultsValue kind holds null, and one null makes the whole array absent.
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer.
  writeRaw(R"({"nothing": null, "huge": 18446744073709551615, "nested": [1, null], "known": 1,
              "fake data": {"$data": "not base64!"}})");
  auto defaults = open();
  EXPECT_TRUE(defaults->object("nothing").isAbsent());
  EXPECT_TRUE(defaults->object("nested").isAbsent());
  // An object that looks like data but does not decode is read as an ordinary dictionary, so its
  // text is not lost.
  EXPECT_EQ(defaults->object("fake data"), DefaultsValue(DefaultsValue::Dictionary{{"$data", "not base64!"}}));
  // Changing one key rewrites the file, which is when entries the store could not represent would
  // vanish if it wrote back only what it understood.
  defaults->set("known", 2);
  auto json = onDisk();
  EXPECT_TRUE(json["nothing"].is_null());
  EXPECT_TRUE(json.contains("nothing"));
  EXPECT_EQ(json["huge"], nlohmann::json(18446744073709551615ULL));
  EXPECT_EQ(json["nested"], nlohmann::json::parse("[1, null]"));
  EXPECT_EQ(json["known"], nlohmann::json(2));

  // Setting the key itself ends the protection: the new value replaces the kept shape.
  defaults->set("huge", 5);
  defaults->set("nested", "replaced");
  json = onDisk();
  EXPECT_EQ(json["huge"], nlohmann::json(5));
  EXPECT_EQ(json["nested"], nlohmann::json("replaced"));
}

TEST_F(JsonFileDefaultsStorageTest, ABrokenFileIsMovedAsideAndReportedNeverOverwritten) {
  const struct {
    const char* name;
    std::string_view content;
  } table[] = {
      {"truncated JSON", R"({"triggerKey.keyCode": 6)"},
      {"empty file", ""},
      {"not an object", R"([1, 2, 3])"},
      {"invalid UTF-8", "{\"k\": \"\xC3\"}"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Each row starts without the folder, so the single copy counted below belongs to this row.
    std::filesystem::remove_all(file().parent_path());
    writeRaw(c.content);
    // The capture must exist before the store is opened, or the message from loading would be
    // missed.
    ScopedLogCapture capture;
    auto defaults = open();
    EXPECT_TRUE(defaults->object("triggerKey.keyCode").isAbsent());
    EXPECT_EQ(capture.messages("defaults").size(), 1u);
    EXPECT_TRUE(capture.containsFragment(LogLevel::error, file().string()));

    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(file().parent_path() / aside[0]), std::string(c.content));

    // The next save makes a new file at the old path and must leave the copy alone.
    defaults->set("triggerKey.keyCode", 61);
    EXPECT_EQ(readFile(file().parent_path() / aside[0]), std::string(c.content)) << "the copy is untouched";
    EXPECT_EQ(onDisk()["triggerKey.keyCode"], nlohmann::json(61));
  }
}

TEST_F(JsonFileDefaultsStorageTest, AnUnreadableFileIsMovedAsideToo) {
  // Moving the folder aside frees the path, which is why the later save can succeed.
  std::filesystem::create_directories(file());  // a folder where the file should be
  ScopedLogCapture capture;
  auto defaults = open();
  EXPECT_TRUE(capture.containsFragment(LogLevel::error, "could not be read"));
  EXPECT_EQ(asideFiles().size(), 1u);
  defaults->set("a", 1);
  EXPECT_EQ(onDisk()["a"], nlohmann::json(1));
}

TEST_F(JsonFileDefaultsStorageTest, ASaveThatFailsIsLoggedAndKeepsTheValueInMemory) {
  std::filesystem::create_directories(temp_.path());
  // With a regular file named murmly, the folder can't be created and the save must fail. set()
  // reports that in the log only, and the value stays readable.
  std::ofstream(temp_ / "murmly") << "a file where the folder should be";
  ScopedLogCapture capture;
  auto defaults = open();
  defaults->set("a", 1);
  EXPECT_EQ(defaults->integerForKey("a"), 1);
  EXPECT_TRUE(capture.containsFragment(LogLevel::error, "Could not save the user defaults"));
}

// The process-wide store is made once; this is the only test in the binary that touches it.
TEST_F(JsonFileDefaultsStorageTest, TheStandardStoreLivesInTheConfigurationFolder) {
  // The variable must be set before the first call to standard(), which settles the path for the
  // rest of the process. It makes that path equal to file(), so onDisk() can read it.
  testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", temp_.path().string());
  UserDefaults::standard().set("dictationHistoryEnabled", false);
  EXPECT_EQ(onDisk()["dictationHistoryEnabled"], nlohmann::json(false));
  EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::standard());
}

}  // namespace
}  // namespace murmly
