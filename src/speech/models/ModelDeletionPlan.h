#pragma once

#include <string>
#include <vector>

namespace murmly {

// The answer of ModelInventory::deletionPlan.
class ModelDeletionPlan {
 public:
  enum class Kind { refusedActive, notInstalled, remove };

  // The model is the active one; nothing may be deleted.
  static ModelDeletionPlan refusedActive() { return {Kind::refusedActive, {}, false}; }
  // The model is not installed, or not in the catalogue.
  static ModelDeletionPlan notInstalled() { return {Kind::notInstalled, {}, false}; }
  // `artifacts`: catalogue file names relative to the model's folder; `removesDirectory`: no
  // sibling needs the shared files, so the whole folder may go.
  static ModelDeletionPlan remove(std::vector<std::string> artifacts, bool removesDirectory) {
    return {Kind::remove, std::move(artifacts), removesDirectory};
  }

  Kind kind() const { return kind_; }
  const std::vector<std::string>& artifacts() const { return artifacts_; }
  bool removesDirectory() const { return removesDirectory_; }

  bool operator==(const ModelDeletionPlan&) const = default;

 private:
  ModelDeletionPlan(Kind kind, std::vector<std::string> artifacts, bool removesDirectory)
      : kind_(kind), artifacts_(std::move(artifacts)), removesDirectory_(removesDirectory) {}

  Kind kind_;
  std::vector<std::string> artifacts_;
  bool removesDirectory_;
};

}  // namespace murmly
