/*
 * Opens a .nemo checkpoint, a plain tar holding a YAML config, a SentencePiece model and a zip of
 * PyTorch weights, and hands out its float tensors on request. NemoCheckpoint::open indexes the
 * tar, parses and checks the config, reads the vocabulary pieces, then walks the zip directory and
 * the pickled state dict to learn where each tensor's bytes lie. Those steps run in that order
 * because later ones check themselves against the config. Only locations are kept for the weights;
 * readFloats fetches a tensor's storage through the still-open descriptor and checks its CRC each
 * time. Input that breaks a check raises CheckpointError.
 */
#include "platform/speechengine/NemoCheckpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>

#include "platform/speechengine/CheckpointError.h"

namespace murmly {
namespace {

using nlohmann::json;

// These parts are read whole into memory, so their declared size is compared with this cap before
// the read allocates anything. The zip's central directory is held to the same limit.
constexpr std::uint64_t kMaxSmallMember = 64ull << 20;  // config, tokenizer, data.pkl

// Builds the value from the highest byte down, so the bytes 34 12 with width 2 give 0x1234. The
// width must not exceed 8, or the upper bytes are shifted out.
std::uint64_t readLittle(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// --- YAML: libyaml's events into a JSON tree of objects, arrays and scalar strings.

json yamlToJson(const std::string& text) {
  // The guard below is set up only after initialisation succeeds, and from then on it frees the
  // parser on every exit, including the throws inside the event loop.
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) throw CheckpointError("model_config.yaml: the YAML parser failed to start");
  struct Guard {
    yaml_parser_t* p;
    ~Guard() { yaml_parser_delete(p); }
  } guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<json> stack;
  // Grows and shrinks in step with `stack`. Sequences push an entry too, though they never use it,
  // so that both end events can pop the two vectors alike.
  std::vector<std::string> keys;  // per open mapping: the pending key, "\x01" when none
  json result;
  // Puts a finished value where the innermost open container expects it: as the root, as a list
  // item, as a pending key or as the value of that key. For "a: [1, 2]", "a" becomes the pending
  // key, "1" and "2" are appended to the open list, and the list's end event then places the whole
  // list under "a" and clears the key. A repeated key keeps its last value.
  auto place = [&](json value) {
    if (stack.empty()) {
      result = std::move(value);
    } else if (stack.back().is_array()) {
      stack.back().push_back(std::move(value));
    } else if (keys.back() == "\x01") {
      if (!value.is_string()) throw CheckpointError("model_config.yaml: a key is not a plain value");
      keys.back() = value.get<std::string>();
    } else {
      stack.back()[keys.back()] = std::move(value);
      keys.back() = "\x01";
    }
  };
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      const std::string problem = parser.problem ? parser.problem : "malformed";
      throw CheckpointError("model_config.yaml is not valid YAML: " + problem + " (line " +
                            std::to_string(parser.problem_mark.line + 1) + ")");
    }
    // The event owns the scalar's bytes, so they are copied into a std::string before this guard
    // frees them at the end of the iteration or on a throw.
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } eventGuard{&event};
    switch (event.type) {
      case YAML_STREAM_END_EVENT: done = true; break;
      case YAML_MAPPING_START_EVENT:
        // The test comes before the push, so at most 65 containers can be open at once. This
        // bounds the depth of the resulting tree, whatever the input.
        if (stack.size() > 64) throw CheckpointError("model_config.yaml nests too deeply");
        stack.push_back(json::object());
        keys.push_back("\x01");
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (stack.size() > 64) throw CheckpointError("model_config.yaml nests too deeply");
        stack.push_back(json::array());
        keys.push_back("\x01");
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: {
        // The container is detached from the stack before it is placed, because `place` looks at
        // the top of the stack to find the parent.
        json value = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        place(std::move(value));
        break;
      }
      case YAML_SCALAR_EVENT: {
        std::string scalar(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        // Only unquoted scalars can mean null: a bare ~ becomes null, while a quoted "~" stays a
        // string. Numbers and booleans also stay strings and are converted by the typed readers
        // below.
        const bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (plain && (scalar == "null" || scalar == "~" || scalar.empty())) place(nullptr);
        else place(std::move(scalar));
        break;
      }
      case YAML_ALIAS_EVENT: throw CheckpointError("model_config.yaml uses an alias");
      default: break;
    }
  }
  // Text without any node leaves this null, which parseNemoModelConfig refuses because it is not
  // an object.
  return result;
}

