/*
 * Turns a model folder's config.json into a checked TextModelConfig. fromFolder reads and parses
 * the file and hands the JSON to fromJson, which copies the sizes, works out the layer kinds and
 * rotary width, and then tests the values against each other. The first problem ends the load with
 * a ModelFolderError, so a caller gets a complete configuration or none. The relational checks
 * come after the sizes they use, since those start at zero and serve as divisors.
 */
#include "platform/lm/TextModelConfig.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace murmly::lm {
namespace {

// Callers rely on this not returning: required() dereferences its iterator right after the check.
[[noreturn]] void fail(const std::string& what) { throw ModelFolderError("config.json: " + what); }

// Cut to 80 bytes so that a large array or object can't flood an error message.
std::string shown(const nlohmann::json& value) { return value.dump().substr(0, 80); }

// The result refers into object, which must outlive it.
const nlohmann::json& required(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) fail(std::string(key) + " is missing");
  return *it;
}

// The upper bound, 16777216, keeps a product of two such sizes within 2^48, so products like heads
// x head size can't overflow a 64-bit size_t. A number written as 64.0 is a JSON float and is
// refused.
std::size_t positive(const nlohmann::json& object, const char* key) {
  const auto& value = required(object, key);
  if (!value.is_number_integer() || value.get<long long>() <= 0 || value.get<long long>() > (1LL << 24)) {
    fail(std::string(key) + " is " + shown(value) + ", not a positive integer");
  }
  return static_cast<std::size_t>(value.get<long long>());
}

// Takes the value rather than its parent, so the caller can give a nested key's full name for the
// message. Written as !(x > 0), the test also refuses NaN.
double positiveNumber(const nlohmann::json& value, const char* key) {
  if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>())) {
    fail(std::string(key) + " is " + shown(value) + ", not a positive number");
  }
  return value.get<double>();
}

// Accepts one id or a list. Null and other types add nothing, and list entries that aren't
// integers are skipped without an error.
void appendIds(const nlohmann::json& value, std::vector<TokenId>& out) {
  if (value.is_number_integer()) {
    out.push_back(value.get<TokenId>());
  } else if (value.is_array()) {
    for (const auto& id : value) {
      if (id.is_number_integer()) out.push_back(id.get<TokenId>());
    }
  }
}

}  // namespace

TextModelConfig TextModelConfig::fromFolder(const std::filesystem::path& folder) {
  std::ifstream stream(folder / "config.json", std::ios::binary);
  if (!stream) throw ModelFolderError("config.json is missing from " + folder.string());
  std::ostringstream text;
  text << stream.rdbuf();
  // With exceptions off, malformed text yields a discarded value, so a syntax error is reported as
  // ModelFolderError too.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) fail("not a JSON object");
  return fromJson(json);
}

