#pragma once

#include <functional>

#include "pipeline/AudioChunk.h"
#include "pipeline/MurmlyError.h"
#include "pipeline/RecordedAudio.h"
#include "support/AsyncStream.h"
#include "support/Task.h"

namespace murmly {

// The microphone capture engine as the session coordinator and the composition root see it.
// Implemented by objects; used on the main thread only.
class AudioCapturing {
 public:
  using CapReachedHandler = std::function<void()>;
  using ErrorHandler = std::function<void(const MurmlyError&)>;

  virtual ~AudioCapturing() = default;

  // The live chunks; the stream lasts as long as the engine, and chunks flow only while a
  // recording runs.
  virtual AsyncStream<AudioChunk> chunks() const = 0;

  // Called on the main thread when a recording reaches the capture cap. Set once by the
  // composition root after construction.
  virtual const CapReachedHandler& onCapReached() const = 0;
  virtual void setOnCapReached(CapReachedHandler handler) = 0;

  // Called on the main thread when the engine reports a failure of a running recording (which
  // it has already ended). Set once by the composition root after construction.
  virtual const ErrorHandler& onError() const = 0;
  virtual void setOnError(ErrorHandler handler) = 0;

  // Begins capture for a new recording; ends once capture runs, or fails with the reason.
  virtual Task<void> startRecording() = 0;

  // Ends the current recording and answers it (no samples when nothing was kept).
  virtual RecordedAudio stopRecording() = 0;

  // Ends the current recording and discards it.
  virtual void cancelRecording() = 0;

  // Stops audio, discards a recording in progress and releases the engine; called once, at
  // termination.
  virtual void shutdown() = 0;
};

}  // namespace murmly
