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
  std::vector<float> conv;        // [convDim][convKernel], the last tap is the current input
  std::vector<float> dtBias;      // [valueHeads]
  std::vector<float> negativeA;   // [valueHeads]: -exp(A_log)
  std::vector<float> gatedNorm;   // [valueHeadDim]
};

namespace {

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

void rmsNorm(const float* x, const float* weight, std::size_t n, double eps, float* out) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  const float scale = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float softplus(float x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f); }

// NeoX-style rotation of the first `rotary` dims of one head at `position`.
void rope(float* head, std::size_t rotary, const std::vector<double>& inverseFrequencies, std::size_t position) {
  const std::size_t half = rotary / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double angle = static_cast<double>(position) * inverseFrequencies[i];
    const auto c = static_cast<float>(std::cos(angle));
    const auto s = static_cast<float>(std::sin(angle));
    const float x1 = head[i];
    const float x2 = head[i + half];
    head[i] = x1 * c - x2 * s;
    head[i + half] = x2 * c + x1 * s;
  }
}

}  // namespace

TextModel::TextModel() = default;
TextModel::~TextModel() = default;

std::size_t TextModel::threadCount() const { return pool_->size(); }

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
      layer.conv = weights.dense(a + "conv1d.weight", {c.convDim(), c.convKernel, 1});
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

void TextModel::project(std::initializer_list<Projection> projections, const PreparedInput& x) const {
  // Whole 16-row blocks, several per thread so that threads slowed by other work even out.
  const std::size_t threads = pool_->size();
  std::size_t totalRows = 0;
  for (const auto& p : projections) totalRows += p.w->rows;
  std::size_t chunk = (totalRows + 8 * threads - 1) / (8 * threads);
  chunk = std::max<std::size_t>(16, (chunk + 15) / 16 * 16);
  struct Piece {
    const Projection* projection;
    std::size_t begin, end;
  };
  std::vector<Piece> pieces;
  for (const auto& p : projections) {
    for (std::size_t begin = 0; begin < p.w->rows; begin += chunk) {
      pieces.push_back({&p, begin, std::min(p.w->rows, begin + chunk)});
    }
  }
  const auto& kernels = *kernels_;
  pool_->parallelFor(pieces.size(), [&](std::size_t i) {
    const auto& piece = pieces[i];
    const auto& w = *piece.projection->w;
    if (x.integer) {
      if (!w.packed) throw std::logic_error("an integer product needs a packed matrix");
      if (x.tokens == 1) {
        kernels.packedMatVec(*w.packed, x.quantized, piece.projection->y, piece.begin, piece.end);
      } else {
        kernels.packedMatMul(*w.packed, x.quantized, piece.projection->y, w.rows, piece.begin, piece.end);
      }
    } else if (x.tokens == 1) {
      kernels.matVec(w, x, piece.projection->y, piece.begin, piece.end);
    } else {
      kernels.matMul(w, x, piece.projection->y, w.rows, piece.begin, piece.end);
    }
  });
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
  for (std::size_t t = 0; t < n; ++t) dequantizeRow(embedding_, static_cast<std::size_t>(tokens[t]), x.data() + t * h);
  std::vector<float> normed(n * h);
  std::vector<float> mixed(n * h);
  std::vector<float> gate(n * c.intermediateSize);
  std::vector<float> up(n * c.intermediateSize);
  PreparedInput in(integer_);
  if (layerOutputs) layerOutputs->clear();

  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const auto& layer = layers_[l];
    for (std::size_t t = 0; t < n; ++t) rmsNorm(&x[t * h], layer.inputNorm.data(), h, c.rmsNormEps, &normed[t * h]);
    in.assign(normed.data(), n, h);
    if (layer.kind == LayerKind::fullAttention) {
      attention(layer, state.attention[l], state.position, in, n, mixed.data());
    } else {
      deltaNet(layer, state.deltaNet[l], in, n, mixed.data());
    }
    for (std::size_t i = 0; i < n * h; ++i) x[i] += mixed[i];

    for (std::size_t t = 0; t < n; ++t) rmsNorm(&x[t * h], layer.postNorm.data(), h, c.rmsNormEps, &normed[t * h]);
    in.assign(normed.data(), n, h);
    project({{&layer.gate, gate.data()}, {&layer.up, up.data()}}, in);
    for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = silu(gate[i]) * up[i];
    in.assign(gate.data(), n, c.intermediateSize);
    project(layer.down, in, mixed.data());
    for (std::size_t i = 0; i < n * h; ++i) x[i] += mixed[i];
    if (layerOutputs) layerOutputs->push_back(x);
  }
  state.position += n;

  std::vector<float> last(h);
  rmsNorm(&x[(n - 1) * h], finalNorm_.data(), h, c.rmsNormEps, last.data());
  in.assign(last.data(), 1, h);
  std::vector<float> logits(c.vocabSize);
  project(output_, in, logits.data());
  return logits;
}

