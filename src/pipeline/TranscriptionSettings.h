#pragma once

namespace murmly {

// The transcriber's options, fixed at its construction. Every place that builds a transcriber
// passes the defaults.
struct TranscriptionSettings {
  // Seconds of silence put before the samples of every recognition.
  double leadingPadSeconds = 0;
  // Handed to the speech engine's configuration.
  bool melChunkContext = false;

  bool operator==(const TranscriptionSettings&) const = default;
};

}  // namespace murmly
