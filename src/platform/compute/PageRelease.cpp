/*
 * Gives the memory behind a byte range back to the kernel with madvise, whole pages only; the
 * result is ignored, as the call is just a hint.
 */
#include "platform/compute/PageRelease.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace murmly {

void releaseWholePages(const void* data, std::size_t bytes, PageRelease how) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Start rounds up, end rounds down. With 4096-byte pages, 10000 bytes at address 5000 become
  // [8192, 12288), one page. A range without a whole page gives end <= begin.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin,
                  how == PageRelease::drop ? MADV_DONTNEED : MADV_PAGEOUT);
}

}  // namespace murmly
