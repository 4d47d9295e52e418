/*
 * Exercises the sample ring first on one thread, with numbers small enough to follow by hand, then
 * between two threads. In the second test samples pass from the producer's block through the ring
 * into a vector that only the consumer queue touches while its descriptor source is active. The
 * test thread reads that vector after cancelling the source on the queue.
 */
#include "support/RealtimeSampleRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/ManualExecutor.h"
#include "support/RunLoop.h"
#include "support/SerialQueue.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeSampleRingTest, WrapsAroundCountsWhatDidNotFitAndKeepsPartialChunks) {
  RealtimeSampleRing ring(6);  // rounded up to 8
  EXPECT_EQ(ring.capacity(), 8u);
  const std::vector<float> five{1, 2, 3, 4, 5};
  EXPECT_EQ(ring.write(five), 5u);
  std::vector<float> out(3);
  EXPECT_EQ(ring.read(out), 3u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ring.write(five), 5u) << "wraps past the end";
  EXPECT_EQ(ring.write(five), 1u) << "full: the rest is dropped";
  EXPECT_EQ(ring.droppedSampleCount(), 4u);
  std::vector<std::vector<float>> chunks;
  // The eight samples held are 4 5 1 2 3 4 5 1: two chunks of three go out, and 5 and 1 stay
  // behind.
  EXPECT_EQ(ring.readChunks(3, [&](std::vector<float> c) { chunks.push_back(std::move(c)); }), 2u);
  EXPECT_EQ(chunks, (std::vector<std::vector<float>>{{4, 5, 1}, {2, 3, 4}}));
  EXPECT_EQ(ring.available(), 2u) << "a partial chunk waits";
  EXPECT_EQ(ring.write(std::span<const float>()), 0u);
}

// A producer thread stands in for the audio callback; the consumer sleeps in a run loop on the
// ring's descriptor and must receive every sample, in order, without a lost wake-up.
TEST(RealtimeSampleRingTest, AConsumerWokenByTheDescriptorGetsEverySampleInOrder) {
  // A float holds whole numbers up to 2^24 exactly, so each sample can carry its own index and be
  // compared with ==.
  constexpr int kSamples = 200'000;
  RealtimeSampleRing ring(4096);
  SerialQueue consumer("test.ring", QueuePriority::userInitiated);
  std::vector<float> received;
  received.reserve(kSamples);
  std::promise<void> all;
  DescriptorSource source;
  auto drain = [&] {
    // Acknowledging comes before reading, so that samples written after the last empty read can
    // signal again; the other order could wipe out their notification.
    ring.acknowledge();
    float buffer[512];
    while (const std::size_t n = ring.read(buffer)) received.insert(received.end(), buffer, buffer + n);
    if (received.size() == kSamples) all.set_value();
  };
  consumer.postAndWait([&] {
    source = consumer.runLoop().addDescriptorSource(ring.notificationDescriptor(), DescriptorEvents::readable,
                                                    [&](DescriptorEvents) { drain(); });
  });
  std::thread producer([&] {
    float block[160];
    int next = 0;
    while (next < kSamples) {
      int n = 0;
      for (; n < 160 && next + n < kSamples; ++n) block[n] = static_cast<float>(next + n);
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(n)) {  // the test retries what a real callback drops
        written += ring.write(std::span<const float>(block + written, static_cast<std::size_t>(n) - written));
        if (written < static_cast<std::size_t>(n)) std::this_thread::yield();
      }
      next += n;
    }
  });
  EXPECT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  producer.join();
  // Cancelling on the queue's own thread means no drain is still running when this returns, so
  // received can be read without a lock.
  consumer.postAndWait([&] { source.cancel(); });
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    if (received[static_cast<std::size_t>(i)] != static_cast<float>(i)) {
      FAIL() << "sample " << i << " is " << received[static_cast<std::size_t>(i)];
    }
  }
}

}  // namespace
}  // namespace murmly
