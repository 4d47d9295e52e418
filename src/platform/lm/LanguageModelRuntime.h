#pragma once

// The language-model runtime as the editing backend uses it: load a model container from a
// folder, open a chat session over it with instructions, sampling settings and extra values for
// the chat template, and stream the answer to one user message.
//
// Implementations: the CPU runtime (makeProductionLanguageModelRuntime(), ProductionRuntime.h)
// and the scripted runtime of the tests (tests/testsupport/ScriptedLanguageModelRuntime.h).

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/lm/GenerateParameters.h"
#include "platform/lm/ResponseStream.h"
#include "platform/lm/RuntimeTokenizer.h"
#include "support/Task.h"

namespace murmly::lm {

// What one chat session is made with. Nothing survives from one session to the next.
struct ChatSessionOptions {
  // The system message of the conversation.
  std::string instructions;
  GenerateParameters parameters;
  // Extra values the chat template reads, e.g. {"enable_thinking": false}. An object.
  nlohmann::json additionalContext = nlohmann::json::object();
};

// One conversation over a loaded model.
class ChatSession {
 public:
  virtual ~ChatSession() = default;

  // Starts answering one user message of plain text. The answer's elements arrive on the
  // returned stream from the runtime's own threads; the stream ends after the completion
  // record, or with an error. Dropping or cancelling the stream stops the generation.
  virtual ResponseStream streamResponse(std::string userMessage) = 0;
};

// A loaded model with its tokenizer, shareable between threads. The memory is released when the
// last reference goes (an edit that holds it finishes with it even after an unload).
class ModelContainer {
 public:
  virtual ~ModelContainer() = default;

  virtual const RuntimeTokenizer& tokenizer() const = 0;

  // A new conversation: the instructions become its system message.
  virtual std::unique_ptr<ChatSession> makeChatSession(ChatSessionOptions options) = 0;
};

class LanguageModelRuntime {
 public:
  virtual ~LanguageModelRuntime() = default;

  // Builds a model from the folder's configuration and weights and asks `tokenizerLoader` for
  // the tokenizer of the same folder. Runs the heavy work off the caller's executor and resumes
  // the caller there. Fails with LanguageModelError (or the loader's error, unchanged) when no
  // model can be built from the folder.
  virtual Task<std::shared_ptr<ModelContainer>> loadContainer(std::filesystem::path folder,
                                                              std::shared_ptr<TokenizerLoading> tokenizerLoader) = 0;
};

}  // namespace murmly::lm
