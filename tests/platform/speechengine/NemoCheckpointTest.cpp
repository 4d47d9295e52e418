// The NeMo checkpoint reader and its conversion into the model folder, on a tiny checkpoint
// that tests/reference/make_tiny_nemo.py wrote with PyTorch's own torch.save: the real tar,
// zip and pickle packaging and the real key names at small sizes.

#include <gtest/gtest.h>

#include <fstream>

#include "TinyModel.h"
#include "platform/speechengine/CheckpointError.h"
#include "platform/speechengine/ModelSet.h"
#include "platform/speechengine/NemoCheckpoint.h"
#include "platform/speechengine/NemoConversion.h"
#include "platform/speechengine/RecognizerManager.h"
#include "platform/speechengine/TorchPickle.h"
#include "support/Error.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

using testing::TemporaryDirectory;

// The path is built from a source directory fixed at compile time, so the tests find the
// checkpoint whatever directory they are started from.
std::filesystem::path fixture() {
  return std::filesystem::path(MURMLY_SOURCE_DIR) / "tests/platform/speechengine/data/tiny-parakeet.nemo";
}

// The sizes open() holds the checkpoint's own config against; a value that differs is refused, as
// the "other layer count" case below shows. They must therefore change together with the fixture.
// A default NemoArchitecture describes the real model instead.
NemoArchitecture tinyArchitecture() {
  NemoArchitecture a;
  a.layers = 2;
  a.dModel = 32;
  a.heads = 2;
  a.convKernel = 9;
  a.vocabulary = 40;
  return a;
}

// Building the string from iterators keeps embedded zero bytes, and a string gives the damage
// cases find, replace and substr on the binary content.
std::string fixtureBytes() {
  const auto bytes = testing::readFile(fixture());
  return {bytes.begin(), bytes.end()};
}

// The stream is a temporary that closes at the end of its statement, so the file is complete on
// disk before the path is handed back. Binary mode keeps newline bytes as they are. The name is
// fixed, so each copy needs its own directory.
std::filesystem::path writeCopy(const TemporaryDirectory& directory, const std::string& bytes) {
  const auto path = directory / "copy.nemo";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Returns the message of the refusal. The fallback text contains none of the expected fragments,
// so a body that wrongly succeeds fails the caller's search. Other exception types pass through
// and fail the test.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const CheckpointError& error) {
    return error.localizedDescription();
  }
  return "(no CheckpointError)";
}

// Nothing a failed or interrupted conversion leaves may count as installed or linger.
void expectNothingInstalled(const std::filesystem::path& folder) {
  EXPECT_FALSE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
  EXPECT_FALSE(ModelSet::isInstalled(folder, EncoderVariant::compactInt4));
  // With an error code, a folder that does not exist gives an empty range instead of throwing, so
  // this also serves conversions that stopped before creating it. Only direct entries are looked
  // at.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
  }
}

TEST(NemoCheckpointTest, ReadsTheConfigTheTokenizerAndTheStateDict) {
  const auto checkpoint = NemoCheckpoint::open(fixture(), tinyArchitecture());
  const auto& c = checkpoint->config();
  EXPECT_EQ(c.layers, 2);
  EXPECT_EQ(c.dModel, 32);
  // tinyArchitecture() does not set this or the sizes and durations that follow.
  EXPECT_EQ(c.ffDim, 128);
  EXPECT_EQ(c.subsamplingChannels, 8);
  EXPECT_EQ(c.predHidden, 16);
  EXPECT_EQ(c.jointHidden, 16);
  EXPECT_EQ(c.durations, (std::vector<int>{0, 1, 2, 3, 4}));
  // Fatal on a mismatch, because the lines below index up to piece 39.
  ASSERT_EQ(checkpoint->pieces().size(), 40u);
  EXPECT_EQ(checkpoint->pieces()[0], "<unk>");
  EXPECT_EQ(checkpoint->pieces()[39], "▁Zoë");
  const auto& tensors = checkpoint->tensors();
  // 2 preprocessor, 12 subsampling, 29 per layer (num_batches_tracked too), 9 decoder, 6 joint.
  EXPECT_EQ(tensors.size(), 2u + 12u + 2u * 29u + 9u + 6u);
  // The counter is a scalar, so its shape is empty although it holds one value. It is also an
  // integer tensor among the float weights, and the reader must keep its type.
  const auto& tracked = tensors.at("encoder.layers.1.conv.batch_norm.num_batches_tracked");
  EXPECT_EQ(tracked.type, PickledTensor::Type::int64);
  EXPECT_TRUE(tracked.shape.empty());
  // The joint's output has one row per label and duration: 40 pieces, 1 blank and 5 durations make
  // 46. The 16 is the joint's hidden width.
  EXPECT_EQ(tensors.at("joint.joint_net.2.weight").shape, (std::vector<std::uint64_t>{46, 16}));
  // A symmetric window of 400 values peaks between samples 199 and 200, so sample 200 may lie
  // slightly below 1; the tolerance leaves room for that.
  const auto window = checkpoint->readFloats("preprocessor.featurizer.window", {400});
  EXPECT_FLOAT_EQ(window[0], 0.0f);
  EXPECT_NEAR(window[200], 1.0f, 1e-4);
  // The caller states the shape it expects. Asking for 17 values of a 16-value bias must fail and
  // name the stored shape, not read past the tensor or return a short result.
  EXPECT_NE(errorText([&] { checkpoint->readFloats("joint.enc.bias", {17}); }).find("shape [16]"), std::string::npos);
}

