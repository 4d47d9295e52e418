#include "platform/lm/TextModel.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/compute/SafetensorsError.h"
#include "platform/compute/SafetensorsFile.h"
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
  explicit Scratch(bool integer) : mixerIn(integer), activations(integer) {}
  std::vector<float> q, mixed, convolved, z, b, a, attended;
  PreparedInput mixerIn, activations;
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


void TextModel::forRows(std::size_t rows, std::size_t minimum,
                        const std::function<void(std::size_t, std::size_t)>& body) const {
  const Split split(rows, pool_->size(), minimum);
  if (split.pieces <= 1) return body(0, rows);
  pool_->parallelFor(split.pieces, [&](std::size_t i) {
    body(i * split.size, std::min(rows, (i + 1) * split.size));
  });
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

void TextModel::project(std::initializer_list<Projection> projections, const PreparedInput& x,
                        const RowEpilogue& epilogue) const {
  // Whole 16-row blocks, several per thread so that threads slowed by other work even out.
  // Job i is piece i of the matrices laid end to end; pieces never span two matrices.
  constexpr std::size_t kMaxProjections = 4;
  if (projections.size() > kMaxProjections) throw std::logic_error("too many projections in one pass");
  const std::size_t threads = pool_->size();
  std::size_t totalRows = 0;
  for (const auto& p : projections) totalRows += p.w->rows;
  std::size_t chunk = (totalRows + 8 * threads - 1) / (8 * threads);
  chunk = std::max<std::size_t>(16, (chunk + 15) / 16 * 16);
  std::size_t firstPiece[kMaxProjections + 1] = {};
  std::size_t k = 0;
  for (const auto& p : projections) {
    firstPiece[k + 1] = firstPiece[k] + (p.w->rows + chunk - 1) / chunk;
    ++k;
  }
  const Projection* list = projections.begin();
  pool_->parallelFor(firstPiece[k], [&](std::size_t i) {
    std::size_t m = 0;
    while (i >= firstPiece[m + 1]) ++m;
    const auto& w = *list[m].w;
    const std::size_t begin = (i - firstPiece[m]) * chunk;
    const std::size_t end = std::min(w.rows, begin + chunk);
    multiply(w, x, list[m].y, w.rows, begin, end);
    if (epilogue) epilogue(m, begin, end);
  });
}

void TextModel::feedForward(const Layer& layer, const PreparedInput& in, std::size_t tokens, float* gate,
                            float* up, float* out, Scratch& scratch) const {
  // Gate and up rows in matching pieces: the piece that has both halves of a row range applies
  // SiLU(gate) * up to it at once, in the same pass.
  const std::size_t inter = layer.gate.rows;
  const Split split(inter, pool_->size() * 2, 16);
  const std::size_t chunk = (split.size + 15) / 16 * 16;
  const std::size_t pieces = (inter + chunk - 1) / chunk;
  pool_->parallelFor(pieces, [&](std::size_t i) {
    const std::size_t begin = i * chunk, end = std::min(inter, begin + chunk);
    multiply(layer.gate, in, gate, inter, begin, end);
    multiply(layer.up, in, up, inter, begin, end);
    for (std::size_t t = 0; t < tokens; ++t) {
      sequence_->siluMul(gate + t * inter + begin, up + t * inter + begin, end - begin);
    }
  });
  auto& activations = scratch.activations;
  activations.assign(gate, tokens, inter);
  project(layer.down, activations, out);
}

std::vector<float> TextModel::forward(std::span<const TokenId> tokens, SequenceState& state,
                                      std::vector<std::vector<float>>* layerOutputs) const {
  const auto& c = config_;
  const std::size_t n = tokens.size();
  const std::size_t h = c.hiddenSize;
  if (n == 0) throw std::invalid_argument("forward() needs at least one token");
  if (state.attention.size() != layers_.size()) throw std::invalid_argument("the state is not this model's");
  for (const auto token : tokens) {
    if (token < 0 || static_cast<std::size_t>(token) >= c.vocabSize) {
      throw std::invalid_argument("token id " + std::to_string(token) + " is outside the vocabulary of " +
                                  std::to_string(c.vocabSize));
    }
  }
  std::vector<float> x(n * h);
  std::vector<float> normed(n * h);
  std::vector<float> mixed(n * h);
  std::vector<float> gate(n * c.intermediateSize);
  std::vector<float> up(n * c.intermediateSize);
  PreparedInput in(integer_);
  Scratch scratch(integer_);
  if (layerOutputs) layerOutputs->clear();
  // Per token: the embedding row and the first layer's input norm.
  forRows(n, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      dequantizeRow(embedding_, static_cast<std::size_t>(tokens[t]), &x[t * h]);
      sequence_->rmsNorm(&x[t * h], layers_[0].inputNorm.data(), h, c.rmsNormEps, &normed[t * h]);
    }
  });

  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const auto& layer = layers_[l];
    in.assign(normed.data(), n, h);
    if (layer.kind == LayerKind::fullAttention) {
      attention(layer, state.attention[l], state.position, in, n, mixed.data(), scratch);
    } else {
      deltaNet(layer, state.deltaNet[l], in, n, mixed.data(), scratch);
    }
    forRows(n, 8, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        sequence_->addRmsNorm(&x[t * h], &mixed[t * h], layer.postNorm.data(), h, c.rmsNormEps, &normed[t * h]);
      }
    });
    in.assign(normed.data(), n, h);
    feedForward(layer, in, n, gate.data(), up.data(), mixed.data(), scratch);
    // The residual, and the next layer's input norm in the same pass (the final norm needs only
    // the last token).
    const float* nextNorm = l + 1 < layers_.size() ? layers_[l + 1].inputNorm.data() : nullptr;
    forRows(n, 8, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        sequence_->addRmsNorm(&x[t * h], &mixed[t * h], nextNorm, h, c.rmsNormEps, &normed[t * h]);
      }
    });
    if (layerOutputs) layerOutputs->push_back(x);
  }
  state.position += n;

  std::vector<float> last(h);
  sequence_->rmsNorm(&x[(n - 1) * h], finalNorm_.data(), h, c.rmsNormEps, last.data());
  in.assign(last.data(), 1, h);
  std::vector<float> logits(c.vocabSize);
  project(output_, in, logits.data());
  return logits;
}