void TextModel::attention(const Layer& layer, SequenceState::Attention& cache, std::size_t position,
                          const PreparedInput& in, std::size_t tokens, float* out) const {
  const auto& c = config_;
  const std::size_t heads = c.attentionHeads;
  const std::size_t kvHeads = c.keyValueHeads;
  const std::size_t d = c.headDim;
  const std::size_t qWidth = layer.q.rows;  // heads * d, doubled by the output gate
  const std::size_t perHead = qWidth / heads;
  std::vector<float> q(tokens * qWidth);
  std::vector<float> k(tokens * kvHeads * d);
  std::vector<float> v(tokens * kvHeads * d);
  project({{&layer.q, q.data()}, {&layer.k, k.data()}, {&layer.v, v.data()}}, in);

  std::vector<double> inverseFrequencies(c.rotaryDim / 2);
  for (std::size_t i = 0; i < inverseFrequencies.size(); ++i) {
    inverseFrequencies[i] = std::pow(c.ropeTheta, -2.0 * static_cast<double>(i) / static_cast<double>(c.rotaryDim));
  }
  for (std::size_t t = 0; t < tokens; ++t) {
    for (std::size_t hh = 0; hh < heads; ++hh) {
      float* head = &q[t * qWidth + hh * perHead];
      rmsNorm(head, layer.qNorm.data(), d, c.rmsNormEps, head);
      rope(head, c.rotaryDim, inverseFrequencies, position + t);
    }
    for (std::size_t j = 0; j < kvHeads; ++j) {
      float* head = &k[(t * kvHeads + j) * d];
      rmsNorm(head, layer.kNorm.data(), d, c.rmsNormEps, head);
      rope(head, c.rotaryDim, inverseFrequencies, position + t);
    }
  }
  cache.keys.insert(cache.keys.end(), k.begin(), k.end());
  cache.values.insert(cache.values.end(), v.begin(), v.end());

  std::vector<float> attended(tokens * heads * d);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::size_t group = heads / kvHeads;
  const auto attend = [&](std::size_t item) {
    const std::size_t t = item / heads;
    const std::size_t hh = item % heads;
    const std::size_t j = hh / group;
    const std::size_t length = position + t + 1;
    const float* query = &q[t * qWidth + hh * perHead];
    std::vector<float> scores(length);
    float best = -INFINITY;
    for (std::size_t s = 0; s < length; ++s) {
      const float* key = &cache.keys[(s * kvHeads + j) * d];
      float dot = 0;
      for (std::size_t i = 0; i < d; ++i) dot += query[i] * key[i];
      scores[s] = dot * scale;
      best = std::max(best, scores[s]);
    }
    float total = 0;
    for (auto& score : scores) {
      score = std::exp(score - best);
      total += score;
    }
    float* o = &attended[(t * heads + hh) * d];
    std::fill(o, o + d, 0.0f);
    for (std::size_t s = 0; s < length; ++s) {
      const float weight = scores[s] / total;
      const float* value = &cache.values[(s * kvHeads + j) * d];
      for (std::size_t i = 0; i < d; ++i) o[i] += weight * value[i];
    }
    if (c.attentionOutputGate) {
      const float* gate = query + d;
      for (std::size_t i = 0; i < d; ++i) o[i] *= sigmoid(gate[i]);
    }
  };
  // Short contexts are cheaper on this thread than a fork-join.
  if (tokens * heads * (position + tokens) * d < (std::size_t{1} << 18)) {
    for (std::size_t item = 0; item < tokens * heads; ++item) attend(item);
  } else {
    pool_->parallelFor(tokens * heads, attend);
  }
  PreparedInput attendedIn(integer_);
  attendedIn.assign(attended.data(), tokens, heads * d);
  project(layer.o, attendedIn, out);
}

