#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace murmly {

// The path from a real-time audio callback to ordinary threads: a preallocated ring of float
// samples for one producer (the audio callback) and one consumer (a normal thread).
//
// write() never allocates, never locks and never blocks: it copies what fits, counts what does
// not as dropped, and wakes the consumer through an eventfd (one non-blocking write(2), only when
// the consumer has asked to be woken). The consumer watches notificationDescriptor() (a RunLoop
// descriptor source), calls acknowledge() and drains with read() or readChunks() until empty.
class RealtimeSampleRing {
 public:
  // `capacity` samples (rounded up to a power of two). Throws std::system_error when the
  // eventfd cannot be made.
  explicit RealtimeSampleRing(std::size_t capacity);
  ~RealtimeSampleRing();
  RealtimeSampleRing(const RealtimeSampleRing&) = delete;
  RealtimeSampleRing& operator=(const RealtimeSampleRing&) = delete;

  // Producer side (the real-time thread). Answers the number of samples stored; the rest of
  // `samples` is dropped and counted.
  std::size_t write(std::span<const float> samples) noexcept;

  // Consumer side. Copies up to `out.size()` samples out, oldest first; answers how many.
  std::size_t read(std::span<float> out) noexcept;
  // Takes every whole chunk of `chunkSize` samples that is buffered and hands each to `deliver`
  // (on the calling thread); a partial chunk stays for later. Answers the number of chunks.
  template <class F>
  std::size_t readChunks(std::size_t chunkSize, F&& deliver) {
    std::size_t chunks = 0;
    while (chunkSize > 0 && available() >= chunkSize) {
      std::vector<float> chunk(chunkSize);
      read(chunk);
      deliver(std::move(chunk));
      ++chunks;
    }
    return chunks;
  }
  // Samples buffered now (exact for the consumer, a lower bound for anyone else).
  std::size_t available() const noexcept;

  // Readable when samples were written since the last acknowledge(). Owned by the ring.
  int notificationDescriptor() const noexcept { return eventFd_; }
  // Clears the notification; call before draining so no wake-up is lost.
  void acknowledge() noexcept;

  std::size_t capacity() const noexcept { return mask_ + 1; }
  // Samples dropped because the ring was full, since construction.
  std::uint64_t droppedSampleCount() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kLine = 64;  // keeps the two cursors on separate cache lines

  std::vector<float> buffer_;
  std::size_t mask_;
  int eventFd_ = -1;
  alignas(kLine) std::atomic<std::uint64_t> written_{0};  // advanced by the producer
  alignas(kLine) std::atomic<std::uint64_t> read_{0};     // advanced by the consumer
  alignas(kLine) std::atomic<bool> wantsWake_{true};      // the consumer is waiting for a wake-up
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace murmly
