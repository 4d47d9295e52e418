#include "support/SerialQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>

namespace murmly {

void configureCurrentThread(const std::string& name, QueuePriority priority) {
  const std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
  pthread_setname_np(pthread_self(), shortName.c_str());
  int nice = 0;
  switch (priority) {
    case QueuePriority::userInteractive: nice = -4; break;
    case QueuePriority::userInitiated: nice = -2; break;
    case QueuePriority::utility: nice = 4; break;
    case QueuePriority::background: nice = 10; break;
  }
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, tid, nice) != 0 && nice < 0) {
    setpriority(PRIO_PROCESS, tid, 0);  // no right to raise priority: stay at the default
  }
}

SerialQueue::SerialQueue(std::string name, QueuePriority priority, const Clock& clock)
    : loop_(std::move(name), clock) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, priority, &started] {
    configureCurrentThread(loop_.name(), priority);
    started.set_value();
    loop_.run();
  });
  ready.wait();
}

SerialQueue::~SerialQueue() {
  // The stop is queued behind the jobs already posted, so they still run.
  loop_.post([this] { loop_.stop(); });
  if (thread_.joinable()) thread_.join();
  // Resumptions arriving from now on are dropped (their tasks abandoned) instead of queued.
  endLifetime();
}

}  // namespace murmly
