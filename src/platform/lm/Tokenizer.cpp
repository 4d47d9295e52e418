/*
 * Turns text into BPE token ids and back, and lays out ChatML prompts, using tables read once from
 * a model folder's JSON. Loading checks the JSON strictly, so a setting the encoder does not
 * implement is reported then instead of yielding wrong ids later. Encoding flows from added-token
 * matching to normalising and regex splitting, then to merging within each piece. Decoding runs
 * the byte alphabet backwards. Prompt text and prompt ids are both built from one list of
 * segments. The tables are filled during parsing and only read by the const methods afterwards,
 * while a text stream keeps its own pending bytes.
 */
#include "platform/lm/Tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/Unicode.h"

namespace murmly {
namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kConfigFile = "tokenizer_config.json";
constexpr const char* kTemplateFile = "chat_template.jinja";

// Puts the tokenizer.json name before the message. Faults in the config file are thrown directly
// instead, so that they name their own file.
[[noreturn]] void fail(const std::string& what) {
  throw TokenizerError(std::string(kTokenizerFile) + ": " + what);
}

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the others (controls,
// space, a few Latin-1 positions) are moved to U+0100 onwards in byte order.
struct ByteAlphabet {
  char32_t codePoint[256];
  std::string text[256];  // UTF-8 of codePoint
  std::unordered_map<char32_t, std::uint8_t> byteOf;
  ByteAlphabet() {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      codePoint[b] = printable ? static_cast<char32_t>(b) : next++;
      byteOf.emplace(codePoint[b], static_cast<std::uint8_t>(b));
      icu::UnicodeString s(static_cast<UChar32>(codePoint[b]));
      s.toUTF8String(text[b]);
    }
  }
};

// ICU's NFC instance, fetched once: its lazy set-up then happens before any concurrent use.
const icu::Normalizer2* nfcNormalizer() {
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const auto* instance = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? instance : nullptr;
  }();
  return nfc;
}

// Built on first use, which C++ makes thread-safe for a local static, and shared by all
// tokenizers. parse() already needs it, so it exists before any text is encoded.
const ByteAlphabet& byteAlphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

// A file that cannot be opened gives an empty string, the same as an empty file. fromJson relies
// on this: empty config or template text means the optional file is absent, whereas empty
// tokenizer text fails as JSON.
std::string readText(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return {};
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// tokenizer_config.json names a token either as a string or as {"content": ...}.
std::optional<std::string> namedToken(const nlohmann::json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const auto content = it->find("content");
    if (content != it->end() && content->is_string()) return content->get<std::string>();
  }
  return std::nullopt;
}

// Packs an ordered pair into one map key, left id in the high half: (1, 2) becomes
// 0x0000000100000002, which differs from (2, 1). Going through uint32_t first keeps a negative
// right id from sign-extending over the left half.
std::uint64_t pairKey(TokenId left, TokenId right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
         static_cast<std::uint32_t>(right);
}

// begin and end count UTF-16 units, as ICU's matcher reports them, not bytes or characters.
std::string toUtf8(const icu::UnicodeString& text, int32_t begin, int32_t end) {
  std::string out;
  text.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

}  // namespace

// Defined here so that the header needs no ICU includes.
struct Tokenizer::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

// One stretch of a prompt. The flag keeps the template's own markers apart from message text that
// happens to spell the same characters.
struct Tokenizer::Segment {
  bool special;  // text is an added token to be matched whole
  std::string text;
};

Tokenizer::Tokenizer() = default;
// Must be defined after Regex is complete, because destroying splitRegex_ needs the full type.
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::load(const std::filesystem::path& folder) {
  const auto tokenizerPath = folder / kTokenizerFile;
  std::error_code error;
  // The error_code overload makes a file-system failure count as a missing file instead of
  // throwing a different exception type.
  if (!std::filesystem::is_regular_file(tokenizerPath, error)) {
    throw TokenizerError(std::string(kTokenizerFile) + " is missing from " + folder.string());
  }
  const auto tokenizerText = readText(tokenizerPath);
  const auto configText = readText(folder / kConfigFile);
  const auto templateText = readText(folder / kTemplateFile);
  return fromJson(tokenizerText, configText, templateText);
}