// Converted, the folder loads, and each encoder's tokens and text are the reference's on the
// same folder (the reference reads the converted files, so quantisation is the same on both).
TEST(NemoCheckpointTest, ConvertsIntoAFolderTheEngineRunsLikeTheReference) {
  TemporaryDirectory directory;
  const auto folder = directory / "parakeet-tdt-0.6b-v3";
  const auto checkpoint = NemoCheckpoint::open(fixture(), tinyArchitecture());
  std::vector<double> reports;
  auto progress = [&](double f) { reports.push_back(f); };
  convertNemoCheckpoint(*checkpoint, folder,
                        {EncoderVariant::float32, EncoderVariant::balancedInt8, EncoderVariant::compactInt4},
                        progress, {});
  // Guards back() below, which is undefined on an empty vector.
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), 1.0);
  expectNothingInstalled(directory.path());  // nothing outside the model folder
  ASSERT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
  ASSERT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::compactInt4));

  for (const auto input : {testing::InputKind::noise, testing::InputKind::silence}) {
    // 80000 samples are 5 s at 16 kHz, short enough for a single encoder window.
    const auto samples = testing::makeInput(input, 80000);
    for (const auto variant : {EncoderVariant::float32, EncoderVariant::balancedInt8, EncoderVariant::compactInt4}) {
      SCOPED_TRACE(::testing::Message() << testing::toString(input) << " " << encoderArtifact(variant));
      const auto models = ModelSet::load(folder, variant);
      // The models are loaded first because the reference has to be told whether this engine uses
      // bf16 attention, so that both sides compute in the same precision.
      const auto reference = testing::runReference(folder, encoderArtifact(variant), samples,
                                                   testing::usesBf16Attention(*models));
      // A fatal assertion inside a helper leaves only the helper, so its failure is checked here.
      // HasFailure() also sees mismatches from earlier rounds, so the first failing variant ends
      // the test.
      ASSERT_FALSE(HasFailure());
      AsrConfig config;
      // Must equal the checkpoint's dModel, since initialize() refuses a model of another width.
      config.encoderHiddenSize = 32;
      RecognizerManager manager(config);
      manager.initialize(models);
      // A new state per run keeps one variant's decoding from influencing the next.
      DecoderState state;
      const auto output = manager.transcribe(samples, state);
      EXPECT_EQ(output.tokens, reference.tokens) << "smallest label margin " << reference.minLabelMargin;
      EXPECT_EQ(output.tokenFrames, reference.tokenFrames);
      EXPECT_EQ(output.text, reference.text);
      // Without this, two empty results would count as agreement. Silence may rightly give no
      // tokens.
      if (input == testing::InputKind::noise) {
        EXPECT_FALSE(reference.tokens.empty());
      }
    }
  }
}

TEST(NemoCheckpointTest, KeepsCompleteArtifactsAndAddsTheMissingEncoder) {
  TemporaryDirectory directory;
  const auto folder = directory / "model";
  const auto checkpoint = NemoCheckpoint::open(fixture(), tinyArchitecture());
  convertNemoCheckpoint(*checkpoint, folder, {EncoderVariant::balancedInt8}, {}, {});
  EXPECT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
  EXPECT_FALSE(ModelSet::isInstalled(folder, EncoderVariant::compactInt4));
  // The decoder does not depend on the encoder variant, so its write time shows whether the second
  // conversion left the existing file alone.
  const auto decoderTime = std::filesystem::last_write_time(folder / "Decoder.mlmodelc/model.safetensors");
  convertNemoCheckpoint(*checkpoint, folder, {EncoderVariant::compactInt4}, {}, {});
  EXPECT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::compactInt4));
  EXPECT_EQ(std::filesystem::last_write_time(folder / "Decoder.mlmodelc/model.safetensors"), decoderTime);
}

TEST(NemoCheckpointTest, ACancelledConversionLeavesNothingInstalledAndTheNextOneCompletes) {
  TemporaryDirectory directory;
  const auto folder = directory / "model";
  const auto checkpoint = NemoCheckpoint::open(fixture(), tinyArchitecture());
  std::stop_source stop;
  // Requests the stop from inside the conversion once more than half is reported, so cancellation
  // arrives with work already done. Repeated requests have no further effect.
  auto progress = [&](double f) {
    if (f > 0.5) stop.request_stop();
  };
  EXPECT_THROW(convertNemoCheckpoint(*checkpoint, folder, {EncoderVariant::balancedInt8}, progress, stop.get_token()),
               CancellationError);
  expectNothingInstalled(folder);
  // Reuses the same open checkpoint and the same folder: a cancelled run must neither spoil the
  // reader nor leave anything that blocks a retry.
  convertNemoCheckpoint(*checkpoint, folder, {EncoderVariant::balancedInt8}, {}, {});
  EXPECT_TRUE(ModelSet::isInstalled(folder, EncoderVariant::balancedInt8));
}

