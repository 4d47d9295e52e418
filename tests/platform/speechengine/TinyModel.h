#pragma once

// Shared helpers of the speech-engine tests: the tiny random model (generated once per test
// run by the reference tools), test inputs, the reference's dumps, and a safetensors writer
// for damaged files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/compute/SafetensorsFile.h"
#include "platform/speechengine/Encoder.h"
#include "platform/speechengine/ModelSet.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly::testing {

inline const char* kPython = "/usr/bin/python3";

inline std::filesystem::path referenceScript(const char* name) {
  return std::filesystem::path(MURMLY_SOURCE_DIR) / "tests" / "reference" / name;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::vector<char> readFile(const std::filesystem::path& path);

// A tiny model (seed 1) made by the generator with `options`. ctest runs every test in a process
// of its own, so the model is kept in the test binary's build folder under a name made from the
// generator's text and the options: made once, remade when the generator changes. Each process
// generates into a private folder and renames it into place, so processes starting together
// never see half a model.
inline std::filesystem::path generatedTinyModel(const std::string& options) {
  const auto script = referenceScript("make_tiny_model.py");
  const auto text = readFile(script);
  const auto key = std::hash<std::string>{}(std::string(text.begin(), text.end()) + "|" + options);
  std::ostringstream name;
  name << "tiny-model-" << std::hex << key;
  const std::filesystem::path buildFolder(MURMLY_TEST_BINARY_DIR);
  const auto target = buildFolder / name.str();
  if (std::filesystem::exists(target / "parakeet_vocab.json")) return target;
  const auto staging = buildFolder / (name.str() + ".staging-" + std::to_string(::getpid()));
  std::filesystem::remove_all(staging);
  const auto command = std::string(kPython) + " " + quoted(script) + " --out " + quoted(staging) + " " + options;
  if (run(command) != 0) {
    ADD_FAILURE() << "could not generate the tiny model: " << command;
    return target;
  }
  std::error_code error;
  std::filesystem::rename(staging, target, error);
  if (error) std::filesystem::remove_all(staging);  // another process was first
  return target;
}

// The tiny random model.
inline const std::filesystem::path& tinyModelFolder() {
  static const std::filesystem::path folder = generatedTinyModel("--seed 1");
  return folder;
}

// The tiny model with the decisive joint (make_tiny_model.py --decisive): the same weights
// except the joint, which leaves to the encoder only whether a frame sounds, so that the
// quantised encoders' tokens compare exactly.
inline const std::filesystem::path& decisiveTinyModelFolder() {
  static const std::filesystem::path folder = generatedTinyModel("--seed 1 --decisive");
  return folder;
}

inline std::vector<char> readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
  writeFile(path, values.data(), values.size() * sizeof(float));
}