TextModelConfig TextModelConfig::fromJson(const nlohmann::json& config) {
  const auto textIt = config.find("text_config");
  // Model sizes come from text, while quantization is read from the top-level config further down;
  // the two are the same object in a text-only folder.
  const auto& text = textIt != config.end() && textIt->is_object() ? *textIt : config;
  TextModelConfig c;
  c.hiddenSize = positive(text, "hidden_size");
  c.intermediateSize = positive(text, "intermediate_size");
  c.vocabSize = positive(text, "vocab_size");
  const auto layerCount = positive(text, "num_hidden_layers");
  c.rmsNormEps = positiveNumber(required(text, "rms_norm_eps"), "rms_norm_eps");
  c.attentionHeads = positive(text, "num_attention_heads");
  c.keyValueHeads = positive(text, "num_key_value_heads");
  c.headDim = positive(text, "head_dim");
  c.linearKeyHeads = positive(text, "linear_num_key_heads");
  c.linearValueHeads = positive(text, "linear_num_value_heads");
  c.linearKeyHeadDim = positive(text, "linear_key_head_dim");
  c.linearValueHeadDim = positive(text, "linear_value_head_dim");
  c.convKernel = positive(text, "linear_conv_kernel_dim");

  const auto types = text.find("layer_types");
  if (types != text.end()) {
    // Equal lengths keep layers.size() at num_hidden_layers, as the interval branch below does by
    // its loop.
    if (!types->is_array() || types->size() != layerCount) {
      fail("layer_types does not list " + std::to_string(layerCount) + " layers");
    }
    for (const auto& type : *types) {
      if (type == "linear_attention") {
        c.layers.push_back(LayerKind::linearAttention);
      } else if (type == "full_attention") {
        c.layers.push_back(LayerKind::fullAttention);
      } else {
        fail("layer type " + shown(type) + " is not supported");
      }
    }
  } else {
    const auto interval = positive(text, "full_attention_interval");
    for (std::size_t i = 0; i < layerCount; ++i) {
      // Counting from one, the last layer of each interval is full attention: with an interval of
      // 4 and 8 layers, those are indices 3 and 7.
      c.layers.push_back((i + 1) % interval == 0 ? LayerKind::fullAttention : LayerKind::linearAttention);
    }
  }

  // RoPE: rope_parameters.rope_theta; a bare rope_theta only as the older spelling.
  double partial = 1.0;
  const auto rope = text.find("rope_parameters");
  // Once rope_parameters is an object, only its own values count; a rope_theta beside it is
  // ignored.
  if (rope != text.end() && rope->is_object()) {
    const auto type = rope->value("rope_type", std::string("default"));
    if (type != "default") fail("rope_type " + type + " is not supported");
    c.ropeTheta = positiveNumber(required(*rope, "rope_theta"), "rope_parameters.rope_theta");
    if (rope->contains("partial_rotary_factor")) {
      partial = positiveNumber((*rope)["partial_rotary_factor"], "partial_rotary_factor");
    }
  } else if (text.contains("rope_theta")) {
    c.ropeTheta = positiveNumber(text["rope_theta"], "rope_theta");
    if (text.contains("partial_rotary_factor")) {
      partial = positiveNumber(text["partial_rotary_factor"], "partial_rotary_factor");
    }
  } else {
    fail("rope_parameters.rope_theta is missing");
  }
  if (partial > 1.0) fail("partial_rotary_factor " + std::to_string(partial) + " is above 1");
  // Rounded because the product can land just below a whole number: 200 x 0.29 gives 57.99...,
  // which a plain cast would turn into 57 instead of 58.
  c.rotaryDim = static_cast<std::size_t>(std::llround(static_cast<double>(c.headDim) * partial));
  // RoPE turns dimensions in pairs, hence even. A tiny factor can round to zero, as 128 x 0.001
  // does, and is refused as well.
  if (c.rotaryDim % 2 != 0 || c.rotaryDim == 0) {
    fail("rotary dimension " + std::to_string(c.rotaryDim) + " (head_dim x partial_rotary_factor) is not even");
  }
  c.attentionOutputGate = text.value("attn_output_gate", true);
  if (text.value("attention_bias", false)) fail("attention_bias true is not supported");
  if (text.contains("hidden_act") && text["hidden_act"] != "silu") {
    fail("hidden_act " + shown(text["hidden_act"]) + " is not supported (only silu)");
  }
  // Key/value heads are shared evenly among the query heads: 16 heads over 8 give two each.
  if (c.attentionHeads % c.keyValueHeads != 0) {
    fail("num_attention_heads " + std::to_string(c.attentionHeads) + " is not a multiple of num_key_value_heads " +
         std::to_string(c.keyValueHeads));
  }
  if (c.linearValueHeads % c.linearKeyHeads != 0) {
    fail("linear_num_value_heads " + std::to_string(c.linearValueHeads) +
         " is not a multiple of linear_num_key_heads " + std::to_string(c.linearKeyHeads));
  }

  const auto quantIt = config.find("quantization");
  if (quantIt == config.end() || !quantIt->is_object()) {
    fail("quantization is missing (only 4-bit MLX folders are supported)");
  }
  const auto& quant = *quantIt;
  c.groupSize = positive(quant, "group_size");
  c.bits = positive(quant, "bits");
  if (c.bits != 4) fail("quantization bits " + std::to_string(c.bits) + " is not supported (only 4)");
  if (c.groupSize % 64 != 0) {
    fail("quantization group_size " + std::to_string(c.groupSize) + " is not supported (a multiple of 64)");
  }
  if (quant.contains("mode") && quant["mode"] != "affine") fail("quantization mode " + shown(quant["mode"]) + " is not affine");
  // Remaining keys are per-tensor settings. One passes only if it is an object that agrees with
  // the model's values, an absent field counting as agreement: with 4 bits overall, {"bits": 4}
  // passes and {"bits": 8} fails.
  for (const auto& [key, value] : quant.items()) {
    if (key == "group_size" || key == "bits" || key == "mode") continue;
    if (value.is_object() && value.value("group_size", c.groupSize) == c.groupSize && value.value("bits", c.bits) == c.bits) continue;
    fail("quantization of " + key + " differs from the model's (" + shown(value) + "); not supported");
  }
  // Rows are quantized in groups along the input, so a width must fill whole groups: 1024 makes 16
  // groups of 64, while 1000 is refused.
  for (const std::size_t in : {c.hiddenSize, c.intermediateSize, c.attentionHeads * c.headDim, c.linearValueDim()}) {
    if (in % c.groupSize != 0) {
      fail("an input width of " + std::to_string(in) + " is not a multiple of group_size " + std::to_string(c.groupSize));
    }
  }

  // Both levels are read and repeats are kept, so without a text_config the same ids are appended
  // twice. A missing key gives null, which adds nothing.
  appendIds(text.value("eos_token_id", nlohmann::json()), c.eosTokenIds);
  appendIds(config.value("eos_token_id", nlohmann::json()), c.eosTokenIds);
  return c;
}

}  // namespace murmly::lm
