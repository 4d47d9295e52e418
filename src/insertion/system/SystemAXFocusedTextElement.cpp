/*
 * Translates between an AT-SPI object and the roles, UTF-16 ranges and error codes insertion works
 * with. Each call asks the object afresh; the one thing remembered is which unit its offsets use,
 * and both reading and writing depend on it. Reading converts offsets to UTF-16 units, whereas
 * writing hands the object's own offsets back unconverted and measures just the new text in the
 * matching unit.
 */
#include "insertion/system/SystemAXFocusedTextElement.h"

#include <cctype>

#include "platform/accessibility/AtspiTextElement.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

// UTF-16 units in the first `codePoints` code points of `units` (all of them when it is longer).
std::int64_t unitsBefore(const std::u16string& units, std::int64_t codePoints) {
  std::int64_t seen = 0;
  std::size_t i = 0;
  // For "a😀b" and 2 code points the walk passes 'a' (one unit) and the surrogate pair (two units)
  // and answers 3. A lone surrogate counts as one code point of one unit.
  while (i < units.size() && seen < codePoints) {
    const bool pair = units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                      units[i + 1] <= 0xDFFF;
    i += pair ? 2 : 1;
    ++seen;
  }
  return static_cast<std::int64_t>(i);
}

std::int64_t codePointCount(const std::string& utf8) {
  std::int64_t count = 0;
  for (unsigned char byte : utf8) {
    // Continuation bytes have the form 10xxxxxx; any other byte starts a code point.
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string camelCaseRole(const std::string& roleName) {
  std::string result = "AX";
  bool upper = true;
  for (char c : roleName) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    result += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return result;
}

}  // namespace

SystemAXFocusedTextElement::SystemAXFocusedTextElement(std::unique_ptr<AtspiTextElement> element)
    : element_(std::move(element)) {}

SystemAXFocusedTextElement::~SystemAXFocusedTextElement() = default;

AXElementDescription SystemAXFocusedTextElement::describe() {
  AXElementDescription description;
  description.isSelectedTextSettable = element_->hasEditableText() && element_->isEditable();
  const auto role = element_->roleName();
  if (!role) return description;
  // Tested before the combo box, so a password field inside one is still reported as secure.
  if (*role == "password text") {
    description.role = "AXTextField";
    description.subrole = "AXSecureTextField";
  } else if (*role == "combo box" || element_->parentRoleName() == "combo box") {
    description.role = "AXComboBox";
  } else if (*role == "entry" || *role == "text") {
    description.role = element_->isMultiLine() ? "AXTextArea" : "AXTextField";
  } else if (*role == "terminal" || *role == "document text" || *role == "paragraph") {
    description.role = "AXTextArea";
  } else {
    description.role = camelCaseRole(*role);
  }
  return description;
}

bool SystemAXFocusedTextElement::offsetsAreUtf16Units() {
  // Asked once per element; an answer other than "Qt" is kept as false.
  if (!offsetsAreUtf16Units_) offsetsAreUtf16Units_ = element_->toolkitName() == "Qt";
  return *offsetsAreUtf16Units_;
}

AXTextObservation SystemAXFocusedTextElement::observe() {
  AXTextObservation observation;
  const auto text = element_->text();
  if (!text) return observation;
  const std::u16string units = utf16Units(*text);
  observation.characterCount = static_cast<std::int64_t>(units.size());
  std::optional<std::pair<std::int64_t, std::int64_t>> range = element_->selection();
  // A bare caret becomes an empty range at its offset. With neither known, the observation has a
  // character count but no selection.
  if (!range) {
    if (const auto caret = element_->caretOffset()) range = std::pair(*caret, *caret);
  }
  if (range) {
    if (offsetsAreUtf16Units()) {
      observation.selection = AXTextRange{range->first, range->second - range->first};
    } else {
      // Both ends are converted before subtracting: in "a😀b" the code points 1 to 2 become units 1
      // to 3, a length of 2.
      const std::int64_t start = unitsBefore(units, range->first);
      observation.selection = AXTextRange{start, unitsBefore(units, range->second) - start};
    }
  }
  return observation;
}

AXErrorCode SystemAXFocusedTextElement::setSelectedText(const std::string& text) {
  if (!element_->hasEditableText()) return kAXErrorAttributeUnsupported;
  std::int64_t position = 0;
  if (const auto range = element_->selection()) {
    // The old selection goes first, so that its start is then the place to insert at.
    if (!element_->deleteText(range->first, range->second)) return kAXErrorFailure;
    position = range->first;
  } else if (const auto caret = element_->caretOffset()) {
    position = *caret;
  } else {
    return kAXErrorFailure;
  }
  if (!text.empty() && !element_->insertText(position, text)) return kAXErrorFailure;
  // Measured in the element's own unit: after "a😀" is inserted at 5, the caret goes to 8 in Qt and
  // to 7 elsewhere.
  const auto length = offsetsAreUtf16Units() ? static_cast<std::int64_t>(utf16Length(text)) : codePointCount(text);
  // Not part of the outcome: the text is already in place, so the write counts as done wherever
  // the caret ends up.
  element_->setCaretOffset(position + length);
  return 0;
}

}  // namespace murmly
