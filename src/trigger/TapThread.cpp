/*
 * Gives an event tap a run loop on a serial queue's thread, and lets callers wait for a job there
 * through a promise that the posted block fulfils.
 */
#include "trigger/TapThread.h"

#include <future>
#include <thread>

#include "support/SerialQueue.h"

namespace murmly {

namespace {

class SerialQueueTapThread final : public TapThread {
 public:
  SerialQueueTapThread()
      : queue_(std::make_unique<SerialQueue>("com.murmly.triggerkey.tap", QueuePriority::userInteractive)) {}

  ~SerialQueueTapThread() override {
    if (queue_->isCurrentThread()) {
      // A queue cannot join its own thread: hand the join to a thread that can.
      std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    }
  }

  RunLoop& runLoop() override { return queue_->runLoop(); }

  bool runAndWait(Job job, std::optional<Duration> timeout) override {
    // Waiting here would block the very thread that has to run the job, so it runs inline.
    if (queue_->isCurrentThread()) {
      job();
      return true;
    }
    // Shared with the block, because after a time-out the caller returns while the job has yet to
    // set the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue_->post([job = std::move(job), done] {
      job();
      done->set_value();
    });
    if (!timeout) {
      finished.wait();
      return true;
    }
    return finished.wait_for(*timeout) == std::future_status::ready;
  }

 private:
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace

std::shared_ptr<TapThread> makeTriggerTapThread() { return std::make_shared<SerialQueueTapThread>(); }

}  // namespace murmly
