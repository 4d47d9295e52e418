/*
 * Runs posted jobs, timers and descriptor handlers on one thread that sleeps in epoll. run() works
 * out from the queues how long it may sleep, poll() waits and calls the ready handlers, and
 * takeReadyLocked() then yields jobs one at a time, blocks before due timers. Other threads add
 * work under mutex_ and write the eventfd only while sleeping_ is set. Jobs and handlers run with
 * neither mutex held, because they may call back into the loop. Descriptor state sits in the
 * shared Poller under its own mutex.
 */
#include "support/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace murmly {

// The epoll set, its eventfd wake-up and the watched descriptors. Shared with the sources'
// handles, so a handle that outlives the loop finds it closed instead of freed.
struct RunLoop::Poller {
  using Handler = std::function<void(DescriptorEvents)>;
  struct Source {
    int fd;
    std::shared_ptr<Handler> handler;
  };

  Poller() : epollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (epollFd < 0 || wakeFd < 0) {
      // Saved before the closes, which may change errno. closeAll() is called by hand because a
      // constructor that throws gets no destructor call.
      const int error = errno;
      closeAll();
      throw std::system_error(error, std::generic_category(), "run loop: epoll or eventfd failed");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // the wake-up; sources count from 1
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
      const int error = errno;
      closeAll();
      throw std::system_error(error, std::generic_category(), "run loop: watching the wake-up failed");
    }
  }
  ~Poller() { closeAll(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void closeAll() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    epollFd = wakeFd = -1;
  }

  // Cancelling after dropAll() has emptied the table finds no entry and returns. A handler's
  // captures may own other sources, whose cancellation locks this mutex again, so the handler must
  // not die under it.
  void remove(std::uint64_t id) {
    std::shared_ptr<Handler> removed;  // destroyed outside the lock
    std::lock_guard lock(mutex);
    auto it = sources.find(id);
    if (it == sources.end()) return;
    // The owner may have closed the descriptor already, which removed it from the set.
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    removed = std::move(it->second.handler);
    sources.erase(it);
    count.store(sources.size(), std::memory_order_release);
  }

  // Hands out shared ownership, so a handler that cancels its own source stays alive until its
  // call returns. Null means the source is gone.
  std::shared_ptr<Handler> handler(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = sources.find(id);
    return it == sources.end() ? nullptr : it->second.handler;
  }

  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
  }
  void drainWakeUp() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto read = ::read(wakeFd, &value, sizeof value);
  }

  int epollFd;
  int wakeFd;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Source> sources;
  // Mirrors sources.size() so that poll() can check for sources without taking the mutex.
  std::atomic<std::size_t> count{0};
  // Ids are not reused, so an event left in a batch for a cancelled source cannot reach a newer
  // source on the same descriptor number.
  std::uint64_t nextId = 1;
  bool closed = false;
};

namespace {

std::uint32_t toEpoll(DescriptorEvents events) {
  std::uint32_t mask = 0;
  // EPOLLRDHUP has to be requested, unlike EPOLLHUP and EPOLLERR, which the kernel reports
  // regardless.
  if (hasAny(events, DescriptorEvents::readable)) mask |= EPOLLIN | EPOLLRDHUP;
  if (hasAny(events, DescriptorEvents::writable)) mask |= EPOLLOUT;
  return mask;
}

// Several bits can come back together: EPOLLIN | EPOLLRDHUP becomes readable | hangUp, 1 | 4 = 5,
// so a handler should test bits with hasAny() and not compare for equality.
DescriptorEvents fromEpoll(std::uint32_t mask) {
  DescriptorEvents events = DescriptorEvents::none;
  if (mask & (EPOLLIN | EPOLLPRI)) events = events | DescriptorEvents::readable;
  if (mask & EPOLLOUT) events = events | DescriptorEvents::writable;
  if (mask & (EPOLLHUP | EPOLLRDHUP)) events = events | DescriptorEvents::hangUp;
  if (mask & EPOLLERR) events = events | DescriptorEvents::error;
  return events;
}

// epoll_wait with a nanosecond timeout (none: without limit). Kernels before 5.11 lack
// epoll_pwait2: there the timeout is rounded up to whole milliseconds, so it never ends early.
int waitForEvents(int epollFd, epoll_event* events, int capacity, std::optional<Duration> timeout) {
  // Shared by all loops in the process: after one ENOSYS, later calls go straight to epoll_wait.
  static std::atomic<bool> precise{true};
  if (precise.load(std::memory_order_relaxed)) {
    timespec ts{};
    if (timeout) {
      const auto nanos = std::max<Duration::rep>(timeout->count(), 0);
      ts.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    }
    const int n = ::epoll_pwait2(epollFd, events, capacity, timeout ? &ts : nullptr, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    precise.store(false, std::memory_order_relaxed);
  }
  int ms = -1;
  if (timeout) {
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, Duration::zero()));
    // The cap of 86,400,000 ms, one day, keeps the value within an int; run() then recomputes its
    // timeout and sleeps again. As for rounding, 1,200,000 ns becomes 2 ms; 1 ms would wake the
    // loop before its timer is due.
    ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(rounded.count(), 24 * 3600 * 1000));
  }
  return ::epoll_wait(epollFd, events, capacity, ms);
}

}  // namespace

