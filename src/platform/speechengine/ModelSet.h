#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/speechengine/AcousticEncoder.h"
#include "platform/speechengine/EncoderConfig.h"
#include "platform/speechengine/MelFrontend.h"
#include "platform/speechengine/TdtDecoder.h"
#include "platform/speechengine/Vocabulary.h"
#include "platform/speechengine/Weights.h"

namespace murmly {

// Which encoder artifact of the model folder to run.
enum class EncoderVariant {
  balancedInt8,  // "Encoder.mlmodelc"
  compactInt4,   // "EncoderInt4.mlmodelc"
  float32,       // "EncoderFloat.mlmodelc" (tests and reference runs)
};

// The artifact directory name of a variant's encoder.
const char* encoderArtifact(EncoderVariant variant);

// Builds the encoder from its checked config and weights; the default builds the Conformer.
using EncoderFactory = std::function<std::unique_ptr<AcousticEncoder>(const EncoderConfig&,
                                                                      const Weights&)>;

// A loaded model: the preprocessor, one encoder, the prediction network, the joint and the
// vocabulary of one model folder, every tensor checked against its config. The weights stay
// memory-mapped (read-only) for the set's lifetime; nothing quantised is copied.
// Immutable once loaded, so several recognisers may share it across threads.
class ModelSet {
 public:
  // Loads "Preprocessor.mlmodelc", the variant's encoder, "Decoder.mlmodelc",
  // "JointDecisionv3.mlmodelc" and "parakeet_vocab.json" from `folder`. Throws ModelLoadError
  // naming the first missing file, bad key, or tensor of the wrong dtype or shape.
  static std::shared_ptr<const ModelSet> load(const std::filesystem::path& folder,
                                              EncoderVariant variant,
                                              const EncoderFactory& makeEncoder = {});

  // True when every file a load of this variant needs is present (not checked further).
  static bool isInstalled(const std::filesystem::path& folder, EncoderVariant variant);

  ModelSet(const ModelSet&) = delete;
  ModelSet& operator=(const ModelSet&) = delete;
  ~ModelSet();

  const MelFrontend& frontend() const { return *frontend_; }
  const EncoderConfig& encoderConfig() const { return encoderConfig_; }
  const AcousticEncoder& encoder() const { return *encoder_; }
  const TdtDecoder& decoder() const { return *decoder_; }
  const Vocabulary& vocabulary() const { return *vocabulary_; }
  EncoderVariant variant() const { return variant_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  ModelSet() = default;

  std::filesystem::path folder_;
  EncoderVariant variant_ = EncoderVariant::balancedInt8;
  std::unique_ptr<Weights> preprocessorWeights_, encoderWeights_, decoderWeights_, jointWeights_;
  EncoderConfig encoderConfig_;
  std::unique_ptr<MelFrontend> frontend_;
  std::unique_ptr<AcousticEncoder> encoder_;  // reads encoderWeights_: declared after them
  std::unique_ptr<TdtDecoder> decoder_;
  std::unique_ptr<Vocabulary> vocabulary_;
};

}  // namespace murmly
