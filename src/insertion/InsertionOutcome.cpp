/*
 * Turns an outcome into text; only notApplicable carries its reason, as in
 * "notApplicable(emptyText)".
 */
#include "insertion/InsertionOutcome.h"

namespace murmly {

std::string InsertionOutcome::toString() const {
  switch (kind_) {
    case Kind::inserted: return "inserted";
    case Kind::failedVerification: return "failedVerification";
    case Kind::notApplicable: return "notApplicable(" + reason_ + ")";
  }
  return "inserted";
}

}  // namespace murmly
