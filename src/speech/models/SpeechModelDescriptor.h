#pragma once

#include "speech/models/SpeechModelID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// The Parakeet TDT checkpoint a model is made from. Only v3 is in the catalogue; the engine
// backend maps every case to its model version and repository.
enum class ParakeetCheckpoint { v3, v2, tdtCtc110m };

std::string toString(ParakeetCheckpoint checkpoint);

// The precision of a model's encoder, stored by its raw value.
enum class EncoderPrecisionTag { int8, int4 };

// "int8" or "int4".
std::string rawValue(EncoderPrecisionTag tag);
// Exactly "int8" or "int4"; none for any other text (also for other letter case).
std::optional<EncoderPrecisionTag> encoderPrecisionTag(std::string_view rawValue);

// How a model lies on disk: one folder under the models root, the files only this model uses
// and the files every model in the same folder shares. Names are relative to the folder.
struct SpeechModelStorage {
  std::string repoFolder;
  std::vector<std::string> exclusiveArtifacts;
  std::vector<std::string> sharedArtifacts;

  bool operator==(const SpeechModelStorage&) const = default;
};

// The languages a model covers.
class LanguageCoverage {
 public:
  enum class Kind { multilingual, englishOnly };

  static LanguageCoverage multilingual(int count, bool includesRussian) {
    return {Kind::multilingual, count, includesRussian};
  }
  static LanguageCoverage englishOnly() { return {Kind::englishOnly, 0, false}; }

  Kind kind() const { return kind_; }
  // The number of languages of a multilingual model; 0 for englishOnly.
  int count() const { return count_; }
  bool includesRussian() const { return includesRussian_; }

  bool operator==(const LanguageCoverage&) const = default;

 private:
  LanguageCoverage(Kind kind, int count, bool includesRussian)
      : kind_(kind), count_(count), includesRussian_(includesRussian) {}

  Kind kind_;
  int count_;
  bool includesRussian_;
};

// What backs a catalogue entry. The default model is chosen among the measured ones.
class ModelEvidence {
 public:
  enum class Kind { measured, vendorClaimOnly, unmeasured };

  // `reference`: where the measurements are recorded.
  static ModelEvidence measured(std::string reference) { return {Kind::measured, std::move(reference)}; }
  static ModelEvidence vendorClaimOnly(std::string note) { return {Kind::vendorClaimOnly, std::move(note)}; }
  static ModelEvidence unmeasured(std::string note) { return {Kind::unmeasured, std::move(note)}; }

  Kind kind() const { return kind_; }
  // The reference of measured, the note of the other cases.
  const std::string& text() const { return text_; }

  bool operator==(const ModelEvidence&) const = default;

 private:
  ModelEvidence(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// One entry of the built-in speech-model catalogue. The catalogue is part of the program and
// never changes at run time. In the built-in entries the keys of artifactBytes are exactly the
// exclusive and shared artifacts, and ids are unique.
struct SpeechModelDescriptor {
  SpeechModelID id;
  std::string displayName;
  std::string summary;
  ParakeetCheckpoint checkpoint = ParakeetCheckpoint::v3;
  EncoderPrecisionTag encoderPrecision = EncoderPrecisionTag::int8;
  SpeechModelStorage storage;
  // File name to size in bytes; download progress weighs files by these sizes.
  std::map<std::string, std::int64_t> artifactBytes;
  LanguageCoverage coverage = LanguageCoverage::englishOnly();
  std::uint64_t minimumMemoryBytes = 0;
  ModelEvidence evidence = ModelEvidence::unmeasured("");

  bool operator==(const SpeechModelDescriptor&) const = default;

  // The 8-bit "Balanced" and the 4-bit "Compact" form of Parakeet TDT 0.6B v3; they share one
  // folder and differ in their encoder file. Built once, thread-safe, shared.
  static const SpeechModelDescriptor& balanced();
  static const SpeechModelDescriptor& compact();
  // balanced, then compact.
  static const std::vector<SpeechModelDescriptor>& catalog();

  // The first catalogue entry with this id, or none (ids compare exactly, case included).
  static std::optional<SpeechModelDescriptor> descriptor(const SpeechModelID& id);

  // The model used when no choice is stored or the stored one is not in the catalogue:
  // Balanced's id when Balanced is measured or nothing is, else the first measured entry's id.
  static SpeechModelID defaultID();
  static SpeechModelID defaultID(const std::vector<SpeechModelDescriptor>& catalog);

  // The display name of the first entry of `catalog` with this id, else the id's raw value.
  static std::string displayNameFor(const SpeechModelID& id, const std::vector<SpeechModelDescriptor>& catalog);

  // The sum of artifactBytes.
  std::int64_t totalBytes() const;
  // The download size in whole decimal megabytes, halves rounded away from zero: "483 MB".
  std::string sizeLabel() const;
};

}  // namespace murmly
