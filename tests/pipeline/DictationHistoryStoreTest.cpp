/*
 * Runs the history store against real files in a temporary folder and checks when the file is
 * read, how it is written back, what happens to one that cannot be read, and what clearing
 * removes. A typical test prepares the file and the defaults first and creates the store
 * afterwards, because the store reads both on construction. It then changes the store and looks at
 * the entries in memory, at the file through a second store, and at the captured log. The clock is
 * fixed, so dates and the names of kept-aside files can be compared exactly.
 */
#include "pipeline/DictationHistoryStore.h"

#include "support/AtomicFile.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "testsupport/ScopedApplicationSupportOverride.h"
#include "testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-12-21 12:00:00.25 UTC, as seconds since the 2001 reference date.
constexpr double kNowSeconds = 819547200.25;
// The same moment as kNowSeconds with the fraction dropped, in the form used in kept-aside file
// names. The two constants must be changed together.
constexpr const char* kNowStamp = "20261221T120000Z";

// These two match the entries of kTwoEntries: kIdA is the newer one at index 0, kIdB the older one
// at index 1.
const Uuid kIdA = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid kIdB = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");

// Creates the parent folders because the fixture's folder does not exist at first. Existing
// contents are replaced, and a failed write is not reported here.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read gives a marker text, so a comparison fails with a readable message
// instead of ending the test early.
std::string readText(const fs::path& path) { return readFile(path).value_or("<no file>"); }

class DictationHistoryStoreTest : public ::testing::Test {
 protected:
  // Call it after the file and the defaults are prepared. The clock callback reads now_ through
  // the fixture, so the store must not outlive the fixture.
  std::unique_ptr<DictationHistoryStore> makeStore() {
    return std::make_unique<DictationHistoryStore>(file_, defaults_, [this] { return now_; });
  }
  // Shows what a new launch would load from disk. It uses empty defaults, under which history
  // counts as on, so the switch in defaults_ has no influence. The entries are copied out before
  // the temporary store is destroyed.
  std::vector<DictationHistoryEntry> reloaded() {
    UserDefaults fresh(std::make_unique<InMemoryDefaultsStorage>());
    return DictationHistoryStore(file_, fresh).entries();
  }
  // Sorted because directory iteration has no defined order. A missing folder counts as empty.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    if (!fs::exists(file_.parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must come before file_, whose initialiser uses it.
  testing::TemporaryDirectory temp_;
  // A folder that does not exist yet: saving creates it.
  fs::path file_ = temp_ / "Murmly" / "DictationHistory.json";
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  system_clock::time_point now_ = dateFromSecondsSinceReferenceDate(kNowSeconds);
  ScopedLogCapture log_;
};

const std::string kTwoEntries =
    R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":100.5,"text":"newer","inserted":true},)"
    R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3","date":50,"text":"older"}])";

