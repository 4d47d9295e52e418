/*
 * Opens Xlib connections and sorts protocol errors by the display they occur on. Xlib has one
 * error handler for the whole process, so it is installed once and looks each display up in a
 * registry that open() fills and the destructor empties, under registryMutex.
 */
#include "platform/x11/X11Connection.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <X11/Xlib.h>

namespace murmly {
namespace {

std::mutex registryMutex;
std::set<Display*> ownDisplays;
XErrorHandler previousHandler = nullptr;
bool handlerInstalled = false;

int ignoreOwnErrors(Display* display, XErrorEvent* event) {
  XErrorHandler forward = nullptr;
  {
    std::lock_guard lock(registryMutex);
    if (ownDisplays.count(display)) return 0;
    // Copied under the lock but called after it, so the other handler never runs with
    // registryMutex held.
    forward = previousHandler;
  }
  return forward ? forward(display, event) : 0;
}

void markBroken(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  std::lock_guard lock(registryMutex);
  if (!handlerInstalled) {
    previousHandler = XSetErrorHandler(ignoreOwnErrors);
    handlerInstalled = true;
  }
  ownDisplays.insert(display);
  std::unique_ptr<X11Connection> connection(new X11Connection(display));
  // The flag lives in the heap object, so its address stays valid when the unique_ptr is moved.
  XSetIOErrorExitHandler(display, markBroken, &connection->broken_);
  return connection;
}

X11Connection::~X11Connection() {
  auto* display = static_cast<Display*>(display_);
  {
    // Removed before the close, as a later connection may get the same address.
    std::lock_guard lock(registryMutex);
    ownDisplays.erase(display);
  }
  XCloseDisplay(display);
}

}  // namespace murmly
