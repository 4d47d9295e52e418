#pragma once

#include <string>

namespace murmly {

// The result of one insertion strategy attempt. Failures are values, never exceptions.
class InsertionOutcome {
 public:
  enum class Kind { inserted, failedVerification, notApplicable };

  // The strategy considers the text delivered.
  static InsertionOutcome inserted() { return InsertionOutcome(Kind::inserted, {}); }
  // The text was written but verification contradicted it.
  static InsertionOutcome failedVerification() { return InsertionOutcome(Kind::failedVerification, {}); }
  // The strategy did not apply, or failed before anything reached the application.
  static InsertionOutcome notApplicable(std::string reason) {
    return InsertionOutcome(Kind::notApplicable, std::move(reason));
  }

  Kind kind() const { return kind_; }
  bool isInserted() const { return kind_ == Kind::inserted; }
  // The reason of notApplicable; empty otherwise.
  const std::string& reason() const { return reason_; }

  // "inserted", "failedVerification", "notApplicable(" + reason + ")".
  std::string toString() const;

  friend bool operator==(const InsertionOutcome&, const InsertionOutcome&) = default;

 private:
  InsertionOutcome(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

}  // namespace murmly