// Returns a pointer into `root`, valid only while that tree lives, or nullptr when a step is
// absent or not an object. A key explicitly set to null still gives a non-null pointer, so callers
// test is_null() separately.
const json* find(const json& root, std::initializer_list<const char*> path) {
  const json* node = &root;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::string dotted(std::initializer_list<const char*> path) {
  std::string name;
  for (const char* key : path) name += (name.empty() ? "" : ".") + std::string(key);
  return name;
}

// The fallback covers both an absent key and an explicit null. A list or mapping at the path is an
// error even when a fallback is given.
std::string text(const json& root, std::initializer_list<const char*> path, const char* fallback = nullptr) {
  const json* node = find(root, path);
  if (!node || node->is_null()) {
    if (fallback) return fallback;
    throw CheckpointError("model_config.yaml has no " + dotted(path));
  }
  if (!node->is_string()) throw CheckpointError("model_config.yaml: " + dotted(path) + " is not a value");
  return node->get<std::string>();
}

// The whole string must be consumed, so "12abc" and "1.5" are refused. The limit of one billion
// either way lets the callers narrow the result to int without loss.
long long integer(const std::string& name, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || v < -1'000'000'000 || v > 1'000'000'000) {
    throw CheckpointError("model_config.yaml: " + name + " is not a whole number: " + value);
  }
  return v;
}

int integer(const json& root, std::initializer_list<const char*> path) {
  return static_cast<int>(integer(dotted(path), text(root, path)));
}

double number(const json& root, std::initializer_list<const char*> path) {
  const auto value = text(root, path);
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || !std::isfinite(v)) {
    throw CheckpointError("model_config.yaml: " + dotted(path) + " is not a number: " + value);
  }
  return v;
}

// Quoting is not recorded in the tree, so "true" in quotes counts as true as well. A list or
// mapping turns into the empty string here and falls through to the error.
bool boolean(const json& root, std::initializer_list<const char*> path, bool fallback) {
  const json* node = find(root, path);
  if (!node || node->is_null()) return fallback;
  const auto value = node->is_string() ? node->get<std::string>() : std::string();
  if (value == "true" || value == "True") return true;
  if (value == "false" || value == "False") return false;
  throw CheckpointError("model_config.yaml: " + dotted(path) + " is not true or false");
}

std::vector<int> integers(const json& root, std::initializer_list<const char*> path) {
  const json* node = find(root, path);
  if (!node || !node->is_array()) throw CheckpointError("model_config.yaml has no list " + dotted(path));
  std::vector<int> values;
  for (const auto& item : *node) {
    if (!item.is_string()) throw CheckpointError("model_config.yaml: " + dotted(path) + " holds a non-number");
    values.push_back(static_cast<int>(integer(dotted(path), item.get<std::string>())));
  }
  return values;
}

[[noreturn]] void unsupported(const std::string& what, const std::string& found, const std::string& supported) {
  throw CheckpointError("This checkpoint's " + what + " is " + found + "; the speech engine runs " + supported);
}

// The engine supports fixed values for most settings, so this and the two helpers below turn a
// mismatch into an error that names both the found and the supported value.
void expectEqual(const std::string& what, long long found, long long supported) {
  if (found != supported) unsupported(what, std::to_string(found), std::to_string(supported));
}

void expectText(const std::string& what, const std::string& found, const std::string& supported) {
  if (found != supported) unsupported(what, found, supported);
}

// Decimal settings such as 0.025 are parsed from text, so they are compared with a small tolerance
// rather than bit for bit.
void expectNear(const std::string& what, double found, double supported) {
  if (std::abs(found - supported) > 1e-9) unsupported(what, std::to_string(found), std::to_string(supported));
}

// --- SentencePiece ModelProto (protobuf wire format).

struct Wire {
  // A cursor that moves `p` towards `end` and never owns the bytes. Each read checks the remaining
  // length first, so `p` stays at or before `end`.
  const unsigned char* p;
  const unsigned char* end;

