/*
 * Checks how the active model id is read from and written to user defaults. resolveActiveModel()
 * takes the stored id if the passed catalogue holds it, and otherwise answers the default, logging
 * an error if an unknown id was stored. Resolving never repairs the stored value in these cases.
 */
#include "speech/SpeechModelSelectionStore.h"

#include <gtest/gtest.h>

#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"

namespace murmly {
namespace {

class SpeechModelSelectionStoreTest : public ::testing::Test {
 protected:
  // Must be declared before the store, which is initialised from it.
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  SpeechModelSelectionStore store{defaults, HardwareProfile{}};
  const std::vector<SpeechModelDescriptor>& catalog = SpeechModelDescriptor::catalog();
  ScopedLogCapture capture;
};

TEST_F(SpeechModelSelectionStoreTest, NothingStoredGivesTheDefaultSilently) {
  EXPECT_EQ(store.resolveActiveModel(catalog), SpeechModelDescriptor::defaultID());
  EXPECT_TRUE(capture.messages("modelstore").empty());
}

TEST_F(SpeechModelSelectionStoreTest, StoredCatalogueIdIsKeptEvenWhenNotInstalled) {
  store.persist(SpeechModelDescriptor::compact().id);
  EXPECT_EQ(defaults.stringForKey("speechModel.activeID"), "parakeet-v3-int4");
  EXPECT_EQ(store.resolveActiveModel(catalog), SpeechModelDescriptor::compact().id);
}

TEST_F(SpeechModelSelectionStoreTest, UnknownStoredIdFallsBackAndStaysStored) {
  for (const char* stored : {"parakeet-v9", "", "PARAKEET-V3-INT4"}) {
    SCOPED_TRACE(stored);
    // Drops the messages of the round before, so each round has to log its own error.
    capture.clear();
    defaults.set("speechModel.activeID", stored);
    EXPECT_EQ(store.resolveActiveModel(catalog).rawValue, "parakeet-v3-int8");
    EXPECT_TRUE(capture.contains(LogLevel::error, std::string("Persisted speech model ") + stored +
                                                      " is not in this build's catalog; falling back to "
                                                      "parakeet-v3-int8"));
    // The unknown id survives the fallback, so a catalogue that does hold it could still resolve
    // it.
    EXPECT_EQ(defaults.stringForKey("speechModel.activeID"), stored);
  }
}

TEST_F(SpeechModelSelectionStoreTest, IdOutsideThePassedCatalogueFallsBack) {
  store.persist(SpeechModelDescriptor::compact().id);
  // Compact is a known model, yet the lookup uses the list passed in, not the full built-in
  // catalogue.
  EXPECT_EQ(store.resolveActiveModel({SpeechModelDescriptor::balanced()}), SpeechModelDescriptor::balanced().id);
}

}  // namespace
}  // namespace murmly
