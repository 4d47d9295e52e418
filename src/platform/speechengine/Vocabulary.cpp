#include "platform/speechengine/Vocabulary.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/speechengine/ModelLoadError.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kUnknownText = " \xE2\x81\x87 ";  // " ⁇ "

bool isControl(const std::string& piece) {
  return piece == "<s>" || piece == "</s>" || piece == "<pad>";
}

// <0xNN> -> the byte NN, or -1.
int bytePiece(const std::string& piece) {
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
  int value = 0;
  for (std::size_t i = 3; i < 5; ++i) {
    const char c = piece[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= c - '0';
    else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
    else return -1;
  }
  return value;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at bytes[at], or 0 when it is not one.
std::size_t sequenceLength(const std::string& bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Appends bytes from byte pieces, each byte that is not part of well-formed UTF-8 as U+FFFD,
// so that the text is always valid UTF-8.
void appendBytes(const std::string& bytes, std::string& text) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (const auto length = sequenceLength(bytes, at)) {
      text.append(bytes, at, length);
      at += length;
    } else {
      text += kReplacement;
      ++at;
    }
  }
}

// Whether the whole piece has the form open, anything, close, as a regular expression
// ^open.*close$ matches it: "." stops at a newline, and "$" also matches before a final one.
bool hasForm(std::string_view piece, std::string_view open, std::string_view close) {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  if (piece.size() < open.size() + close.size() || !piece.starts_with(open) || !piece.ends_with(close)) {
    return false;
  }
  return piece.substr(open.size(), piece.size() - open.size() - close.size()).find('\n') ==
         std::string_view::npos;
}

// Pieces whose characters never count as punctuation: word starts and special tokens.
bool isWordStartOrSpecial(const std::string& piece) {
  return hasForm(piece, kWordBoundary, "") || hasForm(piece, "<", ">") || hasForm(piece, "[", "]") ||
         hasForm(piece, "##", "");
}

// White space as the decoder's pattern \s reads it: Unicode White_Space and the four
// information separators U+001C–U+001F.
bool isSpace(char32_t c) { return isWhitespaceOrNewline(c) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

Vocabulary::Vocabulary(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
  for (const auto& piece : pieces_) {
    if (isWordStartOrSpecial(piece)) continue;
    for (std::size_t at = 0; at < piece.size();) {
      const char32_t c = decodeCodePoint(piece, at);
      if (isPunctuation(c)) punctuation_.push_back(c);
    }
  }
  std::sort(punctuation_.begin(), punctuation_.end());
  punctuation_.erase(std::unique(punctuation_.begin(), punctuation_.end()), punctuation_.end());
}

Vocabulary Vocabulary::load(const std::filesystem::path& file) {
  const std::string label = file.filename().string();
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw ModelLoadError(label + ": file is missing");
  std::stringstream buffer;
  buffer << stream.rdbuf();
  const auto json = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.empty()) {
    throw ModelLoadError(label + ": not a JSON object of ids to pieces");
  }
  std::vector<std::string> pieces(json.size());
  std::vector<bool> seen(json.size(), false);
  for (const auto& [key, value] : json.items()) {
    std::size_t id = 0;
    bool numeric = !key.empty() && key.size() <= 9 && (key == "0" || key[0] != '0');
    for (char c : key) {
      if (c < '0' || c > '9') numeric = false;
      else id = id * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!numeric || id >= pieces.size() || seen[id]) {
      throw ModelLoadError(label + ": id \"" + key + "\" is not one of 0.." +
                           std::to_string(pieces.size() - 1));
    }
    if (!value.is_string()) throw ModelLoadError(label + ": piece of id " + key + " is not a string");
    pieces[id] = value.get<std::string>();
    seen[id] = true;
  }
  return Vocabulary(std::move(pieces));
}

std::string Vocabulary::decode(std::span<const std::size_t> ids) const {
  std::string text, bytes;
  // The dummy prefix goes from each piece until one produces text, as the tokenizer's decoder
  // does; <unk> is rendered before that rule and keeps its spaces.
  for (const auto id : ids) {
    if (id >= pieces_.size()) continue;
    const auto& piece = pieces_[id];
    if (const int byte = bytePiece(piece); byte >= 0) {
      bytes.push_back(static_cast<char>(byte));
      continue;
    }
    appendBytes(bytes, text);
    bytes.clear();
    if (piece == "<unk>") {
      text += kUnknownText;
    } else if (!isControl(piece)) {
      std::size_t pos = 0;
      if (text.empty() && piece.starts_with(kWordBoundary)) pos = kWordBoundary.size();
      while (pos < piece.size()) {
        if (piece.compare(pos, kWordBoundary.size(), kWordBoundary) == 0) {
          text.push_back(' ');
          pos += kWordBoundary.size();
        } else {
          text.push_back(piece[pos++]);
        }
      }
    }
  }
  appendBytes(bytes, text);
  return removeSpaceBeforePunctuation(text);
}

std::string Vocabulary::removeSpaceBeforePunctuation(const std::string& text) const {
  if (punctuation_.empty()) return text;
  const auto listed = [&](char32_t c) { return std::binary_search(punctuation_.begin(), punctuation_.end(), c); };
  std::string result;
  result.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at;
    const char32_t c = decodeCodePoint(text, next);
    if (next < text.size() && isSpace(c)) {
      std::size_t after = next;
      if (listed(decodeCodePoint(text, after))) {
        at = next;  // the space goes; the punctuation is copied on the next turn
        continue;
      }
    }
    result.append(text, at, next - at);
    at = next;
  }
  return result;
}

}  // namespace murmly
