/*
 * Turns audio files into pipeline samples by reading blocks of frames and passing them through one
 * converter, whose output gathers in a single vector. The other functions serve the command line
 * around it, picking file paths out of the arguments and printing the finished texts.
 */
#include "audio/AudioFileTranscription.h"

#include <cstdio>
#include <memory>

#include "pipeline/MurmlyError.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/SoxrConverter.h"
#include "support/Logger.h"

namespace murmly {
namespace {

constexpr std::uint32_t kReadFrames = 4096;
constexpr std::string_view kTranscribeFile = "--transcribe-file";

std::string describeFormat(AudioStreamFormat format) {
  return formatString("%g Hz, %u ch, float32", format.sampleRate, format.channelCount);
}

}  // namespace

DecodedAudioFile decodeAudioFile(const std::string& path) {
  std::unique_ptr<AudioFileReader> reader = openAudioFile(path);
  const AudioStreamFormat format = reader->processingFormat();
  std::unique_ptr<AudioConverter> converter = makeSoxrConverter(format);
  if (!converter) throw MurmlyError::generic("Could not convert " + describeFormat(format) + " to 16 kHz mono");

  DecodedAudioFile decoded;
  std::vector<float> input;
  for (;;) {
    input.clear();
    std::uint32_t frames = 0;
    try {
      frames = reader->read(kReadFrames, input);
    } catch (const AudioSystemError& error) {
      appLogger("asr").info("Reading %{public}s stopped early: %{public}s", path, error.localizedDescription());
      // Zero frames also means end of file, so a failed read takes the same way out and the
      // converter is still flushed.
      frames = 0;
    }
    try {
      if (frames == 0) {
        // A resampler holds back some samples until it sees more input; without the flush the end
        // of the audio would be missing.
        converter->flush(decoded.samples);
        break;
      }
      AudioBufferView view{input, frames, format};
      converter->convert(view, decoded.samples);
    } catch (const AudioSystemError& error) {
      throw MurmlyError::generic("Audio conversion failed: " + error.localizedDescription());
    }
  }
  return decoded;
}

std::vector<std::string> transcribeFilePaths(const std::vector<std::string>& arguments) {
  std::vector<std::string> paths;
  const std::string withEquals = std::string(kTranscribeFile) + "=";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == kTranscribeFile) {
      if (i + 1 < arguments.size()) paths.push_back(arguments[i + 1]);
    } else if (argument.rfind(withEquals, 0) == 0 && argument.size() > withEquals.size()) {
      // rfind with position 0 tests only the start of the argument: "--transcribe-file=a.wav"
      // gives "a.wav".
      paths.push_back(argument.substr(withEquals.size()));
    }
  }
  return paths;
}

std::string printTranscriptions(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  for (const std::string& line : lines) appLogger("asr").info("%{public}s", line);
  std::fwrite(joined.data(), 1, joined.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed so that a program reading through a pipe gets the text now, not when the buffer fills.
  std::fflush(stdout);
  return joined;
}

}  // namespace murmly