inline std::vector<float> readFloats(const std::filesystem::path& path) {
  const auto bytes = readFile(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Test inputs at 16 kHz.
// quietNoise5 and quietNoise6: white noise at 1e-5 and 1e-6 (about -100 and -120 dBFS), where
// the per-feature deviations are tiny and normalisation magnifies any rounding of the log-mel;
// dcOffset: a constant 0.05 with noise at 1e-5 on it, as a biased microphone gives.
enum class InputKind { silence, tone, noise, speech, quietNoise5, quietNoise6, dcOffset };

inline const char* toString(InputKind kind) {
  switch (kind) {
    case InputKind::silence: return "silence";
    case InputKind::tone: return "tone440";
    case InputKind::noise: return "noise";
    case InputKind::speech: return "speech";
    case InputKind::quietNoise5: return "noise1e5";
    case InputKind::quietNoise6: return "noise1e6";
    case InputKind::dcOffset: return "dcOffset";
  }
  return "?";
}

// An espeak-ng utterance resampled to 16 kHz, or empty when espeak-ng or sox is missing.
inline const std::vector<float>& spokenSentence() {
  static const std::vector<float> samples = [] {
    std::vector<float> result;
    if (run("command -v espeak-ng") != 0 || run("command -v sox") != 0) return result;
    TemporaryDirectory directory;
    const auto wav = directory / "speech.wav";
    const auto raw = directory / "speech.f32";
    if (run("espeak-ng -w " + quoted(wav) +
            " 'The quick brown fox jumps over the lazy dog while we talk about the weather.'") != 0 ||
        run("sox " + quoted(wav) + " -r 16000 -c 1 -b 32 -e floating-point -t raw " + quoted(raw)) != 0) {
      return result;
    }
    return readFloats(raw);
  }();
  return samples;
}

inline std::vector<float> makeInput(InputKind kind, std::size_t count) {
  std::vector<float> samples(count, 0.0f);
  switch (kind) {
    case InputKind::silence: break;
    case InputKind::tone:
      for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                        static_cast<double>(i) / 16000.0));
      }
      break;
    case InputKind::noise: {
      std::mt19937 generator(7);
      std::normal_distribution<float> normal(0.0f, 0.1f);
      for (auto& sample : samples) sample = normal(generator);
      break;
    }
    case InputKind::quietNoise5:
    case InputKind::quietNoise6:
    case InputKind::dcOffset: {
      std::mt19937 generator(11);
      std::normal_distribution<float> normal(0.0f, kind == InputKind::quietNoise6 ? 1e-6f : 1e-5f);
      const float offset = kind == InputKind::dcOffset ? 0.05f : 0.0f;
      for (auto& sample : samples) sample = offset + normal(generator);
      break;
    }
    case InputKind::speech: {
      const auto& sentence = spokenSentence();
      // The sentence repeated with a short pause, cut to length.
      const std::size_t period = sentence.size() + 4000;
      for (std::size_t i = 0; i < count && !sentence.empty(); ++i) {
        const std::size_t at = i % period;
        samples[i] = at < sentence.size() ? sentence[at] : 0.0f;
      }
      break;
    }
  }
  return samples;
}

