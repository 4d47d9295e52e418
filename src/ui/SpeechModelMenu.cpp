/*
 * Turns a model-store snapshot into one status line with a submenu, and menu clicks into store
 * operations. show() empties the submenu and builds it again from the snapshot, giving its
 * clickable items closures that hold this object weakly and carry a model id. Downloads and
 * re-downloads pass through startModelTask(), which keeps a handle per model id in modelTasks_
 * until the work ends; a deletion is launched without an entry there. The end of an operation
 * changes nothing in the menu by itself: new state appears with the next show().
 */
#include "ui/SpeechModelMenu.h"

#include <cmath>
#include <exception>
#include <string>
#include <utility>


namespace murmly {
namespace {

// Decimal megabytes, rounded to the nearest whole number, halves away from zero.
long long megabytes(std::int64_t bytes) { return std::llround(static_cast<double>(bytes) / 1e6); }

std::string coverageText(const LanguageCoverage& coverage) {
  if (coverage.kind() == LanguageCoverage::Kind::englishOnly) return "English only";
  return std::to_string(coverage.count()) + " languages";
}

std::string installLabel(const ModelInventory::InstallationState& state) {
  using Kind = ModelInventory::InstallationState::Kind;
  // fraction() is scaled by 100 and rounded, so 0.426 reads "downloading… 43 %".
  switch (state.kind()) {
    case Kind::downloading:
      return "downloading\u2026 " + std::to_string(std::llround(state.fraction() * 100)) + " %";
    case Kind::failed:
      return "failed: " + state.message();
    case Kind::installed:
      return "installed";
    case Kind::absent:
      return "not downloaded";
  }
  return {};
}

// Runs `operation` to its end; a failure is dropped (the store has recorded what it means).
Task<void> ignoringFailure(Task<void> operation) {
  try {
    // Cancellation is swallowed along with other exceptions, so a caller that awaits this
    // continues with its next statement. startModelTask() relies on that to remove its map entry
    // after a failed download.
    co_await std::move(operation);
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<SpeechModelMenu> SpeechModelMenu::create(Executor& main, ModelStoring& store, StatusMenuItem& line) {
  // The constructor is private, which rules out std::make_shared. The shared_ptr must own the
  // object before show() or startModelTask() runs, because weak_from_this() yields an empty
  // pointer otherwise and the actions would do nothing.
  return std::shared_ptr<SpeechModelMenu>(new SpeechModelMenu(main, store, line));
}

SpeechModelMenu::SpeechModelMenu(Executor& main, ModelStoring& store, StatusMenuItem& line)
    : main_(main), store_(store), line_(line) {}

void SpeechModelMenu::show(const ModelStoreSnapshot& snapshot) {
  const auto& catalog = SpeechModelDescriptor::catalog();
  line_.setTitle(snapshot.availability.statusLine(SpeechModelDescriptor::displayNameFor(snapshot.activeModel, catalog)));

  StatusMenu& submenu = line_.submenu();
  submenu.removeAll();
  // The menu line outlives this object, so its items may still be clicked afterwards. A weak
  // pointer makes such a click a no-op, where a shared one would keep the object alive through its
  // own menu.
  std::weak_ptr<SpeechModelMenu> weak = weak_from_this();
  using Kind = ModelInventory::InstallationState::Kind;
  for (const SpeechModelDescriptor& entry : catalog) {
    // Only models whose accuracy and speed were measured are offered.
    if (entry.evidence.kind() != ModelEvidence::Kind::measured) continue;
    const ModelInventory::InstallationState state = snapshot.inventory.state(entry.id);
    const bool isActive = entry.id == snapshot.activeModel;

    StatusMenuItem& header =
        submenu.addItem(entry.displayName + " \u2014 " + coverageText(entry.coverage) + " \u00b7 " +
                        std::to_string(megabytes(entry.totalBytes())) + " MB \u2014 " + installLabel(state));
    // The header is a label, not a choice. Its check mark follows the active id alone, so an
    // active model that is not installed is still checked.
    header.setEnabled(false);
    header.setChecked(isActive);

    using Action = std::function<void(SpeechModelMenu&, const SpeechModelID&)>;
    auto addAction = [&](const std::string& title, Action action) {
      StatusMenuItem& item = submenu.addItem(title);
      item.setIndentationLevel(1);
      // The closure outlives this loop pass, so it copies the id and the weak pointer; the
      // by-reference captures of addAction itself are used only while the submenu is being built.
      item.setAction([weak, action = std::move(action), id = entry.id] {
        if (auto self = weak.lock()) action(*self, id);
      });
    };
    switch (state.kind()) {
      case Kind::downloading: {
        StatusMenuItem& item = submenu.addItem("Downloading\u2026");
        item.setIndentationLevel(1);
        item.setEnabled(false);
        break;
      }
      // A failed download offers the same action as a model that was never fetched, which makes
      // this item the retry as well.
      case Kind::failed:
      case Kind::absent:
        addAction("Download " + entry.displayName + " (" + entry.sizeLabel() + ")", &SpeechModelMenu::downloadModel);
        break;
      case Kind::installed:
        // The active model gets neither "Use" nor "Delete"; another model has to become active
        // before this one can be deleted from the menu.
        if (isActive) {
          addAction("Re-download " + entry.displayName,
                    [](SpeechModelMenu& self, const SpeechModelID&) { self.redownloadActiveModel(); });
        } else {
          addAction("Use " + entry.displayName, &SpeechModelMenu::useModel);
          addAction("Delete " + entry.displayName + " (frees " + std::to_string(megabytes(bytesFreedByDeleting(entry))) +
                        " MB)",
                    &SpeechModelMenu::deleteModel);
        }
        break;
    }
  }
  submenu.addSeparator();
  // Read from the store at build time, not from the snapshot, so the figure is as old as the last
  // rebuild.
  submenu.addItem("Using " + std::to_string(megabytes(store_.diskUsageBytes())) + " MB on disk").setEnabled(false);
}

std::int64_t SpeechModelMenu::bytesFreedByDeleting(const SpeechModelDescriptor& descriptor) const {
  const ModelDeletionPlan plan = store_.inventory().deletionPlan(descriptor.id, SpeechModelDescriptor::catalog());
  // A plan of another kind removes nothing, so the title then says "frees 0 MB".
  if (plan.kind() != ModelDeletionPlan::Kind::remove) return 0;
  std::int64_t bytes = 0;
  for (const std::string& name : plan.artifacts()) {
    // A file without a catalogue size counts as zero. Two planned files of 600,000,000 and
    // 40,000,000 bytes give 640 MB in the title; if the second had no size, it would say 600.
    auto size = descriptor.artifactBytes.find(name);
    if (size != descriptor.artifactBytes.end()) bytes += size->second;
  }
  return bytes;
}

void SpeechModelMenu::downloadModel(const SpeechModelID& id) {
  startModelTask(id, [id](ModelStoring& store) { return store.download(id); });
}

void SpeechModelMenu::redownloadActiveModel() {
  // Filed under the id that is active at the moment of the click, so a re-download and a plain
  // download of the same model exclude each other.
  startModelTask(store_.activeModel(), [](ModelStoring& store) { return store.redownload(); });
}

void SpeechModelMenu::deleteModel(const SpeechModelID& id) {
  // Not a model task: a deletion cancels the model's running download and waits for it.
  // A launched task runs to its end without its handle.
  Task<void> deletion = murmly::launch(main_, ignoringFailure(store_.deleteModel(id)));
}

void SpeechModelMenu::useModel(const SpeechModelID& id) {
  if (switchModel) switchModel(id);
}

void SpeechModelMenu::startModelTask(const SpeechModelID& id, Operation operation) {
  // The entry stays until the work has ended, whether it succeeded or failed, so a retry is
  // accepted once the failed attempt has finished.
  if (modelTasks_.count(id) != 0) return;
  auto run = [weak = weak_from_this(), id, operation = std::move(operation)]() -> Task<void> {
    Task<void> work;
    {
      // The strong reference lives only in this inner scope. Held across the await below, it would
      // keep the menu object alive for the length of a download.
      auto self = weak.lock();
      if (!self) co_return;
      work = operation(self->store_);
    }
    co_await ignoringFailure(std::move(work));
    // Locked again because the object may have been destroyed during the wait. Without the erase,
    // later downloads of this model would be ignored.
    if (auto self = weak.lock()) self->modelTasks_.erase(id);
  };
  modelTasks_.emplace(id, murmly::launch(main_, run));
}

}  // namespace murmly
