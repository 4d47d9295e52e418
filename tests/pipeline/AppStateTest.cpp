/*
 * Checks the phase state machine and the observable fields around it: which moves are accepted,
 * what a refused move leaves untouched, and in what order subscribers hear of a change. A test
 * usually reaches its starting phase through transition(), attaches subscribers that fill a local
 * list or counter, takes one more step and compares the record. Subscribing delivers the current
 * value at once, so that record is either cleared first or the extra delivery is counted in. The
 * executor handed to the state is never run here, so deliveries must arrive within the call that
 * causes them.
 */
#include "pipeline/AppState.h"

#include "support/ManualExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace murmly {
namespace {

using Phase = AppState::Phase;

// Puts the state into `phase` through legal moves only.
void driveTo(AppState& state, const Phase& phase) {
  // Expects a state that is still idle, which is why idle needs no move. Processing and inserting
  // cannot be entered from idle, so they are reached by way of recording. A failed ASSERT returns
  // from this helper only; the calling test carries on.
  switch (phase.kind()) {
    case Phase::Kind::idle:
      break;
    case Phase::Kind::recording:
      ASSERT_TRUE(state.transition(phase));
      break;
    case Phase::Kind::processing:
      ASSERT_TRUE(state.transition(Phase::recording(false)));
      ASSERT_TRUE(state.transition(Phase::processing()));
      break;
    case Phase::Kind::inserting:
      ASSERT_TRUE(state.transition(Phase::recording(false)));
      ASSERT_TRUE(state.transition(Phase::processing()));
      ASSERT_TRUE(state.transition(Phase::inserting()));
      break;
    case Phase::Kind::error:
      ASSERT_TRUE(state.transition(phase));
      break;
  }
  // Compares the payload too, so a lost hands-free flag or a different error is caught here.
  ASSERT_EQ(state.phase(), phase);
}

class AppStateTest : public ::testing::Test {
 protected:
  // Must stay above state_, which is constructed with a reference to it; members are built in
  // declaration order.
  ManualExecutor main_;
  AppState state_{main_};
};

TEST_F(AppStateTest, StartsAtTheInitialValues) {
  EXPECT_EQ(state_.phase(), Phase::idle());
  EXPECT_EQ(state_.lastFormattedText.get(), std::nullopt);
  EXPECT_EQ(state_.lastRawTranscript.get(), std::nullopt);
  EXPECT_FALSE(state_.isSecureInputActive.get());
  EXPECT_EQ(state_.secureInputHolderName.get(), std::nullopt);
  EXPECT_EQ(state_.notice.get(), std::nullopt);
  EXPECT_EQ(state_.micLevel.get(), 0.0F);
  EXPECT_EQ(state_.asrReadiness.get(), ASRReadiness::unknown());
  // The active model already has an identifier while nothing is installed, so the inventory is an
  // empty list plus that identifier.
  EXPECT_EQ(state_.modelAvailability(), ModelAvailability::absent());
  EXPECT_EQ(state_.activeModel(), SpeechModelID{"parakeet-v3-int8"});
  EXPECT_EQ(state_.modelInventory(), (ModelInventory{{}, SpeechModelID{"parakeet-v3-int8"}}));
}

// Every pair of the six phase shapes, as the legal-move table gives them.
TEST(AppStateTransitionTest, AllThirtySixPairsFollowTheTable) {
  // The error row starts from oldError and the error column asks for newError. With equal errors,
  // error -> error would pass even if the old one stayed in place.
  const MurmlyError oldError = MurmlyError::microphoneDenied();
  const MurmlyError newError = MurmlyError::transcriptionFailed("new");
  const std::vector<std::pair<std::string, Phase>> shapes{
      {"idle", Phase::idle()},
      {"recording", Phase::recording(false)},
      {"recording hands-free", Phase::recording(true)},
      {"processing", Phase::processing()},
      {"inserting", Phase::inserting()},
  };
  struct Row {
    std::string from;
    Phase current;
    // Columns: idle, recording, recording hands-free, processing, inserting, error.
    std::vector<bool> legal;
  };
  // Rows are the current phase and columns the requested one. For example, recording may turn
  // hands-free (third cell true), but hands-free may not turn back (second cell of its row false).
  // Error is the only phase that may be followed by its own kind.
  const std::vector<Row> table{
      {"idle", Phase::idle(), {false, true, true, false, false, true}},
      {"recording", Phase::recording(false), {true, false, true, true, false, true}},
      {"recording hands-free", Phase::recording(true), {true, false, false, true, false, true}},
      {"processing", Phase::processing(), {true, false, false, false, true, true}},
      {"inserting", Phase::inserting(), {true, false, false, false, false, true}},
      {"error", Phase::error(oldError), {true, false, false, false, false, true}},
  };
  std::vector<std::pair<std::string, Phase>> columns = shapes;
  columns.emplace_back("error", Phase::error(newError));

  for (const auto& row : table) {
    for (std::size_t column = 0; column < columns.size(); ++column) {
      const auto& [to, requested] = columns[column];
      SCOPED_TRACE(row.from + " -> " + to);
      ManualExecutor main;
      AppState state(main);
      driveTo(state, row.current);
      // Set only after driveTo, because a route through recording resets the level on leaving it.
      // A value other than zero makes a reset visible below.
      state.micLevel = 0.5F;
      std::vector<std::pair<Phase, Phase>> refused;
      state.illegalTransitionHandler = [&](const Phase& current, const Phase& wanted) {
        refused.emplace_back(current, wanted);
      };
      int published = 0;
      auto subscription = state.subscribePhase([&](const Phase&) { ++published; });
      // Drops the delivery made on subscribing, so that only the move under test is counted.
      published = 0;

      const bool legal = row.legal[column];
      EXPECT_EQ(state.transition(requested), legal);
      // Takes the starting phase as an argument, so it can be asked after the state has already
      // moved.
      EXPECT_EQ(AppState::isLegalTransition(row.current, requested), legal);
      if (legal) {
        EXPECT_EQ(state.phase(), requested);
        EXPECT_EQ(published, 1);
        EXPECT_TRUE(refused.empty());
        // Switching to hands-free is still recording and keeps 0.5, while recording -> processing
        // must give 0. A move such as idle -> recording leaves the level alone as well.
        const bool leftRecording = row.current.isRecording() && !requested.isRecording();
        EXPECT_EQ(state.micLevel.get(), leftRecording ? 0.0F : 0.5F);
      } else {
        EXPECT_EQ(state.phase(), row.current);
        EXPECT_EQ(published, 0);
        ASSERT_EQ(refused.size(), 1U);
        EXPECT_EQ(refused[0].first, row.current);
        EXPECT_EQ(refused[0].second, requested);
        EXPECT_EQ(state.micLevel.get(), 0.5F);
      }
    }
  }
}

TEST_F(AppStateTest, RefusedTransitionNotifiesNobody) {
  // Read before subscribing, so the last check also shows that subscribing itself does not advance
  // the counter.
  std::uint64_t changes = state_.objectWillChange().get();
  int phaseDeliveries = 0;
  auto subscription = state_.subscribePhase([&](const Phase&) { ++phaseDeliveries; });
  EXPECT_FALSE(state_.transition(Phase::idle()));
  EXPECT_EQ(phaseDeliveries, 1);  // only the delivery on subscribe
  EXPECT_EQ(state_.objectWillChange().get(), changes);
}

TEST_F(AppStateTest, ErrorReplacesErrorAndErrorLeavesOnlyToIdle) {
  ASSERT_TRUE(state_.transition(Phase::error(MurmlyError::microphoneDenied())));
  EXPECT_TRUE(state_.transition(Phase::error(MurmlyError::eventTapUnhealthy())));
  EXPECT_EQ(state_.phase().murmlyError(), MurmlyError::eventTapUnhealthy());
  // Recording cannot start straight from an error; the state has to pass through idle first, as
  // the next two moves do.
  EXPECT_FALSE(state_.transition(Phase::recording(false)));
  EXPECT_TRUE(state_.transition(Phase::idle()));
  EXPECT_TRUE(state_.transition(Phase::recording(false)));
}

TEST_F(AppStateTest, LevelIsZeroedOnlyAfterTheLeavingPhaseWasPublished) {
  ASSERT_TRUE(state_.transition(Phase::recording(false)));
  state_.micLevel = 0.7F;
  std::vector<std::string> events;
  auto phaseSubscription = state_.subscribePhase([&](const Phase& phase) {
    // Published before stored: the field still holds the old phase here.
    events.push_back("phase " + phase.logDescription() + " while " + state_.phase().logDescription() +
                     ", level " + std::to_string(state_.micLevel.get()));
  });
  auto levelSubscription =
      state_.micLevel.subscribe([&](float level) { events.push_back("level " + std::to_string(level)); });
  // Both subscriptions have just delivered their current values; without this the list would start
  // with two extra events.
  events.clear();

  ASSERT_TRUE(state_.transition(Phase::processing()));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "phase processing while recording(handsFree: false), level 0.700000",
                        "level 0.000000",
                    }));
}

