#pragma once

namespace murmly {

// The engine's global offline switch. While it is on, every network operation of the engine
// fails with ModelDownloadError before a connection is opened. It starts on: nothing reaches
// the network until a download lifts it. Thread-safe.
void setSpeechEngineOffline(bool offline);
bool isSpeechEngineOffline();

}  // namespace murmly
