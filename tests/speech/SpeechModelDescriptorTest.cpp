/*
 * Pins the values of the built-in speech model catalogue and the rules around it: exact lookup by
 * id, the choice of a default, rounding of size labels, equality and parsing of the encoder
 * precision. There is no fixture. The tests read the catalogue directly, or copy an entry, change
 * one field and compare the answers, so the shared entries themselves stay untouched.
 */
#include "speech/models/SpeechModelDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace murmly {
namespace {

TEST(SpeechModelDescriptorTest, CatalogueHoldsBalancedThenCompact) {
  const auto& catalog = SpeechModelDescriptor::catalog();
  // Stops the test here on a wrong count, because the next lines index the catalogue. The order
  // matters too: entry 0 must equal balanced() and entry 1 compact().
  ASSERT_EQ(catalog.size(), 2U);
  const auto& balanced = catalog[0];
  const auto& compact = catalog[1];
  EXPECT_EQ(balanced, SpeechModelDescriptor::balanced());
  EXPECT_EQ(compact, SpeechModelDescriptor::compact());

  EXPECT_EQ(balanced.id, SpeechModelID{"parakeet-v3-int8"});
  EXPECT_EQ(balanced.displayName, "Balanced");
  EXPECT_EQ(balanced.summary, "The model every measurement in this repo was taken with.");
  EXPECT_EQ(balanced.encoderPrecision, EncoderPrecisionTag::int8);
  EXPECT_EQ(balanced.storage.exclusiveArtifacts, std::vector<std::string>{"Encoder.mlmodelc"});
  EXPECT_EQ(balanced.evidence,
            ModelEvidence::measured("bench/results/s1-asr-latency.md, bench/results/s2-codeswitch.md"));
  EXPECT_EQ(balanced.totalBytes(), 483105645);
  // Labels count decimal megabytes: 483105645 / 1000000 is 483.1, shown as 483.
  EXPECT_EQ(balanced.sizeLabel(), "483 MB");

  EXPECT_EQ(compact.id, SpeechModelID{"parakeet-v3-int4"});
  EXPECT_EQ(compact.displayName, "Compact");
  EXPECT_EQ(compact.summary, "The same 25 languages from a smaller encoder.");
  EXPECT_EQ(compact.encoderPrecision, EncoderPrecisionTag::int4);
  EXPECT_EQ(compact.storage.exclusiveArtifacts, std::vector<std::string>{"EncoderInt4.mlmodelc"});
  EXPECT_EQ(compact.evidence.kind(), ModelEvidence::Kind::unmeasured);
  EXPECT_EQ(compact.totalBytes(), 335745501);
  // 335745501 bytes are 335.7 decimal megabytes, so this label rounds up to 336.
  EXPECT_EQ(compact.sizeLabel(), "336 MB");

  for (const auto& entry : catalog) {
    SCOPED_TRACE(entry.displayName);
    EXPECT_EQ(entry.checkpoint, ParakeetCheckpoint::v3);
    EXPECT_EQ(entry.storage.repoFolder, "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(entry.storage.sharedArtifacts,
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
                                        "parakeet_vocab.json"}));
    EXPECT_EQ(entry.coverage, LanguageCoverage::multilingual(25, true));
    // 16 GiB: 16 * 1024 * 1024 * 1024 = 17179869184. Unlike the size labels, this figure is a
    // binary one.
    EXPECT_EQ(entry.minimumMemoryBytes, 17179869184ULL);
    // Download progress weighs files by these keys: they must be exactly the artifacts.
    std::vector<std::string> keys;
    for (const auto& [name, bytes] : entry.artifactBytes) keys.push_back(name);
    std::vector<std::string> artifacts = entry.storage.exclusiveArtifacts;
    artifacts.insert(artifacts.end(), entry.storage.sharedArtifacts.begin(), entry.storage.sharedArtifacts.end());
    // The map yields its keys in sorted order while the artifact lists have an order of their own,
    // so they are sorted before the comparison. The order is by character code, which puts the
    // lower-case "parakeet_vocab.json" last.
    std::sort(artifacts.begin(), artifacts.end());
    EXPECT_EQ(keys, artifacts);
  }
}

// An id matches in full or not at all: a change of case, a trailing space or an empty string finds
// nothing.
TEST(SpeechModelDescriptorTest, LookupMatchesIdsExactly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"parakeet-v3-int8", "Balanced"},
      {"parakeet-v3-int4", "Compact"},
      {"", std::nullopt},
      {"Parakeet-V3-INT4", std::nullopt},
      {"parakeet-v3-int4 ", std::nullopt},
      {"whisper-large", std::nullopt},
  };
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(id);
    const auto found = SpeechModelDescriptor::descriptor(SpeechModelID{id});
    // An unknown id becomes nullopt on the left, so found and missing ids go through the same
    // comparison.
    EXPECT_EQ(found ? std::optional<std::string>(found->displayName) : std::nullopt, name);
    // Outside the catalogue the display name falls back to the raw id.
    EXPECT_EQ(SpeechModelDescriptor::displayNameFor(SpeechModelID{id}, SpeechModelDescriptor::catalog()),
              name.value_or(id));
  }
}

