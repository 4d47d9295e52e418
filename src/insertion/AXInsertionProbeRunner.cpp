/*
 * Reads the delay from the launch arguments, counts down, then writes a marker into the focused
 * element and reports the result. The run counts down on its own task and hands the blocking
 * reading to another executor; the reading observes, writes and observes again, in that order. The
 * resulting values are turned into text lines, which go to the log one by one and to the output
 * stream as a single block.
 */
#include "insertion/AXInsertionProbeRunner.h"

#include <charconv>
#include <cmath>

#include "insertion/FocusedElementAXTextWriter.h"
#include "insertion/UninterruptiblePause.h"
#include "support/Logger.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

constexpr std::string_view kOption = "--ax-probe";
// Whole seconds from here on would not fit a signed 64-bit integer.
constexpr double kSecondsLimit = 9.2e18;

// The whole text as a number in the standard floating-point form (an optional sign, digits with
// an optional fraction and exponent), finite and within the whole-seconds limit; else none.
std::optional<double> parseNumber(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so a leading plus is removed here. The second
  // check keeps "+-5" from then being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Requiring the parse to stop at the end rejects trailing text such as "5s"; a number too large
  // for a double, such as "1e999", comes back as an error.
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  // std::from_chars also accepts "inf" and "nan", so a successful parse can still be non-finite.
  if (!std::isfinite(value) || std::fabs(value) >= kSecondsLimit) return std::nullopt;
  return value;
}

std::string orDash(const std::optional<std::string>& text) { return text ? *text : "—"; }

}  // namespace

std::optional<double> AXInsertionProbeRunner::delay(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == kOption) {
      if (i + 1 >= arguments.size()) return kDefaultDelaySeconds;
      const auto value = parseNumber(arguments[i + 1]);
      // The next argument is judged but not consumed as an option: "--ax-probe --other" gives the
      // default, "--ax-probe 0" gives no wait.
      return value && *value >= 0 ? *value : kDefaultDelaySeconds;
    }
    if (argument.size() > kOption.size() && argument.substr(0, kOption.size()) == kOption &&
        argument[kOption.size()] == '=') {
      const auto value = parseNumber(argument.substr(kOption.size() + 1));
      // An unusable value leaves the scan running, so "--ax-probe=-3 --ax-probe 2" still gives 2.
      if (value && *value >= 0) return *value;
    }
  }
  return std::nullopt;
}

std::int64_t AXInsertionProbeRunner::wholeSeconds(double delay) {
  // std::llround has no usable result for a value outside the 64-bit range, so such a delay is
  // replaced first. In range, 2.5 becomes 3 and 0.4 becomes 0.
  if (!std::isfinite(delay) || std::fabs(delay) >= kSecondsLimit) delay = kDefaultDelaySeconds;
  return static_cast<std::int64_t>(std::llround(delay));
}

AXInsertionProbeRunner::Reading AXInsertionProbeRunner::takeReading(AXFocusedTextElementProviding& provider) {
  Reading reading;
  auto element = provider.focusedElement();
  if (element) {
    reading.description = element->describe();
    reading.before = element->observe();
  }
  // The writer looks the focused element up again itself.
  FocusedElementAXTextWriter writer(provider);
  // The write goes ahead even when the lookup above found nothing. If focus moved in between, it
  // lands in a different element from the one observed.
  reading.result = writer.write(kMarker);
  // Asking the same element again keeps the two observations comparable, even if the focus has
  // changed since.
  if (element) reading.after = element->observe();
  return reading;
}

// "unreadable" means no observation was taken at all, "unsupported" that the element was asked but
// gave no such value. A caret after 12 units reads "characterCount=12 selection=(12, 0)".
std::string AXInsertionProbeRunner::describe(const std::optional<AXTextObservation>& observation) {
  if (!observation) return "unreadable";
  std::string text = "characterCount=";
  text += observation->characterCount ? std::to_string(*observation->characterCount) : "unsupported";
  text += " selection=";
  if (observation->selection) {
    text += "(" + std::to_string(observation->selection->location) + ", " +
            std::to_string(observation->selection->length) + ")";
  } else {
    text += "unsupported";
  }
  return text;
}

