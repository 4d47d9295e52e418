#include "platform/lm/TextModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/compute/SafetensorsError.h"
#include "platform/compute/SafetensorsFile.h"
#include "platform/compute/SpinPause.h"
#include "platform/compute/ThreadPool.h"

namespace murmly::lm {

struct TextModel::Layer {
  LayerKind kind = LayerKind::linearAttention;
  std::vector<float> inputNorm;
  std::vector<float> postNorm;
  QuantizedMatrix gate, up, down;
  // Full attention.
  QuantizedMatrix q, k, v, o;
  std::vector<float> qNorm, kNorm;
  // Gated DeltaNet.
  QuantizedMatrix qkv, z, b, a, out;
  std::vector<float> conv;        // [convKernel][convDim] (the file's transpose), the last tap is the current input
  std::vector<float> dtBias;      // [valueHeads]
  std::vector<float> negativeA;   // [valueHeads]: -exp(A_log)
  std::vector<float> gatedNorm;   // [valueHeadDim]
};

// The buffers of one forward() call, reused by every layer (a prompt's are tens of megabytes:
// fresh ones per layer would be mapped, zeroed and unmapped each time).
struct TextModel::Scratch {
  explicit Scratch(bool integer) : mixerIn(integer), activations(integer), deltaNetOut(integer) {}
  std::vector<float> q, k, v, mixed, convolved, z, b, a, attended, gate, up;
  // The inputs of the products after the mixers and in the feed-forward part; the last two keep
  // their shape for the whole pass (their blocks are prepared in parts, by the items that write them).
  PreparedInput mixerIn, activations, deltaNetOut;
};

// A forward pass: its buffers, its list of steps, and what changes from one run of the list to
// the next (the steps read those from here when they run). A decoding step's pass (one token, no
// layer outputs) is kept in the sequence's state and run again for the next token: making the
// list anew took 130-230 us per token, with every thread busy and the memory bus idle.
struct PassPlan {
  PassPlan(const TextModel& planner, const SequenceState& state, bool integerProducts, std::size_t tokenCount)
      : model(&planner), owner(&state), integer(integerProducts), tokens(tokenCount), position(state.position),
        in(integerProducts), scratch(integerProducts) {}
  const TextModel* model;
  const SequenceState* owner;
  bool integer;
  std::size_t tokens;
  // Set before each run.
  std::span<const TokenId> ids;
  std::size_t position;
  float* logits = nullptr;
  // The output product's pieces' picks, in row order.
  std::vector<GreedyPick> picks;
  std::vector<float> x, normed, mixed, last;
  PreparedInput in;
  TextModel::Scratch scratch;
  std::vector<TextModel::Step> steps;
};

namespace {

// v resized to n, its earlier contents left as they are (every user overwrites all of it).
std::vector<float>& sized(std::vector<float>& v, std::size_t n) {
  v.resize(n);
  return v;
}

constexpr const char* kSingleFile = "model.safetensors";
constexpr const char* kIndexFile = "model.safetensors.index.json";

[[noreturn]] void fail(const std::string& what) { throw ModelFolderError(what); }

std::string shapeText(const std::vector<std::size_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return nlohmann::json();
  std::ostringstream text;
  text << stream.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) fail(path.filename().string() + ": not a JSON object");
  return json;
}

// The tensors of every weight file of a folder, by name.
class TensorIndex {
 public:
  explicit TensorIndex(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_regular_file(folder / kSingleFile, error)) {
      add(folder / kSingleFile);
    } else if (std::filesystem::is_regular_file(folder / kIndexFile, error)) {
      const auto index = readJson(folder / kIndexFile);
      const auto map = index.find("weight_map");
      if (map == index.end() || !map->is_object()) fail(std::string(kIndexFile) + ": weight_map is missing");
      std::set<std::string> shards;
      for (const auto& [name, file] : map->items()) {
        if (!file.is_string()) fail(std::string(kIndexFile) + ": the file of " + name + " is not a name");
        const auto shard = file.get<std::string>();
        // A shard is a file of this folder: a bare name, never a path that leads elsewhere.
        if (shard.empty() || shard.find('/') != std::string::npos || shard == "." || shard == ".." ||
            shard.find('\0') != std::string::npos) {
          fail(std::string(kIndexFile) + ": shard name \"" + shard + "\" is not a file name in the folder");
        }
        shards.insert(shard);
      }
      for (const auto& shard : shards) {
        if (!std::filesystem::is_regular_file(folder / shard, error)) {
          fail("weight shard " + shard + " named by " + kIndexFile + " is missing");
        }
        add(folder / shard);
      }
    } else {
      fail(std::string("no ") + kSingleFile + " or " + kIndexFile + " in " + folder.string());
    }
  }

  const std::vector<std::shared_ptr<const SafetensorsFile>>& files() const { return files_; }

  struct Found {
    const SafetensorsFile* file;
    const SafetensorsEntry* entry;
  };
  const Found* find(const std::string& name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
  }

 private:
  void add(const std::filesystem::path& path) {
    std::shared_ptr<const SafetensorsFile> file;
    try {
      file = SafetensorsFile::open(path, path.filename().string());
    } catch (const SafetensorsError& error) {
      throw ModelFolderError(error.localizedDescription());
    }
    for (const auto& [name, entry] : file->entries()) {
      if (!tensors_.emplace(name, Found{file.get(), &entry}).second) {
        fail("tensor " + name + " is stored twice (again in " + path.filename().string() + ")");
      }
    }
    files_.push_back(std::move(file));
  }

  std::vector<std::shared_ptr<const SafetensorsFile>> files_;
  std::map<std::string, Found, std::less<>> tensors_;
};

class WeightReader {
 public:
  WeightReader(const TensorIndex& index, std::size_t groupSize) : index_(index), groupSize_(groupSize) {
    for (const char* prefix : {"language_model.model.", "model."}) {
      if (index.find(std::string(prefix) + "embed_tokens.weight")) {
        prefix_ = prefix;
        break;
      }
    }
    if (prefix_.empty()) fail("tensor language_model.model.embed_tokens.weight is missing");
    outputPrefix_ = prefix_ == "model." ? "" : "language_model.";
  }

  const std::string& prefix() const { return prefix_; }
  bool has(const std::string& name) const { return index_.find(prefix_ + name) != nullptr; }
  bool hasOutputHead() const { return index_.find(outputPrefix_ + "lm_head.weight") != nullptr; }

  const TensorIndex::Found& tensor(const std::string& fullName, TensorDType dtype,
                                   const std::vector<std::size_t>& shape) const {
    const auto* found = index_.find(fullName);
    if (!found) fail("tensor " + fullName + " is missing");
    if (found->entry->dtype != dtype) {
      fail("tensor " + fullName + " has dtype " + toString(found->entry->dtype) + ", expected " + toString(dtype));
    }
    if (found->entry->shape != shape) {
      fail("tensor " + fullName + " has shape " + shapeText(found->entry->shape) + ", expected " + shapeText(shape));
    }
    return *found;
  }

  QuantizedMatrix quantized(const std::string& name, std::size_t rows, std::size_t cols, bool output = false) const {
    const auto base = (output ? outputPrefix_ : prefix_) + name;
    if (!index_.find(base + ".scales")) {
      if (index_.find(base + ".weight")) fail("tensor " + base + ".weight is not 4-bit quantised (no scales)");
      fail("tensor " + base + ".weight is missing");
    }
    QuantizedMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.groupSize = groupSize_;
    const auto& words = tensor(base + ".weight", TensorDType::u32, {rows, cols / 8});
    const auto& scales = tensor(base + ".scales", TensorDType::bf16, {rows, cols / groupSize_});
    const auto& biases = tensor(base + ".biases", TensorDType::bf16, {rows, cols / groupSize_});
    m.words = words.file->data(*words.entry);
    m.scales = scales.file->data(*scales.entry);
    m.biases = biases.file->data(*biases.entry);
    return m;
  }