RunLoop::RunLoop(std::string name, const Clock& clock)
    : name_(std::move(name)), clock_(clock), poller_(std::make_shared<Poller>()) {}

RunLoop::~RunLoop() {
  endLifetime();
  dropAll();
}

void RunLoop::signalLocked() {
  // One eventfd write per sleep is enough, so later posts skip it once signalled_ is set. A thread
  // that is not sleeping needs none, as it reads the queues again before it sleeps.
  if (sleeping_ && !signalled_) {
    signalled_ = true;
    poller_->signal();
  }
}

void RunLoop::post(Job job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;  // `job` is destroyed outside the lock, after this scope
  blocks_.push_back(std::move(job));
  signalLocked();
}

TimerHandle RunLoop::postAt(TimePoint deadline, Job job) {
  auto valid = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // A closed loop answers with a handle that is already invalid, and the job never runs.
      valid->store(false);
      return TimerHandle(valid);
    }
    // The sequence number breaks ties, so timers with equal deadlines fire in the order they were
    // added.
    timers_.push(Timer{deadline, nextSequence_++, valid, std::nullopt, std::move(job)});
    signalLocked();
  }
  return TimerHandle(valid);
}

TimerHandle RunLoop::addRepeatingTimer(TimePoint firstFire, Duration interval, Job job) {
  auto valid = std::make_shared<std::atomic<bool>>(true);
  // takeReadyLocked() divides by the interval, so it must be positive.
  if (interval <= Duration::zero()) interval = Duration(1);
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      valid->store(false);
      return TimerHandle(valid);
    }
    timers_.push(Timer{firstFire, nextSequence_++, valid, interval, std::move(job)});
    signalLocked();
  }
  return TimerHandle(valid);
}

DescriptorSource RunLoop::addDescriptorSource(int fd, DescriptorEvents events,
                                              std::function<void(DescriptorEvents)> handler) {
  auto shared = std::make_shared<Poller::Handler>(std::move(handler));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(poller_->mutex);
    if (poller_->closed) {
      throw std::system_error(EBADF, std::generic_category(), "run loop " + name_ + " is closed");
    }
    id = poller_->nextId++;
    epoll_event event{};
    event.events = toEpoll(events);
    event.data.u64 = id;
    // A descriptor that is ready already wakes a thread sleeping in epoll_wait at once.
    if (::epoll_ctl(poller_->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "run loop " + name_ + " cannot watch descriptor " + std::to_string(fd));
    }
    // Still under the lock that covered epoll_ctl: if the descriptor is ready at once, poll()
    // waits in handler(id) until this entry exists.
    poller_->sources.emplace(id, Poller::Source{fd, std::move(shared)});
    poller_->count.store(poller_->sources.size(), std::memory_order_release);
  }
  // The weak pointer lets the handle outlive the loop; cancelling then finds no poller and does
  // nothing.
  return DescriptorSource([weak = std::weak_ptr<Poller>(poller_), id] {
    if (auto poller = weak.lock()) poller->remove(id);
  });
}

std::size_t RunLoop::poll(std::optional<Duration> timeout) {
  const bool waits = !timeout || *timeout > Duration::zero();
  // With no wait wanted and no source watched, the system call is skipped. run() goes this way
  // while jobs are queued.
  if (!waits && poller_->count.load(std::memory_order_acquire) == 0) {
    std::lock_guard lock(mutex_);
    sleeping_ = false;
    return 0;
  }
  epoll_event events[32];
  int n = waitForEvents(poller_->epollFd, events, 32, timeout);
  if (n < 0) n = 0;  // EINTR: the caller re-reads its queues
  {
    // A signal may land between the return of epoll_wait and this lock. The eventfd then stays
    // readable and costs at most one needless wake-up; no work is lost.
    std::lock_guard lock(mutex_);
    sleeping_ = false;
    signalled_ = false;
  }
  std::size_t called = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t id = events[i].data.u64;
    if (id == 0) {
      poller_->drainWakeUp();
      continue;
    }
    // A handler earlier in this batch may have cancelled this source.
    auto handler = poller_->handler(id);
    if (!handler) continue;
    const DescriptorEvents ready = fromEpoll(events[i].events);
    detail::runJob([&] { (*handler)(ready); }, *this);
    ++called;
  }
  return called;
}

