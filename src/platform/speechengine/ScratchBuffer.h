#pragma once

#include <cstddef>
#include <vector>

namespace murmly {

// A tensor's storage reused from call to call: grown (and only then filled) when it is too small,
// never shrunk. For buffers that are written whole before they are read; the caller keeps one
// per thread (thread_local), so calls on different threads never share one.
inline float* reuseScratch(std::vector<float>& buffer, std::size_t floats) {
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

}  // namespace murmly
