#pragma once

#include "speech/models/ModelDeletionPlan.h"
#include "speech/models/SpeechModelDescriptor.h"
#include "speech/models/SpeechModelID.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace murmly {

// The install state of every model the store has looked at, and the model the user chose.
// A plain value: it touches no disk and keeps no reference to the store.
struct ModelInventory {
  // The install state of one model.
  class InstallationState {
   public:
    enum class Kind { downloading, failed, absent, installed };

    // `fraction`: of the whole download, 0 to 1.
    static InstallationState downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
    // `message`: the failure's description, shown to the user.
    static InstallationState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static InstallationState absent() { return {Kind::absent, 0, {}}; }
    static InstallationState installed() { return {Kind::installed, 0, {}}; }

    Kind kind() const { return kind_; }
    double fraction() const { return fraction_; }
    const std::string& message() const { return message_; }

    // Same case and payload; fractions compare as floating point numbers.
    bool operator==(const InstallationState&) const = default;

   private:
    InstallationState(Kind kind, double fraction, std::string message)
        : kind_(kind), fraction_(fraction), message_(std::move(message)) {}

    Kind kind_;
    double fraction_;
    std::string message_;
  };

  // One entry per model the store has looked at. A model without an entry counts as absent.
  // Entries for ids outside the catalogue stay.
  std::map<SpeechModelID, InstallationState> states;
  // The chosen model; it need not be installed nor have an entry.
  SpeechModelID activeModel;

  bool operator==(const ModelInventory&) const = default;

  // The entry of `id`, or absent when it has none.
  InstallationState state(const SpeechModelID& id) const;

  // What deleting `id` would remove on this inventory. The active model is always refused,
  // installed or not; a model that is not installed or not in `catalog` has nothing to delete;
  // the shared files stay while a sibling in the same folder is installed or downloading.
  ModelDeletionPlan deletionPlan(const SpeechModelID& id, const std::vector<SpeechModelDescriptor>& catalog) const;

  // The bytes that deleting every deletable model of `catalog` would free, each file (folder and
  // name) counted once; files kept by a model that stays (active or not deletable, but installed
  // or downloading) are not counted. A file without a catalogue size counts 0.
  std::int64_t reclaimableBytes(const std::vector<SpeechModelDescriptor>& catalog) const;
};

}  // namespace murmly
