#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "speech/ModelBackend.h"

namespace murmly::testing {

// A model backend over an imaginary disk: `installed` holds the ids whose files are present.
// Every download waits until the test finishes it; cancelling it only records the request, so
// a test decides when the cancelled download has stopped. Main thread only.
class FakeModelBackend final : public ModelBackend {
 public:
  struct Download {
    SpeechModelDescriptor model;
    bool force = false;
    std::function<void(double)> progress;
    std::optional<Continuation<void>> continuation;
    bool cancelRequested = false;
    bool finished = false;
  };

  std::set<std::string> installed;
  std::vector<std::shared_ptr<Download>> downloads;
  std::vector<std::pair<std::string, bool>> deletions;  // id, keepingShared
  std::map<std::string, std::int64_t> folderBytes;

  bool isInstalled(const SpeechModelDescriptor& model) const override { return installed.count(model.id.rawValue) != 0; }

  Task<void> download(SpeechModelDescriptor model, bool force, std::function<void(double)> progress) override {
    auto entry = std::make_shared<Download>();
    entry->model = model;
    entry->force = force;
    entry->progress = std::move(progress);
    downloads.push_back(entry);
    // A forced download removes the whole shared folder first.
    if (force) removeFolder(model);
    auto start = [entry](Continuation<void> continuation) { entry->continuation = std::move(continuation); };
    auto onCancel = [entry](Continuation<void>) { entry->cancelRequested = true; };
    co_await withContinuation<void>(start, onCancel);
  }

  // Ends download `index`: with the files in place (or not), or with an error.
  void succeed(std::size_t index, bool filesPresent = true) {
    auto& d = *downloads.at(index);
    if (filesPresent) installed.insert(d.model.id.rawValue);
    d.finished = true;
    d.continuation->resume();
  }
  template <class E>
  void fail(std::size_t index, E error) {
    auto& d = *downloads.at(index);
    d.finished = true;
    d.continuation->resumeThrowing(std::make_exception_ptr(std::move(error)));
  }
  void stopCancelled(std::size_t index) { fail(index, CancellationError()); }

  void deleteModel(const SpeechModelDescriptor& model, bool keepingShared) override {
    deletions.emplace_back(model.id.rawValue, keepingShared);
    if (keepingShared) installed.erase(model.id.rawValue);
    else removeFolder(model);
  }

  std::optional<std::int64_t> bytesOnDisk(const SpeechModelDescriptor& model) const override {
    const auto bytes = folderBytes.find(model.storage.repoFolder);
    if (bytes == folderBytes.end()) return std::nullopt;
    return bytes->second;
  }

 private:
  void removeFolder(const SpeechModelDescriptor& model) {
    for (const auto& other : SpeechModelDescriptor::catalog()) {
      if (other.storage.repoFolder == model.storage.repoFolder) installed.erase(other.id.rawValue);
    }
  }
};

}  // namespace murmly::testing
