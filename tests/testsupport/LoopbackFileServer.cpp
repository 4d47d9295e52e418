// httplib pulls in <resolv.h>, whose macros break other headers: it stays in this file.
#include "testsupport/LoopbackFileServer.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "support/AtomicFile.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace murmly::testing {

// State shared between the test, which scripts faults, and httplib's worker threads, which run
// handle() and the body callbacks. root and port are set before the listening thread starts and
// only read afterwards; the mutex guards the fields declared after it.
struct LoopbackFileServer::Impl {
  std::filesystem::path root;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> requests;
  std::map<std::string, std::pair<int, int>> failures;  // suffix -> (times left, status)
  std::vector<std::string> truncated;
  std::vector<std::string> stalled;
  std::map<std::string, std::string> redirects;  // suffix -> location
  std::map<std::string, int> pieces;             // suffix -> parts of the body
  int waitingStalls = 0;
  bool released = false;

  // The size test comes first because text.size() - suffix.size() would wrap around for a longer
  // suffix and make compare throw.
  static bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  bool matches(const std::vector<std::string>& list, const std::string& path) const {
    for (const auto& suffix : list) {
      if (endsWith(path, suffix)) return true;
    }
    return false;
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.path;
    bool truncate = false;
    bool stall = false;
    int parts = 0;
    {
      // The lock covers only the lookup of scripted faults. The file is read and the body sent
      // after it, so a slow answer does not block the test's other calls.
      std::lock_guard lock(mutex);
      requests.push_back(path);
      // A used-up entry stays in the map with 0 left and is skipped: after failNext("x.bin", 2),
      // two requests get 503 and the third is handled normally. Failures come before redirects, so
      // a path with both fails first.
      for (auto& [suffix, failure] : failures) {
        if (failure.first > 0 && endsWith(path, suffix)) {
          --failure.first;
          response.status = failure.second;
          return;
        }
      }
      for (const auto& [suffix, location] : redirects) {
        if (endsWith(path, suffix)) {
          response.set_redirect(location, 302);
          return;
        }
      }
      // With several matching suffixes the last in map order wins. Truncating and stalling take
      // precedence over pieces further down.
      for (const auto& [suffix, count] : pieces) {
        if (endsWith(path, suffix)) parts = count;
      }
      truncate = matches(truncated, path);
      stall = matches(stalled, path);
    }
    const auto marker = path.find("/resolve/");
    // The 9 is the length of "/resolve/". For "/a/resolve/main/dir/x.bin" the marker is at 2, the
    // search starts at 11 and finds the slash at 15, which leaves "dir/x.bin".
    const auto revisionEnd = marker == std::string::npos ? marker : path.find('/', marker + 9);
    if (revisionEnd == std::string::npos) {
      response.status = 404;
      return;
    }
    // The + 1 skips the slash itself: an absolute right-hand path would make operator/ discard
    // root.
    const auto file = root / path.substr(revisionEnd + 1);
    std::optional<std::string> content;
    try {
      content = readFile(file);
    } catch (const std::exception&) {
    }
    if (!content) {
      response.status = 404;
      return;
    }
    // Shared because the body callbacks run after handle() has returned.
    auto body = std::make_shared<std::string>(std::move(*content));
    if (!truncate && !stall && parts > 0) {
      // At least 1 byte, as more parts than bytes would otherwise give a piece of 0 and no
      // progress. Ten bytes in 3 parts gives a piece of 3, sent as 3, 3, 3 and 1.
      const std::size_t piece = std::max<std::size_t>(1, body->size() / static_cast<std::size_t>(parts));
      response.set_content_provider(body->size(), "application/octet-stream",
                                    [body, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                      sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                      return true;
                                    });
      return;
    }
    if (!truncate && !stall) {
      response.set_content(*body, "application/octet-stream");
      return;
    }
    // The callback runs again with the offset reached so far: for 10 bytes the first call sends 5,
    // and the second, at offset 5, goes on to the scripted fault.
    response.set_content_provider(body->size(), "application/octet-stream",
                                  [this, body, truncate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    const std::size_t half = body->size() / 2;
                                    if (offset < half) {
                                      sink.write(body->data() + offset, half - offset);
                                      return true;
                                    }
                                    if (truncate) return false;  // drops the connection
                                    std::unique_lock lock(mutex);
                                    ++waitingStalls;
                                    changed.notify_all();
                                    // Waiting gives up the mutex, so release() can set the flag.
                                    // The 20 second limit frees the worker if no release comes;
                                    // either way the transfer ends unfinished.
                                    changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
                                    --waitingStalls;
                                    return false;
                                  });
  }
};

LoopbackFileServer::LoopbackFileServer(std::filesystem::path root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    impl_->handle(request, response);
  });
  // Binding before the thread starts makes the port known here. listen_after_bind() blocks, so it
  // gets a thread of its own.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    ADD_FAILURE() << "the loopback server could not bind to 127.0.0.1";
    throw std::runtime_error("loopback server did not start");
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!impl_->server.is_running()) {
    release();
    impl_->server.stop();
    impl_->thread.join();
    ADD_FAILURE() << "the loopback server did not start listening";
    throw std::runtime_error("loopback server did not start");
  }
}

LoopbackFileServer::~LoopbackFileServer() {
  // Wakes stalled transfers first; otherwise the join could have to wait for their time limit.
  release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackFileServer::baseAddress() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> LoopbackFileServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void LoopbackFileServer::failNext(const std::string& suffix, int times, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures[suffix] = {times, status};
}

void LoopbackFileServer::truncate(const std::string& suffix) {
  std::lock_guard lock(impl_->mutex);
  impl_->truncated.push_back(suffix);
}

void LoopbackFileServer::redirect(const std::string& suffix, const std::string& location) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirects[suffix] = location;
}

void LoopbackFileServer::sendInPieces(const std::string& suffix, int pieces) {
  std::lock_guard lock(impl_->mutex);
  impl_->pieces[suffix] = pieces;
}

void LoopbackFileServer::stall(const std::string& suffix) {
  std::lock_guard lock(impl_->mutex);
  impl_->stalled.push_back(suffix);
  // Re-arms the wait after an earlier release(); left true, the flag would end the new stall at
  // once.
  impl_->released = false;
}

bool LoopbackFileServer::waitUntilStalled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [this] { return impl_->waitingStalls > 0; });
}

void LoopbackFileServer::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  // Later requests for these files no longer stall, so a retry can get the whole body.
  impl_->stalled.clear();
  impl_->changed.notify_all();
}

}  // namespace murmly::testing
