#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace murmly {

// The base of Murmly's own error values, standing in for the platform's error protocol.
//
// Every error has a localised description, the text shown when a caller turns the error into
// words. An error may also supply an error description of its own (the "LocalizedError" form);
// when it does, the localised description is that text. Errors that supply none answer the
// generic description made from their domain and code, as the platform does.
class Error : public std::exception {
 public:
  ~Error() override = default;

  // The error's own description, or none when it has no text of its own.
  virtual std::optional<std::string> errorDescription() const { return std::nullopt; }

  // The domain and code of the generic description, e.g. "Murmly.MurmlyError" and 1.
  virtual std::string domain() const = 0;
  virtual long code() const { return 0; }

  // The error's own description when it has one, else the generic
  // "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;

  // std::exception's text is the localised description, made on the first call and kept by
  // the error. Thread-safe: one rethrown error may be described on several threads at once.
  const char* what() const noexcept override;

 private:
  // Not copied with the error: a copy makes its own text.
  struct WhatText {
    WhatText() = default;
    WhatText(const WhatText&) {}
    WhatText& operator=(const WhatText&) { return *this; }
    std::once_flag once;
    std::string text;
    bool failed = false;
  };
  mutable WhatText what_;
};

// An error whose text is given when it is made (a description that names what failed and with
// which value). Subclasses name the domain and code.
class DescribedError : public Error {
 public:
  explicit DescribedError(std::string description) : description_(std::move(description)) {}
  std::optional<std::string> errorDescription() const override { return description_; }

 private:
  std::string description_;
};

// The error a cancelled task throws from a cancellation check or a cancellable wait.
class CancellationError final : public Error {
 public:
  std::string domain() const override { return "Swift.CancellationError"; }
};

// Thrown when a continuation is destroyed without ever being resumed: the awaiting task would
// otherwise wait forever.
class BrokenContinuationError final : public Error {
 public:
  std::optional<std::string> errorDescription() const override {
    return "The operation was abandoned without an answer.";
  }
  std::string domain() const override { return "Murmly.BrokenContinuation"; }
};

// The localised description of any exception: Murmly's errors answer theirs, anything else its
// what() text.
std::string localizedDescription(const std::exception& error);
std::string localizedDescription(const std::exception_ptr& error);

// The error's own description when it is a Murmly error that supplies one; otherwise none.
std::optional<std::string> errorDescription(const std::exception_ptr& error);

// True when the exception is a CancellationError.
bool isCancellation(const std::exception_ptr& error);

}  // namespace murmly
