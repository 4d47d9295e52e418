#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace murmly::testing {

// The one HTTP server of the download tests: on 127.0.0.1 (a free port), started by the test
// itself and stopped on destruction. GET <anything>/resolve/<revision>/<path> answers the file
// <root>/<path> (404 when missing). Faults can be scripted per file: failing answers, redirects,
// a body cut short, sent slowly, or a transfer that stalls until released. Thread-safe.
class LoopbackFileServer {
 public:
  // Fails the test (and throws) when the server cannot start within a few seconds.
  explicit LoopbackFileServer(std::filesystem::path root);
  ~LoopbackFileServer();
  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string baseAddress() const;

  // Every request path received, in order.
  std::vector<std::string> requests() const;

  // The next `times` requests for paths ending in `suffix` answer `status` without a body.
  void failNext(const std::string& suffix, int times, int status = 503);
  // Requests for paths ending in `suffix` announce the whole length, send half and drop the
  // connection.
  void truncate(const std::string& suffix);
  // Requests for paths ending in `suffix` answer 302 to `location` (a path on this server).
  void redirect(const std::string& suffix, const std::string& location);
  // Requests for paths ending in `suffix` send the body in `pieces` parts, 20 ms apart.
  void sendInPieces(const std::string& suffix, int pieces);
  // Requests for paths ending in `suffix` send their first bytes and then wait for release().
  void stall(const std::string& suffix);
  // Waits (at most `timeout`) until a stalled request is waiting; false on time-out.
  bool waitUntilStalled(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmly::testing
