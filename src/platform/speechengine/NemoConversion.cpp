/*
 * Rewrites the tensors of an open checkpoint as separate artifacts, each a folder with a
 * config.json and a model.safetensors, plus one vocabulary file. A Converter takes each tensor
 * through read(), which also handles cancellation and progress, and passes it to a writer,
 * quantising some encoder weights on the way. Every artifact is built in a Staged folder: config
 * first, then all tensors, then the writer's finish(), then commit(). An exception before the
 * commit makes the Staged destructor delete the unfinished folder, while artifacts committed
 * earlier stay and are skipped by the next run.
 */
#include "platform/speechengine/NemoConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/compute/SafetensorsWriter.h"
#include "platform/speechengine/CheckpointError.h"
#include "support/AtomicFile.h"
#include "support/Error.h"

namespace murmly {
namespace {

using Shape = std::vector<std::size_t>;
// Inputs that share one int4 scale. QuantizedLinear accepts only even group sizes and uses its
// integer product only for multiples of 4; the error text in encoders() spells the number out too.
constexpr std::size_t kGroupSize = 32;
constexpr const char* kVocabularyFile = "parakeet_vocab.json";

// The ordered JSON type keeps insertion order, so every config starts with these three keys.
nlohmann::ordered_json artifactConfig(const char* kind) {
  return {{"format", "murmly-parakeet"}, {"version", 1}, {"kind", kind}};
}

// Decides which encoder weights get integer values. encoders() asks it once when declaring the
// tensors and again when writing them, so the answer must depend on the name alone. Biases, norms,
// the depthwise convolution and the position biases stay float32.
bool isQuantised(const std::string& name) {
  if (name == "encoder.pre_encode.out.weight") return true;
  if (!name.starts_with("encoder.layers.")) return false;
  for (const char* suffix : {".feed_forward1.linear1.weight", ".feed_forward1.linear2.weight",
                             ".feed_forward2.linear1.weight", ".feed_forward2.linear2.weight",
                             ".conv.pointwise_conv1.weight", ".conv.pointwise_conv2.weight",
                             ".self_attn.linear_q.weight", ".self_attn.linear_k.weight", ".self_attn.linear_v.weight",
                             ".self_attn.linear_out.weight", ".self_attn.linear_pos.weight"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// With from = 1 this is the number of inputs per output row: {2048, 1024, 1} gives 1024. An empty
// range gives 1.
std::size_t product(const Shape& shape, std::size_t from = 0) {
  std::size_t n = 1;
  for (std::size_t i = from; i < shape.size(); ++i) n *= shape[i];
  return n;
}

// Lists each encoder tensor with the shape the checkpoint must have. The same list drives the
// declaration and the writing of the file, so a tensor added here reaches both.
std::vector<std::pair<std::string, Shape>> encoderTensors(const NemoModelConfig& c) {
  const std::size_t d = c.dModel, ch = c.subsamplingChannels, ff = c.ffDim, k = c.convKernel, h = c.heads;
  // The features left after subsampling by 8: 128 become 16, so the pre_encode.out weight takes 16
  // inputs per channel.
  const std::size_t freq = static_cast<std::size_t>(c.features) / 8;
  std::vector<std::pair<std::string, Shape>> list{
      {"encoder.pre_encode.conv.0.weight", {ch, 1, 3, 3}}, {"encoder.pre_encode.conv.0.bias", {ch}},
      {"encoder.pre_encode.conv.2.weight", {ch, 1, 3, 3}}, {"encoder.pre_encode.conv.2.bias", {ch}},
      {"encoder.pre_encode.conv.3.weight", {ch, ch, 1, 1}}, {"encoder.pre_encode.conv.3.bias", {ch}},
      {"encoder.pre_encode.conv.5.weight", {ch, 1, 3, 3}}, {"encoder.pre_encode.conv.5.bias", {ch}},
      {"encoder.pre_encode.conv.6.weight", {ch, ch, 1, 1}}, {"encoder.pre_encode.conv.6.bias", {ch}},
      {"encoder.pre_encode.out.weight", {d, ch * freq}}, {"encoder.pre_encode.out.bias", {d}},
  };
  for (int n = 0; n < c.layers; ++n) {
    const std::string p = "encoder.layers." + std::to_string(n) + ".";
    for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      list.push_back({p + norm + ".weight", {d}});
      list.push_back({p + norm + ".bias", {d}});
    }
    for (const char* block : {"feed_forward1", "feed_forward2"}) {
      list.push_back({p + block + ".linear1.weight", {ff, d}});
      list.push_back({p + block + ".linear2.weight", {d, ff}});
    }
    for (const char* projection : {"q", "k", "v", "out", "pos"}) {
      list.push_back({p + "self_attn.linear_" + projection + ".weight", {d, d}});
    }
    // One row per head: a width of 1024 with 8 heads gives {8, 128}.
    list.push_back({p + "self_attn.pos_bias_u", {h, d / h}});
    list.push_back({p + "self_attn.pos_bias_v", {h, d / h}});
    list.push_back({p + "conv.pointwise_conv1.weight", {2 * d, d, 1}});
    list.push_back({p + "conv.depthwise_conv.weight", {d, 1, k}});
    list.push_back({p + "conv.pointwise_conv2.weight", {d, d, 1}});
    // The running statistics are needed as well, because batch normalisation uses them at
    // inference instead of those of the current batch.
    for (const char* bn : {"weight", "bias", "running_mean", "running_var"}) {
      list.push_back({p + "conv.batch_norm." + bn, {d}});
    }
  }
  return list;
}

// Per output row: q = round-half-away(W / scale), scale = max|row| / 127 (1 for a zero row).
void quantiseInt8(const std::vector<float>& w, std::size_t rows, std::vector<std::int8_t>& q, std::vector<float>& scale) {
  // Rows are outputs, and all further dimensions are folded into the columns, so a {2d, d, 1}
  // convolution is treated like a matrix. The number of rows must not be zero.
  const std::size_t cols = w.size() / rows;
  q.resize(w.size());
  scale.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    double peak = 0;
    for (std::size_t i = 0; i < cols; ++i) peak = std::max(peak, std::abs(static_cast<double>(w[r * cols + i])));
    // A zero row would otherwise divide 0 by 0 below. With a peak of 31.75 the scale is 0.25, and
    // a weight of 1.125 gives 4.5, stored as 5.
    const float s = peak > 0 ? static_cast<float>(peak / 127.0) : 1.0f;
    scale[r] = s;
    for (std::size_t i = 0; i < cols; ++i) {
      // Divides by the float that is stored, not by the double it came from, so the integers
      // belong to exactly the scale a reader multiplies with.
      const double v = std::round(static_cast<double>(w[r * cols + i]) / static_cast<double>(s));
      // The range is symmetric; -128 is never produced.
      q[r * cols + i] = static_cast<std::int8_t>(std::clamp(v, -127.0, 127.0));
    }
  }
}

// Per group of 32 inputs: q in [-8, 7], two per byte (element 2j low nibble, 2j+1 high).
void quantiseInt4(const std::vector<float>& w, std::size_t rows, std::vector<std::uint8_t>& packed,
                  std::vector<float>& scale) {
  const std::size_t cols = w.size() / rows;
  // Any inputs beyond the last whole group would be dropped here; encoders() refuses such shapes
  // before this is called.
  const std::size_t groups = cols / kGroupSize;
  // The nibbles are ORed in below, so the reused buffer must be zeroed each time; resizing alone
  // would mix in the previous tensor.
  packed.assign(rows * cols / 2, 0);
  scale.resize(rows * groups);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t g = 0; g < groups; ++g) {
      const float* values = w.data() + r * cols + g * kGroupSize;
      double peak = 0;
      for (std::size_t i = 0; i < kGroupSize; ++i) peak = std::max(peak, std::abs(static_cast<double>(values[i])));
      // The peak maps to 7, the largest positive value of a signed nibble. A peak of 3.5 gives a
      // scale of 0.5.
      const float s = peak > 0 ? static_cast<float>(peak / 7.0) : 1.0f;
      scale[r * groups + g] = s;
      for (std::size_t i = 0; i < kGroupSize; ++i) {
        const double v = std::clamp(std::round(static_cast<double>(values[i]) / static_cast<double>(s)), -8.0, 7.0);
        // Keeps the low four bits of the two's complement: at scale 0.5, -1.25 becomes -2.5,
        // rounds to -3 and is stored as 13.
        const auto nibble = static_cast<std::uint8_t>(static_cast<int>(v) & 0x0F);
        const std::size_t at = r * cols + g * kGroupSize + i;
        // Element 5 goes into the high half of byte 2, element 4 into its low half. The column
        // count is even, so every row starts on a whole byte.
        packed[at / 2] |= static_cast<std::uint8_t>(at % 2 == 0 ? nibble : nibble << 4);
      }
    }
  }
}

// Looks only for the two files, not into them. That is enough for folders placed by
// Staged::commit(), which appear under their final name only once written. A file system error
// counts as incomplete.
bool artifactComplete(const std::filesystem::path& directory) {
  std::error_code error;
  return std::filesystem::is_regular_file(directory / "config.json", error) &&
         std::filesystem::is_regular_file(directory / "model.safetensors", error);
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// One artifact being written: its hidden folder, renamed into place by commit().
class Staged {
 public:
  Staged(const std::filesystem::path& folder, std::string artifact)
      : target_(folder / artifact), staging_(folder / ("." + artifact + ".partial")) {
    // Leftovers of an earlier run must not end up in the new artifact.
    removeQuietly(staging_);
    std::error_code error;
    std::filesystem::create_directories(staging_, error);
    if (error) throw FileError(staging_, "create the folder", error.value());
  }
  // Runs during unwinding too, so a cancellation or a failed read leaves no staging folder behind.
  ~Staged() {
    if (!committed_) removeQuietly(staging_);
  }
  std::filesystem::path file(const char* name) const { return staging_ / name; }
  void writeConfig(const nlohmann::ordered_json& config) { writeFileAtomically(file("config.json"), config.dump(1) + "\n"); }
  void commit() {
    // A directory cannot be renamed onto one that still has files in it.
    removeQuietly(target_);  // an incomplete directory of an earlier download
    std::error_code error;
    // Both folders are siblings, so this is a rename within one parent directory and copies no
    // data.
    std::filesystem::rename(staging_, target_, error);
    if (error) throw FileError(target_, "move into place", error.value());
    committed_ = true;
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path staging_;
  bool committed_ = false;
};

// Holds what the conversion steps share: the source, the target folder, the stop token and the
// progress count. Each step first checks whether its result is already there and returns if so.
class Converter {
 public:
  Converter(const NemoCheckpoint& checkpoint, const std::filesystem::path& folder,
            const std::function<void(double)>& progress, std::stop_token stop)
      : c_(checkpoint), folder_(folder), progress_(progress), stop_(std::move(stop)) {
    // Counts the elements of all tensors in the checkpoint, including ones no step reads, so the
    // ratio in read() can end below 1.
    for (const auto& [name, tensor] : c_.tensors()) total_ += static_cast<double>(tensor.elementCount());
    // Keeps the division in read() defined for a checkpoint without elements.
    if (total_ <= 0) total_ = 1;
  }

  // All tensor data passes through here, which makes it the one place that checks for a stop: a
  // cancellation takes effect between two tensors, not within one. The shape is checked by
  // readFloats(), and the count grows only after a successful read.
  std::vector<float> read(const std::string& name, const Shape& shape) {
    if (stop_.stop_requested()) throw CancellationError();
    auto values = c_.readFloats(name, shape);
    done_ += static_cast<double>(values.size());
    if (progress_) progress_(std::min(1.0, done_ / total_));
    return values;
  }

  // Stores the window and filter bank from the checkpoint, with the feature settings as constants
  // beside them.
  void preprocessor() {
    if (artifactComplete(folder_ / "Preprocessor.mlmodelc")) return;
    const auto& cfg = c_.config();
    Staged staged(folder_, "Preprocessor.mlmodelc");
    auto config = artifactConfig("preprocessor");
    config["sample_rate"] = 16000;
    config["n_fft"] = 512;
    config["window_size"] = 0.025;
    config["window_stride"] = 0.01;
    config["features"] = cfg.features;
    config["preemph"] = 0.97;
    config["log_zero_guard"] = std::ldexp(1.0, -24);
    config["normalize"] = "per_feature";
    staged.writeConfig(config);
    // The sizes follow from the settings above: 0.025 s at 16000 Hz is 400 samples, and an FFT of
    // 512 has 512 / 2 + 1 = 257 bins.
    const Shape window{400}, fb{1, static_cast<std::size_t>(cfg.features), 257};
    SafetensorsWriter writer(staged.file("model.safetensors"),
                             {{"preprocessor.featurizer.window", TensorDType::f32, window},
                              {"preprocessor.featurizer.fb", TensorDType::f32, fb}});
    writer.write("preprocessor.featurizer.window", read("preprocessor.featurizer.window", window));
    writer.write("preprocessor.featurizer.fb", read("preprocessor.featurizer.fb", fb));
    writer.finish();
    staged.commit();
  }

  // Writes all missing encoder variants in a single pass over the tensors, so each tensor is read
  // from the checkpoint once however many variants are wanted. The price is that none of them is
  // committed until the last tensor is written.
  void encoders(const std::vector<EncoderVariant>& variants) {
    const auto& cfg = c_.config();
    const auto tensors = encoderTensors(cfg);
    // Members are destroyed in reverse order, so the writer goes before the Staged that may delete
    // its folder. Staged is held by pointer because a copy made as the vector grows would delete
    // the folder when destroyed.
    struct Output {
      EncoderVariant variant;
      std::unique_ptr<Staged> staged;
      std::unique_ptr<SafetensorsWriter> writer;
    };
    std::vector<Output> outputs;
    for (const auto variant : variants) {
      const std::string artifact = encoderArtifact(variant);
      if (artifactComplete(folder_ / artifact)) continue;
      // A variant listed twice would otherwise clear the staging folder its first entry is already
      // using.
      if (std::any_of(outputs.begin(), outputs.end(), [&](const Output& o) { return o.variant == variant; })) continue;
      Output out{variant, std::make_unique<Staged>(folder_, artifact), nullptr};
      auto config = artifactConfig("encoder");
      config["quantization"] = variant == EncoderVariant::float32        ? "float32"
                               : variant == EncoderVariant::balancedInt8 ? "int8"
                                                                         : "int4";
      config["group_size"] = kGroupSize;
      config["d_model"] = cfg.dModel;
      config["n_layers"] = cfg.layers;
      config["n_heads"] = cfg.heads;
      config["ff_dim"] = cfg.ffDim;
      config["conv_kernel_size"] = cfg.convKernel;
      config["subsampling_factor"] = 8;
      config["subsampling_conv_channels"] = cfg.subsamplingChannels;
      config["n_mels"] = cfg.features;
      config["xscaling"] = false;
      out.staged->writeConfig(config);
      std::vector<SafetensorsWriter::Spec> specs;
      for (const auto& [name, shape] : tensors) {
        // These three cases must match those of the writing loop below: each name declared here is
        // written there with the same type and element count.
        if (variant == EncoderVariant::balancedInt8 && isQuantised(name)) {
          specs.push_back({name, TensorDType::i8, shape});
          // One scale per output row.
          specs.push_back({name + ".scale", TensorDType::f32, {shape[0]}});
        } else if (variant == EncoderVariant::compactInt4 && isQuantised(name)) {
          // With 1024 inputs a row takes 512 bytes and 32 scales.
          const auto in = product(shape, 1);
          if (in % kGroupSize != 0) {
            throw CheckpointError(name + ": its input size " + std::to_string(in) + " is not a multiple of 32");
          }
          specs.push_back({name, TensorDType::u8, {shape[0], in / 2}});
          specs.push_back({name + ".scale", TensorDType::f32, {shape[0], in / kGroupSize}});
        } else {
          specs.push_back({name, TensorDType::f32, shape});
        }
      }
      out.writer = std::make_unique<SafetensorsWriter>(out.staged->file("model.safetensors"), std::move(specs));
      outputs.push_back(std::move(out));
    }
    if (outputs.empty()) {
      // Nothing will be read, so the encoder's share is added here to keep the progress of the
      // later steps in line with the total.
      for (const auto& [name, shape] : tensors) done_ += static_cast<double>(product(shape));
      return;
    }
    // Reused for every tensor, so they grow to the largest one and are not allocated again each
    // time.
    std::vector<std::int8_t> q8;
    std::vector<std::uint8_t> q4;
    std::vector<float> scale;
    for (const auto& [name, shape] : tensors) {
      const auto values = read(name, shape);
      for (auto& out : outputs) {
        if (out.variant == EncoderVariant::balancedInt8 && isQuantised(name)) {
          quantiseInt8(values, shape[0], q8, scale);
          out.writer->write(name, q8);
          out.writer->write(name + ".scale", scale);
        } else if (out.variant == EncoderVariant::compactInt4 && isQuantised(name)) {
          quantiseInt4(values, shape[0], q4, scale);
          out.writer->write(name, q4);
          out.writer->write(name + ".scale", scale);
        } else {
          out.writer->write(name, values);
        }
      }
    }
    // Each variant is committed on its own: if a later one fails, those already in place stay and
    // are kept by the next run.
    for (auto& out : outputs) {
      out.writer->finish();
      out.staged->commit();
    }
  }

  void decoder() {
    if (artifactComplete(folder_ / "Decoder.mlmodelc")) return;
    const auto& cfg = c_.config();
    // The embedding has one row more than the vocabulary, because the blank takes the id after the
    // last piece: with 8192 pieces the ids are 0 to 8191 and the blank is 8192.
    const std::size_t v = cfg.vocabulary, h = cfg.predHidden;
    Staged staged(folder_, "Decoder.mlmodelc");
    auto config = artifactConfig("decoder");
    config["pred_hidden"] = cfg.predHidden;
    config["pred_rnn_layers"] = cfg.predLayers;
    config["vocab_size"] = cfg.vocabulary;
    config["blank_id"] = cfg.vocabulary;
    staged.writeConfig(config);
    std::vector<std::pair<std::string, Shape>> tensors{{"decoder.prediction.embed.weight", {v + 1, h}}};
    const std::string p = "decoder.prediction.dec_rnn.lstm.";
    for (int layer = 0; layer < cfg.predLayers; ++layer) {
      const auto l = std::to_string(layer);
      // PyTorch stacks the weights of the four LSTM gates in one matrix, hence 4 * h rows. Every
      // layer has h inputs, the first because the embedding is h wide too.
      tensors.push_back({p + "weight_ih_l" + l, {4 * h, h}});
      tensors.push_back({p + "weight_hh_l" + l, {4 * h, h}});
      tensors.push_back({p + "bias_ih_l" + l, {4 * h}});
      tensors.push_back({p + "bias_hh_l" + l, {4 * h}});
    }
    writeAll(staged, tensors);
  }

  void joint() {
    if (artifactComplete(folder_ / "JointDecisionv3.mlmodelc")) return;
    const auto& cfg = c_.config();
    const std::size_t j = cfg.jointHidden, h = cfg.predHidden, d = cfg.dModel;
    // One output per piece, one for the blank and one per duration: 8192 + 1 + 5 = 8198 by
    // default.
    const std::size_t outputs = cfg.vocabulary + 1 + cfg.durations.size();
    Staged staged(folder_, "JointDecisionv3.mlmodelc");
    auto config = artifactConfig("joint");
    config["joint_hidden"] = cfg.jointHidden;
    config["num_classes"] = cfg.vocabulary;
    config["durations"] = cfg.durations;
    staged.writeConfig(config);
    writeAll(staged, {{"joint.pred.weight", {j, h}}, {"joint.pred.bias", {j}}, {"joint.enc.weight", {j, d}},
                      {"joint.enc.bias", {j}}, {"joint.joint_net.2.weight", {outputs, j}},
                      {"joint.joint_net.2.bias", {outputs}}});
  }

  // Maps each id, as a decimal string, to its piece. It is a single file, so it is written
  // atomically instead of through a Staged folder.
  void vocabulary() {
    const auto target = folder_ / kVocabularyFile;
    std::error_code error;
    if (std::filesystem::is_regular_file(target, error)) return;
    // An explicit object, so that an empty piece list gives {} and not null.
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    const auto& pieces = c_.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) table[std::to_string(i)] = pieces[i];
    // Pieces are the tokenizer's bytes; ones that are not UTF-8 are replaced rather than refused.
    writeFileAtomically(target, table.dump(0, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

 private:
  // Writes an artifact whose tensors are all stored as float32, and commits it. One list serves
  // for the declaration and the data, so the two cannot differ; each tensor is read just before it
  // is written.
  void writeAll(Staged& staged, const std::vector<std::pair<std::string, Shape>>& tensors) {
    std::vector<SafetensorsWriter::Spec> specs;
    for (const auto& [name, shape] : tensors) specs.push_back({name, TensorDType::f32, shape});
    SafetensorsWriter writer(staged.file("model.safetensors"), std::move(specs));
    for (const auto& [name, shape] : tensors) writer.write(name, read(name, shape));
    writer.finish();
    staged.commit();
  }

  // This and progress_ refer to the caller's objects, so a Converter must not outlive the call
  // that made it.
  const NemoCheckpoint& c_;
  std::filesystem::path folder_;
  const std::function<void(double)>& progress_;
  std::stop_token stop_;
  double total_ = 0;
  double done_ = 0;
};

}  // namespace

void convertNemoCheckpoint(const NemoCheckpoint& checkpoint, const std::filesystem::path& folder,
                           const std::vector<EncoderVariant>& encoders, const std::function<void(double)>& progress,
                           std::stop_token stop) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw FileError(folder, "create the folder", error.value());
  // What an interrupted conversion left.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    // Only directories are removed: the downloaded checkpoint may lie in this folder as a hidden
    // ".partial" file, and it is the source being read.
    if (name.starts_with(".") && name.ends_with(".partial") && entry.is_directory(error)) removeQuietly(entry.path());
  }
  Converter converter(checkpoint, folder, progress, std::move(stop));
  // Any step may throw; the artifacts of the steps before it are then already in place.
  converter.preprocessor();
  converter.encoders(encoders);
  converter.decoder();
  converter.joint();
  converter.vocabulary();
  // Reported explicitly, since skipped artifacts and unread tensors can leave the running ratio
  // below 1.
  if (progress) progress(1.0);
}

}  // namespace murmly