// Only a stored Boolean false turns history off. A missing value, a text or the number 0 leaves it
// on, so a damaged setting does not cost the user the history.
TEST_F(DictationHistoryStoreTest, TheSwitchDecidesWhetherTheFileIsReadAndDictationsRecorded) {
  struct Case {
    const char* name;
    DefaultsValue stored;
    bool enabled;
  };
  const Case cases[] = {
      {"absent", DefaultsValue(), true},
      {"true", DefaultsValue(true), true},
      {"false", DefaultsValue(false), false},
      {"not a Bool", DefaultsValue("no"), true},
      {"the number 0", DefaultsValue(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every case, because the round before has added an entry to the file or
    // removed it.
    writeText(file_, kTwoEntries);
    defaults_.set(DictationHistoryStore::kEnabledKey, c.stored);
    auto store = makeStore();
    EXPECT_EQ(store->isEnabled(), c.enabled);
    EXPECT_EQ(store->entries().size(), c.enabled ? 2U : 0U);
    const auto id = store->record("hello");
    EXPECT_EQ(id.has_value(), c.enabled);
    if (!c.enabled) {
      // Not read: a file while history is off is a leftover of a failed clear, and goes.
      EXPECT_FALSE(fs::exists(file_));
    }
  }
}

// Keys are written in alphabetical order, so "inserted" appears between "id" and "text" once the
// outcome is marked. The quarter second in the date has an exact binary form, which lets both the
// text and the reloaded date be compared exactly.
TEST_F(DictationHistoryStoreTest, WritesTheFileFormatAndReadsItBack) {
  auto store = makeStore();
  const auto id = store->record("  Hello, world.\n");
  ASSERT_TRUE(id);
  // Untrimmed text, no "inserted" until the outcome is known, compact, upper-case id.
  EXPECT_EQ(readText(file_), R"([{"date":819547200.25,"id":")" + id->toString() + R"(","text":"  Hello, world.\n"}])");

  store->markInserted(*id, false);
  EXPECT_EQ(readText(file_),
            R"([{"date":819547200.25,"id":")" + id->toString() + R"(","inserted":false,"text":"  Hello, world.\n"}])");
  EXPECT_EQ(store->entries(), reloaded());
  EXPECT_EQ(store->entries().front().date, now_);
}

// One entry with broken UTF-8 (a recogniser's stray byte) must not stop every later save.
TEST_F(DictationHistoryStoreTest, IllFormedTextIsSavedWithAReplacementCharacter) {
  auto store = makeStore();
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing here.
  store->record("caf\xC3");
  store->record("next");
  EXPECT_FALSE(log_.containsFragment(LogLevel::error, "Dictation History could not be saved"));
  const auto saved = reloaded();
  ASSERT_EQ(saved.size(), 2U);
  EXPECT_EQ(saved[0].text, "next");
  EXPECT_EQ(saved[1].text, "caf\uFFFD");
}

TEST_F(DictationHistoryStoreTest, BlankTextsAreNotRecorded) {
  auto store = makeStore();
  // The last text consists of a line separator, an ideographic space and a no-break space, so the
  // blank check has to know Unicode white space and not just ASCII.
  for (const std::string text : {"", " ", " \n\t\r\n ", "\u2028\u3000\u00A0"}) {
    EXPECT_EQ(store->record(text), std::nullopt);
  }
  EXPECT_TRUE(store->entries().empty());
  // A refused text triggers no save, so not even the folder's file comes into being.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(store->record("\u200B").has_value());  // a zero-width space is not white space
}

TEST_F(DictationHistoryStoreTest, LoadsEveryEntryButKeepsTheNewestThousandAfterRecording) {
  std::vector<DictationHistoryEntry> many;
  // Each date is one second earlier than the one before, which puts the list in newest-first
  // order.
  for (int i = 0; i < 1005; ++i) {
    many.push_back({Uuid::random(), dateFromSecondsSinceReferenceDate(1000.0 - i), "entry " + std::to_string(i), true});
  }
  writeText(file_, encodeDictationHistory(many));
  auto store = makeStore();
  // Loading does not trim: all 1005 entries are present until something is recorded.
  ASSERT_EQ(store->entries(), many);

  ASSERT_TRUE(store->record("newest"));
  ASSERT_EQ(store->entries().size(), 1000U);
  EXPECT_EQ(store->entries().front().text, "newest");
  // Recording makes 1006 entries and the limit cuts them to 1000. The new one is followed by
  // entries 0 to 998, and the six oldest, 999 to 1004, are dropped.
  EXPECT_EQ(std::vector<DictationHistoryEntry>(store->entries().begin() + 1, store->entries().end()),
            std::vector<DictationHistoryEntry>(many.begin(), many.begin() + 999));
  EXPECT_EQ(reloaded(), store->entries());
}

TEST_F(DictationHistoryStoreTest, ReadsWhatOtherWritersMayProduce) {
  writeText(file_,
            R"([{"text":"a","id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","date":-12,"inserted":null,"extra":[1]}])");
  auto store = makeStore();
  ASSERT_EQ(store->entries().size(), 1U);
  // A lower-case id, a whole negative date and an unknown key are all accepted, and a null
  // "inserted" means the same as a missing one.
  EXPECT_EQ(store->entries()[0], (DictationHistoryEntry{kIdA, dateFromSecondsSinceReferenceDate(-12), "a", std::nullopt}));
}

// One bad element must not cost the whole history: the file is kept aside before anything is
// written over it.
TEST_F(DictationHistoryStoreTest, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  const std::string good = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1,"text":"kept"})";
  struct Case {
    const char* name;
    std::string contents;
    std::string reason;
  };
  // Elements are counted from zero in the reasons: in the first case the good entry is element 0
  // and the faulty one element 1. The good entry is not loaded either, since one fault rejects the
  // whole list.
  const Case cases[] = {
      {"element without text", "[" + good + R"(,{"id":"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3","date":2}])",
       "element 1 has no \"text\""},
      {"id not a UUID", R"([{"id":"nope","date":1,"text":"x"}])", "element 0 has an \"id\" that is not a UUID: nope"},
      {"date as text", R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":"1","text":"x"}])",
       "element 0 has a \"date\" that is not a number"},
      {"date beyond the clock", R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1e300,"text":"x"}])",
       "element 0 has a \"date\" out of range"},
      {"inserted as text", R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1,"text":"x","inserted":"yes"}])",
       "element 0 has an \"inserted\" that is not true or false"},
      {"top level an object", "{" + std::string(R"("entries":[])") + "}", "the top level is not an array"},
      {"truncated", "[" + good.substr(0, 20), "the file is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so a copy kept by the previous case would have the same name and
    // push this one to a numbered name.
    fs::remove_all(file_.parent_path());
    log_.clear();
    writeText(file_, c.contents);
    auto store = makeStore();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(log_.containsFragment(LogLevel::error,
                                      "Dictation History is unreadable and was not loaded: " + c.reason));
    EXPECT_EQ(readText(file_), c.contents);  // loading leaves it alone

    const auto id = store->record("new");
    ASSERT_TRUE(id);
    const fs::path aside = file_.string() + ".unreadable-" + kNowStamp;
    EXPECT_EQ(readText(aside), c.contents);
    EXPECT_TRUE(log_.contains(LogLevel::error,
                              "Dictation History that could not be loaded was kept as " + aside.string()));
    ASSERT_EQ(reloaded().size(), 1U);
    EXPECT_EQ(reloaded()[0].id, *id);

    // Only the first save sets aside; later saves just write.
    store->record("newer");
    // A second setting aside would show up as a third name in the folder.
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"DictationHistory.json", aside.filename().string()}));
  }
}

