/*
 * Turns "--model-probe" launch arguments into steps, runs them one after another against the store
 * and the transcriber, and reports the outcome as text. The step list from parsing goes to run,
 * which gathers each line in one report and hands it to emit after the last step, so until then
 * only progress lines reach the log and nothing reaches the stream. A step that throws becomes a
 * FAILED line and the next step still runs. Store state is listed before the first step and again
 * after each step, except after an activation of an unknown model.
 */
#include "speech/ModelProbeRunner.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "support/Clock.h"
#include "audio/TranscriptionProbeRunner.h"
#include "support/Format.h"
#include "support/Logger.h"

namespace murmly::ModelProbeRunner {
namespace {

constexpr std::string_view kOption = "--model-probe";
constexpr std::string_view kOptionWithValue = "--model-probe=";

const Logger& log() { return appLogger("modelstore"); }

// to_chars writes the shortest digits that read back as the same double, and no terminator, hence
// the explicit end pointer. A whole number gets ".0" so that it still reads as a fraction: 1
// becomes "1.0", while 0.25 and 1e-05 stay as they are, and infinities and NaN get no suffix.
std::string shortestDecimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string quotedEscaped(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += formatString("\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string name(const SpeechModelID& id) {
  return SpeechModelDescriptor::displayNameFor(id, SpeechModelDescriptor::catalog());
}

double secondsSince(TimePoint start) { return toSeconds(SteadyClock::shared().now() - start); }

// The tilde has to go first, because absolute would treat "~" as an ordinary folder name under the
// working directory.
std::filesystem::path expandedPath(const std::string& path) {
  return std::filesystem::absolute(std::filesystem::path(expandingTilde(path)));
}

// Rounds half away from zero, as the percentage is shown.
double roundedPercent(double fraction) { return std::round(fraction * 100.0); }

}  // namespace

// Splits at the first equals sign only, so an argument may contain more of them:
// "transcribe=/tmp/a=b.wav" gives the path "/tmp/a=b.wav". Leading equals signs are dropped, and
// "download=" counts as having no argument.
std::optional<Step> parseStep(std::string_view value) {
  while (!value.empty() && value.front() == '=') value.remove_prefix(1);
  const auto equals = value.find('=');
  const std::string_view verb = value.substr(0, equals);
  std::optional<std::string> argument;
  if (equals != std::string_view::npos && equals + 1 < value.size()) argument = std::string(value.substr(equals + 1));
  if (verb == "list") return Step::list();
  if (verb == "redownload") return Step::redownload();
  // The two verbs above need no argument and ignore one that is given; the verbs below are
  // rejected without one.
  if (!argument) return std::nullopt;
  if (verb == "download") return Step::download(SpeechModelID{*argument});
  if (verb == "delete") return Step::deleteModel(SpeechModelID{*argument});
  if (verb == "select") return Step::select(SpeechModelID{*argument});
  if (verb == "activate") return Step::activate(SpeechModelID{*argument});
  if (verb == "transcribe") return Step::transcribe(*argument);
  return std::nullopt;
}

std::vector<Step> steps(const std::vector<std::string>& arguments) {
  std::vector<Step> result;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::optional<std::string_view> value;
    const std::string_view argument = arguments[i];
    if (argument == kOption) {
      // The following argument is also examined in its own turn; "--model-probe=…" as a
      // value yields no step (its verb is the option), so that step counts once.
      if (i + 1 < arguments.size()) value = arguments[i + 1];
    } else if (argument.starts_with(kOptionWithValue)) {
      value = argument.substr(kOptionWithValue.size());
    }
    // No value means an unrelated argument, or the bare option standing last. A value that does
    // not parse is skipped too, without a message.
    if (!value) continue;
    if (auto step = parseStep(*value)) result.push_back(std::move(*step));
  }
  return result;
}

std::string render(const ModelInventory::InstallationState& state) {
  using Kind = ModelInventory::InstallationState::Kind;
  switch (state.kind()) {
    case Kind::downloading: return "downloading(fraction: " + shortestDecimal(state.fraction()) + ")";
    case Kind::failed: return "failed(" + quotedEscaped(state.message()) + ")";
    case Kind::absent: return "absent";
    case Kind::installed: return "installed";
  }
  return "absent";
}

std::string render(const ModelAvailability& availability) {
  using Kind = ModelAvailability::Kind;
  switch (availability.kind()) {
    case Kind::downloading: return "downloading(fraction: " + shortestDecimal(availability.fraction()) + ")";
    case Kind::failed: return "failed(" + quotedEscaped(availability.message()) + ")";
    case Kind::absent: return "absent";
    case Kind::ready: return "ready";
  }
  return "absent";
}

// Reads the store as it stands, without looking at the disk; run refreshes it first through
// appendInventory.
std::vector<std::string> inventoryLines(const ModelStoring& store) {
  std::vector<std::string> lines;
  lines.push_back("  active: " + store.activeModelName() + " — " + render(store.availability()));
  const auto inventory = store.inventory();
  const auto& catalog = SpeechModelDescriptor::catalog();
  for (const auto& model : catalog) lines.push_back("  " + model.id.rawValue + ": " + render(inventory.state(model.id)));
  // Integer division by decimal megabytes rounds down, so 1,999,999 bytes show as 1 MB.
  lines.push_back("  reclaimable: " + std::to_string(inventory.reclaimableBytes(catalog) / 1000000) + " MB");
  return lines;
}

// The final line feed goes to the stream but not into the returned text. An empty list therefore
// writes a lone line feed and answers an empty string.
std::string emit(const std::vector<std::string>& lines, std::ostream& out) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    log().info("%{public}s", lines[i]);
    if (i) text += "\n";
    text += lines[i];
  }
  out << text << "\n";
  out.flush();
  return text;
}