  bool done() const { return p >= end; }
  // Each byte carries seven bits, lowest group first, and its high bit says that another follows.
  // The bytes AC 02 give 44 + (2 << 7) = 300. The loop takes at most ten bytes, which is enough
  // for 64 bits.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) throw CheckpointError("tokenizer.model ends inside a number");
      const auto b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw CheckpointError("tokenizer.model holds a number that is too long");
  }
  // Reads a length-prefixed field and returns a view into the underlying buffer, so the result
  // must not outlive it. The length is compared with the bytes left rather than added to `p`,
  // since a huge length could overflow the pointer.
  std::string_view bytes() {
    const auto length = varint();
    if (length > static_cast<std::uint64_t>(end - p)) throw CheckpointError("tokenizer.model: a field runs past its end");
    std::string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    p += length;
    return v;
  }
  // Steps over a field by its wire type so that unknown fields do not disturb the ones that
  // matter. Types 3, 4, 6 and 7 have no case and are refused.
  void skip(std::uint64_t wire) {
    switch (wire) {
      case 0: varint(); break;
      case 1: advance(8); break;
      case 2: bytes(); break;
      case 5: advance(4); break;
      default: throw CheckpointError("tokenizer.model is not a SentencePiece model");
    }
  }
  void advance(std::size_t n) {
    if (n > static_cast<std::size_t>(end - p)) throw CheckpointError("tokenizer.model ends inside a field");
    p += n;
  }
};

}  // namespace

// Collects the text of each entry in field 1 of the model, in file order, so that a piece's index
// in the result is its position in the model. Other fields are skipped.
std::vector<std::string> readSentencePiecePieces(const std::string& proto) {
  Wire wire{reinterpret_cast<const unsigned char*>(proto.data()),
            reinterpret_cast<const unsigned char*>(proto.data()) + proto.size()};
  std::vector<std::string> pieces;
  while (!wire.done()) {
    const auto key = wire.varint();
    // A protobuf key holds the field number above the lowest three bits and the wire type in them.
    // Field 1 with type 2 is therefore the key 0x0A: 10 >> 3 is 1 and 10 & 7 is 2.
    if (key >> 3 == 1 && (key & 7) == 2) {
      const auto body = wire.bytes();
      Wire piece{reinterpret_cast<const unsigned char*>(body.data()),
                 reinterpret_cast<const unsigned char*>(body.data()) + body.size()};
      // The optional tells a piece with empty text, which is accepted, from one with no text
      // field, which is an error.
      std::optional<std::string> text;
      while (!piece.done()) {
        const auto field = piece.varint();
        if (field >> 3 == 1 && (field & 7) == 2) text = std::string(piece.bytes());
        else piece.skip(field & 7);
      }
      if (!text) throw CheckpointError("tokenizer.model: piece " + std::to_string(pieces.size()) + " has no text");
      pieces.push_back(std::move(*text));
    } else {
      wire.skip(key & 7);
    }
  }
  if (pieces.empty()) throw CheckpointError("tokenizer.model holds no pieces");
  return pieces;
}

