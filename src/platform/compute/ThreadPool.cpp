#include "platform/compute/ThreadPool.h"

#include <sched.h>

#include <algorithm>

#include "platform/compute/SpinPause.h"

namespace murmly {

namespace {

// Polls `ready` for up to `spin`; true when it held in time.
template <typename Ready>
bool spinUntil(std::chrono::microseconds spin, const Ready& ready) {
  if (ready()) return true;
  if (spin.count() == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    if ((round & 255) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    spinPause();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::chrono::microseconds spin) : spin_(spin) {
  if (threads == 0) threads = defaultThreadCount();
  workers_.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
  stopping_.store(true);
  openings_.fetch_add(1);
  openings_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t ThreadPool::defaultThreadCount() {
  // The processors of this process's affinity mask (taskset, a cpuset), not all the machine has:
  // more threads than that only take turns, and polling workers then starve everything else.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

ThreadPool::Slot* ThreadPool::claimSlot() {
  std::uint32_t taken = taken_.load(std::memory_order_relaxed);
  for (;;) {
    if (taken == ~std::uint32_t{0}) return nullptr;
    const std::uint32_t bit = ~taken & (taken + 1);  // the lowest free slot
    if (taken_.compare_exchange_weak(taken, taken | bit, std::memory_order_acquire, std::memory_order_relaxed)) {
      return &slots_[static_cast<std::size_t>(__builtin_ctz(bit))];
    }
  }
}

ThreadPool::Slot* ThreadPool::oldestOpenSlot() const {
  std::uint32_t open = open_.load(std::memory_order_acquire);
  const Slot* oldest = nullptr;
  std::uint64_t oldestSequence = 0;
  while (open != 0) {
    const Slot& slot = slots_[static_cast<std::size_t>(__builtin_ctz(open))];
    open &= open - 1;
    // Only a hint (the slot may close meanwhile): skip jobs whose indices are all handed out.
    if (slot.next.load(std::memory_order_relaxed) >= slot.count.load(std::memory_order_relaxed)) continue;
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
    if (oldest == nullptr || sequence < oldestSequence) {
      oldest = &slot;
      oldestSequence = sequence;
    }
  }
  return const_cast<Slot*>(oldest);
}

void ThreadPool::runIndices(Slot& slot) {
  const auto& body = *slot.body.load(std::memory_order_relaxed);
  const std::size_t count = slot.count.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t i = slot.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    try {
      body(i);
    } catch (...) {
      std::lock_guard lock(errorMutex_);
      if (!slot.error) slot.error = std::current_exception();
    }
  }
}

void ThreadPool::leave(Slot& slot) {
  // Sequentially consistent, paired with the owner's store of ownerSleeping and its load of
  // active: either the owner sees zero, or this thread sees it sleeping and wakes it.
  if (slot.active.fetch_sub(1) != 1) return;
  if (slot.ownerSleeping.load()) slot.active.notify_all();
}

void ThreadPool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  Slot* slot = workers_.empty() || count == 1 ? nullptr : claimSlot();
  if (slot == nullptr) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  forkJoins_.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t bit = std::uint32_t{1} << (slot - slots_.data());
  slot->body.store(&body, std::memory_order_relaxed);
  slot->count.store(count, std::memory_order_relaxed);
  slot->next.store(0, std::memory_order_relaxed);
  slot->sequence.store(arrivals_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  slot->error = nullptr;
  // Opening releases the fields above to the workers that see the bit.
  open_.fetch_or(bit);
  openings_.fetch_add(1);
  if (sleepers_.load() > 0) openings_.notify_all();
  runIndices(*slot);
  // Every index is handed out: close the slot so that no worker enters it again, then wait for
  // the workers inside. Sequentially consistent, paired with a worker's increment of active and
  // its check of the bit: either it sees the slot closed, or this thread sees it inside.
  open_.fetch_and(~bit);
  if (!spinUntil(spin_, [&] { return slot->active.load(std::memory_order_acquire) == 0; })) {
    slot->ownerSleeping.store(true);
    for (std::uint32_t inside = slot->active.load(); inside != 0; inside = slot->active.load()) {
      slot->active.wait(inside);
    }
    slot->ownerSleeping.store(false, std::memory_order_relaxed);
  }
  // With no worker inside, every index has been claimed and run to its end; the workers' writes
  // of the error happened before their decrements, which the loads above acquired.
  std::exception_ptr error = std::move(slot->error);
  slot->error = nullptr;
  taken_.fetch_and(~bit, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

void ThreadPool::waitForWork() {
  const std::uint32_t seen = openings_.load();
  const auto ready = [&] {
    return stopping_.load(std::memory_order_relaxed) || oldestOpenSlot() != nullptr;
  };
  if (spinUntil(spin_, ready)) return;
  // Sequentially consistent, paired with a caller's increment of openings_ and its load of
  // sleepers_: either this thread sees the new opening, or the caller sees it asleep and wakes it.
  sleepers_.fetch_add(1);
  if (!ready() && openings_.load() == seen) openings_.wait(seen);
  sleepers_.fetch_sub(1);
}

void ThreadPool::workerLoop() {
  for (;;) {
    Slot* slot = oldestOpenSlot();
    if (slot == nullptr) {
      if (stopping_.load()) return;
      waitForWork();
      continue;
    }
    slot->active.fetch_add(1);
    const std::uint32_t bit = std::uint32_t{1} << (slot - slots_.data());
    if ((open_.load() & bit) != 0) runIndices(*slot);
    leave(*slot);
  }
}

void parallelForOrInline(ThreadPool* pool, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (pool != nullptr) return pool->parallelFor(count, body);
  for (std::size_t i = 0; i < count; ++i) body(i);
}

bool claimChunk(std::atomic<std::size_t>& next, std::size_t total, std::size_t parts, std::size_t& first,
                std::size_t& count) {
  first = next.load(std::memory_order_relaxed);
  for (;;) {
    if (first >= total) return false;
    count = std::max<std::size_t>(1, (total - first) / std::max<std::size_t>(1, parts));
    if (next.compare_exchange_weak(first, first + count, std::memory_order_relaxed)) return true;
  }
}

void forRowBlocks(ThreadPool* pool, std::size_t rows, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (rows == 0) return;
  const std::size_t blocks = (rows + block - 1) / block;
  parallelForOrInline(pool, blocks, [&](std::size_t b) { body(b * block, std::min(rows, (b + 1) * block)); });
}

}  // namespace murmly
