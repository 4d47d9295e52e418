/*
 * Gives each status symbol its dotted text name, such as "mic.fill" for micFill.
 */
#include "platform/statusitem/StatusItem.h"

namespace murmly {

std::string toString(StatusSymbol symbol) {
  switch (symbol) {
    case StatusSymbol::mic:
      return "mic";
    case StatusSymbol::micFill:
      return "mic.fill";
    case StatusSymbol::waveform:
      return "waveform";
    case StatusSymbol::exclamationmarkTriangle:
      return "exclamationmark.triangle";
    case StatusSymbol::micSlash:
      return "mic.slash";
    case StatusSymbol::waveformSlash:
      return "waveform.slash";
    case StatusSymbol::clock:
      return "clock";
  }
  // Reached only by a value that is none of the named symbols; the result is then empty.
  return {};
}

}  // namespace murmly