std::shared_ptr<const Tokenizer> Tokenizer::fromJson(std::string_view tokenizerJson,
                                                     std::string_view tokenizerConfigJson,
                                                     std::string_view chatTemplate) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // check turns into a TokenizerError.
  auto tokenizer = nlohmann::json::parse(tokenizerJson, nullptr, false);
  if (tokenizer.is_discarded() || !tokenizer.is_object()) fail("not a JSON object");
  nlohmann::json config = nlohmann::json::object();
  if (!tokenizerConfigJson.empty()) {
    config = nlohmann::json::parse(tokenizerConfigJson, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
      throw TokenizerError(std::string(kConfigFile) + ": not a JSON object");
    }
  }
  // The constructor is private, so make_shared cannot reach it. The object is handed out as const
  // only after parse() succeeds; if that throws, the half-filled tokenizer is destroyed here.
  std::shared_ptr<Tokenizer> result(new Tokenizer());
  result->parse(tokenizer, config, chatTemplate);
  return result;
}

void Tokenizer::parse(const nlohmann::json& tokenizer, const nlohmann::json& config,
                      std::string_view chatTemplate) {
  // Normaliser: none or NFC (possibly inside a one-element sequence).
  const auto& normalizer = tokenizer.value("normalizer", nlohmann::json());
  // A missing or null normaliser and a Sequence with an empty list both leave normalizeNfc_ false.
  if (!normalizer.is_null()) {
    const auto type = normalizer.value("type", std::string());
    if (type == "NFC") {
      normalizeNfc_ = true;
      // Asking for the instance now makes an unavailable normaliser fail the load instead of the
      // first encode.
      if (nfcNormalizer() == nullptr) fail("the NFC normaliser is not available");
    } else if (type == "Sequence" && normalizer.value("normalizers", nlohmann::json()).is_array() &&
               normalizer["normalizers"].empty()) {
    } else {
      fail("normalizer " + normalizer.dump() + " is not supported (only NFC)");
    }
  }

  // Pre-tokeniser: Split(regex, isolated) and/or ByteLevel without its own regex.
  const auto& pre = tokenizer.value("pre_tokenizer", nlohmann::json());
  // A single pre-tokeniser and a sequence are brought to the same list, so one loop checks both. A
  // missing one leaves the list empty and is refused by the byteLevel check below. A sequence
  // nested in a sequence is refused as an unknown step.
  std::vector<nlohmann::json> steps;
  if (pre.is_object() && pre.value("type", std::string()) == "Sequence") {
    const auto& list = pre.value("pretokenizers", nlohmann::json());
    if (!list.is_array()) fail("pre_tokenizer sequence has no list");
    for (const auto& step : list) steps.push_back(step);
  } else if (pre.is_object()) {
    steps.push_back(pre);
  }
  bool byteLevel = false;
  for (const auto& step : steps) {
    // A step that is not an object gets an empty type and so ends in the "not supported" branch.
    const auto type = step.is_object() ? step.value("type", std::string()) : std::string();
    if (type == "Split") {
      const auto& pattern = step.value("pattern", nlohmann::json());
      const auto behavior = step.value("behavior", std::string());
      if (!pattern.is_object() || !pattern.contains("Regex") || !pattern["Regex"].is_string()) {
        fail("Split pre-tokenizer has no regex pattern");
      }
      // Isolated means that matches and the text between them both become pieces, which is what
      // the loop in encodeOrdinary produces. Another behaviour would need a different loop there.
      if (behavior != "Isolated" || step.value("invert", false)) {
        fail("Split pre-tokenizer behaviour " + behavior + " is not supported (only Isolated)");
      }
      // splitRegex_ also serves as the mark that a Split step was already seen.
      if (splitRegex_) fail("more than one Split pre-tokenizer");
      const auto source = icu::UnicodeString::fromUTF8(pattern["Regex"].get<std::string>());
      UParseError parseError{};
      UErrorCode status = U_ZERO_ERROR;
      splitRegex_ = std::make_unique<Regex>();
      splitRegex_->pattern.reset(icu::RegexPattern::compile(source, 0, parseError, status));
      if (U_FAILURE(status)) {
        fail("Split pre-tokenizer regex does not compile (" + std::string(u_errorName(status)) +
             " at offset " + std::to_string(parseError.offset) + ")");
      }
    } else if (type == "ByteLevel") {
      // An absent use_regex counts as true, so the file has to say false explicitly to be
      // accepted.
      if (step.value("use_regex", true)) {
        fail("ByteLevel pre-tokenizer with its own regex is not supported");
      }
      addPrefixSpace_ = step.value("add_prefix_space", false);
      byteLevel = true;
    } else {
      fail("pre_tokenizer " + step.dump().substr(0, 200) + " is not supported");
    }
  }
  if (!byteLevel) fail("pre_tokenizer is not byte-level");
  const auto& decoder = tokenizer.value("decoder", nlohmann::json());
  if (!decoder.is_object() || decoder.value("type", std::string()) != "ByteLevel") {
    fail("decoder is not ByteLevel");
  }

  // Model: BPE over byte-level symbols.
  const auto& model = tokenizer.value("model", nlohmann::json());
  // A model without a type is taken as BPE; a different type is refused.
  if (!model.is_object() || model.value("type", std::string("BPE")) != "BPE") {
    fail("model is not BPE");
  }
  if (model.value("byte_fallback", false)) fail("BPE with byte_fallback is not supported");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const auto& value = model.value(key, nlohmann::json());
    // Null and the empty string both mean that no affix is used, so they pass.
    if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
      fail(std::string("BPE with a ") + key + " is not supported");
    }
  }
  ignoreMerges_ = model.value("ignore_merges", false);
  const auto& vocab = model.value("vocab", nlohmann::json());
  if (!vocab.is_object() || vocab.empty()) fail("model has no vocab");

  // Ids must lie in 0 to 16,777,215. The tables are indexed by id, so without a limit one damaged
  // huge id would make place() try to allocate an enormous vector.
  constexpr auto kMaxId = static_cast<std::int64_t>(1) << 24;
  // Records a token in both directions. Gaps between ids stay as empty strings. Placing the same
  // token at the same id again is harmless, which lets added_tokens repeat vocab entries, but two
  // different tokens on one id are refused. If a token comes again with another id, vocabulary_
  // keeps the later one.
  auto place = [&](const std::string& token, std::int64_t id) {
    if (id < 0 || id >= kMaxId) fail("token " + token + " has id " + std::to_string(id) + " out of range");
    const auto index = static_cast<std::size_t>(id);
    if (index >= idToToken_.size()) idToToken_.resize(index + 1);
    if (!idToToken_[index].empty() && idToToken_[index] != token) {
      fail("id " + std::to_string(id) + " is given to both " + idToToken_[index] + " and " + token);
    }
    idToToken_[index] = token;
    vocabulary_[token] = static_cast<TokenId>(id);
  };
  for (const auto& [token, id] : vocab.items()) {
    // An empty token is refused because an empty string in idToToken_ marks an unused id.
    if (!id.is_number_integer() || token.empty()) fail("vocab entry " + token + " is not a token and an integer id");
    place(token, id.get<std::int64_t>());
  }

  const auto& alphabet = byteAlphabet();
  // Each of the 256 bytes must have its own token. encodePiece starts from these ids without any
  // check, so no input byte can lack a symbol and no unknown-token path is needed there.
  for (int b = 0; b < 256; ++b) {
    const auto it = vocabulary_.find(alphabet.text[b]);
    if (it == vocabulary_.end()) {
      std::ostringstream hex;
      hex << std::hex << b;
      fail("vocab lacks the byte-level token of byte 0x" + hex.str());
    }
    byteToken_[b] = it->second;
  }

  const auto& merges = model.value("merges", nlohmann::json::array());
  if (!merges.is_array()) fail("model merges are not a list");
  merges_.reserve(merges.size());
  // The rank is the position in the list, and a lower rank is merged first, so the order of the
  // file matters.
  std::uint32_t rank = 0;
  for (const auto& merge : merges) {
    std::string left;
    std::string right;
    if (merge.is_string()) {
      const auto& text = merge.get_ref<const std::string&>();
      // The older form is one string such as "h e". The first space separates the halves; a real
      // space inside a token is written as U+0120 and so cannot be confused with it.
      const auto space = text.find(' ');
      if (space == std::string::npos || space == 0 || space + 1 >= text.size()) {
        fail("merge " + std::to_string(rank) + " \"" + text + "\" is not two tokens");
      }
      left = text.substr(0, space);
      right = text.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      fail("merge " + std::to_string(rank) + " is not two tokens");
    }
    const auto l = vocabulary_.find(left);
    const auto r = vocabulary_.find(right);
    // The result of a merge must itself be a token. Its id is stored with the rank, so encodePiece
    // can merge by ids alone without building strings.
    const auto joined = vocabulary_.find(left + right);
    if (l == vocabulary_.end() || r == vocabulary_.end() || joined == vocabulary_.end()) {
      fail("merge " + std::to_string(rank) + " \"" + left + " " + right + "\" names a token not in the vocab");
    }
    // emplace keeps the first entry for a repeated pair, which is the one with the lowest rank.
    // The rank still advances for the duplicate.
    merges_.emplace(pairKey(l->second, r->second), std::make_pair(rank, joined->second));
    ++rank;
  }

  // Added tokens: matched whole before everything else (when matching is on), decoded as is.
  const auto& addedTokens = tokenizer.value("added_tokens", nlohmann::json::array());
  if (!addedTokens.is_array()) fail("added_tokens is not a list");
  // Flags are collected first because place() may still enlarge idToToken_; the per-id arrays can
  // be sized only once all the ids are known.
  std::vector<std::pair<TokenId, bool>> addedIds;
  for (const auto& added : addedTokens) {
    if (!added.is_object() || !added.contains("id") || !added["id"].is_number_integer() ||
        !added.contains("content") || !added["content"].is_string() ||
        added["content"].get_ref<const std::string&>().empty()) {
      fail("added token " + added.dump().substr(0, 200) + " lacks an id or content");
    }
    const auto content = added["content"].get<std::string>();
    place(content, added["id"].get<std::int64_t>());
    addedIds.emplace_back(static_cast<TokenId>(added["id"].get<std::int64_t>()), added.value("special", false));
    addedByLength_.emplace_back(content, addedIds.back().first);
  }
  // Both arrays must match idToToken_ in length, since appendBytes checks an id against that table
  // and then indexes these.
  special_.assign(idToToken_.size(), 0);
  added_.assign(idToToken_.size(), 0);
  for (const auto& [id, special] : addedIds) {
    added_[static_cast<std::size_t>(id)] = 1;
    special_[static_cast<std::size_t>(id)] = special ? 1 : 0;
  }
  // encode() takes the first candidate that matches, so this order is what makes the longest one
  // win: with "<a>" and "<a>b" both present, the text "<a>b" gives the second. Equal lengths keep
  // the order of the file.
  std::stable_sort(addedByLength_.begin(), addedByLength_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  bosToken_ = namedToken(config, "bos_token");
  eosToken_ = namedToken(config, "eos_token");
  unknownToken_ = namedToken(config, "unk_token");
  if (!unknownToken_ && model.contains("unk_token") && model["unk_token"].is_string()) {
    unknownToken_ = model["unk_token"].get<std::string>();
  }
  // Requires that the token has an id, which is why encode() can dereference the lookup without
  // checking it.
  addBosToken_ = config.value("add_bos_token", false) && bosToken_ && tokenToId(*bosToken_);
  const auto& configTemplate = config.value("chat_template", nlohmann::json());
  // The template passed in wins, then a string in the config, then the config list's entry named
  // "default". If several entries bear that name, the last one is used.
  std::string templateText(chatTemplate);
  if (templateText.empty() && configTemplate.is_string()) templateText = configTemplate.get<std::string>();
  if (templateText.empty() && configTemplate.is_array()) {
    for (const auto& entry : configTemplate) {
      if (entry.is_object() && entry.value("name", std::string()) == "default" && entry.contains("template") &&
          entry["template"].is_string()) {
        templateText = entry["template"].get<std::string>();
      }
    }
  }
  hasChatTemplate_ = !templateText.empty();
  // Only the marker's presence is tested. The template is not executed; chatSegments builds the
  // layout itself.
  chatMlTemplate_ = templateText.find("<|im_start|>") != std::string::npos;
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens,
                                       bool matchSpecialTokens) const {
  std::vector<TokenId> out;
  if (addSpecialTokens && addBosToken_) out.push_back(*tokenToId(*bosToken_));
  if (!matchSpecialTokens || addedByLength_.empty()) {
    encodeOrdinary(text, out);
    return out;
  }
  // Leftmost, then longest added token; the text between them is ordinary.
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::pair<std::string, TokenId>* found = nullptr;
    for (const auto& candidate : addedByLength_) {
      if (text.compare(position, candidate.first.size(), candidate.first) == 0) {
        found = &candidate;
        break;
      }
    }
    if (found == nullptr) {
      ++position;
      continue;
    }
    // Each run between tokens is encoded alone, so splits and merges cannot cross an added token.
    // Neighbouring tokens leave an empty run, which encodeOrdinary ignores.
    encodeOrdinary(text.substr(start, position - start), out);
    out.push_back(found->second);
    position += found->first.size();
    start = position;
  }
  encodeOrdinary(text.substr(start), out);
  return out;
}

