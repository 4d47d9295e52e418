// The CPU runtime through the interface the editing backend uses: load, chat session, streamed
// chunks and the completion record, on the tiny random model against the reference's answer.

#include "platform/lm/CpuLanguageModelRuntime.h"

#include <gtest/gtest.h>

#include "TinyQwen.h"
#include "platform/lm/LanguageModelError.h"
#include "platform/lm/TextGenerator.h"
#include "platform/lm/TextModel.h"
#include "platform/lm/Tokenizer.h"
#include "support/ManualExecutor.h"

namespace murmly::lm {
namespace {

// This text and kUser go both to referenceRun and to the chat session. They must stay the same on
// both sides, or the runtime's prompt no longer matches the reference's prompt_ids.
constexpr const char* kSystem = "You edit dictated messages. Return only the edited message.";
constexpr const char* kUser = "<transcript>\nhello world, this is the meeting at 10:30 on 5/12\n</transcript>";

// The runtime's tokenizer interface over the folder's tokenizer.
class FolderTokenizer final : public RuntimeTokenizer {
 public:
  explicit FolderTokenizer(std::shared_ptr<const Tokenizer> t) : t_(std::move(t)) {}
  std::vector<TokenId> encode(std::string_view text, bool add) const override { return t_->encode(text, add); }
  std::string decode(const std::vector<TokenId>& ids, bool skip) const override { return t_->decode(ids, skip); }
  std::optional<TokenId> tokenId(std::string_view token) const override { return t_->tokenToId(token); }
  std::optional<std::string> token(TokenId id) const override { return t_->idToToken(id); }
  std::optional<std::string> beginningOfSequenceToken() const override { return t_->bosToken(); }
  std::optional<std::string> endOfSequenceToken() const override { return t_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return t_->unknownToken(); }
  std::vector<TokenId> applyChatTemplate(const std::vector<ChatMessage>& messages, const std::optional<nlohmann::json>&,
                                         const std::optional<nlohmann::json>& values) const override {
    // The second argument is ignored. Absent values become an empty object, so the tokenizer gets
    // a JSON object in either case.
    return t_->applyChatTemplate(messages, values.value_or(nlohmann::json::object()));
  }

 private:
  std::shared_ptr<const Tokenizer> t_;
};

struct FolderTokenizerLoader final : TokenizerLoading {
  std::shared_ptr<RuntimeTokenizer> loadTokenizer(const std::filesystem::path& folder) override {
    return std::make_shared<FolderTokenizer>(Tokenizer::load(folder));
  }
};

// What one stream left behind. It is shared between the test and the coroutine that fills it; done
// is set after success and after an error, so it says that the stream is over, not that it went
// well.
struct Answer {
  std::string text;
  std::vector<CompletionInfo> completions;
  std::exception_ptr error;
  bool done = false;
};

// The tiny model's own greedy answer to the reference's prompt (TextModelTest holds the model
// to the reference): what the runtime must stream.
std::vector<TokenId> modelAnswer(const nlohmann::json& run) {
  const auto model = TextModel::load(testing::tinyQwenFolder(), 2);
  GenerationRequest request;
  request.prompt = run["prompt_ids"].get<std::vector<TokenId>>();
  // Must equal the maxTokens of the tests that compare with this answer, or the two texts differ
  // in length.
  request.maxTokens = 24;
  request.stopTokens = model->stopTokenIds();
  return generateGreedy(*model, request).tokens;
}

class CpuLanguageModelRuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ModelContainer> load(const std::filesystem::path& folder, std::exception_ptr* error = nullptr) {
    std::shared_ptr<ModelContainer> container;
    bool done = false;
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda needs
    // a name and must outlive the run. Calling a temporary lambda here would leave the coroutine
    // with dangling references after its first suspension.
    auto task = [&]() -> Task<void> {
      try {
        container = co_await runtime_.loadContainer(folder, std::make_shared<FolderTokenizerLoader>());
      } catch (...) {
        // Without an error slot the exception is dropped, and the null container is the caller's
        // sign of failure.
        if (error) *error = std::current_exception();
      }
      // Set outside the try, so that a failed load ends the wait below at once instead of using up
      // the 60 seconds.
      done = true;
    };
    auto handle = launch(executor_, task());
    EXPECT_TRUE(executor_.runUntil([&] { return done; }, std::chrono::seconds(60)));
    return container;
  }

