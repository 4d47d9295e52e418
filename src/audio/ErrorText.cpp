/*
 * Chooses the wording by the error's dynamic type, MurmlyError first, and falls back to
 * logDescription() when that error has no text.
 */
#include "audio/ErrorText.h"

#include "pipeline/MurmlyError.h"

namespace murmly {

std::string errorText(const std::exception& error) {
  if (const auto* murmly = dynamic_cast<const MurmlyError*>(&error)) {
    return murmly->hasText() ? murmly->text() : murmly->logDescription();
  }
  if (const auto* described = dynamic_cast<const Error*>(&error)) return described->localizedDescription();
  return error.what();
}

}  // namespace murmly