  // A small unquantised tensor as floats (BF16 or F32 in the file).
  std::vector<float> dense(const std::string& name, const std::vector<std::size_t>& shape) const {
    const auto full = prefix_ + name;
    const auto* found = index_.find(full);
    if (!found) fail("tensor " + full + " is missing");
    const auto dtype = found->entry->dtype;
    const auto& t = tensor(full, dtype == TensorDType::f32 ? TensorDType::f32 : TensorDType::bf16, shape);
    std::size_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> values(count);
    const std::uint8_t* bytes = t.file->data(*t.entry);
    for (std::size_t i = 0; i < count; ++i) {
      if (dtype == TensorDType::f32) {
        std::memcpy(&values[i], bytes + 4 * i, 4);
      } else {
        values[i] = bf16ToFloat(bytes + 2 * i);
      }
    }
    return values;
  }

 private:
  const TensorIndex& index_;
  std::size_t groupSize_;
  std::string prefix_;
  std::string outputPrefix_;
};

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float softplus(float x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f); }

// The cosines and sines of the rotary angles of one position: [rotary / 2] each.
void rotaryAngles(std::size_t rotary, double theta, std::size_t position, float* cosines, float* sines) {
  const std::size_t half = rotary / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double inverseFrequency = std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(rotary));
    const double angle = static_cast<double>(position) * inverseFrequency;
    cosines[i] = static_cast<float>(std::cos(angle));
    sines[i] = static_cast<float>(std::sin(angle));
  }
}

// Splits [0, items) into about 4 pieces per thread of at least `minimum` items each; pieces
// of one index run on the caller without a fork-join.
struct Split {
  std::size_t size, pieces;
  Split(std::size_t items, std::size_t threads, std::size_t minimum) {
    size = std::max(minimum, (items + 4 * threads - 1) / (4 * threads));
    pieces = (items + size - 1) / size;
  }
};

// The blocks of 64 values of a product's input that several items write in parts (rows of the
// product before it, heads): the item that completes a block prepares it for the next product at
// once, so that no thread prepares the whole input alone between the two steps while the others
// wait. Built with the column ranges the items will report, one report each.
class BlockCompletion {
 public:
  explicit BlockCompletion(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t width)
      : expected_(blockCount(width), 0), finished_(blockCount(width)) {
    for (const auto& [begin, end] : ranges) {
      for (std::size_t b = begin / kBlock; b * kBlock < end; ++b) ++expected_[b];
    }
  }
  // Columns [begin, end) are written (with everything before this call on this thread):
  // prepare(first, last) runs for each run of blocks this completes. A completed block's count
  // starts again from zero for the next run of the list of steps.
  template <typename Prepare>
  void written(std::size_t begin, std::size_t end, const Prepare& prepare) {
    std::size_t run = 0, runEnd = 0;
    for (std::size_t b = begin / kBlock; b * kBlock < end; ++b) {
      if (finished_[b].fetch_add(1, std::memory_order_acq_rel) + 1 != expected_[b]) continue;
      finished_[b].store(0, std::memory_order_relaxed);
      if (runEnd != b) {
        if (runEnd > run) prepare(run, runEnd);
        run = b;
      }
      runEnd = b + 1;
    }
    if (runEnd > run) prepare(run, runEnd);
  }

 private:
  static constexpr std::size_t kBlock = 64;
  static std::size_t blockCount(std::size_t width) { return (width + kBlock - 1) / kBlock; }
  std::vector<std::uint32_t> expected_;
  std::vector<std::atomic<std::uint32_t>> finished_;
};

}  // namespace

TextModel::TextModel() = default;
TextModel::~TextModel() = default;

std::size_t TextModel::threadCount() const { return pool_->size(); }
std::size_t TextModel::forkJoins() const { return pool_->forkJoins(); }

std::shared_ptr<const TextModel> TextModel::load(const std::filesystem::path& folder, std::size_t threads) {
  std::shared_ptr<TextModel> model(new TextModel());
  model->config_ = TextModelConfig::fromFolder(folder);
  const auto& c = model->config_;
  const TensorIndex index(folder);
  const WeightReader weights(index, c.groupSize);
  const std::size_t h = c.hiddenSize;
  const std::size_t kv = c.keyValueHeads * c.headDim;
  const std::size_t qRows = c.attentionHeads * c.headDim * (c.attentionOutputGate ? 2 : 1);

  model->embedding_ = weights.quantized("embed_tokens", c.vocabSize, h);
  model->output_ = weights.hasOutputHead() ? weights.quantized("lm_head", c.vocabSize, h, true) : model->embedding_;
  model->finalNorm_ = weights.dense("norm.weight", {h});
  for (std::size_t i = 0; i < c.layers.size(); ++i) {
    const auto p = "layers." + std::to_string(i) + ".";
    Layer layer;
    layer.kind = c.layers[i];
    layer.inputNorm = weights.dense(p + "input_layernorm.weight", {h});
    layer.postNorm = weights.dense(p + "post_attention_layernorm.weight", {h});
    layer.gate = weights.quantized(p + "mlp.gate_proj", c.intermediateSize, h);
    layer.up = weights.quantized(p + "mlp.up_proj", c.intermediateSize, h);
    layer.down = weights.quantized(p + "mlp.down_proj", h, c.intermediateSize);
    if (layer.kind == LayerKind::fullAttention) {
      const auto a = p + "self_attn.";
      layer.q = weights.quantized(a + "q_proj", qRows, h);
      layer.k = weights.quantized(a + "k_proj", kv, h);
      layer.v = weights.quantized(a + "v_proj", kv, h);
      layer.o = weights.quantized(a + "o_proj", h, c.attentionHeads * c.headDim);
      layer.qNorm = weights.dense(a + "q_norm.weight", {c.headDim});
      layer.kNorm = weights.dense(a + "k_norm.weight", {c.headDim});
    } else {
      const auto a = p + "linear_attn.";
      const auto conv = weights.prefix() + a + "conv1d.weight";
      if (const auto* found = index.find(conv);
          found && found->entry->shape.size() == 3 && found->entry->shape[2] != 1) {
        fail("tensor " + conv + " has shape " + shapeText(found->entry->shape) +
             ": these are unconverted weights (an MLX folder stores [channels, kernel, 1] with the norms shifted)");
      }
      layer.qkv = weights.quantized(a + "in_proj_qkv", c.convDim(), h);
      layer.z = weights.quantized(a + "in_proj_z", c.linearValueDim(), h);
      layer.b = weights.quantized(a + "in_proj_b", c.linearValueHeads, h);
      layer.a = weights.quantized(a + "in_proj_a", c.linearValueHeads, h);
      layer.out = weights.quantized(a + "out_proj", h, c.linearValueDim());
      const auto taps = weights.dense(a + "conv1d.weight", {c.convDim(), c.convKernel, 1});
      layer.conv.resize(taps.size());
      for (std::size_t ch = 0; ch < c.convDim(); ++ch) {
        for (std::size_t k = 0; k < c.convKernel; ++k) layer.conv[k * c.convDim() + ch] = taps[ch * c.convKernel + k];
      }
      layer.dtBias = weights.dense(a + "dt_bias", {c.linearValueHeads});
      layer.negativeA = weights.dense(a + "A_log", {c.linearValueHeads});
      for (auto& value : layer.negativeA) value = -std::exp(value);
      layer.gatedNorm = weights.dense(a + "norm.weight", {c.linearValueHeadDim});
    }
    model->layers_.push_back(std::move(layer));
  }

  model->stopTokenIds_ = c.eosTokenIds;
  const auto generation = readJson(folder / "generation_config.json");
  if (generation.is_object() && generation.contains("eos_token_id")) {
    const auto& ids = generation["eos_token_id"];
    if (ids.is_number_integer()) model->stopTokenIds_.push_back(ids.get<TokenId>());
    if (ids.is_array()) {
      for (const auto& id : ids) {
        if (id.is_number_integer()) model->stopTokenIds_.push_back(id.get<TokenId>());
      }
    }
  }
  std::sort(model->stopTokenIds_.begin(), model->stopTokenIds_.end());
  model->stopTokenIds_.erase(std::unique(model->stopTokenIds_.begin(), model->stopTokenIds_.end()),
                             model->stopTokenIds_.end());

  model->files_ = index.files();
  model->kernels_ = &bestQuantizedKernels();
  model->sequence_ = &bestSequenceKernels();
  // A decoding step forks and joins about a hundred and fifty times: idle workers keep polling
  // for a moment instead of sleeping between them.
  model->pool_ = std::make_unique<ThreadPool>(threads, std::chrono::microseconds(200));

  // Every matrix repacked for the integer kernels; the mapped pages are released as they are
  // packed, so the weights are held once. The tied output shares the embedding's packing.
  const auto pack = [&](QuantizedMatrix& w) { w.packed = packMatrix(w, model->pool_.get(), true); };
  pack(model->embedding_);
  if (model->output_.words == model->embedding_.words) {
    model->output_.packed = model->embedding_.packed;
  } else {
    pack(model->output_);
  }
  for (auto& layer : model->layers_) {
    for (auto* w : {&layer.gate, &layer.up, &layer.down, &layer.q, &layer.k, &layer.v, &layer.o, &layer.qkv,
                    &layer.z, &layer.b, &layer.a, &layer.out}) {
      if (w->words) pack(*w);
    }
  }
  return model;
}

