#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmly {

class X11Connection;

// The X11 CLIPBOARD selection, run by a thread of its own ("com.murmly.x11.clipboard") with its
// own connection: it owns the selection and serves our contents (incrementally when large) to
// other clients, asks the owner for its contents, and counts owner changes through XFixes
// selection notifications. X11 has one item per selection; its "targets" are the types.
// The calls below may come from any thread; each waits for the clipboard thread, bounded: a
// clipboard owner that does not answer costs at most kOwnerTimeout per read.
class X11Clipboard {
 public:
  using Contents = std::map<std::string, std::vector<std::uint8_t>>;  // target name -> bytes

  static constexpr std::chrono::milliseconds kOwnerTimeout{1000};

  // None when there is no display or it lacks XFixes.
  static std::shared_ptr<X11Clipboard> open();
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Every target the owner offers with its bytes (targets that cannot be read are left out);
  // empty when nobody owns the clipboard.
  Contents read();
  // One target's bytes, or none.
  std::optional<std::vector<std::uint8_t>> read(const std::string& target);
  // The number of owner changes seen since the connection opened (our own included).
  std::int64_t changeCount();
  // Takes ownership and serves `contents` until another client takes it; empty contents give the
  // clipboard up (no owner: an empty clipboard). Answers the change count afterwards, or none
  // when ownership could not be taken.
  std::optional<std::int64_t> replace(Contents contents);

  struct State;

 private:
  X11Clipboard(std::unique_ptr<X11Connection> connection, std::unique_ptr<State> state);
  // Runs `job` on the clipboard thread and waits for it; false when the thread is gone.
  bool call(std::function<void()> job);
  void run();

  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<State> state_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace murmly
