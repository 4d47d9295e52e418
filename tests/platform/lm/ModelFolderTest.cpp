// Damaged and foreign model folders are refused with an error that names the file and the fault.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "TinyQwen.h"
#include "platform/lm/TextModel.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly::lm {
namespace {

namespace fs = std::filesystem;

// The tiny model's folder copied, so that a case may damage it.
struct FolderCopy {
  // Declared before path, whose initialiser uses it; members are initialised in this order.
  testing::TemporaryDirectory directory;
  fs::path path = directory / "model";
  // Each case gets its own copy, so damage never reaches the shared folder or another case.
  FolderCopy() { fs::copy(testing::tinyQwenFolder(), path, fs::copy_options::recursive); }

  nlohmann::json config() const { return nlohmann::json::parse(testing::fileText(path / "config.json")); }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the model is loaded.
  void writeConfig(const nlohmann::json& config) const { std::ofstream(path / "config.json") << config.dump(); }

  // Rewrites model.safetensors with its header changed by `edit` and the data unchanged.
  void editHeader(const std::function<void(nlohmann::json&)>& edit) const {
    // The whole file is read into memory first, because opening it for writing below empties it.
    const auto bytes = testing::fileText(path / "model.safetensors");
    std::uint64_t length = 0;
    // A safetensors file starts with the header's length in 8 little-endian bytes, then the JSON
    // header, then the data. The bytes are copied as they stand, which assumes a little-endian
    // machine.
    std::memcpy(&length, bytes.data(), 8);
    auto header = nlohmann::json::parse(bytes.substr(8, length));
    edit(header);
    const auto text = header.dump();
    const std::uint64_t newLength = text.size();
    std::ofstream out(path / "model.safetensors", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&newLength), 8);
    // The data is found with the old length: after a header of 1000 bytes it starts at 1008. The
    // data_offsets count from the start of the data, so they stay right when the header grows or
    // shrinks.
    out << text << bytes.substr(8 + length);
  }
};

constexpr const char* kLayer0 = "language_model.model.layers.0.";

// One way to spoil a good folder. The message is searched for within the error's text, so it needs
// to hold only the part that names the file and the fault.
struct DamageCase {
  const char* name;
  std::function<void(const FolderCopy&)> damage;
  const char* message;
};

class DamagedModelFolderTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedModelFolderTest, IsRefusedWithAClearError) {
  FolderCopy folder;
  GetParam().damage(folder);
  try {
    (void)TextModel::load(folder.path, 1);
    // Reached only if the damaged folder was accepted. An exception of another type is not caught
    // here and fails the test as well.
    FAIL() << "loaded";
  } catch (const ModelFolderError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
}

// Every case leaves the rest of the folder as it was, so the expected message can be traced to
// that one change. The case names become test names and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    ModelFolder, DamagedModelFolderTest,
    ::testing::Values(
        DamageCase{"no_config", [](const auto& f) { fs::remove(f.path / "config.json"); }, "config.json is missing"},
        DamageCase{"config_not_json", [](const auto& f) { std::ofstream(f.path / "config.json") << "{"; },
                   "config.json: not a JSON object"},
        DamageCase{"config_lacks_a_size",
                   [](const auto& f) {
                     auto c = f.config();
                     c["text_config"].erase("hidden_size");
                     f.writeConfig(c);
                   },
                   "config.json: hidden_size is missing"},
        // A bare default would be the wrong theta; the folder must say it.
        DamageCase{"no_rope_theta",
                   [](const auto& f) {
                     auto c = f.config();
                     c["text_config"].erase("rope_parameters");
                     f.writeConfig(c);
                   },
                   "rope_parameters.rope_theta is missing"},
        DamageCase{"eight_bit",
                   [](const auto& f) {
                     auto c = f.config();
                     c["quantization"]["bits"] = 8;
                     f.writeConfig(c);
                   },
                   "bits 8 is not supported"},
        DamageCase{"not_quantised",
                   [](const auto& f) {
                     auto c = f.config();
                     c.erase("quantization");
                     f.writeConfig(c);
                   },
                   "quantization is missing"},
        DamageCase{"shape_differs_from_config",
                   [](const auto& f) {
                     auto c = f.config();
                     // Only the config changes; the stored weight keeps its 128 rows, so the two
                     // no longer agree.
                     c["text_config"]["intermediate_size"] = 192;
                     f.writeConfig(c);
                   },
                   "mlp.gate_proj.weight has shape [128,8], expected [192,8]"},
        DamageCase{"no_weights", [](const auto& f) { fs::remove(f.path / "model.safetensors"); },
                   "no model.safetensors or model.safetensors.index.json"},
        DamageCase{"missing_shard",
                   [](const auto& f) {
                     // The first shard is present under its new name and only the second is
                     // absent, so finding one shard is not enough. The rename also leaves no
                     // model.safetensors, which makes the index the only way to the weights.
                     fs::rename(f.path / "model.safetensors", f.path / "model-00001-of-00002.safetensors");
                     std::ofstream(f.path / "model.safetensors.index.json")
                         << R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}})";
                   },
                   "weight shard model-00002-of-00002.safetensors named by model.safetensors.index.json is missing"},
        DamageCase{"shard_outside_the_folder",
                   [](const auto& f) {
                     fs::remove(f.path / "model.safetensors");
                     // The expected error is about the name itself and not about a missing file:
                     // an index may not lead out of the folder.
                     std::ofstream(f.path / "model.safetensors.index.json")
                         << R"({"weight_map": {"a": "../elsewhere/model.safetensors"}})";
                   },
                   "is not a file name in the folder"},
        DamageCase{"truncated",
                   [](const auto& f) {
                     // The header is untouched and still promises the 100 bytes that are now gone
                     // from the end.
                     fs::resize_file(f.path / "model.safetensors", fs::file_size(f.path / "model.safetensors") - 100);
                   },
                   "file truncated"},
        DamageCase{"header_lies_about_sizes",
                   [](const auto& f) {
                     f.editHeader([](auto& h) {
                       auto& offsets = h[std::string(kLayer0) + "linear_attn.A_log"]["data_offsets"];
                       // Moves the end of the range by 4 bytes, so it covers more than the
                       // tensor's shape and dtype account for. The template keyword is needed
                       // because h has a deduced type here.
                       offsets[1] = offsets[1].template get<std::size_t>() + 4;
                     });
                   },
                   "has data_offsets"},
        DamageCase{"missing_tensor",
                   [](const auto& f) {
                     f.editHeader([](auto& h) {
                       const auto name = std::string(kLayer0) + "linear_attn.A_log";
                       // The entry is moved to another name and not just erased, so its bytes
                       // still belong to a tensor and the missing name is the fault to be found.
                       h[name + "_renamed"] = h[name];
                       h.erase(name);
                     });
                   },
                   "tensor language_model.model.layers.0.linear_attn.A_log is missing"},
        DamageCase{"wrong_dtype",
                   [](const auto& f) {
                     // F16 and BF16 both take two bytes, so shape and offsets still fit. Only the
                     // dtype check can notice this; without it the scales would be read as wrong
                     // numbers.
                     f.editHeader([](auto& h) { h[std::string(kLayer0) + "mlp.up_proj.scales"]["dtype"] = "F16"; });
                   },
                   "mlp.up_proj.scales has dtype F16, expected BF16"},
        DamageCase{"unconverted_conv_layout",
                   [](const auto& f) {
                     f.editHeader([](auto& h) {
                       auto& shape = h[std::string(kLayer0) + "linear_attn.conv1d.weight"]["shape"];
                       // Swaps the last two sizes, so that [64,4,1] would become [64,1,4]. The
                       // number of values is the same and the offsets still fit, which leaves the
                       // order of the sizes as the only clue.
                       shape = {shape[0], 1, shape[1]};
                     });
                   },
                   "unconverted weights"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ModelFolderTest, ReadsShardsNamedByTheIndex) {
  FolderCopy folder;
  fs::rename(folder.path / "model.safetensors", folder.path / "model-00001-of-00001.safetensors");
  // The map lists a single tensor, yet the model needs many more. Loading succeeds because the map
  // serves to find the shard files, while the tensors come from the shard's own header.
  std::ofstream(folder.path / "model.safetensors.index.json")
      << R"({"metadata": {}, "weight_map": {"language_model.model.norm.weight": "model-00001-of-00001.safetensors"}})";
  const auto model = TextModel::load(folder.path, 1);
  auto state = model->makeState();
  const TokenId token[1] = {1};
  // One forward step shows that the loaded weights can be used; it checks the number of logits,
  // one for each vocabulary entry, and not their values.
  EXPECT_EQ(model->forward(token, state).size(), model->config().vocabSize);
}

}  // namespace
}  // namespace murmly::lm
