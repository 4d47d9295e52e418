/*
 * Translates steps to and from their names and divides a start's duration into measured and
 * remaining time. The measured part is the sum of the entries, the total comes from the two clock
 * stamps, and summary() prints both views in one line.
 */
#include "audio/WarmupTimeline.h"

#include "audio/DecimalText.h"

namespace murmly {

std::string_view toString(WarmupStep step) {
  switch (step) {
    case WarmupStep::triggerHop: return "triggerHop";
    case WarmupStep::permissionCheck: return "permissionCheck";
    case WarmupStep::startHop: return "startHop";
    case WarmupStep::engineAllocation: return "engineAllocation";
    case WarmupStep::inputNodeAccess: return "inputNodeAccess";
    case WarmupStep::converterBuild: return "converterBuild";
    case WarmupStep::tapInstall: return "tapInstall";
    case WarmupStep::enginePrepare: return "enginePrepare";
    case WarmupStep::engineStart: return "engineStart";
  }
  return "unknown";
}

// Searches with toString(), so a step can be found only if it is listed in kAllWarmupSteps and has
// a name of its own there.
std::optional<WarmupStep> warmupStepNamed(std::string_view name) {
  for (WarmupStep step : kAllWarmupSteps) {
    if (toString(step) == name) return step;
  }
  return std::nullopt;
}

std::uint64_t WarmupTimeline::attributedNanoseconds() const {
  std::uint64_t sum = 0;
  for (const Entry& entry : entries) sum += entry.nanoseconds;
  return sum;
}

std::uint64_t WarmupTimeline::totalNanoseconds() const {
  // Until finishedAt is set, the sum of the entries stands in for the total, which makes the
  // unattributed time 0.
  return finishedAt ? *finishedAt - startedAt : attributedNanoseconds();
}

std::uint64_t WarmupTimeline::unattributedNanoseconds() const {
  const std::uint64_t total = totalNanoseconds();
  const std::uint64_t attributed = attributedNanoseconds();
  // The values are unsigned, so a plain subtraction would wrap to a huge number if steps
  // overlapped: total 10 and attributed 12 must give 0.
  return total > attributed ? total - attributed : 0;
}

// One 12.5 ms engineStart in a 13 ms start reads "engineStart=12.50 other=0.50 total=13.00".
std::string WarmupTimeline::summary() const {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ' ';
    text += toString(entries[i].step);
    text += '=';
    text += fixedDecimal(warmupMilliseconds(entries[i].nanoseconds), 2);
  }
  text += " other=" + fixedDecimal(warmupMilliseconds(unattributedNanoseconds()), 2);
  text += " total=" + fixedDecimal(warmupMilliseconds(totalNanoseconds()), 2);
  return text;
}

}  // namespace murmly