TEST_F(DictationHistoryStoreTest, KeptAsideCopiesAreNeverOverwritten) {
  const fs::path earlier = file_.string() + ".unreadable-" + kNowStamp;
  writeText(earlier, "earlier copy");
  writeText(file_, "not json");
  auto store = makeStore();
  // The fixed clock produces the name that is already taken, so the new copy gets "-2" appended
  // and the earlier one keeps its contents.
  store->record("new");
  EXPECT_EQ(readText(earlier), "earlier copy");
  EXPECT_EQ(readText(earlier.string() + "-2"), "not json");
}

// Keeping aside used to be a hard link, which the kernel refuses for another user's file (and
// for a folder): every later save then returned early and each dictation was lost.
TEST_F(DictationHistoryStoreTest, AnUnreadableFileIsRenamedAsideAndLaterSavesGoOn) {
  writeText(file_, "not json");
  auto store = makeStore();
  // What a link cannot keep aside: a folder in the file's place.
  fs::remove(file_);
  // The store has already judged the file unreadable while loading, and the move happens only at
  // the first save. Swapping the file for a folder in between therefore reaches the renaming step.
  fs::create_directory(file_);
  writeText(file_ / "inside", "x");
  const auto id = store->record("new");
  const fs::path aside = file_.string() + ".unreadable-" + kNowStamp;
  // Finding the inner file under the new name shows that the folder was moved whole.
  EXPECT_EQ(readText(aside / "inside"), "x");
  ASSERT_EQ(reloaded().size(), 1U);
  EXPECT_EQ(reloaded()[0].id, *id);
}

// The file name has 235 characters and fits the usual limit of 255. The suffix adds 12 for
// ".unreadable-" and 16 for the stamp, which makes 263, so the rename fails while ordinary saving
// still works.
TEST_F(DictationHistoryStoreTest, WhenEvenTheRenameFailsTheSaveGoesAheadAfterLogging) {
  // A name so long that the kept-aside name exceeds the file system's limit.
  const fs::path longFile = file_.parent_path() / (std::string(230, 'h') + ".json");
  writeText(longFile, "not json");
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  DictationHistoryStore store(longFile, defaults, [this] { return now_; });
  store.record("kept anyway");
  EXPECT_TRUE(log_.containsFragment(LogLevel::error, "Dictation History could not keep the unreadable file "));
  EXPECT_TRUE(log_.containsFragment(LogLevel::error, "; saving over it"));
  // Decoded directly, because reloaded() looks at file_ and not at this long name.
  const auto saved = decodeDictationHistory(readText(longFile));
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].text, "kept anyway");
}

