/*
 * Carries the transcriber's calls to the speech engine onto a worker, so blocking calls never run
 * on the caller's executor. A load goes through the backend and comes back wrapped as an opaque
 * model set. Building a recogniser unwraps that set, initialises a manager on it and hands the
 * manager out behind the recogniser interface. Each job owns what it uses through shared pointers.
 */
#include "speech/ParakeetRecognitionEngine.h"

#include "support/WorkerPool.h"

namespace murmly {
namespace {

// Gives the engine's model set the opaque type that the transcriber passes from load to
// makeRecognizer.
struct EngineModels final : RecognitionEngine::LoadedModels {
  explicit EngineModels(std::shared_ptr<const ModelSet> s) : set(std::move(s)) {}
  std::shared_ptr<const ModelSet> set;
};

class ManagerRecognizer final : public RecognitionEngine::Recognizer {
 public:
  ManagerRecognizer(std::shared_ptr<RecognizerManager> manager, Executor& worker)
      : manager_(std::move(manager)), worker_(worker) {}

  DecoderState makeDecoderState(std::size_t layers) override { return DecoderState(layers); }
  AsyncStream<double> progressStream() override { return manager_->progressStream(); }

  Task<TranscriptionOutput> transcribe(std::vector<float> samples, DecoderState state) override {
    // The job holds the manager itself, so nothing can free it while it transcribes.
    auto work = [manager = manager_, samples = std::move(samples), state = std::move(state)](std::stop_token stop) mutable {
      // The predicate refers to the job's own stop token, which lives until the call returns, so a
      // cancelled await reaches the engine while it works.
      auto cancel = [&stop] { return stop.stop_requested(); };
      return manager->transcribe(samples, state, {}, cancel);
    };
    auto output = co_await runOn(worker_, std::move(work));
    co_return output;
  }

  Task<void> release() override {
    auto work = [manager = manager_] { manager->release(); };
    co_await runOn(worker_, std::move(work));
  }

 private:
  std::shared_ptr<RecognizerManager> manager_;
  Executor& worker_;
};

}  // namespace

ParakeetRecognitionEngine::ParakeetRecognitionEngine(std::shared_ptr<ParakeetModelBackend> backend, Executor* worker)
    : backend_(std::move(backend)), worker_(worker ? worker : &WorkerPool::shared()) {}

Task<std::shared_ptr<RecognitionEngine::LoadedModels>> ParakeetRecognitionEngine::load(SpeechModelDescriptor model) {
  auto set = co_await backend_->load(std::move(model));
  co_return std::make_shared<EngineModels>(std::move(set));
}

Task<std::shared_ptr<RecognitionEngine::Recognizer>> ParakeetRecognitionEngine::makeRecognizer(
    AsrConfig config, std::shared_ptr<LoadedModels> models) {
  // The cast is unchecked: `models` must come from this class's load, and must not be null.
  auto set = std::static_pointer_cast<EngineModels>(models)->set;
  auto work = [config, set] {
    auto manager = std::make_shared<RecognizerManager>(config);
    manager->initialize(set);
    return manager;
  };
  auto manager = co_await runOn(*worker_, std::move(work));
  co_return std::make_shared<ManagerRecognizer>(std::move(manager), *worker_);
}

}  // namespace murmly
