#include "pipeline/StubTextInserter.h"

namespace murmly {

Task<bool> StubTextInserter::insert(std::string /*text*/) { co_return false; }

}  // namespace murmly
