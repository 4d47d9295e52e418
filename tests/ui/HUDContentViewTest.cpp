/*
 * Draws the HUD view into an image for each visual state and compares it with a stored picture,
 * then checks what button presses and repeated frames do. A fixture builds the view model and the
 * view over a level and a frame time that the test sets, so neither a microphone nor the real
 * clock affects the result. Assigning the model's state drives the view. The tests then read its
 * buttons, click them or render it, and button presses come back as words in a list.
 */
#include "ui/HUDContentView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "TestApplication.h"
#include "testsupport/CaseName.h"

namespace murmly {
namespace {

using Tone = HUDVisualState::Tone;
using Progress = HUDVisualState::ProgressKind;

// The callbacks capture this and read level, frameTime and actions when they are called, so a test
// can change them after construction. Members are built in declaration order, and the view comes
// last because it needs the model; it is also destroyed first, while everything its callbacks
// touch still exists.
struct ViewFixture {
  // First member: the application must exist before any widget.
  struct ApplicationGuard {
    ApplicationGuard() { (void)testing::testApplication(); }
  } applicationGuard;
  float level = 0;
  HUDViewModel model{[this] { return level; }};
  std::vector<std::string> actions;
  // The last primed sample is at 23 * 0.1 = 2.3 s, so the default frame falls 0.15 s after it and
  // the history lies in the past.
  double frameTime = 2.45;
  HUDContentView view{model,
                      HUDActions{[this] { actions.push_back("cancel"); }, [this] { actions.push_back("confirm"); },
                                 [this] { actions.push_back("dismiss"); }},
                      [this] { return frameTime; }};

  // A recording's history: a rising and falling pattern, one sample per 0.1 s.
  void primeWaveform() {
    // The level must be set before each sample, because sample() receives just the time. The
    // values stay between 0.05 and 0.95 and start at 0.5 for i = 0.
    for (int i = 0; i < 24; ++i) {
      level = static_cast<float>(0.5 + 0.45 * std::sin(i * 0.7));
      model.waveform().sample(i * 0.1);
    }
  }