std::optional<Job> RunLoop::takeReadyLocked(TimePoint now) {
  // Blocks go first, so a due timer waits until the block queue is empty.
  if (!blocks_.empty()) {
    Job job = std::move(blocks_.front());
    blocks_.pop_front();
    return job;
  }
  while (!timers_.empty() && !timers_.top().valid->load(std::memory_order_acquire)) timers_.pop();
  if (timers_.empty() || timers_.top().deadline > now) return std::nullopt;

  // top() is const, so the timer is copied rather than moved out.
  Timer timer = timers_.top();
  timers_.pop();
  auto valid = timer.valid;
  if (timer.interval) {
    TimePoint next = timer.deadline + *timer.interval;
    if (next <= now) {
      // With deadline 50, interval 20 and now 115, next is 70; missed is 45 / 20 + 1 = 3, which
      // moves it to 130. The fires at 70, 90 and 110 are skipped, and the phase is kept.
      const auto missed = (now - next) / *timer.interval + 1;
      next += missed * *timer.interval;
    }
    // Pushed before the next line moves the job away. It shares the valid flag, so the handle from
    // addRepeatingTimer() also cancels later fires.
    timers_.push(Timer{next, nextSequence_++, valid, timer.interval, timer.job});
    // The flag is read again when the job runs, because the mutex is released in between and
    // another thread may invalidate the timer.
    return Job([valid, job = std::move(timer.job)] {
      if (valid->load(std::memory_order_acquire)) job();
    });
  }
  return Job([valid, job = std::move(timer.job)] {
    // A one-shot timer is spent once it fires; invalidation after this point does nothing.
    if (valid->exchange(false, std::memory_order_acq_rel)) job();
  });
}

bool RunLoop::hasReadyWorkLocked() const {
  if (!blocks_.empty()) return true;
  // A const method cannot pop cancelled timers, and the queue offers no iteration, so this works
  // on a copy of the whole timer queue, jobs included.
  auto copy = timers_;
  while (!copy.empty() && !copy.top().valid->load(std::memory_order_acquire)) copy.pop();
  return !copy.empty() && copy.top().deadline <= clock_.now();
}

void RunLoop::run() {
  CurrentScope scope(this);
  for (;;) {
    std::optional<Duration> timeout;
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) return;
      while (!timers_.empty() && !timers_.top().valid->load(std::memory_order_acquire)) timers_.pop();
      const TimePoint now = clock_.now();
      // wakeRequested_ covers a wakeUp() that came while the loop was not sleeping: the next pass
      // polls without waiting.
      if (wakeRequested_ || !blocks_.empty() || (!timers_.empty() && timers_.top().deadline <= now)) {
        timeout = Duration::zero();
      } else if (!timers_.empty()) {
        timeout = timers_.top().deadline - now;
      }
      wakeRequested_ = false;
      // Set under the same lock as the queue check, so no post can slip between them. A post that
      // follows writes the eventfd even before epoll_wait starts, and the wait then returns at
      // once.
      sleeping_ = !timeout || *timeout > Duration::zero();
    }
    poll(timeout);
    // The jobs ready now, then the descriptors get their turn again: a job that keeps posting
    // cannot starve them.
    std::size_t budget = 0;
    {
      std::lock_guard lock(mutex_);
      // With three blocks and two timers queued, at most six jobs run before the next poll().
      budget = blocks_.size() + timers_.size() + 1;
    }
    for (; budget > 0; --budget) {
      std::optional<Job> job;
      {
        std::lock_guard lock(mutex_);
        if (stopRequested_) return;
        job = takeReadyLocked(clock_.now());
      }
      if (!job) break;
      detail::runJob(*job, *this);
    }
  }
}