// Copies the settings later code needs and refuses a checkpoint whose architecture differs from
// `expected` or from the fixed values here. Failing at this point gives an error in terms of the
// setting, before any tensor is looked at.
NemoModelConfig parseNemoModelConfig(const std::string& yaml, const NemoArchitecture& expected) {
  const json root = yamlToJson(yaml);
  if (!root.is_object()) throw CheckpointError("model_config.yaml is not a mapping");
  NemoModelConfig c;
  expectEqual("sample rate", integer(root, {"preprocessor", "sample_rate"}), 16000);
  expectText("feature normalisation", text(root, {"preprocessor", "normalize"}), "per_feature");
  expectNear("analysis window", number(root, {"preprocessor", "window_size"}), 0.025);
  expectNear("hop", number(root, {"preprocessor", "window_stride"}), 0.01);
  expectText("window", text(root, {"preprocessor", "window"}, "hann"), "hann");
  expectEqual("FFT size", integer(root, {"preprocessor", "n_fft"}), 512);
  c.features = integer(root, {"preprocessor", "features"});
  expectEqual("mel feature count", c.features, 128);
  expectEqual("encoder input size", integer(root, {"encoder", "feat_in"}), c.features);

  c.layers = integer(root, {"encoder", "n_layers"});
  expectEqual("encoder layer count", c.layers, expected.layers);
  c.dModel = integer(root, {"encoder", "d_model"});
  expectEqual("encoder width (d_model)", c.dModel, expected.dModel);
  c.heads = integer(root, {"encoder", "n_heads"});
  expectEqual("attention head count", c.heads, expected.heads);
  c.convKernel = integer(root, {"encoder", "conv_kernel_size"});
  expectEqual("convolution kernel", c.convKernel, expected.convKernel);
  c.ffDim = integer(root, {"encoder", "ff_expansion_factor"}) * c.dModel;
  expectEqual("feed-forward expansion", integer(root, {"encoder", "ff_expansion_factor"}), 4);
  c.subsamplingChannels = integer(root, {"encoder", "subsampling_conv_channels"});
  if (c.subsamplingChannels < 1 || c.subsamplingChannels > 4096) {
    unsupported("subsampling channel count", std::to_string(c.subsamplingChannels), "1 to 4096");
  }
  expectText("subsampling", text(root, {"encoder", "subsampling"}), "dw_striding");
  expectEqual("subsampling factor", integer(root, {"encoder", "subsampling_factor"}), 8);
  expectText("attention", text(root, {"encoder", "self_attention_model"}), "rel_pos");
  expectText("convolution norm", text(root, {"encoder", "conv_norm_type"}, "batch_norm"), "batch_norm");
  // NeMo's own defaults apply when a key is absent: scaled input and biased linear layers.
  if (boolean(root, {"encoder", "xscaling"}, true)) unsupported("input scaling", "on", "it off");
  if (boolean(root, {"encoder", "use_bias"}, true)) unsupported("use of biases", "on", "layers without biases");
  // An absent key passes here, because the default is the supported setting. For scaling and
  // linear biases above it is the reverse: the config must say false explicitly.
  if (!boolean(root, {"encoder", "untie_biases"}, true)) unsupported("position biases", "tied", "untied ones");
  if (c.dModel % c.heads != 0 || c.dModel % 32 != 0) {
    unsupported("encoder width", std::to_string(c.dModel), "a multiple of 32 and of the head count");
  }

  c.vocabulary = integer(root, {"decoder", "vocab_size"});
  expectEqual("vocabulary size", c.vocabulary, expected.vocabulary);
  expectEqual("joint class count", integer(root, {"joint", "num_classes"}), c.vocabulary);
  c.predHidden = integer(root, {"decoder", "prednet", "pred_hidden"});
  c.predLayers = integer(root, {"decoder", "prednet", "pred_rnn_layers"});
  expectEqual("prediction network's LSTM layer count", c.predLayers, 2);
  if (!boolean(root, {"decoder", "blank_as_pad"}, true)) unsupported("blank", "a separate symbol", "blank as padding");
  c.jointHidden = integer(root, {"joint", "jointnet", "joint_hidden"});
  expectText("joint activation", text(root, {"joint", "jointnet", "activation"}), "relu");
  if (c.predHidden < 1 || c.predHidden > 8192 || c.jointHidden < 1 || c.jointHidden > 8192) {
    unsupported("decoder width", std::to_string(c.predHidden) + "/" + std::to_string(c.jointHidden), "1 to 8192");
  }
  // The decoding section takes precedence once it has the key at all. If its value is null or not
  // a list, `integers` throws instead of trying model_defaults.
  if (find(root, {"decoding", "durations"})) c.durations = integers(root, {"decoding", "durations"});
  else c.durations = integers(root, {"model_defaults", "tdt_durations"});
  if (c.durations != expected.durations) {
    std::string found;
    for (const int d : c.durations) found += (found.empty() ? "" : ",") + std::to_string(d);
    unsupported("TDT durations", "[" + found + "]", "[0,1,2,3,4]");
  }
  // The joint must have one extra output for each duration, so a list of five durations requires
  // num_extra_outputs to be 5.
  expectEqual("joint's extra outputs", integer(root, {"joint", "num_extra_outputs"}),
              static_cast<long long>(c.durations.size()));
  // Strips the archive prefix and any directories, so "nemo:abc_tokenizer.model" becomes
  // "abc_tokenizer.model", the form in which open looks for it among the tar members.
  auto model = text(root, {"tokenizer", "model_path"});
  if (model.starts_with("nemo:")) model = model.substr(5);
  c.tokenizerModel = std::filesystem::path(model).filename().string();
  return c;
}

