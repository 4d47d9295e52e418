/*
 * Pins down the texts, numeric codes and equality of the pipeline's error type. A table gives one
 * row per error and a loop compares every accessor with it; two further tests cover an error that
 * has been thrown and caught as an exception pointer, and comparison between errors.
 */
#include "pipeline/MurmlyError.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace murmly {
namespace {

// One error with what it must report. The log description keeps the detail text, while the
// user-facing text drops it for all rows but the generic one.
struct ErrorCase {
  MurmlyError error;
  long code;
  std::string logDescription;
  std::string userFacingText;
};

// Codes run from 0 in row order. Some errors share a user-facing text, such as codes 3 and 4, so
// only the code and the log description tell them apart.
const ErrorCase kErrorCases[] = {
    {MurmlyError::generic("Audio capture failed to start: busy"), 0,
     "generic(\"Audio capture failed to start: busy\")", "Audio capture failed to start: busy"},
    {MurmlyError::speechModelUnavailable("missing encoder"), 1, "speechModelUnavailable(\"missing encoder\")",
     "The speech model could not be loaded"},
    {MurmlyError::transcriptionFailed("decoder crashed"), 2, "transcriptionFailed(\"decoder crashed\")",
     "Transcription failed"},
    {MurmlyError::accessibilityNotGranted(), 3, "accessibilityNotGranted", "Accessibility permission needed"},
    {MurmlyError::accessibilityRevoked(), 4, "accessibilityRevoked", "Accessibility permission needed"},
    {MurmlyError::eventTapCreationFailed(), 5, "eventTapCreationFailed", "The Trigger Key stopped working"},
    {MurmlyError::eventTapUnhealthy(), 6, "eventTapUnhealthy", "The Trigger Key stopped working"},
    {MurmlyError::microphoneDenied(), 7, "microphoneDenied", "Microphone access denied"},
    {MurmlyError::speechModelNotReady(), 8, "speechModelNotReady", "Speech model not downloaded"},
};

TEST(MurmlyErrorTest, EachCaseHasItsTextsAndTheGenericDescriptionWithItsCode) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.logDescription);
    EXPECT_EQ(c.error.logDescription(), c.logDescription);
    EXPECT_EQ(c.error.userFacingText(), c.userFacingText);
    EXPECT_EQ(c.error.code(), c.code);
    // No text of its own: the description names only the domain and the case's code, never the
    // detail text.
    EXPECT_EQ(c.error.errorDescription(), std::nullopt);
    // The code is the only part that varies: a failed transcription, code 2, ends in "error 2.)".
    EXPECT_EQ(c.error.localizedDescription(), "The operation couldn\u2019t be completed. (Murmly.MurmlyError error " +
                                                  std::to_string(c.code) + ".)");
  }
}

// Once caught by catch-all, the static type is gone; the free functions must recover the same
// texts from the exception pointer alone.
TEST(MurmlyErrorTest, ThrownErrorKeepsTheGenericDescription) {
  std::exception_ptr thrown;
  try {
    throw MurmlyError::transcriptionFailed("engine said no");
  } catch (...) {
    // The pointer keeps the exception alive after the handler ends.
    thrown = std::current_exception();
  }
  EXPECT_EQ(localizedDescription(thrown), "The operation couldn\u2019t be completed. (Murmly.MurmlyError error 2.)");
  EXPECT_EQ(errorDescription(thrown), std::nullopt);
}

TEST(MurmlyErrorTest, EqualOnlyForTheSameCaseAndText) {
  EXPECT_EQ(MurmlyError::generic("a"), MurmlyError::generic("a"));
  EXPECT_NE(MurmlyError::generic("a"), MurmlyError::generic("b"));
  EXPECT_NE(MurmlyError::generic("a"), MurmlyError::transcriptionFailed("a"));
  // Both carry the same text, so a comparison of details alone would wrongly call them equal.
  EXPECT_NE(MurmlyError::speechModelUnavailable("a"), MurmlyError::transcriptionFailed("a"));
  EXPECT_EQ(MurmlyError::microphoneDenied(), MurmlyError::microphoneDenied());
  // These two show the user the same words but remain different errors.
  EXPECT_NE(MurmlyError::accessibilityNotGranted(), MurmlyError::accessibilityRevoked());
}

}  // namespace
}  // namespace murmly
