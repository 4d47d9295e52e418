#pragma once

#include <string>

namespace murmly {

// `value` with exactly `digits` decimals and a full stop as the decimal separator, whatever
// locale the process runs in (the printf family follows LC_NUMERIC, which Qt sets from the
// user's environment). Rounds like "%.Nf".
std::string fixedDecimal(double value, int digits);

}  // namespace murmly
