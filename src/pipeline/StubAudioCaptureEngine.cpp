/*
 * Recording calls complete without touching the chunk stream or the handlers; only destruction
 * ends the stream.
 */
#include "pipeline/StubAudioCaptureEngine.h"

namespace murmly {

StubAudioCaptureEngine::~StubAudioCaptureEngine() { chunks_.finish(); }

Task<void> StubAudioCaptureEngine::startRecording() { co_return; }

RecordedAudio StubAudioCaptureEngine::stopRecording() { return RecordedAudio{{}, kPipelineSampleRate}; }

}  // namespace murmly