NemoCheckpoint::~NemoCheckpoint() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NemoCheckpoint::readRange(std::uint64_t offset, std::uint64_t size) const {
  // Subtracting only after `offset` is known to be in range avoids a sum that could wrap around
  // for a very large size.
  if (offset > fileSize_ || size > fileSize_ - offset) {
    throw CheckpointError(path_.filename().string() + " is truncated");
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so reads do not
    // depend on one another. It may return fewer bytes than asked for, hence the loop. A result of
    // 0 means that the file ended before the requested range did.
    const auto n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw CheckpointError("Could not read " + path_.string() + ": " +
                            (n < 0 ? std::strerror(errno) : std::string("it is truncated")));
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The CRC covers the whole entry, so an entry has to be read in full even when only part of it is
// wanted.
std::string NemoCheckpoint::readEntry(const Entry& entry, const std::string& what) const {
  auto bytes = readRange(entry.offset, entry.size);
  const auto crc = ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  if (crc != entry.crc) {
    throw CheckpointError(path_.filename().string() + " is damaged: " + what + " does not match its checksum");
  }
  return bytes;
}

std::unique_ptr<NemoCheckpoint> NemoCheckpoint::open(const std::filesystem::path& path,
                                                     const NemoArchitecture& expected) {
  // Owned from the start, so that a throw in a later step runs the destructor, which closes the
  // descriptor once it has been opened.
  std::unique_ptr<NemoCheckpoint> c(new NemoCheckpoint);
  c->path_ = path;
  const auto name = path.filename().string();
  c->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (c->fd_ < 0) throw CheckpointError("Could not open " + path.string() + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(c->fd_, &info) != 0) throw CheckpointError("Could not read " + path.string());
  c->fileSize_ = static_cast<std::uint64_t>(info.st_size);

  // The tar's members.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> members;
  std::string longName;
  // Visits one 512-byte header at a time until an all-zero block marks the end. An archive without
  // that block runs into the size check and counts as truncated.
  for (std::uint64_t at = 0;;) {
    if (at + 512 > c->fileSize_) throw CheckpointError(name + " is truncated or not a .nemo archive");
    const auto header = c->readRange(at, 512);
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (at == 0 && h[0] == 0x1f && h[1] == 0x8b) throw CheckpointError(name + " is compressed; a .nemo is a plain tar");
    if (std::all_of(header.begin(), header.end(), [](char ch) { return ch == 0; })) break;
    unsigned checksum = 0;
    // By the tar format the checksum is taken with its own eight bytes, 148 to 155, counted as
    // spaces.
    for (int i = 0; i < 512; ++i) checksum += (i >= 148 && i < 156) ? ' ' : h[i];
    // A tar text field that fills its full width has no terminating NUL, so the length has to be
    // bounded.
    const auto field = [&](int from, int length) {
      return std::string(header.data() + from, strnlen(header.data() + from, static_cast<std::size_t>(length)));
    };
    const auto octal = [&](int from, int length) -> std::uint64_t {
      if (h[from] & 0x80) {  // base-256 (GNU), for members of 8 GiB and more
        std::uint64_t v = 0;
        for (int i = from + 1; i < from + length; ++i) v = (v << 8) | h[i];
        return v;
      }
      std::uint64_t v = 0;
      for (int i = from; i < from + length && h[i]; ++i) {
        if (h[i] == ' ') continue;
        if (h[i] < '0' || h[i] > '7') throw CheckpointError(name + " has a damaged tar header");
        v = v * 8 + (h[i] - '0');
      }
      return v;
    };
    if (octal(148, 8) != checksum) throw CheckpointError(name + " has a damaged tar header");
    const auto size = octal(124, 12);
    const char type = static_cast<char>(h[156]);
    const auto dataAt = at + 512;
    // The first comparison keeps the sum in the second from wrapping around.
    if (size > c->fileSize_ || dataAt + size > c->fileSize_) throw CheckpointError(name + " is truncated");
    std::string member = field(0, 100);
    if (std::memcmp(header.data() + 257, "ustar", 5) == 0 && h[345]) member = field(345, 155) + "/" + member;
    // An 'L' entry's data is the name of the entry after it, used when a name does not fit into
    // the header's 100 bytes. The resize drops the terminating NUL.
    if (type == 'L') {
      if (size > 4096) throw CheckpointError(name + " has a member name that is too long");
      longName = c->readRange(dataAt, size);
      longName.resize(strnlen(longName.data(), longName.size()));
    } else {
      // The exchange also empties longName, so the long name applies to this one member only.
      if (!longName.empty()) member = std::exchange(longName, {});
      while (member.starts_with("./")) member = member.substr(2);
      // Only regular files are indexed, and if a name occurs twice the later one wins.
      if (type == '0' || type == '\0') members[member] = {dataAt, size};
    }
    // Data is padded to whole 512-byte blocks: for 700 bytes, (700 + 511) / 512 is 2, so the next
    // header lies 1024 bytes on. Empty members add nothing.
    at = dataAt + (size + 511) / 512 * 512;
  }
  auto member = [&](const std::string& wanted) {
    const auto it = members.find(wanted);
    if (it == members.end()) throw CheckpointError(name + " holds no " + wanted);
    return it->second;
  };
  const auto [configAt, configSize] = member("model_config.yaml");
  if (configSize > kMaxSmallMember) throw CheckpointError(name + ": model_config.yaml is too large");
  c->config_ = parseNemoModelConfig(c->readRange(configAt, configSize), expected);

  // The name given in the config is tried first. Otherwise the first member in name order that
  // ends in "tokenizer.model" is taken.
  auto tokenizer = members.find(c->config_.tokenizerModel);
  if (tokenizer == members.end()) {
    tokenizer = std::find_if(members.begin(), members.end(),
                             [](const auto& m) { return m.first.ends_with("tokenizer.model"); });
  }
  if (tokenizer == members.end()) throw CheckpointError(name + " holds no tokenizer.model");
  if (tokenizer->second.second > kMaxSmallMember) throw CheckpointError(name + ": tokenizer.model is too large");
  c->pieces_ = readSentencePiecePieces(c->readRange(tokenizer->second.first, tokenizer->second.second));
  if (static_cast<int>(c->pieces_.size()) != c->config_.vocabulary) {
    throw CheckpointError(name + ": tokenizer.model holds " + std::to_string(c->pieces_.size()) +
                          " pieces, the model " + std::to_string(c->config_.vocabulary));
  }

  // The zip's central directory.
  const auto [zipAt, zipSize] = member("model_weights.ckpt");
  const std::string ckpt = "model_weights.ckpt";
  if (zipSize < 22) throw CheckpointError(name + ": " + ckpt + " is not a zip archive");
  // The end record is 22 bytes plus a comment of up to 65535, which makes 65557. The extra 20
  // bytes make room for the zip64 locator directly before it.
  const auto tailSize = std::min<std::uint64_t>(zipSize, 65557 + 20);
  const auto tail = c->readRange(zipAt + zipSize - tailSize, tailSize);
  std::size_t eocd = std::string::npos;
  // Searches backwards from the last position where a 22-byte record still fits, so the signature
  // nearest the end is used.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) == 0) { eocd = i; break; }
  }
  if (eocd == std::string::npos) throw CheckpointError(name + ": " + ckpt + " is truncated or not a zip archive");
  const auto* e = reinterpret_cast<const unsigned char*>(tail.data() + eocd);
  std::uint64_t count = readLittle(e + 10, 2);
  std::uint64_t directorySize = readLittle(e + 12, 4);
  std::uint64_t directoryAt = readLittle(e + 16, 4);
  // All bits set in the short fields mean that the real numbers are in the zip64 record. The
  // locator gives that record's offset, counted from the start of the zip and not of the .nemo
  // file, as are the other offsets in the zip.
  if ((count == 0xFFFF || directoryAt == 0xFFFFFFFF) && eocd >= 20 &&
      std::memcmp(tail.data() + eocd - 20, "PK\x06\x07", 4) == 0) {
    const auto locatorAt = readLittle(reinterpret_cast<const unsigned char*>(tail.data() + eocd - 20 + 8), 8);
    const auto record = c->readRange(zipAt + std::min(locatorAt, zipSize), 56);
    const auto* r = reinterpret_cast<const unsigned char*>(record.data());
    if (std::memcmp(r, "PK\x06\x06", 4) != 0) throw CheckpointError(name + ": " + ckpt + " has a damaged zip64 record");
    count = readLittle(r + 32, 8);
    directorySize = readLittle(r + 40, 8);
    directoryAt = readLittle(r + 48, 8);
  }
  if (directoryAt > zipSize || directorySize > zipSize - directoryAt || directorySize > kMaxSmallMember) {
    throw CheckpointError(name + ": " + ckpt + " is truncated");
  }
  const auto directory = c->readRange(zipAt + directoryAt, directorySize);
  std::map<std::string, Entry> entries;
  std::string prefix;
  // A count larger than the directory really holds does no harm beyond an error, because each
  // round first checks that another 46-byte header fits.
  for (std::size_t at = 0, i = 0; i < count; ++i) {
    if (at + 46 > directory.size()) throw CheckpointError(name + ": " + ckpt + " has a damaged zip directory");
    const auto* d = reinterpret_cast<const unsigned char*>(directory.data() + at);
    if (std::memcmp(d, "PK\x01\x02", 4) != 0) throw CheckpointError(name + ": " + ckpt + " has a damaged zip directory");
    const auto method = readLittle(d + 10, 2);
    Entry entry;
    entry.crc = static_cast<std::uint32_t>(readLittle(d + 16, 4));
    std::uint64_t compressed = readLittle(d + 20, 4);
    std::uint64_t size = readLittle(d + 24, 4);
    const auto nameLength = readLittle(d + 28, 2);
    const auto extraLength = readLittle(d + 30, 2);
    const auto commentLength = readLittle(d + 32, 2);
    std::uint64_t local = readLittle(d + 42, 4);
    if (at + 46 + nameLength + extraLength + commentLength > directory.size()) {
      throw CheckpointError(name + ": " + ckpt + " has a damaged zip directory");
    }
    std::string entryName(directory.data() + at + 46, nameLength);
    // zip64 sizes and offset, in this order, for the fields that overflowed.
    for (std::size_t x = at + 46 + nameLength; x + 4 <= at + 46 + nameLength + extraLength;) {
      const auto* f = reinterpret_cast<const unsigned char*>(directory.data() + x);
      const auto id = readLittle(f, 2);
      const auto length = readLittle(f + 2, 2);
      if (x + 4 + length > at + 46 + nameLength + extraLength) break;
      if (id == 1) {
        std::size_t p = 0;
        // The extra field holds 64-bit values only for the fields that overflowed, packed without
        // gaps. If only `local` is 0xFFFFFFFF, the first two calls consume nothing and the third
        // reads the first eight bytes. Changing the order of the calls would assign values to the
        // wrong fields.
        auto next = [&](std::uint64_t& v) {
          if (v == 0xFFFFFFFF && p + 8 <= length) { v = readLittle(f + 4 + p, 8); p += 8; }
        };
        next(size);
        next(compressed);
        next(local);
      }
      x += 4 + length;
    }
    at += 46 + nameLength + extraLength + commentLength;
    // Tensor bytes are read straight from the file by offset, with no inflate step, so entries
    // must be stored uncompressed.
    if (method != 0 || compressed != size) {
      throw CheckpointError(name + ": " + ckpt + " entry " + entryName + " is compressed; a checkpoint stores them");
    }
    if (local > zipSize || local + 30 > zipSize) throw CheckpointError(name + ": " + ckpt + " is truncated");
    const auto localHeader = c->readRange(zipAt + local, 30);
    const auto* l = reinterpret_cast<const unsigned char*>(localHeader.data());
    if (std::memcmp(l, "PK\x03\x04", 4) != 0) throw CheckpointError(name + ": " + ckpt + " has a damaged zip entry");
    // The name and extra lengths come from the local header, since its extra field may differ in
    // length from the directory's. With a 20-byte name and a 14-byte extra field, the data starts
    // 64 bytes after the header's start.
    const auto dataAt = local + 30 + readLittle(l + 26, 2) + readLittle(l + 28, 2);
    if (dataAt > zipSize || size > zipSize - dataAt) throw CheckpointError(name + ": " + ckpt + " is truncated");
    // Stored relative to the whole .nemo file, which is what readRange expects.
    entry.offset = zipAt + dataAt;
    entry.size = size;
    // Cuts off the eight characters of "data.pkl" and keeps the slash, so "archive/data.pkl" gives
    // "archive/". The storages are then looked up as "archive/data/" plus their key.
    if (entryName.ends_with("/data.pkl")) prefix = entryName.substr(0, entryName.size() - 8);
    entries[entryName] = entry;
  }
  if (prefix.empty()) throw CheckpointError(name + ": " + ckpt + " holds no data.pkl");
  const auto& pickleEntry = entries[prefix + "data.pkl"];
  if (pickleEntry.size > kMaxSmallMember) throw CheckpointError(name + ": data.pkl is too large");
  const auto pickle = c->readEntry(pickleEntry, "data.pkl");
  const auto parsed =
      readTorchStateDict({reinterpret_cast<const std::uint8_t*>(pickle.data()), pickle.size()});
  for (const auto& tensor : parsed) {
    const auto it = entries.find(prefix + "data/" + tensor.storageKey);
    if (it == entries.end()) throw CheckpointError(name + ": the storage of " + tensor.name + " is missing");
    const auto elementSize = tensor.elementSize();
    // The division rules out a product that overflows before the exact comparison is made. A
    // storage of 1000 float32 elements must be exactly 4000 bytes.
    if (tensor.storageElements > it->second.size / elementSize || it->second.size != tensor.storageElements * elementSize) {
      throw CheckpointError(name + ": the storage of " + tensor.name + " has the wrong size");
    }
    // readFloats copies without bounds checks of its own and relies on this one. With 100 elements
    // in the storage and 40 in the tensor, the offset may be at most 60. The count is tested first
    // so that the subtraction cannot wrap.
    if (!tensor.isContiguous() || tensor.elementCount() > tensor.storageElements ||
        tensor.offset > tensor.storageElements - tensor.elementCount()) {
      throw CheckpointError(name + ": " + tensor.name + " does not lie within its storage");
    }
    // Tensors may share a storage; they then write the same entry under the same key and differ
    // only in their offset and shape.
    c->storages_[tensor.storageKey] = it->second;
    c->tensors_[tensor.name] = tensor;
  }
  return c;
}

// Returns a fresh copy of one tensor. The shape must match exactly, rank included, so [512] does
// not pass for [512,1].
std::vector<float> NemoCheckpoint::readFloats(const std::string& name, const std::vector<std::size_t>& shape) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) throw CheckpointError(path_.filename().string() + " holds no tensor " + name);
  const auto& tensor = it->second;
  if (tensor.type != PickledTensor::Type::float32) throw CheckpointError(name + " is not a float32 tensor");
  if (std::vector<std::uint64_t>(shape.begin(), shape.end()) != tensor.shape) {
    std::string found, wanted;
    for (const auto d : tensor.shape) found += (found.empty() ? "" : ",") + std::to_string(d);
    for (const auto d : shape) wanted += (wanted.empty() ? "" : ",") + std::to_string(d);
    throw CheckpointError(name + " has the shape [" + found + "], the model needs [" + wanted + "]");
  }
  // Reads and checks the entire storage even if the tensor is a small slice of it. Nothing is
  // cached, so tensors that share a storage each read it again.
  const auto bytes = readEntry(storages_.at(tensor.storageKey), "the storage of " + name);
  std::vector<float> values(static_cast<std::size_t>(tensor.elementCount()));
  // The offset counts elements, so it is multiplied by the four bytes of a float32. The bytes are
  // copied as they lie in the file, without any swapping.
  std::memcpy(values.data(), bytes.data() + tensor.offset * 4, values.size() * 4);
  return values;
}

}  // namespace murmly