  // Streams one answer; with cancelAfterFirst the consumer stops after the first element.
  std::shared_ptr<Answer> ask(ModelContainer& container, GenerateParameters parameters, bool cancelAfterFirst = false) {
    ChatSessionOptions options;
    options.instructions = kSystem;
    options.parameters = parameters;
    // Part of the prompt: the chat template gets this value, and the prompt's length is compared
    // with the reference's.
    options.additionalContext = {{"enable_thinking", false}};
    auto session = container.makeChatSession(options);
    auto stream = std::make_shared<ResponseStream>(session->streamResponse(kUser));
    auto answer = std::make_shared<Answer>();
    // The stream and the answer are held by shared pointers because the task, the wait below and
    // the caller all use them. As in load, the lambda itself has to stay alive until done is set.
    auto task = [stream, answer, cancelAfterFirst]() -> Task<void> {
      try {
        while (auto element = co_await stream->next()) {
          if (element->kind() == Generation::Kind::chunk) answer->text += element->text();
          if (element->kind() == Generation::Kind::info) answer->completions.push_back(element->completion());
          // The loop goes on reading after the cancel until next() gives nothing, so a completion
          // record that still arrives is kept. Each further element calls cancel again.
          if (cancelAfterFirst) stream->cancel();
        }
      } catch (...) {
        answer->error = std::current_exception();
      }
      answer->done = true;
    };
    auto handle = launch(executor_, task());
    EXPECT_TRUE(executor_.runUntil([&] { return answer->done; }, std::chrono::seconds(60)));
    return answer;
  }