TokenId TextModel::greedyToken(std::span<const float> logits) const {
  if (logits.empty()) throw std::invalid_argument("no logits to choose from");
  const Split split(logits.size(), pool_->size(), 4096);
  std::vector<std::size_t> best(split.pieces);
  const auto scan = [&](std::size_t piece) {
    const std::size_t begin = piece * split.size, end = std::min(logits.size(), begin + split.size);
    std::size_t top = begin;
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (logits[i] > logits[top]) top = i;
    }
    best[piece] = top;
  };
  if (split.pieces == 1) {
    scan(0);
  } else {
    pool_->parallelFor(split.pieces, scan);
  }
  std::size_t top = best[0];
  for (const std::size_t candidate : best) {
    if (logits[candidate] > logits[top]) top = candidate;
  }
  return static_cast<TokenId>(top);
}

void TextModel::attention(const Layer& layer, SequenceState::Attention& cache, std::size_t position,
                          const PreparedInput& in, std::size_t tokens, float* out, Scratch& scratch) const {
  const auto& c = config_;
  const std::size_t heads = c.attentionHeads;
  const std::size_t kvHeads = c.keyValueHeads;
  const std::size_t d = c.headDim;
  const std::size_t qWidth = layer.q.rows;  // heads * d, doubled by the output gate
  const std::size_t perHead = qWidth / heads;
  const std::size_t kvWidth = kvHeads * d;
  auto& q = sized(scratch.q, tokens * qWidth);
  const std::size_t cached = cache.keys.size() / kvWidth;
  if (cached != position) throw std::logic_error("the attention cache does not match the sequence position");
  // This step's keys and values go straight to the end of the cache.
  cache.keys.resize((position + tokens) * kvWidth);
  cache.values.resize((position + tokens) * kvWidth);
  float* newKeys = cache.keys.data() + position * kvWidth;
  project({{&layer.q, q.data()}, {&layer.k, newKeys}, {&layer.v, cache.values.data() + position * kvWidth}}, in);

  const std::size_t half = c.rotaryDim / 2;
  forRows(tokens, 4, [&](std::size_t begin, std::size_t end) {
    std::vector<float> cosines(half), sines(half);
    for (std::size_t t = begin; t < end; ++t) {
      rotaryAngles(c.rotaryDim, c.ropeTheta, position + t, cosines.data(), sines.data());
      for (std::size_t hh = 0; hh < heads; ++hh) {
        float* head = &q[t * qWidth + hh * perHead];
        sequence_->rmsNorm(head, layer.qNorm.data(), d, c.rmsNormEps, head);
        sequence_->rope(head, c.rotaryDim, cosines.data(), sines.data());
      }
      for (std::size_t j = 0; j < kvHeads; ++j) {
        float* head = &newKeys[(t * kvHeads + j) * d];
        sequence_->rmsNorm(head, layer.kNorm.data(), d, c.rmsNormEps, head);
        sequence_->rope(head, c.rotaryDim, cosines.data(), sines.data());
      }
    }
  });

  auto& attended = sized(scratch.attended, tokens * heads * d);
  if (tokens == 1) {
    attendOne(layer, cache, position, q.data(), attended.data());
  } else {
    attendMany(layer, cache, position, q.data(), tokens, attended.data());
  }
  auto& attendedIn = scratch.mixerIn;
  attendedIn.assign(attended.data(), tokens, heads * d);
  project(layer.o, attendedIn, out);
}

