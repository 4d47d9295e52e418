/*
 * Drives the accessibility and secure-input monitors through virtual time: a test changes a fake
 * source, advances the ManualExecutor, and checks the callbacks and log lines that follow. Both
 * monitors poll, so a change shows only once the clock reaches the next poll. Each onChange is set
 * before start(), because start() itself delivers the first reading.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeKeyboard.h"
#include "trigger/AccessibilityPermissionMonitor.h"
#include "trigger/SecureInputMonitor.h"

namespace murmly {
namespace {

// Both answers are read from the fields at the moment of the call, so a test changes them directly
// and the next poll sees the new values.
class ScriptedSecureInput final : public SecureInputSource {
 public:
  bool active = false;
  std::optional<std::string> holder;
  bool isActive() const override { return active; }
  std::optional<std::string> holderName() const override { return holder; }
};

// The monitors are locals of the tests, so they are destroyed before the executor and keyboard
// they were built on.
class MonitorsTest : public ::testing::Test {
 protected:
  ScopedLogCapture logs_;
  ManualExecutor main_;
  testing::FakeKeyboard keyboard_;
};

TEST_F(MonitorsTest, TheAccessibilityMonitorReportsChangesAndPollsFasterWhileUntrusted) {
  keyboard_.trusted = false;
  AccessibilityPermissionMonitor monitor(main_, keyboard_);
  std::vector<bool> reports;
  monitor.onChange = [&](bool trusted) { reports.push_back(trusted); };

  monitor.start();
  // A second start() must change nothing; if it took another reading as new, the list would be
  // {false, false}.
  monitor.start();
  EXPECT_EQ(reports, std::vector<bool>{false}) << "the first reading at once, once";
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Accessibility trusted at launch: false"));
  EXPECT_EQ(monitor.pollInterval(), seconds(1.0));

  main_.advanceBy(seconds(3.0));
  EXPECT_EQ(reports.size(), 1u) << "no change, no report";
  keyboard_.trusted = true;
  main_.advanceBy(seconds(1.0));
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Accessibility granted"));
  EXPECT_EQ(monitor.pollInterval(), seconds(5.0));

  keyboard_.trusted = false;
  // The last poll was the one that saw the grant, and the interval is now five seconds, so 4.9
  // seconds leave the revocation unseen and the next 0.1 brings the poll.
  main_.advanceBy(seconds(4.9));
  EXPECT_EQ(reports.size(), 2u) << "polled every five seconds while trusted";
  main_.advanceBy(seconds(0.1));
  EXPECT_EQ(reports, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Accessibility REVOKED"));
  EXPECT_EQ(monitor.pollInterval(), seconds(1.0));

  monitor.stop();
  main_.advanceBy(seconds(10.0));
  EXPECT_EQ(reports.size(), 3u);
  // The last report before stop() was also false, so the fourth entry shows that a restart does
  // not compare with the earlier run.
  monitor.start();
  EXPECT_EQ(reports, (std::vector<bool>{false, true, false, false})) << "a restart reports again";
}

TEST_F(MonitorsTest, OpeningTheSettingsTriesEachProgramUntilOneStarts) {
  std::vector<std::string> tried;
  AccessibilityPermissionMonitor::openSettingsPane([&](const std::vector<std::string>& command) {
    tried.push_back(command.front());
    // True on the second call, when two programs are in the list, which must end the search before
    // the third.
    return tried.size() == 2;
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"gnome-control-center", "systemsettings"}));
  EXPECT_TRUE(logs_.records().empty());

  tried.clear();
  AccessibilityPermissionMonitor::openSettingsPane([&](const std::vector<std::string>& command) {
    tried.push_back(command.front());
    return false;
  });
  EXPECT_EQ(tried.size(), 3u);
  EXPECT_TRUE(logs_.contains(LogLevel::error, "Could not open the Accessibility settings pane by any known URL form"));

  // A program that cannot be started has to come back as false, since that is what moves the
  // search on to the next one.
  EXPECT_FALSE(AccessibilityPermissionMonitor::defaultOpener()({"/nonexistent/murmly-settings"}));
}

TEST_F(MonitorsTest, TheSecureInputMonitorReportsEachChangeWithItsHolder) {
  ScriptedSecureInput source;
  SecureInputMonitor monitor(main_, source);
  std::vector<std::pair<bool, std::optional<std::string>>> reports;
  monitor.onChange = [&](bool active, const std::optional<std::string>& holder) { reports.emplace_back(active, holder); };

  monitor.start();
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Secure Input OFF"));
  source.active = true;
  source.holder = "Terminal";
  main_.advanceBy(seconds(1.0));
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Secure Input ON (holder: Terminal) — Enter lock will not arm"));
  // The source is off for half a second between two polls one second apart. The next poll reads
  // the same state and holder as the last, so nothing is reported.
  source.active = false;
  main_.advanceBy(seconds(0.5));
  source.active = true;
  main_.advanceBy(seconds(0.5));
  EXPECT_EQ(reports.size(), 2u) << "off and on again between two polls is not seen";

  // Input stays active while the holder is lost, so the restart reports true with no name and the
  // log says "unresolved".
  source.holder.reset();
  monitor.stop();
  monitor.start();
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Secure Input ON (holder: unresolved) — Enter lock will not arm"));
  using Report = std::pair<bool, std::optional<std::string>>;
  EXPECT_EQ(reports, (std::vector<Report>{{false, std::nullopt}, {true, "Terminal"}, {true, std::nullopt}}));
  EXPECT_FALSE(NoSecureInput().isActive());
}

}  // namespace
}  // namespace murmly
