#pragma once

#include <string>

#include "insertion/AXFocusedTextElement.h"
#include "insertion/InsertionOutcome.h"

namespace murmly {

// Why a write was not attempted.
enum class AXWriteSkipReason { emptyText, noFocusedElement, secureTextField, comboBoxRole };
// What confirmed a write.
enum class AXVerificationSignal { characterCount, caret };
// Why a write that may have arrived could not be confirmed.
enum class AXVerificationGap { unexpectedDelta, caretMovedOnly, noSignals };

// The case names, as logs and the probe report print them.
std::string toString(AXWriteSkipReason reason);
std::string toString(AXVerificationSignal signal);
std::string toString(AXVerificationGap gap);

// What the element's reports before and after a write say about it.
class AXWriteVerdict {
 public:
  enum class Kind { confirmed, unconfirmed, contradicted };

  static AXWriteVerdict confirmed(AXVerificationSignal signal) { return {Kind::confirmed, signal, {}}; }
  static AXWriteVerdict unconfirmed(AXVerificationGap gap) { return {Kind::unconfirmed, {}, gap}; }
  static AXWriteVerdict contradicted() { return {Kind::contradicted, {}, {}}; }

  Kind kind() const { return kind_; }
  // The payload of confirmed / unconfirmed; meaningless for the other cases.
  AXVerificationSignal signal() const { return signal_; }
  AXVerificationGap gap() const { return gap_; }

  friend bool operator==(const AXWriteVerdict&, const AXWriteVerdict&) = default;

 private:
  AXWriteVerdict(Kind kind, AXVerificationSignal signal, AXVerificationGap gap)
      : kind_(kind), signal_(signal), gap_(gap) {}

  Kind kind_;
  AXVerificationSignal signal_ = AXVerificationSignal::characterCount;
  AXVerificationGap gap_ = AXVerificationGap::noSignals;
};

// The result of one Accessibility write.
class AXWriteResult {
 public:
  enum class Kind { wrote, notAttempted, setFailed };

  static AXWriteResult wrote(AXWriteVerdict verdict) { return {Kind::wrote, verdict, {}, 0}; }
  static AXWriteResult notAttempted(AXWriteSkipReason reason) {
    return {Kind::notAttempted, AXWriteVerdict::contradicted(), reason, 0};
  }
  static AXWriteResult setFailed(AXErrorCode code) {
    return {Kind::setFailed, AXWriteVerdict::contradicted(), {}, code};
  }

  Kind kind() const { return kind_; }
  // The payload of each case; meaningless for the others.
  const AXWriteVerdict& verdict() const { return verdict_; }
  AXWriteSkipReason skipReason() const { return skipReason_; }
  AXErrorCode errorCode() const { return errorCode_; }

  // confirmed and unconfirmed writes: inserted; contradicted: failedVerification; a skipped
  // write: notApplicable with the reason's name; a refused one: notApplicable("AX set failed (N)").
  InsertionOutcome insertionOutcome() const;

  friend bool operator==(const AXWriteResult&, const AXWriteResult&) = default;

 private:
  AXWriteResult(Kind kind, AXWriteVerdict verdict, AXWriteSkipReason reason, AXErrorCode code)
      : kind_(kind), verdict_(verdict), skipReason_(reason), errorCode_(code) {}

  Kind kind_;
  AXWriteVerdict verdict_;
  AXWriteSkipReason skipReason_ = AXWriteSkipReason::emptyText;
  AXErrorCode errorCode_ = 0;
};

}  // namespace murmly
