#pragma once

#include "support/Error.h"

#include <optional>
#include <string>

namespace murmly {

// The refusal of a model deletion, with a description for the user.
class ModelDeletionError final : public Error {
 public:
  enum class Kind { activeModel, notInstalled };

  // `displayName`: the model's display name.
  static ModelDeletionError activeModel(std::string displayName) { return {Kind::activeModel, std::move(displayName)}; }
  static ModelDeletionError notInstalled(std::string displayName) {
    return {Kind::notInstalled, std::move(displayName)};
  }

  Kind kind() const { return kind_; }
  const std::string& displayName() const { return displayName_; }

  bool operator==(const ModelDeletionError& other) const {
    return kind_ == other.kind_ && displayName_ == other.displayName_;
  }

  // "<name> is the model in use" or "<name> is not installed".
  std::optional<std::string> errorDescription() const override {
    return displayName_ + (kind_ == Kind::activeModel ? " is the model in use" : " is not installed");
  }
  std::string domain() const override { return "Murmly.ModelDeletionError"; }
  long code() const override { return static_cast<long>(kind_); }

 private:
  ModelDeletionError(Kind kind, std::string displayName) : kind_(kind), displayName_(std::move(displayName)) {}

  Kind kind_;
  std::string displayName_;
};

}  // namespace murmly
