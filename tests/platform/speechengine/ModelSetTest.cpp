/*
 * Tests how a model folder is loaded and how a faulty one is reported. The damage tests work on a
 * private copy of the tiny model, change one thing through editConfig, editTensors or plain file
 * operations, and then load it. loadError turns the outcome into text, so a table of cases can
 * compare messages. Other tests cover the intact variants, half-precision and unaligned weights,
 * and the presence check that looks for the files of one variant.
 */
#include "platform/speechengine/ModelSet.h"

#include <gtest/gtest.h>

#include <functional>

#include "TinyModel.h"
#include "platform/speechengine/ModelLoadError.h"

namespace murmly {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// Parses the artifact's config.json, lets the caller change it in place and writes it back to the
// same path. Keys the edit leaves alone keep their values, so a case fails for the one change it
// makes.
void editConfig(const fs::path& artifact, const std::function<void(nlohmann::json&)>& edit) {
  const auto path = artifact / "config.json";
  const auto bytes = testing::readFile(path);
  auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
  edit(json);
  const auto text = json.dump();
  testing::writeFile(path, text.data(), text.size());
}

// Same round trip for the weights: all tensors are read into a map, edited and written out again.
// The edit must keep dtype, shape and byte count in step unless their disagreement is the point of
// the case.
void editTensors(const fs::path& artifact,
                 const std::function<void(std::map<std::string, testing::RawTensor>&)>& edit) {
  const auto path = artifact / "model.safetensors";
  auto tensors = testing::readSafetensors(path);
  edit(tensors);
  testing::writeSafetensors(path, tensors);
}

// Returns the message of a failed load, or "(loaded)", which matches none of the expected texts,
// so an unexpected success shows up as a failed comparison. Exceptions of other types pass through
// and fail the test.
std::string loadError(const fs::path& folder, EncoderVariant variant = EncoderVariant::balancedInt8) {
  try {
    ModelSet::load(folder, variant);
  } catch (const ModelLoadError& error) {
    return error.localizedDescription();
  }
  return "(loaded)";
}

TEST(ModelSetTest, LoadsEveryVariantOfTheTinyModel) {
  for (auto variant : {EncoderVariant::balancedInt8, EncoderVariant::compactInt4, EncoderVariant::float32}) {
    SCOPED_TRACE(encoderArtifact(variant));
    const auto set = ModelSet::load(testing::tinyModelFolder(), variant);
    EXPECT_EQ(set->encoderConfig().dModel, 64u);
    EXPECT_EQ(set->decoder().config().vocabSize, 40u);
    EXPECT_EQ(set->vocabulary().size(), 40u);
    EXPECT_EQ(set->decoder().config().durations, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  }
}

TEST(ModelSetTest, NamesTheFirstFault) {
  using Edit = std::function<void(const fs::path&)>;
  // The message is searched for as a substring. Cases whose full text holds a path of the
  // temporary folder therefore list only the fixed part before or after it.
  struct Case { const char* name; Edit damage; std::string message; };
  const auto removeTensor = [](const char* artifact, const char* tensor) -> Edit {
    // Captures by value because the returned function runs long after removeTensor has returned.
    // The inner lambda may capture by reference, as editTensors calls it before returning.
    return [=](const fs::path& folder) {
      editTensors(folder / artifact, [&](auto& tensors) { tensors.erase(tensor); });
    };
  };
  const std::string linearQ = "encoder.layers.0.self_attn.linear_q.weight";
  const Case cases[] = {
      {"missing artifact", [](const fs::path& f) { fs::remove_all(f / "Decoder.mlmodelc"); },
       "Decoder.mlmodelc: missing from "},
      {"missing vocabulary", [](const fs::path& f) { fs::remove(f / "parakeet_vocab.json"); },
       "parakeet_vocab.json: file is missing"},
      {"missing config", [](const fs::path& f) { fs::remove(f / "JointDecisionv3.mlmodelc/config.json"); },
       "JointDecisionv3.mlmodelc: config.json is missing"},
      {"missing weights", [](const fs::path& f) { fs::remove(f / "Preprocessor.mlmodelc/model.safetensors"); },
       "Preprocessor.mlmodelc: cannot open "},
      {"config not JSON",
       [](const fs::path& f) { testing::writeFile(f / "Decoder.mlmodelc/config.json", "{pred", 5); },
       "Decoder.mlmodelc: config.json is not a JSON object"},
      {"other version", [](const fs::path& f) { editConfig(f / "Decoder.mlmodelc", [](auto& j) { j["version"] = 2; }); },
       "Decoder.mlmodelc: config.json version 2 is not supported (expected 1)"},
      {"other kind",
       [](const fs::path& f) { editConfig(f / "JointDecisionv3.mlmodelc", [](auto& j) { j["kind"] = "decoder"; }); },
       "JointDecisionv3.mlmodelc: config.json kind is decoder, expected joint"},
      {"missing key", [](const fs::path& f) { editConfig(f / "Encoder.mlmodelc", [](auto& j) { j.erase("d_model"); }); },
       "Encoder.mlmodelc: config.json key d_model is missing"},
      {"key of the wrong type",
       [](const fs::path& f) { editConfig(f / "Encoder.mlmodelc", [](auto& j) { j["n_heads"] = "two"; }); },
       "Encoder.mlmodelc: config.json key n_heads is \"two\", expected a positive integer"},
      {"variant and quantisation disagree",
       [](const fs::path& f) { editConfig(f / "Encoder.mlmodelc", [](auto& j) { j["quantization"] = "int4"; }); },
       "Encoder.mlmodelc: config.json quantization is int4, expected int8"},
      {"xscaling on", [](const fs::path& f) { editConfig(f / "Encoder.mlmodelc", [](auto& j) { j["xscaling"] = true; }); },
       "Encoder.mlmodelc: xscaling true is not supported"},
      {"sample rate", [](const fs::path& f) { editConfig(f / "Preprocessor.mlmodelc", [](auto& j) { j["sample_rate"] = 8000; }); },
       "Preprocessor.mlmodelc: config.json sample_rate 8000 is not 16000"},
      {"wrong shape",
       [&](const fs::path& f) {
         editTensors(f / "Encoder.mlmodelc", [&](auto& tensors) {
           auto& t = tensors.at(linearQ);
           t.shape = {64, 32};
           // One byte per I8 element, so the buffer shrinks to 2048 bytes along with the shape.
           // The file stays consistent in itself and the loader has to object to the shape, not to
           // a size mismatch.
           t.bytes.resize(64 * 32);
         });
       },
       "Encoder.mlmodelc: tensor " + linearQ + " has shape [64,32], expected [64,64]"},
      {"wrong dtype",
       [](const fs::path& f) {
         editTensors(f / "Decoder.mlmodelc", [](auto& tensors) {
           auto& t = tensors.at("decoder.prediction.embed.weight");
           t.dtype = "I8";
           // The shape stays as it was, and I8 needs a quarter of the bytes of F32. Only the dtype
           // is then wrong.
           t.bytes.resize(t.bytes.size() / 4);
         });
       },
       "Decoder.mlmodelc: tensor decoder.prediction.embed.weight has dtype I8, expected F32"},
      {"float where int8 is due",
       [&](const fs::path& f) {
         editTensors(f / "Encoder.mlmodelc", [&](auto& tensors) {
           auto& t = tensors.at(linearQ);
           t.dtype = "F32";
           // The reverse change: four bytes per element for the same shape, so the dtype check is
           // reached with a well-formed file.
           t.bytes.resize(t.bytes.size() * 4);
         });
       },
       "Encoder.mlmodelc: tensor " + linearQ + " has dtype F32, expected I8"},
      {"missing tensor", removeTensor("JointDecisionv3.mlmodelc", "joint.enc.bias"),
       "JointDecisionv3.mlmodelc: tensor joint.enc.bias is missing"},
      {"missing scale", removeTensor("EncoderInt4.mlmodelc", "encoder.layers.1.conv.pointwise_conv1.weight.scale"),
       "EncoderInt4.mlmodelc: tensor encoder.layers.1.conv.pointwise_conv1.weight.scale is missing"},
      {"truncated weights",
       [](const fs::path& f) {
         const auto path = f / "Decoder.mlmodelc/model.safetensors";
         // Cuts the tail only. The header at the front still reads correctly but describes more
         // data than the file now holds.
         fs::resize_file(path, fs::file_size(path) - 100);
       },
       "(file truncated)"},
      {"header longer than the file",
       [](const fs::path& f) {
         const auto path = f / "Decoder.mlmodelc/model.safetensors";
         auto bytes = testing::readFile(path);
         // The first 8 bytes hold the header length, little-endian. Setting byte 5 to 1 adds 2^40
         // = 1099511627776, and the small true length only alters the last digits, so the message
         // can be matched on its leading 1099511.
         bytes[5] = 1;
         testing::writeFile(path, bytes.data(), bytes.size());
       },
       "Decoder.mlmodelc: model.safetensors header claims 1099511"},
      {"vocabulary of another size",
       [](const fs::path& f) {
         const std::string json = R"({"0": "a"})";
         testing::writeFile(f / "parakeet_vocab.json", json.data(), json.size());
       },
       "parakeet_vocab.json: 1 pieces, but the decoder's vocab_size is 40"},
      {"joint of another vocabulary",
       [](const fs::path& f) { editConfig(f / "JointDecisionv3.mlmodelc", [](auto& j) { j["num_classes"] = 41; }); },
       "JointDecisionv3.mlmodelc: config.json num_classes 41 differs from the decoder's vocab_size 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy, so damage does not carry over from one case to the next and the
    // shared tiny model stays intact.
    TemporaryDirectory directory;
    const auto folder = directory / "model";
    testing::copyModel(testing::tinyModelFolder(), folder);
    c.damage(folder);
    // The variant follows from the artifact named in the expected message: rfind with position 0
    // is a prefix test. A fault in EncoderInt4 needs the int4 variant, because the int8 variant
    // uses Encoder.mlmodelc instead.
    const auto variant = std::string(c.message).rfind("EncoderInt4", 0) == 0 ? EncoderVariant::compactInt4
                                                                            : EncoderVariant::balancedInt8;
    const auto message = loadError(folder, variant);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_NE(loadError("/nonexistent/model").find("Model folder /nonexistent/model does not exist"),
            std::string::npos);
}

// Half-precision tensors are widened at load, and a header whose length leaves the data
// unaligned still loads (the float tensors are copied once).
TEST(ModelSetTest, WidensHalfPrecisionAndCopesWithUnalignedData) {
  TemporaryDirectory directory;
  const auto folder = directory / "model";
  testing::copyModel(testing::tinyModelFolder(), folder);
  const auto path = folder / "Decoder.mlmodelc/model.safetensors";
  auto tensors = testing::readSafetensors(path);
  auto& embed = tensors.at("decoder.prediction.embed.weight");
  // Two bytes per value instead of four.
  std::vector<std::uint8_t> half(embed.bytes.size() / 2);
  for (std::size_t i = 0; i < embed.bytes.size() / 4; ++i) {
    float value = 0;
    std::memcpy(&value, embed.bytes.data() + 4 * i, 4);
    // Round to the nearest half by hand: the embedding of this model is small and normal.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    // Changes the exponent bias from 127 to 15. Results from 1 to 30 are normal half-precision
    // numbers; for anything else h keeps just the sign, which means zero.
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    std::uint16_t h = static_cast<std::uint16_t>(sign);
    if (exponent > 0 && exponent < 31) {
      // Keeps the top 10 of the 23 mantissa bits. For 0.1f (0x3DCCCCCD) the exponent becomes 123 -
      // 127 + 15 = 11 and the mantissa 614, giving 0x2E66 or about 0.09998. The relative error
      // stays below 2^-10, which is why the outputs are compared with a tolerance at the end.
      h = static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | ((bits >> 13) & 0x3ffu));
    }
    std::memcpy(half.data() + 2 * i, &h, 2);
  }
  embed.dtype = "F16";
  embed.bytes = half;
  testing::writeSafetensors(path, tensors);
  // Re-write with a header of odd length: shift everything by one space.
  auto bytes = testing::readFile(path);
  std::uint64_t length = 0;
  // Assembles the little-endian length from its highest byte down.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  // The space goes directly behind the JSON header, where whitespace is harmless. Tensor offsets
  // count from the end of the header, so they stay valid while the data itself moves by one byte.
  // The insertion needs the old length, hence the increment comes after it.
  bytes.insert(bytes.begin() + 8 + static_cast<std::ptrdiff_t>(length), ' ');
  ++length;
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  testing::writeFile(path, bytes.data(), bytes.size());

  const auto widened = ModelSet::load(folder, EncoderVariant::float32);
  const auto original = ModelSet::load(testing::tinyModelFolder(), EncoderVariant::float32);
  // Both decoders start from a fresh state and receive the same token, so a difference in output
  // can only come from the converted embedding.
  DecoderState a, b;
  widened->decoder().predict(3, a);
  original->decoder().predict(3, b);
  ASSERT_EQ(a.predictorOutput.size(), b.predictorOutput.size());
  for (std::size_t i = 0; i < a.predictorOutput.size(); ++i) {
    EXPECT_NEAR(a.predictorOutput[i], b.predictorOutput[i], 2e-3) << i;
  }
}

TEST(ModelSetTest, PresenceNeedsEveryFileOfTheVariant) {
  TemporaryDirectory directory;
  const auto folder = directory / "model";
  testing::copyModel(testing::tinyModelFolder(), folder);
  EXPECT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
  EXPECT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::compactInt4));
  // Removing one encoder must affect its own variant only, whereas the vocabulary removed further
  // down is needed by int8 too. The order matters: with the vocabulary gone first, the int8 check
  // after this line could not succeed.
  fs::remove_all(folder / "EncoderInt4.mlmodelc");
  EXPECT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
  EXPECT_FALSE(ModelSet::isInstalled(folder, EncoderVariant::compactInt4));
  fs::remove(folder / "parakeet_vocab.json");
  EXPECT_FALSE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
  // A folder that was never created counts as not installed and must not raise an error.
  EXPECT_FALSE(ModelSet::isInstalled(directory / "absent", EncoderVariant::balancedInt8));
}

}  // namespace
}  // namespace murmly