std::size_t TextModel::bytesReadPerToken() const {
  std::size_t total = output_.byteSize() + embedding_.byteSize() / embedding_.rows;
  for (const auto& layer : layers_) {
    total += layer.gate.byteSize() + layer.up.byteSize() + layer.down.byteSize();
    if (layer.kind == LayerKind::fullAttention) {
      total += layer.q.byteSize() + layer.k.byteSize() + layer.v.byteSize() + layer.o.byteSize();
    } else {
      total += layer.qkv.byteSize() + layer.z.byteSize() + layer.b.byteSize() + layer.a.byteSize() +
               layer.out.byteSize();
    }
  }
  return total;
}

std::size_t TextModel::stateBytesReadPerToken(std::size_t position) const {
  const auto& c = config_;
  std::size_t total = 0;
  for (const auto& layer : layers_) {
    if (layer.kind == LayerKind::fullAttention) {
      total += 2 * position * c.keyValueHeads * c.headDim * sizeof(float);
    } else {
      total += (c.linearValueHeads * c.linearKeyHeadDim * c.linearValueHeadDim + (c.convKernel - 1) * c.convDim()) *
               sizeof(float);
    }
  }
  return total;
}

SequenceState TextModel::makeState() const {
  const auto& c = config_;
  SequenceState state;
  state.attention.resize(layers_.size());
  state.deltaNet.resize(layers_.size());
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (layers_[i].kind == LayerKind::linearAttention) {
      state.deltaNet[i].conv.assign((c.convKernel - 1) * c.convDim(), 0.0f);
      state.deltaNet[i].state.assign(c.linearValueHeads * c.linearKeyHeadDim * c.linearValueHeadDim, 0.0f);
    }
  }
  return state;
}


void TextModel::multiply(const QuantizedMatrix& w, const PreparedInput& x, float* y, std::size_t ldy,
                         std::size_t rowBegin, std::size_t rowEnd) const {
  const auto& kernels = *kernels_;
  if (x.integer) {
    if (!w.packed) throw std::logic_error("an integer product needs a packed matrix");
    if (x.tokens == 1) {
      kernels.packedMatVec(*w.packed, x.quantized, y, rowBegin, rowEnd);
    } else {
      kernels.packedMatMul(*w.packed, x.quantized, y, ldy, rowBegin, rowEnd);
    }
  } else if (x.tokens == 1) {
    kernels.matVec(w, x, y, rowBegin, rowEnd);
  } else {
    kernels.matMul(w, x, y, ldy, rowBegin, rowEnd);
  }
}

TextModel::Span TextModel::weightRows(const QuantizedMatrix& w, std::size_t begin, std::size_t end) const {
  if (!integer_ || !w.packed || begin >= end) return {};
  const auto& packed = *w.packed;
  const std::uint8_t* first = packed.block(begin / PackedMatrix::kRows, 0);
  const std::size_t groups = (end + PackedMatrix::kRows - 1) / PackedMatrix::kRows - begin / PackedMatrix::kRows;
  return {first, groups * packed.blocks() * PackedMatrix::kBlockBytes};
}

std::vector<TextModel::Piece> TextModel::splitPieces(const std::vector<Piece>& ranges, std::size_t rowFactor) const {
  // Guided sizes: each piece a share of what is left of the step, so that the first pieces are
  // large (few hand-outs) and the last small (no thread is left with a long piece while the
  // others wait for it); none above kMaxPieceBytes (the output matrix is a quarter of a
  // gigabyte), whole 16-row groups, never across a range's end.
  constexpr std::size_t kMaxPieceBytes = 256 * 1024;
  constexpr std::size_t kMinPieceBytes = 16 * 1024;
  const auto rowBytes = [&](const Piece& range) {
    return rowFactor * std::max<std::size_t>(1, range.w->byteSize() / std::max<std::size_t>(1, range.w->rows));
  };
  std::size_t remaining = 0;
  for (const auto& range : ranges) remaining += (range.end - range.begin) * rowBytes(range);
  const std::size_t share = 2 * pool_->size();
  std::vector<Piece> pieces;
  for (const auto& range : ranges) {
    const std::size_t bytes = rowBytes(range);
    for (std::size_t first = range.begin; first < range.end;) {
      const std::size_t target = std::clamp(remaining / share, kMinPieceBytes, kMaxPieceBytes);
      const std::size_t rows = std::max<std::size_t>(PackedMatrix::kRows, target / bytes / PackedMatrix::kRows * PackedMatrix::kRows);
      const std::size_t last = std::min(range.end, first + rows);
      pieces.push_back({range.w, range.y, first, last, range.tag});
      remaining -= std::min(remaining, (last - first) * bytes);
      first = last;
    }
  }
  return pieces;
}

TextModel::Step TextModel::productStep(std::vector<Piece> pieces, const PreparedInput& x,
                                       RowEpilogue epilogue) const {
  auto list = std::make_shared<const std::vector<Piece>>(std::move(pieces));
  Step step;
  step.items = list->size();
  step.run = [this, list, &x, epilogue = std::move(epilogue)](std::size_t i) {
    const Piece& p = (*list)[i];
    multiply(*p.w, x, p.y, p.w->rows, p.begin, p.end);
    if (epilogue) epilogue(p);
  };
  step.weights = [this, list](std::size_t i) -> std::array<Span, 2> {
    const Piece& p = (*list)[i];
    return {weightRows(*p.w, p.begin, p.end), Span{}};
  };
  return step;
}

