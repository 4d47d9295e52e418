/*
 * Splits a text into short pieces and posts each as a key-down and key-up pair with a pause behind
 * it. The whole split is made before the first event goes out, so an empty text is turned down
 * with nothing sent. Lengths are counted in UTF-16 units, while the pieces stay UTF-8 until they
 * are posted.
 */
#include "insertion/UnicodeKeystrokeStrategy.h"

#include "insertion/UninterruptiblePause.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

// The length of the UTF-8 sequence that starts with `lead` (well-formed text).
std::size_t sequenceLength(unsigned char lead) {
  // Below 0x80 a byte stands alone; lead bytes from 0xC0, 0xE0 and 0xF0 open two, three and four
  // bytes, so the larger bound has to be tested first.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Cuts one over-long character between its code points into pieces within the limit.
void appendSplitCharacter(const std::string& character, std::vector<std::string>& out) {
  std::string piece;
  std::size_t pieceUnits = 0;
  for (std::size_t i = 0; i < character.size();) {
    const std::size_t n = sequenceLength(static_cast<unsigned char>(character[i]));
    // Four UTF-8 bytes mean a code point above U+FFFF, which takes a surrogate pair in UTF-16.
    const std::size_t units = n == 4 ? 2 : 1;
    if (pieceUnits + units > UnicodeKeystrokeStrategy::kMaxChunkUnits) {
      out.push_back(std::move(piece));
      piece.clear();
      pieceUnits = 0;
    }
    piece.append(character, i, n);
    pieceUnits += units;
    i += n;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
}

}  // namespace

std::vector<std::string> UnicodeKeystrokeStrategy::chunks(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t currentUnits = 0;
  auto close = [&] {
    if (current.empty()) return;
    out.push_back(std::move(current));
    current.clear();
    currentUnits = 0;
  };
  for (std::string& character : graphemes(text)) {
    if (character == "\n") {
      close();
      out.emplace_back("\n");
      continue;
    }
    const std::size_t units = utf16Length(character);
    // With 19 units collected, a two-unit emoji would make 21, so the piece is closed first; with
    // 18 it still fits.
    if (currentUnits + units > kMaxChunkUnits) close();
    if (units > kMaxChunkUnits) {
      appendSplitCharacter(character, out);
      continue;
    }
    current += character;
    currentUnits += units;
  }
  close();
  return out;
}

Task<InsertionOutcome> UnicodeKeystrokeStrategy::insert(std::string text,
                                                        std::optional<FrontmostApplication> /*application*/) {
  const std::vector<std::string> pieces = chunks(text);
  if (pieces.empty()) co_return InsertionOutcome::notApplicable(kEmptyTextReason);
  bool everyChunkPosted = true;
  for (const std::string& piece : pieces) {
    const std::u16string units = utf16Units(piece);
    // The post stands to the left of &&, so one failed chunk does not keep the later ones from
    // being sent.
    everyChunkPosted = eventPoster_.postUnicodeString(units, true) && everyChunkPosted;
    eventPoster_.postUnicodeString(units, false);
    co_await pauseIgnoringCancellation(kInterChunkDelay);
  }
  co_return everyChunkPosted ? InsertionOutcome::inserted() : InsertionOutcome::notApplicable(kKeystrokeNotPostedReason);
}

}  // namespace murmly
