#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace murmly::testing {

// The one HTTP server for download tests (a model hub, a file host): serves GET paths from a
// table the test fills, on 127.0.0.1 and a free port, started and stopped by the test itself.
// Entries can redirect, fail, arrive slowly, break off or hold half-sent.
class LoopbackHttpServer {
 public:
  struct Entry {
    std::string body;
    int status = 200;
    // Answers 302 to this path instead.
    std::string redirectTo;
    // Declares the whole length but sends only half, then drops the connection.
    bool truncated = false;
    // Sends the body in this many pieces with a short pause between them.
    int slowPieces = 0;
    // Sends the first half, then waits until release() or the client goes away.
    bool held = false;
  };

  LoopbackHttpServer() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the loop runs, so a quick test could otherwise never end it.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  }
  ~LoopbackHttpServer() {
    release();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void serve(const std::string& path, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_[path] = std::move(entry);
  }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits (bounded) until a held body has sent its first half.
  bool waitUntilHolding(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.path);
      auto it = entries_.find(request.path);
      if (it == entries_.end()) {
        response.status = 404;
        response.set_content("not found", "text/plain");
        return;
      }
      entry = it->second;
    }
    if (!entry.redirectTo.empty()) {
      response.set_redirect(entry.redirectTo, 302);
      return;
    }
    response.status = entry.status;
    if (!entry.truncated && entry.slowPieces == 0 && !entry.held) {
      response.set_content(entry.body, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(entry.body);
    response.set_content_provider(
        body->size(), "application/octet-stream",
        [this, body, entry](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          const std::size_t half = body->size() / 2;
          if (entry.truncated) {
            if (offset == 0) sink.write(body->data(), half);
            return offset == 0;  // the second call drops the connection
          }
          if (entry.held) {
            if (offset == 0) {
              sink.write(body->data(), half);
              std::unique_lock lock(mutex_);
              holding_ = true;
              changed_.notify_all();
              return true;
            }
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            lock.unlock();
            sink.write(body->data() + offset, body->size() - offset);
            return true;
          }
          const std::size_t piece = std::max<std::size_t>(1, body->size() / static_cast<std::size_t>(entry.slowPieces));
          const std::size_t length = std::min(piece, body->size() - offset);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          sink.write(body->data() + offset, length);
          return true;
        });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> requests_;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace murmly::testing