// Attention runs over blocks of kKeyBlock cached keys at fixed positions. For one query head
// and one block it computes a partial softmax (the block's largest score, its sum of
// exponentials, and the values weighted by them); the partials of a query's blocks are merged
// in block order. One token (spread over the blocks of the cache) and a prompt (spread over
// query blocks) do the same operations in the same order, so feeding a prompt in steps gives
// the same bits as one pass.
namespace {

constexpr std::size_t kKeyBlock = 64;

}  // namespace

// One query token against the whole cache: the key blocks are spread over the threads (each
// item takes a run of blocks of one key-value head, for every query head of its group), and
// the caller merges the partials.
void TextModel::attendOne(const Layer& layer, const SequenceState::Attention& cache, std::size_t position,
                          const float* q, float* attended) const {
  const auto& c = config_;
  const std::size_t heads = c.attentionHeads;
  const std::size_t kvHeads = c.keyValueHeads;
  const std::size_t group = heads / kvHeads;
  const std::size_t d = c.headDim;
  const std::size_t perHead = layer.q.rows / heads;
  const std::size_t stride = kvHeads * d;
  const std::size_t length = position + 1;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::size_t blocks = (length + kKeyBlock - 1) / kKeyBlock;
  // About two items per thread.
  const std::size_t runs = std::max<std::size_t>(1, std::min(blocks, 2 * pool_->size() / kvHeads));
  const std::size_t perRun = (blocks + runs - 1) / runs;
  std::vector<AttentionPartial> partials(blocks * heads);
  std::vector<float> outs(blocks * heads * d);
  const auto attendRun = [&](std::size_t item) {
    const std::size_t j = item % kvHeads;
    const std::size_t first = item / kvHeads * perRun;
    std::vector<float> scores(group * kKeyBlock);
    for (std::size_t b = first; b < std::min(blocks, first + perRun); ++b) {
      const std::size_t begin = b * kKeyBlock, end = std::min(length, begin + kKeyBlock);
      const std::size_t hh = j * group;  // the group's first query head
      sequence_->attendGroup(q + hh * perHead, perHead, group, cache.keys.data() + begin * stride + j * d,
                             cache.values.data() + begin * stride + j * d, stride, end - begin, d, scale,
                             scores.data(), &outs[(b * heads + hh) * d], d, &partials[b * heads + hh]);
    }
  };
  if (runs * kvHeads == 1) {
    attendRun(0);
  } else {
    pool_->parallelFor(runs * kvHeads, attendRun);
  }
  std::vector<float> out(d);
  for (std::size_t hh = 0; hh < heads; ++hh) {
    AttentionPartial running;
    for (std::size_t b = 0; b < blocks; ++b) {
      sequence_->mergePartial(running, out.data(), partials[b * heads + hh], &outs[(b * heads + hh) * d], d);
    }
    sequence_->finishHead(out.data(), running, c.attentionOutputGate ? q + hh * perHead + d : nullptr, d,
                          attended + hh * d);
  }
}