std::string AXInsertionProbeRunner::describe(const AXWriteResult& result) {
  switch (result.kind()) {
    case AXWriteResult::Kind::wrote:
      switch (result.verdict().kind()) {
        case AXWriteVerdict::Kind::confirmed: return "wrote — confirmed via " + toString(result.verdict().signal());
        case AXWriteVerdict::Kind::unconfirmed: return "wrote — unconfirmed (" + toString(result.verdict().gap()) + ")";
        case AXWriteVerdict::Kind::contradicted: return "wrote — contradicted";
      }
      break;
    case AXWriteResult::Kind::notAttempted: return "not attempted (" + toString(result.skipReason()) + ")";
    case AXWriteResult::Kind::setFailed: return "set failed (AXError " + std::to_string(result.errorCode()) + ")";
  }
  // Reached only if a kind lies outside its enumeration.
  return "wrote — contradicted";
}

std::vector<std::string> AXInsertionProbeRunner::reportLines(const std::optional<std::string>& bundleIdentifier,
                                                             const Reading& reading) {
  // Without a focused element an empty description stands in, so the line shows dashes and
  // "unreadable", just as for an element that answered none of the questions.
  const AXElementDescription description = reading.description.value_or(AXElementDescription{});
  std::string settable = "unreadable";
  if (description.isSelectedTextSettable) settable = *description.isSelectedTextSettable ? "true" : "false";

  const InsertionOutcome outcome = reading.result.insertionOutcome();
  std::string outcomeText;
  switch (outcome.kind()) {
    case InsertionOutcome::Kind::inserted: outcomeText = "inserted"; break;
    case InsertionOutcome::Kind::failedVerification:
      outcomeText = "failedVerification (would fall through to clipboard)";
      break;
    case InsertionOutcome::Kind::notApplicable:
      outcomeText = "notApplicable(" + outcome.reason() + ") (would fall through to clipboard)";
      break;
  }
  // The marker length lets a reader check the two observations by hand: with a bare caret, a count
  // of 10 before the write becomes 27 once all 17 units have arrived.
  return {
      "AX probe — " + bundleIdentifier.value_or("unknown frontmost app"),
      "  role=" + orDash(description.role) + " subrole=" + orDash(description.subrole) +
          " selectedTextSettable=" + settable,
      "  before: " + describe(reading.before),
      "  after:  " + describe(reading.after),
      "  markerLength=" + std::to_string(utf16Length(kMarker)) + " (UTF-16)",
      "  result: " + describe(reading.result),
      "  → InsertionOutcome: " + outcomeText,
      "  (no fallback attempted — the probe never pastes)",
  };
}

// The providers, executor and stream are held by reference across suspensions, so they must
// outlive the task.
Task<std::string> AXInsertionProbeRunner::run(AXFocusedTextElementProviding& provider,
                                              FrontmostApplicationProviding& frontmostProvider, double delay,
                                              Executor& readingExecutor, std::ostream& out) {
  const Logger& log = appLogger("Insertion");
  const std::int64_t seconds = wholeSeconds(delay);
  log.info("AX probe: writing the marker in %{public}ld s — click into a text field now", seconds);
  // A delay of 3 logs 3, 2, 1 with a one-second pause after each; zero or a negative count skips
  // the loop and probes at once.
  for (std::int64_t k = seconds; k >= 1; --k) {
    log.info("AX probe: %{public}ld…", k);
    co_await pauseIgnoringCancellation(std::chrono::seconds(1));
  }

  // Looked up after the countdown, so the report names the application in front then, not the one
  // in front at launch.
  const auto application = frontmostProvider.frontmostApplication();
  const std::optional<std::string> bundleIdentifier = application ? application->bundleIdentifier : std::nullopt;
  AXFocusedTextElementProviding* elements = &provider;
  auto read = [elements] { return takeReading(*elements); };
  const Reading reading = co_await runOn(readingExecutor, std::move(read));

  std::string report;
  for (const std::string& line : reportLines(bundleIdentifier, reading)) {
    log.info("%{public}s", line);
    // Separators go between lines only, so the returned report has no final line break; the stream
    // gets one below.
    if (!report.empty()) report += '\n';
    report += line;
  }
  out << report << '\n';
  out.flush();
  co_return report;
}

}  // namespace murmly
