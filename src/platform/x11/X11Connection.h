#pragma once

#include <memory>

namespace murmly {

// One Xlib connection of our own, opened on $DISPLAY. While it is open, protocol errors on it
// (a requestor window that vanished mid-transfer, say) are ignored instead of ending the process;
// errors on other connections go to the handler installed before ours. The X11 types stay in the
// .cpp files. A lost connection marks the object broken instead of ending the process (Xlib's
// default);: `handle()` is the Display* for the backend files of this folder.
class X11Connection {
 public:
  // None when there is no display to connect to.
  static std::unique_ptr<X11Connection> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  void* handle() const { return display_; }
  // True once the connection to the server is lost (the server ended); nothing more works then.
  bool isBroken() const { return broken_; }

 private:
  explicit X11Connection(void* display) : display_(display) {}
  void* display_;
  bool broken_ = false;
};

}  // namespace murmly
