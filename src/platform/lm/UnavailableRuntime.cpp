#include "platform/lm/ProductionRuntime.h"

#include "platform/lm/LanguageModelError.h"

namespace murmly::lm {
namespace {

// Stands in until the CPU runtime is part of the build: every load fails with a clear error.
class UnavailableRuntime final : public LanguageModelRuntime {
 public:
  Task<std::shared_ptr<ModelContainer>> loadContainer(std::filesystem::path folder,
                                                      std::shared_ptr<TokenizerLoading>) override {
    throw LanguageModelError(LanguageModelError::Kind::runtimeUnavailable,
                             "This build has no language-model runtime; cannot load the model in " +
                                 folder.string() + ".");
    co_return nullptr;
  }
};

}  // namespace

std::shared_ptr<LanguageModelRuntime> makeProductionLanguageModelRuntime() {
  return std::make_shared<UnavailableRuntime>();
}

}  // namespace murmly::lm
