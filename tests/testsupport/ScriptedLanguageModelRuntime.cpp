/*
 * Plays a model run out of a JSON script. Loading parses the script, launches the delayed part on
 * the runtime's executor and yields a container with its own copy of the script; the container
 * makes sessions, and a session answers a message with a stream that a launched coroutine fills.
 * Runtime, container, sessions and coroutines share one Record through a shared_ptr, with its
 * mutex guarding the plain fields while the generation counters are atomic. The executor is held
 * by reference and must outlive them.
 */
#include "testsupport/ScriptedLanguageModelRuntime.h"

#include <chrono>

#include "platform/lm/LanguageModelError.h"
#include "support/AtomicFile.h"
#include "support/Folders.h"

namespace murmly::testing {
namespace {

using lm::LanguageModelError;

// Ids are the bytes of the text; enough for a container that has to offer a tokenizer.
class ByteTokenizer final : public lm::RuntimeTokenizer {
 public:
  std::vector<TokenId> encode(std::string_view text, bool) const override {
    // One id per byte, so a two-byte UTF-8 character gives two ids. Where char is signed, bytes
    // from 0x80 up do not map to 128..255, but the cast in decode() restores them.
    return std::vector<TokenId>(text.begin(), text.end());
  }
  std::string decode(const std::vector<TokenId>& ids, bool) const override {
    std::string text;
    for (TokenId id : ids) text.push_back(static_cast<char>(id));
    return text;
  }
  std::optional<TokenId> tokenId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> token(TokenId) const override { return std::nullopt; }
  std::optional<std::string> beginningOfSequenceToken() const override { return std::nullopt; }
  std::optional<std::string> endOfSequenceToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                             const std::optional<nlohmann::json>&,
                                             const std::optional<nlohmann::json>&) const override {
    std::string text;
    // Contents are joined without roles or separators: "ab" and "c" encode like the single message
    // "abc".
    for (const auto& message : messages) text += message.content;
    return encode(text, false);
  }
};

// Cuts just before the code point that would exceed the quota, so no UTF-8 character is split:
// "héllo" with a quota of 2 gives "hé", "ll", "o". Empty text gives no chunks.
std::vector<std::string> splitIntoChunks(const std::string& text, std::size_t codePoints) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes look like 10xxxxxx; a byte with other top bits begins a code point.
    const bool starts = (byte & 0xC0) != 0x80;
    if (starts && count == codePoints) {
      chunks.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
      current.clear();
      count = 0;
    }
    if (starts) ++count;
    current.push_back(text[i]);
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::string echoed(const std::string& message) {
  const std::string open = "<transcript>\n";
  const std::string close = "\n</transcript>";
  // The two markers may share one newline: "<transcript>\n</transcript>" has 26 characters and
  // matches both, though together they need 27. Without the size check the length below would wrap
  // around and return "</transcript>".
  if (message.starts_with(open) && message.ends_with(close) && message.size() >= open.size() + close.size()) {
    return message.substr(open.size(), message.size() - open.size() - close.size());
  }
  return message;
}

class ScriptedSession final : public lm::ChatSession {
 public:
  ScriptedSession(Executor& executor, nlohmann::json script, lm::ChatSessionOptions options,
                  std::shared_ptr<ScriptedLanguageModelRuntime::Record> record)
      : executor_(executor), script_(std::move(script)), options_(std::move(options)), record_(std::move(record)) {}

  // Reads the script before launching anything, so a value of the wrong JSON type throws to the
  // caller instead of failing the stream.
  lm::ResponseStream streamResponse(std::string userMessage) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->lastUserMessage = userMessage;
    }
    auto [stream, producer] = lm::ResponseStream::make();
    const std::string answer = script_.contains("answer") ? script_["answer"].get<std::string>() : echoed(userMessage);
    const auto chunkSize = script_.value("chunkSize", std::size_t{4});
    // A quota of 0 would produce an empty chunk followed by the whole text, hence the minimum of
    // 1.
    std::vector<std::string> chunks = splitIntoChunks(answer, std::max<std::size_t>(chunkSize, 1));
    const auto delay = std::chrono::milliseconds(script_.value("chunkDelayMs", 0));
    const std::string completion = script_.value("completion", std::string("stop"));
    const std::optional<std::string> error =
        script_.contains("error") ? std::optional(script_["error"].get<std::string>()) : std::nullopt;
    const std::optional<std::string> tool =
        script_.contains("toolCall") ? std::optional(script_["toolCall"].get<std::string>()) : std::nullopt;
    const std::optional<int> limit = options_.parameters.maxTokens;
    auto record = record_;