  QImage render() {
    QImage image(HUDContentView::kWidth, HUDContentView::kHeight, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so without this fill the areas the view leaves
    // unpainted would differ from run to run.
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground keeps Qt from painting the window background, so
    // pixels outside the HUD's own drawing stay transparent.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  }
};

// Compares with the stored picture; MURMLY_UPDATE_REFERENCES=1 writes it instead. Tolerant of
// small differences in anti-aliasing and font hinting, not of anything that moves or recolours.
void expectLooksLikeReference(const QImage& image, const std::string& name) {
  const std::filesystem::path reference = std::filesystem::path(MURMLY_UI_REFERENCE_DIR) / ("hud-" + name + ".png");
  if (const char* update = std::getenv("MURMLY_UPDATE_REFERENCES"); update && std::string(update) == "1") {
    std::filesystem::create_directories(reference.parent_path());
    // An ASSERT leaves just this helper, not the calling test. The early return after it means
    // that an update run writes the picture and compares nothing.
    ASSERT_TRUE(image.save(QString::fromStdString(reference.string())));
    return;
  }
  QImage expected(QString::fromStdString(reference.string()));
  ASSERT_FALSE(expected.isNull()) << "missing reference picture " << reference;
  // A loaded file can arrive in another pixel format, so it is brought to the rendered image's
  // format before channel values are compared.
  expected = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  ASSERT_EQ(expected.size(), image.size());
  int different = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb a = image.pixel(x, y);
      const QRgb b = expected.pixel(x, y);
      // A pixel is judged by its worst channel. Alpha counts too, so a shape that appears or
      // vanishes over transparency is noticed. A difference of 48 still passes and 49 counts.
      const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
      if (d > 48) ++different;
    }
  }
  // One pixel in a hundred may differ, rounded down by integer division: an image of 200 by 50
  // would allow 100.
  const int allowed = image.width() * image.height() / 100;
  if (different > allowed) {
    // The rendered picture is kept in the temporary folder so it can be looked at beside the
    // reference.
    const auto actual = std::filesystem::temp_directory_path() / ("hud-" + name + "-actual.png");
    image.save(QString::fromStdString(actual.string()));
    FAIL() << different << " pixels differ from " << reference << " (at most " << allowed << "); see " << actual;
  }
}

// The name also selects the reference file: "listening" is compared with hud-listening.png. The
// leading name is expected even where the leading button is absent, as in "inserting".
struct PictureCase {
  const char* name;
  HUDVisualState state;
  bool leadingPresent;
  const char* leadingName;
  bool trailingPresent;
};

class HUDPictureTest : public ::testing::TestWithParam<PictureCase> {};

// The state is assigned twice. After the first assignment the buttons are checked with motion
// still allowed. The picture needs the second one, which passes through hidden so that the change
// into the state happens with reduced motion on.
TEST_P(HUDPictureTest, DrawsTheStateWithItsButtons) {
  const PictureCase& c = GetParam();
  ViewFixture fixture;
  fixture.primeWaveform();
  fixture.model.state = c.state;
  EXPECT_EQ(fixture.view.leadingButton()->isPresent(), c.leadingPresent);
  EXPECT_EQ(fixture.view.trailingButton()->isPresent(), c.trailingPresent);
  EXPECT_EQ(fixture.view.leadingButton()->accessibleName().toStdString(), c.leadingName);
  EXPECT_EQ(fixture.view.trailingButton()->accessibleName().toStdString(), "Stop and insert");
  fixture.model.reduceMotion = true;  // no cross-fade in the picture
  fixture.model.state = HUDVisualState::hidden();
  fixture.model.state = c.state;
  expectLooksLikeReference(fixture.render(), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    States, HUDPictureTest,
    ::testing::Values(
        PictureCase{"listening", HUDVisualState::listening(false), true, "Cancel dictation", true},
        PictureCase{"listening_handsfree", HUDVisualState::listening(true), true, "Cancel dictation", true},
        PictureCase{"downloading", HUDVisualState::preparingModel(Progress::downloading(0.4)), true,
                    "Cancel dictation", false},
        PictureCase{"compiling", HUDVisualState::preparingModel(Progress::compiling()), true, "Cancel dictation",
                    false},
        PictureCase{"transcribing", HUDVisualState::transcribing(false), true, "Cancel dictation", false},
        PictureCase{"transcribing_loader", HUDVisualState::transcribing(true), true, "Cancel dictation", false},
        PictureCase{"message_neutral",
                    HUDVisualState::message("Nothing recorded — hold a little longer", Tone::neutral), true,
                    "Dismiss message", false},
        PictureCase{"message_warning", HUDVisualState::message("Accessibility permission needed", Tone::warning),
                    true, "Dismiss message", false},
        PictureCase{"message_error_long",
                    HUDVisualState::message("Audio capture failed to start: the sound server refused the "
                                            "connection because no input device is available right now",
                                            Tone::error),
                    true, "Dismiss message", false},
        PictureCase{"inserting", HUDVisualState::inserting(), false, "Cancel dictation", false},
        PictureCase{"hidden", HUDVisualState::hidden(), false, "Cancel dictation", false}),
    CaseName());

// The expected list traces the presses: listening gives cancel and confirm, the message gives
// dismiss and nothing from its absent trailing button, and transcribing gives cancel again.
TEST(HUDContentView, TheLeadingButtonDismissesAMessageAndCancelsOtherwise) {
  ViewFixture fixture;
  fixture.model.state = HUDVisualState::listening(false);
  fixture.view.leadingButton()->click();
  fixture.view.trailingButton()->click();
  fixture.model.state = HUDVisualState::message("x", Tone::neutral);
  fixture.view.leadingButton()->click();
  fixture.view.trailingButton()->click();  // absent in a message
  fixture.model.state = HUDVisualState::transcribing(true);
  fixture.view.leadingButton()->click();
  EXPECT_EQ(fixture.actions, (std::vector<std::string>{"cancel", "confirm", "dismiss", "cancel"}));

  // In these states clicks must add nothing, so the count stays at the four presses made above.
  for (const HUDVisualState& state : {HUDVisualState::inserting(), HUDVisualState::hidden()}) {
    fixture.model.state = state;
    fixture.view.leadingButton()->click();
    fixture.view.trailingButton()->click();
  }
  EXPECT_EQ(fixture.actions.size(), 4u);  // neither button can be pressed there
}

// Rendering is what takes a sample, stamped with the frame time. The first frame at 10.0 is
// ingested while listening. The one at 20.0 is drawn while transcribing and must leave the last
// ingest at 10.0.
TEST(HUDContentView, TheLiveWaveformSamplesEveryFrameAndTheFrozenOneDoesNot) {
  ViewFixture fixture;
  fixture.model.state = HUDVisualState::listening(false);
  fixture.level = 0.8F;
  fixture.frameTime = 10.0;
  (void)fixture.render();
  EXPECT_EQ(fixture.model.waveform().model().lastIngest, 10.0);
  fixture.model.state = HUDVisualState::transcribing(false);
  fixture.frameTime = 20.0;
  (void)fixture.render();
  EXPECT_EQ(fixture.model.waveform().model().lastIngest, 10.0);
}

}  // namespace
}  // namespace murmly
