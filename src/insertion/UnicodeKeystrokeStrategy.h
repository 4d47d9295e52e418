#pragma once

#include <string>
#include <vector>

#include "insertion/EventPosting.h"
#include "insertion/InsertionStrategy.h"

namespace murmly {

// Types the text as synthetic key events carrying Unicode strings, for applications that take
// neither a paste nor an Accessibility write. Never touches the clipboard. Once begun, every
// chunk goes out with its pause, also when the surrounding operation is cancelled.
class UnicodeKeystrokeStrategy final : public InsertionStrategy {
 public:
  // Longer strings are cut short by the desktop's event.
  static constexpr std::size_t kMaxChunkUnits = 20;
  static constexpr Duration kInterChunkDelay = std::chrono::milliseconds(8);
  static constexpr const char* kKeystrokeNotPostedReason = "keystrokeNotPosted";

  // The poster must outlive the strategy. The waits run on the executor of the calling task.
  explicit UnicodeKeystrokeStrategy(EventPosting& eventPoster) : eventPoster_(eventPoster) {}

  // Answers inserted when every chunk's key-down went out; notApplicable for an empty text
  // (nothing is posted) or when some chunk could not be posted (the rest are still sent). The
  // application is not used.
  Task<InsertionOutcome> insert(std::string text, std::optional<FrontmostApplication> application) override;

  // The text in pieces of at most kMaxChunkUnits UTF-16 units, cut between characters; a line
  // feed is a piece of its own ("\r\n" is one character and stays ordinary text). A single
  // character longer than the limit (a long emoji sequence) is cut between its code points, so
  // no event carries more than the desktop accepts and nothing is lost.
  static std::vector<std::string> chunks(const std::string& text);

 private:
  EventPosting& eventPoster_;
};

}  // namespace murmly
