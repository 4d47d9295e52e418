/*
 * Gives the write enumerations their printed names and reduces a write result to the outcome that
 * insertion acts on. The skip reason's name does double duty, as it also becomes the reason inside
 * a notApplicable outcome.
 */
#include "insertion/AXWriteResult.h"

namespace murmly {

std::string toString(AXWriteSkipReason reason) {
  switch (reason) {
    case AXWriteSkipReason::emptyText: return "emptyText";
    case AXWriteSkipReason::noFocusedElement: return "noFocusedElement";
    case AXWriteSkipReason::secureTextField: return "secureTextField";
    case AXWriteSkipReason::comboBoxRole: return "comboBoxRole";
  }
  return "emptyText";
}

std::string toString(AXVerificationSignal signal) {
  switch (signal) {
    case AXVerificationSignal::characterCount: return "characterCount";
    case AXVerificationSignal::caret: return "caret";
  }
  return "characterCount";
}

std::string toString(AXVerificationGap gap) {
  switch (gap) {
    case AXVerificationGap::unexpectedDelta: return "unexpectedDelta";
    case AXVerificationGap::caretMovedOnly: return "caretMovedOnly";
    case AXVerificationGap::noSignals: return "noSignals";
  }
  return "noSignals";
}

InsertionOutcome AXWriteResult::insertionOutcome() const {
  // The kind has to be tested first: skipped and refused writes also carry a contradicted verdict
  // as filler, which must not be read as a failed verification.
  switch (kind_) {
    case Kind::wrote:
      // An unconfirmed write counts as inserted, since falling back after text that did arrive
      // would insert it twice.
      return verdict_.kind() == AXWriteVerdict::Kind::contradicted ? InsertionOutcome::failedVerification()
                                                                   : InsertionOutcome::inserted();
    case Kind::notAttempted: return InsertionOutcome::notApplicable(toString(skipReason_));
    case Kind::setFailed: return InsertionOutcome::notApplicable("AX set failed (" + std::to_string(errorCode_) + ")");
  }
  return InsertionOutcome::inserted();
}

}  // namespace murmly