// Appends to out without clearing it, so callers can chain runs. The steps depend on their order:
// the regex must see text that is already normalised and prefixed.
void Tokenizer::encodeOrdinary(std::string_view text, std::vector<TokenId>& out) const {
  if (text.empty()) return;
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (normalizeNfc_) {
    const auto* nfc = nfcNormalizer();
    if (nfc == nullptr) throw TokenizerError("the NFC normaliser is not available");
    UErrorCode status = U_ZERO_ERROR;
    auto normalized = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) throw TokenizerError("NFC normalisation failed: " + std::string(u_errorName(status)));
    unicode = std::move(normalized);
  }
  if (addPrefixSpace_ && !unicode.startsWith(icu::UnicodeString(u' '))) unicode.insert(0, u' ');
  // Without a Split step the whole text is one piece, and merges may then reach across words.
  if (!splitRegex_) {
    encodePiece(toUtf8(unicode, 0, unicode.length()), out);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The compiled pattern is shared, but a matcher holds the state of a search, so each call makes
  // its own; that is what allows concurrent encoding. The matcher refers to the string unicode,
  // which must stay alive and unchanged until the loop ends.
  std::unique_ptr<icu::RegexMatcher> matcher(splitRegex_->pattern->matcher(unicode, status));
  if (U_FAILURE(status)) throw TokenizerError("the pre-tokenizer regex cannot run: " + std::string(u_errorName(status)));
  int32_t previous = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const auto begin = matcher->start(status);
    const auto end = matcher->end(status);
    // The text skipped before a match is a piece of its own. If the regex matches runs of digits,
    // "ab12c" matches at 2 to 4 and gives "ab", "12" and, after the loop, "c".
    if (begin > previous) encodePiece(toUtf8(unicode, previous, begin), out);
    // A match of zero length adds no piece but can still mark a cut between the texts on either
    // side.
    if (end > begin) encodePiece(toUtf8(unicode, begin, end), out);
    previous = end;
  }
  if (previous < unicode.length()) encodePiece(toUtf8(unicode, previous, unicode.length()), out);
}