void TextModel::deltaNet(const Layer& layer, SequenceState::DeltaNet& cache, const PreparedInput& in,
                         std::size_t tokens, float* out) const {
  const auto& c = config_;
  const std::size_t channels = c.convDim();
  const std::size_t kernel = c.convKernel;
  const std::size_t keyHeads = c.linearKeyHeads;
  const std::size_t valueHeads = c.linearValueHeads;
  const std::size_t dk = c.linearKeyHeadDim;
  const std::size_t dv = c.linearValueHeadDim;
  const std::size_t keyDim = c.linearKeyDim();
  std::vector<float> mixed(tokens * channels);
  std::vector<float> z(tokens * valueHeads * dv);
  std::vector<float> b(tokens * valueHeads);
  std::vector<float> a(tokens * valueHeads);
  project({{&layer.qkv, mixed.data()}, {&layer.z, z.data()}, {&layer.b, b.data()}, {&layer.a, a.data()}}, in);

  // Causal depthwise convolution over [history, this step's inputs], then SiLU; the history
  // keeps the last kernel - 1 inputs.
  std::vector<float> convolved(tokens * channels);
  const std::size_t history = kernel - 1;
  const std::size_t channelChunk = 256;
  const auto convolve = [&](std::size_t chunkIndex) {
    const std::size_t begin = chunkIndex * channelChunk;
    const std::size_t end = std::min(channels, begin + channelChunk);
    std::vector<float> window(history + tokens);
    for (std::size_t ch = begin; ch < end; ++ch) {
      for (std::size_t i = 0; i < history; ++i) window[i] = cache.conv[i * channels + ch];
      for (std::size_t t = 0; t < tokens; ++t) window[history + t] = mixed[t * channels + ch];
      const float* w = &layer.conv[ch * kernel];
      for (std::size_t t = 0; t < tokens; ++t) {
        float sum = 0;
        for (std::size_t k = 0; k < kernel; ++k) sum += w[k] * window[t + k];
        convolved[t * channels + ch] = silu(sum);
      }
      for (std::size_t i = 0; i < history; ++i) cache.conv[i * channels + ch] = window[tokens + i];
    }
  };
  // One token's convolution is a few thousand multiplications: not worth waking the pool for.
  const std::size_t channelChunks = (channels + channelChunk - 1) / channelChunk;
  if (tokens == 1) {
    for (std::size_t i = 0; i < channelChunks; ++i) convolve(i);
  } else {
    pool_->parallelFor(channelChunks, convolve);
  }

  // Per value head, token by token: decay, delta-rule update, read-out, gated norm.
  std::vector<float> attended(tokens * valueHeads * dv);
  const std::size_t ratio = valueHeads / keyHeads;
  const float queryScale = 1.0f / std::sqrt(static_cast<float>(dk));
  pool_->parallelFor(valueHeads, [&](std::size_t j) {
    const std::size_t kh = j / ratio;
    float* state = &cache.state[j * dk * dv];
    std::vector<float> q(dk), k(dk), m(dv), delta(dv);
    for (std::size_t t = 0; t < tokens; ++t) {
      const float* row = &convolved[t * channels];
      const float* qIn = row + kh * dk;
      const float* kIn = row + keyDim + kh * dk;
      const float* v = row + 2 * keyDim + j * dv;
      float qq = 0, kk = 0;
      for (std::size_t i = 0; i < dk; ++i) {
        qq += qIn[i] * qIn[i];
        kk += kIn[i] * kIn[i];
      }
      const float qNorm = queryScale / std::sqrt(qq + 1e-6f);
      const float kNorm = 1.0f / std::sqrt(kk + 1e-6f);
      for (std::size_t i = 0; i < dk; ++i) {
        q[i] = qIn[i] * qNorm;
        k[i] = kIn[i] * kNorm;
      }
      const float beta = sigmoid(b[t * valueHeads + j]);
      const float alpha = std::exp(layer.negativeA[j] * softplus(a[t * valueHeads + j] + layer.dtBias[j]));
      std::fill(m.begin(), m.end(), 0.0f);
      for (std::size_t i = 0; i < dk; ++i) {
        float* s = state + i * dv;
        const float ki = k[i];
        for (std::size_t e = 0; e < dv; ++e) {
          s[e] *= alpha;
          m[e] += s[e] * ki;
        }
      }
      for (std::size_t e = 0; e < dv; ++e) delta[e] = beta * (v[e] - m[e]);
      float* o = &attended[(t * valueHeads + j) * dv];
      std::fill(o, o + dv, 0.0f);
      for (std::size_t i = 0; i < dk; ++i) {
        float* s = state + i * dv;
        const float ki = k[i];
        const float qi = q[i];
        for (std::size_t e = 0; e < dv; ++e) {
          s[e] += ki * delta[e];
          o[e] += s[e] * qi;
        }
      }
      rmsNorm(o, layer.gatedNorm.data(), dv, c.rmsNormEps, o);
      const float* gate = &z[(t * valueHeads + j) * dv];
      for (std::size_t e = 0; e < dv; ++e) o[e] *= silu(gate[e]);
    }
  });
  PreparedInput attendedIn(integer_);
  attendedIn.assign(attended.data(), tokens, valueHeads * dv);
  project(layer.out, attendedIn, out);
}

}  // namespace murmly::lm
