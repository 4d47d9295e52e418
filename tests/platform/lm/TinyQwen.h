#pragma once

// The tiny random Qwen3.5-style model folder (made once per build by the reference generator)
// and the NumPy reference's answers for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace murmly::testing {

inline std::filesystem::path qwenScript(const char* name) {
  return std::filesystem::path(MURMLY_SOURCE_DIR) / "tests" / "reference" / name;
}

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Runs a command; a test that needs its output fails when it does not succeed.
inline bool runQuietly(const std::string& command) {
  return std::system(("OPENBLAS_NUM_THREADS=1 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A build-folder entry named after the generator's text and `key`, made by `make` into a
// private staging folder and renamed into place (ctest runs tests in parallel processes).
inline std::filesystem::path cachedOutput(const std::string& key, bool folder,
                                          const std::function<bool(const std::filesystem::path&)>& make) {
  const auto hash = std::hash<std::string>{}(fileText(qwenScript("make_tiny_qwen.py")) +
                                             fileText(qwenScript("qwen_reference.py")) + key);
  std::ostringstream name;
  name << "tiny-qwen-" << std::hex << hash;
  const auto target = std::filesystem::path(MURMLY_TEST_BINARY_DIR) / name.str();
  if (std::filesystem::exists(target)) return target;
  const auto staging = std::filesystem::path(MURMLY_TEST_BINARY_DIR) / (name.str() + ".staging-" + std::to_string(::getpid()));
  std::filesystem::remove_all(staging);
  if (folder) std::filesystem::create_directories(staging);
  if (!make(staging)) {
    ADD_FAILURE() << "could not make " << key;
    return target;
  }
  std::error_code error;
  std::filesystem::rename(staging, target, error);
  if (error) std::filesystem::remove_all(staging);  // another process was first
  return target;
}

inline const std::filesystem::path& tinyQwenFolder() {
  static const auto folder = cachedOutput("model seed 1", true, [](const std::filesystem::path& out) {
    return runQuietly("/usr/bin/python3 " + shellQuoted(qwenScript("make_tiny_qwen.py").string()) + " --out " +
                      shellQuoted(out.string()) + " --seed 1");
  });
  return folder;
}

// The reference's answer for a prompt: the ChatML prompt of (system, user) rendered and
// tokenized by the reference itself, with maxNew greedy steps; with int8Inputs, every product's
// input rounded to 8-bit blocks first, as the integer kernels round it.
inline nlohmann::json referenceRun(const std::string& system, const std::string& user, int maxNew,
                                   bool int8Inputs = false) {
  const auto& model = tinyQwenFolder();
  const auto key = "run|" + system + "|" + user + "|" + std::to_string(maxNew) + (int8Inputs ? "|int8" : "");
  const auto path = cachedOutput(key, false, [&](const std::filesystem::path& out) {
    return runQuietly("/usr/bin/python3 " + shellQuoted(qwenScript("qwen_reference.py").string()) + " --model " +
                      shellQuoted(model.string()) + " --system " + shellQuoted(system) + " --user " +
                      shellQuoted(user) + " --max-new " + std::to_string(maxNew) +
                      (int8Inputs ? " --int8-inputs" : "") + " --dump " +
                      shellQuoted(out.string()));
  });
  return nlohmann::json::parse(fileText(path));
}

}  // namespace murmly::testing