// Balanced wins when it is measured, whatever its position, and also when no entry is measured or
// the catalogue is empty. Otherwise the first measured entry is the default. A vendor claim does
// not count as a measurement.
TEST(SpeechModelDescriptorTest, DefaultIsBalancedUnlessAnotherEntryAloneIsMeasured) {
  auto balanced = SpeechModelDescriptor::balanced();
  auto compact = SpeechModelDescriptor::compact();
  auto unmeasuredBalanced = balanced;
  unmeasuredBalanced.evidence = ModelEvidence::vendorClaimOnly("vendor");
  auto measuredCompact = compact;
  measuredCompact.evidence = ModelEvidence::measured("bench");
  auto otherMeasured = measuredCompact;
  otherMeasured.id = SpeechModelID{"other"};

  struct Case {
    const char* name;
    std::vector<SpeechModelDescriptor> catalog;
    std::string expected;
  };
  const Case cases[] = {
      {"as built", SpeechModelDescriptor::catalog(), "parakeet-v3-int8"},
      {"both measured, compact first", {measuredCompact, balanced}, "parakeet-v3-int8"},
      {"only compact measured", {unmeasuredBalanced, measuredCompact, otherMeasured}, "parakeet-v3-int4"},
      {"nothing measured", {unmeasuredBalanced, compact}, "parakeet-v3-int8"},
      {"empty", {}, "parakeet-v3-int8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeechModelDescriptor::defaultID(c.catalog), SpeechModelID{c.expected});
  }
  EXPECT_EQ(SpeechModelDescriptor::defaultID(), SpeechModelID{"parakeet-v3-int8"});
}

// The case of 2500000 bytes separates the rounding modes: 2.5 gives 3 here, where rounding halves
// to even would give 2. 1499999 stays just below a half and gives 1.
TEST(SpeechModelDescriptorTest, SizeLabelRoundsHalvesAwayFromZero) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {1500000, "2 MB"}, {1499999, "1 MB"}, {0, "0 MB"}, {2500000, "3 MB"}, {999, "0 MB"}};
  for (const auto& [bytes, label] : cases) {
    SpeechModelDescriptor descriptor;
    descriptor.artifactBytes = {{"a", bytes}};
    EXPECT_EQ(descriptor.sizeLabel(), label) << bytes;
  }
}

TEST(SpeechModelDescriptorTest, EqualityComparesListsInOrderAndSizesAsAMap) {
  const auto& balanced = SpeechModelDescriptor::balanced();
  auto otherSize = balanced;
  // The key already exists, so this changes one size by a single byte and adds no entry.
  otherSize.artifactBytes["Decoder.mlmodelc"] += 1;
  EXPECT_NE(otherSize, balanced);
  auto reordered = balanced;
  // Same artifacts, different order: the lists are compared element by element, so this is enough
  // to make the descriptors unequal.
  std::swap(reordered.storage.sharedArtifacts[0], reordered.storage.sharedArtifacts[1]);
  EXPECT_NE(reordered, balanced);
  auto rebuilt = balanced;
  rebuilt.artifactBytes.clear();
  // Inserts the same pairs from last to first. The map sorts by key, so the insertion order must
  // leave no trace in the comparison.
  for (auto it = balanced.artifactBytes.rbegin(); it != balanced.artifactBytes.rend(); ++it) {
    rebuilt.artifactBytes.emplace(it->first, it->second);
  }
  EXPECT_EQ(rebuilt, balanced);
}

// Parsing accepts the exact lower-case spellings. Another case, a leading space or a different
// width gives nullopt, not a nearest match or a default.
TEST(SpeechModelDescriptorTest, EncoderPrecisionReadsOnlyItsRawValues) {
  EXPECT_EQ(encoderPrecisionTag("int4"), EncoderPrecisionTag::int4);
  EXPECT_EQ(encoderPrecisionTag("int8"), EncoderPrecisionTag::int8);
  for (const char* text : {"INT4", "Int8", "", "int16", " int4"}) {
    EXPECT_EQ(encoderPrecisionTag(text), std::nullopt) << text;
  }
  EXPECT_EQ(rawValue(EncoderPrecisionTag::int4), "int4");
}

}  // namespace
}  // namespace murmly