// Merges stay within one piece, so the cuts made by the regex are final.
void Tokenizer::encodePiece(std::string_view bytes, std::vector<TokenId>& out) const {
  if (bytes.empty()) return;
  const auto& alphabet = byteAlphabet();
  // With ignore_merges a piece that is a token as a whole skips the merging. The lookup needs the
  // byte-level spelling, since that is how the vocab is written. A piece not found this way is
  // merged as usual.
  if (ignoreMerges_) {
    std::string mapped;
    for (const unsigned char b : bytes) mapped += alphabet.text[b];
    const auto whole = vocabulary_.find(mapped);
    if (whole != vocabulary_.end()) {
      out.push_back(whole->second);
      return;
    }
  }
  std::vector<TokenId> symbols;
  symbols.reserve(bytes.size());
  for (const unsigned char b : bytes) symbols.push_back(byteToken_[b]);
  // Repeatedly merge the adjacent pair of lowest rank (the leftmost on a tie).
  while (symbols.size() > 1) {
    // The maximum stands for "no pair can be merged" and ends the outer loop below.
    std::uint32_t bestRank = std::numeric_limits<std::uint32_t>::max();
    std::size_t bestAt = 0;
    TokenId bestResult = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto it = merges_.find(pairKey(symbols[i], symbols[i + 1]));
      // The strict comparison keeps the leftmost pair when the same rank occurs twice.
      if (it != merges_.end() && it->second.first < bestRank) {
        bestRank = it->second.first;
        bestAt = i;
        bestResult = it->second.second;
      }
    }
    if (bestRank == std::numeric_limits<std::uint32_t>::max()) break;
    // The joined id replaces the left symbol and the right one is removed, so each round shortens
    // the list by one. The scan then starts afresh because new neighbours may form a pair. With
    // merges "l o" (rank 0) and "lo w" (rank 1), the bytes of "low" go from l, o, w to lo, w and
    // then to low.
    symbols[bestAt] = bestResult;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestAt) + 1);
  }
  out.insert(out.end(), symbols.begin(), symbols.end());
}

