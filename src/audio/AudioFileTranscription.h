#pragma once

#include <string>
#include <vector>

namespace murmly {

// A decoded audio file in the pipeline's sample form: mono 32-bit float at 16000 Hz, exactly
// what Transcribing::transcribe accepts.
struct DecodedAudioFile {
  std::vector<float> samples;
  double sampleRate = 16000;
};

// Decodes a local audio file of any format the platform's decoders read, through the same
// 16 kHz mono converter as capture. Throws the reader's AudioSystemError unchanged when the file
// cannot be opened, MurmlyError (generic) when it cannot be converted. A read failure after
// opening ends the decoding early with the samples so far.
DecodedAudioFile decodeAudioFile(const std::string& path);

// The paths named with "--transcribe-file" (next argument, taken as is) or
// "--transcribe-file=PATH" (when PATH is not empty), in order, duplicates kept. `arguments`
// starts with the program's path.
std::vector<std::string> transcribeFilePaths(const std::vector<std::string>& arguments);

// Logs each line (category "asr") and writes the lines joined by newlines, plus one newline, to
// standard output; answers the joined text.
std::string printTranscriptions(const std::vector<std::string>& lines);

}  // namespace murmly