TextModel::Step TextModel::productStep(const QuantizedMatrix& w, const PreparedInput& x, float* y) const {
  return productStep(splitPieces({{&w, y, 0, w.rows, 0}}), x);
}

TextModel::Step TextModel::rowStep(std::size_t rows, std::size_t minimum,
                                   std::function<void(std::size_t, std::size_t)> body,
                                   std::function<void()> after) const {
  const Split split(rows, pool_->size(), minimum);
  Step step;
  step.items = split.pieces;
  step.run = [split, rows, body = std::move(body)](std::size_t i) {
    body(i * split.size, std::min(rows, (i + 1) * split.size));
  };
  step.after = std::move(after);
  return step;
}

void TextModel::addRowStep(std::vector<Step>& steps, const char* name, std::size_t rows, std::size_t minimum,
                           std::function<void(std::size_t, std::size_t)> body, std::function<void()> after) const {
  if (steps.empty() || Split(rows, pool_->size(), minimum).pieces > 1) {
    steps.push_back(rowStep(rows, minimum, std::move(body), std::move(after)));
    steps.back().name = name;
    return;
  }
  auto& previous = steps.back().after;
  previous = [before = std::move(previous), body = std::move(body), after = std::move(after), rows] {
    if (before) before();
    body(0, rows);
    if (after) after();
  };
}

namespace {

// Waits for done(), meanwhile pulling the bytes of weights() (fetched only if there is a wait)
// towards this core's second-level cache a few kilobytes at a time, checking done() in between.
template <typename Done, typename Weights>
void waitWarming(const Done& done, const Weights& weights) {
  if (done()) return;
  const auto ranges = weights();
  std::size_t part = 0, offset = 0;
  while (!done()) {
    while (part < ranges.size() && offset >= ranges[part].size) {
      ++part;
      offset = 0;
    }
    if (part == ranges.size()) {
      spinPause();
      continue;
    }
    const std::size_t end = std::min(ranges[part].size, offset + 4096);
    for (; offset < end; offset += 64) __builtin_prefetch(ranges[part].data + offset, 0, 2);
  }
}

}  // namespace

void TextModel::runSteps(const std::vector<Step>& steps, std::chrono::steady_clock::time_point planned) const {
  using Clock = std::chrono::steady_clock;
  const std::size_t count = steps.size();
  // Profiles only: per step, nanoseconds of item work, of waiting and of the serial part, and
  // when it completed.
  StepProfile* const profile = profile_.load(std::memory_order_relaxed);
  struct Timing {
    std::atomic<std::int64_t> work{0}, wait{0};
    std::int64_t serial = 0;
    Clock::time_point complete;
  };
  const std::unique_ptr<Timing[]> timing(profile ? new Timing[count] : nullptr);
  const auto nanoseconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  };
  const Clock::time_point started = profile ? Clock::now() : Clock::time_point{};
  std::vector<std::size_t> first(count + 1, 0);  // the job index of each step's first item
  for (std::size_t k = 0; k < count; ++k) {
    if (steps[k].items == 0) throw std::logic_error("a step without items");
    first[k + 1] = first[k] + steps[k].items;
  }
  struct Progress {
    alignas(64) std::atomic<std::size_t> done{0};  // items finished
    std::atomic<bool> complete{false};             // every item and `after` ran, and the steps before
  };
  const std::unique_ptr<Progress[]> progress(new Progress[count]);
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr error;
  const auto fail = [&] {
    std::lock_guard lock(errorMutex);
    if (!error) error = std::current_exception();
    failed.store(true);
  };
  // Waits end at once after a failure (the items that would signal may never run).
  const auto complete = [&](std::size_t k) {
    return progress[k].complete.load(std::memory_order_acquire) || failed.load(std::memory_order_relaxed);
  };
  pool_->parallelFor(first[count], [&](std::size_t index) {
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), index) - first.begin()) - 1;
    const Step& step = steps[k];
    const std::size_t item = index - first[k];
    const Clock::time_point waiting = profile ? Clock::now() : Clock::time_point{};
    if (k > 0) {
      const auto weights = [&] { return step.weights ? step.weights(item) : std::array<Span, 2>{}; };
      if (step.ready) {
        waitWarming([&] { return (k < 2 || complete(k - 2)) && (step.ready(item) || failed.load()); }, weights);
      } else {
        waitWarming([&] { return complete(k - 1); }, weights);
      }
    }
    const Clock::time_point working = profile ? Clock::now() : Clock::time_point{};
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        step.run(item);
      } catch (...) {
        fail();
      }
    }
    if (profile) {
      const auto now = Clock::now();
      timing[k].wait.fetch_add(nanoseconds(waiting, working), std::memory_order_relaxed);
      timing[k].work.fetch_add(nanoseconds(working, now), std::memory_order_relaxed);
    }
    if (progress[k].done.fetch_add(1, std::memory_order_acq_rel) + 1 < step.items) return;
    // The step's last item: once the steps before it are complete, its serial part.
    if (k > 0) waitWarming([&] { return complete(k - 1); }, [] { return std::array<Span, 2>{}; });
    const Clock::time_point serial = profile ? Clock::now() : Clock::time_point{};
    if (step.after && !failed.load()) {
      try {
        step.after();
      } catch (...) {
        fail();
      }
    }
    if (profile) {
      timing[k].complete = Clock::now();
      timing[k].serial = nanoseconds(serial, timing[k].complete);
    }
    progress[k].complete.store(true, std::memory_order_release);
  });
  if (error) std::rethrow_exception(error);
  if (profile) {
    ++profile->passes;
    profile->plan += 1e-9 * static_cast<double>(nanoseconds(planned, started));
    Clock::time_point previous = started;
    for (std::size_t k = 0; k < count; ++k) {
      auto& entry = profile->steps[steps[k].name];
      entry.span += 1e-9 * static_cast<double>(nanoseconds(previous, timing[k].complete));
      entry.work += 1e-9 * static_cast<double>(timing[k].work.load());
      entry.wait += 1e-9 * static_cast<double>(timing[k].wait.load());
      entry.serial += 1e-9 * static_cast<double>(timing[k].serial);
      ++entry.count;
      previous = timing[k].complete;
    }
  }
}

void TextModel::feedForward(std::vector<Step>& steps, const Layer& layer, const PreparedInput& in,
                            std::size_t tokens, float* out, Scratch& scratch) const {
  // Gate and up rows in matching pieces: the piece that has both halves of a row range applies
  // SiLU(gate) * up to it at once, in the same pass.
  const std::size_t inter = layer.gate.rows;
  float* const gate = scratch.gate.data();
  float* const up = scratch.up.data();
  // Each piece of the gate reads as many rows of up.
  auto list = std::make_shared<const std::vector<Piece>>(splitPieces({{&layer.gate, gate, 0, inter, 0}}, 2));
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& p : *list) ranges.emplace_back(p.begin, p.end);
  // The activations were sized for the pass before it began.
  auto prepared = std::make_shared<BlockCompletion>(ranges, inter);
  Step step;
  step.items = list->size();
  step.run = [this, list, prepared, &layer, &in, &scratch, tokens, inter, gate, up](std::size_t i) {
    const std::size_t begin = (*list)[i].begin, end = (*list)[i].end;
    multiply(layer.gate, in, gate, inter, begin, end);
    multiply(layer.up, in, up, inter, begin, end);
    for (std::size_t t = 0; t < tokens; ++t) {
      sequence_->siluMul(gate + t * inter + begin, up + t * inter + begin, end - begin);
    }
    prepared->written(begin, end, [&](std::size_t first, std::size_t last) {
      scratch.activations.assignBlocks(gate, first, last);
    });
  };
  step.weights = [this, list, &layer](std::size_t i) -> std::array<Span, 2> {
    const Piece& p = (*list)[i];
    return {weightRows(layer.gate, p.begin, p.end), weightRows(layer.up, p.begin, p.end)};
  };
  step.name = "ffn gate+up";
  steps.push_back(std::move(step));
  steps.push_back(productStep(layer.down, scratch.activations, out));
  steps.back().name = "ffn down";
}

