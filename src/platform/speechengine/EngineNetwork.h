#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <stop_token>
#include <string>

#include <string_view>

namespace murmly {

// The engine's global offline switch. While it is on, every network operation of the engine
// fails with ModelDownloadError before a connection is opened. It starts on: nothing reaches
// the network until a download lifts it. Thread-safe.
void setSpeechEngineOffline(bool offline);
bool isSpeechEngineOffline();

// Bytes received and the total the server announced (0 when unknown), after each piece.
using TransferProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// One HTTP(S) GET with libcurl, following redirects (an https address never to plain http).
// The body goes to `sink`; only a 200 answer is accepted. Fails with ModelDownloadError, with
// CancellationError once `stop` is requested (checked while the transfer runs, so a stalled
// connection is left promptly), or with what `sink` throws.
void httpGet(const std::string& address, const std::function<void(std::string_view)>& sink,
             const TransferProgress& progress, std::stop_token stop);

}  // namespace murmly
