#pragma once

#include <cstdint>
#include <string_view>

namespace murmly {

// The process's memory at one moment, in bytes; −1 each when it could not be read.
//
// Linux's counterparts of the two figures: `footprint` is the memory that belongs to the process
// alone and that it must give back itself — its anonymous pages, resident or swapped out
// (RssAnon + VmSwap); clean file pages such as memory-mapped weights are not in it, since the
// kernel can drop them at will. `resident` is everything in physical memory (VmRSS).
struct ProcessMemorySample {
  std::int64_t footprint = -1;
  std::int64_t resident = -1;

  bool operator==(const ProcessMemorySample&) const = default;
};

// Reads the figures from the text of /proc/<pid>/status ("RssAnon:  1234 kB" lines); a sample of
// −1 when a needed line is missing or malformed. VmSwap may be absent (no swap accounting): 0.
ProcessMemorySample parseProcessStatus(std::string_view status);

// The calling process's sample, from /proc/self/status.
ProcessMemorySample sampleProcessMemory();

}  // namespace murmly