// A tensor the reference dumped.
struct DumpedTensor {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

// One window of the reference's chunked path, in samples and global encoder frames.
struct ReferenceChunk {
  std::size_t windowStart = 0, windowEnd = 0, chunkStart = 0, firstFrame = 0, frames = 0;
};

// What the reference computed for one input and encoder.
struct ReferenceResult {
  std::map<std::string, DumpedTensor> tensors;
  std::vector<std::size_t> tokens;
  std::vector<std::size_t> tokenFrames;
  std::string text;
  bool chunked = false;
  std::vector<ReferenceChunk> chunks;  // when chunked
  std::size_t melFrames = 0, validMelFrames = 0, encoderFrames = 0;
  double minLabelMargin = INFINITY;  // smallest gap between the best and second logit, if given
  double minDurationMargin = INFINITY;
  double minBlankMargin = INFINITY;  // smallest |blank - best token| logit
  double minTokenMargin = INFINITY;  // smallest lead of an emitted token over the next token
};

// Whether the loaded encoder's attention runs in bf16 (the quantised encoders on processors with
// the bf16 dot product), which the reference then computes too.
inline bool usesBf16Attention(const ModelSet& models) {
  const auto* encoder = dynamic_cast<const Encoder*>(&models.encoder());
  return encoder != nullptr && encoder->attentionScores() == AttentionScores::Bfloat16;
}

// The reference on `model`'s `encoder` artifact, its attention in bf16 where asked
// (usesBf16Attention).
inline ReferenceResult runReference(const std::filesystem::path& model, const std::string& encoder,
                                    const std::vector<float>& samples, bool bf16Attention = false) {
  TemporaryDirectory directory;
  const auto audio = directory / "input.f32";
  writeFloats(audio, samples);
  const auto dump = directory / "dump";
  const auto command = std::string(kPython) + " " + quoted(referenceScript("parakeet_reference.py")) +
                       " --model " + quoted(model) + " --encoder " + encoder + " --audio " +
                       quoted(audio) + " --dump " + quoted(dump) +
                       (bf16Attention ? " --attention bf16" : "");
  ReferenceResult result;
  if (run(command) != 0) {
    ADD_FAILURE() << "reference failed: " << command;
    return result;
  }
  const auto bytes = readFile(dump / "manifest.json");
  const auto manifest = nlohmann::json::parse(bytes.begin(), bytes.end());
  for (const auto& [name, entry] : manifest.at("tensors").items()) {
    DumpedTensor tensor;
    tensor.shape = entry.at("shape").get<std::vector<std::size_t>>();
    tensor.values = readFloats(dump / entry.at("file").get<std::string>());
    result.tensors.emplace(name, std::move(tensor));
  }
  result.tokens = manifest.at("tokens").get<std::vector<std::size_t>>();
  result.tokenFrames = manifest.at("token_frames").get<std::vector<std::size_t>>();
  result.text = manifest.at("text").get<std::string>();
  result.chunked = manifest.at("chunked").get<bool>();
  for (const auto& entry : manifest.value("chunks", nlohmann::json::array())) {
    result.chunks.push_back({entry.at("window_start").get<std::size_t>(), entry.at("window_end").get<std::size_t>(),
                             entry.at("chunk_start").get<std::size_t>(), entry.at("first_frame").get<std::size_t>(),
                             entry.at("frames").get<std::size_t>()});
  }
  result.melFrames = manifest.at("mel_frames").get<std::size_t>();
  result.validMelFrames = manifest.at("valid_mel_frames").get<std::size_t>();
  result.encoderFrames = manifest.at("encoder_frames").get<std::size_t>();
  const auto margin = [&](const char* key, double& into) {
    if (manifest.contains(key) && manifest[key].is_number()) into = manifest[key].get<double>();
  };
  margin("min_label_margin", result.minLabelMargin);
  margin("min_duration_margin", result.minDurationMargin);
  margin("min_blank_margin", result.minBlankMargin);
  margin("min_token_margin", result.minTokenMargin);
  return result;
}

// The largest |a - b| divided by the largest |b| (1 when b is all zero).
inline double relativeMaxError(const std::vector<float>& actual, const std::vector<float>& expected) {
  double error = 0, scale = 0;
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    error = std::max(error, std::abs(static_cast<double>(actual[i]) - expected[i]));
    scale = std::max(scale, std::abs(static_cast<double>(expected[i])));
  }
  return error / (scale > 0 ? scale : 1.0);
}

inline double maxAbsError(const std::vector<float>& actual, const std::vector<float>& expected) {
  double error = 0;
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    error = std::max(error, std::abs(static_cast<double>(actual[i]) - expected[i]));
  }
  return error;
}

// A tensor to write with writeSafetensors.
struct RawTensor {
  std::string dtype = "F32";
  std::vector<std::size_t> shape;
  std::vector<std::uint8_t> bytes;
};

// Writes a well-formed safetensors file (header padded to 8 bytes).
inline void writeSafetensors(const std::filesystem::path& path,
                             const std::map<std::string, RawTensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    header[name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape},
                    {"data_offsets", {offset, offset + tensor.bytes.size()}}};
    offset += tensor.bytes.size();
  }
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  std::vector<std::uint8_t> file(8);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) file[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  file.insert(file.end(), text.begin(), text.end());
  for (const auto& [name, tensor] : tensors) file.insert(file.end(), tensor.bytes.begin(), tensor.bytes.end());
  writeFile(path, file.data(), file.size());
}

inline std::map<std::string, RawTensor> readSafetensors(const std::filesystem::path& path) {
  std::map<std::string, RawTensor> tensors;
  const auto file = SafetensorsFile::open(path, "test");
  for (const auto& [name, entry] : file->entries()) {
    RawTensor tensor;
    tensor.dtype = toString(entry.dtype);
    tensor.shape = entry.shape;
    const auto* data = file->data(entry);
    tensor.bytes.assign(data, data + (entry.end - entry.begin));
    tensors.emplace(name, std::move(tensor));
  }
  return tensors;
}

// Copies a model folder so that a test may damage it.
inline void copyModel(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace murmly::testing
