#pragma once

#include <gtest/gtest.h>

#include <string>

namespace murmly {

// Names a parameterised test after its case's `name` field, so runs and failures read
// "Table/UnknownAfterHelp" instead of the case's bytes. Names must be letters, digits and "_".
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
    return std::string(param.param.name);
  }
};

}  // namespace murmly