    // Captures copies and not `this`, so the generation does not depend on the session staying
    // alive.
    auto generate = [producer, chunks, delay, completion, error, tool, limit, record]() -> Task<void> {
      record->generationsRunning.fetch_add(1);
      // The destructor lowers the counter on each way out, the early co_returns and exceptions
      // included.
      struct Running {
        std::shared_ptr<ScriptedLanguageModelRuntime::Record> record;
        ~Running() { record->generationsRunning.fetch_sub(1); }
      } running{record};
      int emitted = 0;
      bool limited = false;
      for (const std::string& chunk : chunks) {
        // Tested before a further chunk, so an answer that fits exactly is not cut: with a limit
        // of 3, three chunks end normally, while four stop after the third with `limited` set.
        if (limit && emitted >= *limit) {
          limited = true;
          break;
        }
        if (delay.count() > 0) co_await sleepFor(delay);
        // Asked after the sleep, so a stop that arrives during the delay still holds back this
        // chunk. A stopped stream ends without a tool call, scripted error or completion record.
        if (producer.stopRequested()) {
          record->generationsStopped.fetch_add(1);
          producer.finish();
          co_return;
        }
        producer.yield(lm::Generation::chunk(chunk));
        ++emitted;
      }
      if (tool) producer.yield(lm::Generation::toolCall(lm::ToolCall{*tool, nlohmann::json::object()}));
      if (error) {
        producer.fail(std::make_exception_ptr(LanguageModelError(LanguageModelError::Kind::generationFailed, *error)));
        co_return;
      }
      // A cut answer reports length even if the script says "stop" or "none".
      if (limited || completion == "length") {
        producer.yield(lm::Generation::info(lm::CompletionInfo{lm::StopReason::length, 0, emitted}));
      } else if (completion == "stop") {
        producer.yield(lm::Generation::info(lm::CompletionInfo{lm::StopReason::stop, 0, emitted}));
      }
      producer.finish();
    };
    // Nothing awaits this handle; chunks and scripted errors reach the consumer through the
    // producer.
    auto detached = launch(executor_, std::move(generate));
    // A structured binding is not moved implicitly on return.
    return std::move(stream);
  }

 private:
  Executor& executor_;
  nlohmann::json script_;
  lm::ChatSessionOptions options_;
  std::shared_ptr<ScriptedLanguageModelRuntime::Record> record_;
};

class ScriptedContainer final : public lm::ModelContainer {
 public:
  ScriptedContainer(Executor& executor, nlohmann::json script, std::shared_ptr<ScriptedLanguageModelRuntime::Record> record)
      : executor_(executor), script_(std::move(script)), record_(std::move(record)) {}

  const lm::RuntimeTokenizer& tokenizer() const override { return tokenizer_; }

  std::unique_ptr<lm::ChatSession> makeChatSession(lm::ChatSessionOptions options) override {
    {
      std::lock_guard lock(record_->mutex);
      // Copied here before the options are moved into the session below.
      record_->lastOptions = options;
      ++record_->sessions;
    }
    return std::make_unique<ScriptedSession>(executor_, script_, std::move(options), record_);
  }

 private:
  Executor& executor_;
  nlohmann::json script_;
  std::shared_ptr<ScriptedLanguageModelRuntime::Record> record_;
  ByteTokenizer tokenizer_;
};

}  // namespace

ScriptedLanguageModelRuntime::ScriptedLanguageModelRuntime(Executor& executor) : executor_(executor) {}

Task<std::shared_ptr<lm::ModelContainer>> ScriptedLanguageModelRuntime::loadContainer(
    std::filesystem::path folder, std::shared_ptr<lm::TokenizerLoading>) {
  std::optional<std::string> text = readFile(folder / "script.json");
  if (!text) {
    throw LanguageModelError(LanguageModelError::Kind::invalidModel,
                             "No model script in " + folder.string() + ".");
  }
  nlohmann::json script = nlohmann::json::parse(*text);
  // value() throws on JSON that is not an object, so a script such as [] is replaced by an empty
  // one and gets the defaults. Malformed JSON has already thrown nlohmann's own parse error above.
  if (!script.is_object()) script = nlohmann::json::object();
  auto record = record_;
  Executor& executor = executor_;
  auto load = [script, record, &executor]() -> Task<std::shared_ptr<lm::ModelContainer>> {
    const auto delay = std::chrono::milliseconds(script.value("loadDelayMs", 0));
    if (delay.count() > 0) co_await sleepFor(delay);
    if (script.contains("loadError")) {
      throw LanguageModelError(LanguageModelError::Kind::invalidModel, script["loadError"].get<std::string>());
    }
    {
      std::lock_guard lock(record->mutex);
      // Reached only when no loadError is scripted, so failed loads are not counted.
      ++record->loads;
    }
    co_return std::make_shared<ScriptedContainer>(executor, script, record);
  };
  // The load runs on the runtime's executor, as a real runtime's heavy work runs on its own.
  auto loading = launch(executor_, std::move(load));
  std::shared_ptr<lm::ModelContainer> container = co_await loading;
  co_return container;
}

void ScriptedLanguageModelRuntime::writeScript(const std::filesystem::path& folder, const nlohmann::json& script) {
  std::filesystem::create_directories(folder);
  writeFileAtomically(folder / "script.json", script.dump());
}

}  // namespace murmly::testing
