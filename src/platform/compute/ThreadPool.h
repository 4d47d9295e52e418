#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmly {

// Fork-join compute threads for the speech engine's and the language model's kernels.
//
// parallelFor() splits a range of indices among the pool's threads and the calling thread, and
// returns when every index has run. Several threads may call parallelFor() on one pool at once
// (parallel encoder windows share a pool): their jobs are served in arrival order, and each caller
// works on its own job too, so a caller never waits on work queued behind someone else's. A pool
// of one thread has no workers; the caller then runs everything itself.
//
// Indices are handed out in increasing order, each to a thread that runs it at once: body(i) may
// therefore wait for a signal that body(j) of the same call gives for any j < i (a later step of a
// job waiting for the earlier step it reads), and the wait always ends.
//
// The pool is a fixed size, unlike the support worker pool: compute work wants exactly as many
// threads as cores it was given, and a short fork-join region must not pay for a job queue entry
// per index. A dispatch takes no lock: the job goes into one of a fixed set of slots that the
// workers poll; when every slot is taken (more callers at once than there are slots) the caller
// runs its job alone.
class ThreadPool {
 public:
  // threads counts the caller: 1 runs everything on the caller; 0 means defaultThreadCount().
  // spin: how long an idle worker, and a caller waiting for the last indices, keep polling
  // before they sleep. Callers that fork and join hundreds of times in a row (a language
  // model's decoding step) save a wake-up each time; 0 sleeps at once. While polling, a
  // dispatch costs a few atomic operations and no system call.
  explicit ThreadPool(std::size_t threads = 0, std::chrono::microseconds spin = std::chrono::microseconds(0));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The number of threads a parallelFor() may use, the caller included.
  std::size_t size() const { return workers_.size() + 1; }

  // Runs body(i) for every i in [0, count), each exactly once, on any of the pool's threads or the
  // caller. Exceptions thrown by body are rethrown here (the first one; the rest of the indices
  // still run to completion so that nothing outlives the call).
  void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

  // parallelFor() calls so far that were shared with the workers (those of one index or on a
  // pool of one thread run on the caller and are not counted): a measure of fork-join points.
  std::size_t forkJoins() const { return forkJoins_.load(std::memory_order_relaxed); }

  // The processors this process may use: its affinity mask, else std::thread::hardware_concurrency
  // (at least 1).
  static std::size_t defaultThreadCount();

 private:
  // One parallelFor() call in progress. Slots belong to the pool (never freed while it lives), so
  // a worker may look at one that has just been closed or reused: it enters a slot by counting
  // itself in `active` and then checking that the slot is still open, and the owner closes the
  // slot before it waits for `active` to drop to zero.
  struct Slot {
    alignas(64) std::atomic<std::size_t> next{0};  // the next index to hand out
    alignas(64) std::atomic<std::uint32_t> active{0};  // workers inside; the owner sleeps on it
    alignas(64) std::atomic<const std::function<void(std::size_t)>*> body{nullptr};
    std::atomic<std::size_t> count{0};
    std::atomic<std::uint64_t> sequence{0};  // arrival order among open slots
    std::atomic<bool> ownerSleeping{false};
    std::exception_ptr error;  // the first exception; guarded by errorMutex_
  };
  static constexpr std::size_t kSlots = 32;

  Slot* claimSlot();
  Slot* oldestOpenSlot() const;
  void workerLoop();
  void waitForWork();
  void runIndices(Slot& slot);
  void leave(Slot& slot);

  std::chrono::microseconds spin_;
  std::vector<std::thread> workers_;
  std::mutex errorMutex_;
  std::array<Slot, kSlots> slots_;
  // Polled by idle workers: the open slots, one bit each, and a count of openings that sleeping
  // workers wait on; kept off the cache lines the callers claim slots on.
  alignas(64) std::atomic<std::uint32_t> open_{0};
  std::atomic<std::uint32_t> openings_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<std::uint32_t> taken_{0};  // slots owned by a caller, one bit each
  std::atomic<std::uint64_t> arrivals_{0};
  alignas(64) std::atomic<std::size_t> forkJoins_{0};
};

// pool->parallelFor(count, body), or body(0) … body(count − 1) on the caller when pool is null.
void parallelForOrInline(ThreadPool* pool, std::size_t count, const std::function<void(std::size_t)>& body);

// Claims the next chunk of the indices [0, total) that `next` counts out: 1/parts of those left,
// at least one; false once none is left. Threads that loop on it over one counter take large
// chunks while much is left (consecutive indices, which often share their inputs) and single
// indices at the end, so that they all finish at about the same time; a thread that starts late
// or runs slowly simply takes fewer.
bool claimChunk(std::atomic<std::size_t>& next, std::size_t total, std::size_t parts, std::size_t& first,
                std::size_t& count);

// Runs body(begin, end) over [0, rows) in blocks of `block` rows (the last may be shorter),
// across the pool when given.
void forRowBlocks(ThreadPool* pool, std::size_t rows, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace murmly
