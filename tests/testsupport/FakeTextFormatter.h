#pragma once

#include <string>
#include <vector>

#include "testsupport/ScriptedCalls.h"
#include "formatting/contract/TextFormatting.h"
#include "pipeline/RawTranscript.h"

namespace murmly::testing {

// A formatter whose deadline and results the test scripts. It records the transcript of every
// format call and counts the deadline queries.
class FakeTextFormatter final : public TextFormatting {
 public:
  Duration deadlineAnswer = milliseconds(800);
  ScriptedCalls<FormattingResult> results{FormattingResult{"Hello world.", {}, false}};
  std::size_t deadlineQueries = 0;
  std::vector<RawTranscript> formatted;

  Task<Duration> deadline() override {
    ++deadlineQueries;
    co_return deadlineAnswer;
  }
  Task<FormattingResult> format(const RawTranscript& transcript) override {
    formatted.push_back(transcript);
    co_return co_await results.call();
  }
};

}  // namespace murmly::testing