std::vector<float> TextModel::forward(std::span<const TokenId> tokens, SequenceState& state,
                                      std::vector<std::vector<float>>* layerOutputs) const {
  std::vector<float> logits(config_.vocabSize);
  (void)pass(tokens, state, layerOutputs, logits.data());
  return logits;
}

TokenId TextModel::forwardGreedy(std::span<const TokenId> tokens, SequenceState& state,
                                 std::vector<float>& logits) const {
  logits.resize(config_.vocabSize);
  return pass(tokens, state, nullptr, logits.data());
}

TokenId TextModel::pass(std::span<const TokenId> tokens, SequenceState& state,
                        std::vector<std::vector<float>>* layerOutputs, float* logits) const {
  const auto& c = config_;
  const std::size_t n = tokens.size();
  const auto planned = std::chrono::steady_clock::now();
  if (n == 0) throw std::invalid_argument("forward() needs at least one token");
  if (state.attention.size() != layers_.size()) throw std::invalid_argument("the state is not this model's");
  for (const auto token : tokens) {
    if (token < 0 || static_cast<std::size_t>(token) >= c.vocabSize) {
      throw std::invalid_argument("token id " + std::to_string(token) + " is outside the vocabulary of " +
                                  std::to_string(c.vocabSize));
    }
  }
  // This pass's keys and values go straight to the end of the attention caches. When one grows,
  // it grows by half and at least by an answer's worth (512 tokens), so that decoding after a
  // prompt does not move it at its first step (a copy onto fresh pages: milliseconds).
  const std::size_t kvWidth = c.keyValueHeads * c.headDim;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    if (layers_[l].kind != LayerKind::fullAttention) continue;
    auto& cache = state.attention[l];
    if (cache.keys.size() / kvWidth != state.position) {
      throw std::logic_error("the attention cache does not match the sequence position");
    }
    const std::size_t needed = (state.position + n) * kvWidth;
    if (cache.keys.capacity() < needed || cache.values.capacity() < needed) {
      const std::size_t room = needed + std::max(needed / 2, 512 * kvWidth);
      cache.keys.reserve(room);
      cache.values.reserve(room);
    }
    cache.keys.resize(needed);
    cache.values.resize(needed);
  }
  const bool keep = n == 1 && layerOutputs == nullptr;
  std::shared_ptr<PassPlan> plan = keep ? state.decodePlan.plan : nullptr;
  if (!plan || plan->model != this || plan->owner != &state || plan->integer != integer_) {
    plan = makePlan(n, state, layerOutputs);
    if (keep) state.decodePlan.plan = plan;
  }
  plan->ids = tokens;
  plan->position = state.position;
  plan->logits = logits;
  if (layerOutputs) layerOutputs->clear();
  try {
    runSteps(plan->steps, planned);
  } catch (...) {
    // A pass cut short leaves its steps' counts where they stopped: the next plans anew.
    state.decodePlan.plan.reset();
    throw;
  }
  state.position += n;
  return static_cast<TokenId>(pickAmong(plan->picks).index);
}

std::shared_ptr<PassPlan> TextModel::makePlan(std::size_t n, SequenceState& state,
                                              std::vector<std::vector<float>>* layerOutputs) const {
  const auto& c = config_;
  const std::size_t h = c.hiddenSize;
  auto plan = std::make_shared<PassPlan>(*this, state, integer_, n);
  PassPlan& pass = *plan;
  auto& x = sized(pass.x, n * h);
  auto& normed = sized(pass.normed, n * h);
  auto& mixed = sized(pass.mixed, n * h);
  auto& last = sized(pass.last, h);
  auto& in = pass.in;
  auto& scratch = pass.scratch;
  // Every buffer at its final size before any step holds a pointer into it.
  const std::size_t attentionWidth = c.attentionHeads * c.headDim;
  sized(scratch.q, n * c.attentionHeads * c.headDim * (c.attentionOutputGate ? 2 : 1));
  sized(scratch.k, n * c.keyValueHeads * c.headDim);
  sized(scratch.v, n * c.keyValueHeads * c.headDim);
  sized(scratch.mixed, n * c.convDim());
  sized(scratch.convolved, n * c.convDim());
  sized(scratch.z, n * c.linearValueDim());
  sized(scratch.b, n * c.linearValueHeads);
  sized(scratch.a, n * c.linearValueHeads);
  sized(scratch.attended, n * std::max(attentionWidth, c.linearValueDim()));
  sized(scratch.gate, n * c.intermediateSize);
  sized(scratch.up, n * c.intermediateSize);
  scratch.activations.resize(n, c.intermediateSize);
  scratch.deltaNetOut.resize(n, c.linearValueDim());

  // The whole pass as one job: per token the embedding row and the first layer's input norm,
  // then each layer, then the final norm of the last token and the output product.
  auto& steps = pass.steps;
  steps.push_back(rowStep(
      n, 8,
      [this, &c, &pass, &x, &normed, h](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
          dequantizeRow(embedding_, static_cast<std::size_t>(pass.ids[t]), &x[t * h]);
          sequence_->rmsNorm(&x[t * h], layers_[0].inputNorm.data(), h, c.rmsNormEps, &normed[t * h]);
        }
      },
      [&in, &normed, n, h] { in.assign(normed.data(), n, h); }));
  steps.back().name = "embedding";
  // Each layer's steps are made on a thread of the pool: what making them reads (the layers, the
  // allocator's lists) the weights streamed since have pushed out of the caches; on one thread a
  // pass's took about half a millisecond while the other threads waited.
  std::vector<std::vector<Step>> layerSteps(layers_.size());
  pool_->parallelFor(layers_.size(), [&](std::size_t l) {
    auto& layerPlan = layerSteps[l];
    const auto& layer = layers_[l];
    if (layer.kind == LayerKind::fullAttention) {
      attention(layerPlan, layer, state.attention[l], pass.position, in, n, mixed.data(), scratch);
    } else {
      deltaNet(layerPlan, layer, state.deltaNet[l], in, n, mixed.data(), scratch);
    }
    addRowStep(layerPlan, "post-mixer norm",
        n, 8,
        [this, &c, &layer, &x, &mixed, &normed, h](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            sequence_->addRmsNorm(&x[t * h], &mixed[t * h], layer.postNorm.data(), h, c.rmsNormEps, &normed[t * h]);
          }
        },
        [&in, &normed, n, h] { in.assign(normed.data(), n, h); });
    feedForward(layerPlan, layer, in, n, mixed.data(), scratch);
    // The residual, and the next layer's input norm in the same pass (the final norm needs only
    // the last token).
    const float* nextNorm = l + 1 < layers_.size() ? layers_[l + 1].inputNorm.data() : nullptr;
    addRowStep(layerPlan, "residual",
        n, 8,
        [this, &c, &x, &mixed, &normed, h, nextNorm](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            sequence_->addRmsNorm(&x[t * h], &mixed[t * h], nextNorm, h, c.rmsNormEps, &normed[t * h]);
          }
        },
        [this, &c, &in, &x, &normed, &last, layerOutputs, nextNorm, n, h] {
          if (layerOutputs) layerOutputs->push_back(x);
          if (nextNorm) {
            in.assign(normed.data(), n, h);
          } else {
            sequence_->rmsNorm(&x[(n - 1) * h], finalNorm_.data(), h, c.rmsNormEps, last.data());
            in.assign(last.data(), 1, h);
          }
        });
  });
  for (auto& part : layerSteps) std::move(part.begin(), part.end(), std::back_inserter(steps));
  // The output product into the run's logits; each piece also picks among its rows at once.
  auto outputPieces = splitPieces({{&output_, nullptr, 0, output_.rows, 0}});
  for (std::size_t i = 0; i < outputPieces.size(); ++i) outputPieces[i].tag = i;
  pass.picks.assign(outputPieces.size(), GreedyPick{});
  auto list = std::make_shared<const std::vector<Piece>>(std::move(outputPieces));
  Step output;
  output.name = "output";
  output.items = list->size();
  output.run = [this, list, &pass](std::size_t i) {
    const Piece& p = (*list)[i];
    multiply(output_, pass.in, pass.logits, output_.rows, p.begin, p.end);
    pass.picks[p.tag] = pickIn(pass.logits, p.begin, p.end);
  };
  output.weights = [this, list](std::size_t i) -> std::array<Span, 2> {
    const Piece& p = (*list)[i];
    return {weightRows(output_, p.begin, p.end), Span{}};
  };
  steps.push_back(std::move(output));
  return plan;
}

