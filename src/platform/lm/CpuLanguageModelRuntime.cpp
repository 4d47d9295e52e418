#include "platform/lm/CpuLanguageModelRuntime.h"

#include <algorithm>
#include <thread>

#include "platform/lm/ProductionRuntime.h"
#include "platform/lm/TextGenerator.h"
#include "platform/lm/TextModel.h"
#include "support/WorkerPool.h"

namespace murmly::lm {
namespace {

// Without a limit from the caller an answer still ends: the model's context is far longer,
// but an edit never needs more.
constexpr std::size_t kDefaultMaxTokens = 4096;

[[noreturn]] void unsupported(const std::string& what) {
  throw LanguageModelError(LanguageModelError::Kind::generationFailed,
                           what + " is not supported: this runtime decodes greedily (temperature 0).");
}

class CpuModelContainer final : public ModelContainer, public std::enable_shared_from_this<CpuModelContainer> {
 public:
  CpuModelContainer(std::shared_ptr<const TextModel> model, std::shared_ptr<RuntimeTokenizer> tokenizer)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {
    stopIds_ = model_->stopTokenIds();
    // The tokenizer's end of turn, and a new turn's start as a safeguard against a model that
    // runs on into another message.
    for (const auto& token : {tokenizer_->endOfSequenceToken(), std::optional<std::string>("<|im_start|>")}) {
      if (!token) continue;
      if (const auto id = tokenizer_->tokenId(*token)) stopIds_.push_back(*id);
    }
  }

  const RuntimeTokenizer& tokenizer() const override { return *tokenizer_; }
  std::unique_ptr<ChatSession> makeChatSession(ChatSessionOptions options) override;

  void generate(const ChatSessionOptions& options, const std::string& userMessage,
                const ResponseStream::Producer& producer);

 private:
  std::shared_ptr<const TextModel> model_;
  std::shared_ptr<RuntimeTokenizer> tokenizer_;
  std::vector<TokenId> stopIds_;
  PrefixCache instructions_;
};

class CpuChatSession final : public ChatSession {
 public:
  CpuChatSession(std::shared_ptr<CpuModelContainer> container, ChatSessionOptions options)
      : container_(std::move(container)), options_(std::move(options)) {}

  ResponseStream streamResponse(std::string userMessage) override {
    auto [stream, producer] = ResponseStream::make();
    // The job holds the container: an answer under way finishes even when its owner unloads.
    auto job = [container = container_, options = options_, message = std::move(userMessage),
                producer = std::move(producer)] {
      // The failure is handed on after its catch block has ended: handed on inside it, the
      // reader could take and drop the error while this thread still held the thrown object,
      // and this thread's end of the catch then freed what the reader had read.
      std::exception_ptr failure;
      try {
        container->generate(options, message, producer);
      } catch (const Error&) {
        failure = std::current_exception();
      } catch (const std::exception& error) {
        failure = std::make_exception_ptr(LanguageModelError(LanguageModelError::Kind::generationFailed, error.what()));
      }
      if (failure) {
        producer.fail(std::move(failure));
      } else {
        producer.finish();
      }
    };
    WorkerPool::shared().post(std::move(job));
    return std::move(stream);
  }

 private:
  std::shared_ptr<CpuModelContainer> container_;
  ChatSessionOptions options_;
};

std::unique_ptr<ChatSession> CpuModelContainer::makeChatSession(ChatSessionOptions options) {
  return std::make_unique<CpuChatSession>(shared_from_this(), std::move(options));
}

void CpuModelContainer::generate(const ChatSessionOptions& options, const std::string& userMessage,
                                 const ResponseStream::Producer& producer) {
  const auto& p = options.parameters;
  if (p.temperature > 0) unsupported("Sampling at temperature " + std::to_string(p.temperature));
  if (p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty) unsupported("A repetition penalty");
  if (p.maxKVSize || p.kvBits) unsupported("A limited or quantised key-value cache");

  std::vector<ChatMessage> messages;
  if (!options.instructions.empty()) messages.push_back({"system", options.instructions});
  messages.push_back({"user", userMessage});
  GenerationRequest request;
  request.prompt = tokenizer_->applyChatTemplate(messages, std::nullopt, options.additionalContext);
  request.maxTokens = p.maxTokens ? static_cast<std::size_t>(std::max(0, *p.maxTokens)) : kDefaultMaxTokens;
  request.prefillStep = static_cast<std::size_t>(std::max(1, p.prefillStepSize));
  request.stopTokens = stopIds_;
  // The instructions end where the user's turn begins (its opening marker).
  if (const auto start = tokenizer_->tokenId("<|im_start|>"); start && !options.instructions.empty()) {
    const auto second = std::find(std::find(request.prompt.begin(), request.prompt.end(), *start) + 1,
                                  request.prompt.end(), *start);
    if (second != request.prompt.end()) request.sharedPrefix = static_cast<std::size_t>(second - request.prompt.begin());
  }

  // Text leaves in whole characters: ids whose bytes end inside a character wait for the next.
  // Special tokens other than the stop ids stay in the text, so that a "<think>" the model
  // writes reaches the editor's output check instead of vanishing around its reasoning.
  std::vector<TokenId> pending;
  const auto onToken = [&](TokenId id) {
    pending.push_back(id);
    auto text = tokenizer_->decode(pending, false);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "\xEF\xBF\xBD") == 0 && pending.size() < 4) return true;
    pending.clear();
    return text.empty() || producer.yield(Generation::chunk(std::move(text)));
  };
  const auto outcome = generateGreedy(*model_, request, onToken, producer.stopToken(), &instructions_);
  if (!pending.empty() && outcome.end != GenerationEnd::cancelled) {
    auto rest = tokenizer_->decode(pending, false);
    if (!rest.empty()) producer.yield(Generation::chunk(std::move(rest)));
  }
  CompletionInfo info;
  info.stopReason = outcome.end == GenerationEnd::stop     ? StopReason::stop
                    : outcome.end == GenerationEnd::length ? StopReason::length
                                                           : StopReason::cancelled;
  info.promptTokenCount = static_cast<int>(request.prompt.size());
  info.generationTokenCount = static_cast<int>(outcome.tokens.size());
  producer.yield(Generation::info(info));
}

}  // namespace

CpuLanguageModelRuntime::CpuLanguageModelRuntime(std::size_t threads)
    : threads_(threads != 0 ? threads : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8)) {}

Task<std::shared_ptr<ModelContainer>> CpuLanguageModelRuntime::loadContainer(
    std::filesystem::path folder, std::shared_ptr<TokenizerLoading> tokenizerLoader) {
  const std::size_t threads = threads_;
  auto load = [folder, tokenizerLoader, threads]() -> std::shared_ptr<ModelContainer> {
    std::shared_ptr<const TextModel> model;
    try {
      model = TextModel::load(folder, threads);
    } catch (const ModelFolderError& error) {
      throw LanguageModelError(LanguageModelError::Kind::invalidModel, error.localizedDescription());
    }
    auto tokenizer = tokenizerLoader->loadTokenizer(folder);
    return std::make_shared<CpuModelContainer>(std::move(model), std::move(tokenizer));
  };
  auto container = co_await runOn(WorkerPool::shared(), std::move(load));
  co_return container;
}

std::shared_ptr<LanguageModelRuntime> makeProductionLanguageModelRuntime() {
  return std::make_shared<CpuLanguageModelRuntime>();
}

}  // namespace murmly::lm
