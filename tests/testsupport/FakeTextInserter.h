#pragma once

#include <string>
#include <vector>

#include "testsupport/ScriptedCalls.h"
#include "pipeline/TextInserting.h"

namespace murmly::testing {

// An inserter whose answers the test scripts; it records every text it was handed.
class FakeTextInserter final : public TextInserting {
 public:
  ScriptedCalls<bool> answers{true};
  std::vector<std::string> texts;

  Task<bool> insert(std::string text) override {
    texts.push_back(std::move(text));
    co_return co_await answers.call();
  }
};

}  // namespace murmly::testing