  // Worker-pool threads resume the tests' tasks by posting here and may still be inside that
  // post when a test ends, so the executor lives as long as the process (as executors outlive
  // their tasks in the application).
  static ManualExecutor& sharedExecutor() {
    static auto* executor = new ManualExecutor();
    return *executor;
  }
  ManualExecutor& executor_ = sharedExecutor();
  // GoogleTest builds a new fixture for each test, so the runtime is fresh every time while the
  // executor is shared.
  CpuLanguageModelRuntime runtime_{2};
};

TEST_F(CpuLanguageModelRuntimeTest, StreamsTheGreedyAnswerAndItsCompletion) {
  const auto run = testing::referenceRun(kSystem, kUser, 24);
  const auto container = load(testing::tinyQwenFolder());
  ASSERT_TRUE(container);
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 24;
  // Decoded in one go with special tokens kept. The joined chunks must equal this text, so a
  // character whose bytes are spread over two tokens must come out of the stream whole.
  const auto expectedText = Tokenizer::load(testing::tinyQwenFolder())->decode(modelAnswer(run), false);
  for (int round = 0; round < 2; ++round) {  // the second finds the instructions' state cached
    SCOPED_TRACE("round " + std::to_string(round));
    const auto answer = ask(*container, parameters);
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(answer->text, expectedText);
    ASSERT_EQ(answer->completions.size(), 1u);
    // All 24 tokens are produced, so the limit ends the answer and not a stop token.
    EXPECT_EQ(answer->completions[0].stopReason, StopReason::length);
    // The count covers the whole prompt in the second round as well, although part of its state is
    // then cached.
    EXPECT_EQ(answer->completions[0].promptTokenCount, static_cast<int>(run["prompt_ids"].size()));
    EXPECT_EQ(answer->completions[0].generationTokenCount, 24);
  }
}

TEST_F(CpuLanguageModelRuntimeTest, AnswersAtOnceShareTheModelAndTheInstructionsState) {
  const auto run = testing::referenceRun(kSystem, kUser, 24);
  auto container = load(testing::tinyQwenFolder());
  ASSERT_TRUE(container);
  const auto expectedText = Tokenizer::load(testing::tinyQwenFolder())->decode(modelAnswer(run), false);
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 24;
  std::vector<std::shared_ptr<Answer>> answers;
  std::vector<ResponseStream> streams;
  ChatSessionOptions options;
  options.instructions = kSystem;
  options.parameters = parameters;
  options.additionalContext = {{"enable_thinking", false}};
  // All three streams exist before the first is read. Each session is a temporary that the test
  // drops at the end of the statement, so a stream has to work without the test holding its
  // session.
  for (int i = 0; i < 3; ++i) streams.push_back(container->makeChatSession(options)->streamResponse(kUser));
  // The owner lets go while the answers run: each keeps the model until it ends.
  container.reset();
  // The streams are drained one after another, so the later ones have to keep their output until
  // their turn comes. The lambda may refer to the element because the vector no longer changes and
  // the wait ends within the same pass.
  for (auto& stream : streams) {
    auto answer = std::make_shared<Answer>();
    auto drain = [&stream, answer]() -> Task<void> {
      while (auto element = co_await stream.next()) {
        if (element->kind() == Generation::Kind::chunk) answer->text += element->text();
      }
      answer->done = true;
    };
    auto handle = launch(executor_, drain());
    ASSERT_TRUE(executor_.runUntil([&] { return answer->done; }, std::chrono::seconds(60)));
    EXPECT_EQ(answer->text, expectedText);
  }
}

TEST_F(CpuLanguageModelRuntimeTest, RefusesSamplingItDoesNotDo) {
  const auto container = load(testing::tinyQwenFolder());
  ASSERT_TRUE(container);
  GenerateParameters parameters;  // the default temperature 0.6
  // The refusal has to come out of the stream: ask catches only what next() throws, so an
  // exception from makeChatSession or streamResponse would escape and fail the test.
  const auto answer = ask(*container, parameters);
  ASSERT_TRUE(answer->error);
  try {
    // An exception_ptr can be looked into only by throwing it again; any other type passes the
    // handler and fails the test.
    std::rethrow_exception(answer->error);
  } catch (const LanguageModelError& error) {
    EXPECT_EQ(error.kind(), LanguageModelError::Kind::generationFailed);
  }
}

TEST_F(CpuLanguageModelRuntimeTest, ACancelledStreamEnds) {
  const auto container = load(testing::tinyQwenFolder());
  ASSERT_TRUE(container);
  GenerateParameters parameters;
  parameters.temperature = 0;
  // Far more than can be produced before the first element is read, so a record with
  // StopReason::length would show that the cancel had no effect.
  parameters.maxTokens = 4000;
  const auto answer = ask(*container, parameters, true);
  EXPECT_TRUE(answer->done);
  // Both endings are accepted: no record at all, or one that says cancelled.
  EXPECT_TRUE(answer->completions.empty() || answer->completions[0].stopReason == StopReason::cancelled);
}

TEST_F(CpuLanguageModelRuntimeTest, AFolderWithoutAModelIsAnInvalidModel) {
  std::exception_ptr error;
  EXPECT_FALSE(load(std::filesystem::path(MURMLY_TEST_BINARY_DIR) / "no-such-folder", &error));
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const LanguageModelError& failure) {
    EXPECT_EQ(failure.kind(), LanguageModelError::Kind::invalidModel);
    // A folder that does not exist reads like one without its config, and the text that names the
    // file must survive in the runtime's own error type.
    EXPECT_NE(std::string(failure.what()).find("config.json is missing"), std::string::npos);
  }
}

}  // namespace
}  // namespace murmly::lm
