/*
 * Turns errors into display text and answers questions about their type. The functions that take
 * an exception_ptr rethrow it on the spot, because that is how the object behind the pointer is
 * reached, and let the catch clauses choose the answer. They test for null first, since rethrowing
 * a null pointer is undefined.
 */
#include "support/Error.h"

namespace murmly {

std::string Error::localizedDescription() const {
  if (auto own = errorDescription()) return *own;
  return "The operation couldn\u2019t be completed. (" + domain() + " error " + std::to_string(code()) +
         ".)";
}

const char* Error::what() const noexcept {
  std::call_once(what_.once, [this] {
    try {
      what_.text = localizedDescription();
    } catch (...) {
      // Swallowing the failure lets call_once count as done, so later calls return the fixed text
      // instead of trying again.
      what_.failed = true;
    }
  });
  return what_.failed ? "Murmly error" : what_.text.c_str();
}

std::string localizedDescription(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->localizedDescription();
  return error.what();
}

std::string localizedDescription(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return localizedDescription(e);
  } catch (...) {
    return "Unknown error";
  }
}

std::optional<std::string> errorDescription(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.errorDescription();
  } catch (...) {
    return std::nullopt;
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace murmly
