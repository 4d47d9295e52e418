#pragma once

#include "pipeline/TextInserting.h"

namespace murmly {

// An inserter that inserts nothing and says so.
class StubTextInserter final : public TextInserting {
 public:
  Task<bool> insert(std::string text) override;
};

}  // namespace murmly
