#pragma once

#include <memory>

#include "insertion/AXFocusedTextElement.h"

namespace murmly {

class AtspiTextElement;

// One focused AT-SPI object in the Accessibility terms insertion decides with. Roles: a password
// field is an "AXTextField" with subrole "AXSecureTextField"; a combo box, or a field inside one,
// is an "AXComboBox"; a single-line entry an "AXTextField", a multi-line one or a text view an
// "AXTextArea"; any other role "AX" and its AT-SPI name in camel case ("AXPushButton").
// AT-SPI counts code points; the counts and ranges here are UTF-16 units, converted over the
// element's text. Qt applications give AT-SPI their UTF-16 offsets as they are (not code points),
// so theirs are taken as UTF-16 units already. The selected text is settable when the object implements EditableText and is
// editable. Writing replaces the selection (or inserts at the caret) and puts the caret right
// behind the inserted text. Errors are the Accessibility codes: kAXErrorFailure when the
// application refused or did not answer, kAXErrorAttributeUnsupported without EditableText.
class SystemAXFocusedTextElement final : public AXFocusedTextElement {
 public:
  static constexpr AXErrorCode kAXErrorFailure = -25200;
  static constexpr AXErrorCode kAXErrorAttributeUnsupported = -25205;

  explicit SystemAXFocusedTextElement(std::unique_ptr<AtspiTextElement> element);
  ~SystemAXFocusedTextElement() override;

  AXElementDescription describe() override;
  AXTextObservation observe() override;
  AXErrorCode setSelectedText(const std::string& text) override;

 private:
  // Offsets of this element as UTF-16 units (true) or code points (AT-SPI's own unit).
  bool offsetsAreUtf16Units();

  std::unique_ptr<AtspiTextElement> element_;
  std::optional<bool> offsetsAreUtf16Units_;
};

}  // namespace murmly
