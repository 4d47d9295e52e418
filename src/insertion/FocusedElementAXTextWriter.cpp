#include "insertion/FocusedElementAXTextWriter.h"

#include <thread>

#include "support/Unicode.h"

namespace murmly {
namespace {

// The counts and positions come from another application and may be anything: a difference or
// sum that does not fit 64 bits is no signal (none), never undefined arithmetic.
std::optional<std::int64_t> checkedSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
  return result;
}
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

}  // namespace

FocusedElementAXTextWriter::FocusedElementAXTextWriter(AXFocusedTextElementProviding& provider, BlockingSleep sleep)
    : provider_(provider), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](Duration d) { std::this_thread::sleep_for(d); };
}

std::optional<AXWriteSkipReason> FocusedElementAXTextWriter::skipReason(const AXElementDescription& description) {
  if (description.subrole == "AXSecureTextField") return AXWriteSkipReason::secureTextField;
  if (description.role == "AXComboBox") return AXWriteSkipReason::comboBoxRole;
  return std::nullopt;
}

AXWriteVerdict FocusedElementAXTextWriter::verdict(const AXTextObservation& before, const AXTextObservation& after,
                                                   std::int64_t insertedLength) {
  std::optional<std::int64_t> delta;
  if (before.characterCount && after.characterCount) delta = checkedSubtract(*after.characterCount, *before.characterCount);

  if (!before.selection) {
    return AXWriteVerdict::unconfirmed(delta && *delta != 0 ? AXVerificationGap::unexpectedDelta
                                                            : AXVerificationGap::noSignals);
  }
  const AXTextRange selected = *before.selection;
  // The selection of `length` units is replaced by the inserted units.
  const std::optional<std::int64_t> expectedDelta = checkedSubtract(insertedLength, selected.length);
  if (delta && expectedDelta && *delta == *expectedDelta) {
    return AXWriteVerdict::confirmed(AXVerificationSignal::characterCount);
  }
  const std::optional<std::int64_t> caretBehindText = checkedAdd(selected.location, insertedLength);
  if (after.selection && caretBehindText && after.selection->location == *caretBehindText &&
      after.selection->length == 0) {
    return AXWriteVerdict::confirmed(AXVerificationSignal::caret);
  }
  if (delta && *delta != 0) return AXWriteVerdict::unconfirmed(AXVerificationGap::unexpectedDelta);
  if (after.selection && *after.selection != selected) return AXWriteVerdict::unconfirmed(AXVerificationGap::caretMovedOnly);
  if (!delta) return AXWriteVerdict::unconfirmed(AXVerificationGap::noSignals);
  return AXWriteVerdict::contradicted();
}

AXWriteResult FocusedElementAXTextWriter::write(const std::string& text) {
  if (text.empty()) return AXWriteResult::notAttempted(AXWriteSkipReason::emptyText);
  auto element = provider_.focusedElement();
  if (!element) return AXWriteResult::notAttempted(AXWriteSkipReason::noFocusedElement);
  // Whether the selected text is settable is not asked: an element that refuses the write says
  // so with an error code.
  if (auto reason = skipReason(element->describe())) return AXWriteResult::notAttempted(*reason);

  const AXTextObservation before = element->observe();
  if (AXErrorCode code = element->setSelectedText(text); code != 0) return AXWriteResult::setFailed(code);

  const auto length = static_cast<std::int64_t>(utf16Length(text));
  AXWriteVerdict result = verdict(before, element->observe(), length);
  if (result.kind() == AXWriteVerdict::Kind::contradicted) {
    // One look after the settle delay, and that verdict is final.
    sleep_(postWriteSettleDelay_);
    result = verdict(before, element->observe(), length);
  }
  return AXWriteResult::wrote(result);
}

}  // namespace murmly
