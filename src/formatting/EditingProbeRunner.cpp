/*
 * Runs one edit of a text file through the local model and reports the outcome as a single text,
 * sent both to the log and to a print function. run() fills the gaps in the environment and passes
 * it to the coroutine runWith(), which reads the text, verifies and loads the model, generates
 * under a deadline and then judges the answer. An error up to the end of generation ends in
 * failureLine(); a rejected answer still yields the JSON report. Verification must precede
 * loading, and both precede generation.
 */
#include "formatting/EditingProbeRunner.h"

#include <cerrno>
#include <cstdio>
#include <cxxabi.h>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "formatting/LocalEditingBackend.h"
#include "formatting/contract/FormattingDeadline.h"
#include "platform/lm/ProductionRuntime.h"
#include "support/AtomicFile.h"
#include "support/Logger.h"
#include "support/Unicode.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace fs = std::filesystem;

namespace {

// The first occurrence decides, even if it is last and has no value. The following argument is
// taken as it is, so one that looks like an option also counts as the value.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view option) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == option) {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The dynamic type's name without its namespaces and enclosing classes.
std::string unqualifiedTypeName(const std::exception& error) {
  // Through a reference to a polymorphic class, typeid gives the type actually thrown, not
  // std::exception.
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle() returns memory from malloc(), hence std::free as the deleter. If it fails,
  // the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Cuts after the last "::", so "murmly::EditingModelFiles::Failure" becomes "Failure".
  if (const std::size_t colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

double millisecondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

std::optional<std::string> EditingProbeRunner::textFilePath(const std::vector<std::string>& arguments) {
  return valueAfter(arguments, "--edit-text-file");
}

// `error` must not be null, as std::rethrow_exception() requires. LocalEditingError is caught
// ahead of std::exception so that its case is named rather than its type; anything not derived
// from std::exception stays "unknown".
std::string EditingProbeRunner::failureLine(const std::exception_ptr& error) {
  std::string name = "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const LocalEditingError& editing) {
    name = LocalEditingError::name(editing.kind());
  } catch (const std::exception& other) {
    name = unqualifiedTypeName(other);
  } catch (...) {
  }
  return "Editing probe failed: " + name + "\n";
}

Task<void> EditingProbeRunner::run(std::string textFilePath, std::vector<std::string> arguments,
                                   Environment given) {
  // Shared ownership lets the environment live in the coroutine's frame for as long as runWith()
  // is suspended or running.
  auto filled = std::make_shared<Environment>(std::move(given));
  if (!filled->runtime) filled->runtime = lm::makeProductionLanguageModelRuntime();
  if (!filled->recognizer) filled->recognizer = &LanguageRecognizing::standard();
  if (!filled->deadlineExecutor) filled->deadlineExecutor = &WorkerPool::shared();
  // An empty manifest path replaces the whole source, so a hub address given without a path is
  // dropped too.
  if (filled->source.manifestPath.empty()) filled->source = EditingModelFiles::Source::standard();
  if (!filled->print) {
    filled->print = [](const std::string& text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      // Flushed at once, because output to a pipe or file is otherwise held back in the buffer.
      std::fflush(stdout);
    };
  }
  return runWith(std::move(textFilePath), std::move(arguments), std::move(filled));
}

Task<void> EditingProbeRunner::runWith(std::string textFilePath, std::vector<std::string> arguments,
                                       std::shared_ptr<const Environment> shared) {
  const Environment& environment = *shared;
  const auto emit = [&](const std::string& text) {
    // The report's lines also go to the log, as every diagnostic's do.
    const Logger& log = appLogger("EditingProbe");
    std::size_t begin = 0;
    // The log gets one entry per line, while print receives the text whole. For "a\nb\n" the
    // entries are "a" and "b"; the final newline leaves begin at the size and adds no empty entry.
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      log.info("%{public}s", text.substr(begin, end - begin));
      begin = end + 1;
    }
    environment.print(text);
  };

  fs::path directory = environment.defaultDirectory.value_or(EditingModelFiles::directory());
  // The command line wins over the environment's default; a relative path is resolved against the
  // current directory.
  if (auto given = valueAfter(arguments, "--editing-model-directory")) directory = fs::absolute(*given);
  // Timing uses the clock of the executor that runs the deadline, so a substituted executor
  // governs both the measurements and the limit.
  const Clock& clock = environment.deadlineExecutor->clock();

  std::string text;
  std::string answer;
  double loadMs = 0;
  double editingMs = 0;
  std::exception_ptr failure;
  try {
    std::optional<std::string> contents = readFile(textFilePath);
    if (!contents) throw FileError(textFilePath, "read", ENOENT);
    // If sanitising changes anything, the file was not valid UTF-8. It is refused rather than
    // repaired, so the model is not given text that differs from the file.
    if (sanitizedUtf8(*contents) != *contents) throw FileError(textFilePath, "read as UTF-8", EILSEQ);
    text = std::move(*contents);

    auto backend = LocalEditingBackend::make(environment.runtime, *environment.recognizer, environment.backendExecutor);
    // Taken after the text is read and the backend made, so loadMs covers verification plus
    // loading and nothing else.
    const TimePoint loadStart = clock.now();
    co_await EditingModelFiles::verify(directory, environment.source);
    co_await backend->load(directory);
    const TimePoint editStart = clock.now();
    // Copies both captures, so the edit does not depend on this frame's locals; `text` is needed
    // again for the output check.
    auto edit = [backend, text] { return backend->generate(text); };
    answer = co_await FormattingDeadline::run(environment.budget, std::move(edit), *environment.deadlineExecutor);
    const TimePoint end = clock.now();
    loadMs = millisecondsBetween(loadStart, editStart);
    editingMs = millisecondsBetween(editStart, end);
  } catch (...) {
    // Cancellation and a missed deadline are caught here as well, so they too end as a printed
    // line.
    failure = std::current_exception();
  }
  if (failure) {
    emit(failureLine(failure));
    co_return;
  }

  bool accepted = true;
  try {
    // Only whether this throws matters. Its result is dropped, and the report shows the answer as
    // the model gave it.
    LocalEditingBackend::validatedOutput(answer, text, *environment.recognizer);
  } catch (const LocalEditingError&) {
    accepted = false;
  }
  // Keys come out sorted; slashes are escaped as the platform's JSON writer escapes them (only
  // strings can hold a slash here, so every slash is inside one).
  const nlohmann::json report = {{"accepted", accepted}, {"editingMs", editingMs}, {"loadMs", loadMs}, {"output", answer}};
  // Indented by two spaces, with text beyond ASCII left unescaped. The replace handler turns
  // invalid UTF-8 in the answer into U+FFFD, where the default handler would throw.
  std::string json = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '/') escaped += "\\/";
    else escaped.push_back(c);
  }
  emit(escaped + "\n");
}

Task<int> runEditingProbeMode(std::string textFilePath, std::vector<std::string> arguments) {
  // Made outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  EditingProbeEnvironment production;
  // The environment is passed with its pointers and print function unset, which makes run() choose
  // the production objects.
  Task<void> probe = EditingProbeRunner::run(std::move(textFilePath), std::move(arguments), std::move(production));
  co_await std::move(probe);
  co_return 0;
}

}  // namespace murmly
