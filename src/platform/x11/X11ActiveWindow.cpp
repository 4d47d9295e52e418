/*
 * Finds the active window by reading properties from the X server, first the root window's pointer
 * to it and then what that window says about its application. Two helpers wrap Xlib's property
 * call, turning a missing or unexpected property into none and freeing Xlib's buffer on each path.
 * Each detail is optional by itself, so a window lacking one still yields the others. The mutex is
 * held for the whole lookup because the connection is shared by all callers.
 */
#include "platform/x11/X11ActiveWindow.h"

#include <vector>

#include "platform/x11/X11Connection.h"

// X11 headers last: they define macros (None, Status, Bool) that break other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murmly {
namespace {

// A property of 32-bit items (handed over as longs) or of bytes; none when absent.
std::optional<std::vector<unsigned long>> longProperty(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // Reads at most 16 items; the callers use just the first. A property of another type or width
  // counts as absent.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 16, False, type, &actualType, &format,
                         &count, &remaining, &data) != Success ||
      actualType != type || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands format 32 items over as longs, eight bytes each on 64-bit Linux, so reading them as
  // 32-bit integers would give wrong values.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> result(values, values + count);
  XFree(data);
  return result;
}

std::optional<std::string> textProperty(Display* display, Window window, const char* name) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length is in 4-byte units, so text beyond 4096 bytes is cut off. Any type is accepted as
  // long as its items are bytes.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType,
                         &actualType, &format, &count, &remaining, &data) != Success ||
      actualType == None || format != 8) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(data), count);
  XFree(data);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<X11ActiveWindow> X11ActiveWindow::open() {
  auto connection = X11Connection::open();
  if (!connection) return nullptr;
  return std::shared_ptr<X11ActiveWindow>(new X11ActiveWindow(std::move(connection)));
}

X11ActiveWindow::X11ActiveWindow(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
X11ActiveWindow::~X11ActiveWindow() = default;

std::optional<X11ActiveWindow::Info> X11ActiveWindow::active() {
  std::lock_guard lock(mutex_);
  auto* display = static_cast<Display*>(connection_->handle());
  const auto windows = longProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A zero window is how the window manager says that nothing is active.
  if (!windows || windows->empty() || (*windows)[0] == 0) return std::nullopt;
  const Window window = (*windows)[0];
  Info info;
  if (auto pid = longProperty(display, window, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty()) {
    info.processId = static_cast<std::int32_t>((*pid)[0]);
  }
  info.applicationId = textProperty(display, window, "_GTK_APPLICATION_ID");
  XClassHint hint{};
  // Xlib allocates both strings, so both are freed even though just the class is kept, and it is
  // copied before that.
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class && *hint.res_class) info.windowClass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return info;
}

}  // namespace murmly