TokenId TextModel::greedyToken(std::span<const float> logits) const {
  if (logits.empty()) throw std::invalid_argument("no logits to choose from");
  const Split split(logits.size(), pool_->size(), 4096);
  std::vector<GreedyPick> best(split.pieces);
  const auto scan = [&](std::size_t piece) {
    const std::size_t begin = piece * split.size;
    best[piece] = pickIn(logits.data(), begin, std::min(logits.size(), begin + split.size));
  };
  if (split.pieces == 1) {
    scan(0);
  } else {
    pool_->parallelFor(split.pieces, scan);
  }
  return static_cast<TokenId>(pickAmong(best).index);
}

void TextModel::attention(std::vector<Step>& steps, const Layer& layer, SequenceState::Attention& cache,
                          const std::size_t& position, const PreparedInput& in, std::size_t tokens, float* out,
                          Scratch& scratch) const {
  const auto& c = config_;
  const std::size_t heads = c.attentionHeads;
  const std::size_t kvHeads = c.keyValueHeads;
  const std::size_t d = c.headDim;
  const std::size_t qWidth = layer.q.rows;  // heads * d, doubled by the output gate
  const std::size_t perHead = qWidth / heads;
  const std::size_t kvWidth = kvHeads * d;
  float* const q = scratch.q.data();
  // The new keys and values, [tokens][kvHeads][headDim]; the cache was sized for them before the
  // pass began, at a place that moves with the position, so they reach it in the next step.
  float* const newKeys = scratch.k.data();
  float* const newValues = scratch.v.data();
  const std::size_t* const at = &position;  // read when the steps run
  steps.push_back(productStep(splitPieces({{&layer.q, q, 0, layer.q.rows, 0},
                                           {&layer.k, newKeys, 0, layer.k.rows, 0},
                                           {&layer.v, newValues, 0, layer.v.rows, 0}}),
                              in));
  steps.back().name = "attention q,k,v";

  const std::size_t half = c.rotaryDim / 2;
  addRowStep(steps, "attention norm+rope", tokens, 4, [=, this, &c, &layer, &cache](std::size_t begin, std::size_t end) {
    std::vector<float> cosines(half), sines(half);
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t p = *at + t;
      rotaryAngles(c.rotaryDim, c.ropeTheta, p, cosines.data(), sines.data());
      for (std::size_t hh = 0; hh < heads; ++hh) {
        float* head = &q[t * qWidth + hh * perHead];
        sequence_->rmsNorm(head, layer.qNorm.data(), d, c.rmsNormEps, head);
        sequence_->rope(head, c.rotaryDim, cosines.data(), sines.data());
      }
      for (std::size_t j = 0; j < kvHeads; ++j) {
        float* head = cache.keys.data() + p * kvWidth + j * d;
        sequence_->rmsNorm(&newKeys[(t * kvHeads + j) * d], layer.kNorm.data(), d, c.rmsNormEps, head);
        sequence_->rope(head, c.rotaryDim, cosines.data(), sines.data());
      }
      std::copy_n(&newValues[t * kvWidth], kvWidth, cache.values.data() + p * kvWidth);
    }
  }, {});

  float* const attended = scratch.attended.data();
  if (tokens == 1) {
    attendOne(steps, layer, cache, position, q, attended, scratch);
  } else {
    attendMany(steps, layer, cache, position, q, tokens, attended, scratch);
  }
  steps.push_back(productStep(layer.o, scratch.mixerIn, out));
  steps.back().name = "attention o";
}

namespace {

constexpr std::size_t kKeyBlock = 64;

}  // namespace

// One query token against the whole cache: the key blocks are spread over the threads (each
// item takes a run of blocks of one key-value head, for every query head of its group), and
// the thread that finishes last merges the partials.
void TextModel::attendOne(std::vector<Step>& steps, const Layer& layer, const SequenceState::Attention& cache,
                          const std::size_t& position, const float* q, float* attended, Scratch& scratch) const {
  const auto& c = config_;
  const std::size_t heads = c.attentionHeads;
  const std::size_t kvHeads = c.keyValueHeads;
  const std::size_t group = heads / kvHeads;
  const std::size_t d = c.headDim;
  const std::size_t perHead = layer.q.rows / heads;
  const std::size_t stride = kvHeads * d;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // About two items per thread, whatever the length (the list of steps is run again at the next
  // position): runs past the last block have nothing to do.
  const std::size_t runs = std::max<std::size_t>(1, 2 * pool_->size() / kvHeads);
  struct Local {
    std::size_t length = 0, blocks = 0, perRun = 0;
    std::vector<AttentionPartial> partials;
    std::vector<float> outs;
  };
  auto local = std::make_shared<Local>();
  // Sized for this run's length by the thread that finishes the step before.
  const std::size_t* const at = &position;
  addRowStep(steps, "attention sizing", 1, 1, [=](std::size_t, std::size_t) {
    local->length = *at + 1;
    local->blocks = (local->length + kKeyBlock - 1) / kKeyBlock;
    local->perRun = (local->blocks + runs - 1) / runs;
    local->partials.resize(local->blocks * heads);
    local->outs.resize(local->blocks * heads * d);
  }, {});
  Step step;
  step.items = runs * kvHeads;
  step.run = [=, this, &cache](std::size_t item) {
    auto& partials = local->partials;
    auto& outs = local->outs;
    const std::size_t length = local->length, blocks = local->blocks, perRun = local->perRun;
    const std::size_t j = item % kvHeads;
    const std::size_t first = item / kvHeads * perRun;
    if (first >= blocks) return;
    std::vector<float> scores(group * kKeyBlock);
    for (std::size_t b = first; b < std::min(blocks, first + perRun); ++b) {
      const std::size_t begin = b * kKeyBlock, end = std::min(length, begin + kKeyBlock);
      const std::size_t hh = j * group;  // the group's first query head
      sequence_->attendGroup(q + hh * perHead, perHead, group, cache.keys.data() + begin * stride + j * d,
                             cache.values.data() + begin * stride + j * d, stride, end - begin, d, scale,
                             scores.data(), &outs[(b * heads + hh) * d], d, &partials[b * heads + hh]);
    }
  };
  step.after = [=, this, &c, &scratch] {
    const auto& partials = local->partials;
    const auto& outs = local->outs;
    const std::size_t blocks = local->blocks;
    std::vector<float> out(d);
    for (std::size_t hh = 0; hh < heads; ++hh) {
      AttentionPartial running;
      for (std::size_t b = 0; b < blocks; ++b) {
        sequence_->mergePartial(running, out.data(), partials[b * heads + hh], &outs[(b * heads + hh) * d], d);
      }
      sequence_->finishHead(out.data(), running, c.attentionOutputGate ? q + hh * perHead + d : nullptr, d,
                            attended + hh * d);
    }
    scratch.mixerIn.assign(attended, 1, heads * d);
  };
  step.name = "attention attend";
  steps.push_back(std::move(step));
}