// Causal attention of a block of query tokens: work items are (key-value head, block of
// queries), each walking the key blocks its queries see, so that a key block is read once for
// every query head of its group and every query of the block while it is in cache.
void TextModel::attendMany(const Layer& layer, const SequenceState::Attention& cache, std::size_t position,
                           const float* q, std::size_t tokens, float* attended) const {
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
  pool_->parallelFor(queryBlocks * kvHeads, [&](std::size_t item) {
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
  });
}

void TextModel::deltaNet(const Layer& layer, SequenceState::DeltaNet& cache, const PreparedInput& in,
                         std::size_t tokens, float* out, Scratch& scratch) const {
  const auto& c = config_;
  const std::size_t channels = c.convDim();
  const std::size_t kernel = c.convKernel;
  const std::size_t keyHeads = c.linearKeyHeads;
  const std::size_t valueHeads = c.linearValueHeads;
  const std::size_t dk = c.linearKeyHeadDim;
  const std::size_t dv = c.linearValueHeadDim;
  const std::size_t keyDim = c.linearKeyDim();
  auto& mixed = sized(scratch.mixed, tokens * channels);
  auto& convolved = sized(scratch.convolved, tokens * channels);
  auto& z = sized(scratch.z, tokens * valueHeads * dv);
  auto& b = sized(scratch.b, tokens * valueHeads);
  auto& a = sized(scratch.a, tokens * valueHeads);
  // The causal depthwise convolution over [history, this step's inputs], then SiLU, runs on each
  // piece of channels as soon as its projection rows are done (channels are independent); the
  // history keeps the last kernel - 1 inputs.
  const std::size_t history = kernel - 1;
  const auto convolve = [&](std::size_t projection, std::size_t begin, std::size_t end) {
    if (projection != 0) return;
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
  project({{&layer.qkv, mixed.data()}, {&layer.z, z.data()}, {&layer.b, b.data()}, {&layer.a, a.data()}}, in,
          convolve);

  // The delta rule, token by token. A value column of the state evolves on its own (its decay,
  // read and write use only that column), so work items are (value head, block of columns):
  //   m = S^T k,  p = S^T q,  delta = beta (v - alpha m),
  //   o = S'^T q = alpha p + (k . q) delta,  S' = alpha S + k delta^T,
  // and the pass that writes S' also reads the next token's m and p from it: one pass over the
  // state per token. In prefill an item copies its columns to a contiguous block that stays in
  // the first-level cache for the whole prompt. Each item normalises its head's query and key
  // itself. One token's items span whole heads, so they also apply the gated norm; prefill's
  // split heads further and leave it to a pass of its own.
  auto& attended = sized(scratch.attended, tokens * valueHeads * dv);
  const std::size_t ratio = valueHeads / keyHeads;
  const float queryScale = 1.0f / std::sqrt(static_cast<float>(dk));
  // Prefill: about eight items per thread, of at least 16 columns.
  const std::size_t columnBlocks =
      tokens == 1 ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(dv / 16, 8 * pool_->size() / valueHeads));
  const std::size_t columns = (dv + columnBlocks - 1) / columnBlocks;
  const auto gatedNorm = [&](std::size_t t, std::size_t j) {
    sequence_->gatedRmsNorm(&attended[(t * valueHeads + j) * dv], layer.gatedNorm.data(), &z[(t * valueHeads + j) * dv],
                            dv, c.rmsNormEps);
  };
  const auto recur = [&](std::size_t item) {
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
  };
  pool_->parallelFor(valueHeads * columnBlocks, recur);
  if (columnBlocks > 1) {
    forRows(tokens, 8, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        for (std::size_t j = 0; j < valueHeads; ++j) gatedNorm(t, j);
      }
    });
  }
  auto& attendedIn = scratch.mixerIn;
  attendedIn.assign(attended.data(), tokens, valueHeads * dv);
  project(layer.out, attendedIn, out);
}

}  // namespace murmly::lm
