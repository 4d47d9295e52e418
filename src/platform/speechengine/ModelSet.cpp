/*
 * Loads the four artifacts and the vocabulary of one model folder into an immutable set, checking
 * that they fit one another before anything runs. Each artifact goes through the same steps: an
 * ArtifactReader yields config values, the expected tensors are declared from those values, and
 * finish() consumes the reader and returns the Weights. Later artifacts are checked against
 * earlier ones, so the order is preprocessor, encoder, decoder, joint, vocabulary. The set owns
 * the weights, and the decoder is built from pointers into them.
 */
#include "platform/speechengine/ModelSet.h"

#include <cmath>

#include "platform/speechengine/ArtifactReader.h"
#include "platform/speechengine/Encoder.h"
#include "platform/speechengine/ModelLoadError.h"

namespace murmly {
namespace {

constexpr const char* kPreprocessorArtifact = "Preprocessor.mlmodelc";
constexpr const char* kDecoderArtifact = "Decoder.mlmodelc";
constexpr const char* kJointArtifact = "JointDecisionv3.mlmodelc";
constexpr const char* kVocabularyFile = "parakeet_vocab.json";
constexpr std::size_t kSampleRate = 16000;

// Turns a length in seconds into samples: 0.025 gives 400 and 0.01 gives 160. Decimal fractions
// are inexact in binary, hence the tolerance of 1e-6 around the whole number.
std::size_t samplesOf(const ArtifactReader& reader, const char* key, double seconds) {
  const double samples = seconds * static_cast<double>(kSampleRate);
  const double rounded = std::round(samples);
  // The range test is written as a negation so that NaN, which fails both comparisons, is rejected
  // too. The upper limit also keeps the cast to size_t in range.
  if (!(rounded >= 1.0 && rounded < 1e6) || std::abs(samples - rounded) > 1e-6) {
    reader.fail(std::string("config.json key ") + key + " gives " + std::to_string(samples) +
                " samples, expected a whole positive number");
  }
  return static_cast<std::size_t>(rounded);
}

// Builds the frontend from the artifact's own window and filterbank instead of computing them.
// `weights` receives the opened file for the set to own.
std::unique_ptr<MelFrontend> loadPreprocessor(ArtifactReader& reader,
                                              std::unique_ptr<Weights>& weights) {
  MelConfig config;
  config.sampleRate = reader.positiveInteger("sample_rate");
  if (config.sampleRate != kSampleRate) {
    reader.fail("config.json sample_rate " + std::to_string(config.sampleRate) + " is not 16000");
  }
  config.nFft = reader.positiveInteger("n_fft");
  config.windowLength = samplesOf(reader, "window_size", reader.number("window_size"));
  config.hopLength = samplesOf(reader, "window_stride", reader.number("window_stride"));
  config.features = reader.positiveInteger("features");
  config.preemphasis = static_cast<float>(reader.number("preemph"));
  config.logZeroGuard = static_cast<float>(reader.number("log_zero_guard"));
  // Per-feature is the one normalisation MelFrontend carries out, so another setting is refused.
  if (reader.text("normalize") != "per_feature") {
    reader.fail("config.json normalize " + reader.text("normalize") + " is not per_feature");
  }
  // Validated before the config is used for tensor shapes.
  if (const auto problem = config.validate(); !problem.empty()) reader.fail(problem);
  reader.expectFloat("preprocessor.featurizer.window", {config.windowLength});
  // The leading 1 is a batch dimension, so the values are the [features x bins] table MelFrontend
  // expects. With n_fft 512 there are 512 / 2 + 1 = 257 bins.
  reader.expectFloat("preprocessor.featurizer.fb", {1, config.features, config.bins()});
  // The reader is moved from here; config values must be read and tensors declared before this
  // line.
  weights = std::make_unique<Weights>(std::move(reader).finish());
  const auto& window = weights->tensor("preprocessor.featurizer.window");
  const auto& fb = weights->tensor("preprocessor.featurizer.fb");
  // Window and filterbank are copied into vectors, so the frontend does not point into the
  // weights.
  return std::make_unique<MelFrontend>(
      config, std::vector<float>(window.f32(), window.f32() + window.elementCount()),
      std::vector<float>(fb.f32(), fb.f32() + fb.elementCount()));
}

// Reads the encoder's dimensions and checks that they agree with one another. This has to precede
// expectEncoderTensors, which derives its shapes from them.
EncoderConfig readEncoderConfig(const ArtifactReader& reader) {
  EncoderConfig config;
  const auto quantization = reader.text("quantization");
  if (quantization == "float32") config.quantization = EncoderQuantization::float32;
  else if (quantization == "int8") config.quantization = EncoderQuantization::int8;
  else if (quantization == "int4") config.quantization = EncoderQuantization::int4;
  else reader.fail("config.json quantization " + quantization + " is not float32, int8 or int4");
  config.groupSize = reader.positiveInteger("group_size");
  config.dModel = reader.positiveInteger("d_model");
  config.nLayers = reader.positiveInteger("n_layers");
  config.nHeads = reader.positiveInteger("n_heads");
  config.ffDim = reader.positiveInteger("ff_dim");
  config.convKernelSize = reader.positiveInteger("conv_kernel_size");
  config.subsamplingFactor = reader.positiveInteger("subsampling_factor");
  config.subsamplingConvChannels = reader.positiveInteger("subsampling_conv_channels");
  config.nMels = reader.positiveInteger("n_mels");
  config.xscaling = reader.boolean("xscaling");
  if (const auto problem = config.validate(); !problem.empty()) reader.fail(problem);
  return config;
}

// Declares the encoder's tensors: 12 before the layers and 28 in each layer, so 2 layers make 68.
// Those passed to expectWeight are stored in the config's quantization and group size; those
// passed to expectFloat stay float in each variant. A change to the encoder's tensors has to be
// mirrored here.
void expectEncoderTensors(ArtifactReader& reader, const EncoderConfig& config) {
  const std::size_t d = config.dModel, c = config.subsamplingConvChannels;
  const auto q = config.quantization;
  const auto g = config.groupSize;
  const std::string pre = "encoder.pre_encode.";
  // Shapes run output channels, input channels per group, then kernel. The first convolution reads
  // a single input channel.
  reader.expectFloat(pre + "conv.0.weight", {c, 1, 3, 3});
  for (const char* depthwise : {"conv.2", "conv.5"}) {
    // The 1 means that each of the c channels is filtered on its own; the 1 x 1 convolutions below
    // then mix the channels.
    reader.expectFloat(pre + depthwise + ".weight", {c, 1, 3, 3});
  }
  for (const char* pointwise : {"conv.3", "conv.6"}) {
    reader.expectFloat(pre + pointwise + ".weight", {c, c, 1, 1});
  }
  for (const char* conv : {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6"}) {
    reader.expectFloat(pre + conv + ".bias", {c});
  }
  // The input width is channels times the mel features left after subsampling, as both are
  // flattened into one vector per frame.
  reader.expectWeight(pre + "out.weight", {d, c * config.subsampledFeatures()}, q, g);
  reader.expectFloat(pre + "out.bias", {d});
  for (std::size_t layer = 0; layer < config.nLayers; ++layer) {
    const std::string p = "encoder.layers." + std::to_string(layer) + ".";
    for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv",
                             "norm_feed_forward2", "norm_out"}) {
      reader.expectFloat(p + norm + ".weight", {d});
      reader.expectFloat(p + norm + ".bias", {d});
    }
    for (const char* ff : {"feed_forward1", "feed_forward2"}) {
      // linear1 widens d to ffDim and linear2 brings it back, hence the swapped dimensions.
      reader.expectWeight(p + ff + ".linear1.weight", {config.ffDim, d}, q, g);
      reader.expectWeight(p + ff + ".linear2.weight", {d, config.ffDim}, q, g);
    }
    for (const char* linear : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      reader.expectWeight(p + "self_attn." + linear + ".weight", {d, d}, q, g);
    }
    reader.expectFloat(p + "self_attn.pos_bias_u", {config.nHeads, config.headDim()});
    reader.expectFloat(p + "self_attn.pos_bias_v", {config.nHeads, config.headDim()});
    // This convolution gives 2d channels, twice what the depthwise one after it takes; the gate
    // between them halves the count.
    reader.expectWeight(p + "conv.pointwise_conv1.weight", {2 * d, d, 1}, q, g);
    reader.expectFloat(p + "conv.depthwise_conv.weight", {d, 1, config.convKernelSize});
    reader.expectWeight(p + "conv.pointwise_conv2.weight", {d, d, 1}, q, g);
    // The running mean and variance are needed as well as scale and shift, because inference
    // normalises with stored statistics and not with those of the input.
    for (const char* bn : {"weight", "bias", "running_mean", "running_var"}) {
      reader.expectFloat(p + "conv.batch_norm." + bn, {d});
    }
  }
}

}  // namespace