// Causal attention of a block of query tokens: work items are (key-value head, block of
// queries), each walking the key blocks its queries see, so that a key block is read once for
// every query head of its group and every query of the block while it is in cache.
void TextModel::attendMany(std::vector<Step>& steps, const Layer& layer, const SequenceState::Attention& cache,
                           std::size_t position, const float* q, std::size_t tokens, float* attended,
                           Scratch& scratch) const {
  const auto& c = config_;
  const std::size_t heads = c.attentionHeads;
  const std::size_t kvHeads = c.keyValueHeads;
  const std::size_t group = heads / kvHeads;
  const std::size_t d = c.headDim;
  const std::size_t qWidth = layer.q.rows;
  const std::size_t perHead = qWidth / heads;
  const std::size_t stride = kvHeads * d;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  constexpr std::size_t kQueries = 16;
  const std::size_t queryBlocks = (tokens + kQueries - 1) / kQueries;
  Step step;
  step.items = queryBlocks * kvHeads;
  step.run = [=, this, &c, &cache](std::size_t item) {
    // Later query blocks see more keys: hand them out first.
    const std::size_t qb = queryBlocks - 1 - item / kvHeads;
    const std::size_t j = item % kvHeads;
    const std::size_t t0 = qb * kQueries, t1 = std::min(tokens, t0 + kQueries);
    const std::size_t rows = (t1 - t0) * group;  // row r: query token t0 + r / group, head r % group
    std::vector<AttentionPartial> running(rows), block(group);
    std::vector<float> out(rows * d), blockOut(group * d), scores(group * kKeyBlock);
    const std::size_t keyEnd = position + t1;  // the last query sees keys [0, position + t1)
    for (std::size_t k0 = 0; k0 < keyEnd; k0 += kKeyBlock) {
      // A token's query heads of the group see the same keys: one call for all of them.
      for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t visible = std::min(k0 + kKeyBlock, position + t + 1);  // causal: up to its own key
        if (visible <= k0) continue;
        const std::size_t hh = j * group;
        sequence_->attendGroup(q + t * qWidth + hh * perHead, perHead, group, cache.keys.data() + k0 * stride + j * d,
                               cache.values.data() + k0 * stride + j * d, stride, visible - k0, d, scale,
                               scores.data(), blockOut.data(), d, block.data());
        for (std::size_t g = 0; g < group; ++g) {
          const std::size_t r = (t - t0) * group + g;
          sequence_->mergePartial(running[r], &out[r * d], block[g], &blockOut[g * d], d);
        }
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t t = t0 + r / group;
      const std::size_t hh = j * group + r % group;
      const float* query = q + t * qWidth + hh * perHead;
      sequence_->finishHead(&out[r * d], running[r], c.attentionOutputGate ? query + d : nullptr, d,
                            attended + (t * heads + hh) * d);
    }
  };
  step.after = [=, &scratch] { scratch.mixerIn.assign(attended, tokens, heads * d); };
  step.name = "attention attend";
  steps.push_back(std::move(step));
}