bool RunLoop::postAndWait(Job job) {
  if (isCurrent()) {
    job();
    return true;
  }
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
  };
  // Signals the waiter when the posted job is destroyed: after it ran, or dropped unrun.
  struct Signal {
    explicit Signal(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() {
      std::lock_guard lock(waiter->mutex);
      waiter->finished = true;
      waiter->ran = ran;
      waiter->error = error;
      waiter->done.notify_all();
    }
    std::shared_ptr<Waiter> waiter;
    bool ran = false;
    std::exception_ptr error;
  };
  auto waiter = std::make_shared<Waiter>();
  auto signal = std::make_shared<Signal>(waiter);
  // If the loop is closed, post() discards this lambda unrun; Signal's destructor then reports ran
  // as false and the wait below ends.
  post([signal, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      signal->error = std::current_exception();
    }
    signal->ran = true;
  });
  // The caller's own reference would keep Signal alive and the wait would never end. It must go
  // before waiter->mutex is taken, since this may be the last reference and the destructor locks
  // that mutex.
  signal.reset();
  std::unique_lock lock(waiter->mutex);
  waiter->done.wait(lock, [&] { return waiter->finished; });
  if (waiter->error) std::rethrow_exception(waiter->error);
  return waiter->ran;
}

// run() tests the flag before each job, so jobs still queued are left where they are. The flag is
// not cleared, and a later run() returns at once.
void RunLoop::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  signalLocked();
}

void RunLoop::wakeUp() {
  std::lock_guard lock(mutex_);
  wakeRequested_ = true;
  signalLocked();
}

std::size_t RunLoop::runUntilIdle() {
  CurrentScope scope(this);
  {
    std::lock_guard lock(mutex_);
    wakeRequested_ = false;
  }
  std::size_t count = 0;
  for (;;) {
    // Polls before each job, so descriptors and jobs take turns.
    const std::size_t handled = poll(Duration::zero());
    count += handled;
    std::optional<Job> job;
    {
      std::lock_guard lock(mutex_);
      job = takeReadyLocked(clock_.now());
    }
    if (!job) {
      // Idle means one full pass with no handler called and no job ready. After a handler has run,
      // the queues and descriptors are checked once more, as it may have added work. A handler
      // that leaves its descriptor ready keeps this loop going.
      if (handled == 0) return count;
      continue;
    }
    detail::runJob(*job, *this);
    ++count;
  }
}

std::optional<TimePoint> RunLoop::nextTimerDeadline() const {
  std::lock_guard lock(mutex_);
  auto copy = timers_;
  while (!copy.empty() && !copy.top().valid->load(std::memory_order_acquire)) copy.pop();
  if (copy.empty()) return std::nullopt;
  return copy.top().deadline;
}

bool RunLoop::hasReadyWork() const {
  std::lock_guard lock(mutex_);
  return hasReadyWorkLocked();
}

// Only looks for work: handlers and jobs are left for the next runUntilIdle(). False means the
// wait ended with nothing to do.
bool RunLoop::waitForWork(Duration timeout) {
  {
    std::lock_guard lock(mutex_);
    if (wakeRequested_ || hasReadyWorkLocked()) return true;
    sleeping_ = true;
  }
  epoll_event events[8];
  int n = waitForEvents(poller_->epollFd, events, 8, timeout);
  bool descriptorReady = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      poller_->drainWakeUp();
    } else {
      descriptorReady = true;  // level-triggered: the next poll() sees it again
    }
  }
  std::lock_guard lock(mutex_);
  // Cleared before the queues are checked again, so posts from here on skip the eventfd.
  sleeping_ = false;
  signalled_ = false;
  return descriptorReady || wakeRequested_ || hasReadyWorkLocked();
}

void RunLoop::dropAll() {
  // Destroying a job may destroy a suspended task, whose clean-up may post again: those posts
  // are refused because the loop is closed, so this terminates.
  std::unordered_map<std::uint64_t, Poller::Source> sources;
  {
    std::lock_guard lock(poller_->mutex);
    // Closing and emptying share one lock hold, so addDescriptorSource() either lands in the table
    // before the swap or throws.
    poller_->closed = true;
    sources.swap(poller_->sources);
    poller_->count.store(0, std::memory_order_release);
  }
  sources.clear();
  for (;;) {
    std::deque<Job> blocks;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    {
      // Jobs are swapped out under the lock and destroyed after it, because their destructors may
      // call post(), which locks mutex_. The next pass finds both queues empty and returns.
      std::lock_guard lock(mutex_);
      closed_ = true;
      blocks.swap(blocks_);
      timers.swap(timers_);
    }
    if (blocks.empty() && timers.empty()) return;
  }
}

}  // namespace murmly
