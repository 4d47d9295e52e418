/*
 * Checks what happens to a text while Secure Input keeps it from being inserted: the handler
 * copies it to the pasteboard, logs that and tells the user to paste. The gate supplies whether
 * Secure Input is active and who holds it, and the name may be missing even while it is active.
 * The notification promises that the text is on the clipboard, so it depends on the copy having
 * worked.
 */
#include "insertion/SecureInputDegradedPathHandler.h"

#include <gtest/gtest.h>

#include "insertion/SecureInputGate.h"
#include "support/CapturingLogSink.h"
#include "testsupport/FakeInsertionAdapters.h"
#include "testsupport/FakePasteboard.h"

namespace murmly {
namespace {

using testing::FakeDegradedPathNotifier;
using testing::FakePasteboard;
using testing::FakeSecureInputChecker;

TEST(SecureInputGateTest, AsksItsCheckerForTheStateAndTheHolder) {
  FakeSecureInputChecker checker;
  SecureInputGate gate(checker);
  EXPECT_FALSE(gate.isActive());
  EXPECT_EQ(gate.holderName(), std::nullopt);
  // The same gate object must give the new answer, so it may not remember the earlier one.
  checker.set(true, "Terminal");
  EXPECT_TRUE(gate.isActive());
  EXPECT_EQ(gate.holderName(), "Terminal");
  checker.set(true, std::nullopt);  // a process identifier whose process has ended
  EXPECT_EQ(gate.holderName(), std::nullopt);
}

// The handler gets references to fakes that are declared, and so built, before it. The log capture
// is in place before a test body runs.
class SecureInputDegradedPathHandlerTest : public ::testing::Test {
 protected:
  FakePasteboard pasteboard_;
  FakeDegradedPathNotifier notifier_;
  SecureInputDegradedPathHandler handler_{pasteboard_, notifier_};
  ScopedLogCapture log_;
};

TEST_F(SecureInputDegradedPathHandlerTest, NamedHolderIsInTheLogLineAndTheNotification) {
  // Something is on the clipboard beforehand, to show that the handler replaces it.
  pasteboard_.copyText("the user's own clipboard");
  handler_.handle("dictated words", "Terminal");

  // Only the text, as plain text: no session marker, nothing to restore it later.
  ASSERT_EQ(pasteboard_.items().size(), 1U);
  // One type only: a marker would appear as a second entry beside the text.
  EXPECT_EQ(pasteboard_.items()[0].typedData.size(), 1U);
  EXPECT_EQ(pasteboard_.plainText(), "dictated words");
  EXPECT_TRUE(log_.contains(LogLevel::info,
                            "Insertion degraded: Secure Input held by Terminal; text copied to clipboard"));
  ASSERT_EQ(notifier_.notifications().size(), 1U);
  EXPECT_EQ(notifier_.notifications()[0].first, "Murmly");
  EXPECT_EQ(notifier_.notifications()[0].second,
            "Terminal is using Secure Input — your text is on the clipboard, press ⌘V");
}

TEST_F(SecureInputDegradedPathHandlerTest, UnresolvedHolderUsesTheTextsWithoutAName) {
  // Without a name both the log line and the notification switch to a wording of their own, rather
  // than leaving a gap where the name would be.
  handler_.handle("dictated words", std::nullopt);
  EXPECT_EQ(pasteboard_.plainText(), "dictated words");
  EXPECT_TRUE(log_.contains(LogLevel::info,
                            "Insertion degraded: Secure Input active (holder unresolved); text copied to clipboard"));
  ASSERT_EQ(notifier_.notifications().size(), 1U);
  EXPECT_EQ(notifier_.notifications()[0].second, "Secure Input is active — your text is on the clipboard, press ⌘V");
}

TEST_F(SecureInputDegradedPathHandlerTest, RefusedClipboardIsLoggedAndNotClaimedAsCopied) {
  // With the copy refused, a notification would send the user to paste whatever was on the
  // clipboard before. So the handler logs an error and stays silent towards the user.
  pasteboard_.failWrites(true);
  handler_.handle("dictated words", "Terminal");
  EXPECT_TRUE(log_.containsFragment(LogLevel::error, "the clipboard could not be written"));
  EXPECT_FALSE(log_.containsFragment(LogLevel::info, "text copied to clipboard"));
  EXPECT_TRUE(notifier_.notifications().empty());
}

}  // namespace
}  // namespace murmly
