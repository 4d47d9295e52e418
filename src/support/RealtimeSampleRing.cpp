/*
 * Moves float samples from one producer thread to one consumer thread through a power-of-two
 * buffer, without locks. Two running totals carry the state: write() advances written_ and read()
 * advances read_, each with a release store after its memcpy that the other side loads with
 * acquire. The flag wantsWake_ limits eventfd traffic: acknowledge() arms it, and the next write
 * that stores something disarms it and signals.
 */
#include "support/RealtimeSampleRing.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace murmly {

// Rounding up lets a mask replace the modulo: 1000 becomes 1024 with mask 1023. mask_ reads
// buffer_.size(), so buffer_ must stay declared before it.
RealtimeSampleRing::RealtimeSampleRing(std::size_t capacity)
    : buffer_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(buffer_.size() - 1) {
  eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "sample ring: eventfd failed");
}

RealtimeSampleRing::~RealtimeSampleRing() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

std::size_t RealtimeSampleRing::write(std::span<const float> samples) noexcept {
  const std::uint64_t head = written_.load(std::memory_order_relaxed);
  const std::uint64_t tail = read_.load(std::memory_order_acquire);
  // The totals are not wrapped, so their difference is the fill level. With capacity 8, head 14
  // and tail 9, room is 3 and start is 6: of five samples, two go to slots 6 and 7, one to slot 0,
  // and two are dropped.
  const std::size_t room = capacity() - static_cast<std::size_t>(head - tail);
  const std::size_t count = std::min(room, samples.size());
  const std::size_t start = static_cast<std::size_t>(head) & mask_;
  const std::size_t first = std::min(count, capacity() - start);
  if (first > 0) std::memcpy(buffer_.data() + start, samples.data(), first * sizeof(float));
  if (count > first) std::memcpy(buffer_.data(), samples.data() + first, (count - first) * sizeof(float));
  written_.store(head + count, std::memory_order_release);
  if (count < samples.size()) dropped_.fetch_add(samples.size() - count, std::memory_order_relaxed);
  if (count > 0 && wantsWake_.exchange(false, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto result = ::write(eventFd_, &one, sizeof one);
  }
  return count;
}

std::size_t RealtimeSampleRing::read(std::span<float> out) noexcept {
  const std::uint64_t tail = read_.load(std::memory_order_relaxed);
  const std::uint64_t head = written_.load(std::memory_order_acquire);
  const std::size_t count = std::min(static_cast<std::size_t>(head - tail), out.size());
  const std::size_t start = static_cast<std::size_t>(tail) & mask_;
  const std::size_t first = std::min(count, capacity() - start);
  if (first > 0) std::memcpy(out.data(), buffer_.data() + start, first * sizeof(float));
  if (count > first) std::memcpy(out.data() + first, buffer_.data(), (count - first) * sizeof(float));
  // Frees the slots only after the copy; stored earlier, write() could overwrite samples still
  // being read.
  read_.store(tail + count, std::memory_order_release);
  return count;
}

std::size_t RealtimeSampleRing::available() const noexcept {
  return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

void RealtimeSampleRing::acknowledge() noexcept {
  std::uint64_t value = 0;
  [[maybe_unused]] const auto result = ::read(eventFd_, &value, sizeof value);
  // From here on the next write wakes again. The exchange orders this after a producer that
  // skipped its wake-up, so the drain that follows sees that producer's samples.
  wantsWake_.exchange(true, std::memory_order_acq_rel);
}

}  // namespace murmly