// Appends raw bytes that may end in the middle of a character, so the result must be sanitised by
// the caller once enough ids are joined. An id out of range adds nothing, and neither does an
// unused id, whose text is empty.
void Tokenizer::appendBytes(TokenId id, bool skipSpecialTokens, std::string& out) const {
  if (id < 0 || static_cast<std::size_t>(id) >= idToToken_.size()) return;
  const auto index = static_cast<std::size_t>(id);
  const auto& token = idToToken_[index];
  // Added tokens are stored as plain text, so sending them through the byte alphabet would alter
  // characters such as those above U+00FF.
  if (added_[index]) {
    if (!(skipSpecialTokens && special_[index])) out += token;
    return;
  }
  const auto& alphabet = byteAlphabet();
  // Tokens are well-formed UTF-8 of byte-level characters, each standing for one byte.
  std::size_t i = 0;
  while (i < token.size()) {
    const auto lead = static_cast<unsigned char>(token[i]);
    // The lead byte gives the length of the sequence and the first bits of the character. For the
    // bytes C4 A0 the length is 2 and the lead gives 4; 4 shifted by 6, with 0x20 added, is
    // U+0120, which byteOf turns back into a space.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t codePoint = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length && i + k < token.size(); ++k) {
      codePoint = (codePoint << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3F);
    }
    const auto it = alphabet.byteOf.find(codePoint);
    if (it != alphabet.byteOf.end()) {
      out += static_cast<char>(it->second);
    } else {
      // A character outside the alphabet stands for no byte and is copied in its own UTF-8 form.
      out.append(token, i, length);
    }
    i += length;
  }
}