void TextModel::deltaNet(std::vector<Step>& steps, const Layer& layer,
                         SequenceState::DeltaNet& cache, const PreparedInput& in, std::size_t tokens, float* out,
                         Scratch& scratch) const {
  const auto& c = config_;
  const std::size_t channels = c.convDim();
  const std::size_t kernel = c.convKernel;
  const std::size_t keyHeads = c.linearKeyHeads;
  const std::size_t valueHeads = c.linearValueHeads;
  const std::size_t dk = c.linearKeyHeadDim;
  const std::size_t dv = c.linearValueHeadDim;
  const std::size_t keyDim = c.linearKeyDim();
  float* const mixed = scratch.mixed.data();
  float* const convolved = scratch.convolved.data();
  float* const z = scratch.z.data();
  float* const b = scratch.b.data();
  float* const a = scratch.a.data();
  // The causal depthwise convolution over [history, this step's inputs], then SiLU, runs on each
  // piece of channels as soon as its projection rows are done (channels are independent); the
  // history keeps the last kernel - 1 inputs.
  const std::size_t history = kernel - 1;
  const auto convolve = [=, this, &layer, &cache](std::size_t begin, std::size_t end) {
    const std::size_t width = end - begin;
    // Input row r of [history, this step's inputs], channels [begin, end).
    const auto input = [&](std::size_t r) {
      return r < history ? &cache.conv[r * channels + begin] : &mixed[(r - history) * channels + begin];
    };
    // Token by token over the piece's channels (contiguous).
    std::vector<const float*> rows(kernel);
    for (std::size_t t = 0; t < tokens; ++t) {
      for (std::size_t k = 0; k < kernel; ++k) rows[k] = input(t + k);
      sequence_->convolveSilu(rows.data(), layer.conv.data() + begin, channels, kernel, width,
                              &convolved[t * channels + begin]);
    }
    // The last kernel - 1 inputs become the history. In place, oldest first: history row i
    // takes input row tokens + i, which lies later and so is read before it is overwritten.
    for (std::size_t i = 0; i < history; ++i) std::copy_n(input(tokens + i), width, &cache.conv[i * channels + begin]);
  };
  // The input projections as one step, in the order the recurrence needs them: b and a (every
  // head reads them), then head by head its query and key rows (once per key head) and its value
  // and gate rows. Each piece counts itself done in its group: 0 for b and a, 1 + kh for key
  // head kh's query and key rows, 1 + keyHeads + j for value head j's value and gate rows.
  const std::size_t ratio = valueHeads / keyHeads;
  struct Local {
    explicit Local(std::size_t groups) : finished(groups), expected(groups, 0) {}
    std::vector<std::atomic<std::uint32_t>> finished;
    std::vector<std::uint32_t> expected;
  };
  auto pieceCounts = std::make_shared<Local>(1 + keyHeads + valueHeads);
  {
    std::vector<Piece> ranges{{&layer.b, b, 0, layer.b.rows, 0}, {&layer.a, a, 0, layer.a.rows, 0}};
    for (std::size_t j = 0; j < valueHeads; ++j) {
      const std::size_t kh = j / ratio;
      if (j % ratio == 0) {
        ranges.push_back({&layer.qkv, mixed, kh * dk, (kh + 1) * dk, 1 + kh});
        ranges.push_back({&layer.qkv, mixed, keyDim + kh * dk, keyDim + (kh + 1) * dk, 1 + kh});
      }
      ranges.push_back({&layer.qkv, mixed, 2 * keyDim + j * dv, 2 * keyDim + (j + 1) * dv, 1 + keyHeads + j});
      ranges.push_back({&layer.z, z, j * dv, (j + 1) * dv, 1 + keyHeads + j});
    }
    auto pieces = splitPieces(ranges);
    for (const auto& p : pieces) ++pieceCounts->expected[p.tag];
    steps.push_back(productStep(std::move(pieces), in, [convolve, pieceCounts, &layer](const Piece& p) {
      if (p.w == &layer.qkv) convolve(p.begin, p.end);
      pieceCounts->finished[p.tag].fetch_add(1, std::memory_order_release);
    }));
    steps.back().name = "deltanet projections";
  }

  // The delta rule, token by token. A value column of the state evolves on its own (its decay,
  // read and write use only that column), so work items are (value head, block of columns):
  //   m = S^T k,  p = S^T q,  delta = beta (v - alpha m),
  //   o = S'^T q = alpha p + (k . q) delta,  S' = alpha S + k delta^T,
  // and the pass that writes S' also reads the next token's m and p from it: one pass over the
  // state per token. In prefill an item copies its columns to a contiguous block that stays in
  // the first-level cache for the whole prompt. Each item normalises its head's query and key
  // itself. One token's items span whole heads, so they also apply the gated norm; prefill's
  // split heads further and leave it to a pass of its own.
  float* const attended = scratch.attended.data();
  const float queryScale = 1.0f / std::sqrt(static_cast<float>(dk));
  // Prefill: about eight items per thread, of at least 16 columns.
  const std::size_t columnBlocks =
      tokens == 1 ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(dv / 16, 8 * pool_->size() / valueHeads));
  const std::size_t columns = (dv + columnBlocks - 1) / columnBlocks;
  const auto gatedNorm = [=, this, &c, &layer](std::size_t t, std::size_t j) {
    sequence_->gatedRmsNorm(&attended[(t * valueHeads + j) * dv], layer.gatedNorm.data(), &z[(t * valueHeads + j) * dv],
                            dv, c.rmsNormEps);
  };
  // One token's heads prepare the out product's input block by block as they complete it (the
  // pass sized it before it began).
  std::shared_ptr<BlockCompletion> headsDone;
  if (columnBlocks == 1) {
    std::vector<std::pair<std::size_t, std::size_t>> heads;
    for (std::size_t j = 0; j < valueHeads; ++j) heads.emplace_back(j * dv, (j + 1) * dv);
    headsDone = std::make_shared<BlockCompletion>(heads, valueHeads * dv);
  }
  const auto recur = [=, this, &c, &layer, &cache, &scratch](std::size_t item) {
    const std::size_t j = item / columnBlocks;
    const std::size_t e0 = (item % columnBlocks) * columns, e1 = std::min(dv, e0 + columns);
    const std::size_t width = e1 - e0;
    const std::size_t kh = j / ratio;
    float* state = &cache.state[j * dk * dv];
    const bool local = tokens > 1;
    // One allocation for the item: the local state (prefill), this and the next token's
    // normalised query and key, m and p, and delta.
    std::vector<float> buffer((local ? dk * width : 0) + 4 * dk + 5 * width);
    float* const S = local ? buffer.data() : state + e0;
    const std::size_t ld = local ? width : dv;
    if (local) {
      for (std::size_t i = 0; i < dk; ++i) std::copy(state + i * dv + e0, state + i * dv + e1, S + i * ld);
    }
    float* q = buffer.data() + (local ? dk * width : 0);
    float* k = q + dk;
    float* nextQ = k + dk;
    float* nextK = nextQ + dk;
    float* m = nextK + dk;
    float* p = m + width;
    float* nextM = p + width;
    float* nextP = nextM + width;
    float* delta = nextP + width;
    const auto normalise = [&](std::size_t t, float* qOut, float* kOut) {
      const float* qIn = &convolved[t * channels + kh * dk];
      const float* kIn = &convolved[t * channels + keyDim + kh * dk];
      const float qNorm = queryScale / std::sqrt(sequence_->dot(qIn, qIn, dk) + 1e-6f);
      const float kNorm = 1.0f / std::sqrt(sequence_->dot(kIn, kIn, dk) + 1e-6f);
      for (std::size_t i = 0; i < dk; ++i) {
        qOut[i] = qIn[i] * qNorm;
        kOut[i] = kIn[i] * kNorm;
      }
    };
    normalise(0, q, k);
    sequence_->readState(S, ld, dk, width, k, q, m, p);
    for (std::size_t t = 0; t < tokens; ++t) {
      const float* v = &convolved[t * channels + 2 * keyDim + j * dv + e0];
      const float strength = sigmoid(b[t * valueHeads + j]);
      const float decay = std::exp(layer.negativeA[j] * softplus(a[t * valueHeads + j] + layer.dtBias[j]));
      const float kq = sequence_->dot(k, q, dk);
      sequence_->deltaOutput(v, m, p, strength, decay, kq, width, delta, &attended[(t * valueHeads + j) * dv + e0]);
      if (t + 1 < tokens) {
        normalise(t + 1, nextQ, nextK);
        sequence_->updateState(S, ld, dk, width, decay, k, delta, nextK, nextQ, nextM, nextP);
        std::swap(q, nextQ);
        std::swap(k, nextK);
        std::swap(m, nextM);
        std::swap(p, nextP);
      } else {
        sequence_->updateState(S, ld, dk, width, decay, k, delta, nullptr, nullptr, nullptr, nullptr);
      }
      if (columnBlocks == 1) gatedNorm(t, j);
    }
    if (local) {
      for (std::size_t i = 0; i < dk; ++i) std::copy(S + i * ld, S + (i + 1) * ld, state + i * dv + e0);
    }
    if (headsDone) {
      headsDone->written(j * dv, (j + 1) * dv, [&](std::size_t first, std::size_t last) {
        scratch.deltaNetOut.assignBlocks(attended, first, last);
      });
    }
  };
  Step recurrence;
  recurrence.items = valueHeads * columnBlocks;
  recurrence.run = recur;
  // An item starts once the projection rows its head reads are done.
  recurrence.ready = [pieceCounts, columnBlocks, ratio, keyHeads](std::size_t item) {
    const std::size_t j = item / columnBlocks;
    const auto done = [&](std::size_t group) {
      return pieceCounts->finished[group].load(std::memory_order_acquire) == pieceCounts->expected[group];
    };
    return done(0) && done(1 + j / ratio) && done(1 + keyHeads + j);
  };
  // Every item has looked at the counts: they start again from zero for the next run.
  recurrence.after = [pieceCounts] {
    for (auto& count : pieceCounts->finished) count.store(0, std::memory_order_relaxed);
  };
  const auto prepareOutput = [=, &scratch] { scratch.deltaNetOut.assign(attended, tokens, valueHeads * dv); };
  recurrence.name = "deltanet recurrence";
  steps.push_back(std::move(recurrence));
  if (columnBlocks > 1) {
    steps.push_back(rowStep(
        tokens, 8,
        [=](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            for (std::size_t j = 0; j < valueHeads; ++j) gatedNorm(t, j);
          }
        },
        prepareOutput));
    steps.back().name = "deltanet gated norm";
  }
  steps.push_back(productStep(layer.out, scratch.deltaNetOut, out));
  steps.back().name = "deltanet out";
}

}  // namespace murmly::lm
