// Feeds arbitrary bytes to the safetensors header check: it must either accept them with every
// tensor inside the data, or refuse them with a SafetensorsError; anything else is a finding.

#include <cstdint>
#include <cstdlib>

#include "platform/compute/SafetensorsError.h"
#include "platform/compute/SafetensorsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto header = murmly::SafetensorsFile::parseHeader({data, size}, "fuzz");
    for (const auto& [name, entry] : header.entries) {
      if (entry.begin > entry.end || header.dataStart + entry.end > size) std::abort();
    }
  } catch (const murmly::SafetensorsError&) {
  }
  return 0;
}
