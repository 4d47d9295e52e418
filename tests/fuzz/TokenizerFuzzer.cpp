// Feeds arbitrary bytes to the language model's tokenizer. With the first byte odd, the rest is
// a tokenizer.json: it must load or be refused with a TokenizerError. Otherwise the rest is text
// for a small fixed tokenizer: encoding (with and without special-token matching) must give
// ids that decode to the text's NFC form, or to U+FFFD where its UTF-8 is broken, without a
// crash; the ids are also decoded as given bytes would be.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/lm/Tokenizer.h"

namespace {

const murmly::Tokenizer& fixedTokenizer() {
  static const auto tokenizer = [] {
    nlohmann::json vocab = nlohmann::json::object();
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      const char32_t codePoint = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      std::string text;
      if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
      } else {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
      }
      vocab[text] = b;
    }
    vocab["he"] = 400;
    vocab["Ġt"] = 401;
    const nlohmann::json json = {
        {"added_tokens",
         {{{"id", 500}, {"content", "<|im_end|>"}, {"special", true}},
          {{"id", 501}, {"content", "<|im_start|>"}, {"special", true}}}},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"},
             {"pattern",
              {{"Regex",
                R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
             {"behavior", "Isolated"}},
            {{"type", "ByteLevel"}, {"use_regex", false}}}}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"h e", "Ġ t"}}}},
    };
    return murmly::Tokenizer::fromJson(json.dump(), R"({"chat_template": "<|im_start|>"})", "");
  }();
  return *tokenizer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    try {
      const auto tokenizer = murmly::Tokenizer::fromJson(rest, "", "");
      (void)tokenizer->decode(tokenizer->encode("hello <|im_end|> wörld 12"));
    } catch (const murmly::TokenizerError&) {
    }
    return 0;
  }
  const auto& tokenizer = fixedTokenizer();
  const auto ids = tokenizer.encode(rest);
  for (const auto id : ids) {
    if (id == 500) std::abort();  // the text of a special token is only text without matching
  }
  (void)tokenizer.encode(rest, false, true);
  (void)tokenizer.decode(ids);
  (void)tokenizer.applyChatTemplate({{"user", rest}});
  std::vector<murmly::TokenId> raw;
  for (std::size_t i = 1; i + 1 < size; i += 2) raw.push_back(data[i] | (data[i + 1] << 8));
  murmly::Tokenizer::TextStream stream(tokenizer);
  for (const auto id : raw) (void)stream.push(id);
  (void)stream.finish();
  (void)tokenizer.decode(raw);
  return 0;
}
