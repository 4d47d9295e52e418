/*
 * Exercises the rules that turn per-model states and one active id into deletion plans,
 * reclaimable bytes, availability and status text. The inventories are plain values built by hand,
 * so no store or executor takes part. The deletion tests rest on two models whose file lists
 * overlap: the common files may go only when the sibling is neither installed nor downloading.
 * Being active protects a model from deletion, but an active model that is absent does not protect
 * the common files.
 */
#include "speech/models/ModelInventory.h"

#include "speech/models/ModelAvailability.h"
#include "speech/models/ModelDeletionError.h"
#include "speech/models/ModelStoreSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace murmly {
namespace {

using State = ModelInventory::InstallationState;

const SpeechModelID kBalanced{"parakeet-v3-int8"};
const SpeechModelID kCompact{"parakeet-v3-int4"};
const std::vector<std::string> kShared{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
                                       "parakeet_vocab.json"};
// The sum is 335,745,501 bytes: 298,790,474 for Compact's own encoder and 36,955,027 for the
// shared files.
constexpr std::int64_t kCompactAlone = 522823 + 298790474 + 23622326 + 12658756 + 151122;

// The file list of Compact's plan when no sibling holds on to the shared files.
std::vector<std::string> compactWithShared() {
  std::vector<std::string> all{"EncoderInt4.mlmodelc"};
  all.insert(all.end(), kShared.begin(), kShared.end());
  return all;
}

// One inventory, the plan expected for each model, and the bytes freed by carrying out the
// deletions that are not refused.
struct InventoryCase {
  const char* name;
  ModelInventory inventory;
  ModelDeletionPlan balancedPlan;
  ModelDeletionPlan compactPlan;
  std::int64_t reclaimable;
};

TEST(ModelInventoryTest, DeletionPlansAndReclaimableBytesLeaveSharedFilesToSiblingsInUse) {
  const auto& catalog = SpeechModelDescriptor::catalog();
  // The flag passed to `remove` is true when the shared files go with the encoder and false when
  // they stay. In the last row either deletion alone leaves the shared files to the other model,
  // yet the total counts them once: 483,105,645 for Balanced with them plus 298,790,474 for
  // Compact's encoder gives 781,896,119. Adding up the two single plans would therefore come out
  // too low.
  const InventoryCase cases[] = {
      {"both installed, Balanced active",
       {{{kBalanced, State::installed()}, {kCompact, State::installed()}}, kBalanced},
       ModelDeletionPlan::refusedActive(),
       ModelDeletionPlan::remove({"EncoderInt4.mlmodelc"}, false),
       298790474},
      {"only Compact installed, Balanced active",
       {{{kCompact, State::installed()}}, kBalanced},
       ModelDeletionPlan::refusedActive(),
       ModelDeletionPlan::remove(compactWithShared(), true),
       kCompactAlone},
      {"Balanced downloading protects the shared files",
       {{{kBalanced, State::downloading(0.4)}, {kCompact, State::installed()}}, kBalanced},
       ModelDeletionPlan::refusedActive(),
       ModelDeletionPlan::remove({"EncoderInt4.mlmodelc"}, false),
       298790474},
      {"Balanced failed protects nothing",
       {{{kBalanced, State::failed("offline")}, {kCompact, State::installed()}}, kBalanced},
       ModelDeletionPlan::refusedActive(),
       ModelDeletionPlan::remove(compactWithShared(), true),
       kCompactAlone},
      {"Balanced installed but not active, Compact active and absent",
       {{{kBalanced, State::installed()}}, kCompact},
       ModelDeletionPlan::remove({"Encoder.mlmodelc", "Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                  "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
                                 true),
       ModelDeletionPlan::refusedActive(),
       483105645},
      {"nothing installed",
       {{}, kBalanced},
       ModelDeletionPlan::refusedActive(),
       ModelDeletionPlan::notInstalled(),
       0},
      {"Compact downloading is not installed",
       {{{kCompact, State::downloading(0.9)}}, kBalanced},
       ModelDeletionPlan::refusedActive(),
       ModelDeletionPlan::notInstalled(),
       0},
      {"active model outside the catalogue",
       {{{kCompact, State::installed()}, {kBalanced, State::installed()}}, SpeechModelID{"elsewhere"}},
       ModelDeletionPlan::remove({"Encoder.mlmodelc"}, false),
       ModelDeletionPlan::remove({"EncoderInt4.mlmodelc"}, false),
       // Deleting both frees everything, each shared file once.
       483105645 + 298790474},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.inventory.deletionPlan(kBalanced, catalog), c.balancedPlan);
    EXPECT_EQ(c.inventory.deletionPlan(kCompact, catalog), c.compactPlan);
    EXPECT_EQ(c.inventory.reclaimableBytes(catalog), c.reclaimable);
  }
}

TEST(ModelInventoryTest, IdsOutsideTheCatalogueHaveNothingToDelete) {
  // The state says installed, but the catalogue has no entry for this id, so the plan is
  // `notInstalled` and no bytes are counted.
  const SpeechModelID stranger{"whisper-large"};
  const ModelInventory inventory{{{stranger, State::installed()}}, kBalanced};
  EXPECT_EQ(inventory.deletionPlan(stranger, SpeechModelDescriptor::catalog()), ModelDeletionPlan::notInstalled());
  EXPECT_EQ(inventory.reclaimableBytes(SpeechModelDescriptor::catalog()), 0);
  // The active model is refused before anything else, even when not installed.
  EXPECT_EQ(ModelInventory({}, stranger).deletionPlan(stranger, {}), ModelDeletionPlan::refusedActive());
}

TEST(ModelInventoryTest, FilesWithoutACatalogueSizeCountZero) {
  auto compact = SpeechModelDescriptor::compact();
  // Only the size is removed from this copy of the descriptor. The total drops by exactly that
  // file, from 335,745,501 to 335,594,379, and the other files still count.
  compact.artifactBytes.erase("parakeet_vocab.json");
  const std::vector<SpeechModelDescriptor> catalog{SpeechModelDescriptor::balanced(), compact};
  const ModelInventory inventory{{{kCompact, State::installed()}}, kBalanced};
  EXPECT_EQ(inventory.reclaimableBytes(catalog), kCompactAlone - 151122);
}

TEST(ModelAvailabilityTest, DerivedFromTheActiveModelsState) {
  // In the last row the active model has no state entry, which must read the same as an explicit
  // absent one.
  const std::vector<std::pair<std::optional<State>, ModelAvailability>> cases{
      {State::downloading(0.25), ModelAvailability::downloading(0.25)},
      {State::failed("disk full"), ModelAvailability::failed("disk full")},
      {State::installed(), ModelAvailability::ready()},
      {State::absent(), ModelAvailability::absent()},
      {std::nullopt, ModelAvailability::absent()},
  };
  for (const auto& [state, availability] : cases) {
    // Compact is installed in each round, so an availability taken from the wrong model would show
    // up as ready.
    ModelInventory inventory{{{kCompact, State::installed()}}, kBalanced};
    if (state) inventory.states.insert_or_assign(kBalanced, *state);
    const auto snapshot = ModelStoreSnapshot::of(inventory);
    EXPECT_EQ(ModelAvailability::of(inventory), availability);
    EXPECT_EQ(snapshot.availability, availability);
    EXPECT_EQ(snapshot.activeModel, kBalanced);
    EXPECT_EQ(snapshot.inventory, inventory);
  }
}

TEST(ModelAvailabilityTest, StatusLines) {
  // Percentages are rounded with halves going up: 0.125 is 12.5 % and prints as 13, where rounding
  // half to even would give 12. 0.074 is 7.4 % and prints as 7.
  const std::vector<std::pair<ModelAvailability, std::string>> cases{
      {ModelAvailability::ready(), "Speech model: Balanced \u2014 ready"},
      {ModelAvailability::absent(), "Speech model: Balanced \u2014 not downloaded"},
      {ModelAvailability::failed("The network is down"), "Speech model: Balanced \u2014 failed: The network is down"},
      {ModelAvailability::downloading(0), "Speech model: Balanced \u2014 downloading\u2026 0 %"},
      {ModelAvailability::downloading(1), "Speech model: Balanced \u2014 downloading\u2026 100 %"},
      {ModelAvailability::downloading(0.125), "Speech model: Balanced \u2014 downloading\u2026 13 %"},
      {ModelAvailability::downloading(0.074), "Speech model: Balanced \u2014 downloading\u2026 7 %"},
      // Out of range or not a number: clamped rather than printed as garbage.
      {ModelAvailability::downloading(std::nan("")), "Speech model: Balanced \u2014 downloading\u2026 0 %"},
      {ModelAvailability::downloading(1.7), "Speech model: Balanced \u2014 downloading\u2026 100 %"},
  };
  for (const auto& [availability, line] : cases) EXPECT_EQ(availability.statusLine("Balanced"), line);
  // An id outside the catalogue shows its raw value.
  EXPECT_EQ(ModelAvailability::ready().statusLine(
                SpeechModelDescriptor::displayNameFor(SpeechModelID{"custom-x"}, SpeechModelDescriptor::catalog())),
            "Speech model: custom-x \u2014 ready");
}

// Payloads must take part in equality. If 0.5 and 0.6 compared equal, code that looks for changes
// by comparing values would miss a step of progress, and the table tests above would accept wrong
// fractions and messages.
TEST(ModelAvailabilityTest, ValuesCompareCaseAndPayload) {
  EXPECT_EQ(State::downloading(0.5), State::downloading(0.5));
  EXPECT_NE(State::downloading(0.5), State::downloading(0.6));
  EXPECT_NE(State::failed("a"), State::failed("b"));
  EXPECT_NE(State::absent(), State::installed());
  EXPECT_NE(ModelAvailability::failed("a"), ModelAvailability::failed("b"));
  EXPECT_NE(ModelAvailability::downloading(0), ModelAvailability::absent());
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_NE((ModelInventory{{}, kBalanced}), (ModelInventory{{}, kCompact}));
}

TEST(ModelDeletionErrorTest, DescribesTheRefusal) {
  EXPECT_EQ(ModelDeletionError::activeModel("Balanced").localizedDescription(), "Balanced is the model in use");
  EXPECT_EQ(ModelDeletionError::notInstalled("Compact").localizedDescription(), "Compact is not installed");
  // Both sides carry the same name, so only the kind of refusal can tell them apart.
  EXPECT_NE(ModelDeletionError::activeModel("Compact"), ModelDeletionError::notInstalled("Compact"));
}

}  // namespace
}  // namespace murmly