TEST_F(DictationHistoryStoreTest, TemporariesOfAnInterruptedSaveGoAtLaunchAndOnClear) {
  // The two names share their beginning and differ only in the last part, six characters against
  // five. Matching on the beginning alone would delete a file that does not belong to the store.
  const fs::path stale = file_.parent_path() / ".DictationHistory.json.Ab12Cd";
  const fs::path unrelated = file_.parent_path() / ".DictationHistory.json.notes";
  writeText(stale, kTwoEntries);
  writeText(unrelated, "mine");
  auto store = makeStore();
  EXPECT_FALSE(fs::exists(stale)) << "removed at launch";
  EXPECT_TRUE(fs::exists(unrelated));

  writeText(stale, kTwoEntries);  // a later crash mid-save
  // The store was created before this leftover appeared, so clearing has to look for temporaries
  // again and cannot rely on the removal at launch.
  store->clearAll();
  EXPECT_FALSE(fs::exists(stale)) << "cleared text does not survive in a temporary";
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(DictationHistoryStoreTest, MarkAndDeleteFollowTheEntryIds) {
  writeText(file_, kTwoEntries);
  auto store = makeStore();

  // Unknown id: nothing changes and nothing is written (the file keeps its hand-made form).
  store->markInserted(Uuid::random(), true);
  EXPECT_EQ(readText(file_), kTwoEntries);

  store->markInserted(kIdB, false);
  EXPECT_EQ(store->entries()[1].inserted, false);
  EXPECT_EQ(reloaded(), store->entries());

  // Deleting an unknown id rewrites the same list.
  const auto before = store->entries();
  store->deleteEntry(Uuid::random());
  // Unlike marking, deleting saves even when no entry matches. The text changes because the
  // store's key order differs from the hand-made one, while the list stays the same.
  EXPECT_NE(readText(file_), kTwoEntries);
  EXPECT_EQ(reloaded(), before);

  store->deleteEntry(kIdA);
  ASSERT_EQ(store->entries().size(), 1U);
  EXPECT_EQ(store->entries()[0].id, kIdB);
  EXPECT_EQ(reloaded(), store->entries());
}

TEST_F(DictationHistoryStoreTest, ClearAllRemovesTheFileAndIsQuietWhenThereIsNone) {
  auto store = makeStore();
  store->clearAll();
  // Having nothing to delete is not a failure and must not be logged as one.
  EXPECT_TRUE(log_.messages("history").empty());
  EXPECT_FALSE(fs::exists(file_));

  store->record("text");
  ASSERT_TRUE(fs::exists(file_));
  store->clearAll();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(log_.messages("history").empty());
}

// Clearing is the user's request to delete every dictation, kept-aside copies included.
TEST_F(DictationHistoryStoreTest, ClearAllAlsoRemovesCopiesKeptAside) {
  writeText(file_, "not json");
  writeText(file_.parent_path() / "unrelated.json", "{}");
  auto store = makeStore();
  store->record("new");
  // The three are the new list, the copy kept aside and the unrelated file.
  ASSERT_EQ(folderNames().size(), 3U);
  store->clearAll();
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"unrelated.json"}));
}

// A file left behind by a clear that failed in an earlier run, while history is off.
TEST_F(DictationHistoryStoreTest, HistoryOffAtLaunchRemovesALeftoverFile) {
  writeText(file_, kTwoEntries);
  // Has to be set before the store is created, since the leftover is dealt with on construction.
  defaults_.set(DictationHistoryStore::kEnabledKey, false);
  auto store = makeStore();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(fs::exists(file_));
}

