#pragma once

#include "speech/models/ModelInventory.h"

#include <string>

namespace murmly {

// Whether the active model can serve a dictation; derived from an inventory.
class ModelAvailability {
 public:
  enum class Kind { downloading, failed, absent, ready };

  static ModelAvailability downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
  static ModelAvailability failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
  static ModelAvailability absent() { return {Kind::absent, 0, {}}; }
  static ModelAvailability ready() { return {Kind::ready, 0, {}}; }

  // The state of the inventory's active model: downloading and failed carry over, installed is
  // ready, absent or no entry is absent.
  static ModelAvailability of(const ModelInventory& inventory);

  ModelAvailability() : ModelAvailability(Kind::absent, 0, {}) {}

  Kind kind() const { return kind_; }
  double fraction() const { return fraction_; }
  const std::string& message() const { return message_; }

  bool operator==(const ModelAvailability&) const = default;

  // "Speech model: <name> — ready", "… — not downloaded", "… — failed: <message>",
  // "… — downloading… 13 %" (the percentage rounded, halves away from zero).
  std::string statusLine(const std::string& modelName) const;

 private:
  ModelAvailability(Kind kind, double fraction, std::string message)
      : kind_(kind), fraction_(fraction), message_(std::move(message)) {}

  Kind kind_;
  double fraction_;
  std::string message_;
};

}  // namespace murmly
