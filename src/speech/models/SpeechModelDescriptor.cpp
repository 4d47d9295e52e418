/*
 * Builds the catalogue of two models that share a folder and differ in their encoder file, and
 * answers lookups, default choice and size questions about it. The makers combine the common file
 * list and sizes with one encoder each, and catalog() runs them on first use and keeps the result.
 * Functions that take a catalogue argument work on that list instead of the built-in one.
 */
#include "speech/models/SpeechModelDescriptor.h"

#include <cmath>
#include <numeric>

namespace murmly {
namespace {

const std::vector<std::string>& sharedParakeetV3Artifacts() {
  static const std::vector<std::string> artifacts{"Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                                  "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
  return artifacts;
}

// Returned by value, so each maker can add its own encoder to a separate map. The keys must match
// the shared artifact names exactly, because ModelInventory looks sizes up by name and counts a
// missing one as 0.
std::map<std::string, std::int64_t> sharedParakeetV3Bytes() {
  return {{"Preprocessor.mlmodelc", 522823},
          {"Decoder.mlmodelc", 23622326},
          {"JointDecisionv3.mlmodelc", 12658756},
          {"parakeet_vocab.json", 151122}};
}

// 16 × 1024³ bytes, a binary size, unlike the decimal megabytes of sizeLabel().
constexpr std::uint64_t kSixteenGiB = 17179869184ULL;
constexpr const char* kParakeetV3Folder = "parakeet-tdt-0.6b-v3";
// Used both for the Balanced entry and for the preference in defaultID(), so the two cannot drift
// apart.
constexpr const char* kBalancedID = "parakeet-v3-int8";

SpeechModelDescriptor makeBalanced() {
  auto bytes = sharedParakeetV3Bytes();
  bytes.emplace("Encoder.mlmodelc", 446150618);
  return SpeechModelDescriptor{
      .id = {kBalancedID},
      .displayName = "Balanced",
      .summary = "The model every measurement in this repo was taken with.",
      .checkpoint = ParakeetCheckpoint::v3,
      .encoderPrecision = EncoderPrecisionTag::int8,
      .storage = {kParakeetV3Folder, {"Encoder.mlmodelc"}, sharedParakeetV3Artifacts()},
      .artifactBytes = std::move(bytes),
      .coverage = LanguageCoverage::multilingual(25, true),
      .minimumMemoryBytes = kSixteenGiB,
      .evidence = ModelEvidence::measured("bench/results/s1-asr-latency.md, bench/results/s2-codeswitch.md"),
  };
}

SpeechModelDescriptor makeCompact() {
  auto bytes = sharedParakeetV3Bytes();
  bytes.emplace("EncoderInt4.mlmodelc", 298790474);
  return SpeechModelDescriptor{
      .id = {"parakeet-v3-int4"},
      .displayName = "Compact",
      .summary = "The same 25 languages from a smaller encoder.",
      .checkpoint = ParakeetCheckpoint::v3,
      .encoderPrecision = EncoderPrecisionTag::int4,
      .storage = {kParakeetV3Folder, {"EncoderInt4.mlmodelc"}, sharedParakeetV3Artifacts()},
      .artifactBytes = std::move(bytes),
      .coverage = LanguageCoverage::multilingual(25, true),
      .minimumMemoryBytes = kSixteenGiB,
      .evidence = ModelEvidence::unmeasured(
          "no int4 arm in S1/S2; int4 encoders can degrade non-English disproportionately on multilingual "
          "TDT, and quantisation bought us no latency at all in the whisper arms (q5_0 was 17\u201318 % "
          "slower than fp16)"),
  };
}

}  // namespace

std::string toString(ParakeetCheckpoint checkpoint) {
  switch (checkpoint) {
    case ParakeetCheckpoint::v3:
      return "v3";
    case ParakeetCheckpoint::v2:
      return "v2";
    case ParakeetCheckpoint::tdtCtc110m:
      return "tdtCtc110m";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

std::string rawValue(EncoderPrecisionTag tag) { return tag == EncoderPrecisionTag::int8 ? "int8" : "int4"; }

std::optional<EncoderPrecisionTag> encoderPrecisionTag(std::string_view rawValue) {
  if (rawValue == "int8") return EncoderPrecisionTag::int8;
  if (rawValue == "int4") return EncoderPrecisionTag::int4;
  return std::nullopt;
}

// Relies on the order in catalog(): moving the entries there would swap what balanced() and
// compact() return.
const SpeechModelDescriptor& SpeechModelDescriptor::balanced() { return catalog()[0]; }

const SpeechModelDescriptor& SpeechModelDescriptor::compact() { return catalog()[1]; }

const std::vector<SpeechModelDescriptor>& SpeechModelDescriptor::catalog() {
  // Initialised once, on the first call, and kept until the program ends, so references to the
  // entries stay valid.
  static const std::vector<SpeechModelDescriptor> entries{makeBalanced(), makeCompact()};
  return entries;
}

std::optional<SpeechModelDescriptor> SpeechModelDescriptor::descriptor(const SpeechModelID& id) {
  for (const auto& entry : catalog()) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

SpeechModelID SpeechModelDescriptor::defaultID() { return defaultID(catalog()); }

SpeechModelID SpeechModelDescriptor::defaultID(const std::vector<SpeechModelDescriptor>& catalog) {
  const SpeechModelID preferred{kBalancedID};
  std::optional<SpeechModelID> firstMeasured;
  for (const auto& entry : catalog) {
    // Unmeasured and vendor-claim entries are passed over, even the preferred one. A measured
    // Balanced wins wherever it stands in the list; otherwise the earliest measured entry is used.
    if (entry.evidence.kind() != ModelEvidence::Kind::measured) continue;
    if (entry.id == preferred) return preferred;
    if (!firstMeasured) firstMeasured = entry.id;
  }
  // With nothing measured, or an empty catalogue, this returns Balanced's id even if the catalogue
  // has no such entry.
  return firstMeasured.value_or(preferred);
}

std::string SpeechModelDescriptor::displayNameFor(const SpeechModelID& id,
                                                  const std::vector<SpeechModelDescriptor>& catalog) {
  for (const auto& entry : catalog) {
    if (entry.id == id) return entry.displayName;
  }
  return id.rawValue;
}

std::int64_t SpeechModelDescriptor::totalBytes() const {
  // The starting value sets the type of the sum; a plain 0 would make it an int, too narrow in
  // general for byte counts.
  return std::accumulate(artifactBytes.begin(), artifactBytes.end(), std::int64_t{0},
                         [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
}

// Balanced adds up to 483105645 bytes, or 483.1 million, and reads "483 MB"; Compact's 335745501
// bytes read "336 MB".
std::string SpeechModelDescriptor::sizeLabel() const {
  // std::llround rounds halves away from zero.
  const long long megabytes = std::llround(static_cast<double>(totalBytes()) / 1000000.0);
  return std::to_string(megabytes) + " MB";
}

}  // namespace murmly