// Text the user asked to delete must not stay on disk without a word.
TEST_F(DictationHistoryStoreTest, FailedRemovalIsLoggedAndRetriedByTheNextSaveOrClear) {
  auto store = makeStore();
  store->record("secret");
  // Something the removal cannot take away: a folder with content in the file's place.
  fs::remove(file_);
  // Removing a single path fails on a folder that is not empty, which makes the deletion fail
  // without depending on file permissions.
  fs::create_directory(file_);
  writeText(file_ / "blocker", "x");

  store->clearAll();
  EXPECT_TRUE(log_.containsFragment(LogLevel::error, "Dictation History could not be deleted: " + file_.string()));

  // Next clear tries again; still blocked, still logged.
  log_.clear();
  store->clearAll();
  EXPECT_TRUE(log_.containsFragment(LogLevel::error, "Dictation History could not be deleted: "));

  // Once the obstacle is gone the next save removes it before writing the new list.
  fs::remove(file_ / "blocker");
  // What remains at the file's path is an empty folder, which can now be removed. It has to go
  // before the save, because a file cannot take the place of a folder.
  log_.clear();
  const auto id = store->record("fresh");
  EXPECT_TRUE(log_.messages("history").empty());
  ASSERT_EQ(reloaded().size(), 1U);
  EXPECT_EQ(reloaded()[0].id, *id);
}

TEST_F(DictationHistoryStoreTest, SaveFailureIsLoggedAndTheChangeStaysInMemory) {
  // The folder that should hold the file is a plain file.
  writeText(file_.parent_path(), "in the way");
  auto store = makeStore();
  // The caller still gets an id, so the entry can be marked or deleted in this session although it
  // never reached the disk.
  const auto id = store->record("text");
  EXPECT_TRUE(id.has_value());
  EXPECT_EQ(store->entries().size(), 1U);
  EXPECT_TRUE(log_.containsFragment(LogLevel::error, "Dictation History could not be saved: "));
}

TEST_F(DictationHistoryStoreTest, SwitchingOffClearsAndSwitchingOnStartsEmpty) {
  auto store = makeStore();
  store->record("one");
  std::vector<bool> published;
  auto subscription = store->subscribeIsEnabled([&](bool enabled) { published.push_back(enabled); });

  store->setEnabled(false);
  EXPECT_EQ(defaults_.object(DictationHistoryStore::kEnabledKey), DefaultsValue(false));
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(store->record("while off"), std::nullopt);
  EXPECT_FALSE(fs::exists(file_));

  // The file is read on construction only, so a file that turns up while history is off must not
  // come back as entries.
  writeText(file_, kTwoEntries);  // turning on again must not read this
  store->setEnabled(true);
  EXPECT_EQ(defaults_.object(DictationHistoryStore::kEnabledKey), DefaultsValue(true));
  EXPECT_TRUE(store->entries().empty());
  // The first true is the delivery on subscribing; the other two come from the calls to
  // setEnabled.
  EXPECT_EQ(published, (std::vector<bool>{true, false, true}));
}

TEST_F(DictationHistoryStoreTest, EntriesArePublishedNewestFirst) {
  auto store = makeStore();
  std::vector<std::size_t> sizes;
  auto subscription = store->subscribeEntries(
      [&](const std::vector<DictationHistoryEntry>& entries) { sizes.push_back(entries.size()); });
  store->record("first");
  store->record("second");
  // The 0 is the delivery on subscribing, followed by one delivery for each recorded text.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(store->entries()[0].text, "second");
}

TEST(DictationHistoryFileTest, DefaultLocationIsInApplicationSupport) {
  testing::TemporaryDirectory temp;
  // Has to stay in scope while the location is asked for. The given folder is used directly, with
  // no subfolder added.
  testing::ScopedApplicationSupportOverride support(temp.path());
  EXPECT_EQ(DictationHistoryStore::defaultFileURL(), temp / "DictationHistory.json");
}

TEST(DictationHistoryFileTest, DatesAreSecondsSinceTheReferenceDate) {
  struct Case {
    system_clock::time_point date;
    double seconds;
  };
  // 978307200 is the Unix time of 2001-01-01 00:00:00 UTC, so this moment maps to 0 and the day
  // before it to -86400.
  const system_clock::time_point unix2001{std::chrono::seconds(978307200)};
  const Case cases[] = {
      {unix2001, 0.0},
      {unix2001 + std::chrono::milliseconds(1500), 1.5},
      {unix2001 - std::chrono::seconds(86400), -86400.0},
      {unix2001 + std::chrono::microseconds(819633600123456LL), 819633600.123456},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(c.date), c.seconds);
    // The date must come back exactly, although the seconds above are compared with a small
    // tolerance. Near 819633600 neighbouring doubles lie about 0.12 microseconds apart, so on a
    // clock with finer ticks the conversion has to round to whole microseconds for .123456 to
    // survive.
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(c.seconds), c.date);
  }
}

}  // namespace
}  // namespace murmly