// The store, the transcriber and the stream are held by reference across suspensions, so the
// caller must keep them alive until the task has ended.
Task<std::string> run(std::vector<Step> steps, ModelStoring& store, Transcribing& transcriber, AudioFileDecoder decode,
                      std::ostream& out) {
  std::vector<std::string> report;
  report.push_back("Model probe — " + std::to_string(steps.size()) + " step(s)");
  // Starts below zero so that 0 % is logged as well. The handler shares ownership of the value,
  // and fractions 0.251 and 0.254 both round to 25, which is logged once.
  auto lastPercent = std::make_shared<double>(-1);
  store.setDidChange([lastPercent](const ModelStoreSnapshot& snapshot) {
    if (snapshot.availability.kind() != ModelAvailability::Kind::downloading) return;
    const double percent = roundedPercent(snapshot.availability.fraction());
    if (percent == *lastPercent) return;
    *lastPercent = percent;
    log().info("progress %{public}f %%", percent);
  });
  auto appendInventory = [&] {
    store.refresh();
    const auto lines = inventoryLines(store);
    report.insert(report.end(), lines.begin(), lines.end());
  };
  appendInventory();

  for (const auto& step : steps) {
    const auto start = SteadyClock::shared().now();
    // Result lines wait here until the step has succeeded, so a failed step shows only its heading
    // and the FAILED line.
    std::vector<std::string> successLines;
    std::exception_ptr failure;
    try {
      switch (step.kind()) {
        // Each heading is added before the work starts; a failure line then always has its step
        // above it.
        case Step::Kind::download:
          report.push_back("download " + name(step.id()) + ":");
          co_await store.download(step.id());
          break;
        case Step::Kind::deleteModel:
          report.push_back("delete " + name(step.id()) + ":");
          co_await store.deleteModel(step.id());
          break;
        case Step::Kind::select:
          report.push_back("select " + name(step.id()) + ":");
          // Changes the store's choice only. The activate step below also makes the transcriber
          // load the model.
          store.select(step.id());
          break;
        case Step::Kind::activate: {
          report.push_back("activate " + name(step.id()) + ":");
          const auto descriptor = SpeechModelDescriptor::descriptor(step.id());
          if (!descriptor) break;
          store.select(step.id());
          co_await transcriber.activate(*descriptor);
          break;
        }
        case Step::Kind::transcribe: {
          const auto path = expandedPath(step.value());
          report.push_back("transcribe " + path.filename().string() + " on " + store.activeModelName() + ":");
          // Thrown into this step's own catch, so a missing decoder fails the transcribe step with
          // a readable message and the remaining steps still run.
          if (!decode) throw std::runtime_error("This build has no audio file decoder");
          auto [samples, rate] = decode(path.string());
          const auto transcript = co_await transcriber.transcribe(std::move(samples), rate);
          successLines.push_back(formatString("  %.2fs audio  %.1f ms  confidence %.3f", transcript.audioDuration,
                                              transcript.latencyMs, static_cast<double>(transcript.confidence)));
          successLines.push_back("  → " + transcript.text);
          break;
        }
        case Step::Kind::list: report.push_back("list:"); break;
        case Step::Kind::redownload:
          report.push_back("redownload " + store.activeModelName() + ":");
          co_await store.redownload();
          break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The switch left an unknown id without touching the store or the transcriber. The lookup is
    // repeated here to replace the timing line, and the inventory is skipped as nothing changed.
    if (step.kind() == Step::Kind::activate && !SpeechModelDescriptor::descriptor(step.id())) {
      report.push_back("  no such model");
      continue;
    }
    const double elapsed = secondsSince(start);
    if (failure) {
      // Failures show whole seconds, cut off rather than rounded, so 2.94 gives "2 s"; a success
      // prints "2.9 s".
      report.push_back("  FAILED after " + std::to_string(static_cast<long long>(elapsed)) +
                       " s: " + localizedDescription(failure));
    } else {
      report.insert(report.end(), successLines.begin(), successLines.end());
      report.push_back(formatString("  ok in %.1f s", elapsed));
    }
    appendInventory();
  }
  store.setDidChange(nullptr);
  co_return emit(report, out);
}

}  // namespace murmly::ModelProbeRunner
