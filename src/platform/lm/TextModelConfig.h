#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/lm/Tokenizer.h"
#include "support/Error.h"

namespace murmly::lm {

// A model folder the runtime cannot build a model from: a missing or damaged config.json or
// weight file, a tensor of the wrong shape or type, a configuration this runtime does not run.
// The text names the file and the fault, with the values.
class ModelFolderError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.LanguageModel.ModelFolderError"; }
  long code() const override { return 1; }
};

enum class LayerKind { linearAttention, fullAttention };

// The text decoder's shape, read from config.json ("text_config", or the top level for a
// text-only folder). Every value is read from the file; none has a default, because library
// defaults describe other model sizes.
struct TextModelConfig {
  std::size_t hiddenSize = 0;
  std::size_t intermediateSize = 0;
  std::size_t vocabSize = 0;
  std::vector<LayerKind> layers;
  double rmsNormEps = 0;

  // Gated full attention.
  std::size_t attentionHeads = 0;
  std::size_t keyValueHeads = 0;
  std::size_t headDim = 0;
  std::size_t rotaryDim = 0;  // leading dims of each head that RoPE turns (even)
  double ropeTheta = 0;
  bool attentionOutputGate = true;

  // Gated DeltaNet.
  std::size_t linearKeyHeads = 0;
  std::size_t linearValueHeads = 0;
  std::size_t linearKeyHeadDim = 0;
  std::size_t linearValueHeadDim = 0;
  std::size_t convKernel = 0;

  // Affine quantisation of the weights.
  std::size_t groupSize = 0;
  std::size_t bits = 0;

  // End-of-turn ids named by config.json (generation_config.json adds more; see TextModel).
  std::vector<TokenId> eosTokenIds;

  std::size_t linearKeyDim() const { return linearKeyHeads * linearKeyHeadDim; }
  std::size_t linearValueDim() const { return linearValueHeads * linearValueHeadDim; }
  std::size_t convDim() const { return 2 * linearKeyDim() + linearValueDim(); }

  // Throws ModelFolderError naming config.json and the fault.
  static TextModelConfig fromJson(const nlohmann::json& config);
  static TextModelConfig fromFolder(const std::filesystem::path& folder);
};

}  // namespace murmly::lm
