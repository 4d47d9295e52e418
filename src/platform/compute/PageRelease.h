#pragma once

#include <cstddef>

namespace murmly {

// How the pages of a weight that has been copied into another layout are handed back.
enum class PageRelease {
  // Dropped from the mapping (read-only file mappings only: a later read faults them back in from
  // the file).
  drop,
  // Reclaimed without being discarded, so it is safe on any memory.
  pageOut,
};

// Hands back the whole pages inside [data, data + bytes); partial pages at either end are kept.
void releaseWholePages(const void* data, std::size_t bytes, PageRelease how);

}  // namespace murmly
