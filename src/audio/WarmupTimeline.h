#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// The timed steps of one audio start, in the order the measurement report lists them. The raw
// value of each is its name.
enum class WarmupStep {
  triggerHop,  // declared only: nothing in the program records it
  permissionCheck,
  startHop,  // one entry per engine-queue job (prepare, start)
  engineAllocation,
  inputNodeAccess,
  converterBuild,
  tapInstall,
  enginePrepare,
  engineStart,
};

inline constexpr std::array<WarmupStep, 9> kAllWarmupSteps = {
    WarmupStep::triggerHop,       WarmupStep::permissionCheck, WarmupStep::startHop,
    WarmupStep::engineAllocation, WarmupStep::inputNodeAccess, WarmupStep::converterBuild,
    WarmupStep::tapInstall,       WarmupStep::enginePrepare,   WarmupStep::engineStart,
};

std::string_view toString(WarmupStep step);
// The step of exactly this name (case-sensitive), or none.
std::optional<WarmupStep> warmupStepNamed(std::string_view name);

// Nanoseconds as the report shows them: converted to double and divided by 1,000,000.
inline double warmupMilliseconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1'000'000.0; }

// The record of one start: the steps in the order they ended, and the instants (readings of
// monotonicNanoseconds()) at which the start began and completed. All arithmetic is unsigned
// 64-bit and wraps.
struct WarmupTimeline {
  struct Entry {
    WarmupStep step;
    std::uint64_t nanoseconds;
    bool operator==(const Entry&) const = default;
  };

  std::vector<Entry> entries;
  std::uint64_t startedAt = 0;
  std::optional<std::uint64_t> finishedAt;

  std::uint64_t attributedNanoseconds() const;
  // finishedAt − startedAt once finished, else the attributed sum.
  std::uint64_t totalNanoseconds() const;
  // The part of the total no step accounts for; 0 when the steps add up to more, or while
  // unfinished.
  std::uint64_t unattributedNanoseconds() const;

  // "permissionCheck=0.03 engineAllocation=2.50 other=1.47 total=4.00" (milliseconds).
  std::string summary() const;

  bool operator==(const WarmupTimeline&) const = default;
};

}  // namespace murmly
