#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace murmly {

class X11Connection;

// The window the window manager reports as active (_NET_ACTIVE_WINDOW on the root window) and
// what it says about its application. Any thread: calls are serialised on the connection.
class X11ActiveWindow {
 public:
  struct Info {
    std::optional<std::int32_t> processId;    // _NET_WM_PID
    std::optional<std::string> applicationId; // _GTK_APPLICATION_ID (the desktop-entry id)
    std::optional<std::string> windowClass;   // the class part of WM_CLASS
  };

  // None without a display.
  static std::shared_ptr<X11ActiveWindow> open();
  ~X11ActiveWindow();

  // None when no window is active (or the window manager does not say).
  std::optional<Info> active();

 private:
  explicit X11ActiveWindow(std::unique_ptr<X11Connection> connection);
  std::unique_ptr<X11Connection> connection_;
  std::mutex mutex_;
};

}  // namespace murmly