// All bytes are joined before sanitising, because one character may be spread over several tokens:
// "é" is C3 A9, and either half alone would be invalid.
std::string Tokenizer::decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const {
  std::string bytes;
  for (const auto id : ids) appendBytes(id, skipSpecialTokens, bytes);
  return sanitizedUtf8(bytes);
}

// Expects the spelling used in the vocab: an ordinary token with a leading space is found under
// U+0120, not under a space. Added tokens are found under their plain content.
std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const {
  const auto it = vocabulary_.find(std::string(token));
  if (it == vocabulary_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= idToToken_.size() || idToToken_[static_cast<std::size_t>(id)].empty()) {
    return std::nullopt;
  }
  return idToToken_[static_cast<std::size_t>(id)];
}

bool Tokenizer::isSpecial(TokenId id) const {
  return id >= 0 && static_cast<std::size_t>(id) < special_.size() && special_[static_cast<std::size_t>(id)];
}

// Checks the whole conversation before building anything, then returns the prompt as alternating
// markers and text. Both prompt methods go through here, so their layout and their errors stay the
// same.
std::vector<Tokenizer::Segment> Tokenizer::chatSegments(const std::vector<ChatMessage>& messages,
                                                        const nlohmann::json& additionalValues,
                                                        const std::vector<nlohmann::json>& tools) const {
  if (!hasChatTemplate_) throw MissingChatTemplateError("This tokenizer has no chat template.");
  if (!chatMlTemplate_) {
    throw ChatTemplateError("The chat template is not of the <|im_start|> form this runtime renders.");
  }
  if (!tools.empty()) throw ChatTemplateError("Tool descriptions are not supported by this chat template renderer.");
  bool sawUser = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& role = messages[i].role;
    if (role == "system") {
      if (i != 0) throw ChatTemplateError("System message must be at the beginning.");
    } else if (role == "user") {
      sawUser = true;
    } else if (role != "assistant") {
      throw ChatTemplateError("Unexpected message role: " + role);
    }
  }
  // This also refuses an empty conversation.
  if (!sawUser) throw ChatTemplateError("No user query found in messages.");
  // A value that is not a boolean counts as absent: "enable_thinking": 1 leaves the default of
  // false.
  auto flag = [&](const char* key, bool fallback) {
    if (!additionalValues.is_object()) return fallback;
    const auto it = additionalValues.find(key);
    return it != additionalValues.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  const bool addGenerationPrompt = flag("add_generation_prompt", true);
  const bool enableThinking = flag("enable_thinking", false);

  std::vector<Segment> segments;
  auto special = [&](const char* token) { segments.push_back({true, token}); };
  auto text = [&](std::string value) { segments.push_back({false, std::move(value)}); };
  for (const auto& message : messages) {
    special("<|im_start|>");
    // Role and content share one text segment, so merges may act across the newline between them.
    text(message.role + "\n" + trimmingWhitespaceAndNewlines(message.content));
    special("<|im_end|>");
    text("\n");
  }
  if (addGenerationPrompt) {
    special("<|im_start|>");
    text("assistant\n");
    special("<think>");
    // With thinking on, the prompt ends inside an open block, "<think>" and one newline, for the
    // model to continue. Otherwise the block is closed at once, so that generation starts with the
    // answer.
    if (enableThinking) {
      text("\n");
    } else {
      text("\n\n");
      special("</think>");
      text("\n\n");
    }
  }
  return segments;
}

