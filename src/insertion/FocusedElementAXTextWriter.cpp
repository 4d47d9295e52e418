#include "insertion/FocusedElementAXTextWriter.h"

#include <thread>

#include "support/Unicode.h"

namespace murmly {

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
  if (before.characterCount && after.characterCount) delta = *after.characterCount - *before.characterCount;

  if (!before.selection) {
    return AXWriteVerdict::unconfirmed(delta && *delta != 0 ? AXVerificationGap::unexpectedDelta
                                                            : AXVerificationGap::noSignals);
  }
  const AXTextRange selected = *before.selection;
  // The selection of `length` units is replaced by the inserted units.
  if (delta && *delta == insertedLength - selected.length) {
    return AXWriteVerdict::confirmed(AXVerificationSignal::characterCount);
  }
  if (after.selection && after.selection->location == selected.location + insertedLength && after.selection->length == 0) {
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