// A subscriber that moves on while it hears of a phase must be judged against that phase, not
// against the one still stored.
TEST_F(AppStateTest, TransitionRequestedDuringADeliveryIsJudgedAgainstTheDeliveredPhase) {
  ASSERT_TRUE(state_.transition(Phase::recording(false)));
  // The expected order, true before false, also fixes when deliveries happen. The answer for
  // inserting is stored before the subscriber hears of inserting, so that delivery has to wait
  // until the processing callback has returned. A nested delivery would store the refusal first
  // and give false, true.
  std::vector<bool> answers;
  auto subscription = state_.subscribePhase([&](const Phase& phase) {
    if (phase == Phase::processing()) answers.push_back(state_.transition(Phase::inserting()));
    if (phase == Phase::inserting()) answers.push_back(state_.transition(Phase::recording(true)));
  });
  ASSERT_TRUE(state_.transition(Phase::processing()));
  // processing -> inserting is legal; inserting -> recording is not.
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  // The outer move to processing must not overwrite the later phase when it finishes.
  EXPECT_EQ(state_.phase(), Phase::inserting());
  EXPECT_FALSE(state_.transition(Phase::processing()));
}

TEST_F(AppStateTest, GoingHandsFreeKeepsTheLevel) {
  ASSERT_TRUE(state_.transition(Phase::recording(false)));
  state_.micLevel = 0.4F;
  int levelDeliveries = 0;
  auto subscription = state_.micLevel.subscribe([&](float) { ++levelDeliveries; });
  ASSERT_TRUE(state_.transition(Phase::recording(true)));
  EXPECT_EQ(state_.micLevel.get(), 0.4F);
  // The one delivery comes from subscribing; a reset to zero would have added a second.
  EXPECT_EQ(levelDeliveries, 1);
}