std::string Tokenizer::renderChatPrompt(const std::vector<ChatMessage>& messages,
                                        const nlohmann::json& additionalValues,
                                        const std::vector<nlohmann::json>& tools) const {
  std::string prompt;
  for (const auto& segment : chatSegments(messages, additionalValues, tools)) prompt += segment.text;
  return prompt;
}

// Works on segments rather than on the joined prompt, because once joined a marker could not be
// told from the same characters typed in a message.
std::vector<TokenId> Tokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                  const nlohmann::json& additionalValues,
                                                  const std::vector<nlohmann::json>& tools) const {
  const auto segments = chatSegments(messages, additionalValues, tools);
  std::vector<TokenId> ids;
  for (const auto& segment : segments) {
    const auto id = segment.special ? tokenToId(segment.text) : std::nullopt;
    // Being in the vocab is not enough; a marker must be an added token to be used as a single id.
    if (segment.special && (!id || !added_[static_cast<std::size_t>(*id)])) {
      // Without the two turn markers the conversation would lose its structure, so their absence
      // is an error. The thinking tags may be missing from a vocabulary and are then spelled out
      // as ordinary text.
      if (segment.text == "<|im_start|>" || segment.text == "<|im_end|>") {
        throw ChatTemplateError("The vocabulary lacks the chat marker " + segment.text + ".");
      }
      encodeOrdinary(segment.text, ids);
    } else if (id) {
      ids.push_back(*id);
    } else {
      encodeOrdinary(segment.text, ids);
    }
  }
  return ids;
}

// Joins the new bytes to those held back earlier, so a character split over tokens is returned by
// the push that completes it. tokenizer_ is a plain pointer, so the tokenizer must outlive the
// stream.
std::string Tokenizer::TextStream::push(TokenId id) {
  tokenizer_->appendBytes(id, true, pending_);
  // Hand out everything up to the last character that is still incomplete.
  std::size_t keep = 0;
  const std::size_t size = pending_.size();
  // A UTF-8 character has at most four bytes, so an unfinished one has at most three and its lead
  // lies within the last three. After E2 82 the lead is found at back 2 with length 3, so two
  // bytes are kept; once AC arrives, back 3 is no longer less than the length and nothing is kept.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const auto byte = static_cast<unsigned char>(pending_[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (byte >= 0xC0) {
      const std::size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      if (length > back) keep = back;
    }
    break;
  }
  // The copy must be made before the erase, since the view points into pending_.
  std::string ready = sanitizedUtf8(std::string_view(pending_).substr(0, size - keep));
  pending_.erase(0, size - keep);
  return ready;
}

// Meant to be called after the last push, or a held-back ending would be lost. Clearing the buffer
// leaves nothing to be returned twice.
std::string Tokenizer::TextStream::finish() {
  auto rest = sanitizedUtf8(pending_);
  pending_.clear();
  return rest;
}

}  // namespace murmly
