/*
 * Tests the backend that edits a transcript with a local language model, from the choice of prompt
 * and sampling settings to the checks on the model's answer. A scripted runtime stands in for the
 * model: a JSON script in the model folder sets its answer, delays and failures, and the runtime
 * records what the backend asked of it. The fixture runs backend, runtime and callers on one
 * virtual-time executor, so streaming, cancelling and unloading can be interleaved at chosen
 * moments. The static helpers for prompts, output checks and protected tokens are called directly,
 * the tokenizer bridge gets a tiny vocabulary of its own, and a final test repeats the load, edit
 * and unload cycle on real threads.
 */
#include "formatting/LocalEditingBackend.h"

#include <gtest/gtest.h>

#include "FakeLanguageRecognizer.h"
#include "formatting/TokenizerBridge.h"
#include "platform/language/Cld2LanguageRecognizer.h"
#include "platform/lm/LanguageModelError.h"
#include "support/ManualExecutor.h"
#include "support/Unicode.h"
#include "support/WorkerPool.h"
#include "testsupport/ScriptedLanguageModelRuntime.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {
using Kind = LocalEditingError::Kind;
using testing::ScriptedLanguageModelRuntime;

// Counts bytes, which is exact for ASCII characters such as '\n' because UTF-8 does not use those
// values inside longer sequences.
std::size_t countOf(const std::string& text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

TEST(LocalEditingPromptsTest, PromptsAreByteExact) {
  const std::string& english = LocalEditingBackend::englishSystemPrompt;
  const std::string& russian = LocalEditingBackend::russianSystemPrompt;
  // Sizes are in bytes, so a Cyrillic letter counts as two. Even an invisible change to a prompt,
  // such as a lost space, fails here, and a deliberate change has to update these numbers.
  EXPECT_EQ(english.size(), 1038u);
  EXPECT_EQ(russian.size(), 1838u);
  EXPECT_EQ(countOf(english, '\n'), 10u);
  EXPECT_EQ(countOf(russian, '\n'), 14u);
  EXPECT_NE(english.back(), '\n');
  EXPECT_NE(russian.back(), '\n');
  // The blank line inside this example has to survive in the string literal, since it separates
  // two paragraphs.
  EXPECT_NE(russian.find("«По дизайну согласен.\n\nПо срокам"), std::string::npos);
}

// Compares addresses, so systemPrompt has to return a reference to one of the two stored prompts
// and not a copy. Russian is chosen even at probability 0.5; another language, or none at all,
// gets the English prompt.
TEST(LocalEditingPromptsTest, PromptFollowsTheDominantLanguage) {
  testing::FakeLanguageRecognizer recognizer;
  EXPECT_EQ(&LocalEditingBackend::systemPrompt("[ru] текст", recognizer), &LocalEditingBackend::russianSystemPrompt);
  EXPECT_EQ(&LocalEditingBackend::systemPrompt("[ru~] текст", recognizer), &LocalEditingBackend::russianSystemPrompt);
  EXPECT_EQ(&LocalEditingBackend::systemPrompt("[de] Text", recognizer), &LocalEditingBackend::englishSystemPrompt);
  EXPECT_EQ(&LocalEditingBackend::systemPrompt("no language", recognizer), &LocalEditingBackend::englishSystemPrompt);
}

TEST(LocalEditingPromptsTest, SamplingSettings) {
  struct Case {
    std::size_t characters;
    int maxTokens;
  };
  // The limit is two tokens per character, held between 512 and 4096: 100 characters would give
  // 200 and are raised to 512, 1000 give 2000, and 3000 would give 6000 and are cut to 4096.
  for (const Case c : {Case{100, 512}, Case{1000, 2000}, Case{3000, 4096}}) {
    SCOPED_TRACE(c.characters);
    EXPECT_EQ(LocalEditingBackend::parameters(std::string(c.characters, 'a')).maxTokens, c.maxTokens);
  }
  // Characters, not bytes: "ж" is two bytes.
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  // 300 letters times two. Counting bytes would give 1200.
  EXPECT_EQ(LocalEditingBackend::parameters(cyrillic).maxTokens, 600);
  const lm::GenerateParameters p = LocalEditingBackend::parameters("text");
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  // None of the optional settings may be switched on; a seed or a penalty appearing here would
  // change how the model is sampled.
  EXPECT_FALSE(p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty || p.maxKVSize || p.kvBits || p.seed);
  EXPECT_EQ(p.prefillStepSize, 512);
  EXPECT_EQ(p.kvGroupSize, 64);
}

// Holds one backend whose runtime, queue and callers share a virtual clock. Tests write a script,
// load the folder as a model, start calls and then drive them to their end with finish.
class LocalEditingBackendTest : public ::testing::Test {
 protected:
  // A script without an "answer" entry makes the runtime send back the text being edited, which is
  // why several tests expect their own input as the result.
  void script(const nlohmann::json& value) { ScriptedLanguageModelRuntime::writeScript(folder_.path(), value); }

  template <class T>
  Task<T> started(Task<T> task) {
    return launch(executor_, std::move(task));
  }
  // Runs ready work first without moving the clock, then goes in steps of 100 ms, at most 1000 of
  // them, so a stuck task fails the test after 100 virtual seconds instead of hanging. A failed
  // task throws its error from result(), so callers can wrap this call in EXPECT_THROW.
  template <class T>
  auto finish(Task<T>& task) {
    executor_.advanceBy(std::chrono::seconds(0));
    for (int i = 0; i < 1000 && !task.isDone(); ++i) executor_.advanceBy(std::chrono::milliseconds(100));
    EXPECT_TRUE(task.isDone());
    return task.result();
  }
  void loadModel() {
    auto task = started(backend_->load(folder_.path()));
    finish(task);
  }
  // Expects the task to fail with a LocalEditingError and returns its kind; an error of another
  // type passes through to the test.
  Kind editingError(Task<std::string>& task) {
    try {
      finish(task);
    } catch (const LocalEditingError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no editing error";
    // A value is needed to return, but the test has already been marked as failed.
    return Kind::busy;
  }

  // Declared first because the runtime and the backend are built with it, and destroyed after them
  // because members go in reverse order. The recognizer stands above the backend for the same
  // reason.
  ManualExecutor executor_;
  testing::TemporaryDirectory folder_;
  std::shared_ptr<ScriptedLanguageModelRuntime> runtime_ = std::make_shared<ScriptedLanguageModelRuntime>(executor_);
  testing::FakeLanguageRecognizer recognizer_;
  std::shared_ptr<LocalEditingBackend> backend_ = LocalEditingBackend::make(runtime_, recognizer_, &executor_);
};

TEST_F(LocalEditingBackendTest, EditsWithTheFixedSessionAndReturnsTheAnswerAsStreamed) {
  // Chunks of three characters split the answer, so it has to be joined again in order. The outer
  // white space is kept, which shows that generate leaves trimming to validatedOutput.
  script({{"answer", "  Hello, world.\n"}, {"chunkSize", 3}});
  loadModel();
  auto edit = started(backend_->generate("[ru] hello world"));
  EXPECT_EQ(finish(edit), "  Hello, world.\n");
  // The record is shared with the runtime, so the lock is held for as long as the reference to its
  // options is in use.
  std::lock_guard lock(runtime_->record().mutex);
  const lm::ChatSessionOptions& options = *runtime_->record().lastOptions;
  EXPECT_EQ(options.instructions, LocalEditingBackend::russianSystemPrompt);
  EXPECT_EQ(options.additionalContext, (nlohmann::json{{"enable_thinking", false}}));
  EXPECT_EQ(options.parameters, LocalEditingBackend::parameters("[ru] hello world"));
  // The transcript is wrapped in tags, while the settings above are computed from the bare text.
  EXPECT_EQ(runtime_->record().lastUserMessage, "<transcript>\n[ru] hello world\n</transcript>");
}

TEST_F(LocalEditingBackendTest, RefusalsBeforeAnyModelWork) {
  script({});
  auto withoutModel = started(backend_->generate("text"));
  EXPECT_EQ(editingError(withoutModel), Kind::unavailable);
  loadModel();
  // 12000 characters are edited, 12001 are refused without a session.
  auto longest = started(backend_->generate(std::string(12000, 'a')));
  EXPECT_EQ(finish(longest).size(), 12000u);
  auto tooLong = started(backend_->generate(std::string(12001, 'a')));
  EXPECT_EQ(editingError(tooLong), Kind::inputTooLong);
  std::lock_guard lock(runtime_->record().mutex);
  // The single session belongs to the 12000-character edit. Neither the call without a model nor
  // the one that was too long opened one.
  EXPECT_EQ(runtime_->record().sessions, 1);
}

TEST_F(LocalEditingBackendTest, AnswersWithoutTheModelsOwnEnd) {
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string text;
    Kind kind;
  };
  // In the token budget row, "short" has 5 characters and so gets the minimum of 512 tokens, while
  // the answer arrives in 3000 chunks of one character.
  const Case cases[] = {
      {"no completion record", {{"completion", "none"}}, "some text", Kind::incomplete},
      {"token limit reported", {{"completion", "length"}}, "some text", Kind::incomplete},
      {"answer over the token budget", {{"answer", std::string(3000, 'x')}, {"chunkSize", 1}}, "short", Kind::incomplete},
      {"tool call", {{"toolCall", "shell"}}, "some text", Kind::unsafeOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new script is written before the model is unloaded and loaded again, so each case starts
    // from a fresh load.
    script(c.script);
    auto unloading = started(backend_->unload());
    finish(unloading);
    loadModel();
    auto edit = started(backend_->generate(c.text));
    EXPECT_EQ(editingError(edit), c.kind);
  }
  script({{"error", "the processor caught fire"}});
  auto unloading = started(backend_->unload());
  finish(unloading);
  loadModel();
  auto failing = started(backend_->generate("text"));
  // A failure inside the runtime reaches the caller as the runtime's own error type, not turned
  // into a LocalEditingError.
  EXPECT_THROW(finish(failing), lm::LanguageModelError);
  // Every exit clears the edit flag: the next edit runs.
  auto next = started(backend_->generate("text"));
  // A flag left set would give Kind::busy instead, which is a LocalEditingError, and this line
  // would fail.
  EXPECT_THROW(finish(next), lm::LanguageModelError);
}

TEST_F(LocalEditingBackendTest, BusyWhileAnEditStreamsAndAnUnloadLetsItFinish) {
  // Ten characters at 100 ms each take about a second, so at 250 ms the first edit is still in the
  // middle of its answer.
  script({{"chunkDelayMs", 100}, {"chunkSize", 1}});
  loadModel();
  auto first = started(backend_->generate("abcdefghij"));
  executor_.advanceBy(std::chrono::milliseconds(250));
  auto second = started(backend_->generate("other"));
  // The refusal comes without waiting for the first edit: finish gets this result before it has to
  // move the clock.
  EXPECT_EQ(editingError(second), Kind::busy);
  auto unloading = started(backend_->unload());
  executor_.advanceBy(std::chrono::milliseconds(10));
  // Unloading completes within 10 ms although the edit is still streaming. That edit goes on to
  // its full answer below, while a later one finds no model.
  EXPECT_TRUE(unloading.isDone());
  EXPECT_EQ(finish(first), "abcdefghij");
  auto after = started(backend_->generate("text"));
  EXPECT_EQ(editingError(after), Kind::unavailable);
}

TEST_F(LocalEditingBackendTest, CancellingAnEditStopsTheGeneration) {
  script({{"chunkDelayMs", 1000}, {"chunkSize", 1}});
  loadModel();
  auto edit = started(backend_->generate(std::string(100, 'a')));
  // About three of the hundred one-second chunks have been sent by now, so the cancellation hits a
  // generation that is under way.
  executor_.advanceBy(std::chrono::milliseconds(3500));
  edit.cancel();
  EXPECT_THROW(finish(edit), CancellationError);
  // Gives the runtime time to pass its next chunk and notice the stop before the counters are
  // read. Without a real stop, the generation would still count as running.
  executor_.advanceBy(std::chrono::seconds(2));
  EXPECT_EQ(runtime_->record().generationsStopped.load(), 1);
  EXPECT_EQ(runtime_->record().generationsRunning.load(), 0);
  // The flag is clear again.
  script({});
  auto next = started(backend_->generate("abc"));
  EXPECT_EQ(finish(next), "abc");
}

TEST_F(LocalEditingBackendTest, LoadsOvertakenByAnUnloadDropTheirModel) {
  script({{"loadDelayMs", 1000}});
  auto loading = started(backend_->load(folder_.path()));
  executor_.advanceBy(std::chrono::milliseconds(100));
  auto unloading = started(backend_->unload());
  // Nobody cancelled this task: the unload at 100 ms overtook the load, which needs 1000 ms, and
  // the load reports that as a cancellation. The model it was loading must not become usable, as
  // the edit below confirms.
  EXPECT_THROW(finish(loading), CancellationError);
  auto edit = started(backend_->generate("text"));
  EXPECT_EQ(editingError(edit), Kind::unavailable);

  // A load on a loaded backend does nothing; a runtime failure passes through.
  loadModel();
  loadModel();
  // The overtaken load and the first loadModel make two; the second loadModel did not reach the
  // runtime.
  EXPECT_EQ(runtime_->record().loads, 2);
  auto unload = started(backend_->unload());
  finish(unload);
  script({{"loadError", "bad weights"}});
  auto failing = started(backend_->load(folder_.path()));
  EXPECT_THROW(finish(failing), lm::LanguageModelError);
}

// For a text of 30 characters the accepted answers have 10 to 120 characters, and for 300 they
// have 100 to 600. The lower bound is a third of the text in both cases; the upper one is four
// times the short text but just twice the long one. The strings carry no language tag and no
// digits, so length alone decides.
TEST(LocalEditingOutputCheckTest, LengthBounds) {
  testing::FakeLanguageRecognizer recognizer;
  const auto accepted = [&](std::size_t answer, std::size_t text) {
    try {
      LocalEditingBackend::validatedOutput(std::string(answer, 'b'), std::string(text, 'a'), recognizer);
      return true;
    } catch (const LocalEditingError& error) {
      EXPECT_EQ(error.kind(), Kind::unsafeOutput);
      return false;
    }
  };
  EXPECT_TRUE(accepted(10, 30));
  EXPECT_TRUE(accepted(120, 30));
  EXPECT_FALSE(accepted(9, 30));
  EXPECT_FALSE(accepted(121, 30));
  EXPECT_TRUE(accepted(100, 300));
  EXPECT_TRUE(accepted(600, 300));
  EXPECT_FALSE(accepted(99, 300));
  EXPECT_FALSE(accepted(601, 300));
  EXPECT_TRUE(accepted(1, 2));
}

TEST(LocalEditingOutputCheckTest, Rejections) {
  testing::FakeLanguageRecognizer recognizer;
  // Holds two protected tokens, "10:30" and "5/12". Writing the time as "10.30" loses one of them,
  // while moving both to other places in the sentence is allowed.
  const std::string meeting = "let us meet at 10:30 on 5/12 in room b";
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
    bool accepted;
  };
  // The 90 letters lift both texts over the 80 characters from which the language rule applies.
  // Tagged without "~" they count as confident, and a mismatch is rejected only if both sides are.
  const std::string longEnglish = "[en] " + std::string(90, 'e');
  const std::string longGerman = "[de] " + std::string(90, 'g');
  const Case cases[] = {
      {"only white space", " \n\t ", "some text here", false},
      {"blank lines around", "\n\nSome text here.\n\n", "some text here", true},
      {"thinking tag", "<think>x</think> Some text here.", "some text here", false},
      {"fence", "```\nsome text here\n```", "some text here", false},
      {"transcript tag", "<transcript> some text", "some text here", false},
      {"time rewritten", "Let us meet at 10.30 on 5/12 in room B.", meeting, false},
      {"tokens moved", "On 5/12 at 10:30, let us meet in room B.", meeting, true},
      {"another language, both confident", longGerman, longEnglish, false},
      {"another language, one unsure", "[de~] " + std::string(90, 'g'), longEnglish, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted answer comes back trimmed, so blank lines around it are no reason to reject it,
    // while an answer of nothing but white space is.
    if (c.accepted) {
      EXPECT_EQ(LocalEditingBackend::validatedOutput(c.answer, c.text, recognizer),
                trimmingWhitespaceAndNewlines(c.answer));
    } else {
      EXPECT_THROW(LocalEditingBackend::validatedOutput(c.answer, c.text, recognizer), LocalEditingError);
    }
  }
}

TEST(LocalEditingOutputCheckTest, ProtectedTokens) {
  using Tokens = std::vector<std::string>;
  // The period that ends the sentence is not part of the number, so "2.1." and "2.1" give the same
  // token wherever the number stands.
  EXPECT_EQ(LocalEditingBackend::protectedTokens("We ship version 2.1."), Tokens{"2.1"});
  EXPECT_EQ(LocalEditingBackend::protectedTokens("Version 2.1 ships today"), Tokens{"2.1"});
  // A link is kept whole, including its query, but without the punctuation that follows it in the
  // sentence.
  EXPECT_EQ(LocalEditingBackend::protectedTokens("See https://example.org/a?b=1. Or https://x.io, then"),
            (Tokens{"https://example.org/a?b=1", "https://x.io"}));
  // Tokens are listed in byte order, not in the order of the text, so two lists compare equal
  // after a reordering. Duplicates stay: dropping one of the two "2" would change the list.
  // Letters and underscores attached to a digit belong to the token.
  EXPECT_EQ(LocalEditingBackend::protectedTokens("10:30 on 5/12, 3kg and A_7b; 2 and 2!"),
            (Tokens{"10:30", "2", "2", "3kg", "5/12", "A_7b"}));
  EXPECT_TRUE(LocalEditingBackend::protectedTokens("no digits at all").empty());
}

// Uses the real recogniser, because the fake one reads tags and could not show that ordinary
// sentences reach the needed confidence.
TEST(LocalEditingOutputCheckTest, LanguageRuleWithCld2) {
  const Cld2LanguageRecognizer cld2;
  const std::string english =
      "The meeting about the new release was moved to Thursday afternoon because most of the team travels on Wednesday.";
  const std::string german =
      "Die Besprechung zur neuen Version wurde auf Donnerstag verschoben, weil das Team am Mittwoch unterwegs ist.";
  EXPECT_FALSE(LocalEditingBackend::sameDominantLanguage(german, english, cld2));
  EXPECT_TRUE(LocalEditingBackend::sameDominantLanguage(english, english, cld2));
  // Under 80 characters the rule always holds.
  EXPECT_TRUE(LocalEditingBackend::sameDominantLanguage(german.substr(0, 79), english.substr(0, 79), cld2));
}

// Builds a byte-level vocabulary in which each token id equals the byte it stands for, so expected
// ids can be written as character literals.
TEST(TokenizerBridgeTest, AnswersFromTheTokenizerAndMapsTheMissingTemplate) {
  nlohmann::json vocab = nlohmann::json::object();
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    // Byte-level BPE represents a printable byte by its own code point and gives the others code
    // points from 256 upwards, in order. The space, byte 32, follows 32 other such bytes and
    // becomes 256 + 32 = 288.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    const int codePoint = printable ? b : next++;
    std::string character;
    if (codePoint < 0x80) {
      character += static_cast<char>(codePoint);
    } else {
      // Two bytes of UTF-8 are enough, since the code points here stay well below 0x800. For 288,
      // which is 0x120, this gives 0xC4 and then 0xA0.
      character += static_cast<char>(0xC0 | (codePoint >> 6));
      character += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    vocab[character] = b;
  }
  // Without merges no two bytes are joined, so "ab" stays two tokens. The added token has id 300,
  // clear of the byte ids 0 to 255.
  const nlohmann::json tokenizer = {
      {"added_tokens", nlohmann::json::array({{{"id", 300}, {"content", "<|im_end|>"}, {"special", true}}})},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
  };
  const TokenizerBridge bridge(Tokenizer::fromJson(tokenizer.dump(), R"({"eos_token": "<|im_end|>"})", ""));
  EXPECT_EQ(bridge.encode("ab", false), (std::vector<TokenId>{'a', 'b'}));
  EXPECT_EQ(bridge.decode({'h', 'i'}, true), "hi");
  EXPECT_EQ(bridge.tokenId("<|im_end|>"), 300);
  EXPECT_EQ(bridge.token(300), "<|im_end|>");
  EXPECT_EQ(bridge.endOfSequenceToken(), "<|im_end|>");
  // Written as try and catch instead of EXPECT_THROW because the kind of the error matters too: a
  // tokenizer without a chat template has to be reported as exactly that.
  try {
    bridge.applyChatTemplate({{"user", "hi"}}, std::nullopt, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const lm::LanguageModelError& error) {
    EXPECT_EQ(error.kind(), lm::LanguageModelError::Kind::missingChatTemplate);
  }
  testing::TemporaryDirectory empty;
  // A folder without tokenizer files fails with the tokenizer's own error type, unlike the chat
  // template error above.
  EXPECT_THROW(TransformersLoader().loadTokenizer(empty.path()), TokenizerError);
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// On real threads: the backend's own queue, the runtime's work on the shared workers, callers on
// a third executor. Loads, unloads, edits and cancellations race; every call ends with one of
// its documented outcomes and the backend stays usable.
TEST(LocalEditingBackendThreadsTest, RacingCallsEndWithTheirOwnOutcomes) {
  testing::TemporaryDirectory folder;
  testing::ScriptedLanguageModelRuntime::writeScript(folder.path(), {{"chunkSize", 2}});
  auto runtime = std::make_shared<ScriptedLanguageModelRuntime>(WorkerPool::shared());
  testing::FakeLanguageRecognizer recognizer;
  // No executor is passed here, unlike in the fixture, so the backend does not run on the callers'
  // executor.
  auto backend = LocalEditingBackend::make(runtime, recognizer);
  ManualExecutor callers;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto load = launch(callers, backend->load(folder.path()));
    auto edit = launch(callers, backend->generate("some words to edit"));
    auto unload = launch(callers, backend->unload());
    auto reload = launch(callers, backend->load(folder.path()));
    auto second = launch(callers, backend->generate("more words"));
    // Cancels the second edit in every third round, starting with the first, so rounds with and
    // without a cancellation alternate.
    if (round % 3 == 0) second.cancel();
    // Waits for all five calls, so no call from one round is still running when the next begins
    // and results can be read without blocking.
    ASSERT_TRUE(callers.runUntil([&] {
      return load.isDone() && edit.isDone() && unload.isDone() && reload.isDone() && second.isDone();
    }));
    // Depending on the order, an edit may find no model, meet the other edit or run to its end.
    // The runtime echoes the text, so a finished edit must return one of the two inputs.
    for (Task<std::string>* task : {&edit, &second}) {
      try {
        const std::string answer = task->result();
        EXPECT_TRUE(answer == "some words to edit" || answer == "more words");
      } catch (const LocalEditingError& error) {
        EXPECT_TRUE(error.kind() == Kind::unavailable || error.kind() == Kind::busy);
      } catch (const CancellationError&) {
      }
    }
    // A load may be overtaken by the unload and end as cancelled. Another exception is not caught
    // and fails the test.
    for (Task<void>* task : {&load, &reload}) {
      try {
        task->result();
      } catch (const CancellationError&) {
      }
    }
  }
  // All earlier calls have ended, so nothing competes with this load and edit, and both have to
  // succeed. An edit flag left set by some round would show up here as a refusal.
  auto last = launch(callers, backend->load(folder.path()));
  ASSERT_TRUE(callers.runUntil([&] { return last.isDone(); }));
  auto edit = launch(callers, backend->generate("final"));
  ASSERT_TRUE(callers.runUntil([&] { return edit.isDone(); }));
  EXPECT_EQ(edit.result(), "final");
}

}  // namespace
}  // namespace murmly