TEST_F(AppStateTest, EqualSnapshotStillNotifiesAllThreeFieldsInOrder) {
  ModelInventory inventory{{{SpeechModelID{"parakeet-v3-int8"}, ModelInventory::InstallationState::installed()}},
                           SpeechModelID{"parakeet-v3-int8"}};
  const auto snapshot = ModelStoreSnapshot::of(inventory);
  // The first application brings the fields to the snapshot's values, so the second one below
  // changes nothing and still has to notify.
  state_.applyModelSnapshot(snapshot);
  EXPECT_EQ(state_.modelAvailability(), ModelAvailability::ready());

  std::vector<std::string> order;
  auto a = state_.subscribeModelAvailability([&](const ModelAvailability&) { order.push_back("availability"); });
  auto m = state_.subscribeActiveModel([&](const SpeechModelID&) { order.push_back("activeModel"); });
  auto i = state_.subscribeModelInventory([&](const ModelInventory&) { order.push_back("inventory"); });
  order.clear();
  const auto changesBefore = state_.objectWillChange().get();

  state_.applyModelSnapshot(snapshot);
  EXPECT_EQ(order, (std::vector<std::string>{"availability", "activeModel", "inventory"}));
  // The counter advances once for each field assigned, not once for the whole snapshot.
  EXPECT_EQ(state_.objectWillChange().get(), changesBefore + 3);
}

TEST_F(AppStateTest, WillChangeFiresBeforeTheFieldsOwnSubscribersForEveryAssignment) {
  std::vector<std::string> events;
  auto changes = state_.objectWillChange().subscribe([&](std::uint64_t n) { events.push_back("change " + std::to_string(n)); });
  auto notices = state_.notice.subscribe([&](const std::optional<AppState::Notice>&) { events.push_back("notice"); });
  events.clear();
  state_.notice = AppState::Notice::nothingHeard;
  state_.notice = AppState::Notice::nothingHeard;  // unchanged values count too
  // Numbering starts at 1 because nothing was assigned to this state before. Each assignment gives
  // its own pair, with the general signal ahead of the field's.
  EXPECT_EQ(events, (std::vector<std::string>{"change 1", "notice", "change 2", "notice"}));
}

TEST(AppStatePhaseTest, StatusLinesAndNoticeTexts) {
  // The generic error shows its message as given, whereas the detail of a failed transcription
  // stays out of the status line.
  const std::vector<std::pair<Phase, std::string>> lines{
      {Phase::idle(), "Idle"},
      {Phase::recording(false), "Recording"},
      {Phase::recording(true), "Recording (hands-free)"},
      {Phase::processing(), "Processing"},
      {Phase::inserting(), "Inserting"},
      {Phase::error(MurmlyError::speechModelNotReady()), "Error: Speech model not downloaded"},
      {Phase::error(MurmlyError::generic("Audio input route changed")), "Error: Audio input route changed"},
      {Phase::error(MurmlyError::transcriptionFailed("detail")), "Error: Transcription failed"},
  };
  for (const auto& [phase, line] : lines) EXPECT_EQ(phase.statusLine(), line);

  EXPECT_EQ(userFacingText(AppState::Notice::nothingCaptured), "Nothing recorded \u2014 hold a little longer");
  EXPECT_EQ(userFacingText(AppState::Notice::nothingHeard), "Nothing heard \u2014 no words in that recording");
  EXPECT_EQ(userFacingText(AppState::Notice::captureCapReached), "Stopped at the 5-minute recording limit");
}

TEST(AppStatePhaseTest, PhasesCompareCaseAndPayload) {
  EXPECT_EQ(Phase::recording(true), Phase::recording(true));
  EXPECT_NE(Phase::recording(true), Phase::recording(false));
  EXPECT_EQ(Phase::error(MurmlyError::generic("a")), Phase::error(MurmlyError::generic("a")));
  EXPECT_NE(Phase::error(MurmlyError::generic("a")), Phase::error(MurmlyError::generic("b")));
  EXPECT_NE(Phase::idle(), Phase::processing());
  // Readiness follows the same rule as the phases: two failures are equal only if their messages
  // are.
  EXPECT_EQ(ASRReadiness::failed("x"), ASRReadiness::failed("x"));
  EXPECT_NE(ASRReadiness::failed("x"), ASRReadiness::failed("y"));
  EXPECT_NE(ASRReadiness::ready(), ASRReadiness::preparing());
}

}  // namespace
}  // namespace murmly
