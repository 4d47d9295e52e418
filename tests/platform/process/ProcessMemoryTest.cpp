/*
 * Checks process memory figures in two ways: fixed status texts go through the parser with exact
 * results, and the running process is sampled before and after it fills a large block. Sizes in
 * the status text are in kB, those in a sample in bytes.
 */
#include "platform/process/ProcessMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace murmly {
namespace {

TEST(ProcessMemoryTest, ReadsAnonymousPlusSwapAndResidentFromTheStatusText) {
  const char* status =
      "Name:\tmurmly\nVmPeak:\t  900000 kB\nVmHWM:\t  500000 kB\nVmRSS:\t  400000 kB\n"
      "RssAnon:\t  300000 kB\nRssFile:\t   90000 kB\nVmSwap:\t    1000 kB\n";
  EXPECT_EQ(parseProcessStatus(status), (ProcessMemorySample{301000LL * 1024, 400000LL * 1024}));
}

TEST(ProcessMemoryTest, MissingOrMalformedFiguresGiveMinusOne) {
  // A missing swap line counts as zero, but one unusable resident or anonymous figure voids both
  // fields, even when the other is well formed.
  struct Case {
    const char* name;
    const char* status;
    ProcessMemorySample expected;
  } cases[] = {
      {"no swap line", "VmRSS:\t 8 kB\nRssAnon:\t 4 kB\n", {4096, 8192}},
      {"no anonymous line", "VmRSS:\t 8 kB\n", {}},
      {"a name that only starts alike", "VmRSSX:\t 8 kB\nRssAnon:\t 4 kB\n", {}},
      {"not a number", "VmRSS:\t lots kB\nRssAnon:\t 4 kB\n", {}},
      {"another unit", "VmRSS:\t 8 MB\nRssAnon:\t 4 kB\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseProcessStatus(c.status), c.expected);
  }
}

TEST(ProcessMemoryTest, TheProcessSeesMemoryItTouches) {
  const ProcessMemorySample before = sampleProcessMemory();
  ASSERT_GT(before.resident, 0);
  ASSERT_GE(before.footprint, 0);
  constexpr std::size_t kSize = 64u << 20;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  const ProcessMemorySample after = sampleProcessMemory();
  // Half the block is enough, which leaves room for other memory the process gives back between
  // the samples.
  EXPECT_GE(after.footprint - before.footprint, static_cast<std::int64_t>(kSize / 2));
  EXPECT_GE(after.resident - before.resident, static_cast<std::int64_t>(kSize / 2));
  // Reading after the second sample keeps the block in use until then.
  volatile char keep = block[kSize - 1];
  (void)keep;
}

}  // namespace
}  // namespace murmly
