#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/Error.h"

namespace murmly {

using TokenId = std::int32_t;

// A tokenizer folder that cannot be used: a missing or damaged tokenizer.json, or a kind of
// tokenizer this reader does not implement. The text names the file and the fault.
class TokenizerError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.LanguageModel.TokenizerError"; }
  long code() const override { return 1; }
};

// The tokenizer has no chat template (neither tokenizer_config.json's "chat_template" nor a
// chat_template.jinja file), so a conversation cannot be turned into a prompt.
class MissingChatTemplateError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.LanguageModel.MissingChatTemplateError"; }
  long code() const override { return 2; }
};

// A conversation the chat template refuses, e.g. "System message must be at the beginning.".
class ChatTemplateError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.LanguageModel.ChatTemplateError"; }
  long code() const override { return 3; }
};

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The byte-level BPE tokenizer of a model folder (tokenizer.json, with tokenizer_config.json
// for the chat template and the named special tokens).
//
// Encoding follows the file: its added tokens (matched whole, only when asked), its NFC
// normaliser, its Split-regex + ByteLevel pre-tokeniser and its BPE merges. Decoding maps the
// byte-level characters back to bytes; text that ends inside a UTF-8 sequence decodes with
// U+FFFD in its place (TextStream holds such bytes back instead).
//
// The chat template is rendered in the ChatML form of the Qwen models, the one form this
// runtime serves; the folder's template text is only checked to be of that form. Immutable
// after loading: any number of threads may use one tokenizer at once.
class Tokenizer {
 public:
  // Reads folder/tokenizer.json and, when present, folder/tokenizer_config.json and
  // folder/chat_template.jinja. Throws TokenizerError.
  static std::shared_ptr<const Tokenizer> load(const std::filesystem::path& folder);
  // The same from the files' texts (tokenizerConfigJson and chatTemplate may be empty).
  static std::shared_ptr<const Tokenizer> fromJson(std::string_view tokenizerJson,
                                                   std::string_view tokenizerConfigJson,
                                                   std::string_view chatTemplate);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The ids of a text. With matchSpecialTokens false (the default) the text of an added token
  // such as "<|im_end|>" is encoded as ordinary characters, so dictated text can never produce
  // a control token. addSpecialTokens prepends the beginning-of-sequence token when the
  // tokenizer adds one (Qwen's does not).
  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = false,
                              bool matchSpecialTokens = false) const;

  // The text of ids. Unknown ids are skipped; with skipSpecialTokens the added tokens marked
  // special are left out.
  std::string decode(const std::vector<TokenId>& ids, bool skipSpecialTokens = false) const;

  std::optional<TokenId> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(TokenId id) const;
  bool isSpecial(TokenId id) const;

  const std::optional<std::string>& bosToken() const { return bosToken_; }
  const std::optional<std::string>& eosToken() const { return eosToken_; }
  const std::optional<std::string>& unknownToken() const { return unknownToken_; }
  // One more than the largest id of the vocabulary and the added tokens.
  std::size_t vocabularySize() const { return idToToken_.size(); }

  bool hasChatTemplate() const { return hasChatTemplate_; }

  // The prompt text of a conversation: every message as
  // "<|im_start|>{role}\n{trimmed content}<|im_end|>\n", then, with "add_generation_prompt"
  // (default true), "<|im_start|>assistant\n" and, unless "enable_thinking" is true, the empty
  // thinking block "<think>\n\n</think>\n\n". additionalValues is a JSON object of template
  // variables. Throws MissingChatTemplateError, or ChatTemplateError for a conversation the
  // template refuses (a system message after the first, no user message, an unknown role,
  // tool descriptions).
  std::string renderChatPrompt(const std::vector<ChatMessage>& messages,
                               const nlohmann::json& additionalValues = nlohmann::json::object(),
                               const std::vector<nlohmann::json>& tools = {}) const;

  // The ids of the same prompt. The template's markers become their special tokens and the
  // message contents are encoded with special-token matching off; the ids decode to exactly
  // renderChatPrompt's text.
  std::vector<TokenId> applyChatTemplate(
      const std::vector<ChatMessage>& messages,
      const nlohmann::json& additionalValues = nlohmann::json::object(),
      const std::vector<nlohmann::json>& tools = {}) const;

  // Turns generated ids into text as they come: bytes of an unfinished UTF-8 character are held
  // back until the character completes. Special tokens are skipped. Not thread-safe; one per
  // generation.
  class TextStream {
   public:
    explicit TextStream(const Tokenizer& tokenizer) : tokenizer_(&tokenizer) {}
    // The text that became complete with this token (often empty while a character is split).
    std::string push(TokenId id);
    // What is still held back, with U+FFFD for an unfinished character.
    std::string finish();

   private:
    const Tokenizer* tokenizer_;
    std::string pending_;
  };

 private:
  struct Segment;
  Tokenizer();
  void parse(const nlohmann::json& tokenizer, const nlohmann::json& config,
             std::string_view chatTemplate);
  void encodeOrdinary(std::string_view text, std::vector<TokenId>& out) const;
  void encodePiece(std::string_view bytes, std::vector<TokenId>& out) const;
  void appendBytes(TokenId id, bool skipSpecialTokens, std::string& out) const;
  std::vector<Segment> chatSegments(const std::vector<ChatMessage>& messages,
                                    const nlohmann::json& additionalValues,
                                    const std::vector<nlohmann::json>& tools) const;

  struct Regex;
  std::unique_ptr<Regex> splitRegex_;  // none: the whole normalised text is one piece
  bool normalizeNfc_ = false;
  bool addPrefixSpace_ = false;
  bool ignoreMerges_ = false;

  std::unordered_map<std::string, TokenId> vocabulary_;  // byte-level token text -> id
  std::vector<std::string> idToToken_;                   // empty where an id is unused
  std::vector<std::uint8_t> special_;                    // per id: 1 for special added tokens
  std::vector<std::uint8_t> added_;                      // per id: 1 for added tokens
  std::vector<std::pair<std::string, TokenId>> addedByLength_;  // longest first
  TokenId byteToken_[256] = {};
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, TokenId>> merges_;  // pair -> rank, result

  std::optional<std::string> bosToken_;
  std::optional<std::string> eosToken_;
  std::optional<std::string> unknownToken_;
  bool addBosToken_ = false;
  bool hasChatTemplate_ = false;
  bool chatMlTemplate_ = false;
};

}  // namespace murmly
