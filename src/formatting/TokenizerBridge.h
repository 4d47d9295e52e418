#pragma once

#include <memory>

#include "platform/lm/RuntimeTokenizer.h"
#include "platform/lm/Tokenizer.h"

namespace murmly {

// The tokenizer library's tokenizer as the language-model runtime's tokenizer: every operation
// is answered by `upstream`, unchanged, except that its missing-chat-template error becomes the
// runtime's own (LanguageModelError::missingChatTemplate).
struct TokenizerBridge final : lm::RuntimeTokenizer {
  explicit TokenizerBridge(std::shared_ptr<const Tokenizer> tokenizer) : upstream(std::move(tokenizer)) {}

  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
  std::string decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const override;
  std::optional<TokenId> tokenId(std::string_view token) const override;
  std::optional<std::string> token(TokenId id) const override;
  std::optional<std::string> beginningOfSequenceToken() const override;
  std::optional<std::string> endOfSequenceToken() const override;
  std::optional<std::string> unknownToken() const override;
  std::vector<TokenId> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                         const std::optional<nlohmann::json>& tools,
                                         const std::optional<nlohmann::json>& additionalContext) const override;

  std::shared_ptr<const Tokenizer> upstream;
};

// Gives the runtime the tokenizer stored in the model folder (tokenizer.json and
// tokenizer_config.json), wrapped in a TokenizerBridge. The library's errors pass through.
struct TransformersLoader final : lm::TokenizerLoading {
  std::shared_ptr<lm::RuntimeTokenizer> loadTokenizer(const std::filesystem::path& folder) override;
};

}  // namespace murmly
