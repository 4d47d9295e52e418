#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace murmly {

// The model's token pieces in id order (parakeet_vocab.json), and their rendering as text.
class Vocabulary {
 public:
  explicit Vocabulary(std::vector<std::string> pieces);
  // Reads the JSON object of decimal ids to pieces; the ids must be exactly 0..n-1.
  // Throws ModelLoadError naming the file and the fault.
  static Vocabulary load(const std::filesystem::path& file);

  std::size_t size() const { return pieces_.size(); }
  const std::string& piece(std::size_t id) const { return pieces_.at(id); }

  // The text the model's own decoder gives. The pieces are concatenated as the tokenizer
  // decodes them: "▁" becomes a space, byte pieces <0xNN> are reassembled (bytes that do not
  // form UTF-8 become U+FFFD, so the text is always valid UTF-8), <unk> reads " ⁇ " (never
  // trimmed), control pieces give nothing, and while no text has been produced yet a piece
  // loses one leading "▁" (the dummy prefix; a bare "▁" first leaves the next piece's to go
  // too). Then every white-space character directly before one of the vocabulary's
  // punctuation characters is removed: "hola ," reads "hola,". Ids at or beyond the vocabulary
  // size (blank, durations) are skipped.
  std::string decode(std::span<const std::size_t> ids) const;

  // The punctuation the decoder glues to the word before it: every character of Unicode
  // category P* in a piece that does not start with "▁" and is not of the form <…>, […] or
  // ##…; sorted.
  const std::vector<char32_t>& punctuation() const { return punctuation_; }

 private:
  std::string removeSpaceBeforePunctuation(const std::string& text) const;

  std::vector<std::string> pieces_;
  std::vector<char32_t> punctuation_;
};

}  // namespace murmly
