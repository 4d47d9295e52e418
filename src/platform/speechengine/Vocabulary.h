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

  // Concatenates the pieces, "▁" becoming a space, byte pieces <0xNN> reassembled (bytes that
  // do not form UTF-8 become U+FFFD, so the text is always valid UTF-8), <unk> as
  // " ⁇ ", control pieces dropped, and the one leading space of the first word removed. Ids at
  // or beyond the vocabulary size (blank, durations) are skipped.
  std::string decode(std::span<const std::size_t> ids) const;

 private:
  std::vector<std::string> pieces_;
};

}  // namespace murmly
