#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace murmly {

// One accessible object of another application, over AT-SPI 2 (libatspi). Offsets and counts
// are in Unicode code points, as AT-SPI gives them. Every call is one or a few D-Bus round trips,
// each bounded by AtspiDesktop::kCallTimeout; any thread (libatspi is not thread-safe: all calls
// of this folder take one process-wide lock).
class AtspiTextElement {
 public:
  explicit AtspiTextElement(void* accessible);  // takes over one reference of an AtspiAccessible
  ~AtspiTextElement();
  AtspiTextElement(const AtspiTextElement&) = delete;
  AtspiTextElement& operator=(const AtspiTextElement&) = delete;

  // AT-SPI's role name ("entry", "password text", "combo box", "text", ...), none on error.
  std::optional<std::string> roleName();
  std::optional<std::string> parentRoleName();
  bool isEditable();    // the EDITABLE state
  bool isMultiLine();   // the MULTI_LINE state
  bool hasEditableText();  // implements the EditableText interface
  // The toolkit of the object's application ("Qt", "GTK", ...), none when it does not say.
  std::optional<std::string> toolkitName();

  // The whole text, UTF-8; none when the object has no Text interface or does not answer.
  std::optional<std::string> text();
  std::optional<std::int64_t> caretOffset();
  // The first selection as [start, end), none when nothing is selected or it cannot be read.
  std::optional<std::pair<std::int64_t, std::int64_t>> selection();

  bool deleteText(std::int64_t start, std::int64_t end);
  bool insertText(std::int64_t position, const std::string& text);
  bool setCaretOffset(std::int64_t offset);

 private:
  void* accessible_;
};

// The accessibility bus of the session.
class AtspiDesktop {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{500};

  // Whether the session has an accessibility bus to talk to; false without a D-Bus session (then
  // nothing in libatspi is touched at all).
  static bool isAvailable();
  // The focused object of the active window, looked up afresh, within `budget` overall; none
  // when nothing is focused, nothing answers, or the bus is unavailable.
  static std::unique_ptr<AtspiTextElement> focusedElement(std::chrono::milliseconds budget);
};

}  // namespace murmly