// Damaged and foreign checkpoints are refused with a message that says what is wrong, and
// leave nothing installed.
TEST(NemoCheckpointTest, RefusesDamagedOrForeignCheckpoints) {
  const auto original = fixtureBytes();
  ASSERT_GT(original.size(), 300000u);
  // Replaces the first occurrence only. Both texts must have the same length, or the sizes
  // recorded in the tar would no longer fit; hence the space after "true", which makes it as long
  // as "false". The check is not fatal because a lambda that returns a value cannot use ASSERT.
  auto replaced = [&](const std::string& from, const std::string& to) {
    auto bytes = original;
    const auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
  };
  auto flipped = original;
  // XOR with a nonzero value is certain to change the byte while the file's size stays the same,
  // so only the checksum can reveal the damage.
  flipped[original.size() * 3 / 4] ^= 0x55;  // inside a storage of the encoder
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The cut at 700 bytes keeps one 512-byte tar header and 188 bytes after it. The compressed case
  // gives its length of 4 explicitly, because its last byte is zero and would otherwise be
  // dropped.
  const std::vector<Case> cases{
      {"truncated in the weights", original.substr(0, original.size() / 2), "truncated"},
      {"truncated in the tar", original.substr(0, 700), "truncated"},
      {"empty", "", "truncated"},
      {"a flipped byte in a storage", flipped, "does not match its checksum"},
      {"compressed", std::string("\x1f\x8b\x08\x00", 4) + std::string(1020, '\0'), "compressed"},
      {"other layer count", replaced("n_layers: 2", "n_layers: 3"), "encoder layer count is 3; the speech engine runs 2"},
      {"other durations", replaced("durations: [0, 1, 2, 3, 4]", "durations: [0, 1, 2, 3, 5]"), "TDT durations"},
      {"input scaling on", replaced("xscaling: false", "xscaling: true "), "input scaling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    const auto path = writeCopy(directory, c.bytes);
    const auto folder = directory / "model";
    // Opening and converting share one body, so a case passes whichever of the two steps detects
    // the damage.
    const auto message = errorText([&] {
      const auto checkpoint = NemoCheckpoint::open(path, tinyArchitecture());
      convertNemoCheckpoint(*checkpoint, folder, {EncoderVariant::balancedInt8}, {}, {});
    });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (std::filesystem::exists(folder)) expectNothingInstalled(folder);
  }
  // The real model's expectations refuse the tiny checkpoint before anything is read.
  EXPECT_NE(errorText([&] { NemoCheckpoint::open(fixture(), NemoArchitecture{}); }).find("encoder layer count is 2"),
            std::string::npos);
}

using namespace std::string_literals;

// Taking a string_view carries the length along, so zero bytes inside a pickle survive.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Pickles a state dict never holds: refused with a reason, never run.
TEST(TorchPickleTest, RefusesHostileInput) {
  struct Case {
    const char* name;
    std::string pickle;
    const char* message;
  };
  const std::string proto("\x80\x02", 2);
  // The s suffix keeps zero bytes in the literals. Some literals are split because a hex escape
  // takes in every hex digit after it: "\x00" directly followed by "builtins" would swallow the b.
  // In "a length past the end", X announces a four-byte little-endian length of 2147483647 while
  // only three bytes follow, so the length must be checked before it is used.
  const std::vector<Case> cases{
      {"os.system", proto + "cos\nsystem\nX\x02\x00\x00\x00lsq\x00\x85R."s, "os.system"},
      {"builtins.eval by STACK_GLOBAL", proto + "X\x08\x00\x00\x00" "builtinsX\x04\x00\x00\x00" "eval\x93."s, "builtins.eval"},
      {"a length past the end", proto + "X\xff\xff\xff\x7f" "abc"s, "runs past its end"},
      {"truncated", proto + "ccollections\nOrderedDict\n)R(X\x01\x00\x00"s, "runs past its end"},
      {"no STOP", proto + "}"s, "ends early"},
      {"unknown opcode", proto + "I12\n."s, "opcode 0x49"},
      {"a list that holds itself", proto + "]q\x00h\x00" "a."s, "not an OrderedDict"},
      {"a dict that holds itself", proto + "}q\x00X\x01\x00\x00\x00" "ah\x00s."s, "not a tensor"},
      {"a memo entry never put", proto + "h\x05."s, "does not exist"},
      {"calling a storage type", proto + "ctorch\nFloatStorage\n)R."s, "storage type"},
      {"a storage id of another kind", proto + "(X\x03\x00\x00\x00" "bad)tQ."s, "not a storage"},
      {"a pop below the mark", proto + "(0."s, "stack runs empty"},
      {"protocol 5", std::string("\x80\x05.", 3), "protocol 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = bytes(c.pickle);
    const auto message = errorText([&] { readTorchStateDict(input); });
    // Matching the reason, and not just the exception, catches a pickle that is refused for
    // something other than what its case is about.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace murmly
