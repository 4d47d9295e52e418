#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/lm/LanguageModelError.h"
#include "support/AsyncStream.h"
#include "support/Task.h"

namespace murmly::lm {

// Why a generation ended.
enum class StopReason {
  stop,       // the model ended its answer (an end-of-turn token)
  length,     // the token limit was reached
  cancelled,  // the consumer stopped it
};

// The completion record, the last element of an answer.
struct CompletionInfo {
  StopReason stopReason = StopReason::stop;
  int promptTokenCount = 0;
  int generationTokenCount = 0;

  bool operator==(const CompletionInfo&) const = default;
};

// The model asked for a tool.
struct ToolCall {
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();

  bool operator==(const ToolCall&) const = default;
};

// One element of an answer: a text chunk, the completion record, or a tool call.
class Generation {
 public:
  enum class Kind { chunk, info, toolCall };

  static Generation chunk(std::string text) { return Generation(Kind::chunk, std::move(text), {}, {}); }
  static Generation info(CompletionInfo info) { return Generation(Kind::info, {}, info, {}); }
  static Generation toolCall(ToolCall call) { return Generation(Kind::toolCall, {}, {}, std::move(call)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const CompletionInfo& completion() const { return info_; }
  const ToolCall& call() const { return call_; }

  bool operator==(const Generation&) const = default;

 private:
  Generation(Kind kind, std::string text, CompletionInfo info, ToolCall call)
      : kind_(kind), text_(std::move(text)), info_(info), call_(std::move(call)) {}
  Kind kind_;
  std::string text_;
  CompletionInfo info_;
  ToolCall call_;
};

// The consumer's end of one answer. Elements are produced on the runtime's threads; one task
// consumes them. Destroying the stream or calling cancel() asks the producer to stop (its stop
// token), so an abandoned edit does not hold the processor to its token limit.
class ResponseStream {
  using Item = std::variant<Generation, std::exception_ptr>;
  struct Core {
    AsyncStream<Item> items;
    std::stop_source stop;
  };

 public:
  // The producer's end; copies share it. When the last copy goes without finish() or fail(),
  // the stream ends with an error instead of leaving its consumer waiting.
  class Producer {
   public:
    // Answers false once the consumer has stopped listening (the element is dropped).
    bool yield(Generation element) const {
      if (token_->core->stop.stop_requested()) return false;
      return token_->core->items.yield(Item(std::move(element)));
    }
    void finish() const { token_->close(nullptr); }
    void fail(std::exception_ptr error) const { token_->close(std::move(error)); }
    // Asked to stop when the consumer cancels or drops the stream.
    std::stop_token stopToken() const { return token_->core->stop.get_token(); }
    bool stopRequested() const { return token_->core->stop.stop_requested(); }

   private:
    friend class ResponseStream;
    struct Token {
      explicit Token(std::shared_ptr<Core> c) : core(std::move(c)) {}
      Token(const Token&) = delete;
      Token& operator=(const Token&) = delete;
      ~Token();
      void close(std::exception_ptr error) {
        if (error) core->items.yield(Item(std::move(error)));
        core->items.finish();
      }
      std::shared_ptr<Core> core;
    };
    explicit Producer(std::shared_ptr<Core> core) : token_(std::make_shared<Token>(std::move(core))) {}
    std::shared_ptr<Token> token_;
  };

  // A connected stream and producer.
  static std::pair<ResponseStream, Producer> make() {
    auto core = std::make_shared<Core>();
    return {ResponseStream(core), Producer(core)};
  }

  ResponseStream(ResponseStream&& other) noexcept = default;
  ResponseStream& operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
      cancel();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream() { cancel(); }

  // The next element; none at the end of the answer or when the consuming task is cancelled.
  // Throws the error the generation failed with.
  Task<std::optional<Generation>> next() {
    auto core = core_;
    std::optional<Item> item = co_await core->items.next();
    if (!item) co_return std::nullopt;
    if (item->index() == 1) std::rethrow_exception(std::get<1>(*item));
    co_return std::get<0>(std::move(*item));
  }

  // Asks the producer to stop; elements it still yields are dropped.
  void cancel() {
    if (core_) core_->stop.request_stop();
  }

 private:
  explicit ResponseStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

inline ResponseStream::Producer::Token::~Token() {
  if (core->items.isFinished()) return;
  close(std::make_exception_ptr(LanguageModelError(LanguageModelError::Kind::generationFailed,
                                                   "The generation ended without finishing its answer.")));
}

}  // namespace murmly::lm
