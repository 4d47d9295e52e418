#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/lm/Tokenizer.h"

namespace murmly::lm {

// Token ids and chat messages are the tokenizer library's (platform/lm/Tokenizer.h).
using murmly::ChatMessage;
using murmly::TokenId;

// The tokenizer as the runtime uses it. Thread-safe for concurrent reads.
class RuntimeTokenizer {
 public:
  virtual ~RuntimeTokenizer() = default;

  virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
  virtual std::string decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const = 0;
  virtual std::optional<TokenId> tokenId(std::string_view token) const = 0;
  virtual std::optional<std::string> token(TokenId id) const = 0;
  virtual std::optional<std::string> beginningOfSequenceToken() const = 0;
  virtual std::optional<std::string> endOfSequenceToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Renders the conversation with the model's chat template (ending with the assistant's turn
  // opened) into token ids. Throws LanguageModelError::missingChatTemplate when the tokenizer has
  // no chat template.
  virtual std::vector<TokenId> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                 const std::optional<nlohmann::json>& tools,
                                                 const std::optional<nlohmann::json>& additionalContext) const = 0;
};

// Gives the runtime the tokenizer stored in a model folder. Called on the runtime's loading
// thread; throws when the folder holds no usable tokenizer.
class TokenizerLoading {
 public:
  virtual ~TokenizerLoading() = default;
  virtual std::shared_ptr<RuntimeTokenizer> loadTokenizer(const std::filesystem::path& folder) = 0;
};

}  // namespace murmly::lm