// The one place that maps a precision to its directory; the presence check, the load and the
// download list all use it. Separate names let the precisions lie side by side in one folder.
const char* encoderArtifact(EncoderVariant variant) {
  switch (variant) {
    case EncoderVariant::balancedInt8: return "Encoder.mlmodelc";
    case EncoderVariant::compactInt4: return "EncoderInt4.mlmodelc";
    case EncoderVariant::float32: return "EncoderFloat.mlmodelc";
  }
  return "Encoder.mlmodelc";
}

// Looks for the files without opening them, so a damaged file still counts as installed and shows
// up in load. Any file system error answers false.
bool ModelSet::isInstalled(const std::filesystem::path& folder, EncoderVariant variant) {
  std::error_code error;
  for (const char* artifact :
       {kPreprocessorArtifact, encoderArtifact(variant), kDecoderArtifact, kJointArtifact}) {
    for (const char* file : {"config.json", "model.safetensors"}) {
      if (!std::filesystem::is_regular_file(folder / artifact / file, error)) return false;
    }
  }
  return std::filesystem::is_regular_file(folder / kVocabularyFile, error);
}

// Defined where the encoder's header is included, since a unique_ptr can destroy its object only
// where the type is complete.
ModelSet::~ModelSet() = default;

// Any failure throws before the set is returned, so callers never see a partly filled one, and the
// shared_ptr releases what was already loaded. The result is const and can be shared.
std::shared_ptr<const ModelSet> ModelSet::load(const std::filesystem::path& folder,
                                               EncoderVariant variant,
                                               const EncoderFactory& makeEncoder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    throw ModelLoadError("Model folder " + folder.string() + " does not exist");
  }
  std::shared_ptr<ModelSet> set(new ModelSet());
  set->folder_ = folder;
  set->variant_ = variant;

  ArtifactReader preprocessor(folder, kPreprocessorArtifact, "preprocessor");
  set->frontend_ = loadPreprocessor(preprocessor, set->preprocessorWeights_);

  ArtifactReader encoder(folder, encoderArtifact(variant), "encoder");
  set->encoderConfig_ = readEncoderConfig(encoder);
  // The directory name alone does not prove the precision. Comparing it with the config catches,
  // for example, int4 weights placed in Encoder.mlmodelc.
  const auto wanted = variant == EncoderVariant::balancedInt8  ? EncoderQuantization::int8
                      : variant == EncoderVariant::compactInt4 ? EncoderQuantization::int4
                                                               : EncoderQuantization::float32;
  if (set->encoderConfig_.quantization != wanted) {
    encoder.fail(std::string("config.json quantization is ") +
                 toString(set->encoderConfig_.quantization) + ", expected " + toString(wanted));
  }
  // The frontend's output is the encoder's input, so both must have the same number of features
  // per frame.
  if (set->encoderConfig_.nMels != set->frontend_->config().features) {
    encoder.fail("n_mels " + std::to_string(set->encoderConfig_.nMels) +
                 " differs from the preprocessor's " +
                 std::to_string(set->frontend_->config().features) + " features");
  }
  expectEncoderTensors(encoder, set->encoderConfig_);
  set->encoderWeights_ = std::make_unique<Weights>(std::move(encoder).finish());

  // Filled in stages: the encoder gives encoderHidden, the decoder the prediction sizes and
  // vocabulary, the joint its width and durations. The shapes declared on the way use the fields
  // set so far.
  TdtDecoderConfig config;
  config.encoderHidden = set->encoderConfig_.dModel;
  ArtifactReader decoder(folder, kDecoderArtifact, "decoder");
  config.predHidden = decoder.positiveInteger("pred_hidden");
  config.predRnnLayers = decoder.positiveInteger("pred_rnn_layers");
  config.vocabSize = decoder.positiveInteger("vocab_size");
  // The blank must be the index right after the pieces. With vocab_size 1024 the pieces are 0 to
  // 1023 and the blank is 1024, so the embedding below needs 1025 rows.
  if (decoder.positiveInteger("blank_id") != config.vocabSize) {
    decoder.fail("config.json blank_id " + std::to_string(decoder.positiveInteger("blank_id")) +
                 " is not vocab_size " + std::to_string(config.vocabSize));
  }
  const std::size_t h = config.predHidden;
  const std::string rnn = "decoder.prediction.dec_rnn.lstm.";
  decoder.expectFloat("decoder.prediction.embed.weight", {config.vocabSize + 1, h});
  for (std::size_t layer = 0; layer < config.predRnnLayers; ++layer) {
    const auto l = std::to_string(layer);
    // An LSTM layer stacks the weights of its three gates and the cell candidate, which makes 4h
    // rows; h = 640 gives 2560 x 640. The input width is h in each layer, because the embedding
    // and the output of the layer below are both h wide.
    decoder.expectFloat(rnn + "weight_ih_l" + l, {4 * h, h});
    decoder.expectFloat(rnn + "weight_hh_l" + l, {4 * h, h});
    decoder.expectFloat(rnn + "bias_ih_l" + l, {4 * h});
    decoder.expectFloat(rnn + "bias_hh_l" + l, {4 * h});
  }
  set->decoderWeights_ = std::make_unique<Weights>(std::move(decoder).finish());

  ArtifactReader joint(folder, kJointArtifact, "joint");
  config.jointHidden = joint.positiveInteger("joint_hidden");
  // num_classes leaves the blank out, so it equals vocab_size and not vocab_size + 1.
  if (joint.positiveInteger("num_classes") != config.vocabSize) {
    joint.fail("config.json num_classes " + std::to_string(joint.positiveInteger("num_classes")) +
               " differs from the decoder's vocab_size " + std::to_string(config.vocabSize));
  }
  // Must be set before config.outputs() is asked for the size of the last layer.
  config.durations = joint.integers("durations");
  joint.expectFloat("joint.enc.weight", {config.jointHidden, config.encoderHidden});
  joint.expectFloat("joint.enc.bias", {config.jointHidden});
  joint.expectFloat("joint.pred.weight", {config.jointHidden, h});
  joint.expectFloat("joint.pred.bias", {config.jointHidden});
  joint.expectFloat("joint.joint_net.2.weight", {config.outputs(), config.jointHidden});
  joint.expectFloat("joint.joint_net.2.bias", {config.outputs()});
  set->jointWeights_ = std::make_unique<Weights>(std::move(joint).finish());

  set->vocabulary_ = std::make_unique<Vocabulary>(Vocabulary::load(folder / kVocabularyFile));
  // With fewer pieces some token ids would have no text, and with more the vocabulary belongs to
  // another model. The blank has no piece and is not counted.
  if (set->vocabulary_->size() != config.vocabSize) {
    throw ModelLoadError(std::string(kVocabularyFile) + ": " +
                         std::to_string(set->vocabulary_->size()) +
                         " pieces, but the decoder's vocab_size is " +
                         std::to_string(config.vocabSize));
  }

  // Collects addresses inside the loaded weights without copying the tensors, so the two Weights
  // objects have to live as long as the decoder; the set owns all three. The names repeat those
  // declared above, whose shapes finish() has already been given to check.
  TdtDecoderWeights weights;
  const auto& d = *set->decoderWeights_;
  const auto& j = *set->jointWeights_;
  weights.embedding = d.tensor("decoder.prediction.embed.weight").f32();
  for (std::size_t layer = 0; layer < config.predRnnLayers; ++layer) {
    const auto l = std::to_string(layer);
    // Pushed in layer order, so the index in these vectors is the layer number.
    weights.weightIh.push_back(d.tensor(rnn + "weight_ih_l" + l).f32());
    weights.weightHh.push_back(d.tensor(rnn + "weight_hh_l" + l).f32());
    weights.biasIh.push_back(d.tensor(rnn + "bias_ih_l" + l).f32());
    weights.biasHh.push_back(d.tensor(rnn + "bias_hh_l" + l).f32());
  }
  weights.encWeight = j.tensor("joint.enc.weight").f32();
  weights.encBias = j.tensor("joint.enc.bias").f32();
  weights.predWeight = j.tensor("joint.pred.weight").f32();
  weights.predBias = j.tensor("joint.pred.bias").f32();
  weights.outWeight = j.tensor("joint.joint_net.2.weight").f32();
  weights.outBias = j.tensor("joint.joint_net.2.bias").f32();
  set->decoder_ = std::make_unique<TdtDecoder>(config, std::move(weights));

  // The encoder is built last, so a mismatch elsewhere in the folder is reported before this work
  // starts. An empty `makeEncoder` selects the standard Encoder.
  try {
    set->encoder_ = makeEncoder ? makeEncoder(set->encoderConfig_, *set->encoderWeights_)
                                : std::make_unique<Encoder>(set->encoderConfig_, *set->encoderWeights_);
  } catch (const Error&) {
    // The project's own errors pass through with their type and text; other exceptions, such as
    // bad_alloc, are turned into a ModelLoadError below.
    throw;
  } catch (const std::exception& failure) {
    // The encoder's own checks (or an allocation) failed; keep the load's one error type.
    throw ModelLoadError(std::string(encoderArtifact(variant)) + ": " + failure.what());
  }
  return set;
}

}  // namespace murmly
