/*
 * Forwards the runtime's tokenizer calls to a tokenizer it shares ownership of, and translates one
 * error type on the way. The loader reads the tokenizer from a model folder and hands it out
 * already wrapped, so the runtime deals with the RuntimeTokenizer interface alone.
 */
#include "formatting/TokenizerBridge.h"

#include "platform/lm/LanguageModelError.h"

namespace murmly {

std::vector<TokenId> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const {
  return upstream->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const {
  return upstream->decode(ids, skipSpecialTokens);
}

std::optional<TokenId> TokenizerBridge::tokenId(std::string_view token) const { return upstream->tokenToId(token); }

std::optional<std::string> TokenizerBridge::token(TokenId id) const { return upstream->idToToken(id); }

std::optional<std::string> TokenizerBridge::beginningOfSequenceToken() const { return upstream->bosToken(); }

std::optional<std::string> TokenizerBridge::endOfSequenceToken() const { return upstream->eosToken(); }

std::optional<std::string> TokenizerBridge::unknownToken() const { return upstream->unknownToken(); }

std::vector<TokenId> TokenizerBridge::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                        const std::optional<nlohmann::json>& tools,
                                                        const std::optional<nlohmann::json>& additionalContext) const {
  std::vector<nlohmann::json> toolList;
  // Absent tools, or JSON that is not an array, leave the list empty; an array is copied element
  // by element.
  if (tools && tools->is_array()) toolList.assign(tools->begin(), tools->end());
  try {
    // A missing context is passed as an empty object.
    return upstream->applyChatTemplate(messages, additionalContext.value_or(nlohmann::json::object()), toolList);
  } catch (const MissingChatTemplateError& error) {
    // Keeps the library's message. Other exceptions from the template call pass through unchanged.
    throw lm::LanguageModelError(lm::LanguageModelError::Kind::missingChatTemplate, error.what());
  }
}

std::shared_ptr<lm::RuntimeTokenizer> TransformersLoader::loadTokenizer(const std::filesystem::path& folder) {
  return std::make_shared<TokenizerBridge>(Tokenizer::load(folder));
}

}  // namespace murmly
